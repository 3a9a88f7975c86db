/*
 * Steps the current mote's register atomically, so one draw cannot interleave with another.
 */
#include "system/RandomLFSR.h"

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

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
  // Adding 1 gives address 0 the seed 14161 instead of 0. Products keep their low 16 bits: address
  // 4 yields 70805, stored as 5269.
  v.shiftReg = static_cast<uint16_t>(14161u * (a + 1));
  v.initSeed = v.shiftReg;
  v.mask = static_cast<uint16_t>(3973u * (a + 1));
  atomic_end(s);
  return SUCCESS;
}

uint16_t Random_rand() {
  Vars& v = self();
  uint8_t s = atomic_start();
  const uint16_t result = Random_next(v);
  atomic_end(s);
  return result;
}

}  // namespace RandomLFSR
