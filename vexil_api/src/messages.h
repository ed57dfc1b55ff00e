// The messages from the client API to the render backend: `ApiMsg` on the API channel, and inside
// `ApiMsg::UpdateDocuments` one `TransactionMsg` per document with its scene operations, frame
// operations and resource updates. Messages move by value within the process and are never
// serialised; only their textual forms (below) leave it, in the API recording.
//
// Every tagged union is a `std::variant` whose alternative index is the message's tag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vexil_api/src/channel.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/debug_flags.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/units.h"
#include "vx_malloc_size_of/memory_report.h"

namespace vexil::api {

// The answer carried by replies that confirm without a value.
struct EmptyReply {};

// A signed layer number of a document.
using DocumentLayer = int8_t;

// A zoom factor, kept exactly as given.
struct ZoomFactor {
  float value = 1.0f;

  static constexpr ZoomFactor new_(float value) { return ZoomFactor{value}; }
  constexpr float get() const { return value; }
  constexpr bool operator==(const ZoomFactor&) const = default;
};

// A document's quality settings: one flag, true by default (allows the picture cache to split
// content after a scroll frame into its own slice, at some cost).
struct QualitySettings {
  bool allow_sacrificing_subpixel_aa = true;

  static constexpr QualitySettings default_() { return QualitySettings{}; }
  constexpr bool operator==(const QualitySettings&) const = default;
};

// The glyph box of a rasterised glyph and its advance.
struct GlyphDimensions {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  float advance = 0;

  bool operator==(const GlyphDimensions&) const = default;
};

// One item under a hit-test point.
struct HitTestResultItem {
  HitTestTag tag;
  PipelineId pipeline;
  // The query point in the space of the hit pipeline's root viewport, less the item node's
  // external scroll offset.
  LayoutPoint point_in_viewport;
  // The query point in the item's space, less the item rectangle's origin.
  LayoutPoint point_relative_to_item;

  bool operator==(const HitTestResultItem&) const = default;
};

// The items under a hit-test point, topmost first.
struct HitTestResult {
  std::vector<HitTestResultItem> items;

  bool operator==(const HitTestResult&) const = default;
};

// Bits of `FrameMsg::HitTest::flags`.
inline constexpr uint8_t kHitTestFindAll = 1u << 0;
inline constexpr uint8_t kHitTestPointRelativeToPipelineViewport = 1u << 1;

// Where a scroll goes: a delta, the start or the end of the scrollable range.
struct ScrollLocation {
  struct Delta {
    LayoutVector delta;
  };
  struct Start {};
  struct End {};

  std::variant<Delta, Start, End> value;
};

// Whether a requested scroll origin is clamped to the scrollable range.
enum class ScrollClamping : uint8_t { ToContentBounds = 0, NoClamping = 1 };

// The scroll offset of one scroll frame that has an external id.
struct ScrollNodeState {
  ExternalScrollId id;
  LayoutVector scroll_offset;
};

// A new value for an animatable property.
template <typename T>
struct PropertyValue {
  PropertyBindingId key;
  T value;
};

struct DynamicProperties {
  std::vector<PropertyValue<LayoutTransform>> transforms;
  std::vector<PropertyValue<float>> floats;
};

// What changes a document's scene and therefore needs scene building.
struct SceneMsg {
  struct UpdateEpoch {
    PipelineId pipeline_id;
    Epoch epoch;
  };
  struct SetPageZoom {
    ZoomFactor zoom;
  };
  struct SetRootPipeline {
    PipelineId pipeline_id;
  };
  struct RemovePipeline {
    PipelineId pipeline_id;
  };
  struct EnableFrameOutput {
    PipelineId pipeline_id;
    bool enable = false;
  };
  // The list's bytes travel separately, as the `Payload` with the same epoch and pipeline id.
  struct SetDisplayList {
    Epoch epoch;
    PipelineId pipeline_id;
    std::optional<ColorF> background;
    LayoutSize viewport_size;
    LayoutSize content_size;
    DisplayListDescriptor list_descriptor;
    bool preserve_frame_state = false;
  };
  struct SetDocumentView {
    DeviceIntRect device_rect;
    float device_pixel_ratio = 1.0f;
  };
  struct SetQualitySettings {
    QualitySettings settings;
  };

  std::variant<UpdateEpoch, SetPageZoom, SetRootPipeline, RemovePipeline, EnableFrameOutput,
               SetDisplayList, SetDocumentView, SetQualitySettings>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

// What only changes how the current scene becomes a frame.
struct FrameMsg {
  struct UpdateEpoch {
    PipelineId pipeline_id;
    Epoch epoch;
  };
  struct HitTest {
    std::optional<PipelineId> pipeline_id;  // only items of this pipeline are tested
    WorldPoint point;
    uint8_t flags = 0;  // kHitTest* bits
    MsgSender<HitTestResult> reply;
  };
  struct SetPan {
    DeviceIntPoint pan;
  };
  struct Scroll {
    ScrollLocation location;
    WorldPoint cursor;
  };
  struct ScrollNodeWithId {
    LayoutPoint origin;
    ExternalScrollId id;
    ScrollClamping clamping = ScrollClamping::ToContentBounds;
  };
  struct GetScrollNodeState {
    MsgSender<std::vector<ScrollNodeState>> reply;
  };
  // Replaces the pending property values.
  struct UpdateDynamicProperties {
    DynamicProperties properties;
  };
  // Adds to the pending property values.
  struct AppendDynamicProperties {
    DynamicProperties properties;
  };
  struct SetPinchZoom {
    ZoomFactor zoom;
  };
  struct SetIsTransformAsyncZooming {
    bool zooming = false;
    PropertyBindingId binding;
  };

  std::variant<UpdateEpoch, HitTest, SetPan, Scroll, ScrollNodeWithId, GetScrollNodeState,
               UpdateDynamicProperties, AppendDynamicProperties, SetPinchZoom,
               SetIsTransformAsyncZooming>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

// Where the bytes of an added font come from: the font file's bytes with a face index, or a
// platform font that the message owns (released with the message unless applied).
struct FontSource {
  struct Raw {
    std::vector<uint8_t> bytes;
    uint32_t index = 0;
  };
  struct Native {
    std::shared_ptr<const NativeFontHandle> font;
  };

  std::variant<Raw, Native> value;
};

// Images, blob images, fonts and font instances.
struct ResourceUpdate {
  struct AddImage {
    ImageKey key;
    ImageDescriptor descriptor;
    ImageContent data;
    std::optional<uint16_t> tiling;
  };
  struct UpdateImage {
    ImageKey key;
    ImageDescriptor descriptor;
    ImageContent data;
    DirtyRect dirty_rect;
  };
  struct AddBlobImage {
    BlobImageKey key;
    ImageDescriptor descriptor;
    BlobImageData data;
    DeviceIntRect visible_rect;
    std::optional<uint16_t> tiling;
  };
  struct UpdateBlobImage {
    BlobImageKey key;
    ImageDescriptor descriptor;
    BlobImageData data;
    DeviceIntRect visible_rect;
    DirtyRect dirty_rect;
  };
  struct DeleteImage {
    ImageKey key;
  };
  struct SetBlobImageVisibleArea {
    BlobImageKey key;
    DeviceIntRect area;
  };
  struct AddFont {
    FontKey key;
    FontSource source;
  };
  struct DeleteFont {
    FontKey key;
  };
  struct AddFontInstance {
    FontInstanceKey key;
    FontKey font_key;
    Px60 glyph_size = 0;
    std::optional<FontInstanceOptions> options;  // absent: FontInstanceOptions's default
    std::optional<uint32_t> platform_options;
    std::vector<FontVariation> variations;
  };
  struct DeleteFontInstance {
    FontInstanceKey key;
  };

  std::variant<AddImage, UpdateImage, AddBlobImage, UpdateBlobImage, DeleteImage,
               SetBlobImageVisibleArea, AddFont, DeleteFont, AddFontInstance, DeleteFontInstance>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

// The work for one document.
struct TransactionMsg {
  std::vector<SceneMsg> scene_ops;
  std::vector<FrameMsg> frame_ops;
  std::vector<ResourceUpdate> resource_updates;
  std::vector<NotificationRequest> notifications;
  bool generate_frame = false;             // build and publish a frame afterwards
  bool invalidate_rendered_frame = false;  // redraw the rendered frame even without changes
  bool use_scene_builder_thread = false;   // route through the scene-builder thread
  bool low_priority = false;               // may go to the low-priority scene builder

  bool is_empty() const {
    return !generate_frame && !invalidate_rendered_frame && scene_ops.empty() &&
           frame_ops.empty() && resource_updates.empty() && notifications.empty();
  }
};

// Commands that change debugging state at run time. Nothing in the client API sends one.
struct DebugCommand {
  struct SetFlags {
    DebugFlags flags = 0;
  };
  struct SetDualSourceBlending {
    bool enabled = false;
  };
  struct SceneBuilderProbe {};
  struct RendererQueryA {};
  struct BackendQuery {};
  struct RendererQueryB {};
  struct RendererQueryC {};
  struct CaptureToPath {
    std::string path;
    uint8_t capture_bits = 0;
  };
  struct CaptureFromPath {
    std::string path;
    MsgSender<EmptyReply> reply;
  };
  struct ClearCaches {
    uint8_t bits = 0;
  };
  struct InvalidateGpuCache {};
  struct SetSceneBuildDelay {
    uint32_t ms = 0;
  };
  struct SetLowPrioritySceneBuildDelay {
    uint32_t ms = 0;
  };
  struct SetApiRecording {
    bool enabled = false;
  };
  struct SetTileSizeOverride {
    std::optional<DeviceIntSize> size;
  };

  std::variant<SetFlags, SetDualSourceBlending, SceneBuilderProbe, RendererQueryA, BackendQuery,
               RendererQueryB, RendererQueryC, CaptureToPath, CaptureFromPath, ClearCaches,
               InvalidateGpuCache, SetSceneBuildDelay, SetLowPrioritySceneBuildDelay,
               SetApiRecording, SetTileSizeOverride>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

// Everything a client (or the scene builder's wake-up) sends to the render backend.
struct ApiMsg {
  struct UpdateResources {
    std::vector<ResourceUpdate> updates;
  };
  struct GetGlyphDimensions {
    FontInstanceKey font;
    std::vector<uint32_t> glyph_indices;
    MsgSender<std::vector<std::optional<GlyphDimensions>>> reply;
  };
  struct GetGlyphIndices {
    FontKey font;
    std::string text;  // UTF-8
    MsgSender<std::vector<std::optional<uint32_t>>> reply;
  };
  struct CloneApi {
    MsgSender<IdNamespace> reply;
  };
  struct CloneApiByClient {
    IdNamespace namespace_id;
  };
  struct AddDocument {
    DocumentId document_id;
    DeviceIntSize initial_size;
    DocumentLayer layer = 0;
  };
  // The i-th transaction is for the i-th document.
  struct UpdateDocuments {
    std::vector<DocumentId> document_ids;
    std::vector<TransactionMsg> transactions;
  };
  struct DeleteDocument {
    DocumentId document_id;
  };
  struct ExternalEvent {
    api::ExternalEvent event;
  };
  struct ClearNamespace {
    IdNamespace namespace_id;
  };
  struct MemoryPressure {};
  struct ReportMemory {
    MsgSender<MemoryReport> reply;
  };
  struct DebugCommand {
    api::DebugCommand command;
  };
  struct WakeUp {};
  struct WakeSceneBuilder {};
  struct FlushSceneBuilder {
    MsgSender<EmptyReply> reply;
  };
  struct ShutDown {
    std::optional<MsgSender<EmptyReply>> reply;
  };

  std::variant<UpdateResources, GetGlyphDimensions, GetGlyphIndices, CloneApi, CloneApiByClient,
               AddDocument, UpdateDocuments, DeleteDocument, ExternalEvent, ClearNamespace,
               MemoryPressure, ReportMemory, DebugCommand, WakeUp, WakeSceneBuilder,
               FlushSceneBuilder, ShutDown>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

// Textual forms, as the API recording writes them. `ApiMsg`, `SceneMsg` and `FrameMsg` print as
// "<Type>::<Variant>" without payload; the four image updates add " size(<w>×<h>)" with U+00D7.
std::string_view text_form(const ApiMsg& msg);
std::string_view text_form(const SceneMsg& msg);
std::string_view text_form(const FrameMsg& msg);
std::string text_form(const ResourceUpdate& update);
// The flag line, then "\t\t<op>\n" per scene operation, frame operation and resource update, in
// that order; notifications are not written.
std::string text_form(const TransactionMsg& txn);
// The bare variant name, "SetFlags" ... "SetTileSizeOverride".
std::string_view text_form(const DebugCommand& command);

}  // namespace vexil::api

// `fmt::format("{}", msg)` gives the textual form.
#define VX_API_TEXT_FORMATTER(Type)                                                   \
  template <>                                                                         \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {                    \
    template <typename Ctx>                                                           \
    auto format(const Type& v, Ctx& ctx) const {                                      \
      return fmt::formatter<std::string_view>::format(vexil::api::text_form(v), ctx); \
    }                                                                                 \
  };
VX_API_TEXT_FORMATTER(vexil::api::ApiMsg)
VX_API_TEXT_FORMATTER(vexil::api::SceneMsg)
VX_API_TEXT_FORMATTER(vexil::api::FrameMsg)
VX_API_TEXT_FORMATTER(vexil::api::ResourceUpdate)
VX_API_TEXT_FORMATTER(vexil::api::TransactionMsg)
VX_API_TEXT_FORMATTER(vexil::api::DebugCommand)
#undef VX_API_TEXT_FORMATTER
