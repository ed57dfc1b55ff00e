#include "vexil/src/scene_building.h"

#include <cmath>
#include <variant>

#include "base/debug_form.h"
#include "base/log.h"
#include "bytewise/src/lib.h"

namespace vexil {

namespace {

constexpr const char* kTarget = "vexil::scene_building";

constexpr uint8_t kTagPushReferenceFrame = 19;
constexpr uint8_t kTagPushStackingContext = 20;
constexpr uint8_t kTagPopReferenceFrame = 25;
constexpr uint8_t kTagPopStackingContext = 26;

bool is_closing_tag(uint8_t tag) {
  return tag == kTagPopReferenceFrame || tag == kTagPopStackingContext;
}

// Consumes the items of the level that `traversal` is inside, nested levels of either kind
// included, up to and including the item that closes it (or to the end of the list).
void skip_nested_level(api::BuiltDisplayListIter& traversal) {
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

ClipLocalData clip_local_data(SpatialNodeIndex spatial_node_index, bool plain_rectangle) {
  return {spatial_node_index.value,
          plain_rectangle ? ClipLocalData::kRectangle : ClipLocalData::kComplex};
}

}  // namespace

// ---- ReferenceFrameMapper ----

void ReferenceFrameMapper::pop_scope() {
  if (frames.empty()) fatal("bug: popping a reference-frame scope with none open");
  frames.pop_back();
}

void ReferenceFrameMapper::push_offset(const geom::LayoutVector& offset) {
  const geom::LayoutVector base = current_offset();
  frames.back().push_back(base + offset);
}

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

void SceneBuilder::build_items(api::BuiltDisplayListIter& traversal, api::PipelineId pipeline_id,
                               bool apply_pipeline_clip) {
  for (;;) {
    std::optional<api::BuiltDisplayListIter> subtraversal;
    {
      std::optional<api::DisplayItemRef> item = traversal.next();
      if (!item) return;
      if (is_closing_tag(item->item().tag())) return;
      subtraversal = build_item(*item, pipeline_id, apply_pipeline_clip);
    }
    if (subtraversal) {
      subtraversal->merge_debug_stats_from(traversal);
      traversal = std::move(*subtraversal);
    }
  }
}

std::optional<api::BuiltDisplayListIter> SceneBuilder::build_item(const api::DisplayItemRef& ref,
                                                                  api::PipelineId pipeline_id,
                                                                  bool apply_pipeline_clip) {
  (void)pipeline_id;
  const api::DisplayItem& item = ref.item();
  using DI = api::DisplayItem;
  return std::visit(
      [&](const auto& v) -> std::optional<api::BuiltDisplayListIter> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DI::Rectangle>) {
          build_rectangle(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::ClearRect>) {
          build_clear_rect(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::HitTestArea>) {
          build_hit_test_area(v, apply_pipeline_clip);
        } else if constexpr (std::is_same_v<T, DI::Clip>) {
          build_clip(v, ref);
        } else if constexpr (std::is_same_v<T, DI::ClipChain>) {
          build_clip_chain_item(v, ref);
        } else if constexpr (std::is_same_v<T, DI::SetGradientStops> ||
                             std::is_same_v<T, DI::SetFilterOps> ||
                             std::is_same_v<T, DI::SetFilterData> ||
                             std::is_same_v<T, DI::SetFilterPrimitives>) {
          // State items reach the next item through the iterator.
        } else if constexpr (std::is_same_v<T, DI::PopReferenceFrame> ||
                             std::is_same_v<T, DI::PopStackingContext>) {
          fatal("Should have returned in parent method.");
        } else if constexpr (std::is_same_v<T, DI::PushReferenceFrame> ||
                             std::is_same_v<T, DI::PushStackingContext>) {
          // A level that cannot be built is consumed whole, so that its closing item does not
          // end the enclosing level.
          bool defined = true;
          if constexpr (std::is_same_v<T, DI::PushReferenceFrame>) {
            if (!id_to_index_mapper.get_spatial_node_index(v.parent_spatial_id)) {
              warn_undefined(item.kind_name(), v.parent_spatial_id);
              defined = false;
            }
          } else {
            if (!id_to_index_mapper.get_spatial_node_index(v.spatial_id)) {
              warn_undefined(item.kind_name(), v.spatial_id);
              defined = false;
            } else if (v.clip_id && !id_to_index_mapper.get_clip_chain(*v.clip_id)) {
              warn_undefined(item.kind_name(), *v.clip_id);
              defined = false;
            }
          }
          if (defined) {
            VX_WARN(kTarget, "{} items are not built yet; the item and its content are skipped",
                    item.kind_name());
          }
          api::BuiltDisplayListIter sub = ref.sub_iter();
          skip_nested_level(sub);
          return sub;
        } else {
          VX_WARN(kTarget, "{} items are not built yet; the item is skipped", item.kind_name());
        }
        return std::nullopt;
      },
      item.value);
}

// ---- common properties ----

FlattenedStackingContext& SceneBuilder::current_stacking_context() {
  if (stacking_context_stack.empty()) fatal("bug: no stacking context is open");
  return stacking_context_stack.back();
}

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
  sc.snapper.set_target_spatial_node(*spatial_node_index, spatial_tree);

  const geom::LayoutRect clip_rect = common.clip_rect.translate(offset);
  const geom::LayoutRect snapped_clip_rect = sc.snapper.snap_rect(clip_rect);
  const geom::LayoutRect unsnapped_rect = bounds ? bounds->translate(offset) : clip_rect;
  const geom::LayoutRect rect = bounds ? sc.snapper.snap_rect(unsnapped_rect) : snapped_clip_rect;

  return CommonProperties{
      PrimitiveItemInfo{common.hit_test_tag, rect, snapped_clip_rect, common.flags},
      unsnapped_rect,
      *spatial_node_index,
      clip_chain_id,
  };
}

geom::LayoutRect SceneBuilder::snap_rect(const geom::LayoutRect& rect,
                                         SpatialNodeIndex spatial_node_index) {
  FlattenedStackingContext& sc = current_stacking_context();
  sc.snapper.set_target_spatial_node(spatial_node_index, spatial_tree);
  return sc.snapper.snap_rect(rect);
}

geom::LayoutVector SceneBuilder::current_offset(SpatialNodeIndex spatial_node_index) {
  const geom::LayoutVector rf_offset = reference_frame_mapper.current_offset();
  if (scroll_offset_cache.spatial_node != spatial_node_index.value) {
    geom::LayoutVector scroll_offset;
    std::optional<SpatialNodeIndex> current = spatial_node_index;
    while (current) {
      const SpatialNode& node = spatial_tree.node(*current);
      if (const ScrollFrameData* scroll = node.as_scroll_frame()) {
        scroll_offset = scroll_offset + scroll->external_scroll_offset;
      } else if (node.as_reference_frame()) {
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
  if (!info.tag) return;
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
  ClipChainId chain = parent == ClipChainId::INVALID ? ClipChainId::NONE : parent;
  for (const ClipItemKey& key : clip_items) {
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
  id_to_index_mapper.add_clip_chain(new_id, last, count);
  return true;
}

void SceneBuilder::build_clip(const api::DisplayItem::Clip& item, const api::DisplayItemRef& ref) {
  const std::optional<SpatialNodeIndex> spatial_node_index =
      id_to_index_mapper.get_spatial_node_index(item.parent_space_and_clip.spatial_id);
  if (!spatial_node_index) {
    warn_undefined("Clip", item.parent_space_and_clip.spatial_id);
    return;
  }
  const geom::LayoutVector offset = current_offset(*spatial_node_index);
  ClipRegion region{item.clip_rect.translate(offset), item.image_mask, {}};
  if (region.image_mask) region.image_mask->rect = region.image_mask->rect.translate(offset);
  bytewise::AuxArrayReader<api::ComplexClipRegion> regions(ref.complex_clip());
  region.complex_clips.reserve(regions.remaining());
  while (std::optional<api::ComplexClipRegion> complex = regions.next()) {
    complex->rect = complex->rect.translate(offset);
    region.complex_clips.push_back(*complex);
  }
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

  for (const NodeIdToIndexMapper::ClipChainEntry& entry : entries) {
    ClipChainId source = entry.id;
    for (size_t i = 0; i < entry.count; ++i) {
      const ClipChainLink link = clip_store.get_chain_link(source);
      head = clip_store.add_clip_chain_link(link.handle, link.spatial_node_index, head);
      source = link.parent_clip_chain_id;
    }
  }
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
  add_primitive_to_hit_testing_list(props->info, props->spatial_node_index, props->clip_chain_id);
}

}  // namespace vexil
