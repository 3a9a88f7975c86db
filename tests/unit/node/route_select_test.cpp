// Route selection and link estimation: parent choice, link costs, sequence
// number accounting, neighbour replacement, estimates, received and sent
// route updates, and the stamping of packets for their next hop.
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
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/sim_main.h"
#include "system/AMPromiscuous.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

using MultiHopLEPSM::NBRFLAG_EST_INIT;
using MultiHopLEPSM::NBRFLAG_NEW;
using MultiHopLEPSM::NBRFLAG_VALID;
using MultiHopLEPSM::TableEntry;

// Flags of a neighbour that already has an estimate, so updateEst averages a new measurement into
// it. With NBRFLAG_VALID alone the first measurement is taken as it is.
constexpr uint8_t kKnown = NBRFLAG_VALID | NBRFLAG_EST_INIT;

// Builds a table entry whose received, missed, liveliness and lastSeqno are zero; a test that
// depends on one of these sets it afterwards.
TableEntry nbr(uint16_t id, uint16_t parent, uint8_t hop, uint8_t sendEst, uint8_t receiveEst,
               uint8_t flags = kKnown) {
  TableEntry e{};
  e.id = id;
  e.parent = parent;
  e.hop = hop;
  e.sendEst = sendEst;
  e.receiveEst = receiveEst;
  e.flags = flags;
  return e;
}

// A multi-hop data record as it arrives from `source`.
KES_Msg data_packet(uint16_t addr, uint16_t source, uint16_t origin, int16_t seqno, uint8_t hop) {
  KES_Msg m{};
  m.addr = addr;
  m.type = AM_QUORLMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = MULTIHOP_HEADER_LENGTH + 7;
  multihop::set_sourceaddr(&m, source);
  multihop::set_originaddr(&m, origin);
  multihop::set_seqno(&m, seqno);
  multihop::set_hopcount(&m, hop);
  return m;
}

// One entry of an update's estList. In the packet it takes three bytes: the id, low byte first,
// then the sender's receive estimate for that node.
struct Est {
  uint16_t id;
  uint8_t receiveEst;
};

// Builds an update that `source` both originated and sent. A negative length stands for the true
// one, 10 bytes plus 3 per entry, so two entries give 16; other values are stored as given, which
// lets a test claim more or less than was laid out.
KES_Msg route_update(uint16_t source, int16_t seqno, uint8_t hop, uint16_t parent, const std::vector<Est>& ests,
                     int length = -1) {
  KES_Msg m{};
  m.addr = KES_BCAST_ADDR;
  m.type = AM_MULTIHOPMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  multihop::set_sourceaddr(&m, source);
  multihop::set_originaddr(&m, source);
  multihop::set_seqno(&m, seqno);
  multihop::set_hopcount(&m, hop);
  multihop::set_route_parent(&m, parent);
  multihop::set_route_estEntries(&m, static_cast<uint8_t>(ests.size()));
  auto* bytes = reinterpret_cast<uint8_t*>(&m);
  for (size_t i = 0; i < ests.size(); ++i) {
    // Entries past the data field are laid into the bytes that follow it,
    // so a reader that strays there would find them.
    uint8_t* p = bytes + 5 + 10 + 3 * i;
    // Keeps the writes inside the struct. A list that is too long is cut short in memory, while
    // the entry count set above still gives its full size.
    if (p + 3 > bytes + sizeof m) break;
    p[0] = static_cast<uint8_t>(ests[i].id);
    p[1] = static_cast<uint8_t>(ests[i].id >> 8);
    p[2] = ests[i].receiveEst;
  }
  m.length = static_cast<uint8_t>(length >= 0 ? length : 10 + 3 * static_cast<int>(ests.size()));
  return m;
}

// Fixture for calling the routing functions directly: a test fills a mote's variables by hand,
// makes the call and inspects the variables again, with no radio or timer involved.
class RouteTest : public SimTest {
 protected:
  int num_nodes() override { return 10; }
  // The routing functions work on the current mote, so it has to be selected before the init, and
  // it stays selected for the calls that follow. EXPECT is used because gtest's ASSERT macros
  // cannot stand in a function that returns a value.
  MultiHopLEPSM::Vars& init_node(int mote) {
    kes_set_current_node(mote);
    EXPECT_EQ(MultiHopLEPSM::StdControl_init(), SUCCESS);
    return MultiHopLEPSM::vars[mote];
  }
};

TEST_F(RouteTest, NodeZeroRoutesToTheSerialPortAndNeverChoosesAParent) {
  auto& v = init_node(0);
  EXPECT_EQ(MultiHopLEPSM::RouteControl_getParent(), KES_UART_ADDR);
  EXPECT_EQ(v.gbCurrentHopCount, 0);
  // Node 0's parent is an entry of its own outside NeighborTbl, so replacing neighbours cannot
  // change it.
  ASSERT_EQ(v.gpCurrentParent, &v.BaseStation);
  EXPECT_EQ(v.BaseStation.id, KES_UART_ADDR);
  EXPECT_EQ(v.BaseStation.parent, KES_UART_ADDR);
  EXPECT_EQ(v.BaseStation.flags, NBRFLAG_VALID);
  EXPECT_EQ(v.BaseStation.hop, 0);

  // Hop 0 and full estimates would win on any other node, so an unchanged parent shows that
  // chooseParent leaves node 0 alone.
  v.NeighborTbl[0] = nbr(4, 2, 0, 255, 255);  // the best neighbour there can be
  MultiHopLEPSM::chooseParent();
  EXPECT_EQ(v.gpCurrentParent, &v.BaseStation);
  EXPECT_EQ(v.gbCurrentHopCount, 0);

  // A forwarded packet keeps the sequence number the previous hop gave it.
  v.gCurrentSeqNo = 9;
  // The sender's hop count of 1 is above node 0's 0, so the packet counts as coming from farther
  // out and is accepted.
  KES_Msg m = data_packet(0, 1, 7, 77, 1);
  ASSERT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&m, AM_QUORLMSG), SUCCESS);
  EXPECT_EQ(m.addr, KES_UART_ADDR);
  EXPECT_EQ(multihop::seqno(&m), 77);
  EXPECT_EQ(multihop::sourceaddr(&m), 0);
  EXPECT_EQ(multihop::originaddr(&m), 7);
  EXPECT_EQ(multihop::hopcount(&m), 0);
  // Since the packet kept its 77, none of the node's own numbers was used up.
  EXPECT_EQ(v.gCurrentSeqNo, 9);
  // Node 0 suppresses duplicates like any other node.
  KES_Msg again = data_packet(0, 1, 7, 77, 1);
  // Source 1 and number 77 were counted for the first copy, so the second is refused.
  EXPECT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&again, AM_QUORLMSG), FAIL);

  // Its own packets go to the serial port without a number either.
  KES_Msg own{};
  // A recognisable number, to show that neither initializeFields nor selectRoute overwrites it on
  // the way to the serial port.
  multihop::set_seqno(&own, 1234);
  ASSERT_EQ(MultiHopLEPSM::RouteSelect_initializeFields(&own, AM_QUORLMSG), SUCCESS);
  ASSERT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&own, AM_QUORLMSG), SUCCESS);
  EXPECT_EQ(own.addr, KES_UART_ADDR);
  EXPECT_EQ(multihop::seqno(&own), 1234);
  EXPECT_EQ(multihop::hopcount(&own), 0);
  EXPECT_EQ(v.gCurrentSeqNo, 9);
}

TEST_F(RouteTest, ANodeWithoutParentBroadcastsItsOwnPacketsAndForwardsNothing) {
  auto& v = init_node(3);
  // Without a parent the address reads 65535 and the hop count 255, the values the init leaves
  // behind.
  EXPECT_EQ(MultiHopLEPSM::RouteControl_getParent(), 65535);
  EXPECT_EQ(v.gbCurrentHopCount, 255);
  EXPECT_EQ(v.gpCurrentParent, nullptr);

  // Own packets are numbered from 0, and each one sent takes the next number even though it is
  // broadcast.
  for (int16_t expected_seqno : {0, 1}) {
    KES_Msg own{};
    ASSERT_EQ(MultiHopLEPSM::RouteSelect_initializeFields(&own, AM_QUORLMSG), SUCCESS);
    EXPECT_EQ(multihop::sourceaddr(&own), 3);
    EXPECT_EQ(multihop::originaddr(&own), 3);
    ASSERT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&own, AM_QUORLMSG), SUCCESS);
    EXPECT_EQ(own.addr, KES_BCAST_ADDR);
    EXPECT_EQ(multihop::hopcount(&own), 255);
    EXPECT_EQ(multihop::seqno(&own), expected_seqno);
  }

  // Anything that is not wholly its own is refused and not even counted;
  // a packet it only sent on before (origin elsewhere) is not its own.
  for (uint16_t origin : {1, 5}) {
    // Origin 1 arrives from node 1 itself. Origin 5 carries this node as its source, so the source
    // address alone does not make a packet its own.
    KES_Msg m = data_packet(3, origin == 1 ? 1 : 3, origin, 20, 4);
    EXPECT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&m, AM_QUORLMSG), FAIL) << origin;
  }
  for (const auto& e : v.NeighborTbl) EXPECT_EQ(e.flags, 0);
  // The two own packets took 0 and 1; the refused ones took no number.
  EXPECT_EQ(v.gCurrentSeqNo, 2);
}

// The costs equal 2^24 divided by the product of the estimates, rounded down: 120 * 91 = 10920
// gives 1536, while 124 * 88 = 10912 gives 1537. A product of zero cannot be divided by and has
// the fixed cost 65536.
TEST_F(RouteTest, EvaluateCost) {
  struct Case {
    uint8_t sendEst, receiveEst;
    uint32_t cost;
  };
  const Case cases[] = {
      {0, 0, 65536},   {0, 255, 65536}, {255, 0, 65536}, {1, 1, 16777216},
      {255, 255, 258}, {120, 91, 1536}, {91, 120, 1536}, {124, 88, 1537},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultiHopLEPSM::evaluateCost(c.sendEst, c.receiveEst), c.cost)
        << "sendEst " << int(c.sendEst) << " receiveEst " << int(c.receiveEst);
  }
}

// Each case fills a few slots and names the one chooseParent must pick. Fewer hops win first, then
// the lower cost, then the lower slot.
TEST_F(RouteTest, ChooseParent) {
  struct Slot {
    int index;
    TableEntry entry;
  };
  struct Case {
    const char* name;
    uint16_t self;
    std::vector<Slot> slots;
    int expected;      // slot chosen, -1 for none
    // The hop count 7 set with it differs from what a new choice of that slot would give, so a
    // parent chosen afresh would be noticed.
    int before = -1;   // slot that is the parent beforehand (hop count 7)
  };
  // An acceptable neighbour at hop 1 with cost 2^24 / 40000 = 419. The first cases put a more
  // attractive but disqualified entry in front of it, so choosing slot 1 proves the other was
  // passed over.
  const TableEntry good1 = nbr(2, 0, 1, 200, 200);
  // Node 0 needs a sendEst of at least 25 and nothing else from its link: 30 * 30 would cost 18641
  // and still passes. At hop 1 the cost may be at most 1536. Node 126 must refuse node 0 because
  // node 0 advertises 126, the serial port's address, as its parent, which looks like a route back
  // through node 126 itself.
  const std::vector<Case> cases = {
      {"routes through this node", 3, {{0, nbr(1, 3, 1, 255, 255)}, {1, nbr(2, 0, 2, 200, 200)}}, 1},
      {"advertised parent 255", 3, {{0, nbr(1, 255, 0, 255, 255)}, {1, good1}}, 1},
      {"hop 255", 3, {{0, nbr(1, 0, 255, 255, 255)}, {1, good1}}, 1},
      {"not valid", 3, {{0, nbr(1, 0, 0, 255, 255, NBRFLAG_EST_INIT)}, {1, good1}}, 1},
      {"base station sendEst 24", 3, {{0, nbr(0, 126, 0, 24, 255)}}, -1},
      {"base station sendEst 25, receiveEst 0", 3, {{0, nbr(0, 126, 0, 25, 0)}}, 0},
      {"hop 1 sendEst 24", 3, {{0, nbr(2, 0, 1, 24, 255)}}, -1},
      {"hop 1 receiveEst 24", 3, {{0, nbr(2, 0, 1, 255, 24)}}, -1},
      {"hop 1 cost 1537", 3, {{0, nbr(2, 0, 1, 124, 88)}}, -1},
      {"hop 1 cost 1536", 3, {{0, nbr(2, 0, 1, 120, 91)}}, 0},
      {"hop 1 cost 1536 the other way round", 3, {{0, nbr(2, 0, 1, 91, 120)}}, 0},
      {"base station is not held to the cost", 3, {{0, nbr(0, 126, 0, 30, 30)}}, 0},
      {"equal hop and cost: lower slot", 3, {{5, nbr(4, 0, 1, 200, 200)}, {2, nbr(2, 0, 1, 200, 200)}}, 2},
      {"equal product: lower slot", 3, {{6, nbr(4, 0, 1, 100, 200)}, {9, nbr(2, 0, 1, 200, 100)}}, 6},
      {"strictly cheaper later slot", 3, {{1, nbr(4, 0, 1, 150, 150)}, {4, nbr(2, 0, 1, 200, 200)}}, 4},
      {"fewer hops beat a cheaper link", 3, {{0, nbr(4, 1, 2, 255, 255)}, {3, nbr(2, 0, 1, 120, 91)}}, 3},
      {"base station beats hop 1", 3, {{0, nbr(4, 0, 1, 255, 255)}, {1, nbr(0, 126, 0, 30, 0)}}, 1},
      {"node 126 never chooses node 0", 126, {{0, nbr(0, 126, 0, 255, 255)}}, -1},
      {"none acceptable keeps the parent", 3, {{6, nbr(2, 0, 1, 10, 200)}, {7, nbr(4, 3, 1, 255, 255)}}, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries and the chosen parent outlive a call, so each case needs a fresh simulator before
    // its slots are filled.
    reset_simulator(num_nodes());
    auto& v = init_node(c.self);
    for (const auto& s : c.slots) v.NeighborTbl[s.index] = s.entry;
    // The pointer and the hop count belong together and are set by hand, as an earlier choice
    // would have left them.
    if (c.before >= 0) {
      v.gpCurrentParent = &v.NeighborTbl[c.before];
      v.gbCurrentHopCount = 7;
    }
    MultiHopLEPSM::chooseParent();
    if (c.expected < 0) {
      EXPECT_EQ(v.gpCurrentParent, nullptr);
      EXPECT_EQ(v.gbCurrentHopCount, 255);
      EXPECT_EQ(MultiHopLEPSM::RouteControl_getParent(), 65535);
    } else if (c.before >= 0) {
      // Slot 6 has a sendEst of 10 and slot 7 routes through this node, so neither can be chosen;
      // the old parent and its hop count remain untouched.
      EXPECT_EQ(v.gpCurrentParent, &v.NeighborTbl[c.before]);
      EXPECT_EQ(v.gbCurrentHopCount, 7);
    } else {
      EXPECT_EQ(v.gpCurrentParent, &v.NeighborTbl[c.expected]);
      // The node is one hop farther out than its parent.
      EXPECT_EQ(v.gbCurrentHopCount, v.NeighborTbl[c.expected].hop + 1);
      EXPECT_EQ(MultiHopLEPSM::RouteControl_getParent(), v.NeighborTbl[c.expected].id);
    }
  }
}

// The delta in the case names is the new number minus the last one minus 1, which is the count of
// packets missed: 15 after 11 gives 3. A delta from -20 to -1 marks a duplicate, and -21 is taken
// as a restarted neighbour. The arithmetic is 16 bits wide, so -32768 after 32767 gives 0 and
// nothing is missed.
TEST_F(RouteTest, SequenceNumbersCountReceivedMissedAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<int16_t> seqnos;
    // Tells only what the last call returned; the results of the earlier ones are overwritten in
    // the loop.
    bool last_is_duplicate;
    uint16_t received, missed;
    int16_t lastSeqno;
  };
  const std::vector<Case> cases = {
      {"10 11 15", {10, 11, 15}, false, 3, 3, 15},
      {"repeated 15", {10, 11, 15, 15}, true, 3, 3, 15},
      {"0 after 15 (delta -16)", {10, 11, 15, 0}, true, 3, 3, 15},
      {"-4 after 15 (delta -20)", {10, 11, 15, -4}, true, 3, 3, 15},
      {"-5 after 15 (delta -21) restarts", {10, 11, 15, -5}, false, 1, 0, -5},
      {"an older one after a newer", {10, 12, 11}, true, 2, 1, 12},
      {"wrap from 32767 to -32768", {32767, -32768}, false, 2, 0, -32768},
      {"the first packet is never a duplicate", {-100}, false, 1, 0, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_simulator(num_nodes());
    auto& v = init_node(3);
    // Whatever the slot held before does not matter to a new neighbour.
    v.NeighborTbl[0].lastSeqno = 500;
    // No slot has the number 99, so an index that was not written would show up.
    uint8_t index = 99;
    bool dup = false;
    for (int16_t s : c.seqnos) dup = MultiHopLEPSM::updateNbrCounters(7, s, &index);
    ASSERT_EQ(index, 0);
    const TableEntry& e = v.NeighborTbl[0];
    EXPECT_EQ(dup, c.last_is_duplicate);
    EXPECT_EQ(e.id, 7);
    EXPECT_EQ(e.received, c.received);
    EXPECT_EQ(e.missed, c.missed);
    EXPECT_EQ(e.lastSeqno, c.lastSeqno);
    // NBRFLAG_NEW is gone once the first packet has been counted, and no estimate exists until
    // updateEst has run.
    EXPECT_EQ(e.flags, NBRFLAG_VALID);
  }
}

// A restart wipes what was learnt about the neighbour, both its route and its link estimates, but
// keeps its slot, so a parent pointer to that entry still refers to the same node.
TEST_F(RouteTest, ARestartedNeighbourStartsOverInItsSlot) {
  auto& v = init_node(3);
  v.NeighborTbl[4] = nbr(7, 1, 2, 180, 190);
  v.NeighborTbl[4].lastSeqno = 15;
  v.NeighborTbl[4].received = 4;
  v.NeighborTbl[4].missed = 2;
  v.NeighborTbl[4].liveliness = 3;
  uint8_t index = 99;
  // -5 - 15 - 1 = -21 is just beyond the range taken for duplicates. The packet itself is then
  // counted as the first of the new series.
  EXPECT_FALSE(MultiHopLEPSM::updateNbrCounters(7, -5, &index));
  EXPECT_EQ(index, 4);
  const TableEntry& e = v.NeighborTbl[4];
  EXPECT_EQ(e.flags, NBRFLAG_VALID);
  EXPECT_EQ(e.parent, 255);
  EXPECT_EQ(e.hop, 255);
  EXPECT_EQ(e.sendEst, 0);
  EXPECT_EQ(e.receiveEst, 0);
  EXPECT_EQ(e.liveliness, 0);
  EXPECT_EQ(e.received, 1);
  EXPECT_EQ(e.missed, 0);
  EXPECT_EQ(e.lastSeqno, -5);
}

// A free slot is used before any neighbour is dropped, and the lowest free one wins. With a full
// table the smallest sendEst goes, and among equals the highest slot. A victim is found even when
// each estimate is 255.
TEST_F(RouteTest, ANewNeighbourTakesAFreeSlotOrTheLastWithTheSmallestSendEst) {
  struct Case {
    const char* name;
    std::vector<int> free_slots;
    std::vector<std::pair<int, uint8_t>> send_ests;  // overrides of the default 100
    int expected;
  };
  const std::vector<Case> cases = {
      {"one smallest", {}, {{9, 3}}, 9},
      {"ties: the last wins", {}, {{4, 3}, {11, 3}, {13, 4}}, 11},
      {"ties at both ends", {}, {{0, 0}, {15, 0}}, 15},
      {"all equal", {}, {}, 15},
      {"all 255", {}, {{0, 255}, {1, 255}, {2, 255}, {3, 255}, {4, 255}, {5, 255}, {6, 255}, {7, 255},
                       {8, 255}, {9, 255}, {10, 255}, {11, 255}, {12, 255}, {13, 255}, {14, 255}, {15, 255}}, 15},
      {"a free slot first", {7, 12}, {{3, 0}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_simulator(num_nodes());
    auto& v = init_node(3);
    for (int i = 0; i < MultiHopLEPSM::ROUTE_TABLE_SIZE; ++i) {
      // The ids run from 100 to 115, so neighbour 500 is unknown and needs a slot.
      v.NeighborTbl[i] = nbr(static_cast<uint16_t>(100 + i), 0, 1, 100, 100);
      v.NeighborTbl[i].lastSeqno = 50;
    }
    // Cleared flags alone make a slot free; the old contents stay in it and must not leak into the
    // new entry.
    for (int i : c.free_slots) v.NeighborTbl[i].flags = 0;
    for (const auto& [i, est] : c.send_ests) v.NeighborTbl[i].sendEst = est;
    uint8_t index = 99;
    // The number 9 is lower than the 50 stored in each slot, yet the first packet of a new
    // neighbour is not a duplicate.
    EXPECT_FALSE(MultiHopLEPSM::updateNbrCounters(500, 9, &index));
    ASSERT_EQ(index, c.expected);
    const TableEntry& e = v.NeighborTbl[index];
    EXPECT_EQ(e.id, 500);
    EXPECT_EQ(e.flags, NBRFLAG_VALID);
    EXPECT_EQ(e.received, 1);
    EXPECT_EQ(e.lastSeqno, 9);
    EXPECT_EQ(e.parent, 255);
    EXPECT_EQ(e.hop, 255);
    EXPECT_EQ(e.sendEst, 0);
    EXPECT_EQ(e.receiveEst, 0);
  }
}

// gpCurrentParent points into the table and RouteControl_getParent reads the id through it, so
// replacing the entry changes the parent's address without any new choice. The hop count is stored
// apart and keeps its value.
TEST_F(RouteTest, ANeighbourThatTakesTheParentsSlotIsTheParentUntilTheNextChoice) {
  auto& v = init_node(3);
  for (int i = 0; i < MultiHopLEPSM::ROUTE_TABLE_SIZE; ++i) {
    v.NeighborTbl[i] = nbr(static_cast<uint16_t>(100 + i), 0, 1, 200, 200);
  }
  v.NeighborTbl[11].sendEst = 30;  // smallest: the one to go
  // A cost of 2^24 / 22500 = 745 against 419 for its neighbours, and an estimate still far above
  // the 30 in slot 11, so slot 5 is neither dropped nor chosen.
  v.NeighborTbl[5].sendEst = 150;
  v.NeighborTbl[5].receiveEst = 150;
  v.gpCurrentParent = &v.NeighborTbl[11];
  v.gbCurrentHopCount = 2;
  ASSERT_EQ(MultiHopLEPSM::RouteControl_getParent(), 111);

  (void)MultiHopLEPSM::updateNbrCounters(500, 1, nullptr);
  EXPECT_EQ(MultiHopLEPSM::RouteControl_getParent(), 500);
  EXPECT_EQ(v.gbCurrentHopCount, 2);

  // The newcomer has advertised nothing yet: the next choice replaces it.
  MultiHopLEPSM::chooseParent();
  // Slots 0 to 10 and 12 to 15 are all at hop 1, and slot 0 is the lowest of the cheapest. The
  // newcomer's hop and parent of 255 rule it out.
  EXPECT_EQ(MultiHopLEPSM::RouteControl_getParent(), 100);
}

// 259 and 515 both have 3 as their low byte, the same as this node's address, so a comparison of
// one byte would merge them.
TEST_F(RouteTest, NeighboursAreFoundByTheirFullAddress) {
  auto& v = init_node(3);
  uint8_t a = 99, b = 99;
  (void)MultiHopLEPSM::updateNbrCounters(3 + 256, 1, &a);
  (void)MultiHopLEPSM::updateNbrCounters(3 + 512, 1, &b);
  EXPECT_NE(a, b);
  EXPECT_EQ(v.NeighborTbl[a].id, 259);
  EXPECT_EQ(v.NeighborTbl[b].id, 515);
}

// The measurement is 255 * received / max(received + missed, 5), rounded down: 3 of 4 becomes 765
// / 5 = 153. A known entry blends it in with three times the weight of the old value, so 100 and
// 255 give (100 + 765) / 4 = 216. The counters and liveliness then start again from zero.
TEST_F(RouteTest, UpdateEst) {
  struct Case {
    const char* name;
    uint16_t received, missed;
    uint8_t flags, liveliness, sendEst, receiveEst;
    uint8_t want_receiveEst, want_sendEst;
  };
  const uint8_t fresh = NBRFLAG_VALID;
  const std::vector<Case> cases = {
      {"first estimate, all heard", 5, 0, fresh, 2, 90, 0, 255, 90},
      {"expected at least 5", 1, 0, fresh, 2, 90, 0, 51, 90},
      {"3 of 4 counts as 3 of 5", 3, 1, fresh, 2, 90, 0, 153, 90},
      {"6 of 10", 6, 4, fresh, 2, 90, 0, 153, 90},
      {"many packets", 1000, 24, fresh, 2, 90, 0, 249, 90},
      {"3:1 average", 5, 0, kKnown, 2, 90, 100, 216, 90},
      {"3:1 average of nothing", 0, 0, kKnown, 2, 90, 200, 50, 90},
      {"liveliness 0 doubles sendEst", 5, 0, kKnown, 0, 100, 255, 255, 200},
      {"liveliness 1 doubles modulo 256", 5, 0, kKnown, 1, 200, 255, 255, 144},
      {"128 doubles to 0", 5, 0, kKnown, 1, 128, 255, 255, 0},
      {"liveliness 2 keeps sendEst", 5, 0, kKnown, 2, 100, 255, 255, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableEntry e = nbr(7, 0, 1, c.sendEst, c.receiveEst, c.flags);
    e.received = c.received;
    e.missed = c.missed;
    e.liveliness = c.liveliness;
    MultiHopLEPSM::updateEst(e);
    EXPECT_EQ(e.receiveEst, c.want_receiveEst);
    EXPECT_EQ(e.sendEst, c.want_sendEst);
    EXPECT_EQ(e.flags, kKnown);
    EXPECT_EQ(e.received, 0);
    EXPECT_EQ(e.missed, 0);
    EXPECT_EQ(e.liveliness, 0);
  }

  // An entry that has not counted a packet yet is left alone.
  TableEntry fresh_entry = nbr(7, 255, 255, 100, 0, NBRFLAG_VALID | NBRFLAG_NEW);
  // A liveliness below 2 would double sendEst from 100 to 200 if the entry were processed, so the
  // comparison below would notice it.
  fresh_entry.liveliness = 1;
  const TableEntry before = fresh_entry;
  MultiHopLEPSM::updateEst(fresh_entry);
  EXPECT_EQ(std::memcmp(&before, &fresh_entry, sizeof before), 0);
}

// An accepted packet is counted under the sender's old number before it is restamped: neighbour 6
// records 123, while the packet leaves with 40. Its source and hop count become this node's and
// the address the parent's; the origin stays, as it names where the data came from.
TEST_F(RouteTest, SelectRouteWithAParent) {
  auto& v = init_node(4);
  // Placed in slot 3 so that slot 0 is free for the first neighbour the test hears.
  v.NeighborTbl[3] = nbr(2, 0, 1, 200, 200);
  MultiHopLEPSM::chooseParent();
  ASSERT_EQ(v.gbCurrentHopCount, 2);
  v.gCurrentSeqNo = 40;

  KES_Msg m = data_packet(4, 6, 8, 123, 3);
  ASSERT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&m, AM_QUORLMSG), SUCCESS);
  EXPECT_EQ(m.addr, 2);
  EXPECT_EQ(multihop::sourceaddr(&m), 4);
  EXPECT_EQ(multihop::originaddr(&m), 8);
  EXPECT_EQ(multihop::hopcount(&m), 2);
  EXPECT_EQ(multihop::seqno(&m), 40);
  EXPECT_EQ(v.gCurrentSeqNo, 41);
  const TableEntry& six = v.NeighborTbl[0];
  EXPECT_EQ(six.id, 6);
  EXPECT_EQ(six.received, 1);
  EXPECT_EQ(six.lastSeqno, 123);

  // The same packet again is a duplicate; packets from no farther away than
  // this node are refused before they are counted.
  KES_Msg dup = data_packet(4, 6, 8, 123, 3);
  EXPECT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&dup, AM_QUORLMSG), FAIL);
  // Node 4 is two hops out, so even a sender at the same distance is refused. This keeps packets
  // moving towards the root instead of sideways or back.
  for (uint8_t hop : {2, 1, 0}) {
    KES_Msg near = data_packet(4, 9, 9, 5, hop);
    EXPECT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&near, AM_QUORLMSG), FAIL) << int(hop);
  }
  EXPECT_EQ(v.gCurrentSeqNo, 41);
  EXPECT_EQ(six.received, 1);
  // Slot 0 holds node 6 and slot 3 the parent; a used slot elsewhere would mean that refused
  // sender 9 was counted.
  for (int i = 1; i < MultiHopLEPSM::ROUTE_TABLE_SIZE; ++i) {
    if (i != 3) {
      EXPECT_EQ(v.NeighborTbl[i].flags, 0) << "slot " << i;
    }
  }

  // Own packets are numbered and not counted as a neighbour's.
  KES_Msg own{};
  (void)MultiHopLEPSM::RouteSelect_initializeFields(&own, AM_QUORLMSG);
  ASSERT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&own, AM_QUORLMSG), SUCCESS);
  EXPECT_EQ(own.addr, 2);
  EXPECT_EQ(multihop::seqno(&own), 41);
  EXPECT_EQ(multihop::hopcount(&own), 2);
  EXPECT_EQ(v.gCurrentSeqNo, 42);
  EXPECT_EQ(v.NeighborTbl[1].flags, 0);
}

// Leaving the number alone depends on the parent's address, not on being node 0: any node whose
// parent is the serial port does the same.
TEST_F(RouteTest, ANodeWhoseParentIsTheSerialPortKeepsSequenceNumbers) {
  auto& v = init_node(5);
  v.NeighborTbl[0] = nbr(KES_UART_ADDR, 0, 0, 200, 200);
  MultiHopLEPSM::chooseParent();
  ASSERT_EQ(MultiHopLEPSM::RouteControl_getParent(), KES_UART_ADDR);
  KES_Msg m = data_packet(5, 6, 8, 321, 3);
  ASSERT_EQ(MultiHopLEPSM::RouteSelect_selectRoute(&m, AM_QUORLMSG), SUCCESS);
  EXPECT_EQ(m.addr, KES_UART_ADDR);
  EXPECT_EQ(multihop::seqno(&m), 321);
  EXPECT_EQ(v.gCurrentSeqNo, 0);
}

// What the sender reports hearing from this node is this node's sendEst. Entries for other nodes
// are ignored, while parent and hop come from the fixed part of the record.
TEST_F(RouteTest, AReceivedRouteUpdateSetsTheSendersEntry) {
  auto& v = init_node(3);
  KES_Msg m = route_update(7, 4, 2, 5, {{1, 90}, {3, 140}, {9, 200}});
  const KES_Msg copy = m;
  EXPECT_EQ(MultiHopLEPSM::ReceiveMsg_receive(&m), &m);
  EXPECT_EQ(std::memcmp(&m, &copy, sizeof m), 0);
  const TableEntry& e = v.NeighborTbl[0];
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.parent, 5);
  EXPECT_EQ(e.hop, 2);
  EXPECT_EQ(e.sendEst, 140);
  EXPECT_EQ(e.liveliness, 1);
  EXPECT_EQ(e.received, 1);
  EXPECT_EQ(e.lastSeqno, 4);

  // Listed twice: both count, the later value stays. A duplicate sequence
  // number still updates the entry.
  KES_Msg twice = route_update(7, 4, 1, 0, {{3, 60}, {3, 70}});
  (void)MultiHopLEPSM::ReceiveMsg_receive(&twice);
  EXPECT_EQ(e.parent, 0);
  EXPECT_EQ(e.hop, 1);
  EXPECT_EQ(e.sendEst, 70);
  EXPECT_EQ(e.liveliness, 3);
  // Number 4 was already counted, so the repeated update changes the route data but not the packet
  // counter.
  EXPECT_EQ(e.received, 1);

  // Not listed: the estimate stays.
  KES_Msg other = route_update(7, 5, 1, 0, {{4, 10}});
  (void)MultiHopLEPSM::ReceiveMsg_receive(&other);
  EXPECT_EQ(e.sendEst, 70);
  EXPECT_EQ(e.liveliness, 3);
}

// The entries read are limited by the claimed count, by (length - 10) / 3 rounded down, and by the
// six that fit the data field. Length 19 allows three, so position 2 is read and 3 is not; length
// 255 would allow 81 and still stops after six.
TEST_F(RouteTest, ARouteUpdateIsReadNoFurtherThanItsLength) {
  struct Case {
    int length;
    int estEntries;
    int own_at;  // position of this node in estList
    bool read;
  };
  const Case cases[] = {
      {19, 6, 2, true},  {19, 6, 3, false}, {13, 1, 0, true},  {12, 1, 0, false}, {10, 6, 0, false},
      {9, 6, 0, false},  {28, 6, 5, true},  {28, 2, 4, false}, {29, 9, 5, true},  {29, 9, 6, false},
      {255, 9, 5, true}, {255, 9, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", estEntries " + std::to_string(c.estEntries) +
                 ", at " + std::to_string(c.own_at));
    reset_simulator(num_nodes());
    auto& v = init_node(3);
    // Nine entries laid out whatever the record claims; the ones past the
    // data field lie in the bytes that follow it.
    std::vector<Est> ests;
    // Each entry carries the estimate 99, but only the one at own_at has this node's id, so
    // sendEst becomes 99 exactly when that position was reached.
    for (int i = 0; i < 9; ++i) ests.push_back({static_cast<uint16_t>(i == c.own_at ? 3 : 50 + i), 99});
    KES_Msg m = route_update(7, 1, 1, 0, ests, c.length);
    // Replaces the count of nine that route_update derived from the list.
    multihop::set_route_estEntries(&m, static_cast<uint8_t>(c.estEntries));
    EXPECT_EQ(MultiHopLEPSM::ReceiveMsg_receive(&m), &m);
    const TableEntry& e = v.NeighborTbl[0];
    // Parent and hop are taken in each case, even at length 9, which is shorter than the fixed
    // part.
    EXPECT_EQ(e.parent, 0);
    EXPECT_EQ(e.hop, 1);
    EXPECT_EQ(e.sendEst, c.read ? 99 : 0);
    EXPECT_EQ(e.liveliness, c.read ? 1 : 0);
  }
}

// Whole motes on the simple radio model: the timer task, the route updates
// it sends, and what the radio sends of them.
std::vector<std::pair<int, KES_Msg>> route_done;
// Sits between the send queue and the routing module. The message is copied because its buffer is
// used again for the next update, and the call must be passed on, since it clears gfSendRouteBusy;
// otherwise no further update would go out.
result_t catch_route_done(uint8_t id, KES_MsgPtr msg, result_t success) {
  route_done.emplace_back(kes_state.current_node, *msg);
  return MultiHopLEPSM::SendMsg_sendDone(id, msg, success);
}

// Boots real motes, so updates travel through the timer task, the queue and the radio. Completed
// ones collect in route_done with the number of the mote that sent them.
class RouteMoteTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    use_network_image();
    // route_done is a global and would still hold the updates of the previous test.
    route_done.clear();
    saved_ = Quorl::QueueSendDone_route;
    Quorl::QueueSendDone_route = catch_route_done;
  }
  void TearDown() override { Quorl::QueueSendDone_route = saved_; }
  // Runs the simulation until `count` route updates have completed, at most
  // one simulated second.
  void run_until_route_done(size_t count) {
    // The time limit ends the loop when an update never completes; the check below then fails
    // instead of the test hanging. `count` is the total since SetUp, not the number of further
    // updates.
    const int64_t end = kes_state.kes_time + TICKS_PER_SECOND;
    while (route_done.size() < count && kes_state.kes_time < end && sim_step()) {
    }
    ASSERT_EQ(route_done.size(), count);
  }
  // One more timer task of `mote`, with the tasks it posts.
  void timer_task(int mote) {
    // Timer_fired acts on the current mote and leaves its work to a posted task, so the queue is
    // drained here to have the effects visible on return.
    kes_set_current_node(mote);
    ASSERT_EQ(MultiHopLEPSM::Timer_fired(), SUCCESS);
    while (KESH_run_next_task()) {
    }
  }
  Quorl::QueueSendDone_t saved_ = nullptr;
};

TEST_F(RouteMoteTest, NodeZeroAdvertisesTheSerialPortAsParentAndHopCountZero) {
  orlo_start_mote(0);
  run_until_route_done(1);
  const auto& [mote, m] = route_done[0];
  EXPECT_EQ(mote, 0);
  EXPECT_EQ(m.addr, KES_BCAST_ADDR);
  EXPECT_EQ(m.type, AM_MULTIHOPMSG);
  // With no neighbours known the record is just its fixed part of 10 bytes.
  EXPECT_EQ(m.length, 10);
  EXPECT_EQ(multihop::sourceaddr(&m), 0);
  EXPECT_EQ(multihop::originaddr(&m), 0);
  EXPECT_EQ(multihop::seqno(&m), 0);
  EXPECT_EQ(multihop::hopcount(&m), 0);
  EXPECT_EQ(multihop::route_parent(&m), KES_UART_ADDR);
  EXPECT_EQ(multihop::route_estEntries(&m), 0);
  EXPECT_FALSE(MultiHopLEPSM::vars[0].gfSendRouteBusy);
  EXPECT_TRUE(AMPromiscuous::vars[0].promiscuous_mode);
}

// The list is ordered by falling receiveEst, with equal values in slot order. Node 27 in slot 12
// is the fourth with 90 and drops out, as do those with 30 and 10. The boot task and three more
// make four timer tasks, one short of the fifth that would recompute the estimates.
TEST_F(RouteMoteTest, AnUpdateCarriesTheSixBestOfNineNeighbours) {
  orlo_start_mote(3);
  run_until_route_done(1);
  // Refers into route_done, which may reallocate when the next update is added, so it is used only
  // before the simulation runs on.
  const KES_Msg& boot = route_done[0].second;
  EXPECT_EQ(multihop::route_parent(&boot), 255);
  EXPECT_EQ(multihop::hopcount(&boot), 255);
  EXPECT_EQ(boot.length, 10);

  auto& v = MultiHopLEPSM::vars[3];
  // Nine valid neighbours in scattered slots (one of them a fine parent),
  // and an unused slot with a high estimate that must not be listed.
  const struct {
    int slot;
    uint16_t id;
    uint8_t receiveEst;
  } nbrs[] = {{0, 20, 90}, {2, 21, 200}, {3, 22, 90}, {5, 23, 250}, {6, 24, 90},
              {8, 25, 30}, {9, 26, 120}, {12, 27, 90}, {15, 28, 10}};
  // Hop and parent of 255 make these neighbours unfit as parents; they are there for the list
  // alone.
  for (const auto& n : nbrs) v.NeighborTbl[n.slot] = nbr(n.id, 255, 255, 100, n.receiveEst);
  // Overwrites the entry just made, so node 23 becomes the one acceptable parent and the update
  // advertises hop count 2.
  v.NeighborTbl[5] = nbr(23, 0, 1, 250, 250);
  // Without NBRFLAG_VALID the slot is unused, although its estimates would put it first both as a
  // parent and in the list.
  v.NeighborTbl[10] = nbr(29, 0, 1, 255, 255, NBRFLAG_EST_INIT);

  // A second timer task while the update is queued sends nothing more.
  timer_task(3);
  timer_task(3);
  // The boot update took number 0 and the first task 1; the second found the update still pending
  // and took none.
  EXPECT_EQ(v.gCurrentSeqNo, 2);
  run_until_route_done(2);
  const KES_Msg& m = route_done[1].second;
  EXPECT_EQ(m.addr, KES_BCAST_ADDR);
  EXPECT_EQ(m.type, AM_MULTIHOPMSG);
  // 10 bytes plus six entries of 3.
  EXPECT_EQ(m.length, 28);
  EXPECT_EQ(multihop::seqno(&m), 1);
  EXPECT_EQ(multihop::sourceaddr(&m), 3);
  EXPECT_EQ(multihop::originaddr(&m), 3);
  EXPECT_EQ(multihop::route_parent(&m), 23);
  EXPECT_EQ(multihop::hopcount(&m), 2);
  ASSERT_EQ(multihop::route_estEntries(&m), 6);
  // Four neighbours share 90: the sixth place goes to the earlier slots.
  const Est want[] = {{23, 250}, {21, 200}, {26, 120}, {20, 90}, {22, 90}, {24, 90}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(multihop::route_est_id(&m, i), want[i].id) << "entry " << i;
    EXPECT_EQ(multihop::route_est_receiveEst(&m, i), want[i].receiveEst) << "entry " << i;
  }
  EXPECT_FALSE(v.gfSendRouteBusy);

  // The next period's update goes out again.
  timer_task(3);
  run_until_route_done(3);
  // The number follows directly on the 1 of the last update, so the skipped task left no gap that
  // receivers would count as a loss.
  EXPECT_EQ(multihop::seqno(&route_done[2].second), 2);
}

// Tasks are counted, not sent updates: no simulation step runs between these tasks, so an update
// is still waiting while the later ones count on to the fifth.
TEST_F(RouteMoteTest, EstimatesAreRecomputedOnEveryFifthTimerTask) {
  orlo_start_mote(3);  // its first timer task runs at the start
  run_until_route_done(1);
  auto& v = MultiHopLEPSM::vars[3];
  v.NeighborTbl[0] = nbr(7, 0, 1, 100, 0, NBRFLAG_VALID);
  v.NeighborTbl[0].received = 4;
  v.NeighborTbl[0].missed = 1;
  v.NeighborTbl[0].liveliness = 2;
  // Starts at 2 because the boot already ran the first task.
  for (int task = 2; task <= 4; ++task) {
    timer_task(3);
    EXPECT_EQ(v.NeighborTbl[0].received, 4) << "task " << task;
    EXPECT_EQ(v.NeighborTbl[0].receiveEst, 0) << "task " << task;
  }
  timer_task(3);
  EXPECT_EQ(v.NeighborTbl[0].received, 0);
  // 255 * 4 / 5 = 204, taken without averaging because the entry had no estimate before. A
  // liveliness of 2 leaves sendEst at 100.
  EXPECT_EQ(v.NeighborTbl[0].receiveEst, 204);
  EXPECT_EQ(v.NeighborTbl[0].sendEst, 100);
  EXPECT_EQ(v.NeighborTbl[0].flags, kKnown);
}

}  // namespace
