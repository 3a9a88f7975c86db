// The real lumetra binary against the real simulator: watching the readings
// of a small network and their summary (as text, as JSON, after Ctrl-C), each
// control subcommand changing what the simulator does, and the errors.
//
// Most runs use -gui: no mote boots until an event connection exists, so the
// commands sent before `lumetra watch` connects take effect from the start.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

// Only the path: each test that uses it puts `-rf=` in front.
const std::string kChain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";

// The monotonic clock keeps the deadlines below right even when the system time is set during a
// test.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A newline at the end adds no empty line, and empty text gives an empty list. The last line is
// returned even without its newline, so output read from a running process can end in a partial
// line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `done` on the output of lumetra `p` until it holds; false after the
// deadline.
bool wait_for_output(LumetraProcess& p, const std::function<bool(const std::string&)>& done, double timeout_s = 60) {
  const double deadline = now_s() + timeout_s;
  while (now_s() < deadline) {
    if (done(p.out_so_far())) return true;
    usleep(20000);
  }
  // One more look after the deadline catches output that came during the last sleep.
  return done(p.out_so_far());
}

VarnelOptions quiet() {
  VarnelOptions o;
  o.env["DBG"] = "none";
  return o;
}

// Expects a successful control command that printed one confirmation line.
void expect_done(const LumetraRun& r, const std::string& confirmation) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, confirmation + "\n");
  EXPECT_EQ(r.err, "");
}

// Expects a failure reported in one line on standard error.
void expect_one_line_error(const LumetraRun& r, int status, const std::string& text, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.err;
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // not just that the text occurs somewhere.
  EXPECT_EQ(r.err.rfind("lumetra: ", 0), 0u) << what << ": " << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << what << ": " << r.err;
  EXPECT_NE(r.err.find(text), std::string::npos) << what << ": " << r.err;
  EXPECT_FALSE(r.timed_out) << what;
}

// The time stays as printed, so that it can be compared with the summary's columns character by
// character; ticks_of() turns it into a number where order matters. The parent is text because the
// pattern accepts any word there.
struct ReadingLine {
  std::string time;
  int mote;
  unsigned value;
  std::string parent;
};

// Reading lines of `lumetra watch` in text form, in order.
std::vector<ReadingLine> readings_in(const std::string& out) {
  // The whole line has to match, which leaves out the heading, the summary and other kinds of
  // line. The sequence number may be negative; it is checked for form but not kept.
  static const std::regex re(R"(^(\d+:\d+:\d+\.\d{8})  reading  mote (\d+)  value (\d+)  parent (\S+)  seqno -?\d+$)");
  std::vector<ReadingLine> r;
  for (const std::string& line : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(line, m, re)) {
      r.push_back({m[1], std::stoi(m[2]), static_cast<unsigned>(std::stoul(m[3])), m[4]});
    }
  }
  return r;
}

// Converts a printed time to ticks, 4000000 to the second. The fraction must have all eight
// digits, as the pattern in readings_in() demands: it then counts units of 10 ns, 25 to a tick. So
// 0:0:1.00000050 gives 4000000 + 50 / 25 = 4000002. The hours are widened first so that the
// product is computed in 64 bits.
int64_t ticks_of(const std::string& time) {
  int h = 0, m = 0, s = 0, frac = 0;
  EXPECT_EQ(std::sscanf(time.c_str(), "%d:%d:%d.%d", &h, &m, &s, &frac), 4) << time;
  return ((static_cast<int64_t>(h) * 60 + m) * 60 + s) * 4000000 + frac / 25;
}

// The number after `"key":` in a JSON line (readings, times, counts).
std::string json_field(const std::string& line, const std::string& key) {
  // A plain text search, not a JSON parser: it takes the first place where the key occurs and
  // stops at the next comma or closing brace. String values keep their quotes, as in "\"lossy\"",
  // and a comma inside one would cut it short. A missing key gives an empty string.
  const std::string k = "\"" + key + "\":";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  const size_t from = at + k.size();
  const size_t to = line.find_first_of(",}", from);
  return line.substr(from, to - from);
}

// Relies on `event` being the first key of the object, written without spaces. Lines of other
// kinds are dropped and the order is kept.
std::vector<std::string> json_events(const std::string& out, const std::string& kind) {
  std::vector<std::string> r;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("{\"event\":\"" + kind + "\"", 0) == 0) r.push_back(line);
  }
  return r;
}

}  // namespace

// Compares the watch with two other sources: the simulator's debug output, which lists what each
// sensor read, and the summary, which is worked out again here from the reading lines.
TEST(LumetraWatch, PrintsTheReadingsOfAChainAndTheirSummary) {
  VarnelOptions o;
  o.env["DBG"] = "usr1";
  o.timeout_s = 120;
  VarnelProcess sim({"-gui", "-rf=" + kChain, "-b=0", "-seed=3", "-l=100000", "-t=200", "5"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  // This returns once the watch has ended with the simulation, so both outputs are complete before
  // they are compared.
  const LumetraRun w = run_lumetra({"watch"}, sim);
  const VarnelRun s = sim.finish(60);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.err, "");
  const auto lines = lines_of(w.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Watching 5 motes (lossy radio, at most 100000 times real time) from 0:0:0.00000000");

  // Every delivered reading is a value the origin's sensor produced.
  std::map<int, std::set<unsigned>> sensed;
  static const std::regex adc(R"(^(\d+): QuorlM: Got ADC reading: 0x([0-9a-f]+)$)");
  for (const std::string& line : lines_of(s.out)) {
    std::smatch m;
    // The debug line gives the value in hexadecimal and the watch prints it in decimal: 0x1f here
    // is 31 there. Sets are enough, because only membership is checked.
    if (std::regex_match(line, m, adc)) sensed[std::stoi(m[1])].insert(std::stoul(m[2], nullptr, 16));
  }
  const auto readings = readings_in(w.out);
  std::map<int, std::vector<ReadingLine>> by_mote;
  int64_t previous = 0;
  for (const ReadingLine& r : readings) {
    EXPECT_TRUE(sensed[r.mote].count(r.value)) << "mote " << r.mote << " never sensed " << r.value;
    // Two readings may carry the same time, but time must not run backwards.
    EXPECT_GE(ticks_of(r.time), previous);
    previous = ticks_of(r.time);
    by_mote[r.mote].push_back(r);
  }
  // Mote 0 hands its own readings to its serial port (parent 126); mote 4's
  // reach it over two hops, through mote 2, its only neighbour.
  ASSERT_GE(by_mote[0].size(), 90u);
  // Without this check the loop over mote 4's readings would pass on an empty list.
  ASSERT_FALSE(by_mote[4].empty());
  for (const auto& r : by_mote[0]) EXPECT_EQ(r.parent, "126");
  for (const auto& r : by_mote[4]) EXPECT_EQ(r.parent, "2");

  // The summary: one row per mote that delivered, matching the lines above.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.out, m, std::regex(R"(-- end of simulation after ([0-9.]+) simulated seconds)")));
  const double seconds = std::stod(m[1]);
  EXPECT_NEAR(seconds, 200, 0.1);
  // The columns are mote, number of readings, first time, last time and readings per minute. The
  // row for all motes does not match, since it starts with a word instead of a number.
  static const std::regex row(R"(^ +(\d+) +(\d+)  (\S+) +(\S+) +([0-9.]+)$)");
  size_t rows = 0;
  for (const std::string& line : lines_of(w.out)) {
    if (!std::regex_match(line, m, row)) continue;
    ++rows;
    // Looking up an unknown mote adds an empty entry to the map, but the next line then ends the
    // test, so the size compared after the loop is not inflated.
    const auto& mine = by_mote[std::stoi(m[1])];
    ASSERT_FALSE(mine.empty()) << line;
    EXPECT_EQ(std::stoul(m[2]), mine.size()) << line;
    EXPECT_EQ(m[3], mine.front().time) << line;
    EXPECT_EQ(m[4], mine.back().time) << line;
    // The rate is per simulated minute: 100 readings in 200 seconds give 100 * 60 / 200 = 30. The
    // tolerance covers the rounding of the printed number.
    EXPECT_NEAR(std::stod(m[5]), mine.size() * 60.0 / seconds, 0.01) << line;
  }
  EXPECT_EQ(rows, by_mote.size());
  // The total is right-aligned in eight columns, so a three-digit count gets 8 - 3 = 5 spaces in
  // front, after the two that follow `all`.
  EXPECT_NE(w.out.find("\n  all  " + std::string(8 - std::to_string(readings.size()).size(), ' ') +
                       std::to_string(readings.size())),
            std::string::npos)
      << w.out;
}

// Here the sensor values come from the watch's own ADC events, so the simulator's debug output is
// turned off.
TEST(LumetraWatch, JsonLinesCarryEachReadingAndTheSummary) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 120;
  VarnelProcess sim({"-gui", "-rf=" + kChain, "-b=0", "-seed=3", "-l=100000", "-t=150", "5"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const LumetraRun w = run_lumetra({"watch", "--json", "--adc"}, sim);
  ASSERT_EQ(w.status, 0) << w.err;
  for (const std::string& line : lines_of(w.out)) {
    EXPECT_TRUE(line.rfind("{\"event\":\"", 0) == 0 && line.back() == '}') << line;
  }
  const auto start = json_events(w.out, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(json_field(start[0], "motes"), "5");
  EXPECT_EQ(json_field(start[0], "radio"), "\"lossy\"");

  // Each reading's value was converted by its origin's ADC before it arrived.
  std::map<std::string, std::set<std::string>> converted;
  std::map<std::string, size_t> count;
  std::map<std::string, std::string> first, last;
  for (const std::string& line : lines_of(w.out)) {
    const std::string mote = json_field(line, "mote");
    if (line.rfind("{\"event\":\"adc\"", 0) == 0) {
      EXPECT_EQ(json_field(line, "port"), "1");
      // Filled in the same pass that checks the readings, so a reading is compared only with
      // conversions printed before it. A conversion that came later in the output would not count.
      converted[mote].insert(json_field(line, "value"));
    } else if (line.rfind("{\"event\":\"reading\"", 0) == 0) {
      EXPECT_TRUE(converted[mote].count(json_field(line, "reading"))) << line;
      // The count is still 0 only at a mote's first reading, so `first` is set once while `last`
      // is overwritten each time. Entries are made only for motes with a reading, which is why the
      // size of `count` can be compared with the number of summary lines.
      if (count[mote]++ == 0) first[mote] = json_field(line, "time");
      last[mote] = json_field(line, "time");
    }
  }
  ASSERT_GE(count["0"], 70u);
  ASSERT_GE(count.size(), 3u);
  const auto summary = json_events(w.out, "summary");
  ASSERT_EQ(summary.size(), count.size());
  size_t total = 0;
  for (const std::string& line : summary) {
    const std::string mote = json_field(line, "mote");
    EXPECT_EQ(json_field(line, "readings"), std::to_string(count[mote])) << line;
    EXPECT_EQ(json_field(line, "first"), first[mote]) << line;
    EXPECT_EQ(json_field(line, "last"), last[mote]) << line;
    total += count[mote];
  }
  const auto end = json_events(w.out, "end");
  ASSERT_EQ(end.size(), 1u);
  // Compares the tail of the output, the length of the event plus one for its newline, so nothing
  // may follow the end event.
  EXPECT_EQ(w.out.substr(w.out.size() - end[0].size() - 1), end[0] + "\n");  // the last line
  EXPECT_EQ(json_field(end[0], "reason"), "\"end of simulation\"");
  EXPECT_EQ(json_field(end[0], "readings"), std::to_string(total));
}

TEST(LumetraWatch, CtrlCEndsTheWatchWithTheSummary) {
  VarnelOptions o = quiet();
  o.timeout_s = 120;
  // At no more than 20 times real time, 3600 simulated seconds take at least 180 real ones, well
  // beyond the 60 second wait below. The watch therefore ends by the interrupt and not with the
  // simulation.
  VarnelProcess sim({"-gui", "-b=0", "-l=20", "-t=3600", "1"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  LumetraProcess w({"watch"}, sim);
  ASSERT_TRUE(wait_for_output(w, [](const std::string& out) { return readings_in(out).size() >= 2; }));
  w.interrupt();
  const LumetraRun r = w.finish(30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  // Counted in the final output, because more readings can arrive between the wait above and the
  // interrupt.
  const size_t n = readings_in(r.out).size();
  EXPECT_NE(r.out.find("-- interrupted after "), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n +0 +(\d+)  )"))) << r.out;
  EXPECT_EQ(std::stoul(m[1]), n);
}

TEST(LumetraControl, OffAndOnDecideWhichMotesRun) {
  // -s=1 boots only mote 0; lumetra turns mote 0 off and mote 1 on instead.
  VarnelOptions o;
  o.env["DBG"] = "usr1";
  VarnelProcess sim({"-gui", "-b=0", "-s=1", "-l=100000", "-t=10", "2"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  expect_done(run_lumetra({"off", "0"}, sim), "Mote 0 turned off.");
  expect_done(run_lumetra({"on", "1"}, sim), "Mote 1 turned on.");
  const LumetraRun w = run_lumetra({"watch"}, sim);
  const VarnelRun s = sim.finish(60);
  EXPECT_EQ(w.status, 0) << w.err;
  // Mote 0 is the one that hands readings to the serial port. With it off, mote 1 samples but
  // nothing is delivered, and the watch still succeeds.
  EXPECT_NE(w.out.find("No readings were delivered at the base station."), std::string::npos) << w.out;
  EXPECT_NE(s.out.find("1: QuorlM: Timer fired"), std::string::npos);
  EXPECT_EQ(s.out.find("0: QuorlM: Timer fired"), std::string::npos);
}

TEST(LumetraControl, AdcFixesTheValueTheLightSensorReads) {
  VarnelProcess sim({"-gui", "-b=0", "-l=100000", "-t=12", "1"}, quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  // Set before the watch connects, so the very first reading must already carry 777 and the loop
  // below needs no exception for early values.
  expect_done(run_lumetra({"adc", "0", "1", "777"}, sim), "ADC port 1 of mote 0 set to 777.");
  const LumetraRun w = run_lumetra({"watch", "--json"}, sim);
  ASSERT_EQ(w.status, 0) << w.err;
  const auto readings = json_events(w.out, "reading");
  // Makes sure that the loop has readings to check.
  ASSERT_GE(readings.size(), 5u);
  for (const std::string& r : readings) EXPECT_EQ(json_field(r, "reading"), "777") << r;
}

TEST(LumetraControl, RateIsWhatTheSimulatorRunsAtAndReports) {
  VarnelOptions o;
  o.env["DBG"] = "sim";
  VarnelProcess sim({"-gui", "-b=0", "-t=1", "1"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  expect_done(run_lumetra({"rate", "2.5"}, sim), "Rate set to 2.5 times real time.");
  const LumetraRun w = run_lumetra({"watch", "--json"}, sim);
  const VarnelRun s = sim.finish(60);
  ASSERT_EQ(w.status, 0) << w.err;
  // The same rate appears in three forms: 2.5 in the confirmation, 2.500 in the start event and
  // 2.500000 in the simulator's own message. at() throws if there is no start event, where an
  // index would read past the end.
  EXPECT_EQ(json_field(json_events(w.out, "start").at(0), "rate"), "2.500");
  EXPECT_NE(s.out.find("SIM: Setting rate to 2.500000"), std::string::npos);
}

TEST(LumetraControl, LinkAndDbgChangeTheSimulatorsSettings) {
  // The debug modes are replaced: sim (the link message) and usr1 (timer
  // lines) are shown from then on, usr2 was added and removed again.
  VarnelOptions o;
  o.env["DBG"] = "none";
  VarnelProcess sim({"-gui", "-rf=" + kChain, "-b=0", "-l=100000", "-t=5", "5"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  // Has to come before the link command: the simulator starts with its debug output off, and the
  // message about the loss probability is shown only in mode sim. The list is applied from left to
  // right, so the final -usr2 takes back the mode added just before it, and two bits remain set
  // for the two modes left.
  expect_done(run_lumetra({"dbg", "sim,usr1,usr2,-usr2"}, sim), "Debug modes set to 0x0000000008200000.");
  expect_done(run_lumetra({"link", "2", "0", "0.25"}, sim),
              "Loss probability of the link from mote 2 to mote 0 set to 0.25.");
  const LumetraRun w = run_lumetra({"watch"}, sim);
  const VarnelRun s = sim.finish(60);
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_NE(s.out.find("RFM: RZK: Setting loss prob 2->0 to 0.250"), std::string::npos);
  EXPECT_NE(s.out.find("0: QuorlM: Timer fired"), std::string::npos);
  EXPECT_EQ(s.out.find("QuorlM: output complete"), std::string::npos);  // usr2
}

TEST(LumetraControl, VarReadsAMotesOwnCopyOfAVariable) {
  // Runs without -gui, so the motes boot with no watch connected and the variables can be read
  // straight away.
  VarnelProcess sim({"-b=0", "-l=20", "-t=3600", "2"}, quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  // The motes boot at ticks 0 and 1; until then their variables are zero.
  const double deadline = now_s() + 60;
  LumetraRun r;
  while (now_s() < deadline) {
    r = run_lumetra({"var", "1", "QuorlM$timer_rate"}, sim);
    if (r.out == "2048\n") break;
    usleep(20000);
  }
  EXPECT_EQ(r.out, "2048\n") << r.err;
  // Each mote's own copy: mote 0 is the root, mote 1 has no parent yet (it
  // takes the first estimate period, about 98 simulated seconds).
  EXPECT_EQ(run_lumetra({"var", "0", "MultiHopLEPSM$gbCurrentHopCount"}, sim).out, "0\n");
  // Depends on timing: at 20 times real time, 98 simulated seconds last about 4.9 real seconds, so
  // this query has to follow the boot within that time. Slow steps added above it could let mote 1
  // find a parent first.
  EXPECT_EQ(run_lumetra({"var", "1", "MultiHopLEPSM$gbCurrentHopCount"}, sim).out, "255\n");
  const LumetraRun base = run_lumetra({"var", "0", "MultiHopLEPSM$BaseStation", "--width", "2", "--hex"}, sim);
  // The variable is read as a row of two-byte numbers. 0x007e is 126, the parent that the watch
  // shows for mote 0's own readings. Only the start of the row is checked.
  EXPECT_EQ(base.out.rfind("0x007e 0x007e ", 0), 0u) << base.out << base.err;  // id and parent: the serial port
  // Names are matched exactly, including upper and lower case.
  expect_one_line_error(run_lumetra({"var", "0", "TimerM$mstate"}, sim), 1, "no variable is named \"TimerM$mstate\"",
                        "wrong case");
}

TEST(LumetraControl, FloodedCommandsReachEveryMoteWithGrowingSequenceNumbers) {
  VarnelOptions o;
  o.env["DBG"] = "usr2";
  o.timeout_s = 180;
  VarnelProcess sim({"-b=0", "-l=20", "-t=3600", "2"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  LumetraProcess w({"watch", "--json", "--debug"}, sim);
  // The first reading proves that the watch is connected and the network is running, so the debug
  // lines caused by the commands below will be seen.
  ASSERT_TRUE(wait_for_output(w, [](const std::string& out) { return !json_events(out, "reading").empty(); }));

  LumetraOptions lo;
  // A state file in a new directory starts the numbering at 1 and keeps the test away from the
  // user's own file. The steps share it through `lo`, so each one continues from the number
  // before.
  lo.env["LUMETRA_STATE"] = make_temp_dir() + "/seqno";
  // Searches everything the watch has printed so far, so a line that came before the call is found
  // as well. The closing quote in the needle makes the text match to its end: "focus 1" does not
  // match "focus 12".
  const auto debug_seen = [&](int mote, const std::string& text) {
    const std::string needle = "\"mote\":" + std::to_string(mote) + ",\"text\":\"" + text + "\"";
    return wait_for_output(w, [&](const std::string& out) { return out.find(needle) != std::string::npos; });
  };
  // The order of the steps matters. The first three take 1, 2 and 3 from the state file, --seqno
  // jumps to 7, and the last must go on from there with 8. The focus command enters at mote 1
  // instead of mote 0, and both motes still have to obey it.
  const struct {
    std::vector<std::string> args;
    int seqno;
    const char* obeyed;
  } steps[] = {
      {{"sleep"}, 1, "QuorlM: sleep"},
      {{"setrate", "4096"}, 2, "QuorlM: set rate 4096"},
      {{"focus", "1", "--mote", "1"}, 3, "QuorlM: focus 1"},
      {{"unfocus", "--seqno", "7"}, 7, "QuorlM: unfocus"},
      {{"wakeup"}, 8, "QuorlM: wakeup"},
  };
  for (const auto& step : steps) {
    const LumetraRun r = run_lumetra(step.args, sim, lo);
    ASSERT_EQ(r.status, 0) << step.args[0] << ": " << r.err;
    EXPECT_NE(r.out.find("with sequence number " + std::to_string(step.seqno) + "."), std::string::npos) << r.out;
    char seq[32];
    // The motes print the number with two hexadecimal digits, so 7 is expected as 0x07.
    std::snprintf(seq, sizeof seq, "Bcast: Msg rcvd, seq 0x%02x", step.seqno);
    for (int mote = 0; mote < 2; ++mote) {
      EXPECT_TRUE(debug_seen(mote, seq)) << step.args[0] << " at mote " << mote;
      EXPECT_TRUE(debug_seen(mote, step.obeyed)) << step.args[0] << " at mote " << mote;
    }
  }
  std::ifstream state(*lo.env["LUMETRA_STATE"]);
  int last = 0;
  state >> last;
  EXPECT_EQ(last, 8);
  // The simulator is stopped before waiting for the watch, which would otherwise run on for
  // minutes. Losing the simulator this way still counts as a normal end, with status 0.
  sim.interrupt();
  EXPECT_EQ(w.finish(30).status, 0);
}

TEST(LumetraErrors, NoSimulatorRunning) {
  // A port with no listener, given for both port arguments, so the commands and the watch alike
  // find nobody to connect to.
  const int nobody = free_port();
  const std::vector<std::vector<std::string>> cases = {
      {"on", "0"}, {"rate", "2"}, {"var", "0", "QuorlM$sleeping"}, {"sleep"}, {"watch"}};
  for (const auto& args : cases) {
    expect_one_line_error(run_lumetra(args, nobody, nobody), 1, "no simulator is listening on 127.0.0.1:", args[0]);
  }
}

TEST(LumetraErrors, MotesOutOfRangeNeverReachTheSimulator) {
  VarnelOptions o;
  o.env["DBG"] = "sim";
  VarnelProcess sim({"-gui", "3"}, o);  // waits for a watch; commands are served
  ASSERT_TRUE(wait_until_listening(sim));
  // With three motes, 3 is the smallest number out of range. The cases cover the mote argument,
  // both ends of a link, the --mote option and the argument of focus.
  const std::vector<std::vector<std::string>> cases = {
      {"on", "3"},       {"off", "7"},           {"adc", "3", "1", "5"}, {"link", "3", "0", "0.5"},
      {"link", "0", "3", "0.5"}, {"var", "5", "QuorlM$sleeping"}, {"sleep", "--mote", "3"}, {"focus", "3"},
  };
  for (const auto& args : cases) {
    // The status is 1 and not 2, since the command line itself is well formed and only the
    // simulator's answer shows that the mote does not exist.
    expect_one_line_error(run_lumetra(args, sim), 1, "out of range: the simulation has 3 motes (0 to 2)", args[0]);
  }
  // With no watch connected the simulation never starts, so it would not end by itself.
  sim.interrupt();
  const VarnelRun s = sim.finish(30);
  // Only the mote-count queries arrived.
  static const std::regex command(R"(SIM: Command type (\d+) )");
  size_t n = 0;
  for (auto it = std::sregex_iterator(s.out.begin(), s.out.end(), command); it != std::sregex_iterator(); ++it, ++n) {
    EXPECT_EQ((*it)[1], "4109");
  }
  // One query for each case: every command asked for the number of motes and then sent nothing
  // more.
  EXPECT_EQ(n, cases.size());
}

// A mote's timer refuses a repeating interval of 2 ticks or less, and the
// application stops its timer before it restarts it, so such a setrate stops
// the sampling: lumetra sends it only with --force, and a refusal sends nothing
// and uses no sequence number.
TEST(LumetraErrors, SetrateBelowThreeTicksIsSentOnlyWithForce) {
  VarnelOptions o;
  o.env["DBG"] = "sim";
  VarnelProcess sim({"-gui", "2"}, o);  // waits for a watch; commands are queued
  ASSERT_TRUE(wait_until_listening(sim));
  LumetraOptions lo;
  lo.env["LUMETRA_STATE"] = make_temp_dir() + "/seqno";
  // Both limits are tried from either side: 2 is refused and 3 is sent, 2147483392 is sent and
  // 2147483393 is refused. The accepted commands get 1, 2 and 3 although refusals come before and
  // after them, which shows that a refusal uses no number.
  const struct {
    std::vector<std::string> args;
    int seqno;  // 0: refused
  } cases[] = {
      {{"setrate", "0"}, 0},
      {{"setrate", "1"}, 0},
      {{"setrate", "0x2"}, 0},
      {{"setrate", "2", "--force"}, 1},
      {{"setrate", "3"}, 2},
      {{"setrate", "2147483392"}, 3},
      {{"setrate", "2147483393"}, 0},
      {{"setrate", "4294967295"}, 0},
  };
  int sent = 0;
  for (const auto& c : cases) {
    const LumetraRun r = run_lumetra(c.args, sim, lo);
    const std::string what = c.args[0] + " " + c.args[1];
    if (c.seqno == 0) {
      // Base 0 also reads the 0x form, since the error names the value in decimal: "0x2" is
      // reported as setrate 2. The confirmation below is compared with the argument as typed,
      // which works because the cases that are sent are all decimal.
      const std::string value = std::to_string(std::stoul(c.args[1], nullptr, 0));
      expect_one_line_error(r, 2, "setrate " + value + " would stop sampling on every mote that obeys it", what);
      EXPECT_NE(r.err.find("add --force to send it anyway"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "") << what;
    } else {
      ++sent;
      expect_done(r, "Flooded setrate " + c.args[1] + " from mote 0 with sequence number " +
                         std::to_string(c.seqno) + ".");
    }
  }
  const std::vector<std::vector<std::string>> helps = {{"--help"}, {"setrate", "--help"}};
  for (const auto& help : helps) {
    const LumetraRun r = run_lumetra(help, sim, lo);
    EXPECT_EQ(r.status, 0) << help[0];
    EXPECT_NE(r.out.find("--force"), std::string::npos) << r.out;
  }
  sim.interrupt();
  const VarnelRun s = sim.finish(30);
  // The space after 4098 keeps a longer type number from matching. Three commands were sent, so
  // three must have arrived.
  EXPECT_EQ(count_of(s.out, "SIM: Command type 4098 "), static_cast<size_t>(sent)) << s.out;
}

// Nobody listens on the port, so a command that tried to connect first would fail with status 1
// and a different message. Status 2 shows that the command line was checked before that.
TEST(LumetraErrors, BadCommandLinesAreRefusedBeforeAnyConnection) {
  const int nobody = free_port();
  const struct {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"dbg", "usr1,bogus"}, "unknown debug mode \"bogus\""},
      {{"rate", "fast"}, "the rate must be a number"},
      {{"link", "0", "1", "1.5"}, "the probability must be a number from 0 to 1"},
      {{"on"}, "on takes 1 argument, not 0"},
      {{"adc", "0", "256", "1"}, "the ADC port must be a number from 0 to 255"},
      {{"sleep", "--seqno", "0"}, "--seqno must be from 1 to 32767"},
      {{"setrate", "-1"}, "the rate in timer ticks must be a number from 0 to 4294967295, not \"-1\""},
      {{"setrate", "4294967296"}, "the rate in timer ticks must be a number from 0 to 4294967295, not \"4294967296\""},
      {{"watch", "--colour"}, "unknown option --colour"},
      {{"fly"}, "unknown subcommand \"fly\""},
  };
  for (const auto& c : cases) expect_one_line_error(run_lumetra(c.args, nobody, nobody), 2, c.text, c.args[0]);

  EXPECT_EQ(run_lumetra({}, nobody, nobody).status, 2);
  // Help has to work with no simulator running, and the text must start with the usage line of the
  // subcommand asked for.
  for (const char* sub : {"watch", "on", "off", "rate", "adc", "link", "dbg", "var", "sleep", "wakeup", "setrate",
                          "focus", "unfocus"}) {
    const LumetraRun r = run_lumetra({sub, "--help"}, nobody, nobody);
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_EQ(r.out.rfind(std::string("Usage: lumetra ") + sub, 0), 0u) << r.out;
  }
  // The help names the default file for the sequence numbers, the one used when LUMETRA_STATE is
  // not set.
  EXPECT_NE(run_lumetra({"sleep", "--help"}, nobody, nobody).out.find("$HOME/.lumetra-seqno"), std::string::npos);
}
