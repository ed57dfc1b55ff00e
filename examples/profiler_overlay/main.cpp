// Renders a scene through the whole engine with the profiler overlay on: a display list of
// gradients, rounded cards, borders and box shadows is sent as a transaction, built on the engine
// threads and drawn by the renderer for seventy frames (the cards move a little each frame), so
// that the overlay's graphs and GPU timeline have a history and its averages a reading. The last
// frame is written to profiler_overlay.png in the working directory. `--es` uses a GL ES 3
// context; `--compact` and `--smart` pick the other overlay styles.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "gl/gl_function_table.h"
#include "hostgl/headless_context.h"
#include "hostgl/image.h"
#include "vexil/src/renderer/renderer.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/transaction.h"

namespace {

using namespace vexil;

// Wide enough for the cards at full drift: the last column ends at 80 + 3 * 300 + 240 = 1220, and
// drift adds at most 40, which gives 1260.
constexpr int32_t kWidth = 1320;
constexpr int32_t kHeight = 1540;
constexpr api::PipelineId kPipeline{1, 0};
constexpr uint32_t kFrames = 70;

// Counts the frames the backend published; read on the render thread.
class FrameCounter final : public api::RenderNotifier {
 public:
  // Shares ownership of the counter with main, so the count stays valid whichever of the two goes
  // first.
  explicit FrameCounter(std::shared_ptr<std::atomic<uint64_t>> frames)
      : frames_(std::move(frames)) {}
  // The clone points at the same counter, so a frame reported through either object shows up in
  // the one total that main polls.
  std::unique_ptr<api::RenderNotifier> clone() const override {
    return std::make_unique<FrameCounter>(frames_);
  }
  // Nothing to do: main polls the counter instead of sleeping until it is woken.
  void wake_up() override {}
  // Ignores which document the frame belongs to, which is enough because main adds only one. The
  // increment is atomic because main reads the counter while engine threads are running.
  void new_frame_ready(api::DocumentId, bool, bool, std::optional<uint64_t>) override {
    frames_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> frames_;
};

// Places an item in the root scroll node; the caller picks the clip, either the root clip or a
// card's rounded one.
api::CommonItemProperties item(api::LayoutRect rect, api::ClipId clip) {
  api::CommonItemProperties common;
  common.clip_rect = rect;
  common.clip_id = clip;
  common.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
  return common;
}

// The scene of frame `n`: a backdrop gradient and a grid of cards drifting sideways.
api::DisplayListBuilder build_scene(uint32_t n) {
  api::DisplayListBuilder b(kPipeline, {kWidth, kHeight});
  const api::ClipId root_clip = api::ClipId::root(kPipeline);
  const api::SpaceAndClip root{api::SpatialId::root_scroll_node(kPipeline), root_clip};

  const api::LayoutRect all{{0, 0}, {kWidth, kHeight}};
  const api::LinearGradient backdrop =
      b.create_gradient({0, 0}, {0, kHeight},
                        {api::GradientStop{0, {0.16f, 0.3f, 0.5f, 1}},
                         api::GradientStop{1, {0.04f, 0.08f, 0.16f, 1}}},
                        api::ExtendMode::Clamp);
  b.push_gradient(item(all, root_clip), all, backdrop, all.size, {0, 0});

  // Swings between -40 and 40 pixels. A full swing takes 2 * pi / 0.15, about 42 frames; frame 1
  // sits near 6 and frame 70 near -35.
  const float drift = 40.0f * std::sin(static_cast<float>(n) * 0.15f);
  const api::ColorF colors[] = {{0.95f, 0.45f, 0.2f, 1},
                                {0.3f, 0.75f, 0.45f, 1},
                                {0.85f, 0.8f, 0.3f, 1},
                                {0.55f, 0.4f, 0.9f, 1}};
  // Within a card the push order is the paint order: shadow first, then the face over it, then the
  // border on top.
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 4; ++col) {
      const api::LayoutRect card{{80.0f + static_cast<float>(col) * 300.0f + drift,
                                  60.0f + static_cast<float>(row) * 270.0f},
                                 {240, 200}};
      const api::BorderRadius radius = api::BorderRadius::uniform(18);
      // The item's rectangle is the card grown by 30 on each side (240 + 60 = 300, 200 + 60 =
      // 260), which leaves room for the blur and the offset of 8. It uses the root clip because
      // the card's rounded clip would cut away a shadow that lies outside the card.
      b.push_box_shadow(item({{card.origin.x - 30, card.origin.y - 30}, {300, 260}}, root_clip),
                        card, {0, 8}, api::ColorF{0, 0, 0, 0.5f}, 12, 0, radius,
                        api::BoxShadowClipMode::Outset);
      // Defined anew for each card in each frame, since the clip has to drift with its card.
      const api::ClipId rounded = b.define_clip(
          root, card, {api::ComplexClipRegion::new_(card, radius, api::ClipMode::Clip)},
          std::nullopt);
      // Cards on the same diagonal share a colour while direct neighbours differ: row 1, column 2
      // takes index 3, and row 1, column 3 wraps to 0.
      const api::ColorF& c = colors[(row + col) % 4];
      // Runs from the card's top-left to its bottom-right corner, fading to 40% of the colour: a
      // red of 0.95 ends at 0.38. Alpha stays 1.
      const api::LinearGradient face = b.create_gradient(
          {card.origin.x, card.origin.y}, {card.origin.x + 240, card.origin.y + 200},
          {api::GradientStop{0, c}, api::GradientStop{1, {c.r * 0.4f, c.g * 0.4f, c.b * 0.4f, 1}}},
          api::ExtendMode::Clamp);
      b.push_gradient(item(card, rounded), card, face, card.size, {0, 0});
      const api::BorderSide side{api::ColorF{1, 1, 1, 0.85f}, api::BorderStyle::Solid};
      // The border carries the corner radius itself, so it can use the root clip and still follow
      // the rounded corners.
      b.push_border(item(card, root_clip), card, api::LayoutSideOffsets{3, 3, 3, 3},
                    api::BorderDetails{api::NormalBorder{side, side, side, side, radius, true}});
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  hostgl::ContextOptions context_options;
  context_options.width = kWidth;
  context_options.height = kHeight;
  // Stays 0 when no style is asked for. If both style options are given, the later one on the
  // command line wins.
  api::DebugFlags style = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--es") == 0) context_options.kind = gl::ContextKind::Gles;
    if (std::strcmp(argv[i], "--compact") == 0) style = api::debug_flags::COMPACT_PROFILER;
    if (std::strcmp(argv[i], "--smart") == 0) style = api::debug_flags::SMART_PROFILER;
  }
  auto context_created = hostgl::HeadlessContext::create(context_options);
  if (!context_created) {
    std::fprintf(stderr, "profiler_overlay: %s\n", context_created.error().message.c_str());
    return 1;
  }
  hostgl::HeadlessContext& context = *context_created.value();

  auto published = std::make_shared<std::atomic<uint64_t>>(0);
  RendererOptions options;
  // The style bit is added to the flags that turn on the overlay and its GPU timings; it does not
  // replace them.
  options.debug_flags = api::debug_flags::PROFILER_DBG | api::debug_flags::GPU_TIME_QUERIES | style;
  const geom::DeviceIntSize size{kWidth, kHeight};
  auto engine = Renderer::new_(context.gl(), std::make_unique<FrameCounter>(published),
                               std::move(options), nullptr, size);
  if (!engine) {
    std::fprintf(stderr, "profiler_overlay: the renderer cannot be created: %s\n",
                 debug_string(engine.error()).c_str());
    return 1;
  }
  // Owns the renderer until deinit takes it at the end; the reference below is valid only until
  // then.
  RendererCreated created = std::move(engine).value();
  Renderer& renderer = *created.renderer;
  api::RenderApi api = created.sender.create_api();
  const api::DocumentId document = api.add_document(size, 0);

  int status = 0;
  // Counting starts at 1 so that n is also the number of frames requested so far, which the wait
  // below compares with the counter. The number serves as the epoch too.
  for (uint32_t n = 1; n <= kFrames && status == 0; ++n) {
    api::Transaction txn;
    txn.set_display_list(api::Epoch{n}, api::ColorF{0, 0, 0, 1}, {kWidth, kHeight},
                         build_scene(n).finalize(), false);
    txn.set_root_pipeline(kPipeline);
    txn.generate_frame();
    api.send_transaction(document, std::move(txn));
    // Waits (at most five seconds) for the frame, then draws it.
    bool arrived = false;
    for (int i = 0; i < 5000 && !arrived; ++i) {
      // Each pass requests one frame, so pass n is satisfied once the total reaches n. Using >=
      // also accepts a counter that has already run ahead.
      arrived = published->load() >= n;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    renderer.update();
    if (!arrived) {
      std::fprintf(stderr, "profiler_overlay: frame %u did not arrive\n", n);
      // Leaves the loop instead of returning, so that the shut-down steps after it still run.
      status = 1;
      break;
    }
    auto rendered = renderer.render(size);
    if (rendered.is_err()) {
      std::fprintf(stderr, "profiler_overlay: frame %u: %zu render errors\n", n,
                   rendered.error().size());
      // No break is needed here: the loop condition sees the changed status and ends after this
      // pass.
      status = 1;
    }
    // Spaces the frames out; over 70 passes this adds at least 0.7 seconds to the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Read before the renderer is torn down. A failed run reads the pixels as well but returns
  // before writing them.
  const hostgl::Rgba8Image image = context.read_pixels();
  // The API is shut down before the renderer is released, and the context, declared earlier,
  // outlives both.
  api.shut_down(true);
  Renderer::deinit(std::move(created.renderer));
  if (status != 0) return status;
  if (auto written = hostgl::write_png("profiler_overlay.png", image); !written) {
    std::fprintf(stderr, "profiler_overlay: %s\n", written.error().message.c_str());
    return 1;
  }
  std::printf(
      "rendered %u frames of a display list with the profiler overlay at %dx%d; wrote "
      "profiler_overlay.png\n",
      kFrames, kWidth, kHeight);
  return 0;
}
