// Reading rendered frames back. A readback is asynchronous: recording queues a copy of the
// framebuffer into a pixel-pack buffer, and mapping the buffer later waits for the copy and
// hands its rows, top row first, to the caller. The grabber owns the buffers and, for profiler
// screenshots, the textures that shrink the framebuffer by halvings before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/device/upload.h"
#include "vexil_api/src/image.h"

namespace vexil {

inline constexpr std::string_view kScreenCaptureLogTarget = "vexil::renderer";

// Names one recorded frame; given out in increasing order from 1 by each grabber.
struct ScreenshotHandle {
  uint64_t value = 0;

  constexpr bool operator==(const ScreenshotHandle&) const = default;
  VX_HASH_FIELDS(value)
};

enum class GrabberMode : uint8_t {
  // Shrinks the framebuffer to fit a buffer size; buffers and textures are reused.
  ProfilerScreenshots,
  // Copies the framebuffer at its own size; each buffer is deleted once mapped.
  CompositionRecorder,
};

struct QueuedScreenshot {
  PBO pbo;
  geom::DeviceIntSize screenshot_size;
  // Bytes per row in the buffer.
  size_t buffer_stride = 0;
  api::ImageFormat image_format = api::ImageFormat::RGBA8;
};

class AsyncScreenshotGrabber {
 public:
  explicit AsyncScreenshotGrabber(GrabberMode mode) : mode_(mode) {}

  // Queues a copy of `window_rect` of the framebuffer. A composition recorder needs the buffer
  // size to equal the window size (fatal otherwise); profiler screenshots shrink the window to fit
  // the buffer, keeping its aspect ratio. Returns the handle and the size of the screenshot.
  std::pair<ScreenshotHandle, geom::DeviceIntSize> get_screenshot(Device& device,
                                                                  geom::DeviceIntRect window_rect,
                                                                  geom::DeviceIntSize buffer_size,
                                                                  api::ImageFormat format);

  // Waits for the queued copy of `handle` and copies its rows, top row first, into `dst`, one
  // row every `dst_stride` bytes; the bytes of each row past the screenshot's width are left as
  // they were. False, with `dst` untouched, for a handle with no queued copy (never given out or
  // mapped already), when the buffer cannot be mapped, or when `dst` cannot hold every row (that
  // readback then stays queued).
  bool map_and_recycle_screenshot(Device& device, ScreenshotHandle handle, std::span<uint8_t> dst,
                                  size_t dst_stride);

  // Draws the window into the scaling texture of `level` at `target_size`, through halvings at
  // the levels above when the window is more than twice as large.
  void scale_screenshot(Device& device, geom::DeviceIntRect window_rect,
                        geom::DeviceIntSize buffer_size, geom::DeviceIntSize read_size,
                        geom::DeviceIntSize target_size, api::ImageFormat format, size_t level);

  // Deletes every scaling texture and every buffer, queued or not.
  void deinit(Device& device);

  GrabberMode mode() const { return mode_; }
  const std::vector<gl::Texture>& scaling_textures() const { return scaling_textures_; }
  size_t available_buffer_count() const { return available_pbos_.size(); }
  size_t awaiting_readback_count() const { return awaiting_readback_.size(); }

 private:
  GrabberMode mode_;
  // Index = downscaling level.
  std::vector<gl::Texture> scaling_textures_;
  // Ready for reuse, the last pushed on top.
  std::vector<PBO> available_pbos_;
  HashMap<ScreenshotHandle, QueuedScreenshot> awaiting_readback_;
  uint64_t next_id_ = 1;
};

// A frame read back as RGBA8, rows top first, each width × 4 bytes.
struct FramePixels {
  geom::DeviceIntSize size;
  std::vector<uint8_t> bytes;
};

}  // namespace vexil
