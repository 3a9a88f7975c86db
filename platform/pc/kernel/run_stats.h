// Statistics of a run, printed at its end when the environment variable
// VARNEL_STATS is set: the number of handled events, a hash over the
// trajectory of the run (time, mote and kind of every handled event, in
// order), the wall-clock time and the peak memory. Two runs with the same
// seed, options and inputs have the same trajectory hash; a change of
// simulated behaviour changes it.
//
// The hash (FNV-1a over 11 bytes per event) is a chain of dependent
// multiplications, as long as the rest of a handled event. So the main loop
// only appends (time, handler, mote) to a block of records, and a hashing
// thread, started only when statistics are on, folds full blocks in their
// order; the report waits for the last block. The main thread blocks only
// when every block is full, which bounds the memory.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"

// Whether statistics are gathered (VARNEL_STATS set at start-up, or an
// observer installed).
extern bool run_stats_enabled;

// One handled event as the hashing thread reads it: kind (8 bits), mote
// (16 bits) and the time since the previous record (40 bits). A time step
// that does not fit (or goes back: a command stamped in the past) is written
// as an escape record (0xFF, mote, kind in the low byte) followed by the
// whole time.
using run_stats_record_t = uint64_t;
constexpr uint64_t RUN_STATS_ESCAPE = 0xFFull << 56;
constexpr uint64_t RUN_STATS_MAX_STEP = (1ull << 40) - 1;
// The main thread writes records into a small staging area that stays in its
// cache; each full stage is streamed into the current block past the cache
// (a plain store would first fetch the line back from the hashing thread's
// core), then fenced, so no streamed store is pending during the simulation.
constexpr size_t RUN_STATS_STAGE = 512;
extern run_stats_record_t run_stats_stage[RUN_STATS_STAGE + 1];  // + room for an escape pair
extern run_stats_record_t* run_stats_next;  // next free record of the stage
extern int64_t run_stats_last_time;
void run_stats_block_full();  // flushes the stage

// The event kinds, declared where they are defined.
void event_boot_handle(event_t*, KES_state*);
void event_clocktick_handle(event_t*, KES_state*);
void event_spi_byte_handle(event_t*, KES_state*);
void event_channel_mon_handle(event_t*, KES_state*);
void event_radio_timing_handle(event_t*, KES_state*);
void event_adc_handle(event_t*, KES_state*);
void event_uart_write_handle(event_t*, KES_state*);
void event_command_in_handle(event_t*, KES_state*);
void event_packet_decision_handle(event_t*, KES_state*);
void event_packet_tx_done_handle(event_t*, KES_state*);
void event_packet_verdict_handle(event_t*, KES_state*);
void event_packet_rx_done_handle(event_t*, KES_state*);

// The kind of an event, as a small stable number (the most frequent first).
inline uint8_t run_stats_kind(event_handler_t h) {
  if (h == event_channel_mon_handle) return 4;
  if (h == event_spi_byte_handle) return 3;
  if (h == event_radio_timing_handle) return 5;
  if (h == event_clocktick_handle) return 2;
  if (h == event_adc_handle) return 6;
  if (h == event_uart_write_handle) return 7;
  if (h == event_command_in_handle) return 8;
  if (h == event_boot_handle) return 1;
  // The packet radio's (-r=packet).
  if (h == event_packet_decision_handle) return 9;
  if (h == event_packet_tx_done_handle) return 10;
  if (h == event_packet_verdict_handle) return 11;
  if (h == event_packet_rx_done_handle) return 12;
  return 0;
}

void run_stats_init();

// Adds one handled event to the statistics (main thread).
inline void run_stats_event(const event_t* event, int64_t time) {
  extern void (*run_stats_observer)(const event_t*, int64_t);
  if (run_stats_observer != nullptr) run_stats_observer(event, time);
  const uint64_t step = static_cast<uint64_t>(time) - static_cast<uint64_t>(run_stats_last_time);
  run_stats_last_time = time;
  const uint64_t kind = run_stats_kind(event->handle);
  const uint64_t mote = static_cast<uint64_t>(static_cast<uint16_t>(event->mote)) << 40;
  run_stats_record_t* r = run_stats_next;
  if (step <= RUN_STATS_MAX_STEP) {
    *r++ = (kind << 56) | mote | step;
  } else {
    *r++ = RUN_STATS_ESCAPE | mote | kind;
    *r++ = static_cast<uint64_t>(time);
  }
  run_stats_next = r;
  if (r >= run_stats_stage + RUN_STATS_STAGE - 1) run_stats_block_full();
}

// Prints the statistics line to standard error, then what the run's radio
// model adds to it.
void run_stats_report();
// What the radio model adds to the report (null: nothing); set with the
// model (radio_model_use).
void run_stats_set_report(void (*report)());

// Calls `observer` for every handled event from the next run_stats_init on
// (benchmarks that study a run's event mix). Turns statistics on.
void run_stats_observe(void (*observer)(const event_t*, int64_t));

// Both wait for the hashing thread to fold every record handed to it so far.
uint64_t run_stats_trajectory_hash();
uint64_t run_stats_events();
