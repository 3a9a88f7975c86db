#include "platform/pc/sim_main.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/control/command_handling.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/eeprom.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/kernel/progress.h"
#include "platform/pc/radio/packet/packet_radio_model.h"
#include "platform/pc/radio/radio_model.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/frontend/run_info.h"
#include "platform/pc/kernel/run_stats.h"
#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/hardware/spatial_model.h"
#include "system/NodeImage.h"
#include "system/TimerM.h"
#include "system/sched.h"

namespace {

constexpr int kStartFailure = 255;  // exit status -1 as the shell sees it
// Largest boot window, in seconds, whose tick count fits 32 signed bits.
constexpr int kMax32BitBootWindow = 536;
// Simulated ticks between two CPU profiling checkpoints: 0.2 simulated seconds at the 4000000
// ticks per second that boot_time_for uses.
constexpr int64_t kCpuCheckpointTicks = 800000;

// The front ends learn that the run ended on the interrupt, not that it died.
void announce_interrupt() { publish_end_of_run(VARNEL_END_INTERRUPTED); }
void report_run_stats() {
  if (run_stats_enabled) run_stats_report();
}

// Initialises the spatial, radio and ADC models, in that order (those that
// have been chosen).
void kes_state_model_init() {
  if (kes_state.space != nullptr) kes_state.space->init();
  if (kes_state.rfm != nullptr) kes_state.rfm->init();
  if (kes_state.adc != nullptr) kes_state.adc->init();
}

struct Settings {
  const char* adc_model_name = nullptr;
  int start_interval = 10;
  const char* eeprom_name = nullptr;
  const char* rate_constant = "1000.0";
  const char* model_name = nullptr;
  const char* lossy_file = nullptr;
  bool packet_radio = false;  // -r=packet: over the lossy file if -rf= names one, else one cell
  int num_nodes_start = -1;
  uint64_t max_run_time = 0;
  int random_seed = 0;
  int random_seed_set = 0;
  int power_profiling = 0;
  int cpu_profiling = 0;
  int num_nodes_total = 0;
  int sample_interval = 0;  // timer ticks; 0: the application's own
};

int usage(const char* program) {
  std::fprintf(stderr, "Usage: %s [-h|--help] [options] num_nodes_total\n", program);
  return kStartFailure;
}

int help(const char* program) {
  std::fprintf(stderr, "Usage: %s [options] num_nodes\n", program);
  std::fprintf(stderr, "  [options] are:\n");
  std::fprintf(stderr, "  -h, --help        Display this message.\n");
  std::fprintf(stderr, "  --version         print the version and build id, and exit\n");
  std::fprintf(stderr, "  -gui              pauses simulation waiting for GUI to connect\n");
  std::fprintf(stderr, "  -nodbgout\t only send dbg messages to GUI, not to stdout\n");
  std::fprintf(stderr, "  -a=<model>        specifies ADC model (generic is default)\n");
  std::fprintf(stderr, "                    options: generic random\n");
  std::fprintf(stderr, "  -b=<sec>          motes boot over first <sec> seconds (default 10)\n");
  std::fprintf(stderr, "  -ef=<file>        use <file> for eeprom; otherwise anonymous file is used\n");
  std::fprintf(stderr, "  -l=<scale>        run sim at <scale> times real time (fp constant)\n");
  std::fprintf(stderr, "  -r=<model>        specifies a radio model (simple is default)\n");
  std::fprintf(stderr, "                    options: simple lossy packet\n");
  std::fprintf(stderr, "                    packet: packet-level radio, many times faster, the same\n");
  std::fprintf(stderr, "                    network statistically; one cell, or the links of -rf=<file>\n");
  std::fprintf(stderr, "  -rf=<file>        specifies file for lossy mode (lossy.nss is default)\n");
  std::fprintf(stderr, "                    implicitly selects lossy model (or its links, with -r=packet)\n");
  std::fprintf(stderr, "  -s=<num>          only boot <num> of nodes\n");
  std::fprintf(stderr, "  -t=<sec>          run simulation for <sec> virtual seconds\n");
  std::fprintf(stderr, "  -seed=<seed>      use random seed <seed>\n");
  std::fprintf(stderr, "  -sample=<ticks>   motes sample every <ticks> timer ticks (1024 a second)\n");
  std::fprintf(stderr, "                    from boot, %u to %u (default 2048)\n", TimerM::TIMER_SHORTEST_REPEAT,
               TimerM::TIMER_LONGEST_INTERVAL);
  std::fprintf(stderr, "  -p                do power profiling\n");
  std::fprintf(stderr, "  -cpuprof          do cpu profiling (only if compiled with bexly!)\n");
  std::fprintf(stderr, "  num_nodes         number of nodes to simulate\n");
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  dbg_help();
  std::fflush(stdout);
  std::fprintf(stderr, "\n");
  return kStartFailure;
}

bool starts_with(const char* arg, const char* prefix) {
  return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
}

bool is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

int version() {
  const std::string line = varnel_version_line();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return varnel_build_id().empty() ? kStartFailure : 0;
}

// True when all of `text` is one whole decimal number (leading blanks and a
// sign allowed, as atoi takes them). A number beyond 64 bits comes back as
// the nearest 64-bit value, with `beyond` set.
bool read_whole(const char* text, long long& value, bool& beyond) {
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise be taken for an
  // overflow of this number.
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  beyond = errno == ERANGE;
  // The first test rejects text without digits, such as an empty value; the second rejects
  // trailing characters, such as "10s".
  return end != text && *end == '\0';
}

// True when `text` is a whole number from `lo` to `hi`; it is then in `out`.
bool read_int_in(const char* text, long long lo, long long hi, int& out) {
  long long value = 0;
  bool beyond = false;
  // On failure `out` keeps its old value. The range check comes before the narrowing cast, so the
  // cast cannot change the number as long as `lo` and `hi` fit an int.
  if (!read_whole(text, value, beyond) || beyond || value < lo || value > hi) return false;
  out = static_cast<int>(value);
  return true;
}

// Returns -1 to go on, otherwise the status to end with.
int parse_options(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc - 1; ++i) {
    const char* a = argv[i];
    if (is(a, "-h") || is(a, "--help")) {
      return help(argv[0]);
    } else if (is(a, "--version")) {
      return version();
    } else if (is(a, "-gui")) {
      GUI_enabled = 1;
    } else if (is(a, "-nodbgout")) {
      dbg_suppress_stdout = true;
    } else if (starts_with(a, "-a=")) {
      s.adc_model_name = a + 3;
    } else if (starts_with(a, "-b=")) {
      long long window = 0;
      bool beyond = false;
      if (!read_whole(a + 3, window, beyond) || window < 0) {
        std::fprintf(stderr, "SIM: boot time value must be a positive integer, not %s\n", a + 3);
        return kStartFailure;
      }
      if (beyond || window > INT_MAX) {
        std::fprintf(stderr, "SIM: boot time value must be at most %d seconds, not %s\n", INT_MAX, a + 3);
        return kStartFailure;
      }
      s.start_interval = static_cast<int>(window);
    } else if (starts_with(a, "-ef=")) {
      s.eeprom_name = a + 4;
    } else if (starts_with(a, "-l=")) {
      s.rate_constant = a + 3;
    } else if (starts_with(a, "-r=")) {
      s.packet_radio = is(a + 3, "packet");
      if (!s.packet_radio) s.model_name = a + 3;
    } else if (starts_with(a, "-rf=")) {
      s.model_name = "lossy";
      s.lossy_file = a + 4;
    } else if (starts_with(a, "-s=")) {
      long long count = 0;
      bool beyond = false;
      if (!read_whole(a + 3, count, beyond)) {
        std::fprintf(stderr, "SIM: number of motes to boot must be a whole number, not %s\n", a + 3);
        return kStartFailure;
      }
      // Negative or more than there are: every mote boots.
      s.num_nodes_start = count < 0 ? -1 : static_cast<int>(std::min<long long>(count, INT_MAX));
    } else if (starts_with(a, "-t=")) {
      int seconds = 0;
      if (!read_int_in(a + 3, 0, INT_MAX, seconds)) {
        std::fprintf(stderr, "SIM: time limit must be a whole number of seconds from 0 to %d, not %s\n", INT_MAX,
                     a + 3);
        return kStartFailure;
      }
      s.max_run_time = static_cast<uint64_t>(static_cast<int64_t>(seconds) * TICKS_PER_SECOND);
    } else if (starts_with(a, "-seed=")) {
      if (!read_int_in(a + 6, INT_MIN, INT_MAX, s.random_seed)) {
        std::fprintf(stderr, "SIM: random seed must be a whole number from %d to %d, not %s\n", INT_MIN, INT_MAX,
                     a + 6);
        return kStartFailure;
      }
      s.random_seed_set = 1;
    } else if (starts_with(a, "-sample=")) {
      if (!read_int_in(a + 8, TimerM::TIMER_SHORTEST_REPEAT, TimerM::TIMER_LONGEST_INTERVAL, s.sample_interval)) {
        std::fprintf(stderr, "SIM: sampling interval must be a whole number of timer ticks from %u to %u, not %s\n",
                     TimerM::TIMER_SHORTEST_REPEAT, TimerM::TIMER_LONGEST_INTERVAL, a + 8);
        return kStartFailure;
      }
      if (NodeImage::image.set_sample_interval == nullptr) {
        std::fprintf(stderr, "SIM: the node image %s samples nothing, so -sample= does not apply to it\n",
                     NodeImage::image.name);
        return kStartFailure;
      }
    } else if (is(a, "-p")) {
      s.power_profiling = 1;
    } else if (is(a, "-cpuprof")) {
      s.cpu_profiling = 1;
    } else {
      return usage(argv[0]);
    }
  }
  return -1;
}

bool lossy_model_chosen(const Settings& s) { return s.model_name != nullptr && is(s.model_name, "lossy"); }

// What the lossy model made of its file, on standard error. A file named
// with -rf= must be readable and give at least one link; the model's own
// default file may be missing or empty, with a warning. Skipped lines get one
// warning line. False when the start-up must fail.
bool check_connectivity_file(const Settings& s) {
  if (!lossy_model_chosen(s)) return true;
  const bool named = s.lossy_file != nullptr;
  const char* name = lossyFileName;
  const char* tag = named ? "SIM: " : "SIM: warning: ";
  const LossyFileReport& r = lossy_file_report();
  if (named && *name == '\0') {
    std::fprintf(stderr, "SIM: -rf= names no connectivity file\n");
    return false;
  }
  if (!r.read) {
    std::fprintf(stderr, "%scannot read connectivity file %s: %s%s\n", tag, name, r.error.c_str(),
                 named ? "" : "; the motes form one radio cell");
    return !named;
  }
  if (r.links == 0) {
    if (r.skipped_lines == 0) {
      std::fprintf(stderr, "%sconnectivity file %s holds no link%s\n", tag, name, named ? "" : "; no mote hears another");
    } else {
      std::fprintf(stderr, "%sconnectivity file %s holds no valid link: %d %s skipped, the first at line %d%s\n", tag,
                   name, r.skipped_lines, r.skipped_lines == 1 ? "line" : "lines", r.first_skipped_line,
                   named ? "" : "; no mote hears another");
    }
    return !named;
  }
  if (r.skipped_lines > 0) {
    std::fprintf(stderr, "SIM: warning: %d %s of connectivity file %s skipped, the first at line %d\n",
                 r.skipped_lines, r.skipped_lines == 1 ? "line" : "lines", name, r.first_skipped_line);
  }
  return true;
}

// The run as the front ends' run-info event describes it.
RunDescription describe_run(int argc, char** argv, const Settings& s) {
  RunDescription d;
  d.seed = s.random_seed;
  d.command_line.assign(argv, argv + argc);
  d.motes = s.num_nodes_total;
  d.radio = radio_model_current().name;
  // The file the links came from: the one named, or the lossy model's own.
  if (lossy_model_chosen(s) && lossy_file_report().read) {
    d.topology = lossyFileName;
    d.topology_sha256 = file_sha256(lossyFileName);
  }
  if (s.sample_interval != 0) d.sample_interval = s.sample_interval;
  d.boot_window_s = s.start_interval;
  if (s.max_run_time != 0) d.time_limit_s = static_cast<int>(s.max_run_time / TICKS_PER_SECOND);
  return d;
}

// Start-up up to the boot schedule. Returns -1 to go on, otherwise the status.
int start_up(int argc, char** argv, Settings& s) {
  if (argc == 2 && (is(argv[1], "-h") || is(argv[1], "--help"))) return help(argv[0]);
  if (argc == 2 && is(argv[1], "--version")) return version();
  if (argc < 2) return usage(argv[0]);

  dbg_init();
  if (int status = parse_options(argc, argv, s); status >= 0) return status;
  if (!read_server_ports()) return kStartFailure;

  set_rate_value(std::atof(s.rate_constant));
  if (!(get_rate_value() > 0)) {
    std::fprintf(stderr, "SIM: Invalid rate constant: %s.\n", s.rate_constant);
    return kStartFailure;
  }
  // A mote count that is not a positive whole number gets the usage line; one
  // above the capacity, however large, the capacity message below.
  const char* count_text = argv[argc - 1];
  long long count = 0;
  bool count_beyond = false;
  if (!read_whole(count_text, count, count_beyond) || count <= 0) return usage(argv[0]);
  s.num_nodes_total = static_cast<int>(std::min<long long>(count, KESNODES + 1));
  if (s.num_nodes_start < 0 || s.num_nodes_start > s.num_nodes_total) s.num_nodes_start = s.num_nodes_total;

  (void)PowerStateM::PowerState_init(s.power_profiling, s.cpu_profiling);
  if (s.num_nodes_total > KESNODES) {
    if (count_beyond) {  // beyond 64 bits: named as it was given
      std::fprintf(stderr, "Orlo: I am compiled for maximum of %d nodes and you have specified %s nodes.\n",
                   KESNODES, count_text);
    } else {
      std::fprintf(stderr, "Orlo: I am compiled for maximum of %d nodes and you have specified %lld nodes.\n",
                   KESNODES, count);
    }
    std::fprintf(stderr, "Orlo: Exiting...\n");
    return kStartFailure;
  }
  init_signals();
  // The layers above the kernel hand it what it calls: the node image that
  // motes run, and what the interrupt's exit adds.
  orlo_install_image(&NodeImage::orlo_image);
  pacing_set_exit_hooks(announce_interrupt, report_run_stats);
  kes_state.num_nodes = static_cast<int16_t>(s.num_nodes_total);

  // The radio model: the one place that reads -r=. The packet radio takes
  // its links from the connectivity model chosen: the lossy file's if one is
  // named, else one cell.
  if (s.model_name == nullptr || is(s.model_name, "simple")) {
    kes_state.rfm = create_simple_model();
    radio_model_use(simple_radio_model);
  } else if (is(s.model_name, "lossy")) {
    kes_state.rfm = create_lossy_model(s.lossy_file);
    radio_model_use(lossy_radio_model);
  } else {
    std::fprintf(stderr, "SIM: Don't recognize RFM model type %s.\n", s.model_name);
    return kStartFailure;
  }
  if (s.packet_radio) radio_model_use(packet_radio_model);
  if (s.adc_model_name == nullptr || is(s.adc_model_name, "generic")) {
    kes_state.adc = create_generic_adc_model();
  } else if (is(s.adc_model_name, "random")) {
    kes_state.adc = create_random_adc_model();
  } else {
    std::fprintf(stderr, "SIM: Bad ADC model name: %s\n", s.adc_model_name);
    return kStartFailure;
  }
  if (s.eeprom_name != nullptr) {
    (void)namedEEPROM(s.eeprom_name, s.num_nodes_total, DEFAULT_EEPROM_SIZE);
  } else {
    (void)anonymousEEPROM(s.num_nodes_total, DEFAULT_EEPROM_SIZE);
  }
  dbg_clear(DBG_SIM | DBG_BOOT, "SIM: EEPROM system initialized.\n");
  kes_state.space = create_simple_spatial_model();
  kes_state.radio_kb_rate = 40;
  kes_state_model_init();
  if (!check_connectivity_file(s)) return kStartFailure;
  if (s.sample_interval != 0) NodeImage::image.set_sample_interval(s.sample_interval);
  init_hardware();
  queue_init(&kes_state.queue, 0);
  dbg_clear(DBG_SIM, "SIM: event queue initialized.\n");

  if (!s.random_seed_set) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    s.random_seed = static_cast<int>(now.tv_usec);
  }
  dbg_clear(DBG_ALL, "SIM: Random seed is %i\n", s.random_seed);
  sim_srand(static_cast<unsigned>(s.random_seed));
  radio_model_current().start(static_cast<uint32_t>(s.random_seed));

  set_run_description(describe_run(argc, argv, s));
  initializeSockets(readVarnelCommand);
  if (GUI_enabled) waitForGuiConnection();
  return -1;
}

// Takes one draw per mote in index order, so the same seed, window and number of booted motes give
// the same boot times. The second loop then queues the stored times.
void schedule_boots(const Settings& s) {
  for (int i = 0; i < s.num_nodes_start; ++i) {
    const int r = sim_rand();
    kes_state.node_state[i].time = boot_time_for(i, r, s.start_interval);
    dbg_clear(DBG_SIM | DBG_USR3, "SIM: Time for mote %lli initialized to %lli.\n", static_cast<long long>(i),
              static_cast<long long>(kes_state.node_state[i].time));
  }
  for (int i = 0; i < s.num_nodes_start; ++i) {
    insert_boot_event(i, kes_state.node_state[i].time);
    if (dbg_active(DBG_BOOT)) {
      char timeVal[128];
      printOtherTime(timeVal, sizeof timeVal, kes_state.node_state[i].time);
      dbg(DBG_BOOT, "BOOT: Scheduling for boot at %s.\n", timeVal);
    }
  }
}

// How long the loop waits on an empty queue before it looks at the interrupt
// flag again.
constexpr int kIdleWaitMs = 100;

// Serves what other threads have asked of the main thread since it last
// looked: command events into the heap, a new rate, a pause.
void attend() {
  // One snapshot serves the whole call; a request raised after it waits for the next pass. Each
  // bit is cleared before its work is done, so a request made during that work sets it again and
  // is not lost.
  const uint32_t bits = kes_attention.load(std::memory_order_acquire);
  if (bits & KES_ATTENTION_PAUSE) {
    kes_attention.fetch_and(~KES_ATTENTION_PAUSE, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> hold(kes_state.pause_lock);
    // The bit only says that a pause was asked for. The flag is read under the lock, so a pause
    // already lifted does not put the main thread to sleep.
    if (kes_state.paused) {
      // Tells a thread waiting for the pause that the main thread has stopped between two events.
      kes_state.pause_ack_cond.notify_all();
      kes_state.pause_cond.wait(hold);
    }
  }
  if (bits & KES_ATTENTION_INBOX) {
    kes_attention.fetch_and(~KES_ATTENTION_INBOX, std::memory_order_acq_rel);
    queue_merge_inbox(&kes_state.queue);
  }
  if (bits & KES_ATTENTION_RATE) {
    kes_attention.fetch_and(~KES_ATTENTION_RATE, std::memory_order_acq_rel);
    rate_apply_requested();
  }
}

// One pass of the main loop: the tasks, then the earliest event. This is the
// per-event path; everything not every event needs sits behind one test.
bool main_loop_pass(int wait_ms) {
  // The interrupt bit is masked out because attend does not clear it; sim_main tests it itself.
  // Were it included, a pending interrupt would send every pass through the slow path.
  if ((kes_attention.load(std::memory_order_relaxed) & ~KES_ATTENTION_SIGINT) != 0) attend();
  // Tasks run until none is left, still at the time of the previous event, since the clock moves
  // only below.
  while (KESH_run_next_task()) {
  }
  event_queue_t* queue = &kes_state.queue;
  int64_t time = 0;
  event_t* e;
  // The common case pops straight from the heap. An empty heap does not mean there is no work, as
  // commands may still sit in the inbox, so the slower call looks there.
  if (queue->heap.size != 0) {
    e = static_cast<event_t*>(heap_pop_min_data(&queue->heap, &time));
    e->queued = 0;
  } else {
    e = queue_take_next(queue, &time, wait_ms);  // merges the inbox, waits if asked
    // The clock stays where it was, though tasks may have run in this pass.
    if (e == nullptr) return false;
  }
  // Set before the event is handled, so that its handler sees the event's own time as the current
  // time.
  kes_state.kes_time = time;
  kes_shared_time.store(time, std::memory_order_relaxed);
  queue_popped(&kes_state.queue, e, time);
  // Recorded before the event runs, because its handler gets a writable pointer to it and the
  // record needs the handler and mote as they were queued.
  if (run_stats_enabled) run_stats_event(e, time);
  queue_run_event(e);
  rate_based_wait();
  return true;
}

}  // namespace

// Needs a draw `r` that is not negative. With a window of 10 seconds, i = 3 and r = 100000007, the
// window is 40000000 ticks, the remainder 20000007 and the result 20000010.
int64_t boot_time_for(int i, int r, int start_interval) {
  // A zero window would make the modulo below divide by zero; instead the motes boot one tick
  // apart, mote 0 at tick 0.
  if (start_interval == 0) return i;
  // 536 * 4000000 is 2144000000 and fits a signed 32-bit value; 537 * 4000000 is 2148000000 and
  // does not.
  if (start_interval <= kMax32BitBootWindow) {
    const int32_t window = start_interval * 4000000;
    return i + (r % window);
  }
  // The window's tick count does not fit 32 bits: spread the draw over the
  // whole window instead of reducing it modulo the window.
  const auto window = static_cast<uint64_t>(start_interval) * TICKS_PER_SECOND;
  const uint64_t draw = static_cast<uint64_t>(r) * window / (static_cast<uint64_t>(SIM_RAND_MAX) + 1);
  return i + static_cast<int64_t>(draw);
}

bool sim_step() { return main_loop_pass(0); }

void sim_run_until(uint64_t max_run_time) {
  // The limit is tested between passes, so the event that crosses it is still handled: with a
  // limit of 100 and the clock at 90, an event at 130 runs and then the loop ends.
  while (max_run_time == 0 || static_cast<uint64_t>(kes_state.kes_time) < max_run_time) {
    // An empty queue ends the run here, whereas sim_main keeps waiting for commands from other
    // threads.
    if (!main_loop_pass(0)) return;
  }
}

int sim_main(int argc, char** argv) {
  Settings s;
  run_stats_init();
  if (int status = start_up(argc, argv, s); status >= 0) return status;
  schedule_boots(s);
  rate_checkpoint();

  progress_init(s.max_run_time);
  int64_t last_power_time = 0;
  uint64_t handled = 0;
  while (s.max_run_time == 0 || static_cast<uint64_t>(kes_state.kes_time) < s.max_run_time) {
    if (kes_attention.load(std::memory_order_relaxed) & KES_ATTENTION_SIGINT) exit_on_sigint();
    handled += main_loop_pass(kIdleWaitMs) ? 1 : 0;
    if (kes_state.kes_time >= progress_next_check) progress_update(handled);
    if (s.cpu_profiling && kes_state.kes_time - last_power_time > kCpuCheckpointTicks) {
      PowerStateM::PowerState_CPUCycleCheckpoint();
      last_power_time = kes_state.kes_time;
    }
  }
  progress_clear();
  if (s.power_profiling || s.cpu_profiling) (void)PowerStateM::PowerState_stop();
  if (run_stats_enabled) run_stats_report();
  publish_end_of_run(VARNEL_END_TIME_LIMIT);
  std::printf("Simulation of %i motes completed.\n", s.num_nodes_total);
  std::fflush(stdout);
  return 0;
}
