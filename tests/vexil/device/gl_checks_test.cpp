// The GL error-checking and call-timing layers, and how the device installs them.
#include "vexil/src/device/gl_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/support/gl/fake_gl.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/device/gl.h"

namespace vexil {
namespace {

using namespace std::chrono_literals;
using test::make_recording_fake;
using test::RecordingFake;
using ::testing::ElementsAre;

// The recorder sits beneath the checking layer, so its log holds each forwarded operation and the
// get_error() that the layer adds behind it. The renderer name and the texture ids 1 and 2 come
// from the fake and must arrive unchanged.
TEST(ErrorCheckingLayer, ChecksAfterEveryOperationAndPassesResultsThrough) {
  RecordingFake f = make_recording_fake();
  f.fake->strings[gl::RENDERER] = "Checked";
  f.fake->extensions = {"A", "B"};
  ErrorCheckingGlTable checked(f.recorder, false);

  EXPECT_EQ(checked.get_string(gl::RENDERER), "Checked");
  EXPECT_THAT(checked.gen_textures(2), ElementsAre(1u, 2u));
  checked.bind_texture(gl::TEXTURE_2D, 1);
  // The recorder prints enums in decimal: 7937 is gl::RENDERER and 3553 is gl::TEXTURE_2D.
  EXPECT_THAT(f.recorder->texts(),
              ElementsAre("get_string(7937)", "get_error()", "gen_textures(2)", "get_error()",
                          "bind_texture(3553, 1)", "get_error()"));
  // glGetError itself is not followed by a second one, which would swallow the next error.
  f.recorder->clear();
  f.fake->errors = {gl::INVALID_VALUE};
  EXPECT_EQ(checked.get_error(), gl::INVALID_VALUE);
  EXPECT_THAT(f.recorder->texts(), ElementsAre("get_error()"));
}

// The death tests' statements copy standard output onto standard error, so that the matcher sees
// the line printed there before the fatal message.
TEST(ErrorCheckingLayerDeathTest, AGlErrorPrintsTheLineThenStops) {
  auto fake = std::make_shared<test::FakeGlTable>();
  // The failure comes from this scripted error and not from the odd target passed below. Codes are
  // printed in hex without a prefix, so INVALID_ENUM reads as 500.
  fake->errors = {gl::INVALID_ENUM};
  ErrorCheckingGlTable checked(fake, false);
  // The statement runs in a child process, so dup2 there leaves the parent's standard output
  // alone. With both streams merged the line appears twice, once as the print and once as the
  // fatal message.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        checked.bind_texture(0x1234, 1);
      },
      "^Caught GL error 500 at glBindTexture\nCaught GL error 500 at glBindTexture\n$");
}

TEST(ErrorCheckingLayerDeathTest, HexIsLowercaseAndTheNameIsTheFailedOperation) {
  auto fake = std::make_shared<test::FakeGlTable>();
  // Errors are taken one per check: flush() consumes NO_ERROR and passes, then get_string()
  // receives 0x50a. The digit a is what shows the letter case.
  fake->errors = {gl::NO_ERROR, 0x50a};
  ErrorCheckingGlTable checked(fake, false);
  EXPECT_DEATH(
      {
        checked.flush();
        checked.get_string(gl::VERSION);
      },
      "^Caught GL error 50a at glGetString\n$");
}

TEST(ErrorCheckingLayerDeathTest, DrainsDriverMessagesFirstWithKhrDebug) {
  for (bool khr : {true, false}) {
    auto fake = std::make_shared<test::FakeGlTable>();
    fake->errors = {gl::INVALID_OPERATION};
    fake->debug_messages = {
        {"bad draw", gl::DEBUG_SOURCE_API, gl::DEBUG_TYPE_ERROR, 1, gl::DEBUG_SEVERITY_HIGH}};
    // The second constructor argument decides whether queued driver messages are logged before the
    // stop.
    ErrorCheckingGlTable checked(fake, khr);
    if (khr) {
      EXPECT_DEATH(checked.clear(0), "\\(error\\) bad draw(.|\n)*Caught GL error 502 at glClear");
    } else {
      // The anchors leave no room for other text on standard error, so without the flag the queued
      // "bad draw" message must stay unprinted.
      EXPECT_DEATH(checked.clear(0), "^Caught GL error 502 at glClear\n$");
    }
  }
}

// The single scripted error goes to the first checked call. The probes that create() makes earlier
// must therefore bypass the layer, or the message would name one of them instead of the
// provoking-vertex call.
TEST(ErrorCheckingLayerDeathTest, DeviceCreateInstallsItBeforeTheProvokingVertexCall) {
  auto fake = std::make_shared<test::FakeGlTable>();
  fake->extensions = {"GL_ANGLE_provoking_vertex"};
  fake->errors = {gl::INVALID_ENUM};
  DeviceOptions options;
  options.panic_on_gl_error = true;
  EXPECT_DEATH(Device::create(fake, options), "Caught GL error 500 at glProvokingVertexANGLE");
}

// A fake whose glFlush takes exactly as long as it is told, on a manual clock.
class SlowFlushTable : public test::FakeGlTable {
 public:
  SlowFlushTable(ManualClock& clock) : clock_(clock) {}
  // Advances the clock instead of sleeping, so a call lasts exactly the chosen number of
  // nanoseconds.
  void flush() override { clock_.advance(delay); }
  std::chrono::nanoseconds delay{0};

 private:
  ManualClock& clock_;
};

// Keeps text markers and drops begin and end markers. The profiled flag lets a test switch
// profiling off between frames.
class RecordingHooks : public ProfilerHooks {
 public:
  struct Marker {
    std::string label;
    std::string text;
    std::chrono::nanoseconds duration;
    bool operator==(const Marker&) const = default;
  };
  void begin_marker(std::string_view) override {}
  void end_marker(std::string_view) override {}
  void add_text_marker(std::string_view label, std::string_view text,
                       std::chrono::nanoseconds duration) override {
    // The views are copied into strings because a string_view does not keep its text alive after
    // the call.
    markers.push_back({std::string(label), std::string(text), duration});
  }
  bool thread_is_being_profiled() override { return profiled; }

  bool profiled = true;
  std::vector<Marker> markers;
};

// Swaps the global hooks pointer for one scope and puts the old one back. The hooks object must
// outlive this guard; here the guard is a local of the test body and the hooks are a fixture
// member, so the order holds.
class ScopedProfilerHooks {
 public:
  explicit ScopedProfilerHooks(ProfilerHooks* hooks) : previous_(PROFILER_HOOKS.exchange(hooks)) {}
  ~ScopedProfilerHooks() { PROFILER_HOOKS.store(previous_); }

 private:
  ProfilerHooks* previous_;
};

// Declaration order matters: scoped_clock_ and fake_ are built from clock_, so it has to be
// constructed before them and destroyed after them.
class CallTiming : public ::testing::Test {
 protected:
  ManualClock clock_{1'000'000'000};
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<SlowFlushTable> fake_ = std::make_shared<SlowFlushTable>(clock_);
  RecordingHooks hooks_;
};

TEST_F(CallTiming, ReportsOnlyCallsStrictlyLongerThanOneMillisecond) {
  ScopedProfilerHooks scoped(&hooks_);
  CallTimingGlTable timed(fake_);
  // The values straddle the limit: 1'000'000ns is exactly one millisecond and is not reported,
  // while one nanosecond more is.
  for (std::chrono::nanoseconds delay : {0ns, 999'999ns, 1'000'000ns, 1'000'001ns, 25'000'000ns}) {
    fake_->delay = delay;
    timed.flush();
  }
  timed.bind_texture(gl::TEXTURE_2D, 0);  // takes no time on the manual clock
  EXPECT_THAT(hooks_.markers,
              ElementsAre(RecordingHooks::Marker{"OpenGL Calls", "glFlush", 1'000'001ns},
                          RecordingHooks::Marker{"OpenGL Calls", "glFlush", 25ms}));
}

// hooks_ is never installed here, so even a 5 ms flush, well over the limit, leaves no marker.
TEST_F(CallTiming, ReportsNothingWithoutHooks) {
  CallTimingGlTable timed(fake_);
  fake_->delay = 5ms;
  timed.flush();
  EXPECT_TRUE(hooks_.markers.empty());
}

TEST_F(CallTiming, BeginFrameInstallsTheLayerWhileTheThreadIsProfiled) {
  gl::SharedGl base = fake_;
  Device device = Device::create(base, {});
  fake_->delay = 2ms;

  device.begin_frame();  // no hooks: nothing installed
  // While no timing layer is installed, shared_gl() is the table given to create() and base_gl()
  // is null. With the layer in place, base_gl() holds the table beneath it.
  EXPECT_EQ(device.shared_gl(), base);
  EXPECT_EQ(device.base_gl(), nullptr);
  device.end_frame();

  ScopedProfilerHooks scoped(&hooks_);
  device.begin_frame();
  EXPECT_EQ(device.base_gl(), base);
  EXPECT_NE(device.shared_gl(), base);
  device.gl().flush();
  EXPECT_THAT(hooks_.markers, ElementsAre(RecordingHooks::Marker{"OpenGL Calls", "glFlush", 2ms}));
  device.end_frame();

  // Comparing addresses shows that a second profiled frame neither rebuilds the layer nor stacks
  // another on top.
  const gl::GlFunctionTable* layer = device.shared_gl().get();
  device.begin_frame();  // still profiled: the same layer stays
  EXPECT_EQ(device.shared_gl().get(), layer);
  device.end_frame();

  hooks_.profiled = false;
  device.begin_frame();
  EXPECT_EQ(device.shared_gl(), base);
  EXPECT_EQ(device.base_gl(), nullptr);
  device.gl().flush();
  // The flush above also took 2 ms, so the count staying at 1 shows that it bypassed the timing
  // layer.
  EXPECT_EQ(hooks_.markers.size(), 1u);
  device.end_frame();
}

TEST_F(CallTiming, TheLayerWrapsTheErrorCheckingTable) {
  ScopedProfilerHooks scoped(&hooks_);
  DeviceOptions options;
  options.panic_on_gl_error = true;
  Device device = Device::create(fake_, options);
  // Taken before the first frame, this is the error-checking table, which the timing layer must
  // wrap and later give back.
  const gl::SharedGl checked = device.shared_gl();
  EXPECT_NE(checked, gl::SharedGl(fake_));
  device.begin_frame();
  EXPECT_EQ(device.base_gl(), checked);
  // Turning profiling off inside a frame is acted on by the next begin_frame(), which must return
  // to the checking table and not to the bare fake.
  hooks_.profiled = false;
  device.end_frame();
  device.begin_frame();
  EXPECT_EQ(device.shared_gl(), checked);
}

}  // namespace
}  // namespace vexil
