// What the packet radio's files share: the transmissions and what a mote
// hears of them (the records and the inline reads of the per-sample path:
// bit_of, word_of, HeardCursor), the per-mote record, the model's state, and
// the functions one file calls in another. Private to
// platform/pc/radio/packet; the model's interface is packet_radio.h.
//
// The model's files, each owning one part of it:
//   heard.cpp        the links as the model reads them, and what a mote hears
//   reception.cpp    receptions: the receive clock, the one draw, the exact decode
//   monitor.cpp      the lazy monitor's results worked out ahead
//   shared_runs.cpp  monitor runs shared by motes that hear one clean channel
//   announce.cpp     new transmissions reaching the motes that hear them
//   power_lines.cpp  radio power lines due between the model's events
//   sending.cpp      frames going out, and the carrier left on
//   handlers.cpp     the model's events
//   decision_queue.h the motes' pending decisions, earliest first
//   packet_radio.cpp the model's entry points, its start and its pools
#pragma once

#include "platform/pc/radio/packet/packet_radio.h"
#include "platform/pc/radio/packet/decision_queue.h"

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

inline uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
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

// Whether bit `k` of source `h` arrives inverted at receiver `r`, by the
// stream `s` (h's own, or a copy of it), the rare case (see inverted).
bool inverted_slow(const Heard& h, FlipStream& s, int r, uint32_t k);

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
inline uint8_t heard_bit(const std::vector<Heard>& heard, int mote, int64_t t) {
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

// The bits `h` drives at receiver `mote` at n ticks t, t + step, ... (all
// inside its span; step a multiple of the bit time, n at most 64), the
// first in bit n - 1. Inversions come from `s`, a copy of h's stream that
// ends where the last tick left it.
inline uint64_t word_of(const Heard& h, FlipStream& s, int mote, int64_t t, int64_t step, int n) {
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

// What each mote has a link from, as it was announced (a record taken back
// into the pool has another id then).
struct Delivered {
  Transmission* t;
  uint64_t id;
  int32_t flip;  // FRAME and STUCK: the link's threshold from the sender (-1: none)
  uint32_t slot;  // ACK: the mote's place among its hearers, if viewed (kNoSlot: none)
};

// What a clean channel holds, as two keys: sums over its transmissions of
// two independent hashes of each (the order of the list does not matter, as
// the OR of what they drive does not). Worked out once per list collected (a
// trial asks for it more than once).
struct HeardKey {
  uint64_t a;
  uint64_t b;
  bool clean;  // no source inverts bits
};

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

constexpr uint32_t kNoSlot = UINT32_MAX;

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

// Runs `trial` (its variables `v`, its random register `random`) to `until`
// through the clean channel `heard` by way of the kept runs; false if the
// case does not allow it (the caller runs it). The result that ended the
// run, if any, in `note_tick` and `note_done` (0: none).
bool run_shared(int m, LazyChannelMonitor& trial, ChannelMonC::Vars& v, RandomLFSR::Vars& random,
                const std::vector<Heard>& heard, int64_t until, int64_t& note_tick, ChannelMonC::Sample& note_done);
// run_shared, with the result that ended the run handed to `note`.
template <typename Note>
bool shared_run(int m, LazyChannelMonitor& trial, ChannelMonC::Vars& v, RandomLFSR::Vars& random,
                const std::vector<Heard>& heard, int64_t until, Note&& note) {
  int64_t tick = 0;
  ChannelMonC::Sample done = 0;
  if (!run_shared(m, trial, v, random, heard, until, tick, done)) return false;
  if (done != 0) note(tick, done);
  return true;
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

struct ViewEntry {
  uint32_t slot;
  uint32_t member;
  int32_t flip;
};

// The packet radio's state, in one record (one instance, `radio`): what is
// on the air and what each mote has heard of it, the links as the model
// reads them, and the results kept for motes that share a case. Only the
// motes' own records are kept apart (see `motes`). init sets both up for a
// run.
struct PacketRadioState {
  // --- the run
  uint64_t seed_key = 0;                     // keys every draw (from the run's seed)
  int num_motes = 0;                         // the motes of the run
  Counters stats;                            // what counters() and report() tell
  // Deliberately wrong variants, which the validation must catch
  // (VARNEL_PACKET_VARIANT): start symbols that never lose synchronisation,
  // or receptions that ignore what overlaps them.
  bool variant_no_sync_loss = false;
  bool variant_no_collisions = false;
  // Every monitor run and reception worked out on its own (see
  // set_sample_by_sample).
  bool sample_by_sample = false;

  // --- the motes
  DecisionQueue decisions;                   // the motes' pending decisions, earliest first
  event_t* decision_event = nullptr;         // the event at the earliest decision, if queued
  int64_t decision_event_tick = 0;           // its tick

  // --- the links as the packet radio reads them
  // Flip threshold per pair (-1: none), by receiver (a mote looks up its
  // links from many senders at once).
  std::vector<int32_t> flips;
  std::vector<std::vector<int32_t>> receivers;  // each sender's receivers
  std::vector<std::vector<std::pair<int32_t, int32_t>>> receiver_links;  // each sender's receivers with their thresholds
  uint32_t links_version = 0;                // the connectivity model's version they were loaded from
  bool all_clean = true;                     // no link inverts bits
  bool cell = false;                         // every mote hears every other cleanly (the simple model)

  // --- the air
  uint64_t next_id = 1;                      // the next transmission's id
  std::vector<Transmission*> on_air;         // transmissions not yet forgotten
  std::vector<Transmission*> spare_transmissions;  // the pool of records forgotten
  std::vector<Batch*> spare_batches;         // the pool of batches done
  std::vector<Batch*> verdicts_due;          // batches whose verdict is still to come
  int64_t last_sweep = 0;                    // the tick of the last sweep
  std::vector<Delivered> inbox[KESNODES];    // per mote: what it has a link from, as announced
  std::vector<uint32_t> stamp;               // per mote: the last announcement that reached it
  uint32_t stamp_now = 0;                    // the announcement going on
  // Who hears which members of a burst over lossy links (view_burst's
  // working space): each mote's slot, the stamp that says it is this
  // burst's, and the entries before they are placed by slot.
  std::vector<uint32_t> view_slot;
  std::vector<uint32_t> view_slot_stamp;
  uint32_t view_stamp = 0;
  std::vector<ViewEntry> view_entries;

  // --- what a mote hears
  std::vector<Heard> scratch;                // scratch for one mote's channel
  uint64_t scratch_version = 0;              // a count of its changes
  HeardKey scratch_key{};                    // its keys (see key_of)
  uint64_t scratch_key_version = 0;          // the scratch_version they were worked out for
  // In one cell every mote hears every transmission on the air but its
  // own, so one list serves every mote that has nothing of its own on the
  // air: it is made again after each announcement (see heard_by).
  std::vector<Heard> cell_heard;
  uint64_t cell_version = 1;                 // changes whenever the list is out of date
  uint64_t cell_built = 0;                   // the cell_version the list was built for
  HeardKey cell_key{};                       // its keys (see key_of)
  uint64_t cell_key_version = 0;             // the cell_built they were worked out for
  std::vector<int64_t> cell_own_end;         // per mote: the end of the last of its own transmissions
  int64_t cell_heard_until = INT64_MIN;      // the end of the last in cell_heard
  std::vector<double> log_keep;              // log(1 - p) of each threshold, made on first use
  // Below this a burst's first draw leaves all of its bits as they are
  // ((1 - p)^40, a hair lower), made on first use.
  std::vector<double> burst_clean_below;

  // --- kept results
  PacketSurvival survival;                   // the survival of a coded packet per link threshold
  std::vector<const PacketSurvival::Link*> links_by_flip;  // the survival figures of a link's threshold, found once
  std::vector<ReceptionResult> reception_results;  // receptions shared by receivers of one clean channel
  std::unordered_map<uint32_t, StartOutcome> start_outcomes;  // a start symbol's outcome per case
  std::vector<SharedRun> shared_runs;        // monitor runs shared by motes of one clean channel
  std::array<AlignedFrame, 256> aligned_frames;  // the frame a cell's detection aligns on, per list and tick
};
extern PacketRadioState radio;
// Each mote's monitor, sending and reception: the one part of the state
// kept apart from the record, so that the compiler can tell a store through
// a mote's record from the rest of the state on the per-sample path (one
// record holding them made the 1000-mote cell a few per cent slower).
extern Mote motes[KESNODES];

inline double uniform(uint64_t key, int r, uint32_t salt) {
  return static_cast<double>(mix(radio.seed_key ^ ~(key << 20) ^ (static_cast<uint64_t>(r) << 10) ^ salt) >> 11) *
         (1.0 / 9007199254740992.0);
}

inline int32_t flip_of(int sender, int receiver) {
  return radio.flips[static_cast<size_t>(receiver) * static_cast<size_t>(radio.num_motes) + static_cast<size_t>(sender)];
}

// The threshold of the link from `a` to `m` (-1: none). In one cell every
// other mote is heard cleanly; there `m` may also be -1, a mote that sends
// nothing.
inline int32_t link_flip(int a, int m) {
  if (radio.cell) return a == m ? -1 : 0;
  return flip_of(a, m);
}

// Takes mote `m`'s monitor to `until` over what it hears: shared where the
// channel is clean, sample by sample otherwise.
template <typename Note>
void commit_to(int m, int64_t until, const std::vector<Heard>& heard, Note&& note) {
  Mote& M = motes[m];
  if (radio.all_clean && shared_run(m, M.mon, ChannelMonC::vars[m], RandomLFSR::vars[m], heard, until, note)) return;
  M.mon.advance_on(until, HeardCursor(heard, m), note);
}

// --- what the files share ---------------------------------------------------

// heard.cpp: the links, and what a mote hears.
const HeardKey& key_of(const std::vector<Heard>& heard);
void load_links();
void check_links();
Transmission::Hearer* hearer(const Transmission* t, int m, uint32_t slot);
void add_heard_of(int m, const Transmission* t, int64_t from, std::vector<Heard>& out, uint32_t slot = kNoSlot);
void build_cell_list();
void collect(int m, int64_t from, std::vector<Heard>& out);
const std::vector<Heard>& heard_by(int m, int64_t from);
bool hears(int m, const Transmission* t);

// reception.cpp: receptions.
void leave_reception(Mote& M);
void join_batch(int m);
void evaluate_reception(int m, const std::vector<Heard>* known = nullptr, int64_t unchanged_before = INT64_MIN);

// monitor.cpp: the lazy monitor's results.
void cancel_pending(Mote& M, bool keep_decision = false);
void adopt_trial(int m, int64_t now);
void apply_detection(int m);
void settle(int m, int64_t now);
void look_ahead(int m, int64_t now);
void work_out(int m, int64_t now);
bool silent_burst(int m, const Transmission* t, int64_t from, uint32_t slot);
void news_for(int m, int64_t from, int64_t now, const Transmission* t = nullptr, uint32_t slot = kNoSlot);

// announce.cpp: news of the air for the motes that hear it.
void view_burst(Transmission* t);
void announce(Transmission* t, int64_t from, bool fresh);
void sweep(int64_t now);

// power_lines.cpp: the radio's power lines between the model's events.
void note_line(Mote& M, int64_t at, bool tx);
void print_due_line(int m, int64_t upto);
void due_lines(int mote, int64_t upto);

// sending.cpp: frames and the carrier a switched-off mote leaves on.
Transmission* stuck_of(Mote& M, int64_t now);
void cut_stuck(int m, int64_t at);
void keep_stuck(int m);
void start_frame(int m, int64_t now);
bool hears_ack(int m, int64_t last_edge);

// handlers.cpp: the model's events.
struct EventData {
  uint32_t gen;
  void* ptr;
};
event_t* schedule(event_handler_t handle, int mote, int64_t when, uint32_t gen, void* ptr, bool force);
void finish(event_t* e);
void drain_tasks();
void arm_decisions();

// packet_radio.cpp: the records' pools.
Transmission* new_transmission(Transmission::Kind kind);
Batch* new_batch();

}  // namespace PacketRadio
