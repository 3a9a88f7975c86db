// NoLeds: the Leds interface for components that are given no real LEDs.
#pragma once

#include "system/kes.h"

namespace NoLeds {

inline result_t Leds_greenToggle() { return SUCCESS; }
inline result_t Leds_redToggle() { return SUCCESS; }

}  // namespace NoLeds
