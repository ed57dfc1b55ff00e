/*
 * Checks the calculations behind preparing a picture: dirty regions and their visibility bits,
 * blur sizes and reach, raster scales, UV corners, and the GPU blocks written for filters. The
 * tests are independent of each other. The raster space test gets its nodes from a spatial tree
 * builder, and the filter tests share a fixture whose cache lets them read back the blocks
 * written.
 */
#include "vexil/src/picture_context.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/support/frame/gpu_cache_frame.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"

namespace vexil {
namespace {

using geom::WorldRect;

// Tiles lie side by side along x, tile i spanning 10i to 10i + 10, so joining neighbours leaves no
// gap.
WorldRect tile(int i) { return {{static_cast<float>(10 * i), 0}, {10, 10}}; }

// Rectangle 15 gets the top bit, 0x8000, and the seventeenth is merged into it: 150 to 160 joined
// with 160 to 170 is 20 wide.
TEST(DirtyRegion, SixteenRectsGetOwnBitsAndLaterOnesShareTheLast) {
  DirtyRegion region;
  std::vector<DirtyRectMask> masks;
  for (int i = 0; i < 17; ++i) masks.push_back(region.add_dirty_rect(tile(i)));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(masks[i], 1u << i) << i;
  EXPECT_EQ(masks[15], 0x8000);
  EXPECT_EQ(masks[16], 0x8000);
  ASSERT_EQ(region.dirty_rects.size(), 16u);
  EXPECT_EQ(region.dirty_rects[15].world_rect, (WorldRect{{150, 0}, {20, 10}}));
  EXPECT_EQ(region.dirty_rects[15].visibility_mask, 0x8000);
  EXPECT_EQ(region.combined, (WorldRect{{0, 0}, {170, 10}}));
}

// The second rectangle's x range 50 to 60 becomes 45 to 65 and it keeps its bit, 2. The union then
// runs from (5, 5) to (65, 25).
TEST(DirtyRegion, InflatingGrowsEveryRectAndRecomputesTheUnion) {
  DirtyRegion region;
  region.add_dirty_rect({{10, 10}, {10, 10}});
  region.add_dirty_rect({{50, 10}, {10, 10}});
  const DirtyRegion grown = region.inflate(5);
  ASSERT_EQ(grown.dirty_rects.size(), 2u);
  EXPECT_EQ(grown.dirty_rects[1].world_rect, (WorldRect{{45, 5}, {20, 20}}));
  EXPECT_EQ(grown.dirty_rects[1].visibility_mask, 2);
  EXPECT_EQ(grown.combined, (WorldRect{{5, 5}, {60, 20}}));
}

// Each halving of the size halves sigma too: 9 goes to 4.5 and then 2.25, no longer above 4, hence
// scale 4. The rounded-up small size times the scale is the result. With sigma 40 the size ends
// the halving, as 40 / 8 = 5 is still above 4.
TEST(BlurDownscaling, LargeStrongBlursAreDrawnAtMultiplesOfTheirScale) {
  struct Case {
    geom::DeviceIntSize size;
    float sigma;
    geom::DeviceIntSize expected;
  };
  const Case cases[] = {
      {{100, 60}, 9, {100, 60}},  // two halvings: 25 × 15 at scale 4
      {{101, 60}, 9, {104, 60}},  // 26 × 15 at scale 4
      {{100, 7}, 9, {100, 7}},    // too thin to scale down
      {{100, 60}, 4, {100, 60}},  // deviation not above 4
      {{30, 30}, 40, {32, 32}},   // 15, 8, then 4 × 4 at scale 8 stops: 32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downscaled_blur_source_size(c.size, {c.sigma, c.sigma}), c.expected)
        << c.size.width << "x" << c.size.height << " σ " << c.sigma;
  }
}

// Radii are rounded first, 1.4 to 1 and 2.6 to 3, and the reach is three times the largest. The
// offsets play no part.
TEST(DropShadowBlurs, TheLargestRadiusSetsTheReach) {
  const std::array<api::Shadow, 2> shadows = {api::Shadow{{1, 1}, {0, 0, 0, 1}, 1.4f},
                                              api::Shadow{{2, 2}, {0, 0, 0, 1}, 2.6f}};
  const DropShadowBlurs blurs = drop_shadow_blurs(shadows, 1.0f);
  EXPECT_EQ(blurs.max_std_deviation, 3);
  EXPECT_EQ(blurs.reach, 9);
  EXPECT_EQ(blurs.std_deviations, (std::vector<float>{1, 3}));
}

TEST(RasterSpace, ZoomingPicturesRasteriseAtAPowerOfTwoOfTheirScale) {
  struct Case {
    float sx, sy, expected;
  };
  // The larger axis scale is rounded up to a power of two and capped at 8, so 3.1 gives 4 and 20
  // gives 8.
  const Case cases[] = {{3.1f, 2.0f, 4.0f}, {20.0f, 1.0f, 8.0f}, {0.3f, 0.2f, 0.5f}, {2, 2, 2}};
  for (const Case& c : cases) {
    vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
    const SpatialNodeIndex node =
        tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::scale(c.sx, c.sy, 1));
    tree.tree.node(node).is_async_zooming = true;
    tree.update();
    PicturePrimitive pic;
    pic.spatial_node_index = node;
    pic.raster_space_request = api::RasterSpace::screen();
    EXPECT_EQ(get_raster_space(pic, tree.tree), api::RasterSpace::local(c.expected)) << c.sx;
  }
  // Without zooming the requested space is kept, even a scale of 3 that is no power of two.
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  tree.update();
  PicturePrimitive pic;
  pic.spatial_node_index = kRootScrollNodeIndex;
  pic.raster_space_request = api::RasterSpace::local(3);
  EXPECT_EQ(get_raster_space(pic, tree.tree), api::RasterSpace::local(3));
}

TEST(UvRectKind, CornersAreRelativeToTheRenderedRect) {
  const UvLayout identity = calculate_uv_rect_kind(
      {{10, 20}, {100, 50}},
      geom::SpaceTransform<geom::PicturePixel, geom::RasterPixel>::identity(),
      {{10, 20}, {100, 50}}, 1.0f, true);
  EXPECT_EQ(identity,
            (UvLayout{UvLayout::Quad{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}}}));
  // Without snapping, a fractional device position stays; with it, corners land on pixels.
  const auto shift =
      geom::SpaceTransform<geom::PicturePixel, geom::RasterPixel>::translation(0.25f, 0, 0);
  // The left edge lands at 0.25 x 2 = 0.5 device pixels, and 0.5 / 10 is 0.05. Snapping moves it
  // to 1, which gives 0.1.
  const auto unsnapped = std::get<UvLayout::Quad>(
      calculate_uv_rect_kind({{0, 0}, {10, 10}}, shift, {{0, 0}, {10, 10}}, 2.0f, false).value);
  EXPECT_FLOAT_EQ(unsnapped.top_left.x, 0.05f);
  const auto snapped = std::get<UvLayout::Quad>(
      calculate_uv_rect_kind({{0, 0}, {10, 10}}, shift, {{0, 0}, {10, 10}}, 2.0f, true).value);
  EXPECT_FLOAT_EQ(snapped.top_left.x, 0.1f);
}

struct FilterGpuData : ::testing::Test, test::CacheInFrame {
  std::vector<GpuCacheHandle> handles;
  const geom::LayoutRect precise{{5, 6}, {100, 50}};
};

TEST_F(FilterGpuData, DropShadowsGetOneHandleEachAndWriteOnlyWhenAsked) {
  const Filter filter{Filter::DropShadows{
      {api::Shadow{{3, 4}, {1, 0, 0, 0.5f}, 2}, api::Shadow{{0, 0}, {0, 0, 1, 1}, 1}}}};
  update_filter_gpu_data(filter, precise, handles, cache);
  // The repeated call finds both handles filled and adds nothing: five blocks per shadow make 10,
  // not 20.
  update_filter_gpu_data(filter, precise, handles, cache);
  EXPECT_EQ(handles.size(), 2u);
  const std::vector<std::array<float, 4>> b = blocks();
  ASSERT_EQ(b.size(), 10u);
  // The shadow colour is premultiplied, red 1 x alpha 0.5. Block 3 holds the rectangle moved by
  // the offset, to (5 + 3, 6 + 4).
  EXPECT_EQ(b[0], (std::array<float, 4>{0.5f, 0, 0, 0.5f}));
  EXPECT_EQ(b[1], (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(b[2], (std::array<float, 4>{100, 50, 0, 0}));
  EXPECT_EQ(b[3], (std::array<float, 4>{8, 10, 100, 50}));
  EXPECT_EQ(b[4], (std::array<float, 4>{0, 0, 0, 0}));
}

TEST_F(FilterGpuData, ColourMatrixInRowOrderAndFloodUnpremultiplied) {
  std::array<float, 20> values{};
  for (size_t i = 0; i < 20; ++i) values[i] = static_cast<float>(i);
  update_filter_gpu_data(Filter{Filter::ColorMatrix{values}}, precise, handles, cache);
  // Flood gets its own list, because a handle already filled in this frame is not written again.
  std::vector<GpuCacheHandle> flood_handles;
  update_filter_gpu_data(Filter{Filter::Flood{{1, 0.5f, 0, 0.5f}}}, precise, flood_handles, cache);
  std::vector<GpuCacheHandle> blur_handles;
  update_filter_gpu_data(Filter{Filter::Blur{3}}, precise, blur_handles, cache);
  EXPECT_TRUE(blur_handles.empty());
  // The 20 matrix values fill five blocks; the flood colour follows with red still 1 at alpha 0.5.
  EXPECT_EQ(blocks(), (std::vector<std::array<float, 4>>{{0, 1, 2, 3},
                                                         {4, 5, 6, 7},
                                                         {8, 9, 10, 11},
                                                         {12, 13, 14, 15},
                                                         {16, 17, 18, 19},
                                                         {1, 0.5f, 0, 0.5f}}));
}

}  // namespace
}  // namespace vexil
