/*
 * Checks how items are gathered into draw batches: which batch an item joins, when overlap forces
 * a new one, and how finished builders are merged. Most tests push numbered instances with chosen
 * keys, rects and z ids, then compare batch indices and the numbers found in each batch. The later
 * part generates random rects and compares the overlap index with a direct test of every rect. The
 * last test runs the alpha list beside a plain model of its rule, item by item, and expects the
 * same batches from both.
 */
#include "vexil/src/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntRect;
using geom::PictureRect;

PictureRect prect(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

// No textures are set, so keys made here match exactly when brush and blend mode do. Items with
// the default blend mode go to the alpha list; tests pass BlendMode::None for the opaque one.
BatchKey key(BrushBatchKind kind, BlendMode blend = BlendMode{BlendMode::PremultipliedAlpha{}}) {
  return BatchKey{BatchTextures::no_texture(), BatchKind{BatchKind::Brush{kind}}, blend};
}
const BatchKey kSolid = key({BrushBatchKind::Solid{}});
const BatchKey kBlend = key({BrushBatchKind::Blend{}});
const BatchKey kOpacity = key({BrushBatchKind::Opacity{}});
const BatchKey kLinear = key({BrushBatchKind::LinearGradient{}});

// The number goes into the first data word, where `ids` reads it back, so a test can tell which
// instances a batch holds and in what order.
PrimitiveInstanceData inst(int32_t n) { return {{n, 0, 0, 0}}; }

std::vector<int32_t> ids(const DrawBatch& batch) {
  std::vector<int32_t> out;
  for (const PrimitiveInstanceData& i : batch.instances) out.push_back(i.data[0]);
  return out;
}

// Appends one instance numbered `n` and returns the index of the batch it went to.
size_t add(AlphaBatchList& list, const BatchKey& k, PictureRect r, int32_t z, int32_t n,
           BatchFeatures f = {}) {
  // This call picks or starts the batch and records it as current, so the index has to be read
  // afterwards.
  list.set_params_and_get_batch(k, f, r, z).push_back(inst(n));
  return *list.current_batch_index;
}

TEST(AlphaBatchListTest, SameZAndKeyShareABatchWithoutRecordingTheRectAgain) {
  AlphaBatchList list(10, false);
  add(list, kSolid, prect(0, 0, 10, 10), 1, 0, BatchFeatures::ANTIALIASING);
  // With the z id of the item before, this one goes straight into the current batch. Its rect
  // isn't stored, but its features are still merged in.
  add(list, kSolid, prect(50, 50, 10, 10), 1, 1, BatchFeatures::REPETITION);
  ASSERT_EQ(list.batches.size(), 1u);
  EXPECT_EQ(list.item_rects[0].size(), 1u);
  EXPECT_EQ(ids(list.batches[0]), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(list.batches[0].features, BatchFeatures::ANTIALIASING | BatchFeatures::REPETITION);

  // A new z id sends the item through the search. It finds batch 0 again, but this time its rect
  // is recorded.
  add(list, kSolid, prect(50, 50, 10, 10), 2, 2);
  ASSERT_EQ(list.batches.size(), 1u);
  EXPECT_EQ(list.item_rects[0],
            (std::vector<PictureRect>{prect(0, 0, 10, 10), prect(50, 50, 10, 10)}));
  EXPECT_EQ(list.current_z_id, 2);
}

TEST(AlphaBatchListTest, LookBackStopsAtAnOverlappingBatch) {
  // The item covers 100 to 150 on both axes. Its match is batch 0, so it has to get past the
  // middle rect in batch 1 and the far-off rect in batch 2.
  const PictureRect item = prect(100, 100, 50, 50);
  struct Case {
    const char* name;
    uint64_t lookback;
    PictureRect middle;  // the rect of the batch between the match and the item
    size_t expected_batch;
  };
  // A middle rect at (140, 140) shares a 10 × 10 corner with the item and blocks the way, so new
  // batch 3 starts. Rects that only touch at x = 150, y = 150 or x = 100 don't count as
  // overlapping. A look-back of 2 sees batches 2 and 1 and doesn't reach 0.
  const Case cases[] = {
      {"no overlap", 3, prect(0, 0, 10, 10), 0},
      {"middle overlaps", 3, prect(140, 140, 20, 20), 3},
      {"touching right edge", 3, prect(150, 100, 20, 50), 0},
      {"touching bottom edge", 3, prect(100, 150, 50, 20), 0},
      {"touching left edge", 3, prect(80, 100, 20, 50), 0},
      {"look-back too short", 2, prect(0, 0, 10, 10), 3},
  };
  for (const Case& c : cases) {
    AlphaBatchList list(c.lookback, false);
    add(list, kSolid, prect(0, 200, 10, 10), 1, 0);
    add(list, kBlend, c.middle, 2, 1);
    add(list, kOpacity, prect(300, 300, 10, 10), 3, 2);
    EXPECT_EQ(add(list, kSolid, item, 4, 3), c.expected_batch) << c.name;
  }
}

// Other items may join a compatible batch that they overlap. For this blend mode overlap rules out
// the join, even when the keys match.
TEST(AlphaBatchListTest, BackgroundColorTextNeverJoinsABatchItOverlaps) {
  const BatchKey text{BatchTextures::no_texture(), BatchKind::text_run(GlyphFormat::Subpixel),
                      BlendMode{BlendMode::SubpixelWithBgColor{}}};
  {
    AlphaBatchList list(10, false);
    add(list, text, prect(0, 0, 100, 20), 1, 0);
    // Overlapping and compatible: a new batch.
    EXPECT_EQ(add(list, text, prect(50, 10, 100, 20), 2, 1), 1u);
    // Clear of the newest batch and compatible with it.
    EXPECT_EQ(add(list, text, prect(0, 100, 100, 20), 3, 2), 1u);
  }
  {
    AlphaBatchList list(10, false);
    add(list, text, prect(0, 0, 100, 20), 1, 0);
    add(list, kSolid, prect(0, 50, 100, 20), 2, 1);
    // Clear of both: joins the first text batch past the solid one.
    EXPECT_EQ(add(list, text, prect(0, 100, 100, 20), 3, 2), 0u);
    // Overlaps the newer, incompatible solid batch: the search stops there.
    EXPECT_EQ(add(list, text, prect(0, 60, 10, 10), 4, 3), 2u);
  }
}

TEST(AlphaBatchListTest, IsolatedAdvancedBlendsStartNewBatches) {
  const BatchKey multiply =
      key({BrushBatchKind::Blend{}}, BlendMode{BlendMode::Advanced{api::MixBlendMode::Multiply}});
  // Without isolation the equal keys all merge into one batch. With it, z ids 1, 2 and 3 each
  // start a batch, and the fourth item, again with z id 3, stays in the current one, which makes
  // 3.
  for (bool isolate : {false, true}) {
    AlphaBatchList list(10, isolate);
    add(list, multiply, prect(0, 0, 10, 10), 1, 0);
    add(list, multiply, prect(20, 0, 10, 10), 2, 1);
    add(list, multiply, prect(40, 0, 10, 10), 3, 2);
    // Further pieces of the same primitive still share its batch.
    add(list, multiply, prect(40, 20, 10, 10), 3, 3);
    EXPECT_EQ(list.batches.size(), isolate ? 3u : 1u) << isolate;
    EXPECT_EQ(ids(list.batches.back()).back(), 3);
  }
}

TEST(OpaqueBatchListTest, LargeItemsOnlyTryTheNewestBatch) {
  // 100 × 100 screen: items above 2500 square pixels are large.
  struct Case {
    const char* name;
    PictureRect rect;
    size_t expected_batch;
  };
  // 50 × 50 is exactly 2500, not above the threshold, so that item looks past the linear batch and
  // joins batch 0. 50 × 51 is 2550, so it tries just the newest batch, finds it incompatible and
  // starts batch 2.
  const Case cases[] = {
      {"small merges back", prect(0, 0, 50, 50), 0},
      {"large starts a batch", prect(0, 0, 50, 51), 2},
  };
  for (const Case& c : cases) {
    AlphaBatchBuilder builder({100, 100}, false, 10, RenderTaskId{0}, {}, 0xffff);
    OpaqueBatchList& list = builder.opaque_batch_list;
    EXPECT_EQ(list.pixel_area_threshold, 2500.0f);
    list.set_params_and_get_batch(kSolid, {}, prect(0, 0, 1, 1));
    list.set_params_and_get_batch(kLinear, {}, prect(0, 0, 1, 1));
    list.set_params_and_get_batch(kSolid, {}, c.rect);
    EXPECT_EQ(*list.current_batch_index, c.expected_batch) << c.name;
  }
}

TEST(OpaqueBatchListTest, MergesWithoutOverlapTestsWithinTheLookBack) {
  // The huge threshold keeps the size rule out of this test; the look-back is 2.
  OpaqueBatchList list(1e9f, 2);
  list.set_params_and_get_batch(kSolid, {}, prect(0, 0, 10, 10));
  list.set_params_and_get_batch(kLinear, {}, prect(0, 0, 10, 10));
  list.set_params_and_get_batch(kBlend, {}, prect(0, 0, 10, 10));
  // kLinear is within two batches back despite the overlap; kSolid is three back.
  list.set_params_and_get_batch(kLinear, {}, prect(0, 0, 10, 10));
  EXPECT_EQ(*list.current_batch_index, 1u);
  // The merge above left batch 1 where it was. The look-back counts positions in the list, so it
  // still covers batches 2 and 1, and this item starts batch 3.
  list.set_params_and_get_batch(kSolid, BatchFeatures::REPETITION, prect(0, 0, 10, 10));
  EXPECT_EQ(*list.current_batch_index, 3u);
  EXPECT_EQ(list.batches[3].features, BatchFeatures::REPETITION);
}

TEST(AlphaBatchBuilderTest, OpaqueKeysGoToTheOpaqueListAndBuildReversesThem) {
  const BatchKey opaque = key({BrushBatchKind::Solid{}}, BlendMode{BlendMode::None{}});
  AlphaBatchBuilder builder({100, 100}, false, 4, RenderTaskId{3}, RenderTaskAddress{3}, 0xffff);
  // Opaque and alpha items alternate, yet items 0 and 2 meet in one opaque batch, because the
  // alpha item between them lives in the other list.
  builder.push_single_instance(opaque, {}, prect(0, 0, 5, 5), 1, inst(0));
  builder.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 2, inst(1));
  builder.push_single_instance(opaque, {}, prect(0, 0, 5, 5), 3, inst(2));
  builder.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 4, inst(3));

  std::vector<AlphaBatchContainer> containers;
  AlphaBatchContainer merged;
  const DeviceIntRect task_rect{{10, 10}, {100, 100}};
  const DeviceIntRect scissor{{20, 20}, {30, 30}};
  // `build` is called on an rvalue and uses up the builder. With a scissor rect the result goes to
  // a container of its own; without one, as in the next test, it is folded into `merged`.
  std::move(builder).build(containers, merged, task_rect, scissor);

  EXPECT_TRUE(merged.is_empty());
  ASSERT_EQ(containers.size(), 1u);
  const AlphaBatchContainer& c = containers[0];
  ASSERT_EQ(c.opaque_batches.size(), 1u);
  // Opaque instances come out last pushed first, while alpha ones keep their push order, which
  // blending depends on.
  EXPECT_EQ(ids(c.opaque_batches[0]), (std::vector<int32_t>{2, 0}));
  ASSERT_EQ(c.alpha_batches.size(), 1u);
  EXPECT_EQ(ids(c.alpha_batches[0]), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(c.task_scissor_rect, scissor);
  EXPECT_EQ(c.task_rect, task_rect);
}

TEST(AlphaBatchBuilderTest, MergingKeepsPaintersOrderAcrossBuilders) {
  const BatchKey opaque_a = key({BrushBatchKind::Solid{}}, BlendMode{BlendMode::None{}});
  const BatchKey opaque_b = key({BrushBatchKind::Opacity{}}, BlendMode{BlendMode::None{}});
  const BatchKey opaque_c = key({BrushBatchKind::Blend{}}, BlendMode{BlendMode::None{}});
  // A look-back of 0 gives every item with a new z id a batch of its own.
  auto builder = [] {
    return AlphaBatchBuilder({100, 100}, false, 0, RenderTaskId{0}, RenderTaskAddress{0}, 0xffff);
  };

  AlphaBatchBuilder first = builder();
  first.push_single_instance(opaque_a, {}, prect(0, 0, 5, 5), 1, inst(0));
  first.push_single_instance(opaque_b, {}, prect(0, 0, 5, 5), 2, inst(1));
  first.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 3, inst(2));
  first.push_single_instance(kLinear, {}, prect(0, 0, 5, 5), 4, inst(3));

  // Instance numbers from 10 up mark the second builder's items in the merged batches.
  AlphaBatchBuilder second = builder();
  second.push_single_instance(opaque_b, {}, prect(0, 0, 5, 5), 1, inst(10));
  second.push_single_instance(opaque_c, {}, prect(0, 0, 5, 5), 2, inst(11));
  second.push_single_instance(kLinear, BatchFeatures::ANTIALIASING, prect(0, 0, 5, 5), 3, inst(12));
  second.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 4, inst(13));

  std::vector<AlphaBatchContainer> containers;
  AlphaBatchContainer merged;
  // The builders must be built in painting order, since the second one's alpha items are merged in
  // as lying above the first one's.
  std::move(first).build(containers, merged, {{0, 0}, {50, 50}}, std::nullopt);
  std::move(second).build(containers, merged, {{100, 0}, {50, 20}}, std::nullopt);

  EXPECT_TRUE(containers.empty());
  // The union of both task rects: x runs from 0 to 150 and y from 0 to 50.
  EXPECT_EQ(merged.task_rect, (DeviceIntRect{{0, 0}, {150, 50}}));
  EXPECT_EQ(merged.task_scissor_rect, std::nullopt);

  // The second builder's opaque_b batch joins the first's, and opaque_c finds no match and is
  // appended, so 2 + 2 batches become 3.
  ASSERT_EQ(merged.opaque_batches.size(), 3u);
  EXPECT_EQ(ids(merged.opaque_batches[0]), (std::vector<int32_t>{0}));
  EXPECT_EQ(ids(merged.opaque_batches[1]), (std::vector<int32_t>{1, 10}));
  EXPECT_EQ(ids(merged.opaque_batches[2]), (std::vector<int32_t>{11}));

  // The second builder's linear batch joins the first's; its solid batch may not go back
  // before it, so it is appended.
  ASSERT_EQ(merged.alpha_batches.size(), 3u);
  EXPECT_EQ(merged.alpha_batches[0].key, kSolid);
  EXPECT_EQ(ids(merged.alpha_batches[0]), (std::vector<int32_t>{2}));
  EXPECT_EQ(ids(merged.alpha_batches[1]), (std::vector<int32_t>{3, 12}));
  // The flag came with item 12 alone, so merging has to carry features over to the joined batch.
  EXPECT_EQ(merged.alpha_batches[1].features, BatchFeatures::ANTIALIASING);
  EXPECT_EQ(merged.alpha_batches[2].key, kSolid);
  EXPECT_EQ(ids(merged.alpha_batches[2]), (std::vector<int32_t>{13}));
}

// Random rects for the overlap tests: on a grid of 16 px most of the time, so that edges often
// touch exactly and land on cell borders, with now and then an empty, inverted, huge, infinite
// or NaN one.
class RectSource {
 public:
  explicit RectSource(uint32_t seed) : rng_(seed) {}

  // A new mix: how far rects spread and how large they get.
  void reshape() {
    // Spread and size are drawn independently, so some mixes crowd large rects together and others
    // scatter tiny ones far apart.
    constexpr float kSpreads[] = {256, 2048, 20000, 300000};
    constexpr float kSizes[] = {8, 64, 300, 5000, 70000};
    spread_ = kSpreads[below(4)];
    size_ = kSizes[below(5)];
  }

  PictureRect next() {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Seven values in 64, about one rect in nine, pick an odd shape.
    switch (below(64)) {
      case 0: return prect(coord(), coord(), 0, extent());
      case 1: return prect(coord(), coord(), -extent(), extent());
      // 3e9 doesn't fit in an int32_t, so this tries edges that can't be converted to one
      // directly.
      case 2: return prect(coord(), coord(), 3e9f, 3e9f);
      // The right edge is -inf + inf, which is NaN, though neither the origin nor the width is.
      case 3: return prect(-kInf, coord(), kInf, extent());
      case 4: return prect(coord(), coord(), kInf, kInf);
      case 5: return prect(std::nanf(""), coord(), extent(), extent());
      case 6: return prect(coord(), coord(), extent(), std::nanf(""));
      default: break;
    }
    return prect(coord(), coord(), extent(), extent());
  }

  // The distribution's bounds are inclusive, hence n - 1. n must be at least 1, as 0 would wrap
  // round to the full 32-bit range.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

 private:
  float coord() {
    // One fifth of the range is negative. Three values in four then snap to the grid: 37 / 16 is
    // about 2.3, which rounds to 2 and gives 32.
    const float v = std::uniform_real_distribution<float>(-spread_ / 4, spread_)(rng_);
    return below(4) == 0 ? v : std::round(v / 16) * 16;
  }
  float extent() {
    // With a size of 8, a snapped value such as 7 becomes 0, because 7 / 16 is below one half, so
    // that mix is full of empty rects.
    const float v = std::uniform_real_distribution<float>(0, size_)(rng_);
    return below(4) == 0 ? v : std::round(v / 16) * 16;
  }

  // The seed fixes the raw numbers, but the standard leaves the distributions' algorithms to each
  // library, so a failing set or frame number can mean other rects on another platform.
  std::mt19937 rng_;
  float spread_ = 2048;
  float size_ = 64;
};

TEST(ItemRectIndexTest, AnswersAsTestingEveryRect) {
  RectSource source(7);
  for (int set = 0; set < 300; ++set) {
    source.reshape();
    ItemRectIndex index;
    std::vector<PictureRect> rects;
    // One set in ten has up to 3000 rects and the others up to 200, so the index is tested both
    // small and large.
    const uint32_t count = 1 + source.below(set % 10 == 0 ? 3000 : 200);
    for (uint32_t i = 0; i < count; ++i) {
      rects.push_back(source.next());
      index.add(rects.back());
      // Queries run after the 1st, 9th and 17th rect and so on, and after the last, so the index
      // is also tested while it grows.
      if (i % 8 != 0 && i + 1 != count) continue;
      for (int q = 0; q < 20; ++q) {
        const PictureRect query = source.next();
        // The reference tests each rect added so far, odd shapes included, so the index has to
        // agree with `intersects` on empty and NaN rects too.
        const bool expected = std::any_of(
            rects.begin(), rects.end(), [&](const PictureRect& r) { return r.intersects(query); });
        ASSERT_EQ(index.intersects_any(query), expected)
            << "set " << set << ", " << rects.size() << " rects, query " << query.origin.x << ","
            << query.origin.y << " " << query.size.width << "x" << query.size.height;
      }
    }
    EXPECT_EQ(index.size(), rects.size());
  }
}

// The plain scan the alpha list's rule describes, over every rect of every batch.
struct PlainAlphaList {
  struct Batch {
    BatchKey key;
    std::vector<int32_t> ids;
    BatchFeatures features;
    std::vector<PictureRect> rects;
  };
  // The random-frame test initialises these members by position, so adding or reordering one
  // changes what its values set.
  std::vector<Batch> batches;
  std::optional<size_t> current;
  int32_t current_z = INT32_MAX;
  uint64_t lookback;
  bool isolate;

  static bool overlaps(const Batch& b, const PictureRect& r) {
    return std::any_of(b.rects.begin(), b.rects.end(),
                       [&](const PictureRect& x) { return x.intersects(r); });
  }

  size_t add(const BatchKey& key, BatchFeatures f, const PictureRect& r, int32_t z, int32_t id) {
    // A further piece of the current primitive skips the search. Its rect isn't recorded, so later
    // overlap tests don't see it, and the alpha list has to behave the same way.
    if (z == current_z && current && batches[*current].key.is_compatible_with(key)) {
      batches[*current].ids.push_back(id);
      batches[*current].features |= f;
      return *current;
    }
    std::optional<size_t> selected;
    const bool bg = key.blend_mode.is<BlendMode::SubpixelWithBgColor>();
    if (!(key.blend_mode.is<BlendMode::Advanced>() && isolate)) {
      // Walks back from the newest batch over at most `lookback` batches. An item may pass a batch
      // only when it doesn't overlap it, since drawing it earlier would otherwise change what ends
      // up on top.
      for (size_t n = 0; n < std::min<uint64_t>(lookback, batches.size()); ++n) {
        const size_t i = batches.size() - 1 - n;
        const bool compatible = batches[i].key.is_compatible_with(key);
        // For this blend mode overlap ends the search before compatibility counts. Other items
        // take a compatible batch first, because an appended instance is still drawn after the
        // ones it overlaps there.
        if (bg && overlaps(batches[i], r)) break;
        if (compatible) {
          selected = i;
          break;
        }
        if (!bg && overlaps(batches[i], r)) break;
      }
    }
    if (!selected) {
      selected = batches.size();
      batches.push_back({key, {}, {}, {}});
    }
    current = selected;
    current_z = z;
    // The reference is taken after push_back, which may move the batches in memory.
    Batch& b = batches[*selected];
    b.rects.push_back(r);
    b.ids.push_back(id);
    b.features |= f;
    return *selected;
  }
};

TEST(AlphaBatchListTest, IndexedOverlapTestMakesThePlainScansBatchesOnRandomFrames) {
  const BatchKey text{BatchTextures::no_texture(), BatchKind::text_run(GlyphFormat::Subpixel),
                      BlendMode{BlendMode::SubpixelWithBgColor{}}};
  const BatchKey multiply =
      key({BrushBatchKind::Blend{}}, BlendMode{BlendMode::Advanced{api::MixBlendMode::Multiply}});
  // The order matters: a frame uses the first `kinds` entries, so text needs at least 5 kinds and
  // multiply 6, which only every third frame can have.
  const BatchKey keys[] = {kSolid, kLinear, kBlend, kOpacity, text, multiply};
  constexpr uint64_t kLookbacks[] = {1, 3, 10, 40};
  const BatchFeatures features[] = {{}, BatchFeatures::ANTIALIASING, BatchFeatures::REPETITION};
  RectSource source(11);
  size_t indexed_batches = 0;
  for (int frame = 0; frame < 3000; ++frame) {
    source.reshape();
    const uint64_t lookback = kLookbacks[source.below(4)];
    const bool isolate = source.below(2) == 0;
    // Few kinds in most frames, so that batches grow long enough to be indexed.
    const uint32_t kinds = 1 + source.below(frame % 3 == 0 ? 6 : 2);
    AlphaBatchList list(lookback, isolate);
    PlainAlphaList plain{{}, std::nullopt, INT32_MAX, lookback, isolate};
    const uint32_t items = 1 + source.below(frame % 20 == 0 ? 1500 : 150);
    int32_t z = 0;
    for (uint32_t n = 0; n < items; ++n) {
      // Now and then a further piece of the primitive before.
      if (source.below(5) != 0) ++z;
      const BatchKey& k = keys[source.below(kinds)];
      const BatchFeatures f = features[source.below(3)];
      const PictureRect r = source.next();
      list.set_params_and_get_batch(k, f, r, z).push_back(inst(static_cast<int32_t>(n)));
      const size_t expected = plain.add(k, f, r, z, static_cast<int32_t>(n));
      // Stops at the first difference, since one wrong choice can change the batches of the items
      // after it.
      ASSERT_EQ(*list.current_batch_index, expected) << "frame " << frame << ", item " << n;
    }
    ASSERT_EQ(list.batches.size(), plain.batches.size()) << "frame " << frame;
    // Equal batch indices aren't enough: keys, instance order and merged features have to match as
    // well.
    for (size_t b = 0; b < plain.batches.size(); ++b) {
      EXPECT_EQ(list.batches[b].key, plain.batches[b].key) << "frame " << frame;
      EXPECT_EQ(ids(list.batches[b]), plain.batches[b].ids) << "frame " << frame;
      EXPECT_EQ(list.batches[b].features, plain.batches[b].features) << "frame " << frame;
      if (list.item_rect_index[b].size() > ItemRectIndex::kLinearLimit) ++indexed_batches;
    }
  }
  // The frames reached the index, not only the short scans.
  EXPECT_GT(indexed_batches, 1000u);
}

}  // namespace
}  // namespace vexil
