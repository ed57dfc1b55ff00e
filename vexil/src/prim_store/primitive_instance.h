// One primitive of a scene as it sits in a picture's primitive list: its kind with the kind's
// interned handle and per-instance indices, its origin and local clip rectangle, and the clip
// chain that clips it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/freelist.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/prim_store/gradient_key.h"
#include "vexil/src/prim_store/picture_key.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/text_run_key.h"
#include "vexil/src/render_task_id.h"

namespace vexil {

// A range [start, end) of a per-frame list.
struct StorageRange {
  uint32_t start = 0;
  uint32_t end = 0;

  constexpr bool operator==(const StorageRange&) const = default;
};

// An index into one of the primitive store's or scratch buffer's lists; all ones is "none".
#define VX_PRIM_INDEX(Name)                                        \
  struct Name {                                                    \
    uint32_t value = UINT32_MAX;                                   \
    static constexpr Name none() { return Name{UINT32_MAX}; }      \
    constexpr bool is_none() const { return value == UINT32_MAX; } \
    constexpr bool operator==(const Name&) const = default;        \
  };

VX_PRIM_INDEX(TextRunIndex)
VX_PRIM_INDEX(LinearGradientIndex)
VX_PRIM_INDEX(ImageInstanceIndex)
VX_PRIM_INDEX(OpacityBindingIndex)
VX_PRIM_INDEX(PrimitiveVisibilityIndex)
#undef VX_PRIM_INDEX

// An index into the scratch buffer's segment sets, or one of its two markers.
struct SegmentSetIndex {
  uint32_t value = UINT32_MAX;

  // Segments not built yet, or invalidated.
  static constexpr SegmentSetIndex INVALID() { return {UINT32_MAX}; }
  // The instance draws without segments.
  static constexpr SegmentSetIndex UNSEGMENTED() { return {UINT32_MAX - 1}; }

  // Names a built set rather than one of the markers.
  constexpr bool is_set() const { return *this != INVALID() && *this != UNSEGMENTED(); }

  constexpr bool operator==(const SegmentSetIndex&) const = default;
};

// The fourteen kinds, alternative index = tag.
struct PrimitiveKind {
  struct Picture {
    PictureDataHandle data_handle;
    PictureIndex pic_index;
    SegmentSetIndex segment_set_index = SegmentSetIndex::INVALID();
  };
  struct TextRun {
    TextRunDataHandle data_handle;
    TextRunIndex run_index;
  };
  struct LineDecoration {
    LineDecorationDataHandle data_handle;
    std::optional<RenderTaskCacheEntryHandle> cache_handle;
  };
  struct NormalBorder {
    NormalBorderDataHandle data_handle;
    StorageRange cache_handles;  // into the scratch buffer's border task handles
  };
  struct ImageBorder {
    ImageBorderDataHandle data_handle;
  };
  struct Rectangle {
    PrimitiveDataHandle data_handle;
    OpacityBindingIndex opacity_binding_index = OpacityBindingIndex::none();
    SegmentSetIndex segment_set_index = SegmentSetIndex::INVALID();
  };
  struct YuvImage {
    YuvImageDataHandle data_handle;
    SegmentSetIndex segment_set_index = SegmentSetIndex::INVALID();
  };
  struct Image {
    ImageDataHandle data_handle;
    ImageInstanceIndex image_instance_index;
  };
  struct LinearGradient {
    LinearGradientDataHandle data_handle;
    LinearGradientIndex gradient_index;
  };
  struct RadialGradient {
    RadialGradientDataHandle data_handle;
    StorageRange tile_range;  // into the scratch buffer's gradient tiles
  };
  struct Clear {
    PrimitiveDataHandle data_handle;
  };
  struct Backdrop {
    BackdropDataHandle data_handle;
  };
  // Markers around the primitives of a flattened stacking context with a clip chain: the
  // visibility pass pushes the instance's chain at the first and pops it at the second.
  struct PushClipChain {};
  struct PopClipChain {};

  enum class Tag : uint8_t {
    Picture = 0,
    TextRun = 1,
    LineDecoration = 2,
    NormalBorder = 3,
    ImageBorder = 4,
    Rectangle = 5,
    YuvImage = 6,
    Image = 7,
    LinearGradient = 8,
    RadialGradient = 9,
    Clear = 10,
    Backdrop = 11,
    PushClipChain = 12,
    PopClipChain = 13,
  };

  std::variant<Picture, TextRun, LineDecoration, NormalBorder, ImageBorder, Rectangle, YuvImage,
               Image, LinearGradient, RadialGradient, Clear, Backdrop, PushClipChain, PopClipChain>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

struct PrimitiveInstance {
  PrimitiveKind kind;
  // Origin of the primitive's local rectangle; its size is the interned data's (a picture's own
  // for pictures).
  geom::LayoutPoint prim_origin;
  // In the primitive's local space.
  geom::LayoutRect local_clip_rect;
  // This frame's visibility record; none while not visible.
  PrimitiveVisibilityIndex visibility_index = PrimitiveVisibilityIndex::none();
  ClipChainId clip_chain_id = ClipChainId::NONE;
};

// The local clip rectangle of instances that clip nothing themselves (pictures, markers).
inline constexpr geom::LayoutRect kMaxLocalClipRect{{-1e9f, -1e9f}, {2e9f, 2e9f}};

}  // namespace vexil
