// Insert and pop-min on an event queue holding a steady number of pending
// events: each iteration takes the earliest event and re-inserts it later,
// the way periodic hardware events move through the queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/event_queue.h"

namespace {

void BM_QueuePopInsert(benchmark::State& state) {
  dbg_set(DBG_NONE);
  const auto pending = static_cast<int>(state.range(0));
  static event_queue_t queue;
  queue_init(&queue, 0);
  std::vector<event_t> events(static_cast<size_t>(pending));
  uint64_t lcg = 12345;
  for (int i = 0; i < pending; ++i) {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    events[static_cast<size_t>(i)].time = static_cast<int64_t>(lcg >> 44);
    queue_insert_event(&queue, &events[static_cast<size_t>(i)]);
  }
  for (auto _ : state) {
    int64_t t = 0;
    event_t* e = queue_take_next(&queue, &t, 0);
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    e->time = t + 1 + static_cast<int64_t>(lcg >> 50);
    queue_insert_event(&queue, e);
  }
  state.SetItemsProcessed(state.iterations());
  while (queue_take_next(&queue, nullptr, 0) != nullptr) {
  }
}

}  // namespace

BENCHMARK(BM_QueuePopInsert)->Arg(1000)->Arg(10000)->Arg(100000);
