#include "tools/lumetra/lumetra_provenance.h"

#include "platform/pc/frontend/GuiMsg.h"

namespace lumetra {

namespace {

nlohmann::json field(const nlohmann::json& info, const char* key) {
  if (!info.is_object()) return nullptr;
  const auto it = info.find(key);
  return it == info.end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// One argument as a POSIX shell reads it back: bare when it holds only
// characters no shell treats specially, else in single quotes.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "-_=./,:+@%") == std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A value on one comment line: strings bare, null as "null", arrays of
// strings as a command line, everything else as JSON. Line ends inside a
// value would start a line the CSV reader takes for data, so they are escaped.
std::string comment_value(const std::string& key, const nlohmann::json& v) {
  std::string s;
  if (v.is_string()) {
    s = v.get<std::string>();
  } else if (key == "command_line" && v.is_array()) {
    for (const auto& a : v) {
      if (!s.empty()) s += ' ';
      s += shell_word(a.is_string() ? a.get<std::string>() : a.dump());
    }
  } else {
    s = v.dump();
  }
  std::string out;
  for (const char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Provenance::add(const EventMessage& msg) {
  if (msg.header.msgType == AM_VARNELENDEVENT) {
    ended_ = true;
    return;
  }
  if (msg.header.msgType != AM_VARNELRUNINFOEVENT || !run_info_.is_null()) return;
  VarnelRunInfoEvent rec{};
  if (gui_decode_payload(msg.payload.data(), msg.payload.size(), rec) != GUI_OK) return;
  nlohmann::json j = nlohmann::json::parse(rec.text, nullptr, false);
  if (j.is_object()) run_info_ = std::move(j);
}

nlohmann::json Provenance::json() const {
  return {{"source", source_.empty() ? nlohmann::json(nullptr) : nlohmann::json(source_)},
          {"seed", field(run_info_, "seed")},
          {"command_line", field(run_info_, "command_line")},
          {"motes", field(run_info_, "motes")},
          {"radio", field(run_info_, "radio")},
          {"topology", field(run_info_, "topology")},
          {"topology_sha256", field(run_info_, "topology_sha256")},
          {"sample_interval", field(run_info_, "sample_interval")},
          {"simulator_version", field(run_info_, "version")},
          {"simulator_build", field(run_info_, "build")},
          {"since_s", optional_number(since_)},
          {"until_s", optional_number(until_)},
          {"run_ended", ended_}};
}

nlohmann::json Provenance::schema(std::string_view schema_name, int schema_version) {
  return {{"name", std::string(schema_name)}, {"version", schema_version}};
}

std::string Provenance::csv_comments(std::string_view schema_name, int schema_version) const {
  std::string out = "# schema: " + std::string(schema_name) + " " + std::to_string(schema_version) + "\n";
  const nlohmann::json j = json();
  // The order of json(), which nlohmann keeps sorted by key; written in a
  // fixed order of their own so that the head reads well.
  static const char* const kOrder[] = {"source", "seed", "command_line", "motes", "radio", "topology",
                                       "topology_sha256", "sample_interval", "simulator_version",
                                       "simulator_build", "since_s", "until_s", "run_ended"};
  for (const char* key : kOrder) out += std::string("# ") + key + ": " + comment_value(key, j.at(key)) + "\n";
  return out;
}

}  // namespace lumetra
