// Instanced draws of every instance type, framebuffer blits between targets, and the scaled
// copies of cs_scale.
#include <algorithm>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {

namespace {

// Every kind except the two vector-path ones has its own vertex array in `vaos`. VectorStencil and
// VectorCover leave the switch and reach the fatal call, so a batch of those kinds stops the
// program instead of drawing with a wrong layout.
const VAO& vao_of(const RendererVaos& vaos, VertexArrayKind kind) {
  switch (kind) {
    case VertexArrayKind::Primitive: return vaos.prim_vao;
    case VertexArrayKind::Blur: return vaos.blur_vao;
    case VertexArrayKind::Clip: return vaos.clip_vao;
    case VertexArrayKind::Border: return vaos.border_vao;
    case VertexArrayKind::Scale: return vaos.scale_vao;
    case VertexArrayKind::LineDecoration: return vaos.line_vao;
    case VertexArrayKind::Gradient: return vaos.gradient_vao;
    case VertexArrayKind::Resolve: return vaos.resolve_vao;
    case VertexArrayKind::SvgFilter: return vaos.svg_filter_vao;
    case VertexArrayKind::Composite: return vaos.composite_vao;
    case VertexArrayKind::VectorStencil:
    case VertexArrayKind::VectorCover: break;
  }
  fatal("bug: no vertex array for the vector-path layouts");
}

}  // namespace

// Maps left..right and bottom..top onto -1..1, with the translation in the last four elements. For
// left 0 and right 200 the x scale is 2/200 = 0.01 and the translation -1, so x = 50 lands at
// -0.5.
Projection ortho_projection(float left, float right, float bottom, float top) {
  return Projection::from_array(
      {2.0f / (right - left), 0, 0, 0,  //
       0, 2.0f / (top - bottom), 0, 0,  //
       0, 0, -2.0f / (kProjectionFar - kProjectionNear), 0, -(right + left) / (right - left),
       -(top + bottom) / (top - bottom),
       -(kProjectionFar + kProjectionNear) / (kProjectionFar - kProjectionNear), 1});
}

// Passing 0 as bottom and the height as top sends y = 0 to -1, with no flip. An empty size would
// divide by zero.
Projection target_projection(geom::DeviceIntSize size) {
  return ortho_projection(0, static_cast<float>(size.width), 0, static_cast<float>(size.height));
}

// Draws `count` equally sized records as quads of six indices each. The caller must have bound the
// program already, as `handle_scaling` does; this sets only textures and vertex data.
void Renderer::draw_instanced_batch_bytes(std::span<const uint8_t> records, size_t count,
                                          VertexArrayKind kind, const BatchTextures& textures,
                                          RendererStats& stats) {
  // Also guards the stride division below.
  if (count == 0) return;
  for (size_t unit = 0; unit < textures.colors.size(); ++unit) {
    texture_resolver->bind(textures.colors[unit], unit, device);
  }
  if (dither_texture) {
    device.bind_texture(static_cast<size_t>(TextureSampler::Dither), *dither_texture,
                        Swizzle::Rgba);
  }
  const VAO& vao = vao_of(vaos, kind);
  device.bind_vao(vao);
  // `records` must hold exactly `count` records back to back: 192 bytes for 3 instances give a
  // stride of 64.
  const size_t stride = records.size() / count;
  // A plain draw reads only the first instance, so each record is uploaded by itself before its
  // draw. Five instances then count as five draw calls instead of one, while the vertex count
  // stays 30 either way.
  if (debug_flags & api::debug_flags::DISABLE_BATCHING) {
    for (size_t i = 0; i < count; ++i) {
      device.update_vao_instances(vao, records.subspan(i * stride, stride),
                                  BufferUsageHint::Stream);
      device.gl().draw_elements(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0);
      profile_counters.draw_calls.add(1);
      stats.total_draw_calls += 1;
    }
  } else {
    device.update_vao_instances(vao, records, BufferUsageHint::Stream);
    device.gl().draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0,
                                        static_cast<gl::GLsizei>(count));
    profile_counters.draw_calls.add(1);
    stats.total_draw_calls += 1;
  }
  profile_counters.vertices.add(6 * count);
}

// Copies each request's source rectangle into `draw_target` with a framebuffer blit, so no program
// or vertex array is involved.
void Renderer::handle_blits(std::span<const BlitRequest> blits, const RenderTaskGraph& render_tasks,
                            const DrawTarget& draw_target, geom::DeviceIntPoint content_origin) {
  if (blits.empty()) return;
  GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kBlit);
  for (const BlitRequest& blit : blits) {
    TextureSource source;
    int32_t layer = 0;
    geom::DeviceIntRect source_rect;
    if (const auto* task_id = std::get_if<RenderTaskId>(&blit.source)) {
      // A task's result lies in the previous pass's colour output.
      source = TextureSource{TextureSource::PrevPassColor{}};
      std::tie(source_rect, layer) = render_tasks[*task_id].location.target_rect();
    } else {
      const auto& image = std::get<BlitRequest::Texture>(blit.source);
      source = image.texture;
      layer = image.layer;
      source_rect = image.rect;
    }
    std::optional<ResolvedTexture> resolved = texture_resolver->resolve(source);
    if (!resolved) fatal("BUG: invalid source texture can't be handled by a blit");
    // A framebuffer blit ignores texture swizzles, so a Bgra source would arrive with its channels
    // unswapped. This is only logged and the blit still runs.
    if (resolved->swizzle == Swizzle::Bgra) {
      VX_ERROR(kRendererLogTarget, "Swizzle {} can't be handled by a blit", dbg(resolved->swizzle));
    }
    const ReadTarget read_target =
        ReadTarget::from_texture(*resolved->texture, static_cast<uint32_t>(layer));

    // Target rectangles are relative to the content, so its origin is subtracted before any flip.
    geom::DeviceIntRect dest = blit.target_rect;
    dest.origin.x -= content_origin.x;
    dest.origin.y -= content_origin.y;
    if (const auto* fb = std::get_if<DrawTarget::Default>(&draw_target.value)) {
      if (!fb->surface_origin_is_top_left) {
        dest.origin.x += fb->rect.origin.x;
        // With a bottom-left surface origin the rectangle is mirrored vertically within the
        // framebuffer rectangle. For a framebuffer at y 0 with height 600, a destination at y 100
        // and 50 high moves to 600 - 100 - 50 = 450.
        dest.origin.y = fb->rect.origin.y + fb->rect.size.height - dest.origin.y - dest.size.height;
      }
    } else if (std::holds_alternative<DrawTarget::NativeSurface>(draw_target.value)) {
      fatal("bug: is this ever used for native surfaces?");
    }
    device.blit_render_target(read_target, source_rect, draw_target, dest, TextureFilter::Linear);
  }
}

void Renderer::handle_scaling(const ScalingInstances& scalings, const Projection& projection,
                              RendererStats& stats) {
  if (scalings.empty()) return;
  GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kScale);
  // When the program can't be bound, all scalings of this call are skipped.
  if (!shaders->cs_scale.bind(device, projection, renderer_errors)) return;
  // Instances are grouped by source because a batch has one set of textures. The source goes to
  // the first two colour units, and the third gets a default `TextureSource`.
  for (const auto& [source, instances] : scalings) {
    draw_instanced_batch(std::span<const ScalingInstance>(instances), VertexArrayKind::Scale,
                         BatchTextures{{source, source, TextureSource{}}}, stats);
  }
}

}  // namespace vexil
