// The progress line of a long run: when standard error is a terminal and a
// time limit is set, one line there shows the simulated time reached, the
// speed in simulated seconds and in events per wall second and the time
// left; it is rewritten a few times a second and cleared at the end. Never
// on a pipe or a file, so every output that scripts read stays the same;
// VARNEL_PROGRESS=0 turns it off.
//
// The loop pays one comparison per event: it calls progress_update only
// when the simulated time passes `progress_next_check`, which is set so that
// checks come about ten times a wall second (never, when the line is off).
#pragma once

#include <cstdint>

extern int64_t progress_next_check;

// Decides whether the line is shown, for a run ending at `max_run_time`
// ticks (0: no limit, no line).
void progress_init(uint64_t max_run_time);
// `events`: events handled so far.
void progress_update(uint64_t events);
// Removes the line (end of the run, interrupt).
void progress_clear();
