// What a picture-cache tile depends on in one frame (its primitive descriptors and their flat
// dependency lists), the comparison of one primitive's dependencies with last frame's, and the
// per-tile quadtree that narrows a tile's invalidation to the regions that changed.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/intern.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"

namespace vexil {

struct DebugShape;
template <typename F, typename T>
struct SpaceMapper;

// A dependency count saturates here; a saturated count always compares unequal.
inline constexpr size_t kMaxPrimDependencies = 255;

// An image a primitive shows, with the template generation it was drawn with (UINT32_MAX when
// the image had no template).
struct ImageDependency {
  api::ImageKey key;
  uint32_t generation = 0;

  constexpr bool operator==(const ImageDependency&) const = default;
};

// The opacity a primitive is drawn with: a constant (tag 0) or a bound property (tag 1).
struct OpacityDependency {
  std::variant<float, api::PropertyBindingId> value;

  static OpacityDependency constant(float v) { return {v}; }
  static OpacityDependency binding(api::PropertyBindingId id) { return {id}; }
  bool operator==(const OpacityDependency&) const = default;
};

// One primitive of a tile's descriptor. Its dependencies are the next `*_count` entries of each of
// the descriptor's flat lists, after those of every earlier primitive.
struct PrimitiveDescriptor {
  InternUid prim_uid;
  geom::PicturePoint origin;
  geom::PictureRect prim_clip_rect;
  uint8_t transform_dep_count = 0;
  uint8_t image_dep_count = 0;
  uint8_t opacity_binding_dep_count = 0;
  uint8_t clip_dep_count = 0;
};

// What a tile depends on in one frame, appended primitive by primitive.
struct TileDescriptor {
  std::vector<PrimitiveDescriptor> prims;
  std::vector<InternUid> clips;
  std::vector<ImageDependency> images;
  std::vector<OpacityDependency> opacity_bindings;
  std::vector<SpatialNodeIndex> transforms;

  void clear() {
    prims.clear();
    clips.clear();
    images.clear();
    opacity_bindings.clear();
    transforms.clear();
  }
};

// Outcome of comparing one primitive with its counterpart of last frame; the first difference
// found, in this order.
enum class PrimitiveCompareResult : uint8_t {
  Equal = 0,
  Descriptor = 1,
  Clip = 2,
  Transform = 3,
  Image = 4,
  OpacityBinding = 5,
};
void debug_fmt(DebugOut& out, PrimitiveCompareResult result);

// Why a tile is redrawn. Byte values: Content 0..5 (its compare result), then 6..11.
struct InvalidationReason {
  enum class Kind : uint8_t {
    Content = 0,
    FractionalOffset = 6,
    BackgroundColor = 7,
    SurfaceOpacityChanged = 8,
    NoTexture = 9,
    NoSurface = 10,
    PrimCount = 11,
  };
  Kind kind = Kind::Content;
  // Meaningful for Content only.
  PrimitiveCompareResult prim_compare_result = PrimitiveCompareResult::Equal;

  static constexpr InvalidationReason content(PrimitiveCompareResult r) {
    return {Kind::Content, r};
  }
  static constexpr InvalidationReason of(Kind kind) {
    return {kind, PrimitiveCompareResult::Equal};
  }
  // The byte value; 12 stands for no reason.
  uint8_t value() const;
  constexpr bool operator==(const InvalidationReason&) const = default;
  // "Content { prim_compare_result: Clip }", "FractionalOffset", ...
  void debug_fmt(DebugOut& out) const;
};

// A spatial node a slice's primitives depend on, as mapped from the slice's node this frame.
struct SpatialNodeDependency {
  LayoutMapping mapping;
  bool changed = false;
};

// The value of an opacity binding this frame.
struct OpacityBindingInfo {
  float value = 1.0f;
  bool changed = false;
};

// Memoised comparison results of one tile, by (previous index << 32 | current index).
using PrimitiveCompareCache = HashMap<uint64_t, PrimitiveCompareResult>;

// Compares primitives of a tile's previous descriptor with those of its current one. It walks the
// flat dependency lists of both sides forward, so the primitive indices given to `compare` must
// not decrease on either side until `reset`.
class PrimitiveComparer {
 public:
  // `image_generation` gives an image's current template generation, UINT32_MAX when the image
  // has no template any more.
  PrimitiveComparer(const TileDescriptor& prev, const TileDescriptor& curr,
                    const HashMap<SpatialNodeIndex, SpatialNodeDependency>& spatial_nodes,
                    const HashMap<api::PropertyBindingId, OpacityBindingInfo>& opacity_bindings,
                    absl::FunctionRef<uint32_t(const api::ImageKey&)> image_generation);

  // Back to the first primitive of both sides.
  void reset();
  PrimitiveCompareResult compare(uint32_t prev_index, uint32_t curr_index);

 private:
  // Start of the next unskipped primitive's entries in each flat list.
  struct Cursor {
    uint32_t prim = 0;
    size_t clip = 0;
    size_t image = 0;
    size_t opacity = 0;
    size_t transform = 0;
  };
  static void advance(Cursor& cursor, const TileDescriptor& desc, uint32_t index);
  PrimitiveCompareResult compare_at(const PrimitiveDescriptor& prev,
                                    const PrimitiveDescriptor& curr) const;

  const TileDescriptor& prev_;
  const TileDescriptor& curr_;
  const HashMap<SpatialNodeIndex, SpatialNodeDependency>& spatial_nodes_;
  const HashMap<api::PropertyBindingId, OpacityBindingInfo>& opacity_bindings_;
  absl::FunctionRef<uint32_t(const api::ImageKey&)> image_generation_;
  Cursor prev_cursor_;
  Cursor curr_cursor_;
};

// A node of a tile's dirty-tracking quadtree.
struct TileNode {
  struct Leaf {
    // Indices into the tile's previous and current primitive descriptors, ascending.
    std::vector<uint32_t> prev_indices;
    std::vector<uint32_t> curr_indices;
    // Bit i: dirty i frames ago (bit 0 is this frame).
    uint64_t dirty_tracker = 0;
    // Frames since the leaf was made.
    uint64_t frames_since_modified = 0;
  };
  struct Node {
    // Top-left, top-right, bottom-left, bottom-right.
    std::vector<TileNode> children;
  };

  geom::PictureRect rect;
  std::variant<Leaf, Node> kind;

  // A leaf with a zero rect and no history.
  static TileNode new_leaf(std::vector<uint32_t> curr_indices = {});

  bool is_leaf() const { return std::holds_alternative<Leaf>(kind); }

  // Starts a frame: sets the rect (children get its quadrants), and a leaf's current indices
  // become its previous ones.
  void clear(const geom::PictureRect& rect);
  // Records a primitive in every leaf its clip rect strictly overlaps.
  void add_prim(uint32_t index, const geom::PictureRect& prim_clip_rect);
  // Grows `dirty_rect` by every leaf that differs from last frame, recording the first reason
  // found when `reason` is still empty. Leaves are visited in quadrant order.
  void update_dirty_rects(PrimitiveComparer& comparer, PrimitiveCompareCache& compare_cache,
                          geom::PictureRect& dirty_rect, std::optional<InvalidationReason>& reason);
  // Merges four children that all stayed dirty (or clean) for 64 frames, and splits leaves (down
  // to level 2) that were dirty in at least 33 of their last 64 frames.
  void maybe_merge_or_split(uint32_t level, const std::vector<PrimitiveDescriptor>& curr_prims);
  // One debug rectangle per leaf: red when dirty this frame, else green when the tile is opaque,
  // else yellow.
  void draw_debug_rects(const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& map_pic_to_world,
                        bool is_opaque, std::vector<DebugShape>& debug_items,
                        float global_device_pixel_scale) const;
};

// The four quadrants of a rect in child order.
std::array<geom::PictureRect, 4> quadrants(const geom::PictureRect& rect);

}  // namespace vexil
