// TimerM on a whole started mote: expiry times, the order and the tasks of
// the signals, the clock interval it programmes, refused arguments, and how
// it carries on when the task ring is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/hardware/clock_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMote = 1;
constexpr int64_t kStep = 3906;  // simulator ticks per clock tick

struct Fire {
  uint8_t id;
  int64_t time;
  int node;
  uint8_t task_slot;  // ring index of the task that signalled it
};

std::vector<Fire> fires;
std::function<void(uint8_t)> on_fire;

template <uint8_t Id>
result_t record_fire() {
  fires.push_back({Id, kes_state.kes_time, kes_state.current_node,
                   static_cast<uint8_t>((KESH_sched_full + KESH_MAX_TASKS - 1) & KESH_TASK_BITMASK)});
  if (on_fire) on_fire(Id);
  return SUCCESS;
}

void no_op_task() {}

class TimerTest : public SimTest {
 protected:
  bool timer_only_image() override { return true; }
  void SetUp() override {
    SimTest::SetUp();
    if (!saved_once_) {
      saved_rate_ = get_rate_value();
      set_rate_value(std::numeric_limits<double>::infinity());  // never wait for the wall clock
      std::copy(std::begin(Quorl::Timer_fired_table), std::end(Quorl::Timer_fired_table), saved_);
      saved_once_ = true;
    }
    Quorl::Timer_fired_table[0] = record_fire<0>;
    Quorl::Timer_fired_table[1] = record_fire<1>;
    Quorl::Timer_fired_table[2] = record_fire<2>;
    Quorl::Timer_fired_table[3] = record_fire<3>;
    fires.clear();
    on_fire = nullptr;
    orlo_start_mote(kMote);  // at time 0: the clock ticks every 231 clock ticks
  }
  void TearDown() override {
    set_rate_value(saved_rate_);
    std::copy(std::begin(saved_), std::end(saved_), Quorl::Timer_fired_table);
    on_fire = nullptr;
  }
  int num_nodes() override { return 3; }

  static TimerM::Vars& tm() { return TimerM::vars[kMote]; }

  // Handles the next event without the drain of the task ring that the main
  // loop does before it, so the test can fill or inspect the ring first.
  static void handle_next_event_only() {
    kes_state.kes_time = queue_peek_event_time(&kes_state.queue);
    queue_handle_next_event(&kes_state.queue);
  }
  static void drain() {
    while (KESH_run_next_task()) {
    }
  }
  static std::vector<int64_t> times_of(uint8_t id) {
    std::vector<int64_t> t;
    for (const auto& f : fires)
      if (f.id == id) t.push_back(f.time);
    return t;
  }
  // Runs `fn` in an event of the mote at `time`.
  static void at(int64_t time, void (*fn)(event_t*)) { insert_test_event(kMote, time, fn); }

 private:
  Timer_fired_t saved_[NUM_TIMERS];
  bool saved_once_ = false;
  double saved_rate_ = 0;
};

// Byte image of a record, padding included.
template <typename T>
std::vector<unsigned char> bytes_of(const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  return std::vector<unsigned char>(p, p + sizeof v);
}

TEST_F(TimerTest, RepeatingTimerKeepsItsPeriodWithoutDrift) {
  ASSERT_EQ(TimerM::Timer_start(2, TIMER_REPEAT, 1000), SUCCESS);
  sim_run_until(60 * TICKS_PER_SECOND);
  const auto t = times_of(2);
  ASSERT_GE(t.size(), 55u);
  EXPECT_EQ(t[0], 1001 * kStep);  // the compare match comes one clock tick after the count
  for (size_t k = 1; k < t.size(); ++k) EXPECT_EQ(t[k] - t[k - 1], 1000 * kStep) << "expiry " << k;
  for (const auto& f : fires) EXPECT_EQ(f.node, kMote);
}

TEST_F(TimerTest, RepeatingTimerDoesNotDriftBesideABusyNeighbour) {
  ASSERT_EQ(TimerM::Timer_start(2, TIMER_REPEAT, 1000), SUCCESS);
  ASSERT_EQ(TimerM::Timer_start(3, TIMER_REPEAT, 37), SUCCESS);
  sim_run_until(60 * TICKS_PER_SECOND);
  const auto t = times_of(2);
  ASSERT_GE(t.size(), 55u);
  // Another timer's pass may find it due up to three clock ticks early, but
  // the next period is counted from the due point, never from the signal.
  for (size_t k = 0; k < t.size(); ++k) {
    const int64_t ideal = (1001 + 1000 * static_cast<int64_t>(k)) * kStep;
    EXPECT_LE(t[k], ideal) << "expiry " << k;
    EXPECT_GE(t[k], ideal - 3 * kStep) << "expiry " << k;
  }
  EXPECT_GE(times_of(3).size(), 1500u);
}

TEST_F(TimerTest, ShortestRepeatingTimerFiresEveryFourTicksWithoutStalls) {
  // Interval 3 is re-armed with at most 2 ticks left, below the floor of 3
  // ticks ahead: it fires every 4 clock ticks and falls further behind its
  // count each time. Being overdue must not postpone the clock.
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, 3), SUCCESS);
  sim_run_until(2 * TICKS_PER_SECOND);
  const auto t = times_of(0);
  ASSERT_GE(t.size(), 400u);
  EXPECT_EQ(t[0], 4 * kStep);
  for (size_t k = 1; k < t.size(); ++k) ASSERT_EQ(t[k] - t[k - 1], 4 * kStep) << "expiry " << k;
}

TEST_F(TimerTest, OneShotOfZeroFiresAtTheNextHandleFireAndStops) {
  // Started 10 clock ticks into the period: the clock is moved to fire one
  // clock tick later.
  at(10 * kStep + 5, [](event_t* e) {
    EXPECT_EQ(TimerM::Timer_start(1, TIMER_ONE_SHOT, 0), SUCCESS);
    EXPECT_EQ(HPLClock::Clock_getInterval(), 10);
    event_release(e);
  });
  sim_run_until(30 * TICKS_PER_SECOND);
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0].id, 1);
  EXPECT_EQ(fires[0].time, 11 * kStep + 5);
  EXPECT_EQ(tm().mState, 0u);
  EXPECT_EQ(HPLClock::Clock_getInterval(), 230);
}

TEST_F(TimerTest, TimersDueInOnePassAreSignalledInIdOrderEachByItsOwnTask) {
  ASSERT_EQ(TimerM::Timer_start(3, TIMER_REPEAT, 100), SUCCESS);
  ASSERT_EQ(TimerM::Timer_start(1, TIMER_REPEAT, 100), SUCCESS);
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_ONE_SHOT, 100), SUCCESS);
  sim_run_until(101 * kStep + 1);
  ASSERT_EQ(fires.size(), 3u);
  const uint8_t ids[] = {0, 1, 3};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fires[i].id, ids[i]);
    EXPECT_EQ(fires[i].time, 101 * kStep);
    EXPECT_EQ(fires[i].task_slot, (fires[0].task_slot + i) & KESH_TASK_BITMASK);
  }
}

TEST_F(TimerTest, TimerStoppedAfterItsExpiryWasQueuedIsStillSignalledOnce) {
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, 50), SUCCESS);
  ASSERT_EQ(TimerM::Timer_start(2, TIMER_REPEAT, 50), SUCCESS);
  static result_t stop_result;
  stop_result = FAIL;
  on_fire = [](uint8_t id) {
    if (id == 0 && times_of(0).size() == 1) stop_result = TimerM::Timer_stop(2);
  };
  sim_run_until(2000 * kStep);
  EXPECT_EQ(stop_result, SUCCESS);
  const auto t0 = times_of(0);
  const auto t2 = times_of(2);
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0], t0.at(0));
  EXPECT_GE(t0.size(), 35u);
}

TEST_F(TimerTest, ShortTimerShortensTheClockAtOnceAndOnlyHandleFireLengthensIt) {
  static int64_t start_time;
  start_time = 20 * kStep + 100;  // 20 clock ticks into the first period
  at(start_time, [](event_t* e) {
    EXPECT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, 50), SUCCESS);
    EXPECT_EQ(HPLClock::Clock_getInterval(), 70);
    EXPECT_EQ(tm().mInterval, 70);
    EXPECT_EQ(KESH_clock[kMote].clockEvents->time, start_time + 51 * kStep);
    EXPECT_EQ(TimerM::Timer_stop(0), SUCCESS);
    EXPECT_EQ(HPLClock::Clock_getInterval(), 70);
    EXPECT_EQ(KESH_clock[kMote].clockEvents->time, start_time + 51 * kStep);
    event_release(e);
  });
  const int64_t tick = start_time + 51 * kStep;
  sim_run_until(tick);
  ASSERT_EQ(kes_state.kes_time, tick);
  EXPECT_EQ(HPLClock::Clock_getInterval(), 70);  // HandleFire has not run yet
  drain();
  EXPECT_EQ(HPLClock::Clock_getInterval(), 230);
  EXPECT_EQ(tm().mInterval, 230);
  EXPECT_EQ(KESH_clock[kMote].clockEvents->time, tick + 231 * kStep);
  sim_run_until(10 * TICKS_PER_SECOND);
  EXPECT_TRUE(fires.empty());
}

TEST_F(TimerTest, BadStartArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    uint8_t id;
    int8_t type;
    uint32_t interval;
    result_t expected;
  };
  const std::vector<Case> cases = {
      {4, TIMER_REPEAT, 100, FAIL},   {5, TIMER_ONE_SHOT, 100, FAIL}, {255, TIMER_REPEAT, 100, FAIL},
      {0, 2, 100, FAIL},              {0, 127, 100, FAIL},            {0, TIMER_REPEAT, 0, FAIL},
      {0, TIMER_REPEAT, 1, FAIL},     {0, TIMER_REPEAT, 2, FAIL},     {0, TIMER_REPEAT, 3, SUCCESS},
      {1, TIMER_ONE_SHOT, 0, SUCCESS}, {3, -1, 0, SUCCESS},           {2, TIMER_REPEAT, 1000, SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start(" << int(c.id) << ", " << int(c.type) << ", " << c.interval << ")");
    SetUp();
    const auto before = bytes_of(tm());
    const auto clock_before = bytes_of(KESH_clock[kMote]);
    ASSERT_EQ(TimerM::Timer_start(c.id, c.type, c.interval), c.expected);
    if (c.expected == FAIL) {
      EXPECT_EQ(bytes_of(tm()), before);
      EXPECT_EQ(bytes_of(KESH_clock[kMote]), clock_before);
    } else {
      EXPECT_NE(tm().mState & (1u << c.id), 0u);
      EXPECT_EQ(tm().mTimerList[c.id].ticks, static_cast<int32_t>(c.interval));
    }
  }
  SetUp();
  EXPECT_EQ(TimerM::Timer_stop(4), FAIL);
  EXPECT_EQ(TimerM::Timer_stop(1), FAIL);  // not running
  ASSERT_EQ(TimerM::Timer_start(1, TIMER_REPEAT, 10), SUCCESS);
  EXPECT_EQ(TimerM::Timer_stop(1), SUCCESS);
  EXPECT_EQ(TimerM::Timer_stop(1), FAIL);
}

TEST_F(TimerTest, FiredTimerRingIsFirstInFirstOutAndEmptyGivesFour) {
  EXPECT_EQ(TimerM::dequeue(), NUM_TIMERS);
  // Three rounds of three: the ring of four wraps on the way.
  for (uint8_t round = 0; round < 3; ++round) {
    const uint8_t ids[] = {round, static_cast<uint8_t>(3 - round), 1};
    for (uint8_t id : ids) TimerM::enqueue(id);
    for (uint8_t id : ids) EXPECT_EQ(TimerM::dequeue(), id) << "round " << int(round);
  }
  EXPECT_EQ(TimerM::dequeue(), NUM_TIMERS);

  // A signalling task that finds the ring emptied under it signals nothing.
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_ONE_SHOT, 0), SUCCESS);
  handle_next_event_only();            // the tick: HandleFire posted
  ASSERT_TRUE(KESH_run_next_task());   // HandleFire: timer 0 queued, its task posted
  ASSERT_EQ(tm().queue_size, 1);
  TimerM::StdControl_init();           // empties the fired-timer ring
  drain();
  EXPECT_TRUE(fires.empty());
}

TEST_F(TimerTest, ClockPeriodEndingWhileHandleFireIsPendingIsChargedWhenItRuns) {
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_ONE_SHOT, 300), SUCCESS);
  handle_next_event_only();  // period of 231 ends, HandleFire posted
  dbg_set(DBG_ERROR);
  StdoutCapture cap;
  handle_next_event_only();  // another 231 before HandleFire ran
  EXPECT_EQ(cap.take(), "1: Don't post handle fire, we're not ready\n");
  dbg_set(DBG_NONE);
  EXPECT_EQ(tm().interval_outstanding, 462);
  drain();
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0].time, 462 * kStep);
  EXPECT_EQ(tm().interval_outstanding, 0);
}

TEST_F(TimerTest, FailedHandleFirePostIsRetriedAtTheNextClockPeriod) {
  ASSERT_EQ(TimerM::Timer_start(1, TIMER_ONE_SHOT, 300), SUCCESS);
  for (int i = 0; i < KESH_MAX_TASKS; ++i) ASSERT_TRUE(KES_post(no_op_task));
  dbg_set(DBG_ERROR);
  StdoutCapture cap;
  handle_next_event_only();  // the tick at 231 finds the ring full
  const std::string full = cap.take();
  EXPECT_NE(full, "");
  EXPECT_EQ(full.find("Don't post"), std::string::npos);
  drain();  // only the no-op tasks run
  EXPECT_TRUE(fires.empty());
  EXPECT_EQ(tm().interval_outstanding, 231);

  StdoutCapture next;
  sim_run_until(462 * kStep);  // the next period posts HandleFire again
  EXPECT_EQ(next.take(), "");
  dbg_set(DBG_NONE);
  drain();
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0].id, 1);
  EXPECT_EQ(fires[0].time, 462 * kStep);  // both periods were charged
  EXPECT_EQ(tm().interval_outstanding, 0);
  sim_run_until(10 * TICKS_PER_SECOND);
  EXPECT_EQ(fires.size(), 1u);
}

TEST_F(TimerTest, FailedSignalPostKeepsTheTimerRunningForTheNextPeriod) {
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_ONE_SHOT, 100), SUCCESS);
  ASSERT_EQ(TimerM::Timer_start(1, TIMER_ONE_SHOT, 100), SUCCESS);
  handle_next_event_only();  // the tick at 101 posts HandleFire
  for (int i = 0; i < KESH_MAX_TASKS - 1; ++i) ASSERT_TRUE(KES_post(no_op_task));
  dbg_set(DBG_ERROR);
  StdoutCapture cap;
  drain();  // HandleFire finds room for one signal only
  EXPECT_EQ(cap.take(), "1: TimerM: Have to wait another timer interval.\n");
  dbg_set(DBG_NONE);
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0].id, 0);
  EXPECT_EQ(tm().mState, 1u << 1);  // the one-shot timer stays running
  EXPECT_EQ(tm().mTimerList[1].ticksLeft, 100);
  sim_run_until(10 * TICKS_PER_SECOND);
  ASSERT_EQ(fires.size(), 2u);
  EXPECT_EQ(fires[1].id, 1);
  EXPECT_EQ(fires[1].time, 202 * kStep);
  EXPECT_EQ(tm().mState, 0u);
}

}  // namespace
