// PacketRadio: the packet-level radio model (-r=packet). It takes over below
// the radio packet layer's contract: the same Send and Control entry points,
// the same packetSent and packetReceived tasks at the same ticks, with the
// same record fields, but no bit, channel-sample or timing events.
//
// The channel is a list of transmissions on the air: frames (sender, start
// tick and the exact coded bytes, known in full when the send's channel
// decision is taken), the acknowledgement bursts of the receivers of a frame,
// and the carrier a mote leaves on when it is switched off while driving a 1.
// What a mote hears at a tick is the OR of what every transmission it has a
// link from drives then, each bit inverted with the link's loss.
//
// Each mote's channel monitor is ChannelMonC's own state machine, advanced
// lazily (LazyChannelMonitor) over what the mote hears: silence is skipped,
// the samples inside transmissions are taken a word at a time where they
// only shift the register, one by one elsewhere. Its result, the tick at
// which a waiting send finds the channel quiet or a start symbol is
// detected, is worked out as soon as it can be from the transmissions known,
// and worked out again when a new one reaches the mote before that tick (an
// acknowledgement burst the monitor hears as silence at its phase changes
// nothing). Where no link inverts bits, motes that hear the same channel with
// the same sample phase share the run through it, and receivers that detect
// a frame at the same tick share the reception; in one cell, the motes with
// nothing of their own on the air share one list of what they hear.
//
// A reception of a frame that nothing else overlaps at the receiver costs
// one draw against the exact survival of the coded body (PacketSurvival). A
// reception that something overlaps is evaluated exactly: the receiver's
// sample instants from the receive clock's alignment rule, the OR of every
// transmission at each, the real decoder and the CRC. Receivers of one frame
// that reach their verdict at the same tick share one verdict event and one
// done event.
//
// An acknowledgement burst over lossy links is worked out once: who hears
// which members, and what each hearer hears of them all (40 bits, the
// inverted ones included), which it then hears as one transmission.
//
// Random draws (bit inversions, body survival) come from a hash of the run's
// seed and the transmission, receiver and bit: a run is reproduced from its
// seed, and a result worked out again gives the same bits. The bit model's
// random stream is not followed, so the two models agree statistically, not
// run for run. Main thread only, except where noted.
#pragma once

#include <cstdint>

#include "system/kes.h"

namespace PacketRadio {

// At the start of the run, after the connectivity model is set up: `seed`
// keys every draw.
void init(uint32_t seed);

// The channel monitor's operations for the current mote, in place of the
// sampling monitor's (ChannelMonC dispatches here under -r=packet).
void monitor_init();
void monitor_start_symbol_search();
void monitor_stop();
void monitor_mac_delay();

// The mote is switched off: what it was sending or receiving ends now; the
// bit it was driving stays on each link as that link delivered it, until its
// next bit event once it is on again (the first bit of its next frame, or the
// receive clock of the first frame it receives). In one cell the mote hears
// it too.
void mote_stopped(int mote);

struct Counters {
  uint64_t frames = 0;             // frames sent
  uint64_t detections = 0;         // start symbols detected (receptions begun)
  uint64_t fast_receptions = 0;    // receptions decided by one draw
  uint64_t exact_receptions = 0;   // receptions evaluated bit by bit (something overlapped)
  uint64_t crc_failures = 0;       // receptions that failed the CRC
  uint64_t acks = 0;               // acknowledgements driven (0x55)
  uint64_t samples = 0;            // channel samples the monitors took (a shared run counts for each mote)
  uint64_t trials = 0;             // monitor results worked out (again)
};
const Counters& counters();

// Off by default. On: every mote's monitor works through the start symbol
// and the channel sample by sample, and every reception is worked out for
// its own receiver, without the results that motes share or that are kept
// per case. A run is the same either way (the tests compare them).
void set_sample_by_sample(bool on);
// "PACKET RADIO: ..." on standard error (with VARNEL_STATS).
void report();

}  // namespace PacketRadio
