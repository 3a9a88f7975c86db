#include <gtest/gtest.h>

#include <cstring>

#include "system/AM.h"

TEST(KesMsg, ConstantsAndGroup) {
  EXPECT_EQ(KES_BCAST_ADDR, 65535);
  EXPECT_EQ(KES_UART_ADDR, 126);
  EXPECT_EQ(KES_DEFAULT_AM_GROUP, 125);
  EXPECT_EQ(DATA_LENGTH, 29);
  EXPECT_EQ(MSG_DATA_SIZE, 36);
  EXPECT_EQ(LENGTH_BYTE_NUMBER, 5);
  EXPECT_EQ(AM_QUORLMSG, 17);
  EXPECT_EQ(AM_QUORLCMDMSG, 18);
  EXPECT_EQ(AM_MULTIHOPMSG, 250);
  EXPECT_EQ(KES_AM_GROUP, KES_DEFAULT_AM_GROUP);
}

// The record's memory image is what the radio sends and the front end
// receives: every field at its offset, multi-byte fields little-endian, a
// full `data` ending right where `crc` starts.
TEST(KesMsg, MemoryImageIsTheWireLayout) {
  KES_Msg m{};
  m.addr = 0x1234;
  m.type = AM_QUORLMSG;
  m.group = 125;
  m.length = DATA_LENGTH;
  for (int i = 0; i < DATA_LENGTH; ++i) m.data[i] = static_cast<int8_t>(0x40 + i);
  m.crc = 0xBEEF;
  m.strength = 0x0102;
  m.ack = 1;
  m.padding = 0x5A;
  m.time = 0xA1B2;
  m.sendSecurityMode = 0xC3;
  m.receiveSecurityMode = 0xD4;

  uint8_t img[sizeof(KES_Msg)];
  std::memcpy(img, &m, sizeof img);

  uint8_t want[44] = {0x34, 0x12, 17, 125, 29};
  for (int i = 0; i < DATA_LENGTH; ++i) want[5 + i] = static_cast<uint8_t>(0x40 + i);
  const uint8_t tail[] = {0xEF, 0xBE, 0x02, 0x01, 0x01, 0x5A, 0xB2, 0xA1, 0xC3, 0xD4};
  std::memcpy(want + 34, tail, sizeof tail);
  for (size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(img[i], want[i]) << "byte " << i;
}
