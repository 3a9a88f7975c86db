// The packet-level radio in process, with the whole node image: the routing
// tree forms over lossy links, a mote switched off while it sends leaves
// its carrier on the channel until it sends again, as a mote of the bit-level
// radio does (its neighbours' carrier sense finds the channel busy), and
// receptions worked out again never fall due before the time reached; the
// results that motes share and the outcomes kept per case give the runs
// that every mote working on its own, sample by sample, gives.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>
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
#include "tests/support/run_varnel.h"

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
  // One cell: every mote hears every other cleanly.
  void use_cell(uint32_t seed) {
    rfm_reset_for_tests();
    kes_state.rfm = create_simple_model();
    kes_state.rfm->init();
    radio_model_use(packet_radio_model);
    sim_srand(seed);
    PacketRadio::init(seed);
  }
  void TearDown() override {
    radio_model_use(simple_radio_model);
    PacketRadio::set_sample_by_sample(false);
  }
  // A file of links between every two of `motes_` motes, each losing `p`.
  std::string clique_file(const std::string& name, double p) {
    const std::string file = make_temp_dir() + "/" + name + "_" + std::to_string(getpid()) + ".nss";
    std::ofstream f(file);
    for (int a = 0; a < motes_; ++a) {
      for (int b = 0; b < motes_; ++b) {
        if (a != b) f << a << ":" << b << ":" << p << "\n";
      }
    }
    return file;
  }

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
  const std::string file = make_temp_dir() + "/packet_pair_" + std::to_string(getpid()) + ".nss";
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
  const std::string file = make_temp_dir() + "/packet_clique_" + std::to_string(getpid()) + ".nss";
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

// What a run did: the tick of every event handled, the model's counts and
// each mote's parent and hop count at the end.
struct RunPrint {
  uint64_t events = 0;
  uint64_t ticks = 0;  // a hash of the events' ticks, in order
  std::vector<uint64_t> counts;
  uint64_t samples = 0;
  std::vector<int> routes;
  bool operator==(const RunPrint&) const = default;
};

RunPrint run_to(int motes, int64_t end) {
  RunPrint p;
  while (kes_state.kes_time < end && sim_step()) {
    ++p.events;
    p.ticks = (p.ticks ^ static_cast<uint64_t>(kes_state.kes_time)) * 0x100000001B3ull;
  }
  const PacketRadio::Counters& c = PacketRadio::counters();
  p.counts = {c.frames, c.detections, c.fast_receptions, c.exact_receptions, c.crc_failures, c.acks, c.trials};
  p.samples = c.samples;
  for (int m = 0; m < motes; ++m) {
    kes_set_current_node(m);
    p.routes.push_back(MultiHopEngineM::RouteControl_getParent());
    p.routes.push_back(MultiHopLEPSM::vars[m].gbCurrentHopCount);
  }
  return p;
}

TEST_F(PacketRadioTest, SharedAndKeptResultsGiveTheRunOfEveryMoteSampleBySample) {
  struct Case {
    const char* name;
    int motes;
    std::string links;  // empty: one cell
    uint32_t seed;
    int64_t boot_gap;  // between one mote's boot and the next; 0: all at once
    int seconds;
    bool lossy;
  };
  motes_ = 10;
  const std::string clique = clique_file("packet_shortcut_clique", 0.01);
  const std::string examples = std::string(VARNEL_SOURCE_DIR) + "/examples/";
  const Case cases[] = {
      {"grid3x3, lossy links", 9, examples + "grid3x3.nss", 3, TICKS_PER_SECOND / 4, 200, true},
      {"grid3x3, started in step", 9, examples + "grid3x3.nss", 4, 0, 150, true},
      {"clique of 10 at 1 %, started in step", 10, clique, 1, 0, 150, true},
      {"even_chain, clean links", 8, examples + "even_chain.nss", 2, TICKS_PER_SECOND / 8, 200, false},
      {"one cell of 12", 12, "", 5, TICKS_PER_SECOND / 16, 120, false},
      {"one cell of 12, started in step", 12, "", 6, 0, 120, false},
      {"field100", 100, examples + "field100.nss", 7, TICKS_PER_SECOND / 50, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPrint prints[2];
    for (int exact = 0; exact < 2; ++exact) {
      motes_ = c.motes;
      reset_simulator(motes_);
      if (c.links.empty()) {
        use_cell(c.seed);
      } else {
        use_links(c.links, c.seed);
      }
      PacketRadio::set_sample_by_sample(exact == 1);
      for (int m = 0; m < motes_; ++m) insert_boot_event(m, 1 + m * c.boot_gap);
      prints[exact] = run_to(motes_, c.seconds * static_cast<int64_t>(TICKS_PER_SECOND));
    }
    PacketRadio::set_sample_by_sample(false);
    EXPECT_GT(prints[0].counts[0], 100u);  // frames: the run did something
    EXPECT_EQ(prints[0].events, prints[1].events);
    EXPECT_EQ(prints[0].ticks, prints[1].ticks);
    EXPECT_EQ(prints[0].counts, prints[1].counts);
    // A run shared on clean links counts its silent samples for each mote,
    // which a monitor on its own skips uncounted.
    if (c.lossy) {
      EXPECT_EQ(prints[0].samples, prints[1].samples);
    }
    EXPECT_EQ(prints[0].routes, prints[1].routes);
  }
}

}  // namespace
