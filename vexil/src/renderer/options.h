// The one record that configures a renderer. The host fills it before start-up and hands it to
// renderer creation, which consumes it: the device and the shader set take their parts, frame
// building gets its configuration from it, the engine threads get their settings and hooks, and
// the rest stays with the renderer. Nothing reads the options after creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/thread.h"
#include "vexil/src/compositor_kind.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/record.h"
#include "vexil/src/shade.h"
#include "vexil/src/worker_pool.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/debug_flags.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/host_interfaces.h"
#include "vx_malloc_size_of/malloc_size_of.h"

namespace vexil {

// Interfaces declared with the components that use them; the options only carry them.
class AsyncPropertySampler;  // the host's sampler of animated properties
class SceneBuildObserver;    // the host's hooks into scene building
class NativeCompositor;      // the host's compositor of picture-cache tiles

// The glyph cache's byte budget when the options name none: 6 MiB.
inline constexpr uint64_t kDefaultGlyphCacheBudget = 6 * 1024 * 1024;

// Who draws the picture-cache tiles into the framebuffer.
struct CompositorConfig {
  // The renderer itself.
  struct Draw {
    uint64_t max_partial_present_rects = 0;
  };
  // The host's native compositor.
  struct Native {
    uint64_t max_update_rects = 0;
    std::shared_ptr<NativeCompositor> compositor;
  };

  std::variant<Draw, Native> value = Draw{0};

  bool is_native() const { return std::holds_alternative<Native>(value); }
  // The same without the interface object, as frame building sees it.
  CompositorKind kind() const;
};

struct RendererOptions {
  // Out of line: the hooks are only declared here.
  RendererOptions();
  ~RendererOptions();
  RendererOptions(RendererOptions&&) noexcept;
  RendererOptions& operator=(RendererOptions&&) noexcept;

  // --- device and GL context ---
  // Shader sources are read from this directory instead of the built-in table.
  std::optional<std::filesystem::path> shader_override_directory;
  // The one program whose assembled sources are written to files.
  std::optional<std::string> dump_shader_source;
  std::shared_ptr<ProgramCache> program_cache;
  UploadMethod upload_method = UploadMethod::pixel_buffer(BufferUsageHint::Stream);
  // GL calls go through the error-checking layer.
  bool panic_on_gl_error = false;
  bool surface_origin_is_top_left = false;
  bool allow_pixel_local_storage = false;
  bool allow_texture_storage = true;
  bool allow_texture_swizzling = true;
  // Upper bound on the device's maximum texture size.
  std::optional<int32_t> max_texture_size;
  // GPU debug groups and markers, by the method the driver's extensions offer.
  bool enable_gpu_markers = true;

  // --- shaders and blending ---
  PrecompileFlags precompile_flags;
  // The 8×8 dither texture and the dithering gradient programs.
  bool enable_dithering = false;
  bool allow_dual_source_blending = true;
  bool allow_advanced_blend_equation = false;
  // GPU-cache blocks reach the texture through the scatter program instead of row uploads.
  bool scatter_gpu_cache_updates = false;
  // Text anti-aliasing; see `default_font_render_mode`.
  bool enable_aa = true;
  bool enable_subpixel_aa = false;
  bool force_subpixel_aa = false;

  // --- frame building ---
  // The one primitive whose scene building and clip chains are traced.
  ChasePrimitive chase_primitive;
  uint64_t batch_lookback_count = 10;
  bool global_enable_picture_caching = false;
  bool testing = false;
  bool gpu_supports_fast_clears = false;
  // The frame's background colour, and the clear colour of the main framebuffer.
  std::optional<api::ColorF> clear_color = api::ColorF{1, 1, 1, 1};
  CompositorConfig compositor_config;

  // --- threads and hooks ---
  // Used instead of a pool built with threads named "VXWorker#<n>".
  std::shared_ptr<WorkerPool> worker_pool;
  // Told of every engine thread's start and end.
  std::shared_ptr<ThreadListener> thread_listener;
  // The number in the engine thread names; 0 when absent.
  std::optional<uint64_t> renderer_id;
  bool low_priority_scene_builder = false;
  // Whether clients pick identifier namespaces themselves.
  bool namespace_alloc_by_client = false;
  // Of newly added documents.
  float device_pixel_ratio = 1.0f;
  // Bytes; `kDefaultGlyphCacheBudget` when absent.
  std::optional<uint64_t> glyph_cache_budget;
  std::unique_ptr<api::BlobHandler> blob_image_handler;
  std::unique_ptr<ApiRecordingReceiver> api_recorder;
  // Handed to the render-backend thread and the scene-builder thread, which own them from then.
  std::unique_ptr<AsyncPropertySampler> property_sampler;
  std::unique_ptr<SceneBuildObserver> scene_builder_hooks;
  // With `heap_size_fn`, memory reports measure the renderer, scene builder and backend.
  VoidPtrToSizeFn heap_size_fn = nullptr;
  VoidPtrToSizeFn enclosing_heap_size_fn = nullptr;

  // --- the renderer itself ---
  // Applied at the end of creation, as by the set-flags debug command.
  api::DebugFlags debug_flags = 0;
  // Per-frame CPU and GPU profiles kept; 0 keeps none.
  uint64_t profile_history_length = 0;
  // The clear of an off-screen colour target covers only its used rectangle.
  bool scissored_clears = true;

  // The device's part, copied.
  DeviceOptions device_options() const;
  // The shader set's part.
  ShaderOptions shader_options() const;
  // Mono without anti-aliasing; else Subpixel when forced, or when asked for and dual-source
  // blending is supported; else Alpha.
  api::FontRenderMode default_font_render_mode(bool dual_source_blending_is_supported) const;
  uint64_t glyph_cache_budget_bytes() const {
    return glyph_cache_budget.value_or(kDefaultGlyphCacheBudget);
  }
};

}  // namespace vexil
