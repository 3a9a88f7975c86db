// RadioTimingC: after a detected start symbol, waits a fixed time and then
// starts the receive bit clock.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "system/kes.h"

struct radio_timing_data_t {
  int32_t interval;
  int32_t mote;
  int32_t valid;
};

void event_radio_timing_create(event_t* fevent, int mote, int64_t ftime, int interval);
void event_radio_timing_handle(event_t* fevent, KES_state* state);
void event_radio_timing_invalidate(event_t* fevent);

namespace RadioTimingC {

// The mote's pending timing event (component state, like the channel event).
struct Events {
  event_t* radioTimingEvents;
};
extern Events events[KESNODES];
void retire_events(int mote);

uint16_t RadioTiming_getTiming();
uint16_t RadioTiming_currentTime();

}  // namespace RadioTimingC
