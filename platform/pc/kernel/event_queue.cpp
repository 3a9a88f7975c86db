/*
 * Carries events from allocation to their handlers in order of time. A record comes from the pool,
 * gets its data, and enters the heap directly or through the inbox. The main thread merges the
 * inbox, takes the earliest event and runs it with the current node set. The handler then inserts
 * its event again or releases it, often through event_cleanup.
 */
#include "platform/pc/kernel/event_queue.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

namespace {

// Free list of event records. Records are never returned to the system; a
// released one is reused by the next allocation. The command thread creates
// events too, hence the lock (held for a list operation only).
struct EventPool {
  std::mutex lock;
  std::vector<event_t*> free_list;
  std::vector<event_t*> blocks;
  uint32_t next_serial = 0;

  event_t* take() {
    std::lock_guard<std::mutex> g(lock);
    if (free_list.empty()) refill();
    event_t* e = free_list.back();
    free_list.pop_back();
    return e;
  }
  void give(event_t* e) {
    std::lock_guard<std::mutex> g(lock);
    free_list.push_back(e);
  }
  void refill() {
    constexpr size_t kBlock = 256;
    auto* block = static_cast<event_t*>(std::calloc(kBlock, sizeof(event_t)));
    if (block == nullptr) std::abort();
    blocks.push_back(block);
    free_list.reserve(free_list.size() + kBlock);
    // Filled from the top down, so the lowest serial lies at the back and take hands it out first;
    // the second block is numbered 256 to 511.
    for (size_t i = kBlock; i-- > 0;) {
      block[i].serial = next_serial + static_cast<uint32_t>(i);
      free_list.push_back(&block[i]);
    }
    next_serial += kBlock;
  }
};

EventPool& pool() {
  static EventPool* p = new EventPool;  // lives for the whole process
  return *p;
}

// Debug lines about records print a stable record number rather than the
// address, so that a run's output does not depend on where memory lies.
unsigned long record_id(const event_t* e) { return 0x1000ul + e->serial; }

}  // namespace

event_t* queue_running_event = nullptr;

event_t* event_alloc() {
  event_t* e = pool().take();
  // The serial belongs to the record, not to one use of it, so it is carried over the clearing.
  const uint32_t serial = e->serial;
  std::memset(static_cast<void*>(e), 0, sizeof(event_t));
  e->serial = serial;
  return e;
}

void event_release(event_t* event) { pool().give(event); }

void* event_data_alloc(event_t* event, size_t size) {
  // 48 bytes still fit inline and 49 go to calloc. Inline data points into the record itself, so
  // an event_t must not be copied by value.
  if (size <= EVENT_INLINE_DATA) {
    std::memset(event->inline_data, 0, size);
    event->data = event->inline_data;
  } else {
    event->data = std::calloc(1, size);
  }
  return event->data;
}

void event_data_release(event_t* event) {
  if (event->data != nullptr && event->data != event->inline_data) std::free(event->data);
  event->data = nullptr;
}

void queue_init(event_queue_t* queue, int fpause) {
  std::lock_guard<std::mutex> g(queue->lock);
  // On the first call heap.data must already be null, as a stray pointer would be freed here.
  if (queue->heap.data != nullptr) heap_free(&queue->heap);
  init_heap(&queue->heap);
  queue->pause = fpause;
  queue->waiting = 0;
  queue->inbox.clear();
  queue->inbox_size = 0;
}

// Moves the events other threads have inserted into the heap (main thread).
void queue_merge_inbox(event_queue_t* queue) {
  // This load spares the lock when nothing has arrived; an event that comes in just after it is
  // picked up at the next call.
  if (queue->inbox_size.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> g(queue->lock);
  for (event_t* e : queue->inbox) heap_insert(&queue->heap, e, e->time);
  queue->inbox.clear();
  queue->inbox_size.store(0, std::memory_order_release);
}

void queue_insert_from_helper(event_queue_t* queue, event_t* event) {
  event->queued = 1;
  std::lock_guard<std::mutex> g(queue->lock);
  queue->inbox.push_back(event);
  queue->inbox_size.fetch_add(1, std::memory_order_release);
  if (queue == &kes_state.queue) kes_request_attention(KES_ATTENTION_INBOX);
  // The waiter sets its flag and tests the inbox under this same lock, so an insertion is either
  // seen before the wait begins or wakes it.
  if (queue->waiting) queue->inserted.notify_one();
}

int queue_is_empty(event_queue_t* queue) {
  queue_merge_inbox(queue);
  return heap_is_empty(&queue->heap);
}

int64_t queue_peek_event_time(event_queue_t* queue) {
  queue_merge_inbox(queue);
  return heap_get_min_key(&queue->heap);
}

event_t* queue_take_next(event_queue_t* queue, int64_t* time, int wait_ms) {
  queue_merge_inbox(queue);
  if (queue->heap.size == 0) {
    if (wait_ms <= 0) return nullptr;
    {
      // The lock must be given up at the end of this block, because queue_merge_inbox takes the
      // same non-recursive mutex.
      std::unique_lock<std::mutex> g(queue->lock);
      queue->waiting = 1;
      queue->inserted.wait_for(g, std::chrono::milliseconds(wait_ms),
                               [queue] { return !queue->inbox.empty(); });
      queue->waiting = 0;
    }
    queue_merge_inbox(queue);
    if (queue->heap.size == 0) return nullptr;
  }
  auto* e = static_cast<event_t*>(heap_pop_min_data(&queue->heap, time));
  // event_retire reads this flag to tell whether the queue still holds the record.
  e->queued = 0;
  return e;
}

void queue_popped_slow(event_queue_t* queue, event_t* event, int64_t time) {
  if (dbg_active(DBG_QUEUE)) {
    char buf[128];
    printOtherTime(buf, sizeof buf, time);
    dbg(DBG_QUEUE, "Popping event for mote %i with time %s.\n", event->mote, buf);
  }
  if (queue->pause > 0 && event->pause != 0) sleep(static_cast<unsigned>(queue->pause));
}

event_t* queue_pop_event(event_queue_t* queue) {
  int64_t time = 0;
  event_t* e = queue_take_next(queue, &time, 0);
  if (e != nullptr) queue_popped(queue, e, time);
  return e;
}

void queue_run_event(event_t* event) {
  if (!kes_state.moteOn[event->mote] && event->force == 0) {  // discarded
    // Without this flag the record stays with its owner, which can release it later through
    // event_retire.
    if (event->release_on_discard) {
      event_data_release(event);
      event_release(event);
    }
    return;
  }
  kes_state.current_node = static_cast<int16_t>(event->mote);
  kes_shared_node.store(kes_state.current_node, std::memory_order_relaxed);
  dbg(DBG_QUEUE, "Setting KES_LOCAL_ADDRESS to %hi\n", static_cast<short>(event->mote));
  uint8_t s = atomic_start();
  KES_LOCAL_ADDRESS = static_cast<uint16_t>(event->mote);
  atomic_end(s);
  // Lets event_retire leave this event alone while its handler runs. The handler may release the
  // record, so event is not read after the call.
  queue_running_event = event;
  event->handle(event, &kes_state);
  queue_running_event = nullptr;
}

void queue_handle_next_event(event_queue_t* queue) {
  event_t* e = queue_pop_event(queue);
  if (e == nullptr) return;
  queue_run_event(e);
}

void event_default_cleanup(event_t* event) {
  event_data_release(event);
  dbg(DBG_MEM, "event_default_cleanup: freeing event: 0x%lx\n", record_id(event));
}

void event_total_cleanup(event_t* event) {
  event_data_release(event);
  dbg(DBG_MEM, "event_total_cleanup: freeing event data: 0x%lx\n", record_id(event));
  // The number is read before the release, since another thread may take the record right after
  // it.
  const unsigned long id = record_id(event);
  event_release(event);
  dbg(DBG_MEM, "event_total_cleanup: freeing event: 0x%lx\n", id);
}

void event_cleanup(event_t* event) {
  dbg(DBG_MEM, "event_cleanup: freeing event: 0x%lx\n", record_id(event));
  // Called without a null test, so an event passed here needs its cleanup set.
  event->cleanup(event);
}
