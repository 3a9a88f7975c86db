/*
 * Keeps the smallest key in slot 0 of an array, where the children of slot i are 2i+1 and 2i+2.
 * Insertion moves a hole up from the end, and removal moves one down from the root to place the
 * last element. The data pointers are only stored, never freed, and init_heap must come first.
 */
#include "platform/pc/heap.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "platform/pc/dbg.h"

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

static void heap_grow(heap_t* heap) {
  const int32_t old_size = heap->private_size;
  const int32_t new_size = old_size * 2 + 1;
  auto* grown = static_cast<node_t*>(std::malloc(sizeof(node_t) * static_cast<size_t>(new_size)));
  dbg(DBG_SIM, "Resized heap from %i to %i.\n", old_size, new_size);
  std::memcpy(grown, heap->data, sizeof(node_t) * static_cast<size_t>(old_size));
  std::free(heap->data);
  heap->data = grown;
  heap->private_size = new_size;
}

// Sift up and sift down move a hole instead of swapping pairs; the
// comparisons, and so the resulting order, are those of the swapping form.
void heap_insert(heap_t* heap, void* data, int64_t key) {
  // Growth must come before the array pointer is read, because heap_grow frees the old array.
  if (heap->size == heap->private_size) heap_grow(heap);
  node_t* a = heap->data;
  int32_t i = heap->size;
  while (i != 0) {
    const int32_t parent = (i - 1) / 2;
    if (a[parent].key > key) {
      a[i] = a[parent];
      i = parent;
    } else {
      break;
    }
  }
  a[i].data = data;
  a[i].key = key;
  heap->size += 1;
}

void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  assert(heap->size > 0 && "heap_pop_min_data on an empty heap");
  node_t* a = heap->data;
  void* top = a[0].data;
  if (key != nullptr) *key = a[0].key;
  heap->size -= 1;
  const int32_t size = heap->size;
  if (size == 0) return top;
  const node_t moving = a[size];
  int32_t i = 0;
  for (;;) {
    const int32_t left = 2 * i + 1;
    const int32_t right = left + 1;
    int32_t child;
    if (right < size) {
      // On a tie the right child is taken, which is part of the order that must be kept.
      child = a[left].key < a[right].key ? left : right;
    } else if (left < size) {
      child = left;
    } else {
      break;
    }
    // With equal keys A, B, C, popping A makes C the moving element; B is not smaller, so C
    // settles in slot 0 and comes out before B.
    if (a[child].key < moving.key) {
      a[i] = a[child];
      i = child;
      if (child == left && right >= size) break;
    } else {
      break;
    }
  }
  a[i] = moving;
  return top;
}
