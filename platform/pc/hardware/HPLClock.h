// HPLClock: the Clock interface over the simulated hardware timer.
#pragma once

#include <cstdint>

#include "system/kes.h"

namespace HPLClock {

struct Vars {
  uint8_t set_flag;
  uint8_t mscale;
  uint8_t nextScale;
  uint8_t minterval;
};
extern Vars vars[KESNODES];

result_t Clock_setRate(int8_t interval, int8_t scale);
void Clock_setInterval(uint8_t value);
uint8_t Clock_readCounter();
uint8_t Clock_getInterval();

}  // namespace HPLClock

// The compare interrupt of the current node's timer; signals Clock.fire.
void HPLClock_interrupt();
