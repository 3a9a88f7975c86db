// PhotoTempM: the sensor board's light and temperature sensors, which share
// one ADC path and are powered one at a time.
//
// A reading powers the wanted sensor through its control pin, waits a
// warm-up of 10 clock ticks on timer 1 (PhotoTempTimer), then asks ADCM for a
// conversion of the sensor's port. A sensor stays powered after its reading,
// so later readings of the same sensor convert at once. All sampling
// decisions are made in the getSample task.
#pragma once

#include <cstdint>

#include "platform/pc/hardware/hardware.h"
#include "system/kes.h"

// Sensor control pins of the board.
inline void KESH_SET_PHOTO_CTL_PIN() { KESH_SET_INT1_PIN(); }
inline void KESH_CLR_PHOTO_CTL_PIN() { KESH_CLR_INT1_PIN(); }
inline void KESH_MAKE_PHOTO_CTL_OUTPUT() { KESH_MAKE_INT1_OUTPUT(); }
inline void KESH_MAKE_PHOTO_CTL_INPUT() { KESH_MAKE_INT1_INPUT(); }
inline void KESH_SET_TEMP_CTL_PIN() { KESH_SET_INT2_PIN(); }
inline void KESH_CLR_TEMP_CTL_PIN() { KESH_CLR_INT2_PIN(); }
inline void KESH_MAKE_TEMP_CTL_OUTPUT() { KESH_MAKE_INT2_OUTPUT(); }
inline void KESH_MAKE_TEMP_CTL_INPUT() { KESH_MAKE_INT2_INPUT(); }

namespace PhotoTempM {

enum HardwareStatus : int32_t {
  sensorIdle = 0,
  sensorPhotoStarting = 1,
  sensorPhotoReady = 2,
  sensorTempStarting = 3,
  sensorTempReady = 4,
};

enum SensorState_t : int32_t {
  stateIdle = 0,
  stateReadOnce = 1,
  stateContinuous = 2,
};

// Warm-up of a freshly powered sensor, in clock ticks.
constexpr uint32_t PHOTO_TEMP_WARMUP_TICKS = 10;

struct Vars {
  HardwareStatus hardwareStatus;
  SensorState_t photoSensor;
  SensorState_t tempSensor;
  bool waitingForSample;  // a warm-up or a conversion is in progress
  // Whose turn it is when both sensors are wanted. The getSample task's own
  // state: kept per mote and cleared with the others, but not a component
  // variable the front end can read by name.
  bool photoIsNext;
};
extern Vars vars[KESNODES];

result_t PhotoStdControl_init();
result_t PhotoStdControl_start();
result_t PhotoStdControl_stop();
result_t ExternalPhotoADC_getData();

// From ADCM: the conversions of ports 1 and 2.
result_t InternalPhotoADC_dataReady(uint16_t data);
result_t InternalTempADC_dataReady(uint16_t data);
// Timer 1 of TimerM: the warm-up is over.
result_t PhotoTempTimer_fired();

// The sampling task; exposed for tests.
void getSample();

// Readings signalled to the users. The photo reading's user is the image's
// to wire: an image that reads the light sensor defines
// ExternalPhotoADC_dataReady_wiring, which replaces the default one at link
// time; without it, and for the temperature reading (no user), the default
// handler returns SUCCESS. Not const so that tests can watch.
using dataReady_t = result_t (*)(uint16_t data);
extern dataReady_t ExternalPhotoADC_dataReady_wiring;
extern dataReady_t ExternalTempADC_dataReady_wiring;
result_t External_default_dataReady(uint16_t data);

}  // namespace PhotoTempM
