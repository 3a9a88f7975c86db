/*
 * Turns a simulator's power lines and LED events into the energy each mote used, in joules. Input
 * comes either as decoded events through add_event or as lines of standard output through feed_log
 * and add_output_line; both hand power lines to parse_power_line and then to EnergyAccount::add.
 * The account keeps the present state of each mote and the tick of its last change, and advance
 * charges the time between changes to the state that held during it. Times of one mote must
 * therefore not run backwards. Volts and milliamps from the EnergyModel come in when figures() is
 * asked for, and table, csv and json are three renderings of those rows.
 */
#include "tools/lumetra/lumetra_energy.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tools/lumetra/lumetra_format.h"

namespace lumetra {

namespace {

// Mote numbers run from 0 to 999. The limit also bounds the vector of motes, which grows to the
// highest number seen.
constexpr int kMaxMotes = 1000;
constexpr size_t kMaxModelBytes = 1 << 20;

// The shipped model file, tools/lumetra/energy_model.txt, byte for byte.
const char kDefaultModel[] = R"MODEL(# Energy model of `lumetra energy`: typical figures for a low-power sensor
# mote (an 8-bit microcontroller at 4 MHz, a sub-GHz FSK radio, three LEDs,
# a light sensor) on a 3 V supply. Copy this file, change the figures and
# pass it with --model FILE. Every figure must be given, none may be
# negative; '#' starts a comment.

voltage_V          3.0     # supply voltage, volts (above 0)

cpu_mA             5.0     # CPU, all the time the mote is on

radio_rx_mA        7.0     # radio receiving, or started and listening
radio_tx_mA       10.0     # radio transmitting (about 0 dBm)
radio_off_mA       0.001   # radio switched off (sleep)

led_mA             2.0     # each lit LED

adc_on_mA          0.0     # converter switched on, between conversions
adc_sample_mA      1.0     # converter during a conversion
adc_sample_ms      0.1     # time one conversion takes, milliseconds

sensor_mA          0.5     # sensor powered for a reading
sensor_sample_ms  10.0     # time a sensor is powered per reading (warm-up
                           # and conversion), milliseconds
)MODEL";

// Ties a name in the model file to its member, so that parsing, the error messages and the JSON
// output work from one table.
struct Field {
  const char* name;
  double EnergyModel::*member;
};

// A figure missing from this table would be neither accepted nor demanded by parse, nor written by
// json. The order here is the order of the JSON keys and of the search for missing figures.
constexpr Field kFields[] = {
    {"voltage_V", &EnergyModel::voltage_V},
    {"cpu_mA", &EnergyModel::cpu_mA},
    {"radio_rx_mA", &EnergyModel::radio_rx_mA},
    {"radio_tx_mA", &EnergyModel::radio_tx_mA},
    {"radio_off_mA", &EnergyModel::radio_off_mA},
    {"led_mA", &EnergyModel::led_mA},
    {"adc_on_mA", &EnergyModel::adc_on_mA},
    {"adc_sample_mA", &EnergyModel::adc_sample_mA},
    {"adc_sample_ms", &EnergyModel::adc_sample_ms},
    {"sensor_mA", &EnergyModel::sensor_mA},
    {"sensor_sample_ms", &EnergyModel::sensor_sample_ms},
};

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts the text to 64 bytes so that a long or garbled input line cannot swamp the error message.
std::string in_quotes(std::string_view s) { return "\"" + one_line(s.substr(0, 64)) + "\""; }

bool parse_figure(std::string_view text, double& out) {
  // Decimal only: strtod would also take hexadecimal and "inf".
  if (text.empty() || text.size() > 64 || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return false;
  }
  // strtod needs a terminating null, which a view does not promise, hence the copy.
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be used up: "1.2.3" stops at the second point and "5e" before the e, and
  // both are refused. ERANGE catches figures too large for a double. `out` keeps its old value on
  // failure.
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Decimal digits only, at most `max`.
bool parse_count(std::string_view text, uint64_t max, uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum in the loop
  // cannot overflow before it is compared with `max`.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// A run of blanks and tabs counts as one separator, so the aligned columns of a model file split
// into plain words. The views point into `s`.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// A line of standard output without what the debug output puts before a
// message: blanks and tabs (a message that ends in "\n\t", as the am mode's
// do, leaves a tab at the start of the next line), then the node prefix
// "%i: ", if it has one.
std::string_view without_node_prefix(std::string_view line) {
  while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
  size_t i = 0;
  // A minus sign is taken as part of the node number, so "-1: " is stripped as well.
  if (i < line.size() && line[i] == '-') ++i;
  const size_t digits = i;
  while (i < line.size() && i < 12 && line[i] >= '0' && line[i] <= '9') ++i;
  // Number and ": " must both be there, or the line stays as it is after the blanks. For "12:
  // POWER: Mote 12 ..." the digits end at 2 and four characters go, which leaves the text starting
  // at "POWER".
  if (i > digits && line.substr(i, 2) == ": ") line.remove_prefix(i + 2);
  return line;
}

double secs(int64_t ticks) { return static_cast<double>(ticks) / TICKS_PER_SECOND; }

// `format` must hold exactly one conversion, for a double. Text beyond 63 characters is cut off by
// snprintf.
std::string number(double v, const char* format) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Model

EnergyModel EnergyModel::parse(std::string_view text, const std::string& name) {
  // Reads the text line by line and stops at the first error with `name` and the line number in
  // front. The loop checks what is given, the pass after it checks that nothing is lacking, so a
  // returned model has every figure set from the text.
  EnergyModel m;
  // Line numbers start at 1, which leaves 0 free to mean not given.
  std::array<int, std::size(kFields)> given_on{};  // line of each figure, 0: not given
  int line_no = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a line end this moves past the size of the text and ends the loop.
    at = end + 1;
    ++line_no;
    const std::string where = name + ":" + std::to_string(line_no) + ": ";
    // The comment goes before the words are counted; otherwise "led_mA 2.0 # each lit LED" would
    // have more than two words. A line that is all comment becomes empty and is skipped.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> words = split_blanks(trim(line));
    if (words.empty()) continue;
    if (words.size() != 2) {
      throw Error(where + "expected a name and a figure, as in \"radio_rx_mA 7.0\", not " + in_quotes(trim(line)));
    }
    size_t f = 0;
    while (f < std::size(kFields) && words[0] != kFields[f].name) ++f;
    if (f == std::size(kFields)) {
      std::string known;
      for (const Field& k : kFields) known += std::string(known.empty() ? "" : ", ") + k.name;
      throw Error(where + "unknown figure " + in_quotes(words[0]) + " (known: " + known + ")");
    }
    // A second figure is refused rather than replacing the first, so a copied model with a
    // leftover line does not change the result unnoticed.
    if (given_on[f] != 0) {
      throw Error(where + kFields[f].name + " is given twice (first on line " + std::to_string(given_on[f]) + ")");
    }
    double v = 0;
    if (!parse_figure(words[1], v))
      throw Error(where + "the figure of " + kFields[f].name + ", " + in_quotes(words[1]) + ", is not a number");
    if (v < 0) throw Error(where + kFields[f].name + " must not be negative, not " + std::string(words[1]));
    // Zero is fine for a current or a time, but a supply of 0 V would make every energy zero.
    if (kFields[f].member == &EnergyModel::voltage_V && v == 0) throw Error(where + "voltage_V must be above 0");
    m.*(kFields[f].member) = v;
    given_on[f] = line_no;
  }
  for (size_t f = 0; f < std::size(kFields); ++f) {
    if (given_on[f] == 0) throw Error(name + ": no figure for " + kFields[f].name);
  }
  return m;
}

EnergyModel EnergyModel::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read the model file " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  // The last read usually falls short and sets the fail state, yet its bytes are in the buffer, so
  // gcount decides as well. A file of 5000 bytes comes as 4096 and then 904; the next read gives 0
  // and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each block, so a huge or endless file is given up at most one block past the
    // limit.
    if (text.size() > kMaxModelBytes) throw Error(path + ": too large for a model file (over 1 MiB)");
  }
  if (in.bad()) throw Error("cannot read the model file " + path + ": " + std::strerror(errno));
  return parse(text, path);
}

const std::string& EnergyModel::default_text() {
  static const std::string text = kDefaultModel;
  return text;
}

EnergyModel EnergyModel::defaults() {
  // The built-in text goes through the same parser as a user's file, once, at the first call. An
  // edit to that text that breaks the format shows up as an Error here.
  static const EnergyModel m = parse(default_text(), "the built-in model");
  return m;
}

// ---------------------------------------------------------------------------
// Power lines

bool parse_seconds(std::string_view text, int64_t& ticks) {
  double v = 0;
  // The bound of 9.2e18 ticks lies just under the largest int64_t, about 9.22e18, so llround
  // cannot overflow. `ticks` is left alone on failure.
  if (!parse_figure(text, v) || v < 0 || v * TICKS_PER_SECOND >= 9.2e18) return false;
  ticks = std::llround(v * TICKS_PER_SECOND);
  return true;
}

// Samples of these ports are charged for powering a sensor on top of the conversion; samples of
// other ports cost the conversion alone.
bool is_sensor_port(int port) { return (port >= 1 && port <= 6) || port == 8; }

// Text without the mark is NotPower, which callers may pass over; text with the mark that does not
// parse is Malformed, which they report. `out` is written for Power only and `why`, which may be
// null, for Malformed only.
LineStatus parse_power_line(std::string_view text, PowerLine& out, std::string* why) {
  static constexpr std::string_view kMark = "POWER: Mote ";
  if (text.substr(0, kMark.size()) != kMark) return LineStatus::NotPower;
  const auto bad = [&](const std::string& what) {
    if (why != nullptr) *why = what;
    return LineStatus::Malformed;
  };
  // The simulator separates the words with single blanks and ends some
  // lines with a blank before the line end.
  std::string_view rest = text.substr(kMark.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
  std::vector<std::string_view> w;
  // Each single blank separates, so two in a row give an empty word and the line fails to match
  // below. "POWER: Mote 3 RADIO_STATE TX at 1200" gives the words 3, RADIO_STATE, TX, at and 1200.
  // At least one word is pushed, even from empty text, so w[0] exists.
  for (size_t at = 0;;) {
    const size_t sp = rest.find(' ', at);
    w.push_back(rest.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  uint64_t mote = 0;
  if (!parse_count(w[0], kMaxMotes - 1, mote)) return bad("the mote number " + in_quotes(w[0]) + " is not 0 to 999");
  // Four words are the least possible: mote, one state word, "at" and the time. The test also
  // keeps the range taken for `what` below valid.
  if (w.size() < 4 || w[w.size() - 2] != "at") return bad("it does not end with \"at TIME\"");
  uint64_t time = 0;
  if (!parse_count(w.back(), INT64_MAX, time)) return bad("the time " + in_quotes(w.back()) + " is not a tick count");
  PowerLine l;
  l.mote = static_cast<int>(mote);
  l.time = static_cast<int64_t>(time);
  const std::vector<std::string_view> what(w.begin() + 1, w.end() - 2);
  const auto is = [&](std::initializer_list<std::string_view> words) {
    // The sizes are compared first, so a state with extra words does not pass for a shorter one,
    // and std::equal does not run past the end of `what`.
    return what.size() == words.size() && std::equal(words.begin(), words.end(), what.begin());
  };
  using K = PowerLine::Kind;
  if (is({"RADIO_STATE", "ON"})) {
    l.kind = K::RadioOn;
  } else if (is({"RADIO_STATE", "OFF"})) {
    l.kind = K::RadioOff;
  } else if (is({"RADIO_STATE", "RX"})) {
    l.kind = K::RadioRx;
  } else if (is({"RADIO_STATE", "TX"})) {
    l.kind = K::RadioTx;
  } else if (is({"ADC", "ON"})) {
    l.kind = K::AdcOn;
  } else if (is({"ADC", "DATA_READY"})) {
    l.kind = K::AdcDataReady;
  } else if (is({"LED_STATE", "GREEN_OFF"})) {
    l.kind = K::GreenOff;
  } else if (is({"LED_STATE", "YELLOW_OFF"})) {
    l.kind = K::YellowOff;
  } else if (what.size() == 4 && what[0] == "ADC" && what[1] == "SAMPLE" && what[2] == "PORT") {
    uint64_t port = 0;
    if (!parse_count(what[3], 255, port)) return bad("the ADC port " + in_quotes(what[3]) + " is not 0 to 255");
    l.kind = K::AdcSample;
    l.port = static_cast<int>(port);
  } else if (what.size() == 2 && what[0] == "CPU_CYCLES") {
    // The count is checked for form but not kept, since the account charges the CPU by time and
    // not by cycles.
    double cycles = 0;
    if (!parse_figure(what[1], cycles)) return bad("the cycle count " + in_quotes(what[1]) + " is not a number");
    l.kind = K::CpuCycles;
  } else {
    std::string words;
    for (std::string_view x : what) words += (words.empty() ? "" : " ") + std::string(x);
    return bad("unknown power state " + in_quotes(words));
  }
  out = l;
  return LineStatus::Power;
}

// ---------------------------------------------------------------------------
// Account

void EnergyAccount::saw_time(int64_t t) {
  // The first time seen opens the window, unless the start was set beforehand, as feed_log does
  // through start_at_zero.
  if (!started_) start_ = t, started_ = true;
  if (!any_time_ || t > last_time_) last_time_ = t;
  any_time_ = true;
}

int64_t EnergyAccount::end() const {
  // A set limit is the end even when the log stops earlier; the last state of each mote is then
  // taken to hold up to the limit.
  if (until_) return *until_;
  return any_time_ ? std::max(last_time_, start()) : start();
}

// A limit that lies before the start gives 0 seconds and not a negative length. The outputs test
// for 0 before they divide.
double EnergyAccount::seconds() const { return std::max(0.0, secs(end() - start())); }

EnergyAccount::Mote& EnergyAccount::mote(int id) {
  // Growing the vector may move its elements, so a reference from an earlier call must not be kept
  // across a call with a higher number. `id` must not be negative, as the cast would turn it into
  // a huge size.
  if (static_cast<size_t>(id) >= motes_.size()) motes_.resize(static_cast<size_t>(id) + 1);
  return motes_[static_cast<size_t>(id)];
}

// Charges the ticks since the last change to the states the mote is in now. It must run before a
// state is altered, or the elapsed time would go to the new state.
void EnergyAccount::advance(Mote& m, int64_t t) {
  const int64_t dt = t - m.last;
  if (dt <= 0) return;
  m.last = t;
  // Stands before the test of `on` because a stopped mote still draws the radio's off current. The
  // CPU, LEDs and converter are charged only while the mote is on.
  if (m.radio == Radio::Off) m.off_ticks += dt;
  if (!m.on) return;
  m.on_ticks += dt;
  if (m.radio == Radio::Rx) m.rx_ticks += dt;
  if (m.radio == Radio::Tx) m.tx_ticks += dt;
  if (m.adc_on) m.adc_on_ticks += dt;
  // Counts LED ticks summed over the lit LEDs: with red and yellow lit (mask 5) for 100 ticks, 200
  // are added.
  m.led_ticks += dt * std::popcount(m.leds);
}

// Brings a mote up to `time` and returns it ready to be altered. The result is null for a time
// after the limit, and the pointer holds until the vector of motes grows.
EnergyAccount::Mote* EnergyAccount::change(int id, int64_t time) {
  if (until_ && time > *until_) return nullptr;
  Mote& m = mote(id);
  // A mote counts as on from its first line or LED event. Setting `last` to that time means that
  // nothing before it is charged.
  if (!m.seen) {
    m.seen = true;
    m.on = true;
    m.last = time;
  } else if (time < m.last) {
    throw Error("a power line of mote " + std::to_string(id) + " at " + format_time(time) + " comes after one at " +
                format_time(m.last) + " (are two runs in one log?)");
  }
  advance(m, time);
  return &m;
}

void EnergyAccount::add(const PowerLine& l) {
  // Counts lines after the limit too, so the number in the JSON output covers the whole log and
  // not just the window.
  ++power_lines_;
  if (until_ && l.time > *until_) return;
  saw_time(l.time);
  using K = PowerLine::Kind;
  // Such a line moves the end of the window but leaves the mote alone, and does not make it count
  // as seen.
  if (l.kind == K::CpuCycles) return;
  // Cannot be null here, because times after the limit have already returned above.
  Mote* m = change(l.mote, l.time);
  // A restart begins with ADC ON and RADIO_STATE ON; other lines of a mote
  // that is off come from work it had under way when it stopped, and do not
  // turn it on.
  if (l.kind == K::AdcOn || l.kind == K::RadioOn) m->on = true;
  if (!m->on) return;
  switch (l.kind) {
    // A radio that has started is listening, which the model charges at the receiving current.
    case K::RadioOn:
    case K::RadioRx:
      m->radio = Radio::Rx;
      break;
    case K::RadioTx:
      m->radio = Radio::Tx;
      break;
    // Radio off is taken as the whole mote stopping, so the converter and the LEDs go off with it.
    // Until the next ADC ON or RADIO_STATE ON, later lines of the mote are dropped by the test
    // above.
    case K::RadioOff:
      m->radio = Radio::Off;
      m->on = false;
      m->adc_on = false;
      m->leds = 0;
      break;
    case K::AdcOn:
      m->adc_on = true;
      break;
    // Samples are counted and not timed; figures_of multiplies them by the model's time per
    // conversion. That is why DATA_READY changes nothing below.
    case K::AdcSample:
      ++m->samples;
      if (is_sensor_port(l.port)) ++m->sensor_samples;
      break;
    case K::GreenOff:
      // The LED mask has red as 1, green as 2 and yellow as 4, as add_event packs it. With all
      // three lit, 7 becomes 5 here.
      m->leds &= static_cast<uint8_t>(~2u);
      break;
    case K::YellowOff:
      m->leds &= static_cast<uint8_t>(~4u);
      break;
    case K::AdcDataReady:
    case K::CpuCycles:
      break;
  }
}

void EnergyAccount::set_leds(int id, int64_t time, uint8_t leds) {
  if (Mote* m = change(id, time)) m->leds = leds & 7u;
}

void EnergyAccount::add_event(const EventMessage& msg) {
  const GuiMsg& h = msg.header;
  // Comes before the limit is tested, so the provenance takes in every event of the log, even
  // those after the window.
  provenance_.add(msg);
  if (until_ && h.time > *until_) return;
  if (h.msgType == AM_VARNELINITEVENT) {
    VarnelInitEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
      const int32_t n = ev.numMotes;
      // The count sizes the list of rows in figures(), so a negative or huge number from the log
      // is brought into 0 to 1000.
      mote_count_ = std::clamp(n, 0, kMaxMotes);
    }
  } else if (h.msgType == AM_DEBUGMSGEVENT) {
    DebugMsgEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
      PowerLine l;
      std::string why;
      const std::string_view text(ev.debugMessage);
      const LineStatus st = parse_power_line(text, l, &why);
      if (st == LineStatus::Malformed) {
        throw Error("malformed power line (" + why + ") in the debug message of mote " + std::to_string(h.moteID) +
                    " at " + format_time(h.time) + ": " + in_quotes(trim(text)));
      }
      if (st == LineStatus::Power) add(l);
    }
  } else if (h.msgType == AM_LEDEVENT && h.moteID < kMaxMotes) {
    // The mote number was tested in the condition above because mote() grows the vector up to it.
    // Power lines get the same limit from parse_power_line.
    LedEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
      set_leds(h.moteID, h.time, static_cast<uint8_t>(ev.red | (ev.green << 1) | (ev.yellow << 2)));
    }
  }
  // Events without any effect on power still carry the window forward, so a quiet stretch at the
  // end of a log is charged.
  saw_time(h.time);
}

// Takes one line of standard output, which may hold anything. Power lines go to add, the closing
// message gives the number of motes, and other text is ignored.
void EnergyAccount::add_output_line(std::string_view line) {
  const std::string_view text = without_node_prefix(line);
  PowerLine l;
  std::string why;
  const LineStatus st = parse_power_line(text, l, &why);
  // A line that has the power mark but does not parse is an error and not skipped, since a lost
  // state change would falsify all later time of that mote.
  if (st == LineStatus::Malformed) throw Error("malformed power line (" + why + "): " + in_quotes(trim(line)));
  if (st == LineStatus::Power) {
    add(l);
    return;
  }
  int n = 0;
  char tail = 0;
  const std::string s(trim(line).substr(0, 80));
  // Two conversions mean that the text matched up to the character after "completed". That
  // character and the last one of the line must both be full stops, so "completed." and
  // "completed..." pass while "completed, 3 left" does not. The result of sscanf is tested first,
  // so back() is not called on an empty string.
  if (std::sscanf(s.c_str(), "Simulation of %d motes completed%c", &n, &tail) == 2 && tail == '.' && s.back() == '.') {
    mote_count_ = std::clamp(n, 0, kMaxMotes);
    // The simulator prints it once the run reached its time limit: the
    // log's end-of-run event.
    EventMessage end;
    end.header.msgType = AM_VARNELENDEVENT;
    provenance_.add(end);
  }
}

EnergyAccount::Figures EnergyAccount::figures_of(const Mote& state, int id) const {
  // Works on a copy, so asking for figures does not alter the account and lines may still be added
  // afterwards.
  Mote m = state;
  // Charges the state that is still open at the end of the window. A mote that was never seen has
  // no starting time to count from and keeps its zeros.
  if (m.seen) advance(m, end());
  Figures f;
  f.mote = id;
  f.on_s = secs(m.on_ticks);
  f.radio_rx_s = secs(m.rx_ticks);
  f.radio_tx_s = secs(m.tx_ticks);
  f.radio_off_s = secs(m.off_ticks);
  f.led_s = secs(m.led_ticks);
  f.adc_on_s = secs(m.adc_on_ticks);
  f.samples = m.samples;
  f.sensor_samples = m.sensor_samples;
  // volts × milliamps × seconds / 1000 = joules
  const double v = model_.voltage_V / 1000;
  // With `v` already divided by 1000, the product is in joules: 3 V and 5 mA over 100 s give 0.003
  // × 5 × 100 = 1.5 J.
  f.cpu_J = v * model_.cpu_mA * f.on_s;
  f.radio_rx_J = v * model_.radio_rx_mA * f.radio_rx_s;
  f.radio_tx_J = v * model_.radio_tx_mA * f.radio_tx_s;
  f.radio_off_J = v * model_.radio_off_mA * f.radio_off_s;
  f.leds_J = v * model_.led_mA * f.led_s;
  // The conversions come on top of the current of the switched-on converter. Their time is in
  // milliseconds, hence the division: 1000 samples of 0.1 ms at 1 mA are 0.1 mA s, or 0.0003 J at
  // 3 V.
  f.adc_J = v * (model_.adc_on_mA * f.adc_on_s +
                 model_.adc_sample_mA * static_cast<double>(f.samples) * model_.adc_sample_ms / 1000);
  // The same conversion from milliseconds: 100 readings of 10 ms at 0.5 mA are 0.5 mA s, or 0.0015
  // J at 3 V.
  f.sensor_J = v * model_.sensor_mA * static_cast<double>(f.sensor_samples) * model_.sensor_sample_ms / 1000;
  return f;
}

std::vector<EnergyAccount::Figures> EnergyAccount::figures() const {
  // The larger of the two numbers is used, so motes that wrote no power line still get a row of
  // zeros, and motes beyond the announced count are not lost.
  const size_t n = std::max(motes_.size(), static_cast<size_t>(mote_count_));
  std::vector<Figures> out;
  Figures all;
  for (size_t id = 0; id < n; ++id) {
    const Figures f = figures_of(id < motes_.size() ? motes_[id] : Mote{}, static_cast<int>(id));
    // A figure added to Figures must be summed here too, or the row for all motes would show it as
    // unset.
    all.on_s += f.on_s;
    all.radio_rx_s += f.radio_rx_s;
    all.radio_tx_s += f.radio_tx_s;
    all.radio_off_s += f.radio_off_s;
    all.led_s += f.led_s;
    all.adc_on_s += f.adc_on_s;
    all.samples += f.samples;
    all.sensor_samples += f.sensor_samples;
    all.cpu_J += f.cpu_J;
    all.radio_rx_J += f.radio_rx_J;
    all.radio_tx_J += f.radio_tx_J;
    all.radio_off_J += f.radio_off_J;
    all.leds_J += f.leds_J;
    all.sensor_J += f.sensor_J;
    all.adc_J += f.adc_J;
    out.push_back(f);
  }
  // The sum has to be the last row: json takes the last one as the network and those before it as
  // motes.
  out.push_back(all);
  return out;
}

// ---------------------------------------------------------------------------
// Output

namespace {

// One entry drives the heading and the value together, so they cannot drift apart. `get` is a
// plain function pointer, so the lambdas must not capture anything.
struct Column {
  const char* csv;    // CSV and JSON name
  const char* title;  // table heading
  double (*get)(const EnergyAccount::Figures&);
};

// The energy columns, in the order of every output.
const Column kEnergy[] = {
    {"cpu_J", "cpu", [](const EnergyAccount::Figures& f) { return f.cpu_J; }},
    {"radio_rx_J", "radio rx", [](const EnergyAccount::Figures& f) { return f.radio_rx_J; }},
    {"radio_tx_J", "radio tx", [](const EnergyAccount::Figures& f) { return f.radio_tx_J; }},
    {"radio_off_J", "radio off", [](const EnergyAccount::Figures& f) { return f.radio_off_J; }},
    {"leds_J", "leds", [](const EnergyAccount::Figures& f) { return f.leds_J; }},
    {"sensor_J", "sensor", [](const EnergyAccount::Figures& f) { return f.sensor_J; }},
    {"adc_J", "adc", [](const EnergyAccount::Figures& f) { return f.adc_J; }},
    {"total_J", "total", [](const EnergyAccount::Figures& f) { return f.total_J(); }},
};

const Column kTimes[] = {
    {"on_s", "on", [](const EnergyAccount::Figures& f) { return f.on_s; }},
    {"radio_rx_s", "radio rx", [](const EnergyAccount::Figures& f) { return f.radio_rx_s; }},
    {"radio_tx_s", "radio tx", [](const EnergyAccount::Figures& f) { return f.radio_tx_s; }},
    {"radio_off_s", "radio off", [](const EnergyAccount::Figures& f) { return f.radio_off_s; }},
    {"led_s", "leds lit", [](const EnergyAccount::Figures& f) { return f.led_s; }},
    {"adc_on_s", "adc on", [](const EnergyAccount::Figures& f) { return f.adc_on_s; }},
};

std::string mote_name(const EnergyAccount::Figures& f) { return f.mote < 0 ? "all" : std::to_string(f.mote); }

}  // namespace

std::string EnergyAccount::table() const {
  const std::vector<Figures> rows = figures();
  const double s = seconds();
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "Energy from %s to %s (%.1f simulated seconds) at %g V:\n",
                format_time(start()).c_str(), format_time(end()).c_str(), s, model_.voltage_V);
  out += line;
  // Writes one table of energies, every value times `scale`. It shares the buffer `line` and the
  // string `out` with the function around it.
  const auto block = [&](const char* heading, const auto& columns, double scale, const char* format) {
    out += heading;
    out += "  mote";
    // Headings are padded to 12 characters, the width of a value in the format " %11.6f". A title
    // must not be longer than 12, as the unsigned subtraction would wrap around.
    for (const Column& c : columns) out += std::string(12 - std::strlen(c.title), ' ') + c.title;
    out += "\n";
    for (const Figures& f : rows) {
      std::snprintf(line, sizeof line, "%6s", mote_name(f).c_str());
      out += line;
      for (const Column& c : columns) out += number(c.get(f) * scale, format);
      out += "\n";
    }
  };
  block("Joules over the run:\n", kEnergy, 1.0, " %11.6f");
  if (s > 0) {
    // Scales the window to an hour: over 600 s the factor is 6, so 0.5 J becomes 3 J per hour. The
    // test above keeps out a division by zero.
    block("Joules per simulated hour:\n", kEnergy, 3600 / s, " %11.6f");
  } else {
    out += "Joules per simulated hour: not known (the window is empty)\n";
  }
  out += "Seconds in each state (leds lit: summed over the LEDs), and ADC samples:\n";
  out += "  mote";
  for (const Column& c : kTimes) out += std::string(12 - std::strlen(c.title), ' ') + c.title;
  out += "     samples  sensor smp.\n";
  for (const Figures& f : rows) {
    std::snprintf(line, sizeof line, "%6s", mote_name(f).c_str());
    out += line;
    for (const Column& c : kTimes) out += number(c.get(f), " %11.3f");
    // The two counts are whole numbers and so are not among the columns of kTimes, whose getters
    // return double. The widths 12 and 13 match the headings written above.
    std::snprintf(line, sizeof line, " %11llu %12llu\n", static_cast<unsigned long long>(f.samples),
                  static_cast<unsigned long long>(f.sensor_samples));
    out += line;
  }
  out += "(\"all\": the sum over the motes)\n";
  return out;
}

Provenance EnergyAccount::provenance_of_window() const {
  // The window is set on a copy at output time, because its end may still move while events are
  // being added.
  Provenance p = provenance_;
  p.set_window(secs(start()), secs(end()));
  return p;
}

std::string EnergyAccount::csv() const {
  const double s = seconds();
  std::string out = provenance_of_window().csv_comments(kSchemaName, kSchemaVersion);
  out += "mote,seconds";
  for (const Column& c : kTimes) out += std::string(",") + c.csv;
  out += ",samples,sensor_samples";
  for (const Column& c : kEnergy) out += std::string(",") + c.csv;
  // The rates repeat the energy columns in the same order, with the suffix "_per_h" on the names.
  // The rows below must follow the same sequence of loops as this header.
  for (const Column& c : kEnergy) out += std::string(",") + c.csv + "_per_h";
  out += "\n";
  for (const Figures& f : figures()) {
    out += mote_name(f) + "," + number(s, "%.9g");
    for (const Column& c : kTimes) out += "," + number(c.get(f), "%.9g");
    out += "," + std::to_string(f.samples) + "," + std::to_string(f.sensor_samples);
    for (const Column& c : kEnergy) out += "," + number(c.get(f), "%.9g");
    // With an empty window the rate is unknown and the cell stays empty; the comma is still
    // written, so the row keeps its number of columns.
    for (const Column& c : kEnergy) out += "," + (s > 0 ? number(c.get(f) * 3600 / s, "%.9g") : std::string());
    out += "\n";
  }
  return out;
}

std::string EnergyAccount::json() const {
  // Keys in the order of the CSV columns.
  using json = nlohmann::ordered_json;
  const double s = seconds();
  const auto row = [&](const Figures& f) {
    // The mote is a number in the rows of single motes and the string "all" in the row of the sum,
    // so a reader of the JSON must expect both types.
    json r = {{"mote", f.mote < 0 ? json("all") : json(f.mote)}, {"seconds", s}};
    for (const Column& c : kTimes) r[c.csv] = c.get(f);
    r["samples"] = f.samples;
    r["sensor_samples"] = f.sensor_samples;
    for (const Column& c : kEnergy) r[c.csv] = c.get(f);
    for (const Column& c : kEnergy)
      r[std::string(c.csv) + "_per_h"] = s > 0 ? json(c.get(f) * 3600 / s) : json(nullptr);
    return r;
  };
  const std::vector<Figures> rows = figures();
  json motes = json::array();
  // Stops one short of the end, because the last row is the sum and goes under "network". Writing
  // `i + 1 < size` avoids the wrap-around that `size - 1` would have with an empty list.
  for (size_t i = 0; i + 1 < rows.size(); ++i) motes.push_back(row(rows[i]));
  json model = json::object();
  // Every figure of the model is written out, so the energies can be worked out again from the
  // output alone.
  for (const Field& f : kFields) model[f.name] = model_.*(f.member);
  const json j = {{"schema", json(Provenance::schema(kSchemaName, kSchemaVersion))},
                  {"provenance", json(provenance_of_window().json())},
                  {"run",
                   {{"motes", static_cast<int>(rows.size()) - 1},
                    {"start_s", secs(start())},
                    {"end_s", secs(end())},
                    {"seconds", s},
                    {"power_lines", power_lines_}}},
                  {"model", std::move(model)},
                  {"motes", std::move(motes)},
                  {"network", row(rows.back())}};
  return j.dump(1) + "\n";
}

// ---------------------------------------------------------------------------
// Log

uint64_t feed_log(EnergyAccount& account, std::istream& in, const std::string& name, std::string& warnings) {
  // Must come before the first line is added; otherwise the window would open at the first power
  // line instead of at time zero.
  account.start_at_zero();
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    // The simulator ends every line; a power line without a line end was cut
    // off (a killed run), and its time may be cut too.
    if (in.eof()) {
      PowerLine l;
      // Malformed counts here as well as Power, since the cut itself may have spoilt the line. An
      // unfinished line that is not a power line goes on to add_output_line as usual.
      if (parse_power_line(without_node_prefix(line), l) != LineStatus::NotPower) {
        warnings += name + ":" + std::to_string(n) + ": left out the cut-off last line " + in_quotes(trim(line)) + "\n";
        break;
      }
    }
    try {
      account.add_output_line(line);
    } catch (const Error& e) {
      // The account knows nothing of files, so the log's name and line number are put in front of
      // its message here.
      throw Error(name + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  // The loop ends in the same way at the end of the file and on a read error; this tells the two
  // apart, so that a partly read log is not taken for a whole one.
  if (in.bad()) throw Error("cannot read " + name + ": " + std::strerror(errno));
  // The number of lines read, including a cut-off last line that was left out.
  return n;
}

}  // namespace lumetra
