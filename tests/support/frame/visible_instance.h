// A primitive instance that the visibility pass has already seen: its visibility record is pushed
// into the scratch buffer with the instance's rect as its clip rects.
#pragma once

#include <cstdint>
#include <utility>

#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/prim_store/scratch_buffer.h"

namespace vexil::test {

// An instance of `kind` at `rect`, visible in the first dirty region, whose clip outcomes start
// at `clip_mask_index`.
inline PrimitiveInstance visible_instance(PrimitiveScratchBuffer& scratch, PrimitiveKind kind,
                                          geom::LayoutRect rect, uint16_t clip_mask_index = 0) {
  PrimitiveVisibility vis;
  vis.clip_chain.picture_clip_rect = rect.cast_unit<geom::PicturePixel>();
  vis.draw_clip_rect = rect;
  vis.clip_mask_index = ClipMaskIndex{clip_mask_index};
  vis.dirty_mask = 1;
  scratch.visibility_records.push_back(vis);
  return PrimitiveInstance{
      std::move(kind), rect.origin, kMaxLocalClipRect,
      PrimitiveVisibilityIndex{static_cast<uint32_t>(scratch.visibility_records.size() - 1)},
      ClipChainId::NONE};
}

}  // namespace vexil::test
