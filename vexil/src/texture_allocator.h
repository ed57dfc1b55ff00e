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
  // The search index of one bin. A frame of many mask tasks leaves thousands of free rectangles,
  // many of them long and thin. Per block of consecutive rectangles, and per group of
  // consecutive blocks, the index keeps a front: sizes with widths falling and heights rising
  // such that every rectangle of the block (group) is covered on both sides by one of them. A
  // front that fits no request of a size proves that no rectangle there does, so the search
  // looks inside only groups and blocks whose front fits, and still finds the first fit in list
  // order. A rectangle that leaves keeps its place on the front until a search finds the front
  // promising more than the block (group) holds: the search then makes the front exact again.
  // So a taken rectangle costs nothing here, and only a front that misled a search is rebuilt.
  struct SizeIndex {
    static constexpr size_t kBlock = 64;  // rectangles
    static constexpr size_t kGroup = 8;   // blocks
    struct Fit {
      int32_t width;
      int32_t height;
    };
    std::vector<int32_t> widths;
    std::vector<int32_t> heights;
    // kBlock places per block, of which the first block_front_len are used.
    std::vector<Fit> block_fronts;
    std::vector<uint32_t> block_front_len;
    // kBlock * kGroup places per group.
    std::vector<Fit> group_fronts;
    std::vector<uint32_t> group_front_len;

    void push(geom::DeviceIntSize size);
    // Moves the last entry to `i` and drops the last place, as the bin's list does.
    void swap_remove(size_t i);
    // The first place, in list order, of a size at least `size` on both sides. Fronts that
    // promised a fit the search did not find are made exact on the way.
    std::optional<size_t> first_fit(geom::DeviceIntSize size);

   private:
    // Adds `p` to the front of the block (group) that has just taken it; a full front is made
    // exact from what the block (the group's block fronts) holds, `p` included.
    void cover_in_block(size_t block, Fit p);
    void cover_in_group(size_t group, Fit p);
    // The exact front of the block's sizes (of the group's block fronts).
    void rebuild_block(size_t block);
    void rebuild_group(size_t group);
    // Writes the front of `count` sizes (those no other covers) to `front`; its length.
    static uint32_t make_front(const int32_t* widths, const int32_t* heights, size_t count,
                               Fit* front);
    // The first place of the front `f` whose width is at most `width`.
    static uint32_t narrower_from(const Fit* f, uint32_t len, int32_t width);
    // Whether the front `f` (widths falling, heights rising) holds a size of at least `size`.
    static bool front_fits(const Fit* f, uint32_t len, geom::DeviceIntSize size);
    // Adds `p` to the front `f` of `len` sizes unless one of them covers it, dropping those it
    // covers; the new length, at most `len + 1`.
    static uint32_t front_insert(Fit* f, uint32_t len, Fit p);
  };

  void push_free(const FreeRectSlice& free);

  std::array<std::vector<FreeRectSlice>, 3> bins_;
  std::array<SizeIndex, 3> index_;
};

}  // namespace vexil
