/*
 * Starts up, feeds and tears down the GPU side of the renderer. Start-up makes the GL objects on
 * the calling thread, spawns the scene builder and render backend threads joined by channels, and
 * returns the renderer together with the sender the host talks through. From then on the backend
 * reports back over one result channel, which the update step drains without blocking. Some
 * messages are acted on at once, while others go into pending lists that a later render or texture
 * update consumes. Teardown deletes the GL objects through the device before the renderer that
 * owns that device is destroyed.
 */
#include "vexil/src/renderer/renderer.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/thread.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/render_backend/frame_builder_service.h"
#include "vexil/src/render_backend/render_backend.h"
#include "vexil/src/renderer/texture_cache_updates.h"
#include "vexil/src/scene_builder_thread.h"

namespace vexil {

namespace {

// The length has to match the 8 by 8 R8 texture that new_ uploads it to: one byte per texel, so 64
// bytes. Each source line holds two texture rows.
constexpr std::array<uint8_t, 64> kDitherMatrix = {
    0,  48, 12, 60, 3,  51, 15, 63, 32, 16, 44, 28, 35, 19, 47, 31,  //
    8,  56, 4,  52, 11, 59, 7,  55, 40, 24, 36, 20, 43, 27, 39, 23,  //
    2,  50, 14, 62, 1,  49, 13, 61, 34, 18, 46, 30, 33, 17, 45, 29,  //
    10, 58, 6,  54, 9,  57, 5,  53, 42, 26, 38, 22, 41, 25, 37, 21,
};

// The span is a view and owns nothing, so the array must outlive every use of it. Its length is in
// bytes, not elements: six uint16_t values give a span of 12.
template <typename T, size_t N>
std::span<const uint8_t> as_bytes(const std::array<T, N>& values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), sizeof(T) * N};
}

// For textures the renderer treats as indispensable: a failed creation ends the process through
// fatalf instead of becoming a RendererError that the host could handle.
gl::Texture expect_texture(Result<gl::Texture, TextureError> result, std::string_view what) {
  if (result.is_err()) fatalf("bug: the {} cannot be created: {}", what, result.error().message);
  return std::move(result).value();
}

}  // namespace

// Sets only the three members that arrive as arguments. new_ fills in the rest, and update and
// deinit dereference some of those, such as gpu_cache_texture and texture_resolver, without a
// check, so an instance is usable only after new_ has finished with it.
Renderer::Renderer(Device device_, GpuProfiler gpu_profiler_,
                   api::Receiver<BackendResultMsg> result_rx_)
    : result_rx(std::move(result_rx_)),
      device(std::move(device_)),
      gpu_profiler(std::move(gpu_profiler_)) {}

// The unit quad's vertices and indices are uploaded once, into prim_vao. The other arrays are
// built on prim_vao's buffer ids, so it has to exist and be filled first.
RendererVaos RendererVaos::create(Device& device) {
  RendererVaos vaos;
  vaos.prim_vao = device.create_vao(vertex_descriptor(VertexArrayKind::Primitive));
  device.update_vao_indices(vaos.prim_vao, as_bytes(kQuadIndices), BufferUsageHint::Static);
  device.update_vao_main_vertices(vaos.prim_vao, as_bytes(kQuadVertices), BufferUsageHint::Static);
  // Each call generates a fresh instance buffer, so writing the instances of one kind does not
  // disturb those of another; only the quad buffers are shared.
  auto shared_vao = [&](VertexArrayKind vao_kind) {
    const gl::GLuint instance_vbo = Device::first_id(device.gl().gen_buffers(1), "buffer");
    return device.create_vao_with_vbos(vertex_descriptor(vao_kind), vaos.prim_vao.main_vbo_id,
                                       instance_vbo, vaos.prim_vao.ibo_id, false);
  };
  vaos.blur_vao = shared_vao(VertexArrayKind::Blur);
  vaos.clip_vao = shared_vao(VertexArrayKind::Clip);
  vaos.border_vao = shared_vao(VertexArrayKind::Border);
  vaos.scale_vao = shared_vao(VertexArrayKind::Scale);
  vaos.line_vao = shared_vao(VertexArrayKind::LineDecoration);
  vaos.gradient_vao = shared_vao(VertexArrayKind::Gradient);
  vaos.resolve_vao = shared_vao(VertexArrayKind::Resolve);
  vaos.svg_filter_vao = shared_vao(VertexArrayKind::SvgFilter);
  vaos.composite_vao = shared_vao(VertexArrayKind::Composite);
  return vaos;
}

// Expects the GL context to be current on the calling thread, because it issues GL calls directly.
// Device limits, shader errors, GPU cache creation, the glyph rasterizer and thread starts are
// reported as an err result; a host limit below the minimum, a dither texture that cannot be made
// and a worker pool that cannot be built are fatal.
Result<RendererCreated, RendererError> Renderer::new_(
    gl::SharedGl gl, std::unique_ptr<api::RenderNotifier> notifier, RendererOptions options,
    std::shared_ptr<Shaders> shaders, geom::DeviceIntSize start_size,
    std::unique_ptr<FrameBuilderService> frame_builder) {
  auto [api_tx, api_rx] = api::msg_channel<api::ApiMsg>();
  auto [payload_tx, payload_rx] = api::payload_channel();
  auto [result_tx, result_rx] = api::channel<BackendResultMsg>();
  const gl::ContextKind kind = gl->kind();

  Device device = Device::create(gl, options.device_options());

  // && binds tighter than ?:, so GLES needs just the one EXT extension, while desktop GL needs
  // both ARB extensions.
  const bool ext_ok = kind == gl::ContextKind::Gles
                          ? device.supports_extension("GL_EXT_blend_func_extended")
                          : device.supports_extension("GL_ARB_blend_func_extended") &&
                                device.supports_extension("GL_ARB_explicit_attrib_location");
  // Pixel local storage rules dual-source blending out even where the extensions are present and
  // the host allows it.
  const bool dual_source = ext_ok && options.allow_dual_source_blending &&
                           !device.capabilities().supports_pixel_local_storage;
  const bool advanced_blend = options.allow_advanced_blend_equation &&
                              device.capabilities().supports_advanced_blend_equation;
  // Queried apart from advanced_blend because it answers another question: without coherence,
  // overlapping draws that use the advanced equations need a barrier between them. The negated
  // value ends up in advanced_blend_needs_barrier.
  const bool advanced_coherent =
      device.supports_extension("GL_KHR_blend_equation_advanced_coherent");

  int32_t max_texture_size = device.max_texture_size();
  // The host can lower the device's limit but not raise it: a limit of 8192 turns 16384 into 8192,
  // yet leaves a device maximum of 4096 alone. A host value under the minimum counts as a
  // programming error, whereas a device under the minimum is an ordinary failure returned below.
  if (options.max_texture_size) {
    if (*options.max_texture_size < kMinTextureSize) {
      fatal("assertion failed: user_limit >= MIN_TEXTURE_SIZE");
    }
    max_texture_size = std::min(max_texture_size, *options.max_texture_size);
  }
  if (max_texture_size < kMinTextureSize) {
    VX_ERROR(kRendererLogTarget, "Device reporting insufficient max texture size ({})",
             max_texture_size);
    return Result<RendererCreated, RendererError>::err(RendererError::max_texture_size());
  }

  register_thread("Compositor");
  // GL objects are created inside this device frame. Each early return before the matching
  // end_frame has to end the frame itself and flush, so a new one added in between must do the
  // same.
  device.begin_frame();

  // A set passed in by the host is used as it is and may be shared with others. That is why the
  // clean-up below, and deinit, look at the use count before deleting the programs.
  if (!shaders) {
    auto built = Shaders::create(device, options.shader_options());
    if (built.is_err()) {
      device.end_frame();
      device.gl().flush();
      return Result<RendererCreated, RendererError>::err(
          RendererError{RendererError::Shader{built.error()}});
    }
    shaders = std::make_shared<Shaders>(std::move(built).value());
  }

  std::optional<gl::Texture> dither_texture;
  if (options.enable_dithering) {
    dither_texture =
        expect_texture(device.create_texture(api::TextureTarget::Default, api::ImageFormat::R8, 8,
                                             8, TextureFilter::Nearest, std::nullopt, 1),
                       "dither texture");
    device.upload_texture_immediate(*dither_texture, kDitherMatrix);
  }

  RendererVaos vaos = RendererVaos::create(device);

  PBO texture_upload_pbo = device.create_pbo();
  TextureResolver texture_resolver = TextureResolver::new_(device);
  VertexDataTextures vertex_data_textures = VertexDataTextures::new_(device);

  auto gpu_cache = GpuCacheTexture::new_(device, options.scatter_gpu_cache_updates);
  if (gpu_cache.is_err()) {
    // Nothing made so far outlives the failed start-up: delete it and submit the deletes.
    vertex_data_textures.transforms_texture.deinit(device);
    vertex_data_textures.prim_header_f_texture.deinit(device);
    vertex_data_textures.prim_header_i_texture.deinit(device);
    vertex_data_textures.render_task_texture.deinit(device);
    texture_resolver.deinit(device);
    device.delete_pbo(texture_upload_pbo);
    for (VAO* vao : {&vaos.prim_vao, &vaos.resolve_vao, &vaos.clip_vao, &vaos.gradient_vao,
                     &vaos.blur_vao, &vaos.line_vao, &vaos.border_vao, &vaos.scale_vao,
                     &vaos.svg_filter_vao, &vaos.composite_vao}) {
      device.delete_vao(*vao);
    }
    if (dither_texture) device.delete_texture(std::move(*dither_texture));
    // A count of 1 means that this function holds the last reference. If the host kept its own
    // pointer the count is at least 2 and the programs are left for it to use.
    if (shaders.use_count() == 1) shaders->deinit(device);
    device.end_frame();
    device.gl().flush();
    return Result<RendererCreated, RendererError>::err(gpu_cache.error());
  }
  device.end_frame();

  std::unique_ptr<api::RenderNotifier> backend_notifier = notifier->clone();

  FrameBuilderConfig config;
  config.default_font_render_mode = options.default_font_render_mode(dual_source);
  config.dual_source_blending_is_supported = dual_source;
  // The switch starts on even where is_supported is false, so by itself it says nothing about what
  // the device can do.
  config.dual_source_blending_is_enabled = true;
  config.chase_primitive = options.chase_primitive;
  config.global_enable_picture_caching = options.global_enable_picture_caching;
  config.testing = options.testing;
  config.gpu_supports_fast_clears = options.gpu_supports_fast_clears;
  config.gpu_supports_advanced_blend = advanced_blend;
  config.advanced_blend_is_coherent = advanced_coherent;
  config.batch_lookback_count = options.batch_lookback_count;
  config.background_color = options.clear_color;
  config.compositor_kind = options.compositor_config.kind();
  VX_INFO(kRendererLogTarget, "VX {}", debug_string(config));

  std::shared_ptr<ThreadListener> listener = options.thread_listener;
  std::shared_ptr<WorkerPool> workers = options.worker_pool;
  // A pool supplied by the host keeps its own thread names and gets no listener calls from here.
  // For one built here, the worker with index 2 is called VXWorker#2.
  if (!workers) {
    WorkerPoolOptions pool_options;
    pool_options.thread_name = [](size_t index) { return fmt::format("VXWorker#{}", index); };
    // The handlers capture the listener by value, so their shared pointer keeps it alive for as
    // long as the pool can still call them, even after new_ has returned.
    pool_options.start_handler = [listener](size_t index) {
      if (listener) listener->on_thread_start(fmt::format("VXWorker#{}", index));
    };
    pool_options.exit_handler = [listener](size_t index) {
      if (listener) listener->on_thread_stop(fmt::format("VXWorker#{}", index));
    };
    auto built = WorkerPool::build(std::move(pool_options));
    if (built.is_err()) fatalf("Unable to build the worker pool: {}", built.error());
    workers = std::move(built).value();
  }

  const uint64_t renderer_id = options.renderer_id.value_or(0);
  auto rasterizer = GlyphRasterizer::new_(workers);
  if (rasterizer.is_err())
    return Result<RendererCreated, RendererError>::err(RendererError::resource(rasterizer.error()));

  std::optional<MallocSizeOfOps> size_of_ops;
  if (options.heap_size_fn) {
    size_of_ops = MallocSizeOfOps{options.heap_size_fn, options.enclosing_heap_size_fn};
  }

  // The scene builder's wake-ups must not keep the API channel open: the render backend, and
  // with it the scene builders and the worker pool, end once the host's senders are gone.
  auto scene_channels = SceneBuilderThreadChannels::new_(api_tx.weak_clone());
  // scene_channels is taken apart by three moves: the request sender here, the thread's own
  // channels just below, and the result receiver later for the render backend.
  api::Sender<SceneRequest> scene_request_tx = std::move(scene_channels.request_sender);
  // Starting a std::thread throws std::system_error when the system refuses one; it is caught here
  // so that the host gets an error result. The thread is detached, so nobody joins it and its
  // lifetime hangs on its channels.
  try {
    spawn_scene_builder_thread(
        renderer_id, listener,
        SceneBuilderThread(std::move(scene_channels.channels), config, size_of_ops,
                           std::move(options.scene_builder_hooks)))
        .detach();
  } catch (const std::system_error& error) {
    return Result<RendererCreated, RendererError>::err(RendererError::thread(error.code()));
  }

  // By default low priority requests go down the ordinary channel, so the backend always has a
  // sender to use and need not know whether the extra thread exists. With the option on, this
  // sender is replaced by one leading to that thread, which is handed a clone of the ordinary
  // sender.
  api::Sender<SceneRequest> low_priority_tx = scene_request_tx.clone();
  if (options.low_priority_scene_builder) {
    auto [lp_tx, lp_rx] = api::channel<SceneRequest>();
    low_priority_tx = std::move(lp_tx);
    try {
      spawn_low_priority_scene_builder_thread(
          renderer_id, listener,
          LowPrioritySceneBuilderThread{std::move(lp_rx), scene_request_tx.clone(), 0})
          .detach();
    } catch (const std::system_error& error) {
      return Result<RendererCreated, RendererError>::err(RendererError::thread(error.code()));
    }
  }

  // Both scene senders are moved away here, so the clones for the low priority path have to be
  // made before this point. The backend receives values read from the device, not the device
  // itself, which stays on this side and moves into the Renderer below.
  RenderBackendThreadParams params(RenderBackendChannels{
      std::move(api_rx), api::MsgReceiver<api::Payload>::to_mpsc_receiver(std::move(payload_rx)),
      std::move(result_tx), std::move(scene_request_tx), std::move(low_priority_tx),
      std::move(scene_channels.result_receiver)});
  params.thread_name = render_backend_thread_name(renderer_id);
  params.thread_listener = listener;
  params.max_texture_size = max_texture_size;
  params.max_texture_layers = device.max_texture_layers();
  params.initial_size = start_size;
  params.color_formats = device.color_formats();
  if (device.capabilities().supports_texture_swizzle) params.swizzle = device.bgra_swizzle();
  params.glyph_rasterizer = std::move(rasterizer).value();
  params.glyph_cache_bytes = options.glyph_cache_budget_bytes();
  params.blob_handler = std::move(options.blob_image_handler);
  params.initial_device_pixel_ratio = options.device_pixel_ratio;
  params.notifier = std::move(backend_notifier);
  params.frame_builder_config = config;
  params.api_recorder = std::move(options.api_recorder);
  params.property_sampler = std::move(options.property_sampler);
  params.size_of_op = options.heap_size_fn;
  params.enclosing_size_of_op = options.enclosing_heap_size_fn;
  params.debug_flags = options.debug_flags;
  params.namespace_alloc_by_client = options.namespace_alloc_by_client;
  // A frame builder given by the host wins; otherwise the library's own is used, with a callback
  // that emits profiler markers.
  params.frame_builder =
      frame_builder
          ? std::move(frame_builder)
          : std::make_unique<LibraryFrameBuilderService>([](std::string_view label, bool begin) {
              // The hooks are loaded afresh for every marker, so hooks installed after start-up
              // still take effect, and a null pointer simply means that no marker is emitted.
              if (ProfilerHooks* hooks = PROFILER_HOOKS.load()) {
                begin ? hooks->begin_marker(label) : hooks->end_marker(label);
              }
            });
  try {
    spawn_render_backend_thread(std::move(params)).detach();
  } catch (const std::system_error& error) {
    return Result<RendererCreated, RendererError>::err(RendererError::thread(error.code()));
  }

  // The profiler has to be built before the device is moved into the Renderer, since both the
  // debug method and the sample query support are read from it.
  const GpuDebugMethod method = choose_gpu_debug_method(device, options.enable_gpu_markers);
  GpuProfiler gpu_profiler(gl, method, device.capabilities().supports_sample_queries);

  auto renderer =
      std::make_unique<Renderer>(std::move(device), std::move(gpu_profiler), std::move(result_rx));
  renderer->shaders = std::move(shaders);
  renderer->profile_history_length = options.profile_history_length;
  renderer->cpu_profiles.capacity = options.profile_history_length;
  renderer->gpu_profiles.capacity = options.profile_history_length;
  renderer->vaos = vaos;
  renderer->vertex_data_textures = std::move(vertex_data_textures);
  renderer->gpu_cache_texture = std::move(gpu_cache).value();
  renderer->texture_resolver = std::move(texture_resolver);
  renderer->texture_upload_pbo = texture_upload_pbo;
  renderer->dither_texture = std::move(dither_texture);
  renderer->size_of_ops = size_of_ops;
  renderer->compositor_config = std::move(options.compositor_config);
  renderer->clear_color = options.clear_color;
  renderer->scissored_clears = options.scissored_clears;
  renderer->advanced_blend_needs_barrier = !advanced_coherent;
  // Goes through the setter rather than a plain assignment, because GPU timers and samplers are
  // switched on only when their bits are seen to change.
  renderer->set_debug_flags(options.debug_flags);

  return Result<RendererCreated, RendererError>::ok(RendererCreated{
      std::move(renderer), api::RenderApiSender::new_(std::move(api_tx), std::move(payload_tx))});
}

// Created on first use. A failure is remembered, so later calls do not try again but return null,
// which callers have to be ready for.
DebugRenderer* Renderer::debug_renderer_or_create() {
  if (!debug_renderer && !debug_renderer_failed) {
    auto created = DebugRenderer::new_(device);
    if (created.is_ok()) {
      debug_renderer.emplace(std::move(created).value());
    } else {
      debug_renderer_failed = true;
    }
  }
  return debug_renderer ? &*debug_renderer : nullptr;
}

// XOR picks out the bits that differ, so a query kind is switched only on a transition: going from
// 01 to 11 gives 10, and just the second bit's action runs. Setting the same flags twice does
// nothing, and the other flags take effect merely by being stored.
void Renderer::set_debug_flags(api::DebugFlags flags) {
  const api::DebugFlags changed = debug_flags ^ flags;
  if (changed & api::debug_flags::GPU_TIME_QUERIES) {
    if (flags & api::debug_flags::GPU_TIME_QUERIES) {
      gpu_profiler.enable_timers();
    } else {
      gpu_profiler.disable_timers();
    }
  }
  if (changed & api::debug_flags::GPU_SAMPLE_QUERIES) {
    if (flags & api::debug_flags::GPU_SAMPLE_QUERIES) {
      gpu_profiler.enable_samplers();
    } else {
      gpu_profiler.disable_samplers();
    }
  }
  debug_flags = flags;
}

// The cases are bare tag numbers, so they must be kept in step with api::DebugCommand. Commands
// that should have been dealt with before reaching the renderer are fatal, and unlisted tags are
// ignored.
void Renderer::handle_debug_command(const api::DebugCommand& command) {
  switch (command.tag()) {
    case 0: set_debug_flags(std::get<api::DebugCommand::SetFlags>(command.value).flags); break;
    case 1:
    case 13:
    case 14: fatal("Should be handled by render backend");
    case 3:
    case 5:
    case 6: debug_server->send(std::string()); break;
    case 7:
    case 8: fatal("Capture commands are not welcome here! Did you build with 'capture' feature?");
    case 10: gpu_cache_texture->invalidate(); break;
    default: break;
  }
}

// Splits the list in two: the debug commands are applied at once to gpu_cache_debug_chunks, while
// the update itself waits in pending_gpu_cache_updates. A clear is handled first, because the
// commands in the same list describe what is allocated after it.
void Renderer::handle_gpu_cache_list(GpuCacheUpdateList list) {
  if (list.clear) {
    pending_gpu_cache_clear = true;
    gpu_cache_debug_chunks.clear();
  }
  // The exchange empties the field, so the queued list does not carry commands that have already
  // been applied.
  for (const GpuCacheDebugCommand& cmd : std::exchange(list.debug_commands, {})) {
    if (const auto* alloc = std::get_if<GpuCacheDebugCommand::Alloc>(&cmd.value)) {
      const size_t row = alloc->address.v;
      // The outer vector is indexed by row and grows on demand: an allocation in row 5 when two
      // rows exist resizes it to 6, leaving the rows between empty.
      if (gpu_cache_debug_chunks.size() <= row) gpu_cache_debug_chunks.resize(row + 1);
      gpu_cache_debug_chunks[row].push_back(GpuCacheDebugChunk{alloc->address, alloc->size});
    } else {
      // A release must name the exact start address of a recorded allocation. Anything else means
      // that this mirror and the backend disagree, which is treated as fatal.
      const GpuCacheAddress address = std::get<GpuCacheDebugCommand::Free>(cmd.value).address;
      if (address.v >= gpu_cache_debug_chunks.size()) {
        fatalf("bug: GPU cache release of ({}, {}) in a row that holds nothing", address.u,
               address.v);
      }
      auto& row = gpu_cache_debug_chunks[address.v];
      auto it = std::find_if(row.begin(), row.end(),
                             [&](const GpuCacheDebugChunk& c) { return c.address == address; });
      if (it == row.end()) {
        fatalf("bug: GPU cache release of ({}, {}) that was never allocated", address.u, address.v);
      }
      row.erase(it);
    }
  }
  pending_gpu_cache_updates.push_back(std::move(list));
}

// Only queues work; nothing reaches the GPU or the compositor here. Texture updates stay one list
// per message, while surface operations are appended to a single list in arrival order, so a
// create stays ahead of a later destroy.
void Renderer::take_resource_updates(ResourceUpdateList updates) {
  pending_texture_updates.push_back(std::move(updates.texture_updates));
  pending_native_surface_updates.insert(
      pending_native_surface_updates.end(),
      std::make_move_iterator(updates.native_surface_updates.begin()),
      std::make_move_iterator(updates.native_surface_updates.end()));
}

// Flushes the queued texture and native surface work in a device frame of its own, without waiting
// for a render. Under memory pressure it also deletes the pooled render targets.
void Renderer::apply_texture_updates_now(bool memory_pressure) {
  device.begin_frame();
  TextureCacheUpdateContext context{
      *texture_resolver,     texture_upload_pbo,        external_image_handler.get(),
      debug_flags,           profile_counters,          notifications,
      texture_cache_cleared, texture_cache_update_time, gpu_profiler.debug_method()};
  update_texture_cache(device, pending_texture_updates, context);
  update_native_surfaces();
  if (memory_pressure) {
    for (gl::Texture& texture : std::exchange(texture_resolver->render_target_pool, {})) {
      device.delete_texture(std::move(texture));
    }
  }
  device.end_frame();
  // With the documents gone there is nothing left to draw until the backend publishes again;
  // update then finds no entry for the document and adds a new one.
  if (memory_pressure) active_documents.clear();
}

void Renderer::render_pending_frame() {
  // The frame about to be replaced has texture-cache work that no render drew yet. Its errors
  // stay queued: they belong to the next render's result.
  auto result = render_impl(device_size);
  if (result.is_err()) renderer_errors = std::move(result.error());
  ++update_renders;
}

// Handles messages in the order they were sent and returns as soon as the channel has nothing more
// to give. Some branches make GL calls or even draw a frame, so it belongs on the thread that owns
// the GL context.
void Renderer::update() {
  for (;;) {
    auto received = result_rx.try_recv();
    if (!received) return;
    BackendResultMsg msg = std::move(received).value();
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, BackendResultMsg::ForwardedDebugCommand>) {
            handle_debug_command(m.command);
          } else if constexpr (std::is_same_v<M, BackendResultMsg::DebugOutput>) {
            debug_server->send(std::move(m.text));
          } else if constexpr (std::is_same_v<M, BackendResultMsg::QueuedText>) {
            queued_texts.push_back(std::move(m.text));
          } else if constexpr (std::is_same_v<M, BackendResultMsg::UpdateGpuCache>) {
            handle_gpu_cache_list(std::move(m.list));
          } else if constexpr (std::is_same_v<M, BackendResultMsg::UpdateTextures>) {
            // Queued first and then applied, so these updates run after older ones that are still
            // waiting. A published frame's updates, by contrast, are only queued and wait for a
            // render or for the next message of this kind.
            take_resource_updates(std::move(m.updates));
            apply_texture_updates_now(m.memory_pressure);
          } else if constexpr (std::is_same_v<M, BackendResultMsg::PublishPipelineState>) {
            // Epochs overwrite, so only the latest per pipeline is kept, whereas removed pipelines
            // pile up in a list.
            for (auto& [key, epoch] : m.epochs) pipeline_info.epochs[key] = epoch;
            for (auto& removed : m.removed_pipelines) {
              pipeline_info.removed_pipelines.push_back(removed);
            }
          } else if constexpr (std::is_same_v<M, BackendResultMsg::PublishFrame>) {
            // Cycles through 0 to 14: after 14 the next new scene gives 15 % 15 = 0.
            if (m.document.is_new_scene) new_scene_indicator = (new_scene_indicator + 1) % 15;
            auto it = std::find_if(active_documents.begin(), active_documents.end(),
                                   [&](const auto& entry) { return entry.first == m.document_id; });
            if (it != active_documents.end()) {
              const Frame& old = it->second.frame;
              // This has to come before the document is replaced and before the message's own
              // updates are queued: the old frame must still be in place to be drawn, and the new
              // frame's texture changes must not be applied under it.
              if (old.has_texture_cache_tasks && !old.has_been_rendered) render_pending_frame();
              // The next frame the backend builds reuses the storage of this one's tasks.
              it->second.frame.render_tasks.give_back_storage();
              it->second = std::move(m.document);
            } else {
              active_documents.emplace_back(m.document_id, std::move(m.document));
            }
            take_resource_updates(std::move(m.updates));
            backend_profile_counters = std::move(m.profile_counters);
            documents_seen.insert(m.document_id);
          } else if constexpr (std::is_same_v<M, BackendResultMsg::Notifications>) {
            std::vector<api::NotificationRequest> requests = std::move(m.notifications);
            // With no texture updates waiting, the AfterTextureUpdates checkpoint has already been
            // reached, so those requests fire now. If some are queued, they join the notifications
            // list, which apply_texture_updates_now hands to the texture update. Requests for
            // other checkpoints are kept in either case.
            if (pending_texture_updates.empty()) {
              std::vector<api::NotificationRequest> kept;
              for (auto& request : requests) {
                if (request.when() == api::Checkpoint::AfterTextureUpdates) {
                  request.notify();
                } else {
                  kept.push_back(std::move(request));
                }
              }
              requests = std::move(kept);
            }
            for (auto& request : requests) notifications.push_back(std::move(request));
          } else {
            // Catches whatever message type has no branch above, so a newly added one would
            // silently ask for a redraw until it gets its own.
            redraw_needed = true;
          }
        },
        msg.value);
  }
}

// The early return lets a renderer without a handler pass, as long as it used no external images.
// Clearing the map afterwards keeps an image from being unlocked twice.
void Renderer::unlock_external_images() {
  if (texture_resolver->external_images.empty()) return;
  if (!external_image_handler) fatal("Found external image, but no handler set!");
  for (const auto& [key, texture] : texture_resolver->external_images) {
    external_image_handler->unlock(key.id, key.channel_index);
  }
  texture_resolver->external_images.clear();
}

// Replays the queued operations in order on a native compositor. With any other configuration they
// are dropped, which keeps the queue from growing with every frame.
void Renderer::update_native_surfaces() {
  auto* native = std::get_if<CompositorConfig::Native>(&compositor_config.value);
  if (!native) {
    if (!pending_native_surface_updates.empty()) {
      VX_DEBUG(kRendererLogTarget, "Dropping {} native surface operations without a compositor",
               pending_native_surface_updates.size());
      pending_native_surface_updates.clear();
    }
    return;
  }
  NativeCompositor& compositor = *native->compositor;
  for (auto& op : std::exchange(pending_native_surface_updates, {})) {
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, NativeSurfaceOperation::CreateSurface>) {
            // native_surfaces tracks the surfaces that are still alive, so that deinit can destroy
            // what the backend has not. Tiles are not tracked.
            native_surfaces.insert(o.id);
            compositor.create_surface(o.id, o.tile_size.width, o.tile_size.height, o.is_opaque);
          } else if constexpr (std::is_same_v<O, NativeSurfaceOperation::DestroySurface>) {
            native_surfaces.erase(o.id);
            compositor.destroy_surface(o.id);
          } else if constexpr (std::is_same_v<O, NativeSurfaceOperation::CreateTile>) {
            compositor.create_tile(o.id);
          } else {
            compositor.destroy_tile(o.id);
          }
        },
        op.value);
  }
}

namespace {

// Device coordinates truncated toward zero; values that are not numbers become 0 and the others
// are clamped into the i32 range.
int32_t to_device_int(float value) {
  if (std::isnan(value)) return 0;
  // 2147483520 is the largest float below 2^31, as floats are 128 apart there. From that value up,
  // infinity included, the result is INT32_MAX; converting a float outside the i32 range would be
  // undefined behaviour.
  if (value >= 2147483520.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// Adds the surfaces in vector order and requires every descriptor to have a native id already.
// Origin and size are truncated separately: a clip at x 1.6 with width 2.6 becomes origin 1 and
// width 2, so it ends at 3.
void composite_native(const std::vector<CompositeSurfaceDescriptor>& descriptors,
                      NativeCompositor& compositor) {
  for (const CompositeSurfaceDescriptor& d : descriptors) {
    if (!d.native_surface_id) fatal("bug: no native surface allocated");
    geom::DeviceIntPoint position{to_device_int(d.device_position.x),
                                  to_device_int(d.device_position.y)};
    geom::DeviceIntRect clip{
        {to_device_int(d.clip_rect.origin.x), to_device_int(d.clip_rect.origin.y)},
        {to_device_int(d.clip_rect.size.width), to_device_int(d.clip_rect.size.height)}};
    compositor.add_surface(NativeSurfaceId{*d.native_surface_id}, position, clip);
  }
}

// Takes ownership and needs the GL context to be current. It expects a renderer completed by new_,
// since the GPU cache texture and the texture resolver are used without a null check.
void Renderer::deinit(std::unique_ptr<Renderer> renderer) {
  Renderer& r = *renderer;
  Device& device = r.device;
  device.begin_frame();
  // The debug overlay surface is tracked by its own flag rather than in native_surfaces, so it
  // needs a separate destroy. The compositor is released last, and update_native_surfaces must not
  // run after that because it would dereference the empty pointer.
  if (auto* native = std::get_if<CompositorConfig::Native>(&r.compositor_config.value)) {
    for (NativeSurfaceId id : std::exchange(r.native_surfaces, {}))
      native->compositor->destroy_surface(id);
    if (r.debug_overlay_surface)
      native->compositor->destroy_surface(NativeSurfaceId{kDebugOverlaySurfaceId});
    native->compositor.reset();
  }
  r.gpu_cache_texture->deinit(device);
  if (r.dither_texture) device.delete_texture(std::move(*r.dither_texture));
  // Moving the texture out leaves the optional engaged with a moved-from value, so it is reset
  // explicitly.
  r.dither_texture.reset();
  if (r.zoom_texture) device.delete_texture(std::move(*r.zoom_texture));
  r.zoom_texture.reset();
  r.vertex_data_textures.transforms_texture.deinit(device);
  r.vertex_data_textures.prim_header_f_texture.deinit(device);
  r.vertex_data_textures.prim_header_i_texture.deinit(device);
  r.vertex_data_textures.render_task_texture.deinit(device);
  device.delete_pbo(r.texture_upload_pbo);
  r.texture_resolver->deinit(device);
  RendererVaos& v = r.vaos;
  for (VAO* vao : {&v.prim_vao, &v.resolve_vao, &v.clip_vao, &v.gradient_vao, &v.blur_vao,
                   &v.line_vao, &v.border_vao, &v.scale_vao, &v.svg_filter_vao, &v.composite_vao}) {
    device.delete_vao(*vao);
  }
  if (r.debug_renderer) r.debug_renderer->deinit(device);
  r.debug_renderer.reset();
  // Only the framebuffer objects are deleted in this loop; the textures that key the map are left
  // alone.
  for (const auto& [texture_id, output] : std::exchange(r.output_framebuffers, {})) {
    const gl::GLuint fbo = output.fbo_id.value;
    device.gl().delete_framebuffers(std::span<const gl::GLuint>(&fbo, 1));
  }
  // Shaders shared with another holder survive this renderer. Whichever one is torn down with the
  // last reference deletes the programs.
  if (r.shaders && r.shaders.use_count() == 1) r.shaders->deinit(device);
  r.shaders.reset();
  if (r.async_screenshots) r.async_screenshots->deinit(device);
  r.async_screenshots.reset();
  device.end_frame();
  // Submit what is queued: a driver keeps the data of deleted objects (a linked program, the
  // buffers of the last draw) until the commands that use them have run, and a host that neither
  // presents nor reads back would otherwise hold them for as long as the context lives.
  device.gl().flush();
  // r and device refer into the object, so it can be destroyed only once nothing below uses them.
  renderer.reset();
}

}  // namespace vexil
