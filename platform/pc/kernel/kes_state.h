// The simulator's one global record and the current-node context.
//
// Every component of the node image keeps its variables once per mote; the
// element used is always the one of `kes_state.current_node`. The record and
// everything in it belong to the main thread, except the queue (its own lock)
// and the pause hold (`pause_lock`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/pc/kernel/event_queue.h"
#include "system/kes.h"

// The radio model's number in the front ends' start-up event.
constexpr uint8_t VARNEL_RADIO_MODEL_SIMPLE = 0;
constexpr uint8_t VARNEL_RADIO_MODEL_LOSSY = 1;
constexpr uint8_t VARNEL_RADIO_MODEL_PACKET = 2;

constexpr int64_t TICKS_PER_SECOND = 4000000;

struct radio_model;
struct rfm_model;
struct adc_model;
struct spatial_model;

struct KES_node_state {
  int64_t time;         // boot time while pending, then last start or stop
  int32_t pot_setting;  // 73 once started
};

struct KES_state {
  int64_t kes_time;
  int32_t radio_kb_rate;
  int16_t num_nodes;
  int16_t current_node;
  KES_node_state node_state[KESNODES];
  event_queue_t queue;
  uint8_t radioModel;
  const radio_model* radio;  // radio_model.h; null: the simple model
  rfm_model* rfm;
  adc_model* adc;
  spatial_model* space;
  bool moteOn[KESNODES];
  bool cancelBoot[KESNODES];
  // Set under pause_lock, then announced with KES_ATTENTION_PAUSE; the main
  // loop looks at it only then.
  std::atomic<bool> paused;
  std::mutex pause_lock;
  std::condition_variable pause_cond;
  std::condition_variable pause_ack_cond;
};

extern KES_state kes_state;

// The simulation time as other threads may read it: the main loop publishes
// every event's time here.
extern std::atomic<int64_t> kes_shared_time;
// The current node as other threads may read it (their debug prefix).
extern std::atomic<int16_t> kes_shared_node;
// True on the front-end threads, false on the simulation's main thread.
extern constinit thread_local bool kes_on_helper_thread;

// What other threads (and the interrupt signal) ask of the main thread. The
// main loop reads this one word per event and takes its slow path only when
// a bit is set, so the single-threaded steady state pays for no lock and no
// other shared flag. A bit is raised after the request it announces is
// complete; the main thread clears a bit before it serves the request.
constexpr uint32_t KES_ATTENTION_INBOX = 1;   // command events wait in the queue's inbox
constexpr uint32_t KES_ATTENTION_RATE = 2;    // a new simulation rate
constexpr uint32_t KES_ATTENTION_PAUSE = 4;   // `paused` was set
constexpr uint32_t KES_ATTENTION_SIGINT = 8;  // the interrupt signal arrived; never cleared
extern std::atomic<uint32_t> kes_attention;
inline void kes_request_attention(uint32_t bits) { kes_attention.fetch_or(bits, std::memory_order_release); }

// Address of the running mote (its number). Initially 1.
extern uint16_t KES_LOCAL_ADDRESS;

// Makes `mote` the current node and its address the local address.
inline void kes_set_current_node(int mote) {
  kes_state.current_node = static_cast<int16_t>(mote);
  kes_shared_node.store(static_cast<int16_t>(mote), std::memory_order_relaxed);
  uint8_t s = atomic_start();
  KES_LOCAL_ADDRESS = static_cast<uint16_t>(mote);
  atomic_end(s);
}
