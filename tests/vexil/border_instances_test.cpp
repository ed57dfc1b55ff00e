/*
 * Checks how a border segment key, a task size, a border and a device scale become the instance
 * records that draw one segment. Tests build a key with corner_key or edge_key, pass it to
 * build_border_instances and read back the packed flags, colours and clip parameters. Key sizes
 * are layout lengths in app units, while the expected records are in device pixels, so a scale of
 * 2 doubles them. The arc helpers are tested apart because the dashed corner's expected points
 * rest on the same relation of arc to angle.
 */
#include "vexil/src/border_instances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "base/log.h"
#include "vexil/src/device/vertex_layouts.h"

namespace vexil {
namespace {

using api::BorderStyle;
using K = BorderSegmentKind;

constexpr float kPi = std::numbers::pi_v<float>;

api::NormalBorder border_of(BorderStyle style, api::ColorF color = {1, 0, 0, 1}) {
  const api::BorderSide side{color, style};
  return {side, side, side, side, api::BorderRadius::zero(), true};
}

// Takes w0 and w1 as the horizontal and vertical widths and rw and rh as the radii. The adjacent
// corner fields and do_aa keep their defaults unless a test sets them.
BorderSegmentKey corner_key(K segment, float w0, float w1, float rw, float rh) {
  BorderSegmentKey key;
  key.segment = segment;
  key.size = api::AuHelpers::to_au(api::LayoutSize{w0, w1});
  key.radius = api::AuHelpers::to_au(api::LayoutSize{rw, rh});
  return key;
}

BorderSegmentKey edge_key(K segment, float w, float h) {
  BorderSegmentKey key;
  key.segment = segment;
  key.size = api::AuHelpers::to_au(api::LayoutSize{w, h});
  return key;
}

// The clip kind sits in bits 24 to 27, so the 0xf mask is needed to drop bit 28, which solid
// corners and edges can have set.
BorderClipKind clip_kind(const BorderInstance& i) {
  return static_cast<BorderClipKind>((i.flags >> 24) & 0xf);
}

// The vertex layout and the struct are declared apart. If their sizes differ, every instance after
// the first is read from a wrong offset, so the two must change together.
TEST(BorderInstanceTest, TheRecordHasTheBorderVertexLayoutsStride) {
  EXPECT_EQ(vertex_stride(vertex_descriptor(VertexArrayKind::Border).instance_attributes),
            sizeof(BorderInstance));
}

TEST(BorderInstanceTest, SolidCornersCarryTheirNeighboursAndSolidEdgesNothing) {
  BorderSegmentKey key = corner_key(K::SEGMENT_TOP_RIGHT, 10, 5, 4, 3);
  key.do_aa = true;
  // At scale 2 the outer x of -90.2 becomes -180.4 and rounds to -180, while the radius of 6.1
  // becomes 12.2 and rounds up to 13. The horizontal neighbour fills the first four clip
  // parameters, the vertical one the last four.
  key.h_adjacent_corner_outer = api::AuHelpers::to_au(api::LayoutPoint{-90.2f, 0});
  key.h_adjacent_corner_radius = api::AuHelpers::to_au(api::LayoutSize{6.1f, 2});
  key.v_adjacent_corner_outer = api::AuHelpers::to_au(api::LayoutPoint{10, 50});
  const std::vector<BorderInstance> corner =
      build_border_instances(key, {20, 10}, border_of(BorderStyle::Solid, {1, 0, 0, 0.5f}), 2);
  ASSERT_EQ(corner.size(), 1u);
  const BorderInstance& c = corner[0];
  EXPECT_EQ(c.task_origin, (geom::DevicePoint{0, 0}));
  EXPECT_EQ(c.local_rect, (geom::DeviceRect{{0, 0}, {20, 10}}));
  // The low byte holds the segment, the next two bytes the styles of its two sides, and bit 28 is
  // set here along with do_aa.
  EXPECT_EQ(c.flags, 1 | 1 << 8 | 1 << 16 | 1 << 28);
  EXPECT_EQ(c.widths, (geom::DeviceSize{20, 10}));
  EXPECT_EQ(c.radius, (geom::DeviceSize{8, 6}));
  EXPECT_EQ(c.color0, (api::PremultipliedColorF{0.5f, 0, 0, 0.5f}));
  // Outer points rounded to the nearest device pixel, radii rounded up.
  EXPECT_EQ(c.clip_params, (std::array<float, 8>{-180, 0, 13, 4, 20, 100, 0, 0}));

  const std::vector<BorderInstance> edge = build_border_instances(
      edge_key(K::SEGMENT_TOP, 8, 10), {8, 10}, border_of(BorderStyle::Double), 1);
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0].flags, 5 | 2 << 8 | 2 << 16 | 1 << 28);
  EXPECT_EQ(edge[0].clip_params, (std::array<float, 8>{}));
}

TEST(BorderInstanceTest, DottedAndDashedEdgesClipOneTile) {
  // A tile 4 wide and 8 high gets one dot at its middle, (2, 4), with radius 2, half the border
  // width. The bottom edge further down swaps the axes, which puts the centre at (4, 2).
  const std::vector<BorderInstance> dot = build_border_instances(
      edge_key(K::SEGMENT_LEFT, 4, 8), {4, 8}, border_of(BorderStyle::Dotted), 1);
  ASSERT_EQ(dot.size(), 1u);
  EXPECT_EQ(clip_kind(dot[0]), BorderClipKind::CLIP_DOT);
  EXPECT_EQ(dot[0].clip_params, (std::array<float, 8>{2, 4, 2, 0, 0, 0, 0, 0}));

  const std::vector<BorderInstance> horizontal_dot = build_border_instances(
      edge_key(K::SEGMENT_BOTTOM, 8, 4), {8, 4}, border_of(BorderStyle::Dotted), 1);
  EXPECT_EQ(horizontal_dot[0].clip_params, (std::array<float, 8>{4, 2, 2, 0, 0, 0, 0, 0}));

  const std::vector<BorderInstance> dash = build_border_instances(
      edge_key(K::SEGMENT_TOP, 12, 2), {12, 2}, border_of(BorderStyle::Dashed), 1);
  ASSERT_EQ(dash.size(), 1u);
  EXPECT_EQ(clip_kind(dash[0]), BorderClipKind::CLIP_DASH_EDGE);
  EXPECT_EQ(dash[0].clip_params, (std::array<float, 8>{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BorderInstanceTest, EllipseArcsAndAnglesFollowTheQuadrature) {
  EXPECT_NEAR(ellipse_quarter_arc_length(10, 10), 15.7079633f, 1e-4f);
  // Flattened to a line of length a.
  EXPECT_NEAR(ellipse_quarter_arc_length(3, 0), 3.0f, 1e-4f);
  // On a circle the angle is arc length over radius, so 7.854 / 10 gives 0.785, a quarter of pi. A
  // length error of 0.01 at radius 10 is an angle error of 0.001, hence the size of these
  // tolerances.
  EXPECT_NEAR(ellipse_angle_for_arc_length(10, 10, 7.85398f), kPi / 4, 1e-3f);
  // The search stops at the first middle whose arc is within 0.01 of the length asked for.
  EXPECT_NEAR(ellipse_angle_for_arc_length(10, 10, 0), 0.0f, 1e-3f);
  EXPECT_NEAR(ellipse_angle_for_arc_length(10, 10, 15.7079633f), kPi / 2, 2e-3f);
}

TEST(BorderInstanceTest, ADashedCornerRoundsItsDashesToAMultipleOfFour) {
  // L ≈ 15.708 over dashes of (3 + 2) / 2 × 1.5 = 3.75: n = 5, rounded to 8.
  const std::vector<BorderInstance> dashes = build_border_instances(
      corner_key(K::SEGMENT_TOP_LEFT, 3, 2, 10, 10), {10, 10}, border_of(BorderStyle::Dashed), 1);
  ASSERT_EQ(dashes.size(), 3u);
  // Dash i runs from arc length a to b; on a circle of radius 10 about (10, 10) the angle is
  // arc / 10, and the point (10 − 10 cos θ, 10 − 10 sin θ) with tangent (10 sin θ, −10 cos θ).
  const float len = 15.7079633f;
  // In steps of len / 8, the corner starts and ends on a dash of one step and has a dash of two
  // steps in the middle, with gaps of two steps between. Eight steps therefore need only three
  // instances.
  const float ranges[3][2] = {{0, len / 8}, {3 * len / 8, 5 * len / 8}, {7 * len / 8, len}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clip_kind(dashes[i]), BorderClipKind::CLIP_DASH_CORNER);
    for (size_t end = 0; end < 2; ++end) {
      // Each end takes four floats, a point and then its tangent. For the end of dash 0, theta is
      // 15.708 / 8 / 10 = 0.196, so the point is about (0.19, 8.05).
      const float theta = ranges[i][end] / 10;
      const float* p = &dashes[i].clip_params[4 * end];
      EXPECT_NEAR(p[0], 10 - 10 * std::cos(theta), 0.02f);
      EXPECT_NEAR(p[1], 10 - 10 * std::sin(theta), 0.02f);
      EXPECT_NEAR(p[2], 10 * std::sin(theta), 0.02f);
      EXPECT_NEAR(p[3], -10 * std::cos(theta), 0.02f);
    }
  }
}

TEST(BorderInstanceTest, DottedCornersPlaceDotsOnTheInnerEllipseFromBothEnds) {
  // Radii below half the widths: one dot in the middle of the corner.
  const std::vector<BorderInstance> one = build_border_instances(
      corner_key(K::SEGMENT_TOP_LEFT, 4, 8, 1, 1), {4, 8}, border_of(BorderStyle::Dotted), 1);
  // The dot sits in the middle of the 4 by 8 corner, and its radius of 3 is half the mean width,
  // (4 + 8) / 2 / 2.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].clip_params, (std::array<float, 8>{2, 4, 3, 0, 0, 0, 0, 0}));

  // Widths 4 and radii 20 on the bottom-right corner: dots of radius 2 on the circle of radius 18
  // about (0, 0), the corner's centre seen from its outer point at (20, 20).
  const std::vector<BorderInstance> dots =
      build_border_instances(corner_key(K::SEGMENT_BOTTOM_RIGHT, 4, 4, 20, 20), {20, 20},
                             border_of(BorderStyle::Dotted), 1);
  ASSERT_EQ(dots.size(), 4u);
  for (const BorderInstance& d : dots) {
    EXPECT_EQ(clip_kind(d), BorderClipKind::CLIP_DOT);
    EXPECT_NEAR(std::hypot(d.clip_params[0], d.clip_params[1]), 18.0f, 0.05f);
    EXPECT_EQ(d.clip_params[2], 2.0f);
  }
  // The first dots of each end mirror each other across the diagonal.
  EXPECT_NEAR(dots[0].clip_params[0], dots[2].clip_params[1], 0.05f);
  EXPECT_NEAR(dots[0].clip_params[1], dots[2].clip_params[0], 0.05f);
}

TEST(BorderInstanceTest, ADottedCornerBesideADashedSideWarnsAndIsDrawnDotted) {
  api::NormalBorder border = border_of(BorderStyle::Dotted);
  border.top.style = BorderStyle::Dashed;
  // The sink has to exist before the build call, or the warning is logged with nothing to capture
  // it.
  log::CaptureSink sink(log::Level::Warn);
  const std::vector<BorderInstance> dots =
      build_border_instances(corner_key(K::SEGMENT_TOP_LEFT, 4, 4, 1, 1), {4, 4}, border, 1);
  EXPECT_EQ(sink.messages("vexil::border"),
            std::vector<std::string>{"TODO: Handle a corner with dotted / dashed transition."});
  ASSERT_EQ(dots.size(), 1u);
  // The mask keeps both style bytes. For a top-left corner the left side comes first, dotted as 3,
  // then the top side, dashed as 4.
  EXPECT_EQ(dots[0].flags & 0xffff00, 3 << 8 | 4 << 16);
}

TEST(BorderInstanceTest, InsetAndOutsetSidesAreShadedByWhichWayTheyFace) {
  struct Case {
    const char* name;
    K segment;
    BorderStyle style;
    api::ColorF color;
    api::PremultipliedColorF expected;
  };
  // Scaling black leaves it black, so a black border takes greys instead, 0.7 lit and 0.3 unlit.
  // An unlit red is cut to two thirds and then premultiplied, 2/3 × 0.5 = 1/3, with its alpha
  // unchanged.
  const api::ColorF black{0, 0, 0, 1};
  const api::ColorF red{1, 0, 0, 0.5f};
  const Case cases[] = {
      // Inset: the right and bottom sides are lit.
      {"inset right black", K::SEGMENT_RIGHT, BorderStyle::Inset, black, {0.7f, 0.7f, 0.7f, 1}},
      {"inset left black", K::SEGMENT_LEFT, BorderStyle::Inset, black, {0.3f, 0.3f, 0.3f, 1}},
      {"inset left red", K::SEGMENT_LEFT, BorderStyle::Inset, red, {1.0f / 3, 0, 0, 0.5f}},
      {"outset left red", K::SEGMENT_LEFT, BorderStyle::Outset, red, {0.5f, 0, 0, 0.5f}},
      {"solid left red", K::SEGMENT_LEFT, BorderStyle::Solid, red, {0.5f, 0, 0, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BorderInstance> edge =
        build_border_instances(edge_key(c.segment, 4, 8), {4, 8}, border_of(c.style, c.color), 1);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_NEAR(edge[0].color0.r, c.expected.r, 1e-6f);
    EXPECT_NEAR(edge[0].color0.g, c.expected.g, 1e-6f);
    EXPECT_EQ(edge[0].color0.a, c.expected.a);
  }
  // A corner between an unlit left and a lit... top is unlit too under inset; bottom-left mixes.
  const std::vector<BorderInstance> corner =
      build_border_instances(corner_key(K::SEGMENT_BOTTOM_LEFT, 4, 4, 0, 0), {4, 4},
                             border_of(BorderStyle::Inset, black), 1);
  EXPECT_NEAR(corner[0].color0.r, 0.7f, 1e-6f);  // the bottom side
  EXPECT_NEAR(corner[0].color1.r, 0.3f, 1e-6f);  // the left side
}

}  // namespace
}  // namespace vexil
