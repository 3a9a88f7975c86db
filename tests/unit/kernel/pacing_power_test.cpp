// The rate and the interrupt signal; power-state lines and the CPU cycle
// profiler.
//
// Each case runs in a child process of its own: the profiler can be
// initialised once per process, the rate and the interrupt flag are
// process-wide, and several paths end the process. The child writes what it
// sees to standard output and error, and the test checks them and its status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/Leds.h"
#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "tests/support/run_varnel.h"
#include "system/AMPromiscuous.h"
#include "tests/support/sim_fixture.h"

namespace {

struct ChildRun {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out;
  std::string err;
};

std::string slurp(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Runs `body` in a child process, in `dir` when given, on a fresh simulator
// with 2 motes.
ChildRun run_in_child(const std::function<void()>& body, const std::string& dir = "") {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a wait that never ends fails the case instead of hanging it
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(99);
    reset_simulator(2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  ChildRun run;
  int ws = 0;
  waitpid(pid, &ws, 0);
  run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// A fresh working directory, removed with everything in it at the end.
struct TempDir {
  std::string path = make_temp_dir();
  TempDir() = default;
  // With a "bb_cycle_map" holding `cycle_map`.
  explicit TempDir(const char* cycle_map) { std::ofstream(path + "/bb_cycle_map") << cycle_map; }
  ~TempDir() { std::filesystem::remove_all(path); }
  operator const std::string&() const { return path; }
  std::string operator/(const char* name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An instrumented build with 3 blocks: node m ran block b 10m + b + 1 times.
int three_blocks() { return 3; }
int block_count(int mote, int bb) { return 10 * mote + bb + 1; }

// The profiler takes one init per process. Another test of the same process
// (all of them run in one process outside ctest) may have used it up; the
// children then start from its state, and these cases cannot be run.
class PowerProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ChildRun probe = run_in_child([] { PowerStateM::PowerState_init(0, 0); });
    if (probe.status != 0 || !probe.err.empty()) {
      GTEST_SKIP() << "the power profiler was initialised earlier in this process";
    }
  }
};
class PowerState : public PowerProfilerTest {};
class PowerCpuProf : public PowerProfilerTest {};

}  // namespace

TEST(Pacing, SetSimRatePrintsTheNewRateAndReadsBackInThousandths) {
  const ChildRun run = run_in_child([] {
    dbg_set(DBG_SIM);
    set_sim_rate(500);
    std::printf("%u %f\n", get_sim_rate(), get_rate_value());
    dbg_set(DBG_ALL & ~DBG_SIM);
    set_sim_rate(2000);
    std::printf("%u\n", get_sim_rate());
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "SIM: Setting rate to 0.500000\n500 0.500000\n2000\n");
}

TEST(Pacing, RateInThousandthsRoundTrips) {
  const ChildRun run = run_in_child([] {
    int wrong = 0;
    for (uint32_t r = 1; r <= 200000; ++r) {
      set_sim_rate(r);
      if (get_sim_rate() != r && wrong++ < 5) std::printf("%u read back as %u\n", r, get_sim_rate());
    }
    for (uint32_t r : {4000000u, 123456789u, 4294967295u}) {
      set_sim_rate(r);
      if (get_sim_rate() != r) std::printf("%u read back as %u\n", r, get_sim_rate());
    }
    const std::pair<double, uint32_t> values[] = {{2.5, 2500}, {1000, 1000000}, {0.0015, 1}, {1.0009, 1000}};
    for (const auto& [value, thousandths] : values) {
      set_rate_value(value);
      if (get_sim_rate() != thousandths) std::printf("rate %g gives %u\n", value, get_sim_rate());
    }
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
}

TEST(Pacing, NewRateTakesItsOwnCheckpointAtTheNextWait) {
  // The simulation is far ahead of the old checkpoint at rate 1: measured
  // from it, the wait would last for days. The rate change restarts the
  // measurement, so neither wait sleeps.
  const ChildRun run = run_in_child([] {
    set_rate_value(1.0);
    kes_state.kes_time = 0;
    rate_checkpoint();
    kes_state.kes_time = 4000000000000;
    set_sim_rate(1000);
    rate_based_wait();
    kes_state.kes_time += 8000;  // within the slack of 10,000 ticks
    rate_based_wait();
    std::printf("returned\n");
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "returned\n");
}

namespace {

// Runs one wait of the main thread while a front end, a moment later, sets
// the rate to `thousandths`; tells whether the wait was still going on then.
const char* wait_against_new_rate(uint32_t thousandths) {
  std::atomic<bool> changed{false};
  std::thread front_end([&changed, thousandths] {
    usleep(100000);
    changed = true;
    set_sim_rate(thousandths);
  });
  rate_based_wait();
  const char* seen = changed ? "waited for the new rate" : "returned before the new rate";
  front_end.join();
  return seen;
}

}  // namespace

// Rate 0 holds the simulation where it is, ahead of the wall clock or not,
// until the front end sets another rate; the interrupt signal ends the hold.
TEST(Pacing, RateZeroHoldsTheWaitUntilANewRateOrTheInterrupt) {
  const ChildRun run = run_in_child([] {
    init_signals();
    for (const int64_t ahead : {int64_t{0}, int64_t{4000000000}}) {
      set_rate_value(1000.0);
      kes_state.kes_time = 0;
      rate_checkpoint();
      set_sim_rate(0);
      kes_state.kes_time = ahead;
      std::printf("%lld ahead: %s\n", static_cast<long long>(ahead), wait_against_new_rate(2000));
      std::printf("rate %u\n", get_sim_rate());
    }
    set_sim_rate(0);
    std::atomic<bool> interrupted{false};
    std::thread user([&interrupted] {
      usleep(100000);
      interrupted = true;
      raise(SIGINT);
    });
    rate_based_wait();
    std::printf("%s\n", interrupted ? "waited for the interrupt" : "returned before the interrupt");
    user.join();
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "0 ahead: waited for the new rate\nrate 2000\n"
            "4000000000 ahead: waited for the new rate\nrate 2000\n"
            "waited for the interrupt\n");
}

// The slowest rates, the front end's smallest (1 thousandth) and far slower
// ones from -l=, would sleep for longer than any clock counts while the
// simulation is far ahead: the wait neither overflows nor stops listening
// for a new rate.
TEST(Pacing, TinyRatesWaitWithoutOverflowAndStillTakeANewRate) {
  struct Case {
    const char* rate;
    void (*set)();
    int64_t ahead;  // ticks; the lead at the rate is above 2^63 microseconds
  };
  const Case cases[] = {
      {"-l=0.000001", [] { set_rate_value(0.000001); }, 40000000000000},
      {"set-rate 1", [] { set_sim_rate(1); }, 40000000000000000},
      {"-l=1e-310", [] { set_rate_value(1e-310); }, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const ChildRun run = run_in_child([&c] {
      kes_state.kes_time = 0;
      rate_checkpoint();
      c.set();
      rate_based_wait();  // takes the rate; nothing to wait for yet
      kes_state.kes_time = c.ahead;
      std::printf("%s\n", wait_against_new_rate(1000000));
      kes_state.kes_time += 8000;  // within the slack at the new rate
      rate_based_wait();
      std::printf("rate %u\n", get_sim_rate());
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "waited for the new rate\nrate 1000000\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Pacing, InterruptRaisesAFlagAndTheExitLineEndsWithStatusZero) {
  const ChildRun run = run_in_child([] {
    init_signals();
    raise(SIGPIPE);  // ignored
    handle_signal(SIGTERM);
    std::printf("before %d\n", sigint_received());
    raise(SIGINT);
    std::printf("after %d\n", sigint_received());
    kes_state.kes_time = 6000000;
    exit_on_sigint();
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "before 0\nafter 1\nExiting on SIGINT at 0:0:1.50000000.\n");

  const ChildRun twice = run_in_child([] {
    init_signals();
    raise(SIGINT);
    std::printf("once\n");
    std::fflush(stdout);
    raise(SIGINT);  // the main loop never got to the first: end now
    std::printf("not reached\n");
  });
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out, "once\n");
}

TEST_F(PowerState, LinesNeedProfilingAndThePowerMode) {
  struct Case {
    int prof;
    KES_dbg_mode modes;
    bool printed;
  };
  const std::vector<Case> cases = {
      {1, DBG_ALL, true},         {1, DBG_POWER | DBG_ERROR, true}, {1, DBG_RADIO | DBG_ERROR, false},
      {0, DBG_ALL, false},        {0, DBG_POWER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "prof " << c.prof << " modes " << std::hex << c.modes);
    const ChildRun run = run_in_child([c] {
      PowerStateM::PowerState_init(c.prof, 0);
      dbg_set(c.modes);
      kes_state.current_node = 3;
      kes_state.kes_time = 1234;
      PowerStateM::PowerState_radioStart();
      PowerStateM::PowerState_ADCsample(1);
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.printed ? "3: POWER: Mote 3 RADIO_STATE ON at 1234\n"
                                   "3: POWER: Mote 3 ADC SAMPLE PORT 1 at 1234 \n"
                                 : "");
  }
}

// The lines a turn-off prints for mote 1 at tick 5000, after a start at 0.
TEST_F(PowerState, TurningAMoteOffPutsEveryPartThatWasOnToOff) {
  struct Case {
    const char* what;
    bool sending;  // its message layer has a send under way, and refuses to stop
    uint8_t lit;   // LEDs lit when it goes off
    int stops;
    std::string lines;
  };
  const std::string off = "1: POWER: Mote 1 RADIO_STATE OFF at 5000\n";
  const std::vector<Case> cases = {
      // The node's own stop already says so, once per layer that stops the radio.
      {"idle", false, 0, 1, off + off + off},
      {"sending", true, 0, 1, off},
      {"sending, green and yellow lit", true, GREEN_BIT | YELLOW_BIT | RED_BIT, 1,
       off + "1: POWER: Mote 1 LED_STATE GREEN_OFF at 5000\n1: POWER: Mote 1 LED_STATE YELLOW_OFF at 5000\n"},
      {"idle, yellow lit", false, YELLOW_BIT, 1, off + off + off + "1: POWER: Mote 1 LED_STATE YELLOW_OFF at 5000\n"},
      {"sending, stopped twice", true, 0, 2, off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildRun run = run_in_child([c] {
      PowerStateM::PowerState_init(1, 0);
      dbg_set(DBG_POWER);
      orlo_start_mote(1);
      AMPromiscuous::vars[1].state = c.sending;
      LedsM::vars[1].ledsOn = c.lit;
      kes_state.kes_time = 5000;
      kes_set_current_node(0);
      std::printf("stop\n");
      for (int i = 0; i < c.stops; ++i) orlo_stop_mote(1);
    });
    EXPECT_EQ(run.status, 0);
    const size_t stop = run.out.find("stop\n");
    ASSERT_NE(stop, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(stop + 5), c.lines);
  }

  // Without -p a turn-off prints nothing either.
  const ChildRun quiet = run_in_child([] {
    PowerStateM::PowerState_init(0, 0);
    dbg_set(DBG_ALL);
    orlo_start_mote(1);
    AMPromiscuous::vars[1].state = true;
    LedsM::vars[1].ledsOn = GREEN_BIT;
    std::printf("stop\n");
    orlo_stop_mote(1);
  });
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out.find("POWER:"), std::string::npos) << quiet.out;
}

TEST_F(PowerState, EveryLineHasItsTextAndReachesTheFrontEndWithoutPrefix) {
  const ChildRun run = run_in_child([] {
    PowerStateM::PowerState_init(1, 0);
    dbg_set(DBG_POWER);
    static const dbg_frontend_t to_stderr = {[] { return true; },
                                             [](const char* text) { std::fputs(text, stderr); }};
    dbg_frontend = &to_stderr;
    kes_state.current_node = 3;
    kes_state.kes_time = 1234;
    PowerStateM::PowerState_radioRxMode();
    PowerStateM::PowerState_radioTxMode();
    PowerStateM::PowerState_radioStart();
    PowerStateM::PowerState_radioStop();
    PowerStateM::PowerState_ADCon();
    PowerStateM::PowerState_ADCsample(200);
    PowerStateM::PowerState_ADCdataReady();
    PowerStateM::PowerState_greenOff();
    kes_state.kes_time = 12345678901234;
    PowerStateM::PowerState_yellowOff();
  });
  const std::string lines =
      "POWER: Mote 3 RADIO_STATE RX at 1234\n"
      "POWER: Mote 3 RADIO_STATE TX at 1234\n"
      "POWER: Mote 3 RADIO_STATE ON at 1234\n"
      "POWER: Mote 3 RADIO_STATE OFF at 1234\n"
      "POWER: Mote 3 ADC ON at 1234 \n"
      "POWER: Mote 3 ADC SAMPLE PORT 200 at 1234 \n"
      "POWER: Mote 3 ADC DATA_READY at 1234 \n"
      "POWER: Mote 3 LED_STATE GREEN_OFF at 1234\n"
      "POWER: Mote 3 LED_STATE YELLOW_OFF at 12345678901234\n";
  std::string prefixed;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) prefixed += "3: " + line + "\n";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, prefixed);
  EXPECT_EQ(run.err, lines);
}

TEST_F(PowerState, SecondInitIsRefusedAndChangesNothing) {
  const ChildRun run = run_in_child([] {
    dbg_set(DBG_POWER);
    std::printf("%d\n", PowerStateM::PowerState_init(1, 0));
    std::printf("%d\n", PowerStateM::PowerState_init(0, 1));  // no cycle map here: would end the run
    PowerStateM::PowerState_radioStop();
  }, TempDir());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "PowerState.init() called twice...\n");
  EXPECT_EQ(run.out, "1\n1\n0: POWER: Mote 0 RADIO_STATE OFF at 0\n");
}

TEST_F(PowerCpuProf, WithoutBlockCountsEveryTotalIsZeroAndTheFileHasOnlyHeaders) {
  for (const char* map : {"", "1 5.0\n2 7.5\n"}) {
    SCOPED_TRACE(testing::Message() << "cycle map '" << map << "'");
    const TempDir dir(map);
    const ChildRun run = run_in_child([] {
      dbg_set(DBG_POWER);
      PowerStateM::PowerState_init(0, 1);
      kes_state.current_node = 1;
      kes_state.kes_time = 4000000;
      std::printf("%.1f\n", PowerStateM::get_mote_cycles(0));
      PowerStateM::PowerState_CPUCycleCheckpoint();
      PowerStateM::PowerState_stop();
    }, dir);
    const std::string report =
        "1: POWER: Mote 0 CPU_CYCLES 0.0 at 4000000\n"
        "1: POWER: Mote 1 CPU_CYCLES 0.0 at 4000000\n";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "0.0\n" + report + report);
    EXPECT_EQ(read_file(dir / "bb_exec_cnt"), "mote 0 total cycles: 0.0\nmote 1 total cycles: 0.0\n");
  }
}

TEST_F(PowerCpuProf, TotalsWeighBlockCountsByTheCycleMapLeavingOutBlockZero) {
  struct Case {
    const char* map;
    const char* total0;
    const char* total1;
  };
  const std::vector<Case> cases = {
      // Block 0 and unknown blocks are ignored; a block given twice keeps its last value.
      {"0 1000\n1 2.5\n2 4\n1 3.5\n7 99\n-1 5\n", "19.0", "94.0"},
      {"1 2.5 2 x 2 4\n", "5.0", "30.0"},  // reading stops at the first text that is no pair
      {"", "0.0", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    const TempDir dir(c.map);
    const ChildRun run = run_in_child([] {
      PowerStateM::set_block_counters(three_blocks, block_count);
      dbg_set(DBG_POWER);
      PowerStateM::PowerState_init(0, 1);
      kes_state.current_node = 0;
      kes_state.kes_time = 800001;
      PowerStateM::PowerState_CPUCycleCheckpoint();
      PowerStateM::PowerState_stop();
    }, dir);
    const std::string report = std::string("0: POWER: Mote 0 CPU_CYCLES ") + c.total0 + " at 800001\n" +
                               "0: POWER: Mote 1 CPU_CYCLES " + c.total1 + " at 800001\n";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, report + report);
    EXPECT_EQ(read_file(dir / "bb_exec_cnt"), std::string("mote 0 total cycles: ") + c.total0 +
                                                   "\n"
                                                   "     0      1        2\n"
                                                   "     0      2        3\n"
                                                   "mote 1 total cycles: " +
                                                   c.total1 +
                                                   "\n"
                                                   "     1      1       12\n"
                                                   "     1      2       13\n");
  }
}

TEST_F(PowerCpuProf, FilesThatCannotBeOpenedEndTheRunWith255) {
  const TempDir no_map;
  const ChildRun missing = run_in_child([] {
    PowerStateM::PowerState_init(0, 1);
    std::printf("not reached\n");
  }, no_map);
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "Couldn't open 'bb_cycle_map', exiting\n");
  EXPECT_EQ(missing.out, "");

  const TempDir dir("");
  ASSERT_EQ(mkdir((dir / "bb_exec_cnt").c_str(), 0755), 0);  // cannot be opened for writing
  const ChildRun blocked = run_in_child([] {
    PowerStateM::PowerState_init(0, 1);
    PowerStateM::PowerState_stop();
    std::printf("not reached\n");
  }, dir);
  EXPECT_EQ(blocked.status, 255);
  EXPECT_EQ(blocked.err, "Couldn't open 'bb_exec_cnt', exiting\n");
  EXPECT_EQ(blocked.out, "");
}

TEST_F(PowerCpuProf, ProfilingCallsWithoutCpuProfilingEndTheRun) {
  struct Case {
    void (*call)();
    const char* message;
  };
  const std::vector<Case> cases = {
      {[] { (void)PowerStateM::get_mote_cycles(0); },
       "get_mote_cycles() called when cpu prof is off!  Shouldn't happen!\n"},
      {PowerStateM::PowerState_CPUCycleCheckpoint,
       "CPUCycleCheckpoint() called when cpu prof is off!  Shouldn't happen!\n"},
      {PowerStateM::print_power_info, "print_power_info() called when cpu prof is off!  Shouldn't happen!\n"},
      {PowerStateM::dump_power_details, "dump_power_details() called when cpu prof is off!  Shouldn't happen!\n"},
  };
  for (const auto& c : cases) {
    for (bool initialised : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.message << (initialised ? " after init" : " before init"));
      const TempDir dir;
      const ChildRun run = run_in_child([c, initialised] {
        if (initialised) PowerStateM::PowerState_init(1, 0);
        c.call();
        std::printf("not reached\n");
      }, dir);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, c.message);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(read_file(dir / "bb_exec_cnt"), "<missing>");
    }
  }

  const TempDir dir;
  const ChildRun stop = run_in_child([] { std::printf("%d\n", PowerStateM::PowerState_init(1, 0) &
                                                                  PowerStateM::PowerState_stop()); }, dir);
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "1\n");
  EXPECT_EQ(read_file(dir / "bb_exec_cnt"), "<missing>");  // only -cpuprof writes it
}
