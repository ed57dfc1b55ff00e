/*
 * Decides where each image lives on the GPU: in a slab of a shared texture array, in a layer of a
 * picture texture, or in a texture of its own. The textures are not touched here: allocations,
 * uploads and frees go into a pending list that take_pending_updates hands over. Work happens
 * between begin_frame and end_frame, where update fills an entry, request keeps it fresh and get
 * reads its placement. The lists in per-document records own the entries, while callers hold weak
 * handles that go stale on eviction. Room in the shared arrays is tracked by regions, one per
 * layer, cut into slabs of one size.
 */
#include "vexil/src/texture_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/profiler.h"

namespace vexil {

namespace {

// What `live_epochs_` holds for a free slot: no 32-bit epoch equals it.
constexpr uint64_t kFreeSlotEpoch = uint64_t{1} << 32;

using namespace texture_cache;

constexpr std::string_view kLogTarget = "vexil::texture_cache";

// BGRA8 and RGBA8 differ only in channel order, which the upload or the swizzle takes care of.
bool formats_compatible(api::ImageFormat a, api::ImageFormat b) {
  auto is_rgba8 = [](api::ImageFormat f) {
    return f == api::ImageFormat::BGRA8 || f == api::ImageFormat::RGBA8;
  };
  // When this holds and size and filter match, update keeps the entry's storage. An RGBA8 image
  // can thus be written over a BGRA8 one, while R8 against R16 forces a new allocation.
  return a == b || (is_rgba8(a) && is_rgba8(b));
}

// Bytes of one layer of a shared array. The first factor is widened to 64 bits, so the whole
// product is computed in 64 bits.
uint64_t region_bytes(api::ImageFormat format) {
  return static_cast<uint64_t>(TEXTURE_REGION_DIMENSIONS) * TEXTURE_REGION_DIMENSIONS *
         static_cast<uint64_t>(api::bytes_per_pixel(format));
}

// Rounds up to the next slab side: 16 stays 16, 17 becomes 32 and 300 becomes 512. Anything above
// 512 is fatal, so oversized images must be turned away earlier, as update does.
int32_t quantize_slab_side(int32_t side) {
  for (int32_t size : {16, 32, 64, 128, 256, 512}) {
    if (side <= size) return size;
  }
  fatal("Invalid dimensions for cache!");
}

// The array starts without units: no texture is allocated until allocate_shared finds no room for
// an image.
TextureArray make_array(TextureFilter filter, TextureFormatPair<api::ImageFormat> formats) {
  TextureArray array;
  array.filter = filter;
  array.formats = formats;
  return array;
}

// `layer_count` is the total the texture is to have, not the number being added. The first
// allocation and the later reallocations both use it that way.
TextureAllocInfo shared_region_alloc_info(const TextureArray& array, size_t layer_count) {
  return TextureAllocInfo{TEXTURE_REGION_DIMENSIONS,
                          TEXTURE_REGION_DIMENSIONS,
                          static_cast<int32_t>(layer_count),
                          array.filter,
                          array.formats.internal,
                          /*shared_cache=*/true,
                          /*depth=*/false};
}

// The index must equal the region's position in its unit, because freeing an entry finds its
// region with regions.at(layer_index).
TextureRegion empty_region(size_t layer_index) {
  TextureRegion region;
  region.layer_index = static_cast<int32_t>(layer_index);
  return region;
}

void assert_linear(TextureFilter filter) {
  if (filter == TextureFilter::Linear) return;
  fatalf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `Linear`", dbg(filter));
}

// Rounds up for a non-negative `a` and a positive `b`: (1000 + 511) / 512 is 2, and (0 + 511) /
// 512 is 0. Taking 64-bit arguments keeps the sum from overflowing for 32-bit sides.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entries.

void debug_fmt(DebugOut& out, EntryKind kind) {
  switch (kind) {
    case EntryKind::Standalone: out.write("Standalone"); return;
    case EntryKind::Picture: out.write("Picture"); return;
    case EntryKind::Shared: out.write("Shared"); return;
    case EntryKind::Placeholder: out.write("Placeholder"); return;
  }
  // Reached for a value outside the enumerators, which is printed as its number.
  out.write(fmt::format("EntryKind({})", static_cast<unsigned>(kind)));
}

int32_t EntryDetails::texture_layer() const {
  if (const auto* picture = std::get_if<Picture>(&value)) {
    return static_cast<int32_t>(picture->layer_index);
  }
  if (const auto* cache = std::get_if<Cache>(&value)) return cache->layer_index;
  // Standalone textures have a single layer, and a placeholder has no texture at all, so both
  // report layer 0.
  return 0;
}

geom::DeviceIntPoint EntryDetails::origin() const {
  if (const auto* cache = std::get_if<Cache>(&value)) return cache->origin;
  // Only shared entries sit at an offset. A picture tile fills its layer and a standalone image
  // its texture, so both start at the corner.
  return geom::DeviceIntPoint{0, 0};
}

// Writes the entry's rectangle and user data to the GPU cache when the cache asks for them. If the
// request comes back empty, nothing is written, so after changing these fields the handle must be
// invalidated first, as update does. The call can also change uv_rect_handle, which then has to be
// copied into the `placed_` record.
void CacheEntry::update_gpu_cache(GpuCache& gpu_cache) {
  std::optional<GpuDataRequest> request = gpu_cache.request(uv_rect_handle);
  if (!request) return;
  geom::DeviceIntPoint origin = details.origin();
  ImageSource source;
  // The corners are in texels of the layer and span the image, not its slab: a 100x50 image at
  // (128, 64) gives (128, 64) and (228, 114).
  source.p0 = geom::DevicePoint{static_cast<float>(origin.x), static_cast<float>(origin.y)};
  source.p1 = geom::DevicePoint{static_cast<float>(origin.x + size.width),
                                static_cast<float>(origin.y + size.height)};
  source.texture_layer = static_cast<float>(details.texture_layer());
  source.user_data = user_data;
  source.uv_rect_kind = uv_rect_kind;
  source.write_gpu_blocks(*request);
}

// ---------------------------------------------------------------------------------------------
// Slabs and regions.

SlabSize SlabSize::new_(geom::DeviceIntSize size) {
  // quantize_slab_side would turn a zero or negative side into 16 instead of rejecting it, so such
  // sizes are stopped here. update gives empty images a placeholder and does not come this way.
  VX_ASSERT(size.width > 0 && size.height > 0);
  int32_t x = quantize_slab_side(size.width);
  int32_t y = quantize_slab_side(size.height);
  // Thin shapes (gradient strips, line patterns, border edges) keep slabs of their own shape:
  // squared, each 512 × 16 strip would take a whole layer.
  const int32_t longer = std::max(x, y);
  const int32_t shorter = std::min(x, y);
  // Traced cases: 300x60 rounds to 512x64 and stays, as a wide strip. 100x20 rounds to 128x32 and
  // stays, because 128 >= 4 * 32. 60x20 rounds to 64x32, which is not long enough, and becomes
  // 64x64. 200x100 rounds to 256x128 and becomes 256x256.
  const bool wide_strip = longer == 512 && shorter >= 64;
  const bool thin = shorter <= 32 && longer >= 4 * shorter;
  if (!wide_strip && !thin) x = y = longer;
  return SlabSize{x, y};
}

// Dedicates an empty region to one slab size and lists its slots row by row. In a layer of 512 a
// side, slabs of 128x32 give 4 * 16 = 64 slots. The caller must lower the unit's empty_regions,
// since the region stops being empty here.
void TextureRegion::init(SlabSize size) {
  VX_ASSERT(is_empty() && free_slots.empty());
  slab_size = size;
  const int32_t per_x = TEXTURE_REGION_DIMENSIONS / size.width;
  const int32_t per_y = TEXTURE_REGION_DIMENSIONS / size.height;
  free_slots.reserve(static_cast<size_t>(per_x * per_y));
  for (int32_t y = 0; y < per_y; ++y) {
    for (int32_t x = 0; x < per_x; ++x) {
      // Slots are stored as grid positions rather than pixels, which lets them fit in 8 bits: with
      // sides of at least 16, a 512 layer has at most 32 slots a side.
      free_slots.push_back({static_cast<uint8_t>(x), static_cast<uint8_t>(y)});
    }
  }
  total_slot_count = free_slots.size();
}

// Takes the slot at the back of the list, so the slot freed last is the first to be reused. The
// grid position is scaled to texels: slot (3, 1) of 64x32 slabs lies at (192, 32). None when the
// region is full or not initialized.
std::optional<geom::DeviceIntPoint> TextureRegion::alloc() {
  if (free_slots.empty()) return std::nullopt;
  TextureLocation slot = free_slots.back();
  free_slots.pop_back();
  return geom::DeviceIntPoint{slot.x * slab_size.width, slot.y * slab_size.height};
}

// `origin` must come from alloc on this region and be given back once. Dividing by the slab size
// recovers the slot: (192, 32) with 64x32 slabs is slot (3, 1). `empty_regions` is the counter of
// the unit that holds the region.
void TextureRegion::free(geom::DeviceIntPoint origin, size_t& empty_regions) {
  VX_ASSERT(!is_empty());
  free_slots.push_back({static_cast<uint8_t>(origin.x / slab_size.width),
                        static_cast<uint8_t>(origin.y / slab_size.height)});
  // With the last slab back, the region loses its slab size, so that it can be set up again for
  // another one. The slot list must be emptied too, since init asserts that it is.
  if (free_slots.size() == total_slot_count) {
    slab_size = SlabSize::invalid();
    free_slots.clear();
    total_slot_count = 0;
    empty_regions += 1;
  }
}

bool TextureArrayUnit::has_room(SlabSize slab_size) const {
  // An empty region can take any slab size, so the count settles the question without a scan. A
  // true result promises that allocate_shared will find either a matching free slot or an empty
  // region in this unit.
  if (empty_regions > 0) return true;
  return std::any_of(regions.begin(), regions.end(), [&](const TextureRegion& r) {
    return r.slab_size == slab_size && !r.free_slots.empty();
  });
}

// Drops the textures without looking at the entries inside them. Those must have been evicted
// before, because freeing a shared entry whose unit is gone is fatal.
void TextureArray::clear(TextureUpdateList& updates) {
  for (const TextureArrayUnit& unit : units) updates.push_free(unit.texture_id);
  units.clear();
}

// Counts empty regions as well, since their layers take up memory whether or not they hold slabs.
size_t TextureArray::region_count() const {
  size_t count = 0;
  for (const TextureArrayUnit& unit : units) count += unit.regions.size();
  return count;
}

uint64_t TextureArray::size_in_bytes() const {
  return region_count() * region_bytes(formats.internal);
}

SharedTextures::SharedTextures(TextureFormatPair<api::ImageFormat> color_formats)
    : array_alpha8_linear(
          make_array(TextureFilter::Linear, {api::ImageFormat::R8, api::ImageFormat::R8})),
      array_alpha16_linear(
          make_array(TextureFilter::Linear, {api::ImageFormat::R16, api::ImageFormat::R16})),
      array_color8_linear(make_array(TextureFilter::Linear, color_formats)),
      array_color8_nearest(make_array(TextureFilter::Nearest, color_formats)) {}

// Must accept exactly the pairs that select handles: update asks here before it calls
// allocate_shared, and a pair accepted here but refused by select would be fatal. Images refused
// here get a standalone texture.
bool SharedTextures::serves(api::ImageFormat format, TextureFilter filter) {
  switch (format) {
    case api::ImageFormat::R8:
    case api::ImageFormat::R16: return filter == TextureFilter::Linear;
    case api::ImageFormat::BGRA8:
    case api::ImageFormat::RGBA8:
      return filter == TextureFilter::Linear || filter == TextureFilter::Nearest;
    case api::ImageFormat::RGBAF32:
    case api::ImageFormat::RG8:
    case api::ImageFormat::RG16:
    case api::ImageFormat::RGBAI32: return false;
  }
  return false;
}

// Allocation and freeing both look the array up by format and filter, so an entry has to keep the
// pair it was allocated with. BGRA8 and RGBA8 share an array, so an entry whose image switches
// between them is still found.
TextureArray& SharedTextures::select(api::ImageFormat format, TextureFilter filter) {
  switch (format) {
    case api::ImageFormat::R8: assert_linear(filter); return array_alpha8_linear;
    case api::ImageFormat::R16: assert_linear(filter); return array_alpha16_linear;
    case api::ImageFormat::BGRA8:
    case api::ImageFormat::RGBA8:
      switch (filter) {
        case TextureFilter::Linear: return array_color8_linear;
        case TextureFilter::Nearest: return array_color8_nearest;
        case TextureFilter::Trilinear: break;
      }
      // Trilinear breaks out of the inner switch and ends here.
      fatalf("Unexpexcted filter {}", dbg(filter));
    case api::ImageFormat::RGBAF32:
    case api::ImageFormat::RG8:
    case api::ImageFormat::RG16:
    case api::ImageFormat::RGBAI32: break;
  }
  fatalf("Unexpected format {}", dbg(format));
}

void SharedTextures::clear(TextureUpdateList& updates) {
  array_alpha8_linear.clear(updates);
  array_alpha16_linear.clear(updates);
  array_color8_linear.clear(updates);
  array_color8_nearest.clear(updates);
}

uint64_t SharedTextures::size_in_bytes() const {
  return array_alpha8_linear.size_in_bytes() + array_alpha16_linear.size_in_bytes() +
         array_color8_linear.size_in_bytes() + array_color8_nearest.size_in_bytes();
}

// The layer count is taken from `slices`, so the list has to be resized before this is called to
// describe a grown texture.
TextureAllocInfo PictureTexture::alloc_info() const {
  return TextureAllocInfo{
      tile_size.width,       tile_size.height, static_cast<int32_t>(slices.size()), filter, format,
      /*shared_cache=*/true,
      /*depth=*/true};
}

uint64_t PictureTexture::size_in_bytes() const {
  return slices.size() * static_cast<uint64_t>(tile_size.width) *
         static_cast<uint64_t>(tile_size.height) *
         static_cast<uint64_t>(api::bytes_per_pixel(format));
}

std::vector<geom::DeviceIntSize> picture_tile_sizes(bool picture_caching, bool testing) {
  // Without sizes the constructor makes no picture textures, and update_picture_cache is then
  // fatal for a handle that is not live.
  if (!picture_caching) return {};
  std::vector<geom::DeviceIntSize> sizes;
  if (testing) sizes.insert(sizes.end(), {{128, 128}, {256, 256}, {512, 512}});
  sizes.insert(sizes.end(), {{1024, 512}, {16, 512}, {512, 16}});
  return sizes;
}

// ---------------------------------------------------------------------------------------------
// The cache.

TextureCache::TextureCache(int32_t max_texture_size, int32_t max_texture_layers,
                           const std::vector<geom::DeviceIntSize>& tile_sizes,
                           geom::DeviceIntSize initial_size,
                           TextureFormatPair<api::ImageFormat> color_formats,
                           std::optional<Swizzle> swizzle)
    : max_texture_size_(max_texture_size),
      max_texture_layers_(std::min(max_texture_layers, MAX_TEXTURE_LAYERS)),
      swizzle_(swizzle),
      shared_textures_(color_formats) {
  if (color_formats.internal == api::ImageFormat::BGRA8) {
    // BGRA8 storage samples in the right order without swizzling.
    VX_ASSERT(!swizzle || *swizzle == Swizzle::Rgba);
  }
  for (geom::DeviceIntSize tile_size : tile_sizes) {
    VX_ASSERT(tile_size.width > 0 && tile_size.height > 0);
    // Enough layers to tile the initial size: 1920x1080 with 1024x512 tiles needs 2 across and 3
    // down, so 6. Negative sides count as 0.
    int64_t x = std::max<int64_t>(ceil_div(std::max(initial_size.width, 0), tile_size.width), 0);
    int64_t y = std::max<int64_t>(ceil_div(std::max(initial_size.height, 0), tile_size.height), 0);
    VX_INFO(kLogTarget, "Initializing picture texture with {}x{} slices", x, y);
    // An initial size of zero still gets one layer, and a large one is capped.
    // update_picture_cache adds layers when the tiles run out.
    size_t slices = static_cast<size_t>(std::max<int64_t>(x * y, 1));
    PictureTexture texture;
    texture.texture_id = next_texture_id();
    texture.tile_size = tile_size;
    texture.slices.resize(std::min(slices, MAX_INITIAL_PICTURE_SLICES));
    pending_updates_.push_alloc(texture.texture_id, texture.alloc_info());
    picture_textures_.push_back(std::move(texture));
  }
}

// Ids count upward and a freed one is not handed out again, so a queued update for an old texture
// cannot name a newer one.
CacheTextureId TextureCache::next_texture_id() { return CacheTextureId{next_id_++}; }

// begin_frame moves the document's record out of `doc_data_` and end_frame puts it back. Outside
// that span there is no record to own new entries, which is why inserting or expiring entries ends
// here.
PerDocumentData& TextureCache::current_doc() {
  if (!current_doc_) fatal("bug: texture cache used outside a frame");
  return *current_doc_;
}

const FrameStamp& TextureCache::now() const {
  if (!now_) fatal("bug: texture cache used outside a frame");
  return *now_;
}

bool TextureCache::debug_clear_evicted() const {
  // Freed areas are cleared only with both flags set.
  constexpr api::DebugFlags both =
      api::debug_flags::TEXTURE_CACHE_DBG | api::debug_flags::TEXTURE_CACHE_DBG_CLEAR_EVICTED;
  return (debug_flags_ & both) == both;
}

api::ImageFormat TextureCache::shared_alpha_expected_format() const {
  return shared_textures_.array_alpha8_linear.formats.external;
}

// allocate_shared gives images in this format the plain Rgba swizzle. The linear array answers for
// the nearest one too, as both are built from the same pair of formats.
api::ImageFormat TextureCache::shared_color_expected_format() const {
  return shared_textures_.array_color8_linear.formats.external;
}

// Drops the whole shared cache once it has stayed at or above RECLAIM_MIN_BYTES for
// RECLAIM_DELAY_MS. The timer starts at the first call that finds it that large, and any call that
// finds it smaller resets it.
void TextureCache::prepare_for_frames(WallTime time) {
  if (shared_textures_.size_in_bytes() < RECLAIM_MIN_BYTES) {
    reclaim_timer_start_.reset();
    return;
  }
  if (!reclaim_timer_start_) reclaim_timer_start_ = time;
  std::optional<std::chrono::nanoseconds> elapsed = time.duration_since(*reclaim_timer_start_);
  // A duration that cannot be computed counts as not elapsed, so the timer keeps running.
  if (elapsed && *elapsed >= std::chrono::milliseconds(RECLAIM_DELAY_MS)) {
    // This works between frames: evicting entries and clearing the arrays use neither now() nor
    // current_doc().
    clear_shared();
    reclaim_timer_start_.reset();
    // Frames already published draw from the dropped arrays.
    require_frame_build_ = true;
  }
}

void TextureCache::begin_frame(const FrameStamp& stamp) {
  if (current_doc_) {
    // The previous frame was not ended; keep its document's record.
    doc_data_[now_->document_id] = std::move(*current_doc_);
  }
  // Replaced only after the unfinished frame's record is stored, because that step takes its key
  // from the old stamp.
  now_ = stamp;
  auto it = doc_data_.find(stamp.document_id);
  if (it != doc_data_.end()) {
    // The record is moved out and its map entry erased, so that take_owned and clear_kind, which
    // visit both the map and the current record, meet it once.
    current_doc_ = std::move(it->second);
    doc_data_.erase(it);
  } else {
    current_doc_.emplace();
  }
  // Read before last_frame is overwritten on the next line. If this document was last drawn in
  // global frame 10 and now in 14, the threshold is 10: an eager entry last used in frame 9 may
  // go, one used in 10 stays.
  eager_threshold_ = current_doc_->last_frame;
  current_doc_->last_frame = stamp.global_frame_id;

  const FrameStamp& last = current_doc_->last_shared_cache_expiration;
  // Shared entries are expired at an interval counted per document, and only while the shared
  // arrays are large enough to make it worthwhile.
  std::optional<std::chrono::nanoseconds> since = stamp.time.duration_since(last.time);
  if (since && *since >= std::chrono::milliseconds(SHARED_EXPIRY_INTERVAL_MS) &&
      shared_textures_.size_in_bytes() >= SHARED_EXPIRY_MIN_BYTES) {
    FrameStamp threshold = stamp;
    // One frame back, but not below 1: frame 10 gives 9, and frame 1 gives 1. Taking the maximum
    // first keeps the unsigned subtraction from wrapping at 0.
    threshold.frame_id = FrameId{std::max<uint64_t>(stamp.frame_id.value, 2) - 1};
    threshold.global_frame_id =
        GlobalFrameId{std::max<uint64_t>(stamp.global_frame_id.value, 2) - 1};
    threshold.time = stamp.time - std::chrono::milliseconds(SHARED_EXPIRY_IDLE_MS);
    // Must follow the setup above, since expiry reads both the current record and the current
    // stamp.
    maybe_expire_old_shared_entries(threshold);
  }
}

void TextureCache::end_frame(TextureCacheProfileCounters& counters) {
  // Shared entries are left out here. They are expired by begin_frame or by allocate_shared when
  // it runs out of room.
  FrameStamp threshold = default_eviction_threshold();
  expire_old_entries(EntryKind::Standalone, threshold);
  expire_old_entries(EntryKind::Picture, threshold);
  expire_old_entries(EntryKind::Placeholder, threshold);

  auto set_array = [](ResourceProfileCounter& counter, const TextureArray& array) {
    counter.set(array.region_count(), array.size_in_bytes());
  };
  set_array(counters.pages_alpha8_linear, shared_textures_.array_alpha8_linear);
  set_array(counters.pages_alpha16_linear, shared_textures_.array_alpha16_linear);
  set_array(counters.pages_color8_linear, shared_textures_.array_color8_linear);
  set_array(counters.pages_color8_nearest, shared_textures_.array_color8_nearest);
  uint64_t slices = 0;
  uint64_t bytes = 0;
  for (const PictureTexture& texture : picture_textures_) {
    // Unused slices are counted too, because their layers remain allocated.
    slices += texture.slices.size();
    bytes += texture.size_in_bytes();
  }
  counters.pages_picture.set(slices, bytes);

  // The record goes back before the stamp is reset, since now() supplies its key.
  doc_data_[now().document_id] = std::move(current_doc());
  current_doc_.reset();
  now_.reset();
}

// The older limit for automatic eviction, moved closer to the present as GPU memory fills. At half
// of GPU_BYTES_FOR_FULL_PRESSURE, half the frames and half the milliseconds are allowed. At full
// pressure or beyond both are 0, and whatever was last used before the current frame and time can
// go.
FrameStamp TextureCache::default_eviction_threshold() const {
  const FrameStamp& current = now();
  double pressure = static_cast<double>(GPU_BYTES_ALLOCATED.load(std::memory_order_relaxed)) /
                    static_cast<double>(GPU_BYTES_FOR_FULL_PRESSURE);
  double keep = 1.0 - std::min(pressure, 1.0);
  auto frames =
      static_cast<uint64_t>(std::floor(static_cast<double>(MAX_FRAMES_BEFORE_EVICTION) * keep));
  auto ms = static_cast<int64_t>(std::floor(static_cast<double>(MAX_MS_BEFORE_EVICTION) * keep));

  // Frames are counted among the frames of every document: an entry another document keeps
  // using stays fresh.
  FrameStamp threshold = current;
  uint64_t global = current.global_frame_id.value;
  // The step back is limited so that the id stays at 1 or more and cannot wrap: at frame 5 with 64
  // frames allowed, min(64, 4) gives frame 1. At frame 0 nothing is subtracted.
  threshold.global_frame_id = GlobalFrameId{global - std::min(frames, global > 0 ? global - 1 : 0)};
  uint64_t local = current.frame_id.value;
  threshold.frame_id = FrameId{local - std::min(frames, local > 0 ? local - 1 : 0)};
  threshold.time = current.time - std::chrono::milliseconds(ms);
  return threshold;
}

void TextureCache::maybe_expire_old_shared_entries(const FrameStamp& threshold) {
  PerDocumentData& doc = current_doc();
  // Runs at most once per frame of a document. If begin_frame has already expired shared entries,
  // an allocation that finds no room in the same frame goes straight on to adding a layer.
  if (!(doc.last_shared_cache_expiration.frame_id < now().frame_id)) return;
  expire_old_entries(EntryKind::Shared, threshold);
  current_doc().last_shared_cache_expiration = now();
}

bool TextureCache::should_evict(const CacheEntry& entry, const FrameStamp& threshold) const {
  switch (entry.eviction_policy) {
    case EvictionPolicy::Auto:
      // Both limits must be passed. A burst of quick frames does not evict an entry used a moment
      // ago, and a long pause with few frames does not evict one used in the latest of them.
      return entry.last_access.global_frame_id < threshold.global_frame_id &&
             entry.last_access.time < threshold.time;
    case EvictionPolicy::Eager:
      // Not used since (and including) the document's previous frame.
      return entry.last_access.global_frame_id < eager_threshold_;
    // Kept through expiry. Such an entry goes when mark_unused or update changes its policy, or
    // when its kind is cleared.
    case EvictionPolicy::Manual: return false;
  }
  return false;
}

// Evicts the stale entries of one kind from the current document's list. Lists of other documents
// are left alone until their own frames.
void TextureCache::expire_old_entries(EntryKind kind, const FrameStamp& threshold) {
  std::vector<OwnedEntryHandle>& list = current_doc().handles.of(kind);
  // Walking from the back makes the swap-remove below correct: the handle moved into place `i`
  // comes from the end and has already been checked. With A B C D and B evicted, D moves to place
  // 1 and the walk goes on to A.
  for (size_t i = list.size(); i-- > 0;) {
    if (!should_evict(entries_.get(list[i]), threshold)) continue;
    OwnedEntryHandle handle = std::move(list[i]);
    // Skipped for the last element, which would otherwise be moved onto itself.
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
    evict(std::move(handle));
  }
}

void TextureCache::note_inserted(const OwnedEntryHandle& handle) {
  const uint32_t index = handle.index();
  // Slots skipped over while growing are marked free. The index is widened before 1 is added, so
  // the largest 32-bit index does not wrap to 0.
  if (index >= live_epochs_.size()) live_epochs_.resize(size_t{index} + 1, kFreeSlotEpoch);
  live_epochs_[index] = handle.weak().epoch;
}

void TextureCache::note_freed(uint32_t index) {
  live_epochs_[index] = kFreeSlotEpoch;
  // `placed_` grows in note_placed, so it can be shorter than `live_epochs_`. Resetting the record
  // is what stops get from answering for an entry that is gone.
  if (index < placed_.size()) placed_[index] = PlacedItem{};
}

// Copies what get returns into a flat record, so that lookups need not read the entry. It must run
// again after any of these fields change, and after update_gpu_cache, which can change
// uv_rect_handle.
void TextureCache::note_placed(const TextureCacheHandle& handle, const CacheEntry& entry) {
  if (handle.index >= placed_.size()) placed_.resize(size_t{handle.index} + 1);
  PlacedItem& placed = placed_[handle.index];
  placed.texture_id = entry.texture_id;
  placed.epoch = handle.epoch;
  placed.live = true;
  placed.swizzle = entry.swizzle;
  placed.uv_rect_handle = entry.uv_rect_handle;
  placed.uv_rect = geom::DeviceIntRect{entry.details.origin(), entry.size};
  placed.texture_layer = entry.details.texture_layer();
  placed.user_data = entry.user_data;
}

void TextureCache::evict(OwnedEntryHandle handle) {
  // Read before the handle is moved away on the next line.
  const uint32_t index = handle.index();
  CacheEntry entry = entries_.free(std::move(handle));
  note_freed(index);
  // Sent once the entry is out of `entries_`, so the handle is already stale when the notice goes
  // out.
  if (entry.eviction_notice) entry.eviction_notice->notify();
  free(entry);
}

// Gives back the storage of an entry that has already left `entries_` or been replaced there. It
// reads only the entry passed in, and does not touch handles or notices.
void TextureCache::free(const CacheEntry& entry) {
  std::visit(
      [&](const auto& details) {
        using D = std::decay_t<decltype(details)>;
        if constexpr (std::is_same_v<D, EntryDetails::Picture>) {
          PictureTexture& texture = picture_textures_.at(details.texture_index);
          // The layer stays allocated and is simply open to the next tile of this size.
          texture.slices.at(details.layer_index).in_use = false;
          if (debug_clear_evicted()) {
            pending_updates_.push_debug_clear(entry.texture_id, {0, 0}, texture.tile_size.width,
                                              texture.tile_size.height,
                                              static_cast<int32_t>(details.layer_index));
          }
        } else if constexpr (std::is_same_v<D, EntryDetails::Cache>) {
          TextureArray& array = shared_textures_.select(entry.format, entry.filter);
          // The entry names its unit by texture id. A missing unit means the arrays were cleared
          // before their entries.
          auto unit = std::find_if(
              array.units.begin(), array.units.end(),
              [&](const TextureArrayUnit& u) { return u.texture_id == entry.texture_id; });
          if (unit == array.units.end()) fatal("Unable to find the associated texture array unit");
          TextureRegion& region = unit->regions.at(static_cast<size_t>(details.layer_index));
          // Queued before the region frees the slab, because freeing the last one resets
          // slab_size, which gives the area to clear.
          if (debug_clear_evicted()) {
            pending_updates_.push_debug_clear(entry.texture_id, details.origin,
                                              region.slab_size.width, region.slab_size.height,
                                              details.layer_index);
          }
          region.free(details.origin, unit->empty_regions);
        } else if constexpr (std::is_same_v<D, EntryDetails::Standalone>) {
          pending_updates_.push_free(entry.texture_id);
        } else {
          // A placeholder owns no texture.
          static_assert(std::is_same_v<D, EntryDetails::Placeholder>);
        }
      },
      entry.details.value);
}

// Gives the image a texture of exactly its own size. The allocation is queued at once, ahead of
// the upload that update may add. The caller fills in the fields that do not depend on placement,
// such as user data and eviction policy.
CacheEntry TextureCache::allocate_standalone(const api::ImageDescriptor& descriptor,
                                             TextureFilter filter) {
  CacheEntry entry;
  entry.details.value = EntryDetails::Standalone{};
  entry.last_access = now();
  entry.texture_id = next_texture_id();
  entry.size = descriptor.size;
  entry.filter = filter;
  entry.format = descriptor.format;
  entry.swizzle =
      descriptor.format == api::ImageFormat::BGRA8 && swizzle_ ? *swizzle_ : Swizzle::Rgba;
  pending_updates_.push_alloc(
      entry.texture_id,
      TextureAllocInfo{descriptor.size.width, descriptor.size.height, 1, filter, descriptor.format,
                       /*shared_cache=*/false, /*depth=*/false});
  return entry;
}

// Finds a slab for the image, trying the cheapest source first: room in an existing unit, room
// made by expiring old entries, a new layer on an existing unit, and last a new texture. The
// format and filter must be a pair that SharedTextures::serves accepts, and neither side may
// exceed a region.
CacheEntry TextureCache::allocate_shared(const api::ImageDescriptor& descriptor,
                                         TextureFilter filter) {
  const SlabSize slab_size = SlabSize::new_(descriptor.size);
  TextureArray& array = shared_textures_.select(descriptor.format, filter);
  auto find_room = [&]() {
    return std::find_if(array.units.begin(), array.units.end(),
                        [&](const TextureArrayUnit& u) { return u.has_room(slab_size); });
  };

  auto unit = find_room();
  if (unit == array.units.end()) {
    // This can evict any stale shared entry of the current document, including the one that update
    // is about to replace. upsert_entry therefore looks the handle up again.
    maybe_expire_old_shared_entries(default_eviction_threshold());
    unit = find_room();
  }
  if (unit == array.units.end()) {
    unit = std::find_if(array.units.begin(), array.units.end(), [&](const TextureArrayUnit& u) {
      return u.regions.size() < static_cast<size_t>(max_texture_layers_);
    });
    if (unit != array.units.end()) {
      // The size before the push is the new region's position, as the lookup by layer index
      // requires.
      unit->regions.push_back(empty_region(unit->regions.size()));
      unit->empty_regions += 1;
      if (!(unit->empty_regions <= unit->regions.size())) {
        fatal("assertion failed: self.empty_regions <= self.regions.len()");
      }
      pending_updates_.push_realloc(unit->texture_id,
                                    shared_region_alloc_info(array, unit->regions.size()));
    } else {
      TextureArrayUnit fresh;
      fresh.texture_id = next_texture_id();
      fresh.regions.push_back(empty_region(0));
      fresh.empty_regions = 1;
      pending_updates_.push_alloc(fresh.texture_id, shared_region_alloc_info(array, 1));
      array.units.push_back(std::move(fresh));
      // Taken again after the push, which may move the units and leave earlier iterators invalid.
      unit = array.units.end() - 1;
    }
  }

  std::optional<geom::DeviceIntPoint> origin;
  int32_t layer_index = 0;
  // A region already cut to this slab size is preferred, so that empty ones stay available for
  // other sizes.
  for (TextureRegion& region : unit->regions) {
    if (region.slab_size == slab_size && !region.free_slots.empty()) {
      origin = region.alloc();
      layer_index = region.layer_index;
      break;
    }
  }
  if (!origin) {
    auto empty = std::find_if(unit->regions.begin(), unit->regions.end(),
                              [](const TextureRegion& r) { return r.is_empty(); });
    VX_ASSERT(empty != unit->regions.end());
    empty->init(slab_size);
    // Balances the increment made when a region's last slab is freed, so the counter keeps
    // matching the number of empty regions that has_room relies on.
    unit->empty_regions -= 1;
    origin = empty->alloc();
    layer_index = empty->layer_index;
  }

  CacheEntry entry;
  entry.details.value = EntryDetails::Cache{*origin, layer_index};
  entry.last_access = now();
  entry.texture_id = unit->texture_id;
  entry.size = descriptor.size;
  entry.filter = filter;
  entry.format = descriptor.format;
  // With swizzling on, an image whose channel order differs from the array's external format is
  // sampled through Bgra, for example RGBA8 in an array whose external format is BGRA8. The alpha
  // arrays' external format is the image's own, so they get Rgba.
  entry.swizzle =
      swizzle_ && descriptor.format != array.formats.external ? Swizzle::Bgra : Swizzle::Rgba;
  return entry;
}

// Removes the owning handle of a live entry from whichever document holds it, trying the current
// one first. Another document may have created the entry, so the current list alone is not enough.
// The last handle fills the gap, so list order is not kept.
TextureCache::OwnedEntryHandle TextureCache::take_owned(const TextureCacheHandle& handle,
                                                        EntryKind kind) {
  auto take_from = [&](PerDocumentData& doc) -> std::optional<OwnedEntryHandle> {
    std::vector<OwnedEntryHandle>& list = doc.handles.of(kind);
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const OwnedEntryHandle& h) { return h.weak() == handle; });
    if (it == list.end()) return std::nullopt;
    OwnedEntryHandle owned = std::move(*it);
    if (it + 1 != list.end()) *it = std::move(list.back());
    list.pop_back();
    return owned;
  };
  if (current_doc_) {
    if (auto owned = take_from(*current_doc_)) return std::move(*owned);
  }
  for (auto& [id, doc] : doc_data_) {
    if (auto owned = take_from(doc)) return std::move(*owned);
  }
  fatalf("bug: texture cache entry {} is in no document's {} list", dbg(handle), dbg(kind));
}

// Stores an entry under the caller's handle. A live handle stays the same and its old storage is
// released; otherwise a new entry is made and `handle` is overwritten with it. The new entry's
// kind is read first, because the entry is moved from below.
void TextureCache::upsert_entry(CacheEntry entry, TextureCacheHandle& handle) {
  const EntryKind kind = entry.kind();
  if (!entries_.get(handle)) {
    // A stale handle, or one that names no slot at all (the default handle): a new entry.
    OwnedEntryHandle owned = entries_.insert(std::move(entry));
    note_inserted(owned);
    handle = owned.weak();
    current_doc().handles.of(kind).push_back(std::move(owned));
    return;
  }
  auto result = entries_.upsert(handle, std::move(entry));
  CacheEntry old = std::move(std::get<decltype(result)::Replaced>(result.result).value);
  // Expiry works on one list per kind, so an entry that changes kind, say from placeholder to
  // shared, must have its owning handle moved. It also passes to the current document.
  if (old.kind() != kind) {
    current_doc().handles.of(kind).push_back(take_owned(handle, old.kind()));
  }
  // The entry lives on with new contents, so the old notice is dropped without notify.
  old.eviction_notice.reset();
  // Comes after the new storage was allocated, so a replacement does not land in the slot it gives
  // up.
  free(old);
}

// Creates or refreshes the entry behind `handle`. Storage is kept when size, filter and format
// still suit, and only the changed part is then uploaded. Otherwise new storage is allocated and
// the whole image is sent.
void TextureCache::update(TextureCacheHandle& handle, const api::ImageDescriptor& descriptor,
                          TextureFilter filter, const std::optional<CachedImageData>& data,
                          std::array<float, 3> user_data, api::DirtyRect dirty_rect,
                          GpuCache& gpu_cache, std::optional<EvictionNotice> eviction_notice,
                          const UvLayout& uv_rect_kind, EvictionPolicy eviction_policy) {
  const bool empty = descriptor.size.width < 1 || descriptor.size.height < 1;
  bool reallocate = true;
  if (const CacheEntry* existing = entries_.get(handle)) {
    if (existing->kind() == EntryKind::Placeholder) {
      // A placeholder owns no storage, so it can stay while the image is empty, but must be
      // replaced as soon as there are pixels to hold.
      reallocate = !empty;
    } else {
      reallocate =
          !(existing->size == descriptor.size &&
            formats_compatible(existing->format, descriptor.format) && existing->filter == filter);
    }
  }

  if (reallocate) {
    CacheEntry entry;
    if (empty) {
      entry.details.value = EntryDetails::Placeholder{};
      entry.last_access = now();
      entry.texture_id = kInvalidCacheTextureId;
      entry.size = geom::DeviceIntSize{0, 0};
      entry.format = api::ImageFormat::BGRA8;
      entry.filter = TextureFilter::Linear;
    } else if (descriptor.size.width <= TEXTURE_REGION_DIMENSIONS &&
               descriptor.size.height <= TEXTURE_REGION_DIMENSIONS &&
               SharedTextures::serves(descriptor.format, filter)) {
      entry = allocate_shared(descriptor, filter);
    } else {
      entry = allocate_standalone(descriptor, filter);
    }
    upsert_entry(std::move(entry), handle);
    // New storage holds none of the image's pixels, so the caller's partial rectangle would leave
    // the rest unwritten.
    dirty_rect = api::DirtyRect::all();
  }

  CacheEntry* entry = entries_.get(handle);
  if (!entry) fatal("BUG: handle must be valid now");
  entry->last_access = now();
  entry->eviction_notice = std::move(eviction_notice);
  entry->user_data = user_data;
  entry->uv_rect_kind = uv_rect_kind;
  // Without this, a block still held in the GPU cache would keep the old rectangle and user data,
  // because update_gpu_cache writes only on request.
  gpu_cache.invalidate(entry->uv_rect_handle);
  entry->update_gpu_cache(gpu_cache);
  entry->eviction_policy = eviction_policy;
  note_placed(handle, *entry);

  // Data is absent for render tasks, which need just the space. A placeholder has no texture to
  // upload to.
  if (data && entry->kind() != EntryKind::Placeholder) {
    push_upload(*entry, descriptor, *data, dirty_rect);
  }
}

// Queues the copy of an image, or of its dirty part, into the entry's place. An image that its own
// bytes cannot cover, or whose offset is out of range, is skipped with a warning, and the entry
// stays in place without this upload.
void TextureCache::push_upload(const CacheEntry& entry, const api::ImageDescriptor& descriptor,
                               const CachedImageData& data, const api::DirtyRect& dirty_rect) {
  std::optional<UploadSource> source;
  const api::ImageBytes* bytes = nullptr;
  if (const auto* raw = std::get_if<CachedImageData::Raw>(&data.value)) {
    bytes = &raw->bytes;
    source = UploadSource{UploadSource::Bytes{raw->bytes}};
  } else if (const auto* external = std::get_if<CachedImageData::External>(&data.value)) {
    if (external->data.image_type.is_texture_handle()) {
      fatal("External texture handle should not go through texture_cache.");
    }
    source = UploadSource{UploadSource::External{external->data.id, external->data.channel_index}};
  } else {
    fatal("The vector image should have been rasterized.");
  }

  // Kept in 64 bits so that the products of sides, strides and pixel sizes below do not overflow.
  const int64_t width = descriptor.size.width;
  const int64_t height = descriptor.size.height;
  const int64_t bpp = api::bytes_per_pixel(descriptor.format);
  const int64_t stride = descriptor.compute_stride();
  const int64_t row_bytes = width * bpp;

  if (bytes) {
    // Host bytes that do not cover the image would be read past their end: refuse them here.
    const int64_t needed = int64_t{descriptor.offset} + row_bytes + (height - 1) * stride;
    const auto available = static_cast<int64_t>(bytes->size());
    if (descriptor.offset < 0 || stride < row_bytes || needed > available) {
      VX_WARN(kLogTarget,
              "Skipping the upload of a {}x{} {} image: {} bytes do not hold it at offset {} "
              "with a stride of {}",
              width, height, api::image_format_name(descriptor.format), available,
              descriptor.offset, stride);
      return;
    }
  }

  TextureCacheUpdate update{std::move(*source), {}, std::nullopt, 0, 0, std::nullopt};
  update.layer_index = entry.details.texture_layer();
  // Without a swizzle the channel order is settled by the upload, so the update carries the
  // image's own format.
  if (!swizzle_) update.format_override = descriptor.format;
  const geom::DeviceIntPoint origin = entry.details.origin();
  int64_t offset = descriptor.offset;

  if (std::optional<geom::DeviceIntRect> partial = dirty_rect.partial_rect()) {
    // Limits the dirty area to the image: a 20x10 rectangle at (90, 0) of a 100x50 image becomes
    // 10x10. Unclipped, it could write into a neighbouring slab.
    std::optional<geom::DeviceIntRect> clipped =
        partial->intersection(geom::DeviceIntRect{{0, 0}, descriptor.size});
    if (!clipped) return;  // nothing of the image changed
    // Moves to the first dirty pixel in the source: for (10, 2) with a stride of 400 and 4 bytes a
    // pixel, 2 * 400 + 10 * 4 = 840 bytes further.
    offset += int64_t{clipped->origin.y} * stride + int64_t{clipped->origin.x} * bpp;
    update.rect = geom::DeviceIntRect{{origin.x + clipped->origin.x, origin.y + clipped->origin.y},
                                      clipped->size};
    // Set explicitly, because the rows of the rectangle can be narrower than those of the source.
    update.stride = static_cast<int32_t>(stride);
  } else {
    update.rect = geom::DeviceIntRect{origin, descriptor.size};
    update.stride = descriptor.stride;
  }
  if (offset > std::numeric_limits<int32_t>::max()) {
    VX_WARN(kLogTarget, "Skipping the upload of a {}x{} image: offset {} is out of range", width,
            height, offset);
    return;
  }
  update.offset = static_cast<int32_t>(offset);
  pending_updates_.push_update(entry.texture_id, std::move(update));
}

// Gives a picture tile a layer of the texture for its size, or keeps the layer it has while the
// handle is live. A tile size without a texture is fatal.
void TextureCache::update_picture_cache(geom::DeviceIntSize tile_size, TextureCacheHandle& handle,
                                        GpuCache& gpu_cache) {
  if (!entries_.get(handle)) {
    auto texture = std::find_if(picture_textures_.begin(), picture_textures_.end(),
                                [&](const PictureTexture& t) { return t.tile_size == tile_size; });
    if (texture == picture_textures_.end()) fatal("Picture caching is expected to be ON");
    auto slice = std::find_if(texture->slices.begin(), texture->slices.end(),
                              [](const PictureSlice& s) { return !s.in_use; });
    // Computed before the resize, which invalidates `slice`. With no free slice it equals the old
    // count, so with 4 slices in use it is 4, the first of those added.
    size_t layer_index = static_cast<size_t>(slice - texture->slices.begin());
    if (slice == texture->slices.end()) {
      texture->slices.resize(texture->slices.size() + PICTURE_SLICE_GROWTH);
      pending_updates_.push_realloc(texture->texture_id, texture->alloc_info());
    }
    if (texture->slices[layer_index].in_use) {
      fatal("assertion failed: self.slices[layer_index].uv_rect_handle.is_none()");
    }
    texture->slices[layer_index].in_use = true;

    CacheEntry entry;
    entry.details.value = EntryDetails::Picture{
        static_cast<size_t>(texture - picture_textures_.begin()), layer_index};
    entry.last_access = now();
    entry.texture_id = texture->texture_id;
    entry.size = tile_size;
    entry.filter = texture->filter;
    entry.format = texture->format;
    entry.swizzle = Swizzle::Rgba;
    // end_frame evicts the tile if it has not been used since the document's previous frame, which
    // frees its layer for another tile.
    entry.eviction_policy = EvictionPolicy::Eager;
    upsert_entry(std::move(entry), handle);
  }
  CacheEntry* entry = entries_.get(handle);
  if (!entry) fatal("BUG: handle must be valid now");
  entry->last_access = now();
  // Not preceded by an invalidation: a tile's rectangle does not change while its handle is live,
  // so a block still held can be reused.
  entry->update_gpu_cache(gpu_cache);
  note_placed(handle, *entry);
}

// Marks the entry as used in this frame, which protects it from expiry. True means that the handle
// is stale and the caller has to supply the image again through update.
bool TextureCache::request(const TextureCacheHandle& handle, GpuCache& gpu_cache) {
  CacheEntry* entry = entries_.get(handle);
#ifndef NDEBUG
  VX_ASSERT(is_allocated(handle) == (entry != nullptr));
#endif
  if (!entry) return true;
  entry->last_access = now();
  // Copied first, since the next call can change the entry's handle.
  const GpuCacheHandle uv_rect_handle = entry->uv_rect_handle;
  entry->update_gpu_cache(gpu_cache);
  // A block the GPU cache no longer held was written afresh at a new place.
  if (!(entry->uv_rect_handle == uv_rect_handle)) {
    // The record exists for a live entry, because both callers of upsert_entry finish with
    // note_placed.
    placed_[handle.index].uv_rect_handle = entry->uv_rect_handle;
  }
  return false;
}

// Leaves the entry to a later expiry instead of evicting it here, so the handle works until then.
// A later request renews the access stamp, but the policy stays Auto until the next update.
void TextureCache::mark_unused(const TextureCacheHandle& handle) {
  if (CacheEntry* entry = entries_.get(handle)) {
    entry->eviction_policy = EvictionPolicy::Auto;
    entry->last_access = FrameStamp{};
  }
}

// Reads only the flat record and does not count as a use, so the entry should have been requested
// or updated in this frame. Comparing epochs rejects a stale handle whose slot now belongs to
// another entry.
CacheItem TextureCache::get(const TextureCacheHandle& handle) const {
  if (handle.index >= placed_.size() || !placed_[handle.index].live ||
      placed_[handle.index].epoch != handle.epoch) [[unlikely]] {
    fatal("BUG: was dropped from cache or not updated!");
  }
  const PlacedItem& placed = placed_[handle.index];
#ifndef NDEBUG
  // Debug builds compare the record with the entry, which exposes a change to the entry that was
  // not followed by note_placed.
  const CacheEntry* entry = entries_.get(handle);
  VX_ASSERT(entry != nullptr);
  VX_ASSERT(entry->texture_id == placed.texture_id && entry->swizzle == placed.swizzle &&
            entry->uv_rect_handle == placed.uv_rect_handle &&
            entry->details.origin() == placed.uv_rect.origin &&
            entry->size == placed.uv_rect.size &&
            entry->details.texture_layer() == placed.texture_layer &&
            entry->user_data == placed.user_data);
#endif
  return CacheItem{placed.texture_id, placed.swizzle,       placed.uv_rect_handle,
                   placed.uv_rect,    placed.texture_layer, placed.user_data};
}

// Evicts all entries of a kind in every document, whatever their policy, and sends their notices.
// Works with or without a frame in progress.
void TextureCache::clear_kind(EntryKind kind) {
  auto drain = [&](PerDocumentData& doc) {
    // The list is taken out of the record before evicting, so the loop walks a vector that nothing
    // else refers to.
    std::vector<OwnedEntryHandle> list = std::move(doc.handles.of(kind));
    doc.handles.of(kind).clear();
    for (OwnedEntryHandle& handle : list) evict(std::move(handle));
  };
  for (auto& [id, doc] : doc_data_) drain(doc);
  if (current_doc_) drain(*current_doc_);
  pending_updates_.clears_shared_cache = true;
}

void TextureCache::clear_shared() {
  // Entries go before the arrays: freeing an entry looks up its unit and is fatal when the unit is
  // gone.
  clear_kind(EntryKind::Shared);
  shared_textures_.clear(pending_updates_);
}

void TextureCache::clear_all() {
  clear_kind(EntryKind::Standalone);
  clear_kind(EntryKind::Picture);
  clear_kind(EntryKind::Placeholder);
  for (const PictureTexture& texture : picture_textures_) {
    // Picture textures are reset rather than freed. Their slices were released by the evictions
    // above, so the same textures serve the next tiles.
    pending_updates_.push_reset(texture.texture_id, texture.alloc_info());
  }
  clear_shared();
}

TextureUpdateList TextureCache::take_pending_updates() {
  // Leaves an empty list behind, with clears_shared_cache back at its default, so an update is
  // handed over once.
  return std::exchange(pending_updates_, {});
}

// Reserves space for a render task's output without uploading anything. The eager policy lets the
// space go soon after tasks stop using it.
void TextureCacheForRenderTasks::update_render_task(TextureCacheHandle& handle,
                                                    const api::ImageDescriptor& descriptor,
                                                    std::array<float, 3> user_data,
                                                    GpuCache& gpu_cache,
                                                    const UvLayout& uv_rect_kind) {
  cache_.update(handle, descriptor, TextureFilter::Linear, std::nullopt, user_data,
                api::DirtyRect::all(), gpu_cache, std::nullopt, uv_rect_kind,
                EvictionPolicy::Eager);
}

// The handle must have been given a place by update_render_task and not evicted since, or get is
// fatal. The rectangle is that of the image within its layer, not of the larger slab.
RenderTaskTextureCache::Placement TextureCacheForRenderTasks::placement(
    const TextureCacheHandle& handle) const {
  const CacheItem item = cache_.get(handle);
  return Placement{item.texture_id, item.texture_layer, item.uv_rect};
}

}  // namespace vexil
