// MinHopRouteM: minimum-hop routing towards node 0, without link estimation.
// Node 0 broadcasts a beacon with hop count 0 every beacon period; every
// other mote takes as its parent the neighbour it heard with the fewest hops
// during the last period (the first heard among equals), and from then on
// broadcasts beacons of its own with one hop more. A period without any
// beacon keeps the parent (beacons drift across the ends of periods); after
// MINHOP_SILENT_PERIODS of them in a row the mote has no parent until it
// hears one. Readings go to the
// parent, which forwards them; node 0 hands them to its serial port. Every
// record leaves through one first-in, first-out send queue; nothing is sent
// again when it is lost.
//
// A reading travels with the multi-hop header of lib/Route/MultihopMsg.h
// (sender, origin, the sender's sequence number, the sender's hop count), so
// that `lumetra stats` follows it hop by hop as it does the shipped image's.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/NodeImage.h"
#include "system/kes.h"

constexpr uint8_t AM_MINHOPBEACON = 60;       // active-message type of a beacon
constexpr uint8_t MINHOP_TIMER = 3;           // the timer id of the beacon period
constexpr uint32_t BEACON_PERIOD = 5120;      // timer ticks between beacons (5 s)
constexpr uint8_t MINHOP_NO_ROUTE = 255;      // hop count of a mote without a parent
constexpr uint16_t MINHOP_NO_PARENT = 65535;  // parent of such a mote
constexpr int MINHOP_QUEUE_SIZE = 8;          // records waiting to be sent
constexpr uint8_t MINHOP_SILENT_PERIODS = 3;  // periods without a beacon that lose the parent

namespace MinHopRouteM {

struct Vars {
  uint16_t parent;          // next hop towards node 0 (KES_UART_ADDR on node 0)
  uint8_t hops;             // hops to node 0 through it
  uint16_t best;            // the best neighbour heard in this period
  uint8_t best_hops;        // its hop count (MINHOP_NO_ROUTE: none heard)
  uint8_t silent;           // periods in a row without a beacon
  int16_t seqno;            // numbers every reading this mote sends on
  KES_Msg queue[MINHOP_QUEUE_SIZE];  // copies of the records to send
  bool own[MINHOP_QUEUE_SIZE];       // the record is the application's reading
  uint8_t head;             // the oldest record of the queue
  uint8_t count;            // records in the queue
  bool sending;             // the oldest record is with active messages
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t Timer_fired();

// The application's reading: `payload` bytes at multihop payload offset of
// `msg`, sent towards node 0. FAIL when the queue is full; otherwise the
// application hears of the send's end through SenseM::Send_sendDone.
result_t Send_send(KES_MsgPtr msg, uint8_t payload);
uint16_t parent();

KES_MsgPtr Beacon_receive(KES_MsgPtr msg);
KES_MsgPtr Reading_receive(KES_MsgPtr msg);
result_t SendMsg_sendDone(KES_MsgPtr msg, result_t success);

extern const NodeImage::Component component;

}  // namespace MinHopRouteM
