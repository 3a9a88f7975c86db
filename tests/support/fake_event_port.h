// A stand-in for the simulator's event port, for tests of the front ends
// that must tell a run that reached its end from a simulator that died.
//
// It listens on a port of 127.0.0.1 that the kernel picks (so it is bound
// before any front end is started), takes one connection, and sends the
// messages it was given one at a time, each after the acknowledgement byte
// of the one before, as the simulator does. Then it closes the connection:
// a script that ends with the end-of-run event is a run that reached its
// end, one that does not is a simulator killed after its last message.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

class FakeEventPort {
 public:
  using Message = std::vector<uint8_t>;
  explicit FakeEventPort(std::vector<Message> messages);
  ~FakeEventPort();
  FakeEventPort(const FakeEventPort&) = delete;
  FakeEventPort& operator=(const FakeEventPort&) = delete;

  int port() const { return port_; }
  // Waits until the connection was served and closed; the messages whose
  // acknowledgement came.
  size_t finish();

 private:
  void serve();

  std::vector<Message> messages_;
  int listener_ = -1;
  int port_ = 0;
  size_t acknowledged_ = 0;
  std::thread server_;
};

// Messages for a script: the start-up event of `motes` motes, the run
// information, a debug message, the end-of-run event.
FakeEventPort::Message fake_start_up(int motes, int64_t time = 0);
FakeEventPort::Message fake_run_info(int64_t time = 0);
FakeEventPort::Message fake_debug(uint16_t mote, int64_t time, const char* text);
FakeEventPort::Message fake_end(int64_t time, uint32_t reason);
