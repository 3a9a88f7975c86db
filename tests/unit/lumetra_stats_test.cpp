// The results of `lumetra stats` for constructed runs: readings followed from
// their conversion to node 0's serial port in the order the simulator reports
// them (node 0 often hands a reading on before the sends that brought it are
// reported), retransmissions, duplicates, unmatched arrivals, equal readings
// taken twice, parent changes, and the CSV and JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/lumetra_events.h"
#include "tools/lumetra/lumetra_stats.h"

namespace {

using namespace lumetra_events;
using Figures = lumetra::RunStats::Figures;

int64_t at(double seconds) { return static_cast<int64_t>(seconds * kSecond); }

// Mote 3 reads 500 and sends it to mote 2, which forwards it to node 0; the
// events come as the simulator sends them: node 0's serial packet before the
// report of mote 2's send.
void chain_reading(lumetra::RunStats& s, double t, int16_t seqno, uint16_t value) {
  s.add(adc(3, at(t), 1, value));
  s.add(radio(3, at(t + 0.02), reading(3, 3, 2, seqno, 2, value, 2)));
  s.add(serial(0, at(t + 0.05), reading(0, 3, KES_UART_ADDR, 40, 0, value, 2)));
  s.add(radio(2, at(t + 0.06), reading(2, 3, 0, 40, 1, value, 2)));
}

TEST(LumetraStats, ReadingsAreFollowedFromTheirConversionToNodeZero) {
  lumetra::RunStats s;
  s.add(start_up(5));
  chain_reading(s, 10, 7, 500);
  // A retransmission of the same reading, then a second arrival of it.
  s.add(radio(3, at(10.1), reading(3, 3, 2, 7, 2, 500, 2)));
  s.add(serial(0, at(10.2), reading(0, 3, KES_UART_ADDR, 41, 0, 500, 2)));
  // The same value taken again later is a new reading, not a duplicate.
  chain_reading(s, 30, 8, 500);
  // Mote 1 is one hop away: node 0 passes its reading on before its send is reported.
  s.add(adc(1, at(20), 1, 600));
  s.add(serial(0, at(20.03), reading(0, 1, KES_UART_ADDR, 9, 0, 600, 0)));
  s.add(radio(1, at(20.04), reading(1, 1, 0, 9, 1, 600, 0)));
  // Mote 1 sends a reading that is lost, and later the same value again,
  // which arrives before its send is reported: the arrival is the new one.
  s.add(adc(1, at(40), 1, 650));
  s.add(radio(1, at(40.02), reading(1, 1, 0, 10, 1, 650, 0)));
  s.add(adc(1, at(140), 1, 650));
  s.add(serial(0, at(140.03), reading(0, 1, KES_UART_ADDR, 11, 0, 650, 0)));
  s.add(radio(1, at(140.04), reading(1, 1, 0, 11, 1, 650, 0)));
  // Mote 4's reading was taken before the events began.
  s.add(serial(0, at(21), reading(0, 4, KES_UART_ADDR, 3, 0, 100, 2)));
  // Node 0's own reading.
  s.add(adc(0, at(22), 1, 700));
  s.add(serial(0, at(22), reading(0, 0, KES_UART_ADDR, 1, 0, 700, KES_UART_ADDR)));
  // A reading of mote 2 that never arrives.
  s.add(adc(2, at(23), 1, 800));
  s.add(radio(2, at(23.02), reading(2, 2, 0, 41, 1, 800, 0)));

  const std::vector<Figures> f = s.figures();
  ASSERT_EQ(f.size(), 6u);
  const Figures& m3 = f[3];
  EXPECT_EQ(m3.generated, 2u);
  EXPECT_EQ(m3.delivered, 2u);
  EXPECT_EQ(m3.duplicates, 1u);
  EXPECT_DOUBLE_EQ(m3.ratio(), 1.0);
  ASSERT_EQ(m3.latencies.size(), 2u);
  EXPECT_NEAR(m3.latencies[0], 0.05, 1e-9);
  EXPECT_EQ(m3.hops, (std::vector<int>{2, 2}));

  const Figures& m1 = f[1];
  EXPECT_EQ(m1.generated, 3u) << "the send that follows an arrival is the same reading";
  EXPECT_EQ(m1.delivered, 2u);
  EXPECT_NEAR(m1.latency_quantile(1.0), 0.03, 1e-9) << "no arrival is matched to the lost reading";
  EXPECT_EQ(m1.hops, (std::vector<int>{1, 1}));

  const Figures& m4 = f[4];
  EXPECT_EQ(m4.delivered, 1u);
  EXPECT_EQ(m4.unmatched, 1u);
  EXPECT_LT(m4.ratio(), 0) << "nothing generated: no ratio";
  EXPECT_TRUE(m4.latencies.empty());

  EXPECT_EQ(f[0].generated, 1u);
  EXPECT_EQ(f[0].delivered, 1u);
  EXPECT_EQ(f[2].generated, 1u);
  EXPECT_EQ(f[2].delivered, 0u);
  EXPECT_DOUBLE_EQ(f[2].ratio(), 0.0);

  const Figures& net = f.back();
  EXPECT_EQ(net.mote, -1);
  EXPECT_EQ(net.generated, 6u) << "node 0 is not part of the network's figures";
  EXPECT_EQ(net.delivered, 5u);
  EXPECT_DOUBLE_EQ(net.ratio(), 4.0 / 6.0);
  EXPECT_NEAR(net.latency_quantile(0.5), 0.03, 1e-9) << "nearest rank: the 2nd of 0.03, 0.03, 0.05, 0.05";
  EXPECT_NEAR(net.latency_quantile(0.95), 0.05, 1e-9);
}

TEST(LumetraStats, ParentChangesCountOnlyAKnownParentReplacedByAnother) {
  lumetra::RunStats s;
  s.add(start_up(5));
  s.add(radio(4, at(5), route_update(4, 255, 255, 1)));
  s.add(radio(4, at(100), route_update(4, 2, 2, 2)));
  s.add(radio(4, at(120), route_update(4, 255, 255, 3)));  // lost it
  s.add(radio(4, at(140), route_update(4, 2, 2, 4)));      // and found it again
  s.add(radio(4, at(160), reading(4, 4, 1, 5, 2, 9, 1)));  // its own data now go to mote 1
  s.add(radio(3, at(170), route_update(3, 1, 0, 1)));
  const std::vector<Figures> f = s.figures();
  EXPECT_EQ(f[4].parent_changes, 1u);
  EXPECT_DOUBLE_EQ(f[4].first_parent, 100.0);
  EXPECT_DOUBLE_EQ(f[3].first_parent, 170.0);
  EXPECT_LT(f[1].first_parent, 0);
  EXPECT_DOUBLE_EQ(f.back().first_parent, 170.0) << "when the last mote found a parent";
}

TEST(LumetraStats, CsvAndJsonHaveARowPerMoteAndTheNetwork) {
  lumetra::RunStats s;
  s.add(start_up(3, at(1)));
  s.add(adc(1, at(10), 1, 600));
  s.add(radio(1, at(10.02), reading(1, 1, 0, 9, 1, 600, 0)));
  s.add(serial(0, at(10.03), reading(0, 1, KES_UART_ADDR, 9, 0, 600, 0)));

  const std::string csv = s.csv();
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "mote,generated,delivered,delivery_ratio,duplicates,latency_mean_s,latency_median_s,latency_p95_s,"
            "hops_mean,parent_changes,first_parent_s");
  EXPECT_NE(csv.find("\n1,1,1,1.000000,0,0.030000,0.030000,0.030000,1.0000,0,10.020000\n"), std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\n2,0,0,,0,,,,,0,\n"), std::string::npos) << "unknown figures are empty: " << csv;
  EXPECT_NE(csv.find("\nall,1,1,"), std::string::npos);

  const nlohmann::json j = nlohmann::json::parse(s.json());
  EXPECT_EQ(j["run"]["motes"], 3);
  EXPECT_EQ(j["run"]["radio"], "lossy");
  EXPECT_DOUBLE_EQ(j["run"]["start_s"].get<double>(), 1.0);
  ASSERT_EQ(j["motes"].size(), 3u);
  EXPECT_TRUE(j["motes"][2]["delivery_ratio"].is_null());
  EXPECT_EQ(j["network"]["mote"], "all");
  ASSERT_EQ(j["deliveries"].size(), 1u);
  EXPECT_EQ(j["deliveries"][0][1], 1);
  EXPECT_NEAR(j["deliveries"][0][2].get<double>(), 0.03, 1e-9);
}

}  // namespace
