// The minhop example image (examples/images/minhop) as its binary runs: its
// readings cross the grid to node 0 over minimum-hop routes, and `lumetra
// stats` follows them hop by hop as it does the shipped image's; its
// behaviour pinned by trajectory fingerprints of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

VarnelOptions minhop(const std::string& dbg = "") {
  VarnelOptions o;
  o.binary = VARNEL_MINHOP_BINARY;
  o.env["DBG"] = dbg;
  o.timeout_s = 120;
  return o;
}

std::string trajectory_of(const std::vector<std::string>& args) {
  VarnelOptions o = minhop();
  o.env["VARNEL_STATS"] = "1";
  const VarnelRun run = run_varnel(args, o);
  EXPECT_EQ(run.status, 0) << run.err;
  std::smatch m;
  const std::regex line("trajectory ([0-9a-f]{16})");
  return std::regex_search(run.err, m, line) ? m[1].str() : run.err;
}

}  // namespace

// On the 3 x 3 grid (links between neighbours only) every mote's readings
// reach node 0, and a reading from mote N crosses at least as many hops as
// N is away from node 0 on the grid: the motes next to it send straight to
// it, the far ones through others.
TEST(MinHopImage, LumetraStatsFollowsEveryMotesReadingsToNodeZero) {
  const std::string grid = std::string(VARNEL_SOURCE_DIR) + "/examples/grid3x3.nss";
  VarnelProcess sim({"-gui", "-seed=3", "-l=inf", "-t=120", "-rf=" + grid, "9"}, minhop());
  ASSERT_TRUE(wait_until_listening(sim));
  const LumetraRun stats = run_lumetra({"stats", "--json"}, sim);
  ASSERT_EQ(stats.status, 0) << stats.err;
  ASSERT_EQ(sim.finish(60).status, 0);
  const nlohmann::json j = nlohmann::json::parse(stats.out);
  ASSERT_EQ(j["motes"].size(), 9u) << stats.out;
  for (const nlohmann::json& m : j["motes"]) {
    const int mote = m["mote"].get<int>();
    const int distance = mote % 3 + mote / 3;
    SCOPED_TRACE("mote " + std::to_string(mote));
    EXPECT_GT(m["generated"].get<int>(), 50);
    ASSERT_GT(m["delivered"].get<int>(), 0);
    if (distance == 1) {
      EXPECT_EQ(m["hops_mean"].get<double>(), 1.0);
    } else if (distance > 1) {
      EXPECT_GE(m["hops_mean"].get<double>(), distance);
    }
  }
  EXPECT_GT(j["network"]["hops_mean"].get<double>(), 1.5);
}

// An image pins its behaviour the way the shipped one does: the hash of
// every handled event of a fixed run. A change that moves one is a change
// of the image's behaviour; re-record it on purpose, saying why.
TEST(MinHopImage, FixedRunsKeepTheirFingerprints) {
  const std::string grid = std::string(VARNEL_SOURCE_DIR) + "/examples/grid3x3.nss";
  EXPECT_EQ(trajectory_of({"-seed=1", "-l=inf", "-t=60", "-rf=" + grid, "9"}), "333f3ec4638ca753");
  EXPECT_EQ(trajectory_of({"-seed=2", "-l=inf", "-t=20", "-b=5", "-r=packet", "20"}), "99d75c2e6e0c6c97");
}
