// What `lumetra stats` makes of a run's events: per mote the readings it
// generated and the ones that reached node 0, their latency and hop count,
// duplicates and the changes of its parent; and the network's totals, with
// the run's provenance and the time window the figures cover.
//
// How a reading is followed from its origin to node 0. The multi-hop header
// carries the origin's address, but every forwarder numbers the packet anew,
// so the sequence number does not identify a reading across hops. What does
// is the reading's payload, which no hop changes: the value, the parent the
// origin had when it sent, and the origin's address; and readings with one
// payload (a fixed light value, say) are told apart by the order in which
// every mote's send queue passes them on: first in, first out. The events
// come in an order of their own: a mote's packet-sent event marks the end of
// its transmission, after the next hop may already have received the packet,
// so node 0 often hands a reading to its serial port before the event of the
// transmission that brought it. So:
// - A reading is generated when its origin sends it on the radio: a data
//   packet (type 17) whose source and origin are the sender; the sender's
//   sequence number once more is a retransmission of the same reading. It
//   was taken at the origin's oldest light-sensor conversion (ADC port 1)
//   with the reading's value since its previous send: a mote takes a new
//   reading only once its previous one is sent, so conversions older than a
//   send were discarded and are forgotten there.
// - A mote holds the readings sent to it, in the order of their sends. When
//   it sends a reading of another origin, that is the oldest reading with
//   that payload it holds. Every reading it holds that came before that one
//   (whatever its origin), or before the conversion of a reading of its own
//   that it sends, would have gone first: the mote dropped it or never
//   received it, and it is lost there. So a lost reading does not stand in
//   for the readings behind it for longer than the mote's next transmission
//   of something that came after it.
// - Node 0 passes a packet on to its serial port with the sequence number of
//   the transmission that brought it. A reading arrives when node 0 hands a
//   packet with that origin and payload to its serial port: it is the reading
//   whose last transmission went to node 0 with that sequence number; when
//   that transmission has not been reported yet, the arrival waits for it. A
//   second arrival of a reading is a duplicate; an arrival whose transmission
//   never comes, or is of a reading not followed (taken before the events
//   began), counts as delivered, without a latency and not in the ratio.
// - Latency: from the conversion that took the reading at its origin to its
//   arrival at node 0's serial port (the events mark no start of a
//   transmission; the conversion comes just before the first one). Hops:
//   the motes that sent the reading on the radio, the origin included.
//   Node 0's own readings go to its serial port: no hop; their conversions
//   are paired with their serial packets as those of the others with their
//   sends.
// - Parent: from the route updates a mote sends (hop count 255: none) and
//   the next hop of its own data packets. A parent change is a known parent
//   replaced by another (losing a parent and finding it again is none); the
//   first parent is reported as the time it was found.
// - Time window [since, until), simulated seconds: a reading counts (as
//   generated, delivered, duplicate, in the latencies and hops) when it was
//   taken inside it; its delivery is followed to the end of the events. An
//   arrival of a reading not followed counts when it arrives inside it, and
//   so does a parent change. The first parent is that of all the events.
// The network's figures are those of the motes other than node 0, whose
// readings never use the radio; its row has the role "base". Per origin the
// newest 256 readings, 64 conversions and 16 waiting arrivals are kept, per
// mote the newest 64 readings it holds.
//
// Where readings die, per directed link (sender, next hop) of the readings
// followed: a reading is sent on the link once however often it is
// retransmitted; it was handed over when the next hop passed it on (node 0:
// to its serial port) or acknowledged a transmission of it; it was lost on
// the link when the next hop passed on something that came after it without
// having acknowledged it. A reading handed over by an acknowledgement that
// the next hop never passes on died at that mote (its queue was full, or it
// does not forward). A reading sent as a broadcast (the sender has no parent)
// goes to no next hop: nobody passes it on, and it dies at its sender; its
// link has the broadcast address. The rest is pending: still held where it
// was sent. Each loss can be kept as it becomes known, with the time of the
// event that showed it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_provenance.h"

namespace lumetra {

class RunStats {
 public:
  static constexpr size_t kKeptPerOrigin = 256;
  static constexpr size_t kSamplesKept = 64;
  static constexpr size_t kWaitingKept = 16;
  static constexpr size_t kHeldKept = 64;
  static constexpr const char* kSchemaName = "lumetra-stats";
  static constexpr int kSchemaVersion = 2;

  // The window in simulated seconds, nullopt: open; set before the events.
  void set_window(std::optional<double> since_s, std::optional<double> until_s);
  // Where the events come from, for the provenance ("recording FILE", ...).
  void set_source(std::string source) { provenance_.set_source(std::move(source)); }
  const Provenance& provenance() const { return provenance_; }

  void add(const EventMessage& msg);

  // Whether any mote sent a reading (on the radio or, node 0, to its serial
  // port). An image that sends none has no delivery figures: the tables say
  // so in kNoReadings instead of showing a row of zeros per mote.
  bool saw_readings() const { return saw_readings_; }
  static constexpr const char* kNoReadings =
      "no sensing readings in this run: no mote sent a reading (a packet of active-message type 17)";

  // The results: a table for people, CSV (the provenance as comment lines,
  // a row per mote and a row "all"), or one JSON object with the schema,
  // the provenance, the run, the motes, the network and every delivery.
  std::string table() const;
  std::string csv() const;
  std::string json() const;

  // Per directed link: the same three forms, a row per link in the order
  // of (sender, next hop); the JSON form adds the losses per mote.
  static constexpr const char* kLinksSchemaName = "lumetra-links";
  static constexpr int kLinksSchemaVersion = 1;
  std::string links_table() const;
  std::string links_csv() const;
  std::string links_json() const;

  struct LinkFigures {
    uint16_t from = 0;
    uint16_t to = 0;  // 65535: sent as a broadcast
    uint64_t sent = 0;
    uint64_t handed = 0;  // handed over, including those that died at `to`
    uint64_t lost = 0;    // lost on the link
    uint64_t died = 0;    // of the handed over: never passed on by `to`
    uint64_t version = 0;
    uint64_t pending() const { return sent - handed - lost; }
    // Handed over of those whose fate is known; negative when none is.
    double success() const;
  };
  static constexpr uint16_t kBroadcast = 0xFFFF;
  // Keyed by (from << 16) | to.
  const std::map<uint32_t, LinkFigures>& links() const { return links_; }
  // Readings that died at a mote: sent to it and taken (acknowledged) but
  // never passed on, and sent by it as broadcasts (it had no parent).
  struct MoteDeaths {
    uint64_t not_passed_on = 0;
    uint64_t no_parent = 0;
  };
  std::vector<MoteDeaths> mote_deaths() const;

  enum class LossKind : uint8_t { Link, NotPassedOn, NoParent };
  struct Loss {
    LossKind kind;
    uint16_t from;  // the link: its sender
    uint16_t to;    // and its next hop (65535 for NoParent)
    uint16_t origin;
    int64_t time;   // of the event that showed it
  };
  // Kept only once asked for (the browser view marks each as it happens):
  // those since the last clear_losses(), oldest first.
  void keep_losses() { keep_losses_ = true; }
  const std::vector<Loss>& losses() const { return losses_; }
  void clear_losses() { losses_.clear(); }
  // Counts up whenever a link's figures change; a link's `version` is the
  // count at its last change.
  uint64_t link_changes() const { return link_changes_; }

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
    // "base" (node 0), "mote", "network".
    const char* role() const { return mote < 0 ? "network" : mote == 0 ? "base" : "mote"; }
    // Derived; negative when not known.
    double ratio() const;
    double latency_mean() const;
    // Linear between the two nearest ranks (numpy's default): q 0.5 of an
    // even count is the mean of the two middle values.
    double latency_quantile(double q) const;
    double hops_mean() const;
  };
  // Per mote (0 to the mote count - 1, or every mote seen), then the network.
  std::vector<Figures> figures() const;

 private:
  struct Generated {
    uint64_t id = 0;   // ascending over all readings
    uint64_t key = 0;  // value, parent, origin address
    int64_t sampled = 0;  // the conversion that took it
    bool counted = false;  // taken inside the window
    bool delivered = false;
    int32_t last_addr = -1;  // where its last transmission went
    int16_t last_seqno = 0;  // and the sender's sequence number on it
    std::vector<uint16_t> senders;
  };
  struct Sample {
    uint16_t value;
    int64_t time;
    uint64_t seq;  // the event's place in the events
  };
  struct Held {  // a reading sent to a mote, not sent on by it yet
    uint16_t origin;
    uint64_t key;
    uint64_t id;
    uint64_t seq;  // when it was sent to the mote
    uint16_t from = 0;   // the mote that sent it
    bool link = false;   // the first of its transmissions on that link (counted there)
    bool acked = false;  // some transmission of it on that link was acknowledged
  };
  struct Waiting {  // an arrival before the transmission that brought it
    uint64_t key;
    int16_t seqno;
    int64_t time;
    size_t delivery;  // its entry in deliveries_
  };
  struct Mote {
    std::deque<Generated> readings;
    std::deque<Sample> samples;
    std::deque<Held> held;
    std::deque<Waiting> waiting;
    // The last data packet it sent: its sequence number and reading.
    int32_t last_data_seqno = -1;
    int32_t last_data_origin = -1;
    std::optional<uint64_t> last_data_id;
    int32_t parent = -1;
    int32_t last_known_parent = -1;
    Figures f;
    MoteDeaths losses;
  };
  struct Delivery {
    enum State : uint8_t { Waiting, Matched, Unmatched, Duplicate };
    int64_t time;
    uint16_t origin;
    double latency;  // < 0: unmatched
    State state;
    bool counted;  // inside the window
  };

  Mote& mote(uint16_t id);
  std::string window_text() const;
  bool in_window(int64_t time) const;
  Generated* find(Mote& m, uint64_t id);
  // Takes the oldest conversion of `value` and forgets those before `seq`;
  // false (and `time` the send's) when none was seen.
  bool take_sample(Mote& m, uint16_t value, int64_t& time, uint64_t& seq);
  Generated& remember(Mote& m, Generated g);
  static void count_hops(Figures& f, const Generated& g);
  void radio(uint16_t sender, const KES_Msg& rec, int64_t time);
  void serial(uint16_t sender, const KES_Msg& rec, int64_t time);
  // The reading `sender` passes on now: the oldest it holds with `key`;
  // what it holds from before is forgotten.
  Generated* pass_on(uint16_t sender, uint16_t origin, uint64_t key);
  void forget_held_before(uint16_t id, uint64_t seq);
  // Notes where `g` (null: a reading not followed) went, and settles the
  // arrivals that waited for this transmission; `again`: a retransmission.
  void transmitted(uint16_t origin, Generated* g, uint16_t sender, const KES_Msg& rec, bool again);
  void arrived(Mote& origin, Generated& g, int64_t time, size_t delivery);
  void unmatched(Mote& origin, int64_t time, size_t delivery);
  void set_parent(uint16_t id, int32_t parent, int64_t time);
  // Link accounting: a transmission of `g` from `sender` to mote `to`, and
  // the fate of a reading `to` held: passed on, or gone without.
  void link_sent(const Generated& g, uint16_t origin, uint64_t key, uint16_t sender, uint16_t to, bool acked, bool again);
  void passed_on(uint16_t at, const Held& h);
  void gone(uint16_t at, const Held& h);
  void arrived_at_base(const Generated& g);
  LinkFigures& link(uint16_t from, uint16_t to);
  void report(LossKind kind, uint16_t from, uint16_t to, uint16_t origin);
  std::string source_line() const;

  Provenance provenance_;
  std::vector<Mote> motes_;
  std::vector<Delivery> deliveries_;
  int mote_count_ = -1;  // from the start-up event
  uint8_t radio_model_ = 255;
  bool any_ = false;
  bool saw_readings_ = false;
  int64_t start_ = 0;
  int64_t end_ = 0;
  uint64_t seq_ = 0;
  uint64_t next_id_ = 0;
  std::optional<int64_t> since_;
  std::optional<int64_t> until_;
  std::map<uint32_t, LinkFigures> links_;
  std::deque<Held> base_held_;  // readings sent to node 0, not at its serial port yet
  bool keep_losses_ = false;
  std::vector<Loss> losses_;
  uint64_t link_changes_ = 0;
  int64_t now_ = 0;  // the time of the event being added
};

}  // namespace lumetra
