/*
 * Checks the event heap, the queue built on it and the pool that event records come from. The heap
 * is compared with a plain swapping version, because the order in which equal keys come out is
 * part of its contract and decides which of two simultaneous events runs first. The queue tests
 * then follow events through popping, the switch of current mote, the on/off check and the handler
 * or discard. An event has one owner at a time: a handler that runs releases it, and a discarded
 * one stays with its creator unless it is marked for release.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/kernel/heap.h"
#include "platform/pc/kernel/kes_state.h"
#include "tests/support/sim_fixture.h"

namespace {

// Inserts (key, name) pairs into a fresh heap and returns the names in pop order.
std::string pop_order(const std::vector<std::pair<int64_t, char>>& items) {
  heap_t h{};
  init_heap(&h);
  // The heap is given addresses into this array, so the entries must stay put until they are
  // popped; there is room for 64 items.
  static char names[64];
  for (size_t i = 0; i < items.size(); ++i) {
    names[i] = items[i].second;
    heap_insert(&h, &names[i], items[i].first);
  }
  std::string out;
  while (!heap_is_empty(&h)) out += *static_cast<char*>(heap_pop_min_data(&h, nullptr));
  heap_free(&h);
  return out;
}

}  // namespace

TEST(Heap, EqualTimesComeOutInTheHeapsOwnOrder) {
  struct Case {
    std::vector<std::pair<int64_t, char>> items;
    std::string expected;
  };
  // Ties are not first in, first out. With A, B and C all at 7, popping A moves the last record,
  // C, to the root; B is not smaller, so C stays there and comes out before B.
  const std::vector<Case> cases = {
      {{{7, 'A'}, {7, 'B'}, {7, 'C'}}, "ACB"},
      {{{7, 'A'}, {7, 'B'}, {7, 'C'}, {7, 'D'}}, "ADCB"},
      {{{5, 'A'}, {3, 'B'}, {5, 'C'}, {3, 'D'}}, "BDCA"},
      {{{9, 'A'}, {1, 'B'}, {5, 'C'}, {-3, 'D'}}, "DBCA"},
  };
  for (const auto& c : cases) EXPECT_EQ(pop_order(c.items), c.expected);
}

TEST(Heap, MinKeyOfEmptyHeapIsMinusOneAndPopReturnsKey) {
  heap_t h{};
  init_heap(&h);
  // A stored key may be negative too, as the -3 above shows, so only heap_is_empty can tell an
  // empty heap for certain.
  EXPECT_EQ(heap_get_min_key(&h), -1);
  int x = 0;
  heap_insert(&h, &x, 42);
  int64_t key = 0;
  EXPECT_EQ(heap_pop_min_data(&h, &key), &x);
  EXPECT_EQ(key, 42);
  heap_free(&h);
}

TEST(Heap, SortsManyKeysAndGrowsByDoublingPlusOne) {
  reset_simulator(1);
  dbg_set(DBG_SIM);
  heap_t h{};
  init_heap(&h);
  StdoutCapture cap;
  std::vector<int64_t> keys;
  // There are only 1009 possible keys for 3000 entries, so many repeat.
  for (int i = 0; i < 3000; ++i) keys.push_back((i * 7919) % 1009);
  // The loop takes references because the heap is handed the address of each element; keys must
  // not grow after this.
  for (auto& k : keys) heap_insert(&h, &k, k);
  const std::string out = cap.take();
  // Each new size is twice the old plus one, 2 * 511 + 1 = 1023, and 3000 entries need three such
  // steps to reach 4095.
  EXPECT_EQ(out,
            "0: Resized heap from 511 to 1023.\n0: Resized heap from 1023 to 2047.\n"
            "0: Resized heap from 2047 to 4095.\n");
  EXPECT_EQ(h.private_size, 4095);
  int64_t last = -1;
  while (!heap_is_empty(&h)) {
    int64_t k = 0;
    heap_pop_min_data(&h, &k);
    EXPECT_LE(last, k);
    last = k;
  }
  heap_free(&h);
}

// The swapping sift procedures, step by step as documented: the reference
// for the heap's own faster forms.
struct ReferenceHeap {
  std::vector<node_t> a;
  void insert(void* data, int64_t key) {
    a.push_back({data, key});
    size_t i = a.size() - 1;
    // The comparison is strict, so a new record stays below a parent with an equal key.
    while (i != 0 && a[(i - 1) / 2].key > a[i].key) {
      std::swap(a[(i - 1) / 2], a[i]);
      i = (i - 1) / 2;
    }
  }
  void* pop() {
    void* top = a[0].data;
    // The last record takes the root's place and sinks from there. The heap must not be empty when
    // this is called.
    a[0] = a.back();
    a.pop_back();
    size_t i = 0;
    for (;;) {
      const size_t left = 2 * i + 1, right = left + 1;
      if (right < a.size()) {
        // On equal keys the right child is chosen; picking the left one would change the order of
        // ties.
        const size_t child = a[left].key < a[right].key ? left : right;
        if (!(a[child].key < a[i].key)) break;
        std::swap(a[child], a[i]);
        i = child;
      } else {
        // A lone left child is the last record and has no children, so one swap at most finishes
        // the sift.
        if (left < a.size() && a[left].key < a[i].key) std::swap(a[left], a[i]);
        break;
      }
    }
    return top;
  }
};

// Random inserts and pops with many equal keys, at sizes on both sides of
// the short-sift limit: every pop returns the same record as the reference.
TEST(Heap, MatchesTheSwappingProcedureRecordForRecord) {
  std::vector<int> records(20000);
  uint64_t lcg = 99;
  auto next = [&lcg] {
    // The fixed seed makes every run repeat the same steps. The shift below keeps the high bits,
    // since the low bits of such a generator have short periods.
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    return lcg >> 33;
  };
  for (const int target : {5, HEAP_SHORT_SIFT - 3, HEAP_SHORT_SIFT + 1, 3000}) {
    for (const int64_t spread : {3, 40, 100000}) {
      heap_t h{};
      init_heap(&h);
      ReferenceHeap ref;
      int64_t now = 0;
      size_t used = 0;
      for (int step = 0; step < 40000; ++step) {
        // Three steps in four insert while below the target and one in four from there on, so the
        // size hovers around the target.
        const bool grow = static_cast<int>(ref.a.size()) < target ? next() % 4 != 0 : next() % 4 == 0;
        if (grow && used < records.size()) {
          // Keys never lie before the last one popped, as with events in simulated time. A spread
          // of 3 makes nearly everything a tie.
          const int64_t key = now + static_cast<int64_t>(next() % static_cast<uint64_t>(spread));
          heap_insert(&h, &records[used], key);
          ref.insert(&records[used], key);
          ++used;
        } else if (!ref.a.empty()) {
          int64_t key = 0;
          ASSERT_EQ(heap_pop_min_data(&h, &key), ref.pop()) << "size " << target << ", step " << step;
          now = key;
        }
        if (used == records.size()) used = 0;  // records are only identities here
      }
      heap_free(&h);
    }
  }
}

class QueueTest : public SimTest {};

static std::vector<int> handled;
static void record_mote(event_t* e) {
  // Packs the event's mote and the current node into one number: 101 is an event of mote 1 run
  // with node 1 current.
  handled.push_back(e->mote * 100 + kes_state.current_node);
  event_release(e);
}

TEST_F(QueueTest, PeekOfEmptyQueueIsMinusOne) {
  EXPECT_EQ(queue_is_empty(&kes_state.queue), 1);
  EXPECT_EQ(queue_peek_event_time(&kes_state.queue), -1);
  insert_test_event(0, 17);
  EXPECT_EQ(queue_is_empty(&kes_state.queue), 0);
  EXPECT_EQ(queue_peek_event_time(&kes_state.queue), 17);
}

TEST_F(QueueTest, EventOfMoteThatIsOffRunsOnlyWhenForced) {
  handled.clear();
  kes_state.moteOn[1] = false;
  kes_state.moteOn[2] = true;
  event_t* discarded = insert_test_event(1, 10, record_mote, 0);
  // The last argument forces the event, so it runs although mote 1 is off; the event at 10 is
  // dropped.
  insert_test_event(1, 20, record_mote, 1);
  insert_test_event(2, 30, record_mote, 0);
  while (!queue_is_empty(&kes_state.queue)) queue_handle_next_event(&kes_state.queue);
  EXPECT_EQ(handled, (std::vector<int>{101, 202}));
  EXPECT_EQ(KES_LOCAL_ADDRESS, 2);
  EXPECT_EQ(discarded->queued, 0);  // taken out, not released
  event_release(discarded);
}

TEST_F(QueueTest, PopPrintsTheQueueLinesOnlyInQueueMode) {
  dbg_set(DBG_QUEUE);
  kes_state.moteOn[3] = true;
  handled.clear();
  insert_test_event(3, 4000001, record_mote);
  StdoutCapture cap;
  queue_handle_next_event(&kes_state.queue);
  // The prefix changes from 0 to 3 between the lines because the current node is switched after
  // the first is printed.
  EXPECT_EQ(cap.take(),
            "0: Popping event for mote 3 with time 0:0:1.00000025.\n"
            "3: Setting KES_LOCAL_ADDRESS to 3\n");
}

TEST_F(QueueTest, RecordsReturnToThePool) {
  event_t* a = event_alloc();
  event_release(a);
  event_t* b = event_alloc();
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->data, nullptr);
  void* small = event_data_alloc(b, 16);
  // Sixteen bytes fit in the record itself, while the 300 requested below need storage outside it.
  EXPECT_EQ(small, b->inline_data);
  event_data_release(b);
  void* big = event_data_alloc(b, 300);
  EXPECT_NE(big, b->inline_data);
  b->cleanup = event_total_cleanup;
  event_cleanup(b);
}

TEST_F(QueueTest, DiscardedEventThatNobodyKeepsGoesBackToThePool) {
  kes_state.moteOn[1] = false;
  event_t* kept = insert_test_event(1, 10, record_mote, 0);
  // The null handler is never called, because mote 1 is off and the event is not forced.
  event_t* released = insert_test_event(1, 20, nullptr, 0);
  released->release_on_discard = 1;
  queue_handle_next_event(&kes_state.queue);
  queue_handle_next_event(&kes_state.queue);
  EXPECT_EQ(event_alloc(), released);  // reused at once
  EXPECT_EQ(kept->queued, 0);          // taken out, still allocated for its owner
  event_release(kept);
}
