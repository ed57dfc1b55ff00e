#include "vexil/src/intern.h"

#include <atomic>

namespace vexil {

InternUid InternUid::next() {
  // NEXT_UID: process-wide, created on first use (thread-safe); one fetch-and-add per uid.
  static std::atomic<uint64_t> NEXT_UID{0};
  return InternUid{NEXT_UID.fetch_add(1, std::memory_order_relaxed)};
}

void fatal_index_out_of_bounds(size_t len, size_t index) {
  fatalf("index out of bounds: the len is {} but the index is {}", len, index);
}

}  // namespace vexil
