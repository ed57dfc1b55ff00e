// Interning keys of primitives: the conventions every key follows, the common part of a
// primitive key, and the keys of rectangles and clears, images, YUV images, image borders,
// normal borders, line decorations and backdrops.
//
// Keys compare and hash exactly. An f32 field is compared and hashed by its bit pattern, so that
// equality and hashing always agree and a key holding NaN interns once (0.0 and -0.0 are then
// two keys). Lengths that come from layout (radii, widths, line sizes) are kept in `Px60`; rects
// and sizes of images are kept as f32. Keys hash in declaration order with the engine's hash, the
// tag of a tagged union first, an optional's presence before its contents, a list's length before
// its elements.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/hash.h"
#include "geom/point.h"
#include "geom/rect.h"
#include "geom/side_offsets.h"
#include "vexil/src/intern.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/units.h"

namespace vexil {

// ---- exact comparison of f32 fields ----

constexpr bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}
template <typename U>
constexpr bool same_bits(const geom::Point2D<float, U>& a, const geom::Point2D<float, U>& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y);
}
template <typename U>
constexpr bool same_bits(const geom::Vector2D<float, U>& a, const geom::Vector2D<float, U>& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y);
}
template <typename U>
constexpr bool same_bits(const geom::Size2D<float, U>& a, const geom::Size2D<float, U>& b) {
  return same_bits(a.width, b.width) && same_bits(a.height, b.height);
}
template <typename U>
constexpr bool same_bits(const geom::Rect<float, U>& a, const geom::Rect<float, U>& b) {
  return same_bits(a.origin, b.origin) && same_bits(a.size, b.size);
}
template <typename U>
constexpr bool same_bits(const geom::SideOffsets2D<float, U>& a,
                         const geom::SideOffsets2D<float, U>& b) {
  return same_bits(a.top, b.top) && same_bits(a.right, b.right) && same_bits(a.bottom, b.bottom) &&
         same_bits(a.left, b.left);
}
constexpr bool same_bits(const api::ColorF& a, const api::ColorF& b) {
  return same_bits(a.r, b.r) && same_bits(a.g, b.g) && same_bits(a.b, b.b) && same_bits(a.a, b.a);
}
template <typename T>
constexpr bool same_bits(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}
template <typename T, size_t N>
constexpr bool same_bits(const std::array<T, N>& a, const std::array<T, N>& b) {
  return same_bits(std::span<const T>(a), std::span<const T>(b));
}

// ---- shared key records ----

// A rectangle as four f32: x, y, width, height.
struct RectangleKey {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;

  static constexpr RectangleKey from(const api::LayoutRect& r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
  }
  constexpr api::LayoutRect to_rect() const { return {{x, y}, {w, h}}; }

  constexpr bool operator==(const RectangleKey& o) const {
    return same_bits(x, o.x) && same_bits(y, o.y) && same_bits(w, o.w) && same_bits(h, o.h);
  }
  VX_HASH_FIELDS(x, y, w, h)
};

// Four corner radii in Px60: top-left, top-right, bottom-left, bottom-right.
struct BorderRadiusAu {
  api::LayoutSizeAu top_left;
  api::LayoutSizeAu top_right;
  api::LayoutSizeAu bottom_left;
  api::LayoutSizeAu bottom_right;

  // Each corner through the size rule (clamped, × 60, rounded).
  static BorderRadiusAu from(const api::BorderRadius& r) {
    return {api::AuHelpers::to_au(r.top_left), api::AuHelpers::to_au(r.top_right),
            api::AuHelpers::to_au(r.bottom_left), api::AuHelpers::to_au(r.bottom_right)};
  }
  api::BorderRadius to_border_radius() const {
    return {api::AuHelpers::from_au(top_left), api::AuHelpers::from_au(top_right),
            api::AuHelpers::from_au(bottom_left), api::AuHelpers::from_au(bottom_right)};
  }

  constexpr bool operator==(const BorderRadiusAu&) const = default;
  VX_HASH_FIELDS(top_left, top_right, bottom_left, bottom_right)
};

// What a primitive asks the resource cache to have ready: an image (or one tile of it) with its
// sampling mode.
struct ImageRequest {
  api::ImageKey key;
  api::ImageRendering rendering = api::ImageRendering::Auto;
  std::optional<api::TileOffset> tile;

  constexpr bool operator==(const ImageRequest&) const = default;
  VX_HASH_FIELDS(key, rendering, tile)
};

// ---- the common part and the generic key ----

struct PrimKeyCommonData {
  api::PrimitiveFlags flags;
  api::LayoutSize prim_size;

  bool operator==(const PrimKeyCommonData& o) const {
    return flags == o.flags && same_bits(prim_size, o.prim_size);
  }
  VX_HASH_FIELDS(flags, prim_size)
};

// The key of a primitive kind: the common part, then the kind's own key.
template <typename Kind>
struct PrimKey {
  PrimKeyCommonData common;
  Kind kind;

  bool operator==(const PrimKey&) const = default;
  VX_HASH_FIELDS(common, kind)
};

// The local data a primitive key records when it is first interned.
inline PrimLocalData prim_local_data(const PrimKeyCommonData& common) {
  return {common.prim_size.width, common.prim_size.height, common.flags.bits};
}

// ---- rectangles and clears ("Interned primitives") ----

struct SolidPrimitive {
  struct Clear {
    constexpr bool operator==(const Clear&) const = default;
    void hash(Hasher&) const {}
  };
  struct Rectangle {
    api::ColorU color;
    constexpr bool operator==(const Rectangle&) const = default;
    VX_HASH_FIELDS(color)
  };
  // Tag 0 Clear, tag 1 Rectangle.
  std::variant<Clear, Rectangle> value;

  static SolidPrimitive clear() { return {Clear{}}; }
  static SolidPrimitive rectangle(api::ColorU color) { return {Rectangle{color}}; }

  bool operator==(const SolidPrimitive&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, value.index());
    std::visit([&h](const auto& v) { vx_hash(h, v); }, value);
  }
};

// ---- images ("Interned images") and YUV images ("Interned YUV images") ----

struct Image {
  api::ImageKey key;
  api::LayoutSize stretch_size;
  api::LayoutSize tile_spacing;
  api::ColorU color;
  std::optional<geom::DeviceIntRect> sub_rect;  // image pixels
  api::ImageRendering image_rendering = api::ImageRendering::Auto;
  api::AlphaType alpha_type = api::AlphaType::PremultipliedAlpha;

  bool operator==(const Image& o) const {
    return key == o.key && same_bits(stretch_size, o.stretch_size) &&
           same_bits(tile_spacing, o.tile_spacing) && color == o.color && sub_rect == o.sub_rect &&
           image_rendering == o.image_rendering && alpha_type == o.alpha_type;
  }
  VX_HASH_FIELDS(key, stretch_size, tile_spacing, color, sub_rect, image_rendering, alpha_type)
};

struct YuvImage {
  // One key per plane; planes the format lacks are the key (0, 0).
  std::array<api::ImageKey, 3> yuv_key{};
  api::ColorDepth color_depth = api::ColorDepth::Color8;
  api::YuvFormat format = api::YuvFormat::NV12;
  api::YuvColorSpace color_space = api::YuvColorSpace::Rec601;
  api::ColorRange color_range = api::ColorRange::Limited;
  api::ImageRendering image_rendering = api::ImageRendering::Auto;

  constexpr bool operator==(const YuvImage&) const = default;
  void hash(Hasher& h) const {
    vx_hash_all(h, yuv_key[0], yuv_key[1], yuv_key[2], color_depth, format, color_space,
                color_range, image_rendering);
  }
};

// ---- image borders ("Interned image borders") ----

// How an image or gradient is cut into nine parts for a border.
struct NinePatchDescriptor {
  int32_t width = 0;  // of the source
  int32_t height = 0;
  geom::DeviceIntSideOffsets slice;  // in source pixels
  bool fill = false;
  api::RepeatMode repeat_horizontal = api::RepeatMode::Stretch;
  api::RepeatMode repeat_vertical = api::RepeatMode::Stretch;
  api::LayoutSideOffsets outset;
  api::LayoutSideOffsets widths;  // the border's widths

  bool operator==(const NinePatchDescriptor& o) const {
    return width == o.width && height == o.height && slice == o.slice && fill == o.fill &&
           repeat_horizontal == o.repeat_horizontal && repeat_vertical == o.repeat_vertical &&
           same_bits(outset, o.outset) && same_bits(widths, o.widths);
  }
  VX_HASH_FIELDS(width, height, slice, fill, repeat_horizontal, repeat_vertical, outset, widths)
};

struct ImageBorder {
  ImageRequest request;
  NinePatchDescriptor nine_patch;

  bool operator==(const ImageBorder&) const = default;
  VX_HASH_FIELDS(request, nine_patch)
};

// ---- normal borders ("Interned normal borders") ----

struct BorderSideAu {
  api::ColorU color;
  api::BorderStyle style = api::BorderStyle::None;

  constexpr bool operator==(const BorderSideAu&) const = default;
  VX_HASH_FIELDS(color, style)
};

// A normal border with 8-bit colours and Px60 radii.
struct NormalBorderAu {
  BorderSideAu left;
  BorderSideAu right;
  BorderSideAu top;
  BorderSideAu bottom;
  BorderRadiusAu radius;
  bool do_aa = true;

  static NormalBorderAu from(const api::NormalBorder& border);

  constexpr bool operator==(const NormalBorderAu&) const = default;
  VX_HASH_FIELDS(left, right, top, bottom, radius, do_aa)
};

struct NormalBorderPrim {
  NormalBorderAu border;
  api::LayoutSideOffsetsAu widths;

  constexpr bool operator==(const NormalBorderPrim&) const = default;
  VX_HASH_FIELDS(border, widths)
};

// ---- line decorations ("Interned line decorations") ----

// The render-task cache key of a styled line's pattern.
struct LineDecorationCacheKey {
  api::LineStyle style = api::LineStyle::Solid;
  api::LineOrientation orientation = api::LineOrientation::Horizontal;
  api::Px60 wavy_line_thickness = 0;
  api::LayoutSizeAu size;

  constexpr bool operator==(const LineDecorationCacheKey&) const = default;
  VX_HASH_FIELDS(style, orientation, wavy_line_thickness, size)
};

struct LineDecoration {
  std::optional<LineDecorationCacheKey> cache_key;  // none for a solid line
  api::ColorU color;

  constexpr bool operator==(const LineDecoration&) const = default;
  VX_HASH_FIELDS(cache_key, color)
};

// ---- backdrops ("Interned backdrops") ----

struct Backdrop {
  PictureIndex pic;  // the content behind the item
  SpatialNodeIndex spatial_node_index;
  api::LayoutRect border_rect;

  bool operator==(const Backdrop& o) const {
    return pic == o.pic && spatial_node_index == o.spatial_node_index &&
           same_bits(border_rect, o.border_rect);
  }
  VX_HASH_FIELDS(pic, spatial_node_index, border_rect)
};

// ---- interning kinds ----

using PrimitiveKey = PrimKey<SolidPrimitive>;
using ImagePrimKey = PrimKey<Image>;
using YuvImageKey = PrimKey<YuvImage>;
using ImageBorderKey = PrimKey<ImageBorder>;
using NormalBorderKey = PrimKey<NormalBorderPrim>;
using LineDecorationKey = PrimKey<LineDecoration>;
using BackdropKey = PrimKey<Backdrop>;

struct PrimitiveIntern {
  using Key = PrimitiveKey;
  using LocalData = PrimLocalData;
};
struct NormalBorderIntern {
  using Key = NormalBorderKey;
  using LocalData = PrimLocalData;
};
struct ImageBorderIntern {
  using Key = ImageBorderKey;
  using LocalData = PrimLocalData;
};
struct ImageIntern {
  using Key = ImagePrimKey;
  using LocalData = PrimLocalData;
};
struct YuvImageIntern {
  using Key = YuvImageKey;
  using LocalData = PrimLocalData;
};
struct LineDecorationIntern {
  using Key = LineDecorationKey;
  using LocalData = PrimLocalData;
};
struct BackdropIntern {
  using Key = BackdropKey;
  using LocalData = PrimLocalData;
};

using PrimitiveDataHandle = InternHandle<PrimitiveIntern>;
using NormalBorderDataHandle = InternHandle<NormalBorderIntern>;
using ImageBorderDataHandle = InternHandle<ImageBorderIntern>;
using ImageDataHandle = InternHandle<ImageIntern>;
using YuvImageDataHandle = InternHandle<YuvImageIntern>;
using LineDecorationDataHandle = InternHandle<LineDecorationIntern>;
using BackdropDataHandle = InternHandle<BackdropIntern>;

}  // namespace vexil
