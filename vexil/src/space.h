// Mapping rectangles between the spaces of spatial nodes, and snapping them to device pixels.
// `SpaceMapper` maps from one target node's space into a reference node's, working out the
// cheapest relation (same space, scale-offset or full matrix) once per target. `SpaceSnapper`
// rounds the edges of rectangles given in one spatial node's space to whole device pixels of a
// reference node's raster space, where the relation between the two is a plain scale and offset.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug_form.h"
#include "base/log.h"
#include "geom/units.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"

namespace vexil {

// The rectangle that bounds mappings and surfaces where nothing smaller is known.
template <typename U>
inline constexpr geom::Rectangle<U> kMaxRect{{-1e9f, -1e9f}, {2e9f, 2e9f}};

// Whether a space of unit U that belongs to the root node is world space itself. The root's raster
// space is: surfaces rasterised at the root draw straight into world (and so device) space, with
// the transforms of the frame's transform palette, which carry the root's own offset (the
// document's pan). The root's layout and picture spaces are its own local space, which the pan
// moves in the world like that of every other node.
template <typename U>
inline constexpr bool kRootSpaceIsWorld =
    std::is_same_v<U, geom::RasterPixel> || std::is_same_v<U, geom::WorldPixel>;

// Maps rectangles from the space F of `target_node` into the space T of `reference_node`. Into
// the root's raster or world space this is the target's world transform, pan included.
template <typename F, typename T>
struct SpaceMapper {
  struct Local {
    constexpr bool operator==(const Local&) const = default;
  };
  using Transform = geom::SpaceTransform<F, T>;
  // Alternative index = tag: 0 the spaces are the same, 1 a scale-offset, 2 a full matrix.
  using Kind = std::variant<Local, ScaleOffset, Transform>;

  Kind kind{Local{}};
  SpatialNodeIndex reference_node;
  SpatialNodeIndex target_node;
  // Clips what a full matrix projects.
  geom::Rectangle<T> bounds;
  // True when T sees the back face of F's plane.
  bool back_face = false;

  // Targets the reference itself, as the same space: with the root as reference into its raster
  // or world space, that holds while the root has no offset (use `new_with_target` otherwise).
  static SpaceMapper new_(SpatialNodeIndex reference_node, geom::Rectangle<T> bounds) {
    return {Kind{Local{}}, reference_node, reference_node, bounds, false};
  }
  static SpaceMapper new_with_target(SpatialNodeIndex reference_node, SpatialNodeIndex target_node,
                                     geom::Rectangle<T> bounds, const ClipScrollTree& tree) {
    SpaceMapper mapper = new_(reference_node, bounds);
    mapper.retarget(target_node, tree);
    return mapper;
  }

  // Does nothing when `target` is already the target, even if the tree changed since. Fatal for a
  // node outside the tree.
  void set_target_spatial_node(SpatialNodeIndex target, const ClipScrollTree& tree) {
    if (target == target_node) return;
    retarget(target, tree);
  }

  // Works out the relation to `target` anew. A space of the root that is world space counts with
  // the identity in place of the root's own scale-offset.
  void retarget(SpatialNodeIndex target, const ClipScrollTree& tree) {
    const SpatialNode& ref = tree.node(reference_node);
    const SpatialNode& node = tree.node(target);
    const bool from_world = kRootSpaceIsWorld<F> && target == kRootSpatialNodeIndex;
    const bool into_world = kRootSpaceIsWorld<T> && reference_node == kRootSpatialNodeIndex;
    back_face = false;
    if (target == reference_node &&
        (from_world == into_world || node.content_transform == ScaleOffset::identity())) {
      kind = Local{};
    } else if (ref.coordinate_system_id == node.coordinate_system_id) {
      const ScaleOffset r = into_world ? ScaleOffset::identity() : ref.content_transform;
      const ScaleOffset t = from_world ? ScaleOffset::identity() : node.content_transform;
      kind = ScaleOffset{
          {t.scale.x / r.scale.x, t.scale.y / r.scale.y},
          {(t.offset.x - r.offset.x) / r.scale.x, (t.offset.y - r.offset.y) / r.scale.y}};
    } else {
      // The target lies in another coordinate system than the reference, so it is not the root.
      geom::LayoutTransform m = tree.get_relative_transform(target, reference_node).to_matrix();
      if (into_world) {
        m = m.then(ref.content_transform.to_transform<geom::LayoutPixel, geom::LayoutPixel>());
      }
      const Transform cast = m.template cast_unit<F, T>();
      back_face = cast.is_backface_visible();
      kind = cast;
    }
    target_node = target;
  }

  // None when a full matrix cannot bring the rectangle into T (logged).
  std::optional<geom::Rectangle<T>> map(const geom::Rectangle<F>& rect) const {
    if (std::holds_alternative<Local>(kind)) return rect.template cast_unit<T>();
    if (const ScaleOffset* so = std::get_if<ScaleOffset>(&kind)) {
      // A negative scale gives a negative size, left as it is.
      return geom::Rectangle<T>{
          {rect.origin.x * so->scale.x + so->offset.x, rect.origin.y * so->scale.y + so->offset.y},
          {rect.size.width * so->scale.x, rect.size.height * so->scale.y}};
    }
    std::optional<geom::Rectangle<T>> r =
        util::project_rect(std::get<Transform>(kind), rect, bounds);
    if (!r) {
      VX_WARN("vexil::prim_store",
              "parent relative transform can't transform the primitive rect for {}",
              debug_string(rect));
    }
    return r;
  }

  // None when a full matrix has no inverse footprint for the rectangle.
  std::optional<geom::Rectangle<F>> unmap(const geom::Rectangle<T>& rect) const {
    if (std::holds_alternative<Local>(kind)) return rect.template cast_unit<F>();
    if (const ScaleOffset* so = std::get_if<ScaleOffset>(&kind)) {
      return geom::Rectangle<F>{{(rect.origin.x - so->offset.x) / so->scale.x,
                                 (rect.origin.y - so->offset.y) / so->scale.y},
                                {rect.size.width / so->scale.x, rect.size.height / so->scale.y}};
    }
    return MatrixHelpers::inverse_rect_footprint(std::get<Transform>(kind), rect);
  }
};

// The device rectangle of a picture clipped to what is visible in the world (rounded out, i32),
// with the unclipped one (rounded out, f32); none when nothing is visible or a mapping fails.
std::optional<std::pair<geom::DeviceIntRect, geom::DeviceRect>> get_raster_rects(
    const geom::PictureRect& pic_rect,
    const SpaceMapper<geom::PicturePixel, geom::RasterPixel>& map_to_raster,
    const SpaceMapper<geom::RasterPixel, geom::WorldPixel>& map_to_world,
    const geom::WorldRect& world_bounds, float device_pixel_scale);

// An unclipped device rectangle clipped to what is visible in the world, rounded out; none when
// nothing is left or a mapping fails.
std::optional<geom::DeviceIntRect> get_clipped_device_rect(
    const geom::DeviceRect& unclipped,
    const SpaceMapper<geom::RasterPixel, geom::WorldPixel>& map_to_world,
    const geom::WorldRect& world_bounds, float device_pixel_scale);

// The part of a local clip rectangle that can be visible within the world culling rectangle; the
// clip rectangle itself when the culling rectangle cannot be brought into local space.
geom::LayoutRect compute_conservative_visible_rect(
    const geom::LayoutRect& local_clip_rect, const geom::WorldRect& world_culling_rect,
    const SpaceMapper<geom::LayoutPixel, geom::WorldPixel>& map_local_to_world);

struct SpaceSnapper {
  SpatialNodeIndex reference_node;
  // All ones until the first target is set.
  SpatialNodeIndex target_node{UINT32_MAX};
  // From the target's space into device pixels of the reference's raster space; none when either
  // node is not a scale-offset away from the root.
  std::optional<ScaleOffset> snapping_transform;
  float device_pixel_scale = 1.0f;

  static SpaceSnapper new_(SpatialNodeIndex reference_node, float device_pixel_scale) {
    return {reference_node, SpatialNodeIndex{UINT32_MAX}, std::nullopt, device_pixel_scale};
  }
  static SpaceSnapper new_with_target(SpatialNodeIndex reference_node, SpatialNodeIndex target_node,
                                      float device_pixel_scale, const ClipScrollTree& tree);

  // Does nothing when `target` is already the target. Fatal for a node outside the tree.
  void set_target_spatial_node(SpatialNodeIndex target, const ClipScrollTree& tree);

  // Each edge moved to the nearest device pixel (halves up); unchanged without a transform.
  geom::LayoutRect snap_rect(const geom::LayoutRect& rect) const;
};

}  // namespace vexil
