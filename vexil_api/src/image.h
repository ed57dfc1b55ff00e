// Image value types: keys, formats and descriptors, external (host-owned) images, image content,
// texel and dirty rectangles, and the records of blob-image requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/debug_form.h"
#include "base/hash.h"
#include "bytewise/src/codec.h"
#include "vexil_api/src/enum_list.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/units.h"

namespace vexil::api {

struct ImageKey {
  IdNamespace namespace_;
  uint32_t id = 0;

  static constexpr ImageKey DUMMY() { return {}; }
  static constexpr ImageKey new_(IdNamespace ns, uint32_t id) { return {ns, id}; }

  constexpr bool operator==(const ImageKey&) const = default;
  constexpr auto operator<=>(const ImageKey&) const = default;
  VX_HASH_FIELDS(namespace_, id)
  BYTEWISE_FIELDS(namespace_, id)
  void debug_fmt(vexil::DebugOut& out) const;
};

// The key of an image whose pixels a blob rasteriser produces.
struct BlobImageKey {
  ImageKey key;

  constexpr ImageKey as_image() const { return key; }

  constexpr bool operator==(const BlobImageKey&) const = default;
  constexpr auto operator<=>(const BlobImageKey&) const = default;
  VX_HASH_FIELDS(key)
  BYTEWISE_FIELDS(key)
  void debug_fmt(vexil::DebugOut& out) const;
};

// Tags start at 1; 0 is not a format.
enum class ImageFormat : uint8_t {
  R8 = 1,
  R16 = 2,
  BGRA8 = 3,
  RGBAF32 = 4,
  RG8 = 5,
  RG16 = 6,
  RGBAI32 = 7,
  RGBA8 = 8,
};
BYTEWISE_ENUM(ImageFormat, 8)

// 0 for a byte that names no format.
int32_t bytes_per_pixel(ImageFormat format);
bool is_valid_image_format(uint8_t tag);
// "R8", "RGBA8", ...; "?" for a byte that names no format.
const char* image_format_name(ImageFormat format);
void debug_fmt(vexil::DebugOut& out, ImageFormat format);

// Bits of `ImageDescriptor::flags`.
inline constexpr uint32_t kImageDescriptorIsOpaque = 1u << 0;
inline constexpr uint32_t kImageDescriptorAllowMipmaps = 1u << 1;

struct ImageDescriptor {
  DeviceIntSize size;
  std::optional<int32_t> stride;  // bytes from one row to the next
  int32_t offset = 0;             // bytes before the first pixel
  uint32_t flags = 0;
  ImageFormat format = ImageFormat::BGRA8;

  static constexpr ImageDescriptor new_(int32_t width, int32_t height, ImageFormat format,
                                        uint32_t flags) {
    return {DeviceIntSize{width, height}, std::nullopt, 0, flags, format};
  }

  // The explicit stride when one is set (even 0), else width × bytes per pixel, saturated to the
  // i32 range so that a huge host width cannot overflow.
  int32_t compute_stride() const;
  bool is_opaque() const { return (flags & kImageDescriptorIsOpaque) != 0; }
  bool allow_mipmaps() const { return (flags & kImageDescriptorAllowMipmaps) != 0; }

  bool operator==(const ImageDescriptor&) const = default;
  VX_HASH_FIELDS(size.width, size.height, stride, offset, flags, format)
  void debug_fmt(vexil::DebugOut& out) const;
};

// Bit depth of the planes of a YUV image.
VX_API_ENUM(ColorDepth, Color8, Color10, Color12, Color16)

// The factor that rescales the depth's samples to the full range.
float rescaling_factor(ColorDepth depth);

// The GL target of a host texture.
VX_API_ENUM(TextureTarget, Default, Array, Rect, External)
// "Default", "Array", "Rect", "External"; "?" for a byte out of range.
inline const char* texture_target_name(TextureTarget target) { return enum_name(target); }

// Tag 0 a texture the host owns, with its target; tag 1 a buffer of bytes. Two bytes: the tag and
// the target, which means something for a texture handle only.
struct ExternalImageType {
  enum class Kind : uint8_t { TextureHandle = 0, Buffer = 1 };
  Kind kind = Kind::Buffer;
  TextureTarget target = TextureTarget::Default;

  static constexpr ExternalImageType texture_handle(TextureTarget target) {
    return {Kind::TextureHandle, target};
  }
  static constexpr ExternalImageType buffer() { return {Kind::Buffer, TextureTarget::Default}; }
  constexpr bool is_texture_handle() const { return kind == Kind::TextureHandle; }

  // Two buffers are equal whatever their unused target byte.
  constexpr bool operator==(const ExternalImageType& o) const {
    return kind == o.kind && (kind == Kind::Buffer || target == o.target);
  }
  void hash(vexil::Hasher& h) const {
    vexil::vx_hash(h, kind);
    if (kind == Kind::TextureHandle) vexil::vx_hash(h, target);
  }
  BYTEWISE_FIELDS(kind, target)
  // TextureHandle(Rect) or Buffer.
  void debug_fmt(vexil::DebugOut& out) const;
};
BYTEWISE_ENUM_NAMED(ExternalImageType::Kind, "ExternalImageType", 1)

// A host image that the engine does not own.
struct ExternalImageData {
  ExternalImageId id;
  uint8_t channel_index = 0;
  ExternalImageType image_type;

  bool operator==(const ExternalImageData&) const = default;
  VX_HASH_FIELDS(id, channel_index, image_type)
  BYTEWISE_FIELDS(id, channel_index, image_type)
  void debug_fmt(vexil::DebugOut& out) const;
};

// Raw pixel bytes, shared by an atomic reference count between the resource updates that carry
// them. A host's malloc'd buffer becomes one without a copy.
using ImageBytes = vexil::SharedBytes;

// The pixels of an image: tag 0 raw bytes, tag 1 an external image.
struct ImageContent {
  std::variant<ImageBytes, ExternalImageData> data;

  // Takes the buffer's block as it is, without copying.
  static ImageContent new_raw(vexil::ByteBuf bytes) { return {ImageBytes(std::move(bytes))}; }
  static ImageContent new_raw_shared(ImageBytes bytes) { return {std::move(bytes)}; }
  static ImageContent new_external(ExternalImageData external) { return {external}; }

  uint8_t tag() const { return static_cast<uint8_t>(data.index()); }
  // The raw bytes, or null for an external image.
  const ImageBytes* raw_bytes() const { return std::get_if<ImageBytes>(&data); }
  const ExternalImageData* external() const { return std::get_if<ExternalImageData>(&data); }

  // Raw contents compare by their bytes.
  bool operator==(const ImageContent& o) const;
  void debug_fmt(vexil::DebugOut& out) const;
};

// Texture coordinates in texels: the minimum u and v, then the maximum.
struct TexelRect {
  geom::Point2D<float, DevicePixel> uv0;
  geom::Point2D<float, DevicePixel> uv1;

  static constexpr TexelRect new_(float u0, float v0, float u1, float v1) {
    return {{u0, v0}, {u1, v1}};
  }
  // The rectangle that marks "no uv" (all -1).
  static constexpr TexelRect invalid() { return new_(-1, -1, -1, -1); }

  bool operator==(const TexelRect&) const = default;
  VX_HASH_FIELDS(uv0.x, uv0.y, uv1.x, uv1.y)
  BYTEWISE_FIELDS(uv0, uv1)
  void debug_fmt(vexil::DebugOut& out) const;
};

// The part of an image that changed: tag 0 the whole image, tag 1 a device-pixel rectangle.
struct DirtyRect {
  enum class Kind : uint8_t { All = 0, Partial = 1 };
  Kind kind = Kind::All;
  DeviceIntRect rect;  // meaningful for Partial only

  static constexpr DirtyRect all() { return {}; }
  static constexpr DirtyRect partial(DeviceIntRect r) { return {Kind::Partial, r}; }
  constexpr bool is_all() const { return kind == Kind::All; }
  constexpr std::optional<DeviceIntRect> partial_rect() const {
    if (kind == Kind::All) return std::nullopt;
    return rect;
  }

  // All when either is All; otherwise the bounding box of both, where a rectangle with width and
  // height both 0 yields the other unchanged (the left one tested first).
  DirtyRect union_(const DirtyRect& other) const;

  // All stays All; Partial r becomes Partial f(r).
  template <typename F>
  DirtyRect map(F&& f) const {
    if (kind == Kind::All) return all();
    return partial(f(rect));
  }

  // The rectangle re-expressed relative to one tile of a tiled image, `tile` being the tile's
  // rectangle in image pixels: clipped to it and moved to its origin; Partial (0, 0, 0, 0) when
  // they do not overlap (touching is not overlapping).
  DirtyRect relative_to_tile(const DeviceIntRect& tile) const;

  constexpr bool operator==(const DirtyRect& o) const {
    return kind == o.kind && (kind == Kind::All || rect == o.rect);
  }
  void debug_fmt(vexil::DebugOut& out) const;
};
BYTEWISE_ENUM_NAMED(DirtyRect::Kind, "DirtyRect", 1)

// Tile coordinates of a tiled image (column, row).
struct TileCoordinate {};
using TileOffset = geom::Point2D<int32_t, TileCoordinate>;

struct BlobImageRequest {
  BlobImageKey key;
  std::optional<TileOffset> tile;  // which tile of a tiled blob image

  bool operator==(const BlobImageRequest&) const = default;
  void hash(vexil::Hasher& h) const {
    vexil::vx_hash_all(h, key, tile.has_value());
    if (tile) vexil::vx_hash_all(h, tile->x, tile->y);
  }
  void debug_fmt(vexil::DebugOut& out) const;
};

struct BlobImageDescriptor {
  DeviceIntRect rect;  // the area to rasterise
  ImageFormat format = ImageFormat::BGRA8;

  bool operator==(const BlobImageDescriptor&) const = default;
  void debug_fmt(vexil::DebugOut& out) const;
};

struct BlobImageParams {
  BlobImageRequest request;
  BlobImageDescriptor descriptor;
  DirtyRect dirty_rect;

  bool operator==(const BlobImageParams&) const = default;
  void debug_fmt(vexil::DebugOut& out) const;
};

}  // namespace vexil::api
