// The lazy monitor's shared runs: where no link inverts bits, motes that
// hear one channel with one sample phase share a monitor run through it,
// kept by its case (the channel's keys, the first sample, the last tick and
// the registers) with every IDLE_STATE sample, and each mote looks only at
// its own decisions in it.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>

namespace PacketRadio {

bool run_shared(int m, LazyChannelMonitor& trial, ChannelMonC::Vars& v, RandomLFSR::Vars& random,
                const std::vector<Heard>& heard, int64_t until, int64_t& note_tick, ChannelMonC::Sample& note_done) {
  if (radio.sample_by_sample || heard.empty() || !trial.running() || until < trial.next_sample()) return false;
  if ((until - trial.next_sample()) / SAMPLE_RATE >= kSharedRunSamples) return false;
  const HeardKey& hk = key_of(heard);
  if (!hk.clean) return false;
  const int64_t first = trial.next_sample();
  const uint64_t regs = static_cast<uint64_t>(v.CM_search[0]) | (static_cast<uint64_t>(v.CM_search[1]) << 16) |
                        (static_cast<uint64_t>(static_cast<uint8_t>(v.CM_state)) << 32) |
                        (static_cast<uint64_t>(v.CM_lastBit) << 40) | (static_cast<uint64_t>(v.CM_startSymBits) << 48);
  SharedRun& r = radio.shared_runs[mix(hk.a ^ static_cast<uint64_t>(first) ^ (static_cast<uint64_t>(until) << 21) ^ regs) %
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
        note_tick = tick;
        note_done = done;
        return true;
      }
      waiting = x.CM_waiting;  // busy: a new wait
      i = at + 1;
    }
  }
  v = r.after;
  v.CM_waiting = waiting;
  trial.jump(r.next, r.stop == 0, static_cast<uint64_t>(r.samples));
  if (r.stop != 0) {
    note_tick = r.stop_tick;
    note_done = r.stop;
  }
  return true;
}

}  // namespace PacketRadio
