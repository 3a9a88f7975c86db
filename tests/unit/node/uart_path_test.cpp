// The serial packet path: the port marks the checksum good, its completion
// is one event exactly 1600 ticks after the send and travels back up to the
// sender, its messages, and records for the serial address never reach the
// radio.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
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
#include "platform/pc/hardware/uart_model.h"
#include "system/AMPromiscuous.h"
#include "system/CrcFilter.h"
#include "system/UARTNoCRCPacketM.h"
#include "system/SecDedEncoding.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

// Checks the serial send path at two levels: one test calls the port directly and takes its
// completion event from the queue, others send through the queue module on started motes.
// Completions and received messages are routed into the shared vectors done and heard by callbacks
// that the fixture puts into the application's function pointers. Each completion keeps the
// message pointer, to check identity, and a copy of the bytes as they were at that moment. The
// fixture saves the pointers it replaces, and TearDown restores them.
struct Done {
  int node;
  KES_MsgPtr msg;
  result_t success;
  int64_t time;
  KES_Msg copy;
};
std::vector<Done> done;
result_t record_done(uint8_t, KES_MsgPtr msg, result_t success) {
  done.push_back({kes_state.current_node, msg, success, kes_state.kes_time, *msg});
  return SUCCESS;
}

// Takes the completions of the other two clients without storing them, so done holds only those
// delivered to the engine slot.
result_t ignore_done(uint8_t, KES_MsgPtr, result_t) { return SUCCESS; }

// The mote that received, with a copy of the message, since the buffer itself goes back to the
// caller.
std::vector<std::pair<int, KES_Msg>> heard;
KES_MsgPtr record_receive(KES_MsgPtr m) {
  heard.emplace_back(kes_state.current_node, *m);
  return m;
}

KES_Msg patterned() {
  KES_Msg m{};
  auto* b = reinterpret_cast<uint8_t*>(&m);
  // Each byte depends on its offset (byte 0 is 0xA0, byte 5 is 0xA5), so a field that is
  // overwritten or moved shows up in a memcmp.
  for (size_t i = 0; i < sizeof m; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return m;
}

class UartPathTest : public SimTest {
 protected:
  int num_nodes() override { return 3; }
  void SetUp() override {
    SimTest::SetUp();
    // Saved by value before anything starts, because the register model is shared by the whole
    // process.
    saved_hardware_ = KESH_pc_hardware;
    // The radio stack as the node image wires it, whatever an earlier test
    // in this process left in place.
    saved_radio_receive_ = KoruHighSpeedRadioM::Radio_receive_wiring;
    saved_radio_send_done_ = KoruHighSpeedRadioM::Radio_sendDone_wiring;
    saved_encode_done_ = SecDedEncoding::Code_encodeDone_wiring;
    saved_decode_done_ = SecDedEncoding::Code_decodeDone_wiring;
    // Received messages go up through the checksum filter and send completions to active messages,
    // while the coder reports back to the radio.
    KoruHighSpeedRadioM::Radio_receive_wiring = CrcFilter::LowerReceive_receive;
    KoruHighSpeedRadioM::Radio_sendDone_wiring = AMPromiscuous::RadioSend_sendDone;
    SecDedEncoding::Code_encodeDone_wiring = KoruHighSpeedRadioM::Code_encodeDone;
    SecDedEncoding::Code_decodeDone_wiring = KoruHighSpeedRadioM::Code_decodeDone;
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_engine_ = Quorl::QueueSendDone_engine;
    saved_bcast_ = Quorl::QueueSendDone_bcast;
    saved_route_ = Quorl::QueueSendDone_route;
    saved_quorl_ = Quorl::AM_receive_quorl;
    // Replaced only after the originals are saved above; the other order would save the test's own
    // callbacks.
    Quorl::QueueSendDone_engine = record_done;
    Quorl::QueueSendDone_bcast = ignore_done;
    Quorl::QueueSendDone_route = ignore_done;
    Quorl::AM_receive_quorl = record_receive;
    use_messaging_image();
    done.clear();
    heard.clear();
  }
  void TearDown() override {
    // The list and its count go back together so that they stay in step.
    Quorl::Orlo_StdControl = Quorl::Orlo_StdControl_image;
    Quorl::Orlo_StdControl_count = Quorl::Orlo_StdControl_image_count;
    Quorl::QueueSendDone_engine = saved_engine_;
    Quorl::QueueSendDone_bcast = saved_bcast_;
    Quorl::QueueSendDone_route = saved_route_;
    Quorl::AM_receive_quorl = saved_quorl_;
    set_rate_value(saved_rate_);
    KoruHighSpeedRadioM::Radio_receive_wiring = saved_radio_receive_;
    KoruHighSpeedRadioM::Radio_sendDone_wiring = saved_radio_send_done_;
    SecDedEncoding::Code_encodeDone_wiring = saved_encode_done_;
    SecDedEncoding::Code_decodeDone_wiring = saved_decode_done_;
    KESH_pc_hardware = saved_hardware_;  // the radio's pin writes land in the shared register model
  }

 private:
  KESH_pc_hardware_t saved_hardware_{};
  KES_MsgPtr (*saved_radio_receive_)(KES_MsgPtr) = nullptr;
  result_t (*saved_radio_send_done_)(KES_MsgPtr, result_t) = nullptr;
  result_t (*saved_encode_done_)(int8_t) = nullptr;
  result_t (*saved_decode_done_)(int8_t, int8_t) = nullptr;
  double saved_rate_ = 0;
  Quorl::QueueSendDone_t saved_engine_ = nullptr;
  Quorl::QueueSendDone_t saved_bcast_ = nullptr;
  Quorl::QueueSendDone_t saved_route_ = nullptr;
  Quorl::AM_receive_t saved_quorl_ = nullptr;
};

TEST_F(UartPathTest, PortMarksTheChecksumGoodAndQueuesOneCompletion1600TicksLater) {
  // The mote is marked on but not started, so the queue holds no start-up events and the send's
  // event is the only one.
  kes_state.moteOn[2] = true;
  kes_set_current_node(2);
  kes_state.kes_time = 777;
  KES_Msg m = patterned();
  KES_Msg expect = m;
  // The checksum is the one field the port may change; the memcmp below covers all the other
  // bytes.
  expect.crc = 1;
  dbg_set(DBG_UART);
  StdoutCapture out;
  EXPECT_EQ(UARTNoCRCPacketM::Send_send(&m), SUCCESS);
  EXPECT_EQ(std::memcmp(&m, &expect, sizeof m), 0) << "only the checksum changes";

  ASSERT_FALSE(queue_is_empty(&kes_state.queue));
  // Popped by hand instead of stepping the simulator, so the event can be inspected before it
  // runs.
  event_t* e = queue_pop_event(&kes_state.queue);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(queue_is_empty(&kes_state.queue)) << "one event per send";
  // Sent at 777, so due at 2377.
  EXPECT_EQ(e->time, 777 + UART_SEND_DELAY);
  EXPECT_EQ(e->mote, 2);
  EXPECT_EQ(e->force, 0);
  EXPECT_EQ(e->pause, 0);
  EXPECT_EQ(e->handle, event_uart_write_handle);
  const auto* d = static_cast<const uart_send_done_data_t*>(e->data);
  ASSERT_NE(d, nullptr);
  // The event carries the caller's pointer, not a copy, so a message must stay alive until its
  // completion has run.
  EXPECT_EQ(d->msg, &m);
  EXPECT_EQ(d->success, SUCCESS);

  // The enqueue line has no line end: the completion's line follows on it.
  kes_state.kes_time = e->time;
  // The clock was set by hand just above because the main loop, which normally advances it, is
  // bypassed here.
  queue_run_event(e);
  EXPECT_EQ(out.take(),
            "2: Enqueueing uart_send_event at 0:0:0.00019425 for mote 2"
            "2: UART: packet transfer complete.\n");
}

TEST_F(UartPathTest, SendThroughTheStackCompletesExactly1600TicksLaterWithChecksumOne) {
  orlo_start_mote(1);
  // Static so that the handler below, which can capture nothing, can reach it.
  static KES_Msg m;
  m = patterned();
  // Sent from an event at an odd time, as a running mote would.
  insert_test_event(1, 12345, [](event_t* e) {
    ASSERT_EQ(QueuedSendM::QueueSendMsg_send(AM_QUORLMSG, KES_UART_ADDR, 7, &m), SUCCESS);
    event_release(e);
  });
  dbg_set(DBG_UART);
  std::string text;
  {
    // The capture ends with this block, so failure messages from the checks below go to the real
    // output.
    StdoutCapture out;
    // Stops at the first completion; the limit of 100000 ticks ends the loop if none comes.
    while (done.empty() && kes_state.kes_time < 100000 && sim_step()) {
    }
    text = out.take();
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].node, 1);
  EXPECT_EQ(done[0].msg, &m);
  EXPECT_EQ(done[0].success, SUCCESS);
  // 12345 + 1600 is 13945: the layers above the port add no simulated time.
  EXPECT_EQ(done[0].time, 12345 + 1600);
  // 12345 ticks at 4000000 per second are 0.00308625 s. Only this line is searched for, so other
  // serial output does not matter.
  EXPECT_NE(text.find("1: Enqueueing uart_send_event at 0:0:0.00308625 for mote 1"), std::string::npos) << text;

  // Stamped by active messages, cleared by the queue, checksum marked good;
  // the payload and the rest travel unchanged.
  KES_Msg expect = patterned();
  expect.addr = KES_UART_ADDR;
  expect.type = AM_QUORLMSG;
  expect.group = KES_AM_GROUP;
  expect.length = 7;
  expect.ack = 0;
  expect.crc = 1;
  // Compares the copy taken at completion, so later changes to m could not affect the result.
  EXPECT_EQ(std::memcmp(&done[0].copy, &expect, sizeof expect), 0);
}

TEST_F(UartPathTest, ControlOperationsEachPrintTheirMessageAndSucceed) {
  struct Case {
    result_t (*op)();
    const char* line;
  };
  const Case cases[] = {
      {UARTNoCRCPacketM::Control_init, "1: UART initialized.\n"},
      {UARTNoCRCPacketM::Control_start, "1: UART started.\n"},
      {UARTNoCRCPacketM::Control_stop, "1: UART stopped.\n"},
  };
  kes_set_current_node(1);
  // Each operation runs twice: once with only the boot class enabled, when it must print its line,
  // and once with every other class enabled, when it must print nothing. Together they tie the
  // line to the boot class.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dbg_set(DBG_BOOT);
    {
      StdoutCapture out;
      EXPECT_EQ(c.op(), SUCCESS);
      EXPECT_EQ(out.take(), c.line);
    }
    dbg_set(DBG_ALL & ~DBG_BOOT);
    StdoutCapture out;
    EXPECT_EQ(c.op(), SUCCESS);
    EXPECT_EQ(out.take(), "");
  }
}

TEST_F(UartPathTest, RecordForTheSerialAddressNeverReachesTheRadio) {
  orlo_start_mote(0);
  orlo_start_mote(1);
  (void)AMPromiscuous::CommControl_setPromiscuous(true);  // mote 1 hears everything
  auto send_from_0 = [](KES_Msg& m, uint16_t addr) {
    // Starting mote 1 left it as the current node, so the sender has to be selected before each
    // send.
    kes_set_current_node(0);
    ASSERT_EQ(QueuedSendM::QueueSendMsg_send(AM_QUORLMSG, addr, 5, &m), SUCCESS);
  };
  KES_Msg to_port = patterned();
  send_from_0(to_port, KES_UART_ADDR);
  const auto& radio = KoruHighSpeedRadioM::vars[0];
  // The radio state is checked after every step, since a transmission that began and ended within
  // the run would not show at the end. The run goes on far past the completion at 1600.
  while (kes_state.kes_time < 400000 && sim_step()) {
    ASSERT_EQ(radio.send_state, 0) << "at " << kes_state.kes_time;
    ASSERT_EQ(radio.state, KoruHighSpeedRadioM::IDLE_STATE) << "at " << kes_state.kes_time;
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].node, 0);
  // The send happened at time 0, before any step.
  EXPECT_EQ(done[0].time, 1600);
  EXPECT_TRUE(heard.empty()) << "mote 1 heard the serial record";

  // The same record to the broadcast address is heard: the listener works.
  KES_Msg to_all = patterned();
  // Without this second send, an empty heard list would also fit a listener that receives nothing
  // at all.
  send_from_0(to_all, KES_BCAST_ADDR);
  // done already holds the serial completion, so a size of two means that the broadcast has
  // completed as well.
  while (done.size() < 2 && kes_state.kes_time < 2000000 && sim_step()) {
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, 1);
  EXPECT_EQ(heard[0].second.addr, KES_BCAST_ADDR);
}

}  // namespace
