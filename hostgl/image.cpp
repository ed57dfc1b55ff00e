/*
 * Gives bounds-checked access to single pixels and moves whole images to and from PNG files
 * through libpng's simplified API. Both directions use tightly packed RGBA8 rows and start from a
 * zeroed png_image with its version set. When libpng fails, its message is copied out before the
 * png_image is freed.
 */
#include "hostgl/image.h"

#include <png.h>

#include <cstring>
#include <utility>

#include "base/fatal.h"

namespace hostgl {

using WriteResult = vexil::Result<void, HostError>;
using ReadResult = vexil::Result<Rgba8Image, HostError>;

std::array<uint8_t, 4> Rgba8Image::pixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width || y >= height)
    vexil::fatalf("pixel ({}, {}) lies outside a {}x{} image", x, y, width, height);
  // Pixel (1, 2) of an image 4 wide starts at byte (2 * 4 + 1) * 4 = 36.
  size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

vexil::Result<void, HostError> write_png(const std::string& path, const Rgba8Image& image) {
  // libpng is not told the buffer's length, so it would read past the end of one that is too
  // short.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return WriteResult::err(HostError{"cannot write " + path +
                                      ": the image is empty or its pixels do not match its size"});
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), image.width * 4,
                               nullptr)) {
    std::string reason = png.message;
    png_image_free(&png);
    return WriteResult::err(HostError{"cannot write " + path + ": " + reason});
  }
  return WriteResult::ok();
}

vexil::Result<Rgba8Image, HostError> read_png(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    std::string reason = png.message;
    png_image_free(&png);
    return ReadResult::err(HostError{"cannot read " + path + ": " + reason});
  }
  // Beginning the read sets format to the file's own; replacing it makes libpng convert to 8-bit
  // RGBA, and PNG_IMAGE_SIZE below depends on it.
  png.format = PNG_FORMAT_RGBA;
  Rgba8Image image;
  image.width = static_cast<int32_t>(png.width);
  image.height = static_cast<int32_t>(png.height);
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means tightly packed rows, top row first.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string reason = png.message;
    png_image_free(&png);
    return ReadResult::err(HostError{"cannot read " + path + ": " + reason});
  }
  return ReadResult::ok(std::move(image));
}

}  // namespace hostgl
