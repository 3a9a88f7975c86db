// Recordings of the event stream: what `lumetra record FILE` writes, what a
// viewer reads back, and the index a replay reads it through.
//
// A recording is the 9 bytes "VARNELREC", one version byte, then every event
// message one after the other, nothing in between: the 14-byte big-endian
// header (type, mote, time, length) and `length` bytes of little-endian
// payload. In version 1 every message is exactly as it came over the event
// connection. Version 2, which the writer makes, stores the two text events
// (a debug message, 512 bytes on the wire, and the run information, 2048
// bytes) at the length of their text: the header's length is what follows
// in the file, at most the event's size on the wire, and the rest of the
// payload is zero bytes. Every other message is as on the wire in both
// versions. The header of each message tells where the next one starts, so
// the file needs no index and a recording that was cut off keeps every
// message written whole. The reader hands on every message as the simulator
// sent it, whatever the version.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_output_file.h"

namespace lumetra {

constexpr char kRecordMagic[] = "VARNELREC";
constexpr size_t kRecordMagicLength = sizeof(kRecordMagic) - 1;
// Every message as on the wire.
constexpr uint8_t kRecordVersionWire = 1;
// The text events at their text's length; what the writer makes.
constexpr uint8_t kRecordVersion = 2;
// Magic and version byte: where the first message starts.
constexpr size_t kRecordHeaderLength = kRecordMagicLength + 1;

// Whether version 2 stores messages of `type` at their own length (the
// debug message and the run information).
bool record_stores_text(uint16_t type);

// Writes a recording (version 2). Each message goes to the file with one
// write; a write the file does not take whole (the disk is full, a file
// size limit) is undone, so the file always ends with a whole message.
class RecordWriter {
 public:
  // Creates `path`, or with `overwrite` opens the existing file (see
  // OutputFile: an existing file is kept until start()).
  RecordWriter(const std::string& path, bool overwrite);

  // Empties the file and writes the recording header.
  void start();
  // Appends `msg`; an error when the file cannot take it, after which the
  // file holds exactly the messages written before.
  void write(const EventMessage& msg);
  // Closes the file; an error when its last bytes could not be stored.
  void close() { file_.close(); }
  // Gives up before anything was recorded: removes the file if this writer
  // created it, else leaves the existing file as it was before start().
  void discard() { file_.discard(); }

  uint64_t messages() const { return messages_; }
  uint64_t bytes() const { return file_.bytes(); }
  const std::string& path() const { return file_.path(); }

 private:
  OutputFile file_;
  uint64_t messages_ = 0;
};

// Reads a recording of version 1 or 2 one message at a time. Every problem
// is a lumetra::Error whose message starts with the file's name: a file
// without the magic is "not a varnel recording", another version "recording
// version N is not supported", a file cut inside a message "recording ends
// in the middle of a message at byte OFFSET" (the offset where that message
// starts), and a message that is not a protocol event of the right length
// is reported with its offset. A message's payload is read only after its
// header was checked, so no more than the longest event is ever read into
// memory.
class RecordReader {
 public:
  // Opens `path` and checks the recording header.
  explicit RecordReader(const std::string& path);
  // Reads from `in`; `name` names it in the errors.
  RecordReader(std::unique_ptr<std::istream> in, std::string name);

  // The next message, as the simulator sent it; false at the end of the
  // recording.
  bool next(EventMessage& msg);
  // Goes on reading at `offset`, the start of a message that next() read
  // before (the offset() before that call).
  void seek(uint64_t offset);

  uint8_t version() const { return version_; }
  // Byte offset of the next message in the file.
  uint64_t offset() const { return offset_; }
  // Whether an end-of-run event was read: the simulator's run reached its
  // end (its time limit, or Ctrl-C). A recording read to its end that has
  // the run information but no end-of-run event is of a simulator that was
  // killed or crashed, or of a recording stopped before the end; a
  // simulator that sends no run information (an older one) sends neither.
  bool ended() const { return end_reason_.has_value(); }
  // Whether the run information event was read.
  bool run_info() const { return run_info_; }
  // The `reason` of that event (VARNEL_END_TIME_LIMIT, VARNEL_END_INTERRUPTED).
  std::optional<uint32_t> end_reason() const { return end_reason_; }

 private:
  void read_header();
  // Reads up to `n` bytes; the number read.
  size_t read_some(uint8_t* buf, size_t n);
  [[noreturn]] void fail(const std::string& what) const;

  std::unique_ptr<std::istream> in_;
  std::string name_;
  uint8_t version_ = 0;
  uint64_t offset_ = 0;
  std::optional<uint32_t> end_reason_;
  bool run_info_ = false;
};

// A recording opened for a replay: it is read through once, checked and
// indexed (every message's time, and where every 64th message starts), and
// each message is read from the file again when it is asked for, so a
// replay holds 8 bytes a message instead of the whole file. A damaged
// recording is indexed up to the damage and damage() tells what it is;
// one that holds no whole event, does not start with the start-up event or
// goes back in time is an Error.
class Recording {
 public:
  explicit Recording(const std::string& path);

  size_t size() const { return times_.size(); }
  int64_t time(size_t i) const { return times_[i]; }
  // Message `i` (below size()). Reading on from the last message read costs
  // one read; any other message costs at most 63 more. Should the file
  // change under the replay, so that message `i` cannot be read back as it
  // was indexed, it is handed on as an event of no type at its time,
  // changed() tells what happened and a one-line warning on standard error
  // says so, once.
  void get(size_t i, EventMessage& msg) const;

  // "" when the file was read whole, else the reader's error for the
  // damage (the events before it are the recording).
  const std::string& damage() const { return damage_; }
  // "" until a message could not be read back as indexed.
  const std::string& changed() const { return changed_; }
  // Whether the recording holds the end-of-run event, and the run
  // information (see RecordReader::ended()).
  bool ended() const { return ended_; }
  bool run_info() const { return run_info_; }
  uint8_t version() const { return version_; }

 private:
  static constexpr size_t kStride = 64;

  std::string path_;
  std::vector<int64_t> times_;
  std::vector<uint64_t> offsets_;  // of messages 0, kStride, 2 * kStride, ...
  std::string damage_;
  bool ended_ = false;
  bool run_info_ = false;
  uint8_t version_ = 0;
  // The reader that get() reads with, and the message it reads next.
  mutable std::unique_ptr<RecordReader> reader_;
  mutable size_t cursor_ = 0;
  mutable std::string changed_;
  mutable bool warned_ = false;
};

}  // namespace lumetra
