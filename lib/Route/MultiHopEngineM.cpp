/*
 * Sends the mote's own packets and forwards those of others, using MultiHopLEPSM for the next hop
 * and QueuedSendM for the sending. Received records addressed to this mote go to the application's
 * intercept, which decides whether they are forwarded; the rest only feed the route statistics.
 * FwdBufList is a ring of record pointers: slots from tail up to head hold records still queued,
 * the others hold free ones to trade for a received record.
 */
#include "lib/Route/MultiHopEngineM.h"

#include "system/NodeImage.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/AMPromiscuous.h"

namespace MultiHopEngineM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

uint8_t next(uint8_t i) { return static_cast<uint8_t>((i + 1) % FWD_QUEUE_SIZE); }

// Returns the record the caller may reuse: msg itself when it could not be forwarded, otherwise a
// free one from the ring.
KES_MsgPtr mForward(KES_MsgPtr msg, uint8_t id) {
  Vars& v = self();
  // Tested before route selection, which rewrites the header and can use up a sequence number.
  if (next(v.iFwdBufHead) == v.iFwdBufTail) return msg;
  if (MultiHopLEPSM::RouteSelect_selectRoute(msg, id) == FAIL) return msg;
  if (QueuedSendM::QueueSendMsg_send(id, msg->addr, msg->length, msg) == FAIL) return msg;
  KES_MsgPtr free_buffer = v.FwdBufList[v.iFwdBufHead];
  v.FwdBufList[v.iFwdBufHead] = msg;
  v.iFwdBufHead = next(v.iFwdBufHead);
  return free_buffer;
}

}  // namespace

result_t StdControl_init() {
  Vars& v = self();
  for (int n = 0; n < FWD_QUEUE_SIZE; ++n) v.FwdBufList[n] = &v.FwdBuffers[n];
  v.iFwdBufHead = 0;
  v.iFwdBufTail = 0;
  (void)AMPromiscuous::Control_init();
  const result_t queue = QueuedSendM::StdControl_init();
  const result_t route = MultiHopLEPSM::StdControl_init();
  return rcombine(queue, route);
}

result_t StdControl_start() {
  (void)AMPromiscuous::Control_start();
  const result_t queue = QueuedSendM::StdControl_start();
  const result_t route = MultiHopLEPSM::StdControl_start();
  (void)rcombine(queue, route);
  // Promiscuous reception supplies the packets addressed to other motes that ReceiveMsg_receive
  // passes to Snoop_intercept.
  return AMPromiscuous::CommControl_setPromiscuous(true);
}

result_t StdControl_stop() {
  const result_t queue = QueuedSendM::StdControl_stop();
  const result_t route = MultiHopLEPSM::StdControl_stop();
  (void)rcombine(queue, route);
  return AMPromiscuous::Control_stop();
}

void* Send_getBuffer(uint8_t id, KES_MsgPtr msg, uint16_t* length) {
  (void)id;
  *length = MULTIHOP_PAYLOAD_LENGTH;
  return multihop::payload(msg);
}

result_t Send_send(uint8_t id, KES_MsgPtr msg, uint16_t payloadLen) {
  const uint32_t total = uint32_t{payloadLen} + MULTIHOP_HEADER_LENGTH;  // no wrap for huge lengths
  if (total > DATA_LENGTH) return FAIL;
  (void)MultiHopLEPSM::RouteSelect_initializeFields(msg, id);
  // Needs the fields set just before: they mark the packet as the mote's own and give it a hop
  // count that passes the selection test.
  if (MultiHopLEPSM::RouteSelect_selectRoute(msg, id) == FAIL) return FAIL;
  return QueuedSendM::QueueSendMsg_send(id, msg->addr, static_cast<uint8_t>(total), msg);
}

KES_MsgPtr ReceiveMsg_receive(uint8_t id, KES_MsgPtr msg) {
  // A record too short for the multi-hop header (only the front end can
  // inject one) carries no packet of this type: it is dropped.
  if (msg->length < MULTIHOP_HEADER_LENGTH) return msg;
  const auto payloadLen = static_cast<uint16_t>(msg->length - MULTIHOP_HEADER_LENGTH);
  void* payload = multihop::payload(msg);
  if (msg->addr == KES_LOCAL_ADDRESS) {
    if (NodeImage::MultiHopEngine_intercept(id, msg, payload, payloadLen) == SUCCESS) msg = mForward(msg, id);
  } else {
    (void)MultiHopLEPSM::Snoop_intercept(id, msg, payload, payloadLen);
  }
  return msg;
}

result_t SendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  Vars& v = self();
  // The queue completes records in order, so a forwarded one can only be the tail. Its slot keeps
  // the pointer, which is now free for the next exchange.
  if (msg == v.FwdBufList[v.iFwdBufTail]) {
    v.iFwdBufTail = next(v.iFwdBufTail);
  } else {
    (void)NodeImage::MultiHopEngine_sendDone(id, msg, success);
  }
  return SUCCESS;
}

uint16_t RouteControl_getParent() { return MultiHopLEPSM::RouteControl_getParent(); }

}  // namespace MultiHopEngineM
