// The sensor board: PhotoTempM's warm-up, its sensor state machine and pins,
// requests that overlap, the temperature path and the turn between the two
// sensors; SounderM's pin and lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "platform/pc/hardware/HPLADCC.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/hardware/hardware.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "sensorboards/korusb/SounderM.h"
#include "system/ADCM.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

// Drives the photo and temperature module on simulated mote 1 with fixed converter values, and
// checks its state, pin messages and reading times. A test either calls the module directly and
// drains the task ring, or inserts a request as a timed event and steps the simulator. Readings
// come back through the two wired callbacks into one shared vector, which the fixture clears
// before each test. The sounder test at the end needs no events: it calls each operation and
// compares the printed lines.
constexpr int kMote = 1;
// A second of 4000000 simulator ticks holds 1024 clock ticks, so one is 3906.25, cut to a whole
// number. Ten of them, the warm-up, are 39060 simulator ticks.
constexpr int64_t kClockTick = 3906;  // simulator ticks per clock tick
constexpr int64_t kSecond = 4000000;

struct Reading {
  // Tells which callback stored the entry. Both sensors share one vector, so the order of arrival
  // between them is kept.
  bool photo;
  uint16_t data;
  int64_t time;
};
std::vector<Reading> readings;

result_t photo_reading(uint16_t data) {
  readings.push_back({true, data, kes_state.kes_time});
  return SUCCESS;
}
result_t temp_reading(uint16_t data) {
  readings.push_back({false, data, kes_state.kes_time});
  return SUCCESS;
}

// The simulator rate, ADC model and wiring are process-wide, so whatever SetUp replaces must be
// put back in TearDown or it leaks into later tests.
class PhotoTempTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    adc_forget_events();
    saved_rate_ = get_rate_value();
    // An infinite rate keeps the simulator from waiting for the wall clock.
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_model_ = kes_state.adc;
    // The model is created once per process and reused; init() below runs again for each test.
    static adc_model* generic = create_generic_adc_model();
    kes_state.adc = generic;
    kes_state.adc->init();
    // The two ports get different values, so the data alone shows which sensor was converted.
    set_adc_value(kMote, KES_ADC_PHOTO_PORT, 600);
    set_adc_value(kMote, KES_ADC_TEMP_PORT, 300);
    PhotoTempM::ExternalPhotoADC_dataReady_wiring = photo_reading;
    PhotoTempM::ExternalTempADC_dataReady_wiring = temp_reading;
    readings.clear();
    kes_state.moteOn[kMote] = true;
    // Direct calls to the module act on the current node while pt() reads vars[kMote], so both
    // must name the same mote before init runs.
    kes_set_current_node(kMote);
    ASSERT_EQ(PhotoTempM::PhotoStdControl_init(), SUCCESS);
    ASSERT_EQ(PhotoTempM::PhotoStdControl_start(), SUCCESS);
  }
  void TearDown() override {
    PhotoTempM::ExternalPhotoADC_dataReady_wiring = PhotoTempM::External_default_dataReady;
    PhotoTempM::ExternalTempADC_dataReady_wiring = PhotoTempM::External_default_dataReady;
    set_rate_value(saved_rate_);
    kes_state.adc = saved_model_;
    adc_forget_events();
  }

  static PhotoTempM::Vars& pt() { return PhotoTempM::vars[kMote]; }

  // Runs the mote until `n` readings have arrived or a second has passed.
  static void run_until_readings(size_t n) {
    // The time limit ends the loop when a reading never comes. Callers must therefore check
    // readings.size() afterwards.
    const int64_t limit = kes_state.kes_time + kSecond;
    while (readings.size() < n && kes_state.kes_time < limit && sim_step()) {
    }
  }

  // A light reading requested from an event of the mote at `time`.
  static void request_at(int64_t time, int requests = 1) {
    // Static because the handler is a plain function pointer and its lambda can capture nothing. A
    // second call made before the first event has run would overwrite the count for both.
    static int count = 0;
    count = requests;
    insert_test_event(kMote, time, [](event_t*) {
      // All requests are made inside one event, so no task runs between them and they truly
      // overlap.
      for (int i = 0; i < count; ++i) ASSERT_EQ(PhotoTempM::ExternalPhotoADC_getData(), SUCCESS);
    });
  }

  double saved_rate_ = 0;
  adc_model* saved_model_ = nullptr;
};

using SounderTest = SimTest;

}  // namespace

TEST_F(PhotoTempTest, InitPrintsBothComponentsAndIsWired) {
  dbg_set(DBG_BOOT);
  StdoutCapture cap;
  EXPECT_EQ(PhotoTempM::PhotoStdControl_init(), SUCCESS);
  // SetUp has already run init once with output off; this second call shows that init can be
  // repeated.
  EXPECT_EQ(cap.take(), "1: PHOTO initialized.\n1: ADC initialized.\n");
  EXPECT_EQ(Quorl::Timer_fired_table[TIMER_ID_PHOTOTEMP], &PhotoTempM::PhotoTempTimer_fired);
}

TEST_F(PhotoTempTest, FirstReadingWaitsForTheWarmUpLaterOnesDoNot) {
  const int64_t t0 = 100000;
  request_at(t0);
  run_until_readings(1);
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_TRUE(readings[0].photo);
  EXPECT_EQ(readings[0].data, 600);
  const int64_t warm_up = readings[0].time - t0;
  // With the request at 100000, the reading must fall between 135154 and 142966. The slack of one
  // clock tick each way covers where in a tick the request lands.
  EXPECT_GE(warm_up, 9 * kClockTick);  // about 10 clock ticks
  EXPECT_LE(warm_up, 11 * kClockTick);
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorPhotoReady);
  EXPECT_EQ(pt().photoSensor, PhotoTempM::stateIdle);
  EXPECT_FALSE(pt().waitingForSample);

  const int64_t t1 = readings[0].time + 50000;
  request_at(t1);
  run_until_readings(2);
  ASSERT_EQ(readings.size(), 2u);
  // The sensor is still powered, so the value arrives at the very tick of the request: the
  // conversion itself takes no simulated time.
  EXPECT_EQ(readings[1].time, t1);
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorPhotoReady);
}

TEST_F(PhotoTempTest, PhotoRequestPowersThePhotoSensorAndStartsTheWarmUp) {
  dbg_set(DBG_HARD);
  StdoutCapture cap;
  ASSERT_EQ(PhotoTempM::ExternalPhotoADC_getData(), SUCCESS);
  // The request only records what is wanted; pins and timer change when the posted task runs.
  EXPECT_EQ(pt().photoSensor, PhotoTempM::stateReadOnce);
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorIdle);  // nothing before the task runs
  while (KESH_run_next_task()) {
  }
  // Powering one sensor also switches the other off: bit 1 goes up for photo and bit 2 goes down
  // for temperature, each on both ports.
  EXPECT_EQ(cap.take(),
            "1: Set bit 1 of port 67\n"
            "1: Set bit 1 of port 69\n"
            "1: Clear bit 2 of port 67\n"
            "1: Clear bit 2 of port 69\n");
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorPhotoStarting);
  EXPECT_TRUE(pt().waitingForSample);
  EXPECT_FALSE(pt().photoIsNext);
  EXPECT_NE(TimerM::vars[kMote].mState & (1u << TIMER_ID_PHOTOTEMP), 0u);
  EXPECT_EQ(TimerM::vars[kMote].mTimerList[TIMER_ID_PHOTOTEMP].type, TIMER_ONE_SHOT);
  // The warm-up is a one-shot of 10 clock ticks.
  EXPECT_EQ(TimerM::vars[kMote].mTimerList[TIMER_ID_PHOTOTEMP].ticks, 10);
}

TEST_F(PhotoTempTest, OverlappingRequestsAreAnsweredByOneValue) {
  // Two requests at the first reading (during the warm-up) and two once the
  // sensor is warm (during the conversion).
  request_at(1000, 2);
  run_until_readings(1);
  // at() throws if the first run produced nothing, where plain indexing would read past the end.
  const int64_t t1 = readings.at(0).time + 1000;
  request_at(t1, 2);
  // Asking for three makes the loop use up its full second, which shows that the four requests
  // gave only two values.
  run_until_readings(3);  // a third never comes
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[1].time, t1);
  EXPECT_EQ(pt().photoSensor, PhotoTempM::stateIdle);
  EXPECT_FALSE(pt().waitingForSample);
  // No request bit may stay set, or the port would still count as pending.
  EXPECT_EQ(ADCM::vars[kMote].ReqVector, 0);
}

TEST_F(PhotoTempTest, StopAndStartLeaveTheSensorPowered) {
  request_at(1000);
  run_until_readings(1);
  ASSERT_EQ(readings.size(), 1u);
  dbg_set(DBG_HARD);
  StdoutCapture cap;
  EXPECT_EQ(PhotoTempM::PhotoStdControl_stop(), SUCCESS);
  EXPECT_EQ(PhotoTempM::PhotoStdControl_start(), SUCCESS);
  // Empty output with the pin messages enabled shows that neither call touched a pin.
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorPhotoReady);
  const int64_t t1 = kes_state.kes_time + 1000;
  request_at(t1);
  run_until_readings(2);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[1].time, t1);
}

TEST_F(PhotoTempTest, BothSensorsWantedTakeTurnsEachWithItsWarmUp) {
  // Set by hand, which posts nothing; the photo request below posts the task that then finds both
  // sensors wanted.
  pt().tempSensor = PhotoTempM::stateReadOnce;
  ASSERT_EQ(PhotoTempM::ExternalPhotoADC_getData(), SUCCESS);
  dbg_set(DBG_HARD);
  StdoutCapture cap;
  while (KESH_run_next_task()) {
  }
  // Neither sensor is idle and the turn starts with temperature.
  EXPECT_EQ(cap.take(),
            "1: Clear bit 1 of port 67\n"
            "1: Clear bit 1 of port 69\n"
            "1: Set bit 2 of port 67\n"
            "1: Set bit 2 of port 69\n");
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorTempStarting);
  // The turn passes to photo as soon as the temperature warm-up begins, not when its value
  // arrives.
  EXPECT_TRUE(pt().photoIsNext);
  dbg_set(DBG_NONE);
  run_until_readings(2);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_FALSE(readings[0].photo);
  EXPECT_EQ(readings[0].data, 300);
  EXPECT_TRUE(readings[1].photo);
  EXPECT_EQ(readings[1].data, 600);
  // At least 31248 simulator ticks lie between the values, so the photo warm-up began only after
  // the temperature reading.
  EXPECT_GE(readings[1].time - readings[0].time, 8 * kClockTick);  // the photo sensor warmed up too
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorPhotoReady);
  EXPECT_EQ(pt().tempSensor, PhotoTempM::stateIdle);

  // A temperature reading from the warm photo sensor powers the other one.
  pt().tempSensor = PhotoTempM::stateReadOnce;
  // Changing the state alone wakes nothing, so the sampling task is posted explicitly.
  ASSERT_TRUE(KES_post(PhotoTempM::getSample));
  while (KESH_run_next_task()) {
  }
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorTempStarting);
  run_until_readings(3);
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_FALSE(readings[2].photo);
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorTempReady);
}

TEST_F(PhotoTempTest, WarmUpEndingWithNoSensorStartingOnlyResamples) {
  pt().waitingForSample = true;
  EXPECT_EQ(PhotoTempM::PhotoTempTimer_fired(), SUCCESS);
  EXPECT_FALSE(pt().waitingForSample);
  // KESH_sched_full indexes the next task to run, so this checks that the timer posted the
  // sampling task.
  EXPECT_EQ(KESH_queue[KESH_sched_full].tp, &PhotoTempM::getSample);
  while (KESH_run_next_task()) {
  }
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorIdle);  // nobody wants a reading
}

TEST_F(PhotoTempTest, RefusedConversionAfterTheWarmUpIsRetried) {
  // A direct request occupies the port, so the module's own request for it will be refused.
  ASSERT_EQ(ADCM::ADC_getData(KES_ADC_PHOTO_PORT), SUCCESS);  // port 1 already pending
  // These three fields imitate a photo warm-up that is just ending, without running the timer.
  pt().hardwareStatus = PhotoTempM::sensorPhotoStarting;
  pt().waitingForSample = true;
  pt().photoSensor = PhotoTempM::stateReadOnce;
  EXPECT_EQ(PhotoTempM::PhotoTempTimer_fired(), SUCCESS);
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorPhotoReady);
  EXPECT_FALSE(pt().waitingForSample);
  // The retry asks again, is refused again and waits for the pending value,
  // which answers the request.
  run_until_readings(1);
  ASSERT_EQ(readings.size(), 1u);
  // Time 0 shows that the retry waits for no second warm-up: everything happens before the
  // simulated clock moves.
  EXPECT_EQ(readings[0].time, 0);
  EXPECT_EQ(pt().photoSensor, PhotoTempM::stateIdle);
}

TEST_F(PhotoTempTest, MoteResetClearsAllFiveVariables) {
  // Each field starts with a value other than the one expected after the reset, so a field left
  // out would show.
  pt() = {PhotoTempM::sensorTempReady, PhotoTempM::stateContinuous, PhotoTempM::stateReadOnce, true, true};
  ADCM::vars[kMote] = {3, 8, 8};
  orlo_variable_initialise(kMote);
  EXPECT_EQ(pt().hardwareStatus, PhotoTempM::sensorIdle);
  EXPECT_EQ(pt().photoSensor, PhotoTempM::stateIdle);
  EXPECT_EQ(pt().tempSensor, PhotoTempM::stateIdle);
  EXPECT_FALSE(pt().waitingForSample);
  EXPECT_FALSE(pt().photoIsNext);
  EXPECT_EQ(ADCM::vars[kMote].ReqPort, 0);
  EXPECT_EQ(ADCM::vars[kMote].ReqVector, 0);
  EXPECT_EQ(ADCM::vars[kMote].ContReqMask, 0);
}

TEST_F(SounderTest, EachOperationSwitchesThePinAndPrintsItsLine) {
  struct Case {
    result_t (*op)();
    const char* out;
  };
  const Case cases[] = {
      {SounderM::StdControl_init, "2: Clear bit 2 of port 64\n2: SOUNDER initialized.\n"},
      {SounderM::StdControl_start, "2: Set bit 2 of port 64\n2: SOUNDER started.\n"},
      {SounderM::StdControl_stop, "2: Clear bit 2 of port 64\n2: SOUNDER stopped.\n"},
  };
  kes_state.current_node = 2;
  for (const Case& c : cases) {
    // Zeroed for each case so that a bit found after start was set by that call and not left by an
    // earlier one.
    KESH_pc_hardware.register_C = 0;
    dbg_set(DBG_BOOT | DBG_SOUNDER | DBG_HARD);
    StdoutCapture cap;
    EXPECT_EQ(c.op(), SUCCESS);
    EXPECT_EQ(cap.take(), c.out);
    if (c.op == SounderM::StdControl_start) {
      // Bit 2 has the value 4.
      EXPECT_EQ(KESH_pc_hardware.register_C & 4, 4);  // PW2 set
    }
  }
  dbg_set(DBG_SOUNDER);
  StdoutCapture cap;
  SounderM::StdControl_init();
  EXPECT_EQ(cap.take(), "");  // its line is a boot line
}
