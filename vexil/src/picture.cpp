/*
 * Sorts primitives into clusters as they are pushed, builds a picture around a finished list,
 * tells whether its filter leaves anything to see, and sets up a surface that has no content yet.
 * A push turns the instance's kind and primitive flags into cluster bits; those bits and the
 * spatial node pick the cluster, which then grows its bounds. Per-frame state of a new picture,
 * such as its raster configuration, stays at its initial value.
 */
#include "vexil/src/picture.h"

#include <utility>

namespace vexil {

void PrimitiveCluster::push(PrimitiveInstance instance, const geom::LayoutSize& prim_size) {
  const geom::LayoutRect prim_rect{instance.prim_origin, prim_size};
  // An instance 20 wide at x = 10 with a local clip from 0 to 15 adds x = 10 to 15. When the two
  // rectangles do not meet, the zero rectangle stands in.
  const geom::LayoutRect culling_rect =
      prim_rect.intersection(instance.local_clip_rect).value_or(geom::LayoutRect::zero());
  bounding_rect = bounding_rect.union_rect(culling_rect);
  prim_instances.push_back(std::move(instance));
}

void PrimitiveList::push(PrimitiveInstance instance, const geom::LayoutSize& prim_size,
                         SpatialNodeIndex spatial_node_index, api::PrimitiveFlags prim_flags,
                         PrimitiveListPosition position) {
  // The per-frame and slice-break bits are not derived here, so a last cluster that has since
  // gained one no longer matches and a new cluster is started.
  uint32_t flags = 0;
  switch (instance.kind.tag()) {
    case PrimitiveKind::Tag::Picture: flags |= PrimitiveCluster::HOLDS_PICTURE; break;
    case PrimitiveKind::Tag::Backdrop: flags |= PrimitiveCluster::HOLDS_BACKDROP; break;
    case PrimitiveKind::Tag::Clear: flags |= PrimitiveCluster::HOLDS_CLEAR; break;
    default: break;
  }
  if (prim_flags.contains(api::PrimitiveFlags::IS_BACKFACE_VISIBLE))
    flags |= PrimitiveCluster::BACKFACE_SHOWN;
  if (prim_flags.contains(api::PrimitiveFlags::IS_SCROLLBAR_CONTAINER))
    flags |= PrimitiveCluster::SCROLL_BAR_GROUP;
  if (prim_flags.contains(api::PrimitiveFlags::PREFER_COMPOSITOR_SURFACE))
    flags |= PrimitiveCluster::WANTS_OWN_SURFACE;

  PrimitiveCluster fresh{{}, spatial_node_index, geom::LayoutRect::zero(), flags, std::nullopt};
  switch (position) {
    case PrimitiveListPosition::Begin:
      fresh.push(std::move(instance), prim_size);
      // Existing clusters move up by one, so a cluster index taken before this call no longer
      // names the same cluster.
      clusters.insert(clusters.begin(), std::move(fresh));
      return;
    case PrimitiveListPosition::End:
      // The emptiness test has to come first, because back() on an empty vector is undefined.
      if (!clusters.empty() && clusters.back().flags == flags &&
          clusters.back().spatial_node_index == spatial_node_index) {
        clusters.back().push(std::move(instance), prim_size);
        return;
      }
      fresh.push(std::move(instance), prim_size);
      clusters.push_back(std::move(fresh));
      return;
  }
}

void PrimitiveList::extend(PrimitiveList other) {
  if (clusters.empty()) {
    clusters = std::move(other.clusters);
    return;
  }
  // Clusters are not merged across the seam, even when the last one here and the first of `other`
  // have equal nodes and flags.
  for (PrimitiveCluster& cluster : other.clusters) clusters.push_back(std::move(cluster));
}

PicturePrimitive PicturePrimitive::new_image(
    std::optional<PictureCompositeMode> composite_mode_request, PictureContext3D three_d_context,
    std::optional<api::PipelineId> output_pipeline, bool uses_local_clip_rect,
    api::PrimitiveFlags flags, api::RasterSpace raster_space_request, PrimitiveList prim_list,
    SpatialNodeIndex spatial_node_index, std::unique_ptr<TileCacheInstance> tile_cache,
    PictureSettings options) {
  PicturePrimitive pic;
  pic.prim_list = std::move(prim_list);
  pic.composite_mode_request = std::move(composite_mode_request);
  pic.three_d_context = Picture3DContext<SortedPlaneChild>::from(three_d_context);
  pic.tile_cache = std::move(tile_cache);
  pic.raster_space_request = raster_space_request;
  pic.output_pipeline = output_pipeline;
  pic.spatial_node_index = spatial_node_index;
  pic.uses_local_clip_rect = uses_local_clip_rect;
  pic.is_backface_visible = flags.contains(api::PrimitiveFlags::IS_BACKFACE_VISIBLE);
  pic.options = options;
  return pic;
}

bool PicturePrimitive::is_visible() const {
  if (!composite_mode_request) return true;
  const auto* filter = std::get_if<PictureCompositeMode::Filter>(&composite_mode_request->value);
  if (!filter) return true;
  // Written so that NaN counts as invisible.
  if (const auto* opacity = std::get_if<Filter::Opacity>(&filter->filter.value))
    return opacity->value > 0.001f;
  if (const auto* flood = std::get_if<Filter::Flood>(&filter->filter.value))
    return flood->color.a > 0.001f;
  return true;
}

SurfaceInfo SurfaceInfo::new_(SpatialNodeIndex surface_spatial_node,
                              SpatialNodeIndex raster_spatial_node, float inflation_factor,
                              const geom::WorldRect& world_rect, const ClipScrollTree& spatial_tree,
                              float device_pixel_scale) {
  // The mapper leads from the surface to the world, so the world rectangle goes through unmap to
  // reach surface space.
  const auto surface_to_world = SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, surface_spatial_node, world_rect, spatial_tree);
  const geom::PictureRect bounds =
      surface_to_world.unmap(world_rect).value_or(kMaxRect<geom::PicturePixel>);
  // The values follow the member order of SurfaceInfo, where the raster node precedes the surface
  // node. The parameters have them the other way round, and a swap would still compile.
  return SurfaceInfo{
      geom::PictureRect::zero(),
      SpaceMapper<geom::LayoutPixel, geom::PicturePixel>::new_(surface_spatial_node, bounds),
      raster_spatial_node,
      surface_spatial_node,
      std::nullopt,
      inflation_factor,
      device_pixel_scale,
  };
}

}  // namespace vexil
