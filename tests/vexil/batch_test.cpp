#include "vexil/src/batch.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntRect;
using geom::PictureRect;

PictureRect prect(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

BatchKey key(BrushBatchKind kind, BlendMode blend = BlendMode{BlendMode::PremultipliedAlpha{}}) {
  return BatchKey{BatchTextures::no_texture(), BatchKind{BatchKind::Brush{kind}}, blend};
}
const BatchKey kSolid = key({BrushBatchKind::Solid{}});
const BatchKey kBlend = key({BrushBatchKind::Blend{}});
const BatchKey kOpacity = key({BrushBatchKind::Opacity{}});
const BatchKey kLinear = key({BrushBatchKind::LinearGradient{}});

PrimitiveInstanceData inst(int32_t n) { return {{n, 0, 0, 0}}; }

std::vector<int32_t> ids(const DrawBatch& batch) {
  std::vector<int32_t> out;
  for (const PrimitiveInstanceData& i : batch.instances) out.push_back(i.data[0]);
  return out;
}

// Appends one instance numbered `n` and returns the index of the batch it went to.
size_t add(AlphaBatchList& list, const BatchKey& k, PictureRect r, int32_t z, int32_t n,
           BatchFeatures f = {}) {
  list.set_params_and_get_batch(k, f, r, z).push_back(inst(n));
  return *list.current_batch_index;
}

TEST(AlphaBatchListTest, SameZAndKeyShareABatchWithoutRecordingTheRectAgain) {
  AlphaBatchList list(10, false);
  add(list, kSolid, prect(0, 0, 10, 10), 1, 0, BatchFeatures::ANTIALIASING);
  add(list, kSolid, prect(50, 50, 10, 10), 1, 1, BatchFeatures::REPETITION);
  ASSERT_EQ(list.batches.size(), 1u);
  EXPECT_EQ(list.item_rects[0].size(), 1u);
  EXPECT_EQ(ids(list.batches[0]), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(list.batches[0].features, BatchFeatures::ANTIALIASING | BatchFeatures::REPETITION);

  add(list, kSolid, prect(50, 50, 10, 10), 2, 2);
  ASSERT_EQ(list.batches.size(), 1u);
  EXPECT_EQ(list.item_rects[0],
            (std::vector<PictureRect>{prect(0, 0, 10, 10), prect(50, 50, 10, 10)}));
  EXPECT_EQ(list.current_z_id, 2);
}

TEST(AlphaBatchListTest, LookBackStopsAtAnOverlappingBatch) {
  const PictureRect item = prect(100, 100, 50, 50);
  struct Case {
    const char* name;
    uint64_t lookback;
    PictureRect middle;  // the rect of the batch between the match and the item
    size_t expected_batch;
  };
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
  OpaqueBatchList list(1e9f, 2);
  list.set_params_and_get_batch(kSolid, {}, prect(0, 0, 10, 10));
  list.set_params_and_get_batch(kLinear, {}, prect(0, 0, 10, 10));
  list.set_params_and_get_batch(kBlend, {}, prect(0, 0, 10, 10));
  // kLinear is within two batches back despite the overlap; kSolid is three back.
  list.set_params_and_get_batch(kLinear, {}, prect(0, 0, 10, 10));
  EXPECT_EQ(*list.current_batch_index, 1u);
  list.set_params_and_get_batch(kSolid, BatchFeatures::REPETITION, prect(0, 0, 10, 10));
  EXPECT_EQ(*list.current_batch_index, 3u);
  EXPECT_EQ(list.batches[3].features, BatchFeatures::REPETITION);
}

TEST(AlphaBatchBuilderTest, OpaqueKeysGoToTheOpaqueListAndBuildReversesThem) {
  const BatchKey opaque = key({BrushBatchKind::Solid{}}, BlendMode{BlendMode::None{}});
  AlphaBatchBuilder builder({100, 100}, false, 4, RenderTaskId{3}, RenderTaskAddress{3}, 0xffff);
  builder.push_single_instance(opaque, {}, prect(0, 0, 5, 5), 1, inst(0));
  builder.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 2, inst(1));
  builder.push_single_instance(opaque, {}, prect(0, 0, 5, 5), 3, inst(2));
  builder.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 4, inst(3));

  std::vector<AlphaBatchContainer> containers;
  AlphaBatchContainer merged;
  const DeviceIntRect task_rect{{10, 10}, {100, 100}};
  const DeviceIntRect scissor{{20, 20}, {30, 30}};
  std::move(builder).build(containers, merged, task_rect, scissor);

  EXPECT_TRUE(merged.is_empty());
  ASSERT_EQ(containers.size(), 1u);
  const AlphaBatchContainer& c = containers[0];
  ASSERT_EQ(c.opaque_batches.size(), 1u);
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

  AlphaBatchBuilder second = builder();
  second.push_single_instance(opaque_b, {}, prect(0, 0, 5, 5), 1, inst(10));
  second.push_single_instance(opaque_c, {}, prect(0, 0, 5, 5), 2, inst(11));
  second.push_single_instance(kLinear, BatchFeatures::ANTIALIASING, prect(0, 0, 5, 5), 3, inst(12));
  second.push_single_instance(kSolid, {}, prect(0, 0, 5, 5), 4, inst(13));

  std::vector<AlphaBatchContainer> containers;
  AlphaBatchContainer merged;
  std::move(first).build(containers, merged, {{0, 0}, {50, 50}}, std::nullopt);
  std::move(second).build(containers, merged, {{100, 0}, {50, 20}}, std::nullopt);

  EXPECT_TRUE(containers.empty());
  EXPECT_EQ(merged.task_rect, (DeviceIntRect{{0, 0}, {150, 50}}));
  EXPECT_EQ(merged.task_scissor_rect, std::nullopt);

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
  EXPECT_EQ(merged.alpha_batches[1].features, BatchFeatures::ANTIALIASING);
  EXPECT_EQ(merged.alpha_batches[2].key, kSolid);
  EXPECT_EQ(ids(merged.alpha_batches[2]), (std::vector<int32_t>{13}));
}

}  // namespace
}  // namespace vexil
