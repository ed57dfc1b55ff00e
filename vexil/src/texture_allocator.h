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
  // consecutive blocks, the index keeps the sizes that no other of its sizes covers on both sides
  // (widest first, so heights rise): it holds a rectangle of a requested size exactly when the
  // last of those at least as wide is also at least as tall. The search looks inside only groups
  // and blocks that hold one, so it still finds the first fit in list order.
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
    std::optional<size_t> first_fit(geom::DeviceIntSize size) const;

   private:
    // After `gone` left the block (or group) and `came`, when given, joined it. Only when `gone`
    // was on the front does the front change beyond taking `came`: it loses `gone` and takes
    // back, of the block's sizes (the group's blocks' fronts), those nothing left covers.
    void update_block(size_t block, Fit gone, std::optional<Fit> came);
    void update_group(size_t group, Fit gone, std::optional<Fit> came);
    // The first place of the front `f` whose width is at most `width`.
    static uint32_t narrower_from(const Fit* f, uint32_t len, int32_t width);
    // Whether the front `f` (widths falling, heights rising) holds a size of at least `size`.
    static bool front_fits(const Fit* f, uint32_t len, geom::DeviceIntSize size);
    // Adds `p` to the front `f` of `len` sizes unless one of them covers it, dropping those it
    // covers; the new length. The front has room for every size it was made from.
    static uint32_t front_insert(Fit* f, uint32_t len, Fit p);
    // Drops `p` from the front when it is on it. Then the sizes that only `p` covered are those
    // in its gap: narrower than `p` but wider than the next size, and lower than `p` but taller
    // than the previous one; the result holds those two bounds (0 for none).
    static std::optional<Fit> remove_from_front(Fit* f, uint32_t& len, Fit p);
    // Whether `p` lies in the gap that `gone` left above `floor` (see `remove_from_front`).
    static bool in_gap(Fit p, Fit gone, Fit floor);
  };

  void push_free(const FreeRectSlice& free);

  std::array<std::vector<FreeRectSlice>, 3> bins_;
  std::array<SizeIndex, 3> index_;
};

}  // namespace vexil
