// The common part of every primitive kind's frame-side template: what scene building put in the
// key, plus the opacity and GPU-cache handle that the kind's update fills in each frame.
#pragma once

#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// Whether a primitive is known to cover every pixel of its rect with opaque colour.
struct PrimitiveOpacity {
  bool is_opaque = false;

  static constexpr PrimitiveOpacity opaque() { return {true}; }
  static constexpr PrimitiveOpacity translucent() { return {false}; }
  // Opaque exactly when `alpha` is at least 1 (NaN is translucent).
  static constexpr PrimitiveOpacity from_alpha(float alpha) { return {alpha >= 1.0f}; }

  constexpr bool operator==(const PrimitiveOpacity&) const = default;
};

struct PrimTemplateCommonData {
  api::PrimitiveFlags flags;
  geom::LayoutSize prim_size;
  PrimitiveOpacity opacity;
  // The kind's main GPU data; kept across scenes while the interned slot lives.
  GpuCacheHandle gpu_cache_handle;
  // Whether the primitive may be drawn as repetitions of a smaller pattern; preparation clears it
  // for kinds that are drawn once over their rect.
  bool may_need_repetition = true;

  static PrimTemplateCommonData with_key_common(const PrimKeyCommonData& common) {
    PrimTemplateCommonData data;
    data.flags = common.flags;
    data.prim_size = common.prim_size;
    return data;
  }
};

// The template of a kind whose data converts from its key field by field: the common part, then
// `KindData::from` of the key's kind.
template <typename KindData>
struct PrimTemplate {
  PrimTemplateCommonData common;
  KindData kind;

  template <typename KeyKind>
  static PrimTemplate from(const PrimKey<KeyKind>& key) {
    return {PrimTemplateCommonData::with_key_common(key.common), KindData::from(key.kind)};
  }
};

}  // namespace vexil
