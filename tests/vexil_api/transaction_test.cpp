/*
 * Checks how Transaction sorts its calls into scene, frame and resource lists and what finalize
 * hands over. Setters append to a list or raise a flag, and finalize, called on an rvalue, returns
 * the message together with the display-list payloads. A display list is split in two: its
 * description goes into a scene message, its bytes into a payload with the same epoch and
 * pipeline. Send times come from the installed clock, which the test replaces with a manual one.
 */
#include "vexil_api/src/transaction.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/clock.h"

namespace vexil::api {
namespace {

// Builds a finished display list with a fixed content size of 300 by 200. The send time is left
// alone in the descriptor, so a value found there later must come from set_display_list.
DisplayListBuilder::Finalized list_of(PipelineId pipeline, std::vector<uint8_t> bytes,
                                      uint64_t start, uint64_t finish) {
  DisplayListDescriptor descriptor;
  descriptor.builder_start_time = start;
  descriptor.builder_finish_time = finish;
  descriptor.total_clip_nodes = 1;
  descriptor.total_spatial_nodes = 2;
  return {pipeline, LayoutSize{300, 200},
          BuiltDisplayList::from_data(std::move(bytes), descriptor)};
}

TEST(TransactionTest, FreshTransactionIsEmptyAndAsksForTheSceneBuilderAtNormalPriority) {
  // finalize runs directly on a temporary, so the parts show the defaults with no setter called:
  // just the scene builder flag starts out true.
  Transaction::Parts parts = Transaction().finalize();
  EXPECT_TRUE(parts.msg.scene_ops.empty());
  EXPECT_TRUE(parts.msg.frame_ops.empty());
  EXPECT_TRUE(parts.msg.resource_updates.empty());
  EXPECT_TRUE(parts.msg.notifications.empty());
  EXPECT_TRUE(parts.payloads.empty());
  EXPECT_TRUE(parts.msg.use_scene_builder_thread);
  EXPECT_FALSE(parts.msg.generate_frame);
  EXPECT_FALSE(parts.msg.invalidate_rendered_frame);
  EXPECT_FALSE(parts.msg.low_priority);
}

TEST(TransactionTest, DisplayListsBecomeMessagesAndPayloadsInCallOrderWithSendTimeStamped) {
  ManualClock clock(5000);
  // Installs the manual clock for the rest of the test. It is declared after the clock, so it is
  // destroyed first and the clock outlives its installation.
  ScopedClock installed(clock);
  const PipelineId a{1, 1}, b{1, 2};
  Transaction txn;
  txn.set_display_list(Epoch{3}, ColorF::WHITE, LayoutSize{10, 20}, list_of(a, {1, 2, 3}, 100, 400),
                       true);
  // Moving the clock between the two calls tells stamping at the call from stamping in finalize:
  // if finalize did it, both lists would carry 6000.
  clock.set_monotonic_ns(6000);
  txn.set_display_list(Epoch{4}, std::nullopt, LayoutSize{30, 40}, list_of(b, {9}, 200, 500),
                       false);
  Transaction::Parts parts = std::move(txn).finalize();

  // An ASSERT rather than an EXPECT, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(parts.msg.scene_ops.size(), 2u);
  const auto& first = std::get<SceneMsg::SetDisplayList>(parts.msg.scene_ops[0].value);
  const auto& second = std::get<SceneMsg::SetDisplayList>(parts.msg.scene_ops[1].value);
  EXPECT_EQ(first.epoch, Epoch{3});
  EXPECT_EQ(first.pipeline_id, a);
  EXPECT_EQ(first.background, ColorF::WHITE);
  // The viewport size is the argument of the call, while the content size below comes from the
  // finished list, hence 10 by 20 against 300 by 200.
  EXPECT_EQ(first.viewport_size, (LayoutSize{10, 20}));
  EXPECT_EQ(first.content_size, (LayoutSize{300, 200}));
  EXPECT_TRUE(first.preserve_frame_state);
  // The builder times pass through unchanged, and just the send time is filled in.
  EXPECT_EQ(first.list_descriptor.builder_start_time, 100u);
  EXPECT_EQ(first.list_descriptor.builder_finish_time, 400u);
  EXPECT_EQ(first.list_descriptor.send_start_time, 5000u);
  EXPECT_EQ(second.pipeline_id, b);
  EXPECT_FALSE(second.background.has_value());
  EXPECT_FALSE(second.preserve_frame_state);
  EXPECT_EQ(second.list_descriptor.send_start_time, 6000u);

  // The bytes travel outside the message. Epoch and pipeline are repeated in each payload, which
  // lets it be matched with its SetDisplayList.
  ASSERT_EQ(parts.payloads.size(), 2u);
  EXPECT_EQ(parts.payloads[0].epoch, Epoch{3});
  EXPECT_EQ(parts.payloads[0].pipeline_id, a);
  EXPECT_EQ(parts.payloads[0].display_list_data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(parts.payloads[1].epoch, Epoch{4});
  EXPECT_EQ(parts.payloads[1].pipeline_id, b);
  EXPECT_EQ(parts.payloads[1].display_list_data, (std::vector<uint8_t>{9}));
}

TEST(TransactionTest, OperationsLandInTheirListsInCallOrder) {
  const ImageKey k1{IdNamespace{1}, 0}, k2{IdNamespace{1}, 1};
  const FontKey font{IdNamespace{1}, 2};
  Transaction txn;
  // Two by two RGBA8 pixels at 4 bytes each make the 16 bytes of content. The calls below
  // alternate between resource and frame operations, so the lists are seen to keep their own
  // order.
  txn.add_image(k1, ImageDescriptor::new_(2, 2, ImageFormat::RGBA8, 0),
                ImageContent::new_raw(vexil::ByteBuf(16)), uint16_t{256});
  txn.set_pan(DeviceIntPoint{5, -6});
  txn.delete_image(k2);
  txn.set_pinch_zoom(ZoomFactor::new_(0.5f));
  txn.add_raw_font(font, {0xAB, 0xCD}, 3);
  const FontInstanceKey instance{IdNamespace{2}, 4};
  txn.add_font_instance(instance, font, 840, std::nullopt, 7u, {FontVariation{0x77676874, 700}});
  txn.scroll_node_with_id({0, 10}, ExternalScrollId{9, PipelineId{1, 2}},
                          ScrollClamping::NoClamping);
  txn.delete_font_instance(instance);
  txn.delete_font(font);
  // Asking twice has the same result as asking once, because the request is a flag and adds no
  // operation to the lists.
  txn.generate_frame();
  txn.generate_frame();
  Transaction::Parts parts = std::move(txn).finalize();

  EXPECT_TRUE(parts.msg.generate_frame);
  // Pan, pinch zoom and scroll, in call order, with the resource calls between them left out.
  ASSERT_EQ(parts.msg.frame_ops.size(), 3u);
  EXPECT_EQ(std::get<FrameMsg::SetPan>(parts.msg.frame_ops[0].value).pan, (DeviceIntPoint{5, -6}));
  EXPECT_EQ(std::get<FrameMsg::SetPinchZoom>(parts.msg.frame_ops[1].value).zoom.get(), 0.5f);
  const auto& scroll = std::get<FrameMsg::ScrollNodeWithId>(parts.msg.frame_ops[2].value);
  EXPECT_EQ(scroll.origin, (LayoutPoint{0, 10}));
  EXPECT_EQ(scroll.id, (ExternalScrollId{9, PipelineId{1, 2}}));
  EXPECT_EQ(scroll.clamping, ScrollClamping::NoClamping);
  // The six updates are add image, delete image, add font, add instance, delete instance and
  // delete font. Adding and then deleting the same font keeps both updates; they do not cancel
  // out.
  ASSERT_EQ(parts.msg.resource_updates.size(), 6u);
  const auto& add = std::get<ResourceUpdate::AddImage>(parts.msg.resource_updates[0].value);
  EXPECT_EQ(add.key, k1);
  EXPECT_EQ(add.tiling, uint16_t{256});
  EXPECT_EQ(std::get<ResourceUpdate::DeleteImage>(parts.msg.resource_updates[1].value).key, k2);
  const auto& font_update = std::get<ResourceUpdate::AddFont>(parts.msg.resource_updates[2].value);
  EXPECT_EQ(font_update.key, font);
  const auto& raw = std::get<FontSource::Raw>(font_update.source.value);
  EXPECT_EQ(raw.bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(raw.index, 3u);
  const auto& added =
      std::get<ResourceUpdate::AddFontInstance>(parts.msg.resource_updates[3].value);
  EXPECT_EQ(added.key, instance);
  EXPECT_EQ(added.font_key, font);
  EXPECT_EQ(added.glyph_size, 840);
  EXPECT_FALSE(added.options.has_value());
  EXPECT_EQ(added.platform_options, 7u);
  EXPECT_EQ(added.variations, (std::vector<FontVariation>{{0x77676874, 700}}));
  EXPECT_EQ(std::get<ResourceUpdate::DeleteFontInstance>(parts.msg.resource_updates[4].value).key,
            instance);
  EXPECT_EQ(std::get<ResourceUpdate::DeleteFont>(parts.msg.resource_updates[5].value).key, font);
}

}  // namespace
}  // namespace vexil::api
