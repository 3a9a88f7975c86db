// Sending: a frame built when its channel decision finds the channel quiet
// (coded bits, halves, timing), the sender's judgement of the
// acknowledgement, and the carrier a switched-off mote leaves on until its
// next bit event.
#include "platform/pc/radio/packet/packet_radio_internal.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace PacketRadio {

// The mote's stuck carrier, if it is still on at `now` (or cut at a tick
// still to come).
Transmission* stuck_of(Mote& M, int64_t now) {
  if (M.stuck == nullptr) return nullptr;
  if (M.stuck->id != M.stuck_id || M.stuck->end <= now) {
    M.stuck = nullptr;
    return nullptr;
  }
  return M.stuck;
}

// The mote's next bit event, due at `at`, ends its stuck carrier: every bit
// event first stops what the mote drove, whether it then sends or receives.
void cut_stuck(int m, int64_t at) {
  Transmission* s = stuck_of(motes[m], kes_state.kes_time);
  if (s == nullptr || s->end == at) return;
  const int64_t from = std::min(s->end, at);
  s->end = at;
  announce(s, from, false);
}

// The bit event that was to end the stuck carrier does not come (the mote
// was switched off first, or a detection worked out ahead did not happen):
// the carrier stays on.
void keep_stuck(int m) {
  Transmission* s = stuck_of(motes[m], kes_state.kes_time);
  if (s == nullptr || s->end == kNever) return;
  const int64_t from = s->end;
  s->end = kNever;
  announce(s, from, false);
}

// A byte's bits 7, 5, 3 and 1 (high nibble) and 6, 4, 2 and 0 (low one).
constexpr std::array<uint8_t, 256> byte_halves = [] {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    int even = 0;
    int odd = 0;
    for (int i = 7; i >= 1; i -= 2) {
      even = (even << 1) | ((b >> i) & 1);
      odd = (odd << 1) | ((b >> (i - 1)) & 1);
    }
    table[static_cast<size_t>(b)] = static_cast<uint8_t>((even << 4) | odd);
  }
  return table;
}();

// The channel was quiet at the decision: the frame goes.
void start_frame(int m, int64_t now) {
  KoruHighSpeedRadioM::Vars& v = KoruHighSpeedRadioM::vars[m];
  if (v.send_state != 1) return;  // no send waits: the monitor stays off
  KES_MsgPtr msg = v.send_ptr;
  const auto* raw = reinterpret_cast<const uint8_t*>(msg);
  const int length = std::min<int>(msg->length, DATA_LENGTH);
  uint16_t crc = 0;
  for (int i = 0; i < length + 5; ++i) crc = crc_byte(raw[i], crc);
  msg->crc = crc;
  msg->time = static_cast<uint16_t>(now);
  v.send_state = 0;
  v.state = KoruHighSpeedRadioM::TRANSMITTING;
  v.msg_length = static_cast<int8_t>(length + 5);
  v.calc_crc = crc;

  cut_stuck(m, now + kBit);
  Transmission* t = new_transmission(Transmission::FRAME);
  t->sender = m;
  t->length = static_cast<uint8_t>(length);
  std::memcpy(t->record.data(), raw, MSG_DATA_SIZE);
  int n = 0;
  for (const uint8_t b : KESH_KHSR_start) t->bits[static_cast<size_t>(n++)] = b;
  auto put = [&](uint8_t byte) {
    const SecDedEncoding::CodedByte c = SecDedEncoding::encode_byte(byte);
    t->bits[static_cast<size_t>(n++)] = c.check;
    t->bits[static_cast<size_t>(n++)] = c.high;
    t->bits[static_cast<size_t>(n++)] = c.low;
  };
  for (int i = 0; i < length + 5; ++i) put(raw[i]);
  put(raw[kCrcOffset]);
  put(raw[kCrcOffset + 1]);
  t->bits[static_cast<size_t>(n++)] = 0xFF;
  t->bits[static_cast<size_t>(n++)] = 0xFF;
  t->nbits = 8 * n;
  for (auto& half : t->halves) half.fill(0);
  // Each byte gives four bits to each half, its even bits (7, 5, 3, 1) to
  // the first and its odd ones to the second, most significant first.
  for (int j = 0; j < n; ++j) {
    const uint8_t b = t->bits[static_cast<size_t>(j)];
    const int shift = 60 - 4 * (j & 15);
    t->halves[0][static_cast<size_t>(j >> 4)] |= static_cast<uint64_t>(byte_halves[b] >> 4) << shift;
    t->halves[1][static_cast<size_t>(j >> 4)] |= static_cast<uint64_t>(byte_halves[b] & 15) << shift;
  }
  t->start = now + kBit;
  const int64_t last_edge = now + kByte * n;
  t->end = last_edge + kBit + kLastBitExtra;
  t->verdict = now + kByte * (n - kPulseBytes) + 19;
  Mote& M = motes[m];
  M.sending = t;
  ++M.tx_gen;
  ++radio.stats.frames;
  PowerStateM::PowerState_radioTxMode();
  note_line(M, last_edge, false);
  schedule(event_packet_tx_done_handle, m, last_edge + kTxDoneAfterLastBit, M.tx_gen, t, false);
  announce(t, t->start, true);
}

// Whether sender `m`, its last bit edge at `last_edge`, hears an
// acknowledgement: what it samples then is the OR of every burst and frame
// on the air at it, each over its own link, so a burst an acknowledging
// receiver drives still fails where that link inverts one of the bits
// judged, or where a neighbour that did not acknowledge, or another frame,
// drives a 1 into one of its gaps.
bool hears_ack(int m, int64_t last_edge) {
  const int64_t first = last_edge + kAckJudgedFrom;
  collect(m, first, radio.scratch);
  HeardCursor channel(radio.scratch, m);
  uint8_t got = 0;
  for (int i = 0; i < kAckJudgedBits; ++i) got = static_cast<uint8_t>((got << 1) | channel.bit(first + i * kBit));
  return got == (kAckByte & 0x7F);
}

}  // namespace PacketRadio
