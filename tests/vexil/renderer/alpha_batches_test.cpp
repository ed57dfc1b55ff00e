// Batch containers and clip batch lists: the GL state sequences on a scripted table, and the
// opaque and transparent passes on the driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/vexil/renderer/support/bare_renderer.h"
#include "tests/vexil/renderer/support/frame_records.h"
#include "tests/vexil/renderer/support/texture_readback.h"
#include "vexil/src/device/texture.h"

namespace vexil {
namespace {

using gl::GlOp;

// The fake table reports this location for the uMode uniform, so a recorded uniform_1i call whose
// first argument is 5 is a change of shader mode and uploads to other uniforms can be told apart.
constexpr gl::GLint kModeLocation = 5;

// Expected calls are compared with the recorder's as text, so this must print them just as the
// recorder does: the name, then the arguments joined by a comma and a space. call("blend_func", 1,
// 0) gives "blend_func(1, 0)", and a call without arguments keeps its empty brackets. GL enums
// print as plain numbers.
template <typename... A>
std::string call(std::string_view name, A... args) {
  std::vector<std::string> texts = {fmt::format("{}", args)...};
  return fmt::format("{}({})", name, fmt::join(texts, ", "));
}

BlendMode mode(auto m) { return BlendMode{m}; }

// The instances are value-initialised, because on the scripted table only their number matters: it
// comes out as the last argument of the instanced draw, which lets tests tell batches apart by
// giving them different counts. A count of 0 serves callers that fill in real instances
// afterwards.
DrawBatch solid_batch(BlendMode blend, size_t instances = 1) {
  return DrawBatch{
      BatchKey{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}), blend},
      std::vector<PrimitiveInstanceData>(instances), BatchFeatures{}};
}

// Holds one instance, so if it were drawn by mistake it would show up as a draw with count 1.
DrawBatch text_batch(BlendMode blend) {
  return DrawBatch{
      BatchKey{BatchTextures::no_texture(), BatchKind::text_run(GlyphFormat::Alpha), blend},
      std::vector<PrimitiveInstanceData>(1), BatchFeatures{}};
}

// Each case gets a fresh recorder, and the whole call list is compared, so an extra call or a
// changed order fails as surely as a wrong factor.
TEST(SetBlendMode, EachModeSetsItsEquationAndFactors) {
  const gl::GLenum add = gl::FUNC_ADD;
  struct Case {
    BlendMode mode;
    std::vector<std::string> calls;
  };
  // Among the advanced modes, Normal goes back to the add equation and sets its own factors after
  // the barrier, while the others shown pick a KHR equation and leave the blend factors alone.
  const Case cases[] = {
      {mode(BlendMode::Alpha{}),
       {call("blend_equation", add),
        call("blend_func_separate", gl::SRC_ALPHA, gl::ONE_MINUS_SRC_ALPHA, gl::ONE, gl::ONE)}},
      {mode(BlendMode::PremultipliedAlpha{}),
       {call("blend_equation", add), call("blend_func", gl::ONE, gl::ONE_MINUS_SRC_ALPHA)}},
      {mode(BlendMode::PremultipliedDestOut{}),
       {call("blend_equation", add), call("blend_func", gl::ZERO, gl::ONE_MINUS_SRC_ALPHA)}},
      {mode(BlendMode::SubpixelDualSource{}),
       {call("blend_equation", add), call("blend_func_separate", gl::ONE, gl::ONE_MINUS_SRC1_COLOR,
                                          gl::ONE, gl::ONE_MINUS_SRC1_ALPHA)}},
      // The constant's alpha is always one.
      {mode(BlendMode::SubpixelConstantTextColor{{0.25f, 0.5f, 0.75f, 0.5f}}),
       {call("blend_color", 0.25, 0.5, 0.75, 1), call("blend_equation", add),
        call("blend_func_separate", gl::CONSTANT_COLOR, gl::ONE_MINUS_SRC_COLOR, 0x8003,
             gl::ONE_MINUS_SRC_ALPHA)}},
      {mode(BlendMode::SubpixelWithBgColor{}),
       {call("blend_equation", add),
        call("blend_func_separate", gl::ZERO, gl::ONE_MINUS_SRC_COLOR, gl::ZERO, gl::ONE)}},
      {mode(BlendMode::Advanced{api::MixBlendMode::Normal}),
       {call("blend_barrier_khr"),
        call("blend_func_separate", gl::ZERO, gl::SRC_COLOR, gl::ZERO, gl::SRC_ALPHA),
        call("blend_equation", add)}},
      {mode(BlendMode::Advanced{api::MixBlendMode::Multiply}),
       {call("blend_barrier_khr"), call("blend_equation", gl::MULTIPLY_KHR)}},
      {mode(BlendMode::Advanced{api::MixBlendMode::Luminosity}),
       {call("blend_barrier_khr"), call("blend_equation", gl::HSL_LUMINOSITY_KHR)}},
  };
  for (const Case& c : cases) {
    test::RecordingFake f = test::make_recording_fake();
    set_blend_mode(*f.recorder, c.mode, true);
    // The case's last expected call is printed on failure, since the loop gives no other sign of
    // which mode went wrong.
    EXPECT_EQ(f.recorder->texts(), c.calls) << c.calls.back();
  }
  // A coherent driver needs no barrier.
  test::RecordingFake f = test::make_recording_fake();
  set_blend_mode(*f.recorder, mode(BlendMode::Advanced{api::MixBlendMode::Screen}), false);
  EXPECT_EQ(f.recorder->texts(), std::vector<std::string>{call("blend_equation", gl::SCREEN_KHR)});
}

// A renderer over a scripted table, inside a device frame.
class BatchContainerCalls : public ::testing::Test {
 protected:
  // The fake is given its extension and uniform location before the renderer is built on it. The
  // debug extension matters to the clip list test, which looks for debug group calls. The frame
  // opened here stays open for the whole test and is closed in TearDown.
  void SetUp() override {
    f_ = test::make_recording_fake();
    f_.fake->extensions = {"GL_KHR_debug"};
    f_.fake->uniform_locations["uMode"] = kModeLocation;
    renderer_ = test::make_bare_renderer(f_.recorder);
    renderer_->device.begin_frame();
  }
  // The device frame has to end before the renderer is given up; deinit takes ownership through
  // the move, so r() must not be used after it.
  void TearDown() override {
    renderer_->device.end_frame();
    Renderer::deinit(std::move(renderer_));
  }

  Renderer& r() { return *renderer_; }

  // The blend, depth, scissor, mode and draw calls of drawing `container` into a texture layer
  // with depth.
  std::vector<std::string> draw(const AlphaBatchContainer& container,
                                FramebufferKind kind = FramebufferKind::Other) {
    f_.recorder->clear();
    RendererStats stats;
    // The kind and the target have to agree: Main draws into the default framebuffer, anything
    // else into a texture layer with depth. Both are 100 by 100, so the same projection fits
    // either.
    const DrawTarget target =
        kind == FramebufferKind::Main
            ? DrawTarget{DrawTarget::Default{{{0, 0}, {100, 100}}, {100, 100}, false}}
            : DrawTarget{DrawTarget::Texture{{100, 100}, 0, true, {}, FBOId{9}, 1, 0}};
    r().device.bind_draw_target(target);
    // Drops the calls made by binding the target, so that the result starts with the first call of
    // the container itself.
    f_.recorder->clear();
    r().draw_alpha_batch_container(container, target, {0, 0}, kind, target_projection({100, 100}),
                                   RenderTaskGraph(FrameId{1}, {}), stats);
    std::vector<std::string> out;
    // Keeps the chosen calls in the order they were made, and ignores the rest, such as buffer
    // uploads and texture binds, so that expectations depend only on blending, depth, scissor,
    // mode and draws.
    for (const test::GlCall& c : f_.recorder->calls()) {
      switch (c.op) {
        case GlOp::enable:
        case GlOp::disable:
        case GlOp::depth_func:
        case GlOp::depth_mask:
        case GlOp::scissor:
        case GlOp::blend_equation:
        case GlOp::blend_func:
        case GlOp::blend_func_separate:
        case GlOp::blend_color:
        case GlOp::draw_elements_instanced: out.push_back(c.text()); break;
        case GlOp::uniform_1i:
          // The comma in the prefix ends the number: "5," matches location 5 but not location 50.
          if (c.args.starts_with(fmt::format("{},", kModeLocation))) out.push_back(c.text());
          break;
        default: break;
      }
    }
    return out;
  }

  test::RecordingFake f_;
  std::unique_ptr<Renderer> renderer_;
};

// Only the instance count varies between batched draws; the other arguments are the same for every
// quad batch here.
std::string draw_call(int count) { return call("draw_elements_instanced", 4, 6, 5123, 0, count); }
std::string mode_call(int mode) { return call("uniform_1i", kModeLocation, mode); }

// Six batches give ten draws: one for each of the two premultiplied batches, three for each of the
// two subpixel batches over a background, and one for each of the two constant colour batches.
TEST_F(BatchContainerCalls, TransparentBatchesSetTheBlendStateOnlyWhenTheModeChanges) {
  AlphaBatchContainer container;
  container.alpha_batches = {
      solid_batch(mode(BlendMode::PremultipliedAlpha{})),
      solid_batch(mode(BlendMode::PremultipliedAlpha{}), 2),
      solid_batch(mode(BlendMode::SubpixelWithBgColor{})),
      solid_batch(mode(BlendMode::SubpixelWithBgColor{})),
      solid_batch(mode(BlendMode::SubpixelConstantTextColor{{1, 0, 0, 1}})),
      solid_batch(mode(BlendMode::SubpixelConstantTextColor{{0, 1, 0, 1}})),
  };
  const std::string add = call("blend_equation", gl::FUNC_ADD);
  // One batch in this mode is drawn three times over the same instances, with shader modes 3, 4
  // and 5 and different factors each time. The last pass leaves its own factors behind, so a
  // second batch of the same mode must start again from the first pass's state; that is why this
  // whole sequence is expected twice.
  const std::vector<std::string> subpixel_bg = {
      add,
      call("blend_func_separate", gl::ZERO, gl::ONE_MINUS_SRC_COLOR, gl::ZERO, gl::ONE),
      mode_call(3),
      draw_call(1),
      add,
      call("blend_func_separate", gl::ONE_MINUS_DST_ALPHA, gl::ONE, gl::ZERO, gl::ONE),
      mode_call(4),
      draw_call(1),
      add,
      call("blend_func_separate", gl::ONE, gl::ONE, gl::ONE, gl::ONE_MINUS_SRC_ALPHA),
      mode_call(5),
      draw_call(1),
  };
  const std::string const_factors = call("blend_func_separate", gl::CONSTANT_COLOR,
                                         gl::ONE_MINUS_SRC_COLOR, 0x8003, gl::ONE_MINUS_SRC_ALPHA);
  // The second premultiplied batch adds only its draw: its mode equals the previous one, so
  // neither the equation nor the factors are sent again.
  std::vector<std::string> expected = {call("enable", gl::BLEND), add,
                                       call("blend_func", gl::ONE, gl::ONE_MINUS_SRC_ALPHA),
                                       draw_call(1), draw_call(2)};
  expected.insert(expected.end(), subpixel_bg.begin(), subpixel_bg.end());
  expected.insert(expected.end(), subpixel_bg.begin(), subpixel_bg.end());
  // The text colour is part of the mode's value. Red followed by green therefore counts as a
  // change, and the colour, equation and factors are all set again.
  expected.insert(expected.end(),
                  {call("blend_color", 1, 0, 0, 1), add, const_factors, draw_call(1),
                   call("blend_color", 0, 1, 0, 1), add, const_factors, draw_call(1),
                   // Only transparent batches: the depth test is never turned on.
                   call("disable", gl::DEPTH_TEST), call("disable", gl::BLEND)});
  EXPECT_EQ(draw(container), expected);
  EXPECT_TRUE(r().renderer_errors.empty());
}

// Drawn one instance at a time, the instance buffer holds only the batch's last record after
// the first pass of subpixel text over a background, so the other two passes go one at a time.
TEST_F(BatchContainerCalls, UnbatchedSubpixelTextOverABackgroundDrawsEveryPassOneInstanceAtATime) {
  AlphaBatchContainer container;
  container.alpha_batches = {solid_batch(mode(BlendMode::SubpixelWithBgColor{}), 3)};
  r().debug_flags = api::debug_flags::DISABLE_BATCHING;
  // The draw helper is not used here because it filters out buffer fills and non-instanced draws,
  // which are what this test has to see, and because the stats are checked too.
  const DrawTarget target{DrawTarget::Texture{{100, 100}, 0, true, {}, FBOId{9}, 1, 0}};
  r().device.bind_draw_target(target);
  f_.recorder->clear();
  RendererStats stats;
  r().draw_alpha_batch_container(container, target, {0, 0}, FramebufferKind::Other,
                                 target_projection({100, 100}), RenderTaskGraph(FrameId{1}, {}),
                                 stats);
  // Each buffer upload is reduced to the word "fill", so the list shows whether every draw had its
  // own record loaded just before it.
  std::vector<std::string> draws;
  for (const test::GlCall& c : f_.recorder->calls()) {
    if (c.op == GlOp::uniform_1i && c.args.starts_with(fmt::format("{},", kModeLocation))) {
      draws.push_back(c.text());
    } else if (c.op == GlOp::buffer_data) {
      draws.push_back("fill");
    } else if (c.op == GlOp::draw_elements || c.op == GlOp::draw_elements_instanced) {
      draws.push_back(c.text());
    }
  }
  const std::string one = call("draw_elements", 4, 6, 5123, 0);
  std::vector<std::string> expected;
  // Three passes over three instances make nine draws. Each pass sets its mode once, then repeats
  // fill and draw three times; a pass without its fills would draw the last record again instead
  // of all three.
  for (int pass : {3, 4, 5}) {
    expected.push_back(mode_call(pass));
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"fill", one});
  }
  EXPECT_EQ(draws, expected);
  EXPECT_EQ(stats.total_draw_calls, 9u);
  EXPECT_TRUE(r().renderer_errors.empty());
}

// The counts 1 and 2 mark the batches, so draw 2 before draw 1 shows that the list is walked from
// its end. Depth writes and the scissor test are switched off again afterwards, but with no
// transparent batches nothing turns off the depth test.
TEST_F(BatchContainerCalls, OpaqueBatchesDrawLastFirstWithDepthAndKeepTheDepthTestOn) {
  AlphaBatchContainer container;
  container.opaque_batches = {solid_batch(mode(BlendMode::None{}), 1),
                              solid_batch(mode(BlendMode::None{}), 2)};
  container.task_scissor_rect = geom::DeviceIntRect{{10, 20}, {30, 40}};
  EXPECT_EQ(draw(container),
            (std::vector<std::string>{
                call("enable", gl::SCISSOR_TEST), call("scissor", 10, 20, 30, 40),
                call("disable", gl::BLEND), call("depth_func", gl::LEQUAL),
                call("enable", gl::DEPTH_TEST), call("depth_mask", 1), draw_call(2), draw_call(1),
                call("depth_mask", 0), call("disable", gl::SCISSOR_TEST)}));
}

// Each solid batch has its own count, 2, 4 and 5, while the text batches have 1 and the gradient
// 3. Seeing just 2, 4, 5 shows which batches were dropped and that the others kept their order.
TEST_F(BatchContainerCalls, DisabledTextAndGradientsAreSkippedInBothPassesInOrder) {
  r().debug_flags = api::debug_flags::DISABLE_TEXT_PRIMS | api::debug_flags::DISABLE_GRADIENT_PRIMS;
  AlphaBatchContainer container;
  DrawBatch gradient = solid_batch(mode(BlendMode::None{}), 3);
  // Changing the kind in the key is enough to make the batch count as a gradient; its instances
  // are not looked at.
  gradient.key.kind = BatchKind::brush(BrushBatchKind::LinearGradient{});
  container.opaque_batches = {text_batch(mode(BlendMode::None{})),
                              solid_batch(mode(BlendMode::None{}), 2), gradient};
  container.alpha_batches = {solid_batch(mode(BlendMode::PremultipliedAlpha{}), 4),
                             text_batch(mode(BlendMode::PremultipliedAlpha{})),
                             solid_batch(mode(BlendMode::PremultipliedAlpha{}), 5)};
  std::vector<std::string> draws;
  for (const std::string& c : draw(container)) {
    if (c.starts_with("draw_elements_instanced")) draws.push_back(c);
  }
  EXPECT_EQ(draws, (std::vector<std::string>{draw_call(2), draw_call(4), draw_call(5)}));
}

TEST_F(BatchContainerCalls, OverdrawDisplayBlendsOnlyInTheFramebuffer) {
  r().debug_flags = api::debug_flags::SHOW_OVERDRAW;
  AlphaBatchContainer container;
  container.opaque_batches = {solid_batch(mode(BlendMode::None{}))};
  container.alpha_batches = {solid_batch(mode(BlendMode::Alpha{}))};
  const std::string overdraw_factors = call("blend_func", gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
  const std::string alpha_factors =
      call("blend_func_separate", gl::SRC_ALPHA, gl::ONE_MINUS_SRC_ALPHA, gl::ONE, gl::ONE);
  const std::string add = call("blend_equation", gl::FUNC_ADD);
  struct Case {
    FramebufferKind kind;
    // The call made at the points where blending would normally be turned off: before the opaque
    // pass and at the very end. In the main framebuffer overdraw display needs blending
    // throughout, so there it is an enable.
    std::string blend_off;
    // The factors of the transparent batch. Its Alpha mode is overridden by the overdraw factors
    // in the main framebuffer and kept in any other target.
    std::string factors;
  };
  const Case cases[] = {{FramebufferKind::Main, call("enable", gl::BLEND), overdraw_factors},
                        {FramebufferKind::Other, call("disable", gl::BLEND), alpha_factors}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        draw(container, c.kind),
        (std::vector<std::string>{
            c.blend_off, call("depth_func", gl::LEQUAL), call("enable", gl::DEPTH_TEST),
            call("depth_mask", 1), draw_call(1), call("depth_mask", 0), call("enable", gl::BLEND),
            add, c.factors, draw_call(1), call("disable", gl::DEPTH_TEST), c.blend_off}));
  }
}

TEST_F(BatchContainerCalls, ABatchWhoseProgramFailsToBuildIsSkippedWithItsErrorQueued) {
  // The renderer already exists by now, so the failure strikes the programs that the batches ask
  // for while drawing.
  f_.fake->compile_succeeds = false;
  AlphaBatchContainer container;
  container.opaque_batches = {solid_batch(mode(BlendMode::None{}))};
  container.alpha_batches = {solid_batch(mode(BlendMode::SubpixelWithBgColor{}))};
  for (const std::string& c : draw(container)) EXPECT_FALSE(c.starts_with("draw_elements")) << c;
  // One error for each batch, one opaque and one transparent. The subpixel batch would take three
  // passes if it drew, yet its failure is queued once.
  ASSERT_EQ(r().renderer_errors.size(), 2u);
  for (const RendererError& e : r().renderer_errors) {
    EXPECT_TRUE(std::holds_alternative<RendererError::Shader>(e.value));
  }
}

// With no earlier mode to differ from, the batch sends no equation or factors and draws straight
// after blending is enabled. The next test covers the same mode after another one, which is fatal.
TEST_F(BatchContainerCalls, ANoneBatchFirstInTheTransparentPassDraws) {
  AlphaBatchContainer container;
  container.alpha_batches = {solid_batch(mode(BlendMode::None{}))};
  EXPECT_EQ(draw(container), (std::vector<std::string>{call("enable", gl::BLEND), draw_call(1),
                                                       call("disable", gl::DEPTH_TEST),
                                                       call("disable", gl::BLEND)}));
}

using BatchContainerCallsDeathTest = BatchContainerCalls;

TEST_F(BatchContainerCallsDeathTest, ANoneBatchAfterAnotherModeIsFatal) {
  // In this style the child process runs the test again from the start instead of carrying on from
  // a fork, which is safer when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AlphaBatchContainer container;
  // The Alpha batch matters: moving from it to None is a change of mode, and None has no blend
  // state to set in the transparent pass.
  container.alpha_batches = {solid_batch(mode(BlendMode::Alpha{})),
                             solid_batch(mode(BlendMode::None{}))};
  EXPECT_DEATH(draw(container), "bug: opaque blend in alpha pass");
}

TEST_F(BatchContainerCalls, ClipListsDrawEachTextureUnderItsOwnGroup) {
  ClipBatchList list;
  // Each id gets a real texture in the resolver's map, where the box shadow's cache source is
  // looked up at draw time. The instance count equals the id, giving lists of one and two.
  for (uint32_t id : {1u, 2u}) {
    r().texture_resolver->texture_cache_map.emplace(
        CacheTextureId{id}, r().device
                                .create_texture(api::TextureTarget::Array, api::ImageFormat::R8, 4,
                                                4, TextureFilter::Linear, std::nullopt, 1)
                                .value());
    list.box_shadows[TextureSource{TextureSource::TextureCache{
        CacheTextureId{id}, Swizzle::Rgba}}] = std::vector<ClipMaskInstance>(id);
  }
  list.slow_rectangles.resize(3);
  list.fast_rectangles.resize(4);
  RendererStats stats;
  // Reduces the recording to group names and draws, so that each draw can be checked against the
  // group opened just before it.
  auto groups_and_draws = [&] {
    std::vector<std::string> out;
    for (const test::GlCall& c : f_.recorder->calls()) {
      if (c.op == GlOp::push_debug_group_khr || c.op == GlOp::draw_elements_instanced) {
        out.push_back(c.text());
      }
    }
    return out;
  };

  f_.recorder->clear();
  // An empty list must leave the GL untouched: no debug group, no program, no upload.
  r().draw_clip_batch_list(ClipBatchList{}, target_projection({64, 64}), stats);
  EXPECT_TRUE(f_.recorder->calls().empty());

  f_.recorder->clear();
  r().draw_clip_batch_list(list, target_projection({64, 64}), stats);
  const std::vector<std::string> calls = groups_and_draws();
  // Four groups with one draw each: slow rectangles, fast rectangles, then one for each box shadow
  // texture. The size is asserted first because the lines below index into the list.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_NE(calls[0].find("slow clip rectangles"), std::string::npos);
  EXPECT_EQ(calls[1], draw_call(3));
  EXPECT_NE(calls[2].find("fast clip rectangles"), std::string::npos);
  EXPECT_EQ(calls[3], draw_call(4));
  for (size_t i : {4u, 6u}) EXPECT_NE(calls[i].find("box-shadows"), std::string::npos);
  // The same stats object also went through the empty list above, so a total of 4 shows that it
  // counted nothing there.
  EXPECT_EQ(stats.total_draw_calls, 4u);

  // With clip masks disabled, even a full list makes no GL call.
  r().debug_flags = api::debug_flags::DISABLE_CLIP_MASKS;
  f_.recorder->clear();
  r().draw_clip_batch_list(list, target_projection({64, 64}), stats);
  EXPECT_TRUE(f_.recorder->calls().empty());
}

// The passes on the driver: solid rectangles through the renderer's own programs, with the
// records they read set up by hand.
class BatchContainerOnDriver : public test::GlFlavourTest {
 protected:
  // The base class is set up first because the renderer is built on its shared GL. Any GL error
  // then panics at once instead of passing unnoticed until the pixels are read.
  void SetUp() override {
    GlFlavourTest::SetUp();
    DeviceOptions options;
    options.panic_on_gl_error = true;
    renderer_ = test::make_bare_renderer(shared_gl(), options);
    renderer_->device.begin_frame();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed before making the renderer, so the pointer may be null.
    // The base class goes last, after the renderer has finished with the shared GL.
    if (renderer_) {
      renderer_->device.end_frame();
      Renderer::deinit(std::move(renderer_));
    }
    GlFlavourTest::TearDown();
  }
  Renderer& r() { return *renderer_; }

  std::unique_ptr<Renderer> renderer_;
};

// A larger z is nearer. Red covers 0 to 16 at z 1, green 8 to 24 at z 2, and blue the whole target
// at z 0, so each region of the image tests a different outcome of depth and blending.
TEST_P(BatchContainerOnDriver, OpaqueDepthHidesFartherPrimitivesAndTransparentOnesBlendOver) {
  constexpr int32_t kSize = 32;
  Device& device = r().device;
  test::GpuCacheBlocks blocks;
  PrimitiveHeaders headers;
  // A clip rectangle from -100 to 200 on both axes, larger than the target, so that clipping never
  // shapes the result.
  const geom::LayoutRect everything{{-100, -100}, {300, 300}};
  // Premultiplied colours, each drawn at full opacity.
  auto solid = [&](geom::LayoutRect rect, api::ColorF color, int32_t z) {
    // The instance does not hold the colour itself: it names a primitive header, and the header
    // holds the address of the colour block. Both containers have to be filled before
    // upload_records sends them to the GPU.
    const GpuCacheAddress address = blocks.push({GpuBlockData::from(color)});
    const PrimitiveHeaderIndex index =
        headers.push({rect, everything, address, TransformId{0}}, z, {65535, 0, 0, 0});
    return BrushInstance{.prim_header_address = index}.to_instance();
  };
  const PrimitiveInstanceData red = solid({{0, 0}, {16, 16}}, {1, 0, 0, 1}, 1);
  const PrimitiveInstanceData green = solid({{8, 8}, {16, 16}}, {0, 1, 0, 1}, 2);
  // Behind both opaque squares, half-transparent blue over the whole target.
  const PrimitiveInstanceData blue = solid({{0, 0}, {kSize, kSize}}, {0, 0, 0.5f, 0.5f}, 0);
  const RenderTaskData tasks[] = {test::picture_task_data({{0, 0}, {kSize, kSize}})};
  test::upload_records(r(), blocks, headers, tasks);

  gl::Texture target =
      device
          .create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, kSize, kSize,
                          TextureFilter::Nearest, RenderTargetInfo{true}, 1)
          .value();
  const DrawTarget draw_target = DrawTarget::from_texture(target, 0, true);
  device.bind_draw_target(draw_target);
  // A depth clear obeys the depth mask, so writes must be on for the clear to reach the depth
  // buffer. They are turned off again below, because the opaque pass switches them on and off
  // itself.
  device.enable_depth_write();
  device.clear_target(ClearColor{0, 0, 0, 0}, 1.0f, std::nullopt);
  device.gl().depth_mask(0);

  AlphaBatchContainer container;
  // The nearer green square is drawn first, so the red one must lose the depth test.
  container.opaque_batches = {solid_batch(mode(BlendMode::None{}), 0),
                              solid_batch(mode(BlendMode::None{}), 0)};
  // Red comes first in the list although it is farther away, because opaque batches are drawn from
  // the end of the list.
  container.opaque_batches[0].instances = {red};
  container.opaque_batches[1].instances = {green};
  container.alpha_batches = {solid_batch(mode(BlendMode::PremultipliedAlpha{}), 0)};
  container.alpha_batches[0].instances = {blue};
  RendererStats stats;
  r().draw_alpha_batch_container(container, draw_target, {0, 0}, FramebufferKind::Other,
                                 target_projection({kSize, kSize}), RenderTaskGraph(FrameId{1}, {}),
                                 stats);
  EXPECT_TRUE(r().renderer_errors.empty());
  EXPECT_EQ(stats.total_draw_calls, 3u);

  const auto pixels = test::read_texture(device, target);
  // Pixels are stored row by row, so with a width of 32 the pixel at (4, 4) has index 4 * 32 + 4 =
  // 132.
  auto at = [&](int32_t x, int32_t y) { return pixels[static_cast<size_t>(y * kSize + x)]; };
  using T = std::array<double, 4>;
  // Only red covers this point. The blue behind it must fail the depth test; if it were blended
  // in, red would drop to about half.
  EXPECT_EQ(at(4, 4), (T{255, 0, 0, 255}));
  // The overlap of the squares: green was drawn first and is nearer, so red is rejected here even
  // though it comes later.
  EXPECT_EQ(at(12, 12), (T{0, 255, 0, 255}));
  EXPECT_EQ(at(20, 20), (T{0, 255, 0, 255}));
  // Outside both squares, blue lands on the cleared transparent target: 0.5 + 0 * (1 - 0.5) = 0.5
  // for both blue and alpha. That is 127.5 of 255, which may round either way, hence the tolerance
  // of 1.
  const T blended = at(28, 4);
  EXPECT_NEAR(blended[2], 128, 1);
  EXPECT_NEAR(blended[3], 128, 1);
  EXPECT_EQ(blended[0], 0);

  // The device takes the texture by move, so it has to be deleted while the renderer still exists.
  device.delete_texture(std::move(target));
}

// Without an instantiation the parameterised test above would have no values to run with; this
// runs it for the GL flavours.
VX_INSTANTIATE_GL_FLAVOURS(BatchContainerOnDriver);

}  // namespace
}  // namespace vexil
