// The wiring of the node image: which component's operation each interface
// use reaches. Every connection between components that is not a direct call
// of a single provider is listed in Quorl.cpp, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interfaces/StdControl.h"
#include "interfaces/Timer.h"
#include "platform/pc/kernel/Orlo.h"
#include "system/AM.h"
#include "system/kes.h"

namespace Quorl {

// Orlo's StdControl fan-out: the components started directly by the top of
// the node image, in call order.
// Not const so that unit tests can start motes with a smaller image.
extern const StdControl* Orlo_StdControl;
extern size_t Orlo_StdControl_count;
extern const StdControl Orlo_StdControl_image[];
extern const size_t Orlo_StdControl_image_count;

// Timer.fired of TimerM, dispatched by timer id; ids without a user reach a
// default handler that returns SUCCESS. The table is not const so that tests
// can watch a timer.
extern Timer_fired_t Timer_fired_table[NUM_TIMERS];
result_t Timer_fired(uint8_t id);

// The radio packet layer's signals upward: Send.sendDone and Receive.receive
// (which returns the record the radio fills next). Not const so that tests
// can stand in for the layer above.
extern result_t (*Radio_sendDone_wiring)(KES_MsgPtr msg, result_t success);
extern KES_MsgPtr (*Radio_receive_wiring)(KES_MsgPtr msg);
inline result_t Radio_sendDone(KES_MsgPtr msg, result_t success) { return Radio_sendDone_wiring(msg, success); }
inline KES_MsgPtr Radio_receive(KES_MsgPtr msg) { return Radio_receive_wiring(msg); }

// Active messages: receive dispatch by type (returns the record the layer
// below fills next) and the completion of a send, which goes to the queue.
using AM_receive_t = KES_MsgPtr (*)(KES_MsgPtr msg);
extern AM_receive_t AM_receive_quorl;     // type 17
extern AM_receive_t AM_receive_quorlcmd;  // type 18
extern AM_receive_t AM_receive_multihop;  // type 250
KES_MsgPtr AM_ReceiveMsg_receive(uint8_t type, KES_MsgPtr msg);
result_t AM_SendMsg_sendDone(uint8_t type, KES_MsgPtr msg, result_t success);

// The queue's completion fan-out to every sender of the mote.
using QueueSendDone_t = result_t (*)(uint8_t id, KES_MsgPtr msg, result_t success);
extern QueueSendDone_t QueueSendDone_engine;
extern QueueSendDone_t QueueSendDone_bcast;
extern QueueSendDone_t QueueSendDone_route;  // for type 250 only
result_t QueueSendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);

// The multi-hop engine's signals to the application: Intercept.intercept
// and Send.sendDone, for type 17 (other types reach defaults).
using Engine_intercept_t = result_t (*)(KES_MsgPtr msg, void* payload, uint16_t payloadLen);
using Engine_sendDone_t = result_t (*)(KES_MsgPtr msg, result_t success);
extern Engine_intercept_t Engine_intercept_quorl;
extern Engine_sendDone_t Engine_sendDone_quorl;
result_t Engine_Intercept_intercept(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen);
result_t Engine_Send_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);

// The flooding component's delivery to the application (type 18).
using Bcast_receive_t = KES_MsgPtr (*)(KES_MsgPtr msg, void* payload, uint16_t payloadLen);
extern Bcast_receive_t Bcast_receive_quorl;
KES_MsgPtr Bcast_Receive_receive(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen);

// Per-mote state of every component, one record per mote: what a mote's
// reset clears.
struct ComponentVars {
  const char* component;
  void* records;       // array of KESNODES records
  size_t record_size;  // bytes of one record
  // Called before the records of a mote are cleared: releases what they
  // refer to (pending hardware events). May be null.
  void (*before_reset)(int mote);
};
extern const ComponentVars component_vars[];
extern const size_t component_vars_count;

// The image as Orlo runs it (orlo_install_image): the fan-out above, the
// reset of component_vars, the power state and the radio model of a mote
// switched off, and the message layer's receive entries.
extern const OrloImage orlo_image;

}  // namespace Quorl
