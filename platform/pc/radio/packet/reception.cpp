// Receptions: from a detected start symbol to the verdict. Where the
// receive clock starts, whether the frame it aligns on is alone (one draw
// against its coded body's survival) or overlapped (sampled, decoded and
// checked as the receiver does, with the samples that fall on an edge taken
// by a draw), the results shared by receivers that hear one clean channel,
// and the batches of receivers whose verdict falls on one tick.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>
#include <array>

namespace PacketRadio {

namespace {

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
  return (mix(radio.seed_key ^ mix((id << 20) ^ who ^ 0x65646765ull) ^ static_cast<uint64_t>(t)) >> 63) != 0;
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

const PacketSurvival::Link& link_of(int32_t flip) {
  const PacketSurvival::Link*& l = radio.links_by_flip[static_cast<size_t>(flip)];
  if (l == nullptr) l = &radio.survival.link(flip / 100000.0);
  return *l;
}

}  // namespace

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
  for (Batch* x : radio.verdicts_due) {
    if (x->tick == M.rx_verdict) {
      b = x;
      break;
    }
  }
  if (b == nullptr) {
    b = new_batch();
    b->tick = M.rx_verdict;
    radio.verdicts_due.push_back(b);
    schedule(event_packet_verdict_handle, m, b->tick, 0, b, true);
  }
  b->members.emplace_back(m, M.rx_gen);
}

namespace {

// Where no link inverts bits: the slot of the result kept for receivers of
// this channel that detect at the mote's detection tick, aligned on frame
// `frame_id` (nullptr: nothing is shared).
ReceptionResult* shared_slot(const HeardKey& hk, const Mote& M, uint64_t frame_id) {
  if (!hk.clean || radio.sample_by_sample) return nullptr;
  return &radio.reception_results[mix(hk.a ^ static_cast<uint64_t>(M.rx_detect) ^ (frame_id << 40)) %
                                  kReceptionResults];
}

// Whether `shared` holds the mote's case; if so, the mote takes its result.
bool take_shared(Mote& M, const ReceptionResult& shared, const HeardKey& hk, uint64_t frame_id) {
  if (shared.channel[0] != hk.a || shared.channel[1] != hk.b || shared.detect != M.rx_detect ||
      shared.frame != frame_id) {
    return false;
  }
  M.rx_bytes = shared.bytes;
  M.rx_decoded = shared.decoded;
  M.rx_length = shared.length;
  M.rx_ok = shared.ok;
  M.rx_verdict = shared.verdict;
  M.rx_clock = shared.clock;
  M.rx_fast = shared.fast;
  M.rx_body_bad = shared.fast && !shared.ok;
  ++(shared.fast ? radio.stats.fast_receptions : radio.stats.exact_receptions);
  return true;
}

// Keeps the mote's result in `shared`, if anything is shared, for the
// receivers of its case.
void share_result(ReceptionResult* shared, const Mote& M, const HeardKey& hk, uint64_t frame_id, bool fast) {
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
}

// The receive clock starts 819 ticks after the timing event, or 419 after
// the first 1 a sender with a link to the receiver drives after it.
int64_t receive_clock(const std::vector<Heard>& heard, int64_t timing) {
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
  return first;
}

// The verdict tick of a receive clock that starts at `clock` and takes
// length `length`.
int64_t verdict_at(int64_t clock, int length) { return clock + kBit * (24 * (length + 7) - 1); }

// The bytes decoded before `unchanged_before` (each from 23 bit times of
// samples, one byte every 24), as last worked out.
int kept_bytes(const Mote& M, int64_t clock, int64_t unchanged_before) {
  if (M.rx_clock != clock || unchanged_before <= clock + 23 * kBit) return 0;
  return static_cast<int>(
      std::min<int64_t>((unchanged_before - clock - 23 * kBit - 1) / (24 * kBit) + 1, M.rx_decoded));
}

// Whether frame `f` is alone from the receive clock to the verdict a
// receiver of its length reaches. It depends on the channel only, never on
// the draw: a body drawn bad with a damaged length fails wherever its
// receiver then stops reading.
bool alone_on_channel(const std::vector<Heard>& heard, const Transmission* f, int64_t clock) {
  if (f->end <= verdict_at(clock, f->length)) return false;
  for (const Heard& h : heard) {
    if (h.tx != f && h.end > clock && h.start <= verdict_at(clock, f->length)) return false;
  }
  return true;
}

// The threshold of aligned frame `f`'s link, as mote `m` hears it.
int32_t aligned_flip(const std::vector<Heard>& heard, const Transmission* f, int m) {
  for (const Heard& h : heard) {
    if (h.tx == f) return h.flip;
  }
  return flip_of(f->sender, m);
}

// The one draw for frame `f` alone: its body's survival over a link of
// threshold `flip`, and for a body drawn bad, whether its length byte is
// damaged and to what.
void decide_by_one_draw(int m, Mote& M, const Transmission* f, int32_t flip, int64_t clock) {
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
  M.rx_verdict = verdict_at(clock, length);
  M.rx_bytes = f->record;
  M.rx_decoded = static_cast<uint8_t>(length + 7);
  M.rx_fast = true;
  M.rx_body_bad = !good;
  ++radio.stats.fast_receptions;
}

// The receiver's decoder as it takes its bytes: where the next goes, the
// CRC so far and the length the fifth byte gave.
struct Decoder {
  uint8_t msg_length = kCrcOffset;
  uint16_t crc = 0;
  uint8_t rec_count = 0;

  // Takes byte `d` into `out`; true once it was the CRC's second byte.
  bool take(std::array<uint8_t, MSG_DATA_SIZE>& out, uint8_t d) {
    out[rec_count] = d;
    ++rec_count;
    if (rec_count > kCrcOffset + 1) return true;
    if (rec_count <= kCrcOffset) crc = crc_byte(d, crc);
    if (rec_count == 5 && d <= kLargestCodedLength) msg_length = static_cast<uint8_t>(d + 5);
    if (rec_count == msg_length) rec_count = kCrcOffset;
    return false;
  }
};

// The exact path: samples, decodes and checks like the receiver does, from
// the receive clock at `clock`, after the `kept` bytes that stand (the
// sent ones, but for the length drawn, where they were drawn whole:
// `kept_fast`). A triple that only the frame the receiver is aligned on
// reaches is decided like the fast path, by its byte's survival
// (`f_link`, nullptr over a clean link): the exact evaluation is needed only
// where something else is on the channel.
void decode_exactly(int m, Mote& M, const std::vector<Heard>& heard, const Transmission* f, bool clean_read,
                    const PacketSurvival::Link* f_link, int64_t clock, int kept, bool kept_fast, bool kept_body_bad) {
  ++radio.stats.exact_receptions;
  Decoder dec;
  int64_t t = clock;
  std::array<uint8_t, MSG_DATA_SIZE> out = M.rx_bytes;
  uint8_t decoded = 0;
  for (; decoded < kept; ++decoded) {
    const uint8_t d = kept_fast && dec.rec_count == 4 ? M.rx_length : M.rx_bytes[dec.rec_count];
    t += 24 * kBit;
    (void)dec.take(out, d);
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
      ++decoded;
      if (dec.take(out, d)) break;
      continue;
    }
    uint32_t triple = 0;
    for (int got = 0; edges && got < 24; ++got) {
      triple = (triple << 1) | heard_bit_at_edges(heard, m, radio.all_clean ? -1 : m, t);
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
    ++decoded;
    if (dec.take(out, d)) break;
  }
  M.rx_bytes = out;
  M.rx_decoded = decoded;
  M.rx_length = static_cast<uint8_t>(dec.msg_length - 5);
  // A body drawn bad as a whole stays bad: where its damage lies is not
  // known, and what the mote hears now cannot mend it.
  M.rx_ok = !kept_body_bad && dec.crc == static_cast<uint16_t>(out[kCrcOffset] | (out[kCrcOffset + 1] << 8));
  M.rx_fast = false;
  M.rx_body_bad = kept_body_bad;
  M.rx_verdict = t - kBit;
}

}  // namespace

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
void evaluate_reception(int m, const std::vector<Heard>* known, int64_t unchanged_before) {
  Mote& M = motes[m];
  ++M.rx_gen;
  const int64_t timing = M.rx_detect + RADIO_TIMING_DELAY;
  const std::vector<Heard>& heard = known != nullptr ? *known : heard_by(m, timing);
  const HeardKey& hk = key_of(heard);
  const uint64_t frame_id = M.rx_frame != nullptr ? M.rx_frame->id : 0;
  ReceptionResult* shared = shared_slot(hk, M, frame_id);
  if (shared != nullptr && take_shared(M, *shared, hk, frame_id)) {
    join_batch(m);
    return;
  }
  const int64_t clock = receive_clock(heard, timing);
  const int kept = kept_bytes(M, clock, unchanged_before);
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
  const bool alone = clean_read && alone_on_channel(heard, f, clock);
  const int32_t f_flip = f != nullptr ? aligned_flip(heard, f, m) : 0;
  // Worked out again with bytes kept, the draw for a frame alone gives what
  // it gave before, so it is taken again only where it was taken before.
  if ((alone || (clean_read && radio.variant_no_collisions)) && (kept == 0 || kept_fast)) {
    decide_by_one_draw(m, M, f, f_flip, clock);
    share_result(shared, M, hk, frame_id, true);
    join_batch(m);
    return;
  }
  const PacketSurvival::Link* f_link = clean_read && f_flip > 0 ? &link_of(f_flip) : nullptr;
  decode_exactly(m, M, heard, f, clean_read, f_link, clock, kept, kept_fast, kept_body_bad);
  share_result(shared, M, hk, frame_id, false);
  join_batch(m);
}

}  // namespace PacketRadio
