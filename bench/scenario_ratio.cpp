// How close the whole simulation comes to the speed of its event queue.
//
// For each scenario the simulator runs unpaced (`-l=inf`, DBG empty, no
// statistics) in a child process of this one, and its wall time per handled
// event is compared with a bare binary heap doing one pop-min plus one insert,
// run here, in the same process, at the scenario's own mean number of pending
// events and with the scenario's own mix of insert intervals. The mix is
// taken from a separate, observed run of the same scenario: the interval
// from one handling of an event record to its next (periodic hardware events
// re-insert themselves, so that is the interval they were inserted with).
//
//   varnel_scenario_ratio [--repeat N] [--only SUBSTRING]
//
// A ratio of 1.0 means a handled event costs exactly one heap pop plus one
// insert; everything above it is the loop, the radio and the node code. The
// last column is what VARNEL_STATS adds to the run's wall time.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/run_stats.h"
#include "platform/pc/sim_main.h"

namespace {

struct Scenario {
  const char* label;
  std::vector<std::string> args;
};

// What the observed run reports back to the parent.
struct Profile {
  uint64_t events = 0;
  double mean_pending = 0;
  uint32_t samples = 0;
};
constexpr uint32_t kMaxSamples = 1u << 20;

// ---------------------------------------------------------------------------
// Observed run (child process)

struct Observer {
  uint64_t events = 0;
  double pending_sum = 0;
  std::vector<int64_t> last_handled;  // by record serial; -1: not yet
  std::vector<int64_t> samples;
  uint64_t stride = 1;
  uint64_t seen = 0;
};
Observer* observer = nullptr;

void observe(const event_t* e, int64_t time) {
  Observer& o = *observer;
  ++o.events;
  o.pending_sum += static_cast<double>(kes_state.queue.heap.size + 1);
  if (e->serial >= o.last_handled.size()) o.last_handled.resize(e->serial * 2 + 256, -1);
  int64_t& last = o.last_handled[e->serial];
  if (last >= 0 && time > last && (o.seen++ % o.stride) == 0 && o.samples.size() < kMaxSamples) {
    o.samples.push_back(time - last);
  }
  last = time;
}

std::vector<char*> argv_of(const Scenario& s, std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back("varnel");
  for (const auto& a : s.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

void child_environment() {
  setenv("DBG", "", 1);
  unsetenv("VARNEL_STATS");
  setenv("VARNEL_PROGRESS", "0", 1);
  const int base = 30000 + static_cast<int>(getpid() % 15000) * 2;
  setenv("VARNEL_COMMAND_PORT", std::to_string(base).c_str(), 1);
  setenv("VARNEL_EVENT_PORT", std::to_string(base + 1).c_str(), 1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs `body` in a child process whose results come back through a pipe.
template <typename Body, typename Reader>
bool in_child(Body body, Reader reader) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    child_environment();
    const bool ok = body(fds[1]);
    _exit(ok ? 0 : 4);
  }
  close(fds[1]);
  const bool read_ok = reader(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return read_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool profile_scenario(const Scenario& s, Profile& profile, std::vector<int64_t>& samples) {
  return in_child(
      [&](int fd) {
        Observer o;
        // A first guess of the event count keeps the sample spread over the
        // whole run; the exact count comes back with the profile.
        o.stride = 1;
        for (const auto& a : s.args) {
          if (a == "1000") o.stride = 64;
          if (a == "100") o.stride = 32;
          if (a == "10") o.stride = 8;
        }
        observer = &o;
        run_stats_observe(observe);
        if (std::freopen("/dev/null", "w", stderr) == nullptr) return false;
        std::vector<std::string> storage;
        auto argv = argv_of(s, storage);
        if (sim_main(static_cast<int>(argv.size() - 1), argv.data()) != 0) return false;
        Profile p;
        p.events = o.events;
        p.mean_pending = o.events > 0 ? o.pending_sum / static_cast<double>(o.events) : 0;
        p.samples = static_cast<uint32_t>(o.samples.size());
        return write_all(fd, &p, sizeof p) && write_all(fd, o.samples.data(), o.samples.size() * sizeof(int64_t));
      },
      [&](int fd) {
        if (!read_all(fd, &profile, sizeof profile)) return false;
        samples.resize(profile.samples);
        return read_all(fd, samples.data(), samples.size() * sizeof(int64_t));
      });
}

// With `stats`, VARNEL_STATS is set (its line goes nowhere).
bool time_scenario(const Scenario& s, bool stats, double& seconds) {
  return in_child(
      [&](int fd) {
        if (stats) {
          setenv("VARNEL_STATS", "1", 1);
          if (std::freopen("/dev/null", "w", stderr) == nullptr) return false;
        }
        std::vector<std::string> storage;
        auto argv = argv_of(s, storage);
        const auto start = std::chrono::steady_clock::now();
        if (sim_main(static_cast<int>(argv.size() - 1), argv.data()) != 0) return false;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return write_all(fd, &wall, sizeof wall);
      },
      [&](int fd) { return read_all(fd, &seconds, sizeof seconds); });
}

// ---------------------------------------------------------------------------
// The bare heap: a textbook binary min-heap of (data, key) slots, sifting a
// hole, with nothing around it.

struct BareHeap {
  struct Slot {
    void* data;
    int64_t key;
  };
  std::vector<Slot> a;
  size_t size = 0;

  void insert(void* data, int64_t key) {
    if (size == a.size()) a.resize(a.size() * 2 + 1);
    size_t i = size++;
    while (i != 0) {
      const size_t parent = (i - 1) / 2;
      if (a[parent].key <= key) break;
      a[i] = a[parent];
      i = parent;
    }
    a[i] = Slot{data, key};
  }

  Slot pop() {
    const Slot top = a[0];
    const Slot moving = a[--size];
    size_t i = 0;
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= size) break;
      const size_t right = left + 1;
      const size_t child = (right < size && a[right].key <= a[left].key) ? right : left;
      if (a[child].key >= moving.key) break;
      a[i] = a[child];
      i = child;
    }
    if (size > 0) a[i] = moving;
    return top;
  }
};

// Nanoseconds per pop-min plus insert at `pending` events with `intervals`.
double bare_heap_ns(size_t pending, const std::vector<int64_t>& intervals, uint64_t operations) {
  BareHeap heap;
  heap.a.resize(511);
  std::vector<int> payload(pending);
  size_t next = 0;
  for (size_t i = 0; i < pending; ++i) {
    heap.insert(&payload[i], intervals[next]);
    next = (next + 1) % intervals.size();
  }
  // Settle into the steady state before timing.
  for (uint64_t i = 0; i < pending * 8; ++i) {
    const auto top = heap.pop();
    heap.insert(top.data, top.key + intervals[next]);
    next = (next + 1) % intervals.size();
  }
  uintptr_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < operations; ++i) {
    const auto top = heap.pop();
    sink += reinterpret_cast<uintptr_t>(top.data);
    heap.insert(top.data, top.key + intervals[next]);
    if (++next == intervals.size()) next = 0;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink == 1) std::printf(" ");  // keeps the loop from being optimised away
  return wall * 1e9 / static_cast<double>(operations);
}

int usage() {
  std::fprintf(stderr, "usage: varnel_scenario_ratio [--repeat N] [--only SUBSTRING]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
      if (repeat < 1) return usage();
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      return usage();
    }
  }
  const std::string field = std::string(VARNEL_SOURCE_DIR) + "/examples/field100.nss";
  const std::vector<Scenario> scenarios = {
      {"10 motes, simple model", {"-seed=1", "-l=inf", "-b=5", "-t=60", "10"}},
      {"100-mote field, lossy model", {"-seed=1", "-l=inf", "-b=5", "-t=20", "-rf=" + field, "100"}},
      {"1000 motes, simple model", {"-seed=1", "-l=inf", "-b=5", "-t=5", "1000"}},
  };
  std::printf("%-28s %10s %8s %9s %10s %10s %9s %7s %8s\n", "scenario", "events", "pending", "sim s/s", "M ev/s",
              "ns/event", "heap ns", "ratio", "stats");
  for (const Scenario& s : scenarios) {
    if (!only.empty() && std::string(s.label).find(only) == std::string::npos) continue;
    Profile profile;
    std::vector<int64_t> intervals;
    if (!profile_scenario(s, profile, intervals) || intervals.empty()) {
      std::fprintf(stderr, "varnel_scenario_ratio: the observed run of \"%s\" failed\n", s.label);
      return 1;
    }
    double best = 0;
    double best_stats = 0;
    for (int r = 0; r < repeat; ++r) {
      double wall = 0;
      double wall_stats = 0;
      if (!time_scenario(s, false, wall) || !time_scenario(s, true, wall_stats)) {
        std::fprintf(stderr, "varnel_scenario_ratio: the timed run of \"%s\" failed\n", s.label);
        return 1;
      }
      if (r == 0 || wall < best) best = wall;
      if (r == 0 || wall_stats < best_stats) best_stats = wall_stats;
    }
    double heap_ns = 0;
    const auto pending = static_cast<size_t>(profile.mean_pending + 0.5);
    for (int r = 0; r < repeat; ++r) {
      const double ns = bare_heap_ns(std::max<size_t>(pending, 1), intervals, 20000000);
      if (r == 0 || ns < heap_ns) heap_ns = ns;
    }
    double simulated = 0;
    for (const auto& a : s.args) {
      if (a.rfind("-t=", 0) == 0) simulated = std::atof(a.c_str() + 3);
    }
    const double ns_event = best * 1e9 / static_cast<double>(profile.events);
    std::printf("%-28s %10llu %8.0f %9.2f %10.2f %10.2f %9.2f %7.2f %+7.1f%%\n", s.label,
                static_cast<unsigned long long>(profile.events), profile.mean_pending, simulated / best,
                static_cast<double>(profile.events) / best / 1e6, ns_event, heap_ns, ns_event / heap_ns,
                100.0 * (best_stats - best) / best);
    std::fflush(stdout);
  }
  return 0;
}
