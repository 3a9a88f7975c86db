/*
 * Manages the node array behind the inline sift code: init allocates it, growth moves it to a
 * larger block, and free releases it without touching what the nodes' data pointers refer to.
 */
#include "platform/pc/kernel/heap.h"

#include <cstdlib>
#include <cstring>

#include "platform/pc/kernel/dbg.h"

void init_heap(heap_t* heap) {
  heap->size = 0;
  heap->private_size = STARTING_SIZE;
  heap->data = static_cast<node_t*>(std::malloc(sizeof(node_t) * STARTING_SIZE));
}

void heap_free(heap_t* heap) {
  std::free(heap->data);
  heap->data = nullptr;
  heap->size = 0;
  heap->private_size = 0;
}

int heap_is_empty(const heap_t* heap) { return heap->size == 0 ? 1 : 0; }

int64_t heap_get_min_key(const heap_t* heap) { return heap->size == 0 ? -1 : heap->data[0].key; }

void heap_grow(heap_t* heap) {
  const int32_t old_size = heap->private_size;
  // Doubling plus one adds a whole tree level: 511 slots become 1023.
  const int32_t new_size = old_size * 2 + 1;
  auto* grown = static_cast<node_t*>(std::malloc(sizeof(node_t) * static_cast<size_t>(new_size)));
  dbg(DBG_SIM, "Resized heap from %i to %i.\n", old_size, new_size);
  std::memcpy(grown, heap->data, sizeof(node_t) * static_cast<size_t>(old_size));
  std::free(heap->data);
  heap->data = grown;
  heap->private_size = new_size;
}
