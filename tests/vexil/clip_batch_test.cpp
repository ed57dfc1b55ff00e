/*
 * Checks how the clip batcher sorts the clips of one mask into instance lists: fast or slow
 * rectangles, images and box shadows, each split into first and later clips. A test keeps clips in
 * a MaskFrame, interns them, then has a ClipBatcher add them and inspects its lists. That order
 * matters, because the batcher looks up both the interned nodes and the GPU addresses that
 * interning sets up. A clip's position in the frame's key list also serves as its data handle
 * index and its place in the clip store, so expected addresses are found by that number.
 */
#include "vexil/src/clip_batch.h"

#include "base/bytes.h"
#include "base/log.h"
#include "tests/support/frame/resource_cache.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/clip_node.h"
#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/worker_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vexil {
namespace {

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
// Differs from every mask origin used below, so a task origin swapped with a screen origin would
// fail the comparison.
constexpr geom::DevicePoint kTaskOrigin{5, 6};

using test::make_resource_cache;

ClipItemKeyKind rect_clip(geom::LayoutRect rect, api::ClipMode mode = api::ClipMode::Clip) {
  return {ClipItemKeyKind::Rectangle{RectangleKey::from(rect), mode}};
}
ClipItemKeyKind rounded_clip(geom::LayoutRect rect) {
  return {ClipItemKeyKind::RoundedRectangle{RectangleKey::from(rect), {}, api::ClipMode::Clip}};
}
ClipItemKeyKind image_clip(api::ImageKey key, geom::LayoutRect rect) {
  return {ClipItemKeyKind::ImageMask{RectangleKey::from(rect), key, false}};
}
ClipItemKeyKind box_shadow_clip() {
  ClipItemKeyKind::BoxShadow shadow;
  shadow.shadow_rect_size = {20, 20};
  shadow.prim_shadow_rect = RectangleKey::from({{0, 0}, {20, 20}});
  shadow.blur_radius = 5 * 60;
  return {shadow};
}

// The clips of one mask task, kept for a primitive at the root scroll frame.
struct MaskFrame {
  // Both caches start the same frame before a test requests data from them. The rotated node has
  // to exist before the tree update, and the palette is built last because it takes its transforms
  // from the updated tree.
  MaskFrame() : graph(FrameId{1}, {}), resource_cache(make_resource_cache()) {
    const FrameStamp stamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}};
    gpu_cache.prepare_for_frames();
    gpu_cache.begin_frame(stamp);
    resource_cache->begin_frame(stamp);
    rotated = spatial.reference_frame(kRootScrollNodeIndex,
                                      geom::LayoutTransform::rotation(0, 0, 1, geom::Angle{0.5f}));
    spatial.update();
    transforms.emplace(build_transform_palette(spatial.tree));
  }

  // Keeps a clip of `kind` defined at `node` with `flags` as the mask's next clip.
  void keep(ClipItemKeyKind kind, SpatialNodeIndex node = kRootScrollNodeIndex, uint8_t flags = 0,
            std::optional<MaskTileRange> tiles = std::nullopt) {
    // Taken before the push, so the first clip gets 0. The same number then names the interned
    // slot and matches the entry's position in the clip store.
    const auto index = static_cast<uint32_t>(keys.size());
    keys.push_back(ClipItemKey{std::move(kind), node});
    clip_store.clip_entries.push_back(
        ClipNodeEntry{ClipDataHandle{index, 0, {}}, ClipNodeFlags{flags}, node, tiles});
  }

  // Interns the kept clips and gives each node GPU data, as preparation would.
  void intern() {
    // Updates and keys are filled pairwise: the insert for slot i goes with the key at position i.
    InternUpdateList<ClipItemKey> list;
    for (size_t i = 0; i < keys.size(); ++i) {
      list.updates.push_back({static_cast<uint32_t>(i), InternUpdateKind::Insert});
      list.keys.push_back(keys[i]);
    }
    ResourceProfileCounter counter("test");
    clip_data_store.apply_updates(std::move(list), counter);
    for (uint32_t i = 0; i < keys.size(); ++i) {
      ClipNode& node = clip_data_store[ClipDataHandle{i, 0, {}}];
      // The block holds the clip's own index, so no two clips share data. The result of the
      // request is used unchecked, which relies on the node being new; call intern once, after the
      // last keep.
      gpu_cache.request(node.gpu_cache_handle)->push(std::array<float, 4>{float(i), 0, 0, 0});
    }
  }

  // Gives a meaningful address only after intern, which is where the node's cache handle is
  // filled.
  GpuCacheAddress node_address(uint32_t i) {
    return gpu_cache.get_address(clip_data_store[ClipDataHandle{i, 0, {}}].gpu_cache_handle);
  }

  // Batches all kept clips as a single range for a primitive in the root scroll frame. The screen
  // origin passed on is the mask rect's own origin, so a mask at (100, 50) hands over the point
  // (100, 50).
  void add(ClipBatcher& batcher, geom::DeviceIntRect actual_rect, float scale = 1.0f) {
    ClipBatchContext ctx{*resource_cache,
                         gpu_cache,
                         clip_store,
                         spatial.tree,
                         *transforms,
                         clip_data_store,
                         geom::WorldRect{{0, 0}, {2000, 2000}}};
    batcher.add(ClipNodeRange{0, static_cast<uint32_t>(keys.size())}, kRootScrollNodeIndex, ctx,
                actual_rect, scale, kTaskOrigin,
                geom::DevicePoint{static_cast<float>(actual_rect.origin.x),
                                  static_cast<float>(actual_rect.origin.y)});
  }

  // A drawing kept in the render-task cache, as a box shadow's blurred mask would be.
  RenderTaskCacheEntryHandle cached_drawing(int32_t width) {
    GradientCacheKey gradient;
    // Makes the key depend on the width beyond the size alone, so widths 16 and 20 yield two
    // separate cache entries.
    gradient.end_stop_point = static_cast<float>(width);
    const RenderTaskCacheKey key{{width, 4}, {gradient}};
    TextureCacheForRenderTasks textures(resource_cache->texture_cache());
    return resource_cache->render_task_cache()
        .request_render_task(
            key, textures, gpu_cache, graph, std::nullopt, false,
            [&](RenderTaskGraph& g) { return add_gradient_task(g, key.size, gradient); })
        .value();
  }

  // Declared before the node index and the palette that the constructor derives from it.
  vx_test::SpatialTreeBuilder spatial = vx_test::SpatialTreeBuilder::with_roots();
  SpatialNodeIndex rotated;
  GpuCache gpu_cache;
  RenderTaskGraph graph;
  std::unique_ptr<ResourceCache> resource_cache;
  // Empty until the constructor has updated the tree; add dereferences it without a check.
  std::optional<TransformPalette> transforms;
  ClipStore clip_store;
  ClipDataStore clip_data_store;
  std::vector<ClipItemKey> keys;
};

// Keeps the order of the instances, so the comparisons also fix the order in which tiles are
// emitted.
std::vector<geom::DeviceRect> sub_rects(const std::vector<ClipMaskInstance>& instances) {
  std::vector<geom::DeviceRect> rects;
  for (const ClipMaskInstance& i : instances) rects.push_back(i.sub_rect);
  return rects;
}

// Tiling saves drawing only where a tile lies wholly inside the clip, since the mask has nothing
// to cut there. The cases cover the size limit, the edge rule and the two kinds of clip that must
// stay in one piece.
TEST(ClipBatcher, LargeRootRectangleMasksAreTiledWithoutTheTilesInsideTheClip) {
  using R = geom::DeviceRect;
  // A side of 300 splits into 128, 128 and 44, giving nine tiles. These are listed row by row
  // without the middle one at (128, 128), relative to the mask's corner.
  const std::vector<R> ring = {
      R{{0, 0}, {128, 128}},    R{{128, 0}, {128, 128}},  R{{256, 0}, {44, 128}},
      R{{0, 128}, {128, 128}},  R{{256, 128}, {44, 128}}, R{{0, 256}, {128, 44}},
      R{{128, 256}, {128, 44}}, R{{256, 256}, {44, 44}},
  };
  struct Case {
    const char* name;
    geom::DeviceIntRect mask;
    float scale;
    ClipItemKeyKind clip;
    bool rotated;
    std::vector<R> expected;
  };
  // In the second case the clip spans (55, 30) to (195, 170), which at scale 2 is (110, 60) to
  // (390, 340). Less the mask origin (100, 50) that leaves (10, 10) to (290, 290): the middle
  // tile, 128 to 256, fits inside, while each outer tile reaches 0 or 300 and is drawn. In the
  // third case clip and mask coincide, so all nine tiles drop out and the list is empty.
  const Case cases[] = {
      {"below 256 x 256: drawn whole",
       {{0, 0}, {200, 200}},
       1,
       rect_clip({{10, 10}, {180, 180}}),
       false,
       {R{{0, 0}, {200, 200}}}},
      {"300 x 300: the middle tile lies inside the clip",
       {{100, 50}, {300, 300}},
       2,
       rect_clip({{55, 30}, {140, 140}}),
       false,
       ring},
      {"tiles that touch the clip edge from inside are skipped",
       {{0, 0}, {300, 300}},
       1,
       rect_clip({{0, 0}, {300, 300}}),
       false,
       {}},
      {"outside the root coordinate system: drawn whole",
       {{0, 0}, {300, 300}},
       1,
       rect_clip({{10, 10}, {280, 280}}),
       true,
       {R{{0, 0}, {300, 300}}}},
      {"a clip-out rectangle is never tiled",
       {{0, 0}, {300, 300}},
       1,
       rect_clip({{10, 10}, {280, 280}}, api::ClipMode::ClipOut),
       false,
       {R{{0, 0}, {300, 300}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaskFrame frame;
    // The rotated node's index belongs to a frame, and each case makes its own frame, so the table
    // stores a flag instead of an index.
    frame.keep(c.clip, c.rotated ? frame.rotated : kRootScrollNodeIndex);
    frame.intern();
    ClipBatcher batcher(false);
    frame.add(batcher, c.mask, c.scale);
    EXPECT_EQ(sub_rects(batcher.first_clips.slow_rectangles), c.expected);
    // One clip alone is the first clip, however many tiles it was split into.
    EXPECT_TRUE(batcher.later_clips.slow_rectangles.empty());
  }
}

// Three clips are kept but only two reach the batcher's lists: the fast-path one is the mask's
// first drawn clip and the rotated one its second. With fast clears there is no special first
// clip, so both end up in the later lists.
TEST(ClipBatcher, TheFirstClipAddedGoesToTheFirstListsUnlessFastClearsAreSupported) {
  for (bool fast_clears : {false, true}) {
    SCOPED_TRACE(fast_clears ? "fast clears" : "no fast clears");
    MaskFrame frame;
    // Applied by the primitive's own shader: adds nothing and leaves the next clip first.
    frame.keep(rect_clip({{0, 0}, {50, 50}}), kRootScrollNodeIndex,
               ClipNodeFlags::SAME_COORD_SYSTEM);
    frame.keep(rounded_clip({{2, 3}, {40, 40}}), kRootScrollNodeIndex,
               ClipNodeFlags::USE_FAST_PATH);
    frame.keep(rounded_clip({{4, 5}, {30, 30}}), frame.rotated);
    frame.intern();
    ClipBatcher batcher(fast_clears);
    frame.add(batcher, {{20, 30}, {64, 32}}, 2.0f);

    // The rotated clip is in the later lists in both modes; only the place of the fast-path clip
    // depends on the flag.
    const ClipBatchList& first = fast_clears ? batcher.later_clips : batcher.first_clips;
    ASSERT_EQ(first.fast_rectangles.size(), 1u);
    ASSERT_EQ(batcher.later_clips.slow_rectangles.size(), 1u);
    if (!fast_clears) {
      EXPECT_TRUE(batcher.first_clips.slow_rectangles.empty());
      EXPECT_TRUE(batcher.later_clips.fast_rectangles.empty());
    } else {
      EXPECT_TRUE(batcher.first_clips.fast_rectangles.empty());
    }

    const ClipMaskInstance& fast = first.fast_rectangles[0];
    // Address 1, not 0: the skipped clip still occupies index 0, so an instance numbered by what
    // was drawn would point at the wrong data.
    EXPECT_EQ(fast.clip_data_address, frame.node_address(1));
    EXPECT_EQ(fast.resource_address, GpuCacheAddress::invalid());
    EXPECT_EQ(fast.local_pos, (geom::LayoutPoint{2, 3}));
    // Relative to the mask, hence origin zero although the mask sits at (20, 30) on screen.
    EXPECT_EQ(fast.sub_rect, (geom::DeviceRect{{0, 0}, {64, 32}}));
    EXPECT_EQ(fast.task_origin, kTaskOrigin);
    EXPECT_EQ(fast.screen_origin, (geom::DevicePoint{20, 30}));
    EXPECT_EQ(fast.device_pixel_scale, 2.0f);
    const ClipMaskInstance& slow = batcher.later_clips.slow_rectangles[0];
    EXPECT_FALSE(slow.clip_transform_id.is_axis_aligned()) << "the rotated clip's own transform";
    EXPECT_TRUE(slow.prim_transform_id.is_axis_aligned());
    EXPECT_EQ(slow.clip_data_address, frame.node_address(2));
  }
}

// An RGBA8 image of `w` x `h` requested this frame (whole, or the given tiles of it at `tiling`).
void upload_image(MaskFrame& frame, api::ImageKey key, int32_t w, int32_t h,
                  std::optional<uint16_t> tiling, std::span<const api::TileOffset> tiles) {
  // Four bytes per pixel, so 16 x 16 takes 1024 bytes. The factors are widened before multiplying
  // to keep the product out of 32-bit arithmetic.
  ByteBuf bytes(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // The template has to be known before the requests below can refer to its key.
  frame.resource_cache->add_image_template(
      key, api::ImageDescriptor::new_(w, h, api::ImageFormat::RGBA8, 0),
      CachedImageData{CachedImageData::Raw{api::ImageBytes(std::move(bytes))}}, {{0, 0}, {w, h}},
      tiling);
  // An empty tile list means the image is requested whole, with no tile offset in the request.
  if (tiles.empty()) {
    frame.resource_cache->request_image({key, api::ImageRendering::Auto, std::nullopt},
                                        frame.gpu_cache);
  }
  for (const api::TileOffset& tile : tiles) {
    frame.resource_cache->request_image({key, api::ImageRendering::Auto, tile}, frame.gpu_cache);
  }
}

// Follows three image masks through one batch: one with no image behind it, one drawn whole and
// one drawn by tiles. The missing one comes first on purpose, to show that skipping it does not
// use up the first-clip place.
TEST(ClipBatcher, ImageMasksDrawPerTextureAndPerVisibleTileAndAMissingImageIsSkipped) {
  MaskFrame frame;
  const api::ImageKey whole{api::IdNamespace{1}, 1};
  const api::ImageKey tiled{api::IdNamespace{1}, 2};
  const api::ImageKey missing{api::IdNamespace{1}, 3};
  const api::TileOffset tile_offsets[] = {{0, 0}, {1, 0}};
  upload_image(frame, whole, 16, 16, std::nullopt, {});
  // 128 x 64 at a tile size of 64 gives exactly two tiles, side by side: (0, 0) and (1, 0).
  upload_image(frame, tiled, 128, 64, 64, tile_offsets);
  ResourceProfileCounters counters;
  // Requests only queue the images; this has to finish before the batcher or the checks below can
  // find them in the texture cache.
  frame.resource_cache->block_until_all_resources_added(frame.gpu_cache, counters);
  // Written by hand in place of chain building. The tiled clip refers to these two entries through
  // its range {0, 2}.
  frame.clip_store.mask_tiles = {{{0, 0}, {{0, 0}, {64, 64}}}, {{1, 0}, {{64, 0}, {64, 64}}}};

  frame.keep(image_clip(missing, {{0, 0}, {8, 8}}));
  frame.keep(image_clip(whole, {{1, 2}, {16, 16}}));
  frame.keep(image_clip(tiled, {{0, 0}, {128, 64}}), kRootScrollNodeIndex, 0, MaskTileRange{0, 2});
  frame.intern();
  ClipBatcher batcher(false);
  // Has to be alive before the batch is built, since the warning is logged while clips are added.
  log::CaptureSink sink(log::Level::Warn);
  frame.add(batcher, {{0, 0}, {128, 64}});

  EXPECT_EQ(sink.messages("vexil::batch"), std::vector<std::string>{"Warnings: skip a image mask"});
  // The skipped image added nothing, so the next one is still the mask's first clip.
  ASSERT_EQ(batcher.first_clips.images.size(), 1u);
  const std::vector<ClipMaskInstance>& first = batcher.first_clips.images.begin()->second;
  ASSERT_EQ(first.size(), 1u);
  // Looks the image up with the same key, rendering and absent tile as the upload's request; a
  // different request would name another cache entry.
  const CacheItem whole_item = frame.resource_cache->texture_cache().get(
      frame.resource_cache->get_cached_image({whole, api::ImageRendering::Auto, std::nullopt})
          .texture_cache_handle);
  EXPECT_EQ(
      batcher.first_clips.images.begin()->first,
      (TextureSource{TextureSource::TextureCache{whole_item.texture_id, whole_item.swizzle}}));
  EXPECT_EQ(first[0].resource_address, frame.gpu_cache.get_address(whole_item.uv_rect_handle));
  EXPECT_EQ(first[0].clip_data_address, frame.node_address(1));
  EXPECT_EQ(first[0].local_pos, (geom::LayoutPoint{1, 2}));
  EXPECT_EQ(first[0].tile_rect, (geom::LayoutRect{{1, 2}, {16, 16}}));

  // Counted across textures, because the test does not depend on both tiles landing in the same
  // one.
  size_t tiles = 0;
  for (const auto& [texture, instances] : batcher.later_clips.images) {
    for (const ClipMaskInstance& i : instances) {
      // The position is that of the whole clip for both tiles; only the tile rect tells them
      // apart.
      EXPECT_EQ(i.local_pos, (geom::LayoutPoint{0, 0}));
      EXPECT_EQ(i.tile_rect.size, (geom::LayoutSize{64, 64}));
      ++tiles;
    }
  }
  EXPECT_EQ(tiles, 2u);
}

// Instances are grouped by texture, so two shadows whose masks share a texture make one list of
// two, in the order the clips were kept.
TEST(ClipBatcher, BoxShadowsInOneTextureShareOneListWithTheirBlurredMasksUvs) {
  MaskFrame frame;
  frame.keep(box_shadow_clip());
  frame.keep(box_shadow_clip(), frame.rotated);
  frame.intern();
  // Made after interning, because the handles are stored in the interned nodes. The two widths
  // give two entries and so two different UV rects to tell apart.
  const RenderTaskCacheEntryHandle masks[] = {frame.cached_drawing(16), frame.cached_drawing(20)};
  for (uint32_t i = 0; i < 2; ++i) {
    std::get<ClipItemKind::BoxShadow>(
        frame.clip_data_store[ClipDataHandle{i, 0, {}}].item.kind.value)
        .source.cache_handle = masks[i];
  }
  // With fast clears both shadows go to the later lists, so a single list can hold them both.
  ClipBatcher batcher(true);
  frame.add(batcher, {{0, 0}, {40, 40}});

  ASSERT_EQ(batcher.later_clips.box_shadows.size(), 1u);
  const std::vector<ClipMaskInstance>& list = batcher.later_clips.box_shadows.begin()->second;
  ASSERT_EQ(list.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const CacheItem item = frame.resource_cache->texture_cache().get(
        frame.resource_cache->render_task_cache().get_cache_entry(masks[i]).handle);
    // The resource address leads to the UV rect of the shadow's own mask in the shared texture,
    // while the clip address leads to the shadow's own data.
    EXPECT_EQ(list[i].resource_address, frame.gpu_cache.get_address(item.uv_rect_handle));
    EXPECT_EQ(list[i].clip_data_address, frame.node_address(i));
  }
  EXPECT_TRUE(list[0].clip_transform_id.is_axis_aligned());
  EXPECT_FALSE(list[1].clip_transform_id.is_axis_aligned()) << "the rotated shadow's own transform";
}

}  // namespace
}  // namespace vexil
