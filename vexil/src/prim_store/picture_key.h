// The interning key of a picture ("Interned pictures"): its optional composite mode in a form
// that compares and hashes exactly, with amounts in Px60 and colours in 8 bits. The key is never
// turned back into a mode; the picture keeps its own. The key conventions are those of
// prim_store/prim_key.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "vexil/src/filterdata_key.h"
#include "vexil/src/intern.h"
#include "vexil/src/picture_composite_mode.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/filter.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/units.h"

namespace vexil {

// An SVG composite operator. The tags are the shaders' codes, where Out is 2 and Atop 3.
struct CompositeOperatorKey {
  enum class Tag : uint8_t {
    Over = 0,
    In = 1,
    Out = 2,
    Atop = 3,
    Xor = 4,
    Lighter = 5,
    Arithmetic = 6
  };

  Tag tag = Tag::Over;
  std::array<api::Px60, 4> k{};  // the arithmetic coefficients; zero for the other operators

  static CompositeOperatorKey from(const api::CompositeOperator& op);

  constexpr bool operator==(const CompositeOperatorKey&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, tag);
    if (tag == Tag::Arithmetic) vx_hash_all(h, k[0], k[1], k[2], k[3]);
  }
};

// One node of an SVG filter graph. Kind tags: 0 identity, 1 flood, 2 blend, 3 blur, 4 opacity,
// 5 colour matrix, 6 drop shadow, 7 component transfer, 8 offset, 9 composite.
struct FilterPrimitiveKey {
  using Input = api::FilterPrimitiveInput;

  struct Identity {
    Input input;
    bool operator==(const Identity&) const = default;
    void hash(Hasher& h) const;
  };
  struct Flood {
    api::ColorU color;
    bool operator==(const Flood&) const = default;
    VX_HASH_FIELDS(color)
  };
  struct Blend {
    Input input1;
    Input input2;
    api::MixBlendMode mode = api::MixBlendMode::Normal;
    bool operator==(const Blend&) const = default;
    void hash(Hasher& h) const;
  };
  struct Blur {
    Input input;
    api::Px60 radius = 0;
    bool operator==(const Blur&) const = default;
    void hash(Hasher& h) const;
  };
  struct Opacity {
    Input input;
    api::Px60 opacity = 0;
    bool operator==(const Opacity&) const = default;
    void hash(Hasher& h) const;
  };
  struct ColorMatrix {
    Input input;
    std::array<api::Px60, 20> matrix{};
    bool operator==(const ColorMatrix&) const = default;
    void hash(Hasher& h) const;
  };
  struct DropShadow {
    Input input;
    api::ColorU color;
    api::Px60 blur_radius = 0;
    api::LayoutVector offset;
    bool operator==(const DropShadow& o) const {
      return input == o.input && color == o.color && blur_radius == o.blur_radius &&
             same_bits(offset, o.offset);
    }
    void hash(Hasher& h) const;
  };
  // Carries the picture's whole list of filter data.
  struct ComponentTransfer {
    Input input;
    std::vector<SFilterData> filter_datas;
    bool operator==(const ComponentTransfer&) const = default;
    void hash(Hasher& h) const;
  };
  struct Offset {
    Input input;
    api::LayoutVector offset;
    bool operator==(const Offset& o) const {
      return input == o.input && same_bits(offset, o.offset);
    }
    void hash(Hasher& h) const;
  };
  struct Composite {
    Input input1;
    Input input2;
    CompositeOperatorKey op;
    bool operator==(const Composite&) const = default;
    void hash(Hasher& h) const;
  };

  std::variant<Identity, Flood, Blend, Blur, Opacity, ColorMatrix, DropShadow, ComponentTransfer,
               Offset, Composite>
      kind;
  api::ColorSpace color_space = api::ColorSpace::Srgb;

  // `filter_datas` is the picture's list, copied into a component-transfer node.
  static FilterPrimitiveKey from(const api::FilterPrimitive& primitive,
                                 const std::vector<SFilterData>& filter_datas);

  bool operator==(const FilterPrimitiveKey&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, kind.index());
    std::visit([&h](const auto& k) { vx_hash(h, k); }, kind);
    vx_hash(h, color_space);
  }
};

struct PictureCompositeKey {
  enum class Tag : uint8_t {
    Identity = 0,  // also: no mode, normal mix-blend, blit, tile cache
    Blur = 1,
    Brightness = 2,
    Contrast = 3,
    Grayscale = 4,
    HueRotate = 5,
    Invert = 6,
    Opacity = 7,
    OpacityBinding = 8,
    Saturate = 9,
    Sepia = 10,
    DropShadows = 11,
    ColorMatrix = 12,
    SrgbToLinear = 13,
    LinearToSrgb = 14,
    ComponentTransfer = 15,
    Flood = 16,
    SvgFilter = 17,
    // Mix-blend mode m (1 to 15) is tag 17 + m.
    Multiply = 18,
    Screen = 19,
    Overlay = 20,
    Darken = 21,
    Lighten = 22,
    ColorDodge = 23,
    ColorBurn = 24,
    HardLight = 25,
    SoftLight = 26,
    Difference = 27,
    Exclusion = 28,
    Hue = 29,
    Saturation = 30,
    Color = 31,
    Luminosity = 32,
  };

  struct OpacityBinding {
    api::PropertyBindingId id;
    api::Px60 value = 0;  // the binding's current value
    constexpr bool operator==(const OpacityBinding&) const = default;
    VX_HASH_FIELDS(id, value)
  };
  struct ShadowKey {
    api::LayoutVector offset;
    api::Px60 blur_radius = 0;
    api::ColorU color;
    bool operator==(const ShadowKey& o) const {
      return same_bits(offset, o.offset) && blur_radius == o.blur_radius && color == o.color;
    }
    VX_HASH_FIELDS(offset, blur_radius, color)
  };
  // What each tag carries: nothing; an amount (tags 1 to 7, 9, 10); the opacity binding (8);
  // the drop shadows (11); the colour matrix (12); the filter data's uid (15); the flood colour
  // (16); the filter graph (17).
  using Data = std::variant<std::monostate, api::Px60, OpacityBinding, std::vector<ShadowKey>,
                            std::array<api::Px60, 20>, InternUid, api::ColorU,
                            std::vector<FilterPrimitiveKey>>;

  Tag tag = Tag::Identity;
  Data data;

  static PictureCompositeKey from(const std::optional<PictureCompositeMode>& mode);

  bool operator==(const PictureCompositeKey&) const = default;
  void hash(Hasher& h) const;
};

struct Picture {
  PictureCompositeKey composite_mode_key;

  bool operator==(const Picture&) const = default;
  VX_HASH_FIELDS(composite_mode_key)
};

using PictureKey = PrimKey<Picture>;

struct PictureIntern {
  using Key = PictureKey;
  using LocalData = PrimLocalData;
};
using PictureDataHandle = InternHandle<PictureIntern>;

}  // namespace vexil
