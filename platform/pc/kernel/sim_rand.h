// The simulator's own random numbers: boot times, lossy links, random ADC
// values, positions. One generator for the whole run, seeded once from
// -seed= (or the clock) and drawn only on the main thread.
//
// It is the C library's rand() after srand(seed) (the additive feedback
// generator of degree 31 and separation 3, seeded by the minimal standard
// generator and run 310 steps ahead), number for number, but without the
// lock that rand() takes around every draw: the lossy model draws once per
// link per radio bit and once per idle channel sample.
#pragma once

#include <cstdint>

constexpr int SIM_RAND_MAX = 2147483647;

struct sim_rand_state_t {
  uint32_t r[31];
  int front;  // the slot that is added to and returned
  int rear;   // the slot that is added
};
extern sim_rand_state_t sim_rand_state;

void sim_srand(unsigned int seed);

// 0 to SIM_RAND_MAX.
inline int sim_rand() {
  sim_rand_state_t& s = sim_rand_state;
  const uint32_t value = s.r[s.front] += s.r[s.rear];
  if (++s.front == 31) s.front = 0;
  if (++s.rear == 31) s.rear = 0;
  return static_cast<int>(value >> 1);
}
