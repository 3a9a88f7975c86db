// SecDedEncoding: the coded form of every byte, correction of every single
// flipped bit by its position, detection of double data-bit errors, and the
// half-duplex state shared by encoding and decoding.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/SecDedEncoding.h"
#include "tests/support/sim_fixture.h"

namespace {

using namespace SecDedEncoding;

std::vector<uint8_t> encoded;
// One reported result. The error is -1 for none, 0 for a corrected data bit and 1 for two wrong
// data bits.
struct Decoded {
  uint8_t data;
  int8_t error;
};
std::vector<Decoded> decoded;

result_t record_encode(int8_t b) {
  encoded.push_back(static_cast<uint8_t>(b));
  return SUCCESS;
}
result_t record_decode(int8_t d, int8_t e) {
  decoded.push_back({static_cast<uint8_t>(d), e});
  return SUCCESS;
}

class SecDedTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The wiring is global, so TearDown puts the defaults back; otherwise later tests would still
    // report into these vectors.
    Code_encodeDone_wiring = record_encode;
    Code_decodeDone_wiring = record_decode;
    encoded.clear();
    decoded.clear();
  }
  void TearDown() override {
    Code_encodeDone_wiring = Code_encodeDone_default;
    Code_decodeDone_wiring = Code_decodeDone_default;
  }

  // Encoding reports its three bytes through the callback before Code_encode returns, so they can
  // be collected at once.
  std::array<uint8_t, 3> encode(uint8_t d) {
    encoded.clear();
    EXPECT_EQ(Code_encode(static_cast<int8_t>(d)), SUCCESS);
    EXPECT_EQ(encoded.size(), 3u);
    return {encoded[0], encoded[1], encoded[2]};
  }
  // Feeds the bytes in coded order. The result is reported with the third one, after which the
  // coder must be idle again.
  Decoded decode(const std::array<uint8_t, 3>& c) {
    decoded.clear();
    for (uint8_t b : c) EXPECT_EQ(Code_decode(static_cast<int8_t>(b)), SUCCESS);
    EXPECT_EQ(decoded.size(), 1u);
    EXPECT_EQ(vars[kes_state.current_node].state, IDLE_STATE);
    // EXPECT does not stop the test, so a missing result gets the error 99, which no decode
    // reports, instead of an access to an empty vector.
    return decoded.empty() ? Decoded{0, 99} : decoded[0];
  }
};

TEST_F(SecDedTest, CodedFormOfTheExamples) {
  // The check byte comes first, then the high and the low half. Each data bit sits at an even
  // position with its inverse above it: the 4 of 0x41 is 0100 and becomes 10 01 10 10, or 0x9A.
  const struct {
    uint8_t d;
    std::array<uint8_t, 3> coded;
  } cases[] = {
      {0x00, {0xA4, 0xAA, 0xAA}},
      {0xFF, {0x9B, 0x55, 0x55}},
      {0x41, {0x48, 0x9A, 0xA9}},
      {0x55, {0x54, 0x99, 0x99}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.d), c.coded) << static_cast<int>(c.d);
}

TEST_F(SecDedTest, EveryByteRoundTripsWithoutError) {
  for (int d = 0; d < 256; ++d) {
    const Decoded r = decode(encode(static_cast<uint8_t>(d)));
    ASSERT_EQ(r.data, d);
    ASSERT_EQ(r.error, -1) << d;
  }
}

// Coded bit positions 0..7 are the check byte, 8..15 the high byte, 16..23
// the low byte.
TEST_F(SecDedTest, EverySingleFlipIsCorrectedOrIgnoredByPosition) {
  for (int d = 0; d < 256; ++d) {
    const auto clean = encode(static_cast<uint8_t>(d));
    for (int pos = 0; pos < 24; ++pos) {
      auto c = clean;
      c[pos / 8] ^= static_cast<uint8_t>(1u << (pos % 8));
      const int bit = pos % 8;
      // Flips in the check byte or in an inverse bit leave the data intact and are reported as no
      // error.
      const bool data_bit = pos >= 8 && bit % 2 == 0;
      const Decoded r = decode(c);
      ASSERT_EQ(r.data, d) << "byte " << d << " position " << pos;
      ASSERT_EQ(r.error, data_bit ? 0 : -1) << "byte " << d << " position " << pos;
    }
  }
}

TEST_F(SecDedTest, TwoFlippedDataBitsAreDetected) {
  // Data bit i sits in the low byte (i < 4) or the high byte, at bit 2*(i%4).
  auto flip = [](std::array<uint8_t, 3>& c, int i) { c[i < 4 ? 2 : 1] ^= static_cast<uint8_t>(1u << (2 * (i % 4))); };
  for (int d = 0; d < 256; ++d) {
    const auto clean = encode(static_cast<uint8_t>(d));
    for (int i = 0; i < 8; ++i) {
      for (int j = i + 1; j < 8; ++j) {
        auto c = clean;
        flip(c, i);
        flip(c, j);
        const Decoded r = decode(c);
        ASSERT_EQ(r.error, 1) << d << " bits " << i << "," << j;
        // Nothing is corrected: byte 0 with bits 0 and 1 flipped is delivered as 3.
        ASSERT_EQ(r.data, d ^ (1 << i) ^ (1 << j));  // delivered as received
      }
    }
  }
}

// The first byte of a decode claims the mote's coder and the third releases it. An encode in
// between fails without output and without disturbing the decode, which still delivers its byte.
TEST_F(SecDedTest, EncodeFailsWhileADecodeIsOpen) {
  EXPECT_EQ(Code_decode(static_cast<int8_t>(0xA4)), SUCCESS);
  EXPECT_EQ(Code_encode(0x12), FAIL);
  EXPECT_EQ(Code_decode(static_cast<int8_t>(0xAA)), SUCCESS);
  EXPECT_EQ(Code_encode(0x12), FAIL);
  EXPECT_TRUE(encoded.empty());

  kes_set_current_node(2);  // another mote's coder is free
  EXPECT_EQ(Code_encode(0x12), SUCCESS);
  EXPECT_EQ(encoded.size(), 3u);

  kes_set_current_node(0);
  EXPECT_EQ(Code_decode(static_cast<int8_t>(0xAA)), SUCCESS);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].data, 0x00);
  EXPECT_EQ(Code_encode(0x12), SUCCESS);
  EXPECT_EQ(Code_encode_flush(), SUCCESS);
}

TEST_F(SecDedTest, DecodeIsReportedInEncodeMode) {
  kes_set_current_node(3);
  dbg_set(DBG_ENCODE);
  StdoutCapture cap;
  (void)decode({0xA4, 0xAA, 0xAA});
  (void)decode({0xA4, 0xAA, 0xA8});  // an odd bit: ignored
  (void)decode({0xA4, 0xAA, 0xAF});  // two data bits
  const std::string out = cap.take();
  dbg_set(DBG_NONE);
  EXPECT_EQ(out,
            "3: Decoded 0xa4aaaa to 0x0 with error -1\n"
            "3: Decoded 0xa4aaa8 to 0x0 with error -1\n"
            "3: Decoded 0xa4aaaf to 0x3 with error 1\n");
}

}  // namespace
