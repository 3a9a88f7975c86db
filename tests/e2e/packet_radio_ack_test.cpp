// The `ack` field of a sent record in both radios: the sender hears the
// acknowledgement burst of the frame's receivers over its own links, with the
// bits those links invert, and takes the frame as acknowledged only when the
// seven bits it judges come out as 0x55's. Over a lossy link a receiver that
// passed the CRC is therefore heard acknowledging in about (1 - p)^7 of its
// frames, not in all of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"
#include "tests/support/run_varnel.h"

namespace {

struct Acks {
  int passed = 0;  // receptions that passed the CRC
  int acked = 0;   // frames sent with ack = 1
  int sent = 0;
};

// Two motes that hear each other with bit loss `p` both ways, for `seconds`.
Acks run_link(double p, int seed, int seconds, bool packet) {
  const std::string topology =
      make_temp_dir() + "/ack_link_" + std::to_string(getpid()) + "_" + std::to_string(seed) + ".nss";
  std::ofstream(topology) << "0:1:" << p << "\n1:0:" << p << "\n";
  VarnelOptions o;
  o.env["DBG"] = "crc";
  o.timeout_s = 120;
  std::vector<std::string> args = {"-gui", "-l=inf", "-seed=" + std::to_string(seed), "-t=" + std::to_string(seconds),
                                   "-rf=" + topology};
  if (packet) args.push_back("-r=packet");
  args.push_back("2");
  VarnelProcess sim(args, o);
  FrontEnd events(sim.event_port());
  Acks a;
  for (const std::vector<uint8_t>& e : drain(events, 30)) {
    if (debug_text(e).rfind("CrcFilter: Packet passed CRC", 0) == 0) ++a.passed;
    if (msg_type(e) == AM_RADIOMSGSENTEVENT) {
      ++a.sent;
      a.acked += record_of(e).ack != 0 ? 1 : 0;
    }
  }
  const VarnelRun r = sim.finish(60);
  EXPECT_EQ(r.status, 0) << r.err;
  return a;
}

}  // namespace

TEST(PacketRadioAck, OverALossyLinkTheSenderMissesTheAcknowledgementsItsLinkCorruptsAsInTheBitModel) {
  constexpr double kLoss = 0.03;
  const double expected = std::pow(1 - kLoss, 7);  // 0.808
  for (const bool packet : {false, true}) {
    SCOPED_TRACE(packet ? "packet radio" : "bit radio");
    Acks all;
    for (int seed = 1; seed <= 2; ++seed) {
      const Acks a = run_link(kLoss, seed, 1200, packet);
      all.passed += a.passed;
      all.acked += a.acked;
      all.sent += a.sent;
    }
    ASSERT_GT(all.passed, 300) << all.sent << " frames sent";
    const double heard = static_cast<double>(all.acked) / all.passed;
    // About five standard errors either side.
    const double margin = 5 * std::sqrt(expected * (1 - expected) / all.passed);
    EXPECT_NEAR(heard, expected, margin) << all.acked << " frames acknowledged of " << all.passed
                                         << " receptions that passed the CRC";
  }
}
