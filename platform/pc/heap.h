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
// Not thread-safe; the event queue holds its lock around every call.
#pragma once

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
void heap_insert(heap_t* heap, void* data, int64_t key);
// The heap must not be empty. Stores slot 0's key in *key when key is not null.
void* heap_pop_min_data(heap_t* heap, int64_t* key);
