// Death-test matchers for fatal texts that must be printed exactly.
#pragma once

#include <string>
#include <string_view>

namespace vx_test {

// A regular expression that matches exactly `message` followed by the fatal path's line break.
inline std::string exact(std::string_view message) {
  std::string out = "^";
  for (char c : message) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out + "\n$";
}

}  // namespace vx_test
