// The pixel-local-storage programs, pls_init and pls_resolve: they build with the
// PIXEL_LOCAL_STORAGE feature where the driver offers pixel local storage, and without the
// feature they refuse to build with a message that says why, rather than failing on whatever
// the missing storage block leaves undeclared.
#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

class PixelLocalStorageOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    DeviceOptions options;
    options.panic_on_gl_error = true;
    options.allow_pixel_local_storage = true;
    device_.emplace(Device::create(shared_gl(), std::move(options)));
    device_->begin_frame();
  }
  void TearDown() override {
    for (Program& program : programs_) device_->delete_program(program);
    device_->end_frame();
    device_.reset();
    GlFlavourTest::TearDown();
  }

  std::optional<ShaderError> link(std::string_view name, std::vector<std::string_view> features) {
    programs_.push_back(device_->create_program(name, build::shader_feature_text(features)));
    return device_->link_program(programs_.back(), vertex_descriptor(VertexArrayKind::Resolve));
  }

  std::optional<Device> device_;
  std::deque<Program> programs_;
};

TEST_P(PixelLocalStorageOnDriver, BuildsWithTheFeatureWhereOfferedAndRefusesWithoutIt) {
  for (std::string_view name : {"pls_init", "pls_resolve"}) {
    std::optional<ShaderError> error = link(name, {});
    ASSERT_NE(error, std::nullopt) << name;
    EXPECT_NE(
        error->log.find(std::string(name) + " is built only with the PIXEL_LOCAL_STORAGE feature"),
        std::string::npos)
        << error->log;

    if (!device_->capabilities().supports_pixel_local_storage) {
      std::cout << "this driver offers no pixel local storage: " << name << " not built\n";
      continue;
    }
    error = link(name, {"PIXEL_LOCAL_STORAGE"});
    EXPECT_EQ(error, std::nullopt) << name << "\n" << (error ? error->log : "");
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(PixelLocalStorageOnDriver);

}  // namespace vexil
