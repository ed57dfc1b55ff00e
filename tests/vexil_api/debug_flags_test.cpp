// The named debug flags: names and masks as the C interface inserts and names them by index, and
// the flags that need the debug overlay.
#include "vexil_api/src/debug_flags.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vexil::api {
namespace {

namespace f = debug_flags;

// Masks are written out as literals, so a flag that moves to another bit fails here even if the
// header agrees with itself. The row number is the bit number: row 12 holds 0x1000, which is 1 <<
// 12.
TEST(DebugFlags, EveryIndexHasItsNameAndMask) {
  struct Case {
    std::string_view name;
    DebugFlags mask;
    DebugFlags constant;
  };
  const Case table[] = {
      {"PROFILER_DBG", 0x1, f::PROFILER_DBG},
      {"RENDER_TARGET_DBG", 0x2, f::RENDER_TARGET_DBG},
      {"TEXTURE_CACHE_DBG", 0x4, f::TEXTURE_CACHE_DBG},
      {"GPU_TIME_QUERIES", 0x8, f::GPU_TIME_QUERIES},
      {"GPU_SAMPLE_QUERIES", 0x10, f::GPU_SAMPLE_QUERIES},
      {"DISABLE_BATCHING", 0x20, f::DISABLE_BATCHING},
      {"EPOCHS", 0x40, f::EPOCHS},
      {"COMPACT_PROFILER", 0x80, f::COMPACT_PROFILER},
      {"ECHO_DRIVER_MESSAGES", 0x100, f::ECHO_DRIVER_MESSAGES},
      {"NEW_FRAME_INDICATOR", 0x200, f::NEW_FRAME_INDICATOR},
      {"NEW_SCENE_INDICATOR", 0x400, f::NEW_SCENE_INDICATOR},
      {"SHOW_OVERDRAW", 0x800, f::SHOW_OVERDRAW},
      {"GPU_CACHE_DBG", 0x1000, f::GPU_CACHE_DBG},
      {"SLOW_FRAME_INDICATOR", 0x2000, f::SLOW_FRAME_INDICATOR},
      {"TEXTURE_CACHE_DBG_CLEAR_EVICTED", 0x4000, f::TEXTURE_CACHE_DBG_CLEAR_EVICTED},
      {"PICTURE_CACHING_DBG", 0x8000, f::PICTURE_CACHING_DBG},
      {"PRIMITIVE_DBG", 0x10000, f::PRIMITIVE_DBG},
      {"ZOOM_DBG", 0x20000, f::ZOOM_DBG},
      {"SMALL_SCREEN", 0x40000, f::SMALL_SCREEN},
      {"DISABLE_OPAQUE_PASS", 0x80000, f::DISABLE_OPAQUE_PASS},
      {"DISABLE_ALPHA_PASS", 0x100000, f::DISABLE_ALPHA_PASS},
      {"DISABLE_CLIP_MASKS", 0x200000, f::DISABLE_CLIP_MASKS},
      {"DISABLE_TEXT_PRIMS", 0x400000, f::DISABLE_TEXT_PRIMS},
      {"DISABLE_GRADIENT_PRIMS", 0x800000, f::DISABLE_GRADIENT_PRIMS},
      {"OBSCURE_IMAGES", 0x1000000, f::OBSCURE_IMAGES},
      {"GLYPH_FLASHING", 0x2000000, f::GLYPH_FLASHING},
      {"SMART_PROFILER", 0x4000000, f::SMART_PROFILER},
      {"DISABLE_PICTURE_CACHING", 0x8000000, f::DISABLE_PICTURE_CACHING},
      {"INVALIDATION_DBG", 0x10000000, f::INVALIDATION_DBG},
      {"TILE_CACHE_LOGGING_DBG", 0x20000000, f::TILE_CACHE_LOGGING_DBG},
  };
  // Stops the test before the loop indexes the table. A new flag needs a row above, and the 30 in
  // the loop and in the cases after it must move along.
  ASSERT_EQ(std::size(table), f::kCount);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(f::name_of(i), table[i].name);
    EXPECT_EQ(f::mask_of(i), table[i].mask);
    EXPECT_EQ(table[i].constant, table[i].mask);
  }
  // These sit around the valid range of 0 to 29. The last, 1 << 32, would turn into index 0 if it
  // were cut to 32 bits, and would then wrongly find PROFILER_DBG.
  for (int64_t outside : {int64_t{-1}, int64_t{30}, int64_t{31}, int64_t{1} << 32}) {
    EXPECT_EQ(f::name_of(outside), std::nullopt) << outside;
    EXPECT_EQ(f::mask_of(outside), std::nullopt) << outside;
  }
}

TEST(DebugFlags, TheOverlayNeedsOnlyTheFlagsWithAView) {
  // By the table above, 0x3B647 is bits 0, 1, 2, 6, 9, 10, 12, 13, 15, 16 and 17. EPOCHS (0x40) is
  // in it, for example, and DISABLE_BATCHING (0x20) is not.
  EXPECT_EQ(f::kDebugOverlayFlags, 0x3B647u);
}

}  // namespace
}  // namespace vexil::api
