// Broadcast flooding: which sequence numbers a mote accepts, the rebroadcast
// copy and its place in the send queue, the limit of pending rebroadcasts,
// and records whose length does not fit the data field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "lib/Broadcast/BcastM.h"
#include "lib/Queue/QueuedSendM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/AMPromiscuous.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

// Has to stay below num_nodes(), and the "2:" at the head of the expected output lines is this
// number.
constexpr int kMote = 2;

// The sequence number goes into the first two data bytes, low byte first: 300 is 0x012C, so d[0]
// is 0x2C and d[1] is 0x01. The cast to uint16_t before the shift keeps a negative number from
// dragging its sign along. The rest of the field is filled whatever `length` says, so a copy that
// stops early or runs on shows up as a difference.
KES_Msg command_record(int16_t seqno, uint8_t length = 7) {
  KES_Msg m{};
  m.addr = KES_BCAST_ADDR;
  m.type = AM_QUORLCMDMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = length;
  m.crc = 1;
  auto* d = reinterpret_cast<uint8_t*>(m.data);
  d[0] = static_cast<uint8_t>(seqno);
  d[1] = static_cast<uint8_t>(static_cast<uint16_t>(seqno) >> 8);
  for (int i = 2; i < DATA_LENGTH; ++i) d[i] = static_cast<uint8_t>(0x30 + i);
  return m;
}

// `msg` and `payload` are kept as bare pointers, so tests compare them as addresses while the
// received record is still in scope.
struct Delivery {
  int node;
  KES_MsgPtr msg;
  void* payload;
  uint16_t payloadLen;
  int queued_at_delivery;  // records waiting in the mote's send queue then
};
std::vector<Delivery> deliveries;

// Adding the ring size before the remainder keeps the result from going negative once enqueue_next
// has wrapped: in a ring of N, dequeue N-1 and enqueue 1 give 2. A distance of a whole ring would
// read as 0.
int queued(int mote) {
  const auto& q = QueuedSendM::vars[mote];
  return (q.enqueue_next - q.dequeue_next + QueuedSendM::MESSAGE_QUEUE_SIZE) % QueuedSendM::MESSAGE_QUEUE_SIZE;
}

// Samples the send queue inside the hook, because only there can a test tell whether the
// rebroadcast was queued before the application was called.
KES_MsgPtr record_delivery(KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  deliveries.push_back({kes_state.current_node, msg, payload, payloadLen, queued(kes_state.current_node)});
  return msg;
}

// Each test feeds records to one mote, then compares the flooding state, the send queue and the
// recorded deliveries. Tasks run only when a test runs them, so queued rebroadcasts stay where
// they are and can be counted.
class BcastTest : public SimTest {
 protected:
  int num_nodes() override { return 4; }
  void SetUp() override {
    SimTest::SetUp();
    deliveries.clear();
    // The hook is shared by the whole program, so the old value is saved before it is replaced.
    // Without the restore in TearDown, later tests would still call record_delivery.
    saved_hook_ = Quorl::Bcast_receive_quorl;
    Quorl::Bcast_receive_quorl = record_delivery;
    init_mote();
  }
  void TearDown() override { Quorl::Bcast_receive_quorl = saved_hook_; }
  void init_mote() {
    kes_set_current_node(kMote);
    ASSERT_EQ(BcastM::StdControl_init(), SUCCESS);
    // Drains whatever initialisation posted, so that the next task a test runs is one that its own
    // records caused.
    while (KESH_run_next_task()) {
    }
  }
  static const BcastM::Vars& bcast() { return BcastM::vars[kMote]; }
  static const QueuedSendM::_msgq_entry& slot(int i) { return QueuedSendM::vars[kMote].msgqueue[i]; }
  // What the mote prints for one received record, in the flooding modes.
  static std::string receive_output(KES_Msg& rx) {
    // Printing is on only around the one call, which lets tests compare the whole output for
    // equality.
    dbg_set(DBG_USR1 | DBG_USR2);
    StdoutCapture cap;
    EXPECT_EQ(BcastM::ReceiveMsg_receive(AM_QUORLCMDMSG, &rx), &rx);
    std::string out = cap.take();
    dbg_set(DBG_NONE);
    return out;
  }
  Quorl::Bcast_receive_t saved_hook_ = nullptr;
};

TEST_F(BcastTest, ANewCommandIsRebroadcastThenDeliveredAndARepeatOnlyPrintsItsArrival) {
  KES_Msg rx = command_record(1);
  const KES_Msg before = rx;
  const std::string out = receive_output(rx);
  const size_t rcvd = out.find("2: Bcast: Msg rcvd, seq 0x01\n");
  const size_t fwd = out.find("2: Bcast: FwdMsg (seqno 0x1)\n");
  ASSERT_NE(rcvd, std::string::npos) << out;
  ASSERT_NE(fwd, std::string::npos) << out;
  EXPECT_LT(rcvd, fwd);
  EXPECT_EQ(std::memcmp(&rx, &before, sizeof rx), 0);  // the received record is not touched
  EXPECT_EQ(bcast().BcastSeqno, 1);

  // The rebroadcast: a copy in the mote's own ring, to everyone, same type
  // and length, queued before the application heard of the command.
  ASSERT_EQ(queued(kMote), 1);
  // Compared by address: the queue has to point into the mote's own ring and not at the received
  // record, which goes back to the caller.
  EXPECT_EQ(slot(0).pMsg, &BcastM::vars[kMote].FwdBuffer[0]);
  EXPECT_EQ(slot(0).address, KES_BCAST_ADDR);
  EXPECT_EQ(slot(0).id, AM_QUORLCMDMSG);
  EXPECT_EQ(slot(0).length, 7);
  EXPECT_EQ(std::memcmp(bcast().FwdBuffer[0].data, rx.data, 7), 0);
  EXPECT_EQ(bcast().iFwdBufHead, 1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].node, kMote);
  EXPECT_EQ(deliveries[0].msg, &rx);
  // The payload starts behind the two-byte sequence number, so 7 bytes of data leave 5.
  EXPECT_EQ(deliveries[0].payload, static_cast<void*>(reinterpret_cast<uint8_t*>(rx.data) + 2));
  EXPECT_EQ(deliveries[0].payloadLen, 5);
  EXPECT_EQ(deliveries[0].queued_at_delivery, 1);

  // Handed to active messages, the copy goes out as a broadcast of type 18
  // with the received length.
  ASSERT_TRUE(KESH_run_next_task());  // the queue's service task
  const KES_Msg& copy = bcast().FwdBuffer[0];
  EXPECT_EQ(copy.addr, KES_BCAST_ADDR);
  EXPECT_EQ(copy.type, AM_QUORLCMDMSG);
  EXPECT_EQ(copy.length, 7);
  EXPECT_EQ(copy.group, KES_DEFAULT_AM_GROUP);
  EXPECT_EQ(std::memcmp(copy.data, rx.data, 7), 0);

  // A neighbour's copy of the same command.
  KES_Msg echo = command_record(1);
  // Equality over the whole output also shows that no FwdMsg line was printed.
  EXPECT_EQ(receive_output(echo), "2: Bcast: Msg rcvd, seq 0x01\n");
  EXPECT_EQ(bcast().BcastSeqno, 1);
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(bcast().iFwdBufHead, 1);
  // Looks at the enqueue index alone, since the service task has already run and this end moves
  // only when something new is queued.
  EXPECT_EQ(QueuedSendM::vars[kMote].enqueue_next, 1);
}

// An accepted command raises the count by one and does not set it to the received number. With
// number 3 the count goes 0, 1, 2, 3, so three copies are taken and the fourth finds a difference
// of 0.
TEST_F(BcastTest, SequenceNumberThreeIsAcceptedUntilTheCountReachesIt) {
  for (int copy = 1; copy <= 5; ++copy) {
    SCOPED_TRACE(copy);
    KES_Msg rx = command_record(3);
    const std::string out = receive_output(rx);
    const int accepted = copy <= 3 ? copy : 3;
    EXPECT_EQ(bcast().BcastSeqno, accepted);
    EXPECT_EQ(static_cast<int>(deliveries.size()), accepted);
    EXPECT_EQ(queued(kMote), accepted);  // nothing completes meanwhile: three rebroadcasts wait
    EXPECT_EQ(out.find("FwdMsg") != std::string::npos, copy <= 3) << out;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(slot(i).pMsg, &BcastM::vars[kMote].FwdBuffer[i]);
    EXPECT_EQ(std::memcmp(bcast().FwdBuffer[i].data, command_record(3).data, 7), 0);
  }
}

// A command is new when its number minus the count, taken on ints, is above zero. INT16_MIN minus
// INT16_MAX is -65535 and refused, though 16 bits would make it 1; INT16_MAX minus -100 is 32867
// and accepted, though 16 bits would make it negative.
TEST_F(BcastTest, OnlyANumberAboveTheCountIsNew) {
  struct Case {
    int16_t count;
    int16_t seqno;
    bool accepted;
    const char* line;
  };
  const std::vector<Case> cases = {
      {0, 0, false, "2: Bcast: Msg rcvd, seq 0x00\n"},
      {0, -1, false, "2: Bcast: Msg rcvd, seq 0xffffffff\n"},  // signed, widened to int
      {0, INT16_MIN, false, "2: Bcast: Msg rcvd, seq 0xffff8000\n"},
      {5, 5, false, "2: Bcast: Msg rcvd, seq 0x05\n"},
      {5, 6, true, "2: Bcast: Msg rcvd, seq 0x06\n"},
      {5, 300, true, "2: Bcast: Msg rcvd, seq 0x12c\n"},
      {-3, -2, true, "2: Bcast: Msg rcvd, seq 0xfffffffe\n"},
      // No 16-bit wrap-around: the difference is taken on ints.
      {INT16_MAX, INT16_MIN, false, "2: Bcast: Msg rcvd, seq 0xffff8000\n"},
      {-100, INT16_MAX, true, "2: Bcast: Msg rcvd, seq 0x7fff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " seqno " << c.seqno);
    reset_simulator(num_nodes());
    deliveries.clear();
    init_mote();
    // Set after init_mote, so that initialisation cannot overwrite the starting count.
    BcastM::vars[kMote].BcastSeqno = c.count;
    KES_Msg rx = command_record(c.seqno);
    const std::string out = receive_output(rx);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test; an accepted command prints more after it.
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    // Count 5 with number 300 gives 6, not 300.
    EXPECT_EQ(bcast().BcastSeqno, c.accepted ? c.count + 1 : c.count);
    EXPECT_EQ(deliveries.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(queued(kMote), c.accepted ? 1 : 0);
    if (!c.accepted) {
      EXPECT_EQ(out, c.line);
    }
  }
}

// The ring has four records but holds three rebroadcasts at most: head 3 would step to 0, where
// the tail stands, and equal indices mean empty. The fourth command is still counted and
// delivered.
TEST_F(BcastTest, WithThreeRebroadcastsPendingACommandIsDeliveredButNotRebroadcast) {
  for (int16_t s = 1; s <= 3; ++s) {
    KES_Msg rx = command_record(s);
    (void)BcastM::ReceiveMsg_receive(AM_QUORLCMDMSG, &rx);
  }
  ASSERT_EQ(queued(kMote), 3);
  ASSERT_EQ(bcast().iFwdBufHead, 3);

  KES_Msg fourth = command_record(4);
  const std::string out = receive_output(fourth);
  EXPECT_EQ(out, "2: Bcast: Msg rcvd, seq 0x04\n");
  EXPECT_EQ(bcast().BcastSeqno, 4);
  ASSERT_EQ(deliveries.size(), 4u);
  EXPECT_EQ(deliveries[3].msg, &fourth);
  EXPECT_EQ(queued(kMote), 3);
  EXPECT_EQ(bcast().iFwdBufHead, 3);
  EXPECT_EQ(bcast().FwdBuffer[3].data[0], 0);  // the free slot was not written

  // A completion of someone else's record frees nothing; the oldest
  // rebroadcast's does, and the next command is rebroadcast again.
  KES_Msg other{};
  EXPECT_EQ(BcastM::SendMsg_sendDone(AM_QUORLCMDMSG, &other, SUCCESS), SUCCESS);
  EXPECT_EQ(BcastM::SendMsg_sendDone(AM_QUORLCMDMSG, &BcastM::vars[kMote].FwdBuffer[1], SUCCESS), SUCCESS);
  EXPECT_EQ(bcast().iFwdBufTail, 0);
  // Completing through the queue frees both the queue entry and the ring position, and a FAIL
  // result frees them just the same. That leaves two waiting, and the fifth command makes it three
  // again.
  ASSERT_EQ(QueuedSendM::SerialSendMsg_sendDone(AM_QUORLCMDMSG, &BcastM::vars[kMote].FwdBuffer[0], FAIL),
            SUCCESS);
  EXPECT_EQ(bcast().iFwdBufTail, 1);
  KES_Msg fifth = command_record(5);
  const std::string out5 = receive_output(fifth);
  EXPECT_NE(out5.find("2: Bcast: FwdMsg (seqno 0x5)\n"), std::string::npos) << out5;
  // The fifth command took ring record 3, so the head wrapped round to 0.
  EXPECT_EQ(bcast().iFwdBufHead, 0);
  EXPECT_EQ(queued(kMote), 3);
  EXPECT_EQ(slot(3).pMsg, &BcastM::vars[kMote].FwdBuffer[3]);
  EXPECT_EQ(deliveries.size(), 5u);
}

// The lengths sit at the edges: 2 is a bare sequence number, 29 fills the data field, 30 is the
// first that does not fit, 44 is the size of the whole record and 255 the largest the field can
// hold.
TEST_F(BcastTest, ALengthBeyondTheDataFieldIsDeliveredButNeverCopiedPastTheRecord) {
  struct Case {
    uint8_t length;
    bool rebroadcast;
  };
  const std::vector<Case> cases = {{2, true}, {29, true}, {30, false}, {44, false}, {255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.length));
    reset_simulator(num_nodes());
    deliveries.clear();
    init_mote();
    // Everything after the data field of the ring record must survive.
    KES_Msg& ring = BcastM::vars[kMote].FwdBuffer[0];
    // `crc` starts right behind `data`, so a copy even one byte too long would change it.
    ring.crc = 0xBEEF;
    ring.strength = 0x1234;
    ring.ack = 0x77;
    ring.time = 0x4321;
    ring.sendSecurityMode = 0x5A;
    ring.receiveSecurityMode = 0xA5;
    const KES_Msg& neighbour = BcastM::vars[kMote].FwdBuffer[1];
    const KES_Msg neighbour_before = neighbour;

    KES_Msg rx = command_record(1, c.length);
    (void)BcastM::ReceiveMsg_receive(AM_QUORLCMDMSG, &rx);
    EXPECT_EQ(bcast().BcastSeqno, 1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].payloadLen, c.length - 2);
    // The copy into the ring is expected even when nothing is queued: length 30 still brings over
    // 29 bytes. The head then stays at 0, so the same ring record is used for the next command.
    const size_t copied = c.length < DATA_LENGTH ? c.length : DATA_LENGTH;
    EXPECT_EQ(std::memcmp(ring.data, rx.data, copied), 0);
    EXPECT_EQ(ring.crc, 0xBEEF);
    EXPECT_EQ(ring.strength, 0x1234);
    EXPECT_EQ(ring.ack, c.rebroadcast ? 0 : 0x77);  // the queue clears it on a queued record
    EXPECT_EQ(ring.time, 0x4321);
    EXPECT_EQ(ring.sendSecurityMode, 0x5A);
    EXPECT_EQ(ring.receiveSecurityMode, 0xA5);
    EXPECT_EQ(std::memcmp(&neighbour, &neighbour_before, sizeof neighbour), 0);
    EXPECT_EQ(queued(kMote), c.rebroadcast ? 1 : 0);
    EXPECT_EQ(bcast().iFwdBufHead, c.rebroadcast ? 1 : 0);
    if (c.rebroadcast) {
      EXPECT_EQ(slot(0).length, c.length);
    }
  }
}

// The same record goes in twice. The count of 1 at the end shows that the first, refused pass
// never reached the flooding code, or the second would not have been new in the same way.
TEST_F(BcastTest, ThroughActiveMessagesACommandReachesTheFloodingComponent) {
  KES_Msg rx = command_record(1);
  rx.addr = 7;  // not addressed to this mote: accepted only once promiscuous
  EXPECT_EQ(AMPromiscuous::RadioReceive_receive(&rx), &rx);
  EXPECT_TRUE(deliveries.empty());
  ASSERT_EQ(AMPromiscuous::CommControl_setPromiscuous(true), SUCCESS);
  EXPECT_EQ(AMPromiscuous::RadioReceive_receive(&rx), &rx);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].msg, &rx);
  EXPECT_EQ(bcast().BcastSeqno, 1);
  EXPECT_EQ(slot(0).address, KES_BCAST_ADDR);
}

}  // namespace
