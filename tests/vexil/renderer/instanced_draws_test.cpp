// Instanced draws, blits into the framebuffer and the scaled copies, on the driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/vexil/device/support/texels.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "vexil/src/device/texture.h"

namespace vexil {
namespace {

using test::RecordingGlTable;

// Runs the renderer's instanced drawing, framebuffer blits and scaled copies against a real GL
// driver, and checks both the calls made and the pixels left behind. The renderer issues its GL
// calls through a recorder wrapped around the shared driver table, so a test can count the calls
// by kind and still read back real texels. The device frame is opened in set-up and closed in
// tear-down, so each test body runs inside one frame. Source textures go into the resolver's cache
// map, where blit and scaling requests find them by id.
class InstancedDraws : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the recorder wraps the table that shared_gl() returns.
    GlFlavourTest::SetUp();
    recorder_ = std::make_shared<RecordingGlTable>(shared_gl());
    renderer_ = test::make_bare_renderer(recorder_);
    renderer_->device.begin_frame();
  }
  void TearDown() override {
    // renderer_ is still null when set-up ended before creating it; the base tear-down runs either
    // way. Otherwise the textures go while the device frame is still open, and only then is the
    // frame ended and the renderer taken apart.
    if (renderer_) {
      for (gl::Texture& t : textures_) renderer_->device.delete_texture(std::move(t));
      renderer_->texture_resolver->texture_cache_map.clear();
      renderer_->device.end_frame();
      Renderer::deinit(std::move(renderer_));
    }
    GlFlavourTest::TearDown();
  }

  Renderer& r() { return *renderer_; }
  size_t count(gl::GlOp op) const { return recorder_->calls_of(op).size(); }

  // A one-layer RGBA8 render target filled with `color`, known to the resolver as cache
  // texture `id`.
  void add_cache_texture(uint32_t id, geom::DeviceIntSize size, ClearColor color) {
    gl::Texture texture =
        r().device
            .create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, size.width,
                            size.height, TextureFilter::Nearest, RenderTargetInfo{false}, 1)
            .value();
    // clear_target acts on the bound draw target, so the texture is bound before it is moved into
    // the map. It stays bound afterwards, which is why the blit tests bind their own target after
    // calling this.
    r().device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
    r().device.clear_target(color, std::nullopt, std::nullopt);
    r().texture_resolver->texture_cache_map.emplace(CacheTextureId{id}, std::move(texture));
  }

  std::shared_ptr<RecordingGlTable> recorder_;
  std::unique_ptr<Renderer> renderer_;
  std::vector<gl::Texture> textures_;
};

// The same three instances go through draw_instanced_batch twice. With batching they are uploaded
// together and drawn by one instanced call; with DISABLE_BATCHING each has its own upload and its
// own plain draw_elements call.
TEST_P(InstancedDraws, OneDrawCallPerBatchUnlessBatchingIsDisabled) {
  struct Case {
    api::DebugFlags flags;
    uint64_t draw_calls;
    size_t instanced_draws;
    std::string buffer_fill;  // glBufferData of the instance buffer
  };
  // The second number of a fill is its size in bytes: 24 for three instances of 8 bytes at once, 8
  // for one at a time.
  const Case cases[] = {
      {0, 1, 1, "34962, 24, data, 35040"},
      {api::debug_flags::DISABLE_BATCHING, 3, 0, "34962, 8, data, 35040"},
  };
  // Zeroed instances are enough, as this test looks at calls and counters and not at pixels.
  const BlurInstance blurs[3] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    r().debug_flags = c.flags;
    // The counters live in the renderer and would carry the first case's draws into the second.
    r().profile_counters = RendererProfileCounters();
    // draw_instanced_batch is given no program, so one has to be bound beforehand.
    ASSERT_TRUE(r().shaders->cs_blur_color_target.bind(r().device, target_projection({64, 64}),
                                                       r().renderer_errors));
    // Clearing after the bind leaves just the calls of the batch itself in the record.
    recorder_->clear();
    RendererStats stats;
    r().draw_instanced_batch(std::span<const BlurInstance>(blurs), VertexArrayKind::Blur,
                             BatchTextures::no_texture(), stats);
    EXPECT_EQ(stats.total_draw_calls, c.draw_calls);
    EXPECT_EQ(r().profile_counters.draw_calls.window.current_value, c.draw_calls);
    // Three instances of six vertices make 18, however many draw calls they are split into.
    EXPECT_EQ(r().profile_counters.vertices.window.current_value, 18u);
    const std::vector<test::GlCall> fills = recorder_->calls_of(gl::GlOp::buffer_data);
    ASSERT_EQ(fills.size(), c.draw_calls);
    for (const test::GlCall& fill : fills) EXPECT_EQ(fill.args, c.buffer_fill);
    const std::vector<test::GlCall> instanced =
        recorder_->calls_of(gl::GlOp::draw_elements_instanced);
    ASSERT_EQ(instanced.size(), c.instanced_draws);
    if (c.instanced_draws) {
      // The 6 is the index count of one instance and the final 3 is the number of instances.
      EXPECT_EQ(instanced[0].args, "4, 6, 5123, 0, 3");
    }
    // Plain draws make up the remainder: 1 - 1 = 0 with batching, 3 - 0 = 3 without.
    EXPECT_EQ(count(gl::GlOp::draw_elements), c.draw_calls - c.instanced_draws);
  }
  EXPECT_TRUE(r().renderer_errors.empty());
}

// The source is one solid green, so this checks where the copy lands and not which way up its
// content is.
TEST_P(InstancedDraws, BlitIntoABottomLeftFramebufferLandsMirrored) {
  add_cache_texture(1, {16, 16}, {0, 1, 0, 1});
  const DrawTarget framebuffer{
      DrawTarget::Default{{{0, 0}, {kWidth, kHeight}}, {kWidth, kHeight}, false}};
  r().device.bind_draw_target(framebuffer);
  const BlitRequest blit{BlitRequest::Texture{TextureSource{TextureSource::TextureCache{
                                                  CacheTextureId{1}, Swizzle::Rgba}},
                                              0,
                                              {{0, 0}, {16, 8}}},
                         {{12, 20}, {16, 8}}};
  // The content origin (2, 0) moves the copy left by two pixels.
  r().handle_blits({&blit, 1}, RenderTaskGraph(FrameId{1}, {}), framebuffer, {2, 0});

  // The blit reads from the cache texture, while the pixels wanted here are the framebuffer's.
  r().device.reset_read_target();
  const auto pixels = test::read_texels(gl(), kWidth, kHeight, api::ImageFormat::RGBA8);
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      // Rows 20 to 28 from the top are rows 36 to 44 from the bottom.
      const bool inside = x >= 10 && x < 26 && y >= 36 && y < 44;
      // Channel 1 is green. ASSERT stops at the first wrong pixel instead of reporting thousands.
      ASSERT_EQ(pixels[static_cast<size_t>(y * kWidth + x)][1], inside ? 255.0 : 0.0)
          << x << ", " << y;
    }
  }
}

TEST_P(InstancedDraws, BlitFromABgraSourceLogsOncePerJobAndStillCopies) {
  add_cache_texture(1, {8, 8}, {0, 0, 1, 1});
  gl::Texture target = r().device
                           .create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, 8, 8,
                                           TextureFilter::Nearest, RenderTargetInfo{false}, 1)
                           .value();
  const DrawTarget draw_target = DrawTarget::from_texture(target, 0, false);
  r().device.bind_draw_target(draw_target);
  r().device.clear_target(ClearColor{0, 0, 0, 0}, std::nullopt, std::nullopt);
  // Both jobs share this source, so two log lines show that the message belongs to the job and not
  // to the texture.
  const TextureSource bgra{TextureSource::TextureCache{CacheTextureId{1}, Swizzle::Bgra}};
  const BlitRequest blits[] = {{BlitRequest::Texture{bgra, 0, {{0, 0}, {4, 4}}}, {{0, 0}, {4, 4}}},
                               {BlitRequest::Texture{bgra, 0, {{0, 0}, {4, 4}}}, {{4, 4}, {4, 4}}}};
  log::CaptureSink sink(log::Level::Error);
  r().handle_blits(blits, RenderTaskGraph(FrameId{1}, {}), draw_target, {0, 0});
  EXPECT_EQ(sink.messages(kRendererLogTarget),
            (std::vector<std::string>(2, "Swizzle Bgra can't be handled by a blit")));
  r().device.bind_read_target(ReadTarget::from_texture(target, 0));
  const auto pixels = test::read_texels(gl(), 8, 8, api::ImageFormat::RGBA8);
  // Blue stays in channel 2, so the copy is made without swapping red and blue. Index 0 lies in
  // the first job's square and 7 * 8 + 7 = 63, the texel (7, 7), in the second's; index 7, the
  // texel (7, 0), is in neither and keeps the cleared 0.
  EXPECT_EQ(pixels[0][2], 255.0);
  EXPECT_EQ(pixels[7 * 8 + 7][2], 255.0);
  EXPECT_EQ(pixels[7][2], 0.0);
  // Handed over last, since the reads above still need the texture; tear-down deletes it. The
  // checks before this are EXPECTs, so a failed one does not skip the hand-over.
  textures_.push_back(std::move(target));
}

TEST_P(InstancedDraws, ScalingsDrawOncePerSourceTexture) {
  add_cache_texture(1, {8, 8}, {1, 0, 0, 1});
  add_cache_texture(2, {8, 8}, {0, 0, 1, 1});
  ScalingInstances scalings;
  // Two instances under each of two sources: grouping by source gives 2 draw calls, where one per
  // instance would give 4.
  for (uint32_t id : {1u, 2u}) {
    scalings[TextureSource{TextureSource::TextureCache{CacheTextureId{id}, Swizzle::Rgba}}] = {
        ScalingInstance{}, ScalingInstance{}};
  }
  RendererStats stats;
  recorder_->clear();
  r().handle_scaling(scalings, target_projection({64, 64}), stats);
  EXPECT_EQ(stats.total_draw_calls, 2u);
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::draw_elements_instanced).size(), 2u);
  EXPECT_TRUE(r().renderer_errors.empty());

  // Nothing to scale: no timer, no program.
  recorder_->clear();
  // The record must be wholly empty, so even a state change or a program bind made before noticing
  // the empty input would fail here.
  r().handle_scaling({}, target_projection({64, 64}), stats);
  EXPECT_TRUE(recorder_->calls().empty());
}

VX_INSTANTIATE_GL_FLAVOURS(InstancedDraws);

}  // namespace
}  // namespace vexil
