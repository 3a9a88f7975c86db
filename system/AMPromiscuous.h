// AMPromiscuous: the active-message layer. Stamps outgoing records and sends
// one at a time, through the radio or, for the serial address, the serial
// port; accepts received records of its own group that are addressed to the
// mote or broadcast (every record in promiscuous mode) and whose checksum is
// good, and dispatches each by its type.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/kes.h"

namespace AMPromiscuous {

struct Vars {
  bool state;  // a send is in progress
  KES_MsgPtr buffer;
  uint16_t lastCount;
  uint16_t counter;
  bool promiscuous_mode;
  bool crc_check;
};
extern Vars vars[KESNODES];

result_t Control_init();
result_t Control_start();
result_t Control_stop();
result_t SendMsg_send(uint8_t type, uint16_t addr, uint8_t length, KES_MsgPtr msg);
result_t CommControl_setPromiscuous(bool value);

// Lower layers' signals.
result_t RadioSend_sendDone(KES_MsgPtr msg, result_t success);
result_t UARTSend_sendDone(KES_MsgPtr msg, result_t success);
KES_MsgPtr RadioReceive_receive(KES_MsgPtr msg);
KES_MsgPtr UARTReceive_receive(KES_MsgPtr msg);
result_t ActivityTimer_fired();

}  // namespace AMPromiscuous
