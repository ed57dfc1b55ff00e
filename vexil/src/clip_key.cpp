/*
 * Builds the interning keys of rounded-rectangle and box-shadow clips. Rounded rectangles are
 * normalised before they are keyed, so radii that shrink to the same values on the same rectangle
 * share one key. Box-shadow radii are keyed as given, and `compute_box_shadow_parameters` reduces
 * them when the clip node is built.
 */
#include "vexil/src/clip_key.h"

namespace vexil {

namespace {

// Lowers `ratio` to length / sum when the side is shorter than its two radii; a NaN quotient
// (or a NaN length) leaves it alone.
void fit_side(float& ratio, float length, float sum) {
  if (length < sum) {
    const float q = length / sum;
    if (q < ratio) ratio = q;
  }
}

}  // namespace

api::BorderRadius ensure_no_corner_overlap(api::BorderRadius radii, const api::LayoutSize& size) {
  const float w = size.width;
  const float h = size.height;
  float ratio = 1.0f;
  // One factor serves all four sides, so every corner keeps its proportions. With a width of 100
  // and top radii of 80 and 120, the ratio becomes 100 / 200 = 0.5, and those radii end as 40 and
  // 60.
  fit_side(ratio, w, radii.top_left.width + radii.top_right.width);
  fit_side(ratio, w, radii.bottom_left.width + radii.bottom_right.width);
  fit_side(ratio, h, radii.top_left.height + radii.bottom_left.height);
  fit_side(ratio, h, radii.top_right.height + radii.bottom_right.height);
  if (ratio < 1.0f) {
    for (api::LayoutSize* corner :
         {&radii.top_left, &radii.top_right, &radii.bottom_left, &radii.bottom_right}) {
      corner->width *= ratio;
      corner->height *= ratio;
    }
  }
  return radii;
}

ClipItemKeyKind ClipItemKeyKind::rounded_rect(const api::LayoutRect& rect, api::BorderRadius radii,
                                              api::ClipMode mode) {
  // This tests the radii as given, before scaling, so a shape without rounding gets the same key
  // as a plain rectangle.
  if (radii.is_zero()) return rectangle(rect, mode);
  return {RoundedRectangle{RectangleKey::from(rect),
                           BorderRadiusAu::from(ensure_no_corner_overlap(radii, rect.size)), mode}};
}

ClipItemKeyKind ClipItemKeyKind::box_shadow(api::LayoutPoint shadow_rect_fract_offset,
                                            api::LayoutSize shadow_rect_size,
                                            const api::BorderRadius& shadow_radius,
                                            const api::LayoutRect& prim_shadow_rect,
                                            float blur_radius, api::BoxShadowClipMode clip_mode) {
  return {BoxShadow{shadow_rect_fract_offset, shadow_rect_size, BorderRadiusAu::from(shadow_radius),
                    RectangleKey::from(prim_shadow_rect), api::px_to_px60(blur_radius), clip_mode}};
}

}  // namespace vexil
