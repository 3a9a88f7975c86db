#include "Quorl.h"

#include "platform/pc/ChannelMonC.h"
#include "platform/pc/HPLClock.h"
#include "platform/pc/KoruHighSpeedRadioM.h"
#include "platform/pc/RadioTimingC.h"
#include "platform/pc/SpiByteFifoC.h"
#include "platform/pc/LedsM.h"
#include "system/RandomLFSR.h"
#include "system/SecDedEncoding.h"
#include "system/TimerM.h"

namespace Quorl {

// Orlo's StdControl fan-out. The full order of the node image is QuorlM,
// PhotoTempM, BcastM, MultiHopEngineM, QueuedSendM, TimerM, AMPromiscuous;
// each component takes its place here when it joins the image. Every init
// runs before any start, so no component's init wipes a running timer.
const StdControl Orlo_StdControl[] = {
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
};
const size_t Orlo_StdControl_count = sizeof Orlo_StdControl / sizeof Orlo_StdControl[0];

namespace {
result_t Timer_default_fired() { return SUCCESS; }
}  // namespace

// Timer ids: 0 QuorlM, 1 PhotoTempM, 2 AMPromiscuous, 3 MultiHopLEPSM.
Timer_fired_t Timer_fired_table[NUM_TIMERS] = {
    Timer_default_fired,
    Timer_default_fired,
    Timer_default_fired,
    Timer_default_fired,
};

result_t Timer_fired(uint8_t id) {
  if (id >= NUM_TIMERS) return Timer_default_fired();
  return Timer_fired_table[id]();
}

namespace {
result_t Radio_default_sendDone(KES_MsgPtr, result_t) { return SUCCESS; }
KES_MsgPtr Radio_default_receive(KES_MsgPtr msg) { return msg; }
}  // namespace

result_t (*Radio_sendDone_wiring)(KES_MsgPtr, result_t) = Radio_default_sendDone;
KES_MsgPtr (*Radio_receive_wiring)(KES_MsgPtr) = Radio_default_receive;

const ComponentVars component_vars[] = {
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
};
const size_t component_vars_count = sizeof component_vars / sizeof component_vars[0];

}  // namespace Quorl
