#include "platform/pc/kernel/pacing.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/progress.h"

namespace {

std::atomic<double> rate_value{1000.0};  // as set, read by any thread

// Main-thread state of the pacing.
double active_rate = 1000.0;
int64_t rate_checkpoint_time = 0;
struct timeval startTime;
struct timeval thisTime;

volatile sig_atomic_t signaled = 0;
std::atomic<bool> sigint_flag{false};

}  // namespace

bool pacing_unbounded = false;

namespace {

// Rates above this never wait: -l=inf and the like.
constexpr double kUnboundedRate = 1e15;

void set_active_rate(double rate) {
  active_rate = rate;
  pacing_unbounded = !(rate <= kUnboundedRate);
}

}  // namespace

void set_rate_value(double rate) {
  rate_value.store(rate);
  set_active_rate(rate);
}

double get_rate_value() { return rate_value.load(); }

void rate_checkpoint() {
  rate_checkpoint_time = kes_state.kes_time;
  gettimeofday(&startTime, nullptr);
}

void rate_apply_requested() {
  set_active_rate(rate_value.load());
  rate_checkpoint();
}

namespace {

// Longest single sleep of a wait. However slow the rate (down to 0, which
// holds the simulation), a wait looks for a new rate and for the interrupt
// signal at least this often.
constexpr int64_t kWaitSliceUs = 20000;

// Makes a rate the front end set since the last look the active one.
void take_requested_rate() {
  if (kes_attention.load(std::memory_order_acquire) & KES_ATTENTION_RATE) {
    kes_attention.fetch_and(~KES_ATTENTION_RATE, std::memory_order_acq_rel);
    rate_apply_requested();
  }
}

// Microseconds the simulation has still to wait at the active rate, at most
// one slice; 0 when it may go on.
int64_t wait_left_us() {
  if (!(active_rate > 0)) return kWaitSliceUs;  // rate 0: held until the rate changes
  gettimeofday(&thisTime, nullptr);
  const int64_t rtElapsed = (static_cast<int64_t>(thisTime.tv_sec) - startTime.tv_sec) * 1000000 +
                            (static_cast<int64_t>(thisTime.tv_usec) - startTime.tv_usec);
  // The simulated ticks the rate allows since the checkpoint (4 per
  // microsecond at real time), and how far the simulation is past them.
  // Computed in floating point: neither a huge nor a tiny rate can overflow.
  const double allowed = std::trunc(static_cast<double>(rtElapsed) * 4.0 * active_rate);
  if (!(allowed < 9.0e18)) return 0;  // an unbounded rate (-l=inf) never waits
  const double lead = static_cast<double>(kes_state.kes_time - rate_checkpoint_time) - allowed;
  if (!(lead > 10000)) return 0;  // no more than 2.5 ms of simulated time ahead
  // Just long enough for the allowance to reach the simulation: the lead in
  // ticks, at 4 ticks per microsecond, scaled by the rate.
  const double us = lead / (4.0 * active_rate);
  if (!(us < static_cast<double>(kWaitSliceUs))) return kWaitSliceUs;
  return static_cast<int64_t>(us);
}

}  // namespace

void rate_based_wait_slow() {
  for (;;) {
    // A new rate is measured from its own checkpoint, never from the old one.
    take_requested_rate();
    if (pacing_unbounded) return;
    const int64_t us = wait_left_us();
    if (us <= 0) return;
    // The main loop ends the run on the interrupt signal; a held simulation
    // must get there too.
    if (kes_attention.load(std::memory_order_relaxed) & KES_ATTENTION_SIGINT) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    nanosleep(&ts, nullptr);  // a signal cuts it short; the next round sees it
  }
}

void set_sim_rate(uint32_t rate) {
  const double value = rate / 1000.0;
  rate_value.store(value);
  dbg_clear(DBG_SIM, "SIM: Setting rate to %lf\n", value);
  kes_request_attention(KES_ATTENTION_RATE);
}

uint32_t get_sim_rate() {
  // Thousandths, truncated. A rate that was set in thousandths reads back
  // exactly, although rate / 1000.0 is not exact in binary (1001 would
  // otherwise come back as 1000).
  const double thousandths = rate_value.load() * 1000;
  const double nearest = std::nearbyint(thousandths);
  const bool whole = std::fabs(thousandths - nearest) <= 1e-9 * std::max(1.0, nearest);
  const double value = whole ? nearest : std::trunc(thousandths);
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;  // -l=inf and the like
  return static_cast<uint32_t>(value);
}

void handle_signal(int sig) {
  if (sig != SIGINT) return;
  if (signaled == 0) {
    signaled = 1;
    sigint_flag.store(true);
    kes_request_attention(KES_ATTENTION_SIGINT);
  } else {
    _exit(0);  // a second interrupt while the first is still pending
  }
}

void init_signals() {
  struct sigaction action{};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool sigint_received() { return sigint_flag.load(std::memory_order_relaxed); }

namespace {
void (*exit_announce)() = nullptr;
void (*exit_report)() = nullptr;
}  // namespace

void pacing_set_exit_hooks(void (*announce)(), void (*report)()) {
  exit_announce = announce;
  exit_report = report;
}

void exit_on_sigint() {
  progress_clear();
  // The front ends learn that the run ended here, not that it died.
  if (exit_announce != nullptr) exit_announce();
  char buf[128];
  printTime(buf, sizeof buf);
  std::printf("Exiting on SIGINT at %s.\n", buf);
  if (exit_report != nullptr) exit_report();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
