// Front ends on the two ports of the real binary: the start-up event, the
// wait for a front end, debug messages as events, acknowledgement pacing, and
// clients that misbehave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"

TEST(FrontEnd, EventConnectionStartsWithTheInitEventAndWaitsForItsAck) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  // Without lossy.nss in its directory the lossy model is one cell.
  VarnelProcess sim({"-gui", "-r=lossy", "-t=1", "-l=2.5", "7"}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  uint8_t init[23];
  ASSERT_TRUE(fe.read_bytes(init, sizeof init));
  const uint8_t expected_head[] = {0x00, 0x10, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(init, expected_head, 4), 0);
  EXPECT_EQ(init[12], 0x00);
  EXPECT_EQ(init[13], 0x09);
  const uint8_t expected_payload[] = {7, 0, 0, 0, 1, 0xC4, 0x09, 0, 0};  // 7 motes, lossy, rate 2500
  EXPECT_EQ(std::memcmp(init + 14, expected_payload, 9), 0);
  uint8_t more = 0;
  EXPECT_FALSE(fe.read_bytes(&more, 1, 0.3)) << "a second message came before the acknowledgement";
  ASSERT_TRUE(fe.ack());
  const auto events = drain(fe);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    if (msg_type(e) == AM_DEBUGMSGEVENT) {
      EXPECT_EQ(e.size(), 526u);
    }
  }
  // Boot messages arrive without the node prefix and carry the node number.
  bool saw_boot = false;
  for (const auto& e : events) {
    if (msg_type(e) != AM_DEBUGMSGEVENT) continue;
    const std::string text = debug_text(e);
    if (text.rfind("BOOT: Mote booting at time ", 0) == 0) saw_boot = true;
    EXPECT_NE(text.substr(0, 3), std::to_string(msg_mote(e)) + ": ");
  }
  EXPECT_TRUE(saw_boot);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Simulation of 7 motes completed.\n"), std::string::npos);
}

TEST(FrontEnd, GuiWaitsForAnEventConnectionNotACommandConnection) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  VarnelProcess sim({"-gui", "-b=1", "-t=2", "3"}, o);
  FrontEnd cmd(sim.command_port());
  ASSERT_TRUE(cmd.connected());
  usleep(500000);
  EXPECT_EQ(sim.out_so_far().find("BOOT: Scheduling"), std::string::npos);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  const auto events = drain(fe);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "BOOT: Mote booting"), 3);
  EXPECT_EQ(msg_type(events.at(0)), 16);
}

TEST(FrontEnd, NodbgoutSendsDebugMessagesOnlyToTheFrontEnd) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  VarnelProcess sim({"-gui", "-nodbgout", "-b=0", "-t=1", "2"}, o);
  FrontEnd fe(sim.event_port());
  const auto events = drain(fe);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.out, "Simulation of 2 motes completed.\n");
  int boots = 0;
  for (const auto& e : events) boots += msg_type(e) == 1 && debug_text(e).rfind("BOOT: Mote booting", 0) == 0;
  EXPECT_EQ(boots, 2);
}

TEST(FrontEnd, AFifthClientIsClosedAtOnceOnEitherPort) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 20;
  VarnelProcess sim({"4"}, o);
  for (const bool events_port : {true, false}) {
    std::vector<std::unique_ptr<FrontEnd>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<FrontEnd>(events_port ? sim.event_port() : sim.command_port()));
      if (events_port) {
        std::vector<uint8_t> init;
        ASSERT_TRUE(clients.back()->read_message(init));
        EXPECT_EQ(msg_type(init), 16);
        clients.back()->ack();
      }
    }
    FrontEnd fifth(events_port ? sim.event_port() : sim.command_port());
    uint8_t b = 0;
    EXPECT_FALSE(fifth.read_bytes(&b, 1, 5)) << "the fifth client was given data";
    if (events_port) continue;  // event slots are freed when the publisher next fails on them
    // After one of the four command clients leaves, a newcomer gets the
    // freed slot and its acknowledgements.
    clients[1]->close_now();
    usleep(300000);
    FrontEnd next(sim.command_port());
    const uint8_t turn_on[14] = {0x10, 0x00, 0, 0};
    ASSERT_TRUE(next.send_bytes(turn_on, sizeof turn_on));
    EXPECT_TRUE(next.read_bytes(&b, 1, 5)) << "no acknowledgement for the newcomer";
  }
  sim.interrupt();
  EXPECT_EQ(sim.finish(10).status, 0);
}

TEST(FrontEnd, AClosedClientLosesItsSlotWhileTheOtherStillGetsEvents) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  // No mote boots by itself: events start only with the turn-on commands,
  // once both clients are in the table.
  VarnelProcess sim({"-gui", "-s=0", "-t=2", "3"}, o);
  FrontEnd first(sim.event_port());
  FrontEnd second(sim.event_port());
  std::vector<uint8_t> m;
  ASSERT_TRUE(first.read_message(m));
  first.ack();
  ASSERT_TRUE(second.read_message(m));
  second.ack();
  usleep(300000);
  first.close_now();
  FrontEnd cmd(sim.command_port());
  for (uint8_t mote = 0; mote < 3; ++mote) {
    const uint8_t turn_on[14] = {0x10, 0x00, 0, mote};
    ASSERT_TRUE(cmd.send_bytes(turn_on, sizeof turn_on));
    uint8_t ack = 0;
    ASSERT_TRUE(cmd.read_bytes(&ack, 1));
  }
  const auto events = drain(second);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.status, 0);
  std::set<int> started;
  for (const auto& e : events) {
    if (msg_type(e) == 1 && debug_text(e) == "AM Module initialized\n") started.insert(msg_mote(e));
  }
  EXPECT_EQ(started, (std::set<int>{0, 1, 2}));
}

TEST(FrontEnd, MisbehavingClientsNeverStopTheRun) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  VarnelProcess sim({"-t=30", "-l=100", "5"}, o);
  // Garbage on the command port, a half-close on the event port, a client
  // that disconnects in the middle of a command, one that leaves at once.
  FrontEnd garbage(sim.command_port());
  std::string junk(3000, '\xff');
  garbage.send_bytes(junk.data(), junk.size());
  FrontEnd half(sim.event_port());
  std::vector<uint8_t> m;
  ASSERT_TRUE(half.read_message(m));
  shutdown(half.fd(), SHUT_WR);
  FrontEnd partial(sim.command_port());
  const uint8_t part[5] = {0x10, 0x02, 0, 0, 0};
  partial.send_bytes(part, sizeof part);
  partial.close_now();
  { FrontEnd gone(sim.event_port()); }
  garbage.close_now();
  const VarnelRun run = sim.finish(30);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Simulation of 5 motes completed.\n"), std::string::npos);
}

namespace {

// A set-link command from `sender` to `receiver` with loss `scaled` / 10000.
std::vector<uint8_t> link_command(uint16_t sender, uint16_t receiver, uint32_t scaled) {
  uint8_t payload[8] = {};
  std::memcpy(payload, &receiver, 2);
  std::memcpy(payload + 4, &scaled, 4);
  return command(AM_SETLINKPROBCOMMAND, sender, 0, payload, sizeof payload);
}

}  // namespace

// The refusal of a link to a node that does not exist is reported on the
// command thread; it must neither wait for an event client nor hold up the
// command port.
TEST(FrontEnd, RefusedLinkIsAcknowledgedWhileGuiWaitsForAnEventClient) {
  VarnelOptions o;
  o.env["DBG"] = "error";
  o.timeout_s = 30;
  VarnelProcess sim({"-gui", "4"}, o);
  FrontEnd cmd(sim.command_port());
  FrontEnd other(sim.command_port());
  ASSERT_TRUE(cmd.connected());
  ASSERT_TRUE(other.connected());
  for (const uint16_t receiver : {uint16_t{1000}, uint16_t{4096}, uint16_t{65535}}) {
    SCOPED_TRACE(receiver);
    ASSERT_TRUE(send_command(cmd, link_command(1, receiver, 2500)));
    ASSERT_TRUE(got_ack(cmd, 5)) << "the refused link was not acknowledged";
    // The port still serves both clients.
    ASSERT_TRUE(query(cmd, link_command(1, 2, 2500)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(query(other, command(AM_MOTECOUNTCOMMAND, 0, 0, "\0", 1), &reply));
    EXPECT_EQ(reply.size(), 14u + 128u);
  }
  sim.interrupt();
  const VarnelRun run = sim.finish(10);
  EXPECT_EQ(run.status, 0);
  for (const char* receiver : {"1000", "4096", "65535"}) {
    EXPECT_EQ(count_of(run.out, std::string("RFM: cannot set loss prob 1->") + receiver + ":"), 1) << run.out;
  }
}

// Refused links arrive on the command thread while the main thread publishes
// a steady stream of debug events to a connected client: every event still
// arrives whole, the stream carries exactly the main thread's messages (all
// of standard output but the simulator's own lines), and the refusals stay
// on standard output.
TEST(FrontEnd, RefusedLinksDuringARunLoseNoEventAndAreNotPublished) {
  constexpr int kCommands = 300;
  constexpr int kMotes = 10;
  VarnelOptions o;
  o.env["DBG"] = "boot,clock";
  o.timeout_s = 120;
  // A tenth of the usual speed keeps the run going while the commands come;
  // afterwards the rate is raised so that it ends soon.
  VarnelProcess sim({"-gui", "-b=1", "-l=10", "-t=60", std::to_string(kMotes)}, o);
  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  std::vector<std::vector<uint8_t>> events;
  std::thread reader([&] { events = drain(fe, 30); });
  FrontEnd cmd(sim.command_port());
  int acknowledged = 0;
  for (int i = 0; i < kCommands; ++i) {
    if (!send_command(cmd, link_command(static_cast<uint16_t>(i % kMotes), 1000, 5000)) || !got_ack(cmd, 10)) break;
    ++acknowledged;
  }
  const uint8_t fast[4] = {0x40, 0x42, 0x0F, 0};  // 1000000: a thousand times real time
  const bool sped_up = query(cmd, command(AM_SETRATECOMMAND, 0, 0, fast, sizeof fast));
  reader.join();
  const VarnelRun run = sim.finish(60);
  EXPECT_EQ(acknowledged, kCommands);
  EXPECT_TRUE(sped_up);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "RFM: cannot set loss prob "), kCommands);

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(msg_type(events.front()), AM_VARNELINITEVENT);
  // The run ends with the end-of-run event (mote 65535); the others are the motes'.
  ASSERT_EQ(msg_type(events.back()), AM_VARNELENDEVENT);
  events.pop_back();
  std::string forwarded;
  int64_t last_time = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    GuiMsg h{};
    const uint8_t* payload = nullptr;
    ASSERT_EQ(decode_gui_message(e.data(), e.size(), h, payload), GUI_OK) << "event " << i << " is malformed";
    ASSERT_LT(h.moteID, kMotes) << "event " << i;
    ASSERT_GE(h.time, last_time) << "event " << i << " goes back in time";
    last_time = h.time;
    if (h.msgType == AM_DEBUGMSGEVENT) forwarded += std::to_string(h.moteID) + ": " + debug_text(e);
  }
  std::string expected;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SIM: ", 0) == 0 || line.rfind("Simulation of", 0) == 0 ||
        line.find("RFM: cannot set loss prob ") != std::string::npos) {
      continue;
    }
    expected += line + "\n";
  }
  EXPECT_GT(expected.size(), 10000u);
  EXPECT_EQ(forwarded, expected);
}

TEST(FrontEnd, PortInUseIsRetriedWithThreeLines) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  VarnelProcess first({"2"}, o);
  FrontEnd probe(first.command_port());  // the first one listens
  ASSERT_TRUE(probe.connected());
  VarnelOptions o2;
  o2.env["DBG"] = "sim";
  o2.env["VARNEL_COMMAND_PORT"] = std::to_string(first.command_port());
  VarnelProcess second({"2"}, o2);
  std::string out;
  for (int i = 0; i < 100 && out.find("Will retry") == std::string::npos; ++i) {
    usleep(50000);
    out = second.out_so_far();
  }
  const std::string port = std::to_string(first.command_port());
  EXPECT_NE(out.find("SIM: Could not bind server socket to port " + port + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("SIM: Perhaps another copy of VARNEL is already running?\n"
                     "SIM: Will retry in 10 seconds.\n"),
            std::string::npos)
      << out;
  second.interrupt();
  first.interrupt();
  EXPECT_EQ(second.finish(10).status, 0);
  EXPECT_EQ(first.finish(10).status, 0);
}

TEST(FrontEnd, InvalidPortVariableIsRejected) {
  for (const char* bad : {"abc", "0", "70000", "12x"}) {
    VarnelOptions o;
    o.env["VARNEL_EVENT_PORT"] = bad;
    const VarnelRun run = run_varnel({"2"}, o);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, std::string("SIM: VARNEL_EVENT_PORT must be a port number from 1 to 65535, not \"") +
                           bad + "\"\n");
  }
}
