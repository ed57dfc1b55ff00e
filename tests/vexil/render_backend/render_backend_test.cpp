/*
 * Exercises the render backend as a whole: how display list payloads are paired with transactions,
 * how a built scene is swapped into its document, when a frame is built and published, how frame
 * operations act on a scene, and how the loop starts and stops. Tests feed API messages and scene
 * results into a harness on the calling thread, then compare the queued renderer messages, the
 * notifier's log and the stub frame builder's stamps. The thread tests run the real loop and must
 * themselves play the scene builder, answering Stop with Stopped before they can join.
 */
#include "vexil/src/render_backend/render_backend.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <thread>

#include "base/debug_form.h"
#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/render_backend/backend_harness.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil/src/worker_pool.h"

namespace vexil {
namespace {

using test::BackendHarness;

const api::DocumentId kDoc{api::IdNamespace{1}, 1};
const api::DocumentId kOtherDoc{api::IdNamespace{2}, 1};
const api::PipelineId kPipelineA{1, 0};
const api::PipelineId kPipelineB{1, 1};

// The epoch and the pipeline are the key under which the backend looks up the payload, so a test
// has to send a payload with the same pair.
api::SceneMsg set_display_list(api::PipelineId pipeline, api::Epoch epoch) {
  api::SceneMsg::SetDisplayList msg;
  msg.epoch = epoch;
  msg.pipeline_id = pipeline;
  msg.viewport_size = {100, 100};
  msg.content_size = {100, 100};
  return api::SceneMsg{msg};
}

std::vector<uint8_t> bytes_of(const api::BuiltDisplayList& list) {
  return {list.data().begin(), list.data().end()};
}

// With a swap sender the backend reports on it whether the scenes were swapped in; without one
// there is nobody to answer.
SceneResult batch(std::vector<SceneBuildOutput> outputs,
                  std::optional<api::Sender<SwapReply>> swap = std::nullopt) {
  return SceneResult{SceneResult::Transactions{std::move(outputs), std::move(swap)}};
}

// push_back moves the output in, where an initializer list would have to copy it.
SceneResult batch_of(SceneBuildOutput output) {
  std::vector<SceneBuildOutput> outputs;
  outputs.push_back(std::move(output));
  return batch(std::move(outputs));
}

// Asks for a frame and changes nothing, so whether one is built depends on the state the document
// is already in.
api::TransactionMsg render_request() {
  api::TransactionMsg txn;
  txn.generate_frame = true;
  return txn;
}

// Records the checkpoint a request fired at.
class CheckpointLog final : public api::CheckpointHandler {
 public:
  // Writes into a vector owned by the test, since the handler itself is moved into the backend and
  // can no longer be asked.
  explicit CheckpointLog(std::vector<api::Checkpoint>& fired) : fired_(fired) {}
  void on_checkpoint(api::Checkpoint when) override { fired_.push_back(when); }

 private:
  std::vector<api::Checkpoint>& fired_;
};

TEST(RenderBackendTest, PayloadsArrivingOutOfOrderAreMatchedByEpochAndPipeline) {
  BackendHarness h;
  h.add_document(kDoc);
  // Sent in a different order from the transaction's: epoch 2 of B comes first and must neither be
  // used for epoch 1 nor get lost. The one-byte contents 22, 11 and 21 tell which payload ended up
  // in which list.
  h.send_payload(api::Epoch{2}, kPipelineB, {22});
  h.send_payload(api::Epoch{1}, kPipelineA, {11});
  h.send_payload(api::Epoch{1}, kPipelineB, {21});

  api::TransactionMsg txn;
  txn.scene_ops.push_back(set_display_list(kPipelineA, api::Epoch{1}));
  txn.scene_ops.push_back(set_display_list(kPipelineB, api::Epoch{1}));
  txn.scene_ops.push_back(api::SceneMsg{api::SceneMsg::SetRootPipeline{kPipelineA}});
  txn.use_scene_builder_thread = true;
  h.update(kDoc, std::move(txn));

  std::vector<SceneRequest> requests = h.take_scene_requests();
  ASSERT_EQ(requests.size(), 1u);
  auto& txns = std::get<SceneRequest::Transactions>(requests[0].value).transactions;
  ASSERT_EQ(txns.size(), 1u);
  // The changes follow the order of the scene operations, not the order in which the payloads
  // arrived.
  ASSERT_EQ(txns[0].display_list_changes.size(), 2u);
  EXPECT_EQ(txns[0].display_list_changes[0].pipeline, kPipelineA);
  EXPECT_EQ(bytes_of(txns[0].display_list_changes[0].display_list), std::vector<uint8_t>{11});
  EXPECT_EQ(txns[0].display_list_changes[1].pipeline, kPipelineB);
  EXPECT_EQ(bytes_of(txns[0].display_list_changes[1].display_list), std::vector<uint8_t>{21});
  EXPECT_EQ(txns[0].set_root_pipeline, kPipelineA);
  // A display list asks for a scene build with the document's view.
  ASSERT_TRUE(txns[0].build_params.has_value());
  EXPECT_EQ(txns[0].build_params->view.device_rect.size, (geom::DeviceIntSize{800, 600}));
  // The later epoch of B waits for its own message.
  ASSERT_EQ(h.backend().early_payloads.size(), 1u);
  EXPECT_EQ(h.backend().early_payloads[0].epoch, api::Epoch{2});
  EXPECT_TRUE(h.take_low_priority_requests().empty());
}

TEST(RenderBackendTest, ASwappedSceneWithTheRenderFlagPublishesCacheUpdatesPipelineStateAndFrame) {
  BackendHarness h;
  h.add_document(kDoc);
  SceneBuildOutput output = BackendHarness::output_with_scene(kDoc, true);
  // Extra state on the output that has to show up in PublishPipelineState: one pipeline removed
  // and one at epoch 7.
  output.removed_pipelines.emplace_back(kPipelineB, kDoc);
  output.built_scene->pipeline_epochs[kPipelineA] = api::Epoch{7};
  h.send_scene_result(batch_of(std::move(output)));
  h.drain();

  std::vector<BackendResultMsg> results = h.take_results();
  // The position of a result is checked along with its type: the cache update for cache frame 1 is
  // queued ahead of the published frame, which refers to it through gpu_cache_frame_id.
  ASSERT_EQ(results.size(), 3u);
  const auto& gpu = std::get<BackendResultMsg::UpdateGpuCache>(results[0].value);
  EXPECT_EQ(gpu.list.frame_id, FrameId{1});
  EXPECT_EQ(gpu.list.blocks.size(), 3u);  // the frame's default image blocks
  const auto& state = std::get<BackendResultMsg::PublishPipelineState>(results[1].value);
  EXPECT_EQ(state.removed_pipelines,
            (std::vector<std::pair<api::PipelineId, api::DocumentId>>{{kPipelineB, kDoc}}));
  ASSERT_EQ(state.epochs.size(), 1u);
  EXPECT_EQ(state.epochs.at({kPipelineA, kDoc}), api::Epoch{7});
  const auto& frame = std::get<BackendResultMsg::PublishFrame>(results[2].value);
  EXPECT_EQ(frame.document_id, kDoc);
  EXPECT_TRUE(frame.document.is_new_scene);
  EXPECT_EQ(frame.document.frame.gpu_cache_frame_id, FrameId{1});
  EXPECT_EQ(h.frames->retained_scenes, 1);
  ASSERT_EQ(h.notifier->frames.size(), 1u);
  EXPECT_EQ(h.notifier->frames[0].document_id, kDoc);
  EXPECT_FALSE(h.notifier->frames[0].scrolled);
  EXPECT_TRUE(h.notifier->frames[0].composite);
  EXPECT_TRUE(h.notifier->frames[0].render_time_ns.has_value());

  // Nothing changed: no build, the pipeline state alone, nothing to composite; a frame-only
  // transaction goes nowhere near the scene builder.
  h.update(kDoc, render_request());
  results = h.take_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(
      std::get<BackendResultMsg::PublishPipelineState>(results[0].value).removed_pipelines.empty());
  ASSERT_EQ(h.notifier->frames.size(), 2u);
  EXPECT_FALSE(h.notifier->frames[1].composite);
  EXPECT_FALSE(h.notifier->frames[1].render_time_ns.has_value());
  // Still the single stamp from the first build; a second one would mean that an unchanged
  // document was built again.
  EXPECT_EQ(h.frames->stamps.size(), 1u);
  EXPECT_TRUE(h.take_scene_requests().empty());
  EXPECT_TRUE(h.take_low_priority_requests().empty());
}

TEST(RenderBackendTest, ARequestedFrameIsBuiltOnlyForARootPipelineAndAViewWithPixels) {
  struct Case {
    const char* name;
    geom::DeviceIntSize size;
    bool root_pipeline;
    bool cache_demands_build;
    bool built;
    bool composite;
  };
  // Two conditions combine. A missing root pipeline rules out a build even after a cache reset,
  // and composite is then false. A view without pixels is skipped too, unless the cache was reset,
  // because a pending reset demands a build; composite is true for such a view either way.
  const Case cases[] = {
      {"no root pipeline", {800, 600}, false, false, false, false},
      {"zero width", {0, 600}, true, false, false, true},
      {"zero height", {800, 0}, true, false, false, true},
      {"zero size, the GPU cache was reset", {0, 0}, true, true, true, true},
      {"no root pipeline, the GPU cache was reset", {800, 600}, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendHarness h;
    h.add_document(kDoc, c.size);
    if (c.cache_demands_build) {
      // Memory pressure makes the GPU cache demand a frame build. The texture update it queues is
      // thrown away on the next line, so that the tags compared below come from the swapped scene
      // alone.
      h.handle(api::ApiMsg{api::ApiMsg::MemoryPressure{}});
      h.take_results();
    }
    SceneBuildOutput output = BackendHarness::output_with_scene(kDoc, true);
    output.built_scene->has_root_pipeline = c.root_pipeline;
    h.send_scene_result(batch_of(std::move(output)));
    h.drain();
    // A build queues three messages; without one the message tagged 5 still goes out.
    const std::vector<uint8_t> built_tags = {3, 5, 6};
    const std::vector<uint8_t> unbuilt_tags = {5};
    EXPECT_EQ(h.take_result_tags(), c.built ? built_tags : unbuilt_tags);
    EXPECT_EQ(h.frames->stamps.size(), c.built ? 1u : 0u);
    ASSERT_EQ(h.notifier->frames.size(), 1u);
    EXPECT_EQ(h.notifier->frames[0].composite, c.composite);
  }
}

TEST(RenderBackendTest, InvalidationWithPartialPresentAsksForARedrawFirst) {
  BackendHarness::Options options;
  options.config.compositor_kind = CompositorKind::draw(2);
  BackendHarness h(options);
  h.add_document(kDoc);
  SceneBuildOutput output = BackendHarness::output_with_scene(kDoc, true);
  output.invalidate_rendered_frame = true;
  std::vector<api::Checkpoint> fired;
  // Two requests with different checkpoints: the first fires in the backend during drain, while
  // the second has to survive the trip to the renderer.
  output.notifications.emplace_back(std::make_unique<CheckpointLog>(fired),
                                    api::Checkpoint::AfterFrameBuild);
  output.notifications.emplace_back(std::make_unique<CheckpointLog>(fired),
                                    api::Checkpoint::AfterRender);
  h.send_scene_result(batch_of(std::move(output)));
  h.drain();
  // The renderer's request travels on unfired.
  EXPECT_EQ(fired, std::vector<api::Checkpoint>{api::Checkpoint::AfterFrameBuild});
  // Compared with the 3, 5, 6 of an ordinary build, 8 now leads the sequence and 7 closes it.
  EXPECT_EQ(h.take_result_tags(), (std::vector<uint8_t>{8, 3, 5, 6, 7}));
}

TEST(RenderBackendTest, FrameBuiltNotificationsFireWithoutABuild) {
  BackendHarness h;
  h.add_document(kDoc);
  std::vector<api::Checkpoint> fired;
  api::TransactionMsg txn = render_request();
  txn.notifications.emplace_back(std::make_unique<CheckpointLog>(fired),
                                 api::Checkpoint::AfterFrameBuild);
  // The document has no scene yet, so no frame can be built, but the checkpoint has to fire all
  // the same, or whoever waits for it would wait in vain.
  h.update(kDoc, std::move(txn));
  EXPECT_EQ(fired, std::vector<api::Checkpoint>{api::Checkpoint::AfterFrameBuild});
  EXPECT_EQ(h.take_result_tags(), std::vector<uint8_t>{5});
}

TEST(RenderBackendTest, ResultsForADeinitialisedRendererAreDroppedAndFramesGoOn) {
  log::CaptureSink sink(log::Level::Info);
  BackendHarness h;
  h.add_document(kDoc);
  { auto renderer_end = std::move(h.results); }
  std::vector<api::Checkpoint> fired;
  // The receiving end was destroyed above, so neither update can deliver its results. It takes two
  // rounds to show that notifications keep firing and that the log line appears once, not once per
  // failed send.
  for (int i = 0; i < 2; ++i) {
    api::TransactionMsg txn = render_request();
    txn.notifications.emplace_back(std::make_unique<CheckpointLog>(fired),
                                   api::Checkpoint::AfterFrameBuild);
    h.update(kDoc, std::move(txn));
  }
  EXPECT_EQ(fired, std::vector<api::Checkpoint>(2, api::Checkpoint::AfterFrameBuild));
  const auto lines = sink.messages("vexil::render_backend");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "the renderer is gone; its results are dropped from now on"),
            1);
}

TEST(RenderBackendTest, ATransactionForADeletedDocumentIsDroppedButItsImageIsStillAdded) {
  log::CaptureSink sink(log::Level::Warn);
  BackendHarness h;
  h.add_document(kDoc);
  h.handle(api::ApiMsg{api::ApiMsg::DeleteDocument{kDoc}});
  // The backend forgets the document right away and tells the scene builder through the
  // low-priority queue.
  std::vector<SceneRequest> low = h.take_low_priority_requests();
  ASSERT_EQ(low.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SceneRequest::DeleteDocument>(low[0].value));

  const api::ImageKey key{api::IdNamespace{1}, 5};
  // The transaction lacks nothing but a living document: it has a payload, an image, scene
  // operations and a notification, so the checks below can tell which of these outlive the drop.
  h.send_payload(api::Epoch{1}, kPipelineA, {1, 2, 3});
  api::TransactionMsg txn = render_request();
  txn.resource_updates.push_back(api::ResourceUpdate{api::ResourceUpdate::AddImage{
      key, api::ImageDescriptor::new_(1, 1, api::ImageFormat::RGBA8, 0),
      api::ImageContent::new_raw(ByteBuf::copy_of(std::vector<uint8_t>{1, 2, 3, 4})),
      std::nullopt}});
  txn.scene_ops.push_back(set_display_list(kPipelineA, api::Epoch{1}));
  txn.scene_ops.push_back(api::SceneMsg{api::SceneMsg::SetRootPipeline{kPipelineA}});
  std::vector<api::Checkpoint> fired;
  txn.notifications.emplace_back(std::make_unique<CheckpointLog>(fired),
                                 api::Checkpoint::AfterFrameBuild);
  txn.use_scene_builder_thread = true;
  h.update(kDoc, std::move(txn));

  // Images live in the backend's resource cache and not in a document, so the update is applied.
  // The notification is resolved too, with Dropped, so that its owner is not left waiting.
  EXPECT_NE(h.backend().resource_cache->get_image_template(key), nullptr);
  EXPECT_EQ(fired, std::vector<api::Checkpoint>{api::Checkpoint::Dropped});
  EXPECT_TRUE(h.take_scene_requests().empty());
  EXPECT_TRUE(h.take_low_priority_requests().empty());
  EXPECT_TRUE(h.take_results().empty());
  // Its payload was taken, so it cannot be paired with a later list.
  EXPECT_TRUE(h.backend().early_payloads.empty());
  EXPECT_TRUE(
      sink.contains("vexil::render_backend",
                    fmt::format("dropping a transaction for document {}, which does not exist",
                                debug_string(kDoc))));
}

TEST(RenderBackendTest, ASceneBuildForADeletedDocumentStillAppliesItsResourceUpdates) {
  BackendHarness h;
  // A document exists, but not kDoc, the one the output was built for.
  h.add_document(kOtherDoc);
  const api::ImageKey key{api::IdNamespace{1}, 9};
  SceneBuildOutput output = BackendHarness::output_with_scene(kDoc, true);
  output.resource_updates.push_back(api::ResourceUpdate{api::ResourceUpdate::AddImage{
      key, api::ImageDescriptor::new_(1, 1, api::ImageFormat::RGBA8, 0),
      api::ImageContent::new_raw(ByteBuf::copy_of(std::vector<uint8_t>{1, 2, 3, 4})),
      std::nullopt}});
  auto [swap_sender, swap_receiver] = api::channel<SwapReply>();
  std::vector<SceneBuildOutput> outputs;
  outputs.push_back(std::move(output));
  h.send_scene_result(batch(std::move(outputs), std::move(swap_sender)));
  h.drain();

  EXPECT_NE(h.backend().resource_cache->get_image_template(key), nullptr);
  // drain has finished, so the answer is already in the channel. The scene builder has to be told
  // even when nothing was swapped.
  auto answer = swap_receiver.recv();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<SwapReply::NotSwapped>(answer.value().value));
  // Fails instead of blocking, because the sender is gone once the batch has been dealt with.
  EXPECT_FALSE(swap_receiver.recv());  // one answer per batch
  EXPECT_TRUE(h.take_results().empty());
  EXPECT_TRUE(h.frames->stamps.empty());
}

TEST(RenderBackendTest, ABatchOfSwappedScenesIsAnsweredOnceAndWaitsForTheResume) {
  BackendHarness h;
  h.add_document(kDoc);
  h.add_document(kOtherDoc);
  auto [swap_sender, swap_receiver] = api::channel<SwapReply>();
  std::vector<SceneBuildOutput> outputs;
  outputs.push_back(BackendHarness::output_with_scene(kDoc, false));
  outputs.push_back(BackendHarness::output_with_scene(kOtherDoc, false));
  h.send_scene_result(batch(std::move(outputs), std::move(swap_sender)));

  // Plays the scene builder's side: takes every answer, resuming the backend after each.
  int swapped = 0;
  int answers = 0;
  // A second thread is needed because the backend, having answered Swapped, waits inside drain for
  // the resume; answering after drain on this thread would deadlock. The loop ends when the
  // backend lets go of the sender and recv fails.
  std::thread scene_builder([&] {
    while (auto answer = swap_receiver.recv()) {
      answers += 1;
      if (auto* s = std::get_if<SwapReply::Swapped>(&answer.value().value)) {
        swapped += 1;
        (void)s->resume.send(api::EmptyReply{});
      }
    }
  });
  h.drain();
  // The counters are plain ints written by the other thread, so they may be read only after this
  // join.
  scene_builder.join();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(h.frames->retained_scenes, 2);
  // No frame was requested for either document, so the new scene is still waiting for its first
  // build.
  EXPECT_TRUE(h.backend().documents.at(kOtherDoc).new_scene_pending);
}

TEST(RenderBackendTest, ZoomFactorsAndPixelRatiosMustBeFiniteAndPositive) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    api::SceneMsg scene_msg;
    std::optional<api::FrameMsg> frame_msg;
    float page_zoom, pinch_zoom, ratio;
    bool warned;
  };
  auto page = [](float f) { return api::SceneMsg{api::SceneMsg::SetPageZoom{{f}}}; };
  auto view = [](float r) {
    return api::SceneMsg{api::SceneMsg::SetDocumentView{{{0, 0}, {400, 300}}, r}};
  };
  auto pinch = [](float f) { return api::FrameMsg{api::FrameMsg::SetPinchZoom{{f}}}; };
  // A refused value must leave the default of 1 in place and log one warning. The ratio cases use
  // a valid rectangle and the pinch cases a valid page zoom of 1, so that a case has a single
  // value that can be refused.
  Case cases[] = {
      {"page zoom 2", page(2.0f), std::nullopt, 2.0f, 1.0f, 1.0f, false},
      {"page zoom 0", page(0.0f), std::nullopt, 1.0f, 1.0f, 1.0f, true},
      {"page zoom NaN", page(nan), std::nullopt, 1.0f, 1.0f, 1.0f, true},
      {"pixel ratio 3", view(3.0f), std::nullopt, 1.0f, 1.0f, 3.0f, false},
      {"pixel ratio infinite", view(inf), std::nullopt, 1.0f, 1.0f, 1.0f, true},
      {"pixel ratio negative", view(-2.0f), std::nullopt, 1.0f, 1.0f, 1.0f, true},
      {"pinch zoom 1.5", page(1.0f), pinch(1.5f), 1.0f, 1.5f, 1.0f, false},
      {"pinch zoom negative", page(1.0f), pinch(-1.5f), 1.0f, 1.0f, 1.0f, true},
      {"pinch zoom NaN", page(1.0f), pinch(nan), 1.0f, 1.0f, 1.0f, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink(log::Level::Warn);
    BackendHarness h;
    h.add_document(kDoc);
    api::TransactionMsg txn;
    txn.scene_ops.push_back(std::move(c.scene_msg));
    if (c.frame_msg) txn.frame_ops.push_back(std::move(*c.frame_msg));
    h.update(kDoc, std::move(txn));
    // The view can be read straight after the update; no scene result has to come back first.
    const DocumentView& v = h.backend().documents.at(kDoc).view;
    EXPECT_EQ(v.page_zoom_factor, c.page_zoom);
    EXPECT_EQ(v.pinch_zoom_factor, c.pinch_zoom);
    EXPECT_EQ(v.device_pixel_ratio, c.ratio);
    EXPECT_EQ(sink.messages("vexil::render_backend").size(), c.warned ? 1u : 0u);
  }
}

TEST(RenderBackendTest, AViewWhoseCornersLieBeyondTwoToThe24PixelsIsIgnored) {
  constexpr int32_t kEdge = 1 << 24;
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    geom::DeviceIntRect rect;
    bool taken;
  };
  // kEdge is 16,777,216. A rectangle that starts at kEdge - 100 and is 100 wide ends exactly on
  // the edge and is accepted, while 101 wide ends one pixel past it. In the last case the far
  // corner, kMax - 10 + 100, does not fit into 32 bits, so a check that adds in int32_t would
  // overflow before it could compare.
  const Case cases[] = {
      {"ordinary", {{10, 20}, {400, 300}}, true},
      {"reaching the edge", {{kEdge - 100, -kEdge}, {100, 10}}, true},
      {"one pixel past the edge", {{kEdge - 100, 0}, {101, 10}}, false},
      {"origin at the i32 minimum", {{0, kMin}, {64, 64}}, false},
      {"far corner past the i32 maximum", {{kMax - 10, 0}, {100, 10}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink(log::Level::Warn);
    BackendHarness h;
    h.add_document(kDoc);
    // Kept for the refused cases, where the document must still have the rectangle it was added
    // with.
    const geom::DeviceIntRect before = h.backend().documents.at(kDoc).view.device_rect;
    api::TransactionMsg txn;
    txn.scene_ops.push_back(api::SceneMsg{api::SceneMsg::SetDocumentView{c.rect, 2.0f}});
    h.update(kDoc, std::move(txn));
    const DocumentView& v = h.backend().documents.at(kDoc).view;
    EXPECT_EQ(v.device_rect, c.taken ? c.rect : before);
    EXPECT_EQ(v.device_pixel_ratio, 2.0f);  // the ratio is judged on its own
    EXPECT_EQ(sink.messages("vexil::render_backend").size(), c.taken ? 0u : 1u);
  }
}

TEST(RenderBackendTest, AClearedNamespaceTakesItsDocumentsAway) {
  BackendHarness h;
  h.add_document(kDoc);
  h.add_document(kOtherDoc);
  h.handle(api::ApiMsg{api::ApiMsg::ClearNamespace{kDoc.namespace_id}});
  // Clearing takes two steps: the backend first passes the request on and keeps its documents, and
  // they go when NamespaceCleared comes back.
  std::vector<SceneRequest> low = h.take_low_priority_requests();
  ASSERT_EQ(low.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SceneRequest::ClearNamespace>(low[0].value));
  EXPECT_EQ(h.backend().documents.size(), 2u);  // until the scene builder has cleared its side

  h.send_scene_result(SceneResult{SceneResult::NamespaceCleared{kDoc.namespace_id}});
  h.drain();
  EXPECT_FALSE(h.backend().documents.contains(kDoc));
  // kOtherDoc belongs to namespace 2 and has to stay.
  EXPECT_TRUE(h.backend().documents.contains(kOtherDoc));
}

// ---- Frame operations on a built scene ----

// A document whose scene the scene builder built from a real list: a scroll frame (external id
// 7) of 100 × 100 over content 300 high, holding tag 1 at y 0–50 and tag 2 at y 150–200; and a
// reference frame at x 200 whose transform is the binding kTransform, holding tag 3 at 0–20.
class BackendFrameOpsTest : public ::testing::Test {
 protected:
  static constexpr api::PropertyBindingId kTransform{api::IdNamespace{1}, 9};
  static constexpr api::ExternalScrollId kScrollId{7, kPipelineA};

  // Takes the spatial node and the clip from the space, so the rectangle is read in that space's
  // coordinates and cut by that space's clip.
  static api::CommonItemProperties on(const api::SpaceAndClip& space, geom::LayoutRect rect,
                                      uint64_t tag) {
    api::CommonItemProperties c;
    c.clip_rect = rect;
    c.spatial_id = space.spatial_id;
    c.clip_id = space.clip_id;
    c.hit_test_tag = api::HitTestTag{tag, 0};
    return c;
  }

  // Builds the scene on this thread and swaps it into the document.
  void swap_in_scene() {
    api::DisplayListBuilder builder(kPipelineA, {800, 600});
    const api::SpaceAndClip root{api::SpatialId::root_scroll_node(kPipelineA),
                                 api::ClipId::root(kPipelineA)};
    // Content 300 high in a frame 100 high leaves 300 - 100 = 200 to scroll, which is the limit
    // the clamping check runs into.
    const api::SpaceAndClip scroll =
        builder.define_scroll_frame(root, kScrollId, {{0, 0}, {100, 300}}, {{0, 0}, {100, 100}},
                                    api::ScrollSensitivity::ScriptAndInputEvents, {0, 0});
    builder.push_rect(on(scroll, {{0, 0}, {100, 50}}, 1), api::ColorF{1, 0, 0, 1});
    builder.push_rect(on(scroll, {{0, 150}, {100, 50}}, 2), api::ColorF{0, 1, 0, 1});
    // The identity is the value used until a property for kTransform arrives, so at first the
    // frame sits at its origin, x 200.
    const api::SpatialId moved =
        builder.push_reference_frame({200, 0}, root.spatial_id, api::TransformStyle::Flat,
                                     api::PropertyBinding<api::LayoutTransform>::binding(
                                         kTransform, api::LayoutTransform::identity()),
                                     api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}});
    // Combines the moved space with the root clip, so the scroll frame does not cut this item.
    builder.push_rect(on({moved, root.clip_id}, {{0, 0}, {20, 20}}, 3), api::ColorF{0, 0, 1, 1});
    builder.pop_reference_frame();

    scene_builder_thread::Transaction txn;
    txn.document_id = kDoc;
    txn.display_list_changes.push_back(DisplayListChange{kPipelineA,
                                                         api::Epoch{1},
                                                         std::nullopt,
                                                         {800, 600},
                                                         {800, 600},
                                                         std::move(builder).finalize().list});
    txn.set_root_pipeline = kPipelineA;
    // The presence of build_params is the request for a scene build; the view set next matches the
    // size of the display list.
    txn.build_params.emplace();
    txn.build_params->view.device_rect = {{0, 0}, {800, 600}};
    txn.build_params->view.device_pixel_ratio = 1.0f;
    // No frame with the swap: the stub frame builder leaves the spatial tree as it was built,
    // and the hit tester then updates it itself.
    h.send_scene_result(batch_of(scene_builder.process_transaction(txn)));
    h.drain();
  }

  // Sends one operation per transaction, so operations take effect in the order of the calls. By
  // default no frame is requested; the test that counts builds passes true.
  void apply(api::FrameMsg op, bool generate_frame = false) {
    api::TransactionMsg txn;
    txn.frame_ops.push_back(std::move(op));
    txn.generate_frame = generate_frame;
    h.update(kDoc, std::move(txn));
  }

  // The tags under `point`, topmost first.
  std::vector<uint64_t> tags_at(geom::WorldPoint point) {
    // The reply is sent while apply runs, so recv does not have to wait. A failed reply is
    // reported and then read as no tags, which lets the test go on to its own checks.
    auto [sender, receiver] = api::reply_channel<api::HitTestResult>();
    apply(api::FrameMsg{
        api::FrameMsg::HitTest{std::nullopt, point, api::kHitTestFindAll, std::move(sender)}});
    auto result = receiver.recv();
    EXPECT_TRUE(result.is_ok());
    std::vector<uint64_t> tags;
    if (result.is_ok()) {
      for (const api::HitTestResultItem& item : result.value().items) tags.push_back(item.tag.tag);
    }
    return tags;
  }

  std::vector<api::ScrollNodeState> scroll_states() {
    auto [sender, receiver] = api::reply_channel<std::vector<api::ScrollNodeState>>();
    apply(api::FrameMsg{api::FrameMsg::GetScrollNodeState{std::move(sender)}});
    auto states = receiver.recv();
    EXPECT_TRUE(states.is_ok());
    return states.is_ok() ? states.value() : std::vector<api::ScrollNodeState>{};
  }
  // Gives nullopt when the scene has no such scroll frame, which is different from a frame at
  // offset zero.
  std::optional<geom::LayoutVector> offset_of_scroll_frame() {
    for (const api::ScrollNodeState& state : scroll_states()) {
      if (state.id == kScrollId) return state.scroll_offset;
    }
    return std::nullopt;
  }

  // Runs without a thread of its own: swap_in_scene calls process_transaction directly.
  SceneBuilderThread scene_builder;
  BackendHarness h;
};

TEST_F(BackendFrameOpsTest, HitTestsFindTheTaggedItemsOfTheBuiltSceneTopmostFirst) {
  h.add_document(kDoc);
  swap_in_scene();
  EXPECT_EQ(tags_at({10, 10}), std::vector<uint64_t>{1});
  // Tag 2 lies below the scroll frame's clip; tag 3 is where its reference frame put it.
  EXPECT_TRUE(tags_at({10, 160}).empty());
  // x 210 is 10 into the reference frame at 200 and so inside its item, which is 20 wide. x 150,
  // checked next, lies between the scroll frame, which ends at 100, and the reference frame, so
  // nothing is hit.
  EXPECT_EQ(tags_at({210, 10}), std::vector<uint64_t>{3});
  EXPECT_TRUE(tags_at({150, 10}).empty());
}

TEST_F(BackendFrameOpsTest, AScrollMovesTheFrameUnderTheCursorAndItsItems) {
  h.add_document(kDoc);
  swap_in_scene();
  EXPECT_EQ(offset_of_scroll_frame(), (geom::LayoutVector{0, 0}));
  apply(api::FrameMsg{api::FrameMsg::Scroll{{api::ScrollLocation::Delta{{0, -150}}}, {10, 10}}});
  EXPECT_EQ(offset_of_scroll_frame(), (geom::LayoutVector{0, -150}));
  // Scrolled by -150, tag 2 moves from y 150–200 to y 0–50 and now lies under the point, while tag
  // 1 has left the clip at the top.
  EXPECT_EQ(tags_at({10, 10}), std::vector<uint64_t>{2});
  // Beyond the content: clamped at its end.
  apply(api::FrameMsg{api::FrameMsg::Scroll{{api::ScrollLocation::Delta{{0, -500}}}, {10, 10}}});
  // -150 - 500 = -650 is cut to -200, the last offset at which the content still fills the frame.
  EXPECT_EQ(offset_of_scroll_frame(), (geom::LayoutVector{0, -200}));
}

TEST_F(BackendFrameOpsTest, AScrollByIdBeforeTheSceneWaitsForItsFrameAndAppliesThen) {
  h.add_document(kDoc);
  // The target is a positive position in the content, 150, and shows up below as an offset of
  // -150. The delta of a Scroll, by contrast, has the same sign as the offset.
  apply(api::FrameMsg{
      api::FrameMsg::ScrollNodeWithId{{0, 150}, kScrollId, api::ScrollClamping::ToContentBounds}});
  EXPECT_TRUE(scroll_states().empty());
  swap_in_scene();
  EXPECT_EQ(offset_of_scroll_frame(), (geom::LayoutVector{0, -150}));
  EXPECT_EQ(tags_at({10, 10}), std::vector<uint64_t>{2});
  // With the frame present it moves at once.
  apply(api::FrameMsg{
      api::FrameMsg::ScrollNodeWithId{{0, 0}, kScrollId, api::ScrollClamping::ToContentBounds}});
  EXPECT_EQ(tags_at({10, 10}), std::vector<uint64_t>{1});
}

TEST_F(BackendFrameOpsTest, DynamicPropertiesMoveTheBoundFrameAndAsyncZoomingMarksIt) {
  h.add_document(kDoc);
  swap_in_scene();
  api::DynamicProperties properties;
  properties.transforms.push_back({kTransform, api::LayoutTransform::translation(0, 50, 0)});
  apply(api::FrameMsg{api::FrameMsg::UpdateDynamicProperties{properties}});
  // Moved down by 50, the item covers y 50–70, so y 10 misses and y 60 hits.
  EXPECT_TRUE(tags_at({210, 10}).empty());
  EXPECT_EQ(tags_at({210, 60}), std::vector<uint64_t>{3});
  // Appended values join the pending ones; the latest value of a key wins.
  api::DynamicProperties more;
  more.transforms.push_back({kTransform, api::LayoutTransform::translation(0, 100, 0)});
  apply(api::FrameMsg{api::FrameMsg::AppendDynamicProperties{more}});
  // The new value replaces the old one: at 100 the item covers y 100–120. Had the two added up to
  // 150, y 110 would miss.
  EXPECT_EQ(tags_at({210, 110}), std::vector<uint64_t>{3});

  const ClipScrollTree& tree = h.backend().documents.at(kDoc).scene.clip_scroll_tree;
  // The iterator points into the document's live scene and is read again after later updates. That
  // holds as long as no new scene is swapped in after this point.
  const auto bound =
      std::find_if(tree.spatial_nodes.begin(), tree.spatial_nodes.end(), [](const SpatialNode& n) {
        const ReferenceFrameData* r = n.as_reference_frame();
        return r && r->source_transform.is_binding();
      });
  ASSERT_NE(bound, tree.spatial_nodes.end());
  EXPECT_FALSE(bound->is_async_zooming);
  // Asks for a frame now, so that the property changes made above are settled before the builds
  // are counted.
  apply(api::FrameMsg{api::FrameMsg::UpdateEpoch{kPipelineA, api::Epoch{1}}}, true);
  const size_t builds = h.frames->stamps.size();
  // Zooming changes the frame: the next request builds one; the same state again does not.
  apply(api::FrameMsg{api::FrameMsg::SetIsTransformAsyncZooming{true, kTransform}}, true);
  EXPECT_TRUE(bound->is_async_zooming);
  EXPECT_EQ(h.frames->stamps.size(), builds + 1);
  apply(api::FrameMsg{api::FrameMsg::SetIsTransformAsyncZooming{true, kTransform}}, true);
  EXPECT_EQ(h.frames->stamps.size(), builds + 1);
}

TEST(RenderBackendDeathTest, AStoppedResultBeforeAnyStopIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The harness has sent no Stop, so a Stopped result breaks the handshake, and the process must
  // die with exactly this message.
  EXPECT_DEATH(
      {
        BackendHarness h;
        h.send_scene_result(SceneResult{SceneResult::Stopped{}});
        h.drain();
      },
      vx_test::exact("We haven't sent a Stop yet, how did we get a Stopped back?"));
}

TEST(RenderBackendThreadTest, ShutDownStopsTheSceneBuildersFirstAndRepliesAfterStopped) {
  BackendHarness h;
  h.add_document(kDoc);
  std::thread backend([&] { h.backend().run(h.counters); });

  auto [reply_sender, reply_receiver] = api::reply_channel<api::EmptyReply>();
  ASSERT_TRUE(h.api_sender.send(api::ApiMsg{api::ApiMsg::ShutDown{std::move(reply_sender)}}));
  // ShutDown is not acknowledged straight away: Stop travels through the low-priority queue, and
  // neither the notifier nor the reply channel may hear anything until Stopped has come back.
  auto stop = h.low_priority_requests.recv();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<SceneRequest::Stop>(stop.value().value));
  EXPECT_TRUE(h.notifier->snapshot().empty());

  // A flush that completes while the backend waits for the stop is still answered.
  auto [flush_sender, flush_receiver] = api::reply_channel<api::EmptyReply>();
  h.send_scene_result(SceneResult{SceneResult::FlushComplete{std::move(flush_sender)}});
  EXPECT_TRUE(flush_receiver.recv());
  // Empty says that no answer has been sent so far. The flush reply received just before shows
  // that the backend was already running its wait when this is checked.
  EXPECT_EQ(reply_receiver.try_recv().error(), api::TryRecvError::Empty);

  h.send_scene_result(SceneResult{SceneResult::Stopped{}});
  EXPECT_TRUE(reply_receiver.recv());
  // The documents belong to the backend's thread while it runs, so the join has to come before
  // they are inspected.
  backend.join();
  EXPECT_EQ(h.notifier->snapshot(), std::vector<std::string>{"shut_down"});
  EXPECT_TRUE(h.backend().documents.empty());
}

TEST(RenderBackendThreadTest, AClosedApiChannelEndsTheLoopWithoutAReply) {
  BackendHarness h;
  std::thread backend([&] { h.backend().run(h.counters); });
  { api::MsgSender<api::ApiMsg> doomed = std::move(h.api_sender); }
  // The sender was destroyed above, and the backend takes a closed channel as a shutdown: the same
  // exchange of Stop and Stopped follows, only with no reply to send.
  auto stop = h.low_priority_requests.recv();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<SceneRequest::Stop>(stop.value().value));
  h.send_scene_result(SceneResult{SceneResult::Stopped{}});
  backend.join();
  EXPECT_EQ(h.notifier->snapshot(), std::vector<std::string>{"shut_down"});
}

// The callbacks run on the backend's thread, hence the mutex. The start entry records the thread's
// actual name next to the one passed in, which shows that the name was set before the listener was
// called.
class ListenerLog final : public ThreadListener {
 public:
  void on_thread_start(std::string_view name) override {
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("start {} as {}", name, current_thread_name().value_or("?")));
  }
  void on_thread_stop(std::string_view name) override {
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("stop {}", name));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST(RenderBackendThreadTest, TheThreadBodyRunsTheBackendUnderItsNameAndTellsTheListener) {
  // Static, so the pool lives until the process ends and outlasts the rasterizer that uses it.
  static std::shared_ptr<WorkerPool> pool =
      std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  auto api = api::msg_channel<api::ApiMsg>();
  auto payload = api::payload_channel();
  auto result = api::channel<BackendResultMsg>();
  auto scene = api::channel<SceneRequest>();
  auto low = api::channel<SceneRequest>();
  auto scene_result = api::channel<SceneResult>();
  auto listener = std::make_shared<ListenerLog>();
  auto notifier = std::make_shared<test::NotifierLog>();

  // Hands over the backend's ends of six channels. The test keeps the opposite ends and so stands
  // in for the API side, both scene builders and the renderer.
  RenderBackendThreadParams params(RenderBackendChannels{
      std::move(api.receiver),
      api::MsgReceiver<api::Payload>::to_mpsc_receiver(std::move(payload.receiver)),
      std::move(result.sender), std::move(scene.sender), std::move(low.sender),
      std::move(scene_result.receiver)});
  params.thread_name = render_backend_thread_name(3);
  params.thread_listener = listener;
  params.max_texture_size = 4096;
  params.max_texture_layers = 16;
  params.initial_size = {640, 480};
  params.color_formats = {api::ImageFormat::RGBA8, api::ImageFormat::RGBA8};
  params.glyph_rasterizer = std::move(GlyphRasterizer::new_(pool)).value();
  params.glyph_cache_bytes = 1 << 20;
  params.notifier = std::make_unique<test::RecordingNotifier>(notifier);
  params.frame_builder_config.global_enable_picture_caching = true;
  params.frame_builder =
      std::make_unique<test::StubFrameBuilder>(std::make_shared<test::StubFrameLog>());
  std::thread thread = spawn_render_backend_thread(std::move(params));

  // A namespace round trip shows the loop is running.
  auto [ns_sender, ns_receiver] = api::reply_channel<api::IdNamespace>();
  ASSERT_TRUE(api.sender.send(api::ApiMsg{api::ApiMsg::CloneApi{std::move(ns_sender)}}));
  ASSERT_TRUE(ns_receiver.recv());
  ASSERT_TRUE(api.sender.send(api::ApiMsg{api::ApiMsg::ShutDown{}}));
  auto stop = low.receiver.recv();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<SceneRequest::Stop>(stop.value().value));
  ASSERT_TRUE(scene_result.sender.send(SceneResult{SceneResult::Stopped{}}));
  thread.join();

  // Read without the lock, which is fine after the join because the thread that made the calls has
  // ended.
  EXPECT_EQ(listener->calls,
            (std::vector<std::string>{"start VXRenderBackend#3 as VXRenderBackend#3",
                                      "stop VXRenderBackend#3"}));
  EXPECT_EQ(notifier->snapshot(), std::vector<std::string>{"shut_down"});
}

}  // namespace
}  // namespace vexil
