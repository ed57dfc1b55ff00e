// Display items through the byte codec (every kind at its encoded width, field placement, and the
// corruption texts of every tagged union), the identifier operations and the value helpers.
#include "vexil_api/src/display_item.h"

#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "vexil_api/src/filter.h"

namespace vexil::api {
namespace {

using bytewise::Bytes;
using bytewise::ByteSlice;
using DI = DisplayItem;

// Sample values shared by the tests below. Neighbouring numbers differ, so that a field read from
// the wrong place does not happen to compare equal.
constexpr PipelineId kPipe{3, 4};
constexpr ColorF kColor{0.125f, 0.25f, 0.5f, 0.75f};
constexpr ImageKey kImage{IdNamespace{9}, 11};
const LayoutRect kRect{{1, 2}, {30, 40}};
const SpaceAndClip kSpaceAndClip{SpatialId::new_(6, kPipe), ClipId::clip(8, kPipe)};
// All ten bytes of the tag and sub-tag differ, which exposes a wrong width or byte order.
const HitTestTag kTag{0x1122334455667788ULL, 0x99aa};

// Common properties for the sample items. Passing true makes an item 10 bytes longer: 8 for the
// tag and 2 for the sub-tag. The byte that says whether a tag is present is written either way, so
// a rectangle goes from 68 to 78.
CommonItemProperties common(bool tagged) {
  CommonItemProperties c;
  c.clip_rect = kRect;
  c.clip_id = ClipId::clip_chain(7, kPipe);
  c.spatial_id = SpatialId::new_(5, kPipe);
  if (tagged) c.hit_test_tag = kTag;
  // Two flags together give 3, while a default PrimitiveFlags holds 1, so a decoder that left the
  // default in place would be noticed.
  c.flags =
      PrimitiveFlags{PrimitiveFlags::IS_BACKFACE_VISIBLE | PrimitiveFlags::IS_SCROLLBAR_CONTAINER};
  return c;
}

// The last side has another style than the first three, so a codec that repeats one side does not
// pass.
NormalBorder normal_border() {
  BorderSide side{kColor, BorderStyle::Dashed};
  return NormalBorder{
      side, side, side, BorderSide{kColor, BorderStyle::Outset}, BorderRadius::uniform(2), false};
}

// Only the source varies between callers, and so it alone accounts for the different widths: an
// image key takes 8 bytes, a linear gradient 17 and a radial one 25, giving 137, 146 and 154 for
// the whole border.
NinePatchBorder nine_patch(NinePatchBorderSource source) {
  return NinePatchBorder{source,
                         10,
                         20,
                         DeviceIntSideOffsets{1, 2, 3, 4},
                         true,
                         RepeatMode::Round,
                         RepeatMode::Space,
                         LayoutSideOffsets{1, 2, 3, 4}};
}

const LinearGradient kLinear{{1, 2}, {3, 4}, ExtendMode::Repeat};
const RadialGradient kRadial{{5, 6}, {7, 8}, 0.25f, 0.75f, ExtendMode::Repeat};

// Returns the bare encoding, so its size is the item's width. Tests that decode it again add the
// red zone themselves.
Bytes encode(const DisplayItem& item) {
  Bytes bytes;
  bytewise::poke_into_vec(item, bytes);
  return bytes;
}

// Copies instead of casting the pointer, because the offsets are mostly unaligned: the tag byte in
// front shifts what follows by one. There is no bounds check, so the caller must know that four
// bytes exist at the offset.
float f32_at(const Bytes& bytes, size_t offset) {
  float v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}
uint64_t u64_at(const Bytes& bytes, size_t offset) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

// Encodes one sample of each form, compares its width with a literal, then decodes it and compares
// the values. The literals are there on purpose: a width computed from the types would follow a
// layout change without complaint.
TEST(DisplayItemCodecTest, EveryKindEncodesAtItsWidthAndReadsBack) {
  struct Case {
    const char* what;
    DisplayItem item;
    size_t size;
  };
  // Widths add up from the parts. Common properties take 51 bytes: 16 for the clip rect, 17 for
  // the clip id, 16 for the spatial id, and one each for the hit-test flag and the primitive
  // flags. With the item tag and a 16-byte colour, a rectangle is 1 + 51 + 16 = 68. Items with
  // optional or tagged fields have a row for each form: an image mask takes a clip from 68 to 93,
  // since it adds a key of 8, a rect of 16 and a flag of 1.
  const std::vector<Case> cases = {
      {"rectangle", {DI::Rectangle{common(false), kColor}}, 68},
      {"rectangle, tagged", {DI::Rectangle{common(true), kColor}}, 78},
      {"clear rect", {DI::ClearRect{common(false)}}, 52},
      {"hit-test area, tagged", {DI::HitTestArea{common(true)}}, 62},
      {"text", {DI::Text{common(false), kRect, kColor, {IdNamespace{1}, 2}, std::nullopt}}, 93},
      {"text, options",
       {DI::Text{common(false),
                 kRect,
                 kColor,
                 {IdNamespace{1}, 2},
                 GlyphRenderOptions{FontRenderMode::Alpha, 0x80}}},
       98},
      {"text, options, tagged",
       {DI::Text{common(true),
                 kRect,
                 kColor,
                 {IdNamespace{1}, 2},
                 GlyphRenderOptions{FontRenderMode::Mono, 0x10}}},
       108},
      {"line decoration",
       {DI::LineDecoration{common(false), kRect, LineOrientation::Vertical, 1.5f, kColor,
                           LineStyle::Wavy}},
       90},
      {"border, normal", {DI::Border{common(false), kRect, {1, 2, 3, 4}, normal_border()}}, 186},
      {"border, normal, tagged (the largest item)",
       {DI::Border{common(true), kRect, {1, 2, 3, 4}, normal_border()}},
       196},
      {"border, nine-patch image",
       {DI::Border{common(false), kRect, {1, 2, 3, 4}, nine_patch(kImage)}},
       137},
      {"border, nine-patch gradient",
       {DI::Border{common(false), kRect, {1, 2, 3, 4}, nine_patch(kLinear)}},
       146},
      {"border, nine-patch radial gradient",
       {DI::Border{common(false), kRect, {1, 2, 3, 4}, nine_patch(kRadial)}},
       154},
      {"box shadow",
       {DI::BoxShadow{common(false),
                      kRect,
                      {1, -1},
                      kColor,
                      3,
                      4,
                      BorderRadius::uniform(5),
                      BoxShadowClipMode::Inset}},
       133},
      {"push shadow", {DI::PushShadow{kSpaceAndClip, Shadow{{1, 2}, kColor, 3}, true}}, 63},
      {"gradient", {DI::Gradient{common(false), kRect, {10, 11}, {12, 13}, kLinear}}, 101},
      {"radial gradient",
       {DI::RadialGradient{common(false), kRect, kRadial, {10, 11}, {12, 13}}},
       109},
      {"image",
       {DI::Image{common(false), kRect, kImage, ImageRendering::Pixelated, AlphaType::Alpha,
                  kColor}},
       94},
      {"repeating image",
       {DI::RepeatingImage{common(false),
                           kRect,
                           {5, 6},
                           {7, 8},
                           kImage,
                           ImageRendering::CrispEdges,
                           AlphaType::PremultipliedAlpha,
                           kColor}},
       110},
      {"yuv image, interleaved",
       {DI::YuvImage{common(false), kRect, YuvData{YuvData::Interleaved{kImage}},
                     ColorDepth::Color10, YuvColorSpace::Rec2020, ColorRange::Full,
                     ImageRendering::Pixelated}},
       81},
      {"yuv image, nv12",
       {DI::YuvImage{common(false), kRect, YuvData{YuvData::NV12{kImage, {IdNamespace{9}, 12}}},
                     ColorDepth::Color8, YuvColorSpace::Rec709, ColorRange::Limited,
                     ImageRendering::Auto}},
       89},
      {"yuv image, planar",
       {DI::YuvImage{common(false), kRect,
                     YuvData{YuvData::Planar{kImage, {IdNamespace{9}, 12}, {IdNamespace{9}, 13}}},
                     ColorDepth::Color16, YuvColorSpace::Rec601, ColorRange::Full,
                     ImageRendering::CrispEdges}},
       97},
      {"backdrop filter", {DI::BackdropFilter{common(false)}}, 52},
      {"clip", {DI::Clip{ClipId::clip(9, kPipe), kSpaceAndClip, kRect, std::nullopt}}, 68},
      {"clip, image mask",
       {DI::Clip{ClipId::clip(9, kPipe), kSpaceAndClip, kRect, ClipImageMask{kImage, kRect, true}}},
       93},
      {"clip chain", {DI::ClipChain{{4, kPipe}, std::nullopt}}, 18},
      {"clip chain, parent", {DI::ClipChain{{4, kPipe}, ApiClipChainId{3, kPipe}}}, 34},
      {"scroll frame",
       {DI::ScrollFrame{ClipId::clip(10, kPipe),
                        SpatialId::new_(11, kPipe),
                        kRect,
                        kRect,
                        kSpaceAndClip,
                        std::nullopt,
                        std::nullopt,
                        ScrollSensitivity::Script,
                        {-1, -2}}},
       110},
      {"scroll frame, external id and mask",
       {DI::ScrollFrame{ClipId::clip(10, kPipe),
                        SpatialId::new_(11, kPipe),
                        kRect,
                        kRect,
                        kSpaceAndClip,
                        ExternalScrollId{77, kPipe},
                        ClipImageMask{kImage, kRect, false},
                        ScrollSensitivity::ScriptAndInputEvents,
                        {-1, -2}}},
       151},
      {"sticky frame",
       {DI::StickyFrame{SpatialId::new_(12, kPipe),
                        SpatialId::new_(2, kPipe),
                        kRect,
                        {},
                        {-1, 1},
                        {-2, 2},
                        {3, 4}}},
       77},
      {"sticky frame, four margins",
       {DI::StickyFrame{SpatialId::new_(12, kPipe),
                        SpatialId::new_(2, kPipe),
                        kRect,
                        StickyMargins{1, 2, 3, 4},
                        {-1, 1},
                        {-2, 2},
                        {3, 4}}},
       93},
      {"nested pipeline",
       {DI::NestedPipeline{kRect, {{0, 0}, {5, 5}}, kSpaceAndClip, {8, 9}, true}},
       75},
      {"reference frame, transform, plain value",
       {DI::PushReferenceFrame{{1, 2},
                               SpatialId::new_(2, kPipe),
                               {},
                               TransformStyle::Preserve3D,
                               PropertyBinding<LayoutTransform>::plain(LayoutTransform::from_array(
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})),
                               SpatialId::new_(3, kPipe)}},
       108},
      {"reference frame, scroll-relative without id",
       {DI::PushReferenceFrame{{1, 2},
                               SpatialId::new_(2, kPipe),
                               ReferenceFrameKind{ReferenceFrameKind::ScrollRelative{}},
                               TransformStyle::Flat,
                               {},
                               SpatialId::new_(3, kPipe)}},
       109},
      {"reference frame, scroll-relative with id, bound transform",
       {DI::PushReferenceFrame{
           {1, 2},
           SpatialId::new_(2, kPipe),
           ReferenceFrameKind{ReferenceFrameKind::ScrollRelative{ExternalScrollId{5, kPipe}}},
           TransformStyle::Flat,
           PropertyBinding<LayoutTransform>::binding(PropertyBindingId{IdNamespace{2}, 3},
                                                     LayoutTransform::identity()),
           SpatialId::new_(3, kPipe)}},
       133},
      {"stacking context, no clip, screen space",
       {DI::PushStackingContext{{1, 2},
                                SpatialId::new_(4, kPipe),
                                PrimitiveFlags{0},
                                TransformStyle::Preserve3D,
                                MixBlendMode::Luminosity,
                                std::nullopt,
                                RasterSpace::screen(),
                                true,
                                false}},
       32},
      {"stacking context, clip, local space",
       {DI::PushStackingContext{{1, 2},
                                SpatialId::new_(4, kPipe),
                                PrimitiveFlags{},
                                TransformStyle::Flat,
                                MixBlendMode::Multiply,
                                ClipId::clip_chain(2, kPipe),
                                RasterSpace::local(2.5f),
                                false,
                                true}},
       53},
      {"set gradient stops", {DI::SetGradientStops{}}, 1},
      {"set filter ops", {DI::SetFilterOps{}}, 1},
      {"set filter data", {DI::SetFilterData{}}, 1},
      {"set filter primitives", {DI::SetFilterPrimitives{}}, 1},
      {"pop reference frame", {DI::PopReferenceFrame{}}, 1},
      {"pop stacking context", {DI::PopStackingContext{}}, 1},
      {"pop all shadows", {DI::PopAllShadows{}}, 1},
  };

  // Gathers the first byte of each encoding, so that the checks after the loop can tell whether a
  // kind is absent from the table.
  std::set<uint8_t> tags_seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = encode(c.item);
    // An assertion that ends the test, because the next lines read the first byte and build on
    // this size.
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[0], c.item.tag());
    tags_seen.insert(bytes[0]);

    // Read back from the bytes followed by a list's red zone.
    bytes.resize(bytes.size() + bytewise::kDisplayItemMaxSize, 0);
    // Starts as a different kind for every row but the last, so a decoder that leaves its output
    // untouched is caught.
    DisplayItem back{DI::PopAllShadows{}};
    ByteSlice rest = bytewise::peek_from_slice(ByteSlice(bytes), back);
    // Decoding must stop exactly at the end of the item. In a list the next item starts there, so
    // reading one byte too many or too few would put all that follows out of step.
    EXPECT_EQ(rest.size(), bytewise::kDisplayItemMaxSize);
    EXPECT_TRUE(back == c.item) << debug_string(c.item) << "\ncame back as\n" << debug_string(back);
  }
  // 28 different tags with 27 as the largest leave no gap, so each tag from 0 to 27 has occurred.
  // A new kind needs a row above and both numbers raised.
  EXPECT_EQ(tags_seen.size(), 28u);
  EXPECT_EQ(*tags_seen.rbegin(), 27);
  // A kind without fields is its tag byte and nothing else.
  EXPECT_EQ(encode(DisplayItem{DI::PopReferenceFrame{}}), Bytes{25});
}

// A round trip cannot notice two fields swapped in the writer and the reader alike. Fixed offsets
// can, so this test reads single fields straight from the bytes.
TEST(DisplayItemCodecTest, FieldsSitAtTheirOffsets) {
  // A tagged rectangle: tag, clip rect, clip id, spatial id, hit-test tag, flags, colour.
  Bytes r = encode(DisplayItem{DI::Rectangle{common(true), kColor}});
  // Byte 0 is the item's tag, so the clip rect starts at 1. Its floats are x, y, width and height,
  // which puts the height at 1 + 3 * 4 = 13.
  EXPECT_EQ(f32_at(r, 1), 1.0f);    // clip rect origin x
  EXPECT_EQ(f32_at(r, 13), 40.0f);  // clip rect height
  EXPECT_EQ(r[17], 1);              // ClipId::ClipChain
  EXPECT_EQ(u64_at(r, 18), 7u);
  // The pipeline is two 32-bit words, read here as one 64-bit number: the first word, 3, is the
  // low half and the second, 4, the high half.
  EXPECT_EQ(u64_at(r, 26), uint64_t{4} << 32 | 3);  // pipeline (3, 4)
  EXPECT_EQ(u64_at(r, 34), 5u);                     // spatial index
  EXPECT_EQ(r[50], 1);                              // hit-test tag present
  EXPECT_EQ(u64_at(r, 51), kTag.tag);
  // Put together from two bytes, low byte first: 0xaa, then 0x99.
  EXPECT_EQ(r[59] | r[60] << 8, kTag.sub_tag);
  EXPECT_EQ(r[61], 3);  // primitive flags
  EXPECT_EQ(f32_at(r, 62), kColor.r);
  // Alpha is the fourth float of the colour, at 62 + 3 * 4 = 74. It ends at byte 78, the width
  // given for a tagged rectangle in the table above.
  EXPECT_EQ(f32_at(r, 74), kColor.a);

  // A linear gradient item has its tile fields before the gradient, a radial one after it.
  constexpr size_t kAfterBounds = 1 + 51 + 16;
  // The bounds end at 1 + 51 + 16 = 68. The two tile pairs take 16 bytes, so the gradient starts
  // at 84; its two points take another 16, which leaves the extend mode at 100, the last of 101
  // bytes.
  Bytes g = encode(DisplayItem{DI::Gradient{common(false), kRect, {10, 11}, {12, 13}, kLinear}});
  EXPECT_EQ(f32_at(g, kAfterBounds), 10.0f);
  EXPECT_EQ(f32_at(g, kAfterBounds + 16), kLinear.start_point.x);
  EXPECT_EQ(g[kAfterBounds + 32], 1);  // extend mode, last
  Bytes rg =
      encode(DisplayItem{DI::RadialGradient{common(false), kRect, kRadial, {10, 11}, {12, 13}}});
  // Here the gradient comes first. Centre, radius and the two offsets take 24 bytes and the extend
  // mode one, so the tile fields start at 68 + 25 = 93.
  EXPECT_EQ(f32_at(rg, kAfterBounds), kRadial.center.x);
  EXPECT_EQ(f32_at(rg, kAfterBounds + 25), 10.0f);

  // A stacking context: the optional clip id's flag, then the raster space's tag and scale.
  Bytes sc = encode(DisplayItem{DI::PushStackingContext{{1, 2},
                                                        SpatialId::new_(4, kPipe),
                                                        PrimitiveFlags{},
                                                        TransformStyle::Flat,
                                                        MixBlendMode::Multiply,
                                                        std::nullopt,
                                                        RasterSpace::local(2.5f),
                                                        true,
                                                        false}});
  // Four bytes more than the screen-space row in the table, which has no scale to store. The reads
  // below go up to byte 35, so a shorter result must end the test here.
  ASSERT_EQ(sc.size(), 36u);
  // The tag, an origin of 8 bytes and a spatial id of 16 come before this: 1 + 8 + 16 = 25.
  EXPECT_EQ(sc[25], 1);  // primitive flags
  EXPECT_EQ(sc[27], 1);  // MixBlendMode::Multiply
  EXPECT_EQ(sc[28], 0);  // no clip id
  EXPECT_EQ(sc[29], 0);  // RasterSpace::Local
  EXPECT_EQ(f32_at(sc, 30), 2.5f);
  // The two closing flags are given opposite values, so that exchanging them shows.
  EXPECT_EQ(sc[34], 1);  // spare flag
  EXPECT_EQ(sc[35], 0);  // backdrop root
}

// Decodes a value of type T from the bytes followed by a red zone.
template <typename T>
void decode_as(Bytes bytes) {
  // The callers pass as little as one byte. The zeros give the decoder as much room as the largest
  // form of T could ask for, so a bad tag is the only thing wrong with the input.
  bytes.resize(bytes.size() + bytewise::max_size_of<T> + 1, 0);
  T value{};
  // The value is thrown away, since the callers only look at whether decoding dies and with which
  // text.
  bytewise::peek_from_slice(ByteSlice(bytes), value);
}

using vx_test::exact;

// Feeds each tagged union the first tag it does not know and expects the process to die with a
// text that names the type, the limit and the value found. Carrying on would mean choosing a form
// for bytes whose meaning is unknown.
TEST(DisplayItemDeathTest, TagAboveTheLargestIsCorruption) {
  struct Case {
    const char* name;
    uint32_t max_tag;
    // Each instance of decode_as has the same signature, so plain function pointers let one table
    // cover unrelated types.
    void (*decode)(Bytes);
  };
  const Case cases[] = {
      {"DisplayItem", 27, decode_as<DisplayItem>},
      {"ClipId", 1, decode_as<ClipId>},
      {"PropertyBinding", 1, decode_as<PropertyBinding<float>>},
      {"ScrollSensitivity", 1, decode_as<ScrollSensitivity>},
      {"LineOrientation", 1, decode_as<LineOrientation>},
      {"LineStyle", 3, decode_as<LineStyle>},
      {"RepeatMode", 3, decode_as<RepeatMode>},
      {"NinePatchBorderSource", 2, decode_as<NinePatchBorderSource>},
      {"BorderDetails", 1, decode_as<BorderDetails>},
      {"BorderStyle", 9, decode_as<BorderStyle>},
      {"BoxShadowClipMode", 1, decode_as<BoxShadowClipMode>},
      {"ExtendMode", 1, decode_as<ExtendMode>},
      {"ReferenceFrameKind", 1, decode_as<ReferenceFrameKind>},
      {"TransformStyle", 1, decode_as<TransformStyle>},
      {"FilterPrimitiveInput", 2, decode_as<FilterPrimitiveInput>},
      {"RasterSpace", 1, decode_as<RasterSpace>},
      {"MixBlendMode", 15, decode_as<MixBlendMode>},
      {"ImageRendering", 2, decode_as<ImageRendering>},
      {"AlphaType", 1, decode_as<AlphaType>},
      {"YuvColorSpace", 2, decode_as<YuvColorSpace>},
      {"ColorRange", 1, decode_as<ColorRange>},
      {"ColorDepth", 3, decode_as<ColorDepth>},
      {"YuvData", 2, decode_as<YuvData>},
      {"FontRenderMode", 2, decode_as<FontRenderMode>},
      {"ClipMode", 1, decode_as<ClipMode>},
      {"FilterOp", 15, decode_as<FilterOp>},
      {"ColorSpace", 1, decode_as<ColorSpace>},
      {"CompositeOperator", 6, decode_as<CompositeOperator>},
      {"FilterPrimitiveKind", 9, decode_as<FilterPrimitiveKind>},
      {"ComponentTransferFuncType", 4, decode_as<ComponentTransferFuncType>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One past the limit is the tightest case: DisplayItem accepts 27, so the byte 28 must fail
    // with "should be <= 27, but was 28". When a union gains a form, its limit in the table has to
    // rise, or this byte becomes a valid tag and nothing dies.
    const uint32_t bad = c.max_tag + 1;
    const std::string message = std::string("VXDL: memory corruption detected while parsing ") +
                                c.name + " - enum tag should be <= " + std::to_string(c.max_tag) +
                                ", but was " + std::to_string(bad);
    EXPECT_DEATH(c.decode(Bytes{static_cast<uint8_t>(bad)}), exact(message));
  }

  // Inside an item: a rectangle whose clip id tag reads 2.
  Bytes rect = encode(DisplayItem{DI::Rectangle{common(false), kColor}});
  // Offset 17 follows the item tag and the 16-byte clip rect. The message must name ClipId, the
  // innermost type being read, and not the rectangle around it.
  rect[17] = 2;
  EXPECT_DEATH(
      decode_as<DisplayItem>(rect),
      exact("VXDL: memory corruption detected while parsing ClipId - enum tag should be <= 1, "
            "but was 2"));
}

TEST(DisplayItemIdentifierTest, ClipIdRootValidityAndPipeline) {
  const PipelineId p{5, 7};
  EXPECT_TRUE(ClipId{} == ClipId::invalid());
  // The invalid id is an ordinary clip node with the largest number in pipeline (0, 0), so it
  // needs no tag of its own in the encoding.
  EXPECT_TRUE(ClipId::invalid() == ClipId::clip(std::numeric_limits<uint64_t>::max(), {0, 0}));

  struct Case {
    ClipId id;
    bool root, valid;
  };
  // Validity depends on the kind and the number, not on the pipeline: a clip node with the largest
  // number is invalid in (5, 7) too, while a clip chain with that same number is valid.
  const Case cases[] = {
      {ClipId::root(p), true, true},
      {ClipId::clip(1, p), false, true},
      {ClipId::clip(std::numeric_limits<uint64_t>::max(), p), false, false},
      {ClipId::invalid(), false, false},
      {ClipId::clip_chain(0, p), false, true},  // only clip nodes can be the root
      {ClipId::clip_chain(std::numeric_limits<uint64_t>::max(), p), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.id));
    EXPECT_EQ(c.id.is_root(), c.root);
    EXPECT_EQ(c.id.is_valid(), c.valid);
  }
  EXPECT_TRUE(ClipId::clip_chain(3, p).pipeline_id() == p);
  EXPECT_TRUE(ClipId::root(p).pipeline_id() == p);

  // A clip node and a chain with the same number are different keys.
  HashMap<ClipId, int> map;
  map[ClipId::clip(3, p)] = 1;
  map[ClipId::clip_chain(3, p)] = 2;
  // Two entries show that the kind takes part in comparing keys; with the number and pipeline
  // alone, the second write would have replaced the first.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[ClipId::clip(3, p)], 1);
}

TEST(DisplayItemIdentifierTest, SpatialAndExternalScrollIds) {
  const PipelineId p{1, 2};
  // The first two indices of a pipeline are taken: 0 is the root reference frame and 1 the root
  // scroll node. Index 2, checked below, is neither.
  EXPECT_TRUE(SpatialId::root_reference_frame(p) == SpatialId::new_(0, p));
  EXPECT_TRUE(SpatialId::root_scroll_node(p) == SpatialId::new_(1, p));
  EXPECT_TRUE(SpatialId::root_reference_frame(p).is_root_reference_frame());
  EXPECT_FALSE(SpatialId::root_reference_frame(p).is_root_scroll_node());
  EXPECT_TRUE(SpatialId::root_scroll_node(p).is_root_scroll_node());
  EXPECT_FALSE(SpatialId::new_(2, p).is_root_reference_frame());
  EXPECT_FALSE(SpatialId::new_(2, p).is_root_scroll_node());
  EXPECT_TRUE(SpatialId::new_(9, p).pipeline_id() == p);
  // A default spatial id is therefore a root reference frame, unlike a default ClipId, which is
  // the invalid one. Forgetting to set it does not yield a value that stands out.
  EXPECT_TRUE(SpatialId{} == SpatialId::new_(0, PipelineId{0, 0}));

  // For external scroll ids, it is the number 0 that marks the root.
  EXPECT_TRUE((ExternalScrollId{0, p}.is_root()));
  EXPECT_FALSE((ExternalScrollId{4, p}.is_root()));
  EXPECT_TRUE((ExternalScrollId{4, p}.pipeline_id() == p));
}

TEST(DisplayItemValueTest, BorderRadiusZeroAndUniform) {
  const float nan = std::nanf("");
  struct ZeroCase {
    const char* what;
    BorderRadius radius;
    bool zero;
  };
  // A corner counts as zero as soon as one of its sides is zero, since it then has no curve. The
  // NaN rows pin down how that is decided: with a height of 0 the corner is zero whatever the
  // width, which a product of the sides would miss because NaN * 0 is NaN. With NaN on both sides,
  // neither equals zero and the answer is false.
  const ZeroCase zero_cases[] = {
      {"default", BorderRadius{}, true},
      {"one corner with zero height", {{}, {}, {3, 0}, {}}, true},
      {"one corner with both sides", {{}, {}, {3, 2}, {}}, false},
      {"NaN width against a zero height", {{nan, 0}, {}, {}, {}}, true},
      {"NaN in both sides", {{nan, nan}, {}, {}, {}}, false},
      {"uniform 1", BorderRadius::uniform(1), false},
  };
  for (const ZeroCase& c : zero_cases) EXPECT_EQ(c.radius.is_zero(), c.zero) << c.what;

  EXPECT_EQ(BorderRadius::uniform(2.5f).is_uniform(), std::optional<float>(2.5f));
  EXPECT_EQ(BorderRadius::uniform_size({2, 2}).is_uniform(), std::optional<float>(2.0f));
  // Four equal corners are not enough: width and height must match as well, because the answer is
  // a single number.
  EXPECT_EQ(BorderRadius::uniform_size({2, 3}).is_uniform(), std::nullopt);
  BorderRadius one_height = BorderRadius::uniform(2.5f);
  // Changes one of the eight lengths, the very last, so a comparison that stops early would still
  // call the radius uniform.
  one_height.bottom_right.height = 2.0f;
  EXPECT_EQ(one_height.is_uniform(), std::nullopt);
  // NaN is not equal to itself, so no common value can be found even though every length was set
  // from the same one.
  EXPECT_EQ(BorderRadius::uniform(nan).is_uniform(), std::nullopt);
  // A radius of zero is uniform too. The result holds 0.0, which is not the same as holding
  // nothing, so callers must ask whether there is a value before they look at it.
  EXPECT_EQ(BorderRadius{}.is_uniform(), std::optional<float>(0.0f));

  // Whole numbers are printed with ".0", so 1 appears as 1.0.
  EXPECT_EQ(debug_string(BorderRadius::uniform(1)),
            "BorderRadius { top_left: Size2D(1.0, 1.0), top_right: Size2D(1.0, 1.0), "
            "bottom_left: Size2D(1.0, 1.0), bottom_right: Size2D(1.0, 1.0) }");
}

TEST(DisplayItemValueTest, SmallOperationsAndDefaults) {
  // Runs through all ten tags, up to the limit of 9 in the corruption table, so the other eight
  // styles are checked for not being hidden as well.
  for (uint8_t t = 0; t <= 9; ++t) {
    auto style = static_cast<BorderStyle>(t);
    EXPECT_EQ(is_hidden(style), t == 0 || t == 5) << enum_name(style);
  }

  EXPECT_EQ(RasterSpace::local(0.5f).local_scale(), std::optional<float>(0.5f));
  // Screen space has no scale of its own, and it reports that as no value instead of as 1.
  EXPECT_EQ(RasterSpace::screen().local_scale(), std::nullopt);

  struct YuvCase {
    YuvData data;
    YuvFormat format;
    int planes;
  };
  // The image keys stay at their defaults, because the format follows from which form the data
  // holds. The plane count equals the number of keys in that form: NV12 has two, planar three and
  // interleaved one.
  const YuvCase yuv_cases[] = {
      {{YuvData::NV12{}}, YuvFormat::NV12, 2},
      {{YuvData::Planar{}}, YuvFormat::Planar, 3},
      {{YuvData::Interleaved{}}, YuvFormat::Interleaved, 1},
  };
  for (const YuvCase& c : yuv_cases) {
    EXPECT_EQ(c.data.get_format(), c.format);
    EXPECT_EQ(get_plane_num(c.format), c.planes);
  }
  EXPECT_EQ(YuvFormat{}, YuvFormat::NV12);

  // The default has its lowest bit set, so an item with no flags at all must be written
  // PrimitiveFlags{0}, as in the screen-space stacking context above.
  EXPECT_EQ(PrimitiveFlags{}.bits, 1);
  EXPECT_EQ(CommonItemProperties{}.flags.bits, 1);
  EXPECT_TRUE(CommonItemProperties{}.clip_id == ClipId::invalid());
  EXPECT_EQ(BorderSide{}.style, BorderStyle::None);
  EXPECT_EQ(ComplexClipRegion{}.mode, ClipMode::Clip);
  EXPECT_TRUE(ComplexClipRegion::new_(kRect, BorderRadius::uniform(3), ClipMode::ClipOut) ==
              (ComplexClipRegion{kRect, BorderRadius::uniform(3), ClipMode::ClipOut}));
}

TEST(DisplayItemValueTest, EnumNamesByTag) {
  // Samples from different places in the enums, so that a name table with an entry left out or out
  // of order gives a wrong answer somewhere.
  EXPECT_STREQ(enum_name(BorderStyle::None), "None");
  EXPECT_STREQ(enum_name(BorderStyle::Hidden), "Hidden");
  EXPECT_STREQ(enum_name(BorderStyle::Outset), "Outset");
  EXPECT_STREQ(enum_name(BoxShadowClipMode::Outset), "Outset");
  EXPECT_STREQ(enum_name(BoxShadowClipMode::Inset), "Inset");
  EXPECT_STREQ(enum_name(ImageRendering::Auto), "Auto");
  EXPECT_STREQ(enum_name(ImageRendering::CrispEdges), "CrispEdges");
  EXPECT_STREQ(enum_name(ImageRendering::Pixelated), "Pixelated");
  EXPECT_STREQ(enum_name(ClipMode::ClipOut), "ClipOut");
  EXPECT_STREQ(enum_name(MixBlendMode::Luminosity), "Luminosity");
  // A host byte out of range is answered without reading past the table.
  EXPECT_STREQ(enum_name(static_cast<BorderStyle>(10)), "?");
  // 10 is the first value past BorderStyle's limit of 9, and 255 is the largest that a byte can
  // hold.
  EXPECT_STREQ(enum_name(static_cast<ImageRendering>(255)), "?");

  EXPECT_STREQ(DisplayItem{DI::Rectangle{}}.kind_name(), "Rectangle");
  EXPECT_STREQ(DisplayItem{DI::PopAllShadows{}}.kind_name(), "PopAllShadows");
  // An item without fields prints as its bare kind name, with no braces after it.
  EXPECT_EQ(debug_string(DisplayItem{DI::PopStackingContext{}}), "PopStackingContext");
}

}  // namespace
}  // namespace vexil::api
