/*
 * Measures how fast simulated time and events advance against a steady wall clock, and turns that
 * into a status line with a remaining-time estimate. progress_init sets the limit and baselines;
 * each progress_update then measures from the previous check, smooths both speeds, schedules the
 * next check in ticks and redraws at a slower pace. The shown flag links drawing to clearing.
 */
#include "platform/pc/kernel/progress.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

int64_t progress_next_check = INT64_MAX;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kCheckSeconds = 0.1;  // wall time between checks
constexpr double kPrintSeconds = 0.5;  // wall time between rewrites
constexpr int64_t kMinStep = 4000;     // ticks: 1 ms simulated

bool shown = false;     // a line is on the screen
bool enabled = false;
int64_t limit = 0;
Clock::time_point started;
Clock::time_point last_check;
Clock::time_point last_print;
int64_t last_check_time = 0;
uint64_t last_check_events = 0;
double sim_per_wall = 0;     // simulated seconds per wall second, smoothed
double events_per_wall = 0;  // events per wall second, smoothed

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "1:02:03" or "2:03".
void format_duration(char* buf, size_t size, double s) {
  // The negated test also catches NaN; the upper bound keeps the cast below in range. print_line
  // passes -1 while no speed is known.
  if (!(s >= 0) || s > 1e7) {
    std::snprintf(buf, size, "?");
    return;
  }
  // Rounds to the nearest second first, so 3599.6 becomes 3600 and prints as 1:00:00.
  const auto total = static_cast<long>(s + 0.5);
  if (total >= 3600) {
    std::snprintf(buf, size, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, size, "%ld:%02ld", total / 60, total % 60);
  }
}

void print_line(int64_t now) {
  const double done = static_cast<double>(now) / TICKS_PER_SECOND;
  const double total = static_cast<double>(limit) / TICKS_PER_SECOND;
  char left[32];
  format_duration(left, sizeof left, sim_per_wall > 0 ? (total - done) / sim_per_wall : -1);
  char line[160];
  std::snprintf(line, sizeof line, "varnel: %.1f of %.0f s simulated (%.0f%%), %.3g sim s/s, %.3g M events/s, %s left",
                done, total, 100.0 * done / total, sim_per_wall, events_per_wall / 1e6, left);
  // Carriage return rewrites in place; the escape sequence erases what a longer previous line left
  // behind.
  std::fprintf(stderr, "\r%s\033[K", line);
  std::fflush(stderr);
  shown = true;
}

}  // namespace

void progress_init(uint64_t max_run_time) {
  const char* setting = std::getenv("VARNEL_PROGRESS");
  const bool off = setting != nullptr && std::strcmp(setting, "0") == 0;
  // Debug lines on the same screen would tangle with the line.
  const bool debug_on_screen = isatty(STDOUT_FILENO) && !dbg_suppress_stdout && dbg_active(DBG_ALL);
  enabled = max_run_time > 0 && !off && isatty(STDERR_FILENO) && !debug_on_screen;
  if (!enabled) {
    progress_next_check = INT64_MAX;
    return;
  }
  limit = static_cast<int64_t>(max_run_time);
  started = last_check = last_print = Clock::now();
  last_check_time = kes_state.kes_time;
  last_check_events = 0;
  progress_next_check = kes_state.kes_time + kMinStep;
}

void progress_update(uint64_t events) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  const int64_t time = kes_state.kes_time;
  const double wall = seconds(now - last_check);
  // With no measurable wall time the division is skipped and the old speeds stand.
  if (wall > 0) {
    const double sim = static_cast<double>(time - last_check_time) / TICKS_PER_SECOND;
    const double rate = sim / wall;
    const double event_rate = static_cast<double>(events - last_check_events) / wall;
    const bool first = sim_per_wall == 0;
    // The first sample is taken whole; later ones count 30 percent, so 10 followed by 20 gives 13.
    sim_per_wall = first ? rate : 0.7 * sim_per_wall + 0.3 * rate;
    events_per_wall = first ? event_rate : 0.7 * events_per_wall + 0.3 * event_rate;
  }
  // Next check after about kCheckSeconds of wall time at the present speed.
  auto step = static_cast<int64_t>(sim_per_wall * kCheckSeconds * TICKS_PER_SECOND);
  // At 50 simulated seconds per wall second the step is 20,000,000 ticks. At 0.005 it would be
  // 2000, so the floor raises it to 4000; a zero step would bring a check at nearly every event.
  if (step < kMinStep) step = kMinStep;
  // Compares by subtraction because time + step could overflow; the sum saturates instead.
  progress_next_check = time > INT64_MAX - step ? INT64_MAX : time + step;
  last_check = now;
  last_check_time = time;
  last_check_events = events;
  if (seconds(now - last_print) >= kPrintSeconds && seconds(now - started) >= kPrintSeconds) {
    last_print = now;
    print_line(time);
  }
}

void progress_clear() {
  // Without a drawn line nothing is written, so redirected output gets no escape codes and a
  // repeated call is harmless.
  if (!shown) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown = false;
}
