#include "vexil/src/texture_allocator.h"

#include <algorithm>
#include <array>

#include "base/fatal.h"

namespace vexil {

uint32_t free_rect_bin(geom::DeviceIntSize size) {
  if (size.width >= 32 && size.height >= 32) return 2;
  if (size.width >= 16 && size.height >= 16) return 1;
  if (size.width > 0 && size.height > 0) return 0;
  fatal("Unable to find a bin!");
}

// A front lists its sizes with widths strictly falling and heights strictly rising, so the sizes
// at least as wide as a request are a prefix whose last is the tallest, and the sizes a new one
// covers are a run that starts where the new one goes.
uint32_t ArrayAllocationTracker::SizeIndex::narrower_from(const Fit* f, uint32_t len,
                                                          int32_t width) {
  return static_cast<uint32_t>(
      std::partition_point(f, f + len, [width](const Fit& e) { return e.width > width; }) - f);
}

bool ArrayAllocationTracker::SizeIndex::front_fits(const Fit* f, uint32_t len,
                                                   geom::DeviceIntSize size) {
  // Fronts are mostly short: a walk beats the search there.
  if (len <= 16) {
    for (uint32_t k = 0; k < len && f[k].width >= size.width; ++k) {
      if (f[k].height >= size.height) return true;
    }
    return false;
  }
  const uint32_t wide = narrower_from(f, len, size.width - 1);
  return wide > 0 && f[wide - 1].height >= size.height;
}

uint32_t ArrayAllocationTracker::SizeIndex::front_insert(Fit* f, uint32_t len, Fit p) {
  const uint32_t at = narrower_from(f, len, p.width);
  // The tallest size at least as wide as `p`: at `at` when it is exactly as wide, else before.
  if (at < len && f[at].width == p.width) {
    if (f[at].height >= p.height) return len;
  } else if (at > 0 && f[at - 1].height >= p.height) {
    return len;
  }
  const uint32_t covered_end = static_cast<uint32_t>(
      std::partition_point(f + at, f + len, [&p](const Fit& e) { return e.height <= p.height; }) -
      f);
  if (covered_end == at) {
    std::copy_backward(f + at, f + len, f + len + 1);
  } else if (covered_end > at + 1) {
    std::copy(f + covered_end, f + len, f + at + 1);
  }
  f[at] = p;
  return len - (covered_end - at) + 1;
}

void ArrayAllocationTracker::SizeIndex::cover_in_block(size_t block, Fit p) {
  uint32_t& len = block_front_len[block];
  if (len == kBlock) {
    rebuild_block(block);
  } else {
    len = front_insert(&block_fronts[block * kBlock], len, p);
  }
}

void ArrayAllocationTracker::SizeIndex::cover_in_group(size_t group, Fit p) {
  uint32_t& len = group_front_len[group];
  if (len == kBlock * kGroup) {
    rebuild_group(group);
  } else {
    len = front_insert(&group_fronts[group * kBlock * kGroup], len, p);
  }
}

uint32_t ArrayAllocationTracker::SizeIndex::make_front(const int32_t* widths,
                                                       const int32_t* heights, size_t count,
                                                       Fit* front) {
  // Fronts are short, so each of their sizes costs two branch-free passes over the sizes: the
  // widest size taller than the last one taken, then the tallest of those as wide.
  uint32_t len = 0;
  int32_t floor = 0;
  while (true) {
    int32_t width = 0;
    for (size_t i = 0; i < count; ++i) {
      const int32_t taller = -static_cast<int32_t>(heights[i] > floor);
      width = std::max(width, widths[i] & taller);
    }
    if (width == 0) return len;
    int32_t height = 0;
    for (size_t i = 0; i < count; ++i) {
      const int32_t as_wide = -static_cast<int32_t>(widths[i] == width);
      height = std::max(height, heights[i] & as_wide);
    }
    front[len++] = {width, height};
    floor = height;
  }
}

void ArrayAllocationTracker::SizeIndex::rebuild_block(size_t block) {
  const size_t begin = block * kBlock;
  const size_t end = std::min(begin + kBlock, widths.size());
  block_front_len[block] =
      make_front(&widths[begin], &heights[begin], end - begin, &block_fronts[begin]);
}

void ArrayAllocationTracker::SizeIndex::rebuild_group(size_t group) {
  std::array<int32_t, kBlock * kGroup> group_widths;
  std::array<int32_t, kBlock * kGroup> group_heights;
  size_t count = 0;
  const size_t end = std::min((group + 1) * kGroup, block_front_len.size());
  for (size_t b = group * kGroup; b < end; ++b) {
    for (uint32_t k = 0; k < block_front_len[b]; ++k) {
      group_widths[count] = block_fronts[b * kBlock + k].width;
      group_heights[count] = block_fronts[b * kBlock + k].height;
      ++count;
    }
  }
  group_front_len[group] = make_front(group_widths.data(), group_heights.data(), count,
                                      &group_fronts[group * kBlock * kGroup]);
}

void ArrayAllocationTracker::SizeIndex::push(geom::DeviceIntSize size) {
  const size_t i = widths.size();
  if (i % kBlock == 0) {
    block_fronts.resize(block_fronts.size() + kBlock);
    block_front_len.push_back(0);
  }
  if (i % (kBlock * kGroup) == 0) {
    group_fronts.resize(group_fronts.size() + kBlock * kGroup);
    group_front_len.push_back(0);
  }
  widths.push_back(size.width);
  heights.push_back(size.height);
  const Fit fit{size.width, size.height};
  cover_in_block(i / kBlock, fit);
  cover_in_group(i / (kBlock * kGroup), fit);
}

void ArrayAllocationTracker::SizeIndex::swap_remove(size_t i) {
  const size_t last = widths.size() - 1;
  const Fit moved{widths[last], heights[last]};
  widths[i] = moved.width;
  heights[i] = moved.height;
  widths.pop_back();
  heights.pop_back();
  // The fronts of `i`'s block and group take `moved`; the sizes that left stay on their fronts
  // until a search finds them gone. A block or group left empty goes with its front.
  if (i != last) {
    if (i / kBlock != last / kBlock) cover_in_block(i / kBlock, moved);
    if (i / (kBlock * kGroup) != last / (kBlock * kGroup)) {
      cover_in_group(i / (kBlock * kGroup), moved);
    }
  }
  const size_t blocks = (widths.size() + kBlock - 1) / kBlock;
  block_fronts.resize(blocks * kBlock);
  block_front_len.resize(blocks);
  const size_t groups = (blocks + kGroup - 1) / kGroup;
  group_fronts.resize(groups * kBlock * kGroup);
  group_front_len.resize(groups);
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::first_fit(geom::DeviceIntSize size) {
  for (size_t group = 0; group < group_front_len.size(); ++group) {
    if (!front_fits(&group_fronts[group * kBlock * kGroup], group_front_len[group], size)) {
      continue;
    }
    const size_t block_end = std::min((group + 1) * kGroup, block_front_len.size());
    for (size_t block = group * kGroup; block < block_end; ++block) {
      if (!front_fits(&block_fronts[block * kBlock], block_front_len[block], size)) continue;
      const size_t end = std::min((block + 1) * kBlock, widths.size());
      for (size_t i = block * kBlock; i < end; ++i) {
        if (widths[i] >= size.width && heights[i] >= size.height) return i;
      }
      // The front kept a size that has left.
      rebuild_block(block);
    }
    // No block of the group fits, so neither does the group's exact front.
    rebuild_group(group);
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
