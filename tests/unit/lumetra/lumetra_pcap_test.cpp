// Packet captures: the bytes of the file header and of a packet record are
// those a libpcap reader expects (written out here by hand), the capture
// takes radio packets and, when asked, serial packets and nothing else, and
// the file is never overwritten without being asked to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tools/lumetra/lumetra_pcap.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory for files, removed with everything in it.
class LumetraPcapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra_pcap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string temp_path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// A reading of mote 3 forwarded by mote 2 to mote 0, with every record byte
// told apart from its neighbours.
KES_Msg sample_record() {
  KES_Msg m{};
  m.addr = 0;
  m.type = AM_QUORLMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = 14;
  for (int i = 0; i < DATA_LENGTH; ++i) m.data[i] = static_cast<int8_t>(0x40 + i);
  m.crc = 0x1234;
  m.strength = 0x5678;
  m.ack = 1;
  m.padding = 0x9a;
  m.time = 0xbcde;
  m.sendSecurityMode = 0xf0;
  m.receiveSecurityMode = 0xf1;
  return m;
}

lumetra::EventMessage event(uint16_t type, uint16_t mote, int64_t time, const Bytes& payload) {
  lumetra::EventMessage e;
  e.header.msgType = type;
  e.header.moteID = mote;
  e.header.time = time;
  e.header.payLoadLen = static_cast<uint16_t>(payload.size());
  e.payload = payload;
  return e;
}

Bytes bytes_of(const KES_Msg& m) {
  const auto* p = reinterpret_cast<const uint8_t*>(&m);
  return Bytes(p, p + sizeof m);
}

}  // namespace

TEST(LumetraPcap, FileHeaderIsClassicLibpcapWithNanosecondsAndUserLinkType) {
  const Bytes expected = {
      0x4d, 0x3c, 0xb2, 0xa1,  // magic 0xa1b23c4d, little-endian: nanosecond time stamps
      0x02, 0x00, 0x04, 0x00,  // version 2.4
      0x00, 0x00, 0x00, 0x00,  // time zone
      0x00, 0x00, 0x00, 0x00,  // accuracy
      0xff, 0xff, 0x00, 0x00,  // snapshot length 65535
      0x93, 0x00, 0x00, 0x00,  // link type 147, DLT_USER0
  };
  EXPECT_EQ(lumetra::pcap_file_header(), expected);
}

TEST(LumetraPcap, RecordHoldsTheSimulationTimeTheSenderAndThePacketRecord) {
  const KES_Msg m = sample_record();
  // 3 s and 7 ticks; 7 ticks are 1750 ns. 0x0000000000b71b07 ticks.
  const int64_t ticks = 3 * 4000000 + 7;
  const Bytes r = lumetra::pcap_record(lumetra::PcapKind::Radio, 0x0302, ticks, m);
  Bytes expected = {
      0x03, 0x00, 0x00, 0x00,  // seconds
      0xd6, 0x06, 0x00, 0x00,  // nanoseconds: 1750
      0x38, 0x00, 0x00, 0x00,  // 56 bytes in the file
      0x38, 0x00, 0x00, 0x00,  // 56 bytes of the packet
      0x01,                    // version
      0x00,                    // radio
      0x02, 0x03,              // mote 0x0302
      0x07, 0x1b, 0xb7, 0x00, 0x00, 0x00, 0x00, 0x00,  // ticks
      0x00, 0x00, AM_QUORLMSG, KES_DEFAULT_AM_GROUP, 14,
  };
  for (int i = 0; i < DATA_LENGTH; ++i) expected.push_back(static_cast<uint8_t>(0x40 + i));
  for (const uint8_t b : {0x34, 0x12, 0x78, 0x56, 0x01, 0x9a, 0xde, 0xbc, 0xf0, 0xf1}) expected.push_back(b);
  ASSERT_EQ(expected.size(), lumetra::kPcapRecordHeaderLength + lumetra::kPcapPacketLength);
  EXPECT_EQ(r, expected);
}

TEST(LumetraPcap, TimeStampsOfTheEdgesOfTheClock) {
  struct Case {
    int64_t ticks;
    uint32_t seconds;
    uint32_t nanoseconds;
  };
  const Case cases[] = {
      {0, 0, 0},
      {3999999, 0, 999999750},
      {4000000, 1, 0},
      {-5, 0, 0},  // before the start: stamped at the start
      {INT64_MAX, UINT32_MAX, static_cast<uint32_t>(INT64_MAX % 4000000) * 250},
  };
  for (const Case& c : cases) {
    const Bytes r = lumetra::pcap_record(lumetra::PcapKind::Serial, 0, c.ticks, KES_Msg{});
    uint32_t s = 0, ns = 0;
    std::memcpy(&s, r.data(), 4);
    std::memcpy(&ns, r.data() + 4, 4);
    EXPECT_EQ(s, c.seconds) << c.ticks;
    EXPECT_EQ(ns, c.nanoseconds) << c.ticks;
    int64_t kept = 0;
    std::memcpy(&kept, r.data() + lumetra::kPcapRecordHeaderLength + 4, 8);
    EXPECT_EQ(kept, c.ticks) << "the packet header keeps the time as it was";
    EXPECT_EQ(r[lumetra::kPcapRecordHeaderLength + 1], 1) << "serial";
  }
}

TEST(LumetraPcap, TakesRadioPacketsAndSerialPacketsOnlyWhenAsked) {
  const Bytes msg = bytes_of(sample_record());
  struct Case {
    const char* what;
    lumetra::EventMessage e;
    bool serial;
    bool taken;
  };
  const Case cases[] = {
      {"radio", event(AM_RADIOMSGSENTEVENT, 4, 10, msg), false, true},
      {"radio with --serial", event(AM_RADIOMSGSENTEVENT, 4, 10, msg), true, true},
      {"serial", event(AM_UARTMSGSENTEVENT, 0, 10, msg), false, false},
      {"serial with --serial", event(AM_UARTMSGSENTEVENT, 0, 10, msg), true, true},
      {"debug message", event(AM_DEBUGMSGEVENT, 1, 10, Bytes(512, 'x')), true, false},
      {"LED change", event(AM_LEDEVENT, 1, 10, Bytes(1, 2)), true, false},
      {"radio packet cut short", event(AM_RADIOMSGSENTEVENT, 4, 10, Bytes(msg.begin(), msg.end() - 1)), true, false},
  };
  for (const Case& c : cases) {
    Bytes r;
    EXPECT_EQ(lumetra::pcap_record_of(c.e, c.serial, r), c.taken) << c.what;
    if (!c.taken) continue;
    ASSERT_EQ(r.size(), lumetra::kPcapRecordHeaderLength + lumetra::kPcapPacketLength) << c.what;
    EXPECT_EQ(r[17], c.e.header.msgType == AM_UARTMSGSENTEVENT ? 1 : 0) << c.what;
    EXPECT_EQ(r[18], c.e.header.moteID) << c.what;
    EXPECT_EQ(Bytes(r.end() - 44, r.end()), msg) << c.what;
  }
}

TEST_F(LumetraPcapFile, WriterAppendsWholeRecordsAndCountsThem) {
  const std::string path = temp_path("run.pcap");
  const Bytes msg = bytes_of(sample_record());
  {
    lumetra::PcapWriter w(path, false);
    w.start();
    EXPECT_TRUE(w.write(event(AM_RADIOMSGSENTEVENT, 2, 400, msg), false));
    EXPECT_FALSE(w.write(event(AM_UARTMSGSENTEVENT, 0, 500, msg), false));
    EXPECT_TRUE(w.write(event(AM_RADIOMSGSENTEVENT, 1, 600, msg), false));
    w.close();
    EXPECT_EQ(w.radio(), 2u);
    EXPECT_EQ(w.serial(), 0u);
    EXPECT_EQ(w.first(), 400);
    EXPECT_EQ(w.last(), 600);
  }
  const Bytes file = read_file(path);
  Bytes expected = lumetra::pcap_file_header();
  for (const auto& [mote, time] : {std::pair{2, 400}, std::pair{1, 600}}) {
    const Bytes r = lumetra::pcap_record(lumetra::PcapKind::Radio, static_cast<uint16_t>(mote), time, sample_record());
    expected.insert(expected.end(), r.begin(), r.end());
  }
  EXPECT_EQ(file, expected);
}

TEST_F(LumetraPcapFile, AnExistingFileIsKeptUnlessOverwriteAndUntilStart) {
  const std::string path = temp_path("old.pcap");
  { std::ofstream(path) << "an older capture"; }
  try {
    lumetra::PcapWriter w(path, false);
    ADD_FAILURE() << "an existing file was opened without overwrite";
  } catch (const lumetra::Error& e) {
    EXPECT_EQ(e.status(), 2);
    EXPECT_EQ(std::string(e.what()), path + " already exists; add --force to overwrite it");
  }
  {
    lumetra::PcapWriter w(path, true);
    w.discard();  // a run that never started leaves the old file alone
  }
  const Bytes kept = read_file(path);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older capture");
  {
    lumetra::PcapWriter w(path, true);
    w.start();
    w.close();
  }
  EXPECT_EQ(read_file(path), lumetra::pcap_file_header());

  // A file of the writer's own goes again when it gives up.
  const std::string fresh = temp_path("fresh.pcap");
  {
    lumetra::PcapWriter w(fresh, false);
    w.discard();
  }
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
}
