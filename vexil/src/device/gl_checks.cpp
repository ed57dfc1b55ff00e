/*
 * Hooks that run around the GL calls of a wrapping table. One asks the inner table for an error
 * after a call and ends the process when it finds one; the other notes the time before a call and
 * reports the call to the profiler hooks if it ran past a threshold.
 */
#include "vexil/src/device/gl_checks.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fatal.h"
#include "vexil/src/device/gl.h"

namespace vexil {

ErrorCheckingGlTable::ErrorCheckingGlTable(gl::SharedGl inner, bool khr_debug)
    : InterceptingGlTable(std::move(inner)), khr_debug_(khr_debug) {}

void ErrorCheckingGlTable::after_call(gl::GlOp op) {
  // Asked of the inner table, so the check does not trigger another check.
  gl::GLenum code = inner_->get_error();
  if (code == gl::NO_ERROR) return;
  if (khr_debug_) Device::log_driver_messages(*inner_);
  std::string_view name = gl::gl_op_entry_point(op);
  fmt::print(stdout, "Caught GL error {:x} at {}\n", code, name);
  std::fflush(stdout);
  fatalf("Caught GL error {:x} at {}", code, name);
}

CallTimingGlTable::CallTimingGlTable(gl::SharedGl inner, std::chrono::nanoseconds threshold)
    : InterceptingGlTable(std::move(inner)), threshold_(threshold) {}

// There is one start time per table, so timed calls must not nest or overlap.
void CallTimingGlTable::before_call(gl::GlOp) { start_ns_ = monotonic_ns(); }

void CallTimingGlTable::after_call(gl::GlOp op) {
  auto duration = std::chrono::nanoseconds(monotonic_ns() - start_ns_);
  if (duration <= threshold_) return;
  if (ProfilerHooks* hooks = PROFILER_HOOKS.load(std::memory_order_acquire)) {
    hooks->add_text_marker("OpenGL Calls", gl::gl_op_entry_point(op), duration);
  }
}

}  // namespace vexil
