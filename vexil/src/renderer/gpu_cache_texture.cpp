/*
 * Keeps the GPU cache, a float texture with one block per texel, in step with queued lists of
 * block copies. Lists gather in queue_update_list until prepare_gpu_cache replaces the texture if
 * a clear is pending, adds the coordinates of external images, and calls prepare_for_updates,
 * update for each list and flush, in that order. Two buses carry the blocks. The pixel-buffer bus
 * records runs in update and uploads them, merged into spans, in flush; the scatter bus fills
 * vertex buffers in update and draws them as points in flush.
 */
#include "vexil/src/renderer/gpu_cache_texture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/device/query_gl.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/shade.h"
#include "vexil_build/src/shader.h"

namespace vexil {

namespace {

constexpr std::string_view kRendererLog = "vexil::renderer";
constexpr int32_t kWidth = static_cast<int32_t>(MAX_VERTEX_TEXTURE_WIDTH);
// The smallest cache texture that some drivers accept.
constexpr int32_t kMinHeight = 2;
// The texture grows by at least half its height, in whole steps of this many rows, so that a
// cache that grows by tens of rows a frame is copied into a new texture a few times, not every
// frame.
constexpr int32_t kHeightStep = 256;

// The rows to allocate for `requested` rows in use, growing from `current`; never above the
// device's maximum unless the request itself is.
int32_t grown_height(int32_t current, int32_t requested, int32_t max_texture_size) {
  // Computed in 64 bits, so neither the added half nor the rounding can overflow. A first request
  // for 10 rows gives 256; growing from 512 to 520 takes 768, which is already a whole number of
  // steps.
  int64_t rows = std::max<int64_t>(requested, int64_t{current} + current / 2);
  rows = (rows + kHeightStep - 1) / kHeightStep * kHeightStep;
  // With a device limit of 4096, going from 3000 to 3001 rows asks for 4500, rounds to 4608 and is
  // cut to 4096.
  return static_cast<int32_t>(std::min<int64_t>(rows, std::max(max_texture_size, requested)));
}

// The copy's source blocks, after checking that they lie inside the list and that the
// destination run stays inside one row.
std::span<const GpuBlockData> copy_source(const GpuCacheUpdateList& list,
                                          const GpuCacheUpdate::Copy& copy) {
  // The sum can wrap for a huge index, which would make the end look small; an end below the start
  // gives that away.
  const uint64_t end = copy.block_index + copy.block_count;
  if (end < copy.block_index || end > list.blocks.size()) {
    fatalf("range end index {} out of range for slice of length {}", end, list.blocks.size());
  }
  // Widened before adding, so the column check cannot wrap. A copy may end exactly at the row's
  // width but does not continue in the next row.
  if (uint64_t{copy.address.u} + copy.block_count > MAX_VERTEX_TEXTURE_WIDTH) {
    fatalf("range end index {} out of range for slice of length {}",
           uint64_t{copy.address.u} + copy.block_count, MAX_VERTEX_TEXTURE_WIDTH);
  }
  // The span points into the list's own blocks, so it is valid only while the list lives and its
  // blocks are not changed or moved.
  return std::span<const GpuBlockData>(list.blocks)
      .subspan(static_cast<size_t>(copy.block_index), static_cast<size_t>(copy.block_count));
}

// Replaces `data.size()` elements of the buffer from element `offset` on.
template <typename T>
void write_vbo(Device& device, const VBO& vbo, size_t offset, std::span<const T> data) {
  // Offset and count are in elements, so T must have the element size that the buffer was
  // allocated with. The check comes before the empty case: an offset past the end is fatal even
  // with nothing to write.
  if (offset + data.size() > vbo.allocated_count) {
    fatal("assertion failed: offset + data.len() <= vbo.allocated_count");
  }
  if (data.empty()) return;
  gl::GlFunctionTable& gl = device.gl();
  gl.bind_buffer(vbo.target, vbo.id);
  gl.buffer_sub_data(vbo.target, static_cast<gl::GLintptr>(offset * sizeof(T)),
                     static_cast<gl::GLsizeiptr>(data.size_bytes()), data.data());
}

// Passing no data leaves the new storage undefined and drops the old contents. Call it only while
// nothing written earlier is still to be drawn.
void reallocate_vbo(Device& device, VBO& vbo, size_t count, size_t element_size) {
  gl::GlFunctionTable& gl = device.gl();
  gl.bind_buffer(vbo.target, vbo.id);
  gl.buffer_data(vbo.target, static_cast<gl::GLsizeiptr>(count * element_size), nullptr,
                 gl::STREAM_DRAW);
  vbo.allocated_count = count;
}

// The texel centre of `index` of `extent` texels, normalised to 0..65535.
uint16_t texel_centre(uint32_t index, int32_t extent) {
  // The centre is (2 * index + 1) / (2 * extent) of the range, which scaled by 65536 is the odd
  // number shifted by 15 and divided by the extent. In 256 texels, index 0 gives 128 and index 255
  // gives 65408. An index below the extent always fits 16 bits; the extent must not be zero.
  return static_cast<uint16_t>(((2 * uint64_t{index} + 1) << 15) / static_cast<uint64_t>(extent));
}

}  // namespace

// Sets up the bus only. The texture itself waits for prepare_for_updates, which knows how many
// rows are wanted. Only the scatter bus can return an error, since only it links a program.
Result<GpuCacheTexture, RendererError> GpuCacheTexture::new_(Device& device, bool use_scatter) {
  using R = Result<GpuCacheTexture, RendererError>;
  if (!use_scatter) {
    return R::ok(GpuCacheTexture{
        std::nullopt, {GpuCacheBus::PixelBuffer{device.create_pbo(), {}, {}}}, 0, 0, 0});
  }

  Program program = device.create_program("gpu_cache_update", build::shader_feature_text({}));
  if (std::optional<ShaderError> error =
          device.link_program(program, kGpuCacheScatterVertexDescriptor)) {
    // Nothing else will hold the program after this return, so it is deleted here.
    device.delete_program(program);
    return R::err(RendererError::shader(std::move(*error)));
  }
  const std::vector<gl::GLuint> ids = device.gl().gen_buffers(2);
  if (ids.size() != 2) fatalf("GL generated {} of 2 buffer ids", ids.size());
  const std::span<const VertexAttribute> attributes =
      kGpuCacheScatterVertexDescriptor.vertex_attributes;
  // Positions and values live in separate buffers: the first attribute reads ids[0], the remaining
  // ones ids[1]. The VBOs stored in the bus below must keep this pairing, or blocks would be read
  // as positions.
  const VertexStream streams[] = {{attributes.first(1), ids[0]}, {attributes.subspan(1), ids[1]}};
  CustomVAO vao = device.create_custom_vao(streams);
  GpuCacheBus::Scatter scatter{std::move(program), vao, VBO{ids[0]}, VBO{ids[1]}, 0};
  return R::ok(GpuCacheTexture{std::nullopt, {std::move(scatter)}, 0, 0, 0});
}

// Only logs a warning on either bus; the texture and its bookkeeping stay as they are.
void GpuCacheTexture::invalidate() {
  if (uses_scatter()) {
    VX_WARN(kRendererLog, "Unable to invalidate scattered GPU cache");
  } else {
    VX_WARN(kRendererLog,
            "Unable to invalidate the GPU cache: its texture holds the only copy of its rows");
  }
}

// Has to run before the frame's first update: it makes room for max_height rows and, on the
// scatter bus, for block_count points. The texture grows but does not shrink here.
void GpuCacheTexture::prepare_for_updates(Device& device, size_t block_count, int32_t max_height) {
  // The comparison is with the allocated height, so a cache growing into spare rows needs no new
  // texture. After a request for 300 rows has allocated 512, requests up to 512 pass.
  if (!texture || texture->height() < max_height) {
    if (max_height < kMinHeight) fatal("Height is too small for ANGLE");
    const int32_t allocated =
        grown_height(texture ? texture->height() : 0, max_height, device.max_texture_size());
    // Growth copies on the GPU: by copy-image where the driver has it, else by blitting between
    // the two textures' framebuffers; the scatter bus draws into the texture either way.
    std::optional<RenderTargetInfo> render_target;
    if (!device.capabilities().supports_copy_image || uses_scatter()) {
      render_target = RenderTargetInfo{false};
    }
    // Nearest filtering, because texels are data: mixing neighbouring blocks would give values
    // that belong to neither.
    Result<gl::Texture, TextureError> created =
        device.create_texture(api::TextureTarget::Default, api::ImageFormat::RGBAF32, kWidth,
                              allocated, TextureFilter::Nearest, render_target, 1);
    if (created.is_err()) fatal(created.error().message);
    gl::Texture grown = std::move(created).value();
    // The old rows are copied before their texture is deleted. Updates carry only changed blocks,
    // so anything not copied here would be lost. Rows beyond the old height hold nothing useful
    // until an update writes them.
    if (texture) {
      device.blit_renderable_texture(grown, *texture);
      device.delete_texture(std::move(*texture));
    }
    texture.emplace(std::move(grown));
    reallocations += 1;
  }
  // Grows with the requests, while the allocation may be larger: 300 rows requested can mean 300
  // in use out of 512. It does not fall until deinit.
  rows_in_use = std::max(rows_in_use, std::min(max_height, texture->height()));

  if (auto* scatter = std::get_if<GpuCacheBus::Scatter>(&bus.value)) {
    // Starts a new frame's worth of points. With the count at zero, the reallocation below may
    // drop the old contents.
    scatter->count = 0;
    // Both buffers are always resized together, so checking the capacity of one covers the other.
    if (block_count > scatter->buf_value.allocated_count) {
      reallocate_vbo(device, scatter->buf_position, block_count, 2 * sizeof(uint16_t));
      reallocate_vbo(device, scatter->buf_value, block_count, sizeof(GpuBlockData));
    }
  }
}

// Takes one list. The pixel-buffer bus keeps the list's blocks and notes where they go; the
// scatter bus writes positions and values to its vertex buffers at once. In both cases the texture
// changes only in flush.
void GpuCacheTexture::update(Device& device, GpuCacheUpdateList list) {
  const int32_t rows = height();
  if (auto* pixels = std::get_if<GpuCacheBus::PixelBuffer>(&bus.value)) {
    // The list is stored at the end of this branch, so this is the index it will have. Runs name
    // lists by index because the vector of lists may move when it grows.
    const size_t index = pixels->lists.size();
    for (const GpuCacheUpdate& update : list.updates) {
      const auto& copy = std::get<GpuCacheUpdate::Copy>(update.value);
      const std::span<const GpuBlockData> source = copy_source(list, copy);
      // Copies to rows past the height are dropped, which happens once the cache has outgrown the
      // device. Their source range has been checked before this.
      if (copy.address.v >= rows || source.empty()) continue;
      GpuCacheBus::PixelBuffer::Run* last = pixels->runs.empty() ? nullptr : &pixels->runs.back();
      // A copy extends the last run when both its destination and its source carry straight on.
      // Two blocks from index 10 to column 4, followed by three from index 12 to column 6, become
      // one run of five at column 4.
      if (last && last->list == index && last->address.v == copy.address.v &&
          uint64_t{last->address.u} + last->block_count == copy.address.u &&
          last->block_index + last->block_count == copy.block_index) {
        last->block_count += copy.block_count;
      } else {
        pixels->runs.push_back({index, copy.block_index, copy.block_count, copy.address});
      }
    }
    // The runs now say where the blocks go, so only the blocks are kept until flush.
    list.updates = {};
    list.debug_commands = {};
    pixels->lists.push_back(std::move(list));
    return;
  }

  // Only blocks that a copy places are drawn: a point left at a default position would land on
  // a texel of the texture.
  auto& scatter = std::get<GpuCacheBus::Scatter>(bus.value);
  // The two vectors are filled in step: entry i of both describes the same point. The reserved
  // size is a guess, as copies may read a block twice or not at all.
  std::vector<std::array<uint16_t, 2>> positions;
  std::vector<GpuBlockData> values;
  positions.reserve(list.blocks.size());
  values.reserve(list.blocks.size());
  for (const GpuCacheUpdate& update : list.updates) {
    const auto& copy = std::get<GpuCacheUpdate::Copy>(update.value);
    const std::span<const GpuBlockData> source = copy_source(list, copy);
    if (copy.address.v >= rows) continue;
    // Texel centres are normalised over the whole texture, rows in use or not.
    const uint16_t y = texel_centre(copy.address.v, texture->height());
    for (size_t i = 0; i < source.size(); ++i) {
      positions.push_back(
          {texel_centre(copy.address.u + static_cast<uint32_t>(i), texture->width()), y});
      values.push_back(source[i]);
    }
  }
  // Both writes start at the current count, so lists of one frame line up behind each other. There
  // is room because prepare_for_updates was given at least the total of copied blocks.
  write_vbo(device, scatter.buf_value, scatter.count, std::span<const GpuBlockData>(values));
  write_vbo(device, scatter.buf_position, scatter.count,
            std::span<const std::array<uint16_t, 2>>(positions));
  scatter.count += values.size();
}

// Sends what update gathered to the texture. The pixel-buffer bus returns how many different rows
// were touched; the scatter bus returns 0 even after drawing.
size_t GpuCacheTexture::flush(Device& device) {
  if (auto* pixels = std::get_if<GpuCacheBus::PixelBuffer>(&bus.value)) {
    // Lists can be present without runs when their copies were empty or dropped.
    if (pixels->runs.empty()) {
      pixels->lists.clear();
      spans_sent = 0;
      return 0;
    }
    const std::vector<GpuCacheBus::PixelBuffer::Run>& runs = pixels->runs;
    // In texel order, unless two runs overlap: then the later must land last, in list order.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto texel = [&](size_t i) { return std::pair{runs[i].address.v, runs[i].address.u}; };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return texel(a) < texel(b); });
    // Looking at neighbours is enough: in order of start column, if two runs of a row overlap, the
    // first of them also overlaps the run right after it. Four blocks at column 8 end at 12, so a
    // run starting at 10 is an overlap.
    bool in_texel_order = true;
    for (size_t i = 1; i < order.size() && in_texel_order; ++i) {
      const auto& before = runs[order[i - 1]];
      const auto& after = runs[order[i]];
      in_texel_order = before.address.v != after.address.v ||
                       uint64_t{before.address.u} + before.block_count <= after.address.u;
    }
    // Back to the order in which the copies were queued. Runs are then not merged, since joining
    // them would rearrange the writes.
    if (!in_texel_order) {
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    }

    // Neighbouring runs of a row go up as one span. A run's item is as wide as its size class
    // and starts at a multiple of it; the texels of the item beyond the run are never read, so a
    // run that starts where the item before it ends joins it too, with zeros in between.
    struct Span {
      GpuCacheAddress address;
      size_t count = 0;
      size_t first_run = 0;  // in `order`
      // One past the span's last run, counted the same way.
      size_t end_run = 0;
    };
    std::vector<Span> spans;
    uint64_t slot_end = 0;  // of the last run's item, in its row
    for (size_t k = 0; k < order.size(); ++k) {
      const GpuCacheBus::PixelBuffer::Run& run = runs[order[k]];
      Span* last = spans.empty() ? nullptr : &spans.back();
      const uint64_t end = last ? uint64_t{last->address.u} + last->count : 0;
      // A run joins if it starts at the span's end or in the gap up to the end of the last item.
      // Three blocks at column 8 in an item of four end at 11 while the item ends at 12. Two
      // blocks at column 12 then join, and the span grows by 12 - 11 + 2 to six texels, column 11
      // being filler.
      if (in_texel_order && last && last->address.v == run.address.v && run.address.u >= end &&
          run.address.u <= std::max(end, slot_end)) {
        last->count += static_cast<size_t>(run.address.u - end + run.block_count);
        last->end_run = k + 1;
      } else {
        spans.push_back({run.address, static_cast<size_t>(run.block_count), k, k + 1});
      }
      const uint32_t item = gpu_cache::SIZE_CLASSES[gpu_cache::size_class_index(run.block_count)];
      // A run that does not start on a multiple of its item size gives no item end. Zero then
      // leaves direct adjacency as the only way to join, so texels that may belong to other data
      // are not overwritten.
      slot_end = run.address.u % item == 0 ? uint64_t{run.address.u} + item : 0;
    }

    size_t staging = 0;
    std::vector<uint32_t> rows;
    rows.reserve(spans.size());
    for (const Span& span : spans) {
      const geom::DeviceIntSize size{static_cast<int32_t>(span.count), 1};
      // Each span is an upload of its own and its size is computed with the device's stride, so
      // the staging room is the sum of these sizes, not of the bare block bytes.
      staging +=
          destination_layout(size, api::ImageFormat::RGBAF32, device.optimal_pbo_stride()).size;
      rows.push_back(span.address.v);
    }
    {
      // A span lies in one row: it is put together in a row's worth of blocks, which the
      // uploader copies out before the next span.
      std::vector<GpuBlockData> row(MAX_VERTEX_TEXTURE_WIDTH);
      // The inner scope ends the uploader's life before the lists and runs it was fed from are
      // cleared.
      TextureUploader uploader = device.upload_texture(*texture, pixels->buffer, staging);
      for (const Span& span : spans) {
        // The row buffer is shared by all spans; without this, a gap would carry blocks left over
        // from the span before.
        std::fill_n(row.begin(), span.count, GpuBlockData::empty());
        for (size_t k = span.first_run; k < span.end_run; ++k) {
          const GpuCacheBus::PixelBuffer::Run& run = runs[order[k]];
          const std::vector<GpuBlockData>& blocks = pixels->lists[run.list].blocks;
          // Columns in the buffer count from the span's start: a run at column 12 in a span from
          // column 8 is placed at index 4.
          std::copy_n(blocks.begin() + static_cast<ptrdiff_t>(run.block_index),
                      static_cast<size_t>(run.block_count),
                      row.begin() + (run.address.u - span.address.u));
        }
        uploader.upload(geom::DeviceIntRect{{static_cast<int32_t>(span.address.u),
                                             static_cast<int32_t>(span.address.v)},
                                            {static_cast<int32_t>(span.count), 1}},
                        0, std::nullopt, std::nullopt, row.data(), span.count);
      }
    }
    spans_sent = spans.size();
    pixels->lists.clear();
    // The first frames send the whole cache; their room is not kept for the small frames after.
    if (pixels->runs.capacity() > 2 * pixels->runs.size()) pixels->runs = {};
    pixels->runs.clear();
    // A row can hold several spans, so duplicates are removed before counting: rows 3, 3 and 7
    // count as two.
    std::sort(rows.begin(), rows.end());
    return static_cast<size_t>(std::unique(rows.begin(), rows.end()) - rows.begin());
  }

  auto& scatter = std::get<GpuCacheBus::Scatter>(bus.value);
  if (scatter.count == 0) return 0;
  gl::GlFunctionTable& gl = device.gl();
  // Points must land as they are. Blending would mix a block with the one it replaces, and a depth
  // test could discard it.
  gl.disable(gl::DEPTH_TEST);
  gl.disable(gl::BLEND);
  device.bind_program(scatter.program);
  device.bind_custom_vao(scatter.vao);
  device.bind_draw_target(DrawTarget::from_texture(*texture, 0, false));
  // GL draws the points in buffer order, so when two copies hit the same texel the later one
  // stays. The count is left as it is; the next prepare_for_updates resets it.
  gl.draw_arrays(gl::POINTS, 0, static_cast<gl::GLsizei>(scatter.count));
  return 0;
}

// Deletes the texture and the GL objects of the bus in use. Deleted buffers are replaced by empty
// handles, so their old ids cannot be used by mistake.
void GpuCacheTexture::deinit(Device& device) {
  if (texture) device.delete_texture(std::move(*texture));
  texture.reset();
  rows_in_use = 0;
  if (auto* pixels = std::get_if<GpuCacheBus::PixelBuffer>(&bus.value)) {
    device.delete_pbo(pixels->buffer);
    pixels->buffer = PBO{};
    pixels->runs.clear();
    pixels->lists.clear();
    return;
  }
  auto& scatter = std::get<GpuCacheBus::Scatter>(bus.value);
  device.delete_program(scatter.program);
  device.delete_custom_vao(scatter.vao);
  const gl::GLuint buffers[] = {scatter.buf_position.id, scatter.buf_value.id};
  device.gl().delete_buffers(buffers);
  scatter.buf_position = VBO{};
  scatter.buf_value = VBO{};
  scatter.count = 0;
}

// Stores a list for the next prepare_gpu_cache and applies its debug commands at once to the
// per-row record of chunks.
void GpuCacheUploads::queue_update_list(GpuCacheUpdateList list) {
  // The clear is only noted here. The texture is replaced in prepare_gpu_cache, ahead of the
  // pending lists, while the chunk record is emptied now because this list's allocations belong to
  // the new contents.
  if (list.clear) {
    pending_gpu_cache_clear = true;
    gpu_cache_debug_chunks.clear();
  }
  for (const GpuCacheDebugCommand& command : list.debug_commands) {
    if (const auto* alloc = std::get_if<GpuCacheDebugCommand::Alloc>(&command.value)) {
      const size_t row = alloc->address.v;
      // Rows are added on demand: an allocation in row 5 makes the record six rows long.
      if (gpu_cache_debug_chunks.size() <= row) gpu_cache_debug_chunks.resize(row + 1);
      gpu_cache_debug_chunks[row].push_back({alloc->address, alloc->size});
      continue;
    }
    const GpuCacheAddress address = std::get<GpuCacheDebugCommand::Free>(command.value).address;
    std::vector<GpuCacheDebugChunk>* row =
        address.v < gpu_cache_debug_chunks.size() ? &gpu_cache_debug_chunks[address.v] : nullptr;
    auto it = row ? std::find_if(row->begin(), row->end(),
                                 [&](const GpuCacheDebugChunk& c) { return c.address == address; })
                  : std::vector<GpuCacheDebugChunk>::iterator{};
    // A row the record never reached is treated like a missing chunk. The null test has to come
    // first, as the iterator belongs to no vector in that case.
    if (!row || it == row->end()) {
      fatalf("Releasing a GPU-cache chunk the renderer does not hold: {}", dbg(address));
    }
    row->erase(it);
  }
  list.debug_commands.clear();
  pending_gpu_cache_updates.push_back(std::move(list));
}

// Locks the external images that the frame refers to and builds an update list with their texture
// coordinates, which are known only once the host has locked them. Returns nothing when there are
// none. The images are still locked on return, and the unlocking is left to the caller's side.
std::optional<GpuCacheUpdateList> update_deferred_resolves(
    Device& device, std::span<const DeferredResolve> deferred_resolves, uint32_t current_height,
    const GpuCachePrepareContext& context) {
  if (deferred_resolves.empty()) return std::nullopt;
  api::ExternalImageHandler* handler = context.external_image_handler;
  if (!handler) fatal("Found external image, but no handler set!");

  GpuCacheUpdateList list;
  // Frame id zero cannot raise the cache's frame id, which is a maximum over the lists, and the
  // current height keeps this list from asking for growth.
  list.frame_id = FrameId{0};
  list.height = current_height;
  for (const DeferredResolve& resolve : deferred_resolves) {
    GpuMarker::place(device.gl(), "deferred resolve", context.debug_method);
    if (!resolve.external_image) fatal("BUG: Deferred resolves must be external images!");
    const api::ExternalImageData& image = *resolve.external_image;
    api::LockedImage locked = handler->lock(image.id, image.channel_index, resolve.rendering);
    if (!image.image_type.is_texture_handle()) {
      fatal("not a suitable image type in update_deferred_resolves()");
    }
    // The handler may have changed any GL state.
    device.forget_bindings();

    // The id stays 0 if the handler reports the image as missing; the frame is then drawn with no
    // texture behind it rather than stopped.
    ExternalTexture texture{0, gl_texture_target(image.image_type.target), Swizzle::Rgba};
    if (const auto* native = std::get_if<api::LockedImageSource::GlTexture>(&locked.source.value)) {
      texture.id = native->texture;
    } else if (std::holds_alternative<api::LockedImageSource::Missing>(locked.source.value)) {
      VX_WARN(kRendererLog, "Invalid ext-image");
      VX_DEBUG(kRendererLog, "For ext_id:{}, channel:{}.", dbg(image.id), image.channel_index);
    } else {
      fatal("Raw external data is not expected for deferred resolves!");
    }
    // Stored under image id and channel, the pair under which the resolver's map is keyed.
    context.texture_resolver.external_images[{image.id, image.channel_index}] = texture;

    // The copy is recorded before its blocks are appended, so the size of the list is the index of
    // the first: the third resolve starts at block 4. Each takes two blocks, the corner
    // coordinates and an empty one.
    list.updates.push_back({GpuCacheUpdate::Copy{list.blocks.size(), 2, resolve.address}});
    list.blocks.push_back(GpuBlockData::from(
        std::array<float, 4>{locked.uv.uv0.x, locked.uv.uv0.y, locked.uv.uv1.x, locked.uv.uv1.y}));
    list.blocks.push_back(GpuBlockData::empty());
  }
  return list;
}

// Brings the cache texture up to date for a frame. Run it before anything that samples the cache,
// and bind the frame's own draw target afterwards, because the scatter bus binds the cache texture
// as one.
void prepare_gpu_cache(Device& device, GpuCacheUploads& cache,
                       std::span<const DeferredResolve> deferred_resolves,
                       const GpuCachePrepareContext& context) {
  // The replacement keeps the kind of bus. The old texture is released only after the new object
  // exists, and its rows are not copied, since a clear makes them worthless.
  if (cache.pending_gpu_cache_clear) {
    Result<GpuCacheTexture, RendererError> fresh =
        GpuCacheTexture::new_(device, cache.gpu_cache_texture.uses_scatter());
    if (fresh.is_err()) fatalf("Failed to create the GPU cache texture: {}", dbg(fresh.error()));
    GpuCacheTexture old = std::exchange(cache.gpu_cache_texture, std::move(fresh).value());
    old.deinit(device);
    cache.pending_gpu_cache_clear = false;
  }

  if (std::optional<GpuCacheUpdateList> resolves = update_deferred_resolves(
          device, deferred_resolves, static_cast<uint32_t>(cache.gpu_cache_texture.height()),
          context)) {
    // Appended after the queued lists, so that the coordinates win if an earlier list writes the
    // same address.
    cache.pending_gpu_cache_updates.push_back(std::move(*resolves));
  }

  GpuCacheTexture& texture = cache.gpu_cache_texture;
  size_t rows_updated = 0;
  size_t updated_blocks = 0;
  {
    GpuMarker marker =
        GpuMarker::new_(device.shared_gl(), "gpu cache update", context.debug_method);

    // Room on the scatter bus: every copied block is drawn once.
    size_t copied_blocks = 0;
    // Starting from the present height means that a frame of small lists never asks for fewer
    // rows.
    int64_t max_requested_height = texture.height();
    for (const GpuCacheUpdateList& list : cache.pending_gpu_cache_updates) {
      updated_blocks += list.blocks.size();
      for (const GpuCacheUpdate& update : list.updates) {
        // Differs from the block total when copies share blocks: two copies of the same four
        // blocks are eight points but four blocks. The larger of the two totals sizes the vertex
        // buffers.
        copied_blocks +=
            static_cast<size_t>(std::get<GpuCacheUpdate::Copy>(update.value).block_count);
      }
      max_requested_height = std::max<int64_t>(max_requested_height, list.height);
    }

    int64_t texture_height = max_requested_height;
    if (max_requested_height > device.max_texture_size()) {
      // The flag stays set, so the error is reported once and not on every later frame.
      if (!cache.gpu_cache_overflow) {
        cache.gpu_cache_overflow = true;
        context.renderer_errors.push_back(RendererError::max_texture_size());
      }
      // The device cannot hold more rows: ask for what it can, so that the texture is not made
      // again every frame; copies into the rows beyond are dropped.
      texture_height = device.max_texture_size();
    }
    texture.prepare_for_updates(device, std::max(updated_blocks, copied_blocks),
                                static_cast<int32_t>(texture_height));

    std::vector<GpuCacheUpdateList> lists = std::move(cache.pending_gpu_cache_updates);
    // A vector that has been moved from is in an unspecified state; clearing makes it surely empty
    // for the next lists.
    cache.pending_gpu_cache_updates.clear();
    for (GpuCacheUpdateList& list : lists) {
      if (!(int64_t{list.height} <= max_requested_height)) {
        fatal("assertion failed: update_list.height <= max_requested_height");
      }
      // A maximum, so a list with an older id, or the zero of the deferred resolves, does not move
      // the frame id back.
      cache.gpu_cache_frame_id = std::max(cache.gpu_cache_frame_id, list.frame_id);
      texture.update(device, std::move(list));
    }

    TimeProfileCounter upload_time("GPU cache upload time", ExpectedRange<double>{0.0, 2.0});
    // Only flush is timed. On the scatter bus the vertex buffers were already written in update,
    // so that part is not included.
    rows_updated = upload_time.profile([&] { return texture.flush(device); });
    cache.gpu_cache_upload_time += upload_time.nanoseconds;

    context.counters.updated_rows.set(rows_updated);
    context.counters.updated_blocks.set(updated_blocks);
  }

  // Bound last, because growing or filling the texture may have changed the bindings, and the
  // texture may be a new one.
  device.bind_texture(static_cast<size_t>(TextureSampler::GpuCache), *texture.texture,
                      Swizzle::Rgba);
}

}  // namespace vexil
