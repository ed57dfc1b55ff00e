// Render tasks: the off-screen drawing jobs of a frame. A task names where it draws (its
// location), the tasks whose results it reads (its children), what it draws (its kind), how its
// target is cleared and whether its result must outlive its pass. Tasks live in the frame's
// `RenderTaskGraph` and are made by pictures, clip masks, the render-task cache and the pass
// generator.
//
// No task may be larger than 16000 device pixels on a side: the constructors log the size and
// refuse it, and the caller skips what needed the task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "base/small_vec.h"
#include "geom/units.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/filterdata_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/prim_store/gradient_key.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_texture.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/filter.h"

namespace vexil {

struct BoxShadowClipSource;
struct FrameBuilderConfig;
class RenderTaskCache;
class RenderTaskGraph;
class RenderTaskTextureCache;

// The largest side of a task, in device pixels.
inline constexpr int32_t MAX_RENDER_TASK_SIZE = 16000;

// Whether a task of this size may be made; a larger one is logged at error level and refused.
bool render_task_size_ok(geom::DeviceIntSize size);

// The saved index of a task whose target must outlive its pass, set by pass generation; the pass
// replaces it with its target's own index when it is built.
inline constexpr SavedTargetIndex kPendingSavedTargetIndex{UINT64_MAX};

// A layer of a pass's render-target list.
struct RenderTargetIndex {
  uint64_t value = 0;

  constexpr bool operator==(const RenderTargetIndex&) const = default;
};

enum class RenderTargetKind : uint8_t {
  Color = 0,  // RGBA8 targets
  Alpha = 1,  // R8 targets
};

struct RenderTaskLocation {
  // A rectangle of the main framebuffer.
  struct Fixed {
    geom::DeviceIntRect rect;

    bool operator==(const Fixed&) const = default;
  };
  struct DynamicPlacement {
    geom::DeviceIntPoint origin;
    RenderTargetIndex target_index;

    bool operator==(const DynamicPlacement&) const = default;
  };
  // Anywhere in a target of its pass; placed when the pass is built.
  struct Dynamic {
    geom::DeviceIntSize size;
    std::optional<DynamicPlacement> placement;

    bool operator==(const Dynamic&) const = default;
  };
  // A texture-cache entry that keeps the result across frames.
  struct TextureCache {
    CacheTextureId texture;
    int32_t layer = 0;
    geom::DeviceIntRect rect;

    bool operator==(const TextureCache&) const = default;
  };
  // A picture-cache tile.
  struct PictureCache {
    geom::DeviceIntSize size;
    ResolvedSurfaceTexture surface;

    bool operator==(const PictureCache&) const = default;
  };

  // Tags 0 to 3.
  std::variant<Fixed, Dynamic, TextureCache, PictureCache> value;

  // The rectangle's size, or the stored size.
  geom::DeviceIntSize size() const;
  // As `size`, except that a fixed location has none (zero).
  geom::DeviceIntSize dynamic_size() const;
  // The rectangle drawn into and its texture layer: a fixed location's own rectangle, a dynamic
  // one's placement (zero while unplaced), a texture-cache entry's rectangle and layer, a tile
  // at (0, 0) with its surface's layer.
  std::pair<geom::DeviceIntRect, int32_t> target_rect() const;

  bool operator==(const RenderTaskLocation&) const = default;
};

enum class TargetClearMode : uint8_t {
  Zero = 0,
  One = 1,
  DontCare = 2,
  Transparent = 3,
};

// A range of the frame's kept clip-node entries.
struct ClipNodeRange {
  uint32_t first = 0;
  uint32_t count = 0;

  constexpr bool operator==(const ClipNodeRange&) const = default;
};

// An image (or a sub-rect of it, in texels) drawn into the render-task cache.
struct ImageCacheKey {
  ImageRequest request;
  std::optional<geom::DeviceIntRect> texel_rect;

  constexpr bool operator==(const ImageCacheKey&) const = default;
  VX_HASH_FIELDS(request, texel_rect)
};

// A UV layout in eight bytes, for the task records that keep one: the rectangle layout that
// nearly every task has holds nothing, a quad is kept on the heap. Copies copy the quad; a
// moved-from layout is a rectangle.
class TaskUvLayout {
 public:
  TaskUvLayout() = default;
  TaskUvLayout(const UvLayout& layout);  // NOLINT(google-explicit-constructor)
  TaskUvLayout(const TaskUvLayout& other);
  TaskUvLayout& operator=(const TaskUvLayout& other);
  TaskUvLayout(TaskUvLayout&&) noexcept = default;
  TaskUvLayout& operator=(TaskUvLayout&&) noexcept = default;
  ~TaskUvLayout() = default;

  UvLayout get() const;

  friend bool operator==(const TaskUvLayout& a, const TaskUvLayout& b);

 private:
  std::unique_ptr<UvLayout::Quad> quad_;
};

// A value kept on the heap, so that a rarely used large member does not widen every record of a
// variant it sits in. Copies copy the value. A moved-from box holds nothing and may only be
// assigned to or destroyed.
template <typename T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && std::is_constructible_v<T, U&&>)
      Boxed(U&& value)  // NOLINT(google-explicit-constructor)
      : value_(std::make_unique<T>(std::forward<U>(value))) {}
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other)) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = std::make_unique<T>(*other);
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

 private:
  std::unique_ptr<T> value_;
};

// One node of an SVG filter graph as a task draws it.
struct SvgFilterStep {
  struct Blend {
    api::MixBlendMode mode = api::MixBlendMode::Normal;
    bool operator==(const Blend&) const = default;
  };
  struct Flood {
    api::ColorF color;
    bool operator==(const Flood&) const = default;
  };
  struct LinearToSrgb {
    bool operator==(const LinearToSrgb&) const = default;
  };
  struct SrgbToLinear {
    bool operator==(const SrgbToLinear&) const = default;
  };
  struct Opacity {
    float opacity = 1;
    bool operator==(const Opacity&) const = default;
  };
  struct ColorMatrix {
    std::array<float, 20> matrix{};
    bool operator==(const ColorMatrix&) const = default;
  };
  struct DropShadow {
    api::ColorF color;
    bool operator==(const DropShadow&) const = default;
  };
  struct Offset {
    geom::DeviceVector offset;
    bool operator==(const Offset&) const = default;
  };
  struct ComponentTransfer {
    SFilterData data;
    bool operator==(const ComponentTransfer&) const = default;
  };
  struct Composite {
    api::CompositeOperator op;
    bool operator==(const Composite&) const = default;
  };
  struct Identity {
    bool operator==(const Identity&) const = default;
  };

  // Tags 0 to 10.
  std::variant<Blend, Flood, LinearToSrgb, SrgbToLinear, Opacity, ColorMatrix, DropShadow, Offset,
               ComponentTransfer, Composite, Identity>
      value;

  bool operator==(const SvgFilterStep&) const = default;
};

// What a blur task draws; the two directions share it.
struct BlurTask {
  float blur_std_deviation = 0;
  RenderTargetKind target_kind = RenderTargetKind::Color;
  GpuCacheHandle uv_rect_handle;
  geom::DeviceIntSize blur_region;
  TaskUvLayout uv_rect_kind;

  bool operator==(const BlurTask&) const = default;
};

struct RenderTaskKind {
  // A picture drawn into its own surface.
  struct Picture {
    PictureIndex pic_index;
    geom::DeviceIntPoint content_origin;
    GpuCacheHandle uv_rect_handle;
    SpatialNodeIndex surface_spatial_node_index;
    TaskUvLayout uv_rect_kind;
    float device_pixel_scale = 1;
    std::optional<geom::DeviceIntRect> scissor_rect;
    uint16_t vis_mask = 0;
    // The content fits the location, so the task can draw straight into its parent's target.
    bool can_merge = false;

    bool operator==(const Picture&) const = default;
  };
  struct ClipMask {
    geom::DeviceIntRect actual_rect;
    SpatialNodeIndex root_spatial_node_index;
    ClipNodeRange clip_node_range;
    float device_pixel_scale = 1;

    bool operator==(const ClipMask&) const = default;
  };
  // A rounded-rect mask drawn from GPU-cache clip data (a box shadow's shape before its blur).
  struct ClipRegion {
    geom::LayoutPoint local_pos;
    float device_pixel_scale = 1;
    GpuCacheAddress clip_data_address;

    bool operator==(const ClipRegion&) const = default;
  };
  struct VerticalBlur : BlurTask {};
  struct HorizontalBlur : BlurTask {};
  struct Readback {
    geom::DeviceIntRect rect;

    bool operator==(const Readback&) const = default;
  };
  struct Scaling {
    RenderTargetKind target_kind = RenderTargetKind::Color;
    // Scales an image; none when it scales its child task.
    std::optional<ImageCacheKey> image;
    TaskUvLayout uv_rect_kind;
    geom::DeviceIntSideOffsets padding;

    bool operator==(const Scaling&) const = default;
  };
  struct Blit {
    // Tag 0 an image, tag 1 a task (which is then the blit's child).
    std::variant<ImageCacheKey, RenderTaskId> source;
    geom::DeviceIntSideOffsets padding;

    bool operator==(const Blit&) const = default;
  };
  struct BorderSegment {
    std::vector<BorderInstance> instances;
  };
  struct LineDecoration {
    float wavy_line_thickness = 0;
    geom::LayoutSize local_size;
    api::LineStyle style = api::LineStyle::Solid;
    api::LineOrientation orientation = api::LineOrientation::Horizontal;

    bool operator==(const LineDecoration&) const = default;
  };
  struct Gradient {
    std::array<GradientStopKey, 4> stops{};
    float start_point = 0;
    float end_point = 0;
    api::LineOrientation orientation = api::LineOrientation::Vertical;

    bool operator==(const Gradient&) const = default;
  };
  struct SvgFilter {
    // Out of line: a step is several times the size of the common kinds.
    Boxed<SvgFilterStep> info;
    // The step's parameters, for the steps that have any; made on first use.
    std::optional<GpuCacheHandle> extra_gpu_cache_handle;
    GpuCacheHandle uv_rect_handle;
    TaskUvLayout uv_rect_kind;

    bool operator==(const SvgFilter&) const = default;
  };

  // Tags 0 to 11.
  std::variant<Picture, ClipMask, ClipRegion, VerticalBlur, HorizontalBlur, Readback, Scaling, Blit,
               BorderSegment, LineDecoration, Gradient, SvgFilter>
      value;

  uint32_t tag() const { return static_cast<uint32_t>(value.index()); }
};

// The kind of target a task of this kind draws into: alpha for masks and clip regions, the
// task's own choice for blurs and scalings, colour for the rest.
template <typename Kind>
constexpr RenderTargetKind target_kind_of(const Kind& kind) {
  using K = RenderTaskKind;
  if constexpr (std::is_same_v<Kind, K::ClipMask> || std::is_same_v<Kind, K::ClipRegion>) {
    return RenderTargetKind::Alpha;
  } else if constexpr (std::is_same_v<Kind, K::VerticalBlur> ||
                       std::is_same_v<Kind, K::HorizontalBlur> ||
                       std::is_same_v<Kind, K::Scaling>) {
    return kind.target_kind;
  } else {
    return RenderTargetKind::Color;
  }
}

// Down-scaling and blur tasks already made this frame for one source, so that several blurs of
// it share them.
struct BlurCacheKey {
  struct DownScale {
    uint32_t level = 0;

    bool operator==(const DownScale&) const = default;
    VX_HASH_FIELDS(level)
  };
  struct Blur {
    uint32_t level = 0;
    // The standard deviations × 1024, truncated.
    int32_t std_dev_x = 0;
    int32_t std_dev_y = 0;

    bool operator==(const Blur&) const = default;
    VX_HASH_FIELDS(level, std_dev_x, std_dev_y)
  };

  std::variant<DownScale, Blur> value;

  bool operator==(const BlurCacheKey&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, value.index());
    std::visit([&h](const auto& v) { vx_hash(h, v); }, value);
  }
};
using BlurTaskCache = HashMap<BlurCacheKey, RenderTaskId>;

// One clip of a mask's range, as the mask needs to know it: the clip store resolves the range's
// entries and their clip nodes into these, in range order.
struct MaskClip {
  struct Rectangle {
    api::ClipMode mode = api::ClipMode::Clip;
    // The clip and the primitive share a coordinate system.
    bool same_coord_system = false;
  };
  struct RoundedRectangle {};
  struct Image {};
  struct BoxShadow {
    BoxShadowClipSource* source = nullptr;
  };

  std::variant<Rectangle, RoundedRectangle, Image, BoxShadow> kind;
};

// What a clip mask reaches besides the graph: the GPU cache, the render-task cache and the
// texture cache behind it.
struct MaskCaches {
  GpuCache& gpu_cache;
  RenderTaskCache& render_task_cache;
  RenderTaskTextureCache& texture_cache;
  // Names one frame build (from `new_mask_request_stamp`), or 0. Under a stamp, a box-shadow
  // source whose entry was already requested by a mask of the same build under its current key is
  // not requested again: within a frame a repeated request finds the entry placed and changes
  // nothing.
  uint64_t request_stamp = 0;
};

// A stamp for `MaskCaches::request_stamp` that no earlier call returned; never 0.
uint64_t new_mask_request_stamp();

struct RenderTask {
  RenderTaskLocation location;
  SmallVec<RenderTaskId, 2> children;
  RenderTaskKind kind;
  std::optional<SavedTargetIndex> saved_index;
  TargetClearMode clear_mode = TargetClearMode::Transparent;

  // ---- constructors; none when the location is too large ----

  static std::optional<RenderTask> new_picture(
      RenderTaskLocation location, geom::DeviceSize content_size, PictureIndex pic_index,
      geom::DeviceIntPoint content_origin, UvLayout uv_rect_kind,
      SpatialNodeIndex surface_spatial_node_index, float device_pixel_scale, uint16_t vis_mask,
      std::optional<geom::DeviceIntRect> scissor_rect);
  static std::optional<RenderTask> new_readback(geom::DeviceIntRect rect);
  static std::optional<RenderTask> new_blit(geom::DeviceIntSize size,
                                            std::variant<ImageCacheKey, RenderTaskId> source);
  // A mask of the clips of `range` over `outer_rect`, added to the graph. Box-shadow clips get
  // their blurred mask from the render-task cache, and their source keeps the entry's handle.
  static std::optional<RenderTaskId> new_mask(geom::DeviceIntRect outer_rect, ClipNodeRange range,
                                              SpatialNodeIndex root_spatial_node_index,
                                              std::span<MaskClip> clips, MaskCaches caches,
                                              RenderTaskGraph& graph, float device_pixel_scale,
                                              const FrameBuilderConfig& config);
  // A vertical then a horizontal blur of `src` (after down-scaling a large, strongly blurred
  // source), added to the graph; returns the horizontal blur. With a cache, down-scalings and
  // blurs of the same level and deviation are shared.
  static std::optional<RenderTaskId> new_blur(geom::DeviceSize blur_std_deviation, RenderTaskId src,
                                              RenderTaskGraph& graph, RenderTargetKind target_kind,
                                              TargetClearMode clear_mode, BlurTaskCache* blur_cache,
                                              geom::DeviceIntSize blur_region);
  static std::optional<RenderTaskId> new_scaling_with_padding(
      std::variant<ImageCacheKey, RenderTaskId> source, RenderTaskGraph& graph,
      RenderTargetKind target_kind, geom::DeviceIntSize size, geom::DeviceIntSideOffsets padding);
  // The tasks of a filter graph on `src`, with colour-space conversions between nodes; returns
  // the task holding the result (`src` itself for no nodes). The component-transfer nodes take
  // the entries of `filter_datas` in turn.
  static std::optional<RenderTaskId> new_svg_filter(
      std::span<const api::FilterPrimitive> filter_primitives,
      std::span<const SFilterData> filter_datas, RenderTaskGraph& graph,
      geom::DeviceIntSize content_size, const UvLayout& uv_rect_kind, RenderTaskId src,
      float device_pixel_scale);

  // ---- queries and updates ----

  // Keeps the task's target alive after its pass. Fatal for a task placed in the texture cache
  // or a picture-cache tile.
  void mark_for_saving();
  RenderTargetKind target_kind() const;
  // The layout of the task's UVs. Fatal for clip masks and readbacks.
  UvLayout uv_rect_kind() const;
  // The address of the task's UV blocks; fatal for the kinds that have none and for unwritten
  // blocks.
  GpuCacheAddress get_texture_address(const GpuCache& gpu_cache) const;
  // The UV blocks of pictures, blurs and SVG filter steps, and the steps' parameters.
  void write_gpu_blocks(GpuCache& gpu_cache);
};

// Writes the GPU blocks of a component transfer: per channel red, green, blue, alpha, nothing for
// identity, one block for linear (slope, intercept) and gamma (amplitude, exponent, offset), and
// a 256-entry table (64 blocks) for table and discrete functions. All-identity data is fatal.
void push_filter_data(const SFilterData& data, GpuDataRequest& request);

}  // namespace vexil
