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

#include "tests/support/run_varnel.h"


using LumetraRun = ProcessRun;

struct LumetraOptions {
  EnvChanges env;
  double timeout_s = 60;
};

// A running lumetra, pointed at a simulator's ports.
class LumetraProcess : public ChildProcess {
 public:
  LumetraProcess(const std::vector<std::string>& args, int command_port, int event_port,
                 const LumetraOptions& options = {});
  LumetraProcess(const std::vector<std::string>& args, const VarnelProcess& sim, const LumetraOptions& options = {});

 private:
  static EnvChanges environment(int command_port, int event_port, const LumetraOptions& options);
};

LumetraRun run_lumetra(const std::vector<std::string>& args, const VarnelProcess& sim,
                       const LumetraOptions& options = {});
LumetraRun run_lumetra(const std::vector<std::string>& args, int command_port, int event_port,
                       const LumetraOptions& options = {});

// Waits until the simulator listens on both its ports (read from the
// kernel's socket table, so the check itself connects to nothing: with -gui a
// probe of the event port would start the run); false after the timeout.
bool wait_until_listening(const VarnelProcess& sim, double timeout_s = 30);
