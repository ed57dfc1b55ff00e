// The texture cache: decides where images, glyphs, cached render-task results and picture-cache
// tiles live on the GPU (a standalone texture, a slab of a shared 512 × 512 texture-array layer,
// or a slice of a picture-cache texture), queues the renderer's texture work in a
// `TextureUpdateList`, writes each entry's UV data into the GPU cache, and evicts entries by age,
// sooner as GPU memory fills. It never calls GL. Lives on the render-backend thread.
//
// A frame runs `begin_frame`, any number of `update`, `request` and `update_picture_cache`
// calls, then `end_frame`; `prepare_for_frames` runs before each batch of frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/hash.h"
#include "base/small_vec.h"
#include "geom/units.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/freelist.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/texture_cache_handle.h"
#include "vexil/src/texture_sampling.h"
#include "vexil_api/src/debug_flags.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"

namespace vexil {

struct TextureCacheProfileCounters;

namespace texture_cache {

// Side of one layer (region) of a shared texture array, in texels.
inline constexpr int32_t TEXTURE_REGION_DIMENSIONS = 512;
// Layers per texture array at most, whatever the driver allows.
inline constexpr int32_t MAX_TEXTURE_LAYERS = 32;
// Slices a picture-cache texture starts with at most, and how many it grows by.
inline constexpr size_t MAX_INITIAL_PICTURE_SLICES = 16;
inline constexpr size_t PICTURE_SLICE_GROWTH = 4;

// GPU memory at which expiry is most eager (500 MiB).
inline constexpr uint64_t GPU_BYTES_FOR_FULL_PRESSURE = 524'288'000;
// Age limits of Auto entries with no memory pressure; both shrink linearly to 0 with pressure.
inline constexpr uint64_t MAX_FRAMES_BEFORE_EVICTION = 200;
inline constexpr int64_t MAX_MS_BEFORE_EVICTION = 3000;
// Shared-array expiry: runs once the arrays hold this much and this long has passed since the
// last run, and evicts Auto entries idle for 10 s.
inline constexpr uint64_t SHARED_EXPIRY_MIN_BYTES = 10 * 1024 * 1024;
inline constexpr int64_t SHARED_EXPIRY_INTERVAL_MS = 5000;
inline constexpr int64_t SHARED_EXPIRY_IDLE_MS = 10'000;
// Reclaim: the shared arrays are dropped after holding this much for this long.
inline constexpr uint64_t RECLAIM_MIN_BYTES = 5 * 1024 * 1024;
inline constexpr int64_t RECLAIM_DELAY_MS = 5000;

}  // namespace texture_cache

// The texture id that names no texture.
inline constexpr CacheTextureId kInvalidCacheTextureId{UINT64_MAX};

// A flag shared with another cache (the glyph cache), raised when an entry that carries it is
// evicted. Copies share the flag.
class EvictionNotice {
 public:
  EvictionNotice() : evicted_(std::make_shared<bool>(false)) {}

  void notify() const { *evicted_ = true; }
  // Whether an entry was evicted since the last check; lowers the flag.
  bool check() const {
    bool was = *evicted_;
    *evicted_ = false;
    return was;
  }

 private:
  std::shared_ptr<bool> evicted_;
};

// The pixels of one upload: raw bytes, a blob image (rasterised elsewhere before it reaches the
// cache) or a host-owned external image.
struct CachedImageData {
  struct Raw {
    api::ImageBytes bytes;
  };
  struct Blob {};
  struct External {
    api::ExternalImageData data;
  };
  std::variant<Raw, Blob, External> value;
};

// Where an entry lives; the alternatives keep the kind tags (0 standalone, 1 picture, 2 shared,
// 3 placeholder).
struct EntryDetails {
  struct Standalone {};
  struct Picture {
    size_t texture_index = 0;  // into the cache's picture textures
    size_t layer_index = 0;    // slice
  };
  struct Cache {
    geom::DeviceIntPoint origin;  // texels within the layer
    int32_t layer_index = 0;
  };
  // An empty image: no texture at all.
  struct Placeholder {};

  std::variant<Standalone, Picture, Cache, Placeholder> value;

  int32_t texture_layer() const;
  geom::DeviceIntPoint origin() const;
};

enum class EntryKind : uint8_t { Standalone = 0, Picture = 1, Shared = 2, Placeholder = 3 };
inline constexpr size_t kEntryKindCount = 4;
void debug_fmt(DebugOut& out, EntryKind kind);

// The fields that each frame's requests and batching read come last, next to the slot's own
// bookkeeping in the entry list, so that a lookup touches two cache lines rather than four.
struct CacheEntry {
  UvLayout uv_rect_kind;
  std::optional<EvictionNotice> eviction_notice;
  TextureFilter filter = TextureFilter::Linear;
  api::ImageFormat format = api::ImageFormat::BGRA8;
  EvictionPolicy eviction_policy = EvictionPolicy::Auto;
  FrameStamp last_access;
  EntryDetails details;
  CacheTextureId texture_id = kInvalidCacheTextureId;
  geom::DeviceIntSize size;
  std::array<float, 3> user_data{};
  Swizzle swizzle = Swizzle::Rgba;
  GpuCacheHandle uv_rect_handle;

  EntryKind kind() const { return static_cast<EntryKind>(details.value.index()); }

  // Refreshes the entry's UV blocks for this frame, writing its `ImageSource` when the cache no
  // longer holds them.
  void update_gpu_cache(GpuCache& gpu_cache);
};

// A slab size for the shared arrays: each side rounded up to a power of two from 16 to 512; the
// strips 64/128/256 × 512 and the thin shapes, a side of 16 or 32 against one at least four times
// longer (16 × 64 to 16 × 512, 32 × 128 to 32 × 512), stay as they are, each with its transpose;
// every other pair becomes a square of the larger side.
struct SlabSize {
  int32_t width = 0;
  int32_t height = 0;

  // Fatal for a side above 512 or below 1.
  static SlabSize new_(geom::DeviceIntSize size);
  static constexpr SlabSize invalid() { return SlabSize{0, 0}; }

  bool operator==(const SlabSize&) const = default;
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "SlabSize").field("width", width).field("height", height).finish();
  }
};

// A slot of a region, in slab units.
struct TextureLocation {
  uint8_t x = 0;
  uint8_t y = 0;

  bool operator==(const TextureLocation&) const = default;
};

// One 512 × 512 layer of a texture array, cut into slabs of one size while in use.
struct TextureRegion {
  int32_t layer_index = 0;
  SlabSize slab_size = SlabSize::invalid();  // 0 × 0 while empty
  std::vector<TextureLocation> free_slots;
  size_t total_slot_count = 0;

  bool is_empty() const { return slab_size == SlabSize::invalid(); }
  // Cuts the empty region into slabs of `slab_size`.
  void init(SlabSize slab_size);
  // A slot's origin in texels, or none when the region is full.
  std::optional<geom::DeviceIntPoint> alloc();
  // Returns the slot at `origin`; an emptied region forgets its slab size.
  void free(geom::DeviceIntPoint origin, size_t& empty_regions);
};

// One texture of a shared array, with one region per layer.
struct TextureArrayUnit {
  CacheTextureId texture_id;
  std::vector<TextureRegion> regions;
  size_t empty_regions = 0;

  // Whether a slab of `slab_size` fits without growing.
  bool has_room(SlabSize slab_size) const;
};

struct TextureArray {
  TextureFilter filter = TextureFilter::Linear;
  TextureFormatPair<api::ImageFormat> formats;
  SmallVec<TextureArrayUnit, 1> units;

  // Queues a free of every unit's texture and forgets them all.
  void clear(TextureUpdateList& updates);
  size_t region_count() const;
  // Bytes of all regions at the internal format.
  uint64_t size_in_bytes() const;
};

// The four shared arrays.
struct SharedTextures {
  TextureArray array_alpha8_linear;
  TextureArray array_alpha16_linear;
  TextureArray array_color8_linear;
  TextureArray array_color8_nearest;

  explicit SharedTextures(TextureFormatPair<api::ImageFormat> color_formats);

  // Whether one of the arrays serves images of this format and filter: R8 and R16 with Linear
  // filtering, BGRA8 and RGBA8 with Linear or Nearest.
  static bool serves(api::ImageFormat format, TextureFilter filter);
  // The array for the format and filter; fatal for a pair that `serves` refuses.
  TextureArray& select(api::ImageFormat format, TextureFilter filter);
  void clear(TextureUpdateList& updates);
  uint64_t size_in_bytes() const;
};

// A slice of a picture-cache texture.
struct PictureSlice {
  bool in_use = false;
};

// The texture of all picture-cache tiles of one size, a slice per tile.
struct PictureTexture {
  CacheTextureId texture_id;
  geom::DeviceIntSize tile_size;
  TextureFilter filter = TextureFilter::Nearest;
  api::ImageFormat format = api::ImageFormat::RGBA8;
  std::vector<PictureSlice> slices;

  TextureAllocInfo alloc_info() const;
  uint64_t size_in_bytes() const;
};

// What batching reads of an entry: where it is and how to sample it.
struct CacheItem {
  CacheTextureId texture_id;
  Swizzle swizzle = Swizzle::Rgba;
  GpuCacheHandle uv_rect_handle;
  geom::DeviceIntRect uv_rect;  // texels of its layer
  int32_t texture_layer = 0;
  std::array<float, 3> user_data{};
};

// The handles of one document's entries, by kind.
struct EntryHandleLists {
  std::array<std::vector<OwnedHandle<texture_cache::CacheEntryMarker>>, kEntryKindCount> lists;

  std::vector<OwnedHandle<texture_cache::CacheEntryMarker>>& of(EntryKind kind) {
    return lists[static_cast<size_t>(kind)];
  }
};

// The cache's state for one document.
struct PerDocumentData {
  FrameStamp last_shared_cache_expiration;
  // The process-wide number of this document's latest frame; Eager entries must have been used
  // at or after it to survive the next frame.
  GlobalFrameId last_frame;
  EntryHandleLists handles;
};

// The picture-tile sizes the backend creates the cache with: none without picture caching;
// 1024 × 512, 16 × 512 and 512 × 16, preceded in testing mode by 128, 256 and 512 squared.
std::vector<geom::DeviceIntSize> picture_tile_sizes(bool picture_caching, bool testing);

class TextureCache {
 public:
  // `max_texture_layers` is capped at 32. `swizzle` is the sampling swizzle for BGRA8 images when
  // the driver can swizzle, none otherwise; an internal colour format of BGRA8 must come with
  // none or Rgba. Each tile size gets a picture texture, queued for allocation.
  TextureCache(int32_t max_texture_size, int32_t max_texture_layers,
               const std::vector<geom::DeviceIntSize>& picture_tile_sizes,
               geom::DeviceIntSize initial_size, TextureFormatPair<api::ImageFormat> color_formats,
               std::optional<Swizzle> swizzle);

  // Before a batch of frames: drops the shared arrays once they have held 5 MiB for 5 s.
  void prepare_for_frames(WallTime now);
  void begin_frame(const FrameStamp& stamp);
  void end_frame(TextureCacheProfileCounters& counters);

  // Places (or keeps) the entry of `handle` for an image of `descriptor`'s size and format,
  // refreshes its UV blocks and queues an upload of `data`. A stale handle gets a new entry.
  void update(TextureCacheHandle& handle, const api::ImageDescriptor& descriptor,
              TextureFilter filter, const std::optional<CachedImageData>& data,
              std::array<float, 3> user_data, api::DirtyRect dirty_rect, GpuCache& gpu_cache,
              std::optional<EvictionNotice> eviction_notice, const UvLayout& uv_rect_kind,
              EvictionPolicy eviction_policy);
  // Gives a picture-cache tile of `tile_size` a slice, unless its handle still holds one, and
  // refreshes its UV blocks.
  void update_picture_cache(geom::DeviceIntSize tile_size, TextureCacheHandle& handle,
                            GpuCache& gpu_cache);

  // Marks a live entry used this frame and refreshes its UV blocks. Returns whether the caller
  // must upload: true when the handle names no entry.
  bool request(const TextureCacheHandle& handle, GpuCache& gpu_cache);
  bool is_allocated(const TextureCacheHandle& handle) const {
    return handle.index < live_epochs_.size() && live_epochs_[handle.index] == handle.epoch;
  }
  // Whether the handle names no entry, so its contents must be (re)made.
  bool needs_upload(const TextureCacheHandle& handle) const { return !is_allocated(handle); }
  // The entry's placement; fatal "BUG: was dropped from cache or not updated!" for a stale
  // handle.
  CacheItem get(const TextureCacheHandle& handle) const;
  const CacheEntry* entry(const TextureCacheHandle& handle) const { return entries_.get(handle); }
  // The image behind the entry is gone: it ages as an Auto entry that was never used and goes at
  // the next expiry of its kind.
  void mark_unused(const TextureCacheHandle& handle);

  // Evicts every entry of `kind` of every document.
  void clear_kind(EntryKind kind);
  // Evicts every shared entry and drops the shared arrays.
  void clear_shared();
  // Evicts every entry, queues a reset of the picture textures and drops the shared arrays.
  void clear_all();

  // The work queued since the last call.
  TextureUpdateList take_pending_updates();
  const TextureUpdateList& pending_updates() const { return pending_updates_; }

  // Set when a reclaim dropped entries that frames still showing them must rebuild.
  bool requires_frame_build() const { return require_frame_build_; }
  void clear_requires_frame_build() { require_frame_build_ = false; }

  void set_debug_flags(api::DebugFlags flags) { debug_flags_ = flags; }
  int32_t max_texture_size() const { return max_texture_size_; }
  // Formats that render tasks drawn straight into the shared arrays must use.
  api::ImageFormat shared_alpha_expected_format() const;
  api::ImageFormat shared_color_expected_format() const;

  const SharedTextures& shared_textures() const { return shared_textures_; }
  const std::vector<PictureTexture>& picture_textures() const { return picture_textures_; }
  size_t live_entry_count() const { return entries_.active_count(); }

 private:
  using OwnedEntryHandle = OwnedHandle<texture_cache::CacheEntryMarker>;

  PerDocumentData& current_doc();
  const FrameStamp& now() const;
  CacheTextureId next_texture_id();

  // Evicts the entries of `kind` of the current document that are older than `threshold`.
  void expire_old_entries(EntryKind kind, const FrameStamp& threshold);
  // The end-of-frame thresholds, scaled by memory pressure.
  FrameStamp default_eviction_threshold() const;
  void maybe_expire_old_shared_entries(const FrameStamp& threshold);
  bool should_evict(const CacheEntry& entry, const FrameStamp& threshold) const;
  // Evicts the entry: notice raised, placement released.
  void evict(OwnedEntryHandle handle);
  void free(const CacheEntry& entry);

  CacheEntry allocate_standalone(const api::ImageDescriptor& descriptor, TextureFilter filter);
  CacheEntry allocate_shared(const api::ImageDescriptor& descriptor, TextureFilter filter);
  void upsert_entry(CacheEntry entry, TextureCacheHandle& handle);
  // Keep `live_epochs_` in step with the slots of `entries_`.
  void note_inserted(const OwnedEntryHandle& handle);
  void note_freed(uint32_t index);
  // Copies what `get` returns of the live entry of `handle` beside its epoch.
  void note_placed(const TextureCacheHandle& handle, const CacheEntry& entry);
  // Takes the owned handle for `handle` out of whichever document's `kind` list holds it.
  OwnedEntryHandle take_owned(const TextureCacheHandle& handle, EntryKind kind);
  void push_upload(const CacheEntry& entry, const api::ImageDescriptor& descriptor,
                   const CachedImageData& data, const api::DirtyRect& dirty_rect);
  bool debug_clear_evicted() const;

  int32_t max_texture_size_;
  int32_t max_texture_layers_;
  std::optional<Swizzle> swizzle_;
  api::DebugFlags debug_flags_ = 0;
  SharedTextures shared_textures_;
  std::vector<PictureTexture> picture_textures_;
  uint64_t next_id_ = 1;
  TextureUpdateList pending_updates_;
  FreeList<CacheEntry, texture_cache::CacheEntryMarker> entries_;
  // Per slot of `entries_`, the epoch of its entry while it holds one and a value no handle's
  // epoch has (above 32 bits) while it is free: the frame asks whether a handle is live for
  // every cached render task and glyph, and this answers without touching the entry itself.
  std::vector<uint64_t> live_epochs_;
  // Per slot of `entries_`, what `get` returns of its entry and the entry's epoch, in one cache
  // line: batching asks for the placement of every cached drawing, image and glyph it draws,
  // in an order unrelated to the slots', and the entry record itself spans several lines.
  // Refreshed wherever a placed entry's fields change.
  struct alignas(64) PlacedItem {
    CacheTextureId texture_id;
    uint32_t epoch = 0;
    Swizzle swizzle = Swizzle::Rgba;
    bool live = false;  // false while the slot is free
    GpuCacheHandle uv_rect_handle;
    geom::DeviceIntRect uv_rect;
    int32_t texture_layer = 0;
    std::array<float, 3> user_data{};
  };
  static_assert(sizeof(PlacedItem) == 64);
  std::vector<PlacedItem> placed_;
  HashMap<api::DocumentId, PerDocumentData> doc_data_;
  // The document whose frame is being built, taken out of `doc_data_`, with its stamp.
  std::optional<PerDocumentData> current_doc_;
  std::optional<FrameStamp> now_;
  // The process-wide number of the current document's previous frame.
  GlobalFrameId eager_threshold_;
  std::optional<WallTime> reclaim_timer_start_;
  bool require_frame_build_ = false;
};

// The texture cache as the render-task cache reaches it: results of cached render tasks are
// placed as Eager entries with linear filtering and no pixels of their own.
class TextureCacheForRenderTasks final : public RenderTaskTextureCache {
 public:
  explicit TextureCacheForRenderTasks(TextureCache& cache) : cache_(cache) {}

  bool is_allocated(const TextureCacheHandle& handle) const override {
    return cache_.is_allocated(handle);
  }
  void request(const TextureCacheHandle& handle, GpuCache& gpu_cache) override {
    cache_.request(handle, gpu_cache);
  }
  bool request_if_allocated(const TextureCacheHandle& handle, GpuCache& gpu_cache) override {
    return !cache_.request(handle, gpu_cache);
  }
  void update_render_task(TextureCacheHandle& handle, const api::ImageDescriptor& descriptor,
                          std::array<float, 3> user_data, GpuCache& gpu_cache,
                          const UvLayout& uv_rect_kind) override;
  Placement placement(const TextureCacheHandle& handle) const override;
  api::ImageFormat alpha_task_format() const override {
    return cache_.shared_alpha_expected_format();
  }
  api::ImageFormat color_task_format() const override {
    return cache_.shared_color_expected_format();
  }

 private:
  TextureCache& cache_;
};

}  // namespace vexil
