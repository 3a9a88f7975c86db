/*
 * Seeds the shared generator, first with 1 during static initialisation and later with the seed a
 * caller gives to sim_srand.
 */
#include "platform/pc/kernel/sim_rand.h"

sim_rand_state_t sim_rand_state;

namespace {
struct Seeded {
  Seeded() { sim_srand(1); }  // as rand() before any srand()
} seeded;
}  // namespace

void sim_srand(unsigned int seed) {
  sim_rand_state_t& s = sim_rand_state;
  // A zero word would stay zero through the recurrence below and make every draw 0.
  if (seed == 0) seed = 1;
  auto word = static_cast<int32_t>(seed);
  s.r[0] = static_cast<uint32_t>(word);
  for (int i = 1; i < 31; ++i) {
    // 16807 * word mod (2^31 - 1), without overflow (Schrage).
    const int32_t hi = word / 127773;
    const int32_t lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    s.r[i] = static_cast<uint32_t>(word);
  }
  s.front = 3;
  s.rear = 0;
  for (int i = 0; i < 310; ++i) (void)sim_rand();
}
