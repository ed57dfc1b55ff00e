/*
 * Exercises the scene builder at three levels. The first tests call process_transaction directly
 * on a thread object and inspect the returned output together with the documents it keeps between
 * calls. The loop tests queue requests first, then call run() on the test thread, which returns at
 * Stop, so results, wake-ups and observer calls can be checked without a race. The last tests use
 * real threads: the backend end answers swaps, and the low-priority thread rasterises blobs before
 * forwarding its requests to the scene builder. Small helpers build the same one-rectangle display
 * list throughout, which is why expected counts are mostly 1.
 */
#include "vexil/src/scene_builder_thread.h"

#include "base/clock.h"
#include "base/thread.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/fake_backend/scene_backend_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::LayoutSize;
using scene_builder_thread::Transaction;

// Namespace 1, id 2. The observer log prints just the id, so this document shows up there as "2".
constexpr api::DocumentId kDoc{api::IdNamespace{1}, 2};
constexpr api::PipelineId kRoot{1, 0};

// finish() is called on an rvalue, so the writer is used up by it and a fresh one is made for each
// list.
api::BuiltDisplayList one_rect_list() {
  test::DisplayListWriter w(kRoot);
  w.push_rect(test::common_props({{0, 0}, {10, 10}}, kRoot), api::ColorF{1, 0, 0, 1});
  return std::move(w).finish();
}

// The last two sizes are the viewport and the content. With the defaults, 800x600 and 800x1000,
// the content overhangs by 1000 - 600 = 400 vertically and by nothing horizontally, which is the
// scrollable size the first test expects.
DisplayListChange change(api::Epoch epoch = api::Epoch{1},
                         std::optional<api::ColorF> background = std::nullopt,
                         LayoutSize viewport = {800, 600}) {
  return {kRoot, epoch, background, viewport, {800, 1000}, one_rect_list()};
}

SceneBuildParams params(float device_pixel_ratio = 1.0f) {
  SceneBuildParams p;
  // The origin is deliberately not zero: an output rectangle starting at (0, 0) then shows that
  // the view's size is used and its position is not.
  p.view.device_rect = {{10, 20}, {400, 300}};
  p.view.device_pixel_ratio = device_pixel_ratio;
  return p;
}

// Sets the root pipeline's list and the root; with `build`, asks for a scene.
Transaction set_root_txn(bool build, DisplayListChange c = change()) {
  Transaction txn;
  txn.document_id = kDoc;
  txn.display_list_changes.push_back(std::move(c));
  txn.set_root_pipeline = kRoot;
  // Without `build` the field stays empty, so a caller can leave it so or fill in parameters of
  // its own, as the snapping test does with another pixel ratio.
  if (build) txn.build_params = params();
  return txn;
}

// Carries neither a list nor a root, so a scene built from it must come from what an earlier
// transaction left in the document.
Transaction params_only_txn() {
  Transaction txn;
  txn.document_id = kDoc;
  txn.build_params = params();
  return txn;
}

// Joins the instances of all clusters of the root picture, in order. They are copied, so the
// result stays usable apart from the scene. A nested picture would count as one instance; its own
// contents are not visited.
std::vector<PrimitiveInstance> root_instances(const BuiltScene& scene) {
  std::vector<PrimitiveInstance> out;
  for (const PrimitiveCluster& c : scene.prim_store.picture(scene.root_pic).prim_list.clusters)
    out.insert(out.end(), c.prim_instances.begin(), c.prim_instances.end());
  return out;
}

size_t insert_count(const InternUpdateList<PrimitiveKey>& list) {
  size_t n = 0;
  // The comparison adds 1 for an insertion and 0 for other kinds of update, so removals in the
  // list don't disturb the count.
  for (const InternUpdate& u : list.updates) n += u.kind == InternUpdateKind::Insert;
  return n;
}

// The thread object has no channels and its loop is never started. Its documents last for the
// length of one test, since the fixture is made anew for each; a test that loops over cases must
// clear them itself to keep the cases apart.
class ProcessTransactionTest : public ::testing::Test {
 protected:
  SceneBuilderThread thread;
};

TEST_F(ProcessTransactionTest, BuildSetsUpTheRootFramesAndStackingContextAndEndsEveryInterner) {
  // The clock is never advanced, so the start and end times of the build must both read 1000.
  ManualClock clock(1000);
  ScopedClock scoped(clock);
  Transaction txn = set_root_txn(true);
  // Marks the root pipeline as one whose output is wanted; the check on the root picture's
  // output_pipeline below depends on it.
  txn.build_params->output_pipelines.insert(kRoot);
  txn.render_frame = true;
  SceneBuildOutput out = thread.process_transaction(txn);

  ASSERT_TRUE(out.built_scene);
  const BuiltScene& scene = *out.built_scene;
  // The display list pushes no frames of its own, so just the two nodes made for the root pipeline
  // exist: its reference frame and its scroll frame.
  ASSERT_EQ(scene.clip_scroll_tree.spatial_nodes.size(), 2u);
  EXPECT_TRUE(scene.clip_scroll_tree.node(kRootSpatialNodeIndex).as_reference_frame());
  const ScrollFrameData* scroll =
      scene.clip_scroll_tree.node(kRootScrollNodeIndex).as_scroll_frame();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->frame_kind, ScrollFrameKind::PipelineRoot);
  EXPECT_EQ(scroll->external_id, (api::ExternalScrollId{0, kRoot}));
  // Content minus viewport on each axis: 800 - 800 = 0 and 1000 - 600 = 400.
  EXPECT_EQ(scroll->scrollable_size, (LayoutSize{0, 400}));

  // The rectangle sits in the root picture, which is the root pipeline's output.
  const PicturePrimitive& root = scene.prim_store.picture(scene.root_pic);
  EXPECT_EQ(root.output_pipeline, kRoot);
  EXPECT_EQ(root.spatial_node_index, kRootSpatialNodeIndex);
  ASSERT_EQ(root_instances(scene).size(), 1u);
  EXPECT_EQ(root_instances(scene)[0].kind.tag(), PrimitiveKind::Tag::Rectangle);

  // The view's device rectangle was (10, 20) with size 400x300; the size is kept and the origin
  // becomes zero.
  EXPECT_EQ(scene.output_rect, (geom::DeviceIntRect{{0, 0}, {400, 300}}));
  EXPECT_EQ(scene.pipeline_epochs.at(kRoot), api::Epoch{1});
  EXPECT_TRUE(scene.has_root_pipeline);
  EXPECT_EQ(scene.picture_cache_slice_count, 1u);

  ASSERT_TRUE(out.interner_updates);
  // The rectangle is the one key in the primitive interner. The root picture goes to the picture
  // interner, so it is counted separately on the next line.
  EXPECT_EQ(insert_count(out.interner_updates->prim), 1u);
  EXPECT_EQ(out.interner_updates->picture.updates.size(), 1u);
  // Every interner ended the build, those that saw no key included.
  EXPECT_EQ(thread.documents.at(kDoc).interners.backdrop.current_epoch(), 2u);
  EXPECT_EQ(thread.documents.at(kDoc).capacity_hints.prim_store.picture_count, 1u);
  // A build takes the parameters out of the transaction. They remain when nothing is built, as the
  // root removal test checks.
  EXPECT_FALSE(txn.build_params);

  EXPECT_EQ(out.document_id, kDoc);
  EXPECT_TRUE(out.render_frame);
  EXPECT_EQ(out.scene_build_start_time, 1000u);
  EXPECT_EQ(out.scene_build_end_time, 1000u);
}

// NaN is the telling case: `alpha > 0` is false for it, so the colour is dropped, whereas a
// condition written as "drop if alpha <= 0" would keep it.
TEST_F(ProcessTransactionTest, BackgroundColourIsKeptOnlyWithAlphaAboveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float alpha;
    bool kept;
  } cases[] = {{0.0f, false}, {0.5f, true}, {nan, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    // Drops the scene state left by the previous case, so that a background set there can't be
    // mistaken for this one's.
    thread.documents.clear();
    Transaction txn = set_root_txn(true, change(api::Epoch{1}, api::ColorF{1, 1, 1, c.alpha}));
    SceneBuildOutput out = thread.process_transaction(txn);
    ASSERT_TRUE(out.built_scene);
    EXPECT_EQ(out.built_scene->background_color.has_value(), c.kept);
  }
}

TEST_F(ProcessTransactionTest, RootViewportSnapsToDevicePixels) {
  const struct {
    float width;
    float snapped;
  } cases[] = {{100.3f, 100.5f}, {100.2f, 100.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    thread.documents.clear();
    Transaction txn = set_root_txn(false, change(api::Epoch{1}, std::nullopt, {c.width, 50}));
    // Replaces the ratio of 1 that the helper would have set. At that ratio both widths would
    // round to 100 and the cases would not differ.
    txn.build_params = params(2.0f);
    SceneBuildOutput out = thread.process_transaction(txn);
    ASSERT_TRUE(out.built_scene);
    const ScrollFrameData* scroll =
        out.built_scene->clip_scroll_tree.node(kRootScrollNodeIndex).as_scroll_frame();
    ASSERT_TRUE(scroll);
    EXPECT_FLOAT_EQ(scroll->viewport_rect.size.width, c.snapped);
  }
}

TEST_F(ProcessTransactionTest, ListWithoutBuildParametersIsKeptAndBuiltByALaterTransaction) {
  Transaction first = set_root_txn(false);
  SceneBuildOutput out = thread.process_transaction(first);
  EXPECT_FALSE(out.built_scene);
  EXPECT_FALSE(out.interner_updates);
  // Interners start at epoch 1 and a build moves them to 2, so this shows that storing a list
  // leaves them untouched.
  EXPECT_EQ(thread.documents.at(kDoc).interners.prim.current_epoch(), 1u);

  Transaction second = params_only_txn();
  out = thread.process_transaction(second);
  ASSERT_TRUE(out.built_scene);
  EXPECT_EQ(root_instances(*out.built_scene).size(), 1u);
}

TEST_F(ProcessTransactionTest, RemovingTheRootUnsetsItAndBuildsNothing) {
  Transaction setup = set_root_txn(true);
  // The output isn't needed; the call gives the document a root pipeline and an epoch for the
  // second transaction to take away.
  thread.process_transaction(setup);

  // A removal wins over a display list set for the same pipeline in the same transaction.
  Transaction txn = set_root_txn(true);
  txn.removed_pipelines.push_back({kRoot, kDoc});
  SceneBuildOutput out = thread.process_transaction(txn);
  EXPECT_FALSE(out.built_scene);
  EXPECT_FALSE(out.interner_updates);
  // The removal is still reported to the receiver of the output, even though there is no scene to
  // go with it.
  ASSERT_EQ(out.removed_pipelines.size(), 1u);
  EXPECT_EQ(out.removed_pipelines[0].first, kRoot);
  const Scene& scene = thread.documents.at(kDoc).scene;
  EXPECT_FALSE(scene.root_pipeline);
  EXPECT_FALSE(scene.pipeline_epochs.contains(kRoot));
  // The parameters stay with the transaction when nothing was built.
  EXPECT_TRUE(txn.build_params);
}

// Both transactions address the same document, whose interners survive between builds. The second
// build therefore finds its keys already present, sends no insertions and hands out the same uids.
TEST_F(ProcessTransactionTest, SecondIdenticalTransactionInsertsNothingAndKeepsTheUids) {
  Transaction first = set_root_txn(true);
  SceneBuildOutput a = thread.process_transaction(first);
  Transaction second = set_root_txn(true);
  SceneBuildOutput b = thread.process_transaction(second);
  ASSERT_TRUE(a.built_scene && b.built_scene);
  // The updates must be present but empty. Their absence would mean that no build took place, as
  // in the tests above.
  ASSERT_TRUE(b.interner_updates);
// Expanded once per intern kind by the list macro, so a newly added kind is covered without
// touching this test. Kind is unused, but the list macro passes it.
#define VX_EXPECT_NO_UPDATES(name, Kind) EXPECT_TRUE(b.interner_updates->name.updates.empty());
  VX_FOR_EACH_INTERN_KIND(VX_EXPECT_NO_UPDATES)
#undef VX_EXPECT_NO_UPDATES
  const std::vector<PrimitiveInstance> pa = root_instances(*a.built_scene);
  const std::vector<PrimitiveInstance> pb = root_instances(*b.built_scene);
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  const auto* ra = pa[0].kind.get<PrimitiveKind::Rectangle>();
  const auto* rb = pb[0].kind.get<PrimitiveKind::Rectangle>();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->data_handle.uid, rb->data_handle.uid);
}

// Within one transaction the display lists are applied in order and the epoch updates after them.
// The epoch thus goes from 1 to 2, and on to 7 when the update is present.
TEST_F(ProcessTransactionTest, EpochIsTheLastListsUnlessAnEpochUpdateFollows) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update);
    thread.documents.clear();
    Transaction txn = set_root_txn(true, change(api::Epoch{1}));
    txn.display_list_changes.push_back(change(api::Epoch{2}, api::ColorF{0, 0, 1, 1}));
    if (update) txn.epoch_updates.push_back({kRoot, api::Epoch{7}});
    SceneBuildOutput out = thread.process_transaction(txn);
    ASSERT_TRUE(out.built_scene);
    EXPECT_EQ(out.built_scene->pipeline_epochs.at(kRoot), api::Epoch{update ? 7u : 2u});
    // The second list replaced the first.
    EXPECT_EQ(out.built_scene->background_color, (api::ColorF{0, 0, 1, 1}));
  }
}

class RecordingHandler : public api::CheckpointHandler {
 public:
  // Holds a reference, so the vector must outlive the handler. In the test it is declared before
  // the transaction and the output that own the handlers, and is therefore destroyed after them.
  explicit RecordingHandler(std::vector<api::Checkpoint>& fired) : fired_(fired) {}
  void on_checkpoint(api::Checkpoint when) override { fired_.push_back(when); }

 private:
  std::vector<api::Checkpoint>& fired_;
};

// The AfterRender request is pushed first, so the handler must be picked by its checkpoint and not
// by its position. The one that fires leaves the list; the other travels on in the output, still
// armed.
TEST_F(ProcessTransactionTest, SceneBuildNotificationsFireHereWhetherOrNotASceneIsBuilt) {
  for (const bool build : {false, true}) {
    SCOPED_TRACE(build);
    std::vector<api::Checkpoint> fired;
    Transaction txn = set_root_txn(build);
    txn.notifications.emplace_back(std::make_unique<RecordingHandler>(fired),
                                   api::Checkpoint::AfterRender);
    txn.notifications.emplace_back(std::make_unique<RecordingHandler>(fired),
                                   api::Checkpoint::AfterSceneBuild);
    SceneBuildOutput out = thread.process_transaction(txn);
    EXPECT_EQ(fired, std::vector{api::Checkpoint::AfterSceneBuild});
    ASSERT_EQ(out.notifications.size(), 1u);
    EXPECT_EQ(out.notifications[0].when(), api::Checkpoint::AfterRender);
    EXPECT_TRUE(out.notifications[0].is_armed());
    // Lets go of the armed notification while the vector its handler writes to is still alive.
    out.notifications.clear();
  }
}

// Answers each request with a result that has no image data, in request order. That is enough to
// follow which requests were rasterised and where their results end up.
class FakeRasterizer : public api::BlobRasterizer {
 public:
  std::vector<api::RasterizedBlob> rasterize(std::span<const api::BlobImageParams> requests,
                                             bool low_priority) override {
    low_priority_seen = low_priority;
    std::vector<api::RasterizedBlob> out;
    for (const api::BlobImageParams& p : requests) out.push_back({p.request, std::nullopt});
    return out;
  }
  // Starts as true, so reading false afterwards proves both that rasterize was called and that it
  // was given normal priority.
  bool low_priority_seen = true;
};

// With no rasterizer the request yields nothing and just the result already gathered comes out.
// With one, the new result follows the gathered one: key 1, then key 2.
TEST_F(ProcessTransactionTest, BlobResultsAreAppendedToThoseGatheredAndTheRasterizerHandedBack) {
  const api::BlobImageRequest gathered{api::BlobImageKey{api::ImageKey{{1}, 1}}, std::nullopt};
  const api::BlobImageRequest requested{api::BlobImageKey{api::ImageKey{{1}, 2}}, std::nullopt};
  for (const bool with_rasterizer : {false, true}) {
    SCOPED_TRACE(with_rasterizer);
    Transaction txn;
    txn.document_id = kDoc;
    txn.rasterized_blobs.push_back({gathered, std::nullopt});
    txn.blob_requests.push_back({requested, {}, {}});
    FakeRasterizer* rasterizer = nullptr;
    if (with_rasterizer) {
      auto owned = std::make_unique<FakeRasterizer>();
      // Taken before ownership moves into the transaction. The later comparison shows that the
      // very same object comes back, and the output owns it by then, so the pointer is still
      // valid.
      rasterizer = owned.get();
      txn.blob_rasterizer = SequencedBlobRasterizer{std::move(owned), 5};
    }
    SceneBuildOutput out = thread.process_transaction(txn);
    std::vector<api::BlobImageRequest> requests;
    for (const api::RasterizedBlob& blob : out.rasterized_blobs) requests.push_back(blob.request);
    if (!with_rasterizer) {
      EXPECT_EQ(requests, std::vector{gathered});
      EXPECT_FALSE(out.blob_rasterizer);
    } else {
      EXPECT_EQ(requests, (std::vector{gathered, requested}));
      EXPECT_FALSE(rasterizer->low_priority_seen);
      ASSERT_TRUE(out.blob_rasterizer);
      EXPECT_EQ(out.blob_rasterizer->sequence, 5u);
      EXPECT_EQ(out.blob_rasterizer->rasterizer.get(), rasterizer);
    }
  }
}

TEST_F(ProcessTransactionTest, ChasedPrimitiveIsAnnouncedOnStandardOutput) {
  // The announcement doesn't need a matching primitive to be drawn; configuring the id is enough.
  // The captured text is compared whole, so other output on standard output during the transaction
  // would fail the test.
  thread.config.chase_primitive.value = ChasePrimitive::Id{PrimitiveDebugId{12}};
  Transaction txn = set_root_txn(true);
  ::testing::internal::CaptureStdout();
  thread.process_transaction(txn);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Chasing PrimitiveDebugId(12) by index\n");
}

// --- The scene-builder loop -------------------------------------------------------------------

// Observer calls, in order; read by the test thread while the loop may run.
class ObserverLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller can compare it at leisure while the loop
  // goes on adding entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Joins the ids with commas and leaves out the namespace: documents (1, 5) and (1, 6) become
// "5,6". The separator is chosen while `out` is still unchanged, so the first id gets none.
std::string doc_list(const std::vector<api::DocumentId>& ids) {
  std::string out;
  for (const api::DocumentId& id : ids) out += (out.empty() ? "" : ",") + std::to_string(id.id);
  return out;
}

// Turns each callback into one line of text, so a test can compare a whole run as a list. The log
// is shared because the observer moves into the thread object while the test keeps reading.
class RecordingObserver : public SceneBuildObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<ObserverLog> log) : log_(std::move(log)) {}
  void on_thread_start() override { log_->add("start"); }
  void before_scene_build() override { log_->add("build"); }
  void before_scene_swap(uint64_t) override { log_->add("before swap"); }
  void after_scene_swap(const std::vector<api::DocumentId>& ids, PipelineInfo info,
                        uint64_t) override {
    std::string epochs;
    // Looks up the root pipeline's epoch in each swapped document, in the order of the ids.
    // Documents without one are skipped, so documents 1 and 2 at epochs 3 and 4 give "epochs 3 4".
    for (const api::DocumentId& id : ids) {
      auto it = info.epochs.find(std::pair{kRoot, id});
      if (it != info.epochs.end()) epochs += " " + std::to_string(it->second.value);
    }
    log_->add("after swap " + doc_list(ids) + " epochs" + epochs + " removed " +
              std::to_string(info.removed_pipelines.size()));
  }
  void after_resource_update(const std::vector<api::DocumentId>& ids) override {
    log_->add("resource update " + doc_list(ids));
  }
  void after_empty_scene_build() override { log_->add("empty"); }
  void after_request() override { log_->add("request"); }
  void on_thread_stop() override { log_->add("stop"); }

 private:
  std::shared_ptr<ObserverLog> log_;
};

api::DocumentId doc(uint32_t ns, uint32_t id) { return {api::IdNamespace{ns}, id}; }

// The helper fills in kDoc, which is overwritten here so that one batch can build several
// documents.
Transaction building_txn(api::DocumentId document, api::Epoch epoch = api::Epoch{1}) {
  Transaction txn = set_root_txn(true, change(epoch));
  txn.document_id = document;
  return txn;
}

SceneRequest batch(std::vector<Transaction> txns) {
  return SceneRequest{SceneRequest::Transactions{std::move(txns)}};
}

// Takes the transactions by value and moves them into the vector one at a time, since an
// initializer list would have to copy them. The comma fold keeps the order of the arguments, on
// which the tests rely when they index the outputs.
template <typename... Txns>
SceneRequest batch_of(Txns... txns) {
  std::vector<Transaction> list;
  (list.push_back(std::move(txns)), ...);
  return batch(std::move(list));
}

// Returns a reference into `result`, which must outlive its use. For a result of another kind it
// records a failure and returns a shared empty list, so the caller's size check fails instead of
// the access being invalid.
const std::vector<SceneBuildOutput>& outputs_of(const SceneResult& result) {
  static const std::vector<SceneBuildOutput> kNone;
  const auto* txns = std::get_if<SceneResult::Transactions>(&result.value);
  EXPECT_TRUE(txns) << test::result_name(result);
  return txns ? txns->outputs : kNone;
}

// Runs the loop on the test thread over requests queued beforehand; the last one should be Stop.
class SceneBuilderLoopTest : public ::testing::Test {
 protected:
  // Connects the thread to the backend end but doesn't start it. Requests sent before run() wait
  // in the channel, which makes the order of handling fixed.
  SceneBuilderThread make_thread(bool with_observer = false,
                                 std::optional<MallocSizeOfOps> ops = std::nullopt) {
    std::unique_ptr<SceneBuildObserver> observer;
    if (with_observer) observer = std::make_unique<RecordingObserver>(log);
    return SceneBuilderThread(backend.take_channels(), FrameBuilderConfig{}, ops,
                              std::move(observer));
  }

  test::SceneBackendEnd backend;
  std::shared_ptr<ObserverLog> log = std::make_shared<ObserverLog>();
};

TEST_F(SceneBuilderLoopTest, StopGivesOneStoppedWithoutWakeUpOrAfterRequest) {
  SceneBuilderThread thread = make_thread(true);
  backend.send(SceneRequest{SceneRequest::Stop{}});
  // Never handled: the loop ended at Stop.
  backend.send(SceneRequest{SceneRequest::DebugQuery{}});
  thread.run();

  // recv_result is used here rather than recv_posted_result because Stopped comes without a
  // wake-up; the empty API queue two lines down confirms that.
  EXPECT_EQ(test::result_name(backend.recv_result()), "Stopped");
  EXPECT_EQ(backend.queued_results(), 0u);
  EXPECT_EQ(backend.queued_api_messages(), 0u);
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"start", "stop"}));
}

// Six requests precede Stop but five results come back: WakeUp is handled without sending
// anything. The empty batch does get an answer, with no outputs in it.
TEST_F(SceneBuilderLoopTest, ResultsComeBackInRequestOrderEachFollowedByOneWakeUp) {
  SceneBuilderThread thread = make_thread();
  auto [flush_tx, flush_rx] = api::reply_channel<api::EmptyReply>();
  backend.send(batch_of(building_txn(kDoc), building_txn(doc(1, 3))));
  backend.send(SceneRequest{SceneRequest::Flush{std::move(flush_tx)}});
  backend.send(SceneRequest{SceneRequest::ExternalEvent{api::ExternalEvent{77}}});
  backend.send(SceneRequest{SceneRequest::WakeUp{}});
  backend.send(SceneRequest{SceneRequest::DebugQuery{}});
  backend.send(batch({}));
  backend.send(SceneRequest{SceneRequest::Stop{}});
  thread.run();

  const SceneResult built = backend.recv_posted_result();
  ASSERT_EQ(outputs_of(built).size(), 2u);
  EXPECT_EQ(outputs_of(built)[0].document_id, kDoc);
  EXPECT_EQ(outputs_of(built)[1].document_id, doc(1, 3));
  EXPECT_TRUE(outputs_of(built)[0].built_scene && outputs_of(built)[1].built_scene);
  // Without an observer nothing waits for a swap.
  EXPECT_FALSE(std::get<SceneResult::Transactions>(built.value).swap);

  const SceneResult flushed = backend.recv_posted_result();
  ASSERT_EQ(test::result_name(flushed), "FlushComplete");
  // The reply sender came back unchanged: answering it reaches the flush's requester.
  EXPECT_TRUE(std::get<SceneResult::FlushComplete>(flushed.value).reply.send({}));
  EXPECT_TRUE(flush_rx.recv());

  const SceneResult event = backend.recv_posted_result();
  ASSERT_EQ(test::result_name(event), "ExternalEvent");
  EXPECT_EQ(std::get<SceneResult::ExternalEvent>(event.value).event, api::ExternalEvent{77});

  const SceneResult debug = backend.recv_posted_result();
  ASSERT_EQ(test::result_name(debug), "DebugReply");
  EXPECT_EQ(std::get<SceneResult::DebugReply>(debug.value).text, "");

  const SceneResult empty = backend.recv_posted_result();
  EXPECT_TRUE(outputs_of(empty).empty());
  EXPECT_FALSE(std::get<SceneResult::Transactions>(empty.value).swap);

  EXPECT_EQ(test::result_name(backend.recv_result()), "Stopped");
  EXPECT_EQ(backend.queued_results(), 0u);
  // Each posted result received above used up one wake-up, so an extra one would still be queued
  // here.
  EXPECT_EQ(backend.queued_api_messages(), 0u);
}

// The plain transaction, id 7, is put first yet must be missing from the resource update. Both a
// resource change and an invalidated frame count, hence "5,6". before_scene_build is called once
// per transaction, even though none of these three asks for a scene, and not at all for the empty
// batch.
TEST_F(SceneBuilderLoopTest, BatchesWithoutBuiltScenesTellTheObserverWhetherResourcesChanged) {
  Transaction resources;
  resources.document_id = doc(1, 5);
  resources.resource_updates.push_back(
      api::ResourceUpdate{api::ResourceUpdate::DeleteImage{api::ImageKey{api::IdNamespace{1}, 9}}});
  Transaction invalidate;
  invalidate.document_id = doc(1, 6);
  invalidate.invalidate_rendered_frame = true;
  Transaction plain;
  plain.document_id = doc(1, 7);

  SceneBuilderThread thread = make_thread(true);
  backend.send(batch({}));
  backend.send(batch_of(std::move(plain), std::move(resources), std::move(invalidate)));
  backend.send(SceneRequest{SceneRequest::Stop{}});
  thread.run();

  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{"start", "empty", "request", "build", "build", "build",
                                      "resource update 5,6", "request", "stop"}));
  // An observer is present this time, but with no scene built there is nothing to swap, so no swap
  // channel is made.
  EXPECT_FALSE(std::get<SceneResult::Transactions>(backend.recv_posted_result().value).swap);
  EXPECT_FALSE(std::get<SceneResult::Transactions>(backend.recv_posted_result().value).swap);
}

TEST_F(SceneBuilderLoopTest, DelaysAndConfigChangeOnlyWhatTheyName) {
  SceneBuilderThread thread = make_thread();
  FrameBuilderConfig config;
  config.batch_lookback_count = 42;
  backend.send(SceneRequest{SceneRequest::SetLowPrioritySlowBuildDelay{500}});
  backend.send(SceneRequest{SceneRequest::SetConfig{config}});
  backend.send(SceneRequest{SceneRequest::SetSlowBuildDelay{1}});
  backend.send(SceneRequest{SceneRequest::Stop{}});
  thread.run();

  // The low-priority delay is the low-priority thread's alone; none of these sends anything.
  EXPECT_EQ(thread.slow_build_delay_ms, 1u);
  EXPECT_EQ(thread.config.batch_lookback_count, 42u);
  EXPECT_EQ(test::result_name(backend.recv_result()), "Stopped");
  EXPECT_EQ(backend.queued_api_messages(), 0u);
}

// Five documents or namespaces are named but two removals take effect: (2, 1) goes with its
// namespace and (1, 2) by its own id. Document (2, 1) shares its id with the survivor (1, 1), so
// comparing ids alone would not do.
TEST_F(SceneBuilderLoopTest, ClearNamespaceAndDeleteDocumentRemoveOnlyTheirDocuments) {
  SceneBuilderThread thread = make_thread();
  backend.send(batch_of(building_txn(doc(1, 1)), building_txn(doc(1, 2)), building_txn(doc(2, 1))));
  backend.send(SceneRequest{SceneRequest::ClearNamespace{api::IdNamespace{2}}});
  backend.send(SceneRequest{SceneRequest::DeleteDocument{doc(1, 2)}});
  backend.send(SceneRequest{SceneRequest::DeleteDocument{doc(9, 9)}});
  backend.send(SceneRequest{SceneRequest::ClearNamespace{api::IdNamespace{3}}});
  backend.send(SceneRequest{SceneRequest::Stop{}});
  thread.run();

  ASSERT_EQ(thread.documents.size(), 1u);
  ASSERT_TRUE(thread.documents.contains(doc(1, 1)));
  // The survivor keeps its interners' state.
  EXPECT_EQ(thread.documents.at(doc(1, 1)).interners.prim.current_epoch(), 2u);

  // Takes the batch's result off the queue to reach the answers to the requests after it.
  backend.recv_posted_result();
  const SceneResult cleared = backend.recv_posted_result();
  ASSERT_EQ(test::result_name(cleared), "NamespaceCleared");
  EXPECT_EQ(std::get<SceneResult::NamespaceCleared>(cleared.value).namespace_id,
            api::IdNamespace{2});
  // Also answered when no document matched; the deletions sent nothing.
  const SceneResult none = backend.recv_posted_result();
  ASSERT_EQ(test::result_name(none), "NamespaceCleared");
  EXPECT_EQ(std::get<SceneResult::NamespaceCleared>(none.value).namespace_id, api::IdNamespace{3});
  EXPECT_EQ(test::result_name(backend.recv_result()), "Stopped");
}

// Both functions ignore the pointer and return a fixed size, which makes the case independent of
// the allocator in use.
size_t counting_size_of(const void*) { return 8; }
size_t counting_enclosing_size_of(const void*) { return 1000; }

TEST_F(SceneBuilderLoopTest, MemoryReportAddsEveryDocumentsInternersAndGoesStraightBack) {
  const struct {
    const char* name;
    std::optional<MallocSizeOfOps> ops;
  } cases[] = {
      {"allocator", MallocSizeOfOps(usable_size_of)},
      {"with enclosing", MallocSizeOfOps(counting_size_of, counting_enclosing_size_of)},
      {"no operations", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SceneBackendEnd end;
    SceneBuilderThread thread(end.take_channels(), FrameBuilderConfig{}, c.ops, nullptr);

    // Sends a report request followed by Stop and runs the loop again on the same thread object,
    // which keeps its documents from one run to the next. The parameter just labels a failure.
    auto report_of = [&](size_t documents) {
      auto [tx, rx] = api::reply_channel<MemoryReport>();
      auto report = std::make_unique<MemoryReport>();
      // The counters start out non-zero to tell adding from overwriting: the interner's size must
      // be added to the 5, while the 11 and the 3 belong to others and must come back as they
      // were.
      report->interning.interners.prims = 5;
      report->interning.data_stores.prims = 11;
      report->fonts = 3;
      end.send(SceneRequest{SceneRequest::ReportMemory{std::move(report), std::move(tx)}});
      end.send(SceneRequest{SceneRequest::Stop{}});
      thread.run();
      // Stopped being the first result shows that the report itself went through its reply channel
      // and not through the result queue.
      EXPECT_EQ(test::result_name(end.recv_result()), "Stopped") << documents;
      auto answer = rx.recv();
      EXPECT_TRUE(answer);
      return answer ? std::move(answer).value() : MemoryReport{};
    };

    const MemoryReport none = report_of(0);
    end.send(batch_of(building_txn(doc(1, 1))));
    end.send(SceneRequest{SceneRequest::Stop{}});
    thread.run();
    // This and the next call remove the build's result and its Stopped, so that report_of finds
    // its own Stopped at the head of the queue.
    end.recv_posted_result();
    end.recv_result();
    MemoryReport one = report_of(1);
    end.send(batch_of(building_txn(doc(1, 2))));
    end.send(SceneRequest{SceneRequest::Stop{}});
    thread.run();
    end.recv_posted_result();
    end.recv_result();
    MemoryReport two = report_of(2);

    // What the backend wrote comes back unchanged, and the report sent no result or wake-up.
    for (const MemoryReport* r :
         {&none, static_cast<const MemoryReport*>(&one), static_cast<const MemoryReport*>(&two)}) {
      EXPECT_EQ(r->fonts, 3u);
      EXPECT_EQ(r->interning.data_stores.prims, 11u);
    }
    EXPECT_EQ(end.queued_results(), 0u);
    EXPECT_EQ(end.queued_api_messages(), 0u);
    EXPECT_EQ(none.interning.interners.prims, 5u);
    if (c.ops) {
      // The rectangle and the root picture were interned.
      EXPECT_GT(one.interning.interners.prims, 5u);
      EXPECT_GT(one.interning.interners.pictures, 0u);
    }

    // The arrays hold pointers into the two reports, which is why these are not const and must
    // stay alive through the loop.
    std::array<size_t*, InterningMemoryReport::kCounterCount> a = one.interning.counters();
    std::array<size_t*, InterningMemoryReport::kCounterCount> b = two.interning.counters();
    // Stops after the interners' counters, although the arrays are longer, because the data stores
    // are not the scene builder's to fill.
    for (size_t i = 0; i < InternerSubReport::kCounterCount; ++i) {
      // Index 1 is the primitive counter, which was given 5 beforehand; the others began at zero.
      const size_t base = i == 1 ? 5 : 0;
      if (!c.ops) {
        EXPECT_EQ(*a[i], base) << i;
        EXPECT_EQ(*b[i], base) << i;
        continue;
      }
      // Two documents with the same content must add twice what one adds. If one added 16 to the
      // primitives, the values would be 21 and 37, and 37 - 5 = 2 * (21 - 5).
      EXPECT_EQ(*b[i] - base, 2 * (*a[i] - base)) << i;
    }
  }
}

// Answers swaps the way the render backend does: once per output, waiting for the resume after
// each Swapped answer.
TEST(SceneBuilderSwapTest, ObserverRunsAfterTheSwapWhileTheBackendWaitsForTheResume) {
  test::SceneBackendEnd backend;
  auto log = std::make_shared<ObserverLog>();
  std::thread builder = spawn_scene_builder_thread(
      0, nullptr,
      SceneBuilderThread(backend.take_channels(), FrameBuilderConfig{}, std::nullopt,
                         std::make_unique<RecordingObserver>(log)));

  Transaction removing = building_txn(doc(1, 2), api::Epoch{4});
  // Removes a pipeline other than the root, so the document still builds its scene and the removal
  // shows up in the observer's count.
  removing.removed_pipelines.push_back({api::PipelineId{7, 7}, doc(1, 2)});
  backend.send(batch_of(building_txn(doc(1, 1), api::Epoch{3}), std::move(removing)));
  SceneResult result = backend.recv_posted_result();
  auto& txns = std::get<SceneResult::Transactions>(result.value);
  ASSERT_TRUE(txns.swap);
  ASSERT_EQ(txns.outputs.size(), 2u);
  // An exact comparison is possible here: with the result sent, the loop waits for an answer to
  // the swap and can't log more.
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"start", "build", "build", "before swap"}));

  for (size_t i = 0; i < txns.outputs.size(); ++i) {
    auto [resume_tx, resume_rx] = api::channel<api::EmptyReply>();
    ASSERT_TRUE(txns.swap->send(SwapReply{SwapReply::Swapped{std::move(resume_tx)}})) << i;
    // Resumed only after the observer has seen the swap.
    EXPECT_TRUE(resume_rx.recv()) << i;
    // Entry 4 is the first after "before swap". At least five entries are asked for rather than
    // exactly five, since after a resume the loop may already have gone on to log "request".
    const std::vector<std::string> seen = log->entries();
    ASSERT_GE(seen.size(), 5u) << i;
    EXPECT_EQ(seen[4], "after swap 1,2 epochs 3 4 removed 1") << i;
  }
  txns.swap.reset();

  backend.send(SceneRequest{SceneRequest::Stop{}});
  EXPECT_EQ(test::result_name(backend.recv_result()), "Stopped");
  // Joined before the log is read, so that nothing can still be added to it.
  builder.join();
  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{"start", "build", "build", "before swap",
                                      "after swap 1,2 epochs 3 4 removed 1", "request", "stop"}));
}

TEST(SceneBuilderSwapTest, ASwapChannelClosedWithoutAnswerStillTellsTheObserver) {
  test::SceneBackendEnd backend;
  auto log = std::make_shared<ObserverLog>();
  SceneBuilderThread thread(backend.take_channels(), FrameBuilderConfig{}, std::nullopt,
                            std::make_unique<RecordingObserver>(log));
  backend.send(batch_of(building_txn(kDoc)));
  backend.send(SceneRequest{SceneRequest::Stop{}});
  // The result (with its swap sender) is dropped as soon as it is queued: the backend is gone.
  {
    test::SceneBackendEnd* end = &backend;
    // A second thread has to take the result, because run() occupies this one and waits on the
    // swap channel. Discarding the result destroys the swap sender, which ends that wait without
    // an answer.
    std::thread drop([end] { end->recv_posted_result(); });
    thread.run();
    drop.join();
  }
  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{"start", "build", "before swap",
                                      "after swap 2 epochs 1 removed 0", "request", "stop"}));
}

// --- The low-priority thread -----------------------------------------------------------------

// Records the order of rasterisations in a log shared with the test.
class LoggingRasterizer : public api::BlobRasterizer {
 public:
  LoggingRasterizer(std::shared_ptr<ObserverLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  std::vector<api::RasterizedBlob> rasterize(std::span<const api::BlobImageParams> requests,
                                             bool low_priority) override {
    // Gives entries such as "a low 1": the name, the priority and the number of requests. A call
    // with no requests is logged too, with a 0.
    log_->add(name_ + (low_priority ? " low" : " normal") + " " + std::to_string(requests.size()));
    std::vector<api::RasterizedBlob> out;
    for (const api::BlobImageParams& p : requests) out.push_back({p.request, std::nullopt});
    return out;
  }

 private:
  std::shared_ptr<ObserverLog> log_;
  std::string name_;
};

// The key serves as the rasterizer's sequence number as well, so a test can tell which
// transaction's rasterizer it is looking at.
Transaction blob_txn(std::shared_ptr<ObserverLog> log, std::string name, uint32_t key) {
  Transaction txn;
  txn.document_id = kDoc;
  txn.blob_requests.push_back({{api::BlobImageKey{api::ImageKey{{1}, key}}, std::nullopt}, {}, {}});
  txn.blob_rasterizer =
      SequencedBlobRasterizer{std::make_unique<LoggingRasterizer>(log, std::move(name)), key};
  return txn;
}

// The thread takes over the low-priority delay of 1 and keeps it to itself. The other delay, 9, is
// passed on to the scene builder and leaves the thread's own value at 1.
TEST(LowPrioritySceneBuilderTest, RasterisesSleepsAndForwardsInOrderKeepingItsOwnDelay) {
  auto [tx, rx] = api::channel<SceneRequest>();
  auto [forward_tx, forward_rx] = api::channel<SceneRequest>();
  LowPrioritySceneBuilderThread thread{std::move(rx), std::move(forward_tx), 0};
  auto log = std::make_shared<ObserverLog>();

  ASSERT_TRUE(tx.send(SceneRequest{SceneRequest::SetLowPrioritySlowBuildDelay{1}}));
  ASSERT_TRUE(tx.send(batch_of(blob_txn(log, "a", 1), blob_txn(log, "b", 2))));
  ASSERT_TRUE(tx.send(SceneRequest{SceneRequest::SetSlowBuildDelay{9}}));
  ASSERT_TRUE(tx.send(SceneRequest{SceneRequest::Stop{}}));
  // Never delivered: the thread ends after passing Stop on.
  ASSERT_TRUE(tx.send(SceneRequest{SceneRequest::DebugQuery{}}));
  thread.run();
  EXPECT_EQ(thread.slow_build_delay_ms, 1u);

  std::vector<size_t> forwarded;
  // run() has returned, so whatever was forwarded is already queued and draining without waiting
  // finds all of it.
  while (auto request = forward_rx.try_recv()) {
    SceneRequest r = std::move(request).value();
    forwarded.push_back(r.value.index());
    if (auto* txns = std::get_if<SceneRequest::Transactions>(&r.value)) {
      ASSERT_EQ(txns->transactions.size(), 2u);
      for (Transaction& txn : txns->transactions) {
        // The requests are cleared once their results are stored. If they stayed, the scene
        // builder would rasterise them a second time.
        EXPECT_TRUE(txn.blob_requests.empty());
        EXPECT_EQ(txn.rasterized_blobs.size(), 1u);
      }
      EXPECT_EQ(txns->transactions[1].blob_rasterizer->sequence, 2u);
    }
    if (auto* delay = std::get_if<SceneRequest::SetSlowBuildDelay>(&r.value)) {
      EXPECT_EQ(delay->delay_ms, 9u);
    }
  }
  // Transactions (0), the scene builder's delay (7) and Stop (9); the low-priority delay (8)
  // stayed behind.
  EXPECT_EQ(forwarded, (std::vector<size_t>{0, 7, 9}));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"a low 1", "b low 1"}));
}

// --- Both threads ------------------------------------------------------------------------------

class RecordingListener : public ThreadListener {
 public:
  void on_thread_start(std::string_view name) override {
    // Records the name passed in next to the one the current thread is registered under, so the
    // test can see that registration came before the callback; "-" would stand for no name.
    log.add("start " + std::string(name) + " registered as " + current_thread_name().value_or("-"));
  }
  void on_thread_stop(std::string_view name) override { log.add("stop " + std::string(name)); }
  // Both threads call the same listener, so it needs the log's lock.
  ObserverLog log;
};

TEST(SceneBuilderThreadsTest, LowPriorityWorkReachesTheSceneBuilderAndBothThreadsStopInOrder) {
  test::SceneBackendEnd backend;
  auto listener = std::make_shared<RecordingListener>();
  auto raster_log = std::make_shared<ObserverLog>();
  std::thread builder = spawn_scene_builder_thread(
      3, listener,
      SceneBuilderThread(backend.take_channels(), FrameBuilderConfig{}, std::nullopt, nullptr));
  std::thread low_priority =
      spawn_low_priority_scene_builder_thread(3, listener, backend.take_low_priority_thread());

  // Rasterised once, on the low-priority thread: the scene builder's pass finds no requests.
  Transaction txn = blob_txn(raster_log, "lp", 1);
  txn.display_list_changes.push_back(change());
  txn.set_root_pipeline = kRoot;
  txn.build_params = params();
  backend.send_low_priority(batch_of(std::move(txn)));
  backend.send_low_priority(SceneRequest{SceneRequest::ExternalEvent{api::ExternalEvent{5}}});
  // One Stop is enough for both threads: the low-priority thread passes it on and ends, and the
  // scene builder then ends on receiving it. Sent through the same channel, it can't overtake the
  // work before it.
  backend.send_low_priority(SceneRequest{SceneRequest::Stop{}});

  const SceneResult built = backend.recv_posted_result();
  ASSERT_EQ(outputs_of(built).size(), 1u);
  EXPECT_TRUE(outputs_of(built)[0].built_scene);
  EXPECT_EQ(outputs_of(built)[0].rasterized_blobs.size(), 1u);
  EXPECT_EQ(test::result_name(backend.recv_posted_result()), "ExternalEvent");
  EXPECT_EQ(test::result_name(backend.recv_result()), "Stopped");
  low_priority.join();
  builder.join();
  EXPECT_EQ(backend.queued_api_messages(), 0u);
  // The scene builder's own pass found no requests left.
  EXPECT_EQ(raster_log->entries(), (std::vector<std::string>{"lp low 1", "lp normal 0"}));

  std::vector<std::string> events = listener->log.entries();
  // The two threads run independently, so the order of their start and stop entries varies between
  // runs; sorting makes the comparison stable.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{"start VXSceneBuilder#3 registered as VXSceneBuilder#3",
                                      "start VXSceneBuilderLP#3 registered as VXSceneBuilderLP#3",
                                      "stop VXSceneBuilder#3", "stop VXSceneBuilderLP#3"}));
}

TEST(SceneBuilderThreadsTest, LoopsEndWhenEveryRequestSenderIsGone) {
  test::SceneBackendEnd backend;
  std::thread builder = spawn_scene_builder_thread(
      0, nullptr,
      SceneBuilderThread(backend.take_channels(), FrameBuilderConfig{}, std::nullopt, nullptr));
  std::thread low_priority =
      spawn_low_priority_scene_builder_thread(0, nullptr, backend.take_low_priority_thread());
  // The low-priority thread holds a sender to the scene builder as well, so the builder's channel
  // closes fully once that thread has ended too. No Stop was sent, and thus no Stopped result is
  // expected.
  backend.close_requests();
  low_priority.join();
  builder.join();
  EXPECT_EQ(backend.queued_results(), 0u);
}

}  // namespace
}  // namespace vexil
