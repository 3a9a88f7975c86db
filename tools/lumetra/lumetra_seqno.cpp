/*
 * Keeps the last flood sequence number in a small text file, so that a later run can carry on from
 * it. SeqnoFile opens, locks and parses the file in its constructor and holds the lock until it is
 * destroyed. Reading the state, choosing a number with next_seqno() and calling store() within one
 * object's lifetime therefore keeps out other processes that take the same lock.
 */
#include "tools/lumetra/lumetra_seqno.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/lumetra/lumetra_format.h"

namespace lumetra {

namespace {

// Far more than a record needs; a larger file is not ours.
constexpr size_t kMaxStateBytes = 128;

// Cuts the field off the front of `text`; after the last field `text` is empty, which the parser
// uses to detect extra fields.
std::string_view next_field(std::string_view& text) {
  const size_t space = text.find(' ');
  std::string_view field = text.substr(0, space);
  text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  return field;
}

// `format` needs exactly two %s, the path and then the error text. errno is read here, so call
// this before anything that may change it, such as close().
std::string message(const char* format, const std::string& path) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, path.c_str(), std::strerror(errno));
  return buf;
}

}  // namespace

bool parse_seqno_state(std::string_view text, SeqnoState& out) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // An empty file is valid and means no stored state; the constructor's O_CREAT makes just such a
  // file.
  if (text.empty()) {
    out = SeqnoState{};
    return true;
  }
  uint64_t last = 0;
  uint64_t time = 0;
  uint64_t port = 0;
  // The order is last, time, port: "7 4000 9001" gives last 7, time 4000, port 9001. `out` is left
  // alone on failure.
  if (!parse_uint(next_field(text), kMaxSeqno, last) || !parse_uint(next_field(text), INT64_MAX, time) ||
      !parse_uint(next_field(text), 65535, port) || !text.empty()) {
    return false;
  }
  out = SeqnoState{static_cast<int32_t>(last), static_cast<int64_t>(time), static_cast<int32_t>(port)};
  return true;
}

std::string format_seqno_state(const SeqnoState& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%" PRId32 " %" PRId64 " %" PRId32 "\n", s.last, s.time, s.port);
  return buf;
}

int32_t next_seqno(const SeqnoState& s, int64_t now, int port) {
  // Numbering restarts at 1 for another port or when the clock is behind the stored time. After
  // last 7 at time 4000, the same port gets 8 at time 5000 but 1 at time 3000.
  if (s.last <= 0 || s.port != port || now < s.time) return 1;
  return s.last + 1;
}

std::string seqno_state_path() {
  const char* explicit_path = std::getenv("LUMETRA_STATE");
  // A variable set to nothing counts as unset, here and for HOME.
  if (explicit_path != nullptr && explicit_path[0] != '\0') return explicit_path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    throw Error("cannot keep flood sequence numbers: neither LUMETRA_STATE nor HOME is set (or pass --seqno N)");
  }
  return std::string(home) + "/.lumetra-seqno";
}

SeqnoFile::SeqnoFile(std::string path) : path_(std::move(path)) {
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd_ < 0) throw Error(message("cannot open the sequence-number file %s: %s", path_));
  struct stat st{};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    // The destructor does not run when a constructor throws, so each failure from here on closes
    // the descriptor itself.
    close(fd_);
    fd_ = -1;
    throw Error("the sequence-number file " + path_ + " is not a regular file of this user; remove it or set LUMETRA_STATE");
  }
  if (flock(fd_, LOCK_EX) != 0) {
    const std::string m = message("cannot lock the sequence-number file %s: %s", path_);
    close(fd_);
    fd_ = -1;
    throw Error(m);
  }
  // The extra byte tells a file of exactly 128 bytes from a longer one, which is refused.
  char buf[kMaxStateBytes + 1];
  size_t got = 0;
  for (;;) {
    const ssize_t r = pread(fd_, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    if (got == sizeof buf) break;
  }
  if (got > kMaxStateBytes || !parse_seqno_state(std::string_view(buf, got), state_)) {
    close(fd_);
    fd_ = -1;
    throw Error("the sequence-number file " + path_ + " holds something else; remove it or pass --seqno N");
  }
}

SeqnoFile::~SeqnoFile() {
  if (fd_ >= 0) close(fd_);  // also releases the lock
}

void SeqnoFile::store(const SeqnoState& s) {
  const std::string text = format_seqno_state(s);
  // Truncated first, since a shorter record would otherwise leave the tail of the old one behind
  // it. state_ follows only once the whole text was written.
  if (ftruncate(fd_, 0) != 0 ||
      pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw Error(message("cannot write the sequence-number file %s: %s", path_));
  }
  state_ = s;
}

}  // namespace lumetra
