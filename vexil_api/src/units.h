// Coordinate spaces of the API and the engine, layout geometry in sixtieths of a pixel (`Px60`),
// and the byte codec of the geometry types.
//
// The space tags and typed aliases are geom's (geom/units.h); this header brings them into
// `vexil::api` so that API code names them without a prefix.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "bytewise/src/codec.h"
#include "geom/units.h"

namespace vexil::api {

using geom::DevicePixel;
using geom::LayoutPixel;
using geom::PicturePixel;
using geom::RasterPixel;
using geom::WorldPixel;

using geom::LayoutPoint;
using geom::LayoutPoint3D;
using geom::LayoutRect;
using geom::LayoutSideOffsets;
using geom::LayoutSize;
using geom::LayoutToWorldTransform;
using geom::LayoutTransform;
using geom::LayoutVector;
using geom::LayoutVector3D;
using geom::WorldToLayoutTransform;
using LayoutVector2D = geom::LayoutVector;

using geom::PicturePoint;
using geom::PictureRect;
using geom::PictureSize;
using geom::PictureVector;

using geom::RasterPoint;
using geom::RasterRect;
using geom::RasterSize;
using geom::RasterVector;

using geom::WorldPoint;
using geom::WorldPoint3D;
using geom::WorldRect;
using geom::WorldSize;
using geom::WorldVector;
using geom::WorldVector3D;

using geom::DeviceIntBox;
using geom::DeviceIntPoint;
using geom::DeviceIntRect;
using geom::DeviceIntSideOffsets;
using geom::DeviceIntSize;
using geom::DeviceIntVector;
using geom::DevicePixelScale;
using geom::DevicePoint;
using geom::DeviceRect;
using geom::DeviceSize;
using geom::DeviceVector;
using geom::LayoutToWorldScale;

// A signed count of sixtieths of a pixel. Interned keys keep lengths in it so that they compare
// and hash exactly.
using Px60 = int32_t;
inline constexpr float kPx60PerPixel = 60.0f;
// The largest magnitude a Px60 value takes.
inline constexpr double kMaxPx60 = 1073741823.0;  // 2^30 - 1
// Pixel clamps before scaling: a layout coordinate, and a layout size (upper bound only).
inline constexpr float kMaxLayoutCoordinate = 1000000.0f;
inline constexpr float kMaxLayoutSize = 2000000.0f;

using LayoutPointAu = geom::Point2D<Px60, LayoutPixel>;
using LayoutSizeAu = geom::Size2D<Px60, LayoutPixel>;
using LayoutSideOffsetsAu = geom::SideOffsets2D<Px60, LayoutPixel>;

// One pixel value (already clamped in pixels) to Px60: × 60 in f32, rounded half away from zero,
// widened to f64 and clamped to ±(2^30 − 1); NaN meets the clamp as its upper bound.
inline Px60 px_to_px60(float px) {
  double v = static_cast<double>(std::round(px * kPx60PerPixel));
  if (!(v <= kMaxPx60)) v = kMaxPx60;  // also NaN
  if (v < -kMaxPx60) v = -kMaxPx60;
  return static_cast<Px60>(v);
}
inline float px60_to_px(Px60 v) { return static_cast<float>(v) / kPx60PerPixel; }

// Layout geometry to and from Px60. Points are first clamped to ±1,000,000 px and sizes to at most
// 2,000,000 px (side offsets are not); a NaN component meets each clamp as its upper bound.
struct AuHelpers {
  static LayoutPointAu to_au(const LayoutPoint& p) {
    return {px_to_px60(clamp_coordinate(p.x)), px_to_px60(clamp_coordinate(p.y))};
  }
  static LayoutSizeAu to_au(const LayoutSize& s) {
    return {px_to_px60(clamp_size(s.width)), px_to_px60(clamp_size(s.height))};
  }
  static LayoutSideOffsetsAu to_au(const LayoutSideOffsets& o) {
    return {px_to_px60(o.top), px_to_px60(o.right), px_to_px60(o.bottom), px_to_px60(o.left)};
  }
  static LayoutPoint from_au(const LayoutPointAu& p) { return {px60_to_px(p.x), px60_to_px(p.y)}; }
  static LayoutSize from_au(const LayoutSizeAu& s) {
    return {px60_to_px(s.width), px60_to_px(s.height)};
  }
  static LayoutSideOffsets from_au(const LayoutSideOffsetsAu& o) {
    return {px60_to_px(o.top), px60_to_px(o.right), px60_to_px(o.bottom), px60_to_px(o.left)};
  }

 private:
  static float clamp_coordinate(float v) {
    if (!(v <= kMaxLayoutCoordinate)) return kMaxLayoutCoordinate;  // also NaN
    return v < -kMaxLayoutCoordinate ? -kMaxLayoutCoordinate : v;
  }
  static float clamp_size(float v) { return v <= kMaxLayoutSize ? v : kMaxLayoutSize; }
};

}  // namespace vexil::api

// Byte codec of the geometry types: two values for points, vectors and sizes; origin then size for
// rectangles; top, right, bottom, left for side offsets; the sixteen entries row by row for
// transforms. Each is laid out in memory in exactly that order, so each is copied whole.
namespace bytewise {

template <geom::Scalar T, typename U>
struct Codec<geom::Point2D<T, U>> : PlainCodec<geom::Point2D<T, U>> {
  using P = geom::Point2D<T, U>;
  static_assert(sizeof(P) == 2 * sizeof(T) && offsetof(P, y) == sizeof(T));
};

template <geom::Scalar T, typename U>
struct Codec<geom::Vector2D<T, U>> : PlainCodec<geom::Vector2D<T, U>> {
  using V = geom::Vector2D<T, U>;
  static_assert(sizeof(V) == 2 * sizeof(T) && offsetof(V, y) == sizeof(T));
};

template <geom::Scalar T, typename U>
struct Codec<geom::Size2D<T, U>> : PlainCodec<geom::Size2D<T, U>> {
  using S = geom::Size2D<T, U>;
  static_assert(sizeof(S) == 2 * sizeof(T) && offsetof(S, height) == sizeof(T));
};

template <geom::Scalar T, typename U>
struct Codec<geom::Rect<T, U>> : PlainCodec<geom::Rect<T, U>> {
  using R = geom::Rect<T, U>;
  static_assert(sizeof(R) == 4 * sizeof(T) && offsetof(R, size) == 2 * sizeof(T));
};

template <geom::Scalar T, typename U>
struct Codec<geom::SideOffsets2D<T, U>> : PlainCodec<geom::SideOffsets2D<T, U>> {
  using S = geom::SideOffsets2D<T, U>;
  static_assert(sizeof(S) == 4 * sizeof(T) && offsetof(S, right) == sizeof(T) &&
                offsetof(S, bottom) == 2 * sizeof(T) && offsetof(S, left) == 3 * sizeof(T));
};

template <std::floating_point T, typename Src, typename Dst>
struct Codec<geom::Transform3D<T, Src, Dst>> : PlainCodec<geom::Transform3D<T, Src, Dst>> {
  using M = geom::Transform3D<T, Src, Dst>;
  static_assert(sizeof(M) == 16 * sizeof(T) && offsetof(M, m12) == sizeof(T) &&
                offsetof(M, m21) == 4 * sizeof(T) && offsetof(M, m44) == 15 * sizeof(T));
};

}  // namespace bytewise
