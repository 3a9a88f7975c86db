/*
 * Queues conversion requests as bits per mote and feeds them one at a time to the hardware
 * converter. startGet records a request and starts the hardware only if nothing was pending; from
 * then on each completion in HPLADC_dataReady picks and starts the next port, then dispatches the
 * value through the table. Atomic sections guard the request state, but the receiver is called
 * outside them.
 */
#include "system/ADCM.h"

#include "platform/pc/hardware/HPLADCC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "sensorboards/korusb/PhotoTempM.h"

namespace ADCM {

Vars vars[KESNODES];

namespace {

Vars& self() { return vars[kes_state.current_node]; }

uint16_t port_mask(uint16_t port) { return static_cast<uint16_t>(1u << port); }

}  // namespace

result_t ADC_default_dataReady(uint16_t data) {
  (void)data;
  return FAIL;
}

ADC_dataReady_t ADC_dataReady_table[ADC_REQUEST_PORTS] = {
    ADC_default_dataReady,                   // 0
    PhotoTempM::InternalPhotoADC_dataReady,  // 1 KES_ADC_PHOTO_PORT
    PhotoTempM::InternalTempADC_dataReady,   // 2 KES_ADC_TEMP_PORT
    ADC_default_dataReady, ADC_default_dataReady, ADC_default_dataReady, ADC_default_dataReady,
    ADC_default_dataReady, ADC_default_dataReady, ADC_default_dataReady, ADC_default_dataReady,
    ADC_default_dataReady, ADC_default_dataReady, ADC_default_dataReady, ADC_default_dataReady,
    ADC_default_dataReady,
};

result_t ADC_dataReady(uint8_t port, uint16_t data) {
  if (port >= ADC_REQUEST_PORTS) return ADC_default_dataReady(data);
  return ADC_dataReady_table[port](data);
}

result_t startGet(uint8_t newState, uint8_t port) {
  if (port >= ADC_REQUEST_PORTS) {
    // No request bit to remember it by: it could never be answered.
    dbg(DBG_ERROR, "ADCM: port %d has no request bit; request refused\n", port);
    return FAIL;
  }
  Vars& v = self();
  const uint16_t PortMask = port_mask(port);
  result_t result;
  uint8_t s = atomic_start();
  // A port holds at most one pending request; a second one fails until the first conversion is
  // done.
  if (v.ReqVector & PortMask) {
    result = FAIL;
  } else {
    const uint16_t oldReqVector = v.ReqVector;
    v.ReqVector |= PortMask;
    if (newState == CONTINUOUS_CONVERSION) v.ContReqMask |= PortMask;
    // Only the request that finds the vector empty starts the hardware. Later ones return SUCCESS
    // at once and are started by HPLADC_dataReady.
    if (oldReqVector == 0) {
      v.ReqPort = port;
      result = HPLADCC::ADC_samplePort(port);
    } else {
      result = SUCCESS;
    }
  }
  atomic_end(s);
  return result;
}

result_t ADC_getData(uint8_t port) { return startGet(SINGLE_CONVERSION, port); }

result_t ADCControl_init() {
  Vars& v = self();
  uint8_t s = atomic_start();
  v.ReqPort = 0;
  v.ContReqMask = 0;
  v.ReqVector = 0;
  atomic_end(s);
  dbg(DBG_BOOT, "ADC initialized.\n");
  return HPLADCC::ADC_init();
}

result_t ADCControl_bindPort(uint8_t port, uint8_t adcPort) { return HPLADCC::ADC_bindPort(port, adcPort); }

result_t HPLADC_dataReady(uint16_t data) {
  Vars& v = self();
  uint8_t s = atomic_start();
  // Saved now because the scan below moves ReqPort on before the value is delivered.
  const auto donePort = static_cast<uint8_t>(v.ReqPort & 0xFF);
  const uint16_t doneMask = donePort < ADC_REQUEST_PORTS ? port_mask(donePort) : 0;
  if ((v.ContReqMask & doneMask) == 0) {
    (void)HPLADCC::ADC_sampleStop();
    v.ReqVector = static_cast<uint16_t>(v.ReqVector & ~doneMask);
  }
  if (v.ReqVector != 0) {
    // The scan starts one past the finished port, so low ports cannot starve high ones. With
    // ReqVector 0x0006 and port 1 done, the vector becomes 0x0004 and ReqPort steps to 2. The
    // nonzero test above matters: with no bit set the loop would not end.
    do {
      v.ReqPort = static_cast<uint16_t>(v.ReqPort + 1);
      if (v.ReqPort == KESH_ADC_PORTMAPSIZE) v.ReqPort = 0;
    } while (v.ReqPort >= ADC_REQUEST_PORTS || (v.ReqVector & port_mask(v.ReqPort)) == 0);
    (void)HPLADCC::ADC_samplePort(static_cast<uint8_t>(v.ReqPort));
  }
  atomic_end(s);
  dbg(DBG_ADC, "adc_tick: port %d with value %i \n", donePort, data);
  // The finished single request's bit is already clear, so the receiver may ask for the same port
  // again from its handler.
  const result_t received = ADC_dataReady(donePort, data);
  s = atomic_start();
  if (received == FAIL && (v.ContReqMask & doneMask) != 0) {
    (void)HPLADCC::ADC_sampleStop();
    v.ContReqMask = static_cast<uint16_t>(v.ContReqMask & ~doneMask);
  }
  atomic_end(s);
  return SUCCESS;
}

}  // namespace ADCM
