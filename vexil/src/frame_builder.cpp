#include "vexil/src/frame_builder.h"

#include <cmath>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/picture_update.h"
#include "vexil/src/prepare.h"
#include "vexil/src/render_backend/frame_builder_service.h"
#include "vexil/src/resource_cache.h"

namespace vexil {

namespace {

constexpr std::string_view kCompositeTarget = "vexil::composite";

// The maximal local clip rect that the passes start from.
constexpr geom::LayoutRect kMaxLocalRect{{-1e9f, -1e9f}, {2e9f, 2e9f}};

uint64_t count_primitives(const PrimitiveStore& store) {
  uint64_t count = 0;
  for (const PicturePrimitive& picture : store.pictures) {
    for (const PrimitiveCluster& cluster : picture.prim_list.clusters) {
      count += cluster.prim_instances.size();
    }
  }
  return count;
}

void request_default_image_blocks(FrameBuilder& frame_builder, GpuCache& gpu_cache) {
  if (std::optional<GpuDataRequest> request = gpu_cache.request(frame_builder.default_image_handle)) {
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{-1, 0, 0, 0});
  }
}

// The retained slice states that no tile cache took over are dropped; their native surfaces go
// with them.
void drop_unused_retained_tiles(RetainedTiles& retained,
                                std::vector<NativeSurfaceOperation>& native_surface_updates) {
  for (auto& [slice, state] : retained.caches) {
    if (state.native_surface_id) {
      native_surface_updates.push_back(
          {NativeSurfaceOperation::DestroySurface{*state.native_surface_id}});
    }
  }
  retained.caches.clear();
}

// Resets the scratch buffer for the frame, adds the root picture's task over the output rect and
// makes the root surface. None, with nothing drawn this frame, when the output is too large for a
// render task (the task's constructor logs it).
std::optional<RenderTaskId> build_root_task(FrameInProgress& frame) {
  FrameBuildArgs& args = frame.args;
  BuiltScene& scene = args.scene;
  const float scale = args.global_device_pixel_scale;
  args.scratch_buffer.begin_frame(scene.prim_store.text_runs);
  std::optional<RenderTask> task = RenderTask::new_picture(
      RenderTaskLocation{RenderTaskLocation::Fixed{scene.output_rect}},
      geom::DeviceSize{static_cast<float>(scene.output_rect.size.width),
                       static_cast<float>(scene.output_rect.size.height)},
      scene.root_pic, geom::DeviceIntPoint{0, 0}, UvLayout{UvLayout::Rect{}},
      kRootSpatialNodeIndex, scale, kDirtyRectMaskAll, std::nullopt);
  if (!task) return std::nullopt;
  const RenderTaskId id = frame.graph.add(std::move(*task));
  frame.surfaces.push_back(SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, 0.0f,
                                             frame.screen_world_rect, scene.clip_scroll_tree,
                                             scale));
  return id;
}

}  // namespace

geom::WorldRect screen_world_rect(const geom::DeviceIntRect& output_rect,
                                  float global_device_pixel_scale) {
  const float s = global_device_pixel_scale;
  const float x = static_cast<float>(output_rect.origin.x) / s;
  const float y = static_cast<float>(output_rect.origin.y) / s;
  const float w = static_cast<float>(output_rect.size.width) / s;
  const float h = static_cast<float>(output_rect.size.height) / s;
  const float x0 = std::floor(x);
  const float y0 = std::floor(y);
  const float x1 = std::ceil(x + w);
  const float y1 = std::ceil(y + h);
  return geom::WorldRect{{x0, y0}, {x1 - x0, y1 - y0}};
}

bool picture_caching_enabled(const BuiltScene& scene, api::DebugFlags debug_flags) {
  bool enabled = (debug_flags & api::debug_flags::DISABLE_PICTURE_CACHING) == 0 &&
                 scene.config.global_enable_picture_caching;
  if (enabled) {
    for (const SpatialNodeIndex index : scene.picture_cache_spatial_nodes) {
      const SpatialNode& node = scene.clip_scroll_tree.node(index);
      if (node.coordinate_system_id != CoordinateSystemId{0} || node.is_async_zooming) {
        enabled = false;
        break;
      }
    }
  }
  if (scene.config.compositor_kind.is_native()) {
    if (!enabled) {
      VX_WARN(kCompositeTarget, "Picture caching cannot be disabled in native compositor config");
    }
    return true;
  }
  return enabled;
}

Frame FrameBuilder::build(FrameBuildArgs& args, FrameBuildEnv& env) {
  ProfileScope build_scope(env.profile_marker, "BuildFrame");
  BuiltScene& scene = args.scene;
  PrimitiveStore& prim_store = scene.prim_store;

  FrameProfileCounters profile_counters;
  // A fresh counter: its frame value is the count.
  profile_counters.total_primitives.add(count_primitives(prim_store));
  args.profile_counters.resources.content_slices.set(scene.tile_cache_pictures.size());

  args.resource_cache.begin_frame(args.stamp);
  args.gpu_cache.begin_frame(args.stamp);
  request_default_image_blocks(args.frame_builder, args.gpu_cache);

  scene.clip_scroll_tree.update_tree(args.pan, args.global_device_pixel_scale,
                                     args.scene_properties);
  const float scale = args.global_device_pixel_scale;
  const bool picture_caching = picture_caching_enabled(scene, args.debug_flags);

  FrameInProgress frame{args,
                        env,
                        RenderTaskGraph(args.stamp.frame_id, args.task_counts),
                        build_transform_palette(scene.clip_scroll_tree),
                        CompositeState::new_(scene.config.compositor_kind, picture_caching, scale),
                        screen_world_rect(scene.output_rect, scale),
                        {},
                        std::move(profile_counters),
                        {},
                        {},
                        {},
                        z_generator_for_layer(args.layer),
                        args.gpu_cache.get_address(args.frame_builder.default_image_handle),
                        std::exchange(args.frame_builder.retained_tiles, RetainedTiles{})};
  FrameServices services(frame);

  std::optional<RenderTaskId> main_task;
  if (!prim_store.pictures.empty()) main_task = build_root_task(frame);
  if (main_task) {
    PictureUpdateState::update_all(
        frame.surfaces, scene.root_pic, prim_store.pictures,
        PictureUpdateContext{scene.clip_scroll_tree, args.scene_properties, scale,
                             frame.screen_world_rect},
        args.data_stores, picture_caching);

    {
      ProfileScope scope(env.profile_marker, "UpdateVisibility");
      // No visibility pass runs yet: every primitive stays not visible.
    }
    drop_unused_retained_tiles(frame.retained_tiles, env.native_surface_updates);

    frame.surfaces[0].render_tasks = SurfaceRenderTasks{*main_task, *main_task};
    frame.dirty_region_stack.push_back(DirtyRegion::covering(frame.screen_world_rect));
    {
      ProfileScope scope(env.profile_marker, "PreparePrims");
      // The root picture is not opened for preparation yet.
    }
    if (frame.dirty_region_stack.empty()) fatal("bug: no dirty region to pop");
    frame.dirty_region_stack.pop_back();

    {
      ProfileScope scope(env.profile_marker, "BlockOnResources");
      args.resource_cache.block_until_all_resources_added(args.gpu_cache,
                                                          args.profile_counters.resources);
    }
  }

  Frame out;
  {
    ProfileScope scope(env.profile_marker, "Batching");
    out.passes = frame.graph.generate_passes(main_task, scene.output_rect.size,
                                             scene.config.gpu_supports_fast_clears);
  }

  out.gpu_cache_frame_id =
      args.gpu_cache.end_frame(args.profile_counters.resources.gpu_cache).frame_id;
  frame.graph.write_task_data();
  args.task_counts = frame.graph.counts();
  args.resource_cache.end_frame(args.profile_counters.resources.texture_cache);

  out.profile_counters = std::move(frame.profile_counters);
  out.has_been_rendered = false;
  out.picture_caching_enabled = picture_caching;
  out.content_origin = scene.output_rect.origin;
  out.device_rect = geom::DeviceIntRect{args.device_origin, scene.output_rect.size};
  out.layer = args.layer;
  return out;
}

}  // namespace vexil
