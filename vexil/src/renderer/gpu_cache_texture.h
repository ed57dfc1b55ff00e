// The GPU side of the GPU cache: a 1024-wide RGBAF32 texture of 16-byte blocks that every shader
// reads per-primitive data from, and the upload of the backend's update lists into it before a
// document's frame is drawn. Blocks reach the texture by one of two buses: CPU copies of whole
// rows uploaded through a pixel buffer, or single blocks drawn as points by the
// "gpu_cache_update" program. The same step locks the frame's external images and writes their
// uv rects into the blocks batching reserved for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vexil/src/deferred_resolve.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/device/upload.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/profiler.h"
#include "vexil/src/renderer/error.h"
#include "vexil/src/renderer/texture_resolver.h"
#include "vexil_api/src/host_interfaces.h"

namespace vexil {

// A vertex buffer that only grows.
struct VBO {
  gl::GLuint id = 0;
  gl::GLenum target = gl::ARRAY_BUFFER;
  // Elements the buffer has room for.
  size_t allocated_count = 0;
};

// Blocks of one of the lists a pixel-buffer bus keeps, waiting for the flush.
struct GpuCacheRun {
  size_t list = 0;           // index into the bus's lists
  uint64_t block_index = 0;  // of that list's blocks
  uint64_t block_count = 0;
  GpuCacheAddress address;
};

struct GpuCacheBus {
  // The lists' runs of blocks are uploaded as they are, through the pixel buffer, in one span per
  // stretch of neighbouring items of a row: the texture holds the only copy of the cache.
  struct PixelBuffer {
    using Run = GpuCacheRun;
    PBO buffer;
    // The lists given since the last flush, kept until it.
    std::vector<GpuCacheUpdateList> lists;
    // Their runs in list order (a later run over the same texels wins). A run that continues
    // the one before it in the same row and list is merged into it.
    std::vector<Run> runs;
  };
  // Blocks are drawn as points, one per block, into the texture.
  struct Scatter {
    Program program;
    CustomVAO vao;
    VBO buf_position;  // two u16 per block: the texel centre, normalised
    VBO buf_value;     // one `GpuBlockData` per block
    // Blocks queued since the last preparation.
    size_t count = 0;
  };

  std::variant<PixelBuffer, Scatter> value;
};

struct GpuCacheTexture {
  // Absent until the first update list is applied. It has room for more rows than are in use:
  // it grows by steps.
  std::optional<gl::Texture> texture;
  GpuCacheBus bus;
  // The rows the cache's lists asked for so far (at most the texture's height); rows beyond are
  // never written.
  int32_t rows_in_use = 0;
  // Textures made for the cache so far, the first included.
  size_t reallocations = 0;
  // Rectangles the last flush uploaded on the pixel-buffer bus.
  size_t spans_sent = 0;

  // A failure to build the scatter program is a shader error.
  static Result<GpuCacheTexture, RendererError> new_(Device& device, bool use_scatter);

  bool uses_scatter() const { return std::holds_alternative<GpuCacheBus::Scatter>(bus.value); }
  // Rows in use; 0 without a texture.
  int32_t height() const { return texture ? rows_in_use : 0; }
  // Rows of the texture, in use or not; 0 without one.
  int32_t allocated_height() const { return texture ? texture->height() : 0; }

  // Neither bus keeps a copy of the texture's rows to send again: warns and changes nothing.
  void invalidate();
  // Makes `max_height` rows usable, keeping the contents: a texture too short is replaced by one
  // at least half as tall again, in steps of 256 rows and within the device's maximum. Makes
  // room for `block_count` blocks on the scatter bus.
  void prepare_for_updates(Device& device, size_t block_count, int32_t max_height);
  // Queues the list's copies, keeping the list until the flush on the pixel-buffer bus. Copies
  // into rows the texture does not have are dropped (only after the cache outgrew the device,
  // see `prepare_gpu_cache`).
  void update(Device& device, GpuCacheUpdateList list);
  // Sends what was queued to the texture; returns the rows written (0 on the scatter bus).
  size_t flush(Device& device);
  void deinit(Device& device);
};

// An allocation of the GPU cache as the debug view shows it.
struct GpuCacheDebugChunk {
  GpuCacheAddress address;
  uint64_t size = 0;  // blocks

  bool operator==(const GpuCacheDebugChunk&) const = default;
};

// The renderer's GPU-cache state between the backend's lists and the texture.
struct GpuCacheUploads {
  GpuCacheTexture gpu_cache_texture;
  // In arrival order.
  std::vector<GpuCacheUpdateList> pending_gpu_cache_updates;
  // A list with the clear flag arrived: the next preparation starts from a fresh texture.
  bool pending_gpu_cache_clear = false;
  // The texture outgrew the device; reported once.
  bool gpu_cache_overflow = false;
  // The largest frame id of any list applied so far.
  FrameId gpu_cache_frame_id;
  // Nanoseconds spent flushing, read and reset by the render call.
  uint64_t gpu_cache_upload_time = 0;
  // Per texture row, the allocations of the debug commands in arrival order.
  std::vector<std::vector<GpuCacheDebugChunk>> gpu_cache_debug_chunks;

  // Takes a list from the backend: a clear empties the debug chunks and schedules a fresh
  // texture, the debug commands move into the chunks, and the list waits for the next
  // preparation.
  void queue_update_list(GpuCacheUpdateList list);
};

// What preparing the cache reads and writes of the renderer besides the cache itself.
struct GpuCachePrepareContext {
  TextureResolver& texture_resolver;
  api::ExternalImageHandler* external_image_handler = nullptr;
  std::vector<RendererError>& renderer_errors;
  // Its "GPU cache rows: updated" and "GPU cache blocks: updated" counters are set.
  GpuCacheProfileCounters& counters;
  GpuDebugMethod debug_method = GpuDebugMethod::None;
};

// Locks each deferred resolve's image, records its texture in the resolver's external-image
// map and returns the list that writes its uv rect; nothing for no deferred resolves.
std::optional<GpuCacheUpdateList> update_deferred_resolves(
    Device& device, std::span<const DeferredResolve> deferred_resolves, uint32_t current_height,
    const GpuCachePrepareContext& context);

// Applies every pending list (and the frame's deferred resolves) to the texture and binds it on
// "sGpuCache" (unit 5). Called for each document with a frame, inside the device frame, before
// the frame is drawn.
void prepare_gpu_cache(Device& device, GpuCacheUploads& cache,
                       std::span<const DeferredResolve> deferred_resolves,
                       const GpuCachePrepareContext& context);

}  // namespace vexil
