// HPLPowerManagementM: power management of the simulated processor, which has
// one power state; asking for an adjustment changes nothing.
#pragma once

#include <cstdint>

namespace HPLPowerManagementM {

uint8_t PowerManagement_adjustPower();

}  // namespace HPLPowerManagementM
