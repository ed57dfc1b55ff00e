#include "bench/frame/frame_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/frame/engine_frame.h"
#include "bench/frame/gl_floor.h"
#include "bench/frame/paint_order_floor.h"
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

// Whether the point is inside `r` grown by `margin` on every side (shrunk for a negative one).
bool within(const geom::LayoutRect& r, float x, float y, float margin) {
  return covers(r, x, y, -margin);
}

// Whether the primitive paints the point, and whether the point lies far enough from every edge
// of its shape (its bounds, a border's inner edge, a rounded corner, a cell of the image's
// checker) that two renderers sampling or anti-aliasing differently still agree there.
struct Coverage {
  bool paints = false;
  bool clear_of_edges = true;
};

Coverage coverage(const ScenePrim& p, float x, float y) {
  constexpr float kMargin = 2;
  const geom::LayoutRect& r = p.rect;
  Coverage c{within(footprint(p), x, y, 0), true};
  if (!within(footprint(p), x, y, kMargin)) return c;
  if (!within(footprint(p), x, y, -kMargin)) c.clear_of_edges = false;
  switch (p.kind) {
    case PrimKind::Border: {
      const geom::LayoutRect inner{{r.origin.x + p.param, r.origin.y + p.param},
                                   {r.size.width - 2 * p.param, r.size.height - 2 * p.param}};
      if (within(inner, x, y, 0)) c.paints = false;
      if (within(inner, x, y, kMargin) && !within(inner, x, y, -kMargin)) c.clear_of_edges = false;
      break;
    }
    case PrimKind::ClippedRect: {
      // In a corner square, the arc decides; keep those points out.
      const float lx = x - r.origin.x, ly = y - r.origin.y;
      const float reach = p.param + kMargin;
      const bool corner_x = lx < reach || lx > r.size.width - reach;
      const bool corner_y = ly < reach || ly > r.size.height - reach;
      if (corner_x && corner_y) c.clear_of_edges = false;
      break;
    }
    case PrimKind::Image: {
      // The checker's cells are a quarter of the image; filtering blurs their edges.
      for (const auto [v, lo, size] : {std::array<float, 3>{x, r.origin.x, r.size.width},
                                       std::array<float, 3>{y, r.origin.y, r.size.height}}) {
        const float cell = size / 4;
        const float t = std::fmod(v - lo, cell);
        if (t < kMargin || t > cell - kMargin) c.clear_of_edges = false;
      }
      break;
    }
    case PrimKind::BoxShadow:
      // An outset shadow paints only outside its box, and ramps fastest at the box's edge.
      if (within(r, x, y, 0)) c.paints = false;
      if (within(r, x, y, kMargin) && !within(r, x, y, -kMargin)) c.clear_of_edges = false;
      break;
    case PrimKind::Rect:
    case PrimKind::LinearGradient:
    case PrimKind::RadialGradient:
    case PrimKind::Text: break;
  }
  return c;
}

// A premultiplied colour, channels in [0, 1].
struct Premultiplied {
  double r = 0, g = 0, b = 0, a = 0;
};

Premultiplied premultiply(const api::ColorF& c) { return {c.r * c.a, c.g * c.a, c.b * c.a, c.a}; }

// The colour the primitive paints at a point clear of its edges: solid kinds their colour, a
// gradient its colours mixed at the point's offset along the line or from the centre, the image
// its checker cell scaled by the item's alpha.
Premultiplied paint(const ScenePrim& p, float x, float y) {
  const float lx = x - p.rect.origin.x, ly = y - p.rect.origin.y;
  const float w = p.rect.size.width, h = p.rect.size.height;
  auto mix = [&](double t) {
    t = std::clamp(t, 0.0, 1.0);
    const Premultiplied a = premultiply(p.color), b = premultiply(p.color2);
    return Premultiplied{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
                         a.a + (b.a - a.a) * t};
  };
  switch (p.kind) {
    case PrimKind::LinearGradient: return mix((lx * w + ly * h) / (w * w + h * h));
    case PrimKind::RadialGradient:
      return mix(std::hypot((lx - w / 2) / (w / 2), (ly - h / 2) / (h / 2)));
    case PrimKind::Image: {
      const std::vector<uint8_t> texels = frame_image_pixels();
      const int32_t tx = std::clamp(static_cast<int32_t>(lx / w * kImageSize), 0, kImageSize - 1);
      const int32_t ty = std::clamp(static_cast<int32_t>(ly / h * kImageSize), 0, kImageSize - 1);
      const uint8_t* t = &texels[(static_cast<size_t>(ty) * kImageSize + tx) * 4];
      const double a = p.color.a;
      return {t[0] / 255.0 * a, t[1] / 255.0 * a, t[2] / 255.0 * a, a};
    }
    case PrimKind::BoxShadow: {
      // The box blurred by a Gaussian of standard deviation half the blur radius.
      const double k = 1 / (std::max(p.param / 2.0, 0.5) * std::sqrt(2.0));
      const double cover_x = 0.5 * (std::erf(lx * k) - std::erf((lx - w) * k));
      const double cover_y = 0.5 * (std::erf(ly * k) - std::erf((ly - h) * k));
      const Premultiplied c = premultiply(p.color);
      const double f = cover_x * cover_y;
      return {c.r * f, c.g * f, c.b * f, c.a * f};
    }
    case PrimKind::Rect:
    case PrimKind::ClippedRect:
    case PrimKind::Border:
    case PrimKind::Text: break;
  }
  return premultiply(p.color);
}

// At sample points on a grid, `pixels` (the view read back) against the colours the primitives
// that show there give when blended in painting order over the white background. Points near an
// edge of any of them, and points that text paints, are left out.
void expect_painting_order(const FrameScene& scene, const std::vector<uint8_t>& pixels) {
  std::map<PrimKind, int> checked_by_top_kind;
  int background = 0, mismatches = 0;
  std::vector<size_t> stack;  // the primitives that paint the point, topmost first
  for (int32_t y = 3; y < kViewHeight; y += 7) {
    for (int32_t x = 5; x < kViewWidth; x += 11) {
      const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      bool usable = true;
      int shadows = 0;
      stack.clear();
      for (size_t i = scene.prims.size(); i-- > 0 && usable;) {
        const ScenePrim& p = scene.prims[i];
        const Coverage c = coverage(p, cx, cy);
        usable = c.clear_of_edges;
        if (!c.paints) continue;
        if (p.kind == PrimKind::Text) usable = false;
        shadows += p.kind == PrimKind::BoxShadow;
        stack.push_back(i);
        if (p.kind == PrimKind::Rect && p.color.a >= 1) break;
      }
      if (!usable) continue;
      Premultiplied want{1, 1, 1, 1};
      for (size_t k = stack.size(); k-- > 0;) {
        const Premultiplied src = paint(scene.prims[stack[k]], cx, cy);
        want = {src.r + want.r * (1 - src.a), src.g + want.g * (1 - src.a),
                src.b + want.b * (1 - src.a), src.a + want.a * (1 - src.a)};
      }
      stack.empty() ? ++background : ++checked_by_top_kind[scene.prims[stack.front()].kind];
      // Each blend rounds to 8 bits once more; a shadow's blur is approximated.
      const int tolerance = 2 + static_cast<int>(stack.size()) + 8 * shadows;
      const size_t at = (static_cast<size_t>(kViewHeight - 1 - y) * kViewWidth + x) * 4;
      const std::array<double, 4> channels{want.r, want.g, want.b, want.a};
      for (size_t ch = 0; ch < 4; ++ch) {
        const int expected = static_cast<int>(std::lround(channels[ch] * 255));
        if (std::abs(pixels[at + ch] - expected) <= tolerance) continue;
        if (++mismatches <= 10) {
          ADD_FAILURE() << "at (" << x << ", " << y << ") under "
                        << (stack.empty() ? "nothing"
                                          : prim_kind_name(scene.prims[stack.front()].kind))
                        << " and " << (stack.empty() ? 0 : stack.size() - 1) << " more, channel "
                        << ch << ": " << int(pixels[at + ch]) << ", expected " << expected;
        }
        break;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Enough points under each kind that the check cannot pass by finding none.
  EXPECT_GT(background, 20);
  for (PrimKind kind :
       {PrimKind::Rect, PrimKind::ClippedRect, PrimKind::LinearGradient, PrimKind::RadialGradient,
        PrimKind::Border, PrimKind::BoxShadow, PrimKind::Image}) {
    EXPECT_GT(checked_by_top_kind[kind], 20) << prim_kind_name(kind);
  }
}

// The engine's frame of the scene, with picture caching on and off, passes the painting-order
// check; an unchanged frame, drawn again or not, is the same picture, and a scrolled one is it
// moved by the scroll step.
class FrameEngineTest : public FrameFloorTest {};

TEST_P(FrameEngineTest, FrameOfTheSceneShowsThePrimitivesBlendedInPaintingOrder) {
  host().resize(kViewWidth, kViewHeight);
  host().bind_host_framebuffer();
  const FrameScene scene = make_frame_scene(1000);
  const size_t bytes = static_cast<size_t>(kViewWidth) * kViewHeight * 4;
  for (bool caching : {true, false}) {
    SCOPED_TRACE(caching ? "picture caching on" : "picture caching off");
    std::vector<uint8_t> pixels(bytes), unchanged(bytes), redrawn(bytes), scrolled(bytes);
    {
      auto engine = EngineFrames::create(shared_gl(), kViewWidth, kViewHeight, caching);
      ASSERT_TRUE(engine) << engine.error();
      ASSERT_TRUE(engine.value()->full_frame(scene, pixels)) << engine.value()->error();
      ASSERT_TRUE(engine.value()->unchanged_frame(unchanged)) << engine.value()->error();
      ASSERT_TRUE(engine.value()->unchanged_frame(redrawn, true)) << engine.value()->error();
      EXPECT_GT(engine.value()->last_draw_calls(), 0u);
      // The engine's GL calls in the render are timed, and all come from the render thread.
      EXPECT_GE(engine.value()->last_stages().gl_calls, engine.value()->last_draw_calls());
      EXPECT_GT(engine.value()->last_stages().driver_thread_ns, 0u);
      ASSERT_TRUE(engine.value()->scrolled_frame(scrolled)) << engine.value()->error();
      EXPECT_EQ(engine.value()->other_thread_gl_calls(), 0u);
    }
    // Rows are read back bottom first, so the scrolled picture moved up by the step, from cached
    // tiles or drawn anew.
    EXPECT_TRUE(unchanged == pixels);
    EXPECT_TRUE(redrawn == pixels);
    const size_t row = static_cast<size_t>(kViewWidth) * 4;
    const size_t step = static_cast<size_t>(kScrollStep) * row;
    size_t moved_differently = 0;
    for (size_t i = 0; i + step < bytes; ++i) {
      moved_differently += std::abs(scrolled[i + step] - pixels[i]) > 2;
    }
    EXPECT_LT(moved_differently, row / 4) << "bytes of the scrolled frame that differ";

    expect_painting_order(scene, pixels);
  }
}

// The painting-order floor draws every kind in one draw in painting order: its picture passes the
// same check as the engine's.
TEST_P(FrameFloorTest, PaintingOrderFloorShowsThePrimitivesBlendedInPaintingOrder) {
  host().resize(kViewWidth, kViewHeight);
  host().bind_host_framebuffer();
  const FrameScene scene = make_frame_scene(1000);
  auto floor = PaintOrderFloor::create(shared_gl(), scene, kViewWidth, kViewHeight);
  ASSERT_TRUE(floor) << floor.error();
  std::vector<uint8_t> pixels(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  floor.value()->draw_frame(pixels);
  expect_painting_order(scene, pixels);
}

VX_INSTANTIATE_GL_FLAVOURS(FrameFloorTest);
VX_INSTANTIATE_GL_FLAVOURS(FrameEngineTest);

}  // namespace
}  // namespace vexil::frame_bench
