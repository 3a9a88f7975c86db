/*
 * Sends and receives active messages over the radio or the serial path, with one outgoing message
 * at a time per mote. SendMsg_send claims the state flag, fills in the header and leaves the
 * transfer to sendTask; the flag is released when the lower layer reports completion or refuses
 * the packet. Packets arriving from either path are counted and filtered in prom_received before
 * NodeImage dispatches them by type.
 */
#include "system/AMPromiscuous.h"

#include "system/NodeImage.h"
#include "platform/pc/hardware/HPLPowerManagementM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/hardware/NoLeds.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/TimerM.h"
#include "system/UARTNoCRCPacketM.h"
#include "system/sched.h"

namespace AMPromiscuous {

Vars vars[KESNODES];

namespace {

constexpr uint32_t kActivityPeriod = 1000;

Vars& self() { return vars[kes_state.current_node]; }

void dbgPacket(const KES_Msg* msg) {
  // Skips the loop of 44 single-byte prints when AM debugging is off.
  if (!dbg_active(DBG_AM)) return;
  const auto* b = reinterpret_cast<const uint8_t*>(msg);
  for (size_t i = 0; i < sizeof(KES_Msg); ++i) dbg_clear(DBG_AM, "%02hhx ", b[i]);
  dbg(DBG_AM, "\n");
}

result_t reportSendDone(KES_MsgPtr msg, result_t success) {
  dbg(DBG_AM, "AM report send done for message to 0x%x, type %d.\n", msg->addr, msg->type);
  // Cleared before the signal, so the sender can start its next message from inside its sendDone
  // handler.
  self().state = false;
  (void)NodeImage::AM_sendDone(msg->type, msg, success);
  return SUCCESS;  // the untyped sendDone has no receiver
}

void sendTask() {
  KES_MsgPtr buf = self().buffer;
  const result_t r = buf->addr == KES_UART_ADDR ? UARTNoCRCPacketM::Send_send(buf)
                                                 : KoruHighSpeedRadioM::Send_send(buf);
  // A refused packet gets no completion from below, so it is reported here; otherwise state would
  // stay true and block later sends.
  if (r == FAIL) (void)reportSendDone(buf, FAIL);
}

KES_MsgPtr prom_received(KES_MsgPtr packet) {
  Vars& v = self();
  // Counts before filtering, so rejected packets add to the activity figure too.
  v.counter++;
  dbg(DBG_AM, "AM_address = %hx, %hhx; counter:%i\n", packet->addr, packet->type, v.counter);
  const bool for_us = v.promiscuous_mode || packet->addr == KES_BCAST_ADDR || packet->addr == KES_LOCAL_ADDRESS;
  // Promiscuous mode lifts only the address test; group and crc still apply. The crc field is read
  // as a flag here, where 1 means passed. A packet for address 7 reaching mote 3 is normally
  // handed straight back.
  if (packet->group != KES_AM_GROUP || !for_us || (v.crc_check && packet->crc != 1)) return packet;
  dbg(DBG_AM, "Received message:\n\t");
  dbgPacket(packet);
  dbg(DBG_AM, "AM_type = %d\n", packet->type);
  KES_MsgPtr next = NodeImage::AM_receive(packet->type, packet);
  // The receiver may keep the packet and give another buffer in exchange; on null the original
  // goes back to the layer below.
  return next != nullptr ? next : packet;
}

}  // namespace

result_t Control_init() {
  (void)TimerM::StdControl_init();
  const result_t uart = UARTNoCRCPacketM::Control_init();
  const result_t radio = KoruHighSpeedRadioM::Control_init();
  Vars& v = self();
  v.state = false;
  v.lastCount = 0;
  v.counter = 0;
  v.promiscuous_mode = false;
  v.crc_check = true;
  dbg(DBG_BOOT, "AM Module initialized\n");
  return rcombine(uart, radio);
}

result_t Control_start() {
  const result_t timer = TimerM::StdControl_start();
  const result_t uart = UARTNoCRCPacketM::Control_start();
  const result_t radio = KoruHighSpeedRadioM::Control_start();
  const result_t activity = TimerM::Timer_start(TIMER_ID_AM_ACTIVITY, TIMER_REPEAT, kActivityPeriod);
  (void)HPLPowerManagementM::PowerManagement_adjustPower();
  self().state = false;
  return rcombine4(timer, uart, radio, activity);
}

result_t Control_stop() {
  // Refuses to stop during a send, whose completion must still come through the layers below.
  if (self().state) return FAIL;
  const result_t uart = UARTNoCRCPacketM::Control_stop();
  const result_t radio = KoruHighSpeedRadioM::Control_stop();
  const result_t activity = TimerM::Timer_stop(TIMER_ID_AM_ACTIVITY);
  (void)HPLPowerManagementM::PowerManagement_adjustPower();
  return rcombine3(uart, radio, activity);
}

result_t SendMsg_send(uint8_t type, uint16_t addr, uint8_t length, KES_MsgPtr msg) {
  Vars& v = self();
  if (v.state) return FAIL;
  v.state = true;
  (void)NoLeds::Leds_greenToggle();
  if (length > DATA_LENGTH) {
    dbg(DBG_AM, "AM: Send length too long: %i. Fail.\n", length);
    v.state = false;
    return FAIL;
  }
  if (!KES_post(sendTask)) {
    dbg(DBG_AM, "AM: post sendTask failed.\n");
    v.state = false;
    return FAIL;
  }
  // Only the pointer is kept, so the caller must leave the message alone until sendDone. The
  // header is written into that same buffer, before sendTask reads its address to choose the path.
  v.buffer = msg;
  msg->length = length;
  msg->addr = addr;
  msg->type = type;
  msg->group = KES_AM_GROUP;
  dbgPacket(msg);
  dbg(DBG_AM, "Sending message: %hx, %hhx\n\t", addr, type);
  return SUCCESS;
}

result_t CommControl_setPromiscuous(bool value) {
  self().promiscuous_mode = value;
  return SUCCESS;
}

result_t RadioSend_sendDone(KES_MsgPtr msg, result_t success) { return reportSendDone(msg, success); }
result_t UARTSend_sendDone(KES_MsgPtr msg, result_t success) { return reportSendDone(msg, success); }

KES_MsgPtr RadioReceive_receive(KES_MsgPtr msg) { return prom_received(msg); }

KES_MsgPtr UARTReceive_receive(KES_MsgPtr msg) {
  // Stamps the local group so that a serial packet passes the group test whatever group it
  // carried.
  msg->group = KES_AM_GROUP;
  return prom_received(msg);
}

result_t ActivityTimer_fired() {
  Vars& v = self();
  // lastCount holds the total of the last full period, while counter starts again from zero.
  v.lastCount = v.counter;
  v.counter = 0;
  return SUCCESS;
}

}  // namespace AMPromiscuous
