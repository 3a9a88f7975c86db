// HPLADCC: the node's hardware ADC driver over the simulated converter, and
// the port numbers of the node's sensors.
//
// A sample request queues one conversion of the current node; the finished
// conversion comes back through KESH_adc_data_ready, which reports it to the
// power log and signals ADCM's HPLADC.dataReady. Every ADC power event (on,
// sample, data ready) goes to PowerStateM.
#pragma once

#include <cstdint>

#include "system/kes.h"

// Logical ADC ports as components use them; also the index into the value
// store and the port of the front end's ADC messages.
constexpr uint8_t KES_ADC_CC_RSSI_PORT = 0;
constexpr uint8_t KES_ADC_PHOTO_PORT = 1;
constexpr uint8_t KES_ADC_TEMP_PORT = 2;
constexpr uint8_t KES_ADC_MIC_PORT = 3;
constexpr uint8_t KES_ADC_ACCEL_X_PORT = 4;
constexpr uint8_t KES_ADC_ACCEL_Y_PORT = 5;
constexpr uint8_t KES_ADC_MAG_X_PORT = 6;
constexpr uint8_t KES_ADC_VOLTAGE_PORT = 7;
constexpr uint8_t KES_ADC_MAG_Y_PORT = 8;
constexpr uint8_t KES_ADC_BANDGAP_PORT = 10;
constexpr uint8_t KES_ADC_GND_PORT = 11;

// Hardware channels, bound to logical ports by ADCControl.bindPort; they
// change nothing in the simulation.
constexpr uint8_t KESH_ACTUAL_CC_RSSI_PORT = 0;
constexpr uint8_t KESH_ACTUAL_PHOTO_PORT = 1;
constexpr uint8_t KESH_ACTUAL_TEMP_PORT = 1;
constexpr uint8_t KESH_ACTUAL_MIC_PORT = 2;
constexpr uint8_t KESH_ACTUAL_ACCEL_X_PORT = 3;
constexpr uint8_t KESH_ACTUAL_ACCEL_Y_PORT = 4;
constexpr uint8_t KESH_ACTUAL_MAG_Y_PORT = 5;
constexpr uint8_t KESH_ACTUAL_MAG_X_PORT = 6;
constexpr uint8_t KESH_ACTUAL_VOLTAGE_PORT = 7;
constexpr uint8_t KESH_ACTUAL_BANDGAP_PORT = 30;
constexpr uint8_t KESH_ACTUAL_GND_PORT = 31;

// Size of the port map; the wrap point of ADCM's port scan.
constexpr uint16_t KESH_ADC_PORTMAPSIZE = 255;

// A finished conversion of the current node: power log, then ADCM.
void KESH_adc_data_ready(uint16_t data);

namespace HPLADCC {

result_t ADC_init();
result_t ADC_bindPort(uint8_t port, uint8_t adcPort);
result_t ADC_samplePort(uint8_t port);
result_t ADC_sampleStop();

}  // namespace HPLADCC
