// The task scheduler: one first-in, first-out ring of 8 tasks shared by all
// motes.
//
// A task does not record which mote posted it. It runs under the right mote
// because the main loop drains the ring before it takes the next event (and
// a mote's start drains it right after the start), so nothing changes the
// current node between a post and its run.
#pragma once

#include <cstdint>

constexpr int KESH_MAX_TASKS = 8;
constexpr int KESH_TASK_BITMASK = 7;

using KESH_task_t = void (*)();

struct KESH_sched_entry_T {
  KESH_task_t tp;
};

extern volatile KESH_sched_entry_T KESH_queue[KESH_MAX_TASKS];
extern uint8_t KESH_sched_full;
extern volatile uint8_t KESH_sched_free;

// Posts a task; false (and nothing changed) when all 8 slots are taken.
bool KES_post(KESH_task_t tp);
// Runs the oldest pending task; false when none is pending.
bool KESH_run_next_task();
