// The texture views' layout, the GPU-cache map and the epoch list, and the overlays as a render
// draws them over a frame.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/shader_bench.h"
#include "tests/vexil/device/support/texels.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "tests/vexil/renderer/support/frame_records.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/device/gl.h"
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

using Pixel = std::array<double, 4>;
using Pixels = std::vector<Pixel>;

// A renderer drawing one document whose frame fills the framebuffer with one opaque colour.
class OverlaysOverAFrame : public test::GlFlavourTest {
 protected:
  static constexpr api::ColorF kScene{0.2f, 0.4f, 0.6f, 1.0f};

  void SetUp() override {
    GlFlavourTest::SetUp();
    renderer_ = test::make_bare_renderer(shared_gl());
    add_scene(kWidth);
  }
  // The frame covers the top-left 64 x 64 pixels; its colour fills the left `scene_width`.
  void add_scene(int32_t scene_width) {
    r().active_documents.clear();
    blocks_ = {};
    Frame frame = test::solid_rect_frame({kWidth, kHeight},
                                         {{0, 0}, {static_cast<float>(scene_width), kHeight}},
                                         blocks_.push({GpuBlockData::from(kScene)}));
    r().active_documents.emplace_back(api::DocumentId::new_(api::IdNamespace{1}, 1),
                                      PublishedDocument{std::move(frame), true});
    r().pending_gpu_cache_updates.push_back(test::gpu_cache_list(blocks_));
  }
  void TearDown() override {
    if (renderer_) Renderer::deinit(std::move(renderer_));
    host().resize(kWidth, kHeight);
    GlFlavourTest::TearDown();
  }
  // A render-target texture of one 128 x 128 layer cleared to `color`.
  gl::Texture make_texture(ClearColor color) {
    Device& device = r().device;
    device.begin_frame();
    gl::Texture texture =
        device
            .create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, 128, 128,
                            TextureFilter::Linear, RenderTargetInfo{false}, 1)
            .value();
    device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
    device.clear_target(color, std::nullopt, std::nullopt);
    texture.last_frame_used = device.frame_id();
    device.end_frame();
    return texture;
  }
  Renderer& r() { return *renderer_; }
  Frame& frame() { return r().active_documents[0].second.frame; }

  // Renders with `flags` and reads the framebuffer back, bottom row first.
  Pixels render(api::DebugFlags flags) {
    r().debug_flags = flags;
    auto result = r().render({kWidth, kHeight});
    EXPECT_TRUE(result.is_ok());
    return test::read_framebuffer(gl(), r().device, kWidth, kHeight);
  }
  // The pixel at (x, y) from the top left.
  static const Pixel& at(const Pixels& pixels, int32_t x, int32_t y) {
    return pixels.at(static_cast<size_t>((kHeight - 1 - y) * kWidth + x));
  }
  // `c` (straight alpha, 0-255) blended once over the scene's `channel`.
  static double over_scene(double c, double alpha, int channel) {
    const float scene[] = {kScene.r, kScene.g, kScene.b};
    return c * alpha / 255.0 + scene[channel] * 255.0 * (1.0 - alpha / 255.0);
  }

  std::unique_ptr<Renderer> renderer_;
  test::GpuCacheBlocks blocks_;
};

// Each overlay changes its own region of the frame and nothing outside it; translucent panels
// show the scene through them as blended once, however many places queue the overlay.
TEST_P(OverlaysOverAFrame, EachOverlayDrawsOnceInItsRegionAndLeavesTheSceneElsewhere) {
  const Pixels plain = render(0);
  ASSERT_EQ(at(plain, 5, 5), (Pixel{51, 102, 153, 255}));

  struct Probe {
    int32_t x, y;  // from the top left
    std::array<double, 3> rgb;
  };
  struct Case {
    const char* name;
    api::DebugFlags flags;
    geom::DeviceIntRect region;  // top-left coordinates; outside it the frame is unchanged
    std::vector<Probe> probes;   // inside it, to within 2 of a hand-blended value
  };
  using namespace api::debug_flags;
  // The epoch panel runs from (20, 20), dark grey (25 → 51 down its 40.9 rows) at alpha 200.
  const double epoch_grey = 25 + 26 * (22.5 - 20) / 40.9;
  // The GPU-cache map's backdrop: (80, 80, 80) at alpha 80, 4 rows of a 64-pixel framebuffer.
  const Case cases[] = {
      {"epochs",
       EPOCHS,
       {{20, 20}, {44, 41}},
       {{22,
         22,
         {over_scene(epoch_grey, 200, 0), over_scene(epoch_grey, 200, 1),
          over_scene(epoch_grey, 200, 2)}}}},
      {"gpu cache",
       GPU_CACHE_DBG,
       {{30, 30}, {34, 4}},
       {{40, 31, {over_scene(80, 80, 0), over_scene(80, 80, 1), over_scene(80, 80, 2)}}}},
      {"debug item",
       0,
       {{7, 7}, {19, 19}},
       {{16, 16, {over_scene(255, 128, 0), over_scene(255, 128, 1), over_scene(255, 128, 2)}},
        {16, 8, {255, 0, 0}}}},
      {"profiler", PROFILER_DBG, {{8, 16}, {56, 48}}, {}},
      // One pooled layer shrinks to a 62-pixel slot one pixel in from the right and bottom: its
      // green tag along the bottom, its blue contents above, cut by the framebuffer's top.
      {"render targets",
       RENDER_TARGET_DBG,
       {{1, 0}, {62, 63}},
       {{61, 48, {0, 255, 0}}, {30, 20, {0, 0, 255}}}},
      // The same slot for a texture of the shared cache, tagged orange.
      {"texture cache",
       TEXTURE_CACHE_DBG,
       {{1, 0}, {62, 63}},
       {{61, 48, {255, 127.5, 0}}, {30, 20, {255, 0, 0}}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r().pipeline_info
        .epochs[{api::PipelineId{1, 0}, api::DocumentId::new_(api::IdNamespace{1}, 1)}] =
        api::Epoch{7};
    if (c.flags == RENDER_TARGET_DBG) {
      r().texture_resolver->render_target_pool.push_back(make_texture({0, 0, 1, 1}));
    }
    if (c.flags == TEXTURE_CACHE_DBG) {
      gl::Texture texture = make_texture({1, 0, 0, 1});
      texture.flags |= gl::Texture::kIsSharedTextureCache;
      r().texture_resolver->texture_cache_map.emplace(CacheTextureId{1}, std::move(texture));
    }
    if (c.flags == 0) {
      frame().debug_items = {DebugShape{DebugShape::Rect{
          api::ColorF{1, 0, 0, 1}, api::ColorF{1, 1, 1, 0.5f}, {{8, 8}, {16, 16}}}}};
    }
    const Pixels shown = render(c.flags);
    frame().debug_items.clear();

    bool changed = false;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const bool differs = at(shown, x, y) != at(plain, x, y);
        if (c.region.contains(geom::DeviceIntPoint{x, y})) {
          changed = changed || differs;
        } else {
          ASSERT_FALSE(differs) << "outside the overlay at " << x << ", " << y;
        }
      }
    }
    EXPECT_TRUE(changed);
    for (const Probe& p : c.probes) {
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(at(shown, p.x, p.y)[channel], p.rgb[channel], 2.0)
            << p.x << ", " << p.y << " channel " << channel;
      }
    }
  }
  // With the flags off again the frame is as before.
  EXPECT_EQ(render(0), plain);
}

// The zoom magnifies the top-left 64 x 64 pixels sixteen times into a square 64 pixels in from the
// right and bottom edges, inside a red outline.
TEST_P(OverlaysOverAFrame, ZoomMagnifiesTheTopLeftCornerSixteenTimes) {
  constexpr int32_t kSide = 1200;
  host().resize(kSide, kSide);
  gl().clear_color(0, 0, 0, 1);
  gl().clear(gl::COLOR_BUFFER_BIT);
  // The scene's colour fills the left half of the corner; the rest stays black.
  add_scene(32);
  r().debug_flags = api::debug_flags::ZOOM_DBG;
  ASSERT_TRUE(r().render({kSide, kSide}).is_ok());
  const Pixels pixels = test::read_framebuffer(gl(), r().device, kSide, kSide);
  const auto px = [&](int32_t x, int32_t y) {
    return pixels.at(static_cast<size_t>((kSide - 1 - y) * kSide + x));
  };
  const Pixel scene{51, 102, 153, 255}, black{0, 0, 0, 255}, red{255, 0, 0, 255};
  // The square spans 112 to 1136 both ways: source column 31 ends at 112 + 512.
  struct Probe {
    int32_t x, y;
    Pixel expected;
  };
  const Probe probes[] = {{113, 113, scene},   {623, 600, scene}, {625, 600, black},
                          {1135, 1135, black}, {16, 16, scene},   {1150, 600, black}};
  for (const Probe& p : probes) EXPECT_EQ(px(p.x, p.y), p.expected) << p.x << ", " << p.y;
  // The outline's lines lie on pixel edges: the driver lights the pixel on either side.
  EXPECT_TRUE(px(110, 600) == red || px(111, 600) == red);
  EXPECT_TRUE(px(600, 1136) == red || px(600, 1137) == red);
}

// The new-frame indicator: a block as wide as its step that moves one step right each render
// (over 15 places), shrunk by 1.6 on a small screen.
TEST_P(OverlaysOverAFrame, TheNewFrameIndicatorStepsOncePerRender) {
  using namespace api::debug_flags;
  // The columns of the top row lit in the block's colour (0, 110, 220): [first, last).
  const auto lit_columns = [&](api::DebugFlags flags) {
    const Pixels shown = render(flags);
    int32_t first = -1, last = -1;
    for (int32_t x = 0; x < kWidth; ++x) {
      const bool lit = at(shown, x, 0)[2] > 200 && at(shown, x, 0)[0] < 20;
      if (lit && first < 0) first = x;
      if (lit) last = x + 1;
    }
    return std::pair{first, last};
  };
  r().new_frame_indicator = 0;
  const auto [a1, b1] = lit_columns(NEW_FRAME_INDICATOR);
  const auto [a2, b2] = lit_columns(NEW_FRAME_INDICATOR);
  ASSERT_GT(a1, 0);
  const int32_t step = b1 - a1;
  ASSERT_GT(step, 4);
  // The first render shows place 1, one step in; the second place 2.
  EXPECT_NEAR(a1, step, 1);
  EXPECT_NEAR(a2, b1, 1);
  EXPECT_NEAR(b2 - a2, step, 1);

  // On a small screen the same place, the overlay shrunk by 1.6.
  r().new_frame_indicator = 0;
  const auto [s1, t1] = lit_columns(NEW_FRAME_INDICATOR | SMALL_SCREEN);
  EXPECT_NEAR(s1, a1 / 1.6, 1.5);
  EXPECT_NEAR(t1 - s1, step / 1.6, 1.5);
}

TEST_P(OverlaysOverAFrame, ProfileRingsKeepTheLastFramesOfTheHistoryLength) {
  for (int i = 0; i < 3; ++i) render(0);
  EXPECT_TRUE(r().cpu_profiles.entries.empty());
  EXPECT_TRUE(r().gpu_profiles.entries.empty());

  r().profile_history_length = 2;
  for (int i = 0; i < 3; ++i) render(0);
  ASSERT_EQ(r().cpu_profiles.entries.size(), 2u);
  ASSERT_EQ(r().gpu_profiles.entries.size(), 2u);
  // The two latest renders, in order; the GPU ring reads back frames no newer than those.
  EXPECT_EQ(r().cpu_profiles.entries[1].frame_id, r().cpu_profiles.entries[0].frame_id + 1);
  EXPECT_GT(r().cpu_profiles.entries[1].draw_calls, 0u);
  EXPECT_LT(r().gpu_profiles.entries[0].frame_id, r().gpu_profiles.entries[1].frame_id);
  EXPECT_LE(r().gpu_profiles.entries[1].frame_id, r().cpu_profiles.entries[1].frame_id);
}

TEST_P(OverlaysOverAFrame, DriverMessagesAreEchoedOnlyWithTheirFlag) {
  ASSERT_TRUE(host().is_debug());
  gl().enable(gl::DEBUG_OUTPUT);
  const auto insert = [&] {
    gl().debug_message_insert_khr(gl::DEBUG_SOURCE_APPLICATION, gl::DEBUG_TYPE_MARKER, 7,
                                  gl::DEBUG_SEVERITY_HIGH, "echoed by the render");
  };
  log::CaptureSink sink(log::Level::Trace);
  insert();
  render(0);
  EXPECT_THAT(sink.messages(kDeviceLogTarget),
              ::testing::Not(::testing::Contains("(marker) echoed by the render")));
  (void)gl().get_debug_messages();
  insert();
  render(api::debug_flags::ECHO_DRIVER_MESSAGES);
  EXPECT_THAT(sink.messages(kDeviceLogTarget),
              ::testing::Contains("(marker) echoed by the render"));
}

// A native compositor that logs the renderer's calls about the debug-overlay surface, and binds
// the host's framebuffer for it.
class OverlaySurfaceLog final : public NativeCompositor {
 public:
  void create_surface(NativeSurfaceId id, int32_t w, int32_t h, bool opaque) override {
    if (id.value == kDebugOverlaySurfaceId)
      calls.push_back(fmt::format("create {}x{}{}", w, h, opaque ? " opaque" : ""));
  }
  void destroy_surface(NativeSurfaceId id) override {
    if (id.value == kDebugOverlaySurfaceId) calls.push_back("destroy");
  }
  void create_tile(NativeTileId id) override {
    if (id.surface_id.value == kDebugOverlaySurfaceId)
      calls.push_back(fmt::format("tile {} {}", id.x, id.y));
  }
  void destroy_tile(NativeTileId) override {}
  NativeSurfaceInfo bind(NativeTileId id, geom::DeviceIntRect dirty) override {
    if (id.surface_id.value == kDebugOverlaySurfaceId)
      calls.push_back(fmt::format("bind {}x{}", dirty.size.width, dirty.size.height));
    return {0, 0, 0};
  }
  void unbind() override {}
  void begin_frame() override {}
  void add_surface(NativeSurfaceId id, geom::DeviceIntPoint, geom::DeviceIntRect) override {
    if (id.value == kDebugOverlaySurfaceId) calls.push_back("add");
  }
  void end_frame() override {}

  std::vector<std::string> calls;
};

TEST_P(OverlaysOverAFrame, ANativeCompositorGetsAnOverlaySurfaceWhileAnOverlayIsShown) {
  auto log = std::make_shared<OverlaySurfaceLog>();
  r().compositor_config = CompositorConfig{CompositorConfig::Native{0, log}};
  using api::debug_flags::EPOCHS;
  const auto render_at = [&](api::DebugFlags flags, geom::DeviceIntSize size) {
    log->calls.clear();
    r().debug_flags = flags;
    EXPECT_TRUE(r().render(size).is_ok());
    return log->calls;
  };
  using Calls = std::vector<std::string>;
  EXPECT_EQ(render_at(0, {kWidth, kHeight}), Calls{});
  EXPECT_EQ(render_at(EPOCHS, {kWidth, kHeight}),
            (Calls{"create 64x64", "tile 0 0", "bind 64x64", "add"}));
  EXPECT_EQ(render_at(EPOCHS, {kWidth, kHeight}), (Calls{"bind 64x64", "add"}));
  // A new size makes a new surface; no overlay, none.
  EXPECT_EQ(render_at(EPOCHS, {32, 48}),
            (Calls{"destroy", "create 32x48", "tile 0 0", "bind 32x48", "add"}));
  EXPECT_EQ(render_at(0, {32, 48}), Calls{"destroy"});
  EXPECT_EQ(render_at(0, {32, 48}), Calls{});
}

VX_INSTANTIATE_GL_FLAVOURS(OverlaysOverAFrame);

}  // namespace
}  // namespace vexil
