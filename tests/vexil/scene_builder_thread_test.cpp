#include "vexil/src/scene_builder_thread.h"

#include "base/clock.h"
#include "tests/support/display_list/display_list_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::LayoutSize;
using scene_builder_thread::Transaction;

constexpr api::DocumentId kDoc{api::IdNamespace{1}, 2};
constexpr api::PipelineId kRoot{1, 0};

api::BuiltDisplayList one_rect_list() {
  test::DisplayListWriter w(kRoot);
  w.push_rect(test::common_props({{0, 0}, {10, 10}}, kRoot), api::ColorF{1, 0, 0, 1});
  return std::move(w).finish();
}

DisplayListChange change(api::Epoch epoch = api::Epoch{1},
                         std::optional<api::ColorF> background = std::nullopt,
                         LayoutSize viewport = {800, 600}) {
  return {kRoot, epoch, background, viewport, {800, 1000}, one_rect_list()};
}

SceneBuildParams params(float device_pixel_ratio = 1.0f) {
  SceneBuildParams p;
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
  if (build) txn.build_params = params();
  return txn;
}

Transaction params_only_txn() {
  Transaction txn;
  txn.document_id = kDoc;
  txn.build_params = params();
  return txn;
}

std::vector<PrimitiveInstance> root_instances(const BuiltScene& scene) {
  std::vector<PrimitiveInstance> out;
  for (const PrimitiveCluster& c : scene.prim_store.picture(scene.root_pic).prim_list.clusters)
    out.insert(out.end(), c.prim_instances.begin(), c.prim_instances.end());
  return out;
}

size_t insert_count(const InternUpdateList<PrimitiveKey>& list) {
  size_t n = 0;
  for (const InternUpdate& u : list.updates) n += u.kind == InternUpdateKind::Insert;
  return n;
}

class ProcessTransactionTest : public ::testing::Test {
 protected:
  SceneBuilderThread thread;
};

TEST_F(ProcessTransactionTest, BuildSetsUpTheRootFramesAndStackingContextAndEndsEveryInterner) {
  ManualClock clock(1000);
  ScopedClock scoped(clock);
  Transaction txn = set_root_txn(true);
  txn.build_params->output_pipelines.insert(kRoot);
  txn.render_frame = true;
  SceneBuildOutput out = thread.process_transaction(txn);

  ASSERT_TRUE(out.built_scene);
  const BuiltScene& scene = *out.built_scene;
  ASSERT_EQ(scene.clip_scroll_tree.spatial_nodes.size(), 2u);
  EXPECT_TRUE(scene.clip_scroll_tree.node(kRootSpatialNodeIndex).as_reference_frame());
  const ScrollFrameData* scroll =
      scene.clip_scroll_tree.node(kRootScrollNodeIndex).as_scroll_frame();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->frame_kind, ScrollFrameKind::PipelineRoot);
  EXPECT_EQ(scroll->external_id, (api::ExternalScrollId{0, kRoot}));
  EXPECT_EQ(scroll->scrollable_size, (LayoutSize{0, 400}));

  // The rectangle sits in the root picture, which is the root pipeline's output.
  const PicturePrimitive& root = scene.prim_store.picture(scene.root_pic);
  EXPECT_EQ(root.output_pipeline, kRoot);
  EXPECT_EQ(root.spatial_node_index, kRootSpatialNodeIndex);
  ASSERT_EQ(root_instances(scene).size(), 1u);
  EXPECT_EQ(root_instances(scene)[0].kind.tag(), PrimitiveKind::Tag::Rectangle);

  EXPECT_EQ(scene.output_rect, (geom::DeviceIntRect{{0, 0}, {400, 300}}));
  EXPECT_EQ(scene.pipeline_epochs.at(kRoot), api::Epoch{1});
  EXPECT_TRUE(scene.has_root_pipeline);
  EXPECT_EQ(scene.picture_cache_slice_count, 1u);

  ASSERT_TRUE(out.interner_updates);
  EXPECT_EQ(insert_count(out.interner_updates->prim), 1u);
  EXPECT_EQ(out.interner_updates->picture.updates.size(), 1u);
  // Every interner ended the build, those that saw no key included.
  EXPECT_EQ(thread.documents.at(kDoc).interners.backdrop.current_epoch(), 2u);
  EXPECT_EQ(thread.documents.at(kDoc).capacity_hints.prim_store.picture_count, 1u);
  EXPECT_FALSE(txn.build_params);

  EXPECT_EQ(out.document_id, kDoc);
  EXPECT_TRUE(out.render_frame);
  EXPECT_EQ(out.scene_build_start_time, 1000u);
  EXPECT_EQ(out.scene_build_end_time, 1000u);
}

TEST_F(ProcessTransactionTest, BackgroundColourIsKeptOnlyWithAlphaAboveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float alpha;
    bool kept;
  } cases[] = {{0.0f, false}, {0.5f, true}, {nan, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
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
  EXPECT_EQ(thread.documents.at(kDoc).interners.prim.current_epoch(), 1u);

  Transaction second = params_only_txn();
  out = thread.process_transaction(second);
  ASSERT_TRUE(out.built_scene);
  EXPECT_EQ(root_instances(*out.built_scene).size(), 1u);
}

TEST_F(ProcessTransactionTest, RemovingTheRootUnsetsItAndBuildsNothing) {
  Transaction setup = set_root_txn(true);
  thread.process_transaction(setup);

  // A removal wins over a display list set for the same pipeline in the same transaction.
  Transaction txn = set_root_txn(true);
  txn.removed_pipelines.push_back({kRoot, kDoc});
  SceneBuildOutput out = thread.process_transaction(txn);
  EXPECT_FALSE(out.built_scene);
  EXPECT_FALSE(out.interner_updates);
  ASSERT_EQ(out.removed_pipelines.size(), 1u);
  EXPECT_EQ(out.removed_pipelines[0].first, kRoot);
  const Scene& scene = thread.documents.at(kDoc).scene;
  EXPECT_FALSE(scene.root_pipeline);
  EXPECT_FALSE(scene.pipeline_epochs.contains(kRoot));
  // The parameters stay with the transaction when nothing was built.
  EXPECT_TRUE(txn.build_params);
}

TEST_F(ProcessTransactionTest, SecondIdenticalTransactionInsertsNothingAndKeepsTheUids) {
  Transaction first = set_root_txn(true);
  SceneBuildOutput a = thread.process_transaction(first);
  Transaction second = set_root_txn(true);
  SceneBuildOutput b = thread.process_transaction(second);
  ASSERT_TRUE(a.built_scene && b.built_scene);
  ASSERT_TRUE(b.interner_updates);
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
  explicit RecordingHandler(std::vector<api::Checkpoint>& fired) : fired_(fired) {}
  void on_checkpoint(api::Checkpoint when) override { fired_.push_back(when); }

 private:
  std::vector<api::Checkpoint>& fired_;
};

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
    out.notifications.clear();
  }
}

class FakeRasterizer : public api::BlobRasterizer {
 public:
  std::vector<api::RasterizedBlob> rasterize(std::span<const api::BlobImageParams> requests,
                                             bool low_priority) override {
    low_priority_seen = low_priority;
    std::vector<api::RasterizedBlob> out;
    for (const api::BlobImageParams& p : requests) out.push_back({p.request, std::nullopt});
    return out;
  }
  bool low_priority_seen = true;
};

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
  thread.config.chase_primitive.value = ChasePrimitive::Id{PrimitiveDebugId{12}};
  Transaction txn = set_root_txn(true);
  ::testing::internal::CaptureStdout();
  thread.process_transaction(txn);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Chasing PrimitiveDebugId(12) by index\n");
}

}  // namespace
}  // namespace vexil
