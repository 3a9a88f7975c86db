// What `lumetra stats` makes of a run's events: per mote the readings it
// generated and the ones that reached node 0, their latency and hop count,
// duplicates and the changes of its parent; and the network's totals.
//
// How a reading is followed from its origin to node 0. The multi-hop header
// carries the origin's address, but every forwarder numbers the packet anew,
// so the sequence number does not identify a reading across hops. What does
// is the reading's payload, which no hop changes: the value, the parent the
// origin had when it sent, and the origin's address. The events also come in
// an order of their own: a mote's packet-sent event marks the end of its
// transmission, after the next hop may already have received the packet and
// even passed it on, so node 0 often hands a reading to its serial port
// before the events of its last transmissions. So:
// - A reading is generated when its origin sends it on the radio: a data
//   packet (type 17) whose source and origin are the sender; a second one
//   with the same sequence number is a retransmission of the same reading.
//   It was taken at the origin's last light-sensor conversion (ADC port 1)
//   with the reading's value.
// - A transmission of that origin's payload by another mote is one more hop
//   of the newest such reading.
// - A reading arrives when node 0 hands a packet with that origin and payload
//   to its serial port; it is matched to the newest generated reading with
//   that payload, or, when the origin's send has not been reported yet, to
//   its conversion, and the origin's send that follows belongs to it. An
//   arrival of a reading that has arrived already is a duplicate; one that
//   matches nothing (taken before the events began) counts as delivered,
//   without a latency.
// - Latency: from the conversion that took the reading at its origin to its
//   arrival at node 0's serial port (the events mark no start of a
//   transmission; the conversion comes just before the first one). Hops:
//   the motes that sent the reading on the radio, the origin included.
//   Node 0's own readings go to its serial port at once: no hop.
// - Parent: from the route updates a mote sends (hop count 255: none) and
//   the next hop of its own data packets. A parent change is a known parent
//   replaced by another (losing a parent and finding it again is none); the
//   first parent is reported as the time it was found.
// The network's figures are those of the motes other than node 0, whose
// readings never use the radio. Per origin the newest 256 readings and 64
// conversions are kept for matching.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/lumetra/lumetra_client.h"

namespace lumetra {

class RunStats {
 public:
  static constexpr size_t kKeptPerOrigin = 256;
  static constexpr size_t kSamplesKept = 64;

  void add(const EventMessage& msg);

  // The results: a table for people, CSV (a row per mote and a row "all"),
  // or one JSON object with the run, the motes, the network and every
  // delivery.
  std::string table() const;
  std::string csv() const;
  std::string json() const;

  struct Figures {
    int mote = -1;  // -1: the network
    uint64_t generated = 0;
    uint64_t delivered = 0;
    uint64_t duplicates = 0;
    uint64_t unmatched = 0;  // delivered without a generation seen
    std::vector<double> latencies;  // seconds, of matched deliveries
    std::vector<int> hops;
    uint64_t parent_changes = 0;
    double first_parent = -1;  // seconds; -1: never had one
    // Derived; negative when not known.
    double ratio() const;
    double latency_mean() const;
    double latency_quantile(double q) const;  // nearest rank
    double hops_mean() const;
  };
  // Per mote (0 to the mote count - 1, or every mote seen), then the network.
  std::vector<Figures> figures() const;

 private:
  struct Generated {
    uint64_t key = 0;  // value, parent, origin address
    int64_t sampled = 0;  // the conversion that took it
    bool sent = false;    // the origin's send has been seen
    bool delivered = false;
    std::vector<uint16_t> senders;
  };
  struct Sample {
    uint16_t value;
    int64_t time;
  };
  struct Mote {
    std::deque<Generated> readings;
    std::deque<Sample> samples;
    int32_t last_own_seqno = -1;
    int32_t parent = -1;
    int32_t last_known_parent = -1;
    Figures f;
  };
  struct Delivery {
    int64_t time;
    uint16_t origin;
    double latency;  // < 0: unmatched
  };

  Mote& mote(uint16_t id);
  Generated* newest(Mote& m, uint64_t key);
  // When the origin took a reading of `value` at or before `time`; `time` itself if no conversion was seen.
  int64_t sampled(const Mote& m, uint16_t value, int64_t time) const;
  Generated& remember(Mote& m, Generated g);
  static void count_hops(Figures& f, const Generated& g);
  void radio(uint16_t sender, const KES_Msg& rec, int64_t time);
  void serial(uint16_t sender, const KES_Msg& rec, int64_t time);
  void set_parent(uint16_t id, int32_t parent, int64_t time);

  std::vector<Mote> motes_;
  std::vector<Delivery> deliveries_;
  int mote_count_ = -1;  // from the start-up event
  uint8_t radio_model_ = 255;
  bool any_ = false;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

}  // namespace lumetra
