// How this run was made: the simulator's version and build, and the
// settings of the command line. Front ends get it as the run-info event
// right after the start-up event of every event connection; `varnel
// --version` prints the version line.
//
// The build id is the first 8 bytes of the SHA-256 of the running
// executable, computed once, the first time it is asked for (the first
// event connection, or --version); a run that nobody watches never reads
// its executable. The topology digest is computed by the start-up, once.
// The JSON text is formatted once, on the first event connection, and is
// then only copied. Any thread may ask for the text or the build id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"

// The settings the start-up records before the front-end sockets open.
struct RunDescription {
  int seed = 0;
  std::vector<std::string> command_line;  // argv, argv[0] included
  int motes = 0;
  const char* radio = "simple";           // "simple", "lossy" or "packet"
  std::optional<std::string> topology;    // the connectivity file, as given
  std::optional<std::string> topology_sha256;  // 64 lowercase hex digits
  std::optional<int> sample_interval;     // timer ticks; none: the default
  int boot_window_s = 10;
  std::optional<int> time_limit_s;        // none: no limit
};

// Main thread, before initializeSockets (the front-end threads read it).
void set_run_description(RunDescription d);

// "0.22.0".
const char* varnel_version();
// 16 lowercase hex digits, or empty when the executable cannot be read (a
// line on standard error then says why, once).
const std::string& varnel_build_id();
// "varnel 0.22.0 (build 0123456789abcdef)"; "build unknown" when there is
// no build id.
std::string varnel_version_line();

// Lowercase hex SHA-256 of a file's bytes; none when it cannot be read
// (`error` then holds the system's reason).
std::optional<std::string> file_sha256(const std::string& path, std::string* error = nullptr);

// The run-info JSON for a description: at most RUN_INFO_MAX_TEXT bytes. When
// the whole command line does not fit, its last arguments are left out and
// "command_line_truncated": true is added (a topology name too long for
// the record is cut likewise, with "topology_truncated": true).
std::string format_run_info(const RunDescription& d, const std::string& build_id);

// The run-info event's payload for this run, formatted on first use.
const VarnelRunInfoEvent& run_info_event();
