#include "system/RandomLFSR.h"

#include "platform/pc/dbg.h"
#include "platform/pc/kes_state.h"

namespace RandomLFSR {

Vars vars[KESNODES];

namespace {
Vars& self() { return vars[kes_state.current_node]; }
}  // namespace

result_t Random_init() {
  dbg(DBG_BOOT, "RANDOM_LFSR initialized.\n");
  Vars& v = self();
  uint8_t s = atomic_start();
  const uint32_t a = KES_LOCAL_ADDRESS;
  v.shiftReg = static_cast<uint16_t>(14161u * (a + 1));
  v.initSeed = v.shiftReg;
  v.mask = static_cast<uint16_t>(3973u * (a + 1));
  atomic_end(s);
  return SUCCESS;
}

uint16_t Random_rand() {
  Vars& v = self();
  uint8_t s = atomic_start();
  uint16_t t = v.shiftReg;
  const bool top = (t & 0x8000u) != 0;
  t = static_cast<uint16_t>(t << 1);
  if (top) t ^= 0x100B;
  t = static_cast<uint16_t>(t + 1);
  v.shiftReg = t;
  const auto result = static_cast<uint16_t>(t ^ v.mask);
  atomic_end(s);
  return result;
}

}  // namespace RandomLFSR
