// The messages from the render backend to the renderer, on the result channel that the
// renderer's `update` drains without blocking. The order of the messages is the only contract
// between the two threads: a frame's GPU-cache update list comes before the frame.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "vexil/src/frame.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/profiler.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/messages.h"

namespace vexil {

// The work that the resource cache and frame building queued for the renderer since it was last
// taken.
struct ResourceUpdateList {
  TextureUpdateList texture_updates;
  // For the native compositor, in the order they were queued.
  std::vector<NativeSurfaceOperation> native_surface_updates;

  // Nothing for the renderer to allocate, upload or hand to the compositor.
  bool is_nop() const { return texture_updates.is_nop() && native_surface_updates.empty(); }
};

// A document's frame as the renderer keeps it until the next one.
struct PublishedDocument {
  Frame frame;
  // A new scene was swapped in since the document's previous frame.
  bool is_new_scene = false;
};

// Where a debug text comes from.
enum class DebugOutputKind : uint8_t { SceneBuilder = 0, Backend = 1 };

// Alternative index = discriminant.
struct BackendResultMsg {
  // A debug command that the renderer carries out.
  struct ForwardedDebugCommand {
    api::DebugCommand command;
  };
  struct DebugOutput {
    DebugOutputKind kind = DebugOutputKind::SceneBuilder;
    std::string text;
  };
  // The renderer's own; the backend never sends it.
  struct QueuedText {
    std::string text;
  };
  // Sent before the frame it belongs to.
  struct UpdateGpuCache {
    GpuCacheUpdateList list;
  };
  // Texture work outside a frame (after memory pressure).
  struct UpdateTextures {
    ResourceUpdateList updates;
    bool memory_pressure = false;
  };
  // The epochs of a document's pipelines and the pipelines removed since the last report.
  struct PublishPipelineState {
    HashMap<std::pair<api::PipelineId, api::DocumentId>, api::Epoch> epochs;
    std::vector<std::pair<api::PipelineId, api::DocumentId>> removed_pipelines;
  };
  struct PublishFrame {
    api::DocumentId document_id;
    PublishedDocument document;
    ResourceUpdateList updates;
    // The backend's counters as they were when the frame was built.
    BackendProfileCounters profile_counters;
  };
  // Requests for the renderer's checkpoints, in order.
  struct Notifications {
    std::vector<api::NotificationRequest> notifications;
  };
  // The rendered frame must be drawn again (partial present).
  struct Redraw {};

  std::variant<ForwardedDebugCommand, DebugOutput, QueuedText, UpdateGpuCache, UpdateTextures,
               PublishPipelineState, PublishFrame, Notifications, Redraw>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

}  // namespace vexil
