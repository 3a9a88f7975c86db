/*
 * Runs several timers per mote from one hardware clock. Clock_fire adds up the elapsed ticks and
 * posts HandleFire, which charges them to the running timers, queues the id of each one due and
 * posts a signalOneTimer for it; that task takes an id off the queue and calls the image's
 * Timer_fired. HandleFire then sets the next clock interval through adjustInterval. mState has one
 * bit per running timer.
 */
#include "system/TimerM.h"

#include "system/NodeImage.h"
#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/hardware/HPLPowerManagementM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/sched.h"

namespace TimerM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

// Sets the clock to the smallest remaining count, capped at maxTimerInterval; a longer timer is
// counted down over several clock periods.
void adjustInterval() {
  Vars& v = self();
  uint8_t val = maxTimerInterval;
  if (v.mState == 0) {
    uint8_t s = atomic_start();
    v.mInterval = maxTimerInterval;
    HPLClock::Clock_setInterval(maxTimerInterval);
    v.setIntervalFlag = 0;
    atomic_end(s);
  } else {
    for (uint8_t i = 0; i < NUM_TIMERS; ++i) {
      if ((v.mState & (1u << i)) && v.mTimerList[i].ticksLeft < static_cast<int32_t>(val)) {
        // An overdue timer (a negative count) wants the earliest firing the
        // floor allows, not the low 8 bits of its count (up to 255 ticks).
        const int32_t left = v.mTimerList[i].ticksLeft;
        val = left < 0 ? 0 : static_cast<uint8_t>(left);
      }
    }
    uint8_t s = atomic_start();
    // Keeps the compare value ahead of the running counter: with the counter at 20, a count of 21
    // becomes 23.
    const auto floor = static_cast<uint8_t>(HPLClock::Clock_readCounter() + 3);
    if (val < floor) val = floor;
    v.mInterval = val;
    HPLClock::Clock_setInterval(val);
    v.setIntervalFlag = 0;
    atomic_end(s);
  }
  (void)HPLPowerManagementM::PowerManagement_adjustPower();
}

void signalOneTimer() {
  const uint8_t id = dequeue();
  if (id < NUM_TIMERS) (void)NodeImage::Timer_fired(id);
}

void HandleFire() {
  Vars& v = self();
  v.handleFirePending = 0;
  v.setIntervalFlag = 1;
  // Read and cleared in one atomic step, so ticks added by Clock_fire in between are not lost.
  uint8_t s = atomic_start();
  const uint16_t count = v.interval_outstanding;
  v.interval_outstanding = 0;
  atomic_end(s);
  if (v.mState != 0) {
    for (uint8_t i = 0; i < NUM_TIMERS; ++i) {
      if ((v.mState & (1u << i)) == 0) continue;
      timer_s& t = v.mTimerList[i];
      t.ticksLeft -= count;
      if (t.ticksLeft > 2) continue;
      if (KES_post(signalOneTimer)) {
        if (static_cast<int8_t>(t.type) == TIMER_REPEAT) {
          // Adding the period to what is left keeps the rate: a 100-tick timer fired 2 ticks early
          // gets 102.
          t.ticksLeft += t.ticks;
        } else {
          v.mState &= ~(1u << i);
        }
        enqueue(i);
      } else {
        dbg(DBG_ERROR, "TimerM: Have to wait another timer interval.\n");
        t.ticksLeft = v.mInterval;
      }
    }
  }
  // If more ticks came in meanwhile, the interval is left for the next HandleFire to set.
  s = atomic_start();
  const bool idle = v.interval_outstanding == 0;
  atomic_end(s);
  if (idle) adjustInterval();
}

}  // namespace

// head and tail rest on the slot last used, so both start at -1 and wrap through -1 to slot 0.
void enqueue(uint8_t id) {
  Vars& v = self();
  if (v.queue_tail == NUM_TIMERS - 1) v.queue_tail = -1;
  v.queue_tail++;
  v.queue_size++;
  v.queue[static_cast<uint8_t>(v.queue_tail)] = id;
}

uint8_t dequeue() {
  Vars& v = self();
  if (v.queue_size == 0) return NUM_TIMERS;
  if (v.queue_head == NUM_TIMERS - 1) v.queue_head = -1;
  v.queue_head++;
  v.queue_size--;
  return v.queue[static_cast<uint8_t>(v.queue_head)];
}

result_t StdControl_init() {
  Vars& v = self();
  v.mState = 0;
  v.setIntervalFlag = 0;
  v.queue_head = v.queue_tail = -1;
  v.queue_size = 0;
  v.mScale = TIMER_SCALE;
  v.mInterval = maxTimerInterval;
  return HPLClock::Clock_setRate(static_cast<int8_t>(maxTimerInterval), TIMER_SCALE);
}

result_t StdControl_start() { return SUCCESS; }

// The clock itself keeps running; the next HandleFire finds no timers and restores the longest
// interval.
result_t StdControl_stop() {
  Vars& v = self();
  v.mState = 0;
  v.mInterval = maxTimerInterval;
  v.setIntervalFlag = 0;
  return SUCCESS;
}

result_t Timer_start(uint8_t id, int8_t type, uint32_t interval) {
  if (id >= NUM_TIMERS) return FAIL;
  if (type > TIMER_ONE_SHOT) return FAIL;
  if (type == TIMER_REPEAT && interval < TIMER_SHORTEST_REPEAT) return FAIL;
  if (interval > TIMER_LONGEST_INTERVAL) return FAIL;
  Vars& v = self();
  timer_s& t = v.mTimerList[id];
  t.ticks = static_cast<int32_t>(interval);
  t.type = static_cast<uint8_t>(type);
  uint8_t s = atomic_start();
  // The next clock fire charges the whole interval, including ticks that passed before this start.
  // With the counter at 40, a 100-tick timer is stored as 140.
  interval += HPLClock::Clock_readCounter();
  t.ticksLeft = static_cast<int32_t>(interval);
  v.mState |= 1u << id;
  if (interval < v.mInterval) {
    v.mInterval = static_cast<uint8_t>(interval);
    HPLClock::Clock_setInterval(v.mInterval);
    v.setIntervalFlag = 0;
    (void)HPLPowerManagementM::PowerManagement_adjustPower();
  }
  atomic_end(s);
  return SUCCESS;
}

result_t Timer_stop(uint8_t id) {
  if (id >= NUM_TIMERS) return FAIL;
  Vars& v = self();
  if ((v.mState & (1u << id)) == 0) return FAIL;
  uint8_t s = atomic_start();
  v.mState &= ~(1u << id);
  if (v.mState == 0) v.setIntervalFlag = 1;
  atomic_end(s);
  return SUCCESS;
}

result_t Clock_fire() {
  Vars& v = self();
  uint8_t s = atomic_start();
  if (v.interval_outstanding == 0 || !v.handleFirePending) {
    v.handleFirePending = KES_post(HandleFire) ? 1 : 0;
    if (!v.handleFirePending) {
      dbg(DBG_ERROR, "TimerM: task queue full; HandleFire is posted again at the next clock tick\n");
    }
  } else {
    dbg(DBG_ERROR, "Don't post handle fire, we're not ready\n");
  }
  // The counter runs from 0 through the interval, so an interval of 9 counts as 10 ticks.
  v.interval_outstanding = static_cast<uint16_t>(v.interval_outstanding + HPLClock::Clock_getInterval() + 1);
  atomic_end(s);
  return SUCCESS;
}

}  // namespace TimerM
