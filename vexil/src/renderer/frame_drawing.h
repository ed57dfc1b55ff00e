// The pieces that frame drawing shares across its sources (render.cpp, draw_frame.cpp,
// draw_targets.cpp, alpha_batches.cpp, instanced_draws.cpp): what a render reports, the kind of
// framebuffer a target is drawn into, the projection of every target and the labels of the GPU
// timers and samplers.
#pragma once

#include <cstdint>
#include <vector>

#include "geom/units.h"
#include "gl/gl_function_table.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/device/query_gl.h"
#include "vexil/src/shade.h"

namespace vexil {

// Counted by frame drawing into the output of the render being built.
struct RendererStats {
  uint64_t total_draw_calls = 0;
  uint64_t alpha_target_count = 0;
  uint64_t color_target_count = 0;
  // Framebuffer rectangles that changed, from picture-cache tile composition.
  std::vector<geom::DeviceIntRect> dirty_rects;
};

// The result of a successful render.
struct RenderOutput {
  RendererStats stats;
  uint64_t texture_upload_kb = 0;
  uint64_t texture_cache_update_time_ns = 0;
  uint64_t gpu_cache_upload_time_ns = 0;
  // The dirty regions recorded by the drawn frames (testing builds only), in document order.
  std::vector<std::vector<geom::WorldRect>> recorded_dirty_regions;
};

// Whether a target is the host's framebuffer. Overdraw display turns blending on instead of off
// there, and only there.
enum class FramebufferKind : uint8_t { Main, Other };

// Depth range of every target's projection: z ids of primitives lie inside it.
inline constexpr float kProjectionNear = -4194304.0f;
inline constexpr float kProjectionFar = 4194303.0f;

// The orthographic projection from (left, bottom) to (right, top).
Projection ortho_projection(float left, float right, float bottom, float top);
// The projection of a texture target of `size`: origin at the first texel.
Projection target_projection(geom::DeviceIntSize size);

// GL_CONSTANT_ALPHA, which the shared GL constants do not list.
inline constexpr gl::GLenum kGlConstantAlpha = 0x8003;

// The GPU timer and sampler labels of frame drawing.
namespace gpu_tag {
constexpr api::ColorF rgb8(uint8_t r, uint8_t g, uint8_t b) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
}
inline constexpr GpuProfileTag kDataInit{"data init", rgb8(211, 211, 211)};
inline constexpr GpuProfileTag kTargetInit{"target init", rgb8(112, 128, 144)};
inline constexpr GpuProfileTag kComposite{"Composite", rgb8(255, 99, 71)};
inline constexpr GpuProfileTag kCacheBorder{"C_Border", rgb8(255, 248, 220)};
inline constexpr GpuProfileTag kCacheLineDecoration{"C_LineDecoration", rgb8(154, 205, 50)};
inline constexpr GpuProfileTag kCacheGradient{"C_Gradient", rgb8(165, 42, 42)};
inline constexpr GpuProfileTag kCacheClip{"C_Clip", rgb8(128, 0, 128)};
inline constexpr GpuProfileTag kBlur{"Blur", rgb8(238, 130, 238)};
inline constexpr GpuProfileTag kBlit{"Blit", rgb8(0, 255, 0)};
inline constexpr GpuProfileTag kScale{"Scale", rgb8(248, 248, 255)};
inline constexpr GpuProfileTag kSvgFilter{"SvgFilter", rgb8(255, 250, 205)};
inline constexpr GpuProfileTag kOpaquePass{"Opaque Pass", rgb8(0, 0, 0)};
inline constexpr GpuProfileTag kTransparentPass{"Transparent Pass", rgb8(0, 0, 0)};
inline constexpr GpuProfileTag kAlphaTargets{"Alpha Targets", rgb8(0, 0, 0)};
}  // namespace gpu_tag

struct ColorRenderTarget;
template <typename Target>
struct RenderTargetList;

// A colour target needs a depth buffer when one of its containers has opaque batches.
bool color_target_needs_depth(const ColorRenderTarget& target);
// The size of the texture array that holds the targets of `list`: the bounds of the targets'
// used rects, each side rounded up to a multiple of 256.
template <typename Target>
geom::DeviceIntSize target_texture_size(const RenderTargetList<Target>& list);

// The timer label of a batch: by its kind, and for brushes by the brush.
GpuProfileTag batch_kind_tag(const BatchKind& kind);

// Sets the GL blend equation and factors of a transparent batch's blend mode. `None` is fatal
// ("bug: opaque blend in alpha pass"); the first pass of subpixel text with a background colour
// is set here, its shader mode by the caller. The advanced modes issue a blend barrier first
// when `needs_barrier`.
void set_blend_mode(gl::GlFunctionTable& gl, const BlendMode& mode, bool needs_barrier);
// The blend state of overdraw display: premultiplied alpha.
void set_overdraw_blend(gl::GlFunctionTable& gl);

}  // namespace vexil
