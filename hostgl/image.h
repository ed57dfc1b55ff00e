// RGBA8 images read back from a framebuffer, and their PNG files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace hostgl {

struct Rgba8Image {
  int32_t width = 0;
  int32_t height = 0;
  // Rows of width × 4 bytes, top row first.
  std::vector<uint8_t> pixels;

  // The pixel in column x of row y, counted from the top.
  std::array<uint8_t, 4> pixel(int32_t x, int32_t y) const;
};

struct HostError {
  std::string message;
};

// Writes the image as an 8-bit RGBA PNG; an error names the path and libpng's reason.
vexil::Result<void, HostError> write_png(const std::string& path, const Rgba8Image& image);

vexil::Result<Rgba8Image, HostError> read_png(const std::string& path);

}  // namespace hostgl
