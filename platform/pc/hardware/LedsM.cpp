/*
 * Holds each mote's lit LEDs as a bit mask and publishes the state of all three whenever the mask
 * changes. The mask is updated and published inside one atomic section. PowerStateM hears here
 * only of green and yellow going off.
 */
#include "platform/pc/hardware/LedsM.h"

#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/kernel/kes_state.h"

namespace LedsM {

Vars vars[KESNODES];

namespace {

void updateLeds() {
  const uint8_t on = vars[kes_state.current_node].ledsOn;
  LedEvent event{};
  event.red = (on & RED_BIT) ? 1 : 0;
  event.green = (on & GREEN_BIT) ? 1 : 0;
  event.yellow = (on & YELLOW_BIT) ? 1 : 0;
  sendVarnelEvent(kes_state.current_node, AM_LEDEVENT, kes_state.kes_time, &event);
}

void turn_off(uint8_t bit) {
  uint8_t s = atomic_start();
  uint8_t& on = vars[kes_state.current_node].ledsOn;
  if (on & bit) {
    // Stored before publishing, because updateLeds reads the mask again.
    on = static_cast<uint8_t>(on & ~bit);
    updateLeds();
  }
  atomic_end(s);
}

}  // namespace

result_t Leds_yellowOff() {
  dbg(DBG_LED, "LEDS: Yellow off.\n");
  // Reported even if the LED is already dark; only the front-end event depends on a change.
  PowerStateM::PowerState_yellowOff();
  turn_off(YELLOW_BIT);
  return SUCCESS;
}

result_t Leds_greenOff() {
  dbg(DBG_LED, "LEDS: Green off.\n");
  PowerStateM::PowerState_greenOff();
  turn_off(GREEN_BIT);
  return SUCCESS;
}

result_t Leds_set(uint8_t lit) {
  // Drops stray bits, which would otherwise make the comparison below see a change.
  lit = static_cast<uint8_t>(lit & (RED_BIT | GREEN_BIT | YELLOW_BIT));
  dbg(DBG_LED, "LEDS: set to red %d green %d yellow %d.\n", (lit & RED_BIT) != 0, (lit & GREEN_BIT) != 0,
      (lit & YELLOW_BIT) != 0);
  uint8_t s = atomic_start();
  uint8_t& on = vars[kes_state.current_node].ledsOn;
  // From red and green to red and yellow, only green is going out.
  const uint8_t going_out = static_cast<uint8_t>(on & ~lit);
  if (going_out & GREEN_BIT) PowerStateM::PowerState_greenOff();
  if (going_out & YELLOW_BIT) PowerStateM::PowerState_yellowOff();
  if (on != lit) {
    on = lit;
    updateLeds();
  }
  atomic_end(s);
  return SUCCESS;
}

uint8_t Leds_get() { return vars[kes_state.current_node].ledsOn; }

}  // namespace LedsM
