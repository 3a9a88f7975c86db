// The longest interval TimerM takes: a timer's count lives in 32 signed bits,
// so an interval whose count could leave them (a flooded setrate of 2^31, for
// one) is refused, and the longest accepted one is re-armed without
// overflowing (the sanitizer build checks the arithmetic).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "apps/quorl/Quorl.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "system/TimerM.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMote = 1;
constexpr uint32_t kLongest = INT32_MAX - 255;
int fired = 0;

result_t count_fire() {
  ++fired;
  return SUCCESS;
}

class TimerLimitTest : public SimTest {
 protected:
  bool timer_only_image() override { return true; }
  void SetUp() override {
    SimTest::SetUp();
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    std::copy(std::begin(Quorl::Timer_fired_table), std::end(Quorl::Timer_fired_table), saved_);
    for (auto& f : Quorl::Timer_fired_table) f = count_fire;
    fired = 0;
    orlo_start_mote(kMote);
  }
  void TearDown() override {
    set_rate_value(saved_rate_);
    std::copy(std::begin(saved_), std::end(saved_), Quorl::Timer_fired_table);
  }

  Timer_fired_t saved_[NUM_TIMERS];
  double saved_rate_ = 0;
};

}  // namespace

TEST_F(TimerLimitTest, IntervalsWhoseCountCouldOverflowAreRefused) {
  for (const uint32_t interval : {kLongest + 1, 0x80000000u, UINT32_MAX}) {
    EXPECT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, interval), FAIL) << interval;
    EXPECT_EQ(TimerM::Timer_start(1, TIMER_ONE_SHOT, interval), FAIL) << interval;
  }
  EXPECT_EQ(TimerM::vars[kMote].mState, 0u);
  sim_run_until(5 * TICKS_PER_SECOND);
  EXPECT_EQ(fired, 0);
}

TEST_F(TimerLimitTest, TheLongestRepeatingIntervalIsReArmedWithoutOverflow) {
  kes_set_current_node(kMote);
  ASSERT_EQ(TimerM::Timer_start(0, TIMER_REPEAT, kLongest), SUCCESS);
  ASSERT_EQ(TimerM::Timer_start(1, TIMER_ONE_SHOT, kLongest), SUCCESS);
  TimerM::timer_s& t = TimerM::vars[kMote].mTimerList[0];
  EXPECT_EQ(t.ticks, static_cast<int32_t>(kLongest));
  EXPECT_GE(t.ticksLeft, static_cast<int32_t>(kLongest));
  // Skip the 24 simulated days: the timer is due at its next clock fire.
  t.ticksLeft = 3;
  sim_run_until(5 * TICKS_PER_SECOND);
  EXPECT_EQ(fired, 1);
  EXPECT_GT(t.ticksLeft, static_cast<int32_t>(kLongest) - 6 * 1024);  // 5 s of 1024 ticks have passed
  EXPECT_LE(t.ticksLeft, static_cast<int32_t>(kLongest) + 2);
}
