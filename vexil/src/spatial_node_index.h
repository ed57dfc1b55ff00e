// The index of a node of the spatial tree, and the transform kind that spatial nodes and the
// transform palette share. Kept free of heavy includes so that frame-side records can name a
// spatial node without including the tree.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vexil {

// Index of a node in `ClipScrollTree::spatial_nodes`. A node's parent always has a smaller index.
struct SpatialNodeIndex {
  uint32_t value = 0;

  constexpr bool operator==(const SpatialNodeIndex&) const = default;
  constexpr auto operator<=>(const SpatialNodeIndex&) const = default;

  // Hashed as its one word (base/hash.h finds this member).
  template <typename Hasher>
  constexpr void hash(Hasher& h) const {
    h.write_u64(value);
  }
  template <typename Out>
  void debug_fmt(Out& out) const {
    out.write("SpatialNodeIndex(" + std::to_string(value) + ")");
  }
};

// The root reference frame of the root pipeline.
inline constexpr SpatialNodeIndex kRootSpatialNodeIndex{0};
// The root scroll frame of the root pipeline, the tree's fallback scroll frame.
inline constexpr SpatialNodeIndex kRootScrollNodeIndex{1};

// Whether a transform keeps rectangles axis-aligned (0) or not (1); shaders read the value.
enum class TransformKind : uint32_t { AxisAligned = 0, Complex = 1 };

}  // namespace vexil
