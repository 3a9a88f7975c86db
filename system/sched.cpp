/*
 * Keeps pending tasks in a ring: KES_post writes at KESH_sched_free, KESH_run_next_task takes from
 * KESH_sched_full, and a null slot means empty, so no count is kept.
 */
#include "system/sched.h"

#include "system/kes.h"

volatile KESH_sched_entry_T KESH_queue[KESH_MAX_TASKS];
uint8_t KESH_sched_full = 0;
volatile uint8_t KESH_sched_free = 0;

bool KES_post(KESH_task_t tp) {
  uint8_t s = atomic_start();
  const uint8_t slot = KESH_sched_free;
  if (KESH_queue[slot].tp != nullptr) {
    atomic_end(s);
    return false;
  }
  KESH_queue[slot].tp = tp;
  KESH_sched_free = static_cast<uint8_t>((slot + 1) & KESH_TASK_BITMASK);
  atomic_end(s);
  return true;
}

bool KESH_run_next_task() {
  uint8_t s = atomic_start();
  const uint8_t slot = KESH_sched_full;
  KESH_task_t func = KESH_queue[slot].tp;
  if (func == nullptr) {
    atomic_end(s);
    return false;
  }
  // Freed before the task runs, so the task can itself post even if the ring was full.
  KESH_queue[slot].tp = nullptr;
  KESH_sched_full = static_cast<uint8_t>((slot + 1) & KESH_TASK_BITMASK);
  atomic_end(s);
  func();
  return true;
}
