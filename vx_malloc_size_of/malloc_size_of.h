// Heap-size measurement for memory reports: the allocator queries a measurement receives
// (`MallocSizeOfOps`) and the measuring rules of the generic containers.
//
// A type takes part with a member `size_t size_of(const MallocSizeOfOps&) const` or a free
// `size_t size_of(const T&, const MallocSizeOfOps&)` found by ADL; either gives the heap bytes
// the value owns, not its own storage. Types that own no heap memory measure 0 without a hook.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {

// Takes an address inside (or at the start of) a heap block, gives the block's usable size.
using VoidPtrToSizeFn = size_t (*)(const void* ptr);

// Addresses at or below this are empty or never-allocated buffers, not heap blocks.
inline constexpr uintptr_t kMaxNonHeapAddress = 256;

inline bool is_heap_address(const void* ptr) {
  return reinterpret_cast<uintptr_t>(ptr) > kMaxNonHeapAddress;
}

// The platform allocator's size query (glibc's malloc_usable_size).
size_t usable_size_of(const void* ptr);

struct MallocSizeOfOps {
  // Size of the block that starts at the given address.
  VoidPtrToSizeFn size_of_op;
  // Size of the whole block that contains the given address; optional.
  VoidPtrToSizeFn enclosing_size_of_op;

  MallocSizeOfOps(VoidPtrToSizeFn size_of, VoidPtrToSizeFn enclosing_size_of = nullptr);

  bool has_malloc_enclosing_size_of() const { return enclosing_size_of_op != nullptr; }

  // The block starting at `ptr`; 0 (without asking the allocator) for a non-heap address.
  size_t malloc_size_of(const void* ptr) const;

  // The block containing `ptr`. Fatal without an enclosing operation or for a non-heap address.
  size_t malloc_enclosing_size_of(const void* ptr) const;
};

template <typename T>
concept HasMemberSizeOf = requires(const T& t, const MallocSizeOfOps& ops) {
  { t.size_of(ops) } -> std::convertible_to<size_t>;
};

// Values that own no heap memory (the empty value, scalars, enums and other trivially copyable
// records).
template <typename T>
requires(std::is_trivially_copyable_v<T> && !HasMemberSizeOf<T> &&
         !std::is_pointer_v<T>) constexpr size_t size_of(const T&, const MallocSizeOfOps&) {
  return 0;
}

template <HasMemberSizeOf T>
size_t size_of(const T& value, const MallocSizeOfOps& ops) {
  return value.size_of(ops);
}

template <typename T>
size_t size_of(const std::optional<T>& value, const MallocSizeOfOps& ops);
template <typename T, typename A>
size_t size_of(const std::vector<T, A>& values, const MallocSizeOfOps& ops);
template <typename T, typename D>
size_t size_of(const std::unique_ptr<T, D>& value, const MallocSizeOfOps& ops);
template <typename K, typename V, typename H, typename E, typename A>
size_t size_of(const absl::flat_hash_map<K, V, H, E, A>& map, const MallocSizeOfOps& ops);
template <typename K, typename H, typename E, typename A>
size_t size_of(const absl::flat_hash_set<K, H, E, A>& set, const MallocSizeOfOps& ops);

namespace detail {
// Qualified-free call so that ADL finds hooks of user types next to them.
template <typename T>
size_t measure(const T& value, const MallocSizeOfOps& ops) {
  return size_of(value, ops);
}

template <typename T>
inline constexpr bool kOwnsNoHeap = std::is_trivially_copyable_v<T> && !HasMemberSizeOf<T>;

// The table's block of a hash container: by the enclosing operation from the first stored
// value, when there is one; otherwise estimated from the capacity.
template <typename Container, size_t kEntryBytes>
size_t hash_table_size_of(const Container& c, const MallocSizeOfOps& ops) {
  if (ops.has_malloc_enclosing_size_of()) {
    if (c.empty()) return 0;
    return ops.malloc_enclosing_size_of(&*c.begin());
  }
  return c.capacity() * (kEntryBytes + sizeof(void*));
}
}  // namespace detail

template <typename T>
size_t size_of(const std::optional<T>& value, const MallocSizeOfOps& ops) {
  return value ? detail::measure(*value, ops) : 0;
}

// The buffer's block, plus what each element owns.
template <typename T, typename A>
size_t size_of(const std::vector<T, A>& values, const MallocSizeOfOps& ops) {
  size_t n = ops.malloc_size_of(values.data());
  if constexpr (!detail::kOwnsNoHeap<T>) {
    for (const T& v : values) n += detail::measure(v, ops);
  }
  return n;
}

// The pointee's block, plus what the pointee owns.
template <typename T, typename D>
size_t size_of(const std::unique_ptr<T, D>& value, const MallocSizeOfOps& ops) {
  if (!value) return 0;
  return ops.malloc_size_of(value.get()) + detail::measure(*value, ops);
}

template <typename K, typename V, typename H, typename E, typename A>
size_t size_of(const absl::flat_hash_map<K, V, H, E, A>& map, const MallocSizeOfOps& ops) {
  size_t n = detail::hash_table_size_of<decltype(map), sizeof(K) + sizeof(V)>(map, ops);
  if constexpr (!detail::kOwnsNoHeap<K> || !detail::kOwnsNoHeap<V>) {
    for (const auto& [k, v] : map) n += detail::measure(k, ops) + detail::measure(v, ops);
  }
  return n;
}

template <typename K, typename H, typename E, typename A>
size_t size_of(const absl::flat_hash_set<K, H, E, A>& set, const MallocSizeOfOps& ops) {
  size_t n = detail::hash_table_size_of<decltype(set), sizeof(K)>(set, ops);
  if constexpr (!detail::kOwnsNoHeap<K>) {
    for (const auto& k : set) n += detail::measure(k, ops);
  }
  return n;
}

}  // namespace vexil
