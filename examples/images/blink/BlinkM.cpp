#include "BlinkM.h"

#include "interfaces/Leds.h"
#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/AMPromiscuous.h"
#include "system/NodeComponents.h"
#include "system/TimerM.h"

namespace BlinkM {

Vars vars[KESNODES];

namespace {

// The state of the mote running now: every handler runs for one mote.
Vars& self() { return vars[kes_state.current_node]; }

// Red: our own blink; green and yellow: the last count heard.
void show() {
  const Vars& v = self();
  const uint8_t red = (v.count & 1) != 0 ? RED_BIT : 0;
  const uint8_t green = (v.heard & 1) != 0 ? GREEN_BIT : 0;
  const uint8_t yellow = (v.heard & 2) != 0 ? YELLOW_BIT : 0;
  (void)LedsM::Leds_set(static_cast<uint8_t>(red | green | yellow));
}

}  // namespace

result_t StdControl_init() {
  (void)TimerM::StdControl_init();
  return SUCCESS;
}

result_t StdControl_start() { return TimerM::Timer_start(BLINK_TIMER, TIMER_REPEAT, BLINK_PERIOD); }

result_t StdControl_stop() { return TimerM::Timer_stop(BLINK_TIMER); }

result_t Timer_fired() {
  Vars& v = self();
  v.count++;
  show();
  dbg(DBG_USR1, "BlinkM: count %u\n", v.count);
  if (v.send_busy) return SUCCESS;  // the last count is still on its way
  v.msg.data[0] = static_cast<int8_t>(v.count & 0xFF);
  v.msg.data[1] = static_cast<int8_t>(v.count >> 8);
  if (AMPromiscuous::SendMsg_send(AM_BLINKMSG, KES_BCAST_ADDR, 2, &v.msg) == SUCCESS) v.send_busy = true;
  return SUCCESS;
}

KES_MsgPtr Receive_receive(KES_MsgPtr msg) {
  if (msg->length >= 2) {
    Vars& v = self();
    v.heard = static_cast<uint16_t>(static_cast<uint8_t>(msg->data[0]) | (static_cast<uint8_t>(msg->data[1]) << 8));
    dbg(DBG_USR2, "BlinkM: heard count %u\n", v.heard);
    show();
  }
  return msg;  // nothing kept: the radio fills the same record next
}

result_t Send_sendDone(KES_MsgPtr msg, result_t success) {
  Vars& v = self();
  if (msg == &v.msg) v.send_busy = false;
  (void)success;  // a lost count is not sent again: the next tick has a newer one
  return SUCCESS;
}

namespace {
constexpr NodeImage::Variable kVariables[] = {
    NODE_VAR(BlinkM, count, 2),
    NODE_VAR(BlinkM, heard, 2),
    NODE_VAR(BlinkM, send_busy, 1),
    NODE_VAR(BlinkM, msg, 44),
};
}  // namespace

const NodeImage::Component component = NODE_COMPONENT(BlinkM, kVariables);

}  // namespace BlinkM
