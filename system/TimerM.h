// TimerM: four software timers per mote over the mote's one hardware clock.
//
// The clock's compare interval is kept as long as possible (at most 230
// clock ticks) but short enough that the clock fires no later than the next
// timer falls due. Elapsed clock ticks are collected by the HandleFire task
// and charged to every running timer; expiries are signalled from tasks, one
// timer per task, never from the clock interrupt.
#pragma once

#include <cstdint>

#include "interfaces/Timer.h"
#include "system/kes.h"

namespace TimerM {

constexpr uint8_t maxTimerInterval = 230;
constexpr uint8_t TIMER_SCALE = 3;

// The intervals Timer_start takes, in timer ticks: a repeating timer from
// TIMER_SHORTEST_REPEAT, any timer up to TIMER_LONGEST_INTERVAL (about 24
// simulated days). Its count (the interval plus the clock counter, below
// 256) is kept in 32 signed bits, and so is the count of a repeating timer
// once its next period is added (at most 2 + the interval).
constexpr uint32_t TIMER_SHORTEST_REPEAT = 3;
constexpr uint32_t TIMER_LONGEST_INTERVAL = INT32_MAX - 255;

struct timer_s {
  uint8_t type;
  int32_t ticks;
  int32_t ticksLeft;
};

struct Vars {
  uint32_t mState;
  uint8_t setIntervalFlag;
  uint8_t mScale;
  uint8_t mInterval;
  int8_t queue_head;
  int8_t queue_tail;
  uint8_t queue_size;
  uint8_t queue[NUM_TIMERS];
  uint16_t interval_outstanding;
  timer_s mTimerList[NUM_TIMERS];
  // 1 while a posted HandleFire has not run. A clock period that ends while no
  // HandleFire is pending posts one, so a failed post (task ring full) is
  // retried at the next period instead of silencing the timers for good.
  uint8_t handleFirePending;
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t Timer_start(uint8_t id, int8_t type, uint32_t interval);
result_t Timer_stop(uint8_t id);
result_t Clock_fire();

// The fired-timer ring; exposed for tests.
void enqueue(uint8_t id);
uint8_t dequeue();

}  // namespace TimerM
