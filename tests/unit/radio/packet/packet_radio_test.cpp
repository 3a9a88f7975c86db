// The packet-level radio in process, with the whole node image: the routing
// tree forms over lossy links, a mote switched off while it sends leaves
// its carrier on the channel until it sends again, as a mote of the bit-level
// radio does (its neighbours' carrier sense finds the channel busy), and
// receptions worked out again never fall due before the time reached.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/packet/packet_radio.h"
#include "platform/pc/radio/packet/packet_radio_model.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/kernel/run_stats.h"
#include "platform/pc/sim_main.h"
#include "platform/pc/kernel/sim_rand.h"
#include "tests/support/sim_fixture.h"

namespace {

class PacketRadioTest : public SimTest {
 protected:
  int num_nodes() override { return motes_; }
  // The lossy links of `topology` under the packet radio.
  void use_links(const std::string& topology, uint32_t seed) {
    rfm_reset_for_tests();
    topology_ = topology;
    kes_state.rfm = create_lossy_model(topology_.c_str());
    kes_state.rfm->init();
    radio_model_use(packet_radio_model);
    sim_srand(seed);
    PacketRadio::init(seed);
  }
  void TearDown() override { radio_model_use(simple_radio_model); }

  int motes_ = 9;
  std::string topology_;
};

TEST_F(PacketRadioTest, TheTreeFormsOverLossyLinks) {
  use_links(std::string(VARNEL_SOURCE_DIR) + "/examples/grid3x3.nss", 3);
  for (int m = 0; m < motes_; ++m) insert_boot_event(m, 1 + m * (TICKS_PER_SECOND / 4));
  sim_run_until(400 * static_cast<uint64_t>(TICKS_PER_SECOND));

  kes_set_current_node(0);
  EXPECT_EQ(MultiHopEngineM::RouteControl_getParent(), KES_UART_ADDR);
  for (int m = 1; m < motes_; ++m) {
    SCOPED_TRACE("mote " + std::to_string(m));
    kes_set_current_node(m);
    const uint16_t parent = MultiHopEngineM::RouteControl_getParent();
    ASSERT_LT(parent, motes_);
    EXPECT_EQ(MultiHopLEPSM::vars[m].gbCurrentHopCount, MultiHopLEPSM::vars[parent].gbCurrentHopCount + 1);
  }
  const PacketRadio::Counters& c = PacketRadio::counters();
  EXPECT_GT(c.frames, 1000u);
  EXPECT_GT(c.crc_failures, 0u);  // 1 % bit loss damages some bodies
  EXPECT_GT(c.fast_receptions, c.exact_receptions);
}

TEST_F(PacketRadioTest, AMoteSwitchedOffWhileDrivingAOneBlocksItsNeighbourUntilItSendsAgain) {
  motes_ = 2;
  reset_simulator(motes_);
  const std::string file = testing::TempDir() + "/packet_pair_" + std::to_string(getpid()) + ".nss";
  std::ofstream(file) << "0:1:0.0\n1:0:0.0\n";
  use_links(file, 1);
  insert_boot_event(0, 1);
  insert_boot_event(1, 2);
  // Run until mote 1 decides to send; its frame's first bit, a 1 (the start
  // symbol begins 0xF0), is driven from 100 to 200 ticks later: switch it
  // off in the middle of that bit.
  sim_run_until(30 * static_cast<uint64_t>(TICKS_PER_SECOND));
  bool sending = false;
  for (int i = 0; i < 10000000 && !sending && sim_step(); ++i) {
    sending = KoruHighSpeedRadioM::vars[1].state == KoruHighSpeedRadioM::TRANSMITTING;
  }
  ASSERT_TRUE(sending);
  const int64_t stop_at = kes_state.kes_time + 150;
  insert_test_event(1, stop_at, [](event_t*) { orlo_stop_mote(1); }, 1);
  sim_run_until(static_cast<uint64_t>(stop_at) + 1);
  ASSERT_FALSE(kes_state.moteOn[1]);
  const uint64_t frames = PacketRadio::counters().frames;
  sim_run_until(static_cast<uint64_t>(kes_state.kes_time) + 60 * static_cast<uint64_t>(TICKS_PER_SECOND));
  EXPECT_EQ(PacketRadio::counters().frames, frames) << "mote 0 sent on a channel its neighbour holds at 1";

  orlo_start_mote(1);
  sim_run_until(static_cast<uint64_t>(kes_state.kes_time) + 60 * static_cast<uint64_t>(TICKS_PER_SECOND));
  EXPECT_GT(PacketRadio::counters().frames, frames + 5) << "both send again once mote 1's own frame ends its carrier";
}

TEST_F(PacketRadioTest, AReceptionWorkedOutAgainNeverFallsDueBeforeTheTimeReached) {
  // Ten motes that all hear each other over links losing 3 % of the bits:
  // many receptions get overlapped after their length byte, and are worked
  // out again then.
  motes_ = 10;
  const std::string file = testing::TempDir() + "/packet_clique_" + std::to_string(getpid()) + ".nss";
  {
    std::ofstream f(file);
    for (int a = 0; a < motes_; ++a) {
      for (int b = 0; b < motes_; ++b) {
        if (a != b) f << a << ":" << b << ":0.03\n";
      }
    }
  }
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset_simulator(motes_);
    use_links(file, seed);
    for (int m = 0; m < motes_; ++m) insert_boot_event(m, 1 + m * (TICKS_PER_SECOND / 8));
    const int64_t end = 300 * TICKS_PER_SECOND;
    int64_t reached = 0;
    int backwards = 0;
    while (kes_state.kes_time < end && sim_step()) {
      if (kes_state.kes_time < reached) {
        ++backwards;
        ADD_FAILURE() << "an event at " << kes_state.kes_time << " handled after " << reached;
        if (backwards > 3) break;
      }
      reached = std::max(reached, kes_state.kes_time);
    }
    EXPECT_GE(kes_state.kes_time, end);
    EXPECT_GT(PacketRadio::counters().exact_receptions, 500u);
  }
}

}  // namespace
