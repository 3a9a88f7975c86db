// ADCM: requests while idle and busy, the order of the port scan, refused
// double requests, continuous conversion ended by its receiver, ports
// without a receiver or a request bit, and the reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "system/ADCM.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMote = 1;

std::vector<uint8_t> served;  // ports in the order their values arrived
result_t reply[ADCM::ADC_REQUEST_PORTS];
int fail_after[ADCM::ADC_REQUEST_PORTS];  // reply FAIL from this delivery on (0: never)

template <uint8_t Port>
result_t record(uint16_t) {
  served.push_back(Port);
  const auto n = static_cast<int>(std::count(served.begin(), served.end(), Port));
  if (fail_after[Port] != 0 && n >= fail_after[Port]) return FAIL;
  return reply[Port];
}

template <size_t... P>
void watch_all_ports(std::index_sequence<P...>) {
  ((ADCM::ADC_dataReady_table[P] = record<static_cast<uint8_t>(P)>), ...);
}

class ADCMTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    adc_forget_events();
    std::copy(std::begin(ADCM::ADC_dataReady_table), std::end(ADCM::ADC_dataReady_table), saved_table_);
    watch_all_ports(std::make_index_sequence<ADCM::ADC_REQUEST_PORTS>());
    std::fill(std::begin(reply), std::end(reply), SUCCESS);
    std::fill(std::begin(fail_after), std::end(fail_after), 0);
    served.clear();
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_model_ = kes_state.adc;
    static adc_model* generic = create_generic_adc_model();
    kes_state.adc = generic;
    kes_state.adc->init();
    kes_state.moteOn[kMote] = true;
    kes_set_current_node(kMote);
  }
  void TearDown() override {
    std::copy(std::begin(saved_table_), std::end(saved_table_), ADCM::ADC_dataReady_table);
    set_rate_value(saved_rate_);
    kes_state.adc = saved_model_;
    adc_forget_events();
  }

  static ADCM::Vars& adcm() { return ADCM::vars[kMote]; }

  ADCM::ADC_dataReady_t saved_table_[ADCM::ADC_REQUEST_PORTS];
  double saved_rate_ = 0;
  adc_model* saved_model_ = nullptr;
};

}  // namespace

TEST_F(ADCMTest, IdleRequestStartsTheHardwareAtOnce) {
  dbg_set(DBG_ADC);
  StdoutCapture cap;
  EXPECT_EQ(ADCM::ADC_getData(1), SUCCESS);
  EXPECT_EQ(cap.take(), "1: ADC: request for port 1\n");
  EXPECT_EQ(adcm().ReqVector, 1u << 1);
  EXPECT_EQ(adcm().ReqPort, 1);
  EXPECT_EQ(queue_peek_event_time(&kes_state.queue), 0);
  EXPECT_TRUE(served.empty());
}

TEST_F(ADCMTest, PendingPortsAreServedUpwardFromTheFinishedOneAndWrap) {
  struct Case {
    std::vector<uint8_t> requests;  // the first starts the hardware
    std::vector<uint8_t> order;
  };
  const Case cases[] = {
      {{5, 2, 1}, {5, 1, 2}},
      {{0, 15, 3}, {0, 3, 15}},
      {{15, 0, 14}, {15, 0, 14}},
      {{7, 8, 6, 9}, {7, 8, 9, 6}},
  };
  for (const Case& c : cases) {
    served.clear();
    dbg_set(DBG_ADC);
    StdoutCapture cap;
    for (uint8_t p : c.requests) ASSERT_EQ(ADCM::ADC_getData(p), SUCCESS);
    // Only the first request reached the hardware.
    EXPECT_EQ(cap.take(), "1: ADC: request for port " + std::to_string(c.requests[0]) + "\n");
    sim_run_until(0);
    EXPECT_EQ(served, c.order) << "first request " << int(c.requests[0]);
    EXPECT_EQ(adcm().ReqVector, 0);
  }
}

TEST_F(ADCMTest, SecondRequestForAPendingPortFailsAndOneValueFollows) {
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  EXPECT_EQ(ADCM::ADC_getData(2), SUCCESS);
  EXPECT_EQ(ADCM::ADC_getData(2), FAIL);
  EXPECT_EQ(ADCM::ADC_getData(1), FAIL);
  EXPECT_EQ(adcm().ReqVector, (1u << 1) | (1u << 2));
  sim_run_until(0);
  EXPECT_EQ(served, (std::vector<uint8_t>{1, 2}));
}

TEST_F(ADCMTest, FinishedConversionLineCarriesPortAndValue) {
  set_adc_value(kMote, 2, 321);
  ASSERT_EQ(ADCM::ADC_getData(2), SUCCESS);
  dbg_set(DBG_ADC);
  StdoutCapture cap;
  sim_run_until(0);
  EXPECT_EQ(cap.take(), "1: adc_tick: port 2 with value 321 \n");
}

TEST_F(ADCMTest, ContinuousConversionEndsWhenItsReceiverFails) {
  fail_after[3] = 3;
  ASSERT_EQ(ADCM::startGet(ADCM::CONTINUOUS_CONVERSION, 3), SUCCESS);
  EXPECT_EQ(adcm().ContReqMask, 1u << 3);
  sim_run_until(0);
  // The conversion after the failing one was already requested when the
  // receiver answered; it is the last.
  EXPECT_EQ(served, (std::vector<uint8_t>{3, 3, 3, 3}));
  EXPECT_EQ(adcm().ContReqMask, 0);
  EXPECT_EQ(adcm().ReqVector, 0);
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));
}

TEST_F(ADCMTest, ContinuousPortTakesItsTurnBetweenSingleOnes) {
  fail_after[3] = 3;
  ASSERT_EQ(ADCM::startGet(ADCM::CONTINUOUS_CONVERSION, 3), SUCCESS);
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  ASSERT_EQ(ADCM::ADC_getData(5), SUCCESS);
  sim_run_until(0);
  EXPECT_EQ(served, (std::vector<uint8_t>{3, 5, 1, 3, 3, 3}));
}

TEST_F(ADCMTest, PortWithoutReceiverGetsTheDefaultFail) {
  std::copy(std::begin(saved_table_), std::end(saved_table_), ADCM::ADC_dataReady_table);
  EXPECT_EQ(ADCM::ADC_dataReady(4, 100), FAIL);
  EXPECT_EQ(ADCM::ADC_dataReady(200, 100), FAIL);
  EXPECT_EQ(ADCM::ADC_dataReady_table[1], &PhotoTempM::InternalPhotoADC_dataReady);
  EXPECT_EQ(ADCM::ADC_dataReady_table[2], &PhotoTempM::InternalTempADC_dataReady);
  ASSERT_EQ(ADCM::ADC_getData(4), SUCCESS);
  sim_run_until(0);
  EXPECT_EQ(adcm().ReqVector, 0);
  EXPECT_EQ(adcm().ContReqMask, 0);
}

TEST_F(ADCMTest, PortsWithoutARequestBitAreRefused) {
  dbg_set(DBG_ERROR | DBG_ADC);
  StdoutCapture cap;
  EXPECT_EQ(ADCM::ADC_getData(16), FAIL);
  EXPECT_EQ(ADCM::startGet(ADCM::CONTINUOUS_CONVERSION, 255), FAIL);
  EXPECT_EQ(cap.take(),
            "1: ADCM: port 16 has no request bit; request refused\n"
            "1: ADCM: port 255 has no request bit; request refused\n");
  EXPECT_EQ(adcm().ReqVector, 0);
  EXPECT_EQ(adcm().ContReqMask, 0);
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));
}

TEST_F(ADCMTest, InitDropsPendingRequestsAndSwitchesTheAdcOn) {
  ASSERT_EQ(ADCM::ADC_getData(4), SUCCESS);
  ASSERT_EQ(ADCM::startGet(ADCM::CONTINUOUS_CONVERSION, 6), SUCCESS);
  PowerStateM::PowerState_init(1, 0);
  kes_state.kes_time = 12;
  dbg_set(DBG_BOOT | DBG_POWER);
  StdoutCapture cap;
  EXPECT_EQ(ADCM::ADCControl_init(), SUCCESS);
  EXPECT_EQ(cap.take(), "1: ADC initialized.\n1: POWER: Mote 1 ADC ON at 12 \n");
  EXPECT_EQ(adcm().ReqVector, 0);
  EXPECT_EQ(adcm().ContReqMask, 0);
  EXPECT_EQ(adcm().ReqPort, 0);
  EXPECT_EQ(ADCM::ADCControl_bindPort(1, 1), SUCCESS);
  // A new request is accepted at once.
  EXPECT_EQ(ADCM::ADC_getData(4), SUCCESS);
}
