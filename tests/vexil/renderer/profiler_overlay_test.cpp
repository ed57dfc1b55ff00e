// The profiler overlay: graph histories, the GPU-frame history, the cool-downs of the smart style,
// blocks of counters and the geometry the full style queues when every reading is zero.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/renderer/profiler_overlay.h"

namespace vexil {
namespace {

TEST(ProfileGraph, KeepsTheNewest600ScaledSamplesNewestFirst) {
  ProfileGraph graph("GPU:", "ms", 1e-6);
  for (int i = 1; i <= 601; ++i) graph.push(i * 1'000'000.0);
  ASSERT_EQ(graph.values.size(), 600u);
  EXPECT_FLOAT_EQ(graph.values.front(), 601.0f);
  EXPECT_FLOAT_EQ(graph.values.back(), 2.0f);
}

// Counter sets whose every reading lies inside its range.
void make_all_expected(BackendProfileCounters& backend, RendererProfileCounters& renderer) {
  for (AverageIntProfileCounter* c :
       {&renderer.draw_calls, &renderer.vertices, &renderer.color_targets,
        &backend.resources.gpu_cache.allocated_rows,
        &backend.resources.gpu_cache.allocated_blocks}) {
    c->window.avg_value = c->window.max_value = c->window.expected_max->start;
  }
}

class ProfilerOverlay : public test::GlFlavourTest {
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

  // Draws one frame of the overlay and returns how many glyph vertices it queued.
  size_t draw(OverlayStyle style, std::span<const GpuSampler> samplers = {}) {
    renderer_->render(*device_, std::nullopt, 1.0f, false);
    profiler_.draw_profile(frames_, backend_, counters_, timers_, samplers, 1.0f / (64 * 64),
                           *renderer_, style);
    return renderer_->font_vertices().size();
  }

  std::optional<Device> device_;
  std::optional<DebugRenderer> renderer_;
  Profiler profiler_;
  std::vector<FrameProfileCounters> frames_{1};
  BackendProfileCounters backend_;
  RendererProfileCounters counters_;
  RendererProfileTimers timers_;
};

TEST_P(ProfilerOverlay, TakesTheFrameTimersIntoAHistoryOfTwentyFrames) {
  const GpuProfileTag a{"a", api::ColorF{1, 0, 0, 1}}, b{"b", api::ColorF{0, 1, 0, 1}};
  for (uint64_t frame = 1; frame <= 21; ++frame) {
    timers_.gpu_samples = {{a, frame * 100}, {b, 5}};
    draw(OverlayStyle::Compact);
    EXPECT_TRUE(timers_.gpu_samples.empty());
    EXPECT_EQ(timers_.gpu_time.nanoseconds, frame * 100 + 5);
  }
  ASSERT_EQ(profiler_.gpu_frames().size(), 20u);
  EXPECT_EQ(profiler_.gpu_frames().front().total_time_ns, 2105u);
  EXPECT_EQ(profiler_.gpu_frames().front().timers.size(), 2u);
  EXPECT_EQ(profiler_.gpu_frames().back().total_time_ns, 205u);
  EXPECT_FLOAT_EQ(profiler_.gpu_graph().values.front(), 2105e-6f);
}

TEST_P(ProfilerOverlay, SmartStyleShowsACounterForFortyFramesAfterItLeftItsRange) {
  make_all_expected(backend_, counters_);
  const size_t quiet = draw(OverlayStyle::Smart);
  EXPECT_EQ(profiler_.cooldowns().size(), 18u);
  // Only the frame rate block is drawn while everything is healthy.
  EXPECT_EQ(renderer_->quad_indices().size(), 6u);

  // "55" and "10" take as many glyphs.
  backend_.resources.font_templates.set(55, 0);
  const size_t alarmed = draw(OverlayStyle::Smart);
  EXPECT_GT(alarmed, quiet);
  backend_.resources.font_templates.set(10, 0);
  for (int frame = 2; frame <= 40; ++frame) EXPECT_EQ(draw(OverlayStyle::Smart), alarmed) << frame;
  EXPECT_EQ(draw(OverlayStyle::Smart), quiet);
}

TEST_P(ProfilerOverlay, CounterBlocksMoveTheirColumnBelowTheBackdrop) {
  IntProfileCounter healthy("Healthy", ExpectedRange<uint64_t>{0, 10});
  IntProfileCounter sick("Sick", ExpectedRange<uint64_t>{0, 10});
  sick.set(20);
  const ProfileCounterRef counters[] = {&healthy, &sick};
  draw(OverlayStyle::Compact);
  renderer_->render(*device_, std::nullopt, 1.0f, false);
  const geom::DevicePoint before = profiler_.right_column();
  profiler_.draw_counters(counters, std::nullopt, *renderer_, false);

  // Labels white then yellow; the unexpected value of the second row red.
  const std::vector<DebugFontVertex>& text = renderer_->font_vertices();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front().color, (api::ColorU{255, 255, 255, 255}));
  EXPECT_EQ(text.back().color, (api::ColorU{255, 0, 0, 255}));
  // The backdrop spans the block enlarged by 10; the column continues 30 below it.
  const std::vector<DebugColorVertex>& quad = renderer_->quad_vertices();
  ASSERT_EQ(quad.size(), 4u);
  float text_left = 1e9f, text_top = 1e9f, text_right = 0, text_bottom = 0;
  for (const DebugFontVertex& v : text) {
    text_left = std::min(text_left, v.x);
    text_top = std::min(text_top, v.y);
    text_right = std::max(text_right, v.x);
    text_bottom = std::max(text_bottom, v.y);
  }
  EXPECT_NEAR(text_left, before.x, 3.0f);
  EXPECT_EQ(
      (std::array<float, 4>{quad[0].x, quad[0].y, quad[3].x, quad[3].y}),
      (std::array<float, 4>{text_left - 10, text_top - 10, text_right + 10, text_bottom + 10}));
  EXPECT_FLOAT_EQ(profiler_.right_column().y, quad[3].y + 30.0f);
  // Both rows lie within 2 line heights of the column's start.
  EXPECT_LT(text_bottom, before.y + 2 * kProfileLineHeight);
}

TEST_P(ProfilerOverlay, SamplersOfOneLabelShareARowOfTheirBlock) {
  const GpuProfileTag a{"a", {}}, a_again{"a", {}}, b{"b", {}};
  auto right_column_end = [&](std::vector<GpuSampler> samplers) {
    draw(OverlayStyle::Full, samplers);
    return profiler_.right_column().y;
  };
  const float none = right_column_end({});
  const float one_label = right_column_end({{a, 10}, {a_again, 20}});
  const float two_labels = right_column_end({{a, 10}, {b, 20}});
  // One label and the total are two rows; a second label adds one.
  EXPECT_NEAR(two_labels - one_label, kProfileLineHeight, 1.0f);
  EXPECT_GT(one_label - none, 2 * kProfileLineHeight);
}

TEST_P(ProfilerOverlay, FullStyleWithZeroReadingsQueuesOnlyFiniteGeometry) {
  // No rows, primitives or targets, graphs of zeros and a history without GPU time: the bars
  // collapse instead of dividing by zero.
  timers_.gpu_samples = {{GpuProfileTag{"idle", api::ColorF{0, 0, 1, 1}}, 0}};
  draw(OverlayStyle::Full);
  ASSERT_FALSE(renderer_->quad_vertices().empty());
  for (const DebugColorVertex& v : renderer_->quad_vertices()) {
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y)) << v.x << ", " << v.y;
  }
  for (const DebugFontVertex& v : renderer_->font_vertices()) {
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y)) << v.x << ", " << v.y;
  }
}

TEST_P(ProfilerOverlay, AFullGraphFillsSixHundredPixels) {
  ProfileGraph graph("Backend:", "ms", 1.0);
  for (int i = 0; i < 600; ++i) graph.push(i % 50);
  const geom::DeviceRect rect = graph.draw_graph(100.0f, 200.0f, "CPU (backend)", *renderer_);
  EXPECT_EQ(rect.height(), 120.0f);
  const std::vector<DebugColorVertex>& v = renderer_->quad_vertices();
  // The panel, then one bar per sample from x + 600 leftwards.
  ASSERT_EQ(v.size(), 4u * 601);
  float left = 1e9f, right = -1e9f, top = 1e9f;
  for (size_t i = 4; i < v.size(); ++i) {
    left = std::min(left, v[i].x);
    right = std::max(right, v[i].x);
    top = std::min(top, v[i].y);
  }
  EXPECT_FLOAT_EQ(left, 100.0f);
  EXPECT_FLOAT_EQ(right, 700.0f);
  // The largest sample reaches the top of the content.
  EXPECT_FLOAT_EQ(top, 200.0f);
}

VX_INSTANTIATE_GL_FLAVOURS(ProfilerOverlay);

}  // namespace
}  // namespace vexil
