// The command line of the real binary: help, usage, start-up errors, the
// boot schedule, the time limit and the interrupt signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"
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

// Numbers on the command line are whole numbers in their range, or the run
// does not start. A mote count that is no positive number gets the usage
// line; one above the capacity, however large, the capacity message.
TEST(CommandLine, NumbersThatAreNotWholeOrOutOfRangeAreRefused) {
  const std::string time_limit = "SIM: time limit must be a whole number of seconds from 0 to 2147483647, not ";
  const std::string boot_count = "SIM: number of motes to boot must be a whole number, not ";
  const std::string seed = "SIM: random seed must be a whole number from -2147483648 to 2147483647, not ";
  const std::string window = "SIM: boot time value must be a positive integer, not ";
  const std::string capacity = "Orlo: I am compiled for maximum of 1000 nodes and you have specified ";
  const std::string sample = "SIM: sampling interval must be a whole number of timer ticks from 3 to 2147483392, not ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-t=abc", "5"}, time_limit + "abc\n"},
      {{"-t=-1", "5"}, time_limit + "-1\n"},
      {{"-t=", "5"}, time_limit + "\n"},
      {{"-t=2.5", "5"}, time_limit + "2.5\n"},
      {{"-t=10s", "5"}, time_limit + "10s\n"},
      {{"-t=2147483648", "5"}, time_limit + "2147483648\n"},
      {{"-t=99999999999999999999", "5"}, time_limit + "99999999999999999999\n"},
      {{"-s=x", "5"}, boot_count + "x\n"},
      {{"-s=", "5"}, boot_count + "\n"},
      {{"-s=3x", "5"}, boot_count + "3x\n"},
      {{"-seed=1x", "5"}, seed + "1x\n"},
      {{"-seed=", "5"}, seed + "\n"},
      {{"-seed=2147483648", "5"}, seed + "2147483648\n"},
      {{"-seed=-2147483649", "5"}, seed + "-2147483649\n"},
      {{"-b=abc", "5"}, window + "abc\n"},
      {{"-b=2x", "5"}, window + "2x\n"},
      {{"-b=99999999999", "5"}, "SIM: boot time value must be at most 2147483647 seconds, not 99999999999\n"},
      {{"12abc"}, kUsage},
      {{"-t=5", ""}, kUsage},
      {{"-99999999999999999999"}, kUsage},
      {{"99999999999"}, capacity + "99999999999 nodes.\nOrlo: Exiting...\n"},
      {{"99999999999999999999"}, capacity + "99999999999999999999 nodes.\nOrlo: Exiting...\n"},
      // The timers take repeating intervals from 3 to 2147483392 ticks.
      {{"-sample=2", "5"}, sample + "2\n"},
      {{"-sample=0", "5"}, sample + "0\n"},
      {{"-sample=-2048", "5"}, sample + "-2048\n"},
      {{"-sample=2147483393", "5"}, sample + "2147483393\n"},
      {{"-sample=1.5", "5"}, sample + "1.5\n"},
      {{"-sample=abc", "5"}, sample + "abc\n"},
      {{"-sample=", "5"}, sample + "\n"},
  };
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 10;  // a run that starts would go on without a limit
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "'" + a + "' ";
    const VarnelRun run = run_varnel(c.args, o);
    EXPECT_EQ(run.status, 255) << label;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.out, "") << label;
  }
}

// The edges of each range still run as they always did.
TEST(CommandLine, NumbersAtTheEdgesOfTheirRangeRun) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  for (const char* value : {"-5", "-2147483648", "2147483647", "+12", "0"}) {
    const VarnelRun run = run_varnel({"-t=1", std::string("-seed=") + value, "2"}, o);
    EXPECT_EQ(run.status, 0) << value;
    const std::string shown = value[0] == '+' ? value + 1 : value;
    EXPECT_NE(run.out.find("SIM: Random seed is " + shown + "\n"), std::string::npos) << run.out;
  }
  // A seed is its number, however it is written.
  EXPECT_EQ(run_varnel({"-t=1", "-seed=+12", "2"}, o).out, run_varnel({"-t=1", "-seed=12", "2"}, o).out);
  // -t=0 is no limit: the run goes on until it is interrupted.
  o.env["DBG"] = "none";
  o.sigint_after_s = 0.5;
  const VarnelRun endless = run_varnel({"-t=0", "-l=inf", "2"}, o);
  EXPECT_EQ(endless.status, 0);
  EXPECT_TRUE(std::regex_match(endless.out, std::regex("Exiting on SIGINT at \\d+:\\d+:\\d+\\.\\d{8}\\.\n")))
      << endless.out;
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
      {{"-t=11", "-s=99999999999", "5"}, 5},
      {{"-t=11", "-s=-99999999999", "5"}, 5},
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

// A set-rate command with rate 0 holds the simulation after the event it
// is handling: nothing later is published while the rate stays 0, and
// another rate lets the run go on to its end.
TEST(CommandLine, RateZeroHoldsTheSimulationUntilAnotherRate) {
  VarnelOptions o;
  o.env["DBG"] = "clock";  // a debug event at every clock tick of every mote
  o.timeout_s = 60;
  VarnelProcess sim({"-gui", "-b=0", "-t=2", "2"}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  FrontEnd cmd(sim.command_port());
  ASSERT_TRUE(cmd.connected());
  // Up to half a simulated second; that event stays unacknowledged, so the
  // main thread waits inside its handler while the rate changes.
  std::vector<uint8_t> m;
  bool more = false;
  while ((more = fe.read_message(m)) && msg_time(m) < 2000000) ASSERT_TRUE(fe.ack());
  ASSERT_TRUE(more);
  const int64_t held_at = msg_time(m);
  const uint8_t zero[4] = {0, 0, 0, 0};
  ASSERT_TRUE(query(cmd, command(AM_SETRATECOMMAND, 0, 0, zero, sizeof zero)));
  ASSERT_TRUE(fe.ack());
  // The rest of that handler's messages carry its time; then nothing comes.
  int64_t latest = held_at;
  int after = 0;
  while (fe.read_message(m, 1.0)) {
    latest = std::max(latest, msg_time(m));
    ++after;
    ASSERT_TRUE(fe.ack());
  }
  EXPECT_EQ(latest, held_at) << "simulated time went on at rate 0 (" << after << " events)";
  const uint8_t fast[4] = {0x40, 0x42, 0x0F, 0};  // 1000000: a thousand times real time
  ASSERT_TRUE(query(cmd, command(AM_SETRATECOMMAND, 0, 0, fast, sizeof fast)));
  const auto rest = drain(fe, 20);
  ASSERT_FALSE(rest.empty());
  EXPECT_GT(msg_time(rest.back()), held_at);
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Simulation of 2 motes completed.\n"), std::string::npos);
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

// A connectivity file named with -rf= (for the lossy or the packet radio)
// that cannot be read or gives no link stops the start-up with one line;
// skipped lines of a file that gives links are one warning. Run as scripts
// run it: DBG empty.
TEST(CommandLine, ConnectivityFilesThatGiveNoLinkAreStartUpErrors) {
  VarnelOptions o;
  o.env["DBG"] = "";
  o.timeout_s = 30;
  o.cwd = make_temp_dir();
  const auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((o.cwd + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write("garbage.nss", "this is no topology\nnor is this\n");
  write("empty.nss", "");
  write("blank.nss", "  \n\t\n");
  write("self.nss", "3:3:0.1\n");
  write("crlf.nss", "0:1:0.0\r\n1:0:0.0\r\n");
  write("partial.nss", "0:1:0.0\n1:0:0.0\nbad line\n\n2:1:0.1\n");
  write("unfinished.nss", "0:1:0.0\n1:0:0.0");
  write("range.nss", "0:1:0.0\n5:1000:0.1\n1:0:0.0\n0:0:0.5\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-rf=missing.nss", "5"}, 255, "SIM: cannot read connectivity file missing.nss: No such file or directory\n"},
      {{"-r=packet", "-rf=missing.nss", "5"}, 255,
       "SIM: cannot read connectivity file missing.nss: No such file or directory\n"},
      {{"-rf=.", "5"}, 255, "SIM: cannot read connectivity file .: Is a directory\n"},
      {{"-rf=", "5"}, 255, "SIM: -rf= names no connectivity file\n"},
      {{"-rf=garbage.nss", "5"}, 255,
       "SIM: connectivity file garbage.nss holds no valid link: 2 lines skipped, the first at line 1\n"},
      {{"-r=packet", "-rf=garbage.nss", "5"}, 255,
       "SIM: connectivity file garbage.nss holds no valid link: 2 lines skipped, the first at line 1\n"},
      {{"-rf=empty.nss", "5"}, 255, "SIM: connectivity file empty.nss holds no link\n"},
      {{"-rf=blank.nss", "5"}, 255, "SIM: connectivity file blank.nss holds no link\n"},
      {{"-rf=self.nss", "5"}, 255,
       "SIM: connectivity file self.nss holds no valid link: 1 line skipped, the first at line 1\n"},
      {{"-rf=crlf.nss", "5"}, 255,
       "SIM: connectivity file crlf.nss holds no valid link: 2 lines skipped, the first at line 1\n"},
      // Runs that start: the links read count, the rest is one warning.
      {{"-t=1", "-rf=partial.nss", "5"}, 0,
       "SIM: warning: 2 lines of connectivity file partial.nss skipped, the first at line 3\n"},
      {{"-t=1", "-r=packet", "-rf=partial.nss", "5"}, 0,
       "SIM: warning: 2 lines of connectivity file partial.nss skipped, the first at line 3\n"},
      {{"-t=1", "-rf=unfinished.nss", "5"}, 0,
       "SIM: warning: 1 line of connectivity file unfinished.nss skipped, the first at line 2\n"},
      {{"-t=1", "-rf=range.nss", "5"}, 0,
       "SIM: warning: 2 lines of connectivity file range.nss skipped, the first at line 2\n"},
      // Without -rf= the lossy model's own lossy.nss may be missing.
      {{"-t=1", "-r=lossy", "5"}, 0,
       "SIM: warning: cannot read connectivity file lossy.nss: No such file or directory; the motes form one radio "
       "cell\n"},
      // A later -r= chooses a radio that reads no file.
      {{"-t=1", "-rf=missing.nss", "-r=simple", "5"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "'" + a + "' ";
    const VarnelRun run = run_varnel(c.args, o);
    EXPECT_EQ(run.status, c.status) << label;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.out.find("Simulation of 5 motes completed."), c.status == 0 ? 0 : std::string::npos) << label;
  }
}

// Every shipped topology loads without a word on standard error.
TEST(CommandLine, TheExampleTopologiesLoadWithoutWarnings) {
  VarnelOptions o;
  o.env["DBG"] = "";
  for (const char* name : {"even_chain", "field100", "field1000", "grid3x3", "grid5x5", "line5"}) {
    const std::string file = std::string(VARNEL_SOURCE_DIR) + "/examples/" + name + ".nss";
    const VarnelRun run = run_varnel({"-l=inf", "-s=1", "-rf=" + file, "-t=1", "1000"}, o);
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.err, "") << name;
  }
}
