// MultiHopLEPSM: each mote's place in the routing tree rooted at node 0.
// Keeps up to 16 neighbours with link-quality estimates learned from the
// sequence numbers it hears, broadcasts a route update about every 19.5 s,
// and chooses as parent the neighbour with the fewest hops to node 0 and,
// among equals, the cheapest link. Node 0's parent is the serial port.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/kes.h"

namespace MultiHopLEPSM {

constexpr uint16_t BASE_STATION_ADDRESS = 0;
constexpr int ROUTE_TABLE_SIZE = 16;
constexpr int ESTIMATE_TO_ROUTE_RATIO = 5;
constexpr int ACCEPTABLE_MISSED = -20;
constexpr uint32_t DATA_TO_ROUTE_RATIO = 2;
constexpr uint32_t DATA_FREQ = 10000;
constexpr uint32_t MAX_ALLOWABLE_LINK_COST = 1536;
constexpr uint8_t MIN_LIVELINESS = 2;
constexpr uint8_t ROUTE_INVALID = 255;
constexpr uint8_t NBRFLAG_VALID = 1;
constexpr uint8_t NBRFLAG_NEW = 2;
constexpr uint8_t NBRFLAG_EST_INIT = 4;

struct TableEntry {
  uint16_t id;
  uint16_t parent;
  uint16_t missed;
  uint16_t received;
  int16_t lastSeqno;
  uint8_t flags;
  uint8_t liveliness;
  uint8_t hop;
  uint8_t receiveEst;
  uint8_t sendEst;
};

struct Vars {
  KES_Msg routeMsg;
  bool gfSendRouteBusy;
  TableEntry BaseStation;
  TableEntry NeighborTbl[ROUTE_TABLE_SIZE];
  TableEntry* gpCurrentParent;
  uint8_t gbCurrentHopCount;
  int16_t gCurrentSeqNo;
  uint16_t gwEstTicks;
  uint32_t gUpdateInterval;
};
extern Vars vars[KESNODES];

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();
result_t RouteSelect_selectRoute(KES_MsgPtr msg, uint8_t id);
result_t RouteSelect_initializeFields(KES_MsgPtr msg, uint8_t id);
uint16_t RouteControl_getParent();
KES_MsgPtr ReceiveMsg_receive(KES_MsgPtr msg);
result_t Snoop_intercept(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen);
result_t SendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);
result_t Timer_fired();

// Exposed for tests.
uint32_t evaluateCost(uint8_t sendEst, uint8_t receiveEst);
// Counts a packet of `saddr` with `seqno`; true when it is a duplicate.
bool updateNbrCounters(uint16_t saddr, int16_t seqno, uint8_t* index);
void chooseParent();
void updateEst(TableEntry& entry);

}  // namespace MultiHopLEPSM
