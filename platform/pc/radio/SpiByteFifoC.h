// SpiByteFifoC: the radio's byte-wide shift register with a one-byte queue
// behind it. While the radio is active a per-mote bit event fires every bit
// time; it either drives the register's top bit onto the channel or shifts
// the sampled channel bit in, and after eight bits the byte is complete.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "system/kes.h"

constexpr uint8_t RADIO_RECEIVING = 0;
constexpr uint8_t RADIO_SENDING = 1;
constexpr uint8_t RADIO_IDLE = 2;

struct spi_byte_data_t {
  int32_t interval;
  int32_t mote;
  int32_t valid;
  int32_t count;   // bit position within the byte, 0 to 7
  int32_t ending;  // the radio went idle: stop at the next firing
};

// The mote's current bit event, or null (simulator state, kept over restarts).
extern event_t* spiByteEvents[KESNODES];

void event_spi_byte_create(event_t* fevent, int mote, int64_t ftime, int interval, int count);
void event_spi_byte_handle(event_t* fevent, KES_state* state);
void event_spi_byte_invalidate(event_t* fevent);
void event_spi_byte_end(event_t* fevent);

namespace SpiByteFifoC {

struct Vars {
  uint8_t nextByte;
  uint8_t state;  // 0 idle, 1 a byte waits in nextByte, 2 busy, 3 receive started
  uint8_t spdr;
  uint8_t radioState;
};
extern Vars vars[KESNODES];

result_t SpiByteFifo_send(uint8_t data);
result_t SpiByteFifo_idle();
result_t SpiByteFifo_startReadBytes(uint16_t timing);
result_t SpiByteFifo_txMode();
result_t SpiByteFifo_rxMode();
result_t SpiByteFifo_phaseShift();

// Starts a bit event for the current mote `delay` ticks from now, replacing
// its current one.
void start_bit_clock(int64_t delay);

}  // namespace SpiByteFifoC
