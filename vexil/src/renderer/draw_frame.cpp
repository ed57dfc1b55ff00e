// Drawing one document's frame: the frame's data textures, then its passes in order, each
// off-screen pass into textures of the render-target pool and the last one into the framebuffer.
#include <fmt/format.h>

#include "base/fatal.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/renderer/composite_tiles.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {

namespace {

// Render-target sides are rounded up to a multiple of this, so that passes and frames with
// slightly different needs ask for equal sizes and can share pooled textures, which are matched on
// exact size.
constexpr int32_t kTargetTextureStep = 256;

int32_t round_up_to_step(int32_t v) {
  // A texture needs texels: a list whose targets are all empty still gets one step.
  if (v <= 0) return kTargetTextureStep;
  // A side of 300 gives (300 + 255) / 256 = 2 steps, so 512; a side of exactly 256 stays 256.
  return (v + kTargetTextureStep - 1) / kTargetTextureStep * kTargetTextureStep;
}

geom::DeviceIntRect union_of(const geom::DeviceIntRect& a, const geom::DeviceIntRect& b) {
  const int32_t x0 = std::min(a.min_x(), b.min_x());
  const int32_t y0 = std::min(a.min_y(), b.min_y());
  const int32_t x1 = std::max(a.max_x(), b.max_x());
  const int32_t y1 = std::max(a.max_y(), b.max_y());
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

}  // namespace

// Size of one texture array that can hold the used area of each target as a layer. Used widths of
// 300 and 200 from the same origin give a union 300 wide and so a texture 512 wide.
template <typename Target>
geom::DeviceIntSize target_texture_size(const RenderTargetList<Target>& list) {
  geom::DeviceIntRect bounds;
  for (const Target& target : list.targets) {
    const geom::DeviceIntRect& used = target.used_rect;
    if (used.size.width == 0 && used.size.height == 0) continue;
    // The first non-empty rectangle is taken as it is. Joining it with the empty starting one
    // would stretch the bounds to the point (0, 0).
    if (bounds.size.width == 0 && bounds.size.height == 0) {
      bounds = used;
    } else {
      bounds = union_of(bounds, used);
    }
  }
  return {round_up_to_step(bounds.size.width), round_up_to_step(bounds.size.height)};
}

// The template's body is visible in this file alone, so other files link against these two
// instantiations; a further target type needs a line of its own.
template geom::DeviceIntSize target_texture_size(const ColorRenderTargetList&);
template geom::DeviceIntSize target_texture_size(const AlphaRenderTargetList&);

// Returns a texture with one layer per target, taken out of the pool when one fits and created
// otherwise, or nothing for a list without targets. The caller owns it until draw_frame hands it
// to end_pass.
template <typename Target>
std::optional<gl::Texture> Renderer::allocate_target_texture(const RenderTargetList<Target>& list,
                                                             api::ImageFormat format,
                                                             bool needs_depth,
                                                             FrameProfileCounters& counters) {
  if (list.targets.empty()) return std::nullopt;
  const geom::DeviceIntSize size = target_texture_size(list);
  const auto layers = static_cast<int32_t>(list.targets.size());
  counters.targets_used.add(1);

  std::optional<gl::Texture> texture;
  std::vector<gl::Texture>& pool = texture_resolver->render_target_pool;
  for (size_t i = 0; i < pool.size(); ++i) {
    const gl::Texture& t = pool[i];
    // Size, layer count and format must match exactly. Depth is not compared: a texture lacking it
    // gets it below, and one that has it can also serve a pass that needs none.
    if (t.size == size && t.layer_count == layers && t.format == format) {
      texture = std::move(pool[i]);
      // Fills the hole with the last entry, so removal does not shift the rest; pool order is not
      // kept. The test avoids moving an entry onto itself.
      if (i + 1 != pool.size()) pool[i] = std::move(pool.back());
      pool.pop_back();
      if (needs_depth && !texture->supports_depth()) device.init_fbos(*texture, true);
      texture->last_frame_used = device.frame_id();
      break;
    }
  }
  if (!texture) {
    counters.targets_created.add(1);
    Result<gl::Texture, TextureError> created =
        device.create_texture(api::TextureTarget::Array, format, size.width, size.height,
                              TextureFilter::Linear, RenderTargetInfo{needs_depth}, layers);
    if (created.is_err())
      fatalf("bug: a render target cannot be created: {}", created.error().message);
    texture = std::move(created).value();
  }

  // These checks cover pooled and new textures alike. The first two matter because the size was
  // derived from the used rectangles, not from `max_dynamic_size`.
  if (!(texture->width() >= list.max_dynamic_size.width)) {
    fatal("assertion failed: dimensions.width >= self.max_dynamic_size.width");
  }
  if (!(texture->height() >= list.max_dynamic_size.height)) {
    fatal("assertion failed: dimensions.height >= self.max_dynamic_size.height");
  }
  if (texture->format != format) {
    fatalf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`", dbg(texture->format),
           dbg(format));
  }
  if (texture->layer_count != layers) {
    fatalf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`", texture->layer_count,
           layers);
  }
  if (needs_depth && !texture->supports_depth()) {
    fatal("assertion failed: t.supports_depth() >= self.needs_depth()");
  }
  return texture;
}

void Renderer::draw_frame(Frame& frame, std::optional<geom::DeviceIntSize> device_size,
                          uint64_t frame_id, RendererStats& stats, bool clear_framebuffer) {
  gl::GlFunctionTable& gl = device.gl();
  const GpuDebugMethod method = gpu_profiler.debug_method();
  GpuMarker group = GpuMarker::new_(device.shared_gl(), "draw frame", method);
  // A frame without passes counts as rendered, but returns before any GL state is set, and so also
  // without queuing debug items or dropping unused output framebuffers.
  if (frame.passes.empty()) {
    frame.has_been_rendered = true;
    return;
  }

  // Puts the state in a known position, whatever was drawn before. Depth writes stay off until a
  // step turns them on, which the main framebuffer's clear relies on doing itself.
  gl.depth_mask(0);
  gl.disable(gl::BLEND);
  gl.disable(gl::STENCIL_TEST);

  {
    // The uploads come before the first pass, since the passes' draws take their primitive
    // headers, transforms and task data from these textures. The braces limit the timer to this
    // step.
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kDataInit);
    vertex_data_textures.update(device, frame.prim_headers.headers_float,
                                frame.prim_headers.headers_int, frame.transform_palette,
                                frame.render_tasks.task_data);
  }

  const RenderTaskGraph& render_tasks = frame.render_tasks;
  for (size_t i = 0; i < frame.passes.size(); ++i) {
    RenderPass& pass = frame.passes[i];
    GpuMarker pass_group = GpuMarker::new_(device.shared_gl(), fmt::format("pass {}", i), method);
    // Bound in every pass, because end_pass at the foot of the loop hands over new outputs.
    texture_resolver->bind(TextureSource{TextureSource::PrevPassAlpha{}},
                           static_cast<size_t>(TextureSampler::PrevPassAlpha), device);
    texture_resolver->bind(TextureSource{TextureSource::PrevPassColor{}},
                           static_cast<size_t>(TextureSampler::PrevPassColor), device);

    if (auto* main = std::get_if<RenderPass::MainFramebuffer>(&pass.kind)) {
      // Without a device size there is no framebuffer to draw into: the main pass is skipped while
      // off-screen passes still run.
      if (!device_size) continue;
      stats.color_target_count += 1;
      draw_main_framebuffer(frame, main->main_target, *device_size, frame_id, stats,
                            clear_framebuffer);
      continue;
    }

    auto& off_screen = std::get<RenderPass::OffScreen>(pass.kind);
    // All colour targets of a pass are layers of one texture, so a single target needing depth
    // makes the whole texture need it.
    bool color_needs_depth = false;
    for (const ColorRenderTarget& t : off_screen.color.targets) {
      color_needs_depth = color_needs_depth || color_target_needs_depth(t);
    }
    std::optional<gl::Texture> alpha_texture = allocate_target_texture(
        off_screen.alpha, api::ImageFormat::R8, false, frame.profile_counters);
    std::optional<gl::Texture> color_texture = allocate_target_texture(
        off_screen.color, api::ImageFormat::RGBA8, color_needs_depth, frame.profile_counters);

    // Cached results persist in their textures: a frame drawn again leaves them as they are.
    if (!frame.has_been_rendered) {
      for (const auto& [key, target] : off_screen.texture_cache) {
        draw_texture_cache_target(key, target, render_tasks, stats);
      }
      draw_picture_cache_targets(off_screen.picture_cache, frame.content_origin, render_tasks,
                                 stats);
    }

    // The dereference holds because a list with at least one target always got a texture; with
    // none, the loop does not run.
    for (size_t j = 0; j < off_screen.alpha.targets.size(); ++j) {
      draw_alpha_target(off_screen.alpha.targets[j], static_cast<uint32_t>(j), *alpha_texture,
                        render_tasks, stats);
    }

    for (size_t j = 0; j < off_screen.color.targets.size(); ++j) {
      const ColorRenderTarget& target = off_screen.color.targets[j];
      stats.color_target_count += 1;
      // Asked again per target: a layer that needs no depth is drawn and cleared without it, even
      // where its texture has depth for another layer.
      const bool with_depth = color_target_needs_depth(target);
      const DrawTarget draw_target =
          DrawTarget::from_texture(*color_texture, static_cast<uint32_t>(j), with_depth);
      draw_color_target(draw_target, target, frame.content_origin, ClearColor{0, 0, 0, 0},
                        with_depth ? std::optional<float>(1.0f) : std::nullopt, render_tasks,
                        target_projection(color_texture->size), frame_id, stats);
    }

    // The textures move out of this pass only after all its draws, together with the index under
    // which they may be saved. A list without targets passes on nothing.
    std::optional<PassOutput> alpha_output;
    if (alpha_texture)
      alpha_output = PassOutput{std::move(*alpha_texture), off_screen.alpha.saved_index};
    std::optional<PassOutput> color_output;
    if (color_texture)
      color_output = PassOutput{std::move(*color_texture), off_screen.color.saved_index};
    texture_resolver->end_pass(device, std::move(alpha_output), std::move(color_output));
  }

  // Queued for the end of the render; the views of the renderer's own state are drawn there once.
  if (device_size) {
    draw_frame_debug_items(frame.debug_items);
    draw_frame_debug_items(frame.debug_shapes);
  }

  // Output framebuffers this frame did not use go.
  for (auto it = output_framebuffers.begin(); it != output_framebuffers.end();) {
    if (it->second.last_access != frame_id) {
      const gl::GLuint fbo[] = {it->second.fbo_id.value};
      gl.delete_framebuffers(fbo);
      // Advances the iterator before the erase invalidates the entry it pointed to. The GL
      // framebuffer is deleted first, while its id can still be read.
      output_framebuffers.erase(it++);
    } else {
      ++it;
    }
  }

  frame.has_been_rendered = true;
}

// Takes one of three ways: the native compositor, the renderer's own tile compositing, or drawing
// `main_target` directly when picture caching is off. With picture caching on, `main_target` is
// not drawn, and the clear request reaches only the tile compositing.
void Renderer::draw_main_framebuffer(Frame& frame, const ColorRenderTarget& main_target,
                                     geom::DeviceIntSize device_size, uint64_t frame_id,
                                     RendererStats& stats, bool clear_framebuffer) {
  const bool top_left = device.surface_origin_is_top_left();
  const geom::DeviceIntPoint origin = frame.content_origin;
  const geom::DeviceIntRect& device_rect = frame.device_rect;
  const auto left = static_cast<float>(origin.x);
  const auto right = static_cast<float>(origin.x + device_rect.size.width);
  auto bottom = static_cast<float>(origin.y);
  auto top = static_cast<float>(origin.y + device_rect.size.height);
  // Swapped when y = 0 is the bottom row, so that content y still grows downwards on screen.
  if (!top_left) std::swap(bottom, top);
  const Projection projection = ortho_projection(left, right, bottom, top);

  geom::DeviceIntRect rect = device_rect;
  // Measures the rectangle from the bottom instead. In a device 1080 high, a rectangle at y = 100
  // with height 200 moves to 1080 - 100 - 200 = 780.
  if (!top_left) rect.origin.y = device_size.height - rect.origin.y - rect.size.height;
  const DrawTarget draw_target{DrawTarget::Default{rect, device_size, top_left}};

  if (frame.composite_state.picture_caching_is_enabled) {
    if (auto* native = std::get_if<CompositorConfig::Native>(&compositor_config.value)) {
      composite_native(frame.composite_state.descriptors, *native->compositor);
    } else {
      const auto& draw = std::get<CompositorConfig::Draw>(compositor_config.value);
      TileCompositor compositor = TileCompositor::of(*this);
      composite_tiles(compositor, frame.composite_state, clear_framebuffer, draw_target, projection,
                      CompositeOutput{stats.total_draw_calls, stats.dirty_rects},
                      draw.max_partial_present_rects);
    }
    return;
  }

  if (clear_framebuffer) {
    device.bind_draw_target(draw_target);
    // A GL depth clear obeys the depth mask, which draw_frame switched off; without this the old
    // depth values would remain.
    device.enable_depth_write();
    // With no clear colour set, only depth is cleared and the existing pixels stay.
    std::optional<ClearColor> color;
    if (clear_color)
      color = ClearColor{clear_color->r, clear_color->g, clear_color->b, clear_color->a};
    device.clear_target(color, 1.0f, std::nullopt);
  }
  // Both clear values are empty because any clear asked for has just been done; passing them here
  // would also wipe a framebuffer the caller wanted kept.
  draw_color_target(draw_target, main_target, origin, std::nullopt, std::nullopt,
                    frame.render_tasks, projection, frame_id, stats);
}

}  // namespace vexil
