// The command line of the real binary: help, usage, start-up errors, the
// boot schedule, the time limit and the interrupt signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_varnel.h"

namespace {

const std::string kBin = VARNEL_BINARY;
const std::string kUsage = "Usage: " + kBin + " [-h|--help] [options] num_nodes_total\n";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(CommandLine, StartUpErrorsPrintTheirMessageAndExit255) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"-x", "5"}, kUsage},
      {{"-efX", "5"}, kUsage},
      {{"0"}, kUsage},
      {{"abc"}, kUsage},
      {{"-t=5", "-5"}, kUsage},
      {{"-b=-1", "5"}, "SIM: boot time value must be a positive integer, not -1\n"},
      {{"-l=0", "5"}, "SIM: Invalid rate constant: 0.\n"},
      {{"-l=abc", "5"}, "SIM: Invalid rate constant: abc.\n"},
      {{"-l=-2", "5"}, "SIM: Invalid rate constant: -2.\n"},
      {{"1001"},
       "Orlo: I am compiled for maximum of 1000 nodes and you have specified 1001 nodes.\n"
       "Orlo: Exiting...\n"},
      {{"-r=foo", "5"}, "SIM: Don't recognize RFM model type foo.\n"},
      {{"-rf=x.nss", "-r=bar", "5"}, "SIM: Don't recognize RFM model type bar.\n"},
      {{"-a=foo", "5"}, "SIM: Bad ADC model name: foo\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const VarnelRun run = run_varnel(c.args);
    EXPECT_EQ(run.status, 255) << label;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.out, "") << label;
  }
}

TEST(CommandLine, HelpGoesToStderrWithTheModeListOnStdout) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-t=5", "-h", "5"}}) {
    const VarnelRun run = run_varnel(args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err.rfind("Usage: " + kBin + " [options] num_nodes\n  [options] are:\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("  -nodbgout\t only send dbg messages to GUI, not to stdout\n"), std::string::npos);
    EXPECT_NE(run.err.find("  -cpuprof          do cpu profiling (only if compiled with bexly!)\n"
                           "  num_nodes         number of nodes to simulate\n\n\n"),
              std::string::npos);
    EXPECT_EQ(run.out.rfind("Known dbg modes: all, boot, ", 0), 0u) << run.out;
  }
}

TEST(CommandLine, BootScheduleAndTimeLimit) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  const VarnelRun run = run_varnel({"-t=10", "-seed=3", "5"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Scheduled before the first event, under the last mote's prefix.
  EXPECT_EQ(count(run.out, "4: BOOT: Scheduling for boot at 0:0:"), 5) << run.out;
  for (int m = 0; m < 5; ++m) {
    EXPECT_EQ(count(run.out, std::to_string(m) + ": BOOT: Mote booting at time 0:0:"), 1) << run.out;
  }
  EXPECT_NE(run.out.find("SIM: EEPROM system initialized.\n"), std::string::npos);
  EXPECT_NE(run.out.find("SIM: Random seed is 3\n"), std::string::npos);
  const std::string tail = "Simulation of 5 motes completed.\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

TEST(CommandLine, BootCountAndWindow) {
  struct Case {
    std::vector<std::string> args;
    int booting;
  };
  const std::vector<Case> cases = {
      {{"-t=11", "-s=2", "5"}, 2},
      {{"-t=11", "-s=-1", "5"}, 5},
      {{"-t=11", "-s=9", "5"}, 5},
  };
  VarnelOptions o;
  o.env["DBG"] = "boot";
  for (const auto& c : cases) {
    const VarnelRun run = run_varnel(c.args, o);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count(run.out, "BOOT: Mote booting"), c.booting) << c.args[1];
  }
  // With no mote booting nothing ever happens: simulated time stands still
  // and the run waits, without a time limit ever being reached, until it is
  // interrupted.
  o.sigint_after_s = 0.5;
  const VarnelRun idle = run_varnel({"-t=11", "-s=0", "5"}, o);
  EXPECT_EQ(idle.status, 0);
  EXPECT_EQ(count(idle.out, "BOOT: Scheduling"), 0);
  EXPECT_NE(idle.out.find("Exiting on SIGINT at 0:0:0.00000000.\n"), std::string::npos) << idle.out;
}

TEST(CommandLine, ZeroWindowBootsEachMoteAtItsNumberInTicks) {
  VarnelOptions o;
  o.env["DBG"] = "usr3";
  const VarnelRun run = run_varnel({"-t=1", "-b=0", "3"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("SIM: Time for mote 0 initialized to 0.\n"
                         "SIM: Time for mote 1 initialized to 1.\n"
                         "SIM: Time for mote 2 initialized to 2.\n"),
            std::string::npos)
      << run.out;
}

TEST(CommandLine, BootTimesStayInsideTheWindowAndTheSeedRepeatsThem) {
  VarnelOptions o;
  o.env["DBG"] = "usr3";
  for (const char* window : {"-b=2", "-b=1000"}) {
    const VarnelRun a = run_varnel({"-t=1", window, "-seed=42", "20"}, o);
    const VarnelRun b = run_varnel({"-t=1", window, "-seed=42", "20"}, o);
    EXPECT_EQ(a.out, b.out);
    const long long limit = std::stoll(window + 3) * 4000000;
    const std::regex line("SIM: Time for mote (\\d+) initialized to (\\d+)\\.");
    int seen = 0;
    for (std::sregex_iterator it(a.out.begin(), a.out.end(), line), end; it != end; ++it, ++seen) {
      const long long mote = std::stoll((*it)[1]);
      const long long t = std::stoll((*it)[2]);
      EXPECT_GE(t, mote);
      EXPECT_LT(t, mote + limit) << window;
    }
    EXPECT_EQ(seen, 20);
  }
}

TEST(CommandLine, SameSeedGivesTheSameRunByteForByte) {
  VarnelOptions o;  // DBG unset: every mode is shown
  o.env["VARNEL_COMMAND_PORT"] = std::to_string(free_port());
  o.env["VARNEL_EVENT_PORT"] = std::to_string(free_port());
  const VarnelRun a = run_varnel({"-t=3", "-seed=7", "4"}, o);
  const VarnelRun b = run_varnel({"-t=3", "-seed=7", "4"}, o);
  EXPECT_EQ(a.status, 0);
  EXPECT_GT(a.out.size(), 1000u);
  EXPECT_EQ(a.out, b.out);
}

TEST(CommandLine, InterruptEndsTheRunWithItsMessage) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.sigint_after_s = 0.5;
  o.timeout_s = 20;
  const VarnelRun run = run_varnel({"5"}, o);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("Exiting on SIGINT at \\d+:\\d+:\\d+\\.\\d{8}\\.\n")))
      << run.out;
}

TEST(CommandLine, RateCapsTheSimulatedTimePerWallClockSecond) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const VarnelRun run = run_varnel({"-l=2.5", "-t=1", "2"}, o);
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT_EQ(run.status, 0);
  const double wall = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_GE(wall, 0.35);  // 1 simulated second at 2.5 times real time
  EXPECT_EQ(run.out, "Simulation of 2 motes completed.\n");
}

namespace {

// Standard error on a pseudo-terminal, standard output to /dev/null: what a
// person sees who runs the simulator with its output redirected.
std::string stderr_on_terminal(const std::vector<std::string>& args, const char* progress_setting) {
  int master = -1;
  const std::string command_port = std::to_string(free_port());
  const std::string event_port = std::to_string(free_port());
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    setenv("DBG", "", 1);
    setenv("VARNEL_COMMAND_PORT", command_port.c_str(), 1);
    setenv("VARNEL_EVENT_PORT", event_port.c_str(), 1);
    if (progress_setting != nullptr) setenv("VARNEL_PROGRESS", progress_setting, 1);
    std::vector<char*> argv{const_cast<char*>(kBin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kBin.c_str(), argv.data());
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    seen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  return seen;
}

}  // namespace

// A long unpaced run shows one rewritten line on a terminal and clears it;
// VARNEL_PROGRESS=0 keeps the terminal quiet. (Pipes and files never get the
// line: every other test reads standard error through a pipe.)
TEST(CommandLine, ProgressLineOnATerminalOnly) {
  const std::string shown = stderr_on_terminal({"-seed=1", "-l=inf", "-b=1", "-t=2", "1000"}, nullptr);
  EXPECT_NE(shown.find(" of 2 s simulated ("), std::string::npos) << shown;
  EXPECT_NE(shown.find(" M events/s, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  const std::string clear = "\r\033[K";
  ASSERT_GE(shown.size(), clear.size());
  EXPECT_EQ(shown.substr(shown.size() - clear.size()), clear) << "the line is cleared at the end";

  EXPECT_EQ(stderr_on_terminal({"-seed=1", "-l=inf", "-b=1", "-t=1", "1000"}, "0"), "");
}
