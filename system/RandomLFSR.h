// RandomLFSR: each mote's own 16-bit linear feedback shift register, seeded
// from the mote's address. Every mote draws a different sequence that depends
// only on its address and the number of draws since Random_init, never on the
// simulation seed.
#pragma once

#include <cstdint>

#include "system/kes.h"

namespace RandomLFSR {

struct Vars {
  uint16_t shiftReg;
  uint16_t initSeed;  // the seed; kept for inspection only
  uint16_t mask;      // XORed onto every result
};
extern Vars vars[KESNODES];

result_t Random_init();
uint16_t Random_rand();  // Random_next of the current mote's register

// One step of a register: the next number. Random_rand is this on the current
// mote's register; the channel monitor's sample function steps the register
// it is given.
inline uint16_t Random_next(Vars& v) {
  uint16_t t = v.shiftReg;
  const bool top = (t & 0x8000u) != 0;
  t = static_cast<uint16_t>(t << 1);
  if (top) t ^= 0x100B;
  t = static_cast<uint16_t>(t + 1);
  v.shiftReg = t;
  return static_cast<uint16_t>(t ^ v.mask);  // the register is kept without the mask
}

}  // namespace RandomLFSR
