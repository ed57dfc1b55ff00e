#include "vexil/src/batch_key.h"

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

// Sources of equal tags are compatible when their payloads are equal: the texture and swizzle of
// cache textures and saved targets, and for host images the id, channel, type and (for a texture
// handle) the target, which is how `ExternalImageData` compares.
bool BatchTextures::is_compatible_with(const BatchTextures& other) const {
  for (size_t i = 0; i < colors.size(); ++i) {
    if (colors[i].is_invalid() || other.colors[i].is_invalid()) continue;
    if (!(colors[i] == other.colors[i])) return false;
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
  return kind == other.kind && blend_mode == other.blend_mode &&
         textures.is_compatible_with(other.textures);
}

}  // namespace vexil
