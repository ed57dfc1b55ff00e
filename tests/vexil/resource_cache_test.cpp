/*
 * Drives a resource cache through whole frames and checks what it uploads, logs, counts and keeps.
 * Resource updates go in through a step before scene building and a step after it; a frame then
 * begins with one stamp for the GPU cache and the resource cache, takes requests, resolves them
 * and hands back the queued texture uploads. Glyph runs have to be fetched between resolving and
 * finishing. Derived fixtures add a fake blob handler, which reports through a log it shares with
 * the test, and helpers for fonts read from real files. Cache, GPU cache, counters and frame
 * number live in the fixture, so what one step does carries over to the next within a test.
 */
#include "vexil/src/resource_cache.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/fonts/test_fonts.h"
#include "vexil/src/profiler.h"
#include "vexil/src/worker_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexil {
namespace {

using api::DirtyRect;
using api::ImageDescriptor;
using api::ImageFormat;
using api::ImageKey;
using api::ImageRendering;
using api::ResourceUpdate;
using api::TileOffset;
using geom::DeviceIntRect;

// The log target that the capture sinks are filtered by, so messages from other parts of the
// library don't disturb exact comparisons.
constexpr std::string_view kTarget = "vexil::resource_cache";
// The tiling test and the too-big-for-hardware test pick their sizes around this limit: 4096 still
// fits, while 5000 and a tile of 8192 do not.
constexpr int32_t kMaxTextureSize = 4096;
constexpr uint64_t kGlyphCacheBudget = 6 * 1024 * 1024;
const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
// Frame times are counted from this fixed instant, so expiry doesn't depend on the real clock.
constexpr WallTime kT0 = WallTime::from_unix_seconds(1'000'000);

ImageKey key(uint32_t id) { return ImageKey::new_(api::IdNamespace{1}, id); }
// Wraps the same key that key(id) gives. A blob added under blob_key(1) is therefore requested,
// looked up and deleted as image key(1).
api::BlobImageKey blob_key(uint32_t id) { return api::BlobImageKey{key(id)}; }

ImageRequest req(ImageKey k, ImageRendering rendering = ImageRendering::Auto,
                 std::optional<TileOffset> tile = std::nullopt) {
  return ImageRequest{k, rendering, tile};
}

// Leaves stride and offset as new_ sets them; the size checks below show that this means rows
// packed without gaps, 40 bytes for a width of 10. Tests that need padding or an offset set those
// fields afterwards.
ImageDescriptor desc(int32_t w, int32_t h, uint32_t flags = 0) {
  return ImageDescriptor::new_(w, h, ImageFormat::RGBA8, flags);
}

// Tightly packed RGBA8 pixels, every byte `fill`.
api::ImageBytes pixels(int32_t w, int32_t h, uint8_t fill = 0) {
  // The factors are widened before multiplying, so large images don't overflow 32 bits. A zero
  // side gives an empty buffer, but a negative one would wrap to a huge size, which is why the
  // negative-height case passes pixels(10, 1).
  ByteBuf buf(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = fill;
  return api::ImageBytes(std::move(buf));
}

ResourceUpdate add_image(ImageKey k, ImageDescriptor d, api::ImageBytes bytes,
                         std::optional<uint16_t> tiling = std::nullopt) {
  return ResourceUpdate{
      ResourceUpdate::AddImage{k, d, api::ImageContent::new_raw_shared(std::move(bytes)), tiling}};
}

// Without a dirty rect the update covers the whole image. A partial update still carries the bytes
// of the full image, from which the cache picks the changed part.
ResourceUpdate update_image(ImageKey k, ImageDescriptor d, api::ImageBytes bytes,
                            DirtyRect dirty = DirtyRect::all()) {
  return ResourceUpdate{ResourceUpdate::UpdateImage{
      k, d, api::ImageContent::new_raw_shared(std::move(bytes)), dirty}};
}

// A blob handler whose rasterizer fills each request's rectangle with the byte `fill`, or fails
// it when `fail` is set. Counts what the cache asked of it.
struct BlobLog {
  int adds = 0;
  int updates = 0;
  int deletes = 0;
  // Counts create_rasterizer calls, not rasterize calls.
  int rasterizers = 0;
  // Read when rasterize runs, as is the fail flag, so a test can change either one after the
  // rasterizer has been created and the next call follows it.
  uint8_t fill = 1;
  bool fail = false;
  // One entry for each prepare_resources call, holding the requests of that call. Its size tells
  // how many batches there were, and its contents which tiles they asked for.
  std::vector<std::vector<api::BlobImageParams>> prepared;
};

// Holds no state but the shared log, so any number of instances behave alike and one may outlive
// the handler that created it.
class FakeRasterizer final : public api::BlobRasterizer {
 public:
  explicit FakeRasterizer(std::shared_ptr<BlobLog> log) : log_(std::move(log)) {}
  std::vector<api::RasterizedBlob> rasterize(std::span<const api::BlobImageParams> requests,
                                             bool) override {
    std::vector<api::RasterizedBlob> out;
    for (const api::BlobImageParams& p : requests) {
      // The result starts without an image, which is how a failure is reported. The request is
      // filled in either way, so the cache can tell which blob or tile failed.
      api::RasterizedBlob blob{p.request, std::nullopt};
      if (!log_->fail) {
        // The returned rect is the whole rect asked for, whatever the dirty rect in the parameters
        // says. Tests that need a smaller piece have to store one by hand.
        blob.image = api::RasterizedBlobImage{
            p.descriptor.rect,
            pixels(p.descriptor.rect.width(), p.descriptor.rect.height(), log_->fill)};
      }
      out.push_back(std::move(blob));
    }
    return out;
  }

 private:
  std::shared_ptr<BlobLog> log_;
};

// The cache owns the handler through a unique_ptr, so the test can't reach it directly; it reads
// the calls from the log both of them hold.
class FakeBlobHandler final : public api::BlobHandler {
 public:
  explicit FakeBlobHandler(std::shared_ptr<BlobLog> log) : log_(std::move(log)) {}
  std::unique_ptr<api::BlobRasterizer> create_rasterizer() override {
    log_->rasterizers += 1;
    return std::make_unique<FakeRasterizer>(log_);
  }
  void prepare_resources(const api::BlobImageResources&,
                         std::span<const api::BlobImageParams> requests) override {
    // Copied, because the span doesn't own its elements and the test reads them after the call has
    // returned.
    log_->prepared.emplace_back(requests.begin(), requests.end());
  }
  void add(api::BlobImageKey, api::BlobImageData, DeviceIntRect, std::optional<uint16_t>) override {
    log_->adds += 1;
  }
  void update(api::BlobImageKey, api::BlobImageData, DeviceIntRect, const DirtyRect&) override {
    log_->updates += 1;
  }
  void delete_(api::BlobImageKey) override { log_->deletes += 1; }
  // Font and namespace notices are required by the interface but not recorded, since the blob
  // tests use no fonts.
  void delete_font(api::FontKey) override {}
  void delete_font_instance(api::FontInstanceKey) override {}
  void clear_namespace(api::IdNamespace) override {}

 private:
  std::shared_ptr<BlobLog> log_;
};

// A resource cache driven frame by frame, as frame building drives it, with the texture work
// each frame queued.
class ResourceCacheTest : public testing::Test {
 protected:
  // Replaces whatever cache the fixture held. Without a handler the cache gets a null pointer,
  // which is the setup for checking that blob requests then come back empty.
  void make_cache(bool with_blob_handler) {
    // Built on the first call and shared by every later cache in the process, so the tests don't
    // start new worker threads one by one.
    static std::shared_ptr<WorkerPool> pool =
        std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
    TextureCache texture_cache(kMaxTextureSize, 32, {}, {512, 512},
                               {ImageFormat::RGBA8, ImageFormat::RGBA8}, std::nullopt);
    std::unique_ptr<api::BlobHandler> handler;
    if (with_blob_handler) handler = std::make_unique<FakeBlobHandler>(blob_log);
    // The texture cache, the rasterizer, the glyph cache and the handler move into the resource
    // cache; from here on tests reach them through its accessors.
    cache = std::make_unique<ResourceCache>(std::move(texture_cache),
                                            std::move(GlyphRasterizer::new_(pool)).value(),
                                            GlyphCache(kGlyphCacheBudget), std::move(handler));
  }
  void SetUp() override { make_cache(false); }

  // Runs both halves of a transaction back to back. The first half takes the list by reference and
  // removes the font additions it has applied, so it must run before the list is moved into the
  // second half.
  void apply(std::vector<ResourceUpdate> updates) {
    cache->pre_scene_building_update(updates, counters);
    cache->post_scene_building_update(std::move(updates), counters);
  }

  void begin() {
    // Incremented before use, so the first frame has id 1. Each later frame is stamped one second
    // after the one before it.
    frame += 1;
    FrameStamp stamp{FrameId{frame}, kT0 + std::chrono::seconds(frame), kDoc, GlobalFrameId{frame}};
    // The GPU cache is opened first and with the same stamp as the resource cache, because
    // requests made during the frame are passed a reference to it.
    gpu.prepare_for_frames();
    gpu.begin_frame(stamp);
    cache->begin_frame(stamp);
  }
  void request(ImageKey k, ImageRendering rendering = ImageRendering::Auto,
               std::optional<TileOffset> tile = std::nullopt) {
    cache->request_image(ImageRequest{k, rendering, tile}, gpu);
  }
  // Resolves the frame's requests and returns every upload it queued.
  std::vector<TextureCacheUpdate> end() {
    resolve();
    return finish();
  }
  // The two halves of `end`: batching reads the resolved resources in between.
  void resolve() { cache->block_until_all_resources_added(gpu, counters); }
  std::vector<TextureCacheUpdate> finish() {
    // Pending uploads are taken out before the frame is closed, so a later frame returns just what
    // it queued itself.
    TextureUpdateList list = cache->texture_cache().take_pending_updates();
    cache->end_frame(counters.texture_cache);
    gpu.end_frame(gpu_counters);
    // The GPU cache's own updates are drained and dropped; these tests look at texture uploads
    // alone.
    gpu.extract_updates();
    gpu.after_frames();
    std::vector<TextureCacheUpdate> uploads;
    // Flattens the uploads grouped by texture into one list. The order within one texture is kept,
    // but the order between textures is whatever the list iterates in, so tests shouldn't rely on
    // it.
    for (auto& [id, updates] : list.updates) {
      for (auto& u : updates) uploads.push_back(std::move(u));
    }
    return uploads;
  }
  // One frame that requests `requests`.
  std::vector<TextureCacheUpdate> frame_with(std::vector<ImageRequest> requests) {
    // Duplicate requests are passed on as they are, which lets tests check that the cache merges
    // them. An empty list still runs a complete frame, with its expiry and its deferred font
    // deletions.
    begin();
    for (const ImageRequest& r : requests) cache->request_image(r, gpu);
    return end();
  }

  // Works only for a request that some frame has already made, since get_cached_image ends the
  // process for an unknown one. The pointer belongs to the texture cache and should be used before
  // the next change to it.
  const CacheEntry* texture_entry(const ImageRequest& r) const {
    return cache->texture_cache().entry(cache->get_cached_image(r).texture_cache_handle);
  }

  // Created with the fixture, before SetUp runs, so make_cache can hand it to the handler.
  std::shared_ptr<BlobLog> blob_log = std::make_shared<BlobLog>();
  std::unique_ptr<ResourceCache> cache;
  GpuCache gpu;
  ResourceProfileCounters counters;
  GpuCacheProfileCounters gpu_counters;
  uint64_t frame = 0;
};

// Fits uploads whose source is plain bytes; std::get throws for another source. The result refers
// into the update, which has to outlive it.
const api::ImageBytes& upload_bytes(const TextureCacheUpdate& u) {
  return std::get<UploadSource::Bytes>(u.source.value).data;
}

TEST_F(ResourceCacheTest, ImagesAboveTheMaximumTextureSizeAreTiledAt512) {
  struct Case {
    int32_t width, height;
    std::optional<uint16_t> tiling;
    std::optional<uint16_t> want;
  };
  // Being equal to the limit isn't being above it, so 4096 by 4096 stays whole. One side beyond
  // 4096 is enough to force tiling, and a tile size given by the caller is kept: 256 isn't
  // replaced by 512.
  const Case cases[] = {
      {5000, 100, std::nullopt, 512},
      {100, 5000, std::nullopt, 512},
      {4096, 4096, std::nullopt, std::nullopt},
      {5000, 100, 256, 256},
      // A tile side of 0 cuts nothing: the image is treated as untiled.
      {100, 100, 0, std::nullopt},
  };
  // A fresh key for each case, so no case replaces the template of another.
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    apply({add_image(key(id), desc(c.width, c.height), pixels(c.width, c.height), c.tiling)});
    ASSERT_NE(cache->get_image_template(key(id)), nullptr);
    EXPECT_EQ(cache->get_image_template(key(id))->tiling, c.want);
    id += 1;
  }
  // A host texture never goes through the texture cache, so it is never tiled.
  apply({ResourceUpdate{ResourceUpdate::AddImage{
      key(99), desc(5000, 100),
      api::ImageContent::new_external(api::ExternalImageData{
          api::ExternalImageId{7}, 0,
          api::ExternalImageType::texture_handle(api::TextureTarget::Default)}),
      std::nullopt}}});
  EXPECT_EQ(cache->get_image_template(key(99))->tiling, std::nullopt);
  // Five cases were added and counted. The host texture has a template too, but doesn't enter this
  // counter.
  EXPECT_EQ(counters.image_templates.count, 5u);
}

// Each bad descriptor is tried as an addition and as an update. A good 10 by 10 image has rows of
// 40 bytes and needs offset + 9 * 40 + 40 bytes, so 400 at offset 0.
TEST_F(ResourceCacheTest, HostDataThatDoesNotDescribeItsImageIsRefused) {
  ImageDescriptor strided = desc(10, 10);
  strided.stride = 20;  // below a row of 40 bytes
  ImageDescriptor zero_stride = desc(10, 10);
  zero_stride.stride = 0;
  ImageDescriptor bad_format = desc(10, 10);
  bad_format.format = static_cast<ImageFormat>(0);
  ImageDescriptor offset = desc(10, 10);
  offset.offset = 4;  // pushes the last row past the end
  ImageDescriptor negative_offset = desc(10, 10);
  negative_offset.offset = -4;
  struct Case {
    const char* what;
    ImageDescriptor descriptor;
    api::ImageBytes bytes;
    std::string reason;
  };
  // The numbers follow from that formula: 10 by 9 pixels give 360 bytes, short of 400, and an
  // offset of 4 asks for 404 of 400. The last case spans 32768 * 16384 * 4 = 2147483648 bytes, one
  // more than a signed 32-bit value holds. It passes just four bytes, yet the span is what gets
  // reported, so that check comes before the one on the byte count.
  const Case cases[] = {
      {"short bytes", desc(10, 10), pixels(10, 9),
       "360 bytes do not cover offset 0 + 9 rows of stride 40 + a row of 40"},
      {"stride below a row", strided, pixels(10, 10), "its stride 20 is below its row of 40 bytes"},
      {"explicit zero stride", zero_stride, pixels(10, 10),
       "its stride 0 is below its row of 40 bytes"},
      {"zero width", desc(0, 10), pixels(0, 10), "its size 0x10 is not positive"},
      {"negative height", desc(10, -1), pixels(10, 1), "its size 10x-1 is not positive"},
      {"format outside the table", bad_format, pixels(10, 10), "its format byte 0 names no format"},
      {"offset past the end", offset, pixels(10, 10),
       "400 bytes do not cover offset 4 + 9 rows of stride 40 + a row of 40"},
      {"negative offset", negative_offset, pixels(10, 10), "its offset -4 is negative"},
      {"2 GiB", desc(32768, 16384), pixels(1, 1),
       "it spans 2147483648 bytes, beyond what 32-bit offsets reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink for each case, so a message from an earlier case can't satisfy this one.
    log::CaptureSink sink(log::Level::Warn);
    apply({add_image(key(1), c.descriptor, c.bytes)});
    // key(1) is refused in every case, so no template from an earlier round can be left under it.
    EXPECT_EQ(cache->get_image_template(key(1)), nullptr);
    EXPECT_TRUE(sink.contains(kTarget, "Skipping image ImageKey(IdNamespace(1), 1): " + c.reason))
        << testing::PrintToString(sink.messages(kTarget));

    // The same data as an update leaves a good template as it was.
    apply({add_image(key(2), desc(10, 10), pixels(10, 10))});
    apply({update_image(key(2), c.descriptor, c.bytes)});
    // An accepted update would raise the generation to 1, so 0 shows that the refused one didn't
    // touch the template.
    EXPECT_EQ(cache->get_image_template(key(2))->generation, ImageGeneration{0});
  }
  // key(2) is added anew in each of the nine cases. The counter adds up accepted additions and
  // isn't the number of templates alive, which is one here.
  EXPECT_EQ(counters.image_templates.count, 9u);  // only the good ones

  log::CaptureSink sink(log::Level::Warn);
  apply({update_image(key(50), desc(10, 10), pixels(10, 10))});
  EXPECT_TRUE(sink.contains(
      kTarget, "Skipping the update of image ImageKey(IdNamespace(1), 50): it was never added"));
}

TEST_F(ResourceCacheTest, DirtyRectsAreClippedToTheImageAndRefusedWhenNothingIsLeft) {
  apply({add_image(key(1), desc(100, 100), pixels(100, 100))});
  // Uploads the whole image first, so that whatever is uploaded later comes from the dirty rects
  // alone.
  ASSERT_EQ(frame_with({req(key(1))}).size(), 1u);

  struct Case {
    DeviceIntRect dirty;
    std::optional<DeviceIntRect> uploaded;
  };
  // Rects are written as origin, then size. The first one spans x from -10 to 10 and y from -10 to
  // 20, which leaves 10 by 20 at the origin; the second is cut from 50 to 10 wide at the right
  // edge. The third starts exactly at that edge and the fourth has a negative width, so neither
  // leaves anything.
  const Case cases[] = {
      {{{-10, -10}, {20, 30}}, DeviceIntRect{{0, 0}, {10, 20}}},
      {{{90, 50}, {50, 10}}, DeviceIntRect{{90, 50}, {10, 10}}},
      {{{100, 0}, {10, 10}}, std::nullopt},
      {{{10, 10}, {-5, 5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(debug_string(c.dirty)));
    log::CaptureSink sink(log::Level::Warn);
    // Taken anew in each round, because the accepted cases before it have already raised the
    // generation.
    const ImageGeneration before = cache->get_image_template(key(1))->generation;
    apply({update_image(key(1), desc(100, 100), pixels(100, 100, 9), DirtyRect::partial(c.dirty))});
    const std::vector<TextureCacheUpdate> uploads = frame_with({req(key(1))});
    if (c.uploaded) {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0].rect.size, c.uploaded->size);
      // The upload points into the full image's bytes instead of at a cut-out copy. A row is 100 *
      // 4 = 400 bytes, so the second case starts at 50 * 400 + 90 * 4 = 20360.
      EXPECT_EQ(uploads[0].offset, c.uploaded->origin.y * 400 + c.uploaded->origin.x * 4);
    } else {
      EXPECT_TRUE(uploads.empty());
      // A refused update changes nothing: the generation stays and the next frame has nothing to
      // upload, but a warning is logged.
      EXPECT_EQ(cache->get_image_template(key(1))->generation, before);
      EXPECT_FALSE(sink.messages(kTarget).empty());
    }
  }
}

TEST_F(ResourceCacheTest, RequestsForMissingKeysWarnAndQueueNothing) {
  log::CaptureSink sink(log::Level::Debug);
  EXPECT_TRUE(frame_with({req(key(5))}).empty());
  EXPECT_TRUE(sink.contains(kTarget, "ERROR: Trying to render deleted / non-existent key"));
  EXPECT_TRUE(sink.contains(kTarget, "key=ImageKey(IdNamespace(1), 5)"));
  // A missing key leaves no result behind, unlike an image that is too big, which leaves a Failed
  // one.
  EXPECT_EQ(cache->get_image_result(key(5)), nullptr);

  // Deleting a key that doesn't exist is logged and otherwise does nothing.
  apply({ResourceUpdate{ResourceUpdate::DeleteImage{key(5)}}});
  EXPECT_TRUE(sink.contains(kTarget, "Delete the non-exist key"));
}

// However many primitives or tiles ask for a missing key, a frame logs it once; the next frame
// logs it again, and each missing key has a line of its own.
TEST_F(ResourceCacheTest, AMissingKeyIsLoggedOncePerKeyAndFrame) {
  const std::string line = "ERROR: Trying to render deleted / non-existent key";
  // The second round shows that the record of reported keys is reset between frames.
  for (int f = 0; f < 2; ++f) {
    log::CaptureSink sink(log::Level::Warn);
    frame_with({req(key(5)),
                req(key(5)),
                {key(5), ImageRendering::Pixelated, TileOffset{1, 0}},
                req(key(6)),
                req(key(5))});
    // Key 5 is asked for four times, once with another rendering and a tile, and key 6 once. The
    // two equal lines are therefore one for each key, not two for key 5.
    EXPECT_EQ(sink.messages(kTarget), (std::vector<std::string>{line, line}));
  }
}

TEST_F(ResourceCacheTest, ImagesTooBigForHardwareFailOnEveryRequestAndAreNeverUploaded) {
  // The image itself would fit. It is the tile size of 8192 that exceeds the limit of 4096, and
  // the check goes by that even though no tile would really be larger than 100 by 100.
  apply({add_image(key(1), desc(100, 100), pixels(100, 100), 8192)});
  for (int i = 0; i < 2; ++i) {
    log::CaptureSink sink(log::Level::Warn);
    EXPECT_TRUE(frame_with({{key(1), ImageRendering::Auto, TileOffset{0, 0}}}).empty());
    // One line in each round, so the failure is reported again in the next frame and not
    // remembered in silence.
    EXPECT_EQ(sink.messages(kTarget),
              std::vector<std::string>{
                  "Dropping image, image:(w:100,h:100, tile:8192) is too big for hardware!"});
    ASSERT_NE(cache->get_image_result(key(1)), nullptr);
    // The failure is stored as a result, so later readers can tell an image that can't be drawn
    // from one nobody requested.
    EXPECT_TRUE(
        std::holds_alternative<ImageResult::Failed>(cache->get_image_result(key(1))->value));
  }
  // Once the template fits, the key is drawn again.
  apply({add_image(key(1), desc(100, 100), pixels(100, 100), 64)});
  // Adding the key again replaces the Failed result along with the template. With tiles of 64,
  // tile (1, 1) is the 36 by 36 corner of the image.
  EXPECT_EQ(frame_with({{key(1), ImageRendering::Auto, TileOffset{1, 1}}}).size(), 1u);
}

TEST_F(ResourceCacheTest, AnotherRenderingOfAPlainImageGetsItsOwnEntry) {
  apply({add_image(key(1), desc(100, 100), pixels(100, 100))});
  EXPECT_EQ(frame_with({req(key(1))}).size(), 1u);
  // Kept for comparing after the second rendering arrives, when the storage for this key changes
  // shape.
  const TextureCacheHandle first = cache->get_cached_image(req(key(1))).texture_cache_handle;

  // The single upload belongs to the pixelated entry. Filtering is a property of the texture
  // entry, so two renderings can't share one.
  EXPECT_EQ(frame_with({req(key(1)), req(key(1), ImageRendering::Pixelated)}).size(), 1u);
  const auto& result = cache->get_image_result(key(1))->value;
  // While a plain image has one rendering, a single entry is enough. The second rendering turns
  // the result into a map by request, and the existing entry has to be carried over into it.
  ASSERT_TRUE(std::holds_alternative<ImageResult::PerRequest>(result));
  EXPECT_EQ(std::get<ImageResult::PerRequest>(result).entries.size(), 2u);
  // The first entry lives on under (Auto, no tile) and is not uploaded again.
  EXPECT_EQ(cache->get_cached_image(req(key(1))).texture_cache_handle, first);
  EXPECT_EQ(texture_entry(req(key(1)))->filter, TextureFilter::Linear);
  EXPECT_EQ(texture_entry(req(key(1), ImageRendering::Pixelated))->filter, TextureFilter::Nearest);
  // With both entries in place, switching between the renderings costs no further upload.
  EXPECT_TRUE(frame_with({req(key(1)), req(key(1), ImageRendering::Pixelated)}).empty());
}

TEST_F(ResourceCacheTest, FilterFollowsRenderingMipmapsAndEachUploadsSize) {
  const uint32_t mip = api::kImageDescriptorAllowMipmaps;
  struct Case {
    ImageDescriptor descriptor;
    std::optional<uint16_t> tiling;
    ImageRendering rendering;
    std::optional<TileOffset> tile;
    TextureFilter want;
  };
  // Trilinear takes three things together: the mipmap flag, smooth rendering and an upload that is
  // large enough on both sides. 600 by 600 qualifies and 600 by 512 doesn't. For tiled images the
  // size of the tile counts: the 1000 wide image is cut at 600, so its first tile is 600 by 600,
  // and the next is too narrow.
  const Case cases[] = {
      {desc(600, 600, mip), std::nullopt, ImageRendering::Auto, std::nullopt,
       TextureFilter::Trilinear},
      {desc(600, 512, mip), std::nullopt, ImageRendering::Auto, std::nullopt,
       TextureFilter::Linear},
      {desc(600, 600), std::nullopt, ImageRendering::Auto, std::nullopt, TextureFilter::Linear},
      {desc(600, 600, mip), std::nullopt, ImageRendering::Pixelated, std::nullopt,
       TextureFilter::Nearest},
      {desc(1000, 1000, mip), 600, ImageRendering::Auto, TileOffset{0, 0},
       TextureFilter::Trilinear},
      // The last column is 400 wide.
      {desc(1000, 1000, mip), 600, ImageRendering::Auto, TileOffset{1, 0}, TextureFilter::Linear},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(id);
    const int32_t w = c.descriptor.size.width;
    const int32_t h = c.descriptor.size.height;
    apply({add_image(key(id), c.descriptor, pixels(w, h), c.tiling)});
    const ImageRequest r{key(id), c.rendering, c.tile};
    // Checks that the request really made an entry, since the filter is read from that entry next.
    EXPECT_EQ(frame_with({r}).size(), 1u);
    EXPECT_EQ(texture_entry(r)->filter, c.want);
    id += 1;
  }
}

TEST_F(ResourceCacheTest, EachRequestUploadsOncePerFrameAndOnlyWhenDirtyOrNew) {
  apply({add_image(key(1), desc(100, 100), pixels(100, 100))});
  // The same request twice within a frame is answered by one upload.
  EXPECT_EQ(frame_with({req(key(1)), req(key(1))}).size(), 1u);
  EXPECT_TRUE(frame_with({req(key(1))}).empty());
  apply({update_image(key(1), desc(100, 100), pixels(100, 100, 3))});
  // The generation counts accepted updates, starting at 0 when the image is added.
  EXPECT_EQ(cache->get_image_template(key(1))->generation, ImageGeneration{1});
  // The update marks the whole image dirty, and the first of the two requests uses that up.
  EXPECT_EQ(frame_with({req(key(1)), req(key(1))}).size(), 1u);
}

TEST_F(ResourceCacheTest, TilesAreReadOutOfTheWholeImagesBytes) {
  ImageDescriptor d = desc(1024, 600);
  // A row holds 1024 * 4 = 4096 bytes, so each is followed by 104 bytes of padding. Tile offsets
  // have to step by the stride, not by the row.
  d.stride = 4200;
  d.offset = 16;
  // The last row needs no padding after it: 16 + 599 * 4200 + 4096 = 2519912 bytes is the least
  // that passes the size check.
  const size_t size = 16 + 599 * 4200 + 1024 * 4;
  apply({add_image(key(1), d, api::ImageBytes(ByteBuf(size)), 512)});
  const std::vector<TextureCacheUpdate> uploads =
      frame_with({{key(1), ImageRendering::Auto, TileOffset{1, 1}}});
  ASSERT_EQ(uploads.size(), 1u);
  // The second row of tiles starts at y = 512 and the image ends at 600, so 88 rows are left.
  EXPECT_EQ(uploads[0].rect.size, (geom::DeviceIntSize{512, 88}));
  EXPECT_EQ(uploads[0].stride, 4200);
  // Skips the image's own offset, 512 whole rows and 512 pixels: 16 + 2150400 + 2048 = 2152464.
  // The stride stays that of the whole image, because the tile's rows lie that far apart in the
  // shared bytes.
  EXPECT_EQ(uploads[0].offset, 16 + 512 * (1 * 4200 + 1 * 4));
}

TEST_F(ResourceCacheTest, APartialUpdateOfATiledImageReuploadsOnlyTheTilesItTouches) {
  apply({add_image(key(1), desc(1024, 1024), pixels(1024, 1024), 512)});
  std::vector<ImageRequest> tiles;
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 2; ++x)
      tiles.push_back({key(1), ImageRendering::Auto, TileOffset{x, y}});
  }
  // All four tiles are uploaded once, so the next frame shows the effect of the update alone.
  EXPECT_EQ(frame_with(tiles).size(), 4u);

  // Straddles tiles (0, 0) and (1, 0).
  apply({update_image(key(1), desc(1024, 1024), pixels(1024, 1024, 5),
                      DirtyRect::partial({{500, 10}, {20, 20}}))});
  std::vector<TextureCacheUpdate> uploads = frame_with(tiles);
  ASSERT_EQ(uploads.size(), 2u);
  std::vector<int32_t> widths = {uploads[0].rect.size.width, uploads[1].rect.size.width};
  // The dirty rect spans x from 500 to 520 and the tile border lies at 512, which leaves 12
  // columns on the left and 8 on the right. Sorting makes the check independent of the order of
  // the two uploads.
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int32_t>{8, 12}));
  // The dirty area was used up by the uploads, so it doesn't linger for another frame.
  EXPECT_TRUE(frame_with(tiles).empty());
}

TEST_F(ResourceCacheTest, ReaddingAKeyUploadsTheNewPixelsOnTheNextFrame) {
  apply({add_image(key(1), desc(100, 100), pixels(100, 100, 1))});
  EXPECT_EQ(frame_with({req(key(1))}).size(), 1u);

  // Kept by the test so that the upload can be compared with the very block that was handed in.
  const api::ImageBytes fresh = pixels(100, 100, 2);
  apply({add_image(key(1), desc(100, 100), fresh)});
  const std::vector<TextureCacheUpdate> uploads = frame_with({req(key(1))});
  ASSERT_EQ(uploads.size(), 1u);
  // The upload shares the memory block of the added image, so the new pixels were neither copied
  // nor mixed up with the old ones.
  EXPECT_TRUE(upload_bytes(uploads[0]).same_block(fresh));
  EXPECT_EQ(uploads[0].rect.size, (geom::DeviceIntSize{100, 100}));
}

TEST_F(ResourceCacheTest, DeletingAnImageLeavesItsTexturesToTheNextExpiry) {
  apply({add_image(key(1), desc(600, 600), pixels(600, 600))});  // a standalone texture
  EXPECT_EQ(frame_with({req(key(1))}).size(), 1u);
  // Taken before the deletion, because afterwards get_cached_image would end the process for this
  // key.
  const TextureCacheHandle handle = cache->get_cached_image(req(key(1))).texture_cache_handle;

  apply({ResourceUpdate{ResourceUpdate::DeleteImage{key(1)}}});
  EXPECT_EQ(cache->get_image_template(key(1)), nullptr);
  EXPECT_EQ(cache->get_image_result(key(1)), nullptr);
  // Deleting removes the template and the result at once, but the texture stays allocated until a
  // frame runs its expiry.
  EXPECT_TRUE(cache->texture_cache().is_allocated(handle));
  // A frame without requests is enough to run that expiry.
  frame_with({});
  EXPECT_FALSE(cache->texture_cache().is_allocated(handle));
}

TEST_F(ResourceCacheTest, FontAdditionsAreAppliedBeforeSceneBuildingAndLeaveTheList) {
  std::vector<ResourceUpdate> updates;
  updates.push_back(add_image(key(1), desc(4, 4), pixels(4, 4)));
  // The instance stands ahead of the font it names, so both kinds have to be taken out of the list
  // wherever they are, without relying on their order.
  updates.push_back(
      ResourceUpdate{ResourceUpdate::AddFontInstance{api::FontInstanceKey{api::IdNamespace{1}, 3},
                                                     api::FontKey{api::IdNamespace{1}, 2},
                                                     600,
                                                     std::nullopt,
                                                     std::nullopt,
                                                     {}}});
  updates.push_back(ResourceUpdate{ResourceUpdate::DeleteImage{key(7)}});
  updates.push_back(ResourceUpdate{ResourceUpdate::AddFont{
      api::FontKey{api::IdNamespace{1}, 2}, api::FontSource{api::FontSource::Raw{{1, 2, 3}, 0}}}});

  cache->pre_scene_building_update(updates, counters);
  // What is left keeps its relative order, which matters when one key is added and deleted in the
  // same transaction.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].tag(), 0);  // AddImage
  EXPECT_EQ(updates[1].tag(), 4);  // DeleteImage
  // Scene building sees the instance at once; the image waits for the second half.
  std::optional<api::FontInstanceData> instance =
      cache->resources().get_font_instance_data(api::FontInstanceKey{api::IdNamespace{1}, 3});
  ASSERT_TRUE(instance.has_value());
  // No options were given with the instance, so these are the defaults filled in for it.
  EXPECT_EQ(instance->options.flags, 0x10080u);
  EXPECT_EQ(instance->options.render_mode, api::FontRenderMode::Subpixel);
  EXPECT_EQ(counters.font_templates.count, 1u);
  // Size is counted in bytes. The three bytes are no real font, yet the template is registered:
  // this step stores the data and leaves reading it to later.
  EXPECT_EQ(counters.font_templates.size, 3u);
  EXPECT_EQ(cache->get_image_template(key(1)), nullptr);

  cache->post_scene_building_update(std::move(updates), counters);
  EXPECT_NE(cache->get_image_template(key(1)), nullptr);
  EXPECT_EQ(counters.image_templates.count, 1u);
  // 4 * 4 pixels of 4 bytes each.
  EXPECT_EQ(counters.image_templates.size, 64u);
}

TEST_F(ResourceCacheTest, ReadingBackAnEntryThatWasNeverRequestedIsFatal) {
  // In this style the child process runs the test again from the start instead of continuing after
  // a plain fork, which suits a process that has worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(cache->get_cached_image(req(key(1))),
               vx_test::exact("Didn't find a cached resource with that ID!"));
}

// ---------------------------------------------------------------------------------------------
// Blob images

class BlobCacheTest : public ResourceCacheTest {
 protected:
  // Replaces the base fixture's setup, so the cache is built just once and with the handler.
  void SetUp() override { make_cache(true); }

  // The descriptor's size is that of the visible rect. The blob data is left empty, because the
  // fake handler doesn't look at it.
  void add_blob(uint32_t id, DeviceIntRect visible, std::optional<uint16_t> tiling) {
    apply({ResourceUpdate{ResourceUpdate::AddBlobImage{blob_key(id),
                                                       desc(visible.width(), visible.height()),
                                                       api::BlobImageData(), visible, tiling}}});
  }
  // The transaction's blob rasterisation, run and stored as the scene builder would.
  std::vector<api::BlobImageParams> rasterize(std::vector<api::BlobImageKey> keys) {
    // Lends out a rasterizer together with an epoch. Both have to go back to the cache, or it
    // would have no record of this newer one.
    BlobSceneBuilderRequests out = cache->create_blob_scene_builder_requests(keys);
    if (!out.rasterizer) return out.requests;
    // The results are stored before the rasterizer is moved away, since the move leaves the
    // pointer empty.
    cache->add_rasterized_blob_images(out.rasterizer->rasterizer->rasterize(out.requests, false),
                                      counters);
    cache->set_blob_rasterizer(std::move(out.rasterizer->rasterizer), out.rasterizer->epoch);
    return out.requests;
  }
  // A blob without pixels counts as 0 tiles. An untiled blob with pixels would make std::get
  // throw, so this fits tiled blobs only.
  size_t tile_count(uint32_t id) const {
    const RasterizedBlobImages* pixels = cache->get_rasterized_blob(blob_key(id));
    return pixels ? std::get<RasterizedBlobImages::Tiled>(pixels->value).tiles.size() : 0;
  }
};

TEST_F(ResourceCacheTest, WithoutABlobHandlerThereAreNoBlobRequests) {
  const api::BlobImageKey keys[] = {blob_key(1)};
  BlobSceneBuilderRequests out = cache->create_blob_scene_builder_requests(keys);
  // Having no rasterizer is the sign that there is nothing to run, and the rasterize helper
  // returns early on it.
  EXPECT_FALSE(out.rasterizer.has_value());
  EXPECT_TRUE(out.requests.empty());
}

TEST_F(BlobCacheTest, TiledBlobsAskForEveryTileOfTheirVisibleRectAtFirst) {
  // The visible rect spans x from 100 to 1100. Cut at 512 and 1024, that gives tiles of 412, 512
  // and 76 columns, while its height of 300 stays within one row of tiles.
  add_blob(1, {{100, 0}, {1000, 300}}, 512);
  const std::vector<api::BlobImageParams> requests = rasterize({blob_key(1)});
  ASSERT_EQ(requests.size(), 3u);
  // The first column starts at the visible rect's origin, the others at their multiple of 512.
  EXPECT_EQ(requests[0].request.tile, (TileOffset{0, 0}));
  EXPECT_EQ(requests[0].descriptor.rect, (DeviceIntRect{{100, 0}, {412, 300}}));
  EXPECT_EQ(requests[1].descriptor.rect, (DeviceIntRect{{512, 0}, {512, 300}}));
  EXPECT_EQ(requests[2].descriptor.rect, (DeviceIntRect{{1024, 0}, {76, 300}}));
  EXPECT_EQ(blob_log->adds, 1);
  EXPECT_EQ(blob_log->prepared.size(), 1u);
  // Nothing changed since: the next transaction asks for no tile.
  EXPECT_TRUE(rasterize({blob_key(1)}).empty());
}

TEST_F(BlobCacheTest, AnUntiledBlobWithMoreThanTwoPiecesIsRasterisedWhole) {
  add_blob(1, {{0, 0}, {100, 100}}, std::nullopt);
  ASSERT_EQ(rasterize({blob_key(1)}).size(), 1u);
  EXPECT_EQ(frame_with({req(key(1))}).size(), 1u);  // one piece, one upload

  // Sends a partial update and rasterises it at once, returning what the cache asked for. The
  // dirty rect in that answer shows whether it settled for a part or wanted the whole image.
  auto update = [&](DeviceIntRect dirty) {
    apply({ResourceUpdate{ResourceUpdate::UpdateBlobImage{blob_key(1),
                                                          desc(100, 100),
                                                          api::BlobImageData(),
                                                          {{0, 0}, {100, 100}},
                                                          DirtyRect::partial(dirty)}}});
    return rasterize({blob_key(1)});
  };
  // Partial pieces: the rasterizer hands back the rect it was asked for (the whole image, with a
  // dirty rect), so store partial pieces by hand.
  std::vector<api::BlobImageParams> requests = update({{0, 0}, {10, 10}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dirty_rect, DirtyRect::partial({{0, 0}, {10, 10}}));
  // Stores two pieces of 10 by 10 filled with 7, at (0, 50) and (20, 50), in two separate calls so
  // that they pile up.
  for (int i = 0; i < 2; ++i) {
    std::vector<api::RasterizedBlob> pieces;
    pieces.push_back({{blob_key(1), std::nullopt},
                      api::RasterizedBlobImage{{{i * 20, 50}, {10, 10}}, pixels(10, 10, 7)}});
    cache->add_rasterized_blob_images(std::move(pieces), counters);
  }
  // The fake answered the update with the full 100 by 100 rect, which stands as one piece. The two
  // stored by hand make three.
  EXPECT_EQ(std::get<RasterizedBlobImages::NonTiled>(cache->get_rasterized_blob(blob_key(1))->value)
                .pieces.size(),
            3u);
  const std::vector<TextureCacheUpdate> uploads = frame_with({req(key(1))});
  ASSERT_EQ(uploads.size(), 3u);  // one per piece, each its own rectangle
  EXPECT_EQ(uploads[2].rect.size, (geom::DeviceIntSize{10, 10}));
  // The second piece was drawn into the whole image's pixels at its place.
  const api::ImageBytes& composed = upload_bytes(uploads[2]);
  // Pixel (20, 50) is the first of the second stored piece and holds its fill of 7. Pixel (30, 50)
  // is the first one to its right and still holds the 1 from the whole image.
  EXPECT_EQ(composed[(50 * 100 + 20) * 4], 7);
  EXPECT_EQ(composed[(50 * 100 + 30) * 4], 1);

  // With three pieces stored, the same small change now asks for the full image, which keeps the
  // list of pieces from growing without end.
  requests = update({{0, 0}, {10, 10}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dirty_rect, DirtyRect::all());
}

TEST_F(BlobCacheTest, ShrinkingATiledBlobDropsTheTilesOutsideIt) {
  add_blob(1, {{0, 0}, {1024, 1024}}, 512);
  rasterize({blob_key(1)});
  EXPECT_EQ(tile_count(1), 4u);
  std::vector<ImageRequest> tiles;
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 2; ++x)
      tiles.push_back({key(1), ImageRendering::Auto, TileOffset{x, y}});
  }
  EXPECT_EQ(frame_with(tiles).size(), 4u);
  // Tile (1, 1) lies in the row that is about to go. Its handle has to be taken now, as its entry
  // will no longer be found through the request.
  const TextureCacheHandle dropped = cache->get_cached_image(tiles[3]).texture_cache_handle;

  apply({ResourceUpdate{
      ResourceUpdate::SetBlobImageVisibleArea{blob_key(1), {{0, 0}, {1024, 400}}}}});
  // At a height of 400 the second row, starting at 512, lies wholly outside. Its tiles go as soon
  // as the area is set, without waiting for a rasterisation or a frame.
  EXPECT_EQ(tile_count(1), 2u);
  const auto& entries =
      std::get<ImageResult::PerRequest>(cache->get_image_result(key(1))->value).entries;
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(cache->get_image_template(key(1))->visible_rect, (DeviceIntRect{{0, 0}, {1024, 400}}));
  // The blob's entries are manually evicted; the dropped one now ages like any unused entry.
  EXPECT_EQ(cache->texture_cache().entry(dropped)->eviction_policy, EvictionPolicy::Auto);
  // The new bottom edge cuts the first row of tiles: those are rasterised again.
  const std::vector<api::BlobImageParams> again = rasterize({blob_key(1)});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].descriptor.rect, (DeviceIntRect{{512, 0}, {512, 400}}));
}

TEST_F(BlobCacheTest, TheOlderOfTwoRasterizersIsNeverKept) {
  add_blob(1, {{0, 0}, {10, 10}}, std::nullopt);
  const api::BlobImageKey keys[] = {blob_key(1)};
  // Two transactions are in flight at once, both having asked before either handed its rasterizer
  // back.
  BlobSceneBuilderRequests first = cache->create_blob_scene_builder_requests(keys);
  BlobSceneBuilderRequests second = cache->create_blob_scene_builder_requests(keys);
  ASSERT_TRUE(first.rasterizer && second.rasterizer);
  EXPECT_LT(first.rasterizer->epoch, second.rasterizer->epoch);
  // The raw pointer stays valid through the moves below, because moving a unique_ptr doesn't move
  // the object.
  const api::BlobRasterizer* newest = second.rasterizer->rasterizer.get();
  // The newer one returns first. The older one arriving later must be thrown away, or later work
  // would run with outdated blob data.
  cache->set_blob_rasterizer(std::move(second.rasterizer->rasterizer), second.rasterizer->epoch);
  cache->set_blob_rasterizer(std::move(first.rasterizer->rasterizer), first.rasterizer->epoch);
  EXPECT_EQ(cache->blob_rasterizer(), newest);
  // The epoch can still be read here, because the moves took only the pointer beside it.
  EXPECT_EQ(cache->blob_rasterizer_epoch(), second.rasterizer->epoch);
}

TEST_F(BlobCacheTest, TilesMissingAtFrameEndAreRasterisedAndUploadedForGood) {
  add_blob(1, {{0, 0}, {1024, 1024}}, 512);
  const ImageRequest tile{key(1), ImageRendering::Auto, TileOffset{1, 1}};
  // The scene builder's rasterisation is left out on purpose, so the tile has no pixels when the
  // frame resolves its requests and the cache has to make them itself.
  const std::vector<TextureCacheUpdate> uploads = frame_with({tile});
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(blob_log->prepared.size(), 1u);
  // The batch starts with the requested tile, although the blob has four.
  EXPECT_EQ(blob_log->prepared[0][0].descriptor.rect, (DeviceIntRect{{512, 512}, {512, 512}}));
  EXPECT_EQ(upload_bytes(uploads[0])[0], blob_log->fill);
  EXPECT_TRUE(cache->get_cached_image(tile).manual_eviction);
  EXPECT_EQ(texture_entry(tile)->eviction_policy, EvictionPolicy::Manual);
  // This size counts pixels, not bytes: 512 * 512 = 262144 for one tile.
  EXPECT_EQ(counters.rasterized_blob_pixels.size, 512u * 512u);
  EXPECT_TRUE(frame_with({tile}).empty());
}

TEST_F(BlobCacheTest, AFailedRasterisationWarnsAndKeepsThePreviousPixels) {
  add_blob(1, {{0, 0}, {100, 100}}, std::nullopt);
  rasterize({blob_key(1)});
  // Works although a rasterizer already exists, because it reads the flag from the shared log on
  // each call.
  blob_log->fail = true;
  apply({ResourceUpdate{ResourceUpdate::UpdateBlobImage{
      blob_key(1), desc(100, 100), api::BlobImageData(), {{0, 0}, {100, 100}}, DirtyRect::all()}}});
  log::CaptureSink sink(log::Level::Warn);
  rasterize({blob_key(1)});
  EXPECT_TRUE(sink.contains(kTarget, "Failed to rasterize a blob image"));
  // The piece from the first rasterisation remains, so a failure shows old content and doesn't
  // leave a hole.
  EXPECT_EQ(std::get<RasterizedBlobImages::NonTiled>(cache->get_rasterized_blob(blob_key(1))->value)
                .pieces.size(),
            1u);
}

TEST_F(BlobCacheTest, UpdatesForBlobsThatWereNeverAddedAreSkipped) {
  log::CaptureSink sink(log::Level::Warn);
  apply(
      {ResourceUpdate{ResourceUpdate::UpdateBlobImage{
           blob_key(4), desc(10, 10), api::BlobImageData(), {{0, 0}, {10, 10}}, DirtyRect::all()}},
       ResourceUpdate{ResourceUpdate::SetBlobImageVisibleArea{blob_key(4), {{0, 0}, {5, 5}}}}});
  // The handler isn't told about a blob the cache doesn't know, so the two stay in step.
  EXPECT_EQ(blob_log->updates, 0);
  // One warning for the skipped update and one for the skipped visible area.
  EXPECT_EQ(sink.messages(kTarget).size(), 2u);
  const api::BlobImageKey keys[] = {blob_key(4)};
  EXPECT_TRUE(cache->create_blob_scene_builder_requests(keys).requests.empty());
}

TEST_F(BlobCacheTest, DeletingABlobForgetsItsTemplateAndPixels) {
  add_blob(1, {{0, 0}, {10, 10}}, std::nullopt);
  rasterize({blob_key(1)});
  // Goes through the ordinary image deletion with the plain key. The cache finds out by itself
  // that the key belongs to a blob and tells the handler.
  apply({ResourceUpdate{ResourceUpdate::DeleteImage{key(1)}}});
  EXPECT_EQ(blob_log->deletes, 1);
  EXPECT_EQ(cache->get_blob_template(blob_key(1)), nullptr);
  EXPECT_EQ(cache->get_rasterized_blob(blob_key(1)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Fonts and glyphs

api::FontKey font_key(uint32_t ns, uint32_t id) {
  return api::FontKey::new_(api::IdNamespace{ns}, id);
}
api::FontInstanceKey instance_key(uint32_t ns, uint32_t id) {
  return api::FontInstanceKey::new_(api::IdNamespace{ns}, id);
}

ResourceUpdate add_font(api::FontKey key, std::string_view path) {
  // The file's bytes are copied into the update, so fonts added from the same path under different
  // keys don't share memory.
  const SharedBytes bytes = vx_test::read_font_file(path);
  return ResourceUpdate{ResourceUpdate::AddFont{
      key, api::FontSource{api::FontSource::Raw{{bytes.span().begin(), bytes.span().end()}, 0}}}};
}

ResourceUpdate add_instance(api::FontInstanceKey key, api::FontKey font, float px) {
  // The size is passed on in sixtieths of a pixel, so 20 becomes 1200. The cast drops any smaller
  // fraction.
  return ResourceUpdate{ResourceUpdate::AddFontInstance{
      key, font, static_cast<api::Px60>(px * 60), std::nullopt, std::nullopt, {}}};
}

// One call of the fetch callback.
struct GlyphRun {
  TextureSource source;
  GlyphFormat format;
  // Positions in the text run, not glyph ids, so a glyph that occurs twice shows up under two
  // numbers.
  std::vector<int32_t> indices;
};

class FontCacheTest : public ResourceCacheTest {
 protected:
  // The instance as a text run in black draws it.
  FontInstance text_font(api::FontInstanceKey key) const {
    // The instance must have been applied before, because the pointer is null for an unknown key
    // and is read without a check.
    std::shared_ptr<const FontInstanceBase> base = cache->get_font_instance(key);
    FontInstance font{
        base, {}, base->render_mode, base->flags, api::ColorU::new_(0, 0, 0, 255), base->size};
    // The glyph cache is searched by the whole font instance, so requesting and fetching have to
    // use this same prepared value. A variant that wasn't prepared could miss its glyphs.
    FontContext::prepare_font(font);
    return font;
  }
  std::vector<GlyphKey> keys_of(api::FontKey font, std::string_view text) {
    std::vector<GlyphKey> keys;
    // One key for each char, repeats and spaces included, so an index into the result is also an
    // index into the text. This holds for ASCII, and value() fails if the font has no glyph for a
    // character.
    for (char c : text) keys.push_back(GlyphKey{cache->get_glyph_index(font, c).value()});
    return keys;
  }
  std::vector<GlyphRun> fetch(const FontInstance& font, std::span<const GlyphKey> keys) {
    // Collects the calls in order. It belongs between resolve and finish, while the addresses
    // handed out for this frame are current.
    std::vector<GlyphRun> runs;
    std::vector<GlyphFetch> scratch;
    cache->fetch_glyphs(
        font, keys, scratch, gpu,
        [&](const TextureSource& source, GlyphFormat format, std::span<const GlyphFetch> fetches) {
          GlyphRun run{source, format, {}};
          for (const GlyphFetch& f : fetches) {
            // Compares the address in the fetch with the one of the glyph's own texture entry, so
            // a mix-up between glyphs of a run is noticed even if the indices look right.
            EXPECT_EQ(f.uv_rect_address,
                      gpu.get_address(texture_of(font, keys[f.index_in_text_run])->uv_rect_handle));
            run.indices.push_back(f.index_in_text_run);
          }
          runs.push_back(std::move(run));
        });
    // The caller's scratch buffer comes back empty, so it can be used again for the next run.
    EXPECT_TRUE(scratch.empty());
    return runs;
  }
  const CacheEntry* texture_of(const FontInstance& font, GlyphKey key) const {
    // Three things lead to null: the font has no glyphs cached, this glyph isn't among them, or
    // its entry holds no texture, as for a space.
    const GlyphKeyCache* glyphs = cache->glyph_cache().find_glyph_key_cache(font);
    const GlyphCacheEntry* entry = glyphs ? glyphs->glyphs.try_get(key) : nullptr;
    const auto* cached = entry ? std::get_if<GlyphCacheEntry::Cached>(&entry->value) : nullptr;
    return cached ? cache->texture_cache().entry(cached->texture_cache_handle) : nullptr;
  }
  // A frame that draws the text and returns its uploads.
  std::vector<TextureCacheUpdate> draw(const FontInstance& font, std::span<const GlyphKey> keys) {
    begin();
    cache->request_glyphs(font, keys, gpu);
    return end();
  }

  // Both live in namespace 1, as do the images from key(), which lets one clear_namespace call
  // remove them all.
  const api::FontKey dejavu = font_key(1, 1);
  const api::FontInstanceKey dejavu_20 = instance_key(1, 10);
};

TEST_F(FontCacheTest, GlyphsAreRasterisedOnceAtTheirMeasuredSizeAndFetchedAsOneRun) {
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20)});
  const FontInstance font = text_font(dejavu_20);
  // Nine different glyphs: enough for the pool. The space has no pixels.
  const std::vector<GlyphKey> keys = keys_of(dejavu, "Hello, world");
  begin();
  cache->request_glyphs(font, keys, gpu);
  resolve();
  // Fetched after resolving and before finish, the same place batching has in a real frame.
  const std::vector<GlyphRun> runs = fetch(font, keys);
  // Twelve characters come down to nine different glyphs, and the space has nothing to upload,
  // which leaves eight.
  EXPECT_EQ(finish().size(), 8u);

  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].format, GlyphFormat::Subpixel);
  // Index 6, the space, is missing, but it doesn't split the run. The repeated letters appear at
  // each of their places.
  EXPECT_EQ(runs[0].indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<GlyphDimensions> dims = cache->get_glyph_dimensions(font, keys[i].index());
    const CacheEntry* texture = texture_of(font, keys[i]);
    // A glyph has a texture exactly when it has dimensions, so the space must be without both.
    ASSERT_EQ(texture != nullptr, dims.has_value());
    if (texture) {
      EXPECT_EQ(texture->size, geom::DeviceIntSize(dims->width, dims->height));
    }
  }
  // Known glyphs are kept, not rasterised again.
  EXPECT_TRUE(draw(font, keys).empty());
}

TEST_F(FontCacheTest, ARunAlternatingBetweenTexturesCallsBackOncePerChange) {
  // Uses the usual instance key, but at 720 px; the 20 in the name says nothing about the size
  // here.
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 720)});
  const FontInstance font = text_font(dejavu_20);
  // At 720 px an "l" is taller than a shared layer and gets a texture of its own; the full stops
  // share one; the space draws nothing but keeps its place in the run.
  const std::vector<GlyphKey> keys = keys_of(dejavu, ". .l.");
  begin();
  cache->request_glyphs(font, keys, gpu);
  resolve();
  const std::vector<GlyphRun> runs = fetch(font, keys);
  finish();

  // The first two full stops stay in one run although a space lies between them. The "l" changes
  // the texture and the last full stop changes it back, which makes three calls.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].indices, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(runs[1].indices, (std::vector<int32_t>{3}));
  EXPECT_EQ(runs[2].indices, (std::vector<int32_t>{4}));
  EXPECT_EQ(runs[0].source, runs[2].source);
  EXPECT_NE(runs[0].source, runs[1].source);
  EXPECT_EQ(runs[1].source, (TextureSource{TextureSource::TextureCache{
                                texture_of(font, keys[3])->texture_id, Swizzle::Rgba}}));
}

TEST_F(FontCacheTest, ReaddingAFontKeyDrawsTheNewFontAndDropsTheOldOnesGlyphs) {
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20)});
  const FontInstance font = text_font(dejavu_20);
  const std::vector<GlyphKey> old_keys = keys_of(dejavu, "W");
  ASSERT_EQ(draw(font, old_keys).size(), 1u);
  // Asked before the font is replaced, both to have something to compare with and to put an entry
  // into the dimension cache that the replacement has to clear.
  const std::optional<GlyphDimensions> old_dims =
      cache->get_glyph_dimensions(font, old_keys[0].index());
  // The handle is read from the glyph cache now, because the font's whole glyph cache is gone
  // after the replacement.
  const TextureCacheHandle old_texture =
      std::get<GlyphCacheEntry::Cached>(
          cache->glyph_cache().get_glyph_key_cache_for_font(font).glyphs.get(old_keys[0]).value)
          .texture_cache_handle;

  // The same key with another font file. The instance isn't added again: it names its font by key
  // and so picks up the new one.
  apply({add_font(dejavu, vx_test::kInterVariable)});
  EXPECT_EQ(cache->glyph_cache().find_glyph_key_cache(font), nullptr);
  // The old texture isn't freed on the spot. Its last access is set back to the default stamp, so
  // it counts as unused when entries are next expired.
  EXPECT_EQ(cache->texture_cache().entry(old_texture)->last_access, FrameStamp{});
  EXPECT_EQ(cache->cached_glyph_dimensions_count(), 0u);
  // Every context holds the new font: the pool draws its glyphs.
  const std::vector<GlyphKey> new_keys = keys_of(dejavu, "Wonderfully");
  // Glyph numbers belong to a font file, so the keys have to be looked up again after the change.
  EXPECT_NE(new_keys[0], old_keys[0]);
  EXPECT_NE(cache->get_glyph_dimensions(font, new_keys[0].index()), old_dims);
  EXPECT_EQ(draw(font, new_keys).size(), 10u);  // ten different glyphs
}

TEST_F(FontCacheTest, AFontDeletedAndAddedAgainBeforeTheNextFrameStaysLoaded) {
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20)});
  // The instance isn't deleted with its font, which is why text_font still works below.
  apply({ResourceUpdate{ResourceUpdate::DeleteFont{dejavu}}});
  apply({add_font(dejavu, vx_test::kDejaVuSans)});
  // The deletion waits for the end of a frame's glyph resolution; the addition cancelled it.
  draw(text_font(dejavu_20), {});
  EXPECT_TRUE(cache->get_glyph_index(dejavu, 'A').has_value());
  EXPECT_EQ(draw(text_font(dejavu_20), keys_of(dejavu, "A")).size(), 1u);
}

TEST_F(FontCacheTest, GlyphDimensionsAreAskedOnceAndAbsentAnswersAreKept) {
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20)});
  const FontInstance font = text_font(dejavu_20);
  const uint32_t space = keys_of(dejavu, " ")[0].index();
  // A space has no pixels and so no dimensions. That answer is stored as well, which keeps the
  // count at 1 when the question is repeated.
  EXPECT_EQ(cache->get_glyph_dimensions(font, space), std::nullopt);
  EXPECT_EQ(cache->cached_glyph_dimensions_count(), 1u);
  EXPECT_EQ(cache->get_glyph_dimensions(font, space), std::nullopt);
  EXPECT_EQ(cache->cached_glyph_dimensions_count(), 1u);
  const std::optional<GlyphDimensions> a =
      cache->get_glyph_dimensions(font, keys_of(dejavu, "A")[0].index());
  ASSERT_TRUE(a.has_value());
  EXPECT_GT(a->width, 0);
  EXPECT_EQ(cache->cached_glyph_dimensions_count(), 2u);
}

TEST_F(FontCacheTest, ClearingWithTheFlagEmptiesEveryCacheButKeepsTheTemplates) {
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20),
         add_image(key(1), desc(8, 8), pixels(8, 8))});
  const FontInstance font = text_font(dejavu_20);
  const std::vector<GlyphKey> keys = keys_of(dejavu, "A");
  auto draw_both = [&] {
    begin();
    request(key(1));
    cache->request_glyphs(font, keys, gpu);
    return end();
  };
  ASSERT_EQ(draw_both().size(), 2u);
  // The dimension cache is filled by asking, so this call gives the clearing below something to
  // remove.
  cache->get_glyph_dimensions(font, keys[0].index());

  // Without the flag nothing is dropped, and the next frame finds both the image and the glyph.
  cache->clear(0);
  EXPECT_NE(cache->get_image_result(key(1)), nullptr);
  EXPECT_EQ(cache->glyph_cache().key_cache_count(), 1u);
  EXPECT_EQ(cache->cached_glyph_dimensions_count(), 1u);
  EXPECT_TRUE(draw_both().empty());

  cache->clear(kClearAllCaches);
  // Results, glyphs, dimensions and texture entries refer to one another, so they have to go
  // together; a result left behind would hold a handle to a texture that no longer exists.
  EXPECT_EQ(cache->get_image_result(key(1)), nullptr);
  EXPECT_EQ(cache->glyph_cache().key_cache_count(), 0u);
  EXPECT_EQ(cache->cached_glyph_dimensions_count(), 0u);
  EXPECT_EQ(cache->texture_cache().live_entry_count(), 0u);
  EXPECT_NE(cache->get_image_template(key(1)), nullptr);
  EXPECT_TRUE(cache->resources().font_templates.contains(dejavu));
  // The templates still hold the image's pixels and the font's data, so both can be uploaded again
  // without another update from the outside.
  EXPECT_EQ(draw_both().size(), 2u);
}

TEST_F(FontCacheTest, ClearingANamespaceLeavesTheOtherNamespacesAlone) {
  const api::FontKey other_font = font_key(2, 1);
  const api::FontInstanceKey other_instance = instance_key(2, 10);
  const ImageKey other_image = ImageKey::new_(api::IdNamespace{2}, 1);
  // Each namespace gets its own font, instance and image, with the same ids and the same content.
  // The namespace is all that tells them apart.
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20),
         add_image(key(1), desc(8, 8), pixels(8, 8)), add_font(other_font, vx_test::kDejaVuSans),
         add_instance(other_instance, other_font, 20),
         add_image(other_image, desc(8, 8), pixels(8, 8))});
  const FontInstance font = text_font(dejavu_20);
  const FontInstance other = text_font(other_instance);
  begin();
  cache->request_glyphs(font, keys_of(dejavu, "A"), gpu);
  cache->request_glyphs(other, keys_of(other_font, "A"), gpu);
  // Gives both fonts cached glyphs, so that clearing has something to remove in one namespace and
  // something to spare in the other.
  end();

  cache->clear_namespace(api::IdNamespace{1});
  EXPECT_EQ(cache->get_image_template(key(1)), nullptr);
  EXPECT_EQ(cache->get_font_instance(dejavu_20), nullptr);
  EXPECT_FALSE(cache->resources().font_templates.contains(dejavu));
  EXPECT_EQ(cache->glyph_cache().find_glyph_key_cache(font), nullptr);
  EXPECT_NE(cache->get_image_template(other_image), nullptr);
  EXPECT_NE(cache->get_font_instance(other_instance), nullptr);
  EXPECT_TRUE(cache->resources().font_templates.contains(other_font));
  EXPECT_NE(cache->glyph_cache().find_glyph_key_cache(other), nullptr);
  // The font contexts let go of the font at the end of the next frame's glyph resolution.
  frame_with({});
  // Until that frame has run, the contexts may still answer for the font even though its template
  // is gone.
  EXPECT_EQ(cache->get_glyph_index(dejavu, 'A'), std::nullopt);
  EXPECT_TRUE(cache->get_glyph_index(other_font, 'A').has_value());
}

TEST_F(FontCacheTest, MemoryReportsCountTheHeapBlocksOfRawFontsAndImages) {
  const size_t font_bytes = vx_test::read_font_file(vx_test::kDejaVuSans).size();
  // The same file is added under two keys, and both copies are counted in full.
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_font(font_key(1, 2), vx_test::kDejaVuSans),
         add_image(key(1), desc(8, 8), pixels(8, 8))});
  const MemoryReport report = cache->report_memory(MallocSizeOfOps(&usable_size_of));
  // Each block holds at least its bytes; the allocator rounds up by less than a page.
  EXPECT_GE(report.fonts, 2 * font_bytes);
  // Two blocks with less than 4096 bytes of rounding each give the margin of 8192.
  EXPECT_LT(report.fonts, 2 * font_bytes + 8192);
  // 8 * 8 * 4 = 256 bytes of pixels.
  EXPECT_GE(report.images, 256u);
  EXPECT_LT(report.images, 256u + 4096);
  EXPECT_EQ(report.rasterized_blobs, 0u);
}

TEST_F(FontCacheTest, FetchingGlyphsThatWereNeverRequestedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  apply({add_font(dejavu, vx_test::kDejaVuSans), add_instance(dejavu_20, dejavu, 20)});
  const FontInstance font = text_font(dejavu_20);
  // No glyph was requested for this font yet, so the search already fails at the font. The death
  // happens in a child process, and the cache here goes on unchanged.
  EXPECT_DEATH(fetch(font, keys_of(dejavu, "A")),
               vx_test::exact("BUG: Unable to find glyph key cache!"));
  draw(font, keys_of(dejavu, "A"));
  // After "A" was drawn the font has a glyph cache, so the search gets one step further and fails
  // at the missing "B", with the other message.
  EXPECT_DEATH(fetch(font, keys_of(dejavu, "B")),
               vx_test::exact("Didn't find a cached resource with that ID!"));
}

}  // namespace
}  // namespace vexil
