/*
 * Turns interned clip keys into the clip nodes that frames work with, and tells how such a clip
 * affects a rectangle: Accept when it changes nothing, Reject when it removes everything, Partial
 * when neither was established. `ClipNode::from` converts the key, and for a box shadow it also
 * works out the size of the mask to draw. `get_clip_result` compares rectangles directly, while
 * `get_clip_result_with_transform` goes through world space. `hit_test_region` reduces a finished
 * node to the shape that hit testing needs.
 */
#include "vexil/src/clip_node.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vexil/src/util.h"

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

// Computes the parameters at full size first, because only the result shows whether the mask
// exceeds the limit. If it does, they are computed again from scaled inputs. `prim_shadow_rect`
// stays unscaled in both passes, since it is merely stored and takes no part in sizing the mask.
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
    // Offset, size, radii and blur shrink by the same factor, which keeps the shadow's
    // proportions. For a shadow 3000 wide with a blur of 200 and no radii, the blur region is 600,
    // the minimal width 1800 and the allocation 3000, so the scale is 2048 / 3000, about 0.683.
    // The second pass rounds up again, so the longer side lands near the limit, not necessarily on
    // it.
    const float scale = kMaxBoxShadowAllocSize / max_size;
    const geom::LayoutSize original_alloc_size = source.shadow_rect_alloc_size;
    source = compute_box_shadow_parameters(
        {key.shadow_rect_fract_offset.x * scale, key.shadow_rect_fract_offset.y * scale},
        {key.shadow_rect_size.width * scale, key.shadow_rect_size.height * scale},
        scaled(radius, scale), prim_shadow_rect, blur_radius * scale, key.clip_mode);
    // The second pass has stored its own scaled size here, so the full size must be put back after
    // it. The two sizes differ only for a shadow that was scaled down.
    source.original_alloc_size = original_alloc_size;
  }
  return {ClipItemKind::BoxShadow{source}};
}

// Containment has to be tested first, since a contained rectangle normally intersects as well and
// would otherwise come out as Partial. ClipOut keeps what lies outside the shape, so it swaps
// Accept and Reject.
ClipResult rect_clip_result(bool contained, bool intersects, api::ClipMode mode) {
  if (contained) return mode == api::ClipMode::Clip ? ClipResult::Accept : ClipResult::Reject;
  if (intersects) return ClipResult::Partial;
  return mode == api::ClipMode::Clip ? ClipResult::Reject : ClipResult::Accept;
}

}  // namespace

// Insets each edge by the larger of its two corner radii, rounded inwards to whole pixels relative
// to the rect's origin. A 100 x 50 rect at (10, 20) with radii of 8.5 gives left 9, right 91, top
// 9 and bottom 41, hence a rect at (19, 29) of 82 x 32.
std::optional<geom::LayoutRect> rounded_rect_inner_rect(const geom::LayoutRect& rect,
                                                        const api::BorderRadius& radii) {
  // fmax takes the other operand of a NaN.
  const float left = std::ceil(std::fmax(radii.top_left.width, radii.bottom_left.width));
  const float right =
      std::floor(rect.size.width - std::fmax(radii.top_right.width, radii.bottom_right.width));
  const float top = std::ceil(std::fmax(radii.top_left.height, radii.top_right.height));
  const float bottom =
      std::floor(rect.size.height - std::fmax(radii.bottom_left.height, radii.bottom_right.height));
  // Equal edges pass and give a rect of no width or height: a width of 10 with radii of 5 yields 5
  // and 5. A width of 9 with radii of 4.5 yields 5 and 4, so there is no inner rect. The negated
  // comparisons also catch NaN.
  if (!(left <= right) || !(top <= bottom)) return std::nullopt;
  return geom::LayoutRect{{rect.origin.x + left, rect.origin.y + top},
                          {right - left, bottom - top}};
}

// `rect` must be in the same space as the clip's own rectangle, because coordinates are compared
// without any transform.
ClipResult ClipItemKind::get_clip_result(const geom::LayoutRect& rect) const {
  return std::visit(
      [&rect](const auto& k) -> ClipResult {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Rectangle>) {
          return rect_clip_result(k.rect.contains_rect(rect), k.rect.intersects(rect), k.mode);
        } else if constexpr (std::is_same_v<T, RoundedRectangle>) {
          // Only the part that no corner cuts contains; with no such part nothing is contained.
          const std::optional<geom::LayoutRect> inner = rounded_rect_inner_rect(k.rect, k.radius);
          return rect_clip_result(inner && inner->contains_rect(rect), k.rect.intersects(rect),
                                  k.mode);
        } else if constexpr (std::is_same_v<T, Image>) {
          // A mask of no area repeats nothing and masks everything away.
          if (k.repeat) return k.rect.is_empty() ? ClipResult::Reject : ClipResult::Partial;
          // Even a rectangle wholly inside the mask is Partial, since the image's pixels decide
          // what remains.
          return k.rect.intersects(rect) ? ClipResult::Partial : ClipResult::Reject;
        } else {
          return ClipResult::Partial;
        }
      },
      value);
}

ClipResult ClipItemKind::get_clip_result_with_transform(
    const geom::LayoutToWorldTransform& transform, const geom::WorldRect& prim_world_rect,
    const geom::WorldRect& world_rect) const {
  // A primitive outside `world_rect` is rejected before the clip is looked at, so this holds for
  // ClipOut too.
  if (!prim_world_rect.intersects(world_rect)) return ClipResult::Reject;

  // The clip's outer rect, the part of it that surely keeps its inside, and its mode.
  std::optional<geom::LayoutRect> inner;
  geom::LayoutRect outer;
  api::ClipMode mode = api::ClipMode::Clip;
  if (const auto* r = std::get_if<Rectangle>(&value)) {
    outer = r->rect;
    inner = r->rect;
    mode = r->mode;
  } else if (const auto* rr = std::get_if<RoundedRectangle>(&value)) {
    outer = rr->rect;
    inner = rounded_rect_inner_rect(rr->rect, rr->radius);
    mode = rr->mode;
  } else if (const auto* image = std::get_if<Image>(&value); image && !image->repeat) {
    // `inner` stays empty for an image, which skips the containment step below and leaves Partial
    // or Reject as the outcomes.
    outer = image->rect;
  } else {
    // Repeating images and box shadows end here, as their rectangles do not bound their effect.
    return ClipResult::Partial;
  }

  if (inner) {
    // Projected corners, sorted per axis: the middle two bound a rect that lies inside the
    // projected quad whatever its rotation.
    const geom::LayoutPoint corners[] = {inner->min(), inner->top_right(), inner->bottom_left(),
                                         inner->max()};
    std::array<float, 4> xs{};
    std::array<float, 4> ys{};
    bool in_front = true;
    for (size_t i = 0; i < 4 && in_front; ++i) {
      const float x = corners[i].x;
      const float y = corners[i].y;
      const float w = x * transform.m14 + y * transform.m24 + transform.m44;
      // A corner whose w is not positive has no usable projection, as dividing by w would mirror
      // it or fail. One such corner, or a NaN, abandons the containment step, and the overlap test
      // below decides.
      if (!(w > 0.0f)) {
        in_front = false;
        break;
      }
      xs[i] = (x * transform.m11 + y * transform.m21 + transform.m41) / w;
      ys[i] = (x * transform.m12 + y * transform.m22 + transform.m42) / w;
    }
    if (in_front) {
      std::sort(xs.begin(), xs.end());
      std::sort(ys.begin(), ys.end());
      // Only the part of the primitive within `world_rect` has to be covered. If the primitive
      // spans 0 to 1000 and the world rect 0 to 500, just 0 to 500 is compared.
      const float vx0 = std::max(prim_world_rect.min_x(), world_rect.min_x());
      const float vy0 = std::max(prim_world_rect.min_y(), world_rect.min_y());
      const float vx1 = std::min(prim_world_rect.max_x(), world_rect.max_x());
      const float vy1 = std::min(prim_world_rect.max_y(), world_rect.max_y());
      const bool nothing_visible = !(vx1 > vx0) || !(vy1 > vy0);
      const bool within_inner = vx0 >= xs[1] && vy0 >= ys[1] && vx1 <= xs[2] && vy1 <= ys[2];
      if (nothing_visible || within_inner) {
        return mode == api::ClipMode::Clip ? ClipResult::Accept : ClipResult::Reject;
      }
    }
  }

  // A ClipOut shape that misses the primitive also gets Partial here, whereas `get_clip_result`
  // answers Accept for it.
  if (mode == api::ClipMode::ClipOut) return ClipResult::Partial;
  // Without a projected rect there is nothing to compare, so the clip cannot be ruled out and
  // stays Partial.
  const std::optional<geom::WorldRect> projected = util::project_rect(transform, outer, world_rect);
  if (!projected || projected->intersects(prim_world_rect)) return ClipResult::Partial;
  return ClipResult::Reject;
}

// Finds the smallest shadow rect that still holds the corners and the blur, and the mask size
// around it. Take a 200.5 x 50 shadow with radii of 20 and a blur of 10: the blur region is 30, so
// the minimum is 60 + 30 + 0.5 = 90.5 wide and 90 high. The width is cut to 90.5, the height stays
// 50 with Simple stretching, and the mask is 91 + 60 = 151 by 50 + 60 = 110.
BoxShadowClipSource compute_box_shadow_parameters(geom::LayoutPoint shadow_rect_fract_offset,
                                                  geom::LayoutSize shadow_rect_size,
                                                  const api::BorderRadius& shadow_radius,
                                                  const geom::LayoutRect& prim_shadow_rect,
                                                  float blur_radius,
                                                  api::BoxShadowClipMode clip_mode) {
  const api::BorderRadius radius = ensure_no_corner_overlap(shadow_radius, shadow_rect_size);
  // Rounded up to a whole number, so adding it to the shadow's origin below leaves the origin's
  // fraction unchanged.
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
  // A side shorter than the minimum is kept at its real length. Each axis is decided separately,
  // and a side equal to the minimum keeps the default stretch mode.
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

// The node's contents depend on the key alone, so equal keys give equal nodes. The GPU cache
// handle starts in its default state, as nothing is uploaded here.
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
          // The mask's pixels and its repeat flag are ignored: the whole rectangle counts as
          // inside.
          return {HitTestRegion::Rectangle{k.rect, api::ClipMode::Clip}};
        } else {
          return {HitTestRegion::Invalid{}};
        }
      },
      node.item.kind.value);
}

}  // namespace vexil
