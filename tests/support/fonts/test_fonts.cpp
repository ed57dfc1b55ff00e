/*
 * Reads a whole font file in binary mode into shared bytes, and stops with a fatal error when the
 * file cannot be opened.
 */
#include "tests/support/fonts/test_fonts.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fatal.h"

namespace vx_test {

vexil::SharedBytes read_font_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) vexil::fatalf("test font {} cannot be read; run tools/bootstrap.sh", path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return vexil::SharedBytes::copy_of(bytes);
}

}  // namespace vx_test
