// The render-task graph of one frame: every render task, cut into passes by dependency depth so
// that each task draws after the tasks it reads, with reads across more than one pass served by
// saving a target or by a blit copy. After batching it writes the `RenderTaskData` record that
// the shaders read for every task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/batch.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/render_target.h"
#include "vexil/src/render_task.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/surface_texture.h"
#include "vexil_api/src/color.h"

namespace vexil {

// The graph sizes of a document's last frame, so that the next graph starts large enough.
struct TaskGraphCounts {
  size_t tasks = 0;
  size_t task_data = 0;
  size_t cacheable_render_tasks = 0;

  bool operator==(const TaskGraphCounts&) const = default;
};

// The emptied task list of a document's last drawn frame, handed back by the renderer when the
// next frame replaces it so that the next graph reuses its storage instead of faulting in new
// pages. The renderer gives back and the backend takes on their own threads.
class RenderTaskStorage {
 public:
  // Keeps `tasks`' storage, emptied, if it is larger than what is kept.
  void give_back(std::vector<RenderTask>&& tasks);
  // The kept storage, empty; none kept gives a vector without storage.
  std::vector<RenderTask> take();

 private:
  std::mutex mutex_;
  std::vector<RenderTask> spare_;
};

// Texels per task in the render-task texture.
inline constexpr uint32_t VECS_PER_RENDER_TASK = 2;

// The record of one task in the render-task texture, two texels: the target rectangle, then the
// texture layer and three floats whose meaning depends on the kind.
struct RenderTaskData {
  geom::DeviceRect task_rect{};
  float texture_layer_index = 0;
  std::array<float, 3> user_data{};

  bool operator==(const RenderTaskData&) const = default;
};
static_assert(sizeof(RenderTaskData) == 8 * sizeof(float));

// A texture-cache texture layer that an off-screen pass draws into.
struct TextureCacheTargetKey {
  CacheTextureId texture;
  int32_t layer = 0;

  constexpr bool operator==(const TextureCacheTargetKey&) const = default;
  constexpr auto operator<=>(const TextureCacheTargetKey&) const = default;
};

// One picture-cache tile that an off-screen pass redraws.
struct PictureCacheTarget {
  ResolvedSurfaceTexture surface;
  // What the tile is cleared to before its batches are drawn; none keeps its content.
  std::optional<api::ColorF> clear_color;
  AlphaBatchContainer alpha_batch_container;
  // Handed to a native compositor when it binds the tile.
  geom::DeviceIntRect dirty_rect;
};

struct RenderPass {
  // The last pass of the main chain draws into the framebuffer.
  struct MainFramebuffer {
    ColorRenderTarget main_target{geom::DeviceIntSize{}};
  };
  struct OffScreen {
    AlphaRenderTargetList alpha;  // R8
    ColorRenderTargetList color;  // RGBA8
    // In key order, so that drawing is the same from run to run.
    std::map<TextureCacheTargetKey, TextureCacheRenderTarget> texture_cache;
    std::vector<PictureCacheTarget> picture_cache;
  };

  // Tag 0 main framebuffer, tag 1 off-screen. Pass generation settles the target lists' sizes;
  // frame building fills the targets.
  std::variant<MainFramebuffer, OffScreen> kind;
  // In the order they were assigned.
  std::vector<RenderTaskId> tasks;
  geom::DeviceIntSize screen_size;

  bool is_main_framebuffer() const { return kind.index() == 0; }
};

// How many tasks ahead a sweep over task records starts loading a record.
inline constexpr size_t kTaskPrefetchDistance = 6;

class RenderTaskGraph {
 public:
  // Lists sized for the last frame's counts plus 8. With `storage` the task list starts from the
  // storage kept there, and `give_back_storage` returns it.
  RenderTaskGraph(FrameId frame_id, const TaskGraphCounts& counts,
                  std::shared_ptr<RenderTaskStorage> storage = nullptr);

  RenderTaskId add(RenderTask task);
  // Adds a childless task of `kind` at a dynamic location of `size`, built in place in the task
  // list: a frame makes a mask per masked segment, and building each one aside and moving it in
  // costs more than filling it.
  // Inlined, so that the kind's fields go straight from the caller's registers into the record.
  template <typename Kind>
  [[gnu::always_inline]] RenderTaskId add_dynamic(geom::DeviceIntSize size, Kind kind,
                                                  TargetClearMode clear_mode);
  // `parent` reads the result of `child`.
  void add_dependency(RenderTaskId parent, RenderTaskId child);
  // Moves the dynamic task `id` (the root of a cached drawing) to its texture-cache entry.
  void place_in_texture_cache(RenderTaskId id, RenderTaskLocation::TextureCache location);
  // The next saved-target index.
  SavedTargetIndex save_target();

  // Fatal for an id outside the graph.
  RenderTask& operator[](RenderTaskId id) {
    if (id.index >= tasks.size()) [[unlikely]] {
      outside_graph(id, tasks.size());
    }
    return tasks[id.index];
  }
  const RenderTask& operator[](RenderTaskId id) const {
    return const_cast<RenderTaskGraph&>(*this)[id];
  }
  // The kind of target task `id` draws into, as `RenderTask::target_kind` gives it, worked out
  // once when the task was added. Fatal for an id outside the graph.
  RenderTargetKind target_kind(RenderTaskId id) const {
    if (id.index >= target_kinds_.size()) [[unlikely]] {
      outside_graph(id, target_kinds_.size());
    }
    return target_kinds_[id.index];
  }
  // Starts loading the record of task `id` into the cache, for a sweep that reads it a few tasks
  // later: the records of a large frame are far apart and do not stay cached between sweeps. An
  // id outside the graph is ignored.
  void prefetch(RenderTaskId id) const {
    if (id.index < tasks.size()) prefetch_record(&tasks[id.index]);
  }
  // Starts loading the start of the record of task `id`: its location and its children.
  void prefetch_head(RenderTaskId id) const {
    if (id.index >= tasks.size()) return;
    const RenderTask* task = &tasks[id.index];
    __builtin_prefetch(task);
    __builtin_prefetch(reinterpret_cast<const char*>(&task->children + 1) - 1);
  }
  static void prefetch_record(const RenderTask* task) {
    const char* bytes = reinterpret_cast<const char*>(task);
    // Every cache line the record touches, the last one by its last byte.
    for (size_t offset = 0; offset < sizeof(RenderTask); offset += 64) {
      __builtin_prefetch(bytes + offset);
    }
    __builtin_prefetch(bytes + sizeof(RenderTask) - 1);
  }

  // The passes in drawing order: those of the cached tasks first, then those of `main_task`,
  // the last of which draws into the framebuffer. Marks tasks for saving and adds blits where a
  // task reads a result from further back than the previous pass.
  std::vector<RenderPass> generate_passes(std::optional<RenderTaskId> main_task,
                                          geom::DeviceIntSize screen_size,
                                          bool gpu_supports_fast_clears);
  // One record per task, in task order.
  void write_task_data();

  TaskGraphCounts counts() const {
    return {tasks.size(), task_data.size(), cacheable_render_tasks.size()};
  }

  // The address the shader records give task `id`; none for a task past what they hold
  // (`render_task_address`).
  static std::optional<RenderTaskAddress> address_of(RenderTaskId id) {
    return render_task_address(id.index);
  }
  // Counts instances left out of the frame because a field of theirs cannot hold what they name
  // (a task without an address, for one); frame building reports the count once per frame.
  // Batching sees the graph read-only, hence const.
  void refuse_instances(size_t count = 1) const { refused_instances_ += count; }
  size_t refused_instances() const { return refused_instances_; }

  // Drops the tasks and hands their storage back to the storage the graph was made with, for
  // the next graph; the graph is left without tasks. Nothing happens without a storage.
  void give_back_storage();

  std::vector<RenderTask> tasks;
  std::vector<RenderTaskData> task_data;
  // Roots whose results go to the texture cache; each heads its own chain of passes.
  std::vector<RenderTaskId> cacheable_render_tasks;
  SavedTargetIndex next_saved{0};
  FrameId frame_id;

 private:
  // Appends the passes of the tasks reachable from `roots`, one per depth, deepest first, and
  // marks in `parents` (one per task) each task reached that has children.
  void build_passes(std::span<const RenderTaskId> roots, geom::DeviceIntSize screen_size,
                    bool gpu_supports_fast_clears, bool for_main_framebuffer,
                    std::vector<RenderPass>& passes, std::vector<bool>& parents) const;
  // Visits the tasks marked in `parents`: every other task reads no result.
  void fix_cross_pass_reads(std::vector<RenderPass>& passes, const std::vector<bool>& parents);
  [[noreturn]] static void outside_graph(RenderTaskId id, size_t count);

  // What the pass walk needs of a task besides its children, so that it loads the record only
  // of a task that may have children. Kept in step with the records by every change the graph
  // makes to a location or a child list: adds, dependencies, placing in the texture cache (a
  // task gains children only through these; the cross-pass fix replaces children in place).
  struct TaskHead {
    // The size of a dynamic location; zero for the others.
    geom::DeviceIntSize dynamic_size;
    bool dynamic = false;
    bool may_have_children = false;
  };
  static TaskHead head_of(const RenderTask& task);
  // Fatal when the head of task `id` no longer matches its record (checked builds).
  void check_head(RenderTaskId id) const;

  // One per task, in task order: a task's kind never changes once it is in the graph.
  std::vector<RenderTargetKind> target_kinds_;
  // One per task, in task order.
  std::vector<TaskHead> heads_;
  std::shared_ptr<RenderTaskStorage> storage_;
  mutable size_t refused_instances_ = 0;
};

namespace render_task_graph_detail {

// Stands for a member of a task record while the record is constructed in place: the member is
// initialised from what `make` returns, with no copy or move in between.
template <typename F>
struct MakeMember {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }  // NOLINT(google-explicit-constructor)
};
template <typename F>
MakeMember(F) -> MakeMember<F>;

}  // namespace render_task_graph_detail

template <typename Kind>
inline RenderTaskId RenderTaskGraph::add_dynamic(geom::DeviceIntSize size, Kind kind,
                                                 TargetClearMode clear_mode) {
  using render_task_graph_detail::MakeMember;
  const RenderTaskId id{static_cast<uint32_t>(tasks.size())};
  target_kinds_.push_back(target_kind_of(kind));
  heads_.push_back(TaskHead{size, true, false});
  RenderTask& task = tasks.emplace_back(
      MakeMember{[] { return RenderTaskLocation{RenderTaskLocation::Dynamic{}}; }},
      MakeMember{[] { return SmallVec<RenderTaskId, 2>(); }},
      MakeMember{[&] { return RenderTaskKind{std::move(kind)}; }},
      std::optional<SavedTargetIndex>(), clear_mode);
  // Stored into the record as is: a location built aside is copied in with wide loads of narrow
  // stores, which stall.
  std::get_if<RenderTaskLocation::Dynamic>(&task.location.value)->size = size;
  return id;
}

}  // namespace vexil
