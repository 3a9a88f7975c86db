#include "platform/pc/frontend/GuiMsg.h"

#include <cstring>

namespace {

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_le32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// GUI_OK when exactly `need` bytes were given.
int check_len(const uint8_t* in, size_t len, size_t need) {
  if (in == nullptr || len < need) return GUI_TRUNCATED;
  if (len > need) return GUI_LENGTH_MISMATCH;
  return GUI_OK;
}

// Copies a text field: up to the first NUL, at most size - 1 characters,
// then zeros to the end of the field.
void put_text(uint8_t* out, const char* text, size_t size) {
  size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  std::memset(out + n, 0, size - n);
}
void get_text(char* out, const uint8_t* in, size_t size) {
  std::memcpy(out, in, size);
  out[size - 1] = '\0';
}

template <typename Rec>
int encode_as(const void* record, uint8_t* out) {
  if (record == nullptr) return GUI_BAD_FIELD;
  gui_encode_payload(*static_cast<const Rec*>(record), out);
  return static_cast<int>(sizeof(Rec));
}

}  // namespace

int gui_payload_size(uint16_t type) {
  switch (type) {
    case AM_DEBUGMSGEVENT: return sizeof(DebugMsgEvent);
    case AM_RADIOMSGSENTEVENT:
    case AM_UARTMSGSENTEVENT:
    case AM_RADIOMSGSENDCOMMAND:
    case AM_UARTMSGSENDCOMMAND: return sizeof(RadioMsgSentEvent);
    case AM_ADCDATAREADYEVENT: return sizeof(ADCDataReadyEvent);
    case AM_VARNELINITEVENT: return sizeof(VarnelInitEvent);
    case AM_INTERRUPTEVENT:
    case AM_INTERRUPTCOMMAND: return sizeof(InterruptEvent);
    case AM_LEDEVENT: return sizeof(LedEvent);
    case AM_VARNELRUNINFOEVENT: return sizeof(VarnelRunInfoEvent);
    case AM_VARNELENDEVENT: return sizeof(VarnelEndEvent);
    case AM_TURNONMOTECOMMAND:
    case AM_TURNOFFMOTECOMMAND:
    case AM_BEGINBATCHCOMMAND:
    case AM_ENDBATCHCOMMAND: return 0;
    case AM_SETLINKPROBCOMMAND: return sizeof(SetLinkProbCommand);
    case AM_SETADCPORTVALUECOMMAND: return sizeof(SetADCPortValueCommand);
    case AM_SETRATECOMMAND: return sizeof(SetRateCommand);
    case AM_SETDBGCOMMAND: return sizeof(SetDBGCommand);
    case AM_VARIABLERESOLVECOMMAND: return sizeof(VariableResolveCommand);
    case AM_VARIABLERESOLVERESPONSE: return sizeof(VariableResolveResponse);
    case AM_VARIABLEREQUESTCOMMAND: return sizeof(VariableRequestCommand);
    case AM_VARIABLEREQUESTRESPONSE: return sizeof(VariableRequestResponse);
    case AM_MOTECOUNTCOMMAND: return sizeof(MoteCountCommand);
    case AM_MOTECOUNTRESPONSE: return sizeof(MoteCountResponse);
    case AM_SETEVENTMASKCOMMAND: return sizeof(SetEventMaskCommand);
    default: return -1;
  }
}

// ---------------------------------------------------------------------------
// Header.

void encode_gui_header(const GuiMsg& msg, uint8_t out[GUI_MSG_HEADER_LENGTH]) {
  put_be16(out, msg.msgType);
  put_be16(out + 2, msg.moteID);
  // The time is written in network order: its byte-reversed value stored in
  // host (little-endian) order.
  put_le64(out + 4, static_cast<uint64_t>(bswap_64(msg.time)));
  put_be16(out + 12, msg.payLoadLen);
}

GuiMsg decode_gui_header(const uint8_t in[GUI_MSG_HEADER_LENGTH]) {
  GuiMsg msg;
  msg.msgType = get_be16(in);
  msg.moteID = get_be16(in + 2);
  msg.time = bswap_64(static_cast<int64_t>(get_le64(in + 4)));
  msg.payLoadLen = get_be16(in + 12);
  return msg;
}

int decode_gui_header(const uint8_t* in, size_t len, GuiMsg& out) {
  if (in == nullptr || len < GUI_MSG_HEADER_LENGTH) return GUI_TRUNCATED;
  out = decode_gui_header(in);
  return GUI_OK;
}

int gui_check_payload_length(const GuiMsg& msg) {
  int size = gui_payload_size(msg.msgType);
  if (size < 0) return GUI_UNKNOWN_TYPE;
  return msg.payLoadLen == size ? GUI_OK : GUI_LENGTH_MISMATCH;
}

// ---------------------------------------------------------------------------
// Whole messages.

int encode_gui_message(uint16_t type, uint16_t moteID, int64_t time, const void* payload,
                       uint8_t* out, size_t out_size) {
  int size = gui_payload_size(type);
  if (size < 0) return GUI_UNKNOWN_TYPE;
  size_t total = GUI_MSG_HEADER_LENGTH + static_cast<size_t>(size);
  if (out == nullptr || out_size < total) return GUI_NO_ROOM;
  if (size > 0 && payload == nullptr) return GUI_BAD_FIELD;
  GuiMsg msg{type, moteID, time, static_cast<uint16_t>(size)};
  encode_gui_header(msg, out);
  gui_encode_payload(type, payload, out + GUI_MSG_HEADER_LENGTH);
  return static_cast<int>(total);
}

int encode_gui_message(uint16_t type, uint16_t moteID, int64_t time, const void* payload,
                       std::vector<uint8_t>& out) {
  int size = gui_payload_size(type);
  if (size < 0) return GUI_UNKNOWN_TYPE;
  if (size > 0 && payload == nullptr) return GUI_BAD_FIELD;
  out.resize(GUI_MSG_HEADER_LENGTH + static_cast<size_t>(size));
  int n = encode_gui_message(type, moteID, time, payload, out.data(), out.size());
  return n < 0 ? n : GUI_OK;
}

int decode_gui_message(const uint8_t* in, size_t len, GuiMsg& msg, const uint8_t*& payload) {
  int st = decode_gui_header(in, len, msg);
  if (st != GUI_OK) return st;
  st = gui_check_payload_length(msg);
  if (st != GUI_OK) return st;
  if (len - GUI_MSG_HEADER_LENGTH < msg.payLoadLen) return GUI_TRUNCATED;
  payload = msg.payLoadLen > 0 ? in + GUI_MSG_HEADER_LENGTH : nullptr;
  return GUI_OK;
}

int gui_encode_payload(uint16_t type, const void* record, uint8_t* out) {
  switch (type) {
    case AM_DEBUGMSGEVENT: return encode_as<DebugMsgEvent>(record, out);
    case AM_RADIOMSGSENTEVENT:
    case AM_UARTMSGSENTEVENT:
    case AM_RADIOMSGSENDCOMMAND:
    case AM_UARTMSGSENDCOMMAND: return encode_as<RadioMsgSentEvent>(record, out);
    case AM_ADCDATAREADYEVENT: return encode_as<ADCDataReadyEvent>(record, out);
    case AM_VARNELINITEVENT: return encode_as<VarnelInitEvent>(record, out);
    case AM_INTERRUPTEVENT:
    case AM_INTERRUPTCOMMAND: return encode_as<InterruptEvent>(record, out);
    case AM_LEDEVENT: return encode_as<LedEvent>(record, out);
    case AM_VARNELRUNINFOEVENT: return encode_as<VarnelRunInfoEvent>(record, out);
    case AM_VARNELENDEVENT: return encode_as<VarnelEndEvent>(record, out);
    case AM_TURNONMOTECOMMAND:
    case AM_TURNOFFMOTECOMMAND:
    case AM_BEGINBATCHCOMMAND:
    case AM_ENDBATCHCOMMAND: return 0;
    case AM_SETLINKPROBCOMMAND: return encode_as<SetLinkProbCommand>(record, out);
    case AM_SETADCPORTVALUECOMMAND: return encode_as<SetADCPortValueCommand>(record, out);
    case AM_SETRATECOMMAND: return encode_as<SetRateCommand>(record, out);
    case AM_SETDBGCOMMAND: return encode_as<SetDBGCommand>(record, out);
    case AM_VARIABLERESOLVECOMMAND: return encode_as<VariableResolveCommand>(record, out);
    case AM_VARIABLERESOLVERESPONSE: return encode_as<VariableResolveResponse>(record, out);
    case AM_VARIABLEREQUESTCOMMAND: return encode_as<VariableRequestCommand>(record, out);
    case AM_VARIABLEREQUESTRESPONSE: return encode_as<VariableRequestResponse>(record, out);
    case AM_MOTECOUNTCOMMAND: return encode_as<MoteCountCommand>(record, out);
    case AM_MOTECOUNTRESPONSE: return encode_as<MoteCountResponse>(record, out);
    case AM_SETEVENTMASKCOMMAND: return encode_as<SetEventMaskCommand>(record, out);
    default: return GUI_UNKNOWN_TYPE;
  }
}

// ---------------------------------------------------------------------------
// Payload records.

void gui_encode_payload(const KES_Msg& rec, uint8_t out[sizeof(KES_Msg)]) {
  put_le16(out, rec.addr);
  out[2] = rec.type;
  out[3] = rec.group;
  out[4] = rec.length;
  for (int i = 0; i < DATA_LENGTH; ++i) out[5 + i] = static_cast<uint8_t>(rec.data[i]);
  put_le16(out + 34, rec.crc);
  put_le16(out + 36, rec.strength);
  out[38] = rec.ack;
  out[39] = rec.padding;
  put_le16(out + 40, rec.time);
  out[42] = rec.sendSecurityMode;
  out[43] = rec.receiveSecurityMode;
}

namespace {
KES_Msg kes_msg_from(const uint8_t* in) {
  KES_Msg m;
  m.addr = get_le16(in);
  m.type = in[2];
  m.group = in[3];
  m.length = in[4];
  for (int i = 0; i < DATA_LENGTH; ++i) m.data[i] = static_cast<int8_t>(in[5 + i]);
  m.crc = get_le16(in + 34);
  m.strength = get_le16(in + 36);
  m.ack = in[38];
  m.padding = in[39];
  m.time = get_le16(in + 40);
  m.sendSecurityMode = in[42];
  m.receiveSecurityMode = in[43];
  return m;
}
}  // namespace

int gui_decode_payload(const uint8_t* in, size_t len, KES_Msg& out) {
  int st = check_len(in, len, sizeof(KES_Msg));
  if (st == GUI_OK) out = kes_msg_from(in);
  return st;
}

size_t kes_msg_overlay(const uint8_t* in, size_t len, KES_Msg& msg) {
  if (in == nullptr) return 0;
  size_t n = len < sizeof(KES_Msg) ? len : sizeof(KES_Msg);
  uint8_t image[sizeof(KES_Msg)];
  gui_encode_payload(msg, image);
  std::memcpy(image, in, n);
  msg = kes_msg_from(image);
  return n;
}

void gui_encode_payload(const DebugMsgEvent& rec, uint8_t out[sizeof(DebugMsgEvent)]) {
  put_text(out, rec.debugMessage, sizeof(rec.debugMessage));
}

int gui_decode_payload(const uint8_t* in, size_t len, DebugMsgEvent& out) {
  int st = check_len(in, len, sizeof(DebugMsgEvent));
  if (st == GUI_OK) get_text(out.debugMessage, in, sizeof(out.debugMessage));
  return st;
}

void gui_encode_payload(const RadioMsgSentEvent& rec, uint8_t out[sizeof(RadioMsgSentEvent)]) {
  gui_encode_payload(rec.message, out);
}

int gui_decode_payload(const uint8_t* in, size_t len, RadioMsgSentEvent& out) {
  return gui_decode_payload(in, len, out.message);
}

void gui_encode_payload(const ADCDataReadyEvent& rec, uint8_t out[sizeof(ADCDataReadyEvent)]) {
  out[0] = rec.port;
  out[1] = 0;
  put_le16(out + 2, rec.data);
}

int gui_decode_payload(const uint8_t* in, size_t len, ADCDataReadyEvent& out) {
  int st = check_len(in, len, sizeof(ADCDataReadyEvent));
  if (st == GUI_OK) out = ADCDataReadyEvent{in[0], 0, get_le16(in + 2)};
  return st;
}

void gui_encode_payload(const VarnelInitEvent& rec, uint8_t out[sizeof(VarnelInitEvent)]) {
  put_le32(out, static_cast<uint32_t>(rec.numMotes));
  out[4] = rec.radioModel;
  put_le32(out + 5, rec.rate);
}

int gui_decode_payload(const uint8_t* in, size_t len, VarnelInitEvent& out) {
  int st = check_len(in, len, sizeof(VarnelInitEvent));
  if (st == GUI_OK) out = VarnelInitEvent{static_cast<int32_t>(get_le32(in)), in[4], get_le32(in + 5)};
  return st;
}

void gui_encode_payload(const VarnelRunInfoEvent& rec, uint8_t out[sizeof(VarnelRunInfoEvent)]) {
  put_text(out, rec.text, sizeof(rec.text));
}

int gui_decode_payload(const uint8_t* in, size_t len, VarnelRunInfoEvent& out) {
  int st = check_len(in, len, sizeof(VarnelRunInfoEvent));
  if (st == GUI_OK) get_text(out.text, in, sizeof(out.text));
  return st;
}

void gui_encode_payload(const VarnelEndEvent& rec, uint8_t out[sizeof(VarnelEndEvent)]) {
  put_le32(out, rec.reason);
}

int gui_decode_payload(const uint8_t* in, size_t len, VarnelEndEvent& out) {
  int st = check_len(in, len, sizeof(VarnelEndEvent));
  if (st == GUI_OK) out.reason = get_le32(in);
  return st;
}

void gui_encode_payload(const InterruptEvent& rec, uint8_t out[sizeof(InterruptEvent)]) {
  put_le32(out, rec.id);
}

int gui_decode_payload(const uint8_t* in, size_t len, InterruptEvent& out) {
  int st = check_len(in, len, sizeof(InterruptEvent));
  if (st == GUI_OK) out.id = get_le32(in);
  return st;
}

void gui_encode_payload(const LedEvent& rec, uint8_t out[sizeof(LedEvent)]) {
  out[0] = static_cast<uint8_t>(rec.red | (rec.green << 1) | (rec.yellow << 2));
}

int gui_decode_payload(const uint8_t* in, size_t len, LedEvent& out) {
  int st = check_len(in, len, sizeof(LedEvent));
  if (st == GUI_OK) {
    out = LedEvent{};
    out.red = in[0] & 1;
    out.green = (in[0] >> 1) & 1;
    out.yellow = (in[0] >> 2) & 1;
  }
  return st;
}

void gui_encode_payload(const SetLinkProbCommand& rec, uint8_t out[sizeof(SetLinkProbCommand)]) {
  put_le16(out, rec.moteReceiver);
  put_le16(out + 2, 0);
  put_le32(out + 4, rec.scaledProb);
}

int gui_decode_payload(const uint8_t* in, size_t len, SetLinkProbCommand& out) {
  int st = check_len(in, len, sizeof(SetLinkProbCommand));
  if (st == GUI_OK) out = SetLinkProbCommand{get_le16(in), 0, get_le32(in + 4)};
  return st;
}

void gui_encode_payload(const SetADCPortValueCommand& rec,
                        uint8_t out[sizeof(SetADCPortValueCommand)]) {
  out[0] = rec.port;
  out[1] = 0;
  put_le16(out + 2, rec.value);
}

int gui_decode_payload(const uint8_t* in, size_t len, SetADCPortValueCommand& out) {
  int st = check_len(in, len, sizeof(SetADCPortValueCommand));
  if (st == GUI_OK) out = SetADCPortValueCommand{in[0], 0, get_le16(in + 2)};
  return st;
}

void gui_encode_payload(const SetRateCommand& rec, uint8_t out[sizeof(SetRateCommand)]) {
  put_le32(out, rec.rate);
}

int gui_decode_payload(const uint8_t* in, size_t len, SetRateCommand& out) {
  int st = check_len(in, len, sizeof(SetRateCommand));
  if (st == GUI_OK) out.rate = get_le32(in);
  return st;
}

void gui_encode_payload(const SetDBGCommand& rec, uint8_t out[sizeof(SetDBGCommand)]) {
  put_le64(out, rec.dbg);
}

int gui_decode_payload(const uint8_t* in, size_t len, SetDBGCommand& out) {
  int st = check_len(in, len, sizeof(SetDBGCommand));
  if (st == GUI_OK) out.dbg = get_le64(in);
  return st;
}

void gui_encode_payload(const VariableResolveCommand& rec,
                        uint8_t out[sizeof(VariableResolveCommand)]) {
  put_text(out, rec.name, sizeof(rec.name));
}

int gui_decode_payload(const uint8_t* in, size_t len, VariableResolveCommand& out) {
  int st = check_len(in, len, sizeof(VariableResolveCommand));
  if (st == GUI_OK) get_text(out.name, in, sizeof(out.name));
  return st;
}

void gui_encode_payload(const VariableResolveResponse& rec,
                        uint8_t out[sizeof(VariableResolveResponse)]) {
  put_le32(out, rec.addr);
  put_le32(out + 4, rec.length);
}

int gui_decode_payload(const uint8_t* in, size_t len, VariableResolveResponse& out) {
  int st = check_len(in, len, sizeof(VariableResolveResponse));
  if (st == GUI_OK) out = VariableResolveResponse{get_le32(in), get_le32(in + 4)};
  return st;
}

void gui_encode_payload(const VariableRequestCommand& rec,
                        uint8_t out[sizeof(VariableRequestCommand)]) {
  put_le32(out, rec.addr);
  out[4] = rec.length;
  out[5] = out[6] = out[7] = 0;
}

int gui_decode_payload(const uint8_t* in, size_t len, VariableRequestCommand& out) {
  int st = check_len(in, len, sizeof(VariableRequestCommand));
  if (st == GUI_OK) out = VariableRequestCommand{get_le32(in), in[4], {0, 0, 0}};
  return st;
}

void gui_encode_payload(const VariableRequestResponse& rec,
                        uint8_t out[sizeof(VariableRequestResponse)]) {
  put_le32(out, rec.length);
  std::memcpy(out + 4, rec.value, sizeof(rec.value));
}

int gui_decode_payload(const uint8_t* in, size_t len, VariableRequestResponse& out) {
  int st = check_len(in, len, sizeof(VariableRequestResponse));
  if (st != GUI_OK) return st;
  uint32_t n = get_le32(in);
  if (n > sizeof(out.value)) return GUI_BAD_FIELD;
  out.length = n;
  std::memcpy(out.value, in + 4, sizeof(out.value));
  return GUI_OK;
}

void gui_encode_payload(const MoteCountCommand& rec, uint8_t out[sizeof(MoteCountCommand)]) {
  (void)rec;
  out[0] = 0;
}

int gui_decode_payload(const uint8_t* in, size_t len, MoteCountCommand& out) {
  int st = check_len(in, len, sizeof(MoteCountCommand));
  if (st == GUI_OK) out.placeholder = 0;
  return st;
}

void gui_encode_payload(const MoteCountResponse& rec,
                        uint8_t out[sizeof(MoteCountResponse)]) {
  put_le16(out, rec.totalMotes);
  std::memcpy(out + 2, rec.bitmask, sizeof(rec.bitmask));
  out[127] = 0;
}

int gui_decode_payload(const uint8_t* in, size_t len, MoteCountResponse& out) {
  int st = check_len(in, len, sizeof(MoteCountResponse));
  if (st == GUI_OK) {
    out.totalMotes = get_le16(in);
    std::memcpy(out.bitmask, in + 2, sizeof(out.bitmask));
    out.filler = 0;
  }
  return st;
}

void gui_encode_payload(const SetEventMaskCommand& rec, uint8_t out[sizeof(SetEventMaskCommand)]) {
  put_le16(out, rec.mask);
}

int gui_decode_payload(const uint8_t* in, size_t len, SetEventMaskCommand& out) {
  int st = check_len(in, len, sizeof(SetEventMaskCommand));
  if (st == GUI_OK) out.mask = get_le16(in);
  return st;
}

// ---------------------------------------------------------------------------
// Builders.

void make_debug_msg_event(std::string_view text, DebugMsgEvent& out) {
  text = text.substr(0, text.find('\0'));
  size_t n = text.size() < DEBUG_MSG_MAX_TEXT ? text.size() : DEBUG_MSG_MAX_TEXT;
  if (n > 0) std::memcpy(out.debugMessage, text.data(), n);
  std::memset(out.debugMessage + n, 0, sizeof(out.debugMessage) - n);
}

VarnelInitEvent make_varnel_init_event(int32_t numMotes, uint8_t radioModel, uint32_t rate) {
  return VarnelInitEvent{numMotes, radioModel, rate};
}

MoteCountResponse make_mote_count_response(uint16_t n) {
  MoteCountResponse r;
  r.totalMotes = n;
  std::memset(r.bitmask, 0xFF, sizeof(r.bitmask));
  r.filler = 0;
  return r;
}

bool mote_count_bitmask_has(const MoteCountResponse& rec, unsigned i) {
  if (i >= 8 * sizeof(rec.bitmask)) return false;
  return (rec.bitmask[i / 8] >> (7 - i % 8)) & 1;
}
