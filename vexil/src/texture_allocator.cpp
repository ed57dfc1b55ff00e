#include "vexil/src/texture_allocator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fatal.h"

namespace vexil {
namespace {

// A bit per place of the sixteen from `widths` and `heights`, in place order, set where the place
// holds `width` x `height` (both at least 1).
uint32_t holds_of_16(const int32_t* widths, const int32_t* heights, int32_t width, int32_t height) {
#if defined(__SSE2__)
  // A side holds a length when it is greater than the length less one.
  const __m128i min_width = _mm_set1_epi32(width - 1);
  const __m128i min_height = _mm_set1_epi32(height - 1);
  __m128i holds[4];
  for (size_t k = 0; k < 4; ++k) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(widths + 4 * k));
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(heights + 4 * k));
    holds[k] = _mm_and_si128(_mm_cmpgt_epi32(w, min_width), _mm_cmpgt_epi32(h, min_height));
  }
  // Narrowing keeps the order of the lanes: all ones or zero become a byte each.
  const __m128i bytes =
      _mm_packs_epi16(_mm_packs_epi32(holds[0], holds[1]), _mm_packs_epi32(holds[2], holds[3]));
  return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
#else
  uint32_t bits = 0;
  for (uint32_t k = 0; k < 16; ++k) {
    bits |=
        (static_cast<uint32_t>(widths[k] >= width) & static_cast<uint32_t>(heights[k] >= height))
        << k;
  }
  return bits;
#endif
}

}  // namespace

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
  if (len <= 16) {
    uint32_t k = 0;
    while (k < len && f[k].width > width) ++k;
    return k;
  }
  return static_cast<uint32_t>(
      std::partition_point(f, f + len, [width](const Fit& e) { return e.width > width; }) - f);
}

bool ArrayAllocationTracker::SizeIndex::long_front_fits(const Fit* f, uint32_t len,
                                                        geom::DeviceIntSize size) {
  const uint32_t wide = narrower_from(f, len, size.width - 1);
  return wide > 0 && f[wide - 1].height >= size.height;
}

bool ArrayAllocationTracker::SizeIndex::front_insert(Front& f, Fit p) {
  const uint32_t len = static_cast<uint32_t>(f.size());
  const uint32_t at = narrower_from(f.data(), len, p.width);
  // The tallest size at least as wide as `p`: at `at` when it is exactly as wide, else before.
  if (at < len && f[at].width == p.width) {
    if (f[at].height >= p.height) return false;
  } else if (at > 0 && f[at - 1].height >= p.height) {
    return false;
  }
  auto covered_end = f.begin() + at;
  if (len <= 16) {
    while (covered_end != f.end() && covered_end->height <= p.height) ++covered_end;
  } else {
    covered_end = std::partition_point(covered_end, f.end(),
                                       [&p](const Fit& e) { return e.height <= p.height; });
  }
  if (covered_end == f.begin() + at) {
    f.insert(covered_end, p);
  } else {
    f[at] = p;
    f.erase(f.begin() + at + 1, covered_end);
  }
  return true;
}

void ArrayAllocationTracker::SizeIndex::make_front(const int32_t* widths, const int32_t* heights,
                                                   size_t count, Front& front) {
  // Fronts of a leaf are short, so each of their sizes costs two branch-free passes over the
  // sizes: the widest size taller than the last one taken, then the tallest of those as wide.
  front.clear();
  int32_t floor = 0;
  while (true) {
    int32_t width = 0;
    for (size_t i = 0; i < count; ++i) {
      const int32_t taller = -static_cast<int32_t>(heights[i] > floor);
      width = std::max(width, widths[i] & taller);
    }
    if (width == 0) return;
    int32_t height = 0;
    for (size_t i = 0; i < count; ++i) {
      const int32_t as_wide = -static_cast<int32_t>(widths[i] == width);
      height = std::max(height, heights[i] & as_wide);
    }
    front.push_back({width, height});
    floor = height;
  }
}

void ArrayAllocationTracker::SizeIndex::merge_fronts(const Front& a, const Front& b, Front& out) {
  // Both run from the widest size down, so the merged run does too; a size is kept when it is
  // taller than every wider one (the tallest of equal widths standing for them all).
  out.clear();
  size_t i = 0;
  size_t j = 0;
  int32_t floor = 0;
  while (i < a.size() || j < b.size()) {
    Fit e;
    if (j == b.size() || (i < a.size() && a[i].width > b[j].width)) {
      e = a[i++];
    } else if (i == a.size() || b[j].width > a[i].width) {
      e = b[j++];
    } else {
      e = {a[i].width, std::max(a[i].height, b[j].height)};
      ++i;
      ++j;
    }
    if (e.height > floor) {
      out.push_back(e);
      floor = e.height;
    }
  }
}

size_t ArrayAllocationTracker::SizeIndex::depth_for(size_t count) {
  if (count == 0) return 0;
  size_t depth = 1;
  while (((count - 1) >> span_shift(depth - 1)) > 0) ++depth;
  return depth;
}

bool ArrayAllocationTracker::SizeIndex::cover(size_t level, size_t node, Fit p) {
  Front& f = fronts[level][node];
  if (f.size() < (size_t{1} << span_shift(level))) return front_insert(f, p);
  rebuild(level, node);
  return true;
}

void ArrayAllocationTracker::SizeIndex::rebuild(size_t level, size_t node) {
  Front& out = fronts[level][node];
  const size_t begin = node << span_shift(level);
  if (level == 0) {
    const size_t end = std::min(begin + kLeaf, widths.size());
    make_front(&widths[begin], &heights[begin], end - begin, out);
    return;
  }
  const std::vector<Front>& children = fronts[level - 1];
  const size_t first = node << kFanoutShift;
  const size_t last = std::min(first + kFanout, ((widths.size() - 1) >> span_shift(level - 1)) + 1);
  out = children[first];
  for (size_t c = first + 1; c < last; ++c) {
    merge_fronts(out, children[c], scratch);
    std::swap(out, scratch);
  }
}

void ArrayAllocationTracker::SizeIndex::repair(size_t level, size_t node,
                                               geom::DeviceIntSize size) {
  // The sizes of the front that hold `size` are a run (widths falling, heights rising), and none
  // of them covers anything below the node that holds `size`, so all of them go. What only they
  // covered lies wider than the size after the run and taller than the one before it: the front
  // of those sizes below the node takes the run's place.
  Front& f = fronts[level][node];
  const uint32_t len = static_cast<uint32_t>(f.size());
  const uint32_t run_end = narrower_from(f.data(), len, size.width - 1);
  const uint32_t run_begin = static_cast<uint32_t>(
      std::partition_point(f.begin(), f.begin() + run_end,
                           [&size](const Fit& e) { return e.height < size.height; }) -
      f.begin());
  const int32_t min_width = run_end < len ? f[run_end].width : 0;
  const int32_t min_height = run_begin > 0 ? f[run_begin - 1].height : 0;
  // Gathered without branches: every size is written, and the count moves past the ones kept.
  size_t count = 0;
  if (level == 0) {
    const size_t begin = node << kLeafShift;
    const size_t end = std::min(begin + kLeaf, widths.size());
    if (gap_widths.size() < kLeaf) {
      gap_widths.resize(kLeaf);
      gap_heights.resize(kLeaf);
    }
    // Few places lie beyond both bounds: find them sixteen at a time, then copy only those.
    size_t i = begin;
    if (min_width < std::numeric_limits<int32_t>::max() &&
        min_height < std::numeric_limits<int32_t>::max()) {
      for (; i + 16 <= end; i += 16) {
        for (uint32_t beyond = holds_of_16(&widths[i], &heights[i], min_width + 1, min_height + 1);
             beyond != 0; beyond &= beyond - 1) {
          const size_t at = i + static_cast<size_t>(std::countr_zero(beyond));
          gap_widths[count] = widths[at];
          gap_heights[count] = heights[at];
          ++count;
        }
      }
    }
    for (; i < end; ++i) {
      gap_widths[count] = widths[i];
      gap_heights[count] = heights[i];
      count +=
          static_cast<size_t>(widths[i] > min_width) & static_cast<size_t>(heights[i] > min_height);
    }
  } else {
    const size_t first = node << kFanoutShift;
    const size_t last =
        std::min(first + kFanout, ((widths.size() - 1) >> span_shift(level - 1)) + 1);
    size_t room = 0;
    for (size_t child = first; child < last; ++child) room += fronts[level - 1][child].size();
    if (gap_widths.size() < room) {
      gap_widths.resize(room);
      gap_heights.resize(room);
    }
    for (size_t child = first; child < last; ++child) {
      // A child's front runs from the widest size down.
      for (const Fit& e : fronts[level - 1][child]) {
        if (e.width <= min_width) break;
        gap_widths[count] = e.width;
        gap_heights[count] = e.height;
        count += static_cast<size_t>(e.height > min_height);
      }
    }
  }
  make_front(gap_widths.data(), gap_heights.data(), count, scratch);
  const auto at = f.erase(f.begin() + run_begin, f.begin() + run_end);
  f.insert(at, scratch.begin(), scratch.end());
}

void ArrayAllocationTracker::SizeIndex::push(geom::DeviceIntSize size) {
  const size_t i = widths.size();
  widths.push_back(size.width);
  heights.push_back(size.height);
  // The tree grows a level only when the root's span is full.
  const size_t new_depth =
      depth > 0 && (i >> span_shift(depth - 1)) == 0 ? depth : depth_for(i + 1);
  if (fronts.size() < new_depth) fronts.resize(new_depth);
  if (new_depth > depth && depth > 0) {
    // The root gains a sibling: their new parent starts from the old root's front, which
    // covers everything before `i`.
    std::vector<Front>& top = fronts[depth];
    if (top.empty()) top.emplace_back();
    top[0] = fronts[depth - 1][0];
  }
  depth = new_depth;
  const Fit fit{size.width, size.height};
  for (size_t level = 0; level < depth; ++level) {
    const size_t node = i >> span_shift(level);
    std::vector<Front>& nodes = fronts[level];
    if ((i & ((size_t{1} << span_shift(level)) - 1)) == 0) {
      // The first place of a new node, whose storage may be left from an earlier one.
      if (node == nodes.size()) {
        nodes.emplace_back();
      } else {
        nodes[node].clear();
      }
    }
    if (!cover(level, node, fit)) break;
  }
}

void ArrayAllocationTracker::SizeIndex::swap_remove(size_t i) {
  const size_t last = widths.size() - 1;
  const Fit moved{widths[last], heights[last]};
  widths[i] = moved.width;
  heights[i] = moved.height;
  widths.pop_back();
  heights.pop_back();
  // The places before `i` keep their sizes; `i` itself takes a new one.
  for (Bound& b : bounds) b.place = std::min(b.place, i);
  // The nodes above `i` take `moved` up to the first they share with `last`; the sizes that left
  // stay on their fronts until a search finds them gone. Nodes past the list's new end, and a
  // root left with a single child, leave the tree with their fronts.
  for (size_t level = 0; level < depth && i != last; ++level) {
    const size_t node = i >> span_shift(level);
    if (node == last >> span_shift(level)) break;
    if (!cover(level, node, moved)) break;
  }
  // The tree loses a level only when the list fits within the root's first child.
  if (widths.empty() || (depth > 1 && ((widths.size() - 1) >> span_shift(depth - 2)) == 0)) {
    depth = depth_for(widths.size());
  }
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::search(size_t level, size_t node,
                                                                geom::DeviceIntSize size,
                                                                size_t from) {
  if (level == 0) {
    const size_t begin = node << kLeafShift;
    const size_t end = std::min(begin + kLeaf, widths.size());
    // Sixteen places at a time without branches, then the first of them that holds the size.
    size_t i = std::max(begin, from);
    for (; i + 16 <= end; i += 16) {
      const uint32_t holds = holds_of_16(&widths[i], &heights[i], size.width, size.height);
      if (holds != 0) return i + static_cast<size_t>(std::countr_zero(holds));
    }
    for (; i < end; ++i) {
      if (widths[i] >= size.width && heights[i] >= size.height) return i;
    }
  } else {
    const size_t shift = span_shift(level - 1);
    const size_t first = node << kFanoutShift;
    const size_t last = std::min(first + kFanout, ((widths.size() - 1) >> shift) + 1);
    const std::vector<Front>& children = fronts[level - 1];
    for (size_t child = std::max(first, from >> shift); child < last; ++child) {
      const Front& f = children[child];
      if (!front_fits(f.data(), static_cast<uint32_t>(f.size()), size)) continue;
      if (std::optional<size_t> found = search(level - 1, child, size, from)) return found;
    }
  }
  // The front kept a size that has left. Every child's front now fits no such request (it did
  // not, or it was just repaired), so neither does the one repaired from them. The places before
  // `from` hold no such size either.
  repair(level, node, size);
  return std::nullopt;
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::first_fit(geom::DeviceIntSize size) {
  const size_t count = widths.size();
  size_t from = 0;
  for (const Bound& b : bounds) {
    const size_t applies = size_t{0} - (static_cast<size_t>(size.width >= b.width) &
                                        static_cast<size_t>(size.height >= b.height));
    from = std::max(from, b.place & applies);
  }
  std::optional<size_t> found;
  if (from < count) {
    const Front& root = fronts[depth - 1][0];
    if (front_fits(root.data(), static_cast<uint32_t>(root.size()), size)) {
      found = search(depth - 1, 0, size, from);
    }
  }
  remember({found.value_or(count), size.width, size.height});
  return found;
}

void ArrayAllocationTracker::SizeIndex::remember(Bound bound) {
  // A bound of a size no larger and a place no further applies to fewer requests and gives less.
  // Without branches: every bound is written, and the count moves past the ones kept; a slot
  // past the count keeps a bound that still holds.
  std::array<Bound, kBounds + 1> kept{};
  kept[0] = bound;
  size_t k = 1;
  for (size_t i = 0; i < kBounds; ++i) {
    const Bound& b = bounds[i];
    kept[k] = b;
    k += static_cast<size_t>(b.width < bound.width) | static_cast<size_t>(b.height < bound.height) |
         static_cast<size_t>(b.place > bound.place);
  }
  std::copy_n(kept.begin(), kBounds, bounds.begin());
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
