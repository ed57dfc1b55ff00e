#include "bench/frame/frame_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bench/frame/gl_floor.h"
#include "tests/support/gl/gl_fixture.h"

namespace vexil::frame_bench {
namespace {

TEST(FrameSceneTest, SameSeedGivesSameSceneAndEveryKindAppears) {
  const FrameScene a = make_frame_scene(1000);
  const FrameScene b = make_frame_scene(1000);
  ASSERT_EQ(a.prims.size(), 1000u);
  for (size_t i = 0; i < a.prims.size(); ++i) {
    EXPECT_EQ(a.prims[i].kind, b.prims[i].kind) << i;
    EXPECT_EQ(a.prims[i].rect, b.prims[i].rect) << i;
    EXPECT_EQ(a.prims[i].color, b.prims[i].color) << i;
  }
  size_t total = 0;
  for (size_t k = 0; k < kPrimKindCount; ++k) {
    EXPECT_GT(a.count_of_kind[k], 50u) << prim_kind_name(static_cast<PrimKind>(k));
    total += a.count_of_kind[k];
  }
  EXPECT_EQ(total, a.prims.size());
  EXPECT_NE(make_frame_scene(1000, kSceneSeed + 1).prims[0].rect, a.prims[0].rect);
}

// Where a primitive can leave paint: its bounds, or for a shadow its box grown by the blur's
// reach.
geom::LayoutRect footprint(const ScenePrim& p) {
  if (p.kind != PrimKind::BoxShadow) return p.rect;
  const float reach = 2 * p.param;
  return {{p.rect.origin.x - reach, p.rect.origin.y - reach},
          {p.rect.size.width + 2 * reach, p.rect.size.height + 2 * reach}};
}

bool covers(const geom::LayoutRect& r, float x, float y, float margin) {
  return x >= r.origin.x + margin && x < r.origin.x + r.size.width - margin &&
         y >= r.origin.y + margin && y < r.origin.y + r.size.height - margin;
}

class FrameFloorTest : public test::GlFlavourTest {
 protected:
  void TearDown() override {
    host().resize(kWidth, kHeight);
    GlFlavourTest::TearDown();
  }
};

// At sample points on a grid, the pixel shows the clear colour where nothing paints and the exact
// colour of the topmost primitive where that is an opaque rectangle: positions, painting order
// and the opaque pass's depth all show there. Other points are not checked.
TEST_P(FrameFloorTest, SamplePointsShowTopmostOpaqueRectangleOrBackground) {
  host().resize(kViewWidth, kViewHeight);
  const FrameScene scene = make_frame_scene(1000);
  auto floor = GlFloor::create(shared_gl(), scene, kViewWidth, kViewHeight);
  ASSERT_TRUE(floor) << floor.error();
  std::vector<uint8_t> pixels(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  floor.value()->draw_frame(pixels);

  int background = 0, opaque = 0;
  for (int32_t y = 3; y < kViewHeight; y += 17) {
    for (int32_t x = 5; x < kViewWidth; x += 19) {
      const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      std::optional<size_t> top;
      for (size_t i = scene.prims.size(); i-- > 0;) {
        if (covers(footprint(scene.prims[i]), cx, cy, -1)) {
          top = i;
          break;
        }
      }
      std::optional<api::ColorF> expected;
      if (!top) {
        expected = api::ColorF{1, 1, 1, 1};
        ++background;
      } else if (const ScenePrim& p = scene.prims[*top];
                 p.kind == PrimKind::Rect && p.color.a >= 1 && covers(p.rect, cx, cy, 1)) {
        expected = p.color;
        ++opaque;
      }
      if (!expected) continue;
      // Read back bottom row first.
      const uint8_t* px = &pixels[(static_cast<size_t>(kViewHeight - 1 - y) * kViewWidth + x) * 4];
      const float want[4] = {expected->r, expected->g, expected->b, expected->a};
      for (int c = 0; c < 4; ++c) {
        ASSERT_LE(std::abs(px[c] - static_cast<int>(std::lround(want[c] * 255))), 1)
            << "channel " << c << " at (" << x << ", " << y << ")"
            << (top ? " under primitive " + std::to_string(*top) : " on the background");
      }
    }
  }
  // Enough points of each sort that the check cannot pass by finding none.
  EXPECT_GT(background, 20);
  EXPECT_GT(opaque, 200);
}

VX_INSTANTIATE_GL_FLAVOURS(FrameFloorTest);

}  // namespace
}  // namespace vexil::frame_bench
