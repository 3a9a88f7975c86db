// ChannelMonC: the channel monitor. While enabled it samples the channel
// every two bit times, looks for the start symbol that begins every packet,
// and tells a waiting send when the channel has been quiet long enough
// (carrier sense with a random back-off).
#pragma once

#include <cstdint>

#include "platform/pc/event_queue.h"
#include "system/kes.h"

struct channel_mon_data_t {
  int32_t interval;
  int32_t mote;
  int32_t valid;
};

void event_channel_mon_create(event_t* fevent, int mote, int64_t ftime, int interval);
void event_channel_mon_handle(event_t* fevent, KES_state* state);
void event_channel_mon_invalidate(event_t* fevent);

namespace ChannelMonC {

constexpr int8_t IDLE_STATE = 0;
constexpr int8_t START_SYMBOL_SEARCH = 1;
constexpr int8_t PACKET_START = 2;
constexpr int8_t DISABLED_STATE = 3;

struct Vars {
  uint16_t CM_search[2];
  int8_t CM_state;
  uint8_t CM_lastBit;
  uint8_t CM_startSymBits;
  int16_t CM_waiting;  // samples before a waiting send tests the channel; -1: none waits
};
extern Vars vars[KESNODES];

// The mote's current channel event (component state: cleared when the mote
// starts, after the event it names has been retired).
struct Events {
  event_t* channelMonEvents;
};
extern Events events[KESNODES];
void retire_events(int mote);

result_t ChannelMon_init();
result_t ChannelMon_startSymbolSearch();
result_t ChannelMon_stopMonitorChannel();
result_t ChannelMon_macDelay();

}  // namespace ChannelMonC
