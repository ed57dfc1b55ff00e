/*
 * Checks how gradients become GPU data, in two layers. The first builds the colour table, 130
 * entries of a start and an end colour, straight from a list of stops and compares it with ramps
 * computed here by lerp. The second turns a linear or radial key into a template with from, runs
 * update against a GPU cache that is inside a begun frame, and reads the pending blocks back: two
 * header blocks, two more per brush segment, then the table's 260. The block offsets in the
 * assertions depend on that layout, so a change to the header shifts them together.
 */
#include "vexil/src/prim_store/gradient.h"

#include "base/log.h"
#include "vexil/src/border.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace vexil {
namespace {

using api::ColorF;
using api::ColorU;
using api::PremultipliedColorF;

constexpr std::string_view kTarget = "vexil::prim_store::gradient";
constexpr ColorU kRed{255, 0, 0, 255};
constexpr ColorU kGreen{0, 255, 0, 255};
constexpr ColorU kBlue{0, 0, 255, 255};
constexpr ColorU kHalfWhite{255, 255, 255, 128};
constexpr PremultipliedColorF kWhite{1, 1, 1, 1};

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

// Holds a GPU cache in the middle of a frame, so that blocks requested by a test stay in the
// texture's pending list where blocks() can read them. The frame is left open, and a second update
// of the same template therefore falls in the same frame.
struct CacheInFrame {
  CacheInFrame() {
    // The cache is prepared before its first frame begins; both calls come before a test makes any
    // request.
    cache.prepare_for_frames();
    cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  }
  // Blocks written this frame, in write order.
  const std::vector<GpuBlockData>& blocks() const { return cache.texture.pending_blocks; }
  GpuCache cache;
};

// Keeps the stops in the order given, without sorting or merging, because a hard stop is written
// as two stops with the same offset and its meaning depends on which comes first.
std::vector<api::GradientStop> stops(std::initializer_list<std::pair<float, ColorU>> list) {
  std::vector<api::GradientStop> out;
  for (const auto& [offset, color] : list) out.push_back({offset, ColorF::from(color)});
  return out;
}

// Table entries hold premultiplied colours, so expected values go through the same conversion
// before they are compared.
PremultipliedColorF pm(ColorU c) { return ColorF::from(c).premultiplied(); }

// Compares channel by channel with a small tolerance, since the table and lerp may round
// differently along a ramp. The checks do not abort, so one run reports each channel that is off,
// and the trace names the entry.
void expect_near(const PremultipliedColorF& got, const PremultipliedColorF& want, int entry) {
  SCOPED_TRACE(testing::Message() << "entry " << entry);
  EXPECT_NEAR(got.r, want.r, 1e-5f);
  EXPECT_NEAR(got.g, want.g, 1e-5f);
  EXPECT_NEAR(got.b, want.b, 1e-5f);
  EXPECT_NEAR(got.a, want.a, 1e-5f);
}

// Interpolates between colours that are already premultiplied, the alpha channel included. At t =
// 0 it gives a exactly; at t = 1 it gives a + (b - a), which may differ from b by rounding.
PremultipliedColorF lerp(const PremultipliedColorF& a, const PremultipliedColorF& b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

// Builds the vertical baseline key that the linear tests then modify. The gradient line covers the
// upper half of a 100 by 200 primitive, and one stretch covers the whole primitive. The extend
// mode keeps its default, which the caching test relies on as the cacheable one.
LinearGradientKey linear_key(std::initializer_list<std::pair<float, ColorU>> stop_list) {
  LinearGradientKey key;
  key.common.prim_size = {100, 200};
  key.start_point = {0, 0};
  key.end_point = {0, 100};
  key.stretch_size = {100, 200};
  for (const auto& [offset, color] : stop_list) key.stops.push_back({offset, color});
  return key;
}

TEST(GradientTable, TwoStopsRampFromTheFirstToTheLastColour) {
  const GradientColorTable t =
      GradientGpuBlockBuilder::table(false, stops({{0.0f, kRed}, {1.0f, kBlue}}));
  // The two outermost entries are flat colours, the same at start and end, and are compared
  // exactly because no interpolation is expected in them.
  EXPECT_EQ(t[0].start_color, pm(kRed));
  EXPECT_EQ(t[0].end_color, pm(kRed));
  EXPECT_EQ(t[129].start_color, pm(kBlue));
  EXPECT_EQ(t[129].end_color, pm(kBlue));
  for (int k = 1; k <= 128; ++k) {
    // Entry k spans the offsets from (k - 1) / 128 to k / 128, so entry 1 starts at pure red,
    // entry 64 ends halfway and entry 128 ends at pure blue. One entry's end is the next one's
    // start, which keeps the ramp free of steps.
    expect_near(t[k].start_color, lerp(pm(kRed), pm(kBlue), (k - 1) / 128.0f), k);
    expect_near(t[k].end_color, lerp(pm(kRed), pm(kBlue), k / 128.0f), k);
  }
}

// Offset 0.5 times 128 entries is 64, so the first half fills entries 1 to 64 and the second half
// 65 to 128. The two stops at 0.5 meet on that boundary, and no entry blends green with blue.
TEST(GradientTable, AHardStopChangesColourSharplyAtItsEntry) {
  const GradientColorTable t = GradientGpuBlockBuilder::table(
      false, stops({{0.0f, kRed}, {0.5f, kGreen}, {0.5f, kBlue}, {1.0f, kRed}}));
  // Entry 64 ends at green; entry 65 starts the second half at blue.
  expect_near(t[64].end_color, pm(kGreen), 64);
  expect_near(t[65].start_color, pm(kBlue), 65);
  expect_near(t[128].end_color, pm(kRed), 128);
}

TEST(GradientTable, AReversedTableStartsAtTheTopAndRampsDownwards) {
  const GradientColorTable t =
      GradientGpuBlockBuilder::table(true, stops({{0.0f, kRed}, {0.25f, kBlue}, {1.0f, kGreen}}));
  // Reversal swaps the outer entries too: the first stop colours entry 129 and the last stop entry
  // 0.
  EXPECT_EQ(t[129].start_color, pm(kRed));
  EXPECT_EQ(t[0].end_color, pm(kGreen));
  // The blue stop sits at 1 - 0.25: entry 97; above it the ramp runs from blue up to red.
  expect_near(t[97].start_color, pm(kBlue), 97);
  expect_near(t[128].end_color, pm(kRed), 128);
  // The lower part runs from green at entry 1 up to blue at the end of entry 96, because 0.75
  // times 128 is 96.
  expect_near(t[1].start_color, pm(kGreen), 1);
  expect_near(t[96].end_color, pm(kBlue), 96);
}

// With fewer than two stops there is no ramp to fill, so entries 1 to 128 turn white and a message
// is logged. A single stop still colours both outer entries, while an empty list leaves them
// opaque black. The position in the message depends on the direction: 1 when filling upwards, 129
// when filling downwards.
TEST(GradientTable, IncompleteStopsAreLoggedAndCompletedWithWhite) {
  struct Case {
    const char* name;
    bool reverse;
    std::vector<api::GradientStop> stops;
    std::string message;
    PremultipliedColorF ends;  // of entries 0 and 129
  } cases[] = {
      {"one stop", false, stops({{0.0f, kRed}}),
       "Gradient stops abruptly at 1, auto-completing to white", pm(kRed)},
      {"one stop reversed", true, stops({{0.0f, kRed}}),
       "Gradient stops abruptly at 129, auto-completing to white", pm(kRed)},
      {"no stops", false, {}, "Zero gradient stops found!", {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink has to exist before the table is built in order to see its message, and being local
    // to the loop it starts empty for each case.
    log::CaptureSink sink;
    const GradientColorTable t = GradientGpuBlockBuilder::table(c.reverse, c.stops);
    EXPECT_TRUE(sink.contains(kTarget, c.message));
    EXPECT_EQ(t[0].start_color, c.ends);
    EXPECT_EQ(t[129].end_color, c.ends);
    for (int k = 1; k <= 128; ++k) EXPECT_EQ(t[k].start_color, kWhite) << k;
  }
}

TEST(GradientTable, BuildPushesEachEntrysTwoColoursInOrder) {
  CacheInFrame frame;
  GpuCacheHandle handle;
  {
    // The request lives in its own scope, so it has been destroyed before the blocks are counted.
    std::optional<GpuDataRequest> request = frame.cache.request(handle);
    GradientGpuBlockBuilder::build(false, *request, stops({{0.0f, kRed}, {1.0f, kBlue}}));
  }
  ASSERT_EQ(frame.blocks().size(), 260u);
  EXPECT_EQ(frame.blocks()[0], GpuBlockData::from(pm(kRed).to_array()));
  EXPECT_EQ(frame.blocks()[259], GpuBlockData::from(pm(kBlue).to_array()));
  // Entry 1: its start colour is red, its end one step towards blue.
  EXPECT_EQ(frame.blocks()[2], GpuBlockData::from(pm(kRed).to_array()));
  // One of 128 steps from red to blue leaves a blue channel of 1 / 128. Block 3 is the end colour
  // of entry 1, because entry k takes blocks 2k and 2k + 1.
  EXPECT_NEAR(frame.blocks()[3].data[2], 1.0f / 128.0f, 1e-6f);
}

// Each case changes one aspect of a cacheable key, and the expected flag says whether the template
// may be drawn once and reused. Axis, extend mode, stop positions, nine-patch and tile coverage
// are decided in from, before any frame exists.
TEST(LinearGradientTemplate, CachesOnlyAxisAlignedClampedGradientsOfFewStopsCoveringThePrimitive) {
  struct Case {
    const char* name;
    void (*change)(LinearGradientKey&);
    bool cacheable;
  } cases[] = {
      {"vertical, three stops", [](LinearGradientKey&) {}, true},
      {"horizontal",
       [](LinearGradientKey& k) {
         k.end_point = {100, 0};
       },
       true},
      {"diagonal",
       [](LinearGradientKey& k) {
         k.end_point = {50, 100};
       },
       false},
      {"repeat", [](LinearGradientKey& k) { k.extend_mode = api::ExtendMode::Repeat; }, false},
      {"five stops",
       [](LinearGradientKey& k) {
         k.stops.push_back({1.0f, kRed});
         k.stops.push_back({1.0f, kBlue});
         k.stops[2].offset = 0.7f;
       },
       false},
      {"hard stop", [](LinearGradientKey& k) { k.stops[1].offset = 0.0f; }, false},
      {"nine-patch", [](LinearGradientKey& k) { k.nine_patch = NinePatchDescriptor{}; }, false},
      {"stretch smaller",
       [](LinearGradientKey& k) {
         k.stretch_size = {100, 100};
       },
       false},
      {"stretch plus spacing covers",
       [](LinearGradientKey& k) {
         // Height 100 plus spacing 100 reaches the primitive's 200, so a second tile would start
         // outside it. The case above has the same stretch without the spacing, which lets the
         // gradient repeat and rules caching out.
         k.stretch_size = {100, 100};
         k.tile_spacing = {0, 100};
       },
       true},
      {"zero length", [](LinearGradientKey& k) { k.end_point = k.start_point; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is rebuilt for each case, so one change cannot leak into the next.
    LinearGradientKey key = linear_key({{0.0f, kRed}, {0.5f, kGreen}, {1.0f, kBlue}});
    c.change(key);
    EXPECT_EQ(LinearGradientTemplate::from(key).supports_caching, c.cacheable);
  }
}

TEST(LinearGradientTemplate, UpdateWritesHeaderAndTableOnceAndSetsOpacity) {
  LinearGradientKey key = linear_key({{0.0f, kRed}, {1.0f, kBlue}});
  key.extend_mode = api::ExtendMode::Repeat;
  key.start_point = {1, 2};
  key.end_point = {1, 50};
  LinearGradientTemplate t = LinearGradientTemplate::from(key);
  // The key has no nine-patch, so from leaves the segment list empty. The segment is added by hand
  // to give the header its third and fourth blocks, its rectangle and its extra data, which makes
  // 4 blocks before the table.
  t.brush_segments.push_back(BrushSegment{{{1, 2}, {3, 4}}, {5, 6, 7, 8}});

  CacheInFrame frame;
  t.update(frame.cache);
  ASSERT_EQ(frame.blocks().size(), 4u + 260u);
  EXPECT_EQ(frame.blocks()[0], GpuBlockData::from(std::array<float, 4>{1, 2, 1, 50}));
  EXPECT_EQ(frame.blocks()[1], GpuBlockData::from(std::array<float, 4>{1.5f, 100, 200, 0}));
  EXPECT_EQ(frame.blocks()[2], GpuBlockData::from(std::array<float, 4>{1, 2, 3, 4}));
  EXPECT_EQ(frame.blocks()[3], GpuBlockData::from(std::array<float, 4>{5, 6, 7, 8}));
  EXPECT_EQ(frame.blocks()[4], GpuBlockData::from(pm(kRed).to_array()));
  EXPECT_TRUE(t.common.opacity.is_opaque);

  // The template's blocks are already in the cache for this frame, so the count stays at 4 + 260 =
  // 264.
  t.update(frame.cache);
  EXPECT_EQ(frame.blocks().size(), 264u) << "a second update in the frame writes nothing";
}

// The last case shows that opacity is judged more strictly than caching. Its stretch of 50 plus
// spacing of 60 makes 110, past the width of 100, yet the strip from 50 to 100 is not painted, so
// the sum of the two must not count as coverage here.
TEST(LinearGradientTemplate, OpacityNeedsOpaqueStopsAndOneStretchOverThePrimitive) {
  struct Case {
    const char* name;
    ColorU second;
    geom::LayoutSize stretch;
    geom::LayoutSize spacing;
    bool opaque;
  } cases[] = {
      {"opaque, covering", kBlue, {100, 200}, {0, 0}, true},
      {"translucent stop", kHalfWhite, {100, 200}, {0, 0}, false},
      {"stretch smaller", kBlue, {50, 200}, {0, 0}, false},
      // One tile, then a gap before the primitive's end.
      {"spaced tile with a gap", kBlue, {50, 200}, {60, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearGradientKey key = linear_key({{0.0f, kRed}, {1.0f, c.second}});
    key.stretch_size = c.stretch;
    key.tile_spacing = c.spacing;
    LinearGradientTemplate t = LinearGradientTemplate::from(key);
    CacheInFrame frame;
    t.update(frame.cache);
    EXPECT_EQ(t.common.opacity.is_opaque, c.opaque);
  }
}

// With start and end at the same point, a position along the line has no finite offset. The
// template therefore writes two distinct points and fills the table with one colour, so whichever
// entry is looked up gives the same result. That colour is the last stop's, blue, even though the
// stops are reversed.
TEST(LinearGradientTemplate, AZeroLengthGradientIsItsLastStopsColourWithFiniteOffsets) {
  LinearGradientKey key = linear_key({{0.0f, kRed}, {1.0f, kBlue}});
  key.end_point = key.start_point = {10, 20};
  key.reverse_stops = true;
  LinearGradientTemplate t = LinearGradientTemplate::from(key);
  EXPECT_FALSE(t.supports_caching);

  CacheInFrame frame;
  t.update(frame.cache);
  ASSERT_EQ(frame.blocks().size(), 2u + 260u);
  const std::array<float, 4> dir = frame.blocks()[0].data;
  // Half a unit is enough to show that the written points are apart; the test does not fix where
  // they lie.
  EXPECT_GT(std::hypot(dir[2] - dir[0], dir[3] - dir[1]), 0.5f);
  for (size_t i = 2; i < frame.blocks().size(); ++i) {
    EXPECT_EQ(frame.blocks()[i], GpuBlockData::from(pm(kBlue).to_array())) << i;
  }
  EXPECT_TRUE(t.common.opacity.is_opaque);
}

// A radial gradient puts its centre and two radii in the first header block and its ratio and
// stretch size in the second. The stops are opaque and one stretch covers the primitive, and the
// template is still not opaque.
TEST(RadialGradientTemplate, UpdateWritesHeaderAndForwardTableAndIsTranslucent) {
  RadialGradientKey key;
  key.common.prim_size = {100, 100};
  key.extend_mode = api::ExtendMode::Repeat;
  key.center = {50, 40};
  key.params = {5, 45, 2};
  key.stretch_size = {100, 100};
  key.stops = {{0.0f, kRed}, {1.0f, kBlue}};
  RadialGradientTemplate t = RadialGradientTemplate::from(key);

  CacheInFrame frame;
  t.update(frame.cache);
  ASSERT_EQ(frame.blocks().size(), 2u + 260u);
  EXPECT_EQ(frame.blocks()[0], GpuBlockData::from(std::array<float, 4>{50, 40, 5, 45}));
  EXPECT_EQ(frame.blocks()[1], GpuBlockData::from(std::array<float, 4>{2, 1.5f, 100, 100}));
  EXPECT_EQ(frame.blocks()[2], GpuBlockData::from(pm(kRed).to_array()));
  EXPECT_EQ(frame.blocks()[261], GpuBlockData::from(pm(kBlue).to_array()));
  EXPECT_FALSE(t.common.opacity.is_opaque);
}

TEST(GradientTemplates, ABorderedGradientIsCutIntoTheNinePatchOfItsBorder) {
  NinePatchDescriptor nine_patch;
  nine_patch.width = 100;
  nine_patch.height = 100;
  nine_patch.slice = {10, 10, 10, 10};
  nine_patch.widths = {5, 5, 5, 5};
  const std::vector<BrushSegment> want = create_nine_patch_segments(nine_patch, {100, 100});
  // Without this check, two templates that produced no segments would match an empty expectation
  // and the test would prove nothing.
  ASSERT_FALSE(want.empty());

  LinearGradientKey linear = linear_key({{0.0f, kRed}, {1.0f, kBlue}});
  linear.common.prim_size = {100, 100};
  linear.nine_patch = nine_patch;
  RadialGradientKey radial;
  radial.common.prim_size = {100, 100};
  radial.stops = linear.stops;
  radial.nine_patch = nine_patch;
  LinearGradientTemplate l = LinearGradientTemplate::from(linear);
  RadialGradientTemplate r = RadialGradientTemplate::from(radial);
  EXPECT_EQ(l.brush_segments, want);
  EXPECT_EQ(r.brush_segments, want);

  // The header carries two blocks per segment after its own two.
  CacheInFrame frame;
  l.update(frame.cache);
  EXPECT_EQ(frame.blocks().size(), 2u + 2u * want.size() + 260u);
  // The segments start right after the two gradient blocks, each with its rectangle first.
  EXPECT_EQ(frame.blocks()[2], GpuBlockData::from(want[0].rect));

  // Without a nine-patch a gradient is drawn whole.
  linear.nine_patch.reset();
  EXPECT_TRUE(LinearGradientTemplate::from(linear).brush_segments.empty());
}

}  // namespace
}  // namespace vexil
