#include "vexil/src/gpu_cache.h"

#include "base/clock.h"
#include "geom/units.h"
#include "vexil/src/profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using gpu_cache::GPU_CACHE_DBG;

const api::DocumentId kDocA = api::DocumentId::new_(api::IdNamespace{1}, 1);
const api::DocumentId kDocB = api::DocumentId::new_(api::IdNamespace{1}, 2);

FrameStamp stamp(uint64_t frame, api::DocumentId doc = kDocA) {
  return FrameStamp{FrameId{frame}, WallTime{}, doc};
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
  GpuCacheUpdateList next_frame(uint64_t frame, api::DocumentId doc = kDocA) {
    GpuCacheUpdateList list = finish();
    cache.begin_frame(stamp(frame, doc));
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

TEST(GpuCacheTest, BlocksAreEvictedAfterMoreThanTenFramesOfTheirDocumentWithoutUse) {
  CacheInFrame f(5);
  GpuCacheHandle handle;
  ASSERT_TRUE(write(f.cache, handle, 2));
  const GpuCacheHandle old = handle;
  const GpuCacheAddress address = f.cache.get_address(handle);

  f.next_frame(15);  // last use + 10: kept
  EXPECT_EQ(f.cache.texture.allocated_block_count, 2u);
  f.next_frame(16);  // last use + 11: evicted
  EXPECT_EQ(f.cache.texture.allocated_block_count, 0u);
  EXPECT_TRUE(f.cache.texture.occupied_list_heads.empty());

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
  EXPECT_TRUE(f.cache.texture.occupied_list_heads.empty());
  for (GpuCacheHandle& h : handles) EXPECT_TRUE(write(f.cache, h, 1));
}

TEST(GpuCacheTest, EvictionOnlyConsidersTheDocumentWhoseFrameIsBuilt) {
  CacheInFrame f(1);
  GpuCacheHandle a;
  ASSERT_TRUE(write(f.cache, a, 1));
  f.next_frame(1, kDocB);
  GpuCacheHandle b;
  ASSERT_TRUE(write(f.cache, b, 1));
  for (uint64_t frame = 2; frame <= 40; ++frame) f.next_frame(frame, kDocA);
  EXPECT_TRUE(write(f.cache, a, 1));
  EXPECT_FALSE(write(f.cache, b, 1));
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
  EXPECT_EQ(texture.blocks[location.block_index.value].last_access_time, FrameId{3});
  EXPECT_EQ(texture.allocated_block_count, 2u);
}

TEST(GpuCacheTest, FrameIdsAdvanceAndPrintAsATuple) {
  FrameStamp s = stamp(4);
  s.advance();
  EXPECT_EQ(s.frame_id, FrameId{5});
  EXPECT_EQ(FrameId{5} - 5, FrameId{0});
  EXPECT_EQ(debug_string(FrameId{5}), "FrameId(5)");
}

TEST(GpuCacheDeathTest, BrokenInvariantsAreFatal) {
  EXPECT_DEATH(BlockIndex(0), "Index zero forbidden");
  EXPECT_DEATH(FrameId{1} - 2, "Underflow subtracting FrameIds");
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
