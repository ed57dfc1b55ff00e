/*
 * Collects a client's calls as tagged messages and hands them over in one piece. Scene changes,
 * frame changes and resource updates go to separate lists without merging or checking, so repeated
 * calls leave repeated entries. A display list is split into a message and a payload with its
 * bytes. Finalizing moves the lists out and so ends the transaction's use.
 */
#include "vexil_api/src/transaction.h"

#include <utility>

#include "base/clock.h"

namespace vexil::api {

void Transaction::set_root_pipeline(PipelineId pipeline_id) {
  scene_ops_.push_back(SceneMsg{SceneMsg::SetRootPipeline{pipeline_id}});
}

void Transaction::set_display_list(Epoch epoch, std::optional<ColorF> background,
                                   LayoutSize viewport_size, DisplayListBuilder::Finalized list,
                                   bool preserve_frame_state) {
  // Has to come before descriptor() and take_data() below, which read the list out; a later stamp
  // would reach neither the message nor the payload.
  list.list.set_send_start_time(monotonic_ns());
  scene_ops_.push_back(SceneMsg{
      SceneMsg::SetDisplayList{epoch, list.pipeline_id, background, viewport_size,
                               list.content_size, list.list.descriptor(), preserve_frame_state}});
  // The backend finds these bytes by (epoch, pipeline id); message and payload always go together.
  payloads_.push_back(Payload{epoch, list.pipeline_id, list.list.take_data()});
}

void Transaction::set_page_zoom(ZoomFactor zoom) {
  scene_ops_.push_back(SceneMsg{SceneMsg::SetPageZoom{zoom}});
}

// Goes to the frame operations, unlike set_page_zoom: a pinch zoom changes only how the current
// scene becomes a frame and needs no scene building.
void Transaction::set_pinch_zoom(ZoomFactor zoom) {
  frame_ops_.push_back(FrameMsg{FrameMsg::SetPinchZoom{zoom}});
}

void Transaction::set_pan(DeviceIntPoint pan) {
  frame_ops_.push_back(FrameMsg{FrameMsg::SetPan{pan}});
}

void Transaction::add_image(ImageKey key, ImageDescriptor descriptor, ImageContent data,
                            std::optional<uint16_t> tiling) {
  resource_updates_.push_back(
      ResourceUpdate{ResourceUpdate::AddImage{key, descriptor, std::move(data), tiling}});
}

void Transaction::update_image(ImageKey key, ImageDescriptor descriptor, ImageContent data,
                               DirtyRect dirty_rect) {
  resource_updates_.push_back(
      ResourceUpdate{ResourceUpdate::UpdateImage{key, descriptor, std::move(data), dirty_rect}});
}

void Transaction::delete_image(ImageKey key) {
  resource_updates_.push_back(ResourceUpdate{ResourceUpdate::DeleteImage{key}});
}

void Transaction::add_raw_font(FontKey key, std::vector<uint8_t> bytes, uint32_t index) {
  resource_updates_.push_back(ResourceUpdate{
      ResourceUpdate::AddFont{key, FontSource{FontSource::Raw{std::move(bytes), index}}}});
}

// Shares its list with add_raw_font, so a font added first stays ahead of its instance. Absent
// options are passed on as absent, not filled in here.
void Transaction::add_font_instance(FontInstanceKey key, FontKey font_key, Px60 glyph_size,
                                    std::optional<FontInstanceOptions> options,
                                    std::optional<uint32_t> platform_options,
                                    std::vector<FontVariation> variations) {
  resource_updates_.push_back(ResourceUpdate{ResourceUpdate::AddFontInstance{
      key, font_key, glyph_size, options, platform_options, std::move(variations)}});
}

void Transaction::delete_font(FontKey key) {
  resource_updates_.push_back(ResourceUpdate{ResourceUpdate::DeleteFont{key}});
}

void Transaction::delete_font_instance(FontInstanceKey key) {
  resource_updates_.push_back(ResourceUpdate{ResourceUpdate::DeleteFontInstance{key}});
}

void Transaction::scroll_node_with_id(LayoutPoint origin, ExternalScrollId id,
                                      ScrollClamping clamping) {
  frame_ops_.push_back(FrameMsg{FrameMsg::ScrollNodeWithId{origin, id, clamping}});
}

// Callable only on an rvalue, as in `std::move(txn).finalize()`, because the lists are moved out;
// the flags are merely copied.
Transaction::Parts Transaction::finalize() && {
  Parts parts;
  parts.msg.scene_ops = std::move(scene_ops_);
  parts.msg.frame_ops = std::move(frame_ops_);
  parts.msg.resource_updates = std::move(resource_updates_);
  parts.msg.notifications = std::move(notifications_);
  parts.msg.generate_frame = generate_frame_;
  parts.msg.invalidate_rendered_frame = invalidate_rendered_frame_;
  parts.msg.use_scene_builder_thread = use_scene_builder_thread_;
  parts.msg.low_priority = low_priority_;
  // Payloads travel beside the message, and the caller must pass on both: SetDisplayList holds
  // only a descriptor, which is no use without its bytes.
  parts.payloads = std::move(payloads_);
  return parts;
}

}  // namespace vexil::api
