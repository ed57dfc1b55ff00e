/*
 * Computes where the diagnostic views go, then either queues them on the debug renderer as text,
 * quads and outlines or clears and blits them straight into the draw target. The free functions
 * work on plain data, while the Renderer methods test their debug flag, obtain the debug renderer
 * and pass in the renderer's state. Texture views go from a texture list through debug_blit_layout
 * to slots, which do_debug_blit then paints. Clears and blits take framebuffer coordinates but
 * queued items count y from the top, so both forms are worked out side by side. Queued items are
 * drawn after the blits, which is why draw_debug_views finishes by binding the target again.
 */
#include "vexil/src/renderer/debug_overlays.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {

namespace {

// At full size a layer takes 512 + 16 = 528 pixels of the framebuffer's width, the gap lying to
// its right. The tag height is left out of the shrinking below, so a caption keeps its 16 pixels
// however narrow the slots become.
constexpr int32_t kSlotSize = 512;
constexpr int32_t kSlotSpacing = 16;
constexpr int32_t kTagHeight = 16;

// The zoom view shows a 64-pixel square at 16 times its size, so it is 1024 pixels on a side.
constexpr int32_t kZoomSize = 64;
constexpr int32_t kZoomScale = 16;

using namespace api::debug_flags;

// Sort key of the layout: the bytes of a single layer, whatever the layer count. Sides are raised
// to zero before the unsigned casts, since a negative one would otherwise become a huge size.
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
    // A texture with no layers passes when its width and height add up to zero; it then gets no
    // slot.
    if (!(t.layer_count > 0 || t.size.width + t.size.height == 0))
      fatal("assertion failed: self.layer_count > 0 || self.size.width + self.size.height == 0");
    layers += t.layer_count;
  }

  int32_t size = kSlotSize;
  int32_t spacing = kSlotSpacing;
  // Slots and gaps shrink by one common factor. Four layers need 4 * 528 = 2112 pixels; in a
  // framebuffer 1056 wide the factor is 0.5, giving slots of 256 with gaps of 8. Truncation rounds
  // down, so the row still fits. With no layers nothing is needed and the factor, which would
  // divide by zero, is not computed.
  const int64_t needed = layers * (kSlotSize + kSlotSpacing);
  if (framebuffer_size.width < needed) {
    const float factor = static_cast<float>(framebuffer_size.width) / static_cast<float>(needed);
    size = static_cast<int32_t>(factor * kSlotSize);
    spacing = static_cast<int32_t>(factor * kSlotSpacing);
  }

  std::vector<size_t> order(textures.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices rather than textures, because a slot must refer back to the caller's list. The
  // stable sort keeps textures of equal layer size in the order given.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return layer_bytes(textures[a]) < layer_bytes(textures[b]);
  });

  std::vector<DebugBlitSlot> slots;
  slots.reserve(static_cast<size_t>(layers));
  const int32_t y = bottom + spacing;
  const auto fb_height = static_cast<float>(framebuffer_size.height);
  // Counts slots across all textures, not within one, so the layers of a texture sit next to each
  // other and the next texture carries on to their left.
  int32_t i = 0;
  for (size_t index : order) {
    const DebugBlitTexture& t = textures[index];
    for (int32_t layer = 0; layer < t.layer_count; ++layer, ++i) {
      // In a framebuffer 1920 wide with full-size slots, the first slot starts at 1920 - 528 =
      // 1392 and ends at 1904, and the second starts at 864.
      const int32_t x = framebuffer_size.width - (i + 1) * (size + spacing);
      DebugBlitSlot slot;
      slot.texture = index;
      slot.layer = layer;
      slot.tag = geom::DeviceIntRect{{x, y}, {size, kTagHeight}};
      slot.caption = fmt::format("{}x{}", t.size.width, t.size.height);
      // Captions count y from the top, hence the subtraction from the height. With a height of
      // 1000 and y = 16 the bounds run from 968 to 984 and the pen sits at 983, one pixel inside
      // them.
      slot.caption_origin = {static_cast<float>(x + 1), fb_height - static_cast<float>(y) - 1.0f};
      slot.caption_bounds =
          geom::DeviceRect{{static_cast<float>(x), fb_height - static_cast<float>(y) - 16.0f},
                           {static_cast<float>(size), 16.0f}};
      // When y = 0 is the bottom row, the rectangle starts at its far edge and has a negative
      // height, which turns the layer over. For y = 16 and a size of 512 it starts at 544 and runs
      // back to 32, just past the tag.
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
  // Bounded by both the chunk rows and the lines shown, since asking a span for more than it holds
  // is undefined. The cast is sound because `shown` is not negative.
  const size_t count = std::min(rows.size(), static_cast<size_t>(shown));
  for (const std::vector<GpuCacheDebugChunk>& row : rows.first(count)) {
    for (const GpuCacheDebugChunk& chunk : row) {
      // The position comes from the chunk's own address, not from its index in the list. A chunk
      // of size 4 at u = 10, v = 3 covers x from 40 to 44 on the line at y = 33.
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
  // The panel comes last because its size depends on the measured texts. Text starts at x = 30, so
  // a right edge of widest + 40 leaves 10 pixels beside the longest line. Two epochs put the last
  // baseline at 71.8 and the bottom edge at 81.8; an empty list still gives a panel of 20 by 20.
  debug_renderer.add_quad(20.0f, 20.0f, widest + 40.0f, y + 10.0f, api::ColorU{25, 25, 25, 200},
                          api::ColorU{51, 51, 51, 200});
}

namespace {

// Where a rectangle of the overlay's framebuffer coordinates lies in the target's framebuffer:
// a compositor surface may sit at an offset in its framebuffer.
geom::DeviceIntRect on_target(const DrawTarget& target, geom::DeviceIntRect rect) {
  if (const auto* surface = std::get_if<DrawTarget::NativeSurface>(&target.value)) {
    rect.origin.x += surface->offset.x;
    rect.origin.y += surface->offset.y;
  }
  return rect;
}

// Whether y = 0 of the overlay's framebuffer coordinates is its top row.
bool target_is_top_left(const DrawTarget& target, const Device& device) {
  if (std::holds_alternative<DrawTarget::NativeSurface>(target.value)) return true;
  return device.surface_origin_is_top_left();
}

using TagColor = std::array<float, 4> (*)(const gl::Texture&);

// Tags, captions and contents of every layer of `textures`, laid out along the bottom right.
void do_debug_blit(Device& device, DebugRenderer& debug_renderer,
                   std::span<const gl::Texture* const> textures, const DrawTarget& target,
                   geom::DeviceIntSize size, int32_t bottom, TagColor tag_color) {
  std::vector<DebugBlitTexture> described;
  described.reserve(textures.size());
  // Built in the same order as `textures`, so a slot's index is valid for both lists.
  for (const gl::Texture* t : textures) described.push_back({t->size, t->layer_count, t->format});
  const std::vector<DebugBlitSlot> slots =
      debug_blit_layout(described, size, bottom, target_is_top_left(target, device));
  for (const DebugBlitSlot& slot : slots) {
    const gl::Texture& texture = *textures[slot.texture];
    // Bound again for each slot, because the blit of the slot before may have left another
    // framebuffer bound and the clear would land there.
    device.bind_draw_target(target);
    device.clear_target(tag_color(texture), std::nullopt, on_target(target, slot.tag));
    // Only a render target has framebuffers to read its layers through.
    if (static_cast<size_t>(slot.layer) < texture.fbos.size()) {
      device.blit_render_target(
          ReadTarget::from_texture(texture, static_cast<uint32_t>(slot.layer)),
          {{0, 0}, texture.size}, target, on_target(target, slot.destination),
          TextureFilter::Linear);
    }
  }
  add_debug_blit_captions(debug_renderer, slots);
}

std::array<float, 4> render_target_tag(const gl::Texture&) { return kRenderTargetTagColor; }

std::array<float, 4> texture_cache_tag(const gl::Texture& texture) {
  return (texture.flags & gl::Texture::kIsSharedTextureCache) != 0 ? kSharedCacheTagColor
                                                                   : kOtherTextureTagColor;
}

// A float coordinate as a 32-bit integer, truncated toward zero; nothing when it does not fit.
std::optional<int32_t> to_i32(float v) {
  // The upper bound is 2^31, which a float holds exactly, unlike INT32_MAX. The test is written as
  // a negation so that a NaN, which fails both comparisons, is refused too. Converting such values
  // would be undefined.
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

void Renderer::draw_frame_debug_items(std::span<const DebugShape> items) {
  // Returns before asking for the debug renderer, so a frame without items does not cause one to
  // be created.
  if (items.empty()) return;
  DebugRenderer* debug = debug_renderer_or_create();
  if (!debug) return;
  for (const DebugShape& item : items) {
    if (const auto* text = std::get_if<DebugShape::Text>(&item.value)) {
      debug->add_text(text->position.x, text->position.y, text->msg,
                      api::ColorU::from(text->color));
      continue;
    }
    const auto& r = std::get<DebugShape::Rect>(item.value);
    const api::ColorU inner = api::ColorU::from(r.inner_color);
    // The fill is queued from the float coordinates before the integer check, so a rectangle whose
    // outline is left out still shows its inside.
    debug->add_quad(r.rect.min_x(), r.rect.min_y(), r.rect.max_x(), r.rect.max_y(), inner, inner);
    const std::optional<int32_t> x = to_i32(r.rect.origin.x), y = to_i32(r.rect.origin.y),
                                 w = to_i32(r.rect.size.width), h = to_i32(r.rect.size.height);
    // An outline beyond the integer range could only be drawn wrapped around: it is left out.
    if (!x || !y || !w || !h || static_cast<int64_t>(*x) + *w > INT32_MAX ||
        static_cast<int64_t>(*y) + *h > INT32_MAX) {
      continue;
    }
    debug->add_rect({{*x, *y}, {*w, *h}}, api::ColorU::from(r.outer_color));
  }
}

void Renderer::draw_debug_views(const DrawTarget& target, geom::DeviceIntSize size) {
  draw_render_target_debug(target, size);
  draw_texture_cache_debug(target, size);
  draw_gpu_cache_debug(size);
  draw_zoom_debug(target, size);
  draw_epoch_debug();
  // The blits leave other framebuffers bound; the queued overlay is drawn into the target.
  if (debug_flags & (RENDER_TARGET_DBG | TEXTURE_CACHE_DBG | ZOOM_DBG)) {
    device.bind_draw_target(target);
  }
}

void Renderer::draw_render_target_debug(const DrawTarget& target, geom::DeviceIntSize size) {
  if (!(debug_flags & RENDER_TARGET_DBG)) return;
  DebugRenderer* debug = debug_renderer_or_create();
  if (!debug) return;
  std::vector<const gl::Texture*> textures;
  for (const gl::Texture& t : texture_resolver->render_target_pool) textures.push_back(&t);
  do_debug_blit(device, *debug, textures, target, size, 0, render_target_tag);
}

void Renderer::draw_texture_cache_debug(const DrawTarget& target, geom::DeviceIntSize size) {
  if (!(debug_flags & TEXTURE_CACHE_DBG)) return;
  DebugRenderer* debug = debug_renderer_or_create();
  if (!debug) return;
  std::vector<const gl::Texture*> textures;
  for (const auto& [id, t] : texture_resolver->texture_cache_map) textures.push_back(&t);
  // At full size the render-target row takes a gap of 16, a tag of 16 and a slot of 512, ending at
  // 544, which is where this view then begins.
  const int32_t bottom =
      (debug_flags & RENDER_TARGET_DBG) ? kTextureCacheViewBottomAboveTargets : 0;
  do_debug_blit(device, *debug, textures, target, size, bottom, texture_cache_tag);
}

void Renderer::draw_gpu_cache_debug(geom::DeviceIntSize size) {
  if (!(debug_flags & GPU_CACHE_DBG)) return;
  DebugRenderer* debug = debug_renderer_or_create();
  if (!debug) return;
  std::optional<int32_t> rows;
  if (gpu_cache_texture && gpu_cache_texture->texture) rows = gpu_cache_texture->height();
  // The qualifier is needed: inside the class the plain name finds the member function, which
  // hides the free one.
  vexil::draw_gpu_cache_debug(*debug, size.height, rows, gpu_cache_debug_chunks);
}

void Renderer::draw_zoom_debug(const DrawTarget& target, geom::DeviceIntSize size) {
  if (!(debug_flags & ZOOM_DBG)) return;
  DebugRenderer* debug = debug_renderer_or_create();
  if (!debug) return;
  const int32_t w = size.width, h = size.height;
  const int32_t magnified = kZoomSize * kZoomScale;
  // One pixel larger than the magnified image on each side: the image starts 1024 + 64 pixels from
  // the right and bottom edges, the outline 1024 + 65.
  debug->add_rect({{w - magnified - 65, h - magnified - 65}, {magnified + 2, magnified + 2}},
                  api::ColorU{255, 0, 0, 255});

  const bool top_left = target_is_top_left(target, device);
  // Centres the square on the zoom position but keeps it inside the framebuffer. For a width of
  // 1920 and a position of 1910, 1910 - 32 = 1878 is cut to 1856.
  const int32_t x = std::max(0, std::min(zoom_position.x - kZoomSize / 2, w - kZoomSize));
  const int32_t y_top = std::max(0, std::min(zoom_position.y - kZoomSize / 2, h - kZoomSize));
  // The zoom position counts from the top. In a framebuffer 1080 high whose y = 0 is the bottom
  // row, a square 100 pixels from the top is read from 1080 - 64 - 100 = 916.
  const int32_t y = top_left ? y_top : h - kZoomSize - y_top;

  // Created on first use and then kept. A failure is logged and drops just the magnified image;
  // the outline is already queued.
  if (!zoom_texture) {
    Result<gl::Texture, TextureError> created =
        device.create_texture(api::TextureTarget::Default, api::ImageFormat::BGRA8, kZoomSize,
                              kZoomSize, TextureFilter::Nearest, RenderTargetInfo{false}, 1);
    if (created.is_err()) {
      VX_ERROR(kRendererLogTarget, "the zoom view has no texture: {}", created.error().message);
      return;
    }
    zoom_texture = std::move(created).value();
  }
  const geom::DeviceIntRect whole{{0, 0}, {kZoomSize, kZoomSize}};
  // Goes through a texture because source and destination can overlap in the framebuffer, and GL
  // leaves such a blit undefined. Nearest filtering in the second blit keeps each pixel a sharp 16
  // by 16 block.
  device.blit_render_target(ReadTarget{ReadTarget::Default{}}, {{x, y}, {kZoomSize, kZoomSize}},
                            DrawTarget::from_texture(*zoom_texture, 0, false), whole,
                            TextureFilter::Nearest);
  // 64 pixels in from the right and bottom edges either way.
  const geom::DeviceIntPoint at{w - magnified - 64, top_left ? h - magnified - 64 : 64};
  device.blit_render_target(ReadTarget::from_texture(*zoom_texture, 0), whole, target,
                            on_target(target, {at, {magnified, magnified}}),
                            TextureFilter::Nearest);
}

void Renderer::draw_epoch_debug() {
  if (!(debug_flags & EPOCHS)) return;
  DebugRenderer* debug = debug_renderer_or_create();
  if (!debug) return;
  std::vector<RenderedEpoch> epochs;
  epochs.reserve(pipeline_info.epochs.size());
  for (const auto& [key, epoch] : pipeline_info.epochs) {
    epochs.push_back({key.first, key.second, epoch});
  }
  vexil::draw_epoch_debug(*debug, epochs);
}

}  // namespace vexil
