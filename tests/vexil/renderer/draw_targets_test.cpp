// The targets of a pass on the driver: an alpha target's clears and clip masks, a colour
// target's scissored clear, and what a texture-cache target with only clears issues.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "tests/vexil/renderer/support/frame_records.h"
#include "tests/vexil/renderer/support/texture_readback.h"

namespace vexil {
namespace {

constexpr int32_t kSize = 64;

class TargetsOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
    renderer_ = test::make_bare_renderer(recorder_);
    renderer_->device.begin_frame();
  }
  void TearDown() override {
    if (renderer_) {
      for (gl::Texture& t : textures_) renderer_->device.delete_texture(std::move(t));
      renderer_->device.end_frame();
      Renderer::deinit(std::move(renderer_));
    }
    GlFlavourTest::TearDown();
  }
  Renderer& r() { return *renderer_; }

  gl::Texture& target_texture(api::ImageFormat format) {
    textures_.push_back(r().device
                            .create_texture(api::TextureTarget::Array, format, kSize, kSize,
                                            TextureFilter::Nearest, RenderTargetInfo{false}, 1)
                            .value());
    return textures_.back();
  }

  // A white RGBA8 texture handed to the renderer as texture-cache texture 3.
  void white_texture_cache_texture() {
    gl::Texture& texture = target_texture(api::ImageFormat::RGBA8);
    r().device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
    r().device.clear_target(ClearColor{1, 1, 1, 1}, std::nullopt, std::nullopt);
    r().texture_resolver->texture_cache_map.emplace(CacheTextureId{3}, std::move(texture));
    textures_.pop_back();
  }

  static RenderTaskId fixed_task(RenderTaskGraph& graph, geom::DeviceIntRect rect) {
    return graph.add(*RenderTask::new_picture(RenderTaskLocation{RenderTaskLocation::Fixed{rect}},
                                              {1, 1}, PictureIndex{0}, {0, 0}, {UvLayout::Rect{}},
                                              SpatialNodeIndex{0}, 1, 0, std::nullopt));
  }

  // A clip-in rectangle mask over `rect`, in device pixels, without rounded corners.
  ClipMaskInstance rect_clip(test::GpuCacheBlocks& blocks, geom::DeviceRect rect) {
    std::vector<GpuBlockData> data(10, GpuBlockData::empty());
    data[0] =
        GpuBlockData::from(std::array<float, 4>{-1000, -1000, rect.size.width, rect.size.height});
    ClipMaskInstance clip;
    clip.clip_data_address = blocks.push(data);
    clip.local_pos = {rect.origin.x, rect.origin.y};
    clip.sub_rect = rect;
    return clip;
  }

  std::shared_ptr<test::RecordingGlTable> recorder_;
  std::unique_ptr<Renderer> renderer_;
  std::deque<gl::Texture> textures_;
};

TEST_P(TargetsOnDriver, AlphaTargetClearsThenMultipliesTheSecondClipsIntoTheFirst) {
  RenderTaskGraph graph(FrameId{1}, {});
  const RenderTaskId whole = fixed_task(graph, {{0, 0}, {kSize, kSize}});
  const RenderTaskId strip = fixed_task(graph, {{48, 0}, {16, kSize}});
  AlphaRenderTarget target(false);
  // The strip is in both lists: the ones come second.
  target.clears_to_zero = {whole, strip};
  target.clears_to_one = {strip};
  test::GpuCacheBlocks blocks;
  target.clip_batcher.first_clips.slow_rectangles = {rect_clip(blocks, {{8, 8}, {16, 16}})};
  target.clip_batcher.later_clips.slow_rectangles = {rect_clip(blocks, {{16, 16}, {16, 16}})};
  test::upload_records(r(), blocks, PrimitiveHeaders{}, {});

  gl::Texture& mask = target_texture(api::ImageFormat::R8);
  RendererStats stats;
  r().draw_alpha_target(target, 0, mask, graph, stats);
  EXPECT_EQ(stats.alpha_target_count, 1u);
  EXPECT_EQ(stats.total_draw_calls, 2u);
  EXPECT_TRUE(r().renderer_errors.empty());

  const auto texels = test::read_texture(r().device, mask);
  auto at = [&](int32_t x, int32_t y) { return texels[static_cast<size_t>(y * kSize + x)][0]; };
  EXPECT_EQ(at(50, 5), 255);   // the strip
  EXPECT_EQ(at(2, 2), 0);      // cleared, outside every clip
  EXPECT_EQ(at(10, 10), 255);  // first clip only
  EXPECT_EQ(at(20, 20), 255);  // both clips
  EXPECT_EQ(at(28, 28), 0);    // second clip over nothing: the product stays 0
}

TEST_P(TargetsOnDriver, ColourLayerClearsOnlyItsUsedRectWhenClearsAreScissored) {
  for (bool scissored : {true, false}) {
    SCOPED_TRACE(scissored);
    r().scissored_clears = scissored;
    gl::Texture& texture = target_texture(api::ImageFormat::RGBA8);
    r().device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
    r().device.clear_target(ClearColor{1, 1, 1, 1}, std::nullopt, std::nullopt);
    ColorRenderTarget target(geom::DeviceIntSize{kSize, kSize});
    target.used_rect = {{0, 0}, {16, 8}};
    RendererStats stats;
    r().draw_color_target(DrawTarget::from_texture(texture, 0, false), target, {0, 0},
                          ClearColor{0, 0, 0, 0}, std::nullopt, RenderTaskGraph(FrameId{1}, {}),
                          target_projection({kSize, kSize}), 1, stats);
    const auto texels = test::read_texture(r().device, texture);
    EXPECT_EQ(texels[0][3], 0);
    EXPECT_EQ(texels[static_cast<size_t>(40 * kSize + 40)][3], scissored ? 255 : 0);
  }
}

TEST_P(TargetsOnDriver, ATextureCacheTargetWithOnlyClearsBindsNoProgram) {
  white_texture_cache_texture();
  TextureCacheRenderTarget target(RenderTargetKind::Color);
  target.clears = {{{4, 4}, {8, 8}}};
  recorder_->clear();
  RendererStats stats;
  size_t clears_since_finish = 0;
  r().draw_texture_cache_target({CacheTextureId{3}, 0}, target, RenderTaskGraph(FrameId{1}, {}),
                                stats, clears_since_finish);
  EXPECT_TRUE(recorder_->calls_of(gl::GlOp::use_program).empty());
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::clear).size(), 1u);
  const auto texels =
      test::read_texture(r().device, r().texture_resolver->texture_cache_map.at(CacheTextureId{3}));
  EXPECT_EQ(texels[static_cast<size_t>(5 * kSize + 5)][3], 0);
  EXPECT_EQ(texels[0][3], 255);
}

TEST_P(TargetsOnDriver, AFramesTextureCacheClearsWaitForTheDriverAfterEachRunOf256) {
  // Two layers of 200 one-texel clears each: the count runs on from the first layer into the
  // second, which waits after its 56th clear and counts 144 on; every rect is cleared.
  white_texture_cache_texture();
  TextureCacheRenderTarget target(RenderTargetKind::Color);
  for (int32_t i = 0; i < 200; ++i) target.clears.push_back({{i % kSize, i / kSize}, {1, 1}});
  recorder_->clear();
  RendererStats stats;
  size_t clears_since_finish = 0;
  for (int layer = 0; layer < 2; ++layer) {
    r().draw_texture_cache_target({CacheTextureId{3}, 0}, target, RenderTaskGraph(FrameId{1}, {}),
                                  stats, clears_since_finish);
  }
  EXPECT_EQ(clears_since_finish, 400u - kClearsBeforeFinish);
  std::vector<gl::GlOp> ops;
  for (const test::GlCall& call : recorder_->calls()) {
    if (call.op == gl::GlOp::clear || call.op == gl::GlOp::finish) ops.push_back(call.op);
  }
  std::vector<gl::GlOp> expected(400, gl::GlOp::clear);
  expected.insert(expected.begin() + kClearsBeforeFinish, gl::GlOp::finish);
  EXPECT_EQ(ops, expected);
  const auto texels =
      test::read_texture(r().device, r().texture_resolver->texture_cache_map.at(CacheTextureId{3}));
  EXPECT_EQ(texels[static_cast<size_t>(199 / kSize * kSize + 199 % kSize)][3], 0);
  EXPECT_EQ(texels[static_cast<size_t>(200 / kSize * kSize + 200 % kSize)][3], 255);
}

VX_INSTANTIATE_GL_FLAVOURS(TargetsOnDriver);

}  // namespace
}  // namespace vexil
