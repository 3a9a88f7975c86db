// QueuedSendM: a per-mote first-in, first-out queue in front of active
// messages, which take one record at a time. Every sender of the mote hears
// every completion and recognises its own record by pointer. The queue holds
// the callers' record pointers only; it copies and allocates nothing.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/kes.h"

namespace QueuedSendM {

constexpr int MESSAGE_QUEUE_SIZE = 32;

struct _msgq_entry {
  uint16_t address;
  uint8_t length;
  uint8_t id;
  uint8_t xmit_count;
  KES_MsgPtr pMsg;  // null: free slot
};

struct Vars {
  _msgq_entry msgqueue[MESSAGE_QUEUE_SIZE];
  uint16_t enqueue_next;
  uint16_t dequeue_next;
  bool retransmit;
  bool fQueueIdle;
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t QueueSendMsg_send(uint8_t id, uint16_t address, uint8_t length, KES_MsgPtr msg);
// Completion from active messages.
result_t SerialSendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);

}  // namespace QueuedSendM
