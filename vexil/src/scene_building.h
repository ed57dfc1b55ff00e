// The scene builder: the working state of one scene build, which walks a pipeline's display list
// item by item and turns it into interned primitives in pictures, clip-chain nodes, spatial nodes
// and hit-testing items.
//
// Every item is placed the same way: its spatial node and clip chain come from the ids the list
// defined earlier, its rectangles move by the current reference-frame offset (plus the external
// scroll offsets above it) and snap to device pixels. An item naming an id the list never
// defined is skipped with a warning. Runs on the scene-builder thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.h"
#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/hit_test.h"
#include "vexil/src/intern_set.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/prim_store/gradient_key.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/prim_store/text_run_key.h"
#include "vexil/src/scene.h"
#include "vexil/src/space.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/filter.h"
#include "vexil_api/src/ids.h"

namespace vexil {

// What the display list's ids stand for in the scene being built.
struct NodeIdToIndexMapper {
  struct ClipChainEntry {
    // How many nodes the id's own definition appended (0 for a clip chain).
    size_t count = 0;
    // The node that stands for the id.
    ClipChainId id = ClipChainId::NONE;
  };

  // Replaces an earlier entry of the same id.
  void add_clip_chain(const api::ClipId& id, ClipChainId index, size_t count) {
    clip_node_map_.insert_or_assign(id, ClipChainEntry{count, index});
    last_clip_entry_ = nullptr;  // an insert can move the map's entries
  }
  void map_spatial_node(const api::SpatialId& id, SpatialNodeIndex index) {
    spatial_node_map_.insert_or_assign(id, index);
    last_spatial_id_.reset();
  }
  // Room for this many ids of each map without growing it.
  void reserve(size_t clip_ids, size_t spatial_ids) {
    clip_node_map_.reserve(clip_ids);
    spatial_node_map_.reserve(spatial_ids);
    last_clip_entry_ = nullptr;
    last_spatial_id_.reset();
  }
  // Items mostly name the same ids as the item before them, so the last id found is kept.
  const ClipChainEntry* get_clip_chain(const api::ClipId& id) const {
    if (last_clip_entry_ && last_clip_id_ == id) return last_clip_entry_;
    auto it = clip_node_map_.find(id);
    if (it == clip_node_map_.end()) return nullptr;
    last_clip_id_ = id;
    last_clip_entry_ = &it->second;
    return last_clip_entry_;
  }
  std::optional<SpatialNodeIndex> get_spatial_node_index(const api::SpatialId& id) const {
    if (last_spatial_id_ && *last_spatial_id_ == id) return last_spatial_index_;
    auto it = spatial_node_map_.find(id);
    if (it == spatial_node_map_.end()) return std::nullopt;
    last_spatial_id_ = id;
    last_spatial_index_ = it->second;
    return it->second;
  }

 private:
  HashMap<api::ClipId, ClipChainEntry> clip_node_map_;
  HashMap<api::SpatialId, SpatialNodeIndex> spatial_node_map_;
  // The last id each lookup found and its entry; emptied by every change of its map.
  mutable api::ClipId last_clip_id_;
  mutable const ClipChainEntry* last_clip_entry_ = nullptr;
  mutable std::optional<api::SpatialId> last_spatial_id_;
  mutable SpatialNodeIndex last_spatial_index_;
};

// Offsets from stacking-context space to reference-frame space: one scope per reference frame
// (or nested pipeline), each holding the accumulated origins of the stacking contexts opened in
// it. Reading or removing from an empty scope list or scope is fatal.
struct ReferenceFrameMapper {
  std::vector<std::vector<geom::LayoutVector>> frames{{geom::LayoutVector{}}};

  void push_scope() { frames.push_back({geom::LayoutVector{}}); }
  void pop_scope();
  // Appends the current offset plus `offset` to the current scope.
  void push_offset(const geom::LayoutVector& offset);
  void pop_offset();
  const geom::LayoutVector& current_offset() const;
};

// The spatial node last asked for and the external scroll offset above it.
struct ScrollOffsetCache {
  uint32_t spatial_node = UINT32_MAX;  // matches no node at first
  geom::LayoutVector offset;
};

// The resolved common properties of an item, from which every primitive is built.
struct PrimitiveItemInfo {
  std::optional<api::HitTestTag> tag;  // present: the item is hit-testable
  // Moved into reference-frame space and snapped.
  geom::LayoutRect rect;
  geom::LayoutRect clip_rect;
  api::PrimitiveFlags flags;
};

// Everything `process_common_properties` resolves for one item.
struct CommonProperties {
  PrimitiveItemInfo info;
  // The moved rectangle before snapping.
  geom::LayoutRect unsnapped_rect;
  SpatialNodeIndex spatial_node_index;
  ClipChainId clip_chain_id = ClipChainId::NONE;
};

// An open shadow waiting in the shadow queue for the primitives that follow it.
struct QueuedShadow {
  api::Shadow shadow;
  SpatialNodeIndex spatial_node_index;
  ClipChainId clip_chain_id = ClipChainId::NONE;
  bool should_inflate = false;
};

// A shadowable primitive drawn while shadows are open, resolved when it was queued. Its clip
// items are not kept.
template <typename PrimData>
struct QueuedPrimitive {
  PrimitiveItemInfo info;
  SpatialNodeIndex spatial_node_index;
  ClipChainId clip_chain_id = ClipChainId::NONE;
  PrimData prim;
};

// Tags 0 shadow, 1 image, 2 line decoration, 3 normal border, 4 solid, 5 text run.
using ShadowQueueEntry =
    std::variant<QueuedShadow, QueuedPrimitive<Image>, QueuedPrimitive<LineDecoration>,
                 QueuedPrimitive<NormalBorderPrim>, QueuedPrimitive<SolidPrimitive>,
                 QueuedPrimitive<TextRun>>;

// The compositing operations a stacking context asks for.
struct StackingContextEffects {
  std::vector<Filter> filters;
  std::vector<api::FilterData> filter_datas;
  std::vector<api::FilterPrimitive> filter_primitives;
  // Absent for the normal mode.
  std::optional<api::MixBlendMode> mix_blend_mode;

  bool is_empty() const {
    return filters.empty() && filter_datas.empty() && filter_primitives.empty() && !mix_blend_mode;
  }
};

// One entry of the builder's stacking-context stack; primitives go into the top entry's list.
struct FlattenedStackingContext {
  PrimitiveList prim_list;
  StackingContextEffects effects;
  PictureContext3D context_3d;
  api::RasterSpace requested_raster_space = api::RasterSpace::screen();
  SpatialNodeIndex spatial_node_index;
  ClipChainId clip_chain_id = ClipChainId::NONE;
  std::optional<api::PipelineId> output_pipeline;
  // Why the entry must be drawn into a surface of its own (BlitReason bits).
  BlitReason isolation_reasons;
  api::PipelineId pipeline_id;
  SpaceSnapper snapper;
  api::PrimitiveFlags prim_flags;
  api::TransformStyle transform_style = api::TransformStyle::Flat;
  bool backdrop_root = false;

  // A member of a preserve-3D context: preserves 3D and has no effect of its own.
  bool is_3d() const {
    return transform_style == api::TransformStyle::Preserve3D && effects.is_empty();
  }

  // Whether the entry changes nothing about how its content draws into `parent`, so that its
  // primitives can join the parent's list directly.
  bool is_redundant(const FlattenedStackingContext& parent) const;

  // Moves the primitives collected so far into a new picture; nothing when there are none. The
  // picture's instance is clipped by the entry's clip chain.
  std::optional<std::pair<PictureIndex, PrimitiveInstance>> cut_item_sequence(
      PrimitiveStore& prim_store, InternerSet& interners,
      std::optional<PictureCompositeMode> composite_mode, PictureContext3D context_3d);

  // Marks where the picture-cache slices of the list start and end: content under another
  // explicit scroll frame starts a slice cached in that frame. Returns the slice count (0 for an
  // empty list); nine or more slices become one.
  size_t init_picture_caching(const ClipScrollTree& spatial_tree, const ClipStore& clip_store,
                              const Interner<ClipIntern>& clip_interner, bool quality_settings);
};

// The filter-data records of the item, decoded in order.
std::vector<api::FilterData> filter_datas_for_compositing(const api::DisplayItemRef& item);

// The filters, filter data and filter primitives of a stacking-context or backdrop-filter item
// (no blend mode). An item with both filters and filter primitives keeps only its filters, after
// a warning.
StackingContextEffects read_filter_effects(const api::DisplayItemRef& item);

// A clip item's shapes, already moved by the item's offset.
struct ClipRegion {
  geom::LayoutRect main;
  std::optional<api::ClipImageMask> image_mask;
  std::vector<api::ComplexClipRegion> complex_clips;
};

// The Picture instance of a picture: interns its key (size zero, `flags`) and clips nothing
// itself.
PrimitiveInstance create_prim_instance(PictureIndex pic_index,
                                       const PictureCompositeKey& composite_mode_key,
                                       api::PrimitiveFlags flags, ClipChainId clip_chain_id,
                                       InternerSet& interners);

struct SceneBuilder {
  const Scene& scene;
  SharedFontInstanceMap font_instances;
  const HashSet<api::PipelineId>& output_pipelines;
  NodeIdToIndexMapper id_to_index_mapper;
  std::vector<FlattenedStackingContext> stacking_context_stack;
  // Shadows and the shadowable primitives after them, until the shadows are popped.
  std::deque<ShadowQueueEntry> pending_shadow_items;
  // The parent of clip chains declared without one: NONE for the root pipeline, a nested
  // pipeline's root clip inside it.
  std::vector<ClipChainId> nested_pipeline_clip_chains{ClipChainId::NONE};
  ClipScrollTree spatial_tree;
  PrimitiveStore prim_store;
  HitTestingScene hit_testing_scene;
  ClipStore clip_store;
  FrameBuilderConfig config;
  InternerSet& interners;
  // Written when the root stacking context is popped.
  PictureIndex root_pic_index;
  ReferenceFrameMapper reference_frame_mapper;
  size_t nested_pipeline_depth = 0;
  size_t picture_cache_slice_count = 0;
  HashSet<SpatialNodeIndex> picture_cache_spatial_nodes;
  // The tile-cache pictures that cutting the root list made, one per slice, in slice order.
  std::vector<PictureIndex> tile_cache_pictures;
  // The pipelines whose lists are being walked (the root pipeline's is added by the build): a
  // nested pipeline that is already among them would nest itself without end.
  HashSet<api::PipelineId> pipeline_path;
  ScrollOffsetCache scroll_offset_cache;
  // How many pictures the open stacking contexts may nest, and each one's share, in stack order.
  // The frame passes walk the picture tree depth first, so its depth is bounded: a stacking
  // context that would nest deeper than `kMaxPictureDepth` is flattened into its parent, its
  // effects dropped, and counted in `stacking_contexts_flattened`.
  static constexpr size_t kMaxPictureDepth = 256;
  size_t picture_depth = 0;
  std::vector<size_t> picture_depth_shares;
  size_t stacking_contexts_flattened = 0;
  bool picture_caching_initialized = false;
  bool quality_force_subpixel_aa = false;

  SceneBuilder(const Scene& scene, SharedFontInstanceMap font_instances,
               const HashSet<api::PipelineId>& output_pipelines, FrameBuilderConfig config,
               InternerSet& interners, PrimitiveStore prim_store, HitTestingScene hit_testing_scene,
               bool quality_force_subpixel_aa)
      : scene(scene),
        font_instances(std::move(font_instances)),
        output_pipelines(output_pipelines),
        prim_store(std::move(prim_store)),
        hit_testing_scene(std::move(hit_testing_scene)),
        config(config),
        interners(interners),
        quality_force_subpixel_aa(quality_force_subpixel_aa) {
    reserve_id_maps();
  }

  // A level that the walk opened and closes at its closing item (or at the end of its list): a
  // stacking context or reference frame of the list being walked, or a nested pipeline, whose
  // own list is walked in place of its parent's until it ends.
  struct OpenLevel {
    enum class Kind : uint8_t { StackingContext, ReferenceFrame, NestedPipeline };
    Kind kind;
    // What the items inside the level are built with.
    api::PipelineId pipeline_id;
    bool apply_pipeline_clip;
  };
  // What a nesting item hands the walk: the iterator it goes on with (the nested pipeline's own
  // list, or the same list after the item), and the level the item opened, none when the item
  // was skipped together with its contents.
  struct NestedWalk {
    api::BuiltDisplayListIter iter;
    std::optional<OpenLevel> level;
  };

  // Walks `traversal` to the end of the list or to a closing item, which it consumes; the
  // iterator is left after the last item it read. Nested levels are kept on a stack of the
  // walk's own, so any depth of nesting costs memory, not call depth.
  void build_items(api::BuiltDisplayListIter& traversal, api::PipelineId pipeline_id,
                   bool apply_pipeline_clip);
  // One item; a nesting item opens its level and says where the walk goes on.
  std::optional<NestedWalk> build_item(const api::DisplayItemRef& item, api::PipelineId pipeline_id,
                                       bool apply_pipeline_clip);
  // Undoes what opening `level` did.
  void close_level(const OpenLevel& level);

  // None (after one warning) when the item names an undefined spatial or clip id. `bounds` is the
  // item's own rectangle; without one the clip rectangle stands for it.
  std::optional<CommonProperties> process_common_properties(
      const api::CommonItemProperties& common, const std::optional<geom::LayoutRect>& bounds,
      bool apply_pipeline_clip, const char* item_kind);

  // The rectangle snapped as the current stacking context snaps items of `spatial_node_index`.
  geom::LayoutRect snap_rect(const geom::LayoutRect& rect, SpatialNodeIndex spatial_node_index);

  // The reference-frame offset plus the external scroll offsets of the scroll frames between the
  // node and its nearest reference frame.
  geom::LayoutVector current_offset(SpatialNodeIndex spatial_node_index);

  void add_primitive_to_hit_testing_list(const PrimitiveItemInfo& info,
                                         SpatialNodeIndex spatial_node_index,
                                         ClipChainId clip_chain_id);

  // Appends one node per key, each over the previous one, starting over `parent`; returns the
  // last, or `parent` without keys. An INVALID parent counts as NONE.
  ClipChainId build_clip_chain(std::vector<ClipItemKey> clip_items, ClipChainId parent);

  // Interns the clip region's shapes as nodes over the parent's chain and names them `new_id`.
  // False, after a warning, when the parent ids are undefined.
  bool add_clip_node(const api::ClipId& new_id, const api::SpaceAndClip& parent, ClipRegion region,
                     const char* item_kind);

  // Shadowable kinds: queued while a shadow is open (without their clip items), otherwise dropped
  // when not visible (not even hit-testable).
  template <typename PrimData>
  void add_primitive(SpatialNodeIndex spatial_node_index, ClipChainId clip_chain_id,
                     const PrimitiveItemInfo& info, std::vector<ClipItemKey> clip_items,
                     PrimData prim) {
    if (!pending_shadow_items.empty()) {
      pending_shadow_items.push_back(
          QueuedPrimitive<PrimData>{info, spatial_node_index, clip_chain_id, std::move(prim)});
      return;
    }
    if (!is_primitive_visible(prim)) return;
    add_nonshadowable_primitive(spatial_node_index, clip_chain_id, info, std::move(clip_items),
                                std::move(prim));
  }

  template <typename PrimData>
  void add_nonshadowable_primitive(SpatialNodeIndex spatial_node_index, ClipChainId clip_chain_id,
                                   const PrimitiveItemInfo& info,
                                   std::vector<ClipItemKey> clip_items, PrimData prim) {
    const ClipChainId prim_clip_chain = build_clip_chain(std::move(clip_items), clip_chain_id);
    const PrimKeyCommonData common{info.flags, info.rect.size};
    PrimitiveKind kind = intern_primitive(common, std::move(prim), spatial_node_index);
    // The item's own chain: an INVALID one is left out of the hit-testing list.
    add_primitive_to_hit_testing_list(info, spatial_node_index, clip_chain_id);
    PrimitiveInstance instance{std::move(kind), info.rect.origin, info.clip_rect,
                               PrimitiveVisibilityIndex::none(), prim_clip_chain};
    current_stacking_context().prim_list.push(std::move(instance), info.rect.size,
                                              spatial_node_index, info.flags);
  }

  // Fatal when no stacking context is open.
  FlattenedStackingContext& current_stacking_context();

  // Sizes the id maps for the ids the scene's lists say they define, so that they do not grow
  // while the items are built.
  void reserve_id_maps();

  // ---- stacking contexts ----

  // Opens a stacking context; `device_pixel_scale` is used only for the first one.
  void push_stacking_context(api::PipelineId pipeline_id, StackingContextEffects effects,
                             api::TransformStyle transform_style, api::PrimitiveFlags prim_flags,
                             SpatialNodeIndex spatial_node_index, ClipChainId clip_chain_id,
                             api::RasterSpace requested_raster_space, bool backdrop_root,
                             float device_pixel_scale);
  // Closes the current stacking context: flattens it into its parent or makes its pictures and
  // adds the outermost one to the parent (the root's becomes `root_pic_index`).
  void pop_stacking_context();
  // Hands an instance to the root of the preserve-3D context that the current entry is in.
  void add_primitive_instance_to_3d_root(PlacedPrimitiveInstance instance);

  // Wraps the picture in one picture per filter, the first innermost, or in one picture for the
  // filter graph; returns the outermost picture and its instance (the inputs when there is
  // nothing to apply). Blur radii are capped at 300; each component-transfer filter takes the
  // next filter-data record, and one whose functions are all identity makes no picture.
  std::pair<PictureIndex, PrimitiveInstance> wrap_prim_with_filters(
      PrimitiveInstance instance, PictureIndex pic_index, std::vector<Filter> filters,
      std::vector<api::FilterPrimitive> filter_primitives,
      std::vector<api::FilterData> filter_datas, api::PrimitiveFlags flags,
      api::RasterSpace requested_raster_space, SpatialNodeIndex spatial_node_index,
      bool inflate_if_required);

  // Draws a filtered copy of what the nearest backdrop root holds so far: that content is cut
  // into a picture of its own, followed by a Backdrop primitive reading it.
  void build_backdrop_filter(const api::DisplayItem::BackdropFilter& item,
                             const api::DisplayItemRef& ref, bool apply_pipeline_clip);

  // Replaces the root entry's list by one tile-cache picture instance per slice, recording each
  // slice's scroll root and shared-clip nodes in `picture_cache_spatial_nodes`.
  void cut_root_into_picture_cache_slices(FlattenedStackingContext& root);

  // ---- images and gradients ----

  // The key of a linear gradient without its common part; none when no stop is visible. The
  // points are ordered so that the start is left of (or above) the end.
  std::optional<LinearGradientKey> create_linear_gradient_prim(
      const PrimitiveItemInfo& info, api::LayoutPoint start_point, api::LayoutPoint end_point,
      std::span<const api::GradientStop> stops, api::ExtendMode extend_mode,
      api::LayoutSize stretch_size, api::LayoutSize tile_spacing,
      std::optional<NinePatchDescriptor> nine_patch) const;
  // The key of a radial gradient without its common part.
  static RadialGradientKey create_radial_gradient_prim(
      const PrimitiveItemInfo& info, const api::RadialGradient& gradient,
      std::span<const api::GradientStop> stops, api::LayoutSize stretch_size,
      api::LayoutSize tile_spacing, std::optional<NinePatchDescriptor> nine_patch);
  // An image repeated at `stretch_size` with `tile_spacing` between repetitions; a repetition
  // that cannot show a second tile is reduced to one.
  void add_image(SpatialNodeIndex spatial_node_index, ClipChainId clip_chain_id,
                 PrimitiveItemInfo info, api::LayoutSize stretch_size, api::LayoutSize tile_spacing,
                 api::ImageKey image_key, api::ImageRendering image_rendering,
                 api::AlphaType alpha_type, api::ColorF color);

  // ---- shadows ----

  // Draws every open shadow as a blurred picture of the primitives queued after it, then the
  // primitives themselves; empties the queue.
  void pop_all_shadows();

  // ---- per-kind interning ----

  static bool is_primitive_visible(const SolidPrimitive& prim);
  static bool is_primitive_visible(const TextRun& prim) { return prim.font.color.a > 0; }
  static bool is_primitive_visible(const LineDecoration& prim) { return prim.color.a > 0; }
  static bool is_primitive_visible(const NormalBorderPrim&) { return true; }
  static bool is_primitive_visible(const Image&) { return true; }

  // Interns the key made of `common` and the kind's data, and makes the instance's kind with its
  // per-instance payload (a new entry of the store's list for text runs, images and linear
  // gradients). A gradient key's common part is replaced by `common`.
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, SolidPrimitive prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, TextRun prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, LineDecoration prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, NormalBorderPrim prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, ImageBorder prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, Image prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, YuvImage prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, LinearGradientKey prim,
                                 SpatialNodeIndex spatial_node_index);
  PrimitiveKind intern_primitive(const PrimKeyCommonData& common, RadialGradientKey prim,
                                 SpatialNodeIndex spatial_node_index);

 private:
  void build_rectangle(const api::DisplayItem::Rectangle& item, bool apply_pipeline_clip);
  void build_clear_rect(const api::DisplayItem::ClearRect& item, bool apply_pipeline_clip);
  void build_hit_test_area(const api::DisplayItem::HitTestArea& item, bool apply_pipeline_clip);
  void build_text(const api::DisplayItem::Text& item, const api::DisplayItemRef& ref,
                  bool apply_pipeline_clip);
  void build_line_decoration(const api::DisplayItem::LineDecoration& item,
                             bool apply_pipeline_clip);
  void build_border(const api::DisplayItem::Border& item, const api::DisplayItemRef& ref,
                    bool apply_pipeline_clip);
  void build_box_shadow(const api::DisplayItem::BoxShadow& item, bool apply_pipeline_clip);
  void build_push_shadow(const api::DisplayItem::PushShadow& item, bool apply_pipeline_clip);
  void build_gradient(const api::DisplayItem::Gradient& item, const api::DisplayItemRef& ref,
                      bool apply_pipeline_clip);
  void build_radial_gradient(const api::DisplayItem::RadialGradient& item,
                             const api::DisplayItemRef& ref, bool apply_pipeline_clip);
  void build_image(const api::DisplayItem::Image& item, bool apply_pipeline_clip);
  void build_repeating_image(const api::DisplayItem::RepeatingImage& item,
                             bool apply_pipeline_clip);
  void build_yuv_image(const api::DisplayItem::YuvImage& item, bool apply_pipeline_clip);
  // One shadow of the queue over the primitives queued after it (`rest`).
  void draw_shadow(const QueuedShadow& shadow, const std::deque<ShadowQueueEntry>& rest);
  template <typename PrimData>
  void draw_queued_primitive(QueuedPrimitive<PrimData> queued);
  void build_clip(const api::DisplayItem::Clip& item, const api::DisplayItemRef& ref);
  void build_clip_chain_item(const api::DisplayItem::ClipChain& item,
                             const api::DisplayItemRef& ref);

  NestedWalk build_stacking_context(const api::DisplayItem::PushStackingContext& item,
                                    const api::DisplayItemRef& ref, api::PipelineId pipeline_id,
                                    bool apply_pipeline_clip);
  NestedWalk build_reference_frame(const api::DisplayItem::PushReferenceFrame& item,
                                   const api::DisplayItemRef& ref, api::PipelineId pipeline_id,
                                   bool apply_pipeline_clip);
  void build_scroll_frame(const api::DisplayItem::ScrollFrame& item, const api::DisplayItemRef& ref,
                          api::PipelineId pipeline_id);
  void build_sticky_frame(const api::DisplayItem::StickyFrame& item);
  // None when the pipeline adds nothing.
  std::optional<NestedWalk> build_nested_pipeline(const api::DisplayItem::NestedPipeline& item,
                                                  api::PipelineId pipeline_id);
  // Closes the shadows that a display list left open inside a stacking context being popped.
  void close_shadows_left_open();
};

}  // namespace vexil
