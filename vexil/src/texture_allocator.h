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
  void push_free(const FreeRectSlice& free);
  // The index of the first rectangle of `bin` that holds `size`, if any.
  std::optional<size_t> find_fit(uint32_t bin, geom::DeviceIntSize size) const;

  std::array<std::vector<FreeRectSlice>, 3> bins_;
  // The widths and heights of each bin's rectangles, in the same order: a frame of many mask
  // tasks leaves thousands of free rectangles, and the first-fit search reads only these.
  std::array<std::vector<int32_t>, 3> widths_;
  std::array<std::vector<int32_t>, 3> heights_;
};

}  // namespace vexil
