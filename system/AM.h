// The packet record every communication layer of a mote handles, and the
// addresses, group and active-message types that go with it.
//
// The record's memory image is a wire format: the radio layer sends from it,
// the serial path and the front-end protocol carry it byte for byte. Its
// fields are therefore laid out so that natural alignment leaves no gap but
// the one declared padding byte, and the assertions below pin every offset.
// Multi-byte fields are little-endian, the host's order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

constexpr uint16_t KES_BCAST_ADDR = 65535;  // every node accepts it
constexpr uint16_t KES_UART_ADDR = 126;     // leaves through the serial path
constexpr uint8_t KES_DEFAULT_AM_GROUP = 125;

constexpr int DATA_LENGTH = 29;         // size of `data`; the largest `length`
constexpr int MSG_DATA_SIZE = 36;       // bytes from `addr` through `crc`
constexpr int LENGTH_BYTE_NUMBER = 5;   // position of `length`, counted from 1

// Active message types.
constexpr uint8_t AM_QUORLMSG = 17;      // sensor readings, multi-hop
constexpr uint8_t AM_QUORLCMDMSG = 18;   // flooded commands
constexpr uint8_t AM_MULTIHOPMSG = 250;  // route updates

// The group of every node, one value for the whole simulator.
extern uint8_t KES_AM_GROUP;

struct KES_Msg {
  uint16_t addr;
  uint8_t type;
  uint8_t group;
  uint8_t length;
  int8_t data[DATA_LENGTH];
  uint16_t crc;
  uint16_t strength;
  uint8_t ack;
  uint8_t padding;  // not used; carried as is
  uint16_t time;
  uint8_t sendSecurityMode;
  uint8_t receiveSecurityMode;
};
using KES_MsgPtr = KES_Msg*;

static_assert(std::endian::native == std::endian::little,
              "the packet record's image is little-endian on the wire");
static_assert(sizeof(KES_Msg) == 44, "KES_Msg must be 44 bytes");
static_assert(offsetof(KES_Msg, addr) == 0);
static_assert(offsetof(KES_Msg, type) == 2);
static_assert(offsetof(KES_Msg, group) == 3);
static_assert(offsetof(KES_Msg, length) == 4);
static_assert(offsetof(KES_Msg, data) == 5);
static_assert(offsetof(KES_Msg, crc) == 34);
static_assert(offsetof(KES_Msg, strength) == 36);
static_assert(offsetof(KES_Msg, ack) == 38);
static_assert(offsetof(KES_Msg, padding) == 39);
static_assert(offsetof(KES_Msg, time) == 40);
static_assert(offsetof(KES_Msg, sendSecurityMode) == 42);
static_assert(offsetof(KES_Msg, receiveSecurityMode) == 43);
static_assert(offsetof(KES_Msg, length) == LENGTH_BYTE_NUMBER - 1);
static_assert(offsetof(KES_Msg, crc) + sizeof(uint16_t) == MSG_DATA_SIZE);
