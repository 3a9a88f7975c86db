/*
 * Folds each event handed to it into a running hash and a count, then prints both with the elapsed
 * time and peak memory. run_stats_init must come first, since it takes the start time that
 * run_stats_report subtracts. The totals are plain globals without a lock, so one thread must add
 * the events.
 */
#include "platform/pc/run_stats.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pc/ChannelMonC.h"
#include "platform/pc/Orlo.h"
#include "platform/pc/RadioTimingC.h"
#include "platform/pc/SpiByteFifoC.h"
#include "platform/pc/adc_model.h"
#include "platform/pc/clock_model.h"
#include "platform/pc/command_handling.h"
#include "platform/pc/uart_model.h"

bool run_stats_enabled = false;

namespace {

uint64_t trajectory = 1469598103934665603ull;  // FNV-1a offset basis
uint64_t events = 0;
double started = 0;

double wall_seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

// The kind of an event, as a small stable number.
uint8_t kind_of(event_handler_t h) {
  // These numbers enter the hash, so renumbering a kind changes the hash of an unchanged run.
  // Handlers not listed share 0.
  if (h == event_boot_handle) return 1;
  if (h == event_clocktick_handle) return 2;
  if (h == event_spi_byte_handle) return 3;
  if (h == event_channel_mon_handle) return 4;
  if (h == event_radio_timing_handle) return 5;
  if (h == event_adc_handle) return 6;
  if (h == event_uart_write_handle) return 7;
  if (h == event_command_in_handle) return 8;
  return 0;
}

void mix(uint64_t value, int bytes) {
  // Shifting takes the low byte first whatever the host's byte order: 0x0102 over 2 bytes feeds
  // 0x02, then 0x01.
  for (int i = 0; i < bytes; ++i) {
    trajectory ^= (value >> (8 * i)) & 0xFF;
    trajectory *= 1099511628211ull;
  }
}

long peak_memory_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // strtol skips the blanks after the colon and stops at the unit; without such a line the
    // result stays -1.
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

}  // namespace

void run_stats_init() {
  run_stats_enabled = std::getenv("VARNEL_STATS") != nullptr;
  started = wall_seconds();
}

void run_stats_event(const event_t* event, int64_t time) {
  ++events;
  mix(static_cast<uint64_t>(time), 8);
  mix(static_cast<uint64_t>(event->mote), 2);
  mix(kind_of(event->handle), 1);
}

void run_stats_report() {
  const double wall = wall_seconds() - started;
  std::fprintf(stderr, "varnel: %llu events, trajectory %016llx, %.3f s wall, %.0f events/s, peak memory %ld kB\n",
               static_cast<unsigned long long>(events), static_cast<unsigned long long>(trajectory), wall,
               wall > 0 ? static_cast<double>(events) / wall : 0.0, peak_memory_kb());
}

uint64_t run_stats_trajectory_hash() { return trajectory; }
uint64_t run_stats_events() { return events; }
