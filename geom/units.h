// The engine's coordinate spaces and the geometry types named after them.
//
// Spaces: layout (content as the display list describes it), picture (a picture's local space),
// raster (where a picture is rasterised), world (the root of the spatial tree) and device (pixels
// of the render target, in f32 or i32).
#pragma once

#include "geom/point.h"
#include "geom/rect.h"
#include "geom/scale.h"
#include "geom/side_offsets.h"
#include "geom/transform.h"

namespace geom {

struct LayoutPixel {};
struct PicturePixel {};
struct RasterPixel {};
struct WorldPixel {};
struct DevicePixel {};

// f32 values typed by their space.
template <typename U>
using Point = Point2D<float, U>;
template <typename U>
using Vector = Vector2D<float, U>;
template <typename U>
using Size = Size2D<float, U>;
template <typename U>
using Rectangle = Rect<float, U>;
template <typename U>
using SideOffsets = SideOffsets2D<float, U>;
template <typename Src, typename Dst>
using SpaceTransform = Transform3D<float, Src, Dst>;

using LayoutPoint = Point<LayoutPixel>;
using LayoutVector = Vector<LayoutPixel>;
using LayoutSize = Size<LayoutPixel>;
using LayoutRect = Rectangle<LayoutPixel>;
using LayoutSideOffsets = SideOffsets<LayoutPixel>;
using LayoutPoint3D = Point3D<float, LayoutPixel>;
using LayoutVector3D = Vector3D<float, LayoutPixel>;
using LayoutTransform = SpaceTransform<LayoutPixel, LayoutPixel>;
using LayoutToWorldTransform = SpaceTransform<LayoutPixel, WorldPixel>;
using WorldToLayoutTransform = SpaceTransform<WorldPixel, LayoutPixel>;

using PicturePoint = Point<PicturePixel>;
using PictureVector = Vector<PicturePixel>;
using PictureSize = Size<PicturePixel>;
using PictureRect = Rectangle<PicturePixel>;

using RasterPoint = Point<RasterPixel>;
using RasterVector = Vector<RasterPixel>;
using RasterSize = Size<RasterPixel>;
using RasterRect = Rectangle<RasterPixel>;

using WorldPoint = Point<WorldPixel>;
using WorldVector = Vector<WorldPixel>;
using WorldSize = Size<WorldPixel>;
using WorldRect = Rectangle<WorldPixel>;
using WorldPoint3D = Point3D<float, WorldPixel>;
using WorldVector3D = Vector3D<float, WorldPixel>;

using DevicePoint = Point<DevicePixel>;
using DeviceVector = Vector<DevicePixel>;
using DeviceSize = Size<DevicePixel>;
using DeviceRect = Rectangle<DevicePixel>;
using DeviceIntPoint = Point2D<int32_t, DevicePixel>;
using DeviceIntVector = Vector2D<int32_t, DevicePixel>;
using DeviceIntSize = Size2D<int32_t, DevicePixel>;
using DeviceIntRect = Rect<int32_t, DevicePixel>;
using DeviceIntBox = Box2D<int32_t, DevicePixel>;
using DeviceIntSideOffsets = SideOffsets2D<int32_t, DevicePixel>;

// Device pixels per world (or layout) pixel.
using DevicePixelScale = Scale<float, WorldPixel, DevicePixel>;
using LayoutToWorldScale = Scale<float, LayoutPixel, WorldPixel>;

}  // namespace geom
