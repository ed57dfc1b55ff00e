// Frame readback on the driver in both context kinds: the renderer's recorded frames copied top
// row first with the caller's stride, handles mapped in any order and only once, destinations
// too small for the rows, and profiler screenshots shrunk by halvings. The mapping calls and a
// buffer that cannot be mapped, on a scripted table.
#include "vexil/src/renderer/screen_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {
namespace {

using Pixel = std::array<uint8_t, 4>;

// A distinct colour for every pixel of a small frame; (x, y) counted from the top.
Pixel pixel_colour(int32_t x, int32_t y) {
  return {static_cast<uint8_t>(10 + x), static_cast<uint8_t>(100 + y), 7, 255};
}

class ScreenCaptureOnDriver : public test::GlFlavourTest {
 protected:
  void TearDown() override {
    if (renderer_) {
      if (renderer_->async_screenshots) renderer_->async_screenshots->deinit(renderer_->device);
      renderer_.reset();
    }
    GlFlavourTest::TearDown();
  }

  // A renderer over the host's framebuffer resized to `size`, every pixel its own colour, as
  // if a frame of that size had just been rendered.
  Renderer& rendered(geom::DeviceIntSize size) {
    host().resize(size.width, size.height);
    gl().enable(gl::SCISSOR_TEST);
    for (int32_t y = 0; y < size.height; ++y) {
      for (int32_t x = 0; x < size.width; ++x) {
        const Pixel p = pixel_colour(x, y);
        gl().scissor(x, size.height - 1 - y, 1, 1);
        gl().clear_color(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f);
        gl().clear(gl::COLOR_BUFFER_BIT);
      }
    }
    gl().disable(gl::SCISSOR_TEST);
    renderer();
    renderer_->device_size = size;
    return *renderer_;
  }

  Renderer& renderer() {
    if (!renderer_) {
      Device device = Device::create(shared_gl(), DeviceOptions{});
      GpuProfiler profiler(shared_gl(), GpuDebugMethod::None, false);
      renderer_ = std::make_unique<Renderer>(std::move(device), std::move(profiler),
                                             api::channel<BackendResultMsg>().receiver);
    }
    return *renderer_;
  }

  std::unique_ptr<Renderer> renderer_;
};

// The rows of a `size` frame as `map_recorded_frame` should deliver them with `stride`, the
// padding of each row left at `fill`.
std::vector<uint8_t> expected_rows(geom::DeviceIntSize size, size_t stride, uint8_t fill) {
  std::vector<uint8_t> out(stride * static_cast<size_t>(size.height), fill);
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t x = 0; x < size.width; ++x) {
      const Pixel p = pixel_colour(x, y);
      std::copy(p.begin(), p.end(), out.begin() + static_cast<ptrdiff_t>(y * stride + x * 4));
    }
  }
  return out;
}

TEST_P(ScreenCaptureOnDriver, BeforeAnyFrameNothingIsRecordedOrMapped) {
  Renderer& r = renderer();
  const uint64_t frames = r.device.frame_id();
  EXPECT_FALSE(r.record_frame(api::ImageFormat::RGBA8).has_value());
  EXPECT_EQ(r.device.frame_id(), frames);
  EXPECT_FALSE(r.async_screenshots.has_value());
  std::vector<uint8_t> dst(16, 0xAB);
  EXPECT_FALSE(r.map_recorded_frame(ScreenshotHandle{1}, dst, 4));
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xAB));
  EXPECT_FALSE(r.read_pixels_rgba8().has_value());
}

TEST_P(ScreenCaptureOnDriver, RecordedFramesArriveTopRowFirstWithTheCallersStride) {
  const geom::DeviceIntSize size{4, 3};
  Renderer& r = rendered(size);
  for (size_t stride : {size_t{16}, size_t{20}}) {
    const uint64_t frames = r.device.frame_id();
    const auto recorded = r.record_frame(api::ImageFormat::RGBA8);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->second, size);
    // Recording brackets its GL work in a device frame of its own.
    EXPECT_EQ(r.device.frame_id(), frames + 1);
    std::vector<uint8_t> dst(stride * 3, 0xAB);
    ASSERT_TRUE(r.map_recorded_frame(recorded->first, dst, stride));
    EXPECT_EQ(dst, expected_rows(size, stride, 0xAB)) << "stride " << stride;
  }
  // Each recording's buffer is gone once mapped.
  EXPECT_EQ(r.async_screenshots->awaiting_readback_count(), 0u);
  EXPECT_EQ(r.async_screenshots->available_buffer_count(), 0u);

  const std::optional<FramePixels> pixels = r.read_pixels_rgba8();
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->size, size);
  EXPECT_EQ(pixels->bytes, expected_rows(size, 16, 0));
}

// Sizes no read-back can serve are refused before a byte is allocated, at any size a caller of
// the engine may have rendered at: beyond the driver's limits, beyond what memory can address,
// and larger than the bound framebuffer (here 4 x 3) on either side.
TEST_P(ScreenCaptureOnDriver, ReadBackRefusesSizesBeyondTheDriverOrTheFramebuffer) {
  Renderer& r = rendered({4, 3});
  EXPECT_EQ(r.read_back_refusal(), std::nullopt);
  EXPECT_EQ(r.render_size_refusal({4, 3}), std::nullopt);
  struct Case {
    geom::DeviceIntSize size;
    const char* refusal_starts;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (const Case& c : {
           Case{{kMax, kMax}, "size 2147483647 x 2147483647 exceeds the device's largest"},
           Case{{40000, 40000}, "size 40000 x 40000 exceeds the device's largest framebuffer"},
           Case{{-1, 3}, "size -1 x 3 is negative"},
           Case{{5, 3}, "the frame of 5 x 3 is larger than the bound framebuffer of 4 x 3"},
           Case{{4, 4}, "the frame of 4 x 4 is larger than the bound framebuffer of 4 x 3"},
       }) {
    r.device_size = c.size;
    const std::optional<std::string> refusal = r.read_back_refusal();
    ASSERT_TRUE(refusal.has_value()) << c.refusal_starts;
    EXPECT_EQ(refusal->rfind(c.refusal_starts, 0), 0u) << *refusal;
    EXPECT_FALSE(r.read_pixels_rgba8().has_value()) << c.refusal_starts;
  }
  // Rendering at a size beyond the driver's limits is refused the same way.
  EXPECT_TRUE(r.render_size_refusal({kMax, 1}).has_value());
  EXPECT_TRUE(r.render_size_refusal({40000, 40000}).has_value());
  // The frame reads whole, top row first, whether the driver flips the rows as it reads or the
  // rows go through the banded copy; a destination of another length is left untouched; an
  // empty frame reads nothing and succeeds.
  r.device_size = geom::DeviceIntSize{4, 3};
  for (bool inverts : {true, false}) {
    SCOPED_TRACE(inverts);
    r.read_back_inverts_rows = inverts;
    std::vector<uint8_t> whole(48, 0xAB);
    EXPECT_TRUE(r.read_pixels_rgba8_into(whole));
    EXPECT_EQ(whole, expected_rows({4, 3}, 16, 0));
    // The driver's row flip is not left on for the host's own reads.
    std::vector<uint8_t> host_read(48, 0);
    gl().read_pixels_into_buffer(0, 0, 4, 3, gl::RGBA, gl::UNSIGNED_BYTE, host_read);
    EXPECT_EQ(host_read[1], whole[2 * 16 + 1]) << "bottom row first";
  }
  std::vector<uint8_t> wrong(47, 0xAB);
  EXPECT_FALSE(r.read_pixels_rgba8_into(wrong));
  EXPECT_EQ(wrong, std::vector<uint8_t>(47, 0xAB));
  r.device_size = geom::DeviceIntSize{0, 0};
  EXPECT_EQ(r.read_back_refusal(), std::nullopt);
  EXPECT_TRUE(r.read_pixels_rgba8_into({}));
}

TEST_P(ScreenCaptureOnDriver, HandlesAreMappableInAnyOrderButOnlyOnce) {
  const geom::DeviceIntSize size{3, 2};
  Renderer& r = rendered(size);
  const auto first = r.record_frame(api::ImageFormat::RGBA8);
  const auto second = r.record_frame(api::ImageFormat::RGBA8);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, ScreenshotHandle{1});
  EXPECT_EQ(second->first, ScreenshotHandle{2});

  std::vector<uint8_t> dst(24, 0);
  EXPECT_TRUE(r.map_recorded_frame(second->first, dst, 12));
  EXPECT_EQ(dst, expected_rows(size, 12, 0));
  std::fill(dst.begin(), dst.end(), 0);
  EXPECT_TRUE(r.map_recorded_frame(first->first, dst, 12));
  EXPECT_EQ(dst, expected_rows(size, 12, 0));

  std::fill(dst.begin(), dst.end(), 0xCD);
  EXPECT_FALSE(r.map_recorded_frame(first->first, dst, 12));
  EXPECT_FALSE(r.map_recorded_frame(ScreenshotHandle{7}, dst, 12));
  EXPECT_EQ(dst, std::vector<uint8_t>(24, 0xCD));
}

TEST_P(ScreenCaptureOnDriver, ADestinationTooSmallForItsRowsIsRefusedAndTheFrameStaysQueued) {
  const geom::DeviceIntSize size{4, 3};
  Renderer& r = rendered(size);
  const auto recorded = r.record_frame(api::ImageFormat::RGBA8);
  ASSERT_TRUE(recorded.has_value());
  struct Case {
    size_t bytes;
    size_t stride;
  };
  // No stride, a stride shorter than a row, and a last row cut short.
  for (const Case c : {Case{48, 0}, Case{48, 12}, Case{47, 16}, Case{55, 20}}) {
    std::vector<uint8_t> dst(c.bytes, 0xAB);
    EXPECT_FALSE(r.map_recorded_frame(recorded->first, dst, c.stride))
        << c.bytes << " " << c.stride;
    EXPECT_EQ(dst, std::vector<uint8_t>(c.bytes, 0xAB));
  }
  // The last row needs only its own pixels, not a whole stride.
  std::vector<uint8_t> dst(56, 0xAB);
  EXPECT_TRUE(r.map_recorded_frame(recorded->first, dst, 20));
  std::vector<uint8_t> expected = expected_rows(size, 20, 0xAB);
  expected.resize(56);
  EXPECT_EQ(dst, expected);
}

TEST_P(ScreenCaptureOnDriver, ProfilerScreenshotsShrinkByHalvingsAndReuseTheirBuffers) {
  // Four quadrants of a 64×64 frame: red, green (top), blue, white (bottom).
  const std::array<Pixel, 4> quadrants = {Pixel{255, 0, 0, 255}, Pixel{0, 255, 0, 255},
                                          Pixel{0, 0, 255, 255}, Pixel{255, 255, 255, 255}};
  gl().enable(gl::SCISSOR_TEST);
  for (int32_t q = 0; q < 4; ++q) {
    const Pixel& p = quadrants[static_cast<size_t>(q)];
    gl().scissor((q % 2) * 32, q < 2 ? 32 : 0, 32, 32);
    gl().clear_color(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1.0f);
    gl().clear(gl::COLOR_BUFFER_BIT);
  }
  gl().disable(gl::SCISSOR_TEST);

  Device& device = renderer().device;
  device.begin_frame();
  AsyncScreenshotGrabber grabber(GrabberMode::ProfilerScreenshots);
  const auto [handle, size] =
      grabber.get_screenshot(device, {{0, 0}, {64, 64}}, {16, 16}, api::ImageFormat::RGBA8);
  EXPECT_EQ(size, (geom::DeviceIntSize{16, 16}));
  // 64 → 32 at level 1, 32 → 16 at level 0.
  ASSERT_EQ(grabber.scaling_textures().size(), 2u);
  EXPECT_EQ(grabber.scaling_textures()[0].size, (geom::DeviceIntSize{16, 16}));
  EXPECT_EQ(grabber.scaling_textures()[1].size, (geom::DeviceIntSize{32, 32}));
  device.end_frame();

  std::vector<uint8_t> dst(16 * 16 * 4, 0);
  ASSERT_TRUE(grabber.map_and_recycle_screenshot(device, handle, dst, 16 * 4));
  auto at = [&](int32_t x, int32_t y) {
    const size_t i = static_cast<size_t>(y * 16 + x) * 4;
    return Pixel{dst[i], dst[i + 1], dst[i + 2], dst[i + 3]};
  };
  EXPECT_EQ(at(3, 3), quadrants[0]);
  EXPECT_EQ(at(12, 3), quadrants[1]);
  EXPECT_EQ(at(3, 12), quadrants[2]);
  EXPECT_EQ(at(12, 12), quadrants[3]);
  EXPECT_EQ(grabber.available_buffer_count(), 1u);

  // A wide window keeps its aspect ratio; the buffer of another size is replaced.
  device.begin_frame();
  const auto wide =
      grabber.get_screenshot(device, {{0, 0}, {64, 32}}, {16, 16}, api::ImageFormat::RGBA8);
  EXPECT_EQ(wide.second, (geom::DeviceIntSize{16, 8}));
  EXPECT_EQ(grabber.available_buffer_count(), 0u);
  device.end_frame();
  std::vector<uint8_t> wide_dst(16 * 8 * 4, 0);
  EXPECT_TRUE(grabber.map_and_recycle_screenshot(device, wide.first, wide_dst, 16 * 4));

  device.begin_frame();
  grabber.deinit(device);
  device.end_frame();
  EXPECT_TRUE(grabber.scaling_textures().empty());
  EXPECT_EQ(grabber.available_buffer_count(), 0u);
}

VX_INSTANTIATE_GL_FLAVOURS(ScreenCaptureOnDriver);

TEST(ScreenCaptureMapping, ReadsWithTheMappingOfEachContextKindBottomRowLast) {
  for (gl::ContextKind kind : {gl::ContextKind::Gl, gl::ContextKind::Gles}) {
    test::RecordingFake gl = test::make_recording_fake(kind);
    Device device = Device::create(gl.recorder, DeviceOptions{});
    AsyncScreenshotGrabber grabber(GrabberMode::CompositionRecorder);
    device.begin_frame();
    const auto [handle, size] =
        grabber.get_screenshot(device, {{0, 0}, {1, 2}}, {1, 2}, api::ImageFormat::RGBA8);
    device.end_frame();
    // The buffer holds the bottom row first, as the framebuffer is read.
    gl.fake->mapping = {1, 2, 3, 4, 5, 6, 7, 8};
    gl.recorder->clear();
    std::vector<uint8_t> dst(8, 0);
    ASSERT_TRUE(grabber.map_and_recycle_screenshot(device, handle, dst, 4));
    EXPECT_EQ(dst, (std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
    const auto map_range = gl.recorder->calls_of(gl::GlOp::map_buffer_range);
    const auto map = gl.recorder->calls_of(gl::GlOp::map_buffer);
    if (kind == gl::ContextKind::Gles) {
      ASSERT_EQ(map_range.size(), 1u);
      EXPECT_EQ(map_range[0].args, "35051, 0, 8, 1");
      EXPECT_TRUE(map.empty());
    } else {
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(map[0].args, "35051, 35000");
      EXPECT_TRUE(map_range.empty());
    }
    EXPECT_EQ(gl.recorder->calls_of(gl::GlOp::unmap_buffer).size(), 1u);
    EXPECT_EQ(gl.recorder->calls_of(gl::GlOp::delete_buffers).size(), 1u);
  }
}

TEST(ScreenCaptureMapping, ABufferThatCannotBeMappedIsAFailureNotABlankFrame) {
  test::RecordingFake gl = test::make_recording_fake();
  Device device = Device::create(gl.recorder, DeviceOptions{});
  AsyncScreenshotGrabber grabber(GrabberMode::CompositionRecorder);
  device.begin_frame();
  const ScreenshotHandle handle =
      grabber.get_screenshot(device, {{0, 0}, {2, 2}}, {2, 2}, api::ImageFormat::RGBA8).first;
  device.end_frame();
  gl.recorder->clear();
  std::vector<uint8_t> dst(16, 0xAB);
  EXPECT_FALSE(grabber.map_and_recycle_screenshot(device, handle, dst, 8));
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xAB));
  // The buffer is still released, and the handle is spent.
  EXPECT_TRUE(gl.recorder->calls_of(gl::GlOp::unmap_buffer).empty());
  EXPECT_EQ(gl.recorder->calls_of(gl::GlOp::delete_buffers).size(), 1u);
  EXPECT_EQ(grabber.awaiting_readback_count(), 0u);
}

TEST(ScreenCaptureDeathTest, ARecorderNeedsTheBufferToMatchTheWindow) {
  test::RecordingFake gl = test::make_recording_fake();
  Device device = Device::create(gl.recorder, DeviceOptions{});
  AsyncScreenshotGrabber grabber(GrabberMode::CompositionRecorder);
  EXPECT_DEATH(
      grabber.get_screenshot(device, {{0, 0}, {4, 3}}, {5, 3}, api::ImageFormat::RGBA8),
      vx_test::exact(
          "assertion failed: `(left == right)`\n  left: `Size2D(4, 3)`,\n right: `Size2D(5, 3)`"));
}

}  // namespace
}  // namespace vexil
