/*
 * Takes sensor readings through a per-mote state machine driven by requests, the warm-up timer and
 * finished conversions. A request marks the sensor as wanted and posts getSample, which powers the
 * sensor or, if it is already warm, converts at once. When the warm-up ends, the timer handler
 * starts the conversion; the data handler then clears the wait, posts getSample for whatever is
 * still wanted and passes the value on. The state lives in vars, indexed by the current mote.
 */
#include "sensorboards/korusb/PhotoTempM.h"


#include "interfaces/Timer.h"
#include "platform/pc/hardware/HPLADCC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/ADCM.h"
#include "system/TimerM.h"
#include "system/sched.h"

namespace PhotoTempM {

Vars vars[KESNODES];

result_t External_default_dataReady(uint16_t data) {
  (void)data;
  return SUCCESS;
}

// The light reading goes to the application; the temperature has no user.
// The image that reads the light sensor defines its own wiring, which takes
// the place of this default one when the image is linked.
__attribute__((weak)) dataReady_t ExternalPhotoADC_dataReady_wiring = External_default_dataReady;
dataReady_t ExternalTempADC_dataReady_wiring = External_default_dataReady;

namespace {

Vars& self() { return vars[kes_state.current_node]; }

result_t PhotoTempTimer_start(int8_t type, uint32_t interval) {
  return TimerM::Timer_start(TIMER_ID_PHOTOTEMP, type, interval);
}
result_t PhotoTempTimer_stop() { return TimerM::Timer_stop(TIMER_ID_PHOTOTEMP); }

result_t InternalPhotoADC_getData() { return ADCM::ADC_getData(KES_ADC_PHOTO_PORT); }
result_t InternalTempADC_getData() { return ADCM::ADC_getData(KES_ADC_TEMP_PORT); }

void set_waiting(bool waiting) {
  uint8_t s = atomic_start();
  self().waitingForSample = waiting;
  atomic_end(s);
}

void set_photo_sensor(SensorState_t state) {
  uint8_t s = atomic_start();
  self().photoSensor = state;
  atomic_end(s);
}

// Powers one sensor (the photo sensor when `photo`, else the temperature
// sensor) and starts its warm-up; the other sensor has the next turn.
void power_up(bool photo) {
  Vars& v = self();
  if (photo) {
    v.hardwareStatus = sensorPhotoStarting;
    KESH_SET_PHOTO_CTL_PIN();
    KESH_MAKE_PHOTO_CTL_OUTPUT();
    // Releasing the other sensor's pin keeps just one sensor powered on the shared ADC path.
    KESH_CLR_TEMP_CTL_PIN();
    KESH_MAKE_TEMP_CTL_INPUT();
  } else {
    v.hardwareStatus = sensorTempStarting;
    KESH_CLR_PHOTO_CTL_PIN();
    KESH_MAKE_PHOTO_CTL_INPUT();
    KESH_SET_TEMP_CTL_PIN();
    KESH_MAKE_TEMP_CTL_OUTPUT();
  }
  (void)PhotoTempTimer_stop();
  // Holds off later getSample runs until a reading arrives or the timer handler gives up the wait.
  set_waiting(true);
  // This is only a preference: getSample overrides it when just one sensor is wanted.
  v.photoIsNext = !photo;
  if (PhotoTempTimer_start(TIMER_ONE_SHOT, PHOTO_TEMP_WARMUP_TICKS) == FAIL) {
    v.hardwareStatus = sensorIdle;
    (void)KES_post(getSample);
  }
}

// The powered sensor is warm: convert at once.
void convert(bool photo) {
  Vars& v = self();
  set_waiting(true);
  const result_t r = photo ? InternalPhotoADC_getData() : InternalTempADC_getData();
  if (r == SUCCESS) {
    v.photoIsNext = !photo;
  } else {
    (void)KES_post(getSample);
  }
}

}  // namespace

void getSample() {
  Vars& v = self();
  uint8_t s = atomic_start();
  const bool isDone = v.waitingForSample || (v.photoSensor == stateIdle && v.tempSensor == stateIdle);
  // An unwanted sensor gives up its turn. With photo at stateReadOnce and temperature idle,
  // photoIsNext becomes true even if the last power_up(true) had set it to false.
  if (v.photoSensor == stateIdle) v.photoIsNext = false;
  if (v.tempSensor == stateIdle) v.photoIsNext = true;
  atomic_end(s);
  if (isDone) return;
  if (v.photoIsNext) {
    switch (v.hardwareStatus) {
      case sensorIdle:
      // A warm temperature sensor is no help to a photo reading, so switching sensors costs a new
      // warm-up.
      case sensorTempReady:
        power_up(true);
        break;
      case sensorPhotoReady:
        convert(true);
        break;
      case sensorPhotoStarting:
      case sensorTempStarting:
        break;  // a warm-up is running
    }
  } else {
    switch (v.hardwareStatus) {
      case sensorIdle:
      case sensorPhotoReady:
        power_up(false);
        break;
      case sensorTempReady:
        convert(false);
        break;
      case sensorPhotoStarting:
      case sensorTempStarting:
        break;
    }
  }
}

result_t PhotoStdControl_init() {
  (void)ADCM::ADCControl_bindPort(KES_ADC_PHOTO_PORT, KESH_ACTUAL_PHOTO_PORT);
  (void)TimerM::StdControl_init();
  set_photo_sensor(stateIdle);
  dbg(DBG_BOOT, "PHOTO initialized.\n");
  return ADCM::ADCControl_init();
}

result_t PhotoStdControl_start() {
  set_photo_sensor(stateIdle);
  return SUCCESS;
}

result_t PhotoStdControl_stop() {
  set_photo_sensor(stateIdle);
  return SUCCESS;
}

// A repeated request before the reading arrives merges with the first: the state is already
// stateReadOnce, and one reading answers both.
result_t ExternalPhotoADC_getData() {
  set_photo_sensor(stateReadOnce);
  (void)KES_post(getSample);
  return SUCCESS;
}

result_t PhotoTempTimer_fired() {
  Vars& v = self();
  if (v.hardwareStatus == sensorPhotoStarting) {
    v.hardwareStatus = sensorPhotoReady;
    // On success waitingForSample stays true, because the conversion takes over the wait from the
    // warm-up.
    if (InternalPhotoADC_getData() == SUCCESS) return SUCCESS;
  } else if (v.hardwareStatus == sensorTempStarting) {
    v.hardwareStatus = sensorTempReady;
    if (InternalTempADC_getData() == SUCCESS) return SUCCESS;
  }
  // The conversion was refused, or no warm-up was running. Clearing the wait lets getSample act
  // again; a sensor just marked ready goes straight to convert.
  set_waiting(false);
  (void)KES_post(getSample);
  return SUCCESS;
}

result_t InternalPhotoADC_dataReady(uint16_t data) {
  Vars& v = self();
  uint8_t s = atomic_start();
  v.waitingForSample = false;
  // The state must change before the value is signalled: a receiver that asks for another reading
  // from its handler sets stateReadOnce again, and a later reset would erase that request.
  if (v.photoSensor != stateContinuous) v.photoSensor = stateIdle;
  atomic_end(s);
  (void)KES_post(getSample);
  return ExternalPhotoADC_dataReady_wiring(data);
}

result_t InternalTempADC_dataReady(uint16_t data) {
  Vars& v = self();
  uint8_t s = atomic_start();
  v.waitingForSample = false;
  if (v.tempSensor != stateContinuous) v.tempSensor = stateIdle;
  atomic_end(s);
  (void)KES_post(getSample);
  return ExternalTempADC_dataReady_wiring(data);
}

}  // namespace PhotoTempM
