// Binary min-heap on 64-bit signed keys, the storage of the event queue.
//
// Why a plain binary heap: inserts and removals are O(log n) with no per-node
// allocation, the array only grows (by doubling plus one), and - what matters
// most - the exact sift procedure below fixes the order in which events with
// equal times come out. That order is not first-in, first-out (three equal
// keys inserted A, B, C come out A, C, B), and runs are reproducible only
// while it is kept. Do not replace this with a "better" structure without
// reproducing that order.
//
// Not thread-safe: only the main thread touches the event queue's heap.
//
// Insert and pop-min are inline: they are most of the cost of a handled
// event. (A branch-free choice of the smaller child was tried and is slower:
// it serialises the loads that speculation otherwise runs ahead.)
#pragma once

#include <cassert>
#include <cstdint>

constexpr int32_t STARTING_SIZE = 511;

struct node_t {
  void* data;
  int64_t key;
};

struct heap_t {
  int32_t size;
  node_t* data;
  int32_t private_size;
};

void init_heap(heap_t* heap);
void heap_free(heap_t* heap);
int heap_is_empty(const heap_t* heap);
// Key of slot 0, or -1 when empty.
int64_t heap_get_min_key(const heap_t* heap);
// Doubles the capacity (plus one).
void heap_grow(heap_t* heap);

// Sift up and sift down move a hole instead of swapping pairs; the
// comparisons, and so the resulting order, are those of the swapping form:
// an equal key stops the climb, and of two equal children the right one is
// taken.
inline void heap_insert(heap_t* heap, void* data, int64_t key) {
  if (heap->size == heap->private_size) heap_grow(heap);
  node_t* a = heap->data;
  int32_t i = heap->size;
  while (i != 0) {
    const int32_t parent = (i - 1) / 2;
    if (!(a[parent].key > key)) break;
    a[i] = a[parent];
    i = parent;
  }
  a[i].data = data;
  a[i].key = key;
  heap->size += 1;
}

// Heaps up to this size sink the entry directly; larger ones run the hole
// to the bottom first (see heap_pop_min_data). Both give the same heap.
constexpr int32_t HEAP_SHORT_SIFT = 1024;

// The heap must not be empty. Stores slot 0's key in *key when key is not null.
//
// The last slot's entry replaces the minimum and sinks along the path of
// smaller children (of two equal children the right one) until no child is
// smaller. In a large heap this is done the other way round, with the same
// result: the hole first runs down that path to its end, one comparison per
// level and no early exit to mispredict, then the entry climbs back while the
// slot above holds a key not smaller than its own (it came from the bottom,
// so it rarely climbs far). Along the path keys only grow, so the entry ends
// below exactly the keys smaller than it, as sinking would leave it.
inline void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  assert(heap->size > 0 && "heap_pop_min_data on an empty heap");
  node_t* a = heap->data;
  void* top = a[0].data;
  if (key != nullptr) *key = a[0].key;
  const int32_t size = --heap->size;
  const node_t moving = a[size];
  int32_t i = 0;
  int32_t right = 2;
  if (size <= HEAP_SHORT_SIFT) {
    for (; right < size; right = 2 * i + 2) {
      const int32_t left = right - 1;
      const int32_t child = a[left].key < a[right].key ? left : right;
      if (!(a[child].key < moving.key)) {
        a[i] = moving;
        return top;
      }
      a[i] = a[child];
      i = child;
    }
    if (right == size && a[right - 1].key < moving.key) {  // a left child only
      a[i] = a[right - 1];
      i = right - 1;
    }
    a[i] = moving;
    return top;
  }
  for (; right < size; right = 2 * i + 2) {
    const int32_t left = right - 1;
    const int32_t child = a[left].key < a[right].key ? left : right;
    a[i] = a[child];
    i = child;
  }
  if (right == size) {  // a left child only
    a[i] = a[right - 1];
    i = right - 1;
  }
  while (i > 0) {
    const int32_t parent = (i - 1) / 2;
    if (a[parent].key < moving.key) break;
    a[i] = a[parent];
    i = parent;
  }
  a[i] = moving;
  return top;
}
