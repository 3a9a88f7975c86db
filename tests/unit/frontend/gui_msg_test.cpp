/*
 * Checks the messages exchanged with front ends byte by byte: a 14-byte header in big-endian
 * order, then a payload whose size is fixed by its type and whose numbers are little-endian. Some
 * tests compare whole encoded messages with literal bytes; others encode, decode and encode again.
 * The rest feed wrong lengths, unknown types and out-of-range fields to the decoders and encoders,
 * and check the status returned and that refused input leaves the output alone. Templates run the
 * same checks over each kind of payload record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Uses the form that writes into a vector and returns a status. The form that writes into a
// caller's buffer returns the message length instead.
Bytes encode(uint16_t type, uint16_t mote, int64_t time, const void* payload) {
  Bytes out;
  EXPECT_EQ(encode_gui_message(type, mote, time, payload, out), GUI_OK);
  return out;
}

// The caller must make sure that from + n does not pass the end of b; nothing here checks it.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// A copy of `src` in a heap block of exactly `len` bytes, so that a read past
// the end is a read past the allocation.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* src, size_t len) {
  auto p = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
  // Skipped for length 0, where src may have nothing to copy.
  if (len > 0) std::memcpy(p.get(), src, len);
  return p;
}

}  // namespace

TEST(GuiMsg, PayloadSizesOfEveryType) {
  const struct {
    uint16_t type;
    int size;
  } table[] = {
      {AM_DEBUGMSGEVENT, 512},          {AM_RADIOMSGSENTEVENT, 44},
      {AM_UARTMSGSENTEVENT, 44},        {AM_ADCDATAREADYEVENT, 4},
      {AM_VARNELINITEVENT, 9},          {AM_INTERRUPTEVENT, 4},
      {AM_LEDEVENT, 1},                 {AM_TURNONMOTECOMMAND, 0},
      {AM_TURNOFFMOTECOMMAND, 0},       {AM_RADIOMSGSENDCOMMAND, 44},
      {AM_UARTMSGSENDCOMMAND, 44},      {AM_SETLINKPROBCOMMAND, 8},
      {AM_SETADCPORTVALUECOMMAND, 4},   {AM_INTERRUPTCOMMAND, 4},
      {AM_SETRATECOMMAND, 4},           {AM_SETDBGCOMMAND, 8},
      {AM_VARIABLERESOLVECOMMAND, 256}, {AM_VARIABLERESOLVERESPONSE, 8},
      {AM_VARIABLEREQUESTCOMMAND, 8},   {AM_VARIABLEREQUESTRESPONSE, 260},
      {AM_MOTECOUNTCOMMAND, 1},      {AM_MOTECOUNTRESPONSE, 128},
      {AM_SETEVENTMASKCOMMAND, 2},      {AM_BEGINBATCHCOMMAND, 0},
      {AM_ENDBATCHCOMMAND, 0},          {AM_VARNELRUNINFOEVENT, 2048},
      {AM_VARNELENDEVENT, 4},
  };
  // A size of 0 belongs to a known type without payload, such as AM_TURNONMOTECOMMAND, while -1
  // means that the type is unknown.
  for (const auto& t : table) EXPECT_EQ(gui_payload_size(t.type), t.size) << "type " << t.type;
  EXPECT_EQ(AM_ENDBATCHCOMMAND, 4113);
  // 4095 and 4114 lie just outside the command range, which runs from 4096 to 4113.
  for (uint16_t bad : {0, 3, 129, 512, 4095, 4114, 65535}) EXPECT_EQ(gui_payload_size(bad), -1) << bad;
}

TEST(GuiMsg, HeaderIsBigEndianAndRoundTrips) {
  // Covers negative times, the largest mote number, and types without a known payload: the header
  // is coded without looking at the type.
  const GuiMsg cases[] = {
      {AM_TURNONMOTECOMMAND, 5, 0, 0},
      {AM_ENDBATCHCOMMAND, 65535, -1, 65535},
      {1, 0, INT64_MIN, 14},
      {0xABCD, 0x1234, 0x0102030405060708, 0x0A0B},
  };
  for (const GuiMsg& h : cases) {
    uint8_t b[GUI_MSG_HEADER_LENGTH];
    encode_gui_header(h, b);
    // Bytes 0 and 1 hold the type, 2 and 3 the mote, 4 to 11 the time, 12 and 13 the payload
    // length, each with its high byte first.
    EXPECT_EQ(b[0], h.msgType >> 8);
    EXPECT_EQ(b[1], h.msgType & 0xFF);
    EXPECT_EQ(b[2], h.moteID >> 8);
    // The cast makes the shift unsigned. For time -1 it gives 0xFF, as the byte does; a signed
    // shift would give -1 and not match.
    EXPECT_EQ(b[4], static_cast<uint64_t>(h.time) >> 56);
    EXPECT_EQ(b[11], static_cast<uint64_t>(h.time) & 0xFF);
    EXPECT_EQ(b[12], h.payLoadLen >> 8);
    GuiMsg back = decode_gui_header(b);
    EXPECT_EQ(back.msgType, h.msgType);
    EXPECT_EQ(back.moteID, h.moteID);
    EXPECT_EQ(back.time, h.time);
    EXPECT_EQ(back.payLoadLen, h.payLoadLen);
  }
  EXPECT_EQ(bswap_64(0x0102030405060708), 0x0807060504030201);
  EXPECT_EQ(bswap_64(bswap_64(-5)), -5);
}

TEST(GuiMsg, TurnOnMoteCommandImage) {
  EXPECT_EQ(encode(AM_TURNONMOTECOMMAND, 5, 0, nullptr),
            (Bytes{0x10, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}));
}

TEST(GuiMsg, SetAdcPortValueCommandImage) {
  // 0x77 goes into the filler byte between port and value. It lands in m[15], which is left
  // unchecked because its content carries no meaning.
  SetADCPortValueCommand c{1, 0x77, 512};
  Bytes m = encode(AM_SETADCPORTVALUECOMMAND, 3, 0, &c);
  ASSERT_EQ(m.size(), 18u);
  EXPECT_EQ(slice(m, 0, 4), (Bytes{0x10, 0x05, 0x00, 0x03}));
  EXPECT_EQ(slice(m, 12, 2), (Bytes{0x00, 0x04}));
  EXPECT_EQ(m[14], 0x01);
  // The payload starts at byte 14 and the value at byte 16. 512 is 0x0200, so its low byte 0x00
  // comes first.
  EXPECT_EQ(slice(m, 16, 2), (Bytes{0x00, 0x02}));

  // Any filler value is accepted on the way in.
  const uint8_t wire[] = {0x01, 0xEE, 0x00, 0x02};
  SetADCPortValueCommand d{};
  ASSERT_EQ(gui_decode_payload(wire, sizeof wire, d), GUI_OK);
  EXPECT_EQ(d.port, 1);
  EXPECT_EQ(d.value, 512);
}

TEST(GuiMsg, VarnelInitEventImage) {
  // The payload is 4 + 1 + 4 = 9 bytes without padding: 10 as 0a 00 00 00, the model as 01, and
  // 1000 (0x3E8) as e8 03 00 00. The time before it is big-endian.
  VarnelInitEvent ev = make_varnel_init_event(10, 1 /* lossy */, 1000);
  Bytes m = encode(AM_VARNELINITEVENT, 0, 0x00000001DEADBEEF, &ev);
  EXPECT_EQ(m, (Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF,
                      0x00, 0x09, 0x0a, 0x00, 0x00, 0x00, 0x01, 0xe8, 0x03, 0x00, 0x00}));
}

TEST(GuiMsg, LedEventImage) {
  LedEvent green{};
  green.green = 1;
  Bytes m = encode(AM_LEDEVENT, 2, 0, &green);
  ASSERT_EQ(m.size(), 15u);
  // Red is bit 0, green bit 1 and yellow bit 2, so green alone gives 0x02 and all three give 0x07.
  EXPECT_EQ(m[14], 0x02);

  LedEvent all{};
  all.red = all.green = all.yellow = 1;
  // Starts with every bit set, so the encoder has to write the five unused bits as zero and not
  // merely set the lower three.
  uint8_t b = 0xFF;
  gui_encode_payload(all, &b);
  EXPECT_EQ(b, 0x07);

  // High bits from the wire are ignored.
  const uint8_t wire = 0xF9;
  // 0xF9 is 11111001 in binary; its low three bits are 001, which is red alone.
  LedEvent d{};
  ASSERT_EQ(gui_decode_payload(&wire, 1, d), GUI_OK);
  EXPECT_EQ(d.red, 1);
  EXPECT_EQ(d.green, 0);
  EXPECT_EQ(d.yellow, 0);
}

TEST(GuiMsg, MoteCountResponseImage) {
  MoteCountResponse r = make_mote_count_response(10);
  Bytes m = encode(AM_MOTECOUNTRESPONSE, 65535, 0, &r);
  ASSERT_EQ(m.size(), 14u + 128u);
  EXPECT_EQ(slice(m, 0, 4), (Bytes{0x10, 0x0e, 0xff, 0xff}));
  EXPECT_EQ(slice(m, 12, 2), (Bytes{0x00, 0x80}));
  EXPECT_EQ(slice(m, 14, 2), (Bytes{0x0a, 0x00}));
  // All 1000 bits are set whatever the count is, so mote 999 is reported even though the count is
  // 10. The count's 2 bytes and the mask's 125 make 127; one more byte completes the 128.
  EXPECT_EQ(slice(m, 16, 125), Bytes(125, 0xff));
  for (unsigned i : {0u, 9u, 10u, 999u}) EXPECT_TRUE(mote_count_bitmask_has(r, i)) << i;
  // Mote 1000 is the first past the 125-byte mask and must be answered with false.
  EXPECT_FALSE(mote_count_bitmask_has(r, 1000));

  // Most significant bit first.
  MoteCountResponse sparse{};
  // 0x80 in byte 0 stands for mote 0, and 0x01 in byte 1 for mote 8 + 7 = 15.
  sparse.bitmask[0] = 0x80;
  sparse.bitmask[1] = 0x01;
  EXPECT_TRUE(mote_count_bitmask_has(sparse, 0));
  EXPECT_FALSE(mote_count_bitmask_has(sparse, 7));
  EXPECT_FALSE(mote_count_bitmask_has(sparse, 8));
  EXPECT_TRUE(mote_count_bitmask_has(sparse, 15));
}

TEST(GuiMsg, DebugEventIsAlways526BytesAndCutTo511Characters) {
  const std::string long_text(600, 'a');
  // The lengths lie around the limit: 511 characters still fit with their NUL, while 512 and 600
  // are cut.
  for (const std::string& text : {std::string(""), std::string("x\n"), std::string(511, 'b'),
                                  std::string(512, 'c'), long_text}) {
    DebugMsgEvent ev;
    // The pattern shows any byte that make_debug_msg_event leaves unset: it would go out as 0x55
    // where zero is expected.
    std::memset(&ev, 0x55, sizeof ev);
    make_debug_msg_event(text, ev);
    Bytes m = encode(AM_DEBUGMSGEVENT, 4, 0, &ev);
    ASSERT_EQ(m.size(), 526u);
    EXPECT_EQ(slice(m, 12, 2), (Bytes{0x02, 0x00}));
    // The field has 512 bytes and the last is kept for the NUL, so at most 511 characters remain.
    size_t kept = text.size() < 511 ? text.size() : 511;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 14), kept), text.substr(0, kept));
    // The NUL and the filler after it are zero.
    for (size_t i = 14 + kept; i < m.size(); ++i) ASSERT_EQ(m[i], 0) << "byte " << i;
  }

  // A record filled without any NUL still goes out terminated.
  DebugMsgEvent raw;
  // Filled directly, past make_debug_msg_event, so the encoder itself has to put the NUL in the
  // last byte. The 511th character, at offset 510, survives.
  std::memset(raw.debugMessage, 'z', sizeof raw.debugMessage);
  Bytes m = encode(AM_DEBUGMSGEVENT, 0, 0, &raw);
  EXPECT_EQ(m[14 + 510], 'z');
  EXPECT_EQ(m[14 + 511], 0);
}

TEST(GuiMsg, VariableResolveFailureReplyImage) {
  // A failed lookup is answered with address 0 and a length of all ones, which a front end can
  // tell from a real size.
  VariableResolveResponse r{0, VARIABLE_UNRESOLVED_LENGTH};
  Bytes m = encode(AM_VARIABLERESOLVERESPONSE, 65535, 42, &r);
  ASSERT_EQ(m.size(), 22u);
  EXPECT_EQ(slice(m, 0, 4), (Bytes{0x10, 0x0a, 0xff, 0xff}));
  EXPECT_EQ(slice(m, 12, 2), (Bytes{0x00, 0x08}));
  EXPECT_EQ(slice(m, 14, 8), (Bytes{0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}));
}

namespace {

// Encodes `rec` as a message, splits it again and decodes the payload:
// header fields survive, the decoded record re-encodes to the same bytes,
// and those bytes are the record's own memory image.
template <typename Rec>
void expect_round_trip(uint16_t type, const Rec& rec) {
  // Names the type in every failure message, since all record types share these lines.
  SCOPED_TRACE(testing::Message() << "type " << type);
  uint8_t msg[GUI_MSG_MAX_LENGTH];
  // A negative time with different bytes shows both a lost sign and a wrong byte order.
  const int64_t time = -0x0123456789ABCDEF;
  int n = encode_gui_message(type, 999, time, &rec, msg, sizeof msg);
  ASSERT_EQ(n, static_cast<int>(GUI_MSG_HEADER_LENGTH + sizeof(Rec)));

  GuiMsg h{};
  const uint8_t* payload = nullptr;
  ASSERT_EQ(decode_gui_message(msg, static_cast<size_t>(n), h, payload), GUI_OK);
  EXPECT_EQ(h.msgType, type);
  EXPECT_EQ(h.moteID, 999);
  EXPECT_EQ(h.time, time);
  EXPECT_EQ(h.payLoadLen, sizeof(Rec));
  // The payload pointer leads into msg and is not a copy, so msg has to outlive its use.
  ASSERT_EQ(payload, msg + GUI_MSG_HEADER_LENGTH);

  Rec back{};
  ASSERT_EQ(gui_decode_payload(payload, h.payLoadLen, back), GUI_OK);
  uint8_t again[sizeof(Rec)];
  gui_encode_payload(back, again);
  EXPECT_EQ(0, std::memcmp(again, payload, sizeof(Rec)));
  // This holds only for records that the encoder writes unchanged, so samples need zeroed text
  // buffers and unused bits. It also relies on a host that stores numbers low byte first.
  EXPECT_EQ(0, std::memcmp(&rec, payload, sizeof(Rec)));
}

// Gives most fields a value of their own and sets the high bit in several, so that swapped fields,
// swapped bytes or a wrong sign change the result. The data runs 0xFF, 0xFE and so on downwards.
KES_Msg sample_packet() {
  KES_Msg m{};
  m.addr = 0xFEDC;
  m.type = AM_QUORLCMDMSG;
  m.group = 125;
  m.length = 7;
  for (int i = 0; i < DATA_LENGTH; ++i) m.data[i] = static_cast<int8_t>(-i - 1);
  m.crc = 1;
  m.strength = 0x3344;
  m.ack = 1;
  m.padding = 0x99;
  m.time = 0x8001;
  m.sendSecurityMode = 3;
  m.receiveSecurityMode = 4;
  return m;
}

}  // namespace

TEST(GuiMsg, RoundTripOfEveryPayloadType) {
  DebugMsgEvent dbg;
  make_debug_msg_event("RADIO: sent packet 7\n", dbg);
  expect_round_trip(AM_DEBUGMSGEVENT, dbg);

  // These four types carry the same 44-byte packet, so one record serves them all.
  for (uint16_t t : {AM_RADIOMSGSENTEVENT, AM_UARTMSGSENTEVENT, AM_RADIOMSGSENDCOMMAND,
                     AM_UARTMSGSENDCOMMAND})
    expect_round_trip(t, RadioMsgSentEvent{sample_packet()});

  expect_round_trip(AM_ADCDATAREADYEVENT, ADCDataReadyEvent{7, 0, 0x03FF});
  // A negative first field and a last field with its top bit set check that both keep all 32 bits.
  expect_round_trip(AM_VARNELINITEVENT, make_varnel_init_event(-2, 2, 0xA0B0C0D0));
  expect_round_trip(AM_INTERRUPTEVENT, InterruptEvent{0xCAFEF00D});
  expect_round_trip(AM_INTERRUPTCOMMAND, InterruptCommand{7});
  LedEvent led{};
  led.red = led.yellow = 1;
  expect_round_trip(AM_LEDEVENT, led);
  expect_round_trip(AM_SETLINKPROBCOMMAND, SetLinkProbCommand{0x1234, 0, 10000});
  expect_round_trip(AM_SETADCPORTVALUECOMMAND, SetADCPortValueCommand{200, 0, 65535});
  expect_round_trip(AM_SETRATECOMMAND, SetRateCommand{0x00010203});
  expect_round_trip(AM_SETDBGCOMMAND, SetDBGCommand{0x8000000000000001ull});
  // Zeroed before the copy, so the bytes after the NUL are also equal when the memory images are
  // compared.
  VariableResolveCommand name{};
  std::strcpy(name.name, "TimerM$mState");
  expect_round_trip(AM_VARIABLERESOLVECOMMAND, name);
  expect_round_trip(AM_VARIABLERESOLVERESPONSE, VariableResolveResponse{0x08049F00, 4});
  expect_round_trip(AM_VARIABLEREQUESTCOMMAND, VariableRequestCommand{0x08049F00, 0, {0, 0, 0}});
  VariableRequestResponse value{};
  value.length = 256;
  // Counts down from 255 to 0, so each of the 256 positions holds a different byte and a shifted
  // copy shows.
  for (int i = 0; i < 256; ++i) value.value[i] = static_cast<uint8_t>(255 - i);
  expect_round_trip(AM_VARIABLEREQUESTRESPONSE, value);
  expect_round_trip(AM_MOTECOUNTCOMMAND, MoteCountCommand{0});
  MoteCountResponse count = make_mote_count_response(1000);
  // One byte that differs from the all-ones mask shows that the mask is carried over and not built
  // again from the count.
  count.bitmask[3] = 0x5A;
  expect_round_trip(AM_MOTECOUNTRESPONSE, count);
  expect_round_trip(AM_SETEVENTMASKCOMMAND, SetEventMaskCommand{0x8008});

  for (uint16_t t : {AM_TURNONMOTECOMMAND, AM_TURNOFFMOTECOMMAND, AM_BEGINBATCHCOMMAND,
                     AM_ENDBATCHCOMMAND}) {
    Bytes m = encode(t, 1, 5, nullptr);
    GuiMsg h{};
    // Starts as a valid pointer, so the null expected below has to come from the decoder.
    const uint8_t* payload = m.data();
    ASSERT_EQ(decode_gui_message(m.data(), m.size(), h, payload), GUI_OK);
    EXPECT_EQ(h.msgType, t);
    EXPECT_EQ(h.payLoadLen, 0);
    EXPECT_EQ(payload, nullptr);
  }
}

namespace {

// Every length short of the record is refused without touching `out`, one
// byte more is a length mismatch; each input sits in a block of exactly its
// length.
template <typename Rec>
void expect_truncation_refused(const char* name) {
  SCOPED_TRACE(name);
  // Zeros are acceptable field values in every record, so only the length can cause a refusal. The
  // extra byte is for the longest input.
  Bytes wire(sizeof(Rec) + 1, 0x00);
  for (size_t len = 0; len <= sizeof(Rec) + 1; ++len) {
    auto in = exact_copy(wire.data(), len);
    Rec out;
    // Marks the output, so that a decoder that writes part of a record before it refuses the input
    // is caught below.
    std::memset(&out, 0xA5, sizeof out);
    int st = gui_decode_payload(in.get(), len, out);
    if (len < sizeof(Rec)) {
      ASSERT_EQ(st, GUI_TRUNCATED) << "len " << len;
    } else if (len > sizeof(Rec)) {
      ASSERT_EQ(st, GUI_LENGTH_MISMATCH) << "len " << len;
    } else {
      ASSERT_EQ(st, GUI_OK);
      // A successful decode overwrites the marks, so the check for untouched bytes does not apply.
      continue;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&out);
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(b[i], 0xA5) << "len " << len;
  }
  Rec out{};
  // A null pointer with length 0 must be reported as truncated, not read.
  EXPECT_EQ(gui_decode_payload(nullptr, 0, out), GUI_TRUNCATED);
}

}  // namespace

TEST(GuiMsg, DecodersRefuseEveryWrongLength) {
  expect_truncation_refused<DebugMsgEvent>("DebugMsgEvent");
  expect_truncation_refused<RadioMsgSentEvent>("RadioMsgSentEvent");
  // The packet can also be decoded on its own, without the event record that wraps it.
  expect_truncation_refused<KES_Msg>("KES_Msg");
  expect_truncation_refused<ADCDataReadyEvent>("ADCDataReadyEvent");
  expect_truncation_refused<VarnelInitEvent>("VarnelInitEvent");
  expect_truncation_refused<InterruptEvent>("InterruptEvent");
  expect_truncation_refused<LedEvent>("LedEvent");
  expect_truncation_refused<SetLinkProbCommand>("SetLinkProbCommand");
  expect_truncation_refused<SetADCPortValueCommand>("SetADCPortValueCommand");
  expect_truncation_refused<SetRateCommand>("SetRateCommand");
  expect_truncation_refused<SetDBGCommand>("SetDBGCommand");
  expect_truncation_refused<VariableResolveCommand>("VariableResolveCommand");
  expect_truncation_refused<VariableResolveResponse>("VariableResolveResponse");
  expect_truncation_refused<VariableRequestCommand>("VariableRequestCommand");
  expect_truncation_refused<VariableRequestResponse>("VariableRequestResponse");
  expect_truncation_refused<MoteCountCommand>("MoteCountCommand");
  expect_truncation_refused<MoteCountResponse>("MoteCountResponse");
  expect_truncation_refused<SetEventMaskCommand>("SetEventMaskCommand");
}

TEST(GuiMsg, MessageDecoderRefusesEveryTruncation) {
  VariableResolveResponse r{1, 2};
  Bytes m = encode(AM_VARIABLERESOLVERESPONSE, 65535, 0, &r);
  for (size_t len = 0; len < m.size(); ++len) {
    auto in = exact_copy(m.data(), len);
    GuiMsg h{};
    const uint8_t* payload = nullptr;
    EXPECT_EQ(decode_gui_message(in.get(), len, h, payload), GUI_TRUNCATED) << "len " << len;
    EXPECT_EQ(payload, nullptr);
    // The header decoder needs just 14 bytes. From 14 to 21 bytes it therefore succeeds, while the
    // decoder for the whole 22-byte message still reports truncation.
    EXPECT_EQ(decode_gui_header(in.get(), len, h), len < 14 ? GUI_TRUNCATED : GUI_OK);
  }
}

TEST(GuiMsg, HeaderLengthThatDisagreesWithTheTypeIsReported) {
  const struct {
    uint16_t type;
    uint16_t len;
    int status;
  } cases[] = {
      {AM_SETADCPORTVALUECOMMAND, 4, GUI_OK},
      {AM_SETADCPORTVALUECOMMAND, 3, GUI_LENGTH_MISMATCH},
      {AM_SETADCPORTVALUECOMMAND, 5, GUI_LENGTH_MISMATCH},
      {AM_TURNONMOTECOMMAND, 1, GUI_LENGTH_MISMATCH},
      {AM_RADIOMSGSENDCOMMAND, 10, GUI_LENGTH_MISMATCH},
      {AM_VARIABLERESOLVECOMMAND, 65535, GUI_LENGTH_MISMATCH},
      {4114, 0, GUI_UNKNOWN_TYPE},
  };
  for (const auto& c : cases) {
    GuiMsg h{c.type, 0, 0, c.len};
    // A length that is too short and one that is too long give the same status, and a type without
    // payload refuses even one byte. The type is judged first: 4114 is unknown even with length 0.
    EXPECT_EQ(gui_check_payload_length(h), c.status) << c.type << "/" << c.len;
    // The whole-message decoder gives the same verdict even with every
    // claimed byte present.
    Bytes m(GUI_MSG_HEADER_LENGTH + c.len, 0);
    // Only the header is filled in; the payload stays zero, since its content must not matter to
    // the verdict.
    encode_gui_header(h, m.data());
    const uint8_t* payload = nullptr;
    EXPECT_EQ(decode_gui_message(m.data(), m.size(), h, payload), c.status);
  }
}

TEST(GuiMsg, DecodedStringsAreAlwaysTerminated) {
  Bytes text(512, 'q');
  DebugMsgEvent dbg;
  ASSERT_EQ(gui_decode_payload(text.data(), text.size(), dbg), GUI_OK);
  // None of the 512 incoming bytes is a NUL, so the decoder has to give up the last one to end the
  // string.
  EXPECT_EQ(strnlen(dbg.debugMessage, sizeof dbg.debugMessage), 511u);

  Bytes name(256, 'n');
  VariableResolveCommand cmd;
  ASSERT_EQ(gui_decode_payload(name.data(), name.size(), cmd), GUI_OK);
  EXPECT_EQ(strnlen(cmd.name, sizeof cmd.name), 255u);

  name.assign(256, 0xEE);
  // Copies 13 characters and their NUL. The 0xEE bytes after them must not become part of the
  // name.
  std::memcpy(name.data(), "QuorlM$mState", 14);
  ASSERT_EQ(gui_decode_payload(name.data(), name.size(), cmd), GUI_OK);
  EXPECT_STREQ(cmd.name, "QuorlM$mState");
}

TEST(GuiMsg, VariableRequestResponseLengthBeyondValueIsRefused) {
  for (uint32_t len : {256u, 257u, 0xFFFFFFFFu}) {
    Bytes wire(260, 0);
    // The length field is the first 4 bytes, lowest byte first; the 256 bytes of value make up the
    // rest of the 260.
    wire[0] = len & 0xFF;
    wire[1] = (len >> 8) & 0xFF;
    wire[2] = (len >> 16) & 0xFF;
    wire[3] = len >> 24;
    VariableRequestResponse r{};
    // 256 fills the value array exactly and is accepted. 257 already claims a byte beyond it,
    // although the message itself has the right size.
    EXPECT_EQ(gui_decode_payload(wire.data(), wire.size(), r), len <= 256 ? GUI_OK : GUI_BAD_FIELD)
        << len;
  }
  VariableRequestCommand c{0, 0, {0, 0, 0}};
  // The length of a request is a single byte, so 256 cannot be written in it and 0 stands for it.
  EXPECT_EQ(variable_request_length(c), 256u);
  c.length = 1;
  EXPECT_EQ(variable_request_length(c), 1u);
}

TEST(GuiMsg, EncoderRefusesWhatItCannotWrite) {
  SetRateCommand rate{1000};
  uint8_t buf[GUI_MSG_MAX_LENGTH];
  EXPECT_EQ(encode_gui_message(4114, 0, 0, &rate, buf, sizeof buf), GUI_UNKNOWN_TYPE);
  // The message needs 14 + 4 = 18 bytes: a buffer of 17 is refused, and one of 18 is just enough
  // and gives the length back.
  EXPECT_EQ(encode_gui_message(AM_SETRATECOMMAND, 0, 0, &rate, buf, 17), GUI_NO_ROOM);
  EXPECT_EQ(encode_gui_message(AM_SETRATECOMMAND, 0, 0, &rate, buf, 18), 18);
  // A null payload is allowed only for types whose payload is empty, as in TurnOnMoteCommandImage;
  // this type needs 4 bytes.
  EXPECT_EQ(encode_gui_message(AM_SETRATECOMMAND, 0, 0, nullptr, buf, sizeof buf), GUI_BAD_FIELD);
  Bytes v;
  EXPECT_EQ(encode_gui_message(AM_SETRATECOMMAND, 0, 0, nullptr, v), GUI_BAD_FIELD);
  EXPECT_EQ(encode_gui_message(0, 0, 0, &rate, v), GUI_UNKNOWN_TYPE);
}

TEST(GuiMsg, PacketOverlayReplacesOnlyThePrefix) {
  KES_Msg m = sample_packet();
  // Five bytes of packet header (address low byte first, type, group, length) and five of data.
  const uint8_t in[10] = {0x01, 0x00, 0x11, 0x22, 3, 0x61, 0x62, 0x63, 0x64, 0x65};
  EXPECT_EQ(kes_msg_overlay(in, sizeof in, m), 10u);
  EXPECT_EQ(m.addr, 1);
  EXPECT_EQ(m.type, 0x11);
  EXPECT_EQ(m.group, 0x22);
  EXPECT_EQ(m.length, 3);
  // The length field says 3, yet the fifth data byte is copied too: the overlay goes by the number
  // of bytes given, not by the packet's own length.
  EXPECT_EQ(m.data[4], 0x65);
  KES_Msg ref = sample_packet();
  // The remaining 34 of the 44 bytes must equal those of a fresh sample.
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(&m) + 10,
                           reinterpret_cast<uint8_t*>(&ref) + 10, sizeof m - 10));

  Bytes big(60, 0x7E);
  // Input longer than the packet is cut at its 44 bytes, and the last field still receives its
  // byte.
  EXPECT_EQ(kes_msg_overlay(big.data(), big.size(), m), 44u);
  EXPECT_EQ(m.receiveSecurityMode, 0x7E);
  // With a null source nothing is copied, whatever length is given.
  EXPECT_EQ(kes_msg_overlay(nullptr, 5, m), 0u);
}
