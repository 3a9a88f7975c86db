// The packet-level radio against the bit-level one where both must agree
// exactly: on links that lose no bit, the channel decisions, the collisions
// and what node 0 receives are the same in both, whatever the random
// streams. A hidden pair (motes 1 and 2 hear node 0 but not each other)
// collides at node 0 whenever both send at once. And its power lines: each
// mote's in time order, whatever the model works out after the fact.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

struct Heard {
  std::map<std::pair<std::string, std::string>, int> at_node_0;  // (AM type, origin byte) -> messages
  int failed_crc = 0;
  std::string err;
};

std::string hidden_pair_file() {
  const std::string path = testing::TempDir() + "/hidden_pair_" + std::to_string(getpid()) + ".nss";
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
  const std::string path = testing::TempDir() + "/lossy_clique_" + std::to_string(getpid()) + ".nss";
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

uint64_t packet_counter(const std::string& err, const std::string& name) {
  std::smatch m;
  const std::regex number("([0-9]+) " + name);
  return std::regex_search(err, m, number) ? std::stoull(m[1]) : 0;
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

    const std::string log = testing::TempDir() + "/lossy_clique_" + std::to_string(getpid()) + ".out";
    std::ofstream(log, std::ios::binary) << run.out;
    const LumetraRun energy = run_lumetra({"energy", "--log", log, "--csv"}, free_port(), free_port());
    EXPECT_EQ(energy.status, 0) << energy.err;
    EXPECT_EQ(energy.err, "");
  }
}
