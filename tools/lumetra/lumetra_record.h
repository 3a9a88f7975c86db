// Recordings of the event stream: what `lumetra record FILE` writes and what
// a viewer reads back.
//
// A recording is the 9 bytes "VARNELREC", one version byte (1), then every
// event message exactly as it came over the event connection: the 14-byte
// big-endian header (type, mote, time, payload length) and its little-endian
// payload, one after the other, nothing in between. The header of each
// message tells where the next one starts, so the file needs no index and a
// recording that was cut off keeps every message written whole.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_output_file.h"

namespace lumetra {

constexpr char kRecordMagic[] = "VARNELREC";
constexpr size_t kRecordMagicLength = sizeof(kRecordMagic) - 1;
constexpr uint8_t kRecordVersion = 1;
// Magic and version byte: where the first message starts.
constexpr size_t kRecordHeaderLength = kRecordMagicLength + 1;

// Writes a recording. Each message goes to the file with one write, so a
// recording interrupted at any point holds every message that write() took.
class RecordWriter {
 public:
  // Creates `path`, or with `overwrite` opens the existing file (see
  // OutputFile: an existing file is kept until start()).
  RecordWriter(const std::string& path, bool overwrite);

  // Empties the file and writes the recording header.
  void start();
  // Appends `msg` as its wire bytes; an error when the file cannot take them.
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

// Reads a recording one message at a time. Every problem is a lumetra::Error
// whose message starts with the file's name: a file without the magic is "not
// a varnel recording", another version "recording version N is not
// supported", a file cut inside a message "recording ends in the middle of a
// message at byte OFFSET" (the offset where that message starts), and a
// message that is not a protocol event of the right length is reported with
// its offset. A message's payload is read only after its header was checked,
// so no more than the longest event is ever read into memory.
class RecordReader {
 public:
  // Opens `path` and checks the recording header.
  explicit RecordReader(const std::string& path);
  // Reads from `in`; `name` names it in the errors.
  RecordReader(std::unique_ptr<std::istream> in, std::string name);

  // The next message; false at the end of the recording.
  bool next(EventMessage& msg);

  uint8_t version() const { return version_; }
  // Byte offset of the next message in the file.
  uint64_t offset() const { return offset_; }

 private:
  void read_header();
  // Reads up to `n` bytes; the number read.
  size_t read_some(uint8_t* buf, size_t n);
  [[noreturn]] void fail(const std::string& what) const;

  std::unique_ptr<std::istream> in_;
  std::string name_;
  uint8_t version_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace lumetra
