// KoruHighSpeedRadioM: the radio packet layer. Sends one packet at a time:
// waits for a quiet channel, sends the start symbol, the SEC-DED coded header,
// data and CRC, a strength pulse, then listens for the receiver's
// acknowledgement. Receives after a detected start symbol: decodes the bytes,
// checks the CRC, acknowledges a good packet addressed to this mote (or
// broadcast) and passes the packet up.
#pragma once

#include <cstdint>

#include "system/AM.h"
#include "system/kes.h"

extern const uint8_t KESH_KHSR_start[12];

constexpr int ENCODE_PACKET_LENGTH_DEFAULT = 108;

// CRC-16, polynomial 0x1021, initial value 0, most significant bit first.
constexpr uint16_t add_crc_byte(uint8_t new_byte, uint16_t crc) {
  crc = static_cast<uint16_t>(crc ^ (new_byte << 8));
  for (int i = 0; i < 8; ++i) {
    crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

namespace KoruHighSpeedRadioM {

constexpr int8_t IDLE_STATE = 0;
constexpr int8_t SEND_WAITING = 1;
constexpr int8_t RX_STATE = 2;
constexpr int8_t TRANSMITTING = 3;
constexpr int8_t WAITING_FOR_ACK = 4;
constexpr int8_t SENDING_STRENGTH_PULSE = 5;
constexpr int8_t TRANSMITTING_START = 6;
constexpr int8_t RX_DONE_STATE = 7;
constexpr int8_t ACK_SEND_STATE = 8;

struct Vars {
  int8_t state;
  int8_t send_state;
  int8_t tx_count;
  uint16_t calc_crc;
  uint8_t ack_count;
  int8_t rec_count;
  KES_Msg buffer;
  KES_MsgPtr rec_ptr;
  KES_MsgPtr send_ptr;
  uint8_t rx_count;
  int8_t msg_length;
  int8_t buf_head;
  int8_t buf_end;
  int8_t encoded_buffer[4];
  int8_t enc_count;
};
extern Vars vars[KESNODES];

// The packet layer's signals upward: Send.sendDone and Receive.receive
// (which returns the record the radio fills next). The node OS connects them
// to active messages (system/NodeImage.cpp); not const so that tests can
// stand in for the layer above.
extern result_t (*Radio_sendDone_wiring)(KES_MsgPtr msg, result_t success);
extern KES_MsgPtr (*Radio_receive_wiring)(KES_MsgPtr msg);

result_t Control_init();
result_t Control_start();
result_t Control_stop();
result_t Send_send(KES_MsgPtr msg);

// Signals from the bit-level radio and the byte code.
result_t SpiByteFifo_dataReady(uint8_t data);
result_t ChannelMon_idleDetect();
result_t ChannelMon_startSymDetect();
result_t finishedTiming();
result_t Code_encodeDone(int8_t data1);
result_t Code_decodeDone(int8_t data, int8_t error);

// The tasks that end a send and a reception (posted by the bit-level radio
// here, and by the packet-level radio).
void packetSent();
void packetReceived();

}  // namespace KoruHighSpeedRadioM
