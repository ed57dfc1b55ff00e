// Records that the frame hands to the shaders. The transform palette is the frame's table of 4×4
// transforms, uploaded as the transform-palette texture: one entry per spatial node with the
// node's transform to the root, plus entries appended on demand for transforms between two nodes.
// Primitives name an entry by a `TransformId`, which also tells the shaders whether the transform
// keeps rectangles axis-aligned.
#pragma once

#include "base/hash.h"
#include "geom/transform.h"
#include "vexil/src/spatial_node_index.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vexil {

struct ClipScrollTree;

// One palette entry: the matrix and its inverse, 32 floats, each in the order m11, m12, m13, m14,
// m21, …, m44. Shaders read it as `Transform` { `m`, `inv_m` }, eight texels.
struct TransformData {
  geom::Transform3D<float> transform;
  geom::Transform3D<float> inv_transform;

  bool operator==(const TransformData&) const = default;
};
static_assert(sizeof(TransformData) == 32 * sizeof(float));

// Texels per palette entry.
inline constexpr uint32_t VECS_PER_TRANSFORM = 8;

// Entry index in the low 24 bits, transform kind from bit 24 up.
struct TransformId {
  uint32_t value = 0;

  static constexpr uint32_t kIndexMask = 0x00ffffff;
  static constexpr uint32_t kKindShift = 24;

  static constexpr TransformId identity() { return TransformId{0}; }
  static constexpr TransformId new_(uint32_t index, TransformKind kind) {
    return TransformId{index | (static_cast<uint32_t>(kind) << kKindShift)};
  }
  constexpr uint32_t index() const { return value & kIndexMask; }
  constexpr bool is_axis_aligned() const { return (value >> kKindShift) == 0; }

  constexpr bool operator==(const TransformId&) const = default;
};

// Complex when the matrix has perspective in x or y (m14 or m24 non-zero), or when two entries of
// its upper-left 2×2 that share a row or a column both exceed 2^-12 in magnitude (a rotation or a
// skew); axis-aligned otherwise, which keeps scales, translations and quarter turns.
TransformKind transform_kind_of(const geom::Transform3D<float>& m);

// Stores `transform` with its inverse (the identity when it is singular) and its kind: over the
// entry at `index` when one is given (fatal when it lies outside the lists), appended otherwise.
// Returns the entry's index.
uint32_t register_transform(std::vector<TransformKind>& metadata,
                            std::vector<TransformData>& transforms, std::optional<uint32_t> index,
                            const geom::Transform3D<float>& transform);

struct TransformPalette {
  // Only this list goes into the frame.
  std::vector<TransformData> transforms;
  // The kind of each entry, parallel to `transforms`.
  std::vector<TransformKind> metadata;
  // Entries appended this frame for transforms between two nodes, by (from, to).
  HashMap<std::pair<SpatialNodeIndex, SpatialNodeIndex>, uint32_t> map;

  // One identity entry per spatial node.
  explicit TransformPalette(size_t count);

  // Stores the transform from `index` to the root in the node's own entry.
  void set_transform(SpatialNodeIndex index, const geom::Transform3D<float>& transform);

  // The entry for mapping `from_index`'s space into `to_index`'s: the node's own entry when
  // `to_index` is the root, the identity when the two are equal, otherwise an entry appended once
  // per pair from the spatial tree's relative transform.
  TransformId get_id(SpatialNodeIndex from_index, SpatialNodeIndex to_index,
                     const ClipScrollTree& tree);
};

// The palette of a frame: for each node of the (updated) tree, its content transform to the root.
TransformPalette build_transform_palette(const ClipScrollTree& tree);

}  // namespace vexil
