/*
 * Turns single event messages into output lines, as text or as JSON objects, and adds up the
 * delivered readings for a closing summary. The line functions keep no state: each decodes the
 * payload it is given and returns "" when the event is of another kind, is switched off or does
 * not decode, so a caller prints whatever is not empty. Two small helpers are behind the lines,
 * one for printf-style formatting and one for the shared beginning with time, kind and mote.
 * DeliverySummary is the part with state: it is fed event times and readings one by one, and its
 * text() can be asked for at any point.
 */
#include "tools/lumetra/lumetra_watch.h"

#include <cinttypes>
#include <cstdio>

#include "types/sensing_messages.h"
#include "lib/Route/MultihopMsg.h"

namespace lumetra {

namespace {

// The result is cut at 511 characters, the buffer less its terminator; that is why event_line
// appends debug text with + and does not pass it through here. The arguments go to a C variadic
// function, so a std::string has to be given as c_str() and each type must match its conversion.
std::string printf_text(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Low byte first, whatever the host's own order: the bytes 34 12 (hex) give 0x1234, or 4660. It
// reads p[0] and p[1], so the caller must have checked that both are there.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// "TIME  KIND  mote N  " or the opening of the JSON object.
std::string opening(const char* kind, int64_t time, uint16_t mote, bool json) {
  // The object is left open on purpose. Each caller appends its own fields, beginning with a
  // comma, and then the closing brace.
  if (json) {
    return printf_text("{\"event\":\"%s\",\"time\":%" PRId64 ",\"time_text\":\"%s\",\"mote\":%u", kind, time,
                       format_time(time).c_str(), mote);
  }
  return printf_text("%s  %s  mote %u  ", format_time(time).c_str(), kind, mote);
}

// Radio and serial events both come through here and are decoded as a RadioMsgSentEvent, so the
// two payloads must stay alike in layout.
std::string packet_line(const char* kind, const EventMessage& msg, bool json) {
  RadioMsgSentEvent ev{};
  if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return "";
  const KES_Msg& m = ev.message;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(m.data);
  // The length is a field of the packet and can be larger than the data array, so the loop is
  // bounded by the array. The line still prints the length as the packet gave it.
  const int n = m.length < DATA_LENGTH ? m.length : DATA_LENGTH;
  std::string bytes;
  // JSON gets the bytes run together ("0a1b"), text gets them with blanks between ("0a 1b"); the
  // first byte has no blank before it in either form.
  for (int i = 0; i < n; ++i) bytes += printf_text(json || i == 0 ? "%02x" : " %02x", data[i]);
  std::string line = opening(kind, msg.header.time, msg.header.moteID, json);
  if (json) {
    return line + printf_text(",\"addr\":%u,\"type\":%u,\"group\":%u,\"length\":%u,\"data\":\"%s\"}", m.addr, m.type,
                              m.group, m.length, bytes.c_str());
  }
  return line + printf_text("addr %u  type %u  group %u  length %u  data %s", m.addr, m.type, m.group, m.length,
                            n > 0 ? bytes.c_str() : "-");
}

}  // namespace

const char* radio_model_name(uint8_t model) {
  switch (model) {
    case 0: return "simple";
    case 1: return "lossy";
    case 2: return "packet";
    default: return "unknown";
  }
}

// Each test relies on the one before it, and `out` is written only after the last has passed, so a
// false result leaves it as it was.
bool decode_reading(const EventMessage& msg, Reading& out) {
  if (msg.header.msgType != AM_UARTMSGSENTEVENT || msg.header.moteID != 0) return false;
  UARTMsgSentEvent ev{};
  if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return false;
  const KES_Msg& m = ev.message;
  // The packet must be long enough for the header and a whole reading, because the fixed offsets
  // below reach up to q[4].
  if (m.type != AM_QUORLMSG || m.length < MULTIHOP_HEADER_LENGTH + QUORL_MSG_LENGTH) return false;
  const uint8_t* q = multihop::bytes(&m) + MULTIHOP_HEADER_LENGTH;
  if (q[0] != QUORL_TYPE_SENSORREADING) return false;
  out.time = msg.header.time;
  out.origin = multihop::originaddr(&m);
  out.seqno = multihop::seqno(&m);
  // The reading's fields are not aligned: byte 0 is its type, bytes 1 and 2 the value, bytes 3 and
  // 4 the parent. They are therefore put together byte by byte, not read through a uint16_t
  // pointer.
  out.reading = le16(q + 1);
  out.parent = le16(q + 3);
  return true;
}

// The line names the mote that took the reading, although the event itself belongs to mote 0. A
// missing parent is the word "none" in text but stays the plain address number in JSON, so that
// the field keeps one type.
std::string reading_line(const Reading& r, bool json) {
  std::string line = opening("reading", r.time, r.origin, json);
  if (json) {
    return line + printf_text(",\"reading\":%u,\"parent\":%u,\"seqno\":%d}", r.reading, r.parent, r.seqno);
  }
  const std::string parent = r.parent == KES_BCAST_ADDR ? "none" : std::to_string(r.parent);
  return line + printf_text("value %u  parent %s  seqno %d", r.reading, parent.c_str(), r.seqno);
}

std::string event_line(const EventMessage& msg, const WatchShow& show, bool json) {
  const GuiMsg& h = msg.header;
  switch (h.msgType) {
    case AM_DEBUGMSGEVENT: {
      DebugMsgEvent ev{};
      // The switch is tested before the payload is decoded, so an event kind that is not shown
      // costs no decoding; the cases below do the same.
      if (!show.debug || gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return "";
      const std::string text = one_line(ev.debugMessage);
      if (json) return opening("debug", h.time, h.moteID, true) + ",\"text\":\"" + json_escape(text) + "\"}";
      return opening("debug", h.time, h.moteID, false) + text;
    }
    case AM_RADIOMSGSENTEVENT:
      return show.radio ? packet_line("radio", msg, json) : "";
    case AM_UARTMSGSENTEVENT:
      return show.serial ? packet_line("serial", msg, json) : "";
    case AM_ADCDATAREADYEVENT: {
      ADCDataReadyEvent ev{};
      if (!show.adc || gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return "";
      if (json) return opening("adc", h.time, h.moteID, true) + printf_text(",\"port\":%u,\"value\":%u}", ev.port, ev.data);
      return opening("adc", h.time, h.moteID, false) + printf_text("port %u  value %u", ev.port, ev.data);
    }
    case AM_LEDEVENT: {
      LedEvent ev{};
      if (!show.leds || gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return "";
      if (json) {
        return opening("leds", h.time, h.moteID, true) +
               printf_text(",\"red\":%s,\"green\":%s,\"yellow\":%s}", ev.red ? "true" : "false",
                           ev.green ? "true" : "false", ev.yellow ? "true" : "false");
      }
      return opening("leds", h.time, h.moteID, false) +
             printf_text("red %s  green %s  yellow %s", ev.red ? "on" : "off", ev.green ? "on" : "off",
                         ev.yellow ? "on" : "off");
    }
    default:
      return "";
  }
}

// The rate arrives in thousandths: 1500 is printed as 1.500 in the JSON form.
std::string start_line(const EventMessage& msg, bool json) {
  VarnelInitEvent ev{};
  if (msg.header.msgType != AM_VARNELINITEVENT ||
      gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) {
    return "";
  }
  const int64_t time = msg.header.time;
  const int32_t motes = ev.numMotes;
  const uint32_t rate = ev.rate;
  if (json) {
    return printf_text("{\"event\":\"start\",\"time\":%" PRId64
                       ",\"time_text\":\"%s\",\"motes\":%d,\"radio\":\"%s\",\"rate\":%.3f}",
                       time, format_time(time).c_str(), motes, radio_model_name(ev.radioModel), rate / 1000.0);
  }
  return printf_text("Watching %d mote%s (%s radio, at most %s times real time) from %s", motes,
                     motes == 1 ? "" : "s", radio_model_name(ev.radioModel), fixed_point_text(rate, 3).c_str(),
                     format_time(time).c_str());
}

// ---------------------------------------------------------------------------
// Summary.

void DeliverySummary::saw(int64_t time) {
  // The first event sets both ends, later ones can only move end_ forward. Times 100, 90, 250 give
  // the stretch 100 to 250. This keeps end_ >= start_, which the unsigned subtraction in seconds()
  // depends on.
  if (!started_) {
    started_ = true;
    start_ = end_ = time;
  }
  if (time > end_) end_ = time;
}

// Calls saw() itself, so a reading always lies in the watched stretch; a caller that also passes
// the same time to saw() changes nothing by it.
void DeliverySummary::add(const Reading& r) {
  saw(r.time);
  // The entry is made at a mote's first reading, so motes that delivered nothing have no row in
  // the summary.
  auto [it, fresh] = motes_.try_emplace(r.origin);
  Mote& m = it->second;
  if (fresh) m.first = r.time;
  m.last = r.time;
  ++m.readings;
  ++total_;
}

double DeliverySummary::seconds() const {
  // Times come from the simulator and may be anything: the difference is
  // taken in unsigned arithmetic (end_ >= start_, so it is exact even across
  // the whole int64_t range), then converted. Subtracting the converted times
  // would lose the difference of two large, close times.
  return static_cast<double>(static_cast<uint64_t>(end_) - static_cast<uint64_t>(start_)) / TICKS_PER_SECOND;
}

double DeliverySummary::per_minute(uint64_t readings) const {
  // With a single event, or several at one time, there is nothing to divide by, and -1 tells
  // text() to print "-" or null. Otherwise 30 readings in 90 seconds are 1.5 minutes and 20 a
  // minute.
  if (end_ <= start_) return -1;
  const double minutes = seconds() / 60.0;
  return static_cast<double>(readings) / minutes;
}

// Motes come out in ascending order, since the map is keyed by their number. Each rate is taken
// over the whole watched stretch, not between a mote's own first and last reading, so the rows can
// be compared and add up to the "all" row apart from rounding.
std::string DeliverySummary::text(std::string_view reason, bool json) const {
  const std::string why(reason);
  std::string out;
  if (json) {
    for (const auto& [mote, m] : motes_) {
      const double rate = per_minute(m.readings);
      out += printf_text("{\"event\":\"summary\",\"mote\":%u,\"readings\":%" PRIu64 ",\"first\":%" PRId64
                         ",\"first_text\":\"%s\",\"last\":%" PRId64 ",\"last_text\":\"%s\",\"per_minute\":",
                         mote, m.readings, m.first, format_time(m.first).c_str(), m.last,
                         format_time(m.last).c_str());
      // Finishes the object begun above, whose last key is still waiting for its value.
      out += rate < 0 ? "null}\n" : printf_text("%.3f}\n", rate);
    }
    out += printf_text("{\"event\":\"end\",\"reason\":\"%s\",\"start\":%" PRId64 ",\"start_text\":\"%s\",\"end\":%" PRId64
                       ",\"end_text\":\"%s\",\"readings\":%" PRIu64 ",\"motes\":%zu,\"ended\":%s}\n",
                       json_escape(why).c_str(), start_, format_time(start_).c_str(), end_,
                       format_time(end_).c_str(), total_, motes_.size(), ended_ ? "true" : "false");
    return out;
  }
  out += printf_text("-- %s after %.3f simulated seconds (%s to %s)\n", why.c_str(), seconds(),
                     format_time(start_).c_str(), format_time(end_).c_str());
  if (motes_.empty()) {
    out += "No readings were delivered at the base station.\n";
    return out;
  }
  out += printf_text("%5s  %8s  %-18s  %-18s  %10s\n", "mote", "readings", "first delivery", "last delivery",
                     "per minute");
  for (const auto& [mote, m] : motes_) {
    const double rate = per_minute(m.readings);
    const std::string rate_text = rate < 0 ? "-" : printf_text("%.2f", rate);
    out += printf_text("%5u  %8" PRIu64 "  %-18s  %-18s  %10s\n", mote, m.readings, format_time(m.first).c_str(),
                       format_time(m.last).c_str(), rate_text.c_str());
  }
  const double rate = per_minute(total_);
  const std::string rate_text = rate < 0 ? "-" : printf_text("%.2f", rate);
  out += printf_text("%5s  %8" PRIu64 "  %-18s  %-18s  %10s\n", "all", total_, "", "", rate_text.c_str());
  return out;
}

}  // namespace lumetra
