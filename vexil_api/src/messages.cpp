/*
 * Turns messages into the short texts that the fmt formatters print. Each name lookup uses the
 * variant's index as the position in a constant table, so no code per alternative is needed.
 * Resource updates that carry an image descriptor also get its size, and a transaction's text is
 * put together from its flags and the texts of its operations. Nothing here changes a message or
 * keeps state between calls.
 */
#include "vexil_api/src/messages.h"

#include <array>

namespace vexil::api {
namespace {

// Indexed by tag; each table must list every alternative of its variant.
constexpr std::array<std::string_view, 17> kApiMsgNames = {
    "ApiMsg::UpdateResources",  "ApiMsg::GetGlyphDimensions",
    "ApiMsg::GetGlyphIndices",  "ApiMsg::CloneApi",
    "ApiMsg::CloneApiByClient", "ApiMsg::AddDocument",
    "ApiMsg::UpdateDocuments",  "ApiMsg::DeleteDocument",
    "ApiMsg::ExternalEvent",    "ApiMsg::ClearNamespace",
    "ApiMsg::MemoryPressure",   "ApiMsg::ReportMemory",
    "ApiMsg::DebugCommand",     "ApiMsg::WakeUp",
    "ApiMsg::WakeSceneBuilder", "ApiMsg::FlushSceneBuilder",
    "ApiMsg::ShutDown",
};
// Stops the build when an alternative is added without a name, or the reverse. Only the counts are
// compared, so the order has to be kept by hand: swapping two alternatives without swapping their
// names still compiles.
static_assert(kApiMsgNames.size() == std::variant_size_v<decltype(ApiMsg::value)>);

constexpr std::array<std::string_view, 8> kSceneMsgNames = {
    "SceneMsg::UpdateEpoch",     "SceneMsg::SetPageZoom",        "SceneMsg::SetRootPipeline",
    "SceneMsg::RemovePipeline",  "SceneMsg::EnableFrameOutput",  "SceneMsg::SetDisplayList",
    "SceneMsg::SetDocumentView", "SceneMsg::SetQualitySettings",
};
static_assert(kSceneMsgNames.size() == std::variant_size_v<decltype(SceneMsg::value)>);

constexpr std::array<std::string_view, 10> kFrameMsgNames = {
    "FrameMsg::UpdateEpoch",
    "FrameMsg::HitTest",
    "FrameMsg::SetPan",
    "FrameMsg::Scroll",
    "FrameMsg::ScrollNodeWithId",
    "FrameMsg::GetScrollNodeState",
    "FrameMsg::UpdateDynamicProperties",
    "FrameMsg::AppendDynamicProperties",
    "FrameMsg::SetPinchZoom",
    "FrameMsg::SetIsTransformAsyncZooming",
};
static_assert(kFrameMsgNames.size() == std::variant_size_v<decltype(FrameMsg::value)>);

constexpr std::array<std::string_view, 10> kResourceUpdateNames = {
    "ResourceUpdate::AddImage",        "ResourceUpdate::UpdateImage",
    "ResourceUpdate::AddBlobImage",    "ResourceUpdate::UpdateBlobImage",
    "ResourceUpdate::DeleteImage",     "ResourceUpdate::SetBlobImageVisibleArea",
    "ResourceUpdate::AddFont",         "ResourceUpdate::DeleteFont",
    "ResourceUpdate::AddFontInstance", "ResourceUpdate::DeleteFontInstance",
};
static_assert(kResourceUpdateNames.size() == std::variant_size_v<decltype(ResourceUpdate::value)>);

constexpr std::array<std::string_view, 15> kDebugCommandNames = {
    "SetFlags",
    "SetDualSourceBlending",
    "SceneBuilderProbe",
    "RendererQueryA",
    "BackendQuery",
    "RendererQueryB",
    "RendererQueryC",
    "CaptureToPath",
    "CaptureFromPath",
    "ClearCaches",
    "InvalidateGpuCache",
    "SetSceneBuildDelay",
    "SetLowPrioritySceneBuildDelay",
    "SetApiRecording",
    "SetTileSizeOverride",
};
static_assert(kDebugCommandNames.size() == std::variant_size_v<decltype(DebugCommand::value)>);

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The descriptor of one of the four image updates; null for the other updates.
const ImageDescriptor* image_descriptor(const ResourceUpdate& update) {
  // The lambda names its return type because std::visit needs the same type from every
  // alternative, and a bare nullptr would be deduced as another one. The pointer refers into
  // `update`, so it must not outlive it.
  return std::visit(
      [](const auto& u) -> const ImageDescriptor* {
        using U = std::decay_t<decltype(u)>;
        // The branch is taken at compile time, since alternatives such as DeleteImage have no
        // `descriptor` member and `u.descriptor` would not compile for them.
        if constexpr (std::is_same_v<U, ResourceUpdate::AddImage> ||
                      std::is_same_v<U, ResourceUpdate::UpdateImage> ||
                      std::is_same_v<U, ResourceUpdate::AddBlobImage> ||
                      std::is_same_v<U, ResourceUpdate::UpdateBlobImage>) {
          return &u.descriptor;
        } else {
          return nullptr;
        }
      },
      update.value);
}

}  // namespace

// The view points at a string literal, so it stays valid after the message is gone. An
// UpdateDocuments message has index 6 and gives "ApiMsg::UpdateDocuments"; its transactions have
// to be formatted separately.
std::string_view text_form(const ApiMsg& msg) { return kApiMsgNames[msg.value.index()]; }
std::string_view text_form(const SceneMsg& msg) { return kSceneMsgNames[msg.value.index()]; }
std::string_view text_form(const FrameMsg& msg) { return kFrameMsgNames[msg.value.index()]; }
std::string_view text_form(const DebugCommand& command) {
  return kDebugCommandNames[command.value.index()];
}

std::string text_form(const ResourceUpdate& update) {
  std::string text(kResourceUpdateNames[update.value.index()]);
  // An AddImage of 64 by 32 becomes "ResourceUpdate::AddImage size(64×32)"; a DeleteImage yields
  // null here and keeps the bare name.
  if (const ImageDescriptor* d = image_descriptor(update)) {
    // U+00D7 MULTIPLICATION SIGN in UTF-8.
    fmt::format_to(std::back_inserter(text), " size({}\u00d7{})", d->size.width, d->size.height);
  }
  return text;
}

std::string text_form(const TransactionMsg& txn) {
  std::string text =
      fmt::format("threaded={}, genframe={}, invalidate={}, low_priority={}\n",
                  bool_text(txn.use_scene_builder_thread), bool_text(txn.generate_frame),
                  bool_text(txn.invalidate_rendered_frame), bool_text(txn.low_priority));
  auto line = [&text](std::string_view op) {
    text += "\t\t";
    text += op;
    text += '\n';
  };
  for (const SceneMsg& op : txn.scene_ops) line(text_form(op));
  for (const FrameMsg& op : txn.frame_ops) line(text_form(op));
  // This text_form returns a temporary std::string. It lives until the call to `line` ends, and
  // `line` copies the characters into `text`, so no view is left dangling.
  for (const ResourceUpdate& op : txn.resource_updates) line(text_form(op));
  return text;
}

}  // namespace vexil::api
