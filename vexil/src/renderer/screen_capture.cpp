/*
 * Gets rendered pixels back from the GPU, by two routes. In the asynchronous one, the grabber
 * copies the framebuffer, or a scaled-down version of it, into a pixel buffer and files it under a
 * handle; a later call with that handle maps the buffer and copies the rows out, which uses the
 * handle up. The synchronous one reads the framebuffer straight into the caller's memory and waits
 * for the result. Both give the top row first although GL stores the bottom row first, so each
 * path flips exactly once. The renderer's entry points depend on `device_size`, and without it
 * they report that there is nothing to read.
 */
#include "vexil/src/renderer/screen_capture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {

namespace {

size_t bytes_per_pixel_of(api::ImageFormat format) {
  const int32_t bpp = api::bytes_per_pixel(format);
  // A pixel size of zero must not get through: `get_screenshot` divides the stride by it.
  if (bpp <= 0) fatalf("bug: screenshot of a format without pixels ({})", debug_string(format));
  return static_cast<size_t>(bpp);
}

int32_t round_to_i32(float value) {
  const double rounded = std::round(static_cast<double>(value));
  // The test is negated so that NaN fails it too: a 0 x 0 window gives an infinite scale, and 0
  // times infinity is NaN. Comparing as double matters because the largest int32 has no exact
  // float value.
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max())) {
    fatalf("screenshot side {} does not fit in 32 bits", value);
  }
  return static_cast<int32_t>(rounded);
}

// Integer division drops the remainder after the value was pushed past the next multiple: 1600
// with a multiple of 256 gives 1855 / 256 = 7, so 1792. A multiple of 0 means no alignment is
// asked for.
size_t round_up(size_t value, size_t multiple) {
  if (multiple == 0) return value;
  return (value + multiple - 1) / multiple * multiple;
}

geom::DeviceIntSize scaled(geom::DeviceIntSize size, size_t level) {
  const int32_t factor = int32_t{1} << level;
  return {size.width * factor, size.height * factor};
}

// The largest framebuffer the driver draws to: its viewport limit, within its renderbuffer limit.
// Nothing when it answers no limit.
std::optional<geom::DeviceIntSize> largest_framebuffer(gl::GlFunctionTable& gl) {
  // Starts at zero so that a query that writes nothing is seen as "no limit known" below.
  std::array<gl::GLint, 2> viewport{0, 0};
  gl.get_integer_v(gl::MAX_VIEWPORT_DIMS, viewport);
  const gl::GLint renderbuffer = gl::get_integer(gl, gl::MAX_RENDERBUFFER_SIZE);
  if (viewport[0] <= 0 || viewport[1] <= 0) return std::nullopt;
  geom::DeviceIntSize limit{viewport[0], viewport[1]};
  if (renderbuffer > 0) {
    limit.width = std::min(limit.width, renderbuffer);
    limit.height = std::min(limit.height, renderbuffer);
  }
  return limit;
}

// The size of the framebuffer bound for reading, when it is a framebuffer object whose read
// attachment is a renderbuffer (the window system's own framebuffer does not tell its size).
std::optional<geom::DeviceIntSize> bound_read_framebuffer_size(gl::GlFunctionTable& gl) {
  // Binding 0 is the window system's framebuffer.
  if (gl::get_integer(gl, gl::READ_FRAMEBUFFER_BINDING) == 0) return std::nullopt;
  const auto read_buffer = static_cast<gl::GLenum>(gl::get_integer(gl, gl::READ_BUFFER));
  // Zero is GL_NONE: no attachment is selected for reading, so there is none to ask about.
  if (read_buffer == 0) return std::nullopt;
  gl::GLint type = 0;
  gl.get_framebuffer_attachment_parameter_iv(gl::READ_FRAMEBUFFER, read_buffer,
                                             gl::FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
  // A texture attachment also ends here; callers then go without this size check rather than
  // refuse the read.
  if (static_cast<gl::GLenum>(type) != gl::RENDERBUFFER) return std::nullopt;
  gl::GLint name = 0;
  gl.get_framebuffer_attachment_parameter_iv(gl::READ_FRAMEBUFFER, read_buffer,
                                             gl::FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
  // A renderbuffer's size can only be asked through its binding point, so the caller's binding is
  // saved here and put back after the two queries.
  const gl::GLint previous = gl::get_integer(gl, gl::RENDERBUFFER_BINDING);
  gl.bind_renderbuffer(gl::RENDERBUFFER, static_cast<gl::GLuint>(name));
  gl::GLint width = -1;
  gl::GLint height = -1;
  gl.get_renderbuffer_parameter_iv(gl::RENDERBUFFER, gl::RENDERBUFFER_WIDTH, &width);
  gl.get_renderbuffer_parameter_iv(gl::RENDERBUFFER, gl::RENDERBUFFER_HEIGHT, &height);
  gl.bind_renderbuffer(gl::RENDERBUFFER, static_cast<gl::GLuint>(previous));
  if (width < 0 || height < 0) return std::nullopt;
  return geom::DeviceIntSize{width, height};
}

}  // namespace

// Settles the size and stride for the mode, finds a pixel buffer of exactly the needed bytes,
// issues the read into it and queues it under a new handle. No pixel reaches the CPU here;
// `map_and_recycle_screenshot` fetches them. The size returned is that of the picture, which may
// be narrower than the rows stored in the buffer.
std::pair<ScreenshotHandle, geom::DeviceIntSize> AsyncScreenshotGrabber::get_screenshot(
    Device& device, geom::DeviceIntRect window_rect, geom::DeviceIntSize buffer_size,
    api::ImageFormat format) {
  const size_t bpp = bytes_per_pixel_of(format);
  geom::DeviceIntSize screenshot_size;
  geom::DeviceIntSize read_size;
  size_t stride = 0;
  switch (mode_) {
    case GrabberMode::CompositionRecorder: {
      // This mode copies pixels one to one, so a window and buffer of different sizes are a
      // caller's error.
      VX_ASSERT_EQ(debug_string(window_rect.size), debug_string(buffer_size));
      screenshot_size = buffer_size;
      read_size = buffer_size;
      stride = static_cast<size_t>(buffer_size.width) * bpp;
      break;
    }
    case GrabberMode::ProfilerScreenshots: {
      // The smaller ratio keeps the aspect and fits both sides: a 1600 x 800 window in a 400 x 400
      // buffer has ratios 0.25 and 0.5, takes 0.25 and becomes 400 x 200.
      const float scale = std::min(
          static_cast<float>(buffer_size.width) / static_cast<float>(window_rect.size.width),
          static_cast<float>(buffer_size.height) / static_cast<float>(window_rect.size.height));
      screenshot_size = {round_to_i32(static_cast<float>(window_rect.size.width) * scale),
                         round_to_i32(static_cast<float>(window_rect.size.height) * scale)};
      if (!(screenshot_size.width <= buffer_size.width)) {
        fatal("assertion failed: screenshot_size.width <= buffer_size.width");
      }
      if (!(screenshot_size.height <= buffer_size.height)) {
        fatal("assertion failed: screenshot_size.height <= buffer_size.height");
      }
      stride = round_up(static_cast<size_t>(screenshot_size.width) * bpp,
                        static_cast<size_t>(device.optimal_pbo_stride()));
      // The read is widened to whole aligned rows, so the buffer's row length equals `stride`.
      // With 4 bytes per pixel and an alignment of 256, a 400 pixel row of 1600 bytes becomes 1792
      // bytes, read as 448 pixels; the extra 48 are skipped when the rows are copied out.
      read_size = {static_cast<int32_t>(stride / bpp), screenshot_size.height};
      break;
    }
  }

  const size_t required =
      static_cast<size_t>(read_size.width) * static_cast<size_t>(read_size.height) * bpp;
  std::optional<PBO> pbo;
  // Takes pooled buffers from the back until one matches exactly. Those of another size are
  // deleted on the way, so buffers left from an earlier screenshot size do not pile up.
  while (!available_pbos_.empty()) {
    PBO candidate = available_pbos_.back();
    available_pbos_.pop_back();
    if (candidate.reserved_size == required) {
      pbo = candidate;
      break;
    }
    device.delete_pbo(candidate);
  }
  if (!pbo) pbo = device.create_pbo_with_size(required);

  const geom::DeviceIntRect read_rect{{0, 0}, read_size};
  if (mode_ == GrabberMode::ProfilerScreenshots) {
    scale_screenshot(device, window_rect, buffer_size, read_size, screenshot_size, format, 0);
    device.read_pixels_into_pbo(ReadTarget::from_texture(scaling_textures_[0], 0), read_rect,
                                format, *pbo);
  } else {
    device.read_pixels_into_pbo(ReadTarget{ReadTarget::Default{}}, read_rect, format, *pbo);
  }

  // From here the queue entry owns the pixel buffer, until it is mapped or `deinit` deletes it.
  const ScreenshotHandle handle{next_id_++};
  awaiting_readback_.insert_or_assign(handle,
                                      QueuedScreenshot{*pbo, screenshot_size, stride, format});
  return {handle, screenshot_size};
}

// Fills the texture of `level` with the window scaled to `target_size`. If that would shrink the
// width by more than half, it first recurses for a picture twice as large in the next level and
// blits from there. For a 1600 pixel window and a 400 pixel target, level 1 gets 800 from the
// window and level 0 gets 400 from level 1. Small steps matter because a linear blit blends only
// neighbouring texels and would skip pixels in a larger reduction.
void AsyncScreenshotGrabber::scale_screenshot(Device& device, geom::DeviceIntRect window_rect,
                                              geom::DeviceIntSize buffer_size,
                                              geom::DeviceIntSize read_size,
                                              geom::DeviceIntSize target_size,
                                              api::ImageFormat format, size_t level) {
  // Textures are sized from the buffer, doubled per level, not from the picture. They must also
  // cover `read_size`, since the aligned read of level 0 can be wider than the buffer: 448 against
  // 400 pixels in a 256 byte alignment.
  const geom::DeviceIntSize level_buffer = scaled(buffer_size, level);
  const geom::DeviceIntSize texture_size{std::max(level_buffer.width, read_size.width),
                                         std::max(level_buffer.height, read_size.height)};

  auto create = [&] {
    Result<gl::Texture, TextureError> created = device.create_texture(
        api::TextureTarget::Default, format, texture_size.width, texture_size.height,
        TextureFilter::Linear, RenderTargetInfo{false}, 1);
    if (created.is_err()) {
      fatalf("bug: the screenshot scaling texture cannot be created: {}", created.error().message);
    }
    return std::move(created).value();
  };
  if (level >= scaling_textures_.size()) {
    // Levels are made in order: a level's own halvings come after it.
    scaling_textures_.push_back(create());
  } else if (scaling_textures_[level].size != texture_size) {
    // The size no longer fits this level, so the texture is replaced in place; its index must stay
    // the level number.
    gl::Texture old = std::exchange(scaling_textures_[level], create());
    device.delete_texture(std::move(old));
  }

  ReadTarget source{ReadTarget::Default{}};
  geom::DeviceIntRect source_rect = window_rect;
  if (2 * target_size.width < window_rect.size.width) {
    const geom::DeviceIntSize doubled{2 * target_size.width, 2 * target_size.height};
    scale_screenshot(device, window_rect, buffer_size, read_size, doubled, format, level + 1);
    // Looked up again by index after the recursion, which may have appended to the vector and
    // moved its elements.
    source = ReadTarget::from_texture(scaling_textures_[level + 1], 0);
    source_rect = {{0, 0}, doubled};
  }

  // A negative height mirrors the blit: for 200 rows the rectangle starts at y = 200 and runs down
  // to 0. Only level 0 may do this, as a second flip at another level would undo it.
  geom::DeviceIntRect destination{{0, 0}, target_size};
  if (level == 0 && !device.surface_origin_is_top_left()) {
    // Puts the top row first, as the rows are read out.
    destination = {{0, target_size.height}, {target_size.width, -target_size.height}};
  }
  device.blit_render_target(source, source_rect,
                            DrawTarget::from_texture(scaling_textures_[level], 0, false),
                            destination, TextureFilter::Linear);
}

// An unknown handle or a destination that is too small returns false and leaves the queue as it
// was, so the caller can retry with more room. Past those checks the handle is used up, even if
// mapping the buffer then fails.
bool AsyncScreenshotGrabber::map_and_recycle_screenshot(Device& device, ScreenshotHandle handle,
                                                        std::span<uint8_t> dst, size_t dst_stride) {
  auto found = awaiting_readback_.find(handle);
  if (found == awaiting_readback_.end()) return false;
  const QueuedScreenshot& queued = found->second;

  const size_t row_bytes =
      static_cast<size_t>(queued.screenshot_size.width) * bytes_per_pixel_of(queued.image_format);
  // The last row needs only its own bytes, not a full stride: 3 rows of 40 bytes with a stride of
  // 64 need 2 * 64 + 40 = 168. Dividing instead of multiplying keeps a huge stride from
  // overflowing, and the stride test before it keeps the divisor above zero.
  const size_t rows = static_cast<size_t>(queued.screenshot_size.height);
  // Every row must fit whole: a short row would be copied past the end of the caller's memory.
  if (rows > 0 && row_bytes > 0 &&
      (dst_stride < row_bytes || (dst.size() < row_bytes) ||
       (dst.size() - row_bytes) / dst_stride < rows - 1)) {
    VX_ERROR(
        kScreenCaptureLogTarget,
        "Screenshot {} not copied: {} rows of {} bytes do not fit {} bytes with a stride of {}",
        handle.value, rows, row_bytes, dst.size(), dst_stride);
    return false;
  }

  // Copied out first, because erasing the entry ends the life of what `queued` refers to.
  const QueuedScreenshot readback = queued;
  awaiting_readback_.erase(found);

  gl::GlFunctionTable& gl = device.gl();
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, readback.pbo.id);
  const auto size = static_cast<gl::GLsizeiptr>(readback.pbo.reserved_size);
  // OpenGL ES has no plain `glMapBuffer` in its core, only the range form. Either call may wait
  // until the GPU has finished writing the buffer.
  const void* mapped = device.context_kind() == gl::ContextKind::Gles
                           ? gl.map_buffer_range(gl::PIXEL_PACK_BUFFER, 0, size, gl::MAP_READ_BIT)
                           : gl.map_buffer(gl::PIXEL_PACK_BUFFER, gl::READ_ONLY);
  bool copied = false;
  if (mapped) {
    const auto* source = static_cast<const uint8_t*>(mapped);
    const size_t stride = readback.buffer_stride;
    // A frame of zero width has a stride of 0; it counts as no rows instead of dividing by zero.
    const size_t source_rows = stride == 0 ? 0 : readback.pbo.reserved_size / stride;
    const size_t count = std::min(rows, source_rows);
    const bool bottom_up = mode_ == GrabberMode::CompositionRecorder;
    for (size_t i = 0; i < count; ++i) {
      // The framebuffer's rows run bottom to top; the scaled copy was flipped already.
      const size_t source_row = bottom_up ? source_rows - 1 - i : i;
      if (row_bytes > 0)
        std::memcpy(dst.data() + i * dst_stride, source + source_row * stride, row_bytes);
    }
    gl.unmap_buffer(gl::PIXEL_PACK_BUFFER);
    copied = true;
  } else {
    VX_ERROR(kScreenCaptureLogTarget, "Screenshot {} not copied: its buffer cannot be mapped",
             handle.value);
  }
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, 0);

  // Recorded frames give their buffer up at once; scaled screenshots return it to the pool that
  // `get_screenshot` searches.
  if (mode_ == GrabberMode::CompositionRecorder) {
    device.delete_pbo(readback.pbo);
  } else {
    available_pbos_.push_back(readback.pbo);
  }
  return copied;
}

// Also drops screenshots that were queued but never mapped; their handles are unknown afterwards.
// The texture and buffer deletions go through the device, so its GL context must still be current.
void AsyncScreenshotGrabber::deinit(Device& device) {
  for (gl::Texture& texture : scaling_textures_) device.delete_texture(std::move(texture));
  scaling_textures_.clear();
  for (const PBO& pbo : available_pbos_) device.delete_pbo(pbo);
  available_pbos_.clear();
  for (auto& [handle, queued] : awaiting_readback_) device.delete_pbo(queued.pbo);
  awaiting_readback_.clear();
}

// The grabber is made once, in the unscaled mode, and passing the same size as window and buffer
// meets that mode's assertion.
std::optional<std::pair<ScreenshotHandle, geom::DeviceIntSize>> Renderer::record_frame(
    api::ImageFormat format) {
  if (!device_size) return std::nullopt;
  device.begin_frame();
  if (!async_screenshots) async_screenshots.emplace(GrabberMode::CompositionRecorder);
  const geom::DeviceIntSize size = *device_size;
  auto recorded = async_screenshots->get_screenshot(device, {{0, 0}, size}, size, format);
  device.end_frame();
  return recorded;
}

bool Renderer::map_recorded_frame(ScreenshotHandle handle, std::span<uint8_t> dst,
                                  size_t dst_stride) {
  if (!async_screenshots) return false;
  return async_screenshots->map_and_recycle_screenshot(device, handle, dst, dst_stride);
}

std::optional<FramePixels> Renderer::read_pixels_rgba8() {
  if (!device_size) return std::nullopt;
  // Asked before the vector below is sized, so an impossible frame size ends in an error message
  // and not in a failed allocation.
  if (std::optional<std::string> refusal = read_back_refusal()) {
    VX_ERROR(kScreenCaptureLogTarget, "The frame is not read back: {}", *refusal);
    return std::nullopt;
  }
  const geom::DeviceIntSize size = *device_size;
  FramePixels pixels{size, std::vector<uint8_t>(static_cast<size_t>(size.width) * 4 *
                                                static_cast<size_t>(size.height))};
  if (!read_pixels_rgba8_into(pixels.bytes)) return std::nullopt;
  return pixels;
}

// When the driver reports no limit, only the sign is checked.
std::optional<std::string> Renderer::render_size_refusal(geom::DeviceIntSize size) {
  if (size.width < 0 || size.height < 0) {
    return fmt::format("size {} x {} is negative", size.width, size.height);
  }
  const std::optional<geom::DeviceIntSize> limit = largest_framebuffer(device.gl());
  if (limit && (size.width > limit->width || size.height > limit->height)) {
    return fmt::format("size {} x {} exceeds the device's largest framebuffer, {} x {}", size.width,
                       size.height, limit->width, limit->height);
  }
  return std::nullopt;
}

std::optional<std::string> Renderer::read_back_refusal() {
  if (!device_size) return std::nullopt;
  const geom::DeviceIntSize size = *device_size;
  // This also rules out negative sides, which the unsigned casts below would turn into huge
  // values.
  if (std::optional<std::string> refusal = render_size_refusal(size)) return refusal;
  // The bytes must be addressable and fit a GL buffer size (signed), whatever the driver says.
  const uint64_t pixels = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height);
  // Compares pixels with a quarter of the limit, so the multiplication by 4 cannot overflow. With
  // a 32-bit `ptrdiff_t` the bound is 536870911 pixels, and 32768 x 16384 is refused for being one
  // over.
  if (pixels > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 4) {
    return fmt::format("a frame of {} x {} does not fit in memory", size.width, size.height);
  }
  // When the framebuffer does not tell its size, this check is skipped.
  if (const std::optional<geom::DeviceIntSize> bound = bound_read_framebuffer_size(device.gl());
      bound && (size.width > bound->width || size.height > bound->height)) {
    return fmt::format("the frame of {} x {} is larger than the bound framebuffer of {} x {}",
                       size.width, size.height, bound->width, bound->height);
  }
  return std::nullopt;
}

bool Renderer::read_pixels_rgba8_into(std::span<uint8_t> dst) {
  if (!device_size) return false;
  const geom::DeviceIntSize size = *device_size;
  const size_t row = static_cast<size_t>(size.width) * 4;
  const auto height = static_cast<size_t>(size.height);
  // An exact match is required, as the row positions below are computed from the frame alone. The
  // empty case leaves next, so `row` is never 0 where the band size divides by it.
  if (dst.size() != row * height) return false;
  // Nothing to read.
  if (dst.empty()) return true;

  device.begin_frame();
  gl::GlFunctionTable& gl = device.gl();
  device.reset_read_target();
  // With a pack buffer bound, GL would take the destination pointer as an offset into that buffer.
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
  // Rows must be packed without gaps. An alignment of 8, for example, would pad a 5 pixel row from
  // 20 to 24 bytes.
  gl.pixel_store_i(gl::PACK_ALIGNMENT, 1);
  // Errors of earlier calls must not be taken for the read's own.
  for (int i = 0; i < 16 && gl.get_error() != gl::NO_ERROR; ++i) {
  }
  // The loop above gives up after 16 errors, so a context that keeps reporting one cannot hold the
  // thread.
  bool ok = true;
  if (read_back_inverts_rows && device.supports_extension("GL_MESA_pack_invert")) {
    // The driver writes the rows top first: one read, straight into `dst`.
    constexpr gl::GLenum kPackInvert = 0x8758;  // GL_PACK_INVERT_MESA
    gl.pixel_store_i(kPackInvert, 1);
    gl.read_pixels_into_buffer(0, 0, size.width, size.height, gl::RGBA, gl::UNSIGNED_BYTE, dst);
    ok = gl.get_error() == gl::NO_ERROR;
    // Pack state outlives the call; left on, it would turn later reads upside down.
    gl.pixel_store_i(kPackInvert, 0);
  } else {
    // The framebuffer is read in bands of rows into a buffer that stays in the cache, and each
    // band's rows are copied once to their place in `dst`: the framebuffer's rows run bottom to
    // top, the caller's top to bottom. Each byte of `dst` is written once.
    constexpr size_t kBandBytes = size_t{512} << 10;
    // At 1920 pixels a row is 7680 bytes, so a band is 524288 / 7680 = 68 rows, and 1080 rows take
    // 16 bands, the last with 60. A row longer than the band size still gets a band of one row.
    const size_t band = std::clamp<size_t>(kBandBytes / row, 1, height);
    // Kept per thread between calls and only ever grown, so repeated reads of one size allocate
    // once.
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < band * row) scratch.resize(band * row);
    for (size_t y = 0; y < height && ok; y += band) {
      const size_t rows = std::min(band, height - y);
      gl.read_pixels_into_buffer(0, static_cast<gl::GLint>(y), size.width,
                                 static_cast<gl::GLsizei>(rows), gl::RGBA, gl::UNSIGNED_BYTE,
                                 std::span<uint8_t>(scratch.data(), rows * row));
      // A read that fails writes nothing; it fails on its first band if at all.
      if (y == 0 && gl.get_error() != gl::NO_ERROR) ok = false;
      for (size_t i = 0; ok && i < rows; ++i) {
        // For 1080 rows, framebuffer row 0 lands in row 1079 of `dst`, and the first row of the
        // second band (y = 68, i = 0) in row 1011.
        std::memcpy(dst.data() + (height - 1 - y - i) * row, scratch.data() + i * row, row);
      }
    }
    if (ok && gl.get_error() != gl::NO_ERROR) ok = false;
  }
  device.end_frame();
  if (!ok) VX_ERROR(kScreenCaptureLogTarget, "The framebuffer could not be read");
  return ok;
}

}  // namespace vexil
