/*
 * Answers every adjustment request with IDLE and keeps no state.
 */
#include "platform/pc/hardware/HPLPowerManagementM.h"

#include "interfaces/PowerManagement.h"

namespace HPLPowerManagementM {

uint8_t PowerManagement_adjustPower() { return IDLE; }

}  // namespace HPLPowerManagementM
