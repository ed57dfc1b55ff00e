#include "sunder/src/bsp.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/sunder/support/polygon_expect.h"

namespace sunder {
namespace {

using testing::has_points;
using testing::near;

template <typename T>
class BspTest : public ::testing::Test {
 protected:
  using Poly = Polygon<T>;
  using P = geom::Point3D<T>;
  using V = geom::Vector3D<T>;
  using M = geom::Transform3D<T>;

  // The unit square lifted to the plane z = `z`.
  static Poly square_at(T z, int32_t anchor) {
    auto p =
        Poly::from_rect(geom::Rect<T>{{0, 0}, {1, 1}}, anchor).transform(M::translation(0, 0, z));
    return *p;
  }
  // The square x = 0.5, y in [0, 1], z in [−1, 1], normal (1, 0, 0).
  static Poly crossing(int32_t anchor) {
    return Poly{{P{0.5, 0, -1}, P{0.5, 1, -1}, P{0.5, 1, 1}, P{0.5, 0, 1}},
                Plane<T>{V{1, 0, 0}, -0.5},
                anchor};
  }
  static Poly base_facing(V normal) {
    Poly base = square_at(0, -1);
    base.plane.normal = normal;
    return base;
  }
  static std::vector<int32_t> anchors(const std::vector<Poly>& polys) {
    std::vector<int32_t> out;
    for (const auto& p : polys) out.push_back(p.anchor);
    return out;
  }
};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BspTest, Scalars);

TYPED_TEST(BspTest, ParallelSquaresOrderBackToFrontForBothViewDirections) {
  using T = TypeParam;
  using V = typename TestFixture::V;
  BspNode<T> root;
  root.insert(TestFixture::square_at(0, 1));  // A
  root.insert(TestFixture::square_at(1, 2));  // B, offset −1: the distance seen from A is 1
  ASSERT_EQ(root.values.size(), 1u);
  ASSERT_TRUE(root.front);
  EXPECT_FALSE(root.back);
  EXPECT_EQ(root.front->values[0].anchor, 2);

  std::vector<Polygon<T>> out;
  root.order(TestFixture::base_facing(V{0, 0, -1}), out);
  EXPECT_EQ(TestFixture::anchors(out), (std::vector<int32_t>{1, 2}));
  out.clear();
  root.order(TestFixture::base_facing(V{0, 0, 1}), out);
  EXPECT_EQ(TestFixture::anchors(out), (std::vector<int32_t>{2, 1}));
}

TYPED_TEST(BspTest, CoplanarSquaresShareANodeInInsertionOrder) {
  using T = TypeParam;
  BspNode<T> root;
  root.insert(TestFixture::square_at(0, 1));
  root.insert(TestFixture::square_at(T(0.0005), 2));  // closer than the coplanar tolerance
  root.insert(TestFixture::square_at(0, 3));
  EXPECT_EQ(TestFixture::anchors(root.values), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(root.front);
  EXPECT_FALSE(root.back);
}

TYPED_TEST(BspTest, CutSplitsACrossingSquareIntoBackAndFrontPieces) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using Cut = BspCut<T, geom::UnknownUnit, int32_t>;
  const auto base = TestFixture::square_at(0, 0);
  auto cut = base.cut(TestFixture::crossing(1));
  const auto* sides = std::get_if<typename Cut::Sides>(&cut.value);
  ASSERT_NE(sides, nullptr);
  ASSERT_EQ(sides->back.size(), 1u);
  ASSERT_EQ(sides->front.size(), 1u);
  const auto& back = sides->back[0];
  const auto& front = sides->front[0];
  EXPECT_TRUE(has_points(back, {P{0.5, 1, 0}, P{0.5, 0, 0}, P{0.5, 0, -1}, P{0.5, 1, -1}}));
  EXPECT_TRUE(has_points(front, {P{0.5, 1, 0}, P{0.5, 1, 1}, P{0.5, 0, 1}, P{0.5, 0, 0}}));
  EXPECT_NEAR(back.signed_distance_sum_to(base.plane), -2, 1e-5);
  EXPECT_NEAR(front.signed_distance_sum_to(base.plane), 2, 1e-5);
  EXPECT_EQ(front.anchor, 1);
  EXPECT_EQ(front.plane, TestFixture::crossing(1).plane);
}

TEST(BspLog, CutLogsEachStepWithItsTabs) {
  using Poly = Polygon<double>;
  vexil::log::CaptureSink sink;
  const auto base = Poly::from_rect(geom::Rect<double>{{0, 0}, {1, 1}}, 0);
  Poly p{{geom::Point3D<double>{0.5, 0, -1}, {0.5, 1, -1}, {0.5, 1, 1}, {0.5, 0, 1}},
         Plane<double>{{1, 0, 0}, -0.5},
         1};
  base.cut(p);
  const auto messages = sink.messages("sunder::bsp");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "\tCutting anchor 1 by 0");
  EXPECT_EQ(messages[1], "\t\tbase Plane { normal: Vector3D(0.0, 0.0, 1.0), offset: 0.0 }");
  EXPECT_EQ(messages[2],
            "\t\tCut across Line { origin: Point3D(0.5, 0.0, 0.0), dir: Vector3D(0.0, 1.0, 0.0) }");
  EXPECT_EQ(
      messages[3].rfind("\t\t\tdist -2.0 -> back: Polygon { points: [Point3D(0.5, 1.0, 0.0)", 0),
      0u);
  EXPECT_EQ(messages[4].rfind("\t\t\tdist 2.0 -> front: Polygon {", 0), 0u);
  // The split itself logs under its own target, with the entry on edge 1 and the exit on edge 3.
  EXPECT_TRUE(sink.contains("sunder::polygon", "\t\tReached complex case [1, 3]"));

  sink.clear();
  base.cut(Poly::from_rect(geom::Rect<double>{{0, 0}, {1, 1}}, 2));
  EXPECT_EQ(
      sink.messages("sunder::bsp"),
      (std::vector<std::string>{"\tCutting anchor 2 by 0",
                                "\t\tbase Plane { normal: Vector3D(0.0, 0.0, 1.0), offset: 0.0 }",
                                "\t\tNormals are aligned with 1.0", "\t\tCoplanar at 0.0"}));
}

TYPED_TEST(BspTest, CutPlacesOneSidedPolygonsWhole) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  using Cut = BspCut<T, geom::UnknownUnit, int32_t>;
  const auto base = TestFixture::square_at(0, 0);
  struct Case {
    const char* name;
    Polygon<T> poly;
    bool front;
  } cases[] = {
      {"parallel below", TestFixture::square_at(-2, 1), false},
      // A facing the other way: seen from the base the plane z = 2 is still in front.
      {"parallel above, flipped",
       Polygon<T>{TestFixture::square_at(2, 1).points, Plane<T>{V{0, 0, -1}, 2}, 1}, true},
      {"tilted, wholly in front",
       Polygon<T>{
           {P{0.5, 0, 1}, P{0.5, 1, 1}, P{0.5, 1, 2}, P{0.5, 0, 2}}, Plane<T>{V{1, 0, 0}, -0.5}, 1},
       true},
      // One corner on the base plane: the one-side test fails, the split finds one cut only and
      // the distance sum decides.
      {"tilted, touching with one corner",
       Polygon<T>{
           {P{0.5, 0, 0}, P{0.5, 1, 1}, P{0.5, 1, 2}, P{0.5, 0, 2}}, Plane<T>{V{1, 0, 0}, -0.5}, 1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = base.cut(c.poly);
    const auto* sides = std::get_if<typename Cut::Sides>(&cut.value);
    ASSERT_NE(sides, nullptr);
    const auto& hit = c.front ? sides->front : sides->back;
    const auto& empty = c.front ? sides->back : sides->front;
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(hit[0], c.poly);
  }
}

TYPED_TEST(BspTest, CutDropsPiecesWhoseDiagonalsCollapse) {
  using T = TypeParam;
  using V = typename TestFixture::V;
  using Cut = BspCut<T, geom::UnknownUnit, int32_t>;
  // The base plane x − y = 1 − δ leaves only the corner (1, 0) of the unit square in front, by a
  // sliver whose diagonals are about δ long.
  const T delta = sizeof(T) == 4 ? T(1e-4) : T(1e-9);
  const T r = T(1) / std::sqrt(T(2));
  auto base = TestFixture::square_at(0, 0);
  base.plane = Plane<T>{V{r, -r, 0}, -(T(1) - delta) * r};
  auto cut = base.cut(TestFixture::square_at(0, 1));
  const auto* sides = std::get_if<typename Cut::Sides>(&cut.value);
  ASSERT_NE(sides, nullptr);
  EXPECT_TRUE(sides->front.empty());
  EXPECT_EQ(sides->back.size(), 2u);
}

TYPED_TEST(BspTest, InsertSplitsAtEveryNodeCrossedAndOrdersThePieces) {
  using T = TypeParam;
  using V = typename TestFixture::V;
  BspNode<T> root;
  root.insert(TestFixture::square_at(0, 1));
  // Split by the root's plane: one piece to each child.
  root.insert(TestFixture::crossing(2));
  ASSERT_TRUE(root.front);
  ASSERT_TRUE(root.back);
  EXPECT_EQ(TestFixture::anchors(root.front->values), (std::vector<int32_t>{2}));
  EXPECT_EQ(TestFixture::anchors(root.back->values), (std::vector<int32_t>{2}));
  // Behind the root, then split by the crossing square's back piece (the plane x = 0.5).
  root.insert(TestFixture::square_at(-1, 3));
  ASSERT_TRUE(root.back->front);
  ASSERT_TRUE(root.back->back);
  for (const auto& p : root.back->back->values[0].points) EXPECT_LE(p.x, T(0.5) + T(1e-6));

  // Seen along +z the root's front comes first; the x = 0.5 node is seen edge-on (dot 0), so
  // its back side comes first.
  std::vector<Polygon<T>> out;
  root.order(TestFixture::base_facing(V{0, 0, 1}), out);
  EXPECT_EQ(TestFixture::anchors(out), (std::vector<int32_t>{2, 1, 3, 2, 3}));
  EXPECT_EQ(out[2], root.back->back->values[0]);
}

TEST(BspDeepTree, InsertOrderAndDropDoNotRecurse) {
  // A chain of parallel planes, each in front of the last: as deep as it is long.
  using Poly = Polygon<double>;
  constexpr int kDepth = 200'000;
  BspNode<double> root;
  BspNode<double>* tip = &root;
  const auto square = Poly::from_rect(geom::Rect<double>{{0, 0}, {1, 1}}, 0);
  for (int i = 0; i < kDepth; ++i) {
    Poly p = square;
    for (auto& q : p.points) q.z = i;
    p.plane.offset = -i;
    p.anchor = i;
    if (i > 0) {
      tip->front = std::make_unique<BspNode<double>>();
      tip = tip->front.get();
    }
    tip->values.push_back(p);
  }
  Poly top = square;
  for (auto& q : top.points) q.z = kDepth;
  top.plane.offset = -kDepth;
  top.anchor = kDepth;
  root.insert(top);
  ASSERT_TRUE(tip->front);
  EXPECT_EQ(tip->front->values[0].anchor, kDepth);

  std::vector<Poly> out;
  Poly view = square;
  view.plane.normal = {0, 0, 1};
  root.order(view, out);
  ASSERT_EQ(out.size(), size_t(kDepth) + 1);
  EXPECT_EQ(out.front().anchor, kDepth);
  EXPECT_EQ(out.back().anchor, 0);
}

}  // namespace
}  // namespace sunder
