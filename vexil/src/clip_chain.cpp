/*
 * Turns the clip chains in force for a primitive into the entries that later stages draw or apply
 * in a shader. The work has two steps that must run in order: a gather step records each clip with
 * its space conversion and a combined local rect, then a build step classifies those clips against
 * the primitive's visible rect. The steps share the store's active list and local rect, or a
 * `SegmentClips` when many segments of one primitive reuse one gather. Both builders end in
 * `build_chain`, which appends to the frame's shared entry and tile lists and rolls them back when
 * a clip removes the primitive. Prefetching and the resolving of mask clips read the stored links
 * and entries without changing the lists.
 */
#include "vexil/src/clip_chain.h"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/debug_form.h"
#include "base/log.h"
#include "vexil/src/box_shadow.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/image.h"
#include "vexil/src/space.h"

namespace vexil {
namespace {

constexpr std::string_view kLogTarget = "vexil::clip";

// Entries of a world transform below this size count as zero when deciding whether the clip is
// drawn axis-aligned.
constexpr float kSignificantEntry = 1.0f / 4096.0f;

// The rect a clip reduces to in its own space, for clips that keep nothing outside it.
std::optional<geom::LayoutRect> local_clip_rect_of(const ClipItemKind& kind) {
  if (const auto* r = std::get_if<ClipItemKind::Rectangle>(&kind.value)) {
    if (r->mode == api::ClipMode::Clip) return r->rect;
  } else if (const auto* rr = std::get_if<ClipItemKind::RoundedRectangle>(&kind.value)) {
    if (rr->mode == api::ClipMode::Clip) return rr->rect;
  } else if (const auto* image = std::get_if<ClipItemKind::Image>(&kind.value)) {
    if (!image->repeat) return image->rect;
  }
  // Reached by clip-out rectangles, repeating images and box shadows. No single rect bounds what
  // they keep, so `set_active_clips` gathers them without shrinking the local clip rect.
  return std::nullopt;
}

// Scales first, then offsets; the size is only scaled. With scale 2 and offset 10, a span at 5 of
// length 20 becomes one at 20 of length 40.
geom::LayoutRect map_by(const ScaleOffset& so, const geom::LayoutRect& rect) {
  return {{rect.origin.x * so.scale.x + so.offset.x, rect.origin.y * so.scale.y + so.offset.y},
          {rect.size.width * so.scale.x, rect.size.height * so.scale.y}};
}

// The inverse of `map_by`: with scale 2 and offset 10, a span at 20 of length 40 goes back to 5
// and length 20. It divides by the scale, so both scale factors must be nonzero.
geom::LayoutRect unmap_by(const ScaleOffset& so, const geom::LayoutRect& rect) {
  return {{(rect.origin.x - so.offset.x) / so.scale.x, (rect.origin.y - so.offset.y) / so.scale.y},
          {rect.size.width / so.scale.x, rect.size.height / so.scale.y}};
}

// Whether a clip under `m` is still drawn axis-aligned in 2D: no perspective, and each row and
// each column of the 2 × 2 block holds at most one entry that matters.
bool is_axis_aligned_2d(const geom::LayoutToWorldTransform& m) {
  // These two entries make w vary with x and y. They are compared with exact zero, while the 2 × 2
  // block below gets a tolerance.
  if (m.m14 != 0.0f || m.m24 != 0.0f) return false;
  const auto significant = [](float v) { return std::abs(v) > kSignificantEntry; };
  const bool s11 = significant(m.m11);
  const bool s12 = significant(m.m12);
  const bool s21 = significant(m.m21);
  const bool s22 = significant(m.m22);
  // A quarter turn leaves only m12 and m21 and passes; a 45 degree turn has four entries near
  // 0.707 and fails. A turn of 0.01 degrees has a sine of about 0.00017, below the threshold of
  // about 0.00024, so it still counts as aligned.
  return !(s11 && s12) && !(s21 && s22) && !(s11 && s21) && !(s12 && s22);
}

using Block = std::array<float, 4>;

// The GPU layout of a rounded-rect clip in its own space (origin 0, 0): ten blocks.
void push_rounded_rect_data(GpuDataRequest& request, const geom::LayoutSize& size,
                            const api::BorderRadius& r, api::ClipMode mode) {
  const float w = size.width;
  const float h = size.height;
  // The rect is written at the origin, so the data does not depend on where the clip sits. The
  // batcher passes the position separately, as the instance's `local_pos`.
  request.push(Block{0, 0, w, h});
  request.push(Block{static_cast<float>(mode), 0, 0, 0});
  const auto corner = [&request](float x, float y, const geom::LayoutSize& radius) {
    request.push(Block{x, y, radius.width, radius.height});
    // Outer radii, then inner radii (always 0).
    request.push(Block{radius.width, radius.height, 0, 0});
  };
  // Two blocks per corner, after the two above, make ten. Each corner gives the origin of the box
  // around its ellipse: with w 100 and a top-right radius 10 wide, x is 90. The blocks carry no
  // tag, so the order of the corners is part of the layout.
  corner(0, 0, r.top_left);
  corner(w - r.top_right.width, 0, r.top_right);
  corner(0, h - r.bottom_left.height, r.bottom_left);
  corner(w - r.bottom_right.width, h - r.bottom_right.height, r.bottom_right);
}

// Refreshes the GPU data of a kept clip node and, for a box shadow, its mask's cache key and
// the data of its minimal shadow rect.
void update_clip_node_gpu_data(ClipNode& node, GpuCache& gpu_cache, float device_pixel_scale) {
  ClipItemKind& kind = node.item.kind;
  // Blocks are pushed only when the cache hands back a request. The layout depends on the kind: a
  // plain rectangle uses the rounded layout with zero radii, so both kinds share one format, while
  // images and box shadows have short layouts of their own.
  if (std::optional<GpuDataRequest> request = gpu_cache.request(node.gpu_cache_handle)) {
    if (const auto* r = std::get_if<ClipItemKind::Rectangle>(&kind.value)) {
      push_rounded_rect_data(*request, r->rect.size, api::BorderRadius::zero(), r->mode);
    } else if (const auto* rr = std::get_if<ClipItemKind::RoundedRectangle>(&kind.value)) {
      push_rounded_rect_data(*request, rr->rect.size, rr->radius, rr->mode);
    } else if (const auto* image = std::get_if<ClipItemKind::Image>(&kind.value)) {
      request->push(Block{image->rect.size.width, image->rect.size.height, 0, 0});
    } else {
      const BoxShadowClipSource& s = std::get<ClipItemKind::BoxShadow>(kind.value).source;
      request->push(Block{s.original_alloc_size.width, s.original_alloc_size.height,
                          static_cast<float>(s.clip_mode), 0});
      request->push(
          Block{static_cast<float>(s.stretch_mode_x), static_cast<float>(s.stretch_mode_y), 0, 0});
      request->push(s.prim_shadow_rect);
    }
  }
  // Kept outside the request above on purpose of order: the key depends on `device_pixel_scale`,
  // so it must be recomputed on each call, even when the cache asks for no new blocks for the node
  // itself.
  if (auto* shadow = std::get_if<ClipItemKind::BoxShadow>(&kind.value)) {
    BoxShadowClipSource& source = shadow->source;
    source.cache_key = box_shadow_cache_key(source, device_pixel_scale);
    if (std::optional<GpuDataRequest> request = gpu_cache.request(source.clip_data_handle)) {
      push_rounded_rect_data(*request, source.minimal_shadow_rect.size, source.shadow_radius,
                             api::ClipMode::Clip);
    }
  }
}

// Appends the tiles of a tiled mask image that `visible_rect` (in the clip's space) shows, and
// asks for them when `request_resources`.
void push_mask_tiles(const ClipItemKind::Image& mask, const ClipMaskImage& image,
                     uint16_t tile_size, const geom::LayoutRect& visible_rect,
                     bool request_resources, ClipImageResources& resources,
                     std::vector<MaskTile>& tiles) {
  // An image with no valid area adds no tile, which `build_chain` then treats as a mask that
  // removes the primitive.
  if (image.valid_rect.is_empty()) return;
  // The stride equals the mask's size, so copies abut without gaps: a mask over 0 to 100 seen from
  // 150 to 250 shows the copies at 100 and 200. A mask that does not repeat is held to its own
  // copy by the caller, which cuts `visible_rect` to the mask's rect first.
  image::RepetitionIterator repetitions =
      image::repetitions(mask.rect, visible_rect, mask.rect.size);
  while (std::optional<image::Repetition> repetition = repetitions.next()) {
    const geom::LayoutRect repetition_rect{repetition->origin, mask.rect.size};
    image::TileIterator it =
        image::tiles(repetition_rect, visible_rect, image.valid_rect, tile_size);
    while (std::optional<image::ImageTile> tile = it.next()) {
      if (request_resources) {
        resources.request_image(ImageRequest{mask.image, api::ImageRendering::Auto, tile->offset});
      }
      tiles.push_back(MaskTile{tile->offset, tile->rect});
    }
  }
}

}  // namespace

// Folds the clips into one rect as it gathers them, so that a primitive that is clipped away
// entirely is found before any clip is classified.
void ClipStore::set_active_clips(const geom::LayoutRect& local_prim_clip_rect,
                                 SpatialNodeIndex prim_spatial_node_index,
                                 std::span<const ClipChainId> clip_chain_ids,
                                 const ClipScrollTree& tree, const ClipDataStore& clip_data_store) {
  // Both results are reset before the walk, so an early return leaves no rect from the previous
  // primitive.
  active_clips.clear();
  active_local_clip_rect.reset();
  geom::LayoutRect local_clip_rect = local_prim_clip_rect;

  for (const ClipChainId id : clip_chain_ids) {
    const ClipChainLink& link = get_chain_link(id);
    const ClipNode& node = clip_data_store[link.handle];
    // `build_chain` later looks this index up in the tree, so it has to be the same node that the
    // conversion below is made from.
    const SpatialNodeIndex clip_node_index = node.item.spatial_node_index;
    ClipSpaceConversion conversion =
        ClipSpaceConversion::new_(prim_spatial_node_index, clip_node_index, tree);

    if (const std::optional<geom::LayoutRect> clip_rect = local_clip_rect_of(node.item.kind)) {
      std::optional<geom::LayoutRect> in_prim_space;
      if (std::holds_alternative<ClipSpaceConversion::Local>(conversion.value)) {
        in_prim_space = *clip_rect;
      } else if (const auto* so = std::get_if<ScaleOffset>(&conversion.value)) {
        in_prim_space = map_by(*so, *clip_rect);
      }
      // A clip that relates to the primitive only through a world transform has no rect here. It
      // leaves the local clip rect as it is and takes effect in `build_chain`.
      if (in_prim_space) {
        const std::optional<geom::LayoutRect> clipped =
            local_clip_rect.intersection(*in_prim_space);
        // The clips gathered so far stay in the list, but the missing rect makes
        // `build_clip_chain_instance` return before it reads them.
        if (!clipped) return;
        local_clip_rect = *clipped;
      }
    }
    // Clips already folded into the rect are gathered too: a rounded rectangle still has corners
    // to cut, and each clip must be classified before it can become an entry.
    active_clips.push_back(ActiveClip{link.handle, clip_node_index, std::move(conversion)});
  }
  // Set only once every clip has left something. With no clip ids, this is the primitive's own
  // clip rect unchanged.
  active_local_clip_rect = local_clip_rect;
}

// Starts from the entries rather than the chain links, so clips that the primitive's own build
// found to have no effect are not looked at again for its parts.
void ClipStore::set_active_clips_from_clip_chain(const ClipChainInstance& prim_clip_chain,
                                                 SpatialNodeIndex prim_spatial_node_index,
                                                 const ClipScrollTree& tree,
                                                 const ClipDataStore& clip_data_store) {
  active_clips.clear();
  // This rect already holds the intersection made when the primitive's clips were gathered, so no
  // rect is intersected again here.
  active_local_clip_rect = prim_clip_chain.local_clip_rect;
  for (const ClipNodeEntry& entry : entries_of(prim_clip_chain)) {
    const ClipNode& node = clip_data_store[entry.handle];
    // An entry stores flags but not the conversion, so the conversion is worked out anew from the
    // tree.
    active_clips.push_back(ActiveClip{
        entry.handle, entry.spatial_node_index,
        ClipSpaceConversion::new_(prim_spatial_node_index, node.item.spatial_node_index, tree)});
  }
}

namespace {

// A primitive's rect under its local clip rect, in its own, the picture's and the world's space.
struct ChainRects {
  // Tested against clips in the same coordinate system, after being taken into the clip's space
  // where that differs.
  geom::LayoutRect local_bounding_rect;
  // Handed on unchanged as the instance's `picture_clip_rect`.
  geom::PictureRect pic_clip_rect;
  // Tested against clips known only by their world transform.
  geom::WorldRect world_clip_rect;
};

// None when the rect misses the clip rect or cannot be mapped.
std::optional<ChainRects> chain_rects(
    const geom::LayoutRect& local_prim_rect, const geom::LayoutRect& local_clip_rect,
    const SpaceMapper<geom::LayoutPixel, geom::PicturePixel>& prim_to_pic_mapper,
    const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& pic_to_world_mapper) {
  // Clipping comes before mapping, so the later spaces see only the visible part: a primitive from
  // 0 to 100 under a clip rect from 50 to 200 is mapped as 50 to 100.
  const std::optional<geom::LayoutRect> local_bounding_rect =
      local_prim_rect.intersection(local_clip_rect);
  if (!local_bounding_rect) return std::nullopt;
  const std::optional<geom::PictureRect> pic_clip_rect =
      prim_to_pic_mapper.map(*local_bounding_rect);
  if (!pic_clip_rect) return std::nullopt;
  const std::optional<geom::WorldRect> world_clip_rect = pic_to_world_mapper.map(*pic_clip_rect);
  if (!world_clip_rect) return std::nullopt;
  return ChainRects{*local_bounding_rect, *pic_clip_rect, *world_clip_rect};
}

// The body of both chain builders: classifies `clips` against the primitive's rect and keeps the
// clips that cut it as entries of `store`. With `refreshed` (one flag per clip), a clip whose flag
// is set skips its GPU data refresh, and every refreshed clip gets its flag set.
std::optional<ClipChainInstance> build_chain(
    ClipStore& store, std::span<const ActiveClip> clips, const geom::LayoutRect& local_clip_rect,
    std::span<uint8_t> refreshed, const ChainRects& rects,
    const SpaceMapper<geom::LayoutPixel, geom::PicturePixel>& prim_to_pic_mapper,
    const ClipScrollTree& tree, GpuCache& gpu_cache, ClipImageResources& resources,
    float device_pixel_scale, const geom::WorldRect& world_rect, ClipDataStore& clip_data_store,
    bool request_resources) {
  std::vector<ClipNodeEntry>& clip_entries = store.clip_entries;
  std::vector<MaskTile>& mask_tiles = store.mask_tiles;
  // Both lengths are taken before anything is appended. They mark where this chain's run begins
  // and where to cut back to if a clip removes the primitive.
  const auto first_clip = static_cast<uint32_t>(clip_entries.size());
  const size_t first_mask_tile = mask_tiles.size();
  bool clips_in_other_spaces = false;
  bool mask_needed = false;
  bool rejected = false;

  for (size_t clip_index = 0; clip_index < clips.size(); ++clip_index) {
    const ActiveClip& clip = clips[clip_index];
    // Mutable because the refresh below writes cache handles and, for box shadows, the cache key
    // into the shared node.
    ClipNode& node = clip_data_store[clip.handle];
    const ClipItemKind& kind = node.item.kind;
    ClipResult result = ClipResult::Partial;
    ClipNodeFlags flags;
    bool axis_aligned = true;
    // The primitive's visible part in the clip's space, where it can be had.
    std::optional<geom::LayoutRect> clip_space_rect;

    if (std::holds_alternative<ClipSpaceConversion::Local>(clip.conversion.value)) {
      flags.bits = ClipNodeFlags::SAME_SPATIAL_NODE | ClipNodeFlags::SAME_COORD_SYSTEM;
      clip_space_rect = rects.local_bounding_rect;
      result = kind.get_clip_result(*clip_space_rect);
    } else if (const auto* so = std::get_if<ScaleOffset>(&clip.conversion.value)) {
      clips_in_other_spaces = true;
      flags.bits = ClipNodeFlags::SAME_COORD_SYSTEM;
      // The primitive is taken into the clip's space, not the reverse, because the clip's geometry
      // is stored there. With scale 2 and offset 10, a visible span from 30 to 50 is tested as 10
      // to 20.
      clip_space_rect = unmap_by(*so, rects.local_bounding_rect);
      result = kind.get_clip_result(*clip_space_rect);
    } else {
      const auto& transform = std::get<geom::LayoutToWorldTransform>(clip.conversion.value);
      clips_in_other_spaces = true;
      // A clip in the root coordinate system counts as aligned without a look at its matrix;
      // others must pass the entry test.
      axis_aligned =
          tree.node(clip.spatial_node_index).coordinate_system_id == kRootCoordinateSystemId ||
          is_axis_aligned_2d(transform);
      // May be none when the transform gives no footprint. The classification below works from the
      // world rect instead, so this value matters only for choosing mask tiles.
      clip_space_rect = MatrixHelpers::inverse_rect_footprint(transform, rects.world_clip_rect);
      result = kind.get_clip_result_with_transform(transform, rects.world_clip_rect, world_rect);
    }

    const auto* image = std::get_if<ClipItemKind::Image>(&kind.value);
    // Overrides whatever the classification said. It also keeps a zero stride from reaching the
    // repetitions in `push_mask_tiles`.
    if (image && image->repeat && image->rect.is_empty()) {
      VX_WARN(kLogTarget, "Repeating clip mask {} of no size: nothing is drawn", dbg(image->image));
      result = ClipResult::Reject;
    }
    // The clip does not cut the visible part, so it gets no entry and no GPU refresh.
    // `clips_in_other_spaces` may already be set by it, since that flag covers examined clips, not
    // just kept ones.
    if (result == ClipResult::Accept) continue;
    // One rejecting clip settles the result, so the clips after it are not examined.
    if (result == ClipResult::Reject) {
      rejected = true;
      break;
    }

    // An empty span means the caller tracks nothing and each kept clip is refreshed. A segment
    // build with no clips also passes an empty span, but then this loop does not run.
    if (refreshed.empty()) {
      update_clip_node_gpu_data(node, gpu_cache, device_pixel_scale);
    } else if (!refreshed[clip_index]) {
      // A later segment of the same primitive finds the node as this one leaves it, at the same
      // scale: refreshing it again would write nothing new.
      update_clip_node_gpu_data(node, gpu_cache, device_pixel_scale);
      // The flag outlives this call and does not record the scale, so a change of
      // `device_pixel_scale` needs a new `gather_segment_clips` first.
      refreshed[clip_index] = 1;
    }

    if (const auto* rr = std::get_if<ClipItemKind::RoundedRectangle>(&kind.value)) {
      // The batcher picks its fast or slow rectangle list by this flag. Unequal radii or a rotated
      // clip leave it unset, and the clip goes through the slow list.
      if (axis_aligned && rr->radius.is_uniform()) flags.bits |= ClipNodeFlags::USE_FAST_PATH;
    }

    std::optional<MaskTileRange> tile_range;
    if (image) {
      const std::optional<ClipMaskImage> mask_image = resources.image_template(image->image);
      if (!mask_image) {
        VX_WARN(kLogTarget, "Clip mask with missing image key {}", dbg(image->image));
        // A missing image drops just this clip: it gets no entry and does not ask for a mask, and
        // the primitive is kept. This differs from a present mask with no tile in view, which
        // rejects the primitive.
        continue;
      }
      // A tile size of zero is handled as an untiled image, so the tile iteration does not see a
      // zero size.
      if (mask_image->tile_size && *mask_image->tile_size > 0) {
        // Under a transform without an inverse footprint the primitive's own rect stands in.
        const geom::LayoutRect seen = clip_space_rect.value_or(rects.local_bounding_rect);
        // A repeating mask reaches past its own rect, so it is not cut to it. For a mask over 0 to
        // 100 and a visible span from 150 to 250, the repeating one goes on to gather tiles, while
        // the other has no overlap and rejects the primitive.
        const std::optional<geom::LayoutRect> visible =
            image->repeat ? std::optional(seen) : seen.intersection(image->rect);
        const size_t start = mask_tiles.size();
        if (visible) {
          push_mask_tiles(*image, *mask_image, *mask_image->tile_size, *visible, request_resources,
                          resources, mask_tiles);
        }
        // No tile of the mask is in view: the mask keeps nothing of the primitive.
        if (mask_tiles.size() == start) {
          rejected = true;
          break;
        }
        // If the list grew from 5 to 8 tiles, the range is first 5, count 3. Indices are stored
        // rather than pointers because later masks may reallocate the list.
        tile_range = MaskTileRange{static_cast<uint32_t>(start),
                                   static_cast<uint32_t>(mask_tiles.size() - start)};
      } else if (request_resources) {
        // With no tile range on the entry, the batcher draws the mask as one instance over the
        // whole image rect.
        resources.request_image(ImageRequest{image->image, api::ImageRendering::Auto, {}});
      }
    }

    // A plain rect in the primitive's coordinate system is applied by the primitive's shader
    // through its local clip rect.
    const auto* rect = std::get_if<ClipItemKind::Rectangle>(&kind.value);
    // A clip-out rectangle, or one in another coordinate system, cannot be folded into a local
    // rect and needs a mask. This test must agree with the batcher, which draws nothing for
    // exactly the rectangles that pass it.
    const bool in_shader = rect && rect->mode == api::ClipMode::Clip &&
                           flags.contains(ClipNodeFlags::SAME_COORD_SYSTEM);
    if (!in_shader) mask_needed = true;

    // Shader-applied rectangles are stored as well, so segment chains built from these entries
    // still test against them.
    clip_entries.push_back(ClipNodeEntry{clip.handle, flags, clip.spatial_node_index, tile_range});
  }

  if (rejected) {
    // Nothing refers to the entries of a rejected primitive.
    clip_entries.resize(first_clip);
    // Only the two lists are cut back. GPU data refreshed and images requested for clips before
    // the rejecting one stay as they are.
    mask_tiles.resize(first_mask_tile);
    return std::nullopt;
  }
  // A count of zero is still a valid result: the primitive is visible and no clip was kept for it,
  // which is different from returning none.
  return ClipChainInstance{first_clip,
                           static_cast<uint32_t>(clip_entries.size()) - first_clip,
                           local_clip_rect,
                           rects.pic_clip_rect,
                           prim_to_pic_mapper.reference_node,
                           clips_in_other_spaces,
                           mask_needed};
}

}  // namespace

std::optional<ClipChainInstance> ClipStore::build_clip_chain_instance(
    const geom::LayoutRect& local_prim_rect,
    const SpaceMapper<geom::LayoutPixel, geom::PicturePixel>& prim_to_pic_mapper,
    const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& pic_to_world_mapper,
    const ClipScrollTree& tree, GpuCache& gpu_cache, ClipImageResources& resources,
    float device_pixel_scale, const geom::WorldRect& world_rect, ClipDataStore& clip_data_store,
    bool request_resources) {
  // Covers a gather that stopped because its clips left nothing. On this and the next early
  // return, the active clips stay in place until the next gather clears them.
  if (!active_local_clip_rect) return std::nullopt;
  const std::optional<ChainRects> rects = chain_rects(local_prim_rect, *active_local_clip_rect,
                                                      prim_to_pic_mapper, pic_to_world_mapper);
  if (!rects) return std::nullopt;

  // Taken out, so that the store's list is empty afterwards; its storage is handed back below.
  std::vector<ActiveClip> clips = std::move(active_clips);
  // A moved-from vector is valid but its contents are unspecified, so it is cleared explicitly.
  active_clips.clear();
  std::optional<ClipChainInstance> chain = build_chain(
      *this, clips, *active_local_clip_rect, {}, *rects, prim_to_pic_mapper, tree, gpu_cache,
      resources, device_pixel_scale, world_rect, clip_data_store, request_resources);
  // Clearing keeps the capacity, so the next primitive's gather can reuse the allocation. The
  // local clip rect is not reset, so each build needs its own gather before it; otherwise it would
  // run with a rect and no clips.
  clips.clear();
  active_clips = std::move(clips);
  return chain;
}

// Because the result lives outside the store, segment builds can append entries and other
// primitives can be gathered without disturbing it.
void ClipStore::gather_segment_clips(const ClipChainInstance& prim_clip_chain,
                                     SpatialNodeIndex prim_spatial_node_index,
                                     const ClipScrollTree& tree,
                                     const ClipDataStore& clip_data_store,
                                     SegmentClips& out) const {
  out.clips.clear();
  out.refreshed.clear();
  out.local_clip_rect = prim_clip_chain.local_clip_rect;
  for (const ClipNodeEntry& entry : entries_of(prim_clip_chain)) {
    const ClipNode& node = clip_data_store[entry.handle];
    out.clips.push_back(ActiveClip{
        entry.handle, entry.spatial_node_index,
        ClipSpaceConversion::new_(prim_spatial_node_index, node.item.spatial_node_index, tree)});
  }
  // Done after the gather so that there is one flag per clip; `build_chain` indexes both by the
  // same position. An empty vector would instead mean that nothing is tracked.
  out.refreshed.assign(out.clips.size(), 0);
}

std::optional<ClipChainInstance> ClipStore::build_segment_clip_chain_instance(
    SegmentClips& segment_clips, const geom::LayoutRect& local_segment_rect,
    const SpaceMapper<geom::LayoutPixel, geom::PicturePixel>& prim_to_pic_mapper,
    const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& pic_to_world_mapper,
    const ClipScrollTree& tree, GpuCache& gpu_cache, ClipImageResources& resources,
    float device_pixel_scale, const geom::WorldRect& world_rect, ClipDataStore& clip_data_store) {
  // Only the segment's rect changes between calls; the clip rect and the clips stay those of the
  // whole primitive.
  const std::optional<ChainRects> rects = chain_rects(
      local_segment_rect, segment_clips.local_clip_rect, prim_to_pic_mapper, pic_to_world_mapper);
  if (!rects) return std::nullopt;
  // The segment's entries form a new run after those already stored, so the primitive's own run
  // stays valid. The clips come from `segment_clips`, not from `clip_entries`, so growing that
  // list does not disturb the walk.
  return build_chain(*this, segment_clips.clips, segment_clips.local_clip_rect,
                     segment_clips.refreshed, *rects, prim_to_pic_mapper, tree, gpu_cache,
                     resources, device_pixel_scale, world_rect, clip_data_store, false);
}

namespace {

// Asks for every cache line of a clip node's slot: a chain's walk reads the node's kind, whose
// tag sits after its largest alternative, and its spatial node and GPU handle after that.
void prefetch_node(const ClipDataStore& clip_data_store, ClipDataHandle handle) {
  const auto& items = clip_data_store.items();
  // The handle may come from a link or entry that is only being guessed at ahead of time, so a bad
  // index is skipped rather than fatal.
  if (handle.index >= items.size()) return;
  const char* p = reinterpret_cast<const char*>(&items[handle.index]);
  // The step is a 64-byte cache line: a slot of 200 bytes is asked for at offsets 0, 64, 128 and
  // 192.
  for (size_t offset = 0; offset < sizeof(items[handle.index]); offset += 64) {
    __builtin_prefetch(p + offset);
  }
}

}  // namespace

void ClipStore::prefetch_chain_nodes(ClipChainId clip_chain_id,
                                     const ClipDataStore& clip_data_store, size_t max_links) const {
  ClipChainId id = clip_chain_id;
  // The bounds test also ends the walk at the root, whose parent is NONE and names no link.
  // `max_links` caps the work on long chains.
  for (size_t i = 0; i < max_links && id.value < chain_links.size(); ++i) {
    const ClipChainLink& link = chain_links[id.value];
    prefetch_node(clip_data_store, link.handle);
    id = link.parent_clip_chain_id;
  }
}

void ClipStore::prefetch_entry_nodes(const ClipChainInstance& instance,
                                     const ClipDataStore& clip_data_store) const {
  // Summed in 64 bits because a 32-bit sum could wrap: 4294967295 plus 2 would give 1 and pass the
  // test below. A range that runs past the end is skipped whole.
  const uint64_t end = uint64_t{instance.first_clip} + instance.clip_count;
  if (end > clip_entries.size()) return;
  for (uint64_t i = instance.first_clip; i < end; ++i) {
    prefetch_node(clip_data_store, clip_entries[i].handle);
  }
}

// Gives one `MaskClip` per entry, in entry order, so positions in `clips` match positions in the
// range. The range must lie inside the frame's entries, or `entries_in` is fatal.
void resolve_mask_clips(const ClipStore& clip_store, ClipNodeRange range,
                        ClipDataStore& clip_data_store, std::vector<MaskClip>& clips) {
  clips.clear();
  for (const ClipNodeEntry& entry : clip_store.entries_in(range.first, range.count)) {
    ClipNode& node = clip_data_store[entry.handle];
    ClipItemKind& kind = node.item.kind;
    if (const auto* r = std::get_if<ClipItemKind::Rectangle>(&kind.value)) {
      // The flag is carried along because a clip rectangle in the primitive's coordinate system
      // adds nothing to the mask, while a clip-out one does in either case.
      clips.push_back(MaskClip{
          MaskClip::Rectangle{r->mode, entry.flags.contains(ClipNodeFlags::SAME_COORD_SYSTEM)}});
    } else if (std::holds_alternative<ClipItemKind::RoundedRectangle>(kind.value)) {
      clips.push_back(MaskClip{MaskClip::RoundedRectangle{}});
    } else if (std::holds_alternative<ClipItemKind::Image>(kind.value)) {
      clips.push_back(MaskClip{MaskClip::Image{}});
    } else {
      // Points into the data store rather than copying, so the pointer lasts only while the node
      // stays in place and remains a box shadow. Entries that name the same clip share one source,
      // and the cache key in it is the one set by the last refresh.
      clips.push_back(
          MaskClip{MaskClip::BoxShadow{&std::get<ClipItemKind::BoxShadow>(kind.value).source}});
    }
  }
}

}  // namespace vexil
