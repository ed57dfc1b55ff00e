#include "vexil/src/picture_update.h"

#include <cmath>
#include <optional>
#include <utility>

#include "base/fatal.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/scene.h"
#include "vexil/src/space.h"

namespace vexil {

namespace {

// Projective terms this close to those of an affine matrix do not count as perspective.
constexpr float kPerspectiveEpsilon = 1.0f / 4096.0f;

PicturePrimitive& picture_at(std::vector<PicturePrimitive>& pictures, PictureIndex index) {
  if (index.value >= pictures.size()) fatal_index_out_of_bounds(pictures.size(), index.value);
  return pictures[index.value];
}

// The child picture of an instance of a picture cluster.
PictureIndex child_picture(const PrimitiveInstance& instance) {
  const auto* pic = instance.kind.get<PrimitiveKind::Picture>();
  if (!pic) fatal("bug: a picture cluster holds a primitive that is not a picture");
  return pic->pic_index;
}

bool has_perspective(const geom::LayoutTransform& m) {
  return std::abs(m.m14) > kPerspectiveEpsilon || std::abs(m.m24) > kPerspectiveEpsilon ||
         std::abs(m.m34) > kPerspectiveEpsilon || std::abs(m.m44 - 1.0f) > kPerspectiveEpsilon;
}

// The mode the picture draws with this frame: none for pass-through, for a filter that changes
// nothing, and for a picture-cache slice while picture caching is off.
std::optional<PictureCompositeMode> actual_composite_mode(const PicturePrimitive& pic,
                                                          bool picture_caching_is_enabled) {
  const std::optional<PictureCompositeMode>& request = pic.composite_mode_request;
  if (!request) return std::nullopt;
  if (const auto* filter = std::get_if<PictureCompositeMode::Filter>(&request->value)) {
    if (filter->filter.is_noop()) return std::nullopt;
  }
  if (std::holds_alternative<PictureCompositeMode::TileCache>(request->value) &&
      !picture_caching_is_enabled) {
    return std::nullopt;
  }
  return request;
}

// How far (surface units) content beyond the surface's clip still reaches into it: the blur reach
// of a blur filter or of an SVG graph's widest blur node, when the picture allows inflation.
float inflation_factor(const PictureCompositeMode& mode, const PicturePrimitive& pic) {
  if (!pic.options.allow_inflation) return 0;
  if (const auto* filter = std::get_if<PictureCompositeMode::Filter>(&mode.value)) {
    if (const auto* blur = std::get_if<Filter::Blur>(&filter->filter.value))
      return blur->radius * 3.0f;
    return 0;
  }
  if (const auto* svg = std::get_if<PictureCompositeMode::SvgFilter>(&mode.value)) {
    float radius = 0;  // a NaN radius never wins
    for (const api::FilterPrimitive& node : svg->primitives) {
      const auto* blur = std::get_if<api::FilterPrimitiveKind::Blur>(&node.kind.value);
      if (blur && blur->radius > radius) radius = blur->radius;
    }
    return radius * 3.0f;
  }
  return 0;
}

// An SVG graph is always its own raster root; other modes are under a perspective relation to
// the parent's raster node.
bool establishes_raster_root(const PictureCompositeMode& mode, SpatialNodeIndex node,
                             SpatialNodeIndex parent_raster_node, const ClipScrollTree& tree) {
  if (std::holds_alternative<PictureCompositeMode::SvgFilter>(mode.value)) return true;
  const LayoutMapping relation = tree.get_relative_transform(node, parent_raster_node);
  const geom::LayoutTransform* m = relation.as_transform();
  return m && has_perspective(*m);
}

// The drawn rectangle of a picture with drop shadows: its content and each shadow's copy of it.
geom::PictureRect with_shadow_offsets(const PictureCompositeMode& mode,
                                      const geom::PictureRect& rect) {
  const auto* filter = std::get_if<PictureCompositeMode::Filter>(&mode.value);
  if (!filter) return rect;
  const auto* shadows = std::get_if<Filter::DropShadows>(&filter->filter.value);
  if (!shadows) return rect;
  geom::PictureRect result = rect;
  for (const api::Shadow& shadow : shadows->shadows)
    result = result.union_rect(rect.translate({shadow.offset.x, shadow.offset.y}));
  return result;
}

// The backdrop's border rectangle, brought from the backdrop's own node through world space into
// the cluster's space; the zero rectangle where either mapping fails.
geom::LayoutRect place_backdrop(const Backdrop& backdrop,
                                const SpaceMapper<geom::LayoutPixel, geom::WorldPixel>& cluster,
                                const ClipScrollTree& tree) {
  const auto own = SpaceMapper<geom::LayoutPixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, backdrop.spatial_node_index, kMaxRect<geom::WorldPixel>, tree);
  const geom::WorldRect world = own.map(backdrop.border_rect).value_or(geom::WorldRect::zero());
  return cluster.unmap(world).value_or(geom::LayoutRect::zero());
}

void fix_up_backdrops(PrimitiveCluster& cluster, DataStores& data_stores,
                      const ClipScrollTree& tree) {
  const auto cluster_mapper = SpaceMapper<geom::LayoutPixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, cluster.spatial_node_index, kMaxRect<geom::WorldPixel>, tree);
  for (PrimitiveInstance& instance : cluster.prim_instances) {
    const auto* backdrop = instance.kind.get<PrimitiveKind::Backdrop>();
    if (!backdrop) fatal("BUG: unexpected deferred primitive kind for cluster updates");
    BackdropTemplate& data = data_stores.backdrop[backdrop->data_handle];
    const geom::LayoutRect rect = place_backdrop(data.kind, cluster_mapper, tree);
    instance.prim_origin = rect.origin;
    data.common.prim_size = rect.size;
    instance.local_clip_rect = rect;
    cluster.bounding_rect = cluster.bounding_rect.union_rect(rect);
  }
}

// A turned picture's content must not be drawn from an earlier frame's decisions: its clusters
// are hidden and no picture below keeps a raster configuration, whose surface index would name a
// surface of an earlier frame.
void drop_frame_state(std::vector<PicturePrimitive>& pictures, PictureIndex index) {
  PicturePrimitive& pic = picture_at(pictures, index);
  pic.raster_config.reset();
  for (PrimitiveCluster& cluster : pic.prim_list.clusters) {
    cluster.flags &= ~PrimitiveCluster::SHOWN_THIS_FRAME;
    if (!(cluster.flags & PrimitiveCluster::HOLDS_PICTURE)) continue;
    for (const PrimitiveInstance& instance : cluster.prim_instances)
      drop_frame_state(pictures, child_picture(instance));
  }
}

}  // namespace

PictureUpdateState::PictureUpdateState(std::vector<SurfaceInfo>& surfaces,
                                       bool picture_caching_is_enabled)
    : surfaces_(surfaces),
      surface_stack_{kRootSurfaceIndex},
      picture_caching_is_enabled_(picture_caching_is_enabled) {}

void PictureUpdateState::update_all(std::vector<SurfaceInfo>& surfaces, PictureIndex root,
                                    std::vector<PicturePrimitive>& pictures,
                                    const PictureUpdateContext& ctx, DataStores& data_stores,
                                    bool picture_caching_is_enabled) {
  PictureUpdateState state(surfaces, picture_caching_is_enabled);
  state.update(root, pictures, ctx, data_stores);
  if (!state.raster_roots_done_) state.assign_raster_roots(root, pictures, kRootSpatialNodeIndex);
}

SurfaceInfo& PictureUpdateState::surface(SurfaceIndex index) {
  if (index.value >= surfaces_.size()) fatal_index_out_of_bounds(surfaces_.size(), index.value);
  return surfaces_[index.value];
}

SurfaceInfo& PictureUpdateState::current_surface() {
  if (surface_stack_.empty()) fatal("bug: the surface stack is empty");
  return surface(surface_stack_.back());
}

SurfaceIndex PictureUpdateState::pop_surface() {
  if (surface_stack_.empty()) fatal("bug: the surface stack is empty");
  const SurfaceIndex top = surface_stack_.back();
  surface_stack_.pop_back();
  return top;
}

void PictureUpdateState::update(PictureIndex pic_index, std::vector<PicturePrimitive>& pictures,
                                const PictureUpdateContext& ctx, DataStores& data_stores) {
  const ClipScrollTree& tree = ctx.spatial_tree;
  {
    PicturePrimitive& pic = picture_at(pictures, pic_index);
    pic.raster_config.reset();
    pic.walked_this_frame = false;

    if (pic.composite_mode_request) {
      if (auto* filter =
              std::get_if<PictureCompositeMode::Filter>(&pic.composite_mode_request->value)) {
        if (auto* opacity = std::get_if<Filter::Opacity>(&filter->filter.value))
          opacity->value = ctx.scene_properties.resolve_float(opacity->binding);
      }
    }
    if (!pic.is_visible()) return;

    if (!pic.is_backface_visible && pic.three_d_context.is_out() &&
        tree.get_local_visible_face(pic.spatial_node_index) == VisibleFace::Back) {
      drop_frame_state(pictures, pic_index);
      return;
    }
    pic.walked_this_frame = true;
    // The root picture is drawn by the root task straight into the framebuffer, which isolates
    // it already: a blit surface of its own would never be composited, and the blends under it
    // would read their source and backdrop from the wrong pass.
    const bool is_root = picture_stack_.empty();
    picture_stack_.push_back(pic.spatial_node_index);

    std::optional<PictureCompositeMode> mode =
        actual_composite_mode(pic, picture_caching_is_enabled_);
    if (is_root && mode && std::holds_alternative<PictureCompositeMode::Blit>(mode->value)) {
      mode.reset();
    }
    if (mode) {
      const SpatialNodeIndex parent_raster_node = current_surface().raster_node;
      const float inflation = inflation_factor(*mode, pic);
      const bool raster_root =
          establishes_raster_root(*mode, pic.spatial_node_index, parent_raster_node, tree);
      const SurfaceIndex index{surfaces_.size()};
      surfaces_.push_back(SurfaceInfo::new_(
          pic.spatial_node_index, raster_root ? pic.spatial_node_index : parent_raster_node,
          inflation, ctx.global_screen_world_rect, tree, ctx.global_device_pixel_scale));
      surface_stack_.push_back(index);
      pic.raster_config = RasterConfig{std::move(*mode), index, raster_root};
    }
  }

  // The children are walked while this picture holds an empty list.
  PrimitiveList prim_list = std::exchange(picture_at(pictures, pic_index).prim_list, {});
  for (const PrimitiveCluster& cluster : prim_list.clusters) {
    if (!(cluster.flags & PrimitiveCluster::HOLDS_PICTURE)) continue;
    for (const PrimitiveInstance& instance : cluster.prim_instances)
      update(child_picture(instance), pictures, ctx, data_stores);
  }
  PicturePrimitive& pic = picture_at(pictures, pic_index);
  pic.prim_list = std::move(prim_list);
  picture_stack_.pop_back();

  const Picture3DContext<SortedPlaneChild>::In* in_3d = pic.three_d_context.as_in();
  for (PrimitiveCluster& cluster : pic.prim_list.clusters) {
    cluster.flags &= ~PrimitiveCluster::SHOWN_THIS_FRAME;
    if (!(cluster.flags & PrimitiveCluster::BACKFACE_SHOWN) && in_3d) {
      const LayoutMapping relation =
          tree.get_relative_transform(cluster.spatial_node_index, in_3d->ancestor_index);
      const geom::LayoutTransform* m = relation.as_transform();
      if (m && m->is_backface_visible()) continue;
    }
    if (!tree.node(cluster.spatial_node_index).invertible) continue;
    if (cluster.flags & PrimitiveCluster::HOLDS_BACKDROP)
      fix_up_backdrops(cluster, data_stores, tree);

    SurfaceInfo& target = current_surface();
    target.local_to_surface.set_target_spatial_node(cluster.spatial_node_index, tree);
    cluster.flags |= PrimitiveCluster::SHOWN_THIS_FRAME;
    if (std::optional<geom::PictureRect> r = target.local_to_surface.map(cluster.bounding_rect))
      target.rect = target.rect.union_rect(*r);
  }

  if (!pic.raster_config) return;
  RasterConfig& config = *pic.raster_config;
  {
    SurfaceInfo& own = surface(config.surface_index);
    if (pic.options.allow_inflation) {
      own.rect = config.composite_mode.inflate_picture_rect(own.rect, own.inflation_factor);
      SpaceSnapper snapper = SpaceSnapper::new_(own.raster_node, own.device_pixel_scale);
      snapper.set_target_spatial_node(pic.spatial_node_index, tree);
      own.rect = snapper.snap_rect(own.rect.cast_unit<geom::LayoutPixel>())
                     .cast_unit<geom::PicturePixel>();
    }
  }
  const SurfaceIndex popped = pop_surface();
  if (popped != config.surface_index) fatal("bug: the surface stack is out of order");
  geom::PictureRect rect = surface(popped).rect;
  if (config.is_raster_root &&
      (rect.width() > kMaxRasterRootSize || rect.height() > kMaxRasterRootSize)) {
    config.is_raster_root = false;
    raster_roots_done_ = false;
  }
  pic.rough_local_rect = rect.cast_unit<geom::LayoutPixel>();
  pic.exact_local_rect = pic.rough_local_rect;
  rect = with_shadow_offsets(config.composite_mode, rect);

  SurfaceInfo& parent = current_surface();
  parent.local_to_surface.set_target_spatial_node(pic.spatial_node_index, tree);
  if (std::optional<geom::PictureRect> r =
          parent.local_to_surface.map(rect.cast_unit<geom::LayoutPixel>()))
    parent.rect = parent.rect.union_rect(*r);
}

void PictureUpdateState::assign_raster_roots(PictureIndex pic_index,
                                             std::vector<PicturePrimitive>& pictures,
                                             SpatialNodeIndex fallback) {
  PicturePrimitive& pic = picture_at(pictures, pic_index);
  // Invisible pictures are not walked either.
  if (!pic.walked_this_frame) return;
  SpatialNodeIndex next_fallback = fallback;
  if (pic.raster_config) {
    SurfaceInfo& own = surface(pic.raster_config->surface_index);
    if (pic.raster_config->is_raster_root) {
      next_fallback = own.raster_node;
    } else {
      own.raster_node = fallback;
    }
  }
  for (const PrimitiveCluster& cluster : pic.prim_list.clusters) {
    if (!(cluster.flags & PrimitiveCluster::HOLDS_PICTURE)) continue;
    for (const PrimitiveInstance& instance : cluster.prim_instances)
      assign_raster_roots(child_picture(instance), pictures, next_fallback);
  }
}

}  // namespace vexil
