// ADCM: shares the node's one hardware ADC among the components that want
// conversions of different ports.
//
// A request sets the port's bit in the node's request vector and starts the
// hardware at once if it was idle; otherwise it waits. Each finished
// conversion clears its bit (single conversion) and starts the next pending
// port, scanning upward from the finished one and wrapping, before the value
// is handed to the receiver of its port. Request bits exist for ports 0 to
// 15; a request for a higher port is refused.
#pragma once

#include <cstdint>

#include "system/kes.h"

namespace ADCM {

// Conversion kinds of startGet.
constexpr uint8_t IDLE = 0;
constexpr uint8_t SINGLE_CONVERSION = 1;
constexpr uint8_t CONTINUOUS_CONVERSION = 2;

// Ports that have a request bit.
constexpr uint8_t ADC_REQUEST_PORTS = 16;

struct Vars {
  uint16_t ReqPort;      // the port being converted
  uint16_t ReqVector;    // bit p: a conversion of port p is pending
  uint16_t ContReqMask;  // bit p: port p converts continuously
};
extern Vars vars[KESNODES];

// ADC.getData on the instance of `port`: one conversion.
result_t ADC_getData(uint8_t port);
result_t ADCControl_init();
result_t ADCControl_bindPort(uint8_t port, uint8_t adcPort);
// The hardware's completion (from HPLADCC).
result_t HPLADC_dataReady(uint16_t data);

// The request behind ADC.getData. No component asks for continuous
// conversion; it is reachable here for tests.
result_t startGet(uint8_t newState, uint8_t port);

// ADC.dataReady, dispatched by port: 1 PhotoTempM's photo sensor, 2 its
// temperature sensor; ports without a receiver reach a default handler that
// returns FAIL (which ends a continuous conversion). Not const so that tests
// can watch a port.
using ADC_dataReady_t = result_t (*)(uint16_t data);
extern ADC_dataReady_t ADC_dataReady_table[ADC_REQUEST_PORTS];
result_t ADC_default_dataReady(uint16_t data);
result_t ADC_dataReady(uint8_t port, uint16_t data);

}  // namespace ADCM
