// Runs the real lumetra binary for end-to-end tests, pointed at a simulator's
// ports through VARNEL_COMMAND_PORT and VARNEL_EVENT_PORT, with a sequence
// number state file of its own (LUMETRA_STATE) unless the test names one, so
// that no test touches $HOME.

#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class VarnelProcess;

struct LumetraRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  bool timed_out = false;
};

struct LumetraOptions {
  // Environment changes: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  double timeout_s = 60;
};

// A running lumetra whose output is collected in the background.
class LumetraProcess {
 public:
  LumetraProcess(const std::vector<std::string>& args, int command_port, int event_port,
                 const LumetraOptions& options = {});
  LumetraProcess(const std::vector<std::string>& args, const VarnelProcess& sim, const LumetraOptions& options = {});
  ~LumetraProcess();
  LumetraProcess(const LumetraProcess&) = delete;
  LumetraProcess& operator=(const LumetraProcess&) = delete;

  // Standard output so far.
  std::string out_so_far();
  void interrupt();
  // Waits for the end (SIGKILL after the timeout) and returns everything.
  LumetraRun finish(double timeout_s);

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  LumetraRun run_;
  bool finished_ = false;
};

LumetraRun run_lumetra(const std::vector<std::string>& args, const VarnelProcess& sim,
                       const LumetraOptions& options = {});
LumetraRun run_lumetra(const std::vector<std::string>& args, int command_port, int event_port,
                       const LumetraOptions& options = {});

// Waits until the simulator listens on both its ports (read from the
// kernel's socket table, so the check itself connects to nothing: with -gui a
// probe of the event port would start the run); false after the timeout.
bool wait_until_listening(const VarnelProcess& sim, double timeout_s = 30);
