/*
 * Walks a picture's clusters and turns visible primitives in the dirty region into segment sets,
 * clip-mask tasks and per-kind GPU work. Control runs from prepare_primitives to
 * prepare_prim_for_render, which recurses into a child picture before handling that picture's own
 * primitive, then decides masks and dispatches on kind. The steps share the visibility records in
 * the scratch buffer: a step that sets an instance's visibility index to none takes it out of the
 * frame. Segments are cut before masks are decided, because outcomes are stored one per segment,
 * and masks become dependencies of the surface's port task so that they are drawn first.
 */
#include "vexil/src/prepare.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/small_vec.h"
#include "vexil/src/plane_split.h"
#include "vexil/src/prim_store/prepare_kind.h"
#include "vexil/src/prim_store/visibility.h"

namespace vexil {

namespace {

// How many primitives ahead preparation asks for the clip nodes and templates it is about to read.
constexpr size_t kPrefetchAhead = 4;

// Merges a set of lambdas into one callable by inheriting their call operators, so that std::visit
// picks the body by the type of the held alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from a braced list, since they cannot be written out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Reads the size from the interned template. The origin is kept per instance, so callers pair the
// two to get the primitive's local rect.
template <typename Template>
geom::LayoutSize template_prim_size(const Template& t) {
  return t.common.prim_size;
}

// Gives a reference into the frame's records, so writes through it are seen by later steps.
// Callers check for a none index first; an index past the end is fatal rather than read.
PrimitiveVisibility& visibility_of(PrimitiveScratchBuffer& scratch,
                                   const PrimitiveInstance& instance) {
  const size_t index = instance.visibility_index.value;
  if (index >= scratch.visibility_records.size()) {
    fatal_index_out_of_bounds(scratch.visibility_records.size(), index);
  }
  return scratch.visibility_records[index];
}

// An image keeps its segment set index in the store's per-instance state, not in its kind as
// rectangles and YUV images do, so both cutting and reading segments go through here.
ImageInstanceState& image_state(PrimitiveStore& store, ImageInstanceIndex index) {
  if (index.value >= store.images.size())
    fatal_index_out_of_bounds(store.images.size(), index.value);
  return store.images[index.value];
}

// The top of the stack is the region that applies now. An empty stack means the caller broke the
// pass's precondition, and carrying on would leave nothing to test primitives against.
const DirtyRegion& current_dirty_region(const FrameBuildingState& frame_state) {
  if (frame_state.dirty_region_stack.empty()) fatal("bug: no dirty region to prepare against");
  return frame_state.dirty_region_stack.back();
}

// The surface's port task; fatal when the surface has no render tasks.
RenderTaskId surface_port_task(const FrameBuildingState& frame_state, SurfaceIndex surface) {
  const std::optional<RenderTaskId> port = frame_state.services.surface_port_task(surface);
  if (!port) fatal("bug: no task for surface " + debug_string(surface));
  return *port;
}

// The index where the next clip-mask outcomes start, when it fits a `ClipMaskIndex`; otherwise
// none, and the primitive asking is counted for the frame's report.
std::optional<ClipMaskIndex> next_clip_mask_index(PrimitiveScratchBuffer& scratch) {
  const size_t len = scratch.clip_masks.size();
  // Only the start has to fit in 16 bits, not the outcomes behind it. With 65535 outcomes stored
  // the next primitive still starts at 65535; with 65536 the cast would wrap to 0, which is the
  // index that means no mask.
  if (len > UINT16_MAX) {
    ++scratch.primitives_without_clip_mask_room;
    return std::nullopt;
  }
  return ClipMaskIndex{static_cast<uint16_t>(len)};
}

// A clipped outcome does not count as no mask: it has to be stored, or the hidden segment would be
// drawn.
bool is_no_mask(const ClipMaskKind& kind) {
  return std::holds_alternative<ClipMaskKind::None>(kind.value);
}

// Cuts the primitive into segments while it has none (or, for a clip-blit picture, after its
// rect changed), leaving its segment set index at a set or at `UNSEGMENTED`.
void build_segments_if_needed(PrimitiveStore& store, PrimitiveInstance& instance,
                              const ClipChainInstance& clip_chain, FrameBuildingState& frame_state,
                              const DataStores& data_stores, PrimitiveScratchBuffer& scratch) {
  // Stays null for kinds that are not cut here, for tiled images and for images that already have
  // a result, which ends the function after the visit.
  SegmentSetIndex* index = nullptr;
  geom::LayoutRect prim_rect;
  bool rebuild = false;
  std::visit(
      Overloaded{
          [&](PrimitiveKind::Rectangle& p) {
            index = &p.segment_set_index;
            // Looked up only for a primitive still to be cut.
            if (*index != SegmentSetIndex::INVALID()) return;
            prim_rect = {instance.prim_origin, template_prim_size(data_stores.prim[p.data_handle])};
          },
          [&](PrimitiveKind::YuvImage& p) {
            index = &p.segment_set_index;
            if (*index != SegmentSetIndex::INVALID()) return;
            prim_rect = {instance.prim_origin,
                         template_prim_size(data_stores.yuv_image[p.data_handle])};
          },
          [&](PrimitiveKind::Image& p) {
            ImageInstanceState& state = image_state(store, p.image_instance_index);
            if (state.segment_set_index != SegmentSetIndex::INVALID()) return;
            // Marking a tiled image as unsegmented replaces INVALID, so the service is asked about
            // tiling once and later calls return at the test above.
            if (frame_state.services.image_is_tiled(p)) {
              state.segment_set_index = SegmentSetIndex::UNSEGMENTED();
              return;
            }
            index = &state.segment_set_index;
            prim_rect = {instance.prim_origin,
                         template_prim_size(data_stores.image[p.data_handle])};
          },
          [&](PrimitiveKind::Picture& p) {
            // A picture that is not a clip blit keeps its segment set index untouched and is
            // handled whole.
            if (!frame_state.services.picture_is_clip_blit(p.pic_index)) return;
            PicturePrimitive& pic = store.picture(p.pic_index);
            // The flag is cleared elsewhere when the cut no longer fits the picture's rect. It is
            // set before the cut, so the work happens once per change and not in each frame.
            if (!pic.segments_current) {
              pic.segments_current = true;
              // A set of the old rect is rewritten in place rather than left behind.
              if (p.segment_set_index.value < scratch.segment_sets.size()) {
                rebuild = true;
              } else {
                // An index that names no stored set, such as a result of unsegmented for the old
                // rect, goes back to INVALID so that the new rect is cut afresh.
                p.segment_set_index = SegmentSetIndex::INVALID();
              }
            }
            index = &p.segment_set_index;
            prim_rect = pic.exact_local_rect;
          },
          [](auto&) {},
      },
      instance.kind.value);
  // An index other than INVALID is a finished result, whether a set or unsegmented, and is redone
  // only for a picture whose rect changed.
  if (!index || (*index != SegmentSetIndex::INVALID() && !rebuild)) return;

  // The vector lives in the frame state so that its storage is reused from primitive to primitive;
  // it must be cleared because the service appends this chain's clips to it.
  std::vector<SegmentClipSource>& clips = frame_state.segment_clip_scratch;
  clips.clear();
  frame_state.services.segment_clips(clip_chain, clips);
  const BrushSegmentVec segments =
      build_prim_segments(frame_state.segment_builder, prim_rect, instance.local_clip_rect, clips);
  // No segments means the primitive is drawn whole. Recording that, rather than leaving INVALID,
  // keeps the segment builder from being run again for it in later frames.
  if (segments.empty()) {
    *index = SegmentSetIndex::UNSEGMENTED();
    return;
  }
  // The set keeps its slot and its cache handle when rewritten, so the data uploaded for the old
  // segments has to be dropped or it would still pass as current.
  if (rebuild)
    frame_state.gpu_cache.invalidate(scratch.segment_sets[index->value].gpu_cache_handle);
  scratch.write_segment_set(*index, segments);
}

// The segments a template carries itself (borders, gradients); none for templates without.
template <typename Template>
std::optional<std::span<const BrushSegment>> template_segments(const Template& t) {
  // Chosen at compile time by where the template keeps its segments. This first form hands out the
  // list even when it is empty, and prepare_clip_masks then has no mask to decide; an empty
  // gradient list gives none instead, which sends the gradient down the whole-primitive path.
  if constexpr (requires { t.kind.brush_segments; }) {
    return std::span<const BrushSegment>(t.kind.brush_segments);
  } else if constexpr (requires { t.brush_segments; }) {
    // A gradient without segments of its own is drawn whole.
    if (t.brush_segments.empty()) return std::nullopt;
    return std::span<const BrushSegment>(t.brush_segments);
  } else {
    return std::nullopt;
  }
}

// The segments the primitive is drawn with, if it is drawn in segments.
std::optional<std::span<const BrushSegment>> brush_segments(PrimitiveStore& store,
                                                            const PrimitiveInstance& instance,
                                                            const DataStores& data_stores,
                                                            const PrimitiveScratchBuffer& scratch) {
  // An index without a set, because the primitive was never cut or came out unsegmented, gives
  // none, and the caller then treats the primitive as one piece.
  auto from_set = [&](SegmentSetIndex index) -> std::optional<std::span<const BrushSegment>> {
    if (!index.is_set()) return std::nullopt;
    if (index.value >= scratch.segment_sets.size()) {
      fatal_index_out_of_bounds(scratch.segment_sets.size(), index.value);
    }
    return scratch.segments_in(scratch.segment_sets[index.value]);
  };
  // Has no default case, so compilers that check enum switches can point here when a kind is
  // added. Rectangles, images, YUV images and pictures read the set cut by
  // build_segments_if_needed; borders and gradients read their shared template.
  switch (instance.kind.tag()) {
    case PrimitiveKind::Tag::Picture:
      return from_set(instance.kind.get<PrimitiveKind::Picture>()->segment_set_index);
    case PrimitiveKind::Tag::Rectangle:
      return from_set(instance.kind.get<PrimitiveKind::Rectangle>()->segment_set_index);
    case PrimitiveKind::Tag::YuvImage:
      return from_set(instance.kind.get<PrimitiveKind::YuvImage>()->segment_set_index);
    case PrimitiveKind::Tag::Image:
      return from_set(
          image_state(store, instance.kind.get<PrimitiveKind::Image>()->image_instance_index)
              .segment_set_index);
    case PrimitiveKind::Tag::NormalBorder:
      return template_segments(
          data_stores.normal_border[instance.kind.get<PrimitiveKind::NormalBorder>()->data_handle]);
    case PrimitiveKind::Tag::ImageBorder:
      return template_segments(
          data_stores.image_border[instance.kind.get<PrimitiveKind::ImageBorder>()->data_handle]);
    case PrimitiveKind::Tag::LinearGradient:
      return template_segments(
          data_stores.linear_grad[instance.kind.get<PrimitiveKind::LinearGradient>()->data_handle]);
    case PrimitiveKind::Tag::RadialGradient:
      return template_segments(
          data_stores.radial_grad[instance.kind.get<PrimitiveKind::RadialGradient>()->data_handle]);
    // These kinds are not drawn in segments and get at most one mask for the whole primitive.
    case PrimitiveKind::Tag::TextRun:
    case PrimitiveKind::Tag::LineDecoration:
    case PrimitiveKind::Tag::Clear:
    case PrimitiveKind::Tag::Backdrop:
    case PrimitiveKind::Tag::PushClipChain:
    case PrimitiveKind::Tag::PopClipChain: return std::nullopt;
  }
  return std::nullopt;
}

// A surface's port task, looked up when a mask first needs it and kept for the primitive's other
// segments.
class PortTask {
 public:
  // Keeps a reference to the frame state, so it must not outlive the preparation of the primitive
  // it was made for.
  PortTask(const FrameBuildingState& frame_state, SurfaceIndex surface)
      : frame_state_(frame_state), surface_(surface) {}
  RenderTaskId get() {
    // A missing port task is fatal, so the delay matters beyond saving lookups: a primitive that
    // ends up needing no mask may sit on a surface without render tasks.
    if (!id_) id_ = surface_port_task(frame_state_, surface_);
    return *id_;
  }

 private:
  const FrameBuildingState& frame_state_;
  SurfaceIndex surface_;
  std::optional<RenderTaskId> id_;
};

// What `BrushSegment::update_clip_task` decides, with the port task looked up through `port`.
ClipMaskKind segment_clip_task(const BrushSegment& segment, const ClipChainInstance* clip_chain,
                               const geom::WorldRect& prim_world_rect,
                               SpatialNodeIndex raster_spatial_node, PortTask& port,
                               const PictureState& pic_state, FrameBuildingState& frame_state,
                               const geom::DeviceRect& unclipped_device_rect,
                               float device_pixel_scale) {
  // A null chain is how the caller says that nothing of the segment is visible.
  if (!clip_chain) return {ClipMaskKind::Clipped{}};
  if (!clip_chain->mask_needed) return {ClipMaskKind::None{}};
  // A segment outside the reach of the clips needs no mask, but that was judged when the primitive
  // was cut. Clips in other spaces can move against the primitive afterwards, so with them the
  // segment's flag is not enough to skip the mask.
  if (!segment.may_need_mask && !clip_chain->clips_in_other_spaces) return {ClipMaskKind::None{}};

  // The mask is kept as small as possible: the chain's clip rect is taken to world space, cut by
  // the primitive's world rect and then brought to device pixels. A rect that cannot be mapped or
  // comes out empty at any of these steps hides the segment, and no task is made.
  const std::optional<geom::WorldRect> world_clip =
      pic_state.picture_to_world.map(clip_chain->picture_clip_rect);
  if (!world_clip) return {ClipMaskKind::Clipped{}};
  const std::optional<geom::WorldRect> world_rect = world_clip->intersection(prim_world_rect);
  if (!world_rect) return {ClipMaskKind::Clipped{}};
  const std::optional<geom::DeviceIntRect> device_rect = get_clipped_device_rect(
      unclipped_device_rect, pic_state.raster_to_world, *world_rect, device_pixel_scale);
  if (!device_rect) return {ClipMaskKind::Clipped{}};

  const std::optional<RenderTaskId> mask = frame_state.services.new_mask(
      *device_rect, *clip_chain, raster_spatial_node, device_pixel_scale);
  // A mask that cannot be made hides the segment rather than drawing it unclipped.
  if (!mask) return {ClipMaskKind::Clipped{}};
  // The port task reads the mask, so the graph has to run the mask first. This is the first point
  // where the port is needed, after all the early outcomes.
  frame_state.render_tasks.add_dependency(port.get(), *mask);
  return {ClipMaskKind::Mask{*mask}};
}

// Decides the clip masks of a primitive that is not a pass-through picture.
void prepare_clip_masks(PrimitiveStore& store, PrimitiveInstance& instance,
                        SpatialNodeIndex prim_spatial_node, const PictureContext& pic_context,
                        const PictureState& pic_state, FrameBuildingState& frame_state,
                        const DataStores& data_stores, PrimitiveScratchBuffer& scratch) {
  // The scale belongs to the surface being drawn into, so masks are made at the resolution of
  // their target.
  const float scale = frame_state.services.surface_device_pixel_scale(pic_context.surface_index);
  // The fields read here, copied. The record stays put, but the dirty-rect test has just written
  // its last word: a copy of the whole record would wait for that store.
  const PrimitiveVisibility& record = visibility_of(scratch, instance);
  const ClipChainInstance clip_chain = record.clip_chain;
  const geom::WorldRect prim_world_rect = record.world_rect;
  const std::optional<geom::RasterRect> raster_rect =
      pic_state.picture_to_raster.map(clip_chain.picture_clip_rect);
  if (!raster_rect) return;
  // The scale turns raster units into device pixels: at scale 2, a rect from (10, 5) to (30, 15)
  // becomes (20, 10) to (60, 30).
  const geom::DeviceRect unclipped =
      raster_rect->scale(scale, scale).cast_unit<geom::DevicePixel>();

  // Has to come before brush_segments, which only reads the segment set index that this call
  // settles.
  build_segments_if_needed(store, instance, clip_chain, frame_state, data_stores, scratch);

  if (std::optional<std::span<const BrushSegment>> segments =
          brush_segments(store, instance, data_stores, scratch)) {
    if (segments->empty()) return;
    // The outcomes are gathered first: when no segment needs a mask the primitive keeps index 0,
    // which already means that, and takes no room in the frame's list.
    SmallVec<ClipMaskKind, 16> outcomes;  // one per segment: room for a 3 × 3 grid
    PortTask port(frame_state, pic_context.surface_index);
    // A single segment reuses the primitive's own chain, so no segment chain has to be built.
    if (segments->size() == 1) {
      outcomes.push_back(segment_clip_task((*segments)[0], &clip_chain, prim_world_rect,
                                           pic_context.raster_node, port, pic_state, frame_state,
                                           unclipped, scale));
    } else {
      // Segment chains are culled against the union of the dirty rects, so a segment that lies
      // wholly outside it can come back as not visible.
      const geom::WorldRect dirty_world_rect = current_dirty_region(frame_state).combined;
      // Segment rects are relative to the primitive, while chains are built in its local space.
      // With an origin of (100, 50), a segment starting at (0, 10) is tested from (100, 60).
      const geom::LayoutVector origin{instance.prim_origin.x, instance.prim_origin.y};
      // Must run before the loop with the same chain, node and scale, because the service may
      // gather the shared clips here for the calls that follow.
      frame_state.services.begin_segment_clip_chains(clip_chain, prim_spatial_node, scale);
      for (size_t i = 0; i < segments->size(); ++i) {
        // By value: building clip chains may grow the lists the span looks into.
        const BrushSegment segment = (*segments)[i];
        const std::optional<ClipChainInstance> segment_chain =
            frame_state.services.build_segment_clip_chain(clip_chain, prim_spatial_node,
                                                          segment.rect.translate(origin), pic_state,
                                                          scale, dirty_world_rect);
        // Pushes one outcome for each segment, including hidden ones, so that the outcome of
        // segment i can be found at the start index plus i.
        outcomes.push_back(segment_clip_task(segment, segment_chain ? &*segment_chain : nullptr,
                                             prim_world_rect, pic_context.raster_node, port,
                                             pic_state, frame_state, unclipped, scale));
      }
    }
    // Nine segments that all need no mask store nothing; if one of them needs a mask or is
    // clipped, all nine outcomes are stored, to keep the positions aligned.
    if (std::all_of(outcomes.begin(), outcomes.end(), is_no_mask)) return;
    // The start is the present length of the list, so nothing may be appended between here and the
    // insert below.
    const std::optional<ClipMaskIndex> start = next_clip_mask_index(scratch);
    if (!start) {
      // Without room to record the outcomes, the primitive is hidden for this frame, since index 0
      // would have it drawn with no clip at all.
      instance.visibility_index = PrimitiveVisibilityIndex::none();
      return;
    }
    visibility_of(scratch, instance).clip_mask_index = *start;
    scratch.clip_masks.insert(scratch.clip_masks.end(), outcomes.begin(), outcomes.end());
    return;
  }

  // From here on the primitive is one piece and has a single outcome.
  if (!clip_chain.mask_needed) return;
  const std::optional<geom::DeviceIntRect> device_rect =
      get_clipped_device_rect(unclipped, pic_state.raster_to_world, prim_world_rect, scale);
  if (!device_rect) return;
  // Room is checked before the mask is requested, so a primitive that is about to be hidden adds
  // no task to the graph.
  const std::optional<ClipMaskIndex> start = next_clip_mask_index(scratch);
  if (!start) {
    instance.visibility_index = PrimitiveVisibilityIndex::none();
    return;
  }
  const std::optional<RenderTaskId> mask =
      frame_state.services.new_mask(*device_rect, clip_chain, pic_context.raster_node, scale);
  visibility_of(scratch, instance).clip_mask_index = *start;
  if (!mask) {
    // Drawing it without its clip would show what the clip hides.
    scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Clipped{}});
    return;
  }
  scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{*mask}});
  // One mask needs one lookup, so the port task is fetched directly rather than through PortTask.
  frame_state.render_tasks.add_dependency(surface_port_task(frame_state, pic_context.surface_index),
                                          *mask);
}

// Writes to the interned template, so the change is seen by every instance that shares the handle.
template <typename Store, typename Handle>
void clear_may_need_repetition(Store& store, Handle handle) {
  store[handle].common.may_need_repetition = false;
}

// A picture primitive, after its content: the picture's own preparation, its plane in the
// preserve-3D group being prepared, and the GPU data of its segments when it is clipped by a
// blit.
void prepare_picture_prim(PrimitiveStore& store, PrimitiveInstance& instance,
                          SpatialNodeIndex prim_spatial_node, PlaneSplitAnchor anchor,
                          const PrimitiveVisibility& vis, PictureState& pic_state,
                          const FrameBuildingContext& frame_context,
                          FrameBuildingState& frame_state, DataStores& data_stores,
                          PrimitiveScratchBuffer& scratch) {
  const auto& p = std::get<PrimitiveKind::Picture>(instance.kind.value);
  clear_may_need_repetition(data_stores.picture, p.data_handle);

  // Runs before the steps below because it can decide that the picture is not drawn. In that case
  // no split plane is added and no segment data is written for it.
  if (!frame_state.services.prepare_picture_for_render(p.pic_index, data_stores)) {
    instance.visibility_index = PrimitiveVisibilityIndex::none();
    return;
  }
  // The splitter is that of the picture containing this primitive, not of the child picture. The
  // anchor carries the cluster and instance position, which ties the plane back to this primitive
  // once the planes have been ordered.
  if (pic_state.splitter) {
    add_split_plane(*pic_state.splitter, frame_context.spatial_tree, prim_spatial_node,
                    store.picture(p.pic_index).exact_local_rect, vis.draw_clip_rect,
                    current_dirty_region(frame_state).combined, anchor);
  }
  // Only clip blits have a segment set of their own here. The callback captures nothing and pushes
  // the same three blocks for any such picture.
  if (frame_state.services.picture_is_clip_blit(p.pic_index)) {
    write_segment_set(p.segment_set_index, scratch, frame_state.gpu_cache,
                      [](GpuDataRequest& request) {
                        request.push(std::array<float, 4>{1, 1, 1, 1});
                        request.push(std::array<float, 4>{1, 1, 1, 1});
                        request.push(std::array<float, 4>{-1, 0, 0, 0});
                      });
  }
}

// A backdrop reads what its source picture's surface drew, so that surface's tasks come first.
void prepare_backdrop(PrimitiveStore& store, PrimitiveInstance& instance,
                      const PictureContext& pic_context, FrameBuildingState& frame_state,
                      const DataStores& data_stores) {
  // The source is found through the interned template, not the instance, so instances with the
  // same handle read the same picture.
  const auto& b = std::get<PrimitiveKind::Backdrop>(instance.kind.value);
  const PicturePrimitive& source = store.picture(data_stores.backdrop[b.data_handle].kind.pic);
  // A source that is not drawn into a surface this frame leaves nothing to read.
  const std::optional<RenderTaskId> source_root =
      source.raster_config
          ? frame_state.services.surface_root_task(source.raster_config->surface_index)
          : std::nullopt;
  // Hides the backdrop before any dependency is added, so the port lookup below is reached only
  // when there is a source task to depend on.
  if (!source_root) {
    instance.visibility_index = PrimitiveVisibilityIndex::none();
    return;
  }
  // Makes the target surface wait for the source's root task; without this edge the graph would be
  // free to draw the backdrop before its source exists.
  frame_state.render_tasks.add_dependency(surface_port_task(frame_state, pic_context.surface_index),
                                          *source_root);
}

}  // namespace

// Entry point for deciding one segment by itself. The port task is looked up anew in each call,
// whereas prepare_clip_masks shares one PortTask over all segments of a primitive.
ClipMaskKind BrushSegment::update_clip_task(
    const ClipChainInstance* clip_chain, const geom::WorldRect& prim_world_rect,
    SpatialNodeIndex raster_spatial_node, SurfaceIndex surface_index, const PictureState& pic_state,
    FrameBuildingState& frame_state, const geom::DeviceRect& unclipped_device_rect,
    float device_pixel_scale) const {
  PortTask port(frame_state, surface_index);
  return segment_clip_task(*this, clip_chain, prim_world_rect, raster_spatial_node, port, pic_state,
                           frame_state, unclipped_device_rect, device_pixel_scale);
}

// Calls itself through prepare_prim_for_render for child pictures. Those get a context and state
// of their own, so the mapping set up here for a cluster still holds after a child returns.
void prepare_primitives(PrimitiveStore& store, PrimitiveList& prim_list,
                        const PictureContext& pic_context, PictureState& pic_state,
                        const FrameBuildingContext& frame_context, FrameBuildingState& frame_state,
                        DataStores& data_stores, PrimitiveScratchBuffer& scratch) {
  for (size_t c = 0; c < prim_list.clusters.size(); ++c) {
    PrimitiveCluster& cluster = prim_list.clusters[c];
    // Instances in a cluster share one spatial node, so the mapping to picture space is set once
    // for the cluster.
    pic_state.local_to_picture.set_target_spatial_node(cluster.spatial_node_index,
                                                       frame_context.spatial_tree);
    for (size_t i = 0; i < cluster.prim_instances.size(); ++i) {
      // The clip nodes and templates a primitive reads are scattered over their stores: ask for
      // those of a primitive a few places ahead while this one is prepared. Finding them reads
      // that primitive's instance and visibility record, which were asked for one and two places
      // earlier, so that no step waits on memory.
      if (i + kPrefetchAhead + 2 < cluster.prim_instances.size()) {
        // The stages are staggered. At i = 0 this asks for instance 6, the next block for the
        // record of instance 5, and the last for the clip nodes and template of instance 4;
        // instance 6 reaches those later stages at i = 1 and i = 2.
        const PrimitiveInstance& further = cluster.prim_instances[i + kPrefetchAhead + 2];
        __builtin_prefetch(&further.visibility_index);
        __builtin_prefetch(&further.kind);
      }
      if (i + kPrefetchAhead + 1 < cluster.prim_instances.size()) {
        const PrimitiveVisibilityIndex index =
            cluster.prim_instances[i + kPrefetchAhead + 1].visibility_index;
        // A prefetch is only a hint, but forming the reference is a real index into the records,
        // so hidden primitives and out-of-range indices are skipped here rather than made fatal.
        if (!index.is_none() && index.value < scratch.visibility_records.size()) {
          const PrimitiveVisibility& record = scratch.visibility_records[index.value];
          __builtin_prefetch(&record.clip_chain);
          __builtin_prefetch(&record.dirty_mask);
        }
      }
      if (i + kPrefetchAhead < cluster.prim_instances.size()) {
        const PrimitiveInstance& ahead = cluster.prim_instances[i + kPrefetchAhead];
        const PrimitiveVisibilityIndex index = ahead.visibility_index;
        if (!index.is_none() && index.value < scratch.visibility_records.size()) {
          const PrimitiveVisibility& vis = scratch.visibility_records[index.value];
          if (vis.clip_chain.clip_count != 0)
            frame_state.services.prefetch_clip_nodes(vis.clip_chain);
          prefetch_prim_template(ahead.kind, data_stores);
        }
      }
      PrimitiveInstance& instance = cluster.prim_instances[i];
      // Hidden by the visibility pass, or by an earlier step that set the index to none.
      if (instance.visibility_index.is_none()) continue;
      const DirtyRegion& region = current_dirty_region(frame_state);
      PrimitiveVisibility& vis = visibility_of(scratch, instance);
      for (const DirtyRect& dirty : region.dirty_rects) {
        // Collects the bits of the dirty rects that the primitive touches: touching rects with
        // masks 1 and 4 leaves 5.
        if (dirty.world_rect.intersects(vis.world_rect)) vis.dirty_mask |= dirty.visibility_mask;
      }
      // Touching no dirty rect means that nothing needs redrawing, so the primitive is dropped
      // before any segment, mask or child picture is worked on.
      if (vis.dirty_mask == 0) {
        instance.visibility_index = PrimitiveVisibilityIndex::none();
        continue;
      }
      if (prepare_prim_for_render(store, instance, cluster.spatial_node_index,
                                  PlaneSplitAnchor{c, i}, pic_context, pic_state, frame_context,
                                  frame_state, data_stores, scratch)) {
        // Also counts a primitive that was hidden while its masks were decided, because
        // prepare_prim_for_render returns false only for a picture that is not drawn.
        frame_state.profile_counters.visible_primitives.add(1);
      }
    }
  }
}

bool prepare_prim_for_render(PrimitiveStore& store, PrimitiveInstance& instance,
                             SpatialNodeIndex prim_spatial_node, PlaneSplitAnchor anchor,
                             const PictureContext& pic_context, PictureState& pic_state,
                             const FrameBuildingContext& frame_context,
                             FrameBuildingState& frame_state, DataStores& data_stores,
                             PrimitiveScratchBuffer& scratch) {
  bool is_passthrough = false;
  if (const auto* pic = instance.kind.get<PrimitiveKind::Picture>()) {
    // Copied out, so that no reference into the scratch records is held while the child picture is
    // prepared with the same scratch buffer.
    const geom::WorldRect world_rect = visibility_of(scratch, instance).world_rect;
    std::optional<PrepareServices::ChildPicture> child =
        frame_state.services.take_context(pic->pic_index, world_rect, pic_context);
    if (!child) {
      instance.visibility_index = PrimitiveVisibilityIndex::none();
      return false;
    }
    // The child's content goes first because the picture's own step depends on it: split planes,
    // for example, have to be gathered before the group's root orders them.
    prepare_primitives(store, child->prim_list, child->context, child->state, frame_context,
                       frame_state, data_stores, scratch);
    // Has to be read before the child is moved into restore_context below.
    is_passthrough = child->context.is_passthrough;
    // Pairs with the successful take_context above and gives the primitive list back; a return
    // added between the two would lose the picture's primitives.
    frame_state.services.restore_context(pic->pic_index, pic_context.surface_index,
                                         std::move(*child));
  }

  // A pass-through picture has no surface of its own to mask, so the clip masks are left to the
  // primitives inside it.
  if (!is_passthrough) {
    prepare_clip_masks(store, instance, prim_spatial_node, pic_context, pic_state, frame_state,
                       data_stores, scratch);
    // Mask preparation ran out of room and hid the primitive. The kind's step must not follow, as
    // it looks up the record by an index that is now none.
    if (instance.visibility_index.is_none()) return true;
  }

  prepare_interned_prim_for_render(store, instance, prim_spatial_node, anchor, pic_context,
                                   pic_state, frame_context, frame_state, data_stores, scratch);
  return true;
}

void prepare_interned_prim_for_render(PrimitiveStore& store, PrimitiveInstance& instance,
                                      SpatialNodeIndex prim_spatial_node, PlaneSplitAnchor anchor,
                                      const PictureContext& pic_context, PictureState& pic_state,
                                      const FrameBuildingContext& frame_context,
                                      FrameBuildingState& frame_state, DataStores& data_stores,
                                      PrimitiveScratchBuffer& scratch) {
  PrepareServices& services = frame_state.services;
  const float device_pixel_scale = services.surface_device_pixel_scale(pic_context.surface_index);
  // Bundles what the per-kind functions need, so that they do not depend on the frame state or the
  // services directly.
  KindPrepareContext ctx{data_stores,
                         store,
                         scratch,
                         frame_state.gpu_cache,
                         services.render_task_cache(),
                         services.render_task_texture_cache(),
                         frame_state.render_tasks,
                         services.image_templates(),
                         frame_context.scene_properties,
                         frame_context.spatial_tree,
                         frame_context.global_screen_world_rect,
                         device_pixel_scale};
  // Requires an index that is not none; prepare_prim_for_render has checked this after deciding
  // the masks.
  const PrimitiveVisibility& vis = visibility_of(scratch, instance);
  const KindPrepareItem item{instance, prim_spatial_node, vis};

  switch (instance.kind.tag()) {
    case PrimitiveKind::Tag::Picture:
      // Pictures and backdrops take more than the shared context, such as the plane splitter and
      // the surface's tasks, so they have functions of their own in this namespace.
      prepare_picture_prim(store, instance, prim_spatial_node, anchor, vis, pic_state,
                           frame_context, frame_state, data_stores, scratch);
      return;
    case PrimitiveKind::Tag::TextRun: {
      // The last value is true only when the containing picture denies subpixel rendering.
      const TextRunSurface surface{device_pixel_scale, pic_context.raster_node,
                                   pic_context.subpixel_mode == SubpixelMode::Deny};
      // The raster space comes from the picture that contains the run, so runs in the same picture
      // are rasterized in the same space.
      const api::RasterSpace raster_space =
          get_raster_space(store.picture(pic_context.pic_index), frame_context.spatial_tree);
      prepare_text_run(item, ctx, surface, raster_space, services.glyph_requests());
      return;
    }
    case PrimitiveKind::Tag::LineDecoration: prepare_line_decoration(item, ctx); return;
    case PrimitiveKind::Tag::NormalBorder: prepare_normal_border(item, ctx); return;
    case PrimitiveKind::Tag::ImageBorder: prepare_image_border(item, ctx); return;
    case PrimitiveKind::Tag::Rectangle: prepare_rectangle(item, ctx); return;
    case PrimitiveKind::Tag::YuvImage: prepare_yuv_image(item, ctx); return;
    case PrimitiveKind::Tag::Image: prepare_image(item, ctx); return;
    case PrimitiveKind::Tag::LinearGradient: prepare_linear_gradient(item, ctx); return;
    case PrimitiveKind::Tag::RadialGradient: prepare_radial_gradient(item, ctx); return;
    case PrimitiveKind::Tag::Clear: prepare_clear(item, ctx); return;
    case PrimitiveKind::Tag::Backdrop:
      prepare_backdrop(store, instance, pic_context, frame_state, data_stores);
      return;
    // Markers for a clip chain draw nothing themselves, so no GPU data or task is made for them.
    case PrimitiveKind::Tag::PushClipChain:
    case PrimitiveKind::Tag::PopClipChain: return;
  }
}

}  // namespace vexil
