// The GL device over a scripted fake table: probe order, the format table, driver-name quirks,
// extension-derived capabilities, frames, the binding cache, driver messages, the marker method
// and the program-cache notice.
#include "vexil/src/device/gl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/gl/fake_gl.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/device/program_cache.h"
#include "vexil/src/device/texture.h"

namespace vexil {
namespace {

using api::ImageFormat;
using gl::ContextKind;
using test::make_recording_fake;
using test::RecordingFake;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Log target on which the device's messages are expected; messages under other targets are
// filtered out.
constexpr std::string_view kTarget = "vexil::device::gl";

// Puts the device on top of the recorder and not directly on the fake, so the log also contains
// the calls made during create(). Tests that care only about later calls clear it first.
Device make_device(const RecordingFake& f, DeviceOptions options = {}) {
  return Device::create(f.recorder, std::move(options));
}

TEST(DeviceCreate, ProbesLimitsRendererAndExtensionsInOrder) {
  RecordingFake f = make_recording_fake();
  f.fake->integers[gl::MAX_TEXTURE_SIZE] = 4096;
  f.fake->integers[gl::MAX_ARRAY_TEXTURE_LAYERS] = 512;
  f.fake->strings[gl::RENDERER] = "Probe GPU";
  f.fake->extensions = {"GL_ARB_copy_image", "GL_KHR_debug"};
  Device device = make_device(f);

  std::vector<std::string> calls = f.recorder->texts();
  // Guards the iterator range below, which would run past the end with fewer than six calls.
  ASSERT_GE(calls.size(), 6u);
  // In decimal, 3379 is MAX_TEXTURE_SIZE, 35071 MAX_ARRAY_TEXTURE_LAYERS, 7937 RENDERER, 33309
  // NUM_EXTENSIONS and 7939 EXTENSIONS. The two scripted extensions give a count of 2, hence the
  // indexed reads 0 and 1. Calls after these six are left unchecked here.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              ElementsAre("get_integer_v(3379, out[1])", "get_integer_v(35071, out[1])",
                          "get_string(7937)", "get_integer_v(33309, out[1])",
                          "get_string_i(7939, 0)", "get_string_i(7939, 1)"));
  EXPECT_EQ(device.max_texture_size(), 4096);
  EXPECT_EQ(device.max_texture_layers(), 512);
  EXPECT_EQ(device.renderer_name(), "Probe GPU");
  EXPECT_THAT(device.extensions(), ElementsAre("GL_ARB_copy_image", "GL_KHR_debug"));
  EXPECT_FALSE(device.inside_frame());
  EXPECT_EQ(device.frame_id(), 0u);
  EXPECT_TRUE(device.depth_available());
  // -1 is the value GL uses for a uniform location that does not exist; no program has been bound
  // yet.
  EXPECT_EQ(device.current_mode_location(), -1);
  EXPECT_EQ(device.base_gl(), nullptr);
}

// The near misses differ by letter case, one missing character, one extra character and a leading
// space, so a prefix or substring search would fail here.
TEST(DeviceCreate, SupportsExtensionIsAnExactCaseSensitiveMatch) {
  RecordingFake f = make_recording_fake();
  f.fake->extensions = {"GL_KHR_debug"};
  Device device = make_device(f);
  EXPECT_TRUE(device.supports_extension("GL_KHR_debug"));
  for (std::string_view other :
       {"gl_khr_debug", "GL_KHR_debu", "GL_KHR_debug2", "", " GL_KHR_debug"})
    EXPECT_FALSE(device.supports_extension(other)) << other;
}

// One row of the format decision: context kind, extensions, renderer and the two options go in,
// and the chosen formats, swizzle, storage use and log line are expected out.
struct FormatCase {
  const char* name;
  ContextKind kind;
  std::vector<std::string> extensions;
  const char* renderer;
  bool allow_storage;
  bool allow_swizzling;
  TextureFormatPair<ImageFormat> color;
  TextureFormatPair<gl::GLenum> bgra;
  Swizzle swizzle;
  TexStorageUsage storage;
  const char* log_line;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of a dump of its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The colour pair is logged with format names and the BGRA pair with decimal GL enums. Here 32856
// is gl::RGBA8 and 6408 is gl::RGBA, so BGRA data is uploaded as RGBA and put right by the Bgra
// swizzle.
constexpr const char* kDesktopStorageLine =
    "GL texture cache TextureFormatPair { internal: RGBA8, external: RGBA8 }, bgra "
    "TextureFormatPair { internal: 32856, external: 6408 } swizzle Bgra, texture storage Always";
// 6408 is the unsized gl::RGBA, which immutable storage cannot take, and 32993 is gl::BGRA. The
// driver reorders the channels at upload, so no swizzle is needed.
constexpr const char* kDesktopPlainLine =
    "GL texture cache TextureFormatPair { internal: RGBA8, external: BGRA8 }, bgra "
    "TextureFormatPair { internal: 6408, external: 32993 } swizzle Rgba, texture storage Never";
// 37793 is the sized gl::BGRA8_EXT, which lets even BGRA textures use immutable storage.
constexpr const char* kEsBgraStorageLine =
    "GL texture cache TextureFormatPair { internal: BGRA8, external: BGRA8 }, bgra "
    "TextureFormatPair { internal: 37793, external: 32993 } swizzle Rgba, texture storage Always";
// Both numbers are the unsized gl::BGRA_EXT, so BGRA8 textures are the ones left out of texture
// storage.
constexpr const char* kEsBgraLine =
    "GL texture cache TextureFormatPair { internal: RGBA8, external: RGBA8 }, bgra "
    "TextureFormatPair { internal: 32993, external: 32993 } swizzle Rgba, texture storage NonBGRA8";
constexpr const char* kEsSwizzleLine =
    "GL texture cache TextureFormatPair { internal: RGBA8, external: RGBA8 }, bgra "
    "TextureFormatPair { internal: 32856, external: 6408 } swizzle Bgra, texture storage Always";
// RGBA8 storage paired with BGRA uploads (32856 and 32993). This is the combination for which the
// device logs a warning on ES.
constexpr const char* kEsPlainLine =
    "GL texture cache TextureFormatPair { internal: RGBA8, external: RGBA8 }, bgra "
    "TextureFormatPair { internal: 32856, external: 32993 } swizzle Rgba, texture storage Always";

// The table is a function-local static, built on the first call, so it is ready whenever the suite
// instantiation asks for it and the returned reference stays valid.
const std::vector<FormatCase>& format_cases() {
  using F = ImageFormat;
  // On desktop the first row needs GL_ARB_texture_storage and both options; dropping any one of
  // the three gives the plain row, and the EXT name does not count there. On ES the BGRA extension
  // decides first: with usable storage it gives BGRA8 throughout, without it NonBGRA8. ES contexts
  // lacking that extension use RGBA8 storage, swizzled if the option allows. Disallowing storage
  // on ES with BGRA still yields NonBGRA8, not Never.
  static const std::vector<FormatCase> cases = {
      {"DesktopAllThree",
       ContextKind::Gl,
       {"GL_ARB_texture_storage"},
       "R",
       true,
       true,
       {F::RGBA8, F::RGBA8},
       {gl::RGBA8, gl::RGBA},
       Swizzle::Bgra,
       TexStorageUsage::Always,
       kDesktopStorageLine},
      {"DesktopWithoutStorageExtension",
       ContextKind::Gl,
       {"GL_EXT_texture_storage"},
       "R",
       true,
       true,
       {F::RGBA8, F::BGRA8},
       {gl::RGBA, gl::BGRA},
       Swizzle::Rgba,
       TexStorageUsage::Never,
       kDesktopPlainLine},
      {"DesktopStorageDisallowed",
       ContextKind::Gl,
       {"GL_ARB_texture_storage"},
       "R",
       false,
       true,
       {F::RGBA8, F::BGRA8},
       {gl::RGBA, gl::BGRA},
       Swizzle::Rgba,
       TexStorageUsage::Never,
       kDesktopPlainLine},
      {"DesktopSwizzlingDisallowed",
       ContextKind::Gl,
       {"GL_ARB_texture_storage"},
       "R",
       true,
       false,
       {F::RGBA8, F::BGRA8},
       {gl::RGBA, gl::BGRA},
       Swizzle::Rgba,
       TexStorageUsage::Never,
       kDesktopPlainLine},
      {"DesktopNoExtensions",
       ContextKind::Gl,
       {},
       "R",
       true,
       true,
       {F::RGBA8, F::BGRA8},
       {gl::RGBA, gl::BGRA},
       Swizzle::Rgba,
       TexStorageUsage::Never,
       kDesktopPlainLine},
      {"EsBgraWithStorage",
       ContextKind::Gles,
       {"GL_EXT_texture_format_BGRA8888", "GL_EXT_texture_storage"},
       "R",
       true,
       true,
       {F::BGRA8, F::BGRA8},
       {gl::BGRA8_EXT, gl::BGRA_EXT},
       Swizzle::Rgba,
       TexStorageUsage::Always,
       kEsBgraStorageLine},
      {"EsBgraStorageDisallowed",
       ContextKind::Gles,
       {"GL_EXT_texture_format_BGRA8888", "GL_EXT_texture_storage"},
       "R",
       false,
       true,
       {F::RGBA8, F::RGBA8},
       {gl::BGRA_EXT, gl::BGRA_EXT},
       Swizzle::Rgba,
       TexStorageUsage::NonBGRA8,
       kEsBgraLine},
      {"EsBgraWithoutStorageExtension",
       ContextKind::Gles,
       {"GL_EXT_texture_format_BGRA8888"},
       "R",
       true,
       true,
       {F::RGBA8, F::RGBA8},
       {gl::BGRA_EXT, gl::BGRA_EXT},
       Swizzle::Rgba,
       TexStorageUsage::NonBGRA8,
       kEsBgraLine},
      // The emulator skips the BGRA row without texture storage and falls through.
      {"EsEmulatorBgraSwizzles",
       ContextKind::Gles,
       {"GL_EXT_texture_format_BGRA8888"},
       "Android Emulator OpenGL ES Translator",
       true,
       true,
       {F::RGBA8, F::RGBA8},
       {gl::RGBA8, gl::RGBA},
       Swizzle::Bgra,
       TexStorageUsage::Always,
       kEsSwizzleLine},
      {"EsEmulatorBgraNoSwizzling",
       ContextKind::Gles,
       {"GL_EXT_texture_format_BGRA8888"},
       "Android Emulator",
       true,
       false,
       {F::RGBA8, F::RGBA8},
       {gl::RGBA8, gl::BGRA},
       Swizzle::Rgba,
       TexStorageUsage::Always,
       kEsPlainLine},
      // The emulator still takes the storage row.
      {"EsEmulatorBgraWithStorage",
       ContextKind::Gles,
       {"GL_EXT_texture_format_BGRA8888", "GL_EXT_texture_storage"},
       "Android Emulator",
       true,
       true,
       {F::BGRA8, F::BGRA8},
       {gl::BGRA8_EXT, gl::BGRA_EXT},
       Swizzle::Rgba,
       TexStorageUsage::Always,
       kEsBgraStorageLine},
      {"EsNoExtensionsSwizzles",
       ContextKind::Gles,
       {},
       "R",
       true,
       true,
       {F::RGBA8, F::RGBA8},
       {gl::RGBA8, gl::RGBA},
       Swizzle::Bgra,
       TexStorageUsage::Always,
       kEsSwizzleLine},
      {"EsNoExtensionsNoSwizzling",
       ContextKind::Gles,
       {},
       "R",
       true,
       false,
       {F::RGBA8, F::RGBA8},
       {gl::RGBA8, gl::BGRA},
       Swizzle::Rgba,
       TexStorageUsage::Always,
       kEsPlainLine},
  };
  return cases;
}

class DeviceFormatTable : public ::testing::TestWithParam<FormatCase> {};

// Everything that feeds the choice is scripted before the device exists, because the formats are
// settled and logged once, during create().
TEST_P(DeviceFormatTable, ChoosesTheFirstMatchingRowAndLogsIt) {
  const FormatCase& c = GetParam();
  RecordingFake f = make_recording_fake(c.kind);
  f.fake->extensions = c.extensions;
  f.fake->strings[gl::RENDERER] = c.renderer;
  DeviceOptions options;
  options.allow_texture_storage = c.allow_storage;
  options.allow_texture_swizzling = c.allow_swizzling;

  // Opened before make_device() so that the line written during creation is captured.
  log::CaptureSink sink(log::Level::Info);
  Device device = make_device(f, options);

  EXPECT_EQ(device.color_formats(), c.color);
  EXPECT_EQ(device.bgra_formats(), c.bgra);
  EXPECT_EQ(device.bgra_swizzle(), c.swizzle);
  EXPECT_EQ(device.texture_storage_usage(), c.storage);
  std::vector<std::string> lines;
  // Other messages may share the target, so the lines are filtered by their opening words. Exactly
  // one must remain.
  for (const std::string& m : sink.messages(kTarget)) {
    if (m.starts_with("GL texture cache")) lines.push_back(m);
  }
  EXPECT_THAT(lines, ElementsAre(c.log_line));
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so a new row needs a distinct name without spaces.
INSTANTIATE_TEST_SUITE_P(Rows, DeviceFormatTable, ::testing::ValuesIn(format_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// This is the ES case with neither the BGRA extension nor swizzling: RGBA8 textures would have to
// accept BGRA data. Capturing from Warn upwards keeps the Info line about formats out of the list.
TEST(DeviceCreate, WarnsWhenBgraUploadsCannotWorkOnEs) {
  RecordingFake f = make_recording_fake(ContextKind::Gles);
  DeviceOptions options;
  options.allow_texture_swizzling = false;
  log::CaptureSink sink(log::Level::Warn);
  make_device(f, options);
  EXPECT_THAT(sink.messages(kTarget), ElementsAre(::testing::HasSubstr("BGRA8 uploads will fail")));
}

// A renderer name and the driver-specific settings it must lead to. Stride is the preferred
// pixel-buffer stride in bytes.
struct QuirkCase {
  const char* renderer;
  uint64_t stride;
  bool nonzero_pbo_offsets;
  bool blit_to_texture_array;
  bool advanced_blend;
  bool null_terminated_sources;
};

TEST(DeviceCreate, DriverNameQuirks) {
  // Names match by case-sensitive prefix: "AMD Radeon Pro 560X OpenGL Engine" qualifies, while
  // "ATI AMD", "amd radeon" and the shortened "AM" get the defaults. AMD raises the stride from 4
  // to 256 and rules out nonzero buffer offsets. Adreno raises the stride too, but loses array
  // blits and advanced blending. The emulator changes just the shader-source rule.
  const QuirkCase cases[] = {
      {"AMD", 256, false, true, true, false},
      {"AMD Radeon Pro 560X OpenGL Engine", 256, false, true, true, false},
      {"AM", 4, true, true, true, false},
      {"ATI AMD", 4, true, true, true, false},
      {"amd radeon", 4, true, true, true, false},
      {"Adreno (TM) 640", 256, true, false, false, false},
      {"Adreno", 256, true, false, false, false},
      {"Adren", 4, true, true, true, false},
      {"Android Emulator OpenGL ES Translator", 4, true, true, true, true},
      {"Android Emulator", 4, true, true, true, true},
      {"Android Emulato", 4, true, true, true, false},
      {"", 4, true, true, true, false},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", 4, true, true, true, false},
  };
  for (const QuirkCase& c : cases) {
    RecordingFake f = make_recording_fake(ContextKind::Gles);
    f.fake->strings[gl::RENDERER] = c.renderer;
    // The blend extension is listed for every renderer, so a false result in the Adreno rows can
    // come only from the name.
    f.fake->extensions = {"GL_KHR_blend_equation_advanced"};
    Device device = make_device(f);
    const DeviceCapabilities& caps = device.capabilities();
    // Adds the renderer to any failure message below, since all the rows share one test.
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(device.optimal_pbo_stride(), c.stride);
    EXPECT_EQ(caps.supports_nonzero_pbo_offsets, c.nonzero_pbo_offsets);
    EXPECT_EQ(caps.supports_blit_to_texture_array, c.blit_to_texture_array);
    EXPECT_EQ(caps.supports_advanced_blend_equation, c.advanced_blend);
    EXPECT_EQ(caps.requires_null_terminated_shader_source, c.null_terminated_sources);
  }
}

// A context kind, its extensions and two options, with the full capability set they must produce.
struct CapabilityCase {
  const char* name;
  ContextKind kind;
  std::vector<std::string> extensions;
  bool allow_pls;
  bool allow_swizzling;
  DeviceCapabilities expected;  // the blit, offset and quirk fields take their llvmpipe values
};

TEST(DeviceCreate, ExtensionDerivedCapabilities) {
  // Six adjacent bools are easy to mix up: copy image, pixel local storage, advanced blend, KHR
  // debug, texture swizzle, sample queries. The other three fields are the same in all rows and
  // are set here.
  auto caps = [](bool copy, bool pls, bool blend, bool khr, bool swizzle, bool samples) {
    DeviceCapabilities c;
    c.supports_copy_image = copy;
    c.supports_blit_to_texture_array = true;
    c.supports_pixel_local_storage = pls;
    c.supports_advanced_blend_equation = blend;
    c.supports_khr_debug = khr;
    c.supports_texture_swizzle = swizzle;
    c.supports_nonzero_pbo_offsets = true;
    c.supports_sample_queries = samples;
    c.requires_null_terminated_shader_source = false;
    return c;
  };
  const std::string pls = "GL_EXT_shader_pixel_local_storage";
  const std::string fetch = "GL_ARM_shader_framebuffer_fetch";
  // Sample queries follow the context kind: present on desktop, absent on ES. Swizzle support on
  // ES depends on the option alone, but on desktop it also needs GL_ARB_texture_storage, so
  // "desktop empty" has none although swizzling is allowed. Pixel local storage takes both
  // extensions and the option; removing either the option or the fetch extension turns it off.
  // Either spelling of the copy extension is enough.
  const CapabilityCase cases[] = {
      {"desktop empty",
       ContextKind::Gl,
       {},
       true,
       true,
       caps(false, false, false, false, false, true)},
      {"es empty",
       ContextKind::Gles,
       {},
       true,
       true,
       caps(false, false, false, false, true, false)},
      {"es empty no swizzling",
       ContextKind::Gles,
       {},
       true,
       false,
       caps(false, false, false, false, false, false)},
      {"EXT copy",
       ContextKind::Gl,
       {"GL_EXT_copy_image"},
       false,
       true,
       caps(true, false, false, false, false, true)},
      {"ARB copy",
       ContextKind::Gl,
       {"GL_ARB_copy_image"},
       false,
       true,
       caps(true, false, false, false, false, true)},
      {"pls both",
       ContextKind::Gles,
       {pls, fetch},
       true,
       true,
       caps(false, true, false, false, true, false)},
      {"pls disallowed",
       ContextKind::Gles,
       {pls, fetch},
       false,
       true,
       caps(false, false, false, false, true, false)},
      {"pls without fetch",
       ContextKind::Gles,
       {pls},
       true,
       true,
       caps(false, false, false, false, true, false)},
      {"advanced blend",
       ContextKind::Gl,
       {"GL_KHR_blend_equation_advanced"},
       false,
       true,
       caps(false, false, true, false, false, true)},
      {"khr debug",
       ContextKind::Gl,
       {"GL_KHR_debug"},
       false,
       true,
       caps(false, false, false, true, false, true)},
      {"desktop swizzle with storage",
       ContextKind::Gl,
       {"GL_ARB_texture_storage"},
       false,
       true,
       caps(false, false, false, false, true, true)},
      {"desktop storage but swizzling disallowed",
       ContextKind::Gl,
       {"GL_ARB_texture_storage"},
       false,
       false,
       caps(false, false, false, false, false, true)},
      // Prefixes and other cases are not the extension.
      {"near misses",
       ContextKind::Gl,
       {"GL_KHR_debug_", "gl_arb_copy_image", "GL_EXT_copy"},
       true,
       true,
       caps(false, false, false, false, false, true)},
  };
  for (const CapabilityCase& c : cases) {
    RecordingFake f = make_recording_fake(c.kind);
    f.fake->extensions = c.extensions;
    DeviceOptions options;
    options.allow_pixel_local_storage = c.allow_pls;
    options.allow_texture_swizzling = c.allow_swizzling;
    Device device = make_device(f, options);
    const DeviceCapabilities& got = device.capabilities();
    SCOPED_TRACE(c.name);
    // Fields are compared one at a time so that a failure names the capability that differs.
    EXPECT_EQ(got.supports_copy_image, c.expected.supports_copy_image);
    EXPECT_EQ(got.supports_blit_to_texture_array, c.expected.supports_blit_to_texture_array);
    EXPECT_EQ(got.supports_pixel_local_storage, c.expected.supports_pixel_local_storage);
    EXPECT_EQ(got.supports_advanced_blend_equation, c.expected.supports_advanced_blend_equation);
    EXPECT_EQ(got.supports_khr_debug, c.expected.supports_khr_debug);
    EXPECT_EQ(got.supports_texture_swizzle, c.expected.supports_texture_swizzle);
    EXPECT_EQ(got.supports_nonzero_pbo_offsets, c.expected.supports_nonzero_pbo_offsets);
    EXPECT_EQ(got.supports_sample_queries, c.expected.supports_sample_queries);
    EXPECT_EQ(got.requires_null_terminated_shader_source,
              c.expected.requires_null_terminated_shader_source);
  }
}

// With the extension listed the call must be made exactly once during create(), and without it not
// at all, since the entry point belongs to that extension.
TEST(DeviceCreate, SetsTheProvokingVertexOnlyWithTheAngleExtension) {
  for (bool listed : {false, true}) {
    RecordingFake f = make_recording_fake();
    if (listed) f.fake->extensions = {"GL_ANGLE_provoking_vertex"};
    make_device(f);
    auto calls = f.recorder->calls_of(gl::GlOp::provoking_vertex_angle);
    ASSERT_EQ(calls.size(), listed ? 1u : 0u);
    if (listed) {
      // 36429 is FIRST_VERTEX_CONVENTION, which takes flat-shaded values from the first vertex of
      // a primitive instead of GL's default, the last.
      EXPECT_EQ(calls[0].text(), "provoking_vertex_angle(36429)");
    }
  }
}

TEST(DeviceCreate, KeepsTheOptionsItIsGiven) {
  RecordingFake f = make_recording_fake();
  DeviceOptions options;
  options.shader_override_directory = "/shaders";
  options.upload_method = UploadMethod::immediate();
  options.program_cache = std::make_shared<ProgramCache>();
  options.dump_shader_source = "brush_solid";
  options.surface_origin_is_top_left = true;
  // A second shared pointer to the same cache, kept so that the check below compares identity and
  // not contents.
  auto cache = options.program_cache;
  Device device = make_device(f, options);
  EXPECT_EQ(device.shader_override_directory(), std::filesystem::path("/shaders"));
  EXPECT_EQ(device.upload_method(), UploadMethod::immediate());
  EXPECT_EQ(device.program_cache(), cache);
  EXPECT_EQ(device.dump_shader_source(), "brush_solid");
  EXPECT_TRUE(device.surface_origin_is_top_left());
  EXPECT_EQ(debug_string(UploadMethod::pixel_buffer(BufferUsageHint::Dynamic)),
            "PixelBuffer(Dynamic)");
  // These are the GL values STATIC_DRAW, DYNAMIC_DRAW and STREAM_DRAW.
  EXPECT_EQ(gl_usage(BufferUsageHint::Static), 0x88E4u);
  EXPECT_EQ(gl_usage(BufferUsageHint::Dynamic), 0x88E8u);
  EXPECT_EQ(gl_usage(BufferUsageHint::Stream), 0x88E0u);
}

// The calls every frame boundary issues on the 16 units.
std::vector<std::string> unit_resets(bool active_first) {
  // glBindTexture acts on the active unit, so with active_first each unit is selected before its
  // 2D binding is cleared. Unit 3, for example, gives active_texture(33987) and then
  // bind_texture(3553, 0), counting up from TEXTURE0 at 33984.
  std::vector<std::string> out;
  for (int i = 0; i < 16; ++i) {
    std::string active = "active_texture(" + std::to_string(0x84C0 + i) + ")";
    if (active_first) out.push_back(active);
    out.push_back("bind_texture(3553, 0)");
    if (!active_first) out.push_back(active);
  }
  return out;
}

// Gives each test a device created outside any frame, with the calls from its creation already
// cleared from the log.
class DeviceFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp() runs after the members are built, so the device already exists when these bindings
    // are scripted; begin_frame() is what reads them. Read and draw get different ids, 7 and 5, so
    // that mixing them up would show.
    f_.fake->integers[gl::READ_FRAMEBUFFER_BINDING] = 7;
    f_.fake->integers[gl::DRAW_FRAMEBUFFER_BINDING] = 5;
    f_.recorder->clear();
  }
  // f_ has to be declared before device_, whose initializer uses it.
  RecordingFake f_ = make_recording_fake();
  Device device_ = make_device(f_);
};

TEST_F(DeviceFrames, BeginFrameIssuesTheResetSequenceAndReadsTheHostFramebuffers) {
  f_.recorder->clear();
  EXPECT_EQ(device_.begin_frame(), 0u);

  // The host's read binding (36010) is queried before its draw binding (36006).
  std::vector<std::string> expected = {"get_integer_v(36010, out[1])",
                                       "get_integer_v(36006, out[1])"};
  for (std::string& s : unit_resets(true)) expected.push_back(s);
  // After the 32 unit calls come the program, the vertex array, an unpack alignment of 1 (3317)
  // and the pixel unpack buffer (35052). The loop ends on unit 15, so unit 0 is selected again
  // last.
  for (const char* s : {"use_program(0)", "bind_vertex_array(0)", "pixel_store_i(3317, 1)",
                        "bind_buffer(35052, 0)", "active_texture(33984)"})
    expected.push_back(s);
  EXPECT_THAT(f_.recorder->texts(), ElementsAreArray(expected));
  EXPECT_TRUE(device_.inside_frame());
  EXPECT_EQ(device_.default_read_framebuffer(), FBOId{7});
  EXPECT_EQ(device_.default_draw_framebuffer(), FBOId{5});
  // The host's framebuffers count as already bound: the ids are taken from the queries and no bind
  // call is issued for them.
  EXPECT_EQ(device_.bound_read_framebuffer(), FBOId{7});
  EXPECT_EQ(device_.bound_draw_framebuffer(), FBOId{5});
  EXPECT_EQ(device_.bound_program(), 0u);
  EXPECT_EQ(device_.current_mode_location(), -1);
}

TEST_F(DeviceFrames, EndFrameRestoresTheHostFramebuffersAndCountsTheFrame) {
  device_.begin_frame();
  // Moving both bindings away from the host's 5 and 7 forces end_frame() to issue real restoring
  // calls.
  device_.bind_draw_framebuffer(FBOId{9});
  device_.bind_read_framebuffer(FBOId{9});
  f_.recorder->clear();
  device_.end_frame();

  // Draw (36009) is restored before read (36008), each to its own host id. Then the texture and
  // program are released, the units are cleared as at the start of a frame, and unit 0 is left
  // active.
  std::vector<std::string> expected = {"bind_framebuffer(36009, 5)", "bind_framebuffer(36008, 7)",
                                       "bind_texture(3553, 0)", "use_program(0)"};
  for (std::string& s : unit_resets(true)) expected.push_back(s);
  expected.push_back("active_texture(33984)");
  EXPECT_THAT(f_.recorder->texts(), ElementsAreArray(expected));
  EXPECT_FALSE(device_.inside_frame());
  EXPECT_EQ(device_.frame_id(), 1u);
  // The frame counter moves on in end_frame(); begin_frame() returns the current value without
  // changing it.
  EXPECT_EQ(device_.begin_frame(), 1u);
}

// The frame never leaves the host's framebuffers, so the cached ids already match and the restore
// must cost no GL call.
TEST_F(DeviceFrames, EndFrameOnTheHostFramebuffersBindsNoFramebuffer) {
  device_.begin_frame();
  f_.recorder->clear();
  device_.end_frame();
  EXPECT_TRUE(f_.recorder->calls_of(gl::GlOp::bind_framebuffer).empty());
}

// end_frame() sends use_program(0) to GL but leaves the cached id alone, so between frames
// bound_program() may name a program that GL no longer uses. begin_frame() brings the two back
// together.
TEST_F(DeviceFrames, EndFrameLeavesTheCachedProgramUntilTheNextBeginFrame) {
  device_.begin_frame();
  device_.bind_program_id(3, 4);
  device_.end_frame();
  EXPECT_EQ(device_.bound_program(), 3u);
  device_.begin_frame();
  EXPECT_EQ(device_.bound_program(), 0u);
}

TEST_F(DeviceFrames, RedundantBindsMakeNoGlCall) {
  device_.begin_frame();
  f_.recorder->clear();
  // The second argument is the program's mode uniform location, which current_mode_location()
  // reports while the program is bound.
  device_.bind_program_id(3, 11);
  device_.bind_program_id(3, 11);
  device_.bind_vertex_array_id(4);
  device_.bind_vertex_array_id(4);
  device_.bind_read_framebuffer(FBOId{8});
  device_.bind_read_framebuffer(FBOId{8});
  device_.bind_draw_framebuffer(FBOId{8});
  device_.bind_draw_framebuffer(FBOId{8});
  // The host's framebuffers are bound after begin_frame.
  device_.reset_read_target();
  // The reset just before has already bound the host's 7, so this bind is redundant. The draw side
  // below runs the other way round, with the explicit bind first and the reset as the redundant
  // one.
  device_.bind_read_framebuffer(FBOId{7});
  device_.bind_draw_framebuffer(FBOId{5});
  device_.reset_draw_target();
  // Twelve requests end in six GL calls: one for each change of binding.
  EXPECT_THAT(f_.recorder->texts(),
              ElementsAre("use_program(3)", "bind_vertex_array(4)", "bind_framebuffer(36008, 8)",
                          "bind_framebuffer(36009, 8)", "bind_framebuffer(36008, 7)",
                          "bind_framebuffer(36009, 5)"));
  EXPECT_EQ(device_.current_mode_location(), 11);
}

// forget_bindings() is for the time after other code has used the context. It drops what the cache
// believes about the vertex array and both framebuffers, so ids equal to the last ones are sent
// again.
TEST_F(DeviceFrames, ForgetBindingsMakesTheNextBindsReachGl) {
  device_.begin_frame();
  device_.bind_program_id(3, 11);
  device_.bind_vertex_array_id(4);
  device_.bind_read_framebuffer(FBOId{8});
  device_.bind_draw_framebuffer(FBOId{8});
  f_.recorder->clear();

  device_.forget_bindings();
  // Forgetting changes the cache alone and makes no GL call. The framebuffer getters then answer
  // 0, which here means unknown and not that 0 is bound.
  EXPECT_TRUE(f_.recorder->calls().empty());
  EXPECT_EQ(device_.bound_draw_framebuffer(), FBOId{0});
  EXPECT_EQ(device_.bound_read_framebuffer(), FBOId{0});
  device_.bind_program_id(3, 11);  // the program is not forgotten
  device_.bind_vertex_array_id(4);
  device_.bind_read_framebuffer(FBOId{8});
  device_.bind_draw_framebuffer(FBOId{8});
  EXPECT_THAT(f_.recorder->texts(),
              ElementsAre("bind_vertex_array(4)", "bind_framebuffer(36008, 8)",
                          "bind_framebuffer(36009, 8)"));
}

// Foreign code may have bound its own objects where the cache last saw id 0 (the host's usual
// framebuffer): after forgetting, binding 0 must reach GL too, once.
TEST_F(DeviceFrames, ForgetBindingsAlsoRebindsIdZero) {
  // Replaces the fixture's 7 and 5, so that the host framebuffer has the same id that the getters
  // report after forgetting.
  f_.fake->integers[gl::READ_FRAMEBUFFER_BINDING] = 0;
  f_.fake->integers[gl::DRAW_FRAMEBUFFER_BINDING] = 0;
  device_.begin_frame();
  device_.forget_bindings();
  f_.recorder->clear();
  // The first round must reach GL because the bindings are unknown, and the second must not
  // because they are known again. That leaves three calls, not six.
  for (int i = 0; i < 2; ++i) {
    device_.bind_vertex_array_id(0);
    device_.reset_read_target();
    device_.reset_draw_target();
  }
  EXPECT_THAT(f_.recorder->texts(),
              ElementsAre("bind_vertex_array(0)", "bind_framebuffer(36008, 0)",
                          "bind_framebuffer(36009, 0)"));

  // begin_frame reads the real bindings back, so nothing is unknown afterwards.
  device_.forget_bindings();
  device_.begin_frame();
  f_.recorder->clear();
  // begin_frame() has itself bound vertex array 0 and read framebuffer 0 from the host, so all
  // three requests match the cache.
  device_.bind_vertex_array_id(0);
  device_.reset_read_target();
  device_.reset_draw_target();
  EXPECT_TRUE(f_.recorder->calls().empty());
}

using DeviceFramesDeathTest = DeviceFrames;

// Both depth switches require a draw target that has depth. The external target used here has
// none, while the host framebuffer does.
TEST_F(DeviceFramesDeathTest, DepthOnATargetWithoutDepthIsFatal) {
  struct Case {
    // A pointer to the member function lets both switches go through the same steps.
    void (Device::*enable)();
    const char* message;
  };
  const Case cases[] = {
      {&Device::enable_depth, "Enabling depth test without depth target"},
      {&Device::enable_depth_write, "Enabling depth write without depth target"},
  };
  for (const Case& c : cases) {
    device_.begin_frame();
    device_.bind_draw_target(DrawTarget{DrawTarget::External{FBOId{9}, {4, 4}}});
    // The fatal call happens in a child process, so the device and the recorder in this process go
    // on unchanged and can be used below.
    EXPECT_DEATH((device_.*c.enable)(), vx_test::exact(c.message));
    // Back on the host framebuffer depth is available again.
    device_.end_frame();
    f_.recorder->clear();
    (device_.*c.enable)();
    // The switch that was fatal a moment ago must now issue its single GL call, which shows that
    // end_frame() made depth available again.
    EXPECT_EQ(f_.recorder->calls().size(), 1u);
  }
}

TEST_F(DeviceFrames, DepthTestAndWritesOnTheHostFramebuffer) {
  device_.begin_frame();
  f_.recorder->clear();
  device_.enable_depth();
  device_.enable_depth_write();
  // 2929 is DEPTH_TEST, and depth_mask(1) turns depth writes on.
  EXPECT_THAT(f_.recorder->texts(), ElementsAre("enable(2929)", "depth_mask(1)"));
}

// Notes the bytes passed to save_binaries() and ignores the other notices. It writes to a vector
// owned by the test, because the observer itself is handed over to the cache; that vector has to
// outlive the cache.
class RecordingObserver : public ProgramCacheObserver {
 public:
  explicit RecordingObserver(std::vector<std::vector<std::vector<uint8_t>>>& saved)
      : saved_(saved) {}
  void save_binaries(const std::vector<std::shared_ptr<const ProgramBinary>>& binaries) override {
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& b : binaries) bytes.push_back(b->bytes);
    // One entry is added per call, even for an empty list, so the size of saved_ counts the
    // notices.
    saved_.push_back(bytes);
  }
  void load_binary(const build::ProgramSourceDigest&, ProgramCache&) override {}
  void binary_failed(const ProgramBinary&) override {}

 private:
  std::vector<std::vector<std::vector<uint8_t>>>& saved_;
};

TEST(DeviceProgramCacheNotice, TheTenthEndFrameSavesLinkedBinariesOnce) {
  std::vector<std::vector<std::vector<uint8_t>>> saved;
  auto cache = std::make_shared<ProgramCache>(std::make_unique<RecordingObserver>(saved));
  build::ProgramSourceDigest linked_digest, unlinked_digest;
  // The digests are map keys, so they must differ for the two entries to coexist.
  linked_digest.bytes[0] = 1;
  unlinked_digest.bytes[0] = 2;
  // The flag at the end marks the entry as linked. It is true here and false in the next one,
  // which decides whether the binary is passed on for saving.
  cache->entries()[linked_digest] = {
      std::make_shared<ProgramBinary>(ProgramBinary{{1, 2, 3}, 7, linked_digest}), true};
  cache->entries()[unlinked_digest] = {
      std::make_shared<ProgramBinary>(ProgramBinary{{9}, 7, unlinked_digest}), false};

  RecordingFake f = make_recording_fake();
  DeviceOptions options;
  options.program_cache = cache;
  Device device = make_device(f, options);
  for (int frame = 1; frame <= 9; ++frame) {
    device.begin_frame();
    device.end_frame();
  }
  // Nine complete frames must not trigger the save; the tenth end_frame() below does.
  EXPECT_TRUE(saved.empty());
  device.begin_frame();
  device.end_frame();
  ASSERT_EQ(saved.size(), 1u);
  // The bytes of the unlinked entry, {9}, must be absent.
  EXPECT_THAT(saved[0], ElementsAre(std::vector<uint8_t>{1, 2, 3}));
  // Frames 11 to 25 show that the notice is given once and not repeated every ten frames.
  for (int frame = 11; frame <= 25; ++frame) {
    device.begin_frame();
    device.end_frame();
  }
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_TRUE(cache->is_startup_complete());
}

// Ten frames would complete startup for a cache with an observer. With nobody to receive the
// binaries, the cache must not be marked complete.
TEST(DeviceProgramCacheNotice, ACacheWithoutObserverStaysIncomplete) {
  auto cache = std::make_shared<ProgramCache>();
  RecordingFake f = make_recording_fake();
  DeviceOptions options;
  options.program_cache = cache;
  Device device = make_device(f, options);
  for (int frame = 0; frame < 10; ++frame) {
    device.begin_frame();
    device.end_frame();
  }
  EXPECT_FALSE(cache->is_startup_complete());
}

TEST(DeviceDriverMessages, LogsEachMessageWithItsTypeWordAtItsSeverityLevel) {
  struct Case {
    gl::GLenum type;
    gl::GLenum severity;
    log::Level level;
    const char* line;
  };
  // Type picks the word in brackets and severity picks the log level, independently of each other.
  // Values outside the known sets still produce a line: severity 0x1234 falls to Trace and type
  // 0x9999 prints as "?".
  const Case cases[] = {
      {gl::DEBUG_TYPE_ERROR, gl::DEBUG_SEVERITY_HIGH, log::Level::Error, "(error) m0"},
      {gl::DEBUG_TYPE_DEPRECATED_BEHAVIOR, gl::DEBUG_SEVERITY_MEDIUM, log::Level::Warn,
       "(deprecated) m1"},
      {gl::DEBUG_TYPE_UNDEFINED_BEHAVIOR, gl::DEBUG_SEVERITY_LOW, log::Level::Info,
       "(undefined) m2"},
      {gl::DEBUG_TYPE_PORTABILITY, gl::DEBUG_SEVERITY_NOTIFICATION, log::Level::Debug,
       "(portability) m3"},
      {gl::DEBUG_TYPE_PERFORMANCE, 0x1234, log::Level::Trace, "(perf) m4"},
      {gl::DEBUG_TYPE_OTHER, gl::DEBUG_SEVERITY_HIGH, log::Level::Error, "(other) m5"},
      {gl::DEBUG_TYPE_MARKER, gl::DEBUG_SEVERITY_HIGH, log::Level::Error, "(marker) m6"},
      {gl::DEBUG_TYPE_PUSH_GROUP, gl::DEBUG_SEVERITY_HIGH, log::Level::Error, "(group push) m7"},
      {gl::DEBUG_TYPE_POP_GROUP, gl::DEBUG_SEVERITY_HIGH, log::Level::Error, "(group pop) m8"},
      {0x9999, gl::DEBUG_SEVERITY_HIGH, log::Level::Error, "(?) m9"},
  };
  test::FakeGlTable fake;
  int i = 0;
  for (const Case& c : cases) {
    // The running number ties each text to its row, so the checks below also show that messages
    // are logged in queue order.
    fake.debug_messages.push_back(
        gl::DebugMessage{"m" + std::to_string(i++), gl::DEBUG_SOURCE_API, c.type, 1, c.severity});
  }
  // Trace is needed here because the row with the unknown severity is logged at that level.
  log::CaptureSink sink(log::Level::Trace);
  Device::log_driver_messages(fake);

  std::vector<log::Record> records = sink.records();
  // An assertion, since the loop below indexes cases by record and needs the sizes to match.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].target, kTarget);
    EXPECT_EQ(records[k].message, cases[k].line);
    EXPECT_EQ(records[k].level, cases[k].level) << cases[k].line;
  }
  // Logging also empties the queue, so a later call would not repeat these messages.
  EXPECT_TRUE(fake.debug_messages.empty());
}

TEST(GpuDebugMethodChoice, PrefersKhrThenExtMarkersAndLogsOnlyWithTheOptionOn) {
  struct Case {
    std::vector<std::string> extensions;
    bool option;
    GpuDebugMethod expected;
    std::vector<std::string> lines;
  };
  // The first row lists the marker extension ahead of KHR, so the preference cannot come from list
  // order. In the last row KHR is available but the option is off, which gives None and, unlike
  // the row without extensions, no log line.
  const Case cases[] = {
      {{"GL_EXT_debug_marker", "GL_KHR_debug"}, true, GpuDebugMethod::KHR, {"using KHR"}},
      {{"GL_EXT_debug_marker"}, true, GpuDebugMethod::MarkerEXT, {"using MarkerEXT"}},
      {{}, true, GpuDebugMethod::None, {"using None"}},
      {{"GL_KHR_debug"}, false, GpuDebugMethod::None, {}},
  };
  for (const Case& c : cases) {
    RecordingFake f = make_recording_fake();
    f.fake->extensions = c.extensions;
    Device device = make_device(f);
    // The choice is logged when the method is picked and not when the device is created, so the
    // sink can be opened after the device.
    log::CaptureSink sink(log::Level::Info);
    EXPECT_EQ(choose_gpu_debug_method(device, c.option), c.expected);
    EXPECT_THAT(sink.messages("vexil::renderer"), ElementsAreArray(c.lines));
  }
}

// A GL generation call should return at least one id. first_id() takes the first and stops with
// the object kind in the message when the list is empty, so callers never receive a made-up id.
TEST(DeviceDeathTest, FirstIdOfAnEmptyGenerationIsFatal) {
  EXPECT_EQ(Device::first_id({4, 5}, "texture"), 4u);
  EXPECT_DEATH(Device::first_id({}, "texture"), "GL generated no texture id");
}

}  // namespace
}  // namespace vexil
