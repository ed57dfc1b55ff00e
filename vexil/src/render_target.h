// Render targets: where the off-screen tasks of a pass draw. Colour targets (RGBA) and alpha
// targets (8-bit masks) are the same-sized layers of one texture array, one `RenderTargetList`
// per kind and pass, in which dynamically sized tasks get a place through the guillotine
// allocator. Texture-cache targets draw straight into a texture of the texture cache. Each
// target turns the tasks given to it into the instance lists the renderer draws.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/batch.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/render_task.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/texture_allocator.h"
#include "vexil_api/src/ids.h"

namespace vexil {

class GpuCache;
class RenderTaskGraph;

// Layers are never smaller than this on either side; larger ones grow in steps of 256.
inline constexpr int32_t kMinTargetLayerSize = 2048;
inline constexpr int32_t kTargetLayerStep = 256;

// What the targets ask of primitive batching, clip-mask batching and the resource cache, which
// frame building supplies.
class RenderTargetServices {
 public:
  virtual ~RenderTargetServices() = default;

  // The image as batching binds it; the invalid item when it failed.
  virtual ResolvedCacheItem resolve_image(const ImageRequest& request, GpuCache& gpu_cache) = 0;
  // The pipeline whose output the host asked for, when the picture is that pipeline's root.
  virtual std::optional<api::PipelineId> output_pipeline(PictureIndex pic_index) = 0;
  // The raster spatial node of a picture's surface: its own when the picture has a raster
  // configuration, else the root.
  virtual SpatialNodeIndex raster_spatial_node(PictureIndex pic_index) = 0;
  // Offers every instance of every cluster of the picture, in order, to the builder's batchers.
  virtual void add_picture_to_batch(BatchBuilder& builder, PictureIndex pic_index,
                                    SpatialNodeIndex raster_spatial_node_index,
                                    SpatialNodeIndex surface_spatial_node_index) = 0;
  // Adds the clips of a mask task to the batcher. `task_origin` is where the task sits in its
  // target, `screen_origin` the origin of its actual device rect.
  virtual void add_clip_mask(ClipBatcher& batcher, const RenderTaskKind::ClipMask& mask,
                             geom::DevicePoint task_origin, geom::DevicePoint screen_origin) = 0;
};

// What the targets read of the frame while tasks are added and built.
struct RenderTargetContext {
  // Every advanced-blend primitive starts a batch of its own.
  bool break_advanced_blend_batches = false;
  uint64_t batch_lookback_count = 0;
  RenderTargetServices& services;
};

// A copy the renderer performs.
struct BlitRequest {
  // Tag 0: a rect of a texture layer.
  struct Texture {
    TextureSource texture;
    int32_t layer = 0;
    geom::DeviceIntRect rect;

    bool operator==(const Texture&) const = default;
  };
  // Tag 1: the whole result of a render task.
  std::variant<Texture, RenderTaskId> source;
  geom::DeviceIntRect target_rect;

  bool operator==(const BlitRequest&) const = default;
};

// Instances of cs_scale, by the texture they read.
using ScalingInstances = HashMap<TextureSource, std::vector<ScalingInstance>>;

// SVG filter instances that share their input textures.
struct SvgFilterGroup {
  BatchTextures textures;
  std::vector<SvgFilterInstance> instances;
};

struct ColorRenderTarget {
  std::vector<AlphaBatchContainer> alpha_batch_containers;
  std::vector<BlurInstance> vertical_blurs;
  std::vector<BlurInstance> horizontal_blurs;
  std::vector<geom::DeviceIntRect> readbacks;
  ScalingInstances scalings;
  std::vector<SvgFilterGroup> svg_filters;
  std::vector<BlitRequest> blits;
  // Frame outputs the host asked for, by the picture task that draws them.
  std::vector<std::pair<RenderTaskId, api::PipelineId>> outputs;
  // Picture tasks, batched at build.
  std::vector<RenderTaskId> alpha_tasks;
  geom::DeviceIntSize screen_size;
  // The union of the rects allocated in this target.
  geom::DeviceIntRect used_rect;

  explicit ColorRenderTarget(geom::DeviceIntSize screen_size) : screen_size(screen_size) {}

  // Files the task by kind. Masks, clip regions, border segments, line decorations and
  // gradients are fatal "Should not be added to color target!".
  void add_task(RenderTaskId task_id, RenderTargetContext& ctx, GpuCache& gpu_cache,
                RenderTaskGraph& graph);
  // Batches each picture task in order: one container per task that needs a scissor, and one
  // shared container, appended last, for the tasks that can merge.
  void build(RenderTargetContext& ctx, const RenderTaskGraph& graph);
};

struct AlphaRenderTarget {
  ClipBatcher clip_batcher;
  std::vector<BlurInstance> vertical_blurs;
  std::vector<BlurInstance> horizontal_blurs;
  ScalingInstances scalings;
  // Tasks whose rects the renderer clears to one, or to zero, before drawing.
  std::vector<RenderTaskId> clears_to_one;
  std::vector<RenderTaskId> clears_to_zero;
  geom::DeviceIntRect used_rect;

  explicit AlphaRenderTarget(bool gpu_supports_fast_clears)
      : clip_batcher(gpu_supports_fast_clears) {}

  // Files the task's clear, then the task by kind: masks, clip regions, blurs and scalings.
  // Anything else is fatal "BUG: should not be added to alpha target!".
  void add_task(RenderTaskId task_id, RenderTargetContext& ctx, GpuCache& gpu_cache,
                RenderTaskGraph& graph);
};

// One texture-cache texture layer that a pass draws into.
struct TextureCacheRenderTarget {
  RenderTargetKind target_kind = RenderTargetKind::Color;
  std::vector<BlurInstance> horizontal_blurs;
  std::vector<BlitRequest> blits;
  std::vector<BorderInstance> solid_border_segments;
  std::vector<BorderInstance> complex_border_segments;
  // Rects cleared before drawing.
  std::vector<geom::DeviceIntRect> clears;
  std::vector<LineDecorationInstance> line_decorations;
  std::vector<GradientInstance> gradients;

  explicit TextureCacheRenderTarget(RenderTargetKind target_kind) : target_kind(target_kind) {}

  // Files the task by kind; a border-segment task gives up its instances. Kinds without a place
  // here are fatal "BUG: unexpected task kind for texture cache target".
  void add_task(RenderTaskId task_id, RenderTaskGraph& graph);
};

// The targets of one kind of one pass, all layers of one texture array.
template <typename Target>
struct RenderTargetList {
  std::vector<Target> targets;
  ArrayAllocationTracker allocator;
  // The largest width and the largest height among the pass's dynamic tasks of this kind.
  geom::DeviceIntSize max_dynamic_size;
  // What new targets are made with: the screen size (colour), the fast-clear flag (alpha).
  geom::DeviceIntSize screen_size;
  bool gpu_supports_fast_clears = false;
  std::optional<SavedTargetIndex> saved_index;

  // The target and origin of a rect of `size`: the allocator's first fit, or (0, 0) of a new
  // layer of at least 2048 on each side, rounded up to cover `max_dynamic_size`. A size larger
  // than a layer is fatal. A rect without area lands at (0, 0) of target 0, which is made when
  // the list is empty.
  std::pair<size_t, geom::DeviceIntPoint> allocate(geom::DeviceIntSize size);
};

using ColorRenderTargetList = RenderTargetList<ColorRenderTarget>;
using AlphaRenderTargetList = RenderTargetList<AlphaRenderTarget>;

// The side of a layer for the largest dynamic task `max_side`.
int32_t target_layer_side(int32_t max_side);

// Files one cs_scale instance for a scaling task: from its child task's location, or from the
// task's image, into the list of the texture it reads.
void add_scaling_instances(const RenderTaskKind::Scaling& scaling, ScalingInstances& instances,
                           const RenderTask& task, const RenderTask* source_task,
                           RenderTargetServices& services, GpuCache& gpu_cache);

}  // namespace vexil
