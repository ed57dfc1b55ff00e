/*
 * Checks that tile caches survive the replacement of a scene: pictures of the old scene give up
 * their caches to the frame builder, where they are filed under their slice number. The old scene
 * is put together by hand from three pictures, two of which own a cache.
 */
#include "vexil/src/render_backend/frame_builder_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vexil/src/scene.h"

namespace vexil {
namespace {

std::unique_ptr<TileCacheInstance> cache_with_one_tile(uint64_t slice) {
  auto cache = std::make_unique<TileCacheInstance>(
      TileCacheInstance::new_(slice, SpatialNodeIndex{1}, std::nullopt, {}, ClipChainId::NONE));
  // The single tile lets the test tell a cache that was handed over from a new, empty one.
  cache->tiles.emplace(TileOffset{0, 0}, Tile::new_());
  return cache;
}

PicturePrimitive picture_with(std::unique_ptr<TileCacheInstance> tile_cache) {
  return PicturePrimitive::new_image(std::nullopt, PictureContext3D::out(), std::nullopt, true,
                                     api::PrimitiveFlags{}, api::RasterSpace::screen(),
                                     PrimitiveList::empty(), SpatialNodeIndex{1},
                                     std::move(tile_cache), PictureSettings{});
}

TEST(LibraryFrameBuilderService, AReplacedScenesTileCachesHandTheirSlicesToTheDocument) {
  BuiltScene old_scene = BuiltScene::empty();
  old_scene.prim_store.add_picture(picture_with(cache_with_one_tile(2)));
  // Owns no cache, so it must be skipped and not filed as an empty entry; the count of 2 below
  // depends on that.
  old_scene.prim_store.add_picture(picture_with(nullptr));
  old_scene.prim_store.add_picture(picture_with(cache_with_one_tile(5)));
  FrameBuilder frame_builder;
  LibraryFrameBuilderService service;

  service.retain_tiles(old_scene, frame_builder);

  EXPECT_EQ(frame_builder.retained_tiles.caches.size(), 2u);
  EXPECT_EQ(frame_builder.retained_tiles.caches.at(2).tiles.size(), 1u);
  EXPECT_EQ(frame_builder.retained_tiles.caches.at(5).tiles.size(), 1u);
}

}  // namespace
}  // namespace vexil
