// Frames of a size and depth that fixed-width fields and call depth would not survive: every item
// is drawn, and what the records truly cannot hold is left out with one line per frame.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/vexil/renderer/support/end_to_end.h"

namespace vexil {
namespace {

// Sanitized builds run the same walks at sizes that still cross each limit, in seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::string_view kFrameTarget = "vexil::frame_builder";

using api::DisplayItem;

class LargeFrames : public test::EngineOnDriver {
 protected:
  static api::CommonItemProperties props(
      const geom::LayoutRect& rect,
      api::SpatialId space = api::SpatialId::root_scroll_node(kPipeline)) {
    api::CommonItemProperties c;
    c.clip_rect = rect;
    c.clip_id = api::ClipId::root(kPipeline);
    c.spatial_id = space;
    return c;
  }
  static DisplayItem rect_item(const api::CommonItemProperties& common, api::ColorF color) {
    return DisplayItem{DisplayItem::Rectangle{common, color}};
  }

  // Sends `list` as the root pipeline of a new document (with `more` pipelines beside it), waits
  // for its frame, renders it and reads the framebuffer back, bottom row first.
  Pixels render_written(test::DisplayListWriter&& list,
                        std::vector<test::DisplayListWriter> more = {}) {
    const api::DocumentId document = api().add_document({kWidth, kHeight}, 0);
    api::Transaction txn;
    for (test::DisplayListWriter& other : more) {
      const api::PipelineId pipeline = other.pipeline();
      txn.set_display_list(api::Epoch{1}, std::nullopt, {kWidth, kHeight},
                           {pipeline, {kWidth, kHeight}, std::move(other).finish()}, false);
    }
    txn.set_display_list(api::Epoch{1}, api::ColorF{1, 1, 1, 1}, {kWidth, kHeight},
                         {kPipeline, {kWidth, kHeight}, std::move(list).finish()}, false);
    txn.set_root_pipeline(kPipeline);
    txn.generate_frame();
    api().send_transaction(document, std::move(txn));
    // Deep lists take a while to build under the sanitizers: wait longer than one frame's worth.
    for (int attempt = 0; attempt < 12 && r().active_documents.empty(); ++attempt) {
      wait_for_frame();
    }
    if (r().active_documents.empty()) {
      ADD_FAILURE() << "no frame arrived";
      return {};
    }
    return render_and_read();
  }

  // The pixel at (x, y) from the top left.
  static std::array<int, 4> at(const Pixels& pixels, int x, int y) {
    const auto& p = pixels.at(static_cast<size_t>((kHeight - 1 - y) * kWidth + x));
    return {static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2]),
            static_cast<int>(p[3])};
  }

  static constexpr std::array<int, 4> kRed{255, 0, 0, 255};
  static constexpr std::array<int, 4> kGreen{0, 255, 0, 255};
  static constexpr std::array<int, 4> kBlue{0, 0, 255, 255};
  static constexpr std::array<int, 4> kWhite{255, 255, 255, 255};
};

// Far more rectangles than a 16-bit clip-mask index counts: none of them needs a mask, so none
// takes an entry, and the last one drawn is on top.
TEST_P(LargeFrames, MoreRectanglesThanClipMaskIndicesAllDraw) {
  const size_t count = 200'000;
  start_engine();
  test::DisplayListWriter w(kPipeline);
  for (size_t i = 0; i + 1 < count; ++i) {
    const float x = static_cast<float>(i % 16) * 3;
    const float y = static_cast<float>(i / 16 % 16) * 3;
    w.push(rect_item(props({{x, y}, {3, 3}}), {1, 0, 0, 1}));
  }
  w.push(rect_item(props({{30, 30}, {3, 3}}), {0, 0, 1, 1}));
  log::CaptureSink sink(log::Level::Warn);
  const Pixels pixels = render_written(std::move(w));
  ASSERT_FALSE(pixels.empty());

  EXPECT_EQ(at(pixels, 31, 31), kBlue);  // the last rectangle
  EXPECT_EQ(at(pixels, 1, 1), kRed);
  EXPECT_EQ(at(pixels, 50, 50), kWhite);
  EXPECT_TRUE(sink.messages(kFrameTarget).empty());
  EXPECT_TRUE(sink.messages("vexil::prim_store").empty());
}

// More clip masks than the records' 15-bit task addresses reach: the primitives whose masks got
// an address draw, the others are left out whole, and the frame says so in one line. The clips
// sit in another space than the rectangles, so each rectangle takes one mask and one entry.
TEST_P(LargeFrames, TaskAddressOverflowLeavesPrimitivesOutWithOneLine) {
  constexpr size_t kMasked = 33'000;
  start_engine();
  test::DisplayListWriter w(kPipeline);
  DisplayItem::PushReferenceFrame rf;
  rf.parent_spatial_id = api::SpatialId::root_scroll_node(kPipeline);
  rf.id = w.next_spatial_id();
  w.push({rf});
  // The first masked rectangle, then the rest over one spot: the last of them has no address.
  for (size_t i = 0; i < kMasked; ++i) {
    const float x = i == 0 ? 0 : 40;
    const api::ClipId clip = w.next_clip_id();
    w.push_clip({clip,
                 {api::SpatialId::root_scroll_node(kPipeline), api::ClipId::root(kPipeline)},
                 {{x, 0}, {4, 4}},
                 std::nullopt},
                {api::ComplexClipRegion{
                    {{x, 0}, {4, 4}}, api::BorderRadius::uniform(1), api::ClipMode::Clip}});
    api::CommonItemProperties common = props({{x, 0}, {4, 4}}, rf.id);
    common.clip_id = clip;
    w.push(rect_item(common, i == 0 ? api::ColorF{0, 1, 0, 1} : api::ColorF{0, 0, 1, 1}));
  }
  w.pop_reference_frame();
  // Unmasked content after them still draws.
  w.push(rect_item(props({{20, 20}, {8, 8}}), {1, 0, 0, 1}));
  log::CaptureSink sink(log::Level::Warn);
  const Pixels pixels = render_written(std::move(w));
  ASSERT_FALSE(pixels.empty());

  EXPECT_EQ(at(pixels, 2, 2), kGreen);
  EXPECT_EQ(at(pixels, 24, 24), kRed);
  // Every frame built says the same, in one line each (the engine may build more than one).
  const std::vector<std::string> lines = sink.messages(kFrameTarget);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line, lines.front());
  EXPECT_EQ(lines.front().rfind("frame drawn in part: 0 primitives left out", 0), 0u)
      << lines.front();
  EXPECT_EQ(lines.front().find(", 0 instances left out"), std::string::npos) << lines.front();
  EXPECT_TRUE(sink.messages("vexil::prim_store").empty());
}

// Levels nested deeper than any call stack holds: reference frames, each with a stacking context
// on it, a rectangle at the bottom and one after the last level closes.
TEST_P(LargeFrames, DeeplyNestedReferenceFramesAndStackingContextsDraw) {
  const size_t depth = 100'000;
  start_engine();
  test::DisplayListWriter w(kPipeline);
  api::SpatialId parent = api::SpatialId::root_scroll_node(kPipeline);
  for (size_t i = 0; i < depth; ++i) {
    DisplayItem::PushReferenceFrame rf;
    rf.parent_spatial_id = parent;
    rf.id = w.next_spatial_id();
    w.push({rf});
    // Without a visible back face a stacking context is a picture of its own, never flattened
    // into its parent's by itself.
    DisplayItem::PushStackingContext sc;
    sc.spatial_id = rf.id;
    sc.prim_flags.bits = 0;
    w.push_stacking_context(sc);
    parent = rf.id;
  }
  w.push(rect_item(props({{0, 0}, {8, 8}}, parent), {0, 1, 0, 1}));
  for (size_t i = 0; i < depth; ++i) w.pop_stacking_context().pop_reference_frame();
  w.push(rect_item(props({{20, 20}, {8, 8}}), {0, 0, 1, 1}));
  log::CaptureSink sink(log::Level::Warn);
  const Pixels pixels = render_written(std::move(w));
  ASSERT_FALSE(pixels.empty());

  EXPECT_EQ(at(pixels, 4, 4), kGreen);
  EXPECT_EQ(at(pixels, 24, 24), kBlue);
  EXPECT_EQ(at(pixels, 50, 50), kWhite);
  // One line for the list, however many levels it flattened.
  const std::vector<std::string> lines = sink.messages("vexil::scene_building");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line, lines.front());
  EXPECT_NE(lines.front().find("stacking contexts nest pictures deeper than"), std::string::npos)
      << lines.front();
}

// Stacking contexts with a filter each: the filters as deep as the picture tree may go apply, the
// deeper ones are dropped, and the content draws.
TEST_P(LargeFrames, DeeplyNestedFiltersApplyUpToTheDepthLimit) {
  const size_t depth = 100'000;
  start_engine();
  test::DisplayListWriter w(kPipeline);
  for (size_t i = 0; i < depth; ++i) {
    w.push_filter_ops({api::FilterOp{api::FilterOp::Invert{1}}});
    DisplayItem::PushStackingContext sc;
    sc.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    w.push_stacking_context(sc);
  }
  w.push(rect_item(props({{0, 0}, {8, 8}}), {0, 1, 0, 1}));
  for (size_t i = 0; i < depth; ++i) w.pop_stacking_context();
  w.push(rect_item(props({{20, 20}, {8, 8}}), {0, 0, 1, 1}));
  const Pixels pixels = render_written(std::move(w));
  ASSERT_FALSE(pixels.empty());

  // An even or odd number of inversions: green or magenta, never the background.
  const std::array<int, 4> inner = at(pixels, 4, 4);
  EXPECT_TRUE(inner == kGreen || inner == (std::array<int, 4>{255, 0, 255, 255}))
      << inner[0] << " " << inner[1] << " " << inner[2];
  EXPECT_EQ(at(pixels, 24, 24), kBlue);
}

// Clips each inside the last, and pipelines each nesting the next: the content at the bottom is
// drawn through all of them.
TEST_P(LargeFrames, DeeplyNestedClipsAndPipelinesDraw) {
  const size_t clip_depth = 100'000;
  const size_t pipeline_depth = 10'000;
  start_engine();
  const api::SpatialId root_space = api::SpatialId::root_scroll_node(kPipeline);
  test::DisplayListWriter w(kPipeline);
  api::ClipId clip = api::ClipId::root(kPipeline);
  for (size_t i = 0; i < clip_depth; ++i) {
    const api::ClipId next = w.next_clip_id();
    w.push_clip({next, {root_space, clip}, {{0, 0}, {40, 40}}, std::nullopt});
    clip = next;
  }
  api::CommonItemProperties clipped = props({{0, 0}, {8, 8}});
  clipped.clip_id = clip;
  w.push(rect_item(clipped, {0, 1, 0, 1}));

  // Pipeline n + 1 nests pipeline n + 2; the last one draws the rectangle.
  auto nested = [](uint32_t n) { return api::PipelineId{kPipeline.source_id, kPipeline.id + n}; };
  std::vector<test::DisplayListWriter> pipelines;
  for (size_t n = 1; n <= pipeline_depth; ++n) {
    test::DisplayListWriter p(nested(static_cast<uint32_t>(n)));
    const api::PipelineId id = p.pipeline();
    const api::SpaceAndClip space{api::SpatialId::root_scroll_node(id), api::ClipId::root(id)};
    if (n < pipeline_depth) {
      p.push({DisplayItem::NestedPipeline{{{0, 0}, {64, 64}},
                                          {{0, 0}, {64, 64}},
                                          space,
                                          nested(static_cast<uint32_t>(n + 1)),
                                          false}});
    } else {
      api::CommonItemProperties c;
      c.clip_rect = {{20, 20}, {8, 8}};
      c.clip_id = space.clip_id;
      c.spatial_id = space.spatial_id;
      p.push(rect_item(c, {0, 0, 1, 1}));
    }
    pipelines.push_back(std::move(p));
  }
  w.push({DisplayItem::NestedPipeline{{{0, 0}, {64, 64}},
                                      {{0, 0}, {64, 64}},
                                      {root_space, api::ClipId::root(kPipeline)},
                                      nested(1),
                                      false}});
  const Pixels pixels = render_written(std::move(w), std::move(pipelines));
  ASSERT_FALSE(pixels.empty());

  EXPECT_EQ(at(pixels, 4, 4), kGreen);
  EXPECT_EQ(at(pixels, 24, 24), kBlue);
  EXPECT_EQ(at(pixels, 50, 50), kWhite);
}

// The limits are the frame builder's, not the driver's: one flavour is enough.
INSTANTIATE_TEST_SUITE_P(DesktopGl, LargeFrames, ::testing::Values(gl::ContextKind::Gl),
                         test::gl_flavour_name);

}  // namespace
}  // namespace vexil
