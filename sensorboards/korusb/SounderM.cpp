/*
 * Switches the buzzer through its control pin: init leaves the pin low, start raises it and stop
 * lowers it again, each returning SUCCESS.
 */
#include "sensorboards/korusb/SounderM.h"

#include "platform/pc/kernel/dbg.h"

namespace SounderM {

result_t StdControl_init() {
  KESH_MAKE_SOUNDER_CTL_OUTPUT();
  KESH_CLR_SOUNDER_CTL_PIN();
  dbg(DBG_BOOT, "SOUNDER initialized.\n");
  return SUCCESS;
}

result_t StdControl_start() {
  KESH_SET_SOUNDER_CTL_PIN();
  dbg(DBG_SOUNDER, "SOUNDER started.\n");
  return SUCCESS;
}

result_t StdControl_stop() {
  KESH_CLR_SOUNDER_CTL_PIN();
  dbg(DBG_SOUNDER, "SOUNDER stopped.\n");
  return SUCCESS;
}

}  // namespace SounderM
