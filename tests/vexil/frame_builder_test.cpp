/*
 * Drives whole frame builds through the frame builder service and checks the resulting frame, the
 * caches and the side effects. The FrameBuild fixture owns the inputs of one document; set_scene
 * runs a display list through the scene builder, and build advances the stamp, runs the service
 * within one GPU cache batch and keeps the block updates. State such as retained tiles, counters
 * and cache contents carries over between builds of one fixture. The last tests check the depth id
 * and screen rectangle functions without a fixture.
 */
#include "vexil/src/frame_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/frame/resource_cache.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/render_backend/frame_builder_service.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/worker_pool.h"

namespace vexil {
namespace {

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

std::unique_ptr<ResourceCache> make_resource_cache() {
  return test::make_resource_cache(picture_tile_sizes(true, false));
}

// One document's frame-building inputs over a scene with the two root spatial nodes and an
// 800×600 output.
struct FrameBuild {
  // The marker function goes to the service alone; the default null means no profiling callback.
  explicit FrameBuild(ProfileMarkerFn marker = nullptr)
      : resource_cache(make_resource_cache()), service(marker) {
    scene = BuiltScene::empty();
    // Leaves the builder without its tree, so a test that adds nodes has to move the tree back
    // first.
    scene.clip_scroll_tree = std::move(spatial.tree);
    scene.output_rect = {{0, 0}, {800, 600}};
  }

  // Builds the document's next frame as the backend does, within one batch of frame builds.
  // Replaces the scene with one built from `list` for a root pipeline viewed at 800×600, and
  // applies its interned data to the data stores.
  void set_scene(api::BuiltDisplayList list) {
    // The same id names the display list's pipeline and the root, which is what makes the list the
    // visible content.
    const api::PipelineId pipeline{};
    scene_builder_thread::Transaction txn;
    txn.document_id = kDoc;
    txn.display_list_changes.push_back(
        {pipeline, api::Epoch{1}, std::nullopt, {800, 600}, {800, 600}, std::move(list)});
    txn.set_root_pipeline = pipeline;
    txn.build_params.emplace();
    txn.build_params->view.device_rect = {{0, 0}, {800, 600}};
    SceneBuildOutput out = scene_builder.process_transaction(txn);
    // On failure this leaves set_scene only, with the old scene in place; it also guards the two
    // dereferences below.
    ASSERT_TRUE(out.built_scene && out.interner_updates);
    // The new scene refers to interned data by handle, so the stores must be up to date before a
    // frame is built from it.
    data_stores.apply_updates(std::move(*out.interner_updates), counters.intern);
    // Is given the outgoing scene, so it has to run before the assignment below replaces it.
    service.retain_tiles(scene, frame_builder);
    scene = std::move(*out.built_scene);
  }

  // Runs one complete frame. May be called repeatedly: the first call builds frame 1, the second
  // frame 2, with caches and retained state kept in between.
  Frame build() {
    stamp = FrameStamp{FrameId{stamp.frame_id.value + 1}, WallTime{}, kDoc,
                       GlobalFrameId{stamp.global_frame_id.value + 1}};
    // Opens the batch that after_frames closes; the updates are taken out in between.
    gpu_cache.prepare_for_frames();
    // The last argument is the current scene's configuration, so editing scene.config affects the
    // next build without a new scene.
    FrameBuildArgs args{frame_builder, scene,       *resource_cache, gpu_cache,
                        stamp,         scale,       device_origin,   pan,
                        layer,         counters,    properties,      data_stores,
                        scratch,       task_counts, debug_flags,     scene.config};
    Frame frame = service.build(args);
    updates = gpu_cache.extract_updates();
    gpu_cache.after_frames();
    return frame;
  }

  // Declared ahead of the rest so that it exists when the constructor body takes its tree.
  vx_test::SpatialTreeBuilder spatial = vx_test::SpatialTreeBuilder::with_roots();
  SceneBuilderThread scene_builder;
  BuiltScene scene;
  std::unique_ptr<ResourceCache> resource_cache;
  GpuCache gpu_cache;
  // Starts at zero and is raised before use, so no frame is built with id 0.
  FrameStamp stamp{FrameId{0}, WallTime{}, kDoc, GlobalFrameId{0}};
  float scale = 1.0f;
  geom::DeviceIntPoint device_origin;
  geom::WorldPoint pan;
  int8_t layer = 0;
  BackendProfileCounters counters;
  SceneProperties properties;
  DataStores data_stores;
  PrimitiveScratchBuffer scratch;
  TaskGraphCounts task_counts;
  api::DebugFlags debug_flags = 0;
  FrameBuilder frame_builder;
  LibraryFrameBuilderService service;
  // Blocks uploaded by the latest build only; each build overwrites them.
  GpuCacheUpdateList updates;
};

// An empty scene still goes through the whole frame protocol, so cache ids, counters and states
// have to move on although nothing is drawn.
TEST(FrameBuilder, ASceneWithoutPicturesHasNoPassesWhileTheCachesBeginAndEndTheFrame) {
  FrameBuild fb;
  fb.device_origin = {5, 7};
  fb.layer = 3;
  // Values the texture cache's end of frame overwrites.
  fb.counters.resources.texture_cache.pages_color8_linear.set(9, 9);

  const Frame frame = fb.build();

  EXPECT_TRUE(frame.passes.empty());
  EXPECT_TRUE(frame.composite_state.opaque_tiles.empty());
  EXPECT_TRUE(frame.composite_state.alpha_tiles.empty());
  EXPECT_TRUE(frame.composite_state.descriptors.empty());
  EXPECT_TRUE(frame.render_tasks.tasks.empty());
  EXPECT_FALSE(frame.has_been_rendered);
  EXPECT_FALSE(frame.has_texture_cache_tasks);
  // The palette holds one entry per spatial node.
  EXPECT_EQ(frame.transform_palette.size(), 2u);
  // The position comes from the device origin and the size from the scene's output rectangle.
  EXPECT_EQ(frame.device_rect, (geom::DeviceIntRect{{5, 7}, {800, 600}}));
  EXPECT_EQ(frame.layer, 3);

  EXPECT_EQ(fb.gpu_cache.now, fb.stamp);
  EXPECT_EQ(frame.gpu_cache_frame_id, fb.stamp.frame_id);
  // One sample shows that the GPU cache's frame was ended and its profile recorded.
  EXPECT_EQ(fb.counters.resources.gpu_cache.allocated_blocks.window.num_samples, 1u);
  EXPECT_EQ(fb.resource_cache->current_frame_id(), fb.stamp.frame_id);
  // Back to idle, so the resource cache is ready for another frame.
  EXPECT_EQ(fb.resource_cache->state(), ResourceCacheState::Idle);
  EXPECT_EQ(fb.counters.resources.texture_cache.pages_color8_linear.count, 0u);
  EXPECT_EQ(fb.task_counts, TaskGraphCounts{});
}

// Follows one rectangle from the display list to its batch, primitive header, depth id and render
// task.
TEST(FrameBuilder, ARootPictureWithOneRectangleIsOneFramebufferPassWithOneBatch) {
  FrameBuild fb;
  fb.layer = -1;
  test::DisplayListWriter list;
  list.push_rect(test::common_props({{10, 20}, {100, 50}}), {1, 0, 0, 1});
  fb.set_scene(std::move(list).finish());

  const Frame frame = fb.build();

  ASSERT_EQ(frame.passes.size(), 1u);
  // Points into the frame, which therefore has to outlive every use of it.
  const auto* main = std::get_if<RenderPass::MainFramebuffer>(&frame.passes[0].kind);
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->main_target.alpha_batch_containers.size(), 1u);
  const AlphaBatchContainer& container = main->main_target.alpha_batch_containers[0];
  // An opaque rectangle draws front to back.
  EXPECT_TRUE(container.alpha_batches.empty());
  ASSERT_EQ(container.opaque_batches.size(), 1u);
  EXPECT_EQ(container.opaque_batches[0].instances.size(), 1u);

  ASSERT_EQ(frame.prim_headers.headers_float.size(), 1u);
  // The float and integer headers are parallel lists, one entry in each per primitive.
  ASSERT_EQ(frame.prim_headers.headers_int.size(), 1u);
  EXPECT_EQ(frame.prim_headers.headers_float[0].local_rect,
            (geom::LayoutRect{{10, 20}, {100, 50}}));
  // The first z id of layer -1.
  EXPECT_EQ(frame.prim_headers.headers_int[0].z, -524288);
  EXPECT_GE(frame.transform_palette.size(), 2u);
  // The root picture's task covers the output, in the framebuffer.
  ASSERT_EQ(frame.render_tasks.task_data.size(), 1u);
  EXPECT_EQ(frame.render_tasks.task_data[0].task_rect, (geom::DeviceRect{{0, 0}, {800, 600}}));
  EXPECT_EQ(fb.task_counts, (TaskGraphCounts{1, 1, 0}));
  EXPECT_EQ(frame.profile_counters.total_primitives.get(), 1u);
}

// Only the alpha of the background decides: the grey itself does not show up in the clear colour,
// and 0.999 already counts as not opaque.
TEST(FrameBuilder, PictureCacheTilesClearToWhiteOnlyBehindAnOpaqueBackground) {
  struct Case {
    float background_alpha;
    api::ColorF clear;
  };
  const Case cases[] = {{1.0f, {1, 1, 1, 1}}, {0.999f, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.background_alpha);
    FrameBuild fb;
    // Has to be set before set_scene, because the scene built there carries the configuration that
    // the frame build reads.
    fb.scene_builder.config.global_enable_picture_caching = true;
    fb.scene_builder.config.background_color = api::ColorF{0.5f, 0.5f, 0.5f, c.background_alpha};
    test::DisplayListWriter list;
    // Two colours, so that the tile is drawn rather than filled with one colour.
    list.push_rect(test::common_props({{10, 20}, {100, 50}}), {1, 0, 0, 1});
    list.push_rect(test::common_props({{30, 30}, {20, 20}}), {0, 1, 0, 1});
    fb.set_scene(std::move(list).finish());

    const Frame frame = fb.build();

    ASSERT_TRUE(frame.composite_state.picture_caching_is_enabled);
    EXPECT_TRUE(frame.has_texture_cache_tasks);
    size_t tiles = 0;
    for (const RenderPass& pass : frame.passes) {
      const auto* off_screen = std::get_if<RenderPass::OffScreen>(&pass.kind);
      // Tiles are drawn in off-screen passes; the framebuffer pass has none to check.
      if (!off_screen) continue;
      for (const PictureCacheTarget& tile : off_screen->picture_cache) {
        EXPECT_EQ(tile.clear_color, c.clear);
        EXPECT_FALSE(tile.alpha_batch_container.is_empty());
        // Drawing is limited to the part of the tile that needs an update.
        EXPECT_EQ(tile.alpha_batch_container.task_scissor_rect, tile.dirty_rect);
        ++tiles;
      }
    }
    // Keeps the test from passing with no tile seen, as the checks above sit inside loops.
    EXPECT_GE(tiles, 1u);
  }
}

// Slices left over from an earlier scene must not leak their compositor surfaces, whether or not
// the new scene has pictures.
TEST(FrameBuilder, RetainedSlicesThatNoTileCacheTakesOverAreDroppedWithTheirNativeSurfaces) {
  for (const bool with_pictures : {false, true}) {
    SCOPED_TRACE(with_pictures ? "a scene with pictures" : "a scene without pictures");
    FrameBuild fb;
    if (with_pictures) fb.set_scene(test::DisplayListWriter().finish());
    // Added after set_scene, so these entries are exactly what the build finds.
    fb.frame_builder.retained_tiles.caches[3].native_surface_id = NativeSurfaceId{42};
    // Indexing inserts an entry with default contents. It has to be dropped too, but the single
    // expected operation shows that it causes no surface to be destroyed.
    fb.frame_builder.retained_tiles.caches[4];

    fb.build();

    EXPECT_TRUE(fb.frame_builder.retained_tiles.caches.empty());
    EXPECT_EQ(fb.service.take_native_surface_updates(),
              std::vector<NativeSurfaceOperation>{
                  {NativeSurfaceOperation::DestroySurface{NativeSurfaceId{42}}}});
  }
}

// Lives outside the fixture because the marker lambda captures nothing and has to reach its log by
// name.
std::vector<std::string>& marker_log() {
  static std::vector<std::string> log;
  return log;
}

TEST(FrameBuilder, TheBuildAndItsStepsAreProfilerScopes) {
  // The log is static and would otherwise keep entries from an earlier run in the same process.
  marker_log().clear();
  FrameBuild fb([](std::string_view label, bool begin) {
    marker_log().push_back(std::string(begin ? "begin " : "end ") + std::string(label));
  });
  fb.set_scene(test::DisplayListWriter().finish());
  fb.build();
  // The steps follow one another inside BuildFrame without overlapping. Building the scene
  // beforehand adds no entries.
  EXPECT_EQ(marker_log(),
            (std::vector<std::string>{
                "begin BuildFrame", "begin UpdatePictures", "end UpdatePictures",
                "begin UpdateVisibility", "end UpdateVisibility", "begin PreparePrims",
                "end PreparePrims", "begin BlockOnResources", "end BlockOnResources",
                "begin Batching", "end Batching", "end BuildFrame"}));
}

// The blocks stay in the GPU cache between frames, so they are written again only once the cache
// has lost them.
TEST(FrameBuilder, TheDefaultImageBlocksAreWrittenInTheFirstFrameAndAfterAClearOnly) {
  FrameBuild fb;
  const std::vector<GpuBlockData> expected = {
      GpuBlockData{{1, 1, 1, 1}}, GpuBlockData{{1, 1, 1, 1}}, GpuBlockData{{-1, 0, 0, 0}}};
  fb.build();
  EXPECT_EQ(fb.updates.blocks, expected);
  fb.build();
  EXPECT_TRUE(fb.updates.blocks.empty());
  // Forgets the cached blocks, so the next build has to upload the same three again.
  fb.gpu_cache.clear();
  fb.build();
  EXPECT_EQ(fb.updates.blocks, expected);
}

// Caching is allowed when the debug flag is off, the configuration enables it and no slice node is
// zooming or in another coordinate system. A native compositor keeps it on regardless and logs a
// warning when it would have been disallowed.
TEST(FrameBuilder, PictureCachingFollowsTheFlagTheConfigurationAndTheSliceNodes) {
  enum class Node { None, Root, Zooming, Rotated };
  struct Case {
    const char* name;
    bool disable_flag;
    bool global_enable;
    bool native;
    Node node;
    bool enabled;
    bool warning;
  };
  const Case cases[] = {
      {"allowed", false, true, false, Node::Root, true, false},
      {"debug flag", true, true, false, Node::Root, false, false},
      {"not enabled", false, false, false, Node::None, false, false},
      {"zooming node", false, true, false, Node::Zooming, false, false},
      {"node in another coordinate system", false, true, false, Node::Rotated, false, false},
      {"native with the debug flag", true, true, true, Node::Root, true, true},
      {"native with a zooming node", false, true, true, Node::Zooming, true, true},
      {"native and allowed", false, true, true, Node::Root, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuild fb;
    if (c.node == Node::Rotated) {
      // Takes the tree back from the scene so that the builder can add a node to it.
      fb.spatial.tree = std::move(fb.scene.clip_scroll_tree);
      // A turn of 0.5 radians about z is no mere offset or scale, so the node gets a coordinate
      // system of its own.
      const SpatialNodeIndex rotated = fb.spatial.reference_frame(
          kRootSpatialNodeIndex,
          geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_radians(0.5f)));
      // The build reads the scene's tree, so the extended one has to be returned first.
      fb.scene.clip_scroll_tree = std::move(fb.spatial.tree);
      fb.scene.picture_cache_spatial_nodes.insert(rotated);
    } else if (c.node != Node::None) {
      // Index 1 is the second of the two root nodes that the fixture's tree starts with.
      const SpatialNodeIndex node{1};
      fb.scene.clip_scroll_tree.node(node).is_async_zooming = c.node == Node::Zooming;
      fb.scene.picture_cache_spatial_nodes.insert(node);
    }
    if (c.disable_flag) fb.debug_flags = api::debug_flags::DISABLE_PICTURE_CACHING;
    // Set on the scene directly, since this test never runs the scene builder.
    fb.scene.config.global_enable_picture_caching = c.global_enable;
    if (c.native) fb.scene.config.compositor_kind = CompositorKind::native(0);

    // In place before the build, so that it catches messages logged during it.
    log::CaptureSink sink;
    const Frame frame = fb.build();
    EXPECT_EQ(frame.composite_state.picture_caching_is_enabled, c.enabled);
    const std::vector<std::string> expected_log =
        c.warning
            ? std::vector<std::string>{"Picture caching cannot be disabled in native compositor "
                                       "config"}
            : std::vector<std::string>{};
    // The full list is compared, so a warning in an allowed case fails as well as a missing one.
    EXPECT_EQ(sink.messages("vexil::composite"), expected_log);
  }
}

// The extreme layers 127 and -128 still fit a signed 32-bit id: -128 · 524288 = -67108864.
TEST(FrameBuilder, ZIdsStartAtTheLayerTimes524288) {
  const std::pair<int8_t, int32_t> cases[] = {
      {0, 0}, {-1, -524288}, {1, 524288}, {127, 66584576}, {-128, -67108864}};
  for (const auto& [layer, first] : cases) {
    ZBufferIdGenerator z = z_generator_for_layer(layer);
    // Widened to int because an int8_t would be printed as a character.
    EXPECT_EQ(z.next(), first) << int{layer};
    EXPECT_EQ(z.next(), first + 1) << int{layer};
  }
}

TEST(FrameBuilder, TheScreenWorldRectIsTheOutputRectOverTheScaleRoundedOutwards) {
  EXPECT_EQ(screen_world_rect({{0, 0}, {800, 600}}, 1.0f), (geom::WorldRect{{0, 0}, {800, 600}}));
  // 801 / 2 = 400.5 and 601 / 2 = 300.5 both round up, so partly covered units are included.
  EXPECT_EQ(screen_world_rect({{0, 0}, {801, 601}}, 2.0f), (geom::WorldRect{{0, 0}, {401, 301}}));
  // The corners 1.5 and 2.5 round down to 1 and 2, the far edges 6.5 and 7.5 up to 7 and 8, which
  // leaves a size of 6 × 6.
  EXPECT_EQ(screen_world_rect({{3, 5}, {10, 10}}, 2.0f), (geom::WorldRect{{1, 2}, {6, 6}}));
}

}  // namespace
}  // namespace vexil
