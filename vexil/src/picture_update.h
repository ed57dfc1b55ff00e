// The picture update pass: the first walk of a frame over the picture tree. It decides which
// pictures draw into a surface of their own this frame (their raster configuration), creates the
// frame's surfaces, works out in which spatial node's space each surface is rasterised (its raster
// root), computes each picture's content rectangle bottom-up from its clusters, marks the clusters
// that can be seen, and places backdrop-filter primitives, whose size is only known now.
#pragma once

#include <vector>

#include "geom/units.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"

namespace vexil {

struct ClipScrollTree;
struct DataStores;
struct SceneProperties;

// The largest width or height (surface units) of a surface that is its own raster root; a larger
// one is rasterised in the nearest ancestor's raster space instead.
inline constexpr float kMaxRasterRootSize = 4096.0f;

// What the pass reads of the frame being built.
struct PictureUpdateContext {
  const ClipScrollTree& spatial_tree;
  const SceneProperties& scene_properties;
  float global_device_pixel_scale = 1;
  geom::WorldRect global_screen_world_rect;
};

class PictureUpdateState {
 public:
  // Runs the pass from `root` and then, when a surface gave up its raster root, the raster-root
  // walk. `surfaces` holds the frame's root surface (index 0); the pass appends one surface per
  // picture that gets a raster configuration. `picture_caching_is_enabled` is the frame's
  // composite-state setting: without it, picture-cache slices draw as pass-through pictures.
  static void update_all(std::vector<SurfaceInfo>& surfaces, PictureIndex root,
                         std::vector<PicturePrimitive>& pictures, const PictureUpdateContext& ctx,
                         DataStores& data_stores, bool picture_caching_is_enabled);

  PictureUpdateState(std::vector<SurfaceInfo>& surfaces, bool picture_caching_is_enabled);

  // One picture and, recursively, its child pictures.
  void update(PictureIndex pic_index, std::vector<PicturePrimitive>& pictures,
              const PictureUpdateContext& ctx, DataStores& data_stores);

  // Gives every surface under `pic_index` that is not its own raster root the raster node of its
  // nearest ancestor that is one (`fallback` above the first). Skips pictures that this frame's
  // update did not walk, whose configurations may be an earlier frame's.
  void assign_raster_roots(PictureIndex pic_index, std::vector<PicturePrimitive>& pictures,
                           SpatialNodeIndex fallback);

  // True until a surface gives up its raster root.
  bool raster_roots_done() const { return raster_roots_done_; }

 private:
  std::vector<SurfaceInfo>& surfaces_;
  // Top: the surface the current picture's content is accumulated into.
  std::vector<SurfaceIndex> surface_stack_;
  // The spatial node of each picture being walked.
  std::vector<SpatialNodeIndex> picture_stack_;
  bool picture_caching_is_enabled_;
  bool raster_roots_done_ = true;

  SurfaceInfo& surface(SurfaceIndex index);
  // The top of the surface stack.
  SurfaceInfo& current_surface();
  SurfaceIndex pop_surface();
};

}  // namespace vexil
