// LazyChannelMonitor: a mote's channel monitor advanced only when its result
// is needed, for a radio model that does not sample the channel every 200
// ticks.
//
// It runs ChannelMonC's own state machine (ChannelMonC::sample) on the mote's
// own variables and random register, so it draws the same waits and takes
// the same decisions at the same sample ticks as the sampling monitor. What
// the channel carried at the mote is given as a list of frames: the bits the
// mote hears while something is on the air. Between frames the channel is
// silent, and silent samples are mostly skippable:
//
// - In IDLE_STATE a 0 only shifts CM_search[0] and counts a waiting send's
//   CM_waiting down. It never completes the preamble pattern, which ends in
//   three 1s. Only the decision sample, where CM_waiting reaches 1, has to
//   be taken: it finds the last 12 samples quiet or draws a new wait.
// - In START_SYMBOL_SEARCH a 0 shifts one of the two registers, in turn, and
//   never completes the start symbol, which ends in a 1. Only the last
//   sample, where the search runs out, has to be taken.
//
// So a silent stretch costs at most a few samples whatever its length (a
// re-armed wait needs a 1 among the last 12 samples, so it happens at most
// once per stretch). Inside frames every sample is taken, but a channel that
// gives words of samples lets up to 48 of them be taken at once: the
// registers shift them in, and only the first that does something (completes
// the preamble pattern or the start symbol, reaches a waiting send's
// decision, ends the search) is taken alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/radio/radio_events.h"
#include "system/RandomLFSR.h"

class LazyChannelMonitor {
 public:
  static constexpr int64_t kBitTicks = 100;  // one bit time

  // What the mote hears while a frame is on the air: bit i (the bits packed
  // most significant first in `bytes`) from start + 100 i up to, not
  // including, start + 100 (i + 1). A sample at tick t hears the bit whose
  // span holds t: where the bit model orders a sample and a bit edge at the
  // same tick, the frame's start says which way. A frame whose bit clock
  // shifts (the sender's last pulse bit lasts 150 ticks) is given as two.
  struct Frame {
    int64_t start;
    std::span<const uint8_t> bytes;
    uint32_t bits;

    int64_t end() const { return start + static_cast<int64_t>(bits) * kBitTicks; }
    uint8_t bit_at(int64_t tick) const {
      const auto i = static_cast<uint32_t>((tick - start) / kBitTicks);
      return (bytes[i >> 3] >> (7 - (i & 7))) & 1;
    }
  };

  // `vars` and `random` are the mote's monitor variables and random
  // register, which the mote's other operations (macDelay) share.
  LazyChannelMonitor(ChannelMonC::Vars& vars, RandomLFSR::Vars& random) : vars_(&vars), random_(&random) {}

  // ChannelMon.init and startSymbolSearch at tick `now`: the first sample
  // is due at now + 200. The caller has advanced the monitor to `now`.
  void init(int64_t now);
  void start_symbol_search(int64_t now);
  // ChannelMon.stopMonitorChannel.
  void stop();
  // ChannelMon.macDelay, after the caller has advanced the monitor to now.
  void mac_delay() { ChannelMonC::mac_delay(*vars_, *random_); }

  bool running() const { return running_; }
  int64_t next_sample() const { return next_; }  // while running
  // Samples worked out one by one so far (the rest were skipped).
  uint64_t samples_taken() const { return taken_; }

  // Takes, in order, every sample due at or before `until`, hearing `frames`
  // (sorted by start and not overlapping; the channel is silent elsewhere),
  // and calls report(tick, ChannelMonC::Sample) for each sample that does
  // something. Stops after a sample that turns the monitor off (idle
  // detected, start symbol): the caller acts on it and restarts it.
  template <typename Report>
  void advance(int64_t until, std::span<const Frame> frames, Report&& report);

  // The same over any channel: `channel.next_busy(t)` is the first tick at or
  // after t at which something may be heard (INT64_MAX if none), and
  // `channel.bit(t)` what the mote hears at a busy tick t. A channel that
  // also has `word(t, step, n)` (what is heard at up to n ticks t, t + step,
  // ..., the first in bit n - 1, n cut to what it can give) and `take(last)`
  // (the word was used up to tick `last`) is read a word at a time, where
  // most samples only shift a register.
  template <typename Channel, typename Report>
  void advance_on(int64_t until, Channel&& channel, Report&& report);

  // A copy of this monitor that runs on other variables (a trial run that
  // may be thrown away); `vars` and `random` start as copies of this one's.
  LazyChannelMonitor on(ChannelMonC::Vars& vars, RandomLFSR::Vars& random) const {
    LazyChannelMonitor m = *this;
    vars = *vars_;
    random = *random_;
    m.vars_ = &vars;
    m.random_ = &random;
    return m;
  }
  // Moves to `next` after `samples` worked out elsewhere from this
  // monitor's variables; `running` false if the last of them stopped it.
  void jump(int64_t next, bool running, uint64_t samples) {
    next_ = next;
    running_ = running;
    taken_ += samples;
  }
  // Takes the position of `trial` (made by on()) after its variables have
  // been copied back into this monitor's.
  void follow(const LazyChannelMonitor& trial) {
    next_ = trial.next_;
    running_ = trial.running_;
    taken_ = trial.taken_;
  }

 private:
  // Takes up to n silent samples that do nothing, from the next one on, and
  // returns how many: fewer than n when the one after them does something.
  int64_t skip_silent(int64_t n);
  // The same in IDLE_STATE for n (at most 48) samples hearing `bits`, the
  // first in bit n - 1.
  int idle_quiet(uint64_t bits, int n);
  // The same in START_SYMBOL_SEARCH.
  int search_quiet(uint64_t bits, int n);
  static constexpr int kWordSamples = 48;

  ChannelMonC::Vars* vars_;
  RandomLFSR::Vars* random_;
  int64_t next_ = 0;
  bool running_ = false;
  uint64_t taken_ = 0;
};

// What `frames` (sorted, not overlapping) carry: the channel of advance().
struct LazyFrameChannel {
  std::span<const LazyChannelMonitor::Frame> frames;
  const LazyChannelMonitor::Frame* f;

  int64_t next_busy(int64_t t) {
    while (f != frames.data() + frames.size() && f->end() <= t) ++f;
    if (f == frames.data() + frames.size()) return INT64_MAX;
    return std::max(t, f->start);
  }
  uint8_t bit(int64_t t) const { return f->bit_at(t); }
};

template <typename Report>
void LazyChannelMonitor::advance(int64_t until, std::span<const Frame> frames, Report&& report) {
  const auto first =
      std::partition_point(frames.begin(), frames.end(), [&](const Frame& x) { return x.end() <= next_; });
  advance_on(until, LazyFrameChannel{frames, frames.data() + (first - frames.begin())}, report);
}

template <typename Channel, typename Report>
void LazyChannelMonitor::advance_on(int64_t until, Channel&& channel, Report&& report) {
  while (running_ && next_ <= until) {
    uint8_t bit = 0;
    const int64_t busy = channel.next_busy(next_);
    if (busy > next_) {
      const int64_t last = std::min(until, busy - 1);
      const int64_t n = (last - next_) / SAMPLE_RATE + 1;
      const int64_t skipped = skip_silent(n);
      next_ += skipped * SAMPLE_RATE;
      if (skipped == n) continue;
    } else if constexpr (requires(int n) {
                           channel.word(next_, SAMPLE_RATE, n);
                           channel.take(next_);
                         }) {
      const int8_t state = vars_->CM_state;
      if (state == ChannelMonC::IDLE_STATE || state == ChannelMonC::START_SYMBOL_SEARCH) {
        int n = static_cast<int>(std::min<int64_t>(kWordSamples, (until - next_) / SAMPLE_RATE + 1));
        const uint64_t bits = channel.word(next_, SAMPLE_RATE, n);
        const int quiet = state == ChannelMonC::IDLE_STATE ? idle_quiet(bits, n) : search_quiet(bits, n);
        taken_ += static_cast<uint64_t>(quiet);
        next_ += quiet * SAMPLE_RATE;
        if (quiet == n) {
          channel.take(next_ - SAMPLE_RATE);
          continue;
        }
        channel.take(next_);
        bit = static_cast<uint8_t>((bits >> (n - 1 - quiet)) & 1);
      } else {
        bit = channel.bit(next_);
      }
    } else {
      bit = channel.bit(next_);
    }
    const int64_t tick = next_;
    const ChannelMonC::Sample done = ChannelMonC::sample(*vars_, *random_, bit);
    ++taken_;
    next_ += SAMPLE_RATE;
    if (done != ChannelMonC::SAMPLE_NOTHING) {
      if (done & ChannelMonC::SAMPLE_STOPS) running_ = false;
      report(tick, done);
    }
  }
}
