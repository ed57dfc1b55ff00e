/*
 * Exercises RenderApi handles from the caller's side and checks what arrives at a fake backend:
 * message names, update records, the bytes matched to each display list, and the log. A handle
 * comes from the backend's sender through create_api, which sends a request and waits for the
 * answer. Calls on a handle return before the backend has dealt with them, so the tests call
 * sync() before reading what was recorded. The last three tests leave the fake backend out and use
 * bare channels, which lets them break the create_api exchange at a chosen moment.
 */
#include "vexil_api/src/api.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/support/fake_backend/fake_backend.h"

namespace vexil::api {
namespace {

using vexil::test::FakeBackend;

// The tests only compare the bytes and do not read them as items, so one or two marker bytes are
// enough to tell lists apart.
DisplayListBuilder::Finalized raw_list(PipelineId pipeline, std::vector<uint8_t> bytes) {
  return {pipeline, LayoutSize{100, 100}, BuiltDisplayList::from_data(std::move(bytes), {})};
}

TEST(RenderApiTest, HandlesGetSuccessiveNamespacesAndShareOneCounterForKeysAndDocuments) {
  FakeBackend backend;
  RenderApi first = backend.sender().create_api();
  RenderApi second = backend.sender().create_api();
  EXPECT_EQ(first.get_namespace_id(), IdNamespace{1});
  EXPECT_EQ(second.get_namespace_id(), IdNamespace{2});

  const IdNamespace ns = second.get_namespace_id();
  // The order of these four calls fixes the numbers: a call added between them moves each later
  // number up by one.
  EXPECT_EQ(second.generate_image_key(), ImageKey::new_(ns, 0));
  EXPECT_EQ(second.add_document(DeviceIntSize{800, 600}, 0), DocumentId::new_(ns, 1));
  EXPECT_EQ(second.generate_font_key(), FontKey::new_(ns, 2));
  EXPECT_EQ(second.generate_font_instance_key(), FontInstanceKey::new_(ns, 3));
  // The other handle's counter is its own.
  EXPECT_EQ(first.generate_image_key(), ImageKey::new_(IdNamespace{1}, 0));

  backend.sync();
  EXPECT_EQ(backend.added_documents(), (std::vector<DocumentId>{DocumentId::new_(ns, 1)}));
}

TEST(RenderApiTest, DroppingAHandleClearsItsNamespaceOnce) {
  FakeBackend backend;
  {
    RenderApi api = backend.sender().create_api();
    RenderApi moved = std::move(api);  // the moved-from handle sends nothing
  }
  backend.sync();
  // Two objects are destroyed at the end of the block, yet one clear is expected, because the move
  // hands over the duty to send it.
  EXPECT_EQ(backend.cleared_namespaces(), (std::vector<IdNamespace>{IdNamespace{1}}));
}

TEST(RenderApiTest, SceneMessageTravelsAloneWithAllFlagsFalse) {
  FakeBackend backend;
  RenderApi api = backend.sender().create_api();
  const DocumentId doc = api.add_document(DeviceIntSize{10, 10}, 0);
  api.set_document_view(doc, DeviceIntRect{{0, 0}, {10, 10}}, 2.0f);
  api.delete_document(doc);
  backend.sync();

  const auto updates = backend.updates();
  // Deleting the document is a message of its own kind, so the view change is the single update.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].documents, (std::vector<DocumentId>{doc}));
  EXPECT_EQ(updates[0].transactions,
            (std::vector<std::string>{
                "threaded=false, genframe=false, invalidate=false, low_priority=false\n"
                "\t\tSceneMsg::SetDocumentView\n"}));
  const auto messages = backend.messages();
  // The final flush matches no call on the handle; it goes with sync().
  const std::vector<std::string> expected = {"ApiMsg::CloneApi", "ApiMsg::AddDocument",
                                             "ApiMsg::UpdateDocuments", "ApiMsg::DeleteDocument",
                                             "ApiMsg::FlushSceneBuilder"};
  EXPECT_EQ(messages, expected);
}

TEST(RenderApiTest, TransactionPayloadsAreQueuedBeforeItsMessage) {
  FakeBackend backend;
  RenderApi api = backend.sender().create_api();
  const DocumentId doc = api.add_document(DeviceIntSize{10, 10}, 0);
  Transaction txn;
  // Both lists share epoch 1 and differ in pipeline and marker byte, so a payload given to the
  // wrong list shows up below.
  txn.set_display_list(Epoch{1}, std::nullopt, LayoutSize{10, 10}, raw_list({0, 1}, {0xA1}), true);
  txn.set_display_list(Epoch{1}, std::nullopt, LayoutSize{10, 10}, raw_list({0, 2}, {0xB2}), true);
  txn.set_root_pipeline(PipelineId{0, 1});
  txn.generate_frame();
  api.send_transaction(doc, std::move(txn));
  backend.sync();

  const auto updates = backend.updates();
  ASSERT_EQ(updates.size(), 1u);
  // Both payloads must already be waiting when the update arrives; if the message went first, this
  // could be 0 or 1.
  EXPECT_EQ(updates[0].payloads_ready, 2u);
  const auto matched = backend.matched_lists();
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0].pipeline, (PipelineId{0, 1}));
  EXPECT_EQ(matched[0].bytes, (std::vector<uint8_t>{0xA1}));
  EXPECT_EQ(matched[1].pipeline, (PipelineId{0, 2}));
  EXPECT_EQ(matched[1].bytes, (std::vector<uint8_t>{0xB2}));
}

// Sent alone, a display list would travel without its bytes and take those of another handle's
// transaction for the same (epoch, pipeline id), leaving that transaction waiting for ever.
TEST(RenderApiTest, SceneMessageWithADisplayListIsRefusedAndTakesNoOtherBytes) {
  // Declared first and so destroyed last: the sink is still in place while the handles and the
  // backend go away.
  vexil::log::CaptureSink logs;
  FakeBackend backend;
  RenderApi lone = backend.sender().create_api();
  RenderApi other = backend.sender().create_api();
  const DocumentId lone_doc = lone.add_document(DeviceIntSize{10, 10}, 0);
  const DocumentId other_doc = other.add_document(DeviceIntSize{10, 10}, 0);

  // Uses the same epoch and pipeline as the transaction below, so if it were sent, the backend
  // could not tell whose bytes 0xC3 are.
  lone.send_scene_msg(lone_doc, SceneMsg{SceneMsg::SetDisplayList{
                                    Epoch{1}, PipelineId{0, 1}, std::nullopt, LayoutSize{10, 10},
                                    LayoutSize{10, 10}, DisplayListDescriptor{}, false}});
  Transaction txn;
  txn.set_display_list(Epoch{1}, std::nullopt, LayoutSize{10, 10}, raw_list({0, 1}, {0xC3}), false);
  other.send_transaction(other_doc, std::move(txn));
  backend.sync();

  const auto matched = backend.matched_lists();
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].document, other_doc);
  EXPECT_EQ(matched[0].bytes, (std::vector<uint8_t>{0xC3}));
  EXPECT_EQ(backend.updates().size(), 1u);
  EXPECT_EQ(logs.messages("vexil_api::api"),
            (std::vector<std::string>{
                "SceneMsg::SetDisplayList for PipelineId(0, 1) at Epoch(1) not sent: a display "
                "list travels only in a transaction, with its bytes"}));
}

// Two handles sending lists with the same (epoch, pipeline) at once, as two C hosts' defaults
// would: every document must get its own bytes.
TEST(RenderApiTest, ConcurrentHandlesWithEqualEpochAndPipelineGetTheirOwnBytes) {
  // The round number travels in one byte and wraps after 255, so round 300 carries 44; the check
  // at the end narrows its own count in the same way.
  constexpr int kRounds = 400;
  FakeBackend backend;
  // Each worker writes only its own element and the main thread reads them after both joins, so no
  // lock is needed.
  DocumentId docs[2];
  auto worker = [&](int which) {
    RenderApi api = backend.sender().create_api();
    docs[which] = api.add_document(DeviceIntSize{10, 10}, 0);
    for (int i = 0; i < kRounds; ++i) {
      Transaction txn;
      txn.set_display_list(
          Epoch{0}, std::nullopt, LayoutSize{1, 1},
          raw_list(PipelineId{0, 0}, {static_cast<uint8_t>(which), static_cast<uint8_t>(i)}),
          false);
      api.send_transaction(docs[which], std::move(txn));
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  a.join();
  b.join();
  backend.sync();

  const auto matched = backend.matched_lists();
  ASSERT_EQ(matched.size(), 2u * kRounds);
  // The round expected next for each document. The two workers may interleave freely, but within
  // one document the lists must come in the order sent.
  int next_round[2] = {0, 0};
  for (const auto& m : matched) {
    ASSERT_TRUE(m.found);
    ASSERT_EQ(m.bytes.size(), 2u);
    // A document that is not docs[0] is taken for docs[1] here, and the next assertion checks that
    // guess.
    const int which = m.document == docs[0] ? 0 : 1;
    ASSERT_EQ(m.document, docs[which]);
    ASSERT_EQ(m.bytes[0], which) << "a document got another document's list";
    ASSERT_EQ(m.bytes[1], static_cast<uint8_t>(next_round[which]++));
  }
}

TEST(RenderApiTest, DroppingAHandleAfterTheBackendHasGoneIsSilent) {
  vexil::log::CaptureSink logs;
  auto backend = std::make_unique<FakeBackend>();
  RenderApi api = backend->sender().create_api();
  backend->shut_down();
  // Capturing starts after the shutdown, so only the drop's own output counts on stderr, while the
  // log sink has listened since the start of the test.
  testing::internal::CaptureStderr();
  { RenderApi dropped = std::move(api); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(logs.records().empty());
}

// ---- create_api failures ----

struct RawChannels {
  MsgChannelPair<ApiMsg> api = msg_channel<ApiMsg>();
  MsgChannelPair<Payload> payload = payload_channel();
  // Members are initialised in declaration order, so this one must stay below the two channels it
  // clones from.
  RenderApiSender sender{api.sender.clone(), payload.sender.clone()};
};

TEST(RenderApiSenderDeathTest, CloneApiThatCannotBeSentIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RawChannels c;
        { auto gone = std::move(c.api.receiver); }
        (void)c.sender.create_api();
      },
      "Failed to send CloneApi message: cannot send on closed channel");
}

TEST(RenderApiSenderDeathTest, ReplyDroppedWhileBackendAliveIsFatal) {
  // In this style the child process runs the binary again up to the death statement instead of
  // going on from a bare fork, which matters here because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RawChannels c;
        // Takes the request and drops it unanswered; the receiving end stays alive.
        std::thread backend([&] { (void)c.api.receiver.recv(); });
        backend.detach();
        (void)c.sender.create_api();
      },
      "CloneApi message response was dropped while Vexil was still alive: receiving on a closed "
      "channel");
}

TEST(RenderApiSenderDeathTest, BackendGoneBeforeAnsweringIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RawChannels c;
        // Takes the request, then closes the API channel before the request is destroyed.
        std::thread backend([rx = std::move(c.api.receiver)]() mutable {
          // Keeping the request in a local holds its reply end open until the receiver below is
          // gone. Released the other way round, the reply would close while the API channel is
          // still open, and the message would be that of the previous test.
          auto request = rx.recv();
          { auto gone = std::move(rx); }
        });
        backend.detach();
        (void)c.sender.create_api();
      },
      "Vexil was shut down before processing CloneApi: receiving on a closed channel");
}

}  // namespace
}  // namespace vexil::api
