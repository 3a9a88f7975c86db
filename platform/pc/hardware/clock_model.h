// The simulated hardware timer of each mote: an 8-bit counter advancing at a
// prescaled rate, interrupting when it reaches its compare value.
//
// Each mote has one periodic tick event in the queue. Reprogramming the clock
// marks the old event invalid (it releases itself when it falls due) and
// inserts a new one. The per-mote state here belongs to the simulator, not to
// a component: it survives a mote's restart.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "system/kes.h"

// Simulator ticks per counter step for each scale; -1: stopped.
extern const int32_t clockScales[8];

struct KESH_clock_state {
  event_t* clockEvents;  // current tick event, or null
  uint8_t intervals;     // compare interval + 1; 0 means stopped
  uint8_t scales;
  int64_t setTime;  // time of the counter's last zero point
};
extern KESH_clock_state KESH_clock[KESNODES];

struct clock_tick_data_t {
  int32_t interval;  // ticks between two firings
  int32_t mote;
  int32_t valid;     // 0 once replaced by a newer tick event
  int32_t disabled;  // always 0: ticks are delivered as interrupts
};

// All act on the current node.
void KESH_clock_set_rate(int8_t interval, int8_t scale);
void KESH_clock_set_interval(uint8_t interval);
uint8_t KESH_get_clock0_counter();
uint8_t KESH_get_clock_interval();

void event_clocktick_create(event_t* event, int mote, int64_t eventTime, int interval);
void event_clocktick_handle(event_t* event, KES_state* state);
void event_clocktick_invalidate(event_t* event);
