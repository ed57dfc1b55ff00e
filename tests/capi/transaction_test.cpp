// The transaction exports seen from the engine's side: what each call leaves in the transaction
// held by the handle, what it takes from the host's handles, and what it refuses.
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/messages.h"
#include "vexil_api/src/transaction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace {

using vexil::api::ResourceUpdate;
using vexil::api::SceneMsg;
using vexil::api::Transaction;

// Printed when a handle pointer that must be given is itself null. Captures are compared whole,
// newline included, so a call that printed a second line would fail the test too.
constexpr const char* kNullLine = "Pointer must not be null!\n";
// Printed when the handle's cell exists but holds null, as a handle does once its value has been
// taken.
constexpr const char* kEmptyLine = "from_raw(): Pointer must not be null!\n";

// Reads a handle as a pointer to a single pointer, which is null once the value is gone. The
// handle itself is dereferenced, so it must not be null.
template <typename T>
bool cell_is_full(T* handle) {
  return *reinterpret_cast<void**>(handle) != nullptr;
}

// Builds a spent handle by hand: a malloc'd cell holding null. The tests hand it to the matching
// drop export at the end, which must accept an empty cell.
template <typename T>
T* empty_cell() {
  auto* cell = static_cast<void**>(std::malloc(sizeof(void*)));
  *cell = nullptr;
  // The handle types are only names for the cell here, so one template can stand in for each of
  // them.
  return reinterpret_cast<T*>(cell);
}

// A host-built array handle over `length` bytes of malloc'd memory.
HamperArray** host_array(size_t length, bool owned) {
  // malloc(0) may return null, so a zero length still asks for one byte and the data pointer stays
  // distinguishable from a buffer that was taken.
  auto* buffer = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  // The bytes count up from 0 so that a test can recognise them later: a length of 8 gives 0 to 7,
  // which the font test looks for in the transaction.
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i);
  auto* array = static_cast<HamperArray*>(std::malloc(sizeof(HamperArray)));
  *array = HamperArray{buffer, length, length, owned};
  // The handle is one more allocation around the array, so an untouched one has three blocks to
  // free: buffer, array and cell.
  auto** cell = static_cast<HamperArray**>(std::malloc(sizeof(HamperArray*)));
  *cell = array;
  return cell;
}

// Frees a host_array handle in whichever state an export left it. An emptied cell frees just
// itself, and a taken buffer is null, which free ignores. The order runs from the inside out
// because each block is reached through the next.
void free_array(HamperArray** cell) {
  if (*cell != nullptr) {
    std::free((*cell)->data);  // the host's buffer, or null once taken
    std::free(*cell);
  }
  std::free(cell);
}

// Raw image data of `length` bytes.
VexilImageData* raw_data(size_t length) {
  // Marked as owned, so the image data takes the buffer over and the host has no copy left to
  // free.
  HamperArray** array = host_array(length, true);
  VexilImageData* data = vexil_image_data_new_raw(array);
  // The array and its buffer went into the image data; only the outer cell still belongs to the
  // host, so free_array is not needed.
  std::free(array);
  return data;
}

// Makes an RGBA8 descriptor, four bytes to a pixel; a stride of 0 stands for rows packed without
// gaps, 8 bytes for a width of 2. Nothing is checked here, so the refusal test can pass negative
// sizes and offsets through it. The caller drops the result.
VexilImageDescriptor* descriptor(int32_t width, int32_t height, int32_t stride = 0,
                                 int32_t offset = 0) {
  VexilImageDescriptor* d = vexil_image_descriptor_default();  // RGBA8
  vexil_image_descriptor_set_size(d, width, height);
  vexil_image_descriptor_set_stride(d, stride);
  vexil_image_descriptor_set_offset(d, offset);
  return d;
}

// Gives each test a new transaction and an image key. Tests act through the C exports on `txn_`
// and then look inside the same handle with the C++ types.
class TransactionExportTest : public testing::Test {
 protected:
  void SetUp() override {
    txn_ = vexil_transaction_create();
    ns_ = vexil_id_namespace_default();
    // The id 3 is the "image 3" of the refusal lines expected below.
    key_ = vexil_image_key_new(ns_, 3);
  }
  // The key and namespace are separate handles and each needs its own drop. The transaction's cell
  // is dropped here even when a test has finalised its contents.
  void TearDown() override {
    vexil_image_key_drop(key_);
    vexil_id_namespace_drop(ns_);
    vexil_transaction_drop(txn_);
  }

  // Views the handle as the library's own box and returns the transaction in place, without a
  // copy, so later calls show through it. The handle must be full.
  const Transaction& txn() const {
    return *reinterpret_cast<hamper::ValueBox<Transaction>*>(txn_)->value;
  }
  // The transaction as the backend receives it; the handle is left empty.
  vexil::api::TransactionMsg finalize() {
    // Finalising moves the transaction out of the box, so a test calls this after its last use of
    // txn().
    auto* cell = reinterpret_cast<hamper::ValueBox<Transaction>*>(txn_);
    return std::move(*cell->value).finalize().msg;
  }

  VexilTransaction* txn_ = nullptr;
  VexilIdNamespace* ns_ = nullptr;
  VexilImageKey* key_ = nullptr;
};

// The arguments differ from one another (pipeline 1 and 2, epoch 7, viewport 640x480, content
// 300x200), so swapped or mixed-up values would show.
TEST_F(TransactionExportTest, DisplayListIsFinalisedIntoOneSceneOperationAndItsPayload) {
  VexilPipelineId* pipeline = vexil_pipeline_id_new(1, 2);
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(pipeline, 300, 200);
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_display_list_push_rect(builder, props, 1, 0, 0, 1);
  VexilEpoch* epoch = vexil_epoch_new(7);

  // The builder is consumed while the epoch is only read, which the next two checks confirm.
  vexil_transaction_set_display_list(txn_, epoch, 0, 0, 1, 1, 640, 480, builder, true);
  EXPECT_FALSE(cell_is_full(builder));
  EXPECT_TRUE(cell_is_full(epoch));

  // Asserted rather than expected, because the next line indexes the list and must not run on an
  // empty one.
  ASSERT_EQ(txn().scene_ops().size(), 1u);
  // std::get throws when the variant holds another message, so it checks the kind of operation as
  // well as reading it.
  const auto& set = std::get<SceneMsg::SetDisplayList>(txn().scene_ops()[0].value);
  EXPECT_EQ(set.epoch.value, 7u);
  EXPECT_EQ(set.pipeline_id, (vexil::api::PipelineId{1, 2}));
  EXPECT_EQ(set.background, (vexil::api::ColorF{0, 0, 1, 1}));
  EXPECT_EQ(set.viewport_size, (vexil::api::LayoutSize{640, 480}));
  // The content size comes from the size the builder was created with, not from the viewport
  // passed in the call.
  EXPECT_EQ(set.content_size, (vexil::api::LayoutSize{300, 200}));
  EXPECT_TRUE(set.preserve_frame_state);
  // The time differs from run to run, so the test asks only that it was filled in.
  EXPECT_NE(set.list_descriptor.send_start_time, 0u);
  ASSERT_EQ(txn().payloads().size(), 1u);
  // The scene operation and its payload travel in separate lists, and both carry the epoch.
  EXPECT_EQ(txn().payloads()[0].epoch.value, 7u);

  // The payload's bytes are the list: one rectangle.
  const vexil::api::BuiltDisplayList list = vexil::api::BuiltDisplayList::from_data(
      txn().payloads()[0].display_list_data.span(), set.list_descriptor);
  auto iter = list.iter();
  auto first = iter.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<vexil::api::DisplayItem::Rectangle>(first->item().value));
  // The end of the iteration right after the first item shows that the list holds the rectangle
  // and nothing else.
  EXPECT_FALSE(iter.next().has_value());

  // A spent builder is a misuse the second time.
  testing::internal::CaptureStderr();
  vexil_transaction_set_display_list(txn_, epoch, 0, 0, 0, 0, 1, 1, builder, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kEmptyLine);
  // Still the one operation from the first call: the refused call recorded nothing.
  EXPECT_EQ(txn().scene_ops().size(), 1u);

  vexil_epoch_drop(epoch);
  vexil_common_item_properties_drop(props);
  // Dropped although its list is gone, since the drop frees the cell that remains.
  vexil_display_list_builder_drop(builder);
  vexil_pipeline_id_drop(pipeline);
}

// The transaction and the epoch are checked before the builder is taken, so a misuse of either
// leaves the host its list.
TEST_F(TransactionExportTest, MisusedTransactionOrEpochLeavesTheBuilderFull) {
  // Every case offers the same builder, which works only as long as each refusal leaves it full.
  VexilPipelineId* pipeline = vexil_pipeline_id_default();
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(pipeline, 1, 1);
  VexilEpoch* epoch = vexil_epoch_new(1);
  VexilEpoch* spent_epoch = empty_cell<VexilEpoch>();
  VexilTransaction* spent_txn = empty_cell<VexilTransaction>();
  struct Case {
    VexilTransaction* txn;
    VexilEpoch* epoch;
    const char* line;
  };
  // Each row has exactly one bad argument, null or spent, first the transaction and then the
  // epoch, so the line printed can come from that argument alone.
  const Case cases[] = {{nullptr, epoch, kNullLine},
                        {spent_txn, epoch, kEmptyLine},
                        {txn_, nullptr, kNullLine},
                        {txn_, spent_epoch, kEmptyLine}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    vexil_transaction_set_display_list(c.txn, c.epoch, 0, 0, 0, 0, 1, 1, builder, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_TRUE(cell_is_full(builder));
  }
  // Two of the cases passed the good `txn_` with a bad epoch, and those must not have added an
  // operation either.
  EXPECT_TRUE(txn().scene_ops().empty());
  vexil_transaction_drop(spent_txn);
  vexil_epoch_drop(spent_epoch);
  vexil_epoch_drop(epoch);
  vexil_display_list_builder_drop(builder);
  vexil_pipeline_id_drop(pipeline);
}

// The root pipeline and page zoom become scene operations, pinch zoom and pan become frame
// operations, and the last two calls only set flags.
TEST_F(TransactionExportTest, PipelineFlagsZoomAndPanGoIntoTheirLists) {
  VexilPipelineId* pipeline = vexil_pipeline_id_new(4, 5);
  vexil_transaction_set_root_pipeline(txn_, pipeline);
  vexil_transaction_set_page_zoom(txn_, 1.5f);
  vexil_transaction_set_pinch_zoom(txn_, 2.5f);
  vexil_transaction_set_pan(txn_, -3, 4);
  vexil_transaction_generate_frame(txn_);
  vexil_transaction_invalidate_rendered_frame(txn_);

  // Operations keep the order of the calls within their own list, so the indexes here restart at 0
  // for the frame operations.
  EXPECT_EQ(std::get<SceneMsg::SetRootPipeline>(txn().scene_ops()[0].value).pipeline_id,
            (vexil::api::PipelineId{4, 5}));
  EXPECT_EQ(std::get<SceneMsg::SetPageZoom>(txn().scene_ops()[1].value).zoom.get(), 1.5f);
  EXPECT_EQ(std::get<vexil::api::FrameMsg::SetPinchZoom>(txn().frame_ops()[0].value).zoom.get(),
            2.5f);
  EXPECT_EQ(std::get<vexil::api::FrameMsg::SetPan>(txn().frame_ops()[1].value).pan,
            (vexil::api::DeviceIntPoint{-3, 4}));
  // The text form shows the two flags, which no list holds, and proves that no further operation
  // was recorded. It comes last because finalize() empties the handle.
  EXPECT_EQ(vexil::api::text_form(finalize()),
            "threaded=true, genframe=true, invalidate=true, low_priority=false\n"
            "\t\tSceneMsg::SetRootPipeline\n\t\tSceneMsg::SetPageZoom\n"
            "\t\tFrameMsg::SetPinchZoom\n\t\tFrameMsg::SetPan\n");
  vexil_pipeline_id_drop(pipeline);
}

// The four exports whose transaction is required report a null one; the others do nothing and
// touch none of their other handles.
TEST_F(TransactionExportTest, NullTransactionIsAMisuseOnlyWhereItIsRequired) {
  VexilPipelineId* pipeline = vexil_pipeline_id_default();
  VexilImageDescriptor* d = descriptor(1, 1);
  VexilImageData* data = raw_data(4);
  HamperArray** font = host_array(8, true);
  // Kept so that the check below can tell an untouched buffer from one that was taken.
  uint8_t* font_bytes = (*font)->data;

  testing::internal::CaptureStderr();
  vexil_transaction_set_root_pipeline(nullptr, pipeline);
  vexil_transaction_generate_frame(nullptr);
  vexil_transaction_invalidate_rendered_frame(nullptr);
  // One line from each of the three calls. The display list export, which also requires its
  // transaction, is covered by the misuse test above.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kNullLine) + kNullLine + kNullLine);

  testing::internal::CaptureStderr();
  // The key and descriptor are null as well, yet no line is expected: with no transaction the call
  // ends before it examines them.
  vexil_transaction_add_image(nullptr, nullptr, nullptr, data, 0);
  vexil_transaction_update_image(nullptr, key_, d, data, 0, 0, 1, 1);
  vexil_transaction_delete_image(nullptr, nullptr);
  vexil_transaction_add_raw_font(nullptr, nullptr, font, 0);
  vexil_transaction_set_page_zoom(nullptr, 2);
  vexil_transaction_set_pinch_zoom(nullptr, 2);
  vexil_transaction_set_pan(nullptr, 1, 1);
  vexil_transaction_drop(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Two calls were offered this data, and neither may take it without a transaction to put it in.
  EXPECT_TRUE(cell_is_full(data));
  EXPECT_EQ((*font)->data, font_bytes);

  // The buffer was never taken, so this frees it along with the array and the cell.
  free_array(font);
  vexil_image_data_drop(data);
  vexil_image_descriptor_drop(d);
  vexil_pipeline_id_drop(pipeline);
}

TEST_F(TransactionExportTest, AddImageTakesTheDataAndMapsTilingZeroToNone) {
  VexilImageDescriptor* d = descriptor(2, 2);
  for (const uint16_t tiling : {uint16_t{0}, uint16_t{256}}) {
    // Made anew on each pass, because the call empties the handle it is given; the descriptor and
    // key are only read and serve both passes.
    VexilImageData* data = raw_data(16);
    vexil_transaction_add_image(txn_, key_, d, data, tiling);
    EXPECT_FALSE(cell_is_full(data));
    // Frees the cell the call left empty.
    vexil_image_data_drop(data);
  }
  EXPECT_TRUE(cell_is_full(d));
  ASSERT_EQ(txn().resource_updates().size(), 2u);
  const auto& untiled = std::get<ResourceUpdate::AddImage>(txn().resource_updates()[0].value);
  const auto& tiled = std::get<ResourceUpdate::AddImage>(txn().resource_updates()[1].value);
  EXPECT_EQ(untiled.key.id, 3u);
  EXPECT_EQ(untiled.descriptor.size, (vexil::api::DeviceIntSize{2, 2}));
  // 16 bytes are 2 x 2 pixels of 4 bytes, so the whole buffer arrived.
  EXPECT_EQ(untiled.data.raw_bytes()->size(), 16u);
  EXPECT_FALSE(untiled.tiling.has_value());
  EXPECT_EQ(tiled.tiling, std::optional<uint16_t>(256));

  vexil_transaction_delete_image(txn_, key_);
  // The deletion joins the same list after the two additions, hence index 2.
  EXPECT_EQ(std::get<ResourceUpdate::DeleteImage>(txn().resource_updates()[2].value).key.id, 3u);
  vexil_image_descriptor_drop(d);
}

// Descriptors that do not describe their data are refused with one line before the data is
// taken; external images are checked for their size only.
TEST_F(TransactionExportTest, ImagesThatDoNotMatchTheirDescriptorsAreRefused) {
  // One descriptor, the amount of data offered with it and the exact line expected.
  struct Case {
    int32_t width, height, stride, offset;
    size_t bytes;  // raw bytes, or 0 for an external image
    const char* line;
  };
  // The bytes needed are the offset, plus height - 1 strides, plus one row. For 2x2 with stride 12
  // and offset 4 that is 4 + 12 + 8 = 24, so 23 fall one short. 65536x8192 needs 2^31 bytes, one
  // more than the largest signed 32-bit value.
  const Case cases[] = {
      {0, 4, 0, 0, 16,
       "vexil_transaction_add_image: image 3 refused: the size 0x4 is not positive\n"},
      {2, -1, 0, 0, 16,
       "vexil_transaction_add_image: image 3 refused: the size 2x-1 is not positive\n"},
      {2, 2, 0, 0, 15,
       "vexil_transaction_add_image: image 3 refused: 15 bytes do not cover offset 0 + 1 rows of "
       "stride 8 + a row of 8\n"},
      {2, 2, 12, 4, 23,
       "vexil_transaction_add_image: image 3 refused: 23 bytes do not cover offset 4 + 1 rows of "
       "stride 12 + a row of 8\n"},
      {2, 2, 7, 0, 64,
       "vexil_transaction_add_image: image 3 refused: the stride 7 is below a row of 8 bytes\n"},
      {2, 2, 0, -1, 64,
       "vexil_transaction_add_image: image 3 refused: the offset -1 is negative\n"},
      {65536, 8192, 0, 0, 64,
       "vexil_transaction_add_image: image 3 refused: the image spans 2147483648 bytes, more "
       "than 32-bit offsets reach\n"},
      // Rows wider than 32 bits, whose products would pass 2^63 if formed.
      {INT32_MAX, INT32_MAX, 0, 0, 64,
       "vexil_transaction_add_image: image 3 refused: the image spans more than 2147483647 "
       "bytes, more than 32-bit offsets reach\n"},
      {1, INT32_MAX, INT32_MAX, INT32_MAX, 64,
       "vexil_transaction_add_image: image 3 refused: the image spans 4611686014132420613 bytes, "
       "more "
       "than 32-bit offsets reach\n"},
      {0, 1, 0, 0, 0,
       "vexil_transaction_add_image: image 3 refused: the size 0x1 is not positive\n"},
  };
  for (const Case& c : cases) {
    VexilImageDescriptor* d = descriptor(c.width, c.height, c.stride, c.offset);
    VexilImageData* data;
    if (c.bytes == 0) {
      // An external image has no bytes to measure, so this path shows the size check alone. The
      // three helper handles are dropped at once; the image data no longer needs them.
      VexilExternalImageId* id = vexil_external_image_id_new(1);
      VexilExternalImageType* type = vexil_external_image_type_new_buffer();
      VexilExternalImageData* external = vexil_external_image_data_new(id, 0, type);
      data = vexil_image_data_new_external(external);
      vexil_external_image_data_drop(external);
      vexil_external_image_type_drop(type);
      vexil_external_image_id_drop(id);
    } else {
      data = raw_data(c.bytes);
    }
    testing::internal::CaptureStderr();
    vexil_transaction_add_image(txn_, key_, d, data, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // A refused image stays with the host, which can correct the descriptor and offer it again.
    EXPECT_TRUE(cell_is_full(data));
    vexil_image_data_drop(data);
    vexil_image_descriptor_drop(d);
  }
  EXPECT_TRUE(txn().resource_updates().empty());

  // An exactly covering buffer with a stride and an offset, and an external image, are taken.
  VexilImageDescriptor* d = descriptor(2, 2, 12, 4);
  // 24 is the smallest size that fits, one byte more than the refused case of the same shape, so
  // the two together pin the limit.
  VexilImageData* data = raw_data(24);
  vexil_transaction_add_image(txn_, key_, d, data, 0);
  EXPECT_EQ(txn().resource_updates().size(), 1u);
  vexil_image_data_drop(data);
  vexil_image_descriptor_drop(d);
}

TEST_F(TransactionExportTest, UpdateImageRecordsAPartialDirtyRectThatMustCoverAPixel) {
  VexilImageDescriptor* d = descriptor(16, 16);
  struct Case {
    int32_t x, y, w, h;
    bool taken;
  };
  // The image is 16x16, so (15, 15, 5, 5) touches just its last pixel and is taken. A rectangle
  // starting at x = 16 or ending at x = 0 touches none. In the last row x + w does not fit in 32
  // bits.
  const Case cases[] = {{0, 0, 16, 16, true},
                        {15, 15, 5, 5, true},
                        {16, 0, 4, 4, false},
                        {-4, 0, 4, 4, false},
                        {0, 0, -2, 4, false},
                        {2, 2, 0, 0, false},
                        {INT32_MAX, 0, INT32_MAX, 1, false}};
  for (const Case& c : cases) {
    // 1024 bytes cover the whole image, so a refusal can be due only to the rectangle.
    VexilImageData* data = raw_data(16 * 16 * 4);
    testing::internal::CaptureStderr();
    vexil_transaction_update_image(txn_, key_, d, data, c.x, c.y, c.w, c.h);
    const std::string err = testing::internal::GetCapturedStderr();
    // Either the data is taken in silence or it is kept and something is printed; the next check
    // covers the printing. The wording of the line is left open.
    EXPECT_EQ(!cell_is_full(data), c.taken) << c.x << "," << c.y << "," << c.w << "," << c.h;
    EXPECT_EQ(err.empty(), c.taken) << err;
    vexil_image_data_drop(data);
  }
  ASSERT_EQ(txn().resource_updates().size(), 2u);
  const auto& update = std::get<ResourceUpdate::UpdateImage>(txn().resource_updates()[0].value);
  // A rectangle over the whole image is still recorded as a partial one.
  EXPECT_EQ(update.dirty_rect,
            vexil::api::DirtyRect::partial(vexil::api::DeviceIntRect{{0, 0}, {16, 16}}));
  vexil_image_descriptor_drop(d);
}

// One owned, one borrowed and one null array go in under the same font key, which is only read.
TEST_F(TransactionExportTest, RawFontBytesAreTakenOverOrCopied) {
  VexilFontKey* font_key = vexil_font_key_new(ns_, 5);
  HamperArray** owned = host_array(8, true);
  HamperArray** borrowed = host_array(4, false);
  uint8_t* borrowed_bytes = (*borrowed)->data;

  vexil_transaction_add_raw_font(txn_, font_key, owned, 1);
  vexil_transaction_add_raw_font(txn_, font_key, borrowed, 2);
  // A null array is passed over; the count of two updates below shows that it added nothing.
  vexil_transaction_add_raw_font(txn_, font_key, nullptr, 3);

  EXPECT_EQ((*owned)->data, nullptr);  // the buffer went into the transaction
  // The array structure stays with the host here, marked as no longer owning a buffer.
  EXPECT_FALSE((*owned)->owned);
  EXPECT_EQ((*borrowed)->data, borrowed_bytes);
  EXPECT_TRUE(cell_is_full(font_key));
  ASSERT_EQ(txn().resource_updates().size(), 2u);
  const auto& first = std::get<ResourceUpdate::AddFont>(txn().resource_updates()[0].value);
  const auto& raw = std::get<vexil::api::FontSource::Raw>(first.source.value);
  EXPECT_EQ(first.key.id, 5u);
  // These are the counting bytes host_array wrote, in order.
  EXPECT_EQ(raw.bytes, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(raw.index, 1u);
  const auto& second = std::get<ResourceUpdate::AddFont>(txn().resource_updates()[1].value);
  EXPECT_EQ(std::get<vexil::api::FontSource::Raw>(second.source.value).bytes.size(), 4u);

  // The borrowed buffer was copied, so freeing the host's own is still up to the test.
  free_array(borrowed);
  free_array(owned);
  vexil_font_key_drop(font_key);
}

}  // namespace
