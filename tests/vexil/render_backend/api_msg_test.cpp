/*
 * Drives the render backend with single API messages and checks where their effects land: requests
 * to the normal or low-priority scene builder, results for the renderer, calls to the host's
 * notifier, or the backend's own state. Except in the recording test, a message goes through a
 * harness on the calling thread, and the test then empties the queues it cares about. Messages
 * with a reply sender are answered through a channel the test reads afterwards. The recording test
 * runs the backend loop on a real thread and plays the scene builder's part in the shutdown
 * handshake.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/fonts/test_fonts.h"
#include "tests/support/frame/data_store_insert.h"
#include "tests/support/render_backend/backend_harness.h"
#include "vexil/src/render_backend/render_backend.h"

namespace vexil {
namespace {

namespace fs = std::filesystem;
using test::BackendHarness;

const api::DocumentId kDoc{api::IdNamespace{1}, 1};
const api::DocumentId kOtherDoc{api::IdNamespace{1}, 2};
const api::PipelineId kPipeline{1, 0};

// Sends the payload ahead of the message that refers to it. The backend pairs the two by epoch and
// pipeline, so both must carry the same values, and two transactions built here for one message
// need different epochs.
api::TransactionMsg display_list_txn(BackendHarness& h, api::Epoch epoch, bool low_priority) {
  h.send_payload(epoch, kPipeline, {1});
  api::SceneMsg::SetDisplayList list;
  list.epoch = epoch;
  list.pipeline_id = kPipeline;
  api::TransactionMsg txn;
  txn.scene_ops.push_back(api::SceneMsg{list});
  txn.use_scene_builder_thread = true;
  txn.low_priority = low_priority;
  return txn;
}

// Counts transactions rather than requests, because one request may carry several.
size_t transactions_in(const std::vector<SceneRequest>& requests) {
  size_t n = 0;
  for (const SceneRequest& r : requests) {
    if (const auto* t = std::get_if<SceneRequest::Transactions>(&r.value))
      n += t->transactions.size();
  }
  return n;
}

TEST(ApiMsgTest, TransactionsGoToTheSceneBuilderTheLowPriorityOneOrStraightToTheDocuments) {
  struct Case {
    const char* name;
    bool first_low, second_low;
    bool frame_ops_only;
    size_t to_scene_builder, to_low_priority;
  };
  // A message is routed as a whole: one transaction of normal priority takes its low-priority
  // neighbour along to the normal scene builder (2 and 0), and only when both are low do they go
  // the other way (0 and 2). Frame operations alone need no scene build, so both counts stay 0.
  const Case cases[] = {
      {"one message is not low priority", true, false, false, 2, 0},
      {"every message is low priority", true, true, false, 0, 2},
      {"frame operations only", false, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendHarness h;
    h.add_document(kDoc);
    h.add_document(kOtherDoc);
    api::ApiMsg::UpdateDocuments msg;
    msg.document_ids = {kDoc, kOtherDoc};
    if (c.frame_ops_only) {
      for (int i = 0; i < 2; ++i) {
        api::TransactionMsg txn;
        txn.frame_ops.push_back(
            api::FrameMsg{api::FrameMsg::Scroll{{api::ScrollLocation::Delta{{0, 10}}}, {5, 5}}});
        txn.generate_frame = true;
        msg.transactions.push_back(std::move(txn));
      }
    } else {
      msg.transactions.push_back(display_list_txn(h, api::Epoch{1}, c.first_low));
      msg.transactions.push_back(display_list_txn(h, api::Epoch{2}, c.second_low));
    }
    h.handle(api::ApiMsg{std::move(msg)});
    EXPECT_EQ(transactions_in(h.take_scene_requests()), c.to_scene_builder);
    EXPECT_EQ(transactions_in(h.take_low_priority_requests()), c.to_low_priority);
    // Applied at once: each document reports its scroll.
    const size_t frames = c.frame_ops_only ? 2 : 0;
    ASSERT_EQ(h.notifier->frames.size(), frames);
    for (const auto& f : h.notifier->frames) EXPECT_TRUE(f.scrolled);
  }
}

TEST(ApiMsgTest, TransactionsBeyondTheDocumentIdsAreDroppedWithAWarning) {
  log::CaptureSink sink(log::Level::Warn);
  BackendHarness h;
  h.add_document(kDoc);
  api::ApiMsg::UpdateDocuments msg;
  msg.document_ids = {kDoc};
  msg.transactions.push_back(display_list_txn(h, api::Epoch{1}, false));
  // The second position has no document id to pair with, so this is the transaction that gets
  // dropped.
  msg.transactions.push_back(api::TransactionMsg{});
  h.handle(api::ApiMsg{std::move(msg)});
  EXPECT_EQ(transactions_in(h.take_scene_requests()), 1u);
  EXPECT_TRUE(
      sink.contains("vexil::render_backend",
                    "UpdateDocuments carries 2 transactions for 1 documents; 1 are dropped"));
}

TEST(ApiMsgTest, MemoryPressureResetsTheGpuCacheAndSendsTheTextureUpdatesBeforeWakingTheHost) {
  BackendHarness h;
  h.handle(api::ApiMsg{api::ApiMsg::MemoryPressure{}});
  std::vector<BackendResultMsg> results = h.take_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(std::get<BackendResultMsg::UpdateTextures>(results[0].value).memory_pressure);
  EXPECT_EQ(h.notifier->snapshot(), std::vector<std::string>{"wake_up"});
  EXPECT_TRUE(h.backend().gpu_cache.pending_clear);
  EXPECT_TRUE(h.backend().gpu_cache.requires_frame_build);
}

TEST(ApiMsgTest, TogglingTheGpuCacheDebugBitResetsTheCacheAndTheFlagsGoOnToTheRenderer) {
  struct Step {
    api::DebugFlags flags;
    bool reset;
  };
  // Only a change of bit 12 resets the cache: setting it does, sending the same value again does
  // not, adding bit 0 leaves bit 12 as it was, and clearing everything toggles it back. The steps
  // share one harness, so their order matters.
  const Step steps[] = {{1u << 12, true}, {1u << 12, false}, {(1u << 12) | 1u, false}, {0, true}};
  BackendHarness h;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.flags);
    h.handle(api::ApiMsg{api::ApiMsg::DebugCommand{{api::DebugCommand::SetFlags{s.flags}}}});
    // The flag has to be lowered by extract_updates below before the next step, or the second step
    // would still see the reset of the first.
    EXPECT_EQ(h.backend().gpu_cache.pending_clear, s.reset);
    EXPECT_EQ(h.backend().gpu_cache.texture.debug_flags, s.flags);
    (void)h.backend().gpu_cache.extract_updates();  // lowers the clear flag
    std::vector<BackendResultMsg> results = h.take_results();
    ASSERT_EQ(results.size(), 1u);
    const auto& forwarded = std::get<BackendResultMsg::ForwardedDebugCommand>(results[0].value);
    EXPECT_EQ(std::get<api::DebugCommand::SetFlags>(forwarded.command.value).flags, s.flags);
  }
  EXPECT_EQ(h.notifier->snapshot().size(), 4u);
}

TEST(ApiMsgTest, DebugCommandsForTheSceneBuildersAndTheConfiguration) {
  BackendHarness h;
  using C = api::DebugCommand;
  auto command = [&](C c) { h.handle(api::ApiMsg{api::ApiMsg::DebugCommand{std::move(c)}}); };
  command(C{C::SetDualSourceBlending{false}});
  command(C{C::SetSceneBuildDelay{7}});
  command(C{C::SetLowPrioritySceneBuildDelay{9}});
  command(C{C::SetTileSizeOverride{geom::DeviceIntSize{64, 32}}});
  command(C{C::BackendQuery{}});
  command(C{C::InvalidateGpuCache{}});  // the renderer's

  EXPECT_FALSE(h.backend().frame_builder_config.dual_source_blending_is_enabled);
  EXPECT_EQ(h.backend().frame_builder_config.tile_size_override, (geom::DeviceIntSize{64, 32}));
  // Switching blending off reaches the low-priority queue as a whole new configuration, ahead of
  // the delay sent after it. The tile size override changes the backend's own configuration but
  // queues no request, hence two entries and not three.
  std::vector<SceneRequest> low = h.take_low_priority_requests();
  ASSERT_EQ(low.size(), 2u);
  EXPECT_FALSE(
      std::get<SceneRequest::SetConfig>(low[0].value).config.dual_source_blending_is_enabled);
  EXPECT_EQ(std::get<SceneRequest::SetLowPrioritySlowBuildDelay>(low[1].value).delay_ms, 9u);
  std::vector<SceneRequest> normal = h.take_scene_requests();
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(std::get<SceneRequest::SetSlowBuildDelay>(normal[0].value).delay_ms, 7u);
  // The query produces a text result, empty here, and the cache invalidation is passed through for
  // the renderer. The four configuration commands leave nothing in this queue.
  std::vector<BackendResultMsg> results = h.take_results();
  ASSERT_EQ(results.size(), 2u);
  const auto& output = std::get<BackendResultMsg::DebugOutput>(results[0].value);
  EXPECT_EQ(output.kind, DebugOutputKind::Backend);
  EXPECT_TRUE(output.text.empty());
  EXPECT_TRUE(std::holds_alternative<C::InvalidateGpuCache>(
      std::get<BackendResultMsg::ForwardedDebugCommand>(results[1].value).command.value));
}

TEST(ApiMsgTest, NamespacesAreHandedOutOneAfterAnother) {
  BackendHarness h;
  // The message is handled before recv is called, so the answer is already waiting and no second
  // thread is needed.
  auto clone = [&] {
    auto [sender, receiver] = api::reply_channel<api::IdNamespace>();
    h.handle(api::ApiMsg{api::ApiMsg::CloneApi{std::move(sender)}});
    return std::move(receiver.recv()).value();
  };
  const api::IdNamespace first = clone();
  EXPECT_GE(first.value, 1u);
  EXPECT_EQ(clone().value, first.value + 1);
}

TEST(ApiMsgDeathTest, NamespaceMessagesOfTheOtherAllocationModeAreFatal) {
  // This style runs the dying statement in a freshly started copy of the test binary instead of a
  // plain fork. The harness is built inside the statement, so it exists in the child process
  // alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BackendHarness h;
        h.handle(api::ApiMsg{api::ApiMsg::CloneApiByClient{api::IdNamespace{4}}});
      },
      vx_test::exact("assertion failed: self.namespace_alloc_by_client"));
  EXPECT_DEATH(
      {
        BackendHarness::Options options;
        options.namespace_alloc_by_client = true;
        BackendHarness h(options);
        auto reply = api::reply_channel<api::IdNamespace>();
        h.handle(api::ApiMsg{api::ApiMsg::CloneApi{std::move(reply.sender)}});
      },
      vx_test::exact("assertion failed: !self.namespace_alloc_by_client"));
}

TEST(ApiMsgTest, GlyphIndicesAreLookedUpByTheWholeScalarValue) {
  BackendHarness h;
  const api::FontKey font{api::IdNamespace{1}, 3};
  SharedBytes bytes = vx_test::read_font_file(vx_test::kDejaVuSans);
  api::ApiMsg::UpdateResources add;
  add.updates.push_back(api::ResourceUpdate{api::ResourceUpdate::AddFont{
      font, api::FontSource{api::FontSource::Raw{{bytes.span().begin(), bytes.span().end()}, 0}}}});
  h.handle(api::ApiMsg{std::move(add)});

  auto indices = [&](std::string text) {
    auto [sender, receiver] = api::reply_channel<std::vector<std::optional<uint32_t>>>();
    h.handle(api::ApiMsg{api::ApiMsg::GetGlyphIndices{font, std::move(text), std::move(sender)}});
    return std::move(receiver.recv()).value();
  };
  EXPECT_TRUE(indices("").empty());
  // "A", U+1F600 and U+F600 (its low 16 bits, a private-use point the font lacks).
  const auto found = indices("A\xF0\x9F\x98\x80\xEF\x98\x80");
  // One entry per scalar value, not per byte: the string is 1 + 4 + 3 = 8 bytes long and gives
  // three entries.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[0].has_value());
  ASSERT_TRUE(found[1].has_value());
  EXPECT_NE(found[1], found[0]);
  // A lookup cut to 16 bits would turn U+1F600 into U+F600 and make these two entries equal.
  EXPECT_NE(found[1], found[2]);

  // Dimensions of an instance that was never added: an empty answer.
  auto [sender, receiver] = api::reply_channel<std::vector<std::optional<api::GlyphDimensions>>>();
  h.handle(api::ApiMsg{api::ApiMsg::GetGlyphDimensions{
      api::FontInstanceKey{api::IdNamespace{1}, 8}, {1, 2, 3}, std::move(sender)}});
  EXPECT_TRUE(receiver.recv().value().empty());
}

TEST(ApiMsgTest, AMemoryReportIsMeasuredHereAndFinishedByTheSceneBuilder) {
  // Without memory_ops the report still travels, but its cache metadata size stays 0; with a size
  // function it becomes a real size.
  for (bool measured : {false, true}) {
    SCOPED_TRACE(measured);
    BackendHarness::Options options;
    if (measured) options.memory_ops.emplace(usable_size_of);
    BackendHarness h(options);
    h.add_document(kDoc);
    h.send_scene_result(SceneResult{SceneResult::Transactions{
        [] {
          std::vector<SceneBuildOutput> outputs;
          outputs.push_back(BackendHarness::output_with_scene(kDoc, true));
          return outputs;
        }(),
        std::nullopt}});
    h.drain();
    auto [sender, receiver] = api::reply_channel<MemoryReport>();
    h.handle(api::ApiMsg{api::ApiMsg::ReportMemory{std::move(sender)}});
    std::vector<SceneRequest> requests = h.take_scene_requests();
    ASSERT_EQ(requests.size(), 1u);
    auto& report = std::get<SceneRequest::ReportMemory>(requests[0].value);
    ASSERT_NE(report.report, nullptr);
    EXPECT_EQ(report.report->gpu_cache_metadata > 0, measured);
    // The scene builder answers on the reply that travelled with the request.
    ASSERT_TRUE(report.reply.send(std::move(*report.report)));
    EXPECT_TRUE(receiver.recv());
  }
}

TEST(ApiMsgTest, TheMemoryReportCountsWhatTemplatesOwnAndTheWholeClipStore) {
  BackendHarness::Options options;
  options.memory_ops.emplace(usable_size_of);
  BackendHarness h(options);
  h.add_document(kDoc);
  Document& doc = h.backend().documents.at(kDoc);
  LinearGradientKey gradient;
  gradient.common.prim_size = {100, 200};
  gradient.end_point = {0, 100};
  gradient.stretch_size = {100, 200};
  gradient.stops = {{0.0f, api::ColorU{255, 0, 0, 255}}, {1.0f, api::ColorU{0, 0, 255, 255}}};
  // Inserted straight into the document's store, without a scene build, so the store holds this
  // one template and the default handle used further down reaches it.
  test::insert(doc.data_stores.linear_grad, gradient);
  ClipStore& clips = doc.scene.clip_store;
  clips.add_clip_chain_link({}, {}, ClipChainId::NONE);
  // Together with the link added above, these sizes give all four clip vectors some storage. A
  // vector left empty would add 0, and its absence from the report would go unnoticed.
  clips.clip_entries.resize(3);
  clips.mask_tiles.resize(2);
  clips.active_clips.resize(4);

  auto [sender, receiver] = api::reply_channel<MemoryReport>();
  h.handle(api::ApiMsg{api::ApiMsg::ReportMemory{std::move(sender)}});
  std::vector<SceneRequest> requests = h.take_scene_requests();
  ASSERT_EQ(requests.size(), 1u);
  const MemoryReport& report = *std::get<SceneRequest::ReportMemory>(requests[0].value).report;

  // usable_size_of gives the real size of a heap block, which can exceed the bytes asked for, so
  // the expected values are taken from the pointers and not from element counts. An address that
  // is not on the heap counts as 0.
  const auto heap = [](const void* p) -> size_t {
    return is_heap_address(p) ? usable_size_of(p) : 0;
  };
  const LinearGradientTemplate& t = doc.data_stores.linear_grad[LinearGradientDataHandle{}];
  ASSERT_FALSE(t.stops.empty());
  // What the template itself owns counts too: the store's item array, plus the stops and the brush
  // segments.
  EXPECT_EQ(report.interning.data_stores.linear_gradients,
            heap(doc.data_stores.linear_grad.items().data()) + heap(t.stops.data()) +
                heap(t.brush_segments.data()));
  EXPECT_EQ(report.clip_stores, heap(clips.chain_links.data()) + heap(clips.clip_entries.data()) +
                                    heap(clips.mask_tiles.data()) +
                                    heap(clips.active_clips.data()));
}

// The command that starts a recording carries an on/off flag and no path, and the file turns up in
// the current directory. The fixture therefore moves the whole process into a fresh directory for
// the length of the test.
class ApiRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx-api-recording-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it; the other way round the process would be left in a
    // directory that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // Returns bare file names. A directory iterator promises no order, so the sort is what makes
  // files[0] the first recording.
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    // Shortest first: the first recording of a second has no suffix.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
      return a.string().size() < b.string().size();
    });
    return out;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  fs::path previous_;
  // 2026-12-19T13:05:02Z and 7 ms.
  ManualClock clock_{0, WallTime::from_unix_seconds(1797685502) + std::chrono::milliseconds(7)};
  ScopedClock scoped_{clock_};
};

TEST_F(ApiRecordingTest, RecordingOnAndOffWritesOneLinePerMessageAndARestartGetsItsOwnFile) {
  BackendHarness h;
  // The loop runs for real here, so the messages below are queued and taken in the order they are
  // sent.
  std::thread backend([&] { h.backend().run(h.counters); });
  auto recording = [](bool on) {
    return api::ApiMsg{api::ApiMsg::DebugCommand{{api::DebugCommand::SetApiRecording{on}}}};
  };
  ASSERT_TRUE(h.api_sender.send(recording(true)));
  ASSERT_TRUE(h.api_sender.send(recording(true)));  // keeps the file it has
  ASSERT_TRUE(h.api_sender.send(api::ApiMsg{api::ApiMsg::WakeUp{}}));
  ASSERT_TRUE(h.api_sender.send(recording(false)));
  ASSERT_TRUE(h.api_sender.send(api::ApiMsg{api::ApiMsg::WakeUp{}}));
  // The same second again: the first recording is kept.
  ASSERT_TRUE(h.api_sender.send(recording(true)));
  ASSERT_TRUE(h.api_sender.send(api::ApiMsg{api::ApiMsg::WakeSceneBuilder{}}));
  ASSERT_TRUE(h.api_sender.send(api::ApiMsg{api::ApiMsg::ShutDown{}}));
  // Skips other requests until Stop shows that the backend has begun to shut down.
  while (true) {
    auto request = h.low_priority_requests.recv();
    ASSERT_TRUE(request);
    if (std::holds_alternative<SceneRequest::Stop>(request.value().value)) break;
  }
  // The backend waits for this answer to its Stop; without it the join below would block.
  ASSERT_TRUE(h.scene_results.send(SceneResult{SceneResult::Stopped{}}));
  backend.join();

  const std::vector<fs::path> files = recordings();
  ASSERT_EQ(files.size(), 2u);
  const std::string first = files[0].string();
  ASSERT_EQ(first.rfind("vx-log-", 0), 0u);
  ASSERT_EQ(first.substr(first.size() - 4), ".log");
  EXPECT_EQ(files[1].string(), first.substr(0, first.size() - 4) + "-1.log");
  // The first command to switch on arrives before there is a recorder and is not logged. The three
  // lines are the repeated "on", the WakeUp and the "off", which is written before the recorder
  // goes away. The WakeUp sent while recording was off appears in neither file.
  EXPECT_EQ(read(dir_ / files[0]),
            "2026-12-19T13:05:02Z:7ms - ApiMsg::DebugCommand\n"
            "2026-12-19T13:05:02Z:7ms - ApiMsg::WakeUp\n"
            "2026-12-19T13:05:02Z:7ms - ApiMsg::DebugCommand\n");
  EXPECT_EQ(read(dir_ / files[1]),
            "2026-12-19T13:05:02Z:7ms - ApiMsg::WakeSceneBuilder\n"
            "2026-12-19T13:05:02Z:7ms - ApiMsg::ShutDown\n");
}

}  // namespace
}  // namespace vexil
