#include "apps/quorl/Quorl.h"

#include "apps/quorl/QuorlM.h"

#include "lib/Broadcast/BcastM.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "system/AMPromiscuous.h"
#include "system/NodeComponents.h"
#include "system/RandomLFSR.h"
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

}  // namespace Quorl

result_t NodeImage::Timer_fired(uint8_t id) {
  if (id >= NUM_TIMERS) return Quorl::Timer_default_fired();
  return Quorl::Timer_fired_table[id]();
}

// The light reading goes to the application.
PhotoTempM::dataReady_t PhotoTempM::ExternalPhotoADC_dataReady_wiring = QuorlM::ADC_dataReady;

namespace Quorl {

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

}  // namespace Quorl

KES_MsgPtr NodeImage::AM_receive(uint8_t type, KES_MsgPtr msg) {
  using namespace Quorl;
  switch (type) {
    case AM_QUORLMSG: return AM_receive_quorl(msg);
    case AM_QUORLCMDMSG: return AM_receive_quorlcmd(msg);
    case AM_MULTIHOPMSG: return AM_receive_multihop(msg);
    default: return AM_default_receive(msg);
  }
}

result_t NodeImage::AM_sendDone(uint8_t type, KES_MsgPtr msg, result_t success) {
  return QueuedSendM::SerialSendMsg_sendDone(type, msg, success);
}

namespace Quorl {

// Every queued completion goes to the multi-hop engine and to the flooding
// component, and to the route estimator for its own type 250; the results
// are combined.
QueueSendDone_t QueueSendDone_engine = MultiHopEngineM::SendMsg_sendDone;
QueueSendDone_t QueueSendDone_bcast = BcastM::SendMsg_sendDone;
QueueSendDone_t QueueSendDone_route = MultiHopLEPSM::SendMsg_sendDone;

}  // namespace Quorl

result_t NodeImage::QueuedSend_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  using namespace Quorl;
  const result_t engine = QueueSendDone_engine(id, msg, success);
  const result_t bcast = QueueSendDone_bcast(id, msg, success);
  if (id != AM_MULTIHOPMSG) return rcombine(engine, bcast);
  return rcombine3(engine, bcast, QueueSendDone_route(id, msg, success));
}

namespace Quorl {

// The engine's signals upward: type 17 goes to the application.
Engine_intercept_t Engine_intercept_quorl = QuorlM::SnoopQuorlMsg_intercept;
Engine_sendDone_t Engine_sendDone_quorl = QuorlM::Send_sendDone;

}  // namespace Quorl

result_t NodeImage::MultiHopEngine_intercept(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  if (id != AM_QUORLMSG) return SUCCESS;
  return Quorl::Engine_intercept_quorl(msg, payload, payloadLen);
}

namespace Quorl {

// Flooded commands of type 18 go to the application.
Bcast_receive_t Bcast_receive_quorl = QuorlM::Bcast_receive;

}  // namespace Quorl

KES_MsgPtr NodeImage::Bcast_receive(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  if (id != AM_QUORLCMDMSG) return msg;
  return Quorl::Bcast_receive_quorl(msg, payload, payloadLen);
}

result_t NodeImage::MultiHopEngine_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  if (id != AM_QUORLMSG) return SUCCESS;
  return Quorl::Engine_sendDone_quorl(msg, success);
}

namespace Quorl {

// Every component with per-mote state. The order is that of the variables
// the front ends read, numbered in this order (a location names its
// variable by number).
const NodeImage::Component component_vars[] = {
    QuorlM::component,
    NodeComponents::timer,
    NodeComponents::clock,
    NodeComponents::leds,
    NodeComponents::photo_temp,
    NodeComponents::adc,
    NodeComponents::random,
    NodeComponents::active_messages,
    NodeComponents::radio,
    NodeComponents::secded,
    NodeComponents::channel_monitor_events,
    NodeComponents::channel_monitor,
    NodeComponents::radio_timing,
    NodeComponents::spi,
    NodeComponents::bcast,
    NodeComponents::queued_send,
    NodeComponents::multihop_engine,
    NodeComponents::multihop_route,
};
const size_t component_vars_count = sizeof component_vars / sizeof component_vars[0];

namespace {
// -sample=TICKS: the sampling interval every mote starts with.
void set_sample_interval(int ticks) { INITIAL_TIMER_RATE = ticks; }
}  // namespace

}  // namespace Quorl

NodeImage::Image NodeImage::image = {"quorl",
                                     Quorl::Orlo_StdControl_image,
                                     Quorl::Orlo_StdControl_image_count,
                                     Quorl::component_vars,
                                     Quorl::component_vars_count,
                                     Quorl::set_sample_interval};

namespace Quorl {
const StdControl*& Orlo_StdControl = NodeImage::image.start_up;
size_t& Orlo_StdControl_count = NodeImage::image.start_up_count;
}  // namespace Quorl
