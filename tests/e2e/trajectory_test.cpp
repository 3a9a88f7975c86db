// Regression fingerprints: the trajectory hash (time, mote and kind of every
// handled event) of two fixed scenarios. A change of simulated behaviour
// changes these values; when the change is intended, run the scenario with
// VARNEL_STATS=1 and record the new hash here, saying why in the commit.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_varnel.h"

namespace {

std::string trajectory_of(const std::vector<std::string>& args) {
  VarnelOptions o;
  o.env["DBG"] = "";
  o.env["VARNEL_STATS"] = "1";
  o.timeout_s = 120;
  const VarnelRun run = run_varnel(args, o);
  EXPECT_EQ(run.status, 0) << run.err;
  std::smatch m;
  const std::regex line("trajectory ([0-9a-f]{16})");
  return std::regex_search(run.err, m, line) ? m[1].str() : run.err;
}

}  // namespace

TEST(Trajectory, FixedScenariosKeepTheirFingerprints) {
  const std::string chain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
  EXPECT_EQ(trajectory_of({"-seed=1", "-l=inf", "-t=60", "-rf=" + chain, "5"}), "abca00a92c3655da");
  EXPECT_EQ(trajectory_of({"-seed=2", "-l=inf", "-t=30", "-b=5", "20"}), "15cb89172ae3c330");
}

// The packet-level radio has its own random stream: its runs are
// reproduced from their seed among themselves. The grid's lossy links take
// the survival draws and the inverted bits; the cell of 100 takes
// collisions. (Its own bookkeeping events count too: a change of when the
// model looks ahead changes these without changing what the motes do.)
TEST(Trajectory, PacketRadioRunsAreReproducedFromTheirSeed) {
  const std::string grid = std::string(VARNEL_SOURCE_DIR) + "/examples/grid5x5.nss";
  EXPECT_EQ(trajectory_of({"-seed=1", "-l=inf", "-b=5", "-t=120", "-r=packet", "-rf=" + grid, "25"}),
            "18558228eabeecc6");
  EXPECT_EQ(trajectory_of({"-seed=2", "-l=inf", "-b=5", "-t=30", "-r=packet", "100"}), "4073063a0ad799b5");
}
