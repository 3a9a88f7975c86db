// ChannelMonC: the channel monitor. While enabled it samples the channel
// every two bit times, looks for the start symbol that begins every packet,
// and tells a waiting send when the channel has been quiet long enough
// (carrier sense with a random back-off).
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "system/RandomLFSR.h"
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
// The bit-level models' monitor: a channel sample event every SAMPLE_RATE
// ticks runs the state machine below (radio_model.h).
void sampling_init();
void sampling_start_symbol_search();
void sampling_stop();
void sampling_mac_delay();

// The monitor's state machine without its event: what one sample and one
// macDelay do to a mote's variables and its random register. The bit-level
// radio calls these from its channel event and its operations above; a model
// that does not sample the channel every 200 ticks (the lazy monitor of the
// packet radio) calls the same ones, so both draw the same waits and take the
// same decisions from the same samples.

// What a sample did, as flags (one sample can re-arm a wait and also begin a
// start-symbol search).
using Sample = uint8_t;
constexpr Sample SAMPLE_NOTHING = 0;
constexpr Sample SAMPLE_REARMED = 1;          // the channel was busy at a waiting send's decision: new wait drawn
constexpr Sample SAMPLE_SEARCH_STARTED = 2;   // the preamble pattern: the start-symbol search begins
constexpr Sample SAMPLE_SEARCH_ENDED = 4;     // the search ran out without a start symbol
constexpr Sample SAMPLE_IDLE_DETECTED = 8;    // quiet at the decision: the send may go
constexpr Sample SAMPLE_START_SYMBOL = 16;    // start symbol found
// After these the monitor is off: the caller drops its sampling and signals
// idleDetect or startSymDetect (which also sets radioWaitingState to 1).
constexpr Sample SAMPLE_STOPS = SAMPLE_IDLE_DETECTED | SAMPLE_START_SYMBOL;

// One sample of the channel, `bit` the bit the mote hears (only its low bit
// counts). In IDLE_STATE the sample is shifted into CM_search[0] and a
// waiting send counts down; at CM_waiting == 1 the send goes if the last 12
// samples were quiet, else it waits another 50 to 561 samples. Three 1s, a
// gap, three 0s, a gap and three 1s in the last 12 samples start the search
// for the start symbol, which collects every other sample into the two
// registers in turn for up to 29 samples, looking for 1,0,0,1,1,0,1,0,1.
// Every sample of a running channel event comes here: keep it small and
// inline.
inline Sample sample(Vars& v, RandomLFSR::Vars& random, uint8_t bit) {
  bit &= 1;
  if (v.CM_state == IDLE_STATE) {
    Sample done = SAMPLE_NOTHING;
    v.CM_search[0] = static_cast<uint16_t>((v.CM_search[0] << 1) | bit);
    if (v.CM_waiting != -1) {
      v.CM_waiting--;
      if (v.CM_waiting == 1) {
        if ((v.CM_search[0] & 0xFFF) == 0) {
          // The low 12 bits are 0, so the preamble pattern cannot match.
          v.CM_waiting = -1;
          v.CM_state = DISABLED_STATE;
          return SAMPLE_IDLE_DETECTED;
        }
        v.CM_waiting = static_cast<int16_t>((RandomLFSR::Random_next(random) & 0x1FF) + 50);
        done = SAMPLE_REARMED;
      }
    }
    if ((v.CM_search[0] & 0x777) == 0x707) {
      v.CM_state = START_SYMBOL_SEARCH;
      v.CM_search[0] = v.CM_search[1] = 0;
      v.CM_startSymBits = 30;
      done |= SAMPLE_SEARCH_STARTED;
    }
    return done;
  }
  if (v.CM_state == START_SYMBOL_SEARCH) {
    v.CM_startSymBits--;
    if (v.CM_startSymBits == 0) {
      v.CM_state = IDLE_STATE;  // this sample is not used
      return SAMPLE_SEARCH_ENDED;
    }
    const auto tmp = static_cast<uint16_t>(((v.CM_search[v.CM_lastBit] << 1) & 0x1FF) | bit);
    if (tmp == 0x135) {
      v.CM_state = IDLE_STATE;  // and the caller turns the monitor off
      return SAMPLE_START_SYMBOL;
    }
    v.CM_search[v.CM_lastBit] = tmp;
    v.CM_lastBit ^= 1;
  }
  return SAMPLE_NOTHING;  // any other state drops the sample
}

// macDelay: the channel must then be sampled quiet for at least 12 more
// samples; a send that does not wait yet waits 100 to 163 samples.
inline void mac_delay(Vars& v, RandomLFSR::Vars& random) {
  v.CM_search[0] = 0x00FF;
  if (v.CM_waiting == -1) v.CM_waiting = static_cast<int16_t>((RandomLFSR::Random_next(random) & 0x3F) + 100);
}

}  // namespace ChannelMonC
