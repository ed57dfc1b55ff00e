// The targets of a pass on the driver: an alpha target's clears and clip masks, a colour
// target's scissored clear, and the clears of texture-cache and alpha targets, one by one or
// batched.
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

// Draws hand-built targets through the renderer's own target functions on a live driver, then
// reads the texture back and compares its texels with values worked out in the test. A recording
// GL table sits in front of the driver, so some tests also check which GL calls were made and how
// many draws were counted. Textures belong to the fixture's list, or to the renderer's
// texture-cache map while a texture-cache test runs. Targets are painted with a known value first
// wherever a test must tell an untouched texel from a cleared one, and the recorder is emptied
// after that painting.
constexpr int32_t kSize = 64;

class TargetsOnDriver : public test::GlFlavourTest {
 protected:
  // The recorder wraps the shared driver table, so calls are logged and still take effect. The
  // frame opened here stays open for the whole test and is closed in TearDown.
  void SetUp() override {
    GlFlavourTest::SetUp();
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
    renderer_ = test::make_bare_renderer(recorder_);
    renderer_->device.begin_frame();
  }
  void TearDown() override {
    // Textures are deleted while the device's frame is still open, and before deinit takes the
    // renderer that owns the device. The guard covers a SetUp that ended before the renderer was
    // made.
    if (renderer_) {
      for (gl::Texture& t : textures_) renderer_->device.delete_texture(std::move(t));
      renderer_->device.end_frame();
      Renderer::deinit(std::move(renderer_));
    }
    GlFlavourTest::TearDown();
  }
  Renderer& r() { return *renderer_; }

  // Creates a single-layer array texture of kSize a side and keeps it in textures_, so the caller
  // gets a reference and must not delete it.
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
    // The map owns the texture from here on. The moved-from entry is dropped at once, or TearDown
    // would hand it to delete_texture as well.
    r().texture_resolver->texture_cache_map.emplace(CacheTextureId{3}, std::move(texture));
    textures_.pop_back();
  }

  // The clear lists hold task ids, not rects, so each rect needs a task in the graph. The fixed
  // location gives the task exactly `rect`; the other picture arguments are filler.
  static RenderTaskId fixed_task(RenderTaskGraph& graph, geom::DeviceIntRect rect) {
    return graph.add(*RenderTask::new_picture(RenderTaskLocation{RenderTaskLocation::Fixed{rect}},
                                              {1, 1}, PictureIndex{0}, {0, 0}, {UvLayout::Rect{}},
                                              SpatialNodeIndex{0}, 1, 0, std::nullopt));
  }

  // A clip-in rectangle mask over `rect`, in device pixels, without rounded corners.
  ClipMaskInstance rect_clip(test::GpuCacheBlocks& blocks, geom::DeviceRect rect) {
    std::vector<GpuBlockData> data(10, GpuBlockData::empty());
    // The block's first two values lie far off the target, while local_pos below carries the real
    // origin. A mask placed by the block would leave texels such as (10, 10) uncovered, where the
    // test expects 255.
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
  // A deque, because target_texture returns references into it and push_back leaves those valid; a
  // growing vector would move its elements.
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
  // Upload comes after both rect_clip calls, since each pushes the data its clip's address refers
  // to.
  test::upload_records(r(), blocks, PrimitiveHeaders{}, {});

  gl::Texture& mask = target_texture(api::ImageFormat::R8);
  RendererStats stats;
  r().draw_alpha_target(target, 0, mask, graph, stats);
  EXPECT_EQ(stats.alpha_target_count, 1u);
  // One draw for each clip list; the clears add nothing to the count.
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
    // The texture starts white, so texel (40, 40), outside the 16 by 8 used rect, shows which path
    // ran: it stays 255 under a scissored clear and drops to 0 under a full one.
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
  // Forgets the clear that painted the texture white, so the single clear counted below is the
  // target's own.
  recorder_->clear();
  RendererStats stats;
  r().draw_texture_cache_target({CacheTextureId{3}, 0}, target, RenderTaskGraph(FrameId{1}, {}),
                                stats);
  EXPECT_TRUE(recorder_->calls_of(gl::GlOp::use_program).empty());
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::clear).size(), 1u);
  const auto texels =
      test::read_texture(r().device, r().texture_resolver->texture_cache_map.at(CacheTextureId{3}));
  EXPECT_EQ(texels[static_cast<size_t>(5 * kSize + 5)][3], 0);
  EXPECT_EQ(texels[0][3], 255);
}

// `count` rects of 1 to 5 texels a side spread over the target, overlapping here and there,
// each with a corner on the target's edge now and then; then one rect without area.
std::vector<geom::DeviceIntRect> scattered_rects(int32_t count) {
  std::vector<geom::DeviceIntRect> rects;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t w = 1 + i % 5;
    const int32_t h = 1 + (i * 3) % 4;
    // The modulus keeps each rect inside the target: for i = 7 the size is 3 by 2 and the origin
    // (91 % 62, 206 % 63) = (29, 17). An x of kSize - w touches the right edge.
    rects.push_back({{(i * 13) % (kSize - w + 1), (i * 29 + 3) % (kSize - h + 1)}, {w, h}});
  }
  rects.push_back({{30, 30}, {0, 4}});
  return rects;
}

// Half-open on both axes, so a rect of zero width or height contains no texel.
bool contains(const geom::DeviceIntRect& rect, int32_t x, int32_t y) {
  return x >= rect.origin.x && x < rect.origin.x + rect.size.width && y >= rect.origin.y &&
         y < rect.origin.y + rect.size.height;
}

TEST_P(TargetsOnDriver, TextureCacheClearsZeroExactlyTheirRectsInOneDrawWhenThereAreMany) {
  for (int32_t count : {1, 2, 3, 60}) {
    SCOPED_TRACE(count);
    white_texture_cache_texture();
    TextureCacheRenderTarget target(RenderTargetKind::Color);
    target.clears = scattered_rects(count);
    recorder_->clear();
    RendererStats stats;
    r().draw_texture_cache_target({CacheTextureId{3}, 0}, target, RenderTaskGraph(FrameId{1}, {}),
                                  stats);
    EXPECT_TRUE(r().renderer_errors.empty());
    // Only the long list pins the method: 61 rects must go out as one draw without a GL clear.
    // Shorter lists are judged by their texels alone.
    if (count == 60) {
      EXPECT_TRUE(recorder_->calls_of(gl::GlOp::clear).empty());
      EXPECT_EQ(stats.total_draw_calls, 1u);
    }
    gl::Texture texture = std::move(r().texture_resolver->texture_cache_map.at(CacheTextureId{3}));
    // emplace does not replace an existing entry, so the key must go before the next round adds
    // its fresh white texture.
    r().texture_resolver->texture_cache_map.erase(CacheTextureId{3});
    const auto texels = test::read_texture(r().device, texture);
    textures_.push_back(std::move(texture));
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        bool cleared = false;
        for (const geom::DeviceIntRect& rect : target.clears) cleared |= contains(rect, x, y);
        const double want = cleared ? 0 : 255;
        const auto& texel = texels[static_cast<size_t>(y * kSize + x)];
        ASSERT_EQ(texel, (std::array<double, 4>{want, want, want, want})) << x << ", " << y;
      }
    }
  }
}

TEST_P(TargetsOnDriver, AlphaTargetClearsEachTaskToItsValueWithTheOnesLast) {
  for (int32_t count : {1, 2, 3, 60}) {
    SCOPED_TRACE(count);
    RenderTaskGraph graph(FrameId{1}, {});
    AlphaRenderTarget target(false);
    // Every second rect to zero, every third to one: each sixth is in both lists and ends one,
    // and a one drawn over an earlier zero rect wins wherever they overlap.
    const std::vector<geom::DeviceIntRect> rects = scattered_rects(count);
    for (size_t i = 0; i < rects.size(); ++i) {
      const RenderTaskId id = fixed_task(graph, rects[i]);
      if (i % 2 == 0) target.clears_to_zero.push_back(id);
      if (i % 3 == 0) target.clears_to_one.push_back(id);
    }
    // A few rects are ones only, so that the lists' lengths differ.
    for (size_t i = 0; i < rects.size(); i += 5) {
      // With count 60 this adds rects 5, 25, 35 and 55, giving 31 zeros and 25 ones. With the
      // small counts it adds nothing.
      if (i % 2 != 0 && i % 3 != 0) target.clears_to_one.push_back(fixed_task(graph, rects[i]));
    }
    gl::Texture& mask = target_texture(api::ImageFormat::R8);
    r().device.bind_draw_target(DrawTarget::from_texture(mask, 0, false));
    r().device.clear_target(ClearColor{0.5f, 0.5f, 0.5f, 0.5f}, std::nullopt, std::nullopt);
    // Half of 255 is 127.5, which may be stored as 127 or 128, so the expected value is read back.
    // The two asserts keep it distinct from both clear values.
    const double untouched = test::read_texture(r().device, mask)[0][0];
    ASSERT_GT(untouched, 0);
    ASSERT_LT(untouched, 255);
    recorder_->clear();
    RendererStats stats;
    r().draw_alpha_target(target, 0, mask, graph, stats);
    EXPECT_TRUE(r().renderer_errors.empty());
    if (count == 60) {
      EXPECT_TRUE(recorder_->calls_of(gl::GlOp::clear).empty());
      // One draw for the zeros and one for the ones.
      EXPECT_EQ(stats.total_draw_calls, 2u);
    }
    const auto texels = test::read_texture(r().device, mask);
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        // Ones are applied after all zeros, whatever the order of the tasks, so a texel under both
        // must read 255.
        double want = untouched;
        for (RenderTaskId id : target.clears_to_zero) {
          if (contains(graph[id].location.target_rect().first, x, y)) want = 0;
        }
        for (RenderTaskId id : target.clears_to_one) {
          if (contains(graph[id].location.target_rect().first, x, y)) want = 255;
        }
        ASSERT_EQ(texels[static_cast<size_t>(y * kSize + x)][0], want) << x << ", " << y;
      }
    }
  }
}

// TEST_P only defines the tests; they run for the parameters instantiated here.
VX_INSTANTIATE_GL_FLAVOURS(TargetsOnDriver);

}  // namespace
}  // namespace vexil
