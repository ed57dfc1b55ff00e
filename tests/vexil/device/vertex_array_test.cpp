// Vertex arrays: attribute binding by layout (locations, strides, offsets, types, divisors), the
// arrays over new, shared and caller-owned buffers, buffer updates and deletion; over a recording
// fake for the exact calls, and on the real driver for the pixels and the freed objects.
#include "vexil/src/device/vertex_array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/fake_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/device/gl.h"

namespace vexil {
namespace {

using test::make_recording_fake;
using test::RecordingFake;
using ::testing::ElementsAre;
using K = VertexAttributeKind;

constexpr VertexAttribute kQuadAttributes[] = {{"aPosition", 2, K::F32}};
// Sixteen, eight and four bytes, so the offsets are 0, 16 and 24 and a record is 28 bytes. The
// three kinds cover a plain float, an integer and a normalised attribute in one buffer.
constexpr VertexAttribute kMixedInstance[] = {
    {"a", 4, K::F32},
    {"b", 2, K::I32},
    {"c", 4, K::U8Norm},
};
// Locations run through the vertex list and then the instance list: aPosition takes 0, and a, b
// and c take 1, 2 and 3.
constexpr VertexDescriptor kMixedDescriptor{kQuadAttributes, kMixedInstance};

std::vector<std::string> texts_of(const RecordingFake& f) { return f.recorder->texts(); }

TEST(VertexArrayBinding, CreateVaoBindsVertexThenInstanceAttributesOverThreeNewBuffers) {
  RecordingFake f = make_recording_fake();
  Device device = Device::create(f.recorder, {});
  // Drops whatever device creation recorded, so that the exact list below begins with the first
  // call of create_vao.
  f.recorder->clear();

  VAO vao = device.create_vao(kMixedDescriptor);

  // The buffer ids are taken by index: index buffer, main vertex buffer, instance buffer.
  EXPECT_EQ(vao.main_vbo_id, vao.ibo_id + 1);
  EXPECT_EQ(vao.instance_vbo_id, vao.ibo_id + 2);
  EXPECT_EQ(vao.instance_stride, 28u);
  EXPECT_TRUE(vao.owns_vertices_and_indices);
  EXPECT_EQ(device.bound_vertex_array(), vao.id);
  // Ids and enums have different integer types, while std::array deduces one element type from its
  // arguments, so each is cast to int64_t before being joined.
  auto call = [](std::string_view op, auto... args) {
    return fmt::format("{}({})", op, fmt::join(std::array{static_cast<int64_t>(args)...}, ", "));
  };
  // ElementsAre fixes both order and count, so an extra or swapped GL call fails too. The integer
  // attribute b goes through the i_pointer call, which has no normalised argument: its last two
  // numbers are stride 28 and offset 16. The index buffer is bound while the new array is still
  // bound, which is what attaches it to the array.
  EXPECT_THAT(
      texts_of(f),
      ElementsAre(
          "gen_buffers(3)", "gen_vertex_arrays(1)", call("bind_vertex_array", vao.id),
          call("bind_buffer", gl::ARRAY_BUFFER, vao.main_vbo_id), "enable_vertex_attrib_array(0)",
          "vertex_attrib_divisor(0, 0)", call("vertex_attrib_pointer", 0, 2, gl::FLOAT, 0, 8, 0),
          call("bind_buffer", gl::ARRAY_BUFFER, vao.instance_vbo_id),
          "enable_vertex_attrib_array(1)", "vertex_attrib_divisor(1, 1)",
          call("vertex_attrib_pointer", 1, 4, gl::FLOAT, 0, 28, 0), "enable_vertex_attrib_array(2)",
          "vertex_attrib_divisor(2, 1)", call("vertex_attrib_i_pointer", 2, 2, gl::INT, 28, 16),
          "enable_vertex_attrib_array(3)", "vertex_attrib_divisor(3, 1)",
          call("vertex_attrib_pointer", 3, 4, gl::UNSIGNED_BYTE, 1, 28, 24),
          call("bind_buffer", gl::ELEMENT_ARRAY_BUFFER, vao.ibo_id)));
}

// Calls bind_attributes directly, with first location 5, divisor 1 and buffer 9, so each kind is
// checked without a device or an array around it.
TEST(VertexArrayBinding, EachKindGetsItsPointerCallTypeAndNormalisation) {
  struct Case {
    K kind;
    std::string pointer_call;  // location 5, three components, stride 3 x the kind's bytes
  };
  // The stride follows from the component size: three U16Norm take 3 x 2 = 6 bytes and three I32
  // take 3 x 4 = 12. Only the Norm kinds pass 1 for normalised; I32 and U16 use the integer call,
  // so the shader receives them unconverted.
  const Case cases[] = {
      {K::F32, "vertex_attrib_pointer(5, 3, 5126, 0, 12, 0)"},
      {K::U8Norm, "vertex_attrib_pointer(5, 3, 5121, 1, 3, 0)"},
      {K::U16Norm, "vertex_attrib_pointer(5, 3, 5123, 1, 6, 0)"},
      {K::I32, "vertex_attrib_i_pointer(5, 3, 5124, 12, 0)"},
      {K::U16, "vertex_attrib_i_pointer(5, 3, 5123, 6, 0)"},
  };
  for (const Case& c : cases) {
    RecordingFake f = make_recording_fake();
    const VertexAttribute attributes[] = {{"x", 3, c.kind}};
    VertexDescriptor::bind_attributes(attributes, 5, 1, *f.recorder, 9);
    EXPECT_THAT(texts_of(f), ElementsAre("bind_buffer(34962, 9)", "enable_vertex_attrib_array(5)",
                                         "vertex_attrib_divisor(5, 1)", c.pointer_call))
        << static_cast<int>(c.kind);
  }
}

// With no instance attributes the stride is 0 and buffer 41 is never bound, yet the array still
// records its id. Both vertex attributes share one 12-byte record: two floats at 0, then four
// normalised bytes at 8.
TEST(VertexArrayBinding, EmptyInstanceListLeavesTheInstanceBufferOutOfTheArray) {
  RecordingFake f = make_recording_fake();
  Device device = Device::create(f.recorder, {});
  f.recorder->clear();

  // Shared buffers: nothing is generated but the array itself.
  VAO vao = device.create_vao_with_vbos(kDebugColorVertexDescriptor, 40, 41, 42, false);

  EXPECT_EQ(vao.instance_stride, 0u);
  EXPECT_EQ(vao.main_vbo_id, 40u);
  EXPECT_EQ(vao.instance_vbo_id, 41u);
  EXPECT_EQ(vao.ibo_id, 42u);
  EXPECT_FALSE(vao.owns_vertices_and_indices);
  EXPECT_THAT(
      texts_of(f),
      ElementsAre("gen_vertex_arrays(1)", fmt::format("bind_vertex_array({})", vao.id),
                  "bind_buffer(34962, 40)", "enable_vertex_attrib_array(0)",
                  "vertex_attrib_divisor(0, 0)", "vertex_attrib_pointer(0, 2, 5126, 0, 12, 0)",
                  "enable_vertex_attrib_array(1)", "vertex_attrib_divisor(1, 0)",
                  "vertex_attrib_pointer(1, 4, 5121, 1, 12, 8)", "bind_buffer(34963, 42)"));
}

// Locations carry on from one stream to the next, so aValue gets 1, while stride and offset start
// afresh for each buffer: 4 bytes for two U16Norm, 16 for four floats. No index buffer is bound,
// and every divisor is 0.
TEST(VertexArrayBinding, CustomVaoNumbersLocationsAcrossStreamsAndDeletesOnlyItsArray) {
  RecordingFake f = make_recording_fake();
  Device device = Device::create(f.recorder, {});
  f.recorder->clear();

  const VertexAttribute positions[] = {{"aPosition", 2, K::U16Norm}};
  const VertexAttribute values[] = {{"aValue", 4, K::F32}};
  const VertexStream streams[] = {{positions, 70}, {values, 71}};
  CustomVAO vao = device.create_custom_vao(streams);

  EXPECT_THAT(
      texts_of(f),
      ElementsAre("gen_vertex_arrays(1)", fmt::format("bind_vertex_array({})", vao.id),
                  "bind_buffer(34962, 70)", "enable_vertex_attrib_array(0)",
                  "vertex_attrib_divisor(0, 0)", "vertex_attrib_pointer(0, 2, 5123, 1, 4, 0)",
                  "bind_buffer(34962, 71)", "enable_vertex_attrib_array(1)",
                  "vertex_attrib_divisor(1, 0)", "vertex_attrib_pointer(1, 4, 5126, 0, 16, 0)"));

  f.recorder->clear();
  device.delete_custom_vao(vao);
  // Buffers 70 and 71 belong to the caller, so the array is the only object deleted.
  EXPECT_THAT(texts_of(f), ElementsAre(fmt::format("delete_vertex_arrays([{}])", vao.id)));
  // GL falls back to array 0 when the bound array is deleted, and the cached id has to follow. A
  // stale id could make a later bind look unnecessary.
  EXPECT_EQ(device.bound_vertex_array(), 0u);
}

TEST(VertexArrayBinding, UpdatesBindTheirArrayFirstAndReplaceOneBuffer) {
  RecordingFake f = make_recording_fake();
  Device device = Device::create(f.recorder, {});
  VAO first = device.create_vao(kMixedDescriptor);
  // Shares the vertex and index buffers of the first array but has its own instance buffer, 90.
  // Creating it leaves it bound, so the updates of the first array below have to switch back.
  VAO second =
      device.create_vao_with_vbos(kMixedDescriptor, first.main_vbo_id, 90, first.ibo_id, false);
  ASSERT_EQ(device.bound_vertex_array(), second.id);
  f.recorder->clear();

  // The index buffer binding is part of the array's state, so the array must be bound.
  device.update_vao_indices(first, record_bytes(std::span(kQuadIndices)), BufferUsageHint::Static);
  // The first array is already bound by the index update, so this one records no second
  // bind_vertex_array.
  device.update_vao_main_vertices(first, record_bytes(std::span(kQuadVertices)),
                                  BufferUsageHint::Static);
  // Two whole records of 28 bytes each; the update accepts only a multiple of the instance stride.
  const std::array<uint8_t, 56> two_records{};
  device.update_vao_instances(second, two_records, BufferUsageHint::Stream);

  // The sizes are in bytes: six 16-bit indices make 12, and four corners of two floats make 32.
  // The last argument shows the usage hint, 35044 for Static and 35040 for Stream.
  EXPECT_THAT(texts_of(f),
              ElementsAre(fmt::format("bind_vertex_array({})", first.id),
                          fmt::format("bind_buffer(34963, {})", first.ibo_id),
                          "buffer_data(34963, 12, data, 35044)",
                          fmt::format("bind_buffer(34962, {})", first.main_vbo_id),
                          "buffer_data(34962, 32, data, 35044)",
                          fmt::format("bind_vertex_array({})", second.id), "bind_buffer(34962, 90)",
                          "buffer_data(34962, 56, data, 35040)"));
}

// The instance buffer goes with its array in both cases, even where ownership was passed as false;
// that flag governs only the vertex and index buffers.
TEST(VertexArrayBinding, DeletionFreesSharedBuffersOnlyThroughTheirOwner) {
  RecordingFake f = make_recording_fake();
  Device device = Device::create(f.recorder, {});
  VAO owner = device.create_vao(kMixedDescriptor);
  VAO sharer =
      device.create_vao_with_vbos(kMixedDescriptor, owner.main_vbo_id, 90, owner.ibo_id, false);
  ASSERT_EQ(device.bound_vertex_array(), sharer.id);
  f.recorder->clear();

  // Deleting an array that is not bound keeps the cached binding.
  device.delete_vao(owner);
  EXPECT_EQ(device.bound_vertex_array(), sharer.id);
  device.delete_vao(sharer);
  EXPECT_EQ(device.bound_vertex_array(), 0u);

  // The owner gives up its array and then its index, vertex and instance buffers. The sharer
  // deletes only its array and buffer 90, since freeing the shared ids again would be a double
  // delete.
  EXPECT_THAT(texts_of(f), ElementsAre(fmt::format("delete_vertex_arrays([{}])", owner.id),
                                       fmt::format("delete_buffers([{}])", owner.ibo_id),
                                       fmt::format("delete_buffers([{}])", owner.main_vbo_id),
                                       fmt::format("delete_buffers([{}])", owner.instance_vbo_id),
                                       fmt::format("delete_vertex_arrays([{}])", sharer.id),
                                       "delete_buffers([90])"));
}

// Returns two ids whatever count is asked for, so create_vao, which needs three, meets a short
// result.
class ShortBufferIdsFake : public test::FakeGlTable {
 public:
  std::vector<gl::GLuint> gen_buffers(gl::GLsizei) override { return {7, 8}; }
};

// One and a half records of the mixed layout.
using PartialRecord = std::array<uint8_t, 42>;

TEST(VertexArrayBindingDeathTest, MisuseIsFatal) {
  Device short_ids = Device::create(std::make_shared<ShortBufferIdsFake>(), {});
  EXPECT_DEATH(short_ids.create_vao(kMixedDescriptor),
               vx_test::exact("GL generated 2 of 3 buffer ids"));

  Device device = Device::create(std::make_shared<test::FakeGlTable>(), {});
  VAO vao = device.create_vao(kMixedDescriptor);
  const PartialRecord partial{};
  // The stride is 28 here, so the first half of the condition holds and the remainder, 42 % 28 =
  // 14, is what trips it. EXPECT_DEATH runs the statement in a child process, leaving this device
  // usable.
  EXPECT_DEATH(device.update_vao_instances(vao, partial, BufferUsageHint::Stream),
               vx_test::exact("assertion failed: vao.instance_stride != 0 && instances.size() % "
                              "vao.instance_stride == 0"));
}

// --- on the real driver ---

// One instance of the test layout: a colour, an integer rectangle and a signed integer offset,
// packed so that a wrong offset, type or normalisation moves or recolours the quad.
struct TestInstance {
  std::array<uint8_t, 4> color;   // aColor, 4 x U8Norm at 0
  std::array<uint16_t, 4> rect;   // aRect, 4 x U16 at 4: x, y, width, height
  std::array<int32_t, 2> offset;  // aOffset, 2 x I32 at 12
};
// The fields add up to 4 + 8 + 8 = 20 bytes. The structs are uploaded as raw bytes, so any padding
// would push later records out of step with the stride worked out from the attribute list.
static_assert(sizeof(TestInstance) == 20);

// Order and kinds must mirror TestInstance, as offsets come from this list, and the names must
// match the shader inputs, as link() binds locations by name.
constexpr VertexAttribute kTestInstance[] = {
    {"aColor", 4, K::U8Norm},
    {"aRect", 4, K::U16},
    {"aOffset", 2, K::I32},
};
constexpr VertexDescriptor kTestDescriptor{kQuadAttributes, kTestInstance};

class VertexArraysOnDriver : public test::GlFlavourTest {
 protected:
  // Compiles and links with the descriptor's attribute locations bound, as programs are.
  gl::GLuint link(gl::GlFunctionTable& gl, const VertexDescriptor& descriptor,
                  std::string_view vertex_body, std::string_view fragment_body) {
    gl::GLuint program = gl.create_program();
    for (auto [type, body] : {std::pair{gl::VERTEX_SHADER, vertex_body},
                              std::pair{gl::FRAGMENT_SHADER, fragment_body}}) {
      gl::GLuint shader = gl.create_shader(type);
      // The shader bodies carry no version line of their own; the prelude has to come first in the
      // source.
      gl.shader_source(shader, glsl_prelude() + std::string(body));
      gl.compile_shader(shader);
      EXPECT_NE(gl.get_shader_iv(shader, gl::COMPILE_STATUS), 0) << gl.get_shader_info_log(shader);
      gl.attach_shader(program, shader);
      // While attached, the shader is only marked for deletion; GL frees it when the program goes.
      gl.delete_shader(shader);
    }
    // Counts on across both lists, giving the same numbers as the array's own binding. Locations
    // bound by name take effect only at the next link, so this must come before link_program.
    uint32_t location = 0;
    for (auto list : {descriptor.vertex_attributes, descriptor.instance_attributes})
      for (const VertexAttribute& a : list) gl.bind_attrib_location(program, location++, a.name);
    gl.link_program(program);
    EXPECT_NE(gl.get_program_iv(program, gl::LINK_STATUS), 0) << gl.get_program_info_log(program);
    return program;
  }
};

constexpr std::string_view kFragment = R"(
in vec4 vColor;
out vec4 oFragColor;
void main() { oFragColor = vColor; }
)";

// Rectangles are in pixels from the top left of the 64 x 64 framebuffer.
constexpr std::string_view kTestVertex = R"(
in vec2 aPosition;
in vec4 aColor;
in ivec4 aRect;
in ivec2 aOffset;
out vec4 vColor;
void main() {
  vec2 p = vec2(aRect.xy + aOffset) + aPosition * vec2(aRect.zw);
  gl_Position = vec4(p.x / 32.0 - 1.0, 1.0 - p.y / 32.0, 0.0, 1.0);
  vColor = aColor;
}
)";

// Reads its rectangle as floats and writes a constant green, so its pixels cannot be confused with
// those of the mixed array.
constexpr std::string_view kResolveVertex = R"(
in vec2 aPosition;
in vec4 aRect;
out vec4 vColor;
void main() {
  vec2 p = aRect.xy + aPosition * aRect.zw;
  gl_Position = vec4(p.x / 32.0 - 1.0, 1.0 - p.y / 32.0, 0.0, 1.0);
  vColor = vec4(0.0, 1.0, 0.0, 1.0);
}
)";

TEST_P(VertexArraysOnDriver, InstancedQuadsLandOnTheirRectsAndDeletionFreesEverything) {
  // Wraps the shared driver table to keep track of live objects, which the last check of the test
  // relies on.
  auto counting = std::make_shared<test::CountingGlTable>(shared_gl());
  DeviceOptions options;
  options.panic_on_gl_error = true;
  Device device = Device::create(counting, std::move(options));
  device.begin_frame();
  gl::GlFunctionTable& g = device.gl();
  g.viewport(0, 0, kWidth, kHeight);

  // As the renderer does: the first array owns the quad, the next shares it.
  VAO quad = device.create_vao(vertex_descriptor(VertexArrayKind::Resolve));
  // One upload serves both arrays: the second refers to the same buffer objects, so it sees this
  // data without an update of its own.
  device.update_vao_indices(quad, record_bytes(std::span(kQuadIndices)), BufferUsageHint::Static);
  device.update_vao_main_vertices(quad, record_bytes(std::span(kQuadVertices)),
                                  BufferUsageHint::Static);
  // Made by the test but handed over to the mixed array, whose deletion frees it.
  gl::GLuint instance_buffer = Device::first_id(g.gen_buffers(1), "buffer");
  VAO mixed = device.create_vao_with_vbos(kTestDescriptor, quad.main_vbo_id, instance_buffer,
                                          quad.ibo_id, false);
  ASSERT_EQ(mixed.instance_stride, sizeof(TestInstance));

  gl::GLuint mixed_program = link(g, kTestDescriptor, kTestVertex, kFragment);
  gl::GLuint resolve_program =
      link(g, vertex_descriptor(VertexArrayKind::Resolve), kResolveVertex, kFragment);

  // The second rectangle starts at x 10 + 20 = 30 and y 20 - 2 = 18. The negative offset lands
  // there only if the attribute is read as a signed integer.
  const TestInstance instances[] = {
      {{255, 0, 0, 255}, {4, 4, 8, 8}, {0, 0}},
      {{0, 128, 255, 255}, {10, 20, 16, 6}, {20, -2}},  // x 30..45, y 18..23
  };
  device.bind_program_id(mixed_program, -1);
  // The draw below names no array; it uses the one this update leaves bound. The same holds for
  // the quad's update and draw further down, which must therefore stay in this order.
  device.update_vao_instances(mixed, record_bytes(std::span(instances)), BufferUsageHint::Stream);
  g.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0, 2);

  // One record: x 48 to 57 and y 40 to 51, clear of the other two quads.
  const std::array<float, 4> resolve_rect = {48, 40, 10, 12};
  device.bind_program_id(resolve_program, -1);
  device.update_vao_instances(quad, record_bytes(std::span(resolve_rect)), BufferUsageHint::Stream);
  g.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0, 1);

  hostgl::Rgba8Image image = host().read_pixels();
  using Px = std::array<uint8_t, 4>;
  const Px red{255, 0, 0, 255}, blue{0, 128, 255, 255}, green{0, 255, 0, 255}, none{0, 0, 0, 0};
  struct Probe {
    int32_t x, y;
    Px expected;
  };
  // Corner pixels are paired with neighbours just outside. The red quad spans 4 to 4 + 8 - 1 = 11,
  // so 11, 11 is red while 12, 11 and 11, 12 stay empty; an error of one pixel in place or size
  // shows up.
  const Probe probes[] = {
      {4, 4, red},    {11, 11, red},   {12, 11, none},  {11, 12, none}, {3, 4, none},
      {30, 18, blue}, {45, 23, blue},  {46, 23, none},  {30, 24, none}, {29, 18, none},
      {30, 17, none}, {48, 40, green}, {57, 51, green}, {58, 51, none}, {57, 52, none},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(image.pixel(p.x, p.y), p.expected) << "at " << p.x << ", " << p.y;
  }

  // GL puts off deleting a program that is in use, so the current one is unbound first.
  device.bind_program_id(0, -1);
  g.delete_program(mixed_program);
  g.delete_program(resolve_program);
  // The sharer goes before the owner, so the shared buffers outlive every array that refers to
  // them.
  device.delete_vao(mixed);
  device.delete_vao(quad);
  device.end_frame();
  // Checked while the device still exists, so the result rests on the deletions above and not on
  // its destruction.
  EXPECT_EQ(counting->describe_live(), "none");
}

// TEST_P bodies run only when instantiated; this runs the driver test for the GL flavours.
VX_INSTANTIATE_GL_FLAVOURS(VertexArraysOnDriver);

}  // namespace
}  // namespace vexil
