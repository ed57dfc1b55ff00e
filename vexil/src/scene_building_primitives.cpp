// The drawing items of scene building: text runs, line decorations, normal and nine-patch
// borders, box shadows, linear and radial gradients, images, repeated images and YUV images, and
// the interning of every primitive kind they make.
#include <algorithm>
#include <cmath>
#include <memory>
#include <variant>

#include "base/debug_form.h"
#include "base/log.h"
#include "bytewise/src/codec.h"
#include "vexil/src/scene_building.h"

namespace vexil {

namespace {

// Turns each display item into primitives through a two-stage path. A build method first resolves
// the item's common properties, and an empty result drops the item. It then adjusts rectangles,
// clips and repetition sizes and hands a primitive value to add_primitive or
// add_nonshadowable_primitive. The intern_primitive overloads form the second stage: they combine
// that value with the common key data, intern the key and return a PrimitiveKind holding the
// handle. Text runs, linear gradients and images also append a per-instance entry to prim_store on
// each call, and the returned index points at it.
constexpr const char* kTarget = "vexil::scene_building";

// The flags of the rectangle a box shadow draws outside its item (back face visible).
constexpr api::PrimitiveFlags kDefaultPrimFlags{};

// min(x, hi) and max(x, lo) where a NaN x gives the bound.
float at_most(float x, float hi) { return x <= hi ? x : hi; }
// When the two are nested as at_least(at_most(x, 64), 1), a NaN x becomes 64 in the inner call and
// stays 64. Called alone with a lower bound of 1, at_least turns NaN into 1. std::min and std::max
// would give results that depend on argument order.
float at_least(float x, float lo) { return x >= lo ? x : lo; }

// Per axis: the requested size, unless it is exactly the unsnapped rectangle's size, in which
// case the item meant "one repetition over the whole item" and gets the snapped size.
api::LayoutSize repeat_size(const api::LayoutRect& snapped, const api::LayoutRect& unsnapped,
                            api::LayoutSize requested) {
  // The exact float comparison is deliberate, because only an untouched copy of the item's size
  // counts. If an item 100.6 wide snaps to 101, a requested 100.6 becomes 101; kept as it was, it
  // would leave a 0.4 wide strip for a second repetition. A requested 50 stays 50.
  return {requested.width == unsnapped.size.width ? snapped.size.width : requested.width,
          requested.height == unsnapped.size.height ? snapped.size.height : requested.height};
}

// A spacing that leaves no room for a second repetition inside `rect_size` is dropped.
api::LayoutSize simplified_spacing(api::LayoutSize rect_size, api::LayoutSize stretch,
                                   api::LayoutSize spacing) {
  // Each axis is decided alone. With a rectangle and a stretch both 100 wide, a spacing of 20
  // gives 120 >= 100 and becomes 0, so items that differ only in such a spacing end up with the
  // same value in their keys.
  if (stretch.width + spacing.width >= rect_size.width) spacing.width = 0;
  if (stretch.height + spacing.height >= rect_size.height) spacing.height = 0;
  return spacing;
}

// The stops travel with the item reference, not in the item struct. Each call decodes them into a
// new vector owned by the caller, and an item without stops gives an empty one.
std::vector<api::GradientStop> read_stops(const api::DisplayItemRef& ref) {
  return bytewise::AuxArrayReader<api::GradientStop>(ref.gradient_stops()).collect();
}

// Lowers `ratio` to length / sum when the side is shorter than its two radii.
void fit_radii(float& ratio, float length, float sum) {
  // The strict comparison means a side whose radii sum to zero is never divided by, as long as its
  // length is not negative. Taking the minimum lets successive calls keep the tightest side.
  if (length < sum) ratio = std::min(ratio, length / sum);
}

}  // namespace

// ---- text ----

void SceneBuilder::build_text(const api::DisplayItem::Text& item, const api::DisplayItemRef& ref,
                              bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "Text");
  if (!props) return;
  const geom::LayoutVector offset = current_offset(props->spatial_node_index);
  const PrimitiveItemInfo& info = props->info;

  // The map stays read-locked only while the run is made from the declared instance.
  std::optional<TextRun> run =
      font_instances.read([&](const FontInstanceMap& map) -> std::optional<TextRun> {
        // The lambda returns a finished TextRun by value, so nothing used after the lock is
        // released refers into the map. An unknown key, a null instance or a size of zero or less
        // gives nullopt, and the item is dropped.
        auto found = map.find(item.font_key);
        if (found == map.end()) {
          VX_WARN(kTarget, "Unknown font instance key");
          VX_DEBUG(kTarget, "key={}", debug_string(item.font_key));
          return std::nullopt;
        }
        const std::shared_ptr<const FontInstanceBase>& base = found->second;
        if (!base || base->size <= 0) return std::nullopt;

        // The configured default is limited by the font instance's mode and then, if the item has
        // glyph options, by theirs as well. Flags work the other way: the item can add to the
        // instance's flags but cannot clear any.
        api::FontRenderMode render_mode =
            api::limit_by(config.default_font_render_mode, base->render_mode);
        uint32_t flags = base->flags;
        if (item.glyph_options) {
          render_mode = api::limit_by(render_mode, item.glyph_options->render_mode);
          flags |= item.glyph_options->flags;
        }
        FontInstance font{base,  FontTransform::identity(),     render_mode,
                          flags, api::ColorU::from(item.color), base->size};

        // Glyph positions relative to the primitive's origin in reference-frame space.
        bytewise::AuxArrayReader<api::GlyphInstance> reader(ref.glyphs());
        // The glyphs go behind a shared pointer, so passing the run on or copying it does not copy
        // the positions.
        auto glyphs = std::make_shared<std::vector<api::GlyphInstance>>();
        glyphs->reserve(reader.remaining());
        while (std::optional<api::GlyphInstance> glyph = reader.next()) {
          // The offset is added before the origin is subtracted. A glyph at x = 10 with an offset
          // of 5 and a rectangle starting at x = 12 is stored at x = 3.
          const api::LayoutPoint p = glyph->point + offset;
          glyphs->push_back({glyph->index, {p.x - info.rect.origin.x, p.y - info.rect.origin.y}});
        }
        return TextRun{std::move(font), std::move(glyphs), false};
      });
  if (!run) return;
  // A run exactly at the limit still goes out whole, and so does an item with no glyphs. The run
  // is moved here, which is why this branch has to return before the code below reads it.
  if (run->glyphs->size() <= kMaxGlyphsPerTextRun) {
    add_primitive(props->spatial_node_index, props->clip_chain_id, info, {}, std::move(*run));
    return;
  }
  // A run's GPU data holds a bounded number of glyphs: a longer item becomes several runs over
  // the same rectangle, hit-tested once.
  const std::vector<api::GlyphInstance>& all = *run->glyphs;
  // A copy is needed because the tag is cleared after the first chunk, while the rectangle and
  // clip are reused for all of them.
  PrimitiveItemInfo chunk_info = info;
  for (size_t start = 0; start < all.size(); start += kMaxGlyphsPerTextRun) {
    // The last chunk takes what is left, so an item of two and a half times the limit gives two
    // full runs and one half-full run. Glyph order is preserved within and across the runs.
    const size_t end = std::min(all.size(), start + kMaxGlyphsPerTextRun);
    TextRun chunk{run->font,
                  std::make_shared<const std::vector<api::GlyphInstance>>(all.begin() + start,
                                                                          all.begin() + end),
                  run->shadow};
    // The font is copied for each chunk, since the next pass needs it again. The glyph positions
    // need no change, because the chunks share one rectangle origin.
    add_primitive(props->spatial_node_index, props->clip_chain_id, chunk_info, {},
                  std::move(chunk));
    // Only the first chunk carries the item's tag; if the later ones kept it, the same rectangle
    // would be reported once per chunk.
    chunk_info.tag.reset();
  }
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, TextRun prim,
                                             SpatialNodeIndex spatial_node_index) {
  // The offset is looked up from the spatial node here because the TextRun value does not carry
  // it. It goes into the instance entry and not into the key, so equal runs under different
  // offsets still have equal keys.
  const geom::LayoutVector offset = current_offset(spatial_node_index);
  TextRunKey key{common, std::move(prim.font), std::move(prim.glyphs), prim.shadow};
  const TextRunDataHandle handle =
      interners.text_run.intern(key, [&] { return prim_local_data(key.common); });
  // The font and shadow are read back from the key, since prim's font has already been moved from.
  // The push must come before the index below is computed as size minus one.
  prim_store.text_runs.push_back(TextRunPrimitive{key.font, StorageRange{}, offset, offset,
                                                  api::RasterSpace::screen(), key.shadow});
  return PrimitiveKind{PrimitiveKind::TextRun{
      handle, TextRunIndex{static_cast<uint32_t>(prim_store.text_runs.size() - 1)}}};
}

// ---- line decorations ----

void SceneBuilder::build_line_decoration(const api::DisplayItem::LineDecoration& item,
                                         bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.area, apply_pipeline_clip, "LineDecoration");
  if (!props) return;
  PrimitiveItemInfo info = props->info;
  const bool horizontal = item.orientation == api::LineOrientation::Horizontal;
  // This is the thickness of the line: its extent across its own direction, whichever axis that
  // is.
  const float h = horizontal ? info.rect.size.height : info.rect.size.width;

  // The pattern's period along the line, and its extent across it.
  std::optional<std::pair<float, float>> pattern;
  switch (item.style) {
    case api::LineStyle::Solid: break;
    case api::LineStyle::Dotted: {
      const float d = at_least(at_most(h, 64.0f), 1.0f);
      pattern = {2.0f * d, d};
      break;
    }
    case api::LineStyle::Dashed: {
      const float e = at_least(at_most(3.0f * h, 64.0f), 1.0f);
      pattern = {2.0f * e, 4.0f};
      break;
    }
    case api::LineStyle::Wavy: {
      const float t = at_least(item.wavy_line_thickness, 1.0f);
      // With h = 6 and t = 2 the half period is (6 - 2) + max(2, 1) = 6, so the period is 12. The
      // inner maximum keeps the second term at 1 or more for thin waves, where 2 * (t - 1) would
      // fall to zero at t = 1.
      pattern = {2.0f * ((h - t) + std::max(2.0f * (t - 1.0f), 1.0f)), h};
      break;
    }
  }

  std::optional<LineDecorationCacheKey> cache_key;
  // A solid line has no pattern and keeps an empty cache key, so its primitive is just a coloured
  // rectangle.
  if (pattern) {
    const auto [parallel, perpendicular] = *pattern;
    // The pattern was worked out along and across the line; a vertical line swaps the two to get
    // width and height.
    const api::LayoutSize size = horizontal ? api::LayoutSize{parallel, perpendicular}
                                            : api::LayoutSize{perpendicular, parallel};
    if (item.style == api::LineStyle::Dotted) {
      // Only whole dots are drawn.
      api::LayoutSize clip_size = info.rect.size;
      if (horizontal) {
        clip_size.width = std::floor(clip_size.width / parallel) * parallel;
      } else {
        clip_size.height = std::floor(clip_size.height / parallel) * parallel;
      }
      // Only the clip shrinks and the primitive's rectangle stays as it was. If the result does
      // not meet the existing clip, the empty rectangle takes its place, and the primitive is
      // still added.
      info.clip_rect = api::LayoutRect{info.rect.origin, clip_size}
                           .intersection(info.clip_rect)
                           .value_or(api::LayoutRect{});
    }
    cache_key = LineDecorationCacheKey{item.style, item.orientation,
                                       api::px_to_px60(item.wavy_line_thickness),
                                       api::AuHelpers::to_au(size)};
  }
  add_primitive(props->spatial_node_index, props->clip_chain_id, info, {},
                LineDecoration{cache_key, api::ColorU::from(item.color)});
}

// The spatial node is unused here and in the overloads below; it is in the signature because the
// text run overload needs it for its offset.
PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, LineDecoration prim,
                                             SpatialNodeIndex) {
  const LineDecorationKey key{common, std::move(prim)};
  const LineDecorationDataHandle handle =
      interners.line_decoration.intern(key, [&] { return prim_local_data(key.common); });
  return PrimitiveKind{PrimitiveKind::LineDecoration{handle, std::nullopt}};
}

// ---- borders ----

void SceneBuilder::build_border(const api::DisplayItem::Border& item,
                                const api::DisplayItemRef& ref, bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "Border");
  if (!props) return;
  const PrimitiveItemInfo& info = props->info;

  if (const auto* normal = std::get_if<api::NormalBorder>(&item.details)) {
    // Radii that overlap along a side are scaled down together until they fit.
    api::NormalBorder border = *normal;
    // The reference points into the local copy, so the scaling below changes the border that is
    // interned and leaves the display item alone.
    api::BorderRadius& r = border.radius;
    const float w = info.rect.size.width;
    const float h = info.rect.size.height;
    float ratio = 1.0f;
    // For a box 100 wide with top radii of 80 and 70, the sum is 150 and the ratio becomes 2/3,
    // giving about 53.3 and 46.7, which just fit. The tightest of the four sides decides the
    // ratio.
    fit_radii(ratio, w, r.top_left.width + r.top_right.width);
    fit_radii(ratio, w, r.bottom_left.width + r.bottom_right.width);
    fit_radii(ratio, h, r.top_left.height + r.bottom_left.height);
    fit_radii(ratio, h, r.top_right.height + r.bottom_right.height);
    if (ratio < 1.0f) {
      // One ratio scales both dimensions of each corner, so the corners keep their proportions.
      // Scaling a single side alone would distort the corners it shares with its neighbours.
      for (api::LayoutSize* corner : {&r.top_left, &r.top_right, &r.bottom_left, &r.bottom_right})
        *corner = {corner->width * ratio, corner->height * ratio};
    }
    add_primitive(
        props->spatial_node_index, props->clip_chain_id, info, {},
        NormalBorderPrim{NormalBorderAu::from(border), api::AuHelpers::to_au(item.widths)});
    return;
  }

  // The details hold a nine-patch border once the normal case is ruled out; std::get would throw
  // on any other alternative.
  const api::NinePatchBorder& nine = std::get<api::NinePatchBorder>(item.details);
  NinePatchDescriptor descriptor{
      nine.width,           nine.height, nine.slice, nine.fill, nine.repeat_horizontal,
      nine.repeat_vertical, nine.outset, item.widths};
  // A gradient source repeats at the source's size, its width and height crossed.
  const api::LayoutSize stretch{static_cast<float>(nine.height), static_cast<float>(nine.width)};
  // The visitor is compiled once per source type and runs one branch per call, so the descriptor
  // is moved at most once.
  std::visit(
      [&](const auto& source) {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, api::ImageKey>) {
          add_nonshadowable_primitive(
              props->spatial_node_index, props->clip_chain_id, info, {},
              ImageBorder{ImageRequest{source, api::ImageRendering::Auto, std::nullopt},
                          std::move(descriptor)});
        } else if constexpr (std::is_same_v<S, api::LinearGradient>) {
          // The stops are a temporary vector passed as a span, valid only until this full
          // expression ends. The key must therefore be built from them inside the call and must
          // not keep the span.
          std::optional<LinearGradientKey> key = create_linear_gradient_prim(
              info, source.start_point, source.end_point, read_stops(ref), source.extend_mode,
              stretch, api::LayoutSize{0, 0}, std::move(descriptor));
          // This leaves only the visitor, but nothing follows the visit, so a border whose
          // gradient is invisible adds no primitive.
          if (!key) return;
          add_nonshadowable_primitive(props->spatial_node_index, props->clip_chain_id, info, {},
                                      std::move(*key));
        } else {
          add_nonshadowable_primitive(
              props->spatial_node_index, props->clip_chain_id, info, {},
              create_radial_gradient_prim(info, source, read_stops(ref), stretch,
                                          api::LayoutSize{0, 0}, std::move(descriptor)));
        }
      },
      nine.source);
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, NormalBorderPrim prim,
                                             SpatialNodeIndex) {
  const NormalBorderKey key{common, std::move(prim)};
  const NormalBorderDataHandle handle =
      interners.normal_border.intern(key, [&] { return prim_local_data(key.common); });
  return PrimitiveKind{PrimitiveKind::NormalBorder{handle, StorageRange{}}};
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, ImageBorder prim,
                                             SpatialNodeIndex) {
  const ImageBorderKey key{common, std::move(prim)};
  const ImageBorderDataHandle handle =
      interners.image_border.intern(key, [&] { return prim_local_data(key.common); });
  return PrimitiveKind{PrimitiveKind::ImageBorder{handle}};
}

// ---- box shadows ----

void SceneBuilder::build_box_shadow(const api::DisplayItem::BoxShadow& item,
                                    bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.box_bounds, apply_pipeline_clip, "BoxShadow");
  if (!props) return;
  // A fully transparent shadow adds nothing, neither a primitive nor a hit-test tag.
  if (item.color.a == 0.0f) return;
  const PrimitiveItemInfo& info = props->info;
  const SpatialNodeIndex node = props->spatial_node_index;
  const bool outset = item.clip_mode == api::BoxShadowClipMode::Outset;

  // The sign turns one formula into both cases: an outset shadow grows by the spread and an inset
  // one shrinks by it, since for an inset shadow the rectangle is the hole that stays unpainted.
  const float spread = outset ? item.spread_radius : -item.spread_radius;
  // An outset shadow is cut away under the box itself, while an inset shadow is kept inside it.
  const api::ClipMode prim_clip_mode = outset ? api::ClipMode::ClipOut : api::ClipMode::Clip;
  // The NaN test has to be explicit, because std::min with NaN as its first argument returns NaN.
  // A radius of 500 and a NaN radius both become 300.
  const float blur = std::isnan(item.blur_radius) ? 300.0f : std::min(item.blur_radius, 300.0f);

  auto grow = [spread](api::LayoutSize r) {
    // A zero radius stays zero, so a square corner does not become round when the shadow grows.
    // With a spread of 4 a radius of 10 becomes 14; with a spread of -12 it becomes 0, not -2.
    auto one = [spread](float v) { return v > 0 && v + spread > 0 ? v + spread : 0.0f; };
    return api::LayoutSize{one(r.width), one(r.height)};
  };
  const api::BorderRadius& br = item.border_radius;
  const api::BorderRadius shadow_radius{grow(br.top_left), grow(br.top_right), grow(br.bottom_left),
                                        grow(br.bottom_right)};
  const api::LayoutRect shadow_rect =
      snap_rect(info.rect.translate(item.offset).inflate(spread, spread), node);
  // An inset spread larger than half the box leaves no positive size. For an outset shadow that
  // means nothing to draw; for an inset one it means the hole has closed and the whole box is
  // painted.
  const bool well_formed = shadow_rect.size.width > 0 && shadow_rect.size.height > 0;
  // The margin around the shadow leaves room for the blur to fade out and is rounded up to a whole
  // number. A blur of 2.5 gives ceil(7.5) = 8 on each side.
  const float blur_offset = std::ceil(3.0f * blur);
  const api::LayoutRect dest_rect = shadow_rect.inflate(blur_offset, blur_offset);

  auto rounded = [node](const api::LayoutRect& rect, const api::BorderRadius& radius,
                        api::ClipMode mode) {
    return ClipItemKey{ClipItemKeyKind::rounded_rect(rect, radius, mode), node};
  };
  auto box_shadow_clip = [&] {
    const api::LayoutPoint o = shadow_rect.origin;
    // Only the fractional part of the origin is passed as the offset, without its sign: an origin
    // at (10.25, -3.5) gives (0.25, 0.5). The destination rectangle goes in separately.
    return ClipItemKey{ClipItemKeyKind::box_shadow(
                           {std::fabs(o.x - std::trunc(o.x)), std::fabs(o.y - std::trunc(o.y))},
                           shadow_rect.size, shadow_radius, dest_rect, blur, item.clip_mode),
                       node};
  };
  // The shadow's own rectangle: drawn with the default flags and not hit-testable.
  auto shadow_info = [&](const api::LayoutRect& rect) {
    return PrimitiveItemInfo{std::nullopt, rect, info.clip_rect, kDefaultPrimFlags};
  };

  std::vector<ClipItemKey> clips;
  // A blurred inset shadow keeps this copy, with the item's own rectangle, flags and tag. The
  // other cases replace it with shadow_info, which has no tag.
  PrimitiveItemInfo prim_info = info;
  // Without blur the shadow has hard edges, so rounded rectangle clips alone can shape it and no
  // box shadow clip is made.
  if (blur == 0.0f) {
    // With no offset and no spread the shadow coincides with the box: an outset one would be
    // entirely cut away, and an inset one would be all hole.
    if (item.offset.x == 0 && item.offset.y == 0 && spread == 0) return;
    api::LayoutRect final_rect;
    api::BorderRadius final_radius;
    if (outset) {
      if (!well_formed) return;
      // Two clips make the visible ring: this one removes the box, and the one pushed after the
      // branch keeps only what lies inside the shadow's rounded outline.
      clips.push_back(rounded(info.rect, br, api::ClipMode::ClipOut));
      final_rect = shadow_rect;
      final_radius = shadow_radius;
    } else {
      // The shadow rectangle is the hole in the painted box. When it has no area the clip is left
      // out, and the box is filled completely.
      if (well_formed) clips.push_back(rounded(shadow_rect, shadow_radius, api::ClipMode::ClipOut));
      final_rect = info.rect;
      final_radius = br;
    }
    clips.push_back(rounded(final_rect, final_radius, api::ClipMode::Clip));
    prim_info = shadow_info(final_rect);
  } else {
    // This clip limits painting to the outside of an outset box or the inside of an inset one. The
    // blurred mask, where there is one, is added after it.
    clips.push_back(rounded(info.rect, br, prim_clip_mode));
    if (outset) {
      if (!well_formed) return;
      clips.push_back(box_shadow_clip());
      // The rectangle has to be the enlarged one, or the blur would be cut off at the shadow's
      // unblurred edge.
      prim_info = shadow_info(dest_rect);
    } else {
      // A shadow whose blurred edge stays outside the box draws nothing inside it.
      if (br.is_zero() && shadow_rect.inflate(-blur, -blur).contains_rect(info.rect)) return;
      // With a closed hole there is no edge to blur, so the solid colour fills the box, shaped
      // only by the box's own clip.
      if (well_formed) clips.push_back(box_shadow_clip());
    }
  }
  // In each case the primitive is a plain rectangle in the shadow colour; the collected clips give
  // it its shape.
  add_primitive(node, props->clip_chain_id, prim_info, std::move(clips),
                SolidPrimitive::rectangle(api::ColorU::from(item.color)));
}

// ---- gradients ----

std::optional<LinearGradientKey> SceneBuilder::create_linear_gradient_prim(
    const PrimitiveItemInfo& info, api::LayoutPoint start_point, api::LayoutPoint end_point,
    std::span<const api::GradientStop> stops, api::ExtendMode extend_mode,
    api::LayoutSize stretch_size, api::LayoutSize tile_spacing,
    std::optional<NinePatchDescriptor> nine_patch) const {
  tile_spacing = simplified_spacing(info.rect.size, stretch_size, tile_spacing);
  float max_alpha = 0.0f;
  // std::max keeps its first argument when the second is NaN, so a stop with a NaN alpha does not
  // count as visible.
  for (const api::GradientStop& stop : stops) max_alpha = std::max(max_alpha, stop.color.a);
  // A gradient whose stops are all transparent, or that has none, draws nothing.
  if (!(max_alpha > 0.0f)) return std::nullopt;

  bool reverse_stops = false;
  // The end points are put in a fixed order: left to right, or top to bottom when the x values are
  // equal. A gradient from (10, 0) to (0, 0) is stored as (0, 0) to (10, 0) with reverse_stops
  // set. The stops stay in their given order, so the flag must be honoured wherever they are used.
  // Identical points are not swapped.
  if (start_point.x > end_point.x ||
      (start_point.x == end_point.x && start_point.y > end_point.y)) {
    std::swap(start_point, end_point);
    reverse_stops = true;
  }
  // The common data is only a placeholder here; intern_primitive fills it in before the key is
  // interned.
  return LinearGradientKey{PrimKeyCommonData{},
                           extend_mode,
                           start_point,
                           end_point,
                           stretch_size,
                           tile_spacing,
                           gradient_stop_keys(stops),
                           reverse_stops,
                           std::move(nine_patch)};
}

RadialGradientKey SceneBuilder::create_radial_gradient_prim(
    const PrimitiveItemInfo& info, const api::RadialGradient& gradient,
    std::span<const api::GradientStop> stops, api::LayoutSize stretch_size,
    api::LayoutSize tile_spacing, std::optional<NinePatchDescriptor> nine_patch) {
  // Both radii are measured along the horizontal axis, and the third value carries the ellipse's
  // shape. A radius of 50 by 25 with offsets 0.2 and 1 gives 10, 50 and a ratio of 2.
  const RadialGradientParams params{gradient.radius.width * gradient.start_offset,
                                    gradient.radius.width * gradient.end_offset,
                                    gradient.radius.width / gradient.radius.height};
  return RadialGradientKey{PrimKeyCommonData{},
                           gradient.extend_mode,
                           gradient.center,
                           params,
                           stretch_size,
                           gradient_stop_keys(stops),
                           simplified_spacing(info.rect.size, stretch_size, tile_spacing),
                           std::move(nine_patch)};
}

void SceneBuilder::build_gradient(const api::DisplayItem::Gradient& item,
                                  const api::DisplayItemRef& ref, bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "Gradient");
  if (!props) return;
  // The unsnapped rectangle is needed to recognise a tile size that meant the whole item; the key
  // then gets the snapped size.
  const api::LayoutSize stretch =
      repeat_size(props->info.rect, props->unsnapped_rect, item.tile_size);
  std::optional<LinearGradientKey> key = create_linear_gradient_prim(
      props->info, item.gradient.start_point, item.gradient.end_point, read_stops(ref),
      item.gradient.extend_mode, stretch, item.tile_spacing, std::nullopt);
  if (!key) return;
  add_nonshadowable_primitive(props->spatial_node_index, props->clip_chain_id, props->info, {},
                              std::move(*key));
}

void SceneBuilder::build_radial_gradient(const api::DisplayItem::RadialGradient& item,
                                         const api::DisplayItemRef& ref, bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "RadialGradient");
  if (!props) return;
  const api::LayoutSize stretch =
      repeat_size(props->info.rect, props->unsnapped_rect, item.tile_size);
  // Unlike the linear case, the key is not optional, so a radial gradient that gets this far is
  // added whatever the alpha of its stops.
  add_nonshadowable_primitive(
      props->spatial_node_index, props->clip_chain_id, props->info, {},
      create_radial_gradient_prim(props->info, item.gradient, read_stops(ref), stretch,
                                  item.tile_spacing, std::nullopt));
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common,
                                             LinearGradientKey prim, SpatialNodeIndex) {
  // The assignment must come before interning, because the common data is part of the key that is
  // looked up and of the local data made from it.
  prim.common = common;
  const LinearGradientDataHandle handle =
      interners.linear_grad.intern(prim, [&] { return prim_local_data(prim.common); });
  // An instance is appended even when the interned key already existed, so primitives sharing a
  // handle still get separate indices.
  prim_store.linear_gradients.push_back(LinearGradientInstance{});
  return PrimitiveKind{PrimitiveKind::LinearGradient{
      handle, LinearGradientIndex{static_cast<uint32_t>(prim_store.linear_gradients.size() - 1)}}};
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common,
                                             RadialGradientKey prim, SpatialNodeIndex) {
  prim.common = common;
  const RadialGradientDataHandle handle =
      interners.radial_grad.intern(prim, [&] { return prim_local_data(prim.common); });
  return PrimitiveKind{PrimitiveKind::RadialGradient{handle, StorageRange{}}};
}

// ---- images ----

void SceneBuilder::add_image(SpatialNodeIndex spatial_node_index, ClipChainId clip_chain_id,
                             PrimitiveItemInfo info, api::LayoutSize stretch_size,
                             api::LayoutSize tile_spacing, api::ImageKey image_key,
                             api::ImageRendering image_rendering, api::AlphaType alpha_type,
                             api::ColorF color) {
  // A repetition that cannot show a second tile is one tile, and the image no larger than it.
  api::LayoutSize& size = info.rect.size;
  // With a rectangle 100 wide, a stretch of 60 and a spacing of 50, the second tile would start at
  // 110. The spacing becomes 0 and the width 60; if the width stayed at 100, the image would
  // repeat from 60 on. A stretch of 150 leaves the width at 100, as the rectangle never grows.
  // Only the by-value copy of info changes.
  if (stretch_size.width + tile_spacing.width >= size.width) {
    tile_spacing.width = 0;
    size.width = size.width <= stretch_size.width ? size.width : stretch_size.width;
  }
  if (stretch_size.height + tile_spacing.height >= size.height) {
    tile_spacing.height = 0;
    size.height = size.height <= stretch_size.height ? size.height : stretch_size.height;
  }
  add_primitive(spatial_node_index, clip_chain_id, info, {},
                Image{image_key, stretch_size, tile_spacing, api::ColorU::from(color), std::nullopt,
                      image_rendering, alpha_type});
}

void SceneBuilder::build_image(const api::DisplayItem::Image& item, bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "Image");
  if (!props) return;
  // A plain image is a repeating one whose single tile is the whole snapped rectangle, so
  // add_image leaves the size as it is.
  add_image(props->spatial_node_index, props->clip_chain_id, props->info, props->info.rect.size,
            api::LayoutSize{0, 0}, item.image_key, item.image_rendering, item.alpha_type,
            item.color);
}

void SceneBuilder::build_repeating_image(const api::DisplayItem::RepeatingImage& item,
                                         bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "RepeatingImage");
  if (!props) return;
  add_image(props->spatial_node_index, props->clip_chain_id, props->info,
            repeat_size(props->info.rect, props->unsnapped_rect, item.stretch_size),
            item.tile_spacing, item.image_key, item.image_rendering, item.alpha_type, item.color);
}

void SceneBuilder::build_yuv_image(const api::DisplayItem::YuvImage& item,
                                   bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, item.bounds, apply_pipeline_clip, "YuvImage");
  if (!props) return;
  const api::ImageKey none{};
  // The result has three slots whatever the format: NV12 fills two, planar data three, and the
  // remaining format one. Unused slots hold the default key, so equal images give equal arrays.
  const std::array<api::ImageKey, 3> planes = std::visit(
      [&](const auto& data) -> std::array<api::ImageKey, 3> {
        using D = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<D, api::YuvData::NV12>) {
          return {data.y, data.uv, none};
        } else if constexpr (std::is_same_v<D, api::YuvData::Planar>) {
          return {data.y, data.u, data.v};
        } else {
          return {data.yuv, none, none};
        }
      },
      item.yuv_data.value);
  add_nonshadowable_primitive(props->spatial_node_index, props->clip_chain_id, props->info, {},
                              YuvImage{planes, item.color_depth, item.yuv_data.get_format(),
                                       item.color_space, item.color_range, item.image_rendering});
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, Image prim,
                                             SpatialNodeIndex) {
  const ImagePrimKey key{common, std::move(prim)};
  const ImageDataHandle handle =
      interners.image.intern(key, [&] { return prim_local_data(key.common); });
  // The instance state starts out default and belongs to this one use of the image; the interned
  // data is reached through the handle.
  prim_store.images.push_back(ImageInstanceState{});
  return PrimitiveKind{PrimitiveKind::Image{
      handle, ImageInstanceIndex{static_cast<uint32_t>(prim_store.images.size() - 1)}}};
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, YuvImage prim,
                                             SpatialNodeIndex) {
  const YuvImageKey key{common, std::move(prim)};
  const YuvImageDataHandle handle =
      interners.yuv_image.intern(key, [&] { return prim_local_data(key.common); });
  // The primitive starts without a segment set, marked by the invalid index.
  return PrimitiveKind{PrimitiveKind::YuvImage{handle, SegmentSetIndex::INVALID()}};
}

}  // namespace vexil
