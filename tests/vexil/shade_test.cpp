// The shader set: which variants exist with which features, what reaches GL when the set is made
// and when a program is first bound (over a recording fake), the program each batch key draws
// with, build failures, and linking on the real driver with the attributes each layout binds.
#include "vexil/src/shade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "hostgl/headless_context.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/gl/fake_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/device/gl.h"

namespace vexil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Op = gl::GlOp;
using T = ImageSamplerTarget;
using Features = std::vector<std::string_view>;
namespace flags = api::debug_flags;

// Fails the link of every program whose sources carry "// <failing_name>\n", the name line that
// source assembly writes; other programs link.
class LinkFake : public test::FakeGlTable {
 public:
  using FakeGlTable::FakeGlTable;

  // While this is empty, every program links. A test may change it between two binds, since it is
  // read at link time.
  std::string failing_name;

  // Keeps the latest source text of each shader object, because the link step sees only object ids
  // and has to look the name line up again.
  void shader_source(gl::GLuint shader, std::string_view source) override {
    sources_[shader] = std::string(source);
  }
  void attach_shader(gl::GLuint program, gl::GLuint shader) override {
    attached_[program].push_back(shader);
  }
  // Decides the result once, from the sources attached at that moment and the current failing
  // name. Clearing the name later does not change a program that has already failed; it has to be
  // linked again.
  void link_program(gl::GLuint program) override {
    bool ok = true;
    for (gl::GLuint shader : attached_[program]) {
      // The newline in the search text ends the name, so a failing name matches a whole name only.
      // "cs_cl", for example, would not fail "cs_clear".
      if (!failing_name.empty() &&
          sources_[shader].find("// " + failing_name + "\n") != std::string::npos) {
        ok = false;
      }
    }
    linked_[program] = ok;
  }
  gl::GLint get_program_iv(gl::GLuint program, gl::GLenum pname) override {
    // A program that was never linked has no record yet; the lookup then inserts false, and the
    // link status reads 0.
    if (pname == gl::LINK_STATUS) return linked_[program] ? 1 : 0;
    return FakeGlTable::get_program_iv(program, pname);
  }

 private:
  std::map<gl::GLuint, std::string> sources_;
  std::map<gl::GLuint, std::vector<gl::GLuint>> attached_;
  std::map<gl::GLuint, bool> linked_;
};

// Uniform locations the fake answers: the two program uniforms, then every sampler at 20 + unit.
std::map<std::string, gl::GLint> fake_uniforms() {
  std::map<std::string, gl::GLint> locations = {{"uTransform", 3}, {"uMode", 4}};
  // The position of a name is its texture unit, so the order must not change. "sGpuCache" is at
  // index 5 and gets location 25; "sPrimitiveHeadersI" is at index 10 and gets location 30.
  const char* samplers[] = {"sColor0",           "sColor1",
                            "sColor2",           "sPrevPassAlpha",
                            "sPrevPassColor",    "sGpuCache",
                            "sTransformPalette", "sRenderTasks",
                            "sDither",           "sPrimitiveHeadersF",
                            "sPrimitiveHeadersI"};
  // The bound has to equal the number of names above. Keeping locations 20 away from units lets a
  // recorded call show whether the two arguments were swapped.
  for (int unit = 0; unit < 11; ++unit) locations[samplers[unit]] = 20 + unit;
  return locations;
}

// A device whose GL calls go to a recorder, which wraps the fake that answers them. The fake and
// the recorder are held by shared pointers, so a test can still change answers or read calls after
// the device has been made.
struct FakeDevice {
  std::shared_ptr<LinkFake> fake;
  std::shared_ptr<test::RecordingGlTable> recorder;
  Device device;

  static FakeDevice create(gl::ContextKind kind = gl::ContextKind::Gl,
                           std::vector<std::string> extensions = {}, DeviceOptions options = {}) {
    auto fake = std::make_shared<LinkFake>(kind);
    fake->extensions = std::move(extensions);
    // Set before the device is created, but programs ask for locations only when they are built,
    // so a test can still replace this map before the first bind.
    fake->uniform_locations = fake_uniforms();
    auto recorder = std::make_shared<test::RecordingGlTable>(fake);
    Device device = Device::create(recorder, std::move(options));
    // Forgets the calls made while the device was created, so that tests count from zero.
    recorder->clear();
    return FakeDevice{std::move(fake), std::move(recorder), std::move(device)};
  }

  // Counts calls since the recorder was last cleared, not since the device was made.
  size_t count(Op op) const { return recorder->calls_of(op).size(); }
};

// Makes a set in tests where creation has to succeed. It uses EXPECT because a gtest ASSERT cannot
// be used in a function that returns a value. Tests that expect an error call Shaders::create
// themselves.
Shaders make_set(Device& device, const ShaderOptions& options = {}) {
  auto made = Shaders::create(device, options);
  EXPECT_TRUE(made.is_ok());
  return std::move(made).value();
}

// Copies the feature list into a vector so that two lists can be compared element by element,
// order included.
Features features_of(const LazilyCompiledShader& shader) {
  return Features(shader.features().begin(), shader.features().end());
}

// --- the variants of the set ---

TEST(ShaderSet, EachMemberHasItsSourceKindAndFeatures) {
  FakeDevice f = FakeDevice::create();
  ShaderOptions options;
  // Dithering adds "DITHERING" to the gradient brushes checked below, in front of the pass
  // feature; the solid brush does not get it.
  options.enable_dithering = true;
  Shaders set = make_set(f.device, options);

  using V = VertexArrayKind;
  struct Case {
    const LazilyCompiledShader* shader;
    std::string_view source;
    V layout;
    Features features;
  };
  // The index into the image and YUV lists is the sampler target: slot 0 adds TEXTURE_2D, slot 1
  // adds TEXTURE_RECT, and slot 3 adds no target feature at all. The repeating list also adds
  // REPETITION and ANTIALIASING, placed after the target and before the pass feature.
  const Case cases[] = {
      {&set.brush_solid.opaque, "brush_solid", V::Primitive, {}},
      {&set.brush_solid.alpha, "brush_solid", V::Primitive, {"ALPHA_PASS"}},
      {&set.brush_solid.debug_overdraw, "brush_solid", V::Primitive, {"DEBUG_OVERDRAW"}},
      {&set.brush_radial_gradient.alpha,
       "brush_radial_gradient",
       V::Primitive,
       {"DITHERING", "ALPHA_PASS"}},
      {&set.brush_linear_gradient.debug_overdraw,
       "brush_linear_gradient",
       V::Primitive,
       {"DITHERING", "DEBUG_OVERDRAW"}},
      {&set.cs_blur_alpha_target, "cs_blur", V::Blur, {"ALPHA_TARGET"}},
      {&set.cs_blur_color_target, "cs_blur", V::Blur, {"COLOR_TARGET"}},
      {&set.cs_svg_filter, "cs_svg_filter", V::SvgFilter, {}},
      {&set.cs_clip_rectangle, "cs_clip_rectangle", V::Clip, {}},
      {&set.cs_clip_rectangle_fast_path, "cs_clip_rectangle", V::Clip, {"FAST_PATH"}},
      {&set.cs_clip_box_shadow, "cs_clip_box_shadow", V::Clip, {}},
      {&set.cs_clip_image, "cs_clip_image", V::Clip, {}},
      {&set.pls_init, "pls_init", V::Resolve, {"PIXEL_LOCAL_STORAGE"}},
      {&set.pls_resolve, "pls_resolve", V::Resolve, {"PIXEL_LOCAL_STORAGE"}},
      {&set.cs_scale, "cs_scale", V::Scale, {}},
      {&set.cs_clear, "cs_clear", V::Resolve, {}},
      {&set.ps_text_run.simple, "ps_text_run", V::Primitive, {}},
      {&set.ps_text_run.glyph_transform, "ps_text_run", V::Primitive, {"GLYPH_TRANSFORM"}},
      {&set.ps_text_run_dual_source.simple, "ps_text_run", V::Primitive, {"DUAL_SOURCE_BLENDING"}},
      {&set.ps_text_run_dual_source.debug_overdraw,
       "ps_text_run",
       V::Primitive,
       {"DUAL_SOURCE_BLENDING", "DEBUG_OVERDRAW"}},
      {&set.ps_split_composite, "ps_split_composite", V::Primitive, {}},
      {&set.brush_image_simple[0]->alpha,
       "brush_image",
       V::Primitive,
       {"TEXTURE_2D", "ALPHA_PASS"}},
      {&*set.brush_image_simple[0]->dual_source,
       "brush_image",
       V::Primitive,
       {"TEXTURE_2D", "ALPHA_PASS", "DUAL_SOURCE_BLENDING"}},
      {&set.brush_image_repeat[1]->opaque,
       "brush_image",
       V::Primitive,
       {"TEXTURE_RECT", "REPETITION", "ANTIALIASING"}},
      {&set.brush_image_repeat[3]->alpha,
       "brush_image",
       V::Primitive,
       {"REPETITION", "ANTIALIASING", "ALPHA_PASS"}},
      {&set.brush_yuv_image[3]->opaque, "brush_yuv_image", V::Primitive, {}},
      {&set.brush_yuv_image[0]->debug_overdraw,
       "brush_yuv_image",
       V::Primitive,
       {"TEXTURE_2D", "DEBUG_OVERDRAW"}},
      {&set.cs_line_decoration, "cs_line_decoration", V::LineDecoration, {}},
      {&set.cs_gradient, "cs_gradient", V::Gradient, {}},
      {&set.cs_border_segment, "cs_border_segment", V::Border, {}},
      {&set.cs_border_solid, "cs_border_solid", V::Border, {}},
      {&set.composite, "composite", V::Composite, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + debug_string(c.features));
    EXPECT_EQ(c.shader->name(), c.source);
    EXPECT_EQ(c.shader->kind().vertex_array_kind(), c.layout);
    EXPECT_EQ(features_of(*c.shader), c.features);
    // Making the set builds no program with these options; the pointer stays null until the shader
    // is first bound or precompiled.
    EXPECT_EQ(c.shader->program(), nullptr);
  }
  // These slots are empty optionals, not unbuilt shaders, so a caller has to test them before
  // dereferencing.
  EXPECT_EQ(set.brush_solid.dual_source, std::nullopt);
  EXPECT_EQ(set.brush_solid.advanced_blend, std::nullopt);
  EXPECT_EQ(set.brush_yuv_image[0]->dual_source, std::nullopt);
  set.deinit(f.device);
}

TEST(ShaderSet, OptionalVariantsFollowTheFlavourAndCapabilities) {
  // The case that turns pixel local storage on offers both extensions and also sets the device
  // option that allows it.
  const std::vector<std::string> pls = {"GL_EXT_shader_pixel_local_storage",
                                        "GL_ARM_shader_framebuffer_fetch"};
  struct Case {
    std::string_view what;
    gl::ContextKind kind;
    std::vector<std::string> extensions;
    bool allow_pls;
    bool allow_advanced;
    bool allow_dual_source;
    // Of the results:
    bool external_images;
    bool advanced;
    bool dual_source;
    Features image_alpha;  // brush_image_simple[Texture2D].alpha
    Features text_run;     // ps_text_run.simple
  };
  // The first three booleans of a row are the allow inputs and the next three the expected
  // results, in the order external images, advanced blend, dual source. In the last row dual
  // source is allowed (third boolean) but still expected to be absent (sixth), because pixel local
  // storage is in use.
  const Case cases[] = {
      {"desktop defaults",
       gl::ContextKind::Gl,
       {},
       false,
       false,
       true,
       false,
       false,
       true,
       {"TEXTURE_2D", "ALPHA_PASS"},
       {}},
      {"GL ES has external images",
       gl::ContextKind::Gles,
       {},
       false,
       false,
       true,
       true,
       false,
       true,
       {"TEXTURE_2D", "ALPHA_PASS"},
       {}},
      {"no dual source when not allowed",
       gl::ContextKind::Gl,
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       {"TEXTURE_2D", "ALPHA_PASS"},
       {}},
      {"advanced blend allowed but unsupported",
       gl::ContextKind::Gl,
       {},
       false,
       true,
       true,
       false,
       false,
       true,
       {"TEXTURE_2D", "ALPHA_PASS"},
       {}},
      {"advanced blend allowed and supported",
       gl::ContextKind::Gl,
       {"GL_KHR_blend_equation_advanced"},
       false,
       true,
       true,
       false,
       true,
       true,
       {"TEXTURE_2D", "ALPHA_PASS"},
       {}},
      {"pixel local storage: no dual source, PLS in the alpha lists",
       gl::ContextKind::Gles,
       pls,
       true,
       false,
       true,
       true,
       false,
       false,
       {"TEXTURE_2D", "ALPHA_PASS", "PIXEL_LOCAL_STORAGE"},
       {"PIXEL_LOCAL_STORAGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceOptions device_options;
    // Pixel local storage is decided by the device, whereas the two blend options below belong to
    // the shader set, so a row feeds two option structs.
    device_options.allow_pixel_local_storage = c.allow_pls;
    FakeDevice f = FakeDevice::create(c.kind, c.extensions, device_options);
    ShaderOptions options;
    options.allow_advanced_blend_equation = c.allow_advanced;
    options.allow_dual_source_blending = c.allow_dual_source;
    Shaders set = make_set(f.device, options);

    const size_t external = static_cast<size_t>(T::TextureExternal);
    for (auto* list : {&set.brush_image_simple, &set.brush_image_repeat, &set.brush_yuv_image}) {
      for (size_t i = 0; i < 4; ++i) {
        // Slots other than the external one must be filled in every case. The external slot is
        // filled only when the case expects it: on desktop GL the condition is false for that
        // index alone.
        EXPECT_EQ((*list)[i].has_value(), i != external || c.external_images) << i;
      }
    }
    if (c.external_images) {
      EXPECT_EQ(features_of(set.brush_image_simple[external]->opaque),
                Features{"TEXTURE_EXTERNAL"});
    }
    for (auto* list : {&set.brush_image_simple, &set.brush_image_repeat}) {
      EXPECT_EQ((*list)[0]->advanced_blend.has_value(), c.advanced);
      EXPECT_EQ((*list)[0]->dual_source.has_value(), c.dual_source);
    }
    // The optional may be dereferenced only when the variant exists, so the feature list is
    // checked just for the case that has both the permission and the extension.
    if (c.advanced) {
      EXPECT_EQ(features_of(*set.brush_image_simple[0]->advanced_blend),
                (Features{"TEXTURE_2D", "ALPHA_PASS", "ADVANCED_BLEND"}));
    }
    // Only the image brushes ever get the optional variants.
    EXPECT_FALSE(set.brush_solid.advanced_blend.has_value());
    EXPECT_FALSE(set.brush_yuv_image[0]->dual_source.has_value());
    EXPECT_EQ(features_of(set.brush_image_simple[0]->alpha), c.image_alpha);
    EXPECT_EQ(features_of(set.brush_image_simple[0]->opaque), Features{"TEXTURE_2D"});
    EXPECT_EQ(features_of(set.ps_text_run.simple), c.text_run);
    // The split composite follows the same rule as plain text: its list is empty, or holds
    // PIXEL_LOCAL_STORAGE alone.
    EXPECT_EQ(features_of(set.ps_split_composite), c.text_run);
    EXPECT_EQ(f.recorder->calls().size(), 0u) << "the set is made without any GL call";
    set.deinit(f.device);
  }
}

// The order matters beyond this test: precompiling stops at the first failing program, so the
// order decides which programs have been built by then.
TEST(ShaderSet, ProgramsListsEveryVariantOnceInCreationOrder) {
  FakeDevice f = FakeDevice::create();
  Shaders set = make_set(f.device);
  std::vector<LazilyCompiledShader*> all = set.programs();
  // 6 plain brushes × 3, 11 singles, 2 text sets × 3, the split composite, 3 image targets ×
  // 2 lists × 4 (with dual source), 3 YUV targets × 3, 5 cache and composite programs.
  EXPECT_EQ(all.size(), 18u + 11 + 6 + 1 + 24 + 9 + 5);
  // A set drops repeated pointers, so equal sizes mean that no variant is listed twice.
  EXPECT_EQ(std::set<LazilyCompiledShader*>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(all.front(), &set.brush_solid.opaque);
  EXPECT_EQ(all.back(), &set.composite);
  // Per target the simple image variants come before the repeating ones.
  auto at = [&](const LazilyCompiledShader* s) {
    return std::find(all.begin(), all.end(), s) - all.begin();
  };
  // The lists are interleaved by target: four simple variants of target 0, four repeating ones of
  // target 0, then the simple ones of target 1. Comparing the last variant of one group with the
  // first of the next pins the borders between them.
  EXPECT_LT(at(&set.brush_image_simple[0]->debug_overdraw), at(&set.brush_image_repeat[0]->opaque));
  EXPECT_LT(at(&set.brush_image_repeat[0]->debug_overdraw), at(&set.brush_image_simple[1]->opaque));
  // The YUV brushes come after the image brushes of all targets, so the last image variant is
  // compared with the first YUV one.
  EXPECT_LT(at(&set.brush_image_repeat[3]->debug_overdraw), at(&set.brush_yuv_image[0]->opaque));
  set.deinit(f.device);
}

// --- what reaches GL ---

std::vector<std::string> sampler_binds(const test::RecordingGlTable& recorder) {
  // Returns the arguments of each sampler assignment as "location, unit", in the order the calls
  // were made.
  std::vector<std::string> binds;
  for (const test::GlCall& call : recorder.calls_of(Op::uniform_1i)) binds.push_back(call.args);
  return binds;
}

TEST(ShaderSet, TheFirstBindCreatesLinksAndBindsSamplersOnceAndLaterBindsDoNone) {
  FakeDevice f = FakeDevice::create();
  Shaders set = make_set(f.device);
  std::vector<RendererError> errors;
  f.device.begin_frame();

  // Clip programs bind six samplers, everything else all eleven: (location 20 + unit, unit).
  struct Case {
    LazilyCompiledShader* shader;
    std::vector<std::string> samplers;
  };
  // The order of the pairs is part of the check. In the clip list "26, 6" assigns the transform
  // palette to unit 6 before "25, 5" assigns the GPU cache to unit 5, so the order follows the
  // sampler list and not the unit numbers.
  const Case cases[] = {
      {&set.cs_clip_rectangle, {"20, 0", "26, 6", "27, 7", "25, 5", "29, 9", "30, 10"}},
      {&set.brush_solid.alpha,
       {"20, 0", "21, 1", "22, 2", "28, 8", "23, 3", "24, 4", "26, 6", "27, 7", "25, 5", "29, 9",
        "30, 10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader->name());
    // Clears the record for each case, so the counts below cover one first bind and nothing from
    // the case before it.
    f.recorder->clear();
    ASSERT_TRUE(c.shader->bind(f.device, Projection::identity(), errors));
    EXPECT_EQ(f.count(Op::create_program), 1u);
    EXPECT_EQ(f.count(Op::link_program), 1u);
    EXPECT_EQ(f.count(Op::use_program), 1u);
    EXPECT_THAT(sampler_binds(*f.recorder), ElementsAreArray(c.samplers));
    EXPECT_TRUE(c.shader->is_linked());

    f.recorder->clear();
    ASSERT_TRUE(c.shader->bind(f.device, Projection::identity(), errors));
    // A repeated bind must be free of GL calls altogether, since it happens for batch after batch:
    // no program switch, no sampler assignment and no matrix upload.
    EXPECT_EQ(f.recorder->calls().size(), 0u) << "bound already, projection unchanged";
  }
  EXPECT_TRUE(errors.empty());
  f.device.end_frame();
  set.deinit(f.device);
}

TEST(ShaderSet, SamplersTheProgramDoesNotDeclareAreSkipped) {
  FakeDevice f = FakeDevice::create();
  // Replaces the eleven samplers with two. This works after the device is made because locations
  // are asked for on the first bind. The other nine have no location, so no assignment is recorded
  // for them.
  f.fake->uniform_locations = {{"uTransform", 3}, {"sColor0", 20}, {"sGpuCache", 25}};
  Shaders set = make_set(f.device);
  std::vector<RendererError> errors;
  f.device.begin_frame();
  ASSERT_TRUE(set.composite.bind(f.device, Projection::identity(), errors));
  EXPECT_THAT(sampler_binds(*f.recorder), ElementsAre("20, 0", "25, 5"));
  f.device.end_frame();
  set.deinit(f.device);
}

// The layout each program is linked with shows in the attribute names bound to locations 0 and 1:
// the unit quad, then the first instance attribute of the layout.
TEST(ShaderSet, EachKindIsLinkedWithItsLayout) {
  FakeDevice f = FakeDevice::create();
  Shaders set = make_set(f.device);
  std::vector<RendererError> errors;
  struct Case {
    LazilyCompiledShader* shader;
    std::string_view first_instance_attribute;
  };
  // Some layouts share the name of their first instance attribute, such as "aTaskRect" for line
  // decorations and gradients. The attribute count checked at the end of the loop gives a second
  // way to tell layouts apart.
  const Case cases[] = {
      {&set.brush_solid.opaque, "aData"},
      {&set.ps_text_run.simple, "aData"},
      {&set.ps_split_composite, "aData"},
      {&set.cs_blur_color_target, "aBlurRenderTaskAddress"},
      {&set.cs_svg_filter, "aFilterRenderTaskAddress"},
      {&set.cs_clip_image, "aTransformIds"},
      {&set.pls_init, "aRect"},
      {&set.cs_scale, "aScaleTargetRect"},
      {&set.cs_line_decoration, "aTaskRect"},
      {&set.cs_gradient, "aTaskRect"},
      {&set.cs_border_solid, "aTaskOrigin"},
      {&set.composite, "aDeviceRect"},
  };
  f.device.begin_frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader->name());
    f.recorder->clear();
    ASSERT_TRUE(c.shader->bind(f.device, Projection::identity(), errors));
    const std::vector<test::GlCall> binds = f.recorder->calls_of(Op::bind_attrib_location);
    // Guards the two index accesses below; with fewer binds the test stops here.
    ASSERT_GE(binds.size(), 2u);
    // The program id is taken after the bind because the program object does not exist before it.
    const std::string id = std::to_string(c.shader->program()->id);
    EXPECT_EQ(binds[0].args, id + ", 0, \"aPosition\"");
    EXPECT_EQ(binds[1].args, id + ", 1, \"" + std::string(c.first_instance_attribute) + "\"");
    // The leading 1 is "aPosition", the single per-vertex attribute; the rest are the instance
    // attributes of the kind's layout. More or fewer binds would mean that the program was linked
    // with another layout.
    EXPECT_EQ(
        binds.size(),
        1 + vertex_descriptor(c.shader->kind().vertex_array_kind()).instance_attributes.size());
  }
  f.device.end_frame();
  set.deinit(f.device);
}

TEST(ShaderSet, TheProjectionIsUploadedOnTheFirstBindAndWhenItChanges) {
  FakeDevice f = FakeDevice::create();
  Shaders set = make_set(f.device);
  std::vector<RendererError> errors;
  // The identity as first projection is deliberate: a cache that started out as identity would see
  // no change and skip the upload the first bind needs.
  const Projection a = Projection::identity();
  const Projection b = Projection::scale(2, 3, 1);
  LazilyCompiledShader& solid = set.brush_solid.opaque;
  LazilyCompiledShader& blur = set.cs_blur_alpha_target;

  f.device.begin_frame();
  struct Step {
    LazilyCompiledShader* shader;
    const Projection* projection;
    size_t uploads;
  };
  // GL starts every uniform at zero, so even the identity is uploaded on the first bind; each
  // program keeps its own projection, so switching programs uploads nothing unchanged.
  const Step steps[] = {
      {&solid, &a, 1}, {&solid, &a, 0}, {&blur, &a, 1},  {&solid, &b, 1},
      {&blur, &a, 0},  {&solid, &b, 0}, {&solid, &a, 1},
  };
  // Steps 3 and 4 show that the cached projection belongs to one program. Step 3 gives the solid
  // shader the scaled matrix and uploads it; step 4 returns to the blur shader, which still holds
  // the identity from step 2, and uploads nothing. Step 6 sets the identity on the solid shader
  // again, which counts as a change.
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    f.recorder->clear();
    ASSERT_TRUE(steps[i].shader->bind(f.device, *steps[i].projection, errors));
    const std::vector<test::GlCall> uploads = f.recorder->calls_of(Op::uniform_matrix_4fv);
    ASSERT_EQ(uploads.size(), steps[i].uploads);
    if (!uploads.empty()) {
      // Row-major as stored, transposition off, at the "uTransform" location.
      const std::string expected = steps[i].projection == &a
                                       ? "3, 0, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]"
                                       : "3, 0, [2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]";
      // The recorded arguments are the location 3, the transpose flag 0 and sixteen values. For
      // scale(2, 3, 1) the diagonal reads 2, 3, 1, 1.
      EXPECT_EQ(uploads[0].args, expected);
    }
  }
  f.device.end_frame();
  set.deinit(f.device);
}

TEST(ShaderSet, PrecompileFlagsBuildAtCreationAndLogEachProgram) {
  struct Case {
    PrecompileFlags flags;
    size_t links;
  };
  // A set made without precompiling serves only to count its members, so the expected number
  // follows the set when a variant is added.
  FakeDevice probe = FakeDevice::create();
  Shaders probe_set = make_set(probe.device);
  // Everything but the two pixel-local-storage programs, which need the capability.
  const size_t expected = probe_set.programs().size() - 2;
  // CREATE alone leaves each program unlinked, hence 0 links. LINK alone has to create the
  // programs as well, so the number of created programs is the same in all three cases.
  for (const Case& c : {Case{PrecompileFlags::CREATE, 0}, Case{PrecompileFlags::LINK, expected},
                        Case{PrecompileFlags::CREATE | PrecompileFlags::LINK, expected}}) {
    SCOPED_TRACE(c.flags.bits);
    FakeDevice f = FakeDevice::create();
    // The sink has to exist before the set is made, because the lines it collects are logged
    // during creation.
    log::CaptureSink sink;
    ShaderOptions options;
    options.precompile_flags = c.flags;
    // Precompiling issues GL calls while the set is being made, so here creation itself is placed
    // inside a frame.
    f.device.begin_frame();
    Shaders set = make_set(f.device, options);
    f.device.end_frame();
    EXPECT_EQ(f.count(Op::create_program), expected);
    EXPECT_EQ(f.count(Op::link_program), c.links);
    EXPECT_FALSE(set.pls_init.program());
    // A created but unlinked program does not count as linked, so this is false for CREATE alone.
    EXPECT_EQ(set.ps_text_run_dual_source.simple.is_linked(), c.links > 0);

    const std::vector<std::string> lines = sink.messages("vexil::shade");
    EXPECT_THAT(lines, testing::Contains("PrimShader brush_solid"));
    EXPECT_THAT(lines, testing::Contains("ClipShader cs_clip_rectangle"));
    // The pattern has to match the whole line. The time varies, so only its form is fixed: digits,
    // a point, and one decimal. The feature list is printed in list order with quotes, and an
    // empty list prints as [].
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(
                           R"(\[C: [0-9]+\.[0-9] ms \] Precache brush_image \["TEXTURE_2D", )"
                           R"("ALPHA_PASS", "DUAL_SOURCE_BLENDING"\])")));
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(
                           R"(\[C: [0-9]+\.[0-9] ms \] Precache brush_solid \[\])")));
    set.deinit(f.device);
  }

  // The options decide the two programs that are built early only where they can be used.
  DeviceOptions with_pls;
  // On a device with pixel local storage the two programs skipped above are linked at creation,
  // while the dual-source text shaders remain members of the set but get no program.
  with_pls.allow_pixel_local_storage = true;
  FakeDevice f = FakeDevice::create(
      gl::ContextKind::Gles,
      {"GL_EXT_shader_pixel_local_storage", "GL_ARM_shader_framebuffer_fetch"}, with_pls);
  ShaderOptions options;
  options.precompile_flags = PrecompileFlags::LINK;
  options.allow_dual_source_blending = false;
  Shaders set = make_set(f.device, options);
  EXPECT_TRUE(set.pls_init.is_linked());
  EXPECT_TRUE(set.pls_resolve.is_linked());
  EXPECT_EQ(set.ps_text_run_dual_source.simple.program(), nullptr);
  set.deinit(f.device);
  // The probe set belongs to its own device and has to be released through that one.
  probe_set.deinit(probe.device);
}

TEST(ShaderSet, DeinitDeletesEachCreatedProgramOnce) {
  FakeDevice f = FakeDevice::create();
  Shaders set = make_set(f.device);
  std::vector<RendererError> errors;
  f.device.begin_frame();
  ASSERT_TRUE(set.brush_solid.opaque.bind(f.device, Projection::identity(), errors));
  ASSERT_TRUE(set.cs_clip_image.bind(f.device, Projection::identity(), errors));
  // Creates the program without linking it. The call returns an error if there is one, so a false
  // result means success. This puts a third program, created but unlinked, next to the two linked
  // ones.
  ASSERT_FALSE(set.composite.get_internal(f.device, PrecompileFlags::CREATE));
  // The ids are collected before deinit, because the program pointers are null afterwards.
  const std::set<std::string> ids = {std::to_string(set.brush_solid.opaque.program()->id),
                                     std::to_string(set.cs_clip_image.program()->id),
                                     std::to_string(set.composite.program()->id)};
  f.recorder->clear();
  set.deinit(f.device);
  std::set<std::string> deleted;
  for (const test::GlCall& call : f.recorder->calls_of(Op::delete_program)) {
    // Inserting an id that is already in the set returns false, which is how a second deletion of
    // the same program is caught.
    EXPECT_TRUE(deleted.insert(call.args).second) << "deleted twice: " << call.args;
  }
  // Equality works both ways: the three created programs are deleted, and the many members that
  // never got a program cause no delete call.
  EXPECT_EQ(deleted, ids);
  EXPECT_EQ(set.composite.program(), nullptr);
  f.device.end_frame();
}

// --- failures ---

TEST(ShaderSet, AFailedBindQueuesTheErrorBindsNothingAndIsRetriedOnAFreshProgram) {
  FakeDevice f = FakeDevice::create();
  f.fake->failing_name = "cs_clip_box_shadow";
  // The log text the fake reports has to reappear unchanged in the queued error.
  f.fake->program_log = "error: no main";
  Shaders set = make_set(f.device);
  std::vector<RendererError> errors;
  f.device.begin_frame();
  // Binds a working program first, so that there is a known binding for the failed bind to leave
  // alone.
  ASSERT_TRUE(set.brush_solid.opaque.bind(f.device, Projection::identity(), errors));
  const gl::GLuint bound = f.device.bound_program();

  f.recorder->clear();
  EXPECT_FALSE(set.cs_clip_box_shadow.bind(f.device, Projection::identity(), errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            RendererError::shader(ShaderError::link("cs_clip_box_shadow", "error: no main")));
  EXPECT_EQ(f.count(Op::use_program), 0u);
  EXPECT_EQ(f.count(Op::uniform_matrix_4fv), 0u);
  // The earlier program stays bound, and device and GL still agree on it, since no use_program
  // call was recorded either.
  EXPECT_EQ(f.device.bound_program(), bound);
  EXPECT_FALSE(set.cs_clip_box_shadow.is_linked());
  const std::vector<test::GlCall> deleted = f.recorder->calls_of(Op::delete_program);
  // The failing program object is deleted during the failed bind itself. Keeping it would leave a
  // half-built program for the next bind to find.
  ASSERT_EQ(deleted.size(), 1u);

  // The next bind tries again, on a new program object, and now links.
  f.fake->failing_name.clear();
  // Clears the record so that the counts below cover the retry alone: one program created and one
  // link.
  f.recorder->clear();
  EXPECT_TRUE(set.cs_clip_box_shadow.bind(f.device, Projection::identity(), errors));
  // The list still holds the first error and nothing else; a successful retry neither adds to it
  // nor empties it.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(f.count(Op::create_program), 1u);
  EXPECT_EQ(f.count(Op::link_program), 1u);
  // The retry must use a new object; an equal id would mean that the deleted program was used
  // again.
  EXPECT_NE(std::to_string(set.cs_clip_box_shadow.program()->id), deleted[0].args);
  f.device.end_frame();

  f.recorder->clear();
  set.deinit(f.device);
  // The two deletions are the solid brush and the retried clip program. A third would be the
  // failed object, which the failed bind has already deleted.
  EXPECT_EQ(f.count(Op::delete_program), 2u) << "the failed object is not deleted again";
}

TEST(ShaderSet, AFailureWhilePrecompilingIsTheResultAndLeavesNoProgramBehind) {
  FakeDevice f = FakeDevice::create();
  f.fake->failing_name = "cs_clip_image";
  f.fake->program_log = "link log";
  ShaderOptions options;
  options.precompile_flags = PrecompileFlags::LINK;
  f.device.begin_frame();
  // Calls create directly because an error result is expected, which make_set would report as a
  // test failure.
  auto made = Shaders::create(f.device, options);
  f.device.end_frame();
  ASSERT_TRUE(made.is_err());
  EXPECT_EQ(made.error(), ShaderError::link("cs_clip_image", "link log"));
  // Creation stopped at the failing member: nothing after it was created.
  std::set<std::string> created, deleted;
  for (const test::GlCall& call : f.recorder->calls()) {
    // Creating a program takes no arguments, so the new id first shows up when shaders are
    // attached. The recorded text is "program, shader", and the part before the comma is the
    // program id.
    if (call.op == Op::attach_shader) created.insert(call.args.substr(0, call.args.find(',')));
    if (call.op == Op::delete_program) {
      EXPECT_TRUE(deleted.insert(call.args).second);
    }
  }
  // Deleted ids must match created ids exactly, the failing program included. The caller gets an
  // error instead of a set, so it has nothing on which to call deinit.
  EXPECT_EQ(deleted, created);
  // Creation and linking go program by program: if all programs were created first and linked
  // later, the failure would leave more created than linked.
  EXPECT_EQ(f.count(Op::create_program), f.count(Op::link_program));
  // 18 brush variants and 6 cache and clip programs before it, and the failing one.
  EXPECT_EQ(f.count(Op::link_program), 18u + 6 + 1);
}

// --- the program of a batch ---

BatchKey make_key(BatchKind kind, BlendMode blend) {
  // No case here depends on textures, so the key names none and differs only by batch kind and
  // blend mode.
  return BatchKey{BatchTextures::no_texture(), kind, blend};
}
// Wraps any one alternative in a BlendMode, which keeps the table rows short.
BlendMode blend(auto mode) { return BlendMode{mode}; }

// Uses a device and options that allow advanced blending, so that both optional image variants
// exist. The table takes their addresses by dereferencing the optionals, which must hold a value
// by then.
TEST(ShaderSet, GetPicksTheProgramOfEachBatch) {
  FakeDevice f = FakeDevice::create(gl::ContextKind::Gl, {"GL_KHR_blend_equation_advanced"});
  ShaderOptions options;
  options.allow_advanced_blend_equation = true;
  Shaders set = make_set(f.device, options);

  using K = BrushBatchKind;
  using B = BlendMode;
  const BatchFeatures alpha_pass = BatchFeatures::ALPHA_PASS;
  const BatchFeatures none{};
  const BatchFeatures aa = BatchFeatures::ANTIALIASING;
  const BatchFeatures repeat = BatchFeatures::REPETITION;
  const api::DebugFlags overdraw = flags::SHOW_OVERDRAW;
  const size_t t2d = static_cast<size_t>(T::Texture2D);
  const size_t array = static_cast<size_t>(T::Texture2DArray);
  const size_t rect = static_cast<size_t>(T::TextureRect);
  // For text, the blend mode chooses between the plain and the dual-source set and the glyph
  // format chooses the variant inside it. The overdraw flag replaces the variant but keeps the
  // set, so dual-source text under overdraw stays in the dual-source set.
  struct Case {
    std::string_view what;
    BatchKey key;
    BatchFeatures features;
    api::DebugFlags debug_flags;
    const LazilyCompiledShader* expected;
  };
  // For images the feature bits choose between the simple and the repeating list, and the blend
  // mode chooses the variant. Features 0x9 are binary 1001; the low three bits leave 1, the alpha
  // pass alone, so the simple list is used. The YUV row passes the alpha-pass feature with blend
  // mode None and still gets the opaque variant, because the feature does not decide that.
  const Case cases[] = {
      {"split composite", make_key(BatchKind::split_composite(), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.ps_split_composite},
      {"text", make_key(BatchKind::text_run(GlyphFormat::Alpha), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.ps_text_run.simple},
      {"transformed text",
       make_key(BatchKind::text_run(GlyphFormat::TransformedAlpha), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.ps_text_run.glyph_transform},
      {"transformed subpixel text",
       make_key(BatchKind::text_run(GlyphFormat::TransformedSubpixel),
                blend(B::SubpixelWithBgColor{})),
       alpha_pass, 0, &set.ps_text_run.glyph_transform},
      {"bitmap text", make_key(BatchKind::text_run(GlyphFormat::ColorBitmap), blend(B::Alpha{})),
       alpha_pass, 0, &set.ps_text_run.simple},
      {"dual-source text",
       make_key(BatchKind::text_run(GlyphFormat::Subpixel), blend(B::SubpixelDualSource{})),
       alpha_pass, 0, &set.ps_text_run_dual_source.simple},
      {"dual-source transformed text under overdraw",
       make_key(BatchKind::text_run(GlyphFormat::TransformedSubpixel),
                blend(B::SubpixelDualSource{})),
       alpha_pass, overdraw, &set.ps_text_run_dual_source.debug_overdraw},
      {"text under overdraw",
       make_key(BatchKind::text_run(GlyphFormat::TransformedAlpha), blend(B::Alpha{})), alpha_pass,
       overdraw, &set.ps_text_run.debug_overdraw},
      {"opaque solid", make_key(BatchKind::brush(K::Solid{}), blend(B::None{})), none, 0,
       &set.brush_solid.opaque},
      {"alpha solid", make_key(BatchKind::brush(K::Solid{}), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.brush_solid.alpha},
      {"dest-out solid", make_key(BatchKind::brush(K::Solid{}), blend(B::PremultipliedDestOut{})),
       alpha_pass, 0, &set.brush_solid.alpha},
      {"opaque solid under overdraw", make_key(BatchKind::brush(K::Solid{}), blend(B::None{})),
       none, overdraw, &set.brush_solid.debug_overdraw},
      {"blend", make_key(BatchKind::brush(K::Blend{}), blend(B::PremultipliedAlpha{})), alpha_pass,
       0, &set.brush_blend.alpha},
      {"mix blend", make_key(BatchKind::brush(K::MixBlend{}), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.brush_mix_blend.alpha},
      {"radial", make_key(BatchKind::brush(K::RadialGradient{}), blend(B::None{})), none, 0,
       &set.brush_radial_gradient.opaque},
      {"linear", make_key(BatchKind::brush(K::LinearGradient{}), blend(B::Alpha{})), alpha_pass, 0,
       &set.brush_linear_gradient.alpha},
      {"opacity", make_key(BatchKind::brush(K::Opacity{}), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.brush_opacity.alpha},
      // The simple image program only for exactly the alpha-pass bit.
      {"simple image",
       make_key(BatchKind::brush(K::Image{T::Texture2D}), blend(B::PremultipliedAlpha{})),
       alpha_pass, 0, &set.brush_image_simple[t2d]->alpha},
      {"opaque image", make_key(BatchKind::brush(K::Image{T::Texture2D}), blend(B::None{})), none,
       0, &set.brush_image_repeat[t2d]->opaque},
      {"anti-aliased image",
       make_key(BatchKind::brush(K::Image{T::Texture2DArray}), blend(B::PremultipliedAlpha{})),
       alpha_pass | aa, 0, &set.brush_image_repeat[array]->alpha},
      {"repeated image", make_key(BatchKind::brush(K::Image{T::TextureRect}), blend(B::Alpha{})),
       alpha_pass | repeat, 0, &set.brush_image_repeat[rect]->alpha},
      {"image bits above the low three do not count",
       make_key(BatchKind::brush(K::Image{T::Texture2D}), blend(B::PremultipliedAlpha{})),
       BatchFeatures{0x9}, 0, &set.brush_image_simple[t2d]->alpha},
      {"dual-source image",
       make_key(BatchKind::brush(K::Image{T::Texture2D}), blend(B::SubpixelDualSource{})),
       alpha_pass, 0, &*set.brush_image_simple[t2d]->dual_source},
      {"advanced image",
       make_key(BatchKind::brush(K::Image{T::Texture2DArray}),
                blend(B::Advanced{api::MixBlendMode::Screen})),
       alpha_pass | aa, 0, &*set.brush_image_repeat[array]->advanced_blend},
      {"advanced image under overdraw",
       make_key(BatchKind::brush(K::Image{T::Texture2D}), blend(B::Advanced{})), alpha_pass,
       overdraw, &set.brush_image_simple[t2d]->debug_overdraw},
      {"yuv", make_key(BatchKind::brush(K::YuvImage{T::TextureRect}), blend(B::None{})), alpha_pass,
       0, &set.brush_yuv_image[rect]->opaque},
      {"constant-colour subpixel takes the alpha variant",
       make_key(BatchKind::brush(K::Solid{}),
                blend(B::SubpixelConstantTextColor{api::ColorF{1, 0, 0, 1}})),
       alpha_pass, 0, &set.brush_solid.alpha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares addresses, so the result has to be that member of the set itself and not another
    // shader with the same name and features.
    EXPECT_EQ(&set.get(c.key, c.features, c.debug_flags), c.expected);
  }
  set.deinit(f.device);
}

TEST(ShaderSetDeathTest, AVariantThatWasNotBuiltIsFatal) {
  using K = BrushBatchKind;
  using B = BlendMode;
  struct Case {
    std::string_view what;
    BatchKey key;
    std::string_view message;
  };
  // The first two rows ask for a sampler target whose slot is empty on desktop GL. The last two
  // find the brush but ask for an optional variant it does not have.
  const Case cases[] = {
      {"external image on desktop GL",
       make_key(BatchKind::brush(K::Image{T::TextureExternal}), blend(B::PremultipliedAlpha{})),
       "Unsupported image shader kind"},
      {"external YUV image on desktop GL",
       make_key(BatchKind::brush(K::YuvImage{T::TextureExternal}), blend(B::None{})),
       "Unsupported YUV shader kind"},
      {"dual source on a solid brush",
       make_key(BatchKind::brush(K::Solid{}), blend(B::SubpixelDualSource{})),
       "bug: no dual source shader loaded"},
      {"advanced blend on an image without the equation",
       make_key(BatchKind::brush(K::Image{T::Texture2D}), blend(B::Advanced{})),
       "bug: no advanced blend shader loaded"},
  };
  FakeDevice f = FakeDevice::create();
  Shaders set = make_set(f.device);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in a child process, so the abort does not reach this one, and a single
    // set can serve all rows. The matcher is given the complete message of the row.
    EXPECT_DEATH(set.get(c.key, BatchFeatures::ALPHA_PASS, 0), vx_test::exact(c.message));
  }
  set.deinit(f.device);
}

// --- on the driver ---

// The layout each main source's vertex stage reads, by the documented layouts rather than by the
// set's own kinds.
const std::map<std::string_view, VertexArrayKind>& source_layouts() {
  using V = VertexArrayKind;
  // Keyed by source name without features, since variants of one source share a layout. The link
  // check looks names up with at(), which throws for an unlisted name, so a new source in the set
  // needs a row here. The static map keeps the returned reference valid.
  static const std::map<std::string_view, VertexArrayKind> layouts = {
      {"brush_solid", V::Primitive},
      {"brush_blend", V::Primitive},
      {"brush_mix_blend", V::Primitive},
      {"brush_radial_gradient", V::Primitive},
      {"brush_linear_gradient", V::Primitive},
      {"brush_opacity", V::Primitive},
      {"brush_image", V::Primitive},
      {"brush_yuv_image", V::Primitive},
      {"ps_text_run", V::Primitive},
      {"ps_split_composite", V::Primitive},
      {"cs_blur", V::Blur},
      {"cs_svg_filter", V::SvgFilter},
      {"cs_clip_rectangle", V::Clip},
      {"cs_clip_box_shadow", V::Clip},
      {"cs_clip_image", V::Clip},
      {"pls_init", V::Resolve},
      {"pls_resolve", V::Resolve},
      {"cs_scale", V::Scale},
      {"cs_clear", V::Resolve},
      {"cs_line_decoration", V::LineDecoration},
      {"cs_gradient", V::Gradient},
      {"cs_border_segment", V::Border},
      {"cs_border_solid", V::Border},
      {"composite", V::Composite},
  };
  return layouts;
}

// The built-in sources whose bodies are written; the others are placeholders that do not link
// yet. A source joins this list with its body.
const std::set<std::string_view>& written_bodies() {
  // Names have to be spelled as the shaders report them, because the link check filters on the
  // shader's name and would pass over a misspelt entry without a word.
  static const std::set<std::string_view> bodies = {"brush_image",
                                                    "brush_linear_gradient",
                                                    "brush_radial_gradient",
                                                    "brush_solid",
                                                    "brush_yuv_image",
                                                    "pls_init",
                                                    "pls_resolve",
                                                    "cs_blur",
                                                    "cs_scale",
                                                    "cs_clear",
                                                    "cs_clip_rectangle",
                                                    "cs_clip_box_shadow",
                                                    "cs_clip_image",
                                                    "cs_line_decoration",
                                                    "cs_gradient",
                                                    "cs_border_segment",
                                                    "cs_border_solid"};
  return bodies;
}

// Written bodies of the effect brushes, the SVG filter, text runs and the composites.
const std::set<std::string_view>& written_effect_bodies() {
  // Kept apart from the list above; the test of the written bodies merges both into one set before
  // linking.
  static const std::set<std::string_view> bodies = {
      "brush_blend",   "brush_mix_blend",    "brush_opacity", "composite",
      "cs_svg_filter", "ps_split_composite", "ps_text_run"};
  return bodies;
}

// Asks a linked program how many attributes it really reads. Attributes that are declared but
// unused may be dropped by the linker and are then not counted.
constexpr gl::GLenum kActiveAttributes = 0x8B89;

// The kinds the shader reads as int or ivec. The remaining kinds reach it as floats, whatever
// their storage is.
bool is_integer_attribute(VertexAttributeKind kind) {
  return kind == VertexAttributeKind::I32 || kind == VertexAttributeKind::U16;
}

// The scalar class and component count of an attribute type the driver reports.
struct GlslType {
  // True for signed and unsigned types alike: the comparison with the layout asks only whether the
  // shader reads integers or floats.
  bool integer;
  uint32_t components;
};
std::optional<GlslType> glsl_type(gl::GLenum type) {
  switch (type) {
    case 0x1406: return GlslType{false, 1};  // GL_FLOAT
    case 0x8B50: return GlslType{false, 2};  // GL_FLOAT_VEC2
    case 0x8B51: return GlslType{false, 3};  // GL_FLOAT_VEC3
    case 0x8B52: return GlslType{false, 4};  // GL_FLOAT_VEC4
    case 0x1404: return GlslType{true, 1};   // GL_INT
    case 0x8B53: return GlslType{true, 2};   // GL_INT_VEC2
    case 0x8B54: return GlslType{true, 3};   // GL_INT_VEC3
    case 0x8B55: return GlslType{true, 4};   // GL_INT_VEC4
    case 0x1405: return GlslType{true, 1};   // GL_UNSIGNED_INT
    case 0x8DC6: return GlslType{true, 2};   // GL_UNSIGNED_INT_VEC2
    case 0x8DC7: return GlslType{true, 3};   // GL_UNSIGNED_INT_VEC3
    case 0x8DC8: return GlslType{true, 4};   // GL_UNSIGNED_INT_VEC4
  }
  // Types outside the table, such as matrices, give no value, and the caller turns that into a
  // test failure.
  return std::nullopt;
}

// The GLSL declaration type of an attribute as the layout supplies it. The unit quad's two
// components are read as a vec3 whose third component is 0.
std::string glsl_declaration_type(const VertexAttribute& a) {
  // The quad's position is stored with two components but declared as vec3; GL fills an absent
  // third component with 0.
  const uint32_t count = a.name == "aPosition" ? 3 : a.count;
  const bool integer = is_integer_attribute(a.kind);
  // A single component has a scalar type, since GLSL has no one-component vector. A U16 attribute
  // with count 1 gives "int", and an I32 attribute with count 4 gives "ivec4".
  if (count == 1) return integer ? "int" : "float";
  return fmt::format("{}vec{}", integer ? "i" : "", count);
}

// A body for any source: the vertex stage reads every attribute of the layout and the fragment
// stage every sampler of the set, so that all of them are active.
std::string stand_in_body(const VertexDescriptor& layout) {
  // Collects the input declarations and the statements that add each input to a running sum. The
  // sum reaches the output, so the linker cannot drop an input as unused.
  std::string vertex_inputs, vertex_sum;
  for (auto list : {layout.vertex_attributes, layout.instance_attributes}) {
    for (const VertexAttribute& a : list) {
      const std::string type = glsl_declaration_type(a);
      // Declared last to first, so that locations the driver picks itself would not match.
      vertex_inputs.insert(0, fmt::format("in {} {};\n", type, a.name));
      const uint32_t count = a.name == "aPosition" ? 3 : a.count;
      // Integer inputs need an explicit conversion before they can be added to a float vector: one
      // component becomes float(name) and three become vec3(name).
      const std::string as_float = is_integer_attribute(a.kind)
                                       ? (count == 1 ? fmt::format("float({})", a.name)
                                                     : fmt::format("vec{}({})", count, a.name))
                                       : std::string(a.name);
      // Indexed by component count, with the zeros that fill a vec4. Count 2 picks ", 0.0, 0.0",
      // so an integer pair p becomes "sum += vec4(vec2(p), 0.0, 0.0);". Count 4 needs no
      // constructor and takes the other branch.
      const std::string padding[] = {"", ", 0.0, 0.0, 0.0", ", 0.0, 0.0", ", 0.0", ""};
      vertex_sum += count == 4 ? fmt::format("  sum += {};\n", as_float)
                               : fmt::format("  sum += vec4({}{});\n", as_float, padding[count]);
    }
  }
  std::string samplers, sampled;
  // Samples the full sampler list, also for clip programs. Samplers outside a clip program's own
  // list then stay active, and a test can read which unit they were left on.
  for (TextureSampler sampler : kPrimSamplers) {
    samplers += fmt::format("uniform sampler2D {};\n", texture_sampler_uniform(sampler));
    sampled += fmt::format("  sum += texture({}, vec2(0.5));\n", texture_sampler_uniform(sampler));
  }
  // One text serves both stages, and the macro defined for a stage selects its half. Doubled
  // braces come out as single ones; the four placeholders take the inputs, the vertex sum, the
  // samplers and the sampling statements, in that order.
  return fmt::format(R"(#ifdef GL_ES
precision highp float;
precision highp int;
#endif
#ifdef VX_VERTEX_SHADER
uniform mat4 uTransform;
{}out vec4 vValue;
void main() {{
  vec4 sum = vec4(0.0);
{}  vValue = sum;
  gl_Position = uTransform * vec4(aPosition, 1.0);
}}
#endif
#ifdef VX_FRAGMENT_SHADER
uniform int uMode;
{}in vec4 vValue;
out vec4 oFragColor;
void main() {{
  vec4 sum = vValue + float(uMode);
{}  oFragColor = sum;
}}
#endif
)",
                     vertex_inputs, vertex_sum, samplers, sampled);
}

// Links the set on a real GL context, once for each flavour. The GL entry points it adds are used
// only to inspect linked programs and do not take part in building them.
class ShaderSetOnDriver : public test::GlFlavourTest {
 protected:
  using GetActiveAttrib = void (*)(gl::GLuint, gl::GLuint, gl::GLsizei, gl::GLsizei*, gl::GLint*,
                                   gl::GLenum*, char*);
  using GetAttribLocation = gl::GLint (*)(gl::GLuint, const char*);
  using GetUniformiv = void (*)(gl::GLuint, gl::GLint, gl::GLint*);

  void SetUp() override {
    GlFlavourTest::SetUp();
    // These queries are fetched by name after the base class has done its setup, and a null
    // pointer ends the test in the assertion below instead of crashing at the first use.
    get_active_attrib_ = reinterpret_cast<GetActiveAttrib>(
        hostgl::HeadlessContext::proc_address("glGetActiveAttrib"));
    get_attrib_location_ = reinterpret_cast<GetAttribLocation>(
        hostgl::HeadlessContext::proc_address("glGetAttribLocation"));
    get_uniform_iv_ =
        reinterpret_cast<GetUniformiv>(hostgl::HeadlessContext::proc_address("glGetUniformiv"));
    ASSERT_TRUE(get_active_attrib_ && get_attrib_location_ && get_uniform_iv_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    GlFlavourTest::TearDown();
  }

  // An override directory with a stand-in body for every source the set uses.
  fs::path write_stand_in_sources() {
    // mkdtemp overwrites the six X characters in place, so the path must sit in a writable string,
    // and the directory name is read from that same string afterwards.
    std::string pattern = (fs::temp_directory_path() / "vexil_shade_XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Writes one file per source, named after the source, with a body that fits its layout.
    // Variants of the same source share the file.
    for (const auto& [source, layout] : source_layouts()) {
      std::ofstream(dir_ / (std::string(source) + ".glsl"), std::ios::binary)
          << stand_in_body(vertex_descriptor(layout));
    }
    return dir_;
  }

  // With a directory, shader sources come from there; with nullopt the built-in ones are used.
  Device make_device(std::optional<fs::path> override_directory) {
    DeviceOptions options;
    options.panic_on_gl_error = true;
    options.shader_override_directory = std::move(override_directory);
    return Device::create(shared_gl(), std::move(options));
  }

  // Every active attribute of `program` belongs to the layout, sits at the location the layout
  // gives it, and is read with the layout's scalar class and component count.
  void expect_attributes_of_layout(const Program& program, const VertexDescriptor& layout) {
    const gl::GLint count = gl().get_program_iv(program.id, kActiveAttributes);
    // With no active attributes the loop below would check nothing and the program would pass
    // unseen.
    EXPECT_GT(count, 0);
    for (gl::GLint i = 0; i < count; ++i) {
      char name[64] = {};
      gl::GLsizei length = 0;
      gl::GLint size = 0;
      gl::GLenum type = 0;
      get_active_attrib_(program.id, static_cast<gl::GLuint>(i), sizeof(name), &length, &size,
                         &type, name);
      SCOPED_TRACE(name);
      // The index runs through the per-vertex attributes first and the instance attributes after
      // them, without restarting. That running number is the location the layout assigns:
      // "aPosition" is 0 and the first instance attribute is 1.
      std::optional<size_t> index;
      const VertexAttribute* attribute = nullptr;
      size_t n = 0;
      for (auto list : {layout.vertex_attributes, layout.instance_attributes}) {
        for (const VertexAttribute& a : list) {
          if (a.name == name) {
            index = n;
            attribute = &a;
          }
          ++n;
        }
      }
      // A failed assertion leaves only this helper. The test goes on with the next program, and
      // the trace names the attribute.
      ASSERT_TRUE(index.has_value()) << "the layout has no such attribute";
      EXPECT_EQ(get_attrib_location_(program.id, name), static_cast<gl::GLint>(*index));
      const std::optional<GlslType> glsl = glsl_type(type);
      ASSERT_TRUE(glsl.has_value()) << "type " << type;
      EXPECT_EQ(glsl->integer, is_integer_attribute(attribute->kind));
      // The shader may read more components of the position than the layout stores, 3 against 2,
      // because GL supplies the rest. Other attributes have to match exactly.
      if (attribute->name == "aPosition") {
        EXPECT_GE(glsl->components, attribute->count);
      } else {
        EXPECT_EQ(glsl->components, attribute->count);
      }
    }
  }

  gl::GLint sampler_unit(const Program& program, TextureSampler sampler) {
    const gl::GLint location =
        gl().get_uniform_location(program.id, texture_sampler_uniform(sampler));
    // Stays -1 when the program has no such active uniform, which keeps that case apart from unit
    // 0, the value a sampler has before anyone assigns one.
    gl::GLint unit = -1;
    if (location != -1) get_uniform_iv_(program.id, location, &unit);
    return unit;
  }

  // Links every variant whose source is in `sources`, except the pixel-local-storage variants
  // (no driver here has the extension) and, on GL ES, the rectangle-texture ones (GL ES has no
  // rectangle textures), and checks its attributes. Returns the names of the variants linked.
  std::vector<std::string> link_and_check(Device& device, Shaders& set,
                                          const std::set<std::string_view>& sources) {
    std::vector<std::string> linked;
    std::vector<RendererError> errors;
    device.begin_frame();
    for (LazilyCompiledShader* shader : set.programs()) {
      const Features features = features_of(*shader);
      // Looks for one feature in this shader's list; the skip rules below depend on features
      // because variants of one source can differ in what the driver supports.
      auto has = [&](std::string_view f) {
        return std::find(features.begin(), features.end(), f) != features.end();
      };
      if (!sources.contains(shader->name()) || has("PIXEL_LOCAL_STORAGE") ||
          (is_es() && has("TEXTURE_RECT"))) {
        continue;
      }
      const std::string what = std::string(shader->name()) + " " + debug_string(features);
      SCOPED_TRACE(what);
      // Binding is what triggers compiling and linking. A failed bind has just queued its error,
      // so the last element is the one that belongs to this shader.
      if (!shader->bind(device, Projection::identity(), errors)) {
        ADD_FAILURE() << debug_string(errors.back());
        // Goes on with the next shader after a failure, so one run reports all programs that do
        // not link.
        continue;
      }
      linked.push_back(what);
      // The expected layout comes from the table above and not from the shader's own kind, so a
      // shader given the wrong kind is caught.
      expect_attributes_of_layout(*shader->program(),
                                  vertex_descriptor(source_layouts().at(shader->name())));
    }
    device.end_frame();
    return linked;
  }

  fs::path dir_;

 private:
  GetActiveAttrib get_active_attrib_ = nullptr;
  GetAttribLocation get_attrib_location_ = nullptr;
  GetUniformiv get_uniform_iv_ = nullptr;
};

TEST_P(ShaderSetOnDriver, EveryProgramLinksWithTheAttributesAndSamplersOfItsKind) {
  Device device = make_device(write_stand_in_sources());
  ShaderOptions options;
  options.enable_dithering = true;
  device.begin_frame();
  Shaders set = make_set(device, options);
  device.end_frame();

  // The duration is printed for information only; no check depends on it.
  const auto start = std::chrono::steady_clock::now();
  std::set<std::string_view> all;
  for (const auto& [source, layout] : source_layouts()) all.insert(source);
  // This call builds the programs. The sampler checks below dereference program pointers that
  // would still be null without it.
  const std::vector<std::string> linked = link_and_check(device, set, all);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::cout << linked.size() << " programs linked in " << ms << " ms\n";
  // All but the two pixel-local-storage programs, and on GL ES the rectangle-texture variants
  // (two image targets' worth of four variants, one YUV target's three).
  EXPECT_EQ(linked.size(), set.programs().size() - 2 - (is_es() ? 8 + 3 : 0));

  // The kind's sampler list: clip programs leave the samplers outside theirs at unit 0.
  const Program& clip = *set.cs_clip_image.program();
  EXPECT_EQ(sampler_unit(clip, TextureSampler::GpuCache), 5);
  EXPECT_EQ(sampler_unit(clip, TextureSampler::PrimitiveHeadersI), 10);
  EXPECT_EQ(sampler_unit(clip, TextureSampler::Dither), 0);
  EXPECT_EQ(sampler_unit(clip, TextureSampler::PrevPassColor), 0);
  // A brush program assigns the whole list, so the two samplers that stayed at 0 for the clip
  // program are on units 8 and 4 here.
  const Program& brush = *set.brush_linear_gradient.alpha.program();
  EXPECT_EQ(sampler_unit(brush, TextureSampler::Dither), 8);
  EXPECT_EQ(sampler_unit(brush, TextureSampler::PrevPassColor), 4);
  EXPECT_EQ(sampler_unit(brush, TextureSampler::PrimitiveHeadersF), 9);

  device.begin_frame();
  set.deinit(device);
  device.end_frame();
}

TEST_P(ShaderSetOnDriver, WrittenBodiesLinkWithTheAttributesOfTheirLayouts) {
  // No override directory, so the built-in sources are compiled.
  Device device = make_device(std::nullopt);
  device.begin_frame();
  Shaders set = make_set(device);
  device.end_frame();
  // A copy, because the function returns a reference to a shared constant set and the effect
  // brushes have to be added.
  std::set<std::string_view> written = written_bodies();
  written.insert(written_effect_bodies().begin(), written_effect_bodies().end());
  // A body that does not link is reported as a failure inside this call. The skip at the end
  // changes nothing about that; it only marks a run in which no program was linked.
  const std::vector<std::string> linked = link_and_check(device, set, written);
  device.begin_frame();
  set.deinit(device);
  device.end_frame();
  // The pixel-local-storage programs need an extension this driver lacks.
  if (linked.empty()) GTEST_SKIP() << "no written body of the set builds on this driver yet";
}

// Parameterised tests run only once their suite is instantiated; this line supplies the GL
// flavours for both tests above.
VX_INSTANTIATE_GL_FLAVOURS(ShaderSetOnDriver);

}  // namespace
}  // namespace vexil
