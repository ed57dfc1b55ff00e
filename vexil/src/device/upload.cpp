/*
 * Moves pixel data from the CPU into textures, and from read targets back into pixel buffers,
 * through GL. An upload starts in `Device::upload_texture`, which binds the texture and picks one
 * of three modes: straight from memory, one buffer mapping per call, or one mapping shared by
 * several calls. `upload_bytes` crops each rectangle and either sends it at once or copies it into
 * the mapping and queues a chunk. Queued chunks reach GL through `update_impl`, for the shared
 * mapping only when the uploader is destroyed. Texture and buffer bindings carry state between
 * these steps, so the texture must stay bound until then.
 */
#include "vexil/src/device/upload.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"

namespace vexil {

namespace {

using api::ImageFormat;

// Works on whichever buffer is bound to PIXEL_UNPACK_BUFFER, so the caller binds first. Failure
// gives an empty span, which callers detect by its null data pointer.
std::span<uint8_t> map_unpack_buffer(gl::GlFunctionTable& gl, size_t size, BufferUsageHint hint) {
  auto length = static_cast<gl::GLsizeiptr>(size);
  // Passing null respecifies the storage, so the driver can hand out fresh memory while earlier
  // uploads still read the old contents.
  gl.buffer_data(gl::PIXEL_UNPACK_BUFFER, length, nullptr, gl_usage(hint));
  void* mapped = gl.map_buffer_range(gl::PIXEL_UNPACK_BUFFER, 0, length,
                                     gl::MAP_WRITE_BIT | gl::MAP_INVALIDATE_BUFFER_BIT);
  if (!mapped) {
    VX_ERROR(kDeviceLogTarget, "Failed to map PBO of size {} bytes", size);
    // With a buffer still bound, GL would take the memory pointers of the immediate fallback as
    // offsets into that buffer.
    gl.bind_buffer(gl::PIXEL_UNPACK_BUFFER, 0);
    return {};
  }
  return {static_cast<uint8_t*>(mapped), size};
}

// Copies `rows` rows of `width_bytes` from `in` (rows `in_stride` apart) to `out` (rows
// `out_stride` apart), in one piece when the strides match. Padding in `out` is left as it is.
void copy_rows(uint8_t* out, size_t out_stride, const uint8_t* in, size_t in_stride,
               size_t width_bytes, size_t rows) {
  if (rows == 0) return;
  if (in_stride == out_stride) {
    // The last row counts only its width, because the source may end there without padding. Three
    // rows of 5 bytes at a stride of 8 copy 2 × 8 + 5 = 21 bytes.
    std::memcpy(out, in, (rows - 1) * in_stride + width_bytes);
    return;
  }
  for (size_t y = 0; y < rows; ++y) {
    std::memcpy(out + y * out_stride, in + y * in_stride, width_bytes);
  }
}

}  // namespace

// `bytes_per_pixel` describes one pixel of the client data and turns byte strides into GL row
// lengths. The BGRA external format differs between devices, so the caller passes it in.
GlUploadFormat gl_upload_format(ImageFormat format, gl::GLenum bgra_external) {
  switch (format) {
    case ImageFormat::R8: return {gl::RED, 1, gl::UNSIGNED_BYTE};
    case ImageFormat::R16: return {gl::RED, 2, gl::UNSIGNED_SHORT};
    case ImageFormat::BGRA8: return {bgra_external, 4, gl::UNSIGNED_BYTE};
    case ImageFormat::RGBAF32: return {gl::RGBA, 16, gl::FLOAT};
    case ImageFormat::RG8: return {gl::RG, 2, gl::UNSIGNED_BYTE};
    case ImageFormat::RG16: return {gl::RG, 4, gl::UNSIGNED_SHORT};
    case ImageFormat::RGBAI32: return {gl::RGBA_INTEGER, 16, gl::INT};
    case ImageFormat::RGBA8: return {gl::RGBA, 4, gl::UNSIGNED_BYTE};
  }
  fatalf("unknown image format {}", static_cast<unsigned>(format));
}

// Reading BGRA8 uses GL_BGRA whatever external format the device uploads with. The argument passed
// on below has no effect, since BGRA8 has already returned.
GlUploadFormat gl_read_format(ImageFormat format) {
  if (format == ImageFormat::BGRA8) return {gl::BGRA, 4, gl::UNSIGNED_BYTE};
  return gl_upload_format(format, gl::BGRA);
}

// Rounds each row up to a multiple of `optimal_stride`, the last row included. With a stride of
// 256, 100 RGBA8 pixels take 400 bytes, (400 + 255) / 256 = 2, so rows are 512 bytes apart and 10
// rows need 5120.
UploadLayout destination_layout(geom::DeviceIntSize size, ImageFormat format,
                                uint64_t optimal_stride) {
  // A negative size would turn into a huge unsigned number in the casts below.
  if (!(size.width >= 0)) fatal("assertion failed: size.width >= 0");
  if (!(size.height >= 0)) fatal("assertion failed: size.height >= 0");
  VX_ASSERT(optimal_stride > 0);
  uint64_t row =
      static_cast<uint64_t>(size.width) * static_cast<uint64_t>(api::bytes_per_pixel(format));
  uint64_t stride = (row + optimal_stride - 1) / optimal_stride * optimal_stride;
  return {static_cast<size_t>(stride), static_cast<size_t>(stride * size.height)};
}

// --- PixelBuffer ---

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : size_allocated_(other.size_allocated_),
      size_used_(other.size_used_),
      chunks_(std::move(other.chunks_)),
      mapping_(other.mapping_) {
  // A moved-from vector has no guaranteed contents, and leftover chunks would make this object's
  // destructor fatal.
  other.chunks_.clear();
  other.size_used_ = 0;
  other.mapping_ = {};
}

PixelBuffer::~PixelBuffer() {
  if (!chunks_.empty()) {
    fatalf(
        "assertion failed: `(left == right)`\n  left: `{}`,\n right: `0`: PixelBuffer must be "
        "flushed before dropping.",
        chunks_.size());
  }
}

// --- UploadTarget ---

void UploadTarget::update_impl(const UploadChunk& chunk, bool from_pixel_buffer) const {
  // `chunk.offset` has two meanings: a byte offset into the bound unpack buffer, or, when
  // `from_pixel_buffer` is false, the address of the pixels in memory. The texture must already be
  // bound to its target.
  gl::GlFunctionTable& gl = device->gl();
  // The override changes only how the source bytes are read; the texture keeps its own format.
  ImageFormat format = chunk.format_override.value_or(texture->format);
  GlUploadFormat f = gl_upload_format(format, device->bgra_formats().external);

  // GL counts the row length in pixels, so a stride of 512 bytes at 4 bytes per pixel becomes 128.
  if (chunk.stride) gl.pixel_store_i(gl::UNPACK_ROW_LENGTH, *chunk.stride / f.bytes_per_pixel);

  const geom::DeviceIntRect& r = chunk.rect;
  switch (texture->target) {
    case gl::TEXTURE_2D_ARRAY:
      if (from_pixel_buffer) {
        gl.tex_sub_image_3d_pbo(texture->target, 0, r.origin.x, r.origin.y, chunk.layer_index,
                                r.size.width, r.size.height, 1, f.format, f.pixel_type,
                                chunk.offset);
      } else {
        gl.tex_sub_image_3d(texture->target, 0, r.origin.x, r.origin.y, chunk.layer_index,
                            r.size.width, r.size.height, 1, f.format, f.pixel_type,
                            reinterpret_cast<const void*>(chunk.offset));
      }
      break;
    case gl::TEXTURE_2D:
    case gl::TEXTURE_RECTANGLE:
    case gl::TEXTURE_EXTERNAL_OES:
      if (from_pixel_buffer) {
        gl.tex_sub_image_2d_pbo(texture->target, 0, r.origin.x, r.origin.y, r.size.width,
                                r.size.height, f.format, f.pixel_type, chunk.offset);
      } else {
        gl.tex_sub_image_2d(texture->target, 0, r.origin.x, r.origin.y, r.size.width, r.size.height,
                            f.format, f.pixel_type, reinterpret_cast<const void*>(chunk.offset));
      }
      break;
    default: fatal("BUG: Unexpected texture target!");
  }

  // Only level 0 was written, so the smaller levels are rebuilt from it after each chunk.
  if (texture->filter == TextureFilter::Trilinear) gl.generate_mipmap(texture->target);
  // Row length is context state; left set, it would skew later uploads that expect tightly packed
  // rows.
  if (chunk.stride) gl.pixel_store_i(gl::UNPACK_ROW_LENGTH, 0);
}

// --- TextureUploader ---

TextureUploader::TextureUploader(TextureUploader&& other) noexcept
    : target_(other.target_),
      mode_(other.mode_),
      hint_(other.hint_),
      buffer_(std::move(other.buffer_)),
      ended_(other.ended_) {
  // The moved-from uploader must not flush as well: its destructor would unmap and unbind a buffer
  // the new uploader still uses.
  other.ended_ = true;
}

// Flushes the shared mapping. Unmapping comes first because GL may not read from a buffer that is
// mapped this way, and unbinding comes last because the chunks are offsets into the bound buffer.
// Immediate mode has nothing bound and nothing queued.
TextureUploader::~TextureUploader() {
  if (ended_) return;
  gl::GlFunctionTable& gl = target_.device->gl();
  if (mode_ == Mode::MultiUseBuffer) {
    gl.unmap_buffer(gl::PIXEL_UNPACK_BUFFER);
    issue_chunks(*buffer_);
    buffer_->size_used_ = 0;
    gl.bind_buffer(gl::PIXEL_UNPACK_BUFFER, 0);
  } else if (mode_ == Mode::SingleUseBuffers) {
    gl.bind_buffer(gl::PIXEL_UNPACK_BUFFER, 0);
  }
}

// Expects the buffer to be bound and already unmapped. Clearing the list is what lets the
// `PixelBuffer` be destroyed without a fatal error.
void TextureUploader::issue_chunks(PixelBuffer& buffer) {
  for (const UploadChunk& chunk : buffer.chunks_) target_.update_impl(chunk, true);
  buffer.chunks_.clear();
}

// Returns the bytes the cropped image takes in the padded buffer layout, or 0 when nothing was
// sent. In the shared mode, the data is copied before returning but reaches the texture only when
// the uploader is destroyed.
size_t TextureUploader::upload_bytes(geom::DeviceIntRect rect, int32_t layer_index,
                                     std::optional<int32_t> stride,
                                     std::optional<ImageFormat> format_override,
                                     std::span<const uint8_t> data) {
  const gl::Texture& texture = *target_.texture;
  std::optional<geom::DeviceIntRect> cropped =
      rect.intersection(geom::DeviceIntRect{{0, 0}, texture.size});
  // A zero-width or zero-height overlap sends nothing either.
  if (!cropped || cropped->is_empty()) return 0;
  const geom::DeviceIntRect crop = *cropped;

  // Source arithmetic runs on the rectangle as the caller gave it: the rows keep their own
  // stride, and a crop on the left or top starts reading further in.
  size_t bpp = static_cast<size_t>(api::bytes_per_pixel(texture.format));
  size_t full_width_bytes = static_cast<size_t>(rect.size.width) * bpp;
  if (stride && !(*stride >= 0)) fatal("assertion failed: stride >= 0");
  // Rows that overlap (a stride of 0 among them) describe no image; GL would read them as a
  // row length of 0, that is rows of the full width, past the end of the caller's data.
  if (stride && static_cast<size_t>(*stride) < full_width_bytes) {
    VX_ERROR(kDeviceLogTarget,
             "Refusing an upload of {}x{} texels: its row stride of {} bytes is shorter than a "
             "row of {} bytes",
             rect.size.width, rect.size.height, *stride, full_width_bytes);
    return 0;
  }
  size_t src_stride = stride ? static_cast<size_t>(*stride) : full_width_bytes;
  // The last row needs no padding after it: 3 rows of 12 bytes at a stride of 16 need 2 × 16 + 12
  // = 44 bytes. The height is at least 1 here because empty overlaps have returned, so the
  // subtraction cannot wrap.
  size_t src_size = (static_cast<size_t>(rect.size.height) - 1) * src_stride + full_width_bytes;
  if (src_size > data.size()) {
    fatalf("assertion failed: src_size <= data_size (an upload of {} bytes from {} bytes)",
           src_size, data.size());
  }
  // A rectangle at (-2, -1), 10 pixels wide at 4 bytes each with no stride given, is cropped to
  // (0, 0). Reading then starts 1 × 40 + 2 × 4 = 48 bytes in.
  size_t src_start = static_cast<size_t>(crop.origin.y - rect.origin.y) * src_stride +
                     static_cast<size_t>(crop.origin.x - rect.origin.x) * bpp;
  size_t width_bytes = static_cast<size_t>(crop.size.width) * bpp;
  size_t rows = static_cast<size_t>(crop.size.height);

  Device& device = *target_.device;
  // Sized from the cropped rectangle, so pixels outside the texture take no buffer space.
  UploadLayout dst = destination_layout(crop.size, texture.format, device.optimal_pbo_stride());

  std::optional<PixelBuffer> single_use;
  PixelBuffer* buffer = nullptr;
  if (mode_ == Mode::MultiUseBuffer) {
    buffer = &*buffer_;
  } else if (mode_ == Mode::SingleUseBuffers) {
    // Storage is specified anew for each call, so every single-use chunk starts at offset 0.
    std::span<uint8_t> mapping = map_unpack_buffer(device.gl(), dst.size, hint_);
    if (mapping.data()) {
      single_use.emplace(dst.size, mapping);
      buffer = &*single_use;
    } else {
      mode_ = Mode::Immediate;  // for the rest of this upload
    }
  }

  if (!buffer) {
    // Straight from memory: GL walks the source rows itself, so a horizontal crop needs the
    // source's row length even when the caller gave no stride.
    std::optional<int32_t> chunk_stride = stride;
    if (!chunk_stride && crop.size.width != rect.size.width) {
      chunk_stride = static_cast<int32_t>(src_stride);
    }
    const uint8_t* source = data.data() + src_start;
    // GL's row length counts whole pixels, so a stride that is not a whole number of pixels
    // cannot be described to it: such rows are packed tightly into scratch memory first.
    std::vector<uint8_t> scratch;
    // For example, two 4-byte pixels per row at a stride of 10 bytes leave a remainder of 2, and
    // no GL row length can express that.
    if (src_stride % bpp != 0) {
      scratch.resize(rows * width_bytes);
      copy_rows(scratch.data(), width_bytes, source, src_stride, width_bytes, rows);
      source = scratch.data();
      chunk_stride = static_cast<int32_t>(width_bytes);
    }
    UploadChunk chunk{crop, layer_index, chunk_stride, reinterpret_cast<uintptr_t>(source),
                      format_override};
    // GL reads client memory during the call, so `scratch` and the caller's data need to live only
    // until it returns.
    target_.update_impl(chunk, false);
    // The same padded size as the buffered modes, although no buffer was filled.
    return dst.size;
  }

  if (!device.capabilities().supports_nonzero_pbo_offsets && buffer->size_used_ != 0) {
    fatalf(
        "assertion failed: `(left == right)`\n  left: `{}`,\n right: `0`: PBO uploads from "
        "non-zero offset are not supported.",
        buffer->size_used_);
  }
  // `size_used_` grows by padded sizes, so the total given to `upload_texture` has to include row
  // padding too.
  if (buffer->size_used_ + dst.size > buffer->size_allocated_) fatal("PixelBuffer is too small");

  copy_rows(buffer->mapping_.data() + buffer->size_used_, dst.stride, data.data() + src_start,
            src_stride, width_bytes, rows);
  // The chunk records the buffer's stride, not the caller's, and the offset before it advances.
  // After a first chunk of 512 bytes at offset 0, the next one starts at 512.
  buffer->chunks_.push_back(UploadChunk{crop, layer_index, static_cast<int32_t>(dst.stride),
                                        buffer->size_used_, format_override});
  buffer->size_used_ += dst.size;

  // A single-use buffer is sent right away, since the next call respecifies the storage of the
  // same bound buffer. A shared one stays mapped for further calls.
  if (single_use) {
    device.gl().unmap_buffer(gl::PIXEL_UNPACK_BUFFER);
    issue_chunks(*single_use);
    VX_ASSERT(single_use->chunks().empty());
  }
  return dst.size;
}

// --- Device operations ---

TextureUploader Device::upload_texture(gl::Texture& texture, const PBO& pbo, size_t upload_size) {
  if (upload_size == 0) {
    fatal(
        "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`: Must specify valid "
        "upload size");
  }
  bind_texture(0, texture, Swizzle::Rgba);

  // The uploader keeps plain pointers to the device and the texture, so both must outlive it.
  UploadTarget target{this, &texture};
  if (upload_method_.kind == UploadMethod::Kind::Immediate) {
    return TextureUploader::immediate(target);
  }
  gl_->bind_buffer(gl::PIXEL_UNPACK_BUFFER, pbo.id);
  // Without offset support each upload needs its own mapping, made later in `upload_bytes`, so
  // `upload_size` is not used to allocate here.
  if (!caps_.supports_nonzero_pbo_offsets) {
    return TextureUploader::single_use_buffers(target, upload_method_.hint);
  }
  std::span<uint8_t> mapping = map_unpack_buffer(*gl_, upload_size, upload_method_.hint);
  // The failed mapping has already unbound the buffer, as immediate uploads require.
  if (!mapping.data()) return TextureUploader::immediate(target);
  return TextureUploader::multi_use_buffer(target, PixelBuffer(upload_size, mapping));
}

// Replaces level 0 of the whole texture from tightly packed pixels. For an array texture the data
// holds every layer in turn, and they go up in one call.
void Device::upload_texture_immediate(gl::Texture& texture, std::span<const uint8_t> pixels) {
  uint64_t needed = texture.size_in_bytes();
  if (pixels.size() < needed) {
    fatalf("assertion failed: pixels.len() >= texture size ({} < {})", pixels.size(), needed);
  }
  bind_texture(0, texture, Swizzle::Rgba);
  GlUploadFormat f = gl_upload_format(texture.format, bgra_formats_.external);
  switch (texture.target) {
    case gl::TEXTURE_2D:
    case gl::TEXTURE_RECTANGLE:
    case gl::TEXTURE_EXTERNAL_OES:
      gl_->tex_sub_image_2d(texture.target, 0, 0, 0, texture.size.width, texture.size.height,
                            f.format, f.pixel_type, pixels.data());
      break;
    case gl::TEXTURE_2D_ARRAY:
      gl_->tex_sub_image_3d(texture.target, 0, 0, 0, 0, texture.size.width, texture.size.height,
                            texture.layer_count, f.format, f.pixel_type, pixels.data());
      break;
    default: fatal("BUG: Unexpected texture target!");
  }
}

// Reserves no storage; an upload specifies it when mapping. With a reserved size of 0,
// `read_pixels_into_pbo` accepts only empty rectangles.
PBO Device::create_pbo() { return PBO{first_id(gl_->gen_buffers(1), "buffer"), 0}; }

// Storage is allocated up front because read-back checks against `reserved_size` and never grows
// the buffer.
PBO Device::create_pbo_with_size(size_t size) {
  gl::GlFunctionTable& gl = *gl_;
  PBO pbo{first_id(gl.gen_buffers(1), "buffer"), size};
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, pbo.id);
  gl.pixel_store_i(gl::PACK_ALIGNMENT, 1);
  gl.buffer_data(gl::PIXEL_PACK_BUFFER, static_cast<gl::GLsizeiptr>(size), nullptr,
                 gl::STREAM_READ);
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
  return pbo;
}

void Device::delete_pbo(PBO pbo) { gl_->delete_buffers(std::span<const gl::GLuint>(&pbo.id, 1)); }

void Device::read_pixels_into_pbo(const ReadTarget& target, geom::DeviceIntRect rect,
                                  ImageFormat format, const PBO& pbo) {
  GlUploadFormat f = gl_read_format(format);
  if (!(rect.size.width >= 0 && rect.size.height >= 0)) {
    fatal("assertion failed: rect.size.width >= 0 && rect.size.height >= 0");
  }
  // Widened to 64 bits before multiplying, so large rectangles cannot overflow a 32-bit product
  // and slip past the size check.
  uint64_t byte_size = static_cast<uint64_t>(rect.size.width) *
                       static_cast<uint64_t>(rect.size.height) *
                       static_cast<uint64_t>(f.bytes_per_pixel);
  if (!(byte_size <= pbo.reserved_size)) fatal("assertion failed: byte_size <= pbo.reserved_size");

  bind_read_target(target);
  gl::GlFunctionTable& gl = *gl_;
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, pbo.id);
  // Makes rows tightly packed, as `byte_size` assumes. At GL's default alignment of 4, two R8 rows
  // of 3 pixels would span 4 + 3 = 7 bytes instead of 6.
  gl.pixel_store_i(gl::PACK_ALIGNMENT, 1);
  // With a pack buffer bound, the final 0 is a byte offset into it, so pixels land at its start.
  gl.read_pixels_into_pbo(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height, f.format,
                          f.pixel_type, 0);
  // Left bound, the buffer would turn the memory pointer of a later ordinary read into an offset.
  gl.bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
}

}  // namespace vexil
