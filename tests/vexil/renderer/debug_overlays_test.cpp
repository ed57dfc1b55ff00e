// The texture views' layout, the GPU-cache map and the epoch list.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/renderer/debug_overlays.h"

namespace vexil {
namespace {

using api::ImageFormat;

TEST(DebugBlitLayout, ThreeLayersOnA1000WideFramebufferShrinkToFit) {
  // Given largest first: the layout sorts by one layer's bytes, smallest first.
  const std::vector<DebugBlitTexture> textures = {{{256, 256}, 1, ImageFormat::RGBA8},
                                                  {{64, 32}, 1, ImageFormat::R8},
                                                  {{128, 128}, 1, ImageFormat::RGBA8}};
  const std::vector<DebugBlitSlot> slots =
      debug_blit_layout(textures, geom::DeviceIntSize{1000, 800}, 0, false);
  ASSERT_EQ(slots.size(), 3u);
  // factor = 1000 / 1584: slots of 323 pixels, 10 apart, from the right edge.
  const size_t expected_order[] = {1, 2, 0};
  const int32_t expected_x[] = {667, 334, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].texture, expected_order[i]);
    EXPECT_EQ(slots[i].tag, (geom::DeviceIntRect{{expected_x[i], 10}, {323, 16}}));
    // Bottom-left surface: the blit flips the layer into place above the tag.
    EXPECT_EQ(slots[i].destination, (geom::DeviceIntRect{{expected_x[i], 26 + 323}, {323, -323}}));
    EXPECT_EQ(slots[i].caption_origin, (geom::DevicePoint{expected_x[i] + 1.0f, 789.0f}));
    EXPECT_EQ(slots[i].caption_bounds,
              (geom::DeviceRect{{static_cast<float>(expected_x[i]), 774.0f}, {323.0f, 16.0f}}));
  }
  EXPECT_EQ(slots[0].caption, "64x32");
  EXPECT_EQ(slots[2].caption, "256x256");
}

TEST(DebugBlitLayout, EveryLayerGetsASlotAndTheCacheRowSitsAboveTheTargets) {
  const std::vector<DebugBlitTexture> textures = {{{512, 512}, 2, ImageFormat::BGRA8}};
  const std::vector<DebugBlitSlot> targets =
      debug_blit_layout(textures, geom::DeviceIntSize{3000, 2000}, 0, true);
  const std::vector<DebugBlitSlot> cache = debug_blit_layout(
      textures, geom::DeviceIntSize{3000, 2000}, kTextureCacheViewBottomAboveTargets, true);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].layer, 1);
  // Wide enough: full 512-pixel slots 16 apart; a top-left surface needs no flip.
  EXPECT_EQ(targets[0].destination, (geom::DeviceIntRect{{3000 - 528, 32}, {512, 512}}));
  EXPECT_EQ(targets[1].destination, (geom::DeviceIntRect{{3000 - 2 * 528, 32}, {512, 512}}));
  EXPECT_EQ(cache[0].tag.origin.y - targets[0].tag.origin.y, 544);
}

TEST(DebugBlitLayoutDeathTest, ATextureWithASizeButNoLayersIsFatal) {
  const std::vector<DebugBlitTexture> textures = {{{4, 4}, 0, ImageFormat::RGBA8}};
  EXPECT_DEATH(
      debug_blit_layout(textures, geom::DeviceIntSize{100, 100}, 0, false),
      vx_test::exact(
          "assertion failed: self.layer_count > 0 || self.size.width + self.size.height == 0"));
}

TEST(EpochDebugText, NamesThePipelineDocumentAndEpoch) {
  EXPECT_EQ(epoch_debug_text(
                {api::PipelineId{1, 2}, api::DocumentId{api::IdNamespace{3}, 4}, api::Epoch{5}}),
            "(PipelineId(1, 2), DocumentId { namespace_id: IdNamespace(3), id: 4 }): Epoch(5)");
}

class DebugOverlaysOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    device_.emplace(Device::create(shared_gl(), DeviceOptions{}));
    device_->begin_frame();
    Result<DebugRenderer, ShaderError> created = DebugRenderer::new_(*device_);
    ASSERT_TRUE(created.is_ok());
    renderer_.emplace(std::move(created).value());
  }
  void TearDown() override {
    if (renderer_) renderer_->deinit(*device_);
    device_->end_frame();
    device_.reset();
    GlFlavourTest::TearDown();
  }

  std::optional<Device> device_;
  std::optional<DebugRenderer> renderer_;
};

TEST_P(DebugOverlaysOnDriver, EpochListWithoutEntriesIsOnlyItsPanel) {
  draw_epoch_debug(*renderer_, {});
  EXPECT_TRUE(renderer_->font_vertices().empty());
  ASSERT_EQ(renderer_->quad_vertices().size(), 4u);
  EXPECT_EQ(renderer_->quad_vertices()[0].x, 20.0f);
  EXPECT_EQ(renderer_->quad_vertices()[0].y, 20.0f);
  EXPECT_EQ(renderer_->quad_vertices()[3].x, 40.0f);
  EXPECT_EQ(renderer_->quad_vertices()[3].y, 40.0f);
}

TEST_P(DebugOverlaysOnDriver, EpochListPanelCoversTheWidestLine) {
  const RenderedEpoch epochs[] = {
      {api::PipelineId{1, 2}, api::DocumentId{api::IdNamespace{3}, 4}, api::Epoch{5}},
      {api::PipelineId{10, 20}, api::DocumentId{api::IdNamespace{30}, 40}, api::Epoch{500}}};
  draw_epoch_debug(*renderer_, epochs);
  float right = 0;
  for (const DebugFontVertex& v : renderer_->font_vertices()) right = std::max(right, v.x);
  const DebugColorVertex& far = renderer_->quad_vertices()[3];
  // The text starts near x 30; the panel ends 10 past the widest line's right edge.
  EXPECT_NEAR(far.x, right + 10.0f, 1.0f);
  EXPECT_FLOAT_EQ(far.y, 30.0f + 2 * 20.9f + 10.0f);
}

TEST_P(DebugOverlaysOnDriver, GpuCacheMapDrawsOnePixelPerBlockOfTheShownRows) {
  // Without a texture the backdrop has no height and no chunk is drawn.
  const std::vector<std::vector<GpuCacheDebugChunk>> rows = {
      {{GpuCacheAddress{4, 0}, 10}}, {{GpuCacheAddress{0, 1}, 3}, {GpuCacheAddress{9, 1}, 2}}};
  draw_gpu_cache_debug(*renderer_, 800, std::nullopt, rows);
  ASSERT_EQ(renderer_->quad_vertices().size(), 4u);
  EXPECT_EQ(renderer_->quad_vertices()[3].y, 30.0f);
  renderer_->render(*device_, std::nullopt, 1.0f, false);

  // A texture of one row shows the first row only; a framebuffer under 60 pixels shows none.
  draw_gpu_cache_debug(*renderer_, 800, 1, rows);
  const std::vector<DebugColorVertex>& v = renderer_->quad_vertices();
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ((std::array<float, 4>{v[4].x, v[4].y, v[7].x, v[7].y}),
            (std::array<float, 4>{34.0f, 30.0f, 44.0f, 31.0f}));
  renderer_->render(*device_, std::nullopt, 1.0f, false);
  draw_gpu_cache_debug(*renderer_, 40, 8, rows);
  EXPECT_EQ(renderer_->quad_vertices().size(), 4u);
}

VX_INSTANTIATE_GL_FLAVOURS(DebugOverlaysOnDriver);

}  // namespace
}  // namespace vexil
