// The start-up and renderer exports: what each does with null, empty and full handles, and what
// vexil_init prints, consumes and stores when it cannot create a renderer.
#include "vexil/src/renderer/renderer.h"

extern "C" {
#include "capi/include/vexil.h"
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hamper/array.h"
#include "hamper/boxes.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/spoofing_gl.h"
#include "tests/support/render_backend/backend_harness.h"

namespace vexil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNullLine = "Pointer must not be null!\n";
constexpr const char* kEmptyLine = "from_raw(): Pointer must not be null!\n";

template <typename T, typename Handle>
hamper::ValueBox<T>* cell_of(Handle* handle) {
  return reinterpret_cast<hamper::ValueBox<T>*>(handle);
}

bool holds_value(VexilRendererOptions* options) {
  return cell_of<RendererOptions>(options)->value != nullptr;
}

VexilGl* gl_handle(gl::SharedGl gl) {
  return reinterpret_cast<VexilGl*>(hamper::ValueBox<gl::SharedGl>::into_raw(std::move(gl)));
}

void drop_gl(VexilGl* handle) { hamper::ValueBoxPointer(cell_of<gl::SharedGl>(handle)).drop(); }

VexilDeviceSize** size_handle(VexilDeviceSize value) {
  return reinterpret_cast<VexilDeviceSize**>(hamper::ValueBox<VexilDeviceSize>::into_raw(value));
}

VexilDeviceSize size_of(VexilDeviceSize** handle) {
  return *cell_of<VexilDeviceSize>(handle)->value;
}

void drop_size(VexilDeviceSize** handle) {
  hamper::ValueBoxPointer(cell_of<VexilDeviceSize>(handle)).drop();
}

TEST(RendererExportTest, NullAndEmptyRendererHandlesDoNothingAndGiveTheirDefaults) {
  EXPECT_TRUE(vexil_test());
  VexilDeviceSize** size = size_handle({5, 6});
  VexilRenderer* empty = vexil_renderer_null();

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(vexil_renderer_is_ready(nullptr));
  EXPECT_FALSE(vexil_renderer_is_ready(empty));
  vexil_renderer_update(nullptr);
  vexil_renderer_get_device_size(nullptr, size);
  vexil_renderer_get_device_size(nullptr, nullptr);
  vexil_renderer_read_all_pixels_rgba8(nullptr, nullptr, size);
  EXPECT_EQ(vexil_renderer_get_optimal_texture_stride_alignment(nullptr), 0u);
  EXPECT_EQ(vexil_renderer_flush_pipeline_info(nullptr), nullptr);
  vexil_renderer_deinit(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The handler export takes the renderer strictly.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vexil_renderer_register_external_image_handler(nullptr), nullptr);
  EXPECT_EQ(vexil_renderer_register_external_image_handler(empty), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kNullLine) + kEmptyLine);

  const VexilDeviceSize unchanged = size_of(size);
  EXPECT_EQ(unchanged.width, 5);
  EXPECT_EQ(unchanged.height, 6);
  // An empty handle is only freed (the sanitizer sees a leak or a double free otherwise).
  vexil_renderer_deinit(empty);
  drop_size(size);
  vexil_pipeline_info_drop(nullptr);
}

class InitExportTest : public test::GlFlavourTest {
 protected:
  void TearDown() override {
    vexil_renderer_deinit(renderer_);
    vexil_render_api_sender_drop(sender_);
    vexil_renderer_options_drop(options_);
    vexil_notifier_simple_drop(notifier_);
    test::GlFlavourTest::TearDown();
  }

  struct Outcome {
    std::string out;
    std::string err;
  };
  Outcome init(gl::SharedGl gl, VexilNotifier* notifier, uint32_t width = 64,
               uint32_t height = 64) {
    VexilGl* handle = gl_handle(std::move(gl));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    vexil_init(handle, notifier, options_, width, height, renderer_, sender_);
    Outcome outcome{::testing::internal::GetCapturedStdout(),
                    ::testing::internal::GetCapturedStderr()};
    drop_gl(handle);
    return outcome;
  }
  bool sender_filled() const { return cell_of<api::RenderApiSender>(sender_)->value != nullptr; }

  VexilNotifier* notifier_ = vexil_notifier_simple_create();
  VexilRendererOptions* options_ = vexil_renderer_options_default();
  VexilRenderer* renderer_ = vexil_renderer_null();
  VexilRenderApiSender* sender_ = vexil_render_api_sender_null();
};

TEST_P(InitExportTest, WithoutANotifierOnlyTheVersionLineIsPrinted) {
  const Outcome outcome = init(shared_gl(), nullptr);
  EXPECT_THAT(outcome.out, StartsWith("OpenGL version "));
  EXPECT_EQ(outcome.out.back(), '\n');
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(holds_value(options_));
  EXPECT_FALSE(vexil_renderer_is_ready(renderer_));
  EXPECT_FALSE(sender_filled());
}

TEST_P(InitExportTest, RefusalsLeaveTheOptionsAndTheOutHandlesAsTheyWere) {
  // Too large a size.
  Outcome outcome = init(shared_gl(), notifier_, 0x80000000u, 64);
  EXPECT_EQ(outcome.err, "vexil_init: size 2147483648 x 64 exceeds 2147483647; nothing is done\n");
  EXPECT_TRUE(holds_value(options_));
  EXPECT_FALSE(vexil_renderer_is_ready(renderer_));

  // A renderer handle that is already full: here a cell holding an owner of no renderer, which
  // vexil_init cannot tell from a live one.
  VexilRenderer* full = reinterpret_cast<VexilRenderer*>(
      hamper::ValueBox<std::unique_ptr<Renderer>>::into_raw(std::unique_ptr<Renderer>()));
  VexilGl* handle = gl_handle(shared_gl());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  vexil_init(handle, notifier_, options_, 64, 64, full, sender_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vexil_init] The renderer handle already holds a renderer; free it with "
            "vexil_renderer_deinit first. Nothing was created.\n");
  EXPECT_TRUE(holds_value(options_));
  EXPECT_FALSE(sender_filled());

  // Null out-handles are misuses, found before the options are taken.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  vexil_init(handle, notifier_, options_, 64, 64, nullptr, sender_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kNullLine);
  EXPECT_TRUE(holds_value(options_));
  drop_gl(handle);
  vexil_renderer_deinit(full);
}

TEST_P(InitExportTest, ACreationFailureNamesTheErrorAndStoresNothing) {
  auto spoofing = std::make_shared<test::SpoofingGlTable>(shared_gl());
  spoofing->spoof_integer(0x0D33 /* GL_MAX_TEXTURE_SIZE */, 256);
  const Outcome outcome = init(spoofing, notifier_);
  EXPECT_THAT(outcome.out, StartsWith("OpenGL version "));
  EXPECT_THAT(outcome.err, HasSubstr("[vexil_init] Failed to create Renderer: MaxTextureSize\n"));
  EXPECT_FALSE(holds_value(options_));  // consumed whatever the outcome
  EXPECT_FALSE(vexil_renderer_is_ready(renderer_));
  EXPECT_FALSE(sender_filled());
}

// A renderer made in the test (the library's frame building is not needed here) and put into a
// handle as vexil_init would.
class ReadBackExportTest : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    test::GlFlavourTest::SetUp();
    auto notifier_log = std::make_shared<test::NotifierLog>();
    backend_state_ = notifier_log;
    WorkerPoolOptions pool;
    pool.num_threads = 1;
    RendererOptions options;
    pool_ = WorkerPool::build(std::move(pool)).value();
    options.worker_pool = pool_;
    auto created = Renderer::new_(
        shared_gl(), std::make_unique<test::RecordingNotifier>(notifier_log), std::move(options),
        nullptr, geom::DeviceIntSize{kWidth, kHeight},
        std::make_unique<test::StubFrameBuilder>(std::make_shared<test::StubFrameLog>()));
    ASSERT_TRUE(created.is_ok());
    RendererCreated engine = std::move(created).value();
    sender_.emplace(std::move(engine.sender));
    renderer_ = reinterpret_cast<VexilRenderer*>(
        hamper::ValueBox<std::unique_ptr<Renderer>>::into_raw(std::move(engine.renderer)));
  }
  void TearDown() override {
    if (sender_) {
      // The engine threads stop before the test ends.
      sender_->create_api().shut_down(true);
      for (int i = 0; i < 20000 && !backend_state_.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The backend lets go of its notifier before its glyph rasterizer: wait until the test
      // holds the last share of the pool, so that dropping it here joins the worker.
      for (int i = 0; i < 20000 && pool_.use_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    pool_.reset();
    // Shut down by the test's own copy of the engine, which made the renderer (the library keeps
    // its own GPU byte counters).
    if (auto* cell = cell_of<std::unique_ptr<Renderer>>(renderer_); cell && cell->value) {
      Renderer::deinit(std::move(*cell->value));
    }
    hamper::ValueBoxPointer(cell_of<std::unique_ptr<Renderer>>(renderer_)).drop();
    test::GlFlavourTest::TearDown();
  }
  Renderer& renderer() { return **cell_of<std::unique_ptr<Renderer>>(renderer_)->value; }

  VexilRenderer* renderer_ = nullptr;
  std::optional<api::RenderApiSender> sender_;
  std::weak_ptr<test::NotifierLog> backend_state_;
  std::shared_ptr<WorkerPool> pool_;
};

TEST_P(ReadBackExportTest, TheLastFrameArrivesTopRowFirstAndNothingChangesBeforeIt) {
  auto* array_cell =
      hamper::ValueBox<hamper::ByteArray>::into_raw(hamper::ByteArray{nullptr, 0, 0, 1});
  auto* pixels = reinterpret_cast<HamperArray**>(array_cell);
  VexilDeviceSize** size = size_handle({-1, -1});

  // Nothing rendered yet: neither handle changes.
  vexil_renderer_read_all_pixels_rgba8(renderer_, pixels, size);
  EXPECT_EQ(array_cell->value->length, 0u);
  EXPECT_EQ(size_of(size).width, -1);

  // A frame of 3 x 2 whose top row is green and bottom row blue (the framebuffer's origin is at
  // the bottom left).
  gl().enable(0x0C11 /* GL_SCISSOR_TEST */);
  gl().scissor(0, 0, 3, 1);
  gl().clear_color(0, 0, 1, 1);
  gl().clear(0x4000 /* GL_COLOR_BUFFER_BIT */);
  gl().scissor(0, 1, 3, 1);
  gl().clear_color(0, 1, 0, 1);
  gl().clear(0x4000);
  gl().disable(0x0C11);
  renderer().device_size = geom::DeviceIntSize{3, 2};

  vexil_renderer_read_all_pixels_rgba8(renderer_, pixels, size);
  ASSERT_EQ(array_cell->value->length, 24u);
  const std::vector<uint8_t> bytes(array_cell->value->data, array_cell->value->data + 24);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {0, 255, 0, 255});
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {0, 0, 255, 255});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(size_of(size).width, 3);
  EXPECT_EQ(size_of(size).height, 2);

  // Without a size handle the pixels still arrive; without an array nothing happens.
  vexil_renderer_read_all_pixels_rgba8(renderer_, pixels, nullptr);
  EXPECT_EQ(array_cell->value->length, 24u);
  vexil_renderer_read_all_pixels_rgba8(renderer_, nullptr, size);

  hamper::release(*array_cell->value);
  hamper::ValueBoxPointer(array_cell).drop();
  drop_size(size);
}

VX_INSTANTIATE_GL_FLAVOURS(InitExportTest);
VX_INSTANTIATE_GL_FLAVOURS(ReadBackExportTest);

}  // namespace
}  // namespace vexil
