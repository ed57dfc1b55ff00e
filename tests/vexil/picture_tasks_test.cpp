/*
 * Opens pictures against a small but real frame and checks what that leaves behind. A fixture owns
 * the render-task graph, surfaces, dirty-region stack, texture cache and composite state.
 * picture() sets up surface 1, open() passes that shared state to take_context, and close() passes
 * the opened parts to restore_context. The tests then read the surface's root and port tasks, the
 * children of the root task and the region stack. Two derived fixtures add tile-cache slices and
 * the later prepare_for_render step, which needs the state that closing leaves in the picture.
 */
#include "vexil/src/picture_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/frame/data_store_insert.h"
#include "tests/support/frame/gpu_cache_frame.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/texture_cache.h"

namespace vexil {
namespace {

using geom::DeviceIntRect;
using geom::DeviceIntSize;
using geom::LayoutRect;
using geom::WorldRect;
using K = RenderTaskKind;
using Mode = PictureCompositeMode;

// Rects here are written as origin and size, not as two corners, so the far corner has to be added
// up when checking an expected value.
const WorldRect kScreen{{0, 0}, {1000, 1000}};
const DeviceIntSize kTileSize{256, 256};
// These indices match positions in the fixture's surfaces vector: the constructor pushes the root
// first and picture() pushes the picture's surface second.
constexpr SurfaceIndex kRootSurface{0};
constexpr SurfaceIndex kPicSurface{1};

// Gives null when the task is of another kind, so it serves both as a kind check and as access to
// the payload. The pointer refers into the graph itself.
template <typename Kind>
const Kind* kind_of(const RenderTaskGraph& graph, RenderTaskId id) {
  return std::get_if<Kind>(&graph[id].kind.value);
}

// The texture cache of the frame and the native-surface operations queued in it.
class CacheBackend final : public PictureCacheBackend {
 public:
  // Keeps references, so both arguments must outlive the backend.
  CacheBackend(TextureCache& texture_cache, std::vector<NativeSurfaceOperation>& ops)
      : texture_cache_(texture_cache), ops_(ops) {}

  bool is_allocated(const TextureCacheHandle& handle) const override {
    return texture_cache_.is_allocated(handle);
  }
  void request(const TextureCacheHandle& handle, GpuCache& gpu_cache) override {
    texture_cache_.request(handle, gpu_cache);
  }
  // The handle is passed by reference and is filled in by the cache; afterwards is_allocated()
  // holds for that same handle.
  void update_picture_cache(DeviceIntSize tile_size, TextureCacheHandle& handle,
                            GpuCache& gpu_cache) override {
    texture_cache_.update_picture_cache(tile_size, handle, gpu_cache);
  }
  ResolvedSurfaceTexture::TextureCache resolve(const TextureCacheHandle& handle) const override {
    const CacheItem item = texture_cache_.get(handle);
    return {item.texture_id, item.swizzle, item.texture_layer};
  }
  // Hands out the queue itself, so operations added while a picture opens appear in the fixture's
  // native_ops, where tests read and clear them.
  std::vector<NativeSurfaceOperation>& native_surface_updates() override { return ops_; }

 private:
  TextureCache& texture_cache_;
  std::vector<NativeSurfaceOperation>& ops_;
};

// A frame with the root surface (drawn by one task) and the screen as the only dirty region, and
// the texture cache, GPU cache and composite state that opening pictures reaches.
struct PictureTasks : ::testing::Test, test::CacheInFrame {
  PictureTasks() {
    // The tree is brought up to date before any surface is made from it.
    tree.update();
    texture_cache.begin_frame(FrameStamp{
        FrameId{1}, WallTime{}, api::DocumentId::new_(api::IdNamespace{1}, 1), GlobalFrameId{1}});
    surfaces.push_back(
        SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, 0, kScreen, tree.tree, 1));
    // A plain dynamic task that stands for the parent surface. Opened pictures attach their tasks
    // to it as children.
    root_task = graph.add(
        *RenderTask::new_picture({RenderTaskLocation::Dynamic{{1000, 1000}, std::nullopt}},
                                 {1000, 1000}, PictureIndex{0}, {0, 0}, UvLayout{UvLayout::Rect{}},
                                 kRootSpatialNodeIndex, 1, kDirtyRectMaskAll, std::nullopt));
    // Root and port are the same task here, so whatever is hung under the parent's port shows up
    // in root_children().
    surfaces[0].render_tasks = SurfaceRenderTasks{root_task, root_task};
    // The bottom entry of the stack. A stack size of 1 therefore means that no picture has a
    // region pushed at the moment.
    stack.push_back(DirtyRegion::covering(kScreen));
  }

  // A picture of `rect` drawn through its own surface (index 1) with `mode`.
  PicturePrimitive picture(Mode mode, LayoutRect rect = {{0, 0}, {200, 100}}, float inflation = 0) {
    // Drops the surface of any earlier picture. Only the latest picture made has a fresh surface
    // at index 1, so a test opens one picture before making the next, or rebuilds the surface
    // itself.
    surfaces.resize(1);
    surfaces.push_back(SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, inflation,
                                         kScreen, tree.tree, 1));
    PicturePrimitive pic;
    pic.spatial_node_index = kRootSpatialNodeIndex;
    pic.exact_local_rect = rect;
    pic.composite_mode_request = mode;
    // The mode is moved here, so this has to stay after the line that copies it into the request.
    pic.raster_config = RasterConfig{std::move(mode), kPicSurface, true};
    return pic;
  }

  // Returns nothing when the picture is not to be drawn. The picture is opened as PictureIndex 1
  // below the root surface, with `clipped` as the world rect it is clipped to and `parent_mode` as
  // the subpixel mode its parent allows.
  std::optional<OpenedPicture> open(PicturePrimitive& pic, WorldRect clipped = kScreen,
                                    SubpixelMode parent_mode = SubpixelMode::Allow) {
    PictureFrameContext context{tree.tree, kScreen, 1.0f, config, debug_flags};
    PictureFrameState frame_state = state();
    return take_context(pic, PictureIndex{1}, clipped, kRootSpatialNodeIndex, kRootSpatialNodeIndex,
                        kRootSurface, parent_mode, context, frame_state, scratch);
  }
  // Takes the opened picture by value because its primitive list and state are moved back into the
  // picture. An opened picture can be closed once.
  void close(PicturePrimitive& pic, OpenedPicture opened) {
    PictureFrameState frame_state = state();
    restore_context(pic, kRootSurface, std::move(opened.prim_list), opened.context,
                    std::move(opened.state), frame_state);
  }

  // Bundles the fixture's own members afresh for each call, so open() and close() work on the same
  // graph, surfaces and stack. `cache` is the GPU cache inherited from CacheInFrame.
  PictureFrameState state() {
    return PictureFrameState{graph, cache, backend, surfaces, stack, composite};
  }

  // Valid only after an open that produced tasks, since the optional is dereferenced unchecked.
  // The reference points into surfaces, so tests that go on to make another picture must copy it
  // or call this again.
  const SurfaceRenderTasks& pic_tasks() const { return *surfaces[1].render_tasks; }
  std::vector<RenderTaskId> root_children() const {
    return {graph[root_task].children.begin(), graph[root_task].children.end()};
  }

  vx_test::SpatialTreeBuilder tree =
      vx_test::SpatialTreeBuilder::with_roots({{0, 0}, {1000, 1000}}, {1000, 1000});
  FrameBuilderConfig config;
  api::DebugFlags debug_flags = 0;
  TextureCache texture_cache{
      8192,        32, {kTileSize}, {256, 256}, {api::ImageFormat::RGBA8, api::ImageFormat::RGBA8},
      std::nullopt};
  std::vector<NativeSurfaceOperation> native_ops;
  // Members are constructed in declaration order, so the backend has to be declared after the
  // texture cache and the queue it refers to.
  CacheBackend backend{texture_cache, native_ops};
  RenderTaskGraph graph{FrameId{1}, {}};
  std::vector<SurfaceInfo> surfaces;
  std::vector<DirtyRegion> stack;
  // Starts with a drawing compositor; the native-tile test replaces it before opening its slice.
  CompositeState composite = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  PrimitiveScratchBuffer scratch;
  RenderTaskId root_task;
};

Filter blur(float radius) { return Filter{Filter::Blur{radius}}; }

// The cases share one graph and differ in the root task they expect. In each of them the port must
// be a picture task of the full 200 × 100, and the parent must depend on the root alone.
TEST_F(PictureTasks, EachCompositeModeHangsItsTaskPairUnderTheParentsPort) {
  using FK = api::FilterPrimitiveKind;
  struct Case {
    const char* name;
    Mode mode;
    bool advanced_blend;
    // The tag that the surface's root task must report. The port is checked separately to be a
    // picture task, so a filter may put another kind of task at the root while the content is
    // still drawn by the port.
    size_t root_tag;
  };
  const std::vector<api::FilterPrimitive> opacity = {
      {{FK::Opacity{api::FilterPrimitiveInput::source(), 0.5f}}, api::ColorSpace::Srgb}};
  const Case cases[] = {
      {"advanced blend", {Mode::MixBlend{api::MixBlendMode::Multiply}}, true, 0},
      {"blit", {Mode::Blit{}}, false, 0},
      {"opacity", {Mode::Filter{Filter{Filter::Opacity{{}, 0.5f}}}}, false, 0},
      {"component transfer", {Mode::ComponentTransferFilter{}}, false, 0},
      {"blur", {Mode::Filter{blur(3)}}, false, 4},
      {"svg", {Mode::SvgFilter{opacity, {}}}, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The graph lives on through the loop, and the children are compared as a whole list below, so
    // the previous case's child has to go.
    graph[root_task].children.clear();
    // Switched on only for the mix-blend case. Without it that mode would need a readback of the
    // parent and would fill second_task_id, which must stay empty here.
    config.gpu_supports_advanced_blend = c.advanced_blend;
    PicturePrimitive pic = picture(c.mode);
    ASSERT_TRUE(open(pic));
    const SurfaceRenderTasks tasks = pic_tasks();
    EXPECT_EQ(graph[tasks.root].kind.tag(), c.root_tag);
    const auto* port = kind_of<K::Picture>(graph, tasks.port);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->pic_index, PictureIndex{1});
    EXPECT_EQ(port->vis_mask, kDirtyRectMaskAll);
    EXPECT_EQ(graph[tasks.port].location.size(), (DeviceIntSize{200, 100}));
    EXPECT_EQ(root_children(), std::vector<RenderTaskId>{tasks.root});
    EXPECT_FALSE(pic.second_task_id);
  }
}

TEST_F(PictureTasks, MixBlendWithoutAdvancedBlendingReadsTheParentBackFirst) {
  PicturePrimitive pic =
      picture({Mode::MixBlend{api::MixBlendMode::Multiply}}, {{10, 20}, {200, 100}});
  ASSERT_TRUE(open(pic));
  const SurfaceRenderTasks tasks = pic_tasks();
  // Blending adds no task on top of the content: the picture's own task is both what the parent
  // reads and what its contents are drawn into.
  EXPECT_EQ(tasks.root, tasks.port);
  ASSERT_TRUE(pic.second_task_id);
  const auto* readback = kind_of<K::Readback>(graph, *pic.second_task_id);
  ASSERT_TRUE(readback);
  EXPECT_EQ(readback->rect, (DeviceIntRect{{10, 20}, {200, 100}}));
  // The order matters in this comparison: the readback is hung under the parent ahead of the
  // picture that is blended with it.
  EXPECT_EQ(root_children(), (std::vector<RenderTaskId>{*pic.second_task_id, tasks.root}));
}

TEST_F(PictureTasks, StrongBlursDrawTheirSourceAtAMultipleOfTheDownScale) {
  // σ 9 halves twice (k = 4): 101 × 61 is drawn as 26 × 16 blocks of 4.
  PicturePrimitive pic = picture({Mode::Filter{blur(9)}}, {{0, 0}, {101, 61}});
  // With inflation off, growth from 101 × 61 to 104 × 64 comes from rounding up alone: 26 × 4 =
  // 104 and 16 × 4 = 64.
  pic.options.allow_inflation = false;
  ASSERT_TRUE(open(pic));
  const SurfaceRenderTasks tasks = pic_tasks();
  EXPECT_EQ(graph[tasks.port].location.size(), (DeviceIntSize{104, 64}));
  EXPECT_TRUE(kind_of<K::HorizontalBlur>(graph, tasks.root));
  // Counts over the whole graph, which is exact here because no other picture has been opened yet.
  // One scaling task per halving takes the deviation from 9 to 4.5 and then to 2.25.
  const auto scalings = std::count_if(
      graph.tasks.begin(), graph.tasks.end(),
      [](const RenderTask& t) { return std::holds_alternative<K::Scaling>(t.kind.value); });
  EXPECT_EQ(scalings, 2);

  // A thin source is not down-scaled.
  PicturePrimitive thin = picture({Mode::Filter{blur(9)}}, {{0, 0}, {100, 7}});
  thin.options.allow_inflation = false;
  ASSERT_TRUE(open(thin));
  // The height is what tells: 100 is already a multiple of 4, but rounding 7 up would give 8.
  EXPECT_EQ(graph[pic_tasks().port].location.size(), (DeviceIntSize{100, 7}));
}

TEST_F(PictureTasks, BlursReachOutsideTheClipByTheInflationButNotPastTheContent) {
  // Inflation 6 around a clip of (50, 50, 50, 50) within content (0, 0, 200, 100).
  PicturePrimitive pic = picture({Mode::Filter{blur(2)}}, {{0, 0}, {200, 100}}, 6);
  ASSERT_TRUE(open(pic, {{50, 50}, {50, 50}}));
  const auto* task = kind_of<K::Picture>(graph, pic_tasks().port);
  ASSERT_TRUE(task);
  // Horizontally the clip grows from 50–100 to 44–106, a width of 62. Vertically it would also
  // reach 106, but the content ends at 100, which leaves 44–100, a height of 56.
  EXPECT_EQ(task->content_origin, (geom::DeviceIntPoint{44, 44}));
  EXPECT_EQ(graph[pic_tasks().port].location.size(), (DeviceIntSize{62, 56}));
}

TEST_F(PictureTasks, DropShadowsBlurTheSavedContentOncePerShadow) {
  const std::vector<api::Shadow> shadows = {{{5, 5}, {0, 0, 0, 1}, 1.4f},
                                            {{-5, 0}, {1, 0, 0, 1}, 2.6f}};
  // The surface is made with inflation 0, so the margin checked below comes from the shadows' own
  // blur radii and not from the surface.
  PicturePrimitive pic = picture({Mode::Filter{Filter{Filter::DropShadows{shadows}}}});
  // The reach is ceil(3 × round(2.6)) = 9 around the clip, inside the content.
  ASSERT_TRUE(open(pic, {{50, 50}, {50, 30}}));
  const SurfaceRenderTasks tasks = pic_tasks();
  ASSERT_EQ(pic.second_task_id, tasks.port);
  const auto* content = kind_of<K::Picture>(graph, tasks.port);
  ASSERT_TRUE(content);
  // 50 − 9 = 41 on both axes, and the size grows by 9 on each side: 50 + 18 = 68 and 30 + 18 = 48.
  // The far corner (109, 89) is still within the 200 × 100 content, so nothing is cut off.
  EXPECT_EQ(content->content_origin, (geom::DeviceIntPoint{41, 41}));
  EXPECT_EQ(graph[tasks.port].location.size(), (DeviceIntSize{68, 48}));
  EXPECT_TRUE(graph[tasks.port].saved_index);
  EXPECT_EQ(pic.extra_block_handles.size(), 2u);

  // Each shadow's blur reads the content task; the last one is the surface's root.
  std::vector<float> deviations;
  // A blur is a vertical pass followed by a horizontal one. The vertical pass is the one that
  // reads the source, so its first child shows what is being blurred.
  for (const RenderTask& task : graph.tasks) {
    if (const auto* v = std::get_if<K::VerticalBlur>(&task.kind.value)) {
      deviations.push_back(v->blur_std_deviation);
      // Holds for both shadows: the second one blurs the original content, not the output of the
      // first.
      EXPECT_EQ(task.children.front(), tasks.port);
    }
  }
  // The radii are rounded to whole deviations, 1.4 to 1 and 2.6 to 3, in the order in which the
  // shadows were given.
  EXPECT_EQ(deviations, (std::vector<float>{1, 3}));
  EXPECT_TRUE(kind_of<K::HorizontalBlur>(graph, tasks.root));
  EXPECT_EQ(root_children(), std::vector<RenderTaskId>{tasks.root});
}

TEST_F(PictureTasks, PicturesNotDrawnThisFrameLeaveNoTrace) {
  struct Case {
    const char* name;
    PicturePrimitive pic;
    WorldRect clipped;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"invisible", picture({Mode::Filter{Filter{Filter::Opacity{{}, 0.0f}}}}), kScreen});
  cases.push_back({"off screen", picture({Mode::Blit{}}, {{2000, 2000}, {10, 10}}), kScreen});
  // The clip is as wide as the picture, so clipping to it cannot bring the size down to something
  // that could be drawn.
  cases.push_back(
      {"too large", picture({Mode::Blit{}}, {{0, 0}, {20000, 100}}), {{0, 0}, {20000, 100}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tasks_before = graph.tasks.size();
    // The surface of the case's own picture.
    surfaces.resize(1);
    // The pictures were all made before this loop, and each picture() call replaced surface 1. A
    // new surface per case also means that tasks found on it could only come from this open.
    surfaces.push_back(
        SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, 1, kScreen, tree.tree, 1));
    EXPECT_FALSE(open(c.pic, c.clipped));
    EXPECT_FALSE(surfaces[1].render_tasks);
    EXPECT_TRUE(graph[root_task].children.empty());
    // Compares the whole graph and not just the parent's children, so a task that was added but
    // never attached would be noticed.
    EXPECT_EQ(graph.tasks.size(), tasks_before);
    // No region was pushed either, so a picture that did not open needs no matching close().
    EXPECT_EQ(stack.size(), 1u);
  }
}

TEST_F(PictureTasks, ContextSpacesDirtyRegionsAndSubpixelModes) {
  // Pass-through: the parent's surface, no regions, subpixel text as the parent allows.
  PicturePrimitive passthrough;
  // With no raster config the picture has no surface of its own and is drawn into its parent's.
  passthrough.exact_local_rect = {{0, 0}, {10, 10}};
  passthrough.prim_list.clusters.emplace_back();
  std::optional<OpenedPicture> opened = open(passthrough);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->context.is_passthrough);
  EXPECT_EQ(opened->context.surface_index, kRootSurface);
  EXPECT_EQ(opened->context.dirty_region_depth, 0u);
  EXPECT_EQ(opened->context.subpixel_mode, SubpixelMode::Allow);
  // Opening moves the primitive list out of the picture, which stays empty until restore_context
  // puts the list back. Code that runs between the two must use the opened copy.
  EXPECT_EQ(opened->prim_list.clusters.size(), 1u);
  EXPECT_TRUE(passthrough.prim_list.is_empty());
  // Opened a second time without closing the first. That is harmless to the stack because a
  // pass-through picture pushes no region.
  EXPECT_EQ(open(passthrough, kScreen, SubpixelMode::Deny)->context.subpixel_mode,
            SubpixelMode::Deny);

  // A blur with inflation pushes its inflated region; closing pops it and keeps the state.
  PicturePrimitive blurred = picture({Mode::Filter{blur(2)}}, {{0, 0}, {200, 100}}, 6);
  opened = open(blurred);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->context.is_passthrough);
  EXPECT_EQ(opened->context.surface_index, kPicSurface);
  // The parent still allows subpixel text; it is the picture's own blurred surface that denies it.
  EXPECT_EQ(opened->context.subpixel_mode, SubpixelMode::Deny);
  // Counts the regions pushed for this picture, so that closing knows how many to pop.
  ASSERT_EQ(opened->context.dirty_region_depth, 1u);
  ASSERT_EQ(stack.size(), 2u);
  // The 1000 × 1000 screen grows by 6 on each side, from −6 to 1006, hence 1012. The region is not
  // cut back to the screen or to the picture.
  EXPECT_EQ(stack.back().dirty_rects[0].world_rect, (WorldRect{{-6, -6}, {1012, 1012}}));
  EXPECT_EQ(stack.back().combined, (WorldRect{{-6, -6}, {1012, 1012}}));
  close(blurred, std::move(*opened));
  EXPECT_EQ(stack.size(), 1u);
  // prepare_for_render takes this state later and aborts when there is none, so closing has to
  // come before it.
  EXPECT_TRUE(blurred.state);
  EXPECT_EQ(blurred.num_render_tasks, graph[root_task].children.size());
}

TEST_F(PictureTasks, ClosingWithoutRegionsOrParentTasksIsFatal) {
  PicturePrimitive pic = picture({Mode::Filter{blur(2)}}, {{0, 0}, {200, 100}}, 6);
  std::optional<OpenedPicture> opened = open(pic);
  ASSERT_TRUE(opened);
  stack.clear();
  // The statement runs in the death test's child process, so moving from `opened` there leaves the
  // parent process untouched.
  EXPECT_DEATH(close(pic, std::move(*opened)),
               vx_test::exact("bug: the dirty region stack is empty"));
  // Opening attaches tasks to the parent surface's port, so a parent without tasks is a fatal
  // error that names the parent's index, not the picture's.
  surfaces[0].render_tasks.reset();
  PicturePrimitive blit = picture({Mode::Blit{}});
  EXPECT_DEATH(open(blit), vx_test::exact("bug: no task for surface SurfaceIndex(0)"));
}

// ---- picture-cache slices ----

struct TileCacheTasks : PictureTasks {
  // A slice of `count` tiles of 10 × 10 in one row, each to be drawn with a surface made by
  // `surface_of(i)`.
  PicturePrimitive slice(size_t count, std::function<TileSurface(size_t)> surface_of) {
    PicturePrimitive pic = picture({Mode::TileCache{}}, {{0, 0}, {10.0f * count, 10}});
    // The slice number 3 reappears in debug labels and printed trees, and the occlusion test
    // registers its occluder at 4 to be in front of it.
    auto cache = std::make_unique<TileCacheInstance>(
        TileCacheInstance::new_(3, kRootSpatialNodeIndex, std::nullopt, {}, ClipChainId::NONE));
    cache->local_rect = {{0, 0}, {10.0f * count, 10}};
    // An unbounded clip, so that the tile rects alone decide what is drawn.
    cache->local_clip_rect = kMaxRect<geom::PicturePixel>;
    // The texture is 256 × 256 although each tile covers only 10 × 10. Task locations therefore
    // report the large size and scissors the small one.
    cache->current_tile_size = kTileSize;
    for (size_t i = 0; i < count; ++i) {
      const TileOffset offset{static_cast<int32_t>(i), 0};
      Tile tile = Tile::new_();
      tile.local_rect = {{10.0f * i, 0}, {10, 10}};
      tile.world_rect = {{10.0f * i, 0}, {10, 10}};
      // The whole tile starts out dirty. Tests that need a partial or empty update overwrite this
      // before opening.
      tile.dirty_rect = tile.local_rect;
      tile.surface = surface_of(i);
      tile.is_visible = true;
      cache->tiles.emplace(offset, std::move(tile));
      // Pushed from left to right, which is the order in which the tests expect mask bits and
      // tasks to be handed out.
      cache->tiles_to_draw.push_back(offset);
    }
    pic.tile_cache = std::move(cache);
    return pic;
  }
  // The descriptor starts with a handle that owns no texture, and the mask starts at 0. Opening
  // the slice fills in both.
  static TileSurface texture() {
    return {TileSurface::Texture{{SurfaceTextureDescriptor::TextureCache{}}, 0}};
  }
  static TileSurface native() {
    return {TileSurface::Texture{{SurfaceTextureDescriptor::Native{}}, 0}};
  }
  Tile& tile(PicturePrimitive& pic, int32_t x) { return pic.tile_cache->tiles.at({x, 0}); }
};

TEST_F(TileCacheTasks, SeventeenDirtyTilesShareTheLastMaskBitFromTheSixteenth) {
  PicturePrimitive pic = slice(17, [](size_t) { return texture(); });
  std::optional<OpenedPicture> opened = open(pic);
  ASSERT_TRUE(opened);
  std::vector<uint16_t> tile_masks;
  for (int32_t x = 0; x < 17; ++x) {
    tile_masks.push_back(tile(pic, x).surface->as_texture()->visibility_mask);
    // Opening marks the tile valid and empties its dirty rect, so the same tile would need no
    // redraw next frame unless something changes.
    EXPECT_TRUE(tile(pic, x).is_valid);
    EXPECT_EQ(tile(pic, x).dirty_rect, geom::PictureRect::zero());
    // The texture cache no longer held the tile (or never did): it got a slice.
    EXPECT_EQ(tile(pic, x).invalidation_reason,
              InvalidationReason::of(InvalidationReason::Kind::NoTexture));
  }
  std::vector<uint16_t> expected;
  // The mask has 16 bits. Tiles 0 to 14 get one each, 1 << 0 to 1 << 14, and tiles 15 and 16 share
  // the remaining 0x8000.
  for (int i = 0; i < 15; ++i) expected.push_back(static_cast<uint16_t>(1u << i));
  expected.push_back(0x8000);
  expected.push_back(0x8000);
  EXPECT_EQ(tile_masks, expected);

  ASSERT_EQ(stack.size(), 2u);
  const DirtyRegion& region = stack.back();
  ASSERT_EQ(region.dirty_rects.size(), 16u);
  // The shared entry is the union of both tiles: 150–160 and 160–170 make one rect 20 wide.
  // Seventeen tiles thus give sixteen dirty rects.
  EXPECT_EQ(region.dirty_rects[15].world_rect, (WorldRect{{150, 0}, {20, 10}}));
  EXPECT_EQ(region.dirty_rects[15].visibility_mask, 0x8000);
  EXPECT_EQ(region.combined, (WorldRect{{0, 0}, {170, 10}}));
  EXPECT_EQ(opened->context.dirty_region_depth, 1u);

  // One task per tile under the parent's port, the first being the surface's.
  const std::vector<RenderTaskId> children = root_children();
  // Sharing a mask bit does not merge tasks: each tile has its own texture and needs its own task.
  ASSERT_EQ(children.size(), 17u);
  EXPECT_EQ(pic_tasks().root, children[0]);
  EXPECT_EQ(pic_tasks().port, children[0]);
  const auto* last = kind_of<K::Picture>(graph, children[16]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->vis_mask, 0x8000);
  EXPECT_EQ(last->content_origin, (geom::DeviceIntPoint{160, 0}));
  // The scissor is relative to the tile's origin, not to the slice, so it starts at 0 although the
  // tile itself begins at 160.
  EXPECT_EQ(last->scissor_rect, (DeviceIntRect{{0, 0}, {10, 10}}));
  EXPECT_EQ(last->uv_rect_kind, UvLayout{UvLayout::Rect{}});
  const auto* location =
      std::get_if<RenderTaskLocation::PictureCache>(&graph[children[16]].location.value);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->size, kTileSize);
  // The handle is stored back into the tile's descriptor, which is how a later frame finds the
  // texture again.
  EXPECT_TRUE(texture_cache.is_allocated(std::get<SurfaceTextureDescriptor::TextureCache>(
                                             tile(pic, 16).surface->as_texture()->descriptor.value)
                                             .handle));

  close(pic, std::move(*opened));
  EXPECT_EQ(stack.size(), 1u);
}

TEST_F(TileCacheTasks, ColourAndClearTilesAreRedrawnWithoutTasksOrDirtyRects) {
  PicturePrimitive pic = slice(3, [](size_t i) {
    if (i == 0) return TileSurface{TileSurface::Color{{1, 0, 0, 1}}};
    if (i == 1) return TileSurface{TileSurface::Clear{}};
    return texture();
  });
  ASSERT_TRUE(open(pic));
  const DirtyRegion& region = stack.back();
  ASSERT_EQ(region.dirty_rects.size(), 1u);
  EXPECT_EQ(region.dirty_rects[0].world_rect, (WorldRect{{20, 0}, {10, 10}}));
  // Mask bits go to tiles that need a task, not to positions in the row, so the third tile gets
  // the first bit.
  EXPECT_EQ(region.dirty_rects[0].visibility_mask, 1);
  EXPECT_EQ(root_children().size(), 1u);
  // Colour and clear tiles become valid too, although nothing was rendered for them.
  for (int32_t x = 0; x < 3; ++x) EXPECT_TRUE(tile(pic, x).is_valid);
}

TEST_F(TileCacheTasks, AValidTileOnlyRedrawsItsDirtyPartAndAValidUntouchedOneNothing) {
  PicturePrimitive pic = slice(2, [](size_t) { return texture(); });
  // Both tiles hold textures from an earlier frame; tile 1 changed in (2.5, 3) – (6.5, 7).
  for (int32_t x = 0; x < 2; ++x) {
    auto& handle = std::get<SurfaceTextureDescriptor::TextureCache>(
                       tile(pic, x).surface->as_texture()->descriptor.value)
                       .handle;
    // Gives both tiles a live texture. Without it they would be invalidated with NoTexture and
    // redrawn whole, which would hide the partial update tested here.
    texture_cache.update_picture_cache(kTileSize, handle, cache);
    tile(pic, x).is_valid = true;
    tile(pic, x).dirty_rect = geom::PictureRect::zero();
  }
  tile(pic, 1).is_valid = false;
  // In slice coordinates. The tile starts at x = 10, so 12.5 lies 2.5 into it.
  tile(pic, 1).dirty_rect = {{12.5f, 3}, {4, 4}};
  ASSERT_TRUE(open(pic));
  ASSERT_EQ(root_children().size(), 1u);
  const auto* task = kind_of<K::Picture>(graph, root_children()[0]);
  ASSERT_TRUE(task);
  // round(2.5) = 3 and round(6.5) = 7: the scissor rounds each corner.
  EXPECT_EQ(task->scissor_rect, (DeviceIntRect{{3, 3}, {4, 4}}));
  // The untouched tile takes no mask bit, so the second tile gets the first one.
  EXPECT_EQ(task->vis_mask, 1);
  EXPECT_FALSE(tile(pic, 0).invalidation_reason);
  // The world rect keeps its fractions; only the scissor is rounded to pixels.
  EXPECT_EQ(tile(pic, 1).world_dirty_rect, (WorldRect{{12.5f, 3}, {4, 4}}));
}

TEST_F(TileCacheTasks, AValidTileWhoseTextureWasEvictedIsRedrawnWhole) {
  PicturePrimitive pic = slice(1, [](size_t) { return texture(); });
  // Drawn last frame, but its slice has gone since.
  tile(pic, 0).is_valid = true;
  tile(pic, 0).dirty_rect = geom::PictureRect::zero();
  // The handle was never allocated, so the backend answers just as it would after an eviction.
  ASSERT_TRUE(open(pic));
  EXPECT_EQ(tile(pic, 0).invalidation_reason,
            InvalidationReason::of(InvalidationReason::Kind::NoTexture));
  ASSERT_EQ(root_children().size(), 1u);
  const auto* task = kind_of<K::Picture>(graph, root_children()[0]);
  ASSERT_TRUE(task);
  // The dirty rect was empty before opening, so this size shows that losing the texture makes the
  // whole tile dirty again.
  EXPECT_EQ(task->scissor_rect, (DeviceIntRect{{0, 0}, {10, 10}}));
  EXPECT_TRUE(texture_cache.is_allocated(std::get<SurfaceTextureDescriptor::TextureCache>(
                                             tile(pic, 0).surface->as_texture()->descriptor.value)
                                             .handle));
}

TEST_F(TileCacheTasks, OccludedNativeTilesGiveUpTheirTileAndGetOneBackWhenDrawnAgain) {
  composite = CompositeState::new_(CompositorKind::native(256), true, 1.0f);
  PicturePrimitive pic = slice(1, [](size_t) { return native(); });
  ASSERT_TRUE(open(pic));
  // The surface has to be created before the tile, because the tile's id contains the surface's
  // id.
  ASSERT_EQ(native_ops.size(), 2u);
  const auto* surface = std::get_if<NativeSurfaceOperation::CreateSurface>(&native_ops[0].value);
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->tile_size, kTileSize);
  const NativeTileId tile_id{surface->id, 0, 0};
  EXPECT_EQ(native_ops[1], NativeSurfaceOperation{NativeSurfaceOperation::CreateTile{tile_id}});
  EXPECT_EQ(tile(pic, 0).surface->as_texture()->descriptor.native_tile(), tile_id);
  // The slice remembers its surface, which is why drawing the tile again later queues a CreateTile
  // and no second CreateSurface.
  EXPECT_EQ(pic.tile_cache->native_surface_id, surface->id);
  const auto* location =
      std::get_if<RenderTaskLocation::PictureCache>(&graph[pic_tasks().port].location.value);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->surface,
            (ResolvedSurfaceTexture{ResolvedSurfaceTexture::Native{tile_id, kTileSize}}));

  // A slice in front covers the tile.
  native_ops.clear();
  // The previous open was never closed, so the region it pushed is dropped by hand.
  stack.resize(1);
  graph[root_task].children.clear();
  composite.register_occluder(4, kScreen);
  ASSERT_TRUE(open(pic));
  EXPECT_EQ(native_ops,
            (std::vector<NativeSurfaceOperation>{{NativeSurfaceOperation::DestroyTile{tile_id}}}));
  EXPECT_FALSE(tile(pic, 0).is_visible);
  // The descriptor must forget the destroyed tile, for an empty native tile is what causes a new
  // one to be created once the tile is uncovered.
  EXPECT_FALSE(tile(pic, 0).surface->as_texture()->descriptor.native_tile());
  EXPECT_TRUE(root_children().empty());

  // Uncovered again: the tile is invalidated for want of a surface and re-created.
  native_ops.clear();
  stack.resize(1);
  composite.occluders.clear();
  ASSERT_TRUE(open(pic));
  // The id is built from the kept surface and the tile's offset, so the re-created tile gets the
  // same id as before.
  EXPECT_EQ(native_ops,
            (std::vector<NativeSurfaceOperation>{{NativeSurfaceOperation::CreateTile{tile_id}}}));
  EXPECT_EQ(root_children().size(), 1u);
}

TEST_F(TileCacheTasks, DebugFlagsLabelTilesAndPrintTheCache) {
  PicturePrimitive pic = slice(1, [](size_t) { return texture(); });
  pic.tile_cache->local_rect = {{0, 0}, {200, 200}};
  pic.tile_cache->tiles.at({0, 0}).world_rect = {{40, 50}, {100, 30}};
  debug_flags = api::debug_flags::PICTURE_CACHING_DBG;
  ASSERT_TRUE(open(pic));
  const Tile& t = tile(pic, 0);
  const auto* label = std::get_if<DebugShape::Text>(&scratch.debug_shapes.back().value);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->msg, debug_string(t.id) + ": s=3 is_opaque=false surface=Texture");
  // The label is placed 20 right of the tile's left edge and 30 below its top: 40 + 20 = 60 and 50
  // + 30 = 80.
  EXPECT_EQ(label->position, (geom::DevicePoint{60, 80}));
  EXPECT_EQ(label->color, (api::ColorF{1, 0, 0, 1}));

  // Too low a tile gets only its rects.
  scratch.debug_shapes.clear();
  stack.resize(1);
  // One unit less than the height of 30 that still got a label above.
  pic.tile_cache->tiles.at({0, 0}).world_rect = {{40, 50}, {100, 29}};
  ASSERT_TRUE(open(pic));
  EXPECT_FALSE(scratch.debug_shapes.empty());
  for (const DebugShape& shape : scratch.debug_shapes) {
    EXPECT_TRUE(std::holds_alternative<DebugShape::Rect>(shape.value));
  }
  scratch.debug_shapes.clear();
}

TEST_F(TileCacheTasks, TheCachePrintsItsTilesRowByRowWithTheirDescriptors) {
  PicturePrimitive pic = slice(2, [](size_t) { return texture(); });
  TileCacheInstance& cache = *pic.tile_cache;
  // The printer looks up a tile for each offset in this rect, so it has to match the tiles that
  // exist: two columns and one row.
  cache.tile_rect = {{0, 0}, {2, 1}};
  Tile& first = tile(pic, 0);
  first.invalidation_reason = InvalidationReason::of(InvalidationReason::Kind::NoTexture);
  // The last four numbers are dependency counts. They agree with the lists filled below: one clip,
  // one image and one transform, but no opacity binding.
  first.current_descriptor.prims.push_back(
      {InternUid{7}, {1.5f, 2}, {{0, 0}, {10, 5}}, 1, 1, 0, 1});
  first.current_descriptor.clips.push_back(InternUid{9});
  first.current_descriptor.images.push_back({api::ImageKey{}, 4});
  first.current_descriptor.transforms.push_back(kRootSpatialNodeIndex);

  std::ostringstream out;
  {
    // The inner scope destroys the tree printer before the stream is read, so anything it writes
    // on its way out is included.
    PrintTree pt("Picture Cache", out);
    print_picture_cache(cache, pt);
  }
  const std::string text = out.str();
  const std::string id0 = debug_string(first.id);
  const std::string id1 = debug_string(tile(pic, 1).id);
  // The lines, in order, without their tree drawing.
  const std::vector<std::string> expected = {
      "Picture Cache",
      "Slice 3",
      "fract_offset: ",
      "background_color: None",
      "Tile " + id0,
      "rect: " + debug_string(first.local_rect),
      "invalidation_reason: " + debug_string(first.invalidation_reason),
      "current_descriptor",
      "prims",
      "prim uid=7",
      "origin: 1.5,2",
      "clip: origin=0,0 size=10x5",
      "deps: t=1 i=1 o=0 c=1",
      "clips",
      "clip uid=9",
      "images",
      "key=" + debug_string(api::ImageKey{}),
      "generation=4",
      "transforms",
      "spatial_node=" + debug_string(kRootSpatialNodeIndex),
      "Tile " + id1,
  };
  size_t at = 0;
  for (const std::string& line : expected) {
    // Each search starts where the last match ended, which checks the order while allowing other
    // lines in between, such as the body of the second tile.
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << text;
    at = found + line.size();
  }
  // A list without entries gets no heading of its own.
  EXPECT_EQ(text.find("opacity_bindings"), std::string::npos);

  // The third column has no tile behind it, so the lookup for offset (2, 0) fails.
  cache.tile_rect = {{0, 0}, {3, 1}};
  EXPECT_DEATH(
      {
        std::ostringstream sink;
        PrintTree pt("Picture Cache", sink);
        print_picture_cache(cache, pt);
      },
      vx_test::exact("no entry found for key"));
}

// ---- a picture's own preparation ----

struct PicturePreparation : PictureTasks {
  DataStores data_stores;
};

TEST_F(PicturePreparation, APreserve3DRootOrdersItsMembersPiecesAfresh) {
  // Two members through x = 100 tilted opposite ways about the y axis cross each other.
  auto tilted = [&](float degrees) {
    // Moves the line x = 100 onto the axis, rotates, and then moves it to x = 300. Both members
    // therefore share the line x = 300 in the parent. A member 200 wide reaches about 87 to either
    // side of it, since 100 × cos 30° ≈ 86.6, and stays on screen.
    const auto m = geom::LayoutTransform::translation(-100, 0, 0)
                       .then(geom::LayoutTransform::rotation(
                           0, 1, 0, geom::Angle<float>::from_degrees(degrees)))
                       .then(geom::LayoutTransform::translation(300, 100, 0));
    return tree.reference_frame(kRootSpatialNodeIndex, m, {}, api::TransformStyle::Preserve3D);
  };
  const SpatialNodeIndex a = tilted(30);
  const SpatialNodeIndex b = tilted(-30);
  // Needed again because the two reference frames were added after the fixture's own update.
  tree.update();

  PicturePrimitive root;
  // Starts with a leftover child anchored at cluster 5. There are only two clusters, so the bounds
  // check below would fail if the old list were kept.
  root.three_d_context = {Picture3DContext<SortedPlaneChild>::In{
      std::vector<SortedPlaneChild>{{{5, 5}, kRootSpatialNodeIndex, {}}}, kRootSpatialNodeIndex}};
  for (SpatialNodeIndex n : {a, b}) {
    PrimitiveCluster cluster;
    cluster.spatial_node_index = n;
    root.prim_list.clusters.push_back(std::move(cluster));
  }
  std::optional<OpenedPicture> opened = open(root);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->state.splitter);
  for (uint64_t c = 0; c < 2; ++c) {
    // Read from the opened list, since root.prim_list is empty while the picture is open.
    const SpatialNodeIndex node = opened->prim_list.clusters[c].spatial_node_index;
    EXPECT_TRUE(add_split_plane(*opened->state.splitter, tree.tree, node, {{0, 0}, {200, 200}},
                                kMaxRect<geom::LayoutPixel>, kScreen, {c, 0}));
  }
  // Planes go into the splitter while the picture is open. Closing then hands the splitter back to
  // the picture, where prepare_for_render finds it.
  close(root, std::move(*opened));
  EXPECT_TRUE(prepare_for_render(root, tree.tree, cache, data_stores));
  // Preparing consumes the state, so it has to be supplied again before another call.
  EXPECT_FALSE(root.state);

  const std::vector<SortedPlaneChild>& ordered = *root.three_d_context.as_in()->root_data;
  // The planes cross, so at least one of them is cut and there are more pieces than members.
  EXPECT_GT(ordered.size(), 2u);
  bool saw[2] = {false, false};
  for (const SortedPlaneChild& child : ordered) {
    ASSERT_LT(child.anchor.cluster_index, 2u);
    saw[child.anchor.cluster_index] = true;
    EXPECT_EQ(child.spatial_node_index, child.anchor.cluster_index == 0 ? a : b);
  }
  EXPECT_TRUE(saw[0] && saw[1]);
  // Two blocks of corners per piece, written for this frame.
  EXPECT_EQ(blocks().size(), 2 * ordered.size());
}

TEST_F(PicturePreparation, FilterDataIsWrittenOnceAndKeptWhileTheCacheHoldsIt) {
  const std::vector<api::Shadow> shadows = {{{5, 5}, {0, 0, 0, 0.5f}, 1},
                                            {{-5, 0}, {1, 0, 0, 1}, 2}};
  PicturePrimitive pic = picture({Mode::Filter{Filter{Filter::DropShadows{shadows}}}});
  // Stands in for an open and close, because preparation aborts without a state.
  pic.state.emplace();
  ASSERT_TRUE(prepare_for_render(pic, tree.tree, cache, data_stores));
  EXPECT_EQ(pic.extra_block_handles.size(), 2u);
  // Five blocks for each of the two shadows.
  EXPECT_EQ(blocks().size(), 10u);

  // The next frame touches the handles and writes nothing.
  cache.after_frames();
  // Ends the first frame and starts the second one. The handles remain in the picture, and the
  // cache still holds their blocks.
  cache.prepare_for_frames();
  cache.begin_frame(FrameStamp{FrameId{2}, WallTime{},
                               api::DocumentId::new_(api::IdNamespace{1}, 1), GlobalFrameId{2}});
  pic.state.emplace();
  ASSERT_TRUE(prepare_for_render(pic, tree.tree, cache, data_stores));
  EXPECT_TRUE(blocks().empty());
}

TEST_F(PicturePreparation, ComponentTransferUpdatesItsInternedFilterData) {
  SFilterData data;
  data.r_func = {SFilterDataComponent::Linear{2, 0.5f}};
  // The first entry inserted takes slot 0, which is the index that the handle below refers to.
  test::insert(data_stores.filter_data, SFilterDataKey{data});

  PicturePrimitive pic =
      picture({Mode::ComponentTransferFilter{FilterDataHandle{0, 0, InternUid{}}}});
  pic.state.emplace();
  ASSERT_TRUE(prepare_for_render(pic, tree.tree, cache, data_stores));
  // The block belongs to the interned filter data and not to the picture, so the picture needs no
  // handle of its own.
  EXPECT_TRUE(pic.extra_block_handles.empty());
  const std::vector<std::array<float, 4>> written = blocks();
  ASSERT_EQ(written.size(), 1u);
  // The two parameters of the linear function are padded with zeros to a block of four. The
  // channels left at their defaults write nothing.
  EXPECT_EQ(written[0], (std::array<float, 4>{2, 0.5f, 0, 0}));

  // Once the scene drops the data, its slot is empty.
  InternUpdateList<SFilterDataKey> removal;
  removal.updates.push_back({0, InternUpdateKind::Remove});
  ResourceProfileCounter counter("test");
  data_stores.filter_data.apply_updates(std::move(removal), counter);
  // The first preparation used up the state. Without a new one the call would abort over the
  // missing state before it reached the lookup.
  pic.state.emplace();
  EXPECT_DEATH(prepare_for_render(pic, tree.tree, cache, data_stores),
               vx_test::exact("Bad datastore lookup"));
}

TEST_F(PicturePreparation, BrokenInvariantsAreFatal) {
  PicturePrimitive pic = picture({Mode::Blit{}});
  // The picture was never opened or closed, so it has no state.
  EXPECT_DEATH(prepare_for_render(pic, tree.tree, cache, data_stores),
               vx_test::exact("bug: no state present!"));
  // A splitter belongs to the root of a 3D context, and this picture has no such context to
  // receive the sorted planes.
  pic.state.emplace().splitter.emplace();
  EXPECT_DEATH(prepare_for_render(pic, tree.tree, cache, data_stores),
               vx_test::exact("Expected to find 3D context root"));
}

}  // namespace
}  // namespace vexil
