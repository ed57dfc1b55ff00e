#include "vexil/src/gpu_cache.h"

#include "base/fatal.h"
#include "vexil/src/freelist.h"
#include "vexil/src/profiler.h"
#include "vx_malloc_size_of/malloc_size_of.h"
#include "vx_malloc_size_of/memory_report.h"

#include <utility>

namespace vexil {

namespace {

// Operations that would interleave with, or lose, the blocks of an uncommitted request.
void check_no_open_request(const gpu_cache::Texture& texture, std::string_view operation) {
  if (texture.request_open) {
    fatalf("bug: {} while a GPU cache request is still open (commit it first)", operation);
  }
}

}  // namespace

namespace gpu_cache {

size_t size_class_index(uint64_t block_count) {
  if (block_count == 0) fatal("Can't allocate zero sized blocks!");
  if (block_count > MAX_VERTEX_TEXTURE_WIDTH) {
    fatal("Can't allocate > MAX_VERTEX_TEXTURE_WIDTH per resource!");
  }
  size_t i = 0;
  while (SIZE_CLASSES[i] < block_count) ++i;
  return i;
}

Texture::Texture(Epoch base_epoch, api::DebugFlags debug_flags)
    : blocks(1, Block{}), base_epoch(base_epoch), max_epoch(base_epoch), debug_flags(debug_flags) {}

void Texture::bump_epoch(Block& block) {
  block.epoch = block.epoch.next();
  if (block.epoch > max_epoch) max_epoch = block.epoch;
}

CacheLocation Texture::push_data(std::optional<size_t> pending_block_index, size_t block_count,
                                 const FrameStamp& stamp) {
  const size_t class_index = size_class_index(block_count);
  const uint32_t alloc_size = SIZE_CLASSES[class_index];

  if (!free_lists[class_index]) {
    const auto row_index = static_cast<uint32_t>(rows.size());
    if (height == row_index) height = row_index + HEIGHT_GROWTH;
    rows.push_back(Row{alloc_size});

    // Each new block links to the one made before it, so the last one, at the row's highest
    // column, is handed out first.
    std::optional<BlockIndex> prev;
    const uint32_t items = MAX_VERTEX_TEXTURE_WIDTH / alloc_size;
    for (uint32_t i = 0; i < items; ++i) {
      const BlockIndex index(static_cast<uint32_t>(blocks.size()));
      blocks.push_back(Block{
          .last_access_time = stamp.global_frame_id,
          .epoch = base_epoch,
          .next_index = prev ? prev->value : 0,
          .address = GpuCacheAddress{static_cast<uint16_t>(i * alloc_size),
                                     static_cast<uint16_t>(row_index)},
          .document_id = stamp.document_id,
          .foreign_readers = 0,
      });
      prev = index;
    }
    free_lists[class_index] = prev;
  }

  const BlockIndex index = *free_lists[class_index];
  Block& block = blocks[index.value];
  free_lists[class_index] = block.next();

  auto head = occupied_list_heads.find(stamp.document_id);
  if (head != occupied_list_heads.end()) {
    block.set_next(head->second);
    head->second = index;
  } else {
    block.set_next(std::nullopt);
    occupied_list_heads.emplace(stamp.document_id, index);
  }
  block.last_access_time = stamp.global_frame_id;
  block.document_id = stamp.document_id;
  allocated_block_count += alloc_size;

  if (pending_block_index) {
    updates.push_back(GpuCacheUpdate{GpuCacheUpdate::Copy{
        .block_index = *pending_block_index,
        .block_count = block_count,
        .address = block.address,
    }});
  }
  if (debug_flags & api::debug_flags::GPU_CACHE_DBG) {
    debug_commands.push_back(
        GpuCacheDebugCommand{GpuCacheDebugCommand::Alloc{block.address, block_count}});
  }
  return CacheLocation{index, block.epoch};
}

void Texture::evict_old_blocks(const FrameStamp& stamp) {
  auto head = occupied_list_heads.find(stamp.document_id);
  if (head == occupied_list_heads.end()) return;

  std::optional<BlockIndex> prev;
  std::optional<BlockIndex> current = head->second;
  while (current) {
    Block& block = blocks[current->value];
    const std::optional<BlockIndex> next = block.next();
    if (block.last_access_time + FRAMES_BEFORE_EVICTION >= stamp.global_frame_id ||
        block.foreign_readers > 0) {
      prev = current;
      current = next;
      continue;
    }

    bump_epoch(block);
    const size_t class_index = size_class_index(class_of(block));
    allocated_block_count -= SIZE_CLASSES[class_index];
    block.set_next(free_lists[class_index]);
    free_lists[class_index] = current;
    if (debug_flags & api::debug_flags::GPU_CACHE_DBG) {
      debug_commands.push_back(GpuCacheDebugCommand{GpuCacheDebugCommand::Free{block.address}});
    }

    if (prev) {
      blocks[prev->value].set_next(next);
    } else if (next) {
      head->second = *next;
    }
    if (!prev && !next) {
      occupied_list_heads.erase(head);
      return;
    }
    current = next;
  }
}

void Texture::add_foreign_read(BlockIndex index, api::DocumentId reader) {
  blocks[index.value].foreign_readers += 1;
  foreign_reads[reader].push_back(index);
}

void Texture::release_foreign_reads(api::DocumentId reader) {
  auto it = foreign_reads.find(reader);
  if (it == foreign_reads.end()) return;
  for (BlockIndex index : it->second) {
    Block& block = blocks[index.value];
    VX_ASSERT(block.foreign_readers > 0);
    block.foreign_readers -= 1;
  }
  it->second.clear();
}

float Texture::utilization() const {
  if (rows.empty()) return 0.0f;
  const float capacity = static_cast<float>(rows.size()) * MAX_VERTEX_TEXTURE_WIDTH;
  return static_cast<float>(allocated_block_count) / capacity;
}

size_t Texture::size_of(const MallocSizeOfOps& ops) const {
  return vexil::size_of(blocks, ops) + vexil::size_of(rows, ops) +
         vexil::size_of(occupied_list_heads, ops) + vexil::size_of(pending_blocks, ops) +
         vexil::size_of(updates, ops) + vexil::size_of(debug_commands, ops) +
         vexil::size_of(foreign_reads, ops);
}

Block* Texture::valid_block(const CacheLocation& location) {
  if (location.block_index.value >= blocks.size()) return nullptr;
  Block& block = blocks[location.block_index.value];
  return block.epoch == location.epoch ? &block : nullptr;
}

}  // namespace gpu_cache

GpuDataRequest::GpuDataRequest(GpuCacheHandle& handle, const FrameStamp& frame_stamp,
                               gpu_cache::Texture& texture)
    : handle_(&handle),
      frame_stamp_(frame_stamp),
      start_(texture.pending_blocks.size()),
      texture_(&texture) {
  texture.request_open = true;
}

GpuDataRequest::GpuDataRequest(GpuDataRequest&& other) noexcept
    : handle_(other.handle_),
      frame_stamp_(other.frame_stamp_),
      start_(other.start_),
      max_block_count_(other.max_block_count_),
      texture_(std::exchange(other.texture_, nullptr)) {}

GpuDataRequest::~GpuDataRequest() {
  if (!texture_) return;
  texture_->request_open = false;
  const size_t count = block_count();
  if (count > max_block_count_) fatal("Can't allocate > MAX_VERTEX_TEXTURE_WIDTH per resource!");
  handle_->location = texture_->push_data(start_, count, frame_stamp_);
}

GpuCache::GpuCache() : texture(gpu_cache::Epoch{0}, 0) {}

std::optional<GpuDataRequest> GpuCache::request(GpuCacheHandle& handle) {
  check_no_open_request(texture, "GpuCache::request");
  if (handle.location) {
    if (gpu_cache::Block* block = texture.valid_block(*handle.location)) {
      // Stamps are unique per frame, so this is the first use of the frame.
      if (block->last_access_time != now.global_frame_id) {
        block->last_access_time = now.global_frame_id;
        saved_block_count += texture.class_of(*block);
        if (block->document_id != now.document_id) {
          texture.add_foreign_read(handle.location->block_index, now.document_id);
        }
      }
      return std::nullopt;
    }
  }
  return std::optional<GpuDataRequest>(std::in_place, handle, now, texture);
}

void GpuCache::invalidate(const GpuCacheHandle& handle) {
  if (!handle.location) return;
  // Block 0 cannot be named by a location: `BlockIndex` refuses it.
  if (gpu_cache::Block* block = texture.valid_block(*handle.location)) {
    texture.bump_epoch(*block);
  }
}

GpuCacheAddress GpuCache::get_address(const GpuCacheHandle& handle) const {
  if (!handle.location || handle.location->block_index.value >= texture.blocks.size()) {
    fatal("handle not requested or allocated!");
  }
  return texture.blocks[handle.location->block_index.value].address;
}

GpuCacheAddress GpuCache::push_per_frame_blocks(std::span<const GpuBlockData> blocks) {
  check_no_open_request(texture, "GpuCache::push_per_frame_blocks");
  const size_t start = texture.pending_blocks.size();
  texture.pending_blocks.insert(texture.pending_blocks.end(), blocks.begin(), blocks.end());
  const CacheLocation location = texture.push_data(start, blocks.size(), now);
  return texture.blocks[location.block_index.value].address;
}

GpuCacheHandle GpuCache::reserve_blocks(size_t block_count) {
  return GpuCacheHandle{texture.push_data(std::nullopt, block_count, now)};
}

void GpuCache::report_memory(const MallocSizeOfOps& ops, MemoryReport& report) const {
  report.gpu_cache_metadata += texture.size_of(ops) + size_of(document_frames_to_build, ops);
}

void GpuCache::prepare_for_frames() {
  prepared_for_frames = true;
  if (texture.reached_reclaim_threshold &&
      monotonic_ns() - *texture.reached_reclaim_threshold > gpu_cache::RECLAIM_DELAY_NS) {
    clear();
  }
}

void GpuCache::begin_frame(const FrameStamp& stamp) {
  if (!prepared_for_frames) fatal("assertion failed: self.prepared_for_frames");
  now = stamp;
  texture.release_foreign_reads(now.document_id);
  texture.evict_old_blocks(now);
  saved_block_count = 0;
}

FrameStamp GpuCache::end_frame(GpuCacheProfileCounters& counters) {
  check_no_open_request(texture, "GpuCache::end_frame");
  counters.allocated_rows.set(texture.rows.size());
  counters.allocated_blocks.set(texture.allocated_block_count);
  counters.saved_blocks.set(saved_block_count);

  const bool reached = texture.rows.size() > gpu_cache::RECLAIM_MIN_ROWS &&
                       texture.utilization() < gpu_cache::RECLAIM_THRESHOLD;
  if (!reached) {
    texture.reached_reclaim_threshold.reset();
  } else if (!texture.reached_reclaim_threshold) {
    texture.reached_reclaim_threshold = monotonic_ns();
  }

  document_frames_to_build.erase(now.document_id);
  return now;
}

void GpuCache::clear() {
  check_no_open_request(texture, "GpuCache::clear");
  if (!texture.updates.empty()) fatal("Clearing with pending updates");
  texture = gpu_cache::Texture(texture.max_epoch.next(), debug_flags);
  saved_block_count = 0;
  pending_clear = true;
  requires_frame_build = true;
}

GpuCacheUpdateList GpuCache::extract_updates() {
  check_no_open_request(texture, "GpuCache::extract_updates");
  GpuCacheUpdateList list;
  list.frame_id = now.frame_id;
  list.clear = std::exchange(pending_clear, false);
  list.height = texture.height;
  // The next frame writes about as much again: its lists start with this frame's room, so that
  // they fill without a chain of reallocations that copy everything written so far.
  list.blocks = VecHelper::take_and_preallocate(texture.pending_blocks);
  list.updates = VecHelper::take_and_preallocate(texture.updates);
  list.debug_commands = std::exchange(texture.debug_commands, {});
  return list;
}

void GpuCache::after_frames() {
  if (!document_frames_to_build.empty()) {
    fatal("assertion failed: self.document_frames_to_build.is_empty()");
  }
  if (!prepared_for_frames) fatal("assertion failed: self.prepared_for_frames");
  prepared_for_frames = false;
  requires_frame_build = false;
}

void GpuCache::set_debug_flags(api::DebugFlags flags) {
  debug_flags = flags;
  texture.debug_flags = flags;
}

}  // namespace vexil
