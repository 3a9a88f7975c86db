/*
 * Builds command messages, runs the exchange of command, acknowledgement and reply over a
 * FrontEnd, and takes received events apart. A command is answered by one byte, and a reply or
 * event that is read must be acknowledged in turn, which query() and drain() do themselves. The
 * decoding helpers return an empty text or a zeroed record for an event too short to hold one.
 */
#include "tests/support/protocol_client.h"

#include <cstring>

#include "platform/pc/frontend/GuiMsg.h"

std::vector<uint8_t> command(uint16_t type, uint16_t mote, int64_t time, const void* payload, size_t len) {
  std::vector<uint8_t> out(GUI_MSG_HEADER_LENGTH + len);
  const GuiMsg h{type, mote, time, static_cast<uint16_t>(len)};
  encode_gui_header(h, out.data());
  // The payload defaults to null, which memcpy must not be given even for zero bytes.
  if (len != 0) std::memcpy(out.data() + GUI_MSG_HEADER_LENGTH, payload, len);
  return out;
}

bool send_command(FrontEnd& fe, const std::vector<uint8_t>& c) { return fe.send_bytes(c.data(), c.size()); }

bool got_ack(FrontEnd& fe, double timeout_s) {
  uint8_t b = 0;
  return fe.read_bytes(&b, 1, timeout_s);
}

bool query(FrontEnd& fe, const std::vector<uint8_t>& c, std::vector<uint8_t>* reply) {
  if (!send_command(fe, c) || !got_ack(fe)) return false;
  if (reply == nullptr) return true;
  return fe.read_message(*reply) && fe.ack();
}

std::vector<std::vector<uint8_t>> drain(FrontEnd& fe, double timeout_s) {
  std::vector<std::vector<uint8_t>> events;
  std::vector<uint8_t> m;
  // The timeout starts afresh for each message, so a long enough silence ends the loop just as a
  // closed connection does.
  while (fe.read_message(m, timeout_s)) {
    events.push_back(m);
    if (!fe.ack()) break;
  }
  return events;
}

std::string debug_text(const std::vector<uint8_t>& event) {
  if (event.size() < GUI_MSG_HEADER_LENGTH || msg_type(event) != AM_DEBUGMSGEVENT) return {};
  const auto* text = reinterpret_cast<const char*>(event.data() + GUI_MSG_HEADER_LENGTH);
  // The length is bounded by the event's size, so a text without a terminator is not read past its
  // end.
  return std::string(text, strnlen(text, event.size() - GUI_MSG_HEADER_LENGTH));
}

KES_Msg record_of(const std::vector<uint8_t>& event) {
  KES_Msg m{};
  if (event.size() >= GUI_MSG_HEADER_LENGTH + sizeof m) std::memcpy(&m, event.data() + GUI_MSG_HEADER_LENGTH, sizeof m);
  return m;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}
