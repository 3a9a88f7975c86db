// Node commands that the simulator must refuse without stopping: one stamped
// so close to the end of the 64-bit time range that the handlers' additions
// would overflow, and more pending commands than the documented limit
// (65,536). Both are acknowledged and refused with a line; the run goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"

namespace {

constexpr int64_t kTicksPerSecond = 4000000;

// Every time printed as h:m:s.frac in `text`, in ticks (-1 for a negative one).
std::vector<int64_t> printed_times(const std::string& text) {
  std::vector<int64_t> times;
  static const std::regex kTime(R"((-?)(\d+):(\d+):(\d+)\.(\d{8}))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kTime); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (m[1].length() != 0) {
      times.push_back(-1);
      continue;
    }
    const double seconds = std::stod(m[2].str()) * 3600 + std::stod(m[3].str()) * 60 + std::stod(m[4].str()) +
                           std::stod(m[5].str()) / 1e8;
    times.push_back(static_cast<int64_t>(seconds * kTicksPerSecond));
  }
  return times;
}

}  // namespace

TEST(Robustness, TurnOnAtTheEndOfTimeIsRefusedAndTheRunGoesOn) {
  VarnelOptions o;
  o.env["DBG"] = "sim,boot,led";
  VarnelProcess sim({"-gui", "-s=0", "-l=inf", "-t=3", "2"}, o);
  FrontEnd cmd(sim.command_port());
  FrontEnd fe(sim.event_port());
  std::vector<uint8_t> init;
  ASSERT_TRUE(fe.read_message(init));
  ASSERT_TRUE(fe.ack());

  // The queue is empty: a queued command would be taken at once.
  ASSERT_TRUE(send_command(cmd, command(AM_TURNONMOTECOMMAND, 1, 0x7FFFFFFFFFFF0900LL)));
  ASSERT_TRUE(got_ack(cmd));
  usleep(300000);
  ASSERT_TRUE(send_command(cmd, command(AM_TURNONMOTECOMMAND, 0, 0)));
  ASSERT_TRUE(got_ack(cmd));

  const auto events = drain(fe);
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("SIM: command type 4096 for mote 1 stamped at tick 9223372036854712576, past the horizon of "
                         "tick 4611686018427387903; refused\n"),
            std::string::npos)
      << run.out.substr(0, 4000);
  EXPECT_EQ(run.out.find("SIM: Turning on mote 1\n"), std::string::npos);
  EXPECT_NE(run.out.find("SIM: Turning on mote 0\n"), std::string::npos);
  EXPECT_NE(run.out.find("Simulation of 2 motes completed."), std::string::npos);

  // Mote 0 ran for the whole three seconds, and nothing happened at a time
  // outside them.
  const int64_t limit = 3 * kTicksPerSecond + 40000;  // the last event may end a little after
  ASSERT_GT(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_GE(msg_time(e), 0) << "event type " << msg_type(e);
    EXPECT_LE(msg_time(e), limit) << "event type " << msg_type(e);
    if (msg_type(e) != AM_VARNELINITEVENT && msg_type(e) != AM_VARNELENDEVENT) {
      EXPECT_EQ(msg_mote(e), 0);
    }
  }
  EXPECT_GT(msg_time(events.back()), 2 * kTicksPerSecond);
  const auto times = printed_times(run.out);
  for (const int64_t t : times) {
    EXPECT_GE(t, 0);
    EXPECT_LE(t, limit);
  }
}

TEST(Robustness, CommandsBeyondThePendingLimitAreRefusedAndTheRunGoesOn) {
  constexpr int kLimit = 65536;
  constexpr int kExtra = 25;
  VarnelOptions o;
  o.env["DBG"] = "error";
  o.timeout_s = 120;
  // Paced at real time and without a time limit: mote 0 keeps the simulation
  // running near its start, far below the commands' time.
  VarnelProcess sim({"-s=1", "-b=0", "-l=1", "2"}, o);
  FrontEnd cmd(sim.command_port());
  ASSERT_TRUE(cmd.connected());

  // Sent in chunks, each chunk's acknowledgements read before the next.
  const std::vector<uint8_t> c = command(AM_TURNOFFMOTECOMMAND, 1, 1000 * kTicksPerSecond);
  constexpr int kChunk = 1024;
  std::vector<uint8_t> chunk;
  for (int i = 0; i < kChunk; ++i) chunk.insert(chunk.end(), c.begin(), c.end());
  int acked = 0;
  for (int sent = 0; sent < kLimit + kExtra;) {
    const int n = std::min(kChunk, kLimit + kExtra - sent);
    ASSERT_TRUE(cmd.send_bytes(chunk.data(), c.size() * static_cast<size_t>(n)));
    sent += n;
    std::vector<uint8_t> acks(static_cast<size_t>(n));
    ASSERT_TRUE(cmd.read_bytes(acks.data(), acks.size(), 30)) << "after " << acked << " acknowledgements";
    acked += n;
  }
  EXPECT_EQ(acked, kLimit + kExtra);

  // The run goes on: a query is answered, at a time still near the start.
  std::vector<uint8_t> reply;
  ASSERT_TRUE(query(cmd, command(AM_MOTECOUNTCOMMAND, 0, 0, "\0", 1), &reply));
  EXPECT_EQ(msg_type(reply), AM_MOTECOUNTRESPONSE);
  EXPECT_LT(msg_time(reply), 1000 * kTicksPerSecond);
  sim.interrupt();
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_of(run.out, "SIM: command type 4097 for mote 1 refused: 65536 queued commands pending, the limit\n"),
            kExtra)
      << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("Exiting on SIGINT at "), std::string::npos);
}
