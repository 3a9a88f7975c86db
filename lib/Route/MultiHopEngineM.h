// MultiHopEngineM: moves data packets hop by hop towards node 0. Wraps the
// application's payload in the multi-hop header, asks route selection for
// the next hop and queues the record; forwards packets addressed to this
// mote by buffer exchange: the received record stays in the engine until it
// has been sent on, and the radio gets a free record of the engine's pool.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/kes.h"

namespace MultiHopEngineM {

constexpr int FWD_QUEUE_SIZE = 16;

struct Vars {
  KES_Msg FwdBuffers[FWD_QUEUE_SIZE];
  KES_MsgPtr FwdBufList[FWD_QUEUE_SIZE];
  uint8_t iFwdBufHead;
  uint8_t iFwdBufTail;
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
void* Send_getBuffer(uint8_t id, KES_MsgPtr msg, uint16_t* length);
result_t Send_send(uint8_t id, KES_MsgPtr msg, uint16_t payloadLen);
KES_MsgPtr ReceiveMsg_receive(uint8_t id, KES_MsgPtr msg);
result_t SendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);
uint16_t RouteControl_getParent();

}  // namespace MultiHopEngineM
