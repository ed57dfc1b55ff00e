// Texture-cache updates on the driver in both context kinds: allocation entries create, grow,
// reset and free the resolver's cache textures; uploads come from shared bytes at their offset
// or from host images (a missing one turns white and is still unlocked); debug clears paint
// without an upload; checkpoint-2 requests fire afterwards. Broken bookkeeping is fatal, checked
// over a scripted table.
#include "vexil/src/renderer/texture_cache_updates.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/vexil/renderer/support/texture_readback.h"

namespace vexil {
namespace {

using Kind = TextureAllocationKind;
using R = geom::DeviceIntRect;

// The defaults give one layer outside the shared cache. Passing shared as true is what makes the
// debug-clear test's texture carry kIsSharedTextureCache and start out in the debug colour.
TextureAllocInfo rgba_info(int32_t width, int32_t height, int32_t layers = 1, bool shared = false) {
  return TextureAllocInfo{width,  height, layers, TextureFilter::Nearest, api::ImageFormat::RGBA8,
                          shared, false};
}

// Leaves the updates empty, so a test can still push uploads or debug clears onto the returned
// list before applying it.
TextureUpdateList allocations(std::vector<TextureAllocation> entries) {
  TextureUpdateList list;
  list.allocations = std::move(entries);
  return list;
}

// Bytes 4 × i + c for texel i, channel c (mod 256).
std::vector<uint8_t> pixels(size_t texels, uint8_t base = 0) {
  // The sum wraps at 256 by the cast: with base 0, texel 64 has the same bytes as texel 0. A
  // different base keeps two patterns in one test apart.
  std::vector<uint8_t> out(texels * 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(base + i);
  return out;
}

// The offset counts bytes, not texels: 8 skips two RGBA8 texels. Offset and layer are both int32_t
// and adjacent, so swapping them at a call still compiles.
TextureCacheUpdate bytes_update(R rect, std::vector<uint8_t> bytes, int32_t offset = 0,
                                int32_t layer = 0) {
  return TextureCacheUpdate{{UploadSource::Bytes{api::ImageBytes::copy_of(bytes)}},
                            rect,
                            std::nullopt,
                            offset,
                            layer,
                            std::nullopt};
}

// Logs the request's name and the checkpoint's number, as in "a 2", so one string shows both who
// was called and for which checkpoint. The log is held by reference and must outlive each request
// that owns a handler, since dropping a request also calls it.
class Checkpoints : public api::CheckpointHandler {
 public:
  explicit Checkpoints(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void on_checkpoint(api::Checkpoint when) override {
    log_.push_back(fmt::format("{} {}", name_, static_cast<int>(when)));
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

// A scripted host that writes each lock and unlock into one list, so a test can check their
// pairing and order together. The bytes are handed out whole; applying the update's offset is left
// to the upload code.
class Images : public api::ExternalImageHandler {
 public:
  std::optional<std::vector<uint8_t>> bytes;  // none: the image is missing
  std::vector<std::string> calls;

  api::LockedImage lock(api::ExternalImageId id, uint8_t channel,
                        api::ImageRendering rendering) override {
    calls.push_back(fmt::format("lock {} {} {}", id.value, channel, static_cast<int>(rendering)));
    if (bytes)
      return {api::TexelRect::new_(0, 0, 0, 0), {api::LockedImageSource::RawBytes{*bytes}}};
    return {api::TexelRect::new_(0, 0, 0, 0), {api::LockedImageSource::Missing{}}};
  }
  void unlock(api::ExternalImageId id, uint8_t channel) override {
    calls.push_back(fmt::format("unlock {} {}", id.value, channel));
  }
};

// The renderer state the updates touch, over a device of the given table.
struct Harness {
  // The device comes out of make_device with its frame already begun, so the resolver and the
  // pixel buffer are created inside an open frame. The recording tests keep panic_on_gl_error on;
  // the death test turns it off for its scripted table.
  explicit Harness(gl::SharedGl gl, bool panic_on_gl_error = true)
      : device(make_device(std::move(gl), panic_on_gl_error)),
        resolver(TextureResolver::new_(device)),
        pbo(device.create_pbo()) {}
  // The buffer and the resolver's textures are released through the device, so this happens in the
  // destructor body, while the device still exists and its frame is open. Only then does the frame
  // end.
  ~Harness() {
    device.delete_pbo(pbo);
    resolver.deinit(device);
    device.end_frame();
  }

  // Static because it runs in the initializer list, before the harness has any members. The frame
  // it begins is ended by the destructor.
  static Device make_device(gl::SharedGl gl, bool panic_on_gl_error) {
    DeviceOptions options;
    options.panic_on_gl_error = panic_on_gl_error;
    Device device = Device::create(std::move(gl), std::move(options));
    device.begin_frame();
    return device;
  }

  // The lists are parked in a member because the update takes them by reference and empties them,
  // which a test can then check. An empty argument still runs the whole update, including the
  // checkpoint requests.
  void apply(std::vector<TextureUpdateList> lists) {
    pending = std::move(lists);
    update_texture_cache(device, pending,
                         TextureCacheUpdateContext{resolver, pbo, &images, debug_flags, counters,
                                                   notifications, cleared, update_time});
  }
  // Uses at, so asking for an id that is not in the map fails instead of adding an entry.
  gl::Texture& texture(uint64_t id) { return resolver.texture_cache_map.at(CacheTextureId{id}); }

  // Must stay declared before the resolver and the pixel buffer: members are initialized in
  // declaration order, and both are built from the device.
  Device device;
  TextureResolver resolver;
  PBO pbo;
  Images images;
  api::DebugFlags debug_flags = 0;
  RendererProfileCounters counters;
  std::vector<api::NotificationRequest> notifications;
  bool cleared = false;
  uint64_t update_time = 0;
  std::vector<TextureUpdateList> pending;
};

class TextureCacheUpdatesOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    // The recorder sits in front of the shared table, so calls are logged and still reach the
    // driver. Building the harness is logged too, which is why tests clear the recorder just
    // before the step they examine.
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
    h_.emplace(recorder_);
  }
  void TearDown() override {
    // The harness destructor still makes GL calls, so it has to run before the base class tears
    // down.
    h_.reset();
    GlFlavourTest::TearDown();
  }

  // Texel (x, y) of a layer, as bytes.
  std::array<double, 4> texel(uint64_t id, int32_t x, int32_t y, int32_t layer = 0) {
    const gl::Texture& t = h_->texture(id);
    // Texels come back row by row, so the index uses the texture's present width: (1, 1) is index
    // 5 in a texture 4 wide and index 9 once it is 8 wide.
    return test::read_texture(h_->device, t, layer).at(static_cast<size_t>(y * t.width() + x));
  }
  static std::array<double, 4> bytes_at(const std::vector<uint8_t>& p, size_t texel) {
    return {double(p[4 * texel]), double(p[4 * texel + 1]), double(p[4 * texel + 2]),
            double(p[4 * texel + 3])};
  }

  std::shared_ptr<test::RecordingGlTable> recorder_;
  std::optional<Harness> h_;
};

TEST_P(TextureCacheUpdatesOnDriver, AllocationsCreateGrowResetAndFreeTextures) {
  // Id 3 is allocated and freed within one list, so it must leave no entry behind.
  TextureUpdateList first = allocations({{CacheTextureId{1}, Kind::Alloc, rgba_info(4, 4, 2)},
                                         {CacheTextureId{2}, Kind::Alloc, rgba_info(4, 4)},
                                         {CacheTextureId{3}, Kind::Alloc, rgba_info(4, 4)},
                                         {CacheTextureId{3}, Kind::Free, {}}});
  // The 64 bytes run from 100 to 163 without wrapping, so no texel can be mistaken for zeroed
  // memory.
  const std::vector<uint8_t> layer1 = pixels(16, 100);
  // The texels go to layer 1 rather than layer 0, so the later growth passes only if it copies
  // more than the first layer.
  first.push_update(CacheTextureId{1}, bytes_update({{0, 0}, {4, 4}}, layer1, 0, 1));
  // A run with no lists comes first and must be harmless.
  h_->apply({});
  h_->pending.clear();
  std::vector<TextureUpdateList> lists;
  lists.push_back(std::move(first));
  h_->apply(std::move(lists));
  EXPECT_EQ(h_->resolver.texture_cache_map.size(), 2u);  // 3 came and went
  EXPECT_EQ(h_->texture(1).target, gl::TEXTURE_2D_ARRAY);
  EXPECT_EQ(h_->texture(1).layer_count, 2);

  // Growing keeps every layer's texels in the corresponding region.
  std::vector<TextureUpdateList> grow;
  // Realloc has to carry the contents over, while for Reset only the new size is checked, here a
  // smaller one.
  grow.push_back(allocations({{CacheTextureId{1}, Kind::Realloc, rgba_info(8, 6, 2)},
                              {CacheTextureId{2}, Kind::Reset, rgba_info(2, 2)}}));
  h_->apply(std::move(grow));
  EXPECT_EQ(h_->texture(1).size, (geom::DeviceIntSize{8, 6}));
  EXPECT_EQ(h_->texture(2).size, (geom::DeviceIntSize{2, 2}));
  // Indices 0, 5 and 15 are (0, 0), (1, 1) and (3, 3) of the old 4 × 4 area: both ends of its
  // diagonal and a point inside. The coordinates must not move although the texture is now 8 × 6.
  for (size_t i : {size_t{0}, size_t{5}, size_t{15}}) {
    EXPECT_EQ(texel(1, static_cast<int32_t>(i % 4), static_cast<int32_t>(i / 4), 1),
              bytes_at(layer1, i))
        << i;
  }

  std::vector<TextureUpdateList> free;
  free.push_back(allocations({{CacheTextureId{1}, Kind::Free, {}}}));
  // The flag on the list has to come out in the harness's cleared, which starts false.
  free.back().clears_shared_cache = true;
  h_->apply(std::move(free));
  EXPECT_EQ(h_->resolver.texture_cache_map.count(CacheTextureId{1}), 0u);
  EXPECT_TRUE(h_->cleared);
  EXPECT_TRUE(h_->pending.empty());
}

TEST_P(TextureCacheUpdatesOnDriver, ATexturesFreedInAListGoBeforeItsNewOnesAreMade) {
  std::vector<TextureUpdateList> first;
  first.push_back(allocations({{CacheTextureId{1}, Kind::Alloc, rgba_info(64, 64, 4)}}));
  h_->apply(std::move(first));
  // The counter is global and includes the resolver's own textures, so the test compares against a
  // reading taken here and not against a fixed size.
  const uint64_t held = GPU_BYTES_ALLOCATED.load();

  // The new texture is listed first, yet the old one is deleted before it is made, so the two
  // are never held together.
  std::vector<TextureUpdateList> swap;
  swap.push_back(allocations({{CacheTextureId{2}, Kind::Alloc, rgba_info(64, 64, 4)},
                              {CacheTextureId{1}, Kind::Free, {}}}));
  recorder_->clear();
  h_->apply(std::move(swap));
  const std::vector<test::GlCall>& calls = recorder_->calls();
  // Gives the position of the first call of that kind, or the length of the log if there was none.
  // A delete that never happened therefore fails the comparison below.
  const auto first_of = [&](gl::GlOp op) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const test::GlCall& c) { return c.op == op; }) -
           calls.begin();
  };
  EXPECT_LT(first_of(gl::GlOp::delete_textures), first_of(gl::GlOp::gen_textures));
  // The textures have equal size and layers, so a completed swap brings the total back to the
  // earlier reading.
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load(), held);
  EXPECT_EQ(h_->resolver.texture_cache_map.count(CacheTextureId{1}), 0u);
  EXPECT_EQ(h_->resolver.texture_cache_map.count(CacheTextureId{2}), 1u);
}

TEST_P(TextureCacheUpdatesOnDriver, BytesGoUpFromTheirOffsetInOneUploadPerTexture) {
  TextureUpdateList list = allocations({{CacheTextureId{1}, Kind::Alloc, rgba_info(64, 64)}});
  // 2 KiB from offset 8 into a 16 × 32 rectangle, and a 2 × 2 rectangle beside it.
  const std::vector<uint8_t> big = pixels(2 + 16 * 32);
  const std::vector<uint8_t> small = pixels(4, 7);
  list.push_update(CacheTextureId{1}, bytes_update({{0, 0}, {16, 32}}, big, 8));
  list.push_update(CacheTextureId{1}, bytes_update({{20, 1}, {2, 2}}, small));
  std::vector<TextureUpdateList> lists;
  lists.push_back(std::move(list));
  recorder_->clear();
  h_->apply(std::move(lists));

  // Both rectangles belong to the same texture and must share a single buffer mapping.
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::map_buffer_range).size(), 1u);
  // The corner shows source texel 2, bytes 8 to 11, which proves the offset was applied. The
  // opposite corner (15, 31) shows texel 513, the last one.
  EXPECT_EQ(texel(1, 0, 0), bytes_at(big, 2));
  EXPECT_EQ(texel(1, 15, 31), bytes_at(big, 2 + 16 * 32 - 1));
  // The rectangle starts at (20, 1), so (21, 2) is its far corner, source texel 3.
  EXPECT_EQ(texel(1, 21, 2), bytes_at(small, 3));
  // Kilobytes staged per rectangle, rounded down each: rows take the device's pixel-buffer stride.
  const uint64_t stride = h_->device.optimal_pbo_stride();
  // Each size is divided before the sum, to match the counter. The 2 × 2 rectangle adds 0 while
  // its padded rows stay under 1024 bytes in total.
  const size_t staged_kb =
      destination_layout({16, 32}, api::ImageFormat::RGBA8, stride).size / 1024 +
      destination_layout({2, 2}, api::ImageFormat::RGBA8, stride).size / 1024;
  EXPECT_EQ(h_->counters.texture_data_uploaded.window.current_value, staged_kb);
}

TEST_P(TextureCacheUpdatesOnDriver, AMissingHostImageUploadsWhiteAndIsStillUnlocked) {
  TextureUpdateList list = allocations({{CacheTextureId{1}, Kind::Alloc, rgba_info(8, 8)}});
  const api::ExternalImageId image{42};
  // No bytes are set in the handler, so the lock reports the image missing. The update still
  // carries an offset of 12, which must not disturb the white fill.
  list.push_update(
      CacheTextureId{1},
      TextureCacheUpdate{
          {UploadSource::External{image, 1}}, {{2, 2}, {3, 2}}, std::nullopt, 12, 0, std::nullopt});
  std::vector<TextureUpdateList> lists;
  lists.push_back(std::move(list));
  h_->apply(std::move(lists));
  EXPECT_EQ(h_->images.calls, (std::vector<std::string>{"lock 42 1 0", "unlock 42 1"}));
  // Columns 2 to 4 and rows 2 and 3 are exactly the 3 × 2 rectangle placed at (2, 2).
  for (int y : {2, 3}) {
    for (int x : {2, 3, 4}) EXPECT_EQ(texel(1, x, y), (std::array<double, 4>{255, 255, 255, 255}));
  }
  // Column 5 is the first one right of the rectangle; zero alpha there shows that the white did
  // not spill over.
  EXPECT_EQ(texel(1, 5, 2)[3], 0);

  // Raw bytes of a host image are read from the update's offset on.
  h_->images.bytes = pixels(3);
  std::vector<TextureUpdateList> raw;
  // This list has no allocations; it relies on texture 1 surviving from the previous run.
  raw.push_back({});
  raw.back().push_update(
      CacheTextureId{1},
      TextureCacheUpdate{
          {UploadSource::External{image, 0}}, {{0, 7}, {2, 1}}, std::nullopt, 4, 0, std::nullopt});
  h_->apply(std::move(raw));
  EXPECT_EQ(texel(1, 0, 7), bytes_at(*h_->images.bytes, 1));
  EXPECT_EQ(texel(1, 1, 7), bytes_at(*h_->images.bytes, 2));
}

TEST_P(TextureCacheUpdatesOnDriver, DebugClearsAndEmptyRectanglesStartNoUpload) {
  h_->debug_flags = api::debug_flags::TEXTURE_CACHE_DBG;
  TextureUpdateList list =
      allocations({{CacheTextureId{1}, Kind::Alloc, rgba_info(8, 8, 2, true)}});
  // Covers columns 1 and 2 of rows 1 and 2 on layer 1, so (2, 2), read below, is its last texel.
  list.push_debug_clear(CacheTextureId{1}, {1, 1}, 2, 2, 1);
  // Zero width with a height of 4 and no bytes: nothing to copy, so not even a buffer may be
  // mapped.
  list.push_update(CacheTextureId{1}, bytes_update({{0, 0}, {0, 4}}, {}));
  std::vector<TextureUpdateList> lists;
  lists.push_back(std::move(list));
  recorder_->clear();
  h_->apply(std::move(lists));

  EXPECT_TRUE(recorder_->calls_of(gl::GlOp::map_buffer_range).empty());
  EXPECT_TRUE(recorder_->calls_of(gl::GlOp::tex_sub_image_3d_pbo).empty());
  EXPECT_TRUE(h_->texture(1).flags & gl::Texture::kIsSharedTextureCache);
  // A new shared texture starts as the debug colour, and so does a cleared rectangle.
  const std::array<double, 4> debug_blue = {0, 0, 204, 255};
  // Layer 0 at (6, 6) is touched by neither the clear nor the update, so it shows the starting
  // colour.
  EXPECT_EQ(texel(1, 6, 6, 0), debug_blue);
  EXPECT_EQ(texel(1, 2, 2, 1), debug_blue);
}

TEST_P(TextureCacheUpdatesOnDriver, CheckpointTwoRequestsFireAfterTheListsAndOthersWait) {
  std::vector<std::string> log;
  using api::Checkpoint;
  // The request that has to wait sits between the two that fire, so removing those must neither
  // skip "c" nor lose "b".
  for (auto [name, when] :
       {std::pair{"a", Checkpoint::AfterTextureUpdates}, std::pair{"b", Checkpoint::AfterRender},
        std::pair{"c", Checkpoint::AfterTextureUpdates}}) {
    h_->notifications.emplace_back(std::make_unique<Checkpoints>(log, name), when);
  }
  h_->apply({});
  // The log also fixes the order: requests fire in the order they were added.
  EXPECT_EQ(log, (std::vector<std::string>{"a 2", "c 2"}));
  ASSERT_EQ(h_->notifications.size(), 1u);
  EXPECT_EQ(h_->notifications[0].when(), Checkpoint::AfterRender);
  h_->notifications.clear();  // fires "b" as dropped while the log still exists
}

TEST(TextureCacheUpdatesDeathTest, BookkeepingTheRendererDoesNotShareIsFatal) {
  test::RecordingFake f = test::make_recording_fake();
  f.fake->mapping.assign(1 << 16, 0);
  Harness h(f.recorder, false);
  // Texture 1 has to be live first: one case allocates it again, and the bad offset and sizes are
  // tried on an id that exists, so they get past the lookup.
  std::vector<TextureUpdateList> live;
  live.push_back(allocations({{CacheTextureId{1}, Kind::Alloc, rgba_info(4, 4)}}));
  h.apply(std::move(live));

  struct Case {
    std::string what;
    // A factory rather than a list, because each run moves its list into the harness.
    std::function<TextureUpdateList()> list;
    std::string message;
  };
  auto one = [](TextureAllocation a) { return [a] { return allocations({a}); }; };
  // Fills the update map directly instead of going through push_update, so the broken rectangles
  // arrive as written.
  auto update = [](uint64_t id, TextureCacheUpdate u) {
    return [id, u] {
      TextureUpdateList list;
      list.updates[CacheTextureId{id}].push_back(u);
      return list;
    };
  };
  const Case cases[] = {
      {"allocating a live id", one({CacheTextureId{1}, Kind::Alloc, rgba_info(4, 4)}),
       "Renderer and backend disagree!"},
      {"reallocating an unknown id", one({CacheTextureId{9}, Kind::Realloc, rgba_info(4, 4)}),
       "Renderer and backend disagree!"},
      {"resetting an unknown id", one({CacheTextureId{9}, Kind::Reset, rgba_info(4, 4)}),
       "Renderer and backend disagree!"},
      {"freeing an unknown id", one({CacheTextureId{9}, Kind::Free, {}}),
       "Renderer and backend disagree!"},
      {"uploading to an unknown id", update(9, bytes_update({{0, 0}, {1, 1}}, pixels(1))),
       "no entry found for key"},
      {"an offset past the bytes", update(1, bytes_update({{0, 0}, {1, 1}}, pixels(1), 5)),
       "range start index 5 out of range for slice of length 4"},
      {"a negative width", update(1, bytes_update({{0, 0}, {-1, 1}}, pixels(1))),
       "assertion failed: size.width >= 0"},
      {"a negative height", update(1, bytes_update({{0, 0}, {1, -1}}, pixels(1))),
       "assertion failed: size.height >= 0"},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so the harness here is unchanged and every case
    // starts with just texture 1 live.
    EXPECT_DEATH(
        {
          std::vector<TextureUpdateList> lists;
          lists.push_back(c.list());
          h.apply(std::move(lists));
        },
        vx_test::exact(c.message))
        << c.what;
  }

  // Without a handler, a host image cannot be uploaded; a host texture cannot be either.
  EXPECT_DEATH(
      {
        std::vector<TextureUpdateList> lists;
        lists.push_back(update(1, TextureCacheUpdate{{UploadSource::External{{5}, 0}},
                                                     {{0, 0}, {1, 1}},
                                                     std::nullopt,
                                                     0,
                                                     0,
                                                     std::nullopt})());
        h.pending = std::move(lists);
        update_texture_cache(h.device, h.pending,
                             TextureCacheUpdateContext{h.resolver, h.pbo, nullptr, 0, h.counters,
                                                       h.notifications, h.cleared, h.update_time});
      },
      vx_test::exact("Found external image, but no handler set!"));
}

}  // namespace

// TEST_P bodies run only through an instantiation; without this none of the driver tests above
// would. The death test is a plain TEST and does not depend on it.
VX_INSTANTIATE_GL_FLAVOURS(TextureCacheUpdatesOnDriver);

}  // namespace vexil
