/*
 * Checks 4 by 4 transforms under the row-vector convention, where a point is multiplied from the
 * left and translation sits in the last row. From that follow the order of composition, the
 * meaning of the last column as the source of w, and the layout of the array form. Later tests
 * build on this with inverses, perspective, flattening and facing. Results that may not exist come
 * back as optionals, so tests assert presence before dereferencing them. Exact comparisons are
 * used where the arithmetic is exact, and tolerances where rotation or inversion rounds.
 */
#include "geom/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "geom/units.h"

namespace geom {
namespace {

using M = Transform3D<float>;
using D = Transform3D<double>;
using P = Point2D<float>;

// Compares entry by entry with an absolute tolerance. Both arguments must have the same source and
// destination spaces. The array is row by row, so index 12 is reported as m41: 12 / 4 + 1 = 4 and
// 12 % 4 + 1 = 1.
template <typename T, typename S, typename U>
void expect_near(const Transform3D<T, S, U>& a, const Transform3D<T, S, U>& b, double eps) {
  const auto x = a.to_array(), y = b.to_array();
  for (size_t i = 0; i < 16; ++i)
    EXPECT_NEAR(x[i], y[i], eps) << "entry m" << (i / 4 + 1) << (i % 4 + 1);
}

Angle<float> deg(float d) { return Angle<float>::from_degrees(d); }

TEST(Transform3D, RowVectorConventionKeepsTranslationInTheLastRow) {
  const M t = M::translation(1, 2, 3);
  EXPECT_EQ(t.m41, 1);
  EXPECT_EQ(t.m42, 2);
  EXPECT_EQ(t.m43, 3);
  EXPECT_EQ(t.to_array(), (std::array<float, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}));
  EXPECT_EQ(M::from_array(t.to_array()), t);
  EXPECT_EQ(t.transform_point3d({10, 20, 30}), (Point3D<float>{11, 22, 33}));
  // x' = x·m11 + y·m21 + m41, y' = x·m12 + y·m22 + m42.
  const M a = M::affine_2d(2, 3, 5, 7, 11, 13);
  EXPECT_EQ(a.transform_point2d({1, 10}), (P{2 + 50 + 11, 3 + 70 + 13}));
  // Vectors are directions and skip the translation row: the same input gives 52 and 73, without
  // the 11 and 13 added to the point.
  EXPECT_EQ(a.transform_vector2d({1, 10}), (Vector2D<float>{52, 73}));
}

// Order matters because a later scale also stretches an earlier translation. Starting from x = 1,
// translate then scale gives (1 + 10) · 2 = 22, while scale then translate gives 1 · 2 + 10 = 12.
// The pre_ forms put the new step before the existing transform and the post_ forms put it after.
TEST(Transform3D, ThenAppliesTheLeftTransformFirst) {
  const M translate = M::translation(10, 0, 0);
  const M scale = M::scale(2, 3, 1);
  struct Case {
    const char* name;
    M m;
    P expected;  // image of (1, 1)
  };
  const Case cases[] = {
      {"translate then scale", translate.then(scale), {22, 3}},
      {"scale then translate", scale.then(translate), {12, 3}},
      {"operator* is then", translate * scale, {22, 3}},
      {"pre_translate: translation first", scale.pre_translate(Vector2D<float>{10, 0}), {22, 3}},
      {"post_translate: translation last", scale.post_translate(Vector2D<float>{10, 0}), {12, 3}},
      {"pre_scale: scale first", translate.pre_scale(2, 3, 1), {12, 3}},
      {"post_scale: scale last", translate.post_scale(2, 3, 1), {22, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.transform_point2d({1, 1}), c.expected) << c.name;

  // Spaces compose through the types: layout → world → device.
  const auto to_world = LayoutToWorldTransform::translation(5, 0, 0);
  const auto to_device = SpaceTransform<WorldPixel, DevicePixel>::scale(2, 2, 1);
  // The type is written out on purpose: it compiles only if the shared world space drops out of
  // the composition. The point goes to (6, 1) in world space and then to (12, 2).
  const SpaceTransform<LayoutPixel, DevicePixel> both = to_world.then(to_device);
  EXPECT_EQ(both.transform_point2d(LayoutPoint{1, 1}), (DevicePoint{12, 2}));
}

TEST(Transform3D, RotationAboutZTurnsXTowardsY) {
  const M r = M::rotation(0, 0, 1, deg(90));
  const auto p = r.transform_point2d({1, 0});
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, 0, 1e-6);
  EXPECT_NEAR(p->y, 1, 1e-6);
  EXPECT_TRUE(r.is_2d());
  // Axis length does not matter; a zero axis is no rotation.
  expect_near(M::rotation(0, 0, 5, deg(30)), M::rotation(0, 0, 1, deg(30)), 1e-6);
  EXPECT_TRUE(M::rotation(0, 0, 0, deg(30)).is_identity());
  // A quarter turn maps (x, y) to (-y, x), so the 10 by 20 rectangle spans -20 to 0 on x and 0 to
  // 10 on y. The result is the axis-aligned box around the turned corners, with width and height
  // exchanged.
  const auto bounds = r.outer_transformed_rect(Rect<float>{{0, 0}, {10, 20}});
  ASSERT_TRUE(bounds);
  EXPECT_NEAR(bounds->origin.x, -20, 1e-5);
  EXPECT_NEAR(bounds->origin.y, 0, 1e-5);
  EXPECT_NEAR(bounds->size.width, 20, 1e-5);
  EXPECT_NEAR(bounds->size.height, 10, 1e-5);
}

// The determinant is the signed volume factor: translation leaves it at 1 and a mirror makes it
// negative. In the flattened case it reduces to the cosine of 90 degrees, which is near zero in
// float, hence the tolerance. The general case works out as 2 · (3 · 4) + 1 · (1 · 1) = 25.
TEST(Transform3D, Determinant) {
  struct Case {
    const char* name;
    M m;
    float det;
  };
  const Case cases[] = {
      {"identity", M::identity(), 1},
      {"scale", M::scale(2, 3, 4), 24},
      {"translation", M::translation(7, 8, 9), 1},
      {"mirror", M::scale(-1, 1, 1), -1},
      {"axis swap", M::affine_2d(0, 1, 1, 0, 5, 5), -1},
      {"flattened", M::rotation(1, 0, 0, deg(90)).flatten_z_output(), 0},
      {"general", M::from_array({2, 0, 1, 0, 1, 3, 0, 0, 0, 1, 4, 0, 0, 0, 0, 1}), 25},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.m.determinant(), c.det, 1e-6) << c.name;
}

// The test is an exact comparison with zero, without an epsilon. Two scales of 1e-19 multiply to
// 1e-38, which a float can still hold, so an inverse exists. Two of 1e-30 would need 1e-60, which
// underflows to 0.
TEST(Transform3D, InverseIsAbsentOnlyForAnExactlyZeroDeterminant) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    M m;
    bool invertible;
  };
  const Case cases[] = {
      {"zero scale", M::scale(0, 1, 1), false},
      {"zero z scale", M::scale(1, 1, 0), false},
      {"duplicate rows", M::affine_2d(1, 2, 1, 2, 0, 0), false},
      {"tiny but non-zero determinant", M::scale(1e-19f, 1e-19f, 1), true},  // det 1e-38
      {"determinant underflows to 0", M::scale(1e-30f, 1e-30f, 1), false},
      {"NaN is not zero", M::scale(nan, 1, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.inverse().has_value(), c.invertible) << c.name;
    EXPECT_EQ(c.m.determinant() == 0, !c.invertible) << c.name;
  }
  // NaN does not compare equal to zero, so an inverse is returned with NaN in it. Having a value
  // does not mean the entries are finite.
  EXPECT_TRUE(std::isnan(M::scale(nan, 1, 1).inverse()->m11));
}

TEST(Transform3D, InverseUndoesTheTransform) {
  // The perspective step fills the last column, so the inverse has to handle a full 4 by 4 matrix
  // and not just an affine one.
  const D perspective = D::rotation(1, 2, 3, Angle<double>::from_degrees(37))
                            .then(D::translation(4, -5, 6))
                            .then(D::perspective(300))
                            .then(D::affine_2d(2, 0.5, -0.25, 3, 7, 8));
  const auto inv = perspective.inverse();
  ASSERT_TRUE(inv);
  // Both orders are checked, since a wrong inverse can hide behind a single product within
  // tolerance.
  expect_near(perspective.then(*inv), D::identity(), 1e-12);
  expect_near(inv->then(perspective), D::identity(), 1e-12);
  // f32 with a non-trivial last column as well.
  const M f = M::from_array({1, 2, 0, 0.01f, -1, 1, 0.5f, 0, 0, 0, 1, -0.002f, 3, 4, 5, 1});
  const auto finv = f.inverse();
  ASSERT_TRUE(finv);
  expect_near(f.then(*finv), M::identity(), 1e-5);
  // The inverse runs from Dst back to Src.
  const std::optional<SpaceTransform<WorldPixel, LayoutPixel>> back =
      LayoutToWorldTransform::scale(2, 2, 1).inverse();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transform_point2d(WorldPoint{4, 6}), (LayoutPoint{2, 3}));
}

TEST(Transform3D, PointTransformsReportTheirHomogeneousW) {
  // w = 1 − x/100: points reach the viewer's plane at x = 100.
  M m;
  // m14 feeds x into w on top of the identity's w of 1. At x = 50, w is 0.5, and dividing by it
  // turns (50, 3) into (100, 6).
  m.m14 = -0.01f;
  struct Case {
    float x;
    float w;
    // Present only where w is positive. At x = 200 the division by -1 would be possible, but the
    // point lies behind the viewer and is rejected.
    std::optional<P> point;
  };
  const Case cases[] = {
      {0, 1, P{0, 3}},
      {50, 0.5f, P{100, 6}},
      {100, 0, std::nullopt},
      {200, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto h = m.transform_point2d_homogeneous({c.x, 3});
    EXPECT_FLOAT_EQ(h.w, c.w) << c.x;
    // The homogeneous form is not divided by w, so x comes back unchanged and the w <= 0 cases can
    // still be inspected.
    EXPECT_FLOAT_EQ(h.x, c.x) << c.x;
    EXPECT_EQ(m.transform_point2d({c.x, 3}), c.point) << c.x;
  }
  EXPECT_EQ(m.transform_point2d({std::nanf(""), 0}), std::nullopt);
  // The right-hand corners at x = 150 have w = -0.5. The rectangle crosses the viewer's plane and
  // has no finite bounds, so there is no result for any part of it.
  EXPECT_EQ(m.outer_transformed_rect(Rect<float>{{0, 0}, {150, 10}}), std::nullopt);

  // 3D: perspective(100) puts the viewer at z = 100.
  const M p = M::perspective(100);
  EXPECT_FLOAT_EQ(p.m34, -0.01f);
  // At z = 50, w is 1 − 50/100 = 0.5, so all three coordinates double, z included.
  EXPECT_EQ(p.transform_point3d({10, 20, 50}), (Point3D<float>{20, 40, 100}));
  EXPECT_FLOAT_EQ(p.transform_point3d_homogeneous({10, 20, 100}).w, 0);
  EXPECT_EQ(p.transform_point3d({10, 20, 100}), std::nullopt);
  // A 2D point has z = 0, so perspective alone leaves it unchanged.
  EXPECT_EQ(p.transform_point2d({10, 20}), (P{10, 20}));
}

TEST(Transform3D, FlattenZOutputZeroesTheZColumn) {
  const M tilted = M::rotation(1, 1, 0, deg(40)).then(M::translation(1, 2, 3));
  const M flat = tilted.flatten_z_output();
  const auto a = tilted.to_array(), b = flat.to_array();
  for (size_t i = 0; i < 16; ++i) {
    const bool z_column = i % 4 == 2;
    // Index 10 is m33, which becomes 1 so that the input z passes through; the rest of that
    // column, indices 2, 6 and 14, becomes 0.
    EXPECT_EQ(b[i], z_column ? (i == 10 ? 1.0f : 0.0f) : a[i]) << i;
  }
  // x and y outputs are untouched; the z output is the input z.
  const auto p0 = tilted.transform_point3d({3, 4, 5}), p1 = flat.transform_point3d({3, 4, 5});
  ASSERT_TRUE(p0 && p1);
  EXPECT_EQ(p0->x, p1->x);
  EXPECT_EQ(p0->y, p1->y);
  EXPECT_EQ(p1->z, 5);
}

// Facing is about the sign of z after the transform, not about mirroring: the 2D mirror has a
// negative determinant and still shows its front. The flag changes between 80 and 100 degrees of
// tilt, where the cosine changes sign.
TEST(Transform3D, Exact2DAndBackfaceTests) {
  struct Case {
    const char* name;
    M m;
    bool is_2d;
    bool backface;
  };
  M perspective;
  perspective.m34 = -0.001f;
  const Case cases[] = {
      {"identity", M::identity(), true, false},
      {"rotation about z", M::rotation(0, 0, 1, deg(90)), true, false},
      {"2d mirror", M::scale(-1, 1, 1), true, false},
      {"perspective entry", perspective, false, false},
      {"z translation", M::translation(0, 0, 1), false, false},
      {"half turn about y", M::rotation(0, 1, 0, deg(180)), false, true},
      {"turn past 90 about x", M::rotation(1, 0, 0, deg(100)), false, true},
      {"turn short of 90 about x", M::rotation(1, 0, 0, deg(80)), false, false},
      {"z mirror", M::scale(1, 1, -1), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.is_2d(), c.is_2d) << c.name;
    EXPECT_EQ(c.m.is_backface_visible(), c.backface) << c.name;
    if (auto inv = c.m.inverse()) {
      // Ties the flag to its definition: the back is visible exactly when m33 of the inverse is
      // negative.
      EXPECT_EQ(inv->m33 < 0, c.backface) << c.name;
    }
  }
  EXPECT_TRUE(M::identity().is_identity());
  // The identity check has no tolerance, so even a translation of 1e-7 counts as a change.
  EXPECT_FALSE(M::translation(0, 0, 1e-7f).is_identity());
}

TEST(Transform3D, ConversionsDebugFormAndHash) {
  const D d = D::translation(0.1, 2, 3);
  const M f = d.cast<float>();
  EXPECT_EQ(f.m41, 0.1f);
  // Going back to double does not restore 0.1; it keeps the value already rounded to float.
  EXPECT_EQ(f.cast<double>().m41, static_cast<double>(0.1f));
  const auto typed = f.cast_unit<LayoutPixel, WorldPixel>();
  // Changing the units relabels the spaces in the type and leaves all sixteen numbers as they
  // were.
  EXPECT_EQ(typed.to_array(), f.to_array());
  EXPECT_EQ(vexil::debug_string(M::translation(1, 2, 0.5f)),
            "Transform3D([1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], "
            "[1.0, 2.0, 0.5, 1.0])");
  EXPECT_EQ(vexil::debug_string(HomogeneousVector<float>{1, 2, 3, 0.5f}),
            "HomogeneousVector(1.0, 2.0, 3.0, 0.5)");
  EXPECT_NE(vexil::hash_of(M::identity()), vexil::hash_of(M::translation(1, 0, 0)));
}

}  // namespace
}  // namespace geom
