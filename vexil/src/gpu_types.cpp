#include "vexil/src/gpu_types.h"

#include "base/fatal.h"
#include "vexil/src/clip_scroll_tree.h"

#include <cmath>

namespace vexil {

TransformKind transform_kind_of(const geom::Transform3D<float>& m) {
  if (m.m14 != 0.0f || m.m24 != 0.0f) return TransformKind::Complex;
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
  register_transform(metadata, transforms, index.value, transform);
}

TransformId TransformPalette::get_id(SpatialNodeIndex from_index, SpatialNodeIndex to_index,
                                     const ClipScrollTree& tree) {
  uint32_t index = 0;
  if (to_index == kRootSpatialNodeIndex) {
    index = from_index.value;
  } else if (from_index != to_index) {
    auto [slot, inserted] = map.try_emplace(std::pair{from_index, to_index}, 0);
    if (inserted) {
      const geom::LayoutTransform m = tree.get_relative_transform(from_index, to_index).to_matrix();
      slot->second = register_transform(metadata, transforms, std::nullopt,
                                        m.cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
    }
    index = slot->second;
  }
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
    // The world mapping of the content is exactly the transform to the root: the identity for an
    // unpanned root, the scale-offset in the root system, otherwise the scale-offset followed by
    // the coordinate system's world transform.
    const geom::LayoutToWorldTransform m =
        tree.get_world_transform_impl(index, TransformScroll::Scrolled).to_matrix();
    palette.set_transform(index, m.cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
  }
  return palette;
}

}  // namespace vexil
