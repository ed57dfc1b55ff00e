#include "vexil/src/texture_allocator.h"

#include "base/fatal.h"

namespace vexil {

uint32_t free_rect_bin(geom::DeviceIntSize size) {
  if (size.width >= 32 && size.height >= 32) return 2;
  if (size.width >= 16 && size.height >= 16) return 1;
  if (size.width > 0 && size.height > 0) return 0;
  fatal("Unable to find a bin!");
}

std::optional<size_t> ArrayAllocationTracker::find_fit(uint32_t bin,
                                                       geom::DeviceIntSize size) const {
  const int32_t* w = widths_[bin].data();
  const int32_t* h = heights_[bin].data();
  const size_t n = widths_[bin].size();
  // Blocks without an early exit, which the compiler turns into vector compares.
  constexpr size_t kBlock = 16;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    bool any = false;
    for (size_t k = 0; k < kBlock; ++k) any |= (w[i + k] >= size.width) & (h[i + k] >= size.height);
    if (any) break;
  }
  for (; i < n; ++i) {
    if (w[i] >= size.width && h[i] >= size.height) return i;
  }
  return std::nullopt;
}

std::optional<ArrayAllocation> ArrayAllocationTracker::allocate(geom::DeviceIntSize size) {
  if (size.width <= 0 || size.height <= 0) return ArrayAllocation{0, {0, 0}};
  for (uint32_t bin = free_rect_bin(size); bin < bins_.size(); ++bin) {
    const std::optional<size_t> i = find_fit(bin, size);
    if (!i) continue;
    std::vector<FreeRectSlice>& list = bins_[bin];
    const FreeRectSlice found = list[*i];
    // Swap-remove: the bin's last entry takes the freed place.
    list[*i] = list.back();
    list.pop_back();
    widths_[bin][*i] = widths_[bin].back();
    widths_[bin].pop_back();
    heights_[bin][*i] = heights_[bin].back();
    heights_[bin].pop_back();
    split_guillotine(found, size);
    return ArrayAllocation{found.layer, found.rect.origin};
  }
  return std::nullopt;
}

void ArrayAllocationTracker::push_free(const FreeRectSlice& free) {
  const uint32_t bin = free_rect_bin(free.rect.size);
  bins_[bin].push_back(free);
  widths_[bin].push_back(free.rect.width());
  heights_[bin].push_back(free.rect.height());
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
  if (size.width != r.width() && right.height() != 0) push_free({free.layer, right});
  if (size.height != r.height() && bottom.width() != 0) push_free({free.layer, bottom});
}

}  // namespace vexil
