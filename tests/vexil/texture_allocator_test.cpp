#include "vexil/src/texture_allocator.h"

#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntRect;
using geom::DeviceIntSize;

}  // namespace

void PrintTo(const ArrayAllocation& a, std::ostream* os) {
  *os << "layer " << a.layer << " (" << a.origin.x << ", " << a.origin.y << ")";
}

void PrintTo(const FreeRectSlice& f, std::ostream* os) {
  *os << "layer " << f.layer << " (" << f.rect.origin.x << ", " << f.rect.origin.y << ", "
      << f.rect.width() << ", " << f.rect.height() << ")";
}

namespace {

DeviceIntRect rect(int32_t x, int32_t y, int32_t w, int32_t h) { return {{x, y}, {w, h}}; }

std::vector<FreeRectSlice> all_free(const ArrayAllocationTracker& tracker) {
  std::vector<FreeRectSlice> out;
  for (const auto& bin : tracker.bins()) out.insert(out.end(), bin.begin(), bin.end());
  return out;
}

TEST(FreeRectBinTest, BinsBySmallerSide) {
  struct Case {
    DeviceIntSize size;
    uint32_t bin;
  };
  const Case cases[] = {
      {{1, 1}, 0},   {{15, 100}, 0},  {{16, 16}, 1},  {{31, 500}, 1},
      {{32, 32}, 2}, {{2048, 32}, 2}, {{100, 16}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(free_rect_bin(c.size), c.bin) << c.size.width << "x" << c.size.height;
  }
}

TEST(FreeRectBinTest, SizeWithoutAreaIsFatal) {
  EXPECT_DEATH(free_rect_bin({0, 10}), vx_test::exact("Unable to find a bin!"));
  EXPECT_DEATH(free_rect_bin({10, -1}), vx_test::exact("Unable to find a bin!"));
}

TEST(SplitGuillotineTest, LeavesTheLargerPieceWhole) {
  struct Case {
    DeviceIntRect free;
    DeviceIntSize request;
    // Right piece first, then bottom; each only when it has area.
    std::vector<DeviceIntRect> pieces;
  };
  const Case cases[] = {
      // dh × w equals dw × h: the bottom piece takes the full width.
      {rect(0, 0, 2048, 2048), {100, 100}, {rect(100, 0, 1948, 100), rect(0, 100, 2048, 1948)}},
      // dh × w = 15000 ≥ dw × h = 5000: bottom spans the width.
      {rect(0, 0, 200, 200), {100, 50}, {rect(100, 0, 100, 50), rect(0, 50, 200, 150)}},
      // dh × w = 5000 < dw × h = 15000: right spans the height.
      {rect(0, 0, 200, 200), {50, 100}, {rect(50, 0, 150, 200), rect(0, 100, 50, 100)}},
      // Offsets carry through.
      {rect(10, 20, 200, 200), {50, 100}, {rect(60, 20, 150, 200), rect(10, 120, 50, 100)}},
      // Exact width: only the bottom; exact height: only the right; exact fit: nothing.
      {rect(0, 0, 64, 64), {64, 10}, {rect(0, 10, 64, 54)}},
      {rect(0, 0, 64, 64), {10, 64}, {rect(10, 0, 54, 64)}},
      {rect(0, 0, 64, 64), {64, 64}, {}},
  };
  for (const Case& c : cases) {
    ArrayAllocationTracker tracker;
    tracker.split_guillotine({3, c.free}, c.request);
    std::vector<FreeRectSlice> expected;
    for (const DeviceIntRect& r : c.pieces) expected.push_back({3, r});
    EXPECT_EQ(all_free(tracker), expected) << c.request.width << "x" << c.request.height;
  }
}

TEST(SplitGuillotineTest, PiecesGoToTheBinOfTheirSize) {
  ArrayAllocationTracker tracker;
  // dh × w = 160 < dw × h = 640: right piece 20 × 40 (bin 1), bottom piece 20 × 8 (bin 0).
  tracker.split_guillotine({0, rect(0, 0, 40, 40)}, {20, 32});
  EXPECT_TRUE(tracker.bins()[2].empty());
  EXPECT_EQ(tracker.bins()[1], (std::vector<FreeRectSlice>{{0, rect(20, 0, 20, 40)}}));
  EXPECT_EQ(tracker.bins()[0], (std::vector<FreeRectSlice>{{0, rect(0, 32, 20, 8)}}));
}

TEST(ArrayAllocationTrackerTest, EmptySizeTakesNoSpace) {
  ArrayAllocationTracker tracker;
  EXPECT_EQ(tracker.allocate({0, 0}), (ArrayAllocation{0, {0, 0}}));
  EXPECT_EQ(tracker.allocate({0, 50}), (ArrayAllocation{0, {0, 0}}));
  EXPECT_TRUE(all_free(tracker).empty());

  tracker.split_guillotine({0, rect(0, 0, 64, 64)}, {32, 32});
  const std::vector<FreeRectSlice> before = all_free(tracker);
  EXPECT_EQ(tracker.allocate({10, 0}), (ArrayAllocation{0, {0, 0}}));
  EXPECT_EQ(all_free(tracker), before);
}

TEST(ArrayAllocationTrackerTest, NothingLargeEnoughGivesNone) {
  ArrayAllocationTracker tracker;
  EXPECT_EQ(tracker.allocate({1, 1}), std::nullopt);
  tracker.split_guillotine({0, rect(0, 0, 100, 100)}, {50, 50});
  EXPECT_EQ(tracker.allocate({60, 60}), std::nullopt);
}

TEST(ArrayAllocationTrackerTest, FirstFitSplitsAndKeepsTheLayer) {
  ArrayAllocationTracker tracker;
  // Bin 2 holds (100, 0, 1948, 100) then (0, 100, 2048, 1948), on layer 5.
  tracker.split_guillotine({5, rect(0, 0, 2048, 2048)}, {100, 100});
  // Fits the first: taken from it, the second stays.
  EXPECT_EQ(tracker.allocate({200, 100}), (ArrayAllocation{5, {100, 0}}));
  // Only the second holds 200 high.
  EXPECT_EQ(tracker.allocate({200, 200}), (ArrayAllocation{5, {0, 100}}));
  for (const FreeRectSlice& f : all_free(tracker)) EXPECT_EQ(f.layer, 5u);
}

TEST(ArrayAllocationTrackerTest, TakenRectIsReplacedByTheBinsLastEntry) {
  ArrayAllocationTracker tracker;
  tracker.split_guillotine({0, rect(0, 0, 200, 200)}, {100, 50});  // (100,0,100,50), (0,50,200,150)
  tracker.split_guillotine({1, rect(0, 0, 64, 64)}, {64, 32});     // (0,32,64,32)
  ASSERT_EQ(tracker.bins()[2].size(), 3u);
  // The first entry fits exactly, so nothing is split off it.
  EXPECT_EQ(tracker.allocate({100, 50}), (ArrayAllocation{0, {100, 0}}));
  EXPECT_EQ(tracker.bins()[2],
            (std::vector<FreeRectSlice>{{1, rect(0, 32, 64, 32)}, {0, rect(0, 50, 200, 150)}}));
}

TEST(ArrayAllocationTrackerTest, SearchesOnlyTheRequestsBinAndAbove) {
  ArrayAllocationTracker tracker;
  // A bin-0 piece of 8 × 40 beside the bin-2 piece (0, 40, 48, 160).
  tracker.split_guillotine({0, rect(0, 0, 48, 200)}, {40, 40});
  ASSERT_EQ(tracker.bins()[0], (std::vector<FreeRectSlice>{{0, rect(40, 0, 8, 40)}}));
  // A 20 × 20 request (bin 1) does not look at bin 0 even though nothing else is earlier.
  EXPECT_EQ(tracker.allocate({20, 20}), (ArrayAllocation{0, {0, 40}}));
  // A small request takes the bin-0 piece first.
  EXPECT_EQ(tracker.allocate({4, 4}), (ArrayAllocation{0, {40, 0}}));
}

// Where a plain first-fit walk over the bins' lists, in list order, says a request must land.
std::optional<ArrayAllocation> plain_first_fit(const ArrayAllocationTracker& tracker,
                                               DeviceIntSize size) {
  for (uint32_t bin = free_rect_bin(size); bin < 3; ++bin) {
    for (const FreeRectSlice& free : tracker.bins()[bin]) {
      if (free.rect.width() >= size.width && free.rect.height() >= size.height) {
        return ArrayAllocation{free.layer, free.rect.origin};
      }
    }
  }
  return std::nullopt;
}

struct Lcg {
  uint64_t state = 12345;
  int32_t below(int32_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(n));
  }
};

// Thousands of free rectangles in every bin, as a frame of many mask tasks leaves: each request
// lands where the plain walk says it must.
TEST(ArrayAllocationTrackerTest, ManyFreeRectanglesStillGiveTheFirstFitInListOrder) {
  ArrayAllocationTracker tracker;
  for (uint32_t layer = 0; layer < 4; ++layer) {
    tracker.split_guillotine({layer, rect(0, 0, 2048, 2048)}, {1, 1});
  }
  Lcg rng;
  size_t longest = 0;
  for (int n = 0; n < 6000; ++n) {
    // Mostly small sizes, some long thin ones, a few large ones.
    const int32_t kind = rng.below(10);
    const DeviceIntSize size = kind < 6   ? DeviceIntSize{1 + rng.below(24), 1 + rng.below(24)}
                               : kind < 9 ? DeviceIntSize{1 + rng.below(4), 8 + rng.below(120)}
                                          : DeviceIntSize{32 + rng.below(200), 32 + rng.below(160)};
    const std::optional<ArrayAllocation> expected = plain_first_fit(tracker, size);
    ASSERT_EQ(tracker.allocate(size), expected) << "request " << n;
    for (const auto& bin : tracker.bins()) longest = std::max(longest, bin.size());
  }
  EXPECT_GT(longest, 1000u);
}

// Free rectangles of sizes where none covers another (a long staircase, so the search's summary
// of a stretch of the list is as long as the stretch), then requests near those sizes that take
// them one by one and leave pieces of every shape behind: still the plain walk's answer.
TEST(ArrayAllocationTrackerTest, StaircasesOfFreeSizesStillGiveTheFirstFitInListOrder) {
  for (const int32_t step : {1, 3}) {
    ArrayAllocationTracker tracker;
    // A full-width take leaves exactly one free rectangle, of the rest of the height.
    for (int32_t k = 0; k < 1500; ++k) {
      const int32_t w = 16 + (1500 - k) * step;
      const int32_t h = 16 + k * step;
      tracker.split_guillotine({static_cast<uint32_t>(k), rect(0, 0, w, h + 1)}, {w, 1});
    }
    Lcg rng;
    for (int n = 0; n < 3000; ++n) {
      const int32_t k = rng.below(1500);
      const DeviceIntSize size{16 + (1500 - k) * step - rng.below(8), 16 + k * step - rng.below(8)};
      const std::optional<ArrayAllocation> expected = plain_first_fit(tracker, size);
      ASSERT_EQ(tracker.allocate(size), expected) << "step " << step << " request " << n;
    }
  }
}

// More free rectangles in one bin than three levels of the search's summaries span (over 4,096),
// of random sizes or of a staircase (where no size covers another, so no summary covers a size
// it was not given), then requests for the sizes of rectangles picked at random anywhere in the
// list, exactly or a little smaller: exact takes remove rectangles from every stretch of the list
// and leave the summaries above them promising sizes that are gone, the bin's last rectangle
// moves into every stretch, and the smaller requests split pieces back in. Some requests are
// larger than most rectangles. Every answer is still the plain walk's.
TEST(ArrayAllocationTrackerTest, RemovalsAllOverALongListStillGiveTheFirstFitInListOrder) {
  constexpr int32_t kCount = 4500;
  for (const bool staircase : {false, true}) {
    for (const uint64_t seed : {1u, 2u}) {
      ArrayAllocationTracker tracker;
      Lcg rng{seed};
      for (int32_t k = 0; k < kCount; ++k) {
        const int32_t w = staircase ? 32 + (kCount - k) : 32 + rng.below(1500);
        const int32_t h = staircase ? 32 + k : 32 + rng.below(1500);
        // A full-width take leaves exactly one free rectangle, of the rest of the height.
        tracker.split_guillotine({static_cast<uint32_t>(k), rect(0, 0, w, h + 1)}, {w, 1});
      }
      ASSERT_GT(tracker.bins()[2].size(), 4096u);
      for (int n = 0; n < 6000 && !tracker.bins()[2].empty(); ++n) {
        const std::vector<FreeRectSlice>& list = tracker.bins()[2];
        const FreeRectSlice& pick =
            list[static_cast<size_t>(rng.below(static_cast<int32_t>(list.size())))];
        const int32_t kind = rng.below(10);
        const DeviceIntSize size =
            kind < 6   ? pick.rect.size
            : kind < 9 ? DeviceIntSize{std::max(32, pick.rect.width() - rng.below(40)),
                                       std::max(32, pick.rect.height() - rng.below(40))}
                       : DeviceIntSize{1400 + rng.below(200), 1400 + rng.below(200)};
        const std::optional<ArrayAllocation> expected = plain_first_fit(tracker, size);
        ASSERT_EQ(tracker.allocate(size), expected)
            << (staircase ? "staircase" : "random") << " seed " << seed << " request " << n;
      }
    }
  }
}

// Thousands of thin free rectangles in bin 0 (a side below 16) or bin 1 (a side from 16 to 31),
// lying either way, with short sides on both sides of each bin's bounds and long sides up to a
// layer's, then requests for the sizes of rectangles picked anywhere in the list, exactly or a
// little smaller on either side (so some land in a lower bin and search upwards): exact takes
// leave the summaries above them holding sizes that are gone, and new layers now and then add
// pieces behind them. Every answer is still the plain walk's.
TEST(ArrayAllocationTrackerTest, LongListsOfThinRectanglesStillGiveTheFirstFitInListOrder) {
  struct Case {
    int32_t short_min;
    int32_t short_max;
    uint32_t bin;
  };
  for (const Case& c : {Case{1, 15, 0}, Case{16, 31, 1}}) {
    ArrayAllocationTracker tracker;
    Lcg rng{11 + c.bin};
    uint32_t layers = 0;
    for (int32_t k = 0; k < 3000; ++k) {
      const int32_t thin = c.short_min + rng.below(c.short_max - c.short_min + 1);
      const int32_t length = 1 + rng.below(2048);
      const bool wide = rng.below(2) == 0;
      const int32_t w = wide ? std::max(length, c.short_min) : thin;
      const int32_t h = wide ? thin : std::max(length, c.short_min);
      // A full-width take leaves exactly one free rectangle, of the rest of the height.
      tracker.split_guillotine({layers++, rect(0, 0, w, h + 1)}, {w, 1});
    }
    ASSERT_GT(tracker.bins()[c.bin].size(), 2500u);
    for (int n = 0; n < 5000 && !tracker.bins()[c.bin].empty(); ++n) {
      const std::vector<FreeRectSlice>& list = tracker.bins()[c.bin];
      const FreeRectSlice& pick =
          list[static_cast<size_t>(rng.below(static_cast<int32_t>(list.size())))];
      DeviceIntSize size = pick.rect.size;
      if (rng.below(3) == 0) {
        size = {std::max(1, size.width - rng.below(20)), std::max(1, size.height - rng.below(20))};
      }
      const std::optional<ArrayAllocation> expected = plain_first_fit(tracker, size);
      ASSERT_EQ(tracker.allocate(size), expected) << "bin " << c.bin << " request " << n;
      if (rng.below(100) == 0) {
        tracker.split_guillotine({layers++, rect(0, 0, 512, 512)},
                                 {1 + rng.below(c.short_max), 1 + rng.below(64)});
      }
    }
  }
}

// Requests in runs that grow on both sides, as a frame's masks come (a search then starts past the
// places that could not hold the run's last request), broken by smaller ones, with new layers
// opened whenever nothing fits and now and then while a run is under way, so that pieces arrive
// behind a search that found nothing. Every answer is still the plain walk's.
TEST(ArrayAllocationTrackerTest, GrowingRunsOfRequestsStillGiveTheFirstFitInListOrder) {
  for (const uint64_t seed : {7u, 8u, 9u}) {
    ArrayAllocationTracker tracker;
    Lcg rng{seed};
    uint32_t layers = 0;
    size_t longest = 0;
    for (int n = 0; n < 8000;) {
      const int32_t kind = rng.below(10);
      DeviceIntSize size = kind < 5   ? DeviceIntSize{1 + rng.below(20), 1 + rng.below(20)}
                           : kind < 8 ? DeviceIntSize{1 + rng.below(4), 8 + rng.below(200)}
                                      : DeviceIntSize{16 + rng.below(120), 16 + rng.below(120)};
      for (int32_t run = 1 + rng.below(12); run > 0; --run, ++n) {
        const std::optional<ArrayAllocation> expected = plain_first_fit(tracker, size);
        const std::optional<ArrayAllocation> got = tracker.allocate(size);
        ASSERT_EQ(got, expected) << "seed " << seed << " request " << n;
        if (!got || rng.below(200) == 0) {
          tracker.split_guillotine({layers++, rect(0, 0, 512, 512)}, {1 + rng.below(64), 1});
        }
        size = {size.width + rng.below(3), size.height + rng.below(3)};
        for (const auto& bin : tracker.bins()) longest = std::max(longest, bin.size());
      }
    }
    EXPECT_GT(layers, 20u);
    // Long enough for searches to start partway into nodes above the leaves.
    EXPECT_GT(longest, 600u) << "seed " << seed;
  }
}

// Sides longer than 16 bits beside ordinary ones: layers far wider or taller than any target,
// free rectangles of every size cut from them, and requests both within 16 bits and beyond, some
// of them just beyond. Every answer is still the plain walk's.
TEST(ArrayAllocationTrackerTest, SidesBeyondSixteenBitsStillGiveTheFirstFitInListOrder) {
  constexpr int32_t kBig = 0xffff;
  for (const uint64_t seed : {3u, 4u}) {
    ArrayAllocationTracker tracker;
    Lcg rng{seed};
    uint32_t layers = 0;
    auto open_layer = [&] {
      const int32_t kind = rng.below(3);
      const DeviceIntRect r = kind == 0   ? rect(0, 0, kBig + 1 + rng.below(100000), 64)
                              : kind == 1 ? rect(0, 0, 64, kBig + rng.below(3))
                                          : rect(0, 0, 512, 512);
      tracker.split_guillotine({layers++, r}, {1 + rng.below(8), 1 + rng.below(8)});
    };
    for (int k = 0; k < 40; ++k) open_layer();
    for (int n = 0; n < 6000; ++n) {
      const int32_t kind = rng.below(10);
      const DeviceIntSize size =
          kind < 5   ? DeviceIntSize{1 + rng.below(40), 1 + rng.below(40)}
          : kind < 7 ? DeviceIntSize{kBig - 2 + rng.below(5), 1 + rng.below(40)}
          : kind < 8 ? DeviceIntSize{1 + rng.below(40), kBig - 2 + rng.below(5)}
          : kind < 9 ? DeviceIntSize{kBig + rng.below(60000), 1 + rng.below(64)}
                     : DeviceIntSize{1000 + rng.below(60000), 1 + rng.below(64)};
      const std::optional<ArrayAllocation> expected = plain_first_fit(tracker, size);
      const std::optional<ArrayAllocation> got = tracker.allocate(size);
      ASSERT_EQ(got, expected) << "seed " << seed << " request " << n;
      if (!got || rng.below(50) == 0) open_layer();
    }
  }
}

}  // namespace
}  // namespace vexil
