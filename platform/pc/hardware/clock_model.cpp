/*
 * Simulates each mote's timer with a self-repeating event in the simulator queue. Setting the rate
 * or interval retires the old event and inserts a new one, and event_clocktick_handle puts a valid
 * event back in the queue before raising the node's clock interrupt. No counter is stored: its
 * value is worked out from the time since setTime and the scale's step length. The set and get
 * functions work on the current node, which must be chosen first.
 */
#include "platform/pc/hardware/clock_model.h"

#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/hardware_event.h"

const int32_t clockScales[8] = {-1, 122, 976, 3906, 7812, 15625, 31250, 125000};

KESH_clock_state KESH_clock[KESNODES];

namespace {

constexpr uint8_t kScaleCount = 8;

// Retires the mote's current tick event. One that is still queued releases
// itself when it falls due; one the queue already discarded (its mote was off
// then) is reachable only from here and is released at once.
void retire_current_event(KESH_clock_state& c) {
  event_t* old = c.clockEvents;
  if (old == nullptr) return;
  // The flag is cleared first, because event_retire may release the record.
  event_clocktick_invalidate(old);
  event_retire(old);
  c.clockEvents = nullptr;
}

event_t* insert_tick(int mote, int64_t ticks) {
  event_t* e = event_alloc();
  event_clocktick_create(e, mote, kes_state.kes_time, static_cast<int>(ticks));
  queue_insert_event(&kes_state.queue, e);
  return e;
}

// An unknown scale gives -1, the same as scale 0, so callers treat both as stopped.
int32_t steps_of(uint8_t scale) { return scale < kScaleCount ? clockScales[scale] : -1; }

}  // namespace

void KESH_clock_set_rate(int8_t interval_arg, int8_t scale_arg) {
  const int mote = kes_state.current_node;
  KESH_clock_state& c = KESH_clock[mote];
  // The compare value is held plus one, in 8 bits: 99 becomes 100, and -1 becomes 0, which gives
  // no tick event.
  const auto interval = static_cast<uint8_t>(interval_arg + 1);
  const auto scale = static_cast<uint8_t>(scale_arg);
  dbg(DBG_CLOCK, "CLOCK: Setting clock rate to interval %u, scale %u\n", interval, scale);
  if (scale >= kScaleCount) dbg(DBG_ERROR, "CLOCK: scale %u does not exist; clock stopped\n", scale);
  retire_current_event(c);
  // Interval 100 at scale 3 gives 100 * 3906 = 390600 ticks. A stopped scale makes the product
  // zero or negative, and then no event is inserted.
  const int64_t ticks = static_cast<int64_t>(interval) * steps_of(scale);
  c.clockEvents = ticks > 0 ? insert_tick(mote, ticks) : nullptr;
  c.intervals = interval;
  c.scales = scale;
  c.setTime = kes_state.kes_time;
}

void KESH_clock_set_interval(uint8_t interval_arg) {
  const int mote = kes_state.current_node;
  KESH_clock_state& c = KESH_clock[mote];
  const auto interval = static_cast<uint8_t>(interval_arg + 1);
  dbg(DBG_CLOCK, "CLOCK: Setting clock interval to %u @ %s\n", interval, currentTime());
  retire_current_event(c);
  c.intervals = interval;
  const int32_t step = steps_of(c.scales);
  if (step <= 0) return;  // a stopped clock stays stopped
  // setTime is left alone, so the counter keeps running. At scale 1, 1220 ticks after the zero
  // point are 10 steps; a new interval of 50 leaves 40 steps, or 4880 ticks. An interval of 5 has
  // already been passed, and -5 + 256 = 251 steps remain until the counter wraps round to it.
  const int64_t elapsedTicks = (kes_state.kes_time - c.setTime) / step;
  int64_t realInterval = interval - elapsedTicks;
  // Once for a running clock; more often only after a long stop, where the
  // counter has wrapped several times.
  while (realInterval <= 0) realInterval += 256;
  c.clockEvents = insert_tick(mote, step * realInterval);
}

uint8_t KESH_get_clock0_counter() {
  const KESH_clock_state& c = KESH_clock[kes_state.current_node];
  const int32_t step = steps_of(c.scales);
  // The step test also protects the division below. After 300 steps the 8-bit counter reads 300 -
  // 256 = 44.
  if (c.scales == 0 || c.intervals == 0 || step <= 0) return 0;
  return static_cast<uint8_t>(((kes_state.kes_time - c.setTime) / step) % 256);
}

uint8_t KESH_get_clock_interval() {
  // Undoes the plus one of the setters; a stored 0 wraps to 255.
  return static_cast<uint8_t>(KESH_clock[kes_state.current_node].intervals - 1);
}

void event_clocktick_create(event_t* event, int mote, int64_t eventTime, int interval) {
  auto* data = static_cast<clock_tick_data_t*>(event_data_alloc(event, sizeof(clock_tick_data_t)));
  dbg(DBG_MEM, "malloc data entry for clock event: 0x%lx\n", 0x1000ul + event->serial);
  data->interval = interval;
  data->mote = mote;
  data->valid = 1;
  data->disabled = 0;
  event->mote = mote;
  event->force = 0;
  event->pause = 1;
  event->time = eventTime + interval;
  event->handle = event_clocktick_handle;
  event->cleanup = event_total_cleanup;
}

void event_clocktick_handle(event_t* event, KES_state* state) {
  auto* data = static_cast<clock_tick_data_t*>(event->data);
  uint8_t s = atomic_start();
  KES_LOCAL_ADDRESS = static_cast<uint16_t>(event->mote);
  atomic_end(s);
  KESH_clock[state->current_node].setTime = state->kes_time;
  // A retired event ends here: it releases itself, is not queued again and raises no interrupt.
  if (data->valid == 0) {
    event_cleanup(event);
    return;
  }
  if (dbg_active(DBG_CLOCK)) {
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_CLOCK, "CLOCK: event handled for mote %i at %s (%i ticks).\n", event->mote, buf,
        data->interval);
  }
  event->time += data->interval;
  // The event must be back in the queue before the interrupt, since the node's handler may
  // reprogram the clock. That retires this record, and one found outside the queue would be
  // released while still needed here.
  queue_insert_event(&state->queue, event);
  HPLClock_interrupt();
}

void event_clocktick_invalidate(event_t* event) {
  static_cast<clock_tick_data_t*>(event->data)->valid = 0;
}
