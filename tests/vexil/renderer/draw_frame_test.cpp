// Drawing hand-built frames on the driver: the framebuffer pass, an off-screen pass read by the
// next one, the textures of the render-target pool, and frames that draw nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/vexil/device/support/texels.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "tests/vexil/renderer/support/frame_records.h"

namespace vexil {
namespace {

using Pixel = std::array<double, 4>;

// Texels read back on a 0 to 255 scale. Channels of exactly 0 or 1 convert without rounding, so
// the tests can compare these with plain equality.
constexpr Pixel kRed = {255, 0, 0, 255};
constexpr Pixel kWhite = {255, 255, 255, 255};

TEST(TargetTextureSize, BoundsOfTheUsedRectsRoundedUpTo256) {
  ColorRenderTargetList list;
  for (geom::DeviceIntRect used :
       {geom::DeviceIntRect{{0, 0}, {300, 200}}, geom::DeviceIntRect{{0, 0}, {1000, 10}},
        geom::DeviceIntRect{}}) {
    // The 2048 x 2048 given to each target must not show in the result: only the used rects count.
    list.targets.emplace_back(geom::DeviceIntSize{2048, 2048});
    list.targets.back().used_rect = used;
  }
  // The union of the rects is 1000 x 200, which rounds up to 1024 x 256. The empty third rect adds
  // nothing.
  EXPECT_EQ(target_texture_size(list), (geom::DeviceIntSize{1024, 256}));

  // The bounds start at the first non-empty rect, not at the origin.
  AlphaRenderTargetList alpha;
  alpha.targets.emplace_back(false);
  alpha.targets.back().used_rect = {{300, 300}, {10, 10}};
  // The bounds are 10 x 10, so one step of 256 is enough. Measured from the origin they would
  // reach 310 and round up to 512.
  EXPECT_EQ(target_texture_size(alpha), (geom::DeviceIntSize{256, 256}));
}

// A batch of one instance that samples no texture and does not blend, so it can go in a
// container's opaque list.
DrawBatch solid_batch(PrimitiveInstanceData instance) {
  return DrawBatch{BatchKey{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                            BlendMode{BlendMode::None{}}},
                   {instance},
                   BatchFeatures{}};
}

// Calls draw_frame directly instead of a whole render, so the fixture itself opens and closes the
// device frame around each test. Tests fill the Frame by hand and must upload blocks_ before they
// draw.
class DrawFrameOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    // The renderer is built on the recorder, which lets a test check which GL calls a draw made,
    // or that it made none.
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
    renderer_ = test::make_bare_renderer(recorder_);
    frame_id_ = renderer_->device.begin_frame();
  }
  void TearDown() override {
    if (renderer_) {
      // Runs while the device frame is still open, since the resolver works through the device.
      // The renderer is given up only after both have ended their frame.
      renderer_->texture_resolver->end_frame(renderer_->device, frame_id_);
      renderer_->device.end_frame();
      Renderer::deinit(std::move(renderer_));
    }
    GlFlavourTest::TearDown();
  }
  Renderer& r() { return *renderer_; }

  // A red square of the solid brush, drawn into picture task `task` at (x, y) of its target.
  PrimitiveInstanceData red_square(Frame& frame, float x, float y, float side, uint16_t task) {
    // The colour reaches the GPU only with upload_gpu_cache, so each square has to be made before
    // that call.
    const GpuCacheAddress address = blocks_.push({GpuBlockData::from(api::ColorF{1, 0, 0, 1})});
    // The second rect spans -1000 to 2000 both ways, far past the target, so it cuts nothing off.
    // Transform 0 is the first entry of the frame's palette, which the tests set to the identity.
    const PrimitiveHeaderIndex index = frame.prim_headers.push(
        {{{x, y}, {side, side}}, {{-1000, -1000}, {3000, 3000}}, address, TransformId{0}}, 1,
        {65535, 0, 0, 0});
    return BrushInstance{.prim_header_address = index,
                         .picture_task_address = RenderTaskAddress{task}}
        .to_instance();
  }

  static RenderTaskId add_picture_task(Frame& frame, RenderTaskLocation location,
                                       geom::DeviceRect rect) {
    const RenderTaskId id = frame.render_tasks.add(
        *RenderTask::new_picture(std::move(location), {1, 1}, PictureIndex{0}, {0, 0},
                                 {UvLayout::Rect{}}, SpatialNodeIndex{0}, 1, 0, std::nullopt));
    // Task data is found by index, so it must grow in step with the tasks: the first task added is
    // the `task` 0 that red_square is given.
    frame.render_tasks.task_data.push_back(test::picture_task_data(rect));
    return id;
  }

  std::vector<Pixel> framebuffer() {
    // A draw may leave an off-screen target bound for reading; without the reset the texels could
    // come from there.
    r().device.reset_read_target();
    return test::read_texels(gl(), kWidth, kHeight, api::ImageFormat::RGBA8);
  }
  // Pixel (x, y) counted from the top of the framebuffer.
  static Pixel at_top_down(const std::vector<Pixel>& pixels, int32_t x, int32_t y) {
    // GL returns the bottom row first. With 64 rows, y = 4 from the top is row 59 of the
    // read-back.
    return pixels[static_cast<size_t>((kHeight - 1 - y) * kWidth + x)];
  }

  std::shared_ptr<test::RecordingGlTable> recorder_;
  std::unique_ptr<Renderer> renderer_;
  uint64_t frame_id_ = 0;
  test::GpuCacheBlocks blocks_;
};

TEST_P(DrawFrameOnDriver, TheFramebufferPassClearsAndDrawsItsTargetTopDown) {
  Frame frame;
  frame.device_rect = {{0, 0}, {kWidth, kHeight}};
  add_picture_task(frame, RenderTaskLocation{RenderTaskLocation::Fixed{frame.device_rect}},
                   {{0, 0}, {kWidth, kHeight}});
  frame.transform_palette = {test::identity_transform()};
  RenderPass::MainFramebuffer main;
  main.main_target.alpha_batch_containers.emplace_back();
  main.main_target.alpha_batch_containers[0].opaque_batches = {
      solid_batch(red_square(frame, 8, 4, 16, 0))};
  frame.passes.push_back(RenderPass{main, {}, {}});
  test::upload_gpu_cache(r(), blocks_);
  // White differs from the red square in green and blue, so a pixel the square misses cannot pass
  // for one it covers.
  r().clear_color = api::ColorF{1, 1, 1, 1};

  RendererStats stats;
  r().draw_frame(frame, geom::DeviceIntSize{kWidth, kHeight}, frame_id_, stats, true);
  EXPECT_TRUE(frame.has_been_rendered);
  EXPECT_EQ(stats.color_target_count, 1u);
  // One batch with one instance makes one draw call; the clear is not counted.
  EXPECT_EQ(stats.total_draw_calls, 1u);
  EXPECT_TRUE(r().renderer_errors.empty());
  const std::vector<Pixel> pixels = framebuffer();
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      // The square at (8, 4) with side 16 covers columns 8 to 23 and rows 4 to 19. A vertically
      // flipped result would put it on rows 44 to 59 and fail.
      const bool inside = x >= 8 && x < 24 && y >= 4 && y < 20;
      ASSERT_EQ(at_top_down(pixels, x, y), inside ? kRed : kWhite) << x << ", " << y;
    }
  }

  // Without a device size the framebuffer pass draws nothing and counts no target.
  recorder_->clear();
  // Fresh counters, because the first draw already left a target count of 1 in `stats`.
  RendererStats unsized;
  r().draw_frame(frame, std::nullopt, frame_id_, unsized, true);
  EXPECT_EQ(unsized.color_target_count, 0u);
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::draw_elements_instanced).size(), 0u);
}

TEST_P(DrawFrameOnDriver, APassReadsThePreviousPassAndPoolTexturesAreReused) {
  Frame frame;
  frame.device_rect = {{0, 0}, {kWidth, kHeight}};
  // This task is both what the square is drawn into and what the blit reads: its location names
  // target 0 of the pass and the 16 x 16 area at that target's origin.
  const RenderTaskId offscreen = add_picture_task(
      frame,
      RenderTaskLocation{RenderTaskLocation::Dynamic{
          {16, 16}, RenderTaskLocation::DynamicPlacement{{0, 0}, RenderTargetIndex{0}}}},
      {{0, 0}, {16, 16}});
  frame.transform_palette = {test::identity_transform()};

  RenderPass::OffScreen first;
  first.color.targets.emplace_back(geom::DeviceIntSize{kWidth, kHeight});
  ColorRenderTarget& target = first.color.targets[0];
  // The pooled texture is sized from this rect, not from the target's 64 x 64: 16 x 16 rounds up
  // to 256 x 256.
  target.used_rect = {{0, 0}, {16, 16}};
  target.alpha_batch_containers.emplace_back();
  target.alpha_batch_containers[0].opaque_batches = {solid_batch(red_square(frame, 0, 0, 16, 0))};
  first.color.max_dynamic_size = {16, 16};
  frame.passes.push_back(RenderPass{std::move(first), {}, {}});

  RenderPass::MainFramebuffer main;
  // The second pass has no batches of its own, so red can reach the framebuffer only by copying
  // the first pass's result to (30, 10).
  main.main_target.blits = {BlitRequest{offscreen, {{30, 10}, {16, 16}}}};
  frame.passes.push_back(RenderPass{std::move(main), {}, {}});
  test::upload_gpu_cache(r(), blocks_);

  // The same frame is drawn twice, so that the second draw can find the first one's texture in the
  // pool.
  for (int draw = 0; draw < 2; ++draw) {
    SCOPED_TRACE(draw);
    RendererStats stats;
    r().draw_frame(frame, geom::DeviceIntSize{kWidth, kHeight}, frame_id_, stats, true);
    // One off-screen target plus the framebuffer.
    EXPECT_EQ(stats.color_target_count, 2u);
    const std::vector<Pixel> pixels = framebuffer();
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const bool inside = x >= 30 && x < 46 && y >= 10 && y < 26;
        // Only red is compared, as this test sets no clear colour of its own.
        ASSERT_EQ(at_top_down(pixels, x, y)[0], inside ? 255.0 : 0.0) << x << ", " << y;
      }
    }
    // The off-screen texture is still held after the draw, as the input of the last pass; it
    // becomes reusable only through the end_frame call below.
    ASSERT_TRUE(r().texture_resolver->prev_pass_color.has_value());
    EXPECT_EQ(r().texture_resolver->prev_pass_color->texture.size, (geom::DeviceIntSize{256, 256}));
    // Back to the pool, as the end of a render does.
    r().texture_resolver->end_frame(r().device, frame_id_);
  }
  // The second draw took the first one's texture from the pool.
  EXPECT_EQ(frame.profile_counters.targets_used.window.current_value, 2u);
  // The frame's counters add up over both draws: one target used in each, but a texture created
  // only in the first.
  EXPECT_EQ(frame.profile_counters.targets_created.window.current_value, 1u);
  EXPECT_TRUE(r().renderer_errors.empty());
}

TEST_P(DrawFrameOnDriver, AFrameWithoutPassesIsMarkedRenderedWithoutAnyGlCall) {
  Frame frame;
  // Drops what was recorded while the renderer was set up and the device frame begun.
  recorder_->clear();
  RendererStats stats;
  r().draw_frame(frame, geom::DeviceIntSize{kWidth, kHeight}, frame_id_, stats, true);
  EXPECT_TRUE(frame.has_been_rendered);
  // An empty list passes too, which covers drivers without debug groups.
  for (const test::GlCall& call : recorder_->calls()) {
    // Only the frame's debug group, when the driver labels groups.
    EXPECT_TRUE(call.op == gl::GlOp::push_debug_group_khr ||
                call.op == gl::GlOp::pop_debug_group_khr)
        << call.text();
  }
}

VX_INSTANTIATE_GL_FLAVOURS(DrawFrameOnDriver);

}  // namespace
}  // namespace vexil
