/*
 * Derives from the one options record the smaller values that other parts of the renderer take:
 * the compositor kind, the device and shader settings, and the default text anti-aliasing mode.
 * The methods change nothing in the options and don't depend on each other, so they can be called
 * in any order.
 */
#include "vexil/src/renderer/options.h"

#include "vexil/src/render_backend/render_backend.h"
#include "vexil/src/scene_builder_thread.h"

namespace vexil {

// Destroying the `unique_ptr` hooks needs their complete types, so these members are defaulted
// here, after the includes, and not in the header.
RendererOptions::RendererOptions() = default;
RendererOptions::~RendererOptions() = default;
RendererOptions::RendererOptions(RendererOptions&&) noexcept = default;
RendererOptions& RendererOptions::operator=(RendererOptions&&) noexcept = default;

CompositorKind CompositorConfig::kind() const {
  if (const auto* native = std::get_if<Native>(&value)) {
    return CompositorKind::native(native->max_update_rects);
  }
  // The variant has two alternatives, so anything not Native holds Draw.
  return CompositorKind::draw(std::get<Draw>(value).max_partial_present_rects);
}

DeviceOptions RendererOptions::device_options() const {
  DeviceOptions options;
  options.shader_override_directory = shader_override_directory;
  options.upload_method = upload_method;
  options.program_cache = program_cache;
  options.allow_pixel_local_storage = allow_pixel_local_storage;
  options.allow_texture_storage = allow_texture_storage;
  options.allow_texture_swizzling = allow_texture_swizzling;
  options.dump_shader_source = dump_shader_source;
  options.surface_origin_is_top_left = surface_origin_is_top_left;
  options.panic_on_gl_error = panic_on_gl_error;
  return options;
}

ShaderOptions RendererOptions::shader_options() const {
  ShaderOptions options;
  options.precompile_flags = precompile_flags;
  options.enable_dithering = enable_dithering;
  options.allow_dual_source_blending = allow_dual_source_blending;
  options.allow_advanced_blend_equation = allow_advanced_blend_equation;
  return options;
}

// The order of the checks decides: disabled anti-aliasing beats `force_subpixel_aa`, and forcing
// ignores blending support. With only `enable_subpixel_aa` set and no dual-source blending, the
// result is Alpha.
api::FontRenderMode RendererOptions::default_font_render_mode(
    bool dual_source_blending_is_supported) const {
  if (!enable_aa) return api::FontRenderMode::Mono;
  if (force_subpixel_aa) return api::FontRenderMode::Subpixel;
  if (enable_subpixel_aa && dual_source_blending_is_supported) {
    return api::FontRenderMode::Subpixel;
  }
  return api::FontRenderMode::Alpha;
}

}  // namespace vexil
