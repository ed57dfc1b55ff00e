// Batch lists: the draw calls of one render task in the making. Every instance is offered with
// its `BatchKey`; the alpha list keeps painter's order and so only joins an earlier batch when
// no batch in between overlaps the item, while the opaque list, drawn front to back with depth
// testing, joins freely. At the end an `AlphaBatchBuilder` becomes (or merges into) an
// `AlphaBatchContainer`, the record the renderer draws.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/glyph_fetch.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/spatial_node_index.h"

namespace vexil {

// An image as batching binds it: the texture, the handle of its UV blocks, and where it lies in
// the texture. The invalid item (a texture of `TextureSource::Invalid`) stands for an image that
// could not be had this frame.
struct ResolvedCacheItem {
  TextureSource texture_id;
  GpuCacheHandle uv_rect_handle;
  geom::DeviceIntRect uv_rect;  // texels
  int32_t texture_layer = 0;

  bool is_valid() const { return !texture_id.is_invalid(); }
};

// One draw call in the making.
struct DrawBatch {
  BatchKey key;
  std::vector<PrimitiveInstanceData> instances;
  // ORed from every instance added.
  BatchFeatures features;
};

// The item rects of one batch, indexed so that asking whether any of them intersects a rect
// costs about the same however many there are. The answer is exactly that of testing every rect
// with `intersects`. Up to `kLinearLimit` rects are scanned; past that every rect goes to the
// level of a hierarchy of square grids whose cell is at least as large as the rect (so it lies in
// at most 2 x 2 cells), and a query visits, per level in use, the cells it touches. Rects with a
// NaN, inverted or out-of-range edge are kept in a list that every query scans.
class ItemRectIndex {
 public:
  static constexpr size_t kLinearLimit = 16;
  static constexpr size_t kLevelCount = 5;

  ItemRectIndex();
  ItemRectIndex(ItemRectIndex&&) noexcept;
  ItemRectIndex& operator=(ItemRectIndex&&) noexcept;
  ~ItemRectIndex();

  void add(const geom::PictureRect& rect);
  bool intersects_any(const geom::PictureRect& rect) const;
  size_t size() const { return count_; }

  // Empties the index; its memory stays for the rects to come.
  void clear();
  // Empties this index and takes over the memory of `retired`, an index that is never asked
  // again: `retired` keeps its count and answers no query with a hit.
  void reuse_memory_of(ItemRectIndex& retired);

 private:
  struct Grid;

  void insert(const geom::PictureRect& rect);

  size_t count_ = 0;
  // The rects while there are few of them.
  std::vector<geom::PictureRect> linear_;
  // Made when the rects outgrow the linear list; `clear` keeps it.
  std::unique_ptr<Grid> grid_;
  // The bounds of every indexed rect, a quick answer for a query outside them.
  float min_x_ = 0, min_y_ = 0, max_x_ = 0, max_y_ = 0;
  bool bounded_ = false;
  bool indexed_ = false;
};

// The transparent batches of one render task, in painter's order.
struct AlphaBatchList {
  std::vector<DrawBatch> batches;
  // Per batch, the picture-space rects of the items added to it, and the same rects indexed for
  // the overlap test. Once a batch falls out of the lookback window it is never tested again,
  // and the next new batch takes over the memory of both: the batch's rect list is left empty
  // and its index keeps only its count.
  std::vector<std::vector<geom::PictureRect>> item_rects;
  std::vector<ItemRectIndex> item_rect_index;
  std::optional<size_t> current_batch_index;
  uint64_t lookback_count = 0;
  // The z id of the last addition.
  int32_t current_z_id = INT32_MAX;
  // Set when advanced blending is not coherent: every advanced-blend item then starts a batch.
  bool isolate_advanced_blends = false;

  AlphaBatchList(uint64_t lookback_count, bool isolate_advanced_blends)
      : lookback_count(lookback_count), isolate_advanced_blends(isolate_advanced_blends) {}

  // The instance list of the batch the item joins: the current batch when the z id and key
  // match, else a compatible batch among the last `lookback_count` that nothing newer overlapping
  // the item stands in front of, else a new batch. The batch's features take `features`.
  std::vector<PrimitiveInstanceData>& set_params_and_get_batch(
      const BatchKey& key, BatchFeatures features, const geom::PictureRect& bounding_rect,
      int32_t z_id);
};

// The opaque batches of one render task; order inside them is restored at build.
struct OpaqueBatchList {
  std::vector<DrawBatch> batches;
  std::optional<size_t> current_batch_index;
  uint64_t lookback_count = 0;
  // Items larger than this many square pixels only try the newest batch.
  float pixel_area_threshold = 0;

  OpaqueBatchList(float pixel_area_threshold, uint64_t lookback_count)
      : lookback_count(lookback_count), pixel_area_threshold(pixel_area_threshold) {}

  // The instance list of the batch the item joins: the current batch when compatible, else a
  // compatible one among the last `lookback_count` (only the last for a large item), else a new
  // batch. No overlap test and no z ids: depth testing orders opaque items.
  std::vector<PrimitiveInstanceData>& set_params_and_get_batch(
      const BatchKey& key, BatchFeatures features, const geom::PictureRect& bounding_rect);
};

struct AlphaBatchBuilder;
struct ClipBatchContext;
struct ClipNodeRange;

// What the renderer draws for one task or for a group of merged tasks.
struct AlphaBatchContainer {
  // Instances already front to back.
  std::vector<DrawBatch> opaque_batches;
  // Back to front.
  std::vector<DrawBatch> alpha_batches;
  // When present, drawing is restricted to it.
  std::optional<geom::DeviceIntRect> task_scissor_rect;
  // The area the container covers.
  geom::DeviceIntRect task_rect;

  bool is_empty() const { return opaque_batches.empty() && alpha_batches.empty(); }

  // Adds the builder's batches: opaque batches into the first compatible batch, alpha batches
  // into the first compatible batch at or after the one the previous alpha batch went to, so
  // painter's order holds. The task rect grows to cover `task_rect`.
  void merge(AlphaBatchBuilder&& builder, const geom::DeviceIntRect& task_rect);
};

// The two batch lists of one render task.
struct AlphaBatchBuilder {
  AlphaBatchList alpha_batch_list;
  OpaqueBatchList opaque_batch_list;
  RenderTaskId render_task_id;
  // The task's index in the graph, as the shaders address it; none for a task past what the
  // records hold, whose instances are refused.
  std::optional<RenderTaskAddress> render_task_address;
  // The dirty rects of a picture-cache tile this builder draws; 0xffff for a picture task.
  uint16_t visibility_mask = 0xffff;

  // Opaque items above a quarter of the screen area only try the newest opaque batch.
  AlphaBatchBuilder(geom::DeviceIntSize screen_size, bool break_advanced_blend_batches,
                    uint64_t lookback_count, RenderTaskId render_task_id,
                    std::optional<RenderTaskAddress> render_task_address, uint16_t visibility_mask);

  // Files the instance: keys with `BlendMode::None` in the opaque list, all others in the alpha
  // list.
  void push_single_instance(const BatchKey& key, BatchFeatures features,
                            const geom::PictureRect& bounding_rect, int32_t z_id,
                            PrimitiveInstanceData instance);

  // Reverses every opaque batch (nearest first), then appends a container of its own to
  // `containers` when there is a scissor rect, or merges into `merged` when there is none.
  void build(std::vector<AlphaBatchContainer>& containers, AlphaBatchContainer& merged,
             const geom::DeviceIntRect& task_rect,
             std::optional<geom::DeviceIntRect> task_scissor_rect) &&;
};

// One set of clip-mask lists, each drawn with its own shader or blend state.
struct ClipBatchList {
  // Rectangles and rounded rectangles for the general rectangle shader.
  std::vector<ClipMaskInstance> slow_rectangles;
  // Rounded rectangles that may take the fast path.
  std::vector<ClipMaskInstance> fast_rectangles;
  // Image masks and box-shadow masks, by the texture they sample.
  HashMap<TextureSource, std::vector<ClipMaskInstance>> images;
  HashMap<TextureSource, std::vector<ClipMaskInstance>> box_shadows;
};

// The clip-mask instances of one alpha target. Without fast clears, the first clip of each mask
// also initialises it and is drawn apart from the others.
struct ClipBatcher {
  ClipBatchList first_clips;
  ClipBatchList later_clips;
  bool gpu_supports_fast_clears = false;

  explicit ClipBatcher(bool gpu_supports_fast_clears)
      : gpu_supports_fast_clears(gpu_supports_fast_clears) {}

  // Adds the clips `clip_node_range` of the clip store's entries for one mask task, in order.
  // `actual_rect` is the task's device rect, `task_origin` where the task sits in its target and
  // `screen_origin` the origin of `actual_rect`. Defined with clip-mask batching (clip_batch.h).
  void add(const ClipNodeRange& clip_node_range, SpatialNodeIndex root_spatial_node_index,
           const ClipBatchContext& ctx, const geom::DeviceIntRect& actual_rect,
           float device_pixel_scale, geom::DevicePoint task_origin,
           geom::DevicePoint screen_origin);
};

// The batching state of one walk over a picture's primitives: one builder for a picture task,
// one per tile task for a picture-cache picture.
struct BatchBuilder {
  // Reused by every text run of the walk for the glyphs it fetches.
  std::vector<GlyphFetch> glyph_fetch_buffer;
  std::vector<AlphaBatchBuilder> batchers;
};

}  // namespace vexil
