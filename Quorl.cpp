#include "Quorl.h"

#include <cstring>

#include "QuorlM.h"

#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/radio/RadioTimingC.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/radio/radio_model.h"
#include "lib/Broadcast/BcastM.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "system/AMPromiscuous.h"
#include "system/CrcFilter.h"
#include "system/RandomLFSR.h"
#include "system/SecDedEncoding.h"
#include "system/TimerM.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "system/ADCM.h"

namespace Quorl {

// Orlo's StdControl fan-out, in call order. Each component starts the ones
// below it in its turn (BcastM and MultiHopEngineM both start QueuedSendM and
// AMPromiscuous, PhotoTempM and AMPromiscuous initialise TimerM), so shared
// components run their init and start several times. Every init of the tree
// runs before any start, so no init wipes a running timer; promiscuous mode
// is switched on by MultiHopEngineM's start, after which AMPromiscuous's own
// start does not switch it off.
const StdControl Orlo_StdControl_image[] = {
    {"QuorlM", QuorlM::StdControl_init, QuorlM::StdControl_start, QuorlM::StdControl_stop},
    {"PhotoTempM", PhotoTempM::PhotoStdControl_init, PhotoTempM::PhotoStdControl_start,
     PhotoTempM::PhotoStdControl_stop},
    {"BcastM", BcastM::StdControl_init, BcastM::StdControl_start, BcastM::StdControl_stop},
    {"MultiHopEngineM", MultiHopEngineM::StdControl_init, MultiHopEngineM::StdControl_start,
     MultiHopEngineM::StdControl_stop},
    {"QueuedSendM", QueuedSendM::StdControl_init, QueuedSendM::StdControl_start, QueuedSendM::StdControl_stop},
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
    {"AMPromiscuous", AMPromiscuous::Control_init, AMPromiscuous::Control_start, AMPromiscuous::Control_stop},
};
const size_t Orlo_StdControl_image_count = sizeof Orlo_StdControl_image / sizeof Orlo_StdControl_image[0];
const StdControl* Orlo_StdControl = Orlo_StdControl_image;
size_t Orlo_StdControl_count = Orlo_StdControl_image_count;

namespace {
result_t Timer_default_fired() { return SUCCESS; }
}  // namespace

// Timer ids: 0 QuorlM, 1 PhotoTempM, 2 AMPromiscuous, 3 MultiHopLEPSM.
Timer_fired_t Timer_fired_table[NUM_TIMERS] = {
    QuorlM::Timer_fired,
    PhotoTempM::PhotoTempTimer_fired,
    AMPromiscuous::ActivityTimer_fired,
    MultiHopLEPSM::Timer_fired,
};

result_t Timer_fired(uint8_t id) {
  if (id >= NUM_TIMERS) return Timer_default_fired();
  return Timer_fired_table[id]();
}

// The radio packet layer's completions go to active messages, its received
// records through the checksum filter.
result_t (*Radio_sendDone_wiring)(KES_MsgPtr, result_t) = AMPromiscuous::RadioSend_sendDone;
KES_MsgPtr (*Radio_receive_wiring)(KES_MsgPtr) = CrcFilter::LowerReceive_receive;

namespace {
KES_MsgPtr AM_default_receive(KES_MsgPtr msg) { return msg; }
}  // namespace

// Active-message receive dispatch: 17 MultiHopEngineM, 18 BcastM, 250
// MultiHopLEPSM; other types reach the default handler.
namespace {
KES_MsgPtr engine_receive(KES_MsgPtr msg) { return MultiHopEngineM::ReceiveMsg_receive(AM_QUORLMSG, msg); }
KES_MsgPtr bcast_receive(KES_MsgPtr msg) { return BcastM::ReceiveMsg_receive(AM_QUORLCMDMSG, msg); }
}  // namespace

AM_receive_t AM_receive_quorl = engine_receive;
AM_receive_t AM_receive_quorlcmd = bcast_receive;
AM_receive_t AM_receive_multihop = MultiHopLEPSM::ReceiveMsg_receive;

KES_MsgPtr AM_ReceiveMsg_receive(uint8_t type, KES_MsgPtr msg) {
  switch (type) {
    case AM_QUORLMSG: return AM_receive_quorl(msg);
    case AM_QUORLCMDMSG: return AM_receive_quorlcmd(msg);
    case AM_MULTIHOPMSG: return AM_receive_multihop(msg);
    default: return AM_default_receive(msg);
  }
}

result_t AM_SendMsg_sendDone(uint8_t type, KES_MsgPtr msg, result_t success) {
  return QueuedSendM::SerialSendMsg_sendDone(type, msg, success);
}

// Every queued completion goes to the multi-hop engine and to the flooding
// component, and to the route estimator for its own type 250; the results
// are combined.
QueueSendDone_t QueueSendDone_engine = MultiHopEngineM::SendMsg_sendDone;
QueueSendDone_t QueueSendDone_bcast = BcastM::SendMsg_sendDone;
QueueSendDone_t QueueSendDone_route = MultiHopLEPSM::SendMsg_sendDone;

result_t QueueSendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  const result_t engine = QueueSendDone_engine(id, msg, success);
  const result_t bcast = QueueSendDone_bcast(id, msg, success);
  if (id != AM_MULTIHOPMSG) return rcombine(engine, bcast);
  return rcombine3(engine, bcast, QueueSendDone_route(id, msg, success));
}

// The engine's signals upward: type 17 goes to the application.
Engine_intercept_t Engine_intercept_quorl = QuorlM::SnoopQuorlMsg_intercept;
Engine_sendDone_t Engine_sendDone_quorl = QuorlM::Send_sendDone;

result_t Engine_Intercept_intercept(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  if (id != AM_QUORLMSG) return SUCCESS;
  return Engine_intercept_quorl(msg, payload, payloadLen);
}

// Flooded commands of type 18 go to the application.
Bcast_receive_t Bcast_receive_quorl = QuorlM::Bcast_receive;

KES_MsgPtr Bcast_Receive_receive(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  if (id != AM_QUORLCMDMSG) return msg;
  return Bcast_receive_quorl(msg, payload, payloadLen);
}

result_t Engine_Send_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  if (id != AM_QUORLMSG) return SUCCESS;
  return Engine_sendDone_quorl(msg, success);
}

const ComponentVars component_vars[] = {
    {"QuorlM", QuorlM::vars, sizeof(QuorlM::Vars), nullptr},
    {"TimerM", TimerM::vars, sizeof(TimerM::Vars), nullptr},
    {"HPLClock", HPLClock::vars, sizeof(HPLClock::Vars), nullptr},
    {"LedsM", LedsM::vars, sizeof(LedsM::Vars), nullptr},
    {"KoruHighSpeedRadioM", KoruHighSpeedRadioM::vars, sizeof(KoruHighSpeedRadioM::Vars), nullptr},
    {"ChannelMonC", ChannelMonC::vars, sizeof(ChannelMonC::Vars), nullptr},
    {"ChannelMonC events", ChannelMonC::events, sizeof(ChannelMonC::Events), ChannelMonC::retire_events},
    {"RadioTimingC", RadioTimingC::events, sizeof(RadioTimingC::Events), RadioTimingC::retire_events},
    {"SpiByteFifoC", SpiByteFifoC::vars, sizeof(SpiByteFifoC::Vars), nullptr},
    {"RandomLFSR", RandomLFSR::vars, sizeof(RandomLFSR::Vars), nullptr},
    {"SecDedEncoding", SecDedEncoding::vars, sizeof(SecDedEncoding::Vars), nullptr},
    {"AMPromiscuous", AMPromiscuous::vars, sizeof(AMPromiscuous::Vars), nullptr},
    {"QueuedSendM", QueuedSendM::vars, sizeof(QueuedSendM::Vars), nullptr},
    {"MultiHopEngineM", MultiHopEngineM::vars, sizeof(MultiHopEngineM::Vars), nullptr},
    {"MultiHopLEPSM", MultiHopLEPSM::vars, sizeof(MultiHopLEPSM::Vars), nullptr},
    {"BcastM", BcastM::vars, sizeof(BcastM::Vars), nullptr},
    {"PhotoTempM", PhotoTempM::vars, sizeof(PhotoTempM::Vars), nullptr},
    {"ADCM", ADCM::vars, sizeof(ADCM::Vars), nullptr},
};
const size_t component_vars_count = sizeof component_vars / sizeof component_vars[0];

namespace {

// Calls the operation of every component in the fan-out, whatever each
// returns, and combines the results left to right.
result_t fan_out(result_t (*StdControl::*op)()) {
  result_t result = SUCCESS;
  bool first = true;
  for (size_t i = 0; i < Orlo_StdControl_count; ++i) {
    const result_t r = (Orlo_StdControl[i].*op)();
    result = first ? r : rcombine(result, r);
    first = false;
  }
  return result;
}

result_t image_init() { return fan_out(&StdControl::init); }
result_t image_start() { return fan_out(&StdControl::start); }
result_t image_stop() { return fan_out(&StdControl::stop); }

void image_reset(int mote) {
  for (size_t i = 0; i < component_vars_count; ++i) {
    const ComponentVars& c = component_vars[i];
    if (c.before_reset != nullptr) c.before_reset(mote);
    std::memset(static_cast<unsigned char*>(c.records) + c.record_size * static_cast<size_t>(mote), 0,
                c.record_size);
  }
}

void image_stopped(int mote) {
  PowerStateM::PowerState_moteOff();
  radio_model_current().mote_stopped(mote);
}

}  // namespace

const OrloImage orlo_image = {image_init,    image_start, image_stop, image_reset, image_stopped,
                              AMPromiscuous::RadioReceive_receive, AMPromiscuous::UARTReceive_receive};

}  // namespace Quorl
