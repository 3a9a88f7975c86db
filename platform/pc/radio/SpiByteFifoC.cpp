/*
 * Moves bytes between the packet layer and the channel, one bit per event. Each firing sends or
 * samples a bit through spdr, and the eighth loads nextByte and calls SpiByteFifo_dataReady, which
 * usually queues the following byte with SpiByteFifo_send. spiByteEvents names each mote's current
 * bit event; starting a clock replaces it, and going idle marks it as ending and lets go of it.
 * Until its first bit event, a receiver in waiting state 2 can have its clock pulled into step by
 * a sender's 1 bit.
 */
#include "platform/pc/radio/SpiByteFifoC.h"

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/radio_events.h"
#include "platform/pc/radio/rfm_model.h"

int RADIO_TICKS_PER_EVENT = 100;
uint8_t radioWaitingState[KESNODES];
// Number of motes whose waiting state is 2. While it is 0, a sender skips the walk over its
// receivers, so states must change only through set_radio_waiting_state.
int radioWaitingAlignment = 0;
event_t* spiByteEvents[KESNODES];

void set_radio_waiting_state(int mote, uint8_t value) {
  uint8_t& s = radioWaitingState[mote];
  if (s == value) return;
  if (s == 2) --radioWaitingAlignment;
  if (value == 2) ++radioWaitingAlignment;
  s = value;
}

namespace {

spi_byte_data_t* data_of(event_t* e) { return static_cast<spi_byte_data_t*>(e->data); }

event_t* new_bit_event(int mote, int64_t when) {
  dbg(DBG_MEM, "malloc spi byte event.\n");
  event_t* e = event_alloc();
  event_spi_byte_create(e, mote, when, RADIO_TICKS_PER_EVENT, 0);
  queue_insert_event(&kes_state.queue, e);
  return e;
}

void replace_bit_event(int mote, int64_t when) {
  hardware_event_drop<spi_byte_data_t>(spiByteEvents[mote]);
  spiByteEvents[mote] = new_bit_event(mote, when);
}

// A sent 1 bit aligns the bit clock of every receiver that waits for it: its
// next bit event moves to 419 ticks after this one, if that is earlier.
// Receivers are taken in the sender's list order: that order decides the
// order of equal-time bit events in the queue.
void align_waiting_receivers(int sender) {
  const int64_t when = kes_state.kes_time + RADIO_RESYNC_OFFSET;
  rfm_for_each_receiver(sender, [when](int n) {
    if (radioWaitingState[n] != 2) return;
    const event_t* pending = spiByteEvents[n];
    // Simulated time moves forward, so a later 1 bit gives a later target and an event already
    // moved stays where it is.
    if (pending == nullptr || pending->time > when) replace_bit_event(n, when);
  });
}

// nextByte is not cleared when it is loaded, so the same byte goes out again if nothing new is
// queued. State 2 must be set before the call, so that a send from inside dataReady is accepted.
void SIG_SPI_signal() {
  SpiByteFifoC::Vars& v = SpiByteFifoC::vars[kes_state.current_node];
  const uint8_t temp = v.spdr;
  v.spdr = v.nextByte;
  v.state = 2;
  (void)KoruHighSpeedRadioM::SpiByteFifo_dataReady(temp);
}

}  // namespace

void event_spi_byte_create(event_t* fevent, int mote, int64_t ftime, int interval, int count) {
  spi_byte_data_t* d =
      hardware_event_create<spi_byte_data_t>(fevent, mote, ftime, interval, event_spi_byte_handle, "Spi Byte");
  d->count = count;
  d->ending = 0;
}

void event_spi_byte_invalidate(event_t* fevent) { hardware_event_invalidate<spi_byte_data_t>(fevent); }
void event_spi_byte_end(event_t* fevent) { data_of(fevent)->ending = 1; }

void event_spi_byte_handle(event_t* fevent, KES_state* state) {
  spi_byte_data_t* d = data_of(fevent);
  const int mote = fevent->mote;
  // This stands before the ending and discard tests, so any bit event of the mote that comes up
  // ends its wait for alignment.
  set_radio_waiting_state(mote, 0);
  if (d->ending) {
    // A new clock may have been started since this event was told to end; its pointer must then
    // stay.
    if (spiByteEvents[mote] == fevent) spiByteEvents[mote] = nullptr;
    rfm_stop_transmit(state->rfm, mote);
    dbg(DBG_RADIO, "RADIO: Spi Byte event ending for mote %i at %lli discarded.\n", mote,
        static_cast<long long>(fevent->time));
    event_cleanup(fevent);
    return;
  }
  if (hardware_event_discarded<spi_byte_data_t>(fevent, "Spi Byte")) return;
  // The bit sent at the previous firing has lasted its full time and leaves the channel before the
  // next one is sent or sampled.
  rfm_stop_transmit(state->rfm, mote);
  if (dbg_active(DBG_RADIO)) {
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_RADIO, "RADIO: Spi Byte event handled for mote %i at %s with interval of %i.\n", mote, buf,
        d->interval);
  }
  SpiByteFifoC::Vars& v = SpiByteFifoC::vars[mote];
  switch (v.radioState) {
    case RADIO_RECEIVING: {
      const uint8_t bit = KESH_rfm_rx_bit() & 1;
      // The first bit heard ends up highest: 0,1,0,1,0,1,0,1 gives 0x55.
      v.spdr = static_cast<uint8_t>((v.spdr << 1) | bit);
      break;
    }
    case RADIO_SENDING: {
      const uint8_t bit = (v.spdr >> 7) & 1;
      KESH_rfm_tx_bit(bit);
      v.spdr = static_cast<uint8_t>(v.spdr << 1);
      if (bit && radioWaitingAlignment > 0) align_waiting_receivers(mote);
      break;
    }
    default:
      dbg(DBG_ERROR, "SpiByteFifo is seriously wacked\n");
      break;
  }
  // The byte is handed over while this event is still out of the queue. If the packet layer goes
  // idle or shifts the phase, this event is marked as ending or dropped, is still requeued below,
  // and is cleaned up one interval later. For an ending event that also gives the last sent bit
  // its full time.
  if (d->count == 7) SIG_SPI_signal();
  d->count = (d->count + 1) % 8;
  fevent->time += d->interval;
  queue_insert_event(&state->queue, fevent);
}

namespace SpiByteFifoC {

Vars vars[KESNODES];

namespace {
Vars& self() { return vars[kes_state.current_node]; }
}  // namespace

void start_bit_clock(int64_t delay) {
  replace_bit_event(kes_state.current_node, kes_state.kes_time + delay);
}

// Accepts a byte when the register is idle or busy with its queue free; it fails while a byte
// already waits or before the first received byte is complete.
result_t SpiByteFifo_send(uint8_t data) {
  Vars& v = self();
  switch (v.state) {
    case 2:
      v.nextByte = data;
      v.state = 1;
      return SUCCESS;
    case 0:
      // State 2 comes first so that the nested dataReady can queue the second byte in nextByte.
      // The first byte is then put in spdr, and its top bit goes out one bit time from now.
      v.state = 2;
      (void)KoruHighSpeedRadioM::SpiByteFifo_dataReady(0);
      v.spdr = data;
      v.radioState = RADIO_SENDING;
      PowerStateM::PowerState_radioTxMode();
      start_bit_clock(RADIO_TICKS_PER_EVENT);
      return SUCCESS;
    default:
      return FAIL;
  }
}

result_t SpiByteFifo_idle() {
  Vars& v = self();
  v.spdr = 0;
  v.nextByte = 0;
  v.radioState = RADIO_IDLE;
  PowerStateM::PowerState_radioRxMode();
  v.state = 0;
  const int mote = kes_state.current_node;
  if (spiByteEvents[mote] != nullptr) {
    event_spi_byte_end(spiByteEvents[mote]);
    // With the pointer gone, a new clock cannot drop the ending event, which still has to fire to
    // stop the transmitter.
    spiByteEvents[mote] = nullptr;
  }
  return SUCCESS;
}

result_t SpiByteFifo_startReadBytes(uint16_t timing) {
  (void)timing;
  Vars& v = self();
  if (v.state != 0) return FAIL;
  // State 3 makes SpiByteFifo_send fail until the first full byte has set it to 2. The bit clock
  // is not started here; the radio timing handler has done that just before.
  v.state = 3;
  v.radioState = RADIO_RECEIVING;
  PowerStateM::PowerState_radioRxMode();
  v.spdr = 0;
  return SUCCESS;
}

// Only the direction changes: the running bit clock and the byte in spdr are kept, so the next
// firing sends the top bit of spdr.
result_t SpiByteFifo_txMode() {
  self().radioState = RADIO_SENDING;
  PowerStateM::PowerState_radioTxMode();
  KESH_CLR_RFM_CTL0_PIN();
  KESH_SET_RFM_CTL1_PIN();
  return SUCCESS;
}

result_t SpiByteFifo_rxMode() {
  self().radioState = RADIO_RECEIVING;
  PowerStateM::PowerState_radioRxMode();
  KESH_CLR_RFM_TXD_PIN();
  KESH_MAKE_RFM_TXD_INPUT();
  KESH_SET_RFM_CTL0_PIN();
  KESH_SET_RFM_CTL1_PIN();
  return SUCCESS;
}

// The next bit comes KESH_BIT_RATE ticks later than it otherwise would, and the new event counts
// its byte from bit 0.
result_t SpiByteFifo_phaseShift() {
  start_bit_clock(RADIO_TICKS_PER_EVENT + KESH_BIT_RATE);
  return SUCCESS;
}

}  // namespace SpiByteFifoC
