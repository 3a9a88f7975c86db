// Debug modes: one bit each in a 64-bit mask. A message is shown when its
// mode shares a bit with the active mask.
#pragma once

#include <cstdint>

using KES_dbg_mode = uint64_t;

constexpr KES_dbg_mode DBG_BOOT = 1ull << 0;
constexpr KES_dbg_mode DBG_CLOCK = 1ull << 1;
constexpr KES_dbg_mode DBG_TASK = 1ull << 2;
constexpr KES_dbg_mode DBG_SCHED = 1ull << 3;
constexpr KES_dbg_mode DBG_SENSOR = 1ull << 4;
constexpr KES_dbg_mode DBG_LED = 1ull << 5;
constexpr KES_dbg_mode DBG_CRYPTO = 1ull << 6;
constexpr KES_dbg_mode DBG_ROUTE = 1ull << 7;
constexpr KES_dbg_mode DBG_AM = 1ull << 8;
constexpr KES_dbg_mode DBG_CRC = 1ull << 9;
constexpr KES_dbg_mode DBG_PACKET = 1ull << 10;
constexpr KES_dbg_mode DBG_ENCODE = 1ull << 11;
constexpr KES_dbg_mode DBG_RADIO = 1ull << 12;
constexpr KES_dbg_mode DBG_LOG = 1ull << 13;
constexpr KES_dbg_mode DBG_ADC = 1ull << 14;
constexpr KES_dbg_mode DBG_I2C = 1ull << 15;
constexpr KES_dbg_mode DBG_UART = 1ull << 16;
constexpr KES_dbg_mode DBG_PROG = 1ull << 17;
constexpr KES_dbg_mode DBG_SOUNDER = 1ull << 18;
constexpr KES_dbg_mode DBG_TIME = 1ull << 19;
constexpr KES_dbg_mode DBG_POWER = 1ull << 20;
constexpr KES_dbg_mode DBG_SIM = 1ull << 21;
constexpr KES_dbg_mode DBG_QUEUE = 1ull << 22;
constexpr KES_dbg_mode DBG_SIMRADIO = 1ull << 23;
constexpr KES_dbg_mode DBG_HARD = 1ull << 24;
constexpr KES_dbg_mode DBG_MEM = 1ull << 25;
// Bit 26 is not used.
constexpr KES_dbg_mode DBG_USR1 = 1ull << 27;
constexpr KES_dbg_mode DBG_USR2 = 1ull << 28;
constexpr KES_dbg_mode DBG_USR3 = 1ull << 29;
constexpr KES_dbg_mode DBG_TEMP = 1ull << 30;
constexpr KES_dbg_mode DBG_ERROR = 1ull << 31;

constexpr KES_dbg_mode DBG_NONE = 0;
constexpr KES_dbg_mode DBG_ALL = ~0ull;
constexpr KES_dbg_mode DBG_DEFAULT = DBG_ALL;
