// Interning: every distinct key of a kind gets one slot whose number survives from scene build to
// scene build, so that the frame side keeps its per-item state instead of rebuilding it.
//
// The scene side's `Interner` hands out `InternHandle`s and, after each build, the changes of
// that build as an `InternUpdateList`; the frame side's `DataStore` applies the list, turning
// every inserted key into the kind's template. A kind is a small tag type naming its `Key` and
// its scene-side `LocalData`; handles are typed by it, so a handle of one kind never indexes
// another kind's interner or store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/hash.h"
#include "vexil/src/freelist.h"
#include "vexil/src/profiler.h"
#include "vx_malloc_size_of/malloc_size_of.h"

namespace vexil {

// Identifies one occupation of one slot: no two items of the process ever share a uid, across
// kinds, documents and engines.
struct InternUid {
  uint64_t value = 0;

  // The next value of the process-wide counter `NEXT_UID` (its first value is 0).
  static InternUid next();

  constexpr bool operator==(const InternUid&) const = default;
  constexpr auto operator<=>(const InternUid&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "InternUid").field(value).finish(); }
};

template <typename Kind>
struct InternHandle {
  uint32_t index = 0;  // slot in the kind's data store and in the interner's local data
  uint64_t epoch = 0;  // the build that last interned the key
  InternUid uid;

  constexpr bool operator==(const InternHandle&) const = default;
  VX_HASH_FIELDS(index, epoch, uid)
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "InternHandle")
        .field("index", index)
        .field("epoch", epoch)
        .field("uid", uid)
        .finish();
  }
};

enum class InternUpdateKind : uint8_t { Insert = 0, Remove = 1 };

struct InternUpdate {
  uint64_t index = 0;
  InternUpdateKind kind = InternUpdateKind::Insert;

  constexpr bool operator==(const InternUpdate&) const = default;
};

// The changes of one build: every Insert in `intern` order, then the Removes of the eviction
// pass (in no particular order); one key per Insert, in the same order.
template <typename Key>
struct InternUpdateList {
  std::vector<InternUpdate> updates;
  std::vector<Key> keys;
};

// The scene-side record of an interned primitive: its size and flags, from the item that first
// interned the key. Pictures keep a zero size.
struct PrimLocalData {
  float width = 0;  // layout pixels
  float height = 0;
  uint8_t flags = 0;  // primitive flag bits
};

// The scene-side record of an interned clip.
struct ClipLocalData {
  // Clip node kinds: a plain rectangle clip keeping its inside, and every other clip.
  static constexpr uint8_t kRectangle = 0;
  static constexpr uint8_t kComplex = 1;

  uint32_t spatial_node_index = 0;
  uint8_t clip_node_kind = kComplex;
};

// Local data of a kind that keeps none. Its interner still keeps one record per slot, which is
// what numbers the slots.
struct NoLocalData {};

// "index out of bounds: the len is <len> but the index is <index>"
[[noreturn]] void fatal_index_out_of_bounds(size_t len, size_t index);

// Eviction: an entry last interned in the build with epoch e is removed at the end of the build
// with epoch e + kEvictionAge + 1.
inline constexpr uint64_t kInternEvictionAge = 10;

// One kind's interner for one document; used only on the scene-builder thread.
template <typename Kind>
class Interner {
 public:
  using Key = typename Kind::Key;
  using LocalData = typename Kind::LocalData;
  using Handle = InternHandle<Kind>;

  // The key's handle. A new key takes the last freed slot (or the next never-used one), a fresh
  // uid and the local data that `make_local_data()` returns; a known key only refreshes its
  // epoch, and the callback is not called.
  template <typename MakeLocalData>
  Handle intern(const Key& key, MakeLocalData&& make_local_data) {
    // One probe finds the key or the place of its new entry.
    const auto [it, inserted] = map_.try_emplace(key);
    if (!inserted) {
      count_epoch_change(it->second.epoch);
      it->second.epoch = current_epoch_;
      return it->second;
    }
    size_t index;
    if (!free_list_.empty()) {
      index = free_list_.back();
      free_list_.pop_back();
    } else {
      index = local_data_.size();
      if (index > UINT32_MAX) fatal("bug: interner slot index beyond u32");
    }
    pending_.updates.push_back({index, InternUpdateKind::Insert});
    pending_.keys.push_back(key);
    const Handle handle{static_cast<uint32_t>(index), current_epoch_, InternUid::next()};
    it->second = handle;
    entries_of_epoch(current_epoch_) += 1;
    VecHelper::entry(local_data_, index).set(std::forward<MakeLocalData>(make_local_data)());
    return handle;
  }

  // Hands over the build's changes, evicts the entries that no build interned for more than ten
  // builds and advances the epoch.
  InternUpdateList<Key> end_frame_and_get_pending_updates() {
    InternUpdateList<Key> list{VecHelper::take_and_preallocate(pending_.updates),
                               VecHelper::take_and_preallocate(pending_.keys)};
    // Every older entry went at an earlier build's end, so only the entries last interned in
    // exactly this epoch can be due; when there are none, the walk over the map is skipped.
    if (current_epoch_ > kInternEvictionAge) {
      uint64_t& due = entries_of_epoch(current_epoch_ - kInternEvictionAge - 1);
      if (due > 0) {
        for (auto it = map_.begin(); it != map_.end();) {
          if (it->second.epoch + kInternEvictionAge < current_epoch_) {
            free_list_.push_back(it->second.index);
            list.updates.push_back({it->second.index, InternUpdateKind::Remove});
            map_.erase(it++);
          } else {
            ++it;
          }
        }
        due = 0;
      }
    }
    current_epoch_ += 1;
    return list;
  }

  // The local data of a handle's slot.
  const LocalData& operator[](Handle handle) const {
    if (handle.index >= local_data_.size())
      fatal_index_out_of_bounds(local_data_.size(), handle.index);
    return local_data_[handle.index];
  }

  // The heap bytes the interner holds: the key map's table, the free list, the pending updates
  // and keys, the local data, and what each key in the map and in the pending list owns, as
  // `key_heap_size_of(key, ops)` gives it. Local-data records own no heap blocks.
  template <typename KeyHeapSizeOf>
  size_t size_of(const MallocSizeOfOps& ops, KeyHeapSizeOf&& key_heap_size_of) const {
    size_t n =
        detail::hash_table_size_of<HashMap<Key, Handle>, sizeof(Key) + sizeof(Handle)>(map_, ops);
    for (const auto& entry : map_) n += key_heap_size_of(entry.first, ops);
    n += ops.malloc_size_of(free_list_.data());
    n += ops.malloc_size_of(pending_.updates.data());
    n += ops.malloc_size_of(pending_.keys.data());
    for (const Key& key : pending_.keys) n += key_heap_size_of(key, ops);
    n += ops.malloc_size_of(local_data_.data());
    return n;
  }

  uint64_t current_epoch() const { return current_epoch_; }
  const HashMap<Key, Handle>& map() const { return map_; }
  const std::vector<size_t>& free_list() const { return free_list_; }
  const std::vector<LocalData>& local_data() const { return local_data_; }
  // Inserts recorded since the last hand-over.
  const InternUpdateList<Key>& pending() const { return pending_; }

 private:
  // How many map entries were last interned in each of the epochs that can still hold entries
  // (the current one and the kInternEvictionAge + 1 before it), indexed by epoch modulo the size.
  static constexpr size_t kEpochCounts = kInternEvictionAge + 2;
  uint64_t& entries_of_epoch(uint64_t epoch) { return epoch_counts_[epoch % kEpochCounts]; }
  // A known key interned again moves from its last epoch to the current one.
  void count_epoch_change(uint64_t last_epoch) {
    if (last_epoch == current_epoch_) return;
    entries_of_epoch(last_epoch) -= 1;
    entries_of_epoch(current_epoch_) += 1;
  }

  HashMap<Key, Handle> map_;
  std::array<uint64_t, kEpochCounts> epoch_counts_{};
  std::vector<size_t> free_list_;  // the last pushed is reused first
  InternUpdateList<Key> pending_;
  uint64_t current_epoch_ = 1;
  std::vector<LocalData> local_data_;
};

// One kind's templates for one document, indexed by slot; used only on the render-backend
// thread. `Template::from(Key)` converts an inserted key.
template <typename Kind, typename Template>
class DataStore {
 public:
  using Key = typename Kind::Key;
  using Handle = InternHandle<Kind>;

  // Applies one build's list in order and sets `counter` to the store's length (empty slots
  // included) and that many key-and-template records' bytes.
  void apply_updates(InternUpdateList<Key> update_list, ResourceProfileCounter& counter) {
    auto key = update_list.keys.begin();
    for (const InternUpdate& update : update_list.updates) {
      switch (update.kind) {
        case InternUpdateKind::Insert: {
          if (key == update_list.keys.end()) fatal("bug: an interning Insert without its key");
          VecHelper::entry(items_, static_cast<size_t>(update.index))
              .set(Template::from(std::move(*key)));
          if (live_.size() < items_.size()) live_.resize(items_.size(), 0);
          live_[update.index] = 1;
          ++key;
          break;
        }
        case InternUpdateKind::Remove:
          if (update.index >= items_.size()) fatal_index_out_of_bounds(items_.size(), update.index);
          items_[update.index].reset();
          live_[update.index] = 0;
          break;
      }
    }
    const uint64_t len = items_.size();
    counter.set(len, len * (sizeof(Key) + sizeof(Template)));
  }

  // The template in a handle's slot; an empty slot is the fatal "Bad datastore lookup".
  const Template& operator[](Handle handle) const { return lookup(*this, handle.index); }
  Template& operator[](Handle handle) { return lookup(*this, handle.index); }

  const std::vector<std::optional<Template>>& items() const { return items_; }

 private:
  // The slot's flag is read from `live_`, not from the optional: an optional keeps its flag
  // after the template, a cache line away from the fields a lookup goes on to read.
  template <typename Store>
  static auto& lookup(Store& store, uint32_t index) {
    if (index >= store.items_.size()) fatal_index_out_of_bounds(store.items_.size(), index);
    if (!store.live_[index]) fatal("Bad datastore lookup");
    return *store.items_[index];
  }

  std::vector<std::optional<Template>> items_;
  // Whether each slot of `items_` holds a template, kept in step with it.
  std::vector<uint8_t> live_;
};

}  // namespace vexil
