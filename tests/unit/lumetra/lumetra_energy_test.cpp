// `lumetra energy`'s accounting: the joules of a hand-computed run, the same
// run read from standard-output lines and from debug-message events, the
// power-line parser, the model file and its errors, and the errors of a log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/unit/lumetra/lumetra_events.h"
#include "tools/lumetra/lumetra_energy.h"

namespace {

using lumetra::EnergyAccount;
using lumetra::EnergyModel;
using lumetra::LineStatus;
using lumetra::PowerLine;
using Kind = PowerLine::Kind;

// Feeds a small hand-written log into an energy account and compares its times, counts and joules
// with figures worked out on paper. Text logs go through feed_log and event messages through
// add_event; events_of_log turns the log into such messages, so that expect_same can hold the two
// paths against each other. figures() then gives one row per mote, indexed by mote number, with
// the row of the whole network last. Times are ticks, 4000000 to the simulated second, and
// set_until cuts off the time that counts. The later tests take the parser, the model reader and
// the output formats on their own.
constexpr int64_t kSecond = 4000000;

// Round figures, so that the expected joules can be worked out by hand.
const char kHandModel[] =
    "voltage_V 2\n"
    "cpu_mA 5\n"
    "radio_rx_mA 10\n"
    "radio_tx_mA 20\n"
    "radio_off_mA 0.5\n"
    "led_mA 3\n"
    "adc_on_mA 1\n"
    "adc_sample_mA 4\n"
    "adc_sample_ms 0.5\n"
    "sensor_mA 2\n"
    "sensor_sample_ms 10\n";

// Mote 0 boots at 0, transmits from 1 s to 1.5 s, samples the light sensor
// (port 1) at 2 s and the supply voltage (port 7, no sensor) at 3 s, is
// turned off at 4 s and on again at 6 s. Mote 1 boots at 5 s and transmits
// from 7 s to 7.25 s. Mote 2 has only a CPU_CYCLES line. The window ends at
// 10 s; the TX line at 11 s is outside it.
const char kHandLog[] =
    "SIM: Random seed is 5939\n"
    "0: POWER: Mote 0 ADC ON at 0 \n"
    "0: POWER: Mote 0 RADIO_STATE ON at 0\n"
    "0: POWER: Mote 0 RADIO_STATE ON at 0\n"
    "0: POWER: Mote 0 RADIO_STATE TX at 4000000\n"
    "0: POWER: Mote 0 RADIO_STATE RX at 6000000\n"
    "0: POWER: Mote 0 ADC SAMPLE PORT 1 at 8000000 \n"
    "0: POWER: Mote 0 ADC DATA_READY at 8000000 \n"
    "0: LEDS: Green off.\n"
    "0: POWER: Mote 0 LED_STATE GREEN_OFF at 10000000\n"
    "0: POWER: Mote 0 ADC SAMPLE PORT 7 at 12000000 \n"
    "0: POWER: Mote 0 ADC DATA_READY at 12000000 \n"
    "0: POWER: Mote 0 RADIO_STATE OFF at 16000000\n"
    "1: POWER: Mote 1 RADIO_STATE ON at 20000000\n"
    "0: POWER: Mote 0 ADC ON at 24000000 \n"
    "0: POWER: Mote 0 RADIO_STATE ON at 24000000\n"
    "1: POWER: Mote 1 RADIO_STATE TX at 28000000\n"
    "1: POWER: Mote 1 RADIO_STATE RX at 29000000\n"
    "2: POWER: Mote 2 CPU_CYCLES 1234.0 at 36000000\n"
    "1: POWER: Mote 1 RADIO_STATE TX at 44000000\n"
    "Simulation of 3 motes completed.\n";

// Parses the text anew on each call, so accounts share no model. A mistake in kHandModel would
// surface here as a lumetra::Error in whichever test calls it.
EnergyModel hand_model() { return EnergyModel::parse(kHandModel, "hand.txt"); }

// Runs a log through a fresh account whose window ends at 10 s. `rows` is overwritten with the row
// of each mote followed by the network's; the return value is a copy of that last row, which some
// callers drop.
EnergyAccount::Figures run_of_log(const std::string& log, std::vector<EnergyAccount::Figures>& rows) {
  EnergyAccount a(hand_model());
  // Needed for the TX line at 44000000 ticks, which is 11 s: without the limit the window would
  // run on past 10 s and the sums by hand would no longer hold.
  a.set_until(10 * kSecond);
  std::istringstream in(log);
  std::string warnings;
  lumetra::feed_log(a, in, "hand.log", warnings);
  // A log with a cut-off last line produces a warning and so fails here. It has to be an EXPECT,
  // because googletest's ASSERT macros work only in functions that return void.
  EXPECT_EQ(warnings, "");
  rows = a.figures();
  return rows.back();
}

// Assembles the message in memory without going through the wire format. The length in the header
// is taken from the payload itself, so the two cannot disagree.
lumetra::EventMessage event(uint16_t type, uint16_t mote, int64_t time, const std::vector<uint8_t>& payload) {
  lumetra::EventMessage m;
  m.header = GuiMsg{type, mote, time, static_cast<uint16_t>(payload.size())};
  m.payload = payload;
  return m;
}

// Wraps `text` in the record of a debug message and encodes that record as the payload. `mote` and
// `time` go into the header alone; callers repeat the same values inside the text.
lumetra::EventMessage debug_event(uint16_t mote, int64_t time, const std::string& text) {
  DebugMsgEvent rec{};
  make_debug_msg_event(text, rec);
  // The encoder gets a bare pointer and cannot know the room behind it, so the buffer has its full
  // size before the call.
  std::vector<uint8_t> bytes(sizeof rec);
  gui_encode_payload(rec, bytes.data());
  return event(AM_DEBUGMSGEVENT, mote, time, bytes);
}

// Carries the state of the three LEDs together, unlike the LED_STATE lines, which tell of one LED
// going off. The encoded flags take a single byte, hence the buffer of 1.
lumetra::EventMessage led_event(uint16_t mote, int64_t time, bool red, bool green, bool yellow) {
  LedEvent rec{};
  rec.red = red;
  rec.green = green;
  rec.yellow = yellow;
  std::vector<uint8_t> bytes(1);
  gui_encode_payload(rec, bytes.data());
  return event(AM_LEDEVENT, mote, time, bytes);
}

// The log's power lines as the debug events a front end receives: text
// without the node prefix, the mote and time in the header.
std::vector<lumetra::EventMessage> events_of_log(const std::string& log) {
  std::vector<lumetra::EventMessage> out;
  // Stands in for the completion line, which is dropped below: it announces the 3 motes, so that
  // the account ends up with as many rows as from the log.
  const VarnelInitEvent init = make_varnel_init_event(3, 0, 1000000);
  std::vector<uint8_t> bytes(sizeof init);
  gui_encode_payload(init, bytes.data());
  out.push_back(event(AM_VARNELINITEVENT, 0, 0, bytes));
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": POWER: ");
    // Lines such as "0: LEDS: Green off." and the completion line have no counterpart among these
    // events and are passed over.
    if (colon == std::string::npos) continue;
    PowerLine l;
    // Skips the colon and the blank after the node number: in "0: POWER: Mote 0 ..." the colon is
    // at 1, so the text starts at 3, with "POWER:". getline took the newline off, and it is put
    // back as the simulator's messages have it.
    const std::string text = line.substr(colon + 2) + "\n";
    // Besides checking the line, the parser supplies the mote and time for the header, so they
    // agree with the ones in the text.
    EXPECT_EQ(lumetra::parse_power_line(text, l), LineStatus::Power) << text;
    out.push_back(debug_event(static_cast<uint16_t>(l.mote), l.time, text));
  }
  return out;
}

// Compares times, counts and the total, but not the joules of the single parts; a difference that
// cancels out in the total would go unseen. The doubles may differ by a few units in the last
// place.
void expect_same(const EnergyAccount::Figures& a, const EnergyAccount::Figures& b) {
  EXPECT_EQ(a.mote, b.mote);
  EXPECT_DOUBLE_EQ(a.on_s, b.on_s);
  EXPECT_DOUBLE_EQ(a.radio_rx_s, b.radio_rx_s);
  EXPECT_DOUBLE_EQ(a.radio_tx_s, b.radio_tx_s);
  EXPECT_DOUBLE_EQ(a.radio_off_s, b.radio_off_s);
  EXPECT_DOUBLE_EQ(a.led_s, b.led_s);
  EXPECT_DOUBLE_EQ(a.adc_on_s, b.adc_on_s);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(a.sensor_samples, b.sensor_samples);
  EXPECT_DOUBLE_EQ(a.total_J(), b.total_J());
}

}  // namespace

// Covers the whole sum: time in each state, then joules as volts x amperes x seconds, with the
// model's mA and ms scaled by 1e-3.
TEST(LumetraEnergy, AddsUpTheJoulesOfAHandComputedRun) {
  std::vector<EnergyAccount::Figures> rows;
  const EnergyAccount::Figures all = run_of_log(kHandLog, rows);
  // Stops the test before rows[0] to rows[2] are read if there are too few.
  ASSERT_EQ(rows.size(), 4u) << "motes 0 to 2 (from the completion line) and all";
  // Figures such as 0.1 have no exact binary form, so the sums are compared with a little slack,
  // far below the smallest share checked (0.00004 J).
  constexpr double eps = 1e-12;

  // Mote 0: on 0-4 s and 6-10 s; receiving 0-1, 1.5-4 and 6-10 s; off 4-6 s.
  const EnergyAccount::Figures& m0 = rows[0];
  EXPECT_NEAR(m0.on_s, 8, eps);
  // 1 + 2.5 + 4 s. The RADIO_STATE ON line at 0 stands twice in the log and must not count twice.
  EXPECT_NEAR(m0.radio_rx_s, 7.5, eps);
  EXPECT_NEAR(m0.radio_tx_s, 0.5, eps);
  EXPECT_NEAR(m0.radio_off_s, 2, eps);
  // The log has no line that turns the ADC off: its time ends when the mote stops at 4 s and
  // starts again with the ADC ON line at 6 s.
  EXPECT_NEAR(m0.adc_on_s, 8, eps);
  EXPECT_EQ(m0.samples, 2u);
  // Both conversions cost ADC current, but the one of port 7 reads no sensor and must add nothing
  // to sensor_J.
  EXPECT_EQ(m0.sensor_samples, 1u);
  EXPECT_NEAR(m0.cpu_J, 2 * 5e-3 * 8, eps);                        // 0.08
  EXPECT_NEAR(m0.radio_rx_J, 2 * 10e-3 * 7.5, eps);                // 0.15
  EXPECT_NEAR(m0.radio_tx_J, 2 * 20e-3 * 0.5, eps);                // 0.02
  EXPECT_NEAR(m0.radio_off_J, 2 * 0.5e-3 * 2, eps);                // 0.002
  EXPECT_NEAR(m0.leds_J, 0, eps);                                  // dark from the start
  // 2 V x (1 mA x 8 s + 2 samples x 4 mA x 0.5 ms) = 2 x (0.008 + 0.000004).
  EXPECT_NEAR(m0.adc_J, 2 * (1e-3 * 8 + 2 * 4e-3 * 0.5e-3), eps);  // 0.016008
  EXPECT_NEAR(m0.sensor_J, 2 * 2e-3 * 10e-3, eps);                 // 0.00004
  EXPECT_NEAR(m0.total_J(), 0.268048, eps);

  // Mote 1: on from 5 s; receiving 5-7 and 7.25-10 s.
  const EnergyAccount::Figures& m1 = rows[1];
  EXPECT_NEAR(m1.on_s, 5, eps);
  EXPECT_NEAR(m1.radio_rx_s, 4.75, eps);
  EXPECT_NEAR(m1.radio_tx_s, 0.25, eps);
  EXPECT_NEAR(m1.adc_on_s, 0, eps);
  // CPU, receiving and sending. There is no share for the radio being off: the 5 s before the
  // mote's first boot do not count as off time, which would have added 2 x 0.5e-3 x 5 = 0.005 J.
  EXPECT_NEAR(m1.total_J(), 0.05 + 0.095 + 0.01, eps);

  // Mote 2: a CPU_CYCLES line does not switch a mote on.
  EXPECT_EQ(rows[2].on_s, 0);
  EXPECT_EQ(rows[2].total_J(), 0);

  // The row of the whole network has -1 in place of a mote number; the outputs print it as "all".
  EXPECT_EQ(all.mote, -1);
  // Seconds are added up over the motes, 8 + 5 + 0, so this can exceed the length of the window.
  EXPECT_NEAR(all.on_s, 13, eps);
  EXPECT_NEAR(all.total_J(), 0.268048 + 0.155, eps);
}

// The radio goes off at 2 s, yet an RX line follows 400 ticks later and an ADC sample at 2.25 s.
// If either switched the mote on again, it would draw current until its real restart at 6 s.
TEST(LumetraEnergy, LinesLeftFromWorkUnderWayWhenAMoteStoppedDoNotTurnItOn) {
  std::vector<EnergyAccount::Figures> rows;
  run_of_log(
      "1: POWER: Mote 1 ADC ON at 0 \n"
      "1: POWER: Mote 1 RADIO_STATE ON at 0\n"
      "1: POWER: Mote 1 RADIO_STATE OFF at 8000000\n"
      "1: POWER: Mote 1 RADIO_STATE RX at 8000400\n"
      "1: POWER: Mote 1 ADC SAMPLE PORT 1 at 9000000 \n"
      "1: POWER: Mote 1 ADC ON at 24000000 \n"
      "1: POWER: Mote 1 RADIO_STATE ON at 24000000\n",
      rows);
  // On 0-2 s and 6-10 s; the RX and the conversion between are not counted.
  EXPECT_NEAR(rows[1].on_s, 6, 1e-12);
  // Equal to the time on, because the mote does not transmit in this log.
  EXPECT_NEAR(rows[1].radio_rx_s, 6, 1e-12);
  // From 2 s to 6 s. After a mote has been on once, its stopped time does count as radio-off time.
  EXPECT_NEAR(rows[1].radio_off_s, 4, 1e-12);
  EXPECT_EQ(rows[1].samples, 0u);
}

TEST(LumetraEnergy, ReportsPerHourAndTheSameFiguresInEveryFormat) {
  EnergyAccount a(hand_model());
  a.set_until(10 * kSecond);
  std::istringstream in(kHandLog);
  std::string warnings;
  lumetra::feed_log(a, in, "hand.log", warnings);
  EXPECT_EQ(a.seconds(), 10);

  const std::string csv = a.csv();
  std::istringstream rows(csv);
  std::string header, row0;
  // The schema and provenance lines come first.
  EXPECT_EQ(csv.rfind("# schema: lumetra-energy 2\n", 0), 0u) << csv;
  // The loop does its work in the condition: it eats the "# " lines and stops with the first other
  // line, the column names, left in `header`.
  while (std::getline(rows, header) && header.rfind("# ", 0) == 0) {
  }
  std::getline(rows, row0);
  EXPECT_EQ(header,
            "mote,seconds,on_s,radio_rx_s,radio_tx_s,radio_off_s,led_s,adc_on_s,samples,sensor_samples,cpu_J,"
            "radio_rx_J,radio_tx_J,radio_off_J,leds_J,sensor_J,adc_J,total_J,cpu_J_per_h,radio_rx_J_per_h,"
            "radio_tx_J_per_h,radio_off_J_per_h,leds_J_per_h,sensor_J_per_h,adc_J_per_h,total_J_per_h");
  // Per hour = joules x 3600 / 10 s.
  EXPECT_EQ(row0,
            "0,10,8,7.5,0.5,2,0,8,2,1,0.08,0.15,0.02,0.002,0,4e-05,0.016008,0.268048,28.8,54,7.2,0.72,0,0.0144,"
            "5.76288,96.49728");
  // 13 s on within a window of 10 s, since this row sums over the motes.
  EXPECT_NE(csv.find("\nall,10,13,"), std::string::npos) << csv;

  const nlohmann::json j = nlohmann::json::parse(a.json());
  EXPECT_EQ(j["run"]["motes"], 3);
  EXPECT_EQ(j["run"]["seconds"], 10.0);
  EXPECT_EQ(j["model"]["radio_tx_mA"], 20.0);
  // Three entries and not four as in figures(): the JSON keeps the network's sums apart, under
  // "network".
  ASSERT_EQ(j["motes"].size(), 3u);
  EXPECT_EQ(j["motes"][0]["mote"], 0);
  EXPECT_NEAR(j["motes"][0]["total_J"].get<double>(), 0.268048, 1e-12);
  EXPECT_NEAR(j["motes"][0]["total_J_per_h"].get<double>(), 96.49728, 1e-9);
  EXPECT_EQ(j["network"]["mote"], "all");
  EXPECT_NEAR(j["network"]["total_J"].get<double>(), 0.423048, 1e-12);

  const std::string table = a.table();
  EXPECT_NE(table.find("Energy from 0:0:0.00000000 to 0:0:10.00000000 (10.0 simulated seconds) at 2 V"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("     0    0.080000    0.150000    0.020000    0.002000    0.000000    0.000040    0.016008    "
                       "0.268048\n"),
            std::string::npos)
      << table;

  // An empty window has no per-hour figures.
  EnergyAccount empty(hand_model());
  // A window of length 0 would mean dividing by zero for the hourly figures.
  empty.set_until(0);
  std::istringstream again(kHandLog);
  lumetra::feed_log(empty, again, "hand.log", warnings);
  EXPECT_EQ(empty.seconds(), 0);
  // 18 zeros for mote 0 up to total_J, then eight empty fields, one for each per-hour column; the
  // JSON has null in the same place.
  EXPECT_NE(empty.csv().find("\n0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,,,,,\n"), std::string::npos) << empty.csv();
  EXPECT_TRUE(nlohmann::json::parse(empty.json())["network"]["total_J_per_h"].is_null());
}

// The events carry no completion line, so the row count can only match through the start-up event
// that events_of_log puts first.
TEST(LumetraEnergy, DebugEventsGiveTheFiguresOfTheOutputLines) {
  std::vector<EnergyAccount::Figures> from_log;
  run_of_log(kHandLog, from_log);

  EnergyAccount a(hand_model());
  a.set_until(10 * kSecond);
  for (const lumetra::EventMessage& m : events_of_log(kHandLog)) a.add_event(m);
  const std::vector<EnergyAccount::Figures> from_events = a.figures();
  // The loop below indexes both vectors by the same number, so a difference in size has to end the
  // test here.
  ASSERT_EQ(from_events.size(), from_log.size());
  for (size_t i = 0; i < from_log.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    expect_same(from_events[i], from_log[i]);
  }
}

// Rebuilds the log with blanks and tabs put before its power lines, with and without the node
// number, and expects the figures of the untouched log in all eight combinations.
TEST(LumetraEnergy, OutputLinesCountHoweverTheDebugOutputPrefixesThem) {
  std::vector<EnergyAccount::Figures> plain;
  run_of_log(kHandLog, plain);
  // The am mode ends some messages in "\n\t", so the next line, a power
  // line as likely as any, begins with a tab before the node prefix.
  const char* const kPrefixes[] = {"\t", "\t\t", "  ", "\t \t"};
  for (const char* before : kPrefixes) {
    for (bool node_prefix : {true, false}) {
      SCOPED_TRACE(testing::Message() << "before: \"" << before << "\", node prefix: " << node_prefix);
      std::istringstream in(kHandLog);
      std::string log;
      for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": POWER: ");
        // Without the node prefix a line becomes, for instance, "\tPOWER: Mote 0 ADC ON at 0 ".
        // Other lines keep their form, so the completion line still tells the number of motes.
        if (colon != std::string::npos) line = before + (node_prefix ? line : line.substr(colon + 2));
        log += line + "\n";
      }
      std::vector<EnergyAccount::Figures> rows;
      run_of_log(log, rows);
      ASSERT_EQ(rows.size(), plain.size());
      for (size_t i = 0; i < rows.size(); ++i) expect_same(rows[i], plain[i]);
    }
  }
}

// An LED event switches LEDs on here, while their going off is learned from an LED_STATE line or
// from the mote's stop. No start-up event is given: the account takes up mote 0 from its first
// power line.
TEST(LumetraEnergy, LedEventsLightLedsUntilTheirOffLineOrTheMoteStops) {
  EnergyAccount a(hand_model());
  a.add_event(debug_event(0, 0, "POWER: Mote 0 RADIO_STATE ON at 0\n"));
  // Lights green and yellow. No line ever turns yellow off below, so only the RADIO_STATE OFF at 4
  // s can end its time.
  a.add_event(led_event(0, 1 * kSecond, false, true, true));
  a.add_event(debug_event(0, 3 * kSecond, "POWER: Mote 0 LED_STATE GREEN_OFF at 12000000\n"));
  a.add_event(debug_event(0, 4 * kSecond, "POWER: Mote 0 RADIO_STATE OFF at 16000000\n"));
  a.add_event(debug_event(0, 5 * kSecond, "POWER: Mote 0 RADIO_STATE ON at 20000000\n"));
  // The limit may also be set after the events, as long as that is before figures() is asked for.
  a.set_until(6 * kSecond);
  // A copy, because figures() returns a temporary vector that is gone after this statement.
  const EnergyAccount::Figures f = a.figures()[0];
  // Green 1-3 s, yellow 1-4 s; dark again after the restart.
  EXPECT_NEAR(f.led_s, 5, 1e-12);
  // led_s adds up the LEDs, 2 s of green and 3 s of yellow, so one current of 3 mA per LED is
  // enough: 2 x 3e-3 x 5 = 0.03 J.
  EXPECT_NEAR(f.leds_J, 2 * 3e-3 * 5, 1e-12);
  EXPECT_NEAR(f.on_s, 5, 1e-12);
}

// The rows come in pairs around the limits: mote 999 passes and 1000 does not, port 255 and 256
// likewise, and a time may reach INT64_MAX but not overflow it. A missing final newline is
// accepted here; a cut-off line is feed_log's concern.
TEST(LumetraEnergy, ParsesEveryPowerLineAndRejectsMalformedOnes) {
  struct Case {
    const char* text;
    LineStatus status;
    Kind kind;
    int mote;
    int64_t time;
    int port;
  };
  // For rows that are not LineStatus::Power, the fields after the status are fillers and are not
  // compared. Text that lacks the exact start "POWER: " is NotPower, an ordinary line to skip,
  // whereas a fault after it is Malformed.
  const Case cases[] = {
      {"POWER: Mote 3 RADIO_STATE RX at 1234\n", LineStatus::Power, Kind::RadioRx, 3, 1234, 0},
      {"POWER: Mote 3 RADIO_STATE TX at 1234\n", LineStatus::Power, Kind::RadioTx, 3, 1234, 0},
      {"POWER: Mote 3 RADIO_STATE ON at 1234\n", LineStatus::Power, Kind::RadioOn, 3, 1234, 0},
      {"POWER: Mote 3 RADIO_STATE OFF at 1234\n", LineStatus::Power, Kind::RadioOff, 3, 1234, 0},
      {"POWER: Mote 999 ADC ON at 0 \n", LineStatus::Power, Kind::AdcOn, 999, 0, 0},
      {"POWER: Mote 0 ADC SAMPLE PORT 255 at 9223372036854775807 \n", LineStatus::Power, Kind::AdcSample, 0, INT64_MAX,
       255},
      {"POWER: Mote 7 ADC DATA_READY at 5 \n", LineStatus::Power, Kind::AdcDataReady, 7, 5, 0},
      {"POWER: Mote 7 LED_STATE GREEN_OFF at 5\n", LineStatus::Power, Kind::GreenOff, 7, 5, 0},
      {"POWER: Mote 7 LED_STATE YELLOW_OFF at 5", LineStatus::Power, Kind::YellowOff, 7, 5, 0},
      {"POWER: Mote 2 CPU_CYCLES 0.0 at 800001\n", LineStatus::Power, Kind::CpuCycles, 2, 800001, 0},
      {"BOOT: Mote booting at time 0:0:0.00000000.\n", LineStatus::NotPower, Kind::RadioOn, 0, 0, 0},
      {"POWER:Mote 3 RADIO_STATE RX at 1\n", LineStatus::NotPower, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 1000 ADC ON at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote -1 ADC ON at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 RADIO_STATE SLEEP at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 RADIO_STATE RX at -5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 RADIO_STATE RX at 99999999999999999999\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 RADIO_STATE RX at\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 RADIO_STATE RX\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 RADIO_STATE  RX at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 ADC SAMPLE PORT 256 at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 ADC SAMPLE PORT at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote 3 CPU_CYCLES many at 5\n", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
      {"POWER: Mote ", LineStatus::Malformed, Kind::RadioOn, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PowerLine l;
    std::string why;
    ASSERT_EQ(lumetra::parse_power_line(c.text, l, &why), c.status);
    // A reason has to be given, but its wording is left open here; the test of bad logs checks one
    // in full.
    if (c.status == LineStatus::Malformed) {
      EXPECT_NE(why, "");
    }
    if (c.status != LineStatus::Power) continue;
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.mote, c.mote);
    EXPECT_EQ(l.time, c.time);
    EXPECT_EQ(l.port, c.port);
  }
}

// First a model in an untidy but valid form, then one changed line at a time, comparing the whole
// message of the error.
TEST(LumetraEnergy, ReadsAModelFileAndNamesTheLineOfEveryFault) {
  const std::string good = kHandModel;
  // Returns a changed copy and leaves `good` alone. `from` must occur in the text: otherwise find
  // gives npos and replace throws std::out_of_range.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Comments, blank lines, tabs and blanks around the words are fine.
  std::string text = with("cpu_mA 5\n", "\tcpu_mA\t2.5e0  # tabs\n\n");
  // Takes out the first line, 12 characters with its newline; the voltage is given again at the
  // very end instead, which shows that the order of the figures is free.
  text.erase(text.find("voltage_V 2\n"), 12);
  const EnergyModel m = EnergyModel::parse("# mine\n\n" + text + "  voltage_V 3.3 \n", "mine.txt");
  EXPECT_EQ(m.voltage_V, 3.3);
  EXPECT_EQ(m.cpu_mA, 2.5);
  EXPECT_EQ(m.sensor_sample_ms, 10);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with("radio_tx_mA 20\n", ""), "m.txt: no figure for radio_tx_mA"},
      {with("radio_tx_mA 20", "radio_tx_mA -1"), "m.txt:4: radio_tx_mA must not be negative, not -1"},
      {with("radio_tx_mA 20", "radio_tx_mA lots"), "m.txt:4: the figure of radio_tx_mA, \"lots\", is not a number"},
      {with("radio_tx_mA 20", "radio_tx_mA 20mA"), "m.txt:4: the figure of radio_tx_mA, \"20mA\", is not a number"},
      {with("radio_tx_mA 20", "radio_tx_mA nan"), "m.txt:4: the figure of radio_tx_mA, \"nan\", is not a number"},
      {with("radio_tx_mA 20", "radio_tx_mA 1e999"), "m.txt:4: the figure of radio_tx_mA, \"1e999\", is not a number"},
      {with("radio_tx_mA 20", "radio_tx_mA 0x14"), "m.txt:4: the figure of radio_tx_mA, \"0x14\", is not a number"},
      {with("radio_tx_mA 20", "radio_tx_mA 20 mA"),
       "m.txt:4: expected a name and a figure, as in \"radio_rx_mA 7.0\", not \"radio_tx_mA 20 mA\""},
      {with("radio_tx_mA 20", "radio_tx_mA"),
       "m.txt:4: expected a name and a figure, as in \"radio_rx_mA 7.0\", not \"radio_tx_mA\""},
      {with("voltage_V 2", "voltage_V 0"), "m.txt:1: voltage_V must be above 0"},
      {good + "cpu_mA 6\n", "m.txt:12: cpu_mA is given twice (first on line 2)"},
      {with("led_mA 3", "leds_mA 3"),
       "m.txt:6: unknown figure \"leds_mA\" (known: voltage_V, cpu_mA, radio_rx_mA, radio_tx_mA, radio_off_mA, "
       "led_mA, adc_on_mA, adc_sample_mA, adc_sample_ms, sensor_mA, sensor_sample_ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EnergyModel::parse(c.text, "m.txt");
      // Reached only if parse accepted the text, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const lumetra::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(LumetraEnergy, TheShippedModelFileIsTheBuiltInModel) {
  // Binary mode keeps line ends as they are in the file, because the comparison below is byte for
  // byte.
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tools/lumetra/energy_model.txt", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // Ties two copies of the same text together: whoever edits the model file has to change the
  // built-in text too, comments and blanks included.
  EXPECT_EQ(file, EnergyModel::default_text());
  const EnergyModel m = EnergyModel::defaults();
  EXPECT_EQ(m.voltage_V, 3.0);
  EXPECT_EQ(m.radio_rx_mA, 7.0);
  EXPECT_EQ(m.radio_tx_mA, 10.0);
}

// A complete line that is wrong stops the reading with an error, while a last line without its
// newline is merely left out with a warning.
TEST(LumetraEnergy, NamesTheLineOfABadLogAndLeavesOutACutOffLastLine) {
  struct Case {
    std::string log;
    std::string error;  // empty: no error
    std::string warnings;
  };
  // In the third case "at 40" parses well, but may be the beginning of a longer number, so the
  // line cannot be believed. In the last case the cut-off line is no power line, and nothing is
  // lost that would need a warning. The times going back, from 8000000 (2 s) to 0, are found even
  // across a completion line.
  const Case cases[] = {
      {"0: POWER: Mote 0 RADIO_STATE ON at 0\n0: POWER: Mote 0 RADIO_STATE MAYBE at 5\n",
       "run.log:2: malformed power line (unknown power state \"RADIO_STATE MAYBE\"): \"0: POWER: Mote 0 "
       "RADIO_STATE MAYBE at 5\"",
       ""},
      {"0: POWER: Mote 0 RADIO_STATE ON at 8000000\nSimulation of 1 motes completed.\n"
       "0: POWER: Mote 0 RADIO_STATE ON at 0\n",
       "run.log:3: a power line of mote 0 at 0:0:0.00000000 comes after one at 0:0:2.00000000 (are two runs in "
       "one log?)",
       ""},
      {"0: POWER: Mote 0 RADIO_STATE ON at 0\n0: POWER: Mote 0 RADIO_STATE TX at 40", "",
       "run.log:2: left out the cut-off last line \"0: POWER: Mote 0 RADIO_STATE TX at 40\"\n"},
      {"0: POWER: Mote 0 RADIO_STATE ON at 0\nSimulation of 1 motes compl", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EnergyAccount a(hand_model());
    std::istringstream in(c.log);
    std::string warnings;
    try {
      lumetra::feed_log(a, in, "run.log", warnings);
      // If an error was expected but none came, this comparison fails and shows the missing
      // message.
      EXPECT_EQ(c.error, "");
    } catch (const lumetra::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(warnings, c.warnings);
    if (c.error.empty()) {
      EXPECT_EQ(a.figures()[0].radio_tx_s, 0) << "the cut-off TX line is not counted";
    }
  }
}

TEST(LumetraEnergy, EveryOutputNamesItsSchemaAndTheRunItCameFrom) {
  // Events: the simulator's run info and its end-of-run event.
  EnergyAccount a(hand_model());
  // The account cannot tell where its input comes from, so the caller names it.
  a.provenance().set_source("recording run.rec");
  a.add_event(lumetra_events::start_up(3));
  a.add_event(lumetra_events::run_info(
      R"({"schema":1,"simulator":"varnel","version":"0.22.0","build":"0123456789abcdef","seed":7,)"
      R"("command_line":["varnel","-p","-rf=my links.nss","3"],"motes":3,"radio":"lossy",)"
      R"("topology":"my links.nss","topology_sha256":"ab","sample_interval":null,"boot_window_s":0,)"
      R"("time_limit_s":10})"));
  // These begin with a start-up event of their own, at time 0. The run info given before must
  // outlast it, as the checks of the seed and the command line show.
  for (const lumetra::EventMessage& m : events_of_log(kHandLog)) a.add_event(m);
  a.add_event(lumetra_events::run_end(11 * kSecond));

  const nlohmann::json j = nlohmann::json::parse(a.json());
  // nlohmann reads a list of pairs that begin with strings as an object, but the plain list of
  // four strings further down as an array.
  EXPECT_EQ(j["schema"], nlohmann::json({{"name", "lumetra-energy"}, {"version", 2}}));
  const nlohmann::json& p = j["provenance"];
  EXPECT_EQ(p["source"], "recording run.rec");
  EXPECT_EQ(p["seed"], 7);
  EXPECT_EQ(p["command_line"], nlohmann::json({"varnel", "-p", "-rf=my links.nss", "3"}));
  EXPECT_EQ(p["topology"], "my links.nss");
  EXPECT_EQ(p["topology_sha256"], "ab");
  EXPECT_EQ(p["simulator_version"], "0.22.0");
  EXPECT_EQ(p["simulator_build"], "0123456789abcdef");
  EXPECT_EQ(p["run_ended"], true);
  // The window of the figures: the end-of-run event ends it.
  EXPECT_EQ(p["since_s"], 0.0);
  // No set_until was called, so the end comes from the run_end event at 11 s.
  EXPECT_EQ(p["until_s"], 11.0);
  EXPECT_EQ(j["run"]["end_s"], 11.0);
  const std::string csv = a.csv();
  // rfind with position 0 matches only at the very start of the text. The argument with a blank in
  // it is quoted as in a shell, so that the command line can be pasted back.
  EXPECT_EQ(csv.rfind("# schema: lumetra-energy 2\n# source: recording run.rec\n# seed: 7\n"
                      "# command_line: varnel -p '-rf=my links.nss' 3\n",
                      0),
            0u)
      << csv;
  EXPECT_NE(csv.find("# since_s: 0.0\n# until_s: 11.0\n# run_ended: true\nmote,seconds,"), std::string::npos) << csv;

  // A log: no run info, so the run's fields are null; the completion line
  // says that the run reached its end, and without it nothing does.
  const std::string log(kHandLog);
  // Ends right after the newline of the last power line, so that line is whole and still counts.
  const std::string cut = log.substr(0, log.find("Simulation of"));
  for (const bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed" : "no completion line");
    EnergyAccount l(hand_model());
    l.provenance().set_source("log run.out");
    std::istringstream in(completed ? log : cut);
    std::string warnings;
    lumetra::feed_log(l, in, "run.out", warnings);
    const nlohmann::json k = nlohmann::json::parse(l.json());
    EXPECT_EQ(k["schema"]["name"], "lumetra-energy");
    for (const char* key : {"seed", "command_line", "motes", "radio", "topology", "topology_sha256", "sample_interval",
                            "simulator_version", "simulator_build"}) {
      // `k` is const, so [] cannot add a missing key: the field has to be there, holding null.
      EXPECT_TRUE(k["provenance"][key].is_null()) << key;
    }
    EXPECT_EQ(k["provenance"]["source"], "log run.out");
    EXPECT_EQ(k["provenance"]["run_ended"], completed);
    EXPECT_EQ(k["provenance"]["since_s"], 0.0);
    EXPECT_EQ(k["provenance"]["until_s"], 11.0);  // its last power line
    EXPECT_NE(l.csv().find("# seed: null\n"), std::string::npos);
  }
}
