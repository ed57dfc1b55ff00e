#include "hamper/boxes.h"

#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace hamper {

namespace {

// The alignment that glibc's malloc guarantees on 64-bit targets.
constexpr std::size_t kMallocAlign = 16;

}  // namespace

void report_misuse(std::string_view message) {
  // One stdio call per line, so that reports from different threads never interleave.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void* allocate_block(std::size_t size, std::size_t align) {
  void* block = nullptr;
  if (align <= kMallocAlign && align <= size) {
    block = std::malloc(size);
  } else {
    std::size_t alignment = align < sizeof(void*) ? sizeof(void*) : align;
    if (posix_memalign(&block, alignment, size) != 0) block = nullptr;
  }
  if (block == nullptr) vexil::fatalf("memory allocation of {} bytes failed", size);
  return block;
}

namespace detail {

void invariant_broken(std::string_view message) { vexil::fatal(message); }

}  // namespace detail

}  // namespace hamper
