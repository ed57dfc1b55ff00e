// Slot storage with generation-checked handles, and the vector helpers that keep per-frame
// and per-build lists from reallocating in the steady state.
//
// `FreeList<T, M>` stores values in slots addressed by (index, epoch) handles. Each slot's epoch
// starts at 1 and grows by 1 (wrapping) every time the slot is freed, so a handle made before the
// free no longer matches and is recognised as stale. Freed slots are reused last-freed first.
// The marker `M` only types the handles: a handle of one kind of list does not fit another.
#pragma once

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/hash.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {

// A copyable reference to a slot; live while its epoch equals the slot's epoch. The default
// handle (0, 0) never matches a slot: epochs start at 1.
template <typename M>
struct WeakHandle {
  uint32_t index = 0;
  uint32_t epoch = 0;

  bool operator==(const WeakHandle&) const = default;
  VX_HASH_FIELDS(index, epoch)
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "WeakHandle").field("index", index).field("epoch", epoch).finish();
  }
};

// The one handle that owns a slot's value and is needed to free it. It cannot be copied; a
// moved-from handle points at no slot, so freeing through it stops with a fatal error instead of
// freeing the slot a second time.
template <typename M>
class OwnedHandle {
 public:
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept
      : index_(std::exchange(other.index_, kNoSlot)), epoch_(other.epoch_) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    index_ = std::exchange(other.index_, kNoSlot);
    epoch_ = other.epoch_;
    return *this;
  }

  uint32_t index() const { return index_; }
  uint32_t epoch() const { return epoch_; }
  WeakHandle<M> weak() const { return {index_, epoch_}; }

  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "OwnedHandle").field("index", index_).field("epoch", epoch_).finish();
  }

 private:
  template <typename T, typename Marker>
  friend class FreeList;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  OwnedHandle(uint32_t index, uint32_t epoch) : index_(index), epoch_(epoch) {}

  uint32_t index_;
  uint32_t epoch_;
};

// The outcome of `FreeList::upsert`.
template <typename T, typename M>
struct FreeListUpsert {
  // The handle was live: its slot now holds the new value; this is the value it held before.
  struct Replaced {
    T value;
  };
  // The handle was stale: the value went into a reused or new slot, owned by this handle.
  struct Inserted {
    OwnedHandle<M> handle;
  };
  std::variant<Replaced, Inserted> result;

  bool is_replaced() const { return std::holds_alternative<Replaced>(result); }
  bool is_inserted() const { return std::holds_alternative<Inserted>(result); }
};

namespace detail {
[[noreturn]] void free_list_index_out_of_range(uint32_t index, size_t slot_count);
[[noreturn]] void free_list_empty_live_slot(uint32_t index);
[[noreturn]] void free_list_free_of_empty_slot(uint32_t index);
}  // namespace detail

template <typename T, typename M = T>
class FreeList {
 public:
  using Owned = OwnedHandle<M>;
  using Weak = WeakHandle<M>;
  using Upsert = FreeListUpsert<T, M>;

  // Stores the value in the most recently freed slot (keeping that slot's epoch), or in a new
  // slot with epoch 1.
  Owned insert(T value) {
    active_count_ += 1;
    if (free_list_head_) {
      uint32_t index = *free_list_head_;
      Slot& slot = slots_[index];
      free_list_head_ = slot.next;
      slot.next.reset();
      slot.value.emplace(std::move(value));
      return Owned(index, slot.epoch);
    }
    auto index = static_cast<uint32_t>(slots_.size());
    slots_.push_back(Slot{std::move(value), std::nullopt, 1});
    return Owned(index, 1);
  }

  // Replaces the value behind a live handle, or inserts it as `insert` does when the handle is
  // stale. A handle whose index lies beyond the slots is a fatal error.
  Upsert upsert(const Weak& handle, T value) {
    Slot& slot = slot_at(handle.index);
    if (slot.epoch == handle.epoch) {
      if (!slot.value) detail::free_list_empty_live_slot(handle.index);
      T old = std::exchange(*slot.value, std::move(value));
      return Upsert{typename Upsert::Replaced{std::move(old)}};
    }
    return Upsert{typename Upsert::Inserted{insert(std::move(value))}};
  }

  // Takes the value out and retires the slot: its epoch advances, so every handle to it goes
  // stale, and it becomes the first slot to be reused.
  T free(Owned handle) {
    active_count_ -= 1;
    uint32_t index = handle.index_;
    Slot& slot = slot_at(index);
    slot.next = free_list_head_;
    slot.epoch += 1;
    free_list_head_ = index;
    if (!slot.value) detail::free_list_free_of_empty_slot(index);
    T value = std::move(*slot.value);
    slot.value.reset();
    return value;
  }

  // Lookups through a weak handle: null when the handle is stale or names no slot.
  T* get(const Weak& handle) {
    if (handle.index >= slots_.size()) return nullptr;
    Slot& slot = slots_[handle.index];
    if (slot.epoch != handle.epoch || !slot.value) return nullptr;
    return &*slot.value;
  }
  const T* get(const Weak& handle) const { return const_cast<FreeList*>(this)->get(handle); }

  // An owned handle is live until it is freed, so its value is always there.
  T& get(const Owned& handle) {
    T* value = get(handle.weak());
    if (!value) detail::free_list_empty_live_slot(handle.index_);
    return *value;
  }
  const T& get(const Owned& handle) const { return const_cast<FreeList*>(this)->get(handle); }

  // Calls `f(weak_handle, value)` for each slot that holds a value, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t index = 0; index < slots_.size(); ++index) {
      const Slot& slot = slots_[index];
      if (slot.value) f(Weak{index, slot.epoch}, *slot.value);
    }
  }

  // Number of slots that hold a value.
  size_t active_count() const { return active_count_; }
  // Number of slots, live or free; it never shrinks.
  size_t slot_count() const { return slots_.size(); }

 private:
  struct Slot {
    std::optional<T> value;
    std::optional<uint32_t> next;
    uint32_t epoch;
  };

  Slot& slot_at(uint32_t index) {
    if (index >= slots_.size()) detail::free_list_index_out_of_range(index, slots_.size());
    return slots_[index];
  }

  std::vector<Slot> slots_;
  // First free slot; the free slots chain through `next`, most recently freed first.
  std::optional<uint32_t> free_list_head_;
  size_t active_count_ = 0;
};

// Empties per-frame vectors for reuse. A vector keeps its buffer unless the unused room exceeds
// twice the used length (with a floor of 16 elements for the comparison); then it is replaced
// by a vector sized for what was used plus 20 %, and the replacement is counted.
struct Recycler {
  size_t num_allocations = 0;

  template <typename T, typename A>
  void recycle_vec(std::vector<T, A>& vec) {
    size_t len = vec.size();
    size_t cap = vec.capacity();
    size_t extra = (cap - len) * 100 / std::max<size_t>(len, 16);
    if (extra <= 200) {
      vec.clear();
      return;
    }
    std::vector<T, A> fresh(vec.get_allocator());
    fresh.reserve(len + len * 20 / 100);
    vec = std::move(fresh);
    num_allocations += 1;
  }

  void debug_fmt(DebugOut& out) const;
};

struct VecHelper {
  // Hands the vector's contents away and leaves an empty vector with room for as many elements
  // plus `extra`, so that refilling it to the same size does not reallocate. An empty vector
  // keeps its buffer and an empty vector without a buffer is returned.
  template <typename T, typename A>
  static std::vector<T, A> take_and_preallocate(std::vector<T, A>& vec, size_t extra = 8) {
    size_t len = vec.size();
    if (len == 0) {
      vec.clear();
      return std::vector<T, A>(vec.get_allocator());
    }
    std::vector<T, A> taken = std::move(vec);
    vec = std::vector<T, A>(taken.get_allocator());
    vec.reserve(len + extra);
    return taken;
  }

  // One position of a vector of slots: an element that exists (occupied) or the place just past
  // the end (vacant), where setting appends.
  template <typename T, typename A>
  class Entry {
   public:
    Entry(std::vector<T, A>& vec, size_t index) : vec_(vec), index_(index) {}

    bool is_occupied() const { return index_ < vec_.size(); }
    // The element of an occupied entry.
    T& get() const { return vec_[index_]; }
    // Replaces (and releases) the element of an occupied entry, or appends for a vacant one.
    T& set(T value) const {
      if (is_occupied()) {
        vec_[index_] = std::move(value);
        return vec_[index_];
      }
      vec_.push_back(std::move(value));
      return vec_.back();
    }

   private:
    std::vector<T, A>& vec_;
    size_t index_;
  };

  // The entry at `index`, which must be an existing element or the end of the vector; an index
  // past the end is fatal. (Appending grows the vector by the usual doubling, not by one.)
  template <typename T, typename A>
  static Entry<T, A> entry(std::vector<T, A>& vec, size_t index) {
    if (index > vec.size()) VX_ASSERT_EQ(index, vec.size());
    return Entry<T, A>(vec, index);
  }
};

}  // namespace vexil
