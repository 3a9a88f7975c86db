// The browser bridge's view of the network, fed with constructed events: the
// motes' states and places in the routing tree, readings sent and delivered,
// the updates a browser gets (only what changed since its cursor), the
// decoding of packet records that are too short for what their type
// promises, and the connectivity and positions files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "types/sensing_messages.h"
#include "lib/Broadcast/BcastM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_format.h"
#include "tools/lumetra/lumetra_network.h"
#include "tools/lumetra/lumetra_packet.h"
#include "tools/lumetra/lumetra_topology.h"
#include "tests/unit/lumetra/lumetra_events.h"

namespace {

using lumetra::MoteState;
using lumetra::NetworkView;
using nlohmann::json;

using namespace lumetra_events;

// Feeds made-up simulator events into a NetworkView and checks both the motes' states and the JSON
// updates meant for a browser. The fixture's view starts with a run of five motes, and its
// `cursor` remembers what one browser has been sent. full() uses a throwaway cursor and so leaves
// that memory alone, while delta() moves it on and expects that a first update has already gone
// through it. The tests without the fixture call the packet decoder and the readers of link and
// position files directly.
class LumetraNetwork : public ::testing::Test {
 protected:
  void SetUp() override { view.apply(start_up(5)); }

  json full() {
    lumetra::Cursor c;
    json j = json::object();
    EXPECT_TRUE(view.update(c, true, true, j));
    return j;
  }
  // Fails on a cursor that has had no update yet, since such a cursor gets a full one; tests
  // therefore call view.update(cursor, ...) once before.
  json delta() {
    json j = json::object();
    EXPECT_FALSE(view.update(cursor, false, true, j));
    return j;
  }
  // Keeps the order of the update, so comparisons with a list check the order of the motes as
  // well.
  std::vector<int> ids(const json& update) {
    std::vector<int> r;
    for (const json& m : update["motes"]) r.push_back(m["id"].get<int>());
    return r;
  }

  NetworkView view;
  lumetra::Cursor cursor;
};

}  // namespace

// Checks the state right after SetUp, when the start-up event is the sole one applied.
TEST_F(LumetraNetwork, StartUpEventCreatesBootingMotesWithTheRootAtTheSerialPort) {
  EXPECT_TRUE(view.started());
  EXPECT_EQ(view.events(), 1u);
  const json j = full();
  EXPECT_EQ(j["motes_count"], 5);
  EXPECT_EQ(j["radio"], json("lossy"));
  // start_up sends a rate of 2500, which the view shows divided by 1000.
  EXPECT_EQ(j["rate"], 2.5);
  ASSERT_EQ(ids(j), (std::vector<int>{0, 1, 2, 3, 4}));
  // 126 is the serial port's address, KES_UART_ADDR: the root has its place from the beginning,
  // while the other motes have null until a packet tells theirs.
  EXPECT_EQ(j["motes"][0]["parent"], 126);
  EXPECT_EQ(j["motes"][0]["hops"], 0);
  for (const json& m : j["motes"]) {
    EXPECT_EQ(m["state"], json("booting")) << m;
    EXPECT_EQ(m["leds"], json({false, false, false})) << m;
    EXPECT_EQ(m["sent"], 0) << m;
    EXPECT_EQ(m["delivered"], 0) << m;
    EXPECT_TRUE(m["last_reading"].is_null()) << m;
    EXPECT_TRUE(m["light"].is_null()) << m;
    if (m["id"] != 0) {
      EXPECT_TRUE(m["parent"].is_null()) << m;
      EXPECT_TRUE(m["hops"].is_null()) << m;
    }
  }
  EXPECT_TRUE(j["log"].empty()) << "the start-up event is no log entry";

  // Before any start-up event there is nothing to show.
  NetworkView waiting;
  // Without a run the update still has its fields, with a count of 0 and nulls, so a reader need
  // not treat this case apart.
  lumetra::Cursor c;
  json w = json::object();
  waiting.update(c, true, true, w);
  EXPECT_EQ(w["motes_count"], 0);
  EXPECT_TRUE(w["radio"].is_null());
  EXPECT_TRUE(w["rate"].is_null());
}

// Goes through the packets that can place a mote: its route updates, its own readings and those it
// forwards. The latest one decides.
TEST_F(LumetraNetwork, RouteUpdatesAndOwnReadingsPlaceAMoteInTheTree) {
  view.apply(radio(3, 100, route_update(3, 2, 2, 1, {{2, 200}, {4, 90}})));
  EXPECT_EQ(view.mote(3).state, MoteState::On) << "its first packet ends the boot";
  EXPECT_EQ(view.mote(3).parent, 2);
  EXPECT_EQ(view.mote(3).hops, 2);

  // Its own readings tell the next hop they go to.
  view.apply(radio(3, 200, reading(3, 3, 1, 5, 2, 400, 1)));
  // The route update had said 2; the address of the later reading, 1, takes over.
  EXPECT_EQ(view.mote(3).parent, 1);
  // A reading forwarded by mote 3 for mote 4 tells mote 3's own hop as well.
  view.apply(radio(3, 250, reading(3, 4, 2, 9, 2, 401, 3)));
  EXPECT_EQ(view.mote(3).parent, 2);
  // The reading holds a parent field of 3, yet it was mote 3 that sent the packet, so only mote
  // 3's place may be taken from it.
  EXPECT_EQ(view.mote(4).parent, -1) << "the forwarder's packet says nothing about the origin's place";

  // The packet still names 2 as parent, but the hop count of 255 overrides that.
  view.apply(radio(3, 300, route_update(3, 255, 2, 2)));
  EXPECT_EQ(view.mote(3).parent, -1) << "hop count 255: no parent";
  EXPECT_EQ(view.mote(3).hops, -1);
  EXPECT_EQ(view.mote(3).state, MoteState::On);

  // The root stays at its serial port whatever it advertises.
  view.apply(radio(0, 500, route_update(0, 255, 0, 1)));
  EXPECT_EQ(view.mote(0).parent, KES_UART_ADDR);
  EXPECT_EQ(view.mote(0).hops, 0);

  const json j = full();
  EXPECT_TRUE(j["motes"][3]["parent"].is_null());
  EXPECT_EQ(j["motes"][0]["state"], json("on"));
}

// The origin and the sequence number together identify a reading: three packets with number 7 are
// one reading, and number 8 is the next.
TEST_F(LumetraNetwork, OwnReadingsCountOnceHoweverOftenTheyAreRetransmitted) {
  view.apply(radio(3, 100, reading(3, 3, 2, 7, 2, 512, 2)));
  view.apply(radio(3, 110, reading(3, 3, 2, 7, 2, 512, 2)));  // no acknowledgement came: again
  view.apply(radio(3, 120, reading(3, 3, 2, 7, 2, 512, 2)));
  EXPECT_EQ(view.mote(3).sent, 1u);
  view.apply(radio(3, 200, reading(3, 3, 2, 8, 2, 513, 2)));
  EXPECT_EQ(view.mote(3).sent, 2u);
  // Forwarding mote 3's reading is no reading of mote 2's, nor a second one
  // of mote 3.
  view.apply(radio(2, 210, reading(2, 3, 0, 8, 1, 513, 2)));
  EXPECT_EQ(view.mote(2).sent, 0u);
  EXPECT_EQ(view.mote(3).sent, 2u);
  EXPECT_EQ(view.mote(3).delivered, 0u) << "delivered only at the root's serial port";
}

// Counts deliveries per origin and minute of simulated time. The minute is the time divided by 60
// s, so 61 s and 62 s fall into minute 1 and 150 s into minute 2.
TEST_F(LumetraNetwork, ReadingsAtTheRootsSerialPortCountAsDeliveredPerMinute) {
  view.apply(serial(0, 61 * kSecond, reading(2, 3, KES_UART_ADDR, 7, 1, 512, 2)));
  view.apply(serial(0, 62 * kSecond, reading(2, 3, KES_UART_ADDR, 8, 1, 600, 2)));
  view.apply(serial(0, 150 * kSecond, reading(2, 3, KES_UART_ADDR, 9, 1, 700, 2)));
  // Not at the root: no delivery.
  view.apply(serial(1, 151 * kSecond, reading(1, 1, KES_UART_ADDR, 1, 1, 5, 0)));
  // The root's own reading is sent and delivered at once.
  view.apply(serial(0, 152 * kSecond, reading(0, 0, KES_UART_ADDR, 1, 0, 42, KES_UART_ADDR)));

  const lumetra::MoteView& m3 = view.mote(3);
  EXPECT_EQ(m3.delivered, 3u);
  // Mote 3's own radio packets were not shown to the view, and a delivery does not count as a
  // sending.
  EXPECT_EQ(m3.sent, 0u);
  EXPECT_EQ(m3.last_reading, 700);
  EXPECT_EQ(m3.last_reading_time, 150 * kSecond);
  EXPECT_EQ(view.mote(1).delivered, 0u);
  // The root's readings do not go over the radio, so its serial packet has to count as both sent
  // and delivered.
  EXPECT_EQ(view.mote(0).sent, 1u);
  EXPECT_EQ(view.mote(0).delivered, 1u);
  EXPECT_EQ(view.mote(0).state, MoteState::On);

  const json j = full();
  EXPECT_EQ(j["delivery"]["first_minute"], 0);
  // One number per minute from first_minute on: {0, 2, 1} is none in minute 0, two in minute 1,
  // one in minute 2. Mote 1 has no row, because its serial packet did not come from the root.
  EXPECT_EQ(j["delivery"]["counts"], json({{"0", {0, 0, 1}}, {"3", {0, 2, 1}}}));
  EXPECT_EQ(j["motes"][3]["last_reading"], 700);
  EXPECT_EQ(j["motes"][3]["last_reading_time"], 150 * kSecond);

  // 40 minutes on, the counts cover the last 30 minutes only.
  view.apply(serial(0, 40 * 60 * kSecond, reading(2, 3, KES_UART_ADDR, 10, 1, 1, 2)));
  const json later = full();
  // The newest delivery is in minute 40, and 30 minutes ending there begin with 40 - 29 = 11. The
  // earlier deliveries in minutes 1 and 2 have dropped out.
  EXPECT_EQ(later["delivery"]["first_minute"], 11);
  const json& row = later["delivery"]["counts"]["3"];
  ASSERT_EQ(row.size(), 30u);
  EXPECT_EQ(row.back(), 1);
  EXPECT_EQ(row.front(), 0);
}

// The view learns of sleep and wake-up from the command floods that a mote passes on, not from a
// report of the mote itself.
TEST_F(LumetraNetwork, ASleepFloodAMoteForwardsPutsItToSleepUntilAWakeup) {
  view.apply(radio(2, 100, flood(QUORL_TYPE_SLEEP, 4)));
  EXPECT_EQ(view.mote(2).state, MoteState::Asleep);
  // Asleep, it still forwards route updates: that does not wake it.
  view.apply(radio(2, 200, route_update(2, 1, 0, 3)));
  EXPECT_EQ(view.mote(2).state, MoteState::Asleep);
  // A flood with another command must leave the state alone too; only the wake-up below ends the
  // sleep.
  view.apply(radio(2, 300, flood(QUORL_TYPE_SETRATE, 5, 4096)));
  EXPECT_EQ(view.mote(2).state, MoteState::Asleep);
  view.apply(radio(2, 400, flood(QUORL_TYPE_WAKEUP, 6)));
  EXPECT_EQ(view.mote(2).state, MoteState::On);

  // The bridge's own changes: off stays off without packets; on boots again
  // with no parent.
  view.set_power(2, false);
  EXPECT_EQ(view.mote(2).state, MoteState::Off);
  view.set_power(2, true);
  EXPECT_EQ(view.mote(2).state, MoteState::Booting);
  EXPECT_EQ(view.mote(2).parent, -1);
}

// Follows a single cursor through a first update, small changes, an empty update, an overflow of
// the log and a new run.
TEST_F(LumetraNetwork, DeltasCarryOnlyWhatChangedSinceTheCursor) {
  view.apply(debug(1, 10, "before the first update"));
  json first = json::object();
  EXPECT_TRUE(view.update(cursor, false, true, first)) << "a fresh cursor gets everything";
  EXPECT_EQ(first["motes"].size(), 5u);

  view.apply(leds(2, 100, true, false, true));
  view.apply(radio(3, 200, route_update(3, 1, 0, 1)));
  view.apply(serial(0, 300, reading(1, 4, KES_UART_ADDR, 2, 1, 99, 1)));
  json d = delta();
  // Mote 2 changed its LEDs, mote 3 its route, and mote 4 had a reading delivered. Motes 0 and 1,
  // which merely carried that reading, are absent.
  EXPECT_EQ(ids(d), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(d["motes"][0]["leds"], json({true, false, true}));
  ASSERT_EQ(d["log"].size(), 3u);
  EXPECT_EQ(d["log"][0]["seq"], 2) << "entry 1 was sent before";
  EXPECT_EQ(d["log"][0]["kind"], json("leds"));
  EXPECT_EQ(d["log"][1]["kind"], json("radio"));
  EXPECT_EQ(d["log"][1]["fields"]["am"], json("route"));
  EXPECT_EQ(d["log"][1]["fields"]["parent"], 0);
  EXPECT_EQ(d["log"][2]["kind"], json("serial"));
  EXPECT_EQ(d["log"][2]["fields"]["value"], 99);
  EXPECT_EQ(d["log"][2]["time_text"], lumetra::format_time(300));
  // Flashes are the packets to animate, radio and serial; the LED event gives none. 65535 is the
  // broadcast address, to which route updates go.
  EXPECT_EQ(d["flashes"], json::parse(R"([{"mote":3,"kind":"radio","type":250,"to":65535},
                                          {"mote":0,"kind":"serial","type":17,"to":126}])"));
  EXPECT_TRUE(d.contains("delivery"));
  EXPECT_FALSE(d.contains("log_dropped"));

  // Nothing new: an empty delta, without the deliveries that did not change.
  d = delta();
  EXPECT_TRUE(d["motes"].empty());
  EXPECT_TRUE(d["log"].empty());
  EXPECT_TRUE(d["flashes"].empty());
  EXPECT_FALSE(d.contains("delivery"));
  EXPECT_FALSE(d.contains("log_dropped"));

  // A flood of debug messages: the newest 200, and how many were left out.
  for (int i = 0; i < 600; ++i) view.apply(debug(1, 400 + i, ("line " + std::to_string(i)).c_str()));
  // Of the 600 new entries, 400 to 599 are sent and the 400 older ones are just counted.
  d = delta();
  EXPECT_EQ(ids(d), std::vector<int>{}) << "debug messages change no mote";
  ASSERT_EQ(d["log"].size(), NetworkView::kLogPerUpdate);
  EXPECT_EQ(d["log"].back()["text"], json("line 599"));
  EXPECT_EQ(d["log"].front()["text"], json("line 400"));
  EXPECT_EQ(d["log_dropped"], 400);
  // The cursor moves past the dropped entries as well, or the next update would bring them up
  // again.
  EXPECT_TRUE(delta()["log"].empty()) << "what was left out is not sent later";
  // A full update holds the last 500 entries.
  const json f = full();
  ASSERT_EQ(f["log"].size(), NetworkView::kFullLog);
  EXPECT_EQ(f["log"].front()["text"], json("line 100"));
  EXPECT_EQ(f["log"].back()["text"], json("line 599"));
  EXPECT_FALSE(f.contains("log_dropped"));
  EXPECT_TRUE(f["flashes"].empty());

  // A new run: the next update to this cursor is full, with the new motes.
  view.apply(start_up(3, 0));
  json n = json::object();
  // The caller did not ask for a full update; the cursor belongs to the run before, and a delta
  // against other motes would make no sense.
  EXPECT_TRUE(view.update(cursor, false, true, n));
  EXPECT_EQ(n["motes_count"], 3);
  EXPECT_EQ(ids(n), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(n["motes"][2]["state"], json("booting"));
  EXPECT_TRUE(n.contains("delivery"));
  EXPECT_EQ(view.events(), 1u) << "events count from the run's start-up event";
  EXPECT_FALSE(view.update(cursor, false, true, n));
}

// The fate of a reading is judged from later packets: a mote that sends a newer reading can no
// longer be holding the older one.
TEST_F(LumetraNetwork, LinksCarryTheirReadingsAndEveryLossIsADropOnce) {
  json first = json::object();
  // Uses up the full update, so that the delta below covers just the packets of this test.
  view.update(cursor, false, true, first);
  // Mote 3's reading reaches mote 1 (acknowledged), which never passes it on:
  // it dies at mote 1 when mote 1 sends one of its own. Mote 4's reading to
  // mote 2 is not acknowledged, and mote 2 sends a later one: lost on the link.
  // Mote 2 has no parent at first: its own reading is a broadcast, and once
  // sent it shows that mote 4's was lost.
  KES_Msg taken = reading(3, 3, 1, 1, 2, 500, 1);
  // Marks the packet as received by mote 1. From here on a loss is mote 1's and not the link's.
  taken.ack = 1;
  view.apply(adc(3, 10, 1, 500));
  view.apply(radio(3, 20, taken));
  view.apply(adc(4, 30, 1, 600));
  view.apply(radio(4, 40, reading(4, 4, 2, 1, 2, 600, 2)));
  view.apply(adc(2, 45, 1, 300));
  view.apply(radio(2, 47, reading(2, 2, KES_BCAST_ADDR, 1, 255, 300, 65535)));
  view.apply(adc(1, 50, 1, 700));
  view.apply(radio(1, 60, reading(1, 1, 0, 1, 1, 700, 0)));
  view.apply(adc(2, 70, 1, 800));
  view.apply(radio(2, 80, reading(2, 2, 0, 2, 1, 800, 0)));
  const json d = delta();
  // The order is that in which the losses became known: mote 2's sending at 47 settles mote 4's
  // reading and its own, and mote 1's at 60 settles mote 3's.
  EXPECT_EQ(d["drops"], json::parse(R"([{"from":4,"to":2,"kind":"link"},
                                        {"from":2,"to":65535,"kind":"no_parent"},
                                        {"from":3,"to":1,"kind":"not_passed_on"}])"));
  // [from, to, sent, handed over, lost, died at next hop]
  json links = d["links"];
  // Sorted so that the comparison does not depend on the order in which the view lists its links.
  std::sort(links.begin(), links.end());
  // The readings sent to mote 0 are neither handed over nor lost yet: they were not acknowledged,
  // but no later packet has settled them. The broadcast to 65535 counts as lost at once.
  EXPECT_EQ(links, json::parse("[[1,0,1,0,0,0],[2,0,1,0,0,0],[2,65535,1,0,1,0],[3,1,1,1,0,1],[4,2,1,0,1,0]]"));
  json motes = json::object();
  for (const json& m : d["motes"]) motes[std::to_string(m["id"].get<int>())] = m;
  // Charged to mote 1, which had taken the reading, and not to its origin, mote 3.
  EXPECT_EQ(motes["1"]["not_passed_on"], 1);
  EXPECT_EQ(motes["2"]["no_parent"], 1);
  EXPECT_EQ(motes["2"]["not_passed_on"], 0);

  const json again = delta();
  EXPECT_TRUE(again["drops"].empty()) << "a drop is sent once";
  EXPECT_TRUE(again["links"].empty()) << "links that did not change are not sent again";
  EXPECT_EQ(full()["links"].size(), 5u) << "a full update has every link";
}

// Shows that the decoder goes by the announced length and not by what happens to stand in the data
// bytes.
TEST(LumetraPacket, RecordsAreReadOnlyAsFarAsTheirLengthAnnounces) {
  // Every record below carries a complete packet in its 29 data bytes; only
  // `length` says how much of it was sent.
  KES_Msg full_reading = reading(3, 3, 2, 7, 2, 512, 2);
  KES_Msg full_route = route_update(3, 2, 2, 1, {{1, 10}, {2, 20}, {4, 40}});
  KES_Msg full_flood = flood(QUORL_TYPE_SETRATE, 4, 0x01020304);
  // Works on a copy and changes nothing but the length, so the bytes beyond it stay in place and
  // would betray a decoder that read too far.
  const auto with_length = [](KES_Msg m, uint8_t length) {
    m.length = length;
    return m;
  };
  // For the flood cut to 5 bytes: two of sequence number, one of command and the two low bytes of
  // 0x01020304, which come first, so the argument is 0x0304. Packets too short for their fixed
  // fields become Other, while a partial estimate is left out and the whole ones before it are
  // kept.
  const struct {
    const char* what;
    KES_Msg rec;
    lumetra::PacketKind kind;
    size_t estimates;
    uint32_t argument;
  } cases[] = {
      {"whole reading", full_reading, lumetra::PacketKind::Reading, 0, 0},
      {"reading one byte short", with_length(full_reading, 13), lumetra::PacketKind::Other, 0, 0},
      {"reading without its header", with_length(full_reading, 6), lumetra::PacketKind::Other, 0, 0},
      {"reading longer than a record", with_length(full_reading, 255), lumetra::PacketKind::Reading, 0, 0},
      {"route with 3 estimates", full_route, lumetra::PacketKind::Route, 3, 0},
      {"route cut inside its third estimate", with_length(full_route, 18), lumetra::PacketKind::Route, 2, 0},
      {"route without its parent", with_length(full_route, 9), lumetra::PacketKind::Other, 0, 0},
      {"flood with its argument", full_flood, lumetra::PacketKind::Command, 0, 0x01020304},
      {"flood cut inside its argument", with_length(full_flood, 5), lumetra::PacketKind::Command, 0, 0x0304},
      {"flood without its command", with_length(full_flood, 2), lumetra::PacketKind::Other, 0, 0},
  };
  for (const auto& c : cases) {
    const lumetra::DecodedPacket p = lumetra::decode_packet(c.rec);
    EXPECT_EQ(p.kind, c.kind) << c.what;
    EXPECT_EQ(p.estimates.size(), c.estimates) << c.what;
    EXPECT_EQ(p.argument, c.argument) << c.what;
    // The length is reported as announced, even the 255 that exceeds a record.
    EXPECT_EQ(p.length, c.rec.length) << c.what;
  }
  // A count of estimates beyond the record reads no further than its data.
  KES_Msg lying = with_length(full_route, 255);
  multihop::set_route_estEntries(&lying, 255);
  EXPECT_EQ(lumetra::decode_packet(lying).estimates.size(), static_cast<size_t>(multihop::ROUTE_MAX_EST_ENTRIES));

  // A reading too short is logged as a packet of its type, with its length and bytes.
  NetworkView view;
  view.apply(start_up(4));
  view.apply(radio(3, 10, with_length(full_reading, 13)));
  // A packet that cannot be decoded must not count as a reading or place its sender, even though
  // its type says that it is one.
  EXPECT_EQ(view.mote(3).sent, 0u);
  EXPECT_EQ(view.mote(3).parent, -1);
  lumetra::Cursor c;
  json j = json::object();
  view.update(c, true, false, j);
  ASSERT_EQ(j["log"].size(), 1u);
  EXPECT_EQ(j["log"][0]["fields"]["am"], json("other"));
  EXPECT_EQ(j["log"][0]["fields"]["length"], 13);
  // 13 of the 14 bytes, numbers low byte first: source 3, origin 3, sequence number 7 and 2 hops,
  // then the type, the value 512 as 00 02, the parent 2 and half of the origin.
  EXPECT_EQ(j["log"][0]["fields"]["data"], json("03 00 03 00 07 00 02 00 00 02 02 00 03"));
  EXPECT_EQ(j["log"][0]["text"], json("packet of type 17 to 2, 13 bytes: 03 00 03 00 07 00 02 00 00 02 02 00 03"));
}

namespace {

// Turns the outcome into text, so that an error that fails to appear shows up as an unequal
// string. Exceptions of other types are not caught and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lumetra::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(LumetraTopology, ReadsLinksAndPositionsAndNamesTheFirstBadLine) {
  // Also has blanks around the numbers and a carriage return before the newline, as files from
  // Windows do.
  const auto links = lumetra::parse_topology("# a chain\n0:1:0.0\n\n  1 : 0 : 0.25 \r\n2:2:0.5\n3:999:1\n", "t.nss");
  ASSERT_EQ(links.size(), 3u) << "the link of mote 2 to itself is skipped";
  EXPECT_EQ(links[0].from, 0);
  EXPECT_EQ(links[0].to, 1);
  EXPECT_EQ(links[0].loss, 0.0);
  EXPECT_EQ(links[1].from, 1);
  EXPECT_EQ(links[1].to, 0);
  EXPECT_EQ(links[1].loss, 0.25);
  EXPECT_EQ(links[2].to, 999);
  EXPECT_EQ(links[2].loss, 1.0);
  // An empty file is a network without links and not an error.
  EXPECT_TRUE(lumetra::parse_topology("", "t.nss").empty());

  const auto positions = lumetra::parse_positions("1.5,2\n# mote 1\n\n -3 , 4e1\n0,0", "p.pos");
  // A position belongs to a mote by its place among the data lines; the comment and the blank line
  // take up no number, so -3,40 is entry 1. The last line needs no newline.
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[0].x, 1.5);
  EXPECT_EQ(positions[0].y, 2.0);
  EXPECT_EQ(positions[1].x, -3.0);
  EXPECT_EQ(positions[1].y, 40.0);

  const struct {
    bool positions;
    const char* text;
    const char* error;
  } bad[] = {
      {false, "0:1\n", "t.nss line 1: expected sender:receiver:loss"},
      {false, "# c\n\n0:1:0\n0 1 0\n", "t.nss line 4: expected sender:receiver:loss"},
      {false, "0:1000:0\n", "t.nss line 1: mote numbers must be from 0 to 999"},
      {false, "-1:0:0\n", "t.nss line 1: mote numbers must be from 0 to 999"},
      {false, "0:x:0\n", "t.nss line 1: mote numbers must be from 0 to 999"},
      {false, "0:1:1.5\n", "t.nss line 1: the loss must be a number from 0 to 1"},
      {false, "0:1:-0.1\n", "t.nss line 1: the loss must be a number from 0 to 1"},
      {false, "0:1:\n", "t.nss line 1: the loss must be a number from 0 to 1"},
      {false, "0:1:0.5x\n", "t.nss line 1: the loss must be a number from 0 to 1"},
      {false, "0:1:nan\n", "t.nss line 1: the loss must be a number from 0 to 1"},
      {true, "1,2\n3\n", "p.pos line 2: expected x,y (two numbers)"},
      {true, "1,\n", "p.pos line 1: expected x,y (two numbers)"},
      {true, "a,b\n", "p.pos line 1: expected x,y (two numbers)"},
      {true, "1,2,3\n", "p.pos line 1: expected x,y (two numbers)"},
      {true, "inf,2\n", "p.pos line 1: expected x,y (two numbers)"},
  };
  for (const auto& c : bad) {
    const std::string error = error_of([&] {
      if (c.positions) {
        (void)lumetra::parse_positions(c.text, "p.pos");
      } else {
        (void)lumetra::parse_topology(c.text, "t.nss");
      }
    });
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Looks for just the path, leaving the rest of the message open.
  EXPECT_NE(error_of([] { (void)lumetra::read_topology("/nonexistent/t.nss"); }).find("/nonexistent/t.nss"),
            std::string::npos);
}

// Both a fresh cursor and one from the old run are tried, since an entry left over could reach a
// browser by either way.
TEST_F(LumetraNetwork, ANewRunShowsNoneOfTheLogAndPacketsOfTheRunBefore) {
  view.apply(debug(1, 10, "old run"));
  view.apply(radio(2, 20, route_update(2, 1, 0, 1)));
  json first = json::object();
  EXPECT_TRUE(view.update(cursor, false, true, first));
  // Still waiting for this cursor when the new run starts; it has to vanish without being counted
  // in log_dropped.
  view.apply(debug(1, 30, "old run, not yet sent"));

  view.apply(start_up(3, 0));
  json full_now = full();
  EXPECT_TRUE(full_now["log"].empty()) << full_now["log"].dump();
  json n = json::object();
  EXPECT_TRUE(view.update(cursor, false, true, n));
  EXPECT_TRUE(n["log"].empty()) << n["log"].dump();
  EXPECT_FALSE(n.contains("log_dropped"));

  view.apply(debug(2, 40, "new run"));
  view.apply(radio(1, 50, route_update(1, 1, 0, 1)));
  const json d = delta();
  ASSERT_EQ(d["log"].size(), 2u);
  EXPECT_EQ(d["log"][0]["text"], json("new run"));
  EXPECT_FALSE(d.contains("log_dropped"));
  // The route update alone makes a flash; the debug message is no packet.
  EXPECT_EQ(d["flashes"].size(), 1u);
  full_now = full();
  ASSERT_EQ(full_now["log"].size(), 2u);
  EXPECT_EQ(full_now["log"][0]["text"], json("new run"));
}

TEST_F(LumetraNetwork, AMoteTurnedOffLosesItsParentAndTheRootKeepsItsSerialPort) {
  view.apply(radio(3, 100, route_update(3, 2, 1, 1)));
  ASSERT_EQ(view.mote(3).parent, 1);
  json first = json::object();
  view.update(cursor, false, true, first);
  view.set_power(3, false);
  EXPECT_EQ(view.mote(3).parent, -1);
  EXPECT_EQ(view.mote(3).hops, -1);
  const json d = delta();
  // Turning a mote off is a change like those made by events and has to reach browsers in the next
  // delta.
  ASSERT_EQ(ids(d), std::vector<int>{3});
  EXPECT_TRUE(d["motes"][0]["parent"].is_null());
  EXPECT_EQ(d["motes"][0]["state"], json("off"));
  view.set_power(0, false);
  // The root's place is fixed and survives the loss of power that clears another mote's parent.
  EXPECT_EQ(view.mote(0).parent, KES_UART_ADDR);
}

// Lets a caller send deliveries less often than the rest: the third argument of update says
// whether they may go out this time.
TEST_F(LumetraNetwork, DeliveriesNotYetSentArePending) {
  json first = json::object();
  view.update(cursor, false, true, first);
  EXPECT_FALSE(view.delivery_pending(cursor));
  view.apply(serial(0, 61 * kSecond, reading(2, 3, KES_UART_ADDR, 7, 1, 512, 2)));
  EXPECT_TRUE(view.delivery_pending(cursor));
  json d = json::object();
  // Moves the cursor on for everything else but leaves its mark for deliveries, so that the count
  // held back is not lost.
  view.update(cursor, false, false, d);
  EXPECT_FALSE(d.contains("delivery"));
  EXPECT_TRUE(view.delivery_pending(cursor)) << "held back, still pending";
  view.update(cursor, false, true, d);
  EXPECT_TRUE(d.contains("delivery"));
  EXPECT_FALSE(view.delivery_pending(cursor));
}
