// The interning key of a clip ("Interned clips"): its shape in key form and the spatial node it
// is defined in. The key conventions are those of prim_store/prim_key.h.
#pragma once

#include <cstdint>
#include <variant>

#include "base/hash.h"
#include "vexil/src/intern.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/units.h"

namespace vexil {

// Scales all eight radius components down together, when needed, so that no side of `size` is
// shorter than the two radii along it. A NaN ratio leaves the radii as they are.
api::BorderRadius ensure_no_corner_overlap(api::BorderRadius radii, const api::LayoutSize& size);

// A clip shape. The tags match the frame form of clips: 0 rectangle, 1 rounded rectangle,
// 2 image mask, 3 box shadow.
struct ClipItemKeyKind {
  struct Rectangle {
    RectangleKey rect;
    api::ClipMode mode = api::ClipMode::Clip;

    bool operator==(const Rectangle&) const = default;
    VX_HASH_FIELDS(rect, mode)
  };
  struct RoundedRectangle {
    RectangleKey rect;
    BorderRadiusAu radius;
    api::ClipMode mode = api::ClipMode::Clip;

    bool operator==(const RoundedRectangle&) const = default;
    VX_HASH_FIELDS(rect, radius, mode)
  };
  struct ImageMask {
    RectangleKey rect;
    api::ImageKey image;
    bool repeat = false;

    bool operator==(const ImageMask&) const = default;
    VX_HASH_FIELDS(rect, image, repeat)
  };
  struct BoxShadow {
    // The absolute fractional parts of the shadow rectangle's origin.
    api::LayoutPoint shadow_rect_fract_offset;
    api::LayoutSize shadow_rect_size;
    BorderRadiusAu shadow_radius;
    RectangleKey prim_shadow_rect;
    api::Px60 blur_radius = 0;
    api::BoxShadowClipMode clip_mode = api::BoxShadowClipMode::Outset;

    bool operator==(const BoxShadow& o) const {
      return same_bits(shadow_rect_fract_offset, o.shadow_rect_fract_offset) &&
             same_bits(shadow_rect_size, o.shadow_rect_size) && shadow_radius == o.shadow_radius &&
             prim_shadow_rect == o.prim_shadow_rect && blur_radius == o.blur_radius &&
             clip_mode == o.clip_mode;
    }
    VX_HASH_FIELDS(shadow_rect_fract_offset, shadow_rect_size, shadow_radius, prim_shadow_rect,
                   blur_radius, clip_mode)
  };

  std::variant<Rectangle, RoundedRectangle, ImageMask, BoxShadow> value;

  static ClipItemKeyKind rectangle(const api::LayoutRect& rect, api::ClipMode mode) {
    return {Rectangle{RectangleKey::from(rect), mode}};
  }
  // A rectangle when every corner has a zero width or height. Otherwise a rounded rectangle
  // whose radii are scaled down together, so that no side is shorter than the two radii along
  // it, and then kept in Px60.
  static ClipItemKeyKind rounded_rect(const api::LayoutRect& rect, api::BorderRadius radii,
                                      api::ClipMode mode);
  static ClipItemKeyKind image_mask(const api::ClipImageMask& mask) {
    return {ImageMask{RectangleKey::from(mask.rect), mask.image, mask.repeat}};
  }
  // `blur_radius` in layout pixels.
  static ClipItemKeyKind box_shadow(api::LayoutPoint shadow_rect_fract_offset,
                                    api::LayoutSize shadow_rect_size,
                                    const api::BorderRadius& shadow_radius,
                                    const api::LayoutRect& prim_shadow_rect, float blur_radius,
                                    api::BoxShadowClipMode clip_mode);

  bool operator==(const ClipItemKeyKind&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, value.index());
    std::visit([&h](const auto& v) { vx_hash(h, v); }, value);
  }
};

struct ClipItemKey {
  ClipItemKeyKind kind;
  SpatialNodeIndex spatial_node_index;

  bool operator==(const ClipItemKey&) const = default;
  VX_HASH_FIELDS(kind, spatial_node_index)
};

struct ClipIntern {
  using Key = ClipItemKey;
  using LocalData = ClipLocalData;
};
using ClipDataHandle = InternHandle<ClipIntern>;

}  // namespace vexil
