/*
 * Checks how a spatial node turns scroll input, sticky margins and animated transforms into
 * offsets and accumulated transforms. Some tests call a lone node or a sticky frame directly and
 * read its offset. The rest build a small tree with SpatialTreeBuilder, scroll it or change a
 * bound property, run update() and read what each node ended up with. The order matters, because
 * the transforms they check are worked out in update() from the state at that moment. Offsets have
 * the opposite sign to scroll origins: an origin of 150 down shows up as an offset of −150.
 */
#include "vexil/src/spatial_node.h"

#include "base/log.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil_api/src/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::LayoutSize;
using geom::LayoutTransform;
using geom::LayoutVector;
using vx_test::SpatialTreeBuilder;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Far wider than any offset the sticky tests produce, so a case that uses it shows the margin rule
// alone, without the clamp.
constexpr api::StickyOffsetRange kWide{-1e6f, 1e6f};

// At the angles used here the matrix has off-diagonal terms, so it cannot be written as a scale
// and an offset and forces a new coordinate system.
LayoutTransform rotation_z(float degrees) {
  return LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(degrees));
}

api::PropertyBindingId binding(uint32_t uid) { return {api::IdNamespace{1}, uid}; }

// Replaces the pending set with this single value and flushes it at once, so the next update() of
// a builder using these properties resolves the binding to it.
void set_transform(SceneProperties& properties, api::PropertyBindingId id,
                   const LayoutTransform& value) {
  properties.replace_pending(api::DynamicProperties{{{id, value}}, {}});
  properties.flush_pending_updates();
}

// ---- sticky offsets ----

struct StickyCase {
  const char* name;
  LayoutRect frame;
  // A side given as {} has no margin and its rule is skipped, which differs from a margin of 0.
  api::StickyMargins margins;
  api::StickyOffsetRange vertical = kWide;
  api::StickyOffsetRange horizontal = kWide;
  // Shift the host had already applied. The frame's position includes it: a frame at y = 40 with a
  // previous shift of 30 belongs at 10.
  LayoutVector previous;
  // Added to the frame's position before it is compared with the viewport, so negative values move
  // the content up or left.
  LayoutVector scroll;
  LayoutVector expected;
};

TEST(StickyFrameTest, OffsetsFollowTheMarginRulesAndTheRangeClamp) {
  // With margins of 10 the limits are 10 for the top and left edges and 200 − 10 = 190 for the
  // bottom and right edges.
  const LayoutRect viewport{{0, 0}, {200, 200}};
  // Fields: name; frame; margins (top, right, bottom, left); vertical and horizontal ranges;
  // previous offset, scroll offset, expected offset.
  // clang-format off
  const StickyCase cases[] = {
      // R.min y = −50 lies above t = 10: held 10 px below the viewport's top edge.
      {"top edge holds", {{0, 100}, {50, 20}}, {10.0f, {}, {}, {}}, kWide, kWide,
       {}, {0, -150}, {0, 60}},
      {"top edge not reached", {{0, 100}, {50, 20}}, {10.0f, {}, {}, {}}, kWide, kWide,
       {}, {0, -50}, {0, 0}},
      // The host already shifted by 30; R.min y = 40 > t: the shift is cancelled, and no more.
      {"previous top shift cancelled", {{0, 40}, {50, 20}}, {10.0f, {}, {}, {}}, kWide, kWide,
       {0, 30}, {}, {0, -30}},
      // Content taller than the viewport: the top rule gives 60 and the bottom rule, which would
      // pull it up, is skipped.
      {"top wins over bottom", {{0, 100}, {50, 300}}, {10.0f, {}, 10.0f, {}}, kWide, kWide,
       {}, {0, -150}, {0, 60}},
      {"bottom edge holds", {{0, 300}, {50, 20}}, {{}, {}, 10.0f, {}}, kWide, kWide,
       {}, {}, {0, -130}},
      {"previous bottom shift undone", {{0, 100}, {50, 20}}, {{}, {}, 10.0f, {}}, kWide, kWide,
       {0, -30}, {}, {0, 30}},
      {"vertical range clamps", {{0, 100}, {50, 20}}, {10.0f, {}, {}, {}}, {0, 25}, kWide,
       {}, {0, -150}, {0, 25}},
      {"left edge holds", {{100, 0}, {20, 50}}, {{}, {}, {}, 10.0f}, kWide, kWide,
       {}, {-150, 0}, {60, 0}},
      {"right edge, horizontal clamp", {{300, 0}, {20, 50}}, {{}, 10.0f, {}, {}}, kWide, {-50, 0},
       {}, {}, {-50, 0}},
      {"no margins", {{0, 100}, {50, 20}}, {}, {0, 25}, {0, 25},
       {5, 5}, {-400, -400}, {0, 0}},
  };
  // clang-format on
  for (const StickyCase& c : cases) {
    SCOPED_TRACE(c.name);
    StickyFrameData sticky{c.frame, c.margins, c.vertical, c.horizontal, c.previous, {}};
    // For "bottom edge holds" the frame ends at 320 and the limit is 190, giving −130. The right
    // edge case also gives −130, which its range cuts to −50. With a previous bottom shift of −30
    // the frame ends at 120, short of 190, so the whole shift is given back as +30. Without
    // margins the result is zero, whatever the ranges and previous offset say.
    EXPECT_EQ(sticky.calculate_sticky_offset(c.scroll, viewport), c.expected);
  }
}

TEST(StickyFrameTest, UpdateAppliesTheOffsetAndHandsItToChildren) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  // The content is 800 taller than the frame, so the scroll to 150 below is not clamped.
  const SpatialNodeIndex scroll =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {200, 200}}, {200, 1000}, 3);
  const SpatialNodeIndex sticky = b.sticky_frame(
      scroll, StickyFrameData{{{0, 100}, {50, 20}}, {10.0f, {}, {}, {}}, kWide, kWide, {}, {}});
  // Its content is exactly as large as its frame, so it cannot scroll, and any offset it shows
  // comes from the sticky parent.
  const SpatialNodeIndex inner = b.scroll_frame(sticky, {{0, 100}, {50, 20}}, {50, 20});
  b.tree.scroll_node_with_id({0, 150}, SpatialTreeBuilder::scroll_id(3),
                             api::ScrollClamping::ToContentBounds);
  b.update();

  EXPECT_EQ(b.node(sticky).as_sticky_frame()->current_offset, (LayoutVector{0, 60}));
  // Scrolled by −150 and pushed back by 60.
  EXPECT_EQ(b.node(sticky).content_transform.offset, (geom::Vector2D<float>{0, -90}));
  // A sticky frame moves as a whole, so its viewport transform carries the same −90 as its
  // content, unlike a scroll frame, where scrolling moves only the content.
  EXPECT_EQ(b.node(sticky).viewport_transform.offset, (geom::Vector2D<float>{0, -90}));
  EXPECT_EQ(b.node(inner).viewport_transform.offset, (geom::Vector2D<float>{0, -90}));
}

TEST(StickyFrameTest, AReferenceFrameBetweenMovesTheViewportIntoItsSpace) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex scroll =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {200, 200}}, {200, 1000}, 3);
  // The origin of 50 lies between the sticky frame and its scroll frame. If it were ignored, the
  // sticky frame would seem to sit at 100 − 150 = −50 and be pushed by 60 instead of 10.
  const SpatialNodeIndex frame = b.reference_frame(scroll, LayoutTransform::identity(), {0, 50});
  const SpatialNodeIndex sticky = b.sticky_frame(
      frame, StickyFrameData{{{0, 100}, {50, 20}}, {10.0f, {}, {}, {}}, kWide, kWide, {}, {}});
  b.tree.scroll_node_with_id({0, 150}, SpatialTreeBuilder::scroll_id(3),
                             api::ScrollClamping::ToContentBounds);
  b.update();
  // On screen the content sits at 50 + 100 − 150 = 0; the margin holds it at 10.
  EXPECT_EQ(b.node(sticky).as_sticky_frame()->current_offset, (LayoutVector{0, 10}));
  EXPECT_EQ(b.tree.get_world_transform(sticky).to_matrix().transform_point2d({0, 100}),
            (geom::WorldPoint{0, 10}));
}

// ---- scrolling a scroll frame ----

SpatialNode scroll_node(LayoutSize content, LayoutVector external = {}) {
  // The viewport is fixed at 100 × 100, so each axis can scroll by the content size minus 100. The
  // node starts at minus the external offset, not at zero.
  return SpatialNode::new_scroll_frame(
      SpatialTreeBuilder::kPipeline, kRootSpatialNodeIndex, std::nullopt, {{0, 0}, {100, 100}},
      content, api::ScrollSensitivity::ScriptAndInputEvents, ScrollFrameKind::Explicit, external);
}

// The node must be a scroll frame, as the pointer is dereferenced unchecked. The reference points
// into the node, so with a temporary node it may be read only within the same full expression.
const ScrollFrameData& data(const SpatialNode& node) { return *node.as_scroll_frame(); }

api::ScrollLocation delta(float x, float y) { return {api::ScrollLocation::Delta{{x, y}}}; }

TEST(ScrollFrameTest, ScrollableSizeIsTheContentBeyondTheViewport) {
  EXPECT_EQ(data(scroll_node({200, 300})).scrollable_size, (LayoutSize{100, 200}));
  // 50 − 100 would be negative; the width is held at 0, so the allowed offsets on an axis never
  // form an inverted range.
  EXPECT_EQ(data(scroll_node({50, 300})).scrollable_size, (LayoutSize{0, 200}));
  // A NaN width yields 0 instead of spreading into the range that later scrolls are clamped to.
  EXPECT_EQ(data(scroll_node({kNaN, 100})).scrollable_size, (LayoutSize{0, 0}));
}

TEST(ScrollFrameTest, ContentSmallerThanTheViewportDoesNotScroll) {
  SpatialNode node = scroll_node({50, 80});
  EXPECT_FALSE(node.scroll(delta(-10, -10)));
  // The origin clamps to (0, 0), which is where the node already is, so the call reports no
  // change.
  EXPECT_FALSE(node.set_scroll_origin({10, 10}, api::ScrollClamping::ToContentBounds));
  EXPECT_EQ(data(node).offset, (LayoutVector{0, 0}));
}

TEST(ScrollFrameTest, DeltaScrollsStayInsideTheScrollableRange) {
  SpatialNode node = scroll_node({200, 300});
  // The content leaves 100 × 200 to scroll, so offsets run from 0 down to (−100, −200). The −500
  // stops at −200 while x takes its full −30.
  EXPECT_TRUE(node.scroll(delta(-30, -500)));
  EXPECT_EQ(data(node).offset, (LayoutVector{-30, -200}));
  EXPECT_TRUE(node.scroll(delta(50, 0)));
  EXPECT_EQ(data(node).offset, (LayoutVector{0, -200}));
  // Both axes already rest on the limit they are pushed against, x at 0 and y at −200. The return
  // value reports movement, not whether a request arrived.
  EXPECT_FALSE(node.scroll(delta(10, -10)));
  // A NaN axis is ignored, the other still scrolls.
  EXPECT_TRUE(node.scroll(delta(kNaN, 20)));
  EXPECT_EQ(data(node).offset, (LayoutVector{0, -180}));
}

TEST(ScrollFrameTest, StartAndEndMoveOnlyTheVerticalOffset) {
  SpatialNode node = scroll_node({200, 300});
  // The x offset of −40 is there to show that Start and End leave it alone.
  node.scroll(delta(-40, -50.4f));
  EXPECT_TRUE(node.scroll({api::ScrollLocation::Start{}}));
  EXPECT_EQ(data(node).offset, (LayoutVector{-40, 0}));
  EXPECT_FALSE(node.scroll({api::ScrollLocation::Start{}}));
  EXPECT_TRUE(node.scroll({api::ScrollLocation::End{}}));
  EXPECT_EQ(data(node).offset, (LayoutVector{-40, -200}));
  EXPECT_FALSE(node.scroll({api::ScrollLocation::End{}}));

  // An offset within half a pixel of the top counts as the start.
  SpatialNode nearly_top = scroll_node({200, 300});
  nearly_top.scroll(delta(0, -0.4f));
  EXPECT_FALSE(nearly_top.scroll({api::ScrollLocation::Start{}}));
}

TEST(ScrollFrameTest, SetScrollOriginClampsOrNotAndSubtractsTheExternalOffset) {
  struct Case {
    const char* name;
    LayoutSize content;
    LayoutVector external;
    geom::LayoutPoint origin;
    api::ScrollClamping clamping;
    bool changed;
    LayoutVector offset;
  };
  // Unclamped, the new offset is minus the origin minus the external offset: origin (−10, 500)
  // gives (10, −500), outside the range on both axes. With clamping, the origin's 500 is first cut
  // to the scrollable 200.
  const Case cases[] = {
      {"clamped to the range",
       {200, 300},
       {},
       {30, 500},
       api::ScrollClamping::ToContentBounds,
       true,
       {-30, -200}},
      {"negative origin clamps to zero",
       {200, 300},
       {},
       {-10, 20},
       api::ScrollClamping::ToContentBounds,
       true,
       {0, -20}},
      {"unclamped", {200, 300}, {}, {-10, 500}, api::ScrollClamping::NoClamping, true, {10, -500}},
      // Starts at (0, −50); origin (0, 0) unclamped is (0, 0) − (0, 50): no change.
      {"external offset",
       {200, 300},
       {0, 50},
       {0, 0},
       api::ScrollClamping::NoClamping,
       false,
       {0, -50}},
      {"NaN keeps its axis",
       {200, 300},
       {},
       {kNaN, 40},
       api::ScrollClamping::ToContentBounds,
       true,
       {0, -40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each row, since the expected change is measured from the starting offset.
    SpatialNode node = scroll_node(c.content, c.external);
    EXPECT_EQ(node.set_scroll_origin(c.origin, c.clamping), c.changed);
    EXPECT_EQ(data(node).offset, c.offset);
  }
}

TEST(ScrollFrameTest, ScrollingANonScrollNodeReportsNoChange) {
  SpatialNode frame = SpatialNode::new_reference_frame(
      std::nullopt, api::TransformStyle::Flat,
      api::PropertyBinding<LayoutTransform>::plain(LayoutTransform::identity()),
      api::ReferenceFrameKind{}, {}, SpatialTreeBuilder::kPipeline);
  // Must exist before the calls below, or their message would not be captured.
  log::CaptureSink sink;
  EXPECT_FALSE(frame.scroll(delta(0, -10)));
  EXPECT_FALSE(frame.set_scroll_origin({0, 10}, api::ScrollClamping::NoClamping));
  // The two refused calls leave exactly one message between them; the comparison is against the
  // whole list, so an extra one fails too.
  EXPECT_EQ(sink.messages("vexil::spatial_node"),
            std::vector<std::string>{"Tried to scroll a non-scroll node."});
}

TEST(ScrollFrameTest, OldScrollStateKeepsThePositionTheHostSeesUnclamped) {
  // Starts at (0, −20) because of its external offset, which is why a delta of −80 ends at −100.
  SpatialNode old_node = scroll_node({200, 300}, {0, 20});
  old_node.scroll(delta(0, -80));  // offset (0, −100)
  SpatialNode new_node = scroll_node({100, 120}, {0, 50});
  new_node.apply_old_scrolling_state(data(old_node));
  // −100 + 50 − 20; beyond the new scrollable height of 20.
  EXPECT_EQ(data(new_node).offset, (LayoutVector{0, -70}));
}

// ---- per-frame update ----

TEST(SpatialNodeUpdateTest, OnlyTransformsThatAreNotScaleAndTranslationStartACoordinateSystem) {
  struct Case {
    const char* name;
    LayoutTransform transform;
    bool new_system;
  };
  // The mirror row has no rotation or skew, yet a negative scale still counts as more than scale
  // and translation.
  const Case cases[] = {
      {"scale and translation",
       LayoutTransform::scale(2, 3, 1).post_translate(geom::LayoutVector{5, 7}), false},
      {"rotation", rotation_z(30), true},
      {"perspective", LayoutTransform::perspective(500), true},
      {"mirror", LayoutTransform::scale(-1, 1, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
    const SpatialNodeIndex frame = b.reference_frame(kRootScrollNodeIndex, c.transform);
    // Adds no transform of its own, so its coordinate system and transform kind are inherited from
    // the frame above.
    const SpatialNodeIndex child = b.scroll_frame(frame, {{0, 0}, {10, 10}}, {10, 10});
    b.update();
    // The root system has id 0 and the first new one gets 1. Ids double as indexes into
    // coord_systems, so its size grows with them.
    const CoordinateSystemId expected{c.new_system ? 1u : 0u};
    EXPECT_EQ(b.node(frame).coordinate_system_id, expected);
    EXPECT_EQ(b.node(child).coordinate_system_id, expected);
    EXPECT_EQ(b.node(child).transform_kind,
              c.new_system ? TransformKind::Complex : TransformKind::AxisAligned);
    EXPECT_EQ(b.tree.coord_systems.size(), c.new_system ? 2u : 1u);
  }
}

TEST(SpatialNodeUpdateTest, Preserve3DContextsShareASystemUntilAFlatFrame) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const auto preserve = api::TransformStyle::Preserve3D;
  // The transform is the identity, so it is the preserve-3D style alone that opens system 1 here.
  const SpatialNodeIndex context =
      b.reference_frame(kRootScrollNodeIndex, LayoutTransform::identity(), {}, preserve);
  const SpatialNodeIndex flat_child = b.reference_frame(context, LayoutTransform::identity());
  // Joins its parent's system 1 instead of opening one, so its scale of 2 stays readable as a
  // scale-offset within that system.
  const SpatialNodeIndex preserve_child =
      b.reference_frame(context, LayoutTransform::scale(2, 2, 1), {}, preserve);
  b.update();

  EXPECT_EQ(b.node(context).coordinate_system_id, CoordinateSystemId{1});
  EXPECT_EQ(b.node(flat_child).coordinate_system_id, CoordinateSystemId{2});
  EXPECT_EQ(b.node(preserve_child).coordinate_system_id, CoordinateSystemId{1});
  EXPECT_EQ(b.node(preserve_child).content_transform.scale, (geom::Vector2D<float>{2, 2}));
  // A preserve-3D context does not flatten what it carries; a flat frame does.
  EXPECT_FALSE(b.tree.coord_systems[1].should_flatten);
  EXPECT_TRUE(b.tree.coord_systems[2].should_flatten);
}

TEST(SpatialNodeUpdateTest, ASingularWorldTransformStaysNonInvertibleForTheScene) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  const api::PropertyBindingId id = binding(4);
  const SpatialNodeIndex frame =
      b.animated_reference_frame(kRootScrollNodeIndex, id, rotation_z(10));
  const SpatialNodeIndex child = b.scroll_frame(frame, {{0, 0}, {10, 10}}, {10, 10});
  b.update();
  EXPECT_TRUE(b.node(frame).invertible);

  // A rotation squashed flat in y: no scale-offset, determinant 0.
  set_transform(b.properties, id, rotation_z(10).post_scale(1, 0, 1));
  b.update();
  EXPECT_FALSE(b.node(frame).invertible);
  EXPECT_FALSE(b.node(child).invertible);
  // Below a non-invertible node no useful mapping is accumulated; the child's transform falls back
  // to the identity.
  EXPECT_EQ(b.node(child).content_transform, ScaleOffset::identity());

  set_transform(b.properties, id, rotation_z(10));
  b.update();
  // The matrix is invertible again, but the flag does not recover: once cleared, it stays false
  // through later updates of this tree, for the child as well.
  EXPECT_FALSE(b.node(frame).invertible);
  EXPECT_FALSE(b.node(child).invertible);
}

TEST(SpatialNodeUpdateTest, ScrollOffsetsSnapToDevicePixelsPerAxis) {
  struct Case {
    float device_scale;
    float scale_x;
    // Measured in the root's space, so the snapped scroll is multiplied by the frame's scale:
    // −10.25 × 4 = −41. At device scale 2 the step is half a pixel: floor(−10.3 × 2 + 0.5) / 2 =
    // −10.5.
    geom::Vector2D<float> expected_offset;
  };
  // Scroll offset (−10.3, −10.3) under a frame of scale (scale_x, 1).
  const Case cases[] = {
      {1.0f, 1.0f, {-10, -10}},
      {2.0f, 1.0f, {-10.5f, -10.5f}},
      // floor(−10.3 × 4 + 0.5) / 4 = −10.25 in x (scale 4 at device scale 1).
      {1.0f, 4.0f, {-41, -10}},
      // A zero scale leaves the axis unsnapped instead of dividing by zero.
      {1.0f, 0.0f, {0, -10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale_x);
    SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
    const SpatialNodeIndex frame =
        b.reference_frame(kRootScrollNodeIndex, LayoutTransform::scale(c.scale_x, 1, 1));
    // The scrollable range is 90 on each axis, so 10.3 passes the clamp and only snapping alters
    // it.
    const SpatialNodeIndex scroll =
        b.scroll_frame(frame, {{0, 0}, {10, 10}}, {100, 100}, /*external_id=*/8);
    b.tree.scroll_node_with_id({10.3f, 10.3f}, SpatialTreeBuilder::scroll_id(8),
                               api::ScrollClamping::ToContentBounds);
    b.update({}, c.device_scale);
    EXPECT_EQ(b.node(scroll).content_transform.offset, c.expected_offset);
    // Scrolling shifts what is inside the frame, not the frame itself, so the viewport transform
    // stays at zero.
    EXPECT_EQ(b.node(scroll).viewport_transform.offset, (geom::Vector2D<float>{0, 0}));
  }
}

TEST(SpatialNodeUpdateTest, ScrollRelativeFrameAppliesItsTransformAboutTheScrollPosition) {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots({{0, 0}, {100, 100}}, {100, 100});
  const SpatialNodeIndex scroll =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 1000}, 7);
  b.tree.scroll_node_with_id({0, 100}, SpatialTreeBuilder::scroll_id(7),
                             api::ScrollClamping::ToContentBounds);
  // Both frames share the parent and the scale of 2 and differ only in kind, so any difference in
  // their results comes from the kind.
  auto add_frame = [&](api::ReferenceFrameKind kind) {
    return b.tree.add_spatial_node(SpatialNode::new_reference_frame(
        scroll, api::TransformStyle::Flat,
        api::PropertyBinding<LayoutTransform>::plain(LayoutTransform::scale(2, 2, 1)), kind, {},
        SpatialTreeBuilder::kPipeline));
  };
  // Relative to the root scroll frame: the walk from the parent counts frame 7's scroll (−100).
  const SpatialNodeIndex relative = add_frame(api::ReferenceFrameKind{
      api::ReferenceFrameKind::ScrollRelative{SpatialTreeBuilder::scroll_id(0)}});
  const SpatialNodeIndex plain = add_frame(api::ReferenceFrameKind{});
  b.update();

  // (p − 100)·2 + 100 for the scroll position, then the accumulated scroll −100.
  EXPECT_EQ(b.node(relative).content_transform.map_point(geom::LayoutPoint{0, 0}),
            (geom::LayoutPoint{0, -200}));
  // Scaled about its own origin, the point stays at 0 × 2 = 0, and only the parent's scroll of
  // −100 moves it.
  EXPECT_EQ(b.node(plain).content_transform.map_point(geom::LayoutPoint{0, 0}),
            (geom::LayoutPoint{0, -100}));
}

}  // namespace
}  // namespace vexil
