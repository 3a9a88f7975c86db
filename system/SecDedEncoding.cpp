#include "system/SecDedEncoding.h"

#include <array>

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

namespace SecDedEncoding {

Vars vars[KESNODES];

result_t Code_encodeDone_default(int8_t data) {
  (void)data;
  return SUCCESS;
}
result_t Code_decodeDone_default(int8_t data, int8_t error) {
  (void)data;
  (void)error;
  return SUCCESS;
}
// The radio packet layer is the one user of the code.
result_t (*Code_encodeDone_wiring)(int8_t) = KoruHighSpeedRadioM::Code_encodeDone;
result_t (*Code_decodeDone_wiring)(int8_t, int8_t) = KoruHighSpeedRadioM::Code_decodeDone;

namespace {

// Check bits c4..c0 that each data bit d0..d7 contributes. Every column has
// odd weight and none is a power of two, so each single error has its own
// syndrome and no double error looks like a single one.
constexpr uint8_t kColumns[8] = {0x1F, 0x1C, 0x1A, 0x19, 0x16, 0x15, 0x0B, 0x07};
// Positions of c0..c4 in the check byte.
constexpr int kCheckBitPos[5] = {0, 1, 3, 4, 6};

constexpr uint8_t check_bits_of(uint8_t d) {
  uint8_t c = 0;
  for (int i = 0; i < 8; ++i) {
    if (d & (1u << i)) c ^= kColumns[i];
  }
  return c;
}

constexpr uint8_t check_byte_of(uint8_t c) {
  uint8_t b = 0;
  for (int i = 0; i < 5; ++i) {
    if (c & (1u << i)) b |= static_cast<uint8_t>(1u << kCheckBitPos[i]);
  }
  // Fillers break up runs of zeros.
  if (!(b & 0x40)) b |= 0x80;
  if (!(b & 0x40) && !(b & 0x10)) b |= 0x20;
  if (!(b & 0x08) && !(b & 0x02)) b |= 0x04;
  return b;
}

constexpr uint8_t balanced_of(uint8_t nibble) {
  uint8_t b = 0;
  for (int j = 0; j < 4; ++j) b |= static_cast<uint8_t>((nibble & (1u << j)) ? 1u << (2 * j) : 1u << (2 * j + 1));
  return b;
}

struct Correction {
  uint8_t flip;  // data bits to flip
  int8_t error;
};

struct Tables {
  std::array<CodedByte, 256> encode{};
  std::array<uint8_t, 256> check_bits{};     // c4..c0 of each data byte
  std::array<uint8_t, 256> even_bits{};      // bits 0, 2, 4, 6 of a byte as a nibble
  std::array<uint8_t, 256> received_check{}; // c4..c0 read from a check byte
  std::array<Correction, 32> syndrome{};
};

constexpr Tables make_tables() {
  Tables t{};
  for (int d = 0; d < 256; ++d) {
    const auto byte = static_cast<uint8_t>(d);
    t.check_bits[d] = check_bits_of(byte);
    t.encode[d] = {check_byte_of(t.check_bits[d]), balanced_of(static_cast<uint8_t>(byte >> 4)),
                   balanced_of(static_cast<uint8_t>(byte & 0x0F))};
    uint8_t even = 0;
    for (int j = 0; j < 4; ++j) {
      if (byte & (1u << (2 * j))) even |= static_cast<uint8_t>(1u << j);
    }
    t.even_bits[d] = even;
    uint8_t c = 0;
    for (int i = 0; i < 5; ++i) {
      if (byte & (1u << kCheckBitPos[i])) c |= static_cast<uint8_t>(1u << i);
    }
    t.received_check[d] = c;
  }
  for (auto& s : t.syndrome) s = {0, 1};
  t.syndrome[0] = {0, -1};
  for (int i = 0; i < 5; ++i) t.syndrome[1 << i] = {0, -1};
  for (int i = 0; i < 8; ++i) t.syndrome[kColumns[i]] = {static_cast<uint8_t>(1u << i), 0};
  return t;
}

constexpr Tables kTables = make_tables();

static_assert(kTables.encode[0x00].check == 0xA4 && kTables.encode[0x00].high == 0xAA &&
              kTables.encode[0x00].low == 0xAA);
static_assert(kTables.encode[0xFF].check == 0x9B && kTables.encode[0xFF].high == 0x55);

Vars& self() { return vars[kes_state.current_node]; }

void radio_encode_thread() {
  Vars& v = self();
  const CodedByte c = encode_byte(static_cast<uint8_t>(v.data1));
  v.state = IDLE_STATE;
  (void)Code_encodeDone_wiring(static_cast<int8_t>(c.check));
  (void)Code_encodeDone_wiring(static_cast<int8_t>(c.high));
  (void)Code_encodeDone_wiring(static_cast<int8_t>(c.low));
}

result_t radio_decode_thread() {
  Vars& v = self();
  const auto b1 = static_cast<uint8_t>(v.data1);
  const auto b2 = static_cast<uint8_t>(v.data2);
  const auto b3 = static_cast<uint8_t>(v.data3);
  const DecodedByte d = decode_byte(b1, b2, b3);
  v.state = IDLE_STATE;
  dbg(DBG_ENCODE, "Decoded 0x%x to 0x%hhx with error %i\n", (b1 << 16) | (b2 << 8) | b3, d.data, d.error);
  return Code_decodeDone_wiring(static_cast<int8_t>(d.data), d.error);
}

}  // namespace

CodedByte encode_byte(uint8_t d) { return kTables.encode[d]; }

// Only the check byte's bits 0, 1, 3, 4, 6 and the even bits of the other two
// are read; the fillers and the odd halves of the balanced pairs are not.
DecodedByte decode_byte(uint8_t check, uint8_t high, uint8_t low) {
  const auto received = static_cast<uint8_t>((kTables.even_bits[high] << 4) | kTables.even_bits[low]);
  const uint8_t s = kTables.received_check[check] ^ kTables.check_bits[received];
  const Correction& fix = kTables.syndrome[s];
  return {static_cast<uint8_t>(received ^ fix.flip), fix.error};
}

result_t Code_encode(int8_t d) {
  Vars& v = self();
  if (v.state != IDLE_STATE) return FAIL;
  v.state = ENCODING_BYTE;
  v.data1 = d;
  radio_encode_thread();
  return SUCCESS;
}

result_t Code_encode_flush() { return SUCCESS; }

result_t Code_decode(int8_t d1) {
  Vars& v = self();
  switch (v.state) {
    case IDLE_STATE:
      v.data1 = d1;
      v.state = DECODING_BYTE_1;
      return SUCCESS;
    case DECODING_BYTE_1:
      v.data2 = d1;
      v.state = DECODING_BYTE_2;
      return SUCCESS;
    case DECODING_BYTE_2:
      v.data3 = d1;
      v.state = DECODING_BYTE_3;
      (void)radio_decode_thread();
      return SUCCESS;
    default:
      return FAIL;
  }
}

}  // namespace SecDedEncoding
