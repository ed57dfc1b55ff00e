/*
 * Drives a texture cache and a GPU cache through numbered frames and checks where images land,
 * which texture changes and uploads are queued, and when entries go away. Most tests build a
 * CacheHarness, open a frame, add or update entries through handles, close the frame, and then
 * read the cache's state or the list from take_pending_updates. Taking that list empties it, so
 * many tests drain it first to see just what a later step queues. Expiry depends on the frame
 * number, the frame's time and the process-wide GPU byte count, which tests set by hand. The last
 * two tests run random operations from fixed seeds and compare the cache's quick lookups with the
 * entries themselves.
 */
#include "vexil/src/texture_cache.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace vexil {
namespace {

using api::ImageFormat;
using geom::DeviceIntPoint;
using geom::DeviceIntRect;
using geom::DeviceIntSize;

const api::DocumentId kDocA = api::DocumentId::new_(api::IdNamespace{1}, 1);
const api::DocumentId kDocB = api::DocumentId::new_(api::IdNamespace{1}, 2);
constexpr TextureFormatPair<ImageFormat> kRgba{ImageFormat::RGBA8, ImageFormat::RGBA8};
constexpr WallTime kT0 = WallTime::from_unix_seconds(1'000'000);
constexpr uint64_t kMiB = 1024 * 1024;

// Frame times are offsets from one fixed instant, so an entry's age in a test is simply the
// difference between two millisecond values and does not depend on the real clock.
WallTime at_ms(int64_t ms) { return kT0 + std::chrono::milliseconds(ms); }

api::ImageDescriptor desc(int32_t w, int32_t h, ImageFormat format = ImageFormat::RGBA8) {
  return api::ImageDescriptor::new_(w, h, format, 0);
}

// The tests look at the length of this buffer and at the rectangles and offsets derived from it,
// not at the pixel values.
CachedImageData raw(size_t size) {
  return CachedImageData{CachedImageData::Raw{api::ImageBytes(ByteBuf(size))}};
}

// Holds GPU memory at a level for the test's duration.
struct GpuBytes {
  // The exchange sets the new level and yields the old one in a single step, and the destructor
  // puts the old one back. The counter is shared by the whole process, so a level left behind
  // would change the expiry of entries in tests that run later.
  explicit GpuBytes(uint64_t bytes) : saved(GPU_BYTES_ALLOCATED.exchange(bytes)) {}
  ~GpuBytes() { GPU_BYTES_ALLOCATED.store(saved); }
  uint64_t saved;
};

// A texture cache and GPU cache driven frame by frame. Frames are numbered per document; the
// process-wide number is counted by the fixture.
struct CacheHarness {
  // The defaults give a cache without picture tiles, shared textures of up to 32 layers, no
  // swizzle and RGBA8 for both formats of the pair. Tests override just the argument they are
  // about.
  explicit CacheHarness(std::vector<DeviceIntSize> tile_sizes = {},
                        DeviceIntSize initial = {1024, 512}, int32_t max_layers = 32,
                        std::optional<Swizzle> swizzle = std::nullopt,
                        TextureFormatPair<ImageFormat> formats = kRgba)
      : cache(8192, max_layers, tile_sizes, initial, formats, swizzle) {}

  // Opens the frame in both caches with the same stamp. The GPU cache goes first because updates
  // and requests made during the frame write UV blocks into it. The frame number is the caller's
  // and counts per document, while the global number rises on each call whatever the document.
  void begin(uint64_t frame, WallTime time = kT0, api::DocumentId doc = kDocA) {
    FrameStamp stamp{FrameId{frame}, time, doc, GlobalFrameId{++global}};
    gpu.prepare_for_frames();
    gpu.begin_frame(stamp);
    cache.begin_frame(stamp);
  }
  // Closes the texture cache first, which is where unused entries expire and the profile counters
  // are filled, and then the GPU cache. The GPU updates are kept in last_gpu_updates so that a
  // test can read the written blocks after the frame is closed.
  void end() {
    cache.end_frame(counters.texture_cache);
    gpu.end_frame(gpu_counters);
    last_gpu_updates = gpu.extract_updates();
    gpu.after_frames();
  }
  // An empty frame: nothing is requested, so whatever is in the cache grows one frame older.
  void frame(uint64_t n, WallTime time = kT0, api::DocumentId doc = kDocA) {
    begin(n, time, doc);
    end();
  }

  // Updates a handle without supplying image data, so a placement is made or kept but no upload is
  // queued. Tests that care about uploads call cache.update directly. The handle is taken by
  // reference because a new placement changes it.
  void put(TextureCacheHandle& handle, api::ImageDescriptor d,
           TextureFilter filter = TextureFilter::Linear,
           EvictionPolicy policy = EvictionPolicy::Auto,
           std::optional<EvictionNotice> notice = std::nullopt) {
    cache.update(handle, d, filter, std::nullopt, {0, 0, 0}, api::DirtyRect::all(), gpu, notice,
                 UvLayout{}, policy);
  }
  TextureCacheHandle add(api::ImageDescriptor d, TextureFilter filter = TextureFilter::Linear,
                         EvictionPolicy policy = EvictionPolicy::Auto) {
    TextureCacheHandle handle;
    put(handle, d, filter, policy);
    return handle;
  }

  // The entry is dereferenced unchecked, so the handle must name a live entry.
  EntryKind kind(const TextureCacheHandle& h) const { return cache.entry(h)->kind(); }

  TextureCache cache;
  GpuCache gpu;
  ResourceProfileCounters counters;
  GpuCacheProfileCounters gpu_counters;
  GpuCacheUpdateList last_gpu_updates;
  uint64_t global = 0;
};

// Each case rounds the sides up and then either keeps the shape or squares it. For example, 100 x
// 20 keeps its shape as 128 x 32, while 40 x 160 rounds to 64 and 256 and ends as 256 x 256. No
// side goes below 16, so 1 x 1 takes a 16 x 16 slab.
TEST(TextureCacheTest, SlabSizesRoundUpAndKeepStripsAndThinShapes) {
  struct Case {
    DeviceIntSize size;
    SlabSize slab;
  };
  const Case cases[] = {
      // Strips against a side of 512.
      {{60, 500}, {64, 512}},
      {{512, 100}, {512, 128}},
      {{300, 64}, {512, 64}},
      {{256, 512}, {256, 512}},
      // Thin shapes: gradient strips, line patterns, border edges.
      {{512, 16}, {512, 16}},
      {{16, 512}, {16, 512}},
      {{500, 30}, {512, 32}},
      {{20, 512}, {32, 512}},
      {{100, 20}, {128, 32}},
      {{12, 64}, {16, 64}},
      {{3, 200}, {16, 256}},
      // Squared: sides within a factor of four, or neither side thin.
      {{1, 1}, {16, 16}},
      {{17, 16}, {32, 32}},
      {{20, 40}, {64, 64}},
      {{40, 160}, {256, 256}},
      {{200, 100}, {256, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
    EXPECT_EQ(SlabSize::new_(c.size), c.slab);
  }
  // 512 is the largest side a slab can have. One pixel more is a fatal error here, so callers have
  // to send larger images elsewhere before asking for a slab size.
  EXPECT_DEATH(SlabSize::new_({513, 10}), vx_test::exact("Invalid dimensions for cache!"));
}

TEST(TextureCacheTest, ImagesGoToTheArrayThatServesTheirFormatAndFilterOrStandAlone) {
  CacheHarness h;
  const SharedTextures& shared = h.cache.shared_textures();
  struct Case {
    DeviceIntSize size;
    ImageFormat format;
    TextureFilter filter;
    EntryKind kind;
    // Null where the image is not expected in a shared array. The pointers refer to members of the
    // harness's own cache, so they hold for the whole test.
    const TextureArray* array;
  };
  // An image is shared when an array exists for its format and filter and neither side exceeds
  // 512. R8 has a linear array but no nearest one, so a 20 x 20 R8 image with the nearest filter
  // stands alone. An image with a zero side becomes a placeholder, whatever its format and filter.
  const Case cases[] = {
      {{100, 20},
       ImageFormat::R8,
       TextureFilter::Linear,
       EntryKind::Shared,
       &shared.array_alpha8_linear},
      {{100, 20},
       ImageFormat::R16,
       TextureFilter::Linear,
       EntryKind::Shared,
       &shared.array_alpha16_linear},
      {{20, 20},
       ImageFormat::RGBA8,
       TextureFilter::Nearest,
       EntryKind::Shared,
       &shared.array_color8_nearest},
      {{512, 512},
       ImageFormat::BGRA8,
       TextureFilter::Linear,
       EntryKind::Shared,
       &shared.array_color8_linear},
      {{600, 10}, ImageFormat::RGBA8, TextureFilter::Linear, EntryKind::Standalone, nullptr},
      {{20, 20}, ImageFormat::R8, TextureFilter::Nearest, EntryKind::Standalone, nullptr},
      {{20, 20}, ImageFormat::RGBA8, TextureFilter::Trilinear, EntryKind::Standalone, nullptr},
      {{20, 20}, ImageFormat::RGBAF32, TextureFilter::Linear, EntryKind::Standalone, nullptr},
      {{20, 20}, ImageFormat::RG8, TextureFilter::Linear, EntryKind::Standalone, nullptr},
      {{0, 0}, ImageFormat::RGBA8, TextureFilter::Linear, EntryKind::Placeholder, nullptr},
      {{10, 0}, ImageFormat::R8, TextureFilter::Nearest, EntryKind::Placeholder, nullptr},
  };
  h.begin(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.size.width << "x" << c.size.height << " " << api::image_format_name(c.format)
                 << " " << debug_string(c.filter));
    TextureCacheHandle handle = h.add(desc(c.size.width, c.size.height, c.format), c.filter);
    ASSERT_EQ(h.kind(handle), c.kind);
    CacheTextureId id = h.cache.get(handle).texture_id;
    if (c.array) {
      // Each array occurs once in the table, so its last unit is the one this image has just been
      // placed in.
      ASSERT_FALSE(c.array->units.empty());
      EXPECT_EQ(id, c.array->units.back().texture_id);
    }
    if (c.kind == EntryKind::Placeholder) {
      EXPECT_EQ(id, kInvalidCacheTextureId);
    }
  }
  h.end();
}

TEST(TextureCacheTest, EveryFormatAndFilterIsCachedAtSmallAndEmptySizesAndReleasedCleanly) {
  CacheHarness h;
  h.begin(1);
  std::vector<TextureCacheHandle> handles;
  // Formats are made from their numeric tags, 1 to 8, so a format given a new tag is not covered
  // until this bound is raised.
  for (uint8_t tag = 1; tag <= 8; ++tag) {
    for (TextureFilter filter :
         {TextureFilter::Nearest, TextureFilter::Linear, TextureFilter::Trilinear}) {
      for (DeviceIntSize size :
           {DeviceIntSize{1, 1}, DeviceIntSize{0, 0}, DeviceIntSize{512, 3}, DeviceIntSize{0, 7}}) {
        auto format = static_cast<ImageFormat>(tag);
        TextureCacheHandle handle;
        // The buffer is exactly as long as a tightly packed image. For 0 x 0 and 0 x 7 that is
        // zero bytes, which the cache has to accept as well.
        const size_t bytes = static_cast<size_t>(size.width * size.height) *
                             static_cast<size_t>(api::bytes_per_pixel(format));
        h.cache.update(handle, desc(size.width, size.height, format), filter, raw(bytes), {0, 0, 0},
                       api::DirtyRect::all(), h.gpu, std::nullopt, UvLayout{},
                       EvictionPolicy::Auto);
        ASSERT_TRUE(h.cache.is_allocated(handle));
        handles.push_back(handle);
      }
    }
  }
  h.end();
  // Discards the allocations and uploads of the frame, so that the next list holds just what
  // clear_all queues.
  h.cache.take_pending_updates();
  // Releasing every entry at once, the empty ones included, queues each texture's free once.
  h.cache.clear_all();
  TextureUpdateList list = h.cache.take_pending_updates();
  for (const TextureCacheHandle& handle : handles) EXPECT_FALSE(h.cache.is_allocated(handle));
  // Empty images have entries but no texture. A free queued for one of them would carry the
  // invalid id.
  for (const TextureAllocation& a : list.allocations) EXPECT_NE(a.id, kInvalidCacheTextureId);
  EXPECT_TRUE(list.updates.empty());
}

TEST(TextureCacheTest, SlabsComeFromTheEndOfAFreshRegionAndWriteTheirUvBlocks) {
  CacheHarness h;
  h.begin(1);
  TextureCacheHandle a;
  h.cache.update(a, desc(100, 50), TextureFilter::Linear, std::nullopt, {1, 2, 3},
                 api::DirtyRect::all(), h.gpu, std::nullopt, UvLayout{}, EvictionPolicy::Auto);
  TextureCacheHandle b = h.add(desc(128, 128));
  // Both images take 128 x 128 slabs, so the 512 x 512 region is a grid of 4 x 4 slots. The first
  // one handed out is the last slot, at 3 x 128 = 384 on both axes, and the next is the one to its
  // left, at x = 256. The rectangle has the size of the image, 100 x 50, and not that of the slab.
  EXPECT_EQ(h.cache.get(a).uv_rect, (DeviceIntRect{{384, 384}, {100, 50}}));
  EXPECT_EQ(h.cache.get(b).uv_rect, (DeviceIntRect{{256, 384}, {128, 128}}));
  h.end();

  TextureUpdateList list = h.cache.take_pending_updates();
  // Both slabs fit in the first region, so one texture with one layer is enough.
  ASSERT_EQ(list.allocations.size(), 1u);
  EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Alloc);
  EXPECT_EQ(list.allocations[0].info, (TextureAllocInfo{512, 512, 1, TextureFilter::Linear,
                                                        ImageFormat::RGBA8, true, false}));
  // The image source of `a`: its UV corners, then its layer and user data.
  ASSERT_GE(h.last_gpu_updates.blocks.size(), 2u);
  // The second corner is the origin plus the image size: 384 + 100 = 484 and 384 + 50 = 434.
  EXPECT_EQ(h.last_gpu_updates.blocks[0].data, (std::array<float, 4>{384, 384, 484, 434}));
  EXPECT_EQ(h.last_gpu_updates.blocks[1].data, (std::array<float, 4>{0, 1, 2, 3}));
}

TEST(TextureCacheTest, ArraysGrowByOneLayerInPlaceThenByAReallocThenByANewUnit) {
  CacheHarness h({}, {1024, 512}, /*max_layers=*/3);
  h.begin(1);
  // Sixteen 128 slabs fill a region; the seventeenth grows the texture by a layer.
  std::vector<TextureCacheHandle> handles;
  for (int i = 0; i < 17; ++i) handles.push_back(h.add(desc(128, 128)));
  EXPECT_EQ(h.cache.get(handles[16]).texture_layer, 1);
  TextureUpdateList list = h.cache.take_pending_updates();
  // The growth happened before the first allocation had been taken, so the pending Alloc was
  // changed to two layers and no second command was queued.
  ASSERT_EQ(list.allocations.size(), 1u);
  EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Alloc);
  EXPECT_EQ(list.allocations[0].info.layer_count, 2);
  const CacheTextureId first = list.allocations[0].id;

  // A 512 slab needs an empty region: the allocated texture is reallocated with a third layer.
  TextureCacheHandle big = h.add(desc(512, 512));
  // Layers 0 and 1 both hold 128 slabs. A region serves one slab size at a time, so the free slots
  // left in layer 1 are of no use to a 512 slab.
  EXPECT_EQ(h.cache.get(big).texture_layer, 2);
  list = h.cache.take_pending_updates();
  ASSERT_EQ(list.allocations.size(), 1u);
  EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Realloc);
  // The id stays the same across a reallocation, so entries placed earlier still point at the
  // right texture.
  EXPECT_EQ(list.allocations[0].id, first);
  EXPECT_EQ(list.allocations[0].info.layer_count, 3);

  // At the layer limit a second texture is made.
  TextureCacheHandle next = h.add(desc(512, 512));
  list = h.cache.take_pending_updates();
  ASSERT_EQ(list.allocations.size(), 1u);
  EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Alloc);
  // The first texture has its three layers and none of its regions is empty, so the image goes to
  // a texture with an id of its own.
  EXPECT_NE(list.allocations[0].id, first);
  EXPECT_EQ(h.cache.get(next).texture_id, list.allocations[0].id);
  EXPECT_EQ(h.cache.shared_textures().array_color8_linear.units.size(), 2u);
  h.end();
}

TEST(TextureCacheTest, FreeingTheLastSlotOfARegionMakesItReusableForAnySlabSize) {
  CacheHarness h;
  h.begin(1);
  TextureCacheHandle a = h.add(desc(100, 100));  // a 128 slab in region 0
  // A new size needs a new placement (a region of 512 slabs, layer 1); the old slot goes back,
  // emptying region 0.
  h.put(a, desc(300, 300));
  // Layer 1 shows that the new slot is taken while the old one is still held. The reverse order
  // would have emptied region 0 first and put the image there.
  EXPECT_EQ(h.cache.get(a).texture_layer, 1);
  // This reference points into the list of units, so it stays usable only while no unit is added
  // or removed. The later add reuses region 0 and leaves that list alone.
  const TextureArrayUnit& unit = h.cache.shared_textures().array_color8_linear.units.at(0);
  EXPECT_TRUE(unit.regions[0].is_empty());
  EXPECT_EQ(unit.empty_regions, 1u);
  // A 64 slab takes region 0 without growing the texture.
  TextureCacheHandle b = h.add(desc(40, 40));
  EXPECT_EQ(h.cache.get(b).texture_layer, 0);
  EXPECT_EQ(unit.regions.size(), 2u);
  // The slab size belongs to the region's current use: once its last 128 slab is gone, the region
  // is divided anew into 64 slabs.
  EXPECT_EQ(unit.regions[0].slab_size, (SlabSize{64, 64}));
  h.end();
}

TEST(TextureCacheTest, UpdatesKeepTheirPlacementOnlyForTheSameSizeFormatPairAndFilter) {
  CacheHarness h;
  h.begin(1);
  TextureCacheHandle handle = h.add(desc(50, 50, ImageFormat::RGBA8));
  const CacheItem before = h.cache.get(handle);
  h.cache.take_pending_updates();

  // RGBA8 and BGRA8 share the same array and the size is unchanged, so the entry keeps its slot
  // and nothing is allocated.
  h.put(handle, desc(50, 50, ImageFormat::BGRA8));
  EXPECT_EQ(h.cache.get(handle).uv_rect, before.uv_rect);
  EXPECT_TRUE(h.cache.take_pending_updates().allocations.empty());

  struct Case {
    api::ImageDescriptor descriptor;
    TextureFilter filter;
  };
  // The cases build on one another, so each differs from the state before it in one respect: first
  // the height, then the format, then the filter. The first matters because 50 x 50 and 50 x 51
  // both need a 64 x 64 slab, and yet the size change alone moves the entry.
  const Case changes[] = {{desc(50, 51), TextureFilter::Linear},
                          {desc(50, 51, ImageFormat::R8), TextureFilter::Linear},
                          {desc(50, 51, ImageFormat::R8), TextureFilter::Nearest}};
  for (const Case& c : changes) {
    CacheItem old = h.cache.get(handle);
    size_t live = h.cache.live_entry_count();
    h.put(handle, c.descriptor, c.filter);
    // A move can show in either value: a new slot in the same texture changes the origin, while a
    // move to another texture may well keep it.
    EXPECT_TRUE(old.texture_id != h.cache.get(handle).texture_id ||
                old.uv_rect.origin != h.cache.get(handle).uv_rect.origin);
    // The old entry is replaced and not left beside the new one, so the number of live entries
    // stays the same.
    EXPECT_EQ(h.cache.live_entry_count(), live);
  }
  h.end();
}

// An entry made at frame 1 of document A, then untouched while A builds frames up to
// 1 + `frames`; the last of them at `ms` after the first.
struct AgeCase {
  const char* name;
  // The level held during the case: 0 is no pressure, 262'144'000 (250 MiB) is half and
  // 524'288'000 (500 MiB) is full.
  uint64_t gpu_bytes;
  EvictionPolicy policy;
  uint64_t frames;
  int64_t ms;
  bool evicted;
};

// An Auto entry goes when it has been idle for more than 200 frames and also for more than 3000
// ms. Pressure scales both limits down: at half they are 100 frames and 1500 ms, and at full they
// are zero, so one frame and 1 ms suffice but a frame at the same time does not. Levels beyond
// full act like full. Manual entries do not age, and Eager ones go by frames alone, even with no
// time passed.
TEST(TextureCacheTest, StandaloneEntriesAgeByFramesAndTimeScaledByMemoryPressure) {
  const AgeCase cases[] = {
      {"idle 200 frames", 0, EvictionPolicy::Auto, 200, 3001, false},
      {"idle 201 frames", 0, EvictionPolicy::Auto, 201, 3001, true},
      {"idle only 3 s", 0, EvictionPolicy::Auto, 500, 3000, false},
      {"half pressure, 100 frames", 262'144'000, EvictionPolicy::Auto, 100, 1501, false},
      {"half pressure, 101 frames", 262'144'000, EvictionPolicy::Auto, 101, 1501, true},
      {"half pressure, 1500 ms", 262'144'000, EvictionPolicy::Auto, 101, 1500, false},
      {"full pressure, next frame", 524'288'000, EvictionPolicy::Auto, 1, 1, true},
      {"beyond full pressure", 900'000'000, EvictionPolicy::Auto, 1, 1, true},
      {"full pressure, same time", 524'288'000, EvictionPolicy::Auto, 1, 0, false},
      {"manual", 524'288'000, EvictionPolicy::Manual, 1000, 100'000, false},
      {"eager, used last frame", 0, EvictionPolicy::Eager, 1, 0, false},
      {"eager, idle a frame", 0, EvictionPolicy::Eager, 2, 0, true},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness, so the level holds until the cache has been destroyed.
    GpuBytes pressure(c.gpu_bytes);
    CacheHarness h;
    h.begin(1);
    // 600 exceeds the 512 limit of the shared arrays, which makes this a standalone entry.
    TextureCacheHandle handle = h.add(desc(600, 600), TextureFilter::Linear, c.policy);
    h.end();
    // These frames all carry the starting time, so the frame count rises while the time limit is
    // not reached. The single frame after the loop then moves the clock and decides the case.
    for (uint64_t f = 2; f <= c.frames; ++f) h.frame(f);
    h.cache.take_pending_updates();
    h.frame(1 + c.frames, at_ms(c.ms));
    EXPECT_EQ(!h.cache.is_allocated(handle), c.evicted);
    TextureUpdateList list = h.cache.take_pending_updates();
    // The creation has been drained, so the one command that can appear here is the free of the
    // evicted texture.
    EXPECT_EQ(list.allocations.size(), c.evicted ? 1u : 0u);
  }
}

TEST(TextureCacheTest, AnEntryUsedThisFrameSurvivesFullPressure) {
  GpuBytes pressure(524'288'000);
  CacheHarness h;
  h.begin(1);
  TextureCacheHandle handle = h.add(desc(600, 600));
  h.end();
  h.begin(2, at_ms(10));
  // The request returns false for an entry that is still there and marks it as used in this frame.
  // Without it, the 10 ms that have passed would be enough for eviction at full pressure.
  EXPECT_FALSE(h.cache.request(handle, h.gpu));
  h.end();
  EXPECT_TRUE(h.cache.is_allocated(handle));
}

TEST(TextureCacheTest, EagerEntriesOfOneDocumentSurviveTheFramesOfAnother) {
  CacheHarness h;
  h.begin(1, kT0, kDocA);
  TextureCacheHandle own = h.add(desc(600, 600), TextureFilter::Linear, EvictionPolicy::Eager);
  h.end();
  // B's frames in between do not count: A's entry lives through A's next frame unused, as it
  // would with A alone, and goes at the end of the one after.
  h.frame(1, kT0, kDocB);
  h.frame(2, kT0, kDocA);
  EXPECT_TRUE(h.cache.is_allocated(own));
  h.frame(2, kT0, kDocB);
  h.frame(3, kT0, kDocA);
  EXPECT_FALSE(h.cache.is_allocated(own));

  // B keeps using an entry that A made; A's frames do not evict it.
  h.begin(4, kT0, kDocA);
  TextureCacheHandle lent = h.add(desc(600, 600), TextureFilter::Linear, EvictionPolicy::Eager);
  h.end();
  // B's numbering simply goes on from its frame 2. The numbers of the two documents overlap, so an
  // entry's last use cannot be judged by comparing one document's frame number with the other's.
  for (uint64_t f = 3; f <= 5; ++f) {
    h.begin(f, kT0, kDocB);
    h.cache.request(lent, h.gpu);
    h.end();
  }
  h.frame(5, kT0, kDocA);
  EXPECT_TRUE(h.cache.is_allocated(lent));
  // B has stopped asking for the entry and A's frame 5 went by without a use, so the end of A's
  // frame 6 evicts it.
  h.frame(6, kT0, kDocA);
  EXPECT_FALSE(h.cache.is_allocated(lent));
}

TEST(TextureCacheTest, SharedEntriesExpireOnlyAbove10MiBAnd5sAfterTheLastSharedExpiry) {
  struct Case {
    const char* name;
    int regions;          // 1 MiB each
    int64_t last_run_ms;  // a shared expiry that evicts nothing
    int64_t final_ms;
    bool evicted;
  };
  // Three conditions must hold together. In the first case there are 10 regions of 512 x 512 x 4
  // bytes = 1 MiB, the last run was 11'500 - 6000 = 5500 ms ago, and the entries are 11.5 s old.
  // Each other case breaks one of them: 4500 ms since the last run, 9 MiB in use, or entries just
  // 9 s old.
  const Case cases[] = {
      {"10 MiB, 5.5 s after the last run", 10, 6000, 11'500, true},
      {"10 MiB, 4.5 s after the last run", 10, 6000, 10'500, false},
      {"9 MiB", 9, 6000, 11'500, false},
      {"idle under 10 s", 10, 1000, 9'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheHarness h;
    h.begin(1);
    std::vector<TextureCacheHandle> handles;
    for (int i = 0; i < c.regions; ++i) handles.push_back(h.add(desc(512, 512)));
    h.end();
    // Runs a shared expiry that resets the interval. At 6 s or less the entries are too young to
    // go, which the next assertion confirms.
    h.frame(2, at_ms(c.last_run_ms));
    ASSERT_EQ(h.cache.live_entry_count(), handles.size());
    h.frame(3, at_ms(c.final_ms));
    EXPECT_EQ(h.cache.live_entry_count(), c.evicted ? 0u : handles.size());
  }
}

TEST(TextureCacheTest, AFullArrayExpiresIdleSharedEntriesBeforeGrowing) {
  GpuBytes pressure(524'288'000);
  CacheHarness h({}, {1024, 512}, /*max_layers=*/1);
  h.begin(1);
  TextureCacheHandle old = h.add(desc(512, 512));
  h.end();
  h.cache.take_pending_updates();
  h.begin(2, at_ms(1));
  // The only layer is taken by the idle entry. Room is made during this call and not at the end of
  // the frame, since the new image gets layer 0 at once.
  TextureCacheHandle fresh = h.add(desc(512, 512));
  h.end();
  EXPECT_FALSE(h.cache.is_allocated(old));
  EXPECT_EQ(h.cache.get(fresh).texture_layer, 0);
  EXPECT_EQ(h.cache.shared_textures().array_color8_linear.units.size(), 1u);
  // The freed slot is reused inside the existing texture, so no texture is created, resized or
  // freed.
  EXPECT_TRUE(h.cache.take_pending_updates().allocations.empty());
}

TEST(TextureCacheTest, SharedArraysAreReclaimedAfter5sAbove5MiB) {
  // Each region takes 1 MiB, so the two runs fall on either side of the limit: 4 MiB is left alone
  // and 5 MiB is reclaimed.
  for (int regions : {4, 5}) {
    SCOPED_TRACE(regions);
    CacheHarness h;
    h.begin(1);
    for (int i = 0; i < regions; ++i) h.add(desc(512, 512));
    h.end();
    h.cache.take_pending_updates();

    h.cache.prepare_for_frames(at_ms(0));  // the timer starts at 5 MiB
    h.cache.prepare_for_frames(at_ms(4999));
    EXPECT_EQ(h.cache.live_entry_count(), static_cast<size_t>(regions));
    // Exactly 5000 ms after the timer started is enough, while the call at 4999 ms still left all
    // the entries in place.
    h.cache.prepare_for_frames(at_ms(5000));
    const bool reclaimed = regions == 5;
    EXPECT_EQ(h.cache.live_entry_count(), reclaimed ? 0u : static_cast<size_t>(regions));
    // Reclaiming drops entries that an already built frame may refer to, so the cache asks for a
    // new frame to be built.
    EXPECT_EQ(h.cache.requires_frame_build(), reclaimed);
    TextureUpdateList list = h.cache.take_pending_updates();
    EXPECT_EQ(list.clears_shared_cache, reclaimed);
    if (!reclaimed) continue;
    // The five regions are layers of one texture, so a single Free releases them all.
    ASSERT_EQ(list.allocations.size(), 1u);
    EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Free);
    EXPECT_TRUE(h.cache.shared_textures().array_color8_linear.units.empty());
  }
}

TEST(TextureCacheTest, PlaceholdersOwnNoTextureAndMoveBetweenKindsWithTheirHandle) {
  GpuBytes pressure(524'288'000);
  CacheHarness h;
  h.begin(1);
  TextureCacheHandle a = h.add(desc(0, 0));
  TextureCacheHandle b = h.add(desc(0, 5));
  TextureCacheHandle c = h.add(desc(0, 0));
  // The update keeps using the same handle variable while the kind of its entry changes. The three
  // pairs below cover moves out of a placeholder, between the two kinds that own texture space,
  // and back to a placeholder.
  h.put(c, desc(600, 600));  // placeholder to standalone
  TextureCacheHandle d = h.add(desc(600, 600));
  h.put(d, desc(60, 60));  // standalone to shared
  TextureCacheHandle e = h.add(desc(60, 60));
  h.put(e, desc(0, 0));  // shared to placeholder: its slot goes back
  EXPECT_EQ(h.kind(c), EntryKind::Standalone);
  EXPECT_EQ(h.kind(d), EntryKind::Shared);
  EXPECT_EQ(h.kind(e), EntryKind::Placeholder);
  const TextureRegion& region =
      h.cache.shared_textures().array_color8_linear.units.at(0).regions.at(0);
  // A 512 x 512 region of 64 slabs has 8 x 8 = 64 slots. One is held by `d`, so 63 must be free. A
  // count of 62 would mean that the slot given up by `e` was lost.
  EXPECT_EQ(region.free_slots.size() + 1, region.total_slot_count);
  h.end();
  // Clears out the commands of frame 1, including those for the standalone texture that `d` left
  // behind, so that they are not counted below.
  h.cache.take_pending_updates();

  // Idle at full pressure: both placeholders and the standalone entry go in one frame, but only
  // the standalone one frees a texture; the shared entry is aged with the shared arrays.
  h.frame(2, at_ms(1));
  EXPECT_FALSE(h.cache.is_allocated(a));
  EXPECT_FALSE(h.cache.is_allocated(b));
  EXPECT_FALSE(h.cache.is_allocated(c));
  EXPECT_TRUE(h.cache.is_allocated(d));
  TextureUpdateList list = h.cache.take_pending_updates();
  ASSERT_EQ(list.allocations.size(), 1u);
  EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Free);
  EXPECT_NE(list.allocations[0].id, kInvalidCacheTextureId);
}

TEST(TextureCacheTest, UploadsCoverTheDirtyPartOfTheImageAtTheEntrysPlace) {
  // One row of a 64 pixel wide RGBA8 image: 64 x 4 bytes.
  constexpr int32_t kStride = 256;
  struct Case {
    const char* name;
    std::optional<DeviceIntRect> dirty;  // none: the whole image
    std::optional<DeviceIntRect> rect;   // relative to the entry's origin; none: no upload
    int32_t offset;
  };
  // The offset is the descriptor's own 8 bytes plus the rows and pixels skipped. For the partial
  // case that is 8 + 5 x 256 + 10 x 4 = 1328. A dirty rectangle that sticks out is cut to the
  // image: x from -5 to 15 becomes 0 to 15 and y from 50 to 90 becomes 50 to 64, which leaves 15 x
  // 14.
  const Case cases[] = {
      {"whole", std::nullopt, DeviceIntRect{{0, 0}, {64, 64}}, 8},
      {"partial", DeviceIntRect{{10, 5}, {20, 30}}, DeviceIntRect{{10, 5}, {20, 30}},
       8 + 5 * kStride + 10 * 4},
      {"partly outside", DeviceIntRect{{-5, 50}, {20, 40}}, DeviceIntRect{{0, 50}, {15, 14}},
       8 + 50 * kStride},
      {"outside", DeviceIntRect{{64, 0}, {10, 10}}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheHarness h;
    h.begin(1);
    api::ImageDescriptor d = desc(64, 64);
    d.stride = kStride;
    d.offset = 8;
    TextureCacheHandle handle = h.add(d);  // placed first, so the dirty rect below is kept
    const CacheItem item = h.cache.get(handle);
    // The handle was placed without data, and the allocation it caused is dropped here. The update
    // below is then the one source of uploads.
    h.cache.take_pending_updates();
    api::DirtyRect dirty = c.dirty ? api::DirtyRect::partial(*c.dirty) : api::DirtyRect::all();
    h.cache.update(handle, d, TextureFilter::Linear, raw(8 + 64 * kStride), {0, 0, 0}, dirty, h.gpu,
                   std::nullopt, UvLayout{}, EvictionPolicy::Auto);
    h.end();
    TextureUpdateList list = h.cache.take_pending_updates();
    if (!c.rect) {
      EXPECT_TRUE(list.updates.empty());
      continue;
    }
    ASSERT_EQ(list.updates.at(item.texture_id).size(), 1u);
    const TextureCacheUpdate& u = list.updates.at(item.texture_id)[0];
    // The dirty rectangle is relative to the image, while the upload is addressed in the texture,
    // so the entry's origin is added.
    EXPECT_EQ(u.rect,
              (DeviceIntRect{item.uv_rect.origin + c.rect->origin.to_vector(), c.rect->size}));
    EXPECT_EQ(u.offset, c.offset);
    EXPECT_EQ(u.stride, kStride);
    EXPECT_EQ(u.layer_index, item.texture_layer);
    // With no swizzle configured, the upload names the format of the image's bytes explicitly. The
    // next test shows the other case.
    EXPECT_EQ(u.format_override, ImageFormat::RGBA8);
  }
}

TEST(TextureCacheTest, ANewPlacementUploadsTheWholeImage) {
  CacheHarness h({}, {1024, 512}, 32, Swizzle::Bgra);
  h.begin(1);
  TextureCacheHandle handle;
  // The caller reports just a 2 x 2 change, but the handle has no placement yet. The new slot
  // holds nothing of this image, so the whole 30 x 30 has to be uploaded.
  h.cache.update(handle, desc(30, 30), TextureFilter::Linear, raw(30 * 30 * 4), {0, 0, 0},
                 api::DirtyRect::partial({{1, 1}, {2, 2}}), h.gpu, std::nullopt, UvLayout{},
                 EvictionPolicy::Auto);
  h.end();
  const CacheItem item = h.cache.get(handle);
  TextureUpdateList list = h.cache.take_pending_updates();
  const TextureCacheUpdate& u = list.updates.at(item.texture_id).at(0);
  EXPECT_EQ(u.rect, item.uv_rect);
  // The driver swizzles, so bytes go up in the texture's own format.
  EXPECT_EQ(u.format_override, std::nullopt);
}

TEST(TextureCacheTest, BytesThatDoNotCoverTheImageAreRefusedWithAWarning) {
  log::CaptureSink sink;
  CacheHarness h;
  h.begin(1);
  TextureCacheHandle handle;
  // One byte short: 16 rows with a stride of 16 x 4 = 64 bytes need 1024, and 1023 are given.
  h.cache.update(handle, desc(16, 16), TextureFilter::Linear, raw(16 * 16 * 4 - 1), {0, 0, 0},
                 api::DirtyRect::all(), h.gpu, std::nullopt, UvLayout{}, EvictionPolicy::Auto);
  h.end();
  // Refusing the bytes affects the upload alone; the entry keeps its placement and its handle
  // stays usable.
  EXPECT_TRUE(h.cache.is_allocated(handle));
  EXPECT_TRUE(h.cache.take_pending_updates().updates.empty());
  EXPECT_TRUE(sink.contains("vexil::texture_cache",
                            "Skipping the upload of a 16x16 RGBA8 image: 1023 bytes do not hold "
                            "it at offset 0 with a stride of 64"));
}

TEST(TextureCacheTest, DataThatMustNotReachTheCacheIsFatal) {
  // Builds its own harness because EXPECT_DEATH runs the statement in a child process. The cache
  // that dies there shares no state with the test that goes on.
  auto upload = [](CachedImageData data) {
    CacheHarness h;
    h.begin(1);
    TextureCacheHandle handle;
    h.cache.update(handle, desc(8, 8), TextureFilter::Linear, data, {0, 0, 0},
                   api::DirtyRect::all(), h.gpu, std::nullopt, UvLayout{}, EvictionPolicy::Auto);
  };
  EXPECT_DEATH(upload(CachedImageData{CachedImageData::Blob{}}),
               vx_test::exact("The vector image should have been rasterized."));
  api::ExternalImageData external{api::ExternalImageId{7}, 0,
                                  api::ExternalImageType::texture_handle(api::TextureTarget::Rect)};
  EXPECT_DEATH(upload(CachedImageData{CachedImageData::External{external}}),
               vx_test::exact("External texture handle should not go through texture_cache."));
}

TEST(TextureCacheTest, SwizzleFollowsTheSettingAndTheArraysExternalFormat) {
  struct Case {
    std::optional<Swizzle> setting;
    DeviceIntSize size;
    ImageFormat format;
    Swizzle expected;
  };
  // The Bgra swizzle appears only if the setting asks for it and the image itself is BGRA8. Each
  // combination is tried at 20 x 20 and at 600 x 20, so shared and standalone entries are held to
  // the same rule.
  const Case cases[] = {
      {Swizzle::Bgra, {20, 20}, ImageFormat::BGRA8, Swizzle::Bgra},
      {Swizzle::Bgra, {20, 20}, ImageFormat::RGBA8, Swizzle::Rgba},
      {std::nullopt, {20, 20}, ImageFormat::BGRA8, Swizzle::Rgba},
      {Swizzle::Bgra, {600, 20}, ImageFormat::BGRA8, Swizzle::Bgra},
      {Swizzle::Bgra, {600, 20}, ImageFormat::RGBA8, Swizzle::Rgba},
      {std::nullopt, {600, 20}, ImageFormat::BGRA8, Swizzle::Rgba},
  };
  for (const Case& c : cases) {
    CacheHarness h({}, {1024, 512}, 32, c.setting);
    h.begin(1);
    TextureCacheHandle handle = h.add(desc(c.size.width, c.size.height, c.format));
    EXPECT_EQ(h.cache.get(handle).swizzle, c.expected);
    h.end();
  }
  // With BGRA8 as both formats of the pair, a Bgra swizzle is refused in the constructor. No
  // setting or the Rgba one would pass the assertion.
  EXPECT_DEATH(
      TextureCache(8192, 32, {}, {1, 1}, {ImageFormat::BGRA8, ImageFormat::BGRA8}, Swizzle::Bgra),
      vx_test::exact("assertion failed: !swizzle || *swizzle == Swizzle::Rgba"));
}

TEST(TextureCacheTest, PictureTileSizesAndTheirTexturesInIdOrder) {
  // The first argument switches picture caching on and the second adds the sizes used for testing.
  // When caching is off the list is empty even if testing is on.
  EXPECT_TRUE(picture_tile_sizes(false, true).empty());
  const std::vector<DeviceIntSize> normal = {{1024, 512}, {16, 512}, {512, 16}};
  EXPECT_EQ(picture_tile_sizes(true, false), normal);
  const std::vector<DeviceIntSize> testing = {{128, 128},  {256, 256}, {512, 512},
                                              {1024, 512}, {16, 512},  {512, 16}};
  EXPECT_EQ(picture_tile_sizes(true, true), testing);

  log::CaptureSink sink;
  // The slices are counted per axis, rounded up, to cover 1920 x 1080. For 1024 x 512 tiles that
  // is 2 x 3, for 16 x 512 it is 120 x 3, and for 512 x 16 it is 4 x 68, since 1080 / 16 = 67.5.
  CacheHarness h(normal, {1920, 1080});
  EXPECT_EQ(sink.messages("vexil::texture_cache"),
            (std::vector<std::string>{"Initializing picture texture with 2x3 slices",
                                      "Initializing picture texture with 120x3 slices",
                                      "Initializing picture texture with 4x68 slices"}));
  TextureUpdateList list = h.cache.take_pending_updates();
  ASSERT_EQ(list.allocations.size(), 3u);
  // The layer count is the product of the slices, limited to 16: 2 x 3 = 6 stays, while 120 x 3 =
  // 360 and 4 x 68 = 272 are cut down.
  const int32_t layers[] = {6, 16, 16};
  for (size_t i = 0; i < 3; ++i) {
    // Textures are created in the order of the tile sizes, and their ids count up from 1.
    EXPECT_EQ(list.allocations[i].id, CacheTextureId{i + 1});
    EXPECT_EQ(list.allocations[i].info,
              (TextureAllocInfo{normal[i].width, normal[i].height, layers[i],
                                TextureFilter::Nearest, ImageFormat::RGBA8, true, true}));
  }
}

TEST(TextureCacheTest, PictureTilesTakeFreeSlicesGrowByFourAndFreeThemWhenIdle) {
  const DeviceIntSize tile{1024, 512};
  CacheHarness h({tile}, {1024, 512});  // one slice
  h.begin(1);
  TextureCacheHandle t0;
  TextureCacheHandle t1;
  h.cache.update_picture_cache(tile, t0, h.gpu);
  // The single slice is taken by the first tile, so the texture grows from 1 to 1 + 4 = 5 slices.
  // Growing in steps spares the next three tiles a reallocation.
  h.cache.update_picture_cache(tile, t1, h.gpu);
  EXPECT_EQ(h.cache.get(t0).texture_layer, 0);
  EXPECT_EQ(h.cache.get(t1).texture_layer, 1);
  // The second tile grew the pending allocation in place.
  TextureUpdateList list = h.cache.take_pending_updates();
  ASSERT_EQ(list.allocations.size(), 1u);
  EXPECT_EQ(list.allocations[0].kind, TextureAllocationKind::Alloc);
  EXPECT_EQ(list.allocations[0].info.layer_count, 5);
  h.end();

  // t1 is not used in frame 2, so it is gone after frame 3 and its slice is taken again.
  h.begin(2);
  h.cache.update_picture_cache(tile, t0, h.gpu);
  h.end();
  h.begin(3);
  h.cache.update_picture_cache(tile, t0, h.gpu);
  h.end();
  EXPECT_FALSE(h.cache.is_allocated(t1));
  h.begin(4);
  TextureCacheHandle t2;
  h.cache.update_picture_cache(tile, t2, h.gpu);
  // Slices 1 to 4 are all free at this point, and the lowest one is taken.
  EXPECT_EQ(h.cache.get(t2).texture_layer, 1);
  h.end();
  // No command has been queued since the growth in frame 1: a tile that expires gives back its
  // slice, but the texture keeps its five layers.
  EXPECT_TRUE(h.cache.take_pending_updates().allocations.empty());

  h.begin(5);
  TextureCacheHandle other;
  // The cache was set up with 1024 x 512 tiles alone. A tile size without a texture is a fatal
  // error, so the sizes in use must be passed at construction.
  EXPECT_DEATH(h.cache.update_picture_cache({512, 16}, other, h.gpu),
               vx_test::exact("Picture caching is expected to be ON"));
  h.end();
}

TEST(TextureCacheTest, ClearingAKindEvictsItInEveryDocumentAndRaisesNotices) {
  CacheHarness h;
  EvictionNotice notice;
  h.begin(1, kT0, kDocA);
  TextureCacheHandle a;
  // Manual entries do not age, so their disappearance below can come only from the clear. The
  // notice is passed by value and later read through the original, which works because the copies
  // share their state.
  h.put(a, desc(600, 600), TextureFilter::Linear, EvictionPolicy::Manual, notice);
  TextureCacheHandle shared = h.add(desc(60, 60), TextureFilter::Linear, EvictionPolicy::Manual);
  h.end();
  h.begin(1, kT0, kDocB);
  TextureCacheHandle b = h.add(desc(700, 700), TextureFilter::Linear, EvictionPolicy::Manual);
  // Drops the creation commands of both standalone textures, so that the two commands counted at
  // the end are their frees.
  h.cache.take_pending_updates();
  h.cache.clear_kind(EntryKind::Standalone);
  EXPECT_FALSE(h.cache.is_allocated(a));
  EXPECT_FALSE(h.cache.is_allocated(b));
  EXPECT_TRUE(h.cache.is_allocated(shared));
  EXPECT_TRUE(notice.check());
  // Reading the notice resets it, so one eviction is reported once.
  EXPECT_FALSE(notice.check());
  TextureUpdateList list = h.cache.take_pending_updates();
  // The flag is raised although the shared entry survives: clearing any one kind sets it, and not
  // just clearing the shared arrays.
  EXPECT_TRUE(list.clears_shared_cache);
  EXPECT_EQ(list.allocations.size(), 2u);
  h.end();
}

TEST(TextureCacheTest, FreedAreasAreClearedForDebuggingOnlyWithBothFlags) {
  using namespace api::debug_flags;
  const api::DebugFlags cases[] = {TEXTURE_CACHE_DBG, TEXTURE_CACHE_DBG_CLEAR_EVICTED,
                                   TEXTURE_CACHE_DBG | TEXTURE_CACHE_DBG_CLEAR_EVICTED};
  for (api::DebugFlags flags : cases) {
    SCOPED_TRACE(flags);
    CacheHarness h;
    h.cache.set_debug_flags(flags);
    h.begin(1);
    TextureCacheHandle handle = h.add(desc(100, 20));
    const CacheItem item = h.cache.get(handle);
    // Turning the entry into a placeholder gives its slab back. No image data is passed here, so
    // an upload in the list can only be the debug clear.
    h.put(handle, desc(0, 0));
    h.end();
    TextureUpdateList list = h.cache.take_pending_updates();
    auto it = list.updates.find(item.texture_id);
    if (flags != (TEXTURE_CACHE_DBG | TEXTURE_CACHE_DBG_CLEAR_EVICTED)) {
      EXPECT_EQ(it, list.updates.end());
      continue;
    }
    ASSERT_NE(it, list.updates.end());
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UploadSource::DebugClear>(it->second[0].source.value));
    // The whole slab: 100 x 20 takes a 128 x 32 one.
    EXPECT_EQ(it->second[0].rect, (DeviceIntRect{item.uv_rect.origin, {128, 32}}));
  }
}

TEST(TextureCacheTest, ProfileCountersCountRegionsAndPictureSlices) {
  CacheHarness h({{1024, 512}}, {2048, 512});
  h.begin(1);
  h.add(desc(512, 512));
  // A 512 x 10 image takes a 512 x 16 slab, which cannot share the region used by the 512 x 512
  // one. That is why two colour regions are counted below.
  h.add(desc(512, 10));
  h.add(desc(10, 10, ImageFormat::R8));
  h.end();
  const TextureCacheProfileCounters& c = h.counters.texture_cache;
  EXPECT_EQ(c.pages_color8_linear.count, 2u);
  EXPECT_EQ(c.pages_color8_linear.size, 2 * kMiB);
  EXPECT_EQ(c.pages_alpha8_linear.count, 1u);
  // R8 has one byte per pixel, so a 512 x 512 region is a quarter of the 1 MiB that RGBA8 needs.
  EXPECT_EQ(c.pages_alpha8_linear.size, kMiB / 4);
  EXPECT_EQ(c.pages_color8_nearest.count, 0u);
  // The view of 2048 x 512 is two tiles of 1024 x 512. The slices are counted although no tile was
  // requested, because the texture is allocated at construction.
  EXPECT_EQ(c.pages_picture.count, 2u);
  EXPECT_EQ(c.pages_picture.size, 2u * 1024 * 512 * 4);
}

TEST(TextureCacheTest, AThousandCachedGradientStripsFitInTheLayersTheirSlabsNeed) {
  // Cached gradients are drawn into 512 x 16 (horizontal) or 16 x 512 (vertical) strips. A
  // 512 x 512 layer holds (512 / 512) x (512 / 16) = 32 of either kind, so 600 horizontal and
  // 400 vertical strips need ceil(600 / 32) + ceil(400 / 32) = 19 + 13 = 32 layers: one texture.
  constexpr int kHorizontal = 600;
  constexpr int kVertical = 400;
  constexpr int kPerLayer = (512 / 512) * (512 / 16);
  // Integer division with kPerLayer - 1 added first rounds up, as in (600 + 31) / 32 = 19.
  constexpr size_t kLayers =
      (kHorizontal + kPerLayer - 1) / kPerLayer + (kVertical + kPerLayer - 1) / kPerLayer;
  CacheHarness h;
  TextureCacheForRenderTasks textures(h.cache);
  RenderTaskCache tasks;
  h.begin(1);
  RenderTaskGraph graph(FrameId{1}, {});
  for (int i = 0; i < kHorizontal + kVertical; ++i) {
    GradientCacheKey gradient;
    const bool horizontal = i < kHorizontal;
    gradient.orientation =
        horizontal ? api::LineOrientation::Horizontal : api::LineOrientation::Vertical;
    gradient.end_stop_point = 1.0f + static_cast<float>(i);  // distinct keys
    const DeviceIntSize size = horizontal ? DeviceIntSize{512, 16} : DeviceIntSize{16, 512};
    const RenderTaskCacheKey key{size, {gradient}};
    EXPECT_TRUE(tasks.request_render_task(
        key, textures, h.gpu, graph, std::nullopt, true,
        [&](RenderTaskGraph& g) { return add_gradient_task(g, size, gradient); }));
  }
  h.end();
  EXPECT_EQ(tasks.entry_count(), static_cast<size_t>(kHorizontal + kVertical));
  const TextureCacheProfileCounters& c = h.counters.texture_cache;
  // The 32 layers needed are exactly the harness's default limit. A single wasted layer would
  // therefore show up as a second unit in the last check.
  EXPECT_EQ(c.pages_color8_linear.count, kLayers);
  EXPECT_EQ(c.pages_color8_linear.size, kLayers * kMiB);
  EXPECT_EQ(h.cache.shared_textures().array_color8_linear.units.size(), 1u);
}

TEST(TextureCacheTest, CachedRenderTaskResultsAreEagerAndDrawnAgainOnceAFrameGoesByUnused) {
  CacheHarness h;
  TextureCacheForRenderTasks textures(h.cache);
  RenderTaskCache tasks;
  GradientCacheKey gradient;
  gradient.end_stop_point = 1;
  // Wider than a shared-array region: a standalone entry, which expires by age.
  const RenderTaskCacheKey key{{600, 4}, {gradient}};
  int builds = 0;
  std::optional<RenderTaskCacheEntryHandle> handle;
  // Frame `n`, asking for the gradient when `use` is set; returns the frame's graph.
  auto frame = [&](uint64_t n, bool use) {
    h.begin(n);
    tasks.begin_frame(textures);
    RenderTaskGraph graph(FrameId{n}, {});
    if (use) {
      handle = tasks.request_render_task(key, textures, h.gpu, graph, std::nullopt, true,
                                         [&](RenderTaskGraph& g) {
                                           // Counts how often the gradient is really drawn. The
                                           // callback is skipped while the cached texture is still
                                           // there.
                                           builds += 1;
                                           return add_gradient_task(g, key.size, gradient);
                                         });
      EXPECT_TRUE(handle);
    }
    h.end();
    return graph;
  };

  RenderTaskGraph first = frame(1, true);
  ASSERT_EQ(first.cacheable_render_tasks.size(), 1u);
  const auto& location = std::get<RenderTaskLocation::TextureCache>(first.tasks[0].location.value);
  const TextureCacheHandle entry = tasks.get_cache_entry(*handle).handle;
  EXPECT_EQ(h.kind(entry), EntryKind::Standalone);
  EXPECT_EQ(h.cache.entry(entry)->eviction_policy, EvictionPolicy::Eager);
  // The task is told to draw straight into the entry's texture. The entry stands alone, so its
  // rectangle starts at the origin and covers the full 600 x 4.
  EXPECT_EQ(h.cache.entry(entry)->texture_id, location.texture);
  EXPECT_EQ(location.rect, (DeviceIntRect{{0, 0}, {600, 4}}));
  frame(2, true);
  frame(3, false);  // used in the frame before: kept
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(tasks.entry_count(), 1u);
  frame(4, false);  // idle for a whole frame: evicted at its end
  RenderTaskGraph rebuilt = frame(5, true);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(rebuilt.cacheable_render_tasks.size(), 1u);
  // The count is still one after the redraw, so the evicted result has not left a second record
  // for the same key.
  EXPECT_EQ(tasks.entry_count(), 1u);
}

// The cache answers `is_allocated` from its own list of live epochs rather than from the entries:
// through random updates (new entries, new placements that change an entry's kind, empty images),
// requests, entries marked unused, eager entries left idle, age and memory-pressure expiry in two
// documents, and clears of each kind, the answer for every handle ever given out (stale copies
// and the default handle included) is whether the handle still names an entry.
TEST(TextureCacheTest, LiveHandleChecksAgreeWithTheEntriesThroughRandomFrames) {
  const std::array<DeviceIntSize, 6> sizes = {DeviceIntSize{16, 16},   DeviceIntSize{64, 32},
                                              DeviceIntSize{300, 200}, DeviceIntSize{0, 0},
                                              DeviceIntSize{700, 20},  DeviceIntSize{4, 512}};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Values come straight from the generator and not from a standard distribution, whose results
    // may differ between library implementations.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    CacheHarness h;
    GpuBytes pressure(0);
    // Handles here are replaced in place by updates, while `copies` keeps the older values. That
    // is how handles with an outdated epoch remain available for the check.
    std::vector<TextureCacheHandle> live;    // handles the test keeps updating
    std::vector<TextureCacheHandle> copies;  // every handle seen, kept as they were
    std::array<uint64_t, 2> frames = {0, 0};
    int64_t ms = 0;
    // The default handle and one beyond every slot name no entry.
    copies.push_back(TextureCacheHandle{});
    copies.push_back(TextureCacheHandle{1'000'000, 1});
    size_t most_live = 0;
    // An ASSERT inside a lambda leaves just the lambda. The calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE so that the test itself also stops.
    auto check = [&] {
      size_t now_live = 0;
      for (const TextureCacheHandle& handle : copies) {
        const bool named = h.cache.entry(handle) != nullptr;
        ASSERT_EQ(h.cache.is_allocated(handle), named)
            << "handle " << handle.index << "/" << handle.epoch;
        now_live += named;
      }
      most_live = std::max(most_live, now_live);
    };
    for (int round = 0; round < 120; ++round) {
      const size_t doc = pick(2);
      // Each round moves the clock by up to 699 ms, about 42 s over 120 rounds on average, which
      // is long enough to pass the expiry intervals of several seconds.
      ms += static_cast<int64_t>(pick(700));
      // About one round in four runs at full pressure, where idle entries go quickly. The other
      // rounds let the cache fill up again.
      GPU_BYTES_ALLOCATED.store(pick(4) == 0 ? texture_cache::GPU_BYTES_FOR_FULL_PRESSURE : 0);
      h.begin(++frames[doc], at_ms(ms), doc == 0 ? kDocA : kDocB);
      const size_t ops = 1 + pick(12);
      for (size_t op = 0; op < ops; ++op) {
        switch (pick(6)) {
          case 0:
          case 1: {  // a new entry
            TextureCacheHandle handle;
            // About a third of the entries are Eager and a quarter of the rest Manual, which makes
            // roughly 1/3 Eager, 1/6 Manual and 1/2 Auto.
            const EvictionPolicy policy = pick(3) == 0   ? EvictionPolicy::Eager
                                          : pick(4) == 0 ? EvictionPolicy::Manual
                                                         : EvictionPolicy::Auto;
            // Width and height are picked separately, so shapes outside the list occur too, such
            // as 700 x 512.
            h.put(handle, desc(sizes[pick(sizes.size())].width, sizes[pick(sizes.size())].height),
                  pick(2) ? TextureFilter::Linear : TextureFilter::Nearest, policy);
            live.push_back(handle);
            copies.push_back(handle);
            break;
          }
          case 2:  // a new image for a kept handle: the same placement, or another one
            if (!live.empty()) {
              TextureCacheHandle& handle = live[pick(live.size())];
              const DeviceIntSize size = sizes[pick(sizes.size())];
              // The handle may have expired since it was last used. The update then creates a new
              // entry and writes the new handle back into `live`.
              h.put(handle, desc(size.width, size.height));
              copies.push_back(handle);
            }
            break;
          case 3:  // used this frame
            if (!live.empty()) h.cache.request(live[pick(live.size())], h.gpu);
            break;
          case 4:
            if (!live.empty()) h.cache.mark_unused(live[pick(live.size())]);
            break;
          case 5:
            // Clears are kept rare, about one operation in 48, so that entries can pile up between
            // them.
            if (pick(8) == 0) {
              switch (pick(3)) {
                case 0: h.cache.clear_kind(static_cast<EntryKind>(pick(kEntryKindCount))); break;
                case 1: h.cache.clear_shared(); break;
                default: h.cache.clear_all(); break;
              }
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(check());
      }
      h.end();
      // Checked again after the frame is closed, because expiry by age happens in end_frame.
      ASSERT_NO_FATAL_FAILURE(check());
    }
    // The walk made entries and lost most of them again, so both answers were exercised.
    EXPECT_GT(most_live, 10u);
    EXPECT_LT(h.cache.live_entry_count(), most_live);
  }
}

// What batching reads of an entry is kept beside the entry list; through new entries, new images
// for kept handles (same placement or another), requests, clears of each kind and GPU caches
// that lost every block (so that requests write the UV blocks at new places), `get` answers for
// every live handle what the entry itself holds.
TEST(TextureCacheTest, PlacementsAgreeWithTheEntriesThroughRandomFrames) {
  const std::array<DeviceIntSize, 5> sizes = {DeviceIntSize{16, 16}, DeviceIntSize{64, 32},
                                              DeviceIntSize{300, 200}, DeviceIntSize{0, 0},
                                              DeviceIntSize{700, 20}};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // One picture tile size is configured, so that tiles are compared along with the other kinds
    // of entry. The default view of 1024 x 512 starts with 4 x 2 = 8 slices.
    CacheHarness h({DeviceIntSize{256, 256}});
    std::vector<TextureCacheHandle> live;
    std::vector<TextureCacheHandle> copies;
    size_t checked = 0;
    size_t moved_uv = 0;
    auto check = [&] {
      for (const TextureCacheHandle& handle : copies) {
        const CacheEntry* entry = h.cache.entry(handle);
        // Handles whose entry is gone are skipped, since `get` is compared with the entry and
        // there is nothing left to compare.
        if (!entry) continue;
        const CacheItem item = h.cache.get(handle);
        ASSERT_EQ(item.texture_id, entry->texture_id);
        ASSERT_EQ(item.swizzle, entry->swizzle);
        ASSERT_EQ(item.uv_rect_handle, entry->uv_rect_handle);
        ASSERT_EQ(item.uv_rect, (DeviceIntRect{entry->details.origin(), entry->size}));
        ASSERT_EQ(item.texture_layer, entry->details.texture_layer());
        ASSERT_EQ(item.user_data, entry->user_data);
        ++checked;
      }
    };
    for (uint64_t frame = 1; frame <= 80; ++frame) {
      // Drops all blocks in about one frame out of six, before the frame is opened. The next
      // request for an entry must then write its UV block again, possibly at another address.
      if (pick(6) == 0) h.gpu.clear();
      h.begin(frame);
      const size_t ops = 1 + pick(10);
      for (size_t op = 0; op < ops; ++op) {
        switch (pick(6)) {
          case 0:
          case 1: {
            TextureCacheHandle handle;
            const DeviceIntSize size = sizes[pick(sizes.size())];
            h.put(handle, desc(size.width, size.height),
                  pick(2) ? TextureFilter::Linear : TextureFilter::Nearest,
                  pick(3) == 0 ? EvictionPolicy::Eager : EvictionPolicy::Auto);
            live.push_back(handle);
            copies.push_back(handle);
            break;
          }
          case 2:
            if (!live.empty()) {
              TextureCacheHandle& handle = live[pick(live.size())];
              const DeviceIntSize size = sizes[pick(sizes.size())];
              // The first value varies between updates, so an update that keeps the placement must
              // still renew the user data that `get` returns.
              const std::array<float, 3> user_data = {static_cast<float>(pick(9)), 1.0f, 2.0f};
              h.cache.update(handle, desc(size.width, size.height), TextureFilter::Linear,
                             std::nullopt, user_data, api::DirtyRect::all(), h.gpu, std::nullopt,
                             UvLayout{}, EvictionPolicy::Auto);
              copies.push_back(handle);
            }
            break;
          case 3:
          case 4:
            if (!live.empty()) {
              const TextureCacheHandle& handle = live[pick(live.size())];
              const CacheEntry* entry = h.cache.entry(handle);
              // Copied before the request, because the request may change the handle inside the
              // entry. A handle without an entry leaves this empty and is not counted.
              const std::optional<GpuCacheHandle> before =
                  entry ? std::optional(entry->uv_rect_handle) : std::nullopt;
              h.cache.request(handle, h.gpu);
              if (before && !(*before == h.cache.entry(handle)->uv_rect_handle)) ++moved_uv;
            }
            break;
          case 5:
            if (pick(6) == 0) {
              switch (pick(3)) {
                case 0: h.cache.clear_kind(static_cast<EntryKind>(pick(kEntryKindCount))); break;
                case 1: h.cache.clear_shared(); break;
                default: h.cache.clear_all(); break;
              }
            } else {
              // Each tile gets a fresh handle that goes into `copies` alone. Later updates and
              // requests do not touch it, so it stays as it was placed until it expires or is
              // cleared.
              TextureCacheHandle tile;
              h.cache.update_picture_cache({256, 256}, tile, h.gpu);
              copies.push_back(tile);
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(check());
      }
      h.end();
      ASSERT_NO_FATAL_FAILURE(check());
    }
    // Requests moved UV blocks, and there were placements to compare.
    EXPECT_GT(moved_uv, 0u);
    EXPECT_GT(checked, 100u);
  }
}

}  // namespace
}  // namespace vexil
