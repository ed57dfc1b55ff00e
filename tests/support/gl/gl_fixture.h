// A GoogleTest fixture over both kinds of headless context. Each kind's context is made on first
// use and shared by every test of the process (ctest runs each test in a process of its own, so
// this costs one context per test there). Instantiate with VX_INSTANTIATE_GL_FLAVOURS(Suite).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gl/gl_function_table.h"
#include "hostgl/headless_context.h"

namespace vexil::test {

// The process's debug context of this kind, current on the calling thread; fails the test
// (fatally) when no context can be made.
hostgl::HeadlessContext& shared_host_context(gl::ContextKind kind);

class GlFlavourTest : public ::testing::TestWithParam<gl::ContextKind> {
 protected:
  static constexpr int32_t kWidth = 64;
  static constexpr int32_t kHeight = 64;

  // Makes the context current, binds its 64x64 framebuffer, clears it to transparent black and
  // drops GL errors and debug messages left by earlier tests.
  void SetUp() override;
  // After a failure, writes the framebuffer to "<suite>.<test>.png" in the working directory.
  void TearDown() override;

  hostgl::HeadlessContext& host() { return *host_; }
  gl::GlFunctionTable& gl() { return *host_->gl(); }
  const gl::SharedGl& shared_gl() { return host_->gl(); }
  bool is_es() const { return GetParam() == gl::ContextKind::Gles; }

  // "#version 150" or "#version 300 es" with a default float precision, then a line break.
  std::string glsl_prelude() const;
  // Compiles and links; on failure adds a test failure with the driver's log and returns 0.
  gl::GLuint build_program(std::string_view vertex_body, std::string_view fragment_body);

 private:
  hostgl::HeadlessContext* host_ = nullptr;
};

std::string gl_flavour_name(const ::testing::TestParamInfo<gl::ContextKind>& info);

}  // namespace vexil::test

#define VX_INSTANTIATE_GL_FLAVOURS(Suite)                                              \
  INSTANTIATE_TEST_SUITE_P(                                                            \
      Flavours, Suite,                                                                 \
      ::testing::Values(::vexil::gl::ContextKind::Gl, ::vexil::gl::ContextKind::Gles), \
      ::vexil::test::gl_flavour_name)
