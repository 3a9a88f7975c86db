#include "tools/lumetra/lumetra_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace lumetra {

namespace {

// The event types are single bits from AM_DEBUGMSGEVENT to AM_LEDEVENT.
bool is_event_type(uint16_t type) { return type != 0 && type <= AM_LEDEVENT && (type & (type - 1)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// RecordWriter

RecordWriter::RecordWriter(const std::string& path, bool overwrite) : path_(path) {
  // O_EXCL first, so that the writer knows whether the file is its own.
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd_ < 0 && errno == EINTR);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) {
    if (!overwrite) throw UsageError(path + " already exists; add --force to overwrite it");
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) throw Error("cannot create " + path + ": " + std::strerror(errno));
}

void RecordWriter::start() {
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
  uint8_t header[kRecordHeaderLength];
  std::memcpy(header, kRecordMagic, kRecordMagicLength);
  header[kRecordMagicLength] = kRecordVersion;
  write_bytes(header, sizeof header);
}

RecordWriter::~RecordWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordWriter::write(const EventMessage& msg) {
  if (msg.payload.size() != msg.header.payLoadLen) {
    throw Error("cannot record a message whose payload is " + std::to_string(msg.payload.size()) +
                " bytes but whose header announces " + std::to_string(msg.header.payLoadLen));
  }
  // One buffer, one write: a message is in the file whole or not at all
  // (unless the disk fills up in the middle of it).
  uint8_t buf[GUI_MSG_HEADER_LENGTH + 65535];
  encode_gui_header(msg.header, buf);
  if (!msg.payload.empty()) std::memcpy(buf + GUI_MSG_HEADER_LENGTH, msg.payload.data(), msg.payload.size());
  write_bytes(buf, GUI_MSG_HEADER_LENGTH + msg.payload.size());
  ++messages_;
}

void RecordWriter::write_bytes(const uint8_t* data, size_t n) {
  if (fd_ < 0) throw Error("cannot write " + path_ + ": the recording is closed");
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw Error("cannot write " + path_ + ": " + std::strerror(w < 0 ? errno : EIO));
    data += w;
    n -= static_cast<size_t>(w);
    bytes_ += static_cast<uint64_t>(w);
  }
}

void RecordWriter::close() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
}

void RecordWriter::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (created_) ::unlink(path_.c_str());
}

// ---------------------------------------------------------------------------
// RecordReader

RecordReader::RecordReader(const std::string& path) : name_(path) {
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) throw Error("cannot open " + path + ": " + std::strerror(errno));
  in_ = std::move(file);
  read_header();
}

RecordReader::RecordReader(std::unique_ptr<std::istream> in, std::string name)
    : in_(std::move(in)), name_(std::move(name)) {
  read_header();
}

void RecordReader::fail(const std::string& what) const { throw Error(name_ + ": " + what); }

size_t RecordReader::read_some(uint8_t* buf, size_t n) {
  if (n == 0) return 0;
  in_->read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  const auto got = static_cast<size_t>(in_->gcount());
  if (got < n && in_->bad()) fail(std::string("cannot read the recording: ") + std::strerror(errno));
  offset_ += got;
  return got;
}

void RecordReader::read_header() {
  uint8_t header[kRecordHeaderLength];
  const size_t got = read_some(header, sizeof header);
  const size_t magic = got < kRecordMagicLength ? got : kRecordMagicLength;
  if (std::memcmp(header, kRecordMagic, magic) != 0) fail("not a varnel recording");
  if (got == 0) fail("not a varnel recording (the file is empty)");
  if (got < sizeof header) {
    fail("not a varnel recording (it ends after " + std::to_string(got) + " bytes, inside the " +
         std::to_string(kRecordHeaderLength) + "-byte recording header)");
  }
  version_ = header[kRecordMagicLength];
  if (version_ != kRecordVersion) {
    fail("recording version " + std::to_string(version_) + " is not supported (lumetra reads version " +
         std::to_string(kRecordVersion) + ")");
  }
}

bool RecordReader::next(EventMessage& msg) {
  const uint64_t start = offset_;
  const std::string at = "the message at byte " + std::to_string(start);
  uint8_t buf[GUI_MSG_MAX_LENGTH];
  const size_t got = read_some(buf, GUI_MSG_HEADER_LENGTH);
  if (got == 0) return false;
  const std::string cut = "recording ends in the middle of a message at byte " + std::to_string(start);
  if (got < GUI_MSG_HEADER_LENGTH) fail(cut);
  GuiMsg header = decode_gui_header(buf);
  if (!is_event_type(header.msgType)) {
    fail(at + " does not decode: message type " + std::to_string(header.msgType) + " is not an event");
  }
  const int size = gui_payload_size(header.msgType);
  if (gui_check_payload_length(header) != GUI_OK) {
    fail(at + " does not decode: its payload length is " + std::to_string(header.payLoadLen) +
         ", a message of type " + std::to_string(header.msgType) + " has " + std::to_string(size));
  }
  // Known type and length: the payload fits the buffer.
  if (read_some(buf + GUI_MSG_HEADER_LENGTH, header.payLoadLen) < header.payLoadLen) fail(cut);
  const uint8_t* payload = nullptr;
  if (decode_gui_message(buf, GUI_MSG_HEADER_LENGTH + header.payLoadLen, header, payload) != GUI_OK) {
    fail(at + " does not decode");
  }
  msg.header = header;
  msg.payload.assign(payload, payload + header.payLoadLen);
  return true;
}

}  // namespace lumetra
