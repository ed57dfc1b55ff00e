// Records that several engine components exchange: the texture work the texture cache queues
// for the renderer (`TextureUpdateList` and its entries), the `PlaneSplitAnchor` that tags the
// polygons of the 3D plane splitter, and the internal `Filter` of pictures that scene building
// makes from the display list's filter operations.
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/texture_sampling.h"
#include "vexil_api/src/filter.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace vexil {

// A texture the texture cache asked the renderer to create; keys the renderer's textures.
struct CacheTextureId {
  uint64_t value = 0;

  constexpr bool operator==(const CacheTextureId&) const = default;
  constexpr auto operator<=>(const CacheTextureId&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "CacheTextureId").field(value).finish(); }
};

// The allocation parameters of a cache texture, as the texture cache chose them.
struct TextureAllocInfo {
  int32_t width = 0;  // texels
  int32_t height = 0;
  int32_t layer_count = 0;
  TextureFilter filter = TextureFilter::Nearest;
  api::ImageFormat format = api::ImageFormat::RGBA8;
  // One of the texture cache's shared textures (shared arrays, picture-cache textures).
  bool shared_cache = false;
  // The texture's render targets get a depth buffer.
  bool depth = false;

  bool operator==(const TextureAllocInfo&) const = default;
};

enum class TextureAllocationKind : uint32_t {
  Alloc = 0,
  Realloc = 1,
  Reset = 2,
  Free = 3,
};

struct TextureAllocation {
  CacheTextureId id;
  TextureAllocationKind kind = TextureAllocationKind::Alloc;
  TextureAllocInfo info;  // meaningless for a Free entry

  bool operator==(const TextureAllocation&) const = default;
};

// Where the pixels of one texture upload come from.
struct UploadSource {
  // A host-owned image, locked through the external image handler while it is uploaded.
  struct External {
    api::ExternalImageId id;
    uint8_t channel_index = 0;
  };
  // Bytes shared with the image they were taken from.
  struct Bytes {
    api::ImageBytes data;
  };
  // No data: the rectangle is cleared (texture-cache debugging).
  struct DebugClear {};

  std::variant<External, Bytes, DebugClear> value;
};

struct TextureCacheUpdate {
  UploadSource source;
  geom::DeviceIntRect rect;       // area of the texture written
  std::optional<int32_t> stride;  // bytes per source row; absent means tightly packed
  int32_t offset = 0;             // byte offset of the first pixel in the source
  int32_t layer_index = 0;
  std::optional<api::ImageFormat> format_override;  // source format when it differs
};

// The texture work of one frame (or one memory-pressure step), applied by the renderer:
// allocation entries first, in order, then each texture's uploads in order.
//
// A new allocation request for a texture merges into that texture's pending entry (the first
// entry with its id) where one exists, so the renderer sees at most one change per texture.
struct TextureUpdateList {
  std::vector<TextureAllocation> allocations;
  HashMap<CacheTextureId, std::vector<TextureCacheUpdate>> updates;
  // Entries of the shared cache were cleared while this list was filled.
  bool clears_shared_cache = false;
  // Textures whose pending Alloc a free cancelled: the renderer never hears of them, and any
  // further request for them is the same broken bookkeeping as one for a freed texture.
  HashSet<CacheTextureId> cancelled_allocs;

  // Queues the creation of a texture; no merging.
  void push_alloc(CacheTextureId id, const TextureAllocInfo& info);
  // Resizes a texture: a pending entry takes the new info and keeps its kind.
  void push_realloc(CacheTextureId id, const TextureAllocInfo& info);
  // Reallocates a texture dropping its contents; a pending Realloc becomes a Reset.
  void push_reset(CacheTextureId id, const TextureAllocInfo& info);
  // Drops the texture's pending uploads and queues its deletion; a pending Alloc is cancelled
  // instead, so the renderer never creates the texture.
  void push_free(CacheTextureId id);
  void push_update(CacheTextureId id, TextureCacheUpdate update);
  void push_debug_clear(CacheTextureId id, geom::DeviceIntPoint origin, int32_t width,
                        int32_t height, int32_t layer_index);

  // True when the list carries no allocation entry and no upload.
  bool is_nop() const { return allocations.empty() && updates.empty(); }

 private:
  TextureAllocation* pending_entry(CacheTextureId id);
};

// Tags a polygon of the plane splitter with the primitive it was made from.
struct PlaneSplitAnchor {
  uint64_t cluster_index = 0;   // the primitive cluster
  uint64_t instance_index = 0;  // the primitive instance within the picture

  bool operator==(const PlaneSplitAnchor&) const = default;
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "PlaneSplitAnchor")
        .field("cluster_index", cluster_index)
        .field("instance_index", instance_index)
        .finish();
  }
};

// The filter of a picture's composite mode, one per filter operation of a stacking context.
// The alternatives keep the tags of `api::FilterOp`, in the same order (0 to 15).
struct Filter {
  struct Identity {
    bool operator==(const Identity&) const = default;
  };
  struct Blur {
    float radius = 0;
    bool operator==(const Blur&) const = default;
  };
  struct Brightness {
    float amount = 1;
    bool operator==(const Brightness&) const = default;
  };
  struct Contrast {
    float amount = 1;
    bool operator==(const Contrast&) const = default;
  };
  struct Grayscale {
    float amount = 0;
    bool operator==(const Grayscale&) const = default;
  };
  struct HueRotate {
    float angle = 0;  // degrees
    bool operator==(const HueRotate&) const = default;
  };
  struct Invert {
    float amount = 0;
    bool operator==(const Invert&) const = default;
  };
  struct Opacity {
    api::PropertyBinding<float> binding;
    // The binding's value for the frame being built; the picture update pass resolves it.
    float value = 1;
    bool operator==(const Opacity&) const = default;
  };
  struct Saturate {
    float amount = 1;
    bool operator==(const Saturate&) const = default;
  };
  struct Sepia {
    float amount = 0;
    bool operator==(const Sepia&) const = default;
  };
  struct DropShadows {
    // A plain vector: absl's inline storage trips GCC 12's maybe-uninitialized check whenever an
    // empty list is moved, and one small allocation per drop-shadow filter is cheap.
    std::vector<api::Shadow> shadows;
    bool operator==(const DropShadows&) const = default;
  };
  // 20 floats: the four columns of the 4x4 matrix applied to (r, g, b, a), then the offset
  // added after it. They live in a heap block of their own so that the other filters stay
  // small; copies duplicate the block, and a moved-from matrix holds none.
  struct ColorMatrix {
    std::unique_ptr<std::array<float, 20>> matrix;

    ColorMatrix() = default;
    explicit ColorMatrix(const std::array<float, 20>& values);
    ColorMatrix(const ColorMatrix& other);
    ColorMatrix& operator=(const ColorMatrix& other);
    ColorMatrix(ColorMatrix&&) noexcept = default;
    ColorMatrix& operator=(ColorMatrix&&) noexcept = default;
    bool operator==(const ColorMatrix& other) const;
  };
  struct SrgbToLinear {
    bool operator==(const SrgbToLinear&) const = default;
  };
  struct LinearToSrgb {
    bool operator==(const LinearToSrgb&) const = default;
  };
  // The transfer functions come from the stacking context's filter data.
  struct ComponentTransfer {
    bool operator==(const ComponentTransfer&) const = default;
  };
  struct Flood {
    api::ColorF color;
    bool operator==(const Flood&) const = default;
  };

  using Value = std::variant<Identity, Blur, Brightness, Contrast, Grayscale, HueRotate, Invert,
                             Opacity, Saturate, Sepia, DropShadows, ColorMatrix, SrgbToLinear,
                             LinearToSrgb, ComponentTransfer, Flood>;
  Value value;

  static Filter from(const api::FilterOp& op);

  uint32_t tag() const { return static_cast<uint32_t>(value.index()); }
  // True when drawing the filter would leave its input unchanged, by exact comparison of the
  // payload with the neutral value (a NaN never is one). Such a filter needs no surface.
  bool is_noop() const;

  bool operator==(const Filter&) const = default;
  void debug_fmt(DebugOut& out) const;
};

}  // namespace vexil
