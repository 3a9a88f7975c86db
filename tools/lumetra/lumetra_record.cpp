#include "tools/lumetra/lumetra_record.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace lumetra {

namespace {

// The event types are single bits from AM_DEBUGMSGEVENT to AM_LEDEVENT.
bool is_event_type(uint16_t type) {
  return type != 0 && type <= AM_VARNELENDEVENT && (type & (type - 1)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordWriter

RecordWriter::RecordWriter(const std::string& path, bool overwrite) : file_(path, overwrite, "recording") {}

void RecordWriter::start() {
  file_.start();
  uint8_t header[kRecordHeaderLength];
  std::memcpy(header, kRecordMagic, kRecordMagicLength);
  header[kRecordMagicLength] = kRecordVersion;
  file_.write(header, sizeof header);
}

void RecordWriter::write(const EventMessage& msg) {
  if (msg.payload.size() != msg.header.payLoadLen) {
    throw Error("cannot record a message whose payload is " + std::to_string(msg.payload.size()) +
                " bytes but whose header announces " + std::to_string(msg.header.payLoadLen));
  }
  // One buffer, one write: a message is in the file whole or not at all.
  uint8_t buf[GUI_MSG_HEADER_LENGTH + 65535];
  encode_gui_header(msg.header, buf);
  if (!msg.payload.empty()) std::memcpy(buf + GUI_MSG_HEADER_LENGTH, msg.payload.data(), msg.payload.size());
  file_.write(buf, GUI_MSG_HEADER_LENGTH + msg.payload.size());
  ++messages_;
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
