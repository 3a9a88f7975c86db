/*
 * Bridges the gap between a detected start symbol and the first received bit.
 * RadioTiming_getTiming queues one event for the current mote, RADIO_TIMING_DELAY ticks ahead.
 * When it fires, the handler marks the mote as waiting for alignment, starts its bit clock and
 * lets finishedTiming switch the shift register to receiving.
 */
#include "platform/pc/radio/RadioTimingC.h"

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/radio_events.h"

namespace RadioTimingC {

Events events[KESNODES];

void retire_events(int mote) { hardware_event_drop<radio_timing_data_t>(events[mote].radioTimingEvents); }

uint16_t RadioTiming_getTiming() {
  const int mote = kes_state.current_node;
  if (events[mote].radioTimingEvents != nullptr) dbg(DBG_ERROR, "radioTIMING is in bad shape...");
  event_t* e = event_alloc();
  event_radio_timing_create(e, mote, kes_state.kes_time + RADIO_TIMING_DELAY, 0);
  queue_insert_event(&kes_state.queue, e);
  events[mote].radioTimingEvents = e;
  return 1;
}

// Only the low 16 bits are kept, so the stamp wraps: time 70000 gives 4464.
uint16_t RadioTiming_currentTime() { return static_cast<uint16_t>(kes_state.kes_time); }

}  // namespace RadioTimingC

void event_radio_timing_create(event_t* fevent, int mote, int64_t ftime, int interval) {
  (void)hardware_event_create<radio_timing_data_t>(fevent, mote, ftime, interval, event_radio_timing_handle,
                                                   "radio timing");
}

void event_radio_timing_invalidate(event_t* fevent) { hardware_event_invalidate<radio_timing_data_t>(fevent); }

void event_radio_timing_handle(event_t* fevent, KES_state* state) {
  if (hardware_event_discarded<radio_timing_data_t>(fevent, "radio timing")) return;
  auto* d = static_cast<radio_timing_data_t*>(fevent->data);
  const int mote = fevent->mote;
  if (dbg_active(DBG_RADIO)) {
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_RADIO, "RADIO: radio timing event handled for mote %i at %s with interval of %i.\n", mote, buf,
        d->interval);
  }
  // Re-inserted invalid: it comes up once more at the same time and is
  // discarded with the invalid-event line.
  d->valid = 0;
  // The pointer is cleared because this event has done its work; the next start symbol must find
  // no pending event.
  RadioTimingC::events[mote].radioTimingEvents = nullptr;
  fevent->time += d->interval;
  queue_insert_event(&state->queue, fevent);
  // State 2 lets a sender's 1 bit move the clock started on the next line. It lasts until a bit
  // event of this mote comes up, which sets it back to 0.
  set_radio_waiting_state(mote, 2);
  SpiByteFifoC::start_bit_clock(RADIO_FIRST_RX_BIT);
  (void)KoruHighSpeedRadioM::finishedTiming();
}
