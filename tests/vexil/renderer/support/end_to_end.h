// A renderer with its engine threads on the driver, for tests that send display lists through
// transactions and draw the frames the engine builds: start-up with a pool of two workers, the
// bounded shut-down, and the send / wait / render / read-back steps of a frame.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/render_backend/backend_harness.h"
#include "tests/vexil/renderer/support/frame_records.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil::test {

class EngineOnDriver : public GlFlavourTest {
 protected:
  using Pixels = std::vector<std::array<double, 4>>;

  static constexpr api::PipelineId kPipeline{1, 0};

  void TearDown() override {
    stop_engine();
    GlFlavourTest::TearDown();
  }

  // Creates the renderer over `table` (the driver's table when null) with `options`, whose worker
  // pool becomes one of two threads, and a notifier recording into `log_`.
  void start_engine(RendererOptions options = {}, gl::SharedGl table = nullptr) {
    WorkerPoolOptions pool_options;
    pool_options.num_threads = 2;
    pool_ = WorkerPool::build(std::move(pool_options)).value();
    options.worker_pool = pool_;
    log_ = std::make_shared<NotifierLog>();
    backend_state_ = log_;
    auto created = Renderer::new_(table ? std::move(table) : shared_gl(),
                                  std::make_unique<RecordingNotifier>(log_), std::move(options),
                                  nullptr, geom::DeviceIntSize{kWidth, kHeight});
    ASSERT_TRUE(created.is_ok());
    engine_.emplace(std::move(created).value());
  }

  // Shuts the backend down, waits (bounded) until it dropped the notifier, and frees the
  // renderer. Nothing when no engine was started.
  void stop_engine() {
    if (!engine_) return;
    api_.reset();
    log_.reset();
    engine_->sender.create_api().shut_down(true);
    for (int i = 0; i < 20000 && !backend_state_.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(backend_state_.expired());
    Renderer::deinit(std::move(engine_->renderer));
    engine_.reset();
  }

  Renderer& r() { return *engine_->renderer; }
  // The one API handle of a test, whose keys the display lists name.
  api::RenderApi& api() {
    if (!api_) api_.emplace(engine_->sender.create_api());
    return *api_;
  }

  // Takes the backend's results until a document frame arrived (bounded).
  bool wait_for_frame() {
    for (int i = 0; i < 10000; ++i) {
      r().update();
      if (!r().active_documents.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Frames the backend has announced to the notifier so far.
  size_t frames_ready() const {
    std::lock_guard lock(log_->mutex);
    return log_->frames.size();
  }

  // Sends `txn` to `document` and waits (bounded) until the backend announces one more frame;
  // false when it never does.
  bool send_and_wait_for_answer(api::DocumentId document, api::Transaction txn) {
    const size_t answered = frames_ready();
    api().send_transaction(document, std::move(txn));
    for (int i = 0; i < 10000 && frames_ready() == answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return frames_ready() > answered;
  }

  // Renders what the renderer holds and reads the framebuffer back, bottom row first, with the
  // render's draw calls in `draw_calls` when given; empty (with the failure reported) when the
  // render fails.
  Pixels render_and_read(size_t* draw_calls = nullptr) {
    auto result = r().render({kWidth, kHeight});
    if (result.is_err()) {
      ADD_FAILURE() << result.error().size() << " render errors";
      return {};
    }
    if (draw_calls) *draw_calls = result.value().stats.total_draw_calls;
    return read_framebuffer(gl(), r().device, kWidth, kHeight);
  }

  // Sends `txn` to the document of the test, waits for the backend's answer and its frame, and
  // renders and reads the framebuffer back, bottom row first; empty (with the failure reported)
  // when a step fails.
  Pixels send_and_render(api::Transaction txn) {
    if (!send_and_wait_for_answer(document_, std::move(txn))) {
      ADD_FAILURE() << "the backend never answered";
      return {};
    }
    if (!wait_for_frame()) {
      ADD_FAILURE() << "no frame arrived";
      return {};
    }
    return render_and_read();
  }

  // Sends `builder`'s list over `background` as the root pipeline of a new document, with the
  // resources that `add_resources` puts in the same transaction, waits for its frame, renders it
  // and reads the framebuffer back, bottom row first; empty (with the failure reported) when a
  // step fails.
  Pixels render_list(api::DisplayListBuilder builder, const api::ColorF& background,
                     size_t* draw_calls = nullptr,
                     const std::function<void(api::Transaction&)>& add_resources = nullptr) {
    const api::DocumentId document = api().add_document({kWidth, kHeight}, 0);
    document_ = document;
    api::Transaction txn;
    if (add_resources) add_resources(txn);
    txn.set_display_list(api::Epoch{1}, background, {kWidth, kHeight},
                         std::move(builder).finalize(), false);
    txn.set_root_pipeline(kPipeline);
    txn.generate_frame();
    api().send_transaction(document, std::move(txn));
    if (!wait_for_frame()) {
      ADD_FAILURE() << "no frame arrived";
      return {};
    }
    return render_and_read(draw_calls);
  }

  // Replaces the list of the document of the last `render_list` with `builder`'s under `epoch`,
  // waits for the new frame and renders and reads it as `render_list` does.
  Pixels render_again(api::DisplayListBuilder builder, const api::ColorF& background,
                      api::Epoch epoch) {
    api::Transaction txn;
    txn.set_display_list(epoch, background, {kWidth, kHeight}, std::move(builder).finalize(),
                         false);
    txn.generate_frame();
    api().send_transaction(document_, std::move(txn));
    const auto fresh = [&] {
      return !r().active_documents.empty() &&
             !r().active_documents[0].second.frame.has_been_rendered;
    };
    for (int i = 0; i < 10000 && !fresh(); ++i) {
      r().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!fresh()) {
      ADD_FAILURE() << "no new frame arrived";
      return {};
    }
    return render_and_read();
  }

  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<NotifierLog> log_;
  std::weak_ptr<NotifierLog> backend_state_;
  std::optional<RendererCreated> engine_;
  std::optional<api::RenderApi> api_;
  api::DocumentId document_{};
};

}  // namespace vexil::test
