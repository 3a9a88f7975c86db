// Statistics of a run, printed at its end when the environment variable
// VARNEL_STATS is set: the number of handled events, a hash over the
// trajectory of the run (time, mote and kind of every handled event, in
// order), the wall-clock time and the peak memory. Two runs with the same
// seed, options and inputs have the same trajectory hash; a change of
// simulated behaviour changes it.
#pragma once

#include <cstdint>

#include "platform/pc/event_queue.h"

// Whether statistics are gathered (VARNEL_STATS set at start-up).
extern bool run_stats_enabled;

void run_stats_init();
// Adds one handled event to the statistics.
void run_stats_event(const event_t* event, int64_t time);
// Prints the statistics line to standard error.
void run_stats_report();

uint64_t run_stats_trajectory_hash();
uint64_t run_stats_events();
