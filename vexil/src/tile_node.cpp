/*
 * Finds which parts of a picture tile changed since last frame by comparing primitive descriptors
 * leaf by leaf in a quadtree over the tile. A frame runs in a fixed order: `clear` turns current
 * indices into previous ones and opens a new history bit, `add_prim` fills the leaves,
 * `update_dirty_rects` compares them, and `maybe_merge_or_split` reshapes the tree from the dirty
 * history. The comparer's forward-moving cursors and the compare cache are shared by the leaves of
 * a tile, so index lists must ascend and cached results hold for one pair of descriptors.
 */
#include "vexil/src/tile_node.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "base/fatal.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/space.h"

namespace vexil {

namespace {

// Positions and rects of a primitive count as moved from a thousandth of a pixel on.
constexpr float kDescriptorEpsilon = 0.001f;
// History length of a leaf and the dirty frames among them that make it split.
constexpr uint64_t kHistoryFrames = 64;
constexpr int kSplitDirtyFrames = 33;
// A leaf at level 2 may still split, so with the root at level 0 leaves reach level 3: at most 64
// of them, each an eighth of the tile's side.
constexpr uint32_t kMaxSplitLevel = 2;

bool differs(float a, float b) { return std::abs(a - b) >= kDescriptorEpsilon; }

// Grows `dirty` by `rect`, ignoring an empty `rect`.
void grow_dirty_rect(geom::PictureRect& dirty, const geom::PictureRect& rect) {
  if (rect.is_empty()) return;
  // An empty `dirty` means nothing is dirty yet, so it is replaced instead of joined and its
  // origin has no say in the result.
  dirty = dirty.is_empty() ? rect : dirty.union_rect(rect);
}

// Compares `count` entries of two flat lists, each from its own start. The bounds checks come
// first because std::equal would read past the end of a list that is too short.
template <typename T>
bool same_list(const std::vector<T>& a, size_t a_start, const std::vector<T>& b, size_t b_start,
               size_t count) {
  if (a_start + count > a.size()) fatal_index_out_of_bounds(a.size(), a_start + count);
  if (b_start + count > b.size()) fatal_index_out_of_bounds(b.size(), b_start + count);
  return std::equal(a.begin() + a_start, a.begin() + a_start + count, b.begin() + b_start);
}

// At 255 the true number of dependencies may be higher than recorded, so even 255 against 255
// proves nothing and counts as different.
bool count_differs(uint8_t a, uint8_t b) {
  return a != b || a == kMaxPrimDependencies || b == kMaxPrimDependencies;
}

}  // namespace

void debug_fmt(DebugOut& out, PrimitiveCompareResult result) {
  switch (result) {
    case PrimitiveCompareResult::Equal: out.write("Equal"); return;
    case PrimitiveCompareResult::Descriptor: out.write("Descriptor"); return;
    case PrimitiveCompareResult::Clip: out.write("Clip"); return;
    case PrimitiveCompareResult::Transform: out.write("Transform"); return;
    case PrimitiveCompareResult::Image: out.write("Image"); return;
    case PrimitiveCompareResult::OpacityBinding: out.write("OpacityBinding"); return;
  }
}

// The other kinds start at 6, so they can't collide with compare results: a Clip content change
// gives 2, PrimCount gives 11.
uint8_t InvalidationReason::value() const {
  if (kind == Kind::Content) return static_cast<uint8_t>(prim_compare_result);
  return static_cast<uint8_t>(kind);
}

void InvalidationReason::debug_fmt(DebugOut& out) const {
  switch (kind) {
    case Kind::Content:
      DebugStruct(out, "Content").field("prim_compare_result", prim_compare_result).finish();
      return;
    case Kind::FractionalOffset: out.write("FractionalOffset"); return;
    case Kind::BackgroundColor: out.write("BackgroundColor"); return;
    case Kind::SurfaceOpacityChanged: out.write("SurfaceOpacityChanged"); return;
    case Kind::NoTexture: out.write("NoTexture"); return;
    case Kind::NoSurface: out.write("NoSurface"); return;
    case Kind::PrimCount: out.write("PrimCount"); return;
  }
}

// ---- primitive comparison ----

PrimitiveComparer::PrimitiveComparer(
    const TileDescriptor& prev, const TileDescriptor& curr,
    const HashMap<SpatialNodeIndex, SpatialNodeDependency>& spatial_nodes,
    const HashMap<api::PropertyBindingId, OpacityBindingInfo>& opacity_bindings,
    absl::FunctionRef<uint32_t(const api::ImageKey&)> image_generation)
    : prev_(prev),
      curr_(curr),
      spatial_nodes_(spatial_nodes),
      opacity_bindings_(opacity_bindings),
      image_generation_(image_generation) {}

void PrimitiveComparer::reset() {
  prev_cursor_ = {};
  curr_cursor_ = {};
}

// Moves the cursor to `index` by adding up the counts of the primitives it passes. With clip
// counts 2, 0 and 3, advancing from the start to index 2 leaves `clip` at 2, where the third
// primitive's entries begin. The cursor can't step back: for an index behind it the loop does
// nothing and the offsets would belong to a later primitive.
void PrimitiveComparer::advance(Cursor& cursor, const TileDescriptor& desc, uint32_t index) {
  if (index >= desc.prims.size()) fatal_index_out_of_bounds(desc.prims.size(), index);
  while (cursor.prim < index) {
    const PrimitiveDescriptor& p = desc.prims[cursor.prim];
    cursor.clip += p.clip_dep_count;
    cursor.image += p.image_dep_count;
    cursor.opacity += p.opacity_binding_dep_count;
    cursor.transform += p.transform_dep_count;
    ++cursor.prim;
  }
}

// Both cursors must stand at their primitives before `compare_at` runs, as it takes its list
// offsets from them.
PrimitiveCompareResult PrimitiveComparer::compare(uint32_t prev_index, uint32_t curr_index) {
  advance(prev_cursor_, prev_, prev_index);
  advance(curr_cursor_, curr_, curr_index);
  return compare_at(prev_.prims[prev_index], curr_.prims[curr_index]);
}

PrimitiveCompareResult PrimitiveComparer::compare_at(const PrimitiveDescriptor& prev,
                                                     const PrimitiveDescriptor& curr) const {
  const Cursor& p = prev_cursor_;
  const Cursor& c = curr_cursor_;

  if (prev.prim_uid != curr.prim_uid || differs(prev.origin.x, curr.origin.x) ||
      differs(prev.origin.y, curr.origin.y) ||
      differs(prev.prim_clip_rect.origin.x, curr.prim_clip_rect.origin.x) ||
      differs(prev.prim_clip_rect.origin.y, curr.prim_clip_rect.origin.y) ||
      differs(prev.prim_clip_rect.size.width, curr.prim_clip_rect.size.width) ||
      differs(prev.prim_clip_rect.size.height, curr.prim_clip_rect.size.height)) {
    return PrimitiveCompareResult::Descriptor;
  }

  // The count test runs first, so the current count is valid for the previous side too when the
  // lists are compared. The same pattern serves the three other lists below.
  if (count_differs(prev.clip_dep_count, curr.clip_dep_count) ||
      !same_list(prev_.clips, p.clip, curr_.clips, c.clip, curr.clip_dep_count)) {
    return PrimitiveCompareResult::Clip;
  }

  if (count_differs(prev.transform_dep_count, curr.transform_dep_count) ||
      !same_list(prev_.transforms, p.transform, curr_.transforms, c.transform,
                 curr.transform_dep_count)) {
    return PrimitiveCompareResult::Transform;
  }
  // Equal node lists only show that the primitive uses the same nodes; a node may still have
  // moved. Each node listed in the current descriptor must have an entry in the map, or this is
  // fatal.
  for (size_t i = 0; i < curr.transform_dep_count; ++i) {
    auto it = spatial_nodes_.find(curr_.transforms[c.transform + i]);
    if (it == spatial_nodes_.end()) fatal("no entry found for key");
    if (it->second.changed) return PrimitiveCompareResult::Transform;
  }

  if (count_differs(prev.image_dep_count, curr.image_dep_count) ||
      !same_list(prev_.images, p.image, curr_.images, c.image, curr.image_dep_count)) {
    return PrimitiveCompareResult::Image;
  }
  // Equal lists mean both frames recorded the same generations; this checks them against the
  // template's generation now. An image recorded without a template and still without one matches,
  // UINT32_MAX on both sides.
  for (size_t i = 0; i < curr.image_dep_count; ++i) {
    const ImageDependency& dep = curr_.images[c.image + i];
    if (image_generation_(dep.key) != dep.generation) return PrimitiveCompareResult::Image;
  }

  if (count_differs(prev.opacity_binding_dep_count, curr.opacity_binding_dep_count) ||
      !same_list(prev_.opacity_bindings, p.opacity, curr_.opacity_bindings, c.opacity,
                 curr.opacity_binding_dep_count)) {
    return PrimitiveCompareResult::OpacityBinding;
  }
  for (size_t i = 0; i < curr.opacity_binding_dep_count; ++i) {
    const auto* id =
        std::get_if<api::PropertyBindingId>(&curr_.opacity_bindings[c.opacity + i].value);
    // Constants were already compared by value in the list check; a bound property needs its
    // current state looked up.
    if (!id) continue;
    // Unlike a missing spatial node, a missing binding is not fatal but counts as changed.
    auto it = opacity_bindings_.find(*id);
    if (it == opacity_bindings_.end() || it->second.changed) {
      return PrimitiveCompareResult::OpacityBinding;
    }
  }

  return PrimitiveCompareResult::Equal;
}

// ---- quadtree ----

std::array<geom::PictureRect, 4> quadrants(const geom::PictureRect& rect) {
  // A 256x128 rect at (0, 0) gives four 128x64 quadrants, the last at (128, 64). `clear` pairs
  // them with children by position, so the order must stay fixed.
  const float hw = rect.size.width * 0.5f;
  const float hh = rect.size.height * 0.5f;
  const float x = rect.origin.x;
  const float y = rect.origin.y;
  return {geom::PictureRect{{x, y}, {hw, hh}}, geom::PictureRect{{x + hw, y}, {hw, hh}},
          geom::PictureRect{{x, y + hh}, {hw, hh}}, geom::PictureRect{{x + hw, y + hh}, {hw, hh}}};
}

TileNode TileNode::new_leaf(std::vector<uint32_t> curr_indices) {
  // The rect stays zero until the next `clear` hands one down from the parent.
  return {geom::PictureRect::zero(), Leaf{{}, std::move(curr_indices), 0, 0}};
}

void TileNode::clear(const geom::PictureRect& new_rect) {
  rect = new_rect;
  if (Leaf* leaf = std::get_if<Leaf>(&kind)) {
    // Swapping keeps the storage of both lists in use from frame to frame.
    std::swap(leaf->prev_indices, leaf->curr_indices);
    leaf->curr_indices.clear();
    // The shift drops the state of 64 frames ago and starts this frame as clean;
    // `update_dirty_rects` sets bit 0 if the leaf turns out dirty.
    leaf->dirty_tracker <<= 1;
    leaf->frames_since_modified += 1;
    return;
  }
  Node& node = std::get<Node>(kind);
  VX_ASSERT_EQ(node.children.size(), size_t{4});
  const auto quads = quadrants(new_rect);
  for (size_t i = 0; i < 4; ++i) node.children[i].clear(quads[i]);
}

// A primitive that straddles quadrants is recorded in several leaves. Child rects must already be
// this frame's, and callers must add indices in ascending order, since the comparer walks them
// forward.
void TileNode::add_prim(uint32_t index, const geom::PictureRect& prim_clip_rect) {
  if (Leaf* leaf = std::get_if<Leaf>(&kind)) {
    leaf->curr_indices.push_back(index);
    return;
  }
  for (TileNode& child : std::get<Node>(kind).children) {
    if (child.rect.intersects(prim_clip_rect)) child.add_prim(index, prim_clip_rect);
  }
}

void TileNode::update_dirty_rects(PrimitiveComparer& comparer, PrimitiveCompareCache& compare_cache,
                                  geom::PictureRect& dirty_rect,
                                  std::optional<InvalidationReason>& reason) {
  if (Node* node = std::get_if<Node>(&kind)) {
    for (TileNode& child : node->children) {
      child.update_dirty_rects(comparer, compare_cache, dirty_rect, reason);
    }
    return;
  }
  Leaf& leaf = std::get<Leaf>(kind);
  // `reason` is shared by the whole walk, so the first dirty leaf sets it, while every dirty leaf
  // adds its full rect.
  auto mark_dirty = [&](InvalidationReason why) {
    if (!reason) reason = why;
    grow_dirty_rect(dirty_rect, rect);
    leaf.dirty_tracker |= 1;
  };

  // Besides catching added or removed primitives, this makes indexing both lists with the same `i`
  // valid below.
  if (leaf.prev_indices.size() != leaf.curr_indices.size()) {
    mark_dirty(InvalidationReason::of(InvalidationReason::Kind::PrimCount));
    return;
  }
  // Each leaf's indices start low again, behind where the previous leaf left the cursors.
  comparer.reset();
  // Primitives are paired by position, not identity: previous A, B against current B, C compares A
  // with B and reports Descriptor.
  for (size_t i = 0; i < leaf.curr_indices.size(); ++i) {
    const uint32_t prev_index = leaf.prev_indices[i];
    const uint32_t curr_index = leaf.curr_indices[i];
    // Previous 3 and current 5 give (3 << 32) | 5. A primitive spanning several leaves yields the
    // same pair in each, so it is compared once. A cache hit leaves the cursors behind, and the
    // next `compare` catches them up.
    const uint64_t key = (uint64_t{prev_index} << 32) | curr_index;
    PrimitiveCompareResult result;
    if (auto it = compare_cache.find(key); it != compare_cache.end()) {
      result = it->second;
    } else {
      result = comparer.compare(prev_index, curr_index);
      compare_cache.emplace(key, result);
    }
    if (result != PrimitiveCompareResult::Equal) {
      mark_dirty(InvalidationReason::content(result));
      // One difference dirties the entire leaf, so the remaining primitives can't change the
      // outcome.
      return;
    }
  }
}

void TileNode::maybe_merge_or_split(uint32_t level,
                                    const std::vector<PrimitiveDescriptor>& curr_prims) {
  if (Node* node = std::get_if<Node>(&kind)) {
    int settled = 0;
    int always_dirty = 0;
    int always_clean = 0;
    for (const TileNode& child : node->children) {
      const Leaf* leaf = std::get_if<Leaf>(&child.kind);
      // A new leaf's tracker is 0, which would read as clean for 64 frames. Waiting for more than
      // 64 frames ensures that every bit comes from the leaf's own history. A child that is itself
      // split doesn't count, so merging goes from the bottom up.
      if (!leaf || leaf->frames_since_modified <= kHistoryFrames) continue;
      ++settled;
      if (leaf->dirty_tracker == UINT64_MAX) ++always_dirty;
      if (leaf->dirty_tracker == 0) ++always_clean;
    }
    if (settled == 4 && (always_dirty == 4 || always_clean == 4)) {
      std::vector<uint32_t> merged;
      for (const TileNode& child : node->children) {
        const Leaf* leaf = std::get_if<Leaf>(&child.kind);
        if (!leaf) fatal("bug: child is not a leaf");
        merged.insert(merged.end(), leaf->curr_indices.begin(), leaf->curr_indices.end());
      }
      // Straddling primitives appear in several children: 0, 2 and 2, 3 must become 0, 2, 3,
      // ascending and without repeats, as `add_prim` would list them.
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      // The current indices are kept so that the next `clear` makes them the previous ones to
      // compare with. The zeroed history holds off a new split for more than 64 frames. This
      // assignment destroys the children, so `node` is not used after it.
      kind = Leaf{{}, std::move(merged), 0, 0};
      return;
    }
    for (TileNode& child : node->children) child.maybe_merge_or_split(level + 1, curr_prims);
    return;
  }

  const Leaf& leaf = std::get<Leaf>(kind);
  if (level > kMaxSplitLevel || leaf.frames_since_modified <= kHistoryFrames ||
      std::popcount(leaf.dirty_tracker) < kSplitDirtyFrames) {
    return;
  }
  Node node;
  node.children.reserve(4);
  for (const geom::PictureRect& quad : quadrants(rect)) {
    std::vector<uint32_t> indices;
    for (uint32_t index : leaf.curr_indices) {
      if (index >= curr_prims.size()) fatal_index_out_of_bounds(curr_prims.size(), index);
      // The same overlap test as in `add_prim`, so unchanged primitives land in the same quadrants
      // next frame and don't show up as a count change.
      if (curr_prims[index].prim_clip_rect.intersects(quad)) indices.push_back(index);
    }
    node.children.push_back(new_leaf(std::move(indices)));
  }
  // Replaces the leaf that `leaf` refers to, so its indices had to be distributed before this.
  kind = std::move(node);
}

void TileNode::draw_debug_rects(
    const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& map_pic_to_world, bool is_opaque,
    std::vector<DebugShape>& debug_items, float global_device_pixel_scale) const {
  if (const Node* node = std::get_if<Node>(&kind)) {
    for (const TileNode& child : node->children) {
      child.draw_debug_rects(map_pic_to_world, is_opaque, debug_items, global_device_pixel_scale);
    }
    return;
  }
  const Leaf& leaf = std::get<Leaf>(kind);
  api::ColorF color;
  // Bit 0 describes this frame only once `update_dirty_rects` has run; a leaf made by a later
  // split or merge starts with it unset.
  if (leaf.dirty_tracker & 1) {
    color = {1.0f, 0.0f, 0.0f, 1.0f};
  } else if (is_opaque) {
    color = {0.0f, 0.5019608f, 0.0f, 1.0f};
  } else {
    color = {1.0f, 1.0f, 0.0f, 1.0f};
  }
  std::optional<geom::WorldRect> world_rect = map_pic_to_world.map(rect);
  if (!world_rect) fatal("bug: unable to map tile node rect to world space");
  const float s = global_device_pixel_scale;
  // Insets each side by 3 device pixels so neighbouring leaves stay apart: a width of 128 at scale
  // 2 is drawn 250 wide.
  const geom::DeviceRect device_rect{
      {world_rect->origin.x * s + 3.0f, world_rect->origin.y * s + 3.0f},
      {world_rect->size.width * s - 6.0f, world_rect->size.height * s - 6.0f}};
  const api::ColorF outer = color.scale_alpha(0.3f);
  debug_items.push_back(DebugShape{DebugShape::Rect{outer, outer.scale_alpha(0.5f), device_rect}});
}

}  // namespace vexil
