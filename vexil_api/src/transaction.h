// The client-side batch of work for one document: scene operations, frame operations, resource
// updates, the display-list bytes that go with the scene operations, and notification requests.
// It lives on the client's thread while it is filled; `RenderApi::send_transaction` consumes it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vexil_api/src/channel.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/messages.h"
#include "vexil_api/src/units.h"

namespace vexil::api {

// Each operation appends to one list, so every list keeps call order; the receiver handles the
// lists in a fixed order, not the order of the calls across lists. Dropping an unsent
// transaction fires its notification requests with `Dropped`.
class Transaction {
 public:
  Transaction() = default;
  static Transaction new_() { return Transaction(); }

  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void set_root_pipeline(PipelineId pipeline_id);
  // Stamps the list's send-start time, then appends the SetDisplayList message (descriptor only)
  // and a payload with the list's bytes, moved out of the list.
  void set_display_list(Epoch epoch, std::optional<ColorF> background, LayoutSize viewport_size,
                        DisplayListBuilder::Finalized list, bool preserve_frame_state);
  void set_page_zoom(ZoomFactor zoom);
  void set_pinch_zoom(ZoomFactor zoom);
  void set_pan(DeviceIntPoint pan);
  // Both flags can only be set; nothing clears them again.
  void generate_frame() { generate_frame_ = true; }
  void invalidate_rendered_frame() { invalidate_rendered_frame_ = true; }

  // Keys come from the API handle's generators; they are not checked here.
  void add_image(ImageKey key, ImageDescriptor descriptor, ImageContent data,
                 std::optional<uint16_t> tiling);
  void update_image(ImageKey key, ImageDescriptor descriptor, ImageContent data,
                    DirtyRect dirty_rect);
  void delete_image(ImageKey key);
  void add_raw_font(FontKey key, std::vector<uint8_t> bytes, uint32_t index);
  // A size of `font_key` that text items name; absent options mean the default options. Fonts
  // and instances are applied before the transaction's scene is built, so its text can use them.
  void add_font_instance(FontInstanceKey key, FontKey font_key, Px60 glyph_size,
                         std::optional<FontInstanceOptions> options,
                         std::optional<uint32_t> platform_options,
                         std::vector<FontVariation> variations);
  void delete_font(FontKey key);
  void delete_font_instance(FontInstanceKey key);
  // Moves the scroll frame with external id `id` to `origin` (its content's offset, in layout
  // pixels) without building the scene again.
  void scroll_node_with_id(LayoutPoint origin, ExternalScrollId id, ScrollClamping clamping);

  const std::vector<SceneMsg>& scene_ops() const { return scene_ops_; }
  const std::vector<FrameMsg>& frame_ops() const { return frame_ops_; }
  const std::vector<Payload>& payloads() const { return payloads_; }
  const std::vector<ResourceUpdate>& resource_updates() const { return resource_updates_; }

  // The message and, set aside, the payloads in the order they were collected.
  struct Parts {
    TransactionMsg msg;
    std::vector<Payload> payloads;
  };
  Parts finalize() &&;

 private:
  std::vector<SceneMsg> scene_ops_;
  std::vector<FrameMsg> frame_ops_;
  std::vector<Payload> payloads_;
  std::vector<NotificationRequest> notifications_;
  std::vector<ResourceUpdate> resource_updates_;
  bool use_scene_builder_thread_ = true;
  bool generate_frame_ = false;
  bool invalidate_rendered_frame_ = false;
  bool low_priority_ = false;
};

}  // namespace vexil::api
