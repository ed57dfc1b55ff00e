// The API exports against a stand-in render backend: namespaces, documents, keys and sending,
// checked by what the backend receives on its channels.
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"
#include "tests/support/fake_backend/fake_backend.h"
#include "vexil_api/src/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kNullLine = "Pointer must not be null!\n";
constexpr const char* kEmptyLine = "from_raw(): Pointer must not be null!\n";

template <typename T>
bool cell_is_full(T* handle) {
  return *reinterpret_cast<void**>(handle) != nullptr;
}

uint32_t namespace_of(VexilDocumentId* document) {
  VexilIdNamespace* ns = vexil_document_id_get_id_namespace(document);
  const uint32_t value = vexil_id_namespace_get_id(ns);
  vexil_id_namespace_drop(ns);
  return value;
}

bool received(const vexil::test::FakeBackend& backend, const std::string& message) {
  const std::vector<std::string> messages = backend.messages();
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

class ApiExportTest : public testing::Test {
 protected:
  void SetUp() override {
    // The handle vexil_init would fill, holding a sender to the stand-in backend.
    sender_ = reinterpret_cast<VexilRenderApiSender*>(
        hamper::ValueBox<vexil::api::RenderApiSender>::into_raw(backend_.make_sender()));
    api_ = vexil_render_api_sender_create_api(sender_);
  }
  void TearDown() override {
    vexil_render_api_drop(api_);
    vexil_render_api_sender_drop(sender_);
  }

  vexil::test::FakeBackend backend_;
  VexilRenderApiSender* sender_ = nullptr;
  VexilRenderApi* api_ = nullptr;
};

TEST_F(ApiExportTest, SenderHandlesStartEmptyAndGiveNoApiWhenNullOrEmpty) {
  VexilRenderApiSender* empty = vexil_render_api_sender_null();
  EXPECT_FALSE(cell_is_full(empty));
  testing::internal::CaptureStderr();
  EXPECT_EQ(vexil_render_api_sender_create_api(nullptr), nullptr);
  EXPECT_EQ(vexil_render_api_sender_create_api(empty), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kEmptyLine);
  vexil_render_api_sender_drop(empty);
  vexil_render_api_sender_drop(nullptr);
  vexil_render_api_drop(nullptr);
}

// Documents and the three key kinds share one counter from 0, in the API handle's namespace; a
// second API handle has a namespace and a counter of its own.
TEST_F(ApiExportTest, DocumentsAndKeysShareOneCounterInTheApisNamespace) {
  ASSERT_NE(api_, nullptr);
  VexilDocumentId* document = vexil_api_add_document(api_, 800, 600, 0);
  VexilImageKey* image = vexil_api_generate_image_key(api_);
  VexilFontKey* font = vexil_api_generate_font_key(api_);
  VexilFontInstanceKey* instance = vexil_api_generate_font_instance_key(api_);
  EXPECT_EQ(vexil_document_id_get_id(document), 0u);
  EXPECT_EQ(namespace_of(document), 1u);
  EXPECT_EQ(vexil_image_key_get_id(image), 1u);
  EXPECT_EQ(vexil_font_key_get_id(font), 2u);
  EXPECT_EQ(vexil_font_instance_key_get_id(instance), 3u);
  VexilIdNamespace* key_ns = vexil_image_key_get_id_namespace(image);
  EXPECT_EQ(vexil_id_namespace_get_id(key_ns), 1u);

  VexilRenderApi* second = vexil_render_api_sender_create_api(sender_);
  VexilImageKey* other = vexil_api_generate_image_key(second);
  VexilIdNamespace* other_ns = vexil_image_key_get_id_namespace(other);
  EXPECT_EQ(vexil_id_namespace_get_id(other_ns), 2u);
  EXPECT_EQ(vexil_image_key_get_id(other), 0u);

  backend_.sync();
  ASSERT_EQ(backend_.added_documents().size(), 1u);
  EXPECT_EQ(backend_.added_documents()[0], (vexil::api::DocumentId{{1}, 0}));

  vexil_id_namespace_drop(other_ns);
  vexil_image_key_drop(other);
  vexil_render_api_drop(second);
  backend_.sync();
  EXPECT_EQ(backend_.cleared_namespaces(), (std::vector<vexil::api::IdNamespace>{{2}}));
  vexil_id_namespace_drop(key_ns);
  vexil_font_instance_key_drop(instance);
  vexil_font_key_drop(font);
  vexil_image_key_drop(image);
  vexil_document_id_drop(document);
}

// The transaction is taken only when the API handle and the document are both there; the
// display list then reaches the backend with its bytes.
TEST_F(ApiExportTest, SendTransactionConsumesTheTransactionOnlyWhenItCanBeSent) {
  VexilDocumentId* document = vexil_api_add_document(api_, 100, 100, 0);
  VexilPipelineId* pipeline = vexil_pipeline_id_new(1, 0);
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(pipeline, 100, 100);
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_display_list_push_rect(builder, props, 1, 0, 0, 1);
  VexilEpoch* epoch = vexil_epoch_new(3);
  VexilTransaction* txn = vexil_transaction_create();
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, 100, 100, builder, false);
  vexil_transaction_set_root_pipeline(txn, pipeline);
  vexil_transaction_generate_frame(txn);

  testing::internal::CaptureStderr();
  vexil_api_send_transaction(nullptr, document, txn);
  EXPECT_TRUE(cell_is_full(txn));
  vexil_api_send_transaction(api_, nullptr, txn);
  EXPECT_TRUE(cell_is_full(txn));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNullLine);

  vexil_api_send_transaction(api_, document, txn);
  EXPECT_FALSE(cell_is_full(txn));
  backend_.sync();
  const auto updates = backend_.updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].documents, (std::vector<vexil::api::DocumentId>{{{1}, 0}}));
  EXPECT_EQ(updates[0].transactions[0],
            "threaded=true, genframe=true, invalidate=false, low_priority=false\n"
            "\t\tSceneMsg::SetDisplayList\n\t\tSceneMsg::SetRootPipeline\n");
  const auto lists = backend_.matched_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].found);
  EXPECT_EQ(lists[0].epoch.value, 3u);
  EXPECT_FALSE(lists[0].bytes.empty());

  vexil_transaction_drop(txn);
  vexil_epoch_drop(epoch);
  vexil_common_item_properties_drop(props);
  vexil_display_list_builder_drop(builder);
  vexil_pipeline_id_drop(pipeline);
  vexil_document_id_drop(document);
}

TEST_F(ApiExportTest, DocumentViewAndDeletionReachTheBackend) {
  VexilDocumentId* document = vexil_api_add_document(api_, 100, 100, -1);
  vexil_api_set_document_view(nullptr, document, 0, 0, 1, 1, 1);
  vexil_api_set_document_view(api_, document, 0, 0, 640, 480, 2);
  vexil_api_delete_document(api_, document);
  backend_.sync();
  const auto updates = backend_.updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].transactions[0],
            "threaded=false, genframe=false, invalidate=false, low_priority=false\n"
            "\t\tSceneMsg::SetDocumentView\n");
  EXPECT_TRUE(received(backend_, "ApiMsg::DeleteDocument"));
  // The document handle is only the identifier: still readable, still the host's to free.
  EXPECT_EQ(vexil_document_id_get_id(document), 0u);
  vexil_document_id_drop(document);
}

TEST_F(ApiExportTest, RequiredApiHandlesAndDocumentAccessors) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vexil_api_add_document(nullptr, 1, 1, 0), nullptr);
  EXPECT_EQ(vexil_api_generate_image_key(nullptr), nullptr);
  EXPECT_EQ(vexil_api_generate_font_key(nullptr), nullptr);
  EXPECT_EQ(vexil_api_generate_font_instance_key(nullptr), nullptr);
  vexil_api_delete_document(nullptr, nullptr);
  vexil_api_delete_document(api_, nullptr);
  std::string six_lines;
  for (int i = 0; i < 6; ++i) six_lines += kNullLine;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), six_lines);

  VexilDocumentId* invalid = vexil_document_id_invalid();
  EXPECT_EQ(vexil_document_id_get_id(invalid), 0u);
  EXPECT_EQ(namespace_of(invalid), 0u);
  EXPECT_EQ(namespace_of(nullptr), 0u);
  EXPECT_EQ(vexil_document_id_get_id(nullptr), 0u);
  vexil_document_id_drop(invalid);
}

}  // namespace
