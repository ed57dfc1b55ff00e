// Device textures: creation (trimming, storage path, mip levels), per-layer framebuffers and the
// shared depth buffers with their byte counts, deletion, texture binding, scissors, clears and
// blits (direct and through the workaround renderbuffer), over a scripted table and on the real
// driver in both context kinds.
#include "vexil/src/device/texture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/spoofing_gl.h"
#include "tests/vexil/device/support/texels.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/upload.h"

namespace vexil {
namespace {

using api::ImageFormat;
using api::TextureTarget;
using gl::ContextKind;
using gl::GlOp;
using test::make_recording_fake;
using test::RecordingFake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log target handed to the capture sinks, so that the expected message lists hold just what the
// device's GL code logs.
constexpr std::string_view kTarget = "vexil::device::gl";

// The texture of a request the device is expected to accept.
gl::Texture created(Result<gl::Texture, TextureError> result) {
  // A refused request leaves no texture to return, and gtest's ASSERT macros need a function
  // returning void. The failure is therefore recorded with the device's own message and the
  // process is aborted.
  if (result.is_err()) {
    ADD_FAILURE() << result.error().message;
    std::abort();
  }
  return std::move(result).value();
}

// Gives the recorded calls of one operation in the order the recorder holds them. GL enums print
// as decimal numbers, so expectations spell out the numeric value that reached the table.
std::vector<std::string> texts_of(const test::RecordingGlTable& recorder, GlOp op) {
  std::vector<std::string> out;
  for (const test::GlCall& call : recorder.calls_of(op)) out.push_back(call.text());
  return out;
}

// A fake desktop device with texture storage, swizzling and copy image.
RecordingFake storage_fake(std::string renderer = "Fake Renderer") {
  // Extensions and the renderer string have to be in place before the device is built over the
  // fake. The renderer name alone can switch driver paths: the death test that passes an Adreno
  // name gets a device without blits into array layers.
  RecordingFake f = make_recording_fake();
  f.fake->extensions = {"GL_ARB_texture_storage", "GL_ARB_copy_image"};
  f.fake->strings[gl::RENDERER] = std::move(renderer);
  return f;
}

// Starts a frame and then empties the recorder, so expectations on recorded calls begin with the
// test's own requests and not with those of device creation or begin_frame.
Device fake_device(const RecordingFake& f) {
  Device device = Device::create(f.recorder, {});
  device.begin_frame();
  f.recorder->clear();
  return device;
}

// Only the width is over the limit, so 5000x100 becomes 4096x100 and the height is kept. The
// request still succeeds; the trimming shows in the error log, the texture's size, the storage
// call and the byte count of 4096 * 100 * 4 = 1638400.
TEST(DeviceTexture, OversizedTextureIsTrimmedLoggedAndCountedAtItsTrimmedSize) {
  RecordingFake f = storage_fake();
  f.fake->integers[gl::MAX_TEXTURE_SIZE] = 4096;
  Device device = fake_device(f);
  // The counter is global to the process, so tests compare differences from a starting value and
  // never absolute numbers.
  uint64_t start = GPU_BYTES_ALLOCATED.load();

  log::CaptureSink sink(log::Level::Error);
  gl::Texture texture =
      created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, 5000, 100,
                                    TextureFilter::Linear, std::nullopt, 1));
  EXPECT_THAT(sink.messages(kTarget),
              ElementsAre("Attempting to allocate a texture of size 5000x100 above the limit, "
                          "trimming"));
  EXPECT_EQ(texture.size, (geom::DeviceIntSize{4096, 100}));
  EXPECT_THAT(texts_of(*f.recorder, GlOp::tex_storage_2d),
              ElementsAre("tex_storage_2d(3553, 1, 32856, 4096, 100)"));
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load() - start, 4096u * 100u * 4u);

  device.delete_texture(std::move(texture));
  // Returning exactly to the start shows that deletion subtracts the trimmed size. Subtracting the
  // requested 5000x100 would leave the counter 361600 bytes too low.
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load(), start);
}

TEST(DeviceTexture, NewTextureIsBoundOnUnitZeroWithItsFilterAndClampParameters) {
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  gl::Texture texture = created(device.create_texture(TextureTarget::Default, ImageFormat::R8, 4, 4,
                                                      TextureFilter::Trilinear, std::nullopt, 1));
  // Creation leaves the new texture bound on unit 0, and the device's cache has to agree, because
  // later binds are skipped on the strength of that cache.
  EXPECT_EQ(device.bound_texture(0), texture.id);
  EXPECT_THAT(
      texts_of(*f.recorder, GlOp::tex_parameter_i),
      ElementsAre("tex_parameter_i(3553, 10240, 9729)", "tex_parameter_i(3553, 10241, 9987)",
                  "tex_parameter_i(3553, 10242, 33071)", "tex_parameter_i(3553, 10243, 33071)"));
  // GL may hand a deleted texture's id out again. If unit 0 still listed the old id, binding a new
  // texture with the same id would be taken for a repeat and skipped.
  device.delete_texture(std::move(texture));
  EXPECT_EQ(device.bound_texture(0), 0u);
}

// One creation request with the single storage call it must lead to. The context kind and
// extension list decide between immutable storage and tex_image. The name becomes part of the
// gtest test name, so it has to be unique and made of letters, digits or underscores.
struct StorageCase {
  const char* name;
  ContextKind kind;
  std::vector<std::string> extensions;
  TextureTarget target;
  ImageFormat format;
  TextureFilter filter;
  int32_t layers;
  GlOp expected_op;
  const char* expected_call;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of StorageCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class DeviceTextureStorage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(DeviceTextureStorage, ChoosesTheStorageCallAndMipLevels) {
  const StorageCase& c = GetParam();
  RecordingFake f = make_recording_fake(c.kind);
  f.fake->extensions = c.extensions;
  Device device = fake_device(f);
  gl::Texture texture = created(
      device.create_texture(c.target, c.format, 256, 100, c.filter, std::nullopt, c.layers));
  // Calls of the four storage operations go into one list, so matching a single element also
  // proves that no second storage call of another kind was made. The list is grouped by operation
  // and does not keep the order in time between them.
  std::vector<std::string> storage;
  for (GlOp op :
       {GlOp::tex_storage_2d, GlOp::tex_storage_3d, GlOp::tex_image_2d, GlOp::tex_image_3d}) {
    for (std::string& t : texts_of(*f.recorder, op)) storage.push_back(std::move(t));
  }
  EXPECT_THAT(storage, ElementsAre(c.expected_call));
  EXPECT_EQ(f.recorder->calls_of(c.expected_op).size(), 1u);
  device.delete_texture(std::move(texture));
}

// With storage, trilinear filtering reserves the full mip chain up front: 256x100 halves its
// longer side from 256 to 1 in 8 steps, giving 9 levels. Through tex_image only level 0 is
// specified at creation. On GL ES with the BGRA extension, BGRA8 goes through tex_image with the
// same enum as internal and external format, while other formats keep using storage. The RG16 case
// also lists the norm16 extension, because a GL ES device without it refuses 16-bit formats.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTextureStorage,
    ::testing::Values(StorageCase{"TrilinearUnderStorageHasNineLevels",
                                  ContextKind::Gl,
                                  {"GL_ARB_texture_storage"},
                                  TextureTarget::Default,
                                  ImageFormat::RGBA8,
                                  TextureFilter::Trilinear,
                                  1,
                                  GlOp::tex_storage_2d,
                                  "tex_storage_2d(3553, 9, 32856, 256, 100)"},
                      StorageCase{"TrilinearUnderTexImageHasOneLevel",
                                  ContextKind::Gl,
                                  {},
                                  TextureTarget::Default,
                                  ImageFormat::RGBA8,
                                  TextureFilter::Trilinear,
                                  1,
                                  GlOp::tex_image_2d,
                                  "tex_image_2d(3553, 0, 32856, 256, 100, 0, 6408, 5121, null)"},
                      StorageCase{"ArrayUnderStorage",
                                  ContextKind::Gl,
                                  {"GL_ARB_texture_storage"},
                                  TextureTarget::Array,
                                  ImageFormat::RGBAF32,
                                  TextureFilter::Nearest,
                                  3,
                                  GlOp::tex_storage_3d,
                                  "tex_storage_3d(35866, 1, 34836, 256, 100, 3)"},
                      StorageCase{
                          "ArrayUnderTexImage",
                          ContextKind::Gl,
                          {},
                          TextureTarget::Array,
                          ImageFormat::RGBAI32,
                          TextureFilter::Nearest,
                          2,
                          GlOp::tex_image_3d,
                          "tex_image_3d(35866, 0, 36226, 256, 100, 2, 0, 36249, 5124, null)"},
                      StorageCase{"EsBgraTextureUsesTexImageUnderNonBGRA8",
                                  ContextKind::Gles,
                                  {"GL_EXT_texture_format_BGRA8888"},
                                  TextureTarget::Default,
                                  ImageFormat::BGRA8,
                                  TextureFilter::Linear,
                                  1,
                                  GlOp::tex_image_2d,
                                  "tex_image_2d(3553, 0, 32993, 256, 100, 0, 32993, 5121, null)"},
                      StorageCase{"EsOtherFormatsUseStorageUnderNonBGRA8",
                                  ContextKind::Gles,
                                  {"GL_EXT_texture_format_BGRA8888", "GL_EXT_texture_norm16"},
                                  TextureTarget::Default,
                                  ImageFormat::RG16,
                                  TextureFilter::Linear,
                                  1,
                                  GlOp::tex_storage_2d,
                                  "tex_storage_2d(3553, 1, 33324, 256, 100)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceTexture, ArrayRenderTargetsShareOneCountedDepthBufferPerSize) {
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  uint64_t start = GPU_BYTES_ALLOCATED.load();
  // Both constants come to 2048 bytes: 32 * 16 pixels at four bytes each, for one colour layer and
  // for the shared depth buffer.
  constexpr uint64_t kLayerBytes = 32u * 16u * 4u;
  constexpr uint64_t kDepthBytes = 32u * 16u * 4u;
  geom::DeviceIntSize size{32, 16};

  // Passing true asks for depth, so each of the two layers gets two framebuffers: one in fbos
  // without depth and one in fbos_with_depth.
  gl::Texture a = created(device.create_texture(TextureTarget::Array, ImageFormat::RGBA8, 32, 16,
                                                TextureFilter::Linear, RenderTargetInfo{true}, 2));
  EXPECT_EQ(a.fbos.size(), 2u);
  EXPECT_EQ(a.fbos_with_depth.size(), 2u);
  EXPECT_EQ(device.depth_target_ref_count(size), 1u);
  // Two layers and one depth buffer make 6144 bytes. The depth buffer is counted once although
  // both layers' depth framebuffers attach it.
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load() - start, 2 * kLayerBytes + kDepthBytes);
  // Each depth framebuffer has its layer and the depth buffer attached; the draw binding is
  // restored afterwards.
  EXPECT_EQ(f.recorder->calls_of(GlOp::framebuffer_texture_layer).size(), 4u);
  // Only the two depth framebuffers attach the renderbuffer, and its storage is allocated a single
  // time for both.
  EXPECT_EQ(f.recorder->calls_of(GlOp::framebuffer_renderbuffer).size(), 2u);
  EXPECT_EQ(f.recorder->calls_of(GlOp::renderbuffer_storage).size(), 1u);
  EXPECT_EQ(device.bound_draw_framebuffer(), device.default_draw_framebuffer());

  // A second texture of the same size takes another reference to the existing depth buffer. The
  // storage call count stays at 1 and only colour bytes are added: 4 * 2048 + 2048 = 10240.
  gl::Texture b = created(device.create_texture(TextureTarget::Array, ImageFormat::RGBA8, 32, 16,
                                                TextureFilter::Linear, RenderTargetInfo{true}, 2));
  EXPECT_EQ(device.depth_target_ref_count(size), 2u);
  EXPECT_EQ(f.recorder->calls_of(GlOp::renderbuffer_storage).size(), 1u);
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load() - start, 4 * kLayerBytes + kDepthBytes);

  f.recorder->clear();
  device.delete_texture(std::move(a));
  // Texture b still attaches the depth buffer, so deleting a may only drop a reference. Deleting
  // the renderbuffer here would take the depth attachment away from b's framebuffers.
  EXPECT_EQ(device.depth_target_ref_count(size), 1u);
  EXPECT_THAT(f.recorder->calls_of(GlOp::delete_renderbuffers), IsEmpty());
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load() - start, 2 * kLayerBytes + kDepthBytes);

  device.delete_texture(std::move(b));
  // The last reference releases the renderbuffer and its bytes together, which brings the counter
  // back to the start.
  EXPECT_EQ(device.depth_target_ref_count(size), 0u);
  EXPECT_EQ(f.recorder->calls_of(GlOp::delete_renderbuffers).size(), 1u);
  // One glDeleteFramebuffers per list.
  EXPECT_EQ(f.recorder->calls_of(GlOp::delete_framebuffers).size(), 4u);
  EXPECT_EQ(GPU_BYTES_ALLOCATED.load(), start);
}

TEST(DeviceTexture, DeletingABoundFramebufferDropsItFromTheBindingCache) {
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  gl::Texture texture =
      created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, 8, 8,
                                    TextureFilter::Linear, RenderTargetInfo{}, 1));
  // The id is copied out first because the texture is moved into delete_texture, and the id is
  // needed again below.
  FBOId fbo = texture.fbos[0];
  // The same framebuffer is made current for both drawing and reading, since the device caches the
  // two bindings separately and deletion has to clear both.
  device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
  device.bind_read_target(ReadTarget::from_texture(texture, 0));
  device.delete_texture(std::move(texture));
  // GL itself falls back to framebuffer 0 when a bound framebuffer is deleted, so the cache must
  // report 0 as well.
  EXPECT_EQ(device.bound_draw_framebuffer(), FBOId{0});
  EXPECT_EQ(device.bound_read_framebuffer(), FBOId{0});
  // A new framebuffer that reuses the id is bound for real.
  f.recorder->clear();
  device.bind_draw_framebuffer(fbo);
  EXPECT_EQ(f.recorder->calls_of(GlOp::bind_framebuffer).size(), 1u);
}

TEST(DeviceTexture, BindingSkipsRepeatsAndSetsSwizzleOnlyWhenItChanges) {
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  gl::Texture texture = created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, 4,
                                                      4, TextureFilter::Linear, std::nullopt, 1));
  f.recorder->clear();
  // The first bind selects unit 3 (33984 + 3 = 33987), binds, and goes back to unit 0. The second
  // adds no calls, because unit 3 already holds this texture with the same swizzle. No swizzle
  // parameters are sent either, as Rgba is what a new texture starts with.
  device.bind_texture(3, texture, Swizzle::Rgba);
  device.bind_texture(3, texture, Swizzle::Rgba);
  EXPECT_THAT(f.recorder->texts(), ElementsAre("active_texture(33987)",
                                               fmt::format("bind_texture(3553, {})", texture.id),
                                               "active_texture(33984)"));

  f.recorder->clear();
  // The texture is already on unit 3, yet a changed swizzle must not be skipped as a repeat. GL
  // texture parameters apply to the texture bound on the active unit, so it is bound once more
  // before the four parameters are set. Between Rgba and Bgra the red and blue sources trade
  // places.
  device.bind_texture(3, texture, Swizzle::Bgra);
  EXPECT_THAT(
      texts_of(*f.recorder, GlOp::tex_parameter_i),
      ElementsAre("tex_parameter_i(3553, 36418, 6405)", "tex_parameter_i(3553, 36419, 6404)",
                  "tex_parameter_i(3553, 36420, 6403)", "tex_parameter_i(3553, 36421, 6406)"));
  // In GL the swizzle is state of the texture object and not of the unit, so the device remembers
  // it on the texture.
  EXPECT_EQ(texture.active_swizzle, Swizzle::Bgra);
  EXPECT_EQ(f.recorder->calls_of(GlOp::bind_texture).size(), 1u);
  device.delete_texture(std::move(texture));
}

TEST(DeviceTexture, ClearIssuesOnlyWhatIsAskedForAndScissorsARectangle) {
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  // A rectangle alone asks for nothing: with neither colour nor depth the device must not even
  // touch the scissor state.
  device.clear_target(std::nullopt, std::nullopt, geom::DeviceIntRect{{0, 0}, {4, 4}});
  EXPECT_THAT(f.recorder->calls(), IsEmpty());

  // The scissor test is switched on just around the clear and off again, so later draws are not
  // clipped to this rectangle. The mask 16640 is 16384 for colour plus 256 for depth; the
  // depth-only clear below passes 256 alone.
  device.clear_target(ClearColor{1, 0, 0, 1}, 0.5f, geom::DeviceIntRect{{1, 2}, {3, 4}});
  EXPECT_THAT(f.recorder->texts(),
              ElementsAre("clear_color(1, 0, 0, 1)", "clear_depth(0.5)", "enable(3089)",
                          "scissor(1, 2, 3, 4)", "clear(16640)", "disable(3089)"));
  f.recorder->clear();
  device.clear_target(std::nullopt, 1.0f, std::nullopt);
  EXPECT_THAT(f.recorder->texts(), ElementsAre("clear_depth(1)", "clear(256)"));
}

TEST(DeviceTexture, DrawTargetsBindTheirFramebufferViewportAndDepth) {
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  // Whether depth may be used follows from the kind of target: an external framebuffer offers
  // none, a native surface does. The bind calls are checked together at the end, so their order is
  // part of the expectation.
  device.bind_draw_target(DrawTarget{DrawTarget::External{FBOId{7}, {20, 10}}});
  EXPECT_FALSE(device.depth_available());
  device.bind_draw_target(DrawTarget{DrawTarget::NativeSurface{{5, 6}, FBOId{8}, {30, 40}}});
  EXPECT_TRUE(device.depth_available());
  // The viewport is the target's own rectangle, at 1,2 with size 3x4, and not the total size of
  // 100x100. The native surface above likewise puts its offset 5,6 into the viewport.
  device.bind_draw_target(DrawTarget{DrawTarget::Default{{{1, 2}, {3, 4}}, {100, 100}, false}});
  EXPECT_THAT(f.recorder->texts(),
              ElementsAre("bind_framebuffer(36009, 7)", "viewport(0, 0, 20, 10)",
                          "bind_framebuffer(36009, 8)", "viewport(5, 6, 30, 40)",
                          "bind_framebuffer(36009, 0)", "viewport(1, 2, 3, 4)"));
}

// A rectangle in device space with the content origin, and the framebuffer rectangle it must
// become on the given target. An empty optional stands for a draw without a clip rectangle.
struct ScissorCase {
  const char* name;
  DrawTarget target;
  std::optional<geom::DeviceIntRect> rect;
  geom::DeviceIntPoint content_origin;
  geom::DeviceIntRect expected;
};

TEST(DrawTargetScissor, MapsDeviceRectanglesToFramebufferRectangles) {
  using R = geom::DeviceIntRect;
  // The last member of Default says whether the surface's origin is at the top left. When it is
  // false, y has to be flipped, since device rectangles count down from the top.
  DrawTarget bottom_left{DrawTarget::Default{{{0, 0}, {800, 600}}, {800, 600}, false}};
  DrawTarget top_left{DrawTarget::Default{{{0, 0}, {800, 600}}, {800, 600}, true}};
  // A target that covers only part of its surface, so that flipping within the target's 300 rows
  // gives a different result from flipping within the surface's 600.
  DrawTarget inset{DrawTarget::Default{{{100, 50}, {400, 300}}, {800, 600}, false}};
  DrawTarget layer{DrawTarget::Texture{{64, 32}, 1, false, std::nullopt, FBOId{3}, 9, 0}};
  DrawTarget surface{DrawTarget::NativeSurface{{7, 9}, FBOId{4}, {50, 50}}};
  // A flip takes y to height - y - rect height: 600 - 20 - 50 = 530. For the inset target this is
  // 300 - 0 - 10 = 290, then moved by the target's origin to 340; x moves from 0 to 100, and the
  // width of 500 is cut to the target's 400. The content origin is subtracted first, so 110,220
  // less 100,200 gives 10,20. Texture targets ignore the content origin and do not clip, even at x
  // = -5. Native surfaces only add their offset: 1 + 7 = 8 and 2 + 9 = 11.
  const ScissorCase cases[] = {
      {"BottomLeftFlips", bottom_left, R{{10, 20}, {100, 50}}, {0, 0}, R{{10, 530}, {100, 50}}},
      {"TopLeftKeeps", top_left, R{{10, 20}, {100, 50}}, {0, 0}, R{{10, 20}, {100, 50}}},
      {"OutsideIsZero", bottom_left, R{{900, 700}, {10, 10}}, {0, 0}, R{}},
      {"ContentOriginShifts", top_left, R{{110, 220}, {10, 10}}, {100, 200}, R{{10, 20}, {10, 10}}},
      {"InsetTargetFlipsWithinItsRectangleAndClips",
       inset,
       R{{0, 0}, {500, 10}},
       {0, 0},
       R{{100, 340}, {400, 10}}},
      {"NoRectangleIsWholeTarget", bottom_left, std::nullopt, {0, 0}, R{{0, 0}, {800, 600}}},
      {"TextureUnchanged", layer, R{{-5, 3}, {100, 4}}, {9, 9}, R{{-5, 3}, {100, 4}}},
      {"NativeSurfaceMovedByOffset", surface, R{{1, 2}, {3, 4}}, {0, 0}, R{{8, 11}, {3, 4}}},
  };
  for (const ScissorCase& c : cases) {
    EXPECT_EQ(c.target.build_scissor_rect(c.rect, c.content_origin), c.expected) << c.name;
  }
}

TEST(DeviceTextureDeathTest, FatalTexts) {
  // The threadsafe style runs the test binary anew for each death assertion and repeats the test
  // up to that statement, so the setup above must give the same state every time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingFake f = storage_fake();
  Device device = fake_device(f);

  EXPECT_DEATH(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, 4, 4,
                                     TextureFilter::Linear, std::nullopt, 2),
               "assertion failed: is_array \\|\\| texture.layer_count == 1");
  // Goes to the inner function directly with a slot beyond the end of the bound texture list.
  EXPECT_DEATH(device.bind_texture_impl(16, 1, gl::TEXTURE_2D, std::nullopt),
               "index out of bounds");
  EXPECT_DEATH(
      ReadTarget::from_draw_target(DrawTarget{DrawTarget::NativeSurface{{0, 0}, FBOId{1}, {1, 1}}}),
      "bug: native surfaces cannot be read targets");

  // A texture the device never created, with a size chosen to exceed whatever is allocated: 2^20 *
  // 2^20 texels at 4 bytes are 2^42 = 4398046511104 bytes. The amount actually allocated depends
  // on the run, so the pattern accepts any number there.
  gl::Texture huge;
  huge.id = 99;
  huge.size = {1 << 20, 1 << 20};
  huge.layer_count = 1;
  EXPECT_DEATH(device.delete_texture(std::move(huge)),
               "Freeing 4398046511104 bytes but only [0-9]+ allocated");

  // Zero layers are accepted only for a texture whose size is zero too, so 4x4 with no layers
  // trips the assertion.
  gl::Texture broken;
  broken.layer_count = 0;
  broken.size = {4, 4};
  EXPECT_DEATH((void)broken.size_in_bytes(),
               "assertion failed: self.layer_count > 0 \\|\\| self.size.width \\+ "
               "self.size.height == 0");

  // RenderTargetInfo{} makes creation fill fbos, so calling init_fbos again finds the list
  // occupied. Overwriting it would lose the framebuffers already made.
  gl::Texture plain =
      created(device.create_texture(TextureTarget::Default, ImageFormat::RGBA8, 4, 4,
                                    TextureFilter::Linear, RenderTargetInfo{}, 1));
  EXPECT_DEATH(device.init_fbos(plain, false), "assertion failed: fbos.is_empty\\(\\)");
  // An entry in the depth list makes deletion release a 4x4 depth target, but none was ever
  // acquired for this texture.
  plain.fbos_with_depth.push_back(FBOId{12345});
  EXPECT_DEATH(device.delete_texture(std::move(plain)), "Releasing unknown depth target");
  // The dying statement ran in a child process, so this process still owns plain with the made-up
  // entry in it. The entry has to go before the real deletion at the end of the test.
  plain.fbos_with_depth.clear();

  EXPECT_DEATH(device.blit_renderable_texture(plain, plain),
               "glCopyImageSubData's behaviour is undefined if src and dst images are identical "
               "and the rectangles overlap.");
  device.delete_texture(std::move(plain));
}

TEST(DeviceTextureDeathTest, FatalTextsWithoutArrayLayerBlits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingFake f = storage_fake("Adreno (TM) 540");
  Device device = fake_device(f);
  // The request asks for no render target and is fatal all the same: on this renderer array
  // textures get a workaround renderbuffer, and that needs a format that can be rendered to.
  EXPECT_DEATH(device.create_texture(TextureTarget::Array, ImageFormat::BGRA8, 4, 4,
                                     TextureFilter::Linear, std::nullopt, 2),
               "Unable to render to BGRA format!");
  // Describes an array layer whose optional workaround buffer is empty. On a device that cannot
  // blit into array layers this leaves the blit nowhere to go.
  DrawTarget layer{
      DrawTarget::Texture{{4, 4}, 1, false, std::nullopt, FBOId{3}, 9, gl::TEXTURE_2D_ARRAY}};
  EXPECT_DEATH(device.blit_render_target(ReadTarget{}, {{0, 0}, {4, 4}}, layer, {{0, 0}, {4, 4}},
                                         TextureFilter::Nearest),
               "Blit workaround buffer has not been initialized.");
}

TEST(DeviceTextureDeathTest, DepthIsFatalOnDrawTargetsWithoutDepth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingFake f = storage_fake();
  Device device = fake_device(f);
  gl::Texture texture =
      created(device.create_texture(TextureTarget::Array, ImageFormat::RGBA8, 8, 8,
                                    TextureFilter::Linear, RenderTargetInfo{true}, 2));
  struct Case {
    const char* name;
    DrawTarget target;
  };
  // The texture does have depth framebuffers, but asking for layer 1 with false selects the one
  // without. What counts is the framebuffer that is bound, not what the texture could offer.
  const Case without_depth[] = {
      {"layer without depth", DrawTarget::from_texture(texture, 1, false)},
      {"external", DrawTarget{DrawTarget::External{FBOId{7}, {8, 8}}}},
  };
  for (const Case& c : without_depth) {
    SCOPED_TRACE(c.name);
    // Binding happens in this process and only the depth calls run in the child, so a failure in
    // binding cannot pass for the expected death.
    device.bind_draw_target(c.target);
    EXPECT_DEATH(device.enable_depth(), "Enabling depth test without depth target");
    EXPECT_DEATH(device.enable_depth_write(), "Enabling depth write without depth target");
  }

  // The same layer through its depth framebuffer, and the host's framebuffer, allow both.
  for (DrawTarget target : {DrawTarget::from_texture(texture, 1, true),
                            DrawTarget{DrawTarget::Default{{{0, 0}, {8, 8}}, {8, 8}, false}}}) {
    device.bind_draw_target(target);
    // Emptied after the bind, so that the framebuffer and viewport calls do not mix with the two
    // depth calls expected.
    f.recorder->clear();
    device.enable_depth();
    device.enable_depth_write();
    EXPECT_THAT(f.recorder->texts(), ElementsAre("enable(2929)", "depth_mask(1)"));
  }
  device.delete_texture(std::move(texture));
}

// --- on the real driver ---

struct BlitPath {
  const char* name;
  bool spoof_adreno;  // no blits into array layers: the workaround renderbuffer is used
};

// Fixture for tests on a real context, run for each context kind. Tests wrap the shared table in
// spoofing, counting or recording layers for the device, while gl() reaches the driver directly
// and leaves no trace in those wrappers.
class TextureOnDriver : public test::GlFlavourTest {
 protected:
  // Turns a GL error into an abort at the call that raised it, so a test cannot go on with a
  // context in an error state.
  DeviceOptions checked() {
    DeviceOptions options;
    options.panic_on_gl_error = true;
    return options;
  }

  // Fills layer 0 and layer 1 differently, blits layer 0 into layer 1 and reads layer 1 back.
  void blit_layer_zero_into_layer_one(BlitPath path);

  // The layer's pixels, bottom row first.
  std::vector<uint8_t> read_layer(Device& device, const gl::Texture& texture, uint32_t layer) {
    std::vector<uint8_t> pixels(static_cast<size_t>(texture.size.area()) * 4);
    // The device binds the framebuffer, but the pixels are read through gl(). This works because
    // both act on the same context, and it keeps the read out of the recorded calls.
    device.bind_read_target(ReadTarget::from_texture(texture, layer));
    gl().read_pixels_into_buffer(0, 0, texture.size.width, texture.size.height, gl::RGBA,
                                 gl::UNSIGNED_BYTE, pixels);
    return pixels;
  }
};

void TextureOnDriver::blit_layer_zero_into_layer_one(BlitPath path) {
  {
    // The recorder is outermost, then the counter, then the spoof next to the driver. The device's
    // calls thus pass through each of them before they reach GL.
    auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
    // Only the renderer string is replaced. The real driver still executes the workaround's calls,
    // so the pixels checked below come from actual copies.
    if (path.spoof_adreno) spoof->spoof_string(gl::RENDERER, "Adreno (TM) 640");
    auto counting = std::make_shared<test::CountingGlTable>(spoof);
    auto recorder = std::make_shared<test::RecordingGlTable>(counting);
    Device device = Device::create(recorder, checked());
    // Makes sure the intended path is under test. If the capability did not follow the spoofed
    // name, both variants would take the same route and could still produce correct pixels.
    ASSERT_EQ(device.capabilities().supports_blit_to_texture_array, !path.spoof_adreno);
    uint64_t start = GPU_BYTES_ALLOCATED.load();
    device.begin_frame();

    gl::Texture texture =
        created(device.create_texture(TextureTarget::Array, ImageFormat::RGBA8, 16, 8,
                                      TextureFilter::Nearest, RenderTargetInfo{}, 2));
    EXPECT_EQ(texture.blit_workaround_buffer.has_value(), path.spoof_adreno);
    // Layer 0 becomes blue with a red 4x3 rectangle at 2,1, and layer 1 green, so green left in
    // the result means texels that were not copied. The rectangle sits off centre: an upside-down
    // copy would move it from rows 1 to 3 to rows 4 to 6, a mirrored one from columns 2 to 5 to
    // columns 10 to 13.
    device.bind_draw_target(DrawTarget::from_texture(texture, 0, false));
    device.clear_target(ClearColor{0, 0, 1, 1}, std::nullopt, std::nullopt);
    device.clear_target(ClearColor{1, 0, 0, 1}, std::nullopt, geom::DeviceIntRect{{2, 1}, {4, 3}});
    device.bind_draw_target(DrawTarget::from_texture(texture, 1, false));
    device.clear_target(ClearColor{0, 1, 0, 1}, std::nullopt, std::nullopt);

    recorder->clear();
    geom::DeviceIntRect all{{0, 0}, texture.size};
    device.blit_render_target(ReadTarget::from_texture(texture, 0), all,
                              DrawTarget::from_texture(texture, 1, false), all,
                              TextureFilter::Nearest);
    // The direct path never copies from the framebuffer into the texture. The workaround ends with
    // one such copy from the renderbuffer: level 0, offset 0,0 in layer 1, taking the full 16x8
    // area.
    EXPECT_EQ(recorder->calls_of(GlOp::copy_tex_sub_image_3d).size(), path.spoof_adreno ? 1u : 0u);
    if (path.spoof_adreno) {
      EXPECT_EQ(recorder->calls_of(GlOp::copy_tex_sub_image_3d)[0].args,
                "35866, 0, 0, 0, 1, 0, 0, 16, 8");
    }

    std::vector<uint8_t> layer1 = read_layer(device, texture, 1);
    for (int32_t y = 0; y < 8; ++y) {
      for (int32_t x = 0; x < 16; ++x) {
        bool red = x >= 2 && x < 6 && y >= 1 && y < 4;
        // Rows are 16 pixels wide with four bytes each, so the red corner at 2,1 starts at byte (1
        // * 16 + 2) * 4 = 72.
        const uint8_t* p = &layer1[static_cast<size_t>(y * 16 + x) * 4];
        std::vector<uint8_t> expected =
            red ? std::vector<uint8_t>{255, 0, 0, 255} : std::vector<uint8_t>{0, 0, 255, 255};
        ASSERT_EQ(std::vector<uint8_t>(p, p + 4), expected) << "at " << x << "," << y;
      }
    }

    device.delete_texture(std::move(texture));
    device.end_frame();
    EXPECT_EQ(GPU_BYTES_ALLOCATED.load(), start);
    // Covers the helper objects as well as the texture: on the workaround path the extra
    // renderbuffer must be gone too.
    EXPECT_EQ(counting->describe_live(), "none");
  }
}

TEST_P(TextureOnDriver, BlitCopiesLayerZeroIntoLayerOne) {
  blit_layer_zero_into_layer_one(BlitPath{"direct", false});
}

TEST_P(TextureOnDriver, BlitIntoALayerGoesThroughTheWorkaroundWhenTheDriverNeedsIt) {
  blit_layer_zero_into_layer_one(BlitPath{"workaround", true});
}

// Growing copies at the same size: integer formats take that only without filtering.
TEST_P(TextureOnDriver, GrowingCopiesEveryLayerOfEveryKindOfFormatWithAndWithoutCopyImage) {
  // A normalised, a float and an integer format. Nearest filtering is used throughout, since GL
  // rejects linear framebuffer blits of integer colour buffers.
  for (ImageFormat format : {ImageFormat::RGBA8, ImageFormat::RGBAF32, ImageFormat::RGBAI32}) {
    for (bool copy_image : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", dbg(format), copy_image ? "copy image" : "blits"));
      auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
      if (!copy_image) {
        std::vector<std::string> extensions;
        // Removes every extension whose name contains copy_image, whatever its prefix, so that the
        // device has to fall back to blits. The strings can be moved out because the list is a
        // temporary.
        for (std::string& e : gl::get_extensions(gl())) {
          if (e.find("copy_image") == std::string::npos) extensions.push_back(std::move(e));
        }
        spoof->spoof_extensions(std::move(extensions));
      }
      Device device = Device::create(spoof, checked());
      ASSERT_EQ(device.capabilities().supports_copy_image, copy_image);
      device.begin_frame();
      constexpr int32_t W = 8, H = 8;
      // The new texture is larger in rows (12 instead of 8) and in layers (3 instead of 2), as
      // when a texture cache grows, while the copied area keeps its size.
      gl::Texture small = created(device.create_texture(
          TextureTarget::Array, format, W, H, TextureFilter::Nearest, RenderTargetInfo{}, 2));
      gl::Texture big = created(device.create_texture(
          TextureTarget::Array, format, W, H + 4, TextureFilter::Nearest, RenderTargetInfo{}, 3));
      PBO pbo = device.create_pbo();
      {
        // The inner scope ends the uploader before the texture is used as the source of the copy.
        TextureUploader uploader = device.upload_texture(small, pbo, 4096);
        for (int32_t layer = 0; layer < 2; ++layer) {
          // The layer number goes into each value, so swapped layers show up: red of texel 1 in
          // RGBA8 is 37 in layer 0 and 37 + 13 = 50 in layer 1.
          std::vector<uint8_t> data = test::texel_bytes(format, W * H, layer);
          uploader.upload(geom::DeviceIntRect{{0, 0}, {W, H}}, layer, std::nullopt, std::nullopt,
                          data.data(), data.size());
        }
      }
      // The destination comes first: small's contents go into big.
      device.blit_renderable_texture(big, small);
      for (uint32_t layer = 0; layer < 2; ++layer) {
        device.bind_read_target(ReadTarget::from_texture(big, layer));
        // Reads only the 8x8 area that came from small. The four added rows and the third layer
        // have no defined contents to compare.
        std::vector<std::array<double, 4>> texels = test::read_texels(gl(), W, H, format);
        for (size_t t = 0; t < texels.size(); ++t) {
          // Exact comparison works for floats as well, because the test values are small multiples
          // of 0.25: texel 3, channel 1, layer 1 is 1.5 - 3.25 + 100 = 98.25.
          ASSERT_EQ(texels[t], test::sampled_texel(format, t, static_cast<int32_t>(layer)))
              << "layer " << layer << ", texel " << t;
        }
      }
      device.delete_pbo(pbo);
      device.delete_texture(std::move(small));
      device.delete_texture(std::move(big));
      device.end_frame();
    }
  }
}

// Requests that GL itself would reject (most of them with an error that the error layer turns
// into an abort) are refused before any GL object is made.
TEST_P(TextureOnDriver, RequestsTheDriverCannotTakeAreRefusedWithAMessage) {
  // Asked of the real driver, so the refused count of one more and the accepted count at the end
  // of the test sit on either side of its actual limit.
  const int32_t max_layers = gl::get_integer(gl(), gl::MAX_ARRAY_TEXTURE_LAYERS);
  struct Case {
    // An empty only_on runs the case in both context kinds. The message is the complete text
    // expected in the result and in the log.
    const char* name;
    std::optional<ContextKind> only_on;
    const char* without_extension;  // spoofed away, or null
    TextureTarget target;
    ImageFormat format;
    int32_t width, height;
    TextureFilter filter;
    int32_t layers;
    std::string message;
  };
  // Each message repeats the request and then gives the reason for refusal. One zero side is
  // enough for "no texels", as the 4x0 case shows. The layer limit is tested with a 1x1 texture,
  // so that nothing but the layer count can be the cause.
  const Case cases[] = {
      {"no texels",
       {},
       nullptr,
       TextureTarget::Default,
       ImageFormat::RGBA8,
       0,
       0,
       TextureFilter::Linear,
       1,
       "Refusing to create a texture (Default, RGBA8, 0x0, layers 1, filter Linear): it has no "
       "texels"},
      {"no rows",
       {},
       nullptr,
       TextureTarget::Array,
       ImageFormat::R8,
       4,
       0,
       TextureFilter::Nearest,
       2,
       "Refusing to create a texture (Array, R8, 4x0, layers 2, filter Nearest): it has no texels"},
      {"no layers",
       {},
       nullptr,
       TextureTarget::Array,
       ImageFormat::RGBA8,
       4,
       4,
       TextureFilter::Linear,
       0,
       "Refusing to create a texture (Array, RGBA8, 4x4, layers 0, filter Linear): it has no "
       "layers"},
      {"too many layers",
       {},
       nullptr,
       TextureTarget::Array,
       ImageFormat::RGBA8,
       1,
       1,
       TextureFilter::Linear,
       max_layers + 1,
       fmt::format(
           "Refusing to create a texture (Array, RGBA8, 1x1, layers {}, filter Linear): the "
           "driver allows at most {} layers",
           max_layers + 1, max_layers)},
      {"rectangle mipmaps", ContextKind::Gl, nullptr, TextureTarget::Rect, ImageFormat::RGBA8, 4, 4,
       TextureFilter::Trilinear, 1,
       "Refusing to create a texture (Rect, RGBA8, 4x4, layers 1, filter Trilinear): rectangle "
       "textures have no mipmaps"},
      {"rectangle on GL ES", ContextKind::Gles, nullptr, TextureTarget::Rect, ImageFormat::RGBA8, 4,
       4, TextureFilter::Linear, 1,
       "Refusing to create a texture (Rect, RGBA8, 4x4, layers 1, filter Linear): GL ES has no "
       "rectangle textures"},
      {"integer mipmaps",
       {},
       nullptr,
       TextureTarget::Default,
       ImageFormat::RGBAI32,
       4,
       4,
       TextureFilter::Trilinear,
       1,
       "Refusing to create a texture (Default, RGBAI32, 4x4, layers 1, filter Trilinear): integer "
       "textures cannot be mipmapped"},
      {"external",
       {},
       nullptr,
       TextureTarget::External,
       ImageFormat::RGBA8,
       4,
       4,
       TextureFilter::Linear,
       1,
       "Refusing to create a texture (External, RGBA8, 4x4, layers 1, filter Linear): external "
       "textures take their storage from the host"},
      {"16-bit formats on GL ES without them", ContextKind::Gles, "GL_EXT_texture_norm16",
       TextureTarget::Default, ImageFormat::RG16, 4, 4, TextureFilter::Nearest, 1,
       "Refusing to create a texture (Default, RG16, 4x4, layers 1, filter Nearest): this GL ES "
       "driver has no 16-bit normalised formats"},
      {"float mipmaps on GL ES without linear float filtering", ContextKind::Gles,
       "GL_OES_texture_float_linear", TextureTarget::Default, ImageFormat::RGBAF32, 4, 4,
       TextureFilter::Trilinear, 1,
       "Refusing to create a texture (Default, RGBAF32, 4x4, layers 1, filter Trilinear): this GL "
       "ES driver cannot filter float textures"},
  };
  for (const Case& c : cases) {
    if (c.only_on && *c.only_on != GetParam()) continue;
    SCOPED_TRACE(c.name);
    auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
    if (c.without_extension) {
      std::vector<std::string> extensions = gl::get_extensions(gl());
      // Here the full extension name has to match, so related extensions with longer names stay
      // available.
      std::erase(extensions, std::string(c.without_extension));
      spoof->spoof_extensions(std::move(extensions));
    }
    auto counting = std::make_shared<test::CountingGlTable>(spoof);
    Device device = Device::create(counting, checked());
    uint64_t start = GPU_BYTES_ALLOCATED.load();
    device.begin_frame();
    log::CaptureSink sink(log::Level::Error);
    // Framebuffers are requested too, so a refusal that came late would leave a texture or
    // framebuffers behind for the live-object check to find.
    auto result = device.create_texture(c.target, c.format, c.width, c.height, c.filter,
                                        RenderTargetInfo{}, c.layers);
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error().message, c.message);
    // The message is logged exactly once as an error and equals the one returned, so a caller that
    // ignores the result still leaves a trace.
    EXPECT_THAT(sink.messages(kTarget), ElementsAre(c.message));
    device.end_frame();
    EXPECT_EQ(counting->describe_live(), "none");
    EXPECT_EQ(GPU_BYTES_ALLOCATED.load(), start);
  }

  // The largest accepted requests next to the refused ones.
  Device device = Device::create(shared_gl(), checked());
  device.begin_frame();
  // One byte per texel at 1x1 keeps this small even at the driver's largest layer count.
  gl::Texture layers =
      created(device.create_texture(TextureTarget::Array, ImageFormat::R8, 1, 1,
                                    TextureFilter::Linear, std::nullopt, max_layers));
  EXPECT_EQ(layers.layer_count, max_layers);
  device.delete_texture(std::move(layers));
  // Rectangle textures exist only on desktop GL. The same request with trilinear filtering is
  // refused above, so it is the filter and not the target that made the difference.
  if (!is_es()) {
    gl::Texture rect = created(device.create_texture(TextureTarget::Rect, ImageFormat::RGBA8, 4, 4,
                                                     TextureFilter::Linear, RenderTargetInfo{}, 1));
    device.delete_texture(std::move(rect));
  }
  device.end_frame();
}

TEST_P(TextureOnDriver, ClearsAHostTextureThroughTheFramebufferMadeForIt) {
  constexpr int32_t W = 8, H = 4;
  // The host's texture, made and filled with GL directly.
  gl::GLuint host_texture = gl().gen_textures(1).at(0);
  gl().bind_texture(gl::TEXTURE_2D, host_texture);
  std::vector<uint8_t> grey(W * H * 4, 0x40);
  gl().tex_image_2d(gl::TEXTURE_2D, 0, static_cast<gl::GLint>(gl::RGBA8), W, H, 0, gl::RGBA,
                    gl::UNSIGNED_BYTE, grey.data());
  gl().bind_texture(gl::TEXTURE_2D, 0);
  {
    auto counting = std::make_shared<test::CountingGlTable>(shared_gl());
    Device device = Device::create(counting, checked());
    device.begin_frame();
    FBOId before = device.bound_draw_framebuffer();
    FBOId fbo = device.create_fbo_for_external_texture(host_texture);
    EXPECT_NE(fbo, FBOId{0});
    // The draw binding is put back, in GL and in the cache.
    EXPECT_EQ(device.bound_draw_framebuffer(), before);
    // The cache could agree with itself while GL holds another binding, so the driver is asked
    // directly. Starting from -1 makes a query that wrote nothing fail the comparison.
    gl::GLint bound = -1;
    gl().get_integer_v(gl::DRAW_FRAMEBUFFER_BINDING, std::span<gl::GLint>(&bound, 1));
    EXPECT_EQ(static_cast<gl::GLuint>(bound), before.value);

    device.bind_draw_target(DrawTarget{DrawTarget::External{fbo, {W, H}}});
    // Clears columns 1 to 3 and rows 1 to 2. The grey border that must survive shows that the
    // host's contents were kept and that the scissor applied.
    device.clear_target(ClearColor{1, 0, 1, 1}, std::nullopt, geom::DeviceIntRect{{1, 1}, {3, 2}});

    std::vector<uint8_t> pixels(W * H * 4);
    device.bind_read_target(ReadTarget{ReadTarget::External{fbo}});
    gl().read_pixels_into_buffer(0, 0, W, H, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        bool cleared = x >= 1 && x < 4 && y >= 1 && y < 3;
        std::vector<uint8_t> want = cleared ? std::vector<uint8_t>{255, 0, 255, 255}
                                            : std::vector<uint8_t>{0x40, 0x40, 0x40, 0x40};
        const uint8_t* p = &pixels[static_cast<size_t>(y * W + x) * 4];
        ASSERT_EQ(std::vector<uint8_t>(p, p + 4), want) << "at " << x << "," << y;
      }
    }

    // The framebuffer is deleted below without the device's knowledge, so unlike in delete_texture
    // nothing would drop it from the binding cache. Both bindings are moved off it first.
    device.reset_draw_target();
    device.reset_read_target();
    // The caller owns the framebuffer made for an external texture. Deleting it through the
    // counting table lets the counter see it; through gl() it would still be listed as live.
    counting->delete_framebuffers(std::span<const gl::GLuint>(&fbo.value, 1));
    device.end_frame();
    EXPECT_EQ(counting->describe_live(), "none");
  }
  // The host's texture belongs to the test and outlives the device, which only attached it to a
  // framebuffer.
  gl().delete_textures(std::span<const gl::GLuint>(&host_texture, 1));
}

// The TEST_P bodies above are only patterns; without an instantiation gtest would run none of
// them.
VX_INSTANTIATE_GL_FLAVOURS(TextureOnDriver);

}  // namespace
}  // namespace vexil
