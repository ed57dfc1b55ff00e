// Drawing batch containers (opaque batches front to back with depth, then transparent batches
// with their blend modes) and the clip-mask batch lists of alpha targets.
#include "base/fatal.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/renderer/composite_tiles.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {

namespace {

using api::debug_flags::DISABLE_ALPHA_PASS;
using api::debug_flags::DISABLE_BATCHING;
using api::debug_flags::DISABLE_CLIP_MASKS;
using api::debug_flags::DISABLE_GRADIENT_PRIMS;
using api::debug_flags::DISABLE_OPAQUE_PASS;
using api::debug_flags::DISABLE_TEXT_PRIMS;
using api::debug_flags::SHOW_OVERDRAW;

// The shader modes of the three passes of subpixel text over a background colour.
constexpr int32_t kSubpixelBgPass0 = static_cast<int32_t>(ColorMode::SUBPX_BG_PASS0);
constexpr int32_t kSubpixelBgPass1 = static_cast<int32_t>(ColorMode::SUBPX_BG_PASS1);
constexpr int32_t kSubpixelBgPass2 = static_cast<int32_t>(ColorMode::SUBPX_BG_PASS2);

// Mix modes map one to one onto the equations of the KHR advanced blend extension. Normal has no
// such equation and falls out of the switch to 0, which GL does not accept as an equation, so
// callers must deal with Normal first, as set_blend_mode does.
gl::GLenum advanced_equation(api::MixBlendMode mode) {
  switch (mode) {
    case api::MixBlendMode::Normal: break;
    case api::MixBlendMode::Multiply: return gl::MULTIPLY_KHR;
    case api::MixBlendMode::Screen: return gl::SCREEN_KHR;
    case api::MixBlendMode::Overlay: return gl::OVERLAY_KHR;
    case api::MixBlendMode::Darken: return gl::DARKEN_KHR;
    case api::MixBlendMode::Lighten: return gl::LIGHTEN_KHR;
    case api::MixBlendMode::ColorDodge: return gl::COLORDODGE_KHR;
    case api::MixBlendMode::ColorBurn: return gl::COLORBURN_KHR;
    case api::MixBlendMode::HardLight: return gl::HARDLIGHT_KHR;
    case api::MixBlendMode::SoftLight: return gl::SOFTLIGHT_KHR;
    case api::MixBlendMode::Difference: return gl::DIFFERENCE_KHR;
    case api::MixBlendMode::Exclusion: return gl::EXCLUSION_KHR;
    case api::MixBlendMode::Hue: return gl::HSL_HUE_KHR;
    case api::MixBlendMode::Saturation: return gl::HSL_SATURATION_KHR;
    case api::MixBlendMode::Color: return gl::HSL_COLOR_KHR;
    case api::MixBlendMode::Luminosity: return gl::HSL_LUMINOSITY_KHR;
  }
  return 0;
}

// Both passes ask this before they look up a shader or touch blend state, so a skipped batch
// leaves GL as the batch before it left it. The gradient flag drops only brush batches whose inner
// kind is a radial or linear gradient; other brushes still draw.
bool is_skipped(const BatchKind& kind, api::DebugFlags flags) {
  if ((flags & DISABLE_TEXT_PRIMS) && kind.is<BatchKind::TextRun>()) return true;
  if ((flags & DISABLE_GRADIENT_PRIMS) && kind.is<BatchKind::Brush>()) {
    const BrushBatchKind& brush = std::get<BatchKind::Brush>(kind.value).kind;
    return brush.is<BrushBatchKind::RadialGradient>() || brush.is<BrushBatchKind::LinearGradient>();
  }
  return false;
}

// copy_mix_blend_backdrop needs the content origin that only picture tasks carry, so a mix-blend
// batch naming a task of another kind stops the program here.
const RenderTaskKind::Picture& picture_of(const RenderTask& task) {
  const auto* picture = std::get_if<RenderTaskKind::Picture>(&task.kind.value);
  if (!picture) fatal("bug: composite on non-picture?");
  return *picture;
}

}  // namespace

// The profiler label and colour of a batch. The case numbers are positions of the alternatives in
// the brush variant, so reordering or inserting an alternative there silently relabels brushes
// here unless the cases move too. An index past 6 is labelled B_Opacity.
GpuProfileTag batch_kind_tag(const BatchKind& kind) {
  using gpu_tag::rgb8;
  if (kind.is<BatchKind::SplitComposite>()) return {"SplitComposite", rgb8(0, 0, 139)};
  if (kind.is<BatchKind::TextRun>()) return {"TextRun", rgb8(0, 0, 255)};
  const BrushBatchKind& brush = std::get<BatchKind::Brush>(kind.value).kind;
  switch (brush.value.index()) {
    case 0: return {"B_Solid", rgb8(255, 0, 0)};
    case 1: return {"B_Image", rgb8(0, 255, 127)};
    case 2: return {"B_Blend", rgb8(255, 165, 0)};
    case 3: return {"B_MixBlend", rgb8(255, 0, 255)};
    case 4: return {"B_YuvImage", rgb8(0, 100, 0)};
    case 5: return {"B_RadialGradient", rgb8(255, 182, 193)};
    case 6: return {"B_LinearGradient", rgb8(176, 224, 230)};
    default: return {"B_Opacity", rgb8(139, 0, 139)};
  }
}

// Sets equation and factors only; blending itself must already be enabled. The plain modes set
// both parts, since the previous batch may have left an advanced equation behind. An advanced
// equation takes no notice of the factors, so that branch leaves them alone.
void set_blend_mode(gl::GlFunctionTable& gl, const BlendMode& mode, bool needs_barrier) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, BlendMode::None>) {
          // Opaque batches are drawn with no blend mode set, so None arriving here means that a
          // batch was put in the wrong list.
          fatal("bug: opaque blend in alpha pass");
        } else if constexpr (std::is_same_v<M, BlendMode::Alpha>) {
          gl.blend_equation(gl::FUNC_ADD);
          // For colours not yet multiplied by their alpha: source 1.0 at alpha 0.5 over
          // destination 0.2 gives 0.5 + 0.1 = 0.6. The alpha channel simply adds the two alphas.
          gl.blend_func_separate(gl::SRC_ALPHA, gl::ONE_MINUS_SRC_ALPHA, gl::ONE, gl::ONE);
        } else if constexpr (std::is_same_v<M, BlendMode::PremultipliedAlpha>) {
          gl.blend_equation(gl::FUNC_ADD);
          // The source already contains its alpha, so it is added whole: 0.5 at alpha 0.5 over 0.2
          // gives 0.5 + 0.1 = 0.6.
          gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
        } else if constexpr (std::is_same_v<M, BlendMode::PremultipliedDestOut>) {
          gl.blend_equation(gl::FUNC_ADD);
          // The source colour is dropped and only its alpha counts: alpha 0.25 keeps three
          // quarters of the destination, and alpha 1 erases it.
          gl.blend_func(gl::ZERO, gl::ONE_MINUS_SRC_ALPHA);
        } else if constexpr (std::is_same_v<M, BlendMode::SubpixelDualSource>) {
          gl.blend_equation(gl::FUNC_ADD);
          // The shader's second output weighs the destination separately for each colour channel,
          // which a single alpha could not do for subpixel text.
          gl.blend_func_separate(gl::ONE, gl::ONE_MINUS_SRC1_COLOR, gl::ONE,
                                 gl::ONE_MINUS_SRC1_ALPHA);
        } else if constexpr (std::is_same_v<M, BlendMode::SubpixelConstantTextColor>) {
          // The text colour's alpha lives in the glyph coverage; the constant stays opaque.
          gl.blend_color(m.color.r, m.color.g, m.color.b, 1.0f);
          gl.blend_equation(gl::FUNC_ADD);
          // The source holds the coverage of each channel and the constant holds the text colour.
          // With text 0.8, coverage 0.5 and destination 0.2, a channel becomes 0.4 + 0.1 = 0.5.
          // Because the colour is GL state, it has to be set before the draw.
          gl.blend_func_separate(gl::CONSTANT_COLOR, gl::ONE_MINUS_SRC_COLOR, kGlConstantAlpha,
                                 gl::ONE_MINUS_SRC_ALPHA);
        } else if constexpr (std::is_same_v<M, BlendMode::SubpixelWithBgColor>) {
          gl.blend_equation(gl::FUNC_ADD);
          // Factors for the first of three passes: each destination channel is scaled down by the
          // source, and destination alpha is kept as it was because the second pass reads it.
          // draw_alpha_batch_container sets the factors of the other two.
          gl.blend_func_separate(gl::ZERO, gl::ONE_MINUS_SRC_COLOR, gl::ZERO, gl::ONE);
        } else {
          // Advanced equations read the destination pixel. Without coherent support GL leaves the
          // result undefined where that pixel was written by an earlier draw, unless a barrier
          // comes between.
          if (needs_barrier) gl.blend_barrier_khr();
          if (m.mode == api::MixBlendMode::Normal) {
            gl.blend_func_separate(gl::ZERO, gl::SRC_COLOR, gl::ZERO, gl::SRC_ALPHA);
            gl.blend_equation(gl::FUNC_ADD);
          } else {
            gl.blend_equation(advanced_equation(m.mode));
          }
        }
      },
      mode.value);
}

// Takes the place of the blend mode of each batch while overdraw is shown, so that layers pile up
// in the same way whatever mode they asked for.
void set_overdraw_blend(gl::GlFunctionTable& gl) {
  gl.blend_equation(gl::FUNC_ADD);
  gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
}

// Runs the opaque list, then the transparent one, into the target that is already bound. The order
// matters: opaque batches fill the depth buffer, and blended ones need the finished opaque pixels
// beneath them. A scissor set here is removed at the end, and the pixel local storage calls
// bracket the whole transparent list.
void Renderer::draw_alpha_batch_container(
    const AlphaBatchContainer& container, const DrawTarget& draw_target,
    geom::DeviceIntPoint content_origin, FramebufferKind framebuffer_kind,
    const Projection& projection, const RenderTaskGraph& render_tasks, RendererStats& stats) {
  gl::GlFunctionTable& gl = device.gl();
  const GpuDebugMethod method = gpu_profiler.debug_method();
  // Overdraw display concerns the main framebuffer only; other targets keep their real blending
  // even with the flag set.
  const bool overdraw = (debug_flags & SHOW_OVERDRAW) && framebuffer_kind == FramebufferKind::Main;
  // Blending off, except that overdraw display keeps it on in the framebuffer.
  auto blend_off = [&] {
    if (overdraw) {
      gl.enable(gl::BLEND);
    } else {
      gl.disable(gl::BLEND);
    }
  };

  const bool scissored = container.task_scissor_rect.has_value();
  // The task's rectangle is shifted into the target through the content origin. Scissoring stays
  // on for both passes, and mix-blend copies have to lift it for a moment, so they are told
  // whether it is on.
  if (scissored) {
    gl.enable(gl::SCISSOR_TEST);
    const geom::DeviceIntRect rect =
        draw_target.build_scissor_rect(container.task_scissor_rect, content_origin);
    gl.scissor(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  }

  if (!container.opaque_batches.empty() && !(debug_flags & DISABLE_OPAQUE_PASS)) {
    GpuMarker group = GpuMarker::new_(device.shared_gl(), "opaque batches", method);
    gpu_profiler.start_sampler(gpu_tag::kOpaquePass);
    blend_off();
    // Equal depths pass: split planes share theirs.
    gl.depth_func(gl::LEQUAL);
    device.enable_depth();
    device.enable_depth_write();
    // Reverse order puts the frontmost batch first: with batches 0, 1 and 2, the drawing order is
    // 2, 1, 0. Pixels covered by batch 2 then fail the depth test for 1 and 0 and are not shaded
    // again.
    for (auto it = container.opaque_batches.rbegin(); it != container.opaque_batches.rend(); ++it) {
      const DrawBatch& batch = *it;
      if (is_skipped(batch.key.kind, debug_flags)) continue;
      LazilyCompiledShader& shader = shaders->get(batch.key, batch.features, debug_flags);
      // A program that failed to build has queued its error; its batch is left out.
      if (!shader.bind(device, projection, renderer_errors)) continue;
      GpuMarker timer = gpu_profiler.start_timer(batch_kind_tag(batch.key.kind));
      draw_instanced_batch(std::span<const PrimitiveInstanceData>(batch.instances),
                           VertexArrayKind::Primitive, batch.key.textures, stats);
    }
    // Depth writes end here while the depth test stays on, so the transparent batches are hidden
    // by opaque ones in front of them but do not hide each other.
    gl.depth_mask(0);
    gpu_profiler.finish_sampler();
  }

  if (!container.alpha_batches.empty() && !(debug_flags & DISABLE_ALPHA_PASS)) {
    GpuMarker group = GpuMarker::new_(device.shared_gl(), "alpha batches", method);
    gpu_profiler.start_sampler(gpu_tag::kTransparentPass);
    gl.enable(gl::BLEND);
    const bool pixel_local_storage = device.capabilities().supports_pixel_local_storage;
    // Only fills the place of the dirty rectangles; the two pixel local storage draws add to the
    // draw count and report no dirty area.
    std::vector<geom::DeviceIntRect> no_dirty_rects;
    const CompositeOutput pls_output{stats.total_draw_calls, no_dirty_rects};
    if (pixel_local_storage) {
      TileCompositor compositor = TileCompositor::of(*this);
      init_pixel_local_storage(compositor, container.task_rect, projection, pls_output);
    }
    // None equals no blended mode, so the first such batch always sets its state instead of
    // inheriting whatever was set before this call.
    BlendMode prev_blend_mode{BlendMode::None{}};
    auto set_blend = [&](const BlendMode& mode) {
      if (overdraw) {
        set_overdraw_blend(gl);
      } else {
        set_blend_mode(gl, mode, advanced_blend_needs_barrier);
      }
    };
    // Blending depends on order, so this list runs forwards, unlike the opaque one.
    for (const DrawBatch& batch : container.alpha_batches) {
      if (is_skipped(batch.key.kind, debug_flags)) continue;
      // The added feature can select another shader than the opaque pass gets for the same key.
      LazilyCompiledShader& shader =
          shaders->get(batch.key, batch.features | BatchFeatures::ALPHA_PASS, debug_flags);
      // Blend state changes only between batches of different modes. It is set before the shader
      // is bound, so if the bind fails, prev_blend_mode still matches what GL holds.
      if (batch.key.blend_mode != prev_blend_mode) {
        set_blend(batch.key.blend_mode);
        prev_blend_mode = batch.key.blend_mode;
      }
      // The copy is taken right before the draw, so the backdrop includes all that earlier batches
      // have drawn. It binds the draw target again before it returns, which the draw below relies
      // on.
      if (const auto* brush = std::get_if<BatchKind::Brush>(&batch.key.kind.value)) {
        if (const auto* mix = std::get_if<BrushBatchKind::MixBlend>(&brush->kind.value)) {
          copy_mix_blend_backdrop(*mix, draw_target, content_origin, scissored, render_tasks);
        }
      }
      GpuMarker timer = gpu_profiler.start_timer(batch_kind_tag(batch.key.kind));
      if (!shader.bind(device, projection, renderer_errors)) continue;
      const bool subpixel_with_bg = batch.key.blend_mode.is<BlendMode::SubpixelWithBgColor>();
      // The mode belongs to the bound program, so it is switched after the bind and before the
      // draw.
      if (subpixel_with_bg) device.switch_mode(kSubpixelBgPass0);
      draw_instanced_batch(std::span<const PrimitiveInstanceData>(batch.instances),
                           VertexArrayKind::Primitive, batch.key.textures, stats);
      if (!subpixel_with_bg) continue;

      // The instances, textures and vertex array stay bound for the second and third passes.
      // Drawn one at a time, the instance buffer holds only the last record, so those passes go
      // one at a time too.
      const auto count = static_cast<gl::GLsizei>(batch.instances.size());
      auto draw_again = [&] {
        // The direct call reuses the instance buffer that the first pass filled: six indices make
        // one quad, repeated for each instance.
        if (debug_flags & DISABLE_BATCHING) {
          draw_instanced_batch(std::span<const PrimitiveInstanceData>(batch.instances),
                               VertexArrayKind::Primitive, batch.key.textures, stats);
        } else {
          gl.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0, count);
        }
      };
      if (overdraw) {
        set_overdraw_blend(gl);
      } else {
        gl.blend_equation(gl::FUNC_ADD);
        // Adds the source in proportion to how transparent the destination is, using the alpha
        // kept by the first pass: nothing at alpha 1, three quarters at alpha 0.25. Destination
        // alpha is again unchanged.
        gl.blend_func_separate(gl::ONE_MINUS_DST_ALPHA, gl::ONE, gl::ZERO, gl::ONE);
      }
      // The result needs no check, since the same shader was bound for the first pass of this
      // batch.
      shader.bind(device, projection, renderer_errors);
      device.switch_mode(kSubpixelBgPass1);
      draw_again();
      if (overdraw) {
        set_overdraw_blend(gl);
      } else {
        gl.blend_equation(gl::FUNC_ADD);
        // Adds the source colour in full and, for the first time in the three passes, updates
        // alpha: source 0.5 over destination 0.5 gives 0.5 + 0.25 = 0.75.
        gl.blend_func_separate(gl::ONE, gl::ONE, gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
      }
      shader.bind(device, projection, renderer_errors);
      device.switch_mode(kSubpixelBgPass2);
      draw_again();
      // The next batch sets its blend state afresh.
      prev_blend_mode = BlendMode{BlendMode::None{}};
    }
    // Runs even if every batch was skipped, because the matching init turned pixel local storage
    // on and the resolve turns it off.
    if (pixel_local_storage) {
      TileCompositor compositor = TileCompositor::of(*this);
      resolve_pixel_local_storage(compositor, container.task_rect, projection, pls_output);
    }
    gl.disable(gl::DEPTH_TEST);
    blend_off();
    gpu_profiler.finish_sampler();
  }

  if (scissored) gl.disable(gl::SCISSOR_TEST);
}

// Copies what the draw target holds behind a mix-blend picture into the backdrop task's rectangle
// of the previous pass's colour texture, because a shader cannot portably read the target it draws
// to. That texture must be resolvable at this point.
void Renderer::copy_mix_blend_backdrop(const BrushBatchKind::MixBlend& mix,
                                       const DrawTarget& draw_target,
                                       geom::DeviceIntPoint content_origin, bool scissored,
                                       const RenderTaskGraph& render_tasks) {
  gl::GlFunctionTable& gl = device.gl();
  // GL clips blit writes to the scissor, and the scissor rectangle is in draw target coordinates,
  // which mean nothing in the backdrop texture.
  if (scissored) gl.disable(gl::SCISSOR_TEST);
  std::optional<ResolvedTexture> dest_texture =
      texture_resolver->resolve(TextureSource{TextureSource::PrevPassColor{}});
  auto [dest_rect, dest_layer] = render_tasks[mix.backdrop_id].location.target_rect();
  const RenderTask& picture_task = render_tasks[mix.task_id];
  const RenderTask& source_task = render_tasks[mix.source_id];
  const RenderTaskKind::Picture& picture = picture_of(picture_task);
  const RenderTaskKind::Picture& source = picture_of(source_task);
  const geom::DeviceIntRect picture_rect = picture_task.location.target_rect().first;
  // Finds the source picture's place in the target: subtracting the picture's content origin gives
  // the shift from content to target, and the source's content origin is then shifted by it. With
  // the picture at (100, 50), its content origin (20, 10) and the source's (60, 40), the copy
  // starts at (140, 80).
  geom::DeviceIntRect src_rect{
      {picture_rect.origin.x - picture.content_origin.x + source.content_origin.x,
       picture_rect.origin.y - picture.content_origin.y + source.content_origin.y},
      dest_rect.size};

  const ReadTarget read_target = ReadTarget::from_draw_target(draw_target);
  if (const auto* framebuffer = std::get_if<DrawTarget::Default>(&draw_target.value)) {
    // The frame is drawn into the framebuffer's drawing rectangle, which need not start at the
    // framebuffer's corner (a document view placed away from it).
    const geom::DeviceIntRect& drawn = framebuffer->rect;
    const int32_t x = src_rect.origin.x - content_origin.x;
    const int32_t y = src_rect.origin.y - content_origin.y;
    src_rect.origin.x = drawn.origin.x + x;
    // With the drawing rectangle at y 0 and 600 high, a copy 50 high at y 80 is read from y 80 if
    // the surface starts at the top, and from 600 - 80 - 50 = 470 if it starts at the bottom.
    if (framebuffer->surface_origin_is_top_left) {
      src_rect.origin.y = drawn.origin.y + y;
    } else {
      // The frame is drawn upside down: it is read bottom up, and writing the copy flipped
      // leaves it upright.
      src_rect.origin.y = drawn.origin.y + drawn.size.height - y - src_rect.size.height;
      // A negative height makes the blit write upside down: y 10 with height 30 becomes y 40 with
      // height -30, the same rows in reverse.
      dest_rect.origin.y += dest_rect.size.height;
      dest_rect.size.height = -dest_rect.size.height;
    }
  }
  device.blit_render_target(
      read_target, src_rect,
      DrawTarget::from_texture(*dest_texture->texture, static_cast<uint32_t>(dest_layer), false),
      dest_rect, TextureFilter::Linear);
  // The blit moved the framebuffer bindings. Without this, the batch would be drawn into the
  // backdrop texture.
  device.bind_draw_target(draw_target);
  if (device.bound_read_framebuffer() != device.default_read_framebuffer()) {
    device.reset_read_target();
  }
  if (scissored) gl.enable(gl::SCISSOR_TEST);
}

// Draws the clip instances in four groups, each with its own shader. It sets no blend or scissor
// state, so the caller's stays in force throughout.
void Renderer::draw_clip_batch_list(const ClipBatchList& list, const Projection& projection,
                                    RendererStats& stats) {
  if (debug_flags & DISABLE_CLIP_MASKS) return;
  const GpuDebugMethod method = gpu_profiler.debug_method();
  auto draw = [&](std::string_view group_label, LazilyCompiledShader& shader,
                  const std::vector<ClipMaskInstance>& instances, const TextureSource& source) {
    GpuMarker group = GpuMarker::new_(device.shared_gl(), group_label, method);
    // A shader that cannot be bound costs only its own group; the others are still drawn.
    if (!shader.bind(device, projection, renderer_errors)) return;
    draw_instanced_batch(std::span<const ClipMaskInstance>(instances), VertexArrayKind::Clip,
                         BatchTextures{{source, TextureSource{}, TextureSource{}}}, stats);
  };
  if (!list.slow_rectangles.empty()) {
    draw("slow clip rectangles", shaders->cs_clip_rectangle, list.slow_rectangles, TextureSource{});
  }
  if (!list.fast_rectangles.empty()) {
    draw("fast clip rectangles", shaders->cs_clip_rectangle_fast_path, list.fast_rectangles,
         TextureSource{});
  }
  // Shadows and images are kept per source texture, as one draw can bind only one of them; each
  // source gets a draw of its own.
  for (const auto& [source, instances] : list.box_shadows) {
    draw("box-shadows", shaders->cs_clip_box_shadow, instances, source);
  }
  for (const auto& [source, instances] : list.images) {
    draw("clip images", shaders->cs_clip_image, instances, source);
  }
}

}  // namespace vexil
