/*
 * Pins the exact text that API messages print. Small message values go straight through text_form
 * and are compared with literals, while the transaction tests queue calls on a Transaction,
 * consume it with finalize and print the resulting message. Scene, frame and API messages give
 * their type and variant name, image updates add the size from their descriptor, and a transaction
 * gives one line of flags followed by an indented line per operation.
 */
#include "vexil_api/src/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "vexil_api/src/transaction.h"

namespace vexil::api {
namespace {

// Content with an empty buffer is enough here, because the printed size comes from the image
// descriptor and not from the bytes.
ImageContent no_pixels() { return ImageContent::new_raw(vexil::ByteBuf()); }

TEST(MessageTextTest, VariantNamesWithoutPayload) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // CloneApi carries the sending end of a reply channel, so a channel has to exist before the
  // message can be built.
  auto [reply_tx, reply_rx] = reply_channel<IdNamespace>();
  // A DebugCommand on its own prints the bare variant name, as in SetTileSizeOverride, but wrapped
  // in an ApiMsg it prints ApiMsg::DebugCommand and the nested command stays out of the text.
  const Case cases[] = {
      {std::string(text_form(ApiMsg{ApiMsg::CloneApi{std::move(reply_tx)}})), "ApiMsg::CloneApi"},
      {std::string(text_form(ApiMsg{ApiMsg::ShutDown{}})), "ApiMsg::ShutDown"},
      {std::string(text_form(ApiMsg{ApiMsg::ClearNamespace{IdNamespace{4}}})),
       "ApiMsg::ClearNamespace"},
      {std::string(text_form(ApiMsg{ApiMsg::UpdateDocuments{}})), "ApiMsg::UpdateDocuments"},
      {std::string(text_form(ApiMsg{ApiMsg::DebugCommand{DebugCommand{DebugCommand::SetFlags{}}}})),
       "ApiMsg::DebugCommand"},
      {std::string(text_form(SceneMsg{SceneMsg::SetDisplayList{}})), "SceneMsg::SetDisplayList"},
      {std::string(text_form(SceneMsg{SceneMsg::SetQualitySettings{}})),
       "SceneMsg::SetQualitySettings"},
      {std::string(text_form(FrameMsg{FrameMsg::SetPinchZoom{}})), "FrameMsg::SetPinchZoom"},
      {std::string(text_form(FrameMsg{FrameMsg::SetIsTransformAsyncZooming{}})),
       "FrameMsg::SetIsTransformAsyncZooming"},
      {text_form(ResourceUpdate{ResourceUpdate::DeleteImage{}}), "ResourceUpdate::DeleteImage"},
      {text_form(ResourceUpdate{ResourceUpdate::AddFont{FontKey{}, FontSource{FontSource::Raw{}}}}),
       "ResourceUpdate::AddFont"},
      {text_form(ResourceUpdate{ResourceUpdate::DeleteFontInstance{}}),
       "ResourceUpdate::DeleteFontInstance"},
      {std::string(text_form(DebugCommand{DebugCommand::SetTileSizeOverride{}})),
       "SetTileSizeOverride"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(MessageTextTest, ImageUpdatesPrintTheirSizeWithMultiplicationSign) {
  // Both images have unequal sides, so swapping width and height would change the text.
  const auto d37 = ImageDescriptor::new_(3, 7, ImageFormat::RGBA8, 0);
  const auto d100 = ImageDescriptor::new_(100, 50, ImageFormat::BGRA8, 0);
  const std::string update = text_form(
      ResourceUpdate{ResourceUpdate::UpdateImage{{}, d37, no_pixels(), DirtyRect::all()}});
  // The bytes C3 97 are the UTF-8 form of the multiplication sign. The literal is split after them
  // because a hex escape swallows every hex digit that follows: \x97 directly before 7 would be
  // read as one escape, \x977.
  EXPECT_EQ(update,
            "ResourceUpdate::UpdateImage size(3\xC3\x97"
            "7)");
  EXPECT_EQ(text_form(ResourceUpdate{ResourceUpdate::AddImage{{}, d100, no_pixels(), {}}}),
            "ResourceUpdate::AddImage size(100\xC3\x97"
            "50)");
  EXPECT_EQ(text_form(ResourceUpdate{ResourceUpdate::AddBlobImage{{}, d37, {}, {}, {}}}),
            "ResourceUpdate::AddBlobImage size(3\xC3\x97"
            "7)");
  EXPECT_EQ(text_form(ResourceUpdate{ResourceUpdate::UpdateBlobImage{{}, d100, {}, {}, {}}}),
            "ResourceUpdate::UpdateBlobImage size(100\xC3\x97"
            "50)");
}

TEST(MessageTextTest, FreshTransactionWithRootPipelinePrintsExactText) {
  Transaction txn;
  txn.set_root_pipeline(PipelineId{1, 2});
  EXPECT_EQ(text_form(std::move(txn).finalize().msg),
            "threaded=true, genframe=false, invalidate=false, low_priority=false\n"
            "\t\tSceneMsg::SetRootPipeline\n");
}

TEST(MessageTextTest, TransactionPrintsSceneThenFrameThenResourceLinesWhateverTheCallOrder) {
  Transaction txn;
  // The calls run resource, frame, scene, the reverse of the printed order. Within the scene group
  // the call order survives, so SetPageZoom stays ahead of SetRootPipeline.
  txn.update_image(ImageKey{}, ImageDescriptor::new_(3, 7, ImageFormat::R8, 0), no_pixels(),
                   DirtyRect::all());
  txn.set_pinch_zoom(ZoomFactor::new_(2.0f));
  txn.set_page_zoom(ZoomFactor::new_(1.5f));
  txn.set_root_pipeline(PipelineId{});
  txn.generate_frame();
  txn.invalidate_rendered_frame();
  EXPECT_EQ(fmt::format("{}", std::move(txn).finalize().msg),
            "threaded=true, genframe=true, invalidate=true, low_priority=false\n"
            "\t\tSceneMsg::SetPageZoom\n"
            "\t\tSceneMsg::SetRootPipeline\n"
            "\t\tFrameMsg::SetPinchZoom\n"
            "\t\tResourceUpdate::UpdateImage size(3\xC3\x97"
            "7)\n");
}

}  // namespace
}  // namespace vexil::api
