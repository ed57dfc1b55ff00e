// Texture uploads and pixel buffers. An upload in progress (`TextureUploader`) sends rectangles
// to a texture straight from memory, through a freshly mapped pixel-buffer store per rectangle,
// or through one mapped pixel buffer that collects every rectangle and issues them when the
// upload ends. Staged rows are repacked to the device's optimal pixel-buffer stride. The
// `Device` operations that start uploads and read back into pixel buffers are declared in gl.h
// and defined in upload.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geom/units.h"
#include "gl/gl_types.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"
#include "vexil_api/src/image.h"

namespace vexil {

// A GL buffer used as a pixel buffer. Upload buffers are sized per upload (reserved size 0);
// read-back buffers are made with their size. Dropping the record frees nothing: delete it
// through the device.
struct PBO {
  gl::GLuint id = 0;
  size_t reserved_size = 0;
};

// How a chunk's pixels are handed to GL.
struct GlUploadFormat {
  gl::GLenum format = 0;
  int32_t bytes_per_pixel = 0;
  gl::GLenum pixel_type = 0;
};
// For uploads: BGRA8 uses the device's BGRA external format, passed in.
GlUploadFormat gl_upload_format(api::ImageFormat format, gl::GLenum bgra_external);
// For read-back: BGRA8 always reads GL_BGRA.
GlUploadFormat gl_read_format(api::ImageFormat format);

// One rectangle waiting to be issued into the texture.
struct UploadChunk {
  geom::DeviceIntRect rect;  // texels of the texture
  int32_t layer_index = 0;
  std::optional<int32_t> stride;  // bytes per source row
  // The byte offset in the bound pixel-unpack buffer, or the address of the data when the
  // chunk goes up from memory.
  uintptr_t offset = 0;
  std::optional<api::ImageFormat> format_override;
};

// Where a staged rectangle's rows go and how much room they take: the row bytes increased to
// the next multiple of the optimal stride, and a full stride for every row, the last included.
struct UploadLayout {
  size_t stride = 0;
  size_t size = 0;
};
UploadLayout destination_layout(geom::DeviceIntSize size, api::ImageFormat format,
                                uint64_t optimal_stride);

// A mapped pixel-buffer store collecting chunks. It must be flushed (its chunks issued) before
// it is dropped.
class PixelBuffer {
 public:
  PixelBuffer(size_t size_allocated, std::span<uint8_t> mapping)
      : size_allocated_(size_allocated), mapping_(mapping) {}
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&&) = delete;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  size_t size_allocated() const { return size_allocated_; }
  size_t size_used() const { return size_used_; }
  std::span<uint8_t> mapping() const { return mapping_; }
  const std::vector<UploadChunk>& chunks() const { return chunks_; }

 private:
  friend class TextureUploader;

  size_t size_allocated_ = 0;
  size_t size_used_ = 0;
  // A plain vector: GCC 12 reports a false maybe-uninitialized on moves of an inline vector here.
  std::vector<UploadChunk> chunks_;
  std::span<uint8_t> mapping_;
};

// The device and the texture an upload writes into.
struct UploadTarget {
  Device* device = nullptr;
  gl::Texture* texture = nullptr;

  // Issues one chunk into the texture; `from_pixel_buffer` says whether the chunk's offset is
  // in the bound pixel-unpack buffer or a memory address.
  void update_impl(const UploadChunk& chunk, bool from_pixel_buffer) const;
};

// An upload in progress, from `Device::upload_texture` until it is dropped; dropping it issues
// whatever is still pending. While it runs the texture stays bound on unit 0 and the pixel
// buffer on GL_PIXEL_UNPACK_BUFFER.
class TextureUploader {
 public:
  enum class Mode : uint8_t {
    Immediate,         // every rectangle goes to GL from memory
    SingleUseBuffers,  // every rectangle gets its own freshly mapped store
    MultiUseBuffer,    // one mapped buffer collects all rectangles
  };

  static TextureUploader immediate(UploadTarget target) {
    return TextureUploader(target, Mode::Immediate, BufferUsageHint::Stream, std::nullopt);
  }
  static TextureUploader single_use_buffers(UploadTarget target, BufferUsageHint hint) {
    return TextureUploader(target, Mode::SingleUseBuffers, hint, std::nullopt);
  }
  static TextureUploader multi_use_buffer(UploadTarget target, PixelBuffer buffer) {
    return TextureUploader(target, Mode::MultiUseBuffer, BufferUsageHint::Stream,
                           std::move(buffer));
  }

  TextureUploader(TextureUploader&& other) noexcept;
  TextureUploader& operator=(TextureUploader&&) = delete;
  TextureUploader(const TextureUploader&) = delete;
  TextureUploader& operator=(const TextureUploader&) = delete;
  ~TextureUploader();

  // Uploads `rect` of layer `layer_index` from `data` (`count` elements of T, rows `stride`
  // bytes apart, tightly packed without one). The part of the rectangle outside the texture is
  // dropped; the source is read from the same texels. Returns the bytes of staging room used,
  // 0 when the rectangle misses the texture. A stride shorter than a row of the rectangle is
  // refused with an error line (nothing is uploaded, 0 is returned).
  template <typename T>
  size_t upload(geom::DeviceIntRect rect, int32_t layer_index, std::optional<int32_t> stride,
                std::optional<api::ImageFormat> format_override, const T* data, size_t count) {
    return upload_bytes(
        rect, layer_index, stride, format_override,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), count * sizeof(T)));
  }

  size_t upload_bytes(geom::DeviceIntRect rect, int32_t layer_index, std::optional<int32_t> stride,
                      std::optional<api::ImageFormat> format_override,
                      std::span<const uint8_t> data);

  Mode mode() const { return mode_; }
  // The collecting buffer in multi-use mode.
  const PixelBuffer* pixel_buffer() const { return buffer_ ? &*buffer_ : nullptr; }

 private:
  TextureUploader(UploadTarget target, Mode mode, BufferUsageHint hint,
                  std::optional<PixelBuffer> buffer)
      : target_(target), mode_(mode), hint_(hint), buffer_(std::move(buffer)) {}
  void issue_chunks(PixelBuffer& buffer);

  UploadTarget target_;
  Mode mode_ = Mode::Immediate;
  BufferUsageHint hint_ = BufferUsageHint::Stream;  // SingleUseBuffers
  std::optional<PixelBuffer> buffer_;               // MultiUseBuffer
  bool ended_ = false;                              // moved from
};

}  // namespace vexil
