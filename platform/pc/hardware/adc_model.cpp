/*
 * Answers ADC requests of the simulated motes. KESH_adc_sample_port queues the current mote's
 * single event record; when it falls due, event_adc_handle calls SIG_ADC_signal, which reads the
 * value model and passes the result to the node and then to the front end. The record is kept in
 * adcEvents and re-armed for later requests, so its handler must not release it. The value is read
 * at delivery, so a value set while a request is waiting is the one converted.
 */
#include "platform/pc/hardware/adc_model.h"

#include <cstdlib>
#include <mutex>

#include "platform/pc/hardware/HPLADCC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/kernel/kes_state.h"

event_t* adcEvents[KESNODES];
int8_t adcSamplingRates[KESNODES];

namespace {

uint16_t adcValues[KESNODES][ADC_NUM_PORTS_PER_NODE];
std::mutex adcValuesLock;

constexpr uint16_t kRandomMask = 0x3FF;

// The mask keeps the low 10 bits, so a draw of 5000 gives 904. The result is at most 1023 and
// cannot be mistaken for ADC_VALUE_RANDOM.
uint16_t random_value() { return static_cast<uint16_t>(sim_rand() & kRandomMask); }

bool valid_mote(int moteID) { return moteID >= 0 && moteID < KESNODES; }

adc_tick_data_t* tick_data(event_t* event) { return static_cast<adc_tick_data_t*>(event->data); }

// Log lines identify a record by its serial number, not its address, so the text does not depend
// on where memory was allocated. Serial 5 prints as 0x1005.
unsigned long record_id(const event_t* event) { return 0x1000ul + event->serial; }

}  // namespace

// Each call allocates a new table with new, which then belongs to the caller.
adc_model* create_generic_adc_model() { return new adc_model{generic_adc_init, generic_adc_read}; }

adc_model* create_random_adc_model() { return new adc_model{random_adc_init, random_adc_read}; }

void generic_adc_init() {
  std::lock_guard<std::mutex> g(adcValuesLock);
  for (auto& mote : adcValues) {
    for (uint16_t& value : mote) value = ADC_VALUE_RANDOM;
  }
}

uint16_t generic_adc_read(int moteID, uint8_t port, int64_t time) {
  (void)time;
  // Only the mote needs a check: port is 8 bits wide and the store has 256 entries per mote. The
  // error path returns 65535 without drawing a random number.
  if (!valid_mote(moteID)) {
    dbg(DBG_ERROR, "GENERIC_ADC_MODEL: trying to read value with invalid parameters: [moteID = %d] [port = %d]",
        moteID, port);
    return ADC_VALUE_RANDOM;
  }
  uint16_t value;
  {
    std::lock_guard<std::mutex> g(adcValuesLock);
    value = adcValues[moteID][port];
  }
  // The entry was copied under the lock, so the draw happens after the lock is released.
  return value == ADC_VALUE_RANDOM ? random_value() : value;
}

void random_adc_init() {}

uint16_t random_adc_read(int moteID, uint8_t port, int64_t time) {
  (void)moteID;
  (void)port;
  (void)time;
  return random_value();
}

void set_adc_value(int moteID, uint8_t port, uint16_t value) {
  if (!valid_mote(moteID)) {
    dbg(DBG_SIM | DBG_ERROR,
        "GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = %d] [port = %d]",
        moteID, port);
    return;
  }
  std::lock_guard<std::mutex> g(adcValuesLock);
  adcValues[moteID][port] = value;
}

void KESH_adc_init() {}

void KESH_adc_sample_port(uint8_t port) {
  const int mote = kes_state.current_node;
  const int64_t now = kes_state.kes_time;
  dbg(DBG_ADC, "ADC: request for port %i\n", port);
  event_t* event = adcEvents[mote];
  if (event == nullptr) {
    event = event_alloc();
    dbg(DBG_MEM, "malloc adc tick event: 0x%lx.\n", record_id(event));
    // The due time is now plus the mote's sampling rate. With the rate at 0, a request at time 500
    // is due at 500.
    event_adc_create(event, mote, port, now, adcSamplingRates[mote]);
    dbg(DBG_MEM, "malloc data entry for adc event: 0x%lx\n", record_id(event));
    adcEvents[mote] = event;
  } else if (event->queued) {
    // A conversion is still waiting in the queue (the mote's ADC driver was
    // reset and asked again before it came due). The one record cannot sit
    // in the queue twice: it delivers the port asked for last, once.
    tick_data(event)->port = port;
    return;
  } else {
    event_adc_update(event, mote, port, now, adcSamplingRates[mote]);
  }
  queue_insert_event(&kes_state.queue, event);
}

void KESH_adc_sample_stop() {}

uint16_t get_adc_data(uint8_t port) {
  // Without a model there is no read function to call, so the port reads 65535.
  if (kes_state.adc == nullptr) {
    dbg(DBG_ERROR, "ADC: no value model; port %d reads 65535\n", port);
    return ADC_VALUE_RANDOM;
  }
  return kes_state.adc->read(kes_state.current_node, port, kes_state.kes_time);
}

void SIG_ADC_signal() {
  const int mote = kes_state.current_node;
  event_t* event = adcEvents[mote];
  if (event == nullptr) return;
  // The port is taken before the value goes up: the node may ask for its next
  // conversion from its data-ready handling, which re-arms this record.
  const uint8_t port = tick_data(event)->port;
  // The value is read once and used for both the node and the front end; a second read of a random
  // port could give a different number and would use up another draw.
  const uint16_t data = get_adc_data(port);
  KESH_adc_data_ready(data);
  if (varnel_event_wanted(AM_ADCDATAREADYEVENT)) {
    ADCDataReadyEvent ev{};
    ev.port = port;
    ev.data = data;
    sendVarnelEvent(mote, AM_ADCDATAREADYEVENT, kes_state.kes_time, &ev);
  }
}

void event_adc_create(event_t* event, int mote, uint8_t port, int64_t eventTime, int interval) {
  auto* d = static_cast<adc_tick_data_t*>(event_data_alloc(event, sizeof(adc_tick_data_t)));
  d->port = port;
  event->mote = mote;
  event->force = 0;
  event->pause = 0;
  event->time = eventTime + interval;
  event->handle = event_adc_handle;
  event->cleanup = event_total_cleanup;
}

// Changes only the port and the due time; the mote, handler and cleanup set by event_adc_create
// stay valid because a record is never handed to another mote.
void event_adc_update(event_t* event, int mote, uint8_t port, int64_t eventTime, int interval) {
  (void)mote;
  tick_data(event)->port = port;
  event->time = eventTime + interval;
}

void event_adc_handle(event_t* event, KES_state* state) {
  (void)event;
  (void)state;
  // The record is looked up through the current node, so the event's mote must be current when
  // this runs.
  SIG_ADC_signal();
}

void adc_forget_events() {
  // Clears the pointers without releasing the records. The next request of a mote then creates a
  // new one.
  for (event_t*& e : adcEvents) e = nullptr;
}
