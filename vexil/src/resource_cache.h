// The resource cache: the render backend's store of what primitives draw from but the host
// supplies apart from display lists (image templates, blob images, font templates and
// instances), and the per-frame work that turns "this frame draws image K with rendering R (and
// tile T)" into texture-cache entries whose pixels are queued for upload. Lives on the
// render-backend thread; only the font-instance map is shared with other threads.
//
// A frame runs `begin_frame`, any number of `request_image` and `request_glyphs` calls, then
// `block_until_all_resources_added`, and ends with `end_frame`; batching then reads glyphs back
// with `fetch_glyphs`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>
#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/hash.h"
#include "geom/units.h"

#include "vexil/src/batch_key.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_fetch.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/image.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/resource_class_cache.h"
#include "vexil/src/texture_cache.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/messages.h"
#include "vx_malloc_size_of/malloc_size_of.h"
#include "vx_malloc_size_of/memory_report.h"

namespace vexil {

struct ResourceProfileCounters;
struct TextureCacheProfileCounters;

// Side of the tiles of an image that does not fit a texture.
inline constexpr uint16_t kDefaultTileSize = 512;
// Smallest tile side a host may ask for: smaller tiles multiply the entries, draws and uploads of
// an image by the square of the ratio and draw nothing better, so they are raised to this.
inline constexpr uint16_t kMinTileSize = 64;

// Version of an image template: 0 when added, one more for every update.
struct ImageGeneration {
  uint32_t value = 0;

  constexpr bool operator==(const ImageGeneration&) const = default;
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "ImageGeneration").field(value).finish(); }
};

struct ImageTemplate {
  CachedImageData data;
  api::ImageDescriptor descriptor;
  // The part of the image that may be drawn, in image pixels: the whole image, or a blob's
  // visible area.
  geom::DeviceIntRect visible_rect;
  ImageGeneration generation;
  // When present, the image is drawn and uploaded as square tiles of this side.
  std::optional<uint16_t> tiling;

  // Whether the pixels go through the texture cache: everything but host textures.
  bool uses_texture_cache() const;
  bool is_blob() const { return std::holds_alternative<CachedImageData::Blob>(data.value); }
};

class ImageTemplates {
 public:
  void insert(const api::ImageKey& key, ImageTemplate image);
  // The removed template, if there was one.
  std::optional<ImageTemplate> remove(const api::ImageKey& key);
  const ImageTemplate* get(const api::ImageKey& key) const;
  ImageTemplate* get_mut(const api::ImageKey& key);
  const HashMap<api::ImageKey, ImageTemplate>& all() const { return images_; }

 private:
  HashMap<api::ImageKey, ImageTemplate> images_;
};

// One cached texture of an image (or of one tile of it, at one rendering).
struct ImageCacheEntry {
  TextureCacheHandle texture_cache_handle;
  // Pixels still to be uploaded, relative to the entry's own texture.
  api::DirtyRect dirty_rect = api::DirtyRect::all();
  // Set while the entry holds a blob's pixels: they cannot be re-made by uploading again.
  bool manual_eviction = false;
};

// What an image-cache entry is keyed by besides the image key.
struct CachedImageKey {
  api::ImageRendering rendering = api::ImageRendering::Auto;
  std::optional<api::TileOffset> tile;

  bool operator==(const CachedImageKey&) const = default;
  void hash(Hasher& h) const;
};

// The cached state of one image key.
struct ImageResult {
  // Every request so far had no tile and the Auto rendering.
  struct Single {
    ImageCacheEntry entry;
  };
  struct PerRequest {
    ResourceClassCache<CachedImageKey, ImageCacheEntry> entries;
  };
  // Too large for a texture: nothing is drawn.
  struct Failed {};

  std::variant<Single, PerRequest, Failed> value;

  // Marks every live texture-cache entry of the result as no longer in use, so that the texture
  // cache evicts it at its next expiry.
  void drop_from_cache(TextureCache& texture_cache);
};

// The font a text run's glyphs are cached under: its colour normalised for its render mode and
// its transform quantised to 1/1024, as `ResourceCache::fetch_glyphs` looks them up and text runs
// request them.
FontInstance glyph_cache_font(FontInstance font);

enum class ResourceCacheState : uint8_t { Idle, Requesting, Resolving };

// Called once per run of consecutive glyphs that share a texture and a format.
using GlyphFetchCallback =
    absl::FunctionRef<void(const TextureSource&, GlyphFormat, std::span<const GlyphFetch>)>;

// The `clear` flag that drops every cache.
inline constexpr uint8_t kClearAllCaches = 1;

// The host's fonts and images as the cache holds them; read by blob rasterisation.
class Resources final : public api::BlobImageResources {
 public:
  HashMap<api::FontKey, api::FontTemplate> font_templates;
  // Shared with the scene builder.
  SharedFontInstanceMap font_instances;
  ImageTemplates image_templates;

  // Fatal for a font that was never added: blob rasterisers only name fonts they were given.
  api::FontTemplate get_font_data(api::FontKey key) const override;
  std::optional<api::FontInstanceData> get_font_instance_data(
      api::FontInstanceKey key) const override;
};

// A blob image as the cache tracks it between rasterisations.
struct BlobImageTemplate {
  api::ImageDescriptor descriptor;
  // What changed since the last rasterisation, in image pixels.
  api::DirtyRect dirty_rect = api::DirtyRect::all();
  geom::DeviceIntRect visible_rect;
  // After the visible rect moved: the tiles whose pixels are still right.
  std::optional<image::TileRange> valid_tiles_after_bounds_change;
  std::optional<uint16_t> tile_size;
};

// The rasterised pixels of one blob: per tile for tiled blobs, or the pieces of the whole image
// (later ones drawn over earlier ones).
struct RasterizedBlobImages {
  struct Tiled {
    HashMap<api::TileOffset, api::RasterizedBlobImage> tiles;
  };
  struct NonTiled {
    std::vector<api::RasterizedBlobImage> pieces;
  };
  std::variant<Tiled, NonTiled> value;
};

// A rasterizer for one transaction's blob requests, and the epoch it was made for.
struct BlobRasterizerWithEpoch {
  std::unique_ptr<api::BlobRasterizer> rasterizer;
  uint64_t epoch = 0;
};

struct BlobSceneBuilderRequests {
  std::optional<BlobRasterizerWithEpoch> rasterizer;
  std::vector<api::BlobImageParams> requests;
};

class ResourceCache {
 public:
  // `blob_handler` may be null: blob updates must then not be sent.
  ResourceCache(TextureCache texture_cache, std::unique_ptr<GlyphRasterizer> glyph_rasterizer,
                GlyphCache glyph_cache, std::unique_ptr<api::BlobHandler> blob_handler);
  // Deletes every image template first, so that their texture-cache entries are released.
  ~ResourceCache();
  ResourceCache(const ResourceCache&) = delete;
  ResourceCache& operator=(const ResourceCache&) = delete;

  // The half of a transaction's updates that scene building must see: blob updates go to the
  // blob handler (and stay in the list); font and font-instance additions are taken out of the
  // list and applied.
  void pre_scene_building_update(std::vector<api::ResourceUpdate>& updates,
                                 ResourceProfileCounters& counters);
  // The rest, in order, after the new scene is in place.
  void post_scene_building_update(std::vector<api::ResourceUpdate> updates,
                                  ResourceProfileCounters& counters);

  // Host data that does not describe a drawable image (bytes short of the descriptor, a stride
  // below a row, a size that is not positive, a format byte outside the table, more bytes than
  // 32-bit offsets reach) is refused with a warning, and the update skipped.
  // Returns whether the template was stored.
  bool add_image_template(const api::ImageKey& key, const api::ImageDescriptor& descriptor,
                          CachedImageData data, const geom::DeviceIntRect& visible_rect,
                          std::optional<uint16_t> tiling);
  void update_image_template(const api::ImageKey& key, const api::ImageDescriptor& descriptor,
                             CachedImageData data, const api::DirtyRect& dirty_rect);
  void delete_image_template(const api::ImageKey& key);
  const ImageTemplate* get_image_template(const api::ImageKey& key) const {
    return resources_.image_templates.get(key);
  }
  const ImageTemplates& image_templates() const { return resources_.image_templates; }

  // Registers that the current frame draws the image; only while requesting.
  void request_image(const ImageRequest& request, GpuCache& gpu_cache);

  // Makes the font known to every font context and stores it. A font already stored under the
  // key is replaced everywhere, and the glyphs rasterised from it are dropped.
  void add_font_template(const api::FontKey& key, api::FontTemplate font);
  // Absent options are the defaults (subpixel, flags 0x10080).
  void add_font_instance(const api::FontInstanceKey& key, const api::FontKey& font_key,
                         api::Px60 size, const std::optional<api::FontInstanceOptions>& options,
                         std::optional<uint32_t> platform_options,
                         std::vector<api::FontVariation> variations);
  void delete_font_template(const api::FontKey& key);
  void delete_font_instance(const api::FontInstanceKey& key);
  std::shared_ptr<const FontInstanceBase> get_font_instance(const api::FontInstanceKey& key) const;
  // Asked of the font back end once per (instance, glyph); absent answers are kept too.
  std::optional<GlyphDimensions> get_glyph_dimensions(const FontInstance& font,
                                                      uint32_t glyph_index);
  std::optional<uint32_t> get_glyph_index(const api::FontKey& key, uint32_t character);

  // Registers that the current frame draws these glyphs of the font: new ones are rasterised,
  // known ones kept alive. Only while requesting.
  void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys,
                      GpuCache& gpu_cache);
  // Hands batching the texture places of a text run's glyphs, requested and resolved earlier in
  // the frame; blank and pending glyphs are skipped. `fetch_buffer` is scratch, reused.
  void fetch_glyphs(FontInstance font, std::span<const GlyphKey> glyph_keys,
                    std::vector<GlyphFetch>& fetch_buffer, const GpuCache& gpu_cache,
                    GlyphFetchCallback callback) const;

  // With `kClearAllCaches` set, drops every cached image, glyph, glyph dimension, cached render
  // task, texture and rasterised blob; the templates stay.
  void clear(uint8_t flags);
  // Drops the images, fonts, font instances and glyphs of the namespace.
  void clear_namespace(api::IdNamespace ns);
  // The heap bytes of the raw font and image templates.
  MemoryReport report_memory(const MallocSizeOfOps& ops) const;

  void begin_frame(const FrameStamp& stamp);
  // Rasterises the frame's missing blobs and queues the uploads of every image requested.
  void block_until_all_resources_added(GpuCache& gpu_cache, ResourceProfileCounters& counters);
  // Back to idle, and the texture cache's end of frame.
  void end_frame(TextureCacheProfileCounters& counters);

  // The cached state of an image, if it was ever requested.
  const ImageResult* get_image_result(const api::ImageKey& key) const;
  // The entry that a request of this frame resolved to; fatal "Didn't find a cached resource with
  // that ID!" when there is none (never requested, or too large).
  const ImageCacheEntry& get_cached_image(const ImageRequest& request) const;

  // Blob rasterisation for one transaction's blob keys: the rasterizer to run on the scene
  // builder, and what it must rasterise.
  BlobSceneBuilderRequests create_blob_scene_builder_requests(
      std::span<const api::BlobImageKey> keys);
  // Keeps the rasterizer when it was made for a newer epoch than the one kept.
  void set_blob_rasterizer(std::unique_ptr<api::BlobRasterizer> rasterizer, uint64_t epoch);
  void add_rasterized_blob_images(std::vector<api::RasterizedBlob> images,
                                  ResourceProfileCounters& counters);
  // Drops the rasterised tiles and the cached tile entries that lie outside the visible rect.
  void discard_tiles_outside_visible_area(const api::BlobImageKey& key,
                                          const geom::DeviceIntRect& area);
  // Applies a blob update (with new commands) or a visible-area change (without) to the blob
  // template, before scene building.
  void update_blob_image(const api::BlobImageKey& key, const api::ImageDescriptor* descriptor,
                         const api::DirtyRect* dirty_rect, const geom::DeviceIntRect& visible_rect);
  const BlobImageTemplate* get_blob_template(const api::BlobImageKey& key) const;
  const RasterizedBlobImages* get_rasterized_blob(const api::BlobImageKey& key) const;
  uint64_t blob_rasterizer_epoch() const { return blob_rasterizer_epoch_; }
  const api::BlobRasterizer* blob_rasterizer() const { return blob_rasterizer_.get(); }

  ResourceCacheState state() const { return state_; }
  FrameId current_frame_id() const { return current_frame_id_; }
  int32_t max_texture_size() const { return texture_cache_.max_texture_size(); }
  TextureCache& texture_cache() { return texture_cache_; }
  const TextureCache& texture_cache() const { return texture_cache_; }
  GlyphRasterizer& glyph_rasterizer() { return *glyph_rasterizer_; }
  const GlyphCache& glyph_cache() const { return glyph_cache_; }
  size_t cached_glyph_dimensions_count() const { return cached_glyph_dimensions_.size(); }
  RenderTaskCache& render_task_cache() { return render_task_cache_; }
  const Resources& resources() const { return resources_; }
  Resources& resources() { return resources_; }

 private:
  // The tile size an image of this descriptor and data gets when none is given.
  std::optional<uint16_t> default_tiling(const api::ImageDescriptor& descriptor,
                                         const CachedImageData& data) const;
  // Marks every cached entry of the key dirty, clipped to each entry's part of the image.
  void mark_cached_dirty(const api::ImageKey& key, const api::DirtyRect& dirty_rect,
                         const ImageTemplate& image);
  void add_missing_blob_request(const ImageRequest& request, const ImageTemplate& image);
  void rasterize_missing_blob_images(ResourceProfileCounters& counters);
  void upload_image(const ImageRequest& request, GpuCache& gpu_cache);
  // Empties and removes the glyph caches of the fonts `drop` picks, and forgets the glyph
  // dimensions of their instances.
  void drop_glyphs_of_fonts(absl::FunctionRef<bool(const api::FontKey&)> drop);
  std::string deleted_blob_keys_text() const;

  struct GlyphDimensionsKey {
    api::FontInstanceKey instance_key;
    uint32_t glyph_index = 0;

    bool operator==(const GlyphDimensionsKey&) const = default;
    VX_HASH_FIELDS(instance_key, glyph_index)
  };

  GlyphCache glyph_cache_;
  TextureCache texture_cache_;
  std::unique_ptr<GlyphRasterizer> glyph_rasterizer_;
  ResourceClassCache<api::ImageKey, ImageResult> cached_images_;
  RenderTaskCache render_task_cache_;
  Resources resources_;
  HashSet<ImageRequest> pending_image_requests_;
  HashMap<GlyphDimensionsKey, std::optional<GlyphDimensions>> cached_glyph_dimensions_;

  std::unique_ptr<api::BlobHandler> blob_handler_;
  HashMap<api::BlobImageKey, RasterizedBlobImages> rasterized_blob_images_;
  HashMap<api::BlobImageKey, BlobImageTemplate> blob_image_templates_;
  std::vector<api::BlobImageParams> missing_blob_images_;
  uint64_t blob_rasterizer_produced_epoch_ = 0;
  std::unique_ptr<api::BlobRasterizer> blob_rasterizer_;
  uint64_t blob_rasterizer_epoch_ = 0;
  // Blob keys deleted in the last three frames, the newest last; named in fatal messages.
  std::array<std::vector<api::BlobImageKey>, 3> deleted_blob_keys_;

  ResourceCacheState state_ = ResourceCacheState::Idle;
  FrameId current_frame_id_;
  // Keys requested this frame that have no template, each logged once.
  std::vector<api::ImageKey> missing_keys_reported_;
};

}  // namespace vexil
