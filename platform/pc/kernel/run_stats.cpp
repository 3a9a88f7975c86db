#include "platform/pc/kernel/run_stats.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pc/kernel/kes_state.h"

bool run_stats_enabled = false;
run_stats_record_t run_stats_stage[RUN_STATS_STAGE + 1];
run_stats_record_t* run_stats_next = run_stats_stage;
int64_t run_stats_last_time = 0;
void (*run_stats_observer)(const event_t*, int64_t) = nullptr;

namespace {

// Many blocks: a block comes back to the main thread long after the hashing
// thread has read it.
constexpr size_t kBlockRecords = 8192;
constexpr size_t kBlocks = 16;

double started = 0;

double wall_seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

// Blocks travel main thread -> `full` -> hashing thread -> `free`.
struct Hasher {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<run_stats_record_t>> storage;
  std::deque<std::pair<run_stats_record_t*, size_t>> full;  // block, records used
  std::vector<run_stats_record_t*> free;
  bool busy = false;  // the hashing thread holds a block

  // Main thread only: the block being filled and how far.
  run_stats_record_t* current = nullptr;
  size_t fill = 0;

  // Written by the hashing thread under `lock` after each block.
  uint64_t trajectory = 1469598103934665603ull;  // FNV-1a offset basis
  uint64_t events = 0;
};
Hasher* hasher = nullptr;

void mix(uint64_t& h, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    h ^= (value >> (8 * i)) & 0xFF;
    h *= 1099511628211ull;
  }
}

void hash_thread() {
  Hasher& hs = *hasher;
  std::unique_lock<std::mutex> g(hs.lock);
  uint64_t h = hs.trajectory;
  int64_t time = 0;
  for (;;) {
    hs.changed.wait(g, [&] { return !hs.full.empty(); });
    const auto [block, used] = hs.full.front();
    hs.full.pop_front();
    hs.busy = true;
    g.unlock();
    uint64_t events = 0;
    for (size_t i = 0; i < used; ++i, ++events) {
      const run_stats_record_t r = block[i];
      uint64_t kind = r >> 56;
      if ((r & RUN_STATS_ESCAPE) == RUN_STATS_ESCAPE) {
        kind = r & 0xFF;
        time = static_cast<int64_t>(block[++i]);
      } else {
        time += static_cast<int64_t>(r & RUN_STATS_MAX_STEP);
      }
      mix(h, static_cast<uint64_t>(time), 8);
      mix(h, (r >> 40) & 0xFFFF, 2);
      mix(h, kind, 1);
    }
    g.lock();
    hs.trajectory = h;
    hs.events += events;
    hs.busy = false;
    hs.free.push_back(block);
    hs.changed.notify_all();
  }
}

// Hands the filled part of the current block over and takes a free one.
void hand_over() {
  Hasher& hs = *hasher;
  if (hs.fill == 0) return;
  std::unique_lock<std::mutex> g(hs.lock);
  hs.full.emplace_back(hs.current, hs.fill);
  hs.changed.notify_all();
  hs.changed.wait(g, [&] { return !hs.free.empty(); });
  hs.current = hs.free.back();
  hs.free.pop_back();
  hs.fill = 0;
}

// Streams the staged records into the current block.
void flush_stage() {
  Hasher& hs = *hasher;
  const auto n = static_cast<size_t>(run_stats_next - run_stats_stage);
  if (hs.fill + n > kBlockRecords) hand_over();
  run_stats_record_t* to = hs.current + hs.fill;
#if defined(__x86_64__)
  for (size_t i = 0; i < n; ++i) {
    __builtin_ia32_movnti64(reinterpret_cast<long long*>(to + i), static_cast<long long>(run_stats_stage[i]));
  }
  __builtin_ia32_sfence();
#else
  std::memcpy(to, run_stats_stage, n * sizeof(run_stats_record_t));
#endif
  hs.fill += n;
  run_stats_next = run_stats_stage;
}

// Hands over everything recorded and waits until all of it is hashed.
void drain() {
  if (hasher == nullptr) return;
  flush_stage();
  hand_over();
  std::unique_lock<std::mutex> g(hasher->lock);
  hasher->changed.wait(g, [] { return hasher->full.empty() && !hasher->busy; });
}

long peak_memory_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

}  // namespace

void run_stats_observe(void (*observer)(const event_t*, int64_t)) { run_stats_observer = observer; }

void run_stats_init() {
  run_stats_enabled = std::getenv("VARNEL_STATS") != nullptr || run_stats_observer != nullptr;
  started = wall_seconds();
  if (!run_stats_enabled || hasher != nullptr) return;
  hasher = new Hasher;  // lives, with its thread, until the process ends
  hasher->storage.resize(kBlocks);
  for (auto& block : hasher->storage) {
    block.resize(kBlockRecords);
    hasher->free.push_back(block.data());
  }
  hasher->current = hasher->free.back();
  hasher->free.pop_back();
  run_stats_next = run_stats_stage;
  run_stats_last_time = 0;
  // The interrupt signal stays with the main thread.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread(hash_thread).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void run_stats_block_full() { flush_stage(); }

namespace {
// What the radio model adds to the line (run_stats_set_report).
void (*model_report)() = nullptr;
}  // namespace

void run_stats_report() {
  const double wall = wall_seconds() - started;
  const uint64_t events = run_stats_events();
  std::fprintf(stderr, "varnel: %llu events, trajectory %016llx, %.3f s wall, %.0f events/s, peak memory %ld kB\n",
               static_cast<unsigned long long>(events),
               static_cast<unsigned long long>(run_stats_trajectory_hash()), wall,
               wall > 0 ? static_cast<double>(events) / wall : 0.0, peak_memory_kb());
  if (model_report != nullptr) model_report();
}

void run_stats_set_report(void (*report)()) { model_report = report; }

uint64_t run_stats_trajectory_hash() {
  if (hasher == nullptr) return 1469598103934665603ull;
  drain();
  std::lock_guard<std::mutex> g(hasher->lock);
  return hasher->trajectory;
}

uint64_t run_stats_events() {
  if (hasher == nullptr) return 0;
  drain();
  std::lock_guard<std::mutex> g(hasher->lock);
  return hasher->events;
}
