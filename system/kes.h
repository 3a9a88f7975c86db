// Shared definitions of the node image: results, atomic sections, memory
// helpers and the mote capacity.
//
// All node code runs on the simulator's main thread, one event at a time, so
// the atomic-section brackets exist only to mark critical regions the way the
// code on a real mote would; they protect nothing and cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of motes the image is built for; the length of every per-mote array.
constexpr int KESNODES = 1000;

// Bytes of EEPROM backing store per mote.
constexpr int DEFAULT_EEPROM_SIZE = 524288;

using result_t = uint8_t;
constexpr result_t FAIL = 0;
constexpr result_t SUCCESS = 1;

// SUCCESS only when both are SUCCESS. All arguments are evaluated by the
// caller; nothing short-circuits.
constexpr result_t rcombine(result_t r1, result_t r2) { return r1 == FAIL ? FAIL : r2; }
constexpr result_t rcombine3(result_t r1, result_t r2, result_t r3) {
  return rcombine(r1, rcombine(r2, r3));
}
constexpr result_t rcombine4(result_t r1, result_t r2, result_t r3, result_t r4) {
  return rcombine(r1, rcombine3(r2, r3, r4));
}

inline uint8_t atomic_start() { return 0; }
inline void atomic_end(uint8_t oldSreg) { (void)oldSreg; }

// Byte-at-a-time copy from the first byte upwards; returns `to`.
void* nmemcpy(void* to, const void* from, size_t n);
// Stores the low 8 bits of `val` into `n` bytes; returns `to`.
void* nmemset(void* to, int val, size_t n);
