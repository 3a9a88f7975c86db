/*
 * Puts the simulator's process-wide state back to a known start, chooses which components a
 * starting mote runs, and gives tests a simple event and a capture of standard output.
 * reset_simulator restores the image's own component list, so a use_*_image call belongs after it
 * and holds until the next reset. Test callbacks travel through the ordinary event queue:
 * insert_test_event stores the function in the event's data pointer, and run_test_event takes it
 * out again when the event is handled.
 */
#include "tests/support/sim_fixture.h"

#include <cstdio>
#include <iterator>
#include <cstring>

#include "apps/quorl/Quorl.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "system/TimerM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/hardware/hardware.h"
#include "system/AMPromiscuous.h"
#include "system/CrcFilter.h"
#include "system/SecDedEncoding.h"
#include "platform/pc/hardware/clock_model.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/radio/radio_events.h"
#include "platform/pc/radio/radio_model.h"
#include "platform/pc/kernel/run_stats.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "system/sched.h"

namespace {
// The simulator keeps a pointer to the chosen table, not a copy, so these tables need static
// storage.
const StdControl kTimerOnly[] = {
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
};
const StdControl kMessaging[] = {
    {"QueuedSendM", QueuedSendM::StdControl_init, QueuedSendM::StdControl_start, QueuedSendM::StdControl_stop},
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
    {"AMPromiscuous", AMPromiscuous::Control_init, AMPromiscuous::Control_start, AMPromiscuous::Control_stop},
};
const StdControl kNetwork[] = {
    {"MultiHopEngineM", MultiHopEngineM::StdControl_init, MultiHopEngineM::StdControl_start,
     MultiHopEngineM::StdControl_stop},
    {"QueuedSendM", QueuedSendM::StdControl_init, QueuedSendM::StdControl_start, QueuedSendM::StdControl_stop},
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
    {"AMPromiscuous", AMPromiscuous::Control_init, AMPromiscuous::Control_start, AMPromiscuous::Control_stop},
};
}  // namespace

void use_timer_only_image() {
  Quorl::Orlo_StdControl = kTimerOnly;
  Quorl::Orlo_StdControl_count = std::size(kTimerOnly);
}

void use_messaging_image() {
  Quorl::Orlo_StdControl = kMessaging;
  Quorl::Orlo_StdControl_count = std::size(kMessaging);
}

void use_network_image() {
  Quorl::Orlo_StdControl = kNetwork;
  Quorl::Orlo_StdControl_count = std::size(kNetwork);
}

void reset_simulator(int num_nodes) {
  // Undoes the image choice of an earlier test.
  Quorl::Orlo_StdControl = Quorl::Orlo_StdControl_image;
  Quorl::Orlo_StdControl_count = Quorl::Orlo_StdControl_image_count;
  kes_state.kes_time = 0;
  kes_state.radio_kb_rate = 40;
  kes_state.num_nodes = static_cast<int16_t>(num_nodes);
  kes_state.current_node = 0;
  radio_model_use(simple_radio_model);
  orlo_install_image(&NodeImage::orlo_image);
  std::memset(kes_state.node_state, 0, sizeof kes_state.node_state);
  std::memset(kes_state.moteOn, 0, sizeof kes_state.moteOn);
  std::memset(kes_state.cancelBoot, 0, sizeof kes_state.cancelBoot);
  kes_state.paused = false;
  queue_init(&kes_state.queue, 0);
  KES_LOCAL_ADDRESS = 1;
  // With every slot emptied and both indexes back at 0, no task posted by an earlier test is left
  // to run.
  for (auto& slot : KESH_queue) slot.tp = nullptr;
  KESH_sched_full = 0;
  KESH_sched_free = 0;
  // Clears the records of all KESNODES motes, not just of the first num_nodes, so a test with
  // fewer motes leaves nothing behind for a larger one.
  for (size_t i = 0; i < Quorl::component_vars_count; ++i) {
    const auto& c = Quorl::component_vars[i];
    std::memset(c.records, 0, c.record_size * KESNODES);
  }
  std::memset(KESH_clock, 0, sizeof KESH_clock);
  std::memset(&KESH_pc_hardware, 0, sizeof KESH_pc_hardware);
  // Set after the records are cleared: received packets go to CrcFilter, finished sends to
  // AMPromiscuous, and the results of encoding and decoding back to the radio.
  KoruHighSpeedRadioM::Radio_receive_wiring = CrcFilter::LowerReceive_receive;
  KoruHighSpeedRadioM::Radio_sendDone_wiring = AMPromiscuous::RadioSend_sendDone;
  SecDedEncoding::Code_encodeDone_wiring = KoruHighSpeedRadioM::Code_encodeDone;
  SecDedEncoding::Code_decodeDone_wiring = KoruHighSpeedRadioM::Code_decodeDone;
  std::memset(spiByteEvents, 0, sizeof spiByteEvents);
  for (int m = 0; m < KESNODES; ++m) set_radio_waiting_state(m, 0);
  // Every mote that starts brings up its radio: give the world a channel.
  rfm_reset_for_tests();
  kes_state.rfm = create_simple_model();
  kes_state.rfm->init();
  adc_forget_events();
  kes_state.adc = create_generic_adc_model();
  kes_state.adc->init();
  dbg_set(DBG_NONE);
  dbg_suppress_stdout = false;
  dbg_frontend = nullptr;
}

namespace {
// The data pointer is cleared before the call, so neither fn nor the later cleanup finds a
// function address where event data is expected. Without a function the event only moves time
// forward.
void run_test_event(event_t* e, KES_state*) {
  auto fn = reinterpret_cast<void (*)(event_t*)>(e->data);
  e->data = nullptr;
  if (fn != nullptr) fn(e);
}
}  // namespace

// The returned pointer is the queued event itself, so a test can compare it with what the queue
// hands out.
event_t* insert_test_event(int mote, int64_t time, void (*fn)(event_t*), int force) {
  event_t* e = event_alloc();
  e->mote = mote;
  e->time = time;
  e->force = force;
  e->handle = run_test_event;
  e->cleanup = event_default_cleanup;
  e->data = reinterpret_cast<void*>(fn);
  queue_insert_event(&kes_state.queue, e);
  return e;
}

// Flushes first, so that text buffered before the capture goes to the real output and not into the
// captured text. GoogleTest allows one capture of standard output at a time, so two of these
// objects must not be active together.
StdoutCapture::StdoutCapture() : active_(true) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}

// Ends a capture that take() has not ended, dropping its text; otherwise the next capture would
// fail.
StdoutCapture::~StdoutCapture() {
  if (active_) (void)take();
}

// Ends the capture and returns its text. A second call returns an empty string, and output printed
// after the first one goes to the real standard output.
std::string StdoutCapture::take() {
  if (!active_) return {};
  std::fflush(stdout);
  active_ = false;
  return ::testing::internal::GetCapturedStdout();
}
