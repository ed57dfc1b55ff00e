// The one way the engine stops on a broken invariant: the message goes to standard error,
// then the process aborts.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vexil {

[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vexil

// "assertion failed: <condition text>"
#define VX_ASSERT(cond)                                      \
  do {                                                       \
    if (!(cond)) ::vexil::fatal("assertion failed: " #cond); \
  } while (0)

// Equality assertion that prints both sides with their plain text forms.
#define VX_ASSERT_EQ(left, right)                                                                \
  do {                                                                                           \
    const auto& vx_l_ = (left);                                                                  \
    const auto& vx_r_ = (right);                                                                 \
    if (!(vx_l_ == vx_r_))                                                                       \
      ::vexil::fatalf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`", vx_l_, \
                      vx_r_);                                                                    \
  } while (0)
