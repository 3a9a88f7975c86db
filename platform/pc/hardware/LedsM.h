// LedsM: each mote's LED state. Switching an LED off is reported to the power
// log on every call; the front end hears of a change only when an LED
// actually changes.
#pragma once

#include <cstdint>

#include "interfaces/Leds.h"
#include "system/kes.h"

namespace LedsM {

struct Vars {
  uint8_t ledsOn;
};
extern Vars vars[KESNODES];

result_t Leds_yellowOff();
result_t Leds_greenOff();

}  // namespace LedsM
