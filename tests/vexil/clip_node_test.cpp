#include "vexil/src/clip_node.h"

#include <gtest/gtest.h>

#include <variant>

namespace vexil {
namespace {

constexpr SpatialNodeIndex kNode{3};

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
  EXPECT_EQ(kind_of<ClipItemKind::Rectangle>(rectangle).rect, rect);
  EXPECT_EQ(kind_of<ClipItemKind::Rectangle>(rectangle).mode, api::ClipMode::ClipOut);
  EXPECT_FALSE(rectangle.gpu_cache_handle.location);

  // Radii go through sixtieths of a pixel.
  api::BorderRadius radii = api::BorderRadius::uniform(5);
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

TEST(ClipNodeTest, ASmallBlurredShadowIsDrawnSimplyIntoAMaskOfItsSizePlusTheBlurRegion) {
  const ClipNode node =
      ClipNode::from({ClipItemKeyKind::box_shadow({0.25f, 0}, {10, 10}, {}, {{3, 4}, {50, 60}}, 5,
                                                  api::BoxShadowClipMode::Inset),
                      kNode});
  const BoxShadowClipSource& s = kind_of<ClipItemKind::BoxShadow>(node).source;
  EXPECT_EQ(s.stretch_mode_x, StretchMode::Simple);
  EXPECT_EQ(s.stretch_mode_y, StretchMode::Simple);
  EXPECT_EQ(s.shadow_rect_alloc_size, (geom::LayoutSize{40, 40}));
  EXPECT_EQ(s.original_alloc_size, s.shadow_rect_alloc_size);
  EXPECT_EQ(s.minimal_shadow_rect, (geom::LayoutRect{{15.25f, 15}, {10, 10}}));
  EXPECT_EQ(s.prim_shadow_rect, (geom::LayoutRect{{3, 4}, {50, 60}}));
  EXPECT_EQ(s.blur_radius, 5.0f);
  EXPECT_EQ(s.clip_mode, api::BoxShadowClipMode::Inset);
  EXPECT_FALSE(s.cache_key);
  EXPECT_FALSE(s.cache_handle);
}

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
  EXPECT_FLOAT_EQ(s.minimal_shadow_rect.size.width, 2 * 12 + 6 + 0.5f);
  EXPECT_EQ(s.minimal_shadow_rect.size.height, 20);
  EXPECT_EQ(s.shadow_rect_alloc_size, (geom::LayoutSize{31 + 12, 20 + 12}));
}

TEST(ClipNodeTest, AShadowWhoseMaskWouldPassTwoThousandPixelsIsMadeAtAReducedScale) {
  // Blur 400 (region 1200) on a 1696 px wide shadow: a 4096 px wide mask, so half scale.
  const ClipNode node = ClipNode::from(
      {ClipItemKeyKind::box_shadow({0.5f, 0}, {1696, 10}, api::BorderRadius::uniform(4),
                                   {{0, 0}, {1700, 10}}, 400, api::BoxShadowClipMode::Outset),
       kNode});
  const BoxShadowClipSource& s = kind_of<ClipItemKind::BoxShadow>(node).source;
  EXPECT_EQ(s.original_alloc_size, (geom::LayoutSize{4096, 2410}));
  EXPECT_EQ(s.shadow_rect_alloc_size, (geom::LayoutSize{2048, 1205}));
  EXPECT_EQ(s.blur_radius, 200.0f);
  EXPECT_EQ(s.minimal_shadow_rect.origin, (geom::LayoutPoint{600.25f, 600}));
  EXPECT_EQ(s.shadow_radius.top_left, (geom::LayoutSize{2, 2}));
  EXPECT_EQ(s.prim_shadow_rect, (geom::LayoutRect{{0, 0}, {1700, 10}}));
}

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
    EXPECT_EQ(hit_test_region(ClipNode::from({c.key, kNode})), c.region) << c.key.value.index();
  }
}

}  // namespace
}  // namespace vexil
