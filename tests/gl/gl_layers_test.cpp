// The wrapping bases: hooks around every operation, and forwarding of what a layer leaves alone.
#include "gl/gl_layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/gl/recording_gl.h"

namespace {

namespace gl = vexil::gl;
using vexil::test::make_recording_fake;

// Notes each hook in the same log as the calls that reach the recorder below it.
class HookLog : public gl::InterceptingGlTable {
 public:
  HookLog(gl::SharedGl inner, std::vector<std::string>& log)
      : InterceptingGlTable(std::move(inner)), log_(log) {}

 protected:
  void before_call(gl::GlOp op) override {
    log_.push_back("before " + std::string(gl::gl_op_entry_point(op)));
  }
  void after_call(gl::GlOp op) override {
    log_.push_back("after " + std::string(gl::gl_op_entry_point(op)));
  }

 private:
  std::vector<std::string>& log_;
};

TEST(InterceptingGlTable, BracketsEveryOperationAndPassesItsResultThrough) {
  auto [fake, recorder] = make_recording_fake();
  fake->strings[gl::RENDERER] = "Answer";
  std::vector<std::string> log;
  HookLog hooks(recorder, log);

  EXPECT_EQ(hooks.get_string(gl::RENDERER), "Answer");
  log.push_back("inner saw " + std::to_string(recorder->calls().size()) + " call");
  hooks.bind_texture(gl::TEXTURE_2D, 3);
  EXPECT_THAT(log,
              ::testing::ElementsAre("before glGetString", "after glGetString", "inner saw 1 call",
                                     "before glBindTexture", "after glBindTexture"));
  EXPECT_EQ(hooks.kind(), gl::ContextKind::Gl);
}

// A layer that changes one operation and forwards the rest.
class ClampingLayer : public gl::ForwardingGlTable {
 public:
  using ForwardingGlTable::ForwardingGlTable;
  void viewport(gl::GLint x, gl::GLint y, gl::GLsizei w, gl::GLsizei h) override {
    inner_->viewport(x, y, std::min(w, 16), std::min(h, 16));
  }
};

TEST(ForwardingGlTable, ForwardsEveryOperationALayerDoesNotOverride) {
  auto [fake, recorder] = make_recording_fake(gl::ContextKind::Gles);
  ClampingLayer layer(recorder);
  layer.viewport(0, 0, 100, 8);
  layer.use_program(7);
  EXPECT_EQ(layer.gen_buffers(2).size(), 2u);
  EXPECT_THAT(recorder->texts(),
              ::testing::ElementsAre("viewport(0, 0, 16, 8)", "use_program(7)", "gen_buffers(2)"));
  EXPECT_EQ(layer.kind(), gl::ContextKind::Gles);
}

}  // namespace
