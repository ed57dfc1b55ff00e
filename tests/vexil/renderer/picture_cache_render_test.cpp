// Picture caching on the driver: display lists sent through transactions, built by the engine
// threads with the picture cache on, and drawn by `render`; what a later frame redraws of its
// tiles, and what it takes from the cache.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/render_backend/backend_harness.h"
#include "tests/vexil/device/support/texels.h"
#include "tests/vexil/renderer/support/end_to_end.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {
namespace {

using P = std::array<double, 4>;
using Pixels = std::vector<P>;

// One rendered frame as the test sees it.
struct Rendered {
  RenderOutput output;
  Pixels pixels;  // bottom row first
  // The GL calls of the render.
  std::vector<test::GlCall> calls;
};

// Logs what the renderer asks of it, naming each surface by the order in which it was created
// ("s0", "s1", ...); binds the host's framebuffer for every tile.
class RecordingCompositor final : public NativeCompositor {
 public:
  explicit RecordingCompositor(gl::GLuint framebuffer) : framebuffer_(framebuffer) {}

  void create_surface(NativeSurfaceId id, int32_t tile_width, int32_t tile_height,
                      bool is_opaque) override {
    surfaces_.push_back(id.value);
    calls.push_back(fmt::format("create {} {}x{}{}", name(id), tile_width, tile_height,
                                is_opaque ? " opaque" : ""));
  }
  void destroy_surface(NativeSurfaceId id) override { calls.push_back("destroy " + name(id)); }
  void create_tile(NativeTileId id) override { calls.push_back("tile " + name(id)); }
  void destroy_tile(NativeTileId id) override { calls.push_back("untile " + name(id)); }
  NativeSurfaceInfo bind(NativeTileId id, geom::DeviceIntRect) override {
    calls.push_back("bind " + name(id));
    return {0, 0, framebuffer_};
  }
  void unbind() override { calls.push_back("unbind"); }
  void begin_frame() override { calls.push_back("begin"); }
  void add_surface(NativeSurfaceId id, geom::DeviceIntPoint, geom::DeviceIntRect) override {
    calls.push_back("add " + name(id));
  }
  void end_frame() override { calls.push_back("end"); }

  std::vector<std::string> calls;

 private:
  std::string name(NativeSurfaceId id) const {
    const auto it = std::find(surfaces_.begin(), surfaces_.end(), id.value);
    if (it == surfaces_.end()) return fmt::format("unknown {}", id.value);
    return fmt::format("s{}", it - surfaces_.begin());
  }
  std::string name(NativeTileId id) const {
    return fmt::format("{} {} {}", name(id.surface_id), id.x, id.y);
  }

  gl::GLuint framebuffer_;
  std::vector<uint64_t> surfaces_;
};

class PictureCacheEndToEnd : public test::EngineOnDriver {
 protected:
  void SetUp() override {
    EngineOnDriver::SetUp();
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
  }

  // A renderer with the picture cache on (unless `picture_caching` is false), compositing the
  // tiles itself with at most `partial_present_rects` dirty rectangles (0: partial present off).
  void start(uint64_t partial_present_rects, bool picture_caching = true) {
    start(CompositorConfig{CompositorConfig::Draw{partial_present_rects}}, picture_caching);
  }
  void start(CompositorConfig compositor, bool picture_caching = true) {
    RendererOptions options;
    options.global_enable_picture_caching = picture_caching;
    options.compositor_config = std::move(compositor);
    options.testing = testing_;
    start_engine(std::move(options), recorder_);
    document_ = api().add_document({kWidth, kHeight}, 0);
  }

  static api::CommonItemProperties common(const geom::LayoutRect& rect) {
    api::CommonItemProperties c;
    c.clip_rect = rect;
    c.clip_id = api::ClipId::root(kPipeline);
    c.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    return c;
  }

  // A display list of solid rectangles, in order.
  static api::DisplayListBuilder rects(
      const std::vector<std::pair<geom::LayoutRect, api::ColorF>>& items) {
    api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
    for (const auto& [rect, color] : items) builder.push_rect(common(rect), color);
    return builder;
  }

  // Sends a transaction that asks for a frame, with `builder`'s list as the root pipeline's when
  // given, and waits until the backend has answered it.
  void send(std::optional<api::DisplayListBuilder> builder, bool invalidate = false,
            std::optional<geom::DeviceIntPoint> pan = std::nullopt) {
    api::Transaction txn;
    if (invalidate) txn.invalidate_rendered_frame();
    if (pan) txn.set_pan(*pan);
    if (builder) {
      txn.set_display_list(api::Epoch{++epoch_}, api::ColorF{0, 0, 1, 1}, {kWidth, kHeight},
                           std::move(*builder).finalize(), false);
      txn.set_root_pipeline(kPipeline);
    }
    txn.generate_frame();
    ASSERT_TRUE(send_and_wait_for_answer(document_, std::move(txn)))
        << "the backend never answered";
    // The frame, when one was built, is on the result channel before the answer.
    r().update();
    ASSERT_FALSE(r().active_documents.empty());
  }

  test::NotifierLog::FrameReady last_answer() const {
    std::lock_guard lock(log_->mutex);
    return log_->frames.back();
  }

  Rendered render() {
    recorder_->clear();
    auto result = r().render({kWidth, kHeight});
    Rendered rendered;
    rendered.calls = recorder_->calls();
    if (result.is_err()) {
      ADD_FAILURE() << result.error().size() << " render errors";
      return rendered;
    }
    rendered.output = std::move(result).value();
    r().device.reset_read_target();
    rendered.pixels = test::read_texels(gl(), kWidth, kHeight, api::ImageFormat::RGBA8);
    return rendered;
  }

  // The pixel at (x, y) from the top left.
  static P at(const Rendered& rendered, int32_t x, int32_t y) {
    return rendered.pixels.at(static_cast<size_t>((kHeight - 1 - y) * kWidth + x));
  }

  const Frame& frame() { return r().active_documents.at(0).second.frame; }

  // The textures that `rendered` created or gave storage.
  static size_t textures_made(const Rendered& rendered) {
    return static_cast<size_t>(
        std::count_if(rendered.calls.begin(), rendered.calls.end(), [](const test::GlCall& call) {
          return call.op == gl::GlOp::gen_textures || call.op == gl::GlOp::tex_image_3d ||
                 call.op == gl::GlOp::tex_storage_3d;
        }));
  }

  // The tiles drawn by the frame the renderer holds.
  size_t tiles_drawn() {
    size_t n = 0;
    for (const RenderPass& pass : frame().passes) {
      if (const auto* off = std::get_if<RenderPass::OffScreen>(&pass.kind)) {
        n += off->picture_cache.size();
      }
    }
    return n;
  }

  // The GL ids of the programs bound by `rendered`'s draws.
  static std::vector<std::string> programs_used(const Rendered& rendered) {
    std::vector<std::string> used;
    std::string current = "none";
    for (const test::GlCall& call : rendered.calls) {
      if (call.op == gl::GlOp::use_program) current = call.args;
      const bool draw = call.op == gl::GlOp::draw_elements ||
                        call.op == gl::GlOp::draw_elements_instanced ||
                        call.op == gl::GlOp::draw_arrays;
      if (draw && std::find(used.begin(), used.end(), current) == used.end()) {
        used.push_back(current);
      }
    }
    return used;
  }
  std::string composite_program() {
    const Program* program = r().shaders->composite.program();
    return program ? std::to_string(program->id) : "not built";
  }

  void expect_a_pan_moves_the_content(bool picture_caching);

  std::shared_ptr<test::RecordingGlTable> recorder_;
  uint32_t epoch_ = 0;
  bool testing_ = false;  // the renderer's testing mode, read by `start`
};

// The union of a slice's recorded rects; none when it recorded nothing.
std::optional<geom::WorldRect> union_of(const std::vector<geom::WorldRect>& rects) {
  std::optional<geom::WorldRect> all;
  for (const geom::WorldRect& rect : rects) all = all ? all->union_rect(rect) : rect;
  return all;
}

TEST_P(PictureCacheEndToEnd, InTestingModeTheOutputCarriesTheRectsEachSliceRedraws) {
  testing_ = true;
  start(0);
  const auto list = [](float x) { return rects({{{{x, 8}, {16, 16}}, {1, 0, 0, 1}}}); };
  send(list(8));
  const Rendered first = render();
  ASSERT_EQ(first.output.recorded_dirty_regions.size(), 1u) << "one slice";
  const std::optional<geom::WorldRect> drawn = union_of(first.output.recorded_dirty_regions[0]);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(drawn->contains_rect(geom::WorldRect{{8, 8}, {16, 16}}));
  const std::vector<geom::WorldRect>& rects_drawn = first.output.recorded_dirty_regions[0];
  EXPECT_TRUE(std::is_sorted(rects_drawn.begin(), rects_drawn.end(),
                             [](const geom::WorldRect& a, const geom::WorldRect& b) {
                               return a.origin.x < b.origin.x ||
                                      (a.origin.x == b.origin.x && a.origin.y < b.origin.y);
                             }));

  // The frame drawn again: its records went with its first render.
  EXPECT_TRUE(render().output.recorded_dirty_regions.empty());

  // The same list: the slice redraws nothing.
  send(list(8));
  const Rendered same = render();
  ASSERT_EQ(same.output.recorded_dirty_regions.size(), 1u);
  EXPECT_TRUE(same.output.recorded_dirty_regions[0].empty());

  // The item moved: where it is now is redrawn.
  send(list(40));
  const Rendered moved = render();
  ASSERT_EQ(moved.output.recorded_dirty_regions.size(), 1u);
  const std::optional<geom::WorldRect> redrawn = union_of(moved.output.recorded_dirty_regions[0]);
  ASSERT_TRUE(redrawn);
  EXPECT_TRUE(redrawn->contains_rect(geom::WorldRect{{40, 8}, {16, 16}}));
}

TEST_P(PictureCacheEndToEnd, OutsideTestingModeNoDirtyRegionIsRecorded) {
  start(0);
  send(rects({{{{8, 8}, {16, 16}}, {1, 0, 0, 1}}}));
  EXPECT_TRUE(render().output.recorded_dirty_regions.empty());
}

TEST_P(PictureCacheEndToEnd, AnUnchangedFrameCompositesEveryTileFromTheCache) {
  start(0);
  const std::vector<std::pair<geom::LayoutRect, api::ColorF>> items = {
      {{{8, 4}, {16, 24}}, {1, 0, 0, 1}}, {{{30, 30}, {20, 20}}, {0, 1, 0, 0.5f}}};
  send(rects(items));
  EXPECT_TRUE(last_answer().composite);
  EXPECT_GT(frame().passes.size(), 1u) << "the tiles are drawn before they are composited";
  const Rendered first = render();
  ASSERT_FALSE(first.pixels.empty());
  // Red, half green over the clear colour, and the clear colour.
  EXPECT_EQ(at(first, 10, 10), (P{255, 0, 0, 255}));
  EXPECT_EQ(at(first, 40, 40), (P{127, 255, 127, 255}));
  EXPECT_EQ(at(first, 60, 2), (P{255, 255, 255, 255}));
  EXPECT_GT(programs_used(first).size(), 1u) << "the tiles are drawn, then composited";

  struct Case {
    const char* name;
    bool resend;
  };
  for (const Case& c : {Case{"the same list sent again", true}, Case{"a new frame only", false}}) {
    SCOPED_TRACE(c.name);
    send(c.resend ? std::optional(rects(items)) : std::nullopt);
    EXPECT_FALSE(last_answer().composite) << "nothing changed on screen";
    const Rendered again = render();
    ASSERT_FALSE(again.pixels.empty());
    EXPECT_EQ(again.pixels, first.pixels);
    EXPECT_EQ(programs_used(again), std::vector<std::string>{composite_program()});
    EXPECT_GE(again.output.stats.total_draw_calls, 1u);
    EXPECT_EQ(frame().passes.size(), 1u) << "no tile is drawn";
    EXPECT_EQ(textures_made(again), 0u) << "textures are kept";
  }
}

// Content 32 pixels wide makes a slice of tiles 16 pixels wide (as tall as the frame): each
// 16-pixel column below is a tile, all over one blue backdrop.
TEST_P(PictureCacheEndToEnd, PartialPresentRedrawsOnlyTheTilesAMovedItemTouches) {
  start(1);
  const api::ColorF blue{0, 0, 1, 1}, red{1, 0, 0, 1}, green{0, 1, 0, 1};
  const auto list = [&](float green_y) {
    return rects({{{{0, 0}, {32, 64}}, blue},
                  {{{0, 8}, {16, 16}}, red},
                  {{{16, green_y}, {16, 16}}, green}});
  };
  using Rects = std::vector<geom::DeviceIntRect>;

  send(list(8));
  const Rendered first = render();
  ASSERT_FALSE(first.pixels.empty());
  EXPECT_EQ(tiles_drawn(), 2u);
  EXPECT_EQ(first.output.stats.dirty_rects, (Rects{{{0, 0}, {kWidth, kHeight}}}));
  EXPECT_EQ(at(first, 8, 16), (P{255, 0, 0, 255}));
  EXPECT_EQ(at(first, 24, 16), (P{0, 255, 0, 255}));

  send(list(8));
  const Rendered unchanged = render();
  EXPECT_EQ(tiles_drawn(), 0u);
  EXPECT_EQ(unchanged.output.stats.dirty_rects, Rects{});
  EXPECT_EQ(unchanged.output.stats.total_draw_calls, 0u);
  EXPECT_EQ(unchanged.pixels, first.pixels);

  send(list(40));
  const Rendered moved = render();
  EXPECT_EQ(tiles_drawn(), 1u);
  EXPECT_EQ(textures_made(moved), 0u) << "the tile is redrawn in its texture";
  // The whole of the redrawn tile, also where it lies beyond the frame.
  EXPECT_EQ(moved.output.stats.dirty_rects, (Rects{{{16, 0}, {16, 512}}}));
  EXPECT_EQ(at(moved, 8, 16), (P{255, 0, 0, 255})) << "the untouched tile keeps its content";
  EXPECT_EQ(at(moved, 24, 16), (P{0, 0, 255, 255})) << "where the item was";
  EXPECT_EQ(at(moved, 24, 48), (P{0, 255, 0, 255})) << "where the item went";

  // A host that lost its framebuffer asks for all of it: every tile is composited again, from
  // the cache.
  send(std::nullopt, true);
  gl().clear_color(1, 0, 1, 1);
  gl().clear(gl::COLOR_BUFFER_BIT);
  const Rendered redrawn = render();
  EXPECT_EQ(redrawn.output.stats.dirty_rects, (Rects{{{0, 0}, {kWidth, kHeight}}}));
  EXPECT_EQ(programs_used(redrawn), std::vector<std::string>{composite_program()});
  EXPECT_EQ(redrawn.pixels, moved.pixels);
}

// A pan moves what is on screen by whole device pixels, with or without the picture cache; with it,
// the tiles are composited at their panned places.
void PictureCacheEndToEnd::expect_a_pan_moves_the_content(bool picture_caching) {
  start(0, picture_caching);
  send(rects({{{{8, 4}, {16, 24}}, {1, 0, 0, 1}}, {{{40, 36}, {12, 12}}, {0, 1, 0, 1}}}));
  const Rendered first = render();
  ASSERT_FALSE(first.pixels.empty());
  const P red{255, 0, 0, 255}, green{0, 255, 0, 255}, clear = at(first, 60, 2);
  EXPECT_EQ(at(first, 10, 10), red);
  EXPECT_EQ(at(first, 45, 40), green);

  send(std::nullopt, false, geom::DeviceIntPoint{20, 10});
  EXPECT_TRUE(last_answer().composite);
  const Rendered panned = render();
  ASSERT_FALSE(panned.pixels.empty());
  if (picture_caching) {
    EXPECT_EQ(tiles_drawn(), 0u) << "the cached tiles are only placed anew";
  }
  struct Probe {
    int32_t x, y;
    P expected;
  };
  for (const Probe& p :
       {Probe{30, 20, red}, Probe{43, 37, red}, Probe{28, 14, red}, Probe{27, 13, clear},
        Probe{22, 20, clear}, Probe{45, 40, clear}, Probe{61, 50, green}}) {
    EXPECT_EQ(at(panned, p.x, p.y), p.expected) << "at " << p.x << ", " << p.y;
  }
}

TEST_P(PictureCacheEndToEnd, APanMovesTheCachedTiles) { expect_a_pan_moves_the_content(true); }

TEST_P(PictureCacheEndToEnd, APanMovesTheContentWithoutTheCache) {
  expect_a_pan_moves_the_content(false);
}

// The surfaces and tiles that frame building allocates reach the host's compositor before the
// frame that draws into them, and an unchanged frame only places the surface again.
TEST_P(PictureCacheEndToEnd, NativeSurfaceOperationsOfFrameBuildingReachTheCompositor) {
  auto compositor = std::make_shared<RecordingCompositor>(host().host_framebuffer());
  start(CompositorConfig{CompositorConfig::Native{0, compositor}});
  const auto list = [] { return rects({{{{8, 4}, {40, 40}}, {1, 0, 0, 1}}}); };
  using Calls = std::vector<std::string>;

  send(list());
  render();
  EXPECT_EQ(compositor->calls, (Calls{"create s0 1024x512 opaque", "tile s0 0 0", "begin",
                                      "bind s0 0 0", "unbind", "add s0", "end"}));

  compositor->calls.clear();
  send(list());
  render();
  EXPECT_EQ(compositor->calls, (Calls{"begin", "add s0", "end"}));

  // Without content the surface goes, and nothing is placed.
  compositor->calls.clear();
  send(rects({}));
  render();
  EXPECT_EQ(compositor->calls, (Calls{"destroy s0", "begin", "end"}));
}

VX_INSTANTIATE_GL_FLAVOURS(PictureCacheEndToEnd);

}  // namespace
}  // namespace vexil
