#include "vexil/src/gpu_types.h"

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/clip_scroll_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using Matrix = geom::Transform3D<float>;
using geom::LayoutTransform;
using vx_test::SpatialTreeBuilder;

Matrix rotation_z(float degrees) {
  return Matrix::rotation(0, 0, 1, geom::Angle<float>::from_degrees(degrees));
}

Matrix with_entries(std::initializer_list<std::pair<int, float>> entries) {
  auto a = Matrix::identity().to_array();
  for (auto [i, v] : entries) a[static_cast<size_t>(i)] = v;
  return Matrix::from_array(a);
}

TEST(TransformPaletteTest, KindIsComplexForPerspectiveRotationAndSkew) {
  constexpr float kEps = 1.0f / 4096.0f;
  struct Case {
    const char* name;
    Matrix m;
    TransformKind kind;
  };
  // Entry indices: 0 = m11, 1 = m12, 3 = m14, 4 = m21, 5 = m22, 7 = m24, 11 = m34.
  const Case cases[] = {
      {"identity", Matrix::identity(), TransformKind::AxisAligned},
      {"scale and translation",
       Matrix::scale(3, 0.5f, 1).post_translate(geom::Vector2D<float>{7, 9}),
       TransformKind::AxisAligned},
      {"quarter turn", with_entries({{0, 0}, {1, 1}, {4, -1}, {5, 0}}), TransformKind::AxisAligned},
      {"45 degrees", rotation_z(45), TransformKind::Complex},
      {"m12 exactly epsilon", with_entries({{1, kEps}}), TransformKind::AxisAligned},
      {"m12 just over epsilon", with_entries({{1, std::nextafter(kEps, 1.0f)}}),
       TransformKind::Complex},
      // Each pair alone: a row (m21, m22), the first column (m11, m21), the second (m12, m22).
      {"skew in a row", with_entries({{4, 0.5f}}), TransformKind::Complex},
      {"skew in the first column", with_entries({{4, 0.5f}, {5, 0}}), TransformKind::Complex},
      {"skew in the second column", with_entries({{0, 0}, {1, 0.5f}}), TransformKind::Complex},
      {"perspective in x", with_entries({{3, 0.001f}}), TransformKind::Complex},
      {"perspective in y", with_entries({{7, -0.001f}}), TransformKind::Complex},
      // Depth perspective keeps rectangles axis-aligned in x and y.
      {"perspective in z", Matrix::perspective(100), TransformKind::AxisAligned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transform_kind_of(c.m), c.kind);
  }
}

TEST(TransformPaletteTest, RegisteringStoresTheInverseOrTheIdentityWhenSingular) {
  std::vector<TransformKind> kinds(2, TransformKind::AxisAligned);
  std::vector<TransformData> entries(2);
  const Matrix scale = Matrix::scale(2, 4, 1).post_translate(geom::Vector2D<float>{6, 8});
  EXPECT_EQ(register_transform(kinds, entries, 1u, scale), 1u);
  EXPECT_EQ(entries[1].transform, scale);
  // The inverse takes (8, 12) back to (1, 1).
  EXPECT_EQ(entries[1].inv_transform.transform_point2d({8, 12}), (geom::Point2D<float>{1, 1}));

  const Matrix singular = Matrix::scale(0, 1, 1).then(rotation_z(30));
  EXPECT_EQ(register_transform(kinds, entries, std::nullopt, singular), 2u);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].inv_transform, Matrix::identity());
  EXPECT_EQ(kinds[2], TransformKind::Complex);
}

TEST(TransformPaletteDeathTest, RegisteringOutsideThePaletteIsFatal) {
  TransformPalette palette(3);
  EXPECT_DEATH(palette.set_transform(SpatialNodeIndex{3}, Matrix::identity()),
               vx_test::exact("index out of bounds: the len is 3 but the index is 3"));
}

struct PaletteFixture {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  SpatialNodeIndex scaled;
  SpatialNodeIndex rotated;
  SpatialNodeIndex child;

  PaletteFixture() {
    scaled = b.reference_frame(kRootScrollNodeIndex, LayoutTransform::scale(2, 2, 1), {10, 0});
    rotated = b.reference_frame(
        scaled, LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(30)));
    child = b.reference_frame(rotated, LayoutTransform::translation(4, 0, 0));
  }
};

TEST(TransformPaletteTest, PaletteHoldsEachNodesTransformToTheRoot) {
  PaletteFixture f;
  f.b.update({3, 5});
  const TransformPalette palette = build_transform_palette(f.b.tree);
  ASSERT_EQ(palette.transforms.size(), f.b.tree.spatial_nodes.size());
  for (uint32_t i = 0; i < palette.transforms.size(); ++i) {
    SCOPED_TRACE(i);
    // Compared by where the entry takes a point, against the tree's world mapping.
    const auto world = f.b.tree.get_world_transform(SpatialNodeIndex{i}).to_matrix();
    const auto expected = *world.transform_point2d({1, 2});
    const auto actual = *palette.transforms[i].transform.transform_point2d({1, 2});
    EXPECT_NEAR(actual.x, expected.x, 1e-4f);
    EXPECT_NEAR(actual.y, expected.y, 1e-4f);
    const auto back = *palette.transforms[i].inv_transform.transform_point2d(actual);
    EXPECT_NEAR(back.x, 1.0f, 1e-4f);
    EXPECT_NEAR(back.y, 2.0f, 1e-4f);
  }
  // The panned root: (1, 2) + (3, 5).
  EXPECT_EQ(palette.transforms[0].transform.transform_point2d({1, 2}),
            (geom::Point2D<float>{4, 7}));
  EXPECT_EQ(palette.metadata[f.scaled.value], TransformKind::AxisAligned);
  EXPECT_EQ(palette.metadata[f.rotated.value], TransformKind::Complex);
}

TEST(TransformPaletteTest, IdsNameTheNodeEntryTheIdentityOrOneAppendedEntryPerPair) {
  PaletteFixture f;
  f.b.update();
  TransformPalette palette = build_transform_palette(f.b.tree);
  const size_t node_count = palette.transforms.size();

  const TransformId to_root = palette.get_id(f.child, kRootSpatialNodeIndex, f.b.tree);
  EXPECT_EQ(to_root.value, f.child.value | (1u << 24));
  EXPECT_FALSE(to_root.is_axis_aligned());
  EXPECT_EQ(palette.get_id(f.scaled, kRootSpatialNodeIndex, f.b.tree).value, f.scaled.value);
  EXPECT_EQ(palette.get_id(f.child, f.child, f.b.tree), TransformId::identity());
  EXPECT_TRUE(palette.map.empty());

  // From the child to the rotated frame is a plain translation: axis-aligned.
  const TransformId relative = palette.get_id(f.child, f.rotated, f.b.tree);
  EXPECT_EQ(relative,
            TransformId::new_(static_cast<uint32_t>(node_count), TransformKind::AxisAligned));
  EXPECT_EQ(palette.transforms.back().transform.transform_point2d({0, 0}),
            (geom::Point2D<float>{4, 0}));
  EXPECT_EQ(palette.get_id(f.child, f.rotated, f.b.tree), relative);
  EXPECT_EQ(palette.transforms.size(), node_count + 1);

  const TransformId across = palette.get_id(f.child, f.scaled, f.b.tree);
  EXPECT_EQ(across.index(), node_count + 1);
  EXPECT_FALSE(across.is_axis_aligned());
}

}  // namespace
}  // namespace vexil
