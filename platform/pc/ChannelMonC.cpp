#include "platform/pc/ChannelMonC.h"

#include "platform/pc/KoruHighSpeedRadioM.h"
#include "platform/pc/dbg.h"
#include "platform/pc/hardware.h"
#include "platform/pc/kes_state.h"
#include "platform/pc/radio_events.h"
#include "system/RandomLFSR.h"

namespace ChannelMonC {

Vars vars[KESNODES];
Events events[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

// Invalidates the event instead of unlinking it: it may still sit in the queue, and the handler
// cleans it up when its time comes. The pointer is cleared so that a second call does nothing.
void drop_event(int mote) {
  if (event_t* old = events[mote].channelMonEvents) {
    event_channel_mon_invalidate(old);
    event_retire(old);
  }
  events[mote].channelMonEvents = nullptr;
}

}  // namespace

void retire_events(int mote) { drop_event(mote); }

result_t ChannelMon_init() {
  self().CM_waiting = -1;
  return ChannelMon_startSymbolSearch();
}

result_t ChannelMon_startSymbolSearch() {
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
  drop_event(kes_state.current_node);
  self().CM_state = DISABLED_STATE;
  return SUCCESS;
}

result_t ChannelMon_macDelay() {
  Vars& v = self();
  v.CM_search[0] = 0x00FF;
  if (v.CM_waiting == -1) v.CM_waiting = static_cast<int16_t>((RandomLFSR::Random_rand() & 0x3F) + 100);
  return SUCCESS;
}

// One sample of the channel.
static void SIG_OUTPUT_COMPARE2B_signal() {
  Vars& v = self();
  const uint8_t bit = KESH_rfm_rx_bit();
  if (v.CM_state == IDLE_STATE) {
    v.CM_search[0] = static_cast<uint16_t>((v.CM_search[0] << 1) | (bit & 1));
    if (v.CM_waiting != -1) {
      v.CM_waiting--;
      if (v.CM_waiting == 1) {
        if ((v.CM_search[0] & 0xFFF) == 0) {
          v.CM_waiting = -1;
          ChannelMon_stopMonitorChannel();
          (void)KoruHighSpeedRadioM::ChannelMon_idleDetect();
        } else {
          v.CM_waiting = static_cast<int16_t>((RandomLFSR::Random_rand() & 0x1FF) + 50);
        }
      }
    }
    if ((v.CM_search[0] & 0x777) == 0x707) {
      v.CM_state = START_SYMBOL_SEARCH;
      v.CM_search[0] = v.CM_search[1] = 0;
      v.CM_startSymBits = 30;
    }
  } else if (v.CM_state == START_SYMBOL_SEARCH) {
    v.CM_startSymBits--;
    if (v.CM_startSymBits == 0) {
      v.CM_state = IDLE_STATE;
      return;
    }
    const auto tmp = static_cast<uint16_t>(((v.CM_search[v.CM_lastBit] << 1) & 0x1FF) | (bit & 1));
    if (tmp == 0x135) {
      ChannelMon_stopMonitorChannel();
      v.CM_state = IDLE_STATE;
      set_radio_waiting_state(kes_state.current_node, 1);
      (void)KoruHighSpeedRadioM::ChannelMon_startSymDetect();
    } else {
      v.CM_search[v.CM_lastBit] = tmp;
      v.CM_lastBit ^= 1;
    }
  }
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
  // Requeued before the sample is taken: the sample may stop the monitor, and drop_event then
  // invalidates the queued event, so nothing here may touch fevent after the signal. An event due
  // at 1000 with interval 200 is next due at 1200.
  fevent->time += d->interval;
  queue_insert_event(&state->queue, fevent);
  ChannelMonC::SIG_OUTPUT_COMPARE2B_signal();
}
