// The registration export: which arguments it checks, and that a registration holds one more
// reference to the host's GL table (the registry is not reachable otherwise from outside the
// library).
extern "C" {
#include "capi/include/vexil.h"
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "gl/gl_function_table.h"
#include "hamper/boxes.h"
#include "tests/support/gl/fake_gl.h"

namespace {

using vexil::gl::SharedGl;

VexilGl* gl_handle(const SharedGl& gl) {
  return reinterpret_cast<VexilGl*>(hamper::ValueBox<SharedGl>::into_raw(gl));
}

void drop_gl(VexilGl* handle) {
  hamper::ValueBoxPointer(reinterpret_cast<hamper::ValueBox<SharedGl>*>(handle)).drop();
}

uint32_t** u32_handle(uint32_t value) {
  return reinterpret_cast<uint32_t**>(hamper::ValueBox<uint32_t>::into_raw(value));
}

uint32_t** empty_u32_handle() {
  return reinterpret_cast<uint32_t**>(hamper::ValueBox<uint32_t>::new_empty());
}

void drop_u32(uint32_t** handle) {
  hamper::ValueBoxPointer(reinterpret_cast<hamper::ValueBox<uint32_t>*>(handle)).drop();
}

TEST(ExternalImagesExportTest, RegistrationTakesOneReferenceOnlyWhenEveryArgumentHolds) {
  struct Case {
    const char* name;
    bool null_registry;
    bool null_id;
    uint32_t width;
    bool empty_group;
    bool null_gl;
    long added_references;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"registered", false, false, 64, false, false, 1, ""},
      {"null registry registers nothing", true, true, 64, true, true, 0, ""},
      {"null id", false, true, 64, false, false, 0, "Pointer must not be null!\n"},
      {"size beyond i32", false, false, 0x80000000u, false, false, 0,
       "vexil_external_images_add_gl_texture: size 2147483648 x 16 exceeds 2147483647; the "
       "texture is not registered\n"},
      {"empty group key", false, false, 64, true, false, 0,
       "from_raw(): Pointer must not be null!\n"},
      {"null GL handle", false, false, 64, false, true, 0, "Pointer must not be null!\n"},
  };
  uint64_t next_id = 0x5000;
  for (const Case& c : cases) {
    SharedGl gl = std::make_shared<vexil::test::NullGlTable>();
    VexilGl* gl_cell = gl_handle(gl);
    VexilExternalImages* images = vexil_external_images_default();
    VexilExternalImageId* id = vexil_external_image_id_new(next_id++);
    uint32_t** group = c.empty_group ? empty_u32_handle() : u32_handle(0x77);
    const long before = gl.use_count();

    ::testing::internal::CaptureStderr();
    vexil_external_images_add_gl_texture(c.null_registry ? nullptr : images,
                                         c.null_id ? nullptr : id, 5, c.width, 16, group,
                                         c.null_gl ? nullptr : gl_cell);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    EXPECT_EQ(gl.use_count() - before, c.added_references) << c.name;

    drop_u32(group);
    vexil_external_image_id_drop(id);
    vexil_external_images_drop(images);
    drop_gl(gl_cell);
  }
}

}  // namespace
