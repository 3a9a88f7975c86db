// StdControl: the init / start / stop operations every component offers to
// the one above it in the start-up tree.
#pragma once

#include "system/kes.h"

struct StdControl {
  const char* component;
  result_t (*init)();
  result_t (*start)();
  result_t (*stop)();
};
