/*
 * Checks how matrices are sorted into simpler forms and how those forms compose. ScaleOffset
 * accepts matrices that only scale and shift in x and y, and MatrixHelpers recognises plain 2D
 * translations. FastTransform::from_matrix turns such a translation into an Offset and keeps
 * anything else as a Transform with the matrix, an optional inverse and an exact 2D flag, which
 * the pre_ and post_ operations then have to keep in step. Points are row vectors, so translations
 * sit in m41 to m43.
 */
#include "vexil/src/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

namespace vexil {
namespace {

using geom::LayoutPixel;
using geom::PicturePixel;
using geom::WorldPixel;
// Most cases map layout space into itself so that they compose;
// PreTransformMapsThroughOtherThenSelf also composes across three different spaces.
using Matrix = geom::LayoutTransform;
using Fast = FastTransform<LayoutPixel, LayoutPixel>;

constexpr float kEps = kTransformEpsilon;
// The closest floats on either side of the tolerance, so that a case can tell an inclusive limit
// from a strict one by a single step.
const float kJustOverEps = std::nextafter(kEps, 1.0f);
const float kJustUnderEps = std::nextafter(kEps, 0.0f);
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The identity with entry `index` (0 = m11 … 15 = m44, row by row) set to `value`.
Matrix with_entry(int index, float value) {
  auto a = Matrix::identity().to_array();
  // An entry's index is 4 × row + column counted from zero, so 11 is m34 and 14 is m43, the z
  // translation.
  a[static_cast<size_t>(index)] = value;
  return Matrix::from_array(a);
}

Matrix rotation_z(float degrees) {
  return Matrix::rotation(0, 0, 1, geom::Angle<float>::from_degrees(degrees));
}

// A Transform built directly, so that from_matrix's classification does not turn it into an
// Offset.
Fast transform_of(const Matrix& m) { return Fast{Fast::Transform{m, m.inverse(), m.is_2d()}}; }

geom::LayoutPoint map(const Fast& f, geom::LayoutPoint p) {
  return *f.to_transform().transform_point2d(p);
}

// Limits are inclusive: an entry exactly eps away is accepted and then dropped, so m12 = eps gives
// the plain identity, while the next float is refused. Scales may be zero but not negative, and an
// x offset of 1e9 still passes.
TEST(ScaleOffsetTest, FromTransformAcceptsOnlyNonNegativeScalesWithinEpsilon) {
  struct Case {
    std::string name;
    Matrix m;
    std::optional<ScaleOffset> expected;
  };
  // Near 1 floats lie further apart than near eps, so the steps past 1 ± eps are taken from the
  // finished sum; 1 + kJustOverEps could round back to 1 + kEps.
  const Case cases[] = {
      {"identity", Matrix::identity(), ScaleOffset{{1, 1}, {0, 0}}},
      {"scale and offset", Matrix::scale(2, 3, 1).post_translate(geom::LayoutVector{10, -20}),
       ScaleOffset{{2, 3}, {10, -20}}},
      {"mirror x", with_entry(0, -1), std::nullopt},
      {"mirror y", with_entry(5, -1), std::nullopt},
      {"zero x scale", with_entry(0, 0), ScaleOffset{{0, 1}, {0, 0}}},
      {"z translation", with_entry(14, 0.001f), std::nullopt},
      {"huge x offset", with_entry(12, 1e9f), ScaleOffset{{1, 1}, {1e9f, 0}}},
      {"z translation exactly eps", with_entry(14, kEps), ScaleOffset{}},
      {"m12 exactly eps (dropped)", with_entry(1, kEps), ScaleOffset{}},
      {"m21 exactly -eps", with_entry(4, -kEps), ScaleOffset{}},
      {"m12 just over eps", with_entry(1, kJustOverEps), std::nullopt},
      {"m34 just over -eps", with_entry(11, -kJustOverEps), std::nullopt},
      {"m14 perspective", with_entry(3, 0.001f), std::nullopt},
      {"m33 exactly 1 + eps", with_entry(10, 1 + kEps), ScaleOffset{}},
      {"m33 past 1 + eps", with_entry(10, std::nextafter(1 + kEps, 2.0f)), std::nullopt},
      {"m44 exactly 1 - eps", with_entry(15, 1 - kEps), ScaleOffset{}},
      {"m44 past 1 - eps", with_entry(15, std::nextafter(1 - kEps, 0.0f)), std::nullopt},
      {"rotation by 90 degrees", rotation_z(90), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleOffset::from_transform(c.m), c.expected) << c.name;
  }
}

TEST(ScaleOffsetTest, InverseDividesAndAZeroScaleGivesInfinities) {
  const ScaleOffset s{{2, 4}, {10, -20}};
  // Each offset is divided by its scale and negated: -10 / 2 = -5 and 20 / 4 = 5. Point (3, 7)
  // maps to (16, 8) and back without error, as these values are exact in binary floating point.
  EXPECT_EQ(s.inverse(), (ScaleOffset{{0.5f, 0.25f}, {-5, 5}}));
  const geom::LayoutPoint p{3, 7};
  EXPECT_EQ(s.inverse().map_point(s.map_point(p)), p);
  EXPECT_EQ(s.to_transform().transform_point2d(p.cast_unit<geom::UnknownUnit>()),
            s.map_point(p).cast_unit<geom::UnknownUnit>());

  // The zero x scale gives 1 / 0 = inf and an offset of -1 / 0 = -inf, while y is divided as
  // usual; inverse reports no failure, so callers have to expect infinities.
  const ScaleOffset flat{{0, 2}, {1, 4}};
  EXPECT_EQ(flat.inverse(), (ScaleOffset{{kInf, 0.5f}, {-kInf, -2}}));
}

// Stricter than ScaleOffset on one point: an off-diagonal entry of exactly eps is refused here but
// accepted there. The z translation counts as off-diagonal, x and y translations are free, and NaN
// is refused because no comparison with it holds.
TEST(MatrixHelpersTest, SimpleTranslationAllowsDiagonalAtEpsilonButOffDiagonalStrictlyBelow) {
  struct Case {
    std::string name;
    Matrix m;
    bool expected;
  };
  const Case cases[] = {
      {"identity", Matrix::identity(), true},
      {"2D translation", Matrix::translation(5, -7, 0), true},
      {"m11 exactly 1 + eps", with_entry(0, 1 + kEps), true},
      {"m44 exactly 1 - eps", with_entry(15, 1 - kEps), true},
      {"m22 past 1 + eps", with_entry(5, std::nextafter(1 + kEps, 2.0f)), false},
      {"m12 exactly eps", with_entry(1, kEps), false},
      {"m43 exactly -eps", with_entry(14, -kEps), false},
      {"m21 just under eps", with_entry(4, kJustUnderEps), true},
      {"m34 just under -eps", with_entry(11, -kJustUnderEps), true},
      {"z translation", Matrix::translation(0, 0, 1), false},
      {"perspective", with_entry(11, -0.001f), false},
      {"scale", Matrix::scale(2, 2, 1), false},
      {"NaN off-diagonal", with_entry(1, kNaN), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatrixHelpers::is_simple_2d_translation(c.m), c.expected) << c.name;
  }
}

TEST(FastTransformTest, FromMatrixDropsNearIdentityEntriesOfTranslations) {
  // Both altered entries stay within the limits, so the matrix is stored as the bare offset (3, 4)
  // and the small deviations are lost.
  Matrix m = Matrix::translation(3, 4, 0);
  m.m11 = 1 + kEps;
  m.m21 = kJustUnderEps;
  EXPECT_EQ(Fast::from_matrix(m), Fast::from_offset({3, 4}));
  EXPECT_EQ(Fast::from_matrix(Matrix::identity()), Fast::identity());
}

TEST(FastTransformTest, FromMatrixKeepsOtherMatricesWithTheirInverseAndExact2DFlag) {
  const Fast rotated = Fast::from_matrix(rotation_z(30).post_translate(geom::LayoutVector{5, 6}));
  ASSERT_NE(rotated.as_transform(), nullptr);
  ASSERT_TRUE(rotated.as_transform()->inverse.has_value());
  const geom::LayoutPoint p{2, -9};
  const auto back = rotated.as_transform()->inverse->transform_point2d(map(rotated, p));
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR(back->x, p.x, 1e-5);
  EXPECT_NEAR(back->y, p.y, 1e-5);

  // A zero scale has determinant 0: the matrix is still kept as a Transform, but with an empty
  // inverse that users have to check.
  const Fast singular = Fast::from_matrix(Matrix::scale(0, 1, 1));
  ASSERT_NE(singular.as_transform(), nullptr);
  EXPECT_FALSE(singular.as_transform()->inverse.has_value());
}

// The flag depends only on the entries that involve z or perspective, and compares them exactly:
// m13 = 1e-9 clears it. Rounding in the cosine of 90 degrees does no harm, since it lands in m11
// and m22.
TEST(FastTransformTest, Exact2DFlagHasNoTolerance) {
  struct Case {
    std::string name;
    Matrix m;
    bool expected;
  };
  // The scale of 2 keeps this matrix from being classified as an Offset, which has no 2D flag to
  // look at.
  Matrix tiny_z = Matrix::scale(2, 2, 1);
  tiny_z.m13 = 1e-9f;
  const Case cases[] = {
      {"rotation by 90 degrees about z", rotation_z(90), true},
      {"2D skew", Matrix::affine_2d(1, 0.5f, 0, 1, 3, 4), true},
      {"perspective m34 = -0.001", with_entry(11, -0.001f), false},
      {"scale with m13 = 1e-9", tiny_z, false},
      {"rotation about x", Matrix::rotation(1, 0, 0, geom::Angle<float>::from_degrees(90)), false},
      {"z scale", Matrix::scale(1, 1, 2), false},
  };
  for (const Case& c : cases) {
    const Fast f = Fast::from_matrix(c.m);
    ASSERT_NE(f.as_transform(), nullptr) << c.name;
    EXPECT_EQ(f.as_transform()->is_2d, c.expected) << c.name;
  }
}

// The scale is compared with 1 exactly, so 1.0000001 already gives a Transform, and so does NaN,
// which equals nothing.
TEST(FastTransformTest, WithScaleOffsetIsAnOffsetOnlyForUnitScales) {
  EXPECT_EQ(Fast::with_scale_offset({{1, 1}, {5, 6}}), Fast::from_offset({5, 6}));

  struct Case {
    std::string name;
    ScaleOffset s;
  };
  const Case cases[] = {
      {"scale (1, 1.0000001)", {{1, 1.0000001f}, {5, 6}}},
      {"scale (2, 4)", {{2, 4}, {10, -20}}},
      {"zero scale", {{0, 2}, {1, 4}}},
      {"NaN scale", {{kNaN, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    const Fast f = Fast::with_scale_offset(c.s);
    ASSERT_NE(f.as_transform(), nullptr) << c.name;
    const Fast::Transform& t = *f.as_transform();
    EXPECT_TRUE(t.is_2d) << c.name;
    ASSERT_TRUE(t.inverse.has_value()) << c.name;
    // Texts are compared because NaN differs from itself, so == would fail on the NaN case even
    // with identical matrices.
    EXPECT_EQ(debug_string(t.transform),
              debug_string((c.s.to_transform<LayoutPixel, LayoutPixel>())))
        << c.name;
    // The inverse comes from the scale-offset's own divisions, even where the matrix is singular.
    EXPECT_EQ(debug_string(*t.inverse),
              debug_string((c.s.inverse().to_transform<LayoutPixel, LayoutPixel>())))
        << c.name;
  }
}

TEST(FastTransformTest, PreAndPostTranslateApplyTheVectorBeforeOrAfter) {
  // Held as a Transform though it is a translation; the results below equal Offsets because the
  // new matrix is classified again.
  const Fast translate_1_2 = transform_of(Matrix::translation(1, 2, 0));
  const Fast scale_2 = transform_of(Matrix::scale(2, 2, 1));
  EXPECT_EQ(translate_1_2.pre_translate({3, 4}), Fast::from_offset({4, 6}));
  EXPECT_EQ(translate_1_2.post_translate({3, 4}), Fast::from_offset({4, 6}));
  EXPECT_EQ(Fast::from_offset({1, 2}).pre_translate({3, 4}), Fast::from_offset({4, 6}));
  EXPECT_EQ(Fast::from_offset({1, 2}).post_translate({3, 4}), Fast::from_offset({4, 6}));

  // Translating first moves the origin to the scaled vector; translating after adds it as is.
  EXPECT_EQ(scale_2.pre_translate({3, 4}),
            Fast::from_matrix(Matrix::scale(2, 2, 1).post_translate(geom::LayoutVector{6, 8})));
  EXPECT_EQ(map(scale_2.pre_translate({3, 4}), {0, 0}), (geom::LayoutPoint{6, 8}));
  EXPECT_EQ(map(scale_2.post_translate({3, 4}), {0, 0}), (geom::LayoutPoint{3, 4}));
}

TEST(FastTransformTest, PreTranslateRecomputesTheInverseInsteadOfReusingIt) {
  // A Transform carrying a stale inverse: the product's inverse must come from the new matrix.
  const Fast stale{Fast::Transform{Matrix::scale(2, 2, 1), std::nullopt, false}};
  // The new matrix scales by 2 and shifts by (6, 8), so its inverse takes (6, 8) to (0, 0). The
  // wrong 2D flag of the input is replaced as well.
  const Fast moved = stale.pre_translate({3, 4});
  ASSERT_NE(moved.as_transform(), nullptr);
  ASSERT_TRUE(moved.as_transform()->inverse.has_value());
  EXPECT_TRUE(moved.as_transform()->is_2d);
  const auto back = moved.as_transform()->inverse->transform_point2d(geom::LayoutPoint{6, 8});
  EXPECT_EQ(back, (geom::LayoutPoint{0, 0}));
}

// self.pre_transform(other) runs other first, and the unit types enforce it: picture to layout,
// then layout to world. In the case "offset after transform", (1, 0) becomes (2, 0) and then (5,
// 4).
TEST(FastTransformTest, PreTransformMapsThroughOtherThenSelf) {
  using Other = FastTransform<PicturePixel, LayoutPixel>;
  using Result = FastTransform<PicturePixel, WorldPixel>;
  using Self = FastTransform<LayoutPixel, WorldPixel>;
  using SelfMatrix = geom::LayoutToWorldTransform;
  const Other other_scale_2 = Other{
      Other::Transform{geom::SpaceTransform<PicturePixel, LayoutPixel>::scale(2, 1, 1),
                       geom::SpaceTransform<LayoutPixel, PicturePixel>::scale(0.5f, 1, 1), true}};
  const auto self_transform = [](const SelfMatrix& m) {
    return Self{Self::Transform{m, m.inverse(), m.is_2d()}};
  };
  const Self self_rotate =
      self_transform(SelfMatrix::rotation(0, 0, 1, geom::Angle<float>::from_degrees(90)));

  struct Case {
    std::string name;
    Self self;
    Other other;
    geom::PicturePoint p;
    geom::WorldPoint expected;
    bool expect_offset;
  };
  const Case cases[] = {
      {"offset after offset",
       Self::from_offset({1, 2}),
       Other::from_offset({10, 20}),
       {0, 0},
       {11, 22},
       true},
      // Scale x by 2 first, then turn +x onto +y; the other order would give (0, 1).
      {"transform after transform", self_rotate, other_scale_2, {1, 0}, {0, 2}, false},
      {"offset after transform", Self::from_offset({3, 4}), other_scale_2, {1, 0}, {5, 4}, false},
      {"transform after offset",
       self_transform(SelfMatrix::scale(2, 2, 1)),
       Other::from_offset({3, 4}),
       {0, 0},
       {6, 8},
       false},
      {"offset after translation transform is reclassified",
       Self::from_offset({3, 4}),
       Other{Other::Transform{geom::SpaceTransform<PicturePixel, LayoutPixel>::translation(1, 2, 0),
                              std::nullopt, true}},
       {0, 0},
       {4, 6},
       true},
  };
  for (const Case& c : cases) {
    const Result r = c.self.pre_transform(c.other);
    EXPECT_EQ(r.is_offset(), c.expect_offset) << c.name;
    const auto mapped = r.to_transform().transform_point2d(c.p);
    ASSERT_TRUE(mapped.has_value()) << c.name;
    EXPECT_NEAR(mapped->x, c.expected.x, 1e-5) << c.name;
    EXPECT_NEAR(mapped->y, c.expected.y, 1e-5) << c.name;
    if (const auto* t = r.as_transform()) {
      ASSERT_TRUE(t->inverse.has_value()) << c.name;
      // The composed inverse has to undo self before other: in the rotation case (0, 2) turns back
      // to (2, 0) and is halved to (1, 0). The wrong order would end at (2, 0).
      const auto back = t->inverse->transform_point2d(c.expected);
      ASSERT_TRUE(back.has_value()) << c.name;
      EXPECT_NEAR(back->x, c.p.x, 1e-5) << c.name;
      EXPECT_NEAR(back->y, c.p.y, 1e-5) << c.name;
    }
  }
}

// The product is exactly the identity but stays a Transform, so a false is_offset() does not prove
// that the matrix is more than a translation.
TEST(FastTransformTest, PreTransformOfTwoTransformsIsNeverReclassified) {
  const Fast half = transform_of(Matrix::scale(0.5f, 0.5f, 1));
  const Fast twice = transform_of(Matrix::scale(2, 2, 1));
  const Fast r = half.pre_transform(twice);
  ASSERT_NE(r.as_transform(), nullptr);
  EXPECT_EQ(r.as_transform()->transform, Matrix::identity());
  EXPECT_EQ(r.as_transform()->inverse, Matrix::identity());
  EXPECT_TRUE(r.as_transform()->is_2d);
}

TEST(FastTransformTest, SingularSideLeavesTheComposedInverseAbsent) {
  const Fast singular = Fast::from_matrix(Matrix::scale(0, 1, 1));
  const Fast invertible = transform_of(Matrix::scale(2, 2, 1));
  const Fast perspective = transform_of(with_entry(11, -0.001f));

  // An inverse can be composed only if both sides have one. The singular matrix is placed on
  // either side and also combined with offsets, whose path must not invent an inverse.
  const Fast cases[] = {singular.pre_transform(invertible),
                        invertible.pre_transform(singular),
                        Fast::from_offset({3, 4}).pre_transform(singular),
                        singular.pre_transform(Fast::from_offset({3, 4})),
                        singular.pre_translate({1, 1}),
                        singular.post_translate({1, 1})};
  for (const Fast& r : cases) {
    ASSERT_NE(r.as_transform(), nullptr) << debug_string(r);
    EXPECT_FALSE(r.as_transform()->inverse.has_value()) << debug_string(r);
  }
  // The exact 2D flag of a product is the conjunction of the two.
  EXPECT_FALSE(perspective.pre_transform(invertible).as_transform()->is_2d);
  EXPECT_FALSE(invertible.pre_transform(perspective).as_transform()->is_2d);
  EXPECT_TRUE(invertible.pre_transform(invertible).as_transform()->is_2d);
}

}  // namespace
}  // namespace vexil
