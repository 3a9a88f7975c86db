/*
 * Takes a mote from off to running and back, using one installed image for all motes. A boot event
 * or a direct call reaches orlo_start_mote, which resets state, marks the mote on, runs init and
 * start, and drains the tasks. orlo_install_image must run before any of this, since the_image
 * asserts on a null pointer.
 */
#include "platform/pc/kernel/Orlo.h"

#include <cassert>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/sched.h"

namespace {

const OrloImage* image = nullptr;

const OrloImage& the_image() {
  assert(image != nullptr && "no node image installed (orlo_install_image)");
  return *image;
}

}  // namespace

void orlo_install_image(const OrloImage* installed) { image = installed; }

namespace Orlo {

result_t StdControl_init() { return the_image().init(); }
result_t StdControl_start() { return the_image().start(); }
result_t StdControl_stop() { return the_image().stop(); }

}  // namespace Orlo

void orlo_variable_initialise(int mote) { the_image().reset(mote); }

void insert_boot_event(int mote, int64_t time) {
  event_t* e = event_alloc();
  e->mote = mote;
  e->time = time;
  e->handle = event_boot_handle;
  e->cleanup = event_default_cleanup;
  // The mote is normally still off when this event comes up, and queue_run_event would discard it
  // without force.
  e->force = 1;
  queue_insert_event(&kes_state.queue, e);
}

void event_boot_handle(event_t* fevent, KES_state* fstate) {
  char timeVal[128];
  printTime(timeVal, sizeof timeVal);
  const int mote = fstate->current_node;
  if (!fstate->cancelBoot[mote]) {
    dbg(DBG_BOOT, "BOOT: Mote booting at time %s.\n", timeVal);
    orlo_start_mote(mote);
  } else {
    dbg(DBG_BOOT, "BOOT: Boot cancelled at time %s since mote turned off.\n", timeVal);
  }
  // A boot event is never inserted again and nothing else refers to it.
  event_data_release(fevent);
  event_release(fevent);
}

void orlo_start_mote(int moteID) {
  // The id is cut to 16 bits before the range test, so -1 becomes 65535 and only the upper bound
  // needs checking.
  const auto m = static_cast<uint16_t>(moteID);
  if (m >= kes_state.num_nodes || kes_state.moteOn[m]) return;
  orlo_variable_initialise(m);
  kes_state.moteOn[m] = true;
  // init and start take no mote argument, so the current node must be set before they run.
  kes_set_current_node(m);
  kes_state.node_state[m].time = kes_state.kes_time;
  (void)Orlo::StdControl_init();
  (void)Orlo::StdControl_start();
  kes_state.node_state[m].pot_setting = 73;
  while (KESH_run_next_task()) {
  }
}

void orlo_stop_mote(int moteID) {
  const auto m = static_cast<uint16_t>(moteID);
  // Set even for a mote that is not on, so that a boot event still in the queue finds the flag and
  // does not start it.
  if (m < KESNODES) kes_state.cancelBoot[m] = true;
  if (m >= kes_state.num_nodes || !kes_state.moteOn[m]) return;
  kes_state.moteOn[m] = false;
  kes_set_current_node(m);
  kes_state.node_state[m].time = kes_state.kes_time;
  (void)Orlo::StdControl_stop();
  // A component may refuse to stop (the message layer does while a send is
  // under way) and leave its part running; the mote is off all the same.
  the_image().stopped(m);
}

KES_MsgPtr ORLO_received_radio(KES_MsgPtr packet) {
  packet->crc = 1;
  return the_image().radio_receive(packet);
}

KES_MsgPtr ORLO_received_uart(KES_MsgPtr packet) {
  packet->crc = 1;
  return the_image().uart_receive(packet);
}
