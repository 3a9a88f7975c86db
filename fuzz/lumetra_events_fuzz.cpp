// Fuzz target: what lumetra reads from the simulator (tools/lumetra): the
// event stream that `lumetra watch` decodes and prints, and the
// acknowledgements and replies on the command connection.
//
// The input is the bytes the simulator sends, delivered by a socket that
// ends with them (fuzz/fed_socket.h). Then:
//   - an EventStream reads message after message; each one goes through the
//     reading decoder, the lines of `watch` for every event kind (text and
//     JSON) and the delivery summary, whose table and JSON lines are made at
//     the end. Text lines hold no line break, the table no infinite number;
//     every JSON line is one JSON object (checked by a small validator
//     below);
//   - the same bytes, as the answers on a command connection, go through the
//     three queries (node count, variable resolve, variable request), which
//     either fail with lumetra's error or return records in range.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fed_socket.h"
#include "fuzz/fuzz_check.h"
#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_watch.h"

namespace {

// ---------------------------------------------------------------------------
// A JSON validator, enough to tell that a line is one well-formed value.

class Json {
 public:
  explicit Json(std::string_view s) : s_(s) {}
  // The whole text is one object.
  bool object_line() {
    ws();
    if (!object()) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 32) return false;
    ws();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool object(int depth = 0) {
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      if (!string()) return false;
      ws();
      if (!eat(':') || !value(depth)) return false;
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }
  bool array(int depth) {
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void check_text_line(const std::string& line) {
  FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
}

void check_json_line(const std::string& line) { FUZZ_CHECK(Json(line).object_line()); }

// The summary: lines ending in a line break; as JSON, one object each; as a
// table, only finite numbers ("inf" and "nan" are what printf makes of the
// others).
void check_summary(const std::string& text, bool json) {
  FUZZ_CHECK(text.empty() || text.back() == '\n');
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (json) {
      check_json_line(line);
    } else {
      FUZZ_CHECK(line.find("inf") == std::string::npos && line.find("nan") == std::string::npos);
    }
    start = end + 1;
  }
}

void watch(const uint8_t* data, size_t size) {
  FedSocket feed(data, size);
  {
    lumetra::EventStream events(lumetra::Connection(feed.fd(), "fuzz"));
    const lumetra::WatchShow all{true, true, true, true, true};
    const lumetra::WatchShow none{};
    lumetra::DeliverySummary summary;
    lumetra::EventMessage msg;
    size_t messages = 0;
    for (;;) {
      const lumetra::EventStatus st = events.next(msg, nullptr);
      if (st != lumetra::EventStatus::Message) {
        FUZZ_CHECK(st == lumetra::EventStatus::End || st == lumetra::EventStatus::Lost);
        break;
      }
      FUZZ_CHECK(++messages <= size / GUI_MSG_HEADER_LENGTH);
      FUZZ_CHECK(msg.payload.size() == msg.header.payLoadLen);
      if (messages == 1) {
        const std::string text = lumetra::start_line(msg, false);
        const std::string json = lumetra::start_line(msg, true);
        FUZZ_CHECK(text.empty() == json.empty());
        check_text_line(text);
        if (!json.empty()) check_json_line(json);
      }
      lumetra::Reading r;
      if (lumetra::decode_reading(msg, r)) {
        FUZZ_CHECK(r.time == msg.header.time);
        check_text_line(lumetra::reading_line(r, false));
        check_json_line(lumetra::reading_line(r, true));
        summary.add(r);
      } else {
        summary.saw(msg.header.time);
      }
      FUZZ_CHECK(lumetra::event_line(msg, none, false).empty());
      const std::string text = lumetra::event_line(msg, all, false);
      const std::string json = lumetra::event_line(msg, all, true);
      FUZZ_CHECK(text.empty() == json.empty());
      check_text_line(text);
      if (!json.empty()) check_json_line(json);
      (void)events.ack();
    }
    check_summary(summary.text("simulation ended", false), false);
    check_summary(summary.text("simulation ended", true), true);
  }
  feed.finish();
}

void queries(const uint8_t* data, size_t size) {
  FedSocket feed(data, size);
  {
    lumetra::CommandClient client(lumetra::Connection(feed.fd(), "fuzz"), 1000);
    try {
      (void)client.mote_count();
      client.check_mote(0);
      const VariableResolveResponse v = client.resolve(0, "QuorlM$timer_rate");
      const unsigned length = v.length >= 1 && v.length <= 256 ? v.length : 2;
      const VariableRequestResponse r = client.request(0, v.addr, length);
      FUZZ_CHECK(r.length <= sizeof r.value);
    } catch (const lumetra::Error&) {
      // A short, wrong or missing answer is lumetra's error, nothing worse.
    }
  }
  feed.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  watch(data, size);
  queries(data, size);
  return 0;
}
