/*
 * Checks the simulated mote hardware by comparing the text it prints with the state it leaves
 * behind. Pin macros are followed into the port registers, and LED calls into the per-mote LED
 * record and the power log. The line prefix and the LED record used both follow
 * kes_state.current_node, so a test sets that and the debug modes before it starts capturing
 * output.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/hardware/NoLeds.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "tests/support/sim_fixture.h"

namespace {
class HardwareTest : public SimTest {};
}  // namespace

TEST_F(HardwareTest, PinOperationsPrintTheirBitAndPortUnderTheCurrentNode) {
  dbg_set(DBG_HARD);
  kes_state.current_node = 3;
  StdoutCapture cap;
  KESH_SET_RFM_CTL0_PIN();
  KESH_CLR_RFM_TXD_PIN();
  KESH_MAKE_INT2_OUTPUT();
  KESH_CLR_PW2_PIN();
  EXPECT_EQ(cap.take(),
            "3: Set bit 7 of port 67\n"
            "3: Clear bit 3 of port 55\n"
            "3: Set bit 2 of port 69\n"
            "3: Clear bit 2 of port 64\n");
  EXPECT_EQ(static_cast<uint8_t>(KESH_pc_hardware.register_D), 0x80);
  // Bit 2 of port 64 was cleared after bit 2 of port 69 was set, so 0x04 surviving here shows that
  // the two ports do not share this register.
  EXPECT_EQ(static_cast<uint8_t>(KESH_pc_hardware.register_default), 0x04);  // port 69
  EXPECT_EQ(clear_io_bit(67, 7), -1);
}

TEST_F(HardwareTest, InitHardwareEndsWithTheLastNodeCurrent) {
  reset_simulator(3);
  init_hardware();
  // Three nodes have indices 0 to 2, so the last one is 2.
  EXPECT_EQ(kes_state.current_node, 2);
  EXPECT_EQ(static_cast<uint8_t>(KESH_pc_hardware.status_register), 0xFF);
}

TEST_F(HardwareTest, LedsOffAreReportedToThePowerLogEvenWhenAlreadyOff) {
  PowerStateM::PowerState_init(1, 0);
  dbg_set(DBG_LED | DBG_POWER);
  kes_state.current_node = 2;
  kes_state.kes_time = 1234;
  StdoutCapture cap;
  EXPECT_EQ(LedsM::Leds_greenOff(), SUCCESS);
  EXPECT_EQ(LedsM::Leds_yellowOff(), SUCCESS);
  EXPECT_EQ(cap.take(),
            "2: LEDS: Green off.\n"
            "2: POWER: Mote 2 LED_STATE GREEN_OFF at 1234\n"
            "2: LEDS: Yellow off.\n"
            "2: POWER: Mote 2 LED_STATE YELLOW_OFF at 1234\n");
  // With both bits lit, switching green off must leave the yellow bit as it was.
  LedsM::vars[2].ledsOn = GREEN_BIT | YELLOW_BIT;
  LedsM::Leds_greenOff();
  EXPECT_EQ(LedsM::vars[2].ledsOn, YELLOW_BIT);
}

// Leds_set lights exactly the LEDs named; the front end hears of each
// change once, and a green or yellow LED going out has its power line.
TEST_F(HardwareTest, LedsSetLightsExactlyTheLedsNamedAndReportsEachChange) {
  PowerStateM::PowerState_init(1, 0);
  dbg_set(DBG_POWER);
  kes_state.current_node = 1;
  kes_state.kes_time = 77;
  struct Case {
    uint8_t lit;
    uint8_t expected;
    const char* power;
  };
  // The rows run in order on one mote, each starting from the LEDs the row before left lit. In the
  // third row red and green both go out but only green is logged, and the 0xF8 bits are dropped
  // from the stored value.
  const Case cases[] = {
      {RED_BIT | GREEN_BIT, RED_BIT | GREEN_BIT, ""},
      {RED_BIT | GREEN_BIT, RED_BIT | GREEN_BIT, ""},  // no change
      {YELLOW_BIT | 0xF8, YELLOW_BIT, "1: POWER: Mote 1 LED_STATE GREEN_OFF at 77\n"},
      {0, 0, "1: POWER: Mote 1 LED_STATE YELLOW_OFF at 77\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture cap;
    EXPECT_EQ(LedsM::Leds_set(c.lit), SUCCESS);
    EXPECT_EQ(cap.take(), c.power) << int{c.lit};
    EXPECT_EQ(LedsM::Leds_get(), c.expected);
    EXPECT_EQ(LedsM::vars[1].ledsOn, c.expected);
  }
  EXPECT_EQ(LedsM::vars[0].ledsOn, 0);
}

TEST_F(HardwareTest, NoLedsDoNothing) {
  dbg_set(DBG_ALL);
  StdoutCapture cap;
  EXPECT_EQ(NoLeds::Leds_redToggle(), SUCCESS);
  EXPECT_EQ(NoLeds::Leds_greenToggle(), SUCCESS);
  EXPECT_EQ(cap.take(), "");
}
