// UARTNoCRCPacketM: whole records to the serial port. The checksum is marked
// good and the record handed to the simulated port; the port never fails.
#pragma once

#include "system/AM.h"
#include "system/kes.h"

namespace UARTNoCRCPacketM {

result_t Control_init();
result_t Control_start();
result_t Control_stop();
result_t Send_send(KES_MsgPtr msg);
// The port's completion; signalled on to active messages.
result_t Send_sendDone(KES_MsgPtr msg, result_t success);

}  // namespace UARTNoCRCPacketM
