// The sensing application on a booted mote: its readings and their record,
// the forwarding policy, the flooded commands and the sounder, readings that
// arrive while one is in flight, failed sends and posts; and the start-up
// tree of the node image.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "apps/quorl/Quorl.h"
#include "apps/quorl/QuorlM.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/hardware/HPLADCC.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "system/AMPromiscuous.h"
#include "system/TimerM.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

// A 2048-tick timer, for example, should expire 2048 * 3906 = 7999488 simulator ticks after it
// starts.
constexpr int64_t kClockTick = 3906;  // simulator ticks per timer tick
constexpr int64_t kSecond = TICKS_PER_SECOND;

// A flooded command as the front end injects it: sequence number, then the
// command type and its argument (rate or focus address), little-endian.
KES_Msg command_record(int16_t seqno, uint8_t type, uint32_t arg = 0) {
  KES_Msg m{};
  m.addr = KES_BCAST_ADDR;
  m.type = AM_QUORLCMDMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  // Two bytes of sequence number, one of command type and four of argument make up the seven.
  m.length = 7;
  auto* d = reinterpret_cast<uint8_t*>(m.data);
  d[0] = static_cast<uint8_t>(seqno);
  // Low byte first: sequence number 258 (0x0102) is stored as 02 01. The cast to uint16_t keeps
  // the bit pattern of a negative number, so -2 becomes FE FF.
  d[1] = static_cast<uint8_t>(static_cast<uint16_t>(seqno) >> 8);
  d[2] = type;
  // A rate of 500 (0x1F4) fills d[3] to d[6] with F4 01 00 00.
  for (int i = 0; i < 4; ++i) d[3 + i] = static_cast<uint8_t>(arg >> (8 * i));
  return m;
}

// Runs until the ring is empty, so tasks posted by these tasks run as well. They run under
// whichever mote is current, so the caller has to select the mote first.
void drain_tasks() {
  while (KESH_run_next_task()) {
  }
}

// Counts occupied ring slots instead of running anything, so a test can check what was posted and
// still drain it afterwards.
int pending_tasks() {
  int n = 0;
  for (const auto& slot : KESH_queue) n += slot.tp != nullptr ? 1 : 0;
  return n;
}

// The QuorlMsg in a record's multi-hop payload.
struct Reading {
  uint8_t type;
  uint16_t reading;
  uint16_t parentaddr;
  uint16_t myaddr;
};
// The fields are read at byte offsets 0, 1, 3 and 5 because the payload is seven packed bytes. A
// plain copy into Reading would go wrong wherever the compiler pads the struct after its one-byte
// type.
Reading reading_of(KES_Msg& m) {
  const uint8_t* p = multihop::payload(&m);
  return {p[0], multihop::get16(p + 1), multihop::get16(p + 3), multihop::get16(p + 5)};
}

// Lines of `text` that contain one of `wanted`.
std::string lines_with(const std::string& text, const std::vector<std::string>& wanted) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const auto& w : wanted) {
      if (line.find(w) != std::string::npos) {
        // getline strips the newline, so it is put back for comparison with the expected text.
        out += line + "\n";
        // A line that matches several of the wanted strings is kept once.
        break;
      }
    }
  }
  return out;
}

struct Fired {
  int mote;
  int64_t time;
};
// Global because the timer table holds plain function pointers, which cannot carry a reference to
// the fixture. SetUp empties it for each test.
std::vector<Fired> fired;
// Stands in for the application's entry in the timer table: it notes the mote and the time, then
// passes the expiry on so that the application behaves as usual. Tests that call
// QuorlM::Timer_fired directly bypass it and leave no entry in the log.
result_t watch_quorl_timer() {
  fired.push_back({kes_state.current_node, kes_state.kes_time});
  return QuorlM::Timer_fired();
}

// Fixture for tests that boot motes with the node image. It hooks the application's timer so that
// expiries can be checked by time, and it offers two ways forward: inject, which delivers a
// command and runs the resulting tasks without stepping the simulation, and sim_run_until, which
// lets timers and transfers proceed.
class QuorlAppTest : public SimTest {
 protected:
  // The tests use mote addresses 0 to 5.
  int num_nodes() override { return 6; }
  void SetUp() override {
    SimTest::SetUp();
    fired.clear();
    // The rate and the timer table entry are globals that outlive the test, so both are saved
    // before being changed and TearDown puts them back.
    saved_rate_ = get_rate_value();
    set_rate_value(std::numeric_limits<double>::infinity());
    saved_timer_ = Quorl::Timer_fired_table[TIMER_ID_QUORL];
    Quorl::Timer_fired_table[TIMER_ID_QUORL] = watch_quorl_timer;
  }
  void TearDown() override {
    Quorl::Timer_fired_table[TIMER_ID_QUORL] = saved_timer_;
    set_rate_value(saved_rate_);
    // A failed ASSERT leaves a test before its own dbg_set(DBG_NONE), so the mask is cleared here
    // as well.
    dbg_set(DBG_NONE);
  }
  // Boots `mote` with the whole node image, at the current time.
  static void boot(int mote) {
    orlo_start_mote(mote);
    // A failure here ends boot but not the calling test, which carries on with its next statement.
    ASSERT_TRUE(kes_state.moteOn[mote]);
  }
  // Hands a command to `mote` as if it had come over the radio.
  static void inject(int mote, KES_Msg cmd) {
    drain_tasks();  // what the last event posted runs under its own mote
    // Selected after the drain above, because changing the current mote earlier would run another
    // mote's leftover tasks as this one's.
    kes_set_current_node(mote);
    (void)ORLO_received_radio(&cmd);
    // The command's follow-up tasks finish here, so the caller can check the mote's state straight
    // away.
    drain_tasks();
  }
  static const TimerM::timer_s& quorl_timer(int mote) { return TimerM::vars[mote].mTimerList[TIMER_ID_QUORL]; }
  // mState holds one bit for each timer, at the position given by its id.
  static bool quorl_timer_running(int mote) { return (TimerM::vars[mote].mState & (1u << TIMER_ID_QUORL)) != 0; }
  static std::vector<int64_t> fire_times(int mote, int64_t from) {
    std::vector<int64_t> t;
    for (const auto& f : fired) {
      // The lower bound is inclusive. A caller that wants to leave out an expiry at the very
      // moment of a command passes that time plus one.
      if (f.mote == mote && f.time >= from) t.push_back(f.time);
    }
    return t;
  }
  // Every gap between the timer's expiries is `interval` timer ticks; an
  // expiry may come up to two ticks early, never late.
  static void expect_spacing(const std::vector<int64_t>& t, int64_t interval) {
    // With fewer than two expiries there is no gap, and the loop would pass without checking
    // anything.
    ASSERT_GE(t.size(), 2u);
    for (size_t i = 1; i < t.size(); ++i) {
      SCOPED_TRACE(i);
      // For an interval of 500 the expected gap is 1953000 simulator ticks, and the tolerance is 2
      // * 3906 = 7812.
      EXPECT_NEAR(static_cast<double>(t[i] - t[i - 1]), static_cast<double>(interval * kClockTick),
                  2.0 * kClockTick);
    }
  }

 private:
  double saved_rate_ = 0;
  Timer_fired_t saved_timer_ = nullptr;
};

// Follows one reading from timer expiry through the converter to the completed send, first in the
// printed lines and then in the message buffer, which still holds the record after completion.
TEST_F(QuorlAppTest, AMoteWithoutAParentBroadcastsItsReadingWithParentNone) {
  set_adc_value(3, KES_ADC_PHOTO_PORT, 0x2A5);
  boot(3);
  dbg_set(DBG_USR1 | DBG_USR2);
  StdoutCapture cap;
  sim_run_until(2 * kSecond + kSecond / 2);  // one expiry of the 2048-tick timer
  const std::string out = cap.take();
  dbg_set(DBG_NONE);
  ASSERT_EQ(fire_times(3, 0).size(), 1u);
  EXPECT_NEAR(static_cast<double>(fired[0].time), 2048.0 * kClockTick, 3.0 * kClockTick);
  EXPECT_EQ(lines_with(out, {"QuorlM"}),
            "3: QuorlM: Timer fired\n"
            "3: QuorlM: Got ADC reading: 0x2a5\n"
            "3: QuorlM: Sending sensor reading\n"
            "3: QuorlM: output complete 0x1\n");
  KES_Msg& sent = QuorlM::vars[3].gMsgBuffer;
  EXPECT_EQ(sent.addr, KES_BCAST_ADDR);
  EXPECT_EQ(sent.type, AM_QUORLMSG);
  // The multi-hop header takes 7 bytes and the reading another 7.
  EXPECT_EQ(sent.length, 14);
  EXPECT_EQ(multihop::originaddr(&sent), 3);
  const Reading r = reading_of(sent);
  EXPECT_EQ(r.type, QUORL_TYPE_SENSORREADING);
  EXPECT_EQ(r.reading, 0x2A5);
  EXPECT_EQ(r.parentaddr, 65535);
  EXPECT_EQ(r.myaddr, 3);
  // The flag has to drop on completion, since a reading that arrives while it is set is not sent.
  EXPECT_FALSE(QuorlM::vars[3].gfSendBusy);
}

// The policy goes by the address of the mote that overhears the record, not of its sender: the
// sender is 517 in every case, yet the result changes with the current mote. The handler is called
// directly, so no mote needs booting.
TEST_F(QuorlAppTest, OddMotesRefuseToForwardEvenOnesSayTheyDoAndNodeZeroIsSilent) {
  struct Case {
    int mote;
    result_t result;
    const char* output;
  };
  const std::vector<Case> cases = {
      {0, SUCCESS, ""},
      {1, FAIL, "1: Drops the data packet from the Sender addr=517"},
      {2, SUCCESS, "2: Forwards the data packet from the Sender addr=517"},
      {3, FAIL, "3: Drops the data packet from the Sender addr=517"},
      {4, SUCCESS, "4: Forwards the data packet from the Sender addr=517"},
      {5, FAIL, "5: Drops the data packet from the Sender addr=517"},
  };
  KES_Msg m{};
  m.type = AM_QUORLMSG;
  m.length = 14;
  uint8_t* p = multihop::payload(&m);
  // The reading and the parent address differ from 517, so a handler that printed the wrong field
  // would fail the comparison.
  multihop::put16(p + 1, 0x1234);
  multihop::put16(p + 3, 9);
  multihop::put16(p + 5, 517);  // the mote that took the reading
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mote);
    kes_set_current_node(c.mote);
    dbg_set(DBG_USR3);
    StdoutCapture cap;
    EXPECT_EQ(QuorlM::SnoopQuorlMsg_intercept(&m, p, 7), c.result);
    EXPECT_EQ(cap.take(), c.output);
  }
}

TEST_F(QuorlAppTest, SleepThenWakeUpSamplesAtTheInitialRateEvenAfterASetRate) {
  boot(1);
  // A rate other than the initial 2048 is needed here, or the check after the wake-up could not
  // tell a reset rate from a kept one.
  inject(1, command_record(1, QUORL_TYPE_SETRATE, 500));
  EXPECT_EQ(QuorlM::vars[1].timer_rate, 500);
  EXPECT_EQ(quorl_timer(1).ticks, 500);
  sim_run_until(3 * kSecond);
  expect_spacing(fire_times(1, 0), 500);

  const int64_t slept = kes_state.kes_time;
  inject(1, command_record(2, QUORL_TYPE_SLEEP));
  EXPECT_TRUE(QuorlM::vars[1].sleeping);
  EXPECT_FALSE(quorl_timer_running(1));
  sim_run_until(8 * kSecond);
  // Starting at slept + 1 leaves out an expiry that fell exactly when the sleep command arrived.
  EXPECT_TRUE(fire_times(1, slept + 1).empty());

  const int64_t woken = kes_state.kes_time;
  dbg_set(DBG_USR2);
  StdoutCapture cap;
  inject(1, command_record(3, QUORL_TYPE_WAKEUP));
  EXPECT_EQ(lines_with(cap.take(), {"QuorlM"}), "1: QuorlM: Bcast  type 0x04\n1: QuorlM: wakeup\n");
  dbg_set(DBG_NONE);
  const QuorlM::Vars& v = QuorlM::vars[1];
  EXPECT_FALSE(v.sleeping);
  EXPECT_FALSE(v.focused);
  EXPECT_EQ(v.timer_rate, 2048);
  EXPECT_TRUE(quorl_timer_running(1));
  EXPECT_EQ(quorl_timer(1).ticks, 2048);
  sim_run_until(woken + 9 * kSecond);
  const auto after = fire_times(1, woken);
  // A period of 2048 timer ticks is close to two seconds, so nine seconds hold four expiries. The
  // spare second absorbs the uncertain start of the first one.
  ASSERT_EQ(after.size(), 4u);
  // The first expiry counts from the clock's counter at the start, so it may
  // be off by up to one counter wrap.
  EXPECT_NEAR(static_cast<double>(after[0] - woken), 2048.0 * kClockTick, 256.0 * kClockTick);
  expect_spacing(after, 2048);
}

TEST_F(QuorlAppTest, ARateOfTwoTicksOrLessStopsSamplingUntilTheNextCommand) {
  boot(5);
  int16_t seqno = 0;
  for (uint32_t rate : {2u, 1u, 0u}) {
    SCOPED_TRACE(rate);
    // Restarts the timer in each round, so that the stop checked below comes from the small rate
    // and not from the round before.
    inject(5, command_record(++seqno, QUORL_TYPE_SETRATE, 1000));
    ASSERT_TRUE(quorl_timer_running(5));
    inject(5, command_record(++seqno, QUORL_TYPE_SETRATE, rate));
    // The rate is stored even though it stops the timer.
    EXPECT_EQ(QuorlM::vars[5].timer_rate, static_cast<int32_t>(rate));
    EXPECT_FALSE(quorl_timer_running(5));
  }
  // Three is the smallest rate that runs the timer, just above the limit tested in the loop.
  inject(5, command_record(++seqno, QUORL_TYPE_SETRATE, 3));
  EXPECT_TRUE(quorl_timer_running(5));
  EXPECT_EQ(quorl_timer(5).ticks, 3);
}

TEST_F(QuorlAppTest, AWakeUpToAnAwakeMotePrintsItsLineAndChangesNothing) {
  boot(2);
  inject(2, command_record(1, QUORL_TYPE_SETRATE, 700));
  // The odd tick count and the rate of 700 are there to be disturbed: a wake-up that reset either
  // would show in the memcmp below.
  QuorlM::vars[2].timer_ticks = 41;
  const QuorlM::Vars app_before = QuorlM::vars[2];
  const TimerM::Vars timer_before = TimerM::vars[2];
  KES_Msg cmd = command_record(2, QUORL_TYPE_WAKEUP);
  dbg_set(DBG_ALL);
  StdoutCapture cap;
  // Calls the handler directly, so that flooding adds no output or tasks. The payload starts after
  // the two sequence bytes and is five bytes long: type and argument.
  EXPECT_EQ(QuorlM::Bcast_receive(&cmd, reinterpret_cast<uint8_t*>(cmd.data) + 2, 5), &cmd);
  EXPECT_EQ(cap.take(), "2: QuorlM: Bcast  type 0x04\n2: QuorlM: wakeup\n");
  dbg_set(DBG_NONE);
  EXPECT_EQ(std::memcmp(&QuorlM::vars[2], &app_before, sizeof app_before), 0);
  EXPECT_EQ(std::memcmp(&TimerM::vars[2], &timer_before, sizeof timer_before), 0);
  EXPECT_EQ(pending_tasks(), 0);
}

TEST_F(QuorlAppTest, AFocusedMoteSoundsForOneTimerPeriodInTen) {
  struct Case {
    uint16_t focusaddr;
    bool focused;
  };
  // Mote 2 receives both commands. Address 2 is its own, so it becomes focused; address 3 is not,
  // so it stays unfocused, although its timer changes to 1000 ticks just the same.
  for (const Case& c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.focusaddr);
    reset_simulator(num_nodes());
    boot(2);
    dbg_set(DBG_BOOT | DBG_USR2);
    StdoutCapture focus_cap;
    inject(2, command_record(1, QUORL_TYPE_FOCUS, c.focusaddr));
    const std::string focus_out = focus_cap.take();
    dbg_set(DBG_NONE);
    EXPECT_NE(focus_out.find("2: QuorlM: focus " + std::to_string(c.focusaddr) + "\n"), std::string::npos);
    EXPECT_EQ(focus_out.find("2: SOUNDER initialized.\n") != std::string::npos, c.focused) << focus_out;
    EXPECT_EQ(QuorlM::vars[2].focused, c.focused);
    // The focus period goes to the timer alone. The stored rate stays as it was, which is what
    // lets an unfocus return to it.
    EXPECT_EQ(QuorlM::vars[2].timer_rate, 2048);
    EXPECT_EQ(quorl_timer(2).ticks, 1000);
    EXPECT_TRUE(quorl_timer_running(2));

    const std::vector<std::pair<int, std::string>> ticks = {
        {9, ""},
        {10, "2: Set bit 2 of port 64\n2: SOUNDER started.\n"},
        {11, "2: Clear bit 2 of port 64\n2: SOUNDER stopped.\n"},
        {12, ""},
    };
    // Each call counts up first, so the four calls see 9, 10, 11 and 12: the sounder starts at 10
    // and stops at 11.
    QuorlM::vars[2].timer_ticks = 8;
    for (const auto& [tick, sound] : ticks) {
      SCOPED_TRACE(tick);
      kes_set_current_node(2);
      // This mask leaves out the application's own lines, so the whole captured text can be
      // compared with the sounder's output.
      dbg_set(DBG_SOUNDER | DBG_HARD);
      StdoutCapture cap;
      EXPECT_EQ(QuorlM::Timer_fired(), SUCCESS);
      const std::string out = cap.take();
      dbg_set(DBG_NONE);
      EXPECT_EQ(QuorlM::vars[2].timer_ticks, tick);
      EXPECT_EQ(out, c.focused ? sound : "");
      // Tasks posted by this call run now, so their output cannot end up in the next tick's text.
      drain_tasks();
    }
  }
}

// The timer goes from 600 to the focus period of 1000 and back to 600, the rate that was set,
// whereas a wake-up returns to 2048. No expiry happens between the commands, so the stop line
// appears although the sounder never started.
TEST_F(QuorlAppTest, UnfocusStopsTheSounderAndReturnsToTheRate) {
  boot(4);
  inject(4, command_record(1, QUORL_TYPE_SETRATE, 600));
  inject(4, command_record(2, QUORL_TYPE_FOCUS, 4));
  ASSERT_TRUE(QuorlM::vars[4].focused);
  dbg_set(DBG_SOUNDER | DBG_USR2);
  StdoutCapture cap;
  inject(4, command_record(3, QUORL_TYPE_UNFOCUS));
  EXPECT_EQ(lines_with(cap.take(), {"QuorlM", "SOUNDER"}),
            "4: QuorlM: Bcast  type 0x06\n4: QuorlM: unfocus\n4: SOUNDER stopped.\n");
  dbg_set(DBG_NONE);
  EXPECT_FALSE(QuorlM::vars[4].focused);
  EXPECT_EQ(quorl_timer(4).ticks, 600);
  EXPECT_TRUE(quorl_timer_running(4));
}

TEST_F(QuorlAppTest, AReadingWhileOneIsInFlightOnlyPrintsItsArrival) {
  boot(1);
  ASSERT_EQ(QuorlM::ADC_dataReady(0x11), SUCCESS);
  ASSERT_TRUE(QuorlM::vars[1].gfSendBusy);
  ASSERT_EQ(pending_tasks(), 1);  // SendData
  dbg_set(DBG_ALL);
  StdoutCapture cap;
  EXPECT_EQ(QuorlM::ADC_dataReady(0x55), SUCCESS);
  EXPECT_EQ(cap.take(), "1: QuorlM: Got ADC reading: 0x55\n");
  dbg_set(DBG_NONE);
  EXPECT_EQ(pending_tasks(), 1);
  // SendData picks up the value when it runs, so a second reading stored here would replace the
  // one already promised to the send.
  EXPECT_EQ(QuorlM::vars[1].gSensorData, 0x11);
  drain_tasks();
  EXPECT_EQ(reading_of(QuorlM::vars[1].gMsgBuffer).reading, 0x11);
  EXPECT_TRUE(QuorlM::vars[1].gfSendBusy);  // until the send completes
}

TEST_F(QuorlAppTest, NeitherAFailedPostNorARefusedSendStopsTheMoteForGood) {
  boot(2);
  sim_run_until(kSecond);  // the start-up route update is out of the way
  kes_set_current_node(2);

  // The task ring is full: the reading is lost, the next one is sent.
  auto noop = [] {};
  // Posting until it fails fills the ring, whatever its size.
  while (KES_post(noop)) {
  }
  // The handler reports SUCCESS even when its post fails. What matters is the busy flag: left set
  // with no task to clear it, it would block every later reading.
  EXPECT_EQ(QuorlM::ADC_dataReady(0x77), SUCCESS);
  EXPECT_FALSE(QuorlM::vars[2].gfSendBusy);
  drain_tasks();
  EXPECT_EQ(QuorlM::ADC_dataReady(0x78), SUCCESS);
  EXPECT_TRUE(QuorlM::vars[2].gfSendBusy);
  drain_tasks();
  EXPECT_EQ(reading_of(QuorlM::vars[2].gMsgBuffer).reading, 0x78);
  sim_run_until(kSecond + kSecond / 2);
  ASSERT_FALSE(QuorlM::vars[2].gfSendBusy);

  // The send queue is full: the engine refuses the reading, and the mote
  // is free for the next one at once.
  kes_set_current_node(2);
  // The queue keeps pointers to these records, and they are still queued when the test returns, so
  // they must outlive its stack frame.
  static KES_Msg filler[QueuedSendM::MESSAGE_QUEUE_SIZE];
  int queued = 0;
  while (QueuedSendM::QueueSendMsg_send(AM_QUORLMSG, 5, 10, &filler[queued]) == SUCCESS) ++queued;
  // The queue holds one record fewer than it has slots. The refused attempt therefore used the
  // last element of filler and stayed within the array.
  ASSERT_EQ(queued, QueuedSendM::MESSAGE_QUEUE_SIZE - 1);
  EXPECT_EQ(QuorlM::ADC_dataReady(0x79), SUCCESS);
  EXPECT_TRUE(QuorlM::vars[2].gfSendBusy);
  // The queue's service task was posted before SendData and runs first, but a record leaves the
  // queue only on completion, so SendData still finds it full.
  drain_tasks();
  EXPECT_FALSE(QuorlM::vars[2].gfSendBusy);
}

// The start-up tree, watched through the components' own lines and markers
// printed around each of Orlo's calls.
template <size_t I>
result_t traced_init() {
  dbg(DBG_BOOT, "[init %s]\n", Quorl::Orlo_StdControl_image[I].component);
  return Quorl::Orlo_StdControl_image[I].init();
}
// The index is a template parameter because StdControl takes plain functions without arguments, so
// each entry needs a function of its own.
template <size_t I>
result_t traced_start() {
  dbg(DBG_BOOT, "[start %s]\n", Quorl::Orlo_StdControl_image[I].component);
  return Quorl::Orlo_StdControl_image[I].start();
}
template <size_t I>
result_t traced_stop() {
  dbg(DBG_BOOT, "[stop %s]\n", Quorl::Orlo_StdControl_image[I].component);
  return Quorl::Orlo_StdControl_image[I].stop();
}
template <size_t I>
constexpr StdControl traced() {
  return {"traced", traced_init<I>, traced_start<I>, traced_stop<I>};
}
// The entries follow the image's order, and each one forwards to the component at the same index.
const StdControl kTracedImage[] = {traced<0>(), traced<1>(), traced<2>(), traced<3>(),
                                   traced<4>(), traced<5>(), traced<6>()};

TEST_F(QuorlAppTest, BootInitialisesTheWholeTreeBeforeStartingItAndEndsPromiscuous) {
  // The traced table has seven entries, so a component added to the image must be added there too
  // or it would not be started.
  ASSERT_EQ(Quorl::Orlo_StdControl_image_count, 7u);
  Quorl::Orlo_StdControl = kTracedImage;
  Quorl::Orlo_StdControl_count = 7;
  const std::vector<std::string> wanted = {"[", "CLOCK: Setting clock rate", "initialized", "UART started",
                                           "UART stopped"};
  // The clock model prints the compare value, one above the interval given.
  const std::string clock = "1: CLOCK: Setting clock rate to interval 231, scale 3\n";
  // Expected three times below, because the flooding component and the multi-hop engine each
  // initialise active messages before their own turn comes.
  const std::string am_init = clock + "1: UART initialized.\n1: AM Module initialized\n";

  dbg_set(DBG_BOOT | DBG_CLOCK);
  StdoutCapture cap;
  boot(1);
  const std::string out = lines_with(cap.take(), wanted);
  dbg_set(DBG_NONE);
  // RandomLFSR's line belongs to the radio's and the route estimator's own
  // start-up; drop it.
  std::string filtered;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("RANDOM_LFSR") == std::string::npos) filtered += line + "\n";
  }
  // Every init marker comes before the first start marker. That order matters because components
  // initialise shared parts again, which would undo a start made in between.
  EXPECT_EQ(filtered,
            "1: [init QuorlM]\n"
            "1: [init PhotoTempM]\n" +
                clock + "1: PHOTO initialized.\n1: ADC initialized.\n" +
                "1: [init BcastM]\n" + am_init +
                "1: [init MultiHopEngineM]\n" + am_init +
                "1: [init QueuedSendM]\n"
                "1: [init TimerM]\n" +
                clock +
                "1: [init AMPromiscuous]\n" + am_init +
                "1: [start QuorlM]\n"
                "1: [start PhotoTempM]\n"
                "1: [start BcastM]\n"
                "1: UART started.\n"
                "1: [start MultiHopEngineM]\n"
                "1: UART started.\n"
                "1: [start QueuedSendM]\n"
                "1: [start TimerM]\n"
                "1: [start AMPromiscuous]\n"
                "1: UART started.\n");

  // The last start of active messages left promiscuous mode on, and no
  // initialisation after a start wiped a running timer.
  EXPECT_TRUE(AMPromiscuous::vars[1].promiscuous_mode);
  EXPECT_TRUE(AMPromiscuous::vars[1].crc_check);
  // An exact comparison: these three timers run and no others.
  EXPECT_EQ(TimerM::vars[1].mState,
            (1u << TIMER_ID_QUORL) | (1u << TIMER_ID_AM_ACTIVITY) | (1u << TIMER_ID_ROUTE));
  EXPECT_EQ(quorl_timer(1).ticks, 2048);
  EXPECT_EQ(TimerM::vars[1].mTimerList[TIMER_ID_AM_ACTIVITY].ticks, 1000);

  // Stop runs down the same tree once the start-up route update is out.
  sim_run_until(kSecond);
  // Stopping with a record still in flight would be a different case, so the test first makes sure
  // that active messages are idle.
  ASSERT_FALSE(AMPromiscuous::vars[1].state);
  dbg_set(DBG_BOOT);
  StdoutCapture stop_cap;
  orlo_stop_mote(1);
  EXPECT_EQ(lines_with(stop_cap.take(), wanted),
            "1: [stop QuorlM]\n"
            "1: [stop PhotoTempM]\n"
            "1: [stop BcastM]\n"
            "1: UART stopped.\n"
            "1: [stop MultiHopEngineM]\n"
            "1: UART stopped.\n"
            "1: [stop QueuedSendM]\n"
            "1: [stop TimerM]\n"
            "1: [stop AMPromiscuous]\n"
            "1: UART stopped.\n");
  dbg_set(DBG_NONE);
  // After the stop no timer is left running, including those that belong to active messages and
  // the route estimator.
  EXPECT_EQ(TimerM::vars[1].mState, 0u);
}

}  // namespace
