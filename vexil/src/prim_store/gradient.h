// The frame-side templates of linear and radial gradients: their header blocks, their opacity,
// whether a linear gradient can be drawn once into the render-task cache and stretched, and the
// 130-entry colour table that the gradient shaders sample.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/gradient_key.h"
#include "vexil/src/prim_store/prim_template.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/render_task_id.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// Entries of the colour table: entry 0 serves offsets below 0, entries 1 to 128 the 128 steps of
// [0, 1), entry 129 offsets of 1 and above.
inline constexpr size_t GRADIENT_DATA_SIZE = 130;
inline constexpr size_t GRADIENT_DATA_TABLE_BEGIN = 1;
inline constexpr size_t GRADIENT_DATA_TABLE_END = 129;  // exclusive end of the ramp
inline constexpr size_t GRADIENT_DATA_LAST_STOP = 129;

// Gradients with at most this many stops can be drawn through the render-task cache.
inline constexpr size_t GRADIENT_FP_STOPS = 4;

// One entry of the colour table: the premultiplied colours at the start and end of its step.
struct GradientDataEntry {
  api::PremultipliedColorF start_color;
  api::PremultipliedColorF end_color;

  bool operator==(const GradientDataEntry&) const = default;
};

using GradientColorTable = std::array<GradientDataEntry, GRADIENT_DATA_SIZE>;

struct GradientGpuBlockBuilder {
  // The table of `stops` (in list order); with `reverse_stops` the first stop fills the top of
  // the table and the ramp runs downwards. Missing stops, or stops that end short of the table's
  // end, are logged and leave white entries.
  static GradientColorTable table(bool reverse_stops, std::span<const api::GradientStop> stops);
  // Pushes the table as 260 blocks: each entry's start colour, then its end colour.
  static void build(bool reverse_stops, GpuDataRequest& request,
                    std::span<const api::GradientStop> stops);
};

struct LinearGradientTemplate {
  PrimTemplateCommonData common;
  api::ExtendMode extend_mode = api::ExtendMode::Clamp;
  geom::LayoutPoint start_point;
  geom::LayoutPoint end_point;
  geom::LayoutSize stretch_size;
  geom::LayoutSize tile_spacing;
  std::vector<api::GradientStop> stops;
  // From the nine-patch of a bordered gradient; empty otherwise.
  std::vector<BrushSegment> brush_segments;
  // Opaque when every stop is.
  PrimitiveOpacity stops_opacity;
  bool reverse_stops = false;
  GpuCacheHandle stops_handle;  // the colour table
  // Axis-aligned, clamped, at most four stops without hard stops, covering the primitive.
  bool supports_caching = false;
  // The last request of the cached strip, which depends on the template alone.
  RenderTaskCacheHint cache_hint;

  // A gradient whose start and end points coincide is kept as a gradient of its last stop's
  // colour alone, along an arbitrary unit direction, so that its offsets stay finite.
  static LinearGradientTemplate from(const LinearGradientKey& key);

  // Writes the header and the colour table when the GPU cache asks, then sets the opacity.
  void update(GpuCache& gpu_cache);

  // The two blocks that open the header (and each repeated tile's data).
  void write_tile_blocks(GpuDataRequest& request) const;
  // Whether one stretch plus spacing covers the primitive on both axes.
  bool stretch_covers_primitive() const;
};

struct RadialGradientTemplate {
  PrimTemplateCommonData common;
  api::ExtendMode extend_mode = api::ExtendMode::Clamp;
  geom::LayoutPoint center;
  RadialGradientParams params;
  geom::LayoutSize stretch_size;
  geom::LayoutSize tile_spacing;
  std::vector<BrushSegment> brush_segments;
  std::vector<api::GradientStop> stops;
  GpuCacheHandle stops_handle;

  static RadialGradientTemplate from(const RadialGradientKey& key);

  // Writes the header and the colour table when the GPU cache asks; always translucent.
  void update(GpuCache& gpu_cache);

  void write_tile_blocks(GpuDataRequest& request) const;
};

}  // namespace vexil
