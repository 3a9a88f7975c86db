// Packet captures of a run: what `lumetra pcap FILE` writes, for Wireshark
// and tshark (tools/wireshark/varnel.lua decodes it).
//
// The file is a classic libpcap capture with nanosecond time stamps (magic
// 0xa1b23c4d), written little-endian, link type 147 (DLT_USER0). Each packet
// record holds one packet that a mote sent:
//
//   0  version   uint8   kPcapPacketVersion (1)
//   1  kind      uint8   0 radio packet, 1 serial packet
//   2  mote      uint16  the mote that sent it
//   4  ticks     int64   the simulation time of the send event, in ticks
//                        (4,000,000 a second)
//   12 record    44 bytes, the packet record (KES_Msg) as the simulator
//                        published it
//
// all little-endian, like the packet record. The record's time stamp is the
// same simulation time: seconds since the epoch, so a run starts on
// 1970-01-01 00:00:00, and nanoseconds (a tick is 250 ns, so it is exact).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/AM.h"
#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_output_file.h"

namespace lumetra {

constexpr uint32_t kPcapMagicNanoseconds = 0xa1b23c4d;
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kPcapLinkType = 147;  // DLT_USER0
constexpr uint32_t kPcapSnapLength = 65535;
constexpr size_t kPcapFileHeaderLength = 24;
constexpr size_t kPcapRecordHeaderLength = 16;

constexpr uint8_t kPcapPacketVersion = 1;
constexpr size_t kPcapPacketHeaderLength = 12;
constexpr size_t kPcapPacketLength = kPcapPacketHeaderLength + sizeof(KES_Msg);  // 56

enum class PcapKind : uint8_t { Radio = 0, Serial = 1 };

// The 24-byte file header.
std::vector<uint8_t> pcap_file_header();

// One whole packet record: the 16-byte record header (time stamp, lengths)
// and the packet. A time before 0 is stamped 0; `ticks` keeps it as it was.
std::vector<uint8_t> pcap_record(PcapKind kind, uint16_t mote, int64_t ticks, const KES_Msg& msg);

// The packet record of an event, if the capture takes it: radio packets
// sent, and with `serial` serial packets too. False for every other event
// and for a packet event whose payload is not a whole packet record.
bool pcap_record_of(const EventMessage& event, bool serial, std::vector<uint8_t>& record);

// Writes a capture. Each packet goes to the file with one write, so a
// capture interrupted at any point holds every packet that write() took.
class PcapWriter {
 public:
  // Creates `path`, or with `overwrite` opens the existing file (see
  // OutputFile: an existing file is kept until start()).
  PcapWriter(const std::string& path, bool overwrite);

  // Empties the file and writes the file header.
  void start();
  // Appends the packet of `event` if the capture takes it (see
  // pcap_record_of); whether it did.
  bool write(const EventMessage& event, bool serial);
  // Closes the file; an error when its last bytes could not be stored.
  void close() { file_.close(); }
  // Gives up before anything was written: removes the file if this writer
  // created it, else leaves the existing file as it was before start().
  void discard() { file_.discard(); }

  uint64_t radio() const { return radio_; }
  uint64_t serial() const { return serial_; }
  uint64_t packets() const { return radio_ + serial_; }
  // Simulation times of the first and the last packet written.
  int64_t first() const { return first_; }
  int64_t last() const { return last_; }
  const std::string& path() const { return file_.path(); }

 private:
  OutputFile file_;
  uint64_t radio_ = 0;
  uint64_t serial_ = 0;
  int64_t first_ = 0;
  int64_t last_ = 0;
};

}  // namespace lumetra
