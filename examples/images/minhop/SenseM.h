// SenseM: the sensing application of the minhop image. Every two seconds it
// takes a light reading and, unless its previous reading is still on its
// way, sends it towards node 0 over MinHopRouteM, in the shipped image's
// reading format (types/sensing_messages.h): the kind, the value, the parent
// the mote had when it sent, and its own address.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/NodeImage.h"
#include "system/kes.h"

constexpr uint8_t SENSE_TIMER = 0;      // the timer id of the readings
constexpr uint32_t SENSE_PERIOD = 2048;  // timer ticks between readings (2 s)

namespace SenseM {

struct Vars {
  uint16_t reading;  // the last light value read
  bool send_busy;    // a reading is on its way: new ones are not taken
  KES_Msg msg;       // the record a reading is sent from
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t Timer_fired();
result_t Light_ready(uint16_t data);
result_t Send_sendDone(result_t success);

extern const NodeImage::Component component;

}  // namespace SenseM
