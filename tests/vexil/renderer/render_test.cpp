// Rendering on the driver: documents in layer order, notifications, errors, and a render with
// nothing to draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/shader_bench.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "tests/vexil/renderer/support/end_to_end.h"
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
    Frame frame = test::solid_rect_frame({kWidth, kHeight}, {{0, 0}, {kWidth, kHeight}},
                                         blocks_.push({GpuBlockData::from(color)}));
    frame.layer = layer;
    r().active_documents.emplace_back(api::DocumentId::new_(api::IdNamespace{1}, id),
                                      PublishedDocument{std::move(frame), true});
  }
  void queue_gpu_cache() { r().pending_gpu_cache_updates.push_back(test::gpu_cache_list(blocks_)); }

  std::array<double, 4> pixel(int32_t x, int32_t y) {
    return test::read_framebuffer(gl(), r().device, kWidth, kHeight)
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
class RenderEndToEnd : public test::EngineOnDriver {
 protected:
  void SetUp() override {
    EngineOnDriver::SetUp();
    start_engine();
  }
};

// Coverage at `x` of the interval [a, b] blurred by a Gaussian of deviation `sigma`.
double blurred_interval(double a, double b, double sigma, double x) {
  const auto phi = [](double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); };
  return phi((b - x) / sigma) - phi((a - x) / sigma);
}

// 2 × 2 opaque texels, top row first: red, green / blue, white; in the byte order of `format`.
std::vector<uint8_t> four_texels(api::ImageFormat format) {
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  if (format == api::ImageFormat::BGRA8) {
    for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  }
  return rgba;
}

// One display list with each kind of item in its own place, probed at points whose colours
// follow from the items' geometry.
TEST_P(RenderEndToEnd, EveryKindOfItemLandsWhereItWasPlaced) {
  const api::PipelineId pipeline = kPipeline;
  api::DisplayListBuilder builder(pipeline, {kWidth, kHeight});
  api::CommonItemProperties common;
  common.clip_id = api::ClipId::root(pipeline);
  common.spatial_id = api::SpatialId::root_scroll_node(pipeline);
  const api::SpaceAndClip root{common.spatial_id, common.clip_id};
  const auto in = [&](api::LayoutRect rect) {
    api::CommonItemProperties c = common;
    c.clip_rect = rect;
    return c;
  };

  // Top left quadrant. A gradient from red at x 0 to blue at x 32, over rows 0 to 8.
  const api::LinearGradient gradient = builder.create_gradient(
      {0, 0}, {32, 0}, {api::GradientStop{0, {1, 0, 0, 1}}, api::GradientStop{1, {0, 0, 1, 1}}},
      api::ExtendMode::Clamp);
  builder.push_gradient(in({{0, 0}, {32, 8}}), {{0, 0}, {32, 8}}, gradient, {32, 8}, {0, 0});
  // A magenta rectangle.
  builder.push_rect(in({{0, 8}, {12, 8}}), api::ColorF{1, 0, 1, 1});
  // The same four texels in both byte orders, each at its own size and scaled eight times.
  const api::ImageKey rgba = api().generate_image_key();
  const api::ImageKey bgra = api().generate_image_key();
  const auto image = [&](api::ImageKey key, api::LayoutRect rect) {
    builder.push_image(in(rect), rect, api::ImageRendering::Auto,
                       api::AlphaType::PremultipliedAlpha, key, api::ColorF{1, 1, 1, 1});
  };
  image(rgba, {{14, 10}, {2, 2}});
  image(bgra, {{20, 10}, {2, 2}});
  image(rgba, {{0, 16}, {16, 16}});
  image(bgra, {{16, 16}, {16, 16}});
  // Half-transparent red in straight alpha, which the image shader premultiplies.
  const api::ImageKey straight = api().generate_image_key();
  builder.push_image(in({{24, 10}, {4, 4}}), {{24, 10}, {4, 4}}, api::ImageRendering::Auto,
                     api::AlphaType::Alpha, straight, api::ColorF{1, 1, 1, 1});

  // Top right quadrant: green inside a circle of radius 16 centred at (48, 16).
  const api::ClipId circle = builder.define_clip(
      root, {{32, 0}, {32, 32}},
      {api::ComplexClipRegion::new_({{32, 0}, {32, 32}}, api::BorderRadius::uniform(16),
                                    api::ClipMode::Clip)},
      std::nullopt);
  api::CommonItemProperties clipped = in({{32, 0}, {32, 32}});
  clipped.clip_id = circle;
  builder.push_rect(clipped, api::ColorF{0, 1, 0, 1});

  // Bottom left quadrant: a solid yellow border 4 px wide.
  const api::BorderSide side{api::ColorF{1, 1, 0, 1}, api::BorderStyle::Solid};
  builder.push_border(in({{0, 32}, {32, 32}}), {{0, 32}, {32, 32}},
                      api::LayoutSideOffsets{4, 4, 4, 4},
                      api::BorderDetails{api::NormalBorder{side, side, side, side, {}, true}});

  // Bottom right quadrant: a black shadow blurred with a deviation of 2 around the box
  // (40, 40)-(56, 56).
  builder.push_box_shadow(in({{32, 32}, {32, 32}}), {{40, 40}, {16, 16}}, {0, 0},
                          api::ColorF{0, 0, 0, 1}, 4, 0, api::BorderRadius::zero(),
                          api::BoxShadowClipMode::Outset);

  const auto add_images = [&](api::Transaction& txn) {
    for (const auto& [key, format] :
         {std::pair{rgba, api::ImageFormat::RGBA8}, std::pair{bgra, api::ImageFormat::BGRA8}}) {
      txn.add_image(key, api::ImageDescriptor::new_(2, 2, format, api::kImageDescriptorIsOpaque),
                    api::ImageContent::new_raw(vexil::ByteBuf::copy_of(four_texels(format))),
                    std::nullopt);
    }
    txn.add_image(
        straight, api::ImageDescriptor::new_(1, 1, api::ImageFormat::RGBA8, 0),
        api::ImageContent::new_raw(vexil::ByteBuf::copy_of(std::vector<uint8_t>{255, 0, 0, 128})),
        std::nullopt);
  };
  size_t draw_calls = 0;
  const auto pixels =
      render_list(std::move(builder), api::ColorF{1, 1, 1, 1}, &draw_calls, add_images);
  ASSERT_FALSE(pixels.empty());
  EXPECT_GE(draw_calls, 6u);

  using P = std::array<double, 4>;
  const P white{255, 255, 255, 255}, red{255, 0, 0, 255}, green{0, 255, 0, 255},
      blue{0, 0, 255, 255}, yellow{255, 255, 0, 255}, magenta{255, 0, 255, 255};
  const auto gradient_at = [](int32_t x) {
    const double t = (x + 0.5) / 32;
    return P{255 * (1 - t), 0, 255 * t, 255};
  };
  const auto shadow_at = [](int32_t x, int32_t y) {
    const double s = blurred_interval(40, 56, 2, x + 0.5) * blurred_interval(40, 56, 2, y + 0.5);
    const double v = 255 * (1 - s);
    return P{v, v, v, 255};
  };
  struct Probe {
    const char* what;
    int32_t x, y;  // from the top left
    P expected;
    double tolerance;
  };
  const Probe probes[] = {
      {"gradient start", 1, 4, gradient_at(1), 6},
      {"gradient middle", 16, 4, gradient_at(16), 6},
      {"gradient end", 30, 4, gradient_at(30), 6},
      {"rectangle top left", 0, 8, magenta, 0},
      {"rectangle bottom right", 11, 15, magenta, 0},
      {"right of the rectangle", 12, 12, white, 0},
      {"scaled rgba image, filtered between its top texels", 5, 16, {207.2, 47.8, 0, 255}, 2},
      {"small rgba image, top left", 14, 10, red, 1},
      {"small rgba image, top right", 15, 10, green, 1},
      {"small rgba image, bottom left", 14, 11, blue, 1},
      {"small rgba image, bottom right", 15, 11, white, 1},
      {"beside the small rgba image", 16, 10, white, 0},
      {"small bgra image, top left", 20, 10, red, 1},
      {"small bgra image, top right", 21, 10, green, 1},
      {"small bgra image, bottom left", 20, 11, blue, 1},
      {"small bgra image, bottom right", 21, 11, white, 1},
      {"straight-alpha image over the clear colour", 25, 11, {255, 127, 127, 255}, 1},
      {"scaled rgba image, top left", 2, 18, red, 1},
      {"scaled rgba image, top right", 13, 18, green, 1},
      {"scaled rgba image, bottom left", 2, 29, blue, 1},
      {"scaled rgba image, bottom right", 13, 29, white, 1},
      {"scaled bgra image, top left", 18, 18, red, 1},
      {"scaled bgra image, top right", 29, 18, green, 1},
      {"scaled bgra image, bottom left", 18, 29, blue, 1},
      {"scaled bgra image, bottom right", 29, 29, white, 1},
      {"circle centre", 48, 16, green, 0},
      {"circle left", 33, 16, green, 0},
      {"circle top", 48, 1, green, 0},
      {"outside the circle, in the clip's corner", 34, 2, white, 0},
      {"outside the circle, bottom right", 61, 29, white, 0},
      {"border left edge", 1, 48, yellow, 0},
      {"border top edge", 16, 33, yellow, 0},
      {"border bottom edge", 16, 62, yellow, 0},
      {"border right edge", 30, 40, yellow, 0},
      {"inside the border", 16, 48, white, 0},
      {"inside the border, at its inner edge", 4, 36, white, 0},
      {"under the shadowed box", 48, 48, white, 0},
      {"under the shadowed box, at its edge", 55, 48, white, 0},
      {"shadow beside the right edge", 56, 48, shadow_at(56, 48), 8},
      {"shadow 2 px right of the box", 58, 48, shadow_at(58, 48), 8},
      {"shadow beside the top edge", 48, 39, shadow_at(48, 39), 8},
      {"shadow beside the left edge", 39, 44, shadow_at(39, 44), 8},
      {"shadow at the corner", 57, 57, shadow_at(57, 57), 8},
      {"beyond the blur", 33, 48, white, 2},
      {"beyond the blur, bottom right", 63, 63, white, 2},
  };
  for (const Probe& p : probes) {
    const P got = pixels.at(static_cast<size_t>((kHeight - 1 - p.y) * kWidth + p.x));
    for (size_t c = 0; c < 4; ++c) {
      EXPECT_NEAR(got[c], p.expected[c], p.tolerance)
          << p.what << " at (" << p.x << ", " << p.y << "), channel " << c;
    }
  }
}

// An outset shadow (left half) and an inset shadow (right half), black on the white clear
// colour, probed along the middle row where the blur across the rows no longer reaches.
TEST_P(RenderEndToEnd, BoxShadowsAreBlurredAroundAndInsideTheirBoxes) {
  constexpr float kBlur = 4;  // a Gaussian of deviation 2
  constexpr double kSigma = kBlur / 2;
  const auto shadows = [&] {
    api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
    api::CommonItemProperties common;
    common.clip_id = api::ClipId::root(kPipeline);
    common.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    const api::ColorF black{0, 0, 0, 1};
    common.clip_rect = {{0, 0}, {32, 64}};
    const api::LayoutRect outset_box{{8, 8}, {16, 48}};
    builder.push_box_shadow(common, outset_box, {0, 0}, black, kBlur, 0, api::BorderRadius::zero(),
                            api::BoxShadowClipMode::Outset);
    common.clip_rect = {{32, 0}, {32, 64}};
    const api::LayoutRect inset_box{{36, 8}, {24, 48}};
    builder.push_box_shadow(common, inset_box, {0, 0}, black, kBlur, 0, api::BorderRadius::zero(),
                            api::BoxShadowClipMode::Inset);
    return builder;
  };

  const auto pixels = render_list(shadows(), api::ColorF{1, 1, 1, 1});
  ASSERT_FALSE(pixels.empty());
  constexpr int32_t kRow = 32;
  // Shadow strength at each probed column of the middle row: the outset shadow is the box
  // blurred and cut out of the box itself; the inset shadow is the inverse of the blurred box,
  // only inside the box.
  const auto strength = [&](int32_t x) {
    const double c = x + 0.5;
    if (x < 32) {
      if (c > 8 && c < 24) return 0.0;
      return blurred_interval(8, 24, kSigma, c);
    }
    if (c < 36 || c > 60) return 0.0;
    return 1.0 - blurred_interval(36, 60, kSigma, c);
  };
  // Far from the boxes, inside them, at their edges and in the falloff.
  const int32_t columns[] = {1,  5,  6,  7,  12, 16, 24, 25, 26, 28, 31,
                             34, 35, 36, 37, 38, 40, 44, 48, 57, 59, 62};
  for (int32_t x : columns) {
    const double expected = 255.0 * (1.0 - strength(x));
    const auto p = pixels.at(static_cast<size_t>((kHeight - 1 - kRow) * kWidth + x));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expected, 8) << "column " << x;
    EXPECT_EQ(p[3], 255) << "column " << x;
  }

  // The same list again in a later frame draws the same pixels with the masks the first frame
  // left in the texture cache.
  EXPECT_EQ(render_again(shadows(), api::ColorF{1, 1, 1, 1}, api::Epoch{2}), pixels);
}

// A thousand distinct cacheable gradients, half of them horizontal and half vertical. Each is
// drawn into a 512 x 16 or 16 x 512 strip of the shared colour array; a 512 x 512 layer holds 32
// strips of one kind, so the strips need ceil(500 / 32) x 2 = 32 layers, and nothing else of the
// list is kept in that array.
TEST_P(RenderEndToEnd, AThousandCachedGradientsFitInTheLayersTheirStripsNeed) {
  constexpr int kGradients = 1000;
  constexpr uint64_t kStripsPerLayer = (512 / 512) * (512 / 16);
  constexpr uint64_t kHalf = kGradients / 2;
  constexpr uint64_t kLayers = 2 * ((kHalf + kStripsPerLayer - 1) / kStripsPerLayer);
  api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
  api::CommonItemProperties common;
  common.clip_id = api::ClipId::root(kPipeline);
  common.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
  for (int i = 0; i < kGradients; ++i) {
    // Distinct colours make distinct keys; every item covers part of the view.
    const float r = static_cast<float>(i % 250) / 255.0f;
    const float g = static_cast<float>(i / 250) / 255.0f;
    const bool horizontal = i % 2 == 0;
    const api::LayoutRect rect{{static_cast<float>(i % 48), static_cast<float>(i % 40)}, {16, 24}};
    common.clip_rect = rect;
    const api::LinearGradient gradient = builder.create_gradient(
        {0, 0}, horizontal ? api::LayoutPoint{16, 0} : api::LayoutPoint{0, 24},
        {api::GradientStop{0, {r, g, 0, 1}}, api::GradientStop{1, {0, g, r, 1}}},
        api::ExtendMode::Clamp);
    builder.push_gradient(common, rect, gradient, rect.size, {0, 0});
  }
  ASSERT_FALSE(render_list(std::move(builder), api::ColorF{1, 1, 1, 1}).empty());
  const TextureCacheProfileCounters& counters =
      r().backend_profile_counters.resources.texture_cache;
  EXPECT_EQ(counters.pages_color8_linear.count, kLayers);
  EXPECT_EQ(counters.pages_color8_linear.size, kLayers * 512 * 512 * 4);
}

// Every kind the engine keeps drawings or data of between frames (cached gradients, border
// segments, box-shadow masks, clip masks, images), sent again frame after frame: once the first
// frames made their textures, a frame neither makes nor deletes one.
TEST_P(RenderEndToEnd, AnUnchangingSceneMakesNoTexturesOnceWarm) {
  const api::ImageKey image = api().generate_image_key();
  const auto scene = [&] {
    api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
    api::CommonItemProperties common;
    common.clip_id = api::ClipId::root(kPipeline);
    common.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    const api::SpaceAndClip root{common.spatial_id, common.clip_id};
    const auto in = [&](api::LayoutRect rect) {
      api::CommonItemProperties c = common;
      c.clip_rect = rect;
      return c;
    };
    for (int i = 0; i < 8; ++i) {
      const float t = static_cast<float>(i) / 8.0f;
      const api::LayoutRect rect{{static_cast<float>(4 * i), 0}, {24, 16}};
      const api::LinearGradient gradient = builder.create_gradient(
          {0, 0}, {24, 0}, {api::GradientStop{0, {t, 0, 1, 1}}, api::GradientStop{1, {1, t, 0, 1}}},
          api::ExtendMode::Clamp);
      builder.push_gradient(in(rect), rect, gradient, rect.size, {0, 0});
    }
    const api::BorderSide dashed{api::ColorF{0, 0, 1, 1}, api::BorderStyle::Dashed};
    builder.push_border(in({{0, 16}, {32, 24}}), {{0, 16}, {32, 24}},
                        api::LayoutSideOffsets{3, 3, 3, 3},
                        api::BorderDetails{api::NormalBorder{dashed, dashed, dashed, dashed,
                                                             api::BorderRadius::uniform(6), true}});
    builder.push_box_shadow(in({{32, 16}, {32, 32}}), {{40, 24}, {16, 16}}, {0, 0},
                            api::ColorF{0, 0, 0, 1}, 4, 0, api::BorderRadius::uniform(3),
                            api::BoxShadowClipMode::Outset);
    const api::ClipId rounded = builder.define_clip(
        root, {{0, 40}, {32, 24}},
        {api::ComplexClipRegion::new_({{0, 40}, {32, 24}}, api::BorderRadius::uniform(8),
                                      api::ClipMode::Clip)},
        std::nullopt);
    api::CommonItemProperties clipped = in({{0, 40}, {32, 24}});
    clipped.clip_id = rounded;
    builder.push_rect(clipped, api::ColorF{0, 1, 0, 1});
    builder.push_image(in({{40, 48}, {20, 12}}), {{40, 48}, {20, 12}}, api::ImageRendering::Auto,
                       api::AlphaType::PremultipliedAlpha, image, api::ColorF{1, 1, 1, 1});
    return builder;
  };
  const auto add_image = [&](api::Transaction& txn) {
    txn.add_image(
        image, api::ImageDescriptor::new_(2, 2, api::ImageFormat::RGBA8, 0),
        api::ImageContent::new_raw(vexil::ByteBuf::copy_of(std::vector<uint8_t>(16, 200))),
        std::nullopt);
  };
  const auto first = render_list(scene(), api::ColorF{1, 1, 1, 1}, nullptr, add_image);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(r().profile_counters.textures_created.get(), 0u);
  constexpr uint32_t kWarmUp = 3;
  constexpr uint32_t kFrames = 15;
  for (uint32_t epoch = 2; epoch <= kFrames; ++epoch) {
    const auto pixels = render_again(scene(), api::ColorF{1, 1, 1, 1}, api::Epoch{epoch});
    ASSERT_EQ(pixels, first) << "frame " << epoch;
    if (epoch <= kWarmUp) continue;
    EXPECT_EQ(r().profile_counters.textures_created.get(), 0u) << "frame " << epoch;
    EXPECT_EQ(r().profile_counters.textures_deleted.get(), 0u) << "frame " << epoch;
  }
}

// A 4 × 4 image repeated with spacing looks like the same image drawn once per repetition, with
// the image's own filter (nearest for Pixelated) and crisp edges against the gaps, at scale 1 and
// inside scaled reference frames: each case draws the repeated item, then the same frame of one
// image item per repetition, and compares every pixel.
TEST_P(RenderEndToEnd, RepeatedImageWithSpacingMatchesTheImageDrawnPerTile) {
  struct Case {
    const char* name;
    api::ImageRendering rendering;
    api::LayoutSize stretch;
    api::LayoutSize spacing;
    float scale;  // of the reference frame the items are in
  };
  const Case cases[] = {
      {"pixelated, three device pixels a texel",
       api::ImageRendering::Pixelated,
       {12, 12},
       {4, 4},
       1.0f},
      {"pixelated, one texel of padding per copy",
       api::ImageRendering::Pixelated,
       {32, 32},
       {8, 8},
       1.0f},
      {"pixelated, spacing along x only", api::ImageRendering::Pixelated, {12, 20}, {6, 0}, 1.0f},
      {"pixelated, scaled by 1.5", api::ImageRendering::Pixelated, {8, 8}, {4, 4}, 1.5f},
      {"pixelated, scaled by 2.5", api::ImageRendering::Pixelated, {8, 8}, {2, 2}, 2.5f},
      {"smooth, scale 1", api::ImageRendering::Auto, {12, 12}, {4, 4}, 1.0f},
      {"smooth, scaled by 1.25", api::ImageRendering::Auto, {8, 8}, {4, 4}, 1.25f},
  };
  // Sixteen opaque texels, no two alike.
  std::vector<uint8_t> texels;
  for (uint8_t i = 0; i < 16; ++i) {
    texels.insert(texels.end(), {static_cast<uint8_t>(i % 4 * 80), static_cast<uint8_t>(i / 4 * 80),
                                 static_cast<uint8_t>(255 - i * 15), 255});
  }
  const api::ImageKey key = api().generate_image_key();
  const auto add_image = [&](api::Transaction& txn) {
    txn.add_image(
        key,
        api::ImageDescriptor::new_(4, 4, api::ImageFormat::RGBA8, api::kImageDescriptorIsOpaque),
        api::ImageContent::new_raw(vexil::ByteBuf::copy_of(texels)), std::nullopt);
  };
  const api::ColorF white{1, 1, 1, 1};

  uint32_t epoch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list of one case, in a frame scaled by c.scale: the repeated item, or one image per
    // repetition clipped to the item's rect.
    const api::LayoutRect rect{{0, 0}, {kWidth / c.scale, kHeight / c.scale}};
    const auto list = [&](bool per_tile) {
      api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
      const api::SpatialId frame = builder.push_reference_frame(
          {0, 0}, api::SpatialId::root_reference_frame(kPipeline), api::TransformStyle::Flat,
          api::PropertyBinding<geom::LayoutTransform>::plain(
              geom::LayoutTransform::scale(c.scale, c.scale, 1)),
          {api::ReferenceFrameKind::Transform{}});
      api::CommonItemProperties common;
      common.clip_id = api::ClipId::root(kPipeline);
      common.spatial_id = frame;
      if (!per_tile) {
        common.clip_rect = rect;
        builder.push_repeating_image(common, rect, c.stretch, c.spacing, c.rendering,
                                     api::AlphaType::PremultipliedAlpha, key, white);
      } else {
        const float stride_x = c.stretch.width + c.spacing.width;
        const float stride_y = c.stretch.height + c.spacing.height;
        for (float y = 0; y < rect.size.height; y += stride_y) {
          for (float x = 0; x < rect.size.width; x += stride_x) {
            const api::LayoutRect tile{{x, y}, c.stretch};
            common.clip_rect = *tile.intersection(rect);
            builder.push_image(common, tile, c.rendering, api::AlphaType::PremultipliedAlpha, key,
                               white);
          }
        }
      }
      builder.pop_reference_frame();
      return builder;
    };
    // The first list goes to a new document with the image (at epoch 1), the others replace it.
    const Pixels repeated = epoch == 0 ? render_list(list(false), white, nullptr, add_image)
                                       : render_again(list(false), white, api::Epoch{++epoch});
    epoch = std::max(epoch, 1u);
    const Pixels per_tile = render_again(list(true), white, api::Epoch{++epoch});
    ASSERT_EQ(repeated.size(), per_tile.size());
    ASSERT_FALSE(repeated.empty());
    size_t off = 0;
    for (size_t i = 0; i < repeated.size(); ++i) {
      bool differs = false;
      for (size_t ch = 0; ch < 4; ++ch) differs |= std::abs(repeated[i][ch] - per_tile[i][ch]) > 2;
      if (differs && off++ == 0) {
        ADD_FAILURE() << "first difference at (" << i % kWidth << ", " << kHeight - 1 - i / kWidth
                      << "): " << repeated[i][0] << " " << repeated[i][1] << " " << repeated[i][2]
                      << " against " << per_tile[i][0] << " " << per_tile[i][1] << " "
                      << per_tile[i][2];
      }
    }
    EXPECT_EQ(off, 0u) << "of " << repeated.size() << " pixels";
  }
}

VX_INSTANTIATE_GL_FLAVOURS(RenderEndToEnd);

}  // namespace
}  // namespace vexil
