// The bytes of the front-end control protocol: the 14-byte message header,
// the message types with their payload sizes, and the payload records.
//
// The header is big-endian; payload records travel as their little-endian
// record images. Every encoder and decoder here works byte by byte on the
// wire image, so it is correct whatever the compiler does with the records,
// and no decoder ever reads more bytes than it was given: a short input, an
// unknown type or a payload length that differs from the type's record size
// is reported by a status code, never trusted.
//
// The module depends on nothing of the simulator (only the packet record and
// the standard library), so front-end tools and tests can use it on their
// own. It allocates nothing except in the std::vector overload of
// encode_gui_message; it keeps no state and is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "system/AM.h"

// Decoded message header.
struct GuiMsg {
  uint16_t msgType;
  uint16_t moteID;
  int64_t time;
  uint16_t payLoadLen;
};

// The simulator's two ports on 127.0.0.1 unless VARNEL_COMMAND_PORT and
// VARNEL_EVENT_PORT name others; the front ends connect to the same.
constexpr int VARNEL_COMMAND_PORT_DEFAULT = 10584;
constexpr int VARNEL_EVENT_PORT_DEFAULT = 10585;

constexpr size_t GUI_MSG_HEADER_LENGTH = 14;

// Events (simulator to front end); single bits, so that they can be masked.
constexpr uint16_t AM_DEBUGMSGEVENT = 1;
constexpr uint16_t AM_RADIOMSGSENTEVENT = 2;
constexpr uint16_t AM_UARTMSGSENTEVENT = 4;
constexpr uint16_t AM_ADCDATAREADYEVENT = 8;
constexpr uint16_t AM_VARNELINITEVENT = 16;
constexpr uint16_t AM_INTERRUPTEVENT = 32;
constexpr uint16_t AM_LEDEVENT = 64;
// Events this simulator adds to the base protocol. A front end that does not
// know them reads their header and payload like any other event and
// acknowledges them. Both bypass the event mask.
//  - run info: sent once on every new event connection, right after the
//    start-up event; a JSON object naming how the run was made.
//  - end of run: sent to every event connection after the last event of a
//    run that ends normally; a simulator that dies sends none, so a front end
//    can tell a finished run from a lost one.
constexpr uint16_t AM_VARNELRUNINFOEVENT = 128;
constexpr uint16_t AM_VARNELENDEVENT = 256;
// Commands (front end to simulator) and the replies to the three queries.
constexpr uint16_t AM_TURNONMOTECOMMAND = 4096;
constexpr uint16_t AM_TURNOFFMOTECOMMAND = 4097;
constexpr uint16_t AM_RADIOMSGSENDCOMMAND = 4098;
constexpr uint16_t AM_UARTMSGSENDCOMMAND = 4099;
constexpr uint16_t AM_SETLINKPROBCOMMAND = 4100;
constexpr uint16_t AM_SETADCPORTVALUECOMMAND = 4101;
constexpr uint16_t AM_INTERRUPTCOMMAND = 4102;
constexpr uint16_t AM_SETRATECOMMAND = 4103;
constexpr uint16_t AM_SETDBGCOMMAND = 4104;
constexpr uint16_t AM_VARIABLERESOLVECOMMAND = 4105;
constexpr uint16_t AM_VARIABLERESOLVERESPONSE = 4106;
constexpr uint16_t AM_VARIABLEREQUESTCOMMAND = 4107;
constexpr uint16_t AM_VARIABLEREQUESTRESPONSE = 4108;
// The get-mote-count query and its reply.
constexpr uint16_t AM_MOTECOUNTCOMMAND = 4109;
constexpr uint16_t AM_MOTECOUNTRESPONSE = 4110;
constexpr uint16_t AM_SETEVENTMASKCOMMAND = 4111;
constexpr uint16_t AM_BEGINBATCHCOMMAND = 4112;
constexpr uint16_t AM_ENDBATCHCOMMAND = 4113;

// Payload bytes of `type`, or -1 for a type the protocol does not have.
int gui_payload_size(uint16_t type);

// The longest message: a run-info event.
constexpr size_t GUI_MSG_MAX_LENGTH = GUI_MSG_HEADER_LENGTH + 2048;

// Results of the checked encoders and decoders.
enum GuiCodecStatus : int {
  GUI_OK = 0,
  GUI_UNKNOWN_TYPE = -1,     // msgType is not a protocol type
  GUI_TRUNCATED = -2,        // fewer bytes than the header or record needs
  GUI_LENGTH_MISMATCH = -3,  // payload length differs from the type's record size
  GUI_BAD_FIELD = -4,        // a field holds a value its record cannot have
  GUI_NO_ROOM = -5,          // the output buffer is too small
};

// ---------------------------------------------------------------------------
// Payload records. Every filler byte is declared, so that each record's
// image is its wire image; the assertions pin the layout. Only
// VarnelInitEvent needs packing (its 32-bit `rate` sits at offset 5): read
// its fields by value, references cannot bind to them. The others are laid
// out so that natural alignment leaves no gap, which keeps their fields
// usable like any other.

// Text of one debug message, at most 511 characters and a NUL.
struct DebugMsgEvent {
  char debugMessage[512];
};
constexpr size_t DEBUG_MSG_MAX_TEXT = sizeof(DebugMsgEvent::debugMessage) - 1;

// A packet record: radio packet sent, serial packet sent, radio or serial
// packet to inject. The four records share one layout.
struct RadioMsgSentEvent {
  KES_Msg message;
};
using UARTMsgSentEvent = RadioMsgSentEvent;
using RadioMsgSendCommand = RadioMsgSentEvent;
using UARTMsgSendCommand = RadioMsgSentEvent;

struct ADCDataReadyEvent {
  uint8_t port;
  uint8_t filler;
  uint16_t data;
};

#pragma pack(push, 1)
struct VarnelInitEvent {
  int32_t numMotes;
  uint8_t radioModel;
  uint32_t rate;  // thousandths of real time
};
#pragma pack(pop)

// How a run was made: a JSON object in UTF-8, NUL-terminated, at most 2047
// bytes; bytes after the NUL are filler.
struct VarnelRunInfoEvent {
  char text[2048];
};
constexpr size_t RUN_INFO_MAX_TEXT = sizeof(VarnelRunInfoEvent::text) - 1;

// Why a run ended.
struct VarnelEndEvent {
  uint32_t reason;
};
constexpr uint32_t VARNEL_END_TIME_LIMIT = 0;  // the first event at or past -t= was handled
constexpr uint32_t VARNEL_END_INTERRUPTED = 1;  // the interrupt signal (Ctrl-C) ended it

// Interrupt marker: the id chosen by the front end comes back in the event.
struct InterruptEvent {
  uint32_t id;
};
using InterruptCommand = InterruptEvent;

// On the wire: bit 0 red, bit 1 green, bit 2 yellow; bits 3 to 7 are 0.
struct LedEvent {
  uint8_t red : 1;
  uint8_t green : 1;
  uint8_t yellow : 1;
  uint8_t unused : 5;
};

struct SetLinkProbCommand {
  uint16_t moteReceiver;
  uint16_t filler;
  uint32_t scaledProb;  // loss probability times 10000
};

struct SetADCPortValueCommand {
  uint8_t port;
  uint8_t filler;
  uint16_t value;  // 65535: random again
};

struct SetRateCommand {
  uint32_t rate;  // thousandths of real time
};

struct SetDBGCommand {
  uint64_t dbg;
};

struct VariableResolveCommand {
  char name[256];  // NUL-terminated
};

struct VariableResolveResponse {
  uint32_t addr;
  uint32_t length;  // VARIABLE_UNRESOLVED_LENGTH when the name does not resolve
};
constexpr uint32_t VARIABLE_UNRESOLVED_LENGTH = 4294967295u;

struct VariableRequestCommand {
  uint32_t addr;
  uint8_t length;  // 0 means 256
  uint8_t filler[3];
};

struct VariableRequestResponse {
  uint32_t length;  // valid bytes of `value`, 1 to 256
  uint8_t value[256];
};

struct MoteCountCommand {
  uint8_t placeholder;
};

// Node i is bit 7 - (i mod 8) of bitmask[i / 8].
struct MoteCountResponse {
  uint16_t totalMotes;
  uint8_t bitmask[125];
  uint8_t filler;
};

struct SetEventMaskCommand {
  uint16_t mask;
};

static_assert(sizeof(DebugMsgEvent) == 512);
static_assert(sizeof(RadioMsgSentEvent) == 44 && offsetof(RadioMsgSentEvent, message) == 0);
static_assert(sizeof(ADCDataReadyEvent) == 4);
static_assert(offsetof(ADCDataReadyEvent, port) == 0 && offsetof(ADCDataReadyEvent, data) == 2);
static_assert(sizeof(VarnelInitEvent) == 9);
static_assert(offsetof(VarnelInitEvent, numMotes) == 0 && offsetof(VarnelInitEvent, radioModel) == 4 &&
              offsetof(VarnelInitEvent, rate) == 5);
static_assert(sizeof(InterruptEvent) == 4);
static_assert(sizeof(VarnelRunInfoEvent) == 2048);
static_assert(sizeof(VarnelEndEvent) == 4);
static_assert(sizeof(LedEvent) == 1);
static_assert(sizeof(SetLinkProbCommand) == 8);
static_assert(offsetof(SetLinkProbCommand, moteReceiver) == 0 &&
              offsetof(SetLinkProbCommand, scaledProb) == 4);
static_assert(sizeof(SetADCPortValueCommand) == 4);
static_assert(offsetof(SetADCPortValueCommand, port) == 0 &&
              offsetof(SetADCPortValueCommand, value) == 2);
static_assert(sizeof(SetRateCommand) == 4);
static_assert(sizeof(SetDBGCommand) == 8);
static_assert(sizeof(VariableResolveCommand) == 256);
static_assert(sizeof(VariableResolveResponse) == 8);
static_assert(offsetof(VariableResolveResponse, addr) == 0 &&
              offsetof(VariableResolveResponse, length) == 4);
static_assert(sizeof(VariableRequestCommand) == 8);
static_assert(offsetof(VariableRequestCommand, addr) == 0 &&
              offsetof(VariableRequestCommand, length) == 4);
static_assert(sizeof(VariableRequestResponse) == 260);
static_assert(offsetof(VariableRequestResponse, length) == 0 &&
              offsetof(VariableRequestResponse, value) == 4);
static_assert(sizeof(MoteCountCommand) == 1);
static_assert(sizeof(MoteCountResponse) == 128);
static_assert(offsetof(MoteCountResponse, totalMotes) == 0 &&
              offsetof(MoteCountResponse, bitmask) == 2 &&
              offsetof(MoteCountResponse, filler) == 127);
static_assert(sizeof(SetEventMaskCommand) == 2);

// ---------------------------------------------------------------------------
// Header.

// `n` with its 8 bytes in reverse order; encodes and decodes the header time.
// The name is parenthesised so that a bswap_64 macro from <byteswap.h>, which
// does the same, cannot rewrite the declaration.
constexpr int64_t(bswap_64)(int64_t n) {
  uint64_t u = static_cast<uint64_t>(n);
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r = (r << 8) | (u & 0xFF);
    u >>= 8;
  }
  return static_cast<int64_t>(r);
}

void encode_gui_header(const GuiMsg& msg, uint8_t out[GUI_MSG_HEADER_LENGTH]);
GuiMsg decode_gui_header(const uint8_t in[GUI_MSG_HEADER_LENGTH]);
// Checked form: GUI_TRUNCATED when `len` is below 14, else GUI_OK.
int decode_gui_header(const uint8_t* in, size_t len, GuiMsg& out);

// GUI_OK when `msg.msgType` is a protocol type and `msg.payLoadLen` is its
// payload size; GUI_UNKNOWN_TYPE or GUI_LENGTH_MISMATCH otherwise.
int gui_check_payload_length(const GuiMsg& msg);

// ---------------------------------------------------------------------------
// Whole messages.

// Writes the message of `type` for `moteID` at `time` into `out`: the header,
// then the payload encoded from `payload`, which points to the type's payload
// record (ignored, and may be null, for the types without payload). Returns
// the bytes written, 14 + gui_payload_size(type), or a negative status:
// GUI_UNKNOWN_TYPE, GUI_NO_ROOM when `out_size` is too small, GUI_BAD_FIELD
// when a payload is needed and `payload` is null.
int encode_gui_message(uint16_t type, uint16_t moteID, int64_t time, const void* payload,
                       uint8_t* out, size_t out_size);
// The same into `out`, resized to the message; the status (GUI_OK on success).
int encode_gui_message(uint16_t type, uint16_t moteID, int64_t time, const void* payload,
                       std::vector<uint8_t>& out);

// Splits one complete message of `len` bytes: decodes the header into `msg`
// and points `payload` at its payload bytes inside `in` (null when it has
// none). GUI_TRUNCATED when `len` is shorter than header plus `payLoadLen`,
// GUI_UNKNOWN_TYPE or GUI_LENGTH_MISMATCH as gui_check_payload_length. Bytes
// beyond the message are left alone; `msg` is filled whenever 14 bytes were
// there.
int decode_gui_message(const uint8_t* in, size_t len, GuiMsg& msg, const uint8_t*& payload);

// Encodes the payload record of `type` at `record` into `out` (room for
// gui_payload_size(type) bytes). Returns the bytes written or GUI_UNKNOWN_TYPE.
int gui_encode_payload(uint16_t type, const void* record, uint8_t* out);

// ---------------------------------------------------------------------------
// Payload records. Each encoder writes exactly sizeof(record) bytes; filler
// bytes are written as 0. Each decoder takes the `len` bytes received and
// returns GUI_OK, GUI_TRUNCATED (fewer bytes than the record) or
// GUI_LENGTH_MISMATCH (more); `out` is changed only on GUI_OK.

void gui_encode_payload(const KES_Msg& rec, uint8_t out[sizeof(KES_Msg)]);
int gui_decode_payload(const uint8_t* in, size_t len, KES_Msg& out);
// Overwrites the first min(len, 44) bytes of `msg`'s image with `in`, the
// others keep their value; returns the bytes taken. For packet injections,
// whose payload may be shorter than a record.
size_t kes_msg_overlay(const uint8_t* in, size_t len, KES_Msg& msg);

// Text up to the first NUL, at most 511 characters, then NUL and zeros.
void gui_encode_payload(const DebugMsgEvent& rec, uint8_t out[sizeof(DebugMsgEvent)]);
// The decoded text always ends with a NUL within the field.
int gui_decode_payload(const uint8_t* in, size_t len, DebugMsgEvent& out);

void gui_encode_payload(const RadioMsgSentEvent& rec, uint8_t out[sizeof(RadioMsgSentEvent)]);
int gui_decode_payload(const uint8_t* in, size_t len, RadioMsgSentEvent& out);
void gui_encode_payload(const ADCDataReadyEvent& rec, uint8_t out[sizeof(ADCDataReadyEvent)]);
int gui_decode_payload(const uint8_t* in, size_t len, ADCDataReadyEvent& out);
void gui_encode_payload(const VarnelInitEvent& rec, uint8_t out[sizeof(VarnelInitEvent)]);
int gui_decode_payload(const uint8_t* in, size_t len, VarnelInitEvent& out);
// Text up to the first NUL, at most 2047 bytes, then NUL and zeros.
void gui_encode_payload(const VarnelRunInfoEvent& rec, uint8_t out[sizeof(VarnelRunInfoEvent)]);
// The decoded text always ends with a NUL within the field.
int gui_decode_payload(const uint8_t* in, size_t len, VarnelRunInfoEvent& out);
void gui_encode_payload(const VarnelEndEvent& rec, uint8_t out[sizeof(VarnelEndEvent)]);
int gui_decode_payload(const uint8_t* in, size_t len, VarnelEndEvent& out);
void gui_encode_payload(const InterruptEvent& rec, uint8_t out[sizeof(InterruptEvent)]);
int gui_decode_payload(const uint8_t* in, size_t len, InterruptEvent& out);
// Bits 3 to 7 are written as 0 and ignored when read.
void gui_encode_payload(const LedEvent& rec, uint8_t out[sizeof(LedEvent)]);
int gui_decode_payload(const uint8_t* in, size_t len, LedEvent& out);
void gui_encode_payload(const SetLinkProbCommand& rec, uint8_t out[sizeof(SetLinkProbCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, SetLinkProbCommand& out);
void gui_encode_payload(const SetADCPortValueCommand& rec,
                        uint8_t out[sizeof(SetADCPortValueCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, SetADCPortValueCommand& out);
void gui_encode_payload(const SetRateCommand& rec, uint8_t out[sizeof(SetRateCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, SetRateCommand& out);
void gui_encode_payload(const SetDBGCommand& rec, uint8_t out[sizeof(SetDBGCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, SetDBGCommand& out);
// Name up to the first NUL, at most 255 characters, then NUL and zeros.
void gui_encode_payload(const VariableResolveCommand& rec,
                        uint8_t out[sizeof(VariableResolveCommand)]);
// The decoded name always ends with a NUL within the field; a name that
// filled all 256 bytes loses its last character.
int gui_decode_payload(const uint8_t* in, size_t len, VariableResolveCommand& out);
void gui_encode_payload(const VariableResolveResponse& rec,
                        uint8_t out[sizeof(VariableResolveResponse)]);
int gui_decode_payload(const uint8_t* in, size_t len, VariableResolveResponse& out);
void gui_encode_payload(const VariableRequestCommand& rec,
                        uint8_t out[sizeof(VariableRequestCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, VariableRequestCommand& out);
void gui_encode_payload(const VariableRequestResponse& rec,
                        uint8_t out[sizeof(VariableRequestResponse)]);
// GUI_BAD_FIELD when `length` exceeds the 256 bytes of `value`.
int gui_decode_payload(const uint8_t* in, size_t len, VariableRequestResponse& out);
void gui_encode_payload(const MoteCountCommand& rec, uint8_t out[sizeof(MoteCountCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, MoteCountCommand& out);
void gui_encode_payload(const MoteCountResponse& rec,
                        uint8_t out[sizeof(MoteCountResponse)]);
int gui_decode_payload(const uint8_t* in, size_t len, MoteCountResponse& out);
void gui_encode_payload(const SetEventMaskCommand& rec, uint8_t out[sizeof(SetEventMaskCommand)]);
int gui_decode_payload(const uint8_t* in, size_t len, SetEventMaskCommand& out);

// ---------------------------------------------------------------------------
// Builders.

// A debug event holding the first 511 characters of `text` (up to an
// embedded NUL), the rest of the field zero.
void make_debug_msg_event(std::string_view text, DebugMsgEvent& out);

// The start-up event of an event connection. `radioModel` is one of the
// simulator's VARNEL_RADIO_MODEL_ values, `rate` is in thousandths.
VarnelInitEvent make_varnel_init_event(int32_t numMotes, uint8_t radioModel, uint32_t rate);

// The node-count reply: `totalMotes` = n and all 1000 bits of the mask set.
MoteCountResponse make_mote_count_response(uint16_t n);
// Whether node `i` (0 to 999) is marked in the reply's mask; false beyond.
bool mote_count_bitmask_has(const MoteCountResponse& rec, unsigned i);

// Bytes a variable request asks for: `length`, or 256 when it is 0.
inline unsigned variable_request_length(const VariableRequestCommand& rec) {
  return rec.length == 0 ? 256u : rec.length;
}
