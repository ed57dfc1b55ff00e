/*
 * Turns clip keys into clip nodes and checks what the nodes hold, how hit testing sees them and
 * how they judge a rectangle to be clipped. A key pairs a kind with a spatial node index;
 * ClipNode::from converts it to layout pixels and, for a box shadow, also works out the mask that
 * gets blurred. The clip result tests skip the node and question a ClipItemKind directly, first
 * with a rectangle in the clip's own space, then through a transform into world space. Accept
 * means the clip leaves the rectangle whole, Reject that nothing of it remains, Partial that
 * neither was established.
 */
#include "vexil/src/clip_node.h"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace vexil {
namespace {

constexpr SpatialNodeIndex kNode{3};

// A wrong kind is reported by EXPECT_NE, which does not stop the test, so a static default value
// stands in and the caller's further reads stay valid. Otherwise the reference points into the
// node, which has to outlive it.
template <typename T>
const T& kind_of(const ClipNode& node) {
  const T* kind = std::get_if<T>(&node.item.kind.value);
  EXPECT_NE(kind, nullptr);
  static const T none{};
  return kind ? *kind : none;
}

TEST(ClipNodeTest, KeysBecomeNodesInLayoutPixels) {
  const geom::LayoutRect rect{{1.5f, 2}, {30, 40}};
  const ClipNode rectangle =
      ClipNode::from({ClipItemKeyKind::rectangle(rect, api::ClipMode::ClipOut), kNode});
  EXPECT_EQ(rectangle.item.spatial_node_index, kNode);
  // The rect comes back exactly, including the fractional 1.5, so plain equality is enough here;
  // the radii further down are rounded on the way.
  EXPECT_EQ(kind_of<ClipItemKind::Rectangle>(rectangle).rect, rect);
  EXPECT_EQ(kind_of<ClipItemKind::Rectangle>(rectangle).mode, api::ClipMode::ClipOut);
  EXPECT_FALSE(rectangle.gpu_cache_handle.location);

  // Radii go through sixtieths of a pixel.
  api::BorderRadius radii = api::BorderRadius::uniform(5);
  // 2.51 · 60 = 150.6 rounds to 151 sixtieths, so the width returns as about 2.5167. Whole pixels
  // survive unchanged: 5 becomes 300 sixtieths and then 5 again, which is why the bottom right
  // corner can be compared exactly.
  radii.top_left = {2.51f, 7};
  const ClipNode rounded =
      ClipNode::from({ClipItemKeyKind::rounded_rect(rect, radii, api::ClipMode::Clip), kNode});
  const auto& r = kind_of<ClipItemKind::RoundedRectangle>(rounded);
  EXPECT_EQ(r.rect, rect);
  EXPECT_FLOAT_EQ(r.radius.top_left.width, 151.0f / 60.0f);
  EXPECT_EQ(r.radius.bottom_right, (geom::LayoutSize{5, 5}));

  const api::ImageKey image{api::IdNamespace{4}, 9};
  const ClipNode mask = ClipNode::from({ClipItemKeyKind::image_mask({image, rect, true}), kNode});
  EXPECT_EQ(kind_of<ClipItemKind::Image>(mask).image, image);
  EXPECT_EQ(kind_of<ClipItemKind::Image>(mask).rect, rect);
  EXPECT_TRUE(kind_of<ClipItemKind::Image>(mask).repeat);
}

// The blur region is three times the blur radius, here 15, and it surrounds the shadow on both
// sides: 10 + 2 · 15 = 40 in each direction. The shadow is too small for a stretched middle, so
// its full size goes into the mask.
TEST(ClipNodeTest, ASmallBlurredShadowIsDrawnSimplyIntoAMaskOfItsSizePlusTheBlurRegion) {
  const ClipNode node =
      ClipNode::from({ClipItemKeyKind::box_shadow({0.25f, 0}, {10, 10}, {}, {{3, 4}, {50, 60}}, 5,
                                                  api::BoxShadowClipMode::Inset),
                      kNode});
  const BoxShadowClipSource& s = kind_of<ClipItemKind::BoxShadow>(node).source;
  EXPECT_EQ(s.stretch_mode_x, StretchMode::Simple);
  EXPECT_EQ(s.stretch_mode_y, StretchMode::Simple);
  EXPECT_EQ(s.shadow_rect_alloc_size, (geom::LayoutSize{40, 40}));
  // Equal sizes mean that no downscaling took place; the two differ once a mask is too large.
  EXPECT_EQ(s.original_alloc_size, s.shadow_rect_alloc_size);
  // This rect is relative to the mask, not to the page: the blur region of 15 moves it in from the
  // mask's corner, and the fraction 0.25 of the shadow's position is kept so that the blurred edge
  // falls at the same subpixel place.
  EXPECT_EQ(s.minimal_shadow_rect, (geom::LayoutRect{{15.25f, 15}, {10, 10}}));
  // Unlike the minimal rect, this one keeps the position and size given in the key.
  EXPECT_EQ(s.prim_shadow_rect, (geom::LayoutRect{{3, 4}, {50, 60}}));
  EXPECT_EQ(s.blur_radius, 5.0f);
  EXPECT_EQ(s.clip_mode, api::BoxShadowClipMode::Inset);
  // Building the node does not request the blurred mask, so both the key and the handle start out
  // empty.
  EXPECT_FALSE(s.cache_key);
  EXPECT_FALSE(s.cache_handle);
}

// Along a stretched axis the mask holds two of the widest corner plus one blur region. The other
// axis keeps its real length, so the two modes are chosen independently.
TEST(ClipNodeTest, ALargeShadowStretchesItsMiddleAndKeepsOnlyWhatTheCornersAndBlurNeed) {
  // Blur 2 (region 6), corners of 10 and 12 wide after the overlap fit, a fractional width.
  api::BorderRadius radii = api::BorderRadius::uniform(10);
  radii.top_right = {12, 3};
  const BoxShadowClipSource s = compute_box_shadow_parameters(
      {0, 0}, {300.5f, 20}, radii, {{0, 0}, {300, 20}}, 2, api::BoxShadowClipMode::Outset);
  EXPECT_EQ(s.stretch_mode_x, StretchMode::Stretch);
  EXPECT_EQ(s.stretch_mode_y, StretchMode::Simple);  // 2·10 + 6 = 26 > 20
  // The radii along the 20 px sides (10 + 10) already fit.
  EXPECT_EQ(s.shadow_radius.top_right, (geom::LayoutSize{12, 3}));
  // 2 · 12 + 6 = 30 is well below 300.5, so x can stretch. The 0.5 is the fraction of the original
  // width, kept so that the far edge has the same subpixel coverage as in the full shadow.
  EXPECT_FLOAT_EQ(s.minimal_shadow_rect.size.width, 2 * 12 + 6 + 0.5f);
  EXPECT_EQ(s.minimal_shadow_rect.size.height, 20);
  // The width 30.5 plus 6 on both sides gives 42.5, and the mask needs whole pixels, so it becomes
  // 43. The height is 20 + 12 = 32.
  EXPECT_EQ(s.shadow_rect_alloc_size, (geom::LayoutSize{31 + 12, 20 + 12}));
}

TEST(ClipNodeTest, AShadowWhoseMaskWouldPassTwoThousandPixelsIsMadeAtAReducedScale) {
  // Blur 400 (region 1200) on a 1696 px wide shadow: a 4096 px wide mask, so half scale.
  const ClipNode node = ClipNode::from(
      {ClipItemKeyKind::box_shadow({0.5f, 0}, {1696, 10}, api::BorderRadius::uniform(4),
                                   {{0, 0}, {1700, 10}}, 400, api::BoxShadowClipMode::Outset),
       kNode});
  const BoxShadowClipSource& s = kind_of<ClipItemKind::BoxShadow>(node).source;
  // The unscaled size: 1696 + 2 · 1200 = 4096 wide and 10 + 2 · 1200 = 2410 high.
  EXPECT_EQ(s.original_alloc_size, (geom::LayoutSize{4096, 2410}));
  // One factor serves both axes, 2048 / 4096 = 0.5, so the shadow keeps its proportions.
  // Everything measured in mask pixels must shrink along with it: the blur radius from 400 to 200,
  // the corners from 4 to 2, and the origin from (1200.5, 1200) to (600.25, 600).
  EXPECT_EQ(s.shadow_rect_alloc_size, (geom::LayoutSize{2048, 1205}));
  EXPECT_EQ(s.blur_radius, 200.0f);
  EXPECT_EQ(s.minimal_shadow_rect.origin, (geom::LayoutPoint{600.25f, 600}));
  EXPECT_EQ(s.shadow_radius.top_left, (geom::LayoutSize{2, 2}));
  // The area to be drawn stays at full scale, because only the mask is made smaller.
  EXPECT_EQ(s.prim_shadow_rect, (geom::LayoutRect{{0, 0}, {1700, 10}}));
}

// A mask's image is not consulted in hit testing, so a point anywhere in its rect counts as
// inside. The ClipOut entries check that the mode is passed on and not replaced by Clip, which is
// what an image mask gets.
TEST(ClipNodeTest, HitTestingSeesImageMasksAsTheirRectangleAndBoxShadowsAsNothing) {
  const geom::LayoutRect rect{{1, 2}, {30, 40}};
  const api::BorderRadius radii = api::BorderRadius::uniform(4);
  const struct {
    ClipItemKeyKind key;
    HitTestRegion region;
  } cases[] = {
      {ClipItemKeyKind::rectangle(rect, api::ClipMode::ClipOut),
       {HitTestRegion::Rectangle{rect, api::ClipMode::ClipOut}}},
      {ClipItemKeyKind::rounded_rect(rect, radii, api::ClipMode::ClipOut),
       {HitTestRegion::RoundedRectangle{rect, radii, api::ClipMode::ClipOut}}},
      {ClipItemKeyKind::image_mask({api::ImageKey{}, rect, false}),
       {HitTestRegion::Rectangle{rect, api::ClipMode::Clip}}},
      {ClipItemKeyKind::box_shadow({0, 0}, {10, 10}, radii, rect, 1, api::BoxShadowClipMode::Inset),
       {HitTestRegion::Invalid{}}},
  };
  for (const auto& c : cases) {
    // The variant index in the message tells which kind of key failed.
    EXPECT_EQ(hit_test_region(ClipNode::from({c.key, kNode})), c.region) << c.key.value.index();
  }
}

// ---- clip results ----

using Kind = ClipItemKind;
using api::ClipMode;

TEST(ClipResultTest, EachKindAcceptsRejectsOrCutsARectInItsSpace) {
  // The clip covers 10 to 110 on both axes. With corners of 10 its inner rect runs from 20 to 100,
  // so the rect at 30 to 50 fits while the one starting at 12 does not.
  const geom::LayoutRect clip{{10, 10}, {100, 100}};
  const geom::LayoutRect inside{{30, 30}, {20, 20}};
  const geom::LayoutRect near_corner{{12, 12}, {10, 10}};  // inside the rect, not the inner rect
  const geom::LayoutRect straddling{{0, 0}, {20, 20}};
  // It starts at x = 110, where the clip ends. Sharing an edge without any area counts as a miss.
  const geom::LayoutRect touching{{110, 10}, {10, 10}};
  const geom::LayoutRect far{{500, 500}, {10, 10}};
  // A rect without area still counts as contained when its position lies inside the clip. That
  // holds only where there is something to be contained in: corners of 60 need 120 on a side of
  // 100, so that case has no inner rect and ends as Partial.
  const geom::LayoutRect empty{{50, 50}, {0, 0}};
  const api::BorderRadius r10 = api::BorderRadius::uniform(10);
  // Corners too large to leave an inner rect.
  const api::BorderRadius r60 = api::BorderRadius::uniform(60);
  const api::ImageKey image{api::IdNamespace{1}, 2};
  // ClipOut swaps the two certain answers and leaves Partial as it is. A repeating image reaches
  // beyond its own rect, so a distant rect cannot be rejected, unless the tile has a zero side and
  // therefore covers nothing.
  const struct {
    const char* name;
    Kind kind;
    geom::LayoutRect rect;
    ClipResult expected;
  } cases[] = {
      {"rect inside", {Kind::Rectangle{clip, ClipMode::Clip}}, inside, ClipResult::Accept},
      {"rect straddling", {Kind::Rectangle{clip, ClipMode::Clip}}, straddling, ClipResult::Partial},
      {"rect touching", {Kind::Rectangle{clip, ClipMode::Clip}}, touching, ClipResult::Reject},
      {"rect empty", {Kind::Rectangle{clip, ClipMode::Clip}}, empty, ClipResult::Accept},
      {"out inside", {Kind::Rectangle{clip, ClipMode::ClipOut}}, inside, ClipResult::Reject},
      {"out straddling",
       {Kind::Rectangle{clip, ClipMode::ClipOut}},
       straddling,
       ClipResult::Partial},
      {"out far", {Kind::Rectangle{clip, ClipMode::ClipOut}}, far, ClipResult::Accept},
      {"round inside",
       {Kind::RoundedRectangle{clip, r10, ClipMode::Clip}},
       inside,
       ClipResult::Accept},
      {"round near corner",
       {Kind::RoundedRectangle{clip, r10, ClipMode::Clip}},
       near_corner,
       ClipResult::Partial},
      {"round far", {Kind::RoundedRectangle{clip, r10, ClipMode::Clip}}, far, ClipResult::Reject},
      {"round out inside",
       {Kind::RoundedRectangle{clip, r10, ClipMode::ClipOut}},
       inside,
       ClipResult::Reject},
      {"round out far",
       {Kind::RoundedRectangle{clip, r10, ClipMode::ClipOut}},
       far,
       ClipResult::Accept},
      {"round without inner, empty",
       {Kind::RoundedRectangle{clip, r60, ClipMode::Clip}},
       empty,
       ClipResult::Partial},
      {"image straddling", {Kind::Image{image, clip, false}}, straddling, ClipResult::Partial},
      {"image far", {Kind::Image{image, clip, false}}, far, ClipResult::Reject},
      {"repeating image far", {Kind::Image{image, clip, true}}, far, ClipResult::Partial},
      {"repeating image of no size",
       {Kind::Image{image, {{10, 10}, {0, 5}}, true}},
       inside,
       ClipResult::Reject},
      {"box shadow far", {Kind::BoxShadow{}}, far, ClipResult::Partial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.get_clip_result(c.rect), c.expected) << c.name;
  }
}

// The larger corner on a side decides its inset. Left takes 10.5 and rounds up to 11, right takes
// 6 and ends at 94; top takes 7.5 and rounds up to 8, bottom takes 20.2 and 29.8 rounds down to
// 29. Rounding towards the middle keeps the result clear of the curves, and the rect's origin (1,
// 2) is added at the end.
TEST(ClipResultTest, InnerRectOfARoundedRectKeepsWholePixelsClearOfEveryCorner) {
  api::BorderRadius radii;
  radii.top_left = {10.5f, 5};
  radii.bottom_left = {3, 20.2f};
  radii.top_right = {4, 7.5f};
  radii.bottom_right = {6, 2};
  EXPECT_EQ(rounded_rect_inner_rect({{1, 2}, {100, 50}}, radii),
            (geom::LayoutRect{{12, 10}, {83, 21}}));  // x 11..94, y 8..29
  // A NaN radius gives way to the other corner on its side.
  radii.top_left.width = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(rounded_rect_inner_rect({{0, 0}, {100, 50}}, radii)->origin.x, 3);
  // Two corners of 51 need 102, more than the width of 100, so there is no inner rect at all.
  EXPECT_FALSE(rounded_rect_inner_rect({{0, 0}, {100, 50}}, api::BorderRadius::uniform(51)));
}

// The turn comes first, about the layout origin, and the move into world space second; the other
// way round, the translation would be rotated too.
geom::LayoutToWorldTransform rotated_at(float degrees, float x, float y) {
  return geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(degrees))
      .then(geom::SpaceTransform<geom::LayoutPixel, geom::WorldPixel>::translation(x, y, 0));
}

TEST(ClipResultTest, ClipsInAnotherSystemAcceptOnlyWhatLiesInsideTheirProjectedInnerRect) {
  const geom::WorldRect world{{0, 0}, {1000, 1000}};
  // A 100 × 100 square centred on its origin, turned by 30° and placed at (500, 500): its sorted
  // corners put the middle two at ±18.3 on each axis.
  const geom::LayoutRect square{{-50, -50}, {100, 100}};
  // The corners land 18.3 and 68.3 from the centre, so the inner rect spans about 481.7 to 518.3
  // and the bounds about 431.7 to 568.3. The rect at 490 to 510 fits inside, the one at 470 to 490
  // crosses the inner edge, and the one at 800 misses the bounds.
  const geom::LayoutToWorldTransform t = rotated_at(30, 500, 500);
  const geom::WorldRect centre{{490, 490}, {20, 20}};
  const geom::WorldRect off_centre{{470, 470}, {20, 20}};  // inside the square, not the inner rect
  const geom::WorldRect far{{800, 800}, {20, 20}};
  const geom::WorldRect off_screen{{2000, 2000}, {20, 20}};
  const api::ImageKey image{api::IdNamespace{1}, 2};
  // Through a transform, missing the clip does not turn into Accept for ClipOut; it stays Partial,
  // which costs a mask but loses nothing. A rect outside the world rect is rejected whatever the
  // mode.
  const struct {
    const char* name;
    Kind kind;
    geom::WorldRect prim;
    ClipResult expected;
  } cases[] = {
      {"centre", {Kind::Rectangle{square, ClipMode::Clip}}, centre, ClipResult::Accept},
      {"centre, clip out",
       {Kind::Rectangle{square, ClipMode::ClipOut}},
       centre,
       ClipResult::Reject},
      {"off centre", {Kind::Rectangle{square, ClipMode::Clip}}, off_centre, ClipResult::Partial},
      {"off centre, clip out",
       {Kind::Rectangle{square, ClipMode::ClipOut}},
       off_centre,
       ClipResult::Partial},
      {"far", {Kind::Rectangle{square, ClipMode::Clip}}, far, ClipResult::Reject},
      {"far, clip out", {Kind::Rectangle{square, ClipMode::ClipOut}}, far, ClipResult::Partial},
      {"off screen", {Kind::Rectangle{square, ClipMode::ClipOut}}, off_screen, ClipResult::Reject},
      {"round centre",
       {Kind::RoundedRectangle{square, api::BorderRadius::uniform(5), ClipMode::Clip}},
       centre,
       ClipResult::Accept},
      {"image centre", {Kind::Image{image, square, false}}, centre, ClipResult::Partial},
      {"image far", {Kind::Image{image, square, false}}, far, ClipResult::Reject},
      {"repeating image far", {Kind::Image{image, square, true}}, far, ClipResult::Partial},
      {"box shadow far", {Kind::BoxShadow{}}, far, ClipResult::Partial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.get_clip_result_with_transform(t, c.prim, world), c.expected) << c.name;
  }
}

// When part of the clip has no usable projection, containment cannot be shown, so Accept is out of
// reach. A miss can still be shown from the part in front.
TEST(ClipResultTest, ClipsReachingBehindTheViewerAreOnlyRejectedWhenTheirProjectionMisses) {
  const geom::WorldRect world{{-1000, -1000}, {2000, 2000}};
  const Kind clip{Kind::Rectangle{{{0, 0}, {100, 100}}, ClipMode::Clip}};
  const Kind clip_out{Kind::Rectangle{{{0, 0}, {100, 100}}, ClipMode::ClipOut}};
  const geom::WorldRect inside{{10, 10}, {20, 20}};
  const geom::WorldRect left_of_it{{-500, 10}, {20, 20}};

  // Every corner behind the viewer: nothing can be told.
  geom::LayoutToWorldTransform behind;
  // With the rest of the matrix the identity, w is −1 for all points of the plane.
  behind.m44 = -1;
  EXPECT_EQ(clip.get_clip_result_with_transform(behind, inside, world), ClipResult::Partial);
  EXPECT_EQ(clip_out.get_clip_result_with_transform(behind, inside, world), ClipResult::Partial);

  // w = 1 − x / 100 reaches 0 at the right edge; what lies in front projects to x ≥ 0.
  geom::LayoutToWorldTransform tilted;
  tilted.m14 = -0.01f;
  EXPECT_EQ(clip.get_clip_result_with_transform(tilted, inside, world), ClipResult::Partial);
  // The visible part projects to x / (1 − x / 100): 0 stays at 0, 50 goes to 100, and the values
  // grow without limit towards the right edge. A rect from −500 to −480 therefore cannot meet it.
  EXPECT_EQ(clip.get_clip_result_with_transform(tilted, left_of_it, world), ClipResult::Reject);
  EXPECT_EQ(clip_out.get_clip_result_with_transform(tilted, left_of_it, world),
            ClipResult::Partial);
}

}  // namespace
}  // namespace vexil
