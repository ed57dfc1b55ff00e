/*
 * Checks the GPU cache blocks that a filter data template writes. A helper runs one cache frame
 * around a single template update and returns the uploaded blocks; a second helper flattens 64
 * blocks of four floats into a 256-entry table. The tests compare those tables, the compact blocks
 * of analytic channels and the order of channels with worked values.
 */
#include "vexil/src/filterdata.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "vexil/src/profiler.h"

namespace vexil {
namespace {

using C = SFilterDataComponent;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

// The blocks that one template update uploads in frame 1 of a fresh cache.
std::vector<GpuBlockData> blocks_of(const SFilterData& data) {
  GpuCache cache;
  cache.prepare_for_frames();
  // The update has to fall between the beginning and end of a frame, and the blocks are collected
  // after the end.
  cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  SFilterDataTemplate t = SFilterDataTemplate::from(SFilterDataKey{data});
  t.update(cache);
  GpuCacheProfileCounters counters;
  cache.end_frame(counters);
  return cache.extract_updates().blocks;
}

// The 256 entries of a tabulated channel's table, from its 64 blocks.
std::array<float, 256> table_of(const std::vector<GpuBlockData>& blocks) {
  std::array<float, 256> table{};
  EXPECT_EQ(blocks.size(), 64u);
  // Entry e sits in block e / 4 at component e % 4, so entry 51 is block 12, component 3. The
  // second bound avoids reading past a short list once the size check has failed.
  for (size_t e = 0; e < 256 && e / 4 < blocks.size(); ++e) table[e] = blocks[e / 4].data[e % 4];
  return table;
}

TEST(FilterDataTest, TablesInterpolateAndDiscreteTablesStep) {
  const std::array<float, 256> ramp = table_of(blocks_of({{C::Table{{0, 1}}}, {}, {}, {}}));
  for (size_t e = 0; e < 256; ++e) EXPECT_FLOAT_EQ(ramp[e], static_cast<float>(e) / 255.0f) << e;
  EXPECT_EQ(ramp[255], 1.0f);

  // floor(2e / 255) is 0 up to e = 127.
  const std::array<float, 256> step = table_of(blocks_of({{}, {C::Discrete{{0, 1}}}, {}, {}}));
  // Entry 127 gives floor(254 / 255) = 0 and entry 128 gives floor(256 / 255) = 1. Entry 255 gives
  // 2, past the two values, and still has to yield the last one.
  for (size_t e = 0; e < 256; ++e) EXPECT_EQ(step[e], e <= 127 ? 0.0f : 1.0f) << e;

  // Three table values: entry 51 (c = 0.2) lies 40 % of the way from 10 to 20.
  const std::array<float, 256> three = table_of(blocks_of({{}, {}, {C::Table{{10, 20, 40}}}, {}}));
  EXPECT_FLOAT_EQ(three[51], 14.0f);
  EXPECT_NEAR(three[191], 29.960784f, 1e-4f);  // 20 + (2 · 191 / 255 − 1) · 20
  EXPECT_EQ(three[255], 40.0f);
}

// With one value there is no neighbour to interpolate towards, so both kinds give a constant.
TEST(FilterDataTest, ASingleValueFillsTheWholeTable) {
  for (const C& c : {C{C::Table{{0.5f}}}, C{C::Discrete{{0.5f}}}}) {
    const std::array<float, 256> table = table_of(blocks_of({{}, {}, {}, c}));
    for (float v : table) EXPECT_EQ(v, 0.5f);
  }
}

TEST(FilterDataTest, IdentityChannelsWriteNothingAndAnalyticOnesOneBlockEach) {
  const std::vector<GpuBlockData> blocks = blocks_of(
      {{C::Identity{}}, {C::Linear{2, 0.5f}}, {C::Identity{}}, {C::Gamma{1, 2.2f, 0.1f}}});
  // Unused components of an analytic block are zero: Linear fills two of the four and Gamma three.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data, (std::array<float, 4>{2, 0.5f, 0, 0}));
  EXPECT_EQ(blocks[1].data, (std::array<float, 4>{1, 2.2f, 0.1f, 0}));

  // Tabulated channels take 64 blocks each, in channel order.
  const std::vector<GpuBlockData> mixed =
      blocks_of({{C::Table{{1}}}, {C::Linear{3, 0}}, {C::Discrete{{2}}}, {}});
  // 64 for the red table, 1 for green, 64 for blue and none for the identity alpha, so blue starts
  // at block 65.
  ASSERT_EQ(mixed.size(), 129u);
  EXPECT_EQ(mixed[0].data[0], 1.0f);
  EXPECT_EQ(mixed[64].data[0], 3.0f);
  EXPECT_EQ(mixed[65].data[0], 2.0f);
}

TEST(FilterDataTest, ASecondUpdateInTheSameFrameWritesNothing) {
  GpuCache cache;
  cache.prepare_for_frames();
  cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  SFilterDataTemplate t =
      SFilterDataTemplate::from(SFilterDataKey{{{C::Linear{1, 0}}, {}, {}, {}}});
  t.update(cache);
  // The blocks requested by the first call are still valid, so this call finds nothing to write.
  t.update(cache);
  GpuCacheProfileCounters counters;
  cache.end_frame(counters);
  EXPECT_EQ(cache.extract_updates().blocks.size(), 1u);
}

TEST(FilterDataDeathTest, IdentityFiltersAndEmptyTablesAreNeverWritten) {
  // Runs each death statement in a freshly started process instead of continuing from a fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(blocks_of({}), vx_test::exact("assertion failed: !self.is_identity()"));
  EXPECT_DEATH(blocks_of({{C::Table{{}}}, {}, {}, {}}),
               vx_test::exact("assertion failed: values.len() > 0"));
}

}  // namespace
}  // namespace vexil
