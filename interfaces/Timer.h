// Timer: four software timers per mote, provided by TimerM. A user starts and
// stops its own timer; the wiring adds the timer id.
#pragma once

#include <cstdint>

#include "system/kes.h"

constexpr int8_t TIMER_REPEAT = 0;
constexpr int8_t TIMER_ONE_SHOT = 1;
constexpr uint8_t NUM_TIMERS = 4;

// Timer ids of the node image's users.
constexpr uint8_t TIMER_ID_QUORL = 0;
constexpr uint8_t TIMER_ID_PHOTOTEMP = 1;
constexpr uint8_t TIMER_ID_AM_ACTIVITY = 2;
constexpr uint8_t TIMER_ID_ROUTE = 3;

using Timer_fired_t = result_t (*)();
