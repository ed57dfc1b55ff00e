// The targets of a pass: colour targets (into the framebuffer or a layer of the pass's colour
// texture), texture-cache targets, picture-cache tiles and alpha (mask) targets, each drawn in
// its fixed order of kinds.
#include "base/fatal.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {

namespace {

ClearColor clear_color_of(const api::ColorF& c) { return {c.r, c.g, c.b, c.a}; }

// From this many rects on, a list of clears is one instanced draw of cs_clear rather than a
// scissored clear per rect. A software rasteriser draws each scissored clear as a quad with the
// state checks of a whole draw, so long lists gain several times over; for one or two rects the
// two ways differ by a few microseconds, and the plain clears need no program.
constexpr size_t kClearsDrawnAsQuads = 3;

// Fills the rect `rect_of(item)` of each of `items` (device pixels of the bound target, whose
// projection is `projection`) with `value`, 0 or 1, in every channel, in order; blending and
// depth must be off. Rects without area are skipped, as a scissored clear of one clears nothing.
template <typename Item, typename RectOf>
void clear_rects(Renderer& r, std::span<const Item> items, RectOf rect_of, int32_t value,
                 const Projection& projection, RendererStats& stats) {
  // Sizes are signed, so a rect with a negative width or height is skipped as well as one of zero
  // size.
  auto has_area = [](const geom::DeviceIntRect& rect) {
    return rect.size.width > 0 && rect.size.height > 0;
  };
  // The count is taken before rects without area are dropped: three items of which two are empty
  // still go through the program, as a single instance.
  if (items.size() < kClearsDrawnAsQuads) {
    const float v = static_cast<float>(value);
    for (const Item& item : items) {
      const geom::DeviceIntRect rect = rect_of(item);
      if (has_area(rect)) r.device.clear_target(ClearColor{v, v, v, v}, std::nullopt, rect);
    }
    return;
  }
  // The renderer lends this vector as scratch space so that its capacity survives from call to
  // call. Its contents count only until the next clear_rects, which starts by emptying it.
  std::vector<ResolveInstance>& instances = r.clear_instances;
  instances.clear();
  instances.reserve(items.size());
  for (const Item& item : items) {
    const geom::DeviceIntRect rect = rect_of(item);
    if (!has_area(rect)) continue;
    instances.push_back(ResolveInstance{
        {static_cast<float>(rect.origin.x), static_cast<float>(rect.origin.y),
         static_cast<float>(rect.size.width), static_cast<float>(rect.size.height)}});
  }
  if (instances.empty()) return;
  // If the program cannot be bound, the rects stay uncleared and drawing goes on; the error goes
  // into renderer_errors.
  if (!r.shaders->cs_clear.bind(r.device, projection, r.renderer_errors)) return;
  // An instance carries only its rect. The fill value goes to the bound program as its mode, so
  // this has to follow the bind, and one draw can fill with one value only.
  r.device.switch_mode(value);
  r.draw_instanced_batch(std::span<const ResolveInstance>(instances), VertexArrayKind::Resolve,
                         BatchTextures::no_texture(), stats);
}

}  // namespace

// Only opaque batches count. A target whose containers hold nothing but alpha batches may be bound
// without depth, and draw_color_target checks a layer against this answer.
bool color_target_needs_depth(const ColorRenderTarget& target) {
  for (const AlphaBatchContainer& container : target.alpha_batch_containers) {
    if (!container.opaque_batches.empty()) return true;
  }
  return false;
}

// Draws one colour target from its clear to the copies handed to the host. The steps share one
// bound target, and each draws over what the earlier ones left: blits, blurs, scalings, SVG
// filters, then the batch containers. An absent clear_color or clear_depth leaves that buffer out
// of the clear. content_origin is the point of the tasks' space that lands on the target's origin,
// which is why draw_frame_outputs subtracts it again.
void Renderer::draw_color_target(const DrawTarget& draw_target, const ColorRenderTarget& target,
                                 geom::DeviceIntPoint content_origin,
                                 std::optional<ClearColor> clear_color,
                                 std::optional<float> clear_depth,
                                 const RenderTaskGraph& render_tasks, const Projection& projection,
                                 uint64_t frame_id, RendererStats& stats) {
  gl::GlFunctionTable& gl = device.gl();
  profile_counters.color_targets.add(1);
  GpuMarker group =
      GpuMarker::new_(device.shared_gl(), "color target", gpu_profiler.debug_method());

  const auto* layer = std::get_if<DrawTarget::Texture>(&draw_target.value);
  // Only a texture layer states whether it was bound with depth, so only a layer can be checked.
  // Opaque batches drawn without a depth buffer would cover each other in draw order instead of by
  // depth.
  if (layer && !layer->with_depth && color_target_needs_depth(target)) {
    fatal("assertion failed: with_depth >= target.needs_depth()");
  }
  const FramebufferKind framebuffer_kind =
      std::holds_alternative<DrawTarget::Default>(draw_target.value) ? FramebufferKind::Main
                                                                     : FramebufferKind::Other;
  const bool overdraw =
      (debug_flags & api::debug_flags::SHOW_OVERDRAW) && framebuffer_kind == FramebufferKind::Main;
  // Stands in for a plain disable in the steps below: while overdraw is displayed on the main
  // framebuffer, it leaves blending on. Calling gl.disable directly in a new step would drop that
  // step from the display.
  auto blend_off = [&] {
    if (overdraw) {
      gl.enable(gl::BLEND);
    } else {
      gl.disable(gl::BLEND);
    }
  };

  {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kTargetInit);
    device.bind_draw_target(draw_target);
    gl.disable(gl::DEPTH_TEST);
    blend_off();
    // GL applies the depth mask to clears too, so without depth writes the depth clear below would
    // change nothing. Writes go off again right after it, and the steps that follow start with the
    // depth buffer protected.
    if (clear_depth) device.enable_depth_write();

    // Left empty, the clear has no scissor. A framebuffer rect of 800 by 600 at the origin of an
    // 800 by 600 surface needs none; the same rect on a 1600 by 600 surface is passed on, so that
    // the other half keeps its pixels.
    std::optional<geom::DeviceIntRect> clear_rect;
    if (const auto* fb = std::get_if<DrawTarget::Default>(&draw_target.value)) {
      const bool whole =
          fb->rect.origin == geom::DeviceIntPoint{0, 0} && fb->rect.size == fb->total_size;
      if (!whole) clear_rect = fb->rect;
    } else if (layer) {
      // The tasks of a layer lie within its used rect, so clearing that part is enough. With
      // scissored_clears off the layer is cleared without a scissor.
      if (scissored_clears) clear_rect = target.used_rect;
    } else if (std::holds_alternative<DrawTarget::NativeSurface>(draw_target.value)) {
      // Native surfaces are bound and unbound around each tile in draw_picture_cache_targets;
      // nothing here would make that pair of calls.
      fatal("bug: native compositor surface in child target");
    }
    device.clear_target(clear_color, clear_depth, clear_rect);
    if (clear_depth) gl.depth_mask(0);
  }

  handle_blits(target.blits, render_tasks, draw_target, content_origin);

  if (!target.vertical_blurs.empty() || !target.horizontal_blurs.empty()) {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kBlur);
    blend_off();
    // One bind serves both lists, the vertical blurs first. If it fails, both lists are left out
    // and the rest of the target is still drawn.
    if (shaders->cs_blur_color_target.bind(device, projection, renderer_errors)) {
      draw_instanced_batch(std::span<const BlurInstance>(target.vertical_blurs),
                           VertexArrayKind::Blur, BatchTextures::no_texture(), stats);
      draw_instanced_batch(std::span<const BlurInstance>(target.horizontal_blurs),
                           VertexArrayKind::Blur, BatchTextures::no_texture(), stats);
    }
  }

  handle_scaling(target.scalings, projection, stats);

  // Each group has its own textures and so needs its own draw. A failed bind skips the group, not
  // the steps after it.
  for (const SvgFilterGroup& filter : target.svg_filters) {
    if (filter.instances.empty()) continue;
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kSvgFilter);
    if (!shaders->cs_svg_filter.bind(device, projection, renderer_errors)) continue;
    draw_instanced_batch(std::span<const SvgFilterInstance>(filter.instances),
                         VertexArrayKind::SvgFilter, filter.textures, stats);
  }

  // Containers are drawn in list order, so where two of them share pixels the later one ends on
  // top.
  for (const AlphaBatchContainer& container : target.alpha_batch_containers) {
    draw_alpha_batch_container(container, draw_target, content_origin, framebuffer_kind, projection,
                               render_tasks, stats);
  }

  // This reads back from the target, so it has to stay after the last step that draws into it.
  draw_frame_outputs(target, draw_target, content_origin, render_tasks, frame_id);
}

// Copies the finished pixels of output tasks into textures of the host. For each task the handler
// locks a texture for the pipeline, the task's rect is brought into the target's coordinates, and
// a blit scales it to the texture's size.
void Renderer::draw_frame_outputs(const ColorRenderTarget& target, const DrawTarget& draw_target,
                                  geom::DeviceIntPoint content_origin,
                                  const RenderTaskGraph& render_tasks, uint64_t frame_id) {
  if (target.outputs.empty()) return;
  // A handler is required only once a target has outputs; targets without any have returned above.
  if (!output_image_handler) fatal("Found output image, but no handler set!");
  const bool top_left = device.surface_origin_is_top_left();
  for (const auto& [task_id, pipeline_id] : target.outputs) {
    std::optional<OutputImageHandler::Target> locked = output_image_handler->lock(pipeline_id);
    // Nothing was locked for this pipeline, so the unlock at the end of the loop is skipped too.
    if (!locked) continue;
    // A framebuffer object is made once per host texture id and reused on later frames. The frame
    // id is stamped on every use, so entries that have fallen out of use can be told from live
    // ones.
    auto [entry, inserted] = output_framebuffers.try_emplace(locked->texture_id);
    if (inserted) entry->second.fbo_id = device.create_fbo_for_external_texture(locked->texture_id);
    entry->second.last_access = frame_id;

    geom::DeviceIntRect src = render_tasks[task_id].location.target_rect().first;
    src.origin.x -= content_origin.x;
    src.origin.y -= content_origin.y;
    if (const auto* fb = std::get_if<DrawTarget::Default>(&draw_target.value)) {
      if (!top_left) {
        src.origin.x += fb->rect.origin.x;
        // The task's y counts down from the top of the rect while the surface's counts up from the
        // bottom. With a framebuffer rect at y 0 of height 600, a task at y 100 of height 200 is
        // read from 600 - 100 - 200 = 300.
        src.origin.y = fb->rect.origin.y + fb->rect.size.height - src.origin.y - src.size.height;
      }
    }
    // The flip is a negative height measured from the far edge: for a texture of 640 by 480, dest
    // starts at y 480 with height -480.
    const geom::DeviceIntSize size = locked->size;
    // The host's texture is read top row first: a bottom-left surface is copied flipped.
    const geom::DeviceIntRect dest =
        top_left ? geom::DeviceIntRect{{0, 0}, size}
                 : geom::DeviceIntRect{{0, size.height}, {size.width, -size.height}};
    device.blit_render_target(ReadTarget::from_draw_target(draw_target), src,
                              DrawTarget{DrawTarget::External{entry->second.fbo_id, size}}, dest,
                              TextureFilter::Linear);
    // The host may use the texture again from here on, so the blit has to be issued first. An
    // early exit added between lock and this call would leave the texture locked.
    output_image_handler->unlock(pipeline_id);
  }
}

// Draws into one layer of a texture-cache texture. The clears come first, then blits, borders,
// line decorations, gradients and horizontal blurs. No step here uses depth, so the layer is bound
// without it.
void Renderer::draw_texture_cache_target(const TextureCacheTargetKey& key,
                                         const TextureCacheRenderTarget& target,
                                         const RenderTaskGraph& render_tasks,
                                         RendererStats& stats) {
  gl::GlFunctionTable& gl = device.gl();
  // The key names a texture by its cache id, and the resolver must already hold it: textures are
  // allocated before the targets that draw into them.
  auto found = texture_resolver->texture_cache_map.find(key.texture);
  if (found == texture_resolver->texture_cache_map.end()) fatal("BUG: invalid target texture");
  const gl::Texture& texture = found->second;
  const Projection projection = target_projection(texture.size);

  // clear_rects needs blending and depth off. The steps below that turn blending on turn it off
  // again when done, so each step can rely on this state.
  auto all_off = [&] {
    gl.disable(gl::DEPTH_TEST);
    gl.depth_mask(0);
    gl.disable(gl::BLEND);
  };
  all_off();
  const DrawTarget draw_target =
      DrawTarget::from_texture(texture, static_cast<uint32_t>(key.layer), false);
  device.bind_draw_target(draw_target);
  all_off();

  // The rects are already in pixels of this texture and pass through unchanged. They are cleared
  // before anything is drawn, or the clears would wipe out new content.
  clear_rects(
      *this, std::span<const geom::DeviceIntRect>(target.clears),
      [](const geom::DeviceIntRect& rect) { return rect; }, 0, projection, stats);

  handle_blits(target.blits, render_tasks, draw_target, {0, 0});

  // The result is source + destination * (1 - source alpha), for colours already multiplied by
  // their alpha. Half-transparent red (0.5, 0, 0, 0.5) over opaque white gives (1, 0.5, 0.5, 1).
  auto premultiplied_blend_on = [&] {
    gl.enable(gl::BLEND);
    gl.blend_equation(gl::FUNC_ADD);
    gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
  };
  // An empty list costs no bind, and so does not cause a lazily compiled program to be built. A
  // program that fails to bind loses only its own list.
  auto draw_with = [&](LazilyCompiledShader& shader, auto instances, VertexArrayKind kind) {
    if (instances.empty()) return;
    if (!shader.bind(device, projection, renderer_errors)) return;
    draw_instanced_batch(instances, kind, BatchTextures::no_texture(), stats);
  };

  // Solid segments go first, so a complex segment that shares pixels with one is blended over it.
  if (!target.solid_border_segments.empty() || !target.complex_border_segments.empty()) {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kCacheBorder);
    premultiplied_blend_on();
    draw_with(shaders->cs_border_solid,
              std::span<const BorderInstance>(target.solid_border_segments),
              VertexArrayKind::Border);
    draw_with(shaders->cs_border_segment,
              std::span<const BorderInstance>(target.complex_border_segments),
              VertexArrayKind::Border);
    gl.disable(gl::BLEND);
  }

  if (!target.line_decorations.empty()) {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kCacheLineDecoration);
    premultiplied_blend_on();
    draw_with(shaders->cs_line_decoration,
              std::span<const LineDecorationInstance>(target.line_decorations),
              VertexArrayKind::LineDecoration);
    gl.disable(gl::BLEND);
  }

  // With blending off a gradient replaces the pixels it covers, transparent ones included.
  if (!target.gradients.empty()) {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kCacheGradient);
    gl.disable(gl::BLEND);
    draw_with(shaders->cs_gradient, std::span<const GradientInstance>(target.gradients),
              VertexArrayKind::Gradient);
  }

  if (!target.horizontal_blurs.empty()) {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kBlur);
    // Alpha and colour targets have different blur programs, and a texture-cache target can be of
    // either kind, so the choice is made per target.
    LazilyCompiledShader& blur = target.target_kind == RenderTargetKind::Alpha
                                     ? shaders->cs_blur_alpha_target
                                     : shaders->cs_blur_color_target;
    draw_with(blur, std::span<const BlurInstance>(target.horizontal_blurs), VertexArrayKind::Blur);
  }
}

// Draws picture-cache tiles one after another, each into its own target: a layer of a cache
// texture, or a surface that the native compositor binds. The tile is cleared, its single batch
// container is drawn, and a native surface is unbound before the next tile begins.
void Renderer::draw_picture_cache_targets(std::span<const PictureCacheTarget> targets,
                                          geom::DeviceIntPoint content_origin,
                                          const RenderTaskGraph& render_tasks,
                                          RendererStats& stats) {
  if (targets.empty()) return;
  gl::GlFunctionTable& gl = device.gl();
  // This profile counter goes up once per call, however many tiles there are, whereas
  // stats.color_target_count below goes up once per tile.
  profile_counters.color_targets.add(1);
  for (const PictureCacheTarget& tile : targets) {
    stats.color_target_count += 1;
    NativeCompositor* native_compositor = nullptr;
    std::optional<DrawTarget> target;
    geom::DeviceIntSize size;
    if (const auto* cached =
            std::get_if<ResolvedSurfaceTexture::TextureCache>(&tile.surface.value)) {
      auto found = texture_resolver->texture_cache_map.find(cached->texture);
      if (found == texture_resolver->texture_cache_map.end()) fatal("bug");
      const gl::Texture& texture = found->second;
      // A tile is bound with depth because its container may hold opaque batches, and the clear
      // below resets that depth.
      target = DrawTarget::from_texture(texture, static_cast<uint32_t>(cached->layer), true);
      size = texture.size;
    } else {
      const auto& native = std::get<ResolvedSurfaceTexture::Native>(tile.surface.value);
      auto* config = std::get_if<CompositorConfig::Native>(&compositor_config.value);
      if (!config) fatal("bug: a native compositor tile without a native compositor");
      native_compositor = config->compositor.get();
      // The compositor answers with the framebuffer to draw into and the tile's origin inside it.
      // The surface stays bound until the unbind at the end of this iteration, so no path may
      // leave the iteration in between.
      const NativeSurfaceInfo info = native_compositor->bind(native.id, tile.dirty_rect);
      target = DrawTarget{DrawTarget::NativeSurface{
          {info.origin_x, info.origin_y}, FBOId{info.fbo_id}, native.size}};
      size = native.size;
    }
    const DrawTarget& draw_target = *target;
    const Projection projection = target_projection(size);

    profile_counters.rendered_picture_tiles.add(1);
    GpuMarker group =
        GpuMarker::new_(device.shared_gl(), "picture cache target", gpu_profiler.debug_method());
    {
      GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kTargetInit);
      device.bind_draw_target(draw_target);
      gl.disable(gl::DEPTH_TEST);
      // Needed for the depth clear below; with writes off, depth left from an earlier tile or
      // frame would hide new primitives.
      device.enable_depth_write();
      gl.disable(gl::BLEND);
      std::optional<ClearColor> color;
      // A tile without a clear colour keeps its old colour until something is drawn over it; its
      // depth is cleared all the same.
      if (tile.clear_color) color = clear_color_of(*tile.clear_color);
      std::optional<geom::DeviceIntRect> clear_rect;
      // Only the part about to be redrawn is cleared. Outside the scissor rect the tile keeps the
      // pixels of earlier frames, which a full clear would lose.
      if (tile.alpha_batch_container.task_scissor_rect) {
        clear_rect = draw_target.build_scissor_rect(tile.alpha_batch_container.task_scissor_rect,
                                                    content_origin);
      }
      device.clear_target(color, 1.0f, clear_rect);
      gl.depth_mask(0);
    }
    draw_alpha_batch_container(tile.alpha_batch_container, draw_target, content_origin,
                               FramebufferKind::Other, projection, render_tasks, stats);
    if (native_compositor) native_compositor->unbind();
  }
}

// Draws the masks of one layer of an alpha texture: clears, blurs, scalings, then clips. Clips
// come in two lists because the first clip of a mask writes its pixels and the later ones multiply
// them.
void Renderer::draw_alpha_target(const AlphaRenderTarget& target, uint32_t layer,
                                 const gl::Texture& alpha_texture,
                                 const RenderTaskGraph& render_tasks, RendererStats& stats) {
  gl::GlFunctionTable& gl = device.gl();
  stats.alpha_target_count += 1;
  profile_counters.alpha_targets.add(1);
  const Projection projection = target_projection(alpha_texture.size);

  GpuMarker group =
      GpuMarker::new_(device.shared_gl(), "alpha target", gpu_profiler.debug_method());
  // The sampler stays open across the whole target until finish_sampler at the end; an early
  // return in between would leave it running.
  gpu_profiler.start_sampler(gpu_tag::kAlphaTargets);
  {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kTargetInit);
    device.bind_draw_target(DrawTarget::from_texture(alpha_texture, layer, false));
    gl.disable(gl::DEPTH_TEST);
    gl.depth_mask(0);
    gl.disable(gl::BLEND);
    // Ones after zeros: a task in both lists ends cleared to one.
    auto task_rect = [&](RenderTaskId id) { return render_tasks[id].location.target_rect().first; };
    clear_rects(*this, std::span<const RenderTaskId>(target.clears_to_zero), task_rect, 0,
                projection, stats);
    clear_rects(*this, std::span<const RenderTaskId>(target.clears_to_one), task_rect, 1,
                projection, stats);
  }

  if (!target.vertical_blurs.empty() || !target.horizontal_blurs.empty()) {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kBlur);
    // As in colour targets, one bind serves both blur directions, and its failure skips both.
    if (shaders->cs_blur_alpha_target.bind(device, projection, renderer_errors)) {
      draw_instanced_batch(std::span<const BlurInstance>(target.vertical_blurs),
                           VertexArrayKind::Blur, BatchTextures::no_texture(), stats);
      draw_instanced_batch(std::span<const BlurInstance>(target.horizontal_blurs),
                           VertexArrayKind::Blur, BatchTextures::no_texture(), stats);
    }
  }

  handle_scaling(target.scalings, projection, stats);

  {
    GpuMarker timer = gpu_profiler.start_timer(gpu_tag::kCacheClip);
    gl.disable(gl::BLEND);
    // With blending off, the first clips overwrite what they cover, so those pixels do not depend
    // on an earlier clear.
    draw_clip_batch_list(target.clip_batcher.first_clips, projection, stats);
    // The later clips multiply what the first ones wrote.
    gl.enable(gl::BLEND);
    gl.blend_equation(gl::FUNC_ADD);
    // The source factor is zero and the destination factor is the source, which leaves destination
    // * source: a mask value of 0.5 under a clip of 0.5 becomes 0.25. Once a clip has made a pixel
    // zero, it stays zero.
    gl.blend_func_separate(gl::ZERO, gl::SRC_COLOR, gl::ZERO, gl::SRC_ALPHA);
    draw_clip_batch_list(target.clip_batcher.later_clips, projection, stats);
  }
  gpu_profiler.finish_sampler();
}

}  // namespace vexil
