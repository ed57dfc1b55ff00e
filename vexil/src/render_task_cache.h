// The render-task cache: drawings worth keeping across frames (blurred box-shadow masks, border
// segments, line patterns, gradient strips, spaced copies of images), each held by a
// texture-cache entry under its key. A producer asks for its key every frame; while the texture
// cache still holds the entry, the request only marks it used; once it is gone the producer's
// tasks are built again, drawn in passes of their own before the main passes, and their result
// is placed in the texture cache. The cache belongs to the resource cache, which prunes it at
// every frame start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/border.h"
#include "vexil/src/box_shadow.h"
#include "vexil/src/freelist.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/prim_store/gradient_key.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/render_task.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/texture_cache_handle.h"
#include "vexil_api/src/image.h"

namespace vexil {

class RenderTaskGraph;

// What the render-task cache needs of the texture cache, which lives with the render backend.
class RenderTaskTextureCache {
 public:
  // Where a placed entry lives.
  struct Placement {
    CacheTextureId texture;
    // The layer of a shared-array or picture entry; 0 for a standalone texture.
    int32_t layer = 0;
    // Texels of the layer: the entry's origin in a shared array, (0, 0) otherwise.
    geom::DeviceIntRect rect;
  };

  virtual ~RenderTaskTextureCache() = default;

  // Whether the handle still names an entry.
  virtual bool is_allocated(const TextureCacheHandle& handle) const = 0;
  // Marks the entry used this frame and keeps its UV blocks in the GPU cache.
  virtual void request(const TextureCacheHandle& handle, GpuCache& gpu_cache) = 0;
  // `request` for a handle that still names an entry; returns whether it did. A cache can answer
  // with one lookup of the entry where the two calls take two.
  virtual bool request_if_allocated(const TextureCacheHandle& handle, GpuCache& gpu_cache) {
    if (!is_allocated(handle)) return false;
    request(handle, gpu_cache);
    return true;
  }
  // Places an entry of `descriptor`'s size and format for a render task's result: linear
  // filtering, no pixels to upload, the whole entry dirty, no eviction notice, evicted when not
  // used in the previous frame.
  virtual void update_render_task(TextureCacheHandle& handle,
                                  const api::ImageDescriptor& descriptor,
                                  std::array<float, 3> user_data, GpuCache& gpu_cache,
                                  const UvLayout& uv_rect_kind) = 0;
  // Fatal for a handle that names no entry.
  virtual Placement placement(const TextureCacheHandle& handle) const = 0;
  // The formats of the shared arrays that alpha and colour tasks draw into.
  virtual api::ImageFormat alpha_task_format() const = 0;
  virtual api::ImageFormat color_task_format() const = 0;
};

struct RenderTaskCacheKeyKind {
  // Tags 0 to 4.
  std::variant<ImageCacheKey, BoxShadowCacheKey, BorderSegmentKey, LineDecorationCacheKey,
               GradientCacheKey>
      value;

  bool operator==(const RenderTaskCacheKeyKind&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, value.index());
    std::visit([&h](const auto& v) { vx_hash(h, v); }, value);
  }
};

struct RenderTaskCacheKey {
  geom::DeviceIntSize size;  // of the cached drawing
  RenderTaskCacheKeyKind kind;

  bool operator==(const RenderTaskCacheKey&) const = default;
  VX_HASH_FIELDS(size, kind)
};

struct RenderTaskCacheEntry {
  // Handed to the texture cache and from there into the entry's `ImageSource`.
  std::optional<std::array<float, 3>> user_data;
  bool is_opaque = false;
  TextureCacheHandle handle;
};

// Builds the tasks of a cached drawing in the graph and returns the root whose result is kept,
// or none when a task was refused.
using RenderTaskBuilder = absl::FunctionRef<std::optional<RenderTaskId>(RenderTaskGraph&)>;

class RenderTaskCache {
 public:
  // The entry of `key`, drawn afresh by `build` when the texture cache no longer holds it. None
  // when the drawing was refused (a task too large): the caller skips what needed it. A `hint`
  // that the caller keeps for this key (see `RenderTaskCacheHint`) spares the map search while
  // its entry lives, and is left naming the key's entry.
  std::optional<RenderTaskCacheEntryHandle> request_render_task(
      const RenderTaskCacheKey& key, RenderTaskTextureCache& texture_cache, GpuCache& gpu_cache,
      RenderTaskGraph& graph, std::optional<std::array<float, 3>> user_data, bool is_opaque,
      RenderTaskBuilder build, RenderTaskCacheHint* hint = nullptr);

  // Places the freshly built task `id` in the texture cache under `entry`.
  static void alloc_render_task(RenderTaskGraph& graph, RenderTaskId id,
                                RenderTaskCacheEntry& entry, GpuCache& gpu_cache,
                                RenderTaskTextureCache& texture_cache);

  // Drops the entries whose texture-cache entries are gone, freeing their slots in slot order.
  void begin_frame(const RenderTaskTextureCache& texture_cache);
  // Drops every entry, freeing the slots in slot order.
  void clear();

  // Fatal "bug: invalid render task cache handle" for a stale handle.
  const RenderTaskCacheEntry& get_cache_entry(const RenderTaskCacheEntryHandle& handle) const;

  size_t entry_count() const { return cache_entries_.active_count(); }

 private:
  using OwnedEntryHandle = OwnedHandle<render_task_cache::CacheEntryMarker>;

  // Removes the entries whose slots `gone_` marks (`count` of them at most) and frees their
  // slots in slot order, so that the reuse order does not depend on the map's.
  void free_marked(size_t count);

  // Keeps `live_` in step with the slots of `cache_entries_`.
  void note_live(const RenderTaskCacheEntryHandle& handle, const TextureCacheHandle& texture);

  HashMap<RenderTaskCacheKey, OwnedEntryHandle> map_;
  FreeList<RenderTaskCacheEntry, render_task_cache::CacheEntryMarker> cache_entries_;
  // Per slot of `cache_entries_`, its entry's epoch and texture-cache handle while it holds one:
  // a hinted request checks its entry and reaches the texture cache through this dense list,
  // four slots to a cache line, without the entry record.
  struct LiveSlot {
    uint32_t epoch = 0;
    bool live = false;
    TextureCacheHandle texture;
  };
  std::vector<LiveSlot> live_;
  // Per slot, whether `free_marked` drops its entry; kept to spare an allocation every frame.
  std::vector<uint8_t> gone_;
};

// ---- the drawings of the producers; each task is dynamic of the key's size ----

std::optional<RenderTaskId> add_gradient_task(RenderTaskGraph& graph, geom::DeviceIntSize size,
                                              const GradientCacheKey& key);
std::optional<RenderTaskId> add_line_decoration_task(RenderTaskGraph& graph,
                                                     geom::DeviceIntSize size,
                                                     const LineDecorationCacheKey& key);
// The shadow's rounded rect drawn from its clip data at `local_pos`, then blurred by the key's
// radius; the horizontal blur is the root.
std::optional<RenderTaskId> add_box_shadow_tasks(RenderTaskGraph& graph, geom::DeviceIntSize size,
                                                 const BoxShadowCacheKey& key,
                                                 geom::LayoutPoint local_pos,
                                                 float device_pixel_scale,
                                                 GpuCacheAddress clip_data_address,
                                                 bool gpu_supports_fast_clears);
// The image scaled with `padding` into a target of `target_kind`, then blitted; the blit is the
// root.
std::optional<RenderTaskId> add_image_tasks(RenderTaskGraph& graph, geom::DeviceIntSize size,
                                            const ImageCacheKey& key, RenderTargetKind target_kind,
                                            geom::DeviceIntSideOffsets padding);
std::optional<RenderTaskId> add_border_segment_task(RenderTaskGraph& graph,
                                                    geom::DeviceIntSize size,
                                                    std::vector<BorderInstance> instances);

}  // namespace vexil
