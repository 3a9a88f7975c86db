#include "platform/pc/radio/packet/packet_radio.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/packet/lazy_channel_monitor.h"
#include "platform/pc/radio/packet/packet_survival.h"
#include "platform/pc/radio/radio_events.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/kernel/run_stats.h"
#include "system/AM.h"
#include "system/RandomLFSR.h"
#include "system/SecDedEncoding.h"
#include "system/sched.h"

namespace PacketRadio {

namespace {

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kBit = 100;                  // one bit time
constexpr int64_t kByte = 8 * kBit;
constexpr int kStartBytes = 12;
constexpr int kPulseBytes = 2;
constexpr int64_t kStartSymbolTicks = kStartBytes * kByte;  // a frame's start symbol, from its first bit
constexpr int kMaxFrameBytes = kStartBytes + 3 * (DATA_LENGTH + 7) + kPulseBytes;
constexpr size_t kHalfWords = (kMaxFrameBytes * 4 + 63) / 64 + 1;
constexpr int64_t kLastBitExtra = KESH_BIT_RATE;  // the sender's phase shift holds its last bit longer
constexpr int64_t kTxDoneAfterLastBit = 3250;      // last bit edge to packetSent (ack window)
constexpr int64_t kAckStart = 900;                 // verdict to the first ack bit
constexpr int kAckBits = 40;                       // five bytes
constexpr int64_t kRxDone = 4800;                  // verdict to packetReceived
constexpr int64_t kAckSending = 800;               // verdict to the switch to sending the ack (one byte on)
// The sender judges the acknowledgement on the low 7 bits of the fourth byte
// it samples after its last bit: samples every bit time from 2,650 ticks
// after its last bit edge to packetSent.
constexpr int64_t kAckJudgedFrom = kTxDoneAfterLastBit - 6 * kBit;
constexpr int kAckJudgedBits = 7;
constexpr uint8_t kAckByte = 0x55;
constexpr uint8_t kLargestCodedLength = 28;
constexpr int kCrcOffset = 34;
// A monitor's trial runs at most this far ahead; a waiting send on a channel
// busy for longer is looked at again then.
constexpr int64_t kTrialReach = TICKS_PER_SECOND;
// Every so often every running monitor is brought up to date and
// transmissions long over are forgotten.
constexpr int64_t kSweepEvery = 100000;
constexpr int64_t kKeepAfterEnd = 250000;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t seed_key = 0;

double uniform(uint64_t key, int r, uint32_t salt) {
  return static_cast<double>(mix(seed_key ^ ~(key << 20) ^ (static_cast<uint64_t>(r) << 10) ^ salt) >> 11) *
         (1.0 / 9007199254740992.0);
}

// Where a stream of inverted bits stands (see Heard).
struct FlipStream {
  bool started;
  uint32_t next;   // the next inverted bit
  uint64_t state;  // a burst's or a carrier's stream
  uint32_t at;     // a frame's: the next of its receiver's inverted bits, and the end of them
  uint32_t stop;
};

struct Transmission;

// A receiver of a frame driving its acknowledgement.
struct AckMember {
  int32_t mote;
  uint8_t pattern;  // kAckByte or 0
  int64_t until;    // switched off before the end: stops driving here
};

struct Transmission {
  enum Kind : uint8_t { FRAME, ACK, STUCK } kind = FRAME;
  uint64_t id = 0;
  int32_t sender = -1;  // FRAME and STUCK
  int64_t start = 0;    // first bit edge
  int64_t end = 0;      // past the last bit
  int32_t nbits = 0;
  // FRAME: the coded bits, most significant first; the record as sent.
  std::array<uint8_t, kMaxFrameBytes + 8> bits{};  // read 8 bytes at a time
  // FRAME: the even and the odd bits apart, most significant first (what a
  // monitor sampling every two bit times hears, at one phase or the other).
  std::array<std::array<uint64_t, kHalfWords>, 2> halves{};
  std::array<uint8_t, MSG_DATA_SIZE> record{};
  uint8_t length = 0;   // data bytes sent
  int64_t verdict = 0;  // a receiver aligned on this frame decides here
  // STUCK: the motes that hear the 1 it leaves on, in rising order (in one
  // cell every mote, its sender too, and the list is empty).
  std::vector<int32_t> stuck_hearers;
  // ACK: the receivers; whether any drives kAckByte; whether one stopped early.
  std::vector<AckMember> members;
  std::vector<int32_t> ackers;  // the members that drive kAckByte
  // FRAME: the inverted bits at each receiver over a lossy link, as far as
  // they have been asked for (every later look at the frame by that
  // receiver reads them from here), and the stream that gives the rest.
  struct Inversions {
    int32_t mote;
    bool complete;  // every inverted bit of the frame is in `bits`
    FlipStream rest;
    std::vector<uint32_t> bits;
  };
  mutable std::vector<Inversions> inversions;  // the first `inversions_used` are this frame's
  mutable size_t inversions_used = 0;
  // ACK over lossy links: who hears which members (made when it is
  // announced). `hearers` by mote; each one's entries in `hearing`, in
  // member order: the member and its link's threshold.
  struct Hearer {
    int32_t mote;
    uint32_t first;
    uint32_t count;
    bool clean;  // also hears a member cleanly for the whole burst
    // Not cut: what it hears of them all, worked out on first use.
    bool has_mask;
    bool drives;
    uint64_t mask;
  };
  bool viewed = false;
  mutable std::vector<Hearer> hearers;  // in the order announce reaches them
  // (mote, slot) of those that hear it, by mote: sorted on first use, for
  // a look-up that comes without the slot announce gave the mote.
  mutable std::vector<std::pair<int32_t, uint32_t>> hearer_of;
  mutable bool hearer_of_sorted = false;
  std::vector<std::pair<uint32_t, int32_t>> hearing;
  bool cut = false;
  bool announced = false;  // it has reached its receivers

  uint8_t frame_bit(uint32_t k) const { return (bits[k >> 3] >> (7 - (k & 7))) & 1; }
  uint32_t index_at(int64_t t) const {
    const auto k = static_cast<uint32_t>(static_cast<uint64_t>(t - start) / static_cast<uint64_t>(kBit));
    return std::min<uint32_t>(k, static_cast<uint32_t>(nbits - 1));
  }
};


// A transmission as one receiver hears it.
struct Heard {
  const Transmission* tx;
  int64_t start;
  int64_t end;
  int32_t flip;      // draws below this invert a bit; 0: none
  uint64_t key;      // keys the draws
  uint8_t pattern;   // ACK: what this member drives
  uint8_t kind;
  // ACK: the burst as this receiver hears it from all its members at once,
  // bit k of `key` (inversions included, flip 0); `pattern` then says
  // whether any of them drives kAckByte.
  bool masked;
  // The inverted bits of this source at this receiver, as a stream of
  // geometric gaps keyed by source and receiver: asked for in rising bit
  // order, it costs one draw per inverted bit instead of one per bit, and
  // every evaluation of the same source at the same receiver sees the same
  // inversions.
  mutable FlipStream flips{};
};

// log(1 - p) of each threshold, made on first use.
std::vector<double> log_keep;
// Below this a burst's first draw leaves all of its bits as they are
// ((1 - p)^40, a hair lower), made on first use.
std::vector<double> burst_clean_below;

uint32_t flip_gap(const Heard& h, FlipStream& s) {
  s.state = mix(s.state);
  const double u = (static_cast<double>(s.state >> 11) + 1.0) * (1.0 / 9007199254740992.0);  // (0, 1]
  double& lk = log_keep[static_cast<size_t>(h.flip)];
  if (lk == 0.0) lk = std::log1p(-h.flip / 100000.0);
  const double g = std::floor(std::log(u) / lk);
  return g >= 4.0e9 ? 4000000000u : static_cast<uint32_t>(g);
}

// Whether bit `k` of source `h` arrives inverted at receiver `r`, by the
// stream `s` (h's own, or a copy of it); `k` does not go down between calls
// on one stream.
[[gnu::noinline]] bool inverted_slow(const Heard& h, FlipStream& s, int r, uint32_t k) {
  if (h.flip >= 100000) return true;
  if (h.kind == Transmission::FRAME) {
    // s.stop: the receiver's entry; s.at: the next of its bits to look at.
    const Transmission& x = *h.tx;
    if (!s.started) {
      s.started = true;
      size_t e = 0;
      while (e < x.inversions_used && x.inversions[e].mote != r) ++e;
      if (e == x.inversions_used) {
        if (e == x.inversions.size()) x.inversions.emplace_back();
        ++x.inversions_used;
        Transmission::Inversions& add = x.inversions[e];
        add.mote = r;
        add.complete = false;
        add.bits.clear();
        add.rest = FlipStream{};
        add.rest.state = seed_key ^ (h.key << 20) ^ (static_cast<uint64_t>(r) << 10) ^ 0x3FFull;
        add.rest.next = flip_gap(h, add.rest);
      }
      s.stop = static_cast<uint32_t>(e);
      s.at = 0;
    }
    Transmission::Inversions& inv = x.inversions[s.stop];
    const auto last = static_cast<uint32_t>(x.nbits - 1);
    for (;;) {
      while (s.at >= inv.bits.size() && !inv.complete) {
        // The next inverted bit from the stream.
        if (inv.rest.next > last) {
          inv.complete = true;
          break;
        }
        inv.bits.push_back(inv.rest.next);
        const uint32_t gap = flip_gap(h, inv.rest);
        inv.rest.next = gap >= 4000000000u - inv.rest.next ? 4000000000u : inv.rest.next + 1 + gap;
      }
      s.next = s.at < inv.bits.size() ? inv.bits[s.at] : 4000000000u;
      if (s.next >= k) break;
      ++s.at;
    }
    return s.next == k;
  }
  if (!s.started) {
    s.started = true;
    s.state = seed_key ^ (h.key << 20) ^ (static_cast<uint64_t>(r) << 10) ^ 0x3FFull;
    if (h.kind == Transmission::ACK) {
      // Mostly no bit of a burst is inverted: a first gap past its last
      // bit is told from the draw alone, without the logarithm.
      double& none = burst_clean_below[static_cast<size_t>(h.flip)];
      if (none == 0.0) none = std::exp(kAckBits * std::log1p(-h.flip / 100000.0)) * (1.0 - 1e-9);
      const uint64_t drawn = mix(s.state);
      if ((static_cast<double>(drawn >> 11) + 1.0) * (1.0 / 9007199254740992.0) < none) {
        s.state = drawn;
        s.next = 4000000000u;
        return false;
      }
    }
    s.next = flip_gap(h, s);
  }
  while (s.next < k) {
    const uint32_t gap = flip_gap(h, s);
    s.next = gap >= 4000000000u - s.next ? 4000000000u : s.next + 1 + gap;
  }
  return s.next == k;
}
inline bool inverted(const Heard& h, FlipStream& s, int r, uint32_t k) {
  if (s.started && s.next > k) return false;  // the common case: the next inverted bit is later
  return inverted_slow(h, s, r, k);
}
inline bool inverted(const Heard& h, int r, uint32_t k) { return inverted(h, h.flips, r, k); }

// What transmission `h` drives at receiver `mote` at tick t, inside its span.
inline uint8_t bit_of(const Heard& h, int mote, int64_t t) {
  const Transmission& x = *h.tx;
  uint8_t b = 0;
  uint32_t k = 0;
  switch (h.kind) {
    case Transmission::FRAME:
      k = x.index_at(t);
      b = x.frame_bit(k);
      break;
    case Transmission::ACK:
      k = x.index_at(t);
      if (h.masked) return static_cast<uint8_t>((h.key >> k) & 1);
      b = h.pattern == kAckByte ? static_cast<uint8_t>(k & 1) : 0;
      break;
    default:
      return 1;  // a stuck carrier is heard only where it is a 1
  }
  if (h.flip > 0 && inverted(h, mote, k)) b ^= 1;
  return b;
}

// What mote `mote` hears at tick t: the OR of everything on then.
uint8_t heard_bit(const std::vector<Heard>& heard, int mote, int64_t t) {
  for (const Heard& h : heard) {
    if (t < h.start || t >= h.end) continue;
    if (bit_of(h, mote, t)) return 1;
  }
  return 0;
}

// Bit k of `x` as bit 63 - k.
constexpr uint64_t reverse_bits(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

// Bits 63, 61, ..., 1 of `y` as bits 31 to 0.
constexpr uint64_t odd_bits(uint64_t y) {
  uint64_t x = (y >> 1) & 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  return (x | (x >> 16)) & 0x00000000FFFFFFFFull;
}

// Bits min(first + dk i, last) of `key` for i = 0 to n - 1 (n at most 64),
// the first as bit n - 1: what a burst worked out as one mask drives at n
// ticks dk bit times apart.
constexpr uint64_t masked_word(uint64_t key, uint32_t first, uint32_t dk, uint32_t last, int n) {
  if (dk != 1 && dk != 2) {
    uint64_t w = 0;
    for (int i = 0; i < n; ++i) w = (w << 1) | ((key >> std::min(first + dk * static_cast<uint32_t>(i), last)) & 1);
    return w;
  }
  // The ticks inside the burst, then those held at its last bit.
  const int inside =
      first > last ? 0 : static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(n), (last - first) / dk + 1));
  uint64_t w = 0;
  if (inside > 0) {
    const uint64_t y = reverse_bits(key) << first;  // bit first of key as bit 63
    w = dk == 1 ? y >> (64 - inside) : odd_bits(y) >> (32 - inside);
  }
  const int held = n - inside;
  if (held > 0) {
    const uint64_t ones = held == 64 ? ~0ull : (1ull << held) - 1;
    w = (held == 64 ? 0 : w << held) | (((key >> last) & 1) ? ones : 0);
  }
  return w;
}
static_assert([] {
  for (uint64_t key : {0xAAAAAAAAAAull, 0x8000000001ull, 0x123456789Aull}) {
    for (uint32_t dk = 1; dk <= 2; ++dk) {
      for (uint32_t first = 0; first < 41; ++first) {
        for (int n : {1, 2, 19, 20, 21, 33, 40, 64}) {
          uint64_t w = 0;
          for (int i = 0; i < n; ++i) {
            w = (w << 1) | ((key >> std::min(first + dk * static_cast<uint32_t>(i), 39u)) & 1);
          }
          if (masked_word(key, first, dk, 39, n) != w) return false;
        }
      }
    }
  }
  return true;
}());
// A receiver's sample can fall on the very tick at which a transmission it
// hears changes what it drives: a bit edge, its first bit or its end. The bit
// model handles the two events of that tick (the receiver's bit clock and
// the sender's) in the order its event queue happens to hold them, which
// follows nothing the motes could see: such a sample takes the bit before
// the edge or the one after it about equally often, and not the same way at
// every edge of one reception. It happens to a receive clock aligned on one
// sender's 1 when another frame's bits begin 19 ticks later (a frame from a
// mote that last took its sample phase from the first sender), so it decides
// what such a receiver decodes, of the frame it is aligned on too.

// Whether receiver `r`'s sample at tick t, on an edge of transmission `id`,
// takes the bit that begins there (else the one that ends there). Where no
// link inverts bits the draw is the same for every receiver that samples
// then, so receivers that share a receive clock still share one reception
// (in the bit model each has an order of its own: what each one decodes is
// drawn alike, but not apart).
// `r` is -1 for that shared draw.
bool takes_bit_after_edge(uint64_t id, int r, int64_t t) {
  const uint64_t who = static_cast<uint64_t>(r + 1);
  return (mix(seed_key ^ mix((id << 20) ^ who ^ 0x65646765ull) ^ static_cast<uint64_t>(t)) >> 63) != 0;
}

// Where `h` stops driving when nothing cuts it short (a frame's last bit is
// held half a bit longer); a transmission cut short (its sender switched off)
// leaves its bit on the channel instead of ending it.
int64_t natural_end(const Heard& h) {
  const Transmission& x = *h.tx;
  return x.kind == Transmission::FRAME ? x.start + x.nbits * kBit + kLastBitExtra : x.end;
}

// Bit k of `h` at receiver `mote`, inversions included, read without moving
// h's own stream.
uint8_t driven_bit(const Heard& h, int mote, uint32_t k) {
  const Transmission& x = *h.tx;
  uint8_t b = 0;
  switch (h.kind) {
    case Transmission::FRAME:
      b = x.frame_bit(k);
      break;
    case Transmission::ACK:
      if (h.masked) return static_cast<uint8_t>((h.key >> k) & 1);
      b = h.pattern == kAckByte ? static_cast<uint8_t>(k & 1) : 0;
      break;
    default:
      return 1;  // a stuck carrier is heard only where it is a 1
  }
  if (h.flip > 0) {
    FlipStream own{};
    if (inverted(h, own, mote, k)) b ^= 1;
  }
  return b;
}

// Whether the samples t, t + 100, ..., `last` of a receive clock fall on
// edges of something in `heard` (all of them share t's place in the bit).
bool on_edges(const std::vector<Heard>& heard, int64_t t, int64_t last) {
  for (const Heard& h : heard) {
    if (h.kind == Transmission::STUCK || h.end < t || h.start > last) continue;
    if ((t - h.start) % kBit == 0) return true;
    const int64_t end = natural_end(h);
    if (h.end == end && end <= last && (end - t) % kBit == 0) return true;
  }
  return false;
}

// What receiver `mote` hears at tick t, taking each transmission with an
// edge at t by the draw (of receiver `drawer`, -1 for the shared one).
uint8_t heard_bit_at_edges(const std::vector<Heard>& heard, int mote, int drawer, int64_t t) {
  uint8_t out = 0;
  for (const Heard& h : heard) {
    if (t < h.start || t > h.end) continue;
    const Transmission& x = *h.tx;
    uint8_t before = 0;
    uint8_t after = 0;
    if (t == h.end) {
      if (h.end != natural_end(h)) continue;  // over
      before = driven_bit(h, mote, static_cast<uint32_t>(x.nbits - 1));
    } else if (h.kind != Transmission::STUCK && (t - h.start) % kBit == 0 && (t - h.start) / kBit < x.nbits) {
      const auto k = static_cast<uint32_t>((t - h.start) / kBit);
      before = k == 0 ? 0 : driven_bit(h, mote, k - 1);
      after = driven_bit(h, mote, k);
    } else {
      out |= driven_bit(h, mote, h.kind == Transmission::STUCK ? 0 : x.index_at(t));
      continue;
    }
    if (before != after) out |= takes_bit_after_edge(x.id, drawer, t) ? after : before;
    else out |= before;
  }
  return out;
}

// The bits `h` drives at receiver `mote` at n ticks t, t + step, ... (all
// inside its span; step a multiple of the bit time, n at most 64), the
// first in bit n - 1. Inversions come from `s`, a copy of h's stream that
// ends where the last tick left it.
uint64_t word_of(const Heard& h, FlipStream& s, int mote, int64_t t, int64_t step, int n) {
  const Transmission& x = *h.tx;
  const uint64_t all = n == 64 ? ~0ull : (1ull << n) - 1;
  if (h.kind == Transmission::STUCK) return all;
  const auto first = static_cast<uint32_t>(static_cast<uint64_t>(t - x.start) / static_cast<uint64_t>(kBit));
  const auto dk = static_cast<uint32_t>(step / kBit);
  const auto last_bit = static_cast<uint32_t>(x.nbits - 1);
  uint64_t w = 0;
  if (h.kind == Transmission::FRAME) {
    const uint32_t k_last = first + dk * static_cast<uint32_t>(n - 1);
    if (k_last <= last_bit && (dk == 2 || (dk == 1 && (first & 7) + static_cast<uint32_t>(n) <= 64))) {
      // n bits in a row of the frame, or of one of its halves.
      if (dk == 2) {
        const auto& half = x.halves[first & 1];
        const uint32_t d = first >> 1;
        const uint32_t off = d & 63;
        uint64_t hi = half[d >> 6] << off;
        if (off != 0) hi |= half[(d >> 6) + 1] >> (64 - off);
        w = hi >> (64 - n);
      } else {
        uint64_t be = 0;
        for (int b = 0; b < 8; ++b) be = (be << 8) | x.bits[(first >> 3) + static_cast<uint32_t>(b)];
        w = (be << (first & 7)) >> (64 - n);
      }
      if (h.flip > 0) {
        if (h.flip >= 100000) return w ^ all;
        if (s.started && s.next > k_last) return w;  // nothing inverted in the window
        (void)inverted(h, s, mote, first);
        while (s.next <= k_last) {
          const uint32_t q = s.next;
          if ((q - first) % dk == 0) w ^= 1ull << (n - 1 - static_cast<int>((q - first) / dk));
          (void)inverted(h, s, mote, q + 1);
        }
      }
      return w;
    }
    for (int i = 0; i < n; ++i) {
      const uint32_t k = std::min(first + dk * static_cast<uint32_t>(i), last_bit);
      w = (w << 1) | x.frame_bit(k);
    }
  } else if (h.masked) {
    return masked_word(h.key, first, dk, last_bit, n);
  } else if (h.pattern == kAckByte) {
    for (int i = 0; i < n; ++i) {
      const uint32_t k = std::min(first + dk * static_cast<uint32_t>(i), last_bit);
      w = (w << 1) | (k & 1);
    }
  }
  if (h.flip > 0) {
    if (h.flip >= 100000) return w ^ all;
    const uint32_t last = std::min(first + dk * static_cast<uint32_t>(n - 1), last_bit);
    if (s.started && s.next > last) return w;  // nothing inverted in the window
    for (int i = 0; i < n; ++i) {
      const uint32_t k = std::min(first + dk * static_cast<uint32_t>(i), last_bit);
      if (inverted(h, s, mote, k)) w ^= 1ull << (n - 1 - i);
    }
  }
  return w;
}

// What a mote hears, as the lazy monitor and the exact receptions ask for
// it, at ticks that never go down. The transmissions on at the tick last
// asked for are kept with the tick up to which that set holds (the next
// start or end), so a sample looks only at what is on then. Each is asked
// in the list's order, like heard_bit.
class HeardCursor {
 public:
  HeardCursor(const std::vector<Heard>& heard, int mote) : heard_(&heard), mote_(mote) {}

  int64_t next_busy(int64_t t) {
    if (t >= until_) refresh(t);
    return count_ > 0 || overflow_ ? t : until_;
  }
  uint8_t bit(int64_t t) {
    if (t >= until_) refresh(t);
    if (overflow_) return heard_bit(*heard_, mote_, t);
    for (int i = 0; i < count_; ++i) {
      if (bit_of(*on_[i], mote_, t)) return 1;
    }
    return 0;
  }
  // What is heard at up to n ticks t, t + step, ... (the first in bit
  // n - 1); n is cut where the set of transmissions on changes. Nothing is
  // used up until take() says how far the caller went.
  uint64_t word(int64_t t, int64_t step, int& n) {
    if (t >= until_) refresh(t);
    if (overflow_) {
      n = 1;
      word_end_ = t;
      return bit(t);
    }
    n = static_cast<int>(std::min<int64_t>(n, (until_ - 1 - t) / step + 1));
    word_end_ = t + step * (n - 1);
    uint64_t w = 0;
    for (int i = 0; i < count_; ++i) {
      after_[i] = on_[i]->flips;
      w |= word_of(*on_[i], after_[i], mote_, t, step, n);
    }
    return w;
  }
  // The caller used the last word up to tick `last`: the inversion streams
  // move there, as if each tick had been asked for by bit().
  void take(int64_t last) {
    if (overflow_) return;
    for (int i = 0; i < count_; ++i) {
      const Heard& h = *on_[i];
      if (h.flip <= 0 || h.kind == Transmission::STUCK) continue;
      if (last == word_end_) {
        h.flips = after_[i];
      } else {
        (void)inverted(h, mote_, h.tx->index_at(last));
      }
    }
  }

 private:
  static constexpr int kKept = 16;  // more at once: every sample walks the list
  void refresh(int64_t t) {
    count_ = 0;
    overflow_ = false;
    until_ = kNever;
    for (const Heard& h : *heard_) {
      if (h.end <= t) continue;
      if (h.start > t) {
        until_ = std::min(until_, h.start);
        continue;
      }
      until_ = std::min(until_, h.end);
      if (count_ < kKept) {
        on_[count_++] = &h;
      } else {
        overflow_ = true;
      }
    }
  }

  const std::vector<Heard>* heard_;
  int mote_;
  int64_t until_ = INT64_MIN;
  int count_ = 0;
  bool overflow_ = false;
  int64_t word_end_ = 0;
  std::array<const Heard*, kKept> on_;  // written before read
  std::array<FlipStream, kKept> after_;
};

// Receivers whose verdict (or, later, whose done) falls on one tick.
struct Batch {
  int64_t tick = 0;
  std::vector<std::pair<int32_t, uint32_t>> members;  // mote, reception number
  Transmission* ack = nullptr;
};

enum class Pending : uint8_t { NONE, SEND, DETECT, CONTINUE };

struct Mote {
  LazyChannelMonitor mon{ChannelMonC::vars[0], RandomLFSR::vars[0]};
  // The monitor's next result, worked out ahead: its tick and the state
  // after it.
  Pending pending = Pending::NONE;
  int64_t pending_tick = 0;
  uint32_t pending_gen = 0;
  ChannelMonC::Vars trial_vars{};
  RandomLFSR::Vars trial_random{};
  LazyChannelMonitor trial{ChannelMonC::vars[0], RandomLFSR::vars[0]};
  // The trial ran through everything the mote hears without a result, and
  // nothing has reached the mote since: once its samples are all past, it
  // is what the monitor did.
  bool trial_kept = false;

  Transmission* sending = nullptr;  // own frame until packetSent
  uint32_t tx_gen = 0;
  // The 1 left on when the mote was switched off while driving it, until
  // the mote's next bit event (`stuck_id` tells a record taken back).
  Transmission* stuck = nullptr;
  uint64_t stuck_id = 0;
  Transmission* acking = nullptr;   // own acknowledgement burst

  // The reception under way (from detection to the verdict).
  bool rx = false;
  uint32_t rx_gen = 0;
  int64_t rx_detect = 0;
  int64_t rx_verdict = 0;
  Transmission* rx_frame = nullptr;
  std::array<uint8_t, MSG_DATA_SIZE> rx_bytes{};
  uint8_t rx_decoded = 0;  // decoded bytes
  uint8_t rx_length = 0;   // the length the receiver took (Lr)
  bool rx_ok = false;
  // How the reception was last worked out: its receive clock (INT64_MIN
  // before the first time), whether by the one draw for a frame alone, and
  // whether that draw found the body bad without saying where.
  int64_t rx_clock = INT64_MIN;
  bool rx_fast = false;
  bool rx_body_bad = false;

  // A radio power line due between the model's events (see note_line).
  int64_t line_at = kNever;
  bool line_tx = false;
};

Mote motes[KESNODES];

// The ticks of the motes' pending decisions (a send's channel decision, or
// a trial's end), in a min-heap indexed by mote: a decision that moves costs
// an update here instead of another event in the simulator's queue. One
// event stands for the earliest of them.
class DecisionQueue {
 public:
  void reset(int count) {
    heap_.clear();
    pos_.assign(static_cast<size_t>(count), -1);
  }
  bool empty() const { return heap_.empty(); }
  int64_t first_tick() const { return heap_.front().tick; }
  int first_mote() const { return heap_.front().mote; }
  void set(int mote, int64_t tick) {
    const Entry e{tick, mote};
    const int i = pos_[static_cast<size_t>(mote)];
    if (i < 0) {
      heap_.push_back(e);
      up(static_cast<int>(heap_.size()) - 1, e);
    } else {
      settle(i, e);
    }
  }
  void remove(int mote) {
    const int i = pos_[static_cast<size_t>(mote)];
    if (i < 0) return;
    pos_[static_cast<size_t>(mote)] = -1;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (i == static_cast<int>(heap_.size())) return;
    settle(i, last);
  }

 private:
  struct Entry {
    int64_t tick;
    int32_t mote;
  };
  // Earlier tick first, then the lower mote: the order of equal ticks is
  // fixed by the entries, not by the history of the heap.
  static bool before(const Entry& a, const Entry& b) { return a.tick < b.tick || (a.tick == b.tick && a.mote < b.mote); }
  void place(int i, const Entry& e) {
    heap_[static_cast<size_t>(i)] = e;
    pos_[static_cast<size_t>(e.mote)] = i;
  }
  // Four children a node: half the levels of a binary heap, for a queue
  // whose entries move on almost every change of the channel.
  static constexpr int kArity = 4;
  // Entry e goes into slot i (whose old entry it replaces) and moves to its
  // place: up if it comes before the old one, else down.
  void settle(int i, const Entry& e) {
    if (before(e, heap_[static_cast<size_t>(i)])) {
      up(i, e);
    } else {
      down(i, e);
    }
  }
  void up(int i, const Entry& e) {
    while (i > 0 && before(e, heap_[static_cast<size_t>((i - 1) / kArity)])) {
      place(i, heap_[static_cast<size_t>((i - 1) / kArity)]);
      i = (i - 1) / kArity;
    }
    place(i, e);
  }
  void down(int i, const Entry& e) {
    const int n = static_cast<int>(heap_.size());
    for (;;) {
      const int first = kArity * i + 1;
      if (first >= n) break;
      int c = first;
      for (int k = first + 1; k < std::min(n, first + kArity); ++k) {
        if (before(heap_[static_cast<size_t>(k)], heap_[static_cast<size_t>(c)])) c = k;
      }
      if (!before(heap_[static_cast<size_t>(c)], e)) break;
      place(i, heap_[static_cast<size_t>(c)]);
      i = c;
    }
    place(i, e);
  }
  std::vector<Entry> heap_;
  std::vector<int32_t> pos_;
};
DecisionQueue decisions;
event_t* decision_event = nullptr;  // the event at the earliest decision, if queued
int64_t decision_event_tick = 0;

int num_motes = 0;
Counters stats;
PacketSurvival survival;
uint64_t next_id = 1;

// The links as the packet radio reads them: flip threshold per pair (-1:
// none), by receiver (a mote looks up its links from many senders at once),
// and each sender's receivers.
std::vector<int32_t> flips;
std::vector<std::vector<int32_t>> receivers;
std::vector<std::vector<std::pair<int32_t, int32_t>>> receiver_links;  // each sender's receivers with their thresholds
uint32_t links_version = 0;
bool all_clean = true;  // no link inverts bits
bool cell = false;       // every mote hears every other cleanly (the simple model)

std::vector<Transmission*> on_air;  // transmissions not yet forgotten
std::vector<Transmission*> spare_transmissions;
std::vector<Batch*> spare_batches;
std::vector<Batch*> verdicts_due;  // batches whose verdict is still to come
int64_t last_sweep = 0;

// What each mote has a link from, as it was announced (a record taken back
// into the pool has another id then).
struct Delivered {
  Transmission* t;
  uint64_t id;
  int32_t flip;  // FRAME and STUCK: the link's threshold from the sender (-1: none)
  uint32_t slot;  // ACK: the mote's place among its hearers, if viewed (kNoSlot: none)
};
std::vector<Delivered> inbox[KESNODES];
std::vector<uint32_t> stamp;  // per mote: the last announcement that reached it
uint32_t stamp_now = 0;

// Deliberately wrong variants, which the validation must catch
// (VARNEL_PACKET_VARIANT): start symbols that never lose synchronisation, or
// receptions that ignore what overlaps them.
bool variant_no_sync_loss = false;
bool variant_no_collisions = false;
// Every monitor run and reception worked out on its own (see
// set_sample_by_sample).
bool sample_by_sample = false;

// Scratch for one mote's channel, and a count of its changes.
std::vector<Heard> scratch;
uint64_t scratch_version = 0;
// What a clean channel holds, as two keys: sums over its transmissions of
// two independent hashes of each (the order of the list does not matter, as
// the OR of what they drive does not). Worked out once per list collected (a
// trial asks for it more than once).
struct HeardKey {
  uint64_t a;
  uint64_t b;
  bool clean;  // no source inverts bits
};
HeardKey scratch_key{};
uint64_t scratch_key_version = 0;

std::vector<Heard> cell_heard;  // see heard_by
uint64_t cell_built = 0;
HeardKey cell_key{};
uint64_t cell_key_version = 0;

const HeardKey& key_of(const std::vector<Heard>& heard) {
  static HeardKey other;
  const bool own = &heard == &scratch;
  const bool cell_list = &heard == &cell_heard;
  HeardKey& k = own ? scratch_key : cell_list ? cell_key : other;
  if (own && scratch_key_version == scratch_version) return k;
  if (cell_list && cell_key_version == cell_built) return k;
  if (own) scratch_key_version = scratch_version;
  if (cell_list) cell_key_version = cell_built;
  k.clean = true;
  for (const Heard& h : heard) {
    if (h.flip != 0) {
      k.clean = false;
      return k;  // no key: nothing is shared over lossy links
    }
  }
  uint64_t a = 0;
  uint64_t b = 0;
  for (const Heard& h : heard) {
    uint64_t x = h.tx->id ^ (static_cast<uint64_t>(h.start) << 20) ^ (static_cast<uint64_t>(h.end) << 7) ^
                 (static_cast<uint64_t>(h.pattern) << 3) ^ h.kind;
    if (h.masked) x = mix(x ^ h.key);
    a += mix(x ^ 0x243F6A8885A308D3ull);
    b += mix(x ^ 0x13198A2E03707344ull);
  }
  a = mix(a ^ heard.size());
  b = mix(b + heard.size() * 0x9E3779B97F4A7C15ull);
  k.a = a;
  k.b = b;
  return k;
}

// Where no link inverts bits, a reception is a function of what the
// receiver hears, where it detected the start symbol and the frame it
// aligned on: receivers that share these (a cell's motes with one sample
// phase) share the result.
struct ReceptionResult {
  // The case: the channel's keys, the detection tick and the frame's id.
  uint64_t channel[2] = {0, 0};
  int64_t detect = -1;
  uint64_t frame = 0;
  std::array<uint8_t, MSG_DATA_SIZE> bytes{};
  int64_t verdict = 0;
  int64_t clock = 0;
  uint8_t decoded = 0;
  uint8_t length = 0;
  bool ok = false;
  bool fast = false;  // decided by one draw
};
constexpr size_t kReceptionResults = 256;
std::vector<ReceptionResult> reception_results;

int32_t flip_of(int sender, int receiver) {
  return flips[static_cast<size_t>(receiver) * static_cast<size_t>(num_motes) + static_cast<size_t>(sender)];
}

void load_links() {
  links_version = rfm_links_version.load(std::memory_order_acquire);
  const auto n = static_cast<size_t>(num_motes);
  flips.assign(n * n, -1);
  all_clean = true;
  const bool simple = kes_state.rfm != nullptr && kes_state.rfm->hears == simple_hears;
  cell = simple;
  for (int s = 0; s < num_motes; ++s) {
    if (simple) {
      // The one-cell model ignores losses: every other mote hears every bit.
      for (int r = 0; r < num_motes; ++r) {
        if (r != s) flips[static_cast<size_t>(r) * n + static_cast<size_t>(s)] = 0;
      }
    } else {
      for (const link_t* l = radio_connectivity[s].load(std::memory_order_acquire); l != nullptr;
           l = l->next_link.load(std::memory_order_acquire)) {
        if (l->mote < 0 || l->mote >= num_motes || l->mote == s) continue;
        int32_t& f = flips[static_cast<size_t>(l->mote) * n + static_cast<size_t>(s)];
        if (f == -1) f = l->flip_below.load(std::memory_order_relaxed);
      }
    }
  }
  receivers.assign(n, {});
  receiver_links.assign(n, {});
  for (int s = 0; s < num_motes; ++s) {
    for (int r = 0; r < num_motes; ++r) {
      const int32_t f = flips[static_cast<size_t>(r) * n + static_cast<size_t>(s)];
      if (f < 0) continue;
      receivers[static_cast<size_t>(s)].push_back(r);
      receiver_links[static_cast<size_t>(s)].emplace_back(r, f);
      if (f > 0) all_clean = false;
    }
  }
}

void check_links() {
  if (rfm_links_version.load(std::memory_order_acquire) == links_version) return;
  load_links();
  // What the motes have heard of frames and carriers is heard over the new
  // links from now on.
  for (int m = 0; m < num_motes; ++m) {
    for (Delivered& d : inbox[m]) {
      if (d.t->id == d.id && d.t->kind != Transmission::ACK) d.flip = flip_of(d.t->sender, m);
    }
  }
}

Transmission* new_transmission(Transmission::Kind kind) {
  Transmission* t = nullptr;
  if (!spare_transmissions.empty()) {
    t = spare_transmissions.back();
    spare_transmissions.pop_back();
  } else {
    t = new Transmission;
    t->members.reserve(static_cast<size_t>(num_motes));
    t->ackers.reserve(static_cast<size_t>(num_motes));
  }
  t->kind = kind;
  t->id = next_id++;
  t->sender = -1;
  t->members.clear();
  t->ackers.clear();
  t->cut = false;
  t->announced = false;
  t->inversions_used = 0;
  t->viewed = false;
  on_air.push_back(t);
  return t;
}

Batch* new_batch() {
  if (!spare_batches.empty()) {
    Batch* b = spare_batches.back();
    spare_batches.pop_back();
    b->members.clear();
    b->ack = nullptr;
    return b;
  }
  auto* b = new Batch;
  b->members.reserve(16);
  return b;
}

// --- events ----------------------------------------------------------------

struct EventData {
  uint32_t gen;
  void* ptr;
};

event_t* schedule(event_handler_t handle, int mote, int64_t when, uint32_t gen, void* ptr, bool force) {
  event_t* e = event_alloc();
  auto* d = static_cast<EventData*>(event_data_alloc(e, sizeof(EventData)));
  d->gen = gen;
  d->ptr = ptr;
  e->mote = mote;
  e->time = when;
  e->handle = handle;
  e->cleanup = event_total_cleanup;
  e->force = force ? 1 : 0;
  e->release_on_discard = 1;
  e->pause = 0;
  queue_insert_event(&kes_state.queue, e);
  return e;
}

void finish(event_t* e) {
  event_data_release(e);
  event_release(e);
}

void drain_tasks() {
  while (KESH_run_next_task()) {
  }
}

// Queues the event for the earliest decision if none comes before it.
void arm_decisions() {
  if (decisions.empty()) return;
  const int64_t tick = decisions.first_tick();
  if (decision_event != nullptr && decision_event_tick <= tick) return;
  decision_event = schedule(event_packet_decision_handle, decisions.first_mote(), tick, 0, nullptr, true);
  decision_event_tick = tick;
}

// --- what a mote hears -----------------------------------------------------

// Field by field, in place: a Heard built whole and then copied costs more
// here than the rest of collect.
inline void add_heard(std::vector<Heard>& out, const Transmission* t, int64_t end, int32_t flip, uint64_t key,
                      uint8_t pattern) {
  Heard& h = out.emplace_back();
  h.tx = t;
  h.start = t->start;
  h.end = end;
  h.flip = flip;
  h.key = key;
  h.pattern = pattern;
  h.kind = t->kind;
  h.masked = false;
  h.flips.started = false;
}

// The threshold of the link from `a` to `m` (-1: none). In one cell every
// other mote is heard cleanly; there `m` may also be -1, a mote that sends
// nothing.
inline int32_t link_flip(int a, int m) {
  if (cell) return a == m ? -1 : 0;
  return flip_of(a, m);
}

constexpr uint32_t kNoSlot = UINT32_MAX;

// Mote `m`'s entry among the hearers of burst `t` (viewed), or nullptr if it
// hears none of its members. `slot`: where announce put it, if known (a
// view made again after a link change may have moved it).
Transmission::Hearer* hearer(const Transmission* t, int m, uint32_t slot) {
  if (slot < t->hearers.size() && t->hearers[slot].mote == m) {
    Transmission::Hearer* h = &t->hearers[slot];
    return h->count > 0 || h->clean ? h : nullptr;
  }
  if (!t->hearer_of_sorted) {
    std::sort(t->hearer_of.begin(), t->hearer_of.end());
    t->hearer_of_sorted = true;
  }
  const auto found = std::lower_bound(t->hearer_of.begin(), t->hearer_of.end(), m,
                                      [](const std::pair<int32_t, uint32_t>& x, int mote) { return x.first < mote; });
  if (found == t->hearer_of.end() || found->first != m) return nullptr;
  return &t->hearers[found->second];
}

// What mote `m` hears of transmission `t` from `from` on, added to `out`
// (`slot`: see hearer).
void add_heard_of(int m, const Transmission* t, int64_t from, std::vector<Heard>& out, uint32_t slot = kNoSlot) {
  if (t->end <= from) return;
  if (t->kind == Transmission::ACK) {
    if (t->viewed) {
      Transmission::Hearer* h = hearer(t, m, slot);
      if (h == nullptr) return;
      if (!t->cut) {
        // Every member drives all 40 bits: one entry for them all.
        if (!h->has_mask) {
          uint64_t mask = h->clean ? 0xAAAAAAAAAAull : 0;
          bool drives = h->clean;
          static std::vector<Heard> one;
          for (uint32_t j = h->first; j < h->first + h->count; ++j) {
            const auto [i, f] = t->hearing[j];
            const AckMember& a = t->members[i];
            one.clear();
            add_heard(one, t, t->end, f, (t->id << 10) | i, a.pattern);
            drives = drives || a.pattern == kAckByte;
            // Its inverted bits, from the stream, over its driven ones.
            uint64_t inverted_bits = 0;
            if (f >= 100000) {
              inverted_bits = (1ull << kAckBits) - 1;
            } else {
              FlipStream& stream = one[0].flips;
              (void)inverted(one[0], stream, m, 0);
              while (stream.next < static_cast<uint32_t>(kAckBits)) {
                inverted_bits |= 1ull << stream.next;
                (void)inverted(one[0], stream, m, stream.next + 1);
              }
            }
            mask |= (a.pattern == kAckByte ? 0xAAAAAAAAAAull : 0) ^ inverted_bits;
          }
          h->mask = mask;
          h->drives = drives;
          h->has_mask = true;
        }
        add_heard(out, t, t->end, 0, h->mask, h->drives ? kAckByte : 0);
        Heard& e = out.back();
        e.masked = true;
        return;
      }
      for (uint32_t j = h->first; j < h->first + h->count; ++j) {
        const auto [i, f] = t->hearing[j];
        const AckMember& a = t->members[i];
        if (a.until <= from) continue;
        add_heard(out, t, std::min(a.until, t->end), f, (t->id << 10) | i, a.pattern);
      }
      if (h->clean) add_heard(out, t, t->end, 0, 0, kAckByte);
      return;
    }
    bool clean = false;
    if (all_clean && !t->cut) {
      // Every member reaches m cleanly or not at all: one clean source,
      // if any acknowledging member reaches m.
      for (const int32_t a : t->ackers) {
        if (a != m && link_flip(a, m) >= 0) {
          clean = true;
          break;
        }
      }
    } else {
      for (size_t i = 0; i < t->members.size(); ++i) {
        const AckMember& a = t->members[i];
        if (a.mote == m) continue;
        const int32_t f = link_flip(a.mote, m);
        if (f < 0 || a.until <= from) continue;
        if (f == 0 && a.until >= t->end) {
          clean = clean || a.pattern == kAckByte;
          continue;
        }
        if (f == 0 && a.pattern != kAckByte) continue;
        add_heard(out, t, std::min(a.until, t->end), f, (t->id << 10) | i, a.pattern);
      }
    }
    if (clean) add_heard(out, t, t->end, 0, 0, kAckByte);
    return;
  }
  if (t->kind == Transmission::STUCK) {
    if (cell || std::binary_search(t->stuck_hearers.begin(), t->stuck_hearers.end(), m)) {
      add_heard(out, t, t->end, 0, t->id << 10, 0);
    }
    return;
  }
  if (t->sender == m) return;
  const int32_t f = link_flip(t->sender, m);
  if (f < 0) return;
  add_heard(out, t, t->end, f, t->id << 10, 0);
}

// In one cell every mote hears every transmission on the air but its own,
// so one list serves every mote that has nothing of its own on the air: it
// is made again after each announcement.
std::vector<int64_t> cell_own_end;  // per mote: the end of the last of its own transmissions
uint64_t cell_version = 1;

int64_t cell_heard_until = INT64_MIN;  // the end of the last in cell_heard

void build_cell_list() {
  cell_built = cell_version;
  cell_heard.clear();
  std::fill(cell_own_end.begin(), cell_own_end.end(), INT64_MIN);
  auto own = [](int mote, int64_t end) {
    int64_t& e = cell_own_end[static_cast<size_t>(mote)];
    e = std::max(e, end);
  };
  // Nothing still to be worked out lies before the earliest running
  // monitor's next sample or a reception's timing event: what ended by then
  // is left out.
  int64_t needed = kes_state.kes_time;
  for (int m = 0; m < num_motes; ++m) {
    const Mote& M = motes[m];
    if (M.mon.running()) needed = std::min(needed, M.mon.next_sample());
    if (M.rx) needed = std::min(needed, M.rx_detect + RADIO_TIMING_DELAY);
  }
  for (const Transmission* t : on_air) {
    if (!t->announced || t->end <= needed) continue;
    add_heard_of(-1, t, INT64_MIN, cell_heard);
    if (t->kind == Transmission::ACK) {
      for (const AckMember& a : t->members) own(a.mote, t->end);
    } else if (t->kind == Transmission::FRAME) {
      own(t->sender, t->end);  // a stuck carrier its sender hears like every other mote
    }
  }
  cell_heard_until = INT64_MIN;
  for (const Heard& h : cell_heard) cell_heard_until = std::max(cell_heard_until, h.end);
}

// Every transmission mote `m` hears that is still on from `from` on.
void collect(int m, int64_t from, std::vector<Heard>& out) {
  out.clear();
  if (&out == &scratch) ++scratch_version;
  if (cell) {
    for (const Transmission* t : on_air) {
      if (t->announced) add_heard_of(m, t, from, out);
    }
    return;
  }
  std::vector<Delivered>& box = inbox[m];
  const int64_t forget = kes_state.kes_time - kKeepAfterEnd;
  const LazyChannelMonitor& mon = motes[m].mon;
  const int64_t keep_from = mon.running() ? std::min(from, mon.next_sample()) : from;
  size_t kept = 0;
  for (const Delivered d : box) {
    const Transmission* t = d.t;
    // Taken back, long over, or over before anything this mote still has
    // to work out (its monitor only moves forward, and a reception begins
    // after it).
    if (t->id != d.id || t->end < forget || t->end <= keep_from) continue;
    box[kept++] = d;
    if (t->kind == Transmission::ACK) {
      add_heard_of(m, t, from, out, d.slot);
    } else if (t->kind == Transmission::STUCK) {
      if (t->end > from) add_heard(out, t, t->end, 0, t->id << 10, 0);  // only its hearers have it
    } else if (t->end > from && d.flip >= 0 && t->sender != m) {
      add_heard(out, t, t->end, d.flip, t->id << 10, 0);
    }
  }
  box.resize(kept);
}

// What mote `m` hears from `from` on: in one cell, when nothing of its own
// is on the air, the cell's list itself (with what ended before `from`,
// which changes nothing the mote works out from it); else its own list.
const std::vector<Heard>& heard_by(int m, int64_t from) {
  if (cell) {
    if (cell_built != cell_version) build_cell_list();
    if (cell_own_end[static_cast<size_t>(m)] <= from) return cell_heard;
  }
  collect(m, from, scratch);
  return scratch;
}

// Whether `m` hears anything of transmission `t`.
bool hears(int m, const Transmission* t) {
  if (t->kind == Transmission::STUCK) {
    return cell || std::binary_search(t->stuck_hearers.begin(), t->stuck_hearers.end(), m);
  }
  if (t->kind != Transmission::ACK) return t->sender != m && link_flip(t->sender, m) >= 0;
  if (all_clean && !t->cut) {
    for (const int32_t a : t->ackers) {
      if (a != m && link_flip(a, m) >= 0) return true;
    }
    return false;
  }
  for (const AckMember& a : t->members) {
    if (a.mote != m && flip_of(a.mote, m) >= 0 && (a.pattern == kAckByte || flip_of(a.mote, m) > 0)) return true;
  }
  return false;
}

// --- receptions ------------------------------------------------------------

// add_crc_byte a byte at a time: the CRC is linear, so a byte's step is the
// register's low byte moved up and the step of its high byte with the data
// byte from zero.
constexpr std::array<uint16_t, 256> crc_steps = [] {
  std::array<uint16_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<size_t>(b)] = add_crc_byte(static_cast<uint8_t>(b), 0);
  return table;
}();
constexpr uint16_t crc_byte(uint8_t d, uint16_t crc) {
  return static_cast<uint16_t>((crc << 8) ^ crc_steps[static_cast<uint8_t>((crc >> 8) ^ d)]);
}
static_assert([] {
  for (int crc = 0; crc < 0x10000; crc += 0x0FF1) {
    for (int d = 0; d < 256; ++d) {
      if (crc_byte(static_cast<uint8_t>(d), static_cast<uint16_t>(crc)) !=
          add_crc_byte(static_cast<uint8_t>(d), static_cast<uint16_t>(crc))) {
        return false;
      }
    }
  }
  return true;
}());

// The survival figures of a link's threshold, found once.
std::vector<const PacketSurvival::Link*> links_by_flip;
const PacketSurvival::Link& link_of(int32_t flip) {
  const PacketSurvival::Link*& l = links_by_flip[static_cast<size_t>(flip)];
  if (l == nullptr) l = &survival.link(flip / 100000.0);
  return *l;
}

void cut_stuck(int m, int64_t at);
void keep_stuck(int m);

void leave_reception(Mote& M) {
  M.rx = false;
  ++M.rx_gen;
  M.rx_frame = nullptr;
  // A reception dropped before its receive clock started: the bit event
  // that was to end the mote's stuck carrier does not come.
  if (M.stuck != nullptr) keep_stuck(static_cast<int>(&M - motes));
}

// Puts mote `m`'s reception into the batch of its verdict tick: one event
// for every receiver that decides at that tick.
void join_batch(int m) {
  Mote& M = motes[m];
  // The receive clock's first bit event ends the mote's stuck carrier.
  if (M.stuck != nullptr) cut_stuck(m, M.rx_clock);
  Batch* b = nullptr;
  for (Batch* x : verdicts_due) {
    if (x->tick == M.rx_verdict) {
      b = x;
      break;
    }
  }
  if (b == nullptr) {
    b = new_batch();
    b->tick = M.rx_verdict;
    verdicts_due.push_back(b);
    schedule(event_packet_verdict_handle, m, b->tick, 0, b, true);
  }
  b->members.emplace_back(m, M.rx_gen);
}

// Works out mote `m`'s reception from detection on, from every
// transmission known: where its receive clock starts, what it decodes, its
// verdict tick. One draw when its frame is alone on the channel, else bit by
// bit.
// `known`: what the mote hears from before the timing event on, if its
// monitor's trial has just found the detection (what ended before the
// timing event changes nothing below).
// `unchanged_before`: worked out again because the mote hears something new
// from this tick on. What it decoded from its samples before that tick
// stands: the bytes, and with them the length it took and so its verdict
// tick, which therefore never moves before the tick. (The one draw for a
// frame alone and the byte-by-byte evaluation do not agree byte for byte,
// so working the past out again by the other one could take another length,
// and with a shorter one a verdict already due.)
void evaluate_reception(int m, const std::vector<Heard>* known = nullptr, int64_t unchanged_before = INT64_MIN) {
  Mote& M = motes[m];
  ++M.rx_gen;
  const int64_t timing = M.rx_detect + RADIO_TIMING_DELAY;
  const std::vector<Heard>& heard = known != nullptr ? *known : heard_by(m, timing);
  const HeardKey& hk = key_of(heard);
  ReceptionResult* shared = nullptr;
  const uint64_t frame_id = M.rx_frame != nullptr ? M.rx_frame->id : 0;
  if (hk.clean && !sample_by_sample) {
    shared = &reception_results[mix(hk.a ^ static_cast<uint64_t>(M.rx_detect) ^ (frame_id << 40)) %
                                kReceptionResults];
    if (shared->channel[0] == hk.a && shared->channel[1] == hk.b && shared->detect == M.rx_detect &&
        shared->frame == frame_id) {
      M.rx_bytes = shared->bytes;
      M.rx_decoded = shared->decoded;
      M.rx_length = shared->length;
      M.rx_ok = shared->ok;
      M.rx_verdict = shared->verdict;
      M.rx_clock = shared->clock;
      M.rx_fast = shared->fast;
      M.rx_body_bad = shared->fast && !shared->ok;
      ++(shared->fast ? stats.fast_receptions : stats.exact_receptions);
      join_batch(m);
      return;
    }
  }
  auto share = [&](bool fast) {
    if (shared == nullptr) return;
    shared->channel[0] = hk.a;
    shared->channel[1] = hk.b;
    shared->detect = M.rx_detect;
    shared->frame = frame_id;
    shared->bytes = M.rx_bytes;
    shared->decoded = M.rx_decoded;
    shared->length = M.rx_length;
    shared->ok = M.rx_ok;
    shared->verdict = M.rx_verdict;
    shared->clock = M.rx_clock;
    shared->fast = fast;
  };
  // The receive clock starts 819 ticks after the timing event, or 419 after
  // the first 1 a sender with a link to the receiver drives after it.
  int64_t first = timing + RADIO_FIRST_RX_BIT;
  for (const Heard& h : heard) {
    const Transmission& x = *h.tx;
    if (x.kind == Transmission::STUCK) continue;
    int64_t k = std::max<int64_t>(0, (timing - x.start + kBit - 1) / kBit);
    for (; k < x.nbits; ++k) {
      const int64_t edge = x.start + k * kBit;
      if (edge + RADIO_RESYNC_OFFSET >= first || edge >= h.end) break;
      const uint8_t b = x.kind == Transmission::FRAME ? x.frame_bit(static_cast<uint32_t>(k))
                                                      : (h.pattern == kAckByte ? static_cast<uint8_t>(k & 1) : 0);
      if (b) {
        first = edge + RADIO_RESYNC_OFFSET;
        break;
      }
    }
  }
  const int64_t clock = first;
  auto verdict_at = [clock](int length) { return clock + kBit * (24 * (length + 7) - 1); };
  // The bytes decoded before `unchanged_before` (each from 23 bit times of
  // samples, one byte every 24), as last worked out.
  int kept = 0;
  if (M.rx_clock == clock && unchanged_before > clock + 23 * kBit) {
    kept = static_cast<int>(std::min<int64_t>((unchanged_before - clock - 23 * kBit - 1) / (24 * kBit) + 1,
                                              M.rx_decoded));
  }
  const bool kept_fast = M.rx_fast;
  const bool kept_body_bad = kept > 0 && M.rx_body_bad;
  M.rx_clock = clock;

  Transmission* f = M.rx_frame;
  // The receive clock reads the frame's body bit by bit only if it starts
  // in the first bit after the start symbol; a detection in the wrong place
  // reads it shifted.
  const bool aligned =
      f != nullptr && clock >= f->start + kStartSymbolTicks && clock < f->start + kStartSymbolTicks + kBit;
  // A clock on the frame's own edges reads each of its bits or the one
  // before by the draw (see takes_bit_after_edge): never by its survival.
  const bool clean_read = aligned && clock != f->start + kStartSymbolTicks;
  // The fast path: the frame alone from the receive clock to the verdict a
  // receiver of its length reaches. Whether it applies depends on the
  // channel only, never on the draw: a body drawn bad with a damaged length
  // fails wherever its receiver then stops reading.
  bool alone = clean_read && f->end > verdict_at(f->length);
  for (size_t i = 0; alone && i < heard.size(); ++i) {
    const Heard& h = heard[i];
    if (h.tx != f && h.end > clock && h.start <= verdict_at(f->length)) alone = false;
  }
  // The aligned frame's link, as the mote hears it.
  int32_t f_flip = 0;
  if (f != nullptr) {
    f_flip = -2;
    for (const Heard& h : heard) {
      if (h.tx == f) {
        f_flip = h.flip;
        break;
      }
    }
    if (f_flip == -2) f_flip = flip_of(f->sender, m);
  }
  // Worked out again with bytes kept, the draw for a frame alone gives what
  // it gave before, so it is taken again only where it was taken before.
  if ((alone || (clean_read && variant_no_collisions)) && (kept == 0 || kept_fast)) {
    const int32_t flip = f_flip;
    bool good = true;
    uint8_t length = f->length;
    if (flip > 0) {
      const PacketSurvival::Link& link = link_of(flip);
      if (!(uniform(f->id, m, 1) < link.body(f->length))) {
        good = false;
        if (uniform(f->id, m, 2) < link.length_damaged(f->length)) {
          uint32_t salt = 3;
          const uint8_t d = link.draw_damaged_byte(f->record[4], [&] { return uniform(f->id, m, salt++); });
          length = d <= kLargestCodedLength ? d : DATA_LENGTH;
        }
      }
    }
    M.rx_length = length;
    M.rx_ok = good;
    M.rx_verdict = verdict_at(length);
    M.rx_bytes = f->record;
    M.rx_decoded = static_cast<uint8_t>(length + 7);
    M.rx_fast = true;
    M.rx_body_bad = !good;
    ++stats.fast_receptions;
    share(true);
    join_batch(m);
    return;
  }

  // The exact path: sample, decode and check like the receiver does.
  ++stats.exact_receptions;
  uint8_t msg_length = kCrcOffset;
  uint16_t crc = 0;
  uint8_t rec_count = 0;
  int64_t t = clock;
  std::array<uint8_t, MSG_DATA_SIZE> out = M.rx_bytes;
  uint8_t decoded = 0;
  // A triple that only the frame the receiver is aligned on reaches is
  // decided like the fast path, by its byte's survival: the exact
  // evaluation is needed only where something else is on the channel.

  const PacketSurvival::Link* f_link = clean_read && f_flip > 0 ? &link_of(f_flip) : nullptr;
  // The kept bytes, with the bookkeeping of the decoder (one drawn whole
  // took the sent bytes but for the length it drew).
  for (; decoded < kept; ++decoded) {
    const uint8_t d = kept_fast && rec_count == 4 ? M.rx_length : M.rx_bytes[rec_count];
    t += 24 * kBit;
    out[rec_count] = d;
    ++rec_count;
    if (rec_count <= kCrcOffset) crc = crc_byte(d, crc);
    if (rec_count == 5 && d <= kLargestCodedLength) msg_length = static_cast<uint8_t>(d + 5);
    if (rec_count == msg_length) rec_count = kCrcOffset;
  }
  HeardCursor channel(heard, m);
  for (;;) {
    const int64_t triple_end = t + 23 * kBit;
    bool only_f = clean_read && triple_end < f->end && decoded < f->length + 7;
    for (size_t i = 0; only_f && i < heard.size(); ++i) {
      const Heard& h = heard[i];
      if (h.tx != f && h.start <= triple_end && h.end > t) only_f = false;
    }
    const bool edges = !only_f && on_edges(heard, t, triple_end);
    if (only_f) {
      const uint8_t sent = decoded < f->length + 5 ? f->record[decoded] : f->record[kCrcOffset + decoded - (f->length + 5)];
      uint8_t d = sent;
      if (f_link != nullptr && !(uniform(f->id, m, 100u + decoded) < f_link->byte())) {
        uint32_t salt = 1000u + 64u * decoded;
        d = f_link->draw_damaged_byte(sent, [&] { return uniform(f->id, m, salt++); });
      }
      t += 24 * kBit;
      out[rec_count] = d;
      ++rec_count;
      ++decoded;
      if (rec_count > kCrcOffset + 1) break;
      if (rec_count <= kCrcOffset) crc = crc_byte(d, crc);
      if (rec_count == 5 && d <= kLargestCodedLength) msg_length = static_cast<uint8_t>(d + 5);
      if (rec_count == msg_length) rec_count = kCrcOffset;
      continue;
    }
    uint32_t triple = 0;
    for (int got = 0; edges && got < 24; ++got) {
      triple = (triple << 1) | heard_bit_at_edges(heard, m, all_clean ? -1 : m, t);
      t += kBit;
    }
    for (int got = edges ? 24 : 0; got < 24;) {
      int n = 24 - got;
      const uint64_t w = channel.word(t, kBit, n);
      channel.take(t + kBit * (n - 1));
      triple = static_cast<uint32_t>((triple << n) | w);
      got += n;
      t += kBit * n;
    }
    const uint8_t d = SecDedEncoding::decode_byte(static_cast<uint8_t>(triple >> 16), static_cast<uint8_t>(triple >> 8),
                                                  static_cast<uint8_t>(triple))
                          .data;
    out[rec_count] = d;
    ++rec_count;
    ++decoded;
    if (rec_count > kCrcOffset + 1) break;
    if (rec_count <= kCrcOffset) crc = crc_byte(d, crc);
    if (rec_count == 5 && d <= kLargestCodedLength) msg_length = static_cast<uint8_t>(d + 5);
    if (rec_count == msg_length) rec_count = kCrcOffset;
  }
  M.rx_bytes = out;
  M.rx_decoded = decoded;
  M.rx_length = static_cast<uint8_t>(msg_length - 5);
  // A body drawn bad as a whole stays bad: where its damage lies is not
  // known, and what the mote hears now cannot mend it.
  M.rx_ok = !kept_body_bad && crc == static_cast<uint16_t>(out[kCrcOffset] | (out[kCrcOffset + 1] << 8));
  M.rx_fast = false;
  M.rx_body_bad = kept_body_bad;
  M.rx_verdict = t - kBit;
  share(false);
  join_batch(m);
}

// --- the monitor -----------------------------------------------------------

// `keep_decision`: the caller moves or removes the mote's queued decision
// itself (one change to the queue instead of two).
void cancel_pending(Mote& M, bool keep_decision = false) {
  M.trial_kept = false;
  if (!keep_decision && (M.pending == Pending::SEND || M.pending == Pending::CONTINUE)) {
    decisions.remove(static_cast<int>(&M - motes));
  }
  if (M.pending == Pending::DETECT) leave_reception(M);
  M.pending = Pending::NONE;
  ++M.pending_gen;
}

// Takes a kept trial whose samples are all before `now` as the monitor's own.
void adopt_trial(int m, int64_t now) {
  Mote& M = motes[m];
  if (!M.trial_kept || M.pending != Pending::NONE || !M.trial.running() || M.trial.next_sample() > now) return;
  ChannelMonC::vars[m] = M.trial_vars;
  RandomLFSR::vars[m] = M.trial_random;
  M.mon.follow(M.trial);
  M.trial_kept = false;
}

// A detection worked out ahead takes effect once its tick has come.
void apply_detection(int m) {
  Mote& M = motes[m];
  ChannelMonC::vars[m] = M.trial_vars;
  RandomLFSR::vars[m] = M.trial_random;
  M.mon.follow(M.trial);
  M.pending = Pending::NONE;
  ++M.pending_gen;
  KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
  v.ack_count = 0;
  v.rec_count = 0;
  v.state = KoruHighSpeedRadioM::RX_STATE;
  v.msg_length = kCrcOffset;
  v.rec_ptr->time = static_cast<uint16_t>(M.rx_detect + RADIO_TIMING_DELAY);
  v.rec_ptr->strength = 0;
}

void settle(int m, int64_t now) {
  Mote& M = motes[m];
  if (M.pending == Pending::DETECT && M.pending_tick <= now) apply_detection(m);
}

// Where a frame reaches a mote over a clean link, or over a lossy one that
// happens to invert none of its first 96 bits there, with nothing else on
// the channel during its start symbol, what the monitor makes of those 96
// bits depends only on where its samples fall and on what its registers
// held: the start symbol is the same in every frame. So the outcome of each
// case is worked out once, by the sample function, and kept.
struct StartOutcome {
  ChannelMonC::Vars after;  // with no send waiting
  int32_t samples;          // taken (to the detection, or through the start symbol)
  int32_t idle_samples;     // of them in IDLE_STATE (a waiting send counts these down)
  bool detected;
};
std::unordered_map<uint32_t, StartOutcome> start_outcomes;

const StartOutcome& start_outcome(int64_t offset, const ChannelMonC::Vars& before) {
  const uint32_t key = static_cast<uint32_t>(offset) | (static_cast<uint32_t>(before.CM_search[0]) << 8) |
                       (static_cast<uint32_t>(before.CM_lastBit & 1) << 24);
  auto found = start_outcomes.find(key);
  if (found != start_outcomes.end()) return found->second;
  StartOutcome o{};
  ChannelMonC::Vars v = before;
  v.CM_waiting = -1;
  RandomLFSR::Vars unused{};
  for (int64_t t = offset; t < kStartSymbolTicks; t += SAMPLE_RATE) {
    const auto k = static_cast<uint32_t>(t / kBit);
    const uint8_t bit = (KESH_KHSR_start[k >> 3] >> (7 - (k & 7))) & 1;
    if (v.CM_state == ChannelMonC::IDLE_STATE) ++o.idle_samples;
    ++o.samples;
    if (ChannelMonC::sample(v, unused, bit) & ChannelMonC::SAMPLE_START_SYMBOL) {
      o.detected = true;
      break;
    }
  }
  o.after = v;
  return start_outcomes.emplace(key, o).first->second;
}

// Takes the trial through the start symbol of the next frame it hears, in
// one step where the case is known (see StartOutcome); otherwise leaves it
// where it is, for the sample-by-sample path.
// Whether frame `h` reaches mote `m` with its start symbol as sent.
bool start_symbol_clean(const Heard& h, int m) {
  if (h.flip == 0) return true;
  if (h.flip >= 100000) return false;
  (void)inverted(h, m, 0);
  return h.flips.next >= static_cast<uint32_t>(kStartSymbolTicks / kBit);
}

template <typename Note>
void through_start_symbol(int m, LazyChannelMonitor& trial, ChannelMonC::Vars& v, const std::vector<Heard>& heard,
                          Note&& note) {
  if (sample_by_sample) return;
  const Heard* f = nullptr;
  for (const Heard& h : heard) {
    if (h.kind == Transmission::FRAME && h.start + SAMPLE_RATE > trial.next_sample() &&
        (f == nullptr || h.start < f->start) && start_symbol_clean(h, m)) {
      f = &h;
    }
  }
  if (f == nullptr || f->end < f->start + kStartSymbolTicks) return;
  const int64_t from = std::min(trial.next_sample(), f->start);
  for (const Heard& h : heard) {
    if (&h != f && h.end > from && h.start < f->start + kStartSymbolTicks) return;
  }
  bool stopped = false;
  if (f->start > trial.next_sample()) {
    trial.advance_on(f->start - 1, HeardCursor(heard, m), [&](int64_t tick, ChannelMonC::Sample done) {
      stopped = stopped || (done & ChannelMonC::SAMPLE_STOPS);
      note(tick, done);
    });
  }
  if (stopped || !trial.running() || v.CM_state != ChannelMonC::IDLE_STATE) return;
  const int64_t offset = trial.next_sample() - f->start;
  if (offset < 0 || offset >= SAMPLE_RATE) return;
  const StartOutcome& o = start_outcome(offset, v);
  const int16_t waiting = v.CM_waiting;
  if (waiting != -1 && waiting - 1 <= o.samples) return;  // a decision could fall inside
  v = o.after;
  v.CM_waiting = waiting == -1 ? -1 : static_cast<int16_t>(waiting - o.idle_samples);
  const int64_t last = trial.next_sample() + SAMPLE_RATE * (o.samples - 1);
  trial.jump(last + SAMPLE_RATE, !o.detected, static_cast<uint64_t>(o.samples));
  if (o.detected) note(last, ChannelMonC::SAMPLE_START_SYMBOL);
}

// Where no link inverts bits, every mote that hears the same transmissions
// hears the same channel, and a monitor's run through a busy stretch depends
// only on where its samples fall and on its registers, not on a waiting
// send: a decision that finds the channel busy draws a new wait and changes
// nothing else. Motes with the same sample phase share the run: it is worked
// out once, with every IDLE_STATE sample kept, and each mote then looks only
// at its own decisions in it.
//
// An IDLE_STATE sample is kept in one word: the monitor's registers before
// it (its state is IDLE_STATE, and no send waits in the run), what it heard
// and its place in the run.
struct IdleSample {
  uint64_t word;

  static IdleSample of(const ChannelMonC::Vars& before, int32_t index, uint8_t bit) {
    return IdleSample{static_cast<uint64_t>(before.CM_search[0]) | (static_cast<uint64_t>(before.CM_search[1]) << 16) |
                      (static_cast<uint64_t>(before.CM_startSymBits) << 32) |
                      (static_cast<uint64_t>(before.CM_lastBit) << 40) | (static_cast<uint64_t>(bit & 1) << 48) |
                      (static_cast<uint64_t>(index) << 52)};
  }
  // The monitor before the sample, with `waiting`.
  ChannelMonC::Vars before(int16_t waiting) const {
    ChannelMonC::Vars v{};
    v.CM_search[0] = static_cast<uint16_t>(word);
    v.CM_search[1] = static_cast<uint16_t>(word >> 16);
    v.CM_state = ChannelMonC::IDLE_STATE;
    v.CM_startSymBits = static_cast<uint8_t>(word >> 32);
    v.CM_lastBit = static_cast<uint8_t>(word >> 40);
    v.CM_waiting = waiting;
    return v;
  }
  uint8_t bit() const { return static_cast<uint8_t>((word >> 48) & 1); }
  int32_t index() const { return static_cast<int32_t>(word >> 52); }
};
struct SharedRun {
  // The case: the channel's keys, the first sample, the last tick and the
  // registers.
  uint64_t channel[2] = {0, 0};
  int64_t until = -1;
  uint64_t regs = 0;
  ChannelMonC::Vars after{};
  int64_t first = 0;         // the run's first sample
  int64_t next = 0;          // the monitor's next sample after the run
  int64_t stop_tick = 0;
  int32_t samples = 0;
  ChannelMonC::Sample stop = 0;  // the result that ended it, if any
  // The first `idles` entries; the vector only grows.
  std::vector<IdleSample> idle;
  size_t idles = 0;
};
constexpr size_t kSharedRuns = 1024;
constexpr int32_t kSharedRunSamples = 2048;  // longer stretches are run by each mote
std::vector<SharedRun> shared_runs;

// Runs `trial` (its variables `v`, its random register `random`) to `until`
// through the clean channel `heard` by way of the kept runs; false if the
// case does not allow it (the caller runs it).
template <typename Note>
bool shared_run(int m, LazyChannelMonitor& trial, ChannelMonC::Vars& v, RandomLFSR::Vars& random,
                const std::vector<Heard>& heard, int64_t until, Note&& note) {
  if (sample_by_sample || heard.empty() || !trial.running() || until < trial.next_sample()) return false;
  if ((until - trial.next_sample()) / SAMPLE_RATE >= kSharedRunSamples) return false;
  const HeardKey& hk = key_of(heard);
  if (!hk.clean) return false;
  const int64_t first = trial.next_sample();
  const uint64_t regs = static_cast<uint64_t>(v.CM_search[0]) | (static_cast<uint64_t>(v.CM_search[1]) << 16) |
                        (static_cast<uint64_t>(static_cast<uint8_t>(v.CM_state)) << 32) |
                        (static_cast<uint64_t>(v.CM_lastBit) << 40) | (static_cast<uint64_t>(v.CM_startSymBits) << 48);
  SharedRun& r = shared_runs[mix(hk.a ^ static_cast<uint64_t>(first) ^ (static_cast<uint64_t>(until) << 21) ^ regs) %
                             kSharedRuns];
  if (r.channel[0] != hk.a || r.channel[1] != hk.b || r.first != first || r.until != until || r.regs != regs) {
    // The run, sample by sample, with no send waiting.
    r.channel[0] = hk.a;
    r.channel[1] = hk.b;
    r.until = until;
    r.regs = regs;
    r.idles = 0;
    const auto most = static_cast<size_t>((until - trial.next_sample()) / SAMPLE_RATE + 1);
    if (r.idle.size() < most) r.idle.resize(most);
    IdleSample* const idle = r.idle.data();
    r.stop = 0;
    r.first = trial.next_sample();
    ChannelMonC::Vars cv = v;
    cv.CM_waiting = -1;
    RandomLFSR::Vars unused{};
    int32_t j = 0;
    int64_t t = r.first;
    HeardCursor channel(heard, m);
    uint64_t word = 0;  // what the samples from t on hear, a word at a time
    int in_word = 0;
    int used = 0;
    for (; t <= until; t += SAMPLE_RATE, ++j) {
      if (used == in_word) {
        in_word = static_cast<int>(std::min<int64_t>(64, (until - t) / SAMPLE_RATE + 1));
        word = channel.word(t, SAMPLE_RATE, in_word);
        used = 0;
      }
      const auto bit = static_cast<uint8_t>((word >> (in_word - 1 - used++)) & 1);
      if (cv.CM_state == ChannelMonC::IDLE_STATE) idle[r.idles++] = IdleSample::of(cv, j, bit);
      const ChannelMonC::Sample done = ChannelMonC::sample(cv, unused, bit);
      if (done & ChannelMonC::SAMPLE_STOPS) {
        r.stop = done;
        r.stop_tick = t;
        t += SAMPLE_RATE;
        ++j;
        break;
      }
    }
    r.after = cv;
    r.next = t;
    r.samples = j;
  }
  // This mote's own decisions inside the run.
  int16_t waiting = v.CM_waiting;
  if (waiting != -1) {
    // Each IDLE_STATE sample counts the wait down; the one that finds it at
    // 2 decides.
    size_t i = 0;
    for (;;) {
      const size_t at = i + static_cast<size_t>(std::max<int>(waiting - 2, 0));
      if (at >= r.idles) {
        waiting = static_cast<int16_t>(waiting - static_cast<int>(r.idles - i));
        break;
      }
      const IdleSample s = r.idle[at];
      ChannelMonC::Vars x = s.before(std::min<int16_t>(waiting, 2));
      const ChannelMonC::Sample done = ChannelMonC::sample(x, random, s.bit());
      if (done & ChannelMonC::SAMPLE_IDLE_DETECTED) {
        v = x;
        const int64_t tick = r.first + SAMPLE_RATE * s.index();
        trial.jump(tick + SAMPLE_RATE, false, static_cast<uint64_t>(s.index()) + 1);
        note(tick, done);
        return true;
      }
      waiting = x.CM_waiting;  // busy: a new wait
      i = at + 1;
    }
  }
  v = r.after;
  v.CM_waiting = waiting;
  trial.jump(r.next, r.stop == 0, static_cast<uint64_t>(r.samples));
  if (r.stop != 0) note(r.stop_tick, r.stop);
  return true;
}

// Takes mote `m`'s monitor to `until` over what it hears: shared where the
// channel is clean, sample by sample otherwise.
template <typename Note>
void commit_to(int m, int64_t until, const std::vector<Heard>& heard, Note&& note) {
  Mote& M = motes[m];
  if (all_clean && shared_run(m, M.mon, ChannelMonC::vars[m], RandomLFSR::vars[m], heard, until, note)) return;
  M.mon.advance_on(until, HeardCursor(heard, m), note);
}

// The frame a start symbol detected at `tick` in what `heard` holds aligns
// on: the one on then that began last. In one cell the motes of one sample
// phase detect at the same tick in the same list, so the answer is kept by
// list and tick.
struct AlignedFrame {
  uint64_t list = 0;  // the cell's list as built (0: none)
  int64_t tick = 0;
  Transmission* frame = nullptr;
};
std::array<AlignedFrame, 256> aligned_frames;

Transmission* aligned_frame(const std::vector<Heard>& heard, int64_t tick) {
  AlignedFrame* kept = nullptr;
  if (&heard == &cell_heard && !sample_by_sample) {
    kept = &aligned_frames[mix(cell_built ^ static_cast<uint64_t>(tick)) % aligned_frames.size()];
    if (kept->list == cell_built && kept->tick == tick) return kept->frame;
  }
  Transmission* f = nullptr;
  for (const Heard& h : heard) {
    if (h.kind != Transmission::FRAME || h.start > tick || h.end <= tick) continue;
    if (f == nullptr || h.start > f->start) f = const_cast<Transmission*>(h.tx);
  }
  if (kept != nullptr) *kept = AlignedFrame{cell_built, tick, f};
  return f;
}

// Works out mote `m`'s next monitor result from the transmissions known at
// `now`: first the samples before now, which nothing unknown can change, then
// a trial ahead until the result (or its reach).
void work_out(int m, int64_t now);

void look_ahead(int m, int64_t now) {
  Mote& M = motes[m];
  adopt_trial(m, now);
  const bool queued = M.pending == Pending::SEND || M.pending == Pending::CONTINUE;
  cancel_pending(M, true);
  work_out(m, now);
  if (queued && M.pending != Pending::SEND && M.pending != Pending::CONTINUE) decisions.remove(m);
}

// look_ahead's work once the pending result is dropped (its decision, if
// one is queued, is moved when the new result is one too).
void work_out(int m, int64_t now) {
  Mote& M = motes[m];
  auto schedule_decision = [&](int64_t tick) {
    decisions.set(m, tick);
    arm_decisions();
  };
  if (!M.mon.running()) return;
  ++stats.trials;
  const std::vector<Heard>& heard = heard_by(m, M.mon.next_sample());
  if (variant_no_sync_loss && &heard == &scratch) {
    for (Heard& h : scratch) {
      if (h.kind == Transmission::FRAME) h.flip = 0;
    }
    ++scratch_version;
  }
  const uint64_t before = M.mon.samples_taken();
  bool stopped = false;
  int64_t stop_tick = 0;
  ChannelMonC::Sample stop_kind = 0;
  auto note = [&](int64_t tick, ChannelMonC::Sample done) {
    if (done & ChannelMonC::SAMPLE_STOPS) {
      stopped = true;
      stop_tick = tick;
      stop_kind = done;
    }
  };
  // Where runs are shared the trial starts from the monitor itself, so one
  // shared run serves the samples before now and those after; elsewhere the
  // monitor is first brought up to now.
  if (!all_clean) commit_to(m, now - 1, heard, note);
  M.trial = M.mon.on(M.trial_vars, M.trial_random);
  stats.samples += M.mon.samples_taken() - before;
  if (stopped) {
    // A result before now cannot be (its event would have come): take it now.
    stop_tick = now;
  } else {
    const int64_t reach = now + kTrialReach;
    int64_t heard_until = now;
    if (&heard == &cell_heard) {
      heard_until = std::max(heard_until, cell_heard_until);
    } else {
      for (const Heard& h : heard) heard_until = std::max(heard_until, h.end);
    }
    const bool waiting = M.trial_vars.CM_waiting != -1;
    const bool beyond = waiting || heard_until > reach;
    const int64_t until = beyond ? reach : heard_until;
    if (!(all_clean && shared_run(m, M.trial, M.trial_vars, M.trial_random, heard, std::min(until, heard_until), note))) {
      through_start_symbol(m, M.trial, M.trial_vars, heard, note);
    }
    if (!stopped) M.trial.advance_on(until, HeardCursor(heard, m), note);
    stats.samples += M.trial.samples_taken() - M.mon.samples_taken();
    if (stopped && stop_tick < now) stop_tick = now;  // due before now: taken now
    if (!stopped) {
      if (beyond) {
        M.pending = Pending::CONTINUE;
        M.pending_tick = until;
        schedule_decision(until);
      } else {
        M.trial_kept = true;
      }
      return;
    }
  }
  M.pending_tick = stop_tick;
  if (stop_kind & ChannelMonC::SAMPLE_IDLE_DETECTED) {
    M.pending = Pending::SEND;
    schedule_decision(stop_tick);
    return;
  }
  // A start symbol: the reception is worked out now and shares its frame's
  // verdict event; nothing happens at the detection tick itself that another
  // mote could see.
  M.pending = Pending::DETECT;
  ++stats.detections;
  M.rx = true;
  M.rx_detect = stop_tick;
  M.rx_clock = INT64_MIN;
  M.rx_frame = aligned_frame(heard, stop_tick);
  evaluate_reception(m, variant_no_sync_loss ? nullptr : &heard);
}

// Whether mote `m`'s monitor hears the acknowledgement burst `t` (from
// `from` on) as silence at every one of its samples, so that what it worked
// out without the burst stands. The burst's bits alternate 0 and 1 every bit
// time and the monitor samples every two: at half the sample phases it hears
// only the 0s, unless a lossy link inverts one of them.
bool silent_burst(int m, const Transmission* t, int64_t from, uint32_t slot) {
  if (t == nullptr || t->kind != Transmission::ACK) return false;
  const int64_t phase = motes[m].mon.next_sample();
  auto first_sample = [phase](int64_t at) {
    return at + ((phase - at) % SAMPLE_RATE + SAMPLE_RATE) % SAMPLE_RATE;
  };
  if (all_clean && !t->cut) return first_sample(t->start) - t->start < kBit;
  static std::vector<Heard> burst;
  burst.clear();
  add_heard_of(m, t, from, burst, slot);
  for (const Heard& h : burst) {
    if (h.pattern == kAckByte && first_sample(h.start) - h.start >= kBit) return false;
    for (int64_t s = first_sample(h.start); s < h.end; s += 64 * SAMPLE_RATE) {
      const int n = static_cast<int>(std::min<int64_t>(64, (h.end - 1 - s) / SAMPLE_RATE + 1));
      FlipStream stream = h.flips;
      if (word_of(h, stream, m, s, SAMPLE_RATE, n) != 0) return false;
    }
  }
  return true;
}

// Mote `m` hears something new from tick `from` on: `t`, or a change to it
// (`slot`: see hearer).
void news_for(int m, int64_t from, int64_t now, const Transmission* t = nullptr, uint32_t slot = kNoSlot) {
  Mote& M = motes[m];
  settle(m, now);
  if (M.pending == Pending::DETECT) {
    if (from <= M.pending_tick) {
      look_ahead(m, now);
    } else if (from <= M.rx_verdict) {
      evaluate_reception(m, nullptr, from);
    }
    return;
  }
  if (M.rx) {
    if (from <= M.rx_verdict) evaluate_reception(m, nullptr, from);
    return;
  }
  if (!M.mon.running() || silent_burst(m, t, from, slot)) return;
  if (M.pending == Pending::NONE || M.pending_tick >= from) look_ahead(m, now);
}

// Works out who hears which members of burst `t` over lossy links, once
// (what collect would find for each mote, but for the members' `until`).
std::vector<uint32_t> view_slot;
std::vector<uint32_t> view_slot_stamp;
uint32_t view_stamp = 0;
struct ViewEntry {
  uint32_t slot;
  uint32_t member;
  int32_t flip;
};
std::vector<ViewEntry> view_entries;

void view_burst(Transmission* t) {
  t->viewed = false;
  t->hearers.clear();
  t->hearing.clear();
  t->hearer_of.clear();
  if (++view_stamp == 0) {
    std::fill(view_slot_stamp.begin(), view_slot_stamp.end(), 0);
    view_stamp = 1;
  }
  // A slot for each mote a member has a link to, in the order of first
  // sight, and its entries as they come; then the entries placed by slot,
  // each slot's in member order.
  view_entries.clear();
  for (size_t i = 0; i < t->members.size(); ++i) {
    const AckMember& a = t->members[i];
    for (const auto& [m, f] : receiver_links[static_cast<size_t>(a.mote)]) {
      if (view_slot_stamp[static_cast<size_t>(m)] != view_stamp) {
        view_slot_stamp[static_cast<size_t>(m)] = view_stamp;
        view_slot[static_cast<size_t>(m)] = static_cast<uint32_t>(t->hearers.size());
        t->hearers.push_back(Transmission::Hearer{m, 0, 0, false, false, false, 0});
      }
      const uint32_t slot = view_slot[static_cast<size_t>(m)];
      Transmission::Hearer& h = t->hearers[slot];
      if (f == 0 && a.until >= t->end) {
        if (a.pattern == kAckByte) h.clean = true;
        continue;
      }
      if (f == 0 && a.pattern != kAckByte) continue;
      ++h.count;
      view_entries.push_back(ViewEntry{slot, static_cast<uint32_t>(i), f});
    }
  }
  uint32_t at = 0;
  for (Transmission::Hearer& h : t->hearers) {
    h.first = at;
    at += h.count;
    h.count = 0;
  }
  t->hearing.resize(at);
  for (const ViewEntry& e : view_entries) {
    Transmission::Hearer& h = t->hearers[e.slot];
    t->hearing[h.first + h.count++] = {e.member, e.flip};
  }
  for (uint32_t slot = 0; slot < t->hearers.size(); ++slot) {
    const Transmission::Hearer& h = t->hearers[slot];
    if (h.count > 0 || h.clean) t->hearer_of.emplace_back(h.mote, slot);
  }
  t->hearer_of_sorted = false;
  t->viewed = true;
}

// Tells every mote that hears `t` about it, from tick `from` on; a new
// transmission goes into the inbox of every mote it reaches.
void announce(Transmission* t, int64_t from, bool fresh) {
  const int64_t now = kes_state.kes_time;
  t->announced = true;
  ++cell_version;
  auto reach = [&](int m, int32_t flip = -1, uint32_t slot = kNoSlot) {
    if (fresh && !cell) inbox[m].push_back(Delivered{t, t->id, flip, slot});
    const Mote& M = motes[m];
    if (kes_state.moteOn[m] && (M.rx || M.mon.running())) news_for(m, from, now, t, slot);
  };
  if (t->kind == Transmission::STUCK) {
    if (cell) {
      for (int m = 0; m < num_motes; ++m) reach(m);
    } else {
      for (const int32_t m : t->stuck_hearers) reach(m, 0);
    }
    return;
  }
  if (t->kind != Transmission::ACK) {
    for (const auto& [m, f] : receiver_links[static_cast<size_t>(t->sender)]) reach(m, f);
    return;
  }
  size_t links = 0;
  for (const AckMember& a : t->members) links += receivers[static_cast<size_t>(a.mote)].size();
  if (links > 2 * static_cast<size_t>(num_motes)) {
    for (int m = 0; m < num_motes; ++m) {
      if (hears(m, t)) reach(m);
    }
    return;
  }
  // Few members: their links, each mote once.
  if (!cell && !(all_clean && !t->cut)) {
    view_burst(t);
    for (size_t slot = 0; slot < t->hearers.size(); ++slot) {
      const Transmission::Hearer& h = t->hearers[slot];
      if (h.count > 0 || h.clean) reach(h.mote, -1, static_cast<uint32_t>(slot));
    }
    return;
  }
  if (++stamp_now == 0) {
    std::fill(stamp.begin(), stamp.end(), 0);
    stamp_now = 1;
  }
  for (const AckMember& a : t->members) {
    for (const int32_t m : receivers[static_cast<size_t>(a.mote)]) {
      if (stamp[static_cast<size_t>(m)] == stamp_now) continue;
      stamp[static_cast<size_t>(m)] = stamp_now;
      if (hears(m, t)) reach(m);
    }
  }
}

// Brings every running monitor up to `now` and forgets what no one can
// hear any more.
void sweep(int64_t now) {
  if (now - last_sweep < kSweepEvery) return;
  last_sweep = now;
  for (int m = 0; m < num_motes; ++m) {
    Mote& M = motes[m];
    if (!kes_state.moteOn[m]) continue;
    settle(m, now);
    adopt_trial(m, now);
    if (!M.mon.running() || M.pending == Pending::DETECT || M.mon.next_sample() >= now) continue;
    const std::vector<Heard>& heard = heard_by(m, M.mon.next_sample());
    const uint64_t before = M.mon.samples_taken();
    bool stopped = false;
    commit_to(m, now - 1, heard,
              [&](int64_t, ChannelMonC::Sample done) { stopped = stopped || (done & ChannelMonC::SAMPLE_STOPS); });
    stats.samples += M.mon.samples_taken() - before;
    if (stopped) look_ahead(m, now);  // not expected: the result was due
  }
  size_t kept = 0;
  for (Transmission* t : on_air) {
    if (t->end < now - kKeepAfterEnd) {
      spare_transmissions.push_back(t);
    } else {
      on_air[kept++] = t;
    }
  }
  if (kept != on_air.size()) ++cell_version;
  on_air.resize(kept);
}

// --- power lines -----------------------------------------------------------

// The radio's power changes that fall between the model's events, where the
// bit model's radio switches: a sender to receiving at its last bit, a
// receiver to sending one byte after its verdict. Each is noted when it
// becomes known and printed with its own tick once due: before any later
// power line of the mote (PowerStateM asks), at the model's next event for
// the mote, or at the end of the run. So a mote's lines stay in time order
// with no event of their own, and what the motes do is the same with or
// without -p.
void note_line(Mote& M, int64_t at, bool tx) {
  M.line_at = at;
  M.line_tx = tx;
}

void print_due_line(int m, int64_t upto) {
  Mote& M = motes[m];
  if (M.line_at > upto) return;
  const int64_t at = M.line_at;
  M.line_at = kNever;
  const int current = kes_state.current_node;
  kes_set_current_node(m);
  if (M.line_tx) {
    PowerStateM::PowerState_radioTxModeAt(at);
  } else {
    PowerStateM::PowerState_radioRxModeAt(at);
  }
  kes_set_current_node(current);
}

void due_lines(int mote, int64_t upto) {
  if (kes_state.radioModel != VARNEL_RADIO_MODEL_PACKET) return;
  if (mote >= 0) {
    if (mote < num_motes) print_due_line(mote, upto);
    return;
  }
  for (int m = 0; m < num_motes; ++m) print_due_line(m, upto);
}

// --- sending ---------------------------------------------------------------

// The mote's stuck carrier, if it is still on at `now` (or cut at a tick
// still to come).
Transmission* stuck_of(Mote& M, int64_t now) {
  if (M.stuck == nullptr) return nullptr;
  if (M.stuck->id != M.stuck_id || M.stuck->end <= now) {
    M.stuck = nullptr;
    return nullptr;
  }
  return M.stuck;
}

// The mote's next bit event, due at `at`, ends its stuck carrier: every bit
// event first stops what the mote drove, whether it then sends or receives.
void cut_stuck(int m, int64_t at) {
  Transmission* s = stuck_of(motes[m], kes_state.kes_time);
  if (s == nullptr || s->end == at) return;
  const int64_t from = std::min(s->end, at);
  s->end = at;
  announce(s, from, false);
}

// The bit event that was to end the stuck carrier does not come (the mote
// was switched off first, or a detection worked out ahead did not happen):
// the carrier stays on.
void keep_stuck(int m) {
  Transmission* s = stuck_of(motes[m], kes_state.kes_time);
  if (s == nullptr || s->end == kNever) return;
  const int64_t from = s->end;
  s->end = kNever;
  announce(s, from, false);
}

// A byte's bits 7, 5, 3 and 1 (high nibble) and 6, 4, 2 and 0 (low one).
constexpr std::array<uint8_t, 256> byte_halves = [] {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    int even = 0;
    int odd = 0;
    for (int i = 7; i >= 1; i -= 2) {
      even = (even << 1) | ((b >> i) & 1);
      odd = (odd << 1) | ((b >> (i - 1)) & 1);
    }
    table[static_cast<size_t>(b)] = static_cast<uint8_t>((even << 4) | odd);
  }
  return table;
}();

// The channel was quiet at the decision: the frame goes.
void start_frame(int m, int64_t now) {
  KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
  if (v.send_state != 1) return;  // no send waits: the monitor stays off
  KES_MsgPtr msg = v.send_ptr;
  const auto* raw = reinterpret_cast<const uint8_t*>(msg);
  const int length = std::min<int>(msg->length, DATA_LENGTH);
  uint16_t crc = 0;
  for (int i = 0; i < length + 5; ++i) crc = crc_byte(raw[i], crc);
  msg->crc = crc;
  msg->time = static_cast<uint16_t>(now);
  v.send_state = 0;
  v.state = KoruHighSpeedRadioM::TRANSMITTING;
  v.msg_length = static_cast<int8_t>(length + 5);
  v.calc_crc = crc;

  cut_stuck(m, now + kBit);
  Transmission* t = new_transmission(Transmission::FRAME);
  t->sender = m;
  t->length = static_cast<uint8_t>(length);
  std::memcpy(t->record.data(), raw, MSG_DATA_SIZE);
  int n = 0;
  for (const uint8_t b : KESH_KHSR_start) t->bits[static_cast<size_t>(n++)] = b;
  auto put = [&](uint8_t byte) {
    const SecDedEncoding::CodedByte c = SecDedEncoding::encode_byte(byte);
    t->bits[static_cast<size_t>(n++)] = c.check;
    t->bits[static_cast<size_t>(n++)] = c.high;
    t->bits[static_cast<size_t>(n++)] = c.low;
  };
  for (int i = 0; i < length + 5; ++i) put(raw[i]);
  put(raw[kCrcOffset]);
  put(raw[kCrcOffset + 1]);
  t->bits[static_cast<size_t>(n++)] = 0xFF;
  t->bits[static_cast<size_t>(n++)] = 0xFF;
  t->nbits = 8 * n;
  for (auto& half : t->halves) half.fill(0);
  // Each byte gives four bits to each half, its even bits (7, 5, 3, 1) to
  // the first and its odd ones to the second, most significant first.
  for (int j = 0; j < n; ++j) {
    const uint8_t b = t->bits[static_cast<size_t>(j)];
    const int shift = 60 - 4 * (j & 15);
    t->halves[0][static_cast<size_t>(j >> 4)] |= static_cast<uint64_t>(byte_halves[b] >> 4) << shift;
    t->halves[1][static_cast<size_t>(j >> 4)] |= static_cast<uint64_t>(byte_halves[b] & 15) << shift;
  }
  t->start = now + kBit;
  const int64_t last_edge = now + kByte * n;
  t->end = last_edge + kBit + kLastBitExtra;
  t->verdict = now + kByte * (n - kPulseBytes) + 19;
  Mote& M = motes[m];
  M.sending = t;
  ++M.tx_gen;
  ++stats.frames;
  PowerStateM::PowerState_radioTxMode();
  note_line(M, last_edge, false);
  schedule(event_packet_tx_done_handle, m, last_edge + kTxDoneAfterLastBit, M.tx_gen, t, false);
  announce(t, t->start, true);
}

// Whether sender `m`, its last bit edge at `last_edge`, hears an
// acknowledgement: what it samples then is the OR of every burst and frame
// on the air at it, each over its own link, so a burst an acknowledging
// receiver drives still fails where that link inverts one of the bits
// judged, or where a neighbour that did not acknowledge, or another frame,
// drives a 1 into one of its gaps.
bool hears_ack(int m, int64_t last_edge) {
  const int64_t first = last_edge + kAckJudgedFrom;
  collect(m, first, scratch);
  HeardCursor channel(scratch, m);
  uint8_t got = 0;
  for (int i = 0; i < kAckJudgedBits; ++i) got = static_cast<uint8_t>((got << 1) | channel.bit(first + i * kBit));
  return got == (kAckByte & 0x7F);
}

// --- event handlers --------------------------------------------------------

}  // namespace
}  // namespace PacketRadio

using namespace PacketRadio;

void event_packet_decision_handle(event_t* e, KES_state* state) {
  const int64_t now = state->kes_time;
  const bool current = e == decision_event;
  finish(e);
  if (!current) return;  // lapsed: an earlier decision took its place
  decision_event = nullptr;
  check_links();
  sweep(now);
  while (!decisions.empty() && decisions.first_tick() <= now) {
    const int m = decisions.first_mote();
    decisions.remove(m);
    Mote& M = motes[m];
    if (!kes_state.moteOn[m]) continue;
    kes_set_current_node(m);
    const Pending what = M.pending;
    ChannelMonC::vars[m] = M.trial_vars;
    RandomLFSR::vars[m] = M.trial_random;
    M.mon.follow(M.trial);
    M.pending = Pending::NONE;
    ++M.pending_gen;
    if (what == Pending::SEND) {
      start_frame(m, now);
    } else {
      look_ahead(m, now);
    }
    drain_tasks();
  }
  arm_decisions();
}

void event_packet_tx_done_handle(event_t* e, KES_state* state) {
  const int m = e->mote;
  auto* d = static_cast<EventData*>(e->data);
  const uint32_t gen = d->gen;
  auto* t = static_cast<Transmission*>(d->ptr);
  finish(e);
  Mote& M = motes[m];
  if (gen != M.tx_gen || M.sending != t) return;
  check_links();
  sweep(state->kes_time);
  M.sending = nullptr;
  KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
  v.send_ptr->ack = hears_ack(m, t->end - kBit - kLastBitExtra) ? 1 : 0;
  v.state = KoruHighSpeedRadioM::IDLE_STATE;
  print_due_line(m, state->kes_time);
  PowerStateM::PowerState_radioRxMode();
  monitor_start_symbol_search();
  (void)KES_post(KoruHighSpeedRadioM::packetSent);
}

void event_packet_verdict_handle(event_t* e, KES_state* state) {
  auto* b = static_cast<Batch*>(static_cast<EventData*>(e->data)->ptr);
  const int64_t now = state->kes_time;
  check_links();
  sweep(now);
  verdicts_due.erase(std::find(verdicts_due.begin(), verdicts_due.end(), b));
  Transmission* ack = nullptr;
  size_t kept = 0;
  for (size_t i = 0; i < b->members.size(); ++i) {
    const auto [m, gen] = b->members[i];
    Mote& M = motes[m];
    if (!kes_state.moteOn[m]) continue;
    settle(m, now);
    if (M.rx_gen != gen || !M.rx || M.pending == Pending::DETECT || M.rx_verdict != now) continue;
    b->members[kept++] = b->members[i];
    M.rx = false;
    KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
    auto* rec = reinterpret_cast<uint8_t*>(v.rec_ptr);
    const int body = M.rx_length + 5;
    // The body as far as it was decoded, then the CRC's bytes.
    const int head = std::min<int>(M.rx_decoded, body);
    std::memcpy(rec, M.rx_bytes.data(), static_cast<size_t>(head));
    if (M.rx_decoded > body) {
      std::memcpy(rec + kCrcOffset, M.rx_bytes.data() + kCrcOffset, static_cast<size_t>(M.rx_decoded - body));
    }
    uint8_t pattern = 0;
    if (M.rx_ok) {
      v.rec_ptr->crc = 1;
      if (v.rec_ptr->addr == static_cast<uint16_t>(m) || v.rec_ptr->addr == KES_BCAST_ADDR) pattern = kAckByte;
    } else {
      v.rec_ptr->crc = 0;
      ++stats.crc_failures;
    }
    v.state = KoruHighSpeedRadioM::ACK_SEND_STATE;
    if (pattern == kAckByte) ++stats.acks;
    if (ack == nullptr) {
      ack = new_transmission(Transmission::ACK);
      ack->start = now + kAckStart;
      ack->nbits = kAckBits;
      ack->end = ack->start + kAckBits * kBit;
    }
    ack->members.push_back(AckMember{m, pattern, kNever});
    if (pattern == kAckByte) ack->ackers.push_back(m);
    M.acking = ack;
    kes_set_current_node(m);
    note_line(M, now + kAckSending, true);
  }
  b->members.resize(kept);
  if (ack == nullptr) {
    finish(e);
    spare_batches.push_back(b);
    return;
  }
  b->ack = ack;
  b->tick = now + kRxDone;
  announce(ack, ack->start, true);
  e->time = b->tick;
  e->handle = event_packet_rx_done_handle;
  queue_insert_event(&state->queue, e);
}

void event_packet_rx_done_handle(event_t* e, KES_state* state) {
  auto* b = static_cast<Batch*>(static_cast<EventData*>(e->data)->ptr);
  check_links();
  sweep(state->kes_time);
  for (const auto& [m, gen] : b->members) {
    Mote& M = motes[m];
    if (M.rx_gen != gen || !kes_state.moteOn[m] || M.acking != b->ack) continue;
    M.acking = nullptr;
    M.rx_frame = nullptr;
    print_due_line(m, state->kes_time);
    kes_set_current_node(m);
    PowerStateM::PowerState_radioRxMode();
    (void)KES_post(KoruHighSpeedRadioM::packetReceived);
    drain_tasks();
  }
  finish(e);
  spare_batches.push_back(b);
}

namespace PacketRadio {

// --- the monitor's operations ----------------------------------------------

void monitor_init() {
  const int m = kes_state.current_node;
  Mote& M = motes[m];
  cancel_pending(M);
  if (M.rx) leave_reception(M);
  M.mon.init(kes_state.kes_time);
  check_links();
  look_ahead(m, kes_state.kes_time);
}

void monitor_start_symbol_search() {
  const int m = kes_state.current_node;
  Mote& M = motes[m];
  settle(m, kes_state.kes_time);
  cancel_pending(M);
  M.mon.start_symbol_search(kes_state.kes_time);
  check_links();
  look_ahead(m, kes_state.kes_time);
}

void monitor_stop() {
  const int m = kes_state.current_node;
  Mote& M = motes[m];
  settle(m, kes_state.kes_time);
  cancel_pending(M);
  M.mon.stop();
}

// Whether mote m's sample at tick `now` comes before its send's wait is drawn.
bool sample_before_send(int m, int64_t now) {
  return (mix(seed_key ^ mix(static_cast<uint64_t>(m) ^ 0x73656e64ull) ^ static_cast<uint64_t>(now)) >> 63) != 0;
}

void monitor_mac_delay() {
  const int m = kes_state.current_node;
  const int64_t now = kes_state.kes_time;
  Mote& M = motes[m];
  check_links();
  settle(m, now);
  adopt_trial(m, now);
  if (M.pending == Pending::DETECT) cancel_pending(M);
  if (M.mon.running()) {
    // The samples before now are taken before the wait is drawn. One due
    // now is taken before it or after it by a draw: the bit model handles
    // the sample event of this tick and the event that leads to the send
    // (a reading's conversion, a timer) in the order its queue happens to
    // hold them, either way about equally often.
    const std::vector<Heard>& heard = heard_by(m, M.mon.next_sample());
    bool stopped = false;
    commit_to(m, now - 1, heard,
              [&](int64_t, ChannelMonC::Sample done) { stopped = stopped || (done & ChannelMonC::SAMPLE_STOPS); });
    if (!stopped && M.mon.running() && M.mon.next_sample() == now && sample_before_send(m, now)) {
      // (A sample that stops the monitor is its pending result, taken above.)
      ChannelMonC::Vars v{};
      RandomLFSR::Vars r{};
      LazyChannelMonitor one = M.mon.on(v, r);
      one.advance_on(now, HeardCursor(heard, m),
                     [&](int64_t, ChannelMonC::Sample done) { stopped = stopped || (done & ChannelMonC::SAMPLE_STOPS); });
      if (!stopped) {
        ChannelMonC::vars[m] = v;
        RandomLFSR::vars[m] = r;
        M.mon.follow(one);
      }
    }
  }
  cancel_pending(M);
  ChannelMonC::mac_delay(ChannelMonC::vars[m], RandomLFSR::vars[m]);
  look_ahead(m, now);
}

void mote_stopped(int m) {
  if (m < 0 || m >= num_motes) return;
  const int64_t now = kes_state.kes_time;
  Mote& M = motes[m];
  check_links();  // the bit left on arrives over the links as they are now
  // What the radio would have switched to later does not happen.
  print_due_line(m, now);
  M.line_at = kNever;
  cancel_pending(M);
  if (M.rx) leave_reception(M);
  M.mon.stop();
  ++M.tx_gen;
  keep_stuck(m);  // a frame not begun yet does not end it
  // A bit driven when the mote stops stays on its links, as each link
  // delivered it: a 1 where it arrived as one (in one cell for every mote,
  // the sender too, which hears the OR of all that is driven).
  Transmission* left = nullptr;
  static std::vector<int32_t> hearers;
  auto leave_carrier = [&](const Transmission* from, uint64_t key, uint8_t pattern, uint8_t bit, uint32_t k) {
    hearers.clear();
    if (cell) {
      if (bit == 0) return;
    } else {
      std::vector<Heard> one;
      for (const auto& [r, f] : receiver_links[static_cast<size_t>(m)]) {
        uint8_t b = bit;
        if (f > 0) {
          one.clear();
          add_heard(one, from, from->end, f, key, pattern);
          FlipStream stream{};
          if (inverted(one[0], stream, r, k)) b ^= 1;
        }
        if (b) hearers.push_back(r);
      }
      if (hearers.empty()) return;
      std::sort(hearers.begin(), hearers.end());
    }
    if (Transmission* old = stuck_of(M, now)) {
      old->end = now;
      announce(old, now, false);
    }
    Transmission* s = new_transmission(Transmission::STUCK);
    s->sender = m;
    s->start = now;
    s->end = kNever;
    s->nbits = 1;
    s->stuck_hearers.assign(hearers.begin(), hearers.end());
    M.stuck = s;
    M.stuck_id = s->id;
    left = s;
  };
  if (Transmission* t = M.sending) {
    M.sending = nullptr;
    if (t->start <= now && now < t->end) {
      const uint32_t k = t->index_at(now);
      leave_carrier(t, t->id << 10, 0, t->frame_bit(k), k);
      t->end = now;
    } else if (now < t->start) {
      t->end = t->start;  // not a bit driven yet
    }
    announce(t, now, false);
  }
  if (Transmission* a = M.acking) {
    M.acking = nullptr;
    for (size_t i = 0; i < a->members.size(); ++i) {
      AckMember& am = a->members[i];
      if (am.mote != m) continue;
      if (a->start <= now && now < a->end) {
        const uint32_t k = a->index_at(now);
        leave_carrier(a, (a->id << 10) | i, am.pattern, am.pattern == kAckByte ? static_cast<uint8_t>(k & 1) : 0, k);
        am.until = now;
      } else if (now < a->start) {
        am.until = a->start;
      }
      a->cut = true;
    }
    announce(a, now, false);
  }
  if (left != nullptr) announce(left, now, true);
}

void init(uint32_t seed) {
  seed_key = mix(0x7061636b65747261ull ^ seed);
  const char* variant = std::getenv("VARNEL_PACKET_VARIANT");
  variant_no_sync_loss = variant != nullptr && std::strcmp(variant, "no-sync-loss") == 0;
  variant_no_collisions = variant != nullptr && std::strcmp(variant, "no-collisions") == 0;
  if (variant != nullptr && !variant_no_sync_loss && !variant_no_collisions) {
    std::fprintf(stderr, "SIM: VARNEL_PACKET_VARIANT must be no-sync-loss or no-collisions, not %s\n", variant);
  }
  num_motes = kes_state.num_nodes;
  PowerStateM::set_due_lines(due_lines);
  for (int m = 0; m < KESNODES; ++m) {
    motes[m] = Mote{};
    motes[m].mon = LazyChannelMonitor(ChannelMonC::vars[m], RandomLFSR::vars[m]);
  }
  for (Transmission* t : on_air) spare_transmissions.push_back(t);
  on_air.clear();
  verdicts_due.clear();
  decisions.reset(kes_state.num_nodes);
  decision_event = nullptr;
  stats = Counters{};
  next_id = 1;
  last_sweep = 0;
  reception_results.assign(kReceptionResults, ReceptionResult{});
  aligned_frames.fill(AlignedFrame{});
  start_outcomes.reserve(4096);
  shared_runs.assign(kSharedRuns, SharedRun{});
  log_keep.assign(100001, 0.0);
  burst_clean_below.assign(100001, 0.0);
  links_by_flip.assign(100001, nullptr);
  scratch.reserve(64);
  for (auto& box : inbox) {
    box.clear();
    box.reserve(32);
  }
  stamp.assign(KESNODES, 0);
  stamp_now = 0;
  view_slot.assign(KESNODES, 0);
  view_slot_stamp.assign(KESNODES, 0);
  view_stamp = 0;
  cell_own_end.assign(KESNODES, INT64_MIN);
  cell_heard.clear();
  cell_heard.reserve(64);
  ++cell_version;
  load_links();
}

const Counters& counters() { return stats; }

void set_sample_by_sample(bool on) { sample_by_sample = on; }

void report() {
  std::fprintf(stderr,
               "PACKET RADIO: %" PRIu64 " frames, %" PRIu64 " detections, %" PRIu64 " fast and %" PRIu64
               " exact receptions, %" PRIu64 " CRC failures, %" PRIu64 " acknowledgements, %" PRIu64
               " samples taken, %" PRIu64 " monitor trials\n",
               stats.frames, stats.detections, stats.fast_receptions, stats.exact_receptions, stats.crc_failures,
               stats.acks, stats.samples, stats.trials);
}

}  // namespace PacketRadio
