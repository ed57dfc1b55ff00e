// The GL device on the real driver, in both context kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/spoofing_gl.h"
#include "vexil/src/device/gl.h"

namespace vexil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Log target of the device code, used to pick its messages out of the captured log.
constexpr std::string_view kTarget = "vexil::device::gl";

class DeviceOnDriver : public test::GlFlavourTest {
 protected:
  // With this option a GL error raised by the device ends the process at the failing call, so
  // tests that use it also check that the device's own calls are valid on this driver.
  DeviceOptions checked_options() {
    DeviceOptions options;
    options.panic_on_gl_error = true;
    return options;
  }
};

TEST_P(DeviceOnDriver, ChoosesTheFormatsAndCapabilitiesOfThisDriver) {
  // The sink has to exist before the device, because the formats are logged during create().
  log::CaptureSink sink(log::Level::Info);
  Device device = Device::create(shared_gl(), checked_options());

  std::vector<std::string> lines;
  for (const std::string& m : sink.messages(kTarget)) {
    if (m.starts_with("GL texture cache")) lines.push_back(m);
  }
  const DeviceCapabilities& caps = device.capabilities();
  if (is_es()) {
    EXPECT_THAT(lines, ElementsAre("GL texture cache TextureFormatPair { internal: RGBA8, "
                                   "external: RGBA8 }, bgra TextureFormatPair { internal: 32993, "
                                   "external: 32993 } swizzle Rgba, texture storage NonBGRA8"));
    EXPECT_EQ(device.bgra_formats(), (TextureFormatPair<gl::GLenum>{gl::BGRA_EXT, gl::BGRA_EXT}));
    EXPECT_EQ(device.bgra_swizzle(), Swizzle::Rgba);
    // BGRA_EXT is an unsized internal format, and immutable texture storage needs a sized one, so
    // storage is used for the formats other than BGRA8.
    EXPECT_EQ(device.texture_storage_usage(), TexStorageUsage::NonBGRA8);
    EXPECT_FALSE(caps.supports_sample_queries);
  } else {
    EXPECT_THAT(lines, ElementsAre("GL texture cache TextureFormatPair { internal: RGBA8, "
                                   "external: RGBA8 }, bgra TextureFormatPair { internal: 32856, "
                                   "external: 6408 } swizzle Bgra, texture storage Always"));
    EXPECT_EQ(device.bgra_formats(), (TextureFormatPair<gl::GLenum>{gl::RGBA8, gl::RGBA}));
    EXPECT_EQ(device.bgra_swizzle(), Swizzle::Bgra);
    EXPECT_EQ(device.texture_storage_usage(), TexStorageUsage::Always);
    EXPECT_TRUE(caps.supports_sample_queries);
  }
  EXPECT_EQ(device.color_formats(), (TextureFormatPair<api::ImageFormat>{api::ImageFormat::RGBA8,
                                                                         api::ImageFormat::RGBA8}));
  EXPECT_TRUE(caps.supports_texture_swizzle);
  EXPECT_TRUE(caps.supports_copy_image);
  EXPECT_TRUE(caps.supports_blit_to_texture_array);
  EXPECT_TRUE(caps.supports_advanced_blend_equation);
  EXPECT_TRUE(caps.supports_khr_debug);
  EXPECT_FALSE(caps.supports_pixel_local_storage);
  EXPECT_TRUE(caps.supports_nonzero_pbo_offsets);
  EXPECT_FALSE(caps.requires_null_terminated_shader_source);
  EXPECT_EQ(device.optimal_pbo_stride(), 4u);
  // Limits vary between drivers, so the exact value is compared with a direct query and the checks
  // below set lower bounds only.
  EXPECT_EQ(device.max_texture_size(), gl::get_integer(gl(), gl::MAX_TEXTURE_SIZE));
  EXPECT_GE(device.max_texture_size(), 2048);
  EXPECT_GE(device.max_texture_layers(), 256);
  EXPECT_EQ(device.renderer_name(), gl().get_string(gl::RENDERER));
  EXPECT_EQ(device.extensions(), gl::get_extensions(gl()));
}

TEST_P(DeviceOnDriver, FramesAreCleanGlAndTrackTheHostFramebuffer) {
  Device device = Device::create(shared_gl(), checked_options());
  gl::GLuint host_fbo = host().host_framebuffer();
  // The host framebuffer must not be 0. Otherwise binding 0 inside the frame would change nothing,
  // and the restore after end_frame() would prove nothing.
  ASSERT_NE(host_fbo, 0u);
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(device.begin_frame(), static_cast<uint64_t>(frame));
    EXPECT_EQ(device.default_draw_framebuffer(), FBOId{host_fbo});
    EXPECT_EQ(device.default_read_framebuffer(), FBOId{host_fbo});
    device.bind_draw_framebuffer(FBOId{0});
    device.bind_read_framebuffer(FBOId{0});
    device.end_frame();
    // These queries ask GL itself instead of the device's cache, so they show that the host's
    // binding was really restored.
    EXPECT_EQ(gl::get_integer(gl(), gl::DRAW_FRAMEBUFFER_BINDING),
              static_cast<gl::GLint>(host_fbo));
    EXPECT_EQ(gl::get_integer(gl(), gl::READ_FRAMEBUFFER_BINDING),
              static_cast<gl::GLint>(host_fbo));
  }
  // end_frame() leaves unit 0 active and no program in use, which is the state handed back to the
  // host.
  EXPECT_EQ(gl::get_integer(gl(), gl::ACTIVE_TEXTURE), static_cast<gl::GLint>(gl::TEXTURE0));
  EXPECT_EQ(gl::get_integer(gl(), gl::CURRENT_PROGRAM), 0);
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

// The renderer string is replaced and the frame still runs on the real context. Texture-array
// blits and advanced blending, which the first test expects on this driver under its own name,
// must go away because of the Adreno name alone.
TEST_P(DeviceOnDriver, SpoofedDriverQuirksRunOnTheRealContext) {
  auto spoof = std::make_shared<test::SpoofingGlTable>(shared_gl());
  spoof->spoof_string(gl::RENDERER, "Adreno (TM) 640");
  Device device = Device::create(spoof, checked_options());
  EXPECT_EQ(device.optimal_pbo_stride(), 256u);
  EXPECT_FALSE(device.capabilities().supports_blit_to_texture_array);
  EXPECT_FALSE(device.capabilities().supports_advanced_blend_equation);
  device.begin_frame();
  device.end_frame();
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

TEST_P(DeviceOnDriver, LogsTheDriversDebugMessages) {
  // The inserted message is only sure to be kept in a debug context, so the test stops here
  // without one.
  ASSERT_TRUE(host().is_debug());
  gl().enable(gl::DEBUG_OUTPUT);
  gl().debug_message_insert_khr(gl::DEBUG_SOURCE_APPLICATION, gl::DEBUG_TYPE_MARKER, 7,
                                gl::DEBUG_SEVERITY_HIGH, "vexil device marker");
  log::CaptureSink sink(log::Level::Trace);
  Device::log_driver_messages(gl());
  EXPECT_THAT(sink.messages(kTarget), ::testing::Contains("(marker) vexil device marker"));
  // Reading a message removes it from the driver's log, so a second pass must not find the marker.
  // The check looks for this text alone because the driver may queue messages of its own.
  sink.clear();
  Device::log_driver_messages(gl());
  EXPECT_THAT(sink.messages(kTarget),
              ::testing::Not(::testing::Contains(HasSubstr("vexil device"))));
  EXPECT_EQ(gl().get_error(), gl::NO_ERROR);
}

// GoogleTest runs suites whose names end in DeathTest before the others, hence a separate suite
// that shares the fixture.
class DeviceOnDriverDeathTest : public DeviceOnDriver {};

TEST_P(DeviceOnDriverDeathTest, TheErrorLayerStopsAtAnInvalidCall) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // plain fork, which matters once a GL driver has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here the error is genuine: 0x1234 is no texture target, so the driver itself raises
  // INVALID_ENUM, printed as 500.
  EXPECT_DEATH(
      {
        Device device = Device::create(shared_gl(), checked_options());
        device.gl().bind_texture(0x1234, 0);
      },
      "Caught GL error 500 at glBindTexture");
}

VX_INSTANTIATE_GL_FLAVOURS(DeviceOnDriver);
// Parameterized tests run only for suites that are instantiated by name, so the derived suite
// needs its own line.
VX_INSTANTIATE_GL_FLAVOURS(DeviceOnDriverDeathTest);

}  // namespace
}  // namespace vexil
