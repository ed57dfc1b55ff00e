// The diagnostic overlays drawn over the framebuffer through the debug renderer: the layout of the
// texture views (render targets and texture-cache textures laid out along the bottom right of the
// framebuffer), the GPU-cache map and the list of rendered epochs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geom/units.h"
#include "vexil/src/renderer/gpu_cache_texture.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"

namespace vexil {

class DebugRenderer;

// Tag colours of the texture views.
inline constexpr std::array<float, 4> kRenderTargetTagColor = {0.0f, 1.0f, 0.0f, 1.0f};
inline constexpr std::array<float, 4> kSharedCacheTagColor = {1.0f, 0.5f, 0.0f, 1.0f};
inline constexpr std::array<float, 4> kOtherTextureTagColor = {1.0f, 0.0f, 1.0f, 1.0f};

// Bottom of the texture-cache view's row when the render-target view is also shown.
inline constexpr int32_t kTextureCacheViewBottomAboveTargets = 544;

// What the texture views need to know of a texture.
struct DebugBlitTexture {
  geom::DeviceIntSize size;
  int32_t layer_count = 0;
  api::ImageFormat format = api::ImageFormat::RGBA8;
};

// Where one texture layer goes in a texture view. Rectangles are in framebuffer coordinates as
// the device's clears and blits take them; the caption is in top-left coordinates.
struct DebugBlitSlot {
  // Index into the list handed to `debug_blit_layout`.
  size_t texture = 0;
  int32_t layer = 0;
  // Cleared to the texture's tag colour.
  geom::DeviceIntRect tag;
  // "<width>x<height>", in black, pen at `caption_origin`, clipped to `caption_bounds`.
  std::string caption;
  geom::DevicePoint caption_origin;
  geom::DeviceRect caption_bounds;
  // Where the whole layer is blitted; a negative height flips it vertically.
  geom::DeviceIntRect destination;
};

// Lays out every layer of `textures` from the right edge leftwards in 512-pixel slots 16 apart
// (shrunk together when they do not fit the framebuffer's width), smallest layers first, the row
// starting `bottom` pixels above the framebuffer's bottom. A texture without layers but with a
// size is fatal.
std::vector<DebugBlitSlot> debug_blit_layout(std::span<const DebugBlitTexture> textures,
                                             geom::DeviceIntSize framebuffer_size, int32_t bottom,
                                             bool surface_origin_is_top_left);

// Queues the captions of a layout (the tags and blits are the device's part).
void add_debug_blit_captions(DebugRenderer& debug_renderer, std::span<const DebugBlitSlot> slots);

// The map of the GPU cache's used blocks, one pixel per block and one line per row, from (30, 30).
// `texture_rows` is the height of the GPU-cache texture; nullopt when there is none.
void draw_gpu_cache_debug(DebugRenderer& debug_renderer, int32_t framebuffer_height,
                          std::optional<int32_t> texture_rows,
                          std::span<const std::vector<GpuCacheDebugChunk>> rows);

// A rendered epoch: the pipeline, its document and the epoch drawn.
struct RenderedEpoch {
  api::PipelineId pipeline;
  api::DocumentId document;
  api::Epoch epoch;
};

// "(PipelineId(1, 2), DocumentId { namespace_id: IdNamespace(3), id: 4 }): Epoch(5)".
std::string epoch_debug_text(const RenderedEpoch& entry);

// The list of rendered epochs in yellow on a dark panel, in the order given.
void draw_epoch_debug(DebugRenderer& debug_renderer, std::span<const RenderedEpoch> epochs);

}  // namespace vexil
