/*
 * Starts lumetra as a child process whose environment points it at a simulator's two ports, and
 * tells when those ports are ready. The constructors and run_lumetra overloads that take a
 * simulator just look up its ports and pass them on. A test that needs the simulator up first
 * calls wait_until_listening before starting lumetra.
 */
#include "tests/support/run_lumetra.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

EnvChanges LumetraProcess::environment(int command_port, int event_port, const LumetraOptions& options) {
  // Entries the test gave win: try_emplace leaves an existing key alone, even one set to nullopt
  // to remove the variable.
  EnvChanges changes = options.env;
  changes.try_emplace("VARNEL_COMMAND_PORT", std::to_string(command_port));
  changes.try_emplace("VARNEL_EVENT_PORT", std::to_string(event_port));
  // Looked up first instead of using try_emplace, whose argument would create a temporary
  // directory even when the test names its own state file.
  if (changes.find("LUMETRA_STATE") == changes.end()) changes["LUMETRA_STATE"] = make_temp_dir() + "/seqno";
  return changes;
}

LumetraProcess::LumetraProcess(const std::vector<std::string>& args, int command_port, int event_port,
                               const LumetraOptions& options)
    : ChildProcess(LUMETRA_BINARY, args, environment(command_port, event_port, options), "") {}

LumetraProcess::LumetraProcess(const std::vector<std::string>& args, const VarnelProcess& sim,
                               const LumetraOptions& options)
    : LumetraProcess(args, sim.command_port(), sim.event_port(), options) {}

LumetraRun run_lumetra(const std::vector<std::string>& args, int command_port, int event_port,
                       const LumetraOptions& options) {
  LumetraProcess p(args, command_port, event_port, options);
  return p.finish(options.timeout_s);
}

LumetraRun run_lumetra(const std::vector<std::string>& args, const VarnelProcess& sim,
                       const LumetraOptions& options) {
  return run_lumetra(args, sim.command_port(), sim.event_port(), options);
}

namespace {

// Whether a TCP socket listens on 127.0.0.1:`port` (or on every address).
bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char wanted_lo[32];
  char wanted_any[32];
  std::snprintf(wanted_lo, sizeof wanted_lo, "0100007F:%04X", port);
  std::snprintf(wanted_any, sizeof wanted_any, "00000000:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN; connections already accepted on the same local port have another state
    // and must not match.
    if (state == "0A" && (local == wanted_lo || local == wanted_any)) return true;
  }
  return false;
}

}  // namespace

bool wait_until_listening(const VarnelProcess& sim, double timeout_s) {
  const double deadline = now_s() + timeout_s;
  for (;;) {
    // Checked before the deadline, so even a zero timeout gets one look at the table.
    if (listening(sim.command_port()) && listening(sim.event_port())) return true;
    if (now_s() > deadline) return false;
    usleep(10000);
  }
}
