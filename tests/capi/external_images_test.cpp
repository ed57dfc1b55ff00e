// The registration export: which arguments it checks, that a registration holds one more
// reference to the host's GL table (the registry is not reachable otherwise from outside the
// library), and when a started renderer deletes the textures that registrations replaced.
extern "C" {
#include "capi/include/vexil.h"
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl/gl_function_table.h"
#include "hamper/boxes.h"
#include "tests/support/gl/fake_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"

namespace {

using vexil::gl::SharedGl;

// Boxes the table in the library's own cell type and hands it out under the header's opaque type.
// The box holds a reference of its own until drop_gl releases it.
VexilGl* gl_handle(const SharedGl& gl) {
  return reinterpret_cast<VexilGl*>(hamper::ValueBox<SharedGl>::into_raw(gl));
}

// Has to cast back to exactly the box type that gl_handle made, since the cast itself checks
// nothing.
void drop_gl(VexilGl* handle) {
  hamper::ValueBoxPointer(reinterpret_cast<hamper::ValueBox<SharedGl>*>(handle)).drop();
}

uint32_t** u32_handle(uint32_t value) {
  return reinterpret_cast<uint32_t**>(hamper::ValueBox<uint32_t>::into_raw(value));
}

// A cell without a value, as opposed to a null handle; the "empty group key" case needs it to get
// the from_raw() message.
uint32_t** empty_u32_handle() {
  return reinterpret_cast<uint32_t**>(hamper::ValueBox<uint32_t>::new_empty());
}

void drop_u32(uint32_t** handle) {
  hamper::ValueBoxPointer(reinterpret_cast<hamper::ValueBox<uint32_t>*>(handle)).drop();
}

TEST(ExternalImagesExportTest, RegistrationTakesOneReferenceOnlyWhenEveryArgumentHolds) {
  // The flags choose which argument is spoiled, and added_references is the expected growth of the
  // table's use count.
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
  // The null registry row spoils the id, group and GL table too and still expects no text, so the
  // registry is checked first and silently. The width 0x80000000 is 2147483648, one more than an
  // i32 can hold.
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
  // Each case gets an id of its own, so no registration replaces one from an earlier case.
  uint64_t next_id = 0x5000;
  for (const Case& c : cases) {
    SharedGl gl = std::make_shared<vexil::test::NullGlTable>();
    VexilGl* gl_cell = gl_handle(gl);
    VexilExternalImages* images = vexil_external_images_default();
    VexilExternalImageId* id = vexil_external_image_id_new(next_id++);
    uint32_t** group = c.empty_group ? empty_u32_handle() : u32_handle(0x77);
    // Read after gl_handle, so the reference in the handle is already counted and only what the
    // registration adds shows up in the difference.
    const long before = gl.use_count();

    ::testing::internal::CaptureStderr();
    // Null is passed in place of handles that were still created, so the cleanup below is the same
    // for each case.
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

// A replaced texture goes at the renderer's next update, or at its deinit, on the thread that
// holds the context, even when no frame ever locks or unlocks an external image.
class ReplacedTextureTest : public vexil::test::GlFlavourTest {};

TEST_P(ReplacedTextureTest, GoesAtTheNextUpdateOrAtDeinit) {
  // The textures' own table records the deletes; the renderer runs on the real context.
  vexil::test::RecordingFake host = vexil::test::make_recording_fake();
  // Reads the recorder afresh at each call and returns the arguments of the deletes so far, in
  // call order.
  auto deleted = [&] {
    std::vector<std::string> names;
    for (const auto& call : host.recorder->calls_of(vexil::gl::GlOp::delete_textures))
      names.push_back(call.args);
    return names;
  };
  // Two separate tables: registrations carry the recording one, so the deletes of replaced
  // textures can be counted apart from the renderer's own GL calls.
  VexilGl* textures_gl = gl_handle(host.recorder);
  VexilGl* renderer_gl = gl_handle(shared_gl());
  VexilNotifier* notifier = vexil_notifier_simple_create();
  VexilRendererOptions* options = vexil_renderer_options_default();
  VexilRenderer* renderer = vexil_renderer_null();
  VexilRenderApiSender* sender = vexil_render_api_sender_null();
  ::testing::internal::CaptureStdout();
  vexil_init(renderer_gl, notifier, options, 64, 64, renderer, sender);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(vexil_renderer_is_ready(renderer));

  VexilExternalImages* images = vexil_external_images_default();
  // The id differs by flavour, so the first add of one run cannot replace a registration made by
  // the other.
  const uint64_t id_value = GetParam() == vexil::gl::ContextKind::Gl ? 0x6100 : 0x6200;
  VexilExternalImageId* id = vexil_external_image_id_new(id_value);
  uint32_t** group = u32_handle(0x91);
  // Only the texture varies. The id and group stay the same, which is what makes a later call
  // replace the earlier one.
  auto add = [&](uint32_t texture) {
    vexil_external_images_add_gl_texture(images, id, texture, 8, 8, group, textures_gl);
  };
  add(31);
  add(32);  // replaces 31
  // Replacing 31 must not delete it on the spot; that waits for the update below.
  EXPECT_TRUE(deleted().empty());
  vexil_renderer_update(renderer);
  EXPECT_EQ(deleted().size(), 1u);
  add(33);  // replaces 32
  // The update deleted 31, and this deletes 32, making two in all. Texture 33 is still registered,
  // not replaced, so it is not among them.
  vexil_renderer_deinit(renderer);
  const std::vector<std::string> names = deleted();
  // An assertion rather than an expectation, because the lines below index both entries.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0].find("31"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("32"), std::string::npos) << names[1];

  drop_u32(group);
  vexil_external_image_id_drop(id);
  vexil_external_images_drop(images);
  vexil_render_api_sender_drop(sender);
  vexil_renderer_options_drop(options);
  vexil_notifier_simple_drop(notifier);
  drop_gl(renderer_gl);
  drop_gl(textures_gl);
}

// Runs the test once per GL flavour, which GetParam() tells apart.
VX_INSTANTIATE_GL_FLAVOURS(ReplacedTextureTest);

}  // namespace
