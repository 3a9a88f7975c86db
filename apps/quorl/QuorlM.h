// QuorlM: the sensing application every mote runs. On each tick of its
// repeating timer it takes a light reading and, unless the previous reading
// is still on its way, sends it with its parent's address towards node 0. It
// obeys flooded commands (set rate, sleep, wake up, focus, unfocus) and holds
// the forwarding policy: motes with an odd address refuse to forward.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/NodeImage.h"
#include "system/kes.h"
#include "types/sensing_messages.h"

constexpr int TIMER_GETADC_COUNT = 1;
constexpr int TIMER_CHIRP_COUNT = 10;

// Sampling intervals in timer ticks; simulator-wide, nothing changes them.
extern int INITIAL_TIMER_RATE;
extern int FOCUS_TIMER_RATE;
extern int FOCUS_NOTME_TIMER_RATE;

namespace QuorlM {

struct Vars {
  bool sleeping;
  bool focused;
  bool rebroadcast_adc_packet;
  KES_Msg gMsgBuffer;
  uint16_t gSensorData;
  bool gfSendBusy;
  int32_t timer_rate;
  int32_t timer_ticks;
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t Timer_fired();
result_t ADC_dataReady(uint16_t data);
result_t Send_sendDone(KES_MsgPtr msg, result_t success);
KES_MsgPtr Bcast_receive(KES_MsgPtr msg, void* payload, uint16_t payloadLen);
result_t SnoopQuorlMsg_intercept(KES_MsgPtr msg, void* payload, uint16_t payloadLen);

// QuorlM's registration: its records and the variables the front ends read.
extern const NodeImage::Component component;

}  // namespace QuorlM
