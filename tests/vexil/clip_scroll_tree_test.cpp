/*
 * Builds small spatial trees with SpatialTreeBuilder and checks how the tree places its nodes,
 * maps between their spaces, scrolls, and hands its scroll state to the tree of the next scene.
 * Adding nodes and scrolling only record input; update_tree then derives the coordinate systems
 * and the content and viewport transforms, so tests that ask for mappings update first. A scene
 * swap runs through drain, which empties the old tree into a CarriedScrollStates, and
 * finalize_and_apply_pending_scroll_offsets, which consumes it in the new one.
 */
#include "vexil/src/clip_scroll_tree.h"

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil_api/src/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using geom::LayoutPoint;
using geom::LayoutTransform;
using geom::LayoutVector;
using vx_test::SpatialTreeBuilder;

// A second pipeline, so that frames with the same number can be told apart by their pipeline
// alone.
constexpr api::PipelineId kOtherPipeline{1, 2};

// (x, y, z) is the axis. Turns about z stay in the plane, while turns about x or y give the
// content depth, which the flattening and visible face tests rely on.
LayoutTransform rotation(float x, float y, float z, float degrees) {
  return LayoutTransform::rotation(x, y, z, geom::Angle<float>::from_degrees(degrees));
}

// Maps a 2D point through a mapping (Local keeps it) with the division by w.
template <typename Dst>
geom::Point<Dst> map(const CoordinateSpaceMapping<geom::LayoutPixel, Dst>& mapping, LayoutPoint p) {
  // The mapped point is taken without a check, so a test must use a mapping that can place p.
  return *mapping.to_matrix().transform_point2d(p);
}

void expect_near(geom::WorldPoint actual, geom::WorldPoint expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-4f);
  EXPECT_NEAR(actual.y, expected.y, 1e-4f);
}

// A relative move: negative values shift the content up or left, which is scrolling forward.
api::ScrollLocation delta(float x, float y) { return {api::ScrollLocation::Delta{{x, y}}}; }

// The index must name a scroll frame, since the result of as_scroll_frame is used unchecked. The
// reference follows later scrolling, so a test that needs the old value has to copy it.
const LayoutVector& offset_of(const ClipScrollTree& tree, SpatialNodeIndex index) {
  return tree.node(index).as_scroll_frame()->offset;
}

// ---- building and updating ----

TEST(ClipScrollTreeTest, UpdatingAnEmptyTreeDoesNothing) {
  // Without a root there is nothing to start from, and no root coordinate system is created
  // either.
  ClipScrollTree tree;
  SceneProperties properties;
  tree.update_tree({}, 1.0f, properties);
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(tree.coord_systems.empty());
}

// The builder starts with two nodes, a reference frame at index 0 and a scroll frame below it at
// index 1. Neither moves anything, so one coordinate system is enough for both.
TEST(ClipScrollTreeTest, RootFramesStayIdentityInTheRootSystem) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  b.update();
  ASSERT_EQ(b.tree.coord_systems.size(), 1u);
  for (SpatialNodeIndex index : {kRootSpatialNodeIndex, kRootScrollNodeIndex}) {
    EXPECT_EQ(b.node(index).coordinate_system_id, kRootCoordinateSystemId);
    EXPECT_EQ(b.node(index).content_transform, ScaleOffset::identity());
    EXPECT_EQ(b.node(index).viewport_transform, ScaleOffset::identity());
  }
  EXPECT_EQ(b.node(kRootSpatialNodeIndex).children,
            std::vector<SpatialNodeIndex>{kRootScrollNodeIndex});
}

TEST(ClipScrollTreeTest, ChildrenAreUpdatedInOrderDepthFirst) {
  // Each rotated frame starts a system, so the system numbers show the visiting order.
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex first = b.reference_frame(kRootScrollNodeIndex, rotation(0, 0, 1, 10));
  const SpatialNodeIndex second = b.reference_frame(kRootScrollNodeIndex, rotation(0, 0, 1, 20));
  // The grandchild is added last but must be numbered before its uncle. Numbering by node index
  // would give second the 2 and the grandchild the 3.
  const SpatialNodeIndex grandchild = b.reference_frame(first, rotation(0, 0, 1, 30));
  b.update();
  EXPECT_EQ(b.node(first).coordinate_system_id, CoordinateSystemId{1});
  EXPECT_EQ(b.node(grandchild).coordinate_system_id, CoordinateSystemId{2});
  EXPECT_EQ(b.node(second).coordinate_system_id, CoordinateSystemId{3});
  // System 2 belongs to the grandchild and names its parent frame's system, not the root, as the
  // one it is placed in.
  EXPECT_EQ(b.tree.coord_systems[2].parent, CoordinateSystemId{1});
}

// No update is run here: the snapping transform is already known once a node has been added. It
// combines with the parent's, so one rotated frame removes it for everything below.
TEST(ClipScrollTreeTest, SnappingTransformLastsWhileFramesAreScalesAndTranslations) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex scaled =
      b.reference_frame(kRootScrollNodeIndex, LayoutTransform::scale(2, 2, 1), {5, 5});
  const SpatialNodeIndex moved = b.reference_frame(scaled, LayoutTransform::identity(), {10, 0});
  const SpatialNodeIndex scroll = b.scroll_frame(moved, {{0, 0}, {10, 10}}, {10, 10});
  const SpatialNodeIndex animated = b.animated_reference_frame(
      moved, api::PropertyBindingId{api::IdNamespace{1}, 1}, rotation(0, 0, 1, 45));
  const SpatialNodeIndex rotated = b.reference_frame(moved, rotation(0, 0, 1, 45));
  const SpatialNodeIndex below_rotated = b.scroll_frame(rotated, {{0, 0}, {10, 10}}, {10, 10});

  // The outer frame scales by 2 and sits at (5, 5). The inner origin (10, 0) is scaled before it
  // is added: 2 · 10 + 5 = 25 in x and 2 · 0 + 5 = 5 in y.
  const ScaleOffset expected{{2, 2}, {25, 5}};
  EXPECT_EQ(b.node(kRootScrollNodeIndex).snapping_transform, ScaleOffset::identity());
  EXPECT_EQ(b.node(moved).snapping_transform, expected);
  EXPECT_EQ(b.node(scroll).snapping_transform, expected);
  // An animated frame counts as the identity.
  EXPECT_EQ(b.node(animated).snapping_transform, expected);
  EXPECT_EQ(b.node(rotated).snapping_transform, std::nullopt);
  EXPECT_EQ(b.node(below_rotated).snapping_transform, std::nullopt);
}

TEST(ClipScrollTreeDeathTest, ANodeWhoseParentIsNotInTheTreeIsFatal) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  // The two roots take the indices 0 and 1, so 5 is out of range and the process stops with this
  // exact message.
  EXPECT_DEATH(b.scroll_frame(SpatialNodeIndex{5}, {{0, 0}, {1, 1}}, {1, 1}),
               vx_test::exact("index out of bounds: the len is 2 but the index is 5"));
}

// ---- mapping between spaces ----

TEST(ClipScrollTreeTest, RelativeTransformInOneSystemIsAScaleOffset) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  // Content transforms (2, 2)/(10, 0) and (2, 2)/(30, 20).
  const SpatialNodeIndex parent = b.reference_frame(
      kRootScrollNodeIndex, LayoutTransform::scale(2, 2, 1).post_translate(LayoutVector{10, 0}));
  const SpatialNodeIndex child = b.reference_frame(parent, LayoutTransform::translation(10, 10, 0));
  b.update();
  // The child's offset of (10, 10) passes through the parent's scale: 2 · 10 + 10 = 30 and 2 · 10
  // + 0 = 20.
  ASSERT_EQ(b.node(child).content_transform, (ScaleOffset{{2, 2}, {30, 20}}));

  // The parent's part is undone again: (30 − 10) / 2 = 10, (20 − 0) / 2 = 10, and the scales
  // cancel to 1. Comparing the variant also pins that the answer is a ScaleOffset and not a full
  // matrix.
  EXPECT_EQ(b.tree.get_relative_transform(child, parent).value,
            (LayoutMapping{ScaleOffset{{1, 1}, {10, 10}}}.value));
  EXPECT_TRUE(b.tree.get_relative_transform(child, child).is_local());
}

TEST(ClipScrollTreeTest, RelativeTransformAcrossSystemsChainsTheirTransforms) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex rotated =
      b.reference_frame(kRootScrollNodeIndex, rotation(0, 0, 1, 90), {100, 50});
  // A translation does not start a system of its own, so the child shares the rotated frame's.
  // Mapping it to the root scroll frame crosses that one boundary and needs a matrix.
  const SpatialNodeIndex child = b.reference_frame(rotated, LayoutTransform::translation(10, 0, 0));
  b.update();

  const LayoutMapping mapping = b.tree.get_relative_transform(child, kRootScrollNodeIndex);
  ASSERT_NE(mapping.as_transform(), nullptr);
  // (0, 0) → (10, 0) in the rotated frame → turned to (0, 10) → placed at (100, 60).
  const LayoutPoint p = map(mapping, {0, 0});
  EXPECT_NEAR(p.x, 100.0f, 1e-4f);
  EXPECT_NEAR(p.y, 60.0f, 1e-4f);
}

TEST(ClipScrollTreeTest, AFlatFrameFlattensTheDepthItsSubtreeCarries) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const LayoutTransform tilt_x = rotation(1, 0, 0, 40);
  const LayoutTransform tilt_y = rotation(0, 1, 0, 30);
  const SpatialNodeIndex outer = b.reference_frame(kRootScrollNodeIndex, tilt_x);
  const SpatialNodeIndex inner = b.reference_frame(outer, tilt_y);
  b.update();

  // The inner tilt's depth is dropped before the outer tilt is applied. The order matters:
  // flattening after both tilts would let the inner depth leak into x and y.
  const LayoutTransform expected = tilt_y.flatten_z_output().then(tilt_x);
  // Makes sure that flattening changes the result for these angles; otherwise the comparison below
  // would pass without it.
  ASSERT_NE(expected, tilt_y.then(tilt_x));
  const LayoutMapping relative = b.tree.get_relative_transform(inner, kRootSpatialNodeIndex);
  ASSERT_NE(relative.as_transform(), nullptr);
  // The root is the identity and there is no pan, so the world transform has to agree with the one
  // relative to the root.
  const auto world = b.tree.get_world_transform(inner).to_matrix();
  const auto rel = relative.as_transform()->to_array();
  const auto exp = expected.to_array();
  const auto wor = world.to_array();
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_NEAR(rel[i], exp[i], 1e-5f) << i;
    EXPECT_NEAR(wor[i], exp[i], 1e-5f) << i;
  }
}

// Parents are added before their children and so have lower indices. The walk goes from child to
// ancestor, and a higher index as the parent breaks that precondition.
TEST(ClipScrollTreeDeathTest, RelativeTransformTowardsALaterNodeIsFatal) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  b.update();
  EXPECT_DEATH(b.tree.get_relative_transform(kRootSpatialNodeIndex, kRootScrollNodeIndex),
               vx_test::exact("assertion failed: child_index.0 >= parent_index.0"));
}

TEST(ClipScrollTreeTest, WorldTransformSelectsContentOrViewport) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex scroll =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 500}, 2);
  const SpatialNodeIndex rotated = b.reference_frame(scroll, rotation(0, 0, 1, 90), {0, 0});
  const SpatialNodeIndex inner = b.scroll_frame(rotated, {{0, 0}, {100, 100}}, {100, 500}, 3);
  // Scrolling by id takes the wanted origin, and the offset is its negative: origin 40 gives −40.
  // The content allows 500 − 100 = 400, so nothing is clamped. Both scrolls come before the
  // update, which carries them into the transforms.
  b.tree.scroll_node_with_id({0, 40}, SpatialTreeBuilder::scroll_id(2),
                             api::ScrollClamping::ToContentBounds);
  b.tree.scroll_node_with_id({0, 20}, SpatialTreeBuilder::scroll_id(3),
                             api::ScrollClamping::ToContentBounds);
  b.update();

  EXPECT_TRUE(b.tree.get_world_transform(kRootSpatialNodeIndex).is_local());
  // In the root system: the chosen scale-offset itself.
  EXPECT_EQ(b.tree.get_world_transform_impl(scroll, TransformScroll::Scrolled).value,
            (WorldMapping{ScaleOffset{{1, 1}, {0, -40}}}.value));
  EXPECT_EQ(b.tree.get_world_transform_impl(scroll, TransformScroll::Unscrolled).value,
            (WorldMapping{ScaleOffset::identity()}.value));
  // Below the quarter turn (which sits under the outer scroll of −40): the inner scroll of −20
  // in y turns into +20 in x.
  const auto scrolled = b.tree.get_world_transform_impl(inner, TransformScroll::Scrolled);
  // Unscrolled leaves out the node's own scrolling and nothing else, so the outer frame's −40
  // stays in the result.
  const auto unscrolled = b.tree.get_world_transform_impl(inner, TransformScroll::Unscrolled);
  ASSERT_NE(scrolled.as_transform(), nullptr);
  expect_near(map(scrolled, {0, 0}), {20, -40});
  expect_near(map(unscrolled, {0, 0}), {0, -40});
}

TEST(ClipScrollTreeTest, PanMovesEveryNodeButNoRelativeTransform) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex scaled =
      b.reference_frame(kRootScrollNodeIndex, LayoutTransform::scale(2, 2, 1), {10, 0});
  const SpatialNodeIndex rotated = b.reference_frame(scaled, rotation(0, 0, 1, 90), {5, 0});
  b.update();
  // Taken before the pan, to be compared exactly afterwards.
  const LayoutMapping relative_before = b.tree.get_relative_transform(rotated, scaled);
  std::vector<geom::WorldPoint> before;
  // The nodes cover a root, a scale and a rotation, so mappings inside the root system and across
  // systems are both measured.
  for (uint32_t i = 0; i < b.tree.spatial_nodes.size(); ++i) {
    before.push_back(map(b.tree.get_world_transform(SpatialNodeIndex{i}), {3, 4}));
  }

  b.update({15, -7});
  for (uint32_t i = 0; i < b.tree.spatial_nodes.size(); ++i) {
    SCOPED_TRACE(i);
    expect_near(map(b.tree.get_world_transform(SpatialNodeIndex{i}), {3, 4}),
                {before[i].x + 15, before[i].y - 7});
  }
  // An unpanned root answers with Local; with a pan, the same question has to give a real offset.
  EXPECT_EQ(b.tree.get_world_transform(kRootSpatialNodeIndex).value,
            (WorldMapping{ScaleOffset{{1, 1}, {15, -7}}}.value));
  // The pan is not stored in the root system's transform, so transforms chained between systems
  // stay free of it.
  EXPECT_EQ(b.tree.coord_systems[0].world_transform, geom::LayoutToWorldTransform::identity());
  EXPECT_EQ(b.tree.get_relative_transform(rotated, scaled), relative_before);
}

TEST(ClipScrollTreeTest, MappingsBecomeFastTransforms) {
  // Where a mapping amounts to a plain 2D shift, it becomes an offset whichever form it came in:
  // Local, a scale-offset of scale 1, or a matrix.
  const LayoutMapping local{LayoutMapping::Local{}};
  EXPECT_EQ(local.into_fast_transform(),
            (FastTransform<geom::LayoutPixel, geom::LayoutPixel>::from_offset({0, 0})));
  const LayoutMapping shift{ScaleOffset{{1, 1}, {3, 4}}};
  EXPECT_EQ(shift.into_fast_transform(),
            (FastTransform<geom::LayoutPixel, geom::LayoutPixel>::from_offset({3, 4})));
  const LayoutMapping translation{LayoutTransform::translation(5, 6, 0)};
  EXPECT_EQ(translation.into_fast_transform(),
            (FastTransform<geom::LayoutPixel, geom::LayoutPixel>::from_offset({5, 6})));
  // Scaling x by 0 collapses the plane to a line, so no inverse exists. The conversion still
  // succeeds and records that by leaving the inverse empty.
  const LayoutMapping singular{LayoutTransform::scale(0, 1, 1).then(rotation(0, 0, 1, 30))};
  const auto fast = singular.into_fast_transform();
  ASSERT_NE(fast.as_transform(), nullptr);
  EXPECT_EQ(fast.as_transform()->inverse, std::nullopt);
}

// The 60° tilt is still short of edge-on at 90°, so the front shows, while 180° shows the back.
// The root has no parent to be seen from and counts as front.
TEST(ClipScrollTreeTest, VisibleFaceIsBackOnlyWhenTheParentSeesTheReverse) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex flipped = b.reference_frame(kRootScrollNodeIndex, rotation(0, 1, 0, 180));
  const SpatialNodeIndex tilted = b.reference_frame(kRootScrollNodeIndex, rotation(0, 1, 0, 60));
  const SpatialNodeIndex flipped_twice = b.reference_frame(flipped, rotation(0, 1, 0, 180));
  b.update();
  EXPECT_EQ(b.tree.get_local_visible_face(flipped), VisibleFace::Back);
  EXPECT_EQ(b.tree.get_local_visible_face(tilted), VisibleFace::Front);
  // Seen from its own (flipped) parent, the second flip is again the back.
  EXPECT_EQ(b.tree.get_local_visible_face(flipped_twice), VisibleFace::Back);
  EXPECT_EQ(b.tree.get_local_visible_face(kRootScrollNodeIndex), VisibleFace::Front);
  EXPECT_EQ(b.tree.get_local_visible_face(kRootSpatialNodeIndex), VisibleFace::Front);
}

// ---- scrolling ----

TEST(ClipScrollTreeTest, ScrollByIdFindsTheFirstFrameWithTheId) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex first =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 4);
  const SpatialNodeIndex second =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 4);
  const SpatialNodeIndex other_pipeline =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 4, {},
                     api::ScrollSensitivity::ScriptAndInputEvents, kOtherPipeline);

  EXPECT_TRUE(b.tree.scroll_node_with_id({0, 30}, SpatialTreeBuilder::scroll_id(4),
                                         api::ScrollClamping::ToContentBounds));
  // The frame is already at that position, so the repeated request reports that nothing moved. It
  // does not go on to the second frame with the same id.
  EXPECT_FALSE(b.tree.scroll_node_with_id({0, 30}, SpatialTreeBuilder::scroll_id(4),
                                          api::ScrollClamping::ToContentBounds));
  EXPECT_EQ(offset_of(b.tree, first), (LayoutVector{0, -30}));
  EXPECT_EQ(offset_of(b.tree, second), (LayoutVector{0, 0}));
  EXPECT_EQ(offset_of(b.tree, other_pipeline), (LayoutVector{0, 0}));

  // An id that no frame carries changes nothing now.
  EXPECT_FALSE(b.tree.scroll_node_with_id({0, 30}, SpatialTreeBuilder::scroll_id(99),
                                          api::ScrollClamping::ToContentBounds));
  EXPECT_EQ(offset_of(b.tree, second), (LayoutVector{0, 0}));
}

TEST(ClipScrollTreeTest, ScrollFromNodeScrollsTheNearestInputScrollableFrame) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots({{0, 0}, {100, 100}}, {100, 1000});
  const SpatialNodeIndex outer =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 1000});
  const SpatialNodeIndex script_only = b.scroll_frame(
      outer, {{0, 0}, {100, 100}}, {100, 1000}, std::nullopt, {}, api::ScrollSensitivity::Script);
  const SpatialNodeIndex frame = b.reference_frame(script_only, LayoutTransform::identity());
  // It hangs directly below the root reference frame, beside the root scroll frame, so climbing
  // from here meets no scroll frame.
  const SpatialNodeIndex lone =
      b.reference_frame(kRootSpatialNodeIndex, LayoutTransform::identity());

  struct Case {
    const char* name;
    std::optional<SpatialNodeIndex> from;
    SpatialNodeIndex scrolled;
  };
  const Case cases[] = {
      {"from no node", std::nullopt, kRootScrollNodeIndex},
      {"script-only frames are passed over", frame, outer},
      {"from the frame itself", outer, outer},
      {"no scroll frame above", lone, kRootScrollNodeIndex},
  };
  // The cases share one tree and their moves add up: outer and the root scroll frame are both
  // moved twice. The earlier offset is therefore copied before each step, and the 900 px of room
  // keep the moves from being clamped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutVector before = offset_of(b.tree, c.scrolled);
    EXPECT_TRUE(b.tree.scroll_from_node(delta(0, -10), c.from));
    EXPECT_EQ(offset_of(b.tree, c.scrolled), (before + LayoutVector{0, -10}));
  }
  EXPECT_EQ(offset_of(b.tree, script_only), (LayoutVector{0, 0}));

  ClipScrollTree empty;
  // There is not even a root scroll frame to fall back on, so the call reports no change.
  EXPECT_FALSE(empty.scroll_from_node(delta(0, -10), std::nullopt));
}

TEST(ClipScrollTreeTest, ScrollNodeStateReportsOffsetsLessTheExternalOffset) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100});  // no id: not reported
  b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 6, {0, 25});
  b.tree.scroll_node_with_id({0, 40}, SpatialTreeBuilder::scroll_id(6),
                             api::ScrollClamping::ToContentBounds);

  const std::vector<api::ScrollNodeState> states = b.tree.get_scroll_node_state();
  // The builder's root scroll frame carries the id 0, so it is reported too, ahead of the later
  // frame.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].id, SpatialTreeBuilder::scroll_id(0));
  EXPECT_EQ(states[0].scroll_offset, (LayoutVector{0, 0}));
  EXPECT_EQ(states[1].id, SpatialTreeBuilder::scroll_id(6));
  // Offset −40 − 25 for the origin 40, reported less the external 25.
  EXPECT_EQ(states[1].scroll_offset, (LayoutVector{0, -90}));
}

TEST(ClipScrollTreeTest, AsyncZoomingMarksTheFrameAndEverythingBelowIt) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const api::PropertyBindingId id{api::IdNamespace{1}, 9};
  const SpatialNodeIndex plain = b.reference_frame(kRootScrollNodeIndex, LayoutTransform{});
  const SpatialNodeIndex zoomed =
      b.animated_reference_frame(kRootScrollNodeIndex, id, LayoutTransform::identity());
  const SpatialNodeIndex child = b.scroll_frame(zoomed, {{0, 0}, {10, 10}}, {10, 10});

  // The return value says whether something changed: an unknown id gives false, and so does
  // setting a flag that is already set.
  EXPECT_FALSE(b.tree.set_async_zooming(api::PropertyBindingId{api::IdNamespace{1}, 8}, true));
  EXPECT_TRUE(b.tree.set_async_zooming(id, true));
  EXPECT_FALSE(b.tree.set_async_zooming(id, true));
  // Setting the flag touches the frame itself; the update passes it down to the child. The same
  // holds after clearing it, hence the second update below.
  b.update();
  EXPECT_TRUE(b.node(zoomed).is_ancestor_or_self_zooming);
  EXPECT_TRUE(b.node(child).is_ancestor_or_self_zooming);
  EXPECT_FALSE(b.node(plain).is_ancestor_or_self_zooming);

  EXPECT_TRUE(b.tree.set_async_zooming(id, false));
  b.update();
  EXPECT_FALSE(b.node(child).is_ancestor_or_self_zooming);
}

// ---- scene swaps ----

TEST(ClipScrollTreeTest, DrainCarriesScrollStatesByIdTheLaterNodeWinning) {
  SpatialTreeBuilder old_tree = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex first =
      old_tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 5);
  const SpatialNodeIndex second =
      old_tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 5, {0, 3});
  // Both frames share an id, and scrolling by id would reach only the first, so the nodes are
  // scrolled directly.
  old_tree.tree.node(first).scroll(delta(0, -20));
  old_tree.tree.node(second).scroll(delta(0, -60));  // −3 − 60

  CarriedScrollStates carried = old_tree.tree.drain();
  EXPECT_TRUE(old_tree.tree.empty());
  EXPECT_TRUE(old_tree.tree.coord_systems.empty());
  ASSERT_TRUE(carried.scroll_states.contains(SpatialTreeBuilder::scroll_id(5)));
  // The map has one entry per id, and the node visited later overwrites the earlier one: −63
  // remains, not −20.
  EXPECT_EQ(carried.scroll_states.at(SpatialTreeBuilder::scroll_id(5)).offset,
            (LayoutVector{0, -63}));

  // The new frame's external offset is added and the old one taken away: −63 + 10 − 3.
  SpatialTreeBuilder new_tree = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex replacement =
      new_tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 5, {0, 10});
  new_tree.tree.finalize_and_apply_pending_scroll_offsets(std::move(carried));
  EXPECT_EQ(offset_of(new_tree.tree, replacement), (LayoutVector{0, -56}));
  // The old root scroll frame was never scrolled, so its carried state leaves the new one at zero.
  EXPECT_EQ(offset_of(new_tree.tree, kRootScrollNodeIndex), (LayoutVector{0, 0}));
}

TEST(ClipScrollTreeTest, DiscardedPipelinesCarryNothingAtTheNextSwapOnly) {
  auto build = []() {
    SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
    b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 1);
    b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 1, {},
                   api::ScrollSensitivity::ScriptAndInputEvents, kOtherPipeline);
    return b;
  };
  SpatialTreeBuilder b = build();
  b.tree.discard_pipeline_scroll_state(SpatialTreeBuilder::kPipeline);
  CarriedScrollStates carried = b.tree.drain();
  // Three frames have ids: the root scroll frame and one more in the discarded pipeline, and one
  // in the other. The two of the discarded pipeline are dropped.
  EXPECT_EQ(carried.scroll_states.size(), 1u);
  EXPECT_TRUE(carried.scroll_states.contains(SpatialTreeBuilder::scroll_id(1, kOtherPipeline)));

  // The drain cleared the mark: the next scene's nodes in the same tree all carry over.
  EXPECT_TRUE(b.tree.pipelines_to_discard.empty());
  // Putting fresh nodes into the drained tree keeps the tree's own state, so a mark that outlived
  // the drain would show up as missing entries below.
  b.tree.spatial_nodes = std::move(build().tree.spatial_nodes);
  EXPECT_EQ(b.tree.drain().scroll_states.size(), 3u);
}

TEST(ClipScrollTreeTest, ScrollByIdForALaterSceneReachesItsFrameAfterTheSwap) {
  SpatialTreeBuilder first = SpatialTreeBuilder::with_roots();
  // False means no frame moved, not that the request was lost: it is kept under its id and travels
  // with the next drain.
  EXPECT_FALSE(first.tree.scroll_node_with_id({0, 50}, SpatialTreeBuilder::scroll_id(12),
                                              api::ScrollClamping::ToContentBounds));

  // The second scene does not have the frame yet: the request stays pending.
  SpatialTreeBuilder second = SpatialTreeBuilder::with_roots();
  second.tree.finalize_and_apply_pending_scroll_offsets(first.tree.drain());
  EXPECT_EQ(second.tree.pending_scroll_offsets.size(), 1u);

  SpatialTreeBuilder third = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex frame =
      third.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 12);
  third.tree.finalize_and_apply_pending_scroll_offsets(second.tree.drain());
  EXPECT_EQ(offset_of(third.tree, frame), (LayoutVector{0, -50}));
  // An applied request is removed, so it cannot undo a later scroll at the next swap.
  EXPECT_TRUE(third.tree.pending_scroll_offsets.empty());
}

TEST(ClipScrollTreeTest, PendingOffsetsApplyAfterTheCarriedStates) {
  SpatialTreeBuilder old_tree = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex old_frame =
      old_tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 3);
  old_tree.tree.node(old_frame).scroll(delta(0, -20));
  CarriedScrollStates carried = old_tree.tree.drain();
  // Entered by hand, because the old tree has this frame and would have scrolled it at once
  // instead of keeping the request.
  carried.pending_scroll_offsets.insert_or_assign(
      SpatialTreeBuilder::scroll_id(3),
      PendingScrollOffset{{0, 80}, api::ScrollClamping::ToContentBounds});

  SpatialTreeBuilder new_tree = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex frame =
      new_tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {10, 10}}, {10, 100}, 3);
  new_tree.tree.finalize_and_apply_pending_scroll_offsets(std::move(carried));
  // The carried state alone would give −20. Applied last, the requested origin of 80 replaces it,
  // and it lies within the 100 − 10 = 90 that the content allows.
  EXPECT_EQ(offset_of(new_tree.tree, frame), (LayoutVector{0, -80}));
}

}  // namespace
}  // namespace vexil
