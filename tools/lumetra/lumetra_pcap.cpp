#include "tools/lumetra/lumetra_pcap.h"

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

PcapWriter::PcapWriter(const std::string& path, bool overwrite) : file_(path, overwrite, "capture") {}

void PcapWriter::start() {
  file_.start();
  const std::vector<uint8_t> h = pcap_file_header();
  file_.write(h.data(), h.size());
}

bool PcapWriter::write(const EventMessage& event, bool serial) {
  std::vector<uint8_t> record;
  if (!pcap_record_of(event, serial, record)) return false;
  // One write per packet: it is in the file whole or not at all.
  file_.write(record.data(), record.size());
  if (packets() == 0) first_ = event.header.time;
  last_ = event.header.time;
  ++(event.header.msgType == AM_RADIOMSGSENTEVENT ? radio_ : serial_);
  return true;
}

}  // namespace lumetra
