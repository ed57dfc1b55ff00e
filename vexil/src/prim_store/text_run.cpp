/*
 * Writes a text run's GPU blocks and settles how its glyphs are rasterised. `request_resources`
 * first chooses between glyphs rasterised under the primitive's 2D transform and upright ones,
 * then fixes the size, raster space, offset and render mode, and last keys and requests the
 * glyphs. The keys stay in the scratch buffer and the run keeps their range, so a later call that
 * arrives at the same transform and size uses them again.
 */
#include "vexil/src/prim_store/text_run.h"

#include <cmath>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "base/small_vec.h"
#include "vexil/src/intern.h"
#include "vexil/src/space.h"

namespace vexil {

namespace {

constexpr float kPerspectiveEpsilon = 1.0f / 4096.0f;
constexpr float kSubpixelAxisEpsilon = 1e-6f;

// round(factor · size), both in double precision, halves away from zero, clamped to the range
// of a Px60 length.
api::Px60 scaled_font_size(double factor, api::Px60 size) {
  // A factor of 1.5 on a 16 pixel font, which is 960 sixtieths, gives 1440, or 24 pixels.
  double v = std::round(factor * static_cast<double>(size));
  if (!(v <= api::kMaxPx60)) v = api::kMaxPx60;  // also NaN
  if (v < -api::kMaxPx60) v = -api::kMaxPx60;
  return static_cast<api::Px60>(v);
}

// Looks at the fourth column of the matrix, which is (0, 0, 0, 1) for a flat affine transform. The
// tolerance of 1/4096, about 0.00024, lets rounding noise through.
bool has_perspective_or_depth(const geom::LayoutToWorldTransform& m) {
  return std::abs(m.m14) > kPerspectiveEpsilon || std::abs(m.m24) > kPerspectiveEpsilon ||
         std::abs(m.m34) > kPerspectiveEpsilon || std::abs(m.m44 - 1.0f) > kPerspectiveEpsilon;
}

// Differs when any component differs; a NaN differs from everything.
bool transform_differs(const FontTransform& a, const FontTransform& b) {
  return !(a.scale_x == b.scale_x) || !(a.skew_x == b.skew_x) || !(a.skew_y == b.skew_y) ||
         !(a.scale_y == b.scale_y);
}

// Finds the axis along which glyphs may start at a fraction of a pixel. A `skew_y` near 0 keeps
// the x axis of the text horizontal on the device, a `scale_x` near 0 turns it vertical, and
// anything else needs both axes.
SubpixelDirection subpixel_direction(const FontInstance& font) {
  if ((font.flags & api::kFontInstanceSubpixelPosition) == 0 ||
      font.render_mode == api::FontRenderMode::Mono) {
    return SubpixelDirection::None;
  }
  SubpixelDirection dir = SubpixelDirection::Mixed;
  if (std::abs(font.transform.skew_y) < kSubpixelAxisEpsilon) {
    dir = SubpixelDirection::Horizontal;
  } else if (std::abs(font.transform.scale_x) < kSubpixelAxisEpsilon) {
    dir = SubpixelDirection::Vertical;
  }
  // Transposed glyphs have their axes exchanged, so the direction is exchanged as well; `Mixed`
  // covers both axes and stays as it is.
  if ((font.flags & api::kFontInstanceTranspose) != 0) {
    if (dir == SubpixelDirection::Horizontal) {
      dir = SubpixelDirection::Vertical;
    } else if (dir == SubpixelDirection::Vertical) {
      dir = SubpixelDirection::Horizontal;
    }
  }
  return dir;
}

}  // namespace

TextRunTemplate TextRunTemplate::from(TextRunKey key) {
  return {PrimTemplateCommonData::with_key_common(key.common), std::move(key.font),
          std::move(key.glyphs)};
}

void TextRunTemplate::update(GpuCache& gpu_cache) {
  if (std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle)) {
    request->push(api::ColorF::from(font.color).premultiplied().to_array());
    const api::ColorU bg = font.base ? font.base->bg_color : api::ColorU{};
    api::ColorF bg_color = api::ColorF::from(bg);
    bg_color.a = 1.0f;
    request->push(bg_color);
    const std::span<const api::GlyphInstance> list = glyph_list();
    // Takes the glyphs in pairs: five glyphs fill three blocks, which with the two colour blocks
    // makes five.
    for (size_t i = 0; i < list.size(); i += 2) {
      const api::LayoutPoint a = list[i].point;
      // With an odd count the second half of the last block is not read.
      const api::LayoutPoint b = i + 1 < list.size() ? list[i + 1].point : api::LayoutPoint{};
      request->push(std::array<float, 4>{a.x, a.y, b.x, b.y});
    }
    if (request->block_count() > MAX_VERTEX_TEXTURE_WIDTH) {
      fatal("assertion failed: request.current_used_block_num() <= MAX_VERTEX_TEXTURE_WIDTH");
    }
  }
  common.opacity = PrimitiveOpacity::translucent();
}

void request_resources(TextRunPrimitive& run, geom::LayoutVector prim_offset,
                       const FontInstance& specified_font,
                       std::span<const api::GlyphInstance> glyphs,
                       const geom::LayoutToWorldTransform& transform, const TextRunSurface& surface,
                       SpatialNodeIndex prim_spatial_node, api::RasterSpace raster_space,
                       const ClipScrollTree& spatial_tree, TextRunGlyphRequests& glyph_requests,
                       PrimitiveScratchBuffer& scratch) {
  // The lower bound keeps a zero or tiny local scale from shrinking the font size to nothing; as
  // `fmax` ignores a NaN operand, a NaN scale becomes 0.001 too.
  float raster_scale = std::fmax(raster_space.local_scale().value_or(1.0f), 0.001f);
  api::Px60 device_font_size = scaled_font_size(
      static_cast<double>(surface.device_pixel_scale * raster_scale), specified_font.size);

  // Transformed glyphs are rasterised with the primitive's 2D transform; otherwise they are
  // rasterised upright and the surface's transform is applied when they are drawn.
  const geom::LayoutToWorldTransform& m = transform;
  bool transformed = false;
  bool oversized = false;
  FontTransform font_transform = FontTransform::identity();
  const double font_px = static_cast<double>(device_font_size) / 60.0;
  // Glyphs take the transform only in screen raster space, without perspective, and with a nonzero
  // 2D determinant, since a singular matrix would flatten them to a line.
  if (!raster_space.local_scale() && !has_perspective_or_depth(m) &&
      m.m11 * m.m22 - m.m12 * m.m21 != 0.0f) {
    // The longest axis scale that keeps a glyph within the limit. At 100 device pixels k is 3.2,
    // so an axis scaled by 4 is oversized, as 16 exceeds 10.24; comparing squares avoids the
    // roots.
    const float k = static_cast<float>(kMaxGlyphDeviceSize / font_px);
    if (m.m11 * m.m11 + m.m12 * m.m12 > k * k || m.m21 * m.m21 + m.m22 * m.m22 > k * k) {
      oversized = true;
    } else {
      transformed = true;
      font_transform = FontTransform{m.m11, m.m21, m.m12, m.m22};
      raster_space = api::RasterSpace::screen();
    }
  } else {
    oversized = font_px > kMaxGlyphDeviceSize;
  }
  if (oversized) {
    // Brings the font size to the limit: at 640 pixels k is 0.5, which halves both the size and
    // the raster scale. The identity transform and the local raster space go with it, because the
    // glyphs are now upright.
    const float k = static_cast<float>(kMaxGlyphDeviceSize / font_px);
    raster_scale *= k;
    device_font_size = scaled_font_size(static_cast<double>(k), device_font_size);
    font_transform = FontTransform::identity();
    raster_space = api::RasterSpace::local(raster_scale);
  }
  run.raster_space = raster_space;

  // Upright glyphs start on whole device pixels where the primitive's space is a plain scale and
  // offset of the raster space.
  run.snapped_reference_frame_relative_offset = run.reference_frame_relative_offset;
  if (font_transform == FontTransform::identity()) {
    const SpaceSnapper snapper = SpaceSnapper::new_with_target(
        surface.raster_spatial_node, prim_spatial_node, surface.device_pixel_scale, spatial_tree);
    if (const std::optional<ScaleOffset>& so = snapper.snapping_transform) {
      const geom::LayoutVector& o = run.reference_frame_relative_offset;
      // Rounds in raster space and maps back. With scale 2 and offset 0.25, an x of 10.3 lands on
      // 20.85, is rounded to 21 and becomes 10.375, which maps to exactly 21.
      run.snapped_reference_frame_relative_offset = {
          (std::floor(o.x * so->scale.x + so->offset.x + 0.5f) - so->offset.x) / so->scale.x,
          (std::floor(o.y * so->scale.y + so->offset.y + 0.5f) - so->offset.y) / so->scale.y};
    }
  }

  // Has to be worked out before `used_font` is overwritten below, since it compares with the font
  // of the previous call.
  const bool font_dirty = transform_differs(run.used_font.transform, font_transform) ||
                          run.used_font.size != device_font_size;

  run.used_font = specified_font;
  run.used_font.transform = font_transform;
  run.used_font.size = device_font_size;
  const bool no_background = !run.used_font.base || run.used_font.base->bg_color.a == 0;
  // Subpixel anti-aliasing is kept only for transformed glyphs, and on a surface that disallows it
  // only when the font brings its own background colour to blend against.
  if ((surface.subpixel_aa_disallowed && no_background) || !transformed) {
    run.used_font.render_mode =
        api::limit_by(run.used_font.render_mode, api::FontRenderMode::Alpha);
    // Must come before the keys are built: without the flag `subpixel_direction` gives `None`.
    if (oversized) run.used_font.flags &= ~api::kFontInstanceSubpixelPosition;
  }

  // A run without glyphs has an empty range and so passes through here on each call, with nothing
  // to key.
  StorageRange& range = run.glyph_keys_range;
  if (range.start >= range.end || font_dirty) {
    const SubpixelDirection direction = subpixel_direction(run.used_font);
    const FontTransform& t = run.used_font.transform;
    const float dps = surface.device_pixel_scale;
    // Inline room for a typical run, so that keying a run does not allocate.
    SmallVec<GlyphKey, 32> keys;
    keys.reserve(glyphs.size());
    for (const api::GlyphInstance& glyph : glyphs) {
      const float px = glyph.point.x + prim_offset.x;
      const float py = glyph.point.y + prim_offset.y;
      keys.push_back(GlyphKey::new_(glyph.index, (t.scale_x * px + t.skew_x * py) * dps,
                                    (t.skew_y * px + t.scale_y * py) * dps, direction));
    }
    scratch.write_glyph_keys(range, keys);
  }

  // A reused range points at keys written by an earlier call, so the scratch buffer has to keep
  // them for as long as the run keeps its range.
  if (range.start > range.end || range.end > scratch.glyph_keys.size()) {
    fatal_index_out_of_bounds(scratch.glyph_keys.size(), range.end);
  }
  glyph_requests.request_glyphs(run.used_font, scratch.glyph_keys_in(range));
}

}  // namespace vexil
