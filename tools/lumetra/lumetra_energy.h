// What `lumetra energy` makes of a run's power-state lines: the energy each
// mote spent, in joules, by component (CPU, radio receiving, transmitting and
// off, LEDs, sensor, ADC), over the accounting window and per simulated hour.
//
// The lines come either as the text of debug-message events ("POWER: Mote 3
// RADIO_STATE RX at 1234") or as lines of the simulator's standard output,
// which carry the node prefix ("3: POWER: Mote 3 RADIO_STATE RX at 1234"),
// sometimes after a tab that the previous message left.
// They tell only when a state changes, so the account follows each mote's
// state from line to line:
// - A mote is on from its first power line. RADIO_STATE OFF turns it off (in
//   this node image only stopping a mote stops its radio) until its next
//   ADC ON or RADIO_STATE ON, with which a restart begins; other lines in
//   between are left from work under way when it stopped and change
//   nothing. While it is on the CPU draws cpu_mA.
// - The radio draws nothing before its first line; RADIO_STATE ON (started,
//   mode not known yet) and RX count as receiving, TX as transmitting, OFF as
//   off, which draws radio_off_mA until the next radio line.
// - ADC ON switches the converter on (adc_on_mA while the mote is on); each
//   ADC SAMPLE PORT line is one conversion of adc_sample_ms at adc_sample_mA
//   (conversions take no simulated time) and, for a sensor port, one sensor
//   reading of sensor_sample_ms at sensor_mA. DATA_READY adds nothing.
// - LEDs are dark when a mote starts; LED_STATE GREEN_OFF and YELLOW_OFF
//   switch one off, LED events (event input only) set all three; each lit
//   LED draws led_mA while the mote is on.
// - A mote that goes off loses its ADC-on and LED state, as a restarted mote
//   begins with them cleared.
// - CPU_CYCLES lines (-cpuprof) only mark the time.
// Energy of a component = voltage_V × current × time in the state (or the
// per-sample time × samples); per hour = joules × 3600 / window seconds.
//
// The window: from the first event (event input) or time 0 (a log, which
// covers the run from its start) to the last event or power line, or to the
// time given with set_until; lines after that are left out. Everything here
// is pure: no I/O except feed_log's stream.
//
// Every output names its schema ("lumetra-energy", version 2) and the run's
// provenance: the simulator's run-info event and the end-of-run event, taken
// from the events; the source, set by the caller; the window. A log carries
// no run info, so the run's fields are null; its completion line stands for
// the end-of-run event.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_provenance.h"

namespace lumetra {

// The figures of an energy model: supply voltage, currents in milliamps,
// per-sample times in milliseconds.
struct EnergyModel {
  double voltage_V = 0;
  double cpu_mA = 0;
  double radio_rx_mA = 0;
  double radio_tx_mA = 0;
  double radio_off_mA = 0;
  double led_mA = 0;
  double adc_on_mA = 0;
  double adc_sample_mA = 0;
  double adc_sample_ms = 0;
  double sensor_mA = 0;
  double sensor_sample_ms = 0;

  // The model file's text: "name figure" lines, '#' comments, blank lines.
  // Every figure must be given once; an unknown name, a figure that is no
  // number, a negative figure (or a voltage of 0), a duplicate or a missing
  // figure is an Error "NAME:LINE: what" (or "NAME: what" for a missing one).
  static EnergyModel parse(std::string_view text, const std::string& name);
  // The file at `path`, parsed.
  static EnergyModel load(const std::string& path);
  // The built-in model: the text of default_text().
  static EnergyModel defaults();
  // The text of the shipped model file tools/lumetra/energy_model.txt.
  static const std::string& default_text();
};

// One power-state line.
struct PowerLine {
  enum class Kind {
    RadioOn,
    RadioOff,
    RadioRx,
    RadioTx,
    AdcOn,
    AdcSample,
    AdcDataReady,
    GreenOff,
    YellowOff,
    CpuCycles
  };
  Kind kind = Kind::RadioOn;
  int mote = 0;
  int64_t time = 0;  // ticks
  int port = 0;      // AdcSample
};

enum class LineStatus { NotPower, Power, Malformed };

// The text of a debug message without the node prefix. NotPower unless it
// begins with "POWER: Mote "; Malformed when such a text is none of the
// power lines (mote 0 to 999, time 0 or more, port 0 to 255), with `why`.
LineStatus parse_power_line(std::string_view text, PowerLine& out, std::string* why = nullptr);

// A time in seconds (a decimal number, 0 or more) as ticks, rounded to the
// nearest; false for anything else or a time beyond the 64-bit tick count.
bool parse_seconds(std::string_view text, int64_t& ticks);

// ADC ports read through a sensor: photo, temperature, microphone,
// accelerometer and magnetometer axes (1 to 6 and 8).
bool is_sensor_port(int port);

class EnergyAccount {
 public:
  explicit EnergyAccount(const EnergyModel& model) : model_(model) {}

  // Ends the window at `ticks`: later lines and events are left out.
  void set_until(int64_t ticks) { until_ = ticks; }
  // A log covers the run from time 0: the window starts there.
  void start_at_zero() { start_ = 0, started_ = true; }

  // One event: power lines in debug messages, LED events, the mote count of
  // the start-up event; every event's time moves the window's end. A
  // malformed power line or one earlier than its mote's previous line is an
  // Error.
  void add_event(const EventMessage& msg);
  // One line of the simulator's standard output (line end optional): power
  // lines with or without the node prefix, after blanks or tabs, the completion line's mote
  // count; other lines are ignored. Errors as add_event, without position.
  void add_output_line(std::string_view line);
  // One power line at its own time.
  void add(const PowerLine& line);

  uint64_t power_lines() const { return power_lines_; }

  // The run's provenance so far; set its source here. Its window is set by
  // every output to the account's own.
  Provenance& provenance() { return provenance_; }
  const Provenance& provenance() const { return provenance_; }
  static constexpr const char* kSchemaName = "lumetra-energy";
  static constexpr int kSchemaVersion = 2;

  struct Figures {
    int mote = -1;  // -1: all motes
    double on_s = 0, radio_rx_s = 0, radio_tx_s = 0, radio_off_s = 0, led_s = 0, adc_on_s = 0;
    uint64_t samples = 0, sensor_samples = 0;
    double cpu_J = 0, radio_rx_J = 0, radio_tx_J = 0, radio_off_J = 0, leds_J = 0, sensor_J = 0, adc_J = 0;
    double total_J() const { return cpu_J + radio_rx_J + radio_tx_J + radio_off_J + leds_J + sensor_J + adc_J; }
  };
  // Per mote (0 to the mote count - 1, or to the highest mote seen), then
  // the sum of all motes (times are mote-seconds).
  std::vector<Figures> figures() const;
  int64_t start() const { return started_ ? start_ : 0; }
  int64_t end() const;
  double seconds() const;  // window length, 0 when empty

  // A table for people; CSV (the schema and provenance as "# key: value"
  // lines, then a header, a row per mote and a row "all"); JSON (top-level
  // "schema", "provenance", "run", "model", "motes", "network").
  std::string table() const;
  std::string csv() const;
  std::string json() const;

 private:
  enum class Radio { Unknown, Rx, Tx, Off };
  struct Mote {
    bool seen = false;
    bool on = false;
    bool adc_on = false;
    uint8_t leds = 0;  // bit 0 red, 1 green, 2 yellow
    Radio radio = Radio::Unknown;
    int64_t last = 0;
    int64_t on_ticks = 0, rx_ticks = 0, tx_ticks = 0, off_ticks = 0, led_ticks = 0, adc_on_ticks = 0;
    uint64_t samples = 0, sensor_samples = 0;
  };

  void saw_time(int64_t t);
  Mote& mote(int id);
  // Brings `m` to time `t`, counting the time since its last line.
  static void advance(Mote& m, int64_t t);
  // A mote's state change at `time` (power line or LED event).
  Mote* change(int id, int64_t time);
  void set_leds(int id, int64_t time, uint8_t leds);
  Figures figures_of(const Mote& m, int id) const;
  Provenance provenance_of_window() const;

  EnergyModel model_;
  std::vector<Mote> motes_;
  int mote_count_ = 0;
  std::optional<int64_t> until_;
  bool started_ = false;
  int64_t start_ = 0;
  bool any_time_ = false;
  int64_t last_time_ = 0;
  uint64_t power_lines_ = 0;
  Provenance provenance_;
};

// Feeds every line of a standard-output log to `account`. An error names
// `name` and the line ("run.log:12: ..."); a cut-off last line (no line end)
// that is no whole power line is reported on `warnings` and left out.
// Returns the lines read.
uint64_t feed_log(EnergyAccount& account, std::istream& in, const std::string& name, std::string& warnings);

}  // namespace lumetra
