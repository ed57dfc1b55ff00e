// The headless host on the real driver, in both kinds of context: it comes up on llvmpipe,
// clears and reads back its framebuffer, draws with a shader, has depth, and the loader's
// flavour-specific entry points work.
#include "hostgl/headless_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "tests/support/gl/gl_fixture.h"

namespace {

namespace gl = vexil::gl;
using vexil::test::GlFlavourTest;
using Rgba = std::array<uint8_t, 4>;

// The tests run against the fixture's context, with gl() for the calls and host() for the
// framebuffer, its size and its read-back. Tests that need geometry share draw_band, which builds
// its program on first use and keeps it in program_ until TearDown. Rows are counted from the top
// both when drawing and when reading back, although y in GL runs upwards, so draw_band does the
// flip.
class HeadlessContextTest : public GlFlavourTest {
 protected:
  // Fills the device-pixel rows [top, bottom) of the framebuffer (counted from the top) with a
  // colour at depth z (NDC), through a shader, a vertex array and an index buffer.
  void draw_band(int top, int bottom, float z, std::array<float, 4> colour) {
    // A second band in the same test reuses the program. A failed assertion here leaves only this
    // method, not the test that called it.
    if (!program_) {
      program_ = build_program(
          "in vec2 aPosition;\nuniform float uDepth;\n"
          "void main() { gl_Position = vec4(aPosition, uDepth, 1.0); }\n",
          "uniform vec4 uColor;\nout vec4 oFragColor;\nvoid main() { oFragColor = uColor; }\n");
      ASSERT_NE(program_, 0u);
    }
    // Row r lies at 1 - 2r / kHeight: row 0 gives 1, the top edge, and row kHeight gives -1, the
    // bottom edge. y0 is the lower edge of the band and y1 the upper one.
    float y0 = 1.0f - 2.0f * float(bottom) / kHeight, y1 = 1.0f - 2.0f * float(top) / kHeight;
    const float corners[] = {-1, y0, 1, y0, 1, y1, -1, y1};
    // Two triangles that share the diagonal from the bottom-left to the top-right corner.
    const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
    gl::GLuint vao = gl().gen_vertex_arrays(1).at(0);
    auto buffers = gl().gen_buffers(2);
    // Bound before the buffers, because the vertex array records the index buffer binding and the
    // attribute set-up that follow.
    gl().bind_vertex_array(vao);
    gl().bind_buffer(gl::ARRAY_BUFFER, buffers[0]);
    gl().buffer_data(gl::ARRAY_BUFFER, sizeof corners, corners, gl::STATIC_DRAW);
    gl().bind_buffer(gl::ELEMENT_ARRAY_BUFFER, buffers[1]);
    gl().buffer_data(gl::ELEMENT_ARRAY_BUFFER, sizeof indices, indices, gl::STATIC_DRAW);
    gl().bind_attrib_location(program_, 0, "aPosition");
    gl().enable_vertex_attrib_array(0);
    // Two floats for each corner, 8 bytes apart, read from the array buffer bound at this moment.
    gl().vertex_attrib_pointer(0, 2, gl::FLOAT, 0, 8, 0);
    // Uniform calls act on the program in use, so this has to come before them.
    gl().use_program(program_);
    gl().uniform_1f(gl().get_uniform_location(program_, "uDepth"), z);
    gl().uniform_4f(gl().get_uniform_location(program_, "uColor"), colour[0], colour[1], colour[2],
                    colour[3]);
    gl().draw_elements(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0);
    gl().use_program(0);
    gl().bind_vertex_array(0);
    gl().delete_vertex_arrays(std::span(&vao, 1));
    gl().delete_buffers(buffers);
  }

  void TearDown() override {
    // The program goes before the base class tears down, while gl() can still be called.
    if (program_) gl().delete_program(program_);
    GlFlavourTest::TearDown();
  }

  // Zero means not built yet; GL gives no program that name.
  gl::GLuint program_ = 0;
};

TEST_P(HeadlessContextTest, ComesUpHeadlessOnLlvmpipeWithTheRequestedKind) {
  EXPECT_THAT(gl().get_string(gl::RENDERER), ::testing::HasSubstr("llvmpipe"));
  EXPECT_EQ(gl().kind(), GetParam());
  std::string version = gl().get_string(gl::VERSION);
  if (is_es()) {
    // A GL ES version string starts with this prefix, while a desktop one starts with the number
    // itself, so desktop versions are compared as integers.
    EXPECT_THAT(version, ::testing::StartsWith("OpenGL ES 3."));
  } else {
    // Version 3.2 becomes 32 and 4.5 becomes 45, so one comparison covers both parts.
    int version_number =
        gl::get_integer(gl(), gl::MAJOR_VERSION) * 10 + gl::get_integer(gl(), gl::MINOR_VERSION);
    EXPECT_GE(version_number, 32) << version;
  }
  EXPECT_NE(gl::get_integer(gl(), gl::CONTEXT_FLAGS) & gl::CONTEXT_FLAG_DEBUG_BIT, 0);
  EXPECT_EQ(gl::get_integer(gl(), gl::DRAW_FRAMEBUFFER_BINDING),
            gl::GLint(host().host_framebuffer()))
      << "the host framebuffer stands in for framebuffer 0";
  // Without this, the check above would also hold if both names were 0, the default framebuffer.
  EXPECT_NE(host().host_framebuffer(), 0u);
}

TEST_P(HeadlessContextTest, ClearThenReadbackGivesTheColourEverywhere) {
  gl().clear_color(0.2f, 0.4f, 0.8f, 1.0f);
  gl().clear(gl::COLOR_BUFFER_BIT);
  hostgl::Rgba8Image image = host().read_pixels();
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  // The clear colour is chosen to land on whole bytes: 0.2, 0.4 and 0.8 times 255 are 51, 102 and
  // 204. The assertion stops at the first wrong pixel instead of reporting each one.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(image.pixel(x, y), (Rgba{51, 102, 204, 255})) << x << "," << y;
  }
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

TEST_P(HeadlessContextTest, QuadShaderFillsItsRowsCountedFromTheTop) {
  draw_band(0, 16, 0.0f, {1, 0, 0, 1});
  hostgl::Rgba8Image image = host().read_pixels();
  EXPECT_EQ(image.pixel(0, 0), (Rgba{255, 0, 0, 255}));
  // The band is half open: row 15 is its last row and row 16 the first one left untouched. A
  // vertical flip would put the red at the other end.
  EXPECT_EQ(image.pixel(kWidth - 1, 15), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(image.pixel(kWidth / 2, 16), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(image.pixel(kWidth - 1, kHeight - 1), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

TEST_P(HeadlessContextTest, HostFramebufferHasADepthBuffer) {
  gl().enable(gl::DEPTH_TEST);
  gl().depth_func(gl::LESS);
  // With the default depth range, -0.5 becomes depth 0.25 and 0.5 becomes 0.75. The farther band
  // is drawn second on purpose: without a depth buffer it would paint over rows 16 to 31.
  draw_band(0, 32, -0.5f, {1, 0, 0, 1});  // nearer
  draw_band(16, 48, 0.5f, {0, 1, 0, 1});  // farther: hidden where the bands overlap
  gl().disable(gl::DEPTH_TEST);
  hostgl::Rgba8Image image = host().read_pixels();
  // Row 20 is in both bands and row 40 only in the second, which shows that the green band was
  // drawn at all.
  EXPECT_EQ(image.pixel(5, 20), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(image.pixel(5, 40), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

TEST_P(HeadlessContextTest, ResizeGivesAFramebufferOfTheNewSize) {
  host().resize(17, 9);
  gl().clear_color(0, 1, 0, 1);
  gl().clear(gl::COLOR_BUFFER_BIT);
  hostgl::Rgba8Image image = host().read_pixels();
  EXPECT_EQ(image.width, 17);
  EXPECT_EQ(image.height, 9);
  // The last pixel of 17 x 9, so the clear reached the far corner of the new size.
  EXPECT_EQ(image.pixel(16, 8), (Rgba{0, 255, 0, 255}));
}

TEST_P(HeadlessContextTest, ReadMappingAPixelPackBufferWorksInEitherKind) {
  gl().clear_color(1, 0, 1, 1);
  gl().clear(gl::COLOR_BUFFER_BIT);
  gl::GLuint pbo = gl().gen_buffers(1).at(0);
  gl().bind_buffer(gl::PIXEL_PACK_BUFFER, pbo);
  // Room for 4 x 2 pixels of four bytes, 32 in all.
  gl().buffer_data(gl::PIXEL_PACK_BUFFER, 4 * 4 * 2, nullptr, gl::STREAM_READ);
  // With a pack buffer bound, the last argument is a byte offset into it, not an address.
  gl().read_pixels_into_pbo(0, 0, 4, 2, gl::RGBA, gl::UNSIGNED_BYTE, 0);
  const auto* mapped =
      static_cast<const uint8_t*>(gl().map_buffer(gl::PIXEL_PACK_BUFFER, gl::READ_ONLY));
  ASSERT_NE(mapped, nullptr);
  // Bytes 28 to 31 are the eighth and last pixel, so the whole block has arrived.
  EXPECT_EQ((Rgba{mapped[28], mapped[29], mapped[30], mapped[31]}), (Rgba{255, 0, 255, 255}));
  EXPECT_EQ(gl().unmap_buffer(gl::PIXEL_PACK_BUFFER), 1);
  // While a pack buffer stays bound, later pixel reads would go into it instead of to client
  // memory.
  gl().bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
  gl().delete_buffers(std::span(&pbo, 1));
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

TEST_P(HeadlessContextTest, DebugGroupsAndMarkersReachTheDriverLog) {
  gl().push_debug_group_khr(gl::DEBUG_SOURCE_APPLICATION, 0, "build samples");
  gl().debug_message_insert_khr(gl::DEBUG_SOURCE_APPLICATION, gl::DEBUG_TYPE_MARKER, 7,
                                gl::DEBUG_SEVERITY_NOTIFICATION, "a marker");
  gl().pop_debug_group_khr();
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
  auto messages = gl().get_debug_messages();
  // Pushing and popping a group also put messages into the log, so the marker is looked up by its
  // text and not by position.
  auto marker = std::find_if(messages.begin(), messages.end(),
                             [](const gl::DebugMessage& m) { return m.message == "a marker"; });
  ASSERT_NE(marker, messages.end());
  EXPECT_EQ(marker->type, gl::DEBUG_TYPE_MARKER);
  EXPECT_EQ(marker->id, 7u);
  EXPECT_TRUE(gl().get_debug_messages().empty()) << "the drain empties the log";
}

TEST_P(HeadlessContextTest, TimeElapsedQueriesReadTheirResult) {
  auto extensions = gl::get_extensions(gl());
  // Timer queries are not part of core GL ES 3, so there the test depends on the extension.
  if (is_es() && std::find(extensions.begin(), extensions.end(), "GL_EXT_disjoint_timer_query") ==
                     extensions.end()) {
    GTEST_SKIP() << "this GL ES driver has no timer queries";
  }
  gl::GLuint query = gl().gen_queries(1).at(0);
  gl().begin_query(gl::TIME_ELAPSED, query);
  // The clear gives the query some work to measure.
  gl().clear(gl::COLOR_BUFFER_BIT);
  gl().end_query(gl::TIME_ELAPSED);
  gl().finish();
  gl::GLuint64 nanoseconds = gl().get_query_object_ui64v(query, gl::QUERY_RESULT);
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
  EXPECT_GT(nanoseconds, 0u);
  gl().delete_queries(std::span(&query, 1));
}

TEST_P(HeadlessContextTest, DestroyingAnotherContextLeavesTheCurrentOneDrawing) {
  // Taking both kinds covers a second context of the same kind as the fixture's and one of the
  // other kind.
  for (gl::ContextKind other : {gl::ContextKind::Gl, gl::ContextKind::Gles}) {
    SCOPED_TRACE(other == gl::ContextKind::Gl ? "a GL context" : "a GL ES context");
    hostgl::ContextOptions options;
    options.kind = other;
    options.width = 8;
    options.height = 8;
    auto created = hostgl::HeadlessContext::create(options);
    ASSERT_TRUE(created.is_ok()) << created.error().message;
    std::unique_ptr<hostgl::HeadlessContext> second = std::move(created).value();
    // The fixture's context is made current before the second one is destroyed, so the destruction
    // happens to a context that is not current. The drawing below then relies on it leaving the
    // current one alone.
    host().make_current();
    second.reset();

    gl().clear_color(0, 1, 0, 1);
    gl().clear(gl::COLOR_BUFFER_BIT);
    EXPECT_EQ(host().read_pixels().pixel(3, 3), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
  }
}

VX_INSTANTIATE_GL_FLAVOURS(HeadlessContextTest);

}  // namespace
