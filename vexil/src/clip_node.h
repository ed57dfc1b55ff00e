// The frame form of interned clips: what the clip data store ("Interned clips") keeps in each
// slot, made from the clip's key when the store applies an interner's update list.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "geom/units.h"
#include "vexil/src/box_shadow.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/hit_test.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"

namespace vexil {

// What a clip does to a primitive: keeps all of it (no effect), removes all of it, or cuts it.
enum class ClipResult : uint8_t { Accept = 0, Reject = 1, Partial = 2 };

// The largest rect inside a rounded rectangle that no corner cuts, shrunk to whole pixels from
// the rect's origin; none when the corners leave no such rect.
std::optional<geom::LayoutRect> rounded_rect_inner_rect(const geom::LayoutRect& rect,
                                                        const api::BorderRadius& radii);

// A clip shape in layout pixels. Alternative index = tag: 0 rectangle, 1 rounded rectangle,
// 2 image mask, 3 box shadow.
struct ClipItemKind {
  struct Rectangle {
    geom::LayoutRect rect;
    api::ClipMode mode = api::ClipMode::Clip;
  };
  struct RoundedRectangle {
    geom::LayoutRect rect;
    api::BorderRadius radius;
    api::ClipMode mode = api::ClipMode::Clip;
  };
  struct Image {
    api::ImageKey image;
    // The mask's rect in the clip's space.
    geom::LayoutRect rect;
    // The mask repeats over the whole plane.
    bool repeat = false;
  };
  struct BoxShadow {
    BoxShadowClipSource source;
  };

  std::variant<Rectangle, RoundedRectangle, Image, BoxShadow> value;

  // The clip's effect on a primitive whose rect, in the clip's space, is `rect`. A repeating
  // image mask of no area masks everything away.
  ClipResult get_clip_result(const geom::LayoutRect& rect) const;

  // The same for a clip in another coordinate system than the primitive, conservatively:
  // `transform` takes the clip's space into world space, `prim_world_rect` is the primitive's
  // clipped rect in world space and `world_rect` the visible world area.
  ClipResult get_clip_result_with_transform(const geom::LayoutToWorldTransform& transform,
                                            const geom::WorldRect& prim_world_rect,
                                            const geom::WorldRect& world_rect) const;
};

struct ClipItem {
  ClipItemKind kind;
  SpatialNodeIndex spatial_node_index;
};

struct ClipNode {
  ClipItem item;
  // The node's GPU data; empty until a primitive first keeps the clip.
  GpuCacheHandle gpu_cache_handle;

  // A box shadow whose mask would be more than 2048 px on a side is made at the scale that
  // brings it to 2048 px, keeping the unscaled size as `original_alloc_size`.
  static ClipNode from(const ClipItemKey& key);
};

// The source of a box-shadow clip: the smallest shadow rect that, blurred and stretched as a
// nine-patch, reproduces the shadow, and the size of its mask. `blur_radius` in layout pixels.
BoxShadowClipSource compute_box_shadow_parameters(geom::LayoutPoint shadow_rect_fract_offset,
                                                  geom::LayoutSize shadow_rect_size,
                                                  const api::BorderRadius& shadow_radius,
                                                  const geom::LayoutRect& prim_shadow_rect,
                                                  float blur_radius,
                                                  api::BoxShadowClipMode clip_mode);

// What hit testing makes of a clip: image masks test as their rectangle, box shadows clip
// nothing.
HitTestRegion hit_test_region(const ClipNode& node);

}  // namespace vexil
