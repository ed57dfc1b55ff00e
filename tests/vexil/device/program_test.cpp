// Programs: building from source (calls, attribute locations, errors and their log lines), the
// binary cache paths and its guards, samplers and uniforms, dump files; over a scripted fake for
// the exact calls, and on the real driver with small programs of our own for the pixels.
#include "vexil/src/device/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/gl/fake_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/device/program_cache.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"

namespace vexil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using K = VertexAttributeKind;
using Op = gl::GlOp;

// Log target under which the tests look for the device's messages; a message logged under another
// target would not satisfy the sink checks that pass it.
constexpr std::string_view kTarget = "vexil::device::gl";

// Attribute names and their order matter here. Locations are handed out through the per-vertex
// list first and then the per-instance list, so these give aPosition 0, aRect 1 and aColor 2,
// which the bind_attrib_location checks spell out.
constexpr VertexAttribute kQuad[] = {{"aPosition", 2, K::F32}};
constexpr VertexAttribute kRectInstance[] = {{"aRect", 4, K::F32}, {"aColor", 4, K::U8Norm}};
constexpr VertexDescriptor kDescriptor{kQuad, kRectInstance};

// Per-object answers the plain fake cannot give: which stages fail to compile, and a link status
// per program that glProgramBinary and glLinkProgram set. Keeps every shader text it is given.
class ProgramFake : public test::FakeGlTable {
 public:
  using FakeGlTable::FakeGlTable;

  // Shader stages whose COMPILE_STATUS query answers 0. A stage outside the set compiles, so a
  // test can fail the fragment stage while the vertex stage succeeds.
  std::set<gl::GLenum> failing_stages;
  // Link status that program_binary leaves behind. Setting it to false plays a driver that refuses
  // a binary even though its format is listed.
  bool binary_accepted = true;
  // Texts in the order they were given, across all programs of the fake. A single source build
  // appends the vertex text and then the fragment text, so tests that index this list clear it
  // first if an earlier program was built.
  std::vector<std::string> sources;

  // Remembers the stage by shader id, because the later status query is given the id alone and has
  // to find out whether that stage is meant to fail.
  gl::GLuint create_shader(gl::GLenum type) override {
    gl::GLuint id = FakeGlTable::create_shader(type);
    shader_types_[id] = type;
    return id;
  }
  void shader_source(gl::GLuint, std::string_view source) override { sources.emplace_back(source); }
  gl::GLint get_shader_iv(gl::GLuint shader, gl::GLenum pname) override {
    if (pname == gl::COMPILE_STATUS) return failing_stages.contains(shader_types_[shader]) ? 0 : 1;
    return FakeGlTable::get_shader_iv(shader, pname);
  }
  // The format and the bytes are ignored: acceptance depends on binary_accepted alone. Like real
  // GL, the call itself reports nothing, and the outcome shows up in the next LINK_STATUS query.
  void program_binary(gl::GLuint program, gl::GLenum, std::span<const uint8_t>) override {
    link_status_[program] = binary_accepted;
  }
  // Overwrites the status an earlier program_binary left, so a program whose binary was refused
  // can still link from source on the same id.
  void link_program(gl::GLuint program) override { link_status_[program] = link_succeeds; }
  // A program that was neither linked nor given a binary has no map entry yet; the lookup creates
  // one holding false, so it reads as not linked.
  gl::GLint get_program_iv(gl::GLuint program, gl::GLenum pname) override {
    if (pname == gl::LINK_STATUS) return link_status_[program] ? 1 : 0;
    return FakeGlTable::get_program_iv(program, pname);
  }

 private:
  std::map<gl::GLuint, gl::GLenum> shader_types_;
  std::map<gl::GLuint, bool> link_status_;
};

// What an observer was told, kept outside the cache that owns the observer.
struct ObserverLog {
  std::vector<build::ProgramSourceDigest> loads;
  std::vector<ProgramBinary> failed;
  std::vector<std::vector<ProgramBinary>> saves;
  // Runs inside load_binary and plays an observer that has a binary on disk: it may insert an
  // entry into the cache it is given. Left empty, the observer has nothing to offer and the caller
  // must build from source.
  std::function<void(const build::ProgramSourceDigest&, ProgramCache&)> on_load;
};

class LoggingObserver : public ProgramCacheObserver {
 public:
  // Keeps a reference, so the log has to outlive the cache that owns this observer. The tests
  // declare the log before the options and the device for that reason.
  explicit LoggingObserver(ObserverLog& log) : log_(log) {}
  // Copies the binaries by value, so a test can still compare them, or feed them to a second
  // cache, after the first cache and its device are gone.
  void save_binaries(const std::vector<std::shared_ptr<const ProgramBinary>>& binaries) override {
    std::vector<ProgramBinary> copies;
    for (const auto& b : binaries) copies.push_back(*b);
    log_.saves.push_back(std::move(copies));
  }
  // The request is recorded before on_load runs, so the digest is in the log whether or not a
  // binary is supplied.
  void load_binary(const build::ProgramSourceDigest& digest, ProgramCache& cache) override {
    log_.loads.push_back(digest);
    if (log_.on_load) log_.on_load(digest, cache);
  }
  void binary_failed(const ProgramBinary& binary) override { log_.failed.push_back(binary); }

 private:
  ObserverLog& log_;
};

std::shared_ptr<ProgramCache> observed_cache(ObserverLog& log) {
  return std::make_shared<ProgramCache>(std::make_unique<LoggingObserver>(log));
}

// Takes format and digest independently of the bytes, which lets tests pair made-up bytes with a
// listed or an unlisted format under the digest of a real program.
std::shared_ptr<const ProgramBinary> binary_of(std::vector<uint8_t> bytes, uint32_t format,
                                               const build::ProgramSourceDigest& digest) {
  return std::make_shared<const ProgramBinary>(ProgramBinary{std::move(bytes), format, digest});
}

// Reduces the recording to the kinds of calls in order, for checks where the arguments do not
// matter.
std::vector<Op> ops_of(const test::RecordingGlTable& recorder) {
  std::vector<Op> ops;
  for (const test::GlCall& call : recorder.calls()) ops.push_back(call.op);
  return ops;
}

size_t count_of(const test::RecordingGlTable& recorder, Op op) {
  return recorder.calls_of(op).size();
}

// A fake device with a recorder in front; the fake answers "uTransform" 3 and "uMode" 4.
struct FakeDevice {
  std::shared_ptr<ProgramFake> fake;
  std::shared_ptr<test::RecordingGlTable> recorder;
  Device device;

  // The fake's answers are filled in before Device::create, since the device derives properties
  // such as its renderer name and capabilities from them. Formats 77 to 80 are the ones the cache
  // tests use, while 0x9999 is left out on purpose. The recorder is cleared at the end so that
  // tests see no calls from device creation.
  static FakeDevice create(DeviceOptions options = {}, gl::ContextKind kind = gl::ContextKind::Gl,
                           std::string renderer = "Fake Renderer") {
    auto fake = std::make_shared<ProgramFake>(kind);
    fake->strings[gl::RENDERER] = std::move(renderer);
    fake->program_binary_formats = {1, 77, 78, 79, 80};
    fake->uniform_locations = {{"uTransform", 3}, {"uMode", 4}};
    auto recorder = std::make_shared<test::RecordingGlTable>(fake);
    Device device = Device::create(recorder, std::move(options));
    recorder->clear();
    return FakeDevice{std::move(fake), std::move(recorder), std::move(device)};
  }
};

// Works out the digest a program will get before that program exists, from the same inputs:
// renderer, GLSL version, override directory, name and an empty feature set. Tests need it to
// place a binary in the cache ahead of create; a difference in one of these inputs would make the
// cache lookup miss.
build::ProgramSourceDigest digest_of(Device& device, std::string_view name) {
  return build::ProgramSourceInfo::create(device.renderer_name(), device.glsl_version(),
                                          device.shader_override_directory(), name,
                                          build::shader_feature_text({}))
      .digest;
}

// Makes the program record and its GL object without linking it. When the cache already holds a
// usable binary for the digest, that binary is handed to GL here and link_program later only
// checks the result.
Program create(Device& device, std::string_view name = "debug_color") {
  return device.create_program(name, build::shader_feature_text({}));
}

// Expected calls of one link_program from source with no cache. Each stage takes five calls,
// ending in its log and status. The three locations are bound before link_program because GL
// applies such bindings only at link time. The shaders are detached and deleted before the link
// status is read, so a failed link leaks neither of them. The last two lookups are uTransform and
// uMode.
const std::vector<Op> kSourceBuild = {
    Op::create_shader,        Op::shader_source,        Op::compile_shader,
    Op::get_shader_info_log,  Op::get_shader_iv,        Op::create_shader,
    Op::shader_source,        Op::compile_shader,       Op::get_shader_info_log,
    Op::get_shader_iv,        Op::attach_shader,        Op::attach_shader,
    Op::bind_attrib_location, Op::bind_attrib_location, Op::bind_attrib_location,
    Op::link_program,         Op::detach_shader,        Op::detach_shader,
    Op::delete_shader,        Op::delete_shader,        Op::get_program_iv,
    Op::get_uniform_location, Op::get_uniform_location,
};

// Covers the plain path without a cache on both kinds of context. Apart from the version line,
// both are expected to behave the same.
TEST(ProgramBuild, WithoutACacheBuildsBothStagesBindsTheLayoutAndMakesNoBinaryCalls) {
  for (gl::ContextKind kind : {gl::ContextKind::Gl, gl::ContextKind::Gles}) {
    SCOPED_TRACE(kind == gl::ContextKind::Gl ? "desktop" : "GL ES");
    FakeDevice f = FakeDevice::create({}, kind);
    Program program = create(f.device);
    // Creation makes only the GL object; compiling waits for link_program. Clearing the recording
    // afterwards lets the next check compare the link calls alone.
    EXPECT_THAT(ops_of(*f.recorder), ElementsAre(Op::create_program));
    EXPECT_FALSE(program.is_initialized());
    EXPECT_EQ(program.source_info.base_name, "debug_color");
    f.recorder->clear();

    EXPECT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
    EXPECT_EQ(ops_of(*f.recorder), kSourceBuild);
    const std::string id = std::to_string(program.id);
    std::vector<std::string> binds;
    for (const test::GlCall& call : f.recorder->calls_of(Op::bind_attrib_location))
      binds.push_back(call.args);
    EXPECT_THAT(binds, ElementsAre(id + ", 0, \"aPosition\"", id + ", 1, \"aRect\"",
                                   id + ", 2, \"aColor\""));
    EXPECT_TRUE(program.is_initialized());
    EXPECT_EQ(program.u_transform, 3);
    EXPECT_EQ(program.u_mode, 4);

    // The version line has to come first because GLSL accepts nothing but comments and white space
    // before #version. The program name follows as a comment, then the define that selects the
    // stage's part of the shared source.
    const std::string version =
        kind == gl::ContextKind::Gl ? "#version 150\n" : "#version 300 es\n";
    // Stops the test here if a stage is missing, since the next checks index both texts.
    ASSERT_EQ(f.fake->sources.size(), 2u);
    EXPECT_THAT(f.fake->sources[0],
                StartsWith(version + "// debug_color\n#define VX_VERTEX_SHADER\n"));
    EXPECT_THAT(f.fake->sources[1],
                StartsWith(version + "// debug_color\n#define VX_FRAGMENT_SHADER\n"));
  }
}

TEST(ProgramBuild, ACompileFailureReturnsTheLogAndDeletesEveryShaderMade) {
  struct Case {
    gl::GLenum failing;
    std::vector<Op> ops;  // of the link call
  };
  // The expected calls stop right after the failing status query: nothing is attached or linked. A
  // vertex failure has made one shader and deletes one; a fragment failure has made two and
  // deletes two.
  const Case cases[] = {
      {gl::VERTEX_SHADER,
       {Op::create_shader, Op::shader_source, Op::compile_shader, Op::get_shader_info_log,
        Op::get_shader_iv, Op::delete_shader}},
      // The vertex shader that did compile is deleted as well.
      {gl::FRAGMENT_SHADER,
       {Op::create_shader, Op::shader_source, Op::compile_shader, Op::get_shader_info_log,
        Op::get_shader_iv, Op::create_shader, Op::shader_source, Op::compile_shader,
        Op::get_shader_info_log, Op::get_shader_iv, Op::delete_shader, Op::delete_shader}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeDevice f = FakeDevice::create();
    f.fake->failing_stages = {c.failing};
    f.fake->shader_log = "0:3(1): error: syntax error";
    Program program = create(f.device);
    // Drops the create_program call, so that the recording holds what the link call did and
    // nothing else.
    f.recorder->clear();
    log::CaptureSink sink;

    std::optional<ShaderError> error = f.device.link_program(program, kDescriptor);
    ASSERT_TRUE(error.has_value());
    // The same driver text must arrive by two ways: in the returned error, which the caller can
    // act on, and in the log line checked below.
    EXPECT_EQ(*error, ShaderError::compilation("debug_color", "0:3(1): error: syntax error"));
    EXPECT_EQ(debug_string(*error),
              "Compilation(\"debug_color\", \"0:3(1): error: syntax error\")");
    EXPECT_EQ(ops_of(*f.recorder), c.ops);
    EXPECT_TRUE(sink.contains(kTarget,
                              "Failed to compile shader: debug_color\n"
                              "0:3(1): error: syntax error"));
    EXPECT_FALSE(program.is_initialized());
  }
}

// Compilation succeeds in both rounds. The driver log alone decides: with an empty text no warning
// may appear, with "0:1(1): warning: unused" one appears for the vertex stage and one for the
// fragment stage, since the fake returns the same log for both.
TEST(ProgramBuild, OnlyANonEmptyCompileLogIsLoggedAsWarnings) {
  for (std::string log_text : {"", "0:1(1): warning: unused"}) {
    FakeDevice f = FakeDevice::create();
    f.fake->shader_log = log_text;
    Program program = create(f.device);
    log::CaptureSink sink;
    ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
    size_t warnings = 0;
    for (const log::Record& r : sink.records()) {
      if (r.level == log::Level::Warn) {
        EXPECT_EQ(r.message, "Warnings detected on shader: debug_color\n" + log_text);
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, log_text.empty() ? 0u : 2u) << "one line per stage";
    // The line announcing the compilation is expected in both rounds, whether or not the driver
    // had something to say.
    EXPECT_TRUE(sink.contains(kTarget, "compile debug_color"));
  }
}

TEST(ProgramBuild, ALinkFailureDeletesTheObjectAndTheNextLinkStartsOnAFreshOne) {
  FakeDevice f = FakeDevice::create();
  f.fake->link_succeeds = false;
  f.fake->program_log = "error: vColor not written";
  Program program = create(f.device);
  // Saved before linking because the failure resets program.id to 0, and the test still has to
  // check which object was deleted.
  const gl::GLuint first_id = program.id;
  log::CaptureSink sink;

  EXPECT_EQ(f.device.link_program(program, kDescriptor),
            ShaderError::link("debug_color", "error: vColor not written"));
  EXPECT_TRUE(sink.contains(kTarget,
                            "Failed to link shader program: debug_color\n"
                            "error: vColor not written"));
  EXPECT_THAT(f.recorder->calls_of(Op::delete_program),
              ElementsAre(test::GlCall{Op::delete_program, std::to_string(first_id)}));
  // Zero marks the record as having no GL object. The next link_program sees that and makes a new
  // one instead of attaching shaders to a deleted name.
  EXPECT_EQ(program.id, 0u);

  // Retried (as the shader set does on its next bind): never on the deleted id.
  f.fake->link_succeeds = true;
  f.recorder->clear();
  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  EXPECT_NE(program.id, first_id);
  // The new object has to come first, since everything after it, such as attaching and binding
  // locations, needs its id.
  EXPECT_EQ(ops_of(*f.recorder).front(), Op::create_program);
  for (const test::GlCall& call : f.recorder->calls_of(Op::attach_shader))
    EXPECT_THAT(call.args, StartsWith(std::to_string(program.id) + ", "));

  // Deleting frees the live object once.
  f.recorder->clear();
  f.device.delete_program(program);
  f.device.delete_program(program);
  // The second delete must make no GL call, so one entry is expected for two calls. The live id is
  // first_id + 3: the failed attempt used the next two ids for its shaders, and the retry made its
  // program before making new shaders.
  EXPECT_THAT(f.recorder->texts(), ElementsAre(fmt::format("delete_program({})", first_id + 3)));
}

// The renderer name given here is what switches the capability on; the rest of the setup is that
// of an ordinary GL ES device.
TEST(ProgramBuild, TheEmulatorGetsNulTerminatedSources) {
  FakeDevice f = FakeDevice::create({}, gl::ContextKind::Gles, "Android Emulator OpenGL ES");
  ASSERT_TRUE(f.device.capabilities().requires_null_terminated_shader_source);
  Program program = create(f.device);
  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  ASSERT_EQ(f.fake->sources.size(), 2u);
  for (const std::string& source : f.fake->sources) {
    EXPECT_EQ(source.back(), '\0');
    // find returns the first NUL. If that is already the last character, there is no other one
    // before it, so the terminator was added exactly once.
    EXPECT_EQ(source.find('\0'), source.size() - 1) << "exactly one NUL, at the end";
  }

  // The explicit length keeps the NUL: the visible text has 14 characters, and constructing from
  // the literal alone would stop there.
  std::string with_nul("void main() {}\0", 15);
  // With the terminator required, a text that already holds a NUL is a fatal error, as a second
  // one would leave the source's end ambiguous to a reader that stops at the first.
  EXPECT_DEATH(
      Device::compile_shader(f.device.gl(), "debug_color", gl::VERTEX_SHADER, with_nul, true),
      vx_test::exact("Shader source of debug_color contains a NUL byte"));
  // Without the requirement the same text is handed over as it is.
  f.fake->sources.clear();
  EXPECT_TRUE(std::holds_alternative<gl::GLuint>(
      Device::compile_shader(f.device.gl(), "x", gl::VERTEX_SHADER, with_nul, false)));
  EXPECT_THAT(f.fake->sources, ElementsAre(with_nul));
}

// Each misuse must stop the process with a message naming the broken precondition. Death test
// statements run in a child process, so the device and the program here stay as they were for the
// next check.
TEST(ProgramBuild, MisuseIsFatal) {
  FakeDevice f = FakeDevice::create();
  EXPECT_DEATH(create(f.device, "no_such_shader"), vx_test::exact("Shader not found"));

  Program program = create(f.device);
  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  // Linking is allowed once per GL object: a program that is already initialized may not be linked
  // again.
  EXPECT_DEATH(f.device.link_program(program, kDescriptor),
               vx_test::exact("assertion failed: !program.is_initialized()"));

  const ShaderSampler samplers[] = {{"sColor0", 0}};
  // Samplers and uniforms act on GL's current program, so the device insists that the given one is
  // bound. Nothing has been bound yet, hence the 0 on the right against the program's id on the
  // left.
  EXPECT_DEATH(f.device.bind_shader_samplers(program, samplers),
               vx_test::exact(fmt::format(
                   "assertion failed: `(left == right)`\n  left: `{}`,\n right: `0`", program.id)));
  EXPECT_DEATH(f.device.set_uniforms(program, std::array<float, 16>{}),
               HasSubstr("assertion failed: `(left == right)`"));

  // Created but not linked: it has a GL object, yet binding it must be refused.
  Program unlinked = create(f.device);
  EXPECT_DEATH(f.device.bind_program(unlinked),
               vx_test::exact("assertion failed: program.is_initialized()"));
}

TEST(ProgramUniforms, SamplersTheProgramLacksAreSkippedAndUniformsGoToTheBoundProgram) {
  FakeDevice f = FakeDevice::create();
  // Only two of the three samplers asked for below get a location; sColor1 is left out and plays a
  // sampler that the compiler dropped.
  f.fake->uniform_locations["sColor0"] = 7;
  f.fake->uniform_locations["sGpuCache"] = 9;
  Program program = create(f.device);
  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  f.recorder->clear();

  f.device.switch_mode(2);  // no program bound: no mode location
  // Binding the same program twice must produce a single use_program call, which the recorded list
  // below confirms.
  f.device.bind_program(program);
  f.device.bind_program(program);
  // Binding also makes the program's uMode location current. That is how switch_mode(3) further
  // down knows to write location 4 although it is not given a program.
  EXPECT_EQ(f.device.current_mode_location(), 4);
  const ShaderSampler samplers[] = {{"sColor0", 0}, {"sColor1", 1}, {"sGpuCache", 5}};
  f.device.bind_shader_samplers(program, samplers);
  std::array<float, 16> transform{};
  // Distinct values from 0 to 15 make a swapped or transposed element visible in the recorded
  // call.
  for (size_t i = 0; i < transform.size(); ++i) transform[i] = static_cast<float>(i);
  f.device.set_uniforms(program, transform);
  f.device.switch_mode(3);
  EXPECT_EQ(f.device.get_uniform_location(program, "sGpuCache"), 9);

  const std::string id = std::to_string(program.id);
  // sColor1 shows up as a lookup with no uniform_1i after it, and the first switch_mode left no
  // trace. The closing lookup shows that get_uniform_location asks GL again for a name it was
  // asked about before.
  EXPECT_THAT(
      f.recorder->texts(),
      ElementsAre("use_program(" + id + ")", "get_uniform_location(" + id + ", \"sColor0\")",
                  "uniform_1i(7, 0)", "get_uniform_location(" + id + ", \"sColor1\")",
                  "get_uniform_location(" + id + ", \"sGpuCache\")", "uniform_1i(9, 5)",
                  "uniform_matrix_4fv(3, 0, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "
                  "13, 14, 15])",
                  "uniform_1i(4, 3)", "get_uniform_location(" + id + ", \"sGpuCache\")"));
}

// --- the binary cache, over the fake ---

TEST(ProgramBinaryCache, ACachedBinaryThatLinksIsUsedWithoutCompiling) {
  // Tests the path where the binary is already in the cache when the program is created. The
  // options are copied into the device, but the cache pointer in them is shared, so entries
  // inserted through options after the device exists are seen by the device.
  ObserverLog log;
  DeviceOptions options;
  options.program_cache = observed_cache(log);
  FakeDevice f = FakeDevice::create(options);
  const auto digest = digest_of(f.device, "debug_color");
  // Inserted as not yet linked; the flag turns true only once a program has linked from this
  // binary.
  options.program_cache->insert(digest, binary_of({1, 2, 3}, 77, digest), false);

  Program program = create(f.device);
  const std::string id = std::to_string(program.id);
  // The binary goes to GL during creation, ahead of the link. The later link_program then needs
  // one status query and the two uniform lookups, with no shader made.
  EXPECT_THAT(f.recorder->texts(),
              ElementsAre("create_program()", "program_binary(" + id + ", 77, [3 bytes])"));
  f.recorder->clear();

  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  EXPECT_THAT(ops_of(*f.recorder),
              ElementsAre(Op::get_program_iv, Op::get_uniform_location, Op::get_uniform_location));
  EXPECT_TRUE(program.is_initialized());
  EXPECT_EQ(program.u_transform, 3);
  EXPECT_TRUE(options.program_cache->read()->at(digest).linked);
  // The cache had an entry, so the observer is not asked to load one.
  EXPECT_TRUE(log.loads.empty());
  EXPECT_TRUE(log.failed.empty());
}

TEST(ProgramBinaryCache, AFailedBinaryIsLoggedReportedAndReplacedByASourceBuildThatKeepsIt) {
  ObserverLog log;
  DeviceOptions options;
  options.program_cache = observed_cache(log);
  FakeDevice f = FakeDevice::create(options);
  f.fake->binary_accepted = false;
  f.fake->program_log = "binary from another driver";
  // What the driver would hand back after the source build. The bytes differ from the cached 1, 2,
  // 3 so that a replaced entry would be noticed at the end of the test.
  f.fake->binary.bytes = {9, 9, 9, 9};
  const auto digest = digest_of(f.device, "debug_color");
  options.program_cache->insert(digest, binary_of({1, 2, 3}, 77, digest), false);
  Program program = create(f.device);
  // The binary was already passed to GL during creation; the recording from here on covers only
  // the fallback.
  f.recorder->clear();
  log::CaptureSink sink;

  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  EXPECT_TRUE(sink.contains(kTarget,
                            "Failed to load a program object with a program binary: debug_color "
                            "renderer Fake Renderer\nbinary from another driver"));
  ASSERT_EQ(log.failed.size(), 1u);
  EXPECT_EQ(log.failed[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(count_of(*f.recorder, Op::create_shader), 2u);
  // The rebuilt program's binary is not fetched, because the cache still holds an entry for this
  // digest. That entry keeps its bytes and stays unlinked.
  EXPECT_EQ(count_of(*f.recorder, Op::get_program_binary), 0u);
  EXPECT_TRUE(program.is_initialized());
  const ProgramCacheEntry& entry = options.program_cache->read()->at(digest);
  EXPECT_EQ(entry.binary->bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(entry.linked);
}

// Format 0x9999 is not among the fake's formats. The check has to work at both places where a
// binary can come in: at creation, from the cache, and during link_program, when the observer
// supplies it.
TEST(ProgramBinaryCache, ABinaryOfAFormatTheDriverDoesNotListNeverReachesGl) {
  for (bool from_observer : {false, true}) {
    SCOPED_TRACE(from_observer ? "handed over by the observer" : "in the cache at creation");
    ObserverLog log;
    DeviceOptions options;
    options.program_cache = observed_cache(log);
    FakeDevice f = FakeDevice::create(options);
    const auto digest = digest_of(f.device, "debug_color");
    auto foreign = binary_of({1, 2, 3}, 0x9999, digest);
    if (from_observer) {
      // Captures digest and foreign by reference, which is fine because the callback runs during
      // link_program, while both are still in scope.
      log.on_load = [&](const build::ProgramSourceDigest&, ProgramCache& cache) {
        cache.insert(digest, foreign, false);
      };
    } else {
      options.program_cache->insert(digest, foreign, false);
    }
    log::CaptureSink sink;

    Program program = create(f.device);
    ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
    EXPECT_EQ(count_of(*f.recorder, Op::program_binary), 0u);
    std::vector<std::string> errors;
    for (const log::Record& r : sink.records()) {
      if (r.level == log::Level::Error) errors.push_back(r.message);
    }
    // ElementsAre demands exactly one error, so the same refusal must not be logged at creation
    // and once more at the link.
    EXPECT_THAT(errors, ElementsAre("Failed to load a program object with a program binary: "
                                    "debug_color renderer Fake Renderer\nbinary format 0x9999 is "
                                    "not one of the driver's program binary formats"));
    // The observer hears of the refusal too, just as it does of a binary that the driver itself
    // turned down.
    ASSERT_EQ(log.failed.size(), 1u);
    EXPECT_EQ(log.failed[0].format, 0x9999u);
    EXPECT_EQ(count_of(*f.recorder, Op::create_shader), 2u);
    EXPECT_TRUE(program.is_initialized());
    EXPECT_FALSE(options.program_cache->read()->at(digest).linked);
  }
}

TEST(ProgramBinaryCache, AMissingBinaryIsAskedOfTheObserverFirst) {
  ObserverLog log;
  // Inserts under the digest it was asked for, as an observer reading from disk would. The link
  // then picks the entry up from the cache in the same call.
  log.on_load = [](const build::ProgramSourceDigest& digest, ProgramCache& cache) {
    cache.insert(digest, binary_of({4, 5}, 78, digest), false);
  };
  DeviceOptions options;
  options.program_cache = observed_cache(log);
  FakeDevice f = FakeDevice::create(options);
  Program program = create(f.device);
  // Creation found nothing in the cache and made only the object, so the binary has to show up in
  // the link calls below.
  f.recorder->clear();

  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  ASSERT_EQ(log.loads.size(), 1u);
  EXPECT_EQ(log.loads[0], program.source_info.digest);
  const std::string id = std::to_string(program.id);
  EXPECT_THAT(f.recorder->texts(), ElementsAre("program_binary(" + id + ", 78, [2 bytes])",
                                               "get_program_iv(" + id + ", 35714)",
                                               "get_uniform_location(" + id + ", \"uTransform\")",
                                               "get_uniform_location(" + id + ", \"uMode\")"));
  EXPECT_TRUE(options.program_cache->read()->at(program.source_info.digest).linked);
}

// An empty result stands for a driver that gives no binary. The build succeeds either way; what
// differs is whether an entry is stored.
TEST(ProgramBinaryCache, ASourceBuildStoresItsBinaryLinkedWhenTheDriverGivesOne) {
  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{6, 7, 8}}) {
    ObserverLog log;
    DeviceOptions options;
    options.program_cache = observed_cache(log);
    FakeDevice f = FakeDevice::create(options);
    f.fake->binary = gl::ProgramBinary{bytes, 79};
    Program program = create(f.device);
    f.recorder->clear();

    ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
    // The observer is asked before the source build starts. With no on_load set it adds nothing,
    // and compilation follows.
    EXPECT_EQ(log.loads.size(), 1u);
    std::vector<std::string> texts = f.recorder->texts();
    const std::string id = std::to_string(program.id);
    // This call belongs to builds that have a cache: the sequence expected without one does not
    // contain it.
    EXPECT_THAT(texts, ::testing::Contains("program_parameter_i(" + id + ", 33367, 1)"));
    EXPECT_EQ(count_of(*f.recorder, Op::get_program_binary), 1u);

    const ProgramCache& cache = *options.program_cache;
    if (bytes.empty()) {
      EXPECT_FALSE(cache.contains(program.source_info.digest));
    } else {
      const ProgramCacheEntry& entry = cache.read()->at(program.source_info.digest);
      EXPECT_TRUE(entry.linked);
      EXPECT_EQ(entry.binary->bytes, bytes);
      EXPECT_EQ(entry.binary->format, 79u);
      EXPECT_EQ(entry.binary->digest, program.source_info.digest);
    }

    // The startup notice hands the observer what was linked.
    for (int i = 0; i < 10; ++i) {
      f.device.begin_frame();
      f.device.end_frame();
    }
    ASSERT_EQ(log.saves.size(), 1u);
    EXPECT_EQ(log.saves[0].size(), bytes.empty() ? 0u : 1u);
  }
}

// Two programs of one digest: the second was created before the first stored its binary.
TEST(ProgramBinaryCache, ABinaryStoredAfterCreationIsLoadedRatherThanReportedAsFailed) {
  ObserverLog log;
  DeviceOptions options;
  options.program_cache = observed_cache(log);
  FakeDevice f = FakeDevice::create(options);
  f.fake->binary = gl::ProgramBinary{{1, 1}, 80};
  // Both programs are created while the cache is empty, so neither gets a binary at creation.
  // Linking the first then stores one of format 80 under the digest they share.
  Program first = create(f.device);
  Program second = create(f.device);
  ASSERT_EQ(f.device.link_program(first, kDescriptor), std::nullopt);
  f.recorder->clear();
  log::CaptureSink sink;

  ASSERT_EQ(f.device.link_program(second, kDescriptor), std::nullopt);
  // The second link must look in the cache again. Judging by the state at creation, it would find
  // an unlinked program beside an existing entry and take that for a refused binary.
  EXPECT_EQ(f.recorder->texts().front(),
            fmt::format("program_binary({}, 80, [2 bytes])", second.id));
  EXPECT_EQ(count_of(*f.recorder, Op::create_shader), 0u);
  EXPECT_TRUE(log.failed.empty());
  for (const log::Record& r : sink.records()) EXPECT_NE(r.level, log::Level::Error) << r.message;
}

// The guards behave like a lock that aborts where another would wait: several readers at a time or
// a single writer. Each fatal case holds one guard and then makes a call that conflicts with it.
TEST(ProgramBinaryCache, ReadingWhileChangingOrChangingWhileInUseIsFatal) {
  ProgramCache cache;
  build::ProgramSourceDigest digest;
  EXPECT_DEATH(
      {
        auto writing = cache.write();
        (void)cache.contains(digest);
      },
      vx_test::exact("Program cache entries read while they are being changed"));
  EXPECT_DEATH(
      {
        auto reading = cache.read();
        cache.insert(digest, nullptr, false);
      },
      vx_test::exact("Program cache entries changed while they are being read"));
  // entries() counts as a change and not as a read, so it conflicts with an open write guard and
  // the message names both sides as changing.
  EXPECT_DEATH(
      {
        auto writing = cache.write();
        cache.entries();
      },
      vx_test::exact("Program cache entries changed while they are being changed"));
  // Readers may overlap, and guards release on leaving their scope.
  {
    // contains() takes a read of its own here, on top of the two that are held, and must not
    // abort.
    auto a = cache.read();
    auto b = cache.read();
    EXPECT_FALSE(cache.contains(digest));
  }
  // Inserting would abort if one of the read guards above were still held, so reaching the next
  // line shows that leaving the scope released them.
  cache.insert(digest, binary_of({1}, 1, digest), true);
  EXPECT_TRUE(cache.contains(digest));
}

// --- dump files ---

class InTempDirectory : public ::testing::Test {
 protected:
  // Dump files are written relative to the working directory, so each test moves into a fresh one.
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer and the
  // path is taken from the string afterwards.
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "vexil_program_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  // Leaves the directory before removing it, so that the process does not stay in a working
  // directory that no longer exists.
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  // Reads in binary mode, so the bytes compare exactly with the text that was passed to GL.
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  fs::path previous_;
  fs::path dir_;
};

TEST_F(InTempDirectory, TheNamedProgramsStagesAreDumpedAndAFailedWriteIsFatal) {
  DeviceOptions options;
  // Names the one program to dump. debug_font is built first with the same options and must leave
  // the directory empty.
  options.dump_shader_source = "debug_color";
  FakeDevice f = FakeDevice::create(options);
  Program other = create(f.device, "debug_font");
  ASSERT_EQ(f.device.link_program(other, kDescriptor), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir_));

  // Drops the texts of debug_font, so that index 0 and 1 are the vertex and fragment text of
  // debug_color.
  f.fake->sources.clear();
  Program program = create(f.device);
  ASSERT_EQ(f.device.link_program(program, kDescriptor), std::nullopt);
  ASSERT_EQ(f.fake->sources.size(), 2u);
  EXPECT_EQ(read(dir_ / "debug_color.vert"), f.fake->sources[0]);
  EXPECT_EQ(read(dir_ / "debug_color.frag"), f.fake->sources[1]);

  fs::remove(dir_ / "debug_color.vert");
  // A directory under the file's name makes opening it for writing fail whatever the user's
  // permissions are, which a read-only file would not do for root.
  fs::create_directory(dir_ / "debug_color.vert");
  Program again = create(f.device);
  EXPECT_DEATH(f.device.link_program(again, kDescriptor),
               vx_test::exact("Unable to write shader source to \"debug_color.vert\""));
}

// --- on the real driver ---

// Our own program under the name of a built-in source, from an override directory. The inputs
// are declared in another order than the layout's, so only bound locations draw correctly.
constexpr std::string_view kDrawSource = R"(#ifdef VX_VERTEX_SHADER
uniform mat4 uTransform;
in vec4 aColor;
in vec4 aRect;
in vec2 aPosition;
out vec4 vColor;
void main() {
  vColor = aColor;
  gl_Position = uTransform * vec4(aRect.xy + aPosition * aRect.zw, 0.0, 1.0);
}
#endif
#ifdef VX_FRAGMENT_SHADER
precision highp float;
uniform int uMode;
uniform sampler2D sColor1;
in vec4 vColor;
out vec4 oFragColor;
void main() { oFragColor = uMode == 1 ? texture(sColor1, vec2(0.5)) : vColor; }
#endif
)";

// The vertex stage is valid and the fragment stage is not, so the error comes after one shader has
// already compiled.
constexpr std::string_view kCompileErrorSource = R"(#ifdef VX_VERTEX_SHADER
in vec2 aPosition;
void main() { gl_Position = vec4(aPosition, 0.0, 1.0); }
#endif
#ifdef VX_FRAGMENT_SHADER
this is not GLSL;
#endif
)";

// The fragment stage reads an input no vertex output feeds: only the link can tell.
constexpr std::string_view kLinkErrorSource = R"(#ifdef VX_VERTEX_SHADER
in vec2 aPosition;
out vec4 vColor;
void main() { vColor = vec4(1.0); gl_Position = vec4(aPosition, 0.0, 1.0); }
#endif
#ifdef VX_FRAGMENT_SHADER
precision highp float;
in vec3 vColor;
out vec4 oFragColor;
void main() { oFragColor = vec4(vColor, 1.0); }
#endif
)";

// Memory layout of one kRectInstance record: four floats (16 bytes) and four colour bytes make 20.
// The assertion below guards against padding, which would shift each instance after the first.
struct RectInstance {
  std::array<float, 4> rect;
  std::array<uint8_t, 4> color;
};
static_assert(sizeof(RectInstance) == 20);

using Px = std::array<uint8_t, 4>;
// kNone is what the probes expect where no quad was drawn.
constexpr Px kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kNone{0, 0, 0, 0};

// Runs its tests on the real driver, once per GL flavour. Each test gets its own override
// directory, where a debug_color source written by the test takes the place of the built-in one.
class ProgramsOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "vexil_programs_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    GlFlavourTest::TearDown();
  }

  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before the next device call reads it.
  void write_source(std::string_view text) {
    std::ofstream(dir_ / "debug_color.glsl", std::ios::binary | std::ios::trunc) << text;
  }

  // With panic_on_gl_error set, a stray GL error aborts the test, so each test here also checks
  // that its calls raise none. Without a cache argument the device runs with no binary cache.
  DeviceOptions options(std::shared_ptr<ProgramCache> cache = nullptr) {
    DeviceOptions o;
    o.shader_override_directory = dir_;
    o.panic_on_gl_error = true;
    o.program_cache = std::move(cache);
    return o;
  }

  // Two vertex-coloured quads in mode 0 and a texture-coloured one in mode 1, then the pixels.
  void draw_and_check(Device& device, Program& program) {
    device.begin_frame();
    gl::GlFunctionTable& g = device.gl();
    g.viewport(0, 0, kWidth, kHeight);
    device.bind_program(program);
    // The draw source has no sColor0, so that entry is skipped; sColor1 is told to read from
    // texture unit 1.
    const ShaderSampler samplers[] = {{"sColor0", 0}, {"sColor1", 1}};
    device.bind_shader_samplers(program, samplers);
    // Pixels to clip space with the origin at the top left, column by column.
    const std::array<float, 16> projection = {
        2.0f / kWidth, 0, 0, 0, 0, -2.0f / kHeight, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
    // The matrix maps x to 2x / kWidth - 1 and y to 1 - 2y / kHeight, so pixel corner 0, 0 lands
    // on clip position -1, 1. The program must already be bound, as it was above.
    device.set_uniforms(program, projection);

    gl::GLuint texture = Device::first_id(g.gen_textures(1), "texture");
    // Unit 1 has to match the value given to sColor1. The texture stays bound there after unit 0
    // is made active again.
    g.active_texture(gl::TEXTURE0 + 1);
    g.bind_texture(gl::TEXTURE_2D, texture);
    // The default minifying filter wants mipmaps, and this texture has only level 0. Without
    // NEAREST it would be incomplete and would not sample as blue.
    g.tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_MIN_FILTER, gl::NEAREST);
    g.tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_MAG_FILTER, gl::NEAREST);
    const Px blue = kBlue;
    g.tex_image_2d(gl::TEXTURE_2D, 0, gl::RGBA8, 1, 1, 0, gl::RGBA, gl::UNSIGNED_BYTE, blue.data());
    g.active_texture(gl::TEXTURE0);

    VAO vao = device.create_vao(kDescriptor);
    device.update_vao_indices(vao, record_bytes(std::span(kQuadIndices)), BufferUsageHint::Static);
    device.update_vao_main_vertices(vao, record_bytes(std::span(kQuadVertices)),
                                    BufferUsageHint::Static);
    // Each rect is x, y, width, height in pixels. The first, 4, 4, 10, 8, covers columns 4 to 13
    // and rows 4 to 11; the second covers columns 30 to 35 and rows 20 to 31.
    const RectInstance coloured[] = {{{4, 4, 10, 8}, {255, 0, 0, 255}},
                                     {{30, 20, 6, 12}, {0, 255, 0, 255}}};
    device.switch_mode(0);
    device.update_vao_instances(vao, record_bytes(std::span(coloured)), BufferUsageHint::Stream);
    g.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0, 2);
    // The instance colour is red while the texture is blue, so a blue pixel proves that mode 1
    // took the texture path. Its upload replaces the two instances drawn before, hence the
    // instance count of 1.
    const RectInstance textured[] = {{{40, 44, 16, 4}, {255, 0, 0, 255}}};
    device.switch_mode(1);
    device.update_vao_instances(vao, record_bytes(std::span(textured)), BufferUsageHint::Stream);
    g.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0, 1);

    hostgl::Rgba8Image image = host().read_pixels();
    struct Probe {
      int32_t x, y;
      Px expected;
    };
    // Each quad is probed at its first and last pixel inside and at two pixels just outside. For
    // the red one 13, 11 is the last inside, and 14, 11 and 13, 12 must be untouched, which
    // catches an offset or size that is off by one.
    const Probe probes[] = {{4, 4, kRed},     {13, 11, kRed},   {14, 11, kNone}, {13, 12, kNone},
                            {30, 20, kGreen}, {35, 31, kGreen}, {36, 31, kNone}, {29, 20, kNone},
                            {40, 44, kBlue},  {55, 47, kBlue},  {55, 48, kNone}, {39, 44, kNone}};
    for (const Probe& p : probes) {
      EXPECT_EQ(image.pixel(p.x, p.y), p.expected) << "at " << p.x << ", " << p.y;
    }

    device.delete_vao(std::move(vao));
    g.delete_textures(std::span<const gl::GLuint>(&texture, 1));
    device.end_frame();
  }

  fs::path dir_;
};

TEST_P(ProgramsOnDriver, AProgramBuiltFromSourceBindsItsLayoutAndDraws) {
  write_source(kDrawSource);
  Device device = Device::create(shared_gl(), options());
  device.begin_frame();
  Program program = create(device);
  ASSERT_EQ(device.link_program(program, kDescriptor), std::nullopt);
  device.end_frame();
  // GL answers -1 for a uniform that the linked program does not have.
  EXPECT_NE(program.u_transform, -1);
  EXPECT_NE(program.u_mode, -1);
  draw_and_check(device, program);
  device.delete_program(program);
}

TEST_P(ProgramsOnDriver, CompileAndLinkErrorsCarryTheDriverLogAndALaterLinkCanSucceed) {
  Device device = Device::create(shared_gl(), options());
  device.begin_frame();
  log::CaptureSink sink;

  write_source(kCompileErrorSource);
  Program broken = create(device);
  std::optional<ShaderError> error = device.link_program(broken, kDescriptor);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, ShaderError::Kind::Compilation);
  EXPECT_EQ(error->name, "debug_color");
  // The wording of a driver's log is its own, so the test requires only that there is some text
  // and that the log line repeats it.
  EXPECT_FALSE(error->log.empty());
  EXPECT_TRUE(sink.contains(kTarget, "Failed to compile shader: debug_color\n" + error->log));

  write_source(kLinkErrorSource);
  // A separate record, created after the source on disk was changed; the broken one keeps its GL
  // object, as a compile failure does not delete it, and is freed at the end.
  Program unlinkable = create(device);
  error = device.link_program(unlinkable, kDescriptor);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, ShaderError::Kind::Link);
  EXPECT_EQ(error->name, "debug_color");
  EXPECT_FALSE(error->log.empty());
  EXPECT_TRUE(sink.contains(kTarget, "Failed to link shader program: debug_color\n" + error->log));

  // Fixed on disk, the same record links on a fresh object; the error layer saw no GL error.
  write_source(kDrawSource);
  // The record was created while the faulty source was on disk, so success here also shows that
  // link_program reads the override file anew.
  ASSERT_EQ(device.link_program(unlinkable, kDescriptor), std::nullopt);
  device.end_frame();
  draw_and_check(device, unlinkable);
  device.delete_program(unlinkable);
  device.delete_program(broken);
}

TEST_P(ProgramsOnDriver, BinariesRoundTripThroughTheCacheWhereTheDriverHasAFormat) {
  write_source(kDrawSource);
  // Drivers may list no binary formats at all. The test then still checks that the build works and
  // that an empty list is saved.
  const bool has_format = gl::get_integer(gl(), gl::NUM_PROGRAM_BINARY_FORMATS) > 0;
  if (!has_format) std::cout << "no program binary formats: testing the source fallback\n";

  // First run: built from source, the binary saved by the startup notice.
  ObserverLog first_log;
  auto first_cache = observed_cache(first_log);
  {
    Device device = Device::create(shared_gl(), options(first_cache));
    device.begin_frame();
    Program program = create(device);
    ASSERT_EQ(device.link_program(program, kDescriptor), std::nullopt);
    device.end_frame();
    // Nine frames on top of the one used for linking make ten, by which time the startup notice
    // has gone out.
    for (int i = 0; i < 9; ++i) {
      device.begin_frame();
      device.end_frame();
    }
    device.delete_program(program);
  }
  ASSERT_EQ(first_log.saves.size(), 1u);
  if (!has_format) {
    EXPECT_TRUE(first_log.saves[0].empty());
    return;
  }
  ASSERT_EQ(first_log.saves[0].size(), 1u);
  // Copied out of the log and used by both later runs, in place of a file on disk.
  const ProgramBinary saved = first_log.saves[0][0];
  EXPECT_FALSE(saved.bytes.empty());

  // Second run: the observer hands the saved binary back; nothing is compiled.
  {
    ObserverLog log;
    log.on_load = [&saved](const build::ProgramSourceDigest& digest, ProgramCache& cache) {
      // The digest covers the renderer, the GLSL version and the source, so it matches only if
      // this run would build the same program. On a mismatch nothing is inserted and the check for
      // zero created shaders fails.
      if (digest == saved.digest)
        cache.insert(digest, binary_of(saved.bytes, saved.format, digest), false);
    };
    // Records while passing calls on to the real driver, so the test can count shaders and still
    // draw.
    auto recorder = std::make_shared<test::RecordingGlTable>(shared_gl());
    Device device = Device::create(recorder, options(observed_cache(log)));
    device.begin_frame();
    Program program = create(device);
    ASSERT_EQ(device.link_program(program, kDescriptor), std::nullopt);
    EXPECT_EQ(count_of(*recorder, Op::program_binary), 1u);
    EXPECT_EQ(count_of(*recorder, Op::create_shader), 0u);
    EXPECT_TRUE(log.failed.empty());
    device.end_frame();
    draw_and_check(device, program);
    device.delete_program(program);
  }

  // A damaged binary is reported and the program is built from source instead.
  {
    ObserverLog log;
    auto cache = observed_cache(log);
    std::vector<uint8_t> damaged = saved.bytes;
    // Flips bits in bytes 0, 7, 14 and so on. XOR with a nonzero value changes each byte it
    // touches, and as the binary is not empty at least byte 0 is changed. The format stays valid,
    // so it is the driver that has to refuse the contents.
    for (size_t i = 0; i < damaged.size(); i += 7) damaged[i] ^= 0x5a;
    cache->insert(saved.digest, binary_of(damaged, saved.format, saved.digest), false);
    Device device = Device::create(shared_gl(), options(cache));
    log::CaptureSink sink;
    device.begin_frame();
    Program program = create(device);
    ASSERT_EQ(device.link_program(program, kDescriptor), std::nullopt);
    device.end_frame();
    EXPECT_EQ(log.failed.size(), 1u);
    bool logged = false;
    // Compares only the beginning of the message, since the driver's own log text follows the
    // renderer line.
    for (const std::string& m : sink.messages(kTarget)) {
      logged |= m.starts_with(
          "Failed to load a program object with a program binary: "
          "debug_color renderer " +
          device.renderer_name() + "\n");
    }
    EXPECT_TRUE(logged);
    // The source build does not mark the damaged entry as linked.
    EXPECT_FALSE(cache->read()->at(saved.digest).linked);
    draw_and_check(device, program);
    device.delete_program(program);
  }
}

// A binary from another driver (a format this one does not list) would make GL raise
// INVALID_ENUM, which the error layer turns into an abort.
TEST_P(ProgramsOnDriver, ABinaryOfAnUnlistedFormatIsReportedAndRebuiltFromSource) {
  // The drawing at the end must work although the cached binary is useless, so the real draw
  // source is needed here too.
  write_source(kDrawSource);
  std::vector<gl::GLint> formats(
      static_cast<size_t>(gl::get_integer(gl(), gl::NUM_PROGRAM_BINARY_FORMATS)));
  if (!formats.empty()) gl().get_integer_v(gl::PROGRAM_BINARY_FORMATS, formats);
  // Starts at an arbitrary value and steps up until the driver's list does not contain it. If
  // 0x1234 were listed, 0x1235 would be tried next.
  gl::GLenum unlisted = 0x1234;
  while (std::find(formats.begin(), formats.end(), static_cast<gl::GLint>(unlisted)) !=
         formats.end()) {
    ++unlisted;
  }

  ObserverLog log;
  auto cache = observed_cache(log);
  Device device = Device::create(shared_gl(), options(cache));
  const auto digest = digest_of(device, "debug_color");
  // Four arbitrary bytes are enough, because the format check must turn the binary away before GL
  // sees it.
  cache->insert(digest, binary_of({1, 2, 3, 4}, unlisted, digest), false);
  log::CaptureSink sink;
  device.begin_frame();
  Program program = create(device);
  ASSERT_EQ(device.link_program(program, kDescriptor), std::nullopt);
  device.end_frame();
  EXPECT_EQ(log.failed.size(), 1u);
  EXPECT_TRUE(sink.contains(
      kTarget, fmt::format("Failed to load a program object with a program binary: debug_color "
                           "renderer {}\nbinary format {:#x} is not one of the driver's program "
                           "binary formats",
                           device.renderer_name(), unlisted)));
  draw_and_check(device, program);
  device.delete_program(program);
}

// The TEST_P bodies above run only through this instantiation, which supplies the GL flavours as
// parameters.
VX_INSTANTIATE_GL_FLAVOURS(ProgramsOnDriver);

}  // namespace
}  // namespace vexil
