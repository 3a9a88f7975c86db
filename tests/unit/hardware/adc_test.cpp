// The ADC value models (stored values per mote and port, random draws in
// rand() order, the random model, bad mote numbers, the command thread's
// writes) and the conversion path from a request through the conversion
// event to ADCM's dataReady, with its power lines and the front-end event.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/hardware/HPLADCC.h"
#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/control/command_handling.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "system/ADCM.h"
#include "tests/support/run_varnel.h"
#include "tests/support/sim_fixture.h"

namespace {

// Exercises the ADC from the stored value up to the front end. The model tests write with
// set_adc_value, read back directly and compare random results with a replay of the same seed. The
// conversion tests call ADCM::ADC_getData for the current node and run the simulation; the fixture
// has put record<Port> into ADCM's dataReady table, so each answer ends up in the shared
// deliveries list. The last test does the same in a forked child that also plays the front end
// over a socket.
constexpr int kMote = 1;

// What rand() gives after srand(seed), as a random conversion masks it.
std::vector<uint16_t> expected_draws(unsigned seed, size_t n) {
  // This reseeds the shared generator, so a test either calls it after its own reads or seeds
  // again afterwards.
  sim_srand(seed);
  std::vector<uint16_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(sim_rand() & 0x3FF));
  return v;
}

struct Delivery {
  uint8_t port;
  uint16_t data;
  int64_t time;
  int node;
};
std::vector<Delivery> deliveries;
// Called at each delivery, after it has been recorded.
void (*on_delivery)() = nullptr;

// The handler receives only the value, so the port is a template argument and each table slot gets
// a function of its own.
template <uint8_t Port>
result_t record(uint16_t data) {
  deliveries.push_back({Port, data, kes_state.kes_time, kes_state.current_node});
  if (on_delivery != nullptr) on_delivery();
  return SUCCESS;
}

// Swaps process-wide state (dataReady table, rate, ADC model) for the length of one test and puts
// it back in TearDown. The two aliases below give the same fixture two suite names.
class AdcTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    adc_forget_events();
    std::copy(std::begin(ADCM::ADC_dataReady_table), std::end(ADCM::ADC_dataReady_table), saved_table_);
    ADCM::ADC_dataReady_table[1] = record<1>;
    ADCM::ADC_dataReady_table[2] = record<2>;
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_model_ = kes_state.adc;
    // Created once and shared by all tests of the process. They rely on init() to make the entries
    // random again: one test leaves 65534 at mote 999, port 255, and another expects a draw there.
    static adc_model* generic = create_generic_adc_model();
    kes_state.adc = generic;
    kes_state.adc->init();
    deliveries.clear();
    on_delivery = nullptr;
    // A conversion that comes due on a mote that is off is discarded, so the mote must be on for
    // any delivery.
    kes_state.moteOn[kMote] = true;
    // ADC_getData takes no mote number; it acts for the current node.
    kes_set_current_node(kMote);
  }
  void TearDown() override {
    std::copy(std::begin(saved_table_), std::end(saved_table_), ADCM::ADC_dataReady_table);
    set_rate_value(saved_rate_);
    kes_state.adc = saved_model_;
    adc_forget_events();
    on_delivery = nullptr;
  }

  ADCM::ADC_dataReady_t saved_table_[ADCM::ADC_REQUEST_PORTS];
  double saved_rate_ = 0;
  adc_model* saved_model_ = nullptr;
};

using AdcModelTest = AdcTest;
using AdcConversionTest = AdcTest;

}  // namespace

TEST_F(AdcModelTest, StoredValuesPerMoteAndPortOthersDrawOneRandEach) {
  set_adc_value(3, 1, 512);
  sim_srand(77);
  std::vector<uint16_t> random;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(generic_adc_read(3, 1, i), 512);  // draws nothing
    // These three reads differ from the stored entry in mote or port. Their order matters, because
    // the results are compared as one sequence.
    random.push_back(generic_adc_read(4, 1, i));
    random.push_back(generic_adc_read(3, 2, i));
    random.push_back(kes_state.adc->read(3, 0, i));
  }
  // Five rounds of three random reads make 15 draws. A draw made by the stored read would shift
  // all that follow.
  EXPECT_EQ(random, expected_draws(77, 15));

  // Any stored value comes back as it is, the edges of the random range and
  // values beyond it included.
  const uint16_t first_draw = expected_draws(5, 1)[0];
  for (const uint16_t value : {0, 1, 1023, 1024, 65534}) {
    set_adc_value(999, 255, value);
    sim_srand(5);
    EXPECT_EQ(generic_adc_read(999, 255, 0), value);
    // The neighbouring port was never set, so it must get the first draw of seed 5; a second draw
    // here means the read above used one.
    EXPECT_EQ(generic_adc_read(999, 254, 0), first_draw) << "the stored read drew from rand()";
  }
}

TEST_F(AdcModelTest, SettingTheRandomMarkerMakesAPortRandomAgain) {
  set_adc_value(3, 1, 512);
  set_adc_value(3, 1, ADC_VALUE_RANDOM);
  sim_srand(11);
  std::vector<uint16_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(generic_adc_read(3, 1, 0));
  EXPECT_EQ(got, expected_draws(11, 4));
}

TEST_F(AdcModelTest, RandomModelIgnoresTheStore) {
  adc_model* random = create_random_adc_model();
  random->init();
  // Stored after init(), so the value is there to be found if the random model looked for it.
  set_adc_value(3, 1, 512);
  sim_srand(9);
  std::vector<uint16_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(random->read(3, 1, i));
  EXPECT_EQ(got, expected_draws(9, 4));
  EXPECT_EQ(generic_adc_read(3, 1, 0), 512);  // the store was still written
}

TEST_F(AdcModelTest, MoteNumbersOutsideTheStoreAreReportedAndChangeNothing) {
  const uint16_t first_draw = expected_draws(3, 1)[0];
  dbg_set(DBG_ERROR);
  StdoutCapture cap;
  set_adc_value(1000, 1, 5);
  set_adc_value(-1, 255, 5);
  // Seeded before the bad reads: had either of them drawn, the read of mote 0 below would no
  // longer get the first draw.
  sim_srand(3);
  const uint16_t past_end = generic_adc_read(1000, 7, 0);
  const uint16_t before_start = generic_adc_read(-1, 0, 0);
  // Neither the writes nor the reads touched a neighbouring entry or drew.
  const uint16_t first = generic_adc_read(0, 0, 0);
  // Seeded again so that the last entry can be compared with the same first draw.
  sim_srand(3);
  const uint16_t last = generic_adc_read(999, 255, 0);
  EXPECT_EQ(cap.take(),
            "1: GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = 1000] [port = 1]"
            "1: GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = -1] [port = 255]"
            "1: GENERIC_ADC_MODEL: trying to read value with invalid parameters: [moteID = 1000] [port = 7]"
            "1: GENERIC_ADC_MODEL: trying to read value with invalid parameters: [moteID = -1] [port = 0]");
  // 65535 lies outside the random range of 0 to 1023, so it cannot be mistaken for a draw.
  EXPECT_EQ(past_end, 65535);
  EXPECT_EQ(before_start, 65535);
  EXPECT_EQ(first, first_draw);
  EXPECT_EQ(last, first_draw);
}

TEST_F(AdcModelTest, CommandThreadWritesWhileTheMainThreadReads) {
  constexpr int kWrites = 2000;
  std::thread writer([] {
    for (int i = 0; i < kWrites; ++i) set_adc_value(2, 1, static_cast<uint16_t>(2000 + i));
  });
  for (int i = 0; i < kWrites; ++i) {
    const uint16_t v = generic_adc_read(2, 1, 0);
    // Draws made before the first write stay below 1024 and written values run from 2000 to 3999,
    // so a value from neither range was never stored or drawn.
    ASSERT_TRUE(v < 1024 || (v >= 2000 && v < 2000 + kWrites)) << v;
  }
  writer.join();
  EXPECT_EQ(generic_adc_read(2, 1, 0), 2000 + kWrites - 1);
}

namespace {
// The starting values FAIL and -1 differ from what the test expects, so a request that never ran
// is noticed.
result_t last_request = FAIL;
size_t delivered_at_request = 0;
int64_t queued_at_request = -1;
// Runs as an event handler and notes, right after the request, how many deliveries there are and
// when the next event is due.
void request_photo(event_t*) {
  last_request = ADCM::ADC_getData(KES_ADC_PHOTO_PORT);
  delivered_at_request = deliveries.size();
  queued_at_request = queue_peek_event_time(&kes_state.queue);
}
}  // namespace

TEST_F(AdcConversionTest, RequestIsDeliveredAtItsOwnTimeByASeparateEvent) {
  PowerStateM::PowerState_init(1, 0);
  dbg_set(DBG_ADC | DBG_POWER);
  set_adc_value(kMote, 1, 700);
  insert_test_event(kMote, 5000, request_photo);
  StdoutCapture cap;
  // The 0 does not end the run at time 0: the event at 5000 and the conversion it queues are both
  // handled.
  sim_run_until(0);
  EXPECT_EQ(cap.take(),
            "1: POWER: Mote 1 ADC SAMPLE PORT 1 at 5000 \n"
            "1: ADC: request for port 1\n"
            "1: POWER: Mote 1 ADC DATA_READY at 5000 \n"
            "1: adc_tick: port 1 with value 700 \n");
  EXPECT_EQ(last_request, SUCCESS);
  EXPECT_EQ(delivered_at_request, 0u);
  // The conversion is already queued for the same time as the request, but as an event of its own,
  // so nothing has been delivered when ADC_getData returns.
  EXPECT_EQ(queued_at_request, 5000);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].data, 700);
  EXPECT_EQ(deliveries[0].time, 5000);
  EXPECT_EQ(deliveries[0].node, kMote);
  EXPECT_EQ(ADCM::vars[kMote].ReqVector, 0);
  ASSERT_NE(adcEvents[kMote], nullptr);
  EXPECT_EQ(adcEvents[kMote]->mote, kMote);
  EXPECT_EQ(adcEvents[kMote]->force, 0);
}

TEST_F(AdcConversionTest, OneRecordPerMoteReusedAfterAConversionDiscardedWhileOff) {
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  event_t* record_of_mote = adcEvents[kMote];
  sim_run_until(0);
  ASSERT_EQ(deliveries.size(), 1u);

  // Off when it comes due: discarded, the request never answered.
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  EXPECT_EQ(adcEvents[kMote], record_of_mote);
  kes_state.moteOn[kMote] = false;
  sim_run_until(0);
  EXPECT_EQ(deliveries.size(), 1u);

  // Back on, its driver reset: the same record is armed again and answers once.
  kes_state.moteOn[kMote] = true;
  kes_set_current_node(kMote);
  ADCM::ADCControl_init();
  // A new time, set by hand, shows that the delivery belongs to the new request and not to the
  // discarded one.
  kes_state.kes_time = 9000;
  ASSERT_EQ(ADCM::ADC_getData(2), SUCCESS);
  EXPECT_EQ(adcEvents[kMote], record_of_mote);
  sim_run_until(0);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].port, 2);
  EXPECT_EQ(deliveries[1].time, 9000);
}

TEST_F(AdcConversionTest, RequestWhileTheMotesConversionIsStillQueuedIsAnsweredOnce) {
  // The driver is reset and asked again before the pending conversion is
  // handled: one conversion, of the port asked for last.
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  ADCM::ADCControl_init();
  ASSERT_EQ(ADCM::ADC_getData(2), SUCCESS);
  sim_run_until(0);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].port, 2);
  EXPECT_EQ(ADCM::vars[kMote].ReqVector, 0);
  EXPECT_TRUE(queue_is_empty(&kes_state.queue));
}

TEST_F(AdcConversionTest, MotesConvertIndependently) {
  kes_state.moteOn[2] = true;
  set_adc_value(2, 1, 42);
  set_adc_value(kMote, 1, 43);
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  kes_set_current_node(2);
  ASSERT_EQ(ADCM::ADC_getData(1), SUCCESS);
  sim_run_until(0);
  ASSERT_EQ(deliveries.size(), 2u);
  // Both conversions are due at the same time, so the test sorts by node and does not depend on
  // their order.
  std::sort(deliveries.begin(), deliveries.end(), [](const Delivery& a, const Delivery& b) { return a.node < b.node; });
  EXPECT_EQ(deliveries[0].node, kMote);
  EXPECT_EQ(deliveries[0].data, 43);
  EXPECT_EQ(deliveries[1].node, 2);
  EXPECT_EQ(deliveries[1].data, 42);
  EXPECT_NE(adcEvents[kMote], adcEvents[2]);
}

// The front end's view, in a child process: the sockets and their threads
// live for the rest of the process that opens them.
namespace {

int frontend_fd = -1;
bool arrived_before_delivery = false;

bool something_arrived() {
  uint8_t b = 0;
  // MSG_PEEK leaves the byte for read_message and MSG_DONTWAIT keeps the check from blocking. A
  // closed connection or another socket error also counts as an arrival, so a broken link cannot
  // pass for silence.
  return recv(frontend_fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void note_arrival() { arrived_before_delivery = something_arrived(); }

// Returns what went wrong, or nothing.
std::string frontend_child() {
  // Port 0 lets the system pick a free port; bound_event_port() then tells which one to connect
  // to.
  set_server_ports(0, 0);
  initializeSockets(readVarnelCommand);
  FrontEnd fe(bound_event_port());
  if (!fe.connected()) return "no connection";
  std::vector<uint8_t> m;
  if (!fe.read_message(m) || msg_type(m) != AM_VARNELINITEVENT) return "no start-up event";
  fe.ack();
  if (!fe.read_message(m) || msg_type(m) != AM_VARNELRUNINFOEVENT) return "no run-info event";
  fe.ack();
  // This thread plays both sides, so it has read and acknowledged both events before a call in
  // which it could not answer.
  waitForGuiConnection();
  frontend_fd = fe.fd();

  // A mask without the ADC bit: nothing is sent.
  eventMask = AM_DEBUGMSGEVENT;
  if (ADCM::ADC_getData(1) != SUCCESS) return "first request refused";
  sim_run_until(0);
  if (deliveries.size() != 1) return "first conversion not delivered";
  if (something_arrived()) return "an event passed a mask without its bit";

  eventMask = AM_ADCDATAREADYEVENT;
  set_adc_value(kMote, 1, 700);
  kes_state.kes_time = 777;
  // Installed only now, so the note is taken inside the second delivery, while the node is
  // receiving the value.
  on_delivery = note_arrival;
  fe.ack();  // answered in advance: the publisher waits for it
  if (ADCM::ADC_getData(1) != SUCCESS) return "second request refused";
  sim_run_until(0);
  if (deliveries.size() != 2) return "second conversion not delivered";
  if (arrived_before_delivery) return "the front end heard of the value before the node had it";
  if (!fe.read_message(m, 5)) return "no ADC event";
  if (msg_type(m) != AM_ADCDATAREADYEVENT) return "type " + std::to_string(msg_type(m));
  if (msg_mote(m) != kMote) return "mote " + std::to_string(msg_mote(m));
  if (msg_time(m) != 777) return "time " + std::to_string(msg_time(m));
  ADCDataReadyEvent ev{};
  if (gui_decode_payload(m.data() + 14, m.size() - 14, ev) != GUI_OK) return "bad payload";
  if (ev.port != 1 || ev.data != 700) {
    return "payload port " + std::to_string(ev.port) + " data " + std::to_string(ev.data);
  }
  return "";
}

}  // namespace

TEST_F(AdcConversionTest, FrontEndHearsOfTheValueAfterTheNodeHasIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a wait that never ends fails the case instead of hanging it
    close(fds[0]);
    const std::string problem = frontend_child();
    // A failure in the child is unknown to the parent's test run, so its text travels through the
    // pipe.
    if (!problem.empty()) (void)!write(fds[1], problem.data(), problem.size());
    // _exit skips the exit handlers and static destructors inherited from the test process.
    _exit(problem.empty() ? 0 : 1);
  }
  // While the parent holds a write end, its read loop would never see end of file.
  close(fds[1]);
  std::string problem;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) problem.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(problem, "");
  // A child killed by the alarm writes nothing, so an empty text alone does not prove success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
