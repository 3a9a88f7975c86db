// Debug modes: one bit each in a 64-bit mask. A message is shown when its
// mode shares a bit with the active mask.
#pragma once

#include <cstdint>

using KES_dbg_mode = uint64_t;

// Modes combine with OR because no two share a bit: DBG_BOOT | DBG_TASK is 1 | 4 = 5, and
// DBG_CLOCK, 2, has no bit in common with 5, so its messages stay hidden. A new mode needs a bit
// of its own.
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
// The ull suffix matters here: shifting a plain int 1 by 31 reaches the sign bit, and a negative
// result would widen to a mask with bits 31 to 63 set.
constexpr KES_dbg_mode DBG_ERROR = 1ull << 31;

// Zero shares a bit with nothing, so as the active mask it hides errors too, and a message given
// this mode is not shown even under DBG_ALL.
constexpr KES_dbg_mode DBG_NONE = 0;
// Sets all 64 bits, including those with no name yet, so a new mode is covered without a change
// here.
constexpr KES_dbg_mode DBG_ALL = ~0ull;
constexpr KES_dbg_mode DBG_DEFAULT = DBG_ALL;

// The names of the DBG variable, searched in this order; the entry with a
// null name ends the table. Naming a mode also shows error messages.
struct dbg_mode {
  const char* d_name;
  // May hold several bits. Zero does not mark the end of the table, since "none" has it too.
  uint64_t d_mode;
};

// "am" gives 0x100 | 0x80000000 = 0x80000100. Compare whole names: "sim" is a prefix of "simradio"
// and "simmem" and comes before both.
inline constexpr dbg_mode dbg_nametab[] = {
    {"all", DBG_ALL},
    {"boot", DBG_BOOT | DBG_ERROR},
    {"clock", DBG_CLOCK | DBG_ERROR},
    {"task", DBG_TASK | DBG_ERROR},
    {"sched", DBG_SCHED | DBG_ERROR},
    {"sensor", DBG_SENSOR | DBG_ERROR},
    {"led", DBG_LED | DBG_ERROR},
    {"crypto", DBG_CRYPTO | DBG_ERROR},
    {"route", DBG_ROUTE | DBG_ERROR},
    {"am", DBG_AM | DBG_ERROR},
    {"crc", DBG_CRC | DBG_ERROR},
    {"packet", DBG_PACKET | DBG_ERROR},
    {"encode", DBG_ENCODE | DBG_ERROR},
    {"radio", DBG_RADIO | DBG_ERROR},
    {"logger", DBG_LOG | DBG_ERROR},
    {"adc", DBG_ADC | DBG_ERROR},
    {"i2c", DBG_I2C | DBG_ERROR},
    {"uart", DBG_UART | DBG_ERROR},
    {"prog", DBG_PROG | DBG_ERROR},
    {"sounder", DBG_SOUNDER | DBG_ERROR},
    {"time", DBG_TIME | DBG_ERROR},
    {"power", DBG_POWER | DBG_ERROR},
    {"sim", DBG_SIM | DBG_ERROR},
    {"queue", DBG_QUEUE | DBG_ERROR},
    {"simradio", DBG_SIMRADIO | DBG_ERROR},
    {"hardware", DBG_HARD | DBG_ERROR},
    {"simmem", DBG_MEM | DBG_ERROR},
    {"usr1", DBG_USR1 | DBG_ERROR},
    {"usr2", DBG_USR2 | DBG_ERROR},
    {"usr3", DBG_USR3 | DBG_ERROR},
    {"temp", DBG_TEMP | DBG_ERROR},
    {"error", DBG_ERROR},
    {"none", DBG_NONE},
    {nullptr, 0},
};
