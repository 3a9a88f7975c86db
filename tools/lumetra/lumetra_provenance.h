// How a result of lumetra was made, for the head of every result file.
//
// The simulator names its run in the run-info event that opens every event
// connection (seed, command line, connectivity file and its SHA-256,
// simulator version and build id); a recording keeps that event like any
// other. Provenance takes it from the events a result is computed from and
// adds what lumetra itself knows: where the events came from, the time
// window the figures cover and whether the run reached its end. What is not
// known (a recording made before the simulator sent run info, a log of
// standard output) is null, never guessed.
//
// Every result carries a schema: a name and a version that changes whenever
// a column or key changes meaning. JSON results hold it as "schema" and the
// provenance as "provenance"; CSV results begin with "# key: value" comment
// lines before the header row (pandas reads them with comment="#").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/lumetra/lumetra_client.h"

namespace lumetra {

class Provenance {
 public:
  // Keeps the run-info event and notes the end-of-run event; every other
  // event is ignored. Cheap: call it for every event.
  void add(const EventMessage& msg);

  // "recording FILE", "log FILE", "simulator 127.0.0.1:10585", ...
  void set_source(std::string source) { source_ = std::move(source); }
  // The window of simulated seconds the figures cover; nullopt: open.
  void set_window(std::optional<double> since_s, std::optional<double> until_s) {
    since_ = since_s;
    until_ = until_s;
  }

  bool has_run_info() const { return !run_info_.is_null(); }
  // Whether the events ended with the end-of-run event.
  bool ended() const { return ended_; }
  // The run-info object as the simulator sent it (null when none came).
  const nlohmann::json& run_info() const { return run_info_; }

  // {"source", "seed", "command_line", "motes", "radio", "topology",
  //  "topology_sha256", "sample_interval", "simulator_version",
  //  "simulator_build", "since_s", "until_s", "run_ended"}.
  nlohmann::json json() const;
  // The schema and the provenance as "# key: value" lines, each ending in a
  // newline; the command line is written as a shell would read it.
  std::string csv_comments(std::string_view schema_name, int schema_version) const;
  // {"name": schema_name, "version": schema_version}.
  static nlohmann::json schema(std::string_view schema_name, int schema_version);

 private:
  nlohmann::json run_info_;  // null until a run-info event came
  bool ended_ = false;
  std::string source_;
  std::optional<double> since_;
  std::optional<double> until_;
};

}  // namespace lumetra
