// The render backend's state of one document: its current scene, the interned data that the
// scene's primitives point into, the per-frame scratch data, the hit tester and the view.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/frame.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/hit_test.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/scene.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil_api/src/ids.h"

namespace vexil {

struct Document {
  api::DocumentId id;
  DocumentView view;
  // The stamp of the last frame built.
  FrameStamp stamp;
  BuiltScene scene;
  FrameBuilder frame_builder;
  // Removed by swapped-in scene builds and not yet published.
  std::vector<std::pair<api::PipelineId, api::DocumentId>> removed_pipelines;
  HashSet<api::PipelineId> frame_output_pipelines;
  // Absent until first built.
  std::optional<HitTester> hit_tester;
  SceneProperties properties;
  DataStores data_stores;
  PrimitiveScratchBuffer scratch_buffer;
  TaskGraphCounts task_counts;
  std::vector<CompositeSurfaceDescriptor> last_composite_descriptor;
  // The last built frame still matches the document.
  bool frame_valid = false;
  // The hit tester matches the spatial tree.
  bool hit_tester_valid = false;
  // The renderer's last frame of this document needs no new composite.
  bool rendered_frame_valid = false;
  // A scene was swapped in since the last built frame.
  bool new_scene_pending = false;

  // An empty document viewing `initial_size` device pixels at the origin.
  static Document new_(api::DocumentId id, geom::DeviceIntSize initial_size, int8_t layer,
                       float device_pixel_ratio);

  // The view covers at least one device pixel.
  bool has_pixels() const {
    return view.device_rect.size.width > 0 && view.device_rect.size.height > 0;
  }

  // The pan in world pixels: the view's device pan divided by its scale.
  geom::WorldPoint world_pan() const;

  // Updates the spatial tree for the current view and properties and makes a new hit tester.
  void rebuild_hit_tester();
  // A hit tester for the tree as it is (frame building has just updated it).
  void make_hit_tester();

  // The scene's pipeline epochs, keyed with this document's id.
  HashMap<std::pair<api::PipelineId, api::DocumentId>, api::Epoch> pipeline_epochs() const;
};

}  // namespace vexil
