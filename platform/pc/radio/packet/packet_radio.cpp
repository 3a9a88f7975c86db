// The packet radio's entry points (packet_radio.h): its start, the channel
// monitor's operations for the current mote, a mote switched off, the
// counters; and the pools its transmissions and batches come from. The
// model's parts are in the files packet_radio_internal.h lists.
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
#include "platform/pc/radio/packet/packet_radio_internal.h"

namespace PacketRadio {

PacketRadioState radio;
Mote motes[KESNODES];

Transmission* new_transmission(Transmission::Kind kind) {
  Transmission* t = nullptr;
  if (!radio.spare_transmissions.empty()) {
    t = radio.spare_transmissions.back();
    radio.spare_transmissions.pop_back();
  } else {
    t = new Transmission;
    t->members.reserve(static_cast<size_t>(radio.num_motes));
    t->ackers.reserve(static_cast<size_t>(radio.num_motes));
  }
  t->kind = kind;
  t->id = radio.next_id++;
  t->sender = -1;
  t->members.clear();
  t->ackers.clear();
  t->cut = false;
  t->announced = false;
  t->inversions_used = 0;
  t->viewed = false;
  radio.on_air.push_back(t);
  return t;
}

Batch* new_batch() {
  if (!radio.spare_batches.empty()) {
    Batch* b = radio.spare_batches.back();
    radio.spare_batches.pop_back();
    b->members.clear();
    b->ack = nullptr;
    return b;
  }
  auto* b = new Batch;
  b->members.reserve(16);
  return b;
}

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
  return (mix(radio.seed_key ^ mix(static_cast<uint64_t>(m) ^ 0x73656e64ull) ^ static_cast<uint64_t>(now)) >> 63) != 0;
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
  if (m < 0 || m >= radio.num_motes) return;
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
    if (radio.cell) {
      if (bit == 0) return;
    } else {
      std::vector<Heard> one;
      for (const auto& [r, f] : radio.receiver_links[static_cast<size_t>(m)]) {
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
  radio.seed_key = mix(0x7061636b65747261ull ^ seed);
  const char* variant = std::getenv("VARNEL_PACKET_VARIANT");
  radio.variant_no_sync_loss = variant != nullptr && std::strcmp(variant, "no-sync-loss") == 0;
  radio.variant_no_collisions = variant != nullptr && std::strcmp(variant, "no-collisions") == 0;
  if (variant != nullptr && !radio.variant_no_sync_loss && !radio.variant_no_collisions) {
    std::fprintf(stderr, "SIM: VARNEL_PACKET_VARIANT must be no-sync-loss or no-collisions, not %s\n", variant);
  }
  radio.num_motes = kes_state.num_nodes;
  PowerStateM::set_due_lines(due_lines);
  for (int m = 0; m < KESNODES; ++m) {
    motes[m] = Mote{};
    motes[m].mon = LazyChannelMonitor(ChannelMonC::vars[m], RandomLFSR::vars[m]);
  }
  for (Transmission* t : radio.on_air) radio.spare_transmissions.push_back(t);
  radio.on_air.clear();
  radio.verdicts_due.clear();
  radio.decisions.reset(kes_state.num_nodes);
  radio.decision_event = nullptr;
  radio.stats = Counters{};
  radio.next_id = 1;
  radio.last_sweep = 0;
  radio.reception_results.assign(kReceptionResults, ReceptionResult{});
  radio.aligned_frames.fill(AlignedFrame{});
  radio.start_outcomes.reserve(4096);
  radio.shared_runs.assign(kSharedRuns, SharedRun{});
  radio.log_keep.assign(100001, 0.0);
  radio.burst_clean_below.assign(100001, 0.0);
  radio.links_by_flip.assign(100001, nullptr);
  radio.scratch.reserve(64);
  for (auto& box : radio.inbox) {
    box.clear();
    box.reserve(32);
  }
  radio.stamp.assign(KESNODES, 0);
  radio.stamp_now = 0;
  radio.view_slot.assign(KESNODES, 0);
  radio.view_slot_stamp.assign(KESNODES, 0);
  radio.view_stamp = 0;
  radio.cell_own_end.assign(KESNODES, INT64_MIN);
  radio.cell_heard.clear();
  radio.cell_heard.reserve(64);
  ++radio.cell_version;
  load_links();
}

const Counters& counters() { return radio.stats; }

void set_sample_by_sample(bool on) { radio.sample_by_sample = on; }

void report() {
  std::fprintf(stderr,
               "PACKET RADIO: %" PRIu64 " frames, %" PRIu64 " detections, %" PRIu64 " fast and %" PRIu64
               " exact receptions, %" PRIu64 " CRC failures, %" PRIu64 " acknowledgements, %" PRIu64
               " samples taken, %" PRIu64 " monitor trials\n",
               radio.stats.frames, radio.stats.detections, radio.stats.fast_receptions, radio.stats.exact_receptions, radio.stats.crc_failures,
               radio.stats.acks, radio.stats.samples, radio.stats.trials);
}

}  // namespace PacketRadio
