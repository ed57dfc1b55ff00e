#include "vexil/src/clip_batch.h"

#include <algorithm>
#include <string>
#include <variant>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/clip_node.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/render_task.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/util.h"

namespace vexil {
namespace {

constexpr const char* kTarget = "vexil::batch";

// How far past a mask's entries the entries and the nodes of the next masks are asked for.
constexpr size_t kEntriesAhead = 8;
constexpr size_t kNodesAhead = 4;

void prefetch_node(const ClipDataStore& store, ClipDataHandle handle) {
  const auto& items = store.items();
  if (handle.index >= items.size()) return;
  const char* const node = reinterpret_cast<const char*>(&items[handle.index]);
  for (size_t offset = 0; offset < sizeof(items[0]); offset += 64) {
    __builtin_prefetch(node + offset);
  }
}

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string request_debug_text(const ImageRequest& request) {
  std::string text;
  DebugOut out(text);
  DebugStruct(out, "ImageRequest")
      .field("key", request.key)
      .field("rendering", request.rendering)
      .field("tile", request.tile)
      .finish();
  return text;
}

// The clips of one mask task, with the instance every clip starts from.
struct MaskBatching {
  ClipBatcher& batcher;
  const ClipBatchContext& ctx;
  ClipMaskInstance base;
  geom::DeviceIntRect actual_rect;
  bool is_first = true;

  ClipBatchList& list() {
    return is_first && !batcher.gpu_supports_fast_clears ? batcher.first_clips
                                                         : batcher.later_clips;
  }

  // The image mask (or one tile of it) `request` over `rect`; skipped with a warning while the
  // image is missing or failed to upload. Returns whether an instance was added.
  bool add_image(const ClipMaskInstance& instance, const ImageRequest& request,
                 const geom::LayoutRect& mask_rect, const geom::LayoutRect& tile_rect) {
    ResourceCache& resources = ctx.resource_cache;
    const ImageResult* result = resources.get_image_result(request.key);
    if (!result && !resources.get_image_template(request.key)) {
      // A key the host never added (or already deleted): nothing to draw with.
      VX_WARN(kTarget, "Warnings: skip a image mask");
      VX_DEBUG(kTarget, "request: {}", request_debug_text(request));
      return false;
    }
    if (!result) fatal("Didn't find a cached resource with that ID!");
    if (std::holds_alternative<ImageResult::Failed>(result->value)) {
      VX_WARN(kTarget, "Warnings: skip a image mask");
      VX_DEBUG(kTarget, "request: {}", request_debug_text(request));
      return false;
    }
    const ImageCacheEntry& entry = resources.get_cached_image(request);
    const CacheItem item = resources.texture_cache().get(entry.texture_cache_handle);
    ClipMaskInstance image = instance;
    image.resource_address = ctx.gpu_cache.get_address(item.uv_rect_handle);
    image.local_pos = mask_rect.origin;
    image.tile_rect = tile_rect;
    list()
        .images[TextureSource{TextureSource::TextureCache{item.texture_id, item.swizzle}}]
        .push_back(image);
    return true;
  }

  // A rectangle clip over the whole task, or, for a large mask in the root coordinate system,
  // over the 128-pixel tiles of the task that the clip rect does not wholly cover.
  void add_tiled_rectangle(const ClipMaskInstance& instance, const geom::LayoutRect& clip_rect,
                           SpatialNodeIndex clip_node, float device_pixel_scale) {
    std::vector<ClipMaskInstance>& rects = list().slow_rectangles;
    const int32_t w = actual_rect.width();
    const int32_t h = actual_rect.height();
    const SpatialNode& node = ctx.spatial_tree.node(clip_node);
    if (int64_t{w} * int64_t{h} < kMinTiledClipMaskArea || node.coordinate_system_id.value != 0) {
      rects.push_back(instance);
      return;
    }
    const geom::LayoutRect local{node.content_transform.map_point(clip_rect.origin),
                                 {clip_rect.size.width * node.content_transform.scale.x,
                                  clip_rect.size.height * node.content_transform.scale.y}};
    const std::optional<geom::WorldRect> world =
        util::project_rect(geom::LayoutToWorldTransform{}, local, ctx.screen_world_rect);
    if (!world) {
      rects.push_back(instance);
      return;
    }
    // The clip rect in device pixels, unrounded: a tile is skipped only when wholly inside it.
    const float x0 = world->origin.x * device_pixel_scale;
    const float y0 = world->origin.y * device_pixel_scale;
    const float x1 = x0 + world->size.width * device_pixel_scale;
    const float y1 = y0 + world->size.height * device_pixel_scale;
    const float ax = static_cast<float>(actual_rect.origin.x);
    const float ay = static_cast<float>(actual_rect.origin.y);
    for (int32_t ty = 0; ty < h; ty += kClipMaskTileSize) {
      const int32_t th = std::min(kClipMaskTileSize, h - ty);
      for (int32_t tx = 0; tx < w; tx += kClipMaskTileSize) {
        const int32_t tw = std::min(kClipMaskTileSize, w - tx);
        const float left = ax + static_cast<float>(tx);
        const float top = ay + static_cast<float>(ty);
        const bool inside = x0 <= left && left + static_cast<float>(tw) <= x1 && y0 <= top &&
                            top + static_cast<float>(th) <= y1;
        if (inside) continue;
        ClipMaskInstance tile = instance;
        tile.sub_rect = {{static_cast<float>(tx), static_cast<float>(ty)},
                         {static_cast<float>(tw), static_cast<float>(th)}};
        rects.push_back(tile);
      }
    }
  }
};

}  // namespace

void ClipBatcher::add(const ClipNodeRange& clip_node_range,
                      SpatialNodeIndex root_spatial_node_index, const ClipBatchContext& ctx,
                      const geom::DeviceIntRect& actual_rect, float device_pixel_scale,
                      geom::DevicePoint task_origin, geom::DevicePoint screen_origin) {
  const std::span<const ClipNodeEntry> entries =
      ctx.clip_store.entries_in(clip_node_range.first, clip_node_range.count);
  // Masks are batched in the order they were made, and their clips were stored in that order:
  // the next masks' entries most likely follow this one's. Ask for the entries a few places past
  // this range, and for the nodes of those just past it (whose lines an earlier call asked for),
  // so that the next masks find them loaded.
  const std::vector<ClipNodeEntry>& stored = ctx.clip_store.clip_entries;
  const size_t end = size_t{clip_node_range.first} + clip_node_range.count;
  if (end + kEntriesAhead < stored.size()) __builtin_prefetch(&stored[end + kEntriesAhead]);
  for (size_t i = end; i < std::min(end + kNodesAhead, stored.size()); ++i) {
    prefetch_node(ctx.clip_data_store, stored[i].handle);
  }
  MaskBatching mask{*this, ctx, {}, actual_rect, true};
  // From the raster space the mask's pixels lie in into the world: the root's raster space is
  // world space itself.
  mask.base.prim_transform_id =
      root_spatial_node_index == kRootSpatialNodeIndex
          ? TransformId::identity()
          : ctx.transforms.get_id(root_spatial_node_index, kRootSpatialNodeIndex, ctx.spatial_tree);
  mask.base.sub_rect = {
      {0, 0}, {static_cast<float>(actual_rect.width()), static_cast<float>(actual_rect.height())}};
  mask.base.task_origin = task_origin;
  mask.base.screen_origin = screen_origin;
  mask.base.device_pixel_scale = device_pixel_scale;

  for (const ClipNodeEntry& entry : entries) {
    const ClipNode& node = ctx.clip_data_store[entry.handle];
    const TransformId clip_transform_id =
        ctx.transforms.get_id(entry.spatial_node_index, kRootSpatialNodeIndex, ctx.spatial_tree);
    const GpuCacheAddress clip_data_address = ctx.gpu_cache.get_address(node.gpu_cache_handle);
    // The one instance of a plain or rounded rectangle clip, written straight into its list.
    const auto put = [&](std::vector<ClipMaskInstance>& list, geom::LayoutPoint local_pos) {
      ClipMaskInstance& out = list.emplace_back(mask.base);
      out.clip_transform_id = clip_transform_id;
      out.clip_data_address = clip_data_address;
      out.local_pos = local_pos;
    };
    // The instance the clips with several instances or a texture start from.
    const auto instance_at = [&](geom::LayoutPoint local_pos) {
      ClipMaskInstance instance = mask.base;
      instance.clip_transform_id = clip_transform_id;
      instance.clip_data_address = clip_data_address;
      instance.local_pos = local_pos;
      return instance;
    };

    const bool added = std::visit(
        Overloaded{
            [&](const ClipItemKind::Rectangle& rect) {
              if (rect.mode == api::ClipMode::ClipOut) {
                put(mask.list().slow_rectangles, rect.rect.origin);
                return true;
              }
              // In the primitive's own coordinate system the primitive's shader clips to it.
              if (entry.flags.contains(ClipNodeFlags::SAME_COORD_SYSTEM)) return false;
              mask.add_tiled_rectangle(instance_at(rect.rect.origin), rect.rect,
                                       entry.spatial_node_index, device_pixel_scale);
              return true;
            },
            [&](const ClipItemKind::RoundedRectangle& rect) {
              ClipBatchList& list = mask.list();
              put(entry.flags.contains(ClipNodeFlags::USE_FAST_PATH) ? list.fast_rectangles
                                                                     : list.slow_rectangles,
                  rect.rect.origin);
              return true;
            },
            [&](const ClipItemKind::Image& image) {
              const ClipMaskInstance instance = instance_at({});
              // A mask whose image is missing draws nothing; the clip after it then still
              // initialises the mask.
              bool any = false;
              if (const std::optional<std::span<const MaskTile>> tiles =
                      ctx.clip_store.mask_tiles_of(entry)) {
                for (const MaskTile& tile : *tiles) {
                  any |= mask.add_image(
                      instance,
                      ImageRequest{image.image, api::ImageRendering::Auto, tile.tile_offset},
                      image.rect, tile.tile_rect);
                }
              } else {
                any = mask.add_image(
                    instance, ImageRequest{image.image, api::ImageRendering::Auto, std::nullopt},
                    image.rect, image.rect);
              }
              return any;
            },
            [&](const ClipItemKind::BoxShadow& shadow) {
              if (!shadow.source.cache_handle) fatal("bug: render task handle not allocated");
              ResourceCache& resources = ctx.resource_cache;
              const RenderTaskCacheEntry& cached =
                  resources.render_task_cache().get_cache_entry(*shadow.source.cache_handle);
              const CacheItem item = resources.texture_cache().get(cached.handle);
              ClipMaskInstance& out = mask.list()
                                          .box_shadows[TextureSource{TextureSource::TextureCache{
                                              item.texture_id, item.swizzle}}]
                                          .emplace_back(mask.base);
              out.clip_transform_id = clip_transform_id;
              out.clip_data_address = clip_data_address;
              out.resource_address = ctx.gpu_cache.get_address(item.uv_rect_handle);
              return true;
            },
        },
        node.item.kind.value);
    if (added) mask.is_first = false;
  }
}

}  // namespace vexil
