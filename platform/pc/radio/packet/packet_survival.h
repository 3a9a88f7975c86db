// PacketSurvival: how likely a frame body is to arrive intact over a link that
// inverts each bit with probability p, worked out exactly from the byte code.
//
// A packet is not lost as soon as one of its bits is. Every body byte travels
// as three coded bytes, and the decoder reads only some of those 24 bits (the
// five check bits and one bit of each balanced pair, 13 in all). It corrects
// any single error among them, and some heavier patterns still leave the
// byte right, for instance two errors that both fall on check bits. Counting,
// by the real decoder, the error patterns of each weight k that leave the
// byte right gives A = 1, 13, 10, 3, 5, then zeros, so a byte survives with
//
//   P_byte(p) = sum over k of A_k p^k (1 - p)^(13 - k),   about 1 - 68 p^2,
//
// and a body of `length` L (5 header bytes, L data bytes, 2 CRC bytes) with
// P_body(p, L) = P_byte(p)^(L + 7). At p = 1 % a 14-byte reading survives
// 87 times in 100, where counting every one of its 504 coded bits would
// suggest fewer than one in 100. A damaged body fails the CRC; an error that
// slips past the CRC needs at least four wrong decoded bits and is not
// counted here.
//
// When a body is damaged, what a receiver does next depends on whether the
// length byte came out wrong: that sets how many bytes it goes on reading.
// Each link therefore also gives the chance that the length was hit, given
// that the body is damaged, and draws the value a damaged length decodes to
// by running the decoder on random error patterns.
//
// Everything is derived from SecDedEncoding's own decoder on first use, never
// typed in: which coded bits it reads, and A_k for every data byte (the count
// is the same for all 256, since the decoder works on the syndrome alone).
// The per-link numbers are made once per distinct p and kept; after that,
// asking for them allocates nothing. Main thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "system/AM.h"
#include "system/SecDedEncoding.h"

class PacketSurvival {
 public:
  // Coded bit b of a triple is bit b % 8 of its byte b / 8, the bytes in the
  // order they are sent: check byte, high byte, low byte.
  static constexpr int kCodedBits = 24;

  // What the decoder does with errors in one triple.
  struct Code {
    uint32_t read_mask = 0;  // the coded bits whose value changes what it decodes
    int read_bits = 0;       // n, the number of them
    std::array<uint8_t, kCodedBits> read_position{};  // their positions, the first n entries
    // A_k for k = 0 to n: error patterns of weight k on the read bits after
    // which the byte still decodes right.
    std::array<uint32_t, kCodedBits + 1> survivors{};
    bool same_for_every_byte = false;  // A_k counted for every byte value agree
  };
  static const Code& code();

  // Coded bytes in the body of a frame whose `length` is `length`, as sent or
  // as decoded by a receiver: at most DATA_LENGTH data bytes are sent, and a
  // receiver takes a larger decoded length for a full frame.
  static constexpr int body_bytes(uint8_t length) { return std::min<int>(length, DATA_LENGTH) + 7; }

  // p outside [0, 1] counts as its nearest end, NaN as 0, as the links do.
  static double clamp_probability(double p);
  static double byte_survival(double p);
  static double body_survival(double p, uint8_t length);

  // The numbers of one bit error probability.
  class Link {
   public:
    explicit Link(double p);

    double p() const { return p_; }
    double byte() const { return byte_; }           // P_byte
    double byte_loss() const { return byte_loss_; }  // 1 - P_byte, without cancellation
    double body(uint8_t length) const { return body_[body_bytes(length) - 7]; }
    // The probability that the length byte decodes wrong, given that the body
    // does not decode right: (1 - P_byte) / (1 - P_body). 0 if the body
    // cannot be damaged (p = 0).
    double length_damaged(uint8_t length) const { return length_damaged_[body_bytes(length) - 7]; }

    // A value the decoder makes of the coded byte `sent` after errors on this
    // link, drawn given that it is not `sent`: the damaged length of a
    // receiver whose length byte was hit. `uniform()` returns doubles in
    // [0, 1), from whatever generator the caller runs. Returns `sent` if this
    // link cannot damage a byte (p = 0).
    //
    // The weight of the error pattern is drawn first, from its distribution
    // given a wrong byte; then patterns of that weight on the read bits, each
    // equally likely, are tried on the real decoder until one decodes wrong.
    // That is the exact conditional distribution, and it takes about one try
    // even where wrong bytes are rare.
    template <typename Uniform>
    uint8_t draw_damaged_byte(uint8_t sent, Uniform&& uniform) const;

   private:
    static int pick(double u, int m) { return std::min(static_cast<int>(u * m), m - 1); }

    const Code* code_;
    double p_;
    double byte_;
    double byte_loss_;
    std::array<double, DATA_LENGTH + 1> body_{};
    std::array<double, DATA_LENGTH + 1> length_damaged_{};
    // Cumulative probability of k read bits in error, k = 0 to n, given that
    // the byte decodes wrong; 1 from the heaviest possible weight on.
    std::array<double, kCodedBits + 1> damage_weight_{};
  };

  // The numbers of links with error probability `p`, made on first use. The
  // reference stays valid as long as this object does.
  const Link& link(double p);
  size_t links_known() const { return links_.size(); }

 private:
  std::unordered_map<double, Link> links_;
};

template <typename Uniform>
uint8_t PacketSurvival::Link::draw_damaged_byte(uint8_t sent, Uniform&& uniform) const {
  if (!(byte_loss_ > 0.0)) return sent;
  const int n = code_->read_bits;
  const double u = uniform();
  int k = 0;
  while (k < n && !(u < damage_weight_[k])) ++k;
  const SecDedEncoding::CodedByte c = SecDedEncoding::encode_byte(sent);
  const uint32_t clean = c.check | (static_cast<uint32_t>(c.high) << 8) | (static_cast<uint32_t>(c.low) << 16);
  for (;;) {
    std::array<uint8_t, kCodedBits> pos = code_->read_position;
    uint32_t error = 0;
    for (int i = 0; i < k; ++i) {
      std::swap(pos[i], pos[i + pick(uniform(), n - i)]);
      error |= 1u << pos[i];
    }
    const uint32_t w = clean ^ error;
    const SecDedEncoding::DecodedByte d = SecDedEncoding::decode_byte(
        static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16));
    if (d.data != sent) return d.data;
  }
}
