// The wiring of the node image: which component's operation each interface
// use reaches. Every connection between components that is not a direct call
// of a single provider is listed in Quorl.cpp, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interfaces/StdControl.h"
#include "interfaces/Timer.h"
#include "system/kes.h"

namespace Quorl {

// Orlo's StdControl fan-out: the components started directly by the top of
// the node image, in call order.
extern const StdControl Orlo_StdControl[];
extern const size_t Orlo_StdControl_count;

// Timer.fired of TimerM, dispatched by timer id; ids without a user reach a
// default handler that returns SUCCESS. The table is not const so that tests
// can watch a timer.
extern Timer_fired_t Timer_fired_table[NUM_TIMERS];
result_t Timer_fired(uint8_t id);

// Per-mote state of every component, one record per mote: what a mote's
// reset clears.
struct ComponentVars {
  const char* component;
  void* records;       // array of KESNODES records
  size_t record_size;  // bytes of one record
};
extern const ComponentVars component_vars[];
extern const size_t component_vars_count;

}  // namespace Quorl
