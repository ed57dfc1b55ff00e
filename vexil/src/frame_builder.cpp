/*
 * Builds a document's frame from its built scene. FrameBuilder::build updates the spatial tree,
 * lets picture update, visibility and preparation add surfaces and render tasks to a shared
 * FrameInProgress, then sorts the tasks into passes and batches them. The off-screen pass code
 * places tasks in targets, gives saved targets their index, and batches picture-cache tiles last.
 * The order is strict: the caches begin their frame before anything requests from them and end it
 * after batching, and the results are moved into the Frame once nothing more is written to them.
 */
#include "vexil/src/frame_builder.h"

#include <cmath>
#include <map>
#include <utility>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/picture_tasks.h"
#include "vexil/src/picture_update.h"
#include "vexil/src/prepare.h"
#include "vexil/src/prim_store/visibility.h"
#include "vexil/src/render_backend/frame_builder_service.h"
#include "vexil/src/resource_cache.h"

namespace vexil {

namespace {

constexpr std::string_view kCompositeTarget = "vexil::composite";
constexpr std::string_view kFrameTarget = "vexil::frame_builder";

// What a frame left out because a fixed-width field of the shader records ran out, in one line.
void report_left_out(size_t primitives_without_clip_masks, size_t refused_instances) {
  if (primitives_without_clip_masks == 0 && refused_instances == 0) return;
  VX_ERROR(kFrameTarget,
           "frame drawn in part: {} primitives left out (more clip masks than the 65536 a frame "
           "indexes), {} instances left out (a render task past the 32767 or a glyph past the "
           "65536 that instances address)",
           primitives_without_clip_masks, refused_instances);
}

// Counts the instances in the clusters of each picture in the store, whether or not they turn out
// to be visible, since build calls this before the visibility pass.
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
  // The cache hands out a request only when the blocks have to be written, so on other frames
  // nothing is pushed. Either way the call has to come before build asks for the handle's address,
  // and after the GPU cache has begun its frame.
  if (std::optional<GpuDataRequest> request =
          gpu_cache.request(frame_builder.default_image_handle)) {
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{-1, 0, 0, 0});
  }
}

// The retained slice states that no tile cache took over are dropped; their native surfaces go
// with them, in slice order.
void drop_unused_retained_tiles(RetainedTiles& retained,
                                std::vector<NativeSurfaceOperation>& native_surface_updates) {
  // Copying the ids into an ordered map fixes the order of the destroy operations by slice number,
  // whatever order the retained caches iterate in. Slices 7, 2 and 4 are destroyed as 2, 4, 7. A
  // state without a native surface adds no operation and is simply cleared below.
  std::map<uint64_t, NativeSurfaceId> surfaces;
  for (const auto& [slice, state] : retained.caches) {
    if (state.native_surface_id) surfaces.emplace(slice, *state.native_surface_id);
  }
  for (const auto& [slice, id] : surfaces) {
    native_surface_updates.push_back({NativeSurfaceOperation::DestroySurface{id}});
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
  // Beginning the scratch frame comes before the size check, so even a frame whose root task is
  // refused starts with a reset buffer, and the count that build later reports from it belongs to
  // this frame.
  args.scratch_buffer.begin_frame(scene.prim_store.text_runs);
  std::optional<RenderTask> task = RenderTask::new_picture(
      RenderTaskLocation{RenderTaskLocation::Fixed{scene.output_rect}},
      geom::DeviceSize{static_cast<float>(scene.output_rect.size.width),
                       static_cast<float>(scene.output_rect.size.height)},
      scene.root_pic, geom::DeviceIntPoint{0, 0}, UvLayout{UvLayout::Rect{}}, kRootSpatialNodeIndex,
      scale, kDirtyRectMaskAll, std::nullopt);
  if (!task) return std::nullopt;
  const RenderTaskId id = frame.graph.add(std::move(*task));
  // This must be the first surface pushed: build and prepare_root refer to the root surface as
  // index 0. When the task was refused the function has already returned, so the surface list
  // stays empty and build must not touch surfaces[0].
  frame.surfaces.push_back(SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, 0.0f,
                                             frame.screen_world_rect, scene.clip_scroll_tree,
                                             scale));
  return id;
}

const char* target_kind_name(RenderTargetKind kind) {
  return kind == RenderTargetKind::Color ? "Color" : "Alpha";
}

void build_main_framebuffer_pass(RenderPass& pass, RenderPass::MainFramebuffer& main,
                                 FrameInProgress& frame, RenderTargetContext& ctx) {
  RenderTaskGraph& graph = frame.graph;
  for (const RenderTaskId id : pass.tasks) {
    const RenderTargetKind kind = graph.target_kind(id);
    // The main framebuffer has a single colour target and no place for an alpha task, so a task of
    // any other kind ending up in this pass is fatal instead of being drawn wrongly.
    if (kind != RenderTargetKind::Color) {
      fatalf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `Color`",
             target_kind_name(kind));
    }
    main.main_target.add_task(id, ctx, frame.args.gpu_cache, graph);
  }
  // Built once, after the loop, so that the target sees the complete list of its tasks.
  main.main_target.build(ctx, graph);
}

// Batches the primitives of each picture-cache picture into the tile tasks of the pass: every
// primitive is offered to all tile builders of its picture in one walk.
void build_picture_cache_targets(
    const std::map<uint64_t, std::vector<RenderTaskId>>& picture_cache_tasks, RenderPass& pass,
    RenderPass::OffScreen& off_screen, FrameInProgress& frame, RenderTargetContext& ctx) {
  RenderTaskGraph& graph = frame.graph;
  PrimitiveStore& prim_store = frame.args.scene.prim_store;
  for (const auto& [pic_value, task_ids] : picture_cache_tasks) {
    const PictureIndex pic_index{pic_value};
    const PicturePrimitive& picture = prim_store.picture(pic_index);
    if (!picture.tile_cache) fatal("bug");
    if (!picture.raster_config) fatal("bug: a picture-cache picture has no raster configuration");
    const SurfaceInfo& surface = frame.surfaces.at(picture.raster_config->surface_index.value);
    // Only a background with full alpha counts as opaque. A colour with alpha 0.5, or no
    // background colour, gives a transparent clear; an opaque one gives a clear to white, not to
    // the background colour itself.
    const bool opaque_background =
        picture.tile_cache->background_color && picture.tile_cache->background_color->a >= 1.0f;
    const api::ColorF clear_color =
        opaque_background ? api::ColorF{1, 1, 1, 1} : api::ColorF{0, 0, 0, 0};

    // One batcher is added per tile task, in the order of task_ids. The loop after the walk pairs
    // batchers[i] with task_ids[i], so the two lists must keep the same length and order. Each
    // batcher carries its task's visibility mask, which lets a single walk over the picture serve
    // several tiles.
    BatchBuilder builder;
    builder.batchers.reserve(task_ids.size());
    for (const RenderTaskId id : task_ids) {
      const auto& task = std::get<RenderTaskKind::Picture>(graph[id].kind.value);
      builder.batchers.emplace_back(pass.screen_size, ctx.break_advanced_blend_batches,
                                    ctx.batch_lookback_count, id, RenderTaskGraph::address_of(id),
                                    task.vis_mask);
    }
    ctx.services.add_picture_to_batch(builder, pic_index, surface.raster_node,
                                      surface.surface_node);

    for (size_t i = 0; i < task_ids.size(); ++i) {
      const RenderTask& task = graph[task_ids[i]];
      const auto& picture_task = std::get<RenderTaskKind::Picture>(task.kind.value);
      // The rect is dereferenced when the target is made below, and it also limits the batches, so
      // a tile task without one cannot be drawn.
      if (!picture_task.scissor_rect) fatal("bug: dirty rect must be set for picture cache tasks");
      const geom::DeviceIntRect target_rect = task.location.target_rect().first;
      // The tile's batches are expected in the list, not in the second container, which is
      // dropped. The code takes front() without a check, so it relies on build leaving at least
      // one container there when it is given a scissor rect.
      std::vector<AlphaBatchContainer> containers;
      AlphaBatchContainer unused;
      std::move(builder.batchers[i])
          .build(containers, unused, target_rect, picture_task.scissor_rect);
      const auto& location = std::get<RenderTaskLocation::PictureCache>(task.location.value);
      off_screen.picture_cache.push_back(PictureCacheTarget{location.surface, clear_color,
                                                            std::move(containers.front()),
                                                            *picture_task.scissor_rect});
    }
  }
}

void build_off_screen_pass(RenderPass& pass, RenderPass::OffScreen& off_screen,
                           FrameInProgress& frame, RenderTargetContext& ctx) {
  RenderTaskGraph& graph = frame.graph;
  GpuCache& gpu_cache = frame.args.gpu_cache;

  // One saved index per target kind, shared by every target of that kind in the pass. The tasks
  // get it once every task of the pass is placed: nothing placing them reads the saved index of
  // a task of its own pass.
  bool save_color = false;
  bool save_alpha = false;
  std::vector<RenderTaskId> saved_tasks;

  // By picture index, so that the tiles draw in the same order from run to run.
  std::map<uint64_t, std::vector<RenderTaskId>> picture_cache_tasks;
  const std::vector<RenderTaskId>& pass_tasks = pass.tasks;
  for (size_t i = 0; i < pass_tasks.size(); ++i) {
    // A pass's tasks lie all over the graph; loading the records a few tasks ahead hides the
    // misses behind the placing and batching of the tasks in between.
    if (i + kTaskPrefetchDistance < pass_tasks.size()) {
      // The bound keeps the look-ahead inside the list. With ten tasks and a distance of 3, the
      // last prefetch is of task 9, made at i = 6; tasks 0 to 2 are reached without one.
      graph.prefetch(pass_tasks[i + kTaskPrefetchDistance]);
    }
    const RenderTaskId id = pass_tasks[i];
    RenderTask& task = graph[id];
    const RenderTargetKind kind = graph.target_kind(id);
    if (task.saved_index) (kind == RenderTargetKind::Color ? save_color : save_alpha) = true;
    enum class Into { Color, Alpha, TextureCache } into = Into::Color;
    size_t layer = 0;
    std::optional<TextureCacheTargetKey> texture_key;

    if (auto* dynamic = std::get_if<RenderTaskLocation::Dynamic>(&task.location.value)) {
      const auto [index, origin] = kind == RenderTargetKind::Color
                                       ? off_screen.color.allocate(dynamic->size)
                                       : off_screen.alpha.allocate(dynamic->size);
      // Allocation picks a target of the right kind and a position in it. Both are stored in the
      // task itself, because later passes that sample this task find it through its placement. The
      // same index then selects the target that receives the task in the switch below.
      dynamic->placement = RenderTaskLocation::DynamicPlacement{origin, RenderTargetIndex{index}};
      layer = index;
      into = kind == RenderTargetKind::Color ? Into::Color : Into::Alpha;
    } else if (const auto* cached =
                   std::get_if<RenderTaskLocation::TextureCache>(&task.location.value)) {
      texture_key = TextureCacheTargetKey{cached->texture, cached->layer};
      // The first task for a texture and layer makes the target; later ones with that key join it,
      // and the kind passed for them is ignored because try_emplace leaves an existing entry
      // alone.
      off_screen.texture_cache.try_emplace(*texture_key, kind);
      into = Into::TextureCache;
    } else if (std::holds_alternative<RenderTaskLocation::Fixed>(task.location.value)) {
      // Makes layer 0 when the list has none.
      if (kind == RenderTargetKind::Color) {
        // The result is not needed: a fixed task already has its rect, and layer is still 0 from
        // its initialisation. The call only ensures that targets[0] exists when the switch below
        // indexes it.
        off_screen.color.allocate(geom::DeviceIntSize{0, 0});
      } else {
        off_screen.alpha.allocate(geom::DeviceIntSize{0, 0});
      }
      into = kind == RenderTargetKind::Color ? Into::Color : Into::Alpha;
    } else {
      const auto* picture = std::get_if<RenderTaskKind::Picture>(&task.kind.value);
      if (!picture) fatal("bug: a picture-cache task must be a picture task");
      picture_cache_tasks[picture->pic_index.value].push_back(id);
      // Tile tasks skip the block writing and the switch below. They are only grouped by picture
      // here, so that the tiles of one picture can share a walk over its primitives after the
      // loop.
      continue;
    }

    if (task.saved_index) {
      // A task that asks to be saved must still hold the pending marker. Any other value means
      // that an index was already assigned, and the assignment after the loop would overwrite it
      // while other tasks may refer to the old one.
      if (*task.saved_index != kPendingSavedTargetIndex) {
        fatalf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`",
               dbg(*task.saved_index), dbg(kPendingSavedTargetIndex));
      }
      saved_tasks.push_back(id);
    }
    task.write_gpu_blocks(gpu_cache);
    switch (into) {
      case Into::Color: off_screen.color.targets[layer].add_task(id, ctx, gpu_cache, graph); break;
      case Into::Alpha: off_screen.alpha.targets[layer].add_task(id, ctx, gpu_cache, graph); break;
      case Into::TextureCache: off_screen.texture_cache.at(*texture_key).add_task(id, graph); break;
    }
  }

  // At most two indices are taken for a pass. Three saved colour tasks and one saved alpha task
  // use one index each for colour and alpha, and the three colour tasks share theirs. A kind with
  // nothing to save keeps an empty optional, which the target list also receives below.
  std::optional<SavedTargetIndex> color_saved;
  std::optional<SavedTargetIndex> alpha_saved;
  if (save_color) color_saved = graph.save_target();
  if (save_alpha) alpha_saved = graph.save_target();
  for (const RenderTaskId id : saved_tasks) {
    graph[id].saved_index =
        graph.target_kind(id) == RenderTargetKind::Color ? color_saved : alpha_saved;
  }

  build_picture_cache_targets(picture_cache_tasks, pass, off_screen, frame, ctx);

  off_screen.color.saved_index = color_saved;
  // Colour targets are built only now, when each has received its last task of the pass. Alpha
  // targets take their tasks through add_task and have no separate build step here.
  for (ColorRenderTarget& target : off_screen.color.targets) target.build(ctx, graph);
  off_screen.alpha.saved_index = alpha_saved;
}

// Opens the root picture, prepares its primitives (and, through their pictures, everything under
// it) and closes it again.
void prepare_root(FrameInProgress& frame, FrameServices& services) {
  FrameBuildArgs& args = frame.args;
  BuiltScene& scene = args.scene;
  // The largest local clip rect, reinterpreted in world units without scaling, serves as the
  // root's starting bound, so that the root picture is not cut down before its own content is
  // looked at.
  const geom::WorldRect max_world_rect = kMaxLocalClipRect.cast_unit<geom::WorldPixel>();
  std::optional<OpenedPicture> root = take_context(
      scene.prim_store.picture(scene.root_pic), scene.root_pic, max_world_rect,
      kRootSpatialNodeIndex, kRootSpatialNodeIndex, SurfaceIndex{0}, SubpixelMode::Allow,
      services.picture_frame_context(), services.picture_frame_state(), args.scratch_buffer);
  if (!root) fatal("bug: the root picture has no context");
  frame.env.tile_cache_logger.advance();

  ProfileScope scope(frame.env.profile_marker, "PreparePrims");
  const FrameBuildingContext frame_context{scene.clip_scroll_tree, frame.screen_world_rect,
                                           args.scene_properties, scene.config};
  SegmentBuilder segment_builder;
  FrameBuildingState frame_state{
      scene.clip_store, args.gpu_cache,         frame.graph, frame.dirty_region_stack,
      segment_builder,  frame.profile_counters, services,    {}};
  prepare_primitives(scene.prim_store, root->prim_list, root->context, root->state, frame_context,
                     frame_state, args.data_stores, args.scratch_buffer);
  // Hands the primitive list and the state back to the root picture. This has to pair with
  // take_context above: the next build walks the same picture's clusters again, for counting as
  // well as for drawing.
  restore_context(scene.prim_store.picture(scene.root_pic), SurfaceIndex{0},
                  std::move(root->prim_list), root->context, std::move(root->state),
                  services.picture_frame_state());
}

}  // namespace

geom::WorldRect screen_world_rect(const geom::DeviceIntRect& output_rect,
                                  float global_device_pixel_scale) {
  // Divides device pixels by the scale, which must not be zero, then rounds outwards so that
  // partly covered world units are kept. At scale 2, an output at (10, 0) of size 101 by 50 spans
  // x from 5 to 55.5 and y from 0 to 25, which gives origin (5, 0) and size 51 by 25.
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
    // One unsuitable slice turns caching off for the whole frame: its spatial node lies outside
    // coordinate system 0 or is being zoomed asynchronously. The nodes are read as they stand, so
    // build calls this after updating the tree. A scene that lists no such nodes keeps caching on.
    for (const SpatialNodeIndex index : scene.picture_cache_spatial_nodes) {
      const SpatialNode& node = scene.clip_scroll_tree.node(index);
      if (node.coordinate_system_id != CoordinateSystemId{0} || node.is_async_zooming) {
        enabled = false;
        break;
      }
    }
  }
  // A native compositor overrides the checks above. The result is true even when the debug flag or
  // a zooming node asked for no caching, and the conflict is only logged.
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

  // Both caches are opened here and closed near the end of the function, on the path without
  // pictures too. Requests made by visibility, preparation and batching must fall between the two.
  args.resource_cache.begin_frame(args.stamp);
  args.gpu_cache.begin_frame(args.stamp);
  // The clip masks of the last frame were batched with it.
  scene.clip_store.begin_frame();
  request_default_image_blocks(args.frame_builder, args.gpu_cache);

  scene.clip_scroll_tree.update_tree(args.pan, args.global_device_pixel_scale,
                                     args.scene_properties);
  const float scale = args.global_device_pixel_scale;
  const bool picture_caching = picture_caching_enabled(scene, args.debug_flags);

  // The members of a braced initialiser are evaluated in order, after the tree update that the
  // transform palette depends on. The exchange at the end empties the frame builder's retained
  // tiles, so one build consumes them and the next cannot take over the same slice states again.
  FrameInProgress frame{
      args,
      env,
      RenderTaskGraph(args.stamp.frame_id, args.task_counts, args.frame_builder.task_storage),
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
  frame.prim_headers.reserve(args.frame_builder.last_prim_header_count);
  FrameServices services(frame);

  std::vector<std::vector<geom::WorldRect>> recorded_dirty_regions;
  std::optional<RenderTaskId> main_task;
  if (!prim_store.pictures.empty()) main_task = build_root_task(frame);
  // Skipped both for a scene without pictures and for an output too large for a root task. The
  // code after it still runs with no main task, so the caches are closed and a complete Frame is
  // returned in either case.
  if (main_task) {
    {
      ProfileScope scope(env.profile_marker, "UpdatePictures");
      PictureUpdateState::update_all(
          frame.surfaces, scene.root_pic, prim_store.pictures,
          PictureUpdateContext{scene.clip_scroll_tree, args.scene_properties, scale,
                               frame.screen_world_rect},
          args.data_stores, picture_caching);
    }

    {
      ProfileScope scope(env.profile_marker, "UpdateVisibility");
      const TileCacheFrameContext tile_cache_context{scene.clip_scroll_tree,
                                                     frame.screen_world_rect, scale,
                                                     args.scene_properties, args.config};
      // Tile caches take their old slice states out of frame.retained_tiles during the visibility
      // pass. What is still there afterwards has no owner, which is why the drop must follow
      // update_visibility; earlier it would destroy surfaces still in use.
      TileCacheFrameState tile_cache_state{frame.retained_tiles, frame.composite_state,
                                           env.native_surface_updates, &recorded_dirty_regions};
      const FrameVisibilityContext visibility_context{scene.clip_scroll_tree,  frame.surfaces,
                                                      frame.screen_world_rect, scale,
                                                      args.debug_flags,        tile_cache_context};
      ClipChainStack clip_chain_stack;
      FrameVisibilityState visibility_state{scene.clip_store,    services,        args.gpu_cache,
                                            args.scratch_buffer, nullptr,         args.data_stores,
                                            clip_chain_stack,    tile_cache_state};
      update_visibility(prim_store, scene.root_pic, SurfaceIndex{0}, frame.screen_world_rect,
                        visibility_context, visibility_state);
    }
    drop_unused_retained_tiles(frame.retained_tiles, env.native_surface_updates);

    // Preparation attaches child tasks through the surface's render tasks, so the root surface
    // needs them before prepare_root. Both slots name the same task, as the root draws straight
    // into it.
    frame.surfaces[0].render_tasks = SurfaceRenderTasks{*main_task, *main_task};
    // Preparation starts with the whole screen as the dirty region. Whatever it pushes on this
    // stack it must also pop, since the pop after prepare_root is meant to remove exactly this
    // entry.
    frame.dirty_region_stack.push_back(DirtyRegion::covering(frame.screen_world_rect));
    prepare_root(frame, services);
    if (frame.dirty_region_stack.empty()) fatal("bug: no dirty region to pop");
    frame.dirty_region_stack.pop_back();

    {
      ProfileScope scope(env.profile_marker, "BlockOnResources");
      // Waits after preparation, which may still request resources, and before batching, which
      // needs the finished ones.
      args.resource_cache.block_until_all_resources_added(args.gpu_cache,
                                                          args.profile_counters.resources);
    }
  } else {
    // Without pictures no tile cache can take the retained slices over.
    drop_unused_retained_tiles(frame.retained_tiles, env.native_surface_updates);
  }

  Frame out;
  {
    ProfileScope scope(env.profile_marker, "Batching");
    out.passes = frame.graph.generate_passes(main_task, scene.output_rect.size,
                                             scene.config.gpu_supports_fast_clears);
    // The first field asks for batch breaks around advanced blends, hence the negation: only
    // hardware without coherent advanced blending needs them.
    RenderTargetContext ctx{!scene.config.advanced_blend_is_coherent,
                            scene.config.batch_lookback_count, services};
    // Passes are handled in drawing order, so when a task reads the output of an earlier pass,
    // that output already has its target placement and saved index.
    for (RenderPass& pass : out.passes) {
      if (auto* main = std::get_if<RenderPass::MainFramebuffer>(&pass.kind)) {
        build_main_framebuffer_pass(pass, *main, frame, ctx);
      } else {
        auto& off_screen = std::get<RenderPass::OffScreen>(pass.kind);
        build_off_screen_pass(pass, off_screen, frame, ctx);
        out.has_texture_cache_tasks |=
            !off_screen.texture_cache.empty() || !off_screen.picture_cache.empty();
      }
    }
  }

  // The scratch buffer's count is this frame's only when the frame began it.
  report_left_out(
      prim_store.pictures.empty() ? 0 : args.scratch_buffer.primitives_without_clip_mask_room,
      frame.graph.refused_instances());

  // Batching writes task blocks into the GPU cache, so the cache's frame can end only after the
  // pass loop. The returned frame id goes to the renderer along with the frame.
  out.gpu_cache_frame_id =
      args.gpu_cache.end_frame(args.profile_counters.resources.gpu_cache).frame_id;
  // The task records are written once the passes have placed their tasks. This and the reading of
  // the counts, which size the next frame's graph, must come before the graph is moved into the
  // result.
  frame.graph.write_task_data();
  args.task_counts = frame.graph.counts();
  args.resource_cache.end_frame(args.profile_counters.resources.texture_cache);

  out.profile_counters = std::move(frame.profile_counters);
  out.transform_palette = std::move(frame.transform_palette.transforms);
  out.render_tasks = std::move(frame.graph);
  // Read before the headers are moved out on the next line; afterwards the size would no longer be
  // reliable.
  args.frame_builder.last_prim_header_count = frame.prim_headers.headers_float.size();
  out.prim_headers = std::move(frame.prim_headers);
  out.deferred_resolves = std::move(frame.deferred_resolves);
  // The exchange leaves empty lists behind in the scratch buffer, which outlives this build, so
  // these items are not handed out a second time with a later frame.
  out.debug_items = std::exchange(args.scratch_buffer.debug_items, {});
  out.debug_shapes = std::exchange(args.scratch_buffer.debug_shapes, {});
  out.recorded_dirty_regions = std::move(recorded_dirty_regions);
  out.composite_state = std::move(frame.composite_state);
  out.has_been_rendered = false;
  out.content_origin = scene.output_rect.origin;
  // The origin comes from the caller while the size comes from the scene; the scene's own origin
  // travels separately as content_origin.
  out.device_rect = geom::DeviceIntRect{args.device_origin, scene.output_rect.size};
  out.layer = args.layer;
  return out;
}

}  // namespace vexil
