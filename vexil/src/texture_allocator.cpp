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

// A front lists its sizes with widths strictly falling and heights strictly rising, so the sizes
// at least as wide as a request are a prefix whose last is the tallest, and the sizes a new one
// covers are a run that starts where the new one goes.
uint32_t ArrayAllocationTracker::SizeIndex::narrower_from(const Fit* f, uint32_t len,
                                                          int32_t width) {
  return static_cast<uint32_t>(
      std::partition_point(f, f + len, [width](const Fit& e) { return e.width > width; }) - f);
}

bool ArrayAllocationTracker::SizeIndex::in_gap(Fit p, Fit gone, Fit floor) {
  return p.width <= gone.width && p.height <= gone.height && p.width > floor.width &&
         p.height > floor.height;
}

bool ArrayAllocationTracker::SizeIndex::front_fits(const Fit* f, uint32_t len,
                                                   geom::DeviceIntSize size) {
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
  const size_t block = i / kBlock, group = block / kGroup;
  block_front_len[block] = front_insert(&block_fronts[block * kBlock], block_front_len[block], fit);
  group_front_len[group] =
      front_insert(&group_fronts[group * kBlock * kGroup], group_front_len[group], fit);
}

std::optional<ArrayAllocationTracker::SizeIndex::Fit>
ArrayAllocationTracker::SizeIndex::remove_from_front(Fit* f, uint32_t& len, Fit p) {
  const uint32_t k = narrower_from(f, len, p.width);
  if (k == len || f[k].width != p.width || f[k].height != p.height) return std::nullopt;
  // Sizes are positive, so 0 bounds nothing.
  const Fit above{k + 1 < len ? f[k + 1].width : 0, k > 0 ? f[k - 1].height : 0};
  std::copy(f + k + 1, f + len, f + k);
  --len;
  return above;
}

void ArrayAllocationTracker::SizeIndex::update_block(size_t block, Fit gone,
                                                     std::optional<Fit> came) {
  if (block >= block_front_len.size()) return;
  Fit* front = &block_fronts[block * kBlock];
  uint32_t& len = block_front_len[block];
  const std::optional<Fit> floor = remove_from_front(front, len, gone);
  if (!floor) {
    if (came) len = front_insert(front, len, *came);
    return;
  }
  // A size that `gone` did not cover is still covered by another size on the front, so only
  // the sizes in the gap `gone` leaves can join it; and `came`.
  const size_t begin = block * kBlock;
  const size_t end = std::min(begin + kBlock, widths.size());
  for (size_t i = begin; i < end; ++i) {
    if (in_gap({widths[i], heights[i]}, gone, *floor)) {
      len = front_insert(front, len, {widths[i], heights[i]});
    }
  }
  if (came) len = front_insert(front, len, *came);
}

void ArrayAllocationTracker::SizeIndex::update_group(size_t group, Fit gone,
                                                     std::optional<Fit> came) {
  if (group >= group_front_len.size()) return;
  Fit* front = &group_fronts[group * kBlock * kGroup];
  uint32_t& len = group_front_len[group];
  const std::optional<Fit> floor = remove_from_front(front, len, gone);
  if (!floor) {
    if (came) len = front_insert(front, len, *came);
    return;
  }
  // Every size of the group is covered by a size on its block's front, which is up to date; of
  // those, as for a block, only the ones in the gap `gone` leaves can join, and `came`.
  const size_t begin = group * kGroup;
  const size_t end = std::min(begin + kGroup, block_front_len.size());
  for (size_t b = begin; b < end; ++b) {
    for (uint32_t k = 0; k < block_front_len[b]; ++k) {
      const Fit& f = block_fronts[b * kBlock + k];
      if (in_gap(f, gone, *floor)) len = front_insert(front, len, f);
    }
  }
  if (came) len = front_insert(front, len, *came);
}

void ArrayAllocationTracker::SizeIndex::swap_remove(size_t i) {
  const size_t last = widths.size() - 1;
  const Fit removed{widths[i], heights[i]};
  const Fit moved{widths[last], heights[last]};
  widths[i] = moved.width;
  heights[i] = moved.height;
  widths.pop_back();
  heights.pop_back();
  const size_t blocks = (widths.size() + kBlock - 1) / kBlock;
  block_fronts.resize(blocks * kBlock);
  block_front_len.resize(blocks);
  const size_t groups = (blocks + kGroup - 1) / kGroup;
  group_fronts.resize(groups * kBlock * kGroup);
  group_front_len.resize(groups);

  // The last place's block and group lose `moved`; the block and group of `i` lose `removed`
  // and gain `moved`. A size that moves within one block or group changes nothing there.
  const size_t bi = i / kBlock, bl = last / kBlock;
  if (i == last || bi == bl) {
    update_block(bi, removed, std::nullopt);
  } else {
    update_block(bi, removed, moved);
    update_block(bl, moved, std::nullopt);
  }
  const size_t gi = bi / kGroup, gl = bl / kGroup;
  if (i == last || gi == gl) {
    update_group(gi, removed, std::nullopt);
  } else {
    update_group(gi, removed, moved);
    update_group(gl, moved, std::nullopt);
  }
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::first_fit(geom::DeviceIntSize size) const {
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
