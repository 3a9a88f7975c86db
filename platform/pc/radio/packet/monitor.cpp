// The lazy monitor's results: each mote's next one (a waiting send's
// decision, a detected start symbol, or the end of a trial's reach) worked
// out ahead from the transmissions known, taken when its tick comes, and
// worked out again when news reaches the mote before it. A frame's start
// symbol on a quiet channel is taken in one step by its kept outcome.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>
#include <unordered_map>

namespace PacketRadio {

namespace {

const StartOutcome& start_outcome(int64_t offset, const ChannelMonC::Vars& before) {
  const uint32_t key = static_cast<uint32_t>(offset) | (static_cast<uint32_t>(before.CM_search[0]) << 8) |
                       (static_cast<uint32_t>(before.CM_lastBit & 1) << 24);
  auto found = radio.start_outcomes.find(key);
  if (found != radio.start_outcomes.end()) return found->second;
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
  return radio.start_outcomes.emplace(key, o).first->second;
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
  if (radio.sample_by_sample) return;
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

Transmission* aligned_frame(const std::vector<Heard>& heard, int64_t tick) {
  AlignedFrame* kept = nullptr;
  if (&heard == &radio.cell_heard && !radio.sample_by_sample) {
    kept = &radio.aligned_frames[mix(radio.cell_built ^ static_cast<uint64_t>(tick)) % radio.aligned_frames.size()];
    if (kept->list == radio.cell_built && kept->tick == tick) return kept->frame;
  }
  Transmission* f = nullptr;
  for (const Heard& h : heard) {
    if (h.kind != Transmission::FRAME || h.start > tick || h.end <= tick) continue;
    if (f == nullptr || h.start > f->start) f = const_cast<Transmission*>(h.tx);
  }
  if (kept != nullptr) *kept = AlignedFrame{radio.cell_built, tick, f};
  return f;
}

}  // namespace

// --- the monitor -----------------------------------------------------------

// `keep_decision`: the caller moves or removes the mote's queued decision
// itself (one change to the queue instead of two).
void cancel_pending(Mote& M, bool keep_decision) {
  M.trial_kept = false;
  if (!keep_decision && (M.pending == Pending::SEND || M.pending == Pending::CONTINUE)) {
    radio.decisions.remove(static_cast<int>(&M - motes));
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

void look_ahead(int m, int64_t now) {
  Mote& M = motes[m];
  adopt_trial(m, now);
  const bool queued = M.pending == Pending::SEND || M.pending == Pending::CONTINUE;
  cancel_pending(M, true);
  work_out(m, now);
  if (queued && M.pending != Pending::SEND && M.pending != Pending::CONTINUE) radio.decisions.remove(m);
}

// Works out mote `m`'s next monitor result from the transmissions known at
// `now`: first the samples before now, which nothing unknown can change, then
// a trial ahead until the result (or its reach).
// look_ahead's work once the pending result is dropped (its decision, if
// one is queued, is moved when the new result is one too).
void work_out(int m, int64_t now) {
  Mote& M = motes[m];
  auto schedule_decision = [&](int64_t tick) {
    radio.decisions.set(m, tick);
    arm_decisions();
  };
  if (!M.mon.running()) return;
  ++radio.stats.trials;
  const std::vector<Heard>& heard = heard_by(m, M.mon.next_sample());
  if (radio.variant_no_sync_loss && &heard == &radio.scratch) {
    for (Heard& h : radio.scratch) {
      if (h.kind == Transmission::FRAME) h.flip = 0;
    }
    ++radio.scratch_version;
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
  if (!radio.all_clean) commit_to(m, now - 1, heard, note);
  M.trial = M.mon.on(M.trial_vars, M.trial_random);
  radio.stats.samples += M.mon.samples_taken() - before;
  if (stopped) {
    // A result before now cannot be (its event would have come): take it now.
    stop_tick = now;
  } else {
    const int64_t reach = now + kTrialReach;
    int64_t heard_until = now;
    if (&heard == &radio.cell_heard) {
      heard_until = std::max(heard_until, radio.cell_heard_until);
    } else {
      for (const Heard& h : heard) heard_until = std::max(heard_until, h.end);
    }
    const bool waiting = M.trial_vars.CM_waiting != -1;
    const bool beyond = waiting || heard_until > reach;
    const int64_t until = beyond ? reach : heard_until;
    if (!(radio.all_clean && shared_run(m, M.trial, M.trial_vars, M.trial_random, heard, std::min(until, heard_until), note))) {
      through_start_symbol(m, M.trial, M.trial_vars, heard, note);
    }
    if (!stopped) M.trial.advance_on(until, HeardCursor(heard, m), note);
    radio.stats.samples += M.trial.samples_taken() - M.mon.samples_taken();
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
  ++radio.stats.detections;
  M.rx = true;
  M.rx_detect = stop_tick;
  M.rx_clock = INT64_MIN;
  M.rx_frame = aligned_frame(heard, stop_tick);
  evaluate_reception(m, radio.variant_no_sync_loss ? nullptr : &heard);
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
  if (radio.all_clean && !t->cut) return first_sample(t->start) - t->start < kBit;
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
void news_for(int m, int64_t from, int64_t now, const Transmission* t, uint32_t slot) {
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

}  // namespace PacketRadio
