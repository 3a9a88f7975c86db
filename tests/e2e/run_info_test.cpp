// The run as the front ends see it begin and end: the run-info event after
// the start-up event, the end-of-run event after the last event of a run that
// reaches its end (and none from a simulator that dies), `--version`, and the
// sampling interval at boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/frontend/run_info.h"
#include "tests/support/protocol_client.h"

namespace {

// The path the build passes in. It is also the first entry expected in the recorded command line.
const std::string kBin = VARNEL_BINARY;
// 4,000,000 simulator ticks divided by 1024 timer ticks per second is 3906.25, cut to a whole
// number.
constexpr int64_t kTicksPerTimerTick = 3906;

// Uses EXPECT and not ASSERT because a fatal assertion can only be used in a function returning
// void. A failed decode is therefore reported and the function still returns a text.
std::string run_info_text(const std::vector<uint8_t>& event) {
  VarnelRunInfoEvent info{};
  EXPECT_EQ(gui_decode_payload(event.data() + GUI_MSG_HEADER_LENGTH, event.size() - GUI_MSG_HEADER_LENGTH, info),
            GUI_OK);
  const std::string text(info.text);
  EXPECT_LE(text.size(), RUN_INFO_MAX_TEXT);
  return text;
}

// Text that is not valid JSON makes parse throw, which fails the calling test.
nlohmann::json run_info_of(const std::vector<uint8_t>& event) { return nlohmann::json::parse(run_info_text(event)); }

uint32_t end_reason(const std::vector<uint8_t>& event) {
  VarnelEndEvent end{};
  EXPECT_EQ(gui_decode_payload(event.data() + GUI_MSG_HEADER_LENGTH, event.size() - GUI_MSG_HEADER_LENGTH, end),
            GUI_OK);
  return end.reason;
}

// The first 16 characters of the SHA-256 of the binary under test, computed afresh so that it
// follows every rebuild. The fallback text cannot equal a real build id.
std::string build_id() {
  const auto digest = file_sha256(kBin);
  return digest ? digest->substr(0, 16) : "(unreadable binary)";
}

// Reads and acknowledges `n` events (fewer if the connection ends).
std::vector<std::vector<uint8_t>> take(FrontEnd& fe, size_t n) {
  std::vector<std::vector<uint8_t>> events;
  std::vector<uint8_t> m;
  // The count is tested before the read, so no event beyond the n-th is taken from the connection
  // and left unacknowledged.
  while (events.size() < n && fe.read_message(m)) {
    events.push_back(m);
    fe.ack();
  }
  return events;
}

// Binary mode keeps the bytes exact for the digest. The temporary stream is closed at the end of
// the statement, so the file is complete before a simulator starts.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(RunInfo, AShortRunIsFramedByTheStartUpAndRunInfoEventsAndEndsWithTheEndEvent) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  o.cwd = make_temp_dir();
  // A topology of known bytes: its digest is fixed.
  write_file(o.cwd + "/pair.nss", "0:1:0.0\n1:0:0.0\n");
  // The topology is named relative to the working directory set above. The same list later builds
  // the expected command line, so the record must repeat the arguments unchanged.
  const std::vector<std::string> args = {"-gui", "-seed=42", "-l=inf", "-t=3", "-b=2", "-rf=pair.nss", "2"};
  VarnelProcess sim(args, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  const auto events = drain(fe);
  const VarnelRun run = sim.finish(30);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_GE(events.size(), 4u);

  EXPECT_EQ(msg_type(events[0]), AM_VARNELINITEVENT);
  ASSERT_EQ(msg_type(events[1]), AM_VARNELRUNINFOEVENT);
  EXPECT_EQ(msg_mote(events[1]), 0);
  EXPECT_EQ(msg_time(events[1]), msg_time(events[0]));
  const nlohmann::json info = run_info_of(events[1]);
  std::vector<std::string> command_line = {kBin};
  command_line.insert(command_line.end(), args.begin(), args.end());
  const nlohmann::json expected = {
      {"schema", 1},
      {"simulator", "varnel"},
      {"version", varnel_version()},
      {"build", build_id()},
      {"seed", 42},
      {"command_line", command_line},
      {"motes", 2},
      {"radio", "lossy"},
      {"topology", "pair.nss"},
      {"topology_sha256", "33101a5c9365dd1a3df98de8f67a7fa9393431b72931a05f7c117ce35e5dd5b5"},
      {"sample_interval", nullptr},
      {"boot_window_s", 2},
      {"time_limit_s", 3},
  };
  // Compares the whole object, so an additional key fails as well as a wrong value.
  EXPECT_EQ(info, expected) << info.dump(1);
  // The parsed object keeps its keys sorted and has lost their order in the message; only the raw
  // text can show it.
  EXPECT_EQ(run_info_text(events[1]).rfind("{\"schema\":1,\"simulator\":\"varnel\",\"version\":", 0), 0u)
      << "keys in the documented order";

  // The end event comes last, after every other event, at the final time.
  const auto& end = events.back();
  ASSERT_EQ(msg_type(end), AM_VARNELENDEVENT);
  EXPECT_EQ(msg_mote(end), 65535);
  EXPECT_EQ(end_reason(end), VARNEL_END_TIME_LIMIT);
  // The run may end a little after the limit, so the time is not compared for equality.
  EXPECT_GE(msg_time(end), 3 * 4000000);
  int debug = 0;
  for (size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_NE(msg_type(events[i]), AM_VARNELENDEVENT) << "event " << i;
    EXPECT_NE(msg_type(events[i]), AM_VARNELRUNINFOEVENT) << "event " << i;
    EXPECT_LE(msg_time(events[i]), msg_time(end)) << "event " << i;
    // Adds 1 for each debug message; the check after the loop makes sure that the run produced
    // some between its framing events.
    debug += msg_type(events[i]) == AM_DEBUGMSGEVENT;
  }
  EXPECT_GT(debug, 0);
  EXPECT_NE(run.out.find("Simulation of 2 motes completed.\n"), std::string::npos);
}

// What the record says for other settings: the simple radio has no
// topology, no limit is null, the sampling interval is the one given.
TEST(RunInfo, SettingsWithoutAValueAreNull) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  VarnelProcess sim({"-l=inf", "-t=0", "-sample=300", "-r=packet", "3"}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  // With no time limit the run ends only by the signal, which is sent once the two opening events
  // are in hand. The later drain acknowledges what remains, so that the end event can arrive.
  auto events = take(fe, 2);
  sim.interrupt();
  const auto rest = drain(fe);
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(end_reason(rest.back()), VARNEL_END_INTERRUPTED);
  const nlohmann::json info = run_info_of(events[1]);
  EXPECT_EQ(info["radio"], "packet");
  EXPECT_EQ(info["topology"], nullptr);
  EXPECT_EQ(info["topology_sha256"], nullptr);
  EXPECT_EQ(info["sample_interval"], 300);
  EXPECT_EQ(info["time_limit_s"], nullptr);
  // No -b was given, so this is the default boot window.
  EXPECT_EQ(info["boot_window_s"], 10);
  EXPECT_TRUE(info["seed"].is_number_integer()) << "the seed drawn from the clock";
  // The seed in the record must be the one the run printed, or the run could not be repeated from
  // it.
  EXPECT_NE(run.out.find("SIM: Random seed is " + info["seed"].dump() + "\n"), std::string::npos) << run.out;
}

// A command line too long for the record keeps its first arguments.
TEST(RunInfo, ACommandLineTooLongForTheRecordIsShortened) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  // With the four arguments added below and the program path, the full command line has 305
  // entries.
  std::vector<std::string> args(300, "-a=generic");
  args.insert(args.end(), {"-gui", "-l=inf", "-t=1", "2"});
  VarnelProcess sim(args, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  const auto events = drain(fe);
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(events.size(), 2u);
  const nlohmann::json info = run_info_of(events[1]);
  EXPECT_EQ(info["command_line_truncated"], true);
  const auto& kept = info["command_line"];
  ASSERT_GT(kept.size(), 100u);
  // At least one entry must be missing, since the full list has one more entry than args.
  ASSERT_LT(kept.size(), args.size() + 1);
  EXPECT_EQ(kept[0], kBin);
  // Entry 0 is the program path, so entry i corresponds to argument i - 1.
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], args[i - 1]) << i;
  // The mote count is the last argument and so among those cut from the list, but its own field
  // still holds it.
  EXPECT_EQ(info["motes"], 2);
}

TEST(RunInfo, AnInterruptedRunEndsWithReasonOneEvenWhileAnEventAwaitsItsAcknowledgement) {
  VarnelOptions o;
  o.env["DBG"] = "usr1";
  VarnelProcess sim({"-gui", "-l=inf", "-b=0", "3"}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  // Takes the run past its opening events, so that the signal meets a simulation in progress.
  ASSERT_EQ(take(fe, 20).size(), 20u);
  // The next event is read and left unacknowledged: the simulator waits for
  // it when the signal comes.
  std::vector<uint8_t> held;
  ASSERT_TRUE(fe.read_message(held));
  sim.interrupt();
  // The signal must arrive while the held event is still unacknowledged; acknowledging at once
  // could let the simulator move on first.
  usleep(300000);
  ASSERT_TRUE(fe.ack());
  const auto rest = drain(fe);
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(msg_type(rest.back()), AM_VARNELENDEVENT);
  EXPECT_EQ(end_reason(rest.back()), VARNEL_END_INTERRUPTED);
  EXPECT_EQ(msg_mote(rest.back()), 65535);
  // The end event must not carry an earlier time than the event that was being delivered.
  EXPECT_GE(msg_time(rest.back()), msg_time(held));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex("Exiting on SIGINT at (\\d+):(\\d+):(\\d+)\\.(\\d{8})\\.\n")))
      << run.out.substr(run.out.size() > 500 ? run.out.size() - 500 : 0);
}

TEST(RunInfo, AKilledSimulatorSendsNoEndEvent) {
  VarnelOptions o;
  o.env["DBG"] = "usr1";
  VarnelProcess sim({"-gui", "-l=inf", "-b=0", "3"}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  ASSERT_EQ(take(fe, 20).size(), 20u);
  // SIGKILL cannot be caught, so the simulator gets no chance to send an end event as it does on
  // SIGINT. Events already sent may still be read below.
  kill(sim.pid(), SIGKILL);
  const auto rest = drain(fe);
  (void)sim.finish(30);
  for (const auto& e : rest) EXPECT_NE(msg_type(e), AM_VARNELENDEVENT);
}

// A front end that never acknowledges the end event holds the exit only for
// the bounded wait, which is named.
TEST(RunInfo, AnUnacknowledgedEndEventDoesNotHoldTheExit) {
  VarnelOptions o;
  o.env["DBG"] = "error";
  VarnelProcess sim({"-gui", "-l=inf", "-t=2", "2"}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  std::vector<uint8_t> m;
  bool ended = false;
  // Acknowledges every event except the end event, on which the loop stops with the connection
  // still open.
  while (fe.read_message(m)) {
    if (msg_type(m) == AM_VARNELENDEVENT) {
      ended = true;
      break;
    }
    fe.ack();
  }
  EXPECT_TRUE(ended);
  // The 20 seconds allowed here are well above the 5 seconds the simulator waits, so a timeout
  // would mean that the wait is not bounded.
  const VarnelRun run = sim.finish(20);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("did not acknowledge the end of the run within 5 seconds\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Simulation of 2 motes completed.\n"), std::string::npos);
}

TEST(RunInfo, VersionPrintsOneLineWithTheBuildId) {
  // The option also wins when it stands between others that would start a run; comparing the whole
  // output shows that nothing else is printed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-t=5", "--version", "5"}}) {
    const VarnelRun run = run_varnel(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "varnel " + std::string(varnel_version()) + " (build " + build_id() + ")\n");
  }
  EXPECT_TRUE(std::regex_match(std::string(varnel_version()), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// -sample=N: every reading of a mote after its first comes N timer ticks
// after the one before; without it, the application's 2048.
TEST(RunInfo, SampleSetsTheIntervalBetweenReadings) {
  // 0 stands for leaving the option out, which must give the default of 2048.
  for (const int interval : {0, 333, 5000}) {
    VarnelOptions o;
    o.env["DBG"] = "none";
    std::vector<std::string> args = {"-gui", "-l=inf", "-b=0", "-t=30", "2"};
    if (interval != 0) args.insert(args.begin(), "-sample=" + std::to_string(interval));
    VarnelProcess sim(args, o);
    FrontEnd fe(sim.event_port());
    ASSERT_TRUE(fe.connected());
    const auto events = drain(fe);
    EXPECT_EQ(sim.finish(30).status, 0);
    std::vector<int64_t> readings;
    for (const auto& e : events) {
      // One mote is enough, and mixing motes would break the differences, since each has its own
      // series of readings.
      if (msg_type(e) == AM_ADCDATAREADYEVENT && msg_mote(e) == 1) readings.push_back(msg_time(e));
    }
    const int ticks = interval != 0 ? interval : 2048;
    // Thirty seconds are 30720 timer ticks: at least 14 readings at 2048, 91 at 333 and 5 at 5000.
    // The one subtracted allows for the start of the run.
    ASSERT_GE(readings.size(), static_cast<size_t>(30 * 1024 / ticks - 1)) << interval;
    // Starts at 2, so the gap between the first two readings is not compared. From there on the
    // spacing must be exact: at 333 it is 333 * 3906 = 1,300,698 ticks.
    for (size_t i = 2; i < readings.size(); ++i) {
      EXPECT_EQ(readings[i] - readings[i - 1], ticks * kTicksPerTimerTick) << interval << ", reading " << i;
    }
  }
}
