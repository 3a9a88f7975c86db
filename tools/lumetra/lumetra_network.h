// The network as the event stream shows it: what the browser view draws.
//
// A NetworkView is fed the simulator's events one by one (apply) and keeps,
// per mote, its state, LEDs, place in the routing tree, readings sent and
// delivered and its light-sensor value, together with the most recent log
// entries, the packets sent lately and the deliveries per simulated minute.
// It is built from the events alone, so a live run and a recorded one give
// the same view. The bridge adds what it did itself (motes it turned off or
// on, light values it fixed).
//
// What the events tell and how the view reads them:
// - A mote is "booting" from the start-up event (or from being turned on)
//   until it sends its first radio packet, then "on". It is "asleep" from a
//   sleep flood it forwards until a wake-up flood it forwards, and "off" only
//   after the bridge turned it off (the simulator sends no event for that);
//   then it has no parent.
// - Its parent and hop count come from the route updates it sends (the
//   parent field, the hop count of the header; hop count 255: no parent) and
//   from its own data packets (the next hop they are addressed to). Node 0
//   sends to its serial port: parent 126, hop count 0.
// - Readings sent are its own data packets on the radio (a retransmission
//   with the same sequence number counts once); readings delivered are the
//   serial packets of node 0 that carry a reading of that mote. Node 0's own
//   readings go to the serial port at once and count as both.
// - Its light value is the last conversion of ADC port 1.
// - Where readings die: the readings followed hop by hop as `lumetra stats`
//   follows them give every directed link its readings sent, handed over,
//   lost on it and died at its next hop, and every mote the readings that
//   died at it (taken but not passed on, or broadcast for want of a parent);
//   each loss is a drop the page marks as it happens.
//
// The view changes in versions: every event that changes something takes a
// new version number, and a Cursor remembers what one browser has been sent,
// so an update holds only the motes changed since then and the log entries
// and packets that are new to it. Not thread-safe: the bridge guards it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_stats.h"

namespace lumetra {

enum class MoteState : uint8_t { Booting, On, Asleep, Off };
const char* mote_state_name(MoteState s);

struct MoteView {
  MoteState state = MoteState::Booting;
  uint8_t leds = 0;         // bit 0 red, bit 1 green, bit 2 yellow
  int32_t parent = -1;      // -1: none known
  int32_t hops = -1;        // -1: unknown
  uint64_t sent = 0;
  uint64_t delivered = 0;
  int32_t last_reading = -1;
  int64_t last_reading_time = -1;
  int32_t light = -1;        // -1: no conversion seen
  int32_t light_fixed = -1;  // -1: random values
  int32_t last_own_seqno = -1;  // sequence number of the last own data packet counted
  uint64_t not_passed_on = 0;  // readings it took and never passed on
  uint64_t no_parent = 0;      // readings it broadcast for want of a parent
  uint64_t changed = 0;      // the view version of its last change
  std::map<int64_t, uint32_t> delivered_per_minute;  // simulated minute -> readings
};

// What one browser has been sent so far.
struct Cursor {
  uint64_t version = 0;
  uint64_t log_seq = 0;
  uint64_t flash_seq = 0;
  uint64_t delivery_version = 0;
  uint64_t link_version = 0;
  uint64_t drop_seq = 0;
  uint64_t run = 0;  // the run the cursor belongs to; a new run needs a full update
};

class NetworkView {
 public:
  // How many log entries and packets the view keeps, and how many of each
  // one update carries at most.
  static constexpr size_t kLogKept = 2000;
  static constexpr size_t kLogPerUpdate = 200;
  static constexpr size_t kFullLog = 500;
  static constexpr size_t kFlashesKept = 1000;
  static constexpr size_t kFlashesPerUpdate = 200;
  static constexpr size_t kDropsKept = 1000;
  static constexpr size_t kDropsPerUpdate = 200;
  // Minutes of deliveries in an update.
  static constexpr int64_t kDeliveryMinutes = 30;

  NetworkView();

  void apply(const EventMessage& msg);
  // Changes the bridge made: a mote turned on (booting again) or off, a light
  // value fixed (-1: random again), a new rate limit (thousandths).
  void set_power(uint16_t mote, bool on);
  void set_light_fixed(uint16_t mote, int32_t value);
  void set_rate(uint32_t thousandths);

  bool started() const { return started_; }
  int64_t time() const { return time_; }
  uint64_t events() const { return events_; }
  int mote_count() const { return static_cast<int>(motes_.size()); }
  const MoteView& mote(int id) const { return motes_.at(static_cast<size_t>(id)); }
  uint64_t version() const { return version_; }
  // Counts up with every start-up event.
  uint64_t run() const { return run_; }

  // Writes into `out` the fields of an update and advances `cursor`: with
  // `full` (or a cursor of another run) every mote, the last kFullLog log
  // entries of the current run and the deliveries; otherwise what changed
  // since the cursor, the deliveries only with `with_delivery`. Fields:
  // motes_count, radio, rate, motes, log, log_dropped, flashes, delivery,
  // links (those changed: [from, to, sent, handed over, lost, died at next
  // hop]), drops (see the bridge's interface).
  // Returns whether the update was full.
  bool update(Cursor& cursor, bool full, bool with_delivery, nlohmann::json& out) const;
  // Whether the deliveries changed since they were last sent to `cursor`.
  bool delivery_pending(const Cursor& cursor) const;

 private:
  struct LogEntry {
    uint64_t seq = 0;
    EventMessage msg;
  };
  struct Flash {
    uint64_t seq = 0;
    uint16_t mote = 0;
    bool serial = false;
    uint8_t type = 0;
    uint16_t to = 0;
  };

  void start(const EventMessage& msg);
  MoteView* mote_of(uint16_t id);
  void touch(MoteView& m) { m.changed = version_; }
  void radio_sent(MoteView& m, uint16_t id, const KES_Msg& rec);
  void serial_sent(uint16_t id, const KES_Msg& rec, int64_t time);
  void log(const EventMessage& msg);
  void flash(uint16_t mote, bool serial, const KES_Msg& rec);
  void follow(const EventMessage& msg);
  nlohmann::json mote_json(int id) const;
  nlohmann::json log_json(const LogEntry& e) const;
  nlohmann::json delivery_json() const;

  bool started_ = false;
  uint64_t run_ = 0;
  int64_t time_ = 0;
  uint64_t events_ = 0;
  uint64_t version_ = 1;
  uint64_t delivery_version_ = 0;
  uint8_t radio_model_ = 255;
  int64_t rate_ = -1;  // thousandths; -1 unknown
  std::vector<MoteView> motes_;
  std::vector<LogEntry> log_;  // ring of kLogKept
  uint64_t log_seq_ = 0;       // of the newest entry; entry n sits at (n - 1) % kLogKept
  uint64_t run_log_from_ = 1;  // the first entry of the current run
  uint64_t run_flash_from_ = 1;
  uint64_t run_drop_from_ = 1;
  std::vector<Flash> flashes_;
  uint64_t flash_seq_ = 0;
  struct Drop {
    uint64_t seq = 0;
    RunStats::LossKind kind = RunStats::LossKind::Link;
    uint16_t from = 0;
    uint16_t to = 0;
  };
  RunStats links_;
  std::vector<Drop> drops_;  // ring of kDropsKept
  uint64_t drop_seq_ = 0;
};

}  // namespace lumetra
