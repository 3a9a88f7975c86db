// Fuzz target: command handling, with the whole node image behind it.
//
// The input is what a front end sends on its command connection: commands
// (14-byte header, payload) and the acknowledgement bytes it owes for the
// replies, delivered by a socket that ends with them (fuzz/fed_socket.h), so
// that the command reader sees the end of the connection as soon as the
// bytes run out instead of waiting for more. readVarnelCommand reads command
// after command, as the command thread does, applying the immediate commands
// and queueing the node commands; then the main loop runs a bounded number
// of passes (about 35 simulated ms), so that turn-on and turn-off, packet
// injections and interrupt markers run through the node image (radio,
// routing, application) of four motes, which have booted before the first
// command is read.
//
// Every run starts from a fresh simulator (the unit tests' reset) with a
// fixed seed, and ends by releasing every event still queued. Besides memory
// and undefined-behaviour errors, the target checks that simulated time
// never runs back and that no node command is counted as pending once every
// queued one has been released.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/fed_socket.h"
#include "fuzz/fuzz_check.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/control/command_handling.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/sim_main.h"
#include "platform/pc/kernel/sim_rand.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int kMotes = 4;
// Main-loop passes per run: enough for the motes to boot, for an injected
// packet to be handled and forwarded, and for a few radio bytes to go out.
constexpr int kMaxPasses = 4000;
// Longer inputs are not looked at: more commands per run add little that
// the corpus cannot reach by several inputs.
constexpr size_t kMaxInput = 8192;
// The command slot the input arrives on.
constexpr int kSlot = 0;

uint16_t initial_event_mask = 0;

void fresh_simulator() {
  // The reset makes a new ADC model record each time (the simulator makes
  // one per process); the previous one goes first.
  delete kes_state.adc;
  kes_state.adc = nullptr;
  reset_simulator(kMotes);
  kes_shared_time.store(0);
  for (auto& open : batchState) open = 0;
  eventMask.store(initial_event_mask);
  set_rate_value(INFINITY);
  sim_srand(1);
  for (int m = 0; m < kMotes; ++m) insert_boot_event(m, m);
  while (queue_peek_event_time(&kes_state.queue) < kMotes && sim_step()) {
  }
}

// Releases every event still queued, as if its mote had been switched off
// for good: boot events have no owner left to release them.
void release_queued_events() {
  queue_merge_inbox(&kes_state.queue);
  while (event_t* e = queue_pop_event(&kes_state.queue)) {
    if (e->cleanup == event_default_cleanup) {
      event_default_cleanup(e);
      event_release(e);
    } else {
      e->cleanup(e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initial_event_mask = eventMask.load();
  // The debug modes a command may switch on write to standard output; they
  // are formatted as usual, and then dropped.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    std::fflush(stdout);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  fresh_simulator();

  FedSocket connection(data, size);

  // The command thread's side: commands until the connection ends, which
  // also closes its descriptor. Every command takes at least its 14 header
  // bytes, so the input bounds the number of commands.
  kes_on_helper_thread = true;
  int commands = 0;
  while (readVarnelCommand(connection.fd(), kSlot) == 0) {
    FUZZ_CHECK(++commands <= static_cast<int>(size / 14));
  }
  kes_on_helper_thread = false;
  connection.finish();

  // Whatever rate the commands set, the run goes on unpaced.
  set_rate_value(INFINITY);
  int64_t last = kes_state.kes_time;
  for (int pass = 0; pass < kMaxPasses && sim_step(); ++pass) {
    FUZZ_CHECK(kes_state.kes_time >= last);  // simulated time never runs back
    last = kes_state.kes_time;
  }
  release_queued_events();
  FUZZ_CHECK(command_events_pending() == 0);
  return 0;
}
