/*
 * Builds small picture trees through a scene fixture, runs the visibility pass over them and
 * checks which primitives get a visibility record, what the record holds and what the pass leaves
 * in the scratch buffers, the resource requests and the clip stack. Lists are filled from the
 * inside out, because a picture instance needs the index of a picture that was already added. Then
 * begin_frame runs on the root, and update_visibility after it. A primitive counts as culled when
 * the scene returns no record for its instance. Tests that loop over whole scenes make a fresh
 * fixture per round, so records and indices of one round don't reach the next.
 */
#include "vexil/src/prim_store/visibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/frame/scene_fixture.h"

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::PictureRect;
using geom::WorldRect;
using Tag = PrimitiveKind::Tag;

// The fixture's YUV image and image border use this same key, namespace 1 and number 1, so
// VisiblePrimitivesRequestTheirImages expects it for them too. Changing the key here breaks that
// test.
const api::ImageKey kImage = api::ImageKey::new_(api::IdNamespace{1}, 1);

// Holds one scene and the short cuts for the common case: root_of builds the tree's top, run does
// a whole frame and visible reads the outcome.
class VisibilityTest : public ::testing::Test {
 protected:
  // gtest constructs a new fixture object for each test, so indices, records and image requests
  // start afresh and don't depend on the order in which tests run.
  test::SceneFixture scene;

  // A root picture without a surface holding `instances`, in the root spatial node.
  PictureIndex root_of(std::vector<PrimitiveInstance> instances) {
    PrimitiveList list;
    // Pushing in vector order makes an instance's position in the argument its index n in
    // visible(root, n).
    for (PrimitiveInstance& instance : instances) scene.push(list, std::move(instance));
    return scene.add_picture(std::nullopt, std::move(list));
  }
  // Runs both steps in their required order. A test that must look at or alter a picture between
  // the two, such as the one on exact rects, calls them itself. The result is the rect of the
  // root's visible content, in picture space.
  std::optional<PictureRect> run(PictureIndex root, api::DebugFlags flags = 0) {
    scene.begin_frame(root);
    return scene.update_visibility(root, flags);
  }
  // The index n counts whatever was pushed to the list, clip chain pushes and pops included, so a
  // rectangle that follows one push has index 1.
  bool visible(PictureIndex pic, size_t n) {
    return scene.visibility(scene.instance(pic, n)) != nullptr;
  }
  // The stack belongs to the scene and outlives a pass, so an entry left in one of these vectors
  // would still be there when the next frame starts.
  void expect_clip_stack_empty() {
    const ClipChainStack& stack = scene.clip_chain_stack;
    EXPECT_TRUE(stack.levels.empty());
    EXPECT_TRUE(stack.clips.empty());
    EXPECT_TRUE(stack.clip_counts.empty());
    EXPECT_TRUE(stack.shared_clips.empty());
  }
};

TEST_F(VisibilityTest, CullsEmptyAndClippedOutPrimitivesAndRecordsTheRest) {
  // Covers 500..510 both ways, well apart from the rectangle at x 10..60 and y 10..50 that the
  // clip chain case uses.
  const ClipChainId far_clip = scene.add_clip_rect({{500, 500}, {10, 10}});
  struct Case {
    const char* name;
    LayoutRect rect;
    LayoutRect local_clip;
    bool far_clip;
    bool visible;
  };
  // The basic rectangle spans x 10..60. A local clip starting at x 60 shares just the edge with
  // it, which leaves no area and culls it, while one starting at 59 leaves a strip one unit wide
  // and keeps it. The last case needs a fixture screen that ends at or before x 900.
  const Case cases[] = {
      {"plain", {{10, 10}, {50, 40}}, kMaxLocalClipRect, false, true},
      {"zero width", {{10, 10}, {0, 40}}, kMaxLocalClipRect, false, false},
      {"zero height", {{10, 10}, {50, 0}}, kMaxLocalClipRect, false, false},
      {"local clip touching the right edge",
       {{10, 10}, {50, 40}},
       {{60, 0}, {10, 100}},
       false,
       false},
      {"local clip overlapping", {{10, 10}, {50, 40}}, {{59, 0}, {10, 100}}, false, true},
      {"clip chain elsewhere", {{10, 10}, {50, 40}}, kMaxLocalClipRect, true, false},
      {"off screen", {{900, 10}, {50, 40}}, kMaxLocalClipRect, false, false},
  };
  std::vector<PrimitiveInstance> instances;
  for (const Case& c : cases) {
    // One instance per case, in the order of the table, so that the index of a case is also the
    // index of its instance in the checks below.
    instances.push_back(scene.rectangle(c.rect, {255, 0, 0, 255},
                                        c.far_clip ? far_clip : ClipChainId::NONE, c.local_clip));
  }
  const PictureIndex root = root_of(std::move(instances));
  run(root);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(visible(root, i), cases[i].visible) << cases[i].name;

  // The first case stands for the visible ones: nothing clips it and it lies in the root spatial
  // node, so its world rect equals its layout rect.
  const PrimitiveVisibility* plain = scene.visibility(scene.instance(root, 0));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->world_rect, (WorldRect{{10, 10}, {50, 40}}));
  EXPECT_EQ(plain->draw_clip_rect, kMaxLocalClipRect);
  EXPECT_EQ(plain->clip_mask_index, ClipMaskIndex{});
  EXPECT_EQ(plain->dirty_mask, 0);
  // Culled primitives add no record: the two are those of "plain" and "local clip overlapping".
  EXPECT_EQ(scene.scratch.visibility_records.size(), 2u);
  expect_clip_stack_empty();
}

// The size of the clip store shows the order of the steps. Both rectangles name the same chain,
// and building it leaves a clip entry, so a chain built ahead of the emptiness check would show up
// as an entry for the culled rectangle.
TEST_F(VisibilityTest, AnEmptyPrimitiveIsCulledBeforeItsClipChainIsBuilt) {
  // A rounded clip that cuts the rectangle's corners is kept as a clip entry when built.
  const ClipChainId rounded = scene.add_rounded_clip({{0, 0}, {100, 100}}, 20);
  // The first rectangle has width 0 and height 100: one empty side is enough to cull it.
  const PictureIndex root = root_of({scene.rectangle({{0, 0}, {0, 100}}, {}, rounded),
                                     scene.rectangle({{0, 0}, {100, 100}}, {}, rounded)});
  run(root);
  EXPECT_FALSE(visible(root, 0));
  // Fatal when it fails, because the record is dereferenced at the end of the test.
  ASSERT_TRUE(visible(root, 1));
  // Only the second rectangle's chain was built.
  EXPECT_EQ(scene.clip_store.clip_entries.size(), 1u);
  EXPECT_EQ(scene.visibility(scene.instance(root, 1))->clip_chain.clip_count, 1u);
}

// A picture without a surface isn't culled by its own bounds. It gets a record that covers
// practically everything, while its children are culled one by one and their visible rects are
// joined into the result for the root.
TEST_F(VisibilityTest, PassThroughPicturesGetTheMaximalRecordAndReportTheirContentRect) {
  PrimitiveList inner;
  scene.push(inner, scene.rectangle({{10, 20}, {30, 40}}));
  // Clipped to its left half by its local clip rect.
  scene.push(inner, scene.rectangle({{100, 100}, {50, 50}}, {}, ClipChainId::NONE,
                                    {{100, 100}, {25, 50}}));
  const PictureIndex child = scene.add_picture(std::nullopt, std::move(inner));
  PrimitiveList empty_content;
  // This child's one rectangle is empty and gets culled, so the picture has nothing to show. It
  // still gets its record, and it adds nothing to the root's content rect.
  scene.push(empty_content, scene.rectangle({{0, 0}, {0, 0}}));
  const PictureIndex empty_child = scene.add_picture(std::nullopt, std::move(empty_content));
  const PictureIndex root =
      root_of({scene.picture_instance(child), scene.picture_instance(empty_child)});

  const std::optional<PictureRect> rect = run(root);
  for (size_t n : {0u, 1u}) {
    const PrimitiveVisibility* record = scene.visibility(scene.instance(root, n));
    ASSERT_NE(record, nullptr) << n;
    // An origin of -1e9 with a size of 2e9 spans -1e9..1e9 on both axes.
    EXPECT_EQ(record->world_rect, (WorldRect{{-1e9f, -1e9f}, {2e9f, 2e9f}}));
    EXPECT_EQ(record->clip_chain.clip_count, 0u);
  }
  EXPECT_FALSE(visible(empty_child, 0));
  ASSERT_TRUE(rect);
  // The union of 10..40 by 20..60 and the clipped 100..125 by 100..150. Without the local clip the
  // right edge would be 150 instead of 125.
  EXPECT_EQ(*rect, PictureRect::from_min_max({10, 20}, {125, 150}));
}

TEST_F(VisibilityTest, ASurfacePictureTakesItsVisibleContentAsItsExactRect) {
  // The clip chain cuts the rectangle to 10..60; the picture update only knew 10..110.
  const ClipChainId clip = scene.add_clip_rect({{0, 0}, {60, 60}});
  PrimitiveList inner;
  scene.push(inner, scene.rectangle({{10, 10}, {100, 100}}, {}, clip));
  // The opacity filter gives the picture a surface of its own, and with it an exact rect that the
  // pass can narrow.
  const PictureIndex child = scene.add_picture(test::SceneFixture::opacity(0.5f), std::move(inner));
  const PictureIndex root = root_of({scene.picture_instance(child)});
  // The two steps are called apart, because the rect from the picture update has to be read before
  // the visibility pass replaces it.
  scene.begin_frame(root);
  ASSERT_EQ(scene.picture(child).exact_local_rect, (LayoutRect{{10, 10}, {100, 100}}));
  // Set by hand so that the reset can be observed. Segments made for the old rect no longer fit
  // once the rect shrinks, so the pass has to clear the flag.
  scene.picture(child).segments_current = true;

  const std::optional<PictureRect> root_rect = scene.update_visibility(root);
  // The content 10..110 cut by the clip 0..60 leaves 10..60, hence an origin of 10 and a size of
  // 50.
  EXPECT_EQ(scene.picture(child).exact_local_rect, (LayoutRect{{10, 10}, {50, 50}}));
  EXPECT_FALSE(scene.picture(child).segments_current);
  ASSERT_TRUE(visible(root, 0));
  EXPECT_EQ(scene.visibility(scene.instance(root, 0))->world_rect, (WorldRect{{10, 10}, {50, 50}}));
  ASSERT_TRUE(root_rect);
  // The narrowed rect also travels upwards: the root reports the child's visible part, not the 100
  // by 100 that was known before.
  EXPECT_EQ(*root_rect, (PictureRect{{10, 10}, {50, 50}}));
}

TEST_F(VisibilityTest, AnInvisibleOpacitySkipsTheWholeSubtree) {
  struct Case {
    float opacity;
    bool visited;
  };
  // The limit itself still counts as invisible: 0.001 is skipped and 0.0011 is drawn. NaN is
  // skipped as well, which fits a test of the form "greater than the limit", since ordered
  // comparisons with NaN are false. Turning that test into "skip when less or equal" would let NaN
  // through.
  const Case cases[] = {
      {0.001f, false},
      {0.0011f, true},
      {std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    test::SceneFixture fresh;
    // The grandchild has no surface and would get a record by itself, so its absence shows that
    // the walk stopped at the child and didn't go on below it.
    PrimitiveList grandchild_list;
    fresh.push(grandchild_list, fresh.rectangle({{0, 0}, {10, 10}}));
    const PictureIndex grandchild = fresh.add_picture(std::nullopt, std::move(grandchild_list));
    PrimitiveList child_list;
    fresh.push(child_list, fresh.rectangle({{0, 0}, {100, 100}}));
    fresh.push(child_list, fresh.picture_instance(grandchild));
    const PictureIndex child =
        fresh.add_picture(test::SceneFixture::opacity(c.opacity), std::move(child_list));
    PrimitiveList root_list;
    fresh.push(root_list, fresh.picture_instance(child));
    const PictureIndex root = fresh.add_picture(std::nullopt, std::move(root_list));

    fresh.begin_frame(root);
    fresh.update_visibility(root);
    // These three reads follow the tree downwards: the child as drawn in the root, the rectangle
    // in the child, and the rectangle in the grandchild.
    const bool child_drawn = fresh.visibility(fresh.instance(root, 0)) != nullptr;
    const bool content = fresh.visibility(fresh.instance(child, 0)) != nullptr;
    const bool grandchild_content = fresh.visibility(fresh.instance(grandchild, 0)) != nullptr;
    EXPECT_EQ(child_drawn, c.visited) << c.opacity;
    EXPECT_EQ(content, c.visited) << c.opacity;
    EXPECT_EQ(grandchild_content, c.visited) << c.opacity;
    // The child, its rectangle, the pass-through grandchild and its rectangle.
    EXPECT_EQ(fresh.scratch.visibility_records.size(), c.visited ? 4u : 0u) << c.opacity;
  }
}

// The content spans x 0..100 and the local clip x 250..350, so the two don't meet. Moved by 200,
// the shadow spans 200..300 and overlaps the clip in 250..300, which must keep the picture. The
// blur variant has no offset and is culled.
TEST_F(VisibilityTest, ADropShadowsOffsetCountsWhenCullingAgainstTheLocalClip) {
  for (bool with_shadow : {false, true}) {
    test::SceneFixture fresh;
    PrimitiveList content;
    fresh.push(content, fresh.rectangle({{0, 0}, {100, 100}}));
    const PictureIndex child = fresh.add_picture(
        with_shadow ? test::SceneFixture::drop_shadow({200, 0}) : test::SceneFixture::blur(0.5f),
        std::move(content));
    PrimitiveInstance instance = fresh.picture_instance(child);
    // The clip is set on the picture's instance and not on the rectangle inside, so it's the
    // surface as a whole that is tested. It must be set before the instance is moved into the
    // list.
    instance.local_clip_rect = {{250, 0}, {100, 100}};
    PrimitiveList root_list;
    fresh.push(root_list, std::move(instance));
    const PictureIndex root = fresh.add_picture(std::nullopt, std::move(root_list));
    fresh.begin_frame(root);
    fresh.update_visibility(root);
    EXPECT_EQ(fresh.visibility(fresh.instance(root, 0)) != nullptr, with_shadow) << with_shadow;
  }
}

// The blocks count as fresh as long as the picture's rect stays the same. With the clip the
// visible rect is 10..60 where the update knew 10..110, so the pass must drop the cached data.
// Without the clip the rect is unchanged and the data stays.
TEST_F(VisibilityTest, ADropShadowWhoseRectChangedWritesItsExtraBlocksAfresh) {
  for (bool clipped : {false, true}) {
    test::SceneFixture fresh;
    // The clip cuts the content, so the visible rect differs from the one the update knew.
    const ClipChainId clip = clipped ? fresh.add_clip_rect({{0, 0}, {60, 60}}) : ClipChainId::NONE;
    PrimitiveList content;
    fresh.push(content, fresh.rectangle({{10, 10}, {100, 100}}, {}, clip));
    const PictureIndex child =
        fresh.add_picture(test::SceneFixture::drop_shadow({5, 5}), std::move(content));
    PrimitiveList root_list;
    fresh.push(root_list, fresh.picture_instance(child));
    const PictureIndex root = fresh.add_picture(std::nullopt, std::move(root_list));
    fresh.begin_frame(root);
    // Must come after begin_frame and before the pass, so that the pass meets a handle which
    // already has data. The reference is into a vector, so the check below looks the handle up
    // again by index.
    GpuCacheHandle& handle = fresh.picture(child).extra_block_handles.emplace_back();
    if (std::optional<GpuDataRequest> request = fresh.gpu_cache.request(handle)) {
      request->push(std::array<float, 4>{1, 2, 3, 4});
    }

    fresh.update_visibility(root);
    // A request is granted when the cache has no valid data for the handle, so getting one here
    // means that the pass invalidated it.
    std::optional<GpuDataRequest> again =
        fresh.gpu_cache.request(fresh.picture(child).extra_block_handles[0]);
    EXPECT_EQ(again.has_value(), clipped) << clipped;
    if (again) again->push(std::array<float, 4>{1, 2, 3, 4});
  }
}

TEST_F(VisibilityTest, VisiblePrimitivesRequestTheirImages) {
  scene.resources.add_image(kImage, {64, 64});
  // Number 9 is never added to the resources, so this key has no template.
  const api::ImageKey missing = api::ImageKey::new_(api::IdNamespace{1}, 9);
  const PictureIndex root = root_of({
      scene.image({{0, 0}, {64, 64}}, kImage),
      scene.image({{0, 0}, {64, 64}}, missing),
      scene.image({{900, 0}, {64, 64}}, kImage),  // off screen: no request
      scene.primitive(Tag::YuvImage, {{0, 0}, {10, 10}}),
      scene.primitive(Tag::ImageBorder, {{0, 0}, {10, 10}}),
  });
  run(root);
  const api::ImageKey plane2 = api::ImageKey::new_(api::IdNamespace{1}, 2);
  // The vectors are compared element by element, so the order matters: requests follow the order
  // of the primitives and, within the YUV image, the order of its planes. The last entry comes
  // from the image border.
  const std::vector<ImageRequest> expected = {
      {kImage, api::ImageRendering::Auto, std::nullopt},
      // A key without a template is still requested, so that the resource cache reports it.
      {missing, api::ImageRendering::Auto, std::nullopt},
      // The default YUV format has two planes.
      {kImage, api::ImageRendering::Auto, std::nullopt},
      {plane2, api::ImageRendering::Auto, std::nullopt},
      {kImage, api::ImageRendering::Auto, std::nullopt},
  };
  EXPECT_EQ(scene.resources.requests, expected);
  EXPECT_TRUE(visible(root, 1)) << "an image without a template is still visible";
}

// The local clip selects the tiles: what it hides must be neither requested nor listed, or the
// whole image of 16 tiles would be loaded for a part of it.
TEST_F(VisibilityTest, ATiledImageRequestsOnlyItsVisibleTiles) {
  // 1024 × 1024 image pixels in 256-pixel tiles, drawn 1:1.
  scene.resources.add_image(kImage, {1024, 1024}, 256);
  const PictureIndex root = root_of({
      scene.image({{0, 0}, {1024, 1024}}, kImage, std::nullopt, {}, ClipChainId::NONE,
                  {{100, 200}, {200, 100}}),
  });
  run(root);
  ASSERT_TRUE(visible(root, 0));
  // A set makes the check independent of the order in which tiles are requested. It would also
  // hide repeated tiles in the requests, but the length of visible_tiles is checked separately
  // below.
  std::set<std::pair<int32_t, int32_t>> requested;
  for (const ImageRequest& r : scene.resources.requests) {
    ASSERT_TRUE(r.tile);
    requested.insert({r.tile->x, r.tile->y});
  }
  // x 100..300 meets columns 0 and 1, y 200..300 meets rows 0 and 1.
  const std::set<std::pair<int32_t, int32_t>> expected = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  EXPECT_EQ(requested, expected);
  // Image states are appended as the images are created, so the last one belongs to the image made
  // most recently.
  const ImageInstanceState& state = scene.store.images.back();
  EXPECT_EQ(state.visible_tiles.size(), 4u);
  EXPECT_EQ(state.tight_local_clip_rect, (LayoutRect{{100, 200}, {200, 100}}));
  for (const VisibleImageTile& tile : state.visible_tiles) {
    // A tile keeps its full 256 by 256 rect even where the clip cuts through it. The trimming is
    // left to the clip rect, which is the same for the four tiles.
    EXPECT_EQ(tile.local_clip_rect, state.tight_local_clip_rect);
    EXPECT_EQ(tile.local_rect.size, (geom::LayoutSize{256, 256}));
  }
}

// The image's rect and its local clip do overlap, in x 120..180, so the usual culling by rects
// would keep it. It is the empty list of tiles that makes it invisible, and nothing may be
// requested for it.
TEST_F(VisibilityTest, ATiledImageShowingNoTileIsNotVisible) {
  scene.resources.add_image(kImage, {100, 100}, 64);
  // Copies 100 wide every 200: the local clip shows only the gap between the first two.
  const PictureIndex root = root_of({
      scene.image({{0, 0}, {400, 100}}, kImage, geom::LayoutSize{100, 100},
                  geom::LayoutSize{100, 0}, ClipChainId::NONE, {{120, 0}, {60, 100}}),
  });
  run(root);
  EXPECT_FALSE(visible(root, 0));
  EXPECT_TRUE(scene.resources.requests.empty());
  EXPECT_TRUE(scene.store.images.back().visible_tiles.empty());
}

// Spacing can't be produced by repeating one texture, so each visible copy becomes an entry of its
// own. Such an entry has no tile offset, which stands for the whole image.
TEST_F(VisibilityTest, AnUntiledSpacedImageListsEachVisibleRepetitionAsTheWholeImage) {
  scene.resources.add_image(kImage, {4, 4});
  // Copies 30 wide every 40 across, 20 high every 25 down; the clip shows x 50..130, y 0..30.
  const PictureIndex root = root_of({
      scene.image({{0, 0}, {200, 100}}, kImage, geom::LayoutSize{30, 20}, geom::LayoutSize{10, 5},
                  ClipChainId::NONE, {{50, 0}, {80, 30}}),
      // Without spacing the image is drawn from the one texture, repeated by the shader.
      scene.image({{0, 0}, {200, 100}}, kImage, geom::LayoutSize{30, 20}),
  });
  // A stale list from an earlier frame goes.
  scene.store.images.back().visible_tiles.push_back({api::TileOffset{0, 0}, 0, {}, {}});
  run(root);
  ASSERT_TRUE(visible(root, 0));
  // One request per image, not per repetition: the six copies of the first image share a single
  // request.
  EXPECT_EQ(scene.resources.requests,
            (std::vector<ImageRequest>(2, {kImage, api::ImageRendering::Auto, std::nullopt})));
  // The spaced image was created first, and elements of a braced list are evaluated from left to
  // right, so its state is the last but one.
  const ImageInstanceState& spaced = scene.store.images[scene.store.images.size() - 2];
  // Copies start every 40 units and are 30 wide: 0..30 ends before the clip's 50..130, while
  // 40..70, 80..110 and 120..150 meet it. Rows 0..20 and 25..45 both meet 0..30. The list runs
  // along a row before it goes on to the next.
  std::vector<LayoutRect> rects;
  for (const VisibleImageTile& tile : spaced.visible_tiles) {
    EXPECT_FALSE(tile.tile_offset);
    EXPECT_EQ(tile.local_clip_rect, (LayoutRect{{50, 0}, {80, 30}}));
    rects.push_back(tile.local_rect);
  }
  // Columns at 40, 80 and 120, rows at 0 and 25.
  const std::vector<LayoutRect> expected = {
      {{40, 0}, {30, 20}},  {{80, 0}, {30, 20}},  {{120, 0}, {30, 20}},
      {{40, 25}, {30, 20}}, {{80, 25}, {30, 20}}, {{120, 25}, {30, 20}},
  };
  EXPECT_EQ(rects, expected);
  EXPECT_TRUE(scene.store.images.back().visible_tiles.empty());
}

TEST_F(VisibilityTest, DebugRectanglesHaveTheColourOfTheirKind) {
  struct Case {
    Tag tag;
    api::ColorF color;
  };
  // Kinds that share a colour are listed apart, so that each is checked by itself. Rectangle is
  // the one entry that isn't opaque.
  const Case cases[] = {
      {Tag::TextRun, {1, 0, 0, 1}},
      {Tag::LineDecoration, {0.5019608f, 0, 0.5019608f, 1}},
      {Tag::NormalBorder, {1, 0.64705884f, 0, 1}},
      {Tag::ImageBorder, {1, 0.64705884f, 0, 1}},
      {Tag::Rectangle, {0.8f, 0.8f, 0.8f, 0.5f}},
      {Tag::YuvImage, {0, 0, 1, 1}},
      {Tag::Image, {0, 0, 1, 1}},
      {Tag::LinearGradient, {1, 0.7529412f, 0.79607844f, 1}},
      {Tag::RadialGradient, {1, 0.7529412f, 0.79607844f, 1}},
      {Tag::Clear, {0, 1, 1, 1}},
      {Tag::Backdrop, {0.4f, 0.8039216f, 0.6666667f, 1}},
  };
  std::vector<PrimitiveInstance> instances;
  for (const Case& c : cases) instances.push_back(scene.primitive(c.tag, {{10, 20}, {30, 40}}));
  // Added last, so the indices of the table's cases still match those of the debug shapes.
  PrimitiveList child_list;
  scene.push(child_list, scene.rectangle({{0, 0}, {0, 0}}));
  instances.push_back(
      scene.picture_instance(scene.add_picture(std::nullopt, std::move(child_list))));
  // A scale other than 1 tells device pixels from layout units: 10, 20, 30, 40 must come out as
  // 20, 40, 60, 80. It has to be set before the pass makes the shapes.
  scene.device_pixel_scale = 2;
  const PictureIndex root = root_of(std::move(instances));
  run(root, api::debug_flags::PRIMITIVE_DBG);

  // The picture draws no rectangle.
  ASSERT_EQ(scene.scratch.debug_shapes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& rect = std::get<DebugShape::Rect>(scene.scratch.debug_shapes[i].value);
    api::ColorF inner = cases[i].color;
    // The inside is filled at half the alpha of the outline: 0.5 for opaque kinds, 0.25 for
    // Rectangle. Halving a float is exact here, so comparing with EXPECT_EQ is sound.
    inner.a *= 0.5f;
    EXPECT_EQ(rect.outer_color, cases[i].color) << i;
    EXPECT_EQ(rect.inner_color, inner) << i;
    EXPECT_EQ(rect.rect, (geom::DeviceRect{{20, 40}, {60, 80}})) << i;
  }
}

TEST_F(VisibilityTest, ObscuredImagesGetARectOnlyWhenLargerThan70DevicePixelsEachWay) {
  scene.resources.add_image(kImage, {64, 64});
  // The first image is exactly 70 wide and fails however tall it is. The second passes with 71
  // both ways. The rectangle is large enough but isn't an image.
  const PictureIndex root = root_of({
      scene.image({{0, 0}, {70, 200}}, kImage),
      scene.image({{100, 0}, {71, 71}}, kImage),
      scene.rectangle({{200, 0}, {100, 100}}),
  });
  run(root, api::debug_flags::OBSCURE_IMAGES);
  ASSERT_EQ(scene.scratch.debug_shapes.size(), 1u);
  const auto& rect = std::get<DebugShape::Rect>(scene.scratch.debug_shapes[0].value);
  const api::ColorF purple{0.5019608f, 0, 0.5019608f, 1};
  EXPECT_EQ(rect.outer_color, purple);
  // Unlike the debug rectangles by kind, the fill keeps the full alpha, as it has to hide the
  // image.
  EXPECT_EQ(rect.inner_color, purple);
  EXPECT_EQ(rect.rect, (geom::DeviceRect{{100, 0}, {71, 71}}));
}

TEST_F(VisibilityTest, ClipStacksAreBalancedAtExit) {
  const ClipChainId outer = scene.add_clip_rect({{0, 0}, {400, 400}});
  const ClipChainId inner = scene.add_clip_rect({{0, 0}, {50, 50}});
  // The indices in this list are 0 for the push, 1 for the first rectangle, 2 for the pop and 3
  // for the second rectangle, which is why the reads below use 1 and 3.
  PrimitiveList surface_content;
  scene.push(surface_content, test::SceneFixture::push_clip_chain(inner));
  scene.push(surface_content, scene.rectangle({{0, 0}, {100, 100}}));
  scene.push(surface_content, test::SceneFixture::pop_clip_chain());
  scene.push(surface_content, scene.rectangle({{0, 0}, {100, 100}}));
  const PictureIndex surface_pic =
      scene.add_picture(test::SceneFixture::opacity(0.5f), std::move(surface_content));
  const PictureIndex root = root_of({
      test::SceneFixture::push_clip_chain(outer),
      scene.picture_instance(surface_pic, inner),
      test::SceneFixture::pop_clip_chain(),
  });
  run(root);
  expect_clip_stack_empty();
  // Inside the picture's surface only the chains pushed there clip: the outer chain and the
  // picture's own apply to the surface as a whole.
  const PrimitiveVisibility* first = scene.visibility(scene.instance(surface_pic, 1));
  const PrimitiveVisibility* second = scene.visibility(scene.instance(surface_pic, 3));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->clip_chain.local_clip_rect, (LayoutRect{{0, 0}, {50, 50}}));
  // The pop must take effect before this rectangle, and neither chain from outside the surface may
  // reach it, so no clip is left.
  EXPECT_EQ(second->clip_chain.local_clip_rect, kMaxLocalClipRect);
  // The picture's instance is under both chains: 0..400 cut by 0..50 leaves 0..50.
  EXPECT_EQ(scene.visibility(scene.instance(root, 1))->clip_chain.local_clip_rect,
            (LayoutRect{{0, 0}, {50, 50}}));

  // Running the next frame works from the same, empty stack.
  run(root);
  expect_clip_stack_empty();
}

TEST_F(VisibilityTest, AClipChainLeftOpenInASurfaceIsFatal) {
  PrimitiveList content;
  // Even a chain of NONE opens a level when pushed, so without a matching pop the count of levels
  // is off by one when the surface ends.
  scene.push(content, test::SceneFixture::push_clip_chain(ClipChainId::NONE));
  scene.push(content, scene.rectangle({{0, 0}, {10, 10}}));
  const PictureIndex child =
      scene.add_picture(test::SceneFixture::opacity(0.5f), std::move(content));
  const PictureIndex root = root_of({scene.picture_instance(child)});
  // Kept outside the death check, so that the failure can come from the visibility pass alone.
  scene.begin_frame(root);
  EXPECT_DEATH(scene.update_visibility(root),
               vx_test::exact("assertion failed: self.clip_counts.len() == "
                              "level.initial_clip_counts_len"));
}

TEST_F(VisibilityTest, PrimitivesOfASliceFeedItsTilesAndTheCacheGoesBackToThePicture) {
  PrimitiveList content;
  scene.push(content, scene.rectangle({{0, 0}, {100, 100}}));
  scene.push(content, scene.rectangle({{2000, 0}, {100, 100}}));  // right of the screen
  const PictureIndex slice = scene.add_slice(std::move(content));
  const PictureIndex root = root_of({scene.picture_instance(slice)});
  run(root);

  const PicturePrimitive& pic = scene.picture(slice);
  // The tile cache must be on the picture again once the pass is over. Later checks dereference
  // it, hence the fatal assertion.
  ASSERT_TRUE(pic.tile_cache);
  EXPECT_EQ(scene.clip_chain_stack.levels.size(), 0u);
  EXPECT_TRUE(visible(slice, 0));
  EXPECT_FALSE(visible(slice, 1));
  const auto tile = pic.tile_cache->tiles.find(TileOffset{0, 0});
  ASSERT_NE(tile, pic.tile_cache->tiles.end());
  // One of the slice's two rectangles: the culled one at x 2000 must not enter the tile's
  // descriptor.
  EXPECT_EQ(tile->second.current_descriptor.prims.size(), 1u);
  EXPECT_EQ(pic.tile_cache->tiles_to_draw, (std::vector<TileOffset>{TileOffset{0, 0}}));
}

// A surface picture that the update didn't walk holds results of an earlier frame, so neither the
// picture nor its content may get a record from them.
TEST_F(VisibilityTest, ContentThePictureUpdateDidNotWalkIsLeftAlone) {
  PrimitiveList content;
  scene.push(content, scene.rectangle({{0, 0}, {10, 10}}));
  const PictureIndex child =
      scene.add_picture(test::SceneFixture::opacity(0.5f), std::move(content));
  const PictureIndex root = root_of({scene.picture_instance(child)});
  scene.begin_frame(root);
  // As after a frame in which the picture turned its back: the flags are a frame old.
  scene.picture(child).walked_this_frame = false;
  scene.update_visibility(root);
  EXPECT_FALSE(visible(root, 0));
  EXPECT_FALSE(visible(child, 0));
  EXPECT_TRUE(scene.scratch.visibility_records.empty());
}

}  // namespace
}  // namespace vexil
