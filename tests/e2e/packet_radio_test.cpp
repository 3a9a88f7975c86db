// The packet-level radio against the bit-level one where both must agree
// exactly: on links that lose no bit, the channel decisions, the collisions
// and what node 0 receives are the same in both, whatever the random
// streams. A hidden pair (motes 1 and 2 hear node 0 but not each other)
// collides at node 0 whenever both send at once.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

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
