// How a picture asks to be composited into its parent. Scene building makes the modes, the
// picture keeps its own, and its interning key is made from it (prim_store/picture_key.h).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/filterdata_key.h"
#include "vexil/src/internal_types.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/filter.h"

namespace vexil {

// Why a picture is drawn into a surface of its own although it has no effect: a bit set.
struct BlitReason {
  static constexpr uint32_t ISOLATE = 1;  // a mix-blend child needs an isolated backdrop
  static constexpr uint32_t CLIP = 2;
  static constexpr uint32_t PRESERVE_3D = 4;
  static constexpr uint32_t BACKDROP = 8;

  uint32_t bits = 0;

  constexpr bool operator==(const BlitReason&) const = default;
};

// None (an absent optional mode) means that the picture draws into its parent's surface.
struct PictureCompositeMode {
  struct MixBlend {
    api::MixBlendMode mode = api::MixBlendMode::Normal;
    bool operator==(const MixBlend&) const = default;
  };
  struct Filter {
    ::vexil::Filter filter;
    bool operator==(const Filter&) const = default;
  };
  struct ComponentTransferFilter {
    FilterDataHandle handle;
    bool operator==(const ComponentTransferFilter&) const = default;
  };
  struct Blit {
    BlitReason reason;
    bool operator==(const Blit&) const = default;
  };
  // The picture's tile cache holds the state.
  struct TileCache {
    bool operator==(const TileCache&) const = default;
  };
  struct SvgFilter {
    std::vector<api::FilterPrimitive> primitives;
    std::vector<SFilterData> filter_datas;
    bool operator==(const SvgFilter&) const = default;
  };

  // Tags 0 to 5.
  std::variant<MixBlend, Filter, ComponentTransferFilter, Blit, TileCache, SvgFilter> value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }

  // How far the mode's drawing reaches beyond the content rectangle `rect`: a blur by the
  // surface's `inflation_factor`, drop shadows by three times their largest blur radius (their
  // offsets are not applied), an SVG graph by what its nodes reach; other modes not at all.
  geom::PictureRect inflate_picture_rect(const geom::PictureRect& rect,
                                         float inflation_factor) const;

  bool operator==(const PictureCompositeMode&) const = default;
};

}  // namespace vexil
