/*
 * Checks that adding one memory report to another sums each counter into its counterpart, and that
 * `counters()` lists them in a fixed order without repeats. Reports are mostly filled and read
 * through the pointers it returns.
 */
#include "vx_malloc_size_of/memory_report.h"

#include <gtest/gtest.h>

#include <set>

namespace vexil {
namespace {

TEST(InterningMemoryReport, AddAssignAddsEveryCounterIndependently) {
  InterningMemoryReport ones;
  for (size_t* c : ones.counters()) *c = 1;
  InterningMemoryReport sum;
  sum.add_assign(ones);
  for (size_t* c : sum.counters()) EXPECT_EQ(*c, 1u);

  // The first data-store counter is its own counter, not the last interner's.
  InterningMemoryReport one_store;
  one_store.data_stores.clips = 5;
  sum.add_assign(one_store);
  auto counters = sum.counters();
  EXPECT_EQ(*counters[12], 1u);
  // 1 from `ones` plus 5 from `one_store`; the neighbour at 12 stays at 1.
  EXPECT_EQ(*counters[13], 6u);
  EXPECT_EQ(counters[13], &sum.data_stores.clips);
}

TEST(MemoryReport, CountersAreDistinctWithTheInterningPartAt10To35) {
  MemoryReport report;
  auto counters = report.counters();
  // A set drops duplicates, so equal sizes mean no counter is listed twice.
  EXPECT_EQ(std::set<size_t*>(counters.begin(), counters.end()).size(), counters.size());
  EXPECT_EQ(counters[5], &report.fonts);
  EXPECT_EQ(counters[6], &report.images);
  EXPECT_EQ(counters[10], &report.interning.interners.clips);
  EXPECT_EQ(counters[35], &report.interning.data_stores.backdrops);
}

TEST(MemoryReport, AddAssignAddsEveryCounter) {
  MemoryReport a;
  MemoryReport b;
  size_t n = 0;
  // Distinct values expose a mix-up between counters: the third must end at 1003.
  for (size_t* c : a.counters()) *c = ++n;
  for (size_t* c : b.counters()) *c = 1000;
  b += a;
  n = 0;
  for (size_t* c : b.counters()) EXPECT_EQ(*c, 1000 + ++n);
}

}  // namespace
}  // namespace vexil
