// The texture resolver on the driver in both context kinds: placeholders for missing pass
// outputs, saved targets read before and after their pass ends, the render-target pool that
// discards contents on return and drops textures idle for more than 30 frames; and its broken
// invariants, over a scripted table.
#include "vexil/src/renderer/texture_resolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/vexil/renderer/support/texture_readback.h"

namespace vexil {
namespace {

// Always an array texture, even with one layer, which is the binding the fixture's bound reads.
// The depth flag decides whether the target gets framebuffers with a depth attachment.
gl::Texture render_target(Device& device, int32_t layers = 1, bool depth = false,
                          int32_t side = 8) {
  Result<gl::Texture, TextureError> created =
      device.create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, side, side,
                            TextureFilter::Linear, RenderTargetInfo{depth}, layers);
  // The function must return a texture, so it cannot leave through a fatal gtest assertion; it
  // records the message and aborts.
  if (created.is_err()) {
    ADD_FAILURE() << created.error().message;
    std::abort();
  }
  return std::move(created).value();
}

// The index is matched against the previous pass's outputs first and the saved list afterwards, so
// the same source works before and after its pass ends.
TextureSource saved(uint64_t index) {
  return TextureSource{TextureSource::RenderTaskCache{SavedTargetIndex{index}, Swizzle::Rgba}};
}

class TextureResolverOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    recorder_ = std::make_shared<test::RecordingGlTable>(shared_gl());
    DeviceOptions options;
    options.panic_on_gl_error = true;
    device_.emplace(Device::create(recorder_, std::move(options)));
    // The frame has to be open before the resolver is made, since creating it already makes its
    // placeholder texture.
    device_->begin_frame();
    resolver_.emplace(TextureResolver::new_(*device_));
  }
  void TearDown() override {
    // The resolver gives up its textures through the device, so this comes before the frame ends
    // and the device goes. The base class tears down last, after the final GL call.
    resolver_->deinit(*device_);
    device_->end_frame();
    device_.reset();
    GlFlavourTest::TearDown();
  }

  // Looks at the actual binding and not at the recorded calls, so a bind that does nothing shows
  // as the old texture still being there.
  gl::GLuint bound(size_t unit) {
    return test::bound_on_unit(gl(), unit, test::kTextureBinding2DArray);
  }

  std::shared_ptr<test::RecordingGlTable> recorder_;
  std::optional<Device> device_;
  std::optional<TextureResolver> resolver_;
};

TEST_P(TextureResolverOnDriver, PreviousPassSourcesFallBackToTheOpaqueWhitePlaceholder) {
  const gl::GLuint dummy = resolver_->dummy_cache_texture.id;
  // Each source gets a unit of its own, so one successful bind cannot hide another that did
  // nothing.
  resolver_->bind(TextureSource{TextureSource::PrevPassColor{}}, 4, *device_);
  resolver_->bind(TextureSource{TextureSource::PrevPassAlpha{}}, 3, *device_);
  resolver_->bind(TextureSource{TextureSource::Dummy{}}, 1, *device_);
  EXPECT_EQ(bound(4), dummy);
  EXPECT_EQ(bound(3), dummy);
  EXPECT_EQ(bound(1), dummy);
  EXPECT_EQ(resolver_->resolve(TextureSource{TextureSource::PrevPassColor{}})->texture,
            &resolver_->dummy_cache_texture);
  // A default source stands for no texture and resolves to an empty optional, unlike the
  // previous-pass sources, which get the placeholder.
  EXPECT_FALSE(resolver_->resolve(TextureSource{}).has_value());

  const auto texels = test::read_texture(*device_, resolver_->dummy_cache_texture);
  ASSERT_EQ(texels.size(), 1u);
  EXPECT_EQ(texels[0], (std::array<double, 4>{255, 255, 255, 255}));
}

TEST_P(TextureResolverOnDriver, ASavedTargetIsReadFromThePreviousPassUntilItsPassEnds) {
  gl::Texture color = render_target(*device_);
  gl::Texture alpha = render_target(*device_);
  // The ids are noted now because the textures are moved into the resolver below.
  const gl::GLuint color_id = color.id;
  const gl::GLuint alpha_id = alpha.id;
  // Alpha is passed first, yet colour carries index 0: colour is saved first, and each index must
  // equal the number of targets saved before it.
  resolver_->end_pass(*device_, PassOutput{std::move(alpha), SavedTargetIndex{1}},
                      PassOutput{std::move(color), SavedTargetIndex{0}});

  // Neither is saved yet: the index finds the previous pass's output that carries it.
  resolver_->bind(saved(0), 0, *device_);
  resolver_->bind(saved(1), 1, *device_);
  EXPECT_EQ(bound(0), color_id);
  EXPECT_EQ(bound(1), alpha_id);
  // An index that no output carries binds nothing.
  resolver_->bind(saved(2), 0, *device_);
  // Unit 0 still has the colour target from the earlier bind.
  EXPECT_EQ(bound(0), color_id);

  // The next pass saves them, colour first.
  resolver_->end_pass(*device_, std::nullopt, std::nullopt);
  ASSERT_EQ(resolver_->saved_targets.size(), 2u);
  EXPECT_EQ(resolver_->resolve(saved(0))->texture->id, color_id);
  EXPECT_EQ(resolver_->resolve(saved(1))->texture->id, alpha_id);
  resolver_->bind(TextureSource{TextureSource::PrevPassColor{}}, 4, *device_);
  // With no outputs from the pass that just ended, the source falls back to the placeholder,
  // although the old colour target is still saved.
  EXPECT_EQ(bound(4), resolver_->dummy_cache_texture.id);

  // The end of the frame hands everything back to the pool.
  resolver_->end_frame(*device_, device_->frame_id());
  EXPECT_FALSE(resolver_->prev_pass_color || resolver_->prev_pass_alpha);
  EXPECT_TRUE(resolver_->saved_targets.empty());
  // Both targets end up in the pool for reuse; neither is deleted.
  EXPECT_EQ(resolver_->render_target_pool.size(), 2u);
}

TEST_P(TextureResolverOnDriver, ReturningATextureDiscardsEveryLayerAndRestoresTheDrawFramebuffer) {
  struct Case {
    bool depth;
    std::string attachments;
  };
  const Case cases[] = {{false, "[36064]"}, {true, "[36064, 36096]"}};
  for (const Case& c : cases) {
    gl::Texture texture = render_target(*device_, 2, c.depth);
    // Copied before the texture is moved away. A target with depth is discarded through its depth
    // framebuffers, so that both attachments are covered.
    const std::vector<FBOId> fbos = c.depth ? texture.fbos_with_depth : texture.fbos;
    // Puts a known framebuffer in place, whose id must be bound again at the end.
    device_->reset_draw_target();
    const FBOId before = device_->bound_draw_framebuffer();
    recorder_->clear();
    resolver_->return_to_pool(*device_, std::move(texture));

    std::vector<std::string> expected;
    // Two layers make five calls: bind and invalidate for each layer, then one bind back to the
    // earlier framebuffer.
    for (FBOId fbo : fbos) {
      expected.push_back(fmt::format("bind_framebuffer(36009, {})", fbo.value));
      expected.push_back("invalidate_framebuffer(36160, " + c.attachments + ")");
    }
    expected.push_back(fmt::format("bind_framebuffer(36009, {})", before.value));
    std::vector<std::string> calls;
    // Only binds and invalidations are compared, in order; other recorded calls are ignored.
    for (const test::GlCall& call : recorder_->calls()) {
      if (call.op == gl::GlOp::bind_framebuffer || call.op == gl::GlOp::invalidate_framebuffer) {
        calls.push_back(call.text());
      }
    }
    EXPECT_EQ(calls, expected) << "depth " << c.depth;
  }
  EXPECT_EQ(resolver_->render_target_pool.size(), 2u);
}

TEST_P(TextureResolverOnDriver, APoolTextureIdleForThirtyFramesIsDeletedInTheThirtyFirst) {
  gl::Texture texture = render_target(*device_);
  // The age is set by hand, so no real frames are needed: 130 - 100 = 30 is still kept, while 131
  // - 100 = 31 exceeds the limit.
  texture.last_frame_used = 100;
  const gl::GLuint id = texture.id;
  resolver_->return_to_pool(*device_, std::move(texture));

  resolver_->end_frame(*device_, 130);
  ASSERT_EQ(resolver_->render_target_pool.size(), 1u);
  EXPECT_EQ(resolver_->render_target_pool[0].id, id);

  recorder_->clear();
  resolver_->end_frame(*device_, 131);
  EXPECT_TRUE(resolver_->render_target_pool.empty());
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::delete_textures).size(), 1u);
}

TEST_P(TextureResolverOnDriver, IdleTexturesAboveSixteenMiBGoAtTheEndOfTheFrame) {
  // A 1024 x 1024 x 5 RGBA8 array holds 20 MiB. The one the frame did not use goes at once; the
  // small idle one and the large one the frame used stay.
  struct Pooled {
    int32_t side;
    int32_t layers;
    uint64_t last_used;
    bool kept;
  };
  // At frame 10 the idle entries are the second and third, 256 bytes plus 20 MiB, which is over 16
  // MiB. Dropping the large one leaves 256 bytes. Neither is anywhere near 30 frames old, so only
  // the size limit can act here.
  const Pooled pooled[] = {
      {1024, 5, 10, true},  // used in the frame
      {8, 1, 9, true},      // idle, but small
      {1024, 5, 8, false},  // idle: over the limit with the small one
  };
  std::vector<gl::GLuint> kept;
  for (const Pooled& p : pooled) {
    gl::Texture texture = render_target(*device_, p.layers, false, p.side);
    texture.last_frame_used = p.last_used;
    // Ids are noted before the move and in pool order: kept[0] is the large texture, kept[1] the
    // small one.
    if (p.kept) kept.push_back(texture.id);
    resolver_->return_to_pool(*device_, std::move(texture));
  }
  recorder_->clear();
  resolver_->end_frame(*device_, 10);
  EXPECT_EQ(recorder_->calls_of(gl::GlOp::delete_textures).size(), 1u);
  std::vector<gl::GLuint> left;
  for (const gl::Texture& t : resolver_->render_target_pool) left.push_back(t.id);
  // Comparing whole lists also checks that the survivors keep their order.
  EXPECT_EQ(left, kept);

  // A frame later the large one is idle too and goes, largest first; the small one stays.
  resolver_->end_frame(*device_, 11);
  ASSERT_EQ(resolver_->render_target_pool.size(), 1u);
  EXPECT_EQ(resolver_->render_target_pool[0].id, kept[1]);
}

TEST(TextureResolverDeathTest, BrokenInvariantsAreFatal) {
  struct Case {
    std::string what;
    std::function<void(TextureResolver&, Device&)> run;
    std::string message;
  };
  // The cases capture this by reference, so it has to stay alive until the loop below is done.
  const api::ExternalImageData image{api::ExternalImageId{7}, 0,
                                     api::ExternalImageType::texture_handle({})};
  const Case cases[] = {
      {"an unknown cache texture",
       [](TextureResolver& r, Device& d) {
         r.bind(TextureSource{TextureSource::TextureCache{CacheTextureId{3}, Swizzle::Rgba}}, 0, d);
       },
       "no entry found for key"},
      {"an external image that was not locked",
       [&](TextureResolver& r, Device& d) {
         r.bind(TextureSource{TextureSource::External{image}}, 0, d);
       },
       "BUG: External image should be resolved by now"},
      {"resolving an external image",
       [&](TextureResolver& r, Device&) {
         r.resolve(TextureSource{TextureSource::External{image}});
       },
       "BUG: External textures cannot be resolved, they can only be bound."},
      {"resolving a saved target beyond the saved ones",
       [](TextureResolver& r, Device&) { r.resolve(saved(0)); },
       "index out of bounds: the len is 0 but the index is 0"},
      {"a saved index that is not the next free one",
       [](TextureResolver& r, Device& d) {
         // The first call leaves an output with index 0 as the previous pass. The second saves it,
         // so the next free index is 1, and brings another output with index 0. The third tries to
         // save that one: 0 against 1.
         r.end_pass(d, std::nullopt, PassOutput{render_target(d), SavedTargetIndex{0}});
         r.end_pass(d, std::nullopt, PassOutput{render_target(d), SavedTargetIndex{0}});
         r.end_pass(d, std::nullopt, std::nullopt);
       },
       "assertion failed: `(left == right)`\n  left: `0`,\n right: `1`"},
  };
  test::RecordingFake f = test::make_recording_fake();
  Device device = Device::create(f.recorder, {});
  device.begin_frame();
  TextureResolver resolver = TextureResolver::new_(device);
  for (const Case& c : cases) {
    // Each case runs in a child process, so its changes are gone afterwards; the case that reads
    // saved target 0 really finds an empty list.
    EXPECT_DEATH(c.run(resolver, device), vx_test::exact(c.message)) << c.what;
  }
  resolver.deinit(device);
}

}  // namespace

// Runs the driver tests above once per context kind; the death test uses the scripted table and
// runs on its own.
VX_INSTANTIATE_GL_FLAVOURS(TextureResolverOnDriver);

}  // namespace vexil
