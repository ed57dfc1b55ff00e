// The spoofing and counting layers over the real driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/spoofing_gl.h"

namespace {

namespace gl = vexil::gl;
using namespace vexil::test;

// Both tests put a layer over the fixture's shared GL table and call the driver through it, while
// gl() still reaches the driver directly. That gives the spoofing test real answers to compare
// with, and lets both tests check at the end that the calls left no GL error.
class WrappersOnDriverTest : public GlFlavourTest {};

TEST_P(WrappersOnDriverTest, SpoofingMakesTheDriverReportChosenLimitsAndNames) {
  // The real limit must be above 256, or the spoofed value could not be told from it.
  ASSERT_GT(gl::get_integer(gl(), gl::MAX_TEXTURE_SIZE), 256);
  SpoofingGlTable spoof(shared_gl());
  spoof.spoof_integer(gl::MAX_TEXTURE_SIZE, 256);
  spoof.spoof_string(gl::RENDERER, "AMD Radeon Pro");
  spoof.spoof_extensions({"GL_EXT_texture_format_BGRA8888"});

  EXPECT_EQ(gl::get_integer(spoof, gl::MAX_TEXTURE_SIZE), 256);
  EXPECT_EQ(spoof.get_string(gl::RENDERER), "AMD Radeon Pro");
  EXPECT_THAT(gl::get_extensions(spoof), ::testing::ElementsAre("GL_EXT_texture_format_BGRA8888"));
  // Values that were not spoofed must still come from the driver.
  EXPECT_EQ(gl::get_integer(spoof, gl::MAX_ARRAY_TEXTURE_LAYERS),
            gl::get_integer(gl(), gl::MAX_ARRAY_TEXTURE_LAYERS));
  EXPECT_EQ(spoof.get_string(gl::VERSION), gl().get_string(gl::VERSION));
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

TEST_P(WrappersOnDriverTest, CountingReportsNoLiveObjectsAfterACreateAndDeleteRound) {
  CountingGlTable counting(shared_gl());
  auto textures = counting.gen_textures(2);
  auto framebuffers = counting.gen_framebuffers(1);
  auto renderbuffers = counting.gen_renderbuffers(1);
  auto buffers = counting.gen_buffers(3);
  auto arrays = counting.gen_vertex_arrays(1);
  auto queries = counting.gen_queries(1);
  gl::GLuint shader = counting.create_shader(gl::FRAGMENT_SHADER);
  gl::GLuint program = counting.create_program();
  // 2 textures, 1 framebuffer, 1 renderbuffer, 3 buffers, 1 vertex array, 1 query, 1 shader and 1
  // program make 11.
  EXPECT_EQ(counting.total_live(), 11u) << counting.describe_live();

  // The deletes go through the same layer as the creates, since its count can follow only calls
  // made through it.
  counting.delete_textures(textures);
  counting.delete_framebuffers(framebuffers);
  counting.delete_renderbuffers(renderbuffers);
  counting.delete_buffers(buffers);
  counting.delete_vertex_arrays(arrays);
  counting.delete_queries(queries);
  counting.delete_shader(shader);
  counting.delete_program(program);
  EXPECT_EQ(counting.total_live(), 0u) << counting.describe_live();
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

VX_INSTANTIATE_GL_FLAVOURS(WrappersOnDriverTest);

}  // namespace
