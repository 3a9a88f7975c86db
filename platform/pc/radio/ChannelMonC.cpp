/*
 * Drives the channel monitor from a repeating per-mote sample event. The ChannelMon_ operations go
 * to the current radio model; the sampling_ functions here serve models that sample the channel
 * bit by bit. Each firing requeues its event, reads one bit and passes it to sample(), whose flags
 * decide whether the monitor stops and which signal the packet layer gets. The functions find
 * their mote through kes_state.current_node, and events[mote] names the sample event to drop on a
 * stop or restart.
 */
#include "platform/pc/radio/ChannelMonC.h"

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/radio_events.h"
#include "platform/pc/radio/radio_model.h"
#include "platform/pc/radio/rfm_model.h"
#include "system/RandomLFSR.h"

namespace ChannelMonC {

Vars vars[KESNODES];
Events events[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

void drop_event(int mote) { hardware_event_drop<channel_mon_data_t>(events[mote].channelMonEvents); }

}  // namespace

void retire_events(int mote) { drop_event(mote); }

// The radio model runs the monitor: the bit-level models with the sampling
// operations below, the packet-level one the same state machine lazily.
result_t ChannelMon_init() {
  radio_model_current().monitor_init();
  return SUCCESS;
}

result_t ChannelMon_startSymbolSearch() {
  radio_model_current().monitor_start_symbol_search();
  return SUCCESS;
}

result_t ChannelMon_stopMonitorChannel() {
  radio_model_current().monitor_stop();
  return SUCCESS;
}

result_t ChannelMon_macDelay() {
  radio_model_current().monitor_mac_delay();
  return SUCCESS;
}

void sampling_init() {
  self().CM_waiting = -1;
  sampling_start_symbol_search();
}

// Restarting replaces the pending event, so the mote does not end up sampled by two events, and
// the first sample comes one SAMPLE_RATE from now. CM_waiting is left alone: a send that was
// counting down goes on counting after a reception.
void sampling_start_symbol_search() {
  const int mote = kes_state.current_node;
  self().CM_state = IDLE_STATE;
  drop_event(mote);
  dbg(DBG_MEM, "malloc channel mon event.\n");
  event_t* e = event_alloc();
  event_channel_mon_create(e, mote, kes_state.kes_time + SAMPLE_RATE, SAMPLE_RATE);
  queue_insert_event(&kes_state.queue, e);
  events[mote].channelMonEvents = e;
}

void sampling_stop() {
  drop_event(kes_state.current_node);
  self().CM_state = DISABLED_STATE;
}

void sampling_mac_delay() { mac_delay(self(), RandomLFSR::vars[kes_state.current_node]); }

// A sample has stopped the monitor: the packet layer is told. Rare, and kept
// out of the sample's own code.
[[gnu::noinline]] static void stopped(int mote, Sample done) {
  // The event goes first, because the calls below may start the radio or schedule timing for this
  // mote.
  drop_event(mote);
  if (done & SAMPLE_IDLE_DETECTED) {
    (void)KoruHighSpeedRadioM::ChannelMon_idleDetect();
  } else {
    // State 1 is not yet counted as waiting for alignment; the radio timing event later raises it
    // to 2.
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
  (void)hardware_event_create<channel_mon_data_t>(fevent, mote, ftime, interval, event_channel_mon_handle,
                                                  "Channel Mon");
}

void event_channel_mon_invalidate(event_t* fevent) { hardware_event_invalidate<channel_mon_data_t>(fevent); }

void event_channel_mon_handle(event_t* fevent, KES_state* state) {
  if (hardware_event_discarded<channel_mon_data_t>(fevent, "Channel Mon")) return;
  auto* d = static_cast<channel_mon_data_t*>(fevent->data);
  if (dbg_active(DBG_RADIO)) {
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_RADIO, "RADIO: Channel Mon event handled for mote %i at %s with interval of %i.\n", fevent->mote,
        buf, d->interval);
  }
  // The event is back in the queue before the sample runs, so a sample that stops the monitor
  // drops a queued event, which is then discarded when it next comes up.
  fevent->time += d->interval;
  queue_insert_event(&state->queue, fevent);
  ChannelMonC::SIG_OUTPUT_COMPARE2B_signal();
}
