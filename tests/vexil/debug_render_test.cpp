// The debug renderer on the real driver: the glyph table's metrics, the geometry queued for text,
// quads and outlines, the three draw calls of a frame in the order quads, lines, text, and text
// that reads back as the font's own coverage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gl/gl_types.h"
#include "hostgl/image.h"
#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/debug_font.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"

namespace vexil {
namespace {

using api::ColorU;

constexpr ColorU kWhite{255, 255, 255, 255};

// The table starts at the space, code 32, so 'A' (65) is entry 33. A character below 32 would wrap
// to a huge index, and nothing here checks for it.
const DebugFontGlyph& glyph(char c) { return kDebugFontGlyphs[static_cast<size_t>(c) - 32]; }

TEST(DebugFont, GlyphTableHasTheOverlayMetrics) {
  // Capitals stand 12 pixels on the baseline (those without a descender end on it), nothing
  // rises more than 14 pixels, and every box lies inside the atlas.
  for (char c = 'A'; c <= 'Z'; ++c) {
    // Offsets run from the baseline with y growing downwards, so a negative one lies above it.
    EXPECT_EQ(glyph(c).y_offset, -12.0f) << c;
    if (c != 'Q' && c != 'J') {
      EXPECT_EQ(glyph(c).y1 - glyph(c).y0, 12u) << c;
    }
  }
  for (size_t i = 0; i < kDebugFontGlyphCount; ++i) {
    const DebugFontGlyph& g = kDebugFontGlyphs[i];
    EXPECT_GE(g.y_offset, -14.0f) << i + 32;
    EXPECT_LE(g.x0, g.x1) << i + 32;
    EXPECT_LE(g.y0, g.y1) << i + 32;
    EXPECT_LE(g.x1, 128u) << i + 32;
    EXPECT_LE(g.y1, 128u) << i + 32;
    EXPECT_GT(g.advance, 0.0f) << i + 32;
  }
  // The space has a box of no width, yet the loop above still requires it to have a positive
  // advance, or words would run together.
  EXPECT_EQ(glyph(' ').x0, glyph(' ').x1);
  // Proportional: a narrow letter advances less than a wide one.
  EXPECT_LT(glyph('i').advance, glyph('W').advance);
}

TEST(DebugFont, BoxesHoldTheCoverageWithAFreeTexelAroundThem) {
  // Each texel of the atlas belongs to at most one box; texels next to a box belong to no
  // other, so linear filtering at a box's edge never picks up a neighbour's ink.
  std::vector<int> owner(kDebugFontAtlasBytes, -1);
  // The first pass claims texels for glyphs, with -1 meaning unclaimed. The second pass needs the
  // finished map, because a texel's neighbour may belong to a glyph with a higher index.
  for (size_t i = 0; i < kDebugFontGlyphCount; ++i) {
    const DebugFontGlyph& g = kDebugFontGlyphs[i];
    bool inked = false;
    for (uint32_t y = g.y0; y < g.y1; ++y) {
      for (uint32_t x = g.x0; x < g.x1; ++x) {
        ASSERT_EQ(owner[y * 128 + x], -1) << "glyph " << i + 32 << " overlaps";
        owner[y * 128 + x] = static_cast<int>(i);
        inked |= kDebugFontAtlas[y * 128 + x] != 0;
      }
    }
    if (i + 32 != ' ') {
      EXPECT_TRUE(inked) << "glyph " << i + 32 << " has no ink";
    }
  }
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      const int o = owner[static_cast<size_t>(y * 128 + x)];
      if (o < 0) {
        // Padding must be blank as well as unclaimed, since a filtered sample at a box's edge can
        // blend it in.
        EXPECT_EQ(kDebugFontAtlas[static_cast<size_t>(y * 128 + x)], 0) << x << ", " << y;
        continue;
      }
      for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        const int nx = x + dx, ny = y + dy;
        // Texels on the atlas border have no neighbour on that side; without this check the index
        // would leave the array or land in another row.
        if (nx < 0 || ny < 0 || nx >= 128 || ny >= 128) continue;
        const int n = owner[static_cast<size_t>(ny * 128 + nx)];
        EXPECT_TRUE(n == -1 || n == o) << "glyphs " << o + 32 << " and " << n + 32 << " touch";
      }
    }
  }
}

// Gives each test a renderer on the real driver, with a recording table between the device and GL,
// a frame already begun and the default target bound. Tests queue geometry, call render and then
// look at the recorded calls or the pixels.
class DebugRendererOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
    DeviceOptions options;
    // Turns a GL error into a fatal stop, so a bad call fails the test even where no pixel check
    // would notice.
    options.panic_on_gl_error = true;
    device_.emplace(Device::create(recorder_, std::move(options)));
    device_->begin_frame();
    Result<DebugRenderer, ShaderError> created = DebugRenderer::new_(*device_);
    // A failed assertion returns from SetUp with renderer_ still empty, which is why TearDown
    // tests both optionals before using them.
    ASSERT_TRUE(created.is_ok()) << debug_string(created.error());
    renderer_.emplace(std::move(created).value());
    device_->bind_draw_target(
        DrawTarget{DrawTarget::Default{{{0, 0}, {kWidth, kHeight}}, {kWidth, kHeight}, false}});
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp. The renderer needs a live device to free its
    // objects, and the device must go before the base fixture whose GL table it works through.
    if (renderer_) renderer_->deinit(*device_);
    if (device_) device_->end_frame();
    device_.reset();
    GlFlavourTest::TearDown();
  }

  void render() { renderer_->render(*device_, geom::DeviceIntSize{kWidth, kHeight}, 1.0f, false); }

  // The draw calls recorded since the last clear, as "draw_elements" or "draw_arrays(1, …)".
  std::vector<std::string> draw_calls() const {
    std::vector<std::string> calls;
    for (const test::GlCall& call : recorder_->calls()) {
      const std::string text = call.text();
      if (text.starts_with("draw_")) calls.push_back(text);
    }
    return calls;
  }

  std::shared_ptr<test::RecordingGlTable> recorder_;
  std::optional<Device> device_;
  std::optional<DebugRenderer> renderer_;
};

// The four corners the text of one glyph must have with the pen at (pen_x, y).
std::vector<DebugFontVertex> glyph_quad(char c, float pen_x, float y, ColorU color) {
  const DebugFontGlyph& g = glyph(c);
  // Adding 0.5 and taking the floor rounds to the nearest whole pixel. For 'A' at y 20.6 that is
  // floor(20.6 − 12 + 0.5) = 9. Only the corner is rounded; the texel size is then added, so each
  // texel covers exactly one pixel.
  const float x0 = std::floor(pen_x + g.x_offset + 0.5f);
  const float y0 = std::floor(y + g.y_offset + 0.5f);
  const float x1 = x0 + static_cast<float>(g.x1 - g.x0);
  const float y1 = y0 + static_cast<float>(g.y1 - g.y0);
  const float s0 = g.x0 / 128.0f, t0 = g.y0 / 128.0f, s1 = g.x1 / 128.0f, t1 = g.y1 / 128.0f;
  // The corners go top left, top right, bottom left, bottom right. The index pattern 0, 1, 2, 2,
  // 1, 3 depends on this order to form the two triangles.
  return {{x0, y0, color, s0, t0},
          {x1, y0, color, s1, t0},
          {x0, y1, color, s0, t1},
          {x1, y1, color, s1, t1}};
}

TEST_P(DebugRendererOnDriver, TextPlacesEachGlyphBoxAtTheRoundedPenAndReturnsTheirBounds) {
  const ColorU color{10, 20, 30, 40};
  const geom::DeviceRect rect = renderer_->add_text(10.3f, 20.6f, "AV", color);

  std::vector<DebugFontVertex> expected = glyph_quad('A', 10.3f, 20.6f, color);
  // The pen moves on by the unrounded advance and each glyph rounds for itself, so rounding errors
  // do not add up along the text.
  const std::vector<DebugFontVertex> v = glyph_quad('V', 10.3f + glyph('A').advance, 20.6f, color);
  expected.insert(expected.end(), v.begin(), v.end());
  EXPECT_EQ(renderer_->font_vertices(), expected);
  // The second glyph repeats the first one's pattern shifted by its four vertices.
  EXPECT_EQ(renderer_->font_indices(), (std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7}));

  // 'A' of the table: offset (0, −12), 12 rows, so its box starts at (10, 9).
  EXPECT_EQ(expected[0].x, 10.0f);
  EXPECT_EQ(expected[0].y, 9.0f);
  // Vertices 0 and 4 are the two top-left corners, 3 and 7 the bottom-right ones. The returned
  // rectangle runs from the first glyph's left edge to the last one's right edge.
  const float min_y = std::min(expected[0].y, expected[4].y);
  const float max_y = std::max(expected[3].y, expected[7].y);
  EXPECT_EQ(rect, (geom::DeviceRect{{expected[0].x, min_y},
                                    {expected[7].x - expected[0].x, max_y - min_y}}));
}

TEST_P(DebugRendererOnDriver, CharactersOutsidePrintableAsciiAreSkippedWithoutMovingThePen) {
  renderer_->add_text(5.0f, 30.0f, "AA", kWhite);
  const std::vector<DebugFontVertex> plain = renderer_->font_vertices();
  // Rendering without a viewport is used here just to empty the queues, so that each string below
  // is compared from a fresh start.
  renderer_->render(*device_, std::nullopt, 1.0f, false);
  // Besides tab and newline, these try the two UTF-8 bytes of é, and 0x1f and 0x80 on either side
  // of the ASCII range. The literals are split because 'A' is a hex digit and would otherwise be
  // read as part of the escape before it.
  for (const char* text : {"A\tA", "A\nA",
                           "A\xc3\xa9"
                           "A",
                           "\x1f"
                           "A"
                           "\x80"
                           "A"}) {
    renderer_->add_text(5.0f, 30.0f, text, kWhite);
    EXPECT_EQ(renderer_->font_vertices(), plain) << text;
    renderer_->render(*device_, std::nullopt, 1.0f, false);
  }
}

TEST_P(DebugRendererOnDriver, EmptyTextQueuesNothingAndReturnsAnInvertedRectangle) {
  const geom::DeviceRect rect = renderer_->add_text(3.0f, 4.0f, "\t\n", kWhite);
  EXPECT_TRUE(renderer_->font_vertices().empty());
  EXPECT_TRUE(renderer_->font_indices().empty());
  EXPECT_EQ(rect.origin.x, std::numeric_limits<float>::max());
  EXPECT_EQ(rect.origin.y, std::numeric_limits<float>::max());
  // This is what results when no glyph has touched the bounds: a maximum still at the lowest float
  // minus a minimum still at the largest one overflows to −infinity. Callers have to expect such a
  // rectangle for text without printable characters.
  EXPECT_EQ(rect.size.width, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(rect.size.height, -std::numeric_limits<float>::infinity());
}

TEST_P(DebugRendererOnDriver, AGlyphOutsideTheBoundsIsDroppedAndTheNextStartsInItsPlace) {
  // Bounds that end 10 pixels above the baseline: 'l' rises 12 and is dropped, 'a' fits.
  ASSERT_LT(glyph('l').y_offset, -10.0f);
  // These assertions check the font rather than the renderer: if the table changed so that 'a' no
  // longer fitted, the test would lose its meaning and stops here.
  ASSERT_GE(glyph('a').y_offset, -10.0f);
  ASSERT_LE(glyph('a').y_offset + static_cast<float>(glyph('a').y1 - glyph('a').y0), 4.0f);
  const float y = 40.0f;
  // With the baseline at 40 the bounds cover y from 30 to 44, that is 10 pixels above it and 4
  // below.
  const geom::DeviceRect bounds{{0.0f, y - 10.0f}, {64.0f, 14.0f}};
  const geom::DeviceRect rect = renderer_->add_text(7.0f, y, "la", kWhite, bounds);
  // The pen is still at 7, so a dropped glyph does not add its advance.
  const std::vector<DebugFontVertex> expected = glyph_quad('a', 7.0f, y, kWhite);
  EXPECT_EQ(renderer_->font_vertices(), expected);
  EXPECT_EQ(rect.origin, (geom::DevicePoint{expected[0].x, expected[0].y}));
}

TEST_P(DebugRendererOnDriver, QuadsAndOutlinesQueueTheirCorners) {
  const ColorU top{1, 2, 3, 4}, bottom{5, 6, 7, 8}, line{9, 9, 9, 9};
  // The four numbers are two corners, not an origin and a size: the right edge is at 10, not at
  // 11.5.
  renderer_->add_quad(1.5f, 2.0f, 10.0f, 20.0f, top, bottom);
  EXPECT_EQ(
      renderer_->quad_vertices(),
      (std::vector<DebugColorVertex>{
          {1.5f, 2.0f, top}, {10.0f, 2.0f, top}, {1.5f, 20.0f, bottom}, {10.0f, 20.0f, bottom}}));
  EXPECT_EQ(renderer_->quad_indices(), (std::vector<uint32_t>{0, 1, 2, 2, 1, 3}));

  // The far corner of an outline is computed before conversion, also past the i32 range.
  renderer_->add_rect(geom::DeviceIntRect{{2, 3}, {4, 5}}, line);
  // In 32-bit integers this origin plus this width would overflow; the sum has to be formed in a
  // wider type or in floating point.
  renderer_->add_rect(geom::DeviceIntRect{{INT32_MAX, 0}, {INT32_MAX, 1}}, line);
  const std::vector<DebugColorVertex>& v = renderer_->line_vertices();
  // Two outlines of four edges with two ends each. Lines are drawn as separate pairs, so every
  // corner appears twice.
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(std::vector<DebugColorVertex>(v.begin(), v.begin() + 8),
            (std::vector<DebugColorVertex>{{2, 3, line},
                                           {6, 3, line},
                                           {6, 3, line},
                                           {6, 8, line},
                                           {6, 8, line},
                                           {2, 8, line},
                                           {2, 8, line},
                                           {2, 3, line}}));
  // Entry 9 is the second vertex of the second outline, its far right corner.
  EXPECT_EQ(v[9].x, 2.0f * static_cast<float>(INT32_MAX));
}

TEST_P(DebugRendererOnDriver, AFrameIsThreeDrawCallsQuadsThenLinesThenText) {
  // Queued in the reverse order; an opaque quad under the text shows which was drawn last.
  renderer_->add_text(4.0f, 20.0f, "H", kWhite);
  renderer_->add_rect(geom::DeviceIntRect{{40, 40}, {10, 10}}, ColorU{0, 255, 0, 255});
  renderer_->add_quad(0.0f, 0.0f, 32.0f, 32.0f, ColorU{0, 0, 255, 255}, ColorU{0, 0, 255, 255});
  // Drops the calls recorded during setup, so that only this frame's draws are counted.
  recorder_->clear();
  render();

  const std::vector<std::string> calls = draw_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("draw_elements(")) << calls[0];
  // Eight vertices are the four edges of the one outline.
  EXPECT_EQ(calls[1], fmt::format("draw_arrays({}, 0, 8)", gl::LINES));
  EXPECT_TRUE(calls[2].starts_with("draw_elements(")) << calls[2];
  EXPECT_TRUE(renderer_->font_vertices().empty());
  EXPECT_TRUE(renderer_->line_vertices().empty());
  EXPECT_TRUE(renderer_->quad_vertices().empty());

  const hostgl::Rgba8Image image = host().read_pixels();
  // 'H' covers rows 8 to 19 from the top.
  int white = 0;
  // The quad beneath is pure blue with no red, so full red together with full blue can only come
  // from the white text.
  for (int y = 8; y < 20; ++y)
    for (int x = 0; x < 32; ++x)
      if (image.pixel(x, y)[0] == 255 && image.pixel(x, y)[2] == 255) ++white;
  EXPECT_GT(white, 10) << "text is hidden under the quad";
  // Row 25 lies below the baseline at 20 but still inside the quad, so it must show the quad's
  // plain blue.
  EXPECT_EQ(image.pixel(20, 25), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  int green = 0;
  // Column 45 is halfway along the outline, away from its vertical edges. The five rows around y =
  // 40 leave the driver free to choose the row, but exactly one of them may be green.
  for (int y = 38; y < 43; ++y)
    green += image.pixel(45, y) == std::array<uint8_t, 4>{0, 255, 0, 255};
  EXPECT_EQ(green, 1) << "the outline's top edge";
}

TEST_P(DebugRendererOnDriver, WithoutAViewportNothingIsDrawnAndTheQueuesEmpty) {
  renderer_->add_text(4.0f, 20.0f, "x", kWhite);
  renderer_->add_quad(0, 0, 5, 5, kWhite, kWhite);
  renderer_->add_rect(geom::DeviceIntRect{{0, 0}, {3, 3}}, kWhite);
  recorder_->clear();
  renderer_->render(*device_, std::nullopt, 1.0f, false);
  EXPECT_TRUE(draw_calls().empty());
  EXPECT_TRUE(renderer_->font_indices().empty());
  EXPECT_TRUE(renderer_->quad_indices().empty());
  EXPECT_TRUE(renderer_->line_vertices().empty());
}

TEST_P(DebugRendererOnDriver, TextReadsBackAsTheFontsCoverage) {
  // White text over transparent black: each pixel is the atlas texel under it, whichever the
  // surface's origin (a top-left surface is drawn upside down, so its rows read back reversed).
  const char* text = "Hg!";
  for (bool top_left : {false, true}) {
    // Both passes draw to the same surface, so without this clear the upright text of the first
    // would still be there in the second.
    gl().clear_color(0, 0, 0, 0);
    gl().clear(gl::COLOR_BUFFER_BIT);
    renderer_->add_text(3.0f, 30.0f, text, kWhite);
    // A copy has to be taken before render, which empties the queue.
    const std::vector<DebugFontVertex> quads = renderer_->font_vertices();
    renderer_->render(*device_, geom::DeviceIntSize{kWidth, kHeight}, 1.0f, top_left);
    const hostgl::Rgba8Image image = host().read_pixels();

    std::vector<int> expected(kWidth * kHeight, 0);
    for (size_t q = 0; q + 3 < quads.size(); q += 4) {
      const auto x0 = static_cast<int>(quads[q].x), y0 = static_cast<int>(quads[q].y);
      // The texture coordinates are whole texels divided by 128, a power of two, so multiplying by
      // 128 gives the exact integer back and the cast loses nothing.
      const auto s0 = static_cast<int>(quads[q].u * 128), t0 = static_cast<int>(quads[q].v * 128);
      const int w = static_cast<int>(quads[q + 3].x) - x0,
                h = static_cast<int>(quads[q + 3].y) - y0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          expected[static_cast<size_t>((y0 + y) * kWidth + x0 + x)] =
              kDebugFontAtlas[static_cast<size_t>((t0 + y) * 128 + s0 + x)];
    }
    int inked = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int row = top_left ? kHeight - 1 - y : y;
        const int want = expected[static_cast<size_t>(y * kWidth + x)];
        inked += want > 0;
        EXPECT_NEAR(image.pixel(x, row)[0], want, 1) << x << ", " << y << " top_left " << top_left;
        // Alpha must equal the coverage just as red does. A blend that multiplied alpha by itself
        // would turn a coverage of 128 into about 64 here while red stayed right.
        EXPECT_NEAR(image.pixel(x, row)[3], want, 1) << x << ", " << y << " top_left " << top_left;
      }
    }
    // Guards against an empty pass: a blank expectation and a blank image would agree at every
    // pixel.
    EXPECT_GT(inked, 30);
  }
}

TEST_P(DebugRendererOnDriver, DeinitFreesEveryObjectTheRendererMade) {
  auto counting = std::make_shared<test::CountingGlTable>(shared_gl());
  Device device = Device::create(counting, DeviceOptions{});
  device.begin_frame();
  // Counted after the device has been created and its frame begun, so the objects they made are
  // left out and any difference belongs to the renderer.
  const size_t before = counting->total_live();
  Result<DebugRenderer, ShaderError> created = DebugRenderer::new_(device);
  ASSERT_TRUE(created.is_ok());
  DebugRenderer renderer = std::move(created).value();
  renderer.add_text(0, 20, "a", kWhite);
  // Drawing once before deinit brings in objects that come into being only with use.
  renderer.render(device, geom::DeviceIntSize{kWidth, kHeight}, 1.0f, false);
  EXPECT_GT(counting->total_live(), before);
  renderer.deinit(device);
  EXPECT_EQ(counting->total_live(), before) << counting->describe_live();
  device.end_frame();
}

// The TEST_P bodies above run only through this instantiation, once for each GL flavour it lists.
VX_INSTANTIATE_GL_FLAVOURS(DebugRendererOnDriver);

TEST(DebugProjection, MapsTheTopLeftOfTheViewportToTheTopWhicheverTheOrigin) {
  // Clip-space y of device (0, 0) and (0, h): +1 is the top of a bottom-left surface.
  for (bool top_left : {false, true}) {
    const std::array<float, 16> m = debug_projection(geom::DeviceIntSize{200, 100}, 1.0f, top_left);
    // The matrix is stored by columns: elements 0 and 5 scale x and y, and 12 and 13 shift them.
    // For a height of 100 and a bottom-left origin, y = 0 must give 1 and y = 100 must give −1, so
    // the scale is −0.02 and the shift 1.
    auto clip_y = [&](float y) { return m[5] * y + m[13]; };
    auto clip_x = [&](float x) { return m[0] * x + m[12]; };
    EXPECT_FLOAT_EQ(clip_y(0), top_left ? -1.0f : 1.0f);
    EXPECT_FLOAT_EQ(clip_y(100), top_left ? 1.0f : -1.0f);
    EXPECT_FLOAT_EQ(clip_x(0), -1.0f);
    EXPECT_FLOAT_EQ(clip_x(200), 1.0f);
  }
  // A scale of 2 halves the overlay: device x 200 lands mid-way.
  const std::array<float, 16> m = debug_projection(geom::DeviceIntSize{200, 100}, 2.0f, false);
  // At scale 1 the same x of 200 reached the right edge, 1; here it must reach only the centre, 0.
  EXPECT_FLOAT_EQ(m[0] * 200 + m[12], 0.0f);
}

}  // namespace
}  // namespace vexil
