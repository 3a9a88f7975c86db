// The simulator's command line, start-up sequence and main loop.
#pragma once

#include <cstdint>

// Runs the whole simulator; returns the process status (0, or 255 for a
// start-up error). Some paths end the process themselves (help, SIGINT).
int sim_main(int argc, char** argv);

// One pass of the main loop at a time, for tests that drive the simulation:
// runs the pending tasks, then handles the next event if there is one.
// Returns false when the queue was empty.
bool sim_step();

// Runs passes while the time limit (0: none) is not reached and events remain.
void sim_run_until(uint64_t max_run_time);

// Boot time of mote `i` from one sim_rand() value and a window in seconds.
int64_t boot_time_for(int i, int r, int start_interval);
