/*
 * Turns a run's events into delivery figures per mote and for the network. add() sorts the events
 * by type: conversions are stored as a mote's samples, radio sends go to radio() and serial sends
 * to serial(). Those two meet in the origin's list of remembered readings, looked up by payload
 * key, so either may be the first to see a reading. figures() completes copies of the running
 * counters, and table(), csv() and json() format what it returns.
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

// Mote numbers index motes_ directly, so this bound also limits how far a number taken from an
// event can make that vector grow.
constexpr int kMaxMotes = 1000;

double seconds(int64_t ticks) { return static_cast<double>(ticks) / TICKS_PER_SECOND; }

// The payload bytes that identify a reading on every hop: value, the
// origin's parent when it sent, the origin's address.
uint64_t reading_key(const KES_Msg& m) {
  // The extra 1 skips the byte before the value. The six bytes that follow fill bits 0 to 47 of
  // the key, the first one lowest.
  const uint8_t* q = multihop::bytes(&m) + MULTIHOP_HEADER_LENGTH + 1;
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key |= static_cast<uint64_t>(q[i]) << (8 * i);
  return key;
}

std::string number(double v, const char* format) {
  // A negative figure means "not known" throughout. It becomes an empty CSV field here and null in
  // nullable(), while table() tests for it first and prints a dash.
  if (v < 0) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

nlohmann::json nullable(double v) { return v < 0 ? nlohmann::json(nullptr) : nlohmann::json(v); }

}  // namespace

double RunStats::Figures::ratio() const {
  // Unmatched arrivals are taken out because their generation was never counted. With 10
  // generated, 8 delivered and 1 of those unmatched, the ratio is 7 / 10 = 0.7.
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
  // Sorts a copy, since the method is const and the stored latencies stay in order of arrival.
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: the smallest value with at least q of the values at or below it.
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // Ranks count from 1. With 5 values and q = 0.5, ceil(2.5) gives rank 3, which is sorted[2]; q =
  // 0 gives rank 0 and is moved up to the smallest value.
  return sorted[rank == 0 ? 0 : rank - 1];
}

double RunStats::Figures::hops_mean() const {
  if (hops.empty()) return -1;
  double sum = 0;
  for (int h : hops) sum += h;
  return sum / static_cast<double>(hops.size());
}

RunStats::Mote& RunStats::mote(uint16_t id) {
  // Growing the vector may move every Mote, so a reference from an earlier call must not be used
  // after a call with a higher number. Callers check the number against kMaxMotes first.
  if (id >= motes_.size()) motes_.resize(id + 1u);
  return motes_[id];
}

RunStats::Generated* RunStats::newest(Mote& m, uint64_t key) {
  // Searches from the back, because a mote that reads the same value again under the same parent
  // produces the same key. The pointer stays good while further readings are appended, until its
  // own entry is dropped from the front.
  for (auto it = m.readings.rbegin(); it != m.readings.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

// Takes the latest matching conversion that is not after `time`. With samples 70 at 100, 80 at 200
// and 70 at 300, value 70 at time 250 gives 100, at time 350 it gives 300, and value 90 at time
// 350 gives 350 back.
int64_t RunStats::sampled(const Mote& m, uint16_t value, int64_t time) const {
  for (auto it = m.samples.rbegin(); it != m.samples.rend(); ++it) {
    if (it->value == value && it->time <= time) return it->time;
  }
  return time;
}

void RunStats::count_hops(Figures& f, const Generated& g) {
  // Hops are not counted on arrival, because sends of the same reading may still be reported
  // afterwards. Each reading is counted once: by remember() when it is dropped, or by figures()
  // when it is still kept.
  if (g.delivered) f.hops.push_back(static_cast<int>(g.senders.size()));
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
  const GuiMsg& h = msg.header;
  if (!any_) start_ = h.time;
  any_ = true;
  // The end only moves forward, so an event with an earlier time than its predecessor does not
  // shorten the run.
  end_ = std::max(end_, h.time);
  if (h.msgType == AM_VARNELINITEVENT) {
    VarnelInitEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
      const int32_t n = ev.numMotes;
      // The count comes from the event, so it is forced into 0 to 1000 before it sizes anything.
      mote_count_ = std::clamp(n, 0, kMaxMotes);
      radio_model_ = ev.radioModel;
      // Makes room for all motes at once, so that one which never sends still gets a row. The
      // vector is never shrunk, which keeps motes already seen.
      if (motes_.size() < static_cast<size_t>(mote_count_)) motes_.resize(static_cast<size_t>(mote_count_));
    }
    return;
  }
  if (h.moteID >= kMaxMotes) return;
  if (h.msgType == AM_ADCDATAREADYEVENT) {
    ADCDataReadyEvent ev{};
    if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK && ev.port == 1) {
      Mote& m = mote(h.moteID);
      if (m.samples.size() == kSamplesKept) m.samples.pop_front();
      m.samples.push_back({ev.data, h.time});
    }
    return;
  }
  if (h.msgType != AM_RADIOMSGSENTEVENT && h.msgType != AM_UARTMSGSENTEVENT) return;
  // Both kinds of message are decoded into this one struct, so their payloads must share a layout.
  RadioMsgSentEvent ev{};
  if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return;
  if (h.msgType == AM_RADIOMSGSENTEVENT) {
    radio(h.moteID, ev.message, h.time);
  } else {
    serial(h.moteID, ev.message, h.time);
  }
}

void RunStats::set_parent(uint16_t id, int32_t parent, int64_t time) {
  Mote& m = mote(id);
  m.parent = parent;
  // Losing the parent leaves last_known_parent alone, so the next parent is compared with the one
  // before the gap: 3, none, 3 is no change, while 3, none, 5 is one.
  if (parent < 0) return;
  if (m.last_known_parent < 0 && m.f.first_parent < 0) m.f.first_parent = seconds(time);
  if (m.last_known_parent >= 0 && parent != m.last_known_parent) ++m.f.parent_changes;
  m.last_known_parent = parent;
}

void RunStats::radio(uint16_t sender, const KES_Msg& rec, int64_t time) {
  const DecodedPacket p = decode_packet(rec);
  // Only a packet the sender originated tells about its parent; a forwarded reading is left out by
  // the comparison of source and sender. Node 0 is given no parent.
  if ((p.kind == PacketKind::Route || p.kind == PacketKind::Reading) && p.source == sender && sender != 0) {
    if (p.hops == 255) {
      set_parent(sender, -1, time);
    } else if (p.kind == PacketKind::Route) {
      // An own reading sent to the broadcast address names no next hop, so it leaves the parent as
      // it was.
      set_parent(sender, p.parent, time);
    } else if (p.addr != KES_BCAST_ADDR) {
      set_parent(sender, p.addr, time);
    }
  }
  if (p.kind != PacketKind::Reading || p.origin >= kMaxMotes) return;
  Mote& origin = mote(p.origin);
  const uint64_t key = reading_key(rec);
  Generated* g = newest(origin, key);
  if (p.origin == sender && p.source == sender) {
    // Compares with the last number only, which is enough for repeats that directly follow the
    // first send. The initial -1 lets the first packet through.
    if (p.seqno == origin.last_own_seqno) return;  // a retransmission
    origin.last_own_seqno = p.seqno;
    // An entry not yet marked as sent was made by serial(), which has already counted it as
    // generated. Counting it again here would lower the delivery ratio.
    if (g != nullptr && !g->sent) {
      // Node 0 had it first: this is the send of a reading already arrived.
      g->sent = true;
    } else {
      g = &remember(origin, {key, sampled(origin, p.value, time), true, false, {}});
      ++origin.f.generated;
    }
  }
  // Each mote is listed once, so a forwarder's retransmission adds no hop. A new entry starts with
  // no senders and gets its origin here: sent by 5 and passed on by 3, it lists both and counts as
  // 2 hops.
  if (g != nullptr && std::find(g->senders.begin(), g->senders.end(), sender) == g->senders.end()) {
    g->senders.push_back(sender);
  }
}

void RunStats::serial(uint16_t sender, const KES_Msg& rec, int64_t time) {
  const DecodedPacket p = decode_packet(rec);
  if (sender != 0 || p.kind != PacketKind::Reading || p.origin >= kMaxMotes) return;
  Mote& origin = mote(p.origin);
  const int64_t taken = sampled(origin, p.value, time);
  // For node 0's own reading, generation and arrival are one event. It needs no entry for matching
  // and gets its hop count of 0 at once.
  if (p.origin == 0) {
    ++origin.f.generated;
    ++origin.f.delivered;
    origin.f.latencies.push_back(seconds(time - taken));
    origin.f.hops.push_back(0);
    deliveries_.push_back({time, 0, seconds(time - taken)});
    return;
  }
  const uint64_t key = reading_key(rec);
  Generated* g = newest(origin, key);
  // A conversion newer than the newest reading with this payload took a new
  // reading that arrives before its origin's send was seen.
  const bool conversion_seen = taken != time || (!origin.samples.empty() && origin.samples.back().time == time);
  // For example, the newest reading with this key was taken at 400, a conversion with its value is
  // stored at 1000, and the packet arrives at 1300. Since 1000 > 400 this is a new reading,
  // entered as not yet sent so that radio() can claim it later.
  if (conversion_seen && (g == nullptr || taken > g->sampled)) {
    g = &remember(origin, {key, taken, false, false, {}});
    ++origin.f.generated;
  }
  // A duplicate is counted apart and adds neither a latency nor an entry in deliveries_.
  if (g != nullptr && g->delivered) {
    ++origin.f.duplicates;
    return;
  }
  ++origin.f.delivered;
  // Without an entry there is no known start, so no latency is stored and the delivery carries -1,
  // which json() writes as null.
  if (g == nullptr) {
    ++origin.f.unmatched;
    deliveries_.push_back({time, p.origin, -1});
    return;
  }
  g->delivered = true;
  const double latency = seconds(time - g->sampled);
  origin.f.latencies.push_back(latency);
  deliveries_.push_back({time, p.origin, latency});
}

std::vector<RunStats::Figures> RunStats::figures() const {
  std::vector<Figures> out;
  Figures net;
  for (size_t id = 0; id < motes_.size(); ++id) {
    // Works on a copy, so the hops of readings still kept are added to the result only. The stored
    // counters stay untouched and the method can be called again without counting twice.
    Figures f = motes_[id].f;
    f.mote = static_cast<int>(id);
    if (id != 0) {
      for (const Generated& g : motes_[id].readings) count_hops(f, g);
      net.generated += f.generated;
      net.delivered += f.delivered;
      net.duplicates += f.duplicates;
      net.unmatched += f.unmatched;
      net.parent_changes += f.parent_changes;
      // The single values are pooled, so the network's mean and quantiles are taken over all
      // deliveries: a mote with 90 of them weighs nine times as much as one with 10.
      net.latencies.insert(net.latencies.end(), f.latencies.begin(), f.latencies.end());
      net.hops.insert(net.hops.end(), f.hops.begin(), f.hops.end());
      // The network's first parent: when the last mote found one.
      if (f.first_parent >= 0 && f.first_parent > net.first_parent) net.first_parent = f.first_parent;
    }
    out.push_back(std::move(f));
  }
  // The network's row must stay last with its mote left at -1: the formatters print that as "all",
  // and json() takes the last row for the network.
  out.push_back(std::move(net));
  return out;
}

std::string RunStats::table() const {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "Readings from %s to %s (%.1f simulated seconds), %s radio:\n",
                format_time(start_).c_str(), format_time(end_).c_str(), seconds(end_ - start_),
                radio_model_name(radio_model_));
  out += line;
  out +=
      "  mote  generated  delivered   ratio  dupl.  latency: mean  median     p95   hops  parent changes  first "
      "parent\n";
  for (const Figures& f : figures()) {
    // The test comes before the scaling to percent, on the ratio itself.
    const std::string ratio = f.ratio() < 0 ? "-" : number(100 * f.ratio(), "%.1f%%");
    const auto s = [](double v) { return v < 0 ? std::string("-") : number(v, "%.3f s"); };
    const std::string hops = f.hops_mean() < 0 ? "-" : number(f.hops_mean(), "%.2f");
    const std::string first = f.first_parent < 0 ? "-" : number(f.first_parent, "%.1f s");
    std::snprintf(line, sizeof line, "%6s %10llu %10llu %7s %6llu %15s %9s %9s %6s %15llu %13s\n",
                  f.mote < 0 ? "all" : std::to_string(f.mote).c_str(), static_cast<unsigned long long>(f.generated),
                  static_cast<unsigned long long>(f.delivered), ratio.c_str(),
                  static_cast<unsigned long long>(f.duplicates), s(f.latency_mean()).c_str(),
                  s(f.latency_quantile(0.5)).c_str(), s(f.latency_quantile(0.95)).c_str(), hops.c_str(),
                  static_cast<unsigned long long>(f.parent_changes), first.c_str());
    out += line;
  }
  out += "(\"all\": the motes other than node 0; its first parent is when the last mote found one)\n";
  return out;
}

std::string RunStats::csv() const {
  std::string out =
      "mote,generated,delivered,delivery_ratio,duplicates,latency_mean_s,latency_median_s,latency_p95_s,hops_mean,"
      "parent_changes,first_parent_s\n";
  for (const Figures& f : figures()) {
    out += (f.mote < 0 ? std::string("all") : std::to_string(f.mote)) + "," + std::to_string(f.generated) + "," +
           std::to_string(f.delivered) + "," + number(f.ratio(), "%.6f") + "," + std::to_string(f.duplicates) + "," +
           number(f.latency_mean(), "%.6f") + "," + number(f.latency_quantile(0.5), "%.6f") + "," +
           number(f.latency_quantile(0.95), "%.6f") + "," + number(f.hops_mean(), "%.4f") + "," +
           std::to_string(f.parent_changes) + "," + number(f.first_parent, "%.6f") + "\n";
  }
  return out;
}

std::string RunStats::json() const {
  using nlohmann::json;
  const auto row = [](const Figures& f) {
    return json{{"mote", f.mote < 0 ? json("all") : json(f.mote)},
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
  // Stops one short of the end, because the last row is written as "network" below.
  for (size_t i = 0; i + 1 < all.size(); ++i) motes.push_back(row(all[i]));
  json deliveries = json::array();
  // Each delivery becomes an array of three: arrival in seconds, origin, and latency or null.
  for (const Delivery& d : deliveries_) deliveries.push_back({seconds(d.time), d.origin, nullable(d.latency)});
  // Without a decoded start-up event mote_count_ is still -1, and the number of entries in motes_
  // stands in for it.
  const json j = {{"run",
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

}  // namespace lumetra
