// A GL table for the frame benchmark's engine that times the driver's work done on the render
// thread: the wall time spent inside GL operations, and their number, while the thread that
// renders has said it is inside the render. Calls from other threads, and calls outside the
// render, pass through untimed.
#pragma once

#include <atomic>
#include <cstdint>

#include "gl/gl_layers.h"

namespace vexil::frame_bench {

class TimedGlTable final : public gl::InterceptingGlTable {
 public:
  explicit TimedGlTable(gl::SharedGl inner);

  // What the table counted on the rendering thread since the last `take`.
  struct Totals {
    // Wall time inside GL operations: the driver's own CPU work on the thread (state validation,
    // binning, shaders run at draw time, copies), plus any time it waits or is preempted there.
    uint64_t gl_ns = 0;
    uint64_t calls = 0;
    // Calls another thread made while the rendering thread was inside the render; the engine
    // makes none, so a non-zero count means the sums miss driver work.
    uint64_t other_thread_calls = 0;
  };

  // Brackets the render on the calling thread, which is the one whose calls are timed. Calls
  // already in flight when the bracket opens or closes are not counted.
  void begin_render();
  void end_render();
  // Reads and clears the totals; on the rendering thread, outside the bracket.
  Totals take();

 protected:
  void before_call(gl::GlOp op) override;
  void after_call(gl::GlOp op) override;

 private:
  bool on_rendering_thread() const;

  std::atomic<bool> rendering_{false};
  // Written and read on the rendering thread only: open operations (each calls its inner table
  // once, so at most one; counted so that a nested call would still be timed once), and the start
  // of the outermost one.
  uint32_t depth_ = 0;
  uint64_t start_ns_ = 0;
  uint64_t gl_ns_ = 0;
  uint64_t calls_ = 0;
  std::atomic<uint64_t> other_thread_calls_{0};
};

}  // namespace vexil::frame_bench
