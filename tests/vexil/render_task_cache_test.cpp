/*
 * Drives a render task cache against a fake texture cache and checks what a request does: draw
 * through the callback and place the drawing's root in the texture cache, or hand back the entry
 * already there. A request needs a frame, whose graph receives the drawn tasks, while the cache
 * and the fake textures live on between frames. Textures are evicted after a frame's requests, and
 * a later begin_frame on the cache drops the entries whose texture is gone. Two random tests check
 * it against a second cache and a model of its slots.
 */
#include "vexil/src/render_task_cache.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/random/xorshift.h"
#include "tests/support/task_texture_cache/fake_task_texture_cache.h"
#include "vexil/src/render_task_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntSize;
using K = RenderTaskKind;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

// Keys of one size differ only in `start`, which gives each test as many distinct keys as it
// needs.
RenderTaskCacheKey gradient_key(DeviceIntSize size, float start = 0) {
  GradientCacheKey key;
  key.start_stop_point = start;
  key.end_stop_point = 1;
  key.stops[1] = {0.5f, api::ColorU{255, 0, 0, 255}};
  return {size, {key}};
}

// One frame of a document: a graph, and the GPU cache begun for the frame.
struct Frame {
  explicit Frame(uint64_t n) : graph(FrameId{n}, {}) {
    gpu_cache.prepare_for_frames();
    gpu_cache.begin_frame(FrameStamp{FrameId{n}, WallTime{}, kDoc, GlobalFrameId{n}});
  }
  GpuCache gpu_cache;
  RenderTaskGraph graph;
};

struct CacheTest : ::testing::Test {
  // Requests `key`, drawing it as a gradient task when asked; counts the drawings.
  std::optional<RenderTaskCacheEntryHandle> request(Frame& frame, const RenderTaskCacheKey& key,
                                                    bool opaque = false) {
    // The cache runs the lambda only when it has to draw, so `builds` counts drawings, not
    // requests. std::get throws for a key that is not a gradient, so image keys cannot go through
    // this helper.
    return cache.request_render_task(
        key, textures, frame.gpu_cache, frame.graph, std::array<float, 3>{1, 2, 3}, opaque,
        [&](RenderTaskGraph& graph) {
          builds += 1;
          return add_gradient_task(graph, key.size, std::get<GradientCacheKey>(key.kind.value));
        });
  }

  RenderTaskCache cache;
  vx_test::FakeTaskTextureCache textures;
  int builds = 0;
};

TEST_F(CacheTest, AKeyIsDrawnOnceAndItsRootPlacedInTheTextureCache) {
  Frame frame(1);
  const RenderTaskCacheKey key = gradient_key({64, 4});
  std::optional<RenderTaskCacheEntryHandle> first = request(frame, key, true);
  // An equal key in the same frame must return the same handle without another drawing, texture
  // request or entry in the cacheable list.
  std::optional<RenderTaskCacheEntryHandle> second = request(frame, key, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(textures.requests, 1);
  ASSERT_EQ(frame.graph.cacheable_render_tasks, std::vector<RenderTaskId>{RenderTaskId{0}});

  const RenderTaskCacheEntry& entry = cache.get_cache_entry(*first);
  const auto* placed = textures.entry(entry.handle);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->descriptor.size, (DeviceIntSize{64, 4}));
  EXPECT_EQ(placed->descriptor.format, api::ImageFormat::RGBA8);
  EXPECT_TRUE(placed->descriptor.is_opaque());
  EXPECT_EQ(placed->user_data, (std::array<float, 3>{1, 2, 3}));
  const auto& location =
      std::get<RenderTaskLocation::TextureCache>(frame.graph.tasks[0].location.value);
  // The expected place follows from the fake's slot number: slot 0 gives texture id 1 and x = 0,
  // slot 3 would give id 4 and x = 30.
  EXPECT_EQ(location.texture, CacheTextureId{entry.handle.index + 1u});
  EXPECT_EQ(location.rect,
            (geom::DeviceIntRect{{static_cast<int32_t>(10 * entry.handle.index), 0}, {64, 4}}));
  EXPECT_EQ(frame.graph[RenderTaskId{0}].clear_mode, TargetClearMode::DontCare);
  EXPECT_EQ(cache.entry_count(), 1u);
}

// Both keys are drawn in frame 1, so `builds` is 2 after it. The eviction after frame 2 takes the
// texture of `dropped`, and the next begin_frame prunes that entry. Asking for `dropped` again in
// frame 3 makes the third drawing.
TEST_F(CacheTest, EvictedEntriesArePrunedAtFrameStartAndRebuiltOnTheNextRequest) {
  const RenderTaskCacheKey kept = gradient_key({8, 8}, 0.25f);
  const RenderTaskCacheKey dropped = gradient_key({8, 8}, 0.75f);
  RenderTaskCacheEntryHandle old_handle;
  {
    Frame frame(1);
    request(frame, kept);
    old_handle = *request(frame, dropped);
    textures.evict_unused();
  }
  {
    // Only `kept` is asked for: `dropped` goes at the end of the frame, as Eager entries do.
    cache.begin_frame(textures);
    Frame frame(2);
    request(frame, kept);
    EXPECT_TRUE(frame.graph.tasks.empty());
    textures.evict_unused();
  }
  cache.begin_frame(textures);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_DEATH(cache.get_cache_entry(old_handle),
               vx_test::exact("bug: invalid render task cache handle"));

  Frame frame(3);
  const RenderTaskCacheEntryHandle rebuilt = *request(frame, dropped);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(frame.graph.cacheable_render_tasks.size(), 1u);
  // The freed slot is taken again, so the index alone cannot tell the two entries apart; the
  // higher epoch keeps the old handle from matching the new entry.
  EXPECT_EQ(rebuilt.index, old_handle.index);
  EXPECT_GT(rebuilt.epoch, old_handle.epoch);
  EXPECT_TRUE(textures.is_allocated(cache.get_cache_entry(rebuilt).handle));
}

// No begin_frame runs on the cache between the frames, so the entry is still there when its
// texture is gone. The request itself has to notice this and draw again, or it would return an
// entry without a texture.
TEST_F(CacheTest, AnEntryWhoseTextureWasEvictedMidFrameIsDrawnAgainAtOnce) {
  const RenderTaskCacheKey key = gradient_key({8, 8});
  {
    Frame frame(1);
    request(frame, key);
  }
  textures.evict_unused();  // used in frame 1: kept
  textures.evict_unused();  // not used since: gone
  Frame frame(2);
  const RenderTaskCacheEntryHandle handle = *request(frame, key);
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(textures.is_allocated(cache.get_cache_entry(handle).handle));
}

// The refusal leaves the graph untouched. An entry left behind by a refused key has no texture, so
// begin_frame must prune it.
TEST_F(CacheTest, AnOversizedDrawingIsRefusedAndItsEntryPrunedLater) {
  log::CaptureSink sink;
  {
    Frame frame(1);
    EXPECT_FALSE(request(frame, gradient_key({16001, 2})));
    EXPECT_TRUE(frame.graph.tasks.empty());
    EXPECT_TRUE(frame.graph.cacheable_render_tasks.empty());
  }
  EXPECT_TRUE(
      sink.contains("vexil::render_task", "Attempting to create a render task of size 16001x2"));
  cache.begin_frame(textures);
  EXPECT_EQ(cache.entry_count(), 0u);
}

// One key gives two tasks: task 0 scales the image with its padding and task 1 blits the result.
// Only the blit, the root, goes into the cacheable list, so the kept format is RGBA8 although the
// scaling task targets alpha.
TEST_F(CacheTest, ImagesAreScaledWithPaddingThenBlittedAndTheBlitIsKept) {
  Frame frame(1);
  const ImageCacheKey image{{api::ImageKey{}, api::ImageRendering::Auto, std::nullopt},
                            std::nullopt};
  const RenderTaskCacheKey key{{20, 10}, {image}};
  const geom::DeviceIntSideOffsets padding{0, 4, 2, 0};
  const std::optional<RenderTaskCacheEntryHandle> handle = cache.request_render_task(
      key, textures, frame.gpu_cache, frame.graph, std::nullopt, false,
      [&](RenderTaskGraph& graph) {
        return add_image_tasks(graph, key.size, image, RenderTargetKind::Alpha, padding);
      });
  ASSERT_TRUE(handle);
  ASSERT_EQ(frame.graph.tasks.size(), 2u);
  const auto& scaling = std::get<K::Scaling>(frame.graph.tasks[0].kind.value);
  EXPECT_EQ(scaling.image, image);
  EXPECT_EQ(scaling.padding, padding);
  EXPECT_EQ(frame.graph.tasks[0].target_kind(), RenderTargetKind::Alpha);
  EXPECT_EQ(frame.graph.cacheable_render_tasks, std::vector<RenderTaskId>{RenderTaskId{1}});
  EXPECT_EQ(frame.graph.tasks[1].children[0], RenderTaskId{0});
  // The blit draws colour; no user data was given, so the entry gets zeros.
  const auto* placed = textures.entry(cache.get_cache_entry(*handle).handle);
  EXPECT_EQ(placed->descriptor.format, api::ImageFormat::RGBA8);
  EXPECT_EQ(placed->user_data, (std::array<float, 3>{0, 0, 0}));
}

TEST(RenderTaskCacheDrawings, LineDecorationsAndBorderSegmentsAreOneTaskOfTheKeySize) {
  RenderTaskGraph graph(FrameId{1}, {});
  LineDecorationCacheKey line;
  line.style = api::LineStyle::Wavy;
  line.wavy_line_thickness = 90;
  line.size = {600, 120};
  // The key holds lengths in sixtieths of a layout unit: 90 / 60 = 1.5 for the thickness, 600 / 60
  // = 10 and 120 / 60 = 2 for the size. The 20 × 4 beside it is the target size and takes no part
  // in this.
  const RenderTaskId line_task = *add_line_decoration_task(graph, {20, 4}, line);
  const auto& kind = std::get<K::LineDecoration>(graph[line_task].kind.value);
  EXPECT_EQ(kind.wavy_line_thickness, 1.5f);
  EXPECT_EQ(kind.local_size, (geom::LayoutSize{10, 2}));
  EXPECT_EQ(kind.style, api::LineStyle::Wavy);
  EXPECT_EQ(graph[line_task].clear_mode, TargetClearMode::Transparent);
  EXPECT_EQ(graph[line_task].location.size(), (DeviceIntSize{20, 4}));

  const RenderTaskId border = *add_border_segment_task(graph, {6, 6}, {BorderInstance{}});
  EXPECT_EQ(std::get<K::BorderSegment>(graph[border].kind.value).instances.size(), 1u);
  EXPECT_EQ(graph[border].uv_rect_kind(), UvLayout{UvLayout::Rect{}});
}

// A cache asked through hints gives the same entries, drawings and pruning as one asked by key
// alone, whatever the keys come back at, the sizes they change to and the entries that go.
TEST(RenderTaskCacheHints, MatchThePlainLookupOverRandomFrames) {
  RenderTaskCache plain;
  RenderTaskCache hinted;
  vx_test::FakeTaskTextureCache plain_textures;
  vx_test::FakeTaskTextureCache hinted_textures;
  // A hint is shared by all sizes of its start value, so it can point at an entry of another size,
  // a pruned one or one from before a clear. Both caches get the same requests in the same order,
  // which lets their handles be compared directly.
  std::vector<RenderTaskCacheHint> hints(12);  // one per key apart from its size
  test::XorShift64 rng;
  auto next = [&rng](uint64_t n) { return rng.below(n); };
  for (uint64_t n = 1; n <= 300; ++n) {
    if (next(40) == 0) {
      plain.clear();
      hinted.clear();
    }
    plain.begin_frame(plain_textures);
    hinted.begin_frame(hinted_textures);
    Frame plain_frame(n);
    Frame hinted_frame(n);
    const uint64_t count = next(16);
    for (uint64_t i = 0; i < count; ++i) {
      const size_t k = next(hints.size());
      // Now and then a size too large to draw, so that a request is refused.
      const DeviceIntSize size = next(30) == 0  ? DeviceIntSize{16001, 2}
                                 : next(2) == 0 ? DeviceIntSize{8, 8}
                                                : DeviceIntSize{16, 4};
      const RenderTaskCacheKey key = gradient_key(size, 0.05f * static_cast<float>(k));
      auto draw = [&](RenderTaskGraph& graph) {
        return add_gradient_task(graph, key.size, std::get<GradientCacheKey>(key.kind.value));
      };
      const std::optional<RenderTaskCacheEntryHandle> expected = plain.request_render_task(
          key, plain_textures, plain_frame.gpu_cache, plain_frame.graph, std::nullopt, false, draw);
      const std::optional<RenderTaskCacheEntryHandle> got =
          hinted.request_render_task(key, hinted_textures, hinted_frame.gpu_cache,
                                     hinted_frame.graph, std::nullopt, false, draw, &hints[k]);
      ASSERT_EQ(got, expected) << "frame " << n << ", request " << i;
    }
    // Equal handles would not show a needless redraw; equal task counts do, since a drawing adds
    // its tasks to the graph.
    ASSERT_EQ(hinted_frame.graph.tasks.size(), plain_frame.graph.tasks.size()) << "frame " << n;
    ASSERT_EQ(hinted.entry_count(), plain.entry_count()) << "frame " << n;
    // Entries not asked for in a frame go after the next.
    plain_textures.evict_unused();
    hinted_textures.evict_unused();
  }
}

// Entries pruned at a frame start, or all of them at a clear, free their slots in slot order,
// whatever order the key map holds them in; the slots are then reused last-freed first. A model
// of the slots predicts every handle the cache gives out through random frames.
TEST(RenderTaskCachePruning, FreesSlotsInSlotOrderWhateverTheMapOrder) {
  RenderTaskCache cache;
  vx_test::FakeTaskTextureCache textures;
  test::XorShift64 rng;
  auto next = [&rng](uint64_t n) { return rng.below(n); };
  // The model: each key's handle, each slot's epoch, and the free slots, next to reuse last.
  std::map<size_t, RenderTaskCacheEntryHandle> entries;
  std::vector<uint32_t> epochs;
  std::vector<uint32_t> free_slots;
  // The map is walked in key order, so the slots that go are collected and sorted before they are
  // freed. If keys 5 and 9 hold slots 7 and 2, the walk finds 7 then 2, the sort gives 2 then 7,
  // and 7 ends at the back, where it is reused first.
  auto free_in_slot_order = [&](auto gone) {
    std::vector<uint32_t> freed;
    for (auto it = entries.begin(); it != entries.end();) {
      if (gone(it->second)) {
        freed.push_back(it->second.index);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(freed.begin(), freed.end());
    for (uint32_t index : freed) {
      epochs[index] += 1;
      free_slots.push_back(index);
    }
  };
  size_t reused = 0;
  for (uint64_t n = 1; n <= 200; ++n) {
    if (next(25) == 0) {
      // Emptying the model with the cache also keeps the pass below from looking up handles that
      // the clear made invalid.
      cache.clear();
      free_in_slot_order([](const RenderTaskCacheEntryHandle&) { return true; });
    }
    // Must run before the cache's own begin_frame: get_cache_entry aborts on the handle of a
    // pruned entry, so afterwards the entries that went could no longer be asked about.
    free_in_slot_order([&](const RenderTaskCacheEntryHandle& handle) {
      return !textures.is_allocated(cache.get_cache_entry(handle).handle);
    });
    cache.begin_frame(textures);
    ASSERT_EQ(cache.entry_count(), entries.size()) << "frame " << n;
    Frame frame(n);
    const uint64_t count = next(30);
    for (uint64_t i = 0; i < count; ++i) {
      const size_t k = next(60);
      const RenderTaskCacheKey key = gradient_key({8, 8}, 0.01f * static_cast<float>(k));
      RenderTaskCacheEntryHandle expected;
      if (auto it = entries.find(k); it != entries.end()) {
        expected = it->second;
      } else if (!free_slots.empty()) {
        // The epoch was raised when the slot was freed, so a slot first given out at epoch 1 comes
        // back at epoch 2.
        expected = {free_slots.back(), epochs[free_slots.back()]};
        free_slots.pop_back();
        entries[k] = expected;
        ++reused;
      } else {
        expected = {static_cast<uint32_t>(epochs.size()), 1};
        epochs.push_back(1);
        entries[k] = expected;
      }
      const std::optional<RenderTaskCacheEntryHandle> got = cache.request_render_task(
          key, textures, frame.gpu_cache, frame.graph, std::nullopt, false,
          [&](RenderTaskGraph& graph) {
            return add_gradient_task(graph, key.size, std::get<GradientCacheKey>(key.kind.value));
          });
      ASSERT_EQ(got, std::optional(expected)) << "frame " << n << ", request " << i;
    }
    textures.evict_unused();
  }
  // Without enough reuse the test could pass on fresh slots alone and say nothing about the order
  // of freeing.
  EXPECT_GT(reused, 100u);
}

// The root is a picture at a Fixed place, while the cache needs a Dynamic one that it can move
// into the texture cache, so it aborts. EXPECT_DEATH runs the request in a child process, which
// leaves `cache` unchanged here.
TEST_F(CacheTest, ARootThatIsNotDrawnAnywhereIsABug) {
  Frame frame(1);
  EXPECT_DEATH(
      cache.request_render_task(
          gradient_key({4, 4}), textures, frame.gpu_cache, frame.graph, std::nullopt, false,
          [](RenderTaskGraph& graph) {
            return std::optional<RenderTaskId>{graph.add(*RenderTask::new_picture(
                {RenderTaskLocation::Fixed{{{0, 0}, {4, 4}}}}, {4, 4}, PictureIndex{0}, {0, 0},
                {UvLayout::Rect{}}, kRootSpatialNodeIndex, 1, 0, std::nullopt))};
          }),
      vx_test::exact("BUG: dynamic task was expected"));
}

}  // namespace
}  // namespace vexil
