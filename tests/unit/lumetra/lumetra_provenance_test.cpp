/*
 * Checks how a Provenance builds the description of a run. set_source() and set_window() give it
 * what the tool knows, and add() takes in the simulator's events one by one. What it gathered is
 * then read back as JSON and as comment lines for the head of a CSV file, once with run
 * information and once without.
 */
#include "tools/lumetra/lumetra_provenance.h"

#include <gtest/gtest.h>

#include "tests/unit/lumetra/lumetra_events.h"

namespace {

using lumetra::Provenance;
using lumetra_events::kSecond;

TEST(LumetraProvenance, TakesTheRunInfoAndTheEndFromTheEvents) {
  Provenance p;
  p.set_source("recording run.rec");
  p.set_window(30.0, std::nullopt);
  p.add(lumetra_events::start_up(3));
  p.add(lumetra_events::run_info(
      R"({"schema":1,"seed":7,"command_line":["varnel","-rf=my links.nss","3"],"motes":3,"radio":"lossy",)"
      R"("topology":"my links.nss","topology_sha256":"ab","version":"0.22.0","build":"0123456789abcdef"})"));
  // Only the first run info counts.
  p.add(lumetra_events::run_info(R"({"seed":8})"));
  EXPECT_FALSE(p.ended());
  p.add(lumetra_events::run_end(10 * kSecond));
  EXPECT_TRUE(p.ended());

  const nlohmann::json j = p.json();
  EXPECT_EQ(j["seed"], 7);
  EXPECT_EQ(j["topology_sha256"], "ab");
  EXPECT_EQ(j["simulator_build"], "0123456789abcdef");
  EXPECT_EQ(j["since_s"], 30.0);
  // j is const, and operator[] on a const json needs the key to exist, so these checks rely on
  // unset values being written as null, not left out.
  EXPECT_TRUE(j["until_s"].is_null());
  EXPECT_TRUE(j["sample_interval"].is_null());
  EXPECT_EQ(j["run_ended"], true);

  const std::string head = p.csv_comments("lumetra-stats", 2);
  EXPECT_EQ(head.rfind("# schema: lumetra-stats 2\n# source: recording run.rec\n# seed: 7\n", 0), 0u) << head;
  // The argument with a space in it is quoted; varnel and 3 stay bare.
  EXPECT_NE(head.find("# command_line: varnel '-rf=my links.nss' 3\n"), std::string::npos) << head;
  EXPECT_NE(head.find("# since_s: 30.0\n# until_s: null\n# run_ended: true\n"), std::string::npos) << head;
}

TEST(LumetraProvenance, WithoutRunInfoEveryFieldOfTheRunIsNull) {
  Provenance p;
  p.add(lumetra_events::start_up(3));
  p.add(lumetra_events::run_info("not json"));
  EXPECT_FALSE(p.has_run_info());
  const nlohmann::json j = p.json();
  for (const char* key : {"source", "seed", "command_line", "topology", "simulator_version", "simulator_build"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["run_ended"], false);
  // A line end in a value cannot start a line of its own.
  p.set_source("a\nb");
  // The line end comes out as a backslash and an n.
  EXPECT_NE(p.csv_comments("x", 1).find("# source: a\\nb\n"), std::string::npos);
}

}  // namespace
