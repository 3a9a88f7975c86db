// BcastM: floods commands through the network. A broadcast whose sequence
// number is newer than the count of broadcasts accepted is rebroadcast to
// all neighbours and then handed to the application; older or repeated ones
// end the flood.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/kes.h"

namespace BcastM {

constexpr int FWD_QUEUE_SIZE = 4;
constexpr uint8_t BCAST_HEADER_LENGTH = 2;  // the sequence number before the payload

struct Vars {
  int16_t BcastSeqno;
  KES_Msg FwdBuffer[FWD_QUEUE_SIZE];
  uint8_t iFwdBufHead;
  uint8_t iFwdBufTail;
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
KES_MsgPtr ReceiveMsg_receive(uint8_t id, KES_MsgPtr msg);
result_t SendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);

}  // namespace BcastM
