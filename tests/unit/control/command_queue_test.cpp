// Node commands from a front end on their way into the queue: the time
// horizon past which they are refused, the simulation of motes started at
// the horizon itself (no time addition overflows: the sanitizer build checks
// it), and the bound on commands pending at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/pc/control/command_handling.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "tests/support/sim_fixture.h"

namespace {

class CommandQueueTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    pending_before_ = command_events_pending();
  }
  void TearDown() override {
    set_rate_value(saved_rate_);
    dbg_set(DBG_NONE);
  }

  // Hands one command to the decoder as the command thread does.
  int process(uint16_t type, uint16_t mote, int64_t time) {
    const GuiMsg msg{type, mote, time, 0};
    const uint8_t payload[COMMAND_PAYLOAD_KEPT] = {};
    std::vector<uint8_t> reply;
    return processCommand(-1, 0, msg, payload, reply);
  }
  int pending() const { return command_events_pending() - pending_before_; }

  double saved_rate_ = 0;
  int pending_before_ = 0;
};

}  // namespace

TEST_F(CommandQueueTest, NodeCommandsPastTheHorizonAreRefusedWithALine) {
  dbg_set(DBG_SIM | DBG_ERROR);
  StdoutCapture out;
  for (const int64_t t : {COMMAND_TIME_HORIZON + 1, int64_t{0x7FFFFFFFFFFF0900}, INT64_MAX}) {
    EXPECT_EQ(process(AM_TURNONMOTECOMMAND, 1, t), 0);
  }
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));
  EXPECT_EQ(pending(), 0);
  const std::string text = out.take();
  EXPECT_NE(text.find("SIM: command type 4096 for mote 1 stamped at tick 4611686018427387904, past the horizon of "
                      "tick 4611686018427387903; refused\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stamped at tick 9223372036854775807, past the horizon"), std::string::npos) << text;
}

TEST_F(CommandQueueTest, MotesStartedAtTheHorizonRunWithoutLeavingTheTimeRange) {
  ASSERT_EQ(process(AM_TURNONMOTECOMMAND, 1, COMMAND_TIME_HORIZON), 0);
  ASSERT_EQ(process(AM_TURNONMOTECOMMAND, 2, COMMAND_TIME_HORIZON), 0);
  EXPECT_EQ(pending(), 2);
  ASSERT_TRUE(sim_step());
  ASSERT_TRUE(sim_step());
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(kes_state.kes_time, COMMAND_TIME_HORIZON);
  EXPECT_TRUE(kes_state.moteOn[1]);
  EXPECT_TRUE(kes_state.moteOn[2]);
  // Clock, timers, radio, ADC and routing of two motes in range of each
  // other, for over five simulated seconds past the horizon.
  int64_t last = kes_state.kes_time;
  for (int i = 0; i < 400000 && kes_state.kes_time < COMMAND_TIME_HORIZON + 5 * TICKS_PER_SECOND; ++i) {
    ASSERT_TRUE(sim_step());
    ASSERT_GE(kes_state.kes_time, last);
    last = kes_state.kes_time;
  }
  EXPECT_GE(kes_state.kes_time, COMMAND_TIME_HORIZON + 5 * TICKS_PER_SECOND);
}

TEST_F(CommandQueueTest, PendingCommandsAreBoundedAndReleasedWhenHandled) {
  ASSERT_EQ(pending(), 0);
  for (int i = 0; i < COMMAND_PENDING_LIMIT - pending_before_; ++i) {
    ASSERT_EQ(process(AM_TURNOFFMOTECOMMAND, 3, 1000), 0);
  }
  EXPECT_EQ(command_events_pending(), COMMAND_PENDING_LIMIT);
  {
    dbg_set(DBG_SIM | DBG_ERROR);
    StdoutCapture out;
    EXPECT_EQ(process(AM_TURNOFFMOTECOMMAND, 3, 1000), 0);
    EXPECT_EQ(process(AM_TURNONMOTECOMMAND, 2, 0), 0);
    dbg_set(DBG_NONE);
    const std::string text = out.take();
    EXPECT_NE(text.find("SIM: command type 4097 for mote 3 refused: 65536 queued commands pending, the limit\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("SIM: command type 4096 for mote 2 refused: 65536"), std::string::npos) << text;
  }
  EXPECT_EQ(command_events_pending(), COMMAND_PENDING_LIMIT);
  // One handled: one more fits again.
  ASSERT_TRUE(sim_step());
  EXPECT_EQ(command_events_pending(), COMMAND_PENDING_LIMIT - 1);
  EXPECT_EQ(process(AM_TURNOFFMOTECOMMAND, 3, 1000), 0);
  EXPECT_EQ(command_events_pending(), COMMAND_PENDING_LIMIT);
  while (sim_step()) {
  }
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(kes_state.kes_time, 1000);
}
