// Shared pieces of the bit-level radio events: the timing constants and the
// receive side's waiting state (hardware_event.h has what every hardware
// event shares).
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/hardware_event.h"
#include "system/kes.h"

// Ticks between two bit events of one mote (one bit time, 40 kbit/s).
extern int RADIO_TICKS_PER_EVENT;
constexpr int SAMPLE_RATE = 200;      // ticks between two channel samples
constexpr int KESH_BIT_RATE = 50;     // extra delay of a phase shift
constexpr int RADIO_TIMING_DELAY = 400;       // getTiming to the timing event
constexpr int RADIO_FIRST_RX_BIT = 819;       // timing event to the first receive bit
constexpr int RADIO_RESYNC_OFFSET = 419;      // after a neighbour's sent 1

// What a mote waits for on the receive side: 0 nothing, 1 a start symbol was
// detected, 2 the timing event has run and the bit clock waits to be aligned
// to a sender's bits.
extern uint8_t radioWaitingState[KESNODES];
// Number of motes whose radioWaitingState is 2: while it is 0 a sent 1 bit
// has no receiver to align.
extern int radioWaitingAlignment;
void set_radio_waiting_state(int mote, uint8_t value);
