// The send queue on a started mote: its capacity, the order in which records
// reach active messages and complete, the completion fan-out to the senders,
// the service task it posts, and how it carries on after active messages
// refuse its head record or the task ring is full.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "lib/Queue/QueuedSendM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "system/AMPromiscuous.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMote = 1;

struct Done {
  const char* sender;
  KES_MsgPtr msg;
  result_t success;
  int64_t time;
  bool am_busy;  // active messages' send state when the sender is told
};
std::vector<Done> done;
// Runs once, inside the engine's next sendDone.
std::function<void(KES_MsgPtr)> on_engine_done;

constexpr char kEngine[] = "engine";
constexpr char kBcast[] = "bcast";
constexpr char kRoute[] = "route";

template <const char* Name>
result_t record_done(uint8_t, KES_MsgPtr msg, result_t success) {
  done.push_back({Name, msg, success, kes_state.kes_time, AMPromiscuous::vars[kes_state.current_node].state});
  if (Name == kEngine && on_engine_done) {
    auto once = std::move(on_engine_done);  // one-shot
    on_engine_done = nullptr;
    once(msg);
  }
  return SUCCESS;
}

void no_op_task() {}

int pending_tasks() {
  int n = 0;
  for (const auto& slot : KESH_queue) n += slot.tp != nullptr;
  return n;
}

void fill_task_ring() {
  while (KES_post(no_op_task)) {
  }
}

void drain_tasks() {
  while (KESH_run_next_task()) {
  }
}

class QueuedSendTest : public SimTest {
 protected:
  int num_nodes() override { return 3; }
  void SetUp() override {
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_engine_ = Quorl::QueueSendDone_engine;
    saved_bcast_ = Quorl::QueueSendDone_bcast;
    saved_route_ = Quorl::QueueSendDone_route;
    Quorl::QueueSendDone_engine = record_done<kEngine>;
    Quorl::QueueSendDone_bcast = record_done<kBcast>;
    Quorl::QueueSendDone_route = record_done<kRoute>;
    fresh();
  }
  // A new simulator with kMote started (and current), nothing recorded.
  void fresh() {
    SimTest::SetUp();
    done.clear();
    on_engine_done = nullptr;
    handed_.clear();
    use_messaging_image();
    orlo_start_mote(kMote);
  }
  void TearDown() override {
    Quorl::Orlo_StdControl = Quorl::Orlo_StdControl_image;
    Quorl::Orlo_StdControl_count = Quorl::Orlo_StdControl_image_count;
    Quorl::QueueSendDone_engine = saved_engine_;
    Quorl::QueueSendDone_bcast = saved_bcast_;
    Quorl::QueueSendDone_route = saved_route_;
    on_engine_done = nullptr;
    set_rate_value(saved_rate_);
  }

  static QueuedSendM::Vars& q() { return QueuedSendM::vars[kMote]; }
  static AMPromiscuous::Vars& am() { return AMPromiscuous::vars[kMote]; }

  static result_t queue(KES_Msg& m, uint16_t addr = KES_UART_ADDR, uint8_t id = AM_QUORLMSG, uint8_t length = 4) {
    kes_set_current_node(kMote);
    return QueuedSendM::QueueSendMsg_send(id, addr, length, &m);
  }

  // The engine's completions, in order.
  static std::vector<Done> engine_done() {
    std::vector<Done> r;
    for (const auto& d : done) {
      if (d.sender == kEngine) r.push_back(d);
    }
    return r;
  }

  // Steps the simulation until the engine has seen `n` completions, noting
  // each record active messages take on and the ack byte it has then.
  bool run_until_done(size_t n, int64_t limit = 200000) {
    const int64_t end = kes_state.kes_time + limit;
    while (engine_done().size() < n) {
      if (kes_state.kes_time > end) return false;
      drain_tasks();  // what the next pass would run first
      note_handed();
      if (engine_done().size() >= n) break;
      if (!sim_step()) return false;
    }
    return true;
  }
  void note_handed() {
    if (am().state && (handed_.empty() || handed_.back().msg != am().buffer)) {
      handed_.push_back({am().buffer, kes_state.kes_time, am().buffer->ack});
    }
  }

  struct Handed {
    KES_MsgPtr msg;
    int64_t time;
    uint8_t ack;
  };
  std::vector<Handed> handed_;

 private:
  double saved_rate_ = 0;
  Quorl::QueueSendDone_t saved_engine_ = nullptr;
  Quorl::QueueSendDone_t saved_bcast_ = nullptr;
  Quorl::QueueSendDone_t saved_route_ = nullptr;
};

TEST_F(QueuedSendTest, ThirtyOneRecordsWaitAtMostAndOneCompletionFreesASlot) {
  KES_Msg recs[33]{};
  for (int i = 0; i < 31; ++i) ASSERT_EQ(queue(recs[i]), SUCCESS) << i;
  dbg_set(DBG_USR2);
  {
    StdoutCapture out;
    EXPECT_EQ(queue(recs[31]), FAIL);
    EXPECT_EQ(out.take(), "1: QueuedSend: queue msg enq 31 deq 0\n1: QueuedSend: queue is full!\n");
  }
  dbg_set(DBG_NONE);
  EXPECT_EQ(q().enqueue_next, 31);
  EXPECT_EQ(q().dequeue_next, 0);

  // A sender queuing from inside its sendDone still finds the queue full:
  // the completed record leaves only after the senders have been told.
  result_t inside = SUCCESS;
  on_engine_done = [&](KES_MsgPtr) {
    inside = QueuedSendM::QueueSendMsg_send(AM_QUORLMSG, KES_UART_ADDR, 4, &recs[32]);
  };
  ASSERT_TRUE(run_until_done(1));
  EXPECT_EQ(inside, FAIL);
  EXPECT_EQ(engine_done()[0].msg, &recs[0]);
  EXPECT_EQ(queue(recs[31]), SUCCESS) << "one slot is free again";
  EXPECT_EQ(queue(recs[32]), FAIL) << "and only one";

  ASSERT_TRUE(run_until_done(32, 32 * 1600 + 1600));
  const auto order = engine_done();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(order[i].msg, &recs[i]) << i;
    EXPECT_EQ(order[i].success, SUCCESS);
  }
}

TEST_F(QueuedSendTest, RecordsGoToActiveMessagesOneAfterAnotherInQueueOrder) {
  KES_Msg a{}, b{}, c{};
  a.ack = b.ack = c.ack = 9;  // left over from an earlier transmission
  ASSERT_EQ(queue(a, KES_UART_ADDR, AM_QUORLMSG), SUCCESS);
  ASSERT_EQ(queue(b, KES_UART_ADDR, AM_MULTIHOPMSG), SUCCESS);
  ASSERT_EQ(queue(c, KES_UART_ADDR, AM_QUORLCMDMSG), SUCCESS);
  EXPECT_EQ(a.ack, 0);
  ASSERT_TRUE(run_until_done(3));

  // Each record is handed over only once the one before it has completed,
  // and each completes one serial transfer (1600 ticks) later.
  ASSERT_EQ(handed_.size(), 3u);
  const KES_MsgPtr expect[] = {&a, &b, &c};
  const auto order = engine_done();
  ASSERT_EQ(order.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handed_[i].msg, expect[i]);
    EXPECT_EQ(handed_[i].ack, 0) << "ack is cleared before active messages see the record";
    EXPECT_EQ(handed_[i].time, 1600 * i);
    EXPECT_EQ(order[i].msg, expect[i]);
    EXPECT_EQ(order[i].time, 1600 * (i + 1));
    EXPECT_EQ(order[i].success, SUCCESS);
    EXPECT_FALSE(order[i].am_busy) << "active messages are idle again before the senders are told";
    if (i > 0) {
      EXPECT_GE(handed_[i].time, order[i - 1].time);
    }
  }
  EXPECT_EQ(a.group, KES_AM_GROUP);
  EXPECT_EQ(b.type, AM_MULTIHOPMSG);
  EXPECT_EQ(c.length, 4);

  // Every completion reaches the engine and the flooding component; the
  // route estimator hears only its own type.
  std::vector<std::string> heard;
  for (const auto& d : done) heard.push_back(std::string(d.sender) + (d.msg == &a ? "a" : d.msg == &b ? "b" : "c"));
  EXPECT_EQ(heard, (std::vector<std::string>{"enginea", "bcasta", "engineb", "bcastb", "routeb", "enginec",
                                             "bcastc"}));
  EXPECT_EQ(q().dequeue_next, 3);
  EXPECT_EQ(q().enqueue_next, 3);
}

TEST_F(QueuedSendTest, RefusedRecordsAreNotQueued) {
  struct Case {
    uint8_t length;
    bool null_record;
    result_t result;
    const char* message;
  };
  const Case cases[] = {
      {29, false, SUCCESS, "1: QueuedSend: Successfully queued msg to 0x7e, enq 1, deq 0\n"},
      {30, false, FAIL, "1: QueuedSend: message too long to send!\n"},
      {255, false, FAIL, "1: QueuedSend: message too long to send!\n"},
      {4, true, FAIL, "1: QueuedSend: No storage allocated!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.null_record ? " null" : ""));
    fresh();
    KES_Msg m{};
    m.ack = 3;
    dbg_set(DBG_USR2);
    StdoutCapture out;
    EXPECT_EQ(QueuedSendM::QueueSendMsg_send(AM_QUORLMSG, KES_UART_ADDR, c.length, c.null_record ? nullptr : &m),
              c.result);
    EXPECT_EQ(out.take(), std::string("1: QueuedSend: queue msg enq 0 deq 0\n") + c.message);
    dbg_set(DBG_NONE);
    EXPECT_EQ(q().enqueue_next, c.result == SUCCESS ? 1 : 0);
    EXPECT_EQ(pending_tasks(), c.result == SUCCESS ? 1 : 0);
    if (c.result == FAIL) {
      EXPECT_EQ(m.ack, 3) << "a refused record is left alone";
    }
  }
}

TEST_F(QueuedSendTest, FailedCompletionReachesTheSenderAndLeavesTheQueue) {
  // The radio already holds another record, so it refuses the queue's and
  // active messages report the send done with FAIL at once.
  KES_Msg foreign{};
  ASSERT_EQ(KoruHighSpeedRadioM::Send_send(&foreign), SUCCESS);
  KES_Msg a{}, b{};
  ASSERT_EQ(queue(a, 2), SUCCESS);
  ASSERT_EQ(queue(b, KES_UART_ADDR), SUCCESS);
  drain_tasks();
  auto order = engine_done();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].msg, &a);
  EXPECT_EQ(order[0].success, FAIL);
  EXPECT_EQ(q().msgqueue[0].pMsg, nullptr);
  EXPECT_EQ(q().dequeue_next, 1);
  EXPECT_EQ(am().buffer, &b) << "the next record follows at once";

  ASSERT_TRUE(run_until_done(2));
  order = engine_done();
  EXPECT_EQ(order[1].msg, &b);
  EXPECT_EQ(order[1].success, SUCCESS);
  EXPECT_EQ(order[1].time, 1600);
}

TEST_F(QueuedSendTest, IdleQueuePostsOneServiceTaskBusyQueueNone) {
  ASSERT_EQ(pending_tasks(), 0);
  KES_Msg recs[4]{};
  ASSERT_EQ(queue(recs[0]), SUCCESS);
  EXPECT_EQ(pending_tasks(), 1);
  ASSERT_EQ(queue(recs[1]), SUCCESS);
  ASSERT_EQ(queue(recs[2]), SUCCESS);
  EXPECT_EQ(pending_tasks(), 1) << "a service task is already pending";
  ASSERT_TRUE(KESH_run_next_task());  // the service task: active messages take the head
  EXPECT_EQ(am().buffer, &recs[0]);
  EXPECT_EQ(pending_tasks(), 1);  // active messages' send task
  ASSERT_EQ(queue(recs[3]), SUCCESS);
  EXPECT_EQ(pending_tasks(), 1) << "a record is in flight";
  EXPECT_FALSE(q().fQueueIdle);

  ASSERT_TRUE(run_until_done(4));
  drain_tasks();  // the service task that finds the queue empty
  EXPECT_TRUE(q().fQueueIdle);
  KES_Msg again{};
  ASSERT_EQ(queue(again), SUCCESS);
  EXPECT_EQ(pending_tasks(), 1) << "idle again: the next record restarts the service";
}

TEST_F(QueuedSendTest, CompletionForARecordNotAtTheHeadIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    bool busy;           // a record is in flight
    bool null_record;    // the completion names no record
  };
  const Case cases[] = {
      {"empty queue, stranger", false, false},
      {"empty queue, null", false, true},
      {"busy queue, stranger", true, false},
      {"busy queue, null", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    KES_Msg head{}, stranger{};
    if (c.busy) {
      ASSERT_EQ(queue(head), SUCCESS);
      drain_tasks();
    }
    const QueuedSendM::Vars before = q();
    const int tasks = pending_tasks();
    EXPECT_EQ(QueuedSendM::SerialSendMsg_sendDone(AM_QUORLMSG, c.null_record ? nullptr : &stranger, SUCCESS), FAIL);
    EXPECT_TRUE(done.empty()) << "no sender is told";
    EXPECT_EQ(pending_tasks(), tasks);
    EXPECT_EQ(q().enqueue_next, before.enqueue_next);
    EXPECT_EQ(q().dequeue_next, before.dequeue_next);
    EXPECT_EQ(q().fQueueIdle, before.fQueueIdle);
    for (int i = 0; i < QueuedSendM::MESSAGE_QUEUE_SIZE; ++i) {
      EXPECT_EQ(q().msgqueue[i].pMsg, before.msgqueue[i].pMsg) << i;
    }
    // The queue still works.
    KES_Msg next{};
    ASSERT_EQ(queue(next), SUCCESS);
    ASSERT_TRUE(run_until_done(c.busy ? 2 : 1));
    EXPECT_EQ(engine_done().back().msg, &next);
  }
}

// ---- Resuming after a refusal ---------------------------------------------

TEST_F(QueuedSendTest, RefusedHeadIsSentFirstAfterTheNextCompletionActiveMessagesReport) {
  // Active messages are busy with a record that did not come through the queue.
  KES_Msg foreign{};
  ASSERT_EQ(AMPromiscuous::SendMsg_send(AM_QUORLMSG, KES_UART_ADDR, 2, &foreign), SUCCESS);
  KES_Msg a{}, b{};
  ASSERT_EQ(queue(a), SUCCESS);
  ASSERT_EQ(queue(b), SUCCESS);
  dbg_set(DBG_USR2);
  std::string text;
  {
    StdoutCapture out;
    drain_tasks();
    text = out.take();
  }
  dbg_set(DBG_NONE);
  EXPECT_NE(text.find("1: QueuedSend: send request failed. stuck in queue\n"), std::string::npos) << text;
  EXPECT_EQ(q().msgqueue[q().dequeue_next].pMsg, &a) << "the refused record stays at the head";

  ASSERT_TRUE(run_until_done(2));
  const auto order = engine_done();
  EXPECT_EQ(order[0].msg, &a);
  EXPECT_EQ(order[0].time, 3200) << "sent when the foreign record completed at 1600";
  EXPECT_EQ(order[1].msg, &b);
  EXPECT_EQ(order[1].time, 4800);
}

TEST_F(QueuedSendTest, RefusedHeadIsSentFirstWhenTheNextRecordIsQueued) {
  am().state = true;  // active messages busy, and no completion of theirs will come
  KES_Msg a{}, b{};
  ASSERT_EQ(queue(a), SUCCESS);
  drain_tasks();
  EXPECT_TRUE(q().fQueueIdle) << "the refusal leaves the queue ready to restart";
  am().state = false;
  sim_run_until(kes_state.kes_time + 5000);
  EXPECT_TRUE(done.empty()) << "nothing retries on its own";

  ASSERT_EQ(queue(b), SUCCESS);
  ASSERT_TRUE(run_until_done(2));
  const auto order = engine_done();
  EXPECT_EQ(order[0].msg, &a);
  EXPECT_EQ(order[1].msg, &b);
}

TEST_F(QueuedSendTest, FullTaskRingWhenQueuingLeavesTheRecordForTheNextSend) {
  fill_task_ring();
  KES_Msg a{}, b{};
  ASSERT_EQ(queue(a), SUCCESS) << "the record is queued even though the service could not be posted";
  EXPECT_TRUE(q().fQueueIdle);
  sim_run_until(kes_state.kes_time + 5000);
  EXPECT_TRUE(done.empty());

  ASSERT_EQ(queue(b), SUCCESS);
  ASSERT_TRUE(run_until_done(2));
  const auto order = engine_done();
  EXPECT_EQ(order[0].msg, &a);
  EXPECT_EQ(order[1].msg, &b);
}

TEST_F(QueuedSendTest, FullTaskRingAtACompletionLeavesTheNextRecordForTheNextSend) {
  KES_Msg a{}, b{}, c{};
  ASSERT_EQ(queue(a), SUCCESS);
  ASSERT_EQ(queue(b), SUCCESS);
  on_engine_done = [](KES_MsgPtr) { fill_task_ring(); };
  ASSERT_TRUE(run_until_done(1));
  EXPECT_TRUE(q().fQueueIdle);
  EXPECT_EQ(q().msgqueue[q().dequeue_next].pMsg, &b);
  sim_run_until(kes_state.kes_time + 5000);
  EXPECT_EQ(engine_done().size(), 1u) << "b waits";

  ASSERT_EQ(queue(c), SUCCESS);
  ASSERT_TRUE(run_until_done(3));
  const auto order = engine_done();
  EXPECT_EQ(order[1].msg, &b);
  EXPECT_EQ(order[2].msg, &c);
}

}  // namespace
