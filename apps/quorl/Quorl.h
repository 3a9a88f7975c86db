// The wiring of the shipped sensing image: which component's operation each
// interface use reaches. Every connection between components that is not a
// direct call of a single provider is listed in Quorl.cpp, in one place; it
// supplies the node OS's image interface (system/NodeImage.h) and the
// signals of the libraries the image uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interfaces/StdControl.h"
#include "interfaces/Timer.h"
#include "system/AM.h"
#include "system/NodeImage.h"
#include "system/kes.h"

namespace Quorl {

// The StdControl fan-out: the components started directly by the top of
// the node image, in call order. Orlo_StdControl names NodeImage::image's
// fan-out, so that unit tests can start motes with a smaller image.
extern const StdControl*& Orlo_StdControl;
extern size_t& Orlo_StdControl_count;
extern const StdControl Orlo_StdControl_image[];
extern const size_t Orlo_StdControl_image_count;

// Timer.fired of TimerM, dispatched by timer id (NodeImage::Timer_fired);
// ids without a user reach a default handler that returns SUCCESS. The table
// is not const so that tests can watch a timer.
extern Timer_fired_t Timer_fired_table[NUM_TIMERS];

// Active messages: receive dispatch by type (NodeImage::AM_receive) and the
// completion of a send (NodeImage::AM_sendDone), which goes to the queue.
using AM_receive_t = KES_MsgPtr (*)(KES_MsgPtr msg);
extern AM_receive_t AM_receive_quorl;     // type 17
extern AM_receive_t AM_receive_quorlcmd;  // type 18
extern AM_receive_t AM_receive_multihop;  // type 250

// The queue's completion fan-out to every sender of the mote
// (NodeImage::QueuedSend_sendDone).
using QueueSendDone_t = result_t (*)(uint8_t id, KES_MsgPtr msg, result_t success);
extern QueueSendDone_t QueueSendDone_engine;
extern QueueSendDone_t QueueSendDone_bcast;
extern QueueSendDone_t QueueSendDone_route;  // for type 250 only

// The multi-hop engine's signals to the application: Intercept.intercept
// and Send.sendDone, for type 17 (other types reach defaults), through
// NodeImage::MultiHopEngine_intercept and _sendDone.
using Engine_intercept_t = result_t (*)(KES_MsgPtr msg, void* payload, uint16_t payloadLen);
using Engine_sendDone_t = result_t (*)(KES_MsgPtr msg, result_t success);
extern Engine_intercept_t Engine_intercept_quorl;
extern Engine_sendDone_t Engine_sendDone_quorl;

// The flooding component's delivery to the application (type 18), through
// NodeImage::Bcast_receive.
using Bcast_receive_t = KES_MsgPtr (*)(KES_MsgPtr msg, void* payload, uint16_t payloadLen);
extern Bcast_receive_t Bcast_receive_quorl;

// Every component of the image with per-mote state, in the order of
// NodeImage::image's list: what a mote's reset clears, and the variables
// the front ends read.
extern const NodeImage::Component component_vars[];
extern const size_t component_vars_count;

}  // namespace Quorl
