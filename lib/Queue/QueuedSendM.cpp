#include "lib/Queue/QueuedSendM.h"

#include "system/NodeImage.h"
#include "platform/pc/hardware/NoLeds.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/AMPromiscuous.h"
#include "system/sched.h"

namespace QueuedSendM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

uint16_t next_slot(uint16_t i) { return static_cast<uint16_t>((i + 1) % MESSAGE_QUEUE_SIZE); }

void QueueServiceTask() {
  Vars& v = self();
  _msgq_entry& head = v.msgqueue[v.dequeue_next];
  if (head.pMsg == nullptr) {
    v.fQueueIdle = true;
    return;
  }
  (void)NoLeds::Leds_greenToggle();
  dbg(DBG_USR2, "QueuedSend: sending msg (0x%x)\n", v.dequeue_next);
  if (AMPromiscuous::SendMsg_send(head.id, head.address, head.length, head.pMsg) == FAIL) {
    dbg(DBG_USR2, "QueuedSend: send request failed. stuck in queue\n");
    // The head stays where it is; the next record queued, or the next
    // completion seen, starts the service again, so the queue resumes in
    // order instead of holding its records for the rest of the run.
    v.fQueueIdle = true;
  }
}

void start_service() {
  Vars& v = self();
  if (!v.fQueueIdle) return;
  v.fQueueIdle = false;
  if (!KES_post(QueueServiceTask)) v.fQueueIdle = true;  // tried again at the next send
}

}  // namespace

result_t StdControl_init() {
  Vars& v = self();
  for (auto& e : v.msgqueue) {
    e.length = 0;
    e.pMsg = nullptr;
  }
  v.retransmit = false;
  v.enqueue_next = 0;
  v.dequeue_next = 0;
  v.fQueueIdle = true;
  return SUCCESS;
}

result_t StdControl_start() { return SUCCESS; }
result_t StdControl_stop() { return SUCCESS; }

result_t QueueSendMsg_send(uint8_t id, uint16_t address, uint8_t length, KES_MsgPtr msg) {
  Vars& v = self();
  dbg(DBG_USR2, "QueuedSend: queue msg enq %d deq %d\n", v.enqueue_next, v.dequeue_next);
  if (next_slot(v.enqueue_next) == v.dequeue_next) {
    dbg(DBG_USR2, "QueuedSend: queue is full!\n");
    return FAIL;
  }
  if (length > DATA_LENGTH) {
    dbg(DBG_USR2, "QueuedSend: message too long to send!\n");
    return FAIL;
  }
  if (msg == nullptr) {
    dbg(DBG_USR2, "QueuedSend: No storage allocated!\n");
    return FAIL;
  }
  _msgq_entry& e = v.msgqueue[v.enqueue_next];
  e.address = address;
  e.length = length;
  e.id = id;
  e.xmit_count = 0;
  e.pMsg = msg;
  msg->ack = 0;
  v.enqueue_next = next_slot(v.enqueue_next);
  dbg(DBG_USR2, "QueuedSend: Successfully queued msg to 0x%x, enq %d, deq %d\n", address, v.enqueue_next,
      v.dequeue_next);
  start_service();
  return SUCCESS;
}

result_t SerialSendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  Vars& v = self();
  // An empty head slot holds no record, so no completion, not even one
  // naming no record, matches it.
  if (msg == nullptr || msg != v.msgqueue[v.dequeue_next].pMsg) {
    if (v.msgqueue[v.dequeue_next].pMsg != nullptr) start_service();
    return FAIL;
  }
  (void)NodeImage::QueuedSend_sendDone(id, msg, success);
  v.msgqueue[v.dequeue_next].pMsg = nullptr;
  dbg(DBG_USR2, "qent %d dequeued.\n", v.dequeue_next);
  v.dequeue_next = next_slot(v.dequeue_next);
  if (!KES_post(QueueServiceTask)) v.fQueueIdle = true;
  return SUCCESS;
}

}  // namespace QueuedSendM
