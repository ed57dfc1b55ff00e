// Pictures as scene building makes them: the primitive list of a picture with its clusters, a
// picture's place in a preserve-3D context, and `PicturePrimitive` itself. The per-frame state of
// a picture (surfaces, raster configuration, render tasks) belongs to the frame passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/picture_composite_mode.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/spatial_node_index.h"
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
  bool is_out() const { return std::holds_alternative<Out>(value); }
  const In* as_in() const { return std::get_if<In>(&value); }
  In* as_in() { return std::get_if<In>(&value); }
};
using PictureContext3D = Picture3DContext<PlacedPrimitiveInstance>;

struct PictureSettings {
  // Blur-like composite modes may grow the picture's rectangle and its content's culling rect.
  bool allow_inflation = true;
};

struct PicturePrimitive {
  PrimitiveList prim_list;
  // None: drawn straight into the parent's surface.
  std::optional<PictureCompositeMode> composite_mode_request;
  PictureContext3D three_d_context;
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

  // Only bit 0 of `flags` (backface visible) is kept.
  static PicturePrimitive new_image(std::optional<PictureCompositeMode> composite_mode_request,
                                    PictureContext3D three_d_context,
                                    std::optional<api::PipelineId> output_pipeline,
                                    bool uses_local_clip_rect, api::PrimitiveFlags flags,
                                    api::RasterSpace raster_space_request, PrimitiveList prim_list,
                                    SpatialNodeIndex spatial_node_index,
                                    std::unique_ptr<TileCacheInstance> tile_cache,
                                    PictureSettings options);
};

}  // namespace vexil
