// The simulator's one time-ordered event queue.
//
// The heap belongs to the main thread, which inserts and takes events without
// a lock. The front-end command thread inserts its command events into an
// inbox under the queue's mutex; the main thread moves them into the heap
// before it next looks at the heap, so a command event takes its place as if
// it had been inserted at that moment. Handlers may insert.
//
// Event records come from a pool and go back to it: periodic events are
// re-inserted by their handlers, finished ones are released through their
// clean-up function, so a steady-state run allocates nothing per event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/heap.h"

struct KES_state;
struct event_t;

using event_handler_t = void (*)(event_t* event, KES_state* state);
using event_cleanup_t = void (*)(event_t* event);

// Bytes of kind-private data an event record carries inline; `data` points
// here for every event kind whose record fits (the clock tick record does).
constexpr size_t EVENT_INLINE_DATA = 48;

struct event_t {
  int64_t time;
  int32_t mote;
  int32_t pause;  // non-zero: real-time pause when taken out (queue pause > 0)
  int32_t force;  // non-zero: handled even while its mote is off
  void* data;
  event_handler_t handle;
  event_cleanup_t cleanup;

  // Bookkeeping of the queue and the pool, not part of the event's meaning.
  int32_t queued;  // 1 while the event is in the queue
  // 1 when nothing else refers to the event: discarded because its mote is
  // off, it is released at once instead of staying allocated.
  int32_t release_on_discard;
  uint32_t serial; // stable number of the record, printed instead of its address
  alignas(8) unsigned char inline_data[EVENT_INLINE_DATA];
};

struct event_queue_t {
  int32_t pause;  // seconds to sleep for events with `pause` set; 0 disables
  heap_t heap;    // main thread only
  std::mutex lock;  // guards the inbox and `waiting`
  std::condition_variable inserted;
  int32_t waiting;  // the main thread waits for an insertion
  std::vector<event_t*> inbox;  // inserted by other threads, not yet in the heap
  std::atomic<int32_t> inbox_size;
};

// Event records. `event_alloc` returns a zeroed record whose `data` is null.
event_t* event_alloc();
void event_release(event_t* event);
// Kind-private data of `size` bytes for `event`: its inline area when it fits,
// the free store otherwise. Released by the clean-up functions below.
void* event_data_alloc(event_t* event, size_t size);
void event_data_release(event_t* event);

void queue_init(event_queue_t* queue, int fpause);
// Any thread. The main thread inserts straight into the heap; the others go
// through the inbox (queue_insert_from_helper).
// (constinit: no dynamic initialisation, so no wrapper call per access)
extern constinit thread_local bool kes_on_helper_thread;
void queue_insert_from_helper(event_queue_t* queue, event_t* event);
inline void queue_insert_event(event_queue_t* queue, event_t* event) {
  if (kes_on_helper_thread) {
    queue_insert_from_helper(queue, event);
    return;
  }
  event->queued = 1;
  heap_insert(&queue->heap, event, event->time);
}
int queue_is_empty(event_queue_t* queue);
int64_t queue_peek_event_time(event_queue_t* queue);
event_t* queue_pop_event(event_queue_t* queue);
void queue_handle_next_event(event_queue_t* queue);

// The main loop's path: takes the earliest event and stores its time in
// *time; returns null when the queue is empty. With
// `wait_ms` > 0 an empty queue is waited on for at most that long, so the loop
// blocks instead of spinning. `queue_popped` then does what follows a pop
// outside the lock (the queue debug line, the optional real-time pause).
event_t* queue_take_next(event_queue_t* queue, int64_t* time, int wait_ms);
void queue_popped_slow(event_queue_t* queue, event_t* event, int64_t time);
inline void queue_popped(event_queue_t* queue, event_t* event, int64_t time) {
  if (dbg_active(DBG_QUEUE) || queue->pause > 0) queue_popped_slow(queue, event, time);
}
// Moves the events other threads have inserted into the heap (main thread).
void queue_merge_inbox(event_queue_t* queue);
// Runs a taken event: the discard rule for motes that are off, the current
// node, then the handler.
void queue_run_event(event_t* event);

// The event whose handler is running (main thread), or null.
extern event_t* queue_running_event;

void event_default_cleanup(event_t* event);
void event_total_cleanup(event_t* event);
void event_cleanup(event_t* event);
