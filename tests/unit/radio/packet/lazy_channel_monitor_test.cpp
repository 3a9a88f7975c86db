// LazyChannelMonitor against the channel monitor that samples every 200
// ticks: on the channel recorded at three motes of a real bit-level run (the
// node image on the lossy 3x3 grid for two minutes: readings, route updates,
// their collisions), on random channels with macDelay calls and restarts at
// random ticks, and on stretches whose deciding sample falls on their edges.
// Both must give every outcome at the same tick and leave the same monitor
// variables and random register, and the lazy one must skip silence.
#include "platform/pc/radio/packet/lazy_channel_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/sim_main.h"
#include "platform/pc/kernel/sim_rand.h"
#include "system/RandomLFSR.h"
#include "tests/support/sim_fixture.h"

namespace {

using ChannelMonC::Sample;
using Frame = LazyChannelMonitor::Frame;

struct State {
  ChannelMonC::Vars cm{};
  RandomLFSR::Vars random{};
};
bool operator==(const State& a, const State& b) {
  return a.cm.CM_search[0] == b.cm.CM_search[0] && a.cm.CM_search[1] == b.cm.CM_search[1] &&
         a.cm.CM_state == b.cm.CM_state && a.cm.CM_lastBit == b.cm.CM_lastBit &&
         a.cm.CM_startSymBits == b.cm.CM_startSymBits && a.cm.CM_waiting == b.cm.CM_waiting &&
         a.random.shiftReg == b.random.shiftReg && a.random.mask == b.random.mask;
}
std::ostream& operator<<(std::ostream& o, const State& s) {
  return o << "{search " << s.cm.CM_search[0] << "/" << s.cm.CM_search[1] << " state " << int(s.cm.CM_state)
           << " lastBit " << int(s.cm.CM_lastBit) << " symBits " << int(s.cm.CM_startSymBits) << " waiting "
           << s.cm.CM_waiting << " lfsr " << s.random.shiftReg << "}";
}

struct Outcome {
  int64_t tick;
  Sample done;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Outcome& x) { return o << x.tick << ":" << int(x.done); }

// Frames whose bits are owned here.
struct Channel {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<Frame> frames;

  void add(int64_t start, const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> packed((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) packed[i / 8] |= static_cast<uint8_t>((bits[i] & 1) << (7 - i % 8));
    bytes.push_back(std::move(packed));
    frames.push_back({start, {}, static_cast<uint32_t>(bits.size())});
    for (size_t i = 0; i < frames.size(); ++i) frames[i].bytes = bytes[i];  // the vector may have moved them
  }
  uint8_t heard(int64_t tick) const {
    for (const Frame& f : frames) {
      if (tick >= f.start && tick < f.end()) return f.bit_at(tick);
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Recorded from a bit-level run

constexpr int kMotes = 9;
constexpr int kWatched[] = {0, 4, 8};  // a corner next to node 0, the centre, the far corner
constexpr int64_t kRunTicks = 120 * TICKS_PER_SECOND;

// One sample of a watched mote: the bit it heard and the monitor before and
// after, and whether the sample stopped the monitor.
struct Recorded {
  int64_t tick;
  uint8_t bit;
  State before, after;
  bool stopped;
};
std::vector<Recorded> recorded[kMotes];
int recording = -1;  // the mote whose sample is being handled
rfm_model recording_model;

bool watched(int mote) {
  for (int m : kWatched) {
    if (m == mote) return true;
  }
  return false;
}

// The lossy model's hears; a channel event of a watched mote is recorded.
int8_t recording_hears(int mote) {
  const int8_t bit = lossy_hears(mote);
  if (queue_running_event != nullptr && queue_running_event->handle == event_channel_mon_handle && watched(mote)) {
    recorded[mote].push_back({kes_state.kes_time, static_cast<uint8_t>(bit),
                              {ChannelMonC::vars[mote], RandomLFSR::vars[mote]}, {}, false});
    recording = mote;
  }
  return bit;
}

// What the sample did, read from the variables alone.
Sample real_outcome(const Recorded& r) {
  using namespace ChannelMonC;
  const int8_t from = r.before.cm.CM_state, to = r.after.cm.CM_state;
  if (r.stopped) return from == START_SYMBOL_SEARCH ? SAMPLE_START_SYMBOL : SAMPLE_IDLE_DETECTED;
  Sample s = SAMPLE_NOTHING;
  if (from == IDLE_STATE && r.after.random.shiftReg != r.before.random.shiftReg) s |= SAMPLE_REARMED;
  if (from == IDLE_STATE && to == START_SYMBOL_SEARCH) s |= SAMPLE_SEARCH_STARTED;
  if (from == START_SYMBOL_SEARCH && to == IDLE_STATE) s |= SAMPLE_SEARCH_ENDED;
  return s;
}

// The recorded samples as frames: runs of samples that hold 1s no more
// than kGap samples apart, within a stretch of unbroken sampling. The bits
// between two samples are never heard and are set to 1, so that a sample
// taken at the wrong tick would show.
constexpr int kGap = 6;
Channel frames_of(const std::vector<Recorded>& rec) {
  Channel c;
  size_t i = 0;
  while (i < rec.size()) {
    if (!rec[i].bit) {
      ++i;
      continue;
    }
    size_t last = i;
    for (size_t j = i + 1; j < rec.size() && j - last <= kGap; ++j) {
      if (rec[j].tick != rec[j - 1].tick + SAMPLE_RATE || rec[j - 1].stopped) break;
      if (rec[j].bit) last = j;
    }
    std::vector<uint8_t> bits(2 * (last - i) + 1, 1);
    for (size_t j = i; j <= last; ++j) bits[2 * (j - i)] = rec[j].bit;
    c.add(rec[i].tick, bits);
    i = last + 1;
  }
  return c;
}

class LazyChannelMonitorRecordedTest : public SimTest {
 protected:
  int num_nodes() override { return kMotes; }
  void SetUp() override {
    SimTest::SetUp();
    rfm_reset_for_tests();
    const std::string topology = std::string(VARNEL_SOURCE_DIR) + "/examples/grid3x3.nss";
    recording_model = *create_lossy_model(topology.c_str());
    recording_model.hears = recording_hears;
    kes_state.rfm = &recording_model;
    kes_state.rfm->init();
    sim_srand(5);
    for (auto& r : recorded) r.clear();
  }
  void TearDown() override { recording = -1; }
};

TEST_F(LazyChannelMonitorRecordedTest, GivesTheOutcomesOfTheSamplingMonitorOnARecordedChannel) {
  for (int m = 0; m < kMotes; ++m) insert_boot_event(m, 1 + m * (TICKS_PER_SECOND / 8));
  while (kes_state.kes_time < kRunTicks && sim_step()) {
    if (recording < 0) continue;
    Recorded& r = recorded[recording].back();
    r.after = {ChannelMonC::vars[recording], RandomLFSR::vars[recording]};
    r.stopped = ChannelMonC::events[recording].channelMonEvents == nullptr;
    recording = -1;
  }

  int kinds[5] = {};
  for (int mote : kWatched) {
    SCOPED_TRACE("mote " + std::to_string(mote));
    const std::vector<Recorded>& rec = recorded[mote];
    ASSERT_GT(rec.size(), 100000u);
    std::vector<Outcome> real;
    for (const Recorded& r : rec) {
      if (const Sample s = real_outcome(r)) {
        real.push_back({r.tick, s});
        for (int b = 0; b < 5; ++b) kinds[b] += (s >> b) & 1;
      }
    }

    // Replay: what the rest of the mote did to the monitor between two
    // samples (macDelay, a restart after a packet) is carried over from the
    // recording, once the lazy monitor has been checked against it there.
    Channel channel = frames_of(rec);
    const std::span<const Frame> frames = channel.frames;
    State lazy_state = rec.front().before;
    LazyChannelMonitor lazy(lazy_state.cm, lazy_state.random);
    lazy.start_symbol_search(rec.front().tick - SAMPLE_RATE);
    std::vector<Outcome> got;
    auto report = [&](int64_t tick, Sample s) { got.push_back({tick, s}); };
    for (size_t k = 1; k < rec.size(); ++k) {
      const Recorded& prev = rec[k - 1];
      const Recorded& cur = rec[k];
      const bool restarted = cur.tick != prev.tick + SAMPLE_RATE;
      if (restarted) {
        ASSERT_TRUE(prev.stopped) << "at " << cur.tick;  // no mote is switched off
      }
      lazy.advance(cur.tick - (restarted ? SAMPLE_RATE : 0) - 1, frames, report);
      ASSERT_EQ(lazy_state, prev.after) << "after the sample at " << prev.tick;
      ASSERT_EQ(lazy.running(), !prev.stopped);
      if (restarted) lazy.start_symbol_search(cur.tick - SAMPLE_RATE);
      lazy_state = cur.before;
    }
    lazy.advance(rec.back().tick, frames, report);
    EXPECT_EQ(lazy_state, rec.back().after);
    EXPECT_EQ(got, real);
    // Most samples are silent and skipped.
    EXPECT_LT(lazy.samples_taken() * 50, rec.size()) << lazy.samples_taken() << " of " << rec.size();
  }
  // The recording holds every kind of outcome.
  for (int b = 0; b < 5; ++b) EXPECT_GT(kinds[b], 0) << "outcome " << (1 << b);
}

// ---------------------------------------------------------------------------
// Random channels

// An operation of the rest of the mote, before any sample at the same tick.
struct Op {
  int64_t tick;
  bool restart;  // startSymbolSearch; else macDelay
};

struct Case {
  State start;
  Channel channel;
  std::vector<Op> ops;
  int64_t first_sample_from;  // the monitor starts here
  int64_t until;
};

// The sampling monitor: every sample in turn.
std::vector<Outcome> sample_by_sample(const Case& c, State& st) {
  std::vector<Outcome> out;
  bool running = true;
  int64_t next = c.first_sample_from + SAMPLE_RATE;
  size_t op = 0;
  for (;;) {
    const int64_t sample_tick = running ? next : INT64_MAX;
    if (op < c.ops.size() && c.ops[op].tick <= sample_tick && c.ops[op].tick <= c.until) {
      if (c.ops[op].restart) {
        st.cm.CM_state = ChannelMonC::IDLE_STATE;
        next = c.ops[op].tick + SAMPLE_RATE;
        running = true;
      } else {
        ChannelMonC::mac_delay(st.cm, st.random);
      }
      ++op;
      continue;
    }
    if (sample_tick > c.until) return out;
    const Sample s = ChannelMonC::sample(st.cm, st.random, c.channel.heard(next));
    if (s) out.push_back({next, s});
    if (s & ChannelMonC::SAMPLE_STOPS) running = false;
    next += SAMPLE_RATE;
  }
}

// The frames of a channel read a word of samples at a time, as the packet
// radio's channel gives them: a word ends where its frame ends, or sooner
// (`caps`, in turn, so that words start and end everywhere).
struct WordFrameChannel {
  LazyFrameChannel inner;
  std::vector<int> caps;
  size_t next_cap = 0;

  int64_t next_busy(int64_t t) { return inner.next_busy(t); }
  uint8_t bit(int64_t t) const { return inner.bit(t); }
  uint64_t word(int64_t t, int64_t step, int& n) {
    inner.next_busy(t);
    const Frame& f = *inner.f;
    n = static_cast<int>(std::min<int64_t>({n, (f.end() - 1 - t) / step + 1, caps[next_cap++ % caps.size()]}));
    uint64_t w = 0;
    for (int i = 0; i < n; ++i) w = (w << 1) | f.bit_at(t + step * i);
    return w;
  }
  void take(int64_t) {}
};

// `words`: read the channel a word at a time.
std::vector<Outcome> lazily(Case& c, State& st, uint64_t* taken, bool words = false) {
  std::vector<Outcome> out;
  const std::span<const Frame> frames = c.channel.frames;
  LazyChannelMonitor lazy(st.cm, st.random);
  const int8_t state = st.cm.CM_state;  // may be a search under way
  lazy.start_symbol_search(c.first_sample_from);
  st.cm.CM_state = state;
  auto report = [&](int64_t tick, Sample s) { out.push_back({tick, s}); };
  WordFrameChannel channel{LazyFrameChannel{frames, frames.data()}, {48, 7, 1, 33, 12, 2, 48}};
  auto advance = [&](int64_t until) {
    if (words) {
      lazy.advance_on(until, channel, report);
    } else {
      lazy.advance(until, frames, report);
    }
  };
  for (const Op& op : c.ops) {
    if (op.tick > c.until) break;
    advance(op.tick - 1);
    if (op.restart) {
      lazy.start_symbol_search(op.tick);
    } else {
      lazy.mac_delay();
    }
  }
  advance(c.until);
  *taken = lazy.samples_taken();
  return out;
}

// Frames of random lengths and densities at random bit phases, half of them
// after a start symbol, some only a
// few samples apart, some separated by long silences; macDelay calls that
// land anywhere, also inside frames and while the monitor is off; monitor
// states that include searches half done and waits about to decide.
Case random_case(std::mt19937_64& rng) {
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  Case c;
  c.first_sample_from = uniform(0, 399);
  c.start.random = {static_cast<uint16_t>(uniform(0, 0xFFFF)), 0, static_cast<uint16_t>(uniform(0, 0xFFFF))};
  ChannelMonC::Vars& v = c.start.cm;
  v.CM_search[0] = static_cast<uint16_t>(uniform(0, 0xFFFF));
  v.CM_lastBit = static_cast<uint8_t>(uniform(0, 1));
  if (uniform(0, 3) == 0) {
    v.CM_state = ChannelMonC::START_SYMBOL_SEARCH;
    v.CM_search[0] = static_cast<uint16_t>(uniform(0, 0x1FF));
    v.CM_search[1] = static_cast<uint16_t>(uniform(0, 0x1FF));
    v.CM_startSymBits = static_cast<uint8_t>(uniform(1, 30));
  }
  v.CM_waiting = static_cast<int16_t>(uniform(0, 2) == 0 ? -1 : uniform(2, 600));
  int64_t t = c.first_sample_from + uniform(0, 20000);
  const int nframes = static_cast<int>(uniform(0, 8));
  for (int i = 0; i < nframes; ++i) {
    const int n = static_cast<int>(uniform(1, 700));
    const int density = static_cast<int>(uniform(1, 4));  // 1: all ones ... 4: a 1 in four
    std::vector<uint8_t> bits;
    if (uniform(0, 1)) {  // a start symbol first
      for (uint8_t byte : KESH_KHSR_start) {
        for (int b = 7; b >= 0; --b) bits.push_back((byte >> b) & 1);
      }
    }
    for (int k = 0; k < n; ++k) bits.push_back(uniform(1, density) == 1);
    c.channel.add(t, bits);
    const int64_t gap = uniform(0, 1) ? uniform(1, 2000) : uniform(2000, 400000);
    t += static_cast<int64_t>(bits.size()) * LazyChannelMonitor::kBitTicks + gap;
  }
  c.until = t + uniform(0, 200000);
  const int nops = static_cast<int>(uniform(0, 6));
  for (int i = 0; i < nops; ++i) c.ops.push_back({uniform(c.first_sample_from, c.until), uniform(0, 2) == 0});
  std::sort(c.ops.begin(), c.ops.end(), [](const Op& a, const Op& b) { return a.tick < b.tick; });
  return c;
}

TEST(LazyChannelMonitorTest, GivesTheOutcomesOfTheSamplingMonitorOnRandomChannels) {
  std::mt19937_64 rng(16);
  uint64_t taken = 0, samples = 0;
  int kinds[5] = {};
  for (int i = 0; i < 3000; ++i) {
    Case c = random_case(rng);
    State reference = c.start, lazy = c.start;
    const std::vector<Outcome> want = sample_by_sample(c, reference);
    uint64_t n = 0;
    const std::vector<Outcome> got = lazily(c, lazy, &n);
    ASSERT_EQ(got, want) << "case " << i;
    ASSERT_EQ(lazy, reference) << "case " << i;
    for (const Outcome& o : want) {
      for (int b = 0; b < 5; ++b) kinds[b] += (o.done >> b) & 1;
    }
    taken += n;
    samples += static_cast<uint64_t>(c.until - c.first_sample_from) / SAMPLE_RATE;
  }
  for (int b = 0; b < 5; ++b) EXPECT_GT(kinds[b], 10) << "outcome " << (1 << b);
  EXPECT_LT(taken * 10, samples);
}

// Reading the channel a word at a time takes the same samples: the
// registers after the quiet ones, and the one that does something (the
// preamble pattern, a waiting send's decision, the start symbol, the end of a
// search) taken alone.
TEST(LazyChannelMonitorTest, GivesTheSameOutcomesWhenReadingWords) {
  std::mt19937_64 rng(61);
  for (int i = 0; i < 3000; ++i) {
    Case c = random_case(rng);
    State reference = c.start, lazy = c.start;
    const std::vector<Outcome> want = sample_by_sample(c, reference);
    uint64_t by_sample = 0, by_word = 0;
    State again = c.start;
    (void)lazily(c, again, &by_sample);
    const std::vector<Outcome> got = lazily(c, lazy, &by_word, true);
    ASSERT_EQ(got, want) << "case " << i;
    ASSERT_EQ(lazy, reference) << "case " << i;
    ASSERT_EQ(by_word, by_sample) << "case " << i;  // the same samples, counted alike
  }
}

// Skipping at the edges of a stretch: the decision sample and the end of a
// search land on the last sample before a frame, the first sample of one,
// or the sample at `until`.
TEST(LazyChannelMonitorTest, TakesTheDecidingSampleOfASilentStretchAtItsTick) {
  struct Edge {
    const char* name;
    int16_t waiting;       // -1: no send waits
    uint8_t sym_bits;      // 0: not searching
    int64_t frame_sample;  // the index of the first sample inside the frame; 0: no frame
    int64_t until_sample;  // the last sample taken
  };
  const Edge edges[] = {
      {"decision on the last silent sample", 12, 0, 11, 20},
      {"decision on the first frame sample", 12, 0, 10, 20},
      {"decision at until", 12, 0, 0, 10},
      {"decision just past until", 12, 0, 0, 9},
      {"decision on the first sample", 2, 0, 0, 5},
      {"search ends on the last silent sample", -1, 7, 8, 20},
      {"search ends on the first frame sample", -1, 7, 6, 20},
      {"search ends at until", 30, 7, 0, 6},
      {"a one-sample search", -1, 1, 0, 3},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    Case c;
    c.first_sample_from = 0;  // samples at 200, 400, ...
    c.start.random = {0x3751, 0, 0x0F85};
    c.start.cm.CM_waiting = e.waiting;
    c.start.cm.CM_search[0] = 0x0001;  // a recent 1: the first decisions re-arm
    if (e.sym_bits) {
      c.start.cm.CM_state = ChannelMonC::START_SYMBOL_SEARCH;
      c.start.cm.CM_startSymBits = e.sym_bits;
    }
    // FF 00 FF then the start symbol's tail, one bit per sample: a preamble
    // and a start symbol.
    if (e.frame_sample) {
      std::vector<uint8_t> bits;
      for (const char* p = "1111000011110000100110101"; *p; ++p) bits.push_back(*p - '0'), bits.push_back(1);
      c.channel.add(e.frame_sample * SAMPLE_RATE + SAMPLE_RATE, bits);
    }
    c.until = e.until_sample * SAMPLE_RATE + SAMPLE_RATE;
    State reference = c.start, lazy = c.start;
    const std::vector<Outcome> want = sample_by_sample(c, reference);
    uint64_t n = 0;
    EXPECT_EQ(lazily(c, lazy, &n), want);
    EXPECT_EQ(lazy, reference);
  }
}

}  // namespace
