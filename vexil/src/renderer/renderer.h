// The renderer: lives on the host's render thread with the host's GL context current. Creation
// builds the device, every GL object the renderer owns, the shader set and the engine threads;
// `update` drains the render backend's results; `deinit` deletes the GL objects again.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "base/result.h"
#include "vexil/src/composite.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/query_gl.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_backend/frame_building.h"
#include "vexil/src/render_backend/result_msg.h"
#include "vexil/src/render_target.h"
#include "vexil/src/renderer/composite_tiles.h"
#include "vexil/src/renderer/error.h"
#include "vexil/src/renderer/frame_drawing.h"
#include "vexil/src/renderer/gpu_cache_texture.h"
#include "vexil/src/renderer/options.h"
#include "vexil/src/renderer/profiler_overlay.h"
#include "vexil/src/renderer/screen_capture.h"
#include "vexil/src/renderer/texture_resolver.h"
#include "vexil/src/renderer/vertex_data_textures.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil/src/shade.h"
#include "vexil/src/surface_texture.h"
#include "vexil_api/src/api.h"
#include "vexil_api/src/channel.h"

namespace vexil {

inline constexpr std::string_view kRendererLogTarget = "vexil::renderer";
inline constexpr int32_t kMinTextureSize = 512;
// The id of the native surface that carries the debug overlay.
inline constexpr uint64_t kDebugOverlaySurfaceId = ~uint64_t{0};

struct NativeSurfaceInfo {
  int32_t origin_x = 0;
  int32_t origin_y = 0;
  uint32_t fbo_id = 0;
};

// The host's compositor of picture-cache tiles; called on the render thread only.
class NativeCompositor {
 public:
  virtual ~NativeCompositor() = default;
  virtual void create_surface(NativeSurfaceId id, int32_t tile_width, int32_t tile_height,
                              bool is_opaque) = 0;
  virtual void destroy_surface(NativeSurfaceId id) = 0;
  virtual void create_tile(NativeTileId id) = 0;
  virtual void destroy_tile(NativeTileId id) = 0;
  virtual NativeSurfaceInfo bind(NativeTileId id, geom::DeviceIntRect dirty_rect) = 0;
  virtual void unbind() = 0;
  virtual void begin_frame() = 0;
  virtual void add_surface(NativeSurfaceId id, geom::DeviceIntPoint position,
                           geom::DeviceIntRect clip_rect) = 0;
  virtual void end_frame() = 0;
};

// Where debug texts go; the renderer's default drops them.
class DebugServer {
 public:
  virtual ~DebugServer() = default;
  virtual void send(std::string text) = 0;
};

class NoopDebugServer final : public DebugServer {
 public:
  void send(std::string) override {}
};

// Hands every surface of the composite state to the native compositor, in order. A descriptor
// without a native surface is fatal.
void composite_native(const std::vector<CompositeSurfaceDescriptor>& descriptors,
                      NativeCompositor& compositor);

// The vertex arrays of the renderer, all over the one shared quad.
struct RendererVaos {
  VAO prim_vao;
  VAO blur_vao;
  VAO clip_vao;
  VAO border_vao;
  VAO scale_vao;
  VAO line_vao;
  VAO gradient_vao;
  VAO resolve_vao;
  VAO svg_filter_vao;
  VAO composite_vao;

  // The quad's vertices and indices, and one instance buffer per array beside the primitives'.
  static RendererVaos create(Device& device);
};

// One render's CPU profile; times in nanoseconds.
struct CpuProfile {
  uint64_t frame_id = 0;
  uint64_t backend_time_ns = 0;
  uint64_t composite_time_ns = 0;
  uint64_t draw_calls = 0;

  bool operator==(const CpuProfile&) const = default;
};

// The GPU time of one read-back frame profile.
struct GpuProfile {
  uint64_t frame_id = 0;
  uint64_t gpu_time_ns = 0;

  bool operator==(const GpuProfile&) const = default;
};

// Keeps the newest `capacity` entries, dropping the oldest first; a capacity of 0 keeps none.
template <typename T>
struct ProfileRing {
  size_t capacity = 0;
  std::deque<T> entries;

  void push(T entry) {
    if (capacity == 0) return;
    if (entries.size() == capacity) entries.pop_front();
    entries.push_back(std::move(entry));
  }
};

// A framebuffer with a host texture as colour attachment, kept for frame outputs.
struct OutputFramebuffer {
  // The frame that last drew into it.
  uint64_t last_access = 0;
  FBOId fbo_id;
};

// The host's source of textures that frame outputs draw into; nothing in the library installs
// one.
class OutputImageHandler {
 public:
  struct Target {
    uint32_t texture_id = 0;
    geom::DeviceIntSize size;
  };
  virtual ~OutputImageHandler() = default;
  virtual std::optional<Target> lock(api::PipelineId pipeline_id) = 0;
  virtual void unlock(api::PipelineId pipeline_id) = 0;
};

class Renderer;

struct RendererCreated {
  std::unique_ptr<Renderer> renderer;
  api::RenderApiSender sender;
};

class Renderer {
 public:
  // Runs on the thread whose GL context is current; every later call runs there too.
  // `frame_builder` builds the backend's frames; the library's own frame building without one.
  static Result<RendererCreated, RendererError> new_(
      gl::SharedGl gl, std::unique_ptr<api::RenderNotifier> notifier, RendererOptions options,
      std::shared_ptr<Shaders> shaders, geom::DeviceIntSize start_size,
      std::unique_ptr<FrameBuilderService> frame_builder = nullptr);

  Renderer(Device device, GpuProfiler gpu_profiler, api::Receiver<BackendResultMsg> result_rx);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() = default;

  // Takes every waiting result message without blocking and applies it.
  void update();
  // Deletes every GL object of the renderer inside one device frame.
  static void deinit(std::unique_ptr<Renderer> renderer);

  void set_debug_flags(api::DebugFlags flags);
  void unlock_external_images();
  void update_native_surfaces();
  void set_external_image_handler(std::unique_ptr<api::ExternalImageHandler> handler) {
    external_image_handler = std::move(handler);
  }
  // Takes the errors queued while `update` rendered; they belong to the next render's result.
  std::vector<RendererError> take_errors() { return std::exchange(renderer_errors, {}); }
  // The debug renderer, created on first use; null when it cannot be built, and never tried
  // again after that.
  DebugRenderer* debug_renderer_or_create();

  // Frame readback (screen_capture.cpp). Queues a copy of the last rendered frame and returns its
  // handle and size; nothing before a frame was rendered.
  std::optional<std::pair<ScreenshotHandle, geom::DeviceIntSize>> record_frame(
      api::ImageFormat format);
  // Copies a recorded frame's rows, top row first, one every `dst_stride` bytes. False, with
  // `dst` untouched, when there is no such recorded frame or it cannot be read.
  bool map_recorded_frame(ScreenshotHandle handle, std::span<uint8_t> dst, size_t dst_stride);
  // Both at once, as RGBA8 rows of width × 4 bytes; nothing when no frame was rendered or the
  // copy cannot be read (never a blank frame in its place).
  std::optional<FramePixels> read_pixels_rgba8();
  // Why a frame of `size` cannot be drawn: a side that is negative or beyond the largest
  // framebuffer the driver draws to. Nothing when it can.
  std::optional<std::string> render_size_refusal(geom::DeviceIntSize size);
  // Why the last rendered frame cannot be read back as RGBA8 from the bound framebuffer: its
  // size is beyond the driver's limits or the framebuffer's own size (when the framebuffer tells
  // it), or its bytes do not fit in memory. Checked before anything is allocated; nothing when it
  // can be read (or no frame was rendered: there is nothing to read).
  std::optional<std::string> read_back_refusal();
  // Reads the last rendered frame as RGBA8 rows, top row first, width × 4 bytes each, straight
  // into `dst`, which holds exactly that many bytes. False, with `dst` untouched, when nothing
  // was rendered or the copy cannot be read; callers check `read_back_refusal` first.
  bool read_pixels_rgba8_into(std::span<uint8_t> dst);
  // The accumulated pipeline epochs and removals; an empty record is left in their place.
  PipelineInfo flush_pipeline_info() { return std::exchange(pipeline_info, {}); }
  // The device's preferred row alignment for texture uploads, in bytes.
  uint64_t optimal_texture_stride_alignment() const { return device.optimal_pbo_stride(); }

  // --- frame drawing (render.cpp, draw_frame.cpp, draw_targets.cpp, alpha_batches.cpp,
  // instanced_draws.cpp) ---
  // Draws the latest frame of every active document into the host's framebuffer of `size`,
  // inside one device frame, then fires the notifications waiting for the frame to be rendered
  // and releases the others. The errors queued while drawing are the failure.
  Result<RenderOutput, std::vector<RendererError>> render(geom::DeviceIntSize size);
  // The same without the notifications; without a size nothing reaches the framebuffer.
  Result<RenderOutput, std::vector<RendererError>> render_impl(
      std::optional<geom::DeviceIntSize> size);
  // Applies the pending GPU-cache lists and the frame's deferred resolves.
  void prepare_frame_gpu_cache(const Frame& frame);
  // Streams `count` records of the vertex array's instance stride into its instance buffer and
  // draws one quad per record with the bound program, after binding the batch textures on units
  // 0 to 2 and the dither texture on unit 8.
  void draw_instanced_batch_bytes(std::span<const uint8_t> records, size_t count,
                                  VertexArrayKind kind, const BatchTextures& textures,
                                  RendererStats& stats);
  template <typename T>
  void draw_instanced_batch(std::span<const T> records, VertexArrayKind kind,
                            const BatchTextures& textures, RendererStats& stats) {
    draw_instanced_batch_bytes(
        {reinterpret_cast<const uint8_t*>(records.data()), records.size_bytes()}, records.size(),
        kind, textures, stats);
  }
  // Framebuffer copies into the bound draw target, in order.
  void handle_blits(std::span<const BlitRequest> blits, const RenderTaskGraph& render_tasks,
                    const DrawTarget& draw_target, geom::DeviceIntPoint content_origin);
  // One cs_scale draw per source texture.
  void handle_scaling(const ScalingInstances& scalings, const Projection& projection,
                      RendererStats& stats);
  // Draws a container into the bound target: opaque batches last to first with depth, then the
  // transparent ones in order with their blend modes.
  void draw_alpha_batch_container(const AlphaBatchContainer& container,
                                  const DrawTarget& draw_target,
                                  geom::DeviceIntPoint content_origin,
                                  FramebufferKind framebuffer_kind, const Projection& projection,
                                  const RenderTaskGraph& render_tasks, RendererStats& stats);
  // Draws the clip masks of one list with the blend state the caller set.
  void draw_clip_batch_list(const ClipBatchList& list, const Projection& projection,
                            RendererStats& stats);
  // Copies a mix-blend batch's backdrop from the bound target into the previous pass's colour
  // texture, where the batch's readback task lies. `content_origin` is the point of the frame
  // that the framebuffer's drawing rectangle starts at.
  void copy_mix_blend_backdrop(const BrushBatchKind::MixBlend& mix, const DrawTarget& draw_target,
                               geom::DeviceIntPoint content_origin, bool scissored,
                               const RenderTaskGraph& render_tasks);
  // One colour target: its clear, blits, blurs, scalings, SVG filters and batch containers.
  void draw_color_target(const DrawTarget& draw_target, const ColorRenderTarget& target,
                         geom::DeviceIntPoint content_origin, std::optional<ClearColor> clear_color,
                         std::optional<float> clear_depth, const RenderTaskGraph& render_tasks,
                         const Projection& projection, uint64_t frame_id, RendererStats& stats);
  // One layer of a texture-cache texture: clears, blits, borders, line decorations, gradients
  // and blurs.
  void draw_texture_cache_target(const TextureCacheTargetKey& key,
                                 const TextureCacheRenderTarget& target,
                                 const RenderTaskGraph& render_tasks, RendererStats& stats);
  // Redraws the dirty picture-cache tiles of a pass into their textures or native surfaces.
  void draw_picture_cache_targets(std::span<const PictureCacheTarget> targets,
                                  geom::DeviceIntPoint content_origin,
                                  const RenderTaskGraph& render_tasks, RendererStats& stats);
  // Layer `layer` of the pass's alpha texture: clears, blurs, scalings and clip masks.
  void draw_alpha_target(const AlphaRenderTarget& target, uint32_t layer,
                         const gl::Texture& alpha_texture, const RenderTaskGraph& render_tasks,
                         RendererStats& stats);
  // A texture from the render-target pool (or a new one) for the targets of one list, one layer
  // per target; none for a list without targets.
  template <typename Target>
  std::optional<gl::Texture> allocate_target_texture(const RenderTargetList<Target>& list,
                                                     api::ImageFormat format, bool needs_depth,
                                                     FrameProfileCounters& counters);
  // Draws a document's frame inside the device frame that `render` opened. Without a device size
  // nothing is drawn into the framebuffer.
  void draw_frame(Frame& frame, std::optional<geom::DeviceIntSize> device_size, uint64_t frame_id,
                  RendererStats& stats, bool clear_framebuffer);
  void draw_main_framebuffer(Frame& frame, const ColorRenderTarget& main_target,
                             geom::DeviceIntSize device_size, uint64_t frame_id,
                             RendererStats& stats, bool clear_framebuffer);
  // Copies the frame outputs of a colour target into the host textures of their pipelines.
  void draw_frame_outputs(const ColorRenderTarget& target, const DrawTarget& draw_target,
                          geom::DeviceIntPoint content_origin, const RenderTaskGraph& render_tasks,
                          uint64_t frame_id);

  // --- debug overlays (debug_overlays.cpp) ---
  // Each view draws nothing unless its debug flag is set and the debug renderer can be built.
  // `target` is where the overlay goes: the host's framebuffer, or the compositor's overlay
  // surface. Texture views and the zoom write to it at once; the rest is queued on the debug
  // renderer, which draws it at the end of the render.
  // The frame's debug items (tile outlines and texts of frame building).
  void draw_frame_debug_items(std::span<const DebugShape> items);
  // Every view switched on, once per render, after all documents were drawn: render targets,
  // texture cache, GPU cache, zoom and epochs.
  void draw_debug_views(const DrawTarget& target, geom::DeviceIntSize size);
  void draw_render_target_debug(const DrawTarget& target, geom::DeviceIntSize size);
  void draw_texture_cache_debug(const DrawTarget& target, geom::DeviceIntSize size);
  void draw_gpu_cache_debug(geom::DeviceIntSize size);
  void draw_zoom_debug(const DrawTarget& target, geom::DeviceIntSize size);
  void draw_epoch_debug();

  api::Receiver<BackendResultMsg> result_rx;
  std::unique_ptr<DebugServer> debug_server = std::make_unique<NoopDebugServer>();
  Device device;
  std::vector<TextureUpdateList> pending_texture_updates;
  std::vector<NativeSurfaceOperation> pending_native_surface_updates;
  std::vector<GpuCacheUpdateList> pending_gpu_cache_updates;
  std::vector<std::string> queued_texts;
  std::vector<std::pair<api::DocumentId, PublishedDocument>> active_documents;
  std::shared_ptr<Shaders> shaders;
  uint64_t profile_history_length = 0;
  std::optional<DebugRenderer> debug_renderer;
  bool debug_renderer_failed = false;
  BackendProfileCounters backend_profile_counters;
  RendererProfileCounters profile_counters;
  uint64_t texture_cache_update_time = 0;
  uint64_t gpu_cache_upload_time = 0;
  Profiler profiler;
  // Monotonic nanoseconds at the end of the last render with a device size.
  uint64_t last_time = 0;
  GpuProfiler gpu_profiler;
  RendererVaos vaos;
  VertexDataTextures vertex_data_textures;
  std::optional<GpuCacheTexture> gpu_cache_texture;
  std::vector<std::vector<GpuCacheDebugChunk>> gpu_cache_debug_chunks;
  PipelineInfo pipeline_info;
  std::optional<TextureResolver> texture_resolver;
  PBO texture_upload_pbo;
  std::optional<gl::Texture> dither_texture;
  std::unique_ptr<api::ExternalImageHandler> external_image_handler;
  std::unique_ptr<OutputImageHandler> output_image_handler;
  // By host texture id.
  HashMap<uint32_t, OutputFramebuffer> output_framebuffers;
  std::optional<MallocSizeOfOps> size_of_ops;
  std::vector<RendererError> renderer_errors;
  // Scratch for the instances of a target's batched clears, reused from target to target.
  std::vector<ResolveInstance> clear_instances;
  ProfileRing<CpuProfile> cpu_profiles;
  ProfileRing<GpuProfile> gpu_profiles;
  std::vector<api::NotificationRequest> notifications;
  std::optional<gl::Texture> zoom_texture;
  geom::DeviceIntPoint zoom_position;
  HashSet<api::DocumentId> documents_seen;
  CompositorConfig compositor_config;
  HashSet<NativeSurfaceId> native_surfaces;
  std::optional<api::ColorF> clear_color;
  api::DebugFlags debug_flags = 0;
  uint32_t new_frame_indicator = 0;
  uint32_t new_scene_indicator = 0;
  uint32_t slow_frame_indicator = 0;
  std::optional<geom::DeviceIntSize> device_size;
  std::optional<geom::DeviceIntSize> debug_overlay_surface;
  // Made by the first `record_frame`.
  std::optional<AsyncScreenshotGrabber> async_screenshots;
  bool debug_overlay_needed = false;
  bool pending_gpu_cache_clear = false;
  // The GPU cache outgrew the device; reported once.
  bool gpu_cache_overflow = false;
  // The newest frame of the GPU-cache lists applied so far.
  FrameId gpu_cache_frame_id;
  bool scissored_clears = true;
  // Read-back lets the driver flip the rows as it reads when it can (GL_MESA_pack_invert), so
  // that the pixels go straight into the caller's array; off, rows go through a banded copy.
  bool read_back_inverts_rows = true;
  bool advanced_blend_needs_barrier = true;
  bool texture_cache_cleared = false;
  bool redraw_needed = true;
  // Renders done by `update` for frames with texture-cache tasks; the frame drawing replaces it.
  uint64_t update_renders = 0;

 private:
  void handle_debug_command(const api::DebugCommand& command);
  void handle_gpu_cache_list(GpuCacheUpdateList list);
  // Queues a message's texture updates and native-surface operations behind the pending ones.
  void take_resource_updates(ResourceUpdateList updates);
  void apply_texture_updates_now(bool memory_pressure);
  void render_pending_frame();
};

}  // namespace vexil
