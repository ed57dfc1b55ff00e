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
// pass in slot order; one key per Insert, in the same order.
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

namespace detail {

// The slots of one interner's keys by the keys' hashes: open addressing with linear probing over
// 8-byte entries, at most three quarters full, removal by backward shift (no tombstones). An
// entry keeps the hash's low 32 bits, which also give its home place; a lookup compares them
// before the caller reads a key, and the keys themselves
// stay in the interner's slot list: interning the items of the last build again reads that list
// in slot order, which is mostly the order of the items, instead of jumping around a table of
// whole keys.
class InternIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    uint32_t tag = 0;        // the hash's low 32 bits
    uint32_t index = kNone;  // kNone: the entry is empty
  };

  // The slot of the entry with `hash` for which `same(slot)` holds, or kNone.
  template <typename Same>
  uint32_t find(uint64_t hash, Same&& same) const {
    if (entries_.empty()) return kNone;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.index == kNone) return kNone;
      if (e.tag == static_cast<uint32_t>(hash) && same(e.index)) return e.index;
    }
  }

  void insert(uint64_t hash, uint32_t index) {
    if ((size_ + 1) * 4 > entries_.size() * 3) rehash(entries_.empty() ? 16 : entries_.size() * 2);
    place(hash, index);
    ++size_;
  }

  // Removes the entry of `index`, which must be there under `hash`.
  void erase(uint64_t hash, uint32_t index) {
    size_t hole = entries_.empty() ? 0 : hash & mask_;
    while (true) {
      if (entries_.empty() || entries_[hole].index == kNone)
        fatal("bug: an interned slot missing from its index");
      if (entries_[hole].index == index) break;
      hole = (hole + 1) & mask_;
    }
    // Pull back every later entry of the run that may sit in the hole: one whose home is not
    // strictly between the hole and its place.
    for (size_t j = (hole + 1) & mask_; entries_[j].index != kNone; j = (j + 1) & mask_) {
      const size_t home = entries_[j].tag & mask_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        entries_[hole] = entries_[j];
        hole = j;
      }
    }
    entries_[hole] = Entry{};
    --size_;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return entries_.size(); }
  const Entry* data() const { return entries_.data(); }

 private:
  void place(uint64_t hash, uint32_t index) {
    size_t i = hash & mask_;
    while (entries_[i].index != kNone) i = (i + 1) & mask_;
    entries_[i] = Entry{static_cast<uint32_t>(hash), index};
  }
  void rehash(size_t capacity) {
    // Homes come from the 32-bit tags.
    if (capacity > (size_t{1} << 32)) fatal("bug: an interner index beyond 2^32 entries");
    std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(capacity));
    mask_ = capacity - 1;
    for (const Entry& e : old) {
      if (e.index != kNone) place(e.tag, e.index);
    }
  }

  std::vector<Entry> entries_;  // a power of two long, or empty
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace detail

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
    const uint64_t hash = VxHash<Key>{}(key);
    // A build mostly interns keys in the order some earlier build did: try the slot that came
    // after the previous call's slot when that slot was last interned, before the index. Its
    // hash is kept beside the link, so that a wrong guess costs no read of the slot.
    const Successor guess = prev_ == detail::InternIndex::kNone ? first_ : successors_[prev_];
    if (guess.slot != detail::InternIndex::kNone && guess.hash == hash &&
        slots_[guess.slot].live() && *slots_[guess.slot].key == key) {
      return refresh(guess.slot, hash);
    }
    const uint32_t found =
        index_.find(hash, [&](uint32_t slot) { return *slots_[slot].key == key; });
    if (found != detail::InternIndex::kNone) return refresh(found, hash);
    size_t index;
    if (!free_list_.empty()) {
      index = free_list_.back();
      free_list_.pop_back();
    } else {
      index = local_data_.size();
      if (index >= detail::InternIndex::kNone) fatal("bug: interner slot index beyond u32");
    }
    pending_.updates.push_back({index, InternUpdateKind::Insert});
    pending_.keys.push_back(key);
    const Handle handle{static_cast<uint32_t>(index), current_epoch_, InternUid::next()};
    if (index >= slots_.size()) {
      slots_.resize(index + 1);
      successors_.resize(index + 1);
    }
    slots_[index] = Slot{key, handle, hash};
    successors_[index] = Successor{};
    index_.insert(hash, static_cast<uint32_t>(index));
    link(static_cast<uint32_t>(index), hash);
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
    // exactly this epoch can be due; when there are none, the walk over the slots is skipped.
    if (current_epoch_ > kInternEvictionAge) {
      uint64_t& due = entries_of_epoch(current_epoch_ - kInternEvictionAge - 1);
      if (due > 0) {
        for (size_t index = 0; index < slots_.size(); ++index) {
          Slot& slot = slots_[index];
          if (!slot.live() || slot.handle.epoch + kInternEvictionAge >= current_epoch_) continue;
          free_list_.push_back(index);
          list.updates.push_back({index, InternUpdateKind::Remove});
          index_.erase(slot.hash, static_cast<uint32_t>(index));
          slot = Slot{};
        }
        due = 0;
      }
    }
    first_ = first_of_build_;
    first_of_build_ = Successor{};
    prev_ = detail::InternIndex::kNone;
    current_epoch_ += 1;
    return list;
  }

  // The local data of a handle's slot.
  const LocalData& operator[](Handle handle) const {
    if (handle.index >= local_data_.size())
      fatal_index_out_of_bounds(local_data_.size(), handle.index);
    return local_data_[handle.index];
  }

  // The heap bytes the interner holds: the index, the slot list, the free list, the pending
  // updates and keys, the local data, the successor links, and what each key in the slots and
  // in the pending list owns, as `key_heap_size_of(key, ops)` gives it. Local-data records own no
  // heap blocks.
  template <typename KeyHeapSizeOf>
  size_t size_of(const MallocSizeOfOps& ops, KeyHeapSizeOf&& key_heap_size_of) const {
    size_t n = ops.malloc_size_of(index_.data());
    n += ops.malloc_size_of(slots_.data());
    for (const Slot& slot : slots_) {
      if (slot.live()) n += key_heap_size_of(*slot.key, ops);
    }
    n += ops.malloc_size_of(free_list_.data());
    n += ops.malloc_size_of(pending_.updates.data());
    n += ops.malloc_size_of(pending_.keys.data());
    for (const Key& key : pending_.keys) n += key_heap_size_of(key, ops);
    n += ops.malloc_size_of(local_data_.data());
    n += ops.malloc_size_of(successors_.data());
    return n;
  }

  class KeyMap;

  uint64_t current_epoch() const { return current_epoch_; }
  // The interned keys and their handles.
  KeyMap map() const { return KeyMap(*this); }
  const std::vector<size_t>& free_list() const { return free_list_; }
  const std::vector<LocalData>& local_data() const { return local_data_; }
  // Inserts recorded since the last hand-over.
  const InternUpdateList<Key>& pending() const { return pending_; }

 private:
  // A slot's key and handle; a free slot has no key and a zero epoch (epochs start at 1).
  struct Slot {
    std::optional<Key> key;
    Handle handle{};
    uint64_t hash = 0;

    bool live() const { return handle.epoch != 0; }
  };

  // A slot and its key's hash, as a guess for the next intern call.
  struct Successor {
    uint64_t hash = 0;
    uint32_t slot = detail::InternIndex::kNone;  // kNone: no guess
  };

  // A known key interned again: its handle, with the epoch brought to this build's.
  Handle refresh(uint32_t index, uint64_t hash) {
    Slot& slot = slots_[index];
    count_epoch_change(slot.handle.epoch);
    slot.handle.epoch = current_epoch_;
    link(index, hash);
    return slot.handle;
  }

  // Records that this build's call after the previous one went to `index`.
  void link(uint32_t index, uint64_t hash) {
    if (prev_ == detail::InternIndex::kNone) {
      first_of_build_ = Successor{hash, index};
    } else {
      successors_[prev_] = Successor{hash, index};
    }
    prev_ = index;
    // The next call most likely goes to this slot's successor: start reading that slot now, so
    // that it has come in from memory by the time the next item is interned.
    const uint32_t next = successors_[index].slot;
    if (next != detail::InternIndex::kNone) {
      const char* at = reinterpret_cast<const char*>(&slots_[next]);
      __builtin_prefetch(at, 1);
      __builtin_prefetch(at + sizeof(Slot) - 1, 1);
    }
  }

  // How many keys were last interned in each of the epochs that can still hold entries
  // (the current one and the kInternEvictionAge + 1 before it), indexed by epoch modulo the size.
  static constexpr size_t kEpochCounts = kInternEvictionAge + 2;
  uint64_t& entries_of_epoch(uint64_t epoch) { return epoch_counts_[epoch % kEpochCounts]; }
  // A known key interned again moves from its last epoch to the current one.
  void count_epoch_change(uint64_t last_epoch) {
    if (last_epoch == current_epoch_) return;
    entries_of_epoch(last_epoch) -= 1;
    entries_of_epoch(current_epoch_) += 1;
  }

  detail::InternIndex index_;
  std::vector<Slot> slots_;  // by slot number, as long as the slots ever used
  std::array<uint64_t, kEpochCounts> epoch_counts_{};
  std::vector<size_t> free_list_;  // the last pushed is reused first
  InternUpdateList<Key> pending_;
  uint64_t current_epoch_ = 1;
  std::vector<LocalData> local_data_;
  // By slot: the slot whose key came next the last time the slot's key was interned (a freed
  // or reused slot may hold a stale link, which a guess checks like any other).
  std::vector<Successor> successors_;
  // The first call's slot of the last build and of this one, and the slot of this build's
  // latest call.
  Successor first_;
  Successor first_of_build_;
  uint32_t prev_ = detail::InternIndex::kNone;
};

// A read-only view of an interner's keys and handles, in slot order.
template <typename Kind>
class Interner<Kind>::KeyMap {
 public:
  class iterator {
   public:
    using value_type = std::pair<const Key&, const Handle&>;
    iterator(const std::vector<Slot>& slots, size_t at) : slots_(&slots), at_(at) { skip(); }
    value_type operator*() const { return {*(*slots_)[at_].key, (*slots_)[at_].handle}; }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ < slots_->size() && !(*slots_)[at_].live()) ++at_;
    }
    const std::vector<Slot>* slots_;
    size_t at_;
  };

  explicit KeyMap(const Interner& interner) : interner_(&interner) {}

  size_t size() const { return interner_->index_.size(); }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return interner_->index_.capacity(); }
  bool contains(const Key& key) const { return find(key) != detail::InternIndex::kNone; }
  // The handle of a key that is interned; any other key is fatal.
  const Handle& at(const Key& key) const {
    const uint32_t slot = find(key);
    if (slot == detail::InternIndex::kNone) fatal("bug: the key is not interned");
    return interner_->slots_[slot].handle;
  }
  iterator begin() const { return iterator(interner_->slots_, 0); }
  iterator end() const { return iterator(interner_->slots_, interner_->slots_.size()); }

 private:
  uint32_t find(const Key& key) const {
    return interner_->index_.find(
        VxHash<Key>{}(key), [&](uint32_t slot) { return *interner_->slots_[slot].key == key; });
  }
  const Interner* interner_;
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
