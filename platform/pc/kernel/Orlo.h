// Orlo: the top of the node image and the life of a mote.
//
// A mote is off until its boot event or the front end starts it. Starting
// clears all of the mote's component state, runs the start-up tree (init of
// every component, then start) and the tasks it posted. Stopping runs the
// stop operations. The simulator's models keep their per-mote state.
//
// Orlo is the kernel's side of a mote's life; the node image it starts lies
// above the kernel and is handed to it as an OrloImage at start-up (by the
// simulator's start-up, or a test's reset), so that the kernel names no
// component of the image.
#pragma once

#include "platform/pc/kernel/event_queue.h"
#include "system/AM.h"
#include "system/kes.h"

// What Orlo needs of the node image. Every member is set.
struct OrloImage {
  // The StdControl operations of the top of the image, each calling the
  // components it starts in order and combining their results.
  result_t (*init)();
  result_t (*start)();
  result_t (*stop)();
  // Clears every component record of `mote`, first releasing what they
  // refer to (pending hardware events).
  void (*reset)(int mote);
  // After the stop operations of a mote switched off: what the hardware and
  // the radio model do for a mote that is off.
  void (*stopped)(int mote);
  // A record as if received over the radio or the serial port by the
  // current mote; returns the record to fill next.
  KES_MsgPtr (*radio_receive)(KES_MsgPtr packet);
  KES_MsgPtr (*uart_receive)(KES_MsgPtr packet);
};
// The image every mote runs, from now on; it must outlive the run.
void orlo_install_image(const OrloImage* image);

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
