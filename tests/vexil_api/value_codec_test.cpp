// The shared API values through the display-list codec: their encoded widths and round trips.
#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"

#include <string>

#include "bytewise/src/codec.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/units.h"

namespace vexil::api {
namespace {

using bytewise::max_size_of;

// These are compile-time bounds on the encoded width, and they follow from the parts: a transform
// is 16 floats of 4 bytes, so 64, and a glyph instance is a 4-byte index plus an 8-byte point, so
// 12. A change to a type that alters its encoding stops the build here.
static_assert(max_size_of<LayoutPoint> == 8);
static_assert(max_size_of<LayoutVector> == 8);
static_assert(max_size_of<LayoutSize> == 8);
static_assert(max_size_of<LayoutRect> == 16);
static_assert(max_size_of<LayoutSideOffsets> == 16);
static_assert(max_size_of<LayoutTransform> == 64);
static_assert(max_size_of<ColorF> == 16);
static_assert(max_size_of<ColorU> == 4);
static_assert(max_size_of<PipelineId> == 8);
static_assert(max_size_of<ImageKey> == 8);
static_assert(max_size_of<FontInstanceKey> == 8);
static_assert(max_size_of<PropertyBindingId> == 8);
static_assert(max_size_of<GlyphInstance> == 12);
static_assert(max_size_of<ExternalImageType> == 2);
static_assert(max_size_of<FontRenderMode> == 1);
static_assert(max_size_of<ColorDepth> == 1);

template <typename T>
bytewise::Bytes encode(const T& value) {
  // Starts from an empty vector, so the final size is exactly the width of this one value.
  bytewise::Bytes bytes;
  bytewise::poke_into_vec(value, bytes);
  return bytes;
}

// Encodes, checks the width, then decodes from the bytes followed by a red zone.
template <typename T>
void expect_round_trip(const T& value, size_t width) {
  bytewise::Bytes bytes = encode(value);
  EXPECT_EQ(bytes.size(), width) << debug_string(value);
  // The zeroed tail is as long as the largest encoding of T. It gives the decoder room beyond the
  // value and makes reading too far measurable.
  bytes.resize(bytes.size() + max_size_of<T>, 0);
  T back{};
  bytewise::ByteSlice rest = bytewise::peek_from_slice(bytewise::ByteSlice(bytes), back);
  // What remains must be exactly the tail, which proves that decoding used as many bytes as
  // encoding wrote.
  EXPECT_EQ(rest.size(), max_size_of<T>);
  EXPECT_TRUE(back == value) << debug_string(value) << " came back as " << debug_string(back);
}

TEST(ValueCodecTest, SharedValuesRoundTripAtTheirWidths) {
  expect_round_trip(LayoutPoint{1.5f, -2.0f}, 8);
  expect_round_trip(LayoutVector{0.25f, 3.0f}, 8);
  expect_round_trip(LayoutSize{10.0f, 20.0f}, 8);
  expect_round_trip(LayoutRect{{1, 2}, {3, 4}}, 16);
  expect_round_trip(DeviceIntRect{{-1, 2}, {300, 400}}, 16);
  expect_round_trip(ColorF::new_(0.1f, 0.2f, 0.3f, 0.4f), 16);
  expect_round_trip(ColorU::new_(1, 2, 3, 4), 4);
  expect_round_trip(IdNamespace{7}, 4);
  expect_round_trip(Epoch{9}, 4);
  expect_round_trip(PipelineId{1, 2}, 8);
  expect_round_trip(DocumentId{IdNamespace{3}, 4}, 8);
  // All eight bytes differ and are non-zero, so losing the upper half or repeating a byte would
  // change the value.
  expect_round_trip(ExternalImageId{0x0102030405060708ULL}, 8);
  expect_round_trip(PropertyBindingId{IdNamespace{5}, 6}, 8);
  expect_round_trip(ImageKey::new_(IdNamespace{1}, 2), 8);
  expect_round_trip(BlobImageKey{ImageKey::new_(IdNamespace{1}, 3)}, 8);
  expect_round_trip(FontKey::new_(IdNamespace{2}, 3), 8);
  expect_round_trip(FontInstanceKey::new_(IdNamespace{2}, 4), 8);
  expect_round_trip(GlyphInstance{42, {1.0f, 2.0f}}, 12);
  expect_round_trip(FontVariation{0x77676874, -0.0f}, 8);
  // The width adds up in field order: 1 byte for the render mode, 4 for the flags value 2, 4 for
  // the colour and 2 for the italics, whose -300 would not fit in a single byte.
  expect_round_trip(FontInstanceOptions{FontRenderMode::Alpha, 2, ColorU::new_(9, 8, 7, 6),
                                        SyntheticItalics{-300}},
                    1 + 4 + 4 + 2);
  // Eight bytes for the id, one for the channel index and two for the image type, which is a tag
  // followed by the texture target.
  expect_round_trip(ExternalImageData{ExternalImageId{5}, 2,
                                      ExternalImageType::texture_handle(TextureTarget::External)},
                    8 + 1 + 2);
  // A buffer has no texture target, yet it takes the same two bytes as a texture handle.
  expect_round_trip(ExternalImageType::buffer(), 2);
  expect_round_trip(ColorDepth::Color12, 1);
  expect_round_trip(TexelRect::new_(0, 1, 2, 3), 16);
}

// A round trip alone cannot catch an order that encoder and decoder both get wrong, so this test
// looks at the raw bytes as well.
TEST(ValueCodecTest, SideOffsetsAndTransformsKeepTheirOrder) {
  bytewise::Bytes bytes = encode(LayoutSideOffsets{1.0f, 2.0f, 3.0f, 4.0f});
  float v[4];
  std::memcpy(v, bytes.data(), 16);
  EXPECT_EQ(v[0], 1.0f);  // top, right, bottom, left
  EXPECT_EQ(v[3], 4.0f);

  std::array<float, 16> entries{};
  // Entries run from 1 to 16, so a value tells its position: row r, column c holds (r - 1) * 4 +
  // c.
  for (int i = 0; i < 16; ++i) entries[i] = static_cast<float>(i + 1);
  LayoutTransform m = LayoutTransform::from_array(entries);
  bytes = encode(m);
  ASSERT_EQ(bytes.size(), 64u);
  float row_major[16];
  std::memcpy(row_major, bytes.data(), 64);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(row_major[i], entries[i]) << i;  // m11, m12, ... m44
  bytes.resize(64 + 64 + 1, 0);
  LayoutTransform back;
  bytewise::peek_from_slice(bytewise::ByteSlice(bytes), back);
  // Row 4, column 2 holds 3 * 4 + 2 = 14. A transposed decode would give 8 here and 13 instead of
  // 4 for m14.
  EXPECT_EQ(back.m42, 14.0f);
  EXPECT_EQ(back.m14, 4.0f);
}

using vx_test::exact;

TEST(ValueCodecDeathTest, OutOfRangeTagsNameTheirType) {
  struct Case {
    uint8_t tag;
    int decode_as;  // 0 FontRenderMode, 1 ColorDepth, 2 ExternalImageType
    const char* message;
  };
  // Each tag is one above the highest valid one, for example 3 where FontRenderMode ends at 2, so
  // a bound that is off by one shows up.
  const Case cases[] = {
      {3, 0,
       "VXDL: memory corruption detected while parsing FontRenderMode - enum tag should be <= 2, "
       "but was 3"},
      {4, 1,
       "VXDL: memory corruption detected while parsing ColorDepth - enum tag should be <= 3, but "
       "was 4"},
      {2, 2,
       "VXDL: memory corruption detected while parsing ExternalImageType - enum tag should be <= "
       "1, but was 2"},
  };
  for (const Case& c : cases) {
    // Eight bytes exceed the widest of the three types, which is 2, so the tag and not a short
    // input is what ends the process.
    bytewise::Bytes bytes(8, 0);
    bytes[0] = c.tag;
    bytewise::ByteSlice slice(bytes);
    // The statement runs in a child process, so the loop goes on to the next case after the
    // expected death.
    EXPECT_DEATH(
        {
          if (c.decode_as == 0) {
            FontRenderMode m;
            bytewise::peek_from_slice(slice, m);
          } else if (c.decode_as == 1) {
            ColorDepth d;
            bytewise::peek_from_slice(slice, d);
          } else {
            ExternalImageType t;
            bytewise::peek_from_slice(slice, t);
          }
        },
        exact(c.message));
  }
}

}  // namespace
}  // namespace vexil::api
