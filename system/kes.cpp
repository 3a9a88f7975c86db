/*
 * Plain byte loops that copy and fill memory.
 */
#include "system/kes.h"

// If the destination starts inside the source range, later reads see bytes already overwritten.
void* nmemcpy(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return to;
}

void* nmemset(void* to, int val, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto b = static_cast<unsigned char>(val & 0xFF);
  for (size_t i = 0; i < n; ++i) d[i] = b;
  return to;
}
