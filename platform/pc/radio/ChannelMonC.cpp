#include "platform/pc/radio/ChannelMonC.h"

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/packet/packet_radio.h"
#include "platform/pc/radio/radio_events.h"
#include "system/RandomLFSR.h"

namespace ChannelMonC {

Vars vars[KESNODES];
Events events[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

void drop_event(int mote) {
  if (event_t* old = events[mote].channelMonEvents) {
    event_channel_mon_invalidate(old);
    event_retire(old);
  }
  events[mote].channelMonEvents = nullptr;
}

}  // namespace

void retire_events(int mote) { drop_event(mote); }

// The packet-level radio runs the same state machine lazily.
bool packet_model() { return kes_state.radioModel == VARNEL_RADIO_MODEL_PACKET; }

result_t ChannelMon_init() {
  if (packet_model()) {
    PacketRadio::monitor_init();
    return SUCCESS;
  }
  self().CM_waiting = -1;
  return ChannelMon_startSymbolSearch();
}

result_t ChannelMon_startSymbolSearch() {
  if (packet_model()) {
    PacketRadio::monitor_start_symbol_search();
    return SUCCESS;
  }
  const int mote = kes_state.current_node;
  self().CM_state = IDLE_STATE;
  drop_event(mote);
  dbg(DBG_MEM, "malloc channel mon event.\n");
  event_t* e = event_alloc();
  event_channel_mon_create(e, mote, kes_state.kes_time + SAMPLE_RATE, SAMPLE_RATE);
  queue_insert_event(&kes_state.queue, e);
  events[mote].channelMonEvents = e;
  return SUCCESS;
}

result_t ChannelMon_stopMonitorChannel() {
  if (packet_model()) {
    PacketRadio::monitor_stop();
    return SUCCESS;
  }
  drop_event(kes_state.current_node);
  self().CM_state = DISABLED_STATE;
  return SUCCESS;
}

result_t ChannelMon_macDelay() {
  if (packet_model()) {
    PacketRadio::monitor_mac_delay();
    return SUCCESS;
  }
  mac_delay(self(), RandomLFSR::vars[kes_state.current_node]);
  return SUCCESS;
}

// A sample has stopped the monitor: the packet layer is told. Rare, and kept
// out of the sample's own code.
[[gnu::noinline]] static void stopped(int mote, Sample done) {
  drop_event(mote);
  if (done & SAMPLE_IDLE_DETECTED) {
    (void)KoruHighSpeedRadioM::ChannelMon_idleDetect();
  } else {
    set_radio_waiting_state(mote, 1);
    (void)KoruHighSpeedRadioM::ChannelMon_startSymDetect();
  }
}

// One sample of the channel: the bit is taken whatever the state.
static void SIG_OUTPUT_COMPARE2B_signal() {
  const int mote = kes_state.current_node;
  const uint8_t bit = KESH_rfm_rx_bit();
  const Sample done = sample(vars[mote], RandomLFSR::vars[mote], bit);
  if (done & SAMPLE_STOPS) [[unlikely]] stopped(mote, done);
}

}  // namespace ChannelMonC

void event_channel_mon_create(event_t* fevent, int mote, int64_t ftime, int interval) {
  auto* d = static_cast<channel_mon_data_t*>(event_data_alloc(fevent, sizeof(channel_mon_data_t)));
  dbg(DBG_MEM, "malloc Channel Mon event data.\n");
  d->interval = interval;
  d->mote = mote;
  d->valid = 1;
  fevent->mote = mote;
  fevent->time = ftime;
  fevent->handle = event_channel_mon_handle;
  fevent->cleanup = event_total_cleanup;
  fevent->pause = 0;
  fevent->force = 0;
}

void event_channel_mon_invalidate(event_t* fevent) {
  static_cast<channel_mon_data_t*>(fevent->data)->valid = 0;
}

void event_channel_mon_handle(event_t* fevent, KES_state* state) {
  auto* d = static_cast<channel_mon_data_t*>(fevent->data);
  if (!d->valid) {
    dbg(DBG_RADIO, "RADIO: invalid Channel Mon event for mote %i at %lli discarded.\n", fevent->mote,
        static_cast<long long>(fevent->time));
    event_cleanup(fevent);
    return;
  }
  if (dbg_active(DBG_RADIO)) {
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_RADIO, "RADIO: Channel Mon event handled for mote %i at %s with interval of %i.\n", fevent->mote,
        buf, d->interval);
  }
  fevent->time += d->interval;
  queue_insert_event(&state->queue, fevent);
  ChannelMonC::SIG_OUTPUT_COMPARE2B_signal();
}
