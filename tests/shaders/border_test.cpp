// The border-segment programs on the real driver: cs_border_solid corners split at their
// diagonal, cut to their ring and clipped by the corners next to them, with and without
// anti-aliasing; cs_border_segment dots, dashes, double, groove and ridge sides and corners.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

using test::Texel;

constexpr int32_t kSize = 48;
// What the target is cleared to: pixels no quad reached keep it.
constexpr Texel kUntouched = {-1, -1, -1, -1};
constexpr Texel kNone = {0, 0, 0, 0};
constexpr Texel kRed = {1, 0, 0, 1};
constexpr Texel kBlue = {0, 0, 1, 1};
// Premultiplied, half transparent.
constexpr Texel kGreen = {0, 0.5f, 0, 0.5f};

// BorderInstance as its layout reads it.
struct BorderInstance {
  std::array<float, 2> task_origin{};
  std::array<float, 4> rect{};
  Texel color0{};
  Texel color1{};
  int32_t flags = 0;
  std::array<float, 2> widths{};
  std::array<float, 2> radii{};
  std::array<float, 4> clip_params1{};
  std::array<float, 4> clip_params2{};
};
static_assert(sizeof(BorderInstance) == 108);

enum Segment : int32_t {
  kTopLeft = 0,
  kTopRight = 1,
  kBottomRight = 2,
  kBottomLeft = 3,
  kLeft = 4,
  kTop = 5,
  kRight = 6,
  kBottom = 7
};
enum Style : int32_t { kSolid = 1, kDouble = 2, kDotted = 3, kDashed = 4, kGroove = 6, kRidge = 7 };
enum ClipMode : int32_t { kClipNone = 0, kDashCorner = 1, kDashEdge = 2, kDot = 3 };

int32_t flags(Segment segment, Style style0, Style style1, ClipMode clip = kClipNone,
              bool aa = true) {
  return segment | style0 << 8 | style1 << 16 | clip << 24 | (aa ? 1 << 28 : 0);
}

Texel scaled(const Texel& c, float f) { return {c[0] * f, c[1] * f, c[2] * f, c[3]}; }

// The segment's top-left pixel lands at target pixel (4, 3).
constexpr std::array<float, 2> kTaskOrigin = {3, 2};
constexpr int32_t kX = 4, kY = 3;

class BordersOnDriver : public test::ShaderBenchTest {
 protected:
  BordersOnDriver() : ShaderBenchTest(kSize, kSize) {}
  void SetUp() override {
    ShaderBenchTest::SetUp();
    device().gl().disable(gl::BLEND);
    solid_ = &program("cs_border_solid");
    segment_ = &program("cs_border_segment");
  }

  // Draws a segment of `size` at segment origin (1, 1) of the task and returns the segment's
  // pixels, row by row (`size` whole pixels).
  std::vector<Texel> draw(Program& program, BorderInstance instance, std::array<float, 2> size) {
    instance.task_origin = kTaskOrigin;
    instance.rect = {1, 1, size[0], size[1]};
    bench().clear(kUntouched);
    bench().draw(program, vertex_descriptor(VertexArrayKind::Border), 0,
                 {reinterpret_cast<const uint8_t*>(&instance), sizeof(instance)}, 1);
    return bench().read(kX, kY, static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1]));
  }

  Program* solid_ = nullptr;
  Program* segment_ = nullptr;
};

void expect_texel(const Texel& actual, const Texel& expected, const std::string& what,
                  float tolerance = 1e-4f) {
  for (size_t c = 0; c < 4; ++c)
    EXPECT_NEAR(actual[c], expected[c], tolerance) << what << ", channel " << c;
}

// Approximate signed distance from (x, y) to the ellipse (centre, radii); enough to tell points
// a pixel or more inside or outside.
double ellipse_distance(double x, double y, std::array<double, 4> e) {
  const double dx = x - e[0], dy = y - e[1], rx = e[2], ry = e[3];
  if (rx <= 0 || ry <= 0) return std::hypot(dx, dy);
  const double g = dx * dx / (rx * rx) + dy * dy / (ry * ry) - 1;
  return g / std::hypot(2 * dx / (rx * rx), 2 * dy / (ry * ry));
}

TEST_P(BordersOnDriver, SolidCornersSplitAtTheirDiagonalAndKeepToTheirRing) {
  // A top-left corner: the left side (red) 10 wide, the top side (blue) 6 high, outer radii
  // (20, 16), so inner radii (10, 10); both ellipses are centred on (20, 16).
  struct Case {
    std::string what;
    std::array<float, 2> size, widths, radii;
    std::array<float, 4> params1, params2;  // the corners along x and along y
  };
  const Case cases[] = {
      {"rounded", {24, 24}, {10, 6}, {20, 16}, {}, {}},
      {"zero radius", {10, 6}, {10, 6}, {0, 0}, {}, {}},
      // Square itself; the top-right corner at (24, 0) with radius 8 and the bottom-left at
      // (0, 16) with radius 6 reach into it.
      {"clipped by its neighbours", {24, 16}, {24, 16}, {0, 0}, {24, 0, 8, 8}, {0, 16, 6, 6}},
  };
  for (const Case& c : cases) {
    const BorderInstance instance{.color0 = kRed,
                                  .color1 = kBlue,
                                  .flags = flags(kTopLeft, kSolid, kSolid),
                                  .widths = c.widths,
                                  .radii = c.radii,
                                  .clip_params1 = c.params1,
                                  .clip_params2 = c.params2};
    const std::vector<Texel> pixels = draw(*solid_, instance, c.size);
    const std::array<double, 4> outer = {c.radii[0], c.radii[1], c.radii[0], c.radii[1]};
    const std::array<double, 4> inner = {c.radii[0], c.radii[1],
                                         std::max(0.0f, c.radii[0] - c.widths[0]),
                                         std::max(0.0f, c.radii[1] - c.widths[1])};
    const std::array<double, 4> along_x = {c.params1[0] - c.params1[2], c.params1[1] + c.params1[3],
                                           c.params1[2], c.params1[3]};
    const std::array<double, 4> along_y = {c.params2[0] + c.params2[2], c.params2[1] - c.params2[3],
                                           c.params2[2], c.params2[3]};
    int32_t checked = 0;
    for (int32_t y = 0; y < c.size[1]; ++y) {
      for (int32_t x = 0; x < c.size[0]; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // Distances from every edge that applies; a pixel within one pixel of any is skipped.
        std::vector<double> d;
        if (px < outer[0] && py < outer[1]) {
          d.push_back(ellipse_distance(px, py, outer));
          d.push_back(-ellipse_distance(px, py, inner));
        }
        if (px > along_x[0] && py < along_x[1]) d.push_back(ellipse_distance(px, py, along_x));
        if (px < along_y[0] && py > along_y[1]) d.push_back(ellipse_distance(px, py, along_y));
        const double diagonal =
            (c.widths[1] * px - c.widths[0] * py) / std::hypot(c.widths[0], c.widths[1]);
        if (std::abs(diagonal) < 1 ||
            std::any_of(d.begin(), d.end(), [](double v) { return std::abs(v) < 1; })) {
          continue;
        }
        const bool covered = std::all_of(d.begin(), d.end(), [](double v) { return v < 0; });
        const Texel expected = !covered ? kNone : diagonal > 0 ? kBlue : kRed;
        expect_texel(pixels[static_cast<size_t>(y * c.size[0] + x)], expected,
                     c.what + " at " + std::to_string(x) + ", " + std::to_string(y));
        ++checked;
      }
    }
    EXPECT_GT(checked, c.size[0] * c.size[1] / 3) << c.what;
  }
}

TEST_P(BordersOnDriver, SolidCornersWithoutAntiAliasingSplitHardAndIgnoreTheirRadii) {
  const BorderInstance instance{.color0 = kRed,
                                .color1 = kBlue,
                                .flags = flags(kTopLeft, kSolid, kSolid, kClipNone, false),
                                .widths = {10, 6},
                                .radii = {20, 16},
                                .clip_params1 = {24, 0, 8, 8}};
  const std::vector<Texel> pixels = draw(*solid_, instance, {24, 24});
  for (int32_t y = 0; y < 24; ++y) {
    for (int32_t x = 0; x < 24; ++x) {
      // On the line the second colour wins.
      const double diagonal = 6 * (x + 0.5) - 10 * (y + 0.5);
      expect_texel(pixels[static_cast<size_t>(y * 24 + x)], diagonal >= 0 ? kBlue : kRed,
                   "at " + std::to_string(x) + ", " + std::to_string(y), 0);
    }
  }
}

// A pixel of the segment and what it must hold.
struct Probe {
  int32_t x, y;
  Texel expected;
};

struct SegmentCase {
  std::string what;
  BorderInstance instance;
  std::array<float, 2> size;
  std::vector<Probe> probes;
};

TEST_P(BordersOnDriver, PatternedSegmentsDrawTheirDotsDashesAndLines) {
  const Texel c = {0.6f, 0.3f, 0.9f, 1};
  const Texel lighter = c, darker = scaled(c, 0.66666666f);
  const Texel black = {0, 0, 0, 0.8f};
  const Texel light_grey = {0.7f, 0.7f, 0.7f, 0.8f}, dark_grey = {0.3f, 0.3f, 0.3f, 0.8f};
  const Texel kHalf = {0.5f, 0, 0.5f, 1};
  const SegmentCase cases[] = {
      {"a dot of radius 5, its quad 2 larger",
       {.color0 = kGreen,
        .color1 = kGreen,
        .flags = flags(kTop, kDotted, kDotted, kDot),
        .widths = {10, 10},
        .clip_params1 = {10, 10, 5, 0}},
       {20, 20},
       {{10, 10, kGreen},
        {7, 12, kGreen},
        {12, 7, kGreen},
        {10, 16, kNone},
        {16, 10, kNone},
        {3, 10, kNone},
        {2, 10, kUntouched},
        {17, 10, kUntouched},
        {10, 17, kUntouched},
        {0, 0, kUntouched}}},
      {"a dot of radius 0.5 has its quad exactly around it",
       {.color0 = kGreen,
        .color1 = kGreen,
        .flags = flags(kTop, kDotted, kDotted, kDot),
        .widths = {1, 1},
        .clip_params1 = {10.5f, 10.5f, 0.5f, 0}},
       {20, 20},
       {{10, 10, kGreen},
        {9, 10, kUntouched},
        {11, 10, kUntouched},
        {10, 9, kUntouched},
        {10, 11, kUntouched}}},
      {"dashes on the first and last quarter of a top edge",
       {.color0 = kRed,
        .color1 = kRed,
        .flags = flags(kTop, kDashed, kDashed, kDashEdge),
        .widths = {4, 4},
        .clip_params1 = {8, 0, 0, 0}},
       {32, 4},
       {{0, 1, kRed},
        {7, 2, kRed},
        {8, 1, kNone},
        {16, 0, kNone},
        {23, 3, kNone},
        {24, 1, kRed},
        {31, 3, kRed}}},
      {"dashes along y on a left edge",
       {.color0 = kRed,
        .color1 = kRed,
        .flags = flags(kLeft, kDashed, kDashed, kDashEdge),
        .widths = {4, 4},
        .clip_params1 = {0, 8, 0, 0}},
       {4, 32},
       {{1, 0, kRed}, {2, 7, kRed}, {1, 8, kNone}, {0, 16, kNone}, {3, 24, kRed}}},
      {"a dash across a corner lies between its two lines",
       {.color0 = kRed,
        .color1 = kRed,
        .flags = flags(kTopLeft, kDashed, kDashed, kDashCorner),
        .widths = {8, 8},
        .radii = {16, 16},
        .clip_params1 = {12, 0, -1, 0},
        .clip_params2 = {8, 0, -1, 0}},
       {16, 16},
       {{9, 5, kRed},
        {10, 4, kRed},
        {5, 5, kNone},
        {14, 3, kNone},
        {9, 0, kNone},
        {10, 12, kUntouched}}},
      {"a double edge has its middle third empty",
       {.color0 = kRed, .color1 = kRed, .flags = flags(kLeft, kDouble, kDouble), .widths = {9, 6}},
       {9, 4},
       {{0, 0, kRed}, {2, 1, kRed}, {3, 2, kNone}, {5, 3, kNone}, {6, 0, kRed}, {8, 3, kRed}}},
      {"a double edge under 3 pixels is solid",
       {.color0 = kRed,
        .color1 = kRed,
        .flags = flags(kLeft, kDouble, kDouble),
        .widths = {2.5f, 2.5f}},
       {3, 4},
       {{0, 0, kRed}, {1, 1, kRed}, {2, 3, kRed}}},
      {"a double corner has the middle third of its ring cut out",
       {.color0 = kRed,
        .color1 = kBlue,
        .flags = flags(kTopLeft, kDouble, kDouble),
        .widths = {9, 9},
        .radii = {18, 18}},
       {18, 18},
       // Distances from the centre (18, 18): 17.1 on the outer line, 14.3 in the cut, 10.7 and
       // 10.1 on the inner line, 24.7 outside and 6.5 inside the ring.
       {{4, 7, kRed},
        {7, 4, kBlue},
        {6, 9, kNone},
        {9, 6, kNone},
        {9, 11, kRed},
        {12, 9, kBlue},
        {0, 0, kNone},
        {14, 12, kNone}}},
      // Groove shades a side (lighter, darker), ridge (darker, lighter); the reference of a top
      // edge is its outer side, that of a right edge its inner side.
      {"groove: the outer half of a top edge is darker",
       {.color0 = c, .color1 = c, .flags = flags(kTop, kGroove, kGroove), .widths = {8, 8}},
       {8, 8},
       {{0, 0, darker}, {5, 2, darker}, {3, 5, lighter}, {7, 7, lighter}}},
      {"ridge: the shades the other way round",
       {.color0 = c, .color1 = c, .flags = flags(kTop, kRidge, kRidge), .widths = {8, 8}},
       {8, 8},
       {{0, 0, lighter}, {5, 2, lighter}, {3, 5, darker}, {7, 7, darker}}},
      {"groove on black is two greys, the lighter on the outer half of a right edge",
       {.color0 = black,
        .color1 = black,
        .flags = flags(kRight, kGroove, kGroove),
        .widths = {8, 8}},
       {8, 8},
       {{0, 0, dark_grey}, {2, 5, dark_grey}, {5, 3, light_grey}, {7, 7, light_grey}}},
      {"a groove corner is darker on the outer half of its ring, as the top edge",
       {.color0 = c,
        .color1 = c,
        .flags = flags(kTopLeft, kGroove, kGroove),
        .widths = {8, 8},
        .radii = {16, 16}},
       {16, 16},
       // Distances from the centre (16, 16): 14.2 and 9.2 in the ring's halves; 21.9 outside
       // and 4.9 inside the ring.
       {{5, 6, darker}, {9, 9, lighter}, {0, 0, kNone}, {12, 12, kNone}}},
      {"a ridge bottom-right corner is darker on the outer half of its ring",
       {.color0 = c,
        .color1 = c,
        .flags = flags(kBottomRight, kRidge, kRidge),
        .widths = {8, 8},
        .radii = {16, 16}},
       {16, 16},
       // The ring is centred on (0, 0).
       {{10, 9, darker}, {6, 6, lighter}, {15, 15, kNone}, {3, 3, kNone}}},
      {"a square corner only splits its colours at the diagonal",
       {.color0 = kRed,
        .color1 = kBlue,
        .flags = flags(kTopLeft, kSolid, kSolid),
        .widths = {8, 8}},
       {8, 8},
       // Pixels centred on the diagonal get half of each colour.
       {{0, 0, kHalf}, {0, 5, kRed}, {2, 7, kRed}, {5, 0, kBlue}, {7, 1, kBlue}, {7, 7, kHalf}}},
  };
  for (const SegmentCase& sc : cases) {
    const std::vector<Texel> pixels = draw(*segment_, sc.instance, sc.size);
    for (const Probe& p : sc.probes) {
      expect_texel(pixels[static_cast<size_t>(p.y * sc.size[0] + p.x)], p.expected,
                   sc.what + " at " + std::to_string(p.x) + ", " + std::to_string(p.y), 1e-3f);
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(BordersOnDriver);

}  // namespace vexil
