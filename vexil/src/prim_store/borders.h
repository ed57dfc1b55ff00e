// The frame-side templates of normal borders ("Interned normal borders") and image borders
// ("Interned image borders"): their brush segments, made once when the template is made, and
// the GPU data that the brush shaders read for them.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "vexil/src/border.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/prim_template.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/render_task_id.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"

namespace vexil {

struct NormalBorderData {
  std::vector<BrushSegment> brush_segments;
  // One per brush segment, in the same order.
  std::vector<BorderSegmentDescriptor> border_segments;
  // Colours as `ColorF`, radii in layout pixels, narrow groove and ridge sides made solid.
  api::NormalBorder border;
  api::LayoutSideOffsets widths;
  // The render-task cache entries of the first segments' drawings at the last frame's sizes.
  std::array<RenderTaskCacheHint, 8> segment_task_hints{};

  // Writes two white blocks, the primitive size and each segment's rect and extra data when the
  // cache asks for them. A border is never known to be opaque.
  void update(PrimTemplateCommonData& common, GpuCache& gpu_cache) const;
};

struct NormalBorderTemplate {
  PrimTemplateCommonData common;
  NormalBorderData kind;

  static NormalBorderTemplate from(NormalBorderKey key);
};

struct ImageBorderData {
  ImageRequest request;
  std::vector<BrushSegment> brush_segments;  // nine-patch segments

  // The same layout as a normal border's. Opaque as the image's descriptor says; an image that
  // has no template (`image_descriptor` null) is taken as opaque.
  void update(PrimTemplateCommonData& common, GpuCache& gpu_cache,
              const api::ImageDescriptor* image_descriptor) const;
};

struct ImageBorderTemplate {
  PrimTemplateCommonData common;
  ImageBorderData kind;

  static ImageBorderTemplate from(ImageBorderKey key);
};

}  // namespace vexil
