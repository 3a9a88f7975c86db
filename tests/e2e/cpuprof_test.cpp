// CPU cycle profiling through the real binary: the cycle map it needs, the
// periodic report and the execution count file it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_varnel.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(CpuProf, MissingCycleMapEndsTheStartUp) {
  const VarnelRun run = run_varnel({"-cpuprof", "-b=0", "-t=1", "2"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Couldn't open 'bb_cycle_map', exiting\n");
  EXPECT_EQ(run.out.find("Simulation of"), std::string::npos);
}

TEST(CpuProf, EmptyCycleMapGivesZeroTotalsAndAHeaderPerMote) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/bb_cycle_map").close();
  VarnelOptions options;
  options.cwd = dir;
  options.env["DBG"] = "power";
  const VarnelRun run = run_varnel({"-cpuprof", "-b=0", "-t=1", "2"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/bb_exec_cnt"), "mote 0 total cycles: 0.0\nmote 1 total cycles: 0.0\n");

  // Every report names both motes, more than 800,000 ticks after the
  // periodic report before it; the last one is the final report, at the end
  // of the run.
  const std::regex line(R"((\d+): POWER: Mote (\d) CPU_CYCLES 0\.0 at (\d+))");
  std::vector<long long> times;
  std::istringstream in(run.out);
  int mote_expected = 0;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    EXPECT_EQ(std::stoi(m[2]), mote_expected) << text;
    if (mote_expected == 0) times.push_back(std::stoll(m[3]));
    mote_expected = 1 - mote_expected;
  }
  EXPECT_EQ(mote_expected, 0);
  ASSERT_GE(times.size(), 2u);
  for (size_t i = 1; i + 1 < times.size(); ++i) EXPECT_GT(times[i] - times[i - 1], 800000) << i;
  EXPECT_GE(times.back(), times[times.size() - 2]);
  EXPECT_GE(times.back(), 4000000);
  EXPECT_NE(run.out.find("Simulation of 2 motes completed.\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(CpuProf, PowerProfilingAloneWritesNoFile) {
  const std::string dir = make_temp_dir();
  VarnelOptions options;
  options.cwd = dir;
  const VarnelRun run = run_varnel({"-p", "-b=0", "-t=1", "2"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/bb_exec_cnt"));
  EXPECT_EQ(run.out.find("CPU_CYCLES"), std::string::npos);
  std::filesystem::remove_all(dir);
}
