// Nine motes in a 3x3 grid of lossy links, simulated for a few minutes: the
// routing tree they build, and a data packet from the far corner that
// reaches node 0 and leaves through its serial port.
//
//   0 1 2
//   3 4 5
//   6 7 8
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/sim_main.h"
#include "system/AMPromiscuous.h"
#include "system/TimerM.h"
#include "tests/support/sim_fixture.h"

namespace {

// Motes are numbered row by row, so mote m stands in column m % 3 and row m / 3.
constexpr int kMotes = 9;
constexpr int kCorner = 8;
constexpr int64_t kTreeTime = 200 * TICKS_PER_SECOND;
constexpr int kAttempts = 20;  // one a second: a lossy hop may lose any one packet

// There is just this one record for all attempts. It may not be refilled while a send still holds
// it, which is what corner_busy guards.
KES_Msg corner_msg;
bool corner_busy = false;
int corner_sent = 0;
std::vector<KES_Msg> at_base;  // data records node 0 sent on, as they completed

result_t forward_everything(KES_MsgPtr, void*, uint16_t) { return SUCCESS; }

// The hook serves all motes, so both the mote and the record are checked. The result is ignored: a
// failed send frees the record for the next attempt as well.
result_t corner_done(KES_MsgPtr msg, result_t) {
  if (kes_state.current_node == kCorner && msg == &corner_msg) corner_busy = false;
  return SUCCESS;
}

// Stores a copy, then passes the completion on so that the engine can free the position in its
// ring.
result_t watch_queue_done(uint8_t id, KES_MsgPtr msg, result_t success) {
  if (kes_state.current_node == 0 && id == AM_QUORLMSG) at_base.push_back(*msg);
  return MultiHopEngineM::SendMsg_sendDone(id, msg, success);
}

// The corner mote sends a two-byte reading unless the last one is still on
// its way.
void corner_send(event_t* e) {
  // Released first, so that the early return below does not leave the event behind.
  event_release(e);
  if (corner_busy || !at_base.empty()) return;
  uint16_t room = 0;
  auto* payload = static_cast<uint8_t*>(MultiHopEngineM::Send_getBuffer(AM_QUORLMSG, &corner_msg, &room));
  payload[0] = 0xBE;
  payload[1] = 0xEF;
  // The flag is set only when the send was taken. After a refusal no completion would come to
  // clear it, and the later attempts would all be skipped.
  if (MultiHopEngineM::Send_send(AM_QUORLMSG, &corner_msg, 2) == SUCCESS) {
    corner_busy = true;
    ++corner_sent;
  }
}

// Steps along rows and columns, the shortest route the grid allows: mote 8 is 2 + 2 = 4 hops away.
int distance_to_base(int mote) { return mote % 3 + mote / 3; }
bool grid_neighbours(int a, int b) {
  // Consecutive numbers are not enough: 2 and 3 lie in different rows and give 2 + 1 = 3.
  return std::abs(a % 3 - b % 3) + std::abs(a / 3 - b / 3) == 1;
}

class MultihopSimTest : public SimTest {
 protected:
  int num_nodes() override { return kMotes; }
  void SetUp() override {
    SimTest::SetUp();
    use_network_image();
    // Saved after use_network_image(), so TearDown puts back the hooks as that call left them.
    saved_intercept_ = Quorl::Engine_intercept_quorl;
    saved_send_done_ = Quorl::Engine_sendDone_quorl;
    saved_queue_done_ = Quorl::QueueSendDone_engine;
    Quorl::Engine_intercept_quorl = forward_everything;
    Quorl::Engine_sendDone_quorl = corner_done;
    Quorl::QueueSendDone_engine = watch_queue_done;
    corner_msg = KES_Msg{};
    corner_busy = false;
    corner_sent = 0;
    at_base.clear();

    rfm_reset_for_tests();
    const std::string topology = std::string(VARNEL_SOURCE_DIR) + "/examples/grid3x3.nss";
    kes_state.rfm = create_lossy_model(topology.c_str());
    kes_state.rfm->init();
    // A fixed seed makes the random draws repeat from run to run.
    sim_srand(11);
  }
  void TearDown() override {
    Quorl::Engine_intercept_quorl = saved_intercept_;
    Quorl::Engine_sendDone_quorl = saved_send_done_;
    Quorl::QueueSendDone_engine = saved_queue_done_;
    dbg_set(DBG_NONE);
  }
  Quorl::Engine_intercept_t saved_intercept_ = nullptr;
  Quorl::Engine_sendDone_t saved_send_done_ = nullptr;
  Quorl::QueueSendDone_t saved_queue_done_ = nullptr;
};

TEST_F(MultihopSimTest, GridBuildsATreeRootedAtNodeZeroAndDeliversFromTheFarCorner) {
  // Node 0 first, the others within the next two seconds.
  for (int m = 0; m < kMotes; ++m) insert_boot_event(m, 1 + m * (TICKS_PER_SECOND / 4));
  sim_run_until(kTreeTime);

  uint16_t parent[kMotes];
  int hop[kMotes];
  for (int m = 0; m < kMotes; ++m) {
    // getParent answers for the current node, so each mote has to be selected before it is asked.
    kes_set_current_node(m);
    parent[m] = MultiHopEngineM::RouteControl_getParent();
    hop[m] = MultiHopLEPSM::vars[m].gbCurrentHopCount;
  }
  EXPECT_EQ(parent[0], KES_UART_ADDR);
  EXPECT_EQ(hop[0], 0);
  for (int m = 1; m < kMotes; ++m) {
    SCOPED_TRACE("mote " + std::to_string(m));
    // Has to stop the test, because the parent is used as an index below and a mote without one
    // reports 65535.
    ASSERT_LT(parent[m], kMotes);
    EXPECT_TRUE(grid_neighbours(m, parent[m])) << "parent " << parent[m];
    EXPECT_EQ(hop[m], hop[parent[m]] + 1) << "parent " << parent[m];
    // Only a lower bound, since lossy links may make a longer way round the better one.
    EXPECT_GE(hop[m], distance_to_base(m));
    int at = m, steps = 0;
    // A path without repeats takes at most eight hops here, so the step limit ends the walk if the
    // parents form a circle.
    while (at != 0 && steps < kMotes) {
      at = parent[at];
      ++steps;
    }
    EXPECT_EQ(at, 0) << "no path to node 0";
  }

  dbg_set(DBG_UART);
  StdoutCapture out;
  for (int k = 0; k < kAttempts; ++k) insert_test_event(kCorner, kTreeTime + k * TICKS_PER_SECOND, corner_send);
  // The last attempt is at 219 s and the end at 221 s, which gives it two seconds to cross the
  // grid.
  const int64_t end = kTreeTime + (kAttempts + 1) * TICKS_PER_SECOND;
  while (at_base.empty() && kes_state.kes_time < end && sim_step()) {
  }
  const std::string text = out.take();

  ASSERT_FALSE(at_base.empty()) << corner_sent << " packets sent from mote " << kCorner;
  const KES_Msg& m = at_base.front();
  EXPECT_EQ(m.addr, KES_UART_ADDR);
  EXPECT_EQ(m.type, AM_QUORLMSG);
  EXPECT_EQ(m.length, MULTIHOP_HEADER_LENGTH + 2);
  EXPECT_EQ(m.crc, 1);
  // The origin survives all hops, while the source was last rewritten by node 0 itself.
  EXPECT_EQ(multihop::originaddr(&m), kCorner);
  EXPECT_EQ(multihop::sourceaddr(&m), 0);
  EXPECT_EQ(multihop::hopcount(&m), 0);
  EXPECT_EQ(multihop::payload(const_cast<KES_Msg*>(&m))[0], 0xBE);
  EXPECT_EQ(multihop::payload(const_cast<KES_Msg*>(&m))[1], 0xEF);
  EXPECT_NE(text.find("0: Enqueueing uart_send_event at "), std::string::npos) << text;
}

}  // namespace
