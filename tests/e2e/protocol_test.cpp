// The control protocol against the real binary: the event mask, batches,
// queued commands, replies and the delivery of debug messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"

namespace {


}  // namespace

// The mask travels over the command port and is acknowledged before any event client connects, so
// the client that connects afterwards shows that the filter belongs to the simulator and not to
// one connection.
TEST(Protocol, EventMaskFiltersEventTypesForEveryClient) {
  VarnelOptions o;
  o.env["DBG"] = "boot";
  VarnelProcess sim({"-gui", "-b=1", "-t=3", "3"}, o);
  FrontEnd cmd(sim.command_port());
  const uint8_t mask[2] = {8, 0};  // ADC data-ready events only
  ASSERT_TRUE(send_command(cmd, command(AM_SETEVENTMASKCOMMAND, 0, 0, mask, 2)));
  ASSERT_TRUE(got_ack(cmd));
  FrontEnd fe(sim.event_port());
  const auto events = drain(fe);
  // Three of the four are the framing events that pass any mask; the fourth guarantees that the
  // loop below checks at least one filtered event.
  ASSERT_GE(events.size(), 4u);
  // The start-up, run-info and end-of-run events bypass the mask.
  EXPECT_EQ(msg_type(events[0]), AM_VARNELINITEVENT);
  EXPECT_EQ(msg_type(events[1]), AM_VARNELRUNINFOEVENT);
  EXPECT_EQ(msg_type(events.back()), AM_VARNELENDEVENT);
  for (size_t i = 2; i + 1 < events.size(); ++i) EXPECT_EQ(msg_type(events[i]), AM_ADCDATAREADYEVENT);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.status, 0);
  // Debug messages are masked out on the event port, yet the boot line is still printed: the mask
  // does not touch standard output.
  EXPECT_NE(run.out.find("BOOT: Mote booting"), std::string::npos);
}

TEST(Protocol, BatchAcknowledgesOnlyItsEnd) {
  VarnelOptions o;
  o.env["DBG"] = "sim";
  VarnelProcess sim({"2"}, o);
  FrontEnd cmd(sim.command_port());
  // Payload integers go low byte first: 0xE8, 0x03 is 1000, which the simulator prints as
  // 1.000000.
  const uint8_t rate[4] = {0xE8, 0x03, 0, 0};
  ASSERT_TRUE(send_command(cmd, command(AM_BEGINBATCHCOMMAND, 0, 0)));
  // The repeated begin does not nest. The first end command below closes the batch, and the second
  // one then finds none open, is logged, but is still acknowledged.
  ASSERT_TRUE(send_command(cmd, command(AM_BEGINBATCHCOMMAND, 0, 0)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_command(cmd, command(AM_SETRATECOMMAND, 0, 0, rate, 4)));
  // Outside a batch this command is answered with a reply message. Inside one the reply must be
  // dropped, so the read below has to find neither an acknowledgement nor a reply byte.
  ASSERT_TRUE(send_command(cmd, command(AM_MOTECOUNTCOMMAND, 0, 0, "\0", 1)));
  uint8_t b = 0;
  EXPECT_FALSE(cmd.read_bytes(&b, 1, 0.5)) << "acknowledged inside a batch";
  ASSERT_TRUE(send_command(cmd, command(AM_ENDBATCHCOMMAND, 0, 0)));
  EXPECT_TRUE(got_ack(cmd));
  EXPECT_FALSE(cmd.read_bytes(&b, 1, 0.3)) << "more than one acknowledgement";
  ASSERT_TRUE(send_command(cmd, command(AM_ENDBATCHCOMMAND, 0, 0)));
  EXPECT_TRUE(got_ack(cmd));
  // Gives the simulator time to print the lines checked below before the signal arrives.
  usleep(200000);
  sim.interrupt();
  const VarnelRun run = sim.finish(10);
  EXPECT_NE(run.out.find("SIM: duplicate begin batch"), std::string::npos);
  EXPECT_NE(run.out.find("SIM: end batch without begin"), std::string::npos);
  EXPECT_NE(run.out.find("SIM: unexpected command response in batch!!\n"), std::string::npos);
  EXPECT_NE(run.out.find("SIM: Setting rate to 1.000000\n"), std::string::npos);
}

TEST(Protocol, MoteCountReplyFollowsTheAckAndWaitsForItsOwnAck) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  VarnelProcess sim({"10"}, o);
  FrontEnd cmd(sim.command_port());
  ASSERT_TRUE(send_command(cmd, command(AM_MOTECOUNTCOMMAND, 0, 0, "\0", 1)));
  ASSERT_TRUE(got_ack(cmd));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(cmd.read_message(reply));
  // A 14-byte header and a fixed payload of 128 bytes, whatever the number of motes.
  ASSERT_EQ(reply.size(), 14u + 128u);
  EXPECT_EQ(msg_type(reply), AM_MOTECOUNTRESPONSE);
  EXPECT_EQ(msg_mote(reply), 65535);
  // The count is 16 bits, low byte first: 10, 0. The 125 bytes after it are filler and must be
  // 0xFF.
  EXPECT_EQ(reply[14], 10);
  EXPECT_EQ(reply[15], 0);
  for (int i = 16; i < 16 + 125; ++i) EXPECT_EQ(reply[static_cast<size_t>(i)], 0xFF);
  ASSERT_TRUE(cmd.ack());
  // A command for a node that does not exist is discarded but acknowledged.
  ASSERT_TRUE(send_command(cmd, command(AM_MOTECOUNTCOMMAND, 10, 0, "\0", 1)));
  // Ten motes are numbered 0 to 9, so 10 is the first number out of range.
  EXPECT_TRUE(got_ack(cmd));
  uint8_t b = 0;
  EXPECT_FALSE(cmd.read_bytes(&b, 1, 0.3)) << "a reply for an invalid node";
  sim.interrupt();
  EXPECT_EQ(sim.finish(10).status, 0);
}

TEST(Protocol, QueuedCommandsRunAtTheirTimeEvenForMotesThatAreOff) {
  VarnelOptions o;
  o.env["DBG"] = "boot,sim,temp";
  VarnelProcess sim({"-gui", "-s=0", "-t=12", "3"}, o);
  FrontEnd cmd(sim.command_port());
  FrontEnd fe(sim.event_port());
  std::vector<uint8_t> init;
  // Only the first event is taken before the commands go out. The simulator waits for
  // acknowledgements on the event port, so it cannot run past the commands' times before they are
  // queued.
  ASSERT_TRUE(fe.read_message(init));
  ASSERT_TRUE(fe.ack());
  // Times are in ticks, 4,000,000 to a simulated second: this command is due at 10 seconds and the
  // next at 11, both inside the 12-second limit.
  ASSERT_TRUE(send_command(cmd, command(AM_TURNONMOTECOMMAND, 2, 10 * 4000000LL)));
  ASSERT_TRUE(got_ack(cmd));
  const uint8_t id[4] = {7, 0, 0, 0};
  ASSERT_TRUE(send_command(cmd, command(AM_INTERRUPTCOMMAND, 0, 11 * 4000000LL, id, 4)));
  ASSERT_TRUE(got_ack(cmd));
  const auto events = drain(fe);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("SIM: Turning on mote 2\n"), std::string::npos) << run.out;
  // Without this flag the loop would pass even if no interrupt event had arrived.
  bool interrupt_seen = false;
  for (const auto& e : events) {
    if (msg_type(e) != AM_INTERRUPTEVENT) continue;
    interrupt_seen = true;
    EXPECT_EQ(msg_mote(e), 65535);
    EXPECT_EQ(msg_time(e), 11 * 4000000LL);
    // The 14-byte header plus the 4-byte id, which comes back as it was sent.
    EXPECT_EQ(e.size(), 18u);
    EXPECT_EQ(e[14], 7);
  }
  EXPECT_TRUE(interrupt_seen);
}

TEST(Protocol, EveryShownDebugMessageReachesTheClientInOrder) {
  VarnelOptions o;
  o.env["DBG"] = "boot,clock,sim";
  VarnelProcess sim({"-gui", "-b=1", "-t=3", "10"}, o);
  FrontEnd fe(sim.event_port());
  const auto events = drain(fe);
  const VarnelRun run = sim.finish(30);
  ASSERT_EQ(run.status, 0);
  std::string forwarded;
  for (const auto& e : events) {
    // Standard output puts the mote number and a colon before each message, while the event
    // carries the number in its header; the prefix is rebuilt here so that both texts can be
    // compared.
    if (msg_type(e) == AM_DEBUGMSGEVENT) forwarded += std::to_string(msg_mote(e)) + ": " + debug_text(e);
  }
  // Standard output minus the simulator's own lines (never forwarded) and the
  // completion line: every other line went to the client, in order.
  std::string expected;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start of the line, so these are prefix tests.
    if (line.rfind("SIM: ", 0) == 0 || line.rfind("Simulation of", 0) == 0) continue;
    expected += line + "\n";
  }
  // Keeps the comparison from passing on two empty or nearly empty texts.
  EXPECT_GT(expected.size(), 1000u);
  EXPECT_EQ(forwarded, expected);
}

namespace {

// Where one mote's copy of a variable lies. Both fields stay 0 if the reply has the wrong size; a
// name the simulator cannot resolve gives address 0 and length 0xFFFFFFFF.
struct Resolved {
  uint32_t addr;
  uint32_t length;
};

// Sends the name in a zero-filled field of 256 bytes, so any shorter name ends in a NUL. The reply
// is 22 bytes: the header, then address and length of 4 bytes each, copied in the byte order of
// the host.
Resolved resolve(FrontEnd& fe, uint16_t mote, const std::string& name) {
  uint8_t payload[256] = {};
  std::memcpy(payload, name.data(), std::min<size_t>(name.size(), 256));
  std::vector<uint8_t> reply;
  EXPECT_TRUE(query(fe, command(AM_VARIABLERESOLVECOMMAND, mote, 0, payload, sizeof payload), &reply));
  Resolved r{0, 0};
  if (reply.size() == 22) {
    std::memcpy(&r.addr, reply.data() + 14, 4);
    std::memcpy(&r.length, reply.data() + 18, 4);
  }
  return r;
}

// The request holds the address in bytes 0 to 3 and the length in byte 4. That single byte cannot
// express 256, which is requested as 0. The reply always has room for 256 bytes after a 4-byte
// count, and only the counted bytes are returned; a reply of another size gives an empty vector.
std::vector<uint8_t> read_var(FrontEnd& fe, uint32_t addr, uint8_t length) {
  uint8_t payload[8] = {};
  std::memcpy(payload, &addr, 4);
  payload[4] = length;
  std::vector<uint8_t> reply;
  EXPECT_TRUE(query(fe, command(AM_VARIABLEREQUESTCOMMAND, 0, 0, payload, sizeof payload), &reply));
  if (reply.size() != 14 + 260) return {};
  uint32_t n = 0;
  std::memcpy(&n, reply.data() + 14, 4);
  return std::vector<uint8_t>(reply.begin() + 18, reply.begin() + 18 + std::min<uint32_t>(n, 256));
}

// Fewer than four bytes give 0.
int32_t as_int32(const std::vector<uint8_t>& v) {
  int32_t x = 0;
  if (v.size() >= 4) std::memcpy(&x, v.data(), 4);
  return x;
}

}  // namespace

TEST(Protocol, VariablesResolveAndReadByteForByte) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  VarnelProcess sim({"-b=0", "10"}, o);
  FrontEnd cmd(sim.command_port());
  const Resolved list = resolve(cmd, 7, "TimerM$mTimerList");
  EXPECT_EQ(list.length, 48u);
  EXPECT_EQ(read_var(cmd, list.addr, 48).size(), 48u);
  const Resolved other = resolve(cmd, 6, "TimerM$mTimerList");
  // Each mote has its own copy of a variable, so the same name resolves to different addresses.
  EXPECT_NE(other.addr, list.addr);

  // A name that does not resolve: the reply of the protocol, byte for byte.
  uint8_t payload[256] = {};
  std::memcpy(payload, "timerm$mstate", 13);
  std::vector<uint8_t> reply;
  ASSERT_TRUE(query(cmd, command(AM_VARIABLERESOLVECOMMAND, 7, 0, payload, sizeof payload), &reply));
  ASSERT_EQ(reply.size(), 22u);
  // Unlike payloads, header fields go high byte first: type 0x100a, mote 65535 and, at bytes 12
  // and 13, a payload length of 8. Bytes 4 to 11 are not compared.
  const uint8_t head[] = {0x10, 0x0a, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(reply.data(), head, 4), 0);
  EXPECT_EQ(reply[12], 0x00);
  EXPECT_EQ(reply[13], 0x08);
  const uint8_t unresolved[] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(reply.data() + 14, unresolved, 8), 0);

  // 384 bytes in two requests; a request of length 0 reads 256 bytes.
  const Resolved queue = resolve(cmd, 3, "QueuedSendM$msgqueue");
  EXPECT_EQ(queue.length, 384u);
  EXPECT_EQ(read_var(cmd, queue.addr, 0).size(), 256u);
  EXPECT_EQ(read_var(cmd, queue.addr + 256, 128).size(), 128u);
  EXPECT_EQ(read_var(cmd, resolve(cmd, 3, "MultiHopLEPSM$NeighborTbl").addr, 0).size(), 256u);
  // A range past the element carries only the element's bytes.
  EXPECT_EQ(read_var(cmd, list.addr + 40, 100).size(), 8u);
  sim.interrupt();
  EXPECT_EQ(sim.finish(10).status, 0);
}

TEST(Protocol, MoteTurnedOffAndOnRebootsWithZeroedState) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  VarnelProcess sim({"-b=0", "-l=10", "3"}, o);
  FrontEnd cmd(sim.command_port());
  const Resolved ticks = resolve(cmd, 2, "QuorlM$timer_ticks");
  ASSERT_EQ(ticks.length, 4u);
  usleep(1500000);  // about 15 simulated seconds: several sampling ticks
  const int32_t before = as_int32(read_var(cmd, ticks.addr, 4));
  // At 2048 timer ticks, about two seconds, per count, 15 seconds give about seven; 4 leaves room
  // for a slow machine.
  EXPECT_GE(before, 4);
  ASSERT_TRUE(query(cmd, command(AM_TURNOFFMOTECOMMAND, 2, 0)));
  ASSERT_TRUE(query(cmd, command(AM_TURNONMOTECOMMAND, 2, 0)));
  // At ten times real time this is about 0.2 simulated seconds, far less than one sampling
  // interval.
  usleep(20000);
  // Counting starts again from zero (a tick may already have passed).
  EXPECT_LE(as_int32(read_var(cmd, ticks.addr, 4)), 1);
  // The rate is back at 2048 and not 0, which shows that the mote booted again after its state was
  // cleared.
  EXPECT_EQ(as_int32(read_var(cmd, resolve(cmd, 2, "QuorlM$timer_rate").addr, 4)), 2048);
  sim.interrupt();
  EXPECT_EQ(sim.finish(10).status, 0);
}

TEST(Protocol, BadCommandInputIsRefusedAndTheConnectionGoesOn) {
  VarnelOptions o;
  o.env["DBG"] = "sim,error";
  VarnelProcess sim({"-s=0", "2"}, o);
  FrontEnd cmd(sim.command_port());
  FrontEnd other(sim.command_port());
  // A header announcing 65535 payload bytes, all of them sent.
  std::vector<uint8_t> huge = command(AM_SETRATECOMMAND, 0, 0, nullptr, 0);
  // Bytes 12 and 13 are the header's payload length. The announced bytes really follow, so the
  // next command starts where the simulator expects it.
  huge[12] = huge[13] = 0xFF;
  huge.resize(14 + 65535, 0x11);
  EXPECT_TRUE(query(cmd, huge));
  // A payload shorter than its record; a link to a mote that does not exist;
  // a command for a mote that does not exist; a name without its NUL.
  const uint8_t short_rate[2] = {0x10, 0x27};
  EXPECT_TRUE(query(cmd, command(AM_SETRATECOMMAND, 0, 0, short_rate, 2)));
  const uint8_t link[8] = {0xE8, 0x03, 0, 0, 0x10, 0x27, 0, 0};  // to mote 1000
  EXPECT_TRUE(query(cmd, command(AM_SETLINKPROBCOMMAND, 0, 0, link, 8)));
  EXPECT_TRUE(query(cmd, command(AM_TURNONMOTECOMMAND, 7, 0)));
  // Fills the whole name field and leaves no room for a NUL. The command still gets a reply, with
  // the length of an unresolved name.
  std::string name(256, 'A');
  std::vector<uint8_t> reply;
  EXPECT_TRUE(query(cmd, command(AM_VARIABLERESOLVECOMMAND, 0, 0, name.data(), name.size()), &reply));
  ASSERT_EQ(reply.size(), 22u);
  EXPECT_EQ(reply[18], 0xFF);
  // One client leaving inside a batch and in the middle of a command does not
  // disturb the other.
  EXPECT_TRUE(send_command(cmd, command(AM_BEGINBATCHCOMMAND, 0, 0)));
  const auto partial = command(AM_SETDBGCOMMAND, 0, 0, "\xff\xff\xff", 3);
  // Ten bytes stop short of even the 14-byte header.
  cmd.send_bytes(partial.data(), 10);
  cmd.close_now();
  // The batch left open on the first connection must not swallow the acknowledgement or the reply
  // on this one.
  EXPECT_TRUE(query(other, command(AM_MOTECOUNTCOMMAND, 1, 0, "\0", 1), &reply));
  EXPECT_EQ(reply.size(), 14u + 128u);
  usleep(200000);
  sim.interrupt();
  const VarnelRun run = sim.finish(10);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("SIM: command type 4103 for mote 0 carries 2 payload bytes, needs 4; ignored\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("SIM: Received command for invalid mote: 7\n"), std::string::npos);
  EXPECT_NE(run.out.find("does not end within 256 bytes"), std::string::npos);
  EXPECT_NE(run.out.find("1000"), std::string::npos);  // the refused link names its receiver
  EXPECT_EQ(run.out.find("SIM: Setting rate to 10.000000"), std::string::npos);
}
