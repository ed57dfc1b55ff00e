// The engine's debug switches: a 32-bit set whose bit i is the i-th of thirty named flags. The
// names and bits are shared by the renderer, the caches that keep debug data, and the C interface
// that inserts flags by index and names them; this header is kept light so that none of them need
// the message headers for a 32-bit value.
//
// What the renderer does with each bit:
//   0 PROFILER_DBG           draw the profiler overlay; collect each drawn frame's counters
//   1 RENDER_TARGET_DBG      show the pooled render-target textures
//   2 TEXTURE_CACHE_DBG      texture-cache view; texture-cache updates
//   3 GPU_TIME_QUERIES       each GPU frame profile holds 256 time queries
//   4 GPU_SAMPLE_QUERIES     each GPU frame profile holds 16 sample queries
//   5 DISABLE_BATCHING       one draw call per instance
//   6 EPOCHS                 epoch list overlay
//   7 COMPACT_PROFILER       compact profiler overlay, unless SMART_PROFILER
//   8 ECHO_DRIVER_MESSAGES   log the driver's debug messages after each rendered frame
//   9 NEW_FRAME_INDICATOR    new-frame indicator
//  10 NEW_SCENE_INDICATOR    new-scene indicator
//  11 SHOW_OVERDRAW          blending on from the start of each frame; batches drawn with the
//                            overdraw program variants
//  12 GPU_CACHE_DBG          GPU-cache view (the GPU cache keeps its allocation log)
//  13 SLOW_FRAME_INDICATOR   slow-frame indicator
//  17 ZOOM_DBG               zoom view
//  18 SMALL_SCREEN           the debug renderer draws at scale 1.6 instead of 1.0
//  19 DISABLE_OPAQUE_PASS    opaque batches are skipped
//  20 DISABLE_ALPHA_PASS     alpha batches are skipped
//  21 DISABLE_CLIP_MASKS     clip masks are not drawn
//  22 DISABLE_TEXT_PRIMS     text-run batches are skipped in both passes of a batch container
//  23 DISABLE_GRADIENT_PRIMS linear and radial gradient brush batches are skipped likewise
//  26 SMART_PROFILER         smart profiler overlay
// Bits 14 to 16, 24, 25 and 27 to 29 are not read by the renderer's own drawing (bits 15 and 16
// still count in `kDebugOverlayFlags`); other parts of the engine read some of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexil::api {

using DebugFlags = uint32_t;

// (name, bit) of every flag, in bit order.
#define VX_DEBUG_FLAG_LIST(X)            \
  X(PROFILER_DBG, 0)                     \
  X(RENDER_TARGET_DBG, 1)                \
  X(TEXTURE_CACHE_DBG, 2)                \
  X(GPU_TIME_QUERIES, 3)                 \
  X(GPU_SAMPLE_QUERIES, 4)               \
  X(DISABLE_BATCHING, 5)                 \
  X(EPOCHS, 6)                           \
  X(COMPACT_PROFILER, 7)                 \
  X(ECHO_DRIVER_MESSAGES, 8)             \
  X(NEW_FRAME_INDICATOR, 9)              \
  X(NEW_SCENE_INDICATOR, 10)             \
  X(SHOW_OVERDRAW, 11)                   \
  X(GPU_CACHE_DBG, 12)                   \
  X(SLOW_FRAME_INDICATOR, 13)            \
  X(TEXTURE_CACHE_DBG_CLEAR_EVICTED, 14) \
  X(PICTURE_CACHING_DBG, 15)             \
  X(PRIMITIVE_DBG, 16)                   \
  X(ZOOM_DBG, 17)                        \
  X(SMALL_SCREEN, 18)                    \
  X(DISABLE_OPAQUE_PASS, 19)             \
  X(DISABLE_ALPHA_PASS, 20)              \
  X(DISABLE_CLIP_MASKS, 21)              \
  X(DISABLE_TEXT_PRIMS, 22)              \
  X(DISABLE_GRADIENT_PRIMS, 23)          \
  X(OBSCURE_IMAGES, 24)                  \
  X(GLYPH_FLASHING, 25)                  \
  X(SMART_PROFILER, 26)                  \
  X(DISABLE_PICTURE_CACHING, 27)         \
  X(INVALIDATION_DBG, 28)                \
  X(TILE_CACHE_LOGGING_DBG, 29)

namespace debug_flags {

#define VX_DEBUG_FLAG_MASK(name, bit) inline constexpr DebugFlags name = DebugFlags{1} << (bit);
VX_DEBUG_FLAG_LIST(VX_DEBUG_FLAG_MASK)
#undef VX_DEBUG_FLAG_MASK

// Bits 30 and 31 have no name.
inline constexpr size_t kCount = 30;

#define VX_DEBUG_FLAG_NAME(name, bit) #name,
inline constexpr std::array<std::string_view, kCount> kNames = {
    VX_DEBUG_FLAG_LIST(VX_DEBUG_FLAG_NAME)};
#undef VX_DEBUG_FLAG_NAME

// The flags whose views are drawn by the debug overlay: when any is set, a frame needs it.
inline constexpr DebugFlags kDebugOverlayFlags =
    PROFILER_DBG | RENDER_TARGET_DBG | TEXTURE_CACHE_DBG | EPOCHS | NEW_FRAME_INDICATOR |
    NEW_SCENE_INDICATOR | GPU_CACHE_DBG | SLOW_FRAME_INDICATOR | PICTURE_CACHING_DBG |
    PRIMITIVE_DBG | ZOOM_DBG;

// The mask of flag `index`; absent outside 0..29.
constexpr std::optional<DebugFlags> mask_of(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(kCount)) return std::nullopt;
  return DebugFlags{1} << index;
}

// The name of flag `index` ("PROFILER_DBG" for 0); absent outside 0..29.
constexpr std::optional<std::string_view> name_of(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(kCount)) return std::nullopt;
  return kNames[static_cast<size_t>(index)];
}

}  // namespace debug_flags
}  // namespace vexil::api
