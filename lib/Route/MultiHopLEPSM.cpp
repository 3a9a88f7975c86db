/*
 * Chooses each mote's parent on the way to the base station from link estimates kept in a
 * neighbour table. Packets received or overheard update the counters of their sender, and the
 * periodic TimerTask turns these into receive estimates, picks a parent and posts a route update.
 * Neighbours' updates report how well they hear this mote, which gives the send estimates.
 * RouteSelect_selectRoute then stamps packets with the resulting parent, hop count and sequence
 * number. Data and route updates share one sequence, so receivers can count gaps as losses.
 */
#include "lib/Route/MultiHopLEPSM.h"

#include <algorithm>
#include <cstring>

#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/TimerM.h"
#include "system/sched.h"

namespace MultiHopLEPSM {

Vars vars[KESNODES];

namespace {

constexpr uint8_t kMinEstimate = 24;  // estimates at or below this rule a neighbour out

Vars& self() { return vars[kes_state.current_node]; }

uint8_t findEntry(uint16_t id) {
  const Vars& v = self();
  for (uint8_t i = 0; i < ROUTE_TABLE_SIZE; ++i) {
    if ((v.NeighborTbl[i].flags & NBRFLAG_VALID) && v.NeighborTbl[i].id == id) return i;
  }
  return ROUTE_INVALID;
}

// Takes the first free slot, otherwise the valid entry with the lowest send estimate; on a tie the
// later index wins.
uint8_t findEntryToBeReplaced() {
  const Vars& v = self();
  uint8_t minSendEst = 255;
  uint8_t minIndex = 0;
  for (uint8_t i = 0; i < ROUTE_TABLE_SIZE; ++i) {
    if ((v.NeighborTbl[i].flags & NBRFLAG_VALID) == 0) return i;
    if (v.NeighborTbl[i].sendEst <= minSendEst) {
      minSendEst = v.NeighborTbl[i].sendEst;
      minIndex = i;
    }
  }
  return minIndex;
}

// The invalid parent and hop keep chooseParent from picking the entry until a route update from
// this neighbour fills them in. lastSeqno is left alone because the first packet sets it.
void newEntry(uint8_t index, uint16_t id) {
  TableEntry& e = self().NeighborTbl[index];
  e.id = id;
  e.flags = NBRFLAG_VALID | NBRFLAG_NEW;
  e.liveliness = 0;
  e.parent = ROUTE_INVALID;
  e.hop = ROUTE_INVALID;
  e.missed = 0;
  e.received = 0;
  e.receiveEst = 0;
  e.sendEst = 0;
}

uint8_t findPreparedIndex(uint16_t id) {
  uint8_t index = findEntry(id);
  if (index == ROUTE_INVALID) {
    index = findEntryToBeReplaced();
    newEntry(index, id);
  }
  return index;
}

void updateTable() {
  Vars& v = self();
  // Estimates are refreshed only on every ESTIMATE_TO_ROUTE_RATIO-th call, so that each covers
  // several update periods.
  v.gwEstTicks = static_cast<uint16_t>((v.gwEstTicks + 1) % ESTIMATE_TO_ROUTE_RATIO);
  if (v.gwEstTicks != 0) return;
  for (auto& e : v.NeighborTbl) {
    if (e.flags & NBRFLAG_VALID) updateEst(e);
  }
}

void printTable() {
  if (!dbg_active(DBG_ROUTE)) return;
  dbg(DBG_ROUTE, "\taddr\tprnt\tmisd\trcvd\tlstS\thop\trEst\tsEst\n");
  for (const auto& e : self().NeighborTbl) {
    if (e.flags == 0) continue;
    dbg(DBG_ROUTE, "\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", e.id, e.parent, e.missed, e.received, e.lastSeqno, e.hop,
        e.receiveEst, e.sendEst);
  }
}

void SendRouteTask() {
  Vars& v = self();
  // There is a single routeMsg record and the queue keeps a pointer to it, so it must not be
  // rewritten before its completion clears the flag.
  if (v.gfSendRouteBusy) return;
  dbg(DBG_ROUTE, "MultiHopLEPSM Sending route update msg.\n");
  struct Est {
    uint16_t id;
    uint8_t receiveEst;
  };
  Est ests[ROUTE_TABLE_SIZE];
  int n = 0;
  for (const auto& e : v.NeighborTbl) {
    if (e.flags & NBRFLAG_VALID) ests[n++] = {e.id, e.receiveEst};
  }
  // Best-heard neighbours come first, so the cut to ROUTE_MAX_EST_ENTRIES drops the weakest; equal
  // estimates keep their table order.
  std::stable_sort(ests, ests + n, [](const Est& a, const Est& b) { return a.receiveEst > b.receiveEst; });
  const int entries = std::min(n, multihop::ROUTE_MAX_EST_ENTRIES);
  KES_MsgPtr m = &v.routeMsg;
  multihop::set_route_parent(m, v.gpCurrentParent != nullptr ? v.gpCurrentParent->id : ROUTE_INVALID);
  multihop::set_route_estEntries(m, static_cast<uint8_t>(entries));
  for (int i = 0; i < entries; ++i) multihop::set_route_est(m, i, ests[i].id, ests[i].receiveEst);
  multihop::set_sourceaddr(m, KES_LOCAL_ADDRESS);
  multihop::set_originaddr(m, KES_LOCAL_ADDRESS);
  multihop::set_hopcount(m, v.gbCurrentHopCount);
  multihop::set_seqno(m, v.gCurrentSeqNo++);
  const auto length = static_cast<uint8_t>(MULTIHOP_HEADER_LENGTH + multihop::ROUTE_PACKET_HEADER +
                                           multihop::ROUTE_EST_ENTRY * entries);
  if (QueuedSendM::QueueSendMsg_send(AM_MULTIHOPMSG, KES_BCAST_ADDR, length, m) == SUCCESS) {
    v.gfSendRouteBusy = true;
  }
}

// The order matters: estimates are refreshed before the parent is chosen, and the update is posted
// last so that it announces the new choice.
void TimerTask() {
  Vars& v = self();
  dbg(DBG_ROUTE, "MultiHopLEPSM timer task.\n");
  updateTable();
  printTable();
  if (v.gpCurrentParent != nullptr) dbg(DBG_ROUTE, "MultiHopLEPSM: Parent = %d\n", v.gpCurrentParent->id);
  chooseParent();
  KES_post(SendRouteTask);
}

}  // namespace

// Lower is better: two estimates of 255 cost 16777216 / 65025 = 258, two of 128 cost 1024. A zero
// product gets a fixed cost instead of a division by zero.
uint32_t evaluateCost(uint8_t sendEst, uint8_t receiveEst) {
  const uint32_t product = static_cast<uint32_t>(sendEst) * receiveEst;
  return product == 0 ? 65536u : 16777216u / product;
}

// Counts a packet from saddr, creating the entry if needed, and returns true only for a repeated
// or slightly late number, which selectRoute then refuses to forward.
bool updateNbrCounters(uint16_t saddr, int16_t seqno, uint8_t* index_out) {
  const uint8_t index = findPreparedIndex(saddr);
  TableEntry& e = self().NeighborTbl[index];
  if (index_out != nullptr) *index_out = index;
  // The number of packets skipped: after 10, number 11 gives 0 and 14 gives 3. The 16-bit cast
  // carries this across the wrap, so -32768 after 32767 also gives 0.
  const auto delta = static_cast<int16_t>(seqno - e.lastSeqno - 1);
  // The first packet only sets the starting number; delta means nothing here because lastSeqno may
  // be left from the slot's former neighbour.
  if (e.flags & NBRFLAG_NEW) {
    e.received++;
    e.lastSeqno = seqno;
    e.flags &= static_cast<uint8_t>(~NBRFLAG_NEW);
    return false;
  }
  if (delta >= 0) {
    e.missed = static_cast<uint16_t>(e.missed + delta);
    e.received++;
    e.lastSeqno = seqno;
    return false;
  }
  // A number this far back starts the neighbour's statistics afresh, with this packet as the first
  // one counted.
  if (delta < ACCEPTABLE_MISSED) {
    newEntry(index, saddr);
    e.received = 1;
    e.lastSeqno = seqno;
    e.flags &= static_cast<uint8_t>(~NBRFLAG_NEW);
    return false;
  }
  return true;
}

void updateEst(TableEntry& e) {
  if (e.flags & NBRFLAG_NEW) return;
  dbg(DBG_ROUTE, "MultiHopLEPSM: Updating Nbr %d. ExpTotl = %d, rcvd= %d, missed = %d\n", e.id,
      ESTIMATE_TO_ROUTE_RATIO, e.received, e.missed);
  uint8_t s = atomic_start();
  auto total = static_cast<uint16_t>(e.received + e.missed);
  // The floor keeps a neighbour heard only a few times from getting a high estimate just because
  // no gap was seen.
  if (total < ESTIMATE_TO_ROUTE_RATIO) total = ESTIMATE_TO_ROUTE_RATIO;
  const auto newAve = static_cast<uint16_t>((static_cast<uint32_t>(e.received) * 255) / total);
  e.received = 0;
  e.missed = 0;
  if (e.liveliness < MIN_LIVELINESS) e.sendEst = static_cast<uint8_t>(e.sendEst << 1);
  e.liveliness = 0;
  atomic_end(s);
  // Later estimates are smoothed, three parts new to one part old: 200 after 100 gives (600 + 100)
  // / 4 = 175. The first is taken as it is, having nothing to blend with.
  if (e.flags & NBRFLAG_EST_INIT) {
    e.receiveEst = static_cast<uint8_t>((3 * newAve + e.receiveEst) / 4);
  } else {
    e.receiveEst = static_cast<uint8_t>(newAve);
    e.flags |= NBRFLAG_EST_INIT;
  }
}

void chooseParent() {
  if (KES_LOCAL_ADDRESS == BASE_STATION_ADDRESS) return;
  Vars& v = self();
  TableEntry* best = nullptr;
  uint32_t bestCost = 0;
  for (auto& e : v.NeighborTbl) {
    if ((e.flags & NBRFLAG_VALID) == 0) continue;
    // Skipping neighbours whose parent is this mote avoids a loop between the two.
    if (e.parent == KES_LOCAL_ADDRESS || e.parent == ROUTE_INVALID || e.hop == ROUTE_INVALID) continue;
    if (e.sendEst <= kMinEstimate) continue;
    // A neighbour at hop 0 needs only a good send estimate; it is exempt from this test and from
    // the cost limit below.
    if (e.hop != 0 && e.receiveEst <= kMinEstimate) continue;
    const uint32_t cost = evaluateCost(e.sendEst, e.receiveEst);
    if (e.hop != 0 && cost > MAX_ALLOWABLE_LINK_COST) continue;
    // Fewer hops win whatever the cost; cost only decides between neighbours at the same hop
    // count.
    if (best == nullptr || e.hop < best->hop || (e.hop == best->hop && cost < bestCost)) {
      best = &e;
      bestCost = cost;
    }
  }
  // With no candidate, the previous parent and hop count stay in force.
  if (best == nullptr) return;
  uint8_t s = atomic_start();
  v.gpCurrentParent = best;
  v.gbCurrentHopCount = static_cast<uint8_t>(best->hop + 1);
  atomic_end(s);
}

result_t StdControl_init() {
  Vars& v = self();
  std::memset(v.NeighborTbl, 0, sizeof v.NeighborTbl);
  v.BaseStation = TableEntry{};
  v.BaseStation.id = KES_UART_ADDR;
  v.BaseStation.parent = KES_UART_ADDR;
  v.BaseStation.flags = NBRFLAG_VALID;
  v.BaseStation.hop = 0;
  v.gpCurrentParent = nullptr;
  v.gbCurrentHopCount = ROUTE_INVALID;
  v.gCurrentSeqNo = 0;
  v.gwEstTicks = 0;
  v.gUpdateInterval = DATA_TO_ROUTE_RATIO * DATA_FREQ;
  v.gfSendRouteBusy = false;
  // The base station's parent is its own UART entry at hop count 0, which chooseParent never
  // replaces.
  if (KES_LOCAL_ADDRESS == BASE_STATION_ADDRESS) {
    v.gpCurrentParent = &v.BaseStation;
    v.gbCurrentHopCount = 0;
  }
  return SUCCESS;
}

result_t StdControl_start() {
  // Runs one round at once instead of waiting for the first timer interval.
  KES_post(TimerTask);
  (void)TimerM::Timer_start(TIMER_ID_ROUTE, TIMER_REPEAT, self().gUpdateInterval);
  return SUCCESS;
}

result_t StdControl_stop() {
  (void)TimerM::Timer_stop(TIMER_ID_ROUTE);
  return SUCCESS;
}

result_t Timer_fired() {
  KES_post(TimerTask);
  return SUCCESS;
}

result_t RouteSelect_initializeFields(KES_MsgPtr msg, uint8_t id) {
  (void)id;
  multihop::set_sourceaddr(msg, KES_LOCAL_ADDRESS);
  multihop::set_originaddr(msg, KES_LOCAL_ADDRESS);
  multihop::set_hopcount(msg, ROUTE_INVALID);
  return SUCCESS;
}

result_t RouteSelect_selectRoute(KES_MsgPtr msg, uint8_t id) {
  (void)id;
  Vars& v = self();
  const bool own = multihop::sourceaddr(msg) == KES_LOCAL_ADDRESS && multihop::originaddr(msg) == KES_LOCAL_ADDRESS;
  // Without a parent, the mote broadcasts its own packets and refuses to forward those of others.
  if (v.gpCurrentParent == nullptr) {
    if (!own) return FAIL;
    multihop::set_sourceaddr(msg, KES_LOCAL_ADDRESS);
    multihop::set_hopcount(msg, v.gbCurrentHopCount);
    multihop::set_seqno(msg, v.gCurrentSeqNo++);
    msg->addr = KES_BCAST_ADDR;
    return SUCCESS;
  }
  // A packet must get nearer with each hop: a mote at hop count 2 forwards one stamped 3 but
  // refuses one stamped 2, which stops loops.
  if (v.gbCurrentHopCount >= multihop::hopcount(msg)) return FAIL;
  // Must come before the header is rewritten, since it needs the previous sender's address and
  // number.
  if (!own && updateNbrCounters(multihop::sourceaddr(msg), multihop::seqno(msg), nullptr)) return FAIL;
  multihop::set_sourceaddr(msg, KES_LOCAL_ADDRESS);
  multihop::set_hopcount(msg, v.gbCurrentHopCount);
  // A packet leaving for the UART keeps the sequence number it arrived with.
  if (v.gpCurrentParent->id != KES_UART_ADDR) multihop::set_seqno(msg, v.gCurrentSeqNo++);
  msg->addr = v.gpCurrentParent->id;
  return SUCCESS;
}

uint16_t RouteControl_getParent() {
  const Vars& v = self();
  return v.gpCurrentParent != nullptr ? v.gpCurrentParent->id : 65535;
}

KES_MsgPtr ReceiveMsg_receive(KES_MsgPtr msg) {
  uint8_t index = 0;
  (void)updateNbrCounters(multihop::sourceaddr(msg), multihop::seqno(msg), &index);
  TableEntry& e = self().NeighborTbl[index];
  e.parent = multihop::route_parent(msg);
  e.hop = multihop::hopcount(msg);
  // Read no more entries than the record's length covers (and never past
  // its data field): a record injected by the front end may claim more.
  const int covered = msg->length >= 10 ? (std::min<int>(msg->length, DATA_LENGTH) - 10) / 3 : 0;
  // A record of length 16, if DATA_LENGTH allows it, covers (16 - 10) / 3 = 2 entries, so a
  // claimed count of 5 is cut to 2.
  const int entries = std::min<int>(multihop::route_estEntries(msg), covered);
  for (int i = 0; i < entries; ++i) {
    // How well the neighbour receives this mote is this mote's send estimate towards it.
    if (multihop::route_est_id(msg, i) == KES_LOCAL_ADDRESS) {
      e.sendEst = multihop::route_est_receiveEst(msg, i);
      e.liveliness++;
    }
  }
  return msg;
}

// Overheard packets must be counted too, or their numbers would later appear as gaps and lower the
// sender's receive estimate.
result_t Snoop_intercept(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen) {
  (void)id;
  (void)payload;
  (void)payloadLen;
  (void)updateNbrCounters(multihop::sourceaddr(msg), multihop::seqno(msg), nullptr);
  return SUCCESS;
}

result_t SendMsg_sendDone(uint8_t id, KES_MsgPtr msg, result_t success) {
  (void)id;
  (void)msg;
  (void)success;
  self().gfSendRouteBusy = false;
  return SUCCESS;
}

}  // namespace MultiHopLEPSM
