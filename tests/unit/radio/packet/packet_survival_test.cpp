// PacketSurvival: the decoder's read bits and A_k against a count made here
// over every coded pattern, the byte and body survival against the figures
// the bit-level radio was calibrated with, the edges p = 0 and 1, and the
// damaged-length draw and the body arithmetic against sampling through the
// real decoder.
#include "platform/pc/radio/packet/packet_survival.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include "system/SecDedEncoding.h"

namespace {

using SecDedEncoding::DecodedByte;

// Coded bit b is bit b % 8 of byte b / 8: check, high, low.
uint32_t word_of(uint8_t d) {
  const SecDedEncoding::CodedByte c = SecDedEncoding::encode_byte(d);
  return c.check | (static_cast<uint32_t>(c.high) << 8) | (static_cast<uint32_t>(c.low) << 16);
}
DecodedByte decode(uint32_t w) {
  return SecDedEncoding::decode_byte(static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                     static_cast<uint8_t>(w >> 16));
}
bool same(DecodedByte a, DecodedByte b) { return a.data == b.data && a.error == b.error; }

// Check-byte bits 0, 1, 3, 4 and 6, and the even bit of every balanced pair.
constexpr uint32_t kRead = 0x5Bu | (0x55u << 8) | (0x55u << 16);
constexpr std::array<uint32_t, 14> kSurvivors = {1, 13, 10, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The read bits' positions, and a pattern on them (bit i = the i-th read
// bit) as an error word.
struct ReadBits {
  std::array<int, 24> pos{};
  int n = 0;
  ReadBits() {
    for (int b = 0; b < 24; ++b) {
      if (kRead & (1u << b)) pos[n++] = b;
    }
  }
  uint32_t spread(uint32_t e) const {
    uint32_t m = 0;
    for (int i = 0; i < n; ++i) {
      if (e & (1u << i)) m |= 1u << pos[i];
    }
    return m;
  }
};

struct Uniform {
  std::mt19937_64 rng;
  explicit Uniform(uint64_t seed) : rng(seed) {}
  double operator()() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
};

TEST(PacketSurvivalCode, DecoderReadsThirteenBitsAndNoOtherBitMatters) {
  const PacketSurvival::Code& c = PacketSurvival::code();
  EXPECT_EQ(c.read_mask, kRead);
  EXPECT_EQ(c.read_bits, 13);
  // Every received word: what the decoder makes of it does not change when
  // the unread bits are cleared, so they matter for no byte and no error.
  for (uint32_t w = 0; w < (1u << 24); ++w) {
    if (!same(decode(w), decode(w & kRead))) {
      ADD_FAILURE() << std::hex << "word 0x" << w;
      return;
    }
  }
  // ... and every read bit matters to some word.
  for (int b = 0; b < 24; ++b) {
    if (!(kRead & (1u << b))) continue;
    bool matters = false;
    for (uint32_t w = 0; w < (1u << 24) && !matters; ++w) matters = !same(decode(w), decode(w ^ (1u << b)));
    EXPECT_TRUE(matters) << "bit " << b;
  }
}

TEST(PacketSurvivalCode, SurvivorsMatchAnExhaustiveCountForEveryByte) {
  const PacketSurvival::Code& c = PacketSurvival::code();
  const ReadBits r;
  ASSERT_EQ(r.n, 13);
  EXPECT_TRUE(c.same_for_every_byte);
  for (int k = 0; k <= 13; ++k) EXPECT_EQ(c.survivors[k], kSurvivors[k]) << "k = " << k;
  for (int d = 0; d < 256; ++d) {
    std::array<uint32_t, 14> count{};
    for (uint32_t e = 0; e < (1u << r.n); ++e) {
      if (decode(word_of(static_cast<uint8_t>(d)) ^ r.spread(e)).data == d) ++count[std::popcount(e)];
    }
    ASSERT_EQ(count, kSurvivors) << "byte " << d;
  }
  // Over all 24 coded bits, grouped by the weight on the read ones: each read
  // pattern comes with every one of the 2^11 unread patterns.
  for (const uint8_t d : {uint8_t{0x00}, uint8_t{0xA7}}) {
    std::array<uint64_t, 14> count{};
    const uint32_t clean = word_of(d);
    for (uint32_t e = 0; e < (1u << 24); ++e) {
      if (decode(clean ^ e).data == d) ++count[std::popcount(e & kRead)];
    }
    for (int k = 0; k <= 13; ++k) EXPECT_EQ(count[k], uint64_t{kSurvivors[k]} << 11) << "byte " << int{d} << " k " << k;
  }
}

TEST(PacketSurvival, BodyBytesAreHeaderDataAndCrc) {
  const struct {
    uint8_t length;
    int bytes;
  } cases[] = {{0, 7}, {14, 21}, {28, 35}, {29, 36}, {30, 36}, {255, 36}};
  for (const auto& t : cases) EXPECT_EQ(PacketSurvival::body_bytes(t.length), t.bytes) << int{t.length};
}

// Body: "P_body analytic" of the calibration against the bit-level radio,
// 14-byte readings.
TEST(PacketSurvival, ByteAndBodySurvivalMatchTheCalibrationTable) {
  const struct {
    double p, byte, body14;
  } cases[] = {
      {0.001, 0.999932, 0.9986}, {0.005, 0.998357, 0.9661}, {0.01, 0.993649, 0.8748},
      {0.02, 0.976272, 0.6039},  {0.03, 0.950126, 0.3415},
  };
  PacketSurvival s;
  for (const auto& t : cases) {
    EXPECT_NEAR(PacketSurvival::byte_survival(t.p), t.byte, 5e-5) << t.p;
    EXPECT_NEAR(PacketSurvival::body_survival(t.p, 14), t.body14, 5e-5) << t.p;
    const PacketSurvival::Link& l = s.link(t.p);
    EXPECT_DOUBLE_EQ(l.byte(), PacketSurvival::byte_survival(t.p));
    EXPECT_DOUBLE_EQ(l.body(14), std::pow(l.byte(), 21));
    EXPECT_NEAR(l.byte() + l.byte_loss(), 1.0, 1e-15);
    EXPECT_NEAR(l.length_damaged(14), l.byte_loss() / (1.0 - l.body(14)), 1e-12);
  }
}

TEST(PacketSurvival, SmallErrorRatesLoseAbout68PSquaredPerByte) {
  PacketSurvival s;
  for (const double p : {1e-3, 1e-4, 1e-6, 1e-9}) {
    EXPECT_NEAR(s.link(p).byte_loss() / (p * p), 68.0, 0.68) << p;
    // A damaged body is then almost surely one damaged byte of 21, so the
    // length is the one hit about one time in 21.
    EXPECT_NEAR(s.link(p).length_damaged(14), 1.0 / 21, 0.002) << p;
  }
}

TEST(PacketSurvival, EdgeProbabilities) {
  PacketSurvival s;
  Uniform u(1);
  for (const double p : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    const PacketSurvival::Link& l = s.link(p);
    EXPECT_EQ(l.p(), 0.0);
    EXPECT_EQ(l.byte(), 1.0);
    EXPECT_EQ(l.body(29), 1.0);
    EXPECT_EQ(l.length_damaged(14), 0.0);
    EXPECT_EQ(l.draw_damaged_byte(14, u), 14);
    EXPECT_EQ(PacketSurvival::body_survival(p, 29), 1.0);
  }
  for (const double p : {1.0, 7.0}) {
    const PacketSurvival::Link& l = s.link(p);
    EXPECT_EQ(l.p(), 1.0);
    EXPECT_EQ(l.byte(), 0.0);
    EXPECT_EQ(l.body(0), 0.0);
    EXPECT_EQ(l.length_damaged(14), 1.0);
    // Every read bit inverted: the one thing the decoder can make of it.
    for (const uint8_t sent : {uint8_t{0}, uint8_t{14}, uint8_t{29}, uint8_t{0xFF}}) {
      EXPECT_EQ(l.draw_damaged_byte(sent, u), decode(word_of(sent) ^ kRead).data) << int{sent};
    }
  }
}

TEST(PacketSurvival, LinksAreMadeOncePerProbability) {
  PacketSurvival s;
  const PacketSurvival::Link* first = &s.link(0.01);
  for (int i = 1; i <= 500; ++i) (void)s.link(i / 1000.0 + 1e-7);
  EXPECT_EQ(&s.link(0.01), first);
  EXPECT_EQ(s.links_known(), 501u);
  const PacketSurvival::Link* zero = &s.link(0.0);
  EXPECT_EQ(&s.link(-0.0), zero);
  EXPECT_EQ(&s.link(std::numeric_limits<double>::quiet_NaN()), zero);
  EXPECT_EQ(&s.link(2.0), &s.link(1.0));
}

// Whole bodies of random bytes, every one of the 24 coded bits of every
// triple inverted with probability p, through the real decoder.
TEST(PacketSurvival, SampledBodiesSurviveAsComputed) {
  constexpr double p = 0.03;
  constexpr uint8_t length = 14;
  constexpr int bodies = 60000;
  constexpr int kLengthByte = 4;
  std::mt19937_64 rng(7);
  const auto below = static_cast<uint64_t>(p * 0x1.0p64);
  int good = 0, bad = 0, length_hit = 0;
  for (int i = 0; i < bodies; ++i) {
    bool ok = true, hit = false;
    for (int j = 0; j < PacketSurvival::body_bytes(length); ++j) {
      const auto d = static_cast<uint8_t>(rng());
      uint32_t e = 0;
      for (int b = 0; b < 24; ++b) {
        if (rng() < below) e |= 1u << b;
      }
      if (decode(word_of(d) ^ e).data != d) {
        ok = false;
        if (j == kLengthByte) hit = true;
      }
    }
    if (ok) {
      ++good;
    } else {
      ++bad;
      length_hit += hit ? 1 : 0;
    }
  }
  PacketSurvival s;
  const PacketSurvival::Link& l = s.link(p);
  const double body = l.body(length), damaged = l.length_damaged(length);
  EXPECT_NEAR(static_cast<double>(good) / bodies, body, 5 * std::sqrt(body * (1 - body) / bodies));
  EXPECT_NEAR(static_cast<double>(length_hit) / bad, damaged, 5 * std::sqrt(damaged * (1 - damaged) / bad));
}

// The exact distribution of what a damaged byte decodes to, worked out over
// every pattern on the read bits, against the draws.
TEST(PacketSurvival, DamagedLengthsAreWhatTheDecoderMakesInItsProportions) {
  const ReadBits r;
  PacketSurvival s;
  const struct {
    double p;
    uint8_t sent;
  } cases[] = {{0.002, 14}, {0.03, 14}, {0.3, 28}, {0.03, 0}};
  for (const auto& t : cases) {
    std::map<int, double> exact;
    double wrong = 0.0;
    for (uint32_t e = 0; e < (1u << r.n); ++e) {
      const uint8_t v = decode(word_of(t.sent) ^ r.spread(e)).data;
      if (v == t.sent) continue;
      const int k = std::popcount(e);
      const double pe = std::pow(t.p, k) * std::pow(1 - t.p, r.n - k);
      exact[v] += pe;
      wrong += pe;
    }
    const PacketSurvival::Link& l = s.link(t.p);
    EXPECT_NEAR(wrong, l.byte_loss(), 1e-12 * (1 + wrong));
    constexpr int draws = 200000;
    Uniform u(11);
    std::map<int, int> seen;
    for (int i = 0; i < draws; ++i) ++seen[l.draw_damaged_byte(t.sent, u)];
    for (const auto& [v, n] : seen) {
      EXPECT_TRUE(exact.count(v)) << "p " << t.p << ": " << v << " from " << int{t.sent} << " is not a decoding";
    }
    // Per value, and gathered by how many decoded bits are wrong, where a
    // slightly wrong mix of error weights shows.
    std::array<double, 9> exact_bits{};
    std::array<int, 9> seen_bits{};
    for (const auto& [v, pe] : exact) {
      const double expected = draws * pe / wrong;
      EXPECT_NEAR(seen[v], expected, 5 * std::sqrt(expected) + 3) << "p " << t.p << " value " << v;
      exact_bits[std::popcount(static_cast<unsigned>(v ^ t.sent))] += expected;
      seen_bits[std::popcount(static_cast<unsigned>(v ^ t.sent))] += seen[v];
    }
    for (int b = 1; b <= 8; ++b) {
      EXPECT_NEAR(seen_bits[b], exact_bits[b], 5 * std::sqrt(exact_bits[b]) + 3) << "p " << t.p << " bits " << b;
    }
  }
}

}  // namespace
