// Places rectangles in the same-sized layers of a render-target list: a first-fit guillotine
// allocator over free rectangles kept in three bins by size. Free rectangles are only ever
// split, never merged, so a list's space only shrinks during a frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "geom/units.h"

namespace vexil {

// A free rectangle of one layer.
struct FreeRectSlice {
  uint32_t layer = 0;
  geom::DeviceIntRect rect;

  bool operator==(const FreeRectSlice&) const = default;
};

// Where an allocation went: the layer and the origin within it.
struct ArrayAllocation {
  uint32_t layer = 0;
  geom::DeviceIntPoint origin;

  bool operator==(const ArrayAllocation&) const = default;
};

// The bin of a size: 2 when both sides are at least 32, 1 when both are at least 16, 0 for any
// other positive size. A side of 0 or less has no bin and is fatal "Unable to find a bin!".
uint32_t free_rect_bin(geom::DeviceIntSize size);

class ArrayAllocationTracker {
 public:
  // A size with a zero (or negative) side takes no space and lands at layer 0, (0, 0). Otherwise
  // the first free rectangle, in list order, of the request's bin or a bin above it that holds
  // the size is split; none when no free rectangle is large enough.
  std::optional<ArrayAllocation> allocate(geom::DeviceIntSize size);

  // Takes `size` from the top-left of `free`, adding what remains to the bins: a right piece and
  // a bottom piece, the longer of which spans the free rectangle's full height or width.
  void split_guillotine(const FreeRectSlice& free, geom::DeviceIntSize size);

  // The free rectangles of each bin, in list order.
  const std::array<std::vector<FreeRectSlice>, 3>& bins() const { return bins_; }

 private:
  // The search index of bin 2, whose requests may be of any size. The index is a tree over the
  // list: a leaf per run of kLeaf consecutive rectangles, and above the leaves nodes of kFanout
  // consecutive nodes each, up to a single root. Every node keeps a front: sizes with widths
  // falling and heights rising such that every rectangle below the node is covered on both sides by
  // one of them. A front that fits no request of a size proves that no rectangle below it does, so
  // the search goes down only into nodes whose front fits, in list order, and still finds the first
  // fit; its cost follows the depth of the tree, not the length of the list. A rectangle that
  // leaves keeps its place on the fronts until a search finds a front promising more than the node
  // holds: the search then drops from that front the sizes that misled it and puts back, from the
  // node's rectangles (its children's fronts), what only they covered. So a taken rectangle costs
  // nothing here, and only the part of a front that misled a search is redone.
  struct SizeIndex {
    static constexpr size_t kLeafShift = 6;
    static constexpr size_t kFanoutShift = 3;
    static constexpr size_t kLeaf = size_t{1} << kLeafShift;      // rectangles
    static constexpr size_t kFanout = size_t{1} << kFanoutShift;  // nodes
    // Sides are kept in 16 bits: a longer side is kept as kMaxSide, which changes no answer for
    // a request whose sides are at most kMaxSide. A longer request walks the bin's list instead.
    static constexpr int32_t kMaxSide = 0xffff;
    struct Fit {
      uint16_t width;
      uint16_t height;
    };
    using Front = std::vector<Fit>;
    // A node's front lives in a slot of one cache line, the slots of a level side by side, so
    // that a search reads a few adjacent lines; a longer front is kept in `spilled` instead.
    static constexpr uint32_t kInline = 15;
    struct alignas(64) Slot {
      uint32_t len = 0;
      std::array<Fit, kInline> fits{};
    };
    // The levels a tree can have: far more places than memory holds.
    static constexpr size_t kMaxLevels = 10;
    // No place before `place` holds a size of `width` x `height`, and so none holds a size at
    // least as large on both sides: a search for one starts at the furthest such bound. Places
    // are only added at the end, and a swap-remove brings every bound past the place it fills
    // back to it. The bounds of the last searches, newest first; unused ones bound nothing.
    struct Bound {
      size_t place = 0;
      int32_t width = 0;
      int32_t height = 0;
    };
    static constexpr size_t kBounds = 4;
    // What every search reads comes first, in as few cache lines as it takes.
    alignas(64) std::array<Bound, kBounds> bounds{};
    // A place's size: the width in the high half, the height in the low one, each at most
    // kMaxSide. Compared as numbers, packed sizes order by width and then by height. At least
    // kPadding zeros (a size nothing fits) follow the places, so that a scan reads whole blocks.
    static constexpr size_t kPadding = 16;
    std::vector<uint32_t> sizes;
    size_t places = 0;
    // The levels in use: 0 for an empty list, else up to the first level with a single node.
    size_t depth = 0;
    // The fronts of each level's nodes: slots[0] holds the leaves, slots[depth - 1] the root.
    // Nodes past the ones in use keep their storage for the list to grow back into.
    std::array<std::vector<Slot>, kMaxLevels> slots;
    // By level, indexed by node, grown only as far as the last node whose front has spilled.
    std::array<std::vector<Front>, kMaxLevels> spilled;
    // Storage for merging and repairing fronts.
    Front scratch;
    Front merged;
    Front merging;
    std::vector<uint32_t> gaps;

    void push(geom::DeviceIntSize size);
    // Moves the last entry to `i` and drops the last place, as the bin's list does.
    void swap_remove(size_t i);
    // Keeps `bound` as the newest bound, dropping the ones it makes useless and the oldest.
    void remember(Bound bound);
    // The first place, in list order, of a size at least `size` on both sides; `list` is the
    // bin's list, walked for a request longer than kMaxSide. Fronts that promised a fit the
    // search did not find are made exact on the way.
    std::optional<size_t> first_fit(geom::DeviceIntSize size,
                                    const std::vector<FreeRectSlice>& list);
    // The log2 of the places below a node of `level`.
    static constexpr size_t span_shift(size_t level) { return kLeafShift + kFanoutShift * level; }

   private:
    // The front of a node, read-only.
    struct FrontView {
      const Fit* fits;
      uint32_t len;
    };
    FrontView front(size_t level, size_t node) const {
      const Slot& slot = slots[level][node];
      if (slot.len <= kInline) return {slot.fits.data(), slot.len};
      return {spilled[level][node].data(), slot.len};
    }
    // Replaces the front of a node with the `len` sizes at `fits` (which must not be its own).
    void set_front(size_t level, size_t node, const Fit* fits, size_t len);
    // The first place from `from` on below node `node` of `level`, whose front fits `size`, that
    // holds `size`.
    std::optional<size_t> search(size_t level, size_t node, geom::DeviceIntSize size, size_t from);
    // Adds `p` to the front of a node that has just taken it below; a front as long as the node
    // has places is made exact from the node's children (`p` included) instead. False when the
    // front already covered `p`: a parent's front covers its children's, so every front above
    // does too.
    bool cover(size_t level, size_t node, Fit p);
    // The exact front of the leaf's sizes, or of the merged fronts of the node's children.
    void rebuild(size_t level, size_t node);
    // Drops from the front of a node where no size holds `size` the sizes that do, and puts back
    // what only they covered: the front stays true and fits no request of `size` again.
    void repair(size_t level, size_t node, geom::DeviceIntSize size);
    // Adds `p` to the front of a node unless one of its sizes covers it (false), dropping those
    // it covers.
    bool front_insert(size_t level, size_t node, Fit p);
    static uint32_t pack(geom::DeviceIntSize size);
    // Writes the front of `count` packed sizes (those no other covers) to `front`.
    static void make_front(const uint32_t* sizes, size_t count, Front& front);
    // The front of the sizes of the fronts `a` and `b`, written to `out`.
    static void merge_fronts(FrontView a, FrontView b, Front& out);
    // The first place of the front `f` whose width is at most `width`.
    static uint32_t narrower_from(const Fit* f, uint32_t len, int32_t width);
    // A bit per size of a slot's front, in order, set where it is at least `width` x `height`
    // (each at most kMaxSide); the front must be inline.
    static uint32_t slot_holds(const Slot& slot, int32_t width, int32_t height);
    // The first place of a node's front whose width is at most `width` (at least 0).
    uint32_t narrower(size_t level, size_t node, int32_t width) const;
    // The first place of an inline front whose height is more than `height` (at least 0).
    static uint32_t first_taller(const Slot& slot, int32_t height);
    // Whether the front of a node (widths falling, heights rising) holds a size of at least
    // `size`.
    bool front_fits(size_t level, size_t node, geom::DeviceIntSize size) const {
      const Slot& slot = slots[level][node];
      if (slot.len <= kInline) return slot_holds(slot, size.width, size.height) != 0;
      return long_front_fits(front(level, node), size);
    }
    static bool long_front_fits(FrontView f, geom::DeviceIntSize size);
  };

  // The search index of a bin whose requests all have a side shorter than K: a request searches
  // only its own bin and those above, so bin 0 sees only requests with a side below 16 and bin
  // 1 only requests with a side below 32. For such requests a fixed summary answers exactly
  // whether a set of rectangles holds one: for each short length k < K, the greatest height
  // among the rectangles at least k wide and the greatest width among those at least k tall.
  // The index is a tree over the list like SizeIndex's, whose nodes keep that summary of the
  // places below them: taking one side of the request to a summary, a search goes down only
  // into nodes that hold the request, in list order, and its cost follows the depth of the tree.
  // A rectangle that leaves stays in the summaries above it, which are then only too large, never
  // too small: a search that goes down into a node and finds nothing there makes the node's
  // summary exact again from its children (or its places), so what misled it once does not again.
  template <int32_t K>
  struct ShortSideIndex {
    static constexpr size_t kLeafShift = 5;
    static constexpr size_t kFanoutShift = 3;
    static constexpr size_t kLeaf = size_t{1} << kLeafShift;      // places
    static constexpr size_t kFanout = size_t{1} << kFanoutShift;  // nodes
    // Sides are kept in 16 bits, as in SizeIndex; a longer request walks the bin's list.
    static constexpr int32_t kMaxSide = 0xffff;
    static constexpr size_t kMaxLevels = 10;
    static constexpr size_t kPadding = 16;
    // reach[k], k < K: the greatest height of a place at least k wide; reach[K + k]: the
    // greatest width of a place at least k tall (0 where there is none).
    struct alignas(64) Reach {
      std::array<uint16_t, 2 * K> reach{};
    };
    // A place's size: the width in the high half, the height in the low one, each at most
    // kMaxSide. At least kPadding zeros follow the places, so that a scan reads whole blocks.
    std::vector<uint32_t> sizes;
    size_t places = 0;
    // The levels in use: 0 for an empty list, else up to the first level with a single node.
    size_t depth = 0;
    // The summaries of each level's nodes: nodes[0] holds the leaves, nodes[depth - 1] the root.
    std::array<std::vector<Reach>, kMaxLevels> nodes;

    void push(geom::DeviceIntSize size);
    // Moves the last entry to `i` and drops the last place, as the bin's list does.
    void swap_remove(size_t i);
    // The first place, in list order, of a size at least `size` on both sides, one of which is
    // shorter than K; `list` is the bin's list, walked for a request longer than kMaxSide.
    std::optional<size_t> first_fit(geom::DeviceIntSize size,
                                    const std::vector<FreeRectSlice>& list);
    // The log2 of the places below a node of `level`.
    static constexpr size_t span_shift(size_t level) { return kLeafShift + kFanoutShift * level; }

   private:
    // Whether a summary holds a request of `width` x `height` (both positive, one below K).
    static bool holds(const Reach& r, int32_t width, int32_t height) {
      return width < K ? r.reach[static_cast<size_t>(width)] >= height
                       : r.reach[static_cast<size_t>(K + height)] >= width;
    }
    // The summary of a single packed size.
    static Reach reach_of(uint32_t packed);
    // Raises `to` to cover `from`; false when it already did.
    static bool widen(Reach& to, const Reach& from);
    // The exact summary of the leaf's places, or the union of the node's children's summaries.
    void rebuild(size_t level, size_t node);
    // The first place below node `node` of `level`, whose summary holds `size`, that holds it.
    std::optional<size_t> search(size_t level, size_t node, geom::DeviceIntSize size);
  };

  // The bin's index: the first fit of a request, and the list's changes.
  std::optional<size_t> first_fit(uint32_t bin, geom::DeviceIntSize size);
  void index_push(uint32_t bin, geom::DeviceIntSize size);
  void index_swap_remove(uint32_t bin, size_t i);

  void push_free(const FreeRectSlice& free);

  std::array<std::vector<FreeRectSlice>, 3> bins_;
  ShortSideIndex<16> thin_index_;    // bin 0
  ShortSideIndex<32> narrow_index_;  // bin 1
  SizeIndex wide_index_;             // bin 2
};

}  // namespace vexil
