// DecisionQueue: the ticks of the packet radio's pending decisions, one per
// mote, earliest first (ties by mote, so the order never depends on the
// queue's history). Header only: every change of the channel moves an entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace PacketRadio {

// The ticks of the motes' pending decisions (a send's channel decision, or
// a trial's end), in a min-heap indexed by mote: a decision that moves costs
// an update here instead of another event in the simulator's queue. One
// event stands for the earliest of them.
class DecisionQueue {
 public:
  void reset(int count) {
    heap_.clear();
    pos_.assign(static_cast<size_t>(count), -1);
  }
  bool empty() const { return heap_.empty(); }
  int64_t first_tick() const { return heap_.front().tick; }
  int first_mote() const { return heap_.front().mote; }
  void set(int mote, int64_t tick) {
    const Entry e{tick, mote};
    const int i = pos_[static_cast<size_t>(mote)];
    if (i < 0) {
      heap_.push_back(e);
      up(static_cast<int>(heap_.size()) - 1, e);
    } else {
      settle(i, e);
    }
  }
  void remove(int mote) {
    const int i = pos_[static_cast<size_t>(mote)];
    if (i < 0) return;
    pos_[static_cast<size_t>(mote)] = -1;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (i == static_cast<int>(heap_.size())) return;
    settle(i, last);
  }

 private:
  struct Entry {
    int64_t tick;
    int32_t mote;
  };
  // Earlier tick first, then the lower mote: the order of equal ticks is
  // fixed by the entries, not by the history of the heap.
  static bool before(const Entry& a, const Entry& b) { return a.tick < b.tick || (a.tick == b.tick && a.mote < b.mote); }
  void place(int i, const Entry& e) {
    heap_[static_cast<size_t>(i)] = e;
    pos_[static_cast<size_t>(e.mote)] = i;
  }
  // Four children a node: half the levels of a binary heap, for a queue
  // whose entries move on almost every change of the channel.
  static constexpr int kArity = 4;
  // Entry e goes into slot i (whose old entry it replaces) and moves to its
  // place: up if it comes before the old one, else down.
  void settle(int i, const Entry& e) {
    if (before(e, heap_[static_cast<size_t>(i)])) {
      up(i, e);
    } else {
      down(i, e);
    }
  }
  void up(int i, const Entry& e) {
    while (i > 0 && before(e, heap_[static_cast<size_t>((i - 1) / kArity)])) {
      place(i, heap_[static_cast<size_t>((i - 1) / kArity)]);
      i = (i - 1) / kArity;
    }
    place(i, e);
  }
  void down(int i, const Entry& e) {
    const int n = static_cast<int>(heap_.size());
    for (;;) {
      const int first = kArity * i + 1;
      if (first >= n) break;
      int c = first;
      for (int k = first + 1; k < std::min(n, first + kArity); ++k) {
        if (before(heap_[static_cast<size_t>(k)], heap_[static_cast<size_t>(c)])) c = k;
      }
      if (!before(heap_[static_cast<size_t>(c)], e)) break;
      place(i, heap_[static_cast<size_t>(c)]);
      i = c;
    }
    place(i, e);
  }
  std::vector<Entry> heap_;
  std::vector<int32_t> pos_;
};

}  // namespace PacketRadio
