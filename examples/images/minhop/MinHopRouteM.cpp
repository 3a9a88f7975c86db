#include "MinHopRouteM.h"

#include "SenseM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/AMPromiscuous.h"
#include "system/NodeComponents.h"
#include "system/TimerM.h"

namespace MinHopRouteM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

// A beacon's payload: the sender's address (2 bytes) and its hop count.
constexpr uint8_t BEACON_LENGTH = 3;

// Takes the oldest record off the queue; the application hears of its own.
void pop(result_t success) {
  Vars& v = self();
  const bool own = v.own[v.head];
  v.head = static_cast<uint8_t>((v.head + 1) % MINHOP_QUEUE_SIZE);
  v.count--;
  v.sending = false;
  if (own) (void)SenseM::Send_sendDone(success);
}

// Hands the oldest record to active messages; one that they refuse is
// dropped, and the next one tried.
void send_next() {
  Vars& v = self();
  while (!v.sending && v.count > 0) {
    KES_Msg& m = v.queue[v.head];
    v.sending = true;
    if (AMPromiscuous::SendMsg_send(m.type, m.addr, m.length, &m) == FAIL) pop(FAIL);
  }
}

// Appends a copy of `msg`, to go to `addr`; false when the queue is full.
bool enqueue(const KES_Msg& msg, uint16_t addr, bool own) {
  Vars& v = self();
  if (v.count == MINHOP_QUEUE_SIZE) return false;
  const int slot = (v.head + v.count) % MINHOP_QUEUE_SIZE;
  v.queue[slot] = msg;
  v.queue[slot].addr = addr;
  v.own[slot] = own;
  v.count++;
  send_next();
  return true;
}

// Fills in the multi-hop header of a reading this mote sends on, and its
// next hop: node 0 keeps the sequence number of the hop that brought it.
uint16_t route(KES_Msg& m) {
  Vars& v = self();
  multihop::set_sourceaddr(&m, KES_LOCAL_ADDRESS);
  multihop::set_hopcount(&m, v.hops);
  if (KES_LOCAL_ADDRESS != 0) multihop::set_seqno(&m, v.seqno++);
  return v.parent;
}

void send_beacon() {
  Vars& v = self();
  KES_Msg b{};
  b.type = AM_MINHOPBEACON;
  b.length = BEACON_LENGTH;
  multihop::put16(multihop::bytes(&b), KES_LOCAL_ADDRESS);
  multihop::bytes(&b)[2] = v.hops;
  (void)enqueue(b, KES_BCAST_ADDR, false);
}

}  // namespace

result_t StdControl_init() {
  Vars& v = self();
  const bool base = KES_LOCAL_ADDRESS == 0;
  v.parent = base ? KES_UART_ADDR : MINHOP_NO_PARENT;
  v.hops = base ? 0 : MINHOP_NO_ROUTE;
  v.best = MINHOP_NO_PARENT;
  v.best_hops = MINHOP_NO_ROUTE;
  v.silent = 0;
  v.head = 0;
  v.count = 0;
  v.sending = false;
  return SUCCESS;
}

result_t StdControl_start() { return TimerM::Timer_start(MINHOP_TIMER, TIMER_REPEAT, BEACON_PERIOD); }

result_t StdControl_stop() { return TimerM::Timer_stop(MINHOP_TIMER); }

// The end of a beacon period: the best neighbour heard in it becomes the
// parent, and the mote tells its neighbours how far it is from node 0.
result_t Timer_fired() {
  Vars& v = self();
  if (KES_LOCAL_ADDRESS != 0) {
    const uint16_t before = v.parent;
    if (v.best_hops != MINHOP_NO_ROUTE) {
      v.parent = v.best;
      v.hops = static_cast<uint8_t>(v.best_hops + 1);
      v.silent = 0;
    } else if (++v.silent >= MINHOP_SILENT_PERIODS) {
      v.parent = MINHOP_NO_PARENT;
      v.hops = MINHOP_NO_ROUTE;
      v.silent = MINHOP_SILENT_PERIODS;
    }
    v.best = MINHOP_NO_PARENT;
    v.best_hops = MINHOP_NO_ROUTE;
    if (v.parent != before) dbg(DBG_USR2, "MinHopRouteM: parent %u, %u hops\n", v.parent, v.hops);
  }
  if (v.hops != MINHOP_NO_ROUTE) send_beacon();
  return SUCCESS;
}

result_t Send_send(KES_MsgPtr msg, uint8_t payload) {
  msg->type = AM_QUORLMSG;
  msg->length = static_cast<uint8_t>(MULTIHOP_HEADER_LENGTH + payload);
  multihop::set_originaddr(msg, KES_LOCAL_ADDRESS);
  // Without a parent the reading goes to every neighbour, and none
  // forwards it: it is taken, and lost.
  return enqueue(*msg, route(*msg), true) ? SUCCESS : FAIL;
}

uint16_t parent() { return self().parent; }

KES_MsgPtr Beacon_receive(KES_MsgPtr msg) {
  if (msg->length < BEACON_LENGTH || KES_LOCAL_ADDRESS == 0) return msg;
  Vars& v = self();
  const uint16_t from = multihop::get16(multihop::bytes(msg));
  const uint8_t hops = multihop::bytes(msg)[2];
  if (hops < v.best_hops) {  // a tie keeps the first heard
    v.best = from;
    v.best_hops = hops;
  }
  return msg;
}

// A reading sent to this mote goes on to its parent, unless it came from a
// mote no farther from node 0 than this one (a stale route that could turn
// it round in a loop), or the queue is full.
KES_MsgPtr Reading_receive(KES_MsgPtr msg) {
  Vars& v = self();
  if (msg->addr != KES_LOCAL_ADDRESS || msg->length < MULTIHOP_HEADER_LENGTH) return msg;
  if (v.hops == MINHOP_NO_ROUTE || multihop::hopcount(msg) <= v.hops) return msg;
  KES_Msg copy = *msg;
  const uint16_t next = route(copy);
  if (!enqueue(copy, next, false)) dbg(DBG_USR3, "MinHopRouteM: queue full, reading dropped\n");
  return msg;
}

result_t SendMsg_sendDone(KES_MsgPtr msg, result_t success) {
  Vars& v = self();
  if (!v.sending || msg != &v.queue[v.head]) return SUCCESS;
  pop(success);
  send_next();
  return SUCCESS;
}

namespace {
constexpr NodeImage::Variable kVariables[] = {
    NODE_VAR(MinHopRouteM, parent, 2), NODE_VAR(MinHopRouteM, hops, 1),    NODE_VAR(MinHopRouteM, best, 2),
    NODE_VAR(MinHopRouteM, best_hops, 1), NODE_VAR(MinHopRouteM, silent, 1), NODE_VAR(MinHopRouteM, seqno, 2), NODE_VAR(MinHopRouteM, queue, 352),
    NODE_VAR(MinHopRouteM, own, 8),    NODE_VAR(MinHopRouteM, head, 1),    NODE_VAR(MinHopRouteM, count, 1),
    NODE_VAR(MinHopRouteM, sending, 1),
};
}  // namespace

const NodeImage::Component component = NODE_COMPONENT(MinHopRouteM, kVariables);

}  // namespace MinHopRouteM
