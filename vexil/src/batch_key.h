// What one draw call shares: the program (`BatchKind`), the blend state (`BlendMode`) and up to
// three textures (`BatchTextures`), together the `BatchKey` that batching files every instance
// under and that the shader set picks a program by. Only the records live here, below both the
// frame side that builds the keys and the device layer whose shader set reads them.
//
// Every tagged record holds a `std::variant` whose alternative index is the record's tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/hash.h"
#include "vexil/src/glyph_rasterizer/glyph_format.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/render_task_id.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"

namespace vexil {

namespace batch_key_detail {
// Hashes the alternative's index, then its fields.
template <typename... Ts>
void hash_variant(Hasher& h, const std::variant<Ts...>& value) {
  vx_hash(h, static_cast<uint64_t>(value.index()));
  std::visit([&h](const auto& v) { vx_hash(h, v); }, value);
}
}  // namespace batch_key_detail

// A render target saved for reading by a later pass, by its index among the saved targets.
struct SavedTargetIndex {
  uint64_t value = 0;

  constexpr bool operator==(const SavedTargetIndex&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "SavedTargetIndex").field(value).finish(); }
};

// The texture target an image or YUV brush samples.
enum class ImageSamplerTarget : uint8_t {
  Texture2D = 0,
  TextureRect = 1,
  TextureExternal = 2,  // GL ES only
  Texture2DArray = 3,
};
inline constexpr std::array<ImageSamplerTarget, 4> kImageSamplerTargets = {
    ImageSamplerTarget::Texture2D, ImageSamplerTarget::TextureRect,
    ImageSamplerTarget::TextureExternal, ImageSamplerTarget::Texture2DArray};

// Where one bound texture comes from.
struct TextureSource {
  // Tag 0: no texture; compatible with any source.
  struct Invalid {
    constexpr bool operator==(const Invalid&) const = default;
    void hash(Hasher&) const {}
  };
  // Tag 1: a texture of the texture cache.
  struct TextureCache {
    CacheTextureId id;
    Swizzle swizzle = Swizzle::Rgba;
    constexpr bool operator==(const TextureCache&) const = default;
    VX_HASH_FIELDS(id, swizzle)
  };
  // Tag 2: a host image that the renderer locks while drawing.
  struct External {
    api::ExternalImageData data;
    bool operator==(const External&) const = default;
    VX_HASH_FIELDS(data)
  };
  // Tag 3: the alpha output of the previous pass.
  struct PrevPassAlpha {
    constexpr bool operator==(const PrevPassAlpha&) const = default;
    void hash(Hasher&) const {}
  };
  // Tag 4: the colour output of the previous pass.
  struct PrevPassColor {
    constexpr bool operator==(const PrevPassColor&) const = default;
    void hash(Hasher&) const {}
  };
  // Tag 5: a render target saved by an earlier pass.
  struct RenderTaskCache {
    SavedTargetIndex index;
    Swizzle swizzle = Swizzle::Rgba;
    constexpr bool operator==(const RenderTaskCache&) const = default;
    VX_HASH_FIELDS(index, swizzle)
  };
  // Tag 6: the renderer's 1×1 placeholder texture.
  struct Dummy {
    constexpr bool operator==(const Dummy&) const = default;
    void hash(Hasher&) const {}
  };

  std::variant<Invalid, TextureCache, External, PrevPassAlpha, PrevPassColor, RenderTaskCache,
               Dummy>
      value;

  bool is_invalid() const { return std::holds_alternative<Invalid>(value); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // The sampler an image brush needs for this source: a 2D array for everything but a host
  // texture, whose own target decides. Fatal "Unexpected non-texture handle type" for an
  // external buffer, which is never bound as it is.
  ImageSamplerTarget image_buffer_kind() const;

  bool operator==(const TextureSource&) const = default;
  void hash(Hasher& h) const { batch_key_detail::hash_variant(h, value); }
};

// The textures of a batch, bound to "sColor0", "sColor1" and "sColor2".
struct BatchTextures {
  std::array<TextureSource, 3> colors;

  // Three invalid sources.
  static BatchTextures no_texture() { return {}; }
  // The previous pass's colour and alpha outputs.
  static BatchTextures render_target_cache() {
    return {{TextureSource{TextureSource::PrevPassColor{}},
             TextureSource{TextureSource::PrevPassAlpha{}}, TextureSource{}}};
  }
  // One texture, repeated in the second slot.
  static BatchTextures color(TextureSource source) { return {{source, source, TextureSource{}}}; }

  // Slot by slot, an invalid source on either side fits; otherwise the sources must be equal.
  bool is_compatible_with(const BatchTextures& other) const;
  // Each slot takes this side's source unless it is invalid; none when the two do not fit.
  std::optional<BatchTextures> combine_textures(const BatchTextures& other) const;

  bool operator==(const BatchTextures&) const = default;
  VX_HASH_FIELDS(colors[0], colors[1], colors[2])
};

// The brush program of a brush batch.
struct BrushBatchKind {
  struct Solid {
    constexpr bool operator==(const Solid&) const = default;
    void hash(Hasher&) const {}
  };
  struct Image {
    ImageSamplerTarget target = ImageSamplerTarget::Texture2DArray;
    constexpr bool operator==(const Image&) const = default;
    VX_HASH_FIELDS(target)
  };
  struct Blend {
    constexpr bool operator==(const Blend&) const = default;
    void hash(Hasher&) const {}
  };
  struct MixBlend {
    RenderTaskId task_id;
    RenderTaskId source_id;
    RenderTaskId backdrop_id;
    constexpr bool operator==(const MixBlend&) const = default;
    VX_HASH_FIELDS(task_id, source_id, backdrop_id)
  };
  struct YuvImage {
    ImageSamplerTarget target = ImageSamplerTarget::Texture2DArray;
    api::YuvFormat format = api::YuvFormat::NV12;
    api::ColorDepth color_depth = api::ColorDepth::Color8;
    api::YuvColorSpace color_space = api::YuvColorSpace::Rec601;
    api::ColorRange color_range = api::ColorRange::Limited;
    constexpr bool operator==(const YuvImage&) const = default;
    VX_HASH_FIELDS(target, format, color_depth, color_space, color_range)
  };
  struct RadialGradient {
    constexpr bool operator==(const RadialGradient&) const = default;
    void hash(Hasher&) const {}
  };
  struct LinearGradient {
    constexpr bool operator==(const LinearGradient&) const = default;
    void hash(Hasher&) const {}
  };
  struct Opacity {
    constexpr bool operator==(const Opacity&) const = default;
    void hash(Hasher&) const {}
  };

  std::variant<Solid, Image, Blend, MixBlend, YuvImage, RadialGradient, LinearGradient, Opacity>
      value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  constexpr bool operator==(const BrushBatchKind&) const = default;
  void hash(Hasher& h) const { batch_key_detail::hash_variant(h, value); }
};

// The program family of a batch.
struct BatchKind {
  struct SplitComposite {
    constexpr bool operator==(const SplitComposite&) const = default;
    void hash(Hasher&) const {}
  };
  struct TextRun {
    GlyphFormat format = GlyphFormat::Alpha;
    constexpr bool operator==(const TextRun&) const = default;
    VX_HASH_FIELDS(format)
  };
  struct Brush {
    BrushBatchKind kind;
    constexpr bool operator==(const Brush&) const = default;
    VX_HASH_FIELDS(kind)
  };

  std::variant<SplitComposite, TextRun, Brush> value;

  static BatchKind split_composite() { return {SplitComposite{}}; }
  static BatchKind text_run(GlyphFormat format) { return {TextRun{format}}; }
  template <typename K>
  static BatchKind brush(K kind) {
    return {Brush{BrushBatchKind{kind}}};
  }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  constexpr bool operator==(const BatchKind&) const = default;
  void hash(Hasher& h) const { batch_key_detail::hash_variant(h, value); }
};

// How a batch's output is blended into its target. `None` occurs only in opaque lists.
struct BlendMode {
  struct None {
    constexpr bool operator==(const None&) const = default;
    void hash(Hasher&) const {}
  };
  struct Alpha {
    constexpr bool operator==(const Alpha&) const = default;
    void hash(Hasher&) const {}
  };
  struct PremultipliedAlpha {
    constexpr bool operator==(const PremultipliedAlpha&) const = default;
    void hash(Hasher&) const {}
  };
  struct PremultipliedDestOut {
    constexpr bool operator==(const PremultipliedDestOut&) const = default;
    void hash(Hasher&) const {}
  };
  struct SubpixelDualSource {
    constexpr bool operator==(const SubpixelDualSource&) const = default;
    void hash(Hasher&) const {}
  };
  struct SubpixelConstantTextColor {
    api::ColorF color;
    bool operator==(const SubpixelConstantTextColor&) const = default;
    VX_HASH_FIELDS(color.r, color.g, color.b, color.a)
  };
  struct SubpixelWithBgColor {
    constexpr bool operator==(const SubpixelWithBgColor&) const = default;
    void hash(Hasher&) const {}
  };
  struct Advanced {
    api::MixBlendMode mode = api::MixBlendMode::Normal;
    constexpr bool operator==(const Advanced&) const = default;
    VX_HASH_FIELDS(mode)
  };

  std::variant<None, Alpha, PremultipliedAlpha, PremultipliedDestOut, SubpixelDualSource,
               SubpixelConstantTextColor, SubpixelWithBgColor, Advanced>
      value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const BlendMode&) const = default;
  void hash(Hasher& h) const { batch_key_detail::hash_variant(h, value); }
};

struct BatchKey {
  BatchTextures textures;
  BatchKind kind;
  BlendMode blend_mode;

  // Whether an instance filed under `other` may join a batch made with this key: equal kinds
  // (with their payloads), equal blend modes (a NaN colour component never matches) and
  // compatible textures. The batch keeps the key it was made with.
  bool is_compatible_with(const BatchKey& other) const;

  bool operator==(const BatchKey&) const = default;
  VX_HASH_FIELDS(textures, kind, blend_mode)
};

// The feature bits of a batch. Batching ORs in ANTIALIASING and REPETITION from the instances it
// adds; the renderer adds ALPHA_PASS when it draws the batch in the alpha pass.
struct BatchFeatures {
  uint8_t bits = 0;

  static const BatchFeatures ALPHA_PASS;
  static const BatchFeatures ANTIALIASING;
  static const BatchFeatures REPETITION;

  constexpr BatchFeatures operator|(BatchFeatures o) const {
    return BatchFeatures{static_cast<uint8_t>(bits | o.bits)};
  }
  constexpr BatchFeatures& operator|=(BatchFeatures o) {
    bits |= o.bits;
    return *this;
  }
  constexpr bool contains(BatchFeatures o) const { return (bits & o.bits) == o.bits; }
  constexpr bool operator==(const BatchFeatures&) const = default;
};
inline constexpr BatchFeatures BatchFeatures::ALPHA_PASS{1};
inline constexpr BatchFeatures BatchFeatures::ANTIALIASING{2};
inline constexpr BatchFeatures BatchFeatures::REPETITION{4};

}  // namespace vexil
