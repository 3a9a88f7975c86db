#include "apps/quorl/QuorlM.h"

#include "interfaces/Timer.h"
#include "lib/Route/MultiHopEngineM.h"
#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "sensorboards/korusb/SounderM.h"
#include "system/NodeComponents.h"
#include "system/TimerM.h"
#include "system/sched.h"

int INITIAL_TIMER_RATE = 2048;
int FOCUS_TIMER_RATE = 1000;
int FOCUS_NOTME_TIMER_RATE = 1000;

namespace QuorlM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void initialize() {
  Vars& v = self();
  v.timer_rate = INITIAL_TIMER_RATE;
  uint8_t s = atomic_start();
  v.gfSendBusy = false;
  atomic_end(s);
  v.sleeping = false;
  v.rebroadcast_adc_packet = false;
  v.focused = false;
}

result_t restart_timer(int32_t interval) {
  (void)TimerM::Timer_stop(TIMER_ID_QUORL);
  return TimerM::Timer_start(TIMER_ID_QUORL, TIMER_REPEAT, static_cast<uint32_t>(interval));
}

void clear_busy() {
  uint8_t s = atomic_start();
  self().gfSendBusy = false;
  atomic_end(s);
}

void SendData() {
  Vars& v = self();
  dbg(DBG_USR1, "QuorlM: Sending sensor reading\n");
  uint16_t room = 0;
  auto* p = static_cast<uint8_t*>(MultiHopEngineM::Send_getBuffer(AM_QUORLMSG, &v.gMsgBuffer, &room));
  p[0] = QUORL_TYPE_SENSORREADING;
  put16(p + 3, MultiHopEngineM::RouteControl_getParent());
  put16(p + 1, v.gSensorData);
  put16(p + 5, KES_LOCAL_ADDRESS);
  if (MultiHopEngineM::Send_send(AM_QUORLMSG, &v.gMsgBuffer, QUORL_MSG_LENGTH) == FAIL) clear_busy();
}

}  // namespace

result_t StdControl_init() {
  initialize();
  return SUCCESS;
}

result_t StdControl_start() {
  return TimerM::Timer_start(TIMER_ID_QUORL, TIMER_REPEAT, static_cast<uint32_t>(self().timer_rate));
}

result_t StdControl_stop() { return TimerM::Timer_stop(TIMER_ID_QUORL); }

result_t Timer_fired() {
  Vars& v = self();
  dbg(DBG_USR1, "QuorlM: Timer fired\n");
  v.timer_ticks++;
  (void)PhotoTempM::ExternalPhotoADC_getData();
  if (v.focused && v.timer_ticks % TIMER_CHIRP_COUNT == 0) (void)SounderM::StdControl_start();
  if (v.focused && v.timer_ticks % TIMER_CHIRP_COUNT == 1) (void)SounderM::StdControl_stop();
  return SUCCESS;
}

result_t ADC_dataReady(uint16_t data) {
  Vars& v = self();
  dbg(DBG_USR1, "QuorlM: Got ADC reading: 0x%x\n", data);
  uint8_t s = atomic_start();
  if (!v.gfSendBusy) {
    v.gfSendBusy = true;
    v.gSensorData = data;
    // A reading whose send task cannot be posted is dropped like a busy
    // one; the flag must not stay set, or the mote would never send again.
    if (!KES_post(SendData)) v.gfSendBusy = false;
  }
  atomic_end(s);
  return SUCCESS;
}

result_t Send_sendDone(KES_MsgPtr msg, result_t success) {
  (void)msg;
  dbg(DBG_USR2, "QuorlM: output complete 0x%x\n", success);
  clear_busy();
  return SUCCESS;
}

KES_MsgPtr Bcast_receive(KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  (void)payloadLen;
  Vars& v = self();
  const auto* p = static_cast<const uint8_t*>(payload);
  const uint8_t type = p[0];
  dbg(DBG_USR2, "QuorlM: Bcast  type 0x%02x\n", type);
  switch (type) {
    case QUORL_TYPE_SETRATE: {
      const uint32_t newrate = get16(p + 1) | (static_cast<uint32_t>(get16(p + 3)) << 16);
      dbg(DBG_USR2, "QuorlM: set rate %d\n", static_cast<int>(newrate));
      v.timer_rate = static_cast<int32_t>(newrate);
      (void)restart_timer(v.timer_rate);
      break;
    }
    case QUORL_TYPE_SLEEP:
      dbg(DBG_USR2, "QuorlM: sleep\n");
      v.sleeping = true;
      (void)TimerM::Timer_stop(TIMER_ID_QUORL);
      (void)LedsM::Leds_greenOff();
      (void)LedsM::Leds_yellowOff();
      break;
    case QUORL_TYPE_WAKEUP:
      dbg(DBG_USR2, "QuorlM: wakeup\n");
      if (v.sleeping) {
        initialize();
        (void)TimerM::Timer_start(TIMER_ID_QUORL, TIMER_REPEAT, static_cast<uint32_t>(v.timer_rate));
        v.sleeping = false;
      }
      break;
    case QUORL_TYPE_FOCUS: {
      const uint16_t focusaddr = get16(p + 1);
      dbg(DBG_USR2, "QuorlM: focus %d\n", focusaddr);
      if (focusaddr == KES_LOCAL_ADDRESS) {
        v.focused = true;
        (void)SounderM::StdControl_init();
        (void)restart_timer(FOCUS_TIMER_RATE);
      } else {
        (void)restart_timer(FOCUS_NOTME_TIMER_RATE);
      }
      break;
    }
    case QUORL_TYPE_UNFOCUS:
      dbg(DBG_USR2, "QuorlM: unfocus\n");
      v.focused = false;
      (void)SounderM::StdControl_stop();
      (void)restart_timer(v.timer_rate);
      break;
    default:
      break;
  }
  return msg;
}

result_t SnoopQuorlMsg_intercept(KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  (void)msg;
  (void)payloadLen;
  const uint16_t myaddr = get16(static_cast<const uint8_t*>(payload) + 5);
  if (KES_LOCAL_ADDRESS != 0 && (KES_LOCAL_ADDRESS & 1)) {
    dbg(DBG_USR3, "Drops the data packet from the Sender addr=%i", myaddr);
    return FAIL;
  }
  if (KES_LOCAL_ADDRESS != 0) dbg(DBG_USR3, "Forwards the data packet from the Sender addr=%i", myaddr);
  return SUCCESS;
}

namespace {
constexpr NodeImage::Variable kVariables[] = {
    NODE_VAR(QuorlM, sleeping, 1),    NODE_VAR(QuorlM, focused, 1),     NODE_VAR(QuorlM, rebroadcast_adc_packet, 1),
    NODE_VAR(QuorlM, gMsgBuffer, 44), NODE_VAR(QuorlM, gSensorData, 2), NODE_VAR(QuorlM, gfSendBusy, 1),
    NODE_VAR(QuorlM, timer_rate, 4),  NODE_VAR(QuorlM, timer_ticks, 4),
};
}  // namespace

const NodeImage::Component component = NODE_COMPONENT(QuorlM, kVariables);

}  // namespace QuorlM
