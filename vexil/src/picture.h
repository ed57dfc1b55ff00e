// Pictures: the primitive list of a picture with its clusters, a picture's place in a preserve-3D
// context, `PicturePrimitive` itself, and what the frame passes decide for a picture each frame:
// its raster configuration and the frame's surfaces that pictures draw into.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/gpu_cache_address.h"
#include "vexil/src/gpu_cache_handle.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture_composite_mode.h"
#include "vexil/src/picture_state.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/space.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"
#include "vexil/src/tile_cache.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/ids.h"

namespace vexil {

// A run of consecutive primitives of one picture with the same spatial node and cluster flags.
struct PrimitiveCluster {
  // Cluster flag bits.
  static constexpr uint32_t HOLDS_PICTURE = 1;
  static constexpr uint32_t BACKFACE_SHOWN = 2;
  static constexpr uint32_t SHOWN_THIS_FRAME = 4;  // set by the picture update pass
  static constexpr uint32_t HOLDS_BACKDROP = 8;
  static constexpr uint32_t SLICE_BREAK_BEFORE = 16;  // a picture-cache slice starts here
  static constexpr uint32_t SLICE_BREAK_AFTER = 32;   // the slice ends after this cluster
  static constexpr uint32_t SCROLL_BAR_GROUP = 64;
  static constexpr uint32_t HOLDS_CLEAR = 128;
  static constexpr uint32_t WANTS_OWN_SURFACE = 256;

  std::vector<PrimitiveInstance> prim_instances;
  SpatialNodeIndex spatial_node_index;
  // The union of the instances' culling rectangles (each its rectangle cut by its local clip).
  geom::LayoutRect bounding_rect;
  uint32_t flags = 0;
  // Set with SLICE_BREAK_BEFORE.
  std::optional<SpatialNodeIndex> slice_scroll_root;

  // Appends the instance, whose rectangle is (its origin, `prim_size`), and grows the bounds.
  void push(PrimitiveInstance instance, const geom::LayoutSize& prim_size);
};

enum class PrimitiveListPosition : uint8_t { Begin = 0, End = 1 };

struct PrimitiveList {
  std::vector<PrimitiveCluster> clusters;

  static PrimitiveList empty() { return {}; }
  bool is_empty() const { return clusters.empty(); }

  // End: into the last cluster when its spatial node and flags (all bits) match the instance's,
  // else into a new last cluster. Begin: always into a new first cluster.
  void push(PrimitiveInstance instance, const geom::LayoutSize& prim_size,
            SpatialNodeIndex spatial_node_index, api::PrimitiveFlags prim_flags,
            PrimitiveListPosition position = PrimitiveListPosition::End);
  // Appends every cluster of `other`, in order (taking its vector when this list is empty).
  void extend(PrimitiveList other);
};

// An instance waiting to be pushed onto a list with its node and flags.
struct PlacedPrimitiveInstance {
  PrimitiveInstance instance;
  SpatialNodeIndex spatial_node_index;
  api::PrimitiveFlags flags;
};

// A picture's or stacking context's place in a preserve-3D context.
template <typename RootData>
struct Picture3DContext {
  struct Out {};
  struct In {
    // Present only on the context's root: its members, in document order.
    std::optional<std::vector<RootData>> root_data;
    // The node of the nearest enclosing entry that is not itself part of the context; backface
    // tests of the members are made against it.
    SpatialNodeIndex ancestor_index;
  };

  std::variant<Out, In> value;

  static Picture3DContext out() { return {Out{}}; }
  // The same place with root data of another kind: a root's list starts out empty.
  template <typename Other>
  static Picture3DContext from(const Picture3DContext<Other>& other) {
    const typename Picture3DContext<Other>::In* in = other.as_in();
    if (!in) return out();
    std::optional<std::vector<RootData>> root_data;
    if (in->root_data) root_data.emplace();
    return {In{std::move(root_data), in->ancestor_index}};
  }

  bool is_out() const { return std::holds_alternative<Out>(value); }
  const In* as_in() const { return std::get_if<In>(&value); }
  In* as_in() { return std::get_if<In>(&value); }
};
// The form scene building keeps on its stacking contexts: a root gathers the members to place.
using PictureContext3D = Picture3DContext<PlacedPrimitiveInstance>;

// One piece of a split plane of a preserve-3D context, as preparation orders them back to front.
struct SortedPlaneChild {
  PlaneSplitAnchor anchor;
  SpatialNodeIndex spatial_node_index;  // of the piece's cluster
  // The first of the two blocks that hold the piece's projected corner points.
  GpuCacheAddress gpu_address;
};
static_assert(sizeof(SortedPlaneChild) == 24);

struct PictureSettings {
  // Blur-like composite modes may grow the picture's rectangle and its content's culling rect.
  bool allow_inflation = true;
};

// A picture's decision for the current frame, present while it draws into a surface of its own.
struct RasterConfig {
  // A copy of the requested mode.
  PictureCompositeMode composite_mode;
  SurfaceIndex surface_index;
  // Rasterised in the picture's own spatial node's space rather than in its parent's raster space.
  bool is_raster_root = false;
};

// The render tasks of a surface: `root` is composited into the parent, `port` is what the
// surface's content draws into and child surfaces hang their tasks under.
struct SurfaceRenderTasks {
  RenderTaskId root;
  RenderTaskId port;
};

// One surface of the current frame: the root, or the off-screen surface of a picture with a
// raster configuration.
struct SurfaceInfo {
  // Bounds of the content in the surface's space, accumulated by the picture update pass.
  geom::PictureRect rect;
  // Reference and target both the surface node at first.
  SpaceMapper<geom::LayoutPixel, geom::PicturePixel> local_to_surface;
  // The node whose space the surface is rasterised in.
  SpatialNodeIndex raster_node;
  // The node whose space is the surface's picture space.
  SpatialNodeIndex surface_node;
  std::optional<SurfaceRenderTasks> render_tasks;
  // How far (in the surface's local units) content outside the surface's clip still reaches into
  // it, as a blur does.
  float inflation_factor = 0;
  // Device pixels per surface unit.
  float device_pixel_scale = 1;

  // A surface with no content yet. The mapper's bounds are the world clip rectangle brought into
  // the surface's space, or the maximal rectangle when that cannot be done.
  static SurfaceInfo new_(SpatialNodeIndex surface_spatial_node,
                          SpatialNodeIndex raster_spatial_node, float inflation_factor,
                          const geom::WorldRect& world_rect, const ClipScrollTree& spatial_tree,
                          float device_pixel_scale);
};

struct PicturePrimitive {
  PrimitiveList prim_list;
  // None: drawn straight into the parent's surface.
  std::optional<PictureCompositeMode> composite_mode_request;
  // This frame's decision; reset at the start of the picture's update each frame.
  std::optional<RasterConfig> raster_config;
  Picture3DContext<SortedPlaneChild> three_d_context;
  std::unique_ptr<TileCacheInstance> tile_cache;
  api::RasterSpace raster_space_request;
  // Given for a pipeline's root stacking context whose output the host asked for.
  std::optional<api::PipelineId> output_pipeline;
  SpatialNodeIndex spatial_node_index;
  // Content bounds in the picture's own space; computed by the frame passes.
  geom::LayoutRect rough_local_rect;
  geom::LayoutRect exact_local_rect;
  // Whether the primitives are clipped by their local clip rectangles.
  bool uses_local_clip_rect = true;
  bool is_backface_visible = true;
  bool segments_current = false;
  PictureSettings options;
  // Child tasks of the parent surface's port task at the end of the last frame's context pass.
  uint64_t num_render_tasks = 0;
  // The readback task of a mix-blend picture, or the unblurred picture task of a drop shadow.
  std::optional<RenderTaskId> second_task_id;
  // GPU data of the composite mode beyond the task's own: one handle per drop shadow, or one for
  // a colour matrix or a flood.
  std::vector<GpuCacheHandle> extra_block_handles;
  // False when this frame's picture update pass stopped at the picture (invisible, or its back
  // face turned) without walking its content; the later passes leave that content alone.
  bool walked_this_frame = false;
  // Kept from closing the picture's context to its own preparation in the same frame.
  std::optional<PictureState> state;

  // Only bit 0 of `flags` (backface visible) is kept; a preserve-3D root's member list starts
  // empty, to be filled with split planes each frame.
  static PicturePrimitive new_image(std::optional<PictureCompositeMode> composite_mode_request,
                                    PictureContext3D three_d_context,
                                    std::optional<api::PipelineId> output_pipeline,
                                    bool uses_local_clip_rect, api::PrimitiveFlags flags,
                                    api::RasterSpace raster_space_request, PrimitiveList prim_list,
                                    SpatialNodeIndex spatial_node_index,
                                    std::unique_ptr<TileCacheInstance> tile_cache,
                                    PictureSettings options);

  // False for an opacity filter at or below 0.001 or a flood whose alpha is (NaN included): such
  // a picture and its content are not drawn. Reads the filter's stored opacity value.
  bool is_visible() const;
};

}  // namespace vexil
