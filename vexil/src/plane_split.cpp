/*
 * Cuts rectangles of a 3D group's members to their clips, carries them into world space as
 * polygons of a shared tree, and later turns the ordered pieces back into local corners for the
 * GPU. The group's members have to be added before the ordering step, which reads the tree as it
 * then stands. The anchor stored with a polygon links the two steps: its cluster index leads back
 * to the spatial node whose inverse transform is needed. Geometry stays in double precision until
 * the corners are narrowed to float for projection.
 */
#include "vexil/src/plane_split.h"

#include <array>
#include <optional>

#include "sunder/src/clip.h"

namespace vexil {

namespace {

using WorldTransform64 = geom::Transform3D<double, geom::LayoutPixel, geom::WorldPixel>;

}  // namespace

bool add_split_plane(PlaneSplitter& splitter, const ClipScrollTree& spatial_tree,
                     SpatialNodeIndex prim_spatial_node, const geom::LayoutRect& member_local_rect,
                     const geom::LayoutRect& combined_local_clip_rect,
                     const geom::WorldRect& world_rect, PlaneSplitAnchor anchor) {
  const WorldMapping world = spatial_tree.get_world_transform(prim_spatial_node);
  const std::optional<geom::LayoutRect> local =
      member_local_rect.intersection(combined_local_clip_rect);
  if (!local) return false;
  const geom::Rect<double, geom::LayoutPixel> local64 = local->to_f64();
  const geom::Rect<double, geom::WorldPixel> world64 = world_rect.to_f64();

  if (world.is_local()) {
    splitter.tree.insert(SplitPolygon::from_rect(local64.cast_unit<geom::WorldPixel>(), anchor));
    return true;
  }
  const WorldTransform64 matrix = world.to_matrix().cast<double>();
  // With a scale of exactly 1 the inverse is just the negated offset, so no matrix has to be
  // inverted and the polygon is not cut by the world rect.
  if (const ScaleOffset* so = world.as_scale_offset(); so && so->scale.x == 1 && so->scale.y == 1) {
    const auto inverse =
        geom::Transform3D<double, geom::WorldPixel, geom::LayoutPixel>::translation(
            -static_cast<double>(so->offset.x), -static_cast<double>(so->offset.y), 0);
    if (std::optional<SplitPolygon> polygon =
            SplitPolygon::from_transformed_rect_with_inverse(local64, matrix, inverse, anchor)) {
      splitter.tree.insert(std::move(*polygon));
    }
    return true;
  }
  sunder::Clipper<double, geom::LayoutPixel, PlaneSplitAnchor> clipper;
  // The pieces come back already mapped into world space.
  if (auto pieces = clipper.clip_transformed(
          sunder::Polygon<double, geom::LayoutPixel, PlaneSplitAnchor>::from_rect(local64, anchor),
          matrix, std::optional(world64))) {
    for (SplitPolygon& piece : *pieces) splitter.tree.insert(std::move(piece));
  }
  // True says that the clipped local rect was not empty. It is returned even when the clipper kept
  // no piece, so it does not promise an insertion.
  return true;
}

void order_split_planes(
    const PlaneSplitter& splitter, const PrimitiveList& prim_list,
    const ClipScrollTree& spatial_tree, GpuCache& gpu_cache,
    absl::FunctionRef<void(PlaneSplitAnchor, SpatialNodeIndex, GpuCacheAddress)> emit) {
  // The view direction (0, 0, 1), negated: the tree yields the far pieces first.
  const SplitPolygon view{{}, sunder::Plane<double, geom::WorldPixel>{{-0.0, -0.0, -1.0}, 0}, {}};
  std::vector<SplitPolygon> ordered;
  splitter.tree.order(view, ordered);

  for (const SplitPolygon& polygon : ordered) {
    const size_t cluster_index = polygon.anchor.cluster_index;
    if (cluster_index >= prim_list.clusters.size()) {
      fatal_index_out_of_bounds(prim_list.clusters.size(), cluster_index);
    }
    const SpatialNodeIndex node = prim_list.clusters[cluster_index].spatial_node_index;
    const std::optional<geom::Transform3D<float, geom::WorldPixel, geom::LayoutPixel>> inverse =
        spatial_tree.get_world_transform(node).to_matrix().inverse();
    if (!inverse) continue;
    std::array<float, 8> corners{};
    bool projected = true;
    for (size_t i = 0; i < 4 && projected; ++i) {
      const auto& p = polygon.points[i];
      const geom::Point3D<float, geom::WorldPixel> narrowed{
          static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
      // A coordinate that is finite as a double can exceed the float range, so the test runs on
      // the narrowed values.
      if (!std::isfinite(narrowed.x) || !std::isfinite(narrowed.y) || !std::isfinite(narrowed.z)) {
        projected = false;
        break;
      }
      const auto h = inverse->transform_point3d_homogeneous(narrowed);
      // Written as a negation so that a NaN w is refused too. Dividing by a negative w would
      // mirror the corner, and by zero would give no point. A corner (20, 10) with w = 2 becomes
      // (10, 5).
      if (!(h.w > 0)) {
        projected = false;
        break;
      }
      corners[2 * i] = h.x / h.w;
      corners[2 * i + 1] = h.y / h.w;
    }
    // A piece that cannot be brought back is not drawn.
    if (!projected) continue;
    // Corners 0 and 1 share the first block, corners 2 and 3 the second, in the polygon's own
    // point order.
    const std::array<GpuBlockData, 2> blocks = {
        GpuBlockData::from(std::array<float, 4>{corners[0], corners[1], corners[2], corners[3]}),
        GpuBlockData::from(std::array<float, 4>{corners[4], corners[5], corners[6], corners[7]})};
    emit(polygon.anchor, node, gpu_cache.push_per_frame_blocks(blocks));
  }
}

}  // namespace vexil
