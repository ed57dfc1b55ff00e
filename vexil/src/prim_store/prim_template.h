// The frame-side template of an interned primitive: the common part every kind shares (flags,
// size, opacity, the may-need-repetition flag and the handle of the kind's main GPU blocks) and
// the kind's own data.
#pragma once

#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

struct PrimTemplateCommonData {
  api::PrimitiveFlags flags;
  geom::LayoutSize prim_size;
  // The primitive covers its whole rectangle with opaque pixels; set by the kind's update.
  bool is_opaque = false;
  // The primitive may have to be drawn as repeated tiles; preparation clears it for the kinds and
  // instances that never repeat.
  bool may_need_repetition = true;
  // The kind's main GPU blocks; empty until first written, kept while the slot lives.
  GpuCacheHandle gpu_cache_handle;

  static PrimTemplateCommonData with_key_common(const PrimKeyCommonData& common) {
    return {common.flags, common.prim_size, false, true, GpuCacheHandle{}};
  }
};

template <typename KindData>
struct PrimTemplate {
  PrimTemplateCommonData common;
  KindData kind;
};

}  // namespace vexil
