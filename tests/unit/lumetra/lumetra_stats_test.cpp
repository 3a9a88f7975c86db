// The results of `lumetra stats` for constructed runs: readings followed from
// their conversion to node 0's serial port in the order the simulator reports
// them (node 0 often hands a reading on before the sends that brought it are
// reported), several readings with one payload in flight, readings lost on
// the way, loops, retransmissions and duplicates, parent changes, unmatched
// arrivals, the time window, the quantiles, and the CSV and JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/lumetra/lumetra_events.h"
#include "tools/lumetra/lumetra_stats.h"

namespace {

using namespace lumetra_events;
using Figures = lumetra::RunStats::Figures;

// The cast drops any fraction of a tick. The same literal gives the same tick, which is why the
// loss times further down can be compared exactly while the latencies need a tolerance.
int64_t at(double seconds) { return static_cast<int64_t>(seconds * kSecond); }

// A light conversion of `mote`.
lumetra::EventMessage conv(uint16_t mote, double t, uint16_t value = 500) { return adc(mote, at(t), 1, value); }

// `sender` sends a reading of `origin` (value and the origin's parent) to `to`.
lumetra::EventMessage send(uint16_t sender, uint16_t origin, uint16_t to, int16_t seqno, double t,
                           uint16_t value = 500, uint16_t parent = 2) {
  // The sequence number belongs to this one transmission, not to the reading: each hop sends the
  // same payload under a number of its own. A reading that crosses two links therefore appears in
  // two calls with the same origin and value but different numbers, such as 1 from mote 4 and then
  // 30 from mote 2.
  return radio(sender, at(t), reading(sender, origin, to, seqno, 1, value, parent));
}

// Node 0 hands a reading to its serial port with the sequence number of the
// transmission that brought it.
lumetra::EventMessage arrive(double t, uint16_t origin, int16_t seqno, uint16_t value = 500, uint16_t parent = 2) {
  // For a reading that came by radio, seqno must equal that of the last hop's send() to node 0.
  // That number ties the arrival to one transmission when several readings with the same origin
  // and value are on their way.
  return serial(0, at(t), reading(0, origin, KES_UART_ADDR, seqno, 0, value, parent));
}

// What figures() must give for one mote of a case. The latencies are in seconds from conversion to
// arrival and stand in the order of the arrivals, so a later reading that overtakes an earlier one
// comes first. A reading of node 0 itself has 0 hops and one sent straight to node 0 has 1. A
// duplicate adds to duplicates alone, not to delivered or to the latencies.
struct Expected {
  uint16_t mote;
  uint64_t generated;
  uint64_t delivered;
  uint64_t duplicates;
  std::vector<double> latencies;
  std::vector<int> hops;
};

// The events are added in the order listed, which is part of the case: an arrival often stands
// before the send that explains it, although that send carries the later time. The motes list
// names just the motes whose figures are compared.
struct Case {
  const char* name;
  std::vector<lumetra::EventMessage> events;
  std::vector<Expected> motes;
};

TEST(LumetraStats, ReadingsAreFollowedHopByHopInTheOrderOfTheQueues) {
  // In the second case the conversion at 10.125 falls before the send at 10.2, so it is not
  // counted and three conversions make two readings, with latencies 10.21 - 10.0 = 0.21 and 10.28
  // - 10.25 = 0.03. In the third, the arrival at 140.03 has number 11, which belongs to the
  // reading taken at 140: the latency is 0.03 s, not the 100.03 s that the older, lost reading
  // would give.
  const std::vector<Case> cases = {
      {"two readings of one payload in flight through mote 2",
       {conv(4, 10.0), send(4, 4, 2, 1, 10.02), conv(4, 10.5), send(4, 4, 2, 2, 10.52), arrive(10.6, 4, 30),
        send(2, 4, 0, 30, 10.6001), arrive(10.7, 4, 31), send(2, 4, 0, 31, 10.7001)},
       {{4, 2, 2, 0, {0.6, 0.2}, {2, 2}}}},
      {"a conversion while the reading waits to be sent is discarded",
       {conv(1, 10.0, 600), conv(1, 10.125, 600), send(1, 1, 0, 5, 10.2, 600, 0), arrive(10.21, 1, 5, 600, 0),
        conv(1, 10.25, 600), arrive(10.28, 1, 6, 600, 0), send(1, 1, 0, 6, 10.2801, 600, 0)},
       {{1, 2, 2, 0, {0.21, 0.03}, {1, 1}}}},
      {"a reading lost on the last hop: the next one is the one that arrives",
       {conv(1, 40, 650), send(1, 1, 0, 10, 40.02, 650, 0), conv(1, 140, 650), arrive(140.03, 1, 11, 650, 0),
        send(1, 1, 0, 11, 140.04, 650, 0)},
       {{1, 2, 1, 0, {0.03}, {1}}}},
      {"a reading lost before mote 2, which then passes on a later packet of another origin",
       {conv(3, 10), send(3, 3, 2, 1, 10.02), conv(5, 11, 700), send(5, 5, 2, 1, 11.02, 700),
        arrive(11.1, 5, 20, 700), send(2, 5, 0, 20, 11.1001, 700), conv(3, 12), send(3, 3, 2, 2, 12.02),
        arrive(12.1, 3, 21), send(2, 3, 0, 21, 12.1001)},
       {{3, 2, 1, 0, {0.1}, {2}}, {5, 1, 1, 0, {0.1}, {2}}}},
      {"a reading lost before mote 2, which then sends one of its own taken later",
       {conv(3, 10), send(3, 3, 2, 1, 10.02), conv(2, 11, 800), send(2, 2, 0, 7, 11.02, 800, 0),
        arrive(11.03, 2, 7, 800, 0), conv(3, 12), send(3, 3, 2, 2, 12.02), arrive(12.1, 3, 8),
        send(2, 3, 0, 8, 12.1001)},
       {{3, 2, 1, 0, {0.1}, {2}}, {2, 1, 1, 0, {0.03}, {1}}}},
      // Mote 4 queues the first reading again behind the second.
      {"a loop: mote 4 gets the reading back from mote 2 and passes it on again",
       {conv(6, 10), send(6, 6, 4, 1, 10.02, 500, 4), conv(6, 10.5), send(6, 6, 4, 2, 10.52, 500, 4),
        send(4, 6, 2, 50, 10.55, 500, 4), send(2, 6, 4, 60, 10.58, 500, 4), arrive(10.61, 6, 51, 500, 4),
        send(4, 6, 0, 51, 10.6101, 500, 4), arrive(10.64, 6, 52, 500, 4), send(4, 6, 0, 52, 10.6401, 500, 4)},
       {{6, 2, 2, 0, {0.11, 0.64}, {3, 2}}}},
      {"a retransmission passed on twice arrives twice: one delivery, one duplicate",
       {conv(3, 10), send(3, 3, 2, 7, 10.02), send(3, 3, 2, 7, 10.03), arrive(10.05, 3, 40),
        send(2, 3, 0, 40, 10.0501), arrive(10.1, 3, 41), send(2, 3, 0, 41, 10.1001)},
       {{3, 1, 1, 1, {0.05}, {2}}}},
      {"mote 2 changes its parent between two readings of one payload; the first arrives last",
       {conv(3, 10), send(3, 3, 2, 1, 10.02), conv(3, 10.5), send(3, 3, 2, 2, 10.52), send(2, 3, 0, 30, 10.55),
        radio(2, at(10.57), route_update(2, 2, 4, 31)), send(2, 3, 4, 32, 10.6), arrive(10.65, 3, 80),
        send(4, 3, 0, 80, 10.6501), arrive(10.7, 3, 30)},
       {{3, 2, 2, 0, {0.15, 0.7}, {2, 3}}}},
      {"node 0's own reading waits behind others: its conversion, not the newest",
       {conv(0, 10, 700), conv(0, 10.1, 700), serial(0, at(10.15), reading(0, 0, KES_UART_ADDR, 1, 0, 700, 126)),
        conv(0, 10.2, 700), serial(0, at(10.21), reading(0, 0, KES_UART_ADDR, 2, 0, 700, 126))},
       {{0, 2, 2, 0, {0.15, 0.01}, {0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumetra::RunStats s;
    // Seven motes, numbered 0 to 6, cover the highest mote used in the table. The network's totals
    // follow the motes in figures(), so an Expected for mote 7 would silently be compared with the
    // totals; raise this number when a case needs more motes.
    s.add(start_up(7));
    for (const auto& e : c.events) s.add(e);
    const std::vector<Figures> f = s.figures();
    for (const Expected& x : c.motes) {
      SCOPED_TRACE("mote " + std::to_string(x.mote));
      const Figures& m = f.at(x.mote);
      EXPECT_EQ(m.generated, x.generated);
      EXPECT_EQ(m.delivered, x.delivered);
      EXPECT_EQ(m.duplicates, x.duplicates);
      // Each arrival in the table has a conversion among the events, so an unmatched one means
      // that the reading was lost track of on its way, even if the delivered count is right.
      EXPECT_EQ(m.unmatched, 0u);
      // Stops the test on a different length, because the loop below indexes both vectors with the
      // same i.
      ASSERT_EQ(m.latencies.size(), x.latencies.size());
      // The tolerance covers the rounding of the times but is far below the 0.0001 s between an
      // arrival and the send reported after it. Measuring to the send instead of the arrival would
      // therefore fail.
      for (size_t i = 0; i < x.latencies.size(); ++i) EXPECT_NEAR(m.latencies[i], x.latencies[i], 1e-6) << i;
      std::vector<int> hops = m.hops;
      EXPECT_EQ(hops, x.hops);
    }
  }
}

// An arrival that cannot be traced to a conversion still counts as delivered, and as unmatched
// too, but gives no latency and does not improve the delivery ratio.
TEST(LumetraStats, ArrivalsOfReadingsNotFollowedCountWithoutALatency) {
  lumetra::RunStats s;
  s.add(start_up(5));
  // Mote 4's reading was taken before the events began: its transmission
  // to node 0 never comes, or comes from a mote that holds nothing of it.
  s.add(arrive(21, 4, 3, 100));
  // Here the transmission with number 9 does follow, but nothing had brought a reading of mote 3
  // to mote 2, so there is no conversion to measure from.
  s.add(arrive(22, 3, 9, 100));
  s.add(send(2, 3, 0, 9, 22.0001, 100));
  // Node 0's own reading, and a reading of mote 2 that never arrives.
  s.add(conv(0, 22, 700));
  // Node 0's own reading goes from conversion to serial port without a radio transmission. Both
  // events have the time 22, so their order in the stream is what puts the conversion first.
  s.add(serial(0, at(22), reading(0, 0, KES_UART_ADDR, 1, 0, 700, KES_UART_ADDR)));
  s.add(conv(2, 23, 800));
  // No arrival follows this send: mote 2 ends with one reading generated and none delivered, which
  // is a ratio of 0 and not a missing ratio.
  s.add(send(2, 2, 0, 41, 23.02, 800, 0));

  const std::vector<Figures> f = s.figures();
  // Five motes and, as the last element, the network.
  ASSERT_EQ(f.size(), 6u);
  for (const int mote : {3, 4}) {
    SCOPED_TRACE(mote);
    EXPECT_EQ(f[mote].delivered, 1u);
    EXPECT_EQ(f[mote].unmatched, 1u);
    // A negative ratio stands for "not defined". It must stay distinct from the 0.0 of mote 2,
    // which did generate a reading and lost it.
    EXPECT_LT(f[mote].ratio(), 0) << "nothing generated: no ratio";
    EXPECT_TRUE(f[mote].latencies.empty());
  }
  EXPECT_EQ(f[0].generated, 1u);
  EXPECT_EQ(f[0].delivered, 1u);
  EXPECT_STREQ(f[0].role(), "base");
  EXPECT_STREQ(f[2].role(), "mote");
  EXPECT_EQ(f[2].generated, 1u);
  EXPECT_EQ(f[2].delivered, 0u);
  EXPECT_DOUBLE_EQ(f[2].ratio(), 0.0);
  const Figures& net = f.back();
  EXPECT_STREQ(net.role(), "network");
  // The one reading is mote 2's. The conversion of node 0 at 22 s is left out, as is its arrival
  // from the two deliveries counted next, which are those of motes 3 and 4.
  EXPECT_EQ(net.generated, 1u) << "node 0 is not part of the network's figures";
  EXPECT_EQ(net.delivered, 2u);
  // Two deliveries against one reading generated would give 2.0. Both are unmatched and neither
  // counts towards the ratio, which leaves 0 of 1.
  EXPECT_DOUBLE_EQ(net.ratio(), 0.0);
}

// The quantile q of n values lies at position q * (n - 1) of the sorted values, counted from 0,
// with a linear step between neighbours. For 4, 1, 3, 2 and 0.95 the position is 2.85, so the
// result is 3 + 0.85 * (4 - 3) = 3.85. For the eleven values it is 9.5, halfway between 100 and
// 110. The unsorted inputs fail if the sorting is left out.
TEST(LumetraStats, QuantilesInterpolateBetweenTheNearestRanks) {
  const struct {
    std::vector<double> values;
    double q;
    double expected;
  } cases[] = {
      {{0.7}, 0.5, 0.7},
      {{0.7}, 0.95, 0.7},
      {{0.03, 0.05, 0.03, 0.05}, 0.5, 0.04},
      {{4, 1, 3, 2}, 0.5, 2.5},
      {{4, 1, 3, 2}, 0.95, 3.85},
      {{1, 2, 3}, 0.5, 2},
      {{1, 2, 3}, 0.0, 1},
      {{1, 2, 3}, 1.0, 3},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 0.95, 105},
  };
  for (const auto& c : cases) {
    Figures f;
    f.latencies = c.values;
    EXPECT_NEAR(f.latency_quantile(c.q), c.expected, 1e-12) << "q " << c.q << " of " << c.values.size();
  }
  // An empty set gives a negative number, the same mark for "not defined" that ratio() uses.
  EXPECT_LT(Figures{}.latency_quantile(0.5), 0) << "no latency, no median";
}

// A reading belongs to the window by the time of its conversion, whatever the time of its arrival;
// since is inside the window and until is outside. An unmatched arrival has no known conversion
// and counts by its own time, and a parent change by the time of its event.
TEST(LumetraStats, TheWindowCountsTheReadingsTakenInsideItFollowedToTheEnd) {
  // Mote 1 reads every 5 s from 5 s on; each arrives 0.5 s later. Its
  // parent changes at 8 s and at 18 s; an arrival of a reading not followed
  // comes at 12 s.
  const auto run = [](lumetra::RunStats& s) {
    // The route updates and the unmatched arrival are added ahead of the readings, so the times in
    // this stream do not rise steadily. The expected counts rest on the time each event carries.
    s.add(start_up(3));
    s.add(radio(1, at(1), route_update(1, 1, 0, 1)));
    s.add(radio(1, at(8), route_update(1, 2, 2, 2)));
    s.add(arrive(12, 2, 77, 5));
    s.add(radio(1, at(18), route_update(1, 1, 0, 3)));
    for (int i = 1; i <= 4; ++i) {
      const double t = 5.0 * i - (i == 3 ? 0.2 : 0);  // the third at 14.8 s, the fourth at 20 s
      // The values 101 to 104 and the numbers 11 to 14 differ from reading to reading, so no
      // result here depends on telling equal payloads apart.
      s.add(conv(1, t, static_cast<uint16_t>(100 + i)));
      s.add(send(1, 1, 0, static_cast<int16_t>(10 + i), t + 0.2, static_cast<uint16_t>(100 + i), 0));
      s.add(arrive(t + 0.5, 1, static_cast<int16_t>(10 + i), static_cast<uint16_t>(100 + i), 0));
    }
  };
  // An empty bound leaves that side open. With 10.0 and 14.9 the readings of 10 and 14.8 s count,
  // and the arrival at 12 s makes three deliveries, one of them unmatched; the parent changes at 8
  // and 18 s both fall outside. With 15.0 and 20.0 the arrival at 15.3 s lies inside, but its
  // reading was taken at 14.8 s and does not count.
  const struct {
    std::optional<double> since, until;
    uint64_t generated, delivered, unmatched, parent_changes;
    size_t deliveries;
  } cases[] = {
      {std::nullopt, std::nullopt, 4, 5, 1, 2, 5},
      {10.0, std::nullopt, 3, 4, 1, 1, 4},
      {std::nullopt, 14.9, 3, 4, 1, 1, 4},   // the reading taken at 14.8 s arrives after until: it counts
      {10.0, 14.9, 2, 3, 1, 0, 3},
      {15.0, 20.0, 0, 0, 0, 1, 0},           // the reading taken at 20 s is outside [15, 20)
      {20.0, 100.0, 1, 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "since " << c.since.value_or(-1) << " until " << c.until.value_or(-1));
    lumetra::RunStats s;
    s.set_window(c.since, c.until);
    run(s);
    const std::vector<Figures> f = s.figures();
    EXPECT_EQ(f[1].generated + f[2].generated, c.generated);
    EXPECT_EQ(f.back().delivered, c.delivered);
    EXPECT_EQ(f.back().unmatched, c.unmatched);
    // An unmatched arrival adds to delivered but has no latency, so the two counts differ by
    // exactly the unmatched ones.
    EXPECT_EQ(f.back().latencies.size(), c.delivered - c.unmatched);
    for (double l : f.back().latencies) EXPECT_NEAR(l, 0.5, 1e-9);
    EXPECT_EQ(f[1].parent_changes, c.parent_changes);
    EXPECT_DOUBLE_EQ(f[1].first_parent, 1.0) << "the first parent is that of all the events";
    const nlohmann::json j = nlohmann::json::parse(s.json());
    // The list of deliveries holds the unmatched arrivals too: its expected size equals the
    // delivered count in each case.
    EXPECT_EQ(j["deliveries"].size(), c.deliveries);
    // An open bound is written as null rather than left out, so a reader of the JSON finds both
    // keys whatever the window.
    EXPECT_EQ(j["provenance"]["since_s"], c.since ? nlohmann::json(*c.since) : nlohmann::json(nullptr));
    EXPECT_EQ(j["provenance"]["until_s"], c.until ? nlohmann::json(*c.until) : nlohmann::json(nullptr));
  }
}

// Mote 4 goes from no parent to 2, to none, back to 2 and then to 1. Losing a parent and finding
// the same one again is no change, so the last known parent has to be remembered across the gap;
// only the step from 2 to 1 counts.
TEST(LumetraStats, ParentChangesCountOnlyAKnownParentReplacedByAnother) {
  lumetra::RunStats s;
  s.add(start_up(5));
  // The address 255 in a route update means that the mote has no parent. This event must not set
  // first_parent, which is expected to be 100 and not 5.
  s.add(radio(4, at(5), route_update(4, 255, 255, 1)));
  s.add(radio(4, at(100), route_update(4, 2, 2, 2)));
  s.add(radio(4, at(120), route_update(4, 255, 255, 3)));  // lost it
  s.add(radio(4, at(140), route_update(4, 2, 2, 4)));      // and found it again
  // No route update announces mote 1. The new parent is learned from the mote's own data message,
  // so both kinds of message feed the same count.
  s.add(radio(4, at(160), reading(4, 4, 1, 5, 2, 9, 1)));  // its own data now go to mote 1
  s.add(radio(3, at(170), route_update(3, 1, 0, 1)));
  const std::vector<Figures> f = s.figures();
  EXPECT_EQ(f[4].parent_changes, 1u);
  EXPECT_DOUBLE_EQ(f[4].first_parent, 100.0);
  EXPECT_DOUBLE_EQ(f[3].first_parent, 170.0);
  // Negative for a mote that never named a parent.
  EXPECT_LT(f[1].first_parent, 0);
  // The latest of the motes' first parents, here the 170 s of mote 3 against the 100 s of mote 4.
  // Motes 1 and 2 have none and are passed over.
  EXPECT_DOUBLE_EQ(f.back().first_parent, 170.0) << "when the last mote found a parent";
}

TEST(LumetraStats, CsvAndJsonCarryTheProvenanceARowPerMoteAndTheNetwork) {
  lumetra::RunStats s;
  s.set_source("recording run.rec");
  s.set_window(1.0, std::nullopt);
  s.add(start_up(3, at(1)));
  // The seed, the command line and the simulator's version in the results come from this event.
  // The command line is an array here and is joined with blanks in the CSV header.
  s.add(run_info(R"({"schema":1,"seed":7,"command_line":["varnel","-gui","3"],"motes":3,"version":"0.22.0"})",
                 at(1)));
  s.add(adc(1, at(10), 1, 600));
  // There is no route update in this run, so the 10.020000 expected under first_parent_s comes
  // from this transmission.
  s.add(radio(1, at(10.02), reading(1, 1, 0, 9, 1, 600, 0)));
  s.add(serial(0, at(10.03), reading(0, 1, KES_UART_ADDR, 9, 0, 600, 0)));
  s.add(run_end(at(20)));

  const std::string csv = s.csv();
  // A search with rfind from position 0 can match only at the very start, so this requires the
  // text to begin with these lines, in this order.
  EXPECT_EQ(csv.rfind("# schema: lumetra-stats 2\n# source: recording run.rec\n# seed: 7\n"
                      "# command_line: varnel -gui 3\n",
                      0),
            0u)
      << csv;
  // A figure that is not defined is an empty field, not 0 and not the negative mark used inside
  // Figures: motes 0 and 2 generated nothing and have no ratio, latency, hops or first parent,
  // while their counts are written as 0. The rows, the column names and the number of decimals are
  // compared as text, so a change of format must be made here too.
  EXPECT_NE(csv.find("# since_s: 1.0\n# until_s: null\n# run_ended: true\n"
                     "mote,generated,delivered,delivery_ratio,duplicates,latency_mean_s,latency_median_s,"
                     "latency_p95_s,hops_mean,parent_changes,first_parent_s,role\n"
                     "0,0,0,,0,,,,,0,,base\n"
                     "1,1,1,1.000000,0,0.030000,0.030000,0.030000,1.0000,0,10.020000,mote\n"
                     "2,0,0,,0,,,,,0,,mote\n"
                     "all,1,1,"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",network\n"), std::string::npos) << csv;

  const nlohmann::json j = nlohmann::json::parse(s.json());
  EXPECT_EQ(j["schema"], (nlohmann::json{{"name", "lumetra-stats"}, {"version", 2}}));
  EXPECT_EQ(j["provenance"]["seed"], 7);
  EXPECT_EQ(j["provenance"]["simulator_version"], "0.22.0");
  EXPECT_EQ(j["provenance"]["run_ended"], true);
  EXPECT_EQ(j["run"]["motes"], 3);
  EXPECT_EQ(j["run"]["radio"], "lossy");
  EXPECT_DOUBLE_EQ(j["run"]["start_s"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(j["run"]["end_s"].get<double>(), 20.0);
  ASSERT_EQ(j["motes"].size(), 3u);
  EXPECT_EQ(j["motes"][0]["role"], "base");
  EXPECT_EQ(j["motes"][1]["role"], "mote");
  // What the CSV leaves empty is null in the JSON.
  EXPECT_TRUE(j["motes"][2]["delivery_ratio"].is_null());
  EXPECT_EQ(j["network"]["mote"], "all");
  EXPECT_EQ(j["network"]["role"], "network");
  ASSERT_EQ(j["deliveries"].size(), 1u);
  EXPECT_EQ(j["deliveries"][0][1], 1);
  // A delivery is an array read by position, so the order of its elements is part of the format.
  // Index 2 is the latency, 10.03 - 10 = 0.03 s.
  EXPECT_NEAR(j["deliveries"][0][2].get<double>(), 0.03, 1e-9);

  const std::string table = s.table();
  EXPECT_EQ(table.rfind("Source: recording run.rec; seed 7; window: 1 s to the end\n", 0), 0u) << table;
  EXPECT_NE(table.find("\n0 base "), std::string::npos) << table;
}

// `sender` sends a reading of `origin` to `to`, and the next hop acknowledges it.
lumetra::EventMessage acked(uint16_t sender, uint16_t origin, uint16_t to, int16_t seqno, double t,
                            uint16_t value = 500, uint16_t parent = 2) {
  KES_Msg rec = reading(sender, origin, to, seqno, 1, value, parent);
  // The acknowledgement is evidence that the reading reached the next hop. If the reading then
  // vanishes, it died there; without it, the loss is put down to the link.
  rec.ack = 1;
  return radio(sender, at(t), rec);
}

using Kind = lumetra::RunStats::LossKind;

// Each reading sent on a link ends up in one of three counts, so sent = handed + lost + pending.
// Those that died are part of handed, since they did cross the link: a reading acknowledged by
// mote 1 and never passed on gives sent 1, handed 1, died 1.
struct ExpectedLink {
  uint16_t from, to;
  uint64_t sent, handed, lost, died, pending;
};

struct LinkCase {
  const char* name;
  std::vector<lumetra::EventMessage> events;
  // Compared by position, so the links must be listed by from and then by to, the order in which
  // links() gives them.
  std::vector<ExpectedLink> links;  // every link there is
  // The time is that of the event which shows the loss, not of the transmission that failed. In
  // the second case mote 3 sends at 10.02, but the loss is known at 11.1001, when mote 2 sends a
  // reading it got later.
  std::vector<std::tuple<Kind, uint16_t, uint16_t, double>> losses;  // as reported: kind, from, to, time
  uint64_t not_passed_on_at, no_parent_at;  // of mote 1, of mote 4
};

// A mote sends its readings in the order it got them, so one that sends a later reading no longer
// holds the earlier one. That settles the earlier reading as lost on the link or died at the mote,
// depending on the acknowledgement. If nothing later is sent, the reading stays pending even when
// it was acknowledged, as in the last case. A broadcast for want of a parent is settled at once.
TEST(LumetraStats, EveryLinkCountsItsReadingsHandedOverLostOnItAndDiedAtTheNextHop) {
  const std::vector<LinkCase> cases = {
      {"handed over hop by hop to node 0",
       {conv(4, 10), acked(4, 4, 2, 1, 10.02), arrive(10.05, 4, 30), send(2, 4, 0, 30, 10.0501)},
       {{2, 0, 1, 1, 0, 0, 0}, {4, 2, 1, 1, 0, 0, 0}},
       {},
       0, 0},
      {"not acknowledged, and the next hop passes on a later reading: lost on the link",
       {conv(3, 10), send(3, 3, 2, 1, 10.02), conv(5, 11, 700), acked(5, 5, 2, 1, 11.02, 700),
        arrive(11.1, 5, 20, 700), send(2, 5, 0, 20, 11.1001, 700)},
       {{2, 0, 1, 1, 0, 0, 0}, {3, 2, 1, 0, 1, 0, 0}, {5, 2, 1, 1, 0, 0, 0}},
       {{Kind::Link, 3, 2, 11.1001}},
       0, 0},
      {"acknowledged by mote 1, which never forwards: died there when it sends its own",
       {conv(3, 10), acked(3, 3, 1, 1, 10.02), conv(1, 11, 800), send(1, 1, 0, 7, 11.02, 800, 0),
        arrive(11.03, 1, 7, 800, 0)},
       {{1, 0, 1, 1, 0, 0, 0}, {3, 1, 1, 1, 0, 1, 0}},
       {{Kind::NotPassedOn, 3, 1, 11.02}},
       1, 0},
      {"a retransmission acknowledged counts once on its link",
       {conv(3, 10), send(3, 3, 1, 7, 10.02), acked(3, 3, 1, 7, 10.03), conv(1, 11, 800),
        send(1, 1, 0, 8, 11.02, 800, 0), arrive(11.03, 1, 8, 800, 0)},
       {{1, 0, 1, 1, 0, 0, 0}, {3, 1, 1, 1, 0, 1, 0}},
       {{Kind::NotPassedOn, 3, 1, 11.02}},
       1, 0},
      {"a mote without a parent broadcasts: its reading dies at itself",
       {conv(4, 10), send(4, 4, KES_BCAST_ADDR, 1, 10.02, 500, 65535)},
       {{4, 65535, 1, 0, 1, 0, 0}},
       {{Kind::NoParent, 4, 65535, 10.02}},
       0, 1},
      {"a reading to node 0 that never reaches its serial port, and the next that does",
       {conv(1, 40, 650), send(1, 1, 0, 10, 40.02, 650, 0), conv(1, 140, 650), arrive(140.03, 1, 11, 650, 0),
        send(1, 1, 0, 11, 140.04, 650, 0)},
       {{1, 0, 2, 1, 1, 0, 0}},
       {{Kind::Link, 1, 0, 140.04}},
       0, 0},
      {"still held at the end: pending, its hop success not known",
       {conv(3, 10), acked(3, 3, 2, 1, 10.02)},
       {{3, 2, 1, 0, 0, 0, 1}},
       {},
       0, 0},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    lumetra::RunStats s;
    // Needed for the list that losses() returns. The counts per link and per mote do not depend on
    // it: the link table test below gets them without this call.
    s.keep_losses();
    s.add(start_up(7));
    for (const auto& e : c.events) s.add(e);
    const std::vector<lumetra::RunStats::Loss> reported = s.losses();
    std::vector<ExpectedLink> links;
    // The braces fill ExpectedLink by position and the counts share one type, so a change in the
    // order of its fields would mix them up without a compile error. The pending count is worked
    // out by a method; the others are fields.
    for (const auto& [key, l] : s.links()) links.push_back({l.from, l.to, l.sent, l.handed, l.lost, l.died, l.pending()});
    ASSERT_EQ(links.size(), c.links.size());
    for (size_t i = 0; i < links.size(); ++i) {
      SCOPED_TRACE("link " + std::to_string(c.links[i].from) + " > " + std::to_string(c.links[i].to));
      EXPECT_EQ(links[i].from, c.links[i].from);
      EXPECT_EQ(links[i].to, c.links[i].to);
      EXPECT_EQ(links[i].sent, c.links[i].sent);
      EXPECT_EQ(links[i].handed, c.links[i].handed);
      EXPECT_EQ(links[i].lost, c.links[i].lost);
      EXPECT_EQ(links[i].died, c.links[i].died);
      EXPECT_EQ(links[i].pending, c.links[i].pending);
    }
    ASSERT_EQ(reported.size(), c.losses.size());
    for (size_t i = 0; i < reported.size(); ++i) {
      EXPECT_EQ(reported[i].kind, std::get<0>(c.losses[i]));
      EXPECT_EQ(reported[i].from, std::get<1>(c.losses[i]));
      EXPECT_EQ(reported[i].to, std::get<2>(c.losses[i]));
      EXPECT_EQ(reported[i].time, at(std::get<3>(c.losses[i])));
    }
    // These are counts per mote, unlike the list of single losses above. A reading not passed on
    // is charged to the mote that had acknowledged it, mote 1 and not the sender 3; one without a
    // parent is charged to its sender, mote 4.
    const auto losses = s.mote_deaths();
    EXPECT_EQ(losses.at(1).not_passed_on, c.not_passed_on_at);
    EXPECT_EQ(losses.at(4).no_parent, c.no_parent_at);
  }
}

TEST(LumetraStats, TheLinkTableComesAsCsvAndJsonWithTheProvenance) {
  lumetra::RunStats s;
  s.set_source("recording run.rec");
  s.add(start_up(3));
  s.add(run_info(R"({"schema":1,"seed":7,"motes":3})"));
  s.add(conv(2, 10));
  s.add(acked(2, 2, 1, 1, 10.02));
  s.add(conv(1, 11, 800));
  // Mote 1 sends its own reading of 11 s without having passed on the one it acknowledged at
  // 10.02, which settles that one as died at mote 1.
  s.add(send(1, 1, 0, 7, 11.02, 800, 0));
  s.add(arrive(11.03, 1, 7, 800, 0));
  s.add(conv(2, 12));
  // Mote 2 now sends to node 0 and nothing follows, so this reading stays pending on a second link
  // of the same mote.
  s.add(send(2, 2, 0, 2, 12.02, 500, 0));

  const std::string csv = s.links_csv();
  EXPECT_EQ(csv.rfind("# schema: lumetra-links 1\n# source: recording run.rec\n# seed: 7\n", 0), 0u) << csv;
  // The success of a hop covers settled readings alone. Link 2 to 1 has 1.000000 although its
  // reading died, because the link itself did its work; link 2 to 0 has just a pending reading and
  // an empty field.
  EXPECT_NE(csv.find("\nfrom,to,sent,handed_over,lost,died_at_next_hop,pending,hop_success\n"
                     "1,0,1,1,0,0,0,1.000000\n"
                     "2,0,1,0,0,0,1,\n"
                     "2,1,1,1,0,1,0,1.000000\n"),
            std::string::npos)
      << csv;

  const nlohmann::json j = nlohmann::json::parse(s.links_json());
  EXPECT_EQ(j["schema"], (nlohmann::json{{"name", "lumetra-links"}, {"version", 1}}));
  EXPECT_EQ(j["provenance"]["seed"], 7);
  ASSERT_EQ(j["links"].size(), 3u);
  EXPECT_EQ(j["links"][2], (nlohmann::json{{"from", 2}, {"to", 1}, {"sent", 1}, {"handed_over", 1}, {"lost", 0},
                                           {"died_at_next_hop", 1}, {"pending", 0}, {"hop_success", 1.0}}));
  EXPECT_TRUE(j["links"][1]["hop_success"].is_null());
  EXPECT_EQ(j["motes"][1], (nlohmann::json{{"mote", 1}, {"not_passed_on", 1}, {"no_parent", 0}}));

  const std::string table = s.links_table();
  // No window was set in this test, and the table says so in words instead of giving bounds.
  EXPECT_EQ(table.rfind("Source: recording run.rec; seed 7; window: all events\n", 0), 0u) << table;
}

}  // namespace
