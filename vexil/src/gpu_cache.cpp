/*
 * Allocates and ages out items in a texture whose rows are each split into equal slots of one size
 * class, and records the copies that fill them. Data enters through a request or a per-frame push,
 * collects in the pending blocks, and gets a slot from the class's free list when it is committed.
 * A handle stays valid while its epoch equals the one in the block's record, so eviction,
 * invalidation and clearing all work by moving epochs on. Each document's frame first drops its
 * earlier foreign reads and evicts its due blocks, and only then serves requests. The pending
 * blocks and copies build up until they are extracted together.
 */
#include "vexil/src/gpu_cache.h"

#include "base/fatal.h"
#include "vexil/src/freelist.h"
#include "vexil/src/profiler.h"
#include "vx_malloc_size_of/malloc_size_of.h"
#include "vx_malloc_size_of/memory_report.h"

#include <algorithm>
#include <iterator>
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
  // Zero is refused here for every allocation path, so committing an empty request or an empty
  // per-frame push also ends in this fatal.
  if (block_count == 0) fatal("Can't allocate zero sized blocks!");
  if (block_count > MAX_VERTEX_TEXTURE_WIDTH) {
    fatal("Can't allocate > MAX_VERTEX_TEXTURE_WIDTH per resource!");
  }
  // The width check above bounds this loop, since the last class is a full row. For 300 blocks it
  // passes 256 and stops at index 9, the class of 341.
  size_t i = 0;
  while (SIZE_CLASSES[i] < block_count) ++i;
  return i;
}

// Both lists start with one dummy record, so real blocks count from index 1 and a `next_index` of
// 0 can mean the end of a free list.
Texture::Texture(Epoch base_epoch, api::DebugFlags debug_flags)
    : blocks(1, Block{}),
      block_details(1, BlockDetails{}),
      base_epoch(base_epoch),
      max_epoch(base_epoch),
      debug_flags(debug_flags) {}

// Keeping `max_epoch` at the highest epoch reached by any block lets a clear start the next
// texture above all of them.
void Texture::bump_epoch(Block& block) {
  block.epoch = block.epoch.next();
  if (block.epoch > max_epoch) max_epoch = block.epoch;
}

CacheLocation Texture::push_data(std::optional<size_t> pending_block_index, size_t block_count,
                                 const FrameStamp& stamp) {
  const size_t class_index = size_class_index(block_count);
  const uint32_t alloc_size = SIZE_CLASSES[class_index];

  // With no free slot in the class, a whole new row is split into slots of that class; a row never
  // changes class afterwards.
  if (!free_lists[class_index]) {
    const auto row_index = static_cast<uint32_t>(rows.size());
    // Rows are added one at a time, so testing for equality is enough: with 20 rows in a height of
    // 20, row index 20 raises the height to 30.
    if (height == row_index) height = row_index + HEIGHT_GROWTH;
    rows.push_back(Row{alloc_size});

    // Each new block links to the one made before it, so the last one, at the row's highest
    // column, is handed out first.
    std::optional<BlockIndex> prev;
    // The division may leave columns unused: class 341 gives 3 items in 1024 columns, and the last
    // column stays empty.
    const uint32_t items = MAX_VERTEX_TEXTURE_WIDTH / alloc_size;
    for (uint32_t i = 0; i < items; ++i) {
      const BlockIndex index(static_cast<uint32_t>(blocks.size()));
      blocks.push_back(Block{
          .last_access_time = stamp.global_frame_id,
          .epoch = base_epoch,
          .next_index = prev ? prev->value : 0,
      });
      block_details.push_back(BlockDetails{
          .address = GpuCacheAddress{static_cast<uint16_t>(i * alloc_size),
                                     static_cast<uint16_t>(row_index)},
          .foreign_readers = 0,
          .document_id = stamp.document_id,
      });
      prev = index;
    }
    free_lists[class_index] = prev;
  }

  // The references below are taken only after the lists may have grown, because growing them would
  // leave earlier references dangling.
  const BlockIndex index = *free_lists[class_index];
  Block& block = blocks[index.value];
  BlockDetails& details = block_details[index.value];
  free_lists[class_index] = block.next();
  block.set_next(std::nullopt);
  // A frame allocates many items in a row, and the free list runs through blocks freed frames
  // ago whose records are no longer cached: the next allocation's records are fetched meanwhile.
  if (const std::optional<BlockIndex> head = free_lists[class_index]) {
    __builtin_prefetch(&blocks[head->value], 1);
    __builtin_prefetch(&block_details[head->value], 1);
  }
  touch(block, stamp.global_frame_id);
  // A reused block may last have belonged to another document, so the owner is written on each
  // allocation, not just when the row is made.
  details.document_id = stamp.document_id;
  file(document_blocks[stamp.document_id], stamp.global_frame_id,
       EvictionEntry{allocation_count++, index.value, static_cast<uint32_t>(class_index)});
  // Usage counts the whole class, so 5 blocks add 8; eviction subtracts the same class size, which
  // keeps the sum exact.
  allocated_block_count += alloc_size;

  // Without an index the slot is allocated but no copy is queued. With one, the copy covers only
  // the blocks written, not the rest of the slot.
  if (pending_block_index) {
    updates.push_back(GpuCacheUpdate{GpuCacheUpdate::Copy{
        .block_index = *pending_block_index,
        .block_count = block_count,
        .address = details.address,
    }});
  }
  if (debug_flags & api::debug_flags::GPU_CACHE_DBG) {
    debug_commands.push_back(
        GpuCacheDebugCommand{GpuCacheDebugCommand::Alloc{details.address, block_count}});
  }
  return CacheLocation{index, block.epoch, details.address};
}

// Keeps `files` in ascending order of last use with one file per frame, which lets eviction stop
// at the first file that is not due. The search runs from the back because most entries belong
// near the end.
void Texture::file(DocumentBlocks& owner, GlobalFrameId last_use, const EvictionEntry& entry) {
  // New blocks go to the latest file; blocks filed again to one of the last few.
  auto it = owner.files.end();
  while (it != owner.files.begin() && std::prev(it)->last_use > last_use) --it;
  if (it != owner.files.begin() && std::prev(it)->last_use == last_use) {
    std::prev(it)->entries.push_back(entry);
    return;
  }
  std::vector<EvictionEntry> entries;
  // Reusing the buffer of an emptied file avoids an allocation for nearly every new frame.
  if (!spare_entry_lists.empty()) {
    entries = std::move(spare_entry_lists.back());
    spare_entry_lists.pop_back();
  }
  entries.push_back(entry);
  owner.files.insert(it, DocumentBlocks::File{last_use, std::move(entries)});
}

// Rebuilds every document's files from the blocks' present last use. All entries are gathered
// before any is filed, because filing inserts into the same `files` that are being emptied. Held
// entries go back too and are judged afresh at the next eviction.
void Texture::refile_all() {
  refile_needed = false;
  for (auto& [id, owner] : document_blocks) {
    due_entries.clear();
    for (DocumentBlocks::File& f : owner.files) {
      due_entries.insert(due_entries.end(), f.entries.begin(), f.entries.end());
      f.entries.clear();
      spare_entry_lists.push_back(std::move(f.entries));
    }
    owner.files.clear();
    due_entries.insert(due_entries.end(), owner.held.begin(), owner.held.end());
    owner.held.clear();
    for (const EvictionEntry& entry : due_entries) {
      file(owner, blocks[entry.block_index].last_access_time, entry);
    }
  }
  due_entries.clear();
}

void Texture::sort_newest_first(std::vector<EvictionEntry>& entries) {
  auto older = [](const EvictionEntry& a, const EvictionEntry& b) { return a.order < b.order; };
  // A file holds the blocks allocated in its frame, in allocation order, followed by runs of
  // blocks filed again later, each in the order of the file it came from: a few ascending runs,
  // merged pairwise here. Orders are unique, so this is the order a plain sort gives.
  run_starts.clear();
  run_starts.push_back(0);
  for (size_t i = 1; i < entries.size(); ++i) {
    // A run starts wherever the order drops: 5, 9, 2, 7, 3 gives starts 0, 2 and 4.
    if (entries[i].order < entries[i - 1].order) run_starts.push_back(i);
  }
  if (run_starts.size() > 64) {
    std::sort(entries.begin(), entries.end(),
              [](const EvictionEntry& a, const EvictionEntry& b) { return a.order > b.order; });
    return;
  }
  // The end is added as a sentinel, so run k spans starts k to k + 1 and two remaining starts mean
  // one sorted run. An empty list gives 0, 0 and skips the loop.
  run_starts.push_back(entries.size());
  // Borrowing `due_entries` destroys its contents, so a caller must be done with them before
  // sorting.
  std::vector<EvictionEntry>& scratch = due_entries;
  while (run_starts.size() > 2) {
    scratch.clear();
    size_t kept = 0;
    const size_t runs = run_starts.size() - 1;
    // With runs 5 9, 2 7 and 3, the first pass gives 2 5 7 9 and 3, the second 2 3 5 7 9, and the
    // final reverse 9 7 5 3 2. An odd last run is merged with an empty range, which just copies
    // it.
    for (size_t k = 0; k < runs; k += 2) {
      const auto first = entries.begin() + static_cast<ptrdiff_t>(run_starts[k]);
      const auto middle = entries.begin() + static_cast<ptrdiff_t>(run_starts[k + 1]);
      const auto last =
          k + 1 < runs ? entries.begin() + static_cast<ptrdiff_t>(run_starts[k + 2]) : middle;
      // Starts are compacted in place; `kept` never passes `k`, so no start is overwritten before
      // it has been read.
      run_starts[kept++] = scratch.size();
      std::merge(first, middle, middle, last, std::back_inserter(scratch), older);
    }
    run_starts[kept++] = scratch.size();
    run_starts.resize(kept);
    entries.swap(scratch);
  }
  std::reverse(entries.begin(), entries.end());
}

void Texture::evict_old_blocks(const FrameStamp& stamp) {
  // Must run before the files are scanned, since the scan trusts that no block was last used
  // before its file's frame.
  if (refile_needed) refile_all();
  auto it = document_blocks.find(stamp.document_id);
  if (it == document_blocks.end()) return;
  DocumentBlocks& owner = it->second;
  const GlobalFrameId now = stamp.global_frame_id;
  // The comparison is strict: a block last used in frame 5 survives frame 15 and is due in frame
  // 16.
  auto is_due = [now](GlobalFrameId last_use) { return last_use + FRAMES_BEFORE_EVICTION < now; };

  // Every block whose file is due, and the held ones. Files only ever hold blocks last used in
  // or after their frame, so no block outside them can be due.
  due_entries.clear();
  size_t due_files = 0;
  while (due_files < owner.files.size() && is_due(owner.files[due_files].last_use)) {
    std::vector<EvictionEntry>& entries = owner.files[due_files].entries;
    due_entries.insert(due_entries.end(), entries.begin(), entries.end());
    entries.clear();
    spare_entry_lists.push_back(std::move(entries));
    ++due_files;
  }
  owner.files.erase(owner.files.begin(), owner.files.begin() + static_cast<ptrdiff_t>(due_files));
  due_entries.insert(due_entries.end(), owner.held.begin(), owner.held.end());
  owner.held.clear();

  evicted_entries.clear();
  // The due blocks lie all over the list and their records are rarely cached: each is fetched a
  // few entries ahead of its turn.
  constexpr size_t kPrefetchDistance = 8;
  for (size_t i = 0; i < due_entries.size(); ++i) {
    if (i + kPrefetchDistance < due_entries.size()) {
      __builtin_prefetch(&blocks[due_entries[i + kPrefetchDistance].block_index]);
    }
    const EvictionEntry& entry = due_entries[i];
    const Block& block = blocks[entry.block_index];
#ifndef NDEBUG
    VX_ASSERT(foreign_read_count > 0 || block_details[entry.block_index].foreign_readers == 0);
#endif
    // Using a block does not move its entry, so the move happens here. An entry filed under 5
    // whose block was used in 12 goes to file 12 and is next looked at in frame 23.
    if (!is_due(block.last_access_time)) {
      file(owner, block.last_access_time, entry);
    } else if (foreign_read_count > 0 && block_details[entry.block_index].foreign_readers > 0) {
      owner.held.push_back(entry);
    } else {
      evicted_entries.push_back(entry);
    }
  }

  // Free lists and debug commands see the blocks newest allocation first.
  sort_newest_first(evicted_entries);
  for (const EvictionEntry& entry : evicted_entries) {
    Block& block = blocks[entry.block_index];
    // The epoch moves before the slot can be handed out again; otherwise an old handle would match
    // the new contents.
    bump_epoch(block);
    const size_t class_index = entry.class_index;
#ifndef NDEBUG
    VX_ASSERT(class_index == size_class_index(class_of(entry.block_index)));
#endif
    allocated_block_count -= SIZE_CLASSES[class_index];
    // Each block becomes the new head, so of the blocks freed here in one class the oldest
    // allocation is handed out first.
    block.set_next(free_lists[class_index]);
    free_lists[class_index] = BlockIndex(entry.block_index);
    if (debug_flags & api::debug_flags::GPU_CACHE_DBG) {
      debug_commands.push_back(GpuCacheDebugCommand{
          GpuCacheDebugCommand::Free{block_details[entry.block_index].address}});
    }
  }
  // An entry without blocks must go, because `owned_only_by` counts the entries of this map.
  if (owner.empty()) document_blocks.erase(it);
}

void Texture::add_foreign_read(BlockIndex index, api::DocumentId reader) {
  block_details[index.value].foreign_readers += 1;
  foreign_read_count += 1;
  foreign_reads[reader].push_back(index);
}

// Undoes each recorded read once, so the per-block counts and the total fall together. The emptied
// list stays in the map and its room serves the reader's next frame.
void Texture::release_foreign_reads(api::DocumentId reader) {
  auto it = foreign_reads.find(reader);
  if (it == foreign_reads.end()) return;
  for (BlockIndex index : it->second) {
    BlockDetails& details = block_details[index.value];
    VX_ASSERT(details.foreign_readers > 0);
    details.foreign_readers -= 1;
  }
  foreign_read_count -= it->second.size();
  it->second.clear();
}

size_t DocumentBlocks::size_of(const MallocSizeOfOps& ops) const {
  size_t n = vexil::size_of(held, ops) + ops.malloc_size_of(files.data());
  for (const File& f : files) n += vexil::size_of(f.entries, ops);
  return n;
}

// Slack inside slots counts as used: two rows holding one item of class 512 give 512 / 2048 =
// 0.25.
float Texture::utilization() const {
  if (rows.empty()) return 0.0f;
  const float capacity = static_cast<float>(rows.size()) * MAX_VERTEX_TEXTURE_WIDTH;
  return static_cast<float>(allocated_block_count) / capacity;
}

size_t Texture::size_of(const MallocSizeOfOps& ops) const {
  return vexil::size_of(blocks, ops) + vexil::size_of(block_details, ops) +
         vexil::size_of(rows, ops) + vexil::size_of(document_blocks, ops) +
         vexil::size_of(pending_blocks, ops) + vexil::size_of(updates, ops) +
         vexil::size_of(debug_commands, ops) + vexil::size_of(foreign_reads, ops) +
         vexil::size_of(due_entries, ops) + vexil::size_of(evicted_entries, ops) +
         vexil::size_of(spare_entry_lists, ops) + vexil::size_of(run_starts, ops);
}

}  // namespace gpu_cache

// Remembers where the pending blocks end now, so the request's data is everything appended after
// that point. The handle and the texture are kept by pointer and must stay in place until the
// commit.
GpuDataRequest::GpuDataRequest(GpuCacheHandle& handle, const FrameStamp& frame_stamp,
                               gpu_cache::Texture& texture)
    : handle_(&handle),
      frame_stamp_(frame_stamp),
      start_(texture.pending_blocks.size()),
      texture_(&texture) {
  texture.request_open = true;
}

// Nulling the source's texture makes its destructor do nothing, so the data is committed once, by
// the last owner. The open flag stays set across the move.
GpuDataRequest::GpuDataRequest(GpuDataRequest&& other) noexcept
    : handle_(other.handle_),
      frame_stamp_(other.frame_stamp_),
      start_(other.start_),
      max_block_count_(other.max_block_count_),
      texture_(std::exchange(other.texture_, nullptr)) {}

// The handle keeps its earlier location until this commit. If the request began at 12 pending
// blocks and there are now 17, it allocates for 5 and the copy starts at index 12.
GpuDataRequest::~GpuDataRequest() {
  if (!texture_) return;
  texture_->request_open = false;
  const size_t count = block_count();
  if (count > max_block_count_) fatal("Can't allocate > MAX_VERTEX_TEXTURE_WIDTH per resource!");
  handle_->location = texture_->push_data(start_, count, frame_stamp_);
}

GpuCache::GpuCache() : texture(gpu_cache::Epoch{0}, 0) {}

// Updates only the block's record; its entry stays in the old file until that file comes due. The
// saved count grows by the row's class size, not by the number of blocks written.
void GpuCache::note_first_use(gpu_cache::Block& block, const CacheLocation& location) {
  texture.touch(block, now.global_frame_id);
  // A valid handle carries its block's address, and so its row.
  saved_block_count += texture.rows[location.address.v].block_count_per_item;
  const gpu_cache::BlockDetails& details = texture.block_details[location.block_index.value];
#ifndef NDEBUG
  VX_ASSERT(details.address == location.address);
  VX_ASSERT(!no_foreign_blocks || details.document_id == now.document_id);
#endif
  if (!no_foreign_blocks && details.document_id != now.document_id) {
    texture.add_foreign_read(location.block_index, now.document_id);
  }
}

std::optional<GpuDataRequest> GpuCache::request_afresh(GpuCacheHandle& handle) {
  // This must precede the construction, which sets the open flag without testing it. A request for
  // a valid handle also ends up here while another request is open.
  check_no_open_request(texture, "GpuCache::request");
  return std::optional<GpuDataRequest>(std::in_place, handle, now, texture);
}

void GpuCache::invalidate(const GpuCacheHandle& handle) {
  if (!handle.location) return;
  // Block 0 cannot be named by a location: `BlockIndex` refuses it.
  if (gpu_cache::Block* block = texture.valid_block(*handle.location)) {
    // Only the epoch moves: the slot stays allocated and filed, and is freed once it has aged out
    // like any other.
    texture.bump_epoch(*block);
  }
}

GpuCacheAddress GpuCache::get_address_of_old(const GpuCacheHandle& handle) const {
  if (!handle.location || handle.location->block_index.value >= texture.blocks.size()) {
    fatal("handle not requested or allocated!");
  }
  // A handle from before the latest clear names a block of the old texture: answer, as for any
  // other handle, with the address that its index has now.
  return texture.block_details[handle.location->block_index.value].address;
}

GpuCacheAddress GpuCache::push_per_frame_blocks(std::span<const GpuBlockData> blocks) {
  // Blocks appended during an open request would be counted as part of that request.
  check_no_open_request(texture, "GpuCache::push_per_frame_blocks");
  const size_t start = texture.pending_blocks.size();
  texture.pending_blocks.insert(texture.pending_blocks.end(), blocks.begin(), blocks.end());
  return texture.push_data(start, blocks.size(), now).address;
}

GpuCacheHandle GpuCache::reserve_blocks(size_t block_count) {
  // The returned handle already matches its block's epoch, so requesting it only marks it used
  // until the block is evicted or invalidated or the texture is cleared.
  return GpuCacheHandle{texture.push_data(std::nullopt, block_count, now)};
}

void GpuCache::report_memory(const MallocSizeOfOps& ops, MemoryReport& report) const {
  report.gpu_cache_metadata += texture.size_of(ops) + size_of(document_frames_to_build, ops);
}

void GpuCache::prepare_for_frames() {
  prepared_for_frames = true;
  // Clearing waits for the start of a batch, and fails if copies are still pending then. The new
  // texture has no threshold time, so the delay starts over.
  if (texture.reached_reclaim_threshold &&
      monotonic_ns() - *texture.reached_reclaim_threshold > gpu_cache::RECLAIM_DELAY_NS) {
    clear();
  }
}

void GpuCache::begin_frame(const FrameStamp& stamp) {
  if (!prepared_for_frames) fatal("assertion failed: self.prepared_for_frames");
  now = stamp;
  // The old reads go before this frame's requests record new ones; dropping them later would also
  // release blocks that this frame reads.
  texture.release_foreign_reads(now.document_id);
  texture.evict_old_blocks(now);
  // Taken after eviction, which may have removed this document's own entry. With no entries at all
  // the answer is false, and requests merely make the owner check.
  no_foreign_blocks = texture.owned_only_by(now.document_id);
  saved_block_count = 0;
}

FrameStamp GpuCache::end_frame(GpuCacheProfileCounters& counters) {
  check_no_open_request(texture, "GpuCache::end_frame");
  counters.allocated_rows.set(texture.rows.size());
  counters.allocated_blocks.set(texture.allocated_block_count);
  counters.saved_blocks.set(saved_block_count);

  // With 21 rows, 21504 blocks, the condition holds up to 4300 allocated blocks.
  const bool reached = texture.rows.size() > gpu_cache::RECLAIM_MIN_ROWS &&
                       texture.utilization() < gpu_cache::RECLAIM_THRESHOLD;
  if (!reached) {
    texture.reached_reclaim_threshold.reset();
  } else if (!texture.reached_reclaim_threshold) {
    // The time is set only once per stretch, so the delay counts from its first low frame; a
    // single frame above the threshold resets it.
    texture.reached_reclaim_threshold = monotonic_ns();
  }

  document_frames_to_build.erase(now.document_id);
  return now;
}

void GpuCache::clear() {
  check_no_open_request(texture, "GpuCache::clear");
  // Queued copies name addresses in the layout about to be dropped.
  if (!texture.updates.empty()) fatal("Clearing with pending updates");
  // Starting one above the highest epoch ever reached makes every earlier handle fail the epoch
  // test, even where its index exists again: after a maximum of 7, new blocks start at 8.
  texture = gpu_cache::Texture(texture.max_epoch.next(), debug_flags);
  saved_block_count = 0;
  pending_clear = true;
  requires_frame_build = true;
}

GpuCacheUpdateList GpuCache::extract_updates() {
  check_no_open_request(texture, "GpuCache::extract_updates");
  GpuCacheUpdateList list;
  list.frame_id = now.frame_id;
  // Reading and lowering the flag in one step means a clear is passed on with one list only.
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
  // `end_frame` removes its document from this set, so anything left is a document whose frame was
  // not finished in the batch.
  if (!document_frames_to_build.empty()) {
    fatal("assertion failed: self.document_frames_to_build.is_empty()");
  }
  if (!prepared_for_frames) fatal("assertion failed: self.prepared_for_frames");
  prepared_for_frames = false;
  requires_frame_build = false;
}

void GpuCache::set_debug_flags(api::DebugFlags flags) {
  // The cache keeps its own copy because a clear builds the new texture from it.
  debug_flags = flags;
  texture.debug_flags = flags;
}

}  // namespace vexil
