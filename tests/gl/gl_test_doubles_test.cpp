// The driverless doubles that engine tests build on: the recording table's call log, the
// counting layer's live sets and the spoofing layer's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/spoofing_gl.h"

namespace {

namespace gl = vexil::gl;
using namespace vexil::test;
using ::testing::ElementsAre;

TEST(RecordingGlTable, LogsTheExactCallSequenceOfAScriptedUpload) {
  // The test scripts answers through the fake and makes its calls through the recorder on top,
  // which logs them and passes the results back.
  auto [fake, gl_table] = make_recording_fake();
  fake->uniform_locations["uMode"] = 3;

  // A small scripted use: make a texture, upload 2x1 pixels, bind a program, read a uniform.
  gl::GLuint texture = gl_table->gen_textures(1).at(0);
  gl_table->bind_texture(gl::TEXTURE_2D, texture);
  gl_table->tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_MIN_FILTER, gl::LINEAR);
  const uint8_t pixels[8] = {};
  gl_table->tex_image_2d(gl::TEXTURE_2D, 0, gl::RGBA8, 2, 1, 0, gl::RGBA, gl::UNSIGNED_BYTE,
                         pixels);
  // The last argument is a byte offset into the bound unpack buffer, so the log can show it as the
  // number 256; the client memory of the upload before it is logged only as "data".
  gl_table->tex_sub_image_2d_pbo(gl::TEXTURE_2D, 0, 0, 0, 2, 1, gl::RGBA, gl::UNSIGNED_BYTE, 256);
  gl_table->shader_source(5, "void main() {}");
  gl::GLint mode = gl_table->get_uniform_location(9, "uMode");
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  gl_table->uniform_matrix_4fv(mode, 0, identity);
  gl_table->clear_color(0.25f, 0, 0, 1);
  gl_table->delete_textures(std::span(&texture, 1));

  EXPECT_EQ(mode, 3);
  // Enumerants are logged in decimal, so 3553 is TEXTURE_2D (0x0DE1). Strings appear in quotes and
  // spans as bracketed lists of their elements, which is why the deleted texture reads [1].
  EXPECT_THAT(
      gl_table->texts(),
      ElementsAre("gen_textures(1)", "bind_texture(3553, 1)", "tex_parameter_i(3553, 10241, 9729)",
                  "tex_image_2d(3553, 0, 32856, 2, 1, 0, 6408, 5121, data)",
                  "tex_sub_image_2d_pbo(3553, 0, 0, 0, 2, 1, 6408, 5121, 256)",
                  "shader_source(5, \"void main() {}\")", "get_uniform_location(9, \"uMode\")",
                  "uniform_matrix_4fv(3, 0, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])",
                  "clear_color(0.25, 0, 0, 1)", "delete_textures([1])"));
  // The same call in its stored form: the operation and its argument text are kept apart, and
  // texts() joins them with the parentheses.
  EXPECT_THAT(gl_table->calls_of(gl::GlOp::bind_texture),
              ElementsAre(GlCall{gl::GlOp::bind_texture, "3553, 1"}));
  gl_table->clear();
  EXPECT_TRUE(gl_table->calls().empty());
}

TEST(FakeGlTable, AnswersWhatTheTestScripts) {
  FakeGlTable fake(gl::ContextKind::Gles);
  fake.extensions = {"GL_KHR_debug", "GL_EXT_copy_image"};
  fake.integers[gl::MAX_TEXTURE_SIZE] = 2048;
  // Errors are handed out one by one and used up: the first get_error returns this one, the second
  // NO_ERROR.
  fake.errors = {gl::INVALID_ENUM};
  fake.compile_succeeds = false;
  fake.shader_log = "0:1: error";

  EXPECT_THAT(gl::get_extensions(fake), ElementsAre("GL_KHR_debug", "GL_EXT_copy_image"));
  EXPECT_EQ(gl::get_integer(fake, gl::MAX_TEXTURE_SIZE), 2048);
  EXPECT_EQ(fake.get_string(gl::RENDERER), "Fake Renderer");
  EXPECT_EQ(fake.get_error(), gl::INVALID_ENUM);
  EXPECT_EQ(fake.get_error(), gl::NO_ERROR);
  EXPECT_EQ(fake.get_shader_iv(1, gl::COMPILE_STATUS), 0);
  EXPECT_EQ(fake.get_shader_info_log(1), "0:1: error");
  // A name that was not scripted gives -1, as GL does for a uniform that is not active.
  EXPECT_EQ(fake.get_uniform_location(1, "uTransform"), -1);
  EXPECT_EQ(fake.map_buffer(gl::PIXEL_PACK_BUFFER, gl::READ_ONLY), nullptr);
  // Buffers and programs draw on ids that do not overlap, so a test that mixes up two kinds of
  // object cannot pass by coincidence.
  EXPECT_NE(fake.gen_buffers(1).at(0), fake.create_program()) << "ids never repeat";
}

TEST(CountingGlTable, TracksLiveObjectsByKindThroughACreateAndDeleteRound) {
  auto counting = std::make_shared<CountingGlTable>(std::make_shared<FakeGlTable>());
  auto textures = counting->gen_textures(3);
  auto buffers = counting->gen_buffers(1);
  gl::GLuint program = counting->create_program();
  gl::GLuint shader = counting->create_shader(gl::VERTEX_SHADER);
  EXPECT_EQ(counting->live(GlObjectKind::Texture), 3u);
  // 3 textures + 1 buffer + 1 program + 1 shader.
  EXPECT_EQ(counting->total_live(), 6u);
  // Kinds appear in a fixed order, not in the order of creation: the shader comes before the
  // program although it was made after it.
  EXPECT_EQ(counting->describe_live(), "textures: 3, buffers: 1, shaders: 1, programs: 1");

  counting->delete_textures(std::span(textures).first(2));
  // Deleting 0, an id never made, or an id twice leaves the counts alone.
  const gl::GLuint strays[] = {0, 999, textures[0]};
  counting->delete_textures(strays);
  // Ids are tracked per kind, so a texture's id passed to delete_buffers must not take the live
  // buffer away.
  counting->delete_buffers(strays);
  EXPECT_EQ(counting->live(GlObjectKind::Texture), 1u);
  EXPECT_EQ(counting->live(GlObjectKind::Buffer), 1u);

  counting->delete_textures(std::span(textures).last(1));
  counting->delete_buffers(buffers);
  counting->delete_program(program);
  counting->delete_shader(shader);
  EXPECT_EQ(counting->total_live(), 0u);
  EXPECT_EQ(counting->describe_live(), "none");
}

TEST(SpoofingGlTable, OverridesOnlyWhatItIsTold) {
  auto fake = std::make_shared<FakeGlTable>();
  fake->extensions = {"GL_ARB_texture_storage"};
  SpoofingGlTable spoof(fake);
  // With nothing spoofed yet, the layer must show the list of the fake below it.
  EXPECT_THAT(gl::get_extensions(spoof), ElementsAre("GL_ARB_texture_storage"));

  spoof.spoof_string(gl::RENDERER, "Adreno (TM) 540");
  spoof.spoof_extensions({"GL_KHR_debug", "GL_EXT_debug_marker", "GL_ANGLE_provoking_vertex"});
  spoof.spoof_integer(gl::MAX_TEXTURE_SIZE, 256);
  EXPECT_EQ(spoof.get_string(gl::RENDERER), "Adreno (TM) 540");
  EXPECT_EQ(spoof.get_string(gl::VENDOR), "Fake Vendor");
  EXPECT_THAT(gl::get_extensions(spoof),
              ElementsAre("GL_KHR_debug", "GL_EXT_debug_marker", "GL_ANGLE_provoking_vertex"));
  // Three names occupy indices 0 to 2, so 3 is the first one past the end. It must give an empty
  // string, not fall through to the inner table.
  EXPECT_EQ(spoof.get_string_i(gl::EXTENSIONS, 3), "") << "past the spoofed list";
  EXPECT_EQ(gl::get_integer(spoof, gl::MAX_TEXTURE_SIZE), 256);
  EXPECT_EQ(gl::get_integer(spoof, gl::MAX_ARRAY_TEXTURE_LAYERS), 256) << "forwarded";

  spoof.spoof_extensions({});
  // An empty spoofed list still counts as spoofed: the answer is 0, not the single extension the
  // fake underneath reports.
  EXPECT_EQ(gl::get_integer(spoof, gl::NUM_EXTENSIONS), 0);
}

}  // namespace
