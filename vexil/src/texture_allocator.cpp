#include "vexil/src/texture_allocator.h"

#include <algorithm>

#include "base/fatal.h"

namespace vexil {

uint32_t free_rect_bin(geom::DeviceIntSize size) {
  if (size.width >= 32 && size.height >= 32) return 2;
  if (size.width >= 16 && size.height >= 16) return 1;
  if (size.width > 0 && size.height > 0) return 0;
  fatal("Unable to find a bin!");
}

void ArrayAllocationTracker::SizeIndex::push(geom::DeviceIntSize size) {
  if (widths.size() % kBlock == 0) {
    block_widths.push_back(size.width);
    block_heights.push_back(size.height);
  } else {
    block_widths.back() = std::max(block_widths.back(), size.width);
    block_heights.back() = std::max(block_heights.back(), size.height);
  }
  widths.push_back(size.width);
  heights.push_back(size.height);
}

void ArrayAllocationTracker::SizeIndex::refresh_block(size_t block) {
  const size_t begin = block * kBlock;
  const size_t end = std::min(begin + kBlock, widths.size());
  int32_t w = 0, h = 0;
  for (size_t i = begin; i < end; ++i) {
    w = std::max(w, widths[i]);
    h = std::max(h, heights[i]);
  }
  block_widths[block] = w;
  block_heights[block] = h;
}

void ArrayAllocationTracker::SizeIndex::swap_remove(size_t i) {
  widths[i] = widths.back();
  heights[i] = heights.back();
  widths.pop_back();
  heights.pop_back();
  const size_t blocks = (widths.size() + kBlock - 1) / kBlock;
  block_widths.resize(blocks);
  block_heights.resize(blocks);
  if (i / kBlock < blocks) refresh_block(i / kBlock);
  if (blocks > 0 && blocks - 1 != i / kBlock) refresh_block(blocks - 1);
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::first_fit(geom::DeviceIntSize size) const {
  for (size_t block = 0; block < block_widths.size(); ++block) {
    if (block_widths[block] < size.width || block_heights[block] < size.height) continue;
    const size_t end = std::min((block + 1) * kBlock, widths.size());
    for (size_t i = block * kBlock; i < end; ++i) {
      if (widths[i] >= size.width && heights[i] >= size.height) return i;
    }
  }
  return std::nullopt;
}

std::optional<ArrayAllocation> ArrayAllocationTracker::allocate(geom::DeviceIntSize size) {
  if (size.width <= 0 || size.height <= 0) return ArrayAllocation{0, {0, 0}};
  for (uint32_t bin = free_rect_bin(size); bin < bins_.size(); ++bin) {
    const std::optional<size_t> i = index_[bin].first_fit(size);
    if (!i) continue;
    std::vector<FreeRectSlice>& list = bins_[bin];
    const FreeRectSlice found = list[*i];
    // Swap-remove: the bin's last entry takes the freed place.
    list[*i] = list.back();
    list.pop_back();
    index_[bin].swap_remove(*i);
    split_guillotine(found, size);
    return ArrayAllocation{found.layer, found.rect.origin};
  }
  return std::nullopt;
}

void ArrayAllocationTracker::push_free(const FreeRectSlice& free) {
  const uint32_t bin = free_rect_bin(free.rect.size);
  bins_[bin].push_back(free);
  index_[bin].push(free.rect.size);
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
