// Image value types: format tables, strides, dirty-rectangle arithmetic and textual forms.
#include "vexil_api/src/image.h"

#include <algorithm>
#include <limits>

namespace vexil::api {

namespace {

// Name and pixel size share one row, so a new format needs a single entry, placed at the index
// equal to its tag.
struct FormatInfo {
  const char* name;
  int32_t bytes_per_pixel;
};

// Indexed by tag; tag 0 names no format.
constexpr FormatInfo kFormats[] = {
    {"?", 0},   {"R8", 1},   {"R16", 2},      {"BGRA8", 4}, {"RGBAF32", 16},
    {"RG8", 2}, {"RG16", 4}, {"RGBAI32", 16}, {"RGBA8", 4},
};

// A tag past the end of the table falls back to row 0, so a stray byte such as 200 reads as "?"
// with 0 bytes per pixel instead of indexing out of bounds.
const FormatInfo& format_info(ImageFormat format) {
  auto tag = static_cast<uint8_t>(format);
  return tag < std::size(kFormats) ? kFormats[tag] : kFormats[0];
}

// Clamps while still in 64 bits, since narrowing first would already have lost the high bits.
int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

void ImageKey::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "ImageKey").field(namespace_).field(id).finish();
}

void BlobImageKey::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "BlobImageKey").field(key).finish();
}

int32_t bytes_per_pixel(ImageFormat format) { return format_info(format).bytes_per_pixel; }

// The upper bound follows the table: nine rows make 1 to 8 valid.
bool is_valid_image_format(uint8_t tag) { return tag >= 1 && tag < std::size(kFormats); }

const char* image_format_name(ImageFormat format) { return format_info(format).name; }

void debug_fmt(vexil::DebugOut& out, ImageFormat format) { out.write(image_format_name(format)); }

int32_t ImageDescriptor::compute_stride() const {
  if (stride) return *stride;
  // The width is widened before the multiplication: 200,000,000 RGBAF32 pixels need 3,200,000,000
  // bytes, which becomes 2,147,483,647 rather than overflowing.
  return saturate_i32(int64_t{size.width} * bytes_per_pixel(format));
}

void ImageDescriptor::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "ImageDescriptor")
      .field("format", format)
      .field("size", size)
      .field("stride", stride)
      .field("offset", offset)
      .field("flags", flags)
      .finish();
}

// For 10 and 12 bits the factor is 2 to the power (16 - depth), which brings the largest sample
// close to 65535: 1023 × 64 = 65472 and 4095 × 16 = 65520. Depths of 8 and 16 bits stay unscaled.
float rescaling_factor(ColorDepth depth) {
  switch (depth) {
    case ColorDepth::Color8: return 1.0f;
    case ColorDepth::Color10: return 64.0f;
    case ColorDepth::Color12: return 16.0f;
    case ColorDepth::Color16: return 1.0f;
  }
  return 1.0f;
}

void ExternalImageType::debug_fmt(vexil::DebugOut& out) const {
  if (kind == Kind::Buffer) {
    out.write("Buffer");
    return;
  }
  // The target is written for a texture handle only, in line with equality and hashing, which
  // ignore it for a buffer.
  out.write("TextureHandle(");
  out.write(texture_target_name(target));
  out.put(')');
}

void ExternalImageData::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "ExternalImageData")
      .field("id", id)
      .field("channel_index", channel_index)
      .field("image_type", image_type)
      .finish();
}

bool ImageContent::operator==(const ImageContent& o) const {
  // Must come first: once both sides hold the same alternative, a non-null pointer on this side
  // means the other side's pointer can be dereferenced too.
  if (data.index() != o.data.index()) return false;
  if (const ExternalImageData* e = external()) return *e == *o.external();
  return *raw_bytes() == *o.raw_bytes();
}

void ImageContent::debug_fmt(vexil::DebugOut& out) const {
  if (const ExternalImageData* e = external()) {
    vexil::DebugTuple(out, "External").field(*e).finish();
    return;
  }
  // Only the length is written, so logging a large image does not dump its pixels.
  out.write(fmt::format("Raw({} bytes)", raw_bytes()->size()));
}

void TexelRect::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "TexelRect").field("uv0", uv0).field("uv1", uv1).finish();
}

DirtyRect DirtyRect::union_(const DirtyRect& other) const {
  if (kind == Kind::All || other.kind == Kind::All) return all();
  // Both sides must be 0 to count as absent. A rectangle 0 wide and 5 high still takes part, and
  // its origin can stretch the box.
  auto absent = [](const DeviceIntRect& r) { return r.size.width == 0 && r.size.height == 0; };
  if (absent(rect)) return other;
  if (absent(other.rect)) return *this;
  const DeviceIntRect& a = rect;
  const DeviceIntRect& b = other.rect;
  // In 64 bits: host rectangles near the i32 limits must not overflow.
  int64_t x = std::min<int64_t>(a.origin.x, b.origin.x);
  int64_t y = std::min<int64_t>(a.origin.y, b.origin.y);
  // Edges are compared, not sizes. Joining 20 × 20 at (10, 10) with 10 × 10 at (25, 5) gives right
  // = max(30, 35) and bottom = max(30, 15), hence 25 × 25 at (10, 5).
  int64_t right = std::max(int64_t{a.origin.x} + a.size.width, int64_t{b.origin.x} + b.size.width);
  int64_t bottom =
      std::max(int64_t{a.origin.y} + a.size.height, int64_t{b.origin.y} + b.size.height);
  return partial(DeviceIntRect{{saturate_i32(x), saturate_i32(y)},
                               {saturate_i32(right - x), saturate_i32(bottom - y)}});
}

// Intersects in image pixels, then subtracts the tile's origin. With a 256 × 256 tile at (256, 0),
// a dirty 100 × 20 at (200, 10) is cut to x 256 to 300 and becomes 44 × 20 at (0, 10). For All,
// `map` returns before the lambda runs.
DirtyRect DirtyRect::relative_to_tile(const DeviceIntRect& tile) const {
  return map([&](const DeviceIntRect& r) {
    int64_t x0 = std::max<int64_t>(r.origin.x, tile.origin.x);
    int64_t y0 = std::max<int64_t>(r.origin.y, tile.origin.y);
    int64_t x1 =
        std::min(int64_t{r.origin.x} + r.size.width, int64_t{tile.origin.x} + tile.size.width);
    int64_t y1 =
        std::min(int64_t{r.origin.y} + r.size.height, int64_t{tile.origin.y} + tile.size.height);
    // Also catches rectangles with no area. The result stays Partial, and `union_` treats its 0 ×
    // 0 rectangle as absent, so it adds nothing to a later union.
    if (x0 >= x1 || y0 >= y1) return DeviceIntRect{};
    return DeviceIntRect{{saturate_i32(x0 - tile.origin.x), saturate_i32(y0 - tile.origin.y)},
                         {saturate_i32(x1 - x0), saturate_i32(y1 - y0)}};
  });
}

void DirtyRect::debug_fmt(vexil::DebugOut& out) const {
  // The rectangle carries no meaning for All, so it is left out, just as equality skips it.
  if (kind == Kind::All) {
    out.write("All");
    return;
  }
  vexil::DebugTuple(out, "Partial").field(rect).finish();
}

void BlobImageRequest::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "BlobImageRequest").field("key", key).field("tile", tile).finish();
}

void BlobImageDescriptor::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "BlobImageDescriptor")
      .field("rect", rect)
      .field("format", format)
      .finish();
}

void BlobImageParams::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "BlobImageParams")
      .field("request", request)
      .field("descriptor", descriptor)
      .field("dirty_rect", dirty_rect)
      .finish();
}

}  // namespace vexil::api
