/*
 * Turns interned border keys into templates and writes their GPU blocks. Each `from` computes the
 * brush segments once from the key's size, and the `update` methods later read those stored
 * segments without rebuilding them. Both border kinds share one block writer, so their data has
 * the same layout; they differ in how segments are made and opacity is decided.
 */
#include "vexil/src/prim_store/borders.h"

#include <span>
#include <utility>

namespace vexil {

namespace {

api::BorderSide side_from(const BorderSideAu& side) {
  return {api::ColorF::from(side.color), side.style};
}

// Two white blocks, the primitive size, then each segment's local rect and extra data.
void write_segment_blocks(GpuCache& gpu_cache, GpuCacheHandle& handle, api::LayoutSize prim_size,
                          std::span<const BrushSegment> segments) {
  // An empty request means there is nothing to write, so the segments are not walked.
  std::optional<GpuDataRequest> request = gpu_cache.request(handle);
  if (!request) return;
  request->push(api::ColorF::WHITE);
  request->push(api::ColorF::WHITE);
  request->push(std::array<float, 4>{prim_size.width, prim_size.height, 0, 0});
  // Segment i starts at push 3 + 2 * i, counting from zero: segment 2 has its rect at push 7 and
  // its extra data at push 8.
  for (const BrushSegment& segment : segments) {
    request->push(segment.rect);
    request->push(segment.shader_data);
  }
}

}  // namespace

void NormalBorderData::update(PrimTemplateCommonData& common, GpuCache& gpu_cache) const {
  write_segment_blocks(gpu_cache, common.gpu_cache_handle, common.prim_size, brush_segments);
  // Set on every call, even when the block writer returned early.
  common.opacity = PrimitiveOpacity::translucent();
}

NormalBorderTemplate NormalBorderTemplate::from(NormalBorderKey key) {
  const NormalBorderAu& b = key.kind.border;
  NormalBorderData data;
  data.border =
      api::NormalBorder{side_from(b.left),   side_from(b.right),          side_from(b.top),
                        side_from(b.bottom), b.radius.to_border_radius(), b.do_aa};
  data.widths = api::AuHelpers::from_au(key.kind.widths);
  // Must precede segment creation, which reads the adjusted sides and fills both lists in matching
  // order.
  normalize_border_sides(data.border, data.widths);
  create_border_segments(key.common.prim_size, data.border, data.widths, data.brush_segments,
                         data.border_segments);
  return {PrimTemplateCommonData::with_key_common(key.common), std::move(data)};
}

void ImageBorderData::update(PrimTemplateCommonData& common, GpuCache& gpu_cache,
                             const api::ImageDescriptor* image_descriptor) const {
  write_segment_blocks(gpu_cache, common.gpu_cache_handle, common.prim_size, brush_segments);
  common.opacity = PrimitiveOpacity{image_descriptor ? image_descriptor->is_opaque() : true};
}

ImageBorderTemplate ImageBorderTemplate::from(ImageBorderKey key) {
  return {PrimTemplateCommonData::with_key_common(key.common),
          ImageBorderData{key.kind.request,
                          create_nine_patch_segments(key.kind.nine_patch, key.common.prim_size)}};
}

}  // namespace vexil
