/*
 * Turns a stream of event messages into a recording and reads it back, either front to back or by
 * index. The writer's start() has to come before its write() calls, since it puts down the header
 * that the reader checks on construction. The reader keeps its byte offset in step with the
 * stream, and a replay depends on that. Loading a replay runs the reader once to the end, noting
 * times and some of the offsets, then keeps the same reader and moves it to whatever message is
 * asked for.
 */
#include "tools/lumetra/lumetra_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace lumetra {

namespace {

// The event types are single bits from AM_DEBUGMSGEVENT to AM_VARNELENDEVENT.
bool is_event_type(uint16_t type) {
  // Clearing the lowest set bit leaves zero only for a single-bit value: 4 & 3 is 0 and passes, 6
  // & 5 is 4 and is refused.
  return type != 0 && type <= AM_VARNELENDEVENT && (type & (type - 1)) == 0;
}

}  // namespace

bool record_stores_text(uint16_t type) { return type == AM_DEBUGMSGEVENT || type == AM_VARNELRUNINFOEVENT; }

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
  // The reader finds the next message from the header's length, so a mismatch here would make
  // everything after this message unreadable.
  if (msg.payload.size() != msg.header.payLoadLen) {
    throw Error("cannot record a message whose payload is " + std::to_string(msg.payload.size()) +
                " bytes but whose header announces " + std::to_string(msg.header.payLoadLen));
  }
  // A text event without the zero bytes it ends with: the reader puts them
  // back, so the message reads back byte for byte, whatever follows the
  // text's NUL.
  size_t stored = msg.payload.size();
  if (record_stores_text(msg.header.msgType)) {
    while (stored > 0 && msg.payload[stored - 1] == 0) --stored;
  }
  // The shortened length goes into a copy, so the caller's message stays as it was. A 512-byte
  // debug message holding "hello" is stored with length 5.
  GuiMsg header = msg.header;
  header.payLoadLen = static_cast<uint16_t>(stored);
  // One buffer, one write: a message is in the file whole or not at all.
  uint8_t buf[GUI_MSG_HEADER_LENGTH + 65535];
  encode_gui_header(header, buf);
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (stored > 0) std::memcpy(buf + GUI_MSG_HEADER_LENGTH, msg.payload.data(), stored);
  file_.write(buf, GUI_MSG_HEADER_LENGTH + stored);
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

// A short count means the stream ended and is left to the caller to judge; only a real read error
// throws. The offset advances by what was actually read.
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
  // Only the bytes present are compared, so a file holding just "VARN" passes here and is reported
  // below as cut short. An empty file also passes, hence the separate test for zero.
  const size_t magic = got < kRecordMagicLength ? got : kRecordMagicLength;
  if (std::memcmp(header, kRecordMagic, magic) != 0) fail("not a varnel recording");
  if (got == 0) fail("not a varnel recording (the file is empty)");
  if (got < sizeof header) {
    fail("not a varnel recording (it ends after " + std::to_string(got) + " bytes, inside the " +
         std::to_string(kRecordHeaderLength) + "-byte recording header)");
  }
  version_ = header[kRecordMagicLength];
  if (version_ != kRecordVersionWire && version_ != kRecordVersion) {
    fail("recording version " + std::to_string(version_) + " is not supported (lumetra reads versions " +
         std::to_string(kRecordVersionWire) + " and " + std::to_string(kRecordVersion) + ")");
  }
}

void RecordReader::seek(uint64_t offset) {
  // Reading to the end leaves the fail bit set, and seekg would do nothing until it is cleared.
  in_->clear();
  in_->seekg(static_cast<std::streamoff>(offset));
  if (!*in_) fail("cannot go back to byte " + std::to_string(offset) + " of the recording");
  offset_ = offset;
}

bool RecordReader::next(EventMessage& msg) {
  const uint64_t start = offset_;
  const std::string at = "the message at byte " + std::to_string(start);
  uint8_t buf[GUI_MSG_MAX_LENGTH];
  const size_t got = read_some(buf, GUI_MSG_HEADER_LENGTH);
  // No bytes at a message boundary is the normal end; 1 to 13 bytes are a cut header.
  if (got == 0) return false;
  const std::string cut = "recording ends in the middle of a message at byte " + std::to_string(start);
  if (got < GUI_MSG_HEADER_LENGTH) fail(cut);
  GuiMsg header = decode_gui_header(buf);
  if (!is_event_type(header.msgType)) {
    fail(at + " does not decode: message type " + std::to_string(header.msgType) + " is not an event");
  }
  const int size = gui_payload_size(header.msgType);
  const bool text = version_ >= kRecordVersion && record_stores_text(header.msgType);
  // A version 2 debug message of length 5 is accepted, while in version 1 it must have the full
  // 512.
  if (text ? header.payLoadLen > size : gui_check_payload_length(header) != GUI_OK) {
    fail(at + " does not decode: its payload length is " + std::to_string(header.payLoadLen) +
         ", a message of type " + std::to_string(header.msgType) + " has " + (text ? "at most " : "") +
         std::to_string(size));
  }
  // Known type and length: the payload fits the buffer.
  if (read_some(buf + GUI_MSG_HEADER_LENGTH, header.payLoadLen) < header.payLoadLen) fail(cut);
  if (text) {
    // Back to the message as it came: the text, then zero bytes.
    std::memset(buf + GUI_MSG_HEADER_LENGTH + header.payLoadLen, 0, static_cast<size_t>(size) - header.payLoadLen);
    header.payLoadLen = static_cast<uint16_t>(size);
    // The message is decoded again from the buffer below, so the restored length has to be there
    // too, not just in the local header.
    encode_gui_header(header, buf);
  }
  const uint8_t* payload = nullptr;
  if (decode_gui_message(buf, GUI_MSG_HEADER_LENGTH + header.payLoadLen, header, payload) != GUI_OK) {
    fail(at + " does not decode");
  }
  // The caller's message is touched only from here on, after every check, so an error or the end
  // of the recording leaves it unchanged.
  msg.header = header;
  msg.payload.assign(payload, payload + header.payLoadLen);
  if (header.msgType == AM_VARNELRUNINFOEVENT) run_info_ = true;
  if (header.msgType == AM_VARNELENDEVENT) {
    VarnelEndEvent end{};
    if (gui_decode_payload(payload, header.payLoadLen, end) == GUI_OK) end_reason_ = end.reason;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Recording

Recording::Recording(const std::string& path) : path_(path) {
  reader_ = std::make_unique<RecordReader>(path);
  version_ = reader_->version();
  EventMessage msg;
  for (;;) {
    // Taken before next(), which moves the offset past the message.
    const uint64_t at = reader_->offset();
    try {
      if (!reader_->next(msg)) break;
    } catch (const Error& e) {
      // Damage after at least one good message ends the index there instead of failing the load.
      if (times_.empty()) throw;  // nothing whole to show
      damage_ = e.what();
      break;
    }
    if (times_.empty() && msg.header.msgType != AM_VARNELINITEVENT) {
      throw Error(path + " does not start with the simulator's start-up event");
    }
    // Equal times are allowed; only a step backwards is refused.
    if (!times_.empty() && msg.header.time < times_.back()) {
      throw Error(path + ": the event at byte " + std::to_string(at) +
                  " is earlier than the one before it, which no simulator sends");
    }
    // Tested before the time is added, so the size is still this message's index: offsets are kept
    // for 0, 64, 128 and so on.
    if (times_.size() % kStride == 0) offsets_.push_back(at);
    times_.push_back(msg.header.time);
  }
  if (times_.empty()) throw Error(path + " holds no events");
  ended_ = reader_->ended();
  run_info_ = reader_->run_info();
  reader_->seek(offsets_[0]);
  cursor_ = 0;
}

// Although const, this moves the shared reader, so concurrent calls on one Recording need a lock.
// After a failure the cursor is set to size(), which no valid index equals, so the next call seeks
// afresh.
void Recording::get(size_t i, EventMessage& msg) const {
  try {
    if (i != cursor_) {
      reader_->seek(offsets_[i / kStride]);
      // For message 150 this seeks to message 128 (150 / 64 = 2), and the loop skips the 22
      // messages before it.
      cursor_ = i / kStride * kStride;
      while (cursor_ < i) {
        if (!reader_->next(msg)) break;
        ++cursor_;
      }
    }
    // If the skipping stopped early, the cursor is still below i and this fails. The time
    // comparison catches a message that decodes but is not the one indexed.
    if (cursor_ == i && reader_->next(msg) && msg.header.time == times_[i]) {
      ++cursor_;
      return;
    }
    if (changed_.empty()) {
      changed_ = path_ + " changed after it was loaded: its event " + std::to_string(i + 1) + " is no longer there";
    }
  } catch (const Error& e) {
    if (changed_.empty()) changed_ = path_ + " changed after it was loaded: " + e.what();
  }
  if (!warned_) {
    warned_ = true;
    std::fprintf(stderr, "lumetra: warning: %s; the replay goes on without the events it cannot read\n", changed_.c_str());
  }
  // The file changed under the replay: its time, nothing else.
  cursor_ = size();
  msg.header = GuiMsg{};
  msg.header.moteID = 65535;
  msg.header.time = times_[i];
  msg.payload.clear();
}

}  // namespace lumetra
