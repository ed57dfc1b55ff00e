#include "vexil/src/clip.h"

#include "base/debug_form.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexil {
namespace {

ClipDataHandle handle(uint32_t index, uint64_t uid) { return {index, 1, InternUid{uid}}; }

// A store whose links 0 → 1 → 2 (2 at the root) hold clips of uids 10, 11 and 12, and link 3, a
// chain of its own, uid 13.
ClipStore chain_store() {
  ClipStore store;
  const ClipChainId c2 =
      store.add_clip_chain_link(handle(2, 12), SpatialNodeIndex{1}, ClipChainId::NONE);
  const ClipChainId c1 = store.add_clip_chain_link(handle(1, 11), SpatialNodeIndex{1}, c2);
  store.add_clip_chain_link(handle(0, 10), SpatialNodeIndex{1}, c1);
  store.add_clip_chain_link(handle(3, 13), SpatialNodeIndex{1}, ClipChainId::NONE);
  return store;
}

std::vector<uint32_t> ids(std::span<const ClipChainId> clips) {
  std::vector<uint32_t> out;
  for (ClipChainId id : clips) out.push_back(id.value);
  return out;
}

TEST(ClipChainStackTest, ChainsPushTheirLinksInnermostFirstAndSkipTheClipsOfOpenSurfaces) {
  const ClipStore store = chain_store();
  ClipChainStack stack;
  stack.push_surface({});
  stack.push_clip(ClipChainId{2}, store);
  EXPECT_EQ(ids(stack.current_clips()), (std::vector<uint32_t>{2, 1, 0}));

  // A surface that applies uid 11 itself: its primitives skip that link, by uid alone.
  const SharedClip shared[] = {{handle(7, 11), SpatialNodeIndex{5}}};
  stack.push_surface(shared);
  EXPECT_TRUE(stack.current_clips().empty());
  stack.push_clip(ClipChainId{2}, store);
  EXPECT_EQ(ids(stack.current_clips()), (std::vector<uint32_t>{2, 0}));
  stack.push_clip(ClipChainId{3}, store);
  EXPECT_EQ(ids(stack.current_clips()), (std::vector<uint32_t>{2, 0, 3}));
  // An item that named no valid clip, and one with no chain: both push no link.
  for (ClipChainId none : {ClipChainId::INVALID, ClipChainId::NONE}) {
    stack.push_clip(none, store);
    EXPECT_EQ(stack.clip_counts.back(), 0u);
    stack.pop_clip();
  }
  stack.pop_clip();
  stack.pop_clip();

  // A chain made only of shared clips counts 0; popping it removes nothing.
  const SharedClip all[] = {{handle(0, 10), {}}, {handle(2, 12), {}}};
  stack.push_surface(all);
  stack.push_clip(ClipChainId{2}, store);
  EXPECT_EQ(stack.clip_counts.back(), 0u);
  stack.pop_clip();
  stack.pop_surface();
  stack.pop_surface();

  // The outer level's chain is in force again, and nothing is skipped any more.
  EXPECT_EQ(ids(stack.current_clips()), (std::vector<uint32_t>{2, 1, 0}));
  stack.pop_clip();
  stack.pop_surface();
  EXPECT_TRUE(stack.levels.empty());
  EXPECT_TRUE(stack.shared_clips.empty());
}

TEST(ClipChainStackDeathTest, UnbalancedPushesAndPopsAreFatal) {
  const ClipStore store = chain_store();
  EXPECT_DEATH(ClipChainStack{}.pop_surface(),
               vx_test::exact("bug: pop_surface without an open surface level"));
  EXPECT_DEATH(ClipChainStack{}.pop_clip(),
               vx_test::exact("bug: pop_clip without a pushed clip chain"));
  EXPECT_DEATH(ClipChainStack{}.current_clips(), vx_test::exact("bug: no surface level is open"));
  EXPECT_DEATH(
      {
        ClipChainStack stack;
        stack.push_surface({});
        stack.push_clip(ClipChainId{3}, store);
        stack.pop_surface();
      },
      vx_test::exact("assertion failed: self.clip_counts.len() == level.initial_clip_counts_len"));
  EXPECT_DEATH(
      {
        ClipChainStack stack;
        stack.push_surface({});
        stack.clips.push_back(ClipChainId{0});
        stack.pop_surface();
      },
      vx_test::exact("assertion failed: self.clips.len() == level.first_clip_index"));
  EXPECT_DEATH(
      {
        ClipChainStack stack;
        stack.push_clip(ClipChainId{4}, store);
      },
      vx_test::exact("index out of bounds: the len is 4 but the index is 4"));
}

TEST(ClipSpaceConversionTest, SameNodeIsLocalSameSystemAScaleOffsetElseTheClipsWorldTransform) {
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  const auto scale_offset = [](float s, float o) {
    return geom::LayoutTransform::scale(s, s, 1).then(geom::LayoutTransform::translation(o, 0, 0));
  };
  const SpatialNodeIndex prim = tree.reference_frame(kRootScrollNodeIndex, scale_offset(2, 10));
  const SpatialNodeIndex clip = tree.reference_frame(kRootScrollNodeIndex, scale_offset(4, 30));
  const geom::LayoutTransform rotation =
      geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(90));
  const SpatialNodeIndex rotated = tree.reference_frame(kRootScrollNodeIndex, rotation);
  const SpatialNodeIndex inside_rotated = tree.reference_frame(rotated, scale_offset(3, 5));
  tree.update();

  EXPECT_EQ(ClipSpaceConversion::new_(prim, prim, tree.tree).value.index(), 0u);

  const ClipSpaceConversion same_system = ClipSpaceConversion::new_(prim, clip, tree.tree);
  const auto* so = std::get_if<ScaleOffset>(&same_system.value);
  ASSERT_NE(so, nullptr);
  // x → 4x + 30 into the system, then back through x → 2x + 10.
  EXPECT_EQ(*so, (ScaleOffset{{2, 2}, {10, 0}}));

  // Into world space: the clip's scale-offset within its system, then the system's transform.
  const ClipSpaceConversion other = ClipSpaceConversion::new_(prim, inside_rotated, tree.tree);
  const auto* m = std::get_if<geom::LayoutToWorldTransform>(&other.value);
  ASSERT_NE(m, nullptr);
  const geom::WorldPoint p = m->transform_point2d(geom::LayoutPoint{1, 0}).value();
  EXPECT_NEAR(p.x, 0, 1e-4);  // 1 → 8 along x, turned onto y
  EXPECT_NEAR(p.y, 8, 1e-4);
  // A clip in the root system is its plain scale-offset.
  const ClipSpaceConversion to_root = ClipSpaceConversion::new_(inside_rotated, clip, tree.tree);
  EXPECT_EQ(std::get<geom::LayoutToWorldTransform>(to_root.value),
            (ScaleOffset{{4, 4}, {30, 0}}.to_transform<geom::LayoutPixel, geom::WorldPixel>()));
}

TEST(ClipNodeFlagsTest, DebugTextNamesTheSetBits) {
  EXPECT_EQ(debug_string(ClipNodeFlags{}), "(empty)");
  EXPECT_EQ(
      debug_string(ClipNodeFlags{ClipNodeFlags::SAME_SPATIAL_NODE | ClipNodeFlags::USE_FAST_PATH}),
      "SAME_SPATIAL_NODE | USE_FAST_PATH");
  EXPECT_EQ(debug_string(ClipNodeFlags{ClipNodeFlags::SAME_COORD_SYSTEM | 0x30}),
            "SAME_COORD_SYSTEM | 0x30");
  EXPECT_EQ(debug_string(ClipNodeFlags{0x80}), "0x80");
}

TEST(ClipTest, RoundedRectanglesHoldTheirInsideUpToEachCornersEllipse) {
  api::BorderRadius radii;
  radii.top_left = {40, 20};
  radii.top_right = {30, 10};
  radii.bottom_left = {0, 20};  // no width: the corner is square
  radii.bottom_right = {10, 10};
  const geom::LayoutRect rect{{100, 100}, {100, 50}};
  // Inside a corner's ellipse when (dx/a)² + (dy/b)² ≤ 1 from its centre.
  const struct {
    geom::LayoutPoint point;
    bool inside;
  } cases[] = {
      {{150, 125}, true},
      {{100, 125}, true},
      {{200, 125}, false},
      {{150, 150}, false},
      {{100, 100}, false},             // the top-left corner point
      {{110, 110}, true},              // (30/40)² + (10/20)² = 0.81
      {{105, 105}, false},             // (35/40)² + (15/20)² = 1.33
      {{139.9995f, 119.9995f}, true},  // next to the ellipse's centre
      {{197, 101}, false},             // (27/30)² + (9/10)² = 1.62
      {{175, 101}, true},              // (5/30)² + (9/10)² = 0.84
      {{199, 149}, false},             // 9·√2 from the circle's centre (190, 140)
      {{196, 146}, true},              // 6·√2
      {{100, 149.5f}, true},           // the square corner
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rounded_rectangle_contains_point(c.point, rect, radii), c.inside)
        << c.point.x << ", " << c.point.y;
  }
}

}  // namespace
}  // namespace vexil
