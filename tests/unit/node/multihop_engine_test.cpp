// The multi-hop forwarding engine: forwarding by buffer exchange, the
// application's intercept, overheard packets, the limit of records in
// flight, own sends and their completions, short records, and node 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/sim_main.h"
#include "system/AMPromiscuous.h"
#include "system/TimerM.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr uint16_t kParent = 9;  // the parent every test node is given, at hop 1

// Builds a packet as a neighbour would have sent it: `addr` is the receiver on this hop, `source`
// the sender on this hop, and the origin is fixed at 8 so that it differs from both. The length
// covers header and payload, by default 7 + 7 = 14.
KES_Msg data_packet(uint16_t addr, uint16_t source, int16_t seqno, uint8_t hop = 3, uint8_t payload_len = 7) {
  KES_Msg m{};
  m.addr = addr;
  m.type = AM_QUORLMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = static_cast<uint8_t>(MULTIHOP_HEADER_LENGTH + payload_len);
  m.crc = 1;
  multihop::set_sourceaddr(&m, source);
  multihop::set_originaddr(&m, 8);
  multihop::set_seqno(&m, seqno);
  multihop::set_hopcount(&m, hop);
  for (int i = 0; i < payload_len; ++i) multihop::payload(&m)[i] = static_cast<uint8_t>(0xA0 + i);
  return m;
}

struct Intercepted {
  int node;
  KES_MsgPtr msg;
  void* payload;
  uint16_t payloadLen;
};
std::vector<Intercepted> intercepted;
struct Completed {
  int node;
  KES_MsgPtr msg;
  result_t success;
};
std::vector<Completed> app_done;

// SUCCESS tells the engine to go on and forward; FAIL makes it hand the received record back.
result_t accept_all(KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  intercepted.push_back({kes_state.current_node, msg, payload, payloadLen});
  return SUCCESS;
}
// The application's policy: odd addresses other than 0 do not forward.
result_t odd_refusal(KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  // Recorded before the decision, so a refused packet counts as intercepted too.
  intercepted.push_back({kes_state.current_node, msg, payload, payloadLen});
  if (KES_LOCAL_ADDRESS != 0 && (KES_LOCAL_ADDRESS & 1) != 0) return FAIL;
  return SUCCESS;
}
result_t record_done(KES_MsgPtr msg, result_t success) {
  app_done.push_back({kes_state.current_node, msg, success});
  return SUCCESS;
}

// Tests call the engine's entry points directly and then read the state of the engine, of route
// selection and of the send queue. Queued records stay in flight until a test reports their
// completion through QueuedSendM, which passes it on to the engine.
class EngineTest : public SimTest {
 protected:
  int num_nodes() override { return 10; }
  void SetUp() override {
    SimTest::SetUp();
    intercepted.clear();
    app_done.clear();
    saved_intercept_ = Quorl::Engine_intercept_quorl;
    saved_done_ = Quorl::Engine_sendDone_quorl;
    Quorl::Engine_intercept_quorl = accept_all;
    Quorl::Engine_sendDone_quorl = record_done;
  }
  void TearDown() override {
    Quorl::Engine_intercept_quorl = saved_intercept_;
    Quorl::Engine_sendDone_quorl = saved_done_;
  }
  // The engine and the layers below it initialised on `mote`; with
  // `parent`, the mote has kParent as its parent and hop count 2.
  void init_mote(int mote, bool parent = true) {
    // Comes first because the component calls below work on the current node's variables.
    kes_set_current_node(mote);
    ASSERT_EQ(MultiHopEngineM::StdControl_init(), SUCCESS);
    if (parent) {
      auto& r = MultiHopLEPSM::vars[mote];
      // Entry 3 is used so that the lower ones stay free: the next neighbour heard lands in entry
      // 0, where the tests look for it. The values are positional and follow the field order of
      // the table entry, so a change there has to be made here as well.
      r.NeighborTbl[3] = {kParent, 0, 0, 0, 0, MultiHopLEPSM::NBRFLAG_VALID | MultiHopLEPSM::NBRFLAG_EST_INIT,
                          0, 1, 200, 200};
      // Called directly, so the parent is chosen without any simulated time passing. The parent is
      // at hop 1, which puts this mote at 2.
      MultiHopLEPSM::chooseParent();
      ASSERT_EQ(MultiHopLEPSM::RouteControl_getParent(), kParent);
      ASSERT_EQ(r.gbCurrentHopCount, 2);
      // Differs from the numbers the test packets carry, so a renumbered packet can be told from
      // an untouched one.
      r.gCurrentSeqNo = 40;
    }
  }
  static bool in_pool(int mote, KES_MsgPtr p) {
    // A reference to the array, so that `pool` serves as both the start and the base of the end
    // address of this mote's own records.
    const auto& pool = MultiHopEngineM::vars[mote].FwdBuffers;
    return p >= pool && p < pool + MultiHopEngineM::FWD_QUEUE_SIZE;
  }
  static int queued(int mote) {
    const auto& q = QueuedSendM::vars[mote];
    return (q.enqueue_next - q.dequeue_next + QueuedSendM::MESSAGE_QUEUE_SIZE) % QueuedSendM::MESSAGE_QUEUE_SIZE;
  }
  static int valid_neighbours(int mote) {
    int n = 0;
    for (const auto& e : MultiHopLEPSM::vars[mote].NeighborTbl) n += (e.flags & MultiHopLEPSM::NBRFLAG_VALID) ? 1 : 0;
    return n;
  }
  Quorl::Engine_intercept_t saved_intercept_ = nullptr;
  Quorl::Engine_sendDone_t saved_done_ = nullptr;
};

// The engine keeps the received record, queues it by pointer and gives the caller a free one from
// its pool in return. The caller must go on with the returned record, since the old one stays in
// use until its send completes.
TEST_F(EngineTest, APacketForThisNodeIsForwardedToItsParentInExchangeForAFreeRecord) {
  init_mote(4);
  KES_Msg rx = data_packet(4, 6, 123);
  const KES_MsgPtr back = MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx);

  EXPECT_NE(back, &rx);
  EXPECT_TRUE(in_pool(4, back));
  ASSERT_EQ(intercepted.size(), 1u);
  EXPECT_EQ(intercepted[0].msg, &rx);
  EXPECT_EQ(intercepted[0].payload, static_cast<void*>(multihop::payload(&rx)));
  EXPECT_EQ(intercepted[0].payloadLen, 7);

  const auto& slot = QueuedSendM::vars[4].msgqueue[0];
  ASSERT_EQ(queued(4), 1);
  EXPECT_EQ(slot.pMsg, &rx);
  EXPECT_EQ(slot.id, AM_QUORLMSG);
  EXPECT_EQ(slot.address, kParent);
  EXPECT_EQ(slot.length, 14);
  // The header is rewritten in place for the next hop: address, source, hop count and sequence
  // number become this mote's, while origin and payload stay as they came.
  EXPECT_EQ(rx.addr, kParent);
  EXPECT_EQ(multihop::sourceaddr(&rx), 4);
  EXPECT_EQ(multihop::originaddr(&rx), 8);
  EXPECT_EQ(multihop::hopcount(&rx), 2);
  EXPECT_EQ(multihop::seqno(&rx), 40);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(multihop::payload(&rx)[i], 0xA0 + i);
  // The packet took number 40 and left 41 for the next one.
  EXPECT_EQ(MultiHopLEPSM::vars[4].gCurrentSeqNo, 41);
  // The neighbour entered is 6, the source before the rewrite, so the estimate must be updated
  // from the old header first.
  EXPECT_EQ(MultiHopLEPSM::vars[4].NeighborTbl[0].id, 6);
  EXPECT_EQ(MultiHopLEPSM::vars[4].NeighborTbl[0].received, 1);

  // Its completion frees the position; the application hears nothing.
  ASSERT_EQ(QueuedSendM::SerialSendMsg_sendDone(AM_QUORLMSG, &rx, SUCCESS), SUCCESS);
  EXPECT_EQ(MultiHopEngineM::vars[4].iFwdBufTail, 1);
  EXPECT_TRUE(app_done.empty());
}

// The intercept is asked before route selection. A refusal therefore leaves the packet byte for
// byte as it was, uses no sequence number and does not even enter sender 6 as a neighbour.
TEST_F(EngineTest, OddNodesRefuseToForwardAndLeaveTheirCountersAlone) {
  Quorl::Engine_intercept_quorl = odd_refusal;
  for (int node : {2, 3, 4, 5}) {
    SCOPED_TRACE(node);
    reset_simulator(num_nodes());
    intercepted.clear();
    init_mote(node);
    KES_Msg rx = data_packet(static_cast<uint16_t>(node), 6, 123);
    const KES_Msg before = rx;
    const KES_MsgPtr back = MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx);
    EXPECT_EQ(intercepted.size(), 1u);
    if (node % 2 == 0) {
      EXPECT_NE(back, &rx);
      EXPECT_EQ(queued(node), 1);
      EXPECT_EQ(MultiHopLEPSM::vars[node].gCurrentSeqNo, 41);
    } else {
      EXPECT_EQ(back, &rx);
      EXPECT_EQ(std::memcmp(&rx, &before, sizeof rx), 0);
      EXPECT_EQ(queued(node), 0);
      EXPECT_EQ(MultiHopLEPSM::vars[node].gCurrentSeqNo, 40);
      EXPECT_EQ(valid_neighbours(node), 1);  // the parent only
      EXPECT_EQ(MultiHopEngineM::vars[node].iFwdBufHead, 0);
    }
  }
}

// A packet to another mote and a broadcast are treated alike: the link to the sender is noted with
// its number 50, but the application is not asked and nothing is sent.
TEST_F(EngineTest, AnOverheardPacketOnlyUpdatesTheLinkEstimate) {
  for (uint16_t addr : {uint16_t{7}, KES_BCAST_ADDR}) {
    SCOPED_TRACE(addr);
    reset_simulator(num_nodes());
    intercepted.clear();
    init_mote(4);
    KES_Msg rx = data_packet(addr, 6, 50);
    const KES_Msg before = rx;
    EXPECT_EQ(MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx), &rx);
    EXPECT_EQ(std::memcmp(&rx, &before, sizeof rx), 0);
    EXPECT_TRUE(intercepted.empty());
    EXPECT_EQ(queued(4), 0);
    EXPECT_EQ(MultiHopLEPSM::vars[4].gCurrentSeqNo, 40);
    const auto& six = MultiHopLEPSM::vars[4].NeighborTbl[0];
    EXPECT_EQ(six.id, 6);
    EXPECT_EQ(six.received, 1);
    EXPECT_EQ(six.lastSeqno, 50);
  }
}

TEST_F(EngineTest, AtMostFifteenForwardedRecordsAreInFlight) {
  init_mote(4);
  // These have to live for the whole test, because the engine takes over each record it forwards
  // and later hands it out as its own.
  KES_Msg rx[18];
  std::vector<KES_MsgPtr> handed_out;
  for (int i = 0; i < 15; ++i) {
    rx[i] = data_packet(4, 6, static_cast<int16_t>(i + 1));
    const KES_MsgPtr back = MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx[i]);
    ASSERT_NE(back, &rx[i]) << i;
    ASSERT_TRUE(in_pool(4, back)) << i;
    // A record given out twice would have two owners writing to it.
    for (KES_MsgPtr p : handed_out) ASSERT_NE(p, back) << i;
    handed_out.push_back(back);
  }
  EXPECT_EQ(queued(4), 15);

  // The 16th is dropped before route selection sees it.
  rx[15] = data_packet(4, 6, 16);
  EXPECT_EQ(MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx[15]), &rx[15]);
  EXPECT_EQ(queued(4), 15);
  // Fifteen packets took the numbers 40 to 54. The dropped one used none, and its own number 16
  // never reached the neighbour table.
  EXPECT_EQ(MultiHopLEPSM::vars[4].gCurrentSeqNo, 55);
  EXPECT_EQ(MultiHopLEPSM::vars[4].NeighborTbl[0].lastSeqno, 15);
  EXPECT_EQ(multihop::sourceaddr(&rx[15]), 6);

  // One completion, and the same packet goes through.
  ASSERT_EQ(QueuedSendM::SerialSendMsg_sendDone(AM_QUORLMSG, &rx[0], SUCCESS), SUCCESS);
  const KES_MsgPtr back = MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx[15]);
  EXPECT_NE(back, &rx[15]);
  EXPECT_TRUE(in_pool(4, back));
  EXPECT_EQ(queued(4), 15);
  EXPECT_EQ(MultiHopLEPSM::vars[4].gCurrentSeqNo, 56);

  // Full again.
  rx[16] = data_packet(4, 6, 17);
  // The retried packet took the only position that had been freed, so the ring is back at its
  // limit.
  EXPECT_EQ(MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx[16]), &rx[16]);

  // The first forwarded record, sent on, is the engine's now: once the ring
  // comes round to its position it is what the radio gets.
  ASSERT_EQ(QueuedSendM::SerialSendMsg_sendDone(AM_QUORLMSG, &rx[1], SUCCESS), SUCCESS);
  // The ring has sixteen positions, one of them kept free. Packets 0 to 15 filled positions 0 to
  // 15, so this one is at position 0 again and gets what was left there in exchange, rx[0].
  EXPECT_EQ(MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx[16]), &rx[0]);
  EXPECT_TRUE(app_done.empty());
}

// The data field has 29 bytes and the header takes 7, which leaves 22. The two largest lengths
// guard the sum: 65530 + 7 is 65537, which 16 bits would turn into 1, a length that seems to fit.
TEST_F(EngineTest, SendAcceptsPayloadsUpToTwentyTwoBytes) {
  struct Case {
    uint16_t payloadLen;
    result_t result;
  };
  const Case cases[] = {{0, SUCCESS}, {7, SUCCESS}, {22, SUCCESS}, {23, FAIL}, {24, FAIL}, {65530, FAIL}, {65535, FAIL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payloadLen);
    reset_simulator(num_nodes());
    init_mote(4);
    KES_Msg own{};
    uint16_t room = 0;
    // The payload starts 12 bytes into the record, 5 for the radio header and 7 for the multi-hop
    // header.
    EXPECT_EQ(MultiHopEngineM::Send_getBuffer(AM_QUORLMSG, &own, &room),
              static_cast<void*>(reinterpret_cast<uint8_t*>(&own) + 12));
    EXPECT_EQ(room, 22);
    ASSERT_EQ(MultiHopEngineM::Send_send(AM_QUORLMSG, &own, c.payloadLen), c.result);
    if (c.result == FAIL) {
      EXPECT_EQ(queued(4), 0);
      // A refused send must not use up a sequence number, or receivers would count a gap as a lost
      // packet.
      EXPECT_EQ(MultiHopLEPSM::vars[4].gCurrentSeqNo, 40);
      continue;
    }
    const auto& slot = QueuedSendM::vars[4].msgqueue[0];
    EXPECT_EQ(slot.pMsg, &own);
    EXPECT_EQ(slot.length, c.payloadLen + 7);
    EXPECT_EQ(slot.address, kParent);
    EXPECT_EQ(own.addr, kParent);
    EXPECT_EQ(multihop::sourceaddr(&own), 4);
    // For its own packet the mote is both origin and source; a forwarded one keeps the origin it
    // came with.
    EXPECT_EQ(multihop::originaddr(&own), 4);
    EXPECT_EQ(multihop::hopcount(&own), 2);
    EXPECT_EQ(multihop::seqno(&own), 40);
  }
}

// Having no parent is not an error: the send succeeds, goes to the broadcast address and carries
// hop count 255.
TEST_F(EngineTest, AParentlessNodeBroadcastsItsOwnPackets) {
  init_mote(3, false);
  KES_Msg own{};
  ASSERT_EQ(MultiHopEngineM::Send_send(AM_QUORLMSG, &own, 7), SUCCESS);
  EXPECT_EQ(QueuedSendM::vars[3].msgqueue[0].address, KES_BCAST_ADDR);
  EXPECT_EQ(multihop::hopcount(&own), 255);
  EXPECT_EQ(MultiHopEngineM::RouteControl_getParent(), 65535);
}

TEST_F(EngineTest, CompletionsOfOwnPacketsReachTheApplicationForItsTypeOnly) {
  init_mote(4);
  MultiHopLEPSM::vars[4].gfSendRouteBusy = true;  // a route update on its way
  KES_Msg own{};
  ASSERT_EQ(MultiHopEngineM::Send_send(AM_QUORLMSG, &own, 7), SUCCESS);
  // Reported as failed to show that the result reaches the application unchanged.
  ASSERT_EQ(QueuedSendM::SerialSendMsg_sendDone(AM_QUORLMSG, &own, FAIL), SUCCESS);
  EXPECT_TRUE(MultiHopLEPSM::vars[4].gfSendRouteBusy);  // only its own type clears it
  ASSERT_EQ(app_done.size(), 1u);
  EXPECT_EQ(app_done[0].node, 4);
  EXPECT_EQ(app_done[0].msg, &own);
  EXPECT_EQ(app_done[0].success, FAIL);
  // Own packets take no position in the forwarding ring, so their completion must not move its
  // tail.
  EXPECT_EQ(MultiHopEngineM::vars[4].iFwdBufTail, 0);

  // Route updates and broadcasts complete through the engine too, but reach
  // only the default handlers.
  KES_Msg other{};
  EXPECT_EQ(MultiHopEngineM::SendMsg_sendDone(AM_MULTIHOPMSG, &other, SUCCESS), SUCCESS);
  EXPECT_EQ(MultiHopEngineM::SendMsg_sendDone(AM_QUORLCMDMSG, &other, SUCCESS), SUCCESS);
  EXPECT_EQ(app_done.size(), 1u);
}

TEST_F(EngineTest, ARecordTooShortForTheHeaderIsDropped) {
  for (uint8_t length = 0; length <= MULTIHOP_HEADER_LENGTH; ++length) {
    for (uint16_t addr : {uint16_t{4}, uint16_t{7}}) {
      SCOPED_TRACE("length " + std::to_string(length) + " to " + std::to_string(addr));
      reset_simulator(num_nodes());
      intercepted.clear();
      init_mote(4);
      KES_Msg rx = data_packet(addr, 6, 5);
      // Only the length is cut; the header bytes behind it are still valid, so a drop can come
      // from the length check alone.
      rx.length = length;
      const KES_MsgPtr back = MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, &rx);
      const bool whole = length == MULTIHOP_HEADER_LENGTH;
      // The parent always counts as one. Sender 6 joins it only when the whole header is there, so
      // a short record must not be read even for the link estimate.
      EXPECT_EQ(valid_neighbours(4), whole ? 2 : 1);
      if (addr == 4) {
        // Length 7 is a bare header and is forwarded like any other packet, with a payload of 0
        // bytes.
        EXPECT_EQ(back == &rx, !whole);
        EXPECT_EQ(queued(4), whole ? 1 : 0);
        ASSERT_EQ(intercepted.size(), whole ? 1u : 0u);
        if (whole) {
          EXPECT_EQ(intercepted[0].payloadLen, 0);
        }
      } else {
        EXPECT_EQ(back, &rx);
      }
    }
  }
}

// Node 0 started as the node image starts it: a packet handed to its radio
// receive path leaves through its serial port, still numbered as it came.
std::vector<std::pair<int, KES_Msg>> engine_done;
// Keeps a copy of the record, because the engine may use the original again once it has completed.
// The call is then passed on, as the ring position would otherwise stay taken.
result_t catch_engine_done(uint8_t id, KES_MsgPtr msg, result_t success) {
  engine_done.emplace_back(kes_state.current_node, *msg);
  return MultiHopEngineM::SendMsg_sendDone(id, msg, success);
}

TEST_F(EngineTest, NodeZeroForwardsToTheSerialPortKeepingTheSequenceNumber) {
  use_network_image();
  const auto saved = Quorl::QueueSendDone_engine;
  Quorl::QueueSendDone_engine = catch_engine_done;
  engine_done.clear();

  orlo_start_mote(0);
  KES_Msg rx = data_packet(0, 1, 77, 1);
  dbg_set(DBG_UART);
  StdoutCapture out;
  kes_set_current_node(0);
  const KES_MsgPtr back = ORLO_received_radio(&rx);
  EXPECT_NE(back, &rx);
  // At node 0 the parent is the serial port, so the packet gets that address and hop count 0. Its
  // number 77 is kept, which leaves the mote's own counter alone.
  EXPECT_EQ(rx.addr, KES_UART_ADDR);
  EXPECT_EQ(multihop::seqno(&rx), 77);
  EXPECT_EQ(multihop::sourceaddr(&rx), 0);
  EXPECT_EQ(multihop::hopcount(&rx), 0);
  EXPECT_EQ(MultiHopLEPSM::vars[0].gCurrentSeqNo, 1);  // the boot route update's only

  // Behind the boot route update, through active messages to the serial port.
  const int64_t end = kes_state.kes_time + TICKS_PER_SECOND;
  // Checks the type because the boot route update completes through the same hook, ahead of the
  // data packet.
  auto done_with_rx = [&] {
    for (const auto& [node, m] : engine_done) {
      if (node == 0 && m.type == AM_QUORLMSG) return true;
    }
    return false;
  };
  // One simulated second is the limit, so a lost packet ends in a failed assertion and not in an
  // endless loop.
  while (!done_with_rx() && kes_state.kes_time < end && sim_step()) {
  }
  const std::string text = out.take();
  dbg_set(DBG_NONE);
  // Put back before the next ASSERT, which would leave the test at once; the fixture does not
  // restore this hook.
  Quorl::QueueSendDone_engine = saved;

  ASSERT_TRUE(done_with_rx());
  EXPECT_NE(text.find("0: Enqueueing uart_send_event at "), std::string::npos) << text;
  EXPECT_NE(text.find(" for mote 0"), std::string::npos) << text;
  const KES_Msg& sent = engine_done.back().second;
  EXPECT_EQ(sent.addr, KES_UART_ADDR);
  EXPECT_EQ(sent.crc, 1);
  EXPECT_EQ(multihop::seqno(&sent), 77);
  EXPECT_EQ(multihop::originaddr(&sent), 8);
  EXPECT_EQ(MultiHopEngineM::vars[0].iFwdBufTail, 1);
}

}  // namespace
