#include "platform/pc/radio/radio_model.h"

#include "platform/pc/kernel/run_stats.h"
#include "platform/pc/radio/ChannelMonC.h"

namespace {

void bit_level_start(uint32_t) {}
void bit_level_mote_stopped(int) {}

// The simple and the lossy models differ only in their connectivity.
constexpr radio_model bit_level_model(const char* name, uint8_t id) {
  return {name,
          id,
          bit_level_start,
          ChannelMonC::sampling_init,
          ChannelMonC::sampling_start_symbol_search,
          ChannelMonC::sampling_stop,
          ChannelMonC::sampling_mac_delay,
          bit_level_mote_stopped,
          nullptr};
}

}  // namespace

constinit const radio_model simple_radio_model = bit_level_model("simple", VARNEL_RADIO_MODEL_SIMPLE);
constinit const radio_model lossy_radio_model = bit_level_model("lossy", VARNEL_RADIO_MODEL_LOSSY);

void radio_model_use(const radio_model& model) {
  kes_state.radio = &model;
  kes_state.radioModel = model.id;
  run_stats_set_report(model.report);
}
