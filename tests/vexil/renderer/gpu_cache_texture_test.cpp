// The GPU-cache texture on the driver in both context kinds and over both buses: the same lists
// give the same texels whichever bus carries them, growth keeps the rows, a clear starts over,
// a cache taller than the device is reported once and clamped, the pixel-buffer bus uploads only
// the runs it is given and keeps no copy of the rows; deferred resolves lock host images and
// write their uv rects. The debug chunks and the fatal paths run over a scripted table.
#include "vexil/src/renderer/gpu_cache_texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/spoofing_gl.h"
#include "tests/vexil/renderer/support/texture_readback.h"

namespace vexil {
namespace {

using Copy = GpuCacheUpdate::Copy;

GpuBlockData block(float seed) {
  return GpuBlockData::from(std::array<float, 4>{seed, seed + 0.25f, -seed, 1e-7f});
}

GpuCacheUpdateList update_list(uint64_t frame, uint32_t height, std::vector<GpuBlockData> blocks,
                               std::vector<Copy> copies, bool clear = false) {
  GpuCacheUpdateList list;
  list.frame_id = FrameId{frame};
  list.clear = clear;
  list.height = height;
  list.blocks = std::move(blocks);
  for (const Copy& c : copies) list.updates.push_back({c});
  return list;
}

// Hands out the scripted result for each lock, in order, and logs the calls.
class ScriptedImageHandler : public api::ExternalImageHandler {
 public:
  std::vector<api::LockedImage> results;
  std::vector<std::string> calls;

  api::LockedImage lock(api::ExternalImageId id, uint8_t channel,
                        api::ImageRendering rendering) override {
    calls.push_back(fmt::format("lock {} {} {}", id.value, channel, static_cast<int>(rendering)));
    api::LockedImage out = std::move(results.at(next_++));
    return out;
  }
  void unlock(api::ExternalImageId id, uint8_t channel) override {
    calls.push_back(fmt::format("unlock {} {}", id.value, channel));
  }

 private:
  size_t next_ = 0;
};

DeferredResolve external_resolve(
    GpuCacheAddress address, uint64_t id, uint8_t channel,
    api::ExternalImageType type =
        api::ExternalImageType::texture_handle(api::TextureTarget::Default)) {
  DeferredResolve r;
  r.address = address;
  r.external_image = api::ExternalImageData{api::ExternalImageId{id}, channel, type};
  r.rendering = api::ImageRendering::Pixelated;
  return r;
}

class GpuCacheOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    spoofing_ = std::make_shared<test::SpoofingGlTable>(shared_gl());
  }
  void TearDown() override {
    if (device_) {
      if (cache_) cache_->gpu_cache_texture.deinit(*device_);
      resolver_->deinit(*device_);
      device_->end_frame();
    }
    GlFlavourTest::TearDown();
  }

  void start(bool scatter, std::optional<int32_t> max_texture_size = std::nullopt) {
    if (max_texture_size) spoofing_->spoof_integer(gl::MAX_TEXTURE_SIZE, *max_texture_size);
    DeviceOptions options;
    options.panic_on_gl_error = true;
    device_.emplace(Device::create(spoofing_, std::move(options)));
    device_->begin_frame();
    resolver_.emplace(TextureResolver::new_(*device_));
    Result<GpuCacheTexture, RendererError> texture = GpuCacheTexture::new_(*device_, scatter);
    ASSERT_TRUE(texture.is_ok());
    cache_.emplace();
    cache_->gpu_cache_texture = std::move(texture).value();
  }
  GpuCachePrepareContext context() {
    return GpuCachePrepareContext{*resolver_, &handler_, errors_, counters_, GpuDebugMethod::None};
  }
  void prepare(std::span<const DeferredResolve> resolves = {}) {
    prepare_gpu_cache(*device_, *cache_, resolves, context());
  }
  // The cache texture's texel at column u, row v.
  std::array<double, 4> texel(const std::vector<std::array<double, 4>>& texels, int u, int v) {
    return texels.at(static_cast<size_t>(v) * 1024 + static_cast<size_t>(u));
  }
  static std::array<double, 4> as_texel(const GpuBlockData& b) {
    return {b.data[0], b.data[1], b.data[2], b.data[3]};
  }

  std::shared_ptr<test::SpoofingGlTable> spoofing_;
  std::optional<Device> device_;
  std::optional<TextureResolver> resolver_;
  std::optional<GpuCacheUploads> cache_;
  ScriptedImageHandler handler_;
  std::vector<RendererError> errors_;
  GpuCacheProfileCounters counters_;
};

TEST_P(GpuCacheOnDriver, BothBusesGiveTheSameTexelsAndGrowthKeepsTheRows) {
  // The second list's last block is placed by no copy: it must not land anywhere, in particular
  // not on the last texel, which holds a block of its own.
  const std::vector<GpuBlockData> first = {block(1), block(2), block(3), block(4), block(5)};
  const std::vector<GpuBlockData> second = {block(6), block(7), block(8), block(9)};
  const std::map<std::pair<int, int>, GpuBlockData> expected = {
      {{0, 0}, first[0]},   {{1, 0}, first[1]},    {{1023, 19}, first[2]}, {{500, 7}, first[3]},
      {{501, 7}, first[4]}, {{10, 44}, second[0]}, {{11, 44}, second[1]},  {{1023, 44}, second[2]},
  };
  for (bool scatter : {false, true}) {
    start(scatter);
    cache_->queue_update_list(
        update_list(1, 20, first, {{0, 2, {0, 0}}, {2, 1, {1023, 19}}, {3, 2, {500, 7}}}));
    prepare();
    EXPECT_EQ(cache_->gpu_cache_texture.height(), 20);
    cache_->queue_update_list(update_list(2, 45, second, {{0, 2, {10, 44}}, {2, 1, {1023, 44}}}));
    prepare();
    EXPECT_EQ(cache_->gpu_cache_frame_id, FrameId{2});
    ASSERT_EQ(cache_->gpu_cache_texture.height(), 45);

    const auto texels = test::read_texture(*device_, *cache_->gpu_cache_texture.texture);
    for (const auto& [at, value] : expected) {
      EXPECT_EQ(texel(texels, at.first, at.second), as_texel(value))
          << (scatter ? "scatter" : "pixel buffer") << " at " << at.first << ", " << at.second;
    }
    EXPECT_EQ(test::bound_on_unit(gl(), 5, gl::TEXTURE_BINDING_2D),
              cache_->gpu_cache_texture.texture->id);
    EXPECT_TRUE(cache_->pending_gpu_cache_updates.empty());
    TearDown();
    device_.reset();
    cache_.reset();
    SetUp();
  }
}

TEST_P(GpuCacheOnDriver, ThePixelBufferBusSendsOnlyTheRunsItIsGivenAndKeepsNoRows) {
  start(false);
  GpuCacheTexture& texture = cache_->gpu_cache_texture;
  const auto& bus = std::get<GpuCacheBus::PixelBuffer>(texture.bus.value);
  texture.prepare_for_updates(*device_, 4, 41);
  texture.update(*device_, update_list(1, 41, {block(1), block(2)}, {{0, 2, {500, 3}}}));
  EXPECT_EQ(texture.flush(*device_), 1u);
  EXPECT_EQ(texture.flush(*device_), 0u);

  // Two runs that meet in row 40 go up as one, the third overlaps them and goes after; the
  // later of two writes to a texel wins; the row's other texels, and row 3 written before, keep
  // what they held.
  texture.update(*device_, update_list(2, 41, {block(3), block(4), block(5), block(6)},
                                       {{0, 1, {3, 40}}, {1, 2, {4, 40}}, {3, 1, {5, 40}}}));
  EXPECT_EQ(bus.runs.size(), 2u);
  EXPECT_EQ(texture.flush(*device_), 1u);
  EXPECT_TRUE(bus.runs.empty());
  EXPECT_TRUE(bus.lists.empty());
  const auto texels = test::read_texture(*device_, *texture.texture);
  EXPECT_EQ(texel(texels, 500, 3), as_texel(block(1)));
  EXPECT_EQ(texel(texels, 501, 3), as_texel(block(2)));
  EXPECT_EQ(texel(texels, 3, 40), as_texel(block(3)));
  EXPECT_EQ(texel(texels, 4, 40), as_texel(block(4)));
  EXPECT_EQ(texel(texels, 5, 40), as_texel(block(6)));
  EXPECT_EQ(texel(texels, 502, 3), texel(texels, 6, 40));  // both never written

  // Nothing on the CPU to send again: invalidation leaves the texture as it is.
  texture.invalidate();
  EXPECT_EQ(texture.flush(*device_), 0u);
}

TEST_P(GpuCacheOnDriver, NeighbouringItemsOfARowGoUpAsOneSpanAndOverlapsKeepListOrder) {
  start(false);
  GpuCacheTexture& texture = cache_->gpu_cache_texture;
  texture.prepare_for_updates(*device_, 8, 20);
  const GpuBlockData mark = block(99);
  texture.update(*device_, update_list(1, 20, {mark, mark, mark}, {{0, 3, {9, 5}}}));
  texture.flush(*device_);

  // Items of row 5 handed out from the highest column down, as the cache does: 2 blocks at 8 (an
  // item of 2), 4 at 4 and 3 at 0 (items of 4), then 1 at 12. The first three make one span,
  // item 0's fourth texel sent as zeros; 12 starts a span of its own, since texel 10 and 11
  // lie outside every item written.
  std::vector<GpuBlockData> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(block(static_cast<float>(i)));
  texture.update(*device_,
                 update_list(2, 20, blocks,
                             {{0, 2, {8, 5}}, {2, 4, {4, 5}}, {6, 3, {0, 5}}, {9, 1, {12, 5}}}));
  EXPECT_EQ(texture.flush(*device_), 1u);
  EXPECT_EQ(texture.spans_sent, 2u);
  auto texels = test::read_texture(*device_, *texture.texture);
  EXPECT_EQ(texel(texels, 0, 5), as_texel(block(6)));
  EXPECT_EQ(texel(texels, 2, 5), as_texel(block(8)));
  EXPECT_EQ(texel(texels, 3, 5), as_texel(GpuBlockData::empty()));
  EXPECT_EQ(texel(texels, 4, 5), as_texel(block(2)));
  EXPECT_EQ(texel(texels, 9, 5), as_texel(block(1)));
  EXPECT_EQ(texel(texels, 10, 5), as_texel(mark));
  EXPECT_EQ(texel(texels, 11, 5), as_texel(mark));
  EXPECT_EQ(texel(texels, 12, 5), as_texel(block(9)));

  // Two lists before one flush, the later writing over the earlier's run from a lower column:
  // the later lands last, out of texel order.
  texture.update(*device_, update_list(3, 20, {block(30)}, {{0, 1, {21, 6}}}));
  texture.update(*device_, update_list(4, 20, {block(20), block(21), block(22), block(23)},
                                       {{0, 4, {20, 6}}}));
  EXPECT_EQ(texture.flush(*device_), 1u);
  EXPECT_EQ(texture.spans_sent, 2u);
  texels = test::read_texture(*device_, *texture.texture);
  EXPECT_EQ(texel(texels, 20, 6), as_texel(block(20)));
  EXPECT_EQ(texel(texels, 21, 6), as_texel(block(21)));
  EXPECT_EQ(texel(texels, 23, 6), as_texel(block(23)));
}

TEST_P(GpuCacheOnDriver, AClearListStartsAFreshTexture) {
  for (bool scatter : {false, true}) {
    start(scatter);
    cache_->queue_update_list(update_list(1, 45, {block(1)}, {{0, 1, {0, 44}}}));
    prepare();
    ASSERT_EQ(cache_->gpu_cache_texture.height(), 45);

    // The texture never shrinks, so a shorter texture is a fresh one.
    cache_->queue_update_list(update_list(2, 20, {block(2)}, {{0, 1, {5, 1}}}, true));
    EXPECT_TRUE(cache_->pending_gpu_cache_clear);
    prepare();
    EXPECT_FALSE(cache_->pending_gpu_cache_clear);
    EXPECT_EQ(cache_->gpu_cache_texture.uses_scatter(), scatter);
    ASSERT_EQ(cache_->gpu_cache_texture.height(), 20);
    const auto texels = test::read_texture(*device_, *cache_->gpu_cache_texture.texture);
    EXPECT_EQ(texel(texels, 5, 1), as_texel(block(2)));
    TearDown();
    device_.reset();
    cache_.reset();
    SetUp();
  }
}

TEST_P(GpuCacheOnDriver, ACacheTallerThanTheDeviceIsReportedOnceAndClamped) {
  for (bool scatter : {false, true}) {
    start(scatter, 1024);
    cache_->queue_update_list(
        update_list(1, 1500, {block(1), block(2)}, {{0, 1, {7, 10}}, {1, 1, {7, 1200}}}));
    prepare();
    ASSERT_EQ(errors_, std::vector<RendererError>{RendererError::max_texture_size()});
    ASSERT_EQ(cache_->gpu_cache_texture.height(), 1024);
    const gl::GLuint id = cache_->gpu_cache_texture.texture->id;

    cache_->queue_update_list(update_list(2, 1500, {block(3)}, {{0, 1, {8, 10}}}));
    prepare();
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_EQ(cache_->gpu_cache_texture.texture->id, id);
    const auto texels = test::read_texture(*device_, *cache_->gpu_cache_texture.texture);
    EXPECT_EQ(texel(texels, 7, 10), as_texel(block(1)));
    EXPECT_EQ(texel(texels, 8, 10), as_texel(block(3)));
    TearDown();
    device_.reset();
    cache_.reset();
    errors_.clear();
    SetUp();
  }
}

TEST_P(GpuCacheOnDriver, AGrowingCacheMakesAFewTexturesNotOneAFrame) {
  // A hundred frames, each asking for ten rows more. A texture that grows by half its height at
  // least goes h, 1.5 h, 2.25 h ... so from the first frame's 30 rows to 1,020 rows it is made
  // at most 1 + ceil(log(1020 / 30) / log(1.5)) = 10 times, against 100 at the requested height.
  constexpr int kFrames = 100;
  constexpr uint32_t kRowsPerFrame = 10;
  const auto bound = static_cast<uint64_t>(
      1 + std::ceil(std::log((20.0 + kRowsPerFrame * kFrames) / (20.0 + kRowsPerFrame)) /
                    std::log(1.5)));
  for (bool scatter : {false, true}) {
    SCOPED_TRACE(scatter ? "scatter" : "pixel buffer");
    start(scatter);
    const uint64_t created_before = device_->textures_created();
    for (int frame = 1; frame <= kFrames; ++frame) {
      const uint32_t rows = 20 + kRowsPerFrame * static_cast<uint32_t>(frame);
      // Each frame writes one block into its last row.
      cache_->queue_update_list(
          update_list(static_cast<uint64_t>(frame), rows, {block(static_cast<float>(frame))},
                      {{0, 1, {static_cast<uint16_t>(frame), static_cast<uint16_t>(rows - 1)}}}));
      prepare();
      const GpuCacheTexture& texture = cache_->gpu_cache_texture;
      ASSERT_EQ(texture.height(), static_cast<int32_t>(rows));
      ASSERT_GE(texture.allocated_height(), texture.height());
    }
    const uint64_t made = device_->textures_created() - created_before;
    EXPECT_EQ(made, cache_->gpu_cache_texture.reallocations);
    EXPECT_LE(made, bound);
    EXPECT_GE(made, 2u);  // it did grow
    // Every frame's block survived the copies into the taller textures.
    const auto texels = test::read_texture(*device_, *cache_->gpu_cache_texture.texture);
    for (int frame = 1; frame <= kFrames; frame += 9) {
      EXPECT_EQ(texel(texels, frame, 19 + static_cast<int>(kRowsPerFrame) * frame),
                as_texel(block(static_cast<float>(frame))))
          << frame;
    }
    TearDown();
    device_.reset();
    cache_.reset();
    SetUp();
  }
}

TEST_P(GpuCacheOnDriver, SteppedGrowthStopsAtTheDevicesMaximum) {
  // Half as tall again would be 1,536 rows: a device of 1,024 gets exactly its maximum, with no
  // error, since the cache itself still fits.
  start(false, 1024);
  cache_->queue_update_list(update_list(1, 700, {block(1)}, {{0, 1, {0, 699}}}));
  prepare();
  EXPECT_EQ(cache_->gpu_cache_texture.allocated_height(), 768);
  cache_->queue_update_list(update_list(2, 1000, {block(2)}, {{0, 1, {0, 999}}}));
  prepare();
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(cache_->gpu_cache_texture.height(), 1000);
  EXPECT_EQ(cache_->gpu_cache_texture.allocated_height(), 1024);
  const auto texels = test::read_texture(*device_, *cache_->gpu_cache_texture.texture);
  EXPECT_EQ(texel(texels, 0, 699), as_texel(block(1)));
  EXPECT_EQ(texel(texels, 0, 999), as_texel(block(2)));
}

TEST_P(GpuCacheOnDriver, DeferredResolvesLockTheirImagesAndWriteTheirUvRects) {
  start(false);
  cache_->queue_update_list(update_list(1, 20, {block(1)}, {{0, 1, {0, 0}}}));
  prepare();
  EXPECT_FALSE(update_deferred_resolves(*device_, {}, 20, context()));

  handler_.results.push_back(
      {api::TexelRect::new_(1, 2, 3, 4), {api::LockedImageSource::GlTexture{11}}});
  handler_.results.push_back(
      {api::TexelRect::new_(5, 6, 7, 8), {api::LockedImageSource::GlTexture{12}}});
  handler_.results.push_back(
      {api::TexelRect::new_(9, 9, 9, 9), {api::LockedImageSource::Missing{}}});
  const DeferredResolve resolves[] = {
      external_resolve({100, 3}, 7, 0), external_resolve({200, 3}, 7, 0),
      external_resolve({300, 3}, 7, 1,
                       api::ExternalImageType::texture_handle(api::TextureTarget::Rect))};
  prepare(resolves);

  EXPECT_EQ(handler_.calls, (std::vector<std::string>{"lock 7 0 2", "lock 7 0 2", "lock 7 1 2"}));
  ASSERT_EQ(resolver_->external_images.size(), 2u);
  EXPECT_EQ(resolver_->external_images.at({api::ExternalImageId{7}, 0}),
            (ExternalTexture{12, gl::TEXTURE_2D, Swizzle::Rgba}));
  // A missing image is bound as texture 0; its uv rect is written as the host gave it.
  EXPECT_EQ(resolver_->external_images.at({api::ExternalImageId{7}, 1}).id, 0u);

  const auto texels = test::read_texture(*device_, *cache_->gpu_cache_texture.texture);
  const std::pair<int, std::array<double, 4>> uv[] = {
      {100, {1, 2, 3, 4}}, {200, {5, 6, 7, 8}}, {300, {9, 9, 9, 9}}};
  for (const auto& [u, rect] : uv) {
    EXPECT_EQ(texel(texels, u, 3), rect) << u;
    EXPECT_EQ(texel(texels, u + 1, 3), (std::array<double, 4>{0, 0, 0, 0})) << u;
  }
  EXPECT_EQ(texel(texels, 0, 0), as_texel(block(1)));
}

TEST(GpuCacheDebugChunks, AllocationsAndReleasesKeepPerRowLists) {
  GpuCacheUploads cache;
  GpuCacheUpdateList list;
  using Cmd = GpuCacheDebugCommand;
  list.debug_commands = {{Cmd::Alloc{{0, 2}, 4}},
                         {Cmd::Alloc{{8, 2}, 2}},
                         {Cmd::Alloc{{0, 0}, 1}},
                         {Cmd::Free{{0, 2}}}};
  cache.queue_update_list(std::move(list));
  ASSERT_EQ(cache.gpu_cache_debug_chunks.size(), 3u);
  EXPECT_EQ(cache.gpu_cache_debug_chunks[0], (std::vector<GpuCacheDebugChunk>{{{0, 0}, 1}}));
  EXPECT_TRUE(cache.gpu_cache_debug_chunks[1].empty());
  EXPECT_EQ(cache.gpu_cache_debug_chunks[2], (std::vector<GpuCacheDebugChunk>{{{8, 2}, 2}}));
  ASSERT_EQ(cache.pending_gpu_cache_updates.size(), 1u);
  EXPECT_TRUE(cache.pending_gpu_cache_updates[0].debug_commands.empty());

  GpuCacheUpdateList clear;
  clear.clear = true;
  cache.queue_update_list(std::move(clear));
  EXPECT_TRUE(cache.pending_gpu_cache_clear);
  EXPECT_TRUE(cache.gpu_cache_debug_chunks.empty());

  GpuCacheUpdateList release;
  release.debug_commands = {{Cmd::Free{{3, 0}}}};
  EXPECT_DEATH(cache.queue_update_list(std::move(release)),
               vx_test::exact("Releasing a GPU-cache chunk the renderer does not hold: "
                              "GpuCacheAddress { u: 3, v: 0 }"));
}

TEST(GpuCacheDeathTest, BadDeferredResolvesAndCopiesAreFatal) {
  test::RecordingFake f = test::make_recording_fake();
  Device device = Device::create(f.recorder, {});
  device.begin_frame();
  TextureResolver resolver = TextureResolver::new_(device);
  std::vector<RendererError> errors;
  GpuCacheProfileCounters counters;
  ScriptedImageHandler handler;
  for (int i = 0; i < 8; ++i) {
    handler.results.push_back(
        {api::TexelRect::new_(0, 0, 1, 1), {api::LockedImageSource::GlTexture{5}}});
  }
  handler.results[3].source = {api::LockedImageSource::RawBytes{}};
  const GpuCachePrepareContext with_handler{resolver, &handler, errors, counters};
  const GpuCachePrepareContext without_handler{resolver, nullptr, errors, counters};

  DeferredResolve not_external;
  const DeferredResolve buffer = external_resolve({0, 0}, 1, 0, api::ExternalImageType::buffer());
  const DeferredResolve texture = external_resolve({0, 0}, 1, 0);
  struct Case {
    std::function<void()> run;
    std::string message;
  };
  const Case cases[] = {
      {[&] {
         update_deferred_resolves(device, {&texture, 1}, 2, without_handler);
       },
       "Found external image, but no handler set!"},
      {[&] {
         update_deferred_resolves(device, {&not_external, 1}, 2, with_handler);
       },
       "BUG: Deferred resolves must be external images!"},
      {[&] {
         update_deferred_resolves(device, {&buffer, 1}, 2, with_handler);
       },
       "not a suitable image type in update_deferred_resolves()"},
      {[&] {
         const DeferredResolve four[] = {texture, texture, texture, texture};
         update_deferred_resolves(device, four, 2, with_handler);
       },
       "Raw external data is not expected for deferred resolves!"},
      {[&] {
         GpuCacheTexture t = GpuCacheTexture::new_(device, false).value();
         t.prepare_for_updates(device, 2, 2);
         t.update(device, update_list(1, 2, {block(1)}, {{0, 2, {0, 0}}}));
       },
       "range end index 2 out of range for slice of length 1"},
      {[&] {
         GpuCacheTexture t = GpuCacheTexture::new_(device, false).value();
         t.prepare_for_updates(device, 2, 2);
         t.update(device, update_list(1, 2, {block(1), block(2)}, {{0, 2, {1023, 0}}}));
       },
       "range end index 1025 out of range for slice of length 1024"},
      {[&] {
         GpuCacheTexture t = GpuCacheTexture::new_(device, false).value();
         t.prepare_for_updates(device, 0, 1);
       },
       "Height is too small for ANGLE"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.run(), vx_test::exact(c.message)) << c.message;
  resolver.deinit(device);
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(GpuCacheOnDriver);

}  // namespace vexil
