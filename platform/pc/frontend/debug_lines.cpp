#include "platform/pc/frontend/debug_lines.h"

#include <cstring>

namespace {

// Only blanks and tabs, and with `newline` also line ends.
bool blank(const char* text, size_t length, bool newline) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != ' ' && text[i] != '\t' && !(newline && text[i] == '\n')) return false;
  }
  return true;
}

}  // namespace

void DebugLines::add(int mote, int64_t time, const char* text, bool continues) {
  // A new message starts a line of its own, unless it only ends the waiting one.
  const bool new_line = !continues && !blank(text, std::strlen(text), true);
  if (waiting() && (mote != mote_ || time != time_ || new_line)) flush();
  mote_ = mote;
  time_ = time;
  for (const char* c = text; *c != '\0'; ++c) {
    if (length_ < kMaxText) {
      text_[length_++] = *c;
    } else {
      cut_ = true;
    }
    if (*c == '\n') flush();
  }
}

void DebugLines::flush() {
  if (!waiting()) return;
  text_[length_] = '\0';
  // A part that only indents what never came ("Sending message: 5, 11\n\t")
  // says nothing.
  if (!blank(text_, length_, false)) sink_(mote_, time_, text_);
  length_ = 0;
  cut_ = false;
}
