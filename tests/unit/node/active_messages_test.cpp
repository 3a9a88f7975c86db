// Active messages on started motes: the send checks and the choice between
// radio and serial port, the receive filter and the dispatch by type, the
// buffer exchange with the radio, the activity counter, and the checksum
// filter in front of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "lib/Queue/QueuedSendM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "system/AMPromiscuous.h"
#include "system/CrcFilter.h"
#include "system/SecDedEncoding.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMote = 1;

struct Delivery {
  int node;
  const char* handler;
  KES_MsgPtr ptr;
  KES_Msg copy;
};
std::vector<Delivery> deliveries;
// What the receive handlers hand back; null: the record they were given.
KES_MsgPtr handler_reply = nullptr;
bool handler_returns_null = false;

template <const char* Name>
KES_MsgPtr record_receive(KES_MsgPtr m) {
  deliveries.push_back({kes_state.current_node, Name, m, *m});
  if (handler_returns_null) return nullptr;
  return handler_reply != nullptr ? handler_reply : m;
}
constexpr char kQuorl[] = "quorl";
constexpr char kCmd[] = "quorlcmd";
constexpr char kMultihop[] = "multihop";

std::vector<int64_t> activity_fires;
result_t record_activity() {
  activity_fires.push_back(kes_state.kes_time);
  return AMPromiscuous::ActivityTimer_fired();
}

void no_op_task() {}

int pending_tasks() {
  int n = 0;
  for (const auto& slot : KESH_queue) n += slot.tp != nullptr;
  return n;
}

void drain_tasks() {
  while (KESH_run_next_task()) {
  }
}

KES_Msg record(uint16_t addr, uint8_t type = AM_QUORLMSG, uint8_t group = KES_DEFAULT_AM_GROUP, uint16_t crc = 1) {
  KES_Msg m{};
  m.addr = addr;
  m.type = type;
  m.group = group;
  m.length = 6;
  for (int i = 0; i < DATA_LENGTH; ++i) m.data[i] = static_cast<int8_t>(0x40 + i);
  m.crc = crc;
  m.strength = 0x1234;
  m.time = 0x5678;
  return m;
}

class ActiveMessagesTest : public SimTest {
 protected:
  int num_nodes() override { return 3; }
  void SetUp() override {
    SimTest::SetUp();
    saved_hardware_ = KESH_pc_hardware;
    // The radio stack as the node image wires it, whatever an earlier test
    // in this process left in place.
    saved_radio_receive_ = KoruHighSpeedRadioM::Radio_receive_wiring;
    saved_radio_send_done_ = KoruHighSpeedRadioM::Radio_sendDone_wiring;
    saved_encode_done_ = SecDedEncoding::Code_encodeDone_wiring;
    saved_decode_done_ = SecDedEncoding::Code_decodeDone_wiring;
    KoruHighSpeedRadioM::Radio_receive_wiring = CrcFilter::LowerReceive_receive;
    KoruHighSpeedRadioM::Radio_sendDone_wiring = AMPromiscuous::RadioSend_sendDone;
    SecDedEncoding::Code_encodeDone_wiring = KoruHighSpeedRadioM::Code_encodeDone;
    SecDedEncoding::Code_decodeDone_wiring = KoruHighSpeedRadioM::Code_decodeDone;
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_quorl_ = Quorl::AM_receive_quorl;
    saved_cmd_ = Quorl::AM_receive_quorlcmd;
    saved_multihop_ = Quorl::AM_receive_multihop;
    saved_activity_ = Quorl::Timer_fired_table[TIMER_ID_AM_ACTIVITY];
    Quorl::AM_receive_quorl = record_receive<kQuorl>;
    Quorl::AM_receive_quorlcmd = record_receive<kCmd>;
    Quorl::AM_receive_multihop = record_receive<kMultihop>;
    Quorl::Timer_fired_table[TIMER_ID_AM_ACTIVITY] = record_activity;
    deliveries.clear();
    activity_fires.clear();
    handler_reply = nullptr;
    handler_returns_null = false;
    use_messaging_image();
    orlo_start_mote(kMote);  // leaves kMote current
  }
  void TearDown() override {
    Quorl::Orlo_StdControl = Quorl::Orlo_StdControl_image;
    Quorl::Orlo_StdControl_count = Quorl::Orlo_StdControl_image_count;
    Quorl::AM_receive_quorl = saved_quorl_;
    Quorl::AM_receive_quorlcmd = saved_cmd_;
    Quorl::AM_receive_multihop = saved_multihop_;
    Quorl::Timer_fired_table[TIMER_ID_AM_ACTIVITY] = saved_activity_;
    set_rate_value(saved_rate_);
    KoruHighSpeedRadioM::Radio_receive_wiring = saved_radio_receive_;
    KoruHighSpeedRadioM::Radio_sendDone_wiring = saved_radio_send_done_;
    SecDedEncoding::Code_encodeDone_wiring = saved_encode_done_;
    SecDedEncoding::Code_decodeDone_wiring = saved_decode_done_;
    KESH_pc_hardware = saved_hardware_;  // the radio's pin writes land in the shared register model
  }

  static AMPromiscuous::Vars& am(int mote = kMote) { return AMPromiscuous::vars[mote]; }

  // Steps the simulation until `done` holds or `limit` ticks have passed.
  template <typename Done>
  static bool run_until(Done done, int64_t limit) {
    const int64_t end = kes_state.kes_time + limit;
    while (!done()) {
      if (kes_state.kes_time > end || !sim_step()) return false;
    }
    return true;
  }

 private:
  KESH_pc_hardware_t saved_hardware_{};
  KES_MsgPtr (*saved_radio_receive_)(KES_MsgPtr) = nullptr;
  result_t (*saved_radio_send_done_)(KES_MsgPtr, result_t) = nullptr;
  result_t (*saved_encode_done_)(int8_t) = nullptr;
  result_t (*saved_decode_done_)(int8_t, int8_t) = nullptr;
  double saved_rate_ = 0;
  Quorl::AM_receive_t saved_quorl_ = nullptr;
  Quorl::AM_receive_t saved_cmd_ = nullptr;
  Quorl::AM_receive_t saved_multihop_ = nullptr;
  Timer_fired_t saved_activity_ = nullptr;
};

// ---- Sending --------------------------------------------------------------

class ActiveMessagesSendLength : public ActiveMessagesTest, public ::testing::WithParamInterface<int> {};

TEST_P(ActiveMessagesSendLength, UpToTwentyNineIsAcceptedLongerIsRefusedAndIdleAtOnce) {
  const int length = GetParam();
  const bool accepted = length <= DATA_LENGTH;
  KES_Msg m = record(0, 0, 7);
  const KES_Msg before = m;
  dbg_set(DBG_AM);
  StdoutCapture out;
  const result_t r = AMPromiscuous::SendMsg_send(AM_QUORLMSG, 2, static_cast<uint8_t>(length), &m);
  const std::string text = out.take();
  if (accepted) {
    EXPECT_EQ(r, SUCCESS);
    EXPECT_TRUE(am().state);
    EXPECT_EQ(am().buffer, &m);
    EXPECT_EQ(pending_tasks(), 1);
    // The header is stamped with the caller's values and the node's group.
    EXPECT_EQ(m.addr, 2);
    EXPECT_EQ(m.type, AM_QUORLMSG);
    EXPECT_EQ(m.length, length);
    EXPECT_EQ(m.group, KES_AM_GROUP);
    EXPECT_NE(text.find("1: Sending message: 2, 11\n\t"), std::string::npos) << text;
  } else {
    EXPECT_EQ(r, FAIL);
    EXPECT_FALSE(am().state) << "the layer must be idle again at once";
    EXPECT_EQ(pending_tasks(), 0);
    EXPECT_EQ(text, "1: AM: Send length too long: " + std::to_string(length) + ". Fail.\n");
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << "a refused record is not stamped";
    // Idle means the next send is taken.
    EXPECT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, 2, 3, &m), SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(ActiveMessages, ActiveMessagesSendLength, ::testing::Values(0, 28, 29, 30, 31, 255));

TEST_F(ActiveMessagesTest, SendRefusedWhenItsTaskCannotBePostedLeavesTheLayerIdle) {
  while (KES_post(no_op_task)) {
  }
  KES_Msg m = record(0);
  dbg_set(DBG_AM);
  StdoutCapture out;
  EXPECT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, 2, 4, &m), FAIL);
  EXPECT_EQ(out.take(), "1: AM: post sendTask failed.\n");
  EXPECT_FALSE(am().state);
  drain_tasks();
  EXPECT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, 2, 4, &m), SUCCESS);
}

struct RouteCase {
  uint16_t addr;
  bool serial;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << "to " << c.addr; }

class ActiveMessagesSendRoute : public ActiveMessagesTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ActiveMessagesSendRoute, SerialAddressGoesToTheSerialPortEverythingElseToTheRadio) {
  const RouteCase c = GetParam();
  KES_Msg m = record(0, 0, 0, 0);
  ASSERT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, c.addr, 5, &m), SUCCESS);
  dbg_set(DBG_UART);
  {
    StdoutCapture out;
    drain_tasks();  // sendTask
    const std::string text = out.take();
    EXPECT_EQ(text.find("Enqueueing uart_send_event") != std::string::npos, c.serial) << text;
  }
  const auto& radio = KoruHighSpeedRadioM::vars[kMote];
  if (c.serial) {
    EXPECT_EQ(radio.send_state, 0);
    EXPECT_EQ(radio.send_ptr, nullptr);
    EXPECT_EQ(m.crc, 1);
    EXPECT_TRUE(run_until([] { return !am().state; }, 1600));
    EXPECT_EQ(kes_state.kes_time, 1600);
  } else {
    EXPECT_EQ(radio.send_ptr, &m);
    EXPECT_EQ(radio.send_state, 1) << "the radio waits for a quiet channel";
  }
}

INSTANTIATE_TEST_SUITE_P(ActiveMessages, ActiveMessagesSendRoute,
                         ::testing::Values(RouteCase{KES_UART_ADDR, true}, RouteCase{KES_BCAST_ADDR, false},
                                           RouteCase{0, false}, RouteCase{kMote, false}, RouteCase{2, false},
                                           RouteCase{125, false}, RouteCase{127, false}),
                         [](const ::testing::TestParamInfo<RouteCase>& i) {
                           return "To" + std::to_string(i.param.addr);
                         });

TEST_F(ActiveMessagesTest, OneSendAtATimeSecondSendAndStopAreRefusedUntilSendDone) {
  KES_Msg first = record(0);
  KES_Msg second = record(0, 0, 9);
  const KES_Msg second_before = second;
  ASSERT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, KES_UART_ADDR, 4, &first), SUCCESS);
  dbg_set(DBG_ALL);
  {
    StdoutCapture out;
    EXPECT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLCMDMSG, 2, 4, &second), FAIL);
    EXPECT_EQ(out.take(), "") << "the busy refusal prints nothing";
  }
  dbg_set(DBG_NONE);
  EXPECT_EQ(std::memcmp(&second, &second_before, sizeof second), 0);
  EXPECT_EQ(am().buffer, &first);
  EXPECT_EQ(pending_tasks(), 1);
  EXPECT_EQ(AMPromiscuous::Control_stop(), FAIL) << "stop during a send";

  dbg_set(DBG_AM);
  std::string text;
  {
    StdoutCapture out;
    ASSERT_TRUE(run_until([] { return !am().state; }, 2000));
    text = out.take();
  }
  EXPECT_NE(text.find("1: AM report send done for message to 0x7e, type 17.\n"), std::string::npos) << text;
  EXPECT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLCMDMSG, KES_UART_ADDR, 4, &second), SUCCESS);
  ASSERT_TRUE(run_until([] { return !am().state; }, 2000));
  EXPECT_EQ(AMPromiscuous::Control_stop(), SUCCESS);
}

TEST_F(ActiveMessagesTest, RadioRefusingTheRecordReportsTheSendDoneAtOnceAndIdles) {
  KES_Msg other = record(2);
  ASSERT_EQ(KoruHighSpeedRadioM::Send_send(&other), SUCCESS);  // the radio is waiting for the channel
  KES_Msg m = record(0);
  ASSERT_EQ(AMPromiscuous::SendMsg_send(AM_MULTIHOPMSG, 2, 4, &m), SUCCESS);
  dbg_set(DBG_AM);
  StdoutCapture out;
  drain_tasks();
  EXPECT_EQ(out.take(), "1: AM report send done for message to 0x2, type 250.\n");
  EXPECT_FALSE(am().state);
}

// ---- Receiving ------------------------------------------------------------

struct FilterCase {
  const char* name;
  bool promiscuous;
  uint16_t addr;
  uint8_t group;
  uint16_t crc;
  bool dispatched;
  const char* address_line;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class ActiveMessagesReceiveFilter : public ActiveMessagesTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ActiveMessagesReceiveFilter, AcceptsOwnGroupAddressedAndGoodRecordsOnly) {
  const FilterCase c = GetParam();
  ASSERT_EQ(AMPromiscuous::CommControl_setPromiscuous(c.promiscuous), SUCCESS);
  KES_Msg m = record(c.addr, AM_QUORLMSG, c.group, c.crc);
  const KES_Msg before = m;
  dbg_set(DBG_AM);
  StdoutCapture out;
  EXPECT_EQ(AMPromiscuous::RadioReceive_receive(&m), &m);
  const std::string text = out.take();
  EXPECT_EQ(am().counter, 1) << "every arrival is counted, accepted or not";
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << "handed back unchanged";
  if (c.dispatched) {
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].ptr, &m);
    EXPECT_STREQ(deliveries[0].handler, kQuorl);
    EXPECT_EQ(text.rfind(c.address_line, 0), 0u) << text;
    EXPECT_NE(text.find("1: Received message:\n\t"), std::string::npos) << text;
    EXPECT_NE(text.find("1: AM_type = 17\n"), std::string::npos) << text;
  } else {
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(text, c.address_line) << "a refused record prints only the address line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ActiveMessages, ActiveMessagesReceiveFilter,
    ::testing::Values(
        FilterCase{"OwnAddress", false, kMote, 125, 1, true, "1: AM_address = 1, 11; counter:1\n"},
        FilterCase{"Broadcast", false, KES_BCAST_ADDR, 125, 1, true, "1: AM_address = ffff, 11; counter:1\n"},
        FilterCase{"OtherNode", false, 2, 125, 1, false, "1: AM_address = 2, 11; counter:1\n"},
        FilterCase{"OtherNodePromiscuous", true, 2, 125, 1, true, "1: AM_address = 2, 11; counter:1\n"},
        FilterCase{"SerialAddressPromiscuous", true, KES_UART_ADDR, 125, 1, true,
                   "1: AM_address = 7e, 11; counter:1\n"},
        FilterCase{"OtherGroup", false, kMote, 7, 1, false, "1: AM_address = 1, 11; counter:1\n"},
        FilterCase{"OtherGroupPromiscuousBroadcast", true, KES_BCAST_ADDR, 124, 1, false,
                   "1: AM_address = ffff, 11; counter:1\n"},
        FilterCase{"BadChecksum", true, kMote, 125, 0, false, "1: AM_address = 1, 11; counter:1\n"},
        FilterCase{"ChecksumNotExactlyOne", true, kMote, 125, 2, false, "1: AM_address = 1, 11; counter:1\n"}),
    [](const ::testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });

TEST_F(ActiveMessagesTest, EachTypeReachesItsOwnHandlerOthersAreHandedBackUnchanged) {
  struct Case {
    uint8_t type;
    const char* handler;  // null: the default handler
  };
  const Case cases[] = {{AM_QUORLMSG, kQuorl}, {AM_QUORLCMDMSG, kCmd}, {AM_MULTIHOPMSG, kMultihop},
                        {0, nullptr},          {16, nullptr},          {99, nullptr},
                        {249, nullptr},        {255, nullptr}};
  dbg_set(DBG_AM);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    deliveries.clear();
    KES_Msg m = record(kMote, c.type);
    const KES_Msg before = m;
    StdoutCapture out;
    EXPECT_EQ(AMPromiscuous::RadioReceive_receive(&m), &m);
    const std::string text = out.take();
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    EXPECT_NE(text.find("1: AM_type = " + std::to_string(c.type) + "\n"), std::string::npos) << text;
    if (c.handler == nullptr) {
      EXPECT_TRUE(deliveries.empty());
    } else {
      ASSERT_EQ(deliveries.size(), 1u);
      EXPECT_STREQ(deliveries[0].handler, c.handler);
    }
  }
}

TEST_F(ActiveMessagesTest, AcceptedRecordIsPrintedByteByByte) {
  KES_Msg m = record(kMote);
  dbg_set(DBG_AM);
  StdoutCapture out;
  (void)AMPromiscuous::RadioReceive_receive(&m);
  const std::string text = out.take();
  std::string bytes;
  const auto* b = reinterpret_cast<const unsigned char*>(&m);
  char hex[4];
  for (size_t i = 0; i < sizeof m; ++i) {
    std::snprintf(hex, sizeof hex, "%02x ", b[i]);
    bytes += hex;
  }
  EXPECT_NE(text.find("1: Received message:\n\t" + bytes + "1: \n1: AM_type = 17\n"), std::string::npos) << text;
}

TEST_F(ActiveMessagesTest, HandlerKeepingTheRecordMakesItsReplacementTheNextBuffer) {
  KES_Msg spare = record(0, 0, 0, 0);
  KES_Msg m = record(kMote);
  handler_reply = &spare;
  EXPECT_EQ(AMPromiscuous::RadioReceive_receive(&m), &spare);
  EXPECT_EQ(CrcFilter::LowerReceive_receive(&m), &spare);
  handler_reply = nullptr;
  handler_returns_null = true;
  EXPECT_EQ(AMPromiscuous::RadioReceive_receive(&m), &m) << "a null reply hands back the record itself";
}

TEST_F(ActiveMessagesTest, RadioFillsTheExchangedRecordAtTheNextReception) {
  orlo_start_mote(0);
  KES_Msg spare{};
  handler_reply = &spare;
  auto send_from_0 = [](KES_Msg& m, int8_t mark) {
    kes_set_current_node(0);
    m.data[0] = mark;
    ASSERT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, kMote, 8, &m), SUCCESS);
    ASSERT_TRUE(run_until([] { return !am(0).state; }, 2000000)) << "the radio send did not complete";
  };
  KES_Msg first = record(0);
  send_from_0(first, 11);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].node, kMote);
  EXPECT_EQ(deliveries[0].copy.data[0], 11);
  EXPECT_EQ(KoruHighSpeedRadioM::vars[kMote].rec_ptr, &spare);

  handler_reply = nullptr;
  KES_Msg second = record(0);
  send_from_0(second, 22);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].ptr, &spare) << "the next reception fills the record handed back";
  EXPECT_EQ(spare.data[0], 22);
  EXPECT_EQ(spare.crc, 1);
}

TEST_F(ActiveMessagesTest, ActivityTimerTakesTheCountOfEachPeriodAndRestarts) {
  auto arrive = [](int n) {
    for (int i = 0; i < n; ++i) {
      // Accepted or not, each of these reaches the counter.
      KES_Msg m = record(i % 2 == 0 ? kMote : 2, AM_QUORLMSG, i % 3 == 0 ? 7 : 125);
      (void)AMPromiscuous::RadioReceive_receive(&m);
    }
  };
  kes_set_current_node(kMote);
  arrive(4);
  KES_Msg injected = record(kMote);
  (void)ORLO_received_uart(&injected);
  KES_Msg dropped = record(kMote, AM_QUORLMSG, 125, 0);
  (void)CrcFilter::LowerReceive_receive(&dropped);  // not counted
  EXPECT_EQ(am().counter, 5);

  ASSERT_TRUE(run_until([] { return activity_fires.size() == 1; }, 5000000));
  EXPECT_EQ(am().lastCount, 5);
  EXPECT_EQ(am().counter, 0);
  EXPECT_GE(activity_fires[0], 1000 * 3906) << "period of 1000 timer ticks";

  kes_set_current_node(kMote);
  arrive(2);
  ASSERT_TRUE(run_until([] { return activity_fires.size() == 2; }, 5000000));
  EXPECT_EQ(am().lastCount, 2);
  EXPECT_EQ(am().counter, 0);
  ASSERT_TRUE(run_until([] { return activity_fires.size() == 3; }, 5000000)) << "the timer repeats";
  EXPECT_EQ(am().lastCount, 0);
}

// ---- Checksum filter and injection ---------------------------------------

TEST_F(ActiveMessagesTest, CrcFilterDropsOnlyZeroChecksumsWithoutCountingThem) {
  struct Case {
    uint16_t crc;
    const char* filter_line;
    int counted;
    bool dispatched;
  };
  const Case cases[] = {
      {0, "1: CrcFilter: Packet failed CRC.\n", 0, false},
      {1, "1: CrcFilter: Packet passed CRC, signaling.\n", 1, true},
      {2, "1: CrcFilter: Packet passed CRC, signaling.\n", 1, false},  // not exactly 1: refused above
      {0xffff, "1: CrcFilter: Packet passed CRC, signaling.\n", 1, false},
  };
  dbg_set(DBG_CRC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crc);
    deliveries.clear();
    am().counter = 0;
    KES_Msg m = record(kMote, AM_QUORLMSG, 125, c.crc);
    StdoutCapture out;
    EXPECT_EQ(CrcFilter::LowerReceive_receive(&m), &m);
    EXPECT_EQ(out.take(), c.filter_line);
    EXPECT_EQ(am().counter, c.counted);
    EXPECT_EQ(deliveries.size(), c.dispatched ? 1u : 0u);
  }
}

TEST_F(ActiveMessagesTest, InjectedRecordsAlwaysPassTheChecksumTest) {
  struct Case {
    const char* entry;
    KES_MsgPtr (*inject)(KES_MsgPtr);
    uint16_t crc;
    uint8_t group;
    bool dispatched;  // the radio entry keeps the group, the serial entry sets the node's
  };
  const Case cases[] = {
      {"radio", ORLO_received_radio, 0, 125, true},       {"radio", ORLO_received_radio, 0xbeef, 125, true},
      {"radio", ORLO_received_radio, 0, 3, false},        {"uart", ORLO_received_uart, 0, 125, true},
      {"uart", ORLO_received_uart, 0x7777, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " crc " + std::to_string(c.crc) + " group " + std::to_string(c.group));
    deliveries.clear();
    kes_set_current_node(kMote);
    KES_Msg m = record(kMote, AM_QUORLMSG, c.group, c.crc);
    KES_Msg spare{};
    handler_reply = &spare;
    const KES_MsgPtr next = c.inject(&m);
    handler_reply = nullptr;
    EXPECT_EQ(m.crc, 1);
    ASSERT_EQ(deliveries.size(), c.dispatched ? 1u : 0u);
    if (c.dispatched) {
      EXPECT_EQ(deliveries[0].copy.crc, 1);
      EXPECT_EQ(deliveries[0].copy.group, KES_AM_GROUP);
      EXPECT_EQ(next, &spare) << "the caller gets the buffer for its next injection";
    } else {
      EXPECT_EQ(next, &m);
    }
  }
}

}  // namespace
