/*
 * Describes the run as a JSON record and identifies the simulator by hashing its own executable.
 * The settings stored by set_run_description stay untouched until run_info_event is first called;
 * that call combines them with the build id, formats the text and copies it into a static event
 * that later calls return as it is. A description set after that point no longer reaches the
 * event. Fitting the size limit works by rendering the whole record again with less in it, never
 * by cutting the finished text, so the result stays valid JSON.
 */
#include "platform/pc/frontend/run_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#ifndef VARNEL_VERSION
#error "VARNEL_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

// No lock guards this, so the order of writing before reading is its only protection.
RunDescription description;  // written before the front-end threads start

std::string hex_of(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: byte 0x3f gives '3' and then 'f'.
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

// SHA-256 of everything `file` still holds; false on a read error.
bool digest_stream(std::FILE* file, unsigned char (&out)[32]) {
  // The smart pointer frees the context on every early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  unsigned char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, file);
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf, n) != 1) return false;
    // A short read means either end of file or an error, which ferror tells apart after the loop.
    // A file of exactly 65536 bytes takes a second read that returns 0, which the n > 0 test keeps
    // out of the digest.
    if (n < sizeof buf) break;
  }
  if (std::ferror(file)) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 32;
}

using Json = nlohmann::ordered_json;

// A missing value becomes an explicit null, so its key is still present in the record.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

// Invalid UTF-8 in an argument or a file name is written as U+FFFD.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `arguments` is how many leading arguments to keep and `topology` is the name to write, possibly
// shortened. Both are compared with the full description, so a truncation flag appears only when
// something was really left out. The digest always comes from `d` and still covers the whole file
// when the name is cut.
Json to_json(const RunDescription& d, const std::string& build_id, size_t arguments,
             std::optional<std::string> topology) {
  Json j;
  j["schema"] = 1;
  j["simulator"] = "varnel";
  j["version"] = varnel_version();
  j["build"] = build_id.empty() ? Json(nullptr) : Json(build_id);
  j["seed"] = d.seed;
  Json args = Json::array();
  for (size_t i = 0; i < arguments && i < d.command_line.size(); ++i) args.push_back(d.command_line[i]);
  j["command_line"] = args;
  j["motes"] = d.motes;
  j["radio"] = d.radio;
  j["topology"] = or_null(topology);
  j["topology_sha256"] = or_null(d.topology_sha256);
  j["sample_interval"] = or_null(d.sample_interval);
  j["boot_window_s"] = d.boot_window_s;
  j["time_limit_s"] = or_null(d.time_limit_s);
  if (arguments < d.command_line.size()) j["command_line_truncated"] = true;
  if (topology != d.topology) j["topology_truncated"] = true;
  return j;
}

}  // namespace

void set_run_description(RunDescription d) { description = std::move(d); }

const char* varnel_version() { return VARNEL_VERSION; }

const std::string& varnel_build_id() {
  static std::once_flag once;
  static std::string id;
  // Callers that arrive together wait for the one computation. A failure also counts as done: the
  // id stays empty and the executable is not read again.
  std::call_once(once, [] {
    std::string error;
    if (auto digest = file_sha256("/proc/self/exe", &error)) {
      // Two digits per byte, so 16 digits are the first 8 bytes.
      id = digest->substr(0, 16);
    } else {
      std::fprintf(stderr, "SIM: cannot read the simulator's executable /proc/self/exe for its build id: %s\n",
                   error.c_str());
    }
  });
  return id;
}

std::string varnel_version_line() {
  const std::string& id = varnel_build_id();
  return std::string("varnel ") + varnel_version() + " (build " + (id.empty() ? "unknown" : id) + ")";
}

std::optional<std::string> file_sha256(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  unsigned char digest[32];
  // Cleared so that a failure which sets no errno is reported as "read failed" and not with a
  // stale reason. The value is saved before fclose, which may overwrite it.
  errno = 0;
  const bool ok = digest_stream(file, digest);
  const int err = errno;
  std::fclose(file);
  if (!ok) {
    if (error) *error = err != 0 ? std::strerror(err) : "read failed";
    return std::nullopt;
  }
  return hex_of(digest, sizeof digest);
}

std::string format_run_info(const RunDescription& d, const std::string& build_id) {
  std::string text = dump(to_json(d, build_id, d.command_line.size(), d.topology));
  if (text.size() <= RUN_INFO_MAX_TEXT) return text;
  // Leave out arguments from the end until the rest fits.
  for (size_t keep = d.command_line.size(); keep-- > 0;) {
    // The loop condition lowers `keep` before the body runs: three arguments are tried as 2, 1 and
    // then 0.
    text = dump(to_json(d, build_id, keep, d.topology));
    if (text.size() <= RUN_INFO_MAX_TEXT) return text;
  }
  // Without any argument it still does not fit: only a very long topology
  // name can do that. Keep the longest prefix of it that fits.
  size_t lo = 0;
  size_t hi = d.topology ? d.topology->size() : 0;
  while (lo < hi) {
    // Rounding up guarantees progress. With lo 4 and hi 5, mid is 5, so either lo becomes 5 or hi
    // becomes 4; rounding down would give 4 and repeat forever whenever 4 fits.
    const size_t mid = (lo + hi + 1) / 2;
    if (dump(to_json(d, build_id, 0, d.topology->substr(0, mid))).size() <= RUN_INFO_MAX_TEXT) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Stays empty when the description has no topology, so the record says null and not an empty
  // name.
  std::optional<std::string> cut;
  if (d.topology) cut = d.topology->substr(0, lo);
  return dump(to_json(d, build_id, 0, cut));
}

const VarnelRunInfoEvent& run_info_event() {
  static std::once_flag once;
  static VarnelRunInfoEvent event{};
  std::call_once(once, [] {
    const std::string text = format_run_info(description, varnel_build_id());
    // The event starts zeroed, so the part of the field beyond the text stays zero.
    std::memcpy(event.text, text.data(), std::min(text.size(), RUN_INFO_MAX_TEXT));
  });
  return event;
}
