// PowerManagement: lets components ask for the processor's power state to be
// re-evaluated. The simulated processor has a single state.
#pragma once

#include <cstdint>

constexpr uint8_t IDLE = 0;
