// The ADC of every simulated mote: the value model that answers which value a
// port converts, and the conversion events that deliver those values.
//
// Value models are tables of two operations held in `kes_state.adc`. The
// generic model keeps one value per mote and port, set by the front end;
// a port without a value (65535) converts a random value in 0 to 1023. The
// random model ignores the store and is always random. Both draw from the
// simulator's generator (sim_rand), one draw per random conversion and none for
// a set value: runs are reproduced from their seed, so that order must stay.
//
// Threads. `set_adc_value` runs on the front end's command thread, everything
// else on the main thread. `adcValuesLock` guards the value store and is held
// for one entry copy at a time; the conversion events belong to the main
// thread.
//
// A mote has at most one conversion event, created at its first sample
// request and reused for every later one; it is simulator state and survives
// the mote's restart. The conversion delay is 0, so a value requested at time
// T is delivered at T by a separate event handled after the requesting one.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "system/kes.h"

struct adc_model {
  void (*init)();
  uint16_t (*read)(int moteID, uint8_t port, int64_t time);
};

constexpr int ADC_NUM_PORTS_PER_NODE = 256;
// A store entry holding this value has no value set: the port is random.
constexpr uint16_t ADC_VALUE_RANDOM = 65535;

adc_model* create_generic_adc_model();
adc_model* create_random_adc_model();

void generic_adc_init();
uint16_t generic_adc_read(int moteID, uint8_t port, int64_t time);
void random_adc_init();
uint16_t random_adc_read(int moteID, uint8_t port, int64_t time);

// Stores the value that `port` of `moteID` converts from now on (65535:
// random again). Writes the generic store whichever model is active. A mote
// number outside 0 to 999 is reported in DBG_ERROR and changes nothing.
void set_adc_value(int moteID, uint8_t port, uint16_t value);

struct adc_tick_data_t {
  uint8_t port;
};

// Per mote: its conversion event (null before its first request) and its
// conversion delay in ticks (always 0).
extern event_t* adcEvents[KESNODES];
extern int8_t adcSamplingRates[KESNODES];

// Hardware-level operations of the current node.
void KESH_adc_init();
void KESH_adc_sample_port(uint8_t port);
void KESH_adc_sample_stop();
uint16_t get_adc_data(uint8_t port);
// Delivers the current node's pending conversion: the value to the node's
// ADC driver first, then the report to the front end.
void SIG_ADC_signal();

void event_adc_create(event_t* event, int mote, uint8_t port, int64_t eventTime, int interval);
void event_adc_update(event_t* event, int mote, uint8_t port, int64_t eventTime, int interval);
void event_adc_handle(event_t* event, KES_state* state);

// For tests that discard the event queue: forgets every mote's conversion
// event (the records are not reused).
void adc_forget_events();
