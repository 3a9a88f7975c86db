// News of the air: a transmission, or a change to one, reaching the motes
// that hear it (an acknowledgement burst over lossy links worked out once:
// who hears which members), and the sweep that brings every running monitor
// up to date and forgets what no one can hear any more.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>

namespace PacketRadio {

// Works out who hears which members of burst `t` over lossy links, once
// (what collect would find for each mote, but for the members' `until`).
void view_burst(Transmission* t) {
  t->viewed = false;
  t->hearers.clear();
  t->hearing.clear();
  t->hearer_of.clear();
  if (++radio.view_stamp == 0) {
    std::fill(radio.view_slot_stamp.begin(), radio.view_slot_stamp.end(), 0);
    radio.view_stamp = 1;
  }
  // A slot for each mote a member has a link to, in the order of first
  // sight, and its entries as they come; then the entries placed by slot,
  // each slot's in member order.
  radio.view_entries.clear();
  for (size_t i = 0; i < t->members.size(); ++i) {
    const AckMember& a = t->members[i];
    for (const auto& [m, f] : radio.receiver_links[static_cast<size_t>(a.mote)]) {
      if (radio.view_slot_stamp[static_cast<size_t>(m)] != radio.view_stamp) {
        radio.view_slot_stamp[static_cast<size_t>(m)] = radio.view_stamp;
        radio.view_slot[static_cast<size_t>(m)] = static_cast<uint32_t>(t->hearers.size());
        t->hearers.push_back(Transmission::Hearer{m, 0, 0, false, false, false, 0});
      }
      const uint32_t slot = radio.view_slot[static_cast<size_t>(m)];
      Transmission::Hearer& h = t->hearers[slot];
      if (f == 0 && a.until >= t->end) {
        if (a.pattern == kAckByte) h.clean = true;
        continue;
      }
      if (f == 0 && a.pattern != kAckByte) continue;
      ++h.count;
      radio.view_entries.push_back(ViewEntry{slot, static_cast<uint32_t>(i), f});
    }
  }
  uint32_t at = 0;
  for (Transmission::Hearer& h : t->hearers) {
    h.first = at;
    at += h.count;
    h.count = 0;
  }
  t->hearing.resize(at);
  for (const ViewEntry& e : radio.view_entries) {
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
  ++radio.cell_version;
  auto reach = [&](int m, int32_t flip = -1, uint32_t slot = kNoSlot) {
    if (fresh && !radio.cell) radio.inbox[m].push_back(Delivered{t, t->id, flip, slot});
    const Mote& M = motes[m];
    if (kes_state.moteOn[m] && (M.rx || M.mon.running())) news_for(m, from, now, t, slot);
  };
  if (t->kind == Transmission::STUCK) {
    if (radio.cell) {
      for (int m = 0; m < radio.num_motes; ++m) reach(m);
    } else {
      for (const int32_t m : t->stuck_hearers) reach(m, 0);
    }
    return;
  }
  if (t->kind != Transmission::ACK) {
    for (const auto& [m, f] : radio.receiver_links[static_cast<size_t>(t->sender)]) reach(m, f);
    return;
  }
  size_t links = 0;
  for (const AckMember& a : t->members) links += radio.receivers[static_cast<size_t>(a.mote)].size();
  if (links > 2 * static_cast<size_t>(radio.num_motes)) {
    for (int m = 0; m < radio.num_motes; ++m) {
      if (hears(m, t)) reach(m);
    }
    return;
  }
  // Few members: their links, each mote once.
  if (!radio.cell && !(radio.all_clean && !t->cut)) {
    view_burst(t);
    for (size_t slot = 0; slot < t->hearers.size(); ++slot) {
      const Transmission::Hearer& h = t->hearers[slot];
      if (h.count > 0 || h.clean) reach(h.mote, -1, static_cast<uint32_t>(slot));
    }
    return;
  }
  if (++radio.stamp_now == 0) {
    std::fill(radio.stamp.begin(), radio.stamp.end(), 0);
    radio.stamp_now = 1;
  }
  for (const AckMember& a : t->members) {
    for (const int32_t m : radio.receivers[static_cast<size_t>(a.mote)]) {
      if (radio.stamp[static_cast<size_t>(m)] == radio.stamp_now) continue;
      radio.stamp[static_cast<size_t>(m)] = radio.stamp_now;
      if (hears(m, t)) reach(m);
    }
  }
}

// Brings every running monitor up to `now` and forgets what no one can
// hear any more.
void sweep(int64_t now) {
  if (now - radio.last_sweep < kSweepEvery) return;
  radio.last_sweep = now;
  for (int m = 0; m < radio.num_motes; ++m) {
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
    radio.stats.samples += M.mon.samples_taken() - before;
    if (stopped) look_ahead(m, now);  // not expected: the result was due
  }
  size_t kept = 0;
  for (Transmission* t : radio.on_air) {
    if (t->end < now - kKeepAfterEnd) {
      radio.spare_transmissions.push_back(t);
    } else {
      radio.on_air[kept++] = t;
    }
  }
  if (kept != radio.on_air.size()) ++radio.cell_version;
  radio.on_air.resize(kept);
}

}  // namespace PacketRadio
