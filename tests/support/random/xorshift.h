// A small, fixed pseudo-random sequence for tests that compare a structure with a plain model
// over many random steps: the same seed gives the same steps on every machine.
#pragma once

#include <cstdint>

namespace vexil::test {

class XorShift64 {
 public:
  explicit XorShift64(uint64_t seed = 0x9e3779b97f4a7c15ULL) : state_(seed) {}

  // The next value, below `n` (n > 0).
  uint64_t below(uint64_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_ % n;
  }

 private:
  uint64_t state_;
};

}  // namespace vexil::test
