/*
 * Pins the vertex layouts that fill the renderer's vertex arrays. One helper walks a descriptor's
 * attribute list and compares names, component counts, kinds, byte offsets and the total stride
 * with literal tables. The tests run it over the instanced descriptors looked up by kind, then
 * over three plain descriptors named directly. Other checks fix the numeric values and sizes of
 * the attribute kinds, the corners and indices of the unit quad, and the order of the renderer's
 * array list. Offsets and strides are written out rather than computed, so a reordered, resized or
 * dropped attribute shows up as a mismatch.
 */
#include "vexil/src/device/vertex_layouts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexil {
namespace {

using K = VertexAttributeKind;

// One expected row. The offset is counted in bytes from the start of the vertex or instance, so it
// equals the summed sizes of the rows before it.
struct ExpectedAttribute {
  std::string_view name;
  uint32_t count;
  VertexAttributeKind kind;
  uint32_t offset;
};

// Compares a whole attribute list in order. Position matters because an attribute's offset depends
// on what precedes it.
void expect_layout(std::span<const VertexAttribute> actual,
                   const std::vector<ExpectedAttribute>& expected, uint32_t stride) {
  // Stops before the loop on a length mismatch, since the loop indexes both lists with the same i.
  // It leaves only this helper; the calling test carries on with its next layout.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].count, expected[i].count);
    EXPECT_EQ(actual[i].kind, expected[i].kind);
    // In the Clip layout, for example, two I32 take 8 bytes and four U16 take 8 more, so the third
    // attribute starts at 16.
    EXPECT_EQ(vertex_attribute_offset(actual, i), expected[i].offset);
  }
  // The stride is the end of the last attribute: 72 + 4 = 76 for Clip.
  EXPECT_EQ(vertex_stride(actual), stride);
}

// U16Norm and U16 share both size and GL type, so only the kind itself tells whether the values
// are to be normalised.
TEST(VertexLayoutsTest, AttributeKindsHaveTheirValuesSizesAndGlTypes) {
  struct Case {
    VertexAttributeKind kind;
    int value;
    uint32_t bytes;
    uint32_t gl;
  };
  const Case cases[] = {
      {K::F32, 0, 4, 0x1406}, {K::U8Norm, 1, 1, 0x1401}, {K::U16Norm, 2, 2, 0x1403},
      {K::I32, 3, 4, 0x1404}, {K::U16, 4, 2, 0x1403},
  };
  for (const Case& c : cases) {
    // The enumerators' numbers are fixed here as well, so inserting a kind in the middle fails.
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(bytes_per_component(c.kind), c.bytes);
    EXPECT_EQ(gl_type(c.kind), c.gl);
  }
}

// Takes each array kind through its descriptor and checks both halves: the per-vertex quad corner
// and the per-instance data.
TEST(VertexLayoutsTest, EveryLayoutHasItsAttributesOffsetsAndStride) {
  struct Case {
    VertexArrayKind kind;
    int value;
    std::vector<ExpectedAttribute> instance;
    uint32_t stride;
  };
  // Rows stand in enumerator order. U16 fields come in pairs or fours, which keeps the 4-byte
  // fields after them on multiples of 4; aPad fills that role in the two vector layouts, as in 48
  // + 2 + 2 = 52.
  const std::vector<Case> cases = {
      {VertexArrayKind::Primitive, 0, {{"aData", 4, K::I32, 0}}, 16},
      {VertexArrayKind::Blur,
       1,
       {{"aBlurRenderTaskAddress", 1, K::U16, 0},
        {"aBlurSourceTaskAddress", 1, K::U16, 2},
        {"aBlurDirection", 1, K::I32, 4}},
       8},
      {VertexArrayKind::Clip,
       2,
       {{"aTransformIds", 2, K::I32, 0},
        {"aClipDataResourceAddress", 4, K::U16, 8},
        {"aClipLocalPos", 2, K::F32, 16},
        {"aClipTileRect", 4, K::F32, 24},
        {"aClipDeviceArea", 4, K::F32, 40},
        {"aClipOrigins", 4, K::F32, 56},
        {"aDevicePixelScale", 1, K::F32, 72}},
       76},
      {VertexArrayKind::VectorStencil,
       3,
       {{"aFromPosition", 2, K::F32, 0},
        {"aCtrlPosition", 2, K::F32, 8},
        {"aToPosition", 2, K::F32, 16},
        {"aFromNormal", 2, K::F32, 24},
        {"aCtrlNormal", 2, K::F32, 32},
        {"aToNormal", 2, K::F32, 40},
        {"aPathID", 1, K::U16, 48},
        {"aPad", 1, K::U16, 50}},
       52},
      {VertexArrayKind::VectorCover,
       4,
       {{"aTargetRect", 4, K::I32, 0},
        {"aStencilOrigin", 2, K::I32, 16},
        {"aSubpixel", 1, K::U16, 24},
        {"aPad", 1, K::U16, 26}},
       28},
      {VertexArrayKind::Border,
       5,
       {{"aTaskOrigin", 2, K::F32, 0},
        {"aRect", 4, K::F32, 8},
        {"aColor0", 4, K::F32, 24},
        {"aColor1", 4, K::F32, 40},
        {"aFlags", 1, K::I32, 56},
        {"aWidths", 2, K::F32, 60},
        {"aRadii", 2, K::F32, 68},
        {"aClipParams1", 4, K::F32, 76},
        {"aClipParams2", 4, K::F32, 92}},
       108},
      {VertexArrayKind::Scale,
       6,
       {{"aScaleTargetRect", 4, K::F32, 0},
        {"aScaleSourceRect", 4, K::I32, 16},
        {"aScaleSourceLayer", 1, K::I32, 32}},
       36},
      {VertexArrayKind::LineDecoration,
       7,
       {{"aTaskRect", 4, K::F32, 0},
        {"aLocalSize", 2, K::F32, 16},
        {"aWavyLineThickness", 1, K::F32, 24},
        {"aStyle", 1, K::I32, 28},
        {"aOrientation", 1, K::I32, 32}},
       36},
      {VertexArrayKind::Gradient,
       8,
       {{"aTaskRect", 4, K::F32, 0},
        {"aStops", 4, K::F32, 16},
        {"aColor0", 4, K::F32, 32},
        {"aColor1", 4, K::F32, 48},
        {"aColor2", 4, K::F32, 64},
        {"aColor3", 4, K::F32, 80},
        {"aAxisSelect", 1, K::F32, 96},
        {"aStartStop", 2, K::F32, 100}},
       108},
      {VertexArrayKind::Resolve, 9, {{"aRect", 4, K::F32, 0}}, 16},
      {VertexArrayKind::SvgFilter,
       10,
       {{"aFilterRenderTaskAddress", 1, K::U16, 0},
        {"aFilterInput1TaskAddress", 1, K::U16, 2},
        {"aFilterInput2TaskAddress", 1, K::U16, 4},
        {"aFilterKind", 1, K::U16, 6},
        {"aFilterInputCount", 1, K::U16, 8},
        {"aFilterGenericInt", 1, K::U16, 10},
        {"aFilterExtraDataAddress", 2, K::U16, 12}},
       16},
      {VertexArrayKind::Composite,
       11,
       {{"aDeviceRect", 4, K::F32, 0},
        {"aDeviceClipRect", 4, K::F32, 16},
        {"aColor", 4, K::F32, 32},
        {"aLayer", 1, K::F32, 48},
        {"aZId", 1, K::F32, 52}},
       56},
  };
  // A kind added to the enum without a row here fails at once instead of going untested.
  ASSERT_EQ(cases.size(), kVertexArrayKindCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    const VertexDescriptor& d = vertex_descriptor(c.kind);
    // Every instanced layout repeats the unit quad.
    expect_layout(d.vertex_attributes, {{"aPosition", 2, K::F32, 0}}, 8);
    expect_layout(d.instance_attributes, c.instance, c.stride);
  }

  // Layouts without instance data. They are reached through a pointer to the descriptor, as they
  // have no array kind.
  struct PlainCase {
    const VertexDescriptor* descriptor;
    std::vector<ExpectedAttribute> vertex;
    uint32_t stride;
  };
  const std::vector<PlainCase> plain = {
      {&kDebugColorVertexDescriptor,
       {{"aPosition", 2, K::F32, 0}, {"aColor", 4, K::U8Norm, 8}},
       12},
      {&kDebugFontVertexDescriptor,
       {{"aPosition", 2, K::F32, 0},
        {"aColor", 4, K::U8Norm, 8},
        {"aColorTexCoord", 2, K::F32, 12}},
       20},
      {&kGpuCacheScatterVertexDescriptor,
       {{"aPosition", 2, K::U16Norm, 0}, {"aValue", 4, K::F32, 4}},
       20},
  };
  for (const PlainCase& c : plain) {
    // The last attribute name differs between the three rows, so it serves as the label of a
    // failure.
    SCOPED_TRACE(c.vertex.back().name);
    expect_layout(c.descriptor->vertex_attributes, c.vertex, c.stride);
    EXPECT_TRUE(c.descriptor->instance_attributes.empty());
  }
}

// The corners run left to right, then along y, so index 1 is (1, 0) and index 2 is (0, 1).
TEST(VertexLayoutsTest, UnitQuadAndRendererArrayOrder) {
  const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kQuadVertices[i].x, corners[i][0]);
    EXPECT_EQ(kQuadVertices[i].y, corners[i][1]);
  }
  EXPECT_EQ(sizeof(kQuadVertices), 32u);  // packed as aPosition, 2 x F32
  // Two triangles share the edge between corners 1 and 2. Both wind the same way, so face culling
  // would treat them alike.
  EXPECT_EQ(kQuadIndices, (std::array<uint16_t, 6>{0, 1, 2, 2, 1, 3}));

  using V = VertexArrayKind;
  // Ten of the twelve kinds, in enumerator order; VectorStencil and VectorCover are left out.
  EXPECT_EQ(kRendererVertexArrayKinds, (std::array<V, 10>{V::Primitive, V::Blur, V::Clip, V::Border,
                                                          V::Scale, V::LineDecoration, V::Gradient,
                                                          V::Resolve, V::SvgFilter, V::Composite}));
}

}  // namespace
}  // namespace vexil
