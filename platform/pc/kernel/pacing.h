// Real-time pacing and signal handling.
//
// The simulation may run at most `rate_value` times faster than wall-clock
// time, measured from a checkpoint. The front end changes the rate from its
// command thread; the change and its new checkpoint are handed to the main
// thread, which applies both together before its next wait, so a wait never
// measures a new rate against an old checkpoint.
//
// The interrupt signal only raises a flag; the main thread notices it between
// events, prints the exit line and ends the process, so no output buffered
// before the signal is lost.
#pragma once

#include <cstdint>

void set_rate_value(double rate);
double get_rate_value();
void rate_checkpoint();
// True while the active rate is unbounded (-l=inf): nothing to wait for.
extern bool pacing_unbounded;
void rate_based_wait_slow();
// Waits, after an event, until the simulation is no further ahead of the
// wall clock than the rate allows (main thread). A rate of 0 holds the
// simulation here until the front end sets another one. However slow the
// rate, the wait notices a new rate and the interrupt signal within a few
// hundredths of a second; it returns at once on the interrupt signal.
inline void rate_based_wait() {
  if (!pacing_unbounded) rate_based_wait_slow();
}
// Makes the rate last set by the front end the active one, with a new
// checkpoint (main thread, when KES_ATTENTION_RATE is raised).
void rate_apply_requested();
// Rate in thousandths, from the front end; 0 holds the simulation.
void set_sim_rate(uint32_t rate);
uint32_t get_sim_rate();

void init_signals();
void handle_signal(int sig);
// True once SIGINT has arrived.
bool sigint_received();
// Tells the front ends that the run ended (the announce hook), prints
// "Exiting on SIGINT at <time>.", adds the run's statistics (the report
// hook) and ends the process with status 0.
[[noreturn]] void exit_on_sigint();
// The hooks of exit_on_sigint, set at start-up by the layers that own them
// (the front-end connection, the run statistics); either may be null.
void pacing_set_exit_hooks(void (*announce)(), void (*report)());
