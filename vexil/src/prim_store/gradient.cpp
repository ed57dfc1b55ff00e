/*
 * Turns the interned keys of linear and radial gradients into templates and uploads those
 * templates to the GPU cache. `from` copies the geometry, unpacks the stops and, for linear
 * gradients, settles the stops' opacity and cacheability once. `update` works from that state: it
 * answers the cache's request for the header (two tile blocks, then the brush segments) and its
 * separate request for the colour table, and sets the primitive's opacity on each call. Both
 * gradient types share the table code, which resamples a stop list of whatever length into a fixed
 * number of entries.
 */
#include "vexil/src/prim_store/gradient.h"

#include <array>
#include <cmath>
#include <optional>

#include "base/log.h"
#include "vexil/src/border.h"

namespace vexil {
namespace {

constexpr std::string_view kLogTarget = "vexil::prim_store::gradient";

constexpr api::PremultipliedColorF kWhite{1, 1, 1, 1};

// Offsets outside [0, 1] (and NaN, as 0) are clamped before they pick an entry.
size_t table_index(float offset) {
  const float clamped = offset > 0.0f ? (offset < 1.0f ? offset : 1.0f) : 0.0f;
  // The + 1 skips entry 0, which lies before the ramp: 0 gives 1, 0.5 gives 65 and 1 gives 129,
  // the ramp's exclusive end. Rounding moves a stop to the nearest step, so two close stops can
  // land on the same entry.
  return static_cast<size_t>(std::round(clamped * 128.0f + 1.0f));
}

// Entries [begin, end) ramp evenly from `from` to `to`: each entry starts at the running colour
// and ends one step further.
void fill_ramp(GradientColorTable& table, size_t begin, size_t end, api::PremultipliedColorF from,
               api::PremultipliedColorF to) {
  // Callers pass `begin < end`; an empty range would divide by zero here.
  const float n = static_cast<float>(end - begin);
  const api::PremultipliedColorF step{(to.r - from.r) / n, (to.g - from.g) / n, (to.b - from.b) / n,
                                      (to.a - from.a) / n};
  api::PremultipliedColorF cur = from;
  for (size_t i = begin; i < end; ++i) {
    table[i].start_color = cur;
    cur = {cur.r + step.r, cur.g + step.g, cur.b + step.b, cur.a + step.a};
    table[i].end_color = cur;
  }
}

void push_segments(GpuDataRequest& request, std::span<const BrushSegment> segments) {
  for (const BrushSegment& segment : segments) {
    request.push(segment.rect);
    request.push(segment.shader_data);
  }
}

// The half puts the value midway between two integers, so truncating it gives the mode back
// despite a small rounding error: mode 1 is sent as 1.5.
float extend_mode_value(api::ExtendMode mode) { return static_cast<float>(mode) + 0.5f; }

}  // namespace

GradientColorTable GradientGpuBlockBuilder::table(bool reverse_stops,
                                                  std::span<const api::GradientStop> stops) {
  GradientColorTable table;
  // Entries that no ramp reaches keep this white; with a single stop those are entries 1 to 128.
  table.fill({kWhite, kWhite});

  api::PremultipliedColorF cur{0, 0, 0, 1};
  if (stops.empty()) {
    VX_ERROR(kLogTarget, "Zero gradient stops found!");
  } else {
    cur = stops[0].color.premultiplied();
  }
  const std::span<const api::GradientStop> rest = stops.empty() ? stops : stops.subspan(1);

  if (!reverse_stops) {
    // The ramp starts at entry 1 whatever offset the first stop has. Red at 0, blue at 0.5 and
    // green at 1 fill entries 1 to 64 from red to blue, 65 to 128 from blue to green, and entry
    // 129 with green.
    table[0] = {cur, cur};
    size_t cursor = GRADIENT_DATA_TABLE_BEGIN;
    for (const api::GradientStop& stop : rest) {
      const size_t index = table_index(stop.offset);
      const api::PremultipliedColorF next = stop.color.premultiplied();
      // A stop at or behind the cursor fills nothing but still replaces `cur`, so a second stop at
      // 0.5 gives a sharp colour change at entry 65.
      if (index > cursor) {
        fill_ramp(table, cursor, index, cur, next);
        cursor = index;
      }
      cur = next;
    }
    if (cursor != GRADIENT_DATA_LAST_STOP) {
      VX_ERROR(kLogTarget, "Gradient stops abruptly at {}, auto-completing to white", cursor);
    }
    table[GRADIENT_DATA_LAST_STOP] = {cur, cur};
  } else {
    table[GRADIENT_DATA_LAST_STOP] = {cur, cur};
    // Here the cursor is the exclusive end of the unfilled part and moves down. A second stop at
    // 0.25 is mirrored to 0.75, entry 97, and fills entries 97 to 128; `next` is the ramp's start
    // because entries are still written from low to high.
    size_t cursor = GRADIENT_DATA_TABLE_END;
    for (const api::GradientStop& stop : rest) {
      const size_t index = table_index(1.0f - stop.offset);
      const api::PremultipliedColorF next = stop.color.premultiplied();
      if (index < cursor) {
        fill_ramp(table, index, cursor, next, cur);
        cursor = index;
      }
      cur = next;
    }
    if (cursor != GRADIENT_DATA_TABLE_BEGIN) {
      VX_ERROR(kLogTarget, "Gradient stops abruptly at {}, auto-completing to white", cursor);
    }
    table[0] = {cur, cur};
  }
  return table;
}

void GradientGpuBlockBuilder::build(bool reverse_stops, GpuDataRequest& request,
                                    std::span<const api::GradientStop> stops) {
  for (const GradientDataEntry& entry : table(reverse_stops, stops)) {
    request.push(entry.start_color.to_array());
    request.push(entry.end_color.to_array());
  }
}

// ---- linear gradients ----

LinearGradientTemplate LinearGradientTemplate::from(const LinearGradientKey& key) {
  LinearGradientTemplate t;
  t.common = PrimTemplateCommonData::with_key_common(key.common);
  t.extend_mode = key.extend_mode;
  t.start_point = key.start_point;
  t.end_point = key.end_point;
  t.stretch_size = key.stretch_size;
  t.tile_spacing = key.tile_spacing;
  t.reverse_stops = key.reverse_stops;
  if (key.nine_patch)
    t.brush_segments = create_nine_patch_segments(*key.nine_patch, key.common.prim_size);

  bool supports_caching = true;
  float min_alpha = 1.0f;
  t.stops.reserve(key.stops.size());
  // Empty for the first stop, which has no neighbour to compare with; a starting value of 0 would
  // take a first stop at 0 for a hard stop.
  std::optional<float> prev_offset;
  for (const GradientStopKey& stop : key.stops) {
    const api::ColorF color = api::ColorF::from(stop.color);
    // A NaN alpha never becomes the minimum.
    if (color.a < min_alpha) min_alpha = color.a;
    if (prev_offset && *prev_offset == stop.offset) supports_caching = false;  // a hard stop
    prev_offset = stop.offset;
    t.stops.push_back({stop.offset, color});
  }

  const geom::LayoutSize& size = key.common.prim_size;
  const bool axis_aligned = std::abs(key.start_point.x - key.end_point.x) < 1e-6f ||
                            std::abs(key.start_point.y - key.end_point.y) < 1e-6f;
  const bool zero_length = std::abs(key.start_point.x - key.end_point.x) < 1e-6f &&
                           std::abs(key.start_point.y - key.end_point.y) < 1e-6f;
  // The size tests are negated so that a NaN turns caching off. Spacing counts as covered: a
  // primitive 100 wide with a stretch of 90 and a spacing of 10 still passes.
  if (key.nine_patch || !axis_aligned || zero_length || key.stops.size() > GRADIENT_FP_STOPS ||
      !(size.width <= key.stretch_size.width + key.tile_spacing.width) ||
      !(size.height <= key.stretch_size.height + key.tile_spacing.height) ||
      key.extend_mode != api::ExtendMode::Clamp) {
    supports_caching = false;
  }

  if (zero_length && !t.stops.empty()) {
    // Every offset of a zero-length gradient would divide by zero: it shows its last stop's
    // colour everywhere, which a two-stop table of that colour along any direction gives.
    const api::ColorF last = t.stops.back().color;
    t.stops = {{0.0f, last}, {1.0f, last}};
    t.end_point = {t.start_point.x + 1.0f, t.start_point.y};
    t.reverse_stops = false;
    // The replaced stops no longer show, so their alpha must not count: a transparent stop
    // followed by an opaque one leaves 1 here.
    min_alpha = last.a < 1.0f ? last.a : 1.0f;
  }

  t.stops_opacity = PrimitiveOpacity::from_alpha(min_alpha);
  t.supports_caching = supports_caching;
  return t;
}

void LinearGradientTemplate::write_tile_blocks(GpuDataRequest& request) const {
  request.push(std::array<float, 4>{start_point.x, start_point.y, end_point.x, end_point.y});
  request.push(std::array<float, 4>{extend_mode_value(extend_mode), stretch_size.width,
                                    stretch_size.height, 0.0f});
}

// Spacing is left out, unlike in the caching test of `from`: a stretch of 90 with a spacing of 10
// does not cover a primitive 100 wide.
bool LinearGradientTemplate::stretch_covers_primitive() const {
  return common.prim_size.width <= stretch_size.width &&
         common.prim_size.height <= stretch_size.height;
}

void LinearGradientTemplate::update(GpuCache& gpu_cache) {
  if (std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle)) {
    write_tile_blocks(*request);
    push_segments(*request, brush_segments);
  }
  // The table has its own handle, so the cache can ask for it without the header, or the reverse.
  if (std::optional<GpuDataRequest> request = gpu_cache.request(stops_handle)) {
    GradientGpuBlockBuilder::build(reverse_stops, *request, stops);
  }
  // Spaced repetitions leave gaps, so only a stretch that alone covers the primitive lets the
  // stops' opacity through.
  common.opacity = stretch_covers_primitive() ? stops_opacity : PrimitiveOpacity::translucent();
}

// ---- radial gradients ----

RadialGradientTemplate RadialGradientTemplate::from(const RadialGradientKey& key) {
  RadialGradientTemplate t;
  t.common = PrimTemplateCommonData::with_key_common(key.common);
  t.extend_mode = key.extend_mode;
  t.center = key.center;
  t.params = key.params;
  t.stretch_size = key.stretch_size;
  t.tile_spacing = key.tile_spacing;
  if (key.nine_patch)
    t.brush_segments = create_nine_patch_segments(*key.nine_patch, key.common.prim_size);
  t.stops.reserve(key.stops.size());
  for (const GradientStopKey& stop : key.stops) {
    t.stops.push_back({stop.offset, api::ColorF::from(stop.color)});
  }
  return t;
}

void RadialGradientTemplate::write_tile_blocks(GpuDataRequest& request) const {
  request.push(std::array<float, 4>{center.x, center.y, params.start_radius, params.end_radius});
  request.push(std::array<float, 4>{params.ratio_xy, extend_mode_value(extend_mode),
                                    stretch_size.width, stretch_size.height});
}

void RadialGradientTemplate::update(GpuCache& gpu_cache) {
  if (std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle)) {
    write_tile_blocks(*request);
    push_segments(*request, brush_segments);
  }
  if (std::optional<GpuDataRequest> request = gpu_cache.request(stops_handle)) {
    GradientGpuBlockBuilder::build(false, *request, stops);
  }
  // The stops' alpha plays no part here, which is why `from` gathers no minimum for radial
  // gradients.
  common.opacity = PrimitiveOpacity::translucent();
}

}  // namespace vexil
