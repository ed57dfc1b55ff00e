// The API exports against a stand-in render backend: namespaces, documents, keys and sending,
// checked by what the backend receives on its channels.
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"
#include "tests/support/fake_backend/fake_backend.h"
#include "vexil_api/src/api.h"
#include "vexil_api/src/display_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Captured stderr is compared whole, so these texts must match to the last newline, and an extra
// line from any call inside a capture fails the test.
constexpr const char* kNullLine = "Pointer must not be null!\n";
constexpr const char* kEmptyLine = "from_raw(): Pointer must not be null!\n";

// A handle points to a cell that itself holds a pointer. This reads that inner pointer: null means
// the cell is empty or its content has been taken. The handle is dereferenced, so it must not be
// null.
template <typename T>
bool cell_is_full(T* handle) {
  return *reinterpret_cast<void**>(handle) != nullptr;
}

// The getter hands out a namespace handle that the caller has to drop, so the number is read out
// first and the handle freed before returning.
uint32_t namespace_of(VexilDocumentId* document) {
  VexilIdNamespace* ns = vexil_document_id_get_id_namespace(document);
  const uint32_t value = vexil_id_namespace_get_id(ns);
  vexil_id_namespace_drop(ns);
  return value;
}

// Looks for one message equal to the whole text, in a snapshot of what has arrived so far. Call
// `backend_.sync()` first, or a message still on its way can be missed.
bool received(const vexil::test::FakeBackend& backend, const std::string& message) {
  const std::vector<std::string> messages = backend.messages();
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Gives each test a fresh backend, one sender and one API handle. The tests drop whatever else
// they create. They also count on `api_` being the first handle made from the sender, because they
// expect its namespace to be 1.
class ApiExportTest : public testing::Test {
 protected:
  void SetUp() override {
    // The handle vexil_init would fill, holding a sender to the stand-in backend.
    sender_ = reinterpret_cast<VexilRenderApiSender*>(
        hamper::ValueBox<vexil::api::RenderApiSender>::into_raw(backend_.make_sender()));
    // May give null, which is not checked here; the first test to use the handle for documents and
    // keys asserts it.
    api_ = vexil_render_api_sender_create_api(sender_);
  }
  // Runs before the fixture's members are destroyed, so `backend_` is still there when dropping
  // the API handle reports its namespace as cleared.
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
  // Both refusals fall inside one capture and together print a single line, so one of the two
  // calls is silent.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vexil_render_api_sender_create_api(nullptr), nullptr);
  EXPECT_EQ(vexil_render_api_sender_create_api(empty), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kEmptyLine);
  // The drops come after the captured text was read: they show that an empty cell and null
  // pointers are accepted, but what they might print is not checked.
  vexil_render_api_sender_drop(empty);
  vexil_render_api_sender_drop(nullptr);
  vexil_render_api_drop(nullptr);
}

// Documents and the three key kinds share one counter from 0, in the API handle's namespace; a
// second API handle has a namespace and a counter of its own.
TEST_F(ApiExportTest, DocumentsAndKeysShareOneCounterInTheApisNamespace) {
  ASSERT_NE(api_, nullptr);
  // The order of these four calls fixes the numbers below: document 0, image key 1, font key 2,
  // font instance key 3. Adding a call in between shifts the later ones.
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

  // Made from the same sender, yet its first key is 0 again, under namespace 2. The namespace is
  // what keeps it apart from the document that is number 0 in namespace 1.
  VexilRenderApi* second = vexil_render_api_sender_create_api(sender_);
  VexilImageKey* other = vexil_api_generate_image_key(second);
  VexilIdNamespace* other_ns = vexil_image_key_get_id_namespace(other);
  EXPECT_EQ(vexil_id_namespace_get_id(other_ns), 2u);
  EXPECT_EQ(vexil_image_key_get_id(other), 0u);

  // Wait for the backend to work through its channels before looking at what it recorded.
  backend_.sync();
  ASSERT_EQ(backend_.added_documents().size(), 1u);
  EXPECT_EQ(backend_.added_documents()[0], (vexil::api::DocumentId{{1}, 0}));

  vexil_id_namespace_drop(other_ns);
  vexil_image_key_drop(other);
  // Dropping an API handle clears its namespace at the backend. Only 2 is expected, since `api_`
  // lives until TearDown.
  vexil_render_api_drop(second);
  backend_.sync();
  EXPECT_EQ(backend_.cleared_namespaces(), (std::vector<vexil::api::IdNamespace>{{2}}));
  // Key and namespace handles are separate allocations: each is dropped on its own, whatever
  // became of the API handle that made the identifiers.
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
  // An epoch unlike the other numbers here, so that finding 3 beside the received list shows it
  // travelled with it.
  VexilEpoch* epoch = vexil_epoch_new(3);
  VexilTransaction* txn = vexil_transaction_create();
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, 100, 100, builder, false);
  vexil_transaction_set_root_pipeline(txn, pipeline);
  // Shows up as `genframe=true` in the transaction's summary, not as a scene message of its own.
  vexil_transaction_generate_frame(txn);

  testing::internal::CaptureStderr();
  // Each refusal has to leave the cell full, or the host would lose its transaction to a failed
  // call. The two together print one line, so one of them is silent.
  vexil_api_send_transaction(nullptr, document, txn);
  EXPECT_TRUE(cell_is_full(txn));
  vexil_api_send_transaction(api_, nullptr, txn);
  EXPECT_TRUE(cell_is_full(txn));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNullLine);

  // With both handles there, the content moves out and the cell is left empty. The cell itself
  // still belongs to the host, which drops it at the end.
  vexil_api_send_transaction(api_, document, txn);
  EXPECT_FALSE(cell_is_full(txn));
  backend_.sync();
  const auto updates = backend_.updates();
  // One update in all also proves that the two refused sends delivered nothing.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].documents, (std::vector<vexil::api::DocumentId>{{{1}, 0}}));
  EXPECT_EQ(updates[0].transactions[0],
            "threaded=true, genframe=true, invalidate=false, low_priority=false\n"
            "\t\tSceneMsg::SetDisplayList\n\t\tSceneMsg::SetRootPipeline\n");
  // The display list's bytes are recorded apart from the transaction; `found` and the epoch tie
  // the two together.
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
  // A null API handle makes this a call without effect: the single update expected below is the
  // one from the next call.
  vexil_api_set_document_view(nullptr, document, 0, 0, 1, 1, 1);
  vexil_api_set_document_view(api_, document, 0, 0, 640, 480, 2);
  vexil_api_delete_document(api_, document);
  backend_.sync();
  // Setting the view arrives as a transaction with one scene message and no frame request.
  // Deleting the document is a message of its own, so it adds no second update.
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
  // One line for each of the six calls above: four that return null and two deletions. The
  // deletion with both pointers null reports once, not once per pointer.
  std::string six_lines;
  for (int i = 0; i < 6; ++i) six_lines += kNullLine;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), six_lines);

  // The invalid identifier is 0 in namespace 0. A real first document is also number 0, so only
  // the namespace, which starts at 1 for API handles, tells them apart.
  VexilDocumentId* invalid = vexil_document_id_invalid();
  EXPECT_EQ(vexil_document_id_get_id(invalid), 0u);
  EXPECT_EQ(namespace_of(invalid), 0u);
  EXPECT_EQ(namespace_of(nullptr), 0u);
  EXPECT_EQ(vexil_document_id_get_id(nullptr), 0u);
  vexil_document_id_drop(invalid);
}

// A host's whole sequence up to the send, as a renderer would receive it: an image resource and
// a list with a rectangle inside a clip and a reference frame, a gradient, the image, a border
// and a box shadow, one refused push among them, the root pipeline and a frame request.
TEST_F(ApiExportTest, HostSequenceDeliversTheWholeListAndItsImage) {
  VexilDocumentId* document = vexil_api_add_document(api_, 64, 64, 0);
  VexilImageKey* key = vexil_api_generate_image_key(api_);
  VexilPipelineId* pipeline = vexil_pipeline_id_new(0, 1);
  VexilSpatialId* root_space = vexil_spatial_id_root_reference_frame(pipeline);
  VexilClipId* root_clip = vexil_clip_id_root(pipeline);
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(pipeline, 64, 64);

  const float origin[2] = {8, 8};
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The returned spatial id names the new frame; the clip and the rectangle below are placed in
  // it.
  VexilSpatialId* frame = vexil_display_list_builder_push_reference_frame_transform_value(
      builder, origin, root_space, VEXIL_TRANSFORM_STYLE_FLAT, identity);
  VexilClipId* clip =
      vexil_display_list_define_clip(builder, root_clip, frame, 0, 0, 16, 16, nullptr, nullptr);
  VexilCommonItemProperties* inner = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_id(inner, clip);
  vexil_common_item_properties_set_spatial_id(inner, frame);
  vexil_common_item_properties_set_clip_rect(inner, 0, 0, 32, 32);
  vexil_display_list_push_rect(builder, inner, 1, 0, 0, 1);
  // Closes the frame before the items that use the root space are pushed. The pop is an item of
  // its own in the list read back below.
  vexil_display_list_builder_pop_reference_frame(builder);

  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_id(props, root_clip);
  vexil_common_item_properties_set_spatial_id(props, root_space);
  vexil_common_item_properties_set_clip_rect(props, 0, 32, 64, 32);
  // Both stops must be in the vector before the gradient is created from it. They sit at 0 and 1,
  // the two ends of the line from x = 0 to x = 64.
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  vexil_gradient_stop_vector_add(stops, 0, 0, 0, 1, 1);
  vexil_gradient_stop_vector_add(stops, 1, 0, 1, 0, 1);
  const float start[2] = {0, 0}, end[2] = {64, 0}, band[4] = {0, 32, 64, 8};
  const float tile[2] = {64, 8}, no_spacing[2] = {0, 0};
  VexilLinearGradient* gradient = vexil_display_list_create_linear_gradient(
      builder, start, end, stops, VEXIL_EXTEND_MODE_CLAMP);
  vexil_display_list_push_linear_gradient(builder, props, band, gradient, tile, no_spacing);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  const float image_bounds[4] = {40, 0, 2, 2};
  // The capture surrounds only the refused push, so its message can be compared whole. 7 is out of
  // range for an image rendering, and the valid push that follows supplies the only Image item in
  // the list.
  testing::internal::CaptureStderr();
  vexil_display_list_push_image(builder, props, image_bounds, 7, VEXIL_ALPHA_TYPE_ALPHA, key,
                                white);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vexil_display_list_push_image: 7 is not an image rendering\n");
  vexil_display_list_push_image(builder, props, image_bounds, VEXIL_IMAGE_RENDERING_AUTO,
                                VEXIL_ALPHA_TYPE_ALPHA, key, white);
  VexilNormalBorder* border = vexil_normal_border_uniform(0, 0, 0, 1, VEXIL_BORDER_STYLE_SOLID, 0);
  const float border_bounds[4] = {0, 48, 16, 16}, widths[4] = {2, 2, 2, 2};
  vexil_display_list_push_normal_border(builder, props, border_bounds, widths, border);
  // The offset is passed as a cell holding a pointer, both from malloc because the test releases
  // both with `free`.
  auto** offset = static_cast<VexilLayoutVector**>(std::malloc(sizeof(VexilLayoutVector*)));
  *offset = static_cast<VexilLayoutVector*>(std::malloc(sizeof(VexilLayoutVector)));
  **offset = VexilLayoutVector{2, 2};
  VexilBorderRadius* no_radius = vexil_border_radius_default();
  vexil_display_list_push_box_shadow(builder, props, 32, 48, 8, 8, offset, white, 2, 0, no_radius,
                                     VEXIL_BOX_SHADOW_CLIP_MODE_OUTSET);

  VexilTransaction* txn = vexil_transaction_create();
  VexilImageDescriptor* descriptor = vexil_image_descriptor_default();
  vexil_image_descriptor_set_size(descriptor, 2, 2);
  // Again a cell holding a pointer, but here the struct and the pixels pass to the image data: the
  // test frees only the outer cell afterwards. Both must therefore come from the heap, not the
  // stack.
  auto** array = static_cast<HamperArray**>(std::malloc(sizeof(HamperArray*)));
  *array = static_cast<HamperArray*>(std::malloc(sizeof(HamperArray)));
  // 2 by 2 pixels at 4 bytes each make the 16 bytes, matching the size set in the descriptor.
  auto* pixels = static_cast<uint8_t*>(std::malloc(16));
  std::fill(pixels, pixels + 16, uint8_t{255});
  **array = HamperArray{pixels, 16, 16, true};
  VexilImageData* data = vexil_image_data_new_raw(array);
  vexil_transaction_add_image(txn, key, descriptor, data, 0);
  VexilEpoch* epoch = vexil_epoch_new(1);
  // The list is handed over here, after the last push, so that it holds everything pushed above.
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, 64, 64, builder, false);
  vexil_transaction_set_root_pipeline(txn, pipeline);
  vexil_transaction_generate_frame(txn);
  vexil_api_send_transaction(api_, document, txn);

  backend_.sync();
  const auto updates = backend_.updates();
  ASSERT_EQ(updates.size(), 1u);
  // The image was added before the display list, yet it is listed last: resource updates follow
  // the scene messages in this summary.
  EXPECT_EQ(updates[0].transactions[0],
            "threaded=true, genframe=true, invalidate=false, low_priority=false\n"
            "\t\tSceneMsg::SetDisplayList\n\t\tSceneMsg::SetRootPipeline\n"
            "\t\tResourceUpdate::AddImage size(2\u00d72)\n");
  const auto lists = backend_.matched_lists();
  ASSERT_EQ(lists.size(), 1u);
  // Rebuilds a list from nothing but the bytes that crossed the channel, so iterating it checks
  // what a renderer would read. `lists` has to stay alive while the span into it is in use.
  const vexil::api::BuiltDisplayList list =
      vexil::api::BuiltDisplayList::from_data(std::span<const uint8_t>(lists[0].bytes), {});
  std::vector<std::string> kinds;
  auto iter = list.iter();
  while (auto item = iter.next()) kinds.emplace_back(item->item().kind_name());
  // The kinds come back in push order. The refused image left no item, and the gradient's stops do
  // not appear as an item of their own.
  EXPECT_EQ(kinds, (std::vector<std::string>{"PushReferenceFrame", "Clip", "Rectangle",
                                             "PopReferenceFrame", "Gradient", "Image", "Border",
                                             "BoxShadow"}));

  vexil_epoch_drop(epoch);
  vexil_image_data_drop(data);
  std::free(array);
  vexil_image_descriptor_drop(descriptor);
  // Already emptied by the send; this frees the cell.
  vexil_transaction_drop(txn);
  vexil_border_radius_drop(no_radius);
  // The inner pointer goes first, since it is read through the cell. `free` accepts null, so this
  // holds even if the push emptied the cell.
  std::free(*offset);
  std::free(offset);
  vexil_normal_border_drop(border);
  vexil_color_drop(white);
  vexil_linear_gradient_drop(gradient);
  vexil_gradient_stop_vector_drop(stops);
  vexil_common_item_properties_drop(props);
  vexil_common_item_properties_drop(inner);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(frame);
  // The builder, like the keys, ids and colors passed to the calls above, was only lent and is
  // still the host's to drop.
  vexil_display_list_builder_drop(builder);
  vexil_clip_id_drop(root_clip);
  vexil_spatial_id_drop(root_space);
  vexil_pipeline_id_drop(pipeline);
  vexil_image_key_drop(key);
  vexil_document_id_drop(document);
}

}  // namespace
