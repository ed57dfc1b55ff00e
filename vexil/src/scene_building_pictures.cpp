// The pictures that scene building wraps around content: picture-cache slices of the root
// stacking context, filter pictures of stacking contexts, and the pictures of backdrop filters.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "bytewise/src/codec.h"
#include "vexil/src/scene_building.h"

namespace vexil {

namespace {

constexpr const char* kTarget = "vexil::scene_building";

constexpr api::PrimitiveFlags kDefaultPrimFlags{};

// More slices than this and the whole list is cached as one.
constexpr size_t kMaxPictureCacheSlices = 8;

// Clip-chain markers as the bracket of a clipped run of primitives.
PrimitiveInstance clip_chain_marker(PrimitiveKind kind, ClipChainId clip_chain_id) {
  // A marker draws nothing itself: it sits at the origin under the largest clip rectangle, and its
  // clip chain id is the payload that cutting reads back from a push marker.
  return PrimitiveInstance{std::move(kind), geom::LayoutPoint{0, 0}, kMaxLocalClipRect,
                           PrimitiveVisibilityIndex::none(), clip_chain_id};
}

// Calls `f` with every link of the chain, from `id` towards its root, until `f` returns true;
// returns whether it did. NONE and INVALID end the walk, as any id that names no link does.
template <typename F>
bool any_chain_link(const ClipStore& clip_store, ClipChainId id, F&& f) {
  while (id.value < clip_store.chain_links.size()) {
    const ClipChainLink& link = clip_store.get_chain_link(id);
    if (f(link)) return true;
    id = link.parent_clip_chain_id;
  }
  return false;
}

// The outermost explicit scroll frame above the node (the node itself included), or the root
// reference frame. The root scroll frames of pipelines do not count.
SpatialNodeIndex get_scroll_root(SpatialNodeIndex spatial_node_index,
                                 const ClipScrollTree& spatial_tree) {
  // The walk never stops at the first match. Every explicit scroll frame overwrites the result, so
  // the one nearest the root wins: for root > A > B > node with A and B both explicit, it stores
  // B, then A, and returns A.
  SpatialNodeIndex scroll_root = kRootSpatialNodeIndex;
  SpatialNodeIndex current = spatial_node_index;
  while (current != kRootSpatialNodeIndex) {
    const SpatialNode& node = spatial_tree.node(current);
    if (const ScrollFrameData* scroll = node.as_scroll_frame();
        scroll && scroll->frame_kind == ScrollFrameKind::Explicit)
      scroll_root = current;
    // Only the root reference frame may lack a parent, and the loop ends there; any other node
    // without one would leave the walk nowhere to go.
    if (!node.parent) fatal("unable to find parent node");
    current = *node.parent;
  }
  return scroll_root;
}

// One picture-cache slice while the root list is cut.
struct PictureCacheSlice {
  // Bracketed by clip-chain markers, so that every slice is balanced on its own.
  PrimitiveList prim_list;
  // Plain rectangle clips of every primitive so far; absent until the first primitive.
  std::optional<std::vector<ClipDataHandle>> shared_clips;
  // Absent when the cluster that opened the slice carries no scroll root, as after the collapse to
  // a single slice; the slice is then cached in the root reference frame.
  std::optional<SpatialNodeIndex> cache_scroll_root;
};

// Radii beyond this are drawn at it; a NaN radius too.
float clamp_blur_radius(float radius) {
  // The NaN test has to come first, because std::min with a NaN as its first argument returns that
  // NaN. A radius of 500 becomes 300 and a radius of 12 stays 12.
  return std::isnan(radius) ? api::kMaxFilterBlurRadius
                            : std::min(radius, api::kMaxFilterBlurRadius);
}

}  // namespace

// ---- reading filters ----

std::vector<api::FilterData> filter_datas_for_compositing(const api::DisplayItemRef& item) {
  std::vector<api::FilterData> datas;
  datas.reserve(item.filter_datas().size());
  // The order must be kept, since component-transfer filters are matched to these records by
  // position and not by an id.
  for (const api::FilterDataRanges& data : item.filter_datas()) datas.push_back(data.decode());
  return datas;
}

StackingContextEffects read_filter_effects(const api::DisplayItemRef& item) {
  StackingContextEffects effects;
  bytewise::AuxArrayReader<api::FilterOp> ops(item.filters());
  effects.filters.reserve(ops.remaining());
  while (std::optional<api::FilterOp> op = ops.next()) effects.filters.push_back(Filter::from(*op));
  effects.filter_datas = filter_datas_for_compositing(item);
  effects.filter_primitives =
      bytewise::AuxArrayReader<api::FilterPrimitive>(item.filter_primitives()).collect();
  if (!effects.filters.empty() && !effects.filter_primitives.empty()) {
    VX_WARN(kTarget,
            "Filter ops and filter primitives are not allowed on the same stacking context.");
    // The filter data stays even though the primitives go: component-transfer filters among the
    // kept filters still take their records from it.
    effects.filter_primitives.clear();
  }
  return effects;
}

// ---- picture-cache slices ----

size_t FlattenedStackingContext::init_picture_caching(const ClipScrollTree& spatial_tree,
                                                      const ClipStore& clip_store,
                                                      const Interner<ClipIntern>& clip_interner,
                                                      bool quality_settings) {
  // The early return also guards the front() and back() calls on the cluster list further down.
  if (prim_list.is_empty()) return 0;

  // A primitive positioned outside the scroll frames whose clip moves with one of them.
  auto clipped_by_scrolled_clip = [&](const PrimitiveInstance& instance) {
    // True when at least one link of the instance's chain belongs to a spatial node below an
    // explicit scroll frame.
    return any_chain_link(clip_store, instance.clip_chain_id, [&](const ClipChainLink& link) {
      const SpatialNodeIndex clip_node{clip_interner[link.handle].spatial_node_index};
      return get_scroll_root(clip_node, spatial_tree) != kRootSpatialNodeIndex;
    });
  };

  struct SliceStart {
    size_t cluster_index;
    SpatialNodeIndex scroll_root;
  };
  // Example with cluster scroll roots root, root, A, A, root, B, no scroll bars and no scrolled
  // clips: with the quality flag, slices start at clusters 0, 2, 4 and 5. Without it the fixed
  // cluster 4 stays in A's slice, so they start at 0, 2 and 5.
  std::vector<SliceStart> slices;
  for (size_t i = 0; i < prim_list.clusters.size(); ++i) {
    const PrimitiveCluster& cluster = prim_list.clusters[i];
    const SpatialNodeIndex scroll_root = get_scroll_root(cluster.spatial_node_index, spatial_tree);
    bool starts_slice = false;
    // The first cluster always starts a slice, which is what makes slices.back() valid for every
    // later cluster. A scroll-bar cluster starts one whatever its scroll root is.
    if ((cluster.flags & PrimitiveCluster::SCROLL_BAR_GROUP) != 0 || slices.empty()) {
      starts_slice = true;
    } else {
      const SpatialNodeIndex last = slices.back().scroll_root;
      // Fixed content goes on joining a fixed slice; only the first scrolled cluster ends it.
      if (last == kRootSpatialNodeIndex) {
        starts_slice = scroll_root != kRootSpatialNodeIndex;
      } else if (scroll_root != kRootSpatialNodeIndex) {
        starts_slice = scroll_root != last;
      } else {
        // Fixed content after scrolled content gets a slice of its own unless a clip of it
        // scrolls, or the quality flag asks for fewer slices.
        starts_slice = quality_settings &&
                       std::none_of(cluster.prim_instances.begin(), cluster.prim_instances.end(),
                                    clipped_by_scrolled_clip);
      }
    }
    if (starts_slice) slices.push_back({i, scroll_root});
  }

  size_t slice_count = slices.size();
  // The starts are collected before any cluster is marked, so that going over the limit leaves no
  // partial marks behind. Eight starts are all marked; with nine, only the first cluster is
  // marked, without a scroll root, and the count returned is 1.
  if (slice_count > kMaxPictureCacheSlices) {
    PrimitiveCluster& first = prim_list.clusters.front();
    first.flags |= PrimitiveCluster::SLICE_BREAK_BEFORE;
    first.slice_scroll_root = std::nullopt;
    slice_count = 1;
  } else {
    for (const SliceStart& start : slices) {
      PrimitiveCluster& cluster = prim_list.clusters[start.cluster_index];
      cluster.flags |= PrimitiveCluster::SLICE_BREAK_BEFORE;
      cluster.slice_scroll_root = start.scroll_root;
    }
  }
  // Content that later follows this cluster in the root list therefore opens a new slice when the
  // list is cut, even if its own first cluster carries no mark.
  prim_list.clusters.back().flags |= PrimitiveCluster::SLICE_BREAK_AFTER;
  return slice_count;
}

// Works in two passes. The first deals the root's clusters out to slices, replaying the clip-chain
// markers so that each slice is balanced and narrowing the rectangle clips its primitives share.
// The second turns each slice into a tile-cache picture, clips that picture's instance by the
// shared clips and puts the instance in the root list.
void SceneBuilder::cut_root_into_picture_cache_slices(FlattenedStackingContext& root) {
  // The list is taken out first because the second pass refills root.prim_list with the tile-cache
  // instances.
  PrimitiveList root_list = std::exchange(root.prim_list, PrimitiveList{});
  if (!root_list.is_empty())
    root_list.clusters.front().flags |= PrimitiveCluster::SLICE_BREAK_BEFORE;

  std::vector<PictureCacheSlice> slices;
  // The clip chains pushed by the markers met so far and not yet popped, outermost first.
  std::vector<std::pair<SpatialNodeIndex, ClipChainId>> clip_chain_stack;
  std::vector<ClipDataHandle> prim_clips;
  ClipChainId last_prim_clip_chain = ClipChainId::NONE;
  // Starts true so that the first primitive gathers its clips even when its chain is NONE, which
  // equals the initial last_prim_clip_chain and would look unchanged.
  bool update_shared_clips = true;
  bool create_slice = true;

  // Adds one pop marker for each bracket still open at the end of the slice. The stack itself is
  // left alone, because the next slice opens the same brackets again with push markers.
  auto close_slice = [&] {
    if (slices.empty()) return;
    PrimitiveList& list = slices.back().prim_list;
    for (const auto& [spatial_node_index, clip_chain_id] : clip_chain_stack)
      list.push(clip_chain_marker(PrimitiveKind{PrimitiveKind::PopClipChain{}}, clip_chain_id),
                geom::LayoutSize{0, 0}, spatial_node_index, kDefaultPrimFlags);
  };
  // The plain rectangle clips of a chain, from its first link towards its root.
  auto add_plain_clips = [&](ClipChainId id) {
    any_chain_link(clip_store, id, [&](const ClipChainLink& link) {
      if (interners.clip[link.handle].clip_node_kind == ClipLocalData::kRectangle)
        prim_clips.push_back(link.handle);
      // Returning false keeps the walk going to the end of the chain, so that every rectangle clip
      // is seen.
      return false;
    });
  };

  for (PrimitiveCluster& cluster : root_list.clusters) {
    // A cluster that holds a clear breaks the list both here and after itself, so it gets a slice
    // of its own whatever the caching marks say.
    if (create_slice || (cluster.flags & (PrimitiveCluster::SLICE_BREAK_BEFORE |
                                          PrimitiveCluster::HOLDS_CLEAR)) != 0) {
      close_slice();
      PictureCacheSlice slice{PrimitiveList{}, std::nullopt, cluster.slice_scroll_root};
      for (const auto& [spatial_node_index, clip_chain_id] : clip_chain_stack)
        slice.prim_list.push(
            clip_chain_marker(PrimitiveKind{PrimitiveKind::PushClipChain{}}, clip_chain_id),
            geom::LayoutSize{0, 0}, spatial_node_index, kDefaultPrimFlags);
      slices.push_back(std::move(slice));
    }

    for (const PrimitiveInstance& instance : cluster.prim_instances) {
      switch (instance.kind.tag()) {
        case PrimitiveKind::Tag::PopClipChain:
          if (clip_chain_stack.empty())
            fatal("bug: a PopClipChain marker without a matching PushClipChain");
          // The innermost open bracket is the one removed. The chain in force has changed, so the
          // next primitive must gather its clips again even if its own chain id is the same as
          // before.
          clip_chain_stack.pop_back();
          update_shared_clips = true;
          // Skips only the clip gathering. The marker still reaches the slice, because its whole
          // cluster is moved there after the loop.
          continue;
        case PrimitiveKind::Tag::PushClipChain:
          // The marker's spatial node is that of its cluster; it is kept with the chain because a
          // repeated marker has to be pushed into the next slice under the same node.
          clip_chain_stack.emplace_back(cluster.spatial_node_index, instance.clip_chain_id);
          update_shared_clips = true;
          continue;
        default: break;
      }
      // Clips are gathered again only when the chain in force changed.
      update_shared_clips = update_shared_clips || instance.clip_chain_id != last_prim_clip_chain;
      last_prim_clip_chain = instance.clip_chain_id;
      if (update_shared_clips) {
        prim_clips.clear();
        for (const auto& entry : clip_chain_stack) add_plain_clips(entry.second);
        add_plain_clips(instance.clip_chain_id);
      }
      PictureCacheSlice& slice = slices.back();
      // The first real primitive of a slice seeds the set. prim_clips outlives slice boundaries,
      // so the seed is right even when the chain in force did not change and nothing was gathered
      // for this primitive.
      if (!slice.shared_clips) {
        slice.shared_clips = prim_clips;
      } else if (update_shared_clips) {
        // Keeps the intersection, compared by uid. A first primitive with clips A and B followed
        // by one with B and C leaves B; a later one with A and B cannot bring A back. Running this
        // only after a change is enough, since the same clips would remove nothing more.
        std::erase_if(*slice.shared_clips, [&](const ClipDataHandle& shared) {
          return std::none_of(prim_clips.begin(), prim_clips.end(),
                              [&](const ClipDataHandle& h) { return h.uid == shared.uid; });
        });
      }
      update_shared_clips = false;
    }

    // Decides about the next cluster, and reads the flags before the cluster is moved away below.
    create_slice = (cluster.flags &
                    (PrimitiveCluster::SLICE_BREAK_AFTER | PrimitiveCluster::HOLDS_CLEAR)) != 0;
    slices.back().prim_list.clusters.push_back(std::move(cluster));
  }
  close_slice();

  // All slices intern this same key and so share one interned entry; what tells their instances
  // apart is the picture index.
  const PictureKey key{PrimKeyCommonData{kDefaultPrimFlags, geom::LayoutSize{0, 0}},
                       Picture{PictureCompositeKey{}}};
  for (size_t i = 0; i < slices.size(); ++i) {
    PictureCacheSlice& slice = slices[i];
    // Only the first slice, which comes before the others in the root list, receives the
    // configured background color.
    const std::optional<api::ColorF> background_color =
        i == 0 ? config.background_color : std::nullopt;
    const SpatialNodeIndex scroll_root = slice.cache_scroll_root.value_or(kRootSpatialNodeIndex);
    picture_cache_spatial_nodes.insert(scroll_root);

    const PictureDataHandle handle =
        interners.picture.intern(key, [&] { return prim_local_data(key.common); });

    // A slice that held nothing but markers has no clip set; it counts as having no shared clips.
    std::vector<ClipDataHandle> shared_clips =
        std::move(slice.shared_clips).value_or(std::vector<ClipDataHandle>{});
    ClipChainId shared_clip_chain = ClipChainId::NONE;
    for (const ClipDataHandle& clip : shared_clips) {
      const SpatialNodeIndex clip_node{interners.clip[clip].spatial_node_index};
      picture_cache_spatial_nodes.insert(clip_node);
      // Each link takes the previous one as its parent. For clips A and B, A is linked over NONE
      // and B over A, and the chain id is then B's; without clips it stays NONE.
      shared_clip_chain = clip_store.add_clip_chain_link(clip, clip_node, shared_clip_chain);
    }

    // The clip handles are moved into the tile cache here, so the loop that builds the chain from
    // them has to run first.
    auto tile_cache = std::make_unique<TileCacheInstance>(TileCacheInstance::new_(
        i, scroll_root, background_color, std::move(shared_clips), shared_clip_chain));
    const PictureIndex pic_index = prim_store.add_picture(PicturePrimitive::new_image(
        PictureCompositeMode{PictureCompositeMode::TileCache{}}, PictureContext3D::out(),
        std::nullopt, true, kDefaultPrimFlags, api::RasterSpace::screen(),
        std::move(slice.prim_list), scroll_root, std::move(tile_cache), PictureSettings{true}));
    tile_cache_pictures.push_back(pic_index);

    PrimitiveInstance instance{
        PrimitiveKind{PrimitiveKind::Picture{handle, pic_index, SegmentSetIndex::INVALID()}},
        geom::LayoutPoint{0, 0}, kMaxLocalClipRect, PrimitiveVisibilityIndex::none(),
        shared_clip_chain};
    root.prim_list.push(std::move(instance), geom::LayoutSize{0, 0}, scroll_root,
                        kDefaultPrimFlags);
  }
}

// ---- filters ----

std::pair<PictureIndex, PrimitiveInstance> SceneBuilder::wrap_prim_with_filters(
    PrimitiveInstance instance, PictureIndex pic_index, std::vector<Filter> filters,
    std::vector<api::FilterPrimitive> filter_primitives, std::vector<api::FilterData> filter_datas,
    api::PrimitiveFlags flags, api::RasterSpace requested_raster_space,
    SpatialNodeIndex spatial_node_index, bool inflate_if_required) {
  PictureIndex current_pic = pic_index;
  PrimitiveInstance current_instance = std::move(instance);

  // One wrapping step: the current instance moves into a list of its own, a new picture takes that
  // list, and an instance of the new picture becomes current. The new instance has no clip chain;
  // a caller that needs one sets it on the result.
  auto wrap = [&](PictureCompositeMode mode) {
    // The key is made before the mode is moved into the picture.
    const PictureCompositeKey key = PictureCompositeKey::from(mode);
    PrimitiveList list;
    list.push(std::move(current_instance), geom::LayoutSize{0, 0}, spatial_node_index, flags);
    current_pic = prim_store.add_picture(PicturePrimitive::new_image(
        std::move(mode), PictureContext3D::out(), std::nullopt, true, flags, requested_raster_space,
        std::move(list), spatial_node_index, nullptr, PictureSettings{inflate_if_required}));
    current_instance = create_prim_instance(current_pic, key, flags, ClipChainId::NONE, interners);
    prim_store.optimize_picture_if_possible(current_pic);
  };

  // Items never carry both (reading keeps the filters); a caller that passes both gets the same.
  if (!filters.empty()) filter_primitives.clear();

  // Advances only at component-transfer filters. For transfer, blur, transfer, the first transfer
  // takes record 0 and the second takes record 1.
  size_t next_filter_data = 0;
  for (Filter& filter : filters) {
    if (auto* blur = std::get_if<Filter::Blur>(&filter.value)) {
      blur->radius = clamp_blur_radius(blur->radius);
    } else if (auto* shadows = std::get_if<Filter::DropShadows>(&filter.value)) {
      for (api::Shadow& shadow : shadows->shadows)
        shadow.blur_radius = clamp_blur_radius(shadow.blur_radius);
    } else if (std::holds_alternative<Filter::ComponentTransfer>(filter.value)) {
      if (next_filter_data >= filter_datas.size()) {
        VX_WARN(kTarget,
                "a component-transfer filter has no filter-data record left; it is skipped");
        continue;
      }
      const api::FilterData data = filter_datas[next_filter_data++].sanitize();
      // The record is already consumed at this point, so skipping an identity filter does not
      // shift the records of the filters after it.
      if (data.is_identity()) continue;
      const SFilterDataKey data_key{SFilterData::from(data)};
      // Interning lets filters with equal function data share one handle.
      const FilterDataHandle handle =
          interners.filter_data.intern(data_key, [] { return NoLocalData{}; });
      wrap(PictureCompositeMode{PictureCompositeMode::ComponentTransferFilter{handle}});
      continue;
    }
    wrap(PictureCompositeMode{PictureCompositeMode::Filter{std::move(filter)}});
  }

  if (!filter_primitives.empty()) {
    // The filter graph gets every record, in order, and not just the next unused one as in the
    // loop above.
    std::vector<SFilterData> datas;
    datas.reserve(filter_datas.size());
    for (const api::FilterData& data : filter_datas)
      datas.push_back(SFilterData::from(data.sanitize()));
    api::sanitize_filter_primitives(filter_primitives);
    wrap(PictureCompositeMode{
        PictureCompositeMode::SvgFilter{std::move(filter_primitives), std::move(datas)}});
  }

  return {current_pic, std::move(current_instance)};
}

// ---- backdrop filters ----

void SceneBuilder::build_backdrop_filter(const api::DisplayItem::BackdropFilter& item,
                                         const api::DisplayItemRef& ref, bool apply_pipeline_clip) {
  std::optional<CommonProperties> props =
      process_common_properties(item.common, std::nullopt, apply_pipeline_clip, "BackdropFilter");
  if (!props) return;
  const PrimitiveItemInfo& info = props->info;
  StackingContextEffects effects = read_filter_effects(ref);

  // Everything drawn so far up to the backdrop root becomes one picture, each entry's content
  // cut into a picture that joins the entry below it.
  std::optional<size_t> backdrop_root;
  // The picture last cut and not yet placed. Example: a backdrop root holds three primitives and a
  // context above it holds two. The two become a picture that is pushed into the root's list, and
  // those four instances then become the backdrop picture.
  std::optional<std::pair<PictureIndex, PrimitiveInstance>> cut;
  SpatialNodeIndex cut_spatial_node;
  api::PrimitiveFlags cut_flags;
  for (size_t i = stacking_context_stack.size(); i-- > 0;) {
    FlattenedStackingContext& sc = stacking_context_stack[i];
    if (cut)
      sc.prim_list.push(std::move(cut->second), geom::LayoutSize{0, 0}, cut_spatial_node,
                        cut_flags);
    // Cutting leaves the entry's list empty, so what the context draws later lands after the
    // backdrop. An entry without primitives yields nothing, and the entry below it then receives
    // no picture.
    cut = sc.cut_item_sequence(prim_store, interners, std::nullopt, PictureContext3D::out());
    cut_spatial_node = sc.spatial_node_index;
    cut_flags = sc.prim_flags;
    if (sc.backdrop_root) {
      backdrop_root = i;
      break;
    }
  }
  if (!backdrop_root) fatal("no backdrop root found");
  // Nothing behind the item: nothing to filter.
  if (!cut) return;

  const PictureIndex backdrop_pic = cut->first;
  // The picture was cut without a composite mode. The blit request gives it a surface of its own,
  // which the Backdrop primitive reads.
  prim_store.picture(backdrop_pic).composite_mode_request =
      PictureCompositeMode{PictureCompositeMode::Blit{BlitReason{BlitReason::BACKDROP}}};
  // The unfiltered content goes back into the backdrop root first; the filtered copy is pushed at
  // the end of this function and so draws over it.
  stacking_context_stack[*backdrop_root].prim_list.push(
      std::move(cut->second), geom::LayoutSize{0, 0}, cut_spatial_node, cut_flags);

  const SpatialNodeIndex backdrop_spatial_node =
      prim_store.picture(backdrop_pic).spatial_node_index;
  // Taken from the innermost open context, the one that holds the item, and used for every picture
  // made below.
  const api::RasterSpace raster_space = stacking_context_stack.back().requested_raster_space;

  const BackdropKey key{PrimKeyCommonData{info.flags, info.rect.size},
                        Backdrop{backdrop_pic, props->spatial_node_index, info.rect}};
  const BackdropDataHandle handle =
      interners.backdrop.intern(key, [&] { return prim_local_data(key.common); });
  // The primitive covers only the item's snapped rectangle, although the picture it reads holds
  // all the content cut above.
  PrimitiveInstance current_instance{PrimitiveKind{PrimitiveKind::Backdrop{handle}},
                                     info.rect.origin, info.clip_rect,
                                     PrimitiveVisibilityIndex::none(), props->clip_chain_id};
  PictureIndex current_pic = backdrop_pic;

  // The clips of the stacking contexts between the item and the backdrop root, innermost first.
  for (size_t i = stacking_context_stack.size(); i-- > *backdrop_root + 1;) {
    // Both loops leave out the backdrop root itself: with four open contexts and the root at index
    // 1, they visit 3 and then 2.
    const FlattenedStackingContext& sc = stacking_context_stack[i];
    PrimitiveList list;
    list.push(std::move(current_instance), geom::LayoutSize{0, 0}, backdrop_spatial_node,
              sc.prim_flags);
    // This picture has no composite mode; it exists so that its instance can carry the context's
    // clip chain around what has been built so far.
    current_pic = prim_store.add_picture(PicturePrimitive::new_image(
        std::nullopt, PictureContext3D::out(), std::nullopt, true, sc.prim_flags, raster_space,
        std::move(list), backdrop_spatial_node, nullptr, PictureSettings{false}));
    current_instance = create_prim_instance(current_pic, PictureCompositeKey::from(std::nullopt),
                                            sc.prim_flags, sc.clip_chain_id, interners);
  }

  std::tie(current_pic, current_instance) =
      wrap_prim_with_filters(std::move(current_instance), current_pic, std::move(effects.filters),
                             std::move(effects.filter_primitives), std::move(effects.filter_datas),
                             info.flags, raster_space, backdrop_spatial_node, false);

  // Then the filters of those stacking contexts, innermost first.
  for (size_t i = stacking_context_stack.size(); i-- > *backdrop_root + 1;) {
    const StackingContextEffects& sc_effects = stacking_context_stack[i].effects;
    // The effects are passed as copies, because the contexts are still open and need their own
    // effects when they are popped.
    std::tie(current_pic, current_instance) = wrap_prim_with_filters(
        std::move(current_instance), current_pic, sc_effects.filters, sc_effects.filter_primitives,
        sc_effects.filter_datas, info.flags, raster_space, backdrop_spatial_node, false);
  }

  // Replaces whatever chain the last wrapping step left, NONE after a filter picture, so that the
  // outermost instance is clipped by the item's own chain.
  current_instance.clip_chain_id = props->clip_chain_id;
  // The result goes to the backdrop root and not to the innermost context, whose own effects have
  // already been applied to it by the loop above.
  stacking_context_stack[*backdrop_root].prim_list.push(
      std::move(current_instance), geom::LayoutSize{0, 0}, backdrop_spatial_node, info.flags);
}

}  // namespace vexil
