/*
 * Checks the data that is handed to shaders: the transform palette, primitive headers and packed
 * instances, per-shader integer slots, vertex record layouts and image source blocks. Many tests
 * are tables of named cases run in one loop, with SCOPED_TRACE naming the failing row. Palette
 * tests must update the spatial tree before building a palette from it, and some queries then grow
 * that palette, so sizes are taken at chosen moments. Packing tests spell out expected bits by
 * hand, and death tests pin the exact message for values that do not fit. The image source test
 * drives a real GPU cache through a frame and reads back the uploaded blocks.
 */
#include "vexil/src/gpu_types.h"

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/gpu_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vexil {
namespace {

using Matrix = geom::Transform3D<float>;
using geom::LayoutTransform;
using vx_test::SpatialTreeBuilder;

Matrix rotation_z(float degrees) {
  return Matrix::rotation(0, 0, 1, geom::Angle<float>::from_degrees(degrees));
}

// Starts from the identity, so an entry that is not listed keeps its identity value. Cases that
// need a zero on the diagonal must say so, as the quarter turn does with {0, 0} and {5, 0}.
// Indices are positions in the 16-element array and are not range-checked here.
Matrix with_entries(std::initializer_list<std::pair<int, float>> entries) {
  auto a = Matrix::identity().to_array();
  for (auto [i, v] : entries) a[static_cast<size_t>(i)] = v;
  return Matrix::from_array(a);
}

// A matrix stays axis-aligned while each row and column of its upper 2x2 part has at most one
// entry above epsilon in size. The quarter turn passes although its diagonal is zero, because each
// row and column still holds a single 1 or -1. A nonzero m14 or m24 makes the matrix complex on
// its own.
TEST(TransformPaletteTest, KindIsComplexForPerspectiveRotationAndSkew) {
  // A power of two is exact in a float, so the two m12 cases sit precisely on the limit and one
  // representable step above it. They pin the comparison as strict: an entry equal to epsilon
  // still counts as zero.
  constexpr float kEps = 1.0f / 4096.0f;
  struct Case {
    const char* name;
    Matrix m;
    TransformKind kind;
  };
  // Entry indices: 0 = m11, 1 = m12, 3 = m14, 4 = m21, 5 = m22, 7 = m24, 11 = m34.
  const Case cases[] = {
      {"identity", Matrix::identity(), TransformKind::AxisAligned},
      {"scale and translation",
       Matrix::scale(3, 0.5f, 1).post_translate(geom::Vector2D<float>{7, 9}),
       TransformKind::AxisAligned},
      {"quarter turn", with_entries({{0, 0}, {1, 1}, {4, -1}, {5, 0}}), TransformKind::AxisAligned},
      {"45 degrees", rotation_z(45), TransformKind::Complex},
      {"m12 exactly epsilon", with_entries({{1, kEps}}), TransformKind::AxisAligned},
      {"m12 just over epsilon", with_entries({{1, std::nextafter(kEps, 1.0f)}}),
       TransformKind::Complex},
      // Each pair alone: a row (m21, m22), the first column (m11, m21), the second (m12, m22).
      {"skew in a row", with_entries({{4, 0.5f}}), TransformKind::Complex},
      {"skew in the first column", with_entries({{4, 0.5f}, {5, 0}}), TransformKind::Complex},
      {"skew in the second column", with_entries({{0, 0}, {1, 0.5f}}), TransformKind::Complex},
      {"perspective in x", with_entries({{3, 0.001f}}), TransformKind::Complex},
      {"perspective in y", with_entries({{7, -0.001f}}), TransformKind::Complex},
      // Depth perspective keeps rectangles axis-aligned in x and y.
      {"perspective in z", Matrix::perspective(100), TransformKind::AxisAligned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transform_kind_of(c.m), c.kind);
  }
}

// Covers both ways to register: into a given slot, or appended when no slot is passed. The
// returned number is the slot used in either case.
TEST(TransformPaletteTest, RegisteringStoresTheInverseOrTheIdentityWhenSingular) {
  // Two existing slots make the difference visible: slot 1 is overwritten in place, while the
  // later call without an index has to grow both vectors and return 2.
  std::vector<TransformKind> kinds(2, TransformKind::AxisAligned);
  std::vector<TransformData> entries(2);
  // The translation is applied after the scale, so it is not scaled itself: (1, 1) becomes (1 * 2
  // + 6, 1 * 4 + 8) = (8, 12).
  const Matrix scale = Matrix::scale(2, 4, 1).post_translate(geom::Vector2D<float>{6, 8});
  EXPECT_EQ(register_transform(kinds, entries, 1u, scale), 1u);
  EXPECT_EQ(entries[1].transform, scale);
  // The inverse takes (8, 12) back to (1, 1).
  EXPECT_EQ(entries[1].inv_transform.transform_point2d({8, 12}), (geom::Point2D<float>{1, 1}));

  // Scaling x by 0 flattens the plane onto a line, so no inverse exists. The rotation then tilts
  // that line, leaving both m21 and m22 nonzero. The kind must therefore come out Complex from the
  // forward matrix, even though the stored inverse is the axis-aligned identity.
  const Matrix singular = Matrix::scale(0, 1, 1).then(rotation_z(30));
  EXPECT_EQ(register_transform(kinds, entries, std::nullopt, singular), 2u);
  // Fatal on failure, because the next lines read element 2.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].inv_transform, Matrix::identity());
  EXPECT_EQ(kinds[2], TransformKind::Complex);
}

TEST(TransformPaletteDeathTest, RegisteringOutsideThePaletteIsFatal) {
  // Three entries make 0 to 2 the valid indices, so 3 is the first one past the end.
  TransformPalette palette(3);
  EXPECT_DEATH(palette.set_transform(SpatialNodeIndex{3}, Matrix::identity()),
               vx_test::exact("index out of bounds: the len is 3 but the index is 3"));
}

// A chain of frames under the root scroll node: scaled (by 2, offset 10 in x), then rotated (30
// degrees), then child (moved 4 in x). Relative to rotated, child is a pure translation; relative
// to scaled or the root it also carries the rotation. The constructor does not update the tree, so
// each test calls b.update with the pan it wants before building a palette.
struct PaletteFixture {
  SpatialTreeBuilder b = SpatialTreeBuilder::with_roots();
  SpatialNodeIndex scaled;
  SpatialNodeIndex rotated;
  SpatialNodeIndex child;

  PaletteFixture() {
    // Frames are added parent first, since each call needs the index returned by the one before.
    scaled = b.reference_frame(kRootScrollNodeIndex, LayoutTransform::scale(2, 2, 1), {10, 0});
    rotated = b.reference_frame(
        scaled, LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(30)));
    child = b.reference_frame(rotated, LayoutTransform::translation(4, 0, 0));
  }
};

TEST(TransformPaletteTest, PaletteHoldsEachNodesTransformToTheRoot) {
  PaletteFixture f;
  f.b.update({3, 5});
  TransformPalette palette = build_transform_palette(f.b.tree);
  // The panned root's transform is appended, so that entry 0 stays the identity.
  ASSERT_EQ(palette.transforms.size(), f.b.tree.spatial_nodes.size() + 1);
  // A default-constructed TransformData is the identity pair, which entry 0 must remain even with
  // the root panned by (3, 5).
  EXPECT_EQ(palette.transforms[0], TransformData{});
  EXPECT_EQ(palette.get_id(f.child, f.child, f.b.tree), TransformId::identity());
  for (uint32_t i = 0; i < f.b.tree.spatial_nodes.size(); ++i) {
    SCOPED_TRACE(i);
    // The id also carries the transform kind in bit 24, so index() is needed to get a usable
    // subscript into transforms.
    const uint32_t entry =
        palette.get_id(SpatialNodeIndex{i}, kRootSpatialNodeIndex, f.b.tree).index();
    // Compared by where the entry takes a point, against the tree's world mapping.
    const auto world = f.b.tree.get_world_transform(SpatialNodeIndex{i}).to_matrix();
    // The mapping returns an optional because a point may have no projection. Dereferencing is
    // fine for these frames, which use only scale, rotation and translation.
    const auto expected = *world.transform_point2d({1, 2});
    const auto actual = *palette.transforms[entry].transform.transform_point2d({1, 2});
    EXPECT_NEAR(actual.x, expected.x, 1e-4f);
    EXPECT_NEAR(actual.y, expected.y, 1e-4f);
    // Sends the mapped point back through the stored inverse, which must return the starting point
    // (1, 2). The tolerance absorbs rounding from the rotated frames.
    const auto back = *palette.transforms[entry].inv_transform.transform_point2d(actual);
    EXPECT_NEAR(back.x, 1.0f, 1e-4f);
    EXPECT_NEAR(back.y, 2.0f, 1e-4f);
  }
  // The panned root: (1, 2) + (3, 5).
  EXPECT_EQ(palette.transforms[palette.root_index].transform.transform_point2d({1, 2}),
            (geom::Point2D<float>{4, 7}));
  EXPECT_EQ(palette.metadata[f.scaled.value], TransformKind::AxisAligned);
  EXPECT_EQ(palette.metadata[f.rotated.value], TransformKind::Complex);

  // Unpanned, the root's own entry is entry 0.
  f.b.update();
  // Updating without a pan leaves nothing to append, so there is exactly one entry per spatial
  // node, against one more in the panned case above.
  EXPECT_EQ(build_transform_palette(f.b.tree).transforms.size(), f.b.tree.spatial_nodes.size());
}

TEST(TransformPaletteTest, IdsNameTheNodeEntryTheIdentityOrOneAppendedEntryPerPair) {
  PaletteFixture f;
  f.b.update();
  TransformPalette palette = build_transform_palette(f.b.tree);
  // Taken before any query, because get_id can append to transforms. It is also the index that the
  // first appended entry will receive.
  const size_t node_count = palette.transforms.size();

  const TransformId to_root = palette.get_id(f.child, kRootSpatialNodeIndex, f.b.tree);
  // The low bits hold the node index and bit 24 marks a complex transform. The child's path to the
  // root passes through the 30 degree rotation, so the bit is set.
  EXPECT_EQ(to_root.value, f.child.value | (1u << 24));
  EXPECT_FALSE(to_root.is_axis_aligned());
  // Scale and translation keep the kind bit clear, so the id is simply the node index.
  EXPECT_EQ(palette.get_id(f.scaled, kRootSpatialNodeIndex, f.b.tree).value, f.scaled.value);
  EXPECT_EQ(palette.get_id(f.child, f.child, f.b.tree), TransformId::identity());
  // Queries to the root or from a node to itself are answered from existing entries, so none of
  // the three above may leave a cached pair behind.
  EXPECT_TRUE(palette.map.empty());

  // From the child to the rotated frame is a plain translation: axis-aligned.
  const TransformId relative = palette.get_id(f.child, f.rotated, f.b.tree);
  EXPECT_EQ(relative,
            TransformId::new_(static_cast<uint32_t>(node_count), TransformKind::AxisAligned));
  // The child's origin lies at (4, 0) in the rotated frame. The rotation is shared by both nodes
  // and cancels out.
  EXPECT_EQ(palette.transforms.back().transform.transform_point2d({0, 0}),
            (geom::Point2D<float>{4, 0}));
  // Asking for the same pair again must return the first id and leave the palette one entry
  // longer, not two.
  EXPECT_EQ(palette.get_id(f.child, f.rotated, f.b.tree), relative);
  EXPECT_EQ(palette.transforms.size(), node_count + 1);

  // A different target makes a new pair and so a second appended entry. This path includes the
  // rotation, hence the complex kind.
  const TransformId across = palette.get_id(f.child, f.scaled, f.b.tree);
  EXPECT_EQ(across.index(), node_count + 1);
  EXPECT_FALSE(across.is_axis_aligned());
}

// ---------------------------------------------------------------------------------------------
// Primitive headers and instances.

TEST(PrimitiveHeadersTest, PushAppendsBothHalvesAndReturnsTheIndexBeforeThePush) {
  // Each push adds one element to the float array and one to the integer array, so a single index
  // addresses both halves of a header. The two arrays must keep equal lengths for that to hold.
  PrimitiveHeaders headers;
  const PrimitiveHeader first{
      .local_rect = {{1, 2}, {3, 4}},
      .local_clip_rect = {{5, 6}, {7, 8}},
      .specific_prim_address = GpuCacheAddress{3, 2},
      .transform_id = TransformId::new_(5, TransformKind::Complex),
  };
  // The negative z checks that the sign survives, and 65535 that user data is stored unchanged.
  EXPECT_EQ(headers.push(first, -524288, {65535, 1, 2, 3}), PrimitiveHeaderIndex{0});
  PrimitiveHeader split = first;
  // Headers accept an invalid address and store it as an ordinary integer, 0x400FBFF, in contrast
  // to a glyph instance, where the same address is fatal.
  split.specific_prim_address = GpuCacheAddress::invalid();
  EXPECT_EQ(headers.push(split, 7, {}), PrimitiveHeaderIndex{1});
  ASSERT_EQ(headers.headers_float.size(), 2u);
  ASSERT_EQ(headers.headers_int.size(), 2u);

  EXPECT_EQ(headers.headers_float[0].local_rect, first.local_rect);
  EXPECT_EQ(headers.headers_float[0].local_clip_rect, first.local_clip_rect);
  const PrimitiveHeaderI& i0 = headers.headers_int[0];
  EXPECT_EQ(i0.z, -524288);
  // An address (u, v) is flattened as u + v * 1024, so (3, 2) becomes 2051.
  EXPECT_EQ(i0.specific_prim_address, 3 + 2 * 1024);
  // The whole id is stored, kind bit included: index 5 with bit 24 set.
  EXPECT_EQ(i0.transform_id, 5 | (1 << 24));
  EXPECT_EQ(i0.unused, 0);
  EXPECT_EQ(i0.user_data, (PrimitiveUserData{65535, 1, 2, 3}));
  EXPECT_EQ(headers.headers_int[1].specific_prim_address, 0x400FBFF);
  EXPECT_EQ(headers.headers_int[1].z, 7);
}

TEST(PrimitiveInstanceTest, InstancesPackTheirFieldsBitForBit) {
  struct Case {
    const char* name;
    // Designated initializers leave omitted fields at their defaults. The first brush gives no
    // clip address and so gets 0x7fff, the no-mask value, in the low half of word 1.
    PrimitiveInstanceData packed;
    // Unsigned words let the expected bits be written directly in hex, including those with the
    // top bit set.
    std::array<uint32_t, 4> expected;
  };
  // In brushes and glyphs, word 1 is the task address shifted by 16 over the clip address: task 2
  // without a mask gives 0x00027fff, task 1 with mask 4 gives 0x00010004. Word 2 keeps the segment
  // or glyph index in its low 16 bits, and word 3 keeps the resource address in its low 24, so (3,
  // 2) appears as 0x803. A full task address, 0x7fff, leaves the top bit of word 1 clear. The
  // split composite gives each field a whole word, so its address has no 24-bit limit.
  const Case cases[] = {
      {"brush: header 5, task 2, no mask, segment 3 with left and top edges",
       BrushInstance{
           .prim_header_address = {5},
           .picture_task_address = {2},
           .segment_index = 3,
           .edge_flags = {EdgeAaSegmentMask::LEFT | EdgeAaSegmentMask::TOP},
           .brush_flags = {BrushFlags::SEGMENT_RELATIVE | BrushFlags::PERSPECTIVE_INTERPOLATION},
           .resource_address = 0,
           .brush_kind = BrushKind::Solid,
       }
           .to_instance(),
       {5, 0x00027fff, 0x03030003, 0x01000000}},
      // Every field at its widest: nothing spills into a neighbour.
      {"brush: every field full",
       BrushInstance{
           .prim_header_address = {0x7fffffff},
           .clip_address = {0xffff},
           .picture_task_address = {0x7fff},
           .segment_index = INVALID_SEGMENT_INDEX,
           .edge_flags = {0xff},
           .brush_flags = {0xff},
           .resource_address = 0xffffff,
           .brush_kind = BrushKind::Opacity,
       }
           .to_instance(),
       {0x7fffffff, 0x7fffffff, 0xffffffff, 0x09ffffff}},
      {"glyph: header 7, task 1, mask 4, glyph 9, alpha, horizontal, uv (3, 2)",
       GlyphInstance{
           .prim_header_address = {7},
           .clip_address = {4},
           .picture_task_address = {1},
           .glyph_index_in_text_run = 9,
           .color_mode = ColorMode::ALPHA,
           .subpixel_direction = 1,
           .resource_address = GpuCacheAddress{3, 2},
       }
           .to_instance(),
       {7, 0x00010004, 0x01010009, 0x03000803}},
      {"split composite",
       SplitCompositeInstance{
           .prim_header_address = {12},
           .polygons_address = GpuCacheAddress{1022, 9},
           .z = -3,
           .render_task_index = {6},
       }
           .to_instance(),
       {12, 1022 + 9 * 1024, static_cast<uint32_t>(-3), 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < 4; ++i) {
      // Casting to unsigned preserves the bit pattern, so a z of -3 is compared as its two's
      // complement form.
      EXPECT_EQ(static_cast<uint32_t>(c.packed.data[i]), c.expected[i]) << "word " << i;
    }
  }
}

// A value too wide would spill into the neighbouring field of the same word, so packing stops with
// a message naming the value. The widest legal values, 0xffffff and 0x7fff, are accepted by the
// test above.
TEST(PrimitiveInstanceDeathTest, FieldsTooWideForTheirBitsAreFatalInEveryBuild) {
  EXPECT_DEATH((void)GlyphInstance{.resource_address = GpuCacheAddress::invalid()}.to_instance(),
               vx_test::exact("bug: resource address 0x400fbff does not fit in 24 bits"));
  // The smallest value that needs a 25th bit.
  EXPECT_DEATH((void)BrushInstance{.resource_address = 1u << 24}.to_instance(),
               vx_test::exact("bug: resource address 0x1000000 does not fit in 24 bits"));
  // 0x8000 is the first task address past 15 bits; the message prints it in decimal as 32768.
  EXPECT_DEATH((void)BrushInstance{.picture_task_address = {0x8000}}.to_instance(),
               vx_test::exact("bug: picture task address 32768 does not fit in 15 bits"));
}

// The result is empty for an index that cannot be addressed. 0x7fff is excluded although it fits
// in 15 bits, since it already means that there is no mask. The range has to be checked on the
// wide index, before it is narrowed.
TEST(RenderTaskAddressTest, OnlyIndicesBelowTheNoMaskValueHaveAnAddress) {
  EXPECT_EQ(render_task_address(0), RenderTaskAddress{0});
  EXPECT_EQ(render_task_address(0x7ffe), RenderTaskAddress{0x7ffe});
  EXPECT_EQ(render_task_address(0x7fff), std::nullopt);
  EXPECT_EQ(render_task_address(0x10002), std::nullopt);  // would wrap to 2 in 16 bits
}

// Each builder fills four integers, and slots it does not use must be zero. Fractions are scaled
// by 65535 and rounded, so opacity 0.25 gives 16383.75 and then 16384. Text offsets are scaled by
// 256 and truncated, so 1.7 gives 435.2 and then 435. Converting NaN to an integer is undefined in
// C++, so the NaN row pins the result to 0.
TEST(PrimitiveUserDataTest, EachShaderGetsItsValuesInItsSlots) {
  struct Case {
    const char* name;
    PrimitiveUserData actual;
    PrimitiveUserData expected;
  };
  using T = TransferFunctionCode;
  const GpuCacheAddress uv{3, 2};  // 2051 as one integer
  // The planes flatten to 1 and 2 + 1 * 1024 = 1026; the slot for the absent third plane stays 0.
  const std::array<GpuCacheAddress, 2> two_planes = {GpuCacheAddress{1, 0}, GpuCacheAddress{2, 1}};
  // Some slots pack several values. The image row joins two in the halves of one integer, 9 low
  // and 1 high. In the component transfer row, 0x1234000b holds the four function codes as one hex
  // digit each in the upper 16 bits, with the filter mode below them.
  const Case cases[] = {
      // 0.5 × 65535 = 32767.5 rounds away from zero.
      {"solid at half opacity", brush_solid_user_data(0.5f), {32768, 0, 0, 0}},
      {"solid, NaN opacity", brush_solid_user_data(std::nanf("")), {0, 0, 0, 0}},
      {"image",
       brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                             ShaderRasterSpace::RASTER_SCREEN, 1.0f),
       {9 | 1 << 16, 1, 65535, 0}},
      // Hue rotation by 180°: trunc(3.1415927 × 65536), in f32.
      {"blend, hue rotate",
       brush_blend_user_data(uv, BrushBlendFilter::HUE_ROTATE, {},
                             filter_amount_user_data(180.0f * 0.017453292f)),
       {2051, 2, 205887, 0}},
      {"blend, component transfer",
       brush_blend_user_data(uv, BrushBlendFilter::COMPONENT_TRANSFER,
                             {T::TABLE, T::DISCRETE, T::LINEAR, T::GAMMA}, 2051),
       {2051, static_cast<int32_t>(0x1234000bu), 2051, 0}},
      {"opacity", brush_opacity_user_data(uv, 0.25f), {2051, 16384, 0, 0}},
      {"mix blend", brush_mix_blend_user_data(3, {4}, {5}), {3, 4, 5, 0}},
      {"gradient", brush_gradient_user_data(uv), {2051, 0, 0, 0}},
      {"yuv, two planes", brush_yuv_image_user_data(two_planes), {1, 2 + 1024, 0, 0}},
      // Offsets truncate toward zero; the scale rounds.
      {"text run", text_run_user_data({1.7f, -0.5f}, 0.5f), {435, -128, 32768, 0}},
      {"split composite",
       split_composite_user_data(uv, true, CLIP_TASK_EMPTY),
       {2051, 1, 0, 0x7fff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Each record's fields, grouped by attribute: (offset, bytes) in attribute order.
struct FieldSpan {
  size_t offset;
  size_t size;
};
// Naming the member once keeps its offset and size from drifting apart. It suits attributes that
// cover exactly one member; the others are written out as explicit spans.
#define VX_FIELD(R, m) \
  FieldSpan { offsetof(R, m), sizeof(R::m) }

// The vertex descriptor and the C++ struct describe the same bytes independently, so a field that
// is added, moved or resized must change in both and in this table. Otherwise the shader would
// read its attributes from the wrong offsets.
TEST(InstanceRecordTest, RecordsLieExactlyOverTheirVertexArrayAttributes) {
  struct Case {
    VertexArrayKind kind;
    size_t record_size;
    std::vector<FieldSpan> fields;
  };
  using Clip = ClipMaskInstance;
  using Border = BorderInstance;
  using Gradient = GradientInstance;
  // Attributes and members do not always match one to one. The 16 bytes from the clip record's
  // task_origin form a single attribute, while the border's clip_params is split into two
  // attributes of 16 bytes and the gradient's colors into four, at offsets 0, 16, 32 and 48 within
  // the array.
  const std::vector<Case> cases = {
      {VertexArrayKind::Primitive,
       sizeof(PrimitiveInstanceData),
       {VX_FIELD(PrimitiveInstanceData, data)}},
      {VertexArrayKind::Blur,
       sizeof(BlurInstance),
       {VX_FIELD(BlurInstance, task_address), VX_FIELD(BlurInstance, src_task_address),
        VX_FIELD(BlurInstance, blur_direction)}},
      {VertexArrayKind::Clip,
       sizeof(Clip),
       {{offsetof(Clip, clip_transform_id), 8},
        {offsetof(Clip, clip_data_address), 8},
        VX_FIELD(Clip, local_pos),
        VX_FIELD(Clip, tile_rect),
        VX_FIELD(Clip, sub_rect),
        {offsetof(Clip, task_origin), 16},
        VX_FIELD(Clip, device_pixel_scale)}},
      {VertexArrayKind::Border,
       sizeof(Border),
       {VX_FIELD(Border, task_origin), VX_FIELD(Border, local_rect), VX_FIELD(Border, color0),
        VX_FIELD(Border, color1), VX_FIELD(Border, flags), VX_FIELD(Border, widths),
        VX_FIELD(Border, radius), FieldSpan{offsetof(Border, clip_params), 16},
        FieldSpan{offsetof(Border, clip_params) + 16, 16}}},
      {VertexArrayKind::Scale,
       sizeof(ScalingInstance),
       {VX_FIELD(ScalingInstance, target_rect), VX_FIELD(ScalingInstance, source_rect),
        VX_FIELD(ScalingInstance, source_layer)}},
      {VertexArrayKind::LineDecoration,
       sizeof(LineDecorationInstance),
       {VX_FIELD(LineDecorationInstance, task_rect), VX_FIELD(LineDecorationInstance, local_size),
        VX_FIELD(LineDecorationInstance, wavy_line_thickness),
        VX_FIELD(LineDecorationInstance, style), VX_FIELD(LineDecorationInstance, orientation)}},
      {VertexArrayKind::Gradient,
       sizeof(Gradient),
       {VX_FIELD(Gradient, task_rect), VX_FIELD(Gradient, stops),
        FieldSpan{offsetof(Gradient, colors), 16}, FieldSpan{offsetof(Gradient, colors) + 16, 16},
        FieldSpan{offsetof(Gradient, colors) + 32, 16},
        FieldSpan{offsetof(Gradient, colors) + 48, 16}, VX_FIELD(Gradient, axis_select),
        VX_FIELD(Gradient, start_stop)}},
      {VertexArrayKind::SvgFilter,
       sizeof(SvgFilterInstance),
       {VX_FIELD(SvgFilterInstance, task_address),
        VX_FIELD(SvgFilterInstance, input_1_task_address),
        VX_FIELD(SvgFilterInstance, input_2_task_address), VX_FIELD(SvgFilterInstance, kind),
        VX_FIELD(SvgFilterInstance, input_count), VX_FIELD(SvgFilterInstance, generic_int),
        VX_FIELD(SvgFilterInstance, extra_data_address)}},
      {VertexArrayKind::Composite,
       sizeof(CompositeInstance),
       {VX_FIELD(CompositeInstance, rect), VX_FIELD(CompositeInstance, clip_rect),
        VX_FIELD(CompositeInstance, color), VX_FIELD(CompositeInstance, layer),
        VX_FIELD(CompositeInstance, z_id)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::span<const VertexAttribute> attributes =
        vertex_descriptor(c.kind).instance_attributes;
    // Instances are laid end to end, so the stride must equal sizeof. Trailing padding in the
    // struct would shift each instance after the first.
    EXPECT_EQ(vertex_stride(attributes), c.record_size);
    // Fatal on failure, because the loop uses one index for both lists.
    ASSERT_EQ(attributes.size(), c.fields.size());
    for (size_t i = 0; i < attributes.size(); ++i) {
      SCOPED_TRACE(std::string(attributes[i].name));
      // Padding between members shows up here, as the struct's offset would run ahead of the
      // attribute's.
      EXPECT_EQ(vertex_attribute_offset(attributes, i), c.fields[i].offset);
      EXPECT_EQ(attributes[i].size_in_bytes(), c.fields[i].size);
    }
  }
}

#undef VX_FIELD

// ---------------------------------------------------------------------------------------------
// Image sources.

TEST(ImageSourceTest, RectLayoutWritesTwoBlocksAndQuadLayoutSix) {
  const UvLayout::Quad quad{
      .top_left = {1, 2, 0, 1},
      .top_right = {3, 4, 0, 1},
      .bottom_left = {5, 6, 0, 0.5f},
      .bottom_right = {7, 8, 0.25f, 2},
  };
  // Not const, because the loop below swaps in each case's layout while the remaining fields stay
  // the same.
  ImageSource source{
      .p0 = {10, 20},
      .p1 = {30, 40},
      .texture_layer = 2,
      .user_data = {0.5f, -1, 3},
  };
  // The blocks both layouts share: p0 and p1 fill the first, and the texture layer, converted to
  // float, followed by the three user values fills the second.
  const std::vector<std::array<float, 4>> common = {{10, 20, 30, 40}, {2, 0.5f, -1, 3}};
  std::vector<std::array<float, 4>> with_quad = common;
  // The quad layout adds one block per corner, in the order top left, top right, bottom left,
  // bottom right, which makes 2 + 4 = 6 blocks.
  with_quad.insert(with_quad.end(),
                   {{1, 2, 0, 1}, {3, 4, 0, 1}, {5, 6, 0, 0.5f}, {7, 8, 0.25f, 2}});

  struct Case {
    const char* name;
    UvLayout layout;
    std::vector<std::array<float, 4>> blocks;
  };
  const Case cases[] = {
      {"rect", UvLayout{UvLayout::Rect{}}, common},
      {"quad", UvLayout{quad}, with_quad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that the extracted list holds this case's upload and nothing
    // from the previous one.
    GpuCache cache;
    cache.prepare_for_frames();
    cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, api::DocumentId{}, GlobalFrameId{1}});
    source.uv_rect_kind = c.layout;
    GpuCacheHandle handle;
    // A new handle has no data yet, so a request is expected. If none came, the body would be
    // skipped and the check for exactly one update would fail. The request is destroyed at the end
    // of the if, before the updates are extracted.
    if (std::optional<GpuDataRequest> request = cache.request(handle)) {
      source.write_gpu_blocks(*request);
    }
    const GpuCacheUpdateList list = cache.extract_updates();
    ASSERT_EQ(list.updates.size(), 1u);
    // std::get throws if the update is not a copy, so this also checks its type. The count in the
    // update must agree with the number of blocks delivered in the list.
    EXPECT_EQ(std::get<GpuCacheUpdate::Copy>(list.updates[0].value).block_count, c.blocks.size());
    ASSERT_EQ(list.blocks.size(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) EXPECT_EQ(list.blocks[i].data, c.blocks[i]) << i;
  }
}

}  // namespace
}  // namespace vexil
