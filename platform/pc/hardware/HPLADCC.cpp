/*
 * Links the simulated converter to ADCM, reporting to PowerStateM before passing a start, sample
 * or result on.
 */
#include "platform/pc/hardware/HPLADCC.h"

#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/hardware/adc_model.h"
#include "system/ADCM.h"

void KESH_adc_data_ready(uint16_t data) {
  PowerStateM::PowerState_ADCdataReady();
  (void)ADCM::HPLADC_dataReady(data);
}

namespace HPLADCC {

result_t ADC_init() {
  PowerStateM::PowerState_ADCon();
  KESH_adc_init();
  return SUCCESS;
}

result_t ADC_bindPort(uint8_t port, uint8_t adcPort) {
  (void)port;
  (void)adcPort;
  // Nothing is recorded, because sampling hands the logical port straight to the converter.
  return SUCCESS;
}

result_t ADC_samplePort(uint8_t port) {
  PowerStateM::PowerState_ADCsample(port);
  KESH_adc_sample_port(port);
  return SUCCESS;
}

// Unlike starting and sampling, stopping reports nothing to PowerStateM.
result_t ADC_sampleStop() {
  KESH_adc_sample_stop();
  return SUCCESS;
}

}  // namespace HPLADCC
