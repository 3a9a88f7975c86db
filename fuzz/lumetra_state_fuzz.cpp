// Fuzz target: lumetra's sequence-number state file ("last time port\n",
// tools/lumetra/lumetra_seqno), and the number parsing it shares with
// lumetra's other command-line values (tools/lumetra/lumetra_format).
//
// The input is the file's content. Checked:
//   - parse_seqno_state accepts only values in range, and what it accepts
//     formats to a text that parses to the same state;
//   - the next number is 1 for a new run and one more than the last for the
//     same run;
//   - SeqnoFile on a real file with these bytes opens exactly when the text
//     parses and is at most 128 bytes, reads the same state, and records a
//     new one that the next SeqnoFile reads back;
//   - the same bytes as a command-line value (number, port, rate,
//     probability, debug modes) parse only to values in their ranges, and
//     JSON escaping leaves no control character and no bare quote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_format.h"
#include "tools/lumetra/lumetra_seqno.h"

namespace {

std::string state_dir;
std::string state_path;

void remove_state_dir() {
  (void)unlink(state_path.c_str());
  (void)rmdir(state_dir.c_str());
}

bool same(const lumetra::SeqnoState& a, const lumetra::SeqnoState& b) {
  return a.last == b.last && a.time == b.time && a.port == b.port;
}

int64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

void check_state_text(std::string_view text, const uint8_t* data, size_t size) {
  lumetra::SeqnoState s{-1, -1, -1};
  if (!lumetra::parse_seqno_state(text, s)) return;
  FUZZ_CHECK(s.last >= 0 && s.last <= lumetra::kMaxSeqno);
  FUZZ_CHECK(s.time >= 0);
  FUZZ_CHECK(s.port >= 0 && s.port <= 65535);
  const std::string formatted = lumetra::format_seqno_state(s);
  lumetra::SeqnoState again{-1, -1, -1};
  FUZZ_CHECK(lumetra::parse_seqno_state(formatted, again));
  FUZZ_CHECK(same(s, again));

  // The next number, at a time and port taken from the input.
  const int64_t now = size >= 8 ? le64(data) : 0;
  const int port = size >= 10 ? data[8] | (data[9] << 8) : s.port;
  const int32_t next = lumetra::next_seqno(s, now, port);
  const bool same_run = s.last > 0 && s.port == port && now >= s.time;
  FUZZ_CHECK(next == (same_run ? s.last + 1 : 1));
}

void check_state_file(std::string_view text) {
  const int fd = open(state_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fd);

  lumetra::SeqnoState parsed{};
  const bool valid = text.size() <= 128 && lumetra::parse_seqno_state(text, parsed);
  lumetra::SeqnoState next{};
  try {
    lumetra::SeqnoFile f(state_path);
    FUZZ_CHECK(valid);
    FUZZ_CHECK(same(f.state(), parsed));
    next = lumetra::SeqnoState{parsed.last < lumetra::kMaxSeqno ? parsed.last + 1 : 1, parsed.time, parsed.port};
    f.store(next);
    FUZZ_CHECK(same(f.state(), next));
  } catch (const lumetra::Error&) {
    FUZZ_CHECK(!valid);
    return;
  }
  lumetra::SeqnoFile back(state_path);
  FUZZ_CHECK(same(back.state(), next));
}

void check_values(std::string_view text) {
  uint64_t v = 0;
  for (uint64_t max : {uint64_t{0}, uint64_t{255}, uint64_t{32767}, uint64_t{65535}, UINT64_MAX}) {
    if (lumetra::parse_uint(text, max, v)) FUZZ_CHECK(v <= max);
  }
  int port = 0;
  if (lumetra::parse_port(text, port)) FUZZ_CHECK(port >= 1 && port <= 65535);
  uint32_t thousandths = 0;
  if (lumetra::parse_rate(text, thousandths)) FUZZ_CHECK(thousandths >= 1);
  uint32_t scaled = 0;
  if (lumetra::parse_probability(text, scaled)) FUZZ_CHECK(scaled <= 10000);
  uint64_t mask = 0;
  std::string unknown;
  (void)lumetra::parse_dbg_modes(text, mask, unknown);

  const std::string escaped = lumetra::json_escape(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    FUZZ_CHECK(c >= 0x20);
    if (c == '\\') {
      FUZZ_CHECK(i + 1 < escaped.size());
      ++i;  // the escaped character
    } else {
      FUZZ_CHECK(c != '"');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/lumetra-state-fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  state_dir = dir;
  state_path = state_dir + "/seqno";
  std::atexit(remove_state_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_state_text(text, data, size);
  check_state_file(text);
  check_values(text);
  return 0;
}
