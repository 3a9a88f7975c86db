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
uint16_t Random_rand();

}  // namespace RandomLFSR
