// The sequence numbers of flooded commands, kept from one lumetra call to
// the next in a small state file.
//
// A mote accepts a flooded command only when its sequence number is greater
// than the number of floods that mote has accepted so far, so every command of
// one simulation run needs a larger number than the one before, and a fresh
// run starts again at 1. The file records the last number used with the
// simulation time and command port of its run; a run whose clock is behind
// the recorded time, or that listens on another port, is taken for a new run.
//
// The file (LUMETRA_STATE, or $HOME/.lumetra-seqno) is created with mode 0600
// without following a symbolic link, must be a regular file of the user, and
// is locked while a command is sent, so concurrent calls get distinct numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumetra {

constexpr int32_t kMaxSeqno = 32767;  // a 16-bit signed field on the wire

struct SeqnoState {
  int32_t last = 0;   // last sequence number used; 0: none yet
  int64_t time = 0;   // simulation time when it was used
  int32_t port = 0;   // the command port of that simulation
};

// The file's text ("last time port\n"); an empty text is the state of no
// command yet. False when the text is not such a record.
bool parse_seqno_state(std::string_view text, SeqnoState& out);
std::string format_seqno_state(const SeqnoState& state);

// The number for the next command, sent at simulation time `now` to the
// simulator on `port`: one more than the last of the same run, 1 in a new run.
int32_t next_seqno(const SeqnoState& state, int64_t now, int port);

// Where the state lives: LUMETRA_STATE, else $HOME/.lumetra-seqno. Error when
// neither variable is set.
std::string seqno_state_path();

// The locked state file, open while one command is sent.
class SeqnoFile {
 public:
  // Opens (creating it if needed) and locks the file; Error when it cannot,
  // or when it is not a regular file of this user or holds something else.
  explicit SeqnoFile(std::string path);
  ~SeqnoFile();
  SeqnoFile(const SeqnoFile&) = delete;
  SeqnoFile& operator=(const SeqnoFile&) = delete;

  const SeqnoState& state() const { return state_; }
  const std::string& path() const { return path_; }
  // Records `state`; Error when the file cannot be written.
  void store(const SeqnoState& state);

 private:
  std::string path_;
  int fd_ = -1;
  SeqnoState state_;
};

}  // namespace lumetra
