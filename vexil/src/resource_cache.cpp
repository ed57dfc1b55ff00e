/*
 * Holds the images, blob images, fonts and glyphs a host supplies and gets their pixels into the
 * texture cache before a frame is drawn. Host updates arrive in two steps: the first passes blob
 * changes to the blob handler and takes fonts out of the list, the second applies the remaining
 * image, blob and deletion updates to the templates. A frame then runs in a fixed order:
 * begin_frame, the image and glyph requests, block_until_all_resources_added, which rasterises
 * missing blobs and uploads what is pending, and end_frame. Templates keep the source data, while
 * cached results keep texture handles together with a dirty rect that tells what still has to be
 * uploaded.
 */
#include "vexil/src/resource_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/small_vec.h"
#include "vexil/src/profiler.h"

namespace vexil {
namespace {

constexpr std::string_view kLogTarget = "vexil::resource_cache";

// C++ division truncates towards zero, which is the wrong way for a negative quotient, so one is
// taken off when there is a remainder and the signs differ. For -1 / 256 the quotient is 0 with
// remainder -1, and the result is -1: the pixel just left of the origin belongs to tile -1, not to
// tile 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) q -= 1;
  return q;
}

// Rounds up by adding one when there is a remainder and the signs agree. 257 / 256 gives 1 with
// remainder 1 and becomes 2, while -1 / 256 stays 0, because truncation has already rounded it up.
int64_t ceil_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) == (b < 0)) q += 1;
  return q;
}

// Saturates at the ends of the 32-bit range. Callers compute in 64 bits, so a coordinate past the
// range ends at its limit instead of wrapping to the other side.
int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The tiles of `tile_size` that cover `rect`: floor of its start, ceiling of its end.
image::TileRange tiles_covering(const geom::DeviceIntRect& rect, uint16_t tile_size) {
  // For a rect that starts at x -10 and is 300 wide, with tiles of 256, x0 is floor(-10 / 256) =
  // -1 and x1 is ceil(290 / 256) = 2, so the range holds the tiles -1, 0 and 1.
  const int32_t x0 = clamp_i32(floor_div(rect.min_x(), tile_size));
  const int32_t y0 = clamp_i32(floor_div(rect.min_y(), tile_size));
  // The end is summed in 64 bits, since the start plus the width of a rect near the 32-bit limit
  // could overflow an int.
  const int32_t x1 = clamp_i32(ceil_div(int64_t{rect.min_x()} + rect.width(), tile_size));
  const int32_t y1 = clamp_i32(ceil_div(int64_t{rect.min_y()} + rect.height(), tile_size));
  return image::TileRange{{x0, y0}, {std::max(0, x1 - x0), std::max(0, y1 - y0)}};
}

// The range is half open: a tile equal to the maximum is already outside, so an empty range
// contains no tile.
bool tile_in_range(const image::TileRange& range, api::TileOffset tile) {
  return tile.x >= range.min_x() && tile.x < range.max_x() && tile.y >= range.min_y() &&
         tile.y < range.max_y();
}

// The rectangle of one tile of an image whose pixels span `image_rect`: the first column and
// row start at the image's own origin, the others at their multiple of the tile size.
geom::DeviceIntRect tile_rect(const geom::DeviceIntRect& image_rect, uint16_t tile_size,
                              api::TileOffset tile) {
  // Takes the range of the whole image first, because the first column and row need their own
  // start. With image_rect running from x 100 to 600 and tiles of 256, the range starts at tile 0:
  // tile 0 starts at 100, tile 1 at 256 and tile 2 at 512. Using the multiple for tile 0 as well
  // would put its start at 0, outside the image.
  const image::TileRange range = tiles_covering(image_rect, tile_size);
  const int32_t x =
      tile.x == range.min_x() ? image_rect.min_x() : clamp_i32(int64_t{tile.x} * tile_size);
  const int32_t y =
      tile.y == range.min_y() ? image_rect.min_y() : clamp_i32(int64_t{tile.y} * tile_size);
  const int32_t w =
      image::compute_tile_size_1d(image_rect.min_x(), image_rect.max_x(), tile_size, tile.x);
  const int32_t h =
      image::compute_tile_size_1d(image_rect.min_y(), image_rect.max_y(), tile_size, tile.y);
  return {{x, y}, {w, h}};
}

// Why the host's image cannot be drawn, or nothing when it can.
std::optional<std::string> invalid_image_reason(const api::ImageDescriptor& descriptor,
                                                const CachedImageData& data) {
  // Size and format are tested before the buffer, as the span computed further down counts height
  // - 1 full strides plus one row and so needs at least one row and a known pixel size.
  const int64_t width = descriptor.size.width;
  const int64_t height = descriptor.size.height;
  if (width <= 0 || height <= 0) {
    return fmt::format("its size {}x{} is not positive", width, height);
  }
  const int64_t bpp = api::bytes_per_pixel(descriptor.format);
  if (bpp == 0) {
    return fmt::format("its format byte {} names no format",
                       static_cast<unsigned>(descriptor.format));
  }
  // Raw data is the one kind whose bytes can be measured here. External images and blobs pass once
  // their size and format hold, whatever their stride and offset say.
  const auto* raw = std::get_if<CachedImageData::Raw>(&data.value);
  if (!raw) return std::nullopt;

  const int64_t row_bytes = width * bpp;
  const int64_t stride = descriptor.stride ? int64_t{*descriptor.stride} : row_bytes;
  if (stride < row_bytes) {
    return fmt::format("its stride {} is below its row of {} bytes", stride, row_bytes);
  }
  if (descriptor.offset < 0) return fmt::format("its offset {} is negative", descriptor.offset);
  // The last row counts with its pixels alone, without the padding up to the stride. A 4x3 image
  // of 4 bytes per pixel with stride 20 and offset 8 needs 8 + 2 * 20 + 16 = 64 bytes, not 68.
  const int64_t needed = int64_t{descriptor.offset} + (height - 1) * stride + row_bytes;
  // upload_image narrows the byte offset of a tile to 32 bits and relies on this limit.
  if (needed > std::numeric_limits<int32_t>::max()) {
    return fmt::format("it spans {} bytes, beyond what 32-bit offsets reach", needed);
  }
  const auto available = static_cast<int64_t>(raw->bytes.size());
  if (available < needed) {
    return fmt::format("{} bytes do not cover offset {} + {} rows of stride {} + a row of {}",
                       available, descriptor.offset, height - 1, stride, row_bytes);
  }
  return std::nullopt;
}

// The dirty rect clipped to the image, or nothing when nothing of the image is left.
std::optional<api::DirtyRect> clip_dirty_rect(const api::DirtyRect& dirty,
                                              geom::DeviceIntSize size) {
  // Without a partial rect the whole image is dirty and there is nothing to clip. A partial rect
  // at (10, 10) of 100x100 on a 64x64 image becomes 54x54 at the same origin.
  std::optional<geom::DeviceIntRect> partial = dirty.partial_rect();
  if (!partial) return dirty;
  std::optional<geom::DeviceIntRect> clipped =
      partial->intersection(geom::DeviceIntRect{{0, 0}, size});
  // An empty result is reported as nothing, which update_image_template takes as a reason to
  // refuse the update, rather than as an update with no dirty pixels.
  if (!clipped || clipped->is_empty()) return std::nullopt;
  return api::DirtyRect::partial(*clipped);
}

// The image key is left out because cached_images_ is already keyed by it. Within one image, the
// rendering mode and the tile tell the entries apart.
CachedImageKey cache_key_of(const ImageRequest& request) {
  return CachedImageKey{request.rendering, request.tile};
}

// Tells whether an entry has nothing left to upload. upload_image leaves an empty partial rect
// behind as that mark; a dirty rect without a partial rect means the whole image and gives false.
bool is_empty_partial(const api::DirtyRect& dirty) {
  std::optional<geom::DeviceIntRect> partial = dirty.partial_rect();
  return partial && (partial->width() == 0 || partial->height() == 0);
}

// Pixelated wins over mipmaps. Trilinear needs both sides above 512, so a 512x2048 image gets
// Linear. For a tile of an image the caller passes a descriptor that already has the size of the
// tile, so the tile's sides are what is compared.
TextureFilter filter_for(api::ImageRendering rendering, const api::ImageDescriptor& descriptor) {
  if (rendering == api::ImageRendering::Pixelated) return TextureFilter::Nearest;
  if (descriptor.allow_mipmaps() && descriptor.size.width > 512 && descriptor.size.height > 512) {
    return TextureFilter::Trilinear;
  }
  return TextureFilter::Linear;
}

// The pieces of an untiled blob drawn in order into one tightly packed buffer of `size`.
api::ImageBytes compose_blob_pieces(std::span<const api::RasterizedBlobImage> pieces,
                                    geom::DeviceIntSize size, api::ImageFormat format) {
  // Pieces are copied in list order, so where two overlap the later one wins.
  // add_rasterized_blob_images appends new pieces at the end, which puts the newest pixels on top.
  const size_t bpp = static_cast<size_t>(api::bytes_per_pixel(format));
  const size_t stride = static_cast<size_t>(size.width) * bpp;
  ByteBuf buffer(stride * static_cast<size_t>(size.height));
  const geom::DeviceIntRect bounds{{0, 0}, size};
  for (const api::RasterizedBlobImage& piece : pieces) {
    const geom::DeviceIntRect& rect = piece.rasterized_rect;
    const size_t piece_stride = static_cast<size_t>(std::max(0, rect.width())) * bpp;
    // This check keeps the row copies below inside the piece's data. Negative sides count as 0, so
    // the products stay meaningful when cast to size_t.
    if (piece.data.size() < piece_stride * static_cast<size_t>(std::max(0, rect.height()))) {
      VX_WARN(kLogTarget, "Skipping a rasterized blob piece of {} bytes: it does not hold {}",
              piece.data.size(), dbg(rect));
      continue;
    }
    std::optional<geom::DeviceIntRect> visible = rect.intersection(bounds);
    if (!visible) continue;
    const size_t row_bytes = static_cast<size_t>(visible->width()) * bpp;
    for (int32_t y = visible->min_y(); y < visible->max_y(); ++y) {
      // The source position is relative to the piece, the destination to the image. Take a piece
      // of 6x4 pixels at (-2, 3), 4 bytes per pixel, in an image 16 wide: 4 columns are visible,
      // and for y = 3 the source starts at 0 * 24 + 2 * 4 = 8 and the destination at 3 * 64 + 0 =
      // 192, with 16 bytes copied.
      const size_t src = static_cast<size_t>(y - rect.min_y()) * piece_stride +
                         static_cast<size_t>(visible->min_x() - rect.min_x()) * bpp;
      const size_t dst =
          static_cast<size_t>(y) * stride + static_cast<size_t>(visible->min_x()) * bpp;
      std::memcpy(buffer.data() + dst, piece.data.data() + src, row_bytes);
    }
  }
  return api::ImageBytes(std::move(buffer));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

bool ImageTemplate::uses_texture_cache() const {
  // False just for external images that are texture handles, which are not copied into the texture
  // cache. Raw pixels, blobs and other external images give true. request_image returns early on
  // false.
  const auto* external = std::get_if<CachedImageData::External>(&data.value);
  return !external || !external->data.image_type.is_texture_handle();
}

void ImageTemplates::insert(const api::ImageKey& key, ImageTemplate image) {
  images_.insert_or_assign(key, std::move(image));
}

// Hands the template back to the caller, moved out before the map entry is erased.
// delete_image_template still needs it to know whether the image was a blob.
std::optional<ImageTemplate> ImageTemplates::remove(const api::ImageKey& key) {
  auto it = images_.find(key);
  if (it == images_.end()) return std::nullopt;
  std::optional<ImageTemplate> image(std::move(it->second));
  images_.erase(it);
  return image;
}

const ImageTemplate* ImageTemplates::get(const api::ImageKey& key) const {
  auto it = images_.find(key);
  return it != images_.end() ? &it->second : nullptr;
}

// Null for an unknown key. The pointer leads into the map, so it must not be used once the entry
// is removed.
ImageTemplate* ImageTemplates::get_mut(const api::ImageKey& key) {
  auto it = images_.find(key);
  return it != images_.end() ? &it->second : nullptr;
}

// Whether there is a tile goes into the hash ahead of its coordinates, so the untiled entry and
// tile (0, 0) feed different values.
void CachedImageKey::hash(Hasher& h) const {
  vx_hash_all(h, rendering, tile.has_value());
  if (tile) vx_hash_all(h, tile->x, tile->y);
}

// Gives the textures of this result back to the texture cache. A handle may have lost its texture
// already, hence the is_allocated test before mark_unused. A failed result holds no handles and
// falls through both branches. The result itself is left as it was, so callers discard or
// overwrite it right after.
void ImageResult::drop_from_cache(TextureCache& texture_cache) {
  auto drop = [&](const ImageCacheEntry& entry) {
    if (texture_cache.is_allocated(entry.texture_cache_handle)) {
      texture_cache.mark_unused(entry.texture_cache_handle);
    }
  };
  if (auto* single = std::get_if<Single>(&value)) {
    drop(single->entry);
  } else if (auto* per_request = std::get_if<PerRequest>(&value)) {
    for (const auto& [key, entry] : per_request->entries) drop(entry);
  }
}

// Asking for a font that is not registered is fatal here, while get_font_instance_data answers an
// unknown instance with nothing.
api::FontTemplate Resources::get_font_data(api::FontKey key) const {
  auto it = font_templates.find(key);
  if (it == font_templates.end()) fatalf("bug: no font template for {}", dbg(key));
  return it->second;
}

std::optional<api::FontInstanceData> Resources::get_font_instance_data(
    api::FontInstanceKey key) const {
  // The shared pointer keeps the instance alive while its fields are copied, even if the map lets
  // go of it in the meantime. The options struct is rebuilt from the separate fields that
  // add_font_instance stored.
  std::shared_ptr<const FontInstanceBase> base = font_instances.get(key);
  if (!base) return std::nullopt;
  api::FontInstanceOptions options;
  options.render_mode = base->render_mode;
  options.flags = base->flags;
  options.bg_color = base->bg_color;
  options.synthetic_italics = base->synthetic_italics;
  return api::FontInstanceData{base->font_key, base->size, options, base->platform_options,
                               base->variations};
}

// ---------------------------------------------------------------------------------------------
// The cache

ResourceCache::ResourceCache(TextureCache texture_cache,
                             std::unique_ptr<GlyphRasterizer> glyph_rasterizer,
                             GlyphCache glyph_cache, std::unique_ptr<api::BlobHandler> blob_handler)
    : glyph_cache_(std::move(glyph_cache)),
      texture_cache_(std::move(texture_cache)),
      glyph_rasterizer_(std::move(glyph_rasterizer)),
      blob_handler_(std::move(blob_handler)) {}

// The keys are copied first because delete_image_template removes entries from the very map being
// walked. Going through that method also releases the cached textures and tells the blob handler
// about its blobs.
ResourceCache::~ResourceCache() {
  SmallVec<api::ImageKey, 16> keys;
  for (const auto& [key, image] : resources_.image_templates.all()) keys.push_back(key);
  for (const api::ImageKey& key : keys) delete_image_template(key);
}

namespace {

// A host's tile side below the smallest useful one is raised to it, with one line.
template <typename Key>
std::optional<uint16_t> raised_tiling(const Key& key, std::optional<uint16_t> tiling) {
  // A side of 0 passes through unchanged. Both callers treat it as no tiling, one before this call
  // and the other after it.
  if (tiling && *tiling > 0 && *tiling < kMinTileSize) {
    VX_WARN(kLogTarget, "Image {}: tile size {} is raised to {}", dbg(key), *tiling, kMinTileSize);
    tiling = kMinTileSize;
  }
  return tiling;
}

}  // namespace

// Picks a tile size for an image that came without one. One side over the limit is enough: with a
// maximum of 8192, a 9000x100 image is tiled and an 8192x8192 image is not. Texture handles stay
// whole at any size, since their pixels are not uploaded from here.
std::optional<uint16_t> ResourceCache::default_tiling(const api::ImageDescriptor& descriptor,
                                                      const CachedImageData& data) const {
  const auto* external = std::get_if<CachedImageData::External>(&data.value);
  if (external && external->data.image_type.is_texture_handle()) return std::nullopt;
  const int32_t max = max_texture_size();
  if (descriptor.size.width > max || descriptor.size.height > max) return kDefaultTileSize;
  return std::nullopt;
}

// Runs in two passes. The first reads the blob updates and leaves them in the list, because
// post_scene_building_update needs them again for the image templates. The second moves the fonts
// out. A blob has to pass here first: the later step ignores blob keys that have no blob template.
void ResourceCache::pre_scene_building_update(std::vector<api::ResourceUpdate>& updates,
                                              ResourceProfileCounters& counters) {
  for (const api::ResourceUpdate& update : updates) {
    if (const auto* add = std::get_if<api::ResourceUpdate::AddBlobImage>(&update.value)) {
      // An empty blob value stands for the data, so this tests the size and the format and skips
      // the buffer checks.
      if (std::optional<std::string> reason =
              invalid_image_reason(add->descriptor, CachedImageData{CachedImageData::Blob{}})) {
        VX_WARN(kLogTarget, "Skipping blob image {}: {}", dbg(add->key), *reason);
        continue;
      }
      if (!blob_handler_) {
        VX_WARN(kLogTarget, "Skipping blob image {}: no blob handler is installed", dbg(add->key));
        continue;
      }
      // The order matters: a small side is raised, a side of 0 then becomes no tiling, and the
      // default is asked for last, so it can still cut a large blob whose host gave 0.
      std::optional<uint16_t> tile_size = raised_tiling(add->key, add->tiling);
      if (tile_size == 0) tile_size.reset();
      if (!tile_size)
        tile_size = default_tiling(add->descriptor, CachedImageData{CachedImageData::Blob{}});
      blob_handler_->add(add->key, add->data, add->visible_rect, tile_size);
      // The new template starts wholly dirty, so the next create_blob_scene_builder_requests asks
      // for the full visible area. The handler and the template receive the same tile size and
      // must agree on it.
      blob_image_templates_.insert_or_assign(
          add->key, BlobImageTemplate{add->descriptor, api::DirtyRect::all(), add->visible_rect,
                                      std::nullopt, tile_size});
    } else if (const auto* up = std::get_if<api::ResourceUpdate::UpdateBlobImage>(&update.value)) {
      // This test also covers the handler: a blob template is added only past the handler check
      // above, so blob_handler_ can be used here without another one.
      if (!blob_image_templates_.contains(up->key)) {
        VX_WARN(kLogTarget, "Skipping the update of blob image {}: it was never added",
                dbg(up->key));
        continue;
      }
      blob_handler_->update(up->key, up->data, up->visible_rect, up->dirty_rect);
      update_blob_image(up->key, &up->descriptor, &up->dirty_rect, up->visible_rect);
    } else if (const auto* area =
                   std::get_if<api::ResourceUpdate::SetBlobImageVisibleArea>(&update.value)) {
      if (!blob_image_templates_.contains(area->key)) {
        VX_WARN(kLogTarget, "Skipping the visible area of blob image {}: it was never added",
                dbg(area->key));
        continue;
      }
      // Null for the descriptor and the dirty rect means that just the visible area changes.
      // update_blob_image then takes the new size from the area and leaves the dirty rect as it
      // is.
      update_blob_image(area->key, nullptr, nullptr, area->area);
    }
  }

  // Fonts and font instances come out of the list: scene building reads them.
  std::vector<api::ResourceUpdate> rest;
  // Updates that are not about adding fonts move over in their original order, which the later
  // step depends on, for instance when an image is deleted and then added again under the same
  // key.
  rest.reserve(updates.size());
  for (api::ResourceUpdate& update : updates) {
    if (auto* font = std::get_if<api::ResourceUpdate::AddFont>(&update.value)) {
      // Raw font bytes are copied into a shared buffer and counted in the profile. A native font
      // is just carried over and leaves the counters alone.
      api::FontTemplate font_template = [&] {
        if (auto* raw = std::get_if<api::FontSource::Raw>(&font->source.value)) {
          counters.font_templates.set(counters.font_templates.count + 1,
                                      counters.font_templates.size + raw->bytes.size());
          return api::FontTemplate{
              api::FontTemplate::Raw{SharedBytes(ByteBuf::copy_of(raw->bytes)), raw->index}};
        }
        return api::FontTemplate{
            api::FontTemplate::Native{std::get<api::FontSource::Native>(font->source.value).font}};
      }();
      add_font_template(font->key, std::move(font_template));
    } else if (auto* instance = std::get_if<api::ResourceUpdate::AddFontInstance>(&update.value)) {
      add_font_instance(instance->key, instance->font_key, instance->glyph_size, instance->options,
                        instance->platform_options, std::move(instance->variations));
    } else {
      rest.push_back(std::move(update));
    }
  }
  updates = std::move(rest);
}

void ResourceCache::post_scene_building_update(std::vector<api::ResourceUpdate> updates,
                                               ResourceProfileCounters& counters) {
  for (api::ResourceUpdate& update : updates) {
    // Dispatches on the kind of update at compile time. The static_assert in the last branch makes
    // the build fail when a new kind is added without a branch of its own, instead of letting it
    // be dropped silently.
    std::visit(
        [&](auto& u) {
          using U = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<U, api::ResourceUpdate::AddImage>) {
            // A null pointer means the data is external. The data built below holds its own
            // ImageBytes, so this pointer into the update is still valid for the counters after
            // that data has been moved away.
            const api::ImageBytes* bytes = u.data.raw_bytes();
            CachedImageData data;
            if (bytes) {
              data.value = CachedImageData::Raw{*bytes};
            } else {
              data.value = CachedImageData::External{*u.data.external()};
            }
            const bool added =
                add_image_template(u.key, u.descriptor, std::move(data),
                                   geom::DeviceIntRect{{0, 0}, u.descriptor.size}, u.tiling);
            // A refused image must not be counted, and neither must an external one, which has no
            // bytes here.
            if (added && bytes) {
              counters.image_templates.set(counters.image_templates.count + 1,
                                           counters.image_templates.size + bytes->size());
            }
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::UpdateImage>) {
            CachedImageData data;
            if (const api::ImageBytes* bytes = u.data.raw_bytes()) {
              data.value = CachedImageData::Raw{*bytes};
            } else {
              data.value = CachedImageData::External{*u.data.external()};
            }
            update_image_template(u.key, u.descriptor, std::move(data), u.dirty_rect);
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::AddBlobImage>) {
            // Refused before scene building (or never handed to a handler): nothing to draw.
            if (!blob_image_templates_.contains(u.key)) return;
            // The tile size comes from the blob template, not from the update, because the first
            // step may have raised it or chosen a default. With different sizes, the tiles
            // requested for drawing would not match the tiles that are rasterised.
            add_image_template(u.key.as_image(), u.descriptor,
                               CachedImageData{CachedImageData::Blob{}}, u.visible_rect,
                               blob_image_templates_.at(u.key).tile_size);
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::UpdateBlobImage>) {
            if (!blob_image_templates_.contains(u.key)) return;
            update_image_template(u.key.as_image(), u.descriptor,
                                  CachedImageData{CachedImageData::Blob{}}, u.dirty_rect);
            discard_tiles_outside_visible_area(u.key, u.visible_rect);
            // Comes after update_image_template, which sets the visible rect to start at (0, 0). A
            // blob's visible area can start elsewhere, so its real rect and size are written over
            // that.
            if (ImageTemplate* image = resources_.image_templates.get_mut(u.key.as_image())) {
              image->visible_rect = u.visible_rect;
              image->descriptor.size = u.visible_rect.size;
            }
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::DeleteImage>) {
            delete_image_template(u.key);
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::SetBlobImageVisibleArea>) {
            ImageTemplate* image = resources_.image_templates.get_mut(u.key.as_image());
            if (!image) return;
            // Cached tiles outside the new area are released before the template takes the area
            // over, so no entry remains for a tile that can no longer be requested.
            discard_tiles_outside_visible_area(u.key, u.area);
            image->visible_rect = u.area;
            image->descriptor.size = u.area.size;
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::DeleteFont>) {
            delete_font_template(u.key);
          } else if constexpr (std::is_same_v<U, api::ResourceUpdate::DeleteFontInstance>) {
            delete_font_instance(u.key);
          } else {
            // AddFont and AddFontInstance were applied before scene building.
            static_assert(std::is_same_v<U, api::ResourceUpdate::AddFont> ||
                          std::is_same_v<U, api::ResourceUpdate::AddFontInstance>);
          }
        },
        update.value);
  }
}

// Returns false when the image is refused. In that case nothing has changed, and a template
// already stored under the key stays in use.
bool ResourceCache::add_image_template(const api::ImageKey& key,
                                       const api::ImageDescriptor& descriptor, CachedImageData data,
                                       const geom::DeviceIntRect& visible_rect,
                                       std::optional<uint16_t> tiling) {
  if (std::optional<std::string> reason = invalid_image_reason(descriptor, data)) {
    VX_WARN(kLogTarget, "Skipping image {}: {}", dbg(key), *reason);
    return false;
  }
  // A tile side of 0 cannot cut anything: the image is treated as untiled.
  if (tiling == 0) tiling.reset();
  tiling = raised_tiling(key, tiling);
  if (!tiling) tiling = default_tiling(descriptor, data);

  // Has to be read before the insert, after which the key is present in either case.
  const bool replaced = resources_.image_templates.get(key) != nullptr;
  resources_.image_templates.insert(
      key, ImageTemplate{std::move(data), descriptor, visible_rect, ImageGeneration{0}, tiling});
  // The cached textures still hold the old pixels; the new ones must replace them.
  if (replaced) mark_cached_dirty(key, api::DirtyRect::all(), *resources_.image_templates.get(key));
  // True covers a replaced image as well as a new one.
  return true;
}

// Every check comes before the first write, so a refused update leaves the old image fully
// drawable.
void ResourceCache::update_image_template(const api::ImageKey& key,
                                          const api::ImageDescriptor& descriptor,
                                          CachedImageData data, const api::DirtyRect& dirty_rect) {
  ImageTemplate* image = resources_.image_templates.get_mut(key);
  if (!image) {
    VX_WARN(kLogTarget, "Skipping the update of image {}: it was never added", dbg(key));
    return;
  }
  if (std::optional<std::string> reason = invalid_image_reason(descriptor, data)) {
    VX_WARN(kLogTarget, "Skipping the update of image {}: {}", dbg(key), *reason);
    return;
  }
  // A blob's dirty rect lies in its visible area's space and only steers rasterisation.
  const bool blob = std::holds_alternative<CachedImageData::Blob>(data.value);
  std::optional<api::DirtyRect> dirty =
      blob ? std::optional(dirty_rect) : clip_dirty_rect(dirty_rect, descriptor.size);
  if (!dirty) {
    VX_WARN(kLogTarget,
            "Skipping the update of image {}: its dirty rect {} lies outside the {}x{} image",
            dbg(key), dbg(dirty_rect), descriptor.size.width, descriptor.size.height);
    return;
  }

  // An image that has a tile size keeps it, even if it shrinks. One without gets a size when the
  // new descriptor has outgrown the texture limit.
  std::optional<uint16_t> tiling = image->tiling;
  if (!tiling) tiling = default_tiling(descriptor, data);

  if (image->descriptor.format != descriptor.format) {
    VX_TRACE(kLogTarget, "Format change {} -> {}", dbg(image->descriptor.format),
             dbg(descriptor.format));
  }
  // The template is brought up to date before the cached entries are marked, because
  // mark_cached_dirty reads the new size and tile size from it to place the tiles.
  image->descriptor = descriptor;
  image->data = std::move(data);
  image->visible_rect = geom::DeviceIntRect{{0, 0}, descriptor.size};
  image->generation.value += 1;
  image->tiling = tiling;
  mark_cached_dirty(key, *dirty, *image);
}

// Adds the dirty rect to whatever the cached entries have not uploaded yet, so several updates
// between two uploads build up instead of replacing one another. An image with no cached result,
// or with a failed one, has no entry to mark.
void ResourceCache::mark_cached_dirty(const api::ImageKey& key, const api::DirtyRect& dirty_rect,
                                      const ImageTemplate& image) {
  ImageResult* result = cached_images_.try_get_mut(key);
  if (!result) return;
  if (auto* single = std::get_if<ImageResult::Single>(&result->value)) {
    single->entry.dirty_rect = single->entry.dirty_rect.union_(dirty_rect);
  } else if (auto* per_request = std::get_if<ImageResult::PerRequest>(&result->value)) {
    const geom::DeviceIntRect image_rect{{0, 0}, image.descriptor.size};
    for (auto& [cache_key, entry] : per_request->entries) {
      // An untiled entry takes the rect as it is. A tile's entry needs it in the tile's own space:
      // with tiles of 256, tile (1, 0) starts at x 256, so the rect has to be measured from there.
      // If the template has no tile size, the tile cannot be placed and is marked as a whole.
      api::DirtyRect mapped = dirty_rect;
      if (cache_key.tile) {
        mapped =
            image.tiling
                ? dirty_rect.relative_to_tile(tile_rect(image_rect, *image.tiling, *cache_key.tile))
                : api::DirtyRect::all();
      }
      entry.dirty_rect = entry.dirty_rect.union_(mapped);
    }
  }
}

// Takes the template out first and works on the returned value, as it decides whether there is
// blob state to clear too. An unknown key is logged and has no other effect.
void ResourceCache::delete_image_template(const api::ImageKey& key) {
  std::optional<ImageTemplate> image = resources_.image_templates.remove(key);
  if (!image) {
    VX_WARN(kLogTarget, "Delete the non-exist key");
    VX_DEBUG(kLogTarget, "key={}", dbg(key));
    return;
  }
  // The textures are released before the result goes, since the handles in it are what leads to
  // them. Blob textures in particular are uploaded with manual eviction.
  if (std::optional<ImageResult> result = cached_images_.remove(key)) {
    result->drop_from_cache(texture_cache_);
  }
  if (image->is_blob()) {
    const api::BlobImageKey blob_key{key};
    if (blob_handler_) blob_handler_->delete_(blob_key);
    // The key is remembered among this frame's deletions, so that a later message about a missing
    // blob can list what was deleted lately.
    deleted_blob_keys_.back().push_back(blob_key);
    blob_image_templates_.erase(blob_key);
    rasterized_blob_images_.erase(blob_key);
  }
}

// Makes sure a cache entry exists for the request and queues an upload when the entry has no
// texture or has dirty pixels. Nothing is uploaded here: block_until_all_resources_added does that
// once the requests are in. It must run between begin_frame and that call, as the assert checks.
void ResourceCache::request_image(const ImageRequest& request, GpuCache& gpu_cache) {
  VX_ASSERT(state_ == ResourceCacheState::Requesting);
  const ImageTemplate* image = resources_.image_templates.get(request.key);
  if (!image) {
    // Once per key and frame, however many primitives or tiles name it.
    if (std::find(missing_keys_reported_.begin(), missing_keys_reported_.end(), request.key) !=
        missing_keys_reported_.end())
      return;
    missing_keys_reported_.push_back(request.key);
    VX_WARN(kLogTarget, "ERROR: Trying to render deleted / non-existent key");
    VX_DEBUG(kLogTarget, "key={}", dbg(request.key));
    return;
  }
  if (!image->uses_texture_cache()) return;
  if (image->visible_rect.is_empty()) return;  // a blob whose visible area is empty

  // For a tiled image one tile has to fit into a texture, for an untiled one its longer side. A
  // 20000x100 image in tiles of 512 is thus judged by 512.
  const int32_t side = image->tiling
                           ? int32_t{*image->tiling}
                           : std::max(image->descriptor.size.width, image->descriptor.size.height);
  if (side > max_texture_size()) {
    VX_WARN(kLogTarget, "Dropping image, image:(w:{},h:{}, tile:{}) is too big for hardware!",
            image->descriptor.size.width, image->descriptor.size.height, image->tiling.value_or(0));
    // The old textures are given back before the failed result overwrites the handles.
    if (ImageResult* old = cached_images_.try_get_mut(request.key))
      old->drop_from_cache(texture_cache_);
    cached_images_.insert(request.key, ImageResult{ImageResult::Failed{}});
    return;
  }

  // The Single form holds exactly one entry, for an untiled request with Auto rendering. Other
  // requests need the PerRequest form with its map.
  const bool plain = !request.tile && request.rendering == api::ImageRendering::Auto;
  ImageResult* found = cached_images_.try_get_mut(request.key);
  // A new result, or one that failed before for a template that fits now, starts afresh.
  if (!found || std::holds_alternative<ImageResult::Failed>(found->value)) {
    ImageResult fresh;
    if (!plain) fresh.value = ImageResult::PerRequest{};
    cached_images_.insert(request.key, std::move(fresh));
    // The result was moved into the map, so the pointer to work with has to be looked up there
    // again.
    found = cached_images_.try_get_mut(request.key);
  }
  ImageResult& result = *found;
  ImageCacheEntry* entry = nullptr;
  if (auto* single = std::get_if<ImageResult::Single>(&result.value)) {
    if (plain) {
      entry = &single->entry;
    } else {
      // The first request that is not plain turns a Single into a PerRequest. The existing entry
      // moves along under the default key with its texture and dirty rect, so it need not be
      // uploaded again. The change goes one way: later plain requests find their entry through the
      // map.
      ImageResult::PerRequest per_request;
      per_request.entries.insert(CachedImageKey{}, std::move(single->entry));
      result.value = std::move(per_request);
    }
  }
  if (!entry) {
    entry = &std::get<ImageResult::PerRequest>(result.value).entries.entry(cache_key_of(request));
  }

  // An entry with a live texture is requested for this frame and is finished if nothing is dirty.
  // An entry whose texture is gone goes on to the upload even when its dirty rect is empty.
  if (texture_cache_.is_allocated(entry->texture_cache_handle)) {
    texture_cache_.request(entry->texture_cache_handle, gpu_cache);
    if (is_empty_partial(entry->dirty_rect)) return;
  }
  // The set takes a request once. A repeat in the same frame stops here, which also keeps a
  // missing blob from being put on the list twice.
  if (!pending_image_requests_.insert(request).second) return;

  if (image->is_blob()) {
    const api::BlobImageKey blob_key{request.key};
    const RasterizedBlobImages* pixels = get_rasterized_blob(blob_key);
    // Pixels count as missing when the blob was not rasterised, when they are in the other form
    // (tiled against untiled), or when this tile or any piece at all is lacking. upload_image
    // could not use them in these cases.
    bool missing = pixels == nullptr;
    if (pixels) {
      if (request.tile) {
        const auto* tiled = std::get_if<RasterizedBlobImages::Tiled>(&pixels->value);
        missing = !tiled || !tiled->tiles.contains(*request.tile);
      } else {
        const auto* whole = std::get_if<RasterizedBlobImages::NonTiled>(&pixels->value);
        missing = !whole || whole->pieces.empty();
      }
    }
    if (missing) add_missing_blob_request(request, *image);
  }
}

void ResourceCache::add_missing_blob_request(const ImageRequest& request,
                                             const ImageTemplate& image) {
  const api::BlobImageKey blob_key{request.key};
  auto it = blob_image_templates_.find(blob_key);
  // delete_image_template removes the image template and the blob template together, so an image
  // template without its partner means broken bookkeeping, and the program stops with the recent
  // deletions in the message.
  if (it == blob_image_templates_.end()) {
    fatalf("already missing blob image key {} deleted: {}", dbg(blob_key),
           deleted_blob_keys_text());
  }
  const BlobImageTemplate& blob = it->second;
  // An untiled blob is asked for from (0, 0) with the size of its visible area, the same rect
  // create_blob_scene_builder_requests uses. A tile keeps its place in the blob's own space, which
  // starts at the origin of the visible rect.
  geom::DeviceIntRect rect{{0, 0}, blob.visible_rect.size};
  if (request.tile && blob.tile_size) {
    rect = tile_rect(blob.visible_rect, *blob.tile_size, *request.tile);
  }
  if (rect.is_empty()) return;  // nothing of the blob is visible
  missing_blob_images_.push_back(api::BlobImageParams{
      api::BlobImageRequest{blob_key, request.tile},
      api::BlobImageDescriptor{rect, image.descriptor.format}, api::DirtyRect::all()});
}

// Opens the frame for requests and lets the texture, glyph and render task caches start theirs.
// The state must be set here, as request_image and request_glyphs assert it.
void ResourceCache::begin_frame(const FrameStamp& stamp) {
  state_ = ResourceCacheState::Requesting;
  missing_keys_reported_.clear();
  texture_cache_.begin_frame(stamp);
  glyph_cache_.begin_frame(stamp, texture_cache_, *glyph_rasterizer_);
  render_task_cache_.begin_frame(TextureCacheForRenderTasks(texture_cache_));
  current_frame_id_ = stamp.frame_id;
  // Drops the oldest list of deleted keys and opens an empty one for this frame. Lists A, B, C
  // turn into B, C, A, and clearing the last one leaves B, C and an empty list, so a key is
  // remembered for as many frames as there are lists.
  std::rotate(deleted_blob_keys_.begin(), deleted_blob_keys_.begin() + 1, deleted_blob_keys_.end());
  deleted_blob_keys_.back().clear();
}

void ResourceCache::block_until_all_resources_added(GpuCache& gpu_cache,
                                                    ResourceProfileCounters& counters) {
  // From here on, a further image or glyph request trips its assert, because it would come too
  // late for the work below.
  state_ = ResourceCacheState::Resolving;
  {
    BoundGlyphCache glyphs(glyph_cache_, texture_cache_, gpu_cache);
    glyph_rasterizer_->resolve_glyphs(glyphs);
  }
  // Has to run before the uploads: upload_image reads blob pixels from rasterized_blob_images_,
  // and this call fills in the ones that were missing.
  rasterize_missing_blob_images(counters);

  // The set is emptied before the loop, so the next frame starts without the requests of this one.
  HashSet<ImageRequest> requests = std::exchange(pending_image_requests_, {});
  for (const ImageRequest& request : requests) upload_image(request, gpu_cache);
}

// Going idle makes a request between two frames trip its assert.
void ResourceCache::end_frame(TextureCacheProfileCounters& counters) {
  state_ = ResourceCacheState::Idle;
  texture_cache_.end_frame(counters);
}

void ResourceCache::rasterize_missing_blob_images(ResourceProfileCounters& counters) {
  if (missing_blob_images_.empty()) return;
  std::vector<api::BlobImageParams> missing = std::exchange(missing_blob_images_, {});
  // The keys are checked again because a blob could have been deleted after it was requested. That
  // is fatal here, ahead of any work by the handler.
  for (const api::BlobImageParams& params : missing) {
    if (!blob_image_templates_.contains(params.request.key)) {
      fatalf("missing blob image key {} deleted: {}", dbg(params.request.key),
             deleted_blob_keys_text());
    }
  }
  // The handler gets to see the fonts and the requests before a rasterizer runs, the same order as
  // in create_blob_scene_builder_requests.
  blob_handler_->prepare_resources(resources_, missing);
  // No transaction has made a rasterizer yet: the handler makes one for these requests.
  if (!blob_rasterizer_) blob_rasterizer_ = blob_handler_->create_rasterizer();
  // The results go through the same path as those from scene building, so upload_image finds them
  // in one place.
  add_rasterized_blob_images(blob_rasterizer_->rasterize(missing, false), counters);
}

// Moves the pixels of one pending request into the texture cache. request_image has already made
// the entry, so a missing template, a failed result or a Single that does not match the request is
// treated as a bug and is fatal.
void ResourceCache::upload_image(const ImageRequest& request, GpuCache& gpu_cache) {
  const ImageTemplate* image = resources_.image_templates.get(request.key);
  if (!image) fatalf("bug: no image template for the pending request of {}", dbg(request.key));
  ImageResult& result = cached_images_.get_mut(request.key);
  if (std::holds_alternative<ImageResult::Failed>(result.value)) {
    fatal("Update requested for invalid entry");
  }
  ImageCacheEntry* entry = nullptr;
  if (auto* single = std::get_if<ImageResult::Single>(&result.value)) {
    if (request.tile || request.rendering != api::ImageRendering::Auto) {
      fatal("Didn't find a cached resource with that ID!");
    }
    entry = &single->entry;
  } else {
    entry = &std::get<ImageResult::PerRequest>(result.value).entries.get_mut(cache_key_of(request));
  }

  // Works on a copy, because for a tile the size, stride and offset are changed below while the
  // template must keep those of the whole image.
  api::ImageDescriptor descriptor = image->descriptor;
  geom::DeviceIntRect tile{{0, 0}, image->visible_rect.size};
  if (request.tile && image->tiling) {
    const uint16_t tile_size = *image->tiling;
    tile = tile_rect(image->visible_rect, tile_size, *request.tile);
    descriptor.size = tile.size;
    if (!image->is_blob()) {
      const int64_t stride = image->descriptor.compute_stride();
      const int64_t bpp = api::bytes_per_pixel(image->descriptor.format);
      // Skips whole tile rows, then whole tiles within the row. For tile (2, 1) of size 256 with 4
      // bytes per pixel, stride 4096 and offset 0, this is 256 * (1 * 4096 + 2 * 4) = 1050624. The
      // stride stays that of the whole image, since the rows of a tile lie that far apart.
      const int64_t offset =
          int64_t{image->descriptor.offset} +
          int64_t{tile_size} * (int64_t{request.tile->y} * stride + int64_t{request.tile->x} * bpp);
      descriptor.stride = static_cast<int32_t>(stride);
      // The whole image was checked to lie within 32-bit offsets.
      descriptor.offset = static_cast<int32_t>(offset);
    }
  }

  const TextureFilter filter = filter_for(request.rendering, descriptor);
  // Blob textures are set to manual eviction, and the entry records it, so they are released
  // explicitly, by drop_from_cache or when their tile leaves the visible area.
  const EvictionPolicy policy = image->is_blob() ? EvictionPolicy::Manual : EvictionPolicy::Auto;
  if (image->is_blob()) entry->manual_eviction = true;
  // Takes the pending dirty rect and leaves an empty one, which request_image reads as up to date.
  // The rect taken is used for images that are not blobs; blob uploads go by their rasterised
  // pieces.
  const api::DirtyRect dirty =
      std::exchange(entry->dirty_rect, api::DirtyRect::partial(geom::DeviceIntRect{}));

  if (!image->is_blob()) {
    texture_cache_.update(entry->texture_cache_handle, descriptor, filter, image->data, {0, 0, 0},
                          dirty, gpu_cache, std::nullopt, UvLayout{}, policy);
    return;
  }

  // Rasterised pixels are packed tightly, whatever the blob's descriptor said.
  descriptor.stride.reset();
  descriptor.offset = 0;
  const RasterizedBlobImages* pixels = get_rasterized_blob(api::BlobImageKey{request.key});
  if (!pixels) {
    VX_WARN(kLogTarget, "Blob image {} has no rasterized pixels to upload", dbg(request.key));
    return;
  }
  if (request.tile) {
    const auto* tiled = std::get_if<RasterizedBlobImages::Tiled>(&pixels->value);
    const api::RasterizedBlobImage* piece = nullptr;
    if (tiled) {
      // The tile is looked up by its offset alone: the rasterised pixels are the same for each
      // rendering mode, whereas the cached textures are kept apart by mode.
      auto it = tiled->tiles.find(*request.tile);
      if (it != tiled->tiles.end()) piece = &it->second;
    }
    if (!piece) {
      VX_WARN(kLogTarget, "Blob image {} has no rasterized pixels to upload", dbg(request.key));
      return;
    }
    // A tile is rasterised as a whole, so its whole texture is replaced, whatever part of it was
    // dirty.
    texture_cache_.update(entry->texture_cache_handle, descriptor, filter,
                          CachedImageData{CachedImageData::Raw{piece->data}}, {0, 0, 0},
                          api::DirtyRect::all(), gpu_cache, std::nullopt, UvLayout{}, policy);
    return;
  }
  const auto* whole = std::get_if<RasterizedBlobImages::NonTiled>(&pixels->value);
  if (!whole || whole->pieces.empty()) {
    VX_WARN(kLogTarget, "Blob image {} has no rasterized pixels to upload", dbg(request.key));
    return;
  }
  // Each piece holds only its own rectangle: they are drawn into one buffer of the whole image,
  // then uploaded piece by piece.
  const CachedImageData composed{
      CachedImageData::Raw{compose_blob_pieces(whole->pieces, descriptor.size, descriptor.format)}};
  // Each update sends one piece's rectangle out of the composed buffer. The parts of the image
  // that no piece covers are not marked dirty by these calls.
  for (const api::RasterizedBlobImage& piece : whole->pieces) {
    texture_cache_.update(entry->texture_cache_handle, descriptor, filter, composed, {0, 0, 0},
                          api::DirtyRect::partial(piece.rasterized_rect), gpu_cache, std::nullopt,
                          UvLayout{}, policy);
  }
}

const ImageResult* ResourceCache::get_image_result(const api::ImageKey& key) const {
  return cached_images_.try_get(key);
}

// Meant for requests that went through request_image before. An entry of the wrong form is fatal,
// and so is a failed image, so callers have to rule that out first, for instance with
// get_image_result.
const ImageCacheEntry& ResourceCache::get_cached_image(const ImageRequest& request) const {
  const ImageResult& result = cached_images_.get(request.key);
  if (const auto* single = std::get_if<ImageResult::Single>(&result.value)) {
    if (request.tile || request.rendering != api::ImageRendering::Auto) {
      fatal("Didn't find a cached resource with that ID!");
    }
    return single->entry;
  }
  if (const auto* per_request = std::get_if<ImageResult::PerRequest>(&result.value)) {
    return per_request->entries.get(cache_key_of(request));
  }
  fatal("Didn't find a cached resource with that ID!");
}

// ---------------------------------------------------------------------------------------------
// Fonts and glyphs

void ResourceCache::add_font_template(const api::FontKey& key, api::FontTemplate font) {
  // The rasterizer is given the font before the template is moved into the map, after which the
  // local value can no longer be relied on.
  glyph_rasterizer_->add_font(key, font);
  // Read ahead of the insert, which would make the key present either way.
  const bool replaced = resources_.font_templates.contains(key);
  resources_.font_templates.insert_or_assign(key, std::move(font));
  // The glyphs and dimensions of the old font would otherwise be drawn in place of the new one's.
  if (replaced) drop_glyphs_of_fonts([&](const api::FontKey& font_key) { return font_key == key; });
}

// Stores the instance as an immutable shared object. Adding under a key in use swaps in a new
// object, and whoever holds the old one goes on seeing its unchanged values.
void ResourceCache::add_font_instance(const api::FontInstanceKey& key, const api::FontKey& font_key,
                                      api::Px60 size,
                                      const std::optional<api::FontInstanceOptions>& options,
                                      std::optional<uint32_t> platform_options,
                                      std::vector<api::FontVariation> variations) {
  const api::FontInstanceOptions o = options.value_or(api::FontInstanceOptions::default_());
  auto base = std::make_shared<const FontInstanceBase>(
      FontInstanceBase{key, font_key, size, o.bg_color, o.render_mode, o.flags, o.synthetic_italics,
                       platform_options, std::move(variations)});
  resources_.font_instances.write(
      [&](FontInstanceMap& map) { map.insert_or_assign(key, std::move(base)); });
  // A replaced instance may differ in font or size: its old answers no longer hold.
  absl::erase_if(cached_glyph_dimensions_,
                 [&](const auto& item) { return item.first.instance_key == key; });
}

// Removes the font and what was rendered from it, but leaves its instances in the map.
// drop_glyphs_of_fonts needs them there to tell which cached dimensions belong to the font.
void ResourceCache::delete_font_template(const api::FontKey& key) {
  glyph_rasterizer_->delete_font(key);
  resources_.font_templates.erase(key);
  drop_glyphs_of_fonts([&](const api::FontKey& font_key) { return font_key == key; });
  if (blob_handler_) blob_handler_->delete_font(key);
}

// Cached dimensions are keyed by instance, so they have to go too; otherwise a new instance under
// the same key could be answered with the old ones.
void ResourceCache::delete_font_instance(const api::FontInstanceKey& key) {
  resources_.font_instances.write([&](FontInstanceMap& map) { map.erase(key); });
  absl::erase_if(cached_glyph_dimensions_,
                 [&](const auto& item) { return item.first.instance_key == key; });
  if (blob_handler_) blob_handler_->delete_font_instance(key);
}

// Clears two stores that know their font in different ways. A cached glyph font carries its base
// and is asked directly, and one without a base is kept. Cached dimensions know just the instance
// key, so the font is looked up in the instance map.
void ResourceCache::drop_glyphs_of_fonts(absl::FunctionRef<bool(const api::FontKey&)> drop) {
  glyph_cache_.clear_fonts(
      [&](const FontInstance& font) { return font.base && drop(font.base->font_key); },
      texture_cache_);
  resources_.font_instances.read([&](const FontInstanceMap& map) {
    absl::erase_if(cached_glyph_dimensions_, [&](const auto& item) {
      auto it = map.find(item.first.instance_key);
      // An instance that is no longer in the map cannot match. Its dimensions are erased when the
      // instance itself is deleted or replaced.
      return it != map.end() && drop(it->second->font_key);
    });
  });
}

std::shared_ptr<const FontInstanceBase> ResourceCache::get_font_instance(
    const api::FontInstanceKey& key) const {
  return resources_.font_instances.get(key);
}

// Answers from the cache when it can. The key is the instance and the glyph index, so two fonts
// that share an instance but differ in, say, their transform share the answer.
std::optional<GlyphDimensions> ResourceCache::get_glyph_dimensions(const FontInstance& font,
                                                                   uint32_t glyph_index) {
  if (!font.base) return std::nullopt;
  const GlyphDimensionsKey key{font.base->instance_key, glyph_index};
  auto it = cached_glyph_dimensions_.find(key);
  if (it != cached_glyph_dimensions_.end()) return it->second;
  std::optional<GlyphDimensions> dimensions =
      glyph_rasterizer_->get_glyph_dimensions(font, GlyphKey{glyph_index});
  // A missing answer is stored as well, so a glyph without dimensions is put to the rasterizer
  // once and not on each call.
  cached_glyph_dimensions_.emplace(key, dimensions);
  return dimensions;
}

std::optional<uint32_t> ResourceCache::get_glyph_index(const api::FontKey& key,
                                                       uint32_t character) {
  return glyph_rasterizer_->get_glyph_index(key, character);
}

// Passes the glyphs to the rasterizer, bound to the caches they will end up in. Their results are
// collected in block_until_all_resources_added, so this has to be called before it.
void ResourceCache::request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys,
                                   GpuCache& gpu_cache) {
  VX_ASSERT(state_ == ResourceCacheState::Requesting);
  BoundGlyphCache glyphs(glyph_cache_, texture_cache_, gpu_cache);
  glyph_rasterizer_->request_glyphs(glyphs, font, keys);
}

// Brings a font into the form used as the glyph cache key. Request and fetch both have to go
// through it, or the fetch would look under a key that was not requested.
FontInstance glyph_cache_font(FontInstance font) {
  FontContext::prepare_font(font);
  // Rounds to steps of 1/1024, so transforms that differ by tiny float errors share one key.
  // 0.5001 * 1024 is 512.10, which rounds to 512 and gives back 0.5.
  auto quantize = [](float v) { return std::round(v * 1024.0f) / 1024.0f; };
  font.transform = FontTransform{quantize(font.transform.scale_x), quantize(font.transform.skew_x),
                                 quantize(font.transform.skew_y), quantize(font.transform.scale_y)};
  return font;
}

void ResourceCache::fetch_glyphs(FontInstance font, std::span<const GlyphKey> glyph_keys,
                                 std::vector<GlyphFetch>& fetch_buffer, const GpuCache& gpu_cache,
                                 GlyphFetchCallback callback) const {
  // Keyed as the text run keyed its request.
  font = glyph_cache_font(font);
  const GlyphKeyCache& key_cache = glyph_cache_.get_glyph_key_cache_for_font(font);

  // Glyphs are handed over in runs of neighbours with the same texture and format; nothing is
  // sorted. If glyphs 0 and 1 lie in texture A, 2 is blank and 3 lies in texture B, the callback
  // gets A with 0 and 1, then B with 3. An order of A, B, A makes three calls.
  fetch_buffer.clear();
  std::optional<TextureSource> current_source;
  GlyphFormat current_format = GlyphFormat::Alpha;
  int32_t index = 0;
  for (const GlyphKey key : glyph_keys) {
    // Counts skipped glyphs too, so the index still points to the right position in the caller's
    // text run.
    const int32_t index_in_text_run = index++;
    const GlyphCacheEntry& entry = key_cache.glyphs.get(key);
    const auto* cached = std::get_if<GlyphCacheEntry::Cached>(&entry.value);
    if (!cached) continue;  // Blank or Pending: nothing to draw
    // Only the texture and the UV blocks are needed: read them from the entry itself.
    const CacheEntry* item = texture_cache_.entry(cached->texture_cache_handle);
    // A glyph marked as cached must still have its texture at this point. One that was evicted
    // after its request stops the program rather than being left out.
    if (!item) fatal("BUG: was dropped from cache or not updated!");
    const TextureSource source{TextureSource::TextureCache{item->texture_id, item->swizzle}};
    // The finished run goes out before the current source and format change, as the callback needs
    // the old values. A buffer with glyphs in it implies that a source has been set, so reading it
    // is valid here.
    if (!fetch_buffer.empty() && (source != *current_source || cached->format != current_format)) {
      callback(*current_source, current_format, fetch_buffer);
      fetch_buffer.clear();
    }
    current_source = source;
    current_format = cached->format;
    fetch_buffer.push_back(
        GlyphFetch{index_in_text_run, gpu_cache.get_address(item->uv_rect_handle)});
  }
  // Sends the last run, which no change of texture or format has closed. With nothing to draw, the
  // callback is not called.
  if (!fetch_buffer.empty()) {
    callback(*current_source, current_format, fetch_buffer);
    fetch_buffer.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Clearing and memory reports

void ResourceCache::clear(uint8_t flags) {
  // The flags act as one switch: any bit of kClearAllCaches clears everything below.
  if ((flags & kClearAllCaches) == 0) return;
  // The handles are given back while the texture cache still knows them, before the records and
  // finally the texture cache itself are cleared.
  for (auto& [key, result] : cached_images_) result.drop_from_cache(texture_cache_);
  cached_images_.clear();
  glyph_cache_.clear();
  cached_glyph_dimensions_.clear();
  render_task_cache_.clear();
  texture_cache_.clear_all();
  // The templates stay, so nothing has to be added again by the host. A blob requested after this
  // has no pixels, and request_image puts it on the list to be rasterised.
  rasterized_blob_images_.clear();
}

void ResourceCache::clear_namespace(api::IdNamespace ns) {
  // Collected first, since delete_image_template changes the map being walked.
  SmallVec<api::ImageKey, 16> images;
  for (const auto& [key, image] : resources_.image_templates.all())
    if (key.namespace_ == ns) images.push_back(key);
  for (const api::ImageKey& key : images) delete_image_template(key);

  resources_.font_instances.write([&](FontInstanceMap& map) {
    absl::erase_if(map, [&](const auto& item) { return item.first.namespace_ == ns; });
  });
  absl::erase_if(cached_glyph_dimensions_,
                 [&](const auto& item) { return item.first.instance_key.namespace_ == ns; });

  // Fonts are collected in the same way, as the loop below erases them from the map.
  std::vector<api::FontKey> fonts;
  for (const auto& [key, font] : resources_.font_templates)
    if (key.namespace_ == ns) fonts.push_back(key);
  for (const api::FontKey& key : fonts) {
    glyph_rasterizer_->delete_font(key);
    resources_.font_templates.erase(key);
  }

  // Glyphs are matched by the namespace of their font, not by that of the instance, and a font
  // without a base is kept.
  glyph_cache_.clear_fonts(
      [&](const FontInstance& font) { return font.base && font.base->font_key.namespace_ == ns; },
      texture_cache_);
  if (blob_handler_) blob_handler_->clear_namespace(ns);
}

// Counts the buffers held for raw fonts and raw images. Native fonts, external images and blobs
// add nothing to the report.
MemoryReport ResourceCache::report_memory(const MallocSizeOfOps& ops) const {
  MemoryReport report;
  for (const auto& [key, font] : resources_.font_templates) {
    if (const auto* raw = std::get_if<api::FontTemplate::Raw>(&font.value))
      report.fonts += ops.malloc_size_of(raw->bytes.data());
  }
  for (const auto& [key, image] : resources_.image_templates.all()) {
    if (const auto* raw = std::get_if<CachedImageData::Raw>(&image.data.value))
      report.images += ops.malloc_size_of(raw->bytes.data());
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// Blob images

void ResourceCache::update_blob_image(const api::BlobImageKey& key,
                                      const api::ImageDescriptor* descriptor,
                                      const api::DirtyRect* dirty_rect,
                                      const geom::DeviceIntRect& visible_rect) {
  auto it = blob_image_templates_.find(key);
  if (it == blob_image_templates_.end()) {
    VX_WARN(kLogTarget, "Skipping the update of blob image {}: it was never added", dbg(key));
    return;
  }
  BlobImageTemplate& blob = it->second;
  // Uses the old visible rect together with the new one, so it has to come before the template
  // takes over the new rect at the end. The result tells the next scene build which tiles survive
  // the move.
  if (blob.tile_size) {
    if (std::optional<image::TileRange> valid = image::compute_valid_tiles_if_bounds_change(
            blob.visible_rect, visible_rect, *blob.tile_size)) {
      blob.valid_tiles_after_bounds_change = valid;
    }
  }
  if (descriptor) {
    blob.descriptor = *descriptor;
  } else {
    blob.descriptor.size = visible_rect.size;
  }
  // Changes add up until create_blob_scene_builder_requests turns them into requests and resets
  // the rect, so updates between two scene builds are not lost.
  if (dirty_rect) blob.dirty_rect = blob.dirty_rect.union_(*dirty_rect);
  // A blob that grows past the texture limit becomes tiled. It is not turned back when it shrinks,
  // since an existing tile size is left alone.
  if (!blob.tile_size) {
    const int32_t max = max_texture_size();
    if (visible_rect.width() > max || visible_rect.height() > max)
      blob.tile_size = kDefaultTileSize;
  }
  blob.visible_rect = visible_rect;
}

// Drops the rasterised pixels and the cached textures of tiles that the new area no longer
// touches. With tiles of 256 and an area from x 300 to 700, columns 1 and 2 are kept and column 0
// goes. Blobs without a tile size have nothing to drop.
void ResourceCache::discard_tiles_outside_visible_area(const api::BlobImageKey& key,
                                                       const geom::DeviceIntRect& area) {
  auto it = blob_image_templates_.find(key);
  if (it == blob_image_templates_.end() || !it->second.tile_size) return;
  const image::TileRange kept = tiles_covering(area, *it->second.tile_size);

  auto pixels = rasterized_blob_images_.find(key);
  if (pixels != rasterized_blob_images_.end()) {
    if (auto* tiled = std::get_if<RasterizedBlobImages::Tiled>(&pixels->second.value)) {
      absl::erase_if(tiled->tiles,
                     [&](const auto& item) { return !tile_in_range(kept, item.first); });
    }
  }
  if (ImageResult* result = cached_images_.try_get_mut(key.as_image())) {
    if (auto* per_request = std::get_if<ImageResult::PerRequest>(&result->value)) {
      per_request->entries.retain([&](const CachedImageKey& cache_key, ImageCacheEntry& entry) {
        // Entries without a tile stay, as the area says nothing about them.
        if (!cache_key.tile || tile_in_range(kept, *cache_key.tile)) return true;
        if (texture_cache_.is_allocated(entry.texture_cache_handle)) {
          texture_cache_.mark_unused(entry.texture_cache_handle);
        }
        entry.manual_eviction = false;
        return false;
      });
    }
  }
}

// Turns the changes collected for the given blobs into rasterisation requests and pairs them with
// a new rasterizer. The pending changes are cleared on the way, so a second call asks just for
// what has changed since.
BlobSceneBuilderRequests ResourceCache::create_blob_scene_builder_requests(
    std::span<const api::BlobImageKey> keys) {
  BlobSceneBuilderRequests out;
  if (!blob_handler_ || keys.empty()) return out;

  for (const api::BlobImageKey& key : keys) {
    auto it = blob_image_templates_.find(key);
    if (it == blob_image_templates_.end()) {
      VX_WARN(kLogTarget, "missing blob image key {} deleted: {}", dbg(key),
              deleted_blob_keys_text());
      continue;
    }
    BlobImageTemplate& blob = it->second;
    if (blob.visible_rect.is_empty()) {
      // Nothing of the blob is visible: nothing to rasterise.
      blob.dirty_rect = api::DirtyRect::partial(geom::DeviceIntRect{});
      continue;
    }
    // An untiled blob makes one request. Its rect covers the whole visible area, and the dirty
    // rect tells how much of it has to be drawn again.
    if (!blob.tile_size) {
      api::DirtyRect dirty = blob.dirty_rect;
      const ImageResult* result = cached_images_.try_get(key.as_image());
      const auto* single = result ? std::get_if<ImageResult::Single>(&result->value) : nullptr;
      const bool valid_single =
          single && texture_cache_.is_allocated(single->entry.texture_cache_handle);
      const RasterizedBlobImages* pixels = get_rasterized_blob(key);
      const auto* whole =
          pixels ? std::get_if<RasterizedBlobImages::NonTiled>(&pixels->value) : nullptr;
      // A partial redraw needs a live texture to be patched, so without one the whole blob is
      // asked for. The same happens once more than two pieces have gathered: a piece covering the
      // full blob makes add_rasterized_blob_images discard the older ones, which keeps the list
      // short.
      if (!valid_single || (whole && whole->pieces.size() > 2)) dirty = api::DirtyRect::all();
      out.requests.push_back(api::BlobImageParams{
          api::BlobImageRequest{key, std::nullopt},
          api::BlobImageDescriptor{geom::DeviceIntRect{{0, 0}, blob.visible_rect.size},
                                   blob.descriptor.format},
          dirty});
    } else {
      const uint16_t tile_size = *blob.tile_size;
      const image::TileRange all = tiles_covering(blob.visible_rect, tile_size);
      std::optional<image::TileRange> dirty_tiles;
      // No partial rect means that each tile is dirty, and dirty_tiles stays unset. With tiles of
      // 256, a dirty rect at (300, 0) of 100x50 covers columns 1 up to but not including 2 and row
      // 0, which is the single tile (1, 0).
      if (std::optional<geom::DeviceIntRect> partial = blob.dirty_rect.partial_rect()) {
        dirty_tiles = tiles_covering(*partial, tile_size);
      }
      image::for_each_tile_in_range(all, [&](api::TileOffset tile) {
        // A tile is left out only if it is still valid after the move of the visible area and also
        // lies outside the dirty tiles.
        const bool invalidated = blob.valid_tiles_after_bounds_change &&
                                 !tile_in_range(*blob.valid_tiles_after_bounds_change, tile);
        const bool dirty = !dirty_tiles || tile_in_range(*dirty_tiles, tile);
        if (!invalidated && !dirty) return;
        out.requests.push_back(api::BlobImageParams{
            api::BlobImageRequest{key, tile},
            api::BlobImageDescriptor{tile_rect(blob.visible_rect, tile_size, tile),
                                     blob.descriptor.format},
            api::DirtyRect::all()});
      });
      // The note about surviving tiles is used up by these requests. Left in place, it would have
      // the same tiles drawn again at the next scene build.
      blob.valid_tiles_after_bounds_change.reset();
    }
    blob.dirty_rect = api::DirtyRect::partial(geom::DeviceIntRect{});
  }

  // Numbers the rasterizers in the order they are made, so set_blob_rasterizer can tell a newer
  // one from one that arrives late. It goes up even if the requests turned out empty.
  blob_rasterizer_produced_epoch_ += 1;
  blob_handler_->prepare_resources(resources_, out.requests);
  out.rasterizer =
      BlobRasterizerWithEpoch{blob_handler_->create_rasterizer(), blob_rasterizer_produced_epoch_};
  return out;
}

void ResourceCache::set_blob_rasterizer(std::unique_ptr<api::BlobRasterizer> rasterizer,
                                        uint64_t epoch) {
  if (epoch <= blob_rasterizer_epoch_) return;  // an older scene's rasterizer
  // Epochs only rise here. If the rasterizer of epoch 3 is in place, one of epoch 2 that comes in
  // afterwards is discarded by the test above.
  blob_rasterizer_ = std::move(rasterizer);
  blob_rasterizer_epoch_ = epoch;
}

// Stores finished pixels, both from scene building and from the requests made during a frame. A
// blob that failed to rasterise is logged and skipped, and its earlier pixels stay as they were.
void ResourceCache::add_rasterized_blob_images(std::vector<api::RasterizedBlob> images,
                                               ResourceProfileCounters& counters) {
  for (api::RasterizedBlob& blob : images) {
    if (!blob.image) {
      VX_WARN(kLogTarget, "Failed to rasterize a blob image");
      continue;
    }
    const api::BlobImageKey key = blob.request.key;
    const geom::DeviceIntRect& rect = blob.image->rasterized_rect;
    counters.rasterized_blob_pixels.set(counters.rasterized_blob_pixels.count + 1,
                                        counters.rasterized_blob_pixels.size +
                                            static_cast<uint64_t>(std::max(0, rect.width())) *
                                                static_cast<uint64_t>(std::max(0, rect.height())));

    RasterizedBlobImages& pixels = rasterized_blob_images_[key];
    if (blob.request.tile) {
      // Tiled and untiled pixels do not mix. When a blob changes from one form to the other, the
      // first result in the new form throws out the old pixels.
      if (!std::holds_alternative<RasterizedBlobImages::Tiled>(pixels.value)) {
        pixels.value = RasterizedBlobImages::Tiled{};
      }
      std::get<RasterizedBlobImages::Tiled>(pixels.value)
          .tiles.insert_or_assign(*blob.request.tile, std::move(*blob.image));
      // The cached tile has to be marked, or request_image would find a live texture with nothing
      // dirty and go on drawing the old pixels.
      if (ImageResult* result = cached_images_.try_get_mut(key.as_image())) {
        if (auto* per_request = std::get_if<ImageResult::PerRequest>(&result->value)) {
          if (ImageCacheEntry* entry = per_request->entries.try_get_mut(
                  CachedImageKey{api::ImageRendering::Auto, blob.request.tile})) {
            entry->dirty_rect = api::DirtyRect::all();
          }
        }
      }
    } else {
      if (!std::holds_alternative<RasterizedBlobImages::NonTiled>(pixels.value)) {
        pixels.value = RasterizedBlobImages::NonTiled{};
      }
      auto& pieces = std::get<RasterizedBlobImages::NonTiled>(pixels.value).pieces;
      // Pieces that the new one covers completely would be painted over in any case, so they go.
      // Those that merely overlap stay beneath it. This has to precede the push_back, because rect
      // refers into the image that is moved there.
      std::erase_if(pieces, [&](const api::RasterizedBlobImage& piece) {
        return piece.rasterized_rect.is_empty() || rect.contains_rect(piece.rasterized_rect);
      });
      pieces.push_back(std::move(*blob.image));
    }
  }
}

const BlobImageTemplate* ResourceCache::get_blob_template(const api::BlobImageKey& key) const {
  auto it = blob_image_templates_.find(key);
  return it != blob_image_templates_.end() ? &it->second : nullptr;
}

const RasterizedBlobImages* ResourceCache::get_rasterized_blob(const api::BlobImageKey& key) const {
  auto it = rasterized_blob_images_.find(key);
  return it != rasterized_blob_images_.end() ? &it->second : nullptr;
}

// Lists the oldest frame first and the current one last, one inner list per frame, for the
// messages about blobs that have gone missing.
std::string ResourceCache::deleted_blob_keys_text() const {
  return debug_string(std::vector<std::vector<api::BlobImageKey>>(deleted_blob_keys_.begin(),
                                                                  deleted_blob_keys_.end()));
}

}  // namespace vexil
