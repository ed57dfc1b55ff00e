// Texture uploads and pixel buffers: destination layout and repacking, the three upload modes,
// cropping against the texture, chunk issue calls, and read-back into a pixel buffer, over a
// scripted table and on the real driver in both context kinds.
#include "vexil/src/device/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/spoofing_gl.h"
#include "tests/vexil/device/support/texels.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"

namespace vexil {
namespace {

using api::ImageFormat;
using api::TextureTarget;
using gl::GlOp;
using test::make_recording_fake;
using test::RecordingFake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using R = geom::DeviceIntRect;

// Log target that the capture sinks filter on, so the expectations see the messages filed under it
// and no others.
constexpr std::string_view kTarget = "vexil::device::gl";

// The texture of a request the device is expected to accept.
gl::Texture created(Result<gl::Texture, TextureError> result) {
  // The failure is recorded first and the process is then aborted, because the function must
  // return a texture and an error result holds none. A caller can therefore use the returned
  // texture without checking it.
  if (result.is_err()) {
    ADD_FAILURE() << result.error().message;
    std::abort();
  }
  return std::move(result).value();
}

// Distinct bytes: value i at index i (mod 251, a prime, so rows of any width differ).
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  // The sequence restarts at index 251, so a 256-byte pattern ends with 0 to 4 again. Rows 32
  // bytes apart begin with 0, 32, 64 and so on, which makes a skewed or repeated row visible.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

// Each case expects the row's byte length rounded up to a multiple of `optimal`, and the size to
// be that stride times the height, last row included. 65 RGBA8 texels take 260 bytes, which
// becomes 512 at a multiple of 256, while 3 texels take 12 and stay 12 at a multiple of 4. A zero
// width gives a zero stride and a zero size, whatever the height.
TEST(UploadLayout, RoundsRowsUpToTheOptimalStride) {
  struct Case {
    int32_t width, height;
    ImageFormat format;
    uint64_t optimal;
    size_t stride, size;
  };
  const Case cases[] = {
      {3, 5, ImageFormat::RGBA8, 256, 256, 256 * 5},
      {3, 5, ImageFormat::RGBA8, 4, 12, 60},
      {3, 2, ImageFormat::R8, 4, 4, 8},
      {65, 1, ImageFormat::RGBA8, 256, 512, 512},
      {2, 2, ImageFormat::RGBAF32, 256, 256, 512},
      {0, 4, ImageFormat::RGBA8, 4, 0, 0},
  };
  for (const Case& c : cases) {
    UploadLayout layout = destination_layout({c.width, c.height}, c.format, c.optimal);
    EXPECT_EQ(layout.stride, c.stride) << c.width << " " << c.optimal;
    EXPECT_EQ(layout.size, c.size) << c.width << " " << c.optimal;
  }
}

// Runs the device on a scripted GL table that records its calls. A test calls make() first, which
// fills `device`, then make_texture(), and compares the recorded calls afterwards. The renderer
// name given to make() matters, since the device picks its staging mode and row stride by it.
class UploadFake : public ::testing::Test {
 protected:
  void make(std::string renderer = "Fake Renderer",
            UploadMethod method = UploadMethod::pixel_buffer(BufferUsageHint::Stream)) {
    f = make_recording_fake();
    f.fake->extensions = {"GL_ARB_texture_storage"};
    f.fake->strings[gl::RENDERER] = std::move(renderer);
    // Memory that the fake hands out when a buffer is mapped. Its 4096 bytes exceed every buffer
    // that the tests using this default fill, and the filler differs from the short patterns
    // staged in it. A test can replace or clear it after make(), because it is looked at when a
    // buffer is mapped.
    f.fake->mapping.assign(4096, 0xEE);
    DeviceOptions options;
    options.upload_method = method;
    // The extensions and the renderer string must be in place by now, because the device is
    // created against them.
    device.emplace(Device::create(f.recorder, options));
    device->begin_frame();
  }
  gl::Texture make_texture(TextureTarget target, TextureFilter filter = TextureFilter::Linear,
                           int32_t layers = 1) {
    gl::Texture t = created(
        device->create_texture(target, ImageFormat::RGBA8, 8, 8, filter, std::nullopt, layers));
    // Drops whatever the creation recorded, so expectations start with the upload. Calls made
    // before this helper are lost as well, so it has to run before the ones a test wants to see.
    f.recorder->clear();
    return t;
  }
  std::vector<std::string> issue_calls() {
    std::vector<std::string> out;
    for (const test::GlCall& c : f.recorder->calls()) {
      // Keeps the calls that allocate, unmap, configure and issue an upload, in recorded order.
      // Bindings and the mapping call are left out, so a test that cares about those reads the
      // recorder directly.
      if (c.op == GlOp::pixel_store_i || c.op == GlOp::tex_sub_image_2d_pbo ||
          c.op == GlOp::tex_sub_image_3d_pbo || c.op == GlOp::tex_sub_image_2d ||
          c.op == GlOp::generate_mipmap || c.op == GlOp::buffer_data ||
          c.op == GlOp::unmap_buffer) {
        out.push_back(c.text());
      }
    }
    return out;
  }

  // Declared before `device` so that it is destroyed after it, since members go in reverse order
  // and the device was created on this recorder.
  RecordingFake f;
  // Empty until make() runs, because the renderer and upload method differ between tests and must
  // be known when the device is created.
  std::optional<Device> device;
};

TEST_F(UploadFake, OneBufferCollectsRectanglesAndIssuesThemInOrderWhenTheUploadEnds) {
  make();
  gl::Texture texture = make_texture(TextureTarget::Array);
  PBO pbo = device->create_pbo();
  std::vector<uint8_t> a = pattern(3 * 2 * 4);
  // Two rows 16 bytes apart need 16 + 8 = 24 bytes: the last row counts only its 8 bytes of
  // texels, not its padding.
  std::vector<uint8_t> b = pattern(2 * 2 * 4 + 8);
  {
    // The requested size is the sum of both staged rectangles: 3x2 texels take 24 bytes and 2x2
    // take 16, as this renderer's stride adds no padding to rows of 12 and 8 bytes. The inner
    // scope ends the uploader, and that is what issues the chunks.
    TextureUploader uploader = device->upload_texture(texture, pbo, 24 + 16);
    EXPECT_EQ(uploader.mode(), TextureUploader::Mode::MultiUseBuffer);
    EXPECT_EQ(uploader.upload(R{{0, 0}, {3, 2}}, 0, std::nullopt, std::nullopt, a.data(), a.size()),
              24u);
    // Rows 16 bytes apart in the source; repacked to 8.
    EXPECT_EQ(uploader.upload(R{{4, 4}, {2, 2}}, 1, 16, std::nullopt, b.data(), b.size()), 16u);
    // Up to here the store has been allocated once, at the full 40 bytes, and both rectangles are
    // only copied into the mapping. No texture call may appear before the uploader goes away.
    EXPECT_THAT(issue_calls(), ElementsAre("buffer_data(35052, 40, null, 35040)"));
    EXPECT_EQ(uploader.pixel_buffer()->size_used(), 40u);
  }
  // The buffer is unmapped before the first texture call, since GL may not source texels from a
  // buffer that is still mapped. Each chunk then sets its own row length in texels (12 / 4 = 3,
  // then 8 / 4 = 2), reads from its own offset (0, then 24) and puts the row length back to 0, so
  // no later upload inherits it.
  EXPECT_THAT(issue_calls(),
              ElementsAre("buffer_data(35052, 40, null, 35040)", "unmap_buffer(35052)",
                          "pixel_store_i(3314, 3)",
                          "tex_sub_image_3d_pbo(35866, 0, 0, 0, 0, 3, 2, 1, 6408, 5121, 0)",
                          "pixel_store_i(3314, 0)", "pixel_store_i(3314, 2)",
                          "tex_sub_image_3d_pbo(35866, 0, 4, 4, 1, 2, 2, 1, 6408, 5121, 24)",
                          "pixel_store_i(3314, 0)"));
  // The buffer must end up unbound: while one is bound, GL takes the data pointer of a texture
  // upload as an offset into it.
  EXPECT_EQ(f.recorder->calls().back().text(), "bind_buffer(35052, 0)");
  const std::vector<uint8_t>& m = f.fake->mapping;
  // The first source was already tight, so its 24 bytes are copied unchanged to the start of the
  // mapping.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), m.begin()));
  // The second rectangle starts at offset 24. Its source rows at bytes 0 and 16 land at 24 and 32,
  // and the padding in source bytes 8 to 15 is dropped.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 8, m.begin() + 24));
  EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + 24, m.begin() + 32));
  device->delete_texture(std::move(texture));
}

// With this renderer a row of 2 texels grows from 8 to 256 bytes, so a 2x2 rectangle takes 512
// bytes and its row length is 256 / 4 = 64 texels. The uploader stays alive throughout, so the
// calls seen inside the loop were made by upload() itself and not by the end of the upload.
TEST_F(UploadFake, WithoutNonZeroOffsetsEachRectangleGetsItsOwnStoreWithinItsCall) {
  make("AMD Radeon Fake");
  gl::Texture texture = make_texture(TextureTarget::Default);
  PBO pbo = device->create_pbo();
  std::vector<uint8_t> data = pattern(8 * 8 * 4);
  TextureUploader uploader = device->upload_texture(texture, pbo, 2 * 256 * 2);
  EXPECT_EQ(uploader.mode(), TextureUploader::Mode::SingleUseBuffers);
  for (int i = 0; i < 2; ++i) {
    // Cleared on each pass so that the second rectangle is seen to allocate a store of its own and
    // to read from offset 0 again.
    f.recorder->clear();
    EXPECT_EQ(uploader.upload(R{{i * 2, 0}, {2, 2}}, 0, std::nullopt, std::nullopt, data.data(),
                              data.size()),
              512u);
    EXPECT_THAT(
        issue_calls(),
        ElementsAre("buffer_data(35052, 512, null, 35040)", "unmap_buffer(35052)",
                    "pixel_store_i(3314, 64)",
                    fmt::format("tex_sub_image_2d_pbo(3553, 0, {}, 0, 2, 2, 6408, 5121, 0)", i * 2),
                    "pixel_store_i(3314, 0)"));
  }
  device->delete_texture(std::move(texture));
}

TEST_F(UploadFake, AFailedMappingLogsAndUploadsFromMemory) {
  make("AMD Radeon Fake");
  // An empty mapping makes the fake's next map call fail. It has to be cleared after make(), which
  // fills it.
  f.fake->mapping.clear();
  gl::Texture texture = make_texture(TextureTarget::Default);
  PBO pbo = device->create_pbo();
  std::vector<uint8_t> data = pattern(8 * 8 * 4);
  log::CaptureSink sink(log::Level::Error);
  TextureUploader uploader = device->upload_texture(texture, pbo, 2048);
  uploader.upload(R{{0, 0}, {8, 8}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
  // An 8x8 rectangle takes eight rows of 256 bytes here, hence 2048. The failure is logged once
  // and the rectangle is not lost: the same upload() call goes on to send it from client memory.
  EXPECT_THAT(sink.messages(kTarget), ElementsAre("Failed to map PBO of size 2048 bytes"));
  // The fallback changes the uploader's mode for good, so a failing map is not retried for each
  // rectangle.
  EXPECT_EQ(uploader.mode(), TextureUploader::Mode::Immediate);
  EXPECT_EQ(f.recorder->calls_of(GlOp::tex_sub_image_2d).size(), 1u);
  EXPECT_THAT(f.recorder->calls_of(GlOp::tex_sub_image_2d_pbo), IsEmpty());
  // The later rectangles skip the buffer too.
  f.recorder->clear();
  uploader.upload(R{{0, 0}, {2, 2}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
  EXPECT_THAT(f.recorder->calls_of(GlOp::buffer_data), IsEmpty());
  device->delete_texture(std::move(texture));
}

TEST_F(UploadFake, RectanglesAreCroppedToTheTextureAndReadFromTheSameTexels) {
  make("Fake Renderer", UploadMethod::immediate());
  gl::Texture texture = make_texture(TextureTarget::Default);
  PBO pbo = device->create_pbo();
  std::vector<uint8_t> data = pattern(10 * 10 * 4);
  // The size must be nonzero even in immediate mode, but it does not limit the upload there: the
  // last rectangle below moves 224 bytes with a declared size of 1.
  TextureUploader uploader = device->upload_texture(texture, pbo, 1);
  f.recorder->clear();
  // Starts at x = 8, just past the last column of the 8-texel texture, so nothing is left after
  // cropping. The next one has no height. Both return 0 and must not reach GL at all.
  EXPECT_EQ(
      uploader.upload(R{{8, 0}, {4, 4}}, 0, std::nullopt, std::nullopt, data.data(), data.size()),
      0u);
  EXPECT_EQ(
      uploader.upload(R{{0, 8}, {4, 0}}, 0, std::nullopt, std::nullopt, data.data(), data.size()),
      0u);
  EXPECT_THAT(f.recorder->calls(), IsEmpty());

  // 8x10 at (-1, -2): 7 columns and 8 rows stay; GL walks the source with its own 8-texel rows.
  EXPECT_EQ(uploader.upload(R{{-1, -2}, {8, 10}}, 0, std::nullopt, std::nullopt, data.data(),
                            data.size()),
            7u * 4u * 8u);
  std::vector<test::GlCall> calls = f.recorder->calls_of(GlOp::tex_sub_image_2d);
  ASSERT_EQ(calls.size(), 1u);
  // Columns -1 to 6 lose one and keep 7, rows -2 to 7 lose two and keep 8, and the origin moves to
  // 0, 0. The record shows the source pointer only as "data", so whether the right texels are
  // skipped is checked on the driver by CroppedUploadsLandUnskewedInEveryMode.
  EXPECT_EQ(calls[0].args, "3553, 0, 0, 0, 7, 8, 6408, 5121, data");
  std::vector<std::string> stores;
  for (const test::GlCall& c : f.recorder->calls_of(GlOp::pixel_store_i))
    stores.push_back(c.text());
  // The row length stays at the uncropped width of 8. With the cropped 7, each row would start one
  // texel too early compared with the row before it.
  EXPECT_THAT(stores, ElementsAre("pixel_store_i(3314, 8)", "pixel_store_i(3314, 0)"));
  device->delete_texture(std::move(texture));
}

TEST_F(UploadFake, TrilinearTexturesRegenerateMipmapsAfterEveryChunk) {
  make();
  gl::Texture texture = make_texture(TextureTarget::Default, TextureFilter::Trilinear);
  PBO pbo = device->create_pbo();
  std::vector<uint8_t> data = pattern(64);
  {
    // Two 2x2 rectangles of 16 bytes each fill the 32 bytes, and both are issued when the scope
    // closes.
    TextureUploader uploader = device->upload_texture(texture, pbo, 32);
    uploader.upload(R{{0, 0}, {2, 2}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
    uploader.upload(R{{2, 2}, {2, 2}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
  }
  std::vector<std::string> calls = issue_calls();
  // Two chunks give two regenerations, one after each, not a single one at the end of the upload.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "generate_mipmap(3553)"), 2);
  // Indices 0 to 3 are the allocation, the unmap, the row length and the first texture call, so
  // the mipmaps follow the texels directly, before the row length is reset.
  EXPECT_EQ(calls[4], "generate_mipmap(3553)");
  device->delete_texture(std::move(texture));
}

TEST_F(UploadFake, ReadBackChecksTheBufferSizeAndReadsAtOffsetZero) {
  // This style runs each death statement in a freshly started copy of the test binary, which
  // avoids forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make();
  PBO exact = device->create_pbo_with_size(100 * 100 * 4);
  // One byte short of the 40000 that 100x100 texels of 4 bytes need, to pin the exact boundary of
  // the check. The exact size is accepted below.
  PBO short_one = device->create_pbo_with_size(100 * 100 * 4 - 1);
  EXPECT_DEATH(device->read_pixels_into_pbo(ReadTarget{}, R{{0, 0}, {100, 100}}, ImageFormat::RGBA8,
                                            short_one),
               "assertion failed: byte_size <= pbo.reserved_size");
  f.recorder->clear();
  device->read_pixels_into_pbo(ReadTarget{}, R{{1, 2}, {100, 100}}, ImageFormat::BGRA8, exact);
  // All recorded calls are compared, so the read must touch nothing else. The rectangle's origin
  // (1, 2) selects the framebuffer area and does not shift the data, which goes to offset 0, and
  // the pack buffer is unbound afterwards.
  EXPECT_THAT(
      f.recorder->texts(),
      ElementsAre(fmt::format("bind_buffer(35051, {})", exact.id), "pixel_store_i(3333, 1)",
                  "read_pixels_into_pbo(1, 2, 100, 100, 32993, 5121, 0)", "bind_buffer(35051, 0)"));
}

TEST_F(UploadFake, FatalTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make("Fake Renderer");
  // Shrunk to the 64 bytes that the hand-built PixelBuffer further down claims to have.
  f.fake->mapping.assign(64, 0);
  gl::Texture texture = make_texture(TextureTarget::Default);
  PBO pbo = device->create_pbo();
  std::vector<uint8_t> data = pattern(8 * 8 * 4);

  EXPECT_DEATH(device->upload_texture(texture, pbo, 0), "Must specify valid upload size");
  // A zero dimension is a valid layout, as RoundsRowsUpToTheOptimalStride shows for the width.
  // Only negative ones are fatal.
  EXPECT_DEATH(destination_layout({-1, 1}, ImageFormat::R8, 4),
               "assertion failed: size.width >= 0");
  EXPECT_DEATH(destination_layout({1, -1}, ImageFormat::R8, 4),
               "assertion failed: size.height >= 0");
  // A negative stride is a fatal assertion, unlike a stride that is merely too short, which is
  // logged and refused with a return value of 0.
  EXPECT_DEATH(
      {
        TextureUploader u = device->upload_texture(texture, pbo, 64);
        u.upload(R{{0, 0}, {2, 2}}, 0, -4, std::nullopt, data.data(), data.size());
      },
      "assertion failed: stride >= 0");
  // 4x4 RGBA8 texels need 64 source bytes and 63 are offered, so the length check must fire before
  // any byte is copied.
  EXPECT_DEATH(
      {
        TextureUploader u = device->upload_texture(texture, pbo, 64);
        u.upload(R{{0, 0}, {4, 4}}, 0, std::nullopt, std::nullopt, data.data(), 63);
      },
      "assertion failed: src_size <= data_size");
  // 3x3 texels take three rows of 12 bytes, 36 in all, against a buffer of 32. The caller has to
  // add up the destination layouts of all its rectangles beforehand, as the buffer does not grow.
  EXPECT_DEATH(
      {
        TextureUploader u = device->upload_texture(texture, pbo, 32);
        u.upload(R{{0, 0}, {3, 3}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
      },
      "PixelBuffer is too small");
  // Moves the buffer out of the uploader while a staged chunk is still pending. `stolen` is
  // declared last and so destroyed first, and its destructor finds a chunk that was never flushed.
  EXPECT_DEATH(
      {
        PixelBuffer buffer(64, f.fake->mapping);
        TextureUploader u =
            TextureUploader::multi_use_buffer({&*device, &texture}, std::move(buffer));
        u.upload(R{{0, 0}, {1, 1}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
        PixelBuffer stolen = std::move(*const_cast<PixelBuffer*>(u.pixel_buffer()));
      },
      "PixelBuffer must be flushed before dropping.");
  // The death statements ran in child processes, so the texture in this process is untouched and
  // still has to be deleted.
  device->delete_texture(std::move(texture));
}

// Builds the multi-use uploader by hand, because upload_texture() would choose one buffer per
// rectangle for this renderer. The first rectangle sits at offset 0 and passes. The second has to
// start behind it, which is what the driver rule forbids.
TEST(UploadFakeDeathTest, StagingFromANonZeroOffsetIsFatalWithoutDriverSupport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingFake f = make_recording_fake();
  f.fake->strings[gl::RENDERER] = "AMD Fake";
  f.fake->mapping.assign(256, 0);
  Device device = Device::create(f.recorder, {});
  device.begin_frame();
  gl::Texture texture = created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, 4,
                                                      4, TextureFilter::Linear, std::nullopt, 1));
  std::vector<uint8_t> data = pattern(64);
  EXPECT_DEATH(
      {
        PixelBuffer buffer(256, f.fake->mapping);
        TextureUploader u =
            TextureUploader::multi_use_buffer({&device, &texture}, std::move(buffer));
        u.upload(R{{0, 0}, {1, 1}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
        u.upload(R{{1, 0}, {1, 1}}, 0, std::nullopt, std::nullopt, data.data(), data.size());
      },
      "PBO uploads from non-zero offset are not supported.");
  device.delete_texture(std::move(texture));
}

// --- on the real driver ---

class UploadOnDriver : public test::GlFlavourTest {
 protected:
  // The buffer's first `size` bytes.
  std::vector<uint8_t> map_pack_buffer(const PBO& pbo, size_t size) {
    gl().bind_buffer(gl::PIXEL_PACK_BUFFER, pbo.id);
    const auto* mapped = static_cast<const uint8_t*>(gl().map_buffer_range(
        gl::PIXEL_PACK_BUFFER, 0, static_cast<gl::GLsizeiptr>(size), gl::MAP_READ_BIT));
    std::vector<uint8_t> out;
    // Copied out before the unmap, which invalidates the pointer. A failed mapping yields an empty
    // vector, so callers check the size before using the bytes.
    if (mapped) out.assign(mapped, mapped + size);
    gl().unmap_buffer(gl::PIXEL_PACK_BUFFER);
    gl().bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
    // Checked last so that the binding is restored even on failure. It cannot be an ASSERT, which
    // returns without a value and so does not compile in a function returning a vector.
    EXPECT_NE(mapped, nullptr);
    return out;
  }
};

// Stages two rectangles into layer 0, blits that layer to layer 1 and reads layer 1 back through a
// pixel buffer, so an error in any of the three steps shows up in the final bytes.
TEST_P(UploadOnDriver, StagedRectanglesBlitAndReadBackThroughPixelBuffers) {
  for (bool adreno : {false, true}) {
    SCOPED_TRACE(adreno ? "Adreno: 256-byte rows, blit workaround" : "this driver");
    auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
    // Only the renderer string is replaced. The calls still run on the real driver, so the Adreno
    // code path is exercised and its pixels can be compared.
    if (adreno) spoof->spoof_string(gl::RENDERER, "Adreno (TM) 640");
    // The counting table goes outermost so that it sees the calls the device makes.
    auto counting = std::make_shared<test::CountingGlTable>(spoof);
    DeviceOptions options;
    options.panic_on_gl_error = true;
    Device device = Device::create(counting, options);
    uint64_t start = GPU_BYTES_ALLOCATED.load();
    device.begin_frame();

    constexpr int32_t W = 16, H = 8;
    gl::Texture texture =
        created(device.create_texture(TextureTarget::Array, ImageFormat::RGBA8, W, H,
                                      TextureFilter::Nearest, RenderTargetInfo{true}, 2));
    // One framebuffer with depth per layer, because each layer can be a draw target on its own.
    ASSERT_EQ(texture.fbos_with_depth.size(), 2u);
    device.bind_draw_target(DrawTarget::from_texture(texture, 0, true));
    // Texels outside the two rectangles must be known for the comparison, so layer 0 starts at
    // zero. Layer 1 needs no clear, since the blit overwrites all of it.
    device.clear_target(ClearColor{0, 0, 0, 0}, 1.0f, std::nullopt);

    // Two rectangles in one staged pixel buffer: a 5x3 block from a tightly packed source and
    // a 4x4 block whose source rows carry 8 bytes of padding.
    R first{{1, 1}, {5, 3}}, second{{9, 2}, {4, 4}};
    std::vector<uint8_t> a = pattern(5 * 3 * 4);
    std::vector<uint8_t> b(4 * (16 + 8));
    // Counts down from 200 to 105, so the padding bytes hold real values and would be noticed if
    // they leaked into the texture.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(200 - i);
    // With 256-byte rows the first layout is 3 * 256 = 768 bytes and the second 4 * 256 = 1024.
    // With 4-byte rounding they are 60 and 64. The buffer must hold the sum of both.
    UploadLayout la =
        destination_layout(first.size, ImageFormat::RGBA8, device.optimal_pbo_stride());
    UploadLayout lb =
        destination_layout(second.size, ImageFormat::RGBA8, device.optimal_pbo_stride());
    PBO upload_pbo = device.create_pbo();
    {
      TextureUploader uploader = device.upload_texture(texture, upload_pbo, la.size + lb.size);
      ASSERT_EQ(uploader.mode(), TextureUploader::Mode::MultiUseBuffer);
      // The return value is the space taken in the destination, not the source length: 60 source
      // bytes count as 768 when rows are rounded to 256.
      EXPECT_EQ(uploader.upload(first, 0, std::nullopt, std::nullopt, a.data(), a.size()), la.size);
      EXPECT_EQ(uploader.upload(second, 0, 24, std::nullopt, b.data(), b.size()), lb.size);
    }

    R all{{0, 0}, {W, H}};
    // Valid only after the scope above has closed, since staged rectangles reach the texture when
    // the uploader is destroyed.
    device.blit_render_target(ReadTarget::from_texture(texture, 0), all,
                              DrawTarget::from_texture(texture, 1, false), all,
                              TextureFilter::Nearest);

    PBO readback = device.create_pbo_with_size(W * H * 4);
    device.read_pixels_into_pbo(ReadTarget::from_texture(texture, 1), all, ImageFormat::RGBA8,
                                readback);
    std::vector<uint8_t> pixels = map_pack_buffer(readback, W * H * 4);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(W * H * 4));

    std::vector<uint8_t> expected(W * H * 4, 0);
    // Row y of the first block lands at texture row 1 + y, column 1. For y = 0 that is byte (16 +
    // 1) * 4 = 68, for 5 * 4 = 20 bytes.
    for (int32_t y = 0; y < 3; ++y) std::memcpy(&expected[((1 + y) * W + 1) * 4], &a[y * 20], 20);
    // The second block steps 24 bytes through its source but copies 16, leaving the padding out.
    // Its first row starts at byte (2 * 16 + 9) * 4 = 164.
    for (int32_t y = 0; y < 4; ++y) std::memcpy(&expected[((2 + y) * W + 9) * 4], &b[y * 24], 16);
    EXPECT_EQ(pixels, expected);

    device.delete_pbo(readback);
    device.delete_pbo(upload_pbo);
    device.delete_texture(std::move(texture));
    device.end_frame();
    // Compared after end_frame() and after everything was deleted: the global byte counter must be
    // back at its earlier value and no counted GL object may still be alive.
    EXPECT_EQ(GPU_BYTES_ALLOCATED.load(), start);
    EXPECT_EQ(counting->describe_live(), "none");
  }
}

TEST_P(UploadOnDriver, CroppedUploadsLandUnskewedInEveryMode) {
  struct Mode {
    const char* name;
    UploadMethod method;
    const char* renderer;  // null: this driver
  };
  // The mode follows from both fields: pixel-buffer uploads share one buffer unless the renderer
  // string marks a driver that cannot read from non-zero offsets.
  const Mode modes[] = {
      {"immediate", UploadMethod::immediate(), nullptr},
      {"one pixel buffer", UploadMethod::pixel_buffer(BufferUsageHint::Stream), nullptr},
      {"buffer per rectangle", UploadMethod::pixel_buffer(BufferUsageHint::Dynamic), "AMD Fake"},
  };
  constexpr int32_t W = 8, H = 8;
  // A 12x6 source placed at (-2, -1): cropped on the left, top and right.
  constexpr int32_t SW = 12, SH = 6, SX = -2, SY = -1;
  std::vector<uint8_t> source = pattern(SW * SH * 4);
  for (const Mode& mode : modes) {
    // No stride, padded rows, and rows padded by less than a pixel (GL's row length counts
    // whole pixels, so that one cannot go to GL as it stands).
    for (std::optional<int32_t> stride :
         {std::optional<int32_t>{}, std::optional<int32_t>{SW * 4 + 4},
          std::optional<int32_t>{SW * 4 + 3}}) {
      SCOPED_TRACE(fmt::format("{}, stride {}", mode.name, stride.value_or(0)));
      auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
      if (mode.renderer) spoof->spoof_string(gl::RENDERER, mode.renderer);
      DeviceOptions options;
      options.panic_on_gl_error = true;
      options.upload_method = mode.method;
      Device device = Device::create(spoof, options);
      device.begin_frame();
      gl::Texture texture =
          created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, W, H,
                                        TextureFilter::Nearest, RenderTargetInfo{}, 1));
      device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
      device.clear_target(ClearColor{0, 0, 0, 0}, std::nullopt, std::nullopt);

      // Bytes from one source row to the next: 48 with no stride given, otherwise 52 or 51.
      size_t row = stride ? static_cast<size_t>(*stride) : size_t{SW * 4};
      std::vector<uint8_t> data(row * SH, 0);
      for (int32_t y = 0; y < SH; ++y) std::memcpy(&data[y * row], &source[y * SW * 4], SW * 4);

      PBO pbo = device.create_pbo();
      {
        // Ample for any mode: even uncropped, six rows of 256 bytes take 1536.
        TextureUploader uploader = device.upload_texture(texture, pbo, 4096);
        uploader.upload(R{{SX, SY}, {SW, SH}}, 0, stride, std::nullopt, data.data(), data.size());
      }

      std::vector<uint8_t> pixels(W * H * 4);
      device.bind_read_target(ReadTarget::from_texture(texture, 0));
      // The rows are 32 bytes long, a multiple of every pack alignment GL allows, so the result
      // has no gaps.
      gl().read_pixels_into_buffer(0, 0, W, H, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
      for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
          // Maps a texture texel back to its source. Texel (0, 0) comes from source (2, 1), at
          // byte (12 + 2) * 4 = 56. Both offsets are negative, so sx and sy cannot fall below
          // zero.
          int32_t sx = x - SX, sy = y - SY;
          std::vector<uint8_t> want(4, 0);
          // The source ends at texture row 4, so rows 5 to 7 must keep the zeros from the clear.
          if (sx < SW && sy < SH) {
            want.assign(&source[(sy * SW + sx) * 4], &source[(sy * SW + sx) * 4] + 4);
          }
          const uint8_t* p = &pixels[(y * W + x) * 4];
          ASSERT_EQ(std::vector<uint8_t>(p, p + 4), want) << "texel " << x << "," << y;
        }
      }
      device.delete_pbo(pbo);
      device.delete_texture(std::move(texture));
      device.end_frame();
    }
  }
}

TEST_P(UploadOnDriver, AStrideShorterThanARowIsRefusedInEveryMode) {
  struct Mode {
    const char* name;
    UploadMethod method;
    const char* renderer;  // null: this driver
  };
  const Mode modes[] = {
      {"immediate", UploadMethod::immediate(), nullptr},
      {"one pixel buffer", UploadMethod::pixel_buffer(BufferUsageHint::Stream), nullptr},
      {"buffer per rectangle", UploadMethod::pixel_buffer(BufferUsageHint::Dynamic), "AMD Fake"},
  };
  constexpr int32_t W = 16, H = 4;
  for (const Mode& mode : modes) {
    // A row takes 64 bytes. Stride 0 and stride 60 both make rows overlap, the second by a single
    // texel.
    for (int32_t stride : {0, W * 4 - 4}) {
      SCOPED_TRACE(fmt::format("{}, stride {}", mode.name, stride));
      auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
      if (mode.renderer) spoof->spoof_string(gl::RENDERER, mode.renderer);
      DeviceOptions options;
      options.panic_on_gl_error = true;
      options.upload_method = mode.method;
      Device device = Device::create(spoof, options);
      device.begin_frame();
      gl::Texture texture =
          created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, W, H,
                                        TextureFilter::Nearest, RenderTargetInfo{}, 1));
      device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
      // Blue is the marker for "not written". The pattern's first texel is 0, 1, 2, 3, so even a
      // partial upload would show.
      device.clear_target(ClearColor{0, 0, 1, 1}, std::nullopt, std::nullopt);

      // Exactly the bytes that the stride claims the rows take.
      std::vector<uint8_t> data = pattern(static_cast<size_t>((H - 1) * stride + W * 4));
      PBO pbo = device.create_pbo();
      log::CaptureSink sink(log::Level::Error);
      {
        TextureUploader uploader = device.upload_texture(texture, pbo, 4096);
        EXPECT_EQ(
            uploader.upload(R{{0, 0}, {W, H}}, 0, stride, std::nullopt, data.data(), data.size()),
            0u);
      }
      // Read after the uploader is gone, so it also shows that ending an upload with nothing
      // staged logs no error.
      EXPECT_THAT(sink.messages(kTarget),
                  ElementsAre(fmt::format("Refusing an upload of 16x4 texels: its row stride of {} "
                                          "bytes is shorter than a row of 64 bytes",
                                          stride)));

      std::vector<uint8_t> pixels(W * H * 4);
      device.bind_read_target(ReadTarget::from_texture(texture, 0));
      gl().read_pixels_into_buffer(0, 0, W, H, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
      for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(std::vector<uint8_t>(&pixels[i], &pixels[i] + 4),
                  (std::vector<uint8_t>{0, 0, 255, 255}))
            << "texel " << i / 4;
      }
      device.delete_pbo(pbo);
      device.delete_texture(std::move(texture));
      device.end_frame();
    }
  }
}

// Every format on every target the driver has, in every upload mode: what a shader samples from
// the texture is what was uploaded.
TEST_P(UploadOnDriver, EveryFormatAndTargetRoundTripsInEveryMode) {
  struct Case {
    TextureTarget target;
    ImageFormat format;
    int32_t layers;
  };
  std::vector<Case> cases;
  for (ImageFormat format :
       {ImageFormat::R8, ImageFormat::R16, ImageFormat::BGRA8, ImageFormat::RGBAF32,
        ImageFormat::RG8, ImageFormat::RG16, ImageFormat::RGBAI32, ImageFormat::RGBA8}) {
    cases.push_back({TextureTarget::Default, format, 1});
  }
  for (ImageFormat format : {ImageFormat::R8, ImageFormat::RG16, ImageFormat::BGRA8,
                             ImageFormat::RGBAF32, ImageFormat::RGBAI32}) {
    cases.push_back({TextureTarget::Array, format, 2});
  }
  // Rectangle textures are a desktop GL target that OpenGL ES does not have.
  if (!is_es()) {
    for (ImageFormat format :
         {ImageFormat::RGBA8, ImageFormat::R16, ImageFormat::RGBAF32, ImageFormat::RGBAI32}) {
      cases.push_back({TextureTarget::Rect, format, 1});
    }
  }
  struct Mode {
    const char* name;
    UploadMethod method;
    const char* renderer;  // null: this driver
  };
  const Mode modes[] = {
      {"immediate", UploadMethod::immediate(), nullptr},
      {"one pixel buffer", UploadMethod::pixel_buffer(BufferUsageHint::Stream), nullptr},
      {"buffer per rectangle", UploadMethod::pixel_buffer(BufferUsageHint::Dynamic), "AMD Fake"},
  };
  // An odd width, so that rows of one- and two-byte formats need repacking.
  constexpr int32_t W = 5, H = 3;
  for (const Case& c : cases) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(fmt::format("{} {} ({})", dbg(c.target), dbg(c.format), mode.name));
      auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
      if (mode.renderer) spoof->spoof_string(gl::RENDERER, mode.renderer);
      DeviceOptions options;
      options.panic_on_gl_error = true;
      options.upload_method = mode.method;
      Device device = Device::create(spoof, options);
      device.begin_frame();
      gl::Texture texture = created(device.create_texture(
          c.target, c.format, W, H, TextureFilter::Nearest, RenderTargetInfo{}, c.layers));
      PBO pbo = device.create_pbo();
      {
        // Large enough for the biggest case: two layers of three 80-byte rows, each rounded to
        // 256, take 1536 bytes.
        TextureUploader uploader = device.upload_texture(texture, pbo, 4096);
        for (int32_t layer = 0; layer < c.layers; ++layer) {
          // The bytes depend on the layer, so layers that were swapped or written twice are told
          // apart.
          std::vector<uint8_t> data = test::texel_bytes(c.format, W * H, layer);
          EXPECT_GT(uploader.upload(R{{0, 0}, {W, H}}, layer, std::nullopt, std::nullopt,
                                    data.data(), data.size()),
                    0u);
        }
      }
      for (int32_t layer = 0; layer < c.layers; ++layer) {
        device.bind_read_target(ReadTarget::from_texture(texture, static_cast<uint32_t>(layer)));
        std::vector<std::array<double, 4>> texels = test::read_texels(gl(), W, H, c.format);
        for (size_t t = 0; t < texels.size(); ++t) {
          // Sampling applies the swizzle that the device chose for BGRA data.
          if (c.format == ImageFormat::BGRA8 && device.bgra_swizzle() == Swizzle::Bgra) {
            std::swap(texels[t][0], texels[t][2]);
          }
          ASSERT_EQ(texels[t], test::sampled_texel(c.format, t, layer))
              << "layer " << layer << ", texel " << t;
        }
      }
      device.delete_pbo(pbo);
      device.delete_texture(std::move(texture));
      device.end_frame();
    }
  }
}

TEST_P(UploadOnDriver, ImmediateUploadReplacesEveryLayer) {
  DeviceOptions options;
  options.panic_on_gl_error = true;
  Device device = Device::create(shared_gl(), options);
  device.begin_frame();
  gl::Texture texture =
      created(device.create_texture(TextureTarget::Array, ImageFormat::RGBA8, 4, 2,
                                    TextureFilter::Linear, RenderTargetInfo{}, 2));
  // Both layers back to back, 4 * 2 * 4 = 32 bytes each.
  std::vector<uint8_t> data = pattern(4 * 2 * 4 * 2);
  device.upload_texture_immediate(texture, data);
  for (uint32_t layer = 0; layer < 2; ++layer) {
    std::vector<uint8_t> pixels(4 * 2 * 4);
    device.bind_read_target(ReadTarget::from_texture(texture, layer));
    gl().read_pixels_into_buffer(0, 0, 4, 2, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
    // Layer 1 must hold the second half, starting at byte 32. An upload that repeated the first
    // layer would fail here.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), data.begin() + layer * 32)) << layer;
  }
  device.delete_texture(std::move(texture));
  device.end_frame();
}

// Supplies the context kinds as parameters. Without it the TEST_P bodies above would have no
// values to run with.
VX_INSTANTIATE_GL_FLAVOURS(UploadOnDriver);

}  // namespace
}  // namespace vexil
