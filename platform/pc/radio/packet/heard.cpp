// What a mote hears: the links as the packet radio reads them (loaded again
// when the connectivity model changes them), the inverted bits of a source
// at a receiver, and the list of transmissions a mote hears from a tick on
// (its inbox, or in one cell the list the cell's motes share) with the keys
// that tell two clean channels alike.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>
#include <cmath>

namespace PacketRadio {

namespace {

uint32_t flip_gap(const Heard& h, FlipStream& s) {
  s.state = mix(s.state);
  const double u = (static_cast<double>(s.state >> 11) + 1.0) * (1.0 / 9007199254740992.0);  // (0, 1]
  double& lk = radio.log_keep[static_cast<size_t>(h.flip)];
  if (lk == 0.0) lk = std::log1p(-h.flip / 100000.0);
  const double g = std::floor(std::log(u) / lk);
  return g >= 4.0e9 ? 4000000000u : static_cast<uint32_t>(g);
}

}  // namespace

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
        add.rest.state = radio.seed_key ^ (h.key << 20) ^ (static_cast<uint64_t>(r) << 10) ^ 0x3FFull;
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
    s.state = radio.seed_key ^ (h.key << 20) ^ (static_cast<uint64_t>(r) << 10) ^ 0x3FFull;
    if (h.kind == Transmission::ACK) {
      // Mostly no bit of a burst is inverted: a first gap past its last
      // bit is told from the draw alone, without the logarithm.
      double& none = radio.burst_clean_below[static_cast<size_t>(h.flip)];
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

const HeardKey& key_of(const std::vector<Heard>& heard) {
  static HeardKey other;
  const bool own = &heard == &radio.scratch;
  const bool cell_list = &heard == &radio.cell_heard;
  HeardKey& k = own ? radio.scratch_key : cell_list ? radio.cell_key : other;
  if (own && radio.scratch_key_version == radio.scratch_version) return k;
  if (cell_list && radio.cell_key_version == radio.cell_built) return k;
  if (own) radio.scratch_key_version = radio.scratch_version;
  if (cell_list) radio.cell_key_version = radio.cell_built;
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

void load_links() {
  radio.links_version = rfm_links_version.load(std::memory_order_acquire);
  const auto n = static_cast<size_t>(radio.num_motes);
  radio.flips.assign(n * n, -1);
  radio.all_clean = true;
  const bool simple = kes_state.rfm != nullptr && kes_state.rfm->hears == simple_hears;
  radio.cell = simple;
  for (int s = 0; s < radio.num_motes; ++s) {
    if (simple) {
      // The one-cell model ignores losses: every other mote hears every bit.
      for (int r = 0; r < radio.num_motes; ++r) {
        if (r != s) radio.flips[static_cast<size_t>(r) * n + static_cast<size_t>(s)] = 0;
      }
    } else {
      for (const link_t* l = radio_connectivity[s].load(std::memory_order_acquire); l != nullptr;
           l = l->next_link.load(std::memory_order_acquire)) {
        if (l->mote < 0 || l->mote >= radio.num_motes || l->mote == s) continue;
        int32_t& f = radio.flips[static_cast<size_t>(l->mote) * n + static_cast<size_t>(s)];
        if (f == -1) f = l->flip_below.load(std::memory_order_relaxed);
      }
    }
  }
  radio.receivers.assign(n, {});
  radio.receiver_links.assign(n, {});
  for (int s = 0; s < radio.num_motes; ++s) {
    for (int r = 0; r < radio.num_motes; ++r) {
      const int32_t f = radio.flips[static_cast<size_t>(r) * n + static_cast<size_t>(s)];
      if (f < 0) continue;
      radio.receivers[static_cast<size_t>(s)].push_back(r);
      radio.receiver_links[static_cast<size_t>(s)].emplace_back(r, f);
      if (f > 0) radio.all_clean = false;
    }
  }
}

void check_links() {
  if (rfm_links_version.load(std::memory_order_acquire) == radio.links_version) return;
  load_links();
  // What the motes have heard of frames and carriers is heard over the new
  // links from now on.
  for (int m = 0; m < radio.num_motes; ++m) {
    for (Delivered& d : radio.inbox[m]) {
      if (d.t->id == d.id && d.t->kind != Transmission::ACK) d.flip = flip_of(d.t->sender, m);
    }
  }
}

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
void add_heard_of(int m, const Transmission* t, int64_t from, std::vector<Heard>& out, uint32_t slot) {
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
    if (radio.all_clean && !t->cut) {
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
    if (radio.cell || std::binary_search(t->stuck_hearers.begin(), t->stuck_hearers.end(), m)) {
      add_heard(out, t, t->end, 0, t->id << 10, 0);
    }
    return;
  }
  if (t->sender == m) return;
  const int32_t f = link_flip(t->sender, m);
  if (f < 0) return;
  add_heard(out, t, t->end, f, t->id << 10, 0);
}

void build_cell_list() {
  radio.cell_built = radio.cell_version;
  radio.cell_heard.clear();
  std::fill(radio.cell_own_end.begin(), radio.cell_own_end.end(), INT64_MIN);
  auto own = [](int mote, int64_t end) {
    int64_t& e = radio.cell_own_end[static_cast<size_t>(mote)];
    e = std::max(e, end);
  };
  // Nothing still to be worked out lies before the earliest running
  // monitor's next sample or a reception's timing event: what ended by then
  // is left out.
  int64_t needed = kes_state.kes_time;
  for (int m = 0; m < radio.num_motes; ++m) {
    const Mote& M = motes[m];
    if (M.mon.running()) needed = std::min(needed, M.mon.next_sample());
    if (M.rx) needed = std::min(needed, M.rx_detect + RADIO_TIMING_DELAY);
  }
  for (const Transmission* t : radio.on_air) {
    if (!t->announced || t->end <= needed) continue;
    add_heard_of(-1, t, INT64_MIN, radio.cell_heard);
    if (t->kind == Transmission::ACK) {
      for (const AckMember& a : t->members) own(a.mote, t->end);
    } else if (t->kind == Transmission::FRAME) {
      own(t->sender, t->end);  // a stuck carrier its sender hears like every other mote
    }
  }
  radio.cell_heard_until = INT64_MIN;
  for (const Heard& h : radio.cell_heard) radio.cell_heard_until = std::max(radio.cell_heard_until, h.end);
}

// Every transmission mote `m` hears that is still on from `from` on.
void collect(int m, int64_t from, std::vector<Heard>& out) {
  out.clear();
  if (&out == &radio.scratch) ++radio.scratch_version;
  if (radio.cell) {
    for (const Transmission* t : radio.on_air) {
      if (t->announced) add_heard_of(m, t, from, out);
    }
    return;
  }
  std::vector<Delivered>& box = radio.inbox[m];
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
  if (radio.cell) {
    if (radio.cell_built != radio.cell_version) build_cell_list();
    if (radio.cell_own_end[static_cast<size_t>(m)] <= from) return radio.cell_heard;
  }
  collect(m, from, radio.scratch);
  return radio.scratch;
}

// Whether `m` hears anything of transmission `t`.
bool hears(int m, const Transmission* t) {
  if (t->kind == Transmission::STUCK) {
    return radio.cell || std::binary_search(t->stuck_hearers.begin(), t->stuck_hearers.end(), m);
  }
  if (t->kind != Transmission::ACK) return t->sender != m && link_flip(t->sender, m) >= 0;
  if (radio.all_clean && !t->cut) {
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

}  // namespace PacketRadio
