// The simulated hardware timer: when its tick events fall due, what the
// counter reads, and how reprogramming replaces the current tick event.
//
// The clock is programmed directly through HPLClock on a mote that is on but
// was never started, so TimerM never reprograms it behind the test's back: a
// firing shows up as TimerM's HandleFire task in the ring, and the events are
// handled one at a time without the main loop's task drain, so the ring
// holds exactly what the last event posted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/hardware/clock_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMote = 1;
constexpr int64_t kStep = 3906;  // ticks per counter step at scale 3
constexpr int64_t kFullPeriod = 231 * kStep;

std::string record_text(const char* format, const event_t* e) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, 0x1000ul + e->serial);
  return buf;
}

class ClockTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    kes_state.moteOn[kMote] = true;
    kes_set_current_node(kMote);
  }

  // Empties the task ring and puts TimerM back to "no HandleFire pending", so
  // that the next Clock.fire posts one.
  static void forget_tasks() {
    for (auto& slot : KESH_queue) slot.tp = nullptr;
    KESH_sched_full = 0;
    KESH_sched_free = 0;
    TimerM::vars[kMote].interval_outstanding = 0;
    TimerM::vars[kMote].handleFirePending = 0;
  }

  // Handles the next event; true when it signalled Clock.fire.
  static bool step_fired() {
    forget_tasks();
    kes_state.kes_time = queue_peek_event_time(&kes_state.queue);
    queue_handle_next_event(&kes_state.queue);
    kes_set_current_node(kMote);
    return KESH_queue[0].tp != nullptr;
  }

  // Handles events until one signals Clock.fire; returns its time.
  static int64_t next_fire() {
    for (int i = 0; i < 16; ++i) {
      if (queue_is_empty(&kes_state.queue)) break;
      if (step_fired()) return kes_state.kes_time;
    }
    return -1;
  }

  static const KESH_clock_state& clock() { return KESH_clock[kMote]; }
};

TEST_F(ClockTest, SetRateFiresAfterOneFullPeriodAndThenEveryPeriod) {
  const int64_t T = 1000;
  kes_state.kes_time = T;
  dbg_set(DBG_CLOCK | DBG_MEM);
  StdoutCapture cap;
  EXPECT_EQ(HPLClock::Clock_setRate(230, 3), SUCCESS);
  const std::string set_out = cap.take();
  ASSERT_NE(clock().clockEvents, nullptr);
  EXPECT_EQ(set_out, "1: CLOCK: Setting clock rate to interval 231, scale 3\n" +
                         record_text("1: malloc data entry for clock event: 0x%lx\n", clock().clockEvents));
  EXPECT_EQ(HPLClock::vars[kMote].minterval, 230);
  EXPECT_EQ(HPLClock::vars[kMote].mscale, 3);
  EXPECT_EQ(HPLClock::Clock_getInterval(), 230);
  EXPECT_EQ(queue_peek_event_time(&kes_state.queue), T + 902286);

  dbg_set(DBG_CLOCK);
  StdoutCapture tick;
  EXPECT_TRUE(step_fired());
  EXPECT_EQ(tick.take(), "1: CLOCK: event handled for mote 1 at 0:0:0.22582150 (902286 ticks).\n");
  EXPECT_EQ(kes_state.kes_time, T + kFullPeriod);
  dbg_set(DBG_NONE);
  EXPECT_EQ(next_fire(), T + 2 * kFullPeriod);
  EXPECT_EQ(next_fire(), T + 3 * kFullPeriod);
  EXPECT_EQ(kes_state.queue.heap.size, 1);  // one tick event, re-inserted each time
}

TEST_F(ClockTest, StoppingRatesCreateNoTickAndSilenceTheOldOne) {
  struct Case {
    int8_t interval;
    int8_t scale;
    uint8_t get_interval;
    bool stopped_scale;  // scale 0 or out of range
    const char* error;
  };
  const std::vector<Case> cases = {
      {static_cast<int8_t>(255), 3, 255, false, nullptr},
      {10, 0, 10, true, nullptr},
      {static_cast<int8_t>(255), 0, 255, true, nullptr},
      {10, 8, 10, true, "1: CLOCK: scale 8 does not exist; clock stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setRate(" << int(uint8_t(c.interval)) << ", " << int(c.scale) << ")");
    SetUp();
    HPLClock::Clock_setRate(230, 3);
    kes_state.kes_time = 5 * kStep;
    dbg_set(DBG_ERROR);
    StdoutCapture cap;
    EXPECT_EQ(HPLClock::Clock_setRate(c.interval, c.scale), SUCCESS);
    EXPECT_EQ(cap.take(), c.error != nullptr ? c.error : "");
    dbg_set(DBG_NONE);
    EXPECT_EQ(clock().clockEvents, nullptr);
    EXPECT_EQ(kes_state.queue.heap.size, 1);  // only the replaced tick
    EXPECT_EQ(HPLClock::Clock_readCounter(), 0);
    kes_state.kes_time += 7 * kStep + 100;
    EXPECT_EQ(HPLClock::Clock_readCounter(), 0);
    EXPECT_EQ(HPLClock::Clock_getInterval(), c.get_interval);
    EXPECT_FALSE(step_fired());  // the old tick is stale now
    EXPECT_TRUE(queue_is_empty(&kes_state.queue));
    if (c.stopped_scale) {
      HPLClock::Clock_setInterval(4);
      EXPECT_TRUE(queue_is_empty(&kes_state.queue));
      EXPECT_EQ(clock().clockEvents, nullptr);
      EXPECT_EQ(HPLClock::Clock_readCounter(), 0);
    }
  }
}

TEST_F(ClockTest, SetIntervalMovesTheNextFiringToTheCompareValue) {
  struct Case {
    int elapsed;  // counter steps since the last tick
    uint8_t value;
    int next;    // steps from the last tick to the next firing
    int period;  // steps between the firings after it
  };
  const std::vector<Case> cases = {
      {4, 9, 10, 6},     // 9 + 1 - 4
      {5, 2, 259, 254},  // 2 + 1 - 5 + 256
      {5, 4, 261, 256},  // counter already at the compare value
      {0, 229, 230, 230},
      {3, 255, 256, 253},  // compare value 255 + 1 wraps to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setInterval(" << int(c.value) << ") after " << c.elapsed << " steps");
    SetUp();
    HPLClock::Clock_setRate(230, 3);
    const int64_t T = next_fire();
    ASSERT_EQ(T, kFullPeriod);
    kes_state.kes_time = T + c.elapsed * kStep;
    EXPECT_EQ(HPLClock::Clock_readCounter(), c.elapsed);
    dbg_set(DBG_CLOCK);
    StdoutCapture cap;
    HPLClock::Clock_setInterval(c.value);
    char line[128];
    std::snprintf(line, sizeof line, "1: CLOCK: Setting clock interval to %u @ %s\n", uint8_t(c.value + 1),
                  currentTime());
    EXPECT_EQ(cap.take(), line);
    dbg_set(DBG_NONE);
    EXPECT_EQ(HPLClock::Clock_getInterval(), c.value);
    ASSERT_NE(clock().clockEvents, nullptr);
    EXPECT_EQ(clock().clockEvents->time, T + c.next * kStep);
    EXPECT_EQ(next_fire(), T + c.next * kStep);
    EXPECT_EQ(next_fire(), T + (c.next + c.period) * kStep);
    EXPECT_EQ(next_fire(), T + (c.next + 2 * c.period) * kStep);
  }
}

TEST_F(ClockTest, SetIntervalAfterALongSilenceStillSchedulesAhead) {
  HPLClock::Clock_setRate(static_cast<int8_t>(255), 3);  // compare value wraps: no ticks
  ASSERT_TRUE(queue_is_empty(&kes_state.queue));
  kes_state.kes_time = 1000 * kStep + 17;  // the counter has wrapped three times and reads 232
  HPLClock::Clock_setInterval(9);
  ASSERT_NE(clock().clockEvents, nullptr);
  EXPECT_EQ(clock().clockEvents->time, kes_state.kes_time + (256 - 232 + 10) * kStep);
}

TEST_F(ClockTest, ReadCounterCountsWholeStepsSinceTheLastTick) {
  HPLClock::Clock_setRate(230, 3);
  const int64_t T = next_fire();
  ASSERT_EQ(T, kFullPeriod);
  const std::vector<std::pair<int64_t, int>> cases = {
      {0, 0}, {kStep - 1, 0}, {kStep, 1}, {kStep * 29 / 10, 2}, {230 * kStep + kStep - 1, 230}};
  for (const auto& [offset, steps] : cases) {
    kes_state.kes_time = T + offset;
    EXPECT_EQ(HPLClock::Clock_readCounter(), steps) << "offset " << offset;
  }
}

TEST_F(ClockTest, StaleTickReleasesItselfWithoutFiringAndStillMovesTheZeroPoint) {
  HPLClock::Clock_setRate(230, 3);
  event_t* stale = clock().clockEvents;
  kes_state.kes_time = 4 * kStep;
  HPLClock::Clock_setInterval(100);  // period of 97 steps from now on
  EXPECT_EQ(next_fire(), 101 * kStep);
  EXPECT_EQ(next_fire(), 198 * kStep);
  ASSERT_EQ(queue_peek_event_time(&kes_state.queue), kFullPeriod);  // the stale one is next
  const int before = kes_state.queue.heap.size;
  dbg_set(DBG_MEM);
  StdoutCapture cap;
  EXPECT_FALSE(step_fired());
  EXPECT_EQ(cap.take(), record_text("1: event_cleanup: freeing event: 0x%lx\n", stale) +
                            record_text("1: event_total_cleanup: freeing event data: 0x%lx\n", stale) +
                            record_text("1: event_total_cleanup: freeing event: 0x%lx\n", stale));
  dbg_set(DBG_NONE);
  EXPECT_EQ(kes_state.queue.heap.size, before - 1);
  EXPECT_EQ(clock().setTime, kFullPeriod);
  kes_state.kes_time = kFullPeriod + 3 * kStep;
  EXPECT_EQ(HPLClock::Clock_readCounter(), 3);
  EXPECT_EQ(next_fire(), 295 * kStep);  // the current tick keeps its own period
}

TEST_F(ClockTest, TickOfAMoteThatIsOffIsKeptUntilTheClockIsReprogrammed) {
  HPLClock::Clock_setRate(230, 3);
  event_t* old = clock().clockEvents;
  kes_state.moteOn[kMote] = false;
  EXPECT_FALSE(step_fired());
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));  // discarded, not re-inserted
  EXPECT_EQ(clock().setTime, 0);                  // its handler did not run
  EXPECT_EQ(clock().clockEvents, old);

  kes_state.moteOn[kMote] = true;
  kes_state.kes_time = 2000000;
  HPLClock::Clock_setRate(230, 3);
  event_t* current = clock().clockEvents;
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->time, 2000000 + kFullPeriod);
  EXPECT_EQ(kes_state.queue.heap.size, 1);

  // The discarded record is free again (unless the new tick reuses it), and
  // the live tick is never handed out to anyone else.
  std::vector<event_t*> taken;
  bool old_free = current == old;
  for (int i = 0; i < 2048 && !old_free; ++i) {
    taken.push_back(event_alloc());
    old_free = taken.back() == old;
    EXPECT_NE(taken.back(), current);
  }
  for (event_t* e : taken) event_release(e);
  EXPECT_TRUE(old_free);
  EXPECT_EQ(next_fire(), 2000000 + kFullPeriod);
}

}  // namespace
