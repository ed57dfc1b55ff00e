/*
 * Checks how a clip store turns a primitive's clips into a chain instance: which clips are
 * dropped, which are kept as entries, and when the primitive vanishes. The fixture interns each
 * clip as a chain of one link, makes a list of them active, then builds an instance for a
 * primitive rect. Activating narrows a local clip rect, and building uses up the active list, so
 * each build needs a new activation. Entries, mask tiles and GPU blocks gather in shared stores
 * across builds, which is why instances name their entries by range. Segment building is held
 * against the plain path, and lookups of removed clips must be fatal.
 */
#include "vexil/src/clip_chain.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/profiler.h"
#include "vexil/src/space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vexil {
namespace {

using api::ClipMode;
using geom::LayoutRect;
using Block = std::array<float, 4>;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
const geom::WorldRect kWorld{{-10000, -10000}, {20000, 20000}};
// Used as a local clip rect that cuts nothing in these tests, so a result is due to the clips
// under test.
const LayoutRect kEverything{{-10000, -10000}, {20000, 20000}};

// Scales first and moves after, so the offset itself is not scaled: with s = 2 and x = 10, the
// point 40 goes to 90. The y axis is scaled but not moved.
geom::LayoutTransform scale_offset(float s, float x) {
  return geom::LayoutTransform::scale(s, s, 1).then(geom::LayoutTransform::translation(x, 0, 0));
}
geom::LayoutTransform rotation(float degrees) {
  return geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(degrees));
}

// The resource cache's image templates as a table, with the requests made of it.
struct FakeImages final : ClipImageResources {
  std::vector<std::pair<api::ImageKey, ClipMaskImage>> templates;
  // Kept in the order they were made; tests compare the whole list and clear it between builds.
  std::vector<ImageRequest> requests;

  // An unknown key gives nullopt, which is how a test plays out a mask whose image is missing.
  std::optional<ClipMaskImage> image_template(const api::ImageKey& key) const override {
    for (const auto& [k, image] : templates) {
      if (k == key) return image;
    }
    return std::nullopt;
  }
  void request_image(const ImageRequest& request) override { requests.push_back(request); }
};

// A spatial tree with a node in the primitives' system (scaled ×2 and moved 10 px right), one
// turned by 90° and one by 30°, a clip data store and a GPU cache in its first frame. Primitives
// sit in the root scroll frame, the picture and world spaces are the root's.
class ClipChainTest : public testing::Test {
 protected:
  // Runs after the member initialisers, so the spatial tree is already complete. The GPU cache is
  // put into a frame here because kept clips write their data to it while a chain is built.
  ClipChainTest() {
    gpu.prepare_for_frames();
    gpu.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  }

  // Interns `kind` in `node` and makes it a chain of one link.
  ClipChainId add(ClipItemKeyKind kind, SpatialNodeIndex node) {
    // The number of clips added so far is the next free slot in the store, so handles[i] is always
    // the clip of the i-th add.
    const auto index = static_cast<uint32_t>(handles.size());
    const ClipDataHandle handle{index, 1, InternUid{100 + index}};
    InternUpdateList<ClipItemKey> list;
    list.updates.push_back({index, InternUpdateKind::Insert});
    list.keys.push_back(ClipItemKey{std::move(kind), node});
    store.apply_updates(std::move(list), counter);
    handles.push_back(handle);
    // With no parent link, a chain stands for exactly one clip, and a test composes its clips as a
    // plain list of ids.
    return clip_store.add_clip_chain_link(handle, node, ClipChainId::NONE);
  }
  ClipChainId add_rect(LayoutRect rect, ClipMode mode, SpatialNodeIndex node = kPrim) {
    return add(ClipItemKeyKind::rectangle(rect, mode), node);
  }

  // The order of the ids is the order in which clips are applied and later kept as entries.
  void set_active(std::vector<ClipChainId> ids, LayoutRect local_clip_rect = kEverything,
                  SpatialNodeIndex prim_node = kPrim) {
    clip_store.set_active_clips(local_clip_rect, prim_node, ids, tree.tree, store);
  }
  // Expects the clips to have been made active for the same primitive node, and leaves the active
  // list empty afterwards. Returns nullopt if the primitive is not visible.
  std::optional<ClipChainInstance> build_active(LayoutRect prim_rect,
                                                SpatialNodeIndex prim_node = kPrim,
                                                bool request_resources = true) {
    // Maps from the primitive's node to the root, the picture's space; the second mapper then goes
    // from the picture to the world, both at the root here.
    const auto to_pic = SpaceMapper<geom::LayoutPixel, geom::PicturePixel>::new_with_target(
        kRootSpatialNodeIndex, prim_node, kWorld.cast_unit<geom::PicturePixel>(), tree.tree);
    const auto to_world =
        SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_(kRootSpatialNodeIndex, kWorld);
    return clip_store.build_clip_chain_instance(prim_rect, to_pic, to_world, tree.tree, gpu, images,
                                                2.0f, kWorld, store, request_resources);
  }
  std::optional<ClipChainInstance> build(LayoutRect prim_rect, std::vector<ClipChainId> ids) {
    set_active(std::move(ids));
    return build_active(prim_rect);
  }
  // Builds with the clips active as they are, without narrowing the local clip rect by them
  // first (which would leave nothing for a plain rect in the same system to cut).
  std::optional<ClipChainInstance> build_unnarrowed(LayoutRect prim_rect,
                                                    std::vector<ClipChainId> ids) {
    // Clips are pushed by hand below, so anything left from an earlier activation would otherwise
    // join this chain.
    clip_store.active_clips.clear();
    for (ClipChainId id : ids) {
      const ClipChainLink& link = clip_store.get_chain_link(id);
      clip_store.active_clips.push_back(
          {link.handle, link.spatial_node_index,
           ClipSpaceConversion::new_(kPrim, link.spatial_node_index, tree.tree)});
    }
    // Must hold a value: without a local clip rect a build takes the primitive as invisible.
    clip_store.active_local_clip_rect = kEverything;
    return build_active(prim_rect);
  }

  // Gives the interned node itself, so a test sees what a build has written to it.
  ClipNode& node(ClipChainId id) { return store[clip_store.get_chain_link(id).handle]; }

  static constexpr SpatialNodeIndex kPrim = kRootScrollNodeIndex;
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  // The tree member above has to be initialised first, since these three add their nodes to it.
  SpatialNodeIndex scaled = tree.reference_frame(kPrim, scale_offset(2, 10));
  SpatialNodeIndex turned = tree.reference_frame(kPrim, rotation(90));
  SpatialNodeIndex slanted = tree.reference_frame(kPrim, rotation(30));
  // The comma expression runs the tree update as part of member initialisation, after the last
  // node was added and before any test uses a transform.
  bool updated = (tree.update(), true);

  ClipDataStore store;
  ResourceProfileCounter counter{"Interned clips"};
  std::vector<ClipDataHandle> handles;
  ClipStore clip_store;
  GpuCache gpu;
  FakeImages images;
};

// A clip may shrink the local clip rect only if it is still a rect in the primitive's space and
// keeps its inside. All of them stay listed as active, whether they shrank it or not.
TEST_F(ClipChainTest, ActiveClipsNarrowTheLocalClipRectByTheClipsThatAreRectsInThePrimitivesSpace) {
  const api::ImageKey mask{api::IdNamespace{1}, 7};
  // The rect goes from −5..995 to 0..100 by the first clip, then to x 50..100, y 40..100 by the
  // rounded one. The scaled clip, 10..90 wide, leaves x 50..90, y 40..100, so origin (50, 40) and
  // size 40 x 60. The clip-out, the image mask and the turned rect change nothing; applying any of
  // them as a plain rect would show in the result.
  const std::vector<ClipChainId> ids = {
      add_rect({{0, 0}, {100, 100}}, ClipMode::Clip),
      add(ClipItemKeyKind::rounded_rect({{50, 40}, {100, 100}}, api::BorderRadius::uniform(8),
                                        ClipMode::Clip),
          kPrim),
      add_rect({{60, 60}, {10, 10}}, ClipMode::ClipOut),
      add(ClipItemKeyKind::image_mask({mask, {{70, 70}, {5, 5}}, true}), kPrim),
      // x → 2x + 10 into the primitive's space: 10..90 by 0..200.
      add_rect({{0, 0}, {40, 100}}, ClipMode::Clip, scaled),
      add_rect({{0, 0}, {1, 1}}, ClipMode::Clip, turned),
  };
  set_active(ids, {{-5, -5}, {1000, 1000}});
  EXPECT_EQ(clip_store.active_local_clip_rect, (LayoutRect{{50, 40}, {40, 60}}));
  ASSERT_EQ(clip_store.active_clips.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(clip_store.active_clips[i].handle, handles[i]);
  }
  EXPECT_EQ(clip_store.active_clips[4].spatial_node_index, scaled);
  // Alternative 1 is for a node that only scales and moves, alternative 2 for one that is turned
  // and needs a full transform.
  EXPECT_EQ(clip_store.active_clips[4].conversion.value.index(), 1u);
  EXPECT_EQ(clip_store.active_clips[5].conversion.value.index(), 2u);

  // A clip that only touches the rect so far leaves nothing; the clips before it stay listed.
  const ClipChainId touching = add_rect({{100, 0}, {50, 50}}, ClipMode::Clip);
  // The first clip ends at x = 100, where the second starts, so the overlap has no width.
  // Activation stops there: the touching clip is not listed and the third is never reached.
  set_active({ids[0], touching, ids[1]});
  EXPECT_FALSE(clip_store.active_local_clip_rect);
  EXPECT_EQ(clip_store.active_clips.size(), 1u);
  // With no local clip rect there is nothing to draw, so building gives no instance.
  EXPECT_FALSE(build_active({{0, 0}, {10, 10}}));
}

// Each case gives one clip to the same primitive, spanning 20..80 both ways. The clip either holds
// all of it, misses it, cuts it or removes it, and the flags record how a kept clip can be drawn.
TEST_F(ClipChainTest, EachClipIsDroppedKeptOrRemovesThePrimitive) {
  const LayoutRect prim{{20, 20}, {60, 60}};
  const api::BorderRadius uniform = api::BorderRadius::uniform(5);
  api::BorderRadius uneven = uniform;
  // One corner with unequal width and height is enough to lose the fast path, as the two scaled
  // rounded cases show.
  uneven.bottom_left = {5, 6};
  // The primitive's own node implies both flags; the scaled node shares only the coordinate
  // system, and the turned ones share neither.
  constexpr uint8_t kLocal = ClipNodeFlags::SAME_SPATIAL_NODE | ClipNodeFlags::SAME_COORD_SYSTEM;
  constexpr uint8_t kFast = ClipNodeFlags::USE_FAST_PATH;
  // Of the kept clips, only a plain Clip rect in the same coordinate system does without a mask.
  // The scaled rect, 0..20 wide, lands on 10..50 and so cuts the primitive at 50; a quarter turn
  // carries the y range −50..50 of the turned clips onto x, cutting at 50 as well.
  const struct {
    const char* name;
    ClipItemKeyKind kind;
    SpatialNodeIndex node;
    bool visible;
    bool kept;
    uint8_t flags;
    bool mask_needed;
    bool other_spaces;
  } cases[] = {
      {"rect around", ClipItemKeyKind::rectangle({{0, 0}, {100, 100}}, ClipMode::Clip), kPrim, true,
       false, 0, false, false},
      // Applied by the primitive's own shader through its local clip rect.
      {"rect cutting", ClipItemKeyKind::rectangle({{0, 0}, {50, 100}}, ClipMode::Clip), kPrim, true,
       true, kLocal, false, false},
      {"clip-out around", ClipItemKeyKind::rectangle({{0, 0}, {100, 100}}, ClipMode::ClipOut),
       kPrim, false, false, 0, false, false},
      {"clip-out missing", ClipItemKeyKind::rectangle({{90, 90}, {5, 5}}, ClipMode::ClipOut), kPrim,
       true, false, 0, false, false},
      {"clip-out cutting", ClipItemKeyKind::rectangle({{0, 0}, {50, 50}}, ClipMode::ClipOut), kPrim,
       true, true, kLocal, true, false},
      {"rect cutting, scaled", ClipItemKeyKind::rectangle({{0, 0}, {20, 100}}, ClipMode::Clip),
       scaled, true, true, ClipNodeFlags::SAME_COORD_SYSTEM, false, true},
      {"rect cutting, turned", ClipItemKeyKind::rectangle({{0, -50}, {100, 100}}, ClipMode::Clip),
       turned, true, true, 0, true, true},
      {"uniform corners, scaled",
       ClipItemKeyKind::rounded_rect({{0, 0}, {30, 50}}, uniform, ClipMode::Clip), scaled, true,
       true, ClipNodeFlags::SAME_COORD_SYSTEM | kFast, true, true},
      {"uneven corners, scaled",
       ClipItemKeyKind::rounded_rect({{0, 0}, {30, 50}}, uneven, ClipMode::Clip), scaled, true,
       true, ClipNodeFlags::SAME_COORD_SYSTEM, true, true},
      // A quarter turn keeps the clip axis-aligned; 30° does not.
      {"uniform corners, turned",
       ClipItemKeyKind::rounded_rect({{0, -50}, {100, 100}}, uniform, ClipMode::Clip), turned, true,
       true, kFast, true, true},
      {"uniform corners, slanted",
       ClipItemKeyKind::rounded_rect({{0, 0}, {60, 60}}, uniform, ClipMode::Clip), slanted, true,
       true, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the entries, so each case finds its clip at index 0. The interned clips are not
    // reset: slots and handles go on counting through the table.
    clip_store.begin_frame();
    const ClipChainId id = add(c.kind, c.node);
    const std::optional<ClipChainInstance> instance = build_unnarrowed(prim, {id});
    // The active list is used up even when the primitive turns out to be invisible.
    EXPECT_TRUE(clip_store.active_clips.empty());
    ASSERT_EQ(instance.has_value(), c.visible);
    if (!instance) continue;
    EXPECT_EQ(instance->first_clip, 0u);
    ASSERT_EQ(instance->clip_count, c.kept ? 1u : 0u);
    EXPECT_EQ(instance->mask_needed, c.mask_needed);
    EXPECT_EQ(instance->clips_in_other_spaces, c.other_spaces);
    if (!c.kept) continue;
    const ClipNodeEntry& entry = clip_store.clip_entries[0];
    // The latest add is this case's clip, hence the last handle.
    EXPECT_EQ(entry.handle, handles.back());
    EXPECT_EQ(entry.spatial_node_index, c.node);
    EXPECT_EQ(entry.flags, ClipNodeFlags{c.flags}) << debug_string(entry.flags);
    EXPECT_FALSE(entry.mask_tiles);
  }
}

// Several builds in one frame append to the same entry list. The test follows the ranges that
// instances get in it, and what is left after a build that fails.
TEST_F(ClipChainTest, AnInstanceNamesItsEntriesAndTheRectsOfTheVisiblePart) {
  const ClipChainInstance first =
      build({{0, 0}, {10, 10}}, {add_rect({{5, 0}, {10, 10}}, ClipMode::ClipOut)}).value();
  // A rect, which the local clip rect applies, then a clip-out that cuts; the picture space is
  // the root's.
  const std::vector<ClipChainId> ids = {add_rect({{0, 0}, {50, 100}}, ClipMode::Clip),
                                        add_rect({{30, 30}, {5, 5}}, ClipMode::ClipOut)};
  // Activating the first rect narrows the local clip rect to 0..50 by 0..100, so the rect no
  // longer cuts the visible part and is dropped. Only the clip-out is kept, and it takes index 1,
  // after the entry of the first build.
  const ClipChainInstance second = build({{20, 20}, {60, 60}}, ids).value();
  EXPECT_EQ(first.first_clip, 0u);
  EXPECT_EQ(first.clip_count, 1u);
  EXPECT_EQ(second.first_clip, 1u);
  EXPECT_EQ(second.clip_count, 1u);
  EXPECT_TRUE(second.mask_needed);
  EXPECT_EQ(second.local_clip_rect, (LayoutRect{{0, 0}, {50, 100}}));
  // The primitive spans 20..80 and the local clip rect ends at x = 50, which leaves 30 of its 60
  // px in width and its full height.
  EXPECT_EQ(second.picture_clip_rect, (geom::PictureRect{{20, 20}, {30, 60}}));
  EXPECT_EQ(second.picture_spatial_node, kRootSpatialNodeIndex);
  // Handle 0 belongs to the first build and handle 1 to the dropped rect, so the kept clip-out is
  // handle 2.
  EXPECT_EQ(clip_store.entries_of(second)[0].handle, handles[2]);

  // A primitive that only touches the local clip rect is invisible.
  set_active(ids);
  // The local clip rect ends at x = 50, exactly where this primitive starts.
  EXPECT_FALSE(build_active({{50, 0}, {10, 10}}));

  // A clip that removes the primitive takes the entries kept before it along.
  const ClipChainId around = add_rect({{0, 0}, {500, 500}}, ClipMode::ClipOut);
  // The small clip-out is kept first, then the big one covers the whole primitive and removes it.
  // The entry just added must go again, or the next instance's range would start after an entry
  // that nobody owns.
  EXPECT_FALSE(build({{20, 20}, {60, 60}}, {ids[1], around}));
  EXPECT_EQ(clip_store.clip_entries.size(), 2u);
  EXPECT_TRUE(clip_store.active_clips.empty());
}

// Data is written only for clips that are kept, so the primitive is chosen for all three to stay.
// The second build shows that existing blocks are reused.
TEST_F(ClipChainTest, KeptClipsWriteTheirGpuData) {
  // All eight numbers differ, so a swapped corner or a swapped width and height would change the
  // expected blocks.
  api::BorderRadius radii;
  radii.top_left = {10, 5};
  radii.top_right = {4, 7};
  radii.bottom_left = {3, 20};
  radii.bottom_right = {6, 2};
  const ClipChainId rounded =
      add(ClipItemKeyKind::rounded_rect({{7, 8}, {100, 50}}, radii, ClipMode::ClipOut), kPrim);
  const ClipChainId shadow =
      add(ClipItemKeyKind::box_shadow({0.25f, 0}, {10, 10}, {}, {{3, 4}, {50, 60}}, 5,
                                      api::BoxShadowClipMode::Inset),
          kPrim);
  const api::ImageKey key{api::IdNamespace{1}, 7};
  // Without a template the mask would be left out and its size block would be missing.
  images.templates.push_back({key, ClipMaskImage{std::nullopt, {{0, 0}, {16, 16}}}});
  const ClipChainId mask =
      add(ClipItemKeyKind::image_mask({key, {{0, 0}, {30, 20}}, false}), kPrim);
  ASSERT_TRUE(build({{0, 0}, {40, 40}}, {rounded, shadow, mask}));

  // Corner rects are relative to the clip's own origin, so (7, 8) appears nowhere. With a size of
  // 100 x 50, the 4 px wide top right corner starts at x = 96, the 20 px high bottom left one at y
  // = 30, and the 6 x 2 bottom right one at (94, 48).
  const std::vector<Block> expected = {
      // The rounded rect in its own space: size, mode, then each corner's rect and radii.
      {0, 0, 100, 50},
      {1, 0, 0, 0},
      {0, 0, 10, 5},
      {10, 5, 0, 0},
      {96, 0, 4, 7},
      {4, 7, 0, 0},
      {0, 30, 3, 20},
      {3, 20, 0, 0},
      {94, 48, 6, 2},
      {6, 2, 0, 0},
      // The box shadow: the unscaled mask size and inset mode, the stretch modes (both simple),
      // the primitive's shadow rect; then its minimal shadow rect as a rounded rect.
      {40, 40, 1, 0},
      {1, 1, 0, 0},
      {3, 4, 50, 60},
      {0, 0, 10, 10},
      {0, 0, 0, 0},
      {0, 0, 0, 0},
      {0, 0, 0, 0},
      {10, 0, 0, 0},
      {0, 0, 0, 0},
      {0, 10, 0, 0},
      {0, 0, 0, 0},
      {10, 10, 0, 0},
      {0, 0, 0, 0},
      // The image mask: its size.
      {30, 20, 0, 0},
  };
  // Blocks are pending in the order they were written, which is the order of the clips in the
  // chain.
  std::vector<Block> written;
  for (const GpuBlockData& b : gpu.texture.pending_blocks) written.push_back(b.data);
  EXPECT_EQ(written, expected);

  const BoxShadowClipSource& source =
      std::get<ClipItemKind::BoxShadow>(node(shadow).item.kind.value).source;
  ASSERT_TRUE(source.cache_key);
  // The 40 x 40 mask written to the GPU data above, times 2, while the blur radius in the key
  // stays as given.
  EXPECT_EQ(source.cache_key->first, (geom::DeviceIntSize{80, 80}));  // at 2 device px per px
  EXPECT_EQ(source.cache_key->second.blur_radius_dp, 5);
  EXPECT_TRUE(source.clip_data_handle.location);
  EXPECT_TRUE(node(rounded).gpu_cache_handle.location);

  // Next time the blocks are still there and nothing is written again.
  const size_t before = gpu.texture.pending_blocks.size();
  ASSERT_TRUE(build({{0, 0}, {40, 40}}, {rounded, shadow, mask}));
  // An equal count means that no clip asked for new blocks, as their handles still had a location.
  EXPECT_EQ(gpu.texture.pending_blocks.size(), before);
}

// A missing image does not hide the primitive: the build succeeds, the clip takes no entry, and no
// mask is asked for on its account. Nothing is requested for the unknown key either.
TEST_F(ClipChainTest, AMaskWithoutAnImageIsLeftOutWithAWarning) {
  const api::ImageKey missing{api::IdNamespace{1}, 9};
  const ClipChainId mask =
      add(ClipItemKeyKind::image_mask({missing, {{0, 0}, {30, 20}}, false}), kPrim);
  log::CaptureSink sink;
  const std::optional<ClipChainInstance> instance = build({{0, 0}, {40, 40}}, {mask});
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->clip_count, 0u);
  EXPECT_FALSE(instance->mask_needed);
  EXPECT_EQ(
      sink.messages("vexil::clip"),
      std::vector<std::string>{"Clip mask with missing image key ImageKey(IdNamespace(1), 9)"});
  EXPECT_TRUE(images.requests.empty());
}

// A tiled mask lists just the tiles that the visible part of the primitive touches, while an
// untiled one is requested whole and has no tile list.
TEST_F(ClipChainTest, MaskImagesAreRequestedWholeOrByTheTilesThePrimitiveShows) {
  const api::ImageKey whole{api::IdNamespace{1}, 1};
  const api::ImageKey tiled{api::IdNamespace{1}, 2};
  images.templates.push_back({whole, ClipMaskImage{std::nullopt, {{0, 0}, {64, 64}}}});
  // Along each axis 1000 px make three tiles of 256 and one of 232. Shown at half size these
  // become 128 and 116 layout px, which is where the short last row comes from.
  images.templates.push_back({tiled, ClipMaskImage{256, {{0, 0}, {1000, 1000}}}});
  // The 1000 px image stretched over 500 layout px: tiles of 128 px, the last one 116.
  const ClipChainId whole_mask =
      add(ClipItemKeyKind::image_mask({whole, {{0, 0}, {500, 500}}, false}), kPrim);
  const ClipChainId tiled_mask =
      add(ClipItemKeyKind::image_mask({tiled, {{0, 0}, {500, 500}}, false}), kPrim);

  const std::optional<ClipChainInstance> instance =
      build({{100, 300}, {100, 300}}, {whole_mask, tiled_mask});
  ASSERT_TRUE(instance);
  EXPECT_TRUE(instance->mask_needed);
  ASSERT_EQ(instance->clip_count, 2u);
  // No range at all for the untiled mask, as opposed to an empty one.
  EXPECT_FALSE(clip_store.mask_tiles_of(clip_store.clip_entries[0]));
  const std::optional<std::span<const MaskTile>> tiles =
      clip_store.mask_tiles_of(clip_store.clip_entries[1]);
  ASSERT_TRUE(tiles);
  // Columns 0 and 1 (x 100..200) of rows 2 and 3 (y 300..500), the last row short.
  const std::vector<MaskTile> expected = {
      {{0, 2}, {{0, 256}, {128, 128}}},
      {{1, 2}, {{128, 256}, {128, 128}}},
      {{0, 3}, {{0, 384}, {128, 116}}},
      {{1, 3}, {{128, 384}, {128, 116}}},
  };
  EXPECT_EQ(std::vector<MaskTile>(tiles->begin(), tiles->end()), expected);
  // The order is part of the check: the first clip's image, then the second clip's tiles row by
  // row.
  std::vector<ImageRequest> requests = {{whole, api::ImageRendering::Auto, std::nullopt}};
  for (const MaskTile& t : expected)
    requests.push_back({tiled, api::ImageRendering::Auto, t.tile_offset});
  EXPECT_EQ(images.requests, requests);

  // Without resource requests the tiles are still listed.
  images.requests.clear();
  // The build above used up the active list, so the same clips are activated again.
  set_active({whole_mask, tiled_mask});
  ASSERT_TRUE(build_active({{100, 300}, {100, 300}}, kPrim, false));
  EXPECT_TRUE(images.requests.empty());
  // Four tiles from each of the two builds: like the entries, tiles add up until the next frame
  // begins.
  EXPECT_EQ(clip_store.mask_tiles.size(), 8u);

  // Tiles of the frame go with the entries.
  clip_store.begin_frame();
  EXPECT_TRUE(clip_store.clip_entries.empty());
  EXPECT_TRUE(clip_store.mask_tiles.empty());
}

// A segment is tested against the entries its primitive kept, not against the full chain, so clips
// already dropped for the whole primitive are not looked at again.
TEST_F(ClipChainTest, ASegmentsChainStartsFromTheClipsItsPrimitiveKept) {
  // In the primitive's space the rounded rect spans 10..210 and narrows the local clip rect.
  const std::vector<ClipChainId> ids = {
      add_rect({{0, 0}, {20, 20}}, ClipMode::ClipOut),
      add(ClipItemKeyKind::rounded_rect({{0, 0}, {100, 100}}, api::BorderRadius::uniform(10),
                                        ClipMode::Clip),
          scaled),
  };
  const ClipChainInstance prim = build({{0, 0}, {200, 200}}, ids).value();
  ASSERT_EQ(prim.clip_count, 2u);
  EXPECT_EQ(prim.local_clip_rect, (LayoutRect{{10, 0}, {200, 200}}));

  // Rebuilds the active list from the entries, and takes the narrowed local clip rect from the
  // instance instead of working it out anew.
  clip_store.set_active_clips_from_clip_chain(prim, kPrim, tree.tree, store);
  EXPECT_EQ(clip_store.active_local_clip_rect, prim.local_clip_rect);
  ASSERT_EQ(clip_store.active_clips.size(), 2u);
  EXPECT_EQ(clip_store.active_clips[1].conversion.value.index(), 1u);
  // A segment below the clip-out is cut by the rounded rect's corner alone.
  const ClipChainInstance segment = build_active({{15, 25}, {20, 20}}, kPrim, false).value();
  // The primitive's two entries stay in place, so the segment's own range begins after them.
  EXPECT_EQ(segment.first_clip, 2u);
  ASSERT_EQ(segment.clip_count, 1u);
  EXPECT_EQ(clip_store.entries_of(segment)[0].handle, handles[1]);
}

// The segment path gathers the primitive's clips once and refreshes each clip's GPU data for one
// segment only; every segment's chain must still be the one the plain path builds.
TEST_F(ClipChainTest, SegmentChainsFromGatheredClipsEqualThePlainOnes) {
  // The first clip, doubled and moved by 10, spans x −90..710 and y −80..520, far beyond the
  // primitive. The others mix rounded, clip-out, shadow and slanted clips, so that the two paths
  // are compared on different kinds of data and spaces.
  const std::vector<ClipChainId> ids = {
      add_rect({{-50, -40}, {400, 300}}, ClipMode::Clip, scaled),
      add(ClipItemKeyKind::rounded_rect({{5, 5}, {180, 150}}, api::BorderRadius::uniform(24),
                                        ClipMode::Clip),
          kPrim),
      add(ClipItemKeyKind::rounded_rect({{60, 50}, {40, 30}}, api::BorderRadius::uniform(6),
                                        ClipMode::ClipOut),
          scaled),
      add(ClipItemKeyKind::box_shadow({0, 0}, {10, 10}, {}, {{20, 20}, {120, 90}}, 4,
                                      api::BoxShadowClipMode::Outset),
          kPrim),
      add(ClipItemKeyKind::rounded_rect({{0, 0}, {300, 300}}, api::BorderRadius::uniform(40),
                                        ClipMode::Clip),
          slanted),
  };
  const ClipChainInstance prim = build({{0, 0}, {200, 160}}, ids).value();
  // The wide rect in the scaled node holds the whole primitive and is dropped.
  ASSERT_EQ(prim.clip_count, ids.size() - 1);
  const auto to_pic = SpaceMapper<geom::LayoutPixel, geom::PicturePixel>::new_with_target(
      kRootSpatialNodeIndex, kPrim, kWorld.cast_unit<geom::PicturePixel>(), tree.tree);
  const auto to_world =
      SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_(kRootSpatialNodeIndex, kWorld);
  // Filled once and passed to each segment build below, as it also records which clips have been
  // refreshed so far.
  SegmentClips gathered;
  clip_store.gather_segment_clips(prim, kPrim, tree.tree, store, gathered);

  uint32_t seed = 72;
  // A fixed seed repeats the same rects on every run, and unsigned overflow simply wraps. Dropping
  // the low 8 bits leaves 24, which a float holds exactly; divided by 2^24 they give a fraction of
  // the range.
  auto next = [&seed](float range) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * range;
  };
  for (int i = 0; i < 2000; ++i) {
    // Positions start at −30, so some segments hang over the primitive's edge or miss it
    // altogether. Braces fix the order of the calls as x, y, width, height, which keeps the
    // sequence the same everywhere.
    const LayoutRect rect{{next(260) - 30, next(220) - 30}, {next(120), next(120)}};
    SCOPED_TRACE(i);
    // Needed in each round, because the plain build uses up the active list; the gathered clips do
    // not depend on it.
    clip_store.set_active_clips_from_clip_chain(prim, kPrim, tree.tree, store);
    const std::optional<ClipChainInstance> plain = build_active(rect, kPrim, false);
    // Copied before the other build runs, since both paths write to the same interned shadow. Read
    // later, the value would be compared with itself.
    const std::optional<std::pair<geom::DeviceIntSize, BoxShadowCacheKey>> plain_key =
        std::get<ClipItemKind::BoxShadow>(node(ids[3]).item.kind.value).source.cache_key;
    const std::optional<ClipChainInstance> fast = clip_store.build_segment_clip_chain_instance(
        gathered, rect, to_pic, to_world, tree.tree, gpu, images, 2.0f, kWorld, store);
    // Both paths must agree that a segment is invisible before their results can be compared at
    // all.
    ASSERT_EQ(plain.has_value(), fast.has_value());
    EXPECT_EQ(std::get<ClipItemKind::BoxShadow>(node(ids[3]).item.kind.value).source.cache_key,
              plain_key);
    if (!plain) continue;
    EXPECT_EQ(fast->local_clip_rect, plain->local_clip_rect);
    EXPECT_EQ(fast->picture_clip_rect, plain->picture_clip_rect);
    EXPECT_EQ(fast->picture_spatial_node, plain->picture_spatial_node);
    EXPECT_EQ(fast->clips_in_other_spaces, plain->clips_in_other_spaces);
    EXPECT_EQ(fast->mask_needed, plain->mask_needed);
    // Fetched after both builds, as each one appends entries and may move the storage. The two
    // chains lie in different ranges, so their contents are compared and first_clip is not.
    const std::span<const ClipNodeEntry> a = clip_store.entries_of(*plain);
    const std::span<const ClipNodeEntry> b = clip_store.entries_of(*fast);
    ASSERT_EQ(a.size(), b.size());
    for (size_t e = 0; e < a.size(); ++e) {
      EXPECT_EQ(a[e].handle, b[e].handle);
      EXPECT_EQ(a[e].flags, b[e].flags);
      EXPECT_EQ(a[e].spatial_node_index, b[e].spatial_node_index);
      EXPECT_EQ(a[e].mask_tiles, b[e].mask_tiles);
    }
  }
  // Every clip that some segment kept was refreshed once, by the first such segment.
  EXPECT_NE(std::count(gathered.refreshed.begin(), gathered.refreshed.end(), 1), 0);
}

// Resolving a range of entries gives the mask one clip per entry, in the same order, with the
// details each kind needs. The chain is built without narrowing so that the plain rect is kept
// too.
TEST_F(ClipChainTest, MaskClipsAreTheKeptClipsWithWhatTheMaskNeedsOfThem) {
  const ClipChainId shadow =
      add(ClipItemKeyKind::box_shadow({0, 0}, {10, 10}, {}, {{0, 0}, {50, 50}}, 2,
                                      api::BoxShadowClipMode::Outset),
          kPrim);
  const std::vector<ClipChainId> ids = {
      add_rect({{0, 0}, {50, 100}}, ClipMode::Clip),
      add_rect({{0, -50}, {100, 100}}, ClipMode::Clip, turned),
      add(ClipItemKeyKind::rounded_rect({{0, 0}, {100, 100}}, api::BorderRadius::uniform(10),
                                        ClipMode::Clip),
          kPrim),
      shadow,
  };
  const ClipChainInstance instance = build_unnarrowed({{0, 0}, {200, 200}}, ids).value();
  // Starts with a leftover clip to show that resolving replaces the contents: four clips come out,
  // not five.
  std::vector<MaskClip> clips = {MaskClip{MaskClip::Image{}}};
  resolve_mask_clips(clip_store, {instance.first_clip, instance.clip_count}, store, clips);
  ASSERT_EQ(clips.size(), 4u);
  const auto& same = std::get<MaskClip::Rectangle>(clips[0].kind);
  // The flag separates the rect in the primitive's own node from the one in the turned node, which
  // are otherwise both plain rectangles.
  EXPECT_TRUE(same.same_coord_system);
  EXPECT_EQ(same.mode, ClipMode::Clip);
  EXPECT_FALSE(std::get<MaskClip::Rectangle>(clips[1].kind).same_coord_system);
  EXPECT_TRUE(std::holds_alternative<MaskClip::RoundedRectangle>(clips[2].kind));
  // The addresses are compared, not the values: the mask clip points into the interned node, so it
  // must not outlive that node.
  EXPECT_EQ(std::get<MaskClip::BoxShadow>(clips[3].kind).source,
            &std::get<ClipItemKind::BoxShadow>(node(shadow).item.kind.value).source);
}

// A handle may outlast its clip in the store. Each way of looking one up must then stop the
// program, not go on with an empty slot.
TEST_F(ClipChainTest, ClipsWhoseSlotWasEmptiedAreFatal) {
  const ClipChainId id = add_rect({{0, 0}, {50, 100}}, ClipMode::Clip);
  // Built while the clip still exists, to have an instance and an entry that refer to the slot
  // emptied below.
  const ClipChainInstance instance = build_unnarrowed({{0, 0}, {200, 200}}, {id}).value();
  InternUpdateList<ClipItemKey> removal;
  // A removal names its slot only; unlike an insert it adds no key to the list.
  removal.updates.push_back({0, InternUpdateKind::Remove});
  store.apply_updates(std::move(removal), counter);

  std::vector<MaskClip> clips;
  EXPECT_DEATH(resolve_mask_clips(clip_store, {0, 1}, store, clips),
               vx_test::exact("Bad datastore lookup"));
  // The statement of a death test runs in a child process, so this activation leaves the fixture's
  // own active list as it was.
  EXPECT_DEATH(set_active({id}), vx_test::exact("Bad datastore lookup"));
  EXPECT_DEATH(clip_store.set_active_clips_from_clip_chain(instance, kPrim, tree.tree, store),
               vx_test::exact("Bad datastore lookup"));
  // The range asks for two entries where one exists. Entry 0 has an empty slot as well, yet the
  // bounds message is the expected one, so the range is checked before any clip is looked up.
  EXPECT_DEATH(resolve_mask_clips(clip_store, {0, 2}, store, clips),
               vx_test::exact("index out of bounds: the len is 1 but the index is 1"));
}

}  // namespace
}  // namespace vexil
