// SounderM: the sensor board's buzzer, switched by the PW2 pin.
#pragma once

#include "platform/pc/hardware/hardware.h"
#include "system/kes.h"

inline void KESH_SET_SOUNDER_CTL_PIN() { KESH_SET_PW2_PIN(); }
inline void KESH_CLR_SOUNDER_CTL_PIN() { KESH_CLR_PW2_PIN(); }
// The pin needs no direction setting on this board.
inline void KESH_MAKE_SOUNDER_CTL_OUTPUT() {}

namespace SounderM {

result_t StdControl_init();
result_t StdControl_start();
result_t StdControl_stop();

}  // namespace SounderM
