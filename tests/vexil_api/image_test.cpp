/*
 * Checks the image types of the API, from single values up to whole contents. Formats give the
 * bytes per pixel from which a descriptor derives its row stride. Dirty rectangles are merged with
 * each other and then cut down to a tile. Image content either shares one block of raw bytes
 * between its copies or carries the description of an external image.
 */
#include "vexil_api/src/image.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexil::api {
namespace {

TEST(ImageFormatTest, BytesPerPixelAndNamesByTag) {
  struct Case {
    ImageFormat format;
    int32_t bpp;
    const char* name;
  };
  const Case cases[] = {
      {ImageFormat::R8, 1, "R8"},
      {ImageFormat::R16, 2, "R16"},
      {ImageFormat::BGRA8, 4, "BGRA8"},
      {ImageFormat::RGBAF32, 16, "RGBAF32"},
      {ImageFormat::RG8, 2, "RG8"},
      {ImageFormat::RG16, 4, "RG16"},
      {ImageFormat::RGBAI32, 16, "RGBAI32"},
      {ImageFormat::RGBA8, 4, "RGBA8"},
  };
  // Valid tags run from 1 to 8 without a gap, and the rows above must stay in tag order for this
  // counter to match.
  uint8_t tag = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint8_t>(c.format), tag++);
    EXPECT_EQ(bytes_per_pixel(c.format), c.bpp) << c.name;
    EXPECT_STREQ(image_format_name(c.format), c.name);
  }
  // Bytes that name no format are answered without reading outside the table.
  for (uint8_t bad : {uint8_t{0}, uint8_t{9}, uint8_t{255}}) {
    EXPECT_EQ(bytes_per_pixel(static_cast<ImageFormat>(bad)), 0);
    EXPECT_FALSE(is_valid_image_format(bad));
  }
  EXPECT_TRUE(is_valid_image_format(8));
}

TEST(ImageDescriptorTest, StrideIsExplicitOrWidthTimesBytesPerPixel) {
  ImageDescriptor d = ImageDescriptor::new_(100, 20, ImageFormat::RGBA8, 0);
  EXPECT_EQ(d.compute_stride(), 400);
  EXPECT_EQ(d.offset, 0);
  d.stride = 512;
  EXPECT_EQ(d.compute_stride(), 512);
  d.stride = 0;  // an explicit 0 is still explicit
  EXPECT_EQ(d.compute_stride(), 0);
  // A host width whose product leaves the i32 range saturates instead of overflowing.
  ImageDescriptor huge =
      ImageDescriptor::new_(std::numeric_limits<int32_t>::max(), 1, ImageFormat::RGBAF32, 0);
  // The product 2147483647 * 16 does not fit 32 bits, so the result stays at the largest value
  // instead of wrapping to a negative stride.
  EXPECT_EQ(huge.compute_stride(), std::numeric_limits<int32_t>::max());
}

TEST(ImageDescriptorTest, FlagBits) {
  struct Case {
    uint32_t flags;
    bool opaque, mipmaps;
  };
  // Bit 0 means opaque and bit 1 allows mipmaps; 3 sets both.
  for (const Case& c :
       {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
    ImageDescriptor d = ImageDescriptor::new_(1, 1, ImageFormat::R8, c.flags);
    EXPECT_EQ(d.is_opaque(), c.opaque) << c.flags;
    EXPECT_EQ(d.allow_mipmaps(), c.mipmaps) << c.flags;
  }
}

// The factor is 2^(16 - depth) for samples stored in 16 bits: 2^6 = 64 for 10 bits and 2^4 = 16
// for 12. Depths 8 and 16 fill their storage and need no scaling.
TEST(ColorDepthTest, RescalingFactors) {
  EXPECT_EQ(rescaling_factor(ColorDepth::Color8), 1.0f);
  EXPECT_EQ(rescaling_factor(ColorDepth::Color10), 64.0f);
  EXPECT_EQ(rescaling_factor(ColorDepth::Color12), 16.0f);
  EXPECT_EQ(rescaling_factor(ColorDepth::Color16), 1.0f);
}

DirtyRect partial(int32_t x, int32_t y, int32_t w, int32_t h) {
  return DirtyRect::partial(DeviceIntRect{{x, y}, {w, h}});
}

TEST(DirtyRectTest, Union) {
  struct Case {
    DirtyRect a, b, expected;
  };
  // The union is the smallest rectangle around both. For (-5, 2, 3, 3) and (1, -4, 2, 2), x runs
  // from -5 to 3 and y from -4 to 5, which gives 8 by 9. An empty side adds nothing, not even its
  // position, and "all" absorbs everything.
  const Case cases[] = {
      {partial(10, 10, 0, 0), partial(0, 0, 5, 5), partial(0, 0, 5, 5)},
      {partial(0, 0, 5, 5), partial(10, 10, 0, 0), partial(0, 0, 5, 5)},
      // Only both sides 0 counts as empty.
      {partial(0, 0, 5, 0), partial(10, 10, 5, 5), partial(0, 0, 15, 15)},
      {partial(-5, 2, 3, 3), partial(1, -4, 2, 2), partial(-5, -4, 8, 9)},
      {DirtyRect::all(), partial(0, 0, 5, 5), DirtyRect::all()},
      {partial(0, 0, 5, 5), DirtyRect::all(), DirtyRect::all()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a.union_(c.b), c.expected) << debug_string(c.a) << " | " << debug_string(c.b);
}

TEST(DirtyRectTest, UnionNearTheIntegerLimitsDoesNotOverflow) {
  const int32_t max = std::numeric_limits<int32_t>::max();
  // The right edge, max - 1 + max, is beyond 32 bits. It is held at max, so the union from 0 is
  // max wide.
  DirtyRect r = partial(max - 1, 0, max, 1).union_(partial(0, 0, 1, 1));
  EXPECT_EQ(r, partial(0, 0, max, 1));
}

TEST(DirtyRectTest, RelativeToTile) {
  // An image 200 wide and 10 high in tiles of 64: tile (1, 0) covers (64, 0, 64, 10).
  const DeviceIntRect tile{{64, 0}, {64, 10}};
  // The rectangle is first clipped to the tile and then moved to the tile's origin: x from 100 to
  // 150 becomes 100 to 128, then 36 to 64, so the width is 28. Without any overlap the result is
  // the zero rectangle at the origin.
  EXPECT_EQ(partial(100, 0, 50, 10).relative_to_tile(tile), partial(36, 0, 28, 10));
  EXPECT_EQ(partial(0, 0, 10, 10).relative_to_tile(tile), partial(0, 0, 0, 0));
  EXPECT_EQ(partial(0, 0, 64, 10).relative_to_tile(tile), partial(0, 0, 0, 0));  // touching
  EXPECT_EQ(DirtyRect::all().relative_to_tile(tile), DirtyRect::all());
  EXPECT_EQ(debug_string(partial(1, 2, 3, 4)), "Partial(Rect(Point2D(1, 2), Size2D(3, 4)))");
}

ImageContent raw_of(std::vector<uint8_t> bytes) {
  return ImageContent::new_raw(vexil::ByteBuf::copy_of(bytes));
}

std::vector<uint8_t> contents(const ImageBytes& bytes) {
  return {bytes.span().begin(), bytes.span().end()};
}

TEST(ImageContentTest, RawBytesAreSharedAndExternalsCarryTheirData) {
  vexil::ByteBuf buffer = vexil::ByteBuf::copy_of(std::vector<uint8_t>{1, 2, 3});
  // The address is taken before the buffer is moved away, to prove later that the content adopted
  // the same block.
  const uint8_t* block = buffer.data();
  ImageContent raw = ImageContent::new_raw(std::move(buffer));
  ImageContent copy = raw;
  EXPECT_EQ(raw.tag(), 0);
  EXPECT_EQ(raw.raw_bytes()->data(), block);                    // the buffer's block, not a copy
  EXPECT_TRUE(raw.raw_bytes()->same_block(*copy.raw_bytes()));  // one buffer, two owners
  // The two owners are raw and its copy; the moved-from buffer no longer counts.
  EXPECT_EQ(raw.raw_bytes()->use_count(), 2);
  EXPECT_EQ(contents(*raw.raw_bytes()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(raw.external(), nullptr);

  ExternalImageData ext{ExternalImageId{42}, 1,
                        ExternalImageType::texture_handle(TextureTarget::Rect)};
  ImageContent external = ImageContent::new_external(ext);
  EXPECT_EQ(external.tag(), 1);
  EXPECT_EQ(external.raw_bytes(), nullptr);
  EXPECT_EQ(*external.external(), ext);
  EXPECT_NE(raw, external);
  // Equality compares the bytes, not the block: raw_of builds a separate buffer.
  EXPECT_EQ(raw, raw_of({1, 2, 3}));
  EXPECT_NE(raw, raw_of({1, 2, 4}));
}

TEST(ImageValuesTest, TextualForms) {
  EXPECT_EQ(debug_string(ImageKey::new_(IdNamespace{1}, 2)), "ImageKey(IdNamespace(1), 2)");
  EXPECT_EQ(debug_string(BlobImageKey{ImageKey::new_(IdNamespace{3}, 4)}),
            "BlobImageKey(ImageKey(IdNamespace(3), 4))");
  EXPECT_EQ(debug_string(ExternalImageType::texture_handle(TextureTarget::Default)),
            "TextureHandle(Default)");
  EXPECT_EQ(debug_string(ExternalImageType::buffer()), "Buffer");
  // A texture target has no meaning for a buffer, so it is left out of the comparison.
  EXPECT_EQ(ExternalImageType::buffer(),
            (ExternalImageType{ExternalImageType::Kind::Buffer, TextureTarget::Rect}));
}

}  // namespace
}  // namespace vexil::api
