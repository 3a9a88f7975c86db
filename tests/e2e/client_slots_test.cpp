// The four client slots of each port: command connections that never speak
// lose theirs after the silence bound, and a client turned away because all
// four are taken is told so, by lumetra and by the Python client alike.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"
#include "tests/support/run_lumetra.h"

namespace {

// True when the peer ends the connection (end of stream or reset) within
// `timeout_s`; data that arrives first is an error of the test.
bool closed_within(int fd, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t b = 0;
    const ssize_t n = recv(fd, &b, 1, 0);
    return n <= 0;
  }
}

std::vector<uint8_t> mote_count() { return command(AM_MOTECOUNTCOMMAND, 0, 0, "\0", 1); }

}  // namespace

TEST(ClientSlots, SilentCommandConnectionsAreClosedAfterTheBoundAndOthersAreServed) {
  VarnelOptions o;
  o.env["DBG"] = "sim";
  o.timeout_s = 60;
  VarnelProcess sim({"-l=1", "2"}, o);
  // One client speaks at once and then stays quiet; three never speak.
  FrontEnd spoken(sim.command_port());
  ASSERT_TRUE(spoken.connected());
  std::vector<uint8_t> reply;
  ASSERT_TRUE(query(spoken, mote_count(), &reply));
  std::vector<std::unique_ptr<FrontEnd>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<FrontEnd>(sim.command_port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // All four slots are taken: a fifth is closed before any answer.
  FrontEnd fifth(sim.command_port());
  ASSERT_TRUE(fifth.connected());
  ASSERT_TRUE(send_command(fifth, mote_count()));
  EXPECT_TRUE(closed_within(fifth.fd(), 5)) << "the fifth client was answered";

  const double bound_s = COMMAND_IDLE_TIMEOUT_MS / 1000.0;
  for (auto& c : silent) EXPECT_TRUE(closed_within(c->fd(), bound_s + 5)) << "a silent client kept its slot";
  // The client that has spoken keeps its slot however long it is quiet, and
  // the freed slots serve new clients.
  EXPECT_TRUE(query(spoken, mote_count(), &reply));
  FrontEnd later(sim.command_port());
  ASSERT_TRUE(later.connected());
  EXPECT_TRUE(query(later, mote_count(), &reply));
  sim.interrupt();
  const VarnelRun run = sim.finish(30);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "sent nothing within " + std::to_string(COMMAND_IDLE_TIMEOUT_MS / 1000) +
                                  " seconds of connecting; closed\n"),
            3)
      << run.out;
  EXPECT_EQ(count_of(run.out, "refused: 4 command clients are connected already\n"), 1) << run.out;
}

// Four working front ends on each port: a fifth learns why it is not served,
// from lumetra (command and event port) and from the Python client.
TEST(ClientSlots, AFifthClientIsToldThatTheSimulatorServesFourAlready) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 60;
  VarnelProcess sim({"-l=1", "2"}, o);
  std::vector<std::unique_ptr<FrontEnd>> commands;
  std::vector<std::unique_ptr<FrontEnd>> events;
  std::vector<uint8_t> m;
  for (int i = 0; i < 4; ++i) {
    commands.push_back(std::make_unique<FrontEnd>(sim.command_port()));
    ASSERT_TRUE(query(*commands.back(), mote_count(), &m));
    events.push_back(std::make_unique<FrontEnd>(sim.event_port()));
    // The start-up and run-info events make it a member of the table.
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(events.back()->read_message(m));
      events.back()->ack();
    }
  }
  // The event clients are held: each has the next event waiting unread,
  // which holds the simulation at that event.
  const LumetraRun var = run_lumetra({"var", "0", "QuorlM.timer_rate"}, sim);
  EXPECT_NE(var.status, 0);
  EXPECT_EQ(var.err, "lumetra: cannot use the command port 127.0.0.1:" + std::to_string(sim.command_port()) +
                         ": the simulator serves 4 command connections already\n");
  const LumetraRun watch = run_lumetra({"watch"}, sim);
  EXPECT_NE(watch.status, 0);
  EXPECT_NE(watch.err.find("the simulator serves 4 event connections already"), std::string::npos) << watch.err;

  const std::string script =
      "import sys\n"
      "from varnel import client, protocol\n"
      "from varnel.errors import ProtocolError\n"
      "cmd, ev = int(sys.argv[1]), int(sys.argv[2])\n"
      "try:\n"
      "    client.CommandChannel(client.connect(cmd)).query(protocol.MOTE_COUNT, 0, protocol.MOTE_COUNT_PAYLOAD,\n"
      "                                                     protocol.MOTE_COUNT_REPLY)\n"
      "except ProtocolError as e:\n"
      "    print(e)\n"
      "try:\n"
      "    client.EventChannel(client.connect(ev)).next()\n"
      "except ProtocolError as e:\n"
      "    print(e)\n";
  ChildProcess python("/usr/bin/python3",
                      {"-c", script, std::to_string(sim.command_port()), std::to_string(sim.event_port())},
                      {{"PYTHONPATH", std::string(VARNEL_SOURCE_DIR) + "/python"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
                      sim.cwd());
  const ProcessRun py = python.finish(30);
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "the simulator closed the command connection at once: the simulator serves 4 command connections "
            "already\n"
            "the simulator closed the event connection before its start-up event: the simulator serves 4 event "
            "connections already\n")
      << py.err;

  // The four served clients still work.
  for (auto& c : commands) EXPECT_TRUE(query(*c, mote_count(), &m));
  for (auto& e : events) e->close_now();
  sim.interrupt();
  EXPECT_EQ(sim.finish(30).status, 0);
}
