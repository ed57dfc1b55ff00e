#include "vexil/src/texture_allocator.h"

#include "base/fatal.h"

namespace vexil {

uint32_t free_rect_bin(geom::DeviceIntSize size) {
  if (size.width >= 32 && size.height >= 32) return 2;
  if (size.width >= 16 && size.height >= 16) return 1;
  if (size.width > 0 && size.height > 0) return 0;
  fatal("Unable to find a bin!");
}

std::optional<ArrayAllocation> ArrayAllocationTracker::allocate(geom::DeviceIntSize size) {
  if (size.width <= 0 || size.height <= 0) return ArrayAllocation{0, {0, 0}};
  for (uint32_t bin = free_rect_bin(size); bin < bins_.size(); ++bin) {
    std::vector<FreeRectSlice>& list = bins_[bin];
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].rect.width() < size.width || list[i].rect.height() < size.height) continue;
      FreeRectSlice found = list[i];
      // Swap-remove: the bin's last entry takes the freed place.
      list[i] = list.back();
      list.pop_back();
      split_guillotine(found, size);
      return ArrayAllocation{found.layer, found.rect.origin};
    }
  }
  return std::nullopt;
}

void ArrayAllocationTracker::split_guillotine(const FreeRectSlice& free, geom::DeviceIntSize size) {
  const geom::DeviceIntRect& r = free.rect;
  const int32_t dw = r.width() - size.width;
  const int32_t dh = r.height() - size.height;
  const int32_t x = r.origin.x;
  const int32_t y = r.origin.y;
  geom::DeviceIntRect right;
  geom::DeviceIntRect bottom;
  // The split that leaves the larger piece whole: compare the two candidate cut areas.
  if (int64_t{dh} * size.width < int64_t{dw} * size.height) {
    right = {{x + size.width, y}, {dw, r.height()}};
    bottom = {{x, y + size.height}, {size.width, dh}};
  } else {
    right = {{x + size.width, y}, {dw, size.height}};
    bottom = {{x, y + size.height}, {r.width(), dh}};
  }
  if (size.width != r.width() && right.height() != 0) {
    bins_[free_rect_bin(right.size)].push_back({free.layer, right});
  }
  if (size.height != r.height() && bottom.width() != 0) {
    bins_[free_rect_bin(bottom.size)].push_back({free.layer, bottom});
  }
}

}  // namespace vexil
