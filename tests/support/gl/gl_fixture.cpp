/*
 * Gives each test a known starting state on a context that outlives it. The process-wide array
 * owns the contexts, and the fixture only borrows a pointer in SetUp, so state left by one test
 * reaches the next unless SetUp resets it. Shader helpers report errors as test failures and
 * return 0, which callers must check before using the program.
 */
#include "tests/support/gl/gl_fixture.h"

#include <array>
#include <memory>
#include <variant>

namespace vexil::test {

namespace {

// The slot index is the numeric value of the ContextKind. Being local to the function, the array
// is built on first use, whatever the order of static initialisation.
std::array<std::unique_ptr<hostgl::HeadlessContext>, 2>& contexts() {
  static std::array<std::unique_ptr<hostgl::HeadlessContext>, 2> all;
  return all;
}

// Frees the shared contexts after the last test, before static destruction begins.
class SharedContextsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    for (auto& c : contexts()) c.reset();
  }
};

// The initialiser registers the environment before the tests run. GoogleTest takes ownership of
// it, so it must not be deleted here.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new SharedContextsEnvironment);

gl::GLuint compile(gl::GlFunctionTable& gl, gl::GLenum type, const std::string& source) {
  gl::GLuint shader = gl.create_shader(type);
  gl.shader_source(shader, source);
  gl.compile_shader(shader);
  if (gl.get_shader_iv(shader, gl::COMPILE_STATUS) == 0) {
    ADD_FAILURE() << "shader compilation failed:\n"
                  << gl.get_shader_info_log(shader) << "\n"
                  << source;
    gl.delete_shader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

hostgl::HeadlessContext& shared_host_context(gl::ContextKind kind) {
  auto& slot = contexts()[static_cast<size_t>(kind)];
  if (!slot) {
    hostgl::ContextOptions options;
    options.kind = kind;
    options.debug = true;
    options.width = 64;
    options.height = 64;
    auto created = hostgl::HeadlessContext::create(options);
    if (!created) {
      ADD_FAILURE() << "no headless context: " << created.error().message;
      std::abort();
    }
    slot = std::move(created).value();
  }
  // Needed for an existing context too, since a test of the other kind may have made its own
  // current.
  slot->make_current();
  return *slot;
}

void GlFlavourTest::SetUp() {
  host_ = &shared_host_context(GetParam());
  // GL can hold several error flags and each call clears just one, so this repeats until none is
  // left.
  while (gl().get_error() != gl::NO_ERROR) {
  }
  (void)gl().get_debug_messages();
  // An earlier test may have resized the shared context.
  if (host_->width() != kWidth || host_->height() != kHeight) host_->resize(kWidth, kHeight);
  host_->bind_host_framebuffer();
  gl().clear_color(0, 0, 0, 0);
  gl().clear_depth(1.0);
  gl().clear(gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT);
  ASSERT_EQ(gl().get_error(), gl::NO_ERROR) << "setting up the host framebuffer";
}

void GlFlavourTest::TearDown() {
  if (!HasFailure() || !host_) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".png";
  // Parameterised names contain slashes, which would be taken for directories:
  // "Flavours/Suite.Case/Gl.png" becomes "Flavours_Suite.Case_Gl.png".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // The test may have left another framebuffer bound.
  host_->bind_host_framebuffer();
  if (auto written = hostgl::write_png(name, host_->read_pixels()); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
  } else {
    std::fprintf(stderr, "framebuffer written to %s\n", name.c_str());
  }
}

std::string GlFlavourTest::glsl_prelude() const {
  return is_es() ? "#version 300 es\nprecision highp float;\n" : "#version 150\n";
}

gl::GLuint GlFlavourTest::build_program(std::string_view vertex_body,
                                        std::string_view fragment_body) {
  gl::GLuint vs = compile(gl(), gl::VERTEX_SHADER, glsl_prelude() + std::string(vertex_body));
  gl::GLuint fs = compile(gl(), gl::FRAGMENT_SHADER, glsl_prelude() + std::string(fragment_body));
  // Both stages are compiled before this check, so one run reports the errors of both.
  if (!vs || !fs) {
    if (vs) gl().delete_shader(vs);
    if (fs) gl().delete_shader(fs);
    return 0;
  }
  gl::GLuint program = gl().create_program();
  gl().attach_shader(program, vs);
  gl().attach_shader(program, fs);
  gl().link_program(program);
  // A linked program keeps its executable without the shader objects. Releasing them before the
  // status check covers the failure path as well.
  gl().detach_shader(program, vs);
  gl().detach_shader(program, fs);
  gl().delete_shader(vs);
  gl().delete_shader(fs);
  if (gl().get_program_iv(program, gl::LINK_STATUS) == 0) {
    ADD_FAILURE() << "program link failed:\n" << gl().get_program_info_log(program);
    gl().delete_program(program);
    return 0;
  }
  return program;
}

std::string gl_flavour_name(const ::testing::TestParamInfo<gl::ContextKind>& info) {
  return info.param == gl::ContextKind::Gl ? "Gl" : "Gles";
}

}  // namespace vexil::test
