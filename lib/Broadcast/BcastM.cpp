/*
 * Floods broadcasts through the network: an accepted record is copied into a small per-mote ring
 * if there is room, queued for rebroadcast and then passed to the application. A number not above
 * the mote's count is ignored, which ends the flood. The ring's head moves when QueuedSendM takes
 * a copy and its tail when that copy's completion comes back, because the queue holds only a
 * pointer and the slot must stay unchanged until then.
 */
#include "lib/Broadcast/BcastM.h"

#include <algorithm>
#include <cstring>

#include "system/NodeImage.h"
#include "lib/Queue/QueuedSendM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/AMPromiscuous.h"

namespace BcastM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

uint8_t next(uint8_t i) { return static_cast<uint8_t>((i + 1) % FWD_QUEUE_SIZE); }

int16_t seqno_of(const KES_Msg* m) {
  const auto* b = reinterpret_cast<const uint8_t*>(m->data);
  return static_cast<int16_t>(b[0] | (b[1] << 8));
}

// With a count of 3, number 4 is accepted and the count becomes 4; a second copy of 4 then gives a
// difference of 0 and is refused.
bool newBcast(int16_t proposed) {
  Vars& v = self();
  if (static_cast<int>(proposed) - static_cast<int>(v.BcastSeqno) > 0) {
    v.BcastSeqno++;
    return true;
  }
  return false;
}

void FwdBcast(const KES_Msg* received, uint8_t len, uint8_t id) {
  Vars& v = self();
  // One slot stays unused to tell a full ring from an empty one, so at most three copies wait.
  // When full, the application still gets the record.
  if (next(v.iFwdBufHead) == v.iFwdBufTail) return;
  KES_Msg& copy = v.FwdBuffer[v.iFwdBufHead];
  // A length beyond the data field can only come from the front end; the
  // copy never runs past the record.
  std::memcpy(copy.data, received->data, std::min<size_t>(len, DATA_LENGTH));
  dbg(DBG_USR1, "Bcast: FwdMsg (seqno 0x%x)\n", static_cast<int>(seqno_of(&copy)));
  if (QueuedSendM::QueueSendMsg_send(id, KES_BCAST_ADDR, len, &copy) == SUCCESS) v.iFwdBufHead = next(v.iFwdBufHead);
}

}  // namespace

result_t StdControl_init() {
  Vars& v = self();
  v.iFwdBufHead = 0;
  v.iFwdBufTail = 0;
  v.BcastSeqno = 0;
  const result_t queue = QueuedSendM::StdControl_init();
  const result_t am = AMPromiscuous::Control_init();
  return rcombine(queue, am);
}

result_t StdControl_start() {
  const result_t queue = QueuedSendM::StdControl_start();
  const result_t am = AMPromiscuous::Control_start();
  return rcombine(queue, am);
}

result_t StdControl_stop() {
  const result_t queue = QueuedSendM::StdControl_stop();
  const result_t am = AMPromiscuous::Control_stop();
  return rcombine(queue, am);
}

KES_MsgPtr ReceiveMsg_receive(uint8_t id, KES_MsgPtr msg) {
  const int16_t seqno = seqno_of(msg);
  const auto payloadLen = static_cast<uint16_t>(msg->length >= BCAST_HEADER_LENGTH ? msg->length - BCAST_HEADER_LENGTH : 0);
  dbg(DBG_USR2, "Bcast: Msg rcvd, seq 0x%02x\n", static_cast<int>(seqno));
  if (newBcast(seqno)) {
    // The copy is taken first, so nothing the application does to the record alters what is
    // rebroadcast.
    FwdBcast(msg, msg->length, id);
    (void)NodeImage::Bcast_receive(id, msg, reinterpret_cast<uint8_t*>(msg->data) + BCAST_HEADER_LENGTH,
                                       payloadLen);
  }
  return msg;
}

result_t SendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  (void)id;
  (void)success;
  Vars& v = self();
  if (msg == &v.FwdBuffer[v.iFwdBufTail]) v.iFwdBufTail = next(v.iFwdBufTail);
  return SUCCESS;
}

}  // namespace BcastM
