/*
 * Forwards Clock calls to the simulated timer and its interrupt to TimerM, for whichever mote is
 * current.
 */
#include "platform/pc/hardware/HPLClock.h"

#include "platform/pc/hardware/clock_model.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/TimerM.h"

namespace HPLClock {

Vars vars[KESNODES];

static Vars& self() { return vars[kes_state.current_node]; }

result_t Clock_setRate(int8_t interval, int8_t scale) {
  // Remembers the last requested rate as unsigned, so -56 is kept as 200. Clock_setInterval leaves
  // this copy alone.
  self().minterval = static_cast<uint8_t>(interval);
  self().mscale = static_cast<uint8_t>(scale);
  KESH_clock_set_rate(interval, scale);
  return SUCCESS;
}

void Clock_setInterval(uint8_t value) { KESH_clock_set_interval(value); }

uint8_t Clock_readCounter() { return KESH_get_clock0_counter(); }

uint8_t Clock_getInterval() { return KESH_get_clock_interval(); }

}  // namespace HPLClock

void HPLClock_interrupt() { (void)TimerM::Clock_fire(); }
