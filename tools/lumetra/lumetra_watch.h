// What `lumetra watch` makes of the events: the readings delivered at the
// base station, one line (or JSON line) per event shown, and the per-mote
// delivery summary printed at the end.
//
// A reading delivered at the base station is a serial-packet event of mote 0
// whose packet has type 17: its data holds the multi-hop header (sourceaddr,
// originaddr, seqno, hopcount) and then the reading (type 0, reading,
// parentaddr, myaddr). Every decoder works on the bytes of one received
// message and reads nothing beyond them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tools/lumetra/lumetra_client.h"

namespace lumetra {

struct Reading {
  int64_t time = 0;
  uint16_t origin = 0;  // the mote that took the reading
  uint16_t reading = 0;
  uint16_t parent = 0;  // the origin's parent when it sent; 65535: none
  int16_t seqno = 0;    // of the multi-hop header as it arrived
};

// True when `msg` is a reading delivered at the base station.
bool decode_reading(const EventMessage& msg, Reading& out);

std::string reading_line(const Reading& r, bool json);

// The event kinds besides readings that `watch` shows.
struct WatchShow {
  bool debug = false;
  bool radio = false;
  bool serial = false;  // serial packets other than readings
  bool adc = false;
  bool leds = false;
};

// The line for an event other than a reading, or "" when it is not shown or
// is not an event lumetra knows.
std::string event_line(const EventMessage& msg, const WatchShow& show, bool json);

// "simple", "lossy", "packet" for the radio model of the start-up event;
// "unknown" for any other number.
const char* radio_model_name(uint8_t model);

// The first line of a watch: the start-up event's contents.
std::string start_line(const EventMessage& msg, bool json);

// Readings per mote over the watched stretch of simulated time.
class DeliverySummary {
 public:
  // The time of every event seen; the first one starts the watched stretch.
  void saw(int64_t time);
  void add(const Reading& r);
  // The simulator's run reached its end (the JSON "end" object's "ended").
  void saw_end() { ended_ = true; }
  uint64_t readings() const { return total_; }
  // The table (or JSON lines) printed at the end; `reason` says why it ended.
  std::string text(std::string_view reason, bool json) const;

 private:
  struct Mote {
    uint64_t readings = 0;
    int64_t first = 0;
    int64_t last = 0;
  };
  // Simulated seconds of the watched stretch.
  double seconds() const;
  // Readings per simulated minute over the watched stretch; negative when
  // no simulated time passed.
  double per_minute(uint64_t readings) const;

  std::map<uint16_t, Mote> motes_;
  uint64_t total_ = 0;
  int64_t start_ = 0;
  int64_t end_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace lumetra
