/*
 * Passes messages down to the simulated serial port and completions back up to AMPromiscuous; the
 * control calls only log, so Send_send checks no started state.
 */
#include "system/UARTNoCRCPacketM.h"

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/uart_model.h"
#include "system/AMPromiscuous.h"

namespace UARTNoCRCPacketM {

result_t Control_init() {
  dbg(DBG_BOOT, "UART initialized.\n");
  return SUCCESS;
}

result_t Control_start() {
  dbg(DBG_BOOT, "UART started.\n");
  return SUCCESS;
}

result_t Control_stop() {
  dbg(DBG_BOOT, "UART stopped.\n");
  return SUCCESS;
}

result_t Send_send(KES_MsgPtr msg) {
  // Must precede the hand-over, so the port gets the record already marked; no checksum is
  // computed here.
  msg->crc = 1;
  KESH_uart_send(msg);
  return SUCCESS;
}

result_t Send_sendDone(KES_MsgPtr msg, result_t success) { return AMPromiscuous::UARTSend_sendDone(msg, success); }

}  // namespace UARTNoCRCPacketM
