/*
 * Builds the GL programs used for drawing, picks the right one for a batch, and binds and deletes
 * them. Shaders::create fills a fixed set of slots, each a single LazilyCompiledShader or a
 * BrushShader or TextShader that groups variants differing in their feature lists. Depending on
 * the precompile flags, a program is created and linked there or left until its first bind; both
 * ways go through get_internal, which does only the steps still outstanding. For a draw,
 * Shaders::get picks the group from the batch kind, the group's own get picks the variant, and
 * bind makes it current and uploads the projection if it changed. Deletion needs the Device, so it
 * happens in deinit, which the create functions also call before they return an error.
 */
#include "vexil/src/shade.h"

#include <utility>

#include "base/clock.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/device/gl.h"
#include "vexil_build/src/shader.h"

namespace vexil {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// sampler added without a name. A value outside the enum falls through to the fatal message.
std::string_view texture_sampler_uniform(TextureSampler sampler) {
  switch (sampler) {
    case TextureSampler::Color0: return "sColor0";
    case TextureSampler::Color1: return "sColor1";
    case TextureSampler::Color2: return "sColor2";
    case TextureSampler::PrevPassAlpha: return "sPrevPassAlpha";
    case TextureSampler::PrevPassColor: return "sPrevPassColor";
    case TextureSampler::GpuCache: return "sGpuCache";
    case TextureSampler::TransformPalette: return "sTransformPalette";
    case TextureSampler::RenderTasks: return "sRenderTasks";
    case TextureSampler::Dither: return "sDither";
    case TextureSampler::PrimitiveHeadersF: return "sPrimitiveHeadersF";
    case TextureSampler::PrimitiveHeadersI: return "sPrimitiveHeadersI";
  }
  fatalf("bug: no sampler for unit {}", static_cast<int32_t>(sampler));
}

// Only clip cache programs get the clip list; the other kinds share the primitive list.
// get_internal hands the result to the device once, just after linking.
std::span<const TextureSampler> samplers_of(ShaderKind kind) {
  if (kind.tag == ShaderKind::Tag::ClipCache) return kClipSamplers;
  return kPrimSamplers;
}

// Gives the feature that selects the sampler type for an image target. No value means that the
// target adds no feature, so for Texture2DArray the callers below pass on a list without a target
// entry.
std::optional<std::string_view> image_sampler_target_feature(ImageSamplerTarget target) {
  switch (target) {
    case ImageSamplerTarget::Texture2D: return "TEXTURE_2D";
    case ImageSamplerTarget::TextureRect: return "TEXTURE_RECT";
    case ImageSamplerTarget::TextureExternal: return "TEXTURE_EXTERNAL";
    case ImageSamplerTarget::Texture2DArray: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// `base` followed by `extra`, as one list of static texts.
std::vector<std::string_view> with_features(std::span<const std::string_view> base,
                                            std::initializer_list<std::string_view> extra) {
  // The copy holds views, not text, so the feature names must outlive the list; the string
  // literals used in this code do.
  std::vector<std::string_view> features(base.begin(), base.end());
  features.insert(features.end(), extra.begin(), extra.end());
  return features;
}

// Makes the program object from the name and the feature text but does not link it. Linking is a
// separate step in get_internal, which is what lets precompilation stop after creation.
Program create_prim_shader(std::string_view name, Device& device,
                           std::span<const std::string_view> features) {
  std::string text = build::shader_feature_text(features);
  VX_DEBUG(kShadeLogTarget, "PrimShader {}", name);
  return device.create_program(name, std::move(text));
}

// Takes the same steps as create_prim_shader and differs only in the label it logs.
Program create_clip_shader(std::string_view name, Device& device,
                           std::span<const std::string_view> features) {
  std::string text = build::shader_feature_text(features);
  VX_DEBUG(kShadeLogTarget, "ClipShader {}", name);
  return device.create_program(name, std::move(text));
}

}  // namespace

// --- LazilyCompiledShader ---

LazilyCompiledShader::LazilyCompiledShader(ShaderKind kind, std::string_view name,
                                           std::span<const std::string_view> features)
    : kind_(kind), name_(name), features_(features.begin(), features.end()) {}

// With neither CREATE nor LINK in the flags this only records kind, name and features, and cannot
// fail. Otherwise it goes through precache, so a compile problem can surface here instead of at
// the first bind.
Result<LazilyCompiledShader, ShaderError> LazilyCompiledShader::create(
    ShaderKind kind, std::string_view name, std::span<const std::string_view> features,
    Device& device, PrecompileFlags flags) {
  LazilyCompiledShader shader(kind, name, features);
  if (std::optional<ShaderError> error = shader.precache(device, flags)) {
    // A failed link leaves the created program in the shader, and the caller receives only the
    // error, so the program has to be deleted here.
    shader.deinit(device);
    return Result<LazilyCompiledShader, ShaderError>::err(std::move(*error));
  }
  return Result<LazilyCompiledShader, ShaderError>::ok(std::move(shader));
}

// Either flag starts the work, but get_internal links only when LINK is present: CREATE alone
// leaves an unlinked program for bind to finish, while LINK alone does both steps, because a
// missing program is created first.
std::optional<ShaderError> LazilyCompiledShader::precache(Device& device, PrecompileFlags flags) {
  if (!flags.intersects(PrecompileFlags::CREATE | PrecompileFlags::LINK)) return std::nullopt;
  const uint64_t start = monotonic_ns();
  if (std::optional<ShaderError> error = get_internal(device, flags)) return error;
  // The clock counts nanoseconds, so 2,500,000 of them are logged as 2.5 ms. A failed build
  // returns before this and logs no time.
  const double ms = static_cast<double>(monotonic_ns() - start) / 1e6;
  VX_DEBUG(kShadeLogTarget, "[C: {:.1f} ms ] Precache {} {}", ms, name_, dbg(features_));
  return std::nullopt;
}

// Brings the program as far as the flags ask and can be called repeatedly: an existing program is
// not created again and an initialized one is not linked again.
std::optional<ShaderError> LazilyCompiledShader::get_internal(Device& device,
                                                              PrecompileFlags flags) {
  if (!program_) {
    program_ = kind_.tag == ShaderKind::Tag::ClipCache
                   ? create_clip_shader(name_, device, features_)
                   : create_prim_shader(name_, device, features_);
  }
  // Linking needs the vertex layout that belongs to this shader's kind, so the kind given at
  // construction must match the vertex arrays later drawn with it.
  if (flags.contains(PrecompileFlags::LINK) && !program_->is_initialized()) {
    if (std::optional<ShaderError> error =
            device.link_program(*program_, vertex_descriptor(kind_.vertex_array_kind()))) {
      // program_ stays set after a failed link, so deinit can still delete it.
      return error;
    }
    // GL sets sampler uniforms on the current program, and their locations exist only after
    // linking, hence the order link, bind, samplers. Sampler units are stored in the program, so
    // doing this once per link is enough.
    device.bind_program(*program_);
    device.bind_shader_samplers(*program_, samplers_of(kind_));
  }
  return std::nullopt;
}

// Makes the program current for drawing, linking it first if that was put off. On false the error
// has been added to the list and the bind and upload below were not reached, so the caller must
// not draw with this shader.
bool LazilyCompiledShader::bind(Device& device, const Projection& projection,
                                std::vector<RendererError>& errors) {
  // An empty uploaded_projection_ compares unequal to any projection, so the first bind uploads.
  // After that, binding with the same projection skips the upload, since uniforms stay with the
  // program while others are bound.
  const bool upload = uploaded_projection_ != projection;
  if (std::optional<ShaderError> error = get_internal(device, PrecompileFlags::LINK)) {
    errors.push_back(RendererError::shader(std::move(*error)));
    return false;
  }
  device.bind_program(*program_);
  if (upload) {
    const std::array<float, 16> entries = projection.to_array();
    device.set_uniforms(*program_, entries);
    // Recorded only after the upload, so a bind that failed earlier does not make the next one
    // believe that the matrix is already in place.
    uploaded_projection_ = projection;
  }
  return true;
}

// Does nothing for a shader whose program was never created or is already deleted. The projection
// is forgotten along with the program, because a new program would start without that uniform and
// the next bind has to upload it again.
void LazilyCompiledShader::deinit(Device& device) {
  if (program_) device.delete_program(*program_);
  program_.reset();
  uploaded_projection_.reset();
}

// --- BrushShader ---

Result<BrushShader, ShaderError> BrushShader::create(std::string_view name, Device& device,
                                                     std::span<const std::string_view> features,
                                                     PrecompileFlags flags,
                                                     bool allow_advanced_blend,
                                                     bool allow_dual_source,
                                                     bool use_pixel_local_storage) {
  // Shared base of the alpha, advanced blend and dual source variants. For features {"TEXTURE_2D"}
  // without pixel local storage it is {"TEXTURE_2D", "ALPHA_PASS"}, and the dual source variant
  // then adds "DUAL_SOURCE_BLENDING" as a third entry.
  const std::vector<std::string_view> alpha_features =
      use_pixel_local_storage ? with_features(features, {"ALPHA_PASS", "PIXEL_LOCAL_STORAGE"})
                              : with_features(features, {"ALPHA_PASS"});
  const ShaderKind kind = ShaderKind::brush();
  BrushShader shader;
  std::optional<ShaderError> error;
  // Keeps the first error and turns the later calls into no-ops, so the variants can be listed
  // below without a check after each. The slot type is generic because some slots are plain
  // shaders and others are optional.
  auto make = [&](auto& slot, std::span<const std::string_view> variant_features) {
    if (error) return;
    auto made = LazilyCompiledShader::create(kind, name, variant_features, device, flags);
    if (made.is_err()) {
      error = made.error();
    } else {
      slot = std::move(made).value();
    }
  };

  make(shader.opaque, features);
  make(shader.alpha, alpha_features);
  // Both the caller's permission and the device capability are needed; if either is missing the
  // slot stays empty, and get must not be asked for an advanced blend mode.
  if (allow_advanced_blend && device.capabilities().supports_advanced_blend_equation) {
    make(shader.advanced_blend, with_features(alpha_features, {"ADVANCED_BLEND"}));
  }
  // Left out when pixel local storage is in use, even if the caller allows dual source blending.
  if (allow_dual_source && !use_pixel_local_storage) {
    make(shader.dual_source, with_features(alpha_features, {"DUAL_SOURCE_BLENDING"}));
  }
  // Built from the plain features, without ALPHA_PASS, since get returns this one variant for
  // opaque and blended batches alike.
  make(shader.debug_overdraw, with_features(features, {"DEBUG_OVERDRAW"}));

  if (error) {
    // Variants made before the error may already own programs. Slots not reached hold no program,
    // so deinit passes over them.
    shader.deinit(device);
    return Result<BrushShader, ShaderError>::err(std::move(*error));
  }
  return Result<BrushShader, ShaderError>::ok(std::move(shader));
}

// The overdraw flag is tested first and so overrides the blend mode. A blend mode that is not
// none, dual source or advanced uses the alpha variant.
LazilyCompiledShader& BrushShader::get(const BlendMode& blend_mode, api::DebugFlags debug_flags) {
  if (debug_flags & api::debug_flags::SHOW_OVERDRAW) return debug_overdraw;
  if (blend_mode.is<BlendMode::None>()) return opaque;
  if (blend_mode.is<BlendMode::SubpixelDualSource>()) {
    // Reached when a batch asks for dual source blending from a brush that was created without it,
    // such as brush_solid, for which Shaders::create passes false. Falling back to alpha would
    // draw with the wrong blending inputs, so this stops instead.
    if (!dual_source) fatal("bug: no dual source shader loaded");
    return *dual_source;
  }
  if (blend_mode.is<BlendMode::Advanced>()) {
    if (!advanced_blend) fatal("bug: no advanced blend shader loaded");
    return *advanced_blend;
  }
  return alpha;
}

void BrushShader::deinit(Device& device) {
  opaque.deinit(device);
  alpha.deinit(device);
  if (advanced_blend) advanced_blend->deinit(device);
  if (dual_source) dual_source->deinit(device);
  debug_overdraw.deinit(device);
}

// --- TextShader ---

Result<TextShader, ShaderError> TextShader::create(Device& device,
                                                   std::span<const std::string_view> features,
                                                   PrecompileFlags flags) {
  const ShaderKind kind = ShaderKind::text();
  TextShader shader;
  std::optional<ShaderError> error;
  // Works like the helper in BrushShader::create, but no text variant is optional, so the slot is
  // a plain shader.
  auto make = [&](LazilyCompiledShader& slot, std::span<const std::string_view> variant_features) {
    if (error) return;
    auto made = LazilyCompiledShader::create(kind, "ps_text_run", variant_features, device, flags);
    if (made.is_err()) {
      error = made.error();
    } else {
      slot = std::move(made).value();
    }
  };
  make(shader.simple, features);
  make(shader.glyph_transform, with_features(features, {"GLYPH_TRANSFORM"}));
  make(shader.debug_overdraw, with_features(features, {"DEBUG_OVERDRAW"}));
  if (error) {
    shader.deinit(device);
    return Result<TextShader, ShaderError>::err(std::move(*error));
  }
  return Result<TextShader, ShaderError>::ok(std::move(shader));
}

// Takes no blend mode: dual source text lives in a separate TextShader, which Shaders::get has
// already chosen. Here only the overdraw flag and then the glyph format decide.
LazilyCompiledShader& TextShader::get(GlyphFormat format, api::DebugFlags debug_flags) {
  if (debug_flags & api::debug_flags::SHOW_OVERDRAW) return debug_overdraw;
  return is_transformed(format) ? glyph_transform : simple;
}

void TextShader::deinit(Device& device) {
  simple.deinit(device);
  glyph_transform.deinit(device);
  debug_overdraw.deinit(device);
}

// --- Shaders ---

Result<Shaders, ShaderError> Shaders::create(Device& device, const ShaderOptions& options) {
  const PrecompileFlags p = options.precompile_flags;
  const bool pls = device.capabilities().supports_pixel_local_storage;
  const bool gles = device.context_kind() == gl::ContextKind::Gles;

  Shaders set;
  std::optional<ShaderError> error;
  // Each maker stores the built value in its slot, or the first error; after an error it does
  // nothing, so that creation stops there.
  auto take = [&error](auto& slot, auto made) {
    // Moves a finished shader into its slot or records the error. It does not look for an earlier
    // error, so the helpers below must.
    if (made.is_err()) {
      error = made.error();
    } else {
      slot = std::move(made).value();
    }
  };
  auto brush = [&](auto& slot, std::string_view name, std::span<const std::string_view> features,
                   bool allow_advanced_blend, bool allow_dual_source) {
    // The check has to stand before the call to take, because the argument is evaluated first:
    // without it, a program would still be built after a failure.
    if (error) return;
    take(slot, BrushShader::create(name, device, features, p, allow_advanced_blend,
                                   allow_dual_source, pls));
  };
  // Takes its own flags, unlike the brush helper, so that a shader the current setup may not need
  // can be put off until its first bind.
  auto single = [&](LazilyCompiledShader& slot, ShaderKind kind, std::string_view name,
                    std::span<const std::string_view> features, PrecompileFlags flags) {
    if (error) return;
    take(slot, LazilyCompiledShader::create(kind, name, features, device, flags));
  };
  auto text = [&](TextShader& slot, std::span<const std::string_view> features,
                  PrecompileFlags flags) {
    if (error) return;
    take(slot, TextShader::create(device, features, flags));
  };

  using V = VertexArrayKind;
  const std::vector<std::string_view> none;
  // Adds the feature only on devices that support it, for shaders that are used either way. The
  // separate list pixel_local_storage holds it unconditionally, for the two shaders that exist
  // just for that mode.
  const std::vector<std::string_view> pls_only =
      pls ? std::vector<std::string_view>{"PIXEL_LOCAL_STORAGE"} : none;
  const std::vector<std::string_view> dithering =
      options.enable_dithering ? std::vector<std::string_view>{"DITHERING"} : none;
  const std::vector<std::string_view> pixel_local_storage = {"PIXEL_LOCAL_STORAGE"};

  brush(set.brush_solid, "brush_solid", none, false, false);
  brush(set.brush_blend, "brush_blend", none, false, false);
  brush(set.brush_mix_blend, "brush_mix_blend", none, false, false);
  brush(set.brush_radial_gradient, "brush_radial_gradient", dithering, false, false);
  brush(set.brush_linear_gradient, "brush_linear_gradient", dithering, false, false);
  brush(set.brush_opacity, "brush_opacity", none, false, false);
  // One shader name can fill several slots: the feature list tells the alpha and colour blurs
  // apart, as FAST_PATH does for the clip rectangles.
  single(set.cs_blur_alpha_target, ShaderKind::cache(V::Blur), "cs_blur",
         std::vector<std::string_view>{"ALPHA_TARGET"}, p);
  single(set.cs_blur_color_target, ShaderKind::cache(V::Blur), "cs_blur",
         std::vector<std::string_view>{"COLOR_TARGET"}, p);
  single(set.cs_svg_filter, ShaderKind::cache(V::SvgFilter), "cs_svg_filter", none, p);
  single(set.cs_clip_rectangle, ShaderKind::clip_cache(), "cs_clip_rectangle", none, p);
  single(set.cs_clip_rectangle_fast_path, ShaderKind::clip_cache(), "cs_clip_rectangle",
         std::vector<std::string_view>{"FAST_PATH"}, p);
  single(set.cs_clip_box_shadow, ShaderKind::clip_cache(), "cs_clip_box_shadow", none, p);
  single(set.cs_clip_image, ShaderKind::clip_cache(), "cs_clip_image", none, p);
  // Always present; built early only where pixel local storage is in use.
  const PrecompileFlags pls_flags = pls ? p : PrecompileFlags{};
  single(set.pls_init, ShaderKind::resolve(), "pls_init", pixel_local_storage, pls_flags);
  single(set.pls_resolve, ShaderKind::resolve(), "pls_resolve", pixel_local_storage, pls_flags);
  single(set.cs_scale, ShaderKind::cache(V::Scale), "cs_scale", none, p);
  single(set.cs_clear, ShaderKind::cache(V::Resolve), "cs_clear", none, p);
  text(set.ps_text_run, pls_only, p);
  // Always present; built early only where dual-source blending is allowed.
  text(set.ps_text_run_dual_source, std::vector<std::string_view>{"DUAL_SOURCE_BLENDING"},
       options.allow_dual_source_blending ? p : PrecompileFlags{});
  single(set.ps_split_composite, ShaderKind::primitive(), "ps_split_composite", pls_only, p);

  // Per target, the simple image variant, then the repeating one; then the YUV list.
  for (ImageSamplerTarget target : kImageSamplerTargets) {
    // The slot stays empty outside GLES, so a batch that names an external texture there ends in
    // the fatal call of image_entry.
    if (target == ImageSamplerTarget::TextureExternal && !gles) continue;
    // The enumerator's value is the array index, here and in image_entry, so the values must stay
    // within the array size.
    const size_t i = static_cast<size_t>(target);
    std::vector<std::string_view> features;
    if (std::optional<std::string_view> feature = image_sampler_target_feature(target)) {
      features.push_back(*feature);
    }
    brush(set.brush_image_simple[i], "brush_image", features, options.allow_advanced_blend_equation,
          options.allow_dual_source_blending);
    // For the 2D target this variant is built with {"TEXTURE_2D", "REPETITION", "ANTIALIASING"},
    // while the simple one has {"TEXTURE_2D"} alone; each brush then adds its own pass features on
    // top.
    brush(set.brush_image_repeat[i], "brush_image",
          with_features(features, {"REPETITION", "ANTIALIASING"}),
          options.allow_advanced_blend_equation, options.allow_dual_source_blending);
  }
  for (ImageSamplerTarget target : kImageSamplerTargets) {
    if (target == ImageSamplerTarget::TextureExternal && !gles) continue;
    const size_t i = static_cast<size_t>(target);
    std::vector<std::string_view> features;
    if (std::optional<std::string_view> feature = image_sampler_target_feature(target)) {
      features.push_back(*feature);
    }
    brush(set.brush_yuv_image[i], "brush_yuv_image", features, false, false);
  }

  single(set.cs_line_decoration, ShaderKind::cache(V::LineDecoration), "cs_line_decoration", none,
         p);
  single(set.cs_gradient, ShaderKind::cache(V::Gradient), "cs_gradient", none, p);
  single(set.cs_border_segment, ShaderKind::cache(V::Border), "cs_border_segment", none, p);
  single(set.cs_border_solid, ShaderKind::cache(V::Border), "cs_border_solid", none, p);
  single(set.composite, ShaderKind::composite(), "composite", none, p);

  if (error) {
    // Frees whatever was built before the failure. This works on a half-filled set because
    // programs() skips empty optionals and deinit ignores shaders without a program.
    set.deinit(device);
    return Result<Shaders, ShaderError>::err(std::move(*error));
  }
  return Result<Shaders, ShaderError>::ok(std::move(set));
}

namespace {

// Merges several lambdas into one callable, so that std::visit picks the overload by the type of
// the alternative held. An alternative without a matching lambda fails to compile, which catches a
// new brush kind not handled in Shaders::get.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Returns a reference into the list, not a copy, so state such as the program and the last
// projection stays with the stored shader. The range test must come before the element is read.
BrushShader& image_entry(std::array<std::optional<BrushShader>, 4>& list, ImageSamplerTarget target,
                         std::string_view missing) {
  const size_t i = static_cast<size_t>(target);
  if (i >= list.size() || !list[i]) fatal(missing);
  return *list[i];
}

}  // namespace

// Chooses a shader without building or binding it; the caller does that through bind on the
// returned reference, which points into this object.
LazilyCompiledShader& Shaders::get(const BatchKey& key, BatchFeatures features,
                                   api::DebugFlags debug_flags) {
  // Returned before the debug flags are looked at, as this shader has no overdraw variant.
  if (key.kind.is<BatchKind::SplitComposite>()) return ps_split_composite;
  // The blend mode picks between two sets of text programs. The dual source set may not have been
  // built early, in which case its first bind creates and links it.
  if (const auto* run = std::get_if<BatchKind::TextRun>(&key.kind.value)) {
    TextShader& text =
        key.blend_mode.is<BlendMode::SubpixelDualSource>() ? ps_text_run_dual_source : ps_text_run;
    return text.get(run->format, debug_flags);
  }

  // Split composites and text have returned by now, so the key must hold a brush; std::get throws
  // std::bad_variant_access for anything else.
  const BrushBatchKind& brush = std::get<BatchKind::Brush>(key.kind.value).kind;
  using K = BrushBatchKind;
  // The lambdas spell out BrushShader& as their return type because a deduced one would drop the
  // reference and try to return a copy.
  BrushShader& shader = std::visit(
      Overloaded{
          [&](const K::Solid&) -> BrushShader& { return brush_solid; },
          [&](const K::Image& image) -> BrushShader& {
            // The simple program serves only the alpha pass without anti-aliasing or repetition.
            const bool simple = (features.bits & 0x7) == BatchFeatures::ALPHA_PASS.bits;
            // Feature bits above the lowest three play no part in this choice.
            return image_entry(simple ? brush_image_simple : brush_image_repeat, image.target,
                               "Unsupported image shader kind");
          },
          [&](const K::Blend&) -> BrushShader& { return brush_blend; },
          [&](const K::MixBlend&) -> BrushShader& { return brush_mix_blend; },
          [&](const K::YuvImage& yuv) -> BrushShader& {
            return image_entry(brush_yuv_image, yuv.target, "Unsupported YUV shader kind");
          },
          [&](const K::RadialGradient&) -> BrushShader& { return brush_radial_gradient; },
          [&](const K::LinearGradient&) -> BrushShader& { return brush_linear_gradient; },
          [&](const K::Opacity&) -> BrushShader& { return brush_opacity; },
      },
      brush.value);
  // For images, the slot chosen above still holds several programs; the blend mode and the
  // overdraw flag settle which one.
  return shader.get(key.blend_mode, debug_flags);
}

// Lists the shaders held in this set, built or not. The pointers lead into this object, so they
// are valid only while it stays where it is and its optional entries are not replaced. A new slot
// has to be added here too, or deinit will not delete its program.
std::vector<LazilyCompiledShader*> Shaders::programs() {
  std::vector<LazilyCompiledShader*> all;
  auto add_brush = [&all](BrushShader& b) {
    all.push_back(&b.opaque);
    all.push_back(&b.alpha);
    // An empty optional must not be dereferenced, and these two exist only where the device and
    // options allowed them.
    if (b.advanced_blend) all.push_back(&*b.advanced_blend);
    if (b.dual_source) all.push_back(&*b.dual_source);
    all.push_back(&b.debug_overdraw);
  };
  auto add_text = [&all](TextShader& t) {
    all.push_back(&t.simple);
    all.push_back(&t.glyph_transform);
    all.push_back(&t.debug_overdraw);
  };
  for (BrushShader* b : {&brush_solid, &brush_blend, &brush_mix_blend, &brush_radial_gradient,
                         &brush_linear_gradient, &brush_opacity}) {
    add_brush(*b);
  }
  for (LazilyCompiledShader* s :
       {&cs_blur_alpha_target, &cs_blur_color_target, &cs_svg_filter, &cs_clip_rectangle,
        &cs_clip_rectangle_fast_path, &cs_clip_box_shadow, &cs_clip_image, &pls_init, &pls_resolve,
        &cs_scale, &cs_clear}) {
    all.push_back(s);
  }
  add_text(ps_text_run);
  add_text(ps_text_run_dual_source);
  all.push_back(&ps_split_composite);
  for (size_t i = 0; i < brush_image_simple.size(); ++i) {
    // Entries are empty for targets that were skipped, or not reached because creation failed.
    if (brush_image_simple[i]) add_brush(*brush_image_simple[i]);
    if (brush_image_repeat[i]) add_brush(*brush_image_repeat[i]);
  }
  for (std::optional<BrushShader>& b : brush_yuv_image) {
    if (b) add_brush(*b);
  }
  for (LazilyCompiledShader* s :
       {&cs_line_decoration, &cs_gradient, &cs_border_segment, &cs_border_solid, &composite}) {
    all.push_back(s);
  }
  return all;
}

// Needs the device that the programs were created on. The shader objects remain and keep their
// names and features, so a later bind would build a program again.
void Shaders::deinit(Device& device) {
  for (LazilyCompiledShader* shader : programs()) shader->deinit(device);
}

}  // namespace vexil
