#include "tools/lumetra/lumetra_serve.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <optional>
#include <set>
#include <thread>

#include "types/sensing_messages.h"
#include "tools/lumetra/lumetra_commands.h"
#include "tools/lumetra/lumetra_http_gate.h"
#include "tools/lumetra/lumetra_network.h"
#include "tools/lumetra/lumetra_record.h"
#include "tools/lumetra/lumetra_topology.h"

namespace lumetra {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Updates to one browser: at most one per kUpdateInterval, the deliveries at
// most once per kDeliveryInterval, and a keep-alive comment when nothing
// changed for kKeepAlive.
constexpr auto kUpdateInterval = std::chrono::milliseconds(50);
constexpr auto kDeliveryInterval = std::chrono::seconds(1);
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr int kMaxStreams = 32;
constexpr size_t kMaxRequestBytes = 64 * 1024;
// How often the replay clock advances, and the most events one advance
// applies (so that a high speed never holds the lock for long).
constexpr auto kReplayTick = std::chrono::milliseconds(20);
constexpr size_t kReplayEventsPerTick = 200000;
constexpr double kMinReplaySpeed = 0.01;
constexpr double kMaxReplaySpeed = 100000;
// The light sensor's largest value, which the page's slider reaches too.
constexpr uint64_t kMaxLight = 1023;

// While paused, how often the bridge looks whether the simulator went.
constexpr auto kPausePoll = std::chrono::milliseconds(200);

// Bytes that are not valid UTF-8 are replaced in the output; with the library's default handler,
// dump would throw on them.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// True when the peer on `fd` closed the connection or sent something: a
// simulator that waits for an acknowledgement sends nothing else.
bool connection_ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A request the page got wrong: HTTP status and the message it shows.
struct RequestError {
  // Not derived from std::exception, so a handler that calls Session::command has to catch it by
  // its own type. The code uses 400 for a malformed request, 409 for one that does not fit the
  // current mode or state, and 502 when the exchange with the simulator fails.
  int status;
  std::string message;
};

[[noreturn]] void bad_request(const std::string& message) { throw RequestError{400, message}; }

// Reads a required whole number from 0 to max. A JSON number written with a fraction or exponent,
// such as 3.0, is stored as a float and refused.
uint64_t uint_field(const json& body, const char* name, uint64_t max) {
  const auto it = body.find(name);
  if (it == body.end()) bad_request(std::string("\"") + name + "\" is missing");
  // The sign is tested before the value is read as unsigned: -1 read as uint64_t would be
  // 18446744073709551615. The order of the three tests also keeps get() from being called on a
  // value that is not a number.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0) || it->get<uint64_t>() > max) {
    bad_request(std::string("\"") + name + "\" must be a whole number from 0 to " + std::to_string(max));
  }
  return it->get<uint64_t>();
}

// Reads a required number within min and max, both included; whole numbers are accepted too.
double real_field(const json& body, const char* name, double min, double max) {
  const auto it = body.find(name);
  if (it == body.end()) bad_request(std::string("\"") + name + "\" is missing");
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < min || it->get<double>() > max) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "\"%s\" must be a number from %g to %g", name, min, max);
    bad_request(buf);
  }
  return it->get<double>();
}

// Everything the HTTP handlers, the event reader and the replay clock share.
class Session {
 public:
  // Reads the drawing files and, for a replay, applies the first event before any other thread can
  // see the session. That leaves next_ at 1, and seek keeps it at 1 or more, which run_replay
  // needs when it looks at the event before next_.
  Session(const ServeOptions& o, std::optional<Recording> recording)
      : options_(o), recording_(std::move(recording)) {
    if (!o.topology.empty()) {
      // Becomes an array only when a file was given. While it is null the page gets null for the
      // links, and set_drawn_loss does nothing.
      topology_ = json::array();
      for (const TopologyLink& l : read_topology(o.topology)) topology_.push_back({l.from, l.to, l.loss});
    }
    if (!o.positions.empty()) {
      positions_ = json::array();
      for (const Position& p : read_positions(o.positions)) positions_.push_back({p.x, p.y});
    }
    if (recording_) {
      status_ = "paused";
      apply_next();  // the start-up event: the motes are there from the start
      clock_ = recording_->time(0);
    }
  }

  bool replay() const { return recording_.has_value(); }

  // ----- state and stream

  std::string state_json() {
    // A fresh cursor and both flags set give a complete state without touching the cursor of any
    // stream. The text is made after unlocking, as in next_message.
    std::unique_lock<std::mutex> lock(mu_);
    Cursor cursor;
    const json j = update_locked(cursor, true, true);
    lock.unlock();
    return dump(j);
  }

  // What one browser has been sent so far. Each connection owns its own, and next_message uses it
  // to work out what is new.
  struct Stream {
    Cursor cursor;
    // A value that epoch_, which counts up from 0, does not reach in practice, so the first
    // message of a stream goes out at once and in full.
    uint64_t epoch = ~uint64_t{0};
    uint64_t seen = 0;  // change count at the last update
    Clock::time_point last_update{};
    Clock::time_point last_delivery{};
    Clock::time_point last_write = Clock::now();
  };

  // The next message of a stream: waits until something changed (or the
  // keep-alive is due) and at least kUpdateInterval after the last update.
  // Empty when the bridge is stopping.
  std::string next_message(Stream& s) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool first = s.epoch != epoch_;
    if (!first) {
      // The pause between updates sleeps through the changes; then the
      // stream waits for one, and only then do changes wake it.
      control_.wait_until(lock, s.last_update + kUpdateInterval, [&] { return stopping_; });
      // Deliveries held back by their interval are sent when it is over,
      // even if nothing else changes (the last ones of a run, or of a pause).
      const bool held = view_.delivery_pending(s.cursor);
      const Clock::time_point due = s.last_delivery + kDeliveryInterval;
      const Clock::time_point until = held && due < s.last_write + kKeepAlive ? due : s.last_write + kKeepAlive;
      ++change_waiters_;
      changed_.wait_until(lock, until, [&] { return stopping_ || changes_ != s.seen; });
      --change_waiters_;
    }
    if (stopping_) return "";
    const Clock::time_point now = Clock::now();
    const bool deliveries_due = now - s.last_delivery >= kDeliveryInterval;
    if (!first && changes_ == s.seen && s.epoch == epoch_ && !(deliveries_due && view_.delivery_pending(s.cursor))) {
      s.last_write = now;
      return ": keep-alive\n\n";
    }
    const bool full = s.epoch != epoch_;
    // A run that is over gets its last deliveries at once.
    const bool deliveries = deliveries_due || status_ == "ended" || status_ == "died";
    json j = update_locked(s.cursor, full, deliveries);
    if (j.contains("delivery")) s.last_delivery = now;
    s.epoch = epoch_;
    s.seen = changes_;
    s.last_update = s.last_write = now;
    // The text is made outside the lock: the event reader goes on meanwhile.
    lock.unlock();
    return "event: state\ndata: " + dump(j) + "\n\n";
  }

  bool open_stream() {
    // Counts first and checks afterwards, so two browsers arriving together cannot both take the
    // last place: with 31 open, one reads 31 and gets in, the other reads 32 and takes its count
    // back.
    if (streams_.fetch_add(1) >= kMaxStreams) {
      streams_.fetch_sub(1);
      return false;
    }
    return true;
  }
  // Called once for each open_stream that returned true; serve() ties it to the release of the
  // response's content provider.
  void close_stream() { streams_.fetch_sub(1); }

  // ----- commands

  json command(const json& body) {
    if (!body.is_object()) bad_request("the request must be a JSON object");
    const auto it = body.find("command");
    if (it == body.end() || !it->is_string()) bad_request("\"command\" is missing or not a text");
    const std::string name = it->get<std::string>();
    if (name == "pause" || name == "resume" || name == "step") return flow(name);
    if (recording_) {
      if (name == "play") return play(body);
      if (name == "speed") return speed(body);
      if (name == "seek") return seek(body);
    }
    if (name == "play" || name == "speed" || name == "seek") {
      throw RequestError{409, "\"" + name + "\" is a command of a replay; this bridge shows a live simulation"};
    }
    return simulator_command(name, body);
  }

  // ----- the live event reader

  void read_events() {
    while (!is_stopping()) {
      std::optional<EventStream> events;
      try {
        events.emplace(Connection::to_simulator(options_.event_port, "event"));
      } catch (const Error&) {
        wait_for_stop(std::chrono::seconds(1));
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(mu_);
        event_fd_ = events->fd();
        run_ended_ = false;
      }
      if (is_stopping()) break;
      pump(*events);
      {
        std::lock_guard<std::mutex> hold(mu_);
        event_fd_ = -1;
      }
      wait_for_stop(std::chrono::seconds(1));
    }
  }

  // ----- the replay clock

  void run_replay() {
    Clock::time_point last = Clock::now();
    while (!wait_for_stop(kReplayTick)) {
      const Clock::time_point now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - last).count();
      // Updated even when nothing plays; otherwise the first tick after a pause would jump ahead
      // by the whole length of the pause.
      last = now;
      std::lock_guard<std::mutex> hold(mu_);
      if (!playing_) continue;
      const double advance = seconds * replay_speed_ * static_cast<double>(TICKS_PER_SECOND);
      const int64_t end = recording_->time(recording_->size() - 1);
      // Compared as floating point before the conversion, so a very large advance becomes `end`
      // and does not overflow int64_t. With the clock at 900 and the end at 1000, an advance of
      // 250 gives 1000 and one of 40 gives 940.
      int64_t target = advance >= static_cast<double>(end - clock_) ? end : clock_ + static_cast<int64_t>(advance);
      size_t applied = 0;
      while (next_ < recording_->size() && recording_->time(next_) <= target) {
        if (applied++ == kReplayEventsPerTick) {
          // The limit is reached with events still due. The clock goes back to the last event
          // applied, so that it does not run ahead of the view, and the next tick carries on from
          // there.
          target = recording_->time(next_ - 1);
          break;
        }
        apply_next();
      }
      clock_ = target;
      if (next_ == recording_->size()) {
        playing_ = false;
        status_ = "ended";
      }
      changed_locked();
    }
  }

  // ----- stopping

  void stop() {
    // May be called more than once: serve() calls it from the signal thread and again after the
    // server has returned. Both condition variables are notified because streams, the source
    // thread and a held event wait on different ones.
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
    // Ends a read of the event connection that is waiting for the simulator.
    if (event_fd_ >= 0) ::shutdown(event_fd_, SHUT_RDWR);
    changed_.notify_all();
    control_.notify_all();
  }

  // Locks mu_, which is not recursive; code that already holds the lock reads stopping_ directly.
  bool is_stopping() {
    std::lock_guard<std::mutex> hold(mu_);
    return stopping_;
  }

 private:
  // True when the bridge is stopping.
  bool wait_for_stop(Clock::duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    return control_.wait_for(lock, d, [&] { return stopping_; });
  }

  // Call with mu_ held and after the change itself. The count, not the notification, is what tells
  // a stream that it is behind, so a browser that is busy writing misses nothing.
  void changed_locked() {
    ++changes_;
    if (change_waiters_ > 0) changed_.notify_all();
  }

  // Builds one message for the given cursor; the caller holds mu_. `deliveries` asks for the part
  // that next_message rations to once per kDeliveryInterval.
  json update_locked(Cursor& cursor, bool full, bool deliveries) {
    // A new run (a start-up event since the cursor's last update) is sent in full.
    full = full || cursor.run != view_.run();
    json j = json::object();
    j["full"] = full;
    j["mode"] = recording_ ? "replay" : "live";
    j["status"] = status_;
    // In a replay the clock also moves between events, so it may be later than the last event
    // applied to the view.
    const int64_t time = recording_ ? clock_ : view_.time();
    j["time"] = time;
    j["time_text"] = format_time(time);
    j["events"] = view_.events();
    // Links and positions travel only in full messages, which is why set_drawn_loss starts a new
    // epoch after changing a link.
    if (full) {
      j["topology"] = topology_;
      j["positions"] = positions_;
    }
    view_.update(cursor, full, deliveries, j);
    if (recording_) {
      j["replay"] = {{"start", recording_->time(0)},
                     {"end", recording_->time(recording_->size() - 1)},
                     {"speed", replay_speed_},
                     {"playing", playing_}};
    }
    return j;
  }

  // Reads and acknowledges events until the connection ends.
  void pump(EventStream& events) {
    EventMessage msg;
    for (;;) {
      const EventStatus st = events.next(msg, nullptr);
      std::unique_lock<std::mutex> lock(mu_);
      if (st != EventStatus::Message) {
        if (stopping_) return;
        // A run ends with its end-of-run event; a simulator that was killed
        // or crashed just goes.
        status_ = run_ended_ ? "ended" : view_.started() ? "died" : st == EventStatus::Lost ? "lost" : "waiting";
        changed_locked();
        return;
      }
      view_.apply(msg);
      if (msg.header.msgType == AM_VARNELENDEVENT) {
        // Nothing follows it: it is not held by a pause.
        run_ended_ = true;
        status_ = "ended";
        changed_locked();
        lock.unlock();
        (void)events.ack();
        continue;
      }
      status_ = paused_ ? "paused" : "running";
      changed_locked();
      // Paused: the event is held, unacknowledged, and the simulation waits
      // for it, until a resume or a step. Meanwhile the simulator sends
      // nothing but its end-of-run event, or closes the connection when it is
      // killed: either ends the pause, so that the page learns of it.
      const auto go_on = [&] { return stopping_ || !paused_ || steps_ > 0; };
      while (!control_.wait_for(lock, kPausePoll, go_on)) {
        if (connection_ended(events.fd())) break;
      }
      if (stopping_) return;
      if (steps_ > 0) --steps_;
      lock.unlock();
      (void)events.ack();
    }
  }

  // Applies the next recorded event and moves on. The caller makes sure that next_ is less than
  // size() and, once threads are running, holds mu_.
  void apply_next() {
    recording_->get(next_++, scratch_);
    view_.apply(scratch_);
  }

  // Handles pause, resume and step for both modes. A replay changes its clock state here directly;
  // in live mode only flags are set, and pump acts on them when control_ is notified.
  json flow(const std::string& name) {
    std::lock_guard<std::mutex> hold(mu_);
    std::string message;
    if (recording_) {
      if (name == "pause" || name == "resume") {
        // Nothing plays once every event has been applied. In that case neither branch below sets
        // status_, so "ended" stays.
        playing_ = name == "resume" && next_ < recording_->size();
        if (playing_) status_ = "running";
        else if (next_ < recording_->size()) status_ = "paused";
        message = playing_ ? "Playing." : "Paused.";
      } else {
        playing_ = false;
        if (next_ < recording_->size()) {
          apply_next();
          // The clock jumps to the event's own time, however long the gap before it.
          clock_ = view_.time();
        }
        status_ = next_ < recording_->size() ? "paused" : "ended";
        message = "One event on, at " + format_time(clock_) + ".";
      }
    } else if (name == "pause") {
      paused_ = true;
      // Drops steps not yet used, which would otherwise let events through after the pause.
      steps_ = 0;
      // Only "running" turns into "paused", so "waiting", "lost" and "ended" go on describing the
      // connection.
      if (status_ == "running") status_ = "paused";
      message = "Paused: the simulation waits at the next event.";
    } else if (name == "resume") {
      paused_ = false;
      steps_ = 0;
      if (status_ == "paused") status_ = "running";
      message = "Resumed.";
    } else {
      paused_ = true;
      ++steps_;
      if (status_ == "running") status_ = "paused";
      message = "One event on.";
    }
    changed_locked();
    control_.notify_all();
    return {{"ok", true}, {"message", message}};
  }

  json play(const json& body) {
    std::lock_guard<std::mutex> hold(mu_);
    // real_field throws before the assignment, so a refused speed leaves the old one in force.
    if (body.contains("speed")) replay_speed_ = real_field(body, "speed", kMinReplaySpeed, kMaxReplaySpeed);
    if (next_ == recording_->size()) return {{"ok", true}, {"message", "The recording has been played to its end."}};
    playing_ = true;
    status_ = "running";
    changed_locked();
    return {{"ok", true}, {"message", "Playing at " + speed_text() + " times real time."}};
  }

  json speed(const json& body) {
    std::lock_guard<std::mutex> hold(mu_);
    replay_speed_ = real_field(body, "speed", kMinReplaySpeed, kMaxReplaySpeed);
    changed_locked();
    return {{"ok", true}, {"message", "Speed " + speed_text() + " times real time."}};
  }

  std::string speed_text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", replay_speed_);
    return buf;
  }

  // Moves the replay to a time, clamped to the recording. Going forward applies the events in
  // between; going back starts over from the first event, since a view cannot be undone. It all
  // happens under one lock, so no browser gets a half-built state. Playing continues from the new
  // time unless that is the end.
  json seek(const json& body) {
    const auto it = body.find("time");
    if (it == body.end() || !it->is_number_integer()) bad_request("\"time\" must be a simulation time in ticks");
    std::lock_guard<std::mutex> hold(mu_);
    const int64_t start = recording_->time(0);
    const int64_t end = recording_->time(recording_->size() - 1);
    // JSON numbers above INT64_MAX are held as unsigned and would come out negative from
    // get<int64_t>(), sending the clock to the start, not the end.
    int64_t t = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : it->get<int64_t>();
    // For a recording from 100 to 900, a request for 50 goes to 100 and one for 2000 goes to 900.
    // As t is at least the first event's time, at least one event is always applied.
    t = t < start ? start : t > end ? end : t;
    if (t < clock_) {
      // Back in time: the view is built again from the first event.
      view_ = NetworkView();
      next_ = 0;
      ++epoch_;
    }
    while (next_ < recording_->size() && recording_->time(next_) <= t) apply_next();
    // The requested time and not that of the last event, so play resumes from exactly here.
    clock_ = t;
    if (next_ == recording_->size()) {
      playing_ = false;
      status_ = "ended";
    } else if (!playing_) {
      status_ = "paused";
    }
    ++epoch_;  // every browser gets the state at the new time in full
    changed_locked();
    return {{"ok", true}, {"message", "At " + format_time(t) + "."}};
  }

  // The loss the page draws for the link from `from` to `to` (a link the
  // file did not have is added); every browser gets the links again.
  void set_drawn_loss(uint16_t from, uint16_t to, double loss) {
    // The caller holds mu_, as the `after` step of simulator_command does.
    if (topology_.is_null()) return;  // every mote hears every other: no links drawn
    bool found = false;
    for (json& l : topology_) {
      if (l[0] == from && l[1] == to) {
        l[2] = loss;
        found = true;
      }
    }
    if (!found) topology_.push_back({from, to, loss});
    ++epoch_;
  }

  // Checks a mote number against the running simulation.
  uint16_t mote_field(const json& body, const char* name) {
    // The bound of 65535 makes the cast to uint16_t at the end lossless. mu_ is locked below, so
    // the caller must not hold it.
    const uint64_t mote = uint_field(body, name, 65535);
    std::lock_guard<std::mutex> hold(mu_);
    if (!view_.started()) throw RequestError{409, "the simulator has not sent its start-up event yet"};
    if (mote >= static_cast<uint64_t>(view_.mote_count())) {
      bad_request(std::string("mote ") + std::to_string(mote) + " is out of range: the simulation has " +
                  std::to_string(view_.mote_count()) + " motes (0 to " + std::to_string(view_.mote_count() - 1) +
                  ")");
    }
    return static_cast<uint16_t>(mote);
  }

  json simulator_command(const std::string& name, const json& body) {
    static const std::map<std::string, uint8_t> floods = {{"sleep", QUORL_TYPE_SLEEP},
                                                          {"wakeup", QUORL_TYPE_WAKEUP},
                                                          {"setrate", QUORL_TYPE_SETRATE},
                                                          {"focus", QUORL_TYPE_FOCUS},
                                                          {"unfocus", QUORL_TYPE_UNFOCUS}};
    static const std::set<std::string> known = {"rate", "on", "off", "light", "link", "var"};
    const auto flood = floods.find(name);
    if (flood == floods.end() && known.count(name) == 0) {
      bad_request("unknown command \"" + name.substr(0, 64) + "\"");
    }
    if (recording_) throw RequestError{409, "\"" + name + "\" needs a live simulator; this bridge shows a recording"};

    // Arguments are checked before anything is sent.
    std::function<std::string(CommandClient&)> send;
    std::function<void()> after;
    json extra = json::object();
    if (flood != floods.end()) {
      FloodCommand f;
      f.type = flood->second;
      if (f.type == QUORL_TYPE_SETRATE) {
        f.argument = static_cast<uint32_t>(uint_field(body, "ticks", UINT32_MAX));
        if (stops_sampling(f.argument)) {
          bad_request("setrate " + std::to_string(f.argument) +
                      " would stop sampling on every mote that obeys it; the rate must be from 3 to 2147483392");
        }
      } else if (f.type == QUORL_TYPE_FOCUS) {
        f.argument = mote_field(body, "mote");
      }
      const int port = options_.command_port;
      send = [f, port](CommandClient& c) {
        std::optional<SeqnoFile> state;
        open_seqno_state(state, false);
        return send_flood(c, port, state, f);
      };
    } else if (name == "rate") {
      const double rate = real_field(body, "rate", 0.001, 4294967.295);
      const auto thousandths = static_cast<uint32_t>(std::llround(rate * 1000));
      send = [thousandths](CommandClient& c) { return set_rate(c, thousandths); };
      after = [this, thousandths] { view_.set_rate(thousandths); };
    } else if (name == "on" || name == "off") {
      const uint16_t mote = mote_field(body, "mote");
      const bool on = name == "on";
      send = [mote, on](CommandClient& c) { return turn_mote(c, mote, on); };
      after = [this, mote, on] { view_.set_power(mote, on); };
    } else if (name == "light") {
      const uint16_t mote = mote_field(body, "mote");
      const auto v = body.find("value");
      uint16_t value = 65535;
      if (v == body.end() || !(v->is_string() && v->get<std::string>() == "random")) {
        // The light sensor is a 10-bit conversion, as its random values are.
        value = static_cast<uint16_t>(uint_field(body, "value", kMaxLight));
      }
      send = [mote, value](CommandClient& c) { return set_adc(c, mote, 1, value); };
      after = [this, mote, value] { view_.set_light_fixed(mote, value == 65535 ? -1 : value); };
    } else if (name == "link") {
      const uint16_t from = mote_field(body, "from");
      const uint16_t to = mote_field(body, "to");
      const double loss = real_field(body, "loss", 0, 1);
      const auto scaled = static_cast<uint32_t>(std::llround(loss * 10000));
      send = [from, to, scaled](CommandClient& c) { return set_link(c, from, to, scaled); };
      after = [this, from, to, scaled] { set_drawn_loss(from, to, scaled / 10000.0); };
    } else {  // var
      const uint16_t mote = mote_field(body, "mote");
      const auto n = body.find("name");
      if (n == body.end() || !n->is_string() || n->get<std::string>().empty() || n->get<std::string>().size() > 255) {
        bad_request("\"name\" must be a variable name of 1 to 255 characters (Component$variable)");
      }
      const std::string var = n->get<std::string>();
      if (const size_t nul = var.find('\0'); nul != std::string::npos) {
        bad_request("\"name\" holds a NUL character at position " + std::to_string(nul) +
                    "; a variable name is text (Component$variable)");
      }
      send = [mote, var, &extra](CommandClient& c) {
        const std::vector<uint8_t> bytes = read_variable(c, mote, var);
        extra["mote"] = mote;
        extra["name"] = var;
        extra["bytes"] = bytes;
        if (bytes.size() == 1 || bytes.size() == 2 || bytes.size() == 4 || bytes.size() == 8) {
          uint64_t value = 0;
          for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
          extra["value"] = value;
        } else {
          extra["value"] = nullptr;
        }
        return var + " of mote " + std::to_string(mote) + " read.";
      };
    }

    std::string message;
    {
      std::lock_guard<std::mutex> hold(command_mu_);
      try {
        if (!client_) client_.emplace(Connection::to_simulator(options_.command_port, "command"));
        message = send(*client_);
      } catch (const Error& e) {
        // A failed exchange may leave the connection in the middle of a
        // reply: the next command opens a new one.
        client_.reset();
        throw RequestError{502, e.what()};
      }
    }
    if (after) {
      std::lock_guard<std::mutex> hold(mu_);
      after();
      changed_locked();
    }
    extra["ok"] = true;
    extra["message"] = message;
    return extra;
  }

  // Constant, and so read without a lock.
  const ServeOptions options_;
  // Not changed after construction: handlers test it without a lock to tell a replay from a live
  // session.
  std::optional<Recording> recording_;
  // Declared above mu_ but changed by set_drawn_loss, so once threads run it is used only with mu_
  // held. Each link is an array of from, to and loss.
  json topology_ = nullptr;
  json positions_ = nullptr;

  std::mutex mu_;  // guards everything below but the command connection
  std::condition_variable changed_;  // the view changed, or stopping
  std::condition_variable control_;  // pause, step, resume, or stopping; paces the streams
  NetworkView view_;
  std::string status_ = "waiting";
  uint64_t changes_ = 0;
  int change_waiters_ = 0;  // streams waiting for a change
  uint64_t epoch_ = 0;  // a new epoch sends every browser a full state
  bool stopping_ = false;
  int event_fd_ = -1;
  // Live.
  bool run_ended_ = false;  // the simulator on the event connection sent its end-of-run event
  // Live.
  bool paused_ = false;
  uint64_t steps_ = 0;
  // Replay.
  size_t next_ = 0;  // the next event of the recording to apply
  // Simulation time shown in a replay. Events up to next_ have been applied, and this clock may
  // stand anywhere before the next one.
  int64_t clock_ = 0;
  double replay_speed_ = 1;
  bool playing_ = false;
  // Reused by apply_next, so that a replay does not build a new message for each event.
  EventMessage scratch_;

  // Atomic because it is counted without taking mu_.
  std::atomic<int> streams_{0};
  std::mutex command_mu_;  // one command at a time on the command connection
  std::optional<CommandClient> client_;
};

// Requests must be addressed to the bridge itself: a page of another site
// that resolves its own name to 127.0.0.1 sends its own name as Host.
bool host_allowed(const httplib::Request& req, int port) {
  // The comparison below is exact, port included, so a Host without the port is refused.
  const std::string host = req.get_header_value("Host");
  const std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

// A command must come from the page: as JSON (which a form of another site
// cannot send without the browser asking this bridge first, which it does
// not answer) and, when the browser names its origin, from this origin.
bool command_origin_allowed(const httplib::Request& req, int port) {
  const std::string type = req.get_header_value("Content-Type");
  // A prefix test, so that "application/json; charset=utf-8" is accepted as well.
  if (type.rfind("application/json", 0) != 0) return false;
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  const std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

void reply_json(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(dump(j), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"ok", false}, {"error", message}});
}

// The token of one start of the bridge: 24 random bytes as 48 hex digits.
std::string make_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("cannot draw a random token for the page (OpenSSL RAND_bytes failed)");
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

bool token_matches(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of cookie `name` in the request's Cookie headers, or "".
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    for (size_t at = 0; at < header.size();) {
      size_t end = header.find(';', at);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(at, end - at);
      at = end + 1;
      const size_t start = pair.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      pair.erase(0, start);
      if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=') {
        return pair.substr(name.size() + 1);
      }
    }
  }
  return "";
}

// Who may use the bridge: the holder of the token printed at its start. The
// first page load brings it as ?token=, which becomes a cookie of the page;
// scripts may send it as "Authorization: Bearer TOKEN" instead.
class Access {
 public:
  Access(int port, bool required) : port_(port), required_(required) {
    if (required_) token_ = make_token();
  }

  std::string url() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
    return required_ ? base + "?token=" + token_ : base;
  }

  // Handled when the request was answered here: refused, or the first load
  // of the page with the token, sent on to the page without it.
  bool handle(const httplib::Request& req, httplib::Response& res) const {
    if (!required_) return false;
    if (req.has_param("token")) {
      if (token_matches(req.get_param_value("token"), token_) && req.method == "GET") {
        res.set_header("Set-Cookie", cookie_name() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        // Only a plain path of this server, never another host's ("//host/").
        const bool plain = req.path.rfind("/", 0) == 0 && req.path.rfind("//", 0) != 0 &&
                           req.path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
                               std::string::npos;
        const std::string to = plain ? req.path : "/";
        res.set_header("Location", to);
        reply_text(res, 303, "The page is at " + to + "\n");
        return true;
      }
      refuse(req, res, "the token in this address is not this bridge's");
      return true;
    }
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0 && token_matches(auth.substr(7), token_)) return false;
    if (token_matches(cookie_value(req, cookie_name()), token_)) return false;
    refuse(req, res, "this bridge takes requests only with its token");
    return true;
  }

 private:
  // One cookie per port: the browser keeps cookies per host, not per port.
  std::string cookie_name() const { return "lumetra_token_" + std::to_string(port_); }

  void refuse(const httplib::Request& req, httplib::Response& res, const std::string& why) const {
    const std::string message = why + ": open the address that lumetra serve printed when it started (http://127.0.0.1:" +
                                std::to_string(port_) + "/?token=...), or send \"Authorization: Bearer TOKEN\"";
    if (req.path.rfind("/api/", 0) == 0) {
      reply_error(res, 401, message);
    } else {
      reply_text(res, 401, message + "\n");
    }
  }

  static void reply_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  }

  const int port_;
  const bool required_;
  std::string token_;
};

}  // namespace

int serve(const ServeOptions& o) {
  struct stat st {};
  const std::string index = o.web_dir + "/index.html";
  if (stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("the page's files are not in " + o.web_dir + " (no index.html there; give --web DIR)");
  }
  std::optional<Recording> recording;
  if (!o.replay.empty()) {
    std::printf("Loading %s ...\n", o.replay.c_str());
    std::fflush(stdout);
    recording.emplace(o.replay);
    if (!recording->damage().empty()) {
      std::fprintf(stderr, "lumetra: warning: %s; showing the %zu events before it\n", recording->damage().c_str(),
                   recording->size());
    }
    std::printf("Loaded %zu events, from %s to %s.\n", recording->size(), format_time(recording->time(0)).c_str(),
                format_time(recording->time(recording->size() - 1)).c_str());
  }
  Session session(o, std::move(recording));
  const Access access(o.http_port, o.token);

  GateLimits limits;
  limits.max_body = kMaxRequestBytes;
  limits.stream_workers = kMaxStreams;
  GatedServer server(limits);
  server.set_payload_max_length(kMaxRequestBytes);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req, o.http_port)) {
      reply_error(res, 403, "this bridge answers only requests to http://127.0.0.1:" + std::to_string(o.http_port) + "/");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (access.handle(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413) {
      reply_error(res, 413, "the request is larger than 64 KiB");
    } else if (res.status == 404) {
      reply_error(res, 404, "nothing is here");
    } else {
      reply_error(res, res.status, "the request failed");
    }
  });
  if (!server.set_mount_point("/", o.web_dir)) throw Error("cannot serve the page's files from " + o.web_dir);

  server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(session.state_json(), "application/json");
  });
  server.Get("/api/stream", [&](const httplib::Request&, httplib::Response& res) {
    // Every stream worker is taken when this one is not a stream worker.
    if (!GatedServer::on_stream_worker() || !session.open_stream()) {
      reply_error(res, 503, "too many browsers are connected (at most " + std::to_string(kMaxStreams) + ")");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto stream = std::make_shared<Session::Stream>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [&session, stream](size_t, httplib::DataSink& sink) {
          const std::string msg = session.next_message(*stream);
          if (msg.empty()) {
            sink.done();
            return true;
          }
          return sink.write(msg.data(), msg.size());
        },
        [&session](bool) { session.close_stream(); });
  });
  server.Post("/api/command", [&](const httplib::Request& req, httplib::Response& res) {
    if (!command_origin_allowed(req, o.http_port)) {
      reply_error(res, 403, "commands are taken only as application/json from the bridge's own page");
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      reply_error(res, 400, "the request is not valid JSON");
      return;
    }
    try {
      reply_json(res, 200, session.command(body));
    } catch (const RequestError& e) {
      reply_error(res, e.status, e.message);
    } catch (const std::exception& e) {
      reply_error(res, 500, e.what());
    }
  });

  if (!server.bind_to_port("127.0.0.1", o.http_port)) {
    throw Error("cannot listen on 127.0.0.1:" + std::to_string(o.http_port) +
                " (is the port taken? choose another with --http-port)");
  }

  // SIGINT and SIGTERM are blocked in every thread; this one waits for them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  std::atomic<bool> signalled{false};
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    signalled = true;
    session.stop();
    server.stop();
  });
  std::thread source(session.replay() ? std::thread([&] { session.run_replay(); })
                                      : std::thread([&] { session.read_events(); }));
  if (session.replay()) {
    std::printf("Showing the recording %s.\n", o.replay.c_str());
  } else {
    std::printf("Showing the simulator on ports %d and %d.\n", o.command_port, o.event_port);
  }
  std::printf("open %s\n", access.url().c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  session.stop();
  server.close_all();
  // The server ended on its own: the signal thread still waits.
  if (!signalled) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  source.join();
  return 0;
}

}  // namespace lumetra
