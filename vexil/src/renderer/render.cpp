// Rendering: one device frame that applies the queued texture work, draws every active
// document's latest frame in layer order, then the overlays, and fires the notifications that
// wait for the frame to be rendered.
#include <algorithm>

#include "base/clock.h"
#include "base/fatal.h"
#include "vexil/src/renderer/renderer.h"
#include "vexil/src/renderer/texture_cache_updates.h"

namespace vexil {

namespace {

using namespace api::debug_flags;

// Draws a strip 300 pixels wide with a block of 20 at the counter's position, which gives 15
// places. With x0 at 320, a counter of 3 puts the block from 380 to 400. A counter of 15 or more
// would land outside the strip.
void draw_indicator(DebugRenderer& debug_renderer, float x0, api::ColorU color, uint32_t counter) {
  const api::ColorU backdrop{0, 0, 0, 150};
  debug_renderer.add_quad(x0, 0, x0 + 300, 10, backdrop, backdrop);
  const float x = x0 + 20.0f * static_cast<float>(counter);
  debug_renderer.add_quad(x, 0, x + 20, 10, color, api::ColorU{25, 25, 25, 255});
}

}  // namespace

// The result is held back until the notifications have been dealt with, so they fire before the
// caller sees it, and they do so even when rendering reported errors.
Result<RenderOutput, std::vector<RendererError>> Renderer::render(geom::DeviceIntSize size) {
  device_size = size;
  Result<RenderOutput, std::vector<RendererError>> result = render_impl(size);
  api::fire_checkpoint(notifications, api::Checkpoint::AfterRender);
  // What is still waiting fires as dropped.
  notifications.clear();
  return result;
}

// Brings the GPU cache texture up to date for one document. The cache state is moved into a
// GpuCacheUploads, worked on by prepare_gpu_cache and moved back.
void Renderer::prepare_frame_gpu_cache(const Frame& frame) {
  // Before the backend's first list there is no texture and nothing to put in one.
  if (!gpu_cache_texture->texture && pending_gpu_cache_updates.empty() &&
      frame.deferred_resolves.empty() && !pending_gpu_cache_clear) {
    return;
  }
  GpuCacheUploads uploads{std::move(*gpu_cache_texture),
                          std::exchange(pending_gpu_cache_updates, {}),
                          pending_gpu_cache_clear,
                          gpu_cache_overflow,
                          gpu_cache_frame_id,
                          0,
                          {}};
  const GpuCachePrepareContext context{
      *texture_resolver, external_image_handler.get(), renderer_errors,
      backend_profile_counters.resources.gpu_cache, gpu_profiler.debug_method()};
  prepare_gpu_cache(device, uploads, frame.deferred_resolves, context);
  // While prepare_gpu_cache runs, the members hold only moved-from or outdated values. Each piece
  // must be copied back, or the next document would start from stale state.
  gpu_cache_texture = std::move(uploads.gpu_cache_texture);
  pending_gpu_cache_updates = std::move(uploads.pending_gpu_cache_updates);
  pending_gpu_cache_clear = uploads.pending_gpu_cache_clear;
  gpu_cache_overflow = uploads.gpu_cache_overflow;
  gpu_cache_frame_id = uploads.gpu_cache_frame_id;
  // Added, not assigned: the call is made once per document, and render_impl reports the sum for
  // the whole frame.
  gpu_cache_upload_time += uploads.gpu_cache_upload_time;
}

// Without a size there is no overlay, no profiler and no frame time, but the texture updates and
// the documents are still processed.
Result<RenderOutput, std::vector<RendererError>> Renderer::render_impl(
    std::optional<geom::DeviceIntSize> size) {
  using R = Result<RenderOutput, std::vector<RendererError>>;
  if (active_documents.empty()) {
    // Keeps an idle stretch without documents from counting as one very long frame later. This
    // return also leaves queued updates and collected errors in place for a later render.
    last_time = monotonic_ns();
    return R::ok(RenderOutput{});
  }
  if (texture_resolver->prev_pass_color) fatal("assertion failed: self.prev_pass_color.is_none()");
  if (texture_resolver->prev_pass_alpha) fatal("assertion failed: self.prev_pass_alpha.is_none()");
  if (!texture_resolver->saved_targets.empty()) {
    fatal("assertion failed: self.saved_targets.is_empty()");
  }

  gl::GlFunctionTable& gl = device.gl();
  const GpuDebugMethod method = gpu_profiler.debug_method();
  // Snapshots of running totals; the difference is taken after the device frame has ended.
  const uint64_t textures_created_before = device.textures_created();
  const uint64_t textures_deleted_before = device.textures_deleted();
  RendererProfileTimers frame_timers;
  GpuFrameSamples samples;
  {
    GpuMarker group = GpuMarker::new_(device.shared_gl(), "build samples", method);
    // Collected before the profiler begins its new frame, so these timings belong to an earlier
    // frame. They are therefore stored under samples.frame_id and not under the id that
    // begin_frame returns below.
    samples = gpu_profiler.build_samples();
    uint64_t gpu_ns = 0;
    for (const GpuTimer& timer : samples.timers) gpu_ns += timer.time_ns;
    frame_timers.gpu_samples = samples.timers;
    // Set on every render because the length may have changed since the last one; a length of 0
    // records nothing.
    gpu_profiles.capacity = profile_history_length;
    if (profile_history_length != 0) gpu_profiles.push({samples.frame_id, gpu_ns});
  }

  uint64_t frame_id = 0;
  frame_timers.cpu_time.profile([&] {
    GpuMarker group = GpuMarker::new_(device.shared_gl(), "begin frame", method);
    frame_id = device.begin_frame();
    gpu_profiler.begin_frame(frame_id);
    gl.disable(gl::SCISSOR_TEST);
    gl.disable(gl::DEPTH_TEST);
    if (debug_flags & SHOW_OVERDRAW) {
      gl.enable(gl::BLEND);
    } else {
      gl.disable(gl::BLEND);
    }
    TextureCacheUpdateContext context{
        *texture_resolver,     texture_upload_pbo,        external_image_handler.get(),
        debug_flags,           profile_counters,          notifications,
        texture_cache_cleared, texture_cache_update_time, method};
    // Texture updates go first, since the documents drawn below sample from these textures.
    update_texture_cache(device, pending_texture_updates, context);
    update_native_surfaces();
  });

  auto* native = std::get_if<CompositorConfig::Native>(&compositor_config.value);
  if (native) native->compositor->begin_frame();

  RenderOutput output;
  std::vector<FrameProfileCounters> frame_profiles;
  frame_timers.cpu_time.profile([&] {
    // The list is taken out for the loop and put back afterwards, so that the same frames can be
    // drawn again by a render that gets no new ones.
    std::vector<std::pair<api::DocumentId, PublishedDocument>> documents =
        std::move(active_documents);
    active_documents.clear();
    // The sort is stable, so documents on the same layer keep their order and the later one is
    // drawn on top.
    std::stable_sort(documents.begin(), documents.end(), [](const auto& a, const auto& b) {
      return a.second.frame.layer < b.second.frame.layer;
    });
    for (size_t i = 0; i < documents.size(); ++i) {
      auto& [document_id, document] = documents[i];
      Frame& frame = document.frame;
      // A frame kept from before the clear may refer to cache content that is gone, so after a
      // clear every document drawn must have been sent anew.
      if (texture_cache_cleared && !documents_seen.contains(document_id)) {
        fatal("Cleared texture cache without sending new document frame.");
      }
      for (AverageIntProfileCounter* c :
           {&frame.profile_counters.targets_used, &frame.profile_counters.targets_changed,
            &frame.profile_counters.targets_created}) {
        if (c->window.current_value != 0) c->set(c->window.current_value);
      }
      prepare_frame_gpu_cache(frame);
      // Checked only after the pending lists were applied, since that is what moves
      // gpu_cache_frame_id forward. A frame that needs epoch 12 stops the program if the cache has
      // reached only 11; an equal or older epoch passes.
      if (frame.gpu_cache_frame_id > gpu_cache_frame_id) {
        fatalf(
            "Received frame depends on a later GPU cache epoch ({}) than one we received last "
            "via `UpdateGpuCache` ({})",
            dbg(frame.gpu_cache_frame_id), dbg(gpu_cache_frame_id));
      }
      draw_frame(frame, size, frame_id, output.stats, i == 0);
      if (debug_flags & PROFILER_DBG) frame_profiles.push_back(frame.profile_counters);
      for (std::vector<geom::WorldRect>& region : frame.recorded_dirty_regions) {
        output.recorded_dirty_regions.push_back(std::move(region));
      }
      // The document goes back into active_documents, so regions left here would be reported again
      // by the next render.
      frame.recorded_dirty_regions.clear();
      if (i + 1 != documents.size()) texture_resolver->end_pass(device, std::nullopt, std::nullopt);
    }
    unlock_external_images();
    active_documents = std::move(documents);
    GpuMarker group = GpuMarker::new_(device.shared_gl(), "end frame", method);
    gpu_profiler.end_frame();
  });

  debug_overlay_needed = false;
  if (size) {
    debug_overlay_needed = (debug_flags & kDebugOverlayFlags) != 0;
    DrawTarget overlay_target{
        DrawTarget::Default{{{0, 0}, *size}, *size, device.surface_origin_is_top_left()}};
    if (native) {
      const NativeSurfaceId overlay{kDebugOverlaySurfaceId};
      // After a resize both this branch and the next one run in the same render: the old surface
      // is destroyed and one of the new size is created. debug_overlay_surface holds the size in
      // use, or nothing when there is no surface.
      if (debug_overlay_surface && (!debug_overlay_needed || *debug_overlay_surface != *size)) {
        native->compositor->destroy_surface(overlay);
        debug_overlay_surface.reset();
      }
      if (debug_overlay_needed && !debug_overlay_surface) {
        native->compositor->create_surface(overlay, size->width, size->height, false);
        native->compositor->create_tile(NativeTileId{overlay, 0, 0});
        debug_overlay_surface = *size;
      }
      if (debug_overlay_needed) {
        const NativeSurfaceInfo info =
            native->compositor->bind(NativeTileId{overlay, 0, 0}, {{0, 0}, *size});
        overlay_target = DrawTarget{
            DrawTarget::NativeSurface{{info.origin_x, info.origin_y}, FBOId{info.fbo_id}, *size}};
        device.bind_draw_target(overlay_target);
        // Cleared to transparent so that the documents show through wherever the overlay draws
        // nothing.
        device.clear_target(ClearColor{0, 0, 0, 0}, 1.0f, std::nullopt);
      }
    }
    // Once per render, over every document: views drawn per document would be covered by the
    // next document, and their translucent panels would stack.
    draw_debug_views(overlay_target, *size);
  }

  // The same reading becomes last_time further down, so successive frame times join without a gap,
  // and the cost of the profiler overlay falls into the next frame's time.
  const uint64_t now = monotonic_ns();
  if (size) profile_counters.frame_time.set(now - last_time);
  cpu_profiles.capacity = profile_history_length;
  if (profile_history_length != 0) {
    // The draw calls and the backend time are read here because both are reset further down.
    cpu_profiles.push({frame_id, backend_profile_counters.total_time.nanoseconds,
                       frame_timers.cpu_time.nanoseconds, profile_counters.draw_calls.get()});
  }

  if ((debug_flags & PROFILER_DBG) && size) {
    if (DebugRenderer* debug_renderer = debug_renderer_or_create()) {
      // The smart style wins when both flags are set.
      const OverlayStyle style = (debug_flags & SMART_PROFILER)     ? OverlayStyle::Smart
                                 : (debug_flags & COMPACT_PROFILER) ? OverlayStyle::Compact
                                                                    : OverlayStyle::Full;
      // Multiplied as floats, so a large framebuffer cannot overflow an integer. For 1920 × 1080
      // the result is 1 / 2,073,600.
      const float screen_fraction =
          1.0f / (static_cast<float>(size->width) * static_cast<float>(size->height));
      profiler.draw_profile(frame_profiles, backend_profile_counters, profile_counters,
                            frame_timers, samples.samplers, screen_fraction, *debug_renderer,
                            style);
    }
  }

  float indicator_x = 0;
  if (debug_flags & NEW_FRAME_INDICATOR) {
    if (DebugRenderer* debug_renderer = debug_renderer_or_create()) {
      // Moves one place per render while the flag is on and wraps to 0 after 14, the last place in
      // the strip.
      new_frame_indicator = (new_frame_indicator + 1) % 15;
      draw_indicator(*debug_renderer, indicator_x, {0, 110, 220, 255}, new_frame_indicator);
      // A strip of 300 and a gap of 20. Only strips that are switched on advance the position, so
      // the visible ones close up to the left.
      indicator_x += 320;
    }
  }
  if (debug_flags & NEW_SCENE_INDICATOR) {
    if (DebugRenderer* debug_renderer = debug_renderer_or_create()) {
      draw_indicator(*debug_renderer, indicator_x, {0, 220, 110, 255}, new_scene_indicator);
      indicator_x += 320;
    }
  }
  if (debug_flags & SLOW_FRAME_INDICATOR) {
    if (DebugRenderer* debug_renderer = debug_renderer_or_create()) {
      draw_indicator(*debug_renderer, indicator_x, {220, 30, 10, 255}, slow_frame_indicator);
    }
  }

  if (debug_flags & ECHO_DRIVER_MESSAGES) Device::log_driver_messages(gl);

  output.texture_upload_kb = profile_counters.texture_data_uploaded.get();

  // Reset only now, after the history and the profiler overlay have read them, so that the next
  // frame does not count the same work twice.
  backend_profile_counters.total_time.nanoseconds = 0;
  backend_profile_counters.resources.rasterized_blob_pixels.reset();
  backend_profile_counters.ipc.build_time.nanoseconds = 0;
  backend_profile_counters.ipc.consume_time.nanoseconds = 0;
  backend_profile_counters.ipc.send_time.nanoseconds = 0;
  backend_profile_counters.ipc.total_time.nanoseconds = 0;
  backend_profile_counters.ipc.display_lists.reset();
  profile_counters.reset();
  profile_counters.frame_counter.add(1);

  // Hands the summed time over and starts the next frame's sum at 0.
  output.texture_cache_update_time_ns = std::exchange(texture_cache_update_time, 0);
  output.gpu_cache_upload_time_ns = std::exchange(gpu_cache_upload_time, 0);

  // Flushes what the profiler, debug views and indicators queued, so it must follow them all. This
  // stretch is measured after the overlay and the CPU history took their readings and so appears
  // in neither.
  frame_timers.cpu_time.profile([&] {
    if (debug_renderer) {
      const float scale = (debug_flags & SMALL_SCREEN) ? 1.6f : 1.0f;
      const bool top_left = native || device.surface_origin_is_top_left();
      // The overlay goes over the framebuffer, or into the overlay surface bound above.
      if (!(native && debug_overlay_needed)) device.reset_draw_target();
      debug_renderer->render(device, size, scale, top_left);
    }
    texture_resolver->end_frame(device, frame_id);
    device.end_frame();
  });
  // Taken after end_frame so that textures created or deleted there are included, and after
  // reset() so that the reset cannot wipe them. With 40 created before and 43 now, the frame
  // reports 3.
  profile_counters.textures_created.set(device.textures_created() - textures_created_before);
  profile_counters.textures_deleted.set(device.textures_deleted() - textures_deleted_before);

  if (size) {
    last_time = now;
    if (native && debug_overlay_needed) {
      // The surface stays bound until the debug renderer has drawn into it; then it is added to
      // the compositor's frame, before that frame ends.
      native->compositor->unbind();
      native->compositor->add_surface(NativeSurfaceId{kDebugOverlaySurfaceId}, {0, 0},
                                      {{0, 0}, *size});
    }
  }
  if (native) native->compositor->end_frame();

  // Both describe what arrived since the last drawn frame and were needed for the check in the
  // document loop.
  documents_seen.clear();
  texture_cache_cleared = false;

  // The documents have been drawn by now; an error only replaces the output in the result. The
  // exchange empties the list, so each error is returned once.
  if (!renderer_errors.empty()) return R::err(std::exchange(renderer_errors, {}));
  return R::ok(std::move(output));
}

}  // namespace vexil
