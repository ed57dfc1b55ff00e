#include "vexil/src/renderer/debug_overlays.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "vexil/src/debug_render.h"

namespace vexil {

namespace {

constexpr int32_t kSlotSize = 512;
constexpr int32_t kSlotSpacing = 16;
constexpr int32_t kTagHeight = 16;

uint64_t layer_bytes(const DebugBlitTexture& t) {
  return static_cast<uint64_t>(std::max(t.size.width, 0)) *
         static_cast<uint64_t>(std::max(t.size.height, 0)) *
         static_cast<uint64_t>(api::bytes_per_pixel(t.format));
}

}  // namespace

std::vector<DebugBlitSlot> debug_blit_layout(std::span<const DebugBlitTexture> textures,
                                             geom::DeviceIntSize framebuffer_size, int32_t bottom,
                                             bool surface_origin_is_top_left) {
  int64_t layers = 0;
  for (const DebugBlitTexture& t : textures) {
    if (!(t.layer_count > 0 || t.size.width + t.size.height == 0))
      fatal("assertion failed: self.layer_count > 0 || self.size.width + self.size.height == 0");
    layers += t.layer_count;
  }

  int32_t size = kSlotSize;
  int32_t spacing = kSlotSpacing;
  const int64_t needed = layers * (kSlotSize + kSlotSpacing);
  if (framebuffer_size.width < needed) {
    const float factor = static_cast<float>(framebuffer_size.width) / static_cast<float>(needed);
    size = static_cast<int32_t>(factor * kSlotSize);
    spacing = static_cast<int32_t>(factor * kSlotSpacing);
  }

  std::vector<size_t> order(textures.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return layer_bytes(textures[a]) < layer_bytes(textures[b]);
  });

  std::vector<DebugBlitSlot> slots;
  slots.reserve(static_cast<size_t>(layers));
  const int32_t y = bottom + spacing;
  const auto fb_height = static_cast<float>(framebuffer_size.height);
  int32_t i = 0;
  for (size_t index : order) {
    const DebugBlitTexture& t = textures[index];
    for (int32_t layer = 0; layer < t.layer_count; ++layer, ++i) {
      const int32_t x = framebuffer_size.width - (i + 1) * (size + spacing);
      DebugBlitSlot slot;
      slot.texture = index;
      slot.layer = layer;
      slot.tag = geom::DeviceIntRect{{x, y}, {size, kTagHeight}};
      slot.caption = fmt::format("{}x{}", t.size.width, t.size.height);
      slot.caption_origin = {static_cast<float>(x + 1), fb_height - static_cast<float>(y) - 1.0f};
      slot.caption_bounds =
          geom::DeviceRect{{static_cast<float>(x), fb_height - static_cast<float>(y) - 16.0f},
                           {static_cast<float>(size), 16.0f}};
      slot.destination = surface_origin_is_top_left
                             ? geom::DeviceIntRect{{x, y + kTagHeight}, {size, size}}
                             : geom::DeviceIntRect{{x, y + kTagHeight + size}, {size, -size}};
      slots.push_back(std::move(slot));
    }
  }
  return slots;
}

void add_debug_blit_captions(DebugRenderer& debug_renderer, std::span<const DebugBlitSlot> slots) {
  for (const DebugBlitSlot& slot : slots) {
    debug_renderer.add_text(slot.caption_origin.x, slot.caption_origin.y, slot.caption,
                            api::ColorU{0, 0, 0, 255}, slot.caption_bounds);
  }
}

void draw_gpu_cache_debug(DebugRenderer& debug_renderer, int32_t framebuffer_height,
                          std::optional<int32_t> texture_rows,
                          std::span<const std::vector<GpuCacheDebugChunk>> rows) {
  // A framebuffer lower than the map's margins shows no rows.
  const int32_t shown = std::max(0, std::min(framebuffer_height - 60, texture_rows.value_or(0)));
  debug_renderer.add_quad(30.0f, 30.0f, 1054.0f, 30.0f + static_cast<float>(shown),
                          api::ColorU{80, 80, 80, 80}, api::ColorU{80, 80, 80, 80});
  const size_t count = std::min(rows.size(), static_cast<size_t>(shown));
  for (const std::vector<GpuCacheDebugChunk>& row : rows.first(count)) {
    for (const GpuCacheDebugChunk& chunk : row) {
      const float x0 = 30.0f + static_cast<float>(chunk.address.u);
      const float y0 = 30.0f + static_cast<float>(chunk.address.v);
      debug_renderer.add_quad(x0, y0, x0 + static_cast<float>(chunk.size), y0 + 1.0f,
                              api::ColorU{250, 0, 0, 200}, api::ColorU{250, 0, 0, 200});
    }
  }
}

std::string epoch_debug_text(const RenderedEpoch& entry) {
  return fmt::format("({}, {}): {}", dbg(entry.pipeline), dbg(entry.document), dbg(entry.epoch));
}

void draw_epoch_debug(DebugRenderer& debug_renderer, std::span<const RenderedEpoch> epochs) {
  float y = 30.0f;
  float widest = 0.0f;
  for (const RenderedEpoch& entry : epochs) {
    y += 20.9f;
    const geom::DeviceRect rect =
        debug_renderer.add_text(30.0f, y, epoch_debug_text(entry), api::ColorU{255, 255, 0, 255});
    widest = std::max(widest, rect.width());
  }
  debug_renderer.add_quad(20.0f, 20.0f, widest + 40.0f, y + 10.0f, api::ColorU{25, 25, 25, 200},
                          api::ColorU{51, 51, 51, 200});
}

}  // namespace vexil
