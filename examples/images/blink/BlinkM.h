// BlinkM: the whole application of the blink image. Every mote counts the
// ticks of a repeating timer, toggles its red LED on each, and broadcasts
// the count; a mote that hears a neighbour's count shows its two low bits
// on its green and yellow LEDs.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/NodeImage.h"
#include "system/kes.h"

constexpr uint8_t AM_BLINKMSG = 42;    // active-message type of a count
constexpr uint8_t BLINK_TIMER = 0;     // the timer id BlinkM uses
constexpr uint32_t BLINK_PERIOD = 512;  // timer ticks between blinks (half a second)

namespace BlinkM {

// One mote's state; the front ends read it as "BlinkM$count" and so on.
struct Vars {
  uint16_t count;   // ticks so far, the number broadcast
  uint16_t heard;   // the last count heard from a neighbour
  bool send_busy;   // `msg` is with the radio
  KES_Msg msg;      // the record a count is sent from
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t Timer_fired();
KES_MsgPtr Receive_receive(KES_MsgPtr msg);
result_t Send_sendDone(KES_MsgPtr msg, result_t success);

// BlinkM's registration: its records and the variables the front ends read.
extern const NodeImage::Component component;

}  // namespace BlinkM
