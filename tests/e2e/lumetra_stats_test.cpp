// `lumetra stats` against the real simulator: a run watched live and the
// same run (same seed) read from its recording give the same figures, and
// the readings it counts as delivered (with their duplicates) are the
// readings node 0 handed to its serial port; with every light value fixed,
// a plain hop-by-hop follow of the recording gives the same figures; the
// window and its bad values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"
#include "lib/Route/MultihopMsg.h"
#include "tools/lumetra/lumetra_packet.h"
#include "tools/lumetra/lumetra_record.h"
#include "tools/lumetra/lumetra_watch.h"
#include "tests/unit/lumetra/lumetra_events.h"

namespace {

const std::string kChain = "-rf=" + std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
// Built from kChain, so it has to stay below it: objects at namespace scope in one file are
// initialised in the order of their definitions. Both processes of the first test start from this
// one list, which keeps their seed and length equal.
const std::vector<std::string> kChainRun = {"-gui", "-seed=5", "-b=0", "-t=400", kChain, "5"};

VarnelOptions quiet() {
  VarnelOptions o;
  o.env["DBG"] = "";
  o.timeout_s = 120;
  return o;
}

TEST(LumetraStats, LiveAndRecordedRunsGiveTheFiguresOfTheSerialPort) {
  VarnelProcess recorded(kChainRun, quiet());
  ASSERT_TRUE(wait_until_listening(recorded));
  const std::string path = recorded.cwd() + "/chain.rec";
  const LumetraRun rec = run_lumetra({"record", path}, recorded);
  ASSERT_EQ(rec.status, 0) << rec.err;
  ASSERT_EQ(recorded.finish(60).status, 0);
  const LumetraRun from_file = run_lumetra({"stats", "--json", "--from", path}, recorded);
  ASSERT_EQ(from_file.status, 0) << from_file.err;

  // A second process with the same arguments. This time stats is the event client itself, where
  // the first run was recorded and read afterwards.
  VarnelProcess live(kChainRun, quiet());
  ASSERT_TRUE(wait_until_listening(live));
  const LumetraRun watched = run_lumetra({"stats", "--json"}, live);
  ASSERT_EQ(watched.status, 0) << watched.err;
  ASSERT_EQ(live.finish(60).status, 0);
  // The same seed gives the same run; only the source differs.
  nlohmann::json live_j = nlohmann::json::parse(watched.out);
  // The port is known only at run time, so the source is checked on its own and then overwritten
  // with the recording's. After that the two documents can be compared whole, field by field.
  EXPECT_EQ(live_j["provenance"]["source"], "simulator 127.0.0.1:" + std::to_string(live.event_port()));
  live_j["provenance"]["source"] = "recording " + path;
  EXPECT_EQ(live_j, nlohmann::json::parse(from_file.out));

  // Readings of each origin that node 0 handed to its serial port.
  std::map<int, uint64_t> arrived;
  // A second count that does not go through the stats command: the recording is read again message
  // by message. It counts copies as well, which is why delivered and duplicates are added up
  // before they are compared with it.
  lumetra::RecordReader reader(path);
  lumetra::EventMessage msg;
  lumetra::Reading r;
  while (reader.next(msg)) {
    if (lumetra::decode_reading(msg, r)) ++arrived[r.origin];
  }
  const nlohmann::json j = nlohmann::json::parse(from_file.out);
  ASSERT_EQ(j["motes"].size(), 5u);
  for (const auto& m : j["motes"]) {
    const int mote = m["mote"].get<int>();
    SCOPED_TRACE("mote " + std::to_string(mote));
    EXPECT_EQ(m["delivered"].get<uint64_t>() + m["duplicates"].get<uint64_t>(), arrived[mote]);
    EXPECT_GT(m["delivered"].get<uint64_t>(), 0u) << "on the even chain every mote's readings arrive";
    // The bound leaves room for one: with 10 readings generated, 11 delivered still pass and 12
    // fail.
    EXPECT_LE(m["delivered"].get<uint64_t>(), m["generated"].get<uint64_t>() + 1);
  }
  // Motes 3 and 4 reach node 0 over mote 2: two hops; 1 and 2 are next to it.
  EXPECT_DOUBLE_EQ(j["motes"][1]["hops_mean"].get<double>(), 1.0);
  // The index into motes is used as the mote number here, so this relies on the list being in mote
  // order without gaps.
  EXPECT_DOUBLE_EQ(j["motes"][3]["hops_mean"].get<double>(), 2.0);
  EXPECT_GT(j["motes"][3]["latency_median_s"].get<double>(), j["motes"][1]["latency_median_s"].get<double>());
  // The network total leaves out node 0's own readings while the list of deliveries holds them, so
  // mote 0's count is added to make the two sides equal.
  EXPECT_EQ(j["deliveries"].size(), j["network"]["delivered"].get<uint64_t>() + j["motes"][0]["delivered"].get<uint64_t>());
}

TEST(LumetraStats, ADamagedRecordingGivesTheFiguresUpToTheDamageAndStatusOne) {
  VarnelProcess sim({"-gui", "-seed=5", "-b=0", "-t=120", kChain, "5"}, quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/chain.rec";
  ASSERT_EQ(run_lumetra({"record", path}, sim).status, 0);
  ASSERT_EQ(sim.finish(60).status, 0);
  // The cut has to fall inside a message, not between two, and the recording has to be longer than
  // 5000 bytes: truncate would fill a shorter file up with zero bytes. A change to the run or to
  // the format can move the message boundaries.
  ASSERT_EQ(truncate(path.c_str(), 5000), 0);
  const LumetraRun r = run_lumetra({"stats", "--from", path}, sim);
  // Damage shows in the status and on standard error, but the figures up to that point are still
  // printed. A file that cannot be opened, further down, prints no figures.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("recording ends in the middle of a message"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("(damaged recording)"), std::string::npos) << r.out;
  const LumetraRun missing = run_lumetra({"stats", "--from", sim.cwd() + "/none.rec"}, sim);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}


// Per origin: readings generated, delivered, duplicates, the sum of the
// latencies and of the hops, followed hop by hop through the recording:
// every mote passes on what was sent to it first in, first out (what it
// skips or holds from before its own reading's conversion was lost there),
// and node 0 passes a packet on with the sequence number of the
// transmission that brought it.
struct Followed {
  uint64_t generated = 0, delivered = 0, duplicates = 0;
  // A sum in seconds, not a mean; the test divides it by delivered.
  double latency = 0;
  uint64_t hops = 0;
};

// Works in two passes. The first walks the recording in order, ties each radio transmission to a
// Reading and sets the serial arrivals of node 0 aside. The second looks up the transmission
// behind each arrival, so the match does not depend on which of the two events was recorded first.
std::map<int, Followed> follow(const std::string& path) {
  struct Reading {
    // Time of the conversion that gave the value, or of the first transmission if no conversion
    // matches.
    int64_t taken;
    // A set, so a mote that sends the same reading twice still counts as one hop. The origin is in
    // it from the start: a reading sent straight to node 0 has one hop.
    std::set<int> senders;
    bool arrived = false;
  };
  // Owns the readings. The queues and to_base keep plain pointers to them, which stay valid while
  // this vector grows because each Reading has its own allocation.
  std::vector<std::unique_ptr<Reading>> all;
  std::map<int, std::vector<std::tuple<uint16_t, int64_t, uint64_t>>> conversions;  // value, time, event
  std::map<int, std::vector<std::tuple<int, uint64_t, Reading*, uint64_t>>> held;  // origin, payload, reading, event
  std::map<int, int> last_seqno;
  std::map<std::tuple<int, uint64_t, int>, Reading*> to_base;  // origin, payload, seqno
  std::vector<std::tuple<int64_t, int, uint64_t, int>> arrivals;
  std::map<int, Followed> out;
  lumetra::RecordReader reader(path);
  lumetra::EventMessage msg;
  // n numbers every message, also those skipped with continue, so two events can be put in order
  // even when their times are equal.
  for (uint64_t n = 0; reader.next(msg); ++n) {
    const int mote = msg.header.moteID;
    if (msg.header.msgType == AM_ADCDATAREADYEVENT) {
      ADCDataReadyEvent ev{};
      gui_decode_payload(msg.payload.data(), msg.payload.size(), ev);
      if (ev.port == 1) conversions[mote].push_back({ev.data, msg.header.time, n});
      continue;
    }
    if (msg.header.msgType != AM_RADIOMSGSENTEVENT && msg.header.msgType != AM_UARTMSGSENTEVENT) continue;
    // Serial events are decoded with the radio type too, which holds only as long as both carry
    // the message in the same place.
    RadioMsgSentEvent ev{};
    gui_decode_payload(msg.payload.data(), msg.payload.size(), ev);
    const lumetra::DecodedPacket p = lumetra::decode_packet(ev.message);
    if (p.kind != lumetra::PacketKind::Reading) continue;
    // Packs value and parent into one key: value 500 with parent 2 gives 500 * 65536 + 2 =
    // 32768002. The key is not unique, since readings of equal value sent under the same parent
    // share it; the order in the queues tells them apart.
    const uint64_t payload = (static_cast<uint64_t>(p.value) << 16) | p.parent;
    if (msg.header.msgType == AM_UARTMSGSENTEVENT) {
      if (mote == 0 && p.origin != 0) arrivals.push_back({msg.header.time, p.origin, payload, p.seqno});
      continue;
    }
    // A transmission with the same sequence number as the sender's previous one is taken as a
    // repeat and adds neither a reading nor a hop.
    if (last_seqno.count(mote) != 0 && last_seqno[mote] == p.seqno) continue;  // none in these runs
    last_seqno[mote] = p.seqno;
    Reading* r = nullptr;
    auto& queue = held[mote];
    if (p.origin == mote) {
      auto& c = conversions[mote];
      // Takes the oldest conversion with this value since the mote's last own reading. With
      // conversions of 500 at 10 s and 20 s and a transmission at 25 s, the reading was taken at
      // 10 s.
      const auto it = std::find_if(c.begin(), c.end(), [&](const auto& v) { return std::get<0>(v) == p.value; });
      all.push_back(std::make_unique<Reading>(Reading{it == c.end() ? msg.header.time : std::get<1>(*it), {mote}}));
      r = all.back().get();
      if (it != c.end()) {
        const uint64_t at = std::get<2>(*it);
        // Compares event numbers, not times. If the conversion was event 40, a packet brought by
        // event 30 is dropped from the queue and one brought by event 45 stays.
        std::erase_if(queue, [&](const auto& h) { return std::get<3>(h) < at; });
      }
      // Conversions up to this transmission are used up. Left in place, an old one with the same
      // value would be matched to the next reading and make its latency too long.
      c.clear();
      ++out[mote].generated;
    } else {
      const auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& h) {
        return std::get<0>(h) == p.origin && std::get<1>(h) == payload;
      });
      // A forwarded packet that was never seen coming in has no Reading to follow. If it still
      // reaches node 0, the lookup in the second pass fails and reports it.
      if (it == queue.end()) continue;
      r = std::get<2>(*it);
      r->senders.insert(mote);
      // Removes the match and everything in front of it. In a queue A, B, C, sending B means A was
      // skipped, and only C is left. The pointer is read before this, as the erase invalidates the
      // iterator.
      queue.erase(queue.begin(), it + 1);
    }
    if (p.addr == 0) {
      to_base[{p.origin, payload, p.seqno}] = r;
    } else if (p.addr < 1000) {
      // Addresses from 1000 up, the broadcast address 65535 among them, name no single next hop.
      // Such a reading counts as generated but is put in no queue.
      held[p.addr].push_back({p.origin, payload, r, n});
    }
  }
  for (const auto& [time, origin, payload, seqno] : arrivals) {
    Followed& f = out[origin];
    const auto it = to_base.find({origin, payload, seqno});
    EXPECT_NE(it, to_base.end()) << "an arrival of mote " << origin << " without its transmission";
    // EXPECT_NE records the failure but does not leave the function, so the missing entry has to
    // be skipped before it is dereferenced.
    if (it == to_base.end()) continue;
    // Arrivals are in recording order, so the first copy sets the latency and later copies only
    // count as duplicates.
    if (it->second->arrived) {
      ++f.duplicates;
      continue;
    }
    it->second->arrived = true;
    ++f.delivered;
    f.latency += static_cast<double>(time - it->second->taken) / lumetra::TICKS_PER_SECOND;
    // Read after the whole recording has been followed, so the set holds every mote that sent this
    // reading on.
    f.hops += it->second->senders.size();
  }
  return out;
}

TEST(LumetraStats, WithEveryLightValueFixedAHopByHopFollowGivesTheSameFigures) {
  // Every mote reads 500, and from 100 s on (the tree has formed) 8 times a
  // second: several readings with one payload are on their way at once.
  VarnelProcess sim({"-gui", "-seed=1", "-b=0", "-l=40", "-t=220",
                     "-rf=" + std::string(VARNEL_SOURCE_DIR) + "/examples/grid5x5.nss", "25"},
                    quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  // The values are set before either event client is attached.
  for (int mote = 0; mote < 25; ++mote) {
    ASSERT_EQ(run_lumetra({"adc", std::to_string(mote), "1", "500"}, sim).status, 0);
  }
  const std::string path = sim.cwd() + "/grid.rec";
  // Runs beside the test, unlike run_lumetra, because the test itself has to read and acknowledge
  // events while the recording is made.
  LumetraProcess recorder({"record", path}, sim);
  // A second event client holds the run at 100 s while the flood is sent.
  FrontEnd events(sim.event_port());
  ASSERT_TRUE(events.connected());
  std::vector<uint8_t> ev;
  bool flooded = false;
  // The run waits for this client's ack, so a command sent between reading an event and
  // acknowledging it takes effect at that point of simulated time. The loop ends when no more
  // events can be read or the ack fails.
  while (events.read_message(ev, 60)) {
    if (!flooded && msg_time(ev) >= 100 * lumetra::TICKS_PER_SECOND) {
      ASSERT_EQ(run_lumetra({"setrate", "128"}, sim).status, 0);
      flooded = true;
    }
    if (!events.ack()) break;
  }
  // If the events ended before 100 s, the comparison below would run without several equal
  // readings under way at once, the case this test is for.
  ASSERT_TRUE(flooded);
  ASSERT_EQ(recorder.finish(60).status, 0);
  ASSERT_EQ(sim.finish(60).status, 0);
  const LumetraRun r = run_lumetra({"stats", "--json", "--from", path}, sim);
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  const std::map<int, Followed> followed = follow(path);
  uint64_t delivered = 0;
  for (const auto& m : j["motes"]) {
    const int mote = m["mote"].get<int>();
    // follow() leaves node 0's own readings out of the arrivals, so there is nothing to compare
    // for it.
    if (mote == 0) continue;
    SCOPED_TRACE("mote " + std::to_string(mote));
    // A mote that neither sent nor delivered a reading has no entry; zeros stand in for it, so the
    // command must report zeros too.
    const Followed f = followed.count(mote) != 0 ? followed.at(mote) : Followed{};
    EXPECT_EQ(m["generated"].get<uint64_t>(), f.generated);
    EXPECT_EQ(m["delivered"].get<uint64_t>(), f.delivered);
    EXPECT_EQ(m["duplicates"].get<uint64_t>(), 0u);
    EXPECT_EQ(f.duplicates, 0u);
    delivered += f.delivered;
    // Without a delivery the means would be 0 divided by 0.
    if (f.delivered == 0) continue;
    EXPECT_NEAR(m["latency_mean_s"].get<double>(), f.latency / static_cast<double>(f.delivered), 1e-9);
    EXPECT_NEAR(m["hops_mean"].get<double>(), static_cast<double>(f.hops) / static_cast<double>(f.delivered), 1e-9);
    // At 8 readings a second, matching an arrival to the reading before its own adds 0.125 s. A
    // match that slips by 16 readings adds 2 s and fails here.
    EXPECT_LT(m["latency_mean_s"].get<double>(), 2.0) << "no reading stands in for the one behind it";
  }
  EXPECT_GT(delivered, 100u);
}

TEST(LumetraStats, TheWindowLeavesOutTheBootPhaseAndBadValuesAreRefused) {
  VarnelProcess sim({"-gui", "-seed=5", "-b=0", "-t=200", kChain, "5"}, quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/chain.rec";
  ASSERT_EQ(run_lumetra({"record", path}, sim).status, 0);
  ASSERT_EQ(sim.finish(60).status, 0);
  const LumetraRun whole = run_lumetra({"stats", "--json", "--from", path}, sim);
  // The run lasts 200 s, so this window holds its last 50 s.
  const LumetraRun late = run_lumetra({"stats", "--json", "--from", path, "--since", "150"}, sim);
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_EQ(late.status, 0) << late.err;
  const nlohmann::json w = nlohmann::json::parse(whole.out);
  const nlohmann::json l = nlohmann::json::parse(late.out);
  EXPECT_EQ(l["provenance"]["since_s"], 150.0);
  EXPECT_LT(l["network"]["generated"].get<uint64_t>(), w["network"]["generated"].get<uint64_t>());
  EXPECT_GT(l["network"]["delivery_ratio"].get<double>(), w["network"]["delivery_ratio"].get<double>())
      << "without the time the tree forms in";
  for (const auto& d : l["deliveries"]) EXPECT_GE(d[0].get<double>(), 150.0);
  const LumetraRun csv = run_lumetra({"stats", "--csv", "--from", path, "--until", "100"}, sim);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // these two lines.
  EXPECT_EQ(csv.out.rfind("# schema: lumetra-stats 2\n# source: recording " + path + "\n", 0), 0u) << csv.out;
  EXPECT_NE(csv.out.find("\n# until_s: 100.0\n"), std::string::npos) << csv.out;
  // The window ends at 100 s, long before the run does. The notice must depend on the end event in
  // the recording, not on the window.
  EXPECT_EQ(csv.err.find("no end of the run"), std::string::npos) << "the run reached its end: " << csv.err;
  // The same recording without its last message, the end-of-run event
  // (stored as on the wire: 14 header bytes and a 4-byte reason).
  {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 18u);
    // The type is stored high byte first. The casts keep a byte of 128 or more from turning
    // negative where char is signed.
    ASSERT_EQ(static_cast<uint8_t>(bytes[bytes.size() - 18]) << 8 | static_cast<uint8_t>(bytes[bytes.size() - 17]),
              AM_VARNELENDEVENT);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the command below opens it.
    std::ofstream(path + ".cut", std::ios::binary) << bytes.substr(0, bytes.size() - 18);
  }
  const LumetraRun cut = run_lumetra({"stats", "--csv", "--from", path + ".cut"}, sim);
  // A cut between two messages is not damage: the status stays 0 and only a notice is given, while
  // a cut inside a message gives status 1.
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.err.find("no end of the run"), std::string::npos) << cut.err;
  EXPECT_NE(cut.out.find("\n# run_ended: false\n"), std::string::npos) << cut.out;

  const struct {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"--since", "abc"}, "--since must be a number of seconds, 0 or more, not \"abc\""},
      {{"--until", "-3"}, "--until must be a number of seconds, 0 or more, not \"-3\""},
      {{"--since", "100", "--until", "50"}, "--since 100 must come before --until 50"},
      {{"--since", "7", "--until", "7"}, "--since 7 must come before --until 7"},
      {{"--since"}, "--since"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args = {"stats", "--from", path};
    // The case's arguments go last, so in the case of --since alone no word follows that could be
    // taken for its value.
    args.insert(args.end(), b.args.begin(), b.args.end());
    const LumetraRun r = run_lumetra(args, sim);
    SCOPED_TRACE(b.message);
    // Bad arguments give status 2, apart from the 1 for a recording that is damaged or cannot be
    // opened.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Three motes in a line, 0 - 1 - 2: mote 2 can only hang on mote 1, whose
// odd address makes it refuse to forward, so mote 2's readings reach mote 1
// and die there.
TEST(LumetraStats, TheLinkTableShowsWhereReadingsDie) {
  const std::string line = make_temp_dir() + "/line3_" + std::to_string(::getpid()) + ".nss";
  // Each link is listed in both directions, and no line joins 0 and 2. That gap is what leaves
  // mote 2 with mote 1 as its only way out.
  std::ofstream(line) << "0:1:0.0\n1:0:0.0\n1:2:0.0\n2:1:0.0\n";
  VarnelProcess sim({"-gui", "-seed=3", "-b=0", "-t=600", "-rf=" + line, "3"}, quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/line.rec";
  ASSERT_EQ(run_lumetra({"record", path}, sim).status, 0);
  ASSERT_EQ(sim.finish(60).status, 0);
  std::remove(line.c_str());
  const LumetraRun links = run_lumetra({"stats", "--links", "--json", "--from", path}, sim);
  const LumetraRun stats = run_lumetra({"stats", "--json", "--from", path}, sim);
  ASSERT_EQ(links.status, 0) << links.err;
  ASSERT_EQ(stats.status, 0) << stats.err;
  const nlohmann::json j = nlohmann::json::parse(links.out);
  const nlohmann::json st = nlohmann::json::parse(stats.out);
  EXPECT_EQ(j["schema"]["name"], "lumetra-links");
  EXPECT_EQ(j["provenance"]["source"], "recording " + path);
  std::map<std::pair<int, int>, nlohmann::json> by;
  for (const auto& l : j["links"]) {
    by[{l["from"].get<int>(), l["to"].get<int>()}] = l;
    // Every reading sent over a link ends in exactly one of three counts; 60 sent could be 55
    // handed over, 3 lost and 2 pending. Those that died at the next hop are a part of the ones
    // handed over, not a fourth count.
    EXPECT_EQ(l["sent"].get<uint64_t>(),
              l["handed_over"].get<uint64_t>() + l["lost"].get<uint64_t>() + l["pending"].get<uint64_t>());
    EXPECT_LE(l["died_at_next_hop"].get<uint64_t>(), l["handed_over"].get<uint64_t>());
  }
  // Checked first because operator[] on the map would insert an empty entry for a missing link,
  // and the checks below would then fail on a JSON type error.
  ASSERT_TRUE(by.count({2, 1}) && by.count({1, 0})) << links.out;
  const nlohmann::json& dead_end = by[{2, 1}];
  EXPECT_GT(dead_end["sent"].get<uint64_t>(), 50u);
  EXPECT_EQ(dead_end["died_at_next_hop"], dead_end["handed_over"]) << "mote 1 passes none of them on";
  EXPECT_GT(dead_end["hop_success"].get<double>(), 0.9) << "the link itself is loss-free";
  // Mote 2 is the only one sending readings up to mote 1, so the mote's own count has to equal
  // that of this one link.
  EXPECT_EQ(j["motes"][1]["not_passed_on"], dead_end["died_at_next_hop"]);
  EXPECT_EQ(st["motes"][2]["delivered"], 0);
  // What mote 1 hands to node 0 arrives: the readings delivered of its own.
  const nlohmann::json& last = by[{1, 0}];
  // Nothing of mote 2 gets onto this link, so what is left after the deaths can be compared with
  // mote 1's deliveries alone.
  EXPECT_EQ(last["handed_over"].get<uint64_t>() - last["died_at_next_hop"].get<uint64_t>(),
            st["motes"][1]["delivered"].get<uint64_t>());
  // Before the tree formed the motes broadcast: those readings died at their senders.
  for (int mote : {1, 2}) {
    ASSERT_TRUE(by.count({mote, 65535})) << mote;
    EXPECT_EQ(j["motes"][mote]["no_parent"], (by[{mote, 65535}]["lost"]));
  }

  const LumetraRun csv = run_lumetra({"stats", "--links", "--csv", "--from", path}, sim);
  EXPECT_EQ(csv.out.rfind("# schema: lumetra-links 1\n# source: recording " + path + "\n", 0), 0u) << csv.out;
  // Fixes the column order and the first row: the link from 1 to 0 comes before mote 1's broadcast
  // row, 1 to 65535.
  EXPECT_NE(csv.out.find("\nfrom,to,sent,handed_over,lost,died_at_next_hop,pending,hop_success\n1,0,"),
            std::string::npos)
      << csv.out;
  const LumetraRun table = run_lumetra({"stats", "--links", "--from", path}, sim);
  EXPECT_EQ(table.out.rfind("Source: recording " + path, 0), 0u) << table.out;
  EXPECT_NE(table.out.find("hop success"), std::string::npos) << table.out;
}

}  // namespace

namespace {

// A recording of a node image that sends no readings: LEDs and counters of
// its own active-message type (42), from the start-up event to the run's end.
std::string recording_without_readings() {
  using namespace lumetra_events;
  KES_Msg counter{};
  counter.addr = KES_BCAST_ADDR;
  // Any type other than 17 would do; the test below expects that no packet here counts as a
  // reading.
  counter.type = 42;
  counter.length = 2;
  counter.data[0] = 7;
  const std::string path = make_temp_dir() + "/blink.rec";
  lumetra::RecordWriter w(path, false);
  w.start();
  // The test below expects the seed 3 and the count of six events word for word, so a change to
  // this list has to be made there too.
  for (const lumetra::EventMessage& m : {start_up(3), run_info(R"({"schema":1,"seed":3,"motes":3})"),
                                         leds(1, kSecond, true, false, false), radio(1, kSecond, counter),
                                         serial(0, 2 * kSecond, counter), run_end(3 * kSecond)}) {
    w.write(m);
  }
  // Closed before the path is returned, so that the command finds a finished file.
  w.close();
  return path;
}

}  // namespace

TEST(LumetraStats, ARunWithoutReadingsSaysSoInOneLineAndSucceeds) {
  const std::string path = recording_without_readings();
  const std::string line = "no sensing readings in this run: no mote sent a reading (a packet of active-message type 17)";
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "--links" : "table");
    std::vector<std::string> args = {"stats", "--from", path};
    if (links) args.push_back("--links");
    // No simulator runs in this test; the two numbers stand where the other tests pass their
    // process.
    const LumetraRun r = run_lumetra(args, 1, 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Source: recording " + path + "; seed 3; window: all events\n" + line +
                         "\n6 events (end of recording).\n");
  }
  // CSV and JSON keep their rows; the line goes to standard error.
  for (const char* form : {"--csv", "--json"}) {
    SCOPED_TRACE(form);
    const LumetraRun r = run_lumetra({"stats", "--from", path, form}, 1, 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lumetra: " + line + "\n");
    // form is a char pointer, so it is made a string first; a bare == would compare addresses. The
    // CSV text looked for is the start of mote 1's row, which is there although the mote sent no
    // reading.
    EXPECT_NE(r.out.find(std::string(form) == "--csv" ? "\n1,0,0," : "\"motes\":"), std::string::npos) << r.out;
  }
}
