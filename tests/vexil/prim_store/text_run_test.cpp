/*
 * Covers both halves of text run drawing. The template half writes the colours and glyph positions
 * to the GPU cache and must fit in one cache row. The request half derives the device font from
 * the run's font, transform, surface and raster space, stores it in the run, builds glyph keys in
 * the scratch buffer and hands both to a glyph request interface, here a recorder. The run and the
 * scratch buffer carry state from one request to the next, which lets unchanged keys be reused.
 */
#include "vexil/src/prim_store/text_run.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/profiler.h"

namespace vexil {
namespace {

using api::FontRenderMode;
using api::GlyphInstance;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

std::shared_ptr<FontInstanceBase> font_base(api::ColorU bg = {}) {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = api::FontInstanceKey{api::IdNamespace{1}, 7};
  base->bg_color = bg;
  return base;
}

// A font as the display list gives it: `px` pixels, subpixel positioning on.
FontInstance font_of(float px, FontRenderMode mode = FontRenderMode::Subpixel,
                     uint32_t flags = api::kFontInstanceSubpixelPosition, api::ColorU bg = {}) {
  // Sizes are held in sixtieths of a pixel, so 16 px becomes 960.
  return FontInstance{font_base(bg), FontTransform::identity(), mode,
                      flags,         {255, 0, 0, 255},          api::px_to_px60(px)};
}

// Glyph i sits at (i, 10 + i), so each position in the written blocks can be traced to its glyph.
// The background has alpha 0 to show that the template makes it opaque.
TextRunTemplate template_with(size_t glyph_count) {
  auto glyphs = std::make_shared<std::vector<GlyphInstance>>();
  for (size_t i = 0; i < glyph_count; ++i) {
    glyphs->push_back({static_cast<uint32_t>(i), {static_cast<float>(i), 10.0f + i}});
  }
  TextRunKey key{
      {api::PrimitiveFlags{}, {100, 20}},
      FontInstance{
          font_base({0, 0, 255, 0}), {}, FontRenderMode::Alpha, 0, {255, 255, 0, 128}, 600},
      std::move(glyphs),
      false};
  return TextRunTemplate::from(std::move(key));
}

// Runs one complete frame on a fresh cache: the template is updated between begin_frame and
// end_frame, and the blocks are then taken from the extracted updates.
std::vector<GpuBlockData> blocks_of(TextRunTemplate& t) {
  GpuCache cache;
  cache.prepare_for_frames();
  cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  t.update(cache);
  GpuCacheProfileCounters counters;
  cache.end_frame(counters);
  return cache.extract_updates().blocks;
}

TEST(TextRunTemplateTest, WritesTheColoursThenTwoGlyphPositionsPerBlock) {
  // Two colour blocks come first, then one block for each pair of glyphs, rounded up: 3 glyphs
  // need 2 + 2 = 4 blocks.
  for (const auto& [glyphs, blocks] : {std::pair{1, 3}, {2, 3}, {3, 4}}) {
    TextRunTemplate t = template_with(glyphs);
    EXPECT_EQ(blocks_of(t).size(), static_cast<size_t>(blocks)) << glyphs;
  }
  TextRunTemplate t = template_with(3);
  const std::vector<GpuBlockData> b = blocks_of(t);
  // Yellow at alpha 128, premultiplied; the background blue made opaque.
  const float a = 128.0f / 255.0f;
  EXPECT_EQ(b[0].data, (std::array<float, 4>{a, a, 0, a}));
  EXPECT_EQ(b[1].data, (std::array<float, 4>{0, 0, 1, 1}));
  EXPECT_EQ(b[2].data, (std::array<float, 4>{0, 10, 1, 11}));
  // The third glyph is alone in its block, so only the first two floats are checked.
  EXPECT_EQ(b[3].data[0], 2.0f);
  EXPECT_EQ(b[3].data[1], 12.0f);
  EXPECT_FALSE(t.common.opacity.is_opaque);

  // The longest run fills one row of the cache exactly.
  TextRunTemplate longest = template_with(kMaxGlyphsPerTextRun);
  // The two colour blocks leave 1022 for positions, enough for 2044 glyphs.
  EXPECT_EQ(blocks_of(longest).size(), 1024u);
}

TEST(TextRunTemplateDeathTest, ARunLongerThanOneCacheRowIsFatal) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TextRunTemplate t = template_with(kMaxGlyphsPerTextRun + 1);
  // One glyph more needs a 1025th block, which no longer fits in the row.
  EXPECT_DEATH(blocks_of(t), vx_test::exact("assertion failed: request.current_used_block_num() "
                                            "<= MAX_VERTEX_TEXTURE_WIDTH"));
}

// Records what the run asked for.
struct RecordingGlyphRequests final : TextRunGlyphRequests {
  struct Request {
    FontInstance font;
    std::vector<GlyphKey> keys;
  };
  // The span only borrows the caller's keys, so they are copied to stay readable after later
  // requests change the scratch buffer.
  void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) override {
    requests.push_back({font, {keys.begin(), keys.end()}});
  }
  std::vector<Request> requests;
};

// The root reference frame and the root scroll frame, updated at a device-pixel scale.
class TextRunRequestTest : public testing::Test {
 protected:
  void SetUp() override { tree.update({}, 2.0f); }

  // One request of `run` drawn by `font` at `dps` with `transform`, into the root's surface.
  void request(TextRunPrimitive& run, const FontInstance& font, float dps,
               const geom::LayoutToWorldTransform& transform = {},
               api::RasterSpace raster_space = api::RasterSpace::screen(),
               bool subpixel_aa_disallowed = false) {
    // The recorder and the scratch buffer belong to the fixture, so results pile up over several
    // calls within one test.
    request_resources(run, {}, font, glyphs, transform,
                      TextRunSurface{dps, kRootSpatialNodeIndex, subpixel_aa_disallowed},
                      kRootScrollNodeIndex, raster_space, tree.tree, requests, scratch);
  }
  // Both offsets start out equal, so a snapped one can be told from the original. The run has no
  // glyph keys yet, which makes its first request build them.
  static TextRunPrimitive run_of(const FontInstance& font) {
    return TextRunPrimitive{font, {}, {10.3f, 0.2f}, {10.3f, 0.2f}, api::RasterSpace::screen(),
                            false};
  }

  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  std::vector<GlyphInstance> glyphs{{1, {0.25f, 0.5f}}, {2, {8, 0.5f}}};
  RecordingGlyphRequests requests;
  PrimitiveScratchBuffer scratch;
};

TEST_F(TextRunRequestTest, DeviceSizeTransformAndRenderModeFollowTheSurface) {
  using T = geom::LayoutToWorldTransform;
  struct Case {
    const char* name;
    float px;
    float dps;
    T transform;
    api::RasterSpace raster_space;
    api::Px60 size;
    FontTransform font_transform;
    FontRenderMode mode;
    uint32_t flags;
    api::RasterSpace used_raster_space;
  };
  constexpr uint32_t kSubpx = api::kFontInstanceSubpixelPosition;
  const api::RasterSpace screen = api::RasterSpace::screen();
  // Normally the size is px * dps * 60, so 16 px at scale 2 gives 1920, and a layout scale goes
  // into the font transform. Oversized text is held at 320 px, or 19200, and the local scale is
  // 320 / (px * dps) before the layout scale: 320 / 400 = 0.8 and 320 / 100 = 3.2. It also loses
  // subpixel rendering and positioning. The tiny local scale is raised to 0.001 for the size
  // alone: 960 * 0.001 = 0.96 rounds to 1, while the run keeps 0.0005.
  const Case cases[] = {
      {"16 px at scale 2", 16, 2, {}, screen, 1920, {}, FontRenderMode::Subpixel, kSubpx, screen},
      // 400 px would be too large: rasterised at 320 px in a local space scaled by 0.8.
      {"200 px at scale 2",
       200,
       2,
       {},
       screen,
       19200,
       {},
       FontRenderMode::Alpha,
       0,
       api::RasterSpace::local(0.8f)},
      {"100 px scaled by 4",
       100,
       1,
       T::scale(4, 4, 1),
       screen,
       19200,
       {},
       FontRenderMode::Alpha,
       0,
       api::RasterSpace::local(3.2f)},
      {"scaled by 2",
       16,
       1,
       T::scale(2, 3, 1),
       screen,
       960,
       {2, 0, 0, 3},
       FontRenderMode::Subpixel,
       kSubpx,
       screen},
      // Rasterised upright in the local space, at least at scale 0.001.
      {"local 0.0005",
       16,
       1,
       {},
       api::RasterSpace::local(0.0005f),
       1,
       {},
       FontRenderMode::Alpha,
       kSubpx,
       api::RasterSpace::local(0.0005f)},
      {"perspective",
       16,
       1,
       T::perspective(100),
       screen,
       960,
       {},
       FontRenderMode::Alpha,
       kSubpx,
       screen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextRunPrimitive run = run_of(font_of(c.px));
    request(run, font_of(c.px), c.dps, c.transform, c.raster_space);
    EXPECT_EQ(run.used_font.size, c.size);
    EXPECT_EQ(run.used_font.transform, c.font_transform);
    EXPECT_EQ(run.used_font.render_mode, c.mode);
    EXPECT_EQ(run.used_font.flags, c.flags);
    EXPECT_EQ(run.raster_space, c.used_raster_space);
    ASSERT_EQ(requests.requests.size(), 1u);
    // The font handed to the glyph request has to be the one stored in the run, since later
    // lookups go by the stored font.
    EXPECT_EQ(requests.requests[0].font, run.used_font);
    EXPECT_EQ(requests.requests[0].keys.size(), 2u);
    // Emptied so that the next case again finds exactly one request.
    requests.requests.clear();
  }
}

TEST_F(TextRunRequestTest, RotatedGlyphsKeepTheSubpixelAxisTheRotationLeavesThem) {
  // A quarter turn: x' = −y, y' = x.
  const auto rotation = geom::LayoutToWorldTransform::affine_2d(0, 1, -1, 0, 0, 0);
  struct Case {
    uint32_t flags;
    uint32_t subpixel_x, subpixel_y;
  };
  // The first glyph lands at (−0.5, 0.25): a vertical direction keeps only the quarter of y, a
  // horizontal one (transposed) only the half of x.
  const Case cases[] = {
      {api::kFontInstanceSubpixelPosition, 0, 1},
      {api::kFontInstanceSubpixelPosition | api::kFontInstanceTranspose, 2, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The run starts with the default flags; the font passed to the request decides which flags
    // apply.
    TextRunPrimitive run = run_of(font_of(16));
    request(run, font_of(16, FontRenderMode::Subpixel, c.flags), 1, rotation);
    // The glyphs themselves are rasterised rotated: the font transform holds x' = -y in its first
    // two values and y' = x in the last two.
    EXPECT_EQ(run.used_font.transform, (FontTransform{0, -1, 1, 0}));
    // Requests are not cleared between these cases, so the newest one is read.
    const GlyphKey key = requests.requests.back().keys[0];
    EXPECT_EQ(key.index(), 1u);
    // Subpixel offsets count in quarters of a pixel: 1 is 0.25 and 2 is 0.5. Without subpixel
    // positioning both are 0.
    EXPECT_EQ(key.subpixel_x(), c.subpixel_x);
    EXPECT_EQ(key.subpixel_y(), c.subpixel_y);
  }
}

TEST_F(TextRunRequestTest, SubpixelTextNeedsAnOpaqueBackgroundWhereTheSurfaceDisallowsIt) {
  struct Case {
    api::ColorU bg;
    bool disallowed;
    FontRenderMode mode;
  };
  // An opaque background keeps subpixel rendering even on a surface that disallows it, while a
  // transparent one falls back to alpha there.
  const Case cases[] = {
      {{0, 0, 0, 0}, false, FontRenderMode::Subpixel},
      {{0, 0, 0, 0}, true, FontRenderMode::Alpha},
      {{255, 255, 255, 255}, true, FontRenderMode::Subpixel},
  };
  for (const Case& c : cases) {
    const FontInstance font =
        font_of(16, FontRenderMode::Subpixel, api::kFontInstanceSubpixelPosition, c.bg);
    TextRunPrimitive run = run_of(font);
    request(run, font, 1, {}, api::RasterSpace::screen(), c.disallowed);
    EXPECT_EQ(run.used_font.render_mode, c.mode);
  }
}

TEST_F(TextRunRequestTest, UprightGlyphsSnapTheirOffsetToDevicePixels) {
  TextRunPrimitive run = run_of(font_of(16));
  // Snapping rounds in device pixels and converts back: 10.3 * 2 = 20.6 goes to 21, then 10.5, and
  // 0.2 * 2 = 0.4 goes to 0.
  request(run, font_of(16), 2);
  // (10.3, 0.2) at two device pixels per layout pixel.
  EXPECT_EQ(run.snapped_reference_frame_relative_offset, (geom::LayoutVector{10.5f, 0}));
  // The original offset is left as it was; only the snapped copy changes.
  EXPECT_EQ(run.reference_frame_relative_offset, (geom::LayoutVector{10.3f, 0.2f}));

  TextRunPrimitive rotated = run_of(font_of(16));
  request(rotated, font_of(16), 2, geom::LayoutToWorldTransform::affine_2d(0, 1, -1, 0, 0, 0));
  // Under a rotation the offset is not snapped and keeps its fractional values.
  EXPECT_EQ(rotated.snapped_reference_frame_relative_offset, (geom::LayoutVector{10.3f, 0.2f}));
}

// Building keys is skipped when the device font is unchanged, so the run must keep a range in the
// scratch buffer that is still valid.
TEST_F(TextRunRequestTest, KeysAreRebuiltOnlyWhenTheFontSizeOrTransformChanges) {
  TextRunPrimitive run = run_of(font_of(16));
  request(run, font_of(16), 2);
  const StorageRange first = run.glyph_keys_range;
  ASSERT_EQ(first.end - first.start, 2u);
  // Device positions: (0.5, 1) and (16, 1), horizontal subpixel direction.
  EXPECT_EQ(scratch.glyph_keys[first.start].subpixel_x(), 2u);

  // Marked, so that a rebuild would show.
  scratch.glyph_keys[first.start] = GlyphKey{99};
  // Same font, scale and transform: the range and the marked key survive.
  request(run, font_of(16), 2);
  EXPECT_EQ(run.glyph_keys_range, first);
  EXPECT_EQ(scratch.glyph_keys[first.start], GlyphKey{99});
  // Reusing the keys does not skip the request; the glyphs are asked for again with the stored
  // keys.
  EXPECT_EQ(requests.requests.back().keys[0], GlyphKey{99});

  // Another scale changes the device size: the keys are made again.
  request(run, font_of(16), 1);
  EXPECT_EQ(run.used_font.size, 960);
  // The range is read from the run again, since a rebuild may place the keys elsewhere. Index 1
  // comes from the glyph list, so the marker 99 is not carried over.
  EXPECT_EQ(scratch.glyph_keys_in(run.glyph_keys_range)[0].index(), 1u);
}

}  // namespace
}  // namespace vexil
