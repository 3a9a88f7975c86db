// `lumetra energy` against the real simulator: a -p run with DBG=power gives
// the same joules watched live and read from the simulator's standard
// output; and the model file options of the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"
#include "tests/unit/lumetra/lumetra_events.h"
#include "tools/lumetra/lumetra_record.h"

namespace {

// The CSV of `lumetra energy --csv`, by mote and column.
std::map<std::string, std::map<std::string, std::string>> parse_csv(const std::string& csv) {
  // Lines that start with "# " are skipped, the first other line gives the column names, and each
  // later line becomes a map from column name to text, filed under its first cell. A second line
  // with the same first cell would overwrite the earlier one, so a row count taken from the result
  // is a count of distinct keys.
  std::istringstream in(csv);
  std::string line;
  std::vector<std::string> header;
  std::map<std::string, std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) continue;  // the schema and provenance
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, ',')) fields.push_back(f);
    if (header.empty()) {
      header = fields;
      continue;
    }
    // This check is not fatal, so the loop below is bounded by both sizes and a short or long line
    // cannot index past either vector. An empty trailing cell is dropped by getline and shows up
    // here as one field too few.
    EXPECT_EQ(fields.size(), header.size()) << line;
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) rows[fields[0]][header[i]] = fields[i];
  }
  return rows;
}

double num(const std::map<std::string, std::string>& row, const std::string& column) {
  // A missing column fails the test here and yields NAN, which also fails the caller's comparison,
  // instead of dereferencing the end iterator. A cell that is not a number makes std::stod throw.
  const auto it = row.find(column);
  EXPECT_NE(it, row.end()) << column;
  return it == row.end() ? NAN : std::stod(it->second);
}

// Output without its "# " lines.
std::string without_comments(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  // Each line that is kept gets its newline back, so two texts that differ only in a missing final
  // newline compare equal.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) != 0) out += line + "\n";
  }
  return out;
}

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before a child process opens it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison in the caller and not as an error here.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

namespace {

// A -p run of 3 motes with DBG=`dbg`, watched live and read from its output.
void same_joules_live_and_from_the_output(const char* dbg) {
  VarnelOptions o;
  o.env["DBG"] = dbg;
  o.timeout_s = 120;
  // With -gui the simulator holds the run until an event client connects, so the live watcher
  // started below sees it from the first event. Without that, the two sets of figures could differ
  // by whatever was printed before the connection.
  VarnelProcess sim({"-gui", "-p", "-b=0", "-t=20", "3"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const LumetraRun live = run_lumetra({"energy", "--csv", "--until", "20"}, sim);
  // The simulator's output is collected only after the live watcher has returned. Its complete
  // text then becomes the log that the second reading uses.
  const VarnelRun s = sim.finish(60);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.err, "");

  const std::string log = sim.cwd() + "/varnel.out";
  write_file(log, s.out);
  // The same --until 20 is given as in the live run, so that both readings charge the motes for
  // the same span. The ports of the finished simulator are still passed, but the data comes from
  // the log.
  const LumetraRun from_log = run_lumetra({"energy", "--log", log, "--csv", "--until", "20"}, sim);
  ASSERT_EQ(from_log.status, 0) << from_log.err;
  EXPECT_EQ(from_log.err, "");
  // The same figures; the heads name where they came from, and a log knows
  // nothing of the run but that it completed.
  EXPECT_EQ(without_comments(from_log.out), without_comments(live.out));
  EXPECT_NE(live.out.find("# source: simulator 127.0.0.1:" + std::to_string(sim.event_port()) + "\n"),
            std::string::npos)
      << live.out;
  EXPECT_NE(from_log.out.find("# source: log " + log + "\n# seed: null\n"), std::string::npos) << from_log.out;
  EXPECT_NE(from_log.out.find("# until_s: 20.0\n# run_ended: true\n"), std::string::npos) << from_log.out;

  const auto rows = parse_csv(live.out);
  // Three motes give four rows: the output has one row beyond those of the motes.
  ASSERT_EQ(rows.size(), 4u) << live.out;
  for (const char* mote : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("mote ") + mote);
    ASSERT_EQ(rows.count(mote), 1u);
    const auto& r = rows.at(mote);
    EXPECT_EQ(num(r, "seconds"), 20);
    // Booted within the first ticks, never stopped.
    EXPECT_NEAR(num(r, "on_s"), 20, 1e-6);
    // While a mote is on, its radio is either receiving or transmitting, so the two times must add
    // up to the whole on-time. A state change that was lost or counted twice would break this sum.
    EXPECT_NEAR(num(r, "radio_rx_s") + num(r, "radio_tx_s"), num(r, "on_s"), 1e-6);
    EXPECT_GT(num(r, "radio_tx_s"), 0);
    EXPECT_EQ(num(r, "radio_off_s"), 0);
    EXPECT_GT(num(r, "samples"), 0);
    // The built-in model: 3 V, CPU 5 mA, receiving 7 mA, transmitting 10 mA.
    EXPECT_NEAR(num(r, "cpu_J"), 3 * 5e-3 * num(r, "on_s"), 1e-8);
    // Joules are volts times amperes times seconds. Receiving for the full 20 s would cost 3 x
    // 0.007 x 20 = 0.42 J; the part spent transmitting is charged at 0.03 W instead of 0.021 W.
    EXPECT_NEAR(num(r, "radio_rx_J"), 3 * 7e-3 * num(r, "radio_rx_s"), 1e-8);
    EXPECT_NEAR(num(r, "radio_tx_J"), 3 * 10e-3 * num(r, "radio_tx_s"), 1e-8);
    double sum = 0;
    for (const char* c : {"cpu_J", "radio_rx_J", "radio_tx_J", "radio_off_J", "leds_J", "sensor_J", "adc_J"}) {
      sum += num(r, c);
    }
    // The parts are summed from the printed cells, which may be rounded, hence a tolerance and not
    // an exact comparison.
    EXPECT_NEAR(num(r, "total_J"), sum, 1e-8);
    // The run covers 20 s and an hour has 3600 s, so the hourly figure is the total times 3600 /
    // 20 = 180.
    EXPECT_NEAR(num(r, "total_J_per_h"), num(r, "total_J") * 180, 1e-6);
  }

  // The table counts every power line the simulator printed.
  size_t printed = 0;
  // The search resumes one character after the start of each match, so every line is counted once
  // and the loop ends when find reports npos.
  for (size_t at = 0; (at = s.out.find(": POWER: Mote ", at)) != std::string::npos; ++at) ++printed;
  const LumetraRun table = run_lumetra({"energy", "--log", log}, sim);
  ASSERT_EQ(table.status, 0) << table.err;
  // The newline in front of the number anchors it to the start of a line. Without it, an expected
  // 12 would also be found inside 112.
  EXPECT_NE(table.out.find("\n" + std::to_string(printed) + " power lines in "), std::string::npos) << table.out;
}

}  // namespace

TEST(LumetraEnergy, LiveEventsAndTheSimulatorsOutputGiveTheSameJoules) {
  // The am mode ends some of its messages in a tab, which then stands before
  // the next line's node prefix, power lines included.
  for (const char* dbg : {"power", "power,am"}) {
    SCOPED_TRACE(std::string("DBG=") + dbg);
    // A fatal assertion in the helper returns only from the helper, so the second debug mode is
    // still tried when the first one fails. Each call starts a simulator of its own.
    same_joules_live_and_from_the_output(dbg);
  }
}

TEST(LumetraEnergy, TakesAModelFileAndNamesWhatIsWrongWithIt) {
  const std::string dir = make_temp_dir();
  const std::string log = dir + "/run.out";
  // Four million ticks are one second: mote 0 is on from 0 s, transmits from 1 s to 2 s and
  // receives again afterwards. With --until 4 its CPU is therefore charged for 4 s.
  write_file(log,
             "0: POWER: Mote 0 RADIO_STATE ON at 0\n"
             "0: POWER: Mote 0 RADIO_STATE TX at 4000000\n"
             "0: POWER: Mote 0 RADIO_STATE RX at 8000000\n"
             "Simulation of 1 motes completed.\n");
  const int port = free_port();

  const LumetraRun shown = run_lumetra({"energy", "--print-model"}, port, port);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, read_file(std::string(VARNEL_SOURCE_DIR) + "/tools/lumetra/energy_model.txt"));

  // A copy with the CPU at 10 mA instead of 5 doubles the CPU's joules.
  std::string mine = shown.out;
  const std::string cpu = "cpu_mA             5.0";
  // The text must match the model file down to its spacing. If the file is laid out anew, the test
  // stops here and not in replace, which would throw on npos.
  ASSERT_NE(mine.find(cpu), std::string::npos);
  mine.replace(mine.find(cpu), cpu.size(), "cpu_mA 10");
  write_file(dir + "/mine.txt", mine);
  const LumetraRun base = run_lumetra({"energy", "--log", log, "--csv", "--until", "4"}, port, port);
  const LumetraRun more =
      run_lumetra({"energy", "--log", log, "--csv", "--until", "4", "--model", dir + "/mine.txt"}, port, port);
  ASSERT_EQ(base.status, 0) << base.err;
  ASSERT_EQ(more.status, 0) << more.err;
  // A missing mote 0 gives an empty row here, and num then reports the column as absent. The
  // comparison can be exact because both sides come from short decimal figures.
  EXPECT_EQ(num(parse_csv(base.out)["0"], "cpu_J"), 0.06);  // 3 V x 5 mA x 4 s
  EXPECT_EQ(num(parse_csv(more.out)["0"], "cpu_J"), 0.12);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The replacement works on a copy, so `mine` keeps its 10 mA, and the 9 is the length of "cpu_mA
  // 10". The line put in front moves every entry down by one, which shows that comment lines count
  // in the reported line number.
  write_file(dir + "/negative.txt", "# mine\n" + std::string(mine).replace(mine.find("cpu_mA 10"), 9, "cpu_mA -5"));
  write_file(dir + "/quiet.out", "SIM: Random seed is 1\nSimulation of 1 motes completed.\n");
  // Line numbers start at 1, and the last 1 stands for the added "# mine" line. With two newlines
  // before cpu_mA in `mine` the result is 1 + 2 + 1 = 4. The first mention of cpu_mA in the model
  // must be the entry itself.
  const int cpu_line = 1 + static_cast<int>(std::count(mine.begin(), mine.begin() + mine.find("cpu_mA"), '\n')) + 1;
  // Status 1 goes with files that are unreadable or hold the wrong content, status 2 with a
  // command line that is wrong in itself. The messages are compared whole, and standard output
  // must stay empty in each case.
  const Case cases[] = {
      {{"--log", log, "--model", dir + "/negative.txt"},
       1,
       "lumetra: " + dir + "/negative.txt:" + std::to_string(cpu_line) + ": cpu_mA must not be negative, not -5\n"},
      {{"--log", log, "--model", dir + "/absent.txt"},
       1,
       "lumetra: cannot read the model file " + dir + "/absent.txt: No such file or directory\n"},
      {{"--log", dir + "/quiet.out"},
       1,
       "lumetra: no power-state lines in 2 lines of " + dir +
           "/quiet.out: run the simulator with -p and DBG=power (or DBG unset)\n"},
      {{"--log", log, "--until", "soon"},
       2,
       "lumetra: --until must be a number of seconds, 0 or more, not \"soon\" (see lumetra energy --help)\n"},
      {{"--log", log, "--from", log}, 2, "lumetra: --log and --from exclude each other (see lumetra energy --help)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"energy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    const LumetraRun r = run_lumetra(args, port, port);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(LumetraEnergy, ARecordingGivesTheRunsProvenanceAndAMissingEndIsSaid) {
  const std::string dir = make_temp_dir();
  const char* const kInfo =
      R"({"schema":1,"simulator":"varnel","version":"0.22.0","build":"00112233aabbccdd","seed":42,)"
      R"("command_line":["varnel","-gui","-p","2"],"motes":2,"radio":"simple","topology":null,)"
      R"("topology_sha256":null,"sample_interval":null,"boot_window_s":0,"time_limit_s":2})";
  // Mote 0 starts transmitting at 1 s, and only a recording with `ended` set carries an event at 2
  // s. That event is what gives the transmission a duration.
  const auto record = [&](const std::string& path, bool ended) {
    lumetra::RecordWriter w(path, false);
    w.start();
    w.write(lumetra_events::start_up(2));
    w.write(lumetra_events::run_info(kInfo));
    w.write(lumetra_events::debug(0, 0, "POWER: Mote 0 RADIO_STATE ON at 0\n"));
    w.write(lumetra_events::debug(0, lumetra_events::kSecond, "POWER: Mote 0 RADIO_STATE TX at 4000000\n"));
    if (ended) w.write(lumetra_events::run_end(2 * lumetra_events::kSecond));
    // The writer is closed before the path is handed to another process, so the reader finds the
    // finished file.
    w.close();
  };
  struct Case {
    bool ended;
    std::string err;
  };
  const std::string killed = dir + "/killed.rec";
  const Case cases[] = {
      {true, ""},
      {false, "lumetra: " + killed +
                  " has no end-of-run event: the run was killed or crashed, or the recording was cut off; the "
                  "figures cover only what it holds\n"},
  };
  const int port = free_port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ended ? "ended" : "no end-of-run event");
    const std::string path = c.ended ? dir + "/ended.rec" : killed;
    record(path, c.ended);
    const LumetraRun j = run_lumetra({"energy", "--json", "--from", path}, port, port);
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.err, c.err);
    // With exceptions turned off, text that is not JSON gives a discarded value. The is_object
    // check below then fails with the output shown, instead of an exception ending the test.
    const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    // A braced list whose elements are all pairs led by a string becomes a JSON object, while the
    // plain strings compared with command_line below become an array.
    EXPECT_EQ(doc["schema"], nlohmann::json({{"name", "lumetra-energy"}, {"version", 2}}));
    const nlohmann::json& p = doc["provenance"];
    EXPECT_EQ(p["source"], "recording " + path);
    EXPECT_EQ(p["seed"], 42);
    EXPECT_EQ(p["command_line"], nlohmann::json({"varnel", "-gui", "-p", "2"}));
    EXPECT_EQ(p["simulator_build"], "00112233aabbccdd");
    EXPECT_TRUE(p["topology"].is_null());
    EXPECT_EQ(p["run_ended"], c.ended);
    // Without an end event the figures reach only to the last event held, at 1 s. Transmitting
    // began at that very moment, so its time is 0; with the end at 2 s it is 1 s.
    EXPECT_EQ(p["until_s"], c.ended ? 2.0 : 1.0);
    EXPECT_EQ(doc["motes"][0]["radio_tx_s"], c.ended ? 1.0 : 0.0);

    const LumetraRun csv = run_lumetra({"energy", "--csv", "--from", path}, port, port);
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, c.err);
    EXPECT_EQ(csv.out.rfind("# schema: lumetra-energy 2\n# source: recording " + path +
                                "\n# seed: 42\n# command_line: varnel -gui -p 2\n# motes: 2\n# radio: simple\n",
                            0),
              0u)
        << csv.out;
    EXPECT_EQ(parse_csv(csv.out).size(), 3u) << csv.out;
  }
}
