// Puts the simulator's global state back to a fresh start, for unit tests
// that drive components directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/pc/kernel/Orlo.h"

// Fresh simulator with `num_nodes` motes, time 0, no events, no tasks, all
// component and clock state zero, debug output off, and the simple radio
// model.
void reset_simulator(int num_nodes);

// Inserts an event of `mote` at `time` whose handler calls `fn` (if any).
struct event_t;
event_t* insert_test_event(int mote, int64_t time, void (*fn)(event_t*) = nullptr, int force = 0);

// Motes started from now on run only the timer service (no radio, no
// network): for tests of the kernel and the timers.
void use_timer_only_image();
// ... run the queue, the timers and active messages with the radio, and
// nothing that sends on its own.
void use_messaging_image();
// ... run the layers below the application (multi-hop engine, routing,
// queue, timers, active messages), as the node image starts them.
void use_network_image();

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_simulator(num_nodes());
    if (timer_only_image()) use_timer_only_image();
  }
  virtual int num_nodes() { return 4; }
  virtual bool timer_only_image() { return false; }
};

// Captures what standard output receives while it is alive.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();

 private:
  bool active_;
};
