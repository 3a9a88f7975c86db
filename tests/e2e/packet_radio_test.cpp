// The packet-level radio against the bit-level one where both must agree
// exactly: on links that lose no bit, the channel decisions, the collisions
// and what node 0 receives are the same in both, whatever the random
// streams. A hidden pair (motes 1 and 2 hear node 0 but not each other)
// collides at node 0 whenever both send at once. And its power lines: each
// mote's in time order, whatever the model works out after the fact.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

struct Heard {
  std::map<std::pair<std::string, std::string>, int> at_node_0;  // (AM type, origin byte) -> messages
  int failed_crc = 0;
  std::string err;
};

std::string hidden_pair_file() {
  const std::string path = make_temp_dir() + "/hidden_pair_" + std::to_string(getpid()) + ".nss";
  std::ofstream(path) << "0:1:0.0\n1:0:0.0\n0:2:0.0\n2:0:0.0\n";
  return path;
}

// Node 0's received messages by type and origin, and the receptions that
// failed their CRC, from the debug lines of a run.
Heard run_hidden_pair(const std::vector<std::string>& extra) {
  VarnelOptions o;
  o.env["DBG"] = "am,crc";
  o.env["VARNEL_STATS"] = "1";
  o.timeout_s = 120;
  std::vector<std::string> args = {"-l=inf", "-t=900", "-rf=" + hidden_pair_file()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("3");
  const VarnelRun run = run_varnel(args, o);
  EXPECT_EQ(run.status, 0) << run.err;
  Heard h;
  h.err = run.err;
  std::istringstream lines(run.out);
  std::string line;
  bool record_next = false;
  while (std::getline(lines, line)) {
    if (line.find("Failed CRC") != std::string::npos) ++h.failed_crc;
    if (record_next) {
      std::istringstream bytes(line);
      std::vector<std::string> b;
      for (std::string x; bytes >> x;) b.push_back(x);
      if (b.size() > 9) ++h.at_node_0[{b[2], b[9]}];
    }
    record_next = line.rfind("0: Received message", 0) == 0;
  }
  return h;
}

// Ten motes that all hear each other over links losing 3 % of the bits:
// many receptions that a later frame or acknowledgement overlaps.
std::string lossy_clique_file() {
  const std::string path = make_temp_dir() + "/lossy_clique_" + std::to_string(getpid()) + ".nss";
  std::ofstream f(path);
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      if (a != b) f << a << ":" << b << ":0.03\n";
    }
  }
  return path;
}

struct PowerLine {
  int mote;
  int64_t time;
  std::string what;
};

// The power lines of a run's output, in the order printed.
std::vector<PowerLine> power_lines(const std::string& out) {
  std::vector<PowerLine> lines;
  std::istringstream in(out);
  std::string line;
  const std::regex power(R"(^[0-9]+: POWER: Mote ([0-9]+) (.*) at ([0-9]+) ?$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, power)) lines.push_back({std::stoi(m[1]), std::stoll(m[3]), m[2]});
  }
  return lines;
}

// A link losing `p` of its bits both ways between node 0 and mote 1.
std::string link_file(double p) {
  const std::string path = make_temp_dir() + "/link_" + std::to_string(p) + "_" + std::to_string(getpid()) + ".nss";
  std::ofstream(path) << "0:1:" << p << "\n1:0:" << p << "\n";
  return path;
}

struct Acknowledged {
  int received = 0;  // mote 1's frames that node 0 took (passed their CRC)
  int acked = 0;     // mote 1's frames sent with ack = 1
};

// Mote 1's frames over a lossy link to node 0 (its readings and route
// updates, which node 0 acknowledges alike): how many node 0 took and how
// many mote 1 reported acknowledged, from the run's events.
Acknowledged acknowledged_readings(double p, const std::vector<std::string>& extra) {
  VarnelOptions o;
  o.env["DBG"] = "crc";
  o.timeout_s = 120;
  std::vector<std::string> args = {"-gui", "-nodbgout", "-l=inf", "-t=900", "-sample=1024", "-rf=" + link_file(p)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("2");
  VarnelProcess sim(args, o);
  FrontEnd fe(sim.event_port());
  EXPECT_TRUE(fe.connected());
  Acknowledged a;
  for (const auto& e : drain(fe)) {
    if (msg_type(e) == AM_DEBUGMSGEVENT && msg_mote(e) == 0 &&
        debug_text(e).rfind("CrcFilter: Packet passed CRC", 0) == 0) {
      ++a.received;
    } else if (msg_type(e) == AM_RADIOMSGSENTEVENT && msg_mote(e) == 1 && record_of(e).ack == 1) {
      ++a.acked;
    }
  }
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0) << run.err;
  return a;
}

uint64_t packet_counter(const std::string& err, const std::string& name) {
  std::smatch m;
  const std::regex number("([0-9]+) " + name);
  return std::regex_search(err, m, number) ? std::stoull(m[1]) : 0;
}

// The network figures of `lumetra stats` for one run of `args` (-gui is added).
nlohmann::json network_of(std::vector<std::string> args) {
  VarnelOptions o;
  o.env["DBG"] = "";
  o.timeout_s = 120;
  args.insert(args.begin(), "-gui");
  VarnelProcess sim(args, o);
  EXPECT_TRUE(wait_until_listening(sim));
  const LumetraRun stats = run_lumetra({"stats", "--json"}, sim);
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(sim.finish(60).status, 0);
  return nlohmann::json::parse(stats.out)["network"];
}

}  // namespace

TEST(PacketRadio, OnCleanLinksAHiddenPairCollidesAndDeliversAsInTheBitModel) {
  struct Case {
    std::vector<std::string> args;
    bool collides;  // booted in phase, the pair's sends meet at node 0
  };
  const Case cases[] = {
      {{"-seed=4", "-b=0"}, true},
      {{"-seed=5"}, false},
      {{"-seed=6"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Heard bit = run_hidden_pair(c.args);
    std::vector<std::string> packet_args = c.args;
    packet_args.push_back("-r=packet");
    const Heard packet = run_hidden_pair(packet_args);
    ASSERT_FALSE(bit.at_node_0.empty());
    EXPECT_EQ(packet.at_node_0, bit.at_node_0);
    // The bit model prints a CRC line per failed reception; the packet
    // model counts them.
    const uint64_t failures = packet_counter(packet.err, "CRC failures");
    EXPECT_NEAR(static_cast<double>(failures), bit.failed_crc, 2.0 + 0.02 * bit.failed_crc);
    if (c.collides) {
      EXPECT_GT(bit.failed_crc, 50);
      EXPECT_GT(packet_counter(packet.err, "exact receptions"), 50u) << packet.err;
    }
  }
}

TEST(PacketRadio, IsOfferedByTheCommandLine) {
  VarnelOptions o;
  o.timeout_s = 30;
  const VarnelRun help = run_varnel({"-h"}, o);
  EXPECT_NE(help.err.find("simple lossy packet"), std::string::npos) << help.err;
  // Without -rf= the packet radio is one cell, in which every mote hears
  // every other: the simple connectivity.
  o.env["DBG"] = "";
  o.env["VARNEL_STATS"] = "1";
  const VarnelRun cell = run_varnel({"-seed=1", "-l=inf", "-t=30", "-r=packet", "10"}, o);
  EXPECT_EQ(cell.status, 0) << cell.err;
  EXPECT_GT(packet_counter(cell.err, "frames"), 0u) << cell.err;
}

TEST(PacketRadio, PowerLinesComeInTimeOrderPerMoteAndLumetraEnergyTakesTheRun) {
  // Receptions overlapped after their length byte was decoded: worked out
  // again, they must keep the length they decoded, or their verdict would
  // fall before the time already reached, and its line after the mote's
  // sensor lines of later times ("a power line of mote 3 at
  // 0:2:40.95509650 comes after one at 0:2:40.95688325" with seed 5).
  const std::string links = lossy_clique_file();
  for (const char* seed : {"-seed=4", "-seed=5"}) {
    SCOPED_TRACE(seed);
    VarnelOptions o;
    o.env["DBG"] = "power";
    o.env["VARNEL_STATS"] = "1";
    o.timeout_s = 120;
    const VarnelRun run = run_varnel({seed, "-p", "-l=inf", "-t=600", "-r=packet", "-rf=" + links, "10"}, o);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_GT(packet_counter(run.err, "exact receptions"), 1000u) << run.err;
    const std::vector<PowerLine> lines = power_lines(run.out);
    ASSERT_GT(lines.size(), 20000u);
    std::map<int, int64_t> last_of_mote;
    for (const PowerLine& l : lines) {
      int64_t& last = last_of_mote[l.mote];
      EXPECT_GE(l.time, last) << "mote " << l.mote << " " << l.what << " at " << l.time;
      last = std::max(last, l.time);
    }
    EXPECT_EQ(last_of_mote.size(), 10u);

    const std::string log = make_temp_dir() + "/lossy_clique_" + std::to_string(getpid()) + ".out";
    std::ofstream(log, std::ios::binary) << run.out;
    const LumetraRun energy = run_lumetra({"energy", "--log", log, "--csv"}, free_port(), free_port());
    EXPECT_EQ(energy.status, 0) << energy.err;
    EXPECT_EQ(energy.err, "");

    // The lines the model prints late need no events of their own: without
    // -p the run is the same.
    o.env["DBG"] = "";
    const VarnelRun quiet = run_varnel({seed, "-l=inf", "-t=600", "-r=packet", "-rf=" + links, "10"}, o);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    std::smatch with_lines;
    std::smatch without;
    const std::regex trajectory("trajectory ([0-9a-f]{16})");
    ASSERT_TRUE(std::regex_search(run.err, with_lines, trajectory)) << run.err;
    ASSERT_TRUE(std::regex_search(quiet.err, without, trajectory)) << quiet.err;
    EXPECT_EQ(with_lines[1].str(), without[1].str());
  }
}

namespace {

// Each mote's spells of transmitting (from its TX line to the next line of
// another radio state), from a run's output.
std::map<int, std::vector<std::pair<int64_t, int64_t>>> transmit_spells(const std::string& out) {
  std::map<int, std::vector<std::pair<int64_t, int64_t>>> spells;
  std::map<int, std::pair<std::string, int64_t>> state;  // mote -> (state, since)
  for (const PowerLine& l : power_lines(out)) {
    if (l.what.rfind("RADIO_STATE ", 0) != 0) continue;
    const std::string s = l.what.substr(12);
    if (s == "ON") continue;
    auto it = state.find(l.mote);
    if (it != state.end() && it->second.first == s) continue;
    if (it != state.end() && it->second.first == "TX") spells[l.mote].emplace_back(it->second.second, l.time);
    state[l.mote] = {s, l.time};
  }
  return spells;
}

// radio_tx_s of `lumetra energy --csv` for a run's output, by mote.
std::map<std::string, double> transmit_seconds(const std::string& out, const std::string& name) {
  const std::string log = make_temp_dir() + "/" + name + "_" + std::to_string(getpid()) + ".out";
  std::ofstream(log, std::ios::binary) << out;
  const LumetraRun energy = run_lumetra({"energy", "--log", log, "--csv"}, free_port(), free_port());
  EXPECT_EQ(energy.status, 0) << energy.err;
  std::map<std::string, double> seconds;
  std::istringstream in(energy.out);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    if (line.rfind('#', 0) == 0) continue;  // the schema and provenance
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
    if (header.empty()) {
      header = fields;
      continue;
    }
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) {
      if (header[i] == "radio_tx_s") seconds[fields[0]] = std::stod(fields[i]);
    }
  }
  return seconds;
}

}  // namespace

TEST(PacketRadio, OnCleanLinksItsRadioPowerLinesFollowTheBitModel) {
  // A sender transmits from its channel decision to its last bit (then it
  // listens for the acknowledgement), a receiver from one byte after its
  // verdict for the five bytes of its acknowledgement burst, in both models.
  // With seed 1 the chain's channel decisions agree to the tick for the
  // first two minutes; later, and with seed 2 from the 15th second on, some
  // fall one sample apart, and the spells still last as long.
  struct Case {
    const char* seed;
    const char* time;
    bool same_ticks;
  };
  const std::string chain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
  for (const Case c : {Case{"-seed=1", "-t=120", true}, Case{"-seed=2", "-t=300", false}}) {
    SCOPED_TRACE(c.seed);
    VarnelOptions o;
    o.env["DBG"] = "power";
    o.timeout_s = 120;
    const std::vector<std::string> args = {c.seed, "-p", "-l=inf", c.time, "-rf=" + chain};
    std::vector<std::string> bit_args = args;
    bit_args.push_back("5");
    std::vector<std::string> packet_args = args;
    packet_args.push_back("-r=packet");
    packet_args.push_back("5");
    const VarnelRun bit = run_varnel(bit_args, o);
    const VarnelRun packet = run_varnel(packet_args, o);
    ASSERT_EQ(bit.status, 0) << bit.err;
    ASSERT_EQ(packet.status, 0) << packet.err;
    const auto bit_spells = transmit_spells(bit.out);
    const auto packet_spells = transmit_spells(packet.out);
    ASSERT_EQ(bit_spells.size(), 5u);
    for (const auto& [mote, spells] : bit_spells) {
      SCOPED_TRACE("mote " + std::to_string(mote));
      ASSERT_GT(spells.size(), 20u);
      ASSERT_EQ(packet_spells.count(mote), 1u);
      const auto& other = packet_spells.at(mote);
      std::multiset<int64_t> bit_lengths;
      std::multiset<int64_t> packet_lengths;
      for (const auto& [from, to] : spells) bit_lengths.insert(to - from);
      for (const auto& [from, to] : other) packet_lengths.insert(to - from);
      EXPECT_EQ(packet_lengths, bit_lengths);
      if (c.same_ticks) {
        EXPECT_EQ(other, spells);
      }
    }
    if (c.same_ticks) {
      const auto bit_seconds = transmit_seconds(bit.out, "chain_bit");
      const auto packet_seconds = transmit_seconds(packet.out, "chain_packet");
      ASSERT_EQ(bit_seconds.size(), 6u);  // the motes and "all"
      for (const auto& [mote, seconds] : bit_seconds) {
        EXPECT_GT(seconds, 0) << mote;
        EXPECT_NEAR(packet_seconds.at(mote), seconds, 1e-9) << mote;
      }
    }
  }
}

// A sender judges the acknowledgement on seven bits it hears back over its
// own link: a frame node 0 took comes back acknowledged with probability
// (1 - p)^7, not always, in both models.
TEST(PacketRadio, AnAcknowledgementIsHeardBackOverTheLossyLink) {
  for (const double p : {0.01, 0.03}) {
    for (const bool packet : {false, true}) {
      SCOPED_TRACE(std::string(packet ? "packet" : "bit") + " model, p = " + std::to_string(p));
      std::vector<std::string> extra = {"-seed=3"};
      if (packet) extra.push_back("-r=packet");
      const Acknowledged a = acknowledged_readings(p, extra);
      ASSERT_GT(a.received, 100);
      const double expected = std::pow(1.0 - p, 7);
      const double ratio = static_cast<double>(a.acked) / a.received;
      EXPECT_NEAR(ratio, expected, 4.0 * std::sqrt(expected * (1.0 - expected) / a.received))
          << a.acked << " of " << a.received << " acknowledged";
    }
  }
}

// Ten motes in one cell that boot in step: the bit model's run is the same
// whatever the seed. Where a mote's sample and its send fall on one tick,
// the bit model takes them in the order its event queue holds them, either
// way about as often; the packet model draws that order, so its runs differ
// with the seed, and the bit model's run lies among them.
TEST(PacketRadio, InOneCellWithSynchronisedStartsTheBitModelsRunLiesAmongThePacketModels) {
  const std::vector<std::string> cell = {"-l=inf", "-b=0", "-t=600", "10"};
  std::vector<std::string> bit_args = cell;
  bit_args.insert(bit_args.begin(), "-seed=1");
  const double bit = network_of(bit_args)["delivery_ratio"].get<double>();
  std::set<double> packet;
  for (int seed = 2001; seed <= 2008; ++seed) {
    std::vector<std::string> args = cell;
    args.insert(args.begin(), {"-seed=" + std::to_string(seed), "-r=packet"});
    packet.insert(network_of(args)["delivery_ratio"].get<double>());
  }
  EXPECT_GT(packet.size(), 1u);
  EXPECT_LE(*packet.begin(), bit);
  EXPECT_GE(*packet.rbegin(), bit);
}

// Fifty motes in a field over lossy links (tests/e2e/field50.nss, written by
// `tools/topo/varnel_topo.py field --motes 50 --density 1 --seed 7 --reach
// 2.2`) that boot in step. A receive clock aligned on one sender's 1 often
// lands on the bit edges of the frame it then reads (sent by a mote that
// took its sample phase from the first sender, 19 ticks later in the bit):
// the bit model reads each bit or the one before it by the order of its
// event queue, and such a reception is garbage. Read cleanly instead, it
// let motes take node 0 for a parent that they hear no better than others:
// delivered readings travelled 1.06 hops (16 seeds) against the bit model's
// 1.15 and 1.28 (two sets of 5 seeds).
TEST(PacketRadio, InAFieldWithSynchronisedStartsReadingsTravelAsManyHopsAsInTheBitModel) {
  const std::string field = "-rf=" + std::string(VARNEL_SOURCE_DIR) + "/tests/e2e/field50.nss";
  double hops = 0;
  int runs = 0;
  for (int seed = 2001; seed <= 2016; ++seed) {
    const nlohmann::json n = network_of(
        {"-seed=" + std::to_string(seed), "-r=packet", "-l=inf", "-b=0", "-a=random", "-t=600", field, "50"});
    if (n["hops_mean"].is_null()) continue;
    hops += n["hops_mean"].get<double>();
    ++runs;
  }
  ASSERT_GT(runs, 12);
  EXPECT_GT(hops / runs, 1.10);
}
