// Debug messages as lines for the front ends.
//
// Node code often prints one line in pieces: a packet dump is a message,
// then one dbg_clear call per byte, then a newline. Standard output shows
// the pieces as one line; the front ends get one debug event per line
// instead of one per piece. DebugLines joins the pieces of one mote at one
// simulation time until a newline: each line that a message completes is
// sent with its newline, and what follows the last newline waits for the
// rest of its line. The rest comes as continuing pieces (dbg_clear) or as a
// message of nothing but blanks and a newline; any other new message starts
// a line of its own, so a message without a newline never swallows the next
// one. The waiting part is sent as it is when a new message, a message of
// another mote or another time comes, and when the owner flushes (before it
// publishes any other event, and at the end of the run), so that no text is
// held back behind the events that followed it and none is lost; a waiting
// part of blanks and tabs only (the indent of a line that never came) is
// dropped. A line is cut to 511 characters, as every debug event is; the
// rest of that line is dropped.
//
// It holds one line of 512 bytes and allocates nothing. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class DebugLines {
 public:
  static constexpr size_t kMaxText = 511;
  // Receives each finished line (NUL-terminated, at most kMaxText
  // characters) with the mote and time of its pieces.
  using Sink = void (*)(int mote, int64_t time, const char* text);

  explicit DebugLines(Sink sink) : sink_(sink) {}

  // One message of `mote` at `time`; `continues`: a piece that goes on with
  // the line of the one before (dbg_clear).
  void add(int mote, int64_t time, const char* text, bool continues);
  // Sends the waiting part of a line, if any.
  void flush();
  bool waiting() const { return length_ > 0 || cut_; }

 private:
  Sink sink_;
  int mote_ = 0;
  int64_t time_ = 0;
  size_t length_ = 0;
  bool cut_ = false;  // the line reached kMaxText: the rest of it is dropped
  char text_[kMaxText + 1] = {};
};
