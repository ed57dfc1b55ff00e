#include "vexil/src/texture_allocator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fatal.h"

namespace vexil {
namespace {

// A bit per place of the sixteen packed sizes from `sizes`, in place order, set where the place
// holds the packed size `request`.
uint32_t holds_of_16(const uint32_t* sizes, uint32_t request) {
#if defined(__SSE2__)
  // A side holds a length when taking it from the length leaves nothing (saturating).
  const __m128i want = _mm_set1_epi32(static_cast<int32_t>(request));
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_cmpeq_epi32(zero, zero);
  __m128i holds[4];
  for (size_t k = 0; k < 4; ++k) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sizes + 4 * k));
    const __m128i sides = _mm_cmpeq_epi16(_mm_subs_epu16(want, s), zero);
    holds[k] = _mm_cmpeq_epi32(sides, all);
  }
  // Narrowing keeps the order of the lanes: all ones or zero become a byte each.
  const __m128i bytes =
      _mm_packs_epi16(_mm_packs_epi32(holds[0], holds[1]), _mm_packs_epi32(holds[2], holds[3]));
  return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
#else
  uint32_t bits = 0;
  for (uint32_t k = 0; k < 16; ++k) {
    bits |= (static_cast<uint32_t>((sizes[k] >> 16) >= (request >> 16)) &
             static_cast<uint32_t>((sizes[k] & 0xffff) >= (request & 0xffff)))
            << k;
  }
  return bits;
#endif
}

// The bits of a block of sixteen places of which only the first `left` belong to the run.
uint32_t block_mask(size_t left) { return left >= 16 ? 0xffff : (uint32_t{1} << left) - 1; }

// A size in 32 bits: the width in the high half, the height in the low one, each cut to 0xffff.
uint32_t pack_size(geom::DeviceIntSize size) {
  const uint32_t width = static_cast<uint32_t>(std::min(size.width, 0xffff));
  const uint32_t height = static_cast<uint32_t>(std::min(size.height, 0xffff));
  return (width << 16) | height;
}

// The levels a tree index over `count` places uses.
template <typename Index>
size_t tree_depth(size_t count) {
  if (count == 0) return 0;
  size_t depth = 1;
  while (((count - 1) >> Index::span_shift(depth - 1)) > 0) ++depth;
  return depth;
}

// Appends a packed size to a tree index's places, which keep Index::kPadding zeros after them,
// and gives the depth the tree needs then: it grows a level only when the root's span is full.
template <typename Index>
size_t append_place(Index& index, uint32_t packed) {
  const size_t i = index.places;
  std::vector<uint32_t>& sizes = index.sizes;
  if (sizes.size() < i + 1 + Index::kPadding) {
    sizes.resize(std::max(2 * sizes.size(), i + 1 + Index::kPadding));
  }
  sizes[i] = packed;
  index.places = i + 1;
  const size_t depth = index.depth;
  const size_t new_depth =
      depth > 0 && (i >> Index::span_shift(depth - 1)) == 0 ? depth : tree_depth<Index>(i + 1);
  if (new_depth > Index::kMaxLevels) fatal("Too many free rectangles in one bin of a target list");
  return new_depth;
}

}  // namespace

uint32_t free_rect_bin(geom::DeviceIntSize size) {
  if (size.width >= 32 && size.height >= 32) return 2;
  if (size.width >= 16 && size.height >= 16) return 1;
  if (size.width > 0 && size.height > 0) return 0;
  fatal("Unable to find a bin!");
}

uint32_t ArrayAllocationTracker::SizeIndex::pack(geom::DeviceIntSize size) {
  const uint32_t width = static_cast<uint32_t>(std::min(size.width, kMaxSide));
  const uint32_t height = static_cast<uint32_t>(std::min(size.height, kMaxSide));
  return (width << 16) | height;
}

void ArrayAllocationTracker::SizeIndex::set_front(size_t level, size_t node, const Fit* fits,
                                                  size_t len) {
  Slot& slot = slots[level][node];
  slot.len = static_cast<uint32_t>(len);
  if (len <= kInline) {
    std::copy_n(fits, len, slot.fits.begin());
    return;
  }
  std::vector<Front>& long_fronts = spilled[level];
  if (long_fronts.size() <= node) long_fronts.resize(node + 1);
  long_fronts[node].assign(fits, fits + len);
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

[[gnu::always_inline]] inline uint32_t ArrayAllocationTracker::SizeIndex::slot_holds(
    const Slot& slot, int32_t width, int32_t height) {
  static_assert(sizeof(Fit) == 4 && sizeof(Slot) == 64 && offsetof(Slot, fits) == 4);
#if defined(__SSE2__)
  // The slot's line as sixteen lanes: its length, then the sizes, each a width in the low half
  // and a height in the high one. A side holds a length when taking it from the length leaves
  // nothing (saturating).
  const uint32_t packed = static_cast<uint32_t>(width) | (static_cast<uint32_t>(height) << 16);
  const __m128i want = _mm_set1_epi32(static_cast<int32_t>(packed));
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_cmpeq_epi32(zero, zero);
  const __m128i* line = reinterpret_cast<const __m128i*>(&slot);
  __m128i holds[4];
  for (size_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_load_si128(line + k);
    holds[k] = _mm_cmpeq_epi32(_mm_cmpeq_epi16(_mm_subs_epu16(want, v), zero), all);
  }
  const __m128i bytes =
      _mm_packs_epi16(_mm_packs_epi32(holds[0], holds[1]), _mm_packs_epi32(holds[2], holds[3]));
  return (static_cast<uint32_t>(_mm_movemask_epi8(bytes)) >> 1) & ((uint32_t{1} << slot.len) - 1);
#else
  uint32_t bits = 0;
  for (uint32_t k = 0; k < slot.len; ++k) {
    bits |= static_cast<uint32_t>(slot.fits[k].width >= width && slot.fits[k].height >= height)
            << k;
  }
  return bits;
#endif
}

[[gnu::always_inline]] inline uint32_t ArrayAllocationTracker::SizeIndex::narrower(
    size_t level, size_t node, int32_t width) const {
  const Slot& slot = slots[level][node];
  if (slot.len > kInline) return narrower_from(spilled[level][node].data(), slot.len, width);
  // Widths fall along the front, so the wider sizes are its first ones.
  if (width >= kMaxSide) return 0;
  return static_cast<uint32_t>(std::countr_one(slot_holds(slot, width + 1, 0)));
}

[[gnu::always_inline]] inline uint32_t ArrayAllocationTracker::SizeIndex::first_taller(
    const Slot& slot, int32_t height) {
  // Heights rise along the front, so the taller sizes are its last ones.
  if (height >= kMaxSide) return slot.len;
  return std::min(slot.len,
                  static_cast<uint32_t>(std::countr_zero(slot_holds(slot, 0, height + 1))));
}

bool ArrayAllocationTracker::SizeIndex::long_front_fits(FrontView f, geom::DeviceIntSize size) {
  const uint32_t wide = narrower_from(f.fits, f.len, size.width - 1);
  return wide > 0 && f.fits[wide - 1].height >= size.height;
}

bool ArrayAllocationTracker::SizeIndex::front_insert(size_t level, size_t node, Fit p) {
  const FrontView f = front(level, node);
  const uint32_t at = narrower(level, node, p.width);
  // The tallest size at least as wide as `p`: at `at` when it is exactly as wide, else before.
  if (at < f.len && f.fits[at].width == p.width) {
    if (f.fits[at].height >= p.height) return false;
  } else if (at > 0 && f.fits[at - 1].height >= p.height) {
    return false;
  }
  // The sizes from `at` on no taller than `p` (heights rise along the front).
  Slot& slot = slots[level][node];
  uint32_t covered_end = f.len;
  if (f.len > kInline) {
    covered_end = static_cast<uint32_t>(
        std::partition_point(f.fits + at, f.fits + f.len,
                             [&p](const Fit& e) { return e.height <= p.height; }) -
        f.fits);
  } else {
    covered_end = std::max(at, first_taller(slot, p.height));
  }
  const uint32_t len = f.len - (covered_end - at) + 1;
  if (len <= kInline && f.len <= kInline) {
    // In place: the sizes after the covered run move to just after `p`.
    if (covered_end > at) {
      std::copy(slot.fits.begin() + covered_end, slot.fits.begin() + f.len,
                slot.fits.begin() + at + 1);
    } else {
      std::copy_backward(slot.fits.begin() + at, slot.fits.begin() + f.len,
                         slot.fits.begin() + len);
    }
    slot.fits[at] = p;
    slot.len = len;
    return true;
  }
  scratch.assign(f.fits, f.fits + at);
  scratch.push_back(p);
  scratch.insert(scratch.end(), f.fits + covered_end, f.fits + f.len);
  set_front(level, node, scratch.data(), scratch.size());
  return true;
}

void ArrayAllocationTracker::SizeIndex::make_front(const uint32_t* sizes, size_t count,
                                                   Front& front) {
  // Fronts of a leaf are short, so each of their sizes costs one branch-free pass over the
  // sizes: the largest packed size taller than the last one taken is the widest of them and the
  // tallest of those as wide.
  front.clear();
  uint32_t floor = 0;
  while (true) {
    uint32_t best = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t taller = uint32_t{0} - static_cast<uint32_t>((sizes[i] & 0xffff) > floor);
      best = std::max(best, sizes[i] & taller);
    }
    if (best == 0) return;
    front.push_back({static_cast<uint16_t>(best >> 16), static_cast<uint16_t>(best & 0xffff)});
    floor = best & 0xffff;
  }
}

void ArrayAllocationTracker::SizeIndex::merge_fronts(FrontView a, FrontView b, Front& out) {
  // Both run from the widest size down, so the merged run does too; a size is kept when it is
  // taller than every wider one (the tallest of equal widths standing for them all).
  out.clear();
  uint32_t i = 0;
  uint32_t j = 0;
  int32_t floor = 0;
  while (i < a.len || j < b.len) {
    Fit e;
    if (j == b.len || (i < a.len && a.fits[i].width > b.fits[j].width)) {
      e = a.fits[i++];
    } else if (i == a.len || b.fits[j].width > a.fits[i].width) {
      e = b.fits[j++];
    } else {
      e = {a.fits[i].width, std::max(a.fits[i].height, b.fits[j].height)};
      ++i;
      ++j;
    }
    if (e.height > floor) {
      out.push_back(e);
      floor = e.height;
    }
  }
}

bool ArrayAllocationTracker::SizeIndex::cover(size_t level, size_t node, Fit p) {
  if (slots[level][node].len < (size_t{1} << span_shift(level))) {
    return front_insert(level, node, p);
  }
  rebuild(level, node);
  return true;
}

void ArrayAllocationTracker::SizeIndex::rebuild(size_t level, size_t node) {
  const size_t begin = node << span_shift(level);
  if (level == 0) {
    const size_t end = std::min(begin + kLeaf, places);
    make_front(&sizes[begin], end - begin, scratch);
    set_front(level, node, scratch.data(), scratch.size());
    return;
  }
  const size_t first = node << kFanoutShift;
  const size_t last = std::min(first + kFanout, ((places - 1) >> span_shift(level - 1)) + 1);
  const FrontView f = front(level - 1, first);
  scratch.assign(f.fits, f.fits + f.len);
  for (size_t c = first + 1; c < last; ++c) {
    merge_fronts({scratch.data(), static_cast<uint32_t>(scratch.size())}, front(level - 1, c),
                 merged);
    std::swap(scratch, merged);
  }
  set_front(level, node, scratch.data(), scratch.size());
}

void ArrayAllocationTracker::SizeIndex::repair(size_t level, size_t node,
                                               geom::DeviceIntSize size) {
  // The sizes of the front that hold `size` are a run (widths falling, heights rising), and none
  // of them covers anything below the node that holds `size`, so all of them go. What only they
  // covered lies wider than the size after the run and taller than the one before it: the front
  // of those sizes below the node takes the run's place.
  const FrontView f = front(level, node);
  const uint32_t run_end = narrower(level, node, size.width - 1);
  const uint32_t run_begin =
      f.len > kInline ? static_cast<uint32_t>(std::partition_point(f.fits, f.fits + run_end,
                                                                   [&size](const Fit& e) {
                                                                     return e.height < size.height;
                                                                   }) -
                                              f.fits)
                      : std::min(run_end, first_taller(slots[level][node], size.height - 1));
  const uint32_t min_width = run_end < f.len ? f.fits[run_end].width : 0;
  const uint32_t min_height = run_begin > 0 ? f.fits[run_begin - 1].height : 0;
  size_t count = 0;
  if (level == 0) {
    const size_t begin = node << kLeafShift;
    const size_t end = std::min(begin + kLeaf, places);
    if (gaps.size() < kLeaf) gaps.resize(kLeaf);
    // Few places lie beyond both bounds: find them sixteen at a time, then copy only those. No
    // size lies beyond a bound of kMaxSide.
    if (min_width < static_cast<uint32_t>(kMaxSide) &&
        min_height < static_cast<uint32_t>(kMaxSide)) {
      const uint32_t beyond_both = ((min_width + 1) << 16) | (min_height + 1);
      for (size_t i = begin; i < end; i += 16) {
        for (uint32_t beyond = holds_of_16(&sizes[i], beyond_both) & block_mask(end - i);
             beyond != 0; beyond &= beyond - 1) {
          gaps[count++] = sizes[i + static_cast<size_t>(std::countr_zero(beyond))];
        }
      }
    }
  } else {
    const size_t first = node << kFanoutShift;
    const size_t last = std::min(first + kFanout, ((places - 1) >> span_shift(level - 1)) + 1);
    // A child's sizes beyond both bounds are a run of its front (widths falling, heights
    // rising), so the repaired run is the merge of those runs.
    merged.clear();
    for (size_t child = first; child < last; ++child) {
      const FrontView c = front(level - 1, child);
      const uint32_t wider_end = narrower(level - 1, child, static_cast<int32_t>(min_width));
      uint32_t taller_begin = wider_end;
      if (c.len > kInline) {
        taller_begin = static_cast<uint32_t>(
            std::partition_point(c.fits, c.fits + wider_end,
                                 [min_height](const Fit& e) { return e.height <= min_height; }) -
            c.fits);
      } else {
        taller_begin = std::min(
            wider_end, first_taller(slots[level - 1][child], static_cast<int32_t>(min_height)));
      }
      if (taller_begin == wider_end) continue;
      if (merged.empty()) {
        merged.assign(c.fits + taller_begin, c.fits + wider_end);
        continue;
      }
      merge_fronts({merged.data(), static_cast<uint32_t>(merged.size())},
                   {c.fits + taller_begin, wider_end - taller_begin}, merging);
      std::swap(merged, merging);
    }
  }
  if (level == 0) make_front(gaps.data(), count, merged);
  // The run's place takes the repaired sizes; what lies around it stays.
  const size_t len = f.len - (run_end - run_begin) + merged.size();
  Slot& slot = slots[level][node];
  if (len <= kInline && f.len <= kInline) {
    if (merged.size() < run_end - run_begin) {
      std::copy(slot.fits.begin() + run_end, slot.fits.begin() + f.len,
                slot.fits.begin() + run_begin + merged.size());
    } else {
      std::copy_backward(slot.fits.begin() + run_end, slot.fits.begin() + f.len,
                         slot.fits.begin() + len);
    }
    std::copy(merged.begin(), merged.end(), slot.fits.begin() + run_begin);
    slot.len = static_cast<uint32_t>(len);
    return;
  }
  scratch.assign(f.fits, f.fits + run_begin);
  scratch.insert(scratch.end(), merged.begin(), merged.end());
  scratch.insert(scratch.end(), f.fits + run_end, f.fits + f.len);
  set_front(level, node, scratch.data(), scratch.size());
}

void ArrayAllocationTracker::SizeIndex::push(geom::DeviceIntSize size) {
  const size_t i = places;
  const uint32_t packed = pack(size);
  const size_t new_depth = append_place(*this, packed);
  if (new_depth > depth && depth > 0) {
    // The root gains a sibling: their new parent starts from the old root's front, which
    // covers everything before `i`.
    std::vector<Slot>& top = slots[depth];
    if (top.empty()) top.emplace_back();
    const FrontView root = front(depth - 1, 0);
    set_front(depth, 0, root.fits, root.len);
  }
  depth = new_depth;
  const Fit fit{static_cast<uint16_t>(packed >> 16), static_cast<uint16_t>(packed & 0xffff)};
  for (size_t level = 0; level < depth; ++level) {
    const size_t node = i >> span_shift(level);
    std::vector<Slot>& nodes = slots[level];
    if ((i & ((size_t{1} << span_shift(level)) - 1)) == 0) {
      // The first place of a new node, whose storage may be left from an earlier one.
      if (node == nodes.size()) {
        nodes.emplace_back();
      } else {
        nodes[node].len = 0;
      }
    }
    if (!cover(level, node, fit)) break;
  }
}

void ArrayAllocationTracker::SizeIndex::swap_remove(size_t i) {
  const size_t last = places - 1;
  const uint32_t packed = sizes[last];
  sizes[i] = packed;
  sizes[last] = 0;
  places = last;
  // The places before `i` keep their sizes; `i` itself takes a new one.
  for (Bound& b : bounds) b.place = std::min(b.place, i);
  // The nodes above `i` take the moved size up to the first they share with `last`; the sizes
  // that left stay on their fronts until a search finds them gone. Nodes past the list's new end,
  // and a root left with a single child, leave the tree with their fronts.
  const Fit moved{static_cast<uint16_t>(packed >> 16), static_cast<uint16_t>(packed & 0xffff)};
  for (size_t level = 0; level < depth && i != last; ++level) {
    const size_t node = i >> span_shift(level);
    if (node == last >> span_shift(level)) break;
    if (!cover(level, node, moved)) break;
  }
  // The tree loses a level only when the list fits within the root's first child.
  if (places == 0 || (depth > 1 && ((places - 1) >> span_shift(depth - 2)) == 0)) {
    depth = tree_depth<SizeIndex>(places);
  }
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::search(size_t level, size_t node,
                                                                geom::DeviceIntSize size,
                                                                size_t from) {
  if (level == 0) {
    const size_t begin = node << kLeafShift;
    const size_t end = std::min(begin + kLeaf, places);
    // Sixteen places at a time without branches, then the first of them that holds the size.
    const uint32_t request = pack(size);
    for (size_t i = std::max(begin, from); i < end; i += 16) {
      const uint32_t holds = holds_of_16(&sizes[i], request) & block_mask(end - i);
      if (holds != 0) return i + static_cast<size_t>(std::countr_zero(holds));
    }
  } else {
    const size_t shift = span_shift(level - 1);
    const size_t first = node << kFanoutShift;
    const size_t last = std::min(first + kFanout, ((places - 1) >> shift) + 1);
    for (size_t child = std::max(first, from >> shift); child < last; ++child) {
      if (!front_fits(level - 1, child, size)) continue;
      if (std::optional<size_t> found = search(level - 1, child, size, from)) return found;
    }
  }
  // The front kept a size that has left. Every child's front now fits no such request (it did
  // not, or it was just repaired), so neither does the one repaired from them. The places before
  // `from` hold no such size either.
  repair(level, node, size);
  return std::nullopt;
}

std::optional<size_t> ArrayAllocationTracker::SizeIndex::first_fit(
    geom::DeviceIntSize size, const std::vector<FreeRectSlice>& list) {
  if (size.width > kMaxSide || size.height > kMaxSide) {
    // The index keeps no side this long: only the list's own sizes can tell.
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].rect.width() >= size.width && list[i].rect.height() >= size.height) return i;
    }
    return std::nullopt;
  }
  const size_t count = places;
  size_t from = 0;
  for (const Bound& b : bounds) {
    const size_t applies = size_t{0} - (static_cast<size_t>(size.width >= b.width) &
                                        static_cast<size_t>(size.height >= b.height));
    from = std::max(from, b.place & applies);
  }
  std::optional<size_t> found;
  if (from < count && front_fits(depth - 1, 0, size)) {
    found = search(depth - 1, 0, size, from);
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

template <int32_t K>
typename ArrayAllocationTracker::ShortSideIndex<K>::Reach
ArrayAllocationTracker::ShortSideIndex<K>::reach_of(uint32_t packed) {
  const uint16_t width = static_cast<uint16_t>(packed >> 16);
  const uint16_t height = static_cast<uint16_t>(packed & 0xffff);
  Reach r;
#if defined(__SSE2__)
  // Entry k of a half takes the other side where k is at most this side (cut to K, so that the
  // signed compare sees it right).
  const __m128i width_all = _mm_set1_epi16(static_cast<int16_t>(width));
  const __m128i height_all = _mm_set1_epi16(static_cast<int16_t>(height));
  const __m128i width_cut = _mm_set1_epi16(static_cast<int16_t>(std::min<int32_t>(width, K)));
  const __m128i height_cut = _mm_set1_epi16(static_cast<int16_t>(std::min<int32_t>(height, K)));
  __m128i k = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  __m128i* out = reinterpret_cast<__m128i*>(r.reach.data());
  for (size_t j = 0; j < K / 8; ++j) {
    _mm_store_si128(out + j, _mm_andnot_si128(_mm_cmpgt_epi16(k, width_cut), height_all));
    _mm_store_si128(out + K / 8 + j, _mm_andnot_si128(_mm_cmpgt_epi16(k, height_cut), width_all));
    k = _mm_add_epi16(k, _mm_set1_epi16(8));
  }
#else
  for (size_t k = 0; k < K; ++k) {
    r.reach[k] = k <= width ? height : 0;
    r.reach[K + k] = k <= height ? width : 0;
  }
#endif
  return r;
}

template <int32_t K>
bool ArrayAllocationTracker::ShortSideIndex<K>::widen(Reach& to, const Reach& from) {
#if defined(__SSE2__)
  // The greater of two unsigned lanes: what one exceeds the other by, added to the other.
  __m128i* a = reinterpret_cast<__m128i*>(to.reach.data());
  const __m128i* b = reinterpret_cast<const __m128i*>(from.reach.data());
  __m128i raised = _mm_setzero_si128();
  for (size_t j = 0; j < 2 * K / 8; ++j) {
    const __m128i x = _mm_load_si128(a + j);
    const __m128i y = _mm_load_si128(b + j);
    const __m128i over = _mm_subs_epu16(y, x);
    raised = _mm_or_si128(raised, over);
    _mm_store_si128(a + j, _mm_add_epi16(x, over));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi16(raised, _mm_setzero_si128())) != 0xffff;
#else
  bool raised = false;
  for (size_t k = 0; k < 2 * K; ++k) {
    raised |= from.reach[k] > to.reach[k];
    to.reach[k] = std::max(to.reach[k], from.reach[k]);
  }
  return raised;
#endif
}

template <int32_t K>
void ArrayAllocationTracker::ShortSideIndex<K>::rebuild(size_t level, size_t node) {
  Reach& r = nodes[level][node];
  r = Reach{};
  if (level == 0) {
    // Each place raises the entry of its own width (or K - 1 for any longer one), and of its own
    // height; the greatest from each entry on is then the greatest of the places that reach it.
    const size_t begin = node << kLeafShift;
    const size_t end = std::min(begin + kLeaf, places);
    for (size_t i = begin; i < end; ++i) {
      const uint16_t width = static_cast<uint16_t>(sizes[i] >> 16);
      const uint16_t height = static_cast<uint16_t>(sizes[i] & 0xffff);
      uint16_t& by_width = r.reach[std::min<size_t>(width, K - 1)];
      uint16_t& by_height = r.reach[K + std::min<size_t>(height, K - 1)];
      by_width = std::max(by_width, height);
      by_height = std::max(by_height, width);
    }
    for (size_t k = K - 1; k-- > 0;) {
      r.reach[k] = std::max(r.reach[k], r.reach[k + 1]);
      r.reach[K + k] = std::max(r.reach[K + k], r.reach[K + k + 1]);
    }
    return;
  }
  const size_t first = node << kFanoutShift;
  const size_t last = std::min(first + kFanout, ((places - 1) >> span_shift(level - 1)) + 1);
  for (size_t c = first; c < last; ++c) widen(r, nodes[level - 1][c]);
}

template <int32_t K>
void ArrayAllocationTracker::ShortSideIndex<K>::push(geom::DeviceIntSize size) {
  const size_t i = places;
  const uint32_t packed = pack_size(size);
  const size_t new_depth = append_place(*this, packed);
  if (new_depth > depth && depth > 0) {
    // The root gains a sibling: their new parent starts from the old root's summary.
    std::vector<Reach>& top = nodes[depth];
    if (top.empty()) top.emplace_back();
    top[0] = nodes[depth - 1][0];
  }
  depth = new_depth;
  const Reach r = reach_of(packed);
  for (size_t level = 0; level < depth; ++level) {
    const size_t node = i >> span_shift(level);
    std::vector<Reach>& level_nodes = nodes[level];
    if ((i & ((size_t{1} << span_shift(level)) - 1)) == 0) {
      // The first place of a new node, whose storage may be left from an earlier one.
      if (node == level_nodes.size()) {
        level_nodes.emplace_back();
      } else {
        level_nodes[node] = Reach{};
      }
    }
    // A node's summary covers its children's, so what one already covers, those above do too.
    if (!widen(level_nodes[node], r)) break;
  }
}

template <int32_t K>
void ArrayAllocationTracker::ShortSideIndex<K>::swap_remove(size_t i) {
  const size_t last = places - 1;
  const uint32_t packed = sizes[last];
  sizes[i] = packed;
  sizes[last] = 0;
  places = last;
  // The nodes above `i` take the moved size up to the first they share with `last`; the sizes
  // that left stay in the summaries until a search finds them gone.
  if (i != last) {
    const Reach r = reach_of(packed);
    for (size_t level = 0; level < depth; ++level) {
      const size_t node = i >> span_shift(level);
      if (node == last >> span_shift(level) || !widen(nodes[level][node], r)) break;
    }
  }
  // The tree loses a level only when the list fits within the root's first child.
  if (places == 0 || (depth > 1 && ((places - 1) >> span_shift(depth - 2)) == 0)) {
    depth = tree_depth<ShortSideIndex>(places);
  }
}

template <int32_t K>
std::optional<size_t> ArrayAllocationTracker::ShortSideIndex<K>::search(size_t level, size_t node,
                                                                        geom::DeviceIntSize size) {
  if (level == 0) {
    const size_t begin = node << kLeafShift;
    const size_t end = std::min(begin + kLeaf, places);
    const uint32_t request = pack_size(size);
    for (size_t i = begin; i < end; i += 16) {
      const uint32_t fits = holds_of_16(&sizes[i], request) & block_mask(end - i);
      if (fits != 0) return i + static_cast<size_t>(std::countr_zero(fits));
    }
  } else {
    const size_t shift = span_shift(level - 1);
    const size_t first = node << kFanoutShift;
    const size_t last = std::min(first + kFanout, ((places - 1) >> shift) + 1);
    const std::vector<Reach>& children = nodes[level - 1];
    for (size_t child = first; child < last; ++child) {
      if (!holds(children[child], size.width, size.height)) continue;
      if (std::optional<size_t> found = search(level - 1, child, size)) return found;
    }
  }
  // The summary kept a size that has left. Every child's summary now holds no such request (it
  // did not, or it was just rebuilt), so neither does the one rebuilt from them.
  rebuild(level, node);
  return std::nullopt;
}

template <int32_t K>
std::optional<size_t> ArrayAllocationTracker::ShortSideIndex<K>::first_fit(
    geom::DeviceIntSize size, const std::vector<FreeRectSlice>& list) {
  if (size.width > kMaxSide || size.height > kMaxSide) {
    // The index keeps no side this long: only the list's own sizes can tell.
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].rect.width() >= size.width && list[i].rect.height() >= size.height) return i;
    }
    return std::nullopt;
  }
  if (places == 0 || !holds(nodes[depth - 1][0], size.width, size.height)) return std::nullopt;
  return search(depth - 1, 0, size);
}

std::optional<size_t> ArrayAllocationTracker::first_fit(uint32_t bin, geom::DeviceIntSize size) {
  switch (bin) {
    case 0: return thin_index_.first_fit(size, bins_[0]);
    case 1: return narrow_index_.first_fit(size, bins_[1]);
    default: return wide_index_.first_fit(size, bins_[2]);
  }
}

void ArrayAllocationTracker::index_push(uint32_t bin, geom::DeviceIntSize size) {
  switch (bin) {
    case 0: return thin_index_.push(size);
    case 1: return narrow_index_.push(size);
    default: return wide_index_.push(size);
  }
}

void ArrayAllocationTracker::index_swap_remove(uint32_t bin, size_t i) {
  switch (bin) {
    case 0: return thin_index_.swap_remove(i);
    case 1: return narrow_index_.swap_remove(i);
    default: return wide_index_.swap_remove(i);
  }
}

std::optional<ArrayAllocation> ArrayAllocationTracker::allocate(geom::DeviceIntSize size) {
  if (size.width <= 0 || size.height <= 0) return ArrayAllocation{0, {0, 0}};
  for (uint32_t bin = free_rect_bin(size); bin < bins_.size(); ++bin) {
    const std::optional<size_t> i = first_fit(bin, size);
    if (!i) continue;
    std::vector<FreeRectSlice>& list = bins_[bin];
    const FreeRectSlice found = list[*i];
    // Swap-remove: the bin's last entry takes the freed place.
    list[*i] = list.back();
    list.pop_back();
    index_swap_remove(bin, *i);
    split_guillotine(found, size);
    return ArrayAllocation{found.layer, found.rect.origin};
  }
  return std::nullopt;
}

void ArrayAllocationTracker::push_free(const FreeRectSlice& free) {
  const uint32_t bin = free_rect_bin(free.rect.size);
  bins_[bin].push_back(free);
  index_push(bin, free.rect.size);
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
