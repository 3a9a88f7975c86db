// lumetra's views of a run of a node image other than the sensing one: its
// motes blink their LEDs, print power lines and send packets of an
// active-message type lumetra does not decode, on the radio and to the
// serial port, and no mote sends a reading. Every view shows such a packet
// by its type and bytes, keeps counting what it knows (LEDs, energy), and a
// run without readings says so instead of showing rows of zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/unit/lumetra/lumetra_events.h"
#include "tools/lumetra/lumetra_energy.h"
#include "tools/lumetra/lumetra_network.h"
#include "tools/lumetra/lumetra_packet.h"
#include "tools/lumetra/lumetra_pcap.h"
#include "tools/lumetra/lumetra_stats.h"
#include "tools/lumetra/lumetra_watch.h"

namespace {

using namespace lumetra_events;
using nlohmann::json;

constexpr uint8_t kCounterType = 42;  // a type the sensing image never sends

// A counter broadcast of the blinking kind: two bytes, little-endian.
KES_Msg counter(uint16_t addr, uint16_t count, uint8_t type = kCounterType) {
  KES_Msg m{};
  m.addr = addr;
  m.type = type;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = 2;
  m.data[0] = static_cast<int8_t>(count & 0xff);
  m.data[1] = static_cast<int8_t>(count >> 8);
  return m;
}

// Three motes for two seconds: LEDs, power lines, counters on the radio and
// node 0 handing one to its serial port.
std::vector<lumetra::EventMessage> blink_run() {
  return {
      start_up(3),
      debug(0, 0, "POWER: Mote 0 RADIO_STATE ON at 0"),
      debug(1, 0, "POWER: Mote 1 RADIO_STATE ON at 0"),
      leds(1, kSecond / 2, true, false, false),
      radio(1, kSecond, counter(KES_BCAST_ADDR, 0x0102)),
      debug(1, kSecond, "POWER: Mote 1 RADIO_STATE TX at 4000000"),
      debug(1, kSecond + 4000, "POWER: Mote 1 RADIO_STATE RX at 4004000"),
      serial(0, kSecond + 8000, counter(KES_UART_ADDR, 0x0102)),
      leds(2, kSecond + 8000, false, true, true),
      run_end(2 * kSecond),
  };
}

TEST(LumetraAnyImage, WatchShowsAPacketOfAnUnknownTypeWithItsTypeAndBytes) {
  lumetra::WatchShow all;
  all.radio = all.serial = all.leds = all.debug = true;
  const std::vector<lumetra::EventMessage> run = blink_run();
  struct Case {
    size_t event;
    bool json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {4, false, "0:0:1.00000000  radio  mote 1  addr 65535  type 42  group 125  length 2  data 02 01"},
      {7, false, "0:0:1.00200000  serial  mote 0  addr 126  type 42  group 125  length 2  data 02 01"},
      {4, true,
       R"({"event":"radio","time":4000000,"time_text":"0:0:1.00000000","mote":1,"addr":65535,"type":42,)"
       R"("group":125,"length":2,"data":"0201"})"},
      {8, false, "0:0:1.00200000  leds  mote 2  red off  green on  yellow on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("event " + std::to_string(c.event));
    lumetra::Reading r;
    EXPECT_FALSE(lumetra::decode_reading(run[c.event], r));
    EXPECT_EQ(lumetra::event_line(run[c.event], all, c.json), c.want);
  }
  // A serial packet of node 0 of the reading type but another payload is no reading either.
  KES_Msg other = counter(KES_UART_ADDR, 7, AM_QUORLMSG);
  lumetra::Reading r;
  EXPECT_FALSE(lumetra::decode_reading(serial(0, 0, other), r));

  lumetra::DeliverySummary summary;
  for (const auto& m : run) summary.saw(m.header.time);
  EXPECT_NE(summary.text("end of simulation", false).find("No readings were delivered at the base station."),
            std::string::npos);
}

TEST(LumetraAnyImage, TheBridgeLogsUnknownPacketsWithTypeAndBytesAndShowsTheLeds) {
  lumetra::NetworkView view;
  for (const auto& m : blink_run()) view.apply(m);
  EXPECT_EQ(view.mote(1).leds, 0b001);
  EXPECT_EQ(view.mote(2).leds, 0b110);
  lumetra::Cursor c;
  json j = json::object();
  view.update(c, true, false, j);
  std::vector<json> packets;
  for (const json& e : j["log"]) {
    if (e["kind"] == "radio" || e["kind"] == "serial") packets.push_back(e);
  }
  ASSERT_EQ(packets.size(), 2u) << j["log"].dump();
  EXPECT_EQ(packets[0]["text"], "packet of type 42 to all, 2 bytes: 02 01");
  EXPECT_EQ(packets[1]["text"], "packet of type 42 to serial, 2 bytes: 02 01");
  EXPECT_EQ(packets[0]["fields"],
            (json{{"addr", 65535}, {"type", 42}, {"group", 125}, {"length", 2}, {"am", "other"}, {"data", "02 01"}}));
  // No bytes: nothing after the length.
  KES_Msg empty = counter(7, 0);
  empty.length = 0;
  EXPECT_EQ(lumetra::packet_summary(lumetra::decode_packet(empty)), "packet of type 42 to 7, 0 bytes");
  // A length above 29 shows the 29 bytes there are.
  KES_Msg big = counter(7, 0);
  big.length = 200;
  for (int i = 0; i < DATA_LENGTH; ++i) big.data[i] = static_cast<int8_t>(i);
  const std::string text = lumetra::packet_summary(lumetra::decode_packet(big));
  EXPECT_EQ(text.rfind("packet of type 42 to 7, 200 bytes: 00 01 02 ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 6), " 1b 1c") << text;
  EXPECT_EQ(text.size(), std::string("packet of type 42 to 7, 200 bytes: ").size() + 29 * 3 - 1);
}

TEST(LumetraAnyImage, PcapCapturesUnknownPacketsWholeWithTheirType) {
  const std::vector<lumetra::EventMessage> run = blink_run();
  std::vector<uint8_t> record;
  ASSERT_TRUE(lumetra::pcap_record_of(run[4], false, record));
  ASSERT_EQ(record.size(), lumetra::kPcapRecordHeaderLength + lumetra::kPcapPacketLength);
  const uint8_t* packet = record.data() + lumetra::kPcapRecordHeaderLength;
  EXPECT_EQ(packet[1], static_cast<uint8_t>(lumetra::PcapKind::Radio));
  EXPECT_EQ(packet[12 + 2], kCounterType);  // the record's type, after the 12-byte header and addr
  EXPECT_EQ(packet[12 + 4], 2);             // length
  EXPECT_EQ(packet[12 + 5], 0x02);
  EXPECT_EQ(packet[12 + 6], 0x01);
  ASSERT_TRUE(lumetra::pcap_record_of(run[7], true, record));
  EXPECT_EQ(record[lumetra::kPcapRecordHeaderLength + 1], static_cast<uint8_t>(lumetra::PcapKind::Serial));
  EXPECT_FALSE(lumetra::pcap_record_of(run[3], true, record)) << "LED events are no packets";
}

TEST(LumetraAnyImage, EnergyComesFromThePowerLinesAndLedsAlone) {
  const lumetra::EnergyModel model = lumetra::EnergyModel::parse(lumetra::EnergyModel::default_text(), "model");
  lumetra::EnergyAccount with_packets(model);
  lumetra::EnergyAccount without(model);
  for (const auto& m : blink_run()) {
    with_packets.add_event(m);
    const uint16_t t = m.header.msgType;
    if (t != AM_RADIOMSGSENTEVENT && t != AM_UARTMSGSENTEVENT) without.add_event(m);
  }
  EXPECT_EQ(with_packets.power_lines(), 4u);
  EXPECT_EQ(with_packets.table(), without.table());
  const std::vector<lumetra::EnergyAccount::Figures> f = with_packets.figures();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_GT(f[1].radio_tx_J, 0);
  EXPECT_GT(f[2].leds_J + f[1].leds_J, 0) << "the LED events light LEDs";
}

TEST(LumetraAnyImage, StatsOfARunWithoutReadingsSayItInOneLine) {
  lumetra::RunStats s;
  s.set_source("recording blink.rec");
  for (const auto& m : blink_run()) s.add(m);
  EXPECT_FALSE(s.saw_readings());
  const std::string no_readings = std::string(lumetra::RunStats::kNoReadings) + "\n";
  EXPECT_EQ(no_readings,
            "no sensing readings in this run: no mote sent a reading (a packet of active-message type 17)\n");
  for (const std::string& table : {s.table(), s.links_table()}) {
    ASSERT_GE(table.size(), no_readings.size());
    EXPECT_EQ(table.rfind("Source: recording blink.rec", 0), 0u) << table;
    EXPECT_EQ(table.substr(table.size() - no_readings.size()), no_readings) << table;
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
  }
  // CSV and JSON keep their rows for the scripts that read them.
  EXPECT_NE(s.csv().find("\n1,0,0,,0,"), std::string::npos) << s.csv();
  EXPECT_EQ(json::parse(s.json())["motes"].size(), 3u);

  // One reading anywhere makes the usual table, even outside the window.
  lumetra::RunStats one;
  one.set_window(100.0, std::nullopt);
  for (const auto& m : blink_run()) one.add(m);
  one.add(radio(1, kSecond, reading(1, 1, 0, 1, 1, 500, 0)));
  EXPECT_TRUE(one.saw_readings());
  EXPECT_EQ(one.table().find(lumetra::RunStats::kNoReadings), std::string::npos);
  EXPECT_NE(one.table().find("  mote  generated"), std::string::npos);
}

}  // namespace
