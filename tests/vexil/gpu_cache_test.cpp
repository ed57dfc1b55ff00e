#include "vexil/src/gpu_cache.h"

#include "base/clock.h"
#include "geom/units.h"
#include "tests/support/death/exact_text.h"
#include "vexil/src/profiler.h"
#include "vx_malloc_size_of/malloc_size_of.h"
#include "vx_malloc_size_of/memory_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace vexil {
namespace {

using api::debug_flags::GPU_CACHE_DBG;

const api::DocumentId kDocA = api::DocumentId::new_(api::IdNamespace{1}, 1);
const api::DocumentId kDocB = api::DocumentId::new_(api::IdNamespace{1}, 2);

// Frame `frame` of `doc`; unless given, its number among the frames of the process is `frame`
// too, as when one document builds every frame.
FrameStamp stamp(uint64_t frame, api::DocumentId doc = kDocA, uint64_t global = 0) {
  return FrameStamp{FrameId{frame}, WallTime{}, doc, GlobalFrameId{global ? global : frame}};
}

GpuBlockData block(float v) { return GpuBlockData::from(std::array<float, 4>{v, v, v, v}); }

// Writes `count` blocks (values base, base + 1, ...) through `handle` when the cache asks for
// them; returns whether it did.
bool write(GpuCache& cache, GpuCacheHandle& handle, size_t count, float base = 0) {
  std::optional<GpuDataRequest> request = cache.request(handle);
  if (!request) return false;
  for (size_t i = 0; i < count; ++i) request->push(block(base + static_cast<float>(i)));
  return true;
}

const GpuCacheUpdate::Copy& copy_at(const GpuCacheUpdateList& list, size_t i) {
  return std::get<GpuCacheUpdate::Copy>(list.updates.at(i).value);
}

// A cache inside a batch of frames, with frame `frame` of document A begun.
struct CacheInFrame {
  explicit CacheInFrame(uint64_t frame = 1, api::DebugFlags flags = 0) {
    cache.set_debug_flags(flags);
    cache.prepare_for_frames();
    cache.begin_frame(stamp(frame));
  }
  // Ends the current frame, takes its update list and begins frame `frame` of `doc`.
  GpuCacheUpdateList next_frame(uint64_t frame, api::DocumentId doc = kDocA, uint64_t global = 0) {
    GpuCacheUpdateList list = finish();
    cache.begin_frame(stamp(frame, doc, global));
    return list;
  }
  GpuCacheUpdateList finish() {
    cache.end_frame(counters);
    return cache.extract_updates();
  }

  GpuCache cache;
  GpuCacheProfileCounters counters;
};

TEST(GpuCacheTest, AddressIntegerFormIsRowTimesWidthPlusColumn) {
  EXPECT_EQ((GpuCacheAddress{3, 2}).as_int(), 3u + 2u * 1024u);
  EXPECT_EQ(GpuCacheAddress::invalid().as_int(), 0x400FBFFu);
}

TEST(GpuCacheTest, BlocksConvertFromColoursRectanglesAndFloats) {
  EXPECT_EQ(GpuBlockData::from(api::ColorF{0.1f, 0.2f, 0.3f, 0.4f}).data,
            (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(GpuBlockData::from(geom::LayoutRect{{1, 2}, {3, 4}}).data,
            (std::array<float, 4>{1, 2, 3, 4}));
  EXPECT_EQ(GpuBlockData::empty().data, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(GpuCacheTest, RequestsTakeTheSmallestSizeClassAndHandOutTheHighestColumnFirst) {
  struct Case {
    size_t count;
    uint32_t size_class;
  };
  const Case cases[] = {{1, 1},     {2, 2},     {3, 4},      {5, 8},      {16, 16},
                        {17, 32},   {64, 64},   {65, 128},   {256, 256},  {257, 341},
                        {341, 341}, {342, 512}, {513, 1024}, {1024, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    CacheInFrame f;
    GpuCacheHandle handle;
    ASSERT_TRUE(write(f.cache, handle, c.count));

    const gpu_cache::Texture& texture = f.cache.texture;
    ASSERT_EQ(texture.rows.size(), 1u);
    EXPECT_EQ(texture.rows[0].block_count_per_item, c.size_class);
    EXPECT_EQ(texture.allocated_block_count, c.size_class);
    const uint32_t items = 1024 / c.size_class;
    // Reserved block 0 plus one block record per item of the new row.
    EXPECT_EQ(texture.blocks.size(), 1u + items);

    const GpuCacheAddress address = f.cache.get_address(handle);
    EXPECT_EQ(address, (GpuCacheAddress{static_cast<uint16_t>((items - 1) * c.size_class), 0}));

    GpuCacheUpdateList list = f.finish();
    ASSERT_EQ(list.updates.size(), 1u);
    // The copy carries the blocks written, not the class.
    EXPECT_EQ(copy_at(list, 0), (GpuCacheUpdate::Copy{0, c.count, address}));
    EXPECT_EQ(list.blocks.size(), c.count);
  }
}

TEST(GpuCacheTest, ItemsFillARowFromItsEndAndAFullClassOpensANewRow) {
  CacheInFrame f;
  std::vector<GpuCacheAddress> addresses;
  GpuCacheHandle other_class;
  ASSERT_TRUE(write(f.cache, other_class, 1));
  for (int i = 0; i < 4; ++i) {
    GpuCacheHandle handle;
    ASSERT_TRUE(write(f.cache, handle, 300));
    addresses.push_back(f.cache.get_address(handle));
  }
  const std::vector<GpuCacheAddress> expected = {{682, 1}, {341, 1}, {0, 1}, {682, 2}};
  EXPECT_EQ(addresses, expected);
  EXPECT_EQ(f.cache.texture.rows.size(), 3u);
  EXPECT_EQ(f.cache.texture.allocated_block_count, 1u + 4u * 341u);
}

TEST(GpuCacheTest, HeightGrowsByTenRowsWhenTheRowsFillIt) {
  CacheInFrame f;
  std::vector<GpuCacheHandle> handles(31);
  for (size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(write(f.cache, handles[i], 1024));
    const uint32_t expected = i < 20 ? 20 : (i < 30 ? 30 : 40);
    EXPECT_EQ(f.cache.texture.height, expected) << "after row " << i + 1;
  }
  EXPECT_EQ(f.cache.get_address(handles[20]), (GpuCacheAddress{0, 20}));
  EXPECT_EQ(f.finish().height, 40u);
}

TEST(GpuCacheTest, ValidHandlesAreOnlyMarkedUsedAndCountAsSavedOncePerFrame) {
  CacheInFrame f;
  GpuCacheHandle small;
  GpuCacheHandle large;
  ASSERT_TRUE(write(f.cache, small, 3, 10));
  ASSERT_TRUE(write(f.cache, large, 20, 100));
  GpuCacheUpdateList first = f.next_frame(2);

  ASSERT_EQ(first.updates.size(), 2u);
  EXPECT_EQ(copy_at(first, 0).block_index, 0u);
  EXPECT_EQ(copy_at(first, 1), (GpuCacheUpdate::Copy{3, 20, f.cache.get_address(large)}));
  ASSERT_EQ(first.blocks.size(), 23u);
  EXPECT_EQ(first.blocks[2], block(12));
  EXPECT_EQ(first.blocks[3], block(100));
  EXPECT_EQ(first.frame_id, FrameId{1});

  const GpuCacheAddress before = f.cache.get_address(small);
  const GpuCacheHandle copy = small;
  EXPECT_FALSE(write(f.cache, small, 3));
  EXPECT_FALSE(write(f.cache, small, 3));  // the same frame again: not saved twice
  EXPECT_FALSE(write(f.cache, large, 20));
  EXPECT_EQ(small, copy);
  EXPECT_EQ(f.cache.get_address(small), before);
  EXPECT_EQ(f.cache.saved_block_count, 4u + 32u);

  GpuCacheProfileCounters counters;
  const FrameStamp ended = f.cache.end_frame(counters);
  EXPECT_EQ(ended, stamp(2));
  // A fresh counter's first sample is its window's whole sum.
  EXPECT_EQ(counters.allocated_rows.window.sum, 2u);
  EXPECT_EQ(counters.allocated_blocks.window.sum, 36u);
  EXPECT_EQ(counters.saved_blocks.window.sum, 36u);

  GpuCacheUpdateList second = f.cache.extract_updates();
  EXPECT_EQ(second.frame_id, FrameId{2});
  EXPECT_TRUE(second.updates.empty());
  EXPECT_TRUE(second.blocks.empty());
  // Saved counts start again with each frame.
  f.cache.begin_frame(stamp(3));
  EXPECT_EQ(f.cache.saved_block_count, 0u);
}

TEST(GpuCacheTest, BlocksAreEvictedAfterMoreThanTenFramesWithoutUse) {
  CacheInFrame f(5);
  GpuCacheHandle handle;
  ASSERT_TRUE(write(f.cache, handle, 2));
  const GpuCacheHandle old = handle;
  const GpuCacheAddress address = f.cache.get_address(handle);

  f.next_frame(15);  // last use + 10: kept
  EXPECT_EQ(f.cache.texture.allocated_block_count, 2u);
  f.next_frame(16);  // last use + 11: evicted
  EXPECT_EQ(f.cache.texture.allocated_block_count, 0u);
  EXPECT_TRUE(f.cache.texture.document_blocks.empty());

  // Another resource gets the freed item; the old handle stays invalid and writes anew.
  GpuCacheHandle other;
  ASSERT_TRUE(write(f.cache, other, 2));
  EXPECT_EQ(f.cache.get_address(other), address);
  EXPECT_NE(other.location->epoch, old.location->epoch);
  GpuCacheHandle stale = old;
  ASSERT_TRUE(write(f.cache, stale, 2));
  EXPECT_NE(f.cache.get_address(stale), address);
  EXPECT_EQ(f.cache.texture.allocated_block_count, 4u);
}

TEST(GpuCacheTest, EvictionWalksTheWholeListAndKeepsUsedBlocksLinked) {
  CacheInFrame f(1);
  std::vector<GpuCacheHandle> handles(6);
  for (GpuCacheHandle& h : handles) ASSERT_TRUE(write(f.cache, h, 1));
  f.next_frame(5);
  // Keep the newest (list head), a middle one and the oldest (list tail).
  for (size_t i : {5, 2, 0}) ASSERT_FALSE(write(f.cache, handles[i], 1));
  f.next_frame(12);
  EXPECT_EQ(f.cache.texture.allocated_block_count, 3u);
  for (size_t i : {5, 2, 0}) EXPECT_FALSE(write(f.cache, handles[i], 1)) << i;
  f.next_frame(30);
  EXPECT_EQ(f.cache.texture.allocated_block_count, 0u);
  EXPECT_TRUE(f.cache.texture.document_blocks.empty());
  for (GpuCacheHandle& h : handles) EXPECT_TRUE(write(f.cache, h, 1));
}

TEST(GpuCacheTest, EvictionOnlyConsidersTheDocumentWhoseFrameIsBuilt) {
  CacheInFrame f(1);
  GpuCacheHandle a;
  ASSERT_TRUE(write(f.cache, a, 1));
  f.next_frame(1, kDocB, 2);
  GpuCacheHandle b;
  ASSERT_TRUE(write(f.cache, b, 1));
  for (uint64_t frame = 2; frame <= 40; ++frame) f.next_frame(frame, kDocA, frame + 1);
  EXPECT_TRUE(write(f.cache, a, 1));
  EXPECT_FALSE(write(f.cache, b, 1));
}

// Document A is far into its frames, B has just started; they build in turns and B uses, every
// frame, a block that A allocated. A's frames must not take B's use for an old one.
TEST(GpuCacheTest, UseByAnotherDocumentCountsInFramesOfTheProcess) {
  CacheInFrame f(100);
  GpuCacheHandle shared;
  ASSERT_TRUE(write(f.cache, shared, 2));
  const GpuCacheAddress address = f.cache.get_address(shared);
  uint64_t global = 100;
  for (uint64_t round = 1; round <= 30; ++round) {
    f.next_frame(round, kDocB, ++global);
    EXPECT_FALSE(write(f.cache, shared, 2)) << "B's frame " << round;
    f.next_frame(100 + round, kDocA, ++global);
  }
  EXPECT_EQ(f.cache.get_address(shared), address);
  // B does without it, and then nobody uses it for more than 10 frames: A's frames evict it.
  f.next_frame(31, kDocB, ++global);
  for (uint64_t frame = 131; frame <= 140; ++frame) f.next_frame(frame, kDocA, ++global);
  EXPECT_TRUE(write(f.cache, shared, 2));
}

TEST(GpuCacheTest, AnotherDocumentsLatestFrameKeepsTheBlocksItReads) {
  CacheInFrame f(1);
  GpuCacheHandle shared;
  ASSERT_TRUE(write(f.cache, shared, 1));
  const GpuCacheAddress address = f.cache.get_address(shared);
  // B's latest frame reads the block; then A builds many frames without it, each allocating
  // blocks of the same class for new resources.
  f.next_frame(1, kDocB, 2);
  ASSERT_FALSE(write(f.cache, shared, 1));
  for (uint64_t frame = 2; frame <= 30; ++frame) {
    f.next_frame(frame, kDocA, frame + 1);
    std::vector<GpuCacheHandle> fresh(100);
    for (GpuCacheHandle& h : fresh) {
      ASSERT_TRUE(write(f.cache, h, 1));
      ASSERT_NE(f.cache.get_address(h), address) << "frame " << frame;
    }
  }
  // B's next frame does without it, and A's next frame evicts it.
  f.next_frame(2, kDocB, 32);
  f.next_frame(31, kDocA, 33);
  EXPECT_TRUE(write(f.cache, shared, 1));
}

TEST(GpuCacheTest, InvalidateMakesEveryCopyOfAValidHandleWriteAgain) {
  CacheInFrame f;
  GpuCacheHandle handle;
  f.cache.invalidate(handle);  // never written: nothing happens
  ASSERT_TRUE(write(f.cache, handle, 1));
  GpuCacheHandle copy = handle;

  const uint32_t epoch = handle.location->epoch.value;
  f.cache.invalidate(handle);
  EXPECT_EQ(f.cache.texture.max_epoch.value, epoch + 1);
  f.cache.invalidate(handle);  // already invalid: no further bump
  EXPECT_EQ(f.cache.texture.max_epoch.value, epoch + 1);

  EXPECT_TRUE(write(f.cache, copy, 1));
  EXPECT_NE(copy, handle);
  EXPECT_TRUE(write(f.cache, handle, 1));
}

TEST(GpuCacheTest, LowUseForMoreThanFiveSecondsClearsTheCacheAtTheNextPrepare) {
  ManualClock clock(1'000'000'000);
  ScopedClock installed(clock);
  CacheInFrame f(1);
  // 21 rows, of which 4 stay in use: 4 / 21 ≈ 19 %.
  std::vector<GpuCacheHandle> handles(21);
  for (GpuCacheHandle& h : handles) ASSERT_TRUE(write(f.cache, h, 1024));
  f.next_frame(5);
  for (size_t i = 0; i < 4; ++i) ASSERT_FALSE(write(f.cache, handles[i], 1024));
  f.next_frame(12);
  EXPECT_EQ(f.cache.texture.rows.size(), 21u);
  EXPECT_EQ(f.cache.texture.allocated_block_count, 4u * 1024u);
  f.finish();
  ASSERT_EQ(f.cache.texture.reached_reclaim_threshold, std::optional<uint64_t>(1'000'000'000));
  f.cache.after_frames();

  // Exactly 5 s later nothing happens yet.
  clock.advance(std::chrono::seconds(5));
  f.cache.prepare_for_frames();
  EXPECT_FALSE(f.cache.pending_clear);
  f.cache.after_frames();

  clock.advance(std::chrono::nanoseconds(1));
  const uint32_t old_max_epoch = f.cache.texture.max_epoch.value;
  f.cache.prepare_for_frames();
  EXPECT_TRUE(f.cache.pending_clear);
  EXPECT_TRUE(f.cache.requires_frame_build);
  EXPECT_EQ(f.cache.texture.base_epoch.value, old_max_epoch + 1);
  EXPECT_FALSE(f.cache.texture.reached_reclaim_threshold);

  f.cache.begin_frame(stamp(13));
  // Handles whose block index still exists and those beyond the new block list both write anew.
  EXPECT_TRUE(write(f.cache, handles[0], 1024));
  EXPECT_TRUE(write(f.cache, handles[3], 1024));
  GpuCacheUpdateList list = f.finish();
  EXPECT_TRUE(list.clear);
  EXPECT_EQ(list.height, 20u);
  EXPECT_EQ(list.updates.size(), 2u);
  EXPECT_FALSE(f.cache.extract_updates().clear);
  f.cache.after_frames();
  EXPECT_FALSE(f.cache.requires_frame_build);
  EXPECT_FALSE(f.cache.prepared_for_frames);
}

TEST(GpuCacheTest, ReclaimTimerIsForgottenWhenUseRecovers) {
  ManualClock clock(0);
  ScopedClock installed(clock);
  CacheInFrame f(1);
  std::vector<GpuCacheHandle> handles(21);
  for (GpuCacheHandle& h : handles) ASSERT_TRUE(write(f.cache, h, 1024));
  f.next_frame(12);
  f.finish();
  ASSERT_TRUE(f.cache.texture.reached_reclaim_threshold);

  // Back above 20 %: the timer restarts from nothing.
  f.cache.begin_frame(stamp(13));
  std::vector<GpuCacheHandle> more(5);
  for (GpuCacheHandle& h : more) ASSERT_TRUE(write(f.cache, h, 1024));
  clock.advance(std::chrono::seconds(10));
  f.finish();
  EXPECT_FALSE(f.cache.texture.reached_reclaim_threshold);
  f.cache.after_frames();
  f.cache.prepare_for_frames();
  EXPECT_FALSE(f.cache.pending_clear);
}

TEST(GpuCacheTest, DebugCommandsLogAllocationsAndEvictionsOnlyUnderTheDebugFlag) {
  for (const api::DebugFlags flags : {api::DebugFlags{0}, GPU_CACHE_DBG}) {
    SCOPED_TRACE(flags);
    CacheInFrame f(1, flags);
    GpuCacheHandle handle;
    ASSERT_TRUE(write(f.cache, handle, 3));
    const GpuCacheAddress address = f.cache.get_address(handle);
    GpuCacheUpdateList first = f.next_frame(20);
    GpuCacheUpdateList second = f.finish();

    if (flags == 0) {
      EXPECT_TRUE(first.debug_commands.empty());
      EXPECT_TRUE(second.debug_commands.empty());
    } else {
      EXPECT_EQ(first.debug_commands,
                (std::vector<GpuCacheDebugCommand>{{GpuCacheDebugCommand::Alloc{address, 3}}}));
      EXPECT_EQ(second.debug_commands,
                (std::vector<GpuCacheDebugCommand>{{GpuCacheDebugCommand::Free{address}}}));
    }
  }
}

TEST(GpuCacheTest, ClearKeepsTheDebugFlagsAndStartsAnEmptyTexture) {
  CacheInFrame f(1, GPU_CACHE_DBG);
  GpuCacheHandle handle;
  ASSERT_TRUE(write(f.cache, handle, 1));
  f.finish();
  f.cache.clear();
  EXPECT_EQ(f.cache.texture.debug_flags, GPU_CACHE_DBG);
  EXPECT_EQ(f.cache.texture.blocks.size(), 1u);
  EXPECT_TRUE(f.cache.texture.rows.empty());
  EXPECT_EQ(f.cache.texture.height, 20u);
  EXPECT_EQ(f.cache.saved_block_count, 0u);
}

TEST(GpuCacheTest, UnreservedPushDataAllocatesWithoutACopyRecord) {
  gpu_cache::Texture texture(gpu_cache::Epoch{7}, 0);
  const CacheLocation location = texture.push_data(std::nullopt, 2, stamp(3));
  EXPECT_EQ(location.epoch, gpu_cache::Epoch{7});
  EXPECT_TRUE(texture.updates.empty());
  EXPECT_EQ(texture.blocks[location.block_index.value].last_access_time, GlobalFrameId{3});
  EXPECT_EQ(texture.allocated_block_count, 2u);
}

// The renderer's copy of the cache texture, kept by applying every update list as the renderer
// does: (row, column) to block.
class MirrorTexture {
 public:
  void apply(const GpuCacheUpdateList& list) {
    if (list.clear) texels_.clear();
    for (const GpuCacheUpdate& update : list.updates) {
      const auto& copy = std::get<GpuCacheUpdate::Copy>(update.value);
      for (uint64_t i = 0; i < copy.block_count; ++i) {
        texels_[{copy.address.v, copy.address.u + i}] = list.blocks.at(copy.block_index + i);
      }
    }
  }
  std::optional<GpuBlockData> at(GpuCacheAddress address, uint64_t i) const {
    auto it = texels_.find({address.v, address.u + i});
    if (it == texels_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::pair<uint64_t, uint64_t>, GpuBlockData> texels_;
};

// Two documents build frames in random runs (long enough for either to stay idle for more than
// ten frames) from resources of their own and resources they share. After every frame, each
// document's latest frame must still find, in the renderer's copy, the blocks of every resource
// it used at the addresses it used them at.
TEST(GpuCacheTest, EveryDocumentsLatestFrameReadsItsOwnBlocksAcrossRandomFrames) {
  constexpr size_t kResources = 60;
  const size_t sizes[] = {1, 2, 3, 5, 17, 300};
  // Resources 0..39 belong to A, 20..59 to B: 20..39 are shared.
  const std::array<std::pair<size_t, size_t>, 2> ranges = {{{0, 40}, {20, 60}}};
  const std::array<api::DocumentId, 2> docs = {kDocA, kDocB};

  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<size_t> size_of(kResources);
    for (size_t& n : size_of) n = sizes[rng() % std::size(sizes)];
    std::vector<GpuCacheHandle> handles(kResources);

    ManualClock clock(0);
    ScopedClock installed(clock);
    GpuCache cache;
    GpuCacheProfileCounters counters;
    MirrorTexture mirror;
    std::array<uint64_t, 2> doc_frames = {0, 0};
    // What each document's latest frame reads: resource and address.
    std::array<std::vector<std::pair<size_t, GpuCacheAddress>>, 2> latest;
    uint64_t global = 0;

    for (int frame = 0; frame < 400;) {
      const size_t d = rng() % 2;
      const int run = 1 + static_cast<int>(rng() % 24);
      const uint32_t use_percent = 20 + rng() % 70;
      for (int r = 0; r < run; ++r, ++frame) {
        cache.prepare_for_frames();
        cache.begin_frame(
            FrameStamp{FrameId{++doc_frames[d]}, WallTime{}, docs[d], GlobalFrameId{++global}});
        latest[d].clear();
        for (size_t i = ranges[d].first; i < ranges[d].second; ++i) {
          if (rng() % 100 >= use_percent) continue;
          if (std::optional<GpuDataRequest> request = cache.request(handles[i])) {
            for (size_t j = 0; j < size_of[i]; ++j) {
              request->push(
                  std::array<float, 4>{static_cast<float>(i), static_cast<float>(j), 0.0f, 1.0f});
            }
          }
          latest[d].emplace_back(i, cache.get_address(handles[i]));
        }
        cache.end_frame(counters);
        mirror.apply(cache.extract_updates());
        cache.after_frames();

        for (size_t doc = 0; doc < 2; ++doc) {
          for (const auto& [i, address] : latest[doc]) {
            for (size_t j = 0; j < size_of[i]; ++j) {
              const std::array<float, 4> want = {static_cast<float>(i), static_cast<float>(j), 0.0f,
                                                 1.0f};
              std::optional<GpuBlockData> got = mirror.at(address, j);
              ASSERT_TRUE(got && got->data == want)
                  << "frame " << frame << ": document " << doc << " reads resource " << i
                  << " block " << j << " at " << debug_string(address);
            }
          }
        }
      }
    }
  }
}

// The cache as the plain walk keeps it: each document's allocated blocks on a list, newest
// allocation first, and every frame of a document walks its whole list. The cache must evict the
// same blocks, in the same order, as this model does.
class WalkingCacheModel {
 public:
  struct Handle {
    std::optional<CacheLocation> location;
  };

  void begin_frame(const FrameStamp& stamp) {
    now_ = stamp;
    release_foreign_reads(stamp.document_id);
    evicted.clear();
    auto head = heads_.find(stamp.document_id);
    if (head == heads_.end()) return;
    uint32_t prev = 0;
    uint32_t current = head->second;
    while (current != 0) {
      ModelBlock& b = blocks_[current];
      const uint32_t next = b.next;
      if (b.last_use + 10 >= stamp.global_frame_id.value || b.readers > 0) {
        prev = current;
        current = next;
        continue;
      }
      b.epoch += 1;
      const size_t c = gpu_cache::size_class_index(rows_[b.address.v]);
      allocated -= gpu_cache::SIZE_CLASSES[c];
      b.next = free_[c];
      free_[c] = current;
      evicted.push_back(b.address.as_int());
      if (prev != 0) {
        blocks_[prev].next = next;
      } else {
        head->second = next;
      }
      current = next;
    }
    if (head->second == 0) heads_.erase(head);
  }

  // Whether the producer must write the handle's blocks.
  bool request(Handle& h) {
    if (h.location && h.location->block_index.value < blocks_.size()) {
      ModelBlock& b = blocks_[h.location->block_index.value];
      if (b.epoch == h.location->epoch.value) {
        if (b.last_use != now_.global_frame_id.value) {
          b.last_use = now_.global_frame_id.value;
          if (b.document != now_.document_id) {
            b.readers += 1;
            reads_[now_.document_id].push_back(h.location->block_index.value);
          }
        }
        return false;
      }
    }
    return true;
  }

  CacheLocation allocate(size_t count) {
    const size_t c = gpu_cache::size_class_index(count);
    const uint32_t size = gpu_cache::SIZE_CLASSES[c];
    if (free_[c] == 0) {
      const auto row = static_cast<uint16_t>(rows_.size());
      rows_.push_back(size);
      uint32_t prev = 0;
      for (uint32_t i = 0; i < 1024 / size; ++i) {
        ModelBlock& b = blocks_.emplace_back();
        b.address = GpuCacheAddress{static_cast<uint16_t>(i * size), row};
        b.epoch = base_epoch_;
        b.next = prev;
        prev = static_cast<uint32_t>(blocks_.size() - 1);
      }
      free_[c] = prev;
    }
    const uint32_t index = free_[c];
    ModelBlock& b = blocks_[index];
    free_[c] = b.next;
    auto head = heads_.find(now_.document_id);
    b.next = head == heads_.end() ? 0 : head->second;
    heads_[now_.document_id] = index;
    b.last_use = now_.global_frame_id.value;
    b.document = now_.document_id;
    allocated += size;
    return CacheLocation{BlockIndex(index), gpu_cache::Epoch{b.epoch}, b.address};
  }

  GpuCacheAddress address(const CacheLocation& location) const {
    return blocks_[location.block_index.value].address;
  }

  void invalidate(const Handle& h) {
    if (!h.location || h.location->block_index.value >= blocks_.size()) return;
    ModelBlock& b = blocks_[h.location->block_index.value];
    if (b.epoch == h.location->epoch.value) b.epoch += 1;
  }

  void release_foreign_reads(api::DocumentId reader) {
    for (uint32_t index : reads_[reader]) blocks_[index].readers -= 1;
    reads_[reader].clear();
  }

  // Starts again with epochs above all earlier ones.
  void clear() {
    uint32_t max_epoch = base_epoch_;
    for (const ModelBlock& b : blocks_) max_epoch = std::max(max_epoch, b.epoch);
    *this = WalkingCacheModel();
    base_epoch_ = max_epoch + 1;
  }

  // The blocks of class `c`'s free list, from its head.
  std::vector<uint32_t> free_list(size_t c) const {
    std::vector<uint32_t> out;
    for (uint32_t i = free_[c]; i != 0; i = blocks_[i].next) out.push_back(i);
    return out;
  }

  std::vector<uint32_t> evicted;  // addresses freed by the latest begin_frame, in order
  uint64_t allocated = 0;

 private:
  struct ModelBlock {
    GpuCacheAddress address;
    uint32_t epoch = 0;
    uint32_t next = 0;
    uint64_t last_use = 0;
    api::DocumentId document;
    uint32_t readers = 0;
  };

  std::vector<ModelBlock> blocks_ = std::vector<ModelBlock>(1);
  std::vector<uint32_t> rows_;
  std::array<uint32_t, gpu_cache::SIZE_CLASSES.size()> free_{};
  std::map<api::DocumentId, uint32_t> heads_;
  std::map<api::DocumentId, std::vector<uint32_t>> reads_;
  FrameStamp now_;
  uint32_t base_epoch_ = 0;
};

std::vector<uint32_t> free_list(const gpu_cache::Texture& texture, size_t c) {
  std::vector<uint32_t> out;
  for (std::optional<BlockIndex> i = texture.free_lists[c]; i;
       i = texture.blocks[i->value].next()) {
    out.push_back(i->value);
  }
  return out;
}

// Three documents build frames in random runs, with gaps in the frames of the process, resources
// of their own and shared ones, per-frame blocks, reserved blocks, invalidations, removed
// documents and clears; in some runs the process's frame numbers also step back now and then.
// After every frame start the cache has evicted what the model's walk evicts, in its order, and
// after every allocation both hand out the same block.
TEST(GpuCacheTest, EvictionFreesWhatAWalkOfTheWholeListFreesInTheSameOrder) {
  constexpr size_t kResources = 400;
  const size_t sizes[] = {1, 1, 1, 2, 3, 4, 5, 9, 17, 40, 300, 341, 700};
  const std::array<api::DocumentId, 3> docs = {kDocA, kDocB,
                                               api::DocumentId::new_(api::IdNamespace{2}, 1)};
  // Documents use resources [first, last): 100..199 are shared by A and B, 250..299 by B and C.
  const std::array<std::pair<size_t, size_t>, 3> ranges = {{{0, 200}, {100, 300}, {250, 400}}};

  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const bool steps_back = seed > 5;
    std::mt19937 rng(seed);
    std::vector<size_t> size_of(kResources);
    for (size_t& n : size_of) n = sizes[rng() % std::size(sizes)];
    std::vector<GpuCacheHandle> handles(kResources);
    std::vector<WalkingCacheModel::Handle> model_handles(kResources);

    ManualClock clock(0);
    ScopedClock installed(clock);
    GpuCache cache;
    cache.set_debug_flags(GPU_CACHE_DBG);
    GpuCacheProfileCounters counters;
    WalkingCacheModel model;
    std::array<uint64_t, 3> doc_frames = {0, 0, 0};
    uint64_t global = 0;
    size_t evictions = 0;

    for (int frame = 0; frame < 600;) {
      const size_t d = rng() % 3;
      const int run = 1 + static_cast<int>(rng() % 20);
      const uint32_t use_percent = 10 + rng() % 85;
      for (int r = 0; r < run; ++r, ++frame) {
        SCOPED_TRACE(frame);
        const uint32_t step = rng() % 100;
        if (steps_back && step < 4 && global > 30) {
          global -= 1 + rng() % 25;
        } else {
          global += step < 90 ? 1 : 1 + rng() % 15;  // other documents' frames meanwhile
        }
        const FrameStamp now{FrameId{++doc_frames[d]}, WallTime{}, docs[d], GlobalFrameId{global}};
        cache.prepare_for_frames();
        cache.begin_frame(now);
        model.begin_frame(now);

        std::vector<uint32_t> evicted;
        for (const GpuCacheDebugCommand& command : cache.texture.debug_commands) {
          evicted.push_back(std::get<GpuCacheDebugCommand::Free>(command.value).address.as_int());
        }
        ASSERT_EQ(evicted, model.evicted);
        evictions += evicted.size();
        ASSERT_EQ(cache.texture.allocated_block_count, model.allocated);
        for (size_t c = 0; c < gpu_cache::SIZE_CLASSES.size(); ++c) {
          ASSERT_EQ(free_list(cache.texture, c), model.free_list(c)) << "class " << c;
        }

        for (size_t i = ranges[d].first; i < ranges[d].second; ++i) {
          if (rng() % 100 >= use_percent) continue;
          const bool wanted = model.request(model_handles[i]);
          std::optional<GpuDataRequest> request = cache.request(handles[i]);
          ASSERT_EQ(request.has_value(), wanted) << "resource " << i;
          if (request) {
            for (size_t j = 0; j < size_of[i]; ++j) request->push(block(static_cast<float>(j)));
            request.reset();
            model_handles[i].location = model.allocate(size_of[i]);
          }
          ASSERT_EQ(handles[i].location, model_handles[i].location) << "resource " << i;
          if (rng() % 200 == 0) {
            cache.invalidate(handles[i]);
            model.invalidate(model_handles[i]);
          }
        }
        for (uint32_t n = rng() % 4; n > 0; --n) {
          const size_t count = sizes[rng() % std::size(sizes)];
          const std::vector<GpuBlockData> blocks(count, block(1));
          const CacheLocation location = model.allocate(count);
          ASSERT_EQ(cache.push_per_frame_blocks(blocks), model.address(location));
        }
        if (rng() % 10 == 0) {
          const size_t count = sizes[rng() % std::size(sizes)];
          ASSERT_EQ(cache.reserve_blocks(count).location, model.allocate(count));
        }

        cache.end_frame(counters);
        cache.extract_updates();
        cache.after_frames();
        const uint32_t event = rng() % 400;
        if (event == 0) {
          cache.clear();
          model.clear();
        } else if (event == 1) {
          const api::DocumentId removed = docs[rng() % 3];
          cache.texture.release_foreign_reads(removed);
          model.release_foreign_reads(removed);
        }
      }
    }
    // The runs are long enough for every kind of eviction to happen many times.
    EXPECT_GT(evictions, 1000u);
  }
}

TEST(GpuCacheTest, PerFrameBlocksAreUploadedWithTheirFrameAndAgeOutWithoutAHandle) {
  CacheInFrame f(1);
  const std::array<GpuBlockData, 2> polygon = {block(1), block(2)};
  std::vector<GpuCacheAddress> seen;
  for (uint64_t frame = 1; frame <= 40; ++frame) {
    SCOPED_TRACE(frame);
    const GpuCacheAddress address = f.cache.push_per_frame_blocks(polygon);
    const uint64_t allocated = f.cache.texture.allocated_block_count;
    const GpuCacheUpdateList list = f.next_frame(frame + 1);
    // Uploaded this frame, to the address handed out.
    ASSERT_EQ(list.updates.size(), 1u);
    const GpuCacheUpdate::Copy& copy = copy_at(list, 0);
    EXPECT_EQ(copy.address, address);
    EXPECT_EQ(copy.block_count, 2u);
    EXPECT_EQ(list.blocks, (std::vector<GpuBlockData>(polygon.begin(), polygon.end())));
    // The items of the last eleven frames live side by side; after that the oldest is freed
    // each frame and reused, so the cache does not grow.
    if (frame <= 11) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), address), 0);
      seen.push_back(address);
    }
    EXPECT_EQ(allocated, 2 * std::min<uint64_t>(frame, 11));
  }
  EXPECT_EQ(f.cache.texture.rows.size(), 1u);
}

TEST(GpuCacheTest, ReservedBlocksHaveAnAddressAndNothingToUpload) {
  CacheInFrame f(1, GPU_CACHE_DBG);
  const GpuCacheHandle handle = f.cache.reserve_blocks(2);
  const GpuCacheAddress address = f.cache.get_address(handle);
  // A fresh 2-block row hands out its last item first.
  EXPECT_EQ(address, (GpuCacheAddress{1022, 0}));
  EXPECT_EQ(f.cache.texture.allocated_block_count, 2u);
  const GpuCacheUpdateList list = f.finish();
  EXPECT_TRUE(list.blocks.empty());
  EXPECT_TRUE(list.updates.empty());
  // The renderer's cache view still sees the item.
  ASSERT_EQ(list.debug_commands.size(), 1u);
  EXPECT_EQ(list.debug_commands[0].value,
            (GpuCacheDebugCommand{GpuCacheDebugCommand::Alloc{address, 2}}).value);
}

TEST(GpuCacheTest, MemoryReportCountsTheListsOfEveryDocument) {
  const MallocSizeOfOps ops(usable_size_of);
  auto metadata = [&](const GpuCache& cache) {
    MemoryReport report;
    cache.report_memory(ops, report);
    return report.gpu_cache_metadata;
  };

  CacheInFrame f(1);
  std::vector<GpuCacheHandle> handles(2);
  ASSERT_TRUE(write(f.cache, handles[0], 1));
  const size_t one_document = metadata(f.cache);
  EXPECT_GT(one_document, 0u);

  // The second document opens a row of every size class and an occupied list of its own.
  f.next_frame(1, kDocB, 2);
  for (size_t count : gpu_cache::SIZE_CLASSES) {
    handles.emplace_back();
    ASSERT_TRUE(write(f.cache, handles.back(), count));
  }
  f.cache.document_frames_to_build.insert(kDocA);
  EXPECT_GT(metadata(f.cache), one_document);

  MemoryReport report;
  report.gpu_cache_metadata = 5;
  f.cache.report_memory(ops, report);
  EXPECT_EQ(report.gpu_cache_metadata, 5 + metadata(f.cache));
}

TEST(GpuCacheDeathTest, BrokenInvariantsAreFatal) {
  EXPECT_DEATH(BlockIndex(0), "Index zero forbidden");
  EXPECT_DEATH(
      {
        CacheInFrame f;
        GpuCacheHandle handle;
        write(f.cache, handle, 0);
      },
      "Can't allocate zero sized blocks!");
  EXPECT_DEATH(
      {
        CacheInFrame f;
        GpuCacheHandle handle;
        write(f.cache, handle, 1025);
      },
      "Can't allocate > MAX_VERTEX_TEXTURE_WIDTH per resource!");
  EXPECT_DEATH(
      {
        GpuCache cache;
        cache.begin_frame(stamp(1));
      },
      "assertion failed: self.prepared_for_frames");
  EXPECT_DEATH(
      {
        GpuCache cache;
        cache.after_frames();
      },
      "assertion failed: self.prepared_for_frames");
  EXPECT_DEATH(
      {
        CacheInFrame f;
        f.cache.document_frames_to_build.insert(kDocB);
        f.finish();
        f.cache.after_frames();
      },
      "assertion failed: self.document_frames_to_build.is_empty\\(\\)");
  EXPECT_DEATH(
      {
        CacheInFrame f;
        GpuCacheHandle handle;
        write(f.cache, handle, 1);
        f.cache.clear();
      },
      "Clearing with pending updates");
  EXPECT_DEATH(
      {
        GpuCache cache;
        (void)cache.get_address(GpuCacheHandle{});
      },
      "handle not requested or allocated!");
  EXPECT_DEATH(
      {
        CacheInFrame f;
        f.cache.push_per_frame_blocks({});
      },
      "Can't allocate zero sized blocks!");
  EXPECT_DEATH(
      {
        CacheInFrame f;
        f.cache.reserve_blocks(1025);
      },
      "Can't allocate > MAX_VERTEX_TEXTURE_WIDTH per resource!");
}

TEST(GpuCacheDeathTest, NothingInterleavesWithAnOpenRequest) {
  struct Case {
    const char* operation;
    void (*run)(CacheInFrame& f);
  };
  const Case cases[] = {
      {"GpuCache::request",
       [](CacheInFrame& f) {
         GpuCacheHandle first, second;
         std::optional<GpuDataRequest> open = f.cache.request(first);
         open->push(block(1));
         (void)f.cache.request(second);
       }},
      {"GpuCache::extract_updates",
       [](CacheInFrame& f) {
         GpuCacheHandle handle;
         std::optional<GpuDataRequest> open = f.cache.request(handle);
         open->push(block(1));
         (void)f.cache.extract_updates();
       }},
      {"GpuCache::end_frame",
       [](CacheInFrame& f) {
         GpuCacheHandle handle;
         std::optional<GpuDataRequest> open = f.cache.request(handle);
         open->push(block(1));
         f.cache.end_frame(f.counters);
       }},
      {"GpuCache::clear",
       [](CacheInFrame& f) {
         GpuCacheHandle handle;
         std::optional<GpuDataRequest> open = f.cache.request(handle);
         f.cache.clear();
       }},
      {"GpuCache::push_per_frame_blocks",
       [](CacheInFrame& f) {
         GpuCacheHandle handle;
         std::optional<GpuDataRequest> open = f.cache.request(handle);
         open->push(block(1));
         const std::array<GpuBlockData, 1> blocks = {block(2)};
         (void)f.cache.push_per_frame_blocks(blocks);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          CacheInFrame f;
          c.run(f);
        },
        vx_test::exact(fmt::format(
            "bug: {} while a GPU cache request is still open (commit it first)", c.operation)));
  }
  // One committed after the other is fine, also through a moved request.
  CacheInFrame f;
  GpuCacheHandle first, second;
  {
    std::optional<GpuDataRequest> open = f.cache.request(first);
    GpuDataRequest moved = std::move(*open);
    moved.push(block(1));
  }
  EXPECT_TRUE(write(f.cache, second, 1));
}

// Handles keep their block's address; one from before a clear is not answered from it but with
// the address that its block index has in the new texture.
TEST(GpuCacheTest, AHandleFromBeforeAClearGetsTheAddressOfItsIndexInTheNewTexture) {
  CacheInFrame f;
  GpuCacheHandle full_row, single;
  ASSERT_TRUE(write(f.cache, full_row, 1024));  // row 0, block 1
  ASSERT_TRUE(write(f.cache, single, 1));       // row 1, blocks 2..1025, handed out from 1025
  ASSERT_EQ(f.cache.get_address(single), (GpuCacheAddress{1023, 1}));
  f.finish();
  f.cache.clear();
  f.cache.begin_frame(stamp(2));
  GpuCacheHandle fresh_single, fresh_row;
  ASSERT_TRUE(write(f.cache, fresh_single, 1));  // row 0, blocks 1..1024
  ASSERT_TRUE(write(f.cache, fresh_row, 1024));  // row 1, block 1025
  EXPECT_EQ(f.cache.get_address(single), (GpuCacheAddress{0, 1}));
  EXPECT_EQ(f.cache.get_address(full_row), (GpuCacheAddress{0, 0}));
}

TEST(GpuCacheDeathTest, AddressOfAHandleFromBeforeAClearIsFatalNotAStrayRead) {
  EXPECT_DEATH(
      {
        CacheInFrame f;
        std::vector<GpuCacheHandle> handles(3);
        for (GpuCacheHandle& h : handles) write(f.cache, h, 1024);
        f.finish();
        f.cache.clear();
        (void)f.cache.get_address(handles[2]);
      },
      "handle not requested or allocated!");
}

}  // namespace
}  // namespace vexil
