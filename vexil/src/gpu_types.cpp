/*
 * Builds the transform palette and packs what batching knows of a primitive into the integers and
 * floats that shaders read. A palette starts with one identity entry per spatial node;
 * `set_transform` then fills those entries, and `get_id` appends relative transforms as they are
 * asked for. An id carries the kind recorded at that moment, so world transforms must be set
 * before ids are taken. The remaining functions keep no state beyond the header lists: they turn
 * addresses, opacities and flags into words, or push an image's blocks to a GPU-cache request.
 */
#include "vexil/src/gpu_types.h"

#include "base/fatal.h"
#include "base/numeric.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_cache.h"

#include <cmath>

namespace vexil {

// Perspective is tested against exact zero, the 2×2 entries against the tolerance. A 45° rotation
// has four entries near 0.707 and is complex; a quarter turn has large m12 and m21 only, which
// share neither row nor column, so it stays axis-aligned.
TransformKind transform_kind_of(const geom::Transform3D<float>& m) {
  if (m.m14 != 0.0f || m.m24 != 0.0f) return TransformKind::Complex;
  // A computed quarter turn leaves tiny residues where zeros belong; without the tolerance they
  // would make it complex.
  auto big = [](float v) { return std::abs(v) > kTransformEpsilon; };
  const bool complex = (big(m.m11) && big(m.m12)) || (big(m.m21) && big(m.m22)) ||
                       (big(m.m11) && big(m.m21)) || (big(m.m12) && big(m.m22));
  return complex ? TransformKind::Complex : TransformKind::AxisAligned;
}

uint32_t register_transform(std::vector<TransformKind>& metadata,
                            std::vector<TransformData>& transforms, std::optional<uint32_t> index,
                            const geom::Transform3D<float>& transform) {
  const TransformData data{transform, transform.inverse().value_or(geom::Transform3D<float>{})};
  const TransformKind kind = transform_kind_of(transform);
  if (index) {
    // `metadata` is written below without a check of its own, relying on the two lists having
    // equal length.
    if (*index >= transforms.size()) {
      fatalf("index out of bounds: the len is {} but the index is {}", transforms.size(), *index);
    }
    transforms[*index] = data;
    metadata[*index] = kind;
    return *index;
  }
  transforms.push_back(data);
  metadata.push_back(kind);
  return static_cast<uint32_t>(transforms.size() - 1);
}

TransformPalette::TransformPalette(size_t count)
    : transforms(count, TransformData{}), metadata(count, TransformKind::AxisAligned) {}

void TransformPalette::set_transform(SpatialNodeIndex index,
                                     const geom::Transform3D<float>& transform) {
  if (index != kRootSpatialNodeIndex) {
    register_transform(metadata, transforms, index.value, transform);
    return;
  }
  const bool identity = transform == geom::Transform3D<float>{};
  // A `root_index` of 0 means the root has no entry of its own. An identity then needs none, since
  // entry 0 already serves. With 10 nodes and nothing appended yet, a panned root gets entry 10.
  if (root_index == 0) {
    if (!identity) root_index = register_transform(metadata, transforms, std::nullopt, transform);
    return;
  }
  // Once the root has its own entry it is overwritten in place, even by the identity, so
  // `root_index` stays stable and entry 0 is untouched.
  register_transform(metadata, transforms, root_index, transform);
}

TransformId TransformPalette::get_id(SpatialNodeIndex from_index, SpatialNodeIndex to_index,
                                     const ClipScrollTree& tree) {
  uint32_t index = 0;
  if (to_index == kRootSpatialNodeIndex) {
    index = from_index == kRootSpatialNodeIndex ? root_index : from_index.value;
  } else if (from_index != to_index) {
    // One lookup both finds and reserves the pair. The 0 is a placeholder replaced just below;
    // `register_transform` touches the two lists but not the map, so `slot` stays valid. A later
    // call for the same pair reuses the entry without asking the tree again.
    auto [slot, inserted] = map.try_emplace(std::pair{from_index, to_index}, 0);
    if (inserted) {
      const geom::LayoutTransform m = tree.get_relative_transform(from_index, to_index).to_matrix();
      slot->second = register_transform(metadata, transforms, std::nullopt,
                                        m.cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
    }
    index = slot->second;
  }
  // Node indices reach this point unchecked, so this guards the read of `metadata` below.
  if (index >= metadata.size()) {
    fatalf("index out of bounds: the len is {} but the index is {}", metadata.size(), index);
  }
  // The id keeps 24 bits of index; a palette this large would alias entries.
  if (index > TransformId::kIndexMask) {
    fatalf("transform palette index {} does not fit in a transform id", index);
  }
  return TransformId::new_(index, metadata[index]);
}

TransformPalette build_transform_palette(const ClipScrollTree& tree) {
  TransformPalette palette(tree.spatial_nodes.size());
  for (uint32_t i = 0; i < tree.spatial_nodes.size(); ++i) {
    const SpatialNodeIndex index{i};
    // The world mapping of the content: the identity for an unpanned root, the scale-offset in
    // the root system (the pan included), otherwise the scale-offset followed by the coordinate
    // system's world transform.
    const geom::LayoutToWorldTransform m =
        tree.get_world_transform_impl(index, TransformScroll::Scrolled).to_matrix();
    palette.set_transform(index, m.cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
  }
  return palette;
}

// ---------------------------------------------------------------------------------------------
// Primitive headers and instances.

namespace instance_words {

void picture_task_address_too_large(uint16_t value) {
  fatalf("bug: picture task address {} does not fit in 15 bits", value);
}

void resource_address_too_large(uint32_t value) {
  fatalf("bug: resource address {:#x} does not fit in 24 bits", value);
}

}  // namespace instance_words

namespace {

using instance_words::word;

// The invalid address passes through as 0x400FBFF, which header words can hold; the 24-bit
// resource field of an instance cannot.
int32_t address_word(GpuCacheAddress address) { return word(address.as_int()); }

}  // namespace

PrimitiveHeaderIndex PrimitiveHeaders::push(const PrimitiveHeader& header, int32_t z,
                                            const PrimitiveUserData& user_data) {
  // Taken before either list grows, so it names the header about to be appended in both.
  const PrimitiveHeaderIndex index{static_cast<int32_t>(headers_float.size())};
  headers_float.push_back({header.local_rect, header.local_clip_rect});
  headers_int.push_back({
      .z = z,
      .specific_prim_address = address_word(header.specific_prim_address),
      .transform_id = word(header.transform_id.value),
      .unused = 0,
      .user_data = user_data,
  });
  return index;
}

// The task index has a whole word here, unlike in brush instances; the clip task travels in the
// header's user data instead.
PrimitiveInstanceData SplitCompositeInstance::to_instance() const {
  return {{prim_header_address.value, address_word(polygons_address), z,
           static_cast<int32_t>(render_task_index.value)}};
}

// ---------------------------------------------------------------------------------------------
// Header user data.

int32_t opacity_user_data(float opacity) {
  // Not clamped to 0–1. An opacity of 0.5 gives 32767.5, which rounds to 32768; 1.0 gives 65535.
  return saturating_f32_to_i32(std::round(opacity * 65535.0f));
}

int32_t filter_amount_user_data(float amount) { return saturating_f32_to_i32(amount * 65536.0f); }

PrimitiveUserData brush_solid_user_data(float opacity) {
  return {opacity_user_data(opacity), 0, 0, 0};
}

PrimitiveUserData brush_image_user_data(ColorMode color_mode, ShaderAlphaType alpha_type,
                                        ShaderRasterSpace raster_space, float opacity) {
  // The alpha type starts at bit 16: IMAGE (9) with premultiplied alpha (1) packs to 0x10009.
  return {word(static_cast<uint32_t>(color_mode) | static_cast<uint32_t>(alpha_type) << 16),
          static_cast<int32_t>(raster_space), opacity_user_data(opacity), 0};
}

PrimitiveUserData brush_blend_user_data(GpuCacheAddress source_uv_rect, BrushBlendFilter filter,
                                        std::array<TransferFunctionCode, 4> transfer_functions,
                                        int32_t amount) {
  uint32_t op = static_cast<uint32_t>(filter);
  // Red in the top nibble, alpha in the lowest of the four.
  for (size_t i = 0; i < transfer_functions.size(); ++i) {
    // The shifts are 28, 24, 20 and 16. COMPONENT_TRANSFER (11) with a TABLE red, GAMMA alpha and
    // identity elsewhere gives 0x1004000B. Codes are merged whatever the filter is, so IDENTITY is
    // what leaves these bits clear.
    op |= (static_cast<uint32_t>(transfer_functions[i]) & 0xf) << (28 - 4 * i);
  }
  return {address_word(source_uv_rect), word(op), amount, 0};
}

PrimitiveUserData brush_opacity_user_data(GpuCacheAddress source_uv_rect, float opacity) {
  // Full opacity is 65536 on this scale, not the 65535 of `opacity_user_data`.
  return {address_word(source_uv_rect), filter_amount_user_data(opacity), 0, 0};
}

PrimitiveUserData brush_mix_blend_user_data(uint8_t mix_blend_mode, RenderTaskAddress backdrop,
                                            RenderTaskAddress source) {
  return {mix_blend_mode, backdrop.value, source.value, 0};
}

PrimitiveUserData brush_gradient_user_data(GpuCacheAddress color_stops) {
  return {address_word(color_stops), 0, 0, 0};
}

PrimitiveUserData brush_yuv_image_user_data(std::span<const GpuCacheAddress> plane_uv_rects) {
  // The array has room for four values, but the fourth is not a plane and stays 0.
  if (plane_uv_rects.size() > 3) {
    fatalf("bug: a YUV image has at most 3 planes, not {}", plane_uv_rects.size());
  }
  PrimitiveUserData data{};
  for (size_t i = 0; i < plane_uv_rects.size(); ++i) data[i] = address_word(plane_uv_rects[i]);
  return data;
}

PrimitiveUserData text_run_user_data(geom::LayoutVector snapped_offset, float raster_scale) {
  // Truncation goes toward zero: 1.5 becomes 384, and -0.3 becomes -76 rather than -77.
  return {saturating_f32_to_i32(snapped_offset.x * 256.0f),
          saturating_f32_to_i32(snapped_offset.y * 256.0f),
          saturating_f32_to_i32(std::round(raster_scale * 65535.0f)), 0};
}

PrimitiveUserData split_composite_user_data(GpuCacheAddress uv_rect, bool is_raster_root,
                                            RenderTaskAddress clip_task) {
  return {address_word(uv_rect), is_raster_root ? 1 : 0, 0, clip_task.value};
}

// ---------------------------------------------------------------------------------------------
// Image sources.

void ImageSource::write_gpu_blocks(GpuDataRequest& request) const {
  request.push(std::array<float, 4>{p0.x, p0.y, p1.x, p1.y});
  request.push(std::array<float, 4>{texture_layer, user_data[0], user_data[1], user_data[2]});
  // A plain rect ends after two blocks; a quad makes six, so the blocks requested depend on the
  // layout.
  if (const auto* quad = std::get_if<UvLayout::Quad>(&uv_rect_kind.value)) {
    for (const geom::HomogeneousVector<float>& corner :
         {quad->top_left, quad->top_right, quad->bottom_left, quad->bottom_right}) {
      request.push(std::array<float, 4>{corner.x, corner.y, corner.z, corner.w});
    }
  }
}

}  // namespace vexil
