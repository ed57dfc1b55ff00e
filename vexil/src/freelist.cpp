/*
 * Holds the free list's fatal exits, plain functions since their messages need only indices and
 * counts and not the element type, and the recycler's debug print.
 */
#include "vexil/src/freelist.h"

namespace vexil {

namespace detail {

void free_list_index_out_of_range(uint32_t index, size_t slot_count) {
  fatalf("free list handle index {} out of range ({} slots)", index, slot_count);
}

void free_list_empty_live_slot(uint32_t index) {
  fatalf("free list slot {} is live but holds no value", index);
}

void free_list_free_of_empty_slot(uint32_t index) {
  fatalf("free list slot {} freed while empty", index);
}

}  // namespace detail

void Recycler::debug_fmt(DebugOut& out) const {
  DebugStruct(out, "Recycler").field("num_allocations", num_allocations).finish();
}

}  // namespace vexil
