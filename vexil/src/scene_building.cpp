/*
 * Walks a document's display lists and turns their items into spatial nodes, clip chains, interned
 * primitives and pictures. `build_items` drives the walk with its own stack of open levels;
 * `build_item` sends an item to its builder, which resolves the item's ids through
 * `id_to_index_mapper`, adds the current offset and snaps the result. Primitives gather in the
 * innermost stacking context, and `pop_stacking_context` turns that context into pictures or
 * merges it into its parent; the outermost one yields `root_pic_index`. Definitions must come
 * before the items that name them: an item with an undefined id is skipped with a warning, while
 * an unbalanced builder stack is fatal.
 */
#include "vexil/src/scene_building.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <variant>

#include "base/debug_form.h"
#include "base/log.h"
#include "bytewise/src/codec.h"

namespace vexil {

namespace {

constexpr const char* kTarget = "vexil::scene_building";

// These must equal the tags that the items report, because levels are skipped and closed by
// comparing raw tags, not variant types.
constexpr uint8_t kTagPushReferenceFrame = 19;
constexpr uint8_t kTagPushStackingContext = 20;
constexpr uint8_t kTagPopReferenceFrame = 25;
constexpr uint8_t kTagPopStackingContext = 26;

// Both closing tags count alike: the walk ends its innermost open level without checking that the
// pop is of the same kind as the push.
bool is_closing_tag(uint8_t tag) {
  return tag == kTagPopReferenceFrame || tag == kTagPopStackingContext;
}

// Consumes the items of the level that `traversal` is inside, nested levels of either kind
// included, up to and including the item that closes it (or to the end of the list).
void skip_nested_level(api::BuiltDisplayListIter& traversal) {
  // Starts at 1 because the push that opened the level is already consumed. For the tags push,
  // pop, pop the depth goes 2, 1, 0, and the iterator stops just past the second pop.
  size_t depth = 1;
  while (auto item = traversal.next()) {
    const uint8_t tag = item->item().tag();
    if (tag == kTagPushReferenceFrame || tag == kTagPushStackingContext) {
      ++depth;
    } else if (is_closing_tag(tag) && --depth == 0) {
      return;
    }
  }
}

template <typename Id>
void warn_undefined(const char* item_kind, const Id& id) {
  VX_WARN(kTarget, "{} names {}, which the display list has not defined; the item is skipped",
          item_kind, debug_string(id));
}

// `push_stacking_context` reads this kind back from the interned data: a chain of `kRectangle`
// nodes needs no surface of its own, while a single `kComplex` node forces one.
ClipLocalData clip_local_data(SpatialNodeIndex spatial_node_index, bool plain_rectangle) {
  return {spatial_node_index.value,
          plain_rectangle ? ClipLocalData::kRectangle : ClipLocalData::kComplex};
}

// The shapes of a clip or scroll-frame item (its rectangle, image mask and rounded regions),
// moved by `offset`.
ClipRegion clip_region_at(const geom::LayoutRect& clip_rect,
                          const std::optional<api::ClipImageMask>& image_mask,
                          const api::DisplayItemRef& ref, const geom::LayoutVector& offset) {
  ClipRegion region{clip_rect.translate(offset), image_mask, {}};
  // The mask carries a rectangle of its own, so it has to move along with the main one or the two
  // would drift apart by `offset`.
  if (region.image_mask) region.image_mask->rect = region.image_mask->rect.translate(offset);
  bytewise::AuxArrayReader<api::ComplexClipRegion> regions(ref.complex_clip());
  region.complex_clips.reserve(regions.remaining());
  // The optional holds its own copy of the region, so moving the rectangle leaves the display
  // list's data as it was.
  while (std::optional<api::ComplexClipRegion> complex = regions.next()) {
    complex->rect = complex->rect.translate(offset);
    region.complex_clips.push_back(*complex);
  }
  return region;
}

}  // namespace

// ---- ReferenceFrameMapper ----

void ReferenceFrameMapper::pop_scope() {
  if (frames.empty()) fatal("bug: popping a reference-frame scope with none open");
  frames.pop_back();
}

// Offsets are stored as running sums within a scope, so reading the current one needs just the top
// entry. With (10, 0) on top, pushing (5, 3) stores (15, 3), and popping brings (10, 0) back.
void ReferenceFrameMapper::push_offset(const geom::LayoutVector& offset) {
  // With no scope open this read is fatal, so `frames.back()` below has a scope to push into.
  const geom::LayoutVector base = current_offset();
  frames.back().push_back(base + offset);
}

// Pairs with the `push_offset` in `build_stacking_context`; `close_level` calls it when that
// stacking context ends.
void ReferenceFrameMapper::pop_offset() {
  if (frames.empty() || frames.back().empty())
    fatal("bug: popping a reference-frame offset with none pushed");
  frames.back().pop_back();
}

const geom::LayoutVector& ReferenceFrameMapper::current_offset() const {
  if (frames.empty() || frames.back().empty())
    fatal("bug: reading the reference-frame offset with no scope open");
  return frames.back().back();
}

// ---- pictures ----

PrimitiveInstance create_prim_instance(PictureIndex pic_index,
                                       const PictureCompositeKey& composite_mode_key,
                                       api::PrimitiveFlags flags, ClipChainId clip_chain_id,
                                       InternerSet& interners) {
  // The size in the key is zero, so pictures with the same flags and composite mode have equal
  // keys and share interned data. What tells such pictures apart is `pic_index`, which lives in
  // the instance and not in the key.
  const PictureKey key{PrimKeyCommonData{flags, geom::LayoutSize{0, 0}},
                       Picture{composite_mode_key}};
  const PictureDataHandle handle =
      interners.picture.intern(key, [&] { return prim_local_data(key.common); });
  return PrimitiveInstance{
      PrimitiveKind{PrimitiveKind::Picture{handle, pic_index, SegmentSetIndex::INVALID()}},
      geom::LayoutPoint{0, 0},
      kMaxLocalClipRect,
      PrimitiveVisibilityIndex::none(),
      clip_chain_id,
  };
}

// ---- the walk ----

void SceneBuilder::reserve_id_maps() {
  // The counts come from the host's descriptors; an id takes more than this many bytes of its
  // list, so a count beyond the list's size is cut down to what the list can hold.
  constexpr uint64_t kMinBytesPerId = 16;
  uint64_t clip_ids = 0;
  uint64_t spatial_ids = 0;
  for (const auto& [pipeline, entry] : scene.pipelines) {
    // A list of 1,600 bytes counts for at most 100 clip ids and 100 spatial ids, even if its
    // descriptor claims a million. Without this cap a wrong descriptor could ask for a huge
    // reservation.
    const uint64_t most = entry.display_list.size_in_bytes() / kMinBytesPerId;
    const api::DisplayListDescriptor& d = entry.display_list.descriptor();
    clip_ids += std::min(d.total_clip_nodes, most);
    spatial_ids += std::min(d.total_spatial_nodes, most);
  }
  id_to_index_mapper.reserve(static_cast<size_t>(clip_ids), static_cast<size_t>(spatial_ids));
}

// Keeps nesting in `levels` rather than in recursive calls, so a deeply nested list uses heap
// memory and not the call stack. The two last parameters apply while no level is open; after that
// the innermost level supplies its own pipeline id and clip flag.
void SceneBuilder::build_items(api::BuiltDisplayListIter& traversal, api::PipelineId pipeline_id,
                               bool apply_pipeline_clip) {
  std::vector<OpenLevel> levels;
  // The lists of the nested pipelines being walked, innermost last; `traversal` holds the
  // outermost one.
  std::vector<api::BuiltDisplayListIter> pipeline_lists;
  for (;;) {
    // Chosen afresh on each turn, because pushing to or popping from `pipeline_lists` changes the
    // innermost list and can leave an older reference dangling.
    api::BuiltDisplayListIter& current = pipeline_lists.empty() ? traversal : pipeline_lists.back();
    std::optional<NestedWalk> nested;
    {
      // A list that has run out is asked again until the levels it left open are closed. If a
      // nested pipeline's list ends with two stacking contexts open, three turns close the two
      // contexts and then the pipeline, and the parent list goes on. The block also ends the
      // item's life before `current` is replaced below.
      std::optional<api::DisplayItemRef> item = current.next();
      if (!item || is_closing_tag(item->item().tag())) {
        // The innermost level ends here; at the outermost, the walk does.
        if (levels.empty()) return;
        // Copied, because the entry is popped before `close_level` reads it.
        const OpenLevel level = levels.back();
        levels.pop_back();
        close_level(level);
        // This destroys the iterator that `current` refers to, so the loop must start over without
        // touching it again.
        if (level.kind == OpenLevel::Kind::NestedPipeline) pipeline_lists.pop_back();
        continue;
      }
      nested = levels.empty() ? build_item(*item, pipeline_id, apply_pipeline_clip)
                              : build_item(*item, levels.back().pipeline_id,
                                           levels.back().apply_pipeline_clip);
    }
    if (!nested) continue;
    // There are three cases. A nested pipeline brings another list, so the current iterator stays
    // where it is, ready to resume after the item. A stacking context or reference frame goes on
    // in the same list, now inside the level. A skipped one also replaces the iterator, already
    // past its content, but opens no level.
    if (nested->level && nested->level->kind == OpenLevel::Kind::NestedPipeline) {
      pipeline_lists.push_back(std::move(nested->iter));
    } else {
      // The same list goes on after the nested level.
      nested->iter.merge_debug_stats_from(current);
      // Comes after the merge, since it overwrites the iterator that holds the statistics gathered
      // so far.
      current = std::move(nested->iter);
    }
    if (nested->level) levels.push_back(*nested->level);
  }
}

// Undoes what the matching builder set up when it opened the level. Whatever state a builder
// pushes for a new kind of level has to be released here, or later siblings would inherit it.
void SceneBuilder::close_level(const OpenLevel& level) {
  switch (level.kind) {
    case OpenLevel::Kind::StackingContext:
      reference_frame_mapper.pop_offset();
      pop_stacking_context();
      return;
    case OpenLevel::Kind::ReferenceFrame: reference_frame_mapper.pop_scope(); return;
    case OpenLevel::Kind::NestedPipeline:
      // Removing the pipeline lets a later sibling item show it again; the path is there to catch
      // a pipeline inside itself, not a repeated one.
      pipeline_path.erase(level.pipeline_id);
      // Levels close from the inside out, so the pipeline's own stacking contexts have been popped
      // by now. `pop_stacking_context` tests for a depth of 1 and needs this pipeline still
      // counted when it does.
      --nested_pipeline_depth;
      reference_frame_mapper.pop_scope();
      if (nested_pipeline_clip_chains.empty())
        fatal("bug: popping a nested-pipeline clip chain with none pushed");
      nested_pipeline_clip_chains.pop_back();
      return;
  }
}

// Returns a value just for items that change where the walk reads next: stacking contexts,
// reference frames and nested pipelines. For the others, and for a nested pipeline that is
// skipped, it returns nothing and the walk takes the next item.
std::optional<SceneBuilder::NestedWalk> SceneBuilder::build_item(const api::DisplayItemRef& ref,
                                                                 api::PipelineId pipeline_id,
                                                                 bool apply_pipeline_clip) {
  const api::DisplayItem& item = ref.item();
  using DI = api::DisplayItem;
  return std::visit(
      [&](const auto& v) -> std::optional<NestedWalk> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DI::Rectangle>) {
          build_rectangle(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::ClearRect>) {
          build_clear_rect(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::HitTestArea>) {
          build_hit_test_area(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::Text>) {
          build_text(v, ref, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::LineDecoration>) {
          build_line_decoration(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::Border>) {
          build_border(v, ref, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::BoxShadow>) {
          build_box_shadow(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::PushShadow>) {
          build_push_shadow(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::PopAllShadows>) {
          pop_all_shadows();
        } else if constexpr (std::is_same_v<T, DI::Gradient>) {
          build_gradient(v, ref, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::RadialGradient>) {
          build_radial_gradient(v, ref, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::Image>) {
          build_image(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::RepeatingImage>) {
          build_repeating_image(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::YuvImage>) {
          build_yuv_image(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::Clip>) {
          build_clip(v, ref);
        } else if constexpr (std::is_same_v<T, DI::ClipChain>) {
          build_clip_chain_item(v, ref);
        } else if constexpr (std::is_same_v<T, DI::BackdropFilter>) {
          build_backdrop_filter(v, ref, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::SetGradientStops> ||
                             std::is_same_v<T, DI::SetFilterOps> ||
                             std::is_same_v<T, DI::SetFilterData> ||
                             std::is_same_v<T, DI::SetFilterPrimitives>) {
          // State items reach the next item through the iterator.
        } else if constexpr (std::is_same_v<T, DI::PopReferenceFrame> ||
                             std::is_same_v<T, DI::PopStackingContext>) {
          // `build_items` handles both closing tags before it calls this method.
          fatal("Should have returned in parent method.");
        } else if constexpr (std::is_same_v<T, DI::PushStackingContext>) {
          return build_stacking_context(v, ref, pipeline_id, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::PushReferenceFrame>) {
          return build_reference_frame(v, ref, pipeline_id, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::ScrollFrame>) {
          build_scroll_frame(v, ref, pipeline_id);
        } else if constexpr (std::is_same_v<T, DI::StickyFrame>) {
          build_sticky_frame(v);
        } else if constexpr (std::is_same_v<T, DI::NestedPipeline>) {
          return build_nested_pipeline(v, pipeline_id);
        } else {
          // The condition depends on T, so it fails only when this branch is instantiated: a new
          // item kind without a branch above stops the build instead of being dropped at run time.
          static_assert(sizeof(T) == 0, "every display item tag has a branch above");
        }
        return std::nullopt;
      },
      item.value);
}

// ---- common properties ----

FlattenedStackingContext& SceneBuilder::current_stacking_context() {
  // Callers should ask again after a push or pop, because the top of the stack is then a different
  // context.
  if (stacking_context_stack.empty()) fatal("bug: no stacking context is open");
  return stacking_context_stack.back();
}

// Resolves an item's spatial and clip ids and moves its rectangles into the space of its spatial
// node, then snaps them. An empty result means that an id is undefined and the warning is already
// logged, so the caller just returns.
std::optional<CommonProperties> SceneBuilder::process_common_properties(
    const api::CommonItemProperties& common, const std::optional<geom::LayoutRect>& bounds,
    bool apply_pipeline_clip, const char* item_kind) {
  const std::optional<SpatialNodeIndex> spatial_node_index =
      id_to_index_mapper.get_spatial_node_index(common.spatial_id);
  if (!spatial_node_index) {
    warn_undefined(item_kind, common.spatial_id);
    return std::nullopt;
  }

  ClipChainId clip_chain_id = ClipChainId::INVALID;
  // `build_stacking_context` passes false down from a context that has a clip of its own. Items in
  // it that name a pipeline's root clip then get NONE. An id that names no clip takes neither
  // branch and stays INVALID, which the hit-testing code leaves out.
  if (!apply_pipeline_clip && common.clip_id.is_root()) {
    clip_chain_id = ClipChainId::NONE;
  } else if (common.clip_id.is_valid()) {
    const NodeIdToIndexMapper::ClipChainEntry* entry =
        id_to_index_mapper.get_clip_chain(common.clip_id);
    if (!entry) {
      warn_undefined(item_kind, common.clip_id);
      return std::nullopt;
    }
    clip_chain_id = entry->id;
  }

  const geom::LayoutVector offset = current_offset(*spatial_node_index);
  FlattenedStackingContext& sc = current_stacking_context();
  // Snapping depends on the target node, and the snapper still holds the one from its last use, so
  // this must come before the `snap_rect` calls.
  sc.snapper.set_target_spatial_node(*spatial_node_index, spatial_tree);

  const geom::LayoutRect clip_rect = common.clip_rect.translate(offset);
  const geom::LayoutRect snapped_clip_rect = sc.snapper.snap_rect(clip_rect);
  // An item without bounds uses its clip rectangle as its shape: `rect` then equals
  // `snapped_clip_rect`, and `unsnapped_rect` is the moved clip rectangle before snapping.
  const geom::LayoutRect unsnapped_rect = bounds ? bounds->translate(offset) : clip_rect;
  const geom::LayoutRect rect = bounds ? sc.snapper.snap_rect(unsnapped_rect) : snapped_clip_rect;

  return CommonProperties{
      PrimitiveItemInfo{common.hit_test_tag, rect, snapped_clip_rect, common.flags},
      unsnapped_rect,
      *spatial_node_index,
      clip_chain_id,
  };
}

// Leaves the context's snapper aimed at this node, so code that snaps directly afterwards has to
// set its own target again.
geom::LayoutRect SceneBuilder::snap_rect(const geom::LayoutRect& rect,
                                         SpatialNodeIndex spatial_node_index) {
  FlattenedStackingContext& sc = current_stacking_context();
  sc.snapper.set_target_spatial_node(spatial_node_index, spatial_tree);
  return sc.snapper.snap_rect(rect);
}

geom::LayoutVector SceneBuilder::current_offset(SpatialNodeIndex spatial_node_index) {
  // The result is the offset within the reference frame plus the external scroll offsets between
  // the node and that frame. With a frame offset of (0, 100) and two scroll frames at (0, 20) and
  // (0, 30), it is (0, 150).
  const geom::LayoutVector rf_offset = reference_frame_mapper.current_offset();
  // One entry is cached, for the last node asked about. It holds just the scroll part, which
  // depends on the node's ancestors; the frame offset changes with each stacking context pushed,
  // so it is added outside the cache.
  if (scroll_offset_cache.spatial_node != spatial_node_index.value) {
    geom::LayoutVector scroll_offset;
    std::optional<SpatialNodeIndex> current = spatial_node_index;
    while (current) {
      const SpatialNode& node = spatial_tree.node(*current);
      if (const ScrollFrameData* scroll = node.as_scroll_frame()) {
        scroll_offset = scroll_offset + scroll->external_scroll_offset;
      } else if (node.as_reference_frame()) {
        // A reference frame's origin already includes the offset above it, added by
        // `build_reference_frame`, so walking further up would count those scroll offsets twice.
        break;
      }
      current = node.parent;
    }
    scroll_offset_cache = {spatial_node_index.value, scroll_offset};
  }
  return rf_offset + scroll_offset_cache.offset;
}

void SceneBuilder::add_primitive_to_hit_testing_list(const PrimitiveItemInfo& info,
                                                     SpatialNodeIndex spatial_node_index,
                                                     ClipChainId clip_chain_id) {
  // Items without a tag cannot be hit, so they leave no entry and no clip chains behind.
  if (!info.tag) return;
  // The item's clips are whatever is added between this read and the second one below, so nothing
  // else may add clip chains in between. The item's own chain goes first, then those of the open
  // stacking contexts from the outermost in.
  const uint32_t start = hit_testing_scene.next_clip_chain_index();
  if (clip_chain_id != ClipChainId::INVALID) hit_testing_scene.add_clip_chain(clip_chain_id);
  for (const FlattenedStackingContext& sc : stacking_context_stack) {
    if (sc.clip_chain_id != ClipChainId::INVALID)
      hit_testing_scene.add_clip_chain(sc.clip_chain_id);
  }
  hit_testing_scene.add_item(HitTestingItem{
      *info.tag,
      info.rect,
      info.clip_rect,
      start,
      hit_testing_scene.next_clip_chain_index(),
      spatial_node_index,
      info.flags.contains(api::PrimitiveFlags::IS_BACKFACE_VISIBLE),
  });
}

// ---- clips ----

ClipChainId SceneBuilder::build_clip_chain(std::vector<ClipItemKey> clip_items,
                                           ClipChainId parent) {
  // No keys: the parent as it is, INVALID included (the frame side ends a walk there as at NONE).
  if (clip_items.empty()) return parent;
  // New links end at NONE, so a chain the hit tester follows never passes through INVALID.
  ClipChainId chain = parent == ClipChainId::INVALID ? ClipChainId::NONE : parent;
  // Each new link has the previous one as its parent, and the last is returned. Keys A and B over
  // parent P give B, then A, then P when followed upwards.
  for (const ClipItemKey& key : clip_items) {
    // Only a rectangle in Clip mode is plain; a rectangle in another mode counts as complex, and
    // so may force a surface.
    const bool plain = [&] {
      const auto* r = std::get_if<ClipItemKeyKind::Rectangle>(&key.kind.value);
      return r && r->mode == api::ClipMode::Clip;
    }();
    const ClipDataHandle handle =
        interners.clip.intern(key, [&] { return clip_local_data(key.spatial_node_index, plain); });
    chain = clip_store.add_clip_chain_link(handle, key.spatial_node_index, chain);
  }
  return chain;
}

// Builds one chain from a region and registers it under `new_id`. Both parent ids are resolved
// before the first link is appended, so a false return leaves the clip store and the id map
// unchanged. The region must already be moved by the current offset; here it is only snapped.
bool SceneBuilder::add_clip_node(const api::ClipId& new_id, const api::SpaceAndClip& parent,
                                 ClipRegion region, const char* item_kind) {
  const std::optional<SpatialNodeIndex> spatial_node_index =
      id_to_index_mapper.get_spatial_node_index(parent.spatial_id);
  if (!spatial_node_index) {
    warn_undefined(item_kind, parent.spatial_id);
    return false;
  }
  // A parent that names no valid clip leaves the new chain unclipped above it.
  ClipChainId parent_chain = ClipChainId::NONE;
  if (parent.clip_id.is_valid()) {
    const NodeIdToIndexMapper::ClipChainEntry* entry =
        id_to_index_mapper.get_clip_chain(parent.clip_id);
    if (!entry) {
      warn_undefined(item_kind, parent.clip_id);
      return false;
    }
    parent_chain = entry->id;
  }

  FlattenedStackingContext& sc = current_stacking_context();
  sc.snapper.set_target_spatial_node(*spatial_node_index, spatial_tree);

  auto append = [&](const ClipItemKeyKind& kind, bool plain, ClipChainId over) {
    const ClipItemKey key{kind, *spatial_node_index};
    const ClipDataHandle handle =
        interners.clip.intern(key, [&] { return clip_local_data(*spatial_node_index, plain); });
    return clip_store.add_clip_chain_link(handle, *spatial_node_index, over);
  };

  // The rectangle sits directly over the parent chain, the mask over it and the rounded regions
  // over that, so `last` ends up as the head of the whole chain.
  ClipChainId last =
      append(ClipItemKeyKind::rectangle(sc.snapper.snap_rect(region.main), api::ClipMode::Clip),
             true, parent_chain);
  size_t count = 1;
  if (region.image_mask) {
    api::ClipImageMask mask = *region.image_mask;
    mask.rect = sc.snapper.snap_rect(mask.rect);
    last = append(ClipItemKeyKind::image_mask(mask), false, last);
    ++count;
  }
  for (const api::ComplexClipRegion& complex : region.complex_clips) {
    last = append(ClipItemKeyKind::rounded_rect(sc.snapper.snap_rect(complex.rect), complex.radii,
                                                complex.mode),
                  false, last);
    ++count;
  }
  // The count says how many links from the head belong to this clip and not to its parent: a
  // rectangle, a mask and two rounded regions make 4. `build_clip_chain_item` relies on it to know
  // where to stop copying.
  id_to_index_mapper.add_clip_chain(new_id, last, count);
  return true;
}

void SceneBuilder::build_clip(const api::DisplayItem::Clip& item, const api::DisplayItemRef& ref) {
  // Looked up here because the offset depends on the node; `add_clip_node` resolves the same id
  // again for itself.
  const std::optional<SpatialNodeIndex> spatial_node_index =
      id_to_index_mapper.get_spatial_node_index(item.parent_space_and_clip.spatial_id);
  if (!spatial_node_index) {
    warn_undefined("Clip", item.parent_space_and_clip.spatial_id);
    return;
  }
  const geom::LayoutVector offset = current_offset(*spatial_node_index);
  ClipRegion region = clip_region_at(item.clip_rect, item.image_mask, ref, offset);
  add_clip_node(item.id, item.parent_space_and_clip, std::move(region), "Clip");
}

void SceneBuilder::build_clip_chain_item(const api::DisplayItem::ClipChain& item,
                                         const api::DisplayItemRef& ref) {
  ClipChainId head = ClipChainId::NONE;
  if (item.parent) {
    const api::ClipId parent = api::ClipId::clip_chain(item.parent->id, item.parent->pipeline);
    const NodeIdToIndexMapper::ClipChainEntry* entry = id_to_index_mapper.get_clip_chain(parent);
    if (!entry) {
      warn_undefined("ClipChain", parent);
      return;
    }
    head = entry->id;
  } else {
    if (nested_pipeline_clip_chains.empty())
      fatal("bug: no nested-pipeline clip chain to declare a clip chain over");
    // A chain with no parent still sits under the clip of the innermost nested pipeline, so its
    // content cannot escape that pipeline's bounds.
    head = nested_pipeline_clip_chains.back();
  }

  // Every listed id is resolved before any node is appended, so a skipped item adds nothing.
  std::vector<NodeIdToIndexMapper::ClipChainEntry> entries;
  bytewise::AuxArrayReader<api::ClipId> clip_ids(ref.clip_chain_items());
  entries.reserve(clip_ids.remaining());
  while (std::optional<api::ClipId> clip_id = clip_ids.next()) {
    if (!clip_id->is_valid()) continue;  // names no clip: adds nothing
    const NodeIdToIndexMapper::ClipChainEntry* entry = id_to_index_mapper.get_clip_chain(*clip_id);
    if (!entry) {
      warn_undefined("ClipChain", *clip_id);
      return;
    }
    entries.push_back(*entry);
  }

  // Copies the links that belong to each listed clip on top of `head`, leaving out the links of
  // that clip's parents. Since the copy starts at the clip's head, the order turns round: C over M
  // over R, copied onto H, becomes R over M over C over H.
  for (const NodeIdToIndexMapper::ClipChainEntry& entry : entries) {
    ClipChainId source = entry.id;
    for (size_t i = 0; i < entry.count; ++i) {
      // Taken by value, because adding a link can grow the array that the original lives in.
      const ClipChainLink link = clip_store.get_chain_link(source);
      head = clip_store.add_clip_chain_link(link.handle, link.spatial_node_index, head);
      source = link.parent_clip_chain_id;
    }
  }
  // With a count of 0, listing this id in a later ClipChain item copies nothing from it. Its links
  // do apply when it is named as a parent or as an item's clip, since those uses take the head.
  id_to_index_mapper.add_clip_chain(api::ClipId::clip_chain(item.id.id, item.id.pipeline), head, 0);
}

// ---- rectangles, clears and hit-test areas ----

bool SceneBuilder::is_primitive_visible(const SolidPrimitive& prim) {
  if (const auto* rect = std::get_if<SolidPrimitive::Rectangle>(&prim.value))
    return rect->color.a > 0;
  return true;  // a clear
}

PrimitiveKind SceneBuilder::intern_primitive(const PrimKeyCommonData& common, SolidPrimitive prim,
                                             SpatialNodeIndex) {
  // Read before `prim` is moved into the key, as the variant must not be examined after that.
  const bool is_clear = std::holds_alternative<SolidPrimitive::Clear>(prim.value);
  const PrimitiveKey key{common, std::move(prim)};
  const PrimitiveDataHandle handle =
      interners.prim.intern(key, [&] { return prim_local_data(key.common); });
  if (is_clear) return PrimitiveKind{PrimitiveKind::Clear{handle}};
  return PrimitiveKind{
      PrimitiveKind::Rectangle{handle, OpacityBindingIndex::none(), SegmentSetIndex::INVALID()}};
}

void SceneBuilder::build_rectangle(const api::DisplayItem::Rectangle& item,
                                   bool apply_pipeline_clip) {
  // A rectangle item has no bounds apart from its clip rectangle, so none are passed and that
  // rectangle becomes the shape.
  std::optional<CommonProperties> props =
      process_common_properties(item.common, std::nullopt, apply_pipeline_clip, "Rectangle");
  if (!props) return;
  // A fully transparent rectangle is still hit-testable.
  if (item.color.a == 0.0f) {
    add_primitive_to_hit_testing_list(props->info, props->spatial_node_index, props->clip_chain_id);
    return;
  }
  add_primitive(props->spatial_node_index, props->clip_chain_id, props->info, {},
                SolidPrimitive::rectangle(api::ColorU::from(item.color)));
}

void SceneBuilder::build_clear_rect(const api::DisplayItem::ClearRect& item,
                                    bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, std::nullopt, apply_pipeline_clip, "ClearRect");
  if (!props) return;
  add_primitive(props->spatial_node_index, props->clip_chain_id, props->info, {},
                SolidPrimitive::clear());
}

void SceneBuilder::build_hit_test_area(const api::DisplayItem::HitTestArea& item,
                                       bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, std::nullopt, apply_pipeline_clip, "HitTestArea");
  if (!props) return;
  // Adds no primitive, so the area can be hit but draws nothing.
  add_primitive_to_hit_testing_list(props->info, props->spatial_node_index, props->clip_chain_id);
}

}  // namespace vexil

// ---- stacking contexts ----

namespace vexil {

namespace {

constexpr api::PrimitiveFlags kDefaultPrimFlags{};

// A clip-chain marker around the primitives of a flattened stacking context.
PrimitiveInstance clip_chain_marker(PrimitiveKind kind, ClipChainId clip_chain_id) {
  return PrimitiveInstance{std::move(kind), geom::LayoutPoint{0, 0}, kMaxLocalClipRect,
                           PrimitiveVisibilityIndex::none(), clip_chain_id};
}

bool same_raster_space(const api::RasterSpace& a, const api::RasterSpace& b) {
  // Two spaces match when both lack a local scale or both have the same one: 2 and 2 match, while
  // 2 and none do not.
  const std::optional<float> sa = a.local_scale();
  const std::optional<float> sb = b.local_scale();
  if (sa.has_value() != sb.has_value()) return false;
  // Compared as floats: a NaN scale never matches.
  return !sa || *sa == *sb;
}

StackingContextEffects read_effects(const api::DisplayItem::PushStackingContext& item,
                                    const api::DisplayItemRef& ref) {
  // The blend mode stays unset for Normal, because later code takes a set value as a blend that
  // may need a picture of its own.
  StackingContextEffects effects = read_filter_effects(ref);
  if (item.mix_blend_mode != api::MixBlendMode::Normal)
    effects.mix_blend_mode = item.mix_blend_mode;
  return effects;
}

}  // namespace

// Tells whether the context can be merged into its parent without a picture. It has to be asked
// when the context is popped: by then its children may have added isolation reasons, and the
// parent's list holds just the content that comes before it.
bool FlattenedStackingContext::is_redundant(const FlattenedStackingContext& parent) const {
  if (!context_3d.is_out()) return false;
  if (!effects.filters.empty() || !effects.filter_primitives.empty()) return false;
  // A blend with nothing under it draws as the normal mode.
  if (effects.mix_blend_mode && !parent.prim_list.is_empty()) return false;
  if (!prim_flags.contains(api::PrimitiveFlags::IS_BACKFACE_VISIBLE)) return false;
  if (!same_raster_space(requested_raster_space, parent.requested_raster_space)) return false;
  if (prim_flags.contains(api::PrimitiveFlags::IS_SCROLLBAR_CONTAINER)) return false;
  // Bits come from a complex clip, found at the push, or from a child that was blended into this
  // context.
  return isolation_reasons.bits == 0;
}

std::optional<std::pair<PictureIndex, PrimitiveInstance>>
FlattenedStackingContext::cut_item_sequence(PrimitiveStore& prim_store, InternerSet& interners,
                                            std::optional<PictureCompositeMode> composite_mode,
                                            PictureContext3D context_3d) {
  // Returning nothing here keeps an empty run of content from becoming an empty picture.
  if (prim_list.is_empty()) return std::nullopt;
  // The key is made first, as `composite_mode` is moved into the picture next. The exchange then
  // leaves an empty list behind, so the context goes on collecting from scratch.
  const PictureCompositeKey key = PictureCompositeKey::from(composite_mode);
  const PictureIndex pic_index = prim_store.add_picture(PicturePrimitive::new_image(
      std::move(composite_mode), std::move(context_3d), std::nullopt, true, prim_flags,
      requested_raster_space, std::exchange(prim_list, PrimitiveList{}), spatial_node_index,
      nullptr, PictureSettings{true}));
  return std::pair{pic_index,
                   create_prim_instance(pic_index, key, prim_flags, clip_chain_id, interners)};
}

// Opens a stacking context: first moves earlier content of a 3D parent out of the way, then
// decides on 3D membership and isolation, and finally charges the pictures it may need against the
// depth limit. Nothing is drawn from it until `pop_stacking_context`.
void SceneBuilder::push_stacking_context(
    api::PipelineId pipeline_id, StackingContextEffects effects,
    api::TransformStyle transform_style, api::PrimitiveFlags prim_flags,
    SpatialNodeIndex spatial_node_index, ClipChainId clip_chain_id,
    api::RasterSpace requested_raster_space, bool backdrop_root, float device_pixel_scale) {
  // Set on the context where a pipeline begins, recognised by a parent of another pipeline or by
  // having no parent. Further contexts of the same pipeline inside it leave this empty.
  std::optional<api::PipelineId> output_pipeline;
  if ((stacking_context_stack.empty() ||
       stacking_context_stack.back().pipeline_id != pipeline_id) &&
      output_pipelines.contains(pipeline_id))
    output_pipeline = pipeline_id;

  // Content of a 3D parent that precedes this child is drawn as a flat member of the context.
  bool parent_is_3d = false;
  if (!stacking_context_stack.empty() && stacking_context_stack.back().is_3d()) {
    parent_is_3d = true;
    FlattenedStackingContext& parent = stacking_context_stack.back();
    const PictureContext3D::In* parent_in = parent.context_3d.as_in();
    if (!parent_in) fatal("Unexpected out of 3D context");
    const SpatialNodeIndex ancestor = parent_in->ancestor_index;
    // Cutting now keeps the drawing order: the parent's content so far joins the 3D root before
    // the child does, and content that comes later ends up in another picture after it.
    std::optional<std::pair<PictureIndex, PrimitiveInstance>> cut = parent.cut_item_sequence(
        prim_store, interners,
        PictureCompositeMode{PictureCompositeMode::Blit{BlitReason{BlitReason::PRESERVE_3D}}},
        PictureContext3D{PictureContext3D::In{std::nullopt, ancestor}});
    if (cut) {
      add_primitive_instance_to_3d_root(
          {std::move(cut->second), parent.spatial_node_index, parent.prim_flags});
    }
  }

  PictureContext3D context_3d = PictureContext3D::out();
  // A context with effects stays out of the 3D context even under a 3D parent, and its content is
  // then drawn flat.
  if (effects.is_empty() && (parent_is_3d || transform_style == api::TransformStyle::Preserve3D)) {
    SpatialNodeIndex ancestor = kRootSpatialNodeIndex;
    // Finds the nearest enclosing context that is not 3D. If flat A holds 3D contexts B and,
    // inside it, C, both B and C get the spatial node of A as their ancestor.
    for (auto it = stacking_context_stack.rbegin(); it != stacking_context_stack.rend(); ++it) {
      if (!it->is_3d()) {
        ancestor = it->spatial_node_index;
        break;
      }
    }
    std::optional<std::vector<PlacedPrimitiveInstance>> root_data;
    // Only the outermost 3D context gets a member list. In the case of B holding C, B has the list
    // and C has none, which is how `add_primitive_instance_to_3d_root` finds B.
    if (!parent_is_3d) root_data.emplace();
    context_3d = PictureContext3D{PictureContext3D::In{std::move(root_data), ancestor}};
  }

  // A clip other than a plain inside-rectangle must be drawn into a surface of its own.
  BlitReason isolation_reasons;
  // The walk ends at the first id that is not an index into `chain_links`, which is how the end of
  // a chain shows itself.
  for (ClipChainId id = clip_chain_id; id.value < clip_store.chain_links.size();) {
    const ClipChainLink& link = clip_store.get_chain_link(id);
    if (interners.clip[link.handle].clip_node_kind != ClipLocalData::kRectangle) {
      isolation_reasons.bits |= BlitReason::CLIP;
      break;
    }
    id = link.parent_clip_chain_id;
  }

  // Children take a copy of the parent's snapper and so inherit its pixel scale, while the targets
  // they set later do not affect the parent.
  SpaceSnapper snapper = stacking_context_stack.empty()
                             ? SpaceSnapper::new_(kRootSpatialNodeIndex, device_pixel_scale)
                             : stacking_context_stack.back().snapper;

  // The pictures this stacking context may add under its parent's: its own, one per filter, a
  // blend and a preserve-3D root. None when it can only be flattened into its parent.
  const bool may_need_picture =
      !effects.is_empty() || !context_3d.is_out() ||
      !prim_flags.contains(api::PrimitiveFlags::IS_BACKFACE_VISIBLE) ||
      prim_flags.contains(api::PrimitiveFlags::IS_SCROLLBAR_CONTAINER) ||
      isolation_reasons.bits != 0 ||
      (!stacking_context_stack.empty() &&
       !same_raster_space(requested_raster_space,
                          stacking_context_stack.back().requested_raster_space));
  const PictureContext3D::In* in_3d = context_3d.as_in();
  // This is an upper bound, as a picture counted here may turn out not to be needed at the pop.
  // Two filters and a blend cost 1 + 2 + 1 = 4; the root of a 3D context without effects costs 1 +
  // 1 = 2.
  size_t share = may_need_picture
                     ? 1 + effects.filters.size() + (effects.filter_primitives.empty() ? 0 : 1) +
                           (effects.mix_blend_mode ? 1 : 0) + (in_3d && in_3d->root_data ? 1 : 0)
                     : 0;
  // The outermost context is exempt, because it has no parent to be drawn into.
  if (!stacking_context_stack.empty() && picture_depth + share > kMaxPictureDepth) {
    // Drawn as part of its parent: the content stays, the effects go.
    ++stacking_contexts_flattened;
    // These resets clear the properties that `is_redundant` tests, so that the pop can merge the
    // content into the parent without a picture.
    effects = StackingContextEffects{};
    context_3d = PictureContext3D::out();
    // Sets the backface flag and clears the scrollbar one, since `is_redundant` refuses a context
    // that lacks the first or has the second. The other flags pass through unchanged.
    prim_flags.bits =
        static_cast<uint8_t>((prim_flags.bits | api::PrimitiveFlags::IS_BACKFACE_VISIBLE) &
                             ~api::PrimitiveFlags::IS_SCROLLBAR_CONTAINER);
    requested_raster_space = stacking_context_stack.back().requested_raster_space;
    isolation_reasons = BlitReason{};
    share = 0;
  }
  picture_depth += share;
  // Pushed even when it is 0, so that `pop_stacking_context` finds exactly one share per context.
  picture_depth_shares.push_back(share);

  // Initialised by position, so this order must follow the order of the struct's fields.
  stacking_context_stack.push_back(FlattenedStackingContext{
      PrimitiveList{},
      std::move(effects),
      std::move(context_3d),
      requested_raster_space,
      spatial_node_index,
      clip_chain_id,
      output_pipeline,
      isolation_reasons,
      pipeline_id,
      snapper,
      prim_flags,
      transform_style,
      backdrop_root,
  });
}

// Searches outwards for the nearest context with a member list and adds the instance there.
// Reaching a context outside 3D first means that the caller was not inside a 3D context, and that
// is fatal.
void SceneBuilder::add_primitive_instance_to_3d_root(PlacedPrimitiveInstance instance) {
  for (auto it = stacking_context_stack.rbegin(); it != stacking_context_stack.rend(); ++it) {
    PictureContext3D::In* in = it->context_3d.as_in();
    if (!in) fatal("Unable to find 3D root");
    if (in->root_data) {
      in->root_data->push_back(std::move(instance));
      return;
    }
  }
}

// Closes the innermost context. A redundant one hands its primitives to its parent; otherwise they
// go into a leaf picture, which is wrapped in turn by the 3D root, the filters and the blend where
// these apply. The outermost picture then gets the clip and is handed to the 3D root or the
// parent, or becomes the scene's root.
void SceneBuilder::pop_stacking_context() {
  if (stacking_context_stack.empty()) fatal("bug: popping a stacking context with none open");
  if (!picture_depth_shares.empty()) {
    picture_depth -= picture_depth_shares.back();
    picture_depth_shares.pop_back();
  }
  // Must run while this context is still on top, because after the pop `current_stacking_context`
  // would give the parent.
  close_shadows_left_open();
  FlattenedStackingContext sc = std::move(stacking_context_stack.back());
  stacking_context_stack.pop_back();
  FlattenedStackingContext* parent =
      stacking_context_stack.empty() ? nullptr : &stacking_context_stack.back();

  if (parent && sc.is_redundant(*parent)) {
    // Nothing to hand over, so no clip markers are added for an empty context either.
    if (sc.prim_list.is_empty()) return;
    if (sc.clip_chain_id != ClipChainId::NONE) {
      // The merged primitives lose their context, so its clip is kept as a pair of markers around
      // them: [a, b] becomes [push, a, b, pop]. The push marker has to go to the front, as the
      // list is already filled.
      sc.prim_list.push(
          clip_chain_marker(PrimitiveKind{PrimitiveKind::PushClipChain{}}, sc.clip_chain_id),
          geom::LayoutSize{0, 0}, sc.spatial_node_index, kDefaultPrimFlags,
          PrimitiveListPosition::Begin);
      sc.prim_list.push(
          clip_chain_marker(PrimitiveKind{PrimitiveKind::PopClipChain{}}, sc.clip_chain_id),
          geom::LayoutSize{0, 0}, sc.spatial_node_index, kDefaultPrimFlags);
    }
    // The root stacking context of a pipeline nested in the root pipeline is where that
    // pipeline's content is sliced for caching.
    if (parent->pipeline_id != sc.pipeline_id && nested_pipeline_depth == 1) {
      // Has to happen before the list is moved into the parent below, while the pipeline's
      // primitives are still on their own.
      picture_cache_slice_count = sc.init_picture_caching(spatial_tree, clip_store, interners.clip,
                                                          quality_force_subpixel_aa);
      // Keeps the root context, popped later, from setting up the slices a second time.
      picture_caching_initialized = true;
    }
    parent->prim_list.extend(std::move(sc.prim_list));
    return;
  }

  if (!parent) {
    // Reached with the flag unset when no nested pipeline set up the slices, for instance when the
    // root pipeline holds all the content itself. Slices are assigned first and cut afterwards.
    if (!picture_caching_initialized) {
      picture_cache_slice_count = sc.init_picture_caching(spatial_tree, clip_store, interners.clip,
                                                          quality_force_subpixel_aa);
      picture_caching_initialized = true;
    }
    if (config.global_enable_picture_caching) cut_root_into_picture_cache_slices(sc);
  }

  // The picture that holds the content itself.
  std::optional<PictureCompositeMode> leaf_mode;
  PictureContext3D leaf_context = PictureContext3D::out();
  // Stays empty for a 3D member. At the root of a 3D context the output pipeline goes to the
  // picture that lists the members, since the leaf holds just a part of the content.
  std::optional<api::PipelineId> leaf_output_pipeline;
  if (const PictureContext3D::In* in = sc.context_3d.as_in()) {
    // Adds PRESERVE_3D to whatever reasons the context already had, so a 3D member gets a blit
    // even without any.
    leaf_mode = PictureCompositeMode{PictureCompositeMode::Blit{
        BlitReason{sc.isolation_reasons.bits | BlitReason::PRESERVE_3D}}};
    leaf_context = PictureContext3D{PictureContext3D::In{std::nullopt, in->ancestor_index}};
  } else {
    if (sc.isolation_reasons.bits != 0)
      leaf_mode = PictureCompositeMode{PictureCompositeMode::Blit{sc.isolation_reasons}};
    leaf_output_pipeline = sc.output_pipeline;
  }
  // Computed before `leaf_mode` is moved into the picture; the instance needs the key afterwards.
  const PictureCompositeKey leaf_key = PictureCompositeKey::from(leaf_mode);
  PictureIndex current_pic = prim_store.add_picture(PicturePrimitive::new_image(
      std::move(leaf_mode), std::move(leaf_context), leaf_output_pipeline, true, sc.prim_flags,
      sc.requested_raster_space, std::move(sc.prim_list), sc.spatial_node_index, nullptr,
      PictureSettings{true}));
  PrimitiveInstance current_instance =
      create_prim_instance(current_pic, leaf_key, sc.prim_flags, ClipChainId::NONE, interners);

  // The root of a preserve-3D context lists every member, to be split and ordered by plane.
  if (PictureContext3D::In* in = sc.context_3d.as_in(); in && in->root_data) {
    // Goes in last because this leaf holds the content after the last 3D child. For a text, a
    // child and another text, the members are the first text's picture, the child and this one.
    in->root_data->push_back({std::move(current_instance), sc.spatial_node_index, sc.prim_flags});
    PrimitiveList members;
    for (PlacedPrimitiveInstance& placed : *in->root_data)
      members.push(std::move(placed.instance), geom::LayoutSize{0, 0}, placed.spatial_node_index,
                   placed.flags);
    current_pic = prim_store.add_picture(PicturePrimitive::new_image(
        std::nullopt,
        PictureContext3D{
            PictureContext3D::In{std::vector<PlacedPrimitiveInstance>{}, in->ancestor_index}},
        sc.output_pipeline, true, sc.prim_flags, sc.requested_raster_space, std::move(members),
        sc.spatial_node_index, nullptr, PictureSettings{true}));
    current_instance = create_prim_instance(current_pic, PictureCompositeKey::from(std::nullopt),
                                            sc.prim_flags, ClipChainId::NONE, interners);
  }

  // Filters wrap the content before the blend does, so the blend works on the filtered result.
  // Only the filter parts of `effects` are moved out here; the blend mode is still read below.
  std::tie(current_pic, current_instance) = wrap_prim_with_filters(
      std::move(current_instance), current_pic, std::move(sc.effects.filters),
      std::move(sc.effects.filter_primitives), std::move(sc.effects.filter_datas), sc.prim_flags,
      sc.requested_raster_space, sc.spatial_node_index, true);

  // A blend needs content under it; first in its parent (or on the root) it is dropped.
  bool blended = false;
  if (sc.effects.mix_blend_mode && parent && !parent->prim_list.is_empty()) {
    const PictureCompositeMode mode{PictureCompositeMode::MixBlend{*sc.effects.mix_blend_mode}};
    PrimitiveList list;
    list.push(std::move(current_instance), geom::LayoutSize{0, 0}, sc.spatial_node_index,
              sc.prim_flags);
    current_pic = prim_store.add_picture(PicturePrimitive::new_image(
        mode, PictureContext3D::out(), std::nullopt, true, sc.prim_flags, sc.requested_raster_space,
        std::move(list), sc.spatial_node_index, nullptr, PictureSettings{true}));
    // Replaces the instance with one for the blend picture, so that the clip set further down
    // lands on the outermost layer and not on the filtered content inside.
    current_instance = create_prim_instance(current_pic, PictureCompositeKey::from(mode),
                                            sc.prim_flags, ClipChainId::NONE, interners);
    blended = true;
  }

  // The stacking context's clip applies once, to the outermost picture.
  current_instance.clip_chain_id = sc.clip_chain_id;

  if (!parent) {
    root_pic_index = current_pic;
  } else if (parent->is_3d()) {
    add_primitive_instance_to_3d_root(
        {std::move(current_instance), sc.spatial_node_index, sc.prim_flags});
  } else {
    // The blend must mix with the parent's own content and not with what lies behind the parent.
    // The added bit makes `is_redundant` fail when the parent is popped, so the parent gets a blit
    // of its own.
    if (blended) parent->isolation_reasons.bits |= BlitReason::ISOLATE;
    parent->prim_list.push(std::move(current_instance), geom::LayoutSize{0, 0},
                           sc.spatial_node_index, sc.prim_flags);
  }
}

// Returns the iterator from which the walk continues. With a level it stands inside the context;
// without one the context was skipped and it stands just past the matching pop.
SceneBuilder::NestedWalk SceneBuilder::build_stacking_context(
    const api::DisplayItem::PushStackingContext& item, const api::DisplayItemRef& ref,
    api::PipelineId pipeline_id, bool apply_pipeline_clip) {
  api::BuiltDisplayListIter sub = ref.sub_iter();
  const std::optional<SpatialNodeIndex> spatial_node_index =
      id_to_index_mapper.get_spatial_node_index(item.spatial_id);
  if (!spatial_node_index) {
    warn_undefined("PushStackingContext", item.spatial_id);
    // The content must be skipped with the context. Otherwise it would be drawn in the parent, and
    // its pop would close the wrong level.
    skip_nested_level(sub);
    return {std::move(sub), std::nullopt};
  }
  // A clip id that names no clip leaves the stacking context unclipped.
  ClipChainId clip_chain_id = ClipChainId::NONE;
  if (item.clip_id && item.clip_id->is_valid()) {
    const NodeIdToIndexMapper::ClipChainEntry* entry =
        id_to_index_mapper.get_clip_chain(*item.clip_id);
    if (!entry) {
      warn_undefined("PushStackingContext", *item.clip_id);
      skip_nested_level(sub);
      return {std::move(sub), std::nullopt};
    }
    clip_chain_id = entry->id;
  }
  // Skips a context without content before a clip isolation check, a picture share or an offset is
  // spent on it.
  if (sub.current_stacking_context_empty()) {
    sub.skip_current_stacking_context();
    return {std::move(sub), std::nullopt};
  }

  // The pixel scale comes from the enclosing context, so one must already be open when the walk
  // starts; without it `current_stacking_context` is fatal.
  push_stacking_context(pipeline_id, read_effects(item, ref), item.transform_style, item.prim_flags,
                        *spatial_node_index, clip_chain_id, item.raster_space, item.backdrop_root,
                        current_stacking_context().snapper.device_pixel_scale);
  reference_frame_mapper.push_offset(geom::LayoutVector{item.origin.x, item.origin.y});
  // A clip on the context turns the pipeline clip off for the items inside, and nested contexts
  // and reference frames pass that on. A nested pipeline starts again with true.
  return {std::move(sub), OpenLevel{OpenLevel::Kind::StackingContext, pipeline_id,
                                    clip_chain_id == ClipChainId::NONE && apply_pipeline_clip}};
}

// ---- spatial items and nested pipelines ----

SceneBuilder::NestedWalk SceneBuilder::build_reference_frame(
    const api::DisplayItem::PushReferenceFrame& item, const api::DisplayItemRef& ref,
    api::PipelineId pipeline_id, bool apply_pipeline_clip) {
  api::BuiltDisplayListIter sub = ref.sub_iter();
  const std::optional<SpatialNodeIndex> parent =
      id_to_index_mapper.get_spatial_node_index(item.parent_spatial_id);
  if (!parent) {
    warn_undefined("PushReferenceFrame", item.parent_spatial_id);
    skip_nested_level(sub);
    return {std::move(sub), std::nullopt};
  }
  // Not snapped here: the spatial tree snaps offsets every frame.
  const geom::LayoutVector origin =
      geom::LayoutVector{item.origin.x, item.origin.y} + current_offset(*parent);
  // `origin` includes the offset of the parent space, which is why `current_offset` can stop at
  // this node.
  const SpatialNodeIndex index = spatial_tree.add_spatial_node(SpatialNode::new_reference_frame(
      *parent, item.transform_style, item.transform, item.kind, origin, pipeline_id));
  id_to_index_mapper.map_spatial_node(item.id, index);

  // `current_offset` reads just the innermost scope, so a new one keeps the offsets above the
  // frame, already in its origin, from being added again to the items inside.
  reference_frame_mapper.push_scope();
  return {std::move(sub),
          OpenLevel{OpenLevel::Kind::ReferenceFrame, pipeline_id, apply_pipeline_clip}};
}

void SceneBuilder::build_scroll_frame(const api::DisplayItem::ScrollFrame& item,
                                      const api::DisplayItemRef& ref, api::PipelineId pipeline_id) {
  const std::optional<SpatialNodeIndex> parent =
      id_to_index_mapper.get_spatial_node_index(item.parent_space_and_clip.spatial_id);
  if (!parent) {
    warn_undefined("ScrollFrame", item.parent_space_and_clip.spatial_id);
    return;
  }
  const geom::LayoutVector offset = current_offset(*parent);
  ClipRegion region = clip_region_at(item.clip_rect, item.image_mask, ref, offset);
  // The clip belongs to the parent space, so it stays put while the content scrolls. On failure no
  // spatial node is made and `scroll_frame_id` stays undefined, which means that later items
  // naming it are skipped too.
  if (!add_clip_node(item.clip_id, item.parent_space_and_clip, std::move(region), "ScrollFrame"))
    return;

  // The frame rectangle is not snapped; its clip is.
  const SpatialNodeIndex index = spatial_tree.add_spatial_node(SpatialNode::new_scroll_frame(
      pipeline_id, *parent, item.external_id, item.clip_rect.translate(offset),
      item.content_rect.size, item.scroll_sensitivity, ScrollFrameKind::Explicit,
      item.external_scroll_offset));
  id_to_index_mapper.map_spatial_node(item.scroll_frame_id, index);
}

void SceneBuilder::build_sticky_frame(const api::DisplayItem::StickyFrame& item) {
  const std::optional<SpatialNodeIndex> parent =
      id_to_index_mapper.get_spatial_node_index(item.parent_spatial_id);
  if (!parent) {
    warn_undefined("StickyFrame", item.parent_spatial_id);
    return;
  }
  const geom::LayoutVector offset = current_offset(*parent);
  StickyFrameData data{
      geom::LayoutRect{item.bounds.origin + offset, item.bounds.size},
      item.margins,
      item.vertical_offset_bounds,
      item.horizontal_offset_bounds,
      item.previously_applied_offset,
      geom::LayoutVector{0, 0},
  };
  // A sticky node is neither a scroll frame nor a reference frame, so `current_offset` walks
  // through it and adds nothing for it.
  const SpatialNodeIndex index = spatial_tree.add_spatial_node(
      SpatialNode::new_sticky_frame(*parent, std::move(data), item.id.pipeline_id()));
  id_to_index_mapper.map_spatial_node(item.id, index);
}

std::optional<SceneBuilder::NestedWalk> SceneBuilder::build_nested_pipeline(
    const api::DisplayItem::NestedPipeline& item, api::PipelineId pipeline_id) {
  const std::optional<SpatialNodeIndex> parent =
      id_to_index_mapper.get_spatial_node_index(item.space_and_clip.spatial_id);
  if (!parent) {
    warn_undefined("NestedPipeline", item.space_and_clip.spatial_id);
    return std::nullopt;
  }
  // A pipeline that is not in the scene adds nothing, whatever the item's ignore flag says.
  auto found = scene.pipelines.find(item.pipeline_id);
  if (found == scene.pipelines.end()) return std::nullopt;
  // Refers into the scene, and the walk later iterates over this entry's list, so
  // `scene.pipelines` must not change until the walk is done.
  const ScenePipelineEntry& nested = found->second;
  // Catches direct and indirect nesting, which would otherwise never end. If P holds Q and the
  // list of Q names P again, P is still in `pipeline_path` and the inner item is dropped.
  if (item.pipeline_id == pipeline_id || pipeline_path.contains(item.pipeline_id)) {
    VX_WARN(kTarget, "NestedPipeline names {}, which contains this item; the item is skipped",
            debug_string(item.pipeline_id));
    return std::nullopt;
  }
  ClipChainId parent_chain = ClipChainId::NONE;
  if (item.space_and_clip.clip_id.is_valid()) {
    const NodeIdToIndexMapper::ClipChainEntry* entry =
        id_to_index_mapper.get_clip_chain(item.space_and_clip.clip_id);
    if (!entry) {
      warn_undefined("NestedPipeline", item.space_and_clip.clip_id);
      return std::nullopt;
    }
    parent_chain = entry->id;
  }
  const geom::LayoutVector offset = current_offset(*parent);
  FlattenedStackingContext& sc = current_stacking_context();
  sc.snapper.set_target_spatial_node(*parent, spatial_tree);

  const ClipItemKey clip_key{
      ClipItemKeyKind::rectangle(sc.snapper.snap_rect(item.clip_rect.translate(offset)),
                                 api::ClipMode::Clip),
      *parent};
  const ClipDataHandle clip_handle =
      interners.clip.intern(clip_key, [&] { return clip_local_data(*parent, true); });
  const ClipChainId root_clip = clip_store.add_clip_chain_link(clip_handle, *parent, parent_chain);
  // The count of 1 covers the clip rectangle alone, so a ClipChain item that lists this root clip
  // copies that link and not the parent's.
  id_to_index_mapper.add_clip_chain(api::ClipId::root(item.pipeline_id), root_clip, 1);
  // Paired with the pop in `close_level`, as are the scope, depth and path changes below. The
  // early returns therefore come before this point; one added after it would leave these stacks
  // unbalanced.
  nested_pipeline_clip_chains.push_back(root_clip);

  const geom::LayoutRect bounds = sc.snapper.snap_rect(item.bounds.translate(offset));
  // Snapped as a rectangle at the origin, still against the parent node, and just the size is
  // kept.
  const geom::LayoutSize content_size =
      sc.snapper.snap_rect(geom::LayoutRect{{0, 0}, nested.content_size}).size;

  // This frame carries the position, which lets the scroll frame below start at zero. Bounds at
  // (50, 20) of size 300 by 200 give a frame origin of (50, 20) and a scroll rectangle at (0, 0)
  // of 300 by 200.
  const SpatialNodeIndex reference_frame =
      spatial_tree.add_spatial_node(SpatialNode::new_reference_frame(
          *parent, api::TransformStyle::Flat,
          api::PropertyBinding<geom::LayoutTransform>::plain(geom::LayoutTransform::identity()),
          api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}},
          geom::LayoutVector{bounds.origin.x, bounds.origin.y}, item.pipeline_id));
  // Both root ids have to be mapped before the nested list is walked, because its items name their
  // spaces through them.
  id_to_index_mapper.map_spatial_node(api::SpatialId::root_reference_frame(item.pipeline_id),
                                      reference_frame);
  const SpatialNodeIndex scroll_frame = spatial_tree.add_spatial_node(SpatialNode::new_scroll_frame(
      item.pipeline_id, reference_frame, api::ExternalScrollId{0, item.pipeline_id},
      geom::LayoutRect{{0, 0}, bounds.size}, content_size,
      api::ScrollSensitivity::ScriptAndInputEvents, ScrollFrameKind::PipelineRoot,
      geom::LayoutVector{0, 0}));
  id_to_index_mapper.map_spatial_node(api::SpatialId::root_scroll_node(item.pipeline_id),
                                      scroll_frame);

  reference_frame_mapper.push_scope();
  // Counted before the walk enters the list, so the pipeline's contexts see a depth that includes
  // it: 1 for a pipeline placed directly in the root one.
  ++nested_pipeline_depth;
  pipeline_path.insert(item.pipeline_id);
  return NestedWalk{nested.display_list.iter(),
                    OpenLevel{OpenLevel::Kind::NestedPipeline, item.pipeline_id, true}};
}

}  // namespace vexil
