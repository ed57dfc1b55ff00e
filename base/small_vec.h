// A vector with inline capacity for small element counts.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>

namespace vexil {

template <typename T, size_t N>
using SmallVec = absl::InlinedVector<T, N>;

}  // namespace vexil
