#include "tools/lumetra/lumetra_pcap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace lumetra {

namespace {

constexpr int64_t kTicksPerSecond = 4000000;
constexpr uint32_t kNanosecondsPerTick = 250;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> pcap_file_header() {
  std::vector<uint8_t> h;
  h.reserve(kPcapFileHeaderLength);
  put32(h, kPcapMagicNanoseconds);
  put16(h, kPcapVersionMajor);
  put16(h, kPcapVersionMinor);
  put32(h, 0);  // time zone: the time stamps are UTC
  put32(h, 0);  // accuracy of the time stamps
  put32(h, kPcapSnapLength);
  put32(h, kPcapLinkType);
  return h;
}

std::vector<uint8_t> pcap_record(PcapKind kind, uint16_t mote, int64_t ticks, const KES_Msg& msg) {
  std::vector<uint8_t> r;
  r.reserve(kPcapRecordHeaderLength + kPcapPacketLength);
  // The simulation clock runs for far less than the 136 years that the
  // seconds field holds; a time beyond it is stamped with its last second.
  const int64_t t = ticks < 0 ? 0 : ticks;
  const int64_t seconds = t / kTicksPerSecond;
  put32(r, seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds));
  put32(r, static_cast<uint32_t>(t % kTicksPerSecond) * kNanosecondsPerTick);
  put32(r, kPcapPacketLength);  // bytes in the file
  put32(r, kPcapPacketLength);  // bytes of the packet
  r.push_back(kPcapPacketVersion);
  r.push_back(static_cast<uint8_t>(kind));
  put16(r, mote);
  put64(r, static_cast<uint64_t>(ticks));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
  r.insert(r.end(), bytes, bytes + sizeof msg);
  return r;
}

bool pcap_record_of(const EventMessage& event, bool serial, std::vector<uint8_t>& record) {
  PcapKind kind;
  if (event.header.msgType == AM_RADIOMSGSENTEVENT) {
    kind = PcapKind::Radio;
  } else if (event.header.msgType == AM_UARTMSGSENTEVENT && serial) {
    kind = PcapKind::Serial;
  } else {
    return false;
  }
  if (event.payload.size() != sizeof(KES_Msg)) return false;
  KES_Msg msg;
  std::memcpy(&msg, event.payload.data(), sizeof msg);
  record = pcap_record(kind, event.header.moteID, event.header.time, msg);
  return true;
}

// ---------------------------------------------------------------------------
// PcapWriter

PcapWriter::PcapWriter(const std::string& path, bool overwrite) : path_(path) {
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

PcapWriter::~PcapWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void PcapWriter::start() {
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
  const std::vector<uint8_t> h = pcap_file_header();
  write_bytes(h.data(), h.size());
}

bool PcapWriter::write(const EventMessage& event, bool serial) {
  std::vector<uint8_t> record;
  if (!pcap_record_of(event, serial, record)) return false;
  // One write per packet: it is in the file whole or not at all (unless the
  // disk fills up in the middle of it).
  write_bytes(record.data(), record.size());
  if (packets() == 0) first_ = event.header.time;
  last_ = event.header.time;
  ++(event.header.msgType == AM_RADIOMSGSENTEVENT ? radio_ : serial_);
  return true;
}

void PcapWriter::write_bytes(const uint8_t* data, size_t n) {
  if (fd_ < 0) throw Error("cannot write " + path_ + ": the capture is closed");
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw Error("cannot write " + path_ + ": " + std::strerror(w < 0 ? errno : EIO));
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void PcapWriter::close() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
}

void PcapWriter::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (created_) ::unlink(path_.c_str());
}

}  // namespace lumetra
