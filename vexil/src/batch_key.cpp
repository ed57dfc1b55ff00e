#include "vexil/src/batch_key.h"

#include <type_traits>

#include "base/fatal.h"

namespace vexil {

ImageSamplerTarget TextureSource::image_buffer_kind() const {
  const auto* external = std::get_if<External>(&value);
  if (external == nullptr) return ImageSamplerTarget::Texture2DArray;
  const api::ExternalImageType& type = external->data.image_type;
  if (!type.is_texture_handle()) fatal("Unexpected non-texture handle type");
  switch (type.target) {
    case api::TextureTarget::Default: return ImageSamplerTarget::Texture2D;
    case api::TextureTarget::Array: return ImageSamplerTarget::Texture2DArray;
    case api::TextureTarget::Rect: return ImageSamplerTarget::TextureRect;
    case api::TextureTarget::External: return ImageSamplerTarget::TextureExternal;
  }
  fatal("Unexpected non-texture handle type");
}

namespace {

// Batching compares keys once or more per instance, so the comparisons below decide by the tag
// alone where the alternative carries nothing, and compare payloads only where there are any. A
// new alternative must be sorted into one of the two groups here.
template <typename... Empty>
constexpr bool all_empty() {
  return (std::is_empty_v<Empty> && ...);
}
static_assert(std::variant_size_v<decltype(TextureSource::value)> == 7);
static_assert(std::variant_size_v<decltype(BrushBatchKind::value)> == 8);
static_assert(std::variant_size_v<decltype(BatchKind::value)> == 3);
static_assert(std::variant_size_v<decltype(BlendMode::value)> == 8);
static_assert(all_empty<TextureSource::Invalid, TextureSource::PrevPassAlpha,
                        TextureSource::PrevPassColor, TextureSource::Dummy>());
static_assert(
    all_empty<BrushBatchKind::Solid, BrushBatchKind::Blend, BrushBatchKind::RadialGradient,
              BrushBatchKind::LinearGradient, BrushBatchKind::Opacity>());
static_assert(all_empty<BatchKind::SplitComposite>());
static_assert(all_empty<BlendMode::None, BlendMode::Alpha, BlendMode::PremultipliedAlpha,
                        BlendMode::PremultipliedDestOut, BlendMode::SubpixelDualSource,
                        BlendMode::SubpixelWithBgColor>());

// Equal tags are enough, except for the alternatives listed, which compare their payloads.
template <typename... WithPayload, typename T>
bool same_by_tag(const T& a, const T& b) {
  if (a.value.index() != b.value.index()) return false;
  return !(a.template is<WithPayload>() || ...) || a == b;
}

bool same_source(const TextureSource& a, const TextureSource& b) {
  return same_by_tag<TextureSource::TextureCache, TextureSource::External,
                     TextureSource::RenderTaskCache>(a, b);
}

bool same_brush_kind(const BrushBatchKind& a, const BrushBatchKind& b) {
  using K = BrushBatchKind;
  return same_by_tag<K::Image, K::MixBlend, K::YuvImage>(a, b);
}

bool same_kind(const BatchKind& a, const BatchKind& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* brush = std::get_if<BatchKind::Brush>(&a.value)) {
    return same_brush_kind(brush->kind, std::get<BatchKind::Brush>(b.value).kind);
  }
  if (const auto* text = std::get_if<BatchKind::TextRun>(&a.value)) {
    return text->format == std::get<BatchKind::TextRun>(b.value).format;
  }
  return true;
}

bool same_blend_mode(const BlendMode& a, const BlendMode& b) {
  return same_by_tag<BlendMode::SubpixelConstantTextColor, BlendMode::Advanced>(a, b);
}

}  // namespace

// Sources of equal tags are compatible when their payloads are equal: the texture and swizzle of
// cache textures and saved targets, and for host images the id, channel, type and (for a texture
// handle) the target, which is how `ExternalImageData` compares.
bool BatchTextures::is_compatible_with(const BatchTextures& other) const {
  for (size_t i = 0; i < colors.size(); ++i) {
    if (colors[i].is_invalid() || other.colors[i].is_invalid()) continue;
    if (!same_source(colors[i], other.colors[i])) return false;
  }
  return true;
}

std::optional<BatchTextures> BatchTextures::combine_textures(const BatchTextures& other) const {
  if (!is_compatible_with(other)) return std::nullopt;
  BatchTextures out;
  for (size_t i = 0; i < colors.size(); ++i) {
    out.colors[i] = colors[i].is_invalid() ? other.colors[i] : colors[i];
  }
  return out;
}

// Kinds and blend modes compare as values: their payloads are exactly what must match, and the
// constant text colour compares its floats, so a NaN component never matches.
bool BatchKey::is_compatible_with(const BatchKey& other) const {
  return same_kind(kind, other.kind) && same_blend_mode(blend_mode, other.blend_mode) &&
         textures.is_compatible_with(other.textures);
}

}  // namespace vexil
