// The loader over a scripted get-proc-address: which names it asks for per context kind, and how
// the hand-written operations turn GL's C calling shapes into values.
#include "gl/gl_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace gl = vexil::gl;
using namespace vexil::gl::types;

// What the scripted entry points saw, reset by each test.
struct Driver {
  std::vector<std::string> calls;
  // Size the fake reports for BUFFER_SIZE. It is held apart from `buffer`, so a test can claim an
  // empty buffer while the storage behind it stays allocated.
  GLint buffer_size = 0;
  std::vector<uint8_t> buffer;
  // Counts up from 10, so a round of three textures gets 10, 11 and 12, ids that cannot be
  // mistaken for indices or for zeroed output.
  GLuint next_id = 10;
};
// The entry points are plain function pointers with no room for context, so they reach the running
// test's record through this global. It is null outside SetUp and TearDown, so a fake that uses it
// may only be called while a fixture is alive.
Driver* driver = nullptr;

void fake_get_integerv(GLenum pname, GLint* data) {
  // Like glGetIntegerv(GL_VIEWPORT): four values, whatever the caller asked for.
  if (pname == gl::VIEWPORT) {
    for (int i = 0; i < 4; ++i) data[i] = 100 + i;
  } else if (pname == gl::MAX_DEBUG_MESSAGE_LENGTH) {
    data[0] = 32;
  } else if (pname == gl::PACK_ALIGNMENT) {
    // ReadPixelsRefusesADestinationTooSmallForTheRectangle relies on this value: it is why a row
    // of 3 bytes takes up 4.
    data[0] = 4;
  } else {
    data[0] = 0;
  }
}
// Knows one name and answers null for the rest, as glGetString does on an error, so a test can
// check that null becomes an empty string.
const GLubyte* fake_get_string(GLenum name) {
  return name == gl::RENDERER ? reinterpret_cast<const GLubyte*>("Scripted") : nullptr;
}
void fake_gen_textures(GLsizei n, GLuint* ids) {
  driver->calls.push_back("glGenTextures(" + std::to_string(n) + ")");
  for (GLsizei i = 0; i < n; ++i) ids[i] = driver->next_id++;
}
void fake_delete_textures(GLsizei n, const GLuint*) {
  driver->calls.push_back("glDeleteTextures(" + std::to_string(n) + ")");
}
void fake_clear_depth(GLdouble) { driver->calls.push_back("glClearDepth"); }
void fake_clear_depthf(GLfloat) { driver->calls.push_back("glClearDepthf"); }
void fake_get_buffer_parameteriv(GLenum, GLenum pname, GLint* value) {
  *value = pname == gl::BUFFER_SIZE ? driver->buffer_size : 0;
}
// Logs offset, length and access because the ES path has to work them out itself: map_buffer is
// given only a target and an access enumerant.
void* fake_map_buffer_range(GLenum, GLintptr offset, GLsizeiptr length, GLbitfield access) {
  driver->calls.push_back("glMapBufferRange(" + std::to_string(offset) + ", " +
                          std::to_string(length) + ", " + std::to_string(access) + ")");
  return driver->buffer.data();
}
void* fake_map_buffer(GLenum, GLenum) {
  driver->calls.push_back("glMapBuffer");
  return driver->buffer.data();
}
void fake_copy_image(GLuint, GLenum, GLint, GLint, GLint, GLint, GLuint, GLenum, GLint, GLint,
                     GLint, GLint, GLsizei, GLsizei, GLsizei) {
  driver->calls.push_back("copy");
}
// Two messages of a log, each length counting its NUL.
GLuint fake_debug_log(GLuint count, GLsizei size, GLenum* sources, GLenum* types, GLuint* ids,
                      GLenum* severities, GLsizei* lengths, GLchar* text) {
  // The first call hands over both messages and later ones return 0, GL's answer for an empty log,
  // so a caller that drains in a loop comes to an end.
  static int drained = 0;
  if (drained++ > 0 || count < 2 || size < 12) return 0;
  // 5 + 1 + 6 + 1 = 13 bytes: the texts lie back to back, each closed by its NUL, and the lengths
  // 6 and 7 are the only guide to where the second begins.
  std::memcpy(text, "first\0second\0", 13);
  lengths[0] = 6;
  lengths[1] = 7;
  for (int i = 0; i < 2; ++i) {
    sources[i] = gl::DEBUG_SOURCE_API;
    types[i] = gl::DEBUG_TYPE_ERROR;
    ids[i] = static_cast<GLuint>(i + 1);
    severities[i] = gl::DEBUG_SEVERITY_HIGH;
  }
  return 2;
}
void fake_read_pixels(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) {
  driver->calls.push_back("glReadPixels");
}

class LoaderTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so `state` and `asked` start out fresh and only
  // the global pointer has to be set and cleared.
  void SetUp() override { driver = &state; }
  void TearDown() override { driver = nullptr; }

  // Loads a table whose get-proc-address answers from `entry_points` and notes every name asked.
  gl::SharedGl load(gl::ContextKind kind, std::map<std::string, void*> entry_points) {
    // The map is captured by value, so the callback does not depend on the argument of load;
    // `asked` is reached through the fixture, which must outlive any call of it.
    return gl::load_gl_function_table(kind, [this, entry_points](const char* name) -> void* {
      // Noted before the lookup, so names that resolve to nothing are recorded too. The fallback
      // test depends on that.
      asked.insert(name);
      auto it = entry_points.find(name);
      return it == entry_points.end() ? nullptr : it->second;
    });
  }

  Driver state;
  std::set<std::string> asked;
};

// Takes any function signature and erases it to the untyped pointer a get-proc-address returns.
// Nothing checks the type after that, so each fake must match the GL prototype of the name it is
// registered under.
template <typename F>
void* address(F* f) {
  return reinterpret_cast<void*>(f);
}

// The rows pull in opposite directions: the debug calls lose their KHR suffix on desktop, while
// the query and copy calls gain an EXT suffix on ES. The last two rows pin names that stay the
// same for both kinds, one of them with a suffix that must not be stripped.
TEST(FlavourEntryPoint, NamesDifferByContextKindOnlyWhereTheApiDoes) {
  struct Case {
    std::string_view entry_point;
    std::string_view desktop;
    std::string_view es;
  };
  const Case cases[] = {
      {"glPushDebugGroupKHR", "glPushDebugGroup", "glPushDebugGroupKHR"},
      {"glPopDebugGroupKHR", "glPopDebugGroup", "glPopDebugGroupKHR"},
      {"glDebugMessageInsertKHR", "glDebugMessageInsert", "glDebugMessageInsertKHR"},
      {"glGetDebugMessageLogKHR", "glGetDebugMessageLog", "glGetDebugMessageLogKHR"},
      {"glGetQueryObjectui64v", "glGetQueryObjectui64v", "glGetQueryObjectui64vEXT"},
      {"glCopyImageSubData", "glCopyImageSubData", "glCopyImageSubDataEXT"},
      {"glBindTexture", "glBindTexture", "glBindTexture"},
      {"glPushGroupMarkerEXT", "glPushGroupMarkerEXT", "glPushGroupMarkerEXT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gl::flavour_entry_point(c.entry_point, gl::ContextKind::Gl), c.desktop);
    EXPECT_EQ(gl::flavour_entry_point(c.entry_point, gl::ContextKind::Gles), c.es);
  }
}

TEST_F(LoaderTest, AsksForTheFlavourNameThenFallsBackToThePlainOne) {
  // Only the plain name resolves here, so the copy can reach the fake only if the loader tried
  // glCopyImageSubDataEXT, got null and asked again without the suffix.
  auto es = load(gl::ContextKind::Gles, {{"glCopyImageSubData", address(fake_copy_image)}});
  EXPECT_TRUE(asked.count("glCopyImageSubDataEXT"));
  EXPECT_TRUE(asked.count("glGetQueryObjectui64vEXT"));
  EXPECT_TRUE(asked.count("glPushDebugGroupKHR"));
  es->copy_image_sub_data(1, gl::TEXTURE_2D, 0, 0, 0, 0, 2, gl::TEXTURE_2D, 0, 0, 0, 0, 4, 4, 1);
  EXPECT_THAT(state.calls, ::testing::ElementsAre("copy"));

  // The set gathers names over loads; without this the EXT name asked for by the ES load would
  // fail the last check.
  asked.clear();
  load(gl::ContextKind::Gl, {});
  EXPECT_TRUE(asked.count("glPushDebugGroup"));
  EXPECT_TRUE(asked.count("glGetDebugMessageLog"));
  EXPECT_FALSE(asked.count("glGetQueryObjectui64vEXT"));
}

TEST_F(LoaderTest, ValueShapedOperationsWrapTheCEntryPoints) {
  auto table = load(gl::ContextKind::Gl, {{"glGetString", address(fake_get_string)},
                                          {"glGetIntegerv", address(fake_get_integerv)},
                                          {"glGenTextures", address(fake_gen_textures)},
                                          {"glDeleteTextures", address(fake_delete_textures)}});
  EXPECT_EQ(table->get_string(gl::RENDERER), "Scripted");
  EXPECT_EQ(table->get_string(gl::VENDOR), "") << "a null string reads as empty";

  // The driver writes four values; a one-value span must get the first without an overrun.
  GLint one = -1;
  // The fake writes 100 to 103 whatever the span holds, so the operation must receive them in room
  // of its own and copy back only what fits.
  table->get_integer_v(gl::VIEWPORT, std::span(&one, 1));
  EXPECT_EQ(one, 100);

  EXPECT_THAT(table->gen_textures(3), ::testing::ElementsAre(10, 11, 12));
  // Neither this call nor the delete of `none` may show up in the log below, which holds just the
  // two calls with a count above zero.
  EXPECT_TRUE(table->gen_textures(0).empty());
  std::vector<GLuint> none;
  table->delete_textures(none);
  table->delete_textures(std::vector<GLuint>{10, 11});
  EXPECT_THAT(state.calls, ::testing::ElementsAre("glGenTextures(3)", "glDeleteTextures(2)"))
      << "empty generate and delete rounds make no GL call";
}

TEST_F(LoaderTest, DrainsTheDebugLogIntoMessages) {
  auto table = load(gl::ContextKind::Gles, {{"glGetIntegerv", address(fake_get_integerv)},
                                            {"glGetDebugMessageLogKHR", address(fake_debug_log)}});
  auto messages = table->get_debug_messages();
  ASSERT_EQ(messages.size(), 2u);
  // The reported length of 6 includes the NUL, so the message must drop one byte to equal "first";
  // the second text starts at byte 6.
  EXPECT_EQ(messages[0].message, "first");
  EXPECT_EQ(messages[1].message, "second");
  EXPECT_EQ(messages[1].id, 2u);
  EXPECT_EQ(messages[1].severity, gl::DEBUG_SEVERITY_HIGH);
}

TEST_F(LoaderTest, MapsFlavourSpecificCallsOnGlEs) {
  std::map<std::string, void*> entry_points = {
      {"glClearDepth", address(fake_clear_depth)},
      {"glClearDepthf", address(fake_clear_depthf)},
      {"glMapBuffer", address(fake_map_buffer)},
      {"glMapBufferRange", address(fake_map_buffer_range)},
      {"glGetBufferParameteriv", address(fake_get_buffer_parameteriv)}};
  state.buffer.resize(64);
  state.buffer_size = 64;

  // Both loads get the same map with both flavours in it, so the context kind decides which
  // function is called, not which names happen to resolve.
  auto es = load(gl::ContextKind::Gles, entry_points);
  es->clear_depth(1.0);
  EXPECT_EQ(es->map_buffer(gl::PIXEL_PACK_BUFFER, gl::READ_ONLY), state.buffer.data());
  // The storage still has 64 bytes, so the fake would return a non-null pointer if it were asked.
  // The null must come from the size check, and the log below accordingly shows a single
  // glMapBufferRange.
  state.buffer_size = 0;
  EXPECT_EQ(es->map_buffer(gl::PIXEL_PACK_BUFFER, gl::READ_ONLY), nullptr)
      << "an empty buffer has nothing to map";

  auto desktop = load(gl::ContextKind::Gl, entry_points);
  desktop->clear_depth(1.0);
  desktop->map_buffer(gl::PIXEL_PACK_BUFFER, gl::READ_ONLY);

  // In the ES mapping, 0 and 64 cover the whole buffer as reported by the size query, and 1 is
  // GL_MAP_READ_BIT, which READ_ONLY has to be turned into.
  EXPECT_THAT(state.calls, ::testing::ElementsAre("glClearDepthf", "glMapBufferRange(0, 64, 1)",
                                                  "glClearDepth", "glMapBuffer"));
}

TEST_F(LoaderTest, CallingAMissingEntryPointIsFatal) {
  // Loading with nothing resolved succeeds; a missing function matters only once it is called.
  // Both a plain operation and a value-shaped one must then name the entry point.
  auto table = load(gl::ContextKind::Gl, {});
  EXPECT_DEATH(table->flush(), "GL entry point glFlush is missing from this context");
  EXPECT_DEATH(table->gen_buffers(1), "GL entry point glGenBuffers is missing from this context");
}

TEST_F(LoaderTest, ReadPixelsRefusesADestinationTooSmallForTheRectangle) {
  auto table = load(gl::ContextKind::Gl, {{"glGetIntegerv", address(fake_get_integerv)},
                                          {"glReadPixels", address(fake_read_pixels)}});
  // 3 pixels by 2 rows by 4 bytes is 24. A row of 12 bytes is already a multiple of the pack
  // alignment, so no padding comes in and exactly 24 bytes must be accepted.
  std::vector<uint8_t> exact(3 * 2 * 4);
  table->read_pixels_into_buffer(0, 0, 3, 2, gl::RGBA, gl::UNSIGNED_BYTE, exact);
  EXPECT_THAT(state.calls, ::testing::ElementsAre("glReadPixels"));

  std::vector<uint8_t> short_by_one(3 * 2 * 4 - 1);
  EXPECT_DEATH(
      table->read_pixels_into_buffer(0, 0, 3, 2, gl::RGBA, gl::UNSIGNED_BYTE, short_by_one),
      "glReadPixels of 3x2 needs 24 bytes, the destination holds 23");
  // Rows of 3 single bytes are padded to the pack alignment of 4: 4 + 3 bytes.
  std::vector<uint8_t> padded(7);
  table->read_pixels_into_buffer(0, 0, 3, 2, gl::RED, gl::UNSIGNED_BYTE, padded);
  // 3 x 2 = 6 is the size without padding, which must be refused: the second row starts at byte 4
  // and ends at byte 7.
  std::vector<uint8_t> unpadded(6);
  EXPECT_DEATH(table->read_pixels_into_buffer(0, 0, 3, 2, gl::RED, gl::UNSIGNED_BYTE, unpadded),
               "needs 7 bytes");
}

}  // namespace
