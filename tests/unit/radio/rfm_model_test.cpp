// Radio connectivity models: the lossy file's tokenizer, what every mote
// hears in the simple and the lossy model, the idle state, the rand() draws
// a run's reproduction depends on, and link edits from the command thread.
#include <gtest/gtest.h>

#include <cmath>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/hardware/spatial_model.h"
#include "tests/support/sim_fixture.h"

namespace {

using Entry = std::tuple<int, int, double>;

std::vector<Entry> read_all(const std::string& text) {
  std::vector<Entry> out;
  std::string buf = text;
  FILE* f = fmemopen(buf.data(), buf.size(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "fmemopen failed";
    return out;
  }
  int a = -1;
  int b = -1;
  double p = -1;
  while (read_lossy_entry(f, &a, &b, &p) != 0) {
    out.emplace_back(a, b, p);
    if (out.size() > 100) break;
  }
  std::fclose(f);
  return out;
}

// Receivers of `sender` in list order.
std::vector<int> receivers(int sender) {
  std::vector<int> out;
  for (link_t* l = radio_connectivity[sender].load(); l != nullptr; l = l->next_link.load()) out.push_back(l->mote);
  return out;
}

std::vector<double> probs(int sender) {
  std::vector<double> out;
  for (link_t* l = radio_connectivity[sender].load(); l != nullptr; l = l->next_link.load()) out.push_back(l->data);
  return out;
}

// The next `n` values of rand() after srand(seed).
std::vector<int> rand_sequence(unsigned seed, int n) {
  sim_srand(seed);
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(sim_rand());
  sim_srand(seed);
  return out;
}

class RfmTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    rfm_reset_for_tests();
  }
  void TearDown() override {
    rfm_reset_for_tests();
    if (!path_.empty()) std::remove(path_.c_str());
  }

  // Starts the lossy model on a file holding `text`.
  void start_lossy(const std::string& text) {
    char name[] = "/tmp/varnel_lossy_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = name;
    kes_state.rfm = create_lossy_model(path_.c_str());
    kes_state.rfm->init();
  }

  std::string path_;
};

struct TokenCase {
  const char* name;
  std::string text;
  std::vector<Entry> expected;
};

TEST(RfmTokenizerTest, ReadsEntriesAndStopsAtTheFirstMalformedOne) {
  const std::string z127(127, '0');
  const std::string z128(128, '0');
  const std::vector<TokenCase> cases = {
      {"colon separators", "12:7:0.25\n", {{12, 7, 0.25}}},
      {"one space as second separator", "12:7 0.25\n", {{12, 7, 0.25}}},
      {"tab as second separator", "12:7\t0.25\n", {{12, 7, 0.25}}},
      {"two spaces before the loss", "12:7  0.25\n", {}},
      {"space before the first colon", "3 :4:0.1\n1:2:0.5\n", {}},
      {"whitespace before the receiver", "1: 2:0.5\n", {}},
      {"leading whitespace and tab between entries", " \t\n5:6:0.5\t7:8:1\n", {{5, 6, 0.5}, {7, 8, 1.0}}},
      {"last entry without final whitespace is lost", "1:2:0.5\n3:4:0.1", {{1, 2, 0.5}}},
      {"end of file inside the receiver", "1:2", {}},
      {"exponent with minus", "1:2:1e-3\n", {{1, 2, 0.001}}},
      {"exponent with plus ends reading", "1:2:1e+3\n3:4:0.5\n", {}},
      {"capital exponent", "1:2:5E-1\n", {{1, 2, 0.5}}},
      {"missing numbers read as 0", "::0.5\n", {{0, 0, 0.5}}},
      {"empty loss", "1:2:\n3:4:0.5\n", {}},
      {"carriage return is no whitespace", "1:2:0.5\r\n3:4:0.5\n", {}},
      {"self entry is still read", "3:3:0.1\n", {{3, 3, 0.1}}},
      {"trailing junk after entries", "1:2:0.5\nhello\n", {{1, 2, 0.5}}},
      {"binary junk", std::string("1:2:0.5\n") + std::string(1, '\0') + "\xff\x01:2:3\n", {{1, 2, 0.5}}},
      {"sender 1000 skipped, reading goes on", "1000:2:0.5\n3:4:0.1\n", {{3, 4, 0.1}}},
      {"receiver 1000 skipped", "2:1000:0.5\n999:0:0.5\n", {{999, 0, 0.5}}},
      {"huge node number skipped", "99999999999999999999:1:0.5\n1:2:0.5\n", {{1, 2, 0.5}}},
      {"127 characters fit", z127 + ":1:0.5\n", {{0, 1, 0.5}}},
      {"128-digit sender ends reading", z128 + ":1:0.5\n2:3:0.5\n", {}},
      {"128-digit receiver ends reading", "1:" + z128 + ":0.5\n2:3:0.5\n", {}},
      {"128-character loss ends reading", "1:2:" + z128 + "\n2:3:0.5\n", {}},
      {"127-character loss fits", "1:2:0." + std::string(125, '5') + "\n", {{1, 2, 0.5555555555555556}}},
  };
  for (const auto& c : cases) {
    const auto got = read_all(c.text);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::get<0>(got[i]), std::get<0>(c.expected[i])) << c.name;
      EXPECT_EQ(std::get<1>(got[i]), std::get<1>(c.expected[i])) << c.name;
      EXPECT_DOUBLE_EQ(std::get<2>(got[i]), std::get<2>(c.expected[i])) << c.name;
    }
  }
}

TEST(RfmTokenizerTest, ReportsSkippedEntriesAndOverlongTokens) {
  reset_simulator(2);
  dbg_set(DBG_ERROR);
  StdoutCapture cap;
  (void)read_all("1000:2:0.5\n");
  (void)read_all(std::string(200, '1') + ":2:0.5\n");
  const std::string out = cap.take();
  dbg_set(DBG_NONE);
  EXPECT_NE(out.find("1000:2:0.5"), std::string::npos) << out;
  EXPECT_NE(out.find("longer than 127 characters"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Simple model

// Receivers of `sender` as the bit-level radio visits them.
std::vector<int> visited(int sender) {
  std::vector<int> out;
  rfm_for_each_receiver(sender, [&out](int n) { out.push_back(n); });
  return out;
}

// Receivers of `sender` in the list `neighbors` hands out.
std::vector<int> listed(int sender) {
  std::vector<int> out;
  for (link_t* l = kes_state.rfm->neighbors(sender); l != nullptr; l = l->next_link.load()) out.push_back(l->mote);
  return out;
}

void start_simple() {
  kes_state.rfm = create_simple_model();
  kes_state.rfm->init();
}

class RfmSimpleModelTest : public RfmTest {
 protected:
  void SetUp() override {
    RfmTest::SetUp();
    start_simple();
  }
  int num_nodes() override { return 3; }
  std::vector<int> everyone_hears() {
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) out.push_back(kes_state.rfm->hears(i));
    return out;
  }
};

TEST_F(RfmSimpleModelTest, OneCellGraphListsEveryOtherMoteInDescendingOrder) {
  const std::vector<std::vector<int>> others = {{2, 1}, {2, 0}, {1, 0}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(visited(i), others[i]) << "visited before the list is asked for, " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(i), others[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(visited(i), others[i]) << "visited once the list is stored, " << i;
  EXPECT_EQ(probs(0), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(kes_state.rfm->neighbors(1), radio_connectivity[1].load());
  EXPECT_EQ(listed(1), others[1]);  // stored once, not again
  EXPECT_EQ(link_pool_records_taken(), 6);
  EXPECT_TRUE(kes_state.rfm->connected(0, 2));
}

struct CellEditCase {
  const char* name;
  bool listed_first;  // `neighbors` asked before the edits: the cell's links are stored already
  std::vector<std::tuple<int, int, double>> edits;  // set_link_prob_value(from, to, prob)
  int sender;
  std::vector<int> expected;  // receivers in list order
  std::vector<double> expected_probs;
  int32_t records;  // link records taken in the end
};

// Run-time links come first, newest first, then every other mote of the cell
// from the highest number down, the sender skipped; an edit of a cell link
// changes it in its place. The visitor and the list agree before and after
// the list is stored.
TEST_F(RfmSimpleModelTest, RunTimeLinksComeFirstThenTheCellInDescendingOrder) {
  const std::vector<CellEditCase> cases = {
      {"no edits", false, {}, 1, {4, 3, 2, 0}, {0, 0, 0, 0}, 4},
      {"self link at the head", false, {{1, 1, 0.5}}, 1, {1, 4, 3, 2, 0}, {0.5, 0, 0, 0, 0}, 5},
      {"receiver outside the cell at the head", false, {{1, 7, 0.2}}, 1, {7, 4, 3, 2, 0}, {0.2, 0, 0, 0, 0}, 5},
      {"newer run-time links in front, found again in place",
       false,
       {{1, 7, 0.2}, {1, 1, 0.5}, {1, 7, 0.3}},
       1,
       {1, 7, 4, 3, 2, 0},
       {0.5, 0.3, 0, 0, 0, 0},
       6},
      {"a cell link changes in place", false, {{1, 3, 0.6}}, 1, {4, 3, 2, 0}, {0, 0.6, 0, 0}, 4},
      {"cell link, run-time link, cell link again",
       false,
       {{1, 3, 0.6}, {1, 7, 0.2}, {1, 3, 0.1}},
       1,
       {7, 4, 3, 2, 0},
       {0.2, 0, 0.1, 0, 0},
       5},
      {"edits after the list was handed out",
       true,
       {{1, 7, 0.2}, {1, 2, 0.4}},
       1,
       {7, 4, 3, 2, 0},
       {0.2, 0, 0, 0.4, 0},
       5},
      {"node numbers narrowed before the cell test", false, {{65536 + 1, 65536 + 3, 0.6}}, 1, {4, 3, 2, 0},
       {0, 0.6, 0, 0}, 4},
      {"first and last mote", false, {{4, 0, 0.7}}, 4, {3, 2, 1, 0}, {0, 0, 0, 0.7}, 4},
      {"sender outside the cell has its run-time links only", false, {{7, 2, 0.5}}, 7, {2}, {0.5}, 1},
  };
  for (const auto& c : cases) {
    reset_simulator(5);  // a fresh cell of five motes
    if (c.listed_first) (void)listed(c.sender);
    for (const auto& [from, to, prob] : c.edits) set_link_prob_value(from, to, prob);
    EXPECT_EQ(visited(c.sender), c.expected) << c.name;
    EXPECT_EQ(listed(c.sender), c.expected) << c.name;
    EXPECT_EQ(probs(c.sender), c.expected_probs) << c.name;
    EXPECT_EQ(visited(c.sender), c.expected) << c.name << ", once stored";
    EXPECT_EQ(link_pool_records_taken(), c.records) << c.name;
    if (c.sender != 0) {
      EXPECT_EQ(visited(0), (std::vector<int>{4, 3, 2, 1})) << c.name;
      EXPECT_EQ(radio_connectivity[0].load(), nullptr) << c.name;
    }
  }
}

class RfmLargeCellTest : public RfmTest {
 protected:
  void SetUp() override {
    RfmTest::SetUp();
    start_simple();
  }
  int num_nodes() override { return KESNODES; }
};

// Memory grows with the senders whose lists are asked for or edited, never
// with the number of pairs.
TEST_F(RfmLargeCellTest, LinkRecordsOnlyForTheSendersAskedFor) {
  EXPECT_EQ(link_pool_records_taken(), 0);
  for (const int s : {0, 500, 999}) {
    const auto v = visited(s);
    ASSERT_EQ(v.size(), 999u) << s;
    EXPECT_EQ(v.front(), s == 999 ? 998 : 999) << s;
    EXPECT_EQ(v.back(), s == 0 ? 1 : 0) << s;
  }
  EXPECT_EQ(link_pool_records_taken(), 0);  // visiting stores nothing
  EXPECT_EQ(listed(500), visited(500));
  EXPECT_EQ(link_pool_records_taken(), 999);
  (void)listed(500);
  set_link_prob_value(500, 3, 0.5);
  EXPECT_EQ(link_pool_records_taken(), 999);
  set_link_prob_value(7, 3, 0.5);
  set_link_prob_value(7, 3, 0.25);
  EXPECT_EQ(link_pool_records_taken(), 2 * 999);
  set_link_prob_value(8, 8, 0.5);
  EXPECT_EQ(link_pool_records_taken(), 2 * 999 + 1);
  EXPECT_EQ(visited(8).size(), 1000u);
}

// Without its file the lossy model gets the one-cell graph with every list
// stored, since its transmissions walk them; the visitor walks those lists.
TEST_F(RfmTest, LossyFallbackStoresEveryListAndTheVisitorWalksThem) {
  kes_state.rfm = create_lossy_model("/nonexistent/dir/none.nss");
  kes_state.rfm->init();
  EXPECT_EQ(link_pool_records_taken(), 4 * 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(visited(i), receivers(i)) << i;
  set_link_prob_value(1, 2, 0.5);
  set_link_prob_value(1, 1, 0.5);
  EXPECT_EQ(visited(1), (std::vector<int>{1, 3, 2, 0}));
  EXPECT_EQ(probs(1), (std::vector<double>{0.5, 0, 0.5, 0}));
  EXPECT_EQ(link_pool_records_taken(), 4 * 3 + 1);
}

// The command thread stores cell links and adds run-time links while the
// main thread visits (meant for the thread-sanitizer build): every visit
// sees each mote of the cell once, in its place after the run-time links.
TEST_F(RfmTest, CellLinksStoredFromAnotherThreadDuringAVisit) {
  constexpr int kMotes = 40;
  reset_simulator(kMotes);
  std::jthread editor([] {  // joined on every way out, a failed assertion too
    for (int s = 0; s < kMotes; ++s) {
      set_link_prob_value(s, 100 + s, 0.1);
      set_link_prob_value(s, (s + 1) % kMotes, 0.3);
      set_link_prob_value(s, s, 0.2);
    }
  });
  for (int round = 0; round < 200; ++round) {
    for (int s = 0; s < kMotes; ++s) {
      std::vector<int> seen = visited(s);
      size_t extra = 0;
      while (extra < seen.size() && (seen[extra] >= kMotes || seen[extra] == s)) ++extra;
      ASSERT_LE(extra, 2u) << s;
      std::vector<int> cell(seen.begin() + static_cast<std::ptrdiff_t>(extra), seen.end());
      std::vector<int> expected;
      for (int j = kMotes - 1; j >= 0; --j) {
        if (j != s) expected.push_back(j);
      }
      ASSERT_EQ(cell, expected) << "round " << round << ", sender " << s;
    }
  }
  editor.join();
  for (int s = 0; s < kMotes; ++s) {
    EXPECT_EQ(visited(s), listed(s)) << s;
    EXPECT_EQ(listed(s).front(), s) << s;
  }
  EXPECT_EQ(link_pool_records_taken(), kMotes * (kMotes - 1) + 2 * kMotes);
}

TEST_F(RfmSimpleModelTest, EveryMoteHearsTheOrOfTheCellUntilAllOnesStop) {
  auto* m = kes_state.rfm;
  EXPECT_EQ(everyone_hears(), (std::vector<int>{0, 0, 0}));
  m->transmit(0, 1);
  m->transmit(1, 1);
  EXPECT_EQ(everyone_hears(), (std::vector<int>{1, 1, 1}));  // the senders hear themselves
  m->stop_transmit(0);
  EXPECT_EQ(everyone_hears(), (std::vector<int>{1, 1, 1}));
  m->stop_transmit(1);
  EXPECT_EQ(everyone_hears(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(m->hears(3), 0);  // not a mote of this run
}

TEST_F(RfmSimpleModelTest, StoppingAZeroOrStoppingTwiceChangesNoCount) {
  auto* m = kes_state.rfm;
  m->transmit(0, 1);
  m->transmit(2, 0);
  m->stop_transmit(2);
  m->stop_transmit(2);
  EXPECT_EQ(everyone_hears(), (std::vector<int>{1, 1, 1}));
  m->stop_transmit(0);
  m->stop_transmit(0);
  m->transmit(1, 1);
  EXPECT_EQ(everyone_hears(), (std::vector<int>{1, 1, 1}));
  m->stop_transmit(1);
  EXPECT_EQ(everyone_hears(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(transmitting[0], 0);
}

// The shared count must answer exactly like a count kept per receiver.
TEST_F(RfmSimpleModelTest, MatchesPerReceiverCounting) {
  auto* m = kes_state.rfm;
  int32_t per_node[3] = {};
  int8_t sending[3] = {};
  std::mt19937 gen(5);
  for (int step = 0; step < 5000; ++step) {
    const int mote = static_cast<int>(gen() % 3);
    if (gen() % 2 == 0) {
      const auto bit = static_cast<int8_t>(gen() % 2);
      m->transmit(mote, bit);
      sending[mote] = bit;
      for (auto& c : per_node) c += bit;
    } else {
      m->stop_transmit(mote);
      if (sending[mote] != 0) {
        sending[mote] = 0;
        for (auto& c : per_node) c -= 1;
      }
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m->hears(i), per_node[i] > 0 ? 1 : 0) << "step " << step;
  }
}

// ---------------------------------------------------------------------------
// Lossy model

class LossyModelTest : public RfmTest {
 protected:
  int num_nodes() override { return 4; }
};

TEST_F(LossyModelTest, BuildsListsInReverseFileOrderWithoutSelfLinks) {
  start_lossy("0:1:0.1\n0:2:0.2\n3:3:0.5\n0:1:0.3\n2:0:1.0\n");
  EXPECT_EQ(receivers(0), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(probs(0), (std::vector<double>{0.3, 0.2, 0.1}));
  EXPECT_TRUE(receivers(3).empty());
  EXPECT_EQ(receivers(2), (std::vector<int>{0}));
  EXPECT_EQ(kes_state.rfm->neighbors(0), radio_connectivity[0].load());
}

TEST_F(LossyModelTest, ZeroLossDeliversAndFullLossInverts) {
  start_lossy("0:1:0.0\n0:2:1.0\n");
  auto* m = kes_state.rfm;
  m->transmit(0, 1);
  EXPECT_EQ(m->hears(1), 1);
  EXPECT_EQ(m->hears(2), 0);
  EXPECT_EQ(m->hears(0), 0);  // no link to itself
  EXPECT_EQ(m->hears(3), 0);
  m->stop_transmit(0);
  m->transmit(0, 0);
  EXPECT_EQ(m->hears(1), 0);
  EXPECT_EQ(m->hears(2), 1);  // a sender of zeros is heard as ones
  m->stop_transmit(0);
  EXPECT_EQ(m->hears(2), 0);
  EXPECT_EQ(radio_active[1], 0);
  EXPECT_EQ(radio_active[2], 0);
}

TEST_F(LossyModelTest, OneDrawPerLinkInListOrderDecidesEachBit) {
  start_lossy("0:1:0.5\n0:2:0.25\n");  // list order: 2 then 1
  auto* m = kes_state.rfm;
  constexpr int kBits = 300;
  const auto r = rand_sequence(11, 2 * kBits + 1);
  for (int k = 0; k < kBits; ++k) {
    m->transmit(0, 1);
    const double p2 = (r[2 * k] % 100000) / 100000.0;
    const double p1 = (r[2 * k + 1] % 100000) / 100000.0;
    ASSERT_EQ(m->hears(2), 0.25 > p2 ? 0 : 1) << k;
    ASSERT_EQ(m->hears(1), 0.5 > p1 ? 0 : 1) << k;
    m->stop_transmit(0);
  }
  EXPECT_EQ(sim_rand(), r[2 * kBits]);  // nothing else drew
}

TEST_F(LossyModelTest, IdleStateDrawsNoiseAndEndsAtTheNextDelivery) {
  start_lossy("0:1:0.0\n");
  auto* m = kes_state.rfm;
  EXPECT_EQ(m->hears(1), 0);  // radio_heard starts as if zeros had been heard
  EXPECT_TRUE(radio_idle_state[1]);
  m->transmit(0, 1);
  EXPECT_FALSE(radio_idle_state[1]);
  EXPECT_EQ(m->hears(1), 1);
  m->stop_transmit(0);
  const auto r = rand_sequence(3, 8);
  for (int i = 0; i < 15; ++i) m->hears(1);
  EXPECT_FALSE(radio_idle_state[1]);
  EXPECT_EQ(m->hears(1), 0);  // the 16th zero
  EXPECT_TRUE(radio_idle_state[1]);
  EXPECT_EQ(sim_rand(), r[0]);  // no draw before the idle state
  sim_srand(3);

  EXPECT_EQ(m->hears(1), 0);  // noise_prob 0.0: still 0, one draw
  noise_prob = 1.0;
  EXPECT_EQ(m->hears(1), 1);  // inverted
  EXPECT_EQ(radio_heard[1], 0);  // not updated while idle
  EXPECT_EQ(sim_rand(), r[2]);
  sim_srand(3);

  m->transmit(0, 0);  // a zero ends the idle state too (one draw)
  EXPECT_FALSE(radio_idle_state[1]);
  EXPECT_EQ(m->hears(1), 0);  // no draw
  EXPECT_EQ(sim_rand(), r[1]);
  m->stop_transmit(0);
  m->transmit(0, 1);
  EXPECT_EQ(m->hears(1), 1);
  EXPECT_EQ(static_cast<uint16_t>(radio_heard[1]), 0x0001);  // resumed from the stored zeros
}

TEST_F(LossyModelTest, ConnectedIgnoresLinksOfProbabilityOne) {
  start_lossy("0:1:0.5\n0:1:1.0\n0:2:1.0\n0:3:0.99999\n");
  auto* m = kes_state.rfm;
  EXPECT_TRUE(m->connected(0, 1));  // the later link of the two counts
  EXPECT_FALSE(m->connected(0, 2));
  EXPECT_TRUE(m->connected(0, 3));
  EXPECT_FALSE(m->connected(1, 0));
  EXPECT_FALSE(m->connected(1000, 0));
}

TEST_F(LossyModelTest, MissingFileGivesTheOneCellGraph) {
  kes_state.rfm = create_lossy_model("/nonexistent/dir/none.nss");
  EXPECT_STREQ(lossyFileName, "/nonexistent/dir/none.nss");
  dbg_set(DBG_SIM);
  StdoutCapture cap;
  kes_state.rfm->init();
  const std::string out = cap.take();
  dbg_set(DBG_NONE);
  EXPECT_NE(out.find("Initializing lossy model from /nonexistent/dir/none.nss.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot open /nonexistent/dir/none.nss - assuming single radio cell\n"), std::string::npos)
      << out;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(receivers(i).size(), 3u);
  EXPECT_EQ(receivers(1), (std::vector<int>{3, 2, 0}));
  kes_state.rfm->transmit(1, 1);
  EXPECT_EQ(kes_state.rfm->hears(0), 1);
  EXPECT_EQ(kes_state.rfm->hears(3), 1);
  EXPECT_EQ(kes_state.rfm->hears(1), 0);
}

TEST_F(LossyModelTest, DefaultFileNameUnlessOneIsGiven) {
  EXPECT_STREQ(lossyFileName, "lossy.nss");
  (void)create_lossy_model(nullptr);
  EXPECT_STREQ(lossyFileName, "lossy.nss");
}

TEST_F(LossyModelTest, SetLinkProbChangesInPlaceOrAddsAtTheHead) {
  start_lossy("0:1:0.1\n0:2:0.2\n0:1:0.3\n");  // list: 1(0.3) 2(0.2) 1(0.1)
  set_link_prob_value(0, 1, 0.9);
  EXPECT_EQ(probs(0), (std::vector<double>{0.9, 0.2, 0.1}));
  set_link_prob_value(0, 3, 0.4);
  EXPECT_EQ(receivers(0), (std::vector<int>{3, 1, 2, 1}));
  EXPECT_EQ(probs(0), (std::vector<double>{0.4, 0.9, 0.2, 0.1}));
  set_link_prob_value(2, 2, 0.5);  // self links are accepted here
  EXPECT_EQ(receivers(2), (std::vector<int>{2}));
  set_link_prob_value(65536 + 3, 0, 0.7);  // narrowed to 3
  EXPECT_EQ(receivers(3), (std::vector<int>{0}));
}

TEST_F(LossyModelTest, SetLinkProbRefusesNodesOutsideTheMotes) {
  start_lossy("0:1:0.1\n");
  dbg_set(DBG_ERROR);
  StdoutCapture cap;
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{1000, 0}, {0, 1000}, {65535, 1}, {-1, 1}, {0, -5}}) {
    set_link_prob_value(from, to, 0.5);
  }
  const std::string out = cap.take();
  dbg_set(DBG_NONE);
  EXPECT_NE(out.find("RFM: cannot set loss prob 1000->0: node numbers must be below 1000\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("RFM: cannot set loss prob 65535->1"), std::string::npos) << out;
  EXPECT_EQ(probs(0), (std::vector<double>{0.1}));
  for (int i = 1; i < KESNODES; ++i) ASSERT_EQ(radio_connectivity[i].load(), nullptr) << i;
}

// The command thread adds and changes links while the main thread sends and
// walks its lists (meant for the thread-sanitizer build).
TEST_F(LossyModelTest, LinkEditsFromAnotherThreadWhileTransmitting) {
  start_lossy("0:1:0.0\n");
  auto* m = kes_state.rfm;
  std::thread editor([] {
    for (int i = 2; i < 200; ++i) {
      set_link_prob_value(0, i, 0.0);
      set_link_prob_value(0, 1, 0.0);
    }
  });
  size_t walked = 0;
  for (int k = 0; k < 2000; ++k) {
    m->transmit(0, 1);
    for (link_t* l = m->neighbors(0); l != nullptr; l = l->next_link.load()) walked += static_cast<size_t>(l->mote >= 0);
    ASSERT_EQ(m->hears(1), 1);
    m->stop_transmit(0);
  }
  editor.join();
  EXPECT_GT(walked, 0u);
  EXPECT_EQ(receivers(0).size(), 199u);
  m->transmit(0, 1);
  EXPECT_EQ(m->hears(150), 1);
  m->stop_transmit(0);
}

// The per-edge threshold answers exactly like the comparison it replaces,
// for every draw, at the edges of the rounding as well.
TEST(LossThreshold, InvertsExactlyTheDrawsBelowTheLoss) {
  std::vector<double> probs = {0.0, -0.5, 1.0, 1.5, 1e-9, 0.00001, 0.00002, 0.0024, 0.008, 0.01, 0.1,
                               0.3, 0.5, 0.99999, 0.999999, std::nan("")};
  for (int d : {1, 3, 7, 10, 12345, 50000, 99998, 99999}) {
    const double exact = d / 100000.0;
    probs.push_back(exact);
    probs.push_back(std::nextafter(exact, 0.0));
    probs.push_back(std::nextafter(exact, 1.0));
  }
  for (const double p : probs) {
    const int32_t below = loss_flip_below(p);
    for (int32_t d = 0; d < 100000; ++d) {
      ASSERT_EQ(d < below, p > d / 100000.0) << "loss " << p << ", draw " << d;
    }
  }
}

TEST_F(LossyModelTest, ZerosInvertedToOnesAreTakenBackAndAllZeroBitsCostNothing) {
  start_lossy("0:1:1.0\n0:2:0.0\n");
  auto* m = kes_state.rfm;
  m->transmit(0, 0);  // mote 1 hears a 1 through its inverting edge
  EXPECT_EQ(m->hears(1), 1);
  EXPECT_EQ(m->hears(2), 0);
  set_link_prob_value(0, 3, 0.0);  // an edge added while the bit is on the air
  m->stop_transmit(0);
  EXPECT_EQ(m->hears(1), 0);
  EXPECT_EQ(m->hears(3), 0);
  m->transmit(0, 1);  // inverted to 0 for mote 1, delivered to 2 and 3
  m->stop_transmit(0);
  m->transmit(0, 1);
  m->transmit(0, 0);  // a new bit without a stop: only the last one counts down
  m->stop_transmit(0);
  EXPECT_EQ(radio_active[1], 0);
  EXPECT_EQ(radio_active[2], 1);  // the first 1 was never stopped, as before
  EXPECT_EQ(radio_active[3], 1);
}

// ---------------------------------------------------------------------------
// Spatial model

TEST(RfmSpatialModelTest, ThreeDrawsPerMoteInOrder) {
  const auto r = rand_sequence(9, 3 * KESNODES);
  spatial_model* s = create_simple_spatial_model();
  s->init();
  point3D p{};
  s->get_position(0, 0, &p);
  EXPECT_EQ(p.xCoordinate, r[0] % 1000);
  EXPECT_EQ(p.yCoordinate, r[1] % 1000);
  EXPECT_EQ(p.zCoordinate, r[2] % 1000);
  s->get_position(999, 12345, &p);
  EXPECT_EQ(p.zCoordinate, r[3 * 999 + 2] % 1000);
  const point3D before = p;
  s->get_position(1000, 0, &p);
  EXPECT_EQ(p.xCoordinate, before.xCoordinate);
}

}  // namespace
