// Wrapping tables the device can put in front of the host's GL table: one that stops the process
// at the first GL error, and one that reports slow GL calls to the profiler hooks.
#pragma once

#include <chrono>
#include <cstdint>

#include "gl/gl_layers.h"

namespace vexil {

// After every operation, asks the inner table for glGetError; a non-zero code drains the driver's
// messages (when the context has GL_KHR_debug), prints "Caught GL error {:x} at {}" to standard
// output and is fatal with the same text.
class ErrorCheckingGlTable final : public gl::InterceptingGlTable {
 public:
  ErrorCheckingGlTable(gl::SharedGl inner, bool khr_debug);

  // Checking glGetError with glGetError would swallow the next error; pass it through.
  gl::GLenum get_error() override { return inner_->get_error(); }

 protected:
  void after_call(gl::GlOp op) override;

 private:
  bool khr_debug_;
};

// Times every operation on the monotonic clock; one that took strictly longer than the threshold
// goes to PROFILER_HOOKS (when set) as a text marker labelled "OpenGL Calls".
class CallTimingGlTable final : public gl::InterceptingGlTable {
 public:
  explicit CallTimingGlTable(gl::SharedGl inner,
                             std::chrono::nanoseconds threshold = std::chrono::milliseconds(1));

 protected:
  void before_call(gl::GlOp op) override;
  void after_call(gl::GlOp op) override;

 private:
  std::chrono::nanoseconds threshold_;
  uint64_t start_ns_ = 0;
};

}  // namespace vexil
