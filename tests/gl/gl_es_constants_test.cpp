// Every enumerant of gl/gl_types.h against the Khronos GL ES extension header.
#include <GLES3/gl32.h>
// The extension header needs the core header first.
#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "gl/gl_types.h"

namespace {

struct Pair {
  const char* name;
  uint64_t ours;
  uint64_t khronos;
};

#define VX_SAME(NAME) \
  Pair { #NAME, uint64_t(vexil::gl::NAME), uint64_t(GL_##NAME) }

TEST(GlesConstants, MatchTheKhronosValues) {
  const Pair pairs[] = {
      VX_SAME(TEXTURE_EXTERNAL_OES),
      VX_SAME(LUMINANCE),
      VX_SAME(BGRA_EXT),
      VX_SAME(SHADER_PIXEL_LOCAL_STORAGE_EXT),
  };
  for (const Pair& p : pairs) EXPECT_EQ(p.ours, p.khronos) << p.name;
}

}  // namespace
