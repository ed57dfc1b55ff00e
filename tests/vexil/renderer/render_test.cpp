// Rendering on the driver: documents in layer order, notifications, errors, and a render with
// nothing to draw.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/shader_bench.h"
#include "tests/vexil/device/support/texels.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "tests/vexil/renderer/support/frame_records.h"

namespace vexil {
namespace {

using CheckpointLog = std::vector<std::pair<int, api::Checkpoint>>;

class RecordingCheckpoint final : public api::CheckpointHandler {
 public:
  RecordingCheckpoint(CheckpointLog& log, int tag) : log_(log), tag_(tag) {}
  void on_checkpoint(api::Checkpoint when) override { log_.emplace_back(tag_, when); }

 private:
  CheckpointLog& log_;
  int tag_;
};

class RenderOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
  }
  void TearDown() override {
    if (renderer_) Renderer::deinit(std::move(renderer_));
    GlFlavourTest::TearDown();
  }
  void make_renderer(DeviceOptions options = {}) {
    renderer_ = test::make_bare_renderer(recorder_, std::move(options));
  }
  Renderer& r() { return *renderer_; }

  // A document whose frame draws one full-screen batch of `color` (premultiplied) blended over
  // the framebuffer.
  void add_document(uint32_t id, int8_t layer, api::ColorF color) {
    Frame frame;
    frame.layer = layer;
    frame.device_rect = {{0, 0}, {kWidth, kHeight}};
    frame.gpu_cache_frame_id = FrameId{1};
    frame.render_tasks.add(*RenderTask::new_picture(
        RenderTaskLocation{RenderTaskLocation::Fixed{frame.device_rect}}, {1, 1}, PictureIndex{0},
        {0, 0}, {UvLayout::Rect{}}, SpatialNodeIndex{0}, 1, 0, std::nullopt));
    frame.render_tasks.task_data.push_back(test::picture_task_data({{0, 0}, {kWidth, kHeight}}));
    frame.transform_palette = {test::identity_transform()};
    const GpuCacheAddress address = blocks_.push({GpuBlockData::from(color)});
    const PrimitiveHeaderIndex index = frame.prim_headers.push(
        {{{0, 0}, {kWidth, kHeight}}, {{-1000, -1000}, {3000, 3000}}, address, TransformId{0}}, 1,
        {65535, 0, 0, 0});
    RenderPass::MainFramebuffer main;
    main.main_target.alpha_batch_containers.emplace_back();
    main.main_target.alpha_batch_containers[0].alpha_batches = {DrawBatch{
        BatchKey{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                 BlendMode{BlendMode::PremultipliedAlpha{}}},
        {BrushInstance{.prim_header_address = index}.to_instance()},
        BatchFeatures{}}};
    frame.passes.push_back(RenderPass{std::move(main), {}, {}});
    r().active_documents.emplace_back(api::DocumentId::new_(api::IdNamespace{1}, id),
                                      PublishedDocument{std::move(frame), true});
  }
  void queue_gpu_cache() { r().pending_gpu_cache_updates.push_back(test::gpu_cache_list(blocks_)); }

  std::array<double, 4> pixel(int32_t x, int32_t y) {
    r().device.reset_read_target();
    return test::read_texels(gl(), kWidth, kHeight, api::ImageFormat::RGBA8)
        .at(static_cast<size_t>(y * kWidth + x));
  }

  std::shared_ptr<test::RecordingGlTable> recorder_;
  std::unique_ptr<Renderer> renderer_;
  test::GpuCacheBlocks blocks_;
};

TEST_P(RenderOnDriver, WithoutDocumentsNothingReachesGlAndNotificationsStillFire) {
  make_renderer();
  CheckpointLog log;
  r().notifications.emplace_back(std::make_unique<RecordingCheckpoint>(log, 1),
                                 api::Checkpoint::AfterSceneBuild);
  r().notifications.emplace_back(std::make_unique<RecordingCheckpoint>(log, 2),
                                 api::Checkpoint::AfterRender);
  recorder_->clear();
  auto result = r().render({kWidth, kHeight});
  ASSERT_TRUE(result.is_ok());
  EXPECT_EQ(result.value().stats.total_draw_calls, 0u);
  EXPECT_TRUE(recorder_->calls().empty());
  EXPECT_EQ(log, (CheckpointLog{{2, api::Checkpoint::AfterRender}, {1, api::Checkpoint::Dropped}}));
  EXPECT_TRUE(r().notifications.empty());
  EXPECT_EQ(r().device_size, (geom::DeviceIntSize{kWidth, kHeight}));
}

TEST_P(RenderOnDriver, DocumentsDrawInAscendingLayerAndOnlyTheFirstClears) {
  make_renderer();
  r().clear_color = api::ColorF{1, 1, 1, 1};
  add_document(1, 2, {0.5f, 0, 0, 0.5f});
  add_document(2, -1, {0, 0.5f, 0, 0.5f});
  queue_gpu_cache();
  auto result = r().render({kWidth, kHeight});
  ASSERT_TRUE(result.is_ok()) << result.error().size();
  EXPECT_EQ(result.value().stats.total_draw_calls, 2u);
  EXPECT_EQ(result.value().stats.color_target_count, 2u);
  // Green over white, then red over that: (0.75, 0.5, 0.25); the other order would leave more
  // green than red.
  const std::array<double, 4> p = pixel(10, 10);
  EXPECT_NEAR(p[0], 191, 1);
  EXPECT_NEAR(p[1], 128, 1);
  EXPECT_NEAR(p[2], 64, 1);
  EXPECT_EQ(p[3], 255);
  // The documents stay, sorted, for the next render.
  ASSERT_EQ(r().active_documents.size(), 2u);
  EXPECT_EQ(r().active_documents[0].second.frame.layer, -1);
  EXPECT_TRUE(r().active_documents[0].second.frame.has_been_rendered);
  EXPECT_EQ(r().profile_counters.frame_counter.get(), 1u);
}

TEST_P(RenderOnDriver, ShaderErrorsOfARenderAreReturnedOnceAndTheFrameCompletes) {
  test::ShaderSourceDir sources;
  sources.write("brush_solid", "this does not compile");
  DeviceOptions options;
  options.shader_override_directory = sources.path();
  make_renderer(std::move(options));
  add_document(1, 0, {1, 0, 0, 1});
  queue_gpu_cache();
  CheckpointLog log;
  r().notifications.emplace_back(std::make_unique<RecordingCheckpoint>(log, 1),
                                 api::Checkpoint::AfterRender);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto result = r().render({kWidth, kHeight});
    ASSERT_TRUE(result.is_err());
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RendererError::Shader>(result.error()[0].value));
    EXPECT_FALSE(r().device.inside_frame());
  }
  EXPECT_EQ(log, (CheckpointLog{{1, api::Checkpoint::AfterRender}}));
}

VX_INSTANTIATE_GL_FLAVOURS(RenderOnDriver);

}  // namespace
}  // namespace vexil
