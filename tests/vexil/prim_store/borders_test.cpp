/*
 * Checks how normal and image border templates are built from their keys and what they upload to
 * the GPU cache. Each test builds a key, converts it with `from`, runs `kind.update` inside an
 * open cache frame, then ends the frame and compares the uploaded blocks with the template's own
 * brush segments. Both border kinds share one block layout, so one helper checks them. The handle
 * in `t.common` carries state between updates, which decides whether blocks are written again.
 */
#include "vexil/src/prim_store/borders.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vexil/src/profiler.h"

namespace vexil {
namespace {

using api::BorderStyle;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

// A cache with frame 1 begun; `finish` ends it and returns the uploaded blocks.
struct FrameCache {
  FrameCache() {
    cache.prepare_for_frames();
    cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  }
  // Call once, after all updates: the frame has to be ended before its pending blocks are
  // extracted.
  std::vector<GpuBlockData> finish() {
    GpuCacheProfileCounters counters;
    cache.end_frame(counters);
    return cache.extract_updates().blocks;
  }
  GpuCache cache;
};

// All four sides share one style, width and half-transparent blue; the radii stay at their
// defaults and anti-aliasing is off. Widths are in 1/60 px, so 90 means 1.5 px.
NormalBorderKey border_key(BorderStyle style, api::Px60 width) {
  const BorderSideAu side{{0, 0, 255, 128}, style};
  NormalBorderKey key;
  key.common = {api::PrimitiveFlags{}, {100, 50}};
  key.kind.border = NormalBorderAu{side, side, side, side, {}, false};
  key.kind.widths = {width, width, width, width};
  return key;
}

// Two white blocks, the primitive size, then each segment's rect and extra data.
void expect_segment_blocks(const std::vector<GpuBlockData>& blocks, api::LayoutSize size,
                           const std::vector<BrushSegment>& segments) {
  // Guards the indexing below: 8 segments need 3 + 2 * 8 = 19 blocks. A failure here leaves only
  // this helper, and the calling test carries on.
  ASSERT_EQ(blocks.size(), 3 + 2 * segments.size());
  EXPECT_EQ(blocks[0].data, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(blocks[1].data, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(blocks[2].data, (std::array<float, 4>{size.width, size.height, 0, 0}));
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(blocks[3 + 2 * i], GpuBlockData::from(segments[i].rect)) << i;
    EXPECT_EQ(blocks[4 + 2 * i].data, segments[i].shader_data) << i;
  }
}

TEST(NormalBorderTemplateTest, IsMadeFromTheKeyInLayoutPixelsAndWritesItsSegments) {
  // Widths of 1.5 px: the grooves are drawn solid.
  NormalBorderTemplate t = NormalBorderTemplate::from(border_key(BorderStyle::Groove, 90));
  EXPECT_EQ(t.kind.widths, (api::LayoutSideOffsets{1.5f, 1.5f, 1.5f, 1.5f}));
  EXPECT_EQ(t.kind.border.top.style, BorderStyle::Solid);
  EXPECT_FLOAT_EQ(t.kind.border.top.color.a, 128.0f / 255.0f);
  EXPECT_FALSE(t.kind.border.do_aa);
  ASSERT_EQ(t.kind.brush_segments.size(), 8u);
  ASSERT_EQ(t.kind.border_segments.size(), 8u);
  EXPECT_EQ(t.kind.border_segments[0].cache_key.side0.style, BorderStyle::Solid);
  EXPECT_FALSE(t.kind.border_segments[0].cache_key.do_aa);
  // Building the template touches no cache, so the handle has no location until the first update.
  EXPECT_FALSE(t.common.gpu_cache_handle.location);

  FrameCache frame;
  t.kind.update(t.common, frame.cache);
  t.kind.update(t.common, frame.cache);  // only the first update of a frame writes
  // The exact block count also proves that the second update added nothing.
  expect_segment_blocks(frame.finish(), {100, 50}, t.kind.brush_segments);
  EXPECT_FALSE(t.common.opacity.is_opaque);
}

TEST(ImageBorderTemplateTest, OpacityFollowsTheImageAndAMissingImageCountsAsOpaque) {
  ImageBorderKey key;
  key.common = {api::PrimitiveFlags{}, {100, 50}};
  key.kind.request =
      ImageRequest{api::ImageKey{api::IdNamespace{1}, 3}, api::ImageRendering::Auto, std::nullopt};
  key.kind.nine_patch.width = 30;
  key.kind.nine_patch.height = 30;
  key.kind.nine_patch.slice = {10, 10, 10, 10};
  key.kind.nine_patch.widths = {5, 5, 5, 5};
  ImageBorderTemplate t = ImageBorderTemplate::from(key);
  EXPECT_EQ(t.kind.request, key.kind.request);
  EXPECT_EQ(t.kind.brush_segments, create_nine_patch_segments(key.kind.nine_patch, {100, 50}));

  const api::ImageDescriptor opaque =
      api::ImageDescriptor::new_(30, 30, api::ImageFormat::BGRA8, api::kImageDescriptorIsOpaque);
  const api::ImageDescriptor translucent =
      api::ImageDescriptor::new_(30, 30, api::ImageFormat::BGRA8, 0);
  struct Case {
    const api::ImageDescriptor* descriptor;
    bool opaque;
  };
  // One template serves all three cases, so the expected opacity flips from true to false and
  // back, showing that each update overwrites the earlier result.
  for (const Case& c : {Case{&opaque, true}, Case{&translucent, false}, Case{nullptr, true}}) {
    FrameCache frame;
    t.kind.update(t.common, frame.cache, c.descriptor);
    EXPECT_EQ(t.common.opacity.is_opaque, c.opaque);
    const std::vector<GpuBlockData> blocks = frame.finish();
    // A fresh cache each time: the blocks are written again.
    expect_segment_blocks(blocks, {100, 50}, t.kind.brush_segments);
    // The template outlives this iteration's cache, so its handle must be cleared or it would
    // carry a location from a destroyed cache into the next one.
    t.common.gpu_cache_handle = {};
  }
}

}  // namespace
}  // namespace vexil
