/*
 * Carries packets through a per-mote state machine that moves on when the shift register calls
 * SpiByteFifo_dataReady at the end of a byte. A send starts in Send_send, waits for
 * ChannelMon_idleDetect, then runs through start bytes, coded body, strength pulse and
 * acknowledgement wait. A reception starts in ChannelMon_startSymDetect, is set up by
 * finishedTiming and gathers its bytes in Code_decodeDone before the acknowledgement slot. Both
 * end in a posted task, packetSent or packetReceived, which passes the record up. The state is
 * found through kes_state.current_node, which must name the right mote before a call.
 */
#include "platform/pc/radio/KoruHighSpeedRadioM.h"

#include <algorithm>
#include <cstring>

#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/radio/RadioTimingC.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/RandomLFSR.h"
#include "system/SecDedEncoding.h"
#include "system/sched.h"

// These bytes go to the shift register as they are, without the coding that the packet body gets.
const uint8_t KESH_KHSR_start[12] = {0xF0, 0xF0, 0xF0, 0xFF, 0x00, 0xFF, 0x0F, 0x00, 0xFF, 0x0F, 0x0F, 0x0F};

namespace KoruHighSpeedRadioM {

Vars vars[KESNODES];

namespace {

// Offsets of the CRC field, the last bytes of the coded body.
constexpr int kCrcOffset = 34;
constexpr uint8_t kAckByte = 0x55;
// A received length above this is taken as a full frame.
constexpr uint8_t kLargestCodedLength = 28;

Vars& self() { return vars[kes_state.current_node]; }

uint8_t* bytes(KES_MsgPtr m) { return reinterpret_cast<uint8_t*>(m); }

}  // namespace

void packetSent() {
  Vars& v = self();
  v.send_state = 0;
  v.state = IDLE_STATE;
  if (varnel_event_wanted(AM_RADIOMSGSENTEVENT)) {
    RadioMsgSentEvent ev{};
    std::memcpy(&ev.message, v.send_ptr, sizeof(KES_Msg));
    // Only the copy for the front end is marked as having a good CRC; the sender's record keeps
    // the computed one.
    ev.message.crc = 1;
    sendVarnelEvent(kes_state.current_node, AM_RADIOMSGSENTEVENT, kes_state.kes_time, &ev);
  }
  (void)Radio_sendDone_wiring(v.send_ptr, SUCCESS);
}

void packetReceived() {
  Vars& v = self();
  v.state = IDLE_STATE;
  KES_MsgPtr next = Radio_receive_wiring(v.rec_ptr);
  // The layer above may keep the received record and hand back another to fill. On null the old
  // record is used again.
  if (next != nullptr) v.rec_ptr = next;
  (void)ChannelMonC::ChannelMon_startSymbolSearch();
}

result_t Control_init() {
  Vars& v = self();
  v.rec_ptr = &v.buffer;
  v.send_state = 0;
  v.state = IDLE_STATE;
  const result_t r1 = RandomLFSR::Random_init();
  const result_t r2 = ChannelMonC::ChannelMon_init();
  return rcombine(r1, r2);
}

result_t Control_start() {
  PowerStateM::PowerState_radioStart();
  return SUCCESS;
}

result_t Control_stop() {
  PowerStateM::PowerState_radioStop();
  return SUCCESS;
}

// The message is not copied: the record is read, and its crc, time and ack are written, until
// packetSent hands it back through sendDone.
result_t Send_send(KES_MsgPtr msg) {
  Vars& v = self();
  if (v.send_state != 0) return FAIL;
  v.send_ptr = msg;
  v.send_state = 1;
  v.tx_count = 1;
  return ChannelMonC::ChannelMon_macDelay();
}

// Appends to a ring of four coded bytes. The mask wraps the index, so 3 is followed by 0, and
// enc_count tells the transmitter when to encode more.
result_t Code_encodeDone(int8_t data1) {
  Vars& v = self();
  v.encoded_buffer[v.buf_end] = data1;
  v.buf_end = static_cast<int8_t>((v.buf_end + 1) & 3);
  v.enc_count++;
  return SUCCESS;
}

result_t ChannelMon_idleDetect() {
  Vars& v = self();
  if (v.send_state == 1) {
    const uint8_t first = bytes(v.send_ptr)[0];
    // The ring must be empty before the encoder runs, since Code_encodeDone appends to it.
    v.buf_head = v.buf_end = 0;
    v.enc_count = 0;
    (void)SecDedEncoding::Code_encode(static_cast<int8_t>(first));
    v.rx_count = 0;
    // The layers above keep length within the data field; a longer one is
    // sent as a full frame rather than past the record.
    v.msg_length = static_cast<int8_t>(std::min<int>(v.send_ptr->length, DATA_LENGTH) + 5);
    v.send_state = 0;
    // The state must be set before the send: an idle shift register calls SpiByteFifo_dataReady
    // from inside SpiByteFifo_send, and that nested call queues start byte 1, with tx_count still
    // 1 from Send_send.
    v.state = TRANSMITTING_START;
    (void)SpiByteFifoC::SpiByteFifo_send(KESH_KHSR_start[0]);
    v.send_ptr->time = RadioTimingC::RadioTiming_currentTime();
    v.calc_crc = add_crc_byte(first, 0);
  }
  return SUCCESS;
}

result_t ChannelMon_startSymDetect() {
  Vars& v = self();
  v.ack_count = 0;
  v.rec_count = 0;
  v.state = RX_STATE;
  dbg(DBG_PACKET, "Detected start symbol.\n");
  (void)RadioTimingC::RadioTiming_getTiming();
  return SUCCESS;
}

result_t finishedTiming() {
  Vars& v = self();
  (void)SpiByteFifoC::SpiByteFifo_startReadBytes(0);
  // 34 stands for a full frame until the length byte arrives and Code_decodeDone shortens it.
  v.msg_length = 34;
  v.calc_crc = 0;
  v.rec_ptr->time = static_cast<uint16_t>(kes_state.kes_time);
  v.rec_ptr->strength = 0;
  return SUCCESS;
}

result_t SpiByteFifo_dataReady(uint8_t data) {
  Vars& v = self();
  switch (v.state) {
    case TRANSMITTING_START:
      dbg(DBG_PACKET, "Transmitting start symbol, byte %i\n", v.tx_count);
      (void)SpiByteFifoC::SpiByteFifo_send(KESH_KHSR_start[v.tx_count]);
      v.tx_count++;
      if (v.tx_count == 12) {
        v.state = TRANSMITTING;
        // Byte 0 was already encoded in ChannelMon_idleDetect, so the body goes on at byte 1.
        v.tx_count = 1;
      }
      break;
    case TRANSMITTING:
      dbg(DBG_PACKET, "Transmitting data, byte %i\n", v.tx_count);
      (void)SpiByteFifoC::SpiByteFifo_send(static_cast<uint8_t>(v.encoded_buffer[v.buf_head]));
      v.buf_head = static_cast<int8_t>((v.buf_head + 1) & 3);
      v.enc_count--;
      // The next byte is encoded while at most one coded byte is left, which keeps the ring from
      // running dry between bytes.
      if (v.enc_count <= 1) {
        if (v.tx_count > 35) {
          if (v.buf_head != v.buf_end) {
            (void)SecDedEncoding::Code_encode_flush();
          } else {
            v.state = SENDING_STRENGTH_PULSE;
            v.tx_count = 0;
          }
        } else {
          const uint8_t b = bytes(v.send_ptr)[static_cast<uint8_t>(v.tx_count)];
          (void)SecDedEncoding::Code_encode(static_cast<int8_t>(b));
          v.tx_count++;
          if (v.tx_count <= v.msg_length) v.calc_crc = add_crc_byte(b, v.calc_crc);
          // The unused end of the data field is skipped. With a length of 10, msg_length is 15:
          // bytes 0 to 14 are sent and counted in the CRC, then tx_count jumps to 34 and the two
          // CRC bytes follow. The CRC must be stored here, before byte 34 is read.
          if (v.tx_count == v.msg_length) {
            v.tx_count = kCrcOffset;
            v.send_ptr->crc = v.calc_crc;
            dbg(DBG_CRC, "KoruHighSpeedRadioM: Send CRC calculated to be 0x%hx.\n", v.calc_crc);
          }
        }
      }
      break;
    case SENDING_STRENGTH_PULSE:
      v.tx_count++;
      dbg(DBG_PACKET, "Transmitting strength pulse, byte %i\n", v.tx_count);
      // Two 0xFF bytes are queued, on counts 1 and 2; the third call queues 0 and begins the wait.
      if (v.tx_count == 3) {
        v.state = WAITING_FOR_ACK;
        v.tx_count = 1;
        (void)SpiByteFifoC::SpiByteFifo_send(0);
      } else {
        (void)SpiByteFifoC::SpiByteFifo_send(0xFF);
      }
      break;
    case WAITING_FOR_ACK:
      // The top bit is ignored, so 0x55 and 0xD5 both count as an acknowledgement. Only the byte
      // delivered on the fifth call is tested.
      data &= 0x7F;
      dbg(DBG_PACKET, "Waiting for ACK, byte %i\n", v.tx_count);
      (void)SpiByteFifoC::SpiByteFifo_send(0);
      if (v.tx_count == 1) (void)SpiByteFifoC::SpiByteFifo_phaseShift();
      (void)SpiByteFifoC::SpiByteFifo_rxMode();
      v.tx_count++;
      if (v.tx_count == 6) {
        // The layer above learns of a missing acknowledgement only from this field, as packetSent
        // reports SUCCESS either way.
        v.send_ptr->ack = data == kAckByte ? 1 : 0;
        v.state = IDLE_STATE;
        (void)SpiByteFifoC::SpiByteFifo_idle();
        (void)ChannelMonC::ChannelMon_startSymbolSearch();
        KES_post(packetSent);
      }
      break;
    case RX_STATE:
      (void)SecDedEncoding::Code_decode(static_cast<int8_t>(data));
      break;
    case ACK_SEND_STATE:
      dbg(DBG_PACKET, "Sending ACK, count %i\n", v.ack_count);
      v.ack_count++;
      // The acknowledgement byte is queued once, but the shift register reloads it at each byte
      // end, so it goes out five times before the sixth call turns the radio idle.
      if (v.ack_count > 5) {
        v.state = RX_DONE_STATE;
        (void)SpiByteFifoC::SpiByteFifo_idle();
        KES_post(packetReceived);
      } else {
        (void)SpiByteFifoC::SpiByteFifo_txMode();
      }
      break;
    default:
      break;
  }
  return SUCCESS;
}

result_t Code_decodeDone(int8_t data_arg, int8_t error) {
  (void)error;
  Vars& v = self();
  if (v.state == IDLE_STATE) return FAIL;
  if (v.state != RX_STATE) return SUCCESS;
  const auto data = static_cast<uint8_t>(data_arg);
  bytes(v.rec_ptr)[static_cast<uint8_t>(v.rec_count)] = data;
  v.rec_count++;
  if (v.rec_count > 35) {
    if (v.calc_crc == v.rec_ptr->crc) {
      dbg(DBG_CRC, "KoruHighSpeedRadioM: Passed CRC. Expected: 0x%hx, received 0x%hx.\n", v.calc_crc,
          v.rec_ptr->crc);
      // From here on the field no longer holds the checksum but the verdict, 1 for good and 0 for
      // bad. A bad packet is passed up too, without an acknowledgement.
      v.rec_ptr->crc = 1;
      if (v.rec_ptr->addr == KES_LOCAL_ADDRESS || v.rec_ptr->addr == KES_BCAST_ADDR) {
        (void)SpiByteFifoC::SpiByteFifo_send(kAckByte);
      }
    } else {
      dbg(DBG_CRC, "KoruHighSpeedRadioM: Failed CRC. Expected: 0x%hx, received 0x%hx.\n", v.calc_crc,
          v.rec_ptr->crc);
      v.rec_ptr->crc = 0;
    }
    v.state = ACK_SEND_STATE;
    return FAIL;
  }
  if (v.rec_count <= 34) v.calc_crc = add_crc_byte(data, v.calc_crc);
  // Byte 4 holds the length. The test must come before the jump below: a length of 0 makes
  // msg_length 5, which equals rec_count at once, and the next byte is stored at offset 34. A
  // length of 10 jumps after byte 14.
  if (v.rec_count == 5 && data <= kLargestCodedLength) v.msg_length = static_cast<int8_t>(data + 5);
  if (v.rec_count == v.msg_length) v.rec_count = kCrcOffset;
  return SUCCESS;
}

}  // namespace KoruHighSpeedRadioM
