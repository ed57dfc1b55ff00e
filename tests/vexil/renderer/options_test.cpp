// Renderer options: the defaults, the parts handed to the device and the shader set, and the
// default font render mode.
#include "vexil/src/renderer/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vexil {
namespace {

// Pins down the default renderer options, how they are split between the device and the shader
// set, and how the compositor kind and the default font render mode are derived from them. The
// defaults are compared as text, so that fields of many types fit in one table; members that are
// only set or unset are reduced by this helper to "Some" or "None" through their conversion to
// bool. The other tests change options and compare the derived values directly. No renderer or GL
// context is created.
template <typename T>
std::string presence(const T& owner) {
  return owner ? "Some" : "None";
}

// A changed default fails here under its field's name, so a deliberate change has to be made in
// the table as well.
TEST(RendererOptions, DefaultsAreThoseOfTheOptionsTable) {
  const RendererOptions o;
  // Null if the default were the native compositor. The table's row then reads "Native" and fails
  // as an ordinary mismatch instead of dereferencing null.
  const auto* draw = std::get_if<CompositorConfig::Draw>(&o.compositor_config.value);
  struct Field {
    std::string_view name;
    // Owned, because the text is produced on the spot; the two views beside it point at string
    // literals.
    std::string actual;
    std::string_view expected;
  };
  // Some rows check a derived value. The glyph cache budget is unset, yet
  // glyph_cache_budget_bytes() yields 6291456, which is 6 * 1024 * 1024. The compositor appears
  // twice, once through its stored limit and once through kind().
  const Field fields[] = {
      {"shader_override_directory", presence(o.shader_override_directory), "None"},
      {"dump_shader_source", debug_string(o.dump_shader_source), "None"},
      {"program_cache", presence(o.program_cache), "None"},
      {"upload_method", debug_string(o.upload_method), "PixelBuffer(Stream)"},
      {"panic_on_gl_error", debug_string(o.panic_on_gl_error), "false"},
      {"surface_origin_is_top_left", debug_string(o.surface_origin_is_top_left), "false"},
      {"allow_pixel_local_storage", debug_string(o.allow_pixel_local_storage), "false"},
      {"allow_texture_storage", debug_string(o.allow_texture_storage), "true"},
      {"allow_texture_swizzling", debug_string(o.allow_texture_swizzling), "true"},
      {"max_texture_size", debug_string(o.max_texture_size), "None"},
      {"enable_gpu_markers", debug_string(o.enable_gpu_markers), "true"},
      {"precompile_flags", debug_string(o.precompile_flags.bits), "0"},
      {"enable_dithering", debug_string(o.enable_dithering), "false"},
      {"allow_dual_source_blending", debug_string(o.allow_dual_source_blending), "true"},
      {"allow_advanced_blend_equation", debug_string(o.allow_advanced_blend_equation), "false"},
      {"scatter_gpu_cache_updates", debug_string(o.scatter_gpu_cache_updates), "false"},
      {"enable_aa", debug_string(o.enable_aa), "true"},
      {"enable_subpixel_aa", debug_string(o.enable_subpixel_aa), "false"},
      {"force_subpixel_aa", debug_string(o.force_subpixel_aa), "false"},
      {"batch_lookback_count", debug_string(o.batch_lookback_count), "10"},
      {"global_enable_picture_caching", debug_string(o.global_enable_picture_caching), "false"},
      {"testing", debug_string(o.testing), "false"},
      {"gpu_supports_fast_clears", debug_string(o.gpu_supports_fast_clears), "false"},
      {"clear_color", debug_string(o.clear_color),
       "Some(ColorF { r: 1.0, g: 1.0, b: 1.0, a: 1.0 })"},
      {"chase_primitive", debug_string(o.chase_primitive), "Nothing"},
      {"compositor_config", draw ? debug_string(draw->max_partial_present_rects) : "Native", "0"},
      {"compositor kind", debug_string(o.compositor_config.kind()),
       "Draw { max_partial_present_rects: 0 }"},
      {"worker_pool", presence(o.worker_pool), "None"},
      {"thread_listener", presence(o.thread_listener), "None"},
      {"renderer_id", debug_string(o.renderer_id), "None"},
      {"low_priority_scene_builder", debug_string(o.low_priority_scene_builder), "false"},
      {"namespace_alloc_by_client", debug_string(o.namespace_alloc_by_client), "false"},
      {"device_pixel_ratio", debug_string(o.device_pixel_ratio), "1.0"},
      {"glyph_cache_budget", debug_string(o.glyph_cache_budget), "None"},
      {"glyph cache budget in bytes", debug_string(o.glyph_cache_budget_bytes()), "6291456"},
      {"blob_image_handler", presence(o.blob_image_handler), "None"},
      {"api_recorder", presence(o.api_recorder), "None"},
      {"property_sampler", presence(o.property_sampler), "None"},
      {"scene_builder_hooks", presence(o.scene_builder_hooks), "None"},
      {"heap_size_fn", presence(o.heap_size_fn), "None"},
      {"enclosing_heap_size_fn", presence(o.enclosing_heap_size_fn), "None"},
      {"debug_flags", debug_string(o.debug_flags), "0"},
      {"profile_history_length", debug_string(o.profile_history_length), "0"},
      {"scissored_clears", debug_string(o.scissored_clears), "true"},
  };
  // EXPECT lets the loop go on, so one run lists every default that differs.
  for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
}

// Each boolean set here is the opposite of its default, for example allow_texture_storage goes
// from true to false. A field that device_options() or shader_options() left at the usual value
// would therefore show up.
TEST(RendererOptions, TheDeviceAndTheShaderSetGetTheirParts) {
  RendererOptions o;
  o.shader_override_directory = "/tmp/shaders";
  o.dump_shader_source = "brush_solid";
  o.upload_method = UploadMethod::immediate();
  o.panic_on_gl_error = true;
  o.surface_origin_is_top_left = true;
  o.allow_pixel_local_storage = true;
  o.allow_texture_storage = false;
  o.allow_texture_swizzling = false;
  o.precompile_flags = PrecompileFlags::LINK;
  o.enable_dithering = true;
  o.allow_dual_source_blending = false;
  o.allow_advanced_blend_equation = true;

  // The device's share is the shader source settings, the upload method, error handling, the
  // surface origin and the texture and local storage switches.
  const DeviceOptions d = o.device_options();
  EXPECT_EQ(d.shader_override_directory, std::filesystem::path("/tmp/shaders"));
  EXPECT_EQ(d.dump_shader_source, "brush_solid");
  EXPECT_EQ(d.upload_method, UploadMethod::immediate());
  EXPECT_TRUE(d.panic_on_gl_error);
  EXPECT_TRUE(d.surface_origin_is_top_left);
  EXPECT_TRUE(d.allow_pixel_local_storage);
  EXPECT_FALSE(d.allow_texture_storage);
  EXPECT_FALSE(d.allow_texture_swizzling);

  // The shader set's share is precompilation, dithering and the two blending switches. Both parts
  // are taken from the same options object.
  const ShaderOptions s = o.shader_options();
  EXPECT_EQ(s.precompile_flags, PrecompileFlags::LINK);
  EXPECT_TRUE(s.enable_dithering);
  EXPECT_FALSE(s.allow_dual_source_blending);
  EXPECT_TRUE(s.allow_advanced_blend_equation);

  // Untouched options give the device its own defaults.
  const DeviceOptions defaults = RendererOptions{}.device_options();
  // These defaults are reachable by two routes, through RendererOptions and through a bare
  // DeviceOptions. Comparing the two keeps them from drifting apart when one is edited.
  const DeviceOptions device_defaults;
  EXPECT_EQ(defaults.upload_method, device_defaults.upload_method);
  EXPECT_EQ(defaults.allow_texture_storage, device_defaults.allow_texture_storage);
  EXPECT_EQ(defaults.allow_texture_swizzling, device_defaults.allow_texture_swizzling);
  EXPECT_EQ(defaults.allow_pixel_local_storage, device_defaults.allow_pixel_local_storage);
}

TEST(RendererOptions, TheCompositorKindIsTheConfigWithoutItsInterface) {
  CompositorConfig native;
  // The interface may be null because only the number 7 is expected to reach the kind.
  native.value = CompositorConfig::Native{7, nullptr};
  EXPECT_EQ(native.kind(), CompositorKind::native(7));
  CompositorConfig draw;
  // The limit on partial present rectangles is carried into the kind unchanged, here 3.
  draw.value = CompositorConfig::Draw{3};
  EXPECT_EQ(draw.kind(), CompositorKind::draw(3));
}

// The rows fix an order of precedence. Without enable_aa the mode is Mono whatever else is set;
// next, forcing gives Subpixel even without dual-source support; next, enable_subpixel_aa gives
// Subpixel only when dual-source blending is supported; what remains is Alpha.
TEST(RendererOptions, TheDefaultFontRenderModeFollowsAntiAliasingAndDualSourceSupport) {
  using M = api::FontRenderMode;
  struct Case {
    // The first three are options, while the last is passed as an argument, since it is reported
    // from outside the options.
    bool enable_aa, enable_subpixel_aa, force_subpixel_aa, dual_source_supported;
    M expected;
  };
  // Rows that differ in one input show what that input decides: {true, true, false} gives Subpixel
  // with dual-source support and Alpha without it.
  const Case cases[] = {
      {true, false, false, false, M::Alpha},  // the defaults, either way
      {true, false, false, true, M::Alpha},
      {false, false, true, true, M::Mono},  // no anti-aliasing wins over forcing
      {false, true, false, true, M::Mono},
      {true, false, true, false, M::Subpixel},  // forced without dual-source blending
      {true, true, false, true, M::Subpixel},
      {true, true, false, false, M::Alpha},  // asked for, but not supported
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so no flag carries over from the row before.
    RendererOptions o;
    o.enable_aa = c.enable_aa;
    o.enable_subpixel_aa = c.enable_subpixel_aa;
    o.force_subpixel_aa = c.force_subpixel_aa;
    // On failure the four inputs are printed in the order of Case's fields, which identifies the
    // row.
    EXPECT_EQ(o.default_font_render_mode(c.dual_source_supported), c.expected)
        << c.enable_aa << c.enable_subpixel_aa << c.force_subpixel_aa << c.dual_source_supported;
  }
}

}  // namespace
}  // namespace vexil
