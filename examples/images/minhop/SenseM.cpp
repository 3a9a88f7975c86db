/*
 * Samples the light sensor on a repeating timer and sends readings through MinHopRouteM, one at a
 * time. Light_ready stores the value and posts send_reading, which builds and submits the message.
 * The mote's send_busy stays set from Light_ready until the send ends or fails.
 */
#include "SenseM.h"

#include "MinHopRouteM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "system/NodeComponents.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "types/sensing_messages.h"

namespace SenseM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

// The reading, after the multi-hop header: kind, value, parent, address.
void send_reading() {
  Vars& v = self();
  uint8_t* p = multihop::payload(&v.msg);
  p[0] = QUORL_TYPE_SENSORREADING;
  multihop::put16(p + 1, v.reading);
  multihop::put16(p + 3, MinHopRouteM::parent());
  multihop::put16(p + 5, KES_LOCAL_ADDRESS);
  dbg(DBG_USR1, "SenseM: sending reading 0x%x to %u\n", v.reading, MinHopRouteM::parent());
  // FAIL means the queue was full and no Send_sendDone will follow, so the flag is cleared here; a
  // refusal by active messages comes through Send_sendDone instead.
  if (MinHopRouteM::Send_send(&v.msg, QUORL_MSG_LENGTH) == FAIL) v.send_busy = false;
}

}  // namespace

result_t StdControl_init() {
  self().send_busy = false;
  return SUCCESS;
}

result_t StdControl_start() { return TimerM::Timer_start(SENSE_TIMER, TIMER_REPEAT, SENSE_PERIOD); }

result_t StdControl_stop() { return TimerM::Timer_stop(SENSE_TIMER); }

result_t Timer_fired() { return PhotoTempM::ExternalPhotoADC_getData(); }

// A reading taken while the previous one is on its way is dropped.
result_t Light_ready(uint16_t data) {
  Vars& v = self();
  if (v.send_busy) return SUCCESS;
  v.send_busy = true;
  v.reading = data;
  // Without the task nothing else would clear the flag, and every later reading would be dropped.
  if (!KES_post(send_reading)) v.send_busy = false;
  return SUCCESS;
}

result_t Send_sendDone(result_t success) {
  dbg(DBG_USR1, "SenseM: reading sent (%s)\n", success == SUCCESS ? "done" : "failed");
  // Cleared on failure too: a lost reading is not retried.
  self().send_busy = false;
  return SUCCESS;
}

namespace {
constexpr NodeImage::Variable kVariables[] = {
    NODE_VAR(SenseM, reading, 2),
    NODE_VAR(SenseM, send_busy, 1),
    NODE_VAR(SenseM, msg, 44),
};
}  // namespace

const NodeImage::Component component = NODE_COMPONENT(SenseM, kVariables);

}  // namespace SenseM
