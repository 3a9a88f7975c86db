// Runs the real varnel binary for end-to-end tests.
//
// Every run listens on two free ports of its own (VARNEL_COMMAND_PORT and
// VARNEL_EVENT_PORT), so tests can run in parallel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

struct ProcessRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  bool timed_out = false;
};
using VarnelRun = ProcessRun;

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A program run for a test, its standard input from /dev/null, its output
// collected in the background (so it never blocks on a full pipe).
class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env,
               const std::string& cwd);
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Standard output so far.
  std::string out_so_far();
  void interrupt();
  // Waits for the end (SIGKILL after the timeout) and returns everything.
  ProcessRun finish(double timeout_s);

 private:
  void collect();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex lock_;  // guards run_.out and run_.err while the collector runs
  std::thread collector_;
  ProcessRun run_;
  bool finished_ = false;
};

struct VarnelOptions {
  // Environment changes. DBG is removed unless given here.
  EnvChanges env;
  double timeout_s = 30;
  // Send SIGINT this many seconds after the start (negative: never).
  double sigint_after_s = -1;
  std::string cwd;  // working directory; empty: a fresh temporary one
  std::string binary;  // the simulator binary; empty: varnel (the shipped image)
};

// A running simulator on two free ports of its own.
class VarnelProcess : public ChildProcess {
 public:
  VarnelProcess(const std::vector<std::string>& args, const VarnelOptions& options = {});

  int command_port() const { return command_port_; }
  int event_port() const { return event_port_; }
  const std::string& cwd() const { return cwd_; }

 private:
  struct Setup {
    EnvChanges env;
    std::string cwd;
    std::string binary;
    int command_port;
    int event_port;
  };
  static Setup prepare(const VarnelOptions& options);
  VarnelProcess(const std::vector<std::string>& args, const Setup& setup);
  int command_port_;
  int event_port_;
  std::string cwd_;
};

VarnelRun run_varnel(const std::vector<std::string>& args, const VarnelOptions& options = {});

// A fresh empty directory in this test process's own temporary folder (under
// $TMPDIR, else /tmp), which is removed with everything in it when the
// process ends.
std::string make_temp_dir();
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A front-end connection to a simulator port.
class FrontEnd {
 public:
  // Connects, retrying for up to `timeout_s` while the simulator starts.
  explicit FrontEnd(int port, double timeout_s = 10);
  ~FrontEnd();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads one whole message (14-byte header plus payload); false on timeout
  // or end of connection.
  bool read_message(std::vector<uint8_t>& msg, double timeout_s = 10);
  bool send_bytes(const void* data, size_t n);
  bool ack();
  // Reads exactly n bytes.
  bool read_bytes(uint8_t* buf, size_t n, double timeout_s = 10);
  void close_now();

 private:
  int fd_ = -1;
};

uint16_t msg_type(const std::vector<uint8_t>& msg);
uint16_t msg_mote(const std::vector<uint8_t>& msg);
int64_t msg_time(const std::vector<uint8_t>& msg);
