/*
 * Runs a picture tile cache through whole frames and checks which tiles need redrawing, the reason
 * and dirty area recorded for them, and the surfaces and native operations that result. Most tests
 * use a harness whose frame is one pre-update, one dependency update per primitive, one
 * post-update, and then a draw step that marks the listed tiles valid. The cache, composite state,
 * retained tiles and native operations persist between frames, so a test usually draws a baseline,
 * changes one input and looks at the next frame. Others swap the cache for a new one to check what
 * is handed over, or test the retained set and the logger directly.
 */
#include "vexil/src/tile_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/composite.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/scene.h"

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::PictureRect;
using vx_test::SpatialTreeBuilder;

// A rectangle primitive of the slice: its interned uid stands for its colour.
struct Rect {
  uint64_t uid;
  LayoutRect rect;
  // Half-transparent by default, so a plain rectangle is not an opaque one; tests about opacity
  // pass an alpha of 1. The colour is passed on separately from the uid, so changing it alone does
  // not look like new content.
  api::ColorF color{0, 0, 1, 0.5f};
  std::vector<ClipDependency> clips = {};
};

// Drives one slice through frames the way the visibility pass does, and marks the tiles it would
// draw as drawn, as the picture context pass does.
struct SliceHarness {
  // Holds the transforms and also the property values that opacity bindings read; tests edit or
  // replace it between frames.
  SpatialTreeBuilder spatial = SpatialTreeBuilder::with_roots();
  FrameBuilderConfig config;
  RetainedTiles retained;
  CompositeState composite = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  // Operations pile up here over all frames, because the harness does not empty the list. A test
  // that compares it exactly clears it first.
  std::vector<NativeSurfaceOperation> native_ops;
  TileCacheInstance cache =
      TileCacheInstance::new_(0, kRootSpatialNodeIndex, std::nullopt, {}, ClipChainId::INVALID);
  // With tiles of 1024 × 512 this gives two columns and two rows, and the screen below covers all
  // four.
  PictureRect pic_rect{{0, 0}, {2048, 1024}};
  geom::WorldRect screen{{0, 0}, {2048, 1024}};
  uint32_t image_generation = 0;

  // The tree has to be updated before the first frame uses it. Tests that move in another tree
  // call update on that one themselves.
  SliceHarness() { spatial.update(); }

  TileCacheFrameContext context() {
    return {spatial.tree, screen, 1.0f, spatial.properties, config};
  }
  TileCacheFrameState state() { return {retained, composite, native_ops}; }

  // Returns what the cache reports: false when the primitive was added to no tile. It may also be
  // called after a frame, to look at a single primitive's effect on the current descriptors.
  bool add(const Rect& r, std::span<const OpacityDependency> bindings = {}) {
    // The input points at this local clip info, which therefore has to live until the call below
    // returns.
    PrimClipInfo clip{r.rect.cast_unit<geom::PicturePixel>(), false, r.clips};
    PrimDependencyInput input{InternUid{r.uid},
                              cache.spatial_node_index,
                              r.rect,
                              &clip,
                              {PrimDependencyKind::Rectangle{r.color, !bindings.empty(), bindings}},
                              kRootSurfaceIndex,
                              cache.spatial_node_index};
    return cache.update_prim_dependencies(input, spatial.tree);
  }

  // Runs one frame and returns the tiles that must be redrawn, in drawing order.
  std::vector<TileOffset> frame(const std::vector<Rect>& prims) {
    // The same context and state serve both halves of the frame, so the two updates see the same
    // tree, screen and config.
    TileCacheFrameContext ctx = context();
    TileCacheFrameState st = state();
    cache.pre_update(pic_rect, kRootSurfaceIndex, std::nullopt, ctx, st);
    for (const Rect& r : prims) add(r);
    cache.post_update(ctx, st, [this](const api::ImageKey&) { return image_generation; });
    return draw();
  }

  std::vector<TileOffset> draw() {
    std::vector<TileOffset> drawn;
    for (const TileOffset& offset : cache.tiles_to_draw) {
      Tile& tile = cache.tiles.at(offset);
      // The list also holds tiles that are still valid; skipping them makes the result the redrawn
      // tiles alone.
      if (tile.is_valid) continue;
      drawn.push_back(offset);
      last_dirty.push_back(tile.dirty_rect);
      last_reasons.push_back(tile.invalidation_reason);
      // Without this reset the tile would still be invalid in the next frame and would be reported
      // again, even with unchanged content.
      tile.is_valid = true;
      tile.dirty_rect = PictureRect::zero();
      tile.invalidation_reason.reset();
    }
    return drawn;
  }

  // Both lists run in parallel and grow over frames, so index 0 is the first tile drawn since the
  // last call to forget_drawn, not the first of the latest frame.
  std::vector<PictureRect> last_dirty;
  std::vector<std::optional<InvalidationReason>> last_reasons;
  void forget_drawn() {
    last_dirty.clear();
    last_reasons.clear();
  }
};

// One rectangle in each of the four 1024 × 512 tiles.
std::vector<Rect> four_rects() {
  // The offsets fall either side of the tile edges at x = 1024 and y = 512: the point (1100, 600)
  // lies in column 1, row 1. Each tile thus has exactly one primitive, and a change to one entry
  // concerns one tile.
  return {{1, {{10, 10}, {50, 50}}},
          {2, {{1100, 10}, {50, 50}}},
          {3, {{10, 600}, {50, 50}}},
          {4, {{1100, 600}, {50, 50}}}};
}

TEST(TileCache, StaticSliceDrawsEveryTileOnceThenNone) {
  SliceHarness h;
  EXPECT_EQ(h.frame(four_rects()), (std::vector<TileOffset>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(h.last_reasons[0], InvalidationReason::of(InvalidationReason::Kind::PrimCount));
  EXPECT_TRUE(h.frame(four_rects()).empty());
  // Tiles that need no redraw are still listed for compositing.
  EXPECT_EQ(h.cache.tiles_to_draw.size(), 4u);
}

TEST(TileCache, ChangedRectangleDirtiesOnlyTheLeavesItTouches) {
  SliceHarness h;
  // A busy corner: the top-left rectangle changes every frame until the tile splits.
  std::vector<Rect> prims = {{1, {{10, 10}, {50, 50}}}, {2, {{600, 300}, {50, 50}}}};
  for (int i = 0; i < 70; ++i) {
    // A uid not used before makes the content differ in every one of the 70 frames, while the
    // second rectangle stays the same.
    prims[0].uid = 100 + i;
    h.frame(prims);
  }
  // The dirty area checked below is a quarter of the tile, which is possible only once the root
  // has been split.
  ASSERT_FALSE(h.cache.tiles.at({0, 0}).root.is_leaf());

  h.forget_drawn();
  prims[1].uid = 7;  // a new colour for the bottom-right rectangle
  EXPECT_EQ(h.frame(prims), (std::vector<TileOffset>{{0, 0}}));
  // The changed rectangle starts at (600, 300), beyond the split at (512, 256), so the
  // bottom-right leaf alone is dirty. The first rectangle keeps its last uid and adds nothing.
  EXPECT_EQ(h.last_dirty[0], (PictureRect{{512, 256}, {512, 256}}));
  EXPECT_EQ(h.last_reasons[0], InvalidationReason::content(PrimitiveCompareResult::Descriptor));
}

TEST(TileCache, NewClipOnOnePrimitiveDirtiesItsTileWithClip) {
  SliceHarness h;
  std::vector<Rect> prims = four_rects();
  h.frame(prims);
  h.forget_drawn();
  // The uid and the rectangle stay as they were; the clip list growing from none to one is the
  // sole difference.
  prims[3].clips = {{InternUid{50}, kRootSpatialNodeIndex}};
  EXPECT_EQ(h.frame(prims), (std::vector<TileOffset>{{1, 1}}));
  EXPECT_EQ(h.last_reasons[0], InvalidationReason::content(PrimitiveCompareResult::Clip));
  // After a single earlier frame the tile has not been split, so its whole area is dirty.
  EXPECT_EQ(h.last_dirty[0], (PictureRect{{1024, 512}, {1024, 512}}));
}

TEST(TileCache, TileSizeFollowsThePictureShapeUnlessOverridden) {
  struct Case {
    geom::PictureSize pic;
    std::optional<geom::DeviceIntSize> override_size;
    geom::DeviceIntSize expected;
  };
  // The 20 × 20 picture is both narrow and flat, and the expected 16 × 512 shows that narrow wins.
  // The last case would be 16 × 512 by shape, so its 256 × 256 can come only from the override.
  const Case cases[] = {{{20, 1000}, std::nullopt, {16, 512}},
                        {{1000, 20}, std::nullopt, {512, 16}},
                        {{20, 20}, std::nullopt, {16, 512}},
                        {{1000, 1000}, std::nullopt, {1024, 512}},
                        {{20, 1000}, geom::DeviceIntSize{256, 256}, {256, 256}}};
  for (const Case& c : cases) {
    // A new harness for each case keeps the tile size of one from influencing the next.
    SliceHarness h;
    h.pic_rect = {{0, 0}, c.pic};
    h.config.tile_size_override = c.override_size;
    h.frame({});
    EXPECT_EQ(h.cache.current_tile_size, c.expected);
  }
}

TEST(TileCache, NewTileSizeDropsTilesAndTheNativeSurface) {
  SliceHarness h;
  h.frame(four_rects());
  // The harness creates no native surfaces, so an id is planted here to give the cache something
  // to destroy.
  h.cache.native_surface_id = NativeSurfaceId{9};
  h.native_ops.clear();
  // Copied before the next frame, which replaces the tile.
  const TileId old_id = h.cache.tiles.at({0, 0}).id;

  h.config.tile_size_override = geom::DeviceIntSize{512, 512};
  // The slice now has 4 × 2 tiles, but the rectangles fall in just four of them: x = 1100 is in
  // column 2 and y = 600 in row 1. The tiles without primitives are not drawn.
  EXPECT_EQ(h.frame(four_rects()).size(), 4u);
  EXPECT_EQ(h.cache.current_tile_size, (geom::DeviceIntSize{512, 512}));
  EXPECT_NE(h.cache.tiles.at({0, 0}).id, old_id);
  EXPECT_EQ(h.cache.native_surface_id, std::nullopt);
  EXPECT_EQ(h.native_ops,
            (std::vector<NativeSurfaceOperation>{{NativeSurfaceOperation::DestroySurface{{9}}}}));
}

TEST(TileCache, PrimitiveOutsideTheTileRangeChangesNothing) {
  SliceHarness h;
  // An empty frame first sets up the tiles and their range, against which the primitives added
  // below are tested.
  h.frame({});
  EXPECT_FALSE(h.add({1, {{5000, 5000}, {10, 10}}}));
  EXPECT_FALSE(h.add({2, {{10, 10}, {0, 10}}}));  // empty rect
  for (const auto& [offset, tile] : h.cache.tiles)
    EXPECT_TRUE(tile.current_descriptor.prims.empty());
  // It spans x from 1000 to 1100 and so crosses the edge at 1024; each of the two tiles records it
  // once.
  EXPECT_TRUE(h.add({3, {{1000, 10}, {100, 10}}}));  // straddles two tiles
  EXPECT_EQ(h.cache.tiles.at({0, 0}).current_descriptor.prims.size(), 1u);
  EXPECT_EQ(h.cache.tiles.at({1, 0}).current_descriptor.prims.size(), 1u);
}

TEST(TileCache, RectangleDescriptorsAreClampedToEachTile) {
  SliceHarness h;
  h.frame({{1, {{1000, 10}, {100, 10}}}});
  const PrimitiveDescriptor& right = h.cache.tiles.at({1, 0}).current_descriptor.prims[0];
  // The rectangle ends at x = 1100, so 1100 - 1024 = 76 units remain in the right tile. The origin
  // is clamped too, which means that a part outside the tile does not affect its descriptor.
  EXPECT_EQ(right.prim_clip_rect, (PictureRect{{1024, 10}, {76, 10}}));
  EXPECT_EQ(right.origin, (geom::PicturePoint{1024, 10}));
}

TEST(TileCache, DependencyListsSaturateAt255) {
  SliceHarness h;
  std::vector<ClipDependency> clips;
  for (uint64_t i = 0; i < 300; ++i) clips.push_back({InternUid{i}, kRootSpatialNodeIndex});
  h.frame({{1, {{10, 10}, {10, 10}}, {0, 0, 1, 1}, clips}});
  const TileDescriptor& desc = h.cache.tiles.at({0, 0}).current_descriptor;
  EXPECT_EQ(desc.prims[0].clip_dep_count, 255);
  EXPECT_EQ(desc.clips.size(), 255u);
  // Clips 0 to 254 are kept in order and the 45 after them are dropped. The stored count and the
  // list length have to agree, since the count tells how many entries belong to the primitive.
  EXPECT_EQ(desc.clips.back(), InternUid{254});
}

TEST(TileCache, FractionalOffsetBeyondAHundredthInvalidates) {
  struct Case {
    float offset;
    bool redrawn;
  };
  for (const Case& c : {Case{0.005f, false}, Case{0.02f, true}}) {
    SliceHarness h;
    SpatialTreeBuilder shifted = SpatialTreeBuilder::with_roots();
    // Both trees get one extra node in the same way, so the index taken from the first is also
    // right for the second.
    const SpatialNodeIndex node =
        shifted.reference_frame(kRootSpatialNodeIndex, geom::LayoutTransform::identity(), {});
    SpatialTreeBuilder moved = SpatialTreeBuilder::with_roots();
    moved.reference_frame(kRootSpatialNodeIndex, geom::LayoutTransform::identity(), {c.offset, 0});
    shifted.update();
    moved.update();
    h.cache.spatial_node_index = node;
    h.spatial = std::move(shifted);
    h.frame(four_rects());
    h.spatial = std::move(moved);
    h.frame(four_rects());
    // The drawn lists are not cleared between the two frames. The first frame accounts for four
    // entries, so more than four means the second redrew something, and entry 4 is its first tile.
    EXPECT_EQ(!h.last_dirty.empty() && h.last_dirty.size() > 4, c.redrawn) << c.offset;
    if (c.redrawn) {
      EXPECT_EQ(h.last_reasons[4],
                InvalidationReason::of(InvalidationReason::Kind::FractionalOffset));
    }
  }
}

TEST(TileCache, OpacityBindingsChangeFromAMillionthOn) {
  const api::PropertyBindingId id{api::IdNamespace{1}, 5};
  struct Case {
    float next;
    bool changed;
  };
  // In float, 0.5 + 1e-7 rounds to about 0.50000012: a different value, but less than a millionth
  // away. An exact comparison would wrongly report it as changed.
  for (const Case& c : {Case{0.5f + 1e-7f, false}, Case{0.6f, true}}) {
    SliceHarness h;
    h.spatial.properties.float_properties[id] = 0.5f;
    h.frame({});
    EXPECT_TRUE(h.cache.opacity_bindings.at(id).changed);  // new this frame
    h.spatial.properties.float_properties[id] = c.next;
    h.frame({});
    EXPECT_EQ(h.cache.opacity_bindings.at(id).changed, c.changed);
  }
}

TEST(TileCache, BoundOpacityChangeRedrawsTheTile) {
  SliceHarness h;
  const api::PropertyBindingId id{api::IdNamespace{1}, 5};
  const OpacityDependency binding[] = {OpacityDependency::binding(id)};
  h.spatial.properties.float_properties[id] = 0.5f;
  // The steps of a harness frame are written out here because frame adds its rectangles without
  // bindings.
  auto run = [&] {
    TileCacheFrameContext ctx = h.context();
    TileCacheFrameState st = h.state();
    h.cache.pre_update(h.pic_rect, kRootSurfaceIndex, std::nullopt, ctx, st);
    h.add({1, {{10, 10}, {10, 10}}}, binding);
    h.cache.post_update(ctx, st, [](const api::ImageKey&) { return 0u; });
    return h.draw();
  };
  run();
  // With the bound value still 0.5 nothing is redrawn, so the redraw below is due to the value and
  // not to the mere presence of a binding.
  EXPECT_TRUE(run().empty());
  h.spatial.properties.float_properties[id] = 0.25f;
  h.forget_drawn();
  EXPECT_EQ(run(), (std::vector<TileOffset>{{0, 0}}));
  EXPECT_EQ(h.last_reasons[0], InvalidationReason::content(PrimitiveCompareResult::OpacityBinding));
}

TEST(TileCache, RetainedTilesSurviveASceneSwap) {
  SliceHarness h;
  h.frame(four_rects());
  RetainedTiles retained;
  h.cache.retain_tiles(retained);
  ASSERT_EQ(retained.caches.count(0), 1u);
  // Merging works here because the harness's own retained set is still empty; two filled sets may
  // not be merged.
  h.retained.merge(std::move(retained));

  h.cache =
      TileCacheInstance::new_(0, kRootSpatialNodeIndex, std::nullopt, {}, ClipChainId::INVALID);
  // The new cache has the same slice number, 0, and so picks up the tiles with their validity. The
  // retained entry is used up in the process.
  EXPECT_TRUE(h.frame(four_rects()).empty());
  EXPECT_TRUE(h.retained.caches.empty());
}

// A 1024 × 768 slice of square tiles with one opacity binding per tile, one frame drawn, then
// swapped into a new cache whose own scratch maps have room for `own` entries while the retained
// spare maps have room for `spare`. The reuse and binding steps swap each map with its scratch
// map, so after the new cache's first frame the tile map and the binding map hold the storage
// that the scratch maps had.
struct SwappedSlice {
  SliceHarness h;

  SwappedSlice(int32_t tile_size, size_t own, size_t spare) {
    h.pic_rect = {{0, 0}, {1024, 768}};
    h.screen = {{0, 0}, {1024, 768}};
    h.config.tile_size_override = geom::DeviceIntSize{tile_size, tile_size};
    // The divisions are exact for the sizes used: 256 gives 4 × 3 = 12 tiles and 64 gives 16 × 12
    // = 192.
    const uint32_t tiles = static_cast<uint32_t>((1024 / tile_size) * (768 / tile_size));
    for (uint32_t i = 0; i < tiles; ++i)
      h.spatial.properties.float_properties[{api::IdNamespace{1}, i}] = 0.5f;
    h.frame({});
    // Reserved after the frame, since a frame swaps the scratch maps with the live ones and would
    // move the room into the wrong map.
    h.cache.old_tiles.reserve(spare);
    h.cache.old_opacity_bindings.reserve(spare);
    RetainedTiles retained;
    h.cache.retain_tiles(retained);
    h.retained.merge(std::move(retained));

    h.cache =
        TileCacheInstance::new_(0, kRootSpatialNodeIndex, std::nullopt, {}, ClipChainId::INVALID);
    h.cache.old_tiles.reserve(own);
    h.cache.old_opacity_bindings.reserve(own);
    h.frame({});
  }
};

template <typename Map>
size_t capacity_for(size_t entries) {
  Map map;
  map.reserve(entries);
  return map.capacity();
}

TEST(TileCache, SceneSwapHandsTheScratchMapsStorageToTheNextCache) {
  using Bindings = HashMap<api::PropertyBindingId, OpacityBindingInfo>;
  struct Case {
    const char* what;
    int32_t tile_size;
    size_t tiles;
    size_t own;
    size_t spare;
    size_t expected_room;
  };
  // With 12 tiles (and bindings) a spare with room for 36 or more is far too large.
  const Case cases[] = {
      {"larger spare adopted", 256, 12, 0, 24, 24},
      {"far larger spare dropped, own map made for the ideal size", 256, 12, 0, 100, 12},
      {"spare no larger than the cache's own", 256, 12, 60, 24, 60},
      {"a large table adopted whole", 64, 192, 0, 300, 300},
  };
  for (const Case& c : cases) {
    SwappedSlice slice(c.tile_size, c.own, c.spare);
    const TileCacheInstance& cache = slice.h.cache;
    ASSERT_EQ(cache.tiles.size(), c.tiles) << c.what;
    EXPECT_EQ(cache.tiles.capacity(), capacity_for<TileMap>(c.expected_room)) << c.what;
    EXPECT_EQ(cache.opacity_bindings.capacity(), capacity_for<Bindings>(c.expected_room)) << c.what;
  }
}

TEST(TileCache, CacheWithoutTilesRetainsNothing) {
  SliceHarness h;
  RetainedTiles retained;
  // No frame has run, so the cache has no tiles and must not leave an empty entry behind.
  h.cache.retain_tiles(retained);
  EXPECT_TRUE(retained.caches.empty());
}

TEST(TileCacheDeathTest, MergingTwoNonEmptyRetainedSetsIsFatal) {
  RetainedTiles a;
  // Indexing inserts a default entry, which is enough to make the set non-empty. The keys 0 and 1
  // differ, so the merge is refused even without a clash.
  a.caches[0];
  RetainedTiles b;
  b.caches[1];
  EXPECT_DEATH(a.merge(std::move(b)), vx_test::exact("assertion failed: self.caches.is_empty() || "
                                                     "other.caches.is_empty()"));
}

// ---- surfaces and invalidation at the end of a frame ----

TEST(TileCache, OpaqueRectangleAloneInATileIsAColourSurfaceOnlyUnderDraw) {
  for (CompositorKind kind : {CompositorKind::draw(0), CompositorKind::native(1)}) {
    SliceHarness h;
    h.composite.compositor_kind = kind;
    // One rectangle with alpha 1 covers all four tiles, so each tile has a single opaque
    // primitive.
    h.frame({{1, {{0, 0}, {2048, 1024}}, {0, 1, 0, 1}}});
    const Tile& tile = h.cache.tiles.at({0, 0});
    ASSERT_TRUE(tile.surface);
    EXPECT_TRUE(tile.is_opaque);
    if (kind.is_native()) {
      const TileSurface::Texture* texture = tile.surface->as_texture();
      ASSERT_NE(texture, nullptr);
      EXPECT_TRUE(
          std::holds_alternative<SurfaceTextureDescriptor::Native>(texture->descriptor.value));
    } else {
      const auto* color = std::get_if<TileSurface::Color>(&tile.surface->value);
      ASSERT_NE(color, nullptr);
      EXPECT_EQ(color->color, (api::ColorF{0, 1, 0, 1}));
    }
    // The backdrop hides the slices behind it.
    ASSERT_EQ(h.composite.occluders.size(), 1u);
    EXPECT_EQ(h.composite.occluders[0].device_rect, (geom::DeviceIntRect{{0, 0}, {2048, 1024}}));
  }
}

TEST(TileCache, TileThatLostItsPrimitivesLosesItsNativeTile) {
  SliceHarness h;
  h.composite.compositor_kind = CompositorKind::native(1);
  h.frame(four_rects());
  Tile& tile = h.cache.tiles.at({0, 0});
  const NativeTileId native{NativeSurfaceId{3}, 0, 0};
  // The id is filled in by hand, in place of a real allocation, so that the destroy operation can
  // be matched to this tile.
  std::get<SurfaceTextureDescriptor::Native>(tile.surface->as_texture()->descriptor.value).id =
      native;
  h.native_ops.clear();

  std::vector<Rect> prims = four_rects();
  prims.erase(prims.begin());
  h.frame(prims);
  // Looked up again, because a frame moves the tiles to another map and the earlier reference may
  // no longer hold.
  EXPECT_FALSE(h.cache.tiles.at({0, 0}).surface);
  EXPECT_EQ(h.native_ops,
            (std::vector<NativeSurfaceOperation>{{NativeSurfaceOperation::DestroyTile{native}}}));
}

TEST(TileCache, NativeSurfaceIsRebuiltWhenItsOpacityChanges) {
  SliceHarness h;
  h.composite.compositor_kind = CompositorKind::native(1);
  const std::vector<Rect> opaque = {{1, {{0, 0}, {2048, 1024}}, {0, 1, 0, 1}}};
  h.frame(opaque);
  h.cache.native_surface_id = NativeSurfaceId{4};
  h.native_ops.clear();
  // The planted surface survives a frame with the same opacity. The list of operations is not
  // cleared after this, so the exact match below also proves that this frame added none.
  EXPECT_TRUE(h.frame(opaque).empty());

  h.forget_drawn();
  // The same primitive, now known to be translucent (an opacity the harness does not track).
  const std::vector<Rect> translucent = {{1, {{0, 0}, {2048, 1024}}, {0, 1, 0, 0.5f}}};
  // The uid and rectangle match the last frame, so no content change is found; all four tiles are
  // redrawn purely because the surface goes from opaque to translucent.
  EXPECT_EQ(h.frame(translucent).size(), 4u);
  EXPECT_EQ(h.native_ops,
            (std::vector<NativeSurfaceOperation>{{NativeSurfaceOperation::DestroySurface{{4}}}}));
  EXPECT_EQ(h.cache.native_surface_id, std::nullopt);
  EXPECT_FALSE(h.cache.native_surface_is_opaque);
  for (const auto& reason : h.last_reasons) {
    EXPECT_EQ(reason, InvalidationReason::of(InvalidationReason::Kind::SurfaceOpacityChanged));
  }
}

TEST(TileCache, SliceMovedRelativeToTheRootInvalidatesCompositorDirtyRects) {
  SliceHarness h;
  SpatialTreeBuilder a = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex node =
      a.reference_frame(kRootSpatialNodeIndex, geom::LayoutTransform::identity(), {0, 0});
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  // This node is added just as in the first tree, so the slice's node index refers to it after the
  // swap; only the offset differs, by a quarter unit in y.
  b.reference_frame(kRootSpatialNodeIndex, geom::LayoutTransform::identity(), {0, 0.25f});
  a.update();
  b.update();
  h.cache.spatial_node_index = node;
  h.spatial = std::move(a);
  h.frame({});
  // The first frame has recorded the slice's position, so the flag can now be set by hand. The
  // unchanged frame must leave it alone, and the moved one must clear it.
  h.composite.dirty_rects_are_valid = true;
  h.frame({});
  EXPECT_TRUE(h.composite.dirty_rects_are_valid);
  h.spatial = std::move(b);
  h.frame({});
  EXPECT_FALSE(h.composite.dirty_rects_are_valid);
}

TEST(TileCacheLogger, RingMovesOnOnlyAfterAFrameWithRecords) {
  TileCacheLogger logger = TileCacheLogger::new_(2);
  // Nothing has been logged yet, so the empty slot is kept for the next frame.
  logger.advance();
  EXPECT_EQ(logger.current_frame, 0u);
  logger.add("a");
  logger.advance();
  EXPECT_EQ(logger.current_frame, 1u);
  logger.add("b");
  logger.advance();
  // With two slots the index wraps from 1 to 0, and the slot is emptied on arrival so that new
  // records do not mix with old ones.
  EXPECT_EQ(logger.current_frame, 0u);
  EXPECT_TRUE(logger.frames[0].empty());  // the oldest frame's records were dropped
  EXPECT_EQ(logger.frames[1], (std::vector<std::string>{"b"}));

  // With no slots there is nothing to index, so adding and advancing both have to do nothing.
  TileCacheLogger none = TileCacheLogger::new_(0);
  none.add("dropped");
  none.advance();
  EXPECT_TRUE(none.frames.empty());
}

}  // namespace
}  // namespace vexil
