/*
 * Steps frame numbers: subtraction stops fatally instead of wrapping, and advancing a stamp draws
 * its global number from one atomic counter.
 */
#include "vexil/src/frame_id.h"

#include <atomic>

#include "base/fatal.h"

namespace vexil {

namespace {

std::atomic<uint64_t> global_frame_counter{0};

}  // namespace

FrameId FrameId::operator-(uint64_t n) const {
  if (n > value) fatal("Underflow subtracting FrameIds");
  return FrameId{value - n};
}

GlobalFrameId next_global_frame_id() {
  // fetch_add returns the value before the addition, so adding 1 makes the first number 1 and
  // keeps 0 for no frame.
  return GlobalFrameId{global_frame_counter.fetch_add(1, std::memory_order_relaxed) + 1};
}

void FrameStamp::advance() {
  frame_id = frame_id + 1;
  global_frame_id = next_global_frame_id();
  time = wall_now();
}

}  // namespace vexil
