/*
 * Guards the configured allocator queries, so that neither is called with an address at or below
 * the non-heap limit.
 */
#include "vx_malloc_size_of/malloc_size_of.h"

#include <malloc.h>

#include "base/fatal.h"

namespace vexil {

// The cast is needed because malloc_usable_size takes a non-const pointer.
size_t usable_size_of(const void* ptr) { return malloc_usable_size(const_cast<void*>(ptr)); }

MallocSizeOfOps::MallocSizeOfOps(VoidPtrToSizeFn size_of, VoidPtrToSizeFn enclosing_size_of)
    : size_of_op(size_of), enclosing_size_of_op(enclosing_size_of) {
  VX_ASSERT(size_of != nullptr);
}

size_t MallocSizeOfOps::malloc_size_of(const void* ptr) const {
  // Lets containers pass a null buffer pointer and count as 0.
  if (!is_heap_address(ptr)) return 0;
  return size_of_op(ptr);
}

size_t MallocSizeOfOps::malloc_enclosing_size_of(const void* ptr) const {
  if (!has_malloc_enclosing_size_of())
    fatal("malloc_enclosing_size_of: no enclosing size-of operation was configured");
  if (!is_heap_address(ptr)) fatalf("malloc_enclosing_size_of: {} is not a heap address", ptr);
  return enclosing_size_of_op(ptr);
}

}  // namespace vexil
