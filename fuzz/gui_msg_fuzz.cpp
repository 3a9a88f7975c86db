// Fuzz target: the control protocol codec (platform/pc/frontend/GuiMsg).
//
// The input is taken as one message, a 14-byte header and its payload, and
// the rest of it is also handed to the payload decoder of every record, at
// the length received and, when there are enough bytes, at the record's own
// length. Besides memory and undefined-behaviour errors the target checks
// what the codec promises:
//   - a decoder accepts exactly its record's length (the variable-request
//     reply also refuses more than 256 valid bytes) and leaves its output
//     alone otherwise;
//   - encoding a decoded record gives back the bytes received, except filler
//     (0 or passed through), text after its NUL (zeros) and the LED bits 3
//     to 7;
//     decoding that again and encoding gives the same bytes;
//   - the type-dispatched encoders agree with the record encoders;
//   - the header, the whole-message decoder and encoder agree with each
//     other and report short buffers, unknown types and wrong lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/pc/frontend/GuiMsg.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Length of the text at `in` as the codec keeps it: up to the first NUL, at
// most `field` - 1 characters.
size_t kept_text(const uint8_t* in, size_t field) {
  size_t n = 0;
  while (n < field - 1 && in[n] != 0) ++n;
  return n;
}

// Checks the encoding `out` of a record decoded from the `n` = payload size
// bytes `in` of `type`.
void check_wire(uint16_t type, const uint8_t* in, const uint8_t* out, size_t n) {
  auto same_except = [&](std::initializer_list<size_t> filler) {
    for (size_t i = 0; i < n; ++i) {
      bool skip = false;
      for (size_t f : filler) skip = skip || f == i;
      if (skip) {
        // Filler carries nothing: written as 0 or passed through.
        FUZZ_CHECK(out[i] == 0 || out[i] == in[i]);
      } else {
        FUZZ_CHECK(out[i] == in[i]);
      }
    }
  };
  auto text = [&](size_t field) {
    const size_t len = kept_text(in, field);
    FUZZ_CHECK(std::memcmp(out, in, len) == 0);
    for (size_t i = len; i < field; ++i) FUZZ_CHECK(out[i] == 0);
  };
  switch (type) {
    case AM_DEBUGMSGEVENT: text(sizeof(DebugMsgEvent)); break;
    case AM_VARNELRUNINFOEVENT: text(sizeof(VarnelRunInfoEvent)); break;
    case AM_RADIOMSGSENTEVENT:
    case AM_UARTMSGSENTEVENT:
    case AM_RADIOMSGSENDCOMMAND:
    case AM_UARTMSGSENDCOMMAND: same_except({39}); break;
    case AM_ADCDATAREADYEVENT: same_except({1}); break;
    case AM_LEDEVENT: FUZZ_CHECK(out[0] == (in[0] & 7)); break;
    case AM_SETLINKPROBCOMMAND: same_except({2, 3}); break;
    case AM_SETADCPORTVALUECOMMAND: same_except({1}); break;
    case AM_VARIABLERESOLVECOMMAND: text(sizeof(VariableResolveCommand)); break;
    case AM_VARIABLEREQUESTCOMMAND: same_except({5, 6, 7}); break;
    case AM_VARIABLEREQUESTRESPONSE: {
      // The bytes beyond `length` are filler: anything may be sent there.
      const uint32_t valid = le32(in);
      FUZZ_CHECK(std::memcmp(out, in, 4 + valid) == 0);
      break;
    }
    case AM_MOTECOUNTCOMMAND: same_except({0}); break;
    case AM_MOTECOUNTRESPONSE: same_except({127}); break;
    default: same_except({}); break;  // records without filler
  }
}

// Decodes `n` bytes as a record of `T`, for message type `type`; checks the
// status, and on success the encodings. Returns whether it decoded.
template <typename T>
bool decode_encode(uint16_t type, const uint8_t* in, size_t n) {
  T rec;
  std::memset(static_cast<void*>(&rec), 0x5A, sizeof rec);
  T before;
  std::memcpy(static_cast<void*>(&before), &rec, sizeof rec);
  const int st = gui_decode_payload(in, n, rec);
  if (n < sizeof(T)) {
    FUZZ_CHECK(st == GUI_TRUNCATED);
  } else if (n > sizeof(T)) {
    FUZZ_CHECK(st == GUI_LENGTH_MISMATCH);
  } else if (type == AM_VARIABLEREQUESTRESPONSE) {
    FUZZ_CHECK(st == (le32(in) > 256 ? GUI_BAD_FIELD : GUI_OK));
  } else {
    FUZZ_CHECK(st == GUI_OK);
  }
  if (st != GUI_OK) {
    FUZZ_CHECK(std::memcmp(&rec, &before, sizeof rec) == 0);
    return false;
  }
  uint8_t out[sizeof(T)];
  gui_encode_payload(rec, out);
  check_wire(type, in, out, sizeof(T));

  T again{};
  FUZZ_CHECK(gui_decode_payload(out, sizeof out, again) == GUI_OK);
  uint8_t out2[sizeof(T)];
  gui_encode_payload(again, out2);
  FUZZ_CHECK(std::memcmp(out, out2, sizeof out) == 0);

  uint8_t out3[sizeof(T)];
  FUZZ_CHECK(gui_encode_payload(type, &rec, out3) == static_cast<int>(sizeof(T)));
  FUZZ_CHECK(std::memcmp(out, out3, sizeof out) == 0);
  return true;
}

// Runs the decoder of `type`'s record on `n` bytes. Types without payload
// have no decoder.
void decode_as(uint16_t type, const uint8_t* in, size_t n) {
  switch (type) {
    case AM_DEBUGMSGEVENT: decode_encode<DebugMsgEvent>(type, in, n); break;
    case AM_RADIOMSGSENTEVENT:
    case AM_UARTMSGSENTEVENT:
    case AM_RADIOMSGSENDCOMMAND:
    case AM_UARTMSGSENDCOMMAND: {
      decode_encode<RadioMsgSentEvent>(type, in, n);
      decode_encode<KES_Msg>(type, in, n);
      break;
    }
    case AM_ADCDATAREADYEVENT: decode_encode<ADCDataReadyEvent>(type, in, n); break;
    case AM_VARNELINITEVENT: decode_encode<VarnelInitEvent>(type, in, n); break;
    case AM_INTERRUPTEVENT:
    case AM_INTERRUPTCOMMAND: decode_encode<InterruptEvent>(type, in, n); break;
    case AM_LEDEVENT: decode_encode<LedEvent>(type, in, n); break;
    case AM_VARNELRUNINFOEVENT: decode_encode<VarnelRunInfoEvent>(type, in, n); break;
    case AM_VARNELENDEVENT: decode_encode<VarnelEndEvent>(type, in, n); break;
    case AM_SETLINKPROBCOMMAND: decode_encode<SetLinkProbCommand>(type, in, n); break;
    case AM_SETADCPORTVALUECOMMAND: decode_encode<SetADCPortValueCommand>(type, in, n); break;
    case AM_SETRATECOMMAND: decode_encode<SetRateCommand>(type, in, n); break;
    case AM_SETDBGCOMMAND: decode_encode<SetDBGCommand>(type, in, n); break;
    case AM_VARIABLERESOLVECOMMAND: decode_encode<VariableResolveCommand>(type, in, n); break;
    case AM_VARIABLERESOLVERESPONSE: decode_encode<VariableResolveResponse>(type, in, n); break;
    case AM_VARIABLEREQUESTCOMMAND: decode_encode<VariableRequestCommand>(type, in, n); break;
    case AM_VARIABLEREQUESTRESPONSE: decode_encode<VariableRequestResponse>(type, in, n); break;
    case AM_MOTECOUNTCOMMAND: decode_encode<MoteCountCommand>(type, in, n); break;
    case AM_MOTECOUNTRESPONSE: {
      MoteCountResponse r{};
      if (decode_encode<MoteCountResponse>(type, in, n) && gui_decode_payload(in, n, r) == GUI_OK) {
        for (unsigned i = 0; i < 1000; ++i) {
          FUZZ_CHECK(mote_count_bitmask_has(r, i) == (((in[2 + i / 8] >> (7 - i % 8)) & 1) != 0));
        }
        for (unsigned i = 1000; i < 1100; ++i) FUZZ_CHECK(!mote_count_bitmask_has(r, i));
      }
      break;
    }
    case AM_SETEVENTMASKCOMMAND: decode_encode<SetEventMaskCommand>(type, in, n); break;
    default: break;
  }
}

constexpr uint16_t kTypes[] = {
    AM_DEBUGMSGEVENT,          AM_RADIOMSGSENTEVENT,       AM_UARTMSGSENTEVENT,       AM_ADCDATAREADYEVENT,
    AM_VARNELINITEVENT,        AM_INTERRUPTEVENT,          AM_LEDEVENT,               AM_TURNONMOTECOMMAND,
    AM_TURNOFFMOTECOMMAND,     AM_RADIOMSGSENDCOMMAND,     AM_UARTMSGSENDCOMMAND,     AM_SETLINKPROBCOMMAND,
    AM_SETADCPORTVALUECOMMAND, AM_INTERRUPTCOMMAND,        AM_SETRATECOMMAND,         AM_SETDBGCOMMAND,
    AM_VARIABLERESOLVECOMMAND, AM_VARIABLERESOLVERESPONSE, AM_VARIABLEREQUESTCOMMAND, AM_VARIABLEREQUESTRESPONSE,
    AM_MOTECOUNTCOMMAND,       AM_MOTECOUNTRESPONSE,       AM_SETEVENTMASKCOMMAND,    AM_BEGINBATCHCOMMAND,
    AM_ENDBATCHCOMMAND,        AM_VARNELRUNINFOEVENT,      AM_VARNELENDEVENT,
};

bool is_protocol_type(uint16_t type) {
  for (uint16_t t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// The header and whole-message functions on the input as a message.
void check_message(const uint8_t* data, size_t size) {
  GuiMsg h{};
  const int hs = decode_gui_header(data, size, h);
  if (size < GUI_MSG_HEADER_LENGTH) {
    FUZZ_CHECK(hs == GUI_TRUNCATED);
    GuiMsg m{};
    const uint8_t* p = nullptr;
    FUZZ_CHECK(decode_gui_message(data, size, m, p) == GUI_TRUNCATED);
    return;
  }
  FUZZ_CHECK(hs == GUI_OK);
  const GuiMsg unchecked = decode_gui_header(data);
  FUZZ_CHECK(unchecked.msgType == h.msgType && unchecked.moteID == h.moteID && unchecked.time == h.time &&
             unchecked.payLoadLen == h.payLoadLen);
  FUZZ_CHECK(bswap_64(bswap_64(h.time)) == h.time);
  uint8_t header[GUI_MSG_HEADER_LENGTH];
  encode_gui_header(h, header);
  FUZZ_CHECK(std::memcmp(header, data, sizeof header) == 0);

  const int expected = gui_payload_size(h.msgType);
  FUZZ_CHECK((expected >= 0) == is_protocol_type(h.msgType));
  const int cs = gui_check_payload_length(h);
  if (expected < 0) {
    FUZZ_CHECK(cs == GUI_UNKNOWN_TYPE);
  } else {
    FUZZ_CHECK(cs == (h.payLoadLen == expected ? GUI_OK : GUI_LENGTH_MISMATCH));
  }

  GuiMsg m{};
  const uint8_t* payload = data;  // must be replaced
  const int ms = decode_gui_message(data, size, m, payload);
  const bool whole = size >= GUI_MSG_HEADER_LENGTH + h.payLoadLen;
  FUZZ_CHECK(m.msgType == h.msgType && m.moteID == h.moteID && m.time == h.time && m.payLoadLen == h.payLoadLen);
  if (cs == GUI_OK && whole) {
    FUZZ_CHECK(ms == GUI_OK);
    FUZZ_CHECK(h.payLoadLen == 0 ? payload == nullptr : payload == data + GUI_MSG_HEADER_LENGTH);
  } else {
    FUZZ_CHECK(ms == cs || (ms == GUI_TRUNCATED && !whole));
    FUZZ_CHECK(ms != GUI_OK);
  }

  // Encoding the message again, into buffers of every interesting size.
  if (expected < 0) {
    uint8_t out[GUI_MSG_MAX_LENGTH];
    FUZZ_CHECK(encode_gui_message(h.msgType, h.moteID, h.time, data, out, sizeof out) == GUI_UNKNOWN_TYPE);
    return;
  }
  const size_t total = GUI_MSG_HEADER_LENGTH + static_cast<size_t>(expected);
  // The record image is the wire image: the payload bytes received (zero
  // beyond them) serve as the record.
  alignas(8) uint8_t record[GUI_MSG_MAX_LENGTH] = {};
  const size_t rest = size - GUI_MSG_HEADER_LENGTH;
  std::memcpy(record, data + GUI_MSG_HEADER_LENGTH, rest < sizeof record ? rest : sizeof record);
  if (expected > 0 && h.msgType == AM_VARIABLEREQUESTRESPONSE && le32(record) > 256) {
    // Such a reply is refused by its decoder; the encoder is never given one.
    return;
  }
  uint8_t out[GUI_MSG_MAX_LENGTH + 1];
  const size_t room = size > 14 ? data[14] % (total + 2) : total;
  const int es = encode_gui_message(h.msgType, h.moteID, h.time, record, out, room);
  if (room < total) {
    FUZZ_CHECK(es == GUI_NO_ROOM);
  } else {
    FUZZ_CHECK(es == static_cast<int>(total));
    GuiMsg e{};
    FUZZ_CHECK(decode_gui_header(out, total, e) == GUI_OK);
    FUZZ_CHECK(e.msgType == h.msgType && e.moteID == h.moteID && e.time == h.time && e.payLoadLen == expected);
    if (expected > 0) check_wire(h.msgType, record, out + GUI_MSG_HEADER_LENGTH, static_cast<size_t>(expected));
    std::vector<uint8_t> v;
    FUZZ_CHECK(encode_gui_message(h.msgType, h.moteID, h.time, record, v) == GUI_OK);
    FUZZ_CHECK(v.size() == total && std::memcmp(v.data(), out, total) == 0);
  }
  if (expected > 0) {
    FUZZ_CHECK(encode_gui_message(h.msgType, h.moteID, h.time, nullptr, out, sizeof out) == GUI_BAD_FIELD);
  }
}

void check_builders(const uint8_t* data, size_t size) {
  DebugMsgEvent ev;
  std::memset(&ev, 0x5A, sizeof ev);
  make_debug_msg_event(std::string_view(reinterpret_cast<const char*>(data), size), ev);
  size_t len = 0;
  while (len < size && len < DEBUG_MSG_MAX_TEXT && data[len] != 0) ++len;
  FUZZ_CHECK(std::memcmp(ev.debugMessage, data, len) == 0);
  for (size_t i = len; i < sizeof ev.debugMessage; ++i) FUZZ_CHECK(ev.debugMessage[i] == 0);

  if (size >= 2) {
    const auto n = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const MoteCountResponse r = make_mote_count_response(n);
    FUZZ_CHECK(r.totalMotes == n);
    for (unsigned i = 0; i < 1000; ++i) FUZZ_CHECK(mote_count_bitmask_has(r, i));
    FUZZ_CHECK(!mote_count_bitmask_has(r, 1000));
  }
  if (size >= 9) {
    const auto motes = static_cast<int32_t>(le32(data));
    const uint32_t rate = le32(data + 5);
    const VarnelInitEvent e = make_varnel_init_event(motes, data[4], rate);
    FUZZ_CHECK(e.numMotes == motes && e.radioModel == data[4] && e.rate == rate);
  }

  KES_Msg m;
  std::memset(static_cast<void*>(&m), 0x5A, sizeof m);
  const size_t taken = kes_msg_overlay(data, size, m);
  const size_t k = size < sizeof(KES_Msg) ? size : sizeof(KES_Msg);
  FUZZ_CHECK(taken == k);
  const auto* image = reinterpret_cast<const uint8_t*>(&m);
  FUZZ_CHECK(std::memcmp(image, data, k) == 0);
  for (size_t i = k; i < sizeof m; ++i) FUZZ_CHECK(image[i] == 0x5A);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_message(data, size);
  check_builders(data, size);

  // Every record decoder on the bytes after the header.
  const size_t skip = size < GUI_MSG_HEADER_LENGTH ? size : GUI_MSG_HEADER_LENGTH;
  const uint8_t* rest = data + skip;
  const size_t n = size - skip;
  for (uint16_t type : kTypes) {
    const int want = gui_payload_size(type);
    FUZZ_CHECK(want >= 0);
    decode_as(type, rest, n);
    if (static_cast<size_t>(want) < n) decode_as(type, rest, static_cast<size_t>(want));
  }
  return 0;
}
