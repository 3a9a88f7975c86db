// `lumetra stats` against the real simulator: a run watched live and the
// same run (same seed) read from its recording give the same figures, and
// the readings it counts as delivered (with their duplicates) are the
// readings node 0 handed to its serial port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"
#include "tools/lumetra/lumetra_record.h"
#include "tools/lumetra/lumetra_watch.h"

namespace {

// Holds the complete option, so a test passes it as a single argument with no prefix of its own.
const std::string kChain = "-rf=" + std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
const std::vector<std::string> kChainRun = {"-gui", "-seed=5", "-b=0", "-t=400", kChain, "5"};

VarnelOptions quiet() {
  VarnelOptions o;
  o.env["DBG"] = "";
  o.timeout_s = 120;
  return o;
}

// Both simulators get identical arguments, seed included, so the two JSON outputs can be compared
// as whole strings. The recording is read only after the recorder and its simulator have both
// ended with status 0.
TEST(LumetraStats, LiveAndRecordedRunsGiveTheFiguresOfTheSerialPort) {
  VarnelProcess recorded(kChainRun, quiet());
  ASSERT_TRUE(wait_until_listening(recorded));
  const std::string path = recorded.cwd() + "/chain.rec";
  const LumetraRun rec = run_lumetra({"record", path}, recorded);
  ASSERT_EQ(rec.status, 0) << rec.err;
  ASSERT_EQ(recorded.finish(60).status, 0);
  const LumetraRun from_file = run_lumetra({"stats", "--json", "--from", path}, recorded);
  ASSERT_EQ(from_file.status, 0) << from_file.err;

  VarnelProcess live(kChainRun, quiet());
  ASSERT_TRUE(wait_until_listening(live));
  const LumetraRun watched = run_lumetra({"stats", "--json"}, live);
  ASSERT_EQ(watched.status, 0) << watched.err;
  ASSERT_EQ(live.finish(60).status, 0);
  EXPECT_EQ(watched.out, from_file.out) << "the same seed gives the same run";

  // Readings of each origin that node 0 handed to its serial port.
  std::map<int, uint64_t> arrived;
  // Counts the readings a second way, straight from the recorded messages, so that the figures of
  // `stats` are not checked against themselves. Messages that do not decode as readings are
  // skipped.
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
    // A mote with no recorded reading gets 0 from the map, so a mismatch shows up as a failed
    // comparison. Duplicates are added because the count above includes each repeated arrival.
    EXPECT_EQ(m["delivered"].get<uint64_t>() + m["duplicates"].get<uint64_t>(), arrived[mote]);
    EXPECT_GT(m["delivered"].get<uint64_t>(), 0u) << "on the even chain every mote's readings arrive";
    // Delivered may exceed generated by one at the most: 10 generated allows 11 delivered, but not
    // 12.
    EXPECT_LE(m["delivered"].get<uint64_t>(), m["generated"].get<uint64_t>() + 1);
  }
  // Motes 3 and 4 reach node 0 over mote 2: two hops; 1 and 2 are next to it.
  EXPECT_DOUBLE_EQ(j["motes"][1]["hops_mean"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(j["motes"][3]["hops_mean"].get<double>(), 2.0);
  // The extra hop of mote 3 has to show in its median latency, compared with mote 1 next to node
  // 0.
  EXPECT_GT(j["motes"][3]["latency_median_s"].get<double>(), j["motes"][1]["latency_median_s"].get<double>());
  // The network total leaves out mote 0's own readings, while the list of deliveries has them, so
  // they are added here.
  EXPECT_EQ(j["deliveries"].size(), j["network"]["delivered"].get<uint64_t>() + j["motes"][0]["delivered"].get<uint64_t>());
}

TEST(LumetraStats, ADamagedRecordingGivesTheFiguresUpToTheDamageAndStatusOne) {
  VarnelProcess sim({"-gui", "-seed=5", "-b=0", "-t=120", kChain, "5"}, quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/chain.rec";
  ASSERT_EQ(run_lumetra({"record", path}, sim).status, 0);
  ASSERT_EQ(sim.finish(60).status, 0);
  // The cut at 5000 bytes must fall inside a message for the error expected below. A change to the
  // seed, the options or the recorded format can move a message boundary there.
  ASSERT_EQ(truncate(path.c_str(), 5000), 0);
  const LumetraRun r = run_lumetra({"stats", "--from", path}, sim);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("recording ends in the middle of a message"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("(damaged recording)"), std::string::npos) << r.out;
  const LumetraRun missing = run_lumetra({"stats", "--from", sim.cwd() + "/none.rec"}, sim);
  EXPECT_EQ(missing.status, 1);
  // A recording that cannot be opened gives no figures at all, unlike the damaged one, which still
  // prints those up to the damage.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

}  // namespace
