/*
 * Times the outermost GL operations on one thread: begin_render marks the calling thread through a
 * thread-local pointer, the before and after hooks read the clock around each outer call, and take
 * hands over the sums and zeroes them.
 */
#include "bench/frame/timed_gl.h"

#include <chrono>
#include <utility>

namespace vexil::frame_bench {

namespace {

// The table whose render the current thread is inside of, if any.
thread_local const TimedGlTable* t_rendering_table = nullptr;

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

TimedGlTable::TimedGlTable(gl::SharedGl inner) : InterceptingGlTable(std::move(inner)) {}

bool TimedGlTable::on_rendering_thread() const { return t_rendering_table == this; }

void TimedGlTable::begin_render() {
  t_rendering_table = this;
  depth_ = 0;
  rendering_.store(true, std::memory_order_release);
}

void TimedGlTable::end_render() {
  rendering_.store(false, std::memory_order_release);
  if (t_rendering_table == this) t_rendering_table = nullptr;
  depth_ = 0;
}

TimedGlTable::Totals TimedGlTable::take() {
  Totals totals{std::exchange(gl_ns_, 0), std::exchange(calls_, 0),
                other_thread_calls_.exchange(0, std::memory_order_relaxed)};
  return totals;
}

void TimedGlTable::before_call(gl::GlOp) {
  if (!on_rendering_thread()) {
    // Only a tally: gl_ns_ and calls_ are plain fields, so other threads may touch nothing but the
    // atomics.
    if (rendering_.load(std::memory_order_relaxed)) {
      other_thread_calls_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (depth_++ == 0) start_ns_ = now_ns();
}

void TimedGlTable::after_call(gl::GlOp) {
  // An operation already open when begin_render zeroed depth_ has no counted start; without the
  // zero test its end would wrap the unsigned depth.
  if (!on_rendering_thread() || depth_ == 0) return;
  if (--depth_ == 0) {
    gl_ns_ += now_ns() - start_ns_;
    ++calls_;
  }
}

}  // namespace vexil::frame_bench
