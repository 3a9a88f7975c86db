// Hardware events: the periodic records of the simulated hardware (the bit
// clock, the channel monitor, the radio timing, the clock tick), each owned
// by one mote's component, re-inserted by its own handler and cancelled by
// clearing the `valid` flag of its data rather than by taking it out of the
// queue. What every such event shares lives here, once: filling the record,
// cancelling and retiring it, and the discard of a cancelled one when it
// comes up.
//
// `Data` is the event's data record; it has `interval`, `mote` and `valid`.
// All of it is inline: these run on every channel sample and bit.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/event_queue.h"

// A replaced hardware event (already marked invalid by its owner) releases
// itself when it comes up, or is re-inserted by its running handler; one the
// queue has already discarded, because its mote was off, is reachable only
// from its owner and is released here.
inline void event_retire(event_t* event) {
  if (event != nullptr && !event->queued && event != queue_running_event) {
    event_data_release(event);
    event_release(event);
  }
}

// Fills `fevent` as a valid event of `mote` at `ftime` handled by `handle`,
// with its data record allocated; returns the record for the rest of its
// fields. `what` names the event in the memory debug line ("malloc <what>
// event data.").
template <typename Data>
inline Data* hardware_event_create(event_t* fevent, int mote, int64_t ftime, int interval,
                                   event_handler_t handle, const char* what) {
  auto* d = static_cast<Data*>(event_data_alloc(fevent, sizeof(Data)));
  dbg(DBG_MEM, "malloc %s event data.\n", what);
  d->interval = interval;
  d->mote = mote;
  d->valid = 1;
  fevent->mote = mote;
  fevent->time = ftime;
  fevent->handle = handle;
  fevent->cleanup = event_total_cleanup;
  fevent->pause = 0;
  fevent->force = 0;
  return d;
}

template <typename Data>
inline void hardware_event_invalidate(event_t* fevent) {
  static_cast<Data*>(fevent->data)->valid = 0;
}

// Cancels the event that `slot` holds, if any, retires it and clears the slot.
template <typename Data>
inline void hardware_event_drop(event_t*& slot) {
  if (event_t* old = slot) {
    hardware_event_invalidate<Data>(old);
    event_retire(old);
  }
  slot = nullptr;
}

// At the top of a handler: a cancelled event is discarded with the line
// "RADIO: invalid <what> event for mote M at T discarded." and cleaned up, and
// true is returned; a valid one is left alone.
template <typename Data>
inline bool hardware_event_discarded(event_t* fevent, const char* what) {
  if (static_cast<const Data*>(fevent->data)->valid) [[likely]] return false;
  dbg(DBG_RADIO, "RADIO: invalid %s event for mote %i at %lli discarded.\n", what, fevent->mote,
      static_cast<long long>(fevent->time));
  event_cleanup(fevent);
  return true;
}
