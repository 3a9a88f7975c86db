// Orlo: the top of the node image and the life of a mote.
//
// A mote is off until its boot event or the front end starts it. Starting
// clears all of the mote's component state, runs the start-up tree (init of
// every component, then start) and the tasks it posted. Stopping runs the
// stop operations. The simulator's models keep their per-mote state.
#pragma once

#include "platform/pc/kernel/event_queue.h"
#include "system/AM.h"
#include "system/kes.h"

void event_boot_handle(event_t* fevent, KES_state* fstate);
// Queues the boot event of `mote` at `time`; it runs even while the mote is off.
void insert_boot_event(int mote, int64_t time);
void orlo_start_mote(int moteID);
void orlo_stop_mote(int moteID);
void orlo_variable_initialise(int mote);

// A record injected by the front end as if received over the radio or the
// serial port by the current mote; returns the record to fill next.
KES_MsgPtr ORLO_received_radio(KES_MsgPtr packet);
KES_MsgPtr ORLO_received_uart(KES_MsgPtr packet);

namespace Orlo {

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();

}  // namespace Orlo
