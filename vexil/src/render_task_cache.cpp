/*
 * Keeps finished drawings from frame to frame by tying a key to an entry that holds a
 * texture-cache handle. A request finds the entry by hint or map and asks the texture cache
 * whether the pixels are still there; if not, it runs the caller's builder and moves the root task
 * from a dynamic place into the texture cache. The map, the entry list and the dense slot list
 * describe the same entries and have to change together. Pruning and clearing mark slots first,
 * then share one routine that frees them. The functions at the end add the tasks of the particular
 * drawings to a graph.
 */
#include "vexil/src/render_task_cache.h"

#include <algorithm>

#include "base/fatal.h"
#include "vexil/src/render_task_graph.h"

namespace vexil {

namespace {

// The size is tested before anything is added, so a refused task leaves the graph as it was.
template <typename Kind>
std::optional<RenderTaskId> add_single(RenderTaskGraph& graph, geom::DeviceIntSize size, Kind kind,
                                       TargetClearMode clear_mode) {
  if (!render_task_size_ok(size)) return std::nullopt;
  return graph.add_dynamic(size, std::move(kind), clear_mode);
}

}  // namespace

// On a hit, the user data and opacity passed in are ignored and the entry keeps those of its last
// build. A refused build returns none but leaves the entry under its key, so a later request tries
// again.
std::optional<RenderTaskCacheEntryHandle> RenderTaskCache::request_render_task(
    const RenderTaskCacheKey& key, RenderTaskTextureCache& texture_cache, GpuCache& gpu_cache,
    RenderTaskGraph& graph, std::optional<std::array<float, 3>> user_data, bool is_opaque,
    RenderTaskBuilder build, RenderTaskCacheHint* hint) {
  // An entry lives exactly as long as its key is in the map, so a live hinted entry is the key's.
  RenderTaskCacheEntryHandle handle;
  const LiveSlot* known = nullptr;
  // Only the size is compared with the hint; that the rest of the key matches is up to the caller
  // and checked in debug builds alone. The epoch tells an entry from a later one that reuses its
  // slot.
  if (hint && hint->size == key.size && hint->handle.index < live_.size()) {
    const LiveSlot& slot = live_[hint->handle.index];
    if (slot.live && slot.epoch == hint->handle.epoch) known = &slot;
  }
  if (known) {
    handle = hint->handle;
#ifndef NDEBUG
    auto it = map_.find(key);
    if (it == map_.end() || it->second.weak() != handle) {
      fatal("bug: a render task cache hint names another key's entry");
    }
    if (cache_entries_.get(handle)->handle != known->texture) {
      fatal("bug: a render task cache slot's texture handle is out of date");
    }
#endif
  } else {
    // One probe of the map whether the key is new or known; a new key's entry is made only then.
    auto it = map_.lazy_emplace(key, [&](const auto& construct) {
      // The entry starts with a default texture handle, which is replaced once its drawing is
      // built and placed.
      OwnedEntryHandle owned =
          cache_entries_.insert(RenderTaskCacheEntry{user_data, is_opaque, TextureCacheHandle{}});
      note_live(owned.weak(), TextureCacheHandle{});
      construct(key, std::move(owned));
    });
    handle = it->second.weak();
    // Taken only after the insertion, because noting a new slot may resize the list and move its
    // elements.
    known = &live_[handle.index];
    if (hint) *hint = RenderTaskCacheHint{key.size, handle};
  }

  if (texture_cache.request_if_allocated(known->texture, gpu_cache)) return handle;

  // The builder may request other entries and so grow the slot list; the slot pointer must not be
  // used from here on.
  std::optional<RenderTaskId> root = build(graph);
  if (!root) return std::nullopt;
  graph.cacheable_render_tasks.push_back(*root);
  // Looked up again: the builder may have requested other entries.
  RenderTaskCacheEntry& entry = *cache_entries_.get(handle);
  entry.user_data = user_data;
  entry.is_opaque = is_opaque;
  alloc_render_task(graph, *root, entry, gpu_cache, texture_cache);
  // The slot keeps its own copy of the texture handle. Without this update the next request would
  // ask for the old handle and rebuild, and the next pruning would drop the entry.
  note_live(handle, entry.handle);
  return handle;
}

void RenderTaskCache::note_live(const RenderTaskCacheEntryHandle& handle,
                                const TextureCacheHandle& texture) {
  // Slots skipped by the growth stay not live. For example, noting index 5 in a list of 3 makes it
  // 6 long, with 3 and 4 empty.
  if (handle.index >= live_.size()) live_.resize(size_t{handle.index} + 1);
  live_[handle.index] = LiveSlot{handle.epoch, true, texture};
}

// The root must still be dynamic, as its size becomes the size of the cache entry. It also needs a
// UV layout, so a clip mask or readback cannot be a root.
void RenderTaskCache::alloc_render_task(RenderTaskGraph& graph, RenderTaskId id,
                                        RenderTaskCacheEntry& entry, GpuCache& gpu_cache,
                                        RenderTaskTextureCache& texture_cache) {
  const RenderTask& task = graph[id];
  const auto* location = std::get_if<RenderTaskLocation::Dynamic>(&task.location.value);
  if (!location) fatal("BUG: dynamic task was expected");

  const api::ImageFormat format = task.target_kind() == RenderTargetKind::Alpha
                                      ? texture_cache.alpha_task_format()
                                      : texture_cache.color_task_format();
  const api::ImageDescriptor descriptor{location->size, std::nullopt, 0,
                                        entry.is_opaque ? api::kImageDescriptorIsOpaque : 0u,
                                        format};
  // The handle is passed by reference and may be changed here, so the placement is read only
  // afterwards. Absent user data is sent as three zeros.
  texture_cache.update_render_task(entry.handle, descriptor,
                                   entry.user_data.value_or(std::array<float, 3>{0, 0, 0}),
                                   gpu_cache, task.uv_rect_kind());
  if (!texture_cache.is_allocated(entry.handle)) {
    fatal("BUG: was dropped from cache or not updated!");
  }
  const RenderTaskTextureCache::Placement placement = texture_cache.placement(entry.handle);
  graph.place_in_texture_cache(
      id, RenderTaskLocation::TextureCache{placement.texture, placement.layer, placement.rect});
}

void RenderTaskCache::begin_frame(const RenderTaskTextureCache& texture_cache) {
  // The entries are checked in slot order, through the dense list of their texture handles; the
  // map is walked for their keys only when some entry is gone.
  gone_.assign(live_.size(), 0);
  size_t gone_count = 0;
  for (uint32_t index = 0; index < live_.size(); ++index) {
    const LiveSlot& slot = live_[index];
    // Freed slots hold a default handle; without the live test they could count as gone and cause
    // a needless walk of the map.
    if (slot.live && !texture_cache.is_allocated(slot.texture)) {
      gone_[index] = 1;
      ++gone_count;
    }
  }
  if (gone_count != 0) free_marked(gone_count);
}

void RenderTaskCache::clear() {
  gone_.assign(live_.size(), 0);
  for (uint32_t index = 0; index < live_.size(); ++index) gone_[index] = live_[index].live;
  // Each key has one live slot, so the map's size is the exact number of marked slots.
  free_marked(map_.size());
}

void RenderTaskCache::free_marked(size_t count) {
  // Every key's slot is live, so a marked slot is its key's entry; the keys are dropped as the
  // map is walked, without searching for them again.
  std::vector<OwnedEntryHandle> freed;
  freed.reserve(count);
  for (auto it = map_.begin(); it != map_.end();) {
    if (gone_[it->second.index()]) {
      freed.push_back(std::move(it->second));
      // The iterator steps on before its element is erased, since erasing invalidates it. The
      // owned handle has already been moved out.
      map_.erase(it++);
    } else {
      ++it;
    }
  }
  // Map order is arbitrary: entries met in slots 7, 2 and 5 are freed as 2, 5 and 7.
  std::sort(freed.begin(), freed.end(), [](const OwnedEntryHandle& a, const OwnedEntryHandle& b) {
    return a.index() < b.index();
  });
  for (OwnedEntryHandle& owned : freed) {
    // The slot is cleared first, while the owned handle can still give its index; the next line
    // moves it away.
    live_[owned.index()] = LiveSlot{};
    cache_entries_.free(std::move(owned));
  }
}

const RenderTaskCacheEntry& RenderTaskCache::get_cache_entry(
    const RenderTaskCacheEntryHandle& handle) const {
  const RenderTaskCacheEntry* entry = cache_entries_.get(handle);
  if (!entry) fatal("bug: invalid render task cache handle");
  return *entry;
}

// ---- the producers' drawings ----

std::optional<RenderTaskId> add_gradient_task(RenderTaskGraph& graph, geom::DeviceIntSize size,
                                              const GradientCacheKey& key) {
  return add_single(graph, size,
                    RenderTaskKind::Gradient{key.stops, key.start_stop_point, key.end_stop_point,
                                             key.orientation},
                    TargetClearMode::DontCare);
}

std::optional<RenderTaskId> add_line_decoration_task(RenderTaskGraph& graph,
                                                     geom::DeviceIntSize size,
                                                     const LineDecorationCacheKey& key) {
  // The key's lengths are divided by 60 as floats, so fractions survive: a width of 90 gives 1.5.
  // The task itself takes its device size from the separate argument.
  const geom::LayoutSize local_size{static_cast<float>(key.size.width) / 60.0f,
                                    static_cast<float>(key.size.height) / 60.0f};
  return add_single(
      graph, size,
      RenderTaskKind::LineDecoration{static_cast<float>(key.wavy_line_thickness) / 60.0f,
                                     local_size, key.style, key.orientation},
      TargetClearMode::Transparent);
}

std::optional<RenderTaskId> add_box_shadow_tasks(RenderTaskGraph& graph, geom::DeviceIntSize size,
                                                 const BoxShadowCacheKey& key,
                                                 geom::LayoutPoint local_pos,
                                                 float device_pixel_scale,
                                                 GpuCacheAddress clip_data_address,
                                                 bool gpu_supports_fast_clears) {
  std::optional<RenderTaskId> region = add_single(
      graph, size, RenderTaskKind::ClipRegion{local_pos, device_pixel_scale, clip_data_address},
      gpu_supports_fast_clears ? TargetClearMode::One : TargetClearMode::DontCare);
  if (!region) return std::nullopt;
  const auto blur_radius = static_cast<float>(key.blur_radius_dp);
  // The radius serves as the deviation on both axes. The target is alpha, like that of the clip
  // region it reads, and with no blur cache passed its tasks are not shared with other blurs.
  return RenderTask::new_blur({blur_radius, blur_radius}, *region, graph, RenderTargetKind::Alpha,
                              TargetClearMode::Zero, nullptr, size);
}

std::optional<RenderTaskId> add_image_tasks(RenderTaskGraph& graph, geom::DeviceIntSize size,
                                            const ImageCacheKey& key, RenderTargetKind target_kind,
                                            geom::DeviceIntSideOffsets padding) {
  std::optional<RenderTaskId> scaling =
      RenderTask::new_scaling_with_padding(key, graph, target_kind, size, padding);
  if (!scaling) return std::nullopt;
  // Scaling adds its own task to the graph, while a blit is only returned and has to be added
  // below. The blit draws into a colour target whatever the target kind, which affects the scaling
  // alone.
  std::optional<RenderTask> blit = RenderTask::new_blit(size, *scaling);
  if (!blit) return std::nullopt;
  return graph.add(std::move(*blit));
}

std::optional<RenderTaskId> add_border_segment_task(RenderTaskGraph& graph,
                                                    geom::DeviceIntSize size,
                                                    std::vector<BorderInstance> instances) {
  return add_single(graph, size, RenderTaskKind::BorderSegment{std::move(instances)},
                    TargetClearMode::Transparent);
}

}  // namespace vexil
