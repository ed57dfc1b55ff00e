#include "vexil/src/clip_node.h"

#include <algorithm>
#include <cmath>

namespace vexil {

namespace {

// Larger shadows are drawn into a mask scaled down to this size on its longer side.
constexpr float kMaxBoxShadowAllocSize = 2048.0f;

api::BorderRadius scaled(api::BorderRadius r, float scale) {
  for (api::LayoutSize* corner : {&r.top_left, &r.top_right, &r.bottom_left, &r.bottom_right}) {
    corner->width *= scale;
    corner->height *= scale;
  }
  return r;
}

ClipItemKind box_shadow_kind(const ClipItemKeyKind::BoxShadow& key) {
  const float blur_radius = api::px60_to_px(key.blur_radius);
  const api::BorderRadius radius = key.shadow_radius.to_border_radius();
  const geom::LayoutRect prim_shadow_rect = key.prim_shadow_rect.to_rect();
  BoxShadowClipSource source =
      compute_box_shadow_parameters(key.shadow_rect_fract_offset, key.shadow_rect_size, radius,
                                    prim_shadow_rect, blur_radius, key.clip_mode);
  const float max_size =
      std::max(source.shadow_rect_alloc_size.width, source.shadow_rect_alloc_size.height);
  if (max_size > kMaxBoxShadowAllocSize) {
    const float scale = kMaxBoxShadowAllocSize / max_size;
    const geom::LayoutSize original_alloc_size = source.shadow_rect_alloc_size;
    source = compute_box_shadow_parameters(
        {key.shadow_rect_fract_offset.x * scale, key.shadow_rect_fract_offset.y * scale},
        {key.shadow_rect_size.width * scale, key.shadow_rect_size.height * scale},
        scaled(radius, scale), prim_shadow_rect, blur_radius * scale, key.clip_mode);
    source.original_alloc_size = original_alloc_size;
  }
  return {ClipItemKind::BoxShadow{source}};
}

}  // namespace

BoxShadowClipSource compute_box_shadow_parameters(geom::LayoutPoint shadow_rect_fract_offset,
                                                  geom::LayoutSize shadow_rect_size,
                                                  const api::BorderRadius& shadow_radius,
                                                  const geom::LayoutRect& prim_shadow_rect,
                                                  float blur_radius,
                                                  api::BoxShadowClipMode clip_mode) {
  const api::BorderRadius radius = ensure_no_corner_overlap(shadow_radius, shadow_rect_size);
  const float blur_region = std::ceil(3.0f * blur_radius);
  const float max_corner_width = std::max({radius.top_left.width, radius.top_right.width,
                                           radius.bottom_left.width, radius.bottom_right.width});
  const float max_corner_height = std::max({radius.top_left.height, radius.top_right.height,
                                            radius.bottom_left.height, radius.bottom_right.height});
  // The corners and blur need this much room; a fractional size keeps its fraction so that the
  // mask's texels line up with the shadow's.
  const float min_width = 2.0f * std::max(max_corner_width, blur_region) + blur_region +
                          std::abs(shadow_rect_size.width - std::trunc(shadow_rect_size.width));
  const float min_height = 2.0f * std::max(max_corner_height, blur_region) + blur_region +
                           std::abs(shadow_rect_size.height - std::trunc(shadow_rect_size.height));

  BoxShadowClipSource source;
  source.shadow_radius = radius;
  source.blur_radius = blur_radius;
  source.clip_mode = clip_mode;
  geom::LayoutSize minimal_size{min_width, min_height};
  if (shadow_rect_size.width < min_width) {
    minimal_size.width = shadow_rect_size.width;
    source.stretch_mode_x = StretchMode::Simple;
  }
  if (shadow_rect_size.height < min_height) {
    minimal_size.height = shadow_rect_size.height;
    source.stretch_mode_y = StretchMode::Simple;
  }
  source.minimal_shadow_rect = {
      {shadow_rect_fract_offset.x + blur_region, shadow_rect_fract_offset.y + blur_region},
      minimal_size};
  source.shadow_rect_alloc_size = {std::ceil(minimal_size.width) + 2.0f * blur_region,
                                   std::ceil(minimal_size.height) + 2.0f * blur_region};
  source.original_alloc_size = source.shadow_rect_alloc_size;
  source.prim_shadow_rect = prim_shadow_rect;
  return source;
}

ClipNode ClipNode::from(const ClipItemKey& key) {
  ClipItemKind kind = std::visit(
      [](const auto& k) -> ClipItemKind {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ClipItemKeyKind::Rectangle>) {
          return {ClipItemKind::Rectangle{k.rect.to_rect(), k.mode}};
        } else if constexpr (std::is_same_v<T, ClipItemKeyKind::RoundedRectangle>) {
          return {ClipItemKind::RoundedRectangle{k.rect.to_rect(), k.radius.to_border_radius(),
                                                 k.mode}};
        } else if constexpr (std::is_same_v<T, ClipItemKeyKind::ImageMask>) {
          return {ClipItemKind::Image{k.image, k.rect.to_rect(), k.repeat}};
        } else {
          return box_shadow_kind(k);
        }
      },
      key.kind.value);
  return ClipNode{ClipItem{std::move(kind), key.spatial_node_index}, GpuCacheHandle{}};
}

HitTestRegion hit_test_region(const ClipNode& node) {
  return std::visit(
      [](const auto& k) -> HitTestRegion {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ClipItemKind::Rectangle>) {
          return {HitTestRegion::Rectangle{k.rect, k.mode}};
        } else if constexpr (std::is_same_v<T, ClipItemKind::RoundedRectangle>) {
          return {HitTestRegion::RoundedRectangle{k.rect, k.radius, k.mode}};
        } else if constexpr (std::is_same_v<T, ClipItemKind::Image>) {
          return {HitTestRegion::Rectangle{k.rect, api::ClipMode::Clip}};
        } else {
          return {HitTestRegion::Invalid{}};
        }
      },
      node.item.kind.value);
}

}  // namespace vexil
