// A mote's life: boot events, turn-on and turn-off, the reset of its
// component state on every start, and requests for motes that do not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

constexpr int64_t kStep = 3906;
// An interval of 230 lasts 231 steps, 902286 ticks in all, so a mote started at 100 has its first
// tick at 902386.
constexpr int64_t kFullPeriod = 231 * kStep;

// Front-end commands are forced events of their mote.
void turn_on_at(int mote, int64_t time) {
  // The final 1 forces the event. The mote is still off when it comes due, and an unforced event
  // would be discarded without running.
  insert_test_event(
      mote, time,
      [](event_t* e) {
        orlo_start_mote(e->mote);
        event_release(e);
      },
      1);
}
void turn_off_at(int mote, int64_t time) {
  // Forced as well, so that a stop also reaches a mote that has not booted yet. The handler
  // releases the event only after reading its mote.
  insert_test_event(
      mote, time,
      [](event_t* e) {
        orlo_stop_mote(e->mote);
        event_release(e);
      },
      1);
}

// Everything a start or stop may touch, as bytes.
std::vector<unsigned char> world() {
  // cancelBoot is not among these bytes, so tests that compare two snapshots check it separately.
  // The queue is represented only by its next time and its size.
  std::vector<unsigned char> w;
  auto add = [&w](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    w.insert(w.end(), b, b + n);
  };
  add(kes_state.moteOn, sizeof kes_state.moteOn);
  add(kes_state.node_state, sizeof kes_state.node_state);
  add(&kes_state.current_node, sizeof kes_state.current_node);
  add(&KES_LOCAL_ADDRESS, sizeof KES_LOCAL_ADDRESS);
  add(KESH_clock, sizeof KESH_clock);
  for (size_t i = 0; i < Quorl::component_vars_count; ++i) {
    add(Quorl::component_vars[i].records, Quorl::component_vars[i].record_size * KESNODES);
  }
  const int64_t next = queue_peek_event_time(&kes_state.queue);
  add(&next, sizeof next);
  add(&kes_state.queue.heap.size, sizeof kes_state.queue.heap.size);
  return w;
}

class OrloTest : public SimTest {
 protected:
  bool timer_only_image() override { return true; }
  void SetUp() override {
    SimTest::SetUp();
    // SetUp can run more than once on the same object, as the restart test does for each case.
    // Without this check the second run would save infinity as the rate to restore.
    if (saved_rate_ == 0) {
      saved_rate_ = get_rate_value();
      set_rate_value(std::numeric_limits<double>::infinity());  // never wait for the wall clock
    }
  }
  void TearDown() override { set_rate_value(saved_rate_); }
  int num_nodes() override { return 3; }

 private:
  double saved_rate_ = 0;
};

TEST_F(OrloTest, BootEventStartsItsMoteUnderItsOwnPrefix) {
  // Inserted out of time order on purpose: the boots must come out at 50, 100 and one second. At
  // 250 ns a tick, 50 ticks print as 0.00001250.
  insert_boot_event(0, 100);
  insert_boot_event(1, TICKS_PER_SECOND);
  insert_boot_event(2, 50);
  dbg_set(DBG_BOOT);
  StdoutCapture cap;
  sim_run_until(TICKS_PER_SECOND);
  EXPECT_EQ(cap.take(),
            "2: BOOT: Mote booting at time 0:0:0.00001250.\n"
            "0: BOOT: Mote booting at time 0:0:0.00002500.\n"
            "1: BOOT: Mote booting at time 0:0:1.00000000.\n");
  const int64_t boot[] = {100, TICKS_PER_SECOND, 50};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(kes_state.moteOn[m]);
    EXPECT_EQ(kes_state.node_state[m].time, boot[m]);
    EXPECT_EQ(kes_state.node_state[m].pot_setting, 73);
    EXPECT_EQ(TimerM::vars[m].mInterval, 230);  // its components were initialised
    ASSERT_NE(KESH_clock[m].clockEvents, nullptr);
    EXPECT_GT(KESH_clock[m].clockEvents->time, boot[m]);
    // Motes 0 and 2 have ticked several times by now, so the distance to the next tick is a whole
    // number of periods rather than exactly one.
    EXPECT_EQ((KESH_clock[m].clockEvents->time - boot[m]) % kFullPeriod, 0);  // ticking since its boot
  }
  // Mote 1 boots last, at exactly the end time, which shows that sim_run_until includes events due
  // at its limit.
  EXPECT_EQ(kes_state.current_node, 1);
  EXPECT_EQ(KES_LOCAL_ADDRESS, 1);
}

TEST_F(OrloTest, TurnOffBeforeTheBootCancelsItForGoodButTurnOnStillWorks) {
  // The stop at 10 finds the mote off and only marks its boot as cancelled; the boot event at 100
  // then reports this and starts nothing.
  turn_off_at(1, 10);
  insert_boot_event(1, 100);
  dbg_set(DBG_BOOT);
  StdoutCapture cap;
  sim_run_until(TICKS_PER_SECOND);
  EXPECT_EQ(cap.take(), "1: BOOT: Boot cancelled at time 0:0:0.00002500 since mote turned off.\n");
  dbg_set(DBG_NONE);
  EXPECT_FALSE(kes_state.moteOn[1]);
  EXPECT_TRUE(kes_state.cancelBoot[1]);
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));  // nothing of the mote runs
  EXPECT_EQ(KESH_clock[1].clockEvents, nullptr);

  turn_on_at(1, 500);
  sim_step();
  EXPECT_TRUE(kes_state.moteOn[1]);
  EXPECT_EQ(kes_state.node_state[1].time, 500);
  // The mark outlasts the turn-on. It holds back boot events only, not a direct start.
  EXPECT_TRUE(kes_state.cancelBoot[1]);
}

TEST_F(OrloTest, TurnOnBeforeTheBootStartsTheMoteOnce) {
  turn_on_at(1, 100);
  insert_boot_event(1, 500);
  sim_step();
  ASSERT_TRUE(kes_state.moteOn[1]);
  const event_t* tick = KESH_clock[1].clockEvents;
  ASSERT_NE(tick, nullptr);
  // A copy, not a reference, so the comparison at the end is with the state before the boot event.
  const auto timer_state = TimerM::vars[1];
  dbg_set(DBG_BOOT);
  StdoutCapture cap;
  sim_step();  // the boot event
  // The message appears even though the mote is already running; the checks below show that its
  // start time, clock and pending tick are left alone.
  EXPECT_EQ(cap.take(), "1: BOOT: Mote booting at time 0:0:0.00012500.\n");
  EXPECT_EQ(kes_state.node_state[1].time, 100);
  EXPECT_EQ(KESH_clock[1].clockEvents, tick);  // not initialised again
  EXPECT_EQ(KESH_clock[1].setTime, 100);
  EXPECT_EQ(tick->time, 100 + kFullPeriod);
  // Only the one tick is pending. A second initialisation could have queued another beside it.
  EXPECT_EQ(kes_state.queue.heap.size, 1);
  EXPECT_EQ(TimerM::vars[1].mInterval, timer_state.mInterval);
}

TEST_F(OrloTest, StoppingAMoteThatIsOffSetsOnlyItsCancelBoot) {
  orlo_start_mote(2);  // a running neighbour, so there is state to keep
  // Node 2 and time 777 would show up in the snapshot if the stop switched motes or stamped a time
  // on mote 1.
  kes_set_current_node(2);
  kes_state.kes_time = 777;
  const auto before = world();
  orlo_stop_mote(1);
  EXPECT_EQ(world(), before);
  EXPECT_TRUE(kes_state.cancelBoot[1]);
  EXPECT_FALSE(kes_state.cancelBoot[0]);
  EXPECT_FALSE(kes_state.cancelBoot[2]);

  orlo_stop_mote(1);  // again: still nothing else
  EXPECT_EQ(world(), before);
}

TEST_F(OrloTest, StoppingARunningMoteRunsItsStopAndSilencesItsClock) {
  orlo_start_mote(1);
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, 100), SUCCESS);
  // Moving to mote 0 first lets the checks below show that the stop itself makes mote 1 current
  // and leaves it so.
  kes_set_current_node(0);
  kes_state.kes_time = 5000;
  orlo_stop_mote(1);
  EXPECT_FALSE(kes_state.moteOn[1]);
  EXPECT_TRUE(kes_state.cancelBoot[1]);
  EXPECT_EQ(kes_state.current_node, 1);
  EXPECT_EQ(KES_LOCAL_ADDRESS, 1);
  EXPECT_EQ(kes_state.node_state[1].time, 5000);
  EXPECT_EQ(TimerM::vars[1].mState, 0u);  // TimerM's stop ran
  // Long enough for the pending tick to come due. As the mote is off, it is dropped and does not
  // queue a successor.
  sim_run_until(20 * TICKS_PER_SECOND);
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));  // its ticks were discarded
}

TEST_F(OrloTest, RestartZeroesComponentStateButTheClockModelKeepsItsEntries) {
  struct Case {
    int64_t stop;
    int64_t restart;  // before or after the old tick fell due
  };
  // Mote 1 starts at 0, so its first tick is due at 902286. A restart at 200000 comes while that
  // tick is still queued, and one at 1000000 after it was discarded.
  const std::vector<Case> cases = {{100000, 200000}, {100000, 1000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "restart at " << c.restart);
    // Gives each case a fresh simulator, since both run inside a single test.
    SetUp();
    turn_on_at(1, 0);
    turn_on_at(2, 0);
    turn_off_at(1, c.stop);
    turn_on_at(1, c.restart);
    while (queue_peek_event_time(&kes_state.queue) < c.restart) sim_step();
    // Runs tasks left by the events so far, so that none of them touches the records while they
    // hold the fake bytes below.
    while (KESH_run_next_task()) {
    }
    ASSERT_FALSE(kes_state.moteOn[1]);
    ASSERT_NE(KESH_clock[1].clockEvents, nullptr);

    // The reset clears exactly the mote's component records, and no clock
    // model entry. Leftovers are faked in the plain records only: records
    // that refer to pending events are released through them first.
    std::vector<std::vector<unsigned char>> neighbour;
    auto each_plain_record = [](auto fn) {
      for (size_t i = 0; i < Quorl::component_vars_count; ++i) {
        const auto& vars = Quorl::component_vars[i];
        if (vars.before_reset == nullptr) fn(i, static_cast<unsigned char*>(vars.records), vars.record_size);
      }
    };
    // Each array holds one record per mote, so mote 1 occupies bytes size to 2 * size and mote 2
    // the next stretch. The two get different non-zero fillings, which tells a cleared record from
    // an untouched one.
    each_plain_record([&](size_t, unsigned char* records, size_t size) {
      neighbour.emplace_back(records + 2 * size, records + 3 * size);
      std::memset(records + size, 0xA5, size);
      std::memset(records + 2 * size, 0x5A, size);
    });
    const KESH_clock_state clock_before = KESH_clock[1];
    orlo_variable_initialise(1);
    EXPECT_EQ(std::memcmp(&KESH_clock[1], &clock_before, sizeof clock_before), 0);
    // Counts only the plain records, matching the order in which neighbour was filled; the index i
    // also counts the skipped ones.
    size_t k = 0;
    each_plain_record([&](size_t i, unsigned char* records, size_t size) {
      const char* name = Quorl::component_vars[i].component;
      EXPECT_TRUE(std::all_of(records + size, records + 2 * size, [](unsigned char b) { return b == 0; })) << name;
      EXPECT_TRUE(std::all_of(records + 2 * size, records + 3 * size, [](unsigned char b) { return b == 0x5A; }))
          << name;
      // Mote 2 is still running and needs its real state back before the simulation continues.
      std::copy(neighbour[k].begin(), neighbour[k].end(), records + 2 * size);
      ++k;
      std::memset(records + size, 0xA5, size);  // leftovers for the restart to clear
    });

    sim_step();  // the turn-on
    ASSERT_TRUE(kes_state.moteOn[1]);
    ASSERT_EQ(kes_state.kes_time, c.restart);
    // What init does not set is zero; what it sets has its starting value.
    const TimerM::Vars& t = TimerM::vars[1];
    EXPECT_EQ(t.mState, 0u);
    EXPECT_EQ(t.interval_outstanding, 0);
    EXPECT_EQ(t.handleFirePending, 0);
    EXPECT_EQ(t.queue_size, 0);
    EXPECT_EQ(t.queue_head, -1);
    EXPECT_EQ(t.mTimerList[2].ticks, 0);
    EXPECT_EQ(t.mTimerList[3].ticksLeft, 0);
    EXPECT_EQ(t.mInterval, 230);
    EXPECT_EQ(t.mScale, 3);
    EXPECT_EQ(HPLClock::vars[1].set_flag, 0);
    EXPECT_EQ(HPLClock::vars[1].nextScale, 0);
    EXPECT_EQ(HPLClock::vars[1].minterval, 230);
    EXPECT_EQ(kes_state.node_state[1].time, c.restart);
    EXPECT_EQ(kes_state.node_state[1].pot_setting, 73);

    // The old tick was reached through the kept entry: it does not tick on
    // beside the new one, so a timer started now fires on schedule.
    ASSERT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, 1000), SUCCESS);
    // Static so that the handler below can reach it without a capture; it keeps its contents
    // between cases and is therefore cleared.
    static std::vector<int64_t> fired;
    fired.clear();
    Timer_fired_t saved = Quorl::Timer_fired_table[0];
    Quorl::Timer_fired_table[0] = [] {
      // Mote 2 is running too, so firings are counted only while mote 1 is current.
      if (kes_state.current_node == 1) fired.push_back(kes_state.kes_time);
      return SUCCESS;
    };
    // Stops one step after the expected firing and long before the repeat. For the restart at
    // 200000 the timer fires at 200000 + 1001 * 3906 = 4109906.
    sim_run_until(c.restart + 1002 * kStep);
    // Put back before the assertion, which leaves the function on failure and would otherwise
    // leave the test's handler in the table.
    Quorl::Timer_fired_table[0] = saved;
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], c.restart + 1001 * kStep);
  }
}

TEST_F(OrloTest, StartAndStopOfMotesThatDoNotExistChangeNothing) {
  orlo_start_mote(0);
  // The time differs from mote 0's start, so a stray start or stop that stamped it on a mote would
  // change the snapshot.
  kes_state.kes_time = 1234;
  const auto before = world();
  // Valid motes are 0 to 2. The list takes the first index past them, larger ones, a negative one,
  // and 65539, which would turn into 3 if cut to 16 bits.
  for (int m : {3, 4, 999, 1000, 65536 + 3, -1}) {
    SCOPED_TRACE(m);
    orlo_start_mote(m);
    EXPECT_EQ(world(), before);
    orlo_stop_mote(m);
    EXPECT_EQ(world(), before);
  }
  EXPECT_FALSE(kes_state.cancelBoot[0]);
  EXPECT_FALSE(kes_state.cancelBoot[1]);
  EXPECT_FALSE(kes_state.cancelBoot[2]);
}

}  // namespace
