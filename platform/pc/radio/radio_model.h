// The radio model: what simulates the channel below the radio packet layer.
//
// Three implementations, each a record of this type: the simple and the
// lossy models run the channel bit by bit (the sampling channel monitor of
// ChannelMonC, the bit, byte and timing events of the radio components) over
// their connectivity (rfm_model.h: one cell, or the graph of a file); the
// packet model (packet/packet_radio_model.h) decides frames whole over
// either connectivity. The start-up chooses one by its -r= name and
// installs it (radio_model_use); nothing else asks which model runs.
//
// Only the operations that come once per packet, per mote or per run go
// through the record; the per-bit path (channel samples, bits driven and
// heard) calls the connectivity model directly (rfm_hears, rfm_transmit),
// so that it inlines into the bit events.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/kes_state.h"

struct radio_model {
  const char* name;  // the -r= value
  uint8_t id;        // VARNEL_RADIO_MODEL_*, as the front ends' start-up event reports it
  // At the start of the run, after the connectivity model is set up; `seed`
  // keys the model's own draws.
  void (*start)(uint32_t seed);
  // The channel monitor of the current mote (ChannelMonC's operations).
  void (*monitor_init)();
  void (*monitor_start_symbol_search)();
  void (*monitor_stop)();
  void (*monitor_mac_delay)();
  // The mote has been switched off.
  void (*mote_stopped)(int mote);
  // What the model adds to the run's statistics (VARNEL_STATS), or null.
  void (*report)();
};

extern const radio_model simple_radio_model;
extern const radio_model lossy_radio_model;
// Makes `model` the run's radio model (kes_state.radio, kes_state.radioModel).
void radio_model_use(const radio_model& model);

// The run's model; the simple one until another is installed.
inline const radio_model& radio_model_current() {
  return kes_state.radio != nullptr ? *kes_state.radio : simple_radio_model;
}
