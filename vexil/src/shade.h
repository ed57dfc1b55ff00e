// The shader set: every GL program the renderer draws with, each a variant of one built-in source
// selected by a list of feature names, created and linked through the device on first use (or at
// start-up when the precompile flags ask for it), and the choice of the program that draws a batch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "geom/transform.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/renderer/error.h"
#include "vexil_api/src/debug_flags.h"

namespace vexil {

class Device;

inline constexpr std::string_view kShadeLogTarget = "vexil::shade";

// What a program is for, and so the vertex layout it is linked with.
struct ShaderKind {
  enum class Tag : uint8_t {
    Primitive,      // the split-composite program
    Cache,          // cache-target programs; the layout is carried
    ClipCache,      // clip-mask programs
    Brush,          // every brush variant
    Text,           // every text-run variant
    VectorStencil,  // no program is built with this kind
    VectorCover,    // no program is built with this kind
    Resolve,        // pixel-local-storage init and resolve
    Composite,      // the picture-cache composite program
  };

  Tag tag = Tag::Primitive;
  // Cache only.
  VertexArrayKind cache_layout = VertexArrayKind::Primitive;

  static constexpr ShaderKind primitive() { return {Tag::Primitive}; }
  static constexpr ShaderKind cache(VertexArrayKind layout) { return {Tag::Cache, layout}; }
  static constexpr ShaderKind clip_cache() { return {Tag::ClipCache}; }
  static constexpr ShaderKind brush() { return {Tag::Brush}; }
  static constexpr ShaderKind text() { return {Tag::Text}; }
  static constexpr ShaderKind vector_stencil() { return {Tag::VectorStencil}; }
  static constexpr ShaderKind vector_cover() { return {Tag::VectorCover}; }
  static constexpr ShaderKind resolve() { return {Tag::Resolve}; }
  static constexpr ShaderKind composite() { return {Tag::Composite}; }

  // The layout a program of this kind is linked with.
  constexpr VertexArrayKind vertex_array_kind() const {
    switch (tag) {
      case Tag::Primitive: return VertexArrayKind::Primitive;
      case Tag::Cache: return cache_layout;
      case Tag::ClipCache: return VertexArrayKind::Clip;
      case Tag::Brush: return VertexArrayKind::Primitive;
      case Tag::Text: return VertexArrayKind::Primitive;
      case Tag::VectorStencil: return VertexArrayKind::VectorStencil;
      case Tag::VectorCover: return VertexArrayKind::VectorCover;
      case Tag::Resolve: return VertexArrayKind::Resolve;
      case Tag::Composite: return VertexArrayKind::Composite;
    }
    return VertexArrayKind::Primitive;
  }

  constexpr bool operator==(const ShaderKind& o) const {
    return tag == o.tag && (tag != Tag::Cache || cache_layout == o.cache_layout);
  }
};

// Which programs are built when the shader set is created. Empty: each is built on its first bind.
struct PrecompileFlags {
  uint32_t bits = 0;

  // Create the program object (a cached binary is loaded into it when there is one).
  static const PrecompileFlags CREATE;
  // Also link it and bind its samplers.
  static const PrecompileFlags LINK;

  constexpr bool is_empty() const { return bits == 0; }
  constexpr bool contains(PrecompileFlags o) const { return (bits & o.bits) == o.bits; }
  constexpr bool intersects(PrecompileFlags o) const { return (bits & o.bits) != 0; }
  constexpr PrecompileFlags operator|(PrecompileFlags o) const { return {bits | o.bits}; }
  constexpr bool operator==(const PrecompileFlags&) const = default;
};
inline constexpr PrecompileFlags PrecompileFlags::CREATE{4};
inline constexpr PrecompileFlags PrecompileFlags::LINK{8};

// The fixed sampler uniforms; the value is the texture unit each is bound to.
enum class TextureSampler : int32_t {
  Color0 = 0,
  Color1 = 1,
  Color2 = 2,
  PrevPassAlpha = 3,
  PrevPassColor = 4,
  GpuCache = 5,
  TransformPalette = 6,
  RenderTasks = 7,
  Dither = 8,
  PrimitiveHeadersF = 9,
  PrimitiveHeadersI = 10,
};

// "sColor0" … "sPrimitiveHeadersI".
std::string_view texture_sampler_uniform(TextureSampler sampler);

// The samplers bound for clip-mask programs, and for every other program, in binding order.
inline constexpr std::array<TextureSampler, 6> kClipSamplers = {
    TextureSampler::Color0,   TextureSampler::TransformPalette,  TextureSampler::RenderTasks,
    TextureSampler::GpuCache, TextureSampler::PrimitiveHeadersF, TextureSampler::PrimitiveHeadersI,
};
inline constexpr std::array<TextureSampler, 11> kPrimSamplers = {
    TextureSampler::Color0,
    TextureSampler::Color1,
    TextureSampler::Color2,
    TextureSampler::Dither,
    TextureSampler::PrevPassAlpha,
    TextureSampler::PrevPassColor,
    TextureSampler::TransformPalette,
    TextureSampler::RenderTasks,
    TextureSampler::GpuCache,
    TextureSampler::PrimitiveHeadersF,
    TextureSampler::PrimitiveHeadersI,
};
std::span<const TextureSampler> samplers_of(ShaderKind kind);

// "TEXTURE_2D", "TEXTURE_RECT", "TEXTURE_EXTERNAL"; none for the array target.
std::optional<std::string_view> image_sampler_target_feature(ImageSamplerTarget target);

// The projection a program draws with.
using Projection = geom::Transform3D<float>;

// One program variant: absent until created, then created (possibly holding a cached binary),
// then linked; it never goes back. A failed link leaves it created and is tried again, on a fresh
// program object, at the next bind.
class LazilyCompiledShader {
 public:
  // An empty slot with no source, only ever assigned over.
  LazilyCompiledShader() = default;
  // Copies the feature names (static texts); nothing is created.
  LazilyCompiledShader(ShaderKind kind, std::string_view name,
                       std::span<const std::string_view> features);

  // As the constructor; with CREATE or LINK in `flags` the program is built at once, timed and
  // logged at debug level ("[C: 1.5 ms ] Precache brush_solid [\"ALPHA_PASS\"]"). A build error
  // deletes what was created and is returned.
  static Result<LazilyCompiledShader, ShaderError> create(
      ShaderKind kind, std::string_view name, std::span<const std::string_view> features,
      Device& device, PrecompileFlags flags);

  // Creates the program object when absent; with LINK, links it when not linked yet, binds it and
  // binds its kind's samplers. The program is then `program()`.
  std::optional<ShaderError> get_internal(Device& device, PrecompileFlags flags);

  // Builds (with LINK) when needed and binds the program; uploads the projection unless this
  // program holds it already. A build error is pushed onto `errors` as `RendererError::Shader`
  // and nothing is bound: the result is false, and the caller must not draw with this program.
  bool bind(Device& device, const Projection& projection, std::vector<RendererError>& errors);

  // Deletes the program through the device when one was created.
  void deinit(Device& device);

  ShaderKind kind() const { return kind_; }
  std::string_view name() const { return name_; }
  std::span<const std::string_view> features() const { return features_; }
  // Null while absent.
  const Program* program() const { return program_ ? &*program_ : nullptr; }
  bool is_linked() const { return program_ && program_->is_initialized(); }

 private:
  // Builds with `flags` when they ask for it, timed and logged.
  std::optional<ShaderError> precache(Device& device, PrecompileFlags flags);

  std::optional<Program> program_;
  ShaderKind kind_;
  std::string_view name_;
  std::vector<std::string_view> features_;
  // The projection last uploaded to "uTransform"; none before the first upload, so that the first
  // bind always uploads (GL starts every uniform at zero).
  std::optional<Projection> uploaded_projection_;
};

// The variants of one brush source, all of kind Brush, built from a base feature list F.
struct BrushShader {
  LazilyCompiledShader opaque;  // F
  // F + "ALPHA_PASS", + "PIXEL_LOCAL_STORAGE" while pixel local storage is in use (the list A).
  LazilyCompiledShader alpha;
  // A + "ADVANCED_BLEND": only when advanced blending is allowed and the device supports it.
  std::optional<LazilyCompiledShader> advanced_blend;
  // A + "DUAL_SOURCE_BLENDING": only when dual-source blending is allowed and pixel local storage
  // is not in use.
  std::optional<LazilyCompiledShader> dual_source;
  LazilyCompiledShader debug_overdraw;  // F + "DEBUG_OVERDRAW"

  // Creates the variants in the order above, each with `flags`; the first error is returned after
  // the variants created before it are deleted.
  static Result<BrushShader, ShaderError> create(std::string_view name, Device& device,
                                                 std::span<const std::string_view> features,
                                                 PrecompileFlags flags, bool allow_advanced_blend,
                                                 bool allow_dual_source,
                                                 bool use_pixel_local_storage);

  // The variant for a blend mode: `debug_overdraw` under SHOW_OVERDRAW, else `opaque` for None,
  // `dual_source` and `advanced_blend` for their modes (fatal when absent), `alpha` otherwise.
  LazilyCompiledShader& get(const BlendMode& blend_mode, api::DebugFlags debug_flags);

  void deinit(Device& device);
};

// The variants of "ps_text_run", all of kind Text, built from a base feature list F.
struct TextShader {
  LazilyCompiledShader simple;           // F
  LazilyCompiledShader glyph_transform;  // F + "GLYPH_TRANSFORM"
  LazilyCompiledShader debug_overdraw;   // F + "DEBUG_OVERDRAW"

  static Result<TextShader, ShaderError> create(Device& device,
                                                std::span<const std::string_view> features,
                                                PrecompileFlags flags);

  // `debug_overdraw` under SHOW_OVERDRAW, else `glyph_transform` for transformed glyph formats and
  // `simple` for the others.
  LazilyCompiledShader& get(GlyphFormat format, api::DebugFlags debug_flags);

  void deinit(Device& device);
};

// What the shader set reads of the renderer options.
struct ShaderOptions {
  PrecompileFlags precompile_flags;
  bool enable_dithering = false;
  bool allow_dual_source_blending = true;
  bool allow_advanced_blend_equation = false;
};

// Every program of the renderer. Lives on the render thread; created once inside a device frame
// and deleted once by `deinit`, inside a device frame.
struct Shaders {
  BrushShader brush_solid;
  BrushShader brush_blend;
  BrushShader brush_mix_blend;
  BrushShader brush_radial_gradient;
  BrushShader brush_linear_gradient;
  BrushShader brush_opacity;
  LazilyCompiledShader cs_blur_alpha_target;
  LazilyCompiledShader cs_blur_color_target;
  LazilyCompiledShader cs_svg_filter;
  LazilyCompiledShader cs_clip_rectangle;
  LazilyCompiledShader cs_clip_rectangle_fast_path;
  LazilyCompiledShader cs_clip_box_shadow;
  LazilyCompiledShader cs_clip_image;
  LazilyCompiledShader pls_init;
  LazilyCompiledShader pls_resolve;
  LazilyCompiledShader cs_scale;
  // Fills rects with the mode's value (0 or 1) in every channel, one instance per rect.
  LazilyCompiledShader cs_clear;
  TextShader ps_text_run;
  TextShader ps_text_run_dual_source;
  LazilyCompiledShader ps_split_composite;
  // One entry per `ImageSamplerTarget`, indexed by its value; the external target's entries stay
  // absent on desktop GL.
  std::array<std::optional<BrushShader>, 4> brush_image_simple;
  std::array<std::optional<BrushShader>, 4> brush_image_repeat;
  std::array<std::optional<BrushShader>, 4> brush_yuv_image;
  LazilyCompiledShader cs_line_decoration;
  LazilyCompiledShader cs_gradient;
  LazilyCompiledShader cs_border_segment;
  LazilyCompiledShader cs_border_solid;
  LazilyCompiledShader composite;

  // Creates every member in the order above for the device's GL flavour and pixel-local-storage
  // and advanced-blend capabilities. With empty precompile flags nothing reaches GL and creation
  // cannot fail; otherwise the first build error is returned after every program created so far
  // is deleted.
  static Result<Shaders, ShaderError> create(Device& device, const ShaderOptions& options);

  // The program that draws a batch. `features` are the batch's feature bits, with ALPHA_PASS when
  // it is drawn in the alpha pass. Asking for a variant that was not built is fatal.
  LazilyCompiledShader& get(const BatchKey& key, BatchFeatures features,
                            api::DebugFlags debug_flags);

  // Every variant, in creation order.
  std::vector<LazilyCompiledShader*> programs();

  // Deletes every program that was created.
  void deinit(Device& device);
};

}  // namespace vexil
