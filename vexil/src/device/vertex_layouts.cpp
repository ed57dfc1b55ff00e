/*
 * Constant tables that fix the byte layout of each vertex and instance record, with a lookup from
 * kind to layout. The order of a table's rows sets both the shader location and the byte offset of
 * each attribute, because `bind_attributes` walks the rows and packs them without gaps. Reordering
 * or resizing a row therefore has to be matched in the records written to the buffer. The
 * instanced layouts share the quad as their per-vertex part, while the three standalone
 * descriptors at the end have only per-vertex attributes.
 */
#include "vexil/src/device/vertex_layouts.h"

#include "base/fatal.h"

namespace vexil {

namespace {

using K = VertexAttributeKind;

// Takes location 0 in every instanced layout, so the instance attributes there begin at location
// 1. One vertex is two floats, 8 bytes, the size of `QuadVertex`.
constexpr VertexAttribute kQuad[] = {{"aPosition", 2, K::F32}};

// PrimitiveInstanceData: brush, text-run and split-composite programs.
constexpr VertexAttribute kPrimitiveInstance[] = {{"aData", 4, K::I32}};

// BlurInstance: cs_blur.
constexpr VertexAttribute kBlurInstance[] = {
    {"aBlurRenderTaskAddress", 1, K::U16},
    {"aBlurSourceTaskAddress", 1, K::U16},
    {"aBlurDirection", 1, K::I32},
};

// ClipMaskInstance: cs_clip_rectangle, cs_clip_box_shadow, cs_clip_image.
constexpr VertexAttribute kClipInstance[] = {
    {"aTransformIds", 2, K::I32},     {"aClipDataResourceAddress", 4, K::U16},
    {"aClipLocalPos", 2, K::F32},     {"aClipTileRect", 4, K::F32},
    {"aClipDeviceArea", 4, K::F32},   {"aClipOrigins", 4, K::F32},
    {"aDevicePixelScale", 1, K::F32},
};

// VectorStencilInstance: pf_vector_stencil (binding only).
constexpr VertexAttribute kVectorStencilInstance[] = {
    {"aFromPosition", 2, K::F32}, {"aCtrlPosition", 2, K::F32}, {"aToPosition", 2, K::F32},
    {"aFromNormal", 2, K::F32},   {"aCtrlNormal", 2, K::F32},   {"aToNormal", 2, K::F32},
    {"aPathID", 1, K::U16},       {"aPad", 1, K::U16},
};

// VectorCoverInstance: pf_vector_cover (binding only).
constexpr VertexAttribute kVectorCoverInstance[] = {
    {"aTargetRect", 4, K::I32},
    {"aStencilOrigin", 2, K::I32},
    {"aSubpixel", 1, K::U16},
    {"aPad", 1, K::U16},
};

// BorderInstance: cs_border_segment, cs_border_solid.
constexpr VertexAttribute kBorderInstance[] = {
    {"aTaskOrigin", 2, K::F32}, {"aRect", 4, K::F32},        {"aColor0", 4, K::F32},
    {"aColor1", 4, K::F32},     {"aFlags", 1, K::I32},       {"aWidths", 2, K::F32},
    {"aRadii", 2, K::F32},      {"aClipParams1", 4, K::F32}, {"aClipParams2", 4, K::F32},
};

// ScalingInstance: cs_scale.
constexpr VertexAttribute kScaleInstance[] = {
    {"aScaleTargetRect", 4, K::F32},
    {"aScaleSourceRect", 4, K::I32},
    {"aScaleSourceLayer", 1, K::I32},
};

// LineDecorationInstance: cs_line_decoration.
constexpr VertexAttribute kLineDecorationInstance[] = {
    {"aTaskRect", 4, K::F32}, {"aLocalSize", 2, K::F32},   {"aWavyLineThickness", 1, K::F32},
    {"aStyle", 1, K::I32},    {"aOrientation", 1, K::I32},
};

// GradientInstance: cs_gradient.
constexpr VertexAttribute kGradientInstance[] = {
    {"aTaskRect", 4, K::F32},   {"aStops", 4, K::F32},     {"aColor0", 4, K::F32},
    {"aColor1", 4, K::F32},     {"aColor2", 4, K::F32},    {"aColor3", 4, K::F32},
    {"aAxisSelect", 1, K::F32}, {"aStartStop", 2, K::F32},
};

// ResolveInstance: pls_init, pls_resolve, cs_clear.
constexpr VertexAttribute kResolveInstance[] = {{"aRect", 4, K::F32}};

// SvgFilterInstance: cs_svg_filter.
constexpr VertexAttribute kSvgFilterInstance[] = {
    {"aFilterRenderTaskAddress", 1, K::U16}, {"aFilterInput1TaskAddress", 1, K::U16},
    {"aFilterInput2TaskAddress", 1, K::U16}, {"aFilterKind", 1, K::U16},
    {"aFilterInputCount", 1, K::U16},        {"aFilterGenericInt", 1, K::U16},
    {"aFilterExtraDataAddress", 2, K::U16},
};

// CompositeInstance: composite.
constexpr VertexAttribute kCompositeInstance[] = {
    {"aDeviceRect", 4, K::F32}, {"aDeviceClipRect", 4, K::F32},
    {"aColor", 4, K::F32},      {"aLayer", 1, K::F32},
    {"aZId", 1, K::F32},
};

// A 12-byte vertex: 8 bytes of position, then four colour bytes that the shader reads as floats,
// 255 becoming 1.0.
constexpr VertexAttribute kDebugColorVertex[] = {
    {"aPosition", 2, K::F32},
    {"aColor", 4, K::U8Norm},
};

// A 20-byte vertex with offsets 0, 8 and 12. The first two rows equal those of the colour layout,
// but the strides differ, so the two vertex types cannot share a buffer layout.
constexpr VertexAttribute kDebugFontVertex[] = {
    {"aPosition", 2, K::F32},
    {"aColor", 4, K::U8Norm},
    {"aColorTexCoord", 2, K::F32},
};

// Also 20 bytes: the position takes two 16-bit integers, 4 bytes in all, and the four floats
// follow at offset 4. The position is normalised, so 65535 reads as 1.0.
constexpr VertexAttribute kGpuCacheScatterVertex[] = {
    {"aPosition", 2, K::U16Norm},
    {"aValue", 4, K::F32},
};

// Indexed by VertexArrayKind.
constexpr VertexDescriptor kInstanced[kVertexArrayKindCount] = {
    {kQuad, kPrimitiveInstance},     {kQuad, kBlurInstance},           {kQuad, kClipInstance},
    {kQuad, kVectorStencilInstance}, {kQuad, kVectorCoverInstance},    {kQuad, kBorderInstance},
    {kQuad, kScaleInstance},         {kQuad, kLineDecorationInstance}, {kQuad, kGradientInstance},
    {kQuad, kResolveInstance},       {kQuad, kSvgFilterInstance},      {kQuad, kCompositeInstance},
};

}  // namespace

// Returns a reference into a constant table, valid for the whole run. A new kind needs a larger
// `kVertexArrayKindCount` and a row at the position equal to its enum value; a row left out at the
// end would be an empty descriptor rather than a compile error.
const VertexDescriptor& vertex_descriptor(VertexArrayKind kind) {
  const auto index = static_cast<size_t>(kind);
  // An enum variable can hold a value outside its named kinds, for instance after a cast from an
  // integer. Anything from 12 up stops here instead of reading past the table.
  if (index >= kVertexArrayKindCount) fatalf("invalid vertex array kind {}", index);
  return kInstanced[index];
}

// The empty instance list gives a stride of 0 and makes `create_vao_with_vbos` skip the instance
// pass. Arrays built from this descriptor and the two below must not be given to
// `update_vao_instances`, which asserts a non-zero stride.
const VertexDescriptor kDebugColorVertexDescriptor = {kDebugColorVertex, {}};
const VertexDescriptor kDebugFontVertexDescriptor = {kDebugFontVertex, {}};
const VertexDescriptor kGpuCacheScatterVertexDescriptor = {kGpuCacheScatterVertex, {}};

}  // namespace vexil
