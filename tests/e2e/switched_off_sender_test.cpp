// A mote switched off part-way through a frame of its own, in both radios:
// the bit it was driving stays on each link as that link delivered it, and
// goes only at the mote's next bit event after it is switched on again,
// whether that event sends or receives. Where no link loses a bit, the two
// radios then take the same decisions, so each run must come out the same in
// both: in one cell (where a mote hears itself) a 1 left on keeps every mote,
// the restarted one too, from ever sending again; over links a restarted
// mote ends its carrier at the first frame it receives; a link changed after
// the switch-off keeps the bit it delivered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"
#include "tests/support/run_varnel.h"

namespace {

constexpr int64_t kTicksPerSecond = 4000000;
constexpr int kVictim = 2;
// The victim's frame to cut is its first one from this tick on.
constexpr int64_t kFrameFrom = 20 * kTicksPerSecond;
// 14 ms into the frame, in the middle of a bit: a switch-off at the very
// tick of a bit edge meets the bit event of that tick, and which of the two
// the bit model's queue takes first is not the packet model's to follow.
constexpr int64_t kMidFrame = 56050;
// In the start symbol's fourth byte (FF), so the bit left on is a 1.
constexpr int64_t kInFF = 2550;

enum class Then {
  kNothing,            // the victim stays off
  kOnAfterFiveSeconds, // on again 5 s after the switch-off
  kOnAtNode0sFrame,    // on again when node 0 starts its first frame 2 s or more after the switch-off
  kLink2To1Lossy,      // the link from the victim to mote 1 loses every bit from 1 s after the switch-off on
};

struct Case {
  const char* name;
  std::string topology;  // connectivity file; empty: one cell
  int seed;
  int64_t offset;  // ticks into the victim's frame
  Then then;
  int seconds;
};

struct Outcome {
  int64_t off = -1;
  int64_t on = -1;
  std::vector<std::pair<int, int64_t>> sent;  // radio-sent events after the switch-off: mote, tick
  std::string err;
};

std::string file_with(const std::string& name, const std::string& links) {
  const std::string path = make_temp_dir() + "/" + name + "_" + std::to_string(getpid()) + ".nss";
  std::ofstream(path) << links;
  return path;
}

// Three motes that all hear each other without loss, from a file (none hears
// itself).
std::string clean_clique() { return file_with("clean_clique", "0:1:0.0\n1:0:0.0\n0:2:0.0\n2:0:0.0\n1:2:0.0\n2:1:0.0\n"); }

// Node 0 is not heard by the victim's neighbours only: node 0 does not hear
// the victim, while the victim hears node 0 and mote 1, and mote 1 hears it.
std::string one_way_to_node_0() { return file_with("one_way", "0:1:0.0\n1:0:0.0\n0:2:0.0\n1:2:0.0\n2:1:0.0\n"); }

uint8_t read_u8(FrontEnd& cmd, uint16_t mote, const char* name) {
  VariableResolveCommand r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::vector<uint8_t> reply;
  EXPECT_TRUE(query(cmd, command(AM_VARIABLERESOLVECOMMAND, mote, 0, &r, sizeof r), &reply));
  uint32_t addr = 0;
  if (reply.size() >= GUI_MSG_HEADER_LENGTH + 4) std::memcpy(&addr, reply.data() + GUI_MSG_HEADER_LENGTH, 4);
  VariableRequestCommand q{};
  q.addr = addr;
  q.length = 1;
  EXPECT_TRUE(query(cmd, command(AM_VARIABLEREQUESTCOMMAND, 0, 0, &q, sizeof q), &reply));
  return reply.size() > GUI_MSG_HEADER_LENGTH + 4 ? reply[GUI_MSG_HEADER_LENGTH + 4] : 0xFF;
}

// Whether the TX line of `mote` just printed starts a frame of its own (and
// not an acknowledgement burst): the radio packet layer is sending then.
bool starts_frame(FrontEnd& cmd, int mote) {
  const uint8_t state = read_u8(cmd, static_cast<uint16_t>(mote), "KoruHighSpeedRadioM$state");
  return state == 3 /* TRANSMITTING */ || state == 6 /* TRANSMITTING_START */;
}

Outcome run(const Case& c, bool packet) {
  VarnelOptions o;
  o.env["DBG"] = "power";
  o.timeout_s = 120;
  std::vector<std::string> args = {"-gui", "-p", "-l=inf", "-seed=" + std::to_string(c.seed),
                                   "-t=" + std::to_string(c.seconds)};
  if (!c.topology.empty()) args.push_back("-rf=" + c.topology);
  if (packet) args.push_back("-r=packet");
  args.push_back("3");
  VarnelProcess sim(args, o);
  FrontEnd cmd(sim.command_port());
  Outcome out;
  EXPECT_TRUE(cmd.connected());
  // Readings fixed before any mote boots: the bit model's lossy links draw
  // from the generator the ADC draws from, so the frames' bytes would differ.
  for (uint16_t m = 0; m < 3; ++m) {
    const SetADCPortValueCommand adc{1, 0, 500};
    EXPECT_TRUE(query(cmd, command(AM_SETADCPORTVALUECOMMAND, m, 0, &adc, sizeof adc)));
  }
  FrontEnd events(sim.event_port());
  const std::regex tx(R"(POWER: Mote ([0-9]+) RADIO_STATE TX at ([0-9]+))");
  std::vector<uint8_t> e;
  bool changed = false;
  while (events.read_message(e, 30)) {
    std::smatch m;
    const std::string text = debug_text(e);
    if (!text.empty() && std::regex_search(text, m, tx)) {
      const int mote = std::stoi(m[1]);
      const int64_t at = std::stoll(m[2]);
      if (out.off < 0 && mote == kVictim && at >= kFrameFrom && starts_frame(cmd, mote)) {
        out.off = at + c.offset;
        EXPECT_TRUE(query(cmd, command(AM_TURNOFFMOTECOMMAND, kVictim, out.off)));
        if (c.then == Then::kOnAfterFiveSeconds) {
          out.on = out.off + 5 * kTicksPerSecond;
          EXPECT_TRUE(query(cmd, command(AM_TURNONMOTECOMMAND, kVictim, out.on)));
        }
        if (c.then == Then::kLink2To1Lossy) {
          // A link change takes effect when it arrives: it is sent at an
          // interrupt event a second on.
          const InterruptCommand mark{1};
          EXPECT_TRUE(query(cmd, command(AM_INTERRUPTCOMMAND, 0, out.off + kTicksPerSecond, &mark, sizeof mark)));
        }
      } else if (c.then == Then::kOnAtNode0sFrame && out.off >= 0 && out.on < 0 && mote == 0 &&
                 at >= out.off + 2 * kTicksPerSecond && starts_frame(cmd, 0)) {
        out.on = at;
        EXPECT_TRUE(query(cmd, command(AM_TURNONMOTECOMMAND, kVictim, out.on)));
      }
    }
    if (msg_type(e) == AM_INTERRUPTEVENT && c.then == Then::kLink2To1Lossy) {
      const SetLinkProbCommand link{1, 0, 10000};
      EXPECT_TRUE(query(cmd, command(AM_SETLINKPROBCOMMAND, kVictim, 0, &link, sizeof link)));
    }
    if (msg_type(e) == AM_RADIOMSGSENTEVENT && out.off >= 0 && msg_time(e) > out.off) {
      out.sent.emplace_back(msg_mote(e), msg_time(e));
    }
    changed = true;
    if (!events.ack()) break;
  }
  EXPECT_TRUE(changed);
  const VarnelRun r = sim.finish(60);
  EXPECT_EQ(r.status, 0) << r.err;
  out.err = r.err;
  return out;
}

// Frames sent by `mote` that end from `from` on.
int sent_by(const Outcome& o, int mote, int64_t from) {
  int n = 0;
  for (const auto& [m, t] : o.sent) n += m == mote && t >= from ? 1 : 0;
  return n;
}

// The frames sent before `until`. (On clean links the two radios take the
// same decisions for a long time, but not for ever: now and then the packet
// radio's channel decision falls one sample earlier.)
std::vector<std::pair<int, int64_t>> sent_before(const Outcome& o, int64_t until) {
  std::vector<std::pair<int, int64_t>> before;
  for (const auto& sent : o.sent) {
    if (sent.second < until) before.push_back(sent);
  }
  return before;
}

// Frames sent by anyone from `from` on.
int sent_from(const Outcome& o, int64_t from) {
  int n = 0;
  for (const auto& sent : o.sent) n += sent.second >= from ? 1 : 0;
  return n;
}

}  // namespace

TEST(SwitchedOffSender, InOneCellA1LeftOnKeepsTheCellSilentInBothRadiosAfterTheTurnOn) {
  // In one cell every mote hears the OR of all that is driven, its own bits
  // included: a 1 left on keeps the restarted mote, too, from ever finding
  // the channel quiet, so nothing ever clears it. A 0 left on is silence.
  int silent = 0;
  int recovered = 0;
  for (int seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Case c{"cell", "", seed, kMidFrame, Then::kOnAfterFiveSeconds, 40};
    const Outcome bit = run(c, false);
    const Outcome packet = run(c, true);
    ASSERT_GE(bit.off, 0);
    EXPECT_EQ(packet.off, bit.off);
    // Frames still under way at the turn-on end within 50 ms.
    const int64_t after = bit.on + 200000;
    const bool bit_silent = sent_from(bit, after) == 0;
    EXPECT_EQ(sent_from(packet, after) == 0, bit_silent)
        << "bit radio: " << sent_from(bit, after) << " frames after the turn-on, packet radio: "
        << sent_from(packet, after);
    if (!bit_silent) {
      EXPECT_EQ(sent_before(packet, bit.on + kTicksPerSecond), sent_before(bit, bit.on + kTicksPerSecond));
    }
    ++(bit_silent ? silent : recovered);
  }
  // Both outcomes occur among these seeds: the bit left on is the frame's.
  EXPECT_GT(silent, 0);
  EXPECT_GT(recovered, 0);
}

TEST(SwitchedOffSender, OverLinksTheCarrierStaysUntilTheRestartedMoteSendsOrReceives) {
  const std::string clique = clean_clique();
  const std::string one_way = one_way_to_node_0();
  const Case cases[] = {
      // A 1 left on silences both neighbours until the restarted mote sends:
      // it does not hear its own carrier over links.
      {"clique, on 5 s later", clique, 1, kInFF, Then::kOnAfterFiveSeconds, 40},
      // The restarted mote receives node 0's frame before it sends: its
      // receive clock's first bit event ends the carrier, and mote 1 sends
      // as soon as the channel is quiet for it.
      {"one way to node 0, on at node 0's frame", one_way, 1, kInFF, Then::kOnAtNode0sFrame, 90},
      {"one way to node 0, on at node 0's frame", one_way, 2, kInFF, Then::kOnAtNode0sFrame, 90},
      {"one way to node 0, on at node 0's frame", one_way, 4, kInFF, Then::kOnAtNode0sFrame, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
    const Outcome bit = run(c, false);
    const Outcome packet = run(c, true);
    ASSERT_GE(bit.off, 0);
    ASSERT_GE(bit.on, 0);
    EXPECT_EQ(packet.off, bit.off);
    EXPECT_EQ(packet.on, bit.on);
    // While the victim is off, mote 1 hears the 1 and sends nothing.
    EXPECT_EQ(sent_by(bit, 1, bit.off + 200000) - sent_by(bit, 1, bit.on), 0);
    EXPECT_GT(sent_by(bit, 1, bit.on), 0);
    EXPECT_EQ(sent_before(packet, bit.on + kTicksPerSecond), sent_before(bit, bit.on + kTicksPerSecond));
  }
}

TEST(SwitchedOffSender, ALinkChangedAfterTheSwitchOffKeepsTheBitItDelivered) {
  // The bit a link delivered stays as it was delivered: a loss set on the
  // link afterwards acts on the bits sent from then on, and none come.
  const Case c{"clique, link to mote 1 loses every bit", clean_clique(), 1, kInFF, Then::kLink2To1Lossy, 40};
  const Outcome bit = run(c, false);
  const Outcome packet = run(c, true);
  ASSERT_GE(bit.off, 0);
  EXPECT_EQ(packet.off, bit.off);
  for (const Outcome* o : {&bit, &packet}) {
    EXPECT_EQ(sent_by(*o, 1, o->off + 200000), 0) << (o == &bit ? "bit" : "packet") << " radio";
    EXPECT_EQ(sent_by(*o, 0, o->off + 200000), 0) << (o == &bit ? "bit" : "packet") << " radio";
  }
}
