/*
 * Follows sensor readings from the mote that took them to node 0's serial port and turns what it
 * sees into delivery, latency, hop and link figures. add() takes events in the order they happened
 * and passes sent packets to radio() or serial(), which match transmissions with arrivals by key
 * and sequence number. Queues of held readings, one per next hop, settle losses: when a mote
 * passes on a later reading, the earlier ones still queued are given up. The table, CSV and JSON
 * writers work from this state without changing it, so they can be called in the middle of a run.
 */
#include "tools/lumetra/lumetra_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lib/Route/MultihopMsg.h"
#include "tools/lumetra/lumetra_packet.h"
#include "tools/lumetra/lumetra_watch.h"

namespace lumetra {

namespace {

// Valid mote ids are 0 to 999. Ids come from the event data and motes_ is indexed by them, so this
// also bounds how far it can grow.
constexpr int kMaxMotes = 1000;

double seconds(int64_t ticks) { return static_cast<double>(ticks) / TICKS_PER_SECOND; }

// The payload bytes that identify a reading on every hop: value, the
// origin's parent when it sent, the origin's address.
uint64_t reading_key(const KES_Msg& m) {
  const uint8_t* q = multihop::bytes(&m) + MULTIHOP_HEADER_LENGTH + 1;
  // Byte i lands at bit 8 * i, so the bytes 01 02 00 00 00 00 give 0x0201 and the top 16 bits stay
  // zero. Two readings of one origin with the same value and parent share a key, which is why
  // readings also carry an id and matches check the sequence number.
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key |= static_cast<uint64_t>(q[i]) << (8 * i);
  return key;
}

// A negative value stands for "not known" throughout the figures and becomes an empty string here,
// which leaves an empty field in the CSV.
std::string number(double v, const char* format) {
  if (v < 0) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// The JSON counterpart of number(): a negative "not known" becomes null, so readers do not take -1
// for a measurement.
nlohmann::json nullable(double v) { return v < 0 ? nlohmann::json(nullptr) : nlohmann::json(v); }

}  // namespace

// Unmatched arrivals are in delivered but their send was not counted in generated, so they are
// taken out first: 10 generated and 9 delivered, 1 of them unmatched, give 0.8. With nothing
// generated the ratio is not known (-1).
double RunStats::Figures::ratio() const {
  return generated == 0 ? -1 : static_cast<double>(delivered - unmatched) / static_cast<double>(generated);
}

double RunStats::Figures::latency_mean() const {
  if (latencies.empty()) return -1;
  double sum = 0;
  for (double l : latencies) sum += l;
  return sum / static_cast<double>(latencies.size());
}

double RunStats::Figures::latency_quantile(double q) const {
  if (latencies.empty()) return -1;
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // Linear between the ranks around q * (n - 1), counted from 0.
  const double h = std::clamp(q, 0.0, 1.0) * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(h));
  // With q = 1, or a single latency, there is no rank above lo to interpolate towards.
  if (lo + 1 >= sorted.size()) return sorted.back();
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[lo + 1] - sorted[lo]);
}

double RunStats::Figures::hops_mean() const {
  if (hops.empty()) return -1;
  double sum = 0;
  for (int h : hops) sum += h;
  return sum / static_cast<double>(hops.size());
}

// Creates the mote and all those below it when the id is new, so mote(4) on an empty list makes 0
// to 4. Growing the list can leave references to other motes dangling; callers that hold one must
// have created the highest id they need beforehand.
RunStats::Mote& RunStats::mote(uint16_t id) {
  if (id >= motes_.size()) motes_.resize(id + 1u);
  return motes_[id];
}

// Call it before the first add(): whether a reading counts is decided as its events come in and
// stored with it, so a later change would not reach readings already seen.
void RunStats::set_window(std::optional<double> since_s, std::optional<double> until_s) {
  provenance_.set_window(since_s, until_s);
  const auto ticks = [](std::optional<double> s) -> std::optional<int64_t> {
    if (!s) return std::nullopt;
    return static_cast<int64_t>(std::llround(*s * TICKS_PER_SECOND));
  };
  since_ = ticks(since_s);
  until_ = ticks(until_s);
}

// The window includes its start and excludes its end: from 10 s to 20 s, an event at 10 s is in
// and one at 20 s is out. Adjoining windows therefore count nothing twice. A missing bound leaves
// that side open.
bool RunStats::in_window(int64_t time) const {
  return (!since_ || time >= *since_) && (!until_ || time < *until_);
}

// Ids are handed out in rising order and readings are appended at the back, so the list is sorted
// by id and a binary search works. The result is null once remember() has dropped the reading.
RunStats::Generated* RunStats::find(Mote& m, uint64_t id) {
  const auto it = std::lower_bound(m.readings.begin(), m.readings.end(), id,
                                   [](const Generated& g, uint64_t v) { return g.id < v; });
  return it != m.readings.end() && it->id == id ? &*it : nullptr;
}

// Finds the conversion a reading was made from by its value, the oldest one if several are equal.
// Without a match, time and seq keep what the caller put in them, so the time of sending stands in
// for the sampling time.
bool RunStats::take_sample(Mote& m, uint16_t value, int64_t& time, uint64_t& seq) {
  const auto it = std::find_if(m.samples.begin(), m.samples.end(), [&](const Sample& s) { return s.value == value; });
  const bool seen = it != m.samples.end();
  if (seen) {
    time = it->time;
    seq = it->seq;
  }
  // Every conversion so far came before this send: the others were taken
  // while this reading waited, and discarded.
  m.samples.clear();
  return seen;
}

// The hop count is the number of different motes that sent the reading: origin 5 and forwarder 3
// make 2 hops. It is taken late, when the reading is dropped or in figures(), because senders can
// still grow.
void RunStats::count_hops(Figures& f, const Generated& g) {
  if (g.delivered && g.counted) f.hops.push_back(static_cast<int>(g.senders.size()));
}

RunStats::Generated& RunStats::remember(Mote& m, Generated g) {
  if (m.readings.size() == kKeptPerOrigin) {
    // Its hops are complete by now: a reading this old is no longer sent.
    count_hops(m.f, m.readings.front());
    m.readings.pop_front();
  }
  m.readings.push_back(std::move(g));
  return m.readings.back();
}

void RunStats::add(const EventMessage& msg) {
  provenance_.add(msg);
  // Counts every event, including those ignored below. Samples and held readings are stamped with
  // this number, so their order can be compared even when their times are equal.
  ++seq_;
  const GuiMsg& h = msg.header;
  now_ = h.time;
  if (h.msgType == AM_VARNELRUNINFOEVENT) return;
  if (h.msgType == AM_VARNELENDEVENT) {
    // The final simulation time.
    if (any_) end_ = std::max(end_, h.time);
    return;
  }
  if (!any_) start_ = h.time;
  any_ = true;
  end_ = std::max(end_, h.time);
  if (h.msgType == AM_VARNELINITEVENT) {
    VarnelInitEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
      const int32_t n = ev.numMotes;
      // The count comes from the event, so it is clamped before it sizes motes_: -5 becomes 0 and
      // 5000 becomes 1000.
      mote_count_ = std::clamp(n, 0, kMaxMotes);
      radio_model_ = ev.radioModel;
      if (motes_.size() < static_cast<size_t>(mote_count_)) motes_.resize(static_cast<size_t>(mote_count_));
    }
    return;
  }
  if (h.moteID >= kMaxMotes) return;
  if (h.msgType == AM_ADCDATAREADYEVENT) {
    ADCDataReadyEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK && ev.port == 1) {
      Mote& m = mote(h.moteID);
      // When the list is full the oldest conversion makes room, so a mote that samples without
      // sending does not use more and more memory.
      if (m.samples.size() == kSamplesKept) m.samples.pop_front();
      m.samples.push_back({ev.data, h.time, seq_});
    }
    return;
  }
  if (h.msgType != AM_RADIOMSGSENTEVENT && h.msgType != AM_UARTMSGSENTEVENT) return;
  RadioMsgSentEvent ev{};
  if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return;
  if (h.msgType == AM_RADIOMSGSENTEVENT) {
    radio(h.moteID, ev.message, h.time);
  } else {
    serial(h.moteID, ev.message, h.time);
  }
}

// A negative parent means none at present; last_known_parent is kept then. So 3, none, 3 is no
// change, while 3, none, 4 is one. The time of the first parent is noted whatever the window, but
// changes count only inside it.
void RunStats::set_parent(uint16_t id, int32_t parent, int64_t time) {
  Mote& m = mote(id);
  m.parent = parent;
  if (parent < 0) return;
  if (m.last_known_parent < 0 && m.f.first_parent < 0) m.f.first_parent = seconds(time);
  if (m.last_known_parent >= 0 && parent != m.last_known_parent && in_window(time)) ++m.f.parent_changes;
  m.last_known_parent = parent;
}

// Gives up what the mote was holding before it took the sample it is now sending, on the
// assumption that a mote sends in order. Indexes motes_ directly, so the mote must exist; radio()
// sees to that.
void RunStats::forget_held_before(uint16_t id, uint64_t seq) {
  std::deque<Held>& held = motes_[id].held;
  while (!held.empty() && held.front().seq < seq) {
    gone(id, held.front());
    held.pop_front();
  }
}

// Settles the sender's queue up to the reading it forwards. If it holds A, B, C and sends B, A is
// gone, B is passed on and C stays undecided. The result can be null even for a held reading, when
// its origin no longer keeps it.
RunStats::Generated* RunStats::pass_on(uint16_t sender, uint16_t origin, uint64_t key) {
  Mote& s = mote(sender);
  const auto it = std::find_if(s.held.begin(), s.held.end(),
                               [&](const Held& h) { return h.origin == origin && h.key == key; });
  if (it == s.held.end()) return nullptr;  // sent to it before the events began
  // Copied out because the erase below invalidates the iterator.
  const uint64_t id = it->id;
  // What came before it would have gone first: lost here.
  for (auto h = s.held.begin(); h != it; ++h) gone(sender, *h);
  passed_on(sender, *it);
  s.held.erase(s.held.begin(), it + 1);
  return find(mote(origin), id);
}

void RunStats::radio(uint16_t sender, const KES_Msg& rec, int64_t time) {
  const DecodedPacket p = decode_packet(rec);
  // Parents are learnt from a mote's own route packets and own readings; a forwarded packet
  // describes its origin, not the sender. Node 0 is left out.
  if ((p.kind == PacketKind::Route || p.kind == PacketKind::Reading) && p.source == sender && sender != 0) {
    // A hop count of 255 says the mote has no route. Otherwise a route packet names the parent
    // itself, while a reading shows it by the address it was sent to, unless that was a broadcast.
    if (p.hops == 255) {
      set_parent(sender, -1, time);
    } else if (p.kind == PacketKind::Route) {
      set_parent(sender, p.parent, time);
    } else if (p.addr != KES_BCAST_ADDR) {
      set_parent(sender, p.addr, time);
    }
  }
  if (p.kind != PacketKind::Reading) return;
  saw_readings_ = true;
  if (p.origin >= kMaxMotes) return;
  // Every mote this touches exists before any is referred to.
  mote(std::max({sender, p.origin, p.addr < kMaxMotes ? p.addr : uint16_t{0}}));
  Mote& s = mote(sender);
  const uint64_t key = reading_key(rec);
  // The comparison has to come before the two fields are updated below, or every packet would look
  // like its own retransmission.
  if (p.seqno == s.last_data_seqno && p.origin == s.last_data_origin) {
    // A retransmission: the same reading once more, which the next hop may hold twice.
    transmitted(p.origin, s.last_data_id ? find(mote(p.origin), *s.last_data_id) : nullptr, sender, rec, true);
    return;
  }
  s.last_data_seqno = p.seqno;
  s.last_data_origin = p.origin;
  Generated* g = nullptr;
  if (p.origin == sender) {
    int64_t taken = time;
    uint64_t sample_seq = 0;
    // take_sample() runs first because it supplies the sequence number up to which held readings
    // are given up. With no matching sample nothing is known about the order, and the queue is
    // left alone.
    if (take_sample(s, p.value, taken, sample_seq)) forget_held_before(sender, sample_seq);
    Generated fresh;
    fresh.id = next_id_++;
    fresh.key = key;
    fresh.sampled = taken;
    // A reading belongs to the window in which it was sampled, not sent: with an end at 60 s, one
    // taken at 59.9 s and sent at 60.2 s still counts.
    fresh.counted = in_window(taken);
    fresh.senders.push_back(sender);
    g = &remember(s, std::move(fresh));
    if (g->counted) ++s.f.generated;
  } else {
    g = pass_on(sender, p.origin, key);
    // A reading that comes back through a mote in a routing loop does not add that mote to the
    // hops again.
    if (g != nullptr && std::find(g->senders.begin(), g->senders.end(), sender) == g->senders.end()) {
      g->senders.push_back(sender);
    }
  }
  // Cleared first, so that retransmissions of an unknown reading are not credited to the one this
  // mote sent before it.
  s.last_data_id.reset();
  if (g != nullptr) s.last_data_id = g->id;
  transmitted(p.origin, g, sender, rec, false);
}

// Records where a reading was last sent and settles arrivals that were reported too early. g is
// null when the reading's send was not seen or it is no longer kept; then no link is counted, and
// waiting arrivals become unmatched.
void RunStats::transmitted(uint16_t origin_id, Generated* g, uint16_t sender, const KES_Msg& rec, bool again) {
  Mote& origin = mote(origin_id);
  const int16_t seqno = multihop::seqno(&rec);
  const uint64_t key = reading_key(rec);
  if (g != nullptr) {
    g->last_addr = rec.addr;
    g->last_seqno = seqno;
    // Must come before the waiting arrivals are settled: arrived() looks for the reading in
    // base_held_, which this call fills.
    link_sent(*g, origin_id, key, sender, rec.addr, rec.ack != 0, again);
  }
  if (rec.addr != 0) return;
  // Arrivals that came before this transmission was reported.
  for (auto it = origin.waiting.begin(); it != origin.waiting.end();) {
    if (it->key != key || it->seqno != seqno) {
      ++it;
      continue;
    }
    if (g != nullptr) {
      arrived(origin, *g, it->time, it->delivery);
    } else {
      unmatched(origin, it->time, it->delivery);
    }
    // The loop goes on after a match, so several early arrivals of the same packet are settled
    // together, the later ones as duplicates.
    it = origin.waiting.erase(it);
  }
}

// The first arrival makes the reading delivered and sets its latency, from sampling to serial
// port: sampled at 10.0 s and out at 10.4 s gives 0.4 s. Later ones are duplicates and leave both
// alone, though they still settle node 0's queue.
void RunStats::arrived(Mote& origin, Generated& g, int64_t time, size_t delivery) {
  Delivery& d = deliveries_[delivery];
  arrived_at_base(g);
  if (g.delivered) {
    d.state = Delivery::Duplicate;
    if (g.counted) ++origin.f.duplicates;
    return;
  }
  g.delivered = true;
  d.state = Delivery::Matched;
  d.counted = g.counted;
  d.latency = seconds(time - g.sampled);
  if (!g.counted) return;
  ++origin.f.delivered;
  origin.f.latencies.push_back(d.latency);
}

// The sampling time is not known here, so the window is applied to the time of arrival, and the
// latency stays at -1.
void RunStats::unmatched(Mote& origin, int64_t time, size_t delivery) {
  Delivery& d = deliveries_[delivery];
  d.state = Delivery::Unmatched;
  d.counted = in_window(time);
  if (!d.counted) return;
  ++origin.f.delivered;
  ++origin.f.unmatched;
}

// Handles readings leaving node 0's serial port, which is where a reading counts as delivered.
// Serial packets of other motes are ignored.
void RunStats::serial(uint16_t sender, const KES_Msg& rec, int64_t time) {
  const DecodedPacket p = decode_packet(rec);
  if (sender != 0 || p.kind != PacketKind::Reading) return;
  saw_readings_ = true;
  if (p.origin >= kMaxMotes) return;
  Mote& origin = mote(p.origin);
  // Kept as an index: Waiting entries refer to their delivery by it, and it stays right as
  // deliveries_ grows.
  const size_t delivery = deliveries_.size();
  deliveries_.push_back({time, p.origin, -1, Delivery::Waiting, in_window(time)});
  // Such a reading is generated and delivered in one step, with 0 hops, and involves no link or
  // queue.
  if (p.origin == 0) {
    // Node 0's own reading: its serial packet is its send.
    int64_t taken = time;
    uint64_t sample_seq = 0;
    take_sample(origin, p.value, taken, sample_seq);
    Delivery& d = deliveries_[delivery];
    d.state = Delivery::Matched;
    d.counted = in_window(taken);
    d.latency = seconds(time - taken);
    if (!d.counted) return;
    ++origin.f.generated;
    ++origin.f.delivered;
    origin.f.latencies.push_back(d.latency);
    origin.f.hops.push_back(0);
    return;
  }
  const uint64_t key = reading_key(rec);
  const int16_t seqno = multihop::seqno(&rec);
  // Goes from the newest reading back, since keys can repeat. The last transmission must have gone
  // to node 0 with this sequence number, which rules out older readings with the same content.
  for (auto it = origin.readings.rbegin(); it != origin.readings.rend(); ++it) {
    if (it->key == key && it->last_addr == 0 && it->last_seqno == seqno) {
      arrived(origin, *it, time, delivery);
      return;
    }
  }
  // A full waiting list gives up its oldest arrival as unmatched, so the new one can still wait
  // for its transmission.
  if (origin.waiting.size() == kWaitingKept) {
    unmatched(origin, origin.waiting.front().time, origin.waiting.front().delivery);
    origin.waiting.pop_front();
  }
  origin.waiting.push_back({key, seqno, time, delivery});
}

// Readings whose fate is still open are left out: 10 sent, 8 handed over and 1 lost give 8 / 9,
// about 0.89, not 0.8.
double RunStats::LinkFigures::success() const {
  const uint64_t known = handed + lost;
  return known == 0 ? -1 : static_cast<double>(handed) / static_cast<double>(known);
}

// Finds or creates the figures of a directed link; the sender fills the upper 16 bits of the key,
// so 2 to 1 and 1 to 2 stay apart. It also gives the link a new version, so call it to change a
// link, not just to read one.
RunStats::LinkFigures& RunStats::link(uint16_t from, uint16_t to) {
  LinkFigures& l = links_[(static_cast<uint32_t>(from) << 16) | to];
  l.from = from;
  l.to = to;
  l.version = ++link_changes_;
  return l;
}

// The time is that of the event that revealed the loss, which can be well after the reading was
// sent.
void RunStats::report(LossKind kind, uint16_t from, uint16_t to, uint16_t origin) {
  if (keep_losses_) losses_.push_back({kind, from, to, origin, now_});
}

// The next hop holds the reading (node 0: until its serial port has it), so
// that its fate is known when the next hop passes on what came after it;
// the next hop holds a retransmission once more, as it may receive both.
void RunStats::link_sent(const Generated& g, uint16_t origin, uint64_t key, uint16_t sender, uint16_t to, bool acked,
                         bool again) {
  if (to == kBroadcast) {
    // Nobody forwards a reading that was not addressed to it.
    if (again || !g.counted) return;
    // A broadcast is counted as sent and lost at once, with no entry in a queue, because no next
    // hop could settle it later.
    LinkFigures& l = link(sender, kBroadcast);
    ++l.sent;
    ++l.lost;
    ++motes_[sender].losses.no_parent;
    report(LossKind::NoParent, sender, kBroadcast, origin);
    return;
  }
  if (to >= kMaxMotes || to == sender) return;
  std::deque<Held>& held = to == 0 ? base_held_ : mote(to).held;
  bool first = true;
  // A retransmission still undecided at this next hop is not counted as sent again, but an
  // acknowledgement it received is noted on the counted entry. Sent to a new parent, it finds no
  // such entry there and counts on that link.
  if (again) {
    const auto known = std::find_if(held.begin(), held.end(),
                                    [&](const Held& h) { return h.link && h.id == g.id && h.from == sender; });
    if (known != held.end()) {
      known->acked = known->acked || acked;
      first = false;
    }
  }
  // Only an entry marked this way changes link figures when it is settled, so one counted sending
  // ends as one handed over or one lost. Uncounted entries are queued all the same, because the
  // order of the queue decides the fate of the others.
  const bool counted = first && g.counted;
  if (counted) ++link(sender, to).sent;
  // A full queue gives up its oldest entry, judged by its acknowledgement like any other.
  if (held.size() == kHeldKept) {
    gone(to, held.front());
    held.pop_front();
  }
  held.push_back({origin, key, g.id, seq_, sender, counted, acked});
}

void RunStats::passed_on(uint16_t at, const Held& h) {
  if (h.link) ++link(h.from, at).handed;
}

// Settles a reading the next hop did not pass on. Unacknowledged, it was lost on the link;
// acknowledged, it counts as handed over and as died, so died is a part of handed and the loss is
// charged to the mote, not the link.
void RunStats::gone(uint16_t at, const Held& h) {
  if (!h.link) return;
  LinkFigures& l = link(h.from, at);
  if (h.acked) {
    // It got there: the mote took it and did not pass it on.
    ++l.handed;
    ++l.died;
    ++motes_[at].losses.not_passed_on;
    report(LossKind::NotPassedOn, h.from, at, h.origin);
  } else {
    ++l.lost;
    report(LossKind::Link, h.from, at, h.origin);
  }
}

// Node 0 hands readings to its serial port in the order they reached it:
// those sent to it before this one and not there yet were lost.
void RunStats::arrived_at_base(const Generated& g) {
  const auto it = std::find_if(base_held_.begin(), base_held_.end(), [&](const Held& h) { return h.id == g.id; });
  // If the reading is not queued, its arrival says nothing about the order, and the others stay
  // undecided.
  if (it == base_held_.end()) return;
  for (auto h = base_held_.begin(); h != it; ++h) gone(0, *h);
  passed_on(0, *it);
  base_held_.erase(base_held_.begin(), it + 1);
}

// The position in the result is the mote's id.
std::vector<RunStats::MoteDeaths> RunStats::mote_deaths() const {
  std::vector<MoteDeaths> out;
  out.reserve(motes_.size());
  for (const Mote& m : motes_) out.push_back(m.losses);
  return out;
}

// Gives one row per mote, in order of id, and the network's row last, where json() relies on
// finding it. What is still open is added to copies, so calling this twice does not count anything
// twice.
std::vector<RunStats::Figures> RunStats::figures() const {
  std::vector<Figures> out;
  Figures net;
  for (size_t id = 0; id < motes_.size(); ++id) {
    const Mote& m = motes_[id];
    Figures f = m.f;
    f.mote = static_cast<int>(id);
    for (const Generated& g : m.readings) count_hops(f, g);
    // Arrivals still waiting for their transmission: it never came.
    for (const Waiting& w : m.waiting) {
      if (!in_window(w.time)) continue;
      ++f.delivered;
      ++f.unmatched;
    }
    if (id != 0) {
      net.generated += f.generated;
      net.delivered += f.delivered;
      net.duplicates += f.duplicates;
      net.unmatched += f.unmatched;
      net.parent_changes += f.parent_changes;
      // The network gets the single latencies, not the motes' means, so its mean and quantiles
      // weigh each reading equally.
      net.latencies.insert(net.latencies.end(), f.latencies.begin(), f.latencies.end());
      net.hops.insert(net.hops.end(), f.hops.begin(), f.hops.end());
      // The network's first parent: when the last mote found one.
      if (f.first_parent >= 0 && f.first_parent > net.first_parent) net.first_parent = f.first_parent;
    }
    out.push_back(std::move(f));
  }
  out.push_back(std::move(net));
  return out;
}

// The bounds come back from ticks to seconds: 5 and 10 give "5 s to 10 s".
std::string RunStats::window_text() const {
  const auto s = [](int64_t t) { return number(seconds(t), "%g") + " s"; };
  if (since_ && until_) return s(*since_) + " to " + s(*until_);
  if (since_) return s(*since_) + " to the end";
  if (until_) return "the start to " + s(*until_);
  return "all events";
}

std::string RunStats::source_line() const {
  char line[512];
  // Taken from the same provenance that json() writes, so the text and the JSON name the same
  // source and seed.
  const nlohmann::json head = provenance_.json();
  const nlohmann::json& seed = head["seed"];
  const nlohmann::json& source = head["source"];
  std::snprintf(line, sizeof line, "Source: %s; seed %s; window: %s\n",
                source.is_string() ? source.get<std::string>().c_str() : "not known",
                seed.is_null() ? "not known" : seed.dump().c_str(), window_text().c_str());
  return line;
}

std::string RunStats::table() const {
  std::string out = source_line();
  if (!saw_readings_) return out + kNoReadings + "\n";
  char line[512];
  std::snprintf(line, sizeof line, "Readings from %s to %s (%.1f simulated seconds), %s radio:\n",
                format_time(start_).c_str(), format_time(end_).c_str(), seconds(end_ - start_),
                radio_model_name(radio_model_));
  out += line;
  out +=
      "  mote  generated  delivered   ratio  dupl.  latency: mean  median     p95   hops  parent changes  first "
      "parent\n";
  for (const Figures& f : figures()) {
    // A figure that is not known shows as "-", so it cannot be mistaken for zero; a ratio of 0.8
    // shows as 80.0%.
    const std::string ratio = f.ratio() < 0 ? "-" : number(100 * f.ratio(), "%.1f%%");
    const auto s = [](double v) { return v < 0 ? std::string("-") : number(v, "%.3f s"); };
    const std::string hops = f.hops_mean() < 0 ? "-" : number(f.hops_mean(), "%.2f");
    const std::string first = f.first_parent < 0 ? "-" : number(f.first_parent, "%.1f s");
    std::snprintf(line, sizeof line, "%6s %10llu %10llu %7s %6llu %15s %9s %9s %6s %15llu %13s\n",
                  f.mote < 0 ? "all" : f.mote == 0 ? "0 base" : std::to_string(f.mote).c_str(),
                  static_cast<unsigned long long>(f.generated), static_cast<unsigned long long>(f.delivered),
                  ratio.c_str(), static_cast<unsigned long long>(f.duplicates), s(f.latency_mean()).c_str(),
                  s(f.latency_quantile(0.5)).c_str(), s(f.latency_quantile(0.95)).c_str(), hops.c_str(),
                  static_cast<unsigned long long>(f.parent_changes), first.c_str());
    out += line;
  }
  out +=
      "(\"0 base\": node 0 hands its own readings to its serial port, no radio; \"all\": the motes other than "
      "node 0,\n whose first parent is when the last mote found one; median and p95 interpolate linearly)\n";
  return out;
}

std::string RunStats::csv() const {
  std::string out = provenance_.csv_comments(kSchemaName, kSchemaVersion);
  out +=
      "mote,generated,delivered,delivery_ratio,duplicates,latency_mean_s,latency_median_s,latency_p95_s,hops_mean,"
      "parent_changes,first_parent_s,role\n";
  for (const Figures& f : figures()) {
    // The order of the fields must follow the header line above. Figures that are not known leave
    // their field empty.
    out += (f.mote < 0 ? std::string("all") : std::to_string(f.mote)) + "," + std::to_string(f.generated) + "," +
           std::to_string(f.delivered) + "," + number(f.ratio(), "%.6f") + "," + std::to_string(f.duplicates) + "," +
           number(f.latency_mean(), "%.6f") + "," + number(f.latency_quantile(0.5), "%.6f") + "," +
           number(f.latency_quantile(0.95), "%.6f") + "," + number(f.hops_mean(), "%.4f") + "," +
           std::to_string(f.parent_changes) + "," + number(f.first_parent, "%.6f") + "," + f.role() + "\n";
  }
  return out;
}

std::string RunStats::json() const {
  using nlohmann::json;
  const auto row = [](const Figures& f) {
    return json{{"mote", f.mote < 0 ? json("all") : json(f.mote)},
                {"role", f.role()},
                {"generated", f.generated},
                {"delivered", f.delivered},
                {"delivery_ratio", nullable(f.ratio())},
                {"duplicates", f.duplicates},
                {"latency_mean_s", nullable(f.latency_mean())},
                {"latency_median_s", nullable(f.latency_quantile(0.5))},
                {"latency_p95_s", nullable(f.latency_quantile(0.95))},
                {"hops_mean", nullable(f.hops_mean())},
                {"parent_changes", f.parent_changes},
                {"first_parent_s", nullable(f.first_parent)}};
  };
  const std::vector<Figures> all = figures();
  json motes = json::array();
  // Stops before the last row, which is the network's and is written separately below.
  for (size_t i = 0; i + 1 < all.size(); ++i) motes.push_back(row(all[i]));
  json deliveries = json::array();
  for (const Delivery& d : deliveries_) {
    // Duplicates are left out. Unmatched arrivals and those still waiting stay in, with null for
    // the latency.
    if (!d.counted || d.state == Delivery::Duplicate) continue;
    deliveries.push_back({seconds(d.time), d.origin, d.state == Delivery::Matched ? json(d.latency) : json(nullptr)});
  }
  // The run's mote count falls back on motes.size() when no init event gave one. It must be read
  // before motes is moved away further down; the entries of a braced list are evaluated from left
  // to right.
  const json j = {{"schema", Provenance::schema(kSchemaName, kSchemaVersion)},
                  {"provenance", provenance_.json()},
                  {"run",
                   {{"motes", mote_count_ >= 0 ? mote_count_ : static_cast<int>(motes_.size())},
                    {"radio", radio_model_name(radio_model_)},
                    {"start_s", seconds(start_)},
                    {"end_s", seconds(end_)},
                    {"seconds", seconds(end_ - start_)}}},
                  {"motes", std::move(motes)},
                  {"network", row(all.back())},
                  {"deliveries", std::move(deliveries)}};
  return j.dump(1) + "\n";
}

std::string RunStats::links_table() const {
  std::string out = source_line();
  if (!saw_readings_) return out + kNoReadings + "\n";
  out += "Readings per directed link (to 65535: sent as a broadcast, for want of a parent):\n";
  out += "  from     to    sent  handed over    lost  died at next hop  pending  hop success\n";
  char line[256];
  for (const auto& [key, l] : links_) {
    // A link with no reading settled yet has no success rate and shows "-".
    const std::string success = l.success() < 0 ? "-" : number(100 * l.success(), "%.1f%%");
    std::snprintf(line, sizeof line, "%6u %6u %7llu %12llu %7llu %17llu %8llu %12s\n", l.from, l.to,
                  static_cast<unsigned long long>(l.sent), static_cast<unsigned long long>(l.handed),
                  static_cast<unsigned long long>(l.lost), static_cast<unsigned long long>(l.died),
                  static_cast<unsigned long long>(l.pending()), success.c_str());
    out += line;
  }
  out +=
      "(handed over: passed on by the next hop, or acknowledged by it; died at next hop: acknowledged but\n"
      " never passed on; hop success: handed over of the readings whose fate is known)\n";
  return out;
}

std::string RunStats::links_csv() const {
  std::string out = provenance_.csv_comments(kLinksSchemaName, kLinksSchemaVersion);
  out += "from,to,sent,handed_over,lost,died_at_next_hop,pending,hop_success\n";
  for (const auto& [key, l] : links_) {
    // Success is left empty while no reading on the link is settled, as in csv().
    out += std::to_string(l.from) + "," + std::to_string(l.to) + "," + std::to_string(l.sent) + "," +
           std::to_string(l.handed) + "," + std::to_string(l.lost) + "," + std::to_string(l.died) + "," +
           std::to_string(l.pending()) + "," + number(l.success(), "%.6f") + "\n";
  }
  return out;
}

std::string RunStats::links_json() const {
  using nlohmann::json;
  json links = json::array();
  for (const auto& [key, l] : links_) {
    links.push_back({{"from", l.from},
                     {"to", l.to},
                     {"sent", l.sent},
                     {"handed_over", l.handed},
                     {"lost", l.lost},
                     {"died_at_next_hop", l.died},
                     {"pending", l.pending()},
                     {"hop_success", nullable(l.success())}});
  }
  json motes = json::array();
  const std::vector<MoteDeaths> losses = mote_deaths();
  // Lists every known mote, even with both counts at zero. not_passed_on is charged to the mote
  // that held the reading, no_parent to the one that broadcast it.
  for (size_t id = 0; id < losses.size(); ++id) {
    motes.push_back({{"mote", id}, {"not_passed_on", losses[id].not_passed_on}, {"no_parent", losses[id].no_parent}});
  }
  const json j = {{"schema", Provenance::schema(kLinksSchemaName, kLinksSchemaVersion)},
                  {"provenance", provenance_.json()},
                  {"links", std::move(links)},
                  {"motes", std::move(motes)}};
  return j.dump(1) + "\n";
}

}  // namespace lumetra
