// Debug output reaches the front ends as lines: with DBG=am every packet
// dump (one message per byte) arrives as one debug event.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

TEST(DebugLines, APacketDumpArrivesAsOneLine) {
  VarnelOptions o;
  o.env["DBG"] = "am";
  o.timeout_s = 120;
  VarnelProcess sim({"-gui", "-b=0", "-seed=3", "-l=inf", "-t=20", "3"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const LumetraRun w = run_lumetra({"watch", "--json", "--debug"}, sim);
  const VarnelRun s = sim.finish(60);
  ASSERT_EQ(w.status, 0) << w.err;
  ASSERT_EQ(s.status, 0) << s.err;

  // Standard output is as before: the bytes of a dump, one line with its mote's prefix.
  const std::regex stdout_dump(R"((^|\n)\d+: Sending message: [0-9a-f]+, [0-9a-f]+\n)");
  EXPECT_TRUE(std::regex_search(s.out, stdout_dump)) << s.out.substr(0, 2000);

  const std::regex dump(R"(^\{"event":"debug".*"text":"(\\t)?([0-9a-f]{2} ){44}"\}$)");
  const std::regex byte(R"(^\{"event":"debug".*"text":"[0-9a-f]{2} "\}$)");
  std::istringstream in(w.out);
  int dumps = 0, bytes = 0, debug = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"event\":\"debug\"", 0) != 0) continue;
    ++debug;
    if (std::regex_match(line, dump)) ++dumps;
    if (std::regex_match(line, byte)) ++bytes;
  }
  EXPECT_GT(dumps, 10) << w.out.substr(0, 3000);
  EXPECT_EQ(bytes, 0) << w.out.substr(0, 3000);
  EXPECT_GT(debug, dumps);
}
