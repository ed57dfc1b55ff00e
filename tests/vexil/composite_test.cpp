/*
 * Builds a CompositeState, registers occluders or pushes a hand-made tile cache slice into it, and
 * checks the lists and queued native operations that come out. Occluder rectangles are scaled and
 * rounded to device pixels on entry, and later occlusion queries compare a tile with those in
 * front of it. Pushing a slice sorts its visible tiles into opaque, alpha and clear lists and adds
 * one descriptor for the slice. Most of the pushing tests start from the same three-tile slice and
 * change one thing in it. Death tests pin the exact messages for broken input.
 */
#include "vexil/src/composite.h"

#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"

namespace vexil {
namespace {

using geom::WorldRect;

TEST(CompositeState, OccludersAreRoundedToDevicePixels) {
  CompositeState state = CompositeState::new_(CompositorKind::draw(0), true, 2.0f);
  state.register_occluder(3, WorldRect{{0.3f, 0.2f}, {10.2f, 5.0f}});
  ASSERT_EQ(state.occluders.size(), 1u);
  EXPECT_EQ(state.occluders[0].z_id, 3u);
  // x0 = round(0.6) = 1, x1 = round(0.6 + 20.4) = 21; y0 = round(0.4) = 0, y1 = round(10.4) = 10.
  EXPECT_EQ(state.occluders[0].device_rect, (geom::DeviceIntRect{{1, 0}, {20, 10}}));
}

TEST(CompositeState, TileIsOccludedOnlyByFullCoverFromSlicesInFront) {
  // The rectangles are origin then size, and the tile is queried at z 1 throughout. Occluders at z
  // 2 and 3 are therefore in front, one at z 1 is level with it and one at z 0 is behind.
  const WorldRect tile{{0, 0}, {100, 100}};
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, WorldRect>> occluders;
    bool occluded;
  };
  // The cover has to be the union of the occluders, not the sum of their areas. The duplicate
  // ranges add up to 2 × 100 × 50 = 10000, the tile's whole area, yet leave rows 50 to 100 open.
  // The halves with a gap miss only x from 49 to 50, and the overlapping ones share x from 40 to
  // 60.
  const Case cases[] = {
      {"none", {}, false},
      {"one in front covering", {{2, {{-10, -10}, {200, 200}}}}, true},
      {"same z covering", {{1, {{0, 0}, {100, 100}}}}, false},
      {"behind covering", {{0, {{0, 0}, {100, 100}}}}, false},
      {"two overlapping halves", {{2, {{0, 0}, {60, 100}}}, {3, {{40, 0}, {60, 100}}}}, true},
      {"two halves with a gap", {{2, {{0, 0}, {49, 100}}}, {3, {{50, 0}, {50, 100}}}}, false},
      {"stacked rows", {{2, {{0, 0}, {100, 30}}}, {2, {{0, 30}, {100, 70}}}}, true},
      {"duplicate ranges", {{2, {{0, 0}, {100, 50}}}, {2, {{0, 0}, {100, 50}}}}, false},
      {"touching only", {{2, {{100, 0}, {50, 100}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompositeState state = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
    for (const auto& [z, rect] : c.occluders) state.register_occluder(z, rect);
    EXPECT_EQ(state.is_tile_occluded(1, tile), c.occluded);
  }
}

TEST(CompositeState, EmptyTileCountsAsOccluded) {
  CompositeState state = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  // No occluder is registered here, so the answer comes from the tile's zero size alone: there is
  // no area left to be seen.
  EXPECT_TRUE(state.is_tile_occluded(0, WorldRect{{5, 5}, {0, 0}}));
}

TEST(CompositeStateDeathTest, NativeCompositorNeedsPictureCaching) {
  EXPECT_DEATH(CompositeState::new_(CompositorKind::native(0), false, 1.0f),
               vx_test::exact("Picture caching cannot be disabled in native compositor config"));
}

// A slice with one row of three 100 × 100 tiles: a texture, a colour and a clear tile.
TileCacheInstance three_tile_slice(std::optional<api::ColorF> background) {
  // The slice number 5 comes back in the descriptor, and the background decides whether a texture
  // tile counts as opaque.
  TileCacheInstance cache =
      TileCacheInstance::new_(5, kRootSpatialNodeIndex, background, {}, ClipChainId::INVALID);
  cache.current_tile_size = {100, 100};
  cache.device_position = {10, 20};
  // Indexed by x below, so the texture tile is at offset (0, 0), the colour tile at (1, 0) and the
  // clear tile at (2, 0). Tests that replace one surface rely on this order.
  const TileSurface surfaces[] = {
      {TileSurface::Texture{{SurfaceTextureDescriptor::Native{NativeTileId{{1}, 0, 0}}}, 0}},
      {TileSurface::Color{{1, 0, 0, 1}}},
      {TileSurface::Clear{}}};
  for (int32_t x = 0; x < 3; ++x) {
    Tile tile = Tile::new_();
    // The 0.4 shows that device rectangles are rounded: at scale 1 the first tile spans 0.4 to
    // 100.4 and must come out as 0 to 100.
    tile.world_rect = {{100.0f * static_cast<float>(x) + 0.4f, 0}, {100, 100}};
    tile.world_dirty_rect = {{100.0f * static_cast<float>(x), 0}, {50, 50}};
    tile.is_visible = true;
    tile.surface = surfaces[x];
    cache.tiles.emplace(TileOffset{x, 0}, std::move(tile));
    cache.tiles_to_draw.push_back({x, 0});
  }
  return cache;
}

// Passed where no texture-cache tile is present. A call marks the test as failed but still returns
// an empty entry, so the run goes on to the remaining checks.
ResolvedSurfaceTexture::TextureCache no_texture_cache(const TextureCacheHandle&) {
  ADD_FAILURE() << "no texture-cache tile expected";
  return {};
}

TEST(CompositeState, PushSurfaceSortsTilesByHowTheyAreDrawn) {
  CompositeState state = CompositeState::new_(CompositorKind::native(1), true, 1.0f);
  TileCacheInstance cache = three_tile_slice(std::nullopt);
  const geom::DeviceRect clip{{0, 0}, {300, 100}};
  state.push_surface(cache, clip, 7, 1.0f, no_texture_cache);

  ASSERT_EQ(state.alpha_tiles.size(), 1u);  // a translucent texture tile
  const CompositeTile& texture = state.alpha_tiles[0];
  // Alternative 0 of the surface variant is the texture and 1 the colour, as the two index checks
  // here rely on.
  EXPECT_EQ(texture.surface.value.index(), 0u);
  // The resolved native surface carries the tile's id together with its size, which is the slice's
  // current_tile_size of 100 × 100.
  EXPECT_EQ(std::get<CompositeTileSurface::Texture>(texture.surface.value).surface,
            (ResolvedSurfaceTexture{ResolvedSurfaceTexture::Native{{{1}, 0, 0}, {100, 100}}}));
  EXPECT_EQ(texture.rect, (geom::DeviceRect{{0, 0}, {100, 100}}));
  EXPECT_EQ(texture.dirty_rect, (geom::DeviceRect{{0, 0}, {50, 50}}));
  EXPECT_EQ(texture.clip_rect, clip);
  EXPECT_EQ(texture.z_id, 7);
  ASSERT_EQ(state.opaque_tiles.size(), 1u);
  EXPECT_EQ(state.opaque_tiles[0].surface.value.index(), 1u);
  ASSERT_EQ(state.clear_tiles.size(), 1u);
  ASSERT_EQ(state.descriptors.size(), 1u);
  EXPECT_EQ(state.descriptors[0].slice, 5u);
  EXPECT_EQ(state.descriptors[0].device_position, (geom::DeviceVector{10, 20}));
}

TEST(CompositeState, OpaqueBackgroundPutsTextureTilesOnTheOpaqueList) {
  CompositeState state = CompositeState::new_(CompositorKind::native(1), true, 1.0f);
  TileCacheInstance cache = three_tile_slice(api::ColorF{1, 1, 1, 1});
  state.push_surface(cache, {{0, 0}, {300, 100}}, 0, 1.0f, no_texture_cache);
  // The texture tile joins the colour tile here, while the clear tile stays off this list.
  EXPECT_EQ(state.opaque_tiles.size(), 2u);
  EXPECT_TRUE(state.alpha_tiles.empty());
}

TEST(CompositeState, SliceWithoutVisibleTilesAddsNoDescriptor) {
  CompositeState state = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  TileCacheInstance cache = three_tile_slice(std::nullopt);
  // The offsets remain in tiles_to_draw, so is_visible alone has to keep the tiles out.
  for (auto& [offset, tile] : cache.tiles) tile.is_visible = false;
  state.push_surface(cache, {{0, 0}, {300, 100}}, 0, 1.0f, no_texture_cache);
  EXPECT_TRUE(state.descriptors.empty());
  EXPECT_TRUE(state.opaque_tiles.empty());
}

TEST(CompositeState, TextureCacheTilesResolveThroughTheCache) {
  CompositeState state = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  TileCacheInstance cache = three_tile_slice(std::nullopt);
  cache.tiles.at({0, 0}).surface = {
      TileSurface::Texture{{SurfaceTextureDescriptor::TextureCache{}}, 0}};
  // The callback returns these fixed values whatever the handle, so finding them in the alpha tile
  // shows that the resolver's answer was passed through whole.
  const ResolvedSurfaceTexture::TextureCache entry{CacheTextureId{4}, Swizzle::Bgra, 2};
  state.push_surface(cache, {{0, 0}, {300, 100}}, 0, 1.0f,
                     [&](const TextureCacheHandle&) { return entry; });
  ASSERT_EQ(state.alpha_tiles.size(), 1u);
  EXPECT_EQ(std::get<CompositeTileSurface::Texture>(state.alpha_tiles[0].surface.value).surface,
            (ResolvedSurfaceTexture{entry}));
}

TEST(CompositeStateDeathTest, BrokenTilesAreFatal) {
  CompositeState state = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  TileCacheInstance no_surface = three_tile_slice(std::nullopt);
  no_surface.tiles.at({1, 0}).surface.reset();
  // EXPECT_DEATH runs the call in a child process, so this state is still unchanged when the
  // second case uses it.
  EXPECT_DEATH(state.push_surface(no_surface, {}, 0, 1.0f, no_texture_cache),
               vx_test::exact("no tile surface set!"));

  TileCacheInstance unallocated = three_tile_slice(std::nullopt);
  // A native descriptor without a tile id stands for a surface that was never allocated.
  unallocated.tiles.at({0, 0}).surface = {
      TileSurface::Texture{{SurfaceTextureDescriptor::Native{}}, 0}};
  EXPECT_DEATH(state.push_surface(unallocated, {}, 0, 1.0f, no_texture_cache),
               vx_test::exact("bug: native surface not allocated"));
}

TEST(CompositeState, DestroyNativeTilesOnlyUnderTheNativeCompositor) {
  for (CompositorKind kind : {CompositorKind::draw(0), CompositorKind::native(1)}) {
    CompositeState state = CompositeState::new_(kind, true, 1.0f);
    TileCacheInstance cache = three_tile_slice(std::nullopt);
    std::vector<NativeSurfaceOperation> ops;
    state.destroy_native_tiles(cache.tiles, ops);
    if (kind.is_native()) {
      // One operation for three tiles: the colour and clear tiles own no native tile to destroy.
      EXPECT_EQ(ops, (std::vector<NativeSurfaceOperation>{
                         {NativeSurfaceOperation::DestroyTile{{{1}, 0, 0}}}}));
      // The tile must also forget its id, or it would go on naming a native tile that is queued
      // for destruction.
      EXPECT_EQ(cache.tiles.at({0, 0}).surface->as_texture()->descriptor.native_tile(),
                std::nullopt);
    } else {
      EXPECT_TRUE(ops.empty());
    }
  }
}

TEST(CompositeState, DestroyNativeTilesQueuesThemRowByRow) {
  CompositeState state = CompositeState::new_(CompositorKind::native(1), true, 1.0f);
  TileMap tiles;
  std::vector<NativeSurfaceOperation> expected;
  // With y outside and x inside, the expected order is (0, 0), (1, 0) up to (3, 3). The vectors
  // are compared element by element, so the same 16 operations in another order fail.
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      const NativeTileId id{{1}, x, y};
      Tile tile = Tile::new_();
      tile.surface = {TileSurface::Texture{{SurfaceTextureDescriptor::Native{id}}, 0}};
      tiles.emplace(TileOffset{x, y}, std::move(tile));
      expected.push_back({NativeSurfaceOperation::DestroyTile{id}});
    }
  }
  std::vector<NativeSurfaceOperation> ops;
  state.destroy_native_tiles(tiles, ops);
  EXPECT_EQ(ops, expected);
}

}  // namespace
}  // namespace vexil
