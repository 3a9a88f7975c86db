// LedsM: each mote's LED state. Switching an LED off is reported to the power
// log on every call; the front end hears of a change only when an LED
// actually changes. Leds_set lights any of the three at once (an image's
// own display); Leds_get reads them back.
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
// The LEDs lit become exactly `lit` (RED_BIT | GREEN_BIT | YELLOW_BIT; other
// bits are ignored). A green or yellow LED that goes out gets its power line.
result_t Leds_set(uint8_t lit);
uint8_t Leds_get();

}  // namespace LedsM
