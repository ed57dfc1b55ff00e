// Records that the frame hands to the shaders, laid out bit for bit as the shaders read them.
//
// The transform palette is the frame's table of 4×4 transforms, uploaded as the transform-palette
// texture: one entry per spatial node with the node's transform to the root, plus entries
// appended on demand for transforms between two nodes. Primitives name an entry by a
// `TransformId`, which also tells the shaders whether the transform keeps rectangles
// axis-aligned.
//
// Per drawn primitive batching fills a `PrimitiveHeader`, split into a float and an integer half
// that the renderer uploads into two data textures; per instance it fills the 16-byte
// `PrimitiveInstanceData` of the brush, text-run and split-composite shaders, or the instance
// record of a cache-target, clip or composite shader. An `ImageSource` is the pair (or six) of
// GPU-cache blocks that say where an image lives in a texture.
#pragma once

#include "base/hash.h"
#include "geom/transform.h"
#include "geom/units.h"
#include "vexil/src/gpu_cache_address.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/color.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {

struct ClipScrollTree;
class GpuDataRequest;

// One palette entry: the matrix and its inverse, 32 floats, each in the order m11, m12, m13, m14,
// m21, …, m44. Shaders read it as `Transform` { `m`, `inv_m` }, eight texels.
struct TransformData {
  geom::Transform3D<float> transform;
  geom::Transform3D<float> inv_transform;

  bool operator==(const TransformData&) const = default;
};
static_assert(sizeof(TransformData) == 32 * sizeof(float));

// Texels per palette entry.
inline constexpr uint32_t VECS_PER_TRANSFORM = 8;

// Entry index in the low 24 bits, transform kind from bit 24 up.
struct TransformId {
  uint32_t value = 0;

  static constexpr uint32_t kIndexMask = 0x00ffffff;
  static constexpr uint32_t kKindShift = 24;

  static constexpr TransformId identity() { return TransformId{0}; }
  static constexpr TransformId new_(uint32_t index, TransformKind kind) {
    return TransformId{index | (static_cast<uint32_t>(kind) << kKindShift)};
  }
  constexpr uint32_t index() const { return value & kIndexMask; }
  constexpr bool is_axis_aligned() const { return (value >> kKindShift) == 0; }

  constexpr bool operator==(const TransformId&) const = default;
};

// Complex when the matrix has perspective in x or y (m14 or m24 non-zero), or when two entries of
// its upper-left 2×2 that share a row or a column both exceed 2^-12 in magnitude (a rotation or a
// skew); axis-aligned otherwise, which keeps scales, translations and quarter turns.
TransformKind transform_kind_of(const geom::Transform3D<float>& m);

// Stores `transform` with its inverse (the identity when it is singular) and its kind: over the
// entry at `index` when one is given (fatal when it lies outside the lists), appended otherwise.
// Returns the entry's index.
uint32_t register_transform(std::vector<TransformKind>& metadata,
                            std::vector<TransformData>& transforms, std::optional<uint32_t> index,
                            const geom::Transform3D<float>& transform);

struct TransformPalette {
  // Only this list goes into the frame.
  std::vector<TransformData> transforms;
  // The kind of each entry, parallel to `transforms`.
  std::vector<TransformKind> metadata;
  // Entries appended this frame for transforms between two nodes, by (from, to).
  HashMap<std::pair<SpatialNodeIndex, SpatialNodeIndex>, uint32_t> map;
  // The entry of the root node's own world transform. Entry 0 is always the identity (the
  // `TransformId::identity` that tasks drawn in their own space use), so while the root has an
  // offset into the world (the document's pan) its transform is an entry appended after the
  // nodes' ones.
  uint32_t root_index = 0;

  // One identity entry per spatial node.
  explicit TransformPalette(size_t count);

  // Stores the world transform of the node at `index` in its entry (the root's as `root_index`).
  void set_transform(SpatialNodeIndex index, const geom::Transform3D<float>& transform);

  // The entry for mapping `from_index`'s space into `to_index`'s: the node's world transform when
  // `to_index` is the root (surfaces rasterised at the root draw in world space), the identity
  // when the two are equal, otherwise an entry appended once per pair from the spatial tree's
  // relative transform.
  TransformId get_id(SpatialNodeIndex from_index, SpatialNodeIndex to_index,
                     const ClipScrollTree& tree);
};

// The palette of a frame: for each node of the (updated) tree, its content transform into the
// world.
TransformPalette build_transform_palette(const ClipScrollTree& tree);

// ---------------------------------------------------------------------------------------------
// Addresses inside shader records.

// A render task as the shaders address it: its index in the frame's render-task graph.
struct RenderTaskAddress {
  uint16_t value = 0;

  constexpr bool operator==(const RenderTaskAddress&) const = default;
};

// The clip-mask address of a primitive drawn without a mask; the shaders read any address from
// this one up as "no mask".
inline constexpr RenderTaskAddress CLIP_TASK_EMPTY{0x7fff};

// The address of the task at `index` of its frame's graph, when the records can hold it: the
// picture and clip fields of the brush and glyph instances have 15 bits, whose top value means
// "no mask", so every address stays below `CLIP_TASK_EMPTY`. None past that: whatever names such
// a task is refused rather than written with a cut index.
inline constexpr std::optional<RenderTaskAddress> render_task_address(uint32_t index) {
  if (index >= CLIP_TASK_EMPTY.value) return std::nullopt;
  return RenderTaskAddress{static_cast<uint16_t>(index)};
}

// The segment index of an instance that draws the primitive's whole local rect.
inline constexpr uint16_t INVALID_SEGMENT_INDEX = 0xffff;

// ---------------------------------------------------------------------------------------------
// Primitive headers.

// The index of a header in the frame's two header lists.
struct PrimitiveHeaderIndex {
  int32_t value = 0;

  constexpr bool operator==(const PrimitiveHeaderIndex&) const = default;
};

// Texels per header in each of the two header textures.
inline constexpr uint32_t VECS_PER_PRIM_HEADER_F = 2;
inline constexpr uint32_t VECS_PER_PRIM_HEADER_I = 2;

// Four values per header whose meaning each shader defines (see the `*_user_data` builders).
using PrimitiveUserData = std::array<int32_t, 4>;

// What batching knows of a drawn primitive (or shadow, tile or split plane) besides its depth and
// user data.
struct PrimitiveHeader {
  geom::LayoutRect local_rect{};
  geom::LayoutRect local_clip_rect{};
  // The primitive's own GPU-cache blocks.
  GpuCacheAddress specific_prim_address{};
  TransformId transform_id{};
};

// The float half of a header, two texels of `sPrimitiveHeadersF`.
struct PrimitiveHeaderF {
  geom::LayoutRect local_rect{};
  geom::LayoutRect local_clip_rect{};
};
static_assert(sizeof(PrimitiveHeaderF) == 32);
static_assert(offsetof(PrimitiveHeaderF, local_rect) == 0);
static_assert(offsetof(PrimitiveHeaderF, local_clip_rect) == 16);

// The integer half of a header, two texels of `sPrimitiveHeadersI`.
struct PrimitiveHeaderI {
  // The z id, which becomes the depth of the vertices.
  int32_t z = 0;
  // `GpuCacheAddress::as_int`; the invalid address is 0x400FBFF.
  int32_t specific_prim_address = 0;
  int32_t transform_id = 0;
  int32_t unused = 0;
  PrimitiveUserData user_data{};
};
static_assert(sizeof(PrimitiveHeaderI) == 32);
static_assert(offsetof(PrimitiveHeaderI, z) == 0);
static_assert(offsetof(PrimitiveHeaderI, specific_prim_address) == 4);
static_assert(offsetof(PrimitiveHeaderI, transform_id) == 8);
static_assert(offsetof(PrimitiveHeaderI, unused) == 12);
static_assert(offsetof(PrimitiveHeaderI, user_data) == 16);

// The frame's headers; both lists always have the same length.
struct PrimitiveHeaders {
  std::vector<PrimitiveHeaderF> headers_float;
  std::vector<PrimitiveHeaderI> headers_int;

  // Appends both halves; the index is the number of headers before the push.
  PrimitiveHeaderIndex push(const PrimitiveHeader& header, int32_t z,
                            const PrimitiveUserData& user_data);
  // Room for `count` headers in both lists, so that a frame as large as the last grows neither.
  void reserve(size_t count) {
    headers_float.reserve(count);
    headers_int.reserve(count);
  }
};

// ---------------------------------------------------------------------------------------------
// Header user data, by shader.

// The shaders' `COLOR_MODE_` constants.
enum class ColorMode : uint8_t {
  FROM_PASS = 0,  // the renderer's pass decides
  ALPHA = 1,
  SUBPX_CONST_COLOR = 2,
  SUBPX_BG_PASS0 = 3,
  SUBPX_BG_PASS1 = 4,
  SUBPX_BG_PASS2 = 5,
  SUBPX_DUAL_SOURCE = 6,
  BITMAP = 7,
  COLOR_BITMAP = 8,
  IMAGE = 9,
};

// The shaders' alpha types of an image: `BLEND_MODE_ALPHA` (straight) and
// `BLEND_MODE_PREMUL_ALPHA`.
enum class ShaderAlphaType : uint8_t {
  BLEND_MODE_ALPHA = 0,
  BLEND_MODE_PREMUL_ALPHA = 1,
};

// The shaders' raster spaces.
enum class ShaderRasterSpace : uint8_t {
  RASTER_LOCAL = 0,
  RASTER_SCREEN = 1,
};

// The `FILTER_` constants of brush_blend.
enum class BrushBlendFilter : uint8_t {
  CONTRAST = 0,
  GRAYSCALE = 1,
  HUE_ROTATE = 2,
  INVERT = 3,
  SATURATE = 4,
  SEPIA = 5,
  BRIGHTNESS = 6,
  COLOR_MATRIX = 7,
  SRGB_TO_LINEAR = 8,
  LINEAR_TO_SRGB = 9,
  FLOOD = 10,
  COMPONENT_TRANSFER = 11,
};

// The function type of one channel of a component transfer, as brush_blend reads it.
enum class TransferFunctionCode : uint8_t {
  IDENTITY = 0,
  TABLE = 1,
  DISCRETE = 2,
  LINEAR = 3,
  GAMMA = 4,
};

// round(opacity × 65535), as brush_solid, brush_image and cached images read an opacity.
int32_t opacity_user_data(float opacity);
// trunc(amount × 65536) in f32, as brush_blend and brush_opacity read an amount.
int32_t filter_amount_user_data(float amount);

PrimitiveUserData brush_solid_user_data(float opacity);
PrimitiveUserData brush_image_user_data(ColorMode color_mode, ShaderAlphaType alpha_type,
                                        ShaderRasterSpace raster_space, float opacity);
// The filter op in the low 16 bits; for a component transfer the function types of red, green,
// blue and alpha in bits 28–31, 24–27, 20–23 and 16–19. `amount` is a
// `filter_amount_user_data` value or a GPU-cache address as one integer.
PrimitiveUserData brush_blend_user_data(GpuCacheAddress source_uv_rect, BrushBlendFilter filter,
                                        std::array<TransferFunctionCode, 4> transfer_functions,
                                        int32_t amount);
PrimitiveUserData brush_opacity_user_data(GpuCacheAddress source_uv_rect, float opacity);
// `mix_blend_mode` is the `MixBlendMode` value.
PrimitiveUserData brush_mix_blend_user_data(uint8_t mix_blend_mode, RenderTaskAddress backdrop,
                                            RenderTaskAddress source);
// Both gradient brushes: the address of the colour-stop blocks.
PrimitiveUserData brush_gradient_user_data(GpuCacheAddress color_stops);
// The UV rects of up to three planes; unused planes read 0. More than three planes is fatal.
PrimitiveUserData brush_yuv_image_user_data(std::span<const GpuCacheAddress> plane_uv_rects);
// Snapped offsets × 256 truncated, raster scale round(scale × 65535).
PrimitiveUserData text_run_user_data(geom::LayoutVector snapped_offset, float raster_scale);
PrimitiveUserData split_composite_user_data(GpuCacheAddress uv_rect, bool is_raster_root,
                                            RenderTaskAddress clip_task);

// ---------------------------------------------------------------------------------------------
// The instance of the brush, text-run and split-composite shaders.

// Edge anti-aliasing flags of a brush segment, bits 16–23 of a brush instance's third word.
struct EdgeAaSegmentMask {
  static constexpr uint8_t LEFT = 1u << 0;
  static constexpr uint8_t TOP = 1u << 1;
  static constexpr uint8_t RIGHT = 1u << 2;
  static constexpr uint8_t BOTTOM = 1u << 3;
  static constexpr uint8_t ALL = LEFT | TOP | RIGHT | BOTTOM;

  uint8_t bits = 0;

  constexpr bool operator==(const EdgeAaSegmentMask&) const = default;
};

// The shaders' `BRUSH_FLAG_` bits, bits 24–31 of a brush instance's third word.
struct BrushFlags {
  static constexpr uint8_t PERSPECTIVE_INTERPOLATION = 1u << 0;
  static constexpr uint8_t SEGMENT_RELATIVE = 1u << 1;
  static constexpr uint8_t SEGMENT_REPEAT_X = 1u << 2;
  static constexpr uint8_t SEGMENT_REPEAT_Y = 1u << 3;
  static constexpr uint8_t SEGMENT_REPEAT_X_ROUND = 1u << 4;
  static constexpr uint8_t SEGMENT_REPEAT_Y_ROUND = 1u << 5;
  static constexpr uint8_t SEGMENT_NINEPATCH_MIDDLE = 1u << 6;
  static constexpr uint8_t TEXEL_RECT = 1u << 7;

  uint8_t bits = 0;

  constexpr bool operator==(const BrushFlags&) const = default;
};

// The shaders' `BRUSH_KIND_` codes, bits 24–31 of an instance's fourth word; 3 is the text-run
// shader's.
enum class BrushKind : uint8_t {
  Solid = 1,
  Image = 2,
  Text = 3,
  LinearGradient = 4,
  RadialGradient = 5,
  Blend = 6,
  MixBlend = 7,
  YuvImage = 8,
  Opacity = 9,
};

// The instance attribute `aData` (I32 × 4).
struct PrimitiveInstanceData {
  std::array<int32_t, 4> data{};

  constexpr bool operator==(const PrimitiveInstanceData&) const = default;
};
static_assert(sizeof(PrimitiveInstanceData) == 16);

// One segment (or the whole primitive) of a brush primitive. The picture task address must fit
// 15 bits and the resource address 24; debug builds check both, release builds drop the bits of
// the resource address above 24 rather than spill them into the brush kind.
struct BrushInstance {
  PrimitiveHeaderIndex prim_header_address{};
  RenderTaskAddress clip_address = CLIP_TASK_EMPTY;
  RenderTaskAddress picture_task_address{};
  uint16_t segment_index = INVALID_SEGMENT_INDEX;
  EdgeAaSegmentMask edge_flags{};
  BrushFlags brush_flags{};
  // Per-instance data, usually a GPU-cache address as one integer.
  uint32_t resource_address = 0;
  BrushKind brush_kind = BrushKind::Solid;

  PrimitiveInstanceData to_instance() const;
};

// One glyph of a text run; the limits are those of a brush instance.
struct GlyphInstance {
  PrimitiveHeaderIndex prim_header_address{};
  RenderTaskAddress clip_address = CLIP_TASK_EMPTY;
  RenderTaskAddress picture_task_address{};
  // The glyph's index within its run.
  uint16_t glyph_index_in_text_run = 0;
  ColorMode color_mode = ColorMode::FROM_PASS;
  // The `SubpixelDirection` value: 0 none, 1 horizontal, 2 vertical, 3 mixed.
  uint8_t subpixel_direction = 0;
  // The glyph's UV blocks.
  GpuCacheAddress resource_address{};

  PrimitiveInstanceData to_instance() const;
};

// The packing of the brush and glyph instances, inline: batching writes one per segment or glyph.
namespace instance_words {

// The shaders take the picture task address from the upper half of a word with a
// sign-propagating shift, so it has 15 bits; resource addresses share their word with a kind.
inline constexpr uint16_t kMaxPictureTaskAddress = 0x7fff;
inline constexpr uint32_t kResourceAddressMask = 0x00ffffff;

// Fatal reports of a field that does not fit its bits.
[[noreturn]] void picture_task_address_too_large(uint16_t value);
[[noreturn]] void resource_address_too_large(uint32_t value);

inline int32_t word(uint32_t bits) { return static_cast<int32_t>(bits); }

inline int32_t task_word(RenderTaskAddress picture_task, RenderTaskAddress clip_task) {
  // Addresses are checked where they are made (`render_task_address`); this only guards that.
  if (picture_task.value > kMaxPictureTaskAddress) {
    picture_task_address_too_large(picture_task.value);
  }
  return word(static_cast<uint32_t>(picture_task.value) << 16 | clip_task.value);
}

inline int32_t segment_word(uint16_t low, uint8_t middle, uint8_t high) {
  return word(static_cast<uint32_t>(low) | static_cast<uint32_t>(middle) << 16 |
              static_cast<uint32_t>(high) << 24);
}

inline int32_t resource_word(uint32_t resource_address, BrushKind kind) {
  // The invalid GPU-cache address (0x400FBFF) is the likeliest way here; masked, it would name
  // some other block.
  if (resource_address > kResourceAddressMask) resource_address_too_large(resource_address);
  return word((resource_address & kResourceAddressMask) | static_cast<uint32_t>(kind) << 24);
}

}  // namespace instance_words

inline PrimitiveInstanceData BrushInstance::to_instance() const {
  using namespace instance_words;
  return {{prim_header_address.value, task_word(picture_task_address, clip_address),
           segment_word(segment_index, edge_flags.bits, brush_flags.bits),
           resource_word(resource_address, brush_kind)}};
}

inline PrimitiveInstanceData GlyphInstance::to_instance() const {
  using namespace instance_words;
  return {
      {prim_header_address.value, task_word(picture_task_address, clip_address),
       segment_word(glyph_index_in_text_run, static_cast<uint8_t>(color_mode), subpixel_direction),
       resource_word(resource_address.as_int(), BrushKind::Text)}};
}

// One plane piece of a 3D-split picture, the shader's `SplitCompositeInstance`.
struct SplitCompositeInstance {
  PrimitiveHeaderIndex prim_header_address{};
  // The piece's projected corner points.
  GpuCacheAddress polygons_address{};
  int32_t z = 0;
  // The picture task drawn into.
  RenderTaskAddress render_task_index{};

  PrimitiveInstanceData to_instance() const;
};

// ---------------------------------------------------------------------------------------------
// Instances of the cache-target shaders, one field per attribute in attribute order.

// The `DIR_` constants of cs_blur.
enum class BlurDirection : int32_t {
  DIR_HORIZONTAL = 0,
  DIR_VERTICAL = 1,
};

// cs_blur.
struct BlurInstance {
  RenderTaskAddress task_address{};      // aBlurRenderTaskAddress
  RenderTaskAddress src_task_address{};  // aBlurSourceTaskAddress: the first child
  BlurDirection blur_direction = BlurDirection::DIR_HORIZONTAL;  // aBlurDirection
};
static_assert(sizeof(BlurInstance) == 8);
static_assert(offsetof(BlurInstance, task_address) == 0);
static_assert(offsetof(BlurInstance, src_task_address) == 2);
static_assert(offsetof(BlurInstance, blur_direction) == 4);

// cs_scale.
struct ScalingInstance {
  geom::DeviceRect target_rect{};     // aScaleTargetRect: in the target, padding removed
  geom::DeviceIntRect source_rect{};  // aScaleSourceRect: in texels
  int32_t source_layer = 0;           // aScaleSourceLayer
};
static_assert(sizeof(ScalingInstance) == 36);
static_assert(offsetof(ScalingInstance, target_rect) == 0);
static_assert(offsetof(ScalingInstance, source_rect) == 16);
static_assert(offsetof(ScalingInstance, source_layer) == 32);

// The `FILTER_` constants of cs_svg_filter.
enum class SvgFilterKind : uint16_t {
  BLEND = 0,
  FLOOD = 1,
  LINEAR_TO_SRGB = 2,
  SRGB_TO_LINEAR = 3,
  OPACITY = 4,
  COLOR_MATRIX = 5,
  DROP_SHADOW = 6,
  OFFSET = 7,
  COMPONENT_TRANSFER = 8,
  IDENTITY = 9,
  COMPOSITE = 10,
};

// cs_svg_filter.
struct SvgFilterInstance {
  RenderTaskAddress task_address{};              // aFilterRenderTaskAddress
  RenderTaskAddress input_1_task_address{};      // aFilterInput1TaskAddress
  RenderTaskAddress input_2_task_address{};      // aFilterInput2TaskAddress: 0 when absent
  SvgFilterKind kind = SvgFilterKind::IDENTITY;  // aFilterKind
  uint16_t input_count = 0;                      // aFilterInputCount
  uint16_t generic_int = 0;                      // aFilterGenericInt
  // aFilterExtraDataAddress: invalid when the task has no extra data.
  GpuCacheAddress extra_data_address = GpuCacheAddress::invalid();
};
static_assert(sizeof(SvgFilterInstance) == 16);
static_assert(offsetof(SvgFilterInstance, task_address) == 0);
static_assert(offsetof(SvgFilterInstance, input_1_task_address) == 2);
static_assert(offsetof(SvgFilterInstance, input_2_task_address) == 4);
static_assert(offsetof(SvgFilterInstance, kind) == 6);
static_assert(offsetof(SvgFilterInstance, input_count) == 8);
static_assert(offsetof(SvgFilterInstance, generic_int) == 10);
static_assert(offsetof(SvgFilterInstance, extra_data_address) == 12);

// cs_line_decoration.
struct LineDecorationInstance {
  geom::DeviceRect task_rect{};   // aTaskRect
  geom::LayoutSize local_size{};  // aLocalSize
  float wavy_line_thickness = 0;  // aWavyLineThickness
  // aStyle, the `LINE_STYLE_` constants: 0 solid, 1 dotted, 2 dashed, 3 wavy.
  int32_t style = 0;
  // aOrientation: `LINE_ORIENTATION_VERTICAL` 0, `LINE_ORIENTATION_HORIZONTAL` 1.
  int32_t orientation = 0;
};
static_assert(sizeof(LineDecorationInstance) == 36);
static_assert(offsetof(LineDecorationInstance, task_rect) == 0);
static_assert(offsetof(LineDecorationInstance, local_size) == 16);
static_assert(offsetof(LineDecorationInstance, wavy_line_thickness) == 24);
static_assert(offsetof(LineDecorationInstance, style) == 28);
static_assert(offsetof(LineDecorationInstance, orientation) == 32);

// cs_gradient.
struct GradientInstance {
  geom::DeviceRect task_rect{};  // aTaskRect
  std::array<float, 4> stops{};  // aStops: the four stop offsets
  // aColor0 … aColor3: the stop colours.
  std::array<api::PremultipliedColorF, 4> colors{};
  float axis_select = 0;  // aAxisSelect: 0.0 interpolates along x, 1.0 along y
  // aStartStop: start and end of the gradient line in the task.
  std::array<float, 2> start_stop{};
};
static_assert(sizeof(GradientInstance) == 108);
static_assert(offsetof(GradientInstance, task_rect) == 0);
static_assert(offsetof(GradientInstance, stops) == 16);
static_assert(offsetof(GradientInstance, colors) == 32);
static_assert(offsetof(GradientInstance, axis_select) == 96);
static_assert(offsetof(GradientInstance, start_stop) == 100);

// cs_border_segment and cs_border_solid: one quad of a border corner or edge (or one dot or
// dash of it).
struct BorderInstance {
  // aTaskOrigin: 0 when built; the texture-cache target sets it when it places the task.
  geom::DevicePoint task_origin{};
  geom::DeviceRect local_rect{};      // aRect: (0, 0, task size)
  api::PremultipliedColorF color0{};  // aColor0
  api::PremultipliedColorF color1{};  // aColor1
  // aFlags: segment in bits 0–7, first style in 8–15, second style in 16–23, clip kind in 24–27,
  // anti-alias flag in 28–31.
  int32_t flags = 0;
  geom::DeviceSize widths{};  // aWidths
  geom::DeviceSize radius{};  // aRadii
  // aClipParams1 and aClipParams2: eight parameters by clip kind.
  std::array<float, 8> clip_params{};
};
static_assert(sizeof(BorderInstance) == 108);
static_assert(offsetof(BorderInstance, task_origin) == 0);
static_assert(offsetof(BorderInstance, local_rect) == 8);
static_assert(offsetof(BorderInstance, color0) == 24);
static_assert(offsetof(BorderInstance, color1) == 40);
static_assert(offsetof(BorderInstance, flags) == 56);
static_assert(offsetof(BorderInstance, widths) == 60);
static_assert(offsetof(BorderInstance, radius) == 68);
static_assert(offsetof(BorderInstance, clip_params) == 76);

// cs_clip_rectangle, cs_clip_image and cs_clip_box_shadow.
struct ClipMaskInstance {
  TransformId clip_transform_id{};  // aTransformIds
  TransformId prim_transform_id{};
  // aClipDataResourceAddress; invalid when unused.
  GpuCacheAddress clip_data_address = GpuCacheAddress::invalid();
  GpuCacheAddress resource_address = GpuCacheAddress::invalid();
  geom::LayoutPoint local_pos{};  // aClipLocalPos
  geom::LayoutRect tile_rect{};   // aClipTileRect
  // aClipDeviceArea: the area of the mask task drawn, relative to the task.
  geom::DeviceRect sub_rect{};
  geom::DevicePoint task_origin{};    // aClipOrigins (x, y)
  geom::DevicePoint screen_origin{};  // aClipOrigins (z, w)
  float device_pixel_scale = 1;       // aDevicePixelScale
};
static_assert(sizeof(ClipMaskInstance) == 76);
static_assert(offsetof(ClipMaskInstance, clip_transform_id) == 0);
static_assert(offsetof(ClipMaskInstance, prim_transform_id) == 4);
static_assert(offsetof(ClipMaskInstance, clip_data_address) == 8);
static_assert(offsetof(ClipMaskInstance, resource_address) == 12);
static_assert(offsetof(ClipMaskInstance, local_pos) == 16);
static_assert(offsetof(ClipMaskInstance, tile_rect) == 24);
static_assert(offsetof(ClipMaskInstance, sub_rect) == 40);
static_assert(offsetof(ClipMaskInstance, task_origin) == 56);
static_assert(offsetof(ClipMaskInstance, screen_origin) == 64);
static_assert(offsetof(ClipMaskInstance, device_pixel_scale) == 72);

// The composite shader: one picture-cache tile (or clear) drawn into the framebuffer.
struct CompositeInstance {
  geom::DeviceRect rect{};           // aDeviceRect
  geom::DeviceRect clip_rect{};      // aDeviceClipRect
  api::PremultipliedColorF color{};  // aColor
  float layer = 0;                   // aLayer
  float z_id = 0;                    // aZId
};
static_assert(sizeof(CompositeInstance) == 56);
static_assert(offsetof(CompositeInstance, rect) == 0);
static_assert(offsetof(CompositeInstance, clip_rect) == 16);
static_assert(offsetof(CompositeInstance, color) == 32);
static_assert(offsetof(CompositeInstance, layer) == 48);
static_assert(offsetof(CompositeInstance, z_id) == 52);

// ---------------------------------------------------------------------------------------------
// Image sources.

// How the UVs of a task's source are given: the whole rect, or the four homogeneous corners of
// the UV polygon of a transformed surface.
struct UvLayout {
  struct Rect {
    constexpr bool operator==(const Rect&) const = default;
  };
  struct Quad {
    geom::HomogeneousVector<float> top_left;
    geom::HomogeneousVector<float> top_right;
    geom::HomogeneousVector<float> bottom_left;
    geom::HomogeneousVector<float> bottom_right;

    constexpr bool operator==(const Quad&) const = default;
  };

  std::variant<Rect, Quad> value;

  constexpr bool operator==(const UvLayout&) const = default;
};

// Where an image lives in a texture, as the shaders read it (`ImageResource`, and for a quad
// layout `ImageResourceExtra` at the address + 2).
struct ImageSource {
  // Corners of the UV rectangle, in texels.
  geom::DevicePoint p0{};
  geom::DevicePoint p1{};
  float texture_layer = 0;
  std::array<float, 3> user_data{};
  UvLayout uv_rect_kind{};

  // Block 0 (p0, p1), block 1 (layer, user data); for a quad layout four more blocks, the
  // top-left, top-right, bottom-left and bottom-right corners.
  void write_gpu_blocks(GpuDataRequest& request) const;
};

}  // namespace vexil
