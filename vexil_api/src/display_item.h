// Display items: the 28 item kinds of a display list, the records and small enumerations they
// carry, and the identifiers of clips, spatial nodes and scroll frames.
//
// Every record encodes its fields in declaration order (bytewise/src/codec.h); an item is its
// one-byte tag (the index of its alternative in `DisplayItem::Value`) followed by its fields. The
// encoded widths are given next to each record; the largest item, a normal border with a hit-test
// tag, is 196 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <variant>

#include "base/debug_form.h"
#include "base/hash.h"
#include "bytewise/src/codec.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/enum_list.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/units.h"

// ---- record helpers ----

#define VX_API_FOR_EACH BYTEWISE_FOR_EACH
#define VX_API_DEBUG_FIELD(f) vx_s_.field(#f, f);

// Field-wise equality, the byte codec over the listed fields in order, and the debug form
// `Type { field: value, ... }`.
#define VX_API_RECORD(Type, ...)                     \
  bool operator==(const Type&) const = default;      \
  BYTEWISE_FIELDS(__VA_ARGS__)                       \
  void debug_fmt(::vexil::DebugOut& vx_out_) const { \
    ::vexil::DebugStruct vx_s_(vx_out_, #Type);      \
    VX_API_FOR_EACH(VX_API_DEBUG_FIELD, __VA_ARGS__) \
    vx_s_.finish();                                  \
  }

// A variant without fields: encodes as nothing and prints as its name.
#define VX_API_UNIT(Type)                                                      \
  struct Type {                                                                \
    constexpr bool operator==(const Type&) const = default;                    \
    void hash(::vexil::Hasher&) const {}                                       \
    void debug_fmt(::vexil::DebugOut& vx_out_) const { vx_out_.write(#Type); } \
  }

namespace vexil::api {

// ---- small enumerations (one byte each) ----

VX_API_ENUM(BorderStyle, None, Solid, Double, Dotted, Dashed, Hidden, Groove, Ridge, Inset, Outset)
// None and Hidden draw nothing.
constexpr bool is_hidden(BorderStyle style) {
  return style == BorderStyle::None || style == BorderStyle::Hidden;
}

VX_API_ENUM(BoxShadowClipMode, Outset, Inset)

// How an image is sampled.
VX_API_ENUM(ImageRendering, Auto, CrispEdges, Pixelated)

// Clip keeps the inside of the clip shape, ClipOut the outside.
VX_API_ENUM(ClipMode, Clip, ClipOut)

// Whether an image's colours are straight or premultiplied by alpha.
VX_API_ENUM(AlphaType, Alpha, PremultipliedAlpha)

VX_API_ENUM(ExtendMode, Clamp, Repeat)

VX_API_ENUM(LineStyle, Solid, Dotted, Dashed, Wavy)

VX_API_ENUM(LineOrientation, Vertical, Horizontal)

// How a nine-patch edge fills its segment: Stretch the tile, Repeat it, or Round (repeat a whole
// number of times). Space is drawn like Stretch.
VX_API_ENUM(RepeatMode, Stretch, Repeat, Round, Space)

VX_API_ENUM(TransformStyle, Flat, Preserve3D)

VX_API_ENUM(MixBlendMode, Normal, Multiply, Screen, Overlay, Darken, Lighten, ColorDodge, ColorBurn,
            HardLight, SoftLight, Difference, Exclusion, Hue, Saturation, Color, Luminosity)

VX_API_ENUM(YuvColorSpace, Rec601, Rec709, Rec2020)

VX_API_ENUM(ColorRange, Limited, Full)

// 0: the scroll frame takes part in scrolling at a point; 1: it does not.
VX_API_ENUM(ScrollSensitivity, ScriptAndInputEvents, Script)

// The plane layout of a YUV image (the tags of `YuvData`).
VX_API_ENUM(YuvFormat, NV12, Planar, Interleaved)
// 2, 3 and 1 planes.
constexpr int get_plane_num(YuvFormat format) {
  switch (format) {
    case YuvFormat::NV12: return 2;
    case YuvFormat::Planar: return 3;
    case YuvFormat::Interleaved: return 1;
  }
  return 0;
}

// ---- identifiers ----

// A clip node of a pipeline (by index; 0 is the pipeline's root clip) or a clip chain (by its
// id). 17 bytes: tag, u64, pipeline.
struct ClipId {
  enum Kind : uint8_t { Clip = 0, ClipChain = 1 };
  static constexpr uint64_t kInvalidIndex = UINT64_MAX;

  Kind kind = Clip;
  uint64_t index = kInvalidIndex;  // clip node index or clip-chain id
  PipelineId pipeline;

  static constexpr ClipId clip(uint64_t index, PipelineId pipeline) {
    return {Clip, index, pipeline};
  }
  static constexpr ClipId clip_chain(uint64_t id, PipelineId pipeline) {
    return {ClipChain, id, pipeline};
  }
  static constexpr ClipId root(PipelineId pipeline) { return clip(0, pipeline); }
  // The default value: clip node 2^64 − 1 of pipeline (0, 0).
  static constexpr ClipId invalid() { return {}; }

  constexpr PipelineId pipeline_id() const { return pipeline; }
  constexpr bool is_root() const { return kind == Clip && index == 0; }
  // False only for a clip node with the invalid index, whatever its pipeline.
  constexpr bool is_valid() const { return !(kind == Clip && index == kInvalidIndex); }

  constexpr bool operator==(const ClipId&) const = default;
  VX_HASH_FIELDS(kind, index, pipeline)
  BYTEWISE_FIELDS(kind, index, pipeline)
  void debug_fmt(vexil::DebugOut& out) const;
};
BYTEWISE_ENUM_NAMED(ClipId::Kind, "ClipId", 1)

// A spatial node of a pipeline: index 0 is its root reference frame, 1 its root scroll node.
// 16 bytes.
struct SpatialId {
  uint64_t index = 0;
  PipelineId pipeline;

  static constexpr SpatialId new_(uint64_t index, PipelineId pipeline) { return {index, pipeline}; }
  static constexpr SpatialId root_reference_frame(PipelineId pipeline) { return {0, pipeline}; }
  static constexpr SpatialId root_scroll_node(PipelineId pipeline) { return {1, pipeline}; }

  constexpr bool is_root_reference_frame() const { return index == 0; }
  constexpr bool is_root_scroll_node() const { return index == 1; }
  constexpr PipelineId pipeline_id() const { return pipeline; }

  constexpr bool operator==(const SpatialId&) const = default;
  VX_HASH_FIELDS(index, pipeline)
  BYTEWISE_FIELDS(index, pipeline)
  void debug_fmt(vexil::DebugOut& out) const;
};

// A scroll frame named by the client; id 0 is a pipeline's root scroll frame. 16 bytes.
struct ExternalScrollId {
  uint64_t id = 0;
  PipelineId pipeline;

  constexpr PipelineId pipeline_id() const { return pipeline; }
  constexpr bool is_root() const { return id == 0; }

  constexpr bool operator==(const ExternalScrollId&) const = default;
  VX_HASH_FIELDS(id, pipeline)
  BYTEWISE_FIELDS(id, pipeline)
  void debug_fmt(vexil::DebugOut& out) const;
};

// The id that a clip-chain item gives its chain and by which a `ClipId::ClipChain` names it.
// 16 bytes.
struct ApiClipChainId {
  uint64_t id = 0;
  PipelineId pipeline;

  constexpr bool operator==(const ApiClipChainId&) const = default;
  VX_HASH_FIELDS(id, pipeline)
  BYTEWISE_FIELDS(id, pipeline)
  void debug_fmt(vexil::DebugOut& out) const;
};

// The space and clip that a non-drawing item lives in. 33 bytes.
struct SpaceAndClip {
  SpatialId spatial_id;
  ClipId clip_id;

  VX_HASH_FIELDS(spatial_id, clip_id)
  VX_API_RECORD(SpaceAndClip, spatial_id, clip_id)
};

// ---- common item properties ----

// A client's tag for hit testing: a u64 and a u16. 10 bytes.
struct HitTestTag {
  uint64_t tag = 0;
  uint16_t sub_tag = 0;

  VX_HASH_FIELDS(tag, sub_tag)
  VX_API_RECORD(HitTestTag, tag, sub_tag)
};

// One byte of flag bits; the default has the back face visible.
struct PrimitiveFlags {
  static constexpr uint8_t IS_BACKFACE_VISIBLE = 1u << 0;
  static constexpr uint8_t IS_SCROLLBAR_CONTAINER = 1u << 1;
  static constexpr uint8_t PREFER_COMPOSITOR_SURFACE = 1u << 3;

  uint8_t bits = IS_BACKFACE_VISIBLE;

  constexpr bool contains(uint8_t flags) const { return (bits & flags) == flags; }

  constexpr bool operator==(const PrimitiveFlags&) const = default;
  VX_HASH_FIELDS(bits)
  BYTEWISE_FIELDS(bits)
  void debug_fmt(vexil::DebugOut& out) const;
};

// The first fields of every drawable item. 51 bytes, 61 with a hit-test tag. For the items
// without bounds of their own (rectangles, clears, hit-test areas, backdrop filters) the clip
// rectangle is also the item's rectangle.
struct CommonItemProperties {
  LayoutRect clip_rect;
  ClipId clip_id;
  SpatialId spatial_id;
  std::optional<HitTestTag> hit_test_tag;  // present: the item takes part in hit testing
  PrimitiveFlags flags;

  VX_HASH_FIELDS(clip_rect, clip_id, spatial_id, hit_test_tag, flags)
  VX_API_RECORD(CommonItemProperties, clip_rect, clip_id, spatial_id, hit_test_tag, flags)
};

// ---- value records ----

// The four corner radii, each (width, height). 32 bytes.
struct BorderRadius {
  LayoutSize top_left;
  LayoutSize top_right;
  LayoutSize bottom_left;
  LayoutSize bottom_right;

  static constexpr BorderRadius zero() { return {}; }
  static constexpr BorderRadius uniform(float r) { return uniform_size(LayoutSize{r, r}); }
  static constexpr BorderRadius uniform_size(LayoutSize s) { return {s, s, s, s}; }

  // r when all eight components equal the width of `top_left` (so a NaN anywhere gives nothing).
  std::optional<float> is_uniform() const;
  // Whether every corner has a width or a height of 0; a NaN counts as non-zero.
  bool is_zero() const;

  VX_HASH_FIELDS(top_left, top_right, bottom_left, bottom_right)
  VX_API_RECORD(BorderRadius, top_left, top_right, bottom_left, bottom_right)
};

// 17 bytes.
struct BorderSide {
  ColorF color;
  BorderStyle style = BorderStyle::None;

  VX_HASH_FIELDS(color, style)
  VX_API_RECORD(BorderSide, color, style)
};

// 101 bytes.
struct NormalBorder {
  BorderSide left;
  BorderSide right;
  BorderSide top;
  BorderSide bottom;
  BorderRadius radius;
  bool do_aa = true;  // anti-alias the edges

  VX_API_RECORD(NormalBorder, left, right, top, bottom, radius, do_aa)
};

// Start and end point in the item's space. 17 bytes.
struct LinearGradient {
  LayoutPoint start_point;
  LayoutPoint end_point;
  ExtendMode extend_mode = ExtendMode::Clamp;

  VX_HASH_FIELDS(start_point, end_point, extend_mode)
  VX_API_RECORD(LinearGradient, start_point, end_point, extend_mode)
};

// 25 bytes.
struct RadialGradient {
  LayoutPoint center;
  LayoutSize radius;
  float start_offset = 0;
  float end_offset = 0;
  ExtendMode extend_mode = ExtendMode::Clamp;

  VX_HASH_FIELDS(center, radius, start_offset, end_offset, extend_mode)
  VX_API_RECORD(RadialGradient, center, radius, start_offset, end_offset, extend_mode)
};

// One element of a gradient's stop array. 20 bytes.
struct GradientStop {
  float offset = 0;
  ColorF color;

  VX_HASH_FIELDS(offset, color)
  VX_API_RECORD(GradientStop, offset, color)
};

// 28 bytes.
struct Shadow {
  LayoutVector offset;
  ColorF color;
  float blur_radius = 0;

  VX_HASH_FIELDS(offset, color, blur_radius)
  VX_API_RECORD(Shadow, offset, color, blur_radius)
};

// One element of a clip's region array. 49 bytes.
struct ComplexClipRegion {
  LayoutRect rect;
  BorderRadius radii;
  ClipMode mode = ClipMode::Clip;

  static constexpr ComplexClipRegion new_(LayoutRect rect, BorderRadius radii, ClipMode mode) {
    return {rect, radii, mode};
  }

  VX_HASH_FIELDS(rect, radii, mode)
  VX_API_RECORD(ComplexClipRegion, rect, radii, mode)
};

// An image whose alpha masks a clip. 25 bytes.
struct ClipImageMask {
  ImageKey image;
  LayoutRect rect;
  bool repeat = false;

  VX_HASH_FIELDS(image, rect, repeat)
  VX_API_RECORD(ClipImageMask, image, rect, repeat)
};

// 8 bytes.
struct StickyOffsetRange {
  float min = 0;
  float max = 0;

  VX_HASH_FIELDS(min, max)
  VX_API_RECORD(StickyOffsetRange, min, max)
};

// The margins of a sticky frame, each absent when that side does not stick. 4 to 20 bytes.
struct StickyMargins {
  std::optional<float> top;
  std::optional<float> right;
  std::optional<float> bottom;
  std::optional<float> left;

  VX_API_RECORD(StickyMargins, top, right, bottom, left)
};

// 5 bytes.
struct GlyphRenderOptions {
  FontRenderMode render_mode = FontRenderMode::Subpixel;
  uint32_t flags = 0;  // font instance flags

  VX_HASH_FIELDS(render_mode, flags)
  VX_API_RECORD(GlyphRenderOptions, render_mode, flags)
};

// ---- tagged unions ----

// The image or gradient that a nine-patch border cuts into nine parts: 9, 18 or 26 bytes.
using NinePatchBorderSource = std::variant<ImageKey, LinearGradient, RadialGradient>;
BYTEWISE_UNION(NinePatchBorderSource, 2)

// 52, 61 or 69 bytes.
struct NinePatchBorder {
  NinePatchBorderSource source;
  int32_t width = 0;
  int32_t height = 0;
  DeviceIntSideOffsets slice;  // in source pixels
  bool fill = false;
  RepeatMode repeat_horizontal = RepeatMode::Stretch;
  RepeatMode repeat_vertical = RepeatMode::Stretch;
  LayoutSideOffsets outset;

  VX_API_RECORD(NinePatchBorder, source, width, height, slice, fill, repeat_horizontal,
                repeat_vertical, outset)
};

// Tag 0 a normal border, tag 1 a nine-patch border.
using BorderDetails = std::variant<NormalBorder, NinePatchBorder>;
BYTEWISE_UNION(BorderDetails, 1)

// The image keys of a YUV image, one per plane in plane order: 9, 17 or 25 bytes.
struct YuvData {
  struct NV12 {
    ImageKey y, uv;
    VX_API_RECORD(NV12, y, uv)
  };
  struct Planar {
    ImageKey y, u, v;
    VX_API_RECORD(Planar, y, u, v)
  };
  struct Interleaved {
    ImageKey yuv;
    VX_API_RECORD(Interleaved, yuv)
  };
  using Value = std::variant<NV12, Planar, Interleaved>;
  Value value;

  YuvFormat get_format() const { return static_cast<YuvFormat>(value.index()); }

  bool operator==(const YuvData&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(YuvData::Value, "YuvData", 2)

// 1, 2 or 18 bytes.
struct ReferenceFrameKind {
  VX_API_UNIT(Transform);
  // A frame positioned relative to a scroll frame.
  struct ScrollRelative {
    std::optional<ExternalScrollId> scroll_id;
    VX_API_RECORD(ScrollRelative, scroll_id)
  };
  using Value = std::variant<Transform, ScrollRelative>;
  Value value;

  bool operator==(const ReferenceFrameKind&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(ReferenceFrameKind::Value, "ReferenceFrameKind", 1)

// Where a stacking context rasterises: in its local space at a scale, or in screen space. 1 or
// 5 bytes.
struct RasterSpace {
  // No member initialiser: the first alternative must be default-constructible while the
  // enclosing record is still incomplete.
  struct Local {
    float scale;
    VX_API_RECORD(Local, scale)
  };
  VX_API_UNIT(Screen);
  using Value = std::variant<Local, Screen>;
  Value value;

  static RasterSpace local(float scale) { return {Local{scale}}; }
  static RasterSpace screen() { return {Screen{}}; }
  std::optional<float> local_scale() const {
    if (const Local* l = std::get_if<Local>(&value)) return l->scale;
    return std::nullopt;
  }

  bool operator==(const RasterSpace&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(RasterSpace::Value, "RasterSpace", 1)

// A value that is either given outright (tag 0) or animated by a property binding (tag 1), with
// the value to use while the binding has none. Tag, [binding id,] value.
template <typename T>
struct PropertyBinding {
  enum class Kind : uint8_t { Value = 0, Binding = 1 };

  Kind kind = Kind::Value;
  PropertyBindingId id;  // meaningful for Binding only
  T value{};             // the value, or a binding's fallback

  static PropertyBinding plain(T value) { return {Kind::Value, {}, value}; }
  static PropertyBinding binding(PropertyBindingId id, T fallback) {
    return {Kind::Binding, id, fallback};
  }
  bool is_binding() const { return kind == Kind::Binding; }

  bool operator==(const PropertyBinding& o) const {
    return kind == o.kind && value == o.value && (kind == Kind::Value || id == o.id);
  }
  void hash(vexil::Hasher& h) const requires requires(vexil::Hasher& hh, const T& t) {
    vexil::vx_hash(hh, t);
  }
  {
    vexil::vx_hash(h, kind);
    if (is_binding()) vexil::vx_hash(h, id);
    vexil::vx_hash(h, value);
  }
  void debug_fmt(vexil::DebugOut& out) const {
    switch (kind) {
      case Kind::Value: vexil::DebugTuple(out, "Value").field(value).finish(); return;
      case Kind::Binding: vexil::DebugTuple(out, "Binding").field(id).field(value).finish(); return;
    }
    // A kind byte out of range (from a host): shown as the raw record.
    vexil::DebugStruct(out, "PropertyBinding")
        .field("kind", static_cast<unsigned>(kind))
        .field("id", id)
        .field("value", value)
        .finish();
  }
};

// ---- display items ----

struct DisplayItem {
  // Drawable items begin with the common properties.
  struct Rectangle {
    CommonItemProperties common;
    ColorF color;
    VX_API_RECORD(Rectangle, common, color)
  };
  struct ClearRect {
    CommonItemProperties common;
    VX_API_RECORD(ClearRect, common)
  };
  struct HitTestArea {
    CommonItemProperties common;
    VX_API_RECORD(HitTestArea, common)
  };
  // Followed by its glyphs.
  struct Text {
    CommonItemProperties common;
    LayoutRect bounds;
    ColorF color;
    FontInstanceKey font_key;
    std::optional<GlyphRenderOptions> glyph_options;
    VX_API_RECORD(Text, common, bounds, color, font_key, glyph_options)
  };
  struct LineDecoration {
    CommonItemProperties common;
    LayoutRect area;
    LineOrientation orientation = LineOrientation::Horizontal;
    float wavy_line_thickness = 0;
    ColorF color;
    LineStyle style = LineStyle::Solid;
    VX_API_RECORD(LineDecoration, common, area, orientation, wavy_line_thickness, color, style)
  };
  struct Border {
    CommonItemProperties common;
    LayoutRect bounds;
    LayoutSideOffsets widths;
    BorderDetails details;
    VX_API_RECORD(Border, common, bounds, widths, details)
  };
  struct BoxShadow {
    CommonItemProperties common;
    LayoutRect box_bounds;
    LayoutVector offset;
    ColorF color;
    float blur_radius = 0;
    float spread_radius = 0;
    BorderRadius border_radius;
    BoxShadowClipMode clip_mode = BoxShadowClipMode::Outset;
    VX_API_RECORD(BoxShadow, common, box_bounds, offset, color, blur_radius, spread_radius,
                  border_radius, clip_mode)
  };
  // Opens a shadow that PopAllShadows closes.
  struct PushShadow {
    SpaceAndClip space_and_clip;
    Shadow shadow;
    bool inflate_picture = false;
    VX_API_RECORD(PushShadow, space_and_clip, shadow, inflate_picture)
  };
  // Tile size and spacing come before the gradient here, after it in a radial gradient.
  struct Gradient {
    CommonItemProperties common;
    LayoutRect bounds;
    LayoutSize tile_size;
    LayoutSize tile_spacing;
    LinearGradient gradient;
    VX_API_RECORD(Gradient, common, bounds, tile_size, tile_spacing, gradient)
  };
  struct RadialGradient {
    CommonItemProperties common;
    LayoutRect bounds;
    api::RadialGradient gradient;
    LayoutSize tile_size;
    LayoutSize tile_spacing;
    VX_API_RECORD(RadialGradient, common, bounds, gradient, tile_size, tile_spacing)
  };
  struct Image {
    CommonItemProperties common;
    LayoutRect bounds;
    ImageKey image_key;
    ImageRendering image_rendering = ImageRendering::Auto;
    AlphaType alpha_type = AlphaType::PremultipliedAlpha;
    ColorF color;
    VX_API_RECORD(Image, common, bounds, image_key, image_rendering, alpha_type, color)
  };
  struct RepeatingImage {
    CommonItemProperties common;
    LayoutRect bounds;
    LayoutSize stretch_size;
    LayoutSize tile_spacing;
    ImageKey image_key;
    ImageRendering image_rendering = ImageRendering::Auto;
    AlphaType alpha_type = AlphaType::PremultipliedAlpha;
    ColorF color;
    VX_API_RECORD(RepeatingImage, common, bounds, stretch_size, tile_spacing, image_key,
                  image_rendering, alpha_type, color)
  };
  struct YuvImage {
    CommonItemProperties common;
    LayoutRect bounds;
    YuvData yuv_data;
    ColorDepth color_depth = ColorDepth::Color8;
    YuvColorSpace color_space = YuvColorSpace::Rec601;
    ColorRange color_range = ColorRange::Limited;
    ImageRendering image_rendering = ImageRendering::Auto;
    VX_API_RECORD(YuvImage, common, bounds, yuv_data, color_depth, color_space, color_range,
                  image_rendering)
  };
  struct BackdropFilter {
    CommonItemProperties common;
    VX_API_RECORD(BackdropFilter, common)
  };

  // Definitions: each names a new clip or spatial node. Clip and ScrollFrame are followed by
  // their complex clip regions, ClipChain by its clip ids.
  struct Clip {
    ClipId id;
    SpaceAndClip parent_space_and_clip;
    LayoutRect clip_rect;
    std::optional<ClipImageMask> image_mask;
    VX_API_RECORD(Clip, id, parent_space_and_clip, clip_rect, image_mask)
  };
  struct ClipChain {
    ApiClipChainId id;
    std::optional<ApiClipChainId> parent;
    VX_API_RECORD(ClipChain, id, parent)
  };
  struct ScrollFrame {
    ClipId clip_id;             // the scroll frame's new clip
    SpatialId scroll_frame_id;  // its new spatial node
    LayoutRect content_rect;
    LayoutRect clip_rect;
    SpaceAndClip parent_space_and_clip;
    std::optional<ExternalScrollId> external_id;
    std::optional<ClipImageMask> image_mask;
    ScrollSensitivity scroll_sensitivity = ScrollSensitivity::ScriptAndInputEvents;
    LayoutVector external_scroll_offset;
    VX_API_RECORD(ScrollFrame, clip_id, scroll_frame_id, content_rect, clip_rect,
                  parent_space_and_clip, external_id, image_mask, scroll_sensitivity,
                  external_scroll_offset)
  };
  struct StickyFrame {
    SpatialId id;
    SpatialId parent_spatial_id;
    LayoutRect bounds;
    StickyMargins margins;
    StickyOffsetRange vertical_offset_bounds;
    StickyOffsetRange horizontal_offset_bounds;
    LayoutVector previously_applied_offset;
    VX_API_RECORD(StickyFrame, id, parent_spatial_id, bounds, margins, vertical_offset_bounds,
                  horizontal_offset_bounds, previously_applied_offset)
  };
  struct NestedPipeline {
    LayoutRect bounds;     // places the nested reference frame, sizes its root scroll frame
    LayoutRect clip_rect;  // becomes the nested pipeline's root clip
    SpaceAndClip space_and_clip;
    PipelineId pipeline_id;
    bool ignore_missing_pipeline = false;
    VX_API_RECORD(NestedPipeline, bounds, clip_rect, space_and_clip, pipeline_id,
                  ignore_missing_pipeline)
  };

  // Nesting: PushReferenceFrame and PushStackingContext open a level that PopReferenceFrame and
  // PopStackingContext close.
  struct PushReferenceFrame {
    LayoutPoint origin;
    SpatialId parent_spatial_id;
    ReferenceFrameKind kind;
    TransformStyle transform_style = TransformStyle::Flat;
    PropertyBinding<LayoutTransform> transform;
    SpatialId id;  // the new frame
    VX_API_RECORD(PushReferenceFrame, origin, parent_spatial_id, kind, transform_style, transform,
                  id)
  };
  struct PushStackingContext {
    LayoutPoint origin;
    SpatialId spatial_id;
    PrimitiveFlags prim_flags;
    TransformStyle transform_style = TransformStyle::Flat;
    MixBlendMode mix_blend_mode = MixBlendMode::Normal;
    std::optional<ClipId> clip_id;
    RasterSpace raster_space;
    bool spare_flag = false;  // carried with the item, not read by scene building
    bool backdrop_root = false;
    VX_API_RECORD(PushStackingContext, origin, spatial_id, prim_flags, transform_style,
                  mix_blend_mode, clip_id, raster_space, spare_flag, backdrop_root)
  };

  // State items: only their auxiliary arrays, which apply to the next item that is not one.
  VX_API_UNIT(SetGradientStops);
  VX_API_UNIT(SetFilterOps);
  VX_API_UNIT(SetFilterData);  // five arrays: the function types, then red, green, blue, alpha
  VX_API_UNIT(SetFilterPrimitives);
  VX_API_UNIT(PopReferenceFrame);
  VX_API_UNIT(PopStackingContext);
  VX_API_UNIT(PopAllShadows);

  // Alternatives in tag order, 0 to 27.
  using Value = std::variant<Rectangle, ClearRect, HitTestArea, Text, LineDecoration, Border,
                             BoxShadow, PushShadow, Gradient, RadialGradient, Image, RepeatingImage,
                             YuvImage, BackdropFilter, Clip, ClipChain, ScrollFrame, StickyFrame,
                             NestedPipeline, PushReferenceFrame, PushStackingContext,
                             SetGradientStops, SetFilterOps, SetFilterData, SetFilterPrimitives,
                             PopReferenceFrame, PopStackingContext, PopAllShadows>;
  Value value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
  // "Rectangle", "PushStackingContext", ...: the name of the item's kind.
  const char* kind_name() const;

  bool operator==(const DisplayItem&) const = default;
  BYTEWISE_FIELDS(value)
  // `Rectangle { common: ..., color: ... }`; the kind's name alone for items without fields.
  void debug_fmt(vexil::DebugOut& out) const;
};
BYTEWISE_UNION_NAMED(DisplayItem::Value, "DisplayItem", 27)

}  // namespace vexil::api

namespace bytewise {

template <typename T>
struct Codec<vexil::api::PropertyBinding<T>> {
  using B = vexil::api::PropertyBinding<T>;
  static constexpr size_t kMaxSize =
      1 + max_size_of<vexil::api::PropertyBindingId> + max_size_of<T>;
  BYTEWISE_INLINE static uint8_t* encode(const B& b, uint8_t* out) {
    *out++ = static_cast<uint8_t>(b.kind);
    if (b.is_binding()) out = Codec<vexil::api::PropertyBindingId>::encode(b.id, out);
    return Codec<T>::encode(b.value, out);
  }
  BYTEWISE_INLINE static const uint8_t* decode(B& b, const uint8_t* in) {
    b.kind = static_cast<typename B::Kind>(read_tag(in, 1, "PropertyBinding"));
    ++in;
    if (b.is_binding())
      in = Codec<vexil::api::PropertyBindingId>::decode(b.id, in);
    else
      b.id = {};
    return Codec<T>::decode(b.value, in);
  }
};

}  // namespace bytewise

namespace vexil::api {

static_assert(bytewise::max_size_of<ClipId> == 17);
static_assert(bytewise::max_size_of<SpaceAndClip> == 33);
static_assert(bytewise::max_size_of<CommonItemProperties> == 61);
static_assert(bytewise::max_size_of<ComplexClipRegion> == 49);
static_assert(bytewise::max_size_of<GradientStop> == 20);
static_assert(bytewise::max_size_of<NormalBorder> == 101);
static_assert(bytewise::max_size_of<NinePatchBorder> == 69);
static_assert(bytewise::max_size_of<DisplayItem> == bytewise::kDisplayItemMaxSize);
// Stop arrays are written with one copy.
static_assert(bytewise::plain_layout<GradientStop>);

}  // namespace vexil::api
