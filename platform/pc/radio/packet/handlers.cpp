// The packet radio's events: the earliest pending decision, a sender's
// packetSent, a batch's verdict and its packetReceived; and the scheduling
// they share.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>
#include <cstring>

namespace PacketRadio {

// The queued event carries `gen` and `ptr` in its data. Nothing here withdraws an event once
// queued, so each handler compares these, or the event itself, with the current state and drops
// one that has lapsed. The handler must end with finish or put the event back in the queue.
event_t* schedule(event_handler_t handle, int mote, int64_t when, uint32_t gen, void* ptr, bool force) {
  event_t* e = event_alloc();
  auto* d = static_cast<EventData*>(event_data_alloc(e, sizeof(EventData)));
  d->gen = gen;
  d->ptr = ptr;
  e->mote = mote;
  e->time = when;
  e->handle = handle;
  e->cleanup = event_total_cleanup;
  e->force = force ? 1 : 0;
  e->release_on_discard = 1;
  e->pause = 0;
  queue_insert_event(&kes_state.queue, e);
  return e;
}

// The data goes with the event, so a handler copies out what it needs first.
void finish(event_t* e) {
  event_data_release(e);
  event_release(e);
}

// Runs until no task is left, so tasks posted by other tasks run too, while the caller's current
// node is still set.
void drain_tasks() {
  while (KESH_run_next_task()) {
  }
}

// Queues the event for the earliest decision if none comes before it.
void arm_decisions() {
  if (radio.decisions.empty()) return;
  const int64_t tick = radio.decisions.first_tick();
  // With an event standing at 500 and a new earliest decision at 300, a second event is queued for
  // 300. The one for 500 stays in the queue, no longer matches `decision_event`, and is dropped
  // when it fires.
  if (radio.decision_event != nullptr && radio.decision_event_tick <= tick) return;
  radio.decision_event = schedule(event_packet_decision_handle, radio.decisions.first_mote(), tick, 0, nullptr, true);
  radio.decision_event_tick = tick;
}

}  // namespace PacketRadio

using namespace PacketRadio;

void event_packet_decision_handle(event_t* e, KES_state* state) {
  const int64_t now = state->kes_time;
  // Compared before finish gives the event back.
  const bool current = e == radio.decision_event;
  finish(e);
  if (!current) return;  // lapsed: an earlier decision took its place
  radio.decision_event = nullptr;
  check_links();
  sweep(now);
  // The front is read afresh each round, so a decision that this work sets for `now` is handled by
  // the same event.
  while (!radio.decisions.empty() && radio.decisions.first_tick() <= now) {
    const int m = radio.decisions.first_mote();
    radio.decisions.remove(m);
    Mote& M = motes[m];
    if (!kes_state.moteOn[m]) continue;
    kes_set_current_node(m);
    const Pending what = M.pending;
    // The trial's variables, random state and monitor become the mote's own together, before
    // start_frame or look_ahead works on from them.
    ChannelMonC::vars[m] = M.trial_vars;
    RandomLFSR::vars[m] = M.trial_random;
    M.mon.follow(M.trial);
    M.pending = Pending::NONE;
    ++M.pending_gen;
    if (what == Pending::SEND) {
      start_frame(m, now);
    } else {
      look_ahead(m, now);
    }
    drain_tasks();
  }
  arm_decisions();
}

void event_packet_tx_done_handle(event_t* e, KES_state* state) {
  const int m = e->mote;
  auto* d = static_cast<EventData*>(e->data);
  const uint32_t gen = d->gen;
  auto* t = static_cast<Transmission*>(d->ptr);
  finish(e);
  Mote& M = motes[m];
  // Both must match: this event may belong to a send that has since been given up or replaced.
  if (gen != M.tx_gen || M.sending != t) return;
  check_links();
  sweep(state->kes_time);
  M.sending = nullptr;
  KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
  v.send_ptr->ack = hears_ack(m, t->end - kBit - kLastBitExtra) ? 1 : 0;
  v.state = KoruHighSpeedRadioM::IDLE_STATE;
  print_due_line(m, state->kes_time);
  PowerStateM::PowerState_radioRxMode();
  monitor_start_symbol_search();
  (void)KES_post(KoruHighSpeedRadioM::packetSent);
}

void event_packet_verdict_handle(event_t* e, KES_state* state) {
  auto* b = static_cast<Batch*>(static_cast<EventData*>(e->data)->ptr);
  const int64_t now = state->kes_time;
  check_links();
  sweep(now);
  radio.verdicts_due.erase(std::find(radio.verdicts_due.begin(), radio.verdicts_due.end(), b));
  Transmission* ack = nullptr;
  size_t kept = 0;
  // Members that still stand are moved to the front; `kept` never passes `i`, so no unread member
  // is overwritten.
  for (size_t i = 0; i < b->members.size(); ++i) {
    const auto [m, gen] = b->members[i];
    Mote& M = motes[m];
    if (!kes_state.moteOn[m]) continue;
    settle(m, now);
    if (M.rx_gen != gen || !M.rx || M.pending == Pending::DETECT || M.rx_verdict != now) continue;
    b->members[kept++] = b->members[i];
    M.rx = false;
    KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
    auto* rec = reinterpret_cast<uint8_t*>(v.rec_ptr);
    const int body = M.rx_length + 5;
    // The body as far as it was decoded, then the CRC's bytes.
    const int head = std::min<int>(M.rx_decoded, body);
    std::memcpy(rec, M.rx_bytes.data(), static_cast<size_t>(head));
    // With `rx_length` 10 the body is 15 bytes: 17 decoded bytes give 15 at the front and 2 at
    // `kCrcOffset`, while 9 give just those 9 and leave the rest of the buffer as it was.
    if (M.rx_decoded > body) {
      std::memcpy(rec + kCrcOffset, M.rx_bytes.data() + kCrcOffset, static_cast<size_t>(M.rx_decoded - body));
    }
    uint8_t pattern = 0;
    if (M.rx_ok) {
      v.rec_ptr->crc = 1;
      // A good frame for another mote keeps pattern 0: its receiver joins the burst's members but
      // not its `ackers`.
      if (v.rec_ptr->addr == static_cast<uint16_t>(m) || v.rec_ptr->addr == KES_BCAST_ADDR) pattern = kAckByte;
    } else {
      v.rec_ptr->crc = 0;
      ++radio.stats.crc_failures;
    }
    v.state = KoruHighSpeedRadioM::ACK_SEND_STATE;
    if (pattern == kAckByte) ++radio.stats.acks;
    // One burst serves the whole batch, made at the first member that stands, so a batch with none
    // makes no transmission.
    if (ack == nullptr) {
      ack = new_transmission(Transmission::ACK);
      ack->start = now + kAckStart;
      ack->nbits = kAckBits;
      ack->end = ack->start + kAckBits * kBit;
    }
    ack->members.push_back(AckMember{m, pattern, kNever});
    if (pattern == kAckByte) ack->ackers.push_back(m);
    M.acking = ack;
    kes_set_current_node(m);
    note_line(M, now + kAckSending, true);
  }
  b->members.resize(kept);
  if (ack == nullptr) {
    finish(e);
    radio.spare_batches.push_back(b);
    return;
  }
  b->ack = ack;
  b->tick = now + kRxDone;
  // Announced only once all members are in, since who hears the burst is worked out from the full
  // list.
  announce(ack, ack->start, true);
  // The same event goes back into the queue with its data, handing the batch to the next handler,
  // so it is not finished here.
  e->time = b->tick;
  e->handle = event_packet_rx_done_handle;
  queue_insert_event(&state->queue, e);
}

void event_packet_rx_done_handle(event_t* e, KES_state* state) {
  auto* b = static_cast<Batch*>(static_cast<EventData*>(e->data)->ptr);
  check_links();
  sweep(state->kes_time);
  for (const auto& [m, gen] : b->members) {
    Mote& M = motes[m];
    // A mote may have been switched off or begun something else since the verdict.
    if (M.rx_gen != gen || !kes_state.moteOn[m] || M.acking != b->ack) continue;
    M.acking = nullptr;
    M.rx_frame = nullptr;
    print_due_line(m, state->kes_time);
    kes_set_current_node(m);
    PowerStateM::PowerState_radioRxMode();
    (void)KES_post(KoruHighSpeedRadioM::packetReceived);
    drain_tasks();
  }
  finish(e);
  // Given back last, because the loop reads the batch's members and `ack` to its end.
  radio.spare_batches.push_back(b);
}
