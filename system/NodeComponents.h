// The registrations of the node OS's components, hardware and radio included:
// for each, its per-mote records, what its reset releases, and the variables
// the front ends read by name. An image lists the ones it uses in its
// NodeImage::Image::components (docs/node-images.md); each registration is
// a constant here, so an image pulls in only the components it names.
#pragma once

#include <cstddef>
#include <iterator>

#include "lib/Broadcast/BcastM.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/radio/RadioTimingC.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "system/ADCM.h"
#include "system/AMPromiscuous.h"
#include "system/NodeImage.h"
#include "system/RandomLFSR.h"
#include "system/SecDedEncoding.h"
#include "system/TimerM.h"

// A plain variable "comp$field" of comp::Vars, `bytes` as the front end sees it.
#define NODE_VAR(comp, field, bytes) \
  NodeImage::Variable { #comp "$" #field, offsetof(comp::Vars, field), bytes, NodeImage::VariableKind::Plain }
// A variable holding references, shown as locations (`kind`).
#define NODE_REF(comp, field, bytes, kind) \
  NodeImage::Variable { #comp "$" #field, offsetof(comp::Vars, field), bytes, NodeImage::VariableKind::kind }
// The registration of `comp`, whose records are comp::vars of comp::Vars,
// with the variable table `variables`.
#define NODE_COMPONENT(comp, variables)                                                        \
  NodeImage::Component {                                                                       \
    #comp, comp::vars, sizeof(comp::Vars), nullptr, variables, sizeof variables / sizeof variables[0] \
  }

namespace NodeComponents {

// The sizes are written by hand while the offsets come from offsetof, so moving a field of
// TimerM::Vars needs no edit here, but changing a field's type or array length does.
// handleFirePending is in the record too but not listed: a reset clears it with the rest, yet the
// front ends cannot read it by name.
inline constexpr NodeImage::Variable kTimerVars[] = {
    NODE_VAR(TimerM, mState, 4),          NODE_VAR(TimerM, setIntervalFlag, 1), NODE_VAR(TimerM, mScale, 1),
    NODE_VAR(TimerM, mInterval, 1),       NODE_VAR(TimerM, queue_head, 1),      NODE_VAR(TimerM, queue_tail, 1),
    NODE_VAR(TimerM, queue_size, 1),      NODE_VAR(TimerM, queue, 4),           NODE_VAR(TimerM, interval_outstanding, 2),
    NODE_VAR(TimerM, mTimerList, 48),
};
inline constexpr NodeImage::Variable kClockVars[] = {
    NODE_VAR(HPLClock, set_flag, 1), NODE_VAR(HPLClock, mscale, 1), NODE_VAR(HPLClock, nextScale, 1),
    NODE_VAR(HPLClock, minterval, 1),
};
inline constexpr NodeImage::Variable kLedsVars[] = {NODE_VAR(LedsM, ledsOn, 1)};
inline constexpr NodeImage::Variable kPhotoTempVars[] = {
    NODE_VAR(PhotoTempM, hardwareStatus, 4), NODE_VAR(PhotoTempM, photoSensor, 4),
    NODE_VAR(PhotoTempM, tempSensor, 4), NODE_VAR(PhotoTempM, waitingForSample, 1),
};
inline constexpr NodeImage::Variable kAdcVars[] = {
    NODE_VAR(ADCM, ReqPort, 2), NODE_VAR(ADCM, ReqVector, 2), NODE_VAR(ADCM, ContReqMask, 2),
};
// shiftReg is shown as the register stands, without the mask. After a draw, the number handed out
// was shiftReg XOR mask, so both are needed to work it out.
inline constexpr NodeImage::Variable kRandomVars[] = {
    NODE_VAR(RandomLFSR, shiftReg, 2), NODE_VAR(RandomLFSR, initSeed, 2), NODE_VAR(RandomLFSR, mask, 2),
};
// buffer is a pointer inside the record, so it goes through NODE_REF: the front end gets a 4-byte
// location, whatever size a pointer has on the host. The other five fields are read as plain
// bytes.
inline constexpr NodeImage::Variable kAmVars[] = {
    NODE_VAR(AMPromiscuous, state, 1),   NODE_REF(AMPromiscuous, buffer, 4, MsgRef),
    NODE_VAR(AMPromiscuous, lastCount, 2), NODE_VAR(AMPromiscuous, counter, 2),
    NODE_VAR(AMPromiscuous, promiscuous_mode, 1), NODE_VAR(AMPromiscuous, crc_check, 1),
};
// buffer is shown as its 44 bytes, whereas rec_ptr and send_ptr tell only where a record lies.
inline constexpr NodeImage::Variable kRadioVars[] = {
    NODE_VAR(KoruHighSpeedRadioM, state, 1),        NODE_VAR(KoruHighSpeedRadioM, send_state, 1),
    NODE_VAR(KoruHighSpeedRadioM, tx_count, 1),     NODE_VAR(KoruHighSpeedRadioM, calc_crc, 2),
    NODE_VAR(KoruHighSpeedRadioM, ack_count, 1),    NODE_VAR(KoruHighSpeedRadioM, rec_count, 1),
    NODE_VAR(KoruHighSpeedRadioM, buffer, 44),      NODE_REF(KoruHighSpeedRadioM, rec_ptr, 4, MsgRef),
    NODE_REF(KoruHighSpeedRadioM, send_ptr, 4, MsgRef), NODE_VAR(KoruHighSpeedRadioM, rx_count, 1),
    NODE_VAR(KoruHighSpeedRadioM, msg_length, 1),   NODE_VAR(KoruHighSpeedRadioM, buf_head, 1),
    NODE_VAR(KoruHighSpeedRadioM, buf_end, 1),      NODE_VAR(KoruHighSpeedRadioM, encoded_buffer, 4),
    NODE_VAR(KoruHighSpeedRadioM, enc_count, 1),
};
// Both directions finish inside the call that completes them, so between calls state is 0 (idle),
// 3 (one byte of a coded triple received, in data1) or 2 (two received, in data1 and data2).
inline constexpr NodeImage::Variable kSecDedVars[] = {
    NODE_VAR(SecDedEncoding, data1, 1), NODE_VAR(SecDedEncoding, data2, 1), NODE_VAR(SecDedEncoding, data3, 1),
    NODE_VAR(SecDedEncoding, state, 1),
};
// Written out in full because NODE_VAR would prefix the name with the component and take the
// offset within Vars, while this field lies in ChannelMonC::Events. As an EventRef, event 6 is
// shown as 7.
inline constexpr NodeImage::Variable kChannelMonEventVars[] = {
    {"channelMonEvents", offsetof(ChannelMonC::Events, channelMonEvents), 4, NodeImage::VariableKind::EventRef},
};
inline constexpr NodeImage::Variable kChannelMonVars[] = {
    NODE_VAR(ChannelMonC, CM_search, 4),       NODE_VAR(ChannelMonC, CM_state, 1),
    NODE_VAR(ChannelMonC, CM_lastBit, 1),      NODE_VAR(ChannelMonC, CM_startSymBits, 1),
    NODE_VAR(ChannelMonC, CM_waiting, 2),
};
// The offset is within RadioTimingC::Events, so the registration using this table must pass the
// Events records as well.
inline constexpr NodeImage::Variable kRadioTimingVars[] = {
    {"radioTimingEvents", offsetof(RadioTimingC::Events, radioTimingEvents), 4, NodeImage::VariableKind::EventRef},
};
inline constexpr NodeImage::Variable kSpiVars[] = {
    NODE_VAR(SpiByteFifoC, nextByte, 1), NODE_VAR(SpiByteFifoC, state, 1), NODE_VAR(SpiByteFifoC, spdr, 1),
    NODE_VAR(SpiByteFifoC, radioState, 1),
};
inline constexpr NodeImage::Variable kBcastVars[] = {
    NODE_VAR(BcastM, BcastSeqno, 2), NODE_VAR(BcastM, FwdBuffer, 176), NODE_VAR(BcastM, iFwdBufHead, 1),
    NODE_VAR(BcastM, iFwdBufTail, 1),
};
// Each queue entry holds a reference among its data, so the array has a kind of its own. 384 is
// its size as the front end sees it, which need not equal the size of the host array.
inline constexpr NodeImage::Variable kQueueVars[] = {
    NODE_REF(QueuedSendM, msgqueue, 384, QueueEntries), NODE_VAR(QueuedSendM, enqueue_next, 2),
    NODE_VAR(QueuedSendM, dequeue_next, 2), NODE_VAR(QueuedSendM, retransmit, 1),
    NODE_VAR(QueuedSendM, fQueueIdle, 1),
};
// FwdBuffers is shown by content and FwdBufList by location. The sizes go together: 704 is 16
// times the 44 bytes of routeMsg below, and 64 is 16 references of 4 bytes.
inline constexpr NodeImage::Variable kEngineVars[] = {
    NODE_VAR(MultiHopEngineM, FwdBuffers, 704), NODE_REF(MultiHopEngineM, FwdBufList, 64, MsgRefs),
    NODE_VAR(MultiHopEngineM, iFwdBufHead, 1), NODE_VAR(MultiHopEngineM, iFwdBufTail, 1),
};
// BaseStation and NeighborTbl are passed on as raw bytes, so whoever reads them must know their
// layout; gpCurrentParent is a reference and is shown as a location.
inline constexpr NodeImage::Variable kRouteVars[] = {
    NODE_VAR(MultiHopLEPSM, routeMsg, 44),        NODE_VAR(MultiHopLEPSM, gfSendRouteBusy, 1),
    NODE_VAR(MultiHopLEPSM, BaseStation, 16),     NODE_VAR(MultiHopLEPSM, NeighborTbl, 256),
    NODE_REF(MultiHopLEPSM, gpCurrentParent, 4, MsgRef), NODE_VAR(MultiHopLEPSM, gbCurrentHopCount, 1),
    NODE_VAR(MultiHopLEPSM, gCurrentSeqNo, 2),    NODE_VAR(MultiHopLEPSM, gwEstTicks, 2),
    NODE_VAR(MultiHopLEPSM, gUpdateInterval, 4),
};

// The node OS's components, each registered once.
inline constexpr NodeImage::Component timer = NODE_COMPONENT(TimerM, kTimerVars);
// NODE_COMPONENT leaves before_reset null, so a reset only zeroes the mote's own record: for mote
// 2, record_size bytes starting at 2 * record_size.
inline constexpr NodeImage::Component clock = NODE_COMPONENT(HPLClock, kClockVars);
inline constexpr NodeImage::Component leds = NODE_COMPONENT(LedsM, kLedsVars);
// Not part of NODE_OS_COMPONENTS, and neither is adc: an image that uses them has to list them
// itself. Left out of the list, their records are not cleared by a mote's reset and their
// variables are not registered for the front ends.
inline constexpr NodeImage::Component photo_temp = NODE_COMPONENT(PhotoTempM, kPhotoTempVars);
inline constexpr NodeImage::Component adc = NODE_COMPONENT(ADCM, kAdcVars);
// A zeroed register with a zero mask still steps, but alike on every mote: 1, 3, 7 and so on. The
// sequences differ only once Random_init has seeded the register from the address.
inline constexpr NodeImage::Component random = NODE_COMPONENT(RandomLFSR, kRandomVars);
// A zeroed record means no send in progress and promiscuous mode off.
inline constexpr NodeImage::Component active_messages = NODE_COMPONENT(AMPromiscuous, kAmVars);
inline constexpr NodeImage::Component radio = NODE_COMPONENT(KoruHighSpeedRadioM, kRadioVars);
// Zero is IDLE_STATE, so a mote reset with half a coded triple received takes the next byte as the
// first of a new one.
inline constexpr NodeImage::Component secded = NODE_COMPONENT(SecDedEncoding, kSecDedVars);
// Needs a before_reset: retire_events must run while the record still refers to the pending
// events, since zeroing it first would lose the references needed to release them.
inline constexpr NodeImage::Component channel_monitor_events = {
    "ChannelMonC events", ChannelMonC::events,  sizeof(ChannelMonC::Events), ChannelMonC::retire_events,
    kChannelMonEventVars, std::size(kChannelMonEventVars)};
// The same module's plain state, registered apart from its events because one registration covers
// a single array of records. Nothing here needs releasing, so the macro is enough.
inline constexpr NodeImage::Component channel_monitor = NODE_COMPONENT(ChannelMonC, kChannelMonVars);
// As with the channel monitor's events, the references are released before the record is zeroed.
inline constexpr NodeImage::Component radio_timing = {
    "RadioTimingC", RadioTimingC::events, sizeof(RadioTimingC::Events), RadioTimingC::retire_events,
    kRadioTimingVars, std::size(kRadioTimingVars)};
inline constexpr NodeImage::Component spi = NODE_COMPONENT(SpiByteFifoC, kSpiVars);
// This and the three registrations below belong to libraries in lib/ and are optional too: an
// image names those it uses beside NODE_OS_COMPONENTS.
inline constexpr NodeImage::Component bcast = NODE_COMPONENT(BcastM, kBcastVars);
inline constexpr NodeImage::Component queued_send = NODE_COMPONENT(QueuedSendM, kQueueVars);
inline constexpr NodeImage::Component multihop_engine = NODE_COMPONENT(MultiHopEngineM, kEngineVars);
inline constexpr NodeImage::Component multihop_route = NODE_COMPONENT(MultiHopLEPSM, kRouteVars);

}  // namespace NodeComponents

// The components every image has, whatever it runs: the timer and its
// clock, the LEDs, and the radio stack under active messages, in this order
// after the image's own. An image lists them with
//   const NodeImage::Component components[] = {MyM::component, NODE_OS_COMPONENTS};
#define NODE_OS_COMPONENTS                                                                           \
  NodeComponents::timer, NodeComponents::clock, NodeComponents::leds, NodeComponents::random,       \
      NodeComponents::active_messages, NodeComponents::radio, NodeComponents::secded,               \
      NodeComponents::channel_monitor_events, NodeComponents::channel_monitor,                      \
      NodeComponents::radio_timing, NodeComponents::spi
