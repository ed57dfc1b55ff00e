// The CPU side of the GPU cache: a texture of four-float blocks that every shader reads by
// address. Producers keep a `GpuCacheHandle` per resource and, each frame, either confirm that
// their blocks are still resident (`GpuCache::request` returns nothing) or write fresh blocks
// through the `GpuDataRequest` it returns; one request is open at a time. Blocks live in
// 1024-wide rows of one size class each and sit on the list of the document that allocated them.
// When that document builds a frame, its blocks that no document used in the last 10 frames of
// the process (of any document) are evicted, unless another document's latest frame still reads
// them. The whole texture is dropped after a long stretch of low use. After each frame build the
// cache hands the renderer a `GpuCacheUpdateList` with the blocks to upload.
//
// Everything here lives on the render-backend thread.
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/rect.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_cache_address.h"
#include "vexil/src/gpu_cache_handle.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/debug_flags.h"
#include "vexil_api/src/ids.h"
#include "vexil_build/src/data_texture.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vexil {

struct GpuCacheProfileCounters;
struct MallocSizeOfOps;
struct MemoryReport;

// ---------------------------------------------------------------------------------------------
// Blocks and addresses.

// One texel of the cache: four floats. Integers that a shader reads as such are stored by their
// bits.
struct GpuBlockData {
  std::array<float, 4> data{};

  static constexpr GpuBlockData empty() { return GpuBlockData{}; }
  static constexpr GpuBlockData from(std::array<float, 4> values) { return GpuBlockData{values}; }
  static constexpr GpuBlockData from(const api::ColorF& c) {
    return GpuBlockData{{c.r, c.g, c.b, c.a}};
  }
  // (origin x, origin y, width, height).
  template <typename U>
  static constexpr GpuBlockData from(const geom::Rect<float, U>& r) {
    return GpuBlockData{{r.origin.x, r.origin.y, r.size.width, r.size.height}};
  }

  bool operator==(const GpuBlockData&) const = default;
};
static_assert(sizeof(GpuBlockData) == 16);

// One upload for the renderer: `block_count` blocks, starting at `block_index` of the update
// list's blocks, go to consecutive columns of row `address.v` from column `address.u` on.
struct GpuCacheUpdate {
  struct Copy {
    uint64_t block_index = 0;
    uint64_t block_count = 0;  // blocks written, not the size class
    GpuCacheAddress address;

    bool operator==(const Copy&) const = default;
  };

  std::variant<Copy> value;

  bool operator==(const GpuCacheUpdate&) const = default;
};

// The allocation log of the renderer's cache view, kept only under `GPU_CACHE_DBG`.
struct GpuCacheDebugCommand {
  struct Alloc {
    GpuCacheAddress address;
    uint64_t size = 0;  // blocks written

    bool operator==(const Alloc&) const = default;
  };
  struct Free {
    GpuCacheAddress address;

    bool operator==(const Free&) const = default;
  };

  std::variant<Alloc, Free> value;

  bool operator==(const GpuCacheDebugCommand&) const = default;
};

// What the renderer applies to its cache texture after a frame build: when `clear` is set it
// drops the old contents first; the texture must hold at least `height` rows.
struct GpuCacheUpdateList {
  FrameId frame_id;
  bool clear = false;
  uint32_t height = 0;
  std::vector<GpuBlockData> blocks;
  std::vector<GpuCacheUpdate> updates;
  std::vector<GpuCacheDebugCommand> debug_commands;
};

namespace gpu_cache {

// Blocks per item of each size class; a request takes the smallest class that holds it.
inline constexpr std::array<uint32_t, 12> SIZE_CLASSES = {1,  2,   4,   8,   16,  32,
                                                          64, 128, 256, 341, 512, 1024};

inline constexpr uint32_t INITIAL_HEIGHT = 20;  // rows
inline constexpr uint32_t HEIGHT_GROWTH = 10;   // rows
// A block that no frame of the process used for more than this many frames is evicted.
inline constexpr uint64_t FRAMES_BEFORE_EVICTION = 10;
inline constexpr uint32_t RECLAIM_MIN_ROWS = 20;  // rows, strictly exceeded
inline constexpr float RECLAIM_THRESHOLD = 0.2f;
inline constexpr uint64_t RECLAIM_DELAY_NS = 5'000'000'000;

// Index into `SIZE_CLASSES` of the class for `block_count` blocks (1 to 1024).
size_t size_class_index(uint64_t block_count);

// The part of a block's record that a request reads and writes, kept apart from the rest so that
// four blocks share a cache line: a frame requests tens of thousands of handles, each in its own
// block, and the lines of the whole list do not stay cached from one frame to the next.
struct Block {
  // The process-wide frame of the last use, by any document.
  GlobalFrameId last_access_time;
  Epoch epoch;
  // While free: the next block of the class's free list, 0 at the end (block 0 is never linked).
  uint32_t next_index = 0;

  std::optional<BlockIndex> next() const {
    return next_index == 0 ? std::nullopt : std::optional<BlockIndex>(BlockIndex(next_index));
  }
  void set_next(std::optional<BlockIndex> index) { next_index = index ? index->value : 0; }
};
static_assert(sizeof(Block) == 16);

// The rest of a block's record, at the same index of `Texture::block_details`: read when the
// block is allocated or freed, and by a request only while another document may own it.
struct BlockDetails {
  GpuCacheAddress address;
  // Other documents whose latest frame reads the block; it is not evicted while any does.
  uint32_t foreign_readers = 0;
  // While allocated: the document that allocated the block and whose frames may evict it.
  api::DocumentId document_id;
};
static_assert(sizeof(BlockDetails) == 16);

// An allocated block as its document's eviction lists know it. `order` is the block's place in
// the sequence of allocations of the texture: the documents' frames free their due blocks newest
// allocation first.
struct EvictionEntry {
  uint64_t order = 0;
  uint32_t block_index = 0;
  // Index into `SIZE_CLASSES` of the block's class, so that freeing it needs not its details.
  uint32_t class_index = 0;
};
static_assert(sizeof(EvictionEntry) == 16);

// The allocated blocks of one document, filed by the frame of last use that each had when it was
// filed. A block is only looked at when its file comes due (more than 10 frames old): it is then
// freed, or filed again under its present last use, so that a block in steady use is looked at
// once per eleven frames of the process rather than every frame.
struct DocumentBlocks {
  struct File {
    GlobalFrameId last_use;
    std::vector<EvictionEntry> entries;
  };
  // By ascending `last_use`; a document's frames keep at most a dozen.
  std::vector<File> files;
  // Old enough to go, but read by another document's latest frame: looked at every frame.
  std::vector<EvictionEntry> held;

  bool empty() const { return files.empty() && held.empty(); }
  size_t size_of(const MallocSizeOfOps& ops) const;
};
struct Row {
  uint32_t block_count_per_item = 0;  // the row's size class
};

// The CPU mirror of the texture's layout.
struct Texture {
  Texture(Epoch base_epoch, api::DebugFlags debug_flags);

  // One per block of the texture, in index order; block 0 is the reserved record. The two lists
  // always have the same length.
  std::vector<Block> blocks;
  std::vector<BlockDetails> block_details;
  std::vector<Row> rows;
  // Each document's allocated blocks; a document without any has no entry.
  HashMap<api::DocumentId, DocumentBlocks> document_blocks;
  // Blocks written this frame, in write order; copy updates point into it.
  std::vector<GpuBlockData> pending_blocks;
  std::vector<GpuCacheUpdate> updates;
  // Sum of the classes of all allocated items.
  uint64_t allocated_block_count = 0;
  // Monotonic ns at which the reclaim threshold was first met in the current stretch.
  std::optional<uint64_t> reached_reclaim_threshold;
  std::vector<GpuCacheDebugCommand> debug_commands;
  uint32_t height = INITIAL_HEIGHT;
  Epoch base_epoch;  // given to new blocks
  Epoch max_epoch;
  std::array<std::optional<BlockIndex>, SIZE_CLASSES.size()> free_lists{};
  api::DebugFlags debug_flags = 0;
  // Per document, the blocks of other documents' lists that its latest frame reads.
  HashMap<api::DocumentId, std::vector<BlockIndex>> foreign_reads;
  // Entries of all lists of `foreign_reads`: while there are none, no block has foreign readers.
  uint64_t foreign_read_count = 0;
  // A `GpuDataRequest` is writing into the pending blocks.
  bool request_open = false;
  // Allocations so far: the next allocation's `EvictionEntry::order`.
  uint64_t allocation_count = 0;
  // The latest frame written as a block's last use.
  GlobalFrameId latest_use;
  // A block's last use was set back to an earlier frame (stamps that do not increase): its file
  // may be later than its last use, so every document's blocks are filed again before the next
  // eviction.
  bool refile_needed = false;
  // Scratch of `evict_old_blocks`, and emptied entry lists kept for new files.
  std::vector<EvictionEntry> due_entries;
  std::vector<EvictionEntry> evicted_entries;
  std::vector<size_t> run_starts;
  std::vector<std::vector<EvictionEntry>> spare_entry_lists;

  // Allocates an item for `block_count` blocks under `stamp`'s document and frame. With a
  // `pending_block_index`, the blocks from there on in `pending_blocks` are queued for upload.
  CacheLocation push_data(std::optional<size_t> pending_block_index, size_t block_count,
                          const FrameStamp& stamp);

  // Frees the blocks of `stamp`'s document that no frame used in the last 10 frames of the
  // process and that no other document's latest frame reads.
  void evict_old_blocks(const FrameStamp& stamp);

  // Records that the latest frame of `reader` reads `block`, which another document allocated.
  void add_foreign_read(BlockIndex index, api::DocumentId reader);
  // The frame of `reader` that read them is being replaced: it no longer holds its blocks.
  void release_foreign_reads(api::DocumentId reader);

  // Allocated blocks over the capacity of all rows; 0 without rows.
  float utilization() const;

  // The block `location` names while its epoch still matches.
  Block* valid_block(const CacheLocation& location) {
    if (location.block_index.value >= blocks.size()) return nullptr;
    Block& block = blocks[location.block_index.value];
    return block.epoch == location.epoch ? &block : nullptr;
  }

  // Heap bytes of the CPU-side lists: blocks, rows, occupied-list heads, pending blocks, copy
  // updates, debug commands and foreign reads. The free-list table lives inline.
  size_t size_of(const MallocSizeOfOps& ops) const;

  // Class of the row that holds the block at `index`.
  uint32_t class_of(uint32_t index) const {
    return rows[block_details[index].address.v].block_count_per_item;
  }
  // Whether every allocated block belongs to `document`: a valid block is always on the list of
  // the document that allocated it, so with no other document's list none can be foreign.
  bool owned_only_by(api::DocumentId document) const {
    return document_blocks.size() == 1 && document_blocks.begin()->first == document;
  }

  // Moves `block` to its next epoch, invalidating every handle to it.
  void bump_epoch(Block& block);

  // Sets the last use of `block` to `frame`.
  void touch(Block& block, GlobalFrameId frame) {
    block.last_access_time = frame;
    if (frame < latest_use) {
      refile_needed = true;
    } else {
      latest_use = frame;
    }
  }

 private:
  void file(DocumentBlocks& blocks, GlobalFrameId last_use, const EvictionEntry& entry);
  void refile_all();
  // Sorts `entries` by descending `order`, using `due_entries` and `run_starts` as scratch.
  void sort_newest_first(std::vector<EvictionEntry>& entries);
};

}  // namespace gpu_cache

// An open write of one handle's blocks, committed when it is destroyed: the pushed blocks get an
// item of the smallest class that holds them and the handle points there. Committing a request
// to which nothing was pushed, or more than 1024 blocks, is fatal. While it is open the cache
// refuses (fatally) another request, a clear and the end of the frame.
class GpuDataRequest {
 public:
  GpuDataRequest(GpuCacheHandle& handle, const FrameStamp& frame_stamp,
                 gpu_cache::Texture& texture);
  GpuDataRequest(GpuDataRequest&& other) noexcept;
  GpuDataRequest(const GpuDataRequest&) = delete;
  GpuDataRequest& operator=(const GpuDataRequest&) = delete;
  GpuDataRequest& operator=(GpuDataRequest&&) = delete;
  ~GpuDataRequest();

  void push(const GpuBlockData& block) { texture_->pending_blocks.push_back(block); }
  void push(std::array<float, 4> values) { push(GpuBlockData::from(values)); }
  void push(const api::ColorF& color) { push(GpuBlockData::from(color)); }
  template <typename U>
  void push(const geom::Rect<float, U>& rect) {
    push(GpuBlockData::from(rect));
  }

  // Blocks pushed so far.
  size_t block_count() const { return texture_->pending_blocks.size() - start_; }

 private:
  GpuCacheHandle* handle_;
  FrameStamp frame_stamp_;
  size_t start_;  // index of the request's first block in the pending blocks
  size_t max_block_count_ = MAX_VERTEX_TEXTURE_WIDTH;
  gpu_cache::Texture* texture_;  // null once moved from
};

// The GPU cache of one render backend.
//
// A batch of frame builds runs `prepare_for_frames`, then per frame `begin_frame`, the producers'
// requests, `end_frame` and `extract_updates`, and finally `after_frames`.
struct GpuCache {
  GpuCache();

  // Validity check and request. A valid handle is only marked used this frame (its blocks count
  // as saved) and nothing is returned; otherwise the returned request writes fresh blocks. Fatal
  // while an earlier request is still open.
  std::optional<GpuDataRequest> request(GpuCacheHandle& handle) {
    // Most handles of a frame are valid: they are settled here, in the caller, and only the
    // others reach the out-of-line part.
    if (!texture.request_open && handle.location) [[likely]] {
      if (gpu_cache::Block* block = texture.valid_block(*handle.location)) [[likely]] {
        // Stamps are unique per frame, so this is the first use of the frame.
        if (block->last_access_time != now.global_frame_id) {
          note_first_use(*block, *handle.location);
        }
        return std::nullopt;
      }
    }
    return request_afresh(handle);
  }

  // Makes `handle` and all its copies invalid, so that the next request writes afresh. Nothing
  // happens for a handle that is already invalid.
  void invalidate(const GpuCacheHandle& handle);

  // The address of the handle's first block. Fatal for a handle that was never written or whose
  // block no longer exists; call after this frame's request.
  GpuCacheAddress get_address(const GpuCacheHandle& handle) const {
    const std::optional<CacheLocation>& location = handle.location;
    if (location && location->block_index.value < texture.blocks.size() &&
        location->epoch >= texture.base_epoch) [[likely]] {
      return location->address;
    }
    return get_address_of_old(handle);
  }

  // Writes `blocks` as data of this frame alone: they are uploaded with this frame's list and get
  // an item under the current stamp, but no handle keeps them, so a producer writes them again
  // each frame and the item ages out like any unused one. Fatal for no blocks, more than 1024 or
  // while a request is open.
  GpuCacheAddress push_per_frame_blocks(std::span<const GpuBlockData> blocks);

  // An item of `block_count` blocks under the current stamp whose contents the renderer writes:
  // nothing is queued for upload. Fatal for 0 or more than 1024 blocks.
  GpuCacheHandle reserve_blocks(size_t block_count);

  // Adds the heap bytes of the cache's CPU-side lists to `report.gpu_cache_metadata`.
  void report_memory(const MallocSizeOfOps& ops, MemoryReport& report) const;

  void prepare_for_frames();
  void begin_frame(const FrameStamp& stamp);
  FrameStamp end_frame(GpuCacheProfileCounters& counters);
  // Throws the texture away; every handle issued before becomes invalid. Fatal while copy updates
  // are pending.
  void clear();
  // Takes this frame's uploads for the renderer, leaving the pending lists empty and the clear
  // flag down.
  GpuCacheUpdateList extract_updates();
  // Bookkeeping after a batch of frame builds.
  void after_frames();
  // Sets the flags of the cache and of its texture; the caller resets the cache when
  // `GPU_CACHE_DBG` changed.
  void set_debug_flags(api::DebugFlags flags);

  FrameStamp now;
  gpu_cache::Texture texture;

 private:
  // The parts of `request` and `get_address` for the rarer cases: a valid handle's first use of
  // the frame, a handle that must be written (or a request while another is open, which is
  // fatal), and a handle that was never written or that names a block of the texture before the
  // latest clear.
  void note_first_use(gpu_cache::Block& block, const CacheLocation& location);
  std::optional<GpuDataRequest> request_afresh(GpuCacheHandle& handle);
  GpuCacheAddress get_address_of_old(const GpuCacheHandle& handle) const;

 public:
  // Blocks kept alive by valid handles this frame.
  uint64_t saved_block_count = 0;
  // At the frame's start no other document owned a block, so no valid handle can name a foreign
  // one this frame: the blocks this frame allocates are its own, and a clear leaves none.
  bool no_foreign_blocks = false;
  HashSet<api::DocumentId> document_frames_to_build;
  bool prepared_for_frames = false;
  bool pending_clear = false;
  bool requires_frame_build = false;
  api::DebugFlags debug_flags = 0;
};

}  // namespace vexil
