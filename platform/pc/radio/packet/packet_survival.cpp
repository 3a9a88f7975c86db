#include "platform/pc/radio/packet/packet_survival.h"

#include <bit>
#include <cmath>
#include <vector>

namespace {

using SecDedEncoding::DecodedByte;

DecodedByte decode_word(uint32_t w) {
  return SecDedEncoding::decode_byte(static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                     static_cast<uint8_t>(w >> 16));
}

uint32_t coded_word(uint8_t d) {
  const SecDedEncoding::CodedByte c = SecDedEncoding::encode_byte(d);
  return c.check | (static_cast<uint32_t>(c.high) << 8) | (static_cast<uint32_t>(c.low) << 16);
}

bool same(DecodedByte a, DecodedByte b) { return a.data == b.data && a.error == b.error; }

// A bit is read if flipping it changes what the decoder returns, error value
// included. For every byte, flipping each bit of a clean triple and of a
// triple with one error already in it shows every bit this decoder reads: a
// data bit moves the error value, a check bit turns a corrected single error
// into an uncorrectable pair. No bit that is not read can ever show up.
uint32_t find_read_bits() {
  constexpr int kBits = PacketSurvival::kCodedBits;
  uint32_t mask = 0;
  for (int d = 0; d < 256; ++d) {
    const uint32_t clean = coded_word(static_cast<uint8_t>(d));
    for (int before = -1; before < kBits; ++before) {
      const uint32_t base = before < 0 ? clean : clean ^ (1u << before);
      const DecodedByte base_out = decode_word(base);
      for (int b = 0; b < kBits; ++b) {
        if (mask & (1u << b)) continue;
        if (!same(base_out, decode_word(base ^ (1u << b)))) mask |= 1u << b;
      }
    }
  }
  return mask;
}

PacketSurvival::Code make_code() {
  PacketSurvival::Code c;
  c.read_mask = find_read_bits();
  for (int b = 0; b < PacketSurvival::kCodedBits; ++b) {
    if (c.read_mask & (1u << b)) c.read_position[c.read_bits++] = static_cast<uint8_t>(b);
  }
  // Every pattern on the read bits, spread to its coded positions.
  const uint32_t patterns = 1u << c.read_bits;
  std::vector<uint32_t> spread(patterns);
  for (uint32_t e = 0; e < patterns; ++e) {
    uint32_t m = 0;
    for (int i = 0; i < c.read_bits; ++i) {
      if (e & (1u << i)) m |= 1u << c.read_position[i];
    }
    spread[e] = m;
  }
  c.same_for_every_byte = true;
  for (int d = 0; d < 256; ++d) {
    const uint32_t clean = coded_word(static_cast<uint8_t>(d));
    std::array<uint32_t, PacketSurvival::kCodedBits + 1> count{};
    for (uint32_t e = 0; e < patterns; ++e) {
      if (decode_word(clean ^ spread[e]).data == d) ++count[std::popcount(e)];
    }
    if (d == 0) {
      c.survivors = count;
    } else if (count != c.survivors) {
      c.same_for_every_byte = false;
    }
  }
  return c;
}

double binomial(int n, int k) {
  double r = 1.0;
  for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

// p^k (1 - p)^(n - k): one given pattern of weight k.
double pattern_probability(double p, int n, int k) { return std::pow(p, k) * std::pow(1.0 - p, n - k); }

}  // namespace

const PacketSurvival::Code& PacketSurvival::code() {
  static const Code c = make_code();
  return c;
}

double PacketSurvival::clamp_probability(double p) {
  if (!(p > 0.0)) return 0.0;
  return p < 1.0 ? p : 1.0;
}

double PacketSurvival::byte_survival(double p) {
  p = clamp_probability(p);
  const Code& c = code();
  double s = 0.0;
  for (int k = 0; k <= c.read_bits; ++k) s += c.survivors[k] * pattern_probability(p, c.read_bits, k);
  return s;
}

double PacketSurvival::body_survival(double p, uint8_t length) {
  return std::pow(byte_survival(p), body_bytes(length));
}

PacketSurvival::Link::Link(double p) : code_(&code()), p_(clamp_probability(p)) {
  const int n = code_->read_bits;
  // Weight-k patterns that damage the byte, and their probabilities.
  std::array<double, kCodedBits + 1> damaging{};
  byte_ = 0.0;
  byte_loss_ = 0.0;
  for (int k = 0; k <= n; ++k) {
    const double pk = pattern_probability(p_, n, k);
    damaging[k] = binomial(n, k) - code_->survivors[k];
    byte_ += code_->survivors[k] * pk;
    byte_loss_ += damaging[k] * pk;
  }
  for (int length = 0; length <= DATA_LENGTH; ++length) {
    const int bytes = body_bytes(static_cast<uint8_t>(length));
    body_[length] = std::pow(byte_, bytes);
    // 1 - P_body, from the loss so that it keeps its precision where p is small.
    const double body_loss = -std::expm1(bytes * std::log1p(-byte_loss_));
    length_damaged_[length] = byte_loss_ > 0.0 ? byte_loss_ / body_loss : 0.0;
  }
  if (!(byte_loss_ > 0.0)) return;
  // The weight distribution given a damaged byte, in logarithms: p^k
  // underflows long before the ratios between weights do.
  std::array<double, kCodedBits + 1> log_weight{};
  double top = -INFINITY;
  for (int k = 0; k <= n; ++k) {
    log_weight[k] = -INFINITY;
    if (damaging[k] <= 0.0) continue;
    if (p_ >= 1.0) {
      if (k == n) log_weight[k] = 0.0;
    } else {
      log_weight[k] = std::log(damaging[k]) + k * std::log(p_) + (n - k) * std::log1p(-p_);
    }
    top = std::max(top, log_weight[k]);
  }
  double sum = 0.0;
  int heaviest = 0;
  for (int k = 0; k <= n; ++k) {
    if (log_weight[k] > -INFINITY) {
      sum += std::exp(log_weight[k] - top);
      heaviest = k;
    }
    damage_weight_[k] = sum;
  }
  for (int k = 0; k <= kCodedBits; ++k) damage_weight_[k] = k >= heaviest ? 1.0 : damage_weight_[k] / sum;
}

const PacketSurvival::Link& PacketSurvival::link(double p) {
  p = clamp_probability(p);
  const auto found = links_.find(p);
  if (found != links_.end()) return found->second;
  return links_.try_emplace(p, p).first->second;
}
