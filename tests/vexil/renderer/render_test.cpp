// Rendering on the driver: documents in layer order, notifications, errors, and a render with
// nothing to draw.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/shader_bench.h"
#include "tests/support/render_backend/backend_harness.h"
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
    main.main_target.alpha_batch_containers[0].alpha_batches = {
        DrawBatch{BatchKey{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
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

// A display list sent through a transaction, built by the engine threads and drawn by `render`.
class RenderEndToEnd : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    WorkerPoolOptions pool_options;
    pool_options.num_threads = 2;
    pool_ = WorkerPool::build(std::move(pool_options)).value();
    RendererOptions options;
    options.worker_pool = pool_;
    auto log = std::make_shared<test::NotifierLog>();
    backend_state_ = log;
    auto created =
        Renderer::new_(shared_gl(), std::make_unique<test::RecordingNotifier>(log),
                       std::move(options), nullptr, geom::DeviceIntSize{kWidth, kHeight});
    ASSERT_TRUE(created.is_ok());
    engine_.emplace(std::move(created).value());
  }
  void TearDown() override {
    if (engine_) {
      engine_->sender.create_api().shut_down(true);
      for (int i = 0; i < 20000 && !backend_state_.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(backend_state_.expired());
      Renderer::deinit(std::move(engine_->renderer));
    }
    GlFlavourTest::TearDown();
  }
  Renderer& r() { return *engine_->renderer; }

  // Takes the backend's results until a document frame arrived (bounded).
  bool wait_for_frame() {
    for (int i = 0; i < 10000; ++i) {
      r().update();
      if (!r().active_documents.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Sends `builder`'s list over `background` as the root pipeline of a new document, waits for
  // its frame, renders it and reads the framebuffer back, bottom row first; empty (with the
  // failure reported) when a step fails.
  std::vector<std::array<double, 4>> render_list(api::DisplayListBuilder builder,
                                                 const api::ColorF& background,
                                                 size_t* draw_calls = nullptr) {
    api::RenderApi api = engine_->sender.create_api();
    const api::DocumentId document = api.add_document({kWidth, kHeight}, 0);
    api::Transaction txn;
    txn.set_display_list(api::Epoch{1}, background, {kWidth, kHeight},
                         std::move(builder).finalize(), false);
    txn.set_root_pipeline(kPipeline);
    txn.generate_frame();
    api.send_transaction(document, std::move(txn));
    if (!wait_for_frame()) {
      ADD_FAILURE() << "no frame arrived";
      return {};
    }
    auto result = r().render({kWidth, kHeight});
    if (result.is_err()) {
      ADD_FAILURE() << result.error().size() << " render errors";
      return {};
    }
    if (draw_calls) *draw_calls = result.value().stats.total_draw_calls;
    r().device.reset_read_target();
    return test::read_texels(gl(), kWidth, kHeight, api::ImageFormat::RGBA8);
  }

  static constexpr api::PipelineId kPipeline{1, 0};
  std::shared_ptr<WorkerPool> pool_;
  std::weak_ptr<test::NotifierLog> backend_state_;
  std::optional<RendererCreated> engine_;
};

TEST_P(RenderEndToEnd, ARectangleOfADisplayListLandsWhereItWasPlaced) {
  api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
  api::CommonItemProperties common;
  common.clip_rect = {{8, 4}, {16, 24}};
  common.clip_id = api::ClipId::root(kPipeline);
  common.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
  builder.push_rect(common, api::ColorF{1, 0, 0, 1});
  size_t draw_calls = 0;
  const auto pixels = render_list(std::move(builder), api::ColorF{0, 0, 1, 1}, &draw_calls);
  ASSERT_FALSE(pixels.empty());
  EXPECT_GE(draw_calls, 1u);
  using P = std::array<double, 4>;
  struct Probe {
    int32_t x, y;  // from the top left
    P expected;
  };
  // Inside: red, corners included; just outside: the renderer's clear colour, white.
  const P red{255, 0, 0, 255}, white{255, 255, 255, 255};
  const Probe probes[] = {{8, 4, red},   {23, 27, red},   {16, 16, red},
                          {7, 4, white}, {24, 16, white}, {16, 28, white}};
  for (const Probe& p : probes) {
    EXPECT_EQ(pixels.at(static_cast<size_t>((kHeight - 1 - p.y) * kWidth + p.x)), p.expected)
        << p.x << ", " << p.y;
  }
}

// A gradient, a rectangle in a rounded clip and a border, each in its own quarter of the frame.
TEST_P(RenderEndToEnd, AGradientARoundedClipAndABorderLandWhereTheyWerePlaced) {
  const api::PipelineId pipeline = kPipeline;
  api::DisplayListBuilder builder(pipeline, {kWidth, kHeight});
  api::CommonItemProperties common;
  common.clip_id = api::ClipId::root(pipeline);
  common.spatial_id = api::SpatialId::root_scroll_node(pipeline);
  const api::SpaceAndClip root{common.spatial_id, common.clip_id};

  // Top left: red at the left edge to blue at the right.
  common.clip_rect = {{0, 0}, {32, 16}};
  const api::LinearGradient gradient = builder.create_gradient(
      {0, 0}, {32, 0}, {api::GradientStop{0, {1, 0, 0, 1}}, api::GradientStop{1, {0, 0, 1, 1}}},
      api::ExtendMode::Clamp);
  builder.push_gradient(common, common.clip_rect, gradient, {32, 16}, {0, 0});

  // Top right: green inside a circle of radius 16.
  const api::ClipId circle = builder.define_clip(
      root, {{32, 0}, {32, 32}},
      {api::ComplexClipRegion::new_({{32, 0}, {32, 32}}, api::BorderRadius::uniform(16),
                                    api::ClipMode::Clip)},
      std::nullopt);
  api::CommonItemProperties clipped = common;
  clipped.clip_id = circle;
  clipped.clip_rect = {{32, 0}, {32, 32}};
  builder.push_rect(clipped, api::ColorF{0, 1, 0, 1});

  // Bottom left: a solid yellow border 4 px wide.
  common.clip_rect = {{0, 32}, {32, 32}};
  const api::BorderSide side{api::ColorF{1, 1, 0, 1}, api::BorderStyle::Solid};
  builder.push_border(common, common.clip_rect, api::LayoutSideOffsets{4, 4, 4, 4},
                      api::BorderDetails{api::NormalBorder{side, side, side, side, {}, true}});

  const auto pixels = render_list(std::move(builder), api::ColorF{0, 0, 0, 1});
  ASSERT_FALSE(pixels.empty());
  const auto at = [&](int32_t x, int32_t y) {
    return pixels.at(static_cast<size_t>((kHeight - 1 - y) * kWidth + x));
  };
  using P = std::array<double, 4>;
  // The gradient: mostly red at its left end, mostly blue at its right end.
  EXPECT_GT(at(1, 8)[0], 200) << "gradient start";
  EXPECT_LT(at(1, 8)[2], 40) << "gradient start";
  EXPECT_GT(at(30, 8)[2], 200) << "gradient end";
  EXPECT_LT(at(30, 8)[0], 40) << "gradient end";
  // The circle: green in the middle, not in the clip's corner.
  EXPECT_EQ(at(48, 16), (P{0, 255, 0, 255})) << "circle centre";
  EXPECT_NE(at(33, 1), (P{0, 255, 0, 255})) << "circle corner";
  // The border: yellow on its edges, not inside.
  EXPECT_EQ(at(1, 48), (P{255, 255, 0, 255})) << "border left edge";
  EXPECT_EQ(at(16, 62), (P{255, 255, 0, 255})) << "border bottom edge";
  EXPECT_NE(at(16, 48), (P{255, 255, 0, 255})) << "border inside";
}

VX_INSTANTIATE_GL_FLAVOURS(RenderEndToEnd);

}  // namespace
}  // namespace vexil
