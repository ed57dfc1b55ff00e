// The thirteen interned kinds of a document and the scene side's `InternerSet`: one interner per
// kind, and the thirteen update lists that one scene build hands to the frame side.
//
// `VX_FOR_EACH_INTERN_KIND` lists the kinds in interning order: the order of the update lists,
// of applying them and of the interning counters. Each entry is the member name (also the name of
// the kind's counter in `InternProfileCounters`) and the kind.
#pragma once

#include "vexil/src/clip_key.h"
#include "vexil/src/filterdata_key.h"
#include "vexil/src/intern.h"
#include "vexil/src/prim_store/gradient_key.h"
#include "vexil/src/prim_store/picture_key.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/text_run_key.h"
#include "vx_malloc_size_of/malloc_size_of.h"
#include "vx_malloc_size_of/memory_report.h"

#define VX_FOR_EACH_INTERN_KIND(X)         \
  X(clip, ClipIntern)                      \
  X(prim, PrimitiveIntern)                 \
  X(normal_border, NormalBorderIntern)     \
  X(image_border, ImageBorderIntern)       \
  X(image, ImageIntern)                    \
  X(yuv_image, YuvImageIntern)             \
  X(line_decoration, LineDecorationIntern) \
  X(linear_grad, LinearGradientIntern)     \
  X(radial_grad, RadialGradientIntern)     \
  X(picture, PictureIntern)                \
  X(text_run, TextRunIntern)               \
  X(filter_data, FilterDataIntern)         \
  X(backdrop, BackdropIntern)

namespace vexil {

// The update lists of one scene build, one per kind.
struct InternerUpdates {
#define VX_INTERN_UPDATE_LIST(name, Kind) InternUpdateList<Kind::Key> name;
  VX_FOR_EACH_INTERN_KIND(VX_INTERN_UPDATE_LIST)
#undef VX_INTERN_UPDATE_LIST
};

// One document's interners, kept by the scene-builder thread.
struct InternerSet {
#define VX_INTERNER(name, Kind) Interner<Kind> name;
  VX_FOR_EACH_INTERN_KIND(VX_INTERNER)
#undef VX_INTERNER

  // Ends the build for every kind, in interning order, including kinds that saw no key: every
  // build advances every interner's epoch and runs its eviction.
  InternerUpdates end_frame_and_get_pending_updates() {
    InternerUpdates updates;
#define VX_END_FRAME(name, Kind) updates.name = name.end_frame_and_get_pending_updates();
    VX_FOR_EACH_INTERN_KIND(VX_END_FRAME)
#undef VX_END_FRAME
    return updates;
  }

  // The heap bytes of each interner, in the report's counters of the same kind.
  InternerSubReport size_of(const MallocSizeOfOps& ops) const;
};

}  // namespace vexil
