#include "platform/pc/radio/RadioTimingC.h"

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/radio_events.h"

namespace RadioTimingC {

Events events[KESNODES];

void retire_events(int mote) {
  if (event_t* old = events[mote].radioTimingEvents) {
    event_radio_timing_invalidate(old);
    event_retire(old);
  }
  events[mote].radioTimingEvents = nullptr;
}

uint16_t RadioTiming_getTiming() {
  const int mote = kes_state.current_node;
  if (events[mote].radioTimingEvents != nullptr) dbg(DBG_ERROR, "radioTIMING is in bad shape...");
  event_t* e = event_alloc();
  event_radio_timing_create(e, mote, kes_state.kes_time + RADIO_TIMING_DELAY, 0);
  queue_insert_event(&kes_state.queue, e);
  events[mote].radioTimingEvents = e;
  return 1;
}

uint16_t RadioTiming_currentTime() { return static_cast<uint16_t>(kes_state.kes_time); }

}  // namespace RadioTimingC

void event_radio_timing_create(event_t* fevent, int mote, int64_t ftime, int interval) {
  auto* d = static_cast<radio_timing_data_t*>(event_data_alloc(fevent, sizeof(radio_timing_data_t)));
  dbg(DBG_MEM, "malloc radio timing event data.\n");
  d->interval = interval;
  d->mote = mote;
  d->valid = 1;
  fevent->mote = mote;
  fevent->time = ftime;
  fevent->handle = event_radio_timing_handle;
  fevent->cleanup = event_total_cleanup;
  fevent->pause = 0;
  fevent->force = 0;
}

void event_radio_timing_invalidate(event_t* fevent) {
  static_cast<radio_timing_data_t*>(fevent->data)->valid = 0;
}

void event_radio_timing_handle(event_t* fevent, KES_state* state) {
  auto* d = static_cast<radio_timing_data_t*>(fevent->data);
  const int mote = fevent->mote;
  if (!d->valid) {
    dbg(DBG_RADIO, "RADIO: invalid radio timing event for mote %i at %lli discarded.\n", mote,
        static_cast<long long>(fevent->time));
    event_cleanup(fevent);
    return;
  }
  if (dbg_active(DBG_RADIO)) {
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_RADIO, "RADIO: radio timing event handled for mote %i at %s with interval of %i.\n", mote, buf,
        d->interval);
  }
  // Re-inserted invalid: it comes up once more at the same time and is
  // discarded with the invalid-event line.
  d->valid = 0;
  RadioTimingC::events[mote].radioTimingEvents = nullptr;
  fevent->time += d->interval;
  queue_insert_event(&state->queue, fevent);
  set_radio_waiting_state(mote, 2);
  SpiByteFifoC::start_bit_clock(RADIO_FIRST_RX_BIT);
  (void)KoruHighSpeedRadioM::finishedTiming();
}
