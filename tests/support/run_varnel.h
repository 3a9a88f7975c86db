// Runs the real varnel binary for end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct VarnelRun {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when killed by a signal
  bool timed_out = false;
};

struct VarnelOptions {
  // Environment changes: a value sets the variable, nullopt removes it. DBG is
  // removed unless given here.
  std::map<std::string, std::optional<std::string>> env;
  double timeout_s = 30;
  // Send SIGINT this many seconds after the start (negative: never).
  double sigint_after_s = -1;
  std::string cwd;  // working directory; empty: a fresh temporary one
};

VarnelRun run_varnel(const std::vector<std::string>& args, const VarnelOptions& options = {});

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();
