#include "vexil/src/batch.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vexil {

namespace {

bool overlaps_any(const std::vector<geom::PictureRect>& rects, const geom::PictureRect& rect) {
  return std::any_of(rects.begin(), rects.end(),
                     [&rect](const geom::PictureRect& r) { return r.intersects(rect); });
}

// Cells of level k are 64 * 4^k picture pixels wide: powers of two, so that scaling by the
// inverse is exact and a larger coordinate never lands in a smaller cell.
constexpr float kFinestCell = 64;
constexpr float kLevelStep = 4;
// Cell numbers stay well inside 32 bits; a rect beyond them is not indexed.
constexpr float kMaxCell = 1 << 30;
// A rect that would lie in more cells than this (larger than the coarsest cell) is not indexed.
constexpr int64_t kMaxCellsPerRect = 64;

float cell_size(size_t level) {
  float size = kFinestCell;
  for (size_t i = 0; i < level; ++i) size *= kLevelStep;
  return size;
}

uint64_t cell_key(int64_t x, int64_t y) {
  return static_cast<uint64_t>(static_cast<uint32_t>(x)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 32);
}

// The edges of a rect as `intersects` compares them.
struct Edges {
  float min_x, min_y, max_x, max_y;
  explicit Edges(const geom::PictureRect& r)
      : min_x(r.min_x()), min_y(r.min_y()), max_x(r.max_x()), max_y(r.max_y()) {}
  // False for a NaN or an inverted edge: such a rect is compared one by one.
  bool ordered() const { return min_x <= max_x && min_y <= max_y; }
};

// The cells that [lo, hi] covers at a cell size of 1 / `inv`, clamped to the cell range (every
// indexed rect lies inside it, so clamping a query loses nothing).
std::pair<int64_t, int64_t> cell_span(float lo, float hi, float inv) {
  const float a = std::clamp(std::floor(lo * inv), -kMaxCell, kMaxCell);
  const float b = std::clamp(std::floor(hi * inv), -kMaxCell, kMaxCell);
  return {static_cast<int64_t>(a), static_cast<int64_t>(b)};
}

// The finaliser of splitmix64: every bit of the key reaches the bits the table probes with.
struct CellHash {
  size_t operator()(uint64_t key) const {
    key = (key ^ (key >> 30)) * 0xbf58'476d'1ce4'e5b9;
    key = (key ^ (key >> 27)) * 0x94d0'49bb'1331'11eb;
    return static_cast<size_t>(key ^ (key >> 31));
  }
};

constexpr uint32_t kNoEntry = UINT32_MAX;

// A new batch starts with room for this many instances rather than growing from one.
constexpr size_t kFirstInstanceCapacity = 16;

}  // namespace

struct ItemRectIndex::Grid {
  // One rect in the chain of one cell; the chain ends at `kNoEntry`.
  struct CellEntry {
    geom::PictureRect rect;
    uint32_t next = kNoEntry;
  };
  struct Level {
    // Every rect of the level, for a query that touches more cells than the level has rects.
    std::vector<geom::PictureRect> rects;
    // The newest entry of each cell (x in the low 32 bits, y in the high).
    absl::flat_hash_map<uint64_t, uint32_t, CellHash> heads;
  };

  std::array<Level, kLevelCount> levels;
  // The cell chains of every level.
  std::vector<CellEntry> entries;
  std::vector<geom::PictureRect> unindexed;

  void clear() {
    for (Level& level : levels) {
      level.rects.clear();
      level.heads.clear();
    }
    entries.clear();
    unindexed.clear();
  }
};

ItemRectIndex::ItemRectIndex() = default;
ItemRectIndex::ItemRectIndex(ItemRectIndex&&) noexcept = default;
ItemRectIndex& ItemRectIndex::operator=(ItemRectIndex&&) noexcept = default;
ItemRectIndex::~ItemRectIndex() = default;

void ItemRectIndex::clear() {
  count_ = 0;
  linear_.clear();
  if (grid_) grid_->clear();
  bounded_ = false;
  indexed_ = false;
}

void ItemRectIndex::reuse_memory_of(ItemRectIndex& retired) {
  std::swap(linear_, retired.linear_);
  std::swap(grid_, retired.grid_);
  clear();
  // What `retired` holds now is this index's former memory, which may hold rects; scanning its
  // (cleared) list keeps a stray query cheap and without a hit.
  retired.linear_.clear();
  retired.indexed_ = false;
}

void ItemRectIndex::add(const geom::PictureRect& rect) {
  ++count_;
  if (!indexed_) {
    if (linear_.capacity() == 0) linear_.reserve(kLinearLimit + 1);
    linear_.push_back(rect);
    if (linear_.size() <= kLinearLimit) return;
    indexed_ = true;
    if (!grid_) grid_ = std::make_unique<Grid>();
    for (const geom::PictureRect& r : linear_) insert(r);
    linear_.clear();
    return;
  }
  insert(rect);
}

void ItemRectIndex::insert(const geom::PictureRect& rect) {
  Grid& grid = *grid_;
  const Edges e(rect);
  const bool in_range = e.ordered() && std::abs(e.min_x) < kMaxCell &&
                        std::abs(e.max_x) < kMaxCell && std::abs(e.min_y) < kMaxCell &&
                        std::abs(e.max_y) < kMaxCell;
  if (!in_range) {
    grid.unindexed.push_back(rect);
    return;
  }
  const float extent = std::max(e.max_x - e.min_x, e.max_y - e.min_y);
  size_t level = 0;
  while (level + 1 < kLevelCount && cell_size(level) < extent) ++level;
  const float inv = 1.0f / cell_size(level);
  const auto [x0, x1] = cell_span(e.min_x, e.max_x, inv);
  const auto [y0, y1] = cell_span(e.min_y, e.max_y, inv);
  if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerRect) {
    grid.unindexed.push_back(rect);
    return;
  }
  Grid::Level& l = grid.levels[level];
  l.rects.push_back(rect);
  for (int64_t y = y0; y <= y1; ++y) {
    for (int64_t x = x0; x <= x1; ++x) {
      auto [slot, inserted] = l.heads.try_emplace(cell_key(x, y), kNoEntry);
      grid.entries.push_back({rect, slot->second});
      slot->second = static_cast<uint32_t>(grid.entries.size() - 1);
    }
  }
  if (!bounded_) {
    bounded_ = true;
    min_x_ = e.min_x, min_y_ = e.min_y, max_x_ = e.max_x, max_y_ = e.max_y;
  } else {
    min_x_ = std::min(min_x_, e.min_x), min_y_ = std::min(min_y_, e.min_y);
    max_x_ = std::max(max_x_, e.max_x), max_y_ = std::max(max_y_, e.max_y);
  }
}

bool ItemRectIndex::intersects_any(const geom::PictureRect& rect) const {
  if (!indexed_) return overlaps_any(linear_, rect);
  const Grid& grid = *grid_;
  if (overlaps_any(grid.unindexed, rect)) return true;
  const Edges q(rect);
  if (!q.ordered()) {
    // Compared one by one, as `intersects` does for such a rect.
    return std::any_of(grid.levels.begin(), grid.levels.end(),
                       [&](const Grid::Level& l) { return overlaps_any(l.rects, rect); });
  }
  // A rect that intersects the query lies inside the bounds, so the query must cross them.
  if (!bounded_ ||
      !(q.min_x < max_x_ && min_x_ < q.max_x && q.min_y < max_y_ && min_y_ < q.max_y)) {
    return false;
  }
  // Two rects that intersect share an open area, and so at least one cell of the level where the
  // indexed one lies: its cell span and the query's both hold the cell of any shared point.
  for (size_t level = 0; level < kLevelCount; ++level) {
    const Grid::Level& l = grid.levels[level];
    if (l.rects.empty()) continue;
    const float inv = 1.0f / cell_size(level);
    const auto [x0, x1] = cell_span(q.min_x, q.max_x, inv);
    const auto [y0, y1] = cell_span(q.min_y, q.max_y, inv);
    const uint64_t cells = static_cast<uint64_t>(x1 - x0 + 1) * static_cast<uint64_t>(y1 - y0 + 1);
    if (cells >= l.rects.size()) {
      if (overlaps_any(l.rects, rect)) return true;
      continue;
    }
    for (int64_t y = y0; y <= y1; ++y) {
      for (int64_t x = x0; x <= x1; ++x) {
        auto it = l.heads.find(cell_key(x, y));
        if (it == l.heads.end()) continue;
        for (uint32_t e = it->second; e != kNoEntry; e = grid.entries[e].next) {
          if (grid.entries[e].rect.intersects(rect)) return true;
        }
      }
    }
  }
  return false;
}

std::vector<PrimitiveInstanceData>& AlphaBatchList::set_params_and_get_batch(
    const BatchKey& key, BatchFeatures features, const geom::PictureRect& bounding_rect,
    int32_t z_id) {
  // Further items of the same primitive (segments, glyphs, tiles) join its batch without a
  // rect of their own.
  if (z_id == current_z_id && current_batch_index &&
      batches[*current_batch_index].key.is_compatible_with(key)) {
    DrawBatch& batch = batches[*current_batch_index];
    batch.features |= features;
    return batch.instances;
  }

  std::optional<size_t> selected;
  const bool bg_color = key.blend_mode.is<BlendMode::SubpixelWithBgColor>();
  const bool isolated = key.blend_mode.is<BlendMode::Advanced>() && isolate_advanced_blends;
  if (!isolated) {
    const size_t count = std::min<uint64_t>(lookback_count, batches.size());
    for (size_t n = 0; n < count; ++n) {
      const size_t i = batches.size() - 1 - n;
      // Text drawn over its own background colour must not join a batch it overlaps, even a
      // compatible one: the two passes of such a batch would paint over each other.
      if (bg_color) {
        if (item_rect_index[i].intersects_any(bounding_rect)) break;
        if (batches[i].key.is_compatible_with(key)) {
          selected = i;
          break;
        }
      } else {
        if (batches[i].key.is_compatible_with(key)) {
          selected = i;
          break;
        }
        if (item_rect_index[i].intersects_any(bounding_rect)) break;
      }
    }
  }

  if (!selected) {
    selected = batches.size();
    batches.push_back(DrawBatch{key, {}, {}});
    batches.back().instances.reserve(kFirstInstanceCapacity);
    item_rects.emplace_back();
    item_rect_index.emplace_back();
    // The newest batch that the window of the next lookup leaves out is never tested again:
    // the new batch takes over the memory of its rects.
    if (lookback_count > 0 && batches.size() - 1 >= lookback_count) {
      const size_t retired = batches.size() - 1 - lookback_count;
      item_rect_index.back().reuse_memory_of(item_rect_index[retired]);
      std::swap(item_rects.back(), item_rects[retired]);
      item_rects.back().clear();
    }
  }
  current_batch_index = selected;
  item_rects[*selected].push_back(bounding_rect);
  item_rect_index[*selected].add(bounding_rect);
  current_z_id = z_id;

  DrawBatch& batch = batches[*selected];
  batch.features |= features;
  return batch.instances;
}

std::vector<PrimitiveInstanceData>& OpaqueBatchList::set_params_and_get_batch(
    const BatchKey& key, BatchFeatures features, const geom::PictureRect& bounding_rect) {
  std::optional<size_t> selected;
  if (current_batch_index && batches[*current_batch_index].key.is_compatible_with(key)) {
    selected = current_batch_index;
  } else {
    const float area = bounding_rect.width() * bounding_rect.height();
    // A large item stays in the newest batch: scanning back buys little for it.
    const uint64_t tries = area > pixel_area_threshold ? 1 : lookback_count;
    const size_t count = std::min<uint64_t>(tries, batches.size());
    for (size_t n = 0; n < count; ++n) {
      const size_t i = batches.size() - 1 - n;
      if (batches[i].key.is_compatible_with(key)) {
        selected = i;
        break;
      }
    }
  }
  if (!selected) {
    selected = batches.size();
    batches.push_back(DrawBatch{key, {}, {}});
    batches.back().instances.reserve(kFirstInstanceCapacity);
  }
  current_batch_index = selected;

  DrawBatch& batch = batches[*selected];
  batch.features |= features;
  return batch.instances;
}

AlphaBatchBuilder::AlphaBatchBuilder(geom::DeviceIntSize screen_size,
                                     bool break_advanced_blend_batches, uint64_t lookback_count,
                                     RenderTaskId render_task_id,
                                     std::optional<RenderTaskAddress> render_task_address,
                                     uint16_t visibility_mask)
    : alpha_batch_list(lookback_count, break_advanced_blend_batches),
      opaque_batch_list(
          static_cast<float>(int64_t{screen_size.width} * int64_t{screen_size.height}) * 0.25f,
          lookback_count),
      render_task_id(render_task_id),
      render_task_address(render_task_address),
      visibility_mask(visibility_mask) {}

void AlphaBatchBuilder::push_single_instance(const BatchKey& key, BatchFeatures features,
                                             const geom::PictureRect& bounding_rect, int32_t z_id,
                                             PrimitiveInstanceData instance) {
  if (key.blend_mode.is<BlendMode::None>()) {
    opaque_batch_list.set_params_and_get_batch(key, features, bounding_rect).push_back(instance);
  } else {
    alpha_batch_list.set_params_and_get_batch(key, features, bounding_rect, z_id)
        .push_back(instance);
  }
}

void AlphaBatchBuilder::build(std::vector<AlphaBatchContainer>& containers,
                              AlphaBatchContainer& merged, const geom::DeviceIntRect& task_rect,
                              std::optional<geom::DeviceIntRect> task_scissor_rect) && {
  // Items were added back to front; the depth-tested opaque pass wants the nearest first.
  for (DrawBatch& batch : opaque_batch_list.batches) {
    std::reverse(batch.instances.begin(), batch.instances.end());
  }
  if (task_scissor_rect) {
    containers.push_back(AlphaBatchContainer{std::move(opaque_batch_list.batches),
                                             std::move(alpha_batch_list.batches), task_scissor_rect,
                                             task_rect});
    return;
  }
  merged.merge(std::move(*this), task_rect);
}

void AlphaBatchContainer::merge(AlphaBatchBuilder&& builder, const geom::DeviceIntRect& rect) {
  task_rect = task_rect.union_rect(rect);

  for (DrawBatch& batch : builder.opaque_batch_list.batches) {
    auto it = std::find_if(opaque_batches.begin(), opaque_batches.end(),
                           [&](const DrawBatch& b) { return b.key.is_compatible_with(batch.key); });
    if (it == opaque_batches.end()) {
      opaque_batches.push_back(std::move(batch));
      continue;
    }
    it->instances.insert(it->instances.end(), batch.instances.begin(), batch.instances.end());
    it->features |= batch.features;
  }

  // The tasks of one container never overlap, so an alpha batch may join any later compatible
  // batch; it may not move before the batch its predecessor joined.
  size_t min_index = 0;
  for (DrawBatch& batch : builder.alpha_batch_list.batches) {
    auto it = std::find_if(alpha_batches.begin() + static_cast<std::ptrdiff_t>(min_index),
                           alpha_batches.end(),
                           [&](const DrawBatch& b) { return b.key.is_compatible_with(batch.key); });
    if (it == alpha_batches.end()) {
      alpha_batches.push_back(std::move(batch));
      min_index = alpha_batches.size();
      continue;
    }
    it->instances.insert(it->instances.end(), batch.instances.begin(), batch.instances.end());
    it->features |= batch.features;
    min_index = static_cast<size_t>(it - alpha_batches.begin());
  }
}

}  // namespace vexil
