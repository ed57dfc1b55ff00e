#include "vexil/src/render_task_graph.h"

#include <algorithm>
#include <utility>

#include "base/fatal.h"

namespace vexil {

namespace {

constexpr size_t kCapacitySlack = 8;

// How many tasks ahead the pass walk starts loading a record: it does little with each task, so it
// must look further ahead than the sweeps that place and batch them.
constexpr size_t kWalkPrefetchDistance = 16;

geom::DeviceIntSize max_size(geom::DeviceIntSize a, geom::DeviceIntSize b) {
  return {std::max(a.width, b.width), std::max(a.height, b.height)};
}

template <typename List>
void grow_to(List& list, geom::DeviceIntSize size) {
  list.max_dynamic_size = max_size(list.max_dynamic_size, size);
}

// The blur of a blur task of either direction, none for other kinds.
const BlurTask* blur_of(const decltype(RenderTaskKind::value)& kind) {
  if (const auto* vertical = std::get_if<RenderTaskKind::VerticalBlur>(&kind)) return vertical;
  if (const auto* horizontal = std::get_if<RenderTaskKind::HorizontalBlur>(&kind)) {
    return horizontal;
  }
  return nullptr;
}

RenderPass off_screen_pass(geom::DeviceIntSize screen_size, bool fast_clears) {
  RenderPass::OffScreen off_screen;
  off_screen.alpha.screen_size = screen_size;
  off_screen.alpha.gpu_supports_fast_clears = fast_clears;
  off_screen.color.screen_size = screen_size;
  off_screen.color.gpu_supports_fast_clears = fast_clears;
  return RenderPass{std::move(off_screen), {}, screen_size};
}

}  // namespace

void RenderTaskStorage::give_back(std::vector<RenderTask>&& tasks) {
  tasks.clear();
  std::vector<RenderTask> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (tasks.capacity() <= spare_.capacity()) return;
    dropped = std::exchange(spare_, std::move(tasks));
  }
}

std::vector<RenderTask> RenderTaskStorage::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(spare_, {});
}

RenderTaskGraph::RenderTaskGraph(FrameId frame_id, const TaskGraphCounts& counts,
                                 std::shared_ptr<RenderTaskStorage> storage)
    : frame_id(frame_id), storage_(std::move(storage)) {
  if (storage_) tasks = storage_->take();
  tasks.reserve(counts.tasks + kCapacitySlack);
  target_kinds_.reserve(counts.tasks + kCapacitySlack);
  heads_.reserve(counts.tasks + kCapacitySlack);
  task_data.reserve(counts.task_data + kCapacitySlack);
  cacheable_render_tasks.reserve(counts.cacheable_render_tasks + kCapacitySlack);
}

void RenderTaskGraph::give_back_storage() {
  if (!storage_) return;
  storage_->give_back(std::move(tasks));
  tasks = {};
  target_kinds_.clear();
  heads_.clear();
}

void RenderTaskGraph::check_head(RenderTaskId id) const {
  const TaskHead expected = head_of(tasks[id.index]);
  const TaskHead& head = heads_[id.index];
  // A child list emptied behind the graph only makes the walk read the record for nothing.
  if (head.dynamic != expected.dynamic || head.dynamic_size != expected.dynamic_size ||
      (expected.may_have_children && !head.may_have_children)) {
    fatalf("bug: render task {} changed its location or children behind the graph", id.index);
  }
}

RenderTaskGraph::TaskHead RenderTaskGraph::head_of(const RenderTask& task) {
  TaskHead head;
  if (const auto* dynamic = std::get_if<RenderTaskLocation::Dynamic>(&task.location.value)) {
    head.dynamic = true;
    head.dynamic_size = dynamic->size;
  }
  head.may_have_children = !task.children.empty();
  return head;
}

RenderTaskId RenderTaskGraph::add(RenderTask task) {
  const RenderTaskId id{static_cast<uint32_t>(tasks.size())};
  target_kinds_.push_back(task.target_kind());
  heads_.push_back(head_of(task));
  tasks.push_back(std::move(task));
  return id;
}

void RenderTaskGraph::add_dependency(RenderTaskId parent, RenderTaskId child) {
  (void)(*this)[child];
  (*this)[parent].children.push_back(child);
  heads_[parent.index].may_have_children = true;
}

void RenderTaskGraph::place_in_texture_cache(RenderTaskId id,
                                             RenderTaskLocation::TextureCache location) {
  RenderTask& task = (*this)[id];
  if (!std::holds_alternative<RenderTaskLocation::Dynamic>(task.location.value)) {
    fatal("BUG: dynamic task was expected");
  }
  task.location = {location};
  heads_[id.index].dynamic = false;
  heads_[id.index].dynamic_size = {0, 0};
}

SavedTargetIndex RenderTaskGraph::save_target() {
  const SavedTargetIndex index = next_saved;
  next_saved.value += 1;
  return index;
}

void RenderTaskGraph::outside_graph(RenderTaskId id, size_t count) {
  fatalf("render task {} is outside the graph of {} tasks", id.index, count);
}

std::vector<RenderPass> RenderTaskGraph::generate_passes(std::optional<RenderTaskId> main_task,
                                                         geom::DeviceIntSize screen_size,
                                                         bool gpu_supports_fast_clears) {
  std::vector<RenderPass> passes;
  std::vector<bool> parents(tasks.size());
  if (!cacheable_render_tasks.empty()) {
    build_passes(cacheable_render_tasks, screen_size, gpu_supports_fast_clears, false, passes,
                 parents);
  }
  if (main_task) {
    const RenderTaskId roots[] = {*main_task};
    build_passes(roots, screen_size, gpu_supports_fast_clears, true, passes, parents);
  }
  fix_cross_pass_reads(passes, parents);
  return passes;
}

void RenderTaskGraph::build_passes(std::span<const RenderTaskId> roots,
                                   geom::DeviceIntSize screen_size, bool gpu_supports_fast_clears,
                                   bool for_main_framebuffer, std::vector<RenderPass>& passes,
                                   std::vector<bool>& parents) const {
  // A task's depth is the length of the longest path to it from a root, -1 for a task not reached.
  std::vector<int32_t> depths(tasks.size(), -1);
  int32_t max_depth = 0;
  std::vector<std::pair<RenderTaskId, int32_t>> stack;
  for (RenderTaskId root : roots) {
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      const auto [id, depth] = stack.back();
      stack.pop_back();
      // The entries near the top are read next (all of them, for the leaves under a task). The
      // walk reads only the children of a record, near its start, and only of a parent.
      if (stack.size() >= kWalkPrefetchDistance) {
        const RenderTaskId ahead = stack[stack.size() - kWalkPrefetchDistance].first;
        if (ahead.index < heads_.size() && heads_[ahead.index].may_have_children) {
          prefetch_head(ahead);
        }
      }
      // A path longer than the task count can only come from a cycle.
      if (static_cast<size_t>(depth) > tasks.size()) fatal("bug: cycle in the render task graph");
      max_depth = std::max(max_depth, depth);
      if (id.index >= tasks.size()) outside_graph(id, tasks.size());
      // A task already reached at this depth or deeper is not read again.
      int32_t& reached_depth = depths[id.index];
      if (reached_depth >= depth) continue;
      reached_depth = depth;
#ifndef NDEBUG
      check_head(id);
#endif
      if (!heads_[id.index].may_have_children) continue;
      const RenderTask& task = tasks[id.index];
      if (!task.children.empty()) parents[id.index] = true;
      // Children are assigned in child order: the first child is visited first.
      for (auto child = task.children.rbegin(); child != task.children.rend(); ++child) {
        stack.emplace_back(*child, depth + 1);
      }
    }
  }

  const size_t offset = passes.size();
  for (int32_t depth = max_depth; depth >= 1; --depth) {
    passes.push_back(off_screen_pass(screen_size, gpu_supports_fast_clears));
  }
  if (for_main_framebuffer) {
    RenderPass::MainFramebuffer main{ColorRenderTarget(screen_size)};
    passes.push_back(RenderPass{std::move(main), {}, screen_size});
  } else {
    passes.push_back(off_screen_pass(screen_size, gpu_supports_fast_clears));
  }

  for (size_t index = 0; index < depths.size(); ++index) {
    const int32_t depth = depths[index];
    if (depth < 0) continue;
    RenderPass& pass = passes[offset + static_cast<size_t>(max_depth - depth)];
    auto* off_screen = std::get_if<RenderPass::OffScreen>(&pass.kind);
    const TaskHead& head = heads_[index];
    if (off_screen && head.dynamic) {
      if (target_kinds_[index] == RenderTargetKind::Alpha) {
        grow_to(off_screen->alpha, head.dynamic_size);
      } else {
        grow_to(off_screen->color, head.dynamic_size);
      }
    }
    pass.tasks.push_back(RenderTaskId{static_cast<uint32_t>(index)});
  }
}

void RenderTaskGraph::fix_cross_pass_reads(std::vector<RenderPass>& passes,
                                           const std::vector<bool>& parents) {
  // The last pass that holds each task, -1 for none.
  std::vector<int64_t> task_passes(tasks.size(), -1);
  for (size_t p = 0; p < passes.size(); ++p) {
    for (RenderTaskId id : passes[p].tasks) task_passes[id.index] = static_cast<int64_t>(p);
  }
  std::vector<std::optional<RenderTaskId>> blits(tasks.size());

  const size_t task_count = tasks.size();
  for (size_t index = 0; index < task_count; ++index) {
    // Most tasks read none, and the walk has noted those that do: the records of the others are
    // not loaded.
    if (!parents[index]) continue;
    const int64_t p = task_passes[index];
    if (p < 0) continue;
    const bool is_picture =
        std::holds_alternative<RenderTaskKind::Picture>(tasks[index].kind.value);
    for (size_t nth = 0; nth < tasks[index].children.size(); ++nth) {
      const RenderTaskId child = tasks[index].children[nth];
      const int64_t d = task_passes[child.index];
      if (d == p - 1) continue;
      // Results kept in the texture cache or in a picture-cache tile outlive every pass.
      const auto& child_location = tasks[child.index].location.value;
      if (std::holds_alternative<RenderTaskLocation::TextureCache>(child_location) ||
          std::holds_alternative<RenderTaskLocation::PictureCache>(child_location)) {
        continue;
      }
      if (d % 2 != p % 2 || is_picture) {
        // Other parity: the child's target is not reused before this pass if it is saved.
        tasks[child.index].mark_for_saving();
        continue;
      }
      // Same parity: the child's target is overwritten in between, so the result is copied
      // forward into the pass after the child's, once for all readers.
      if (const std::optional<RenderTaskId> blit = blits[child.index]) {
        tasks[index].children[nth] = *blit;
        if (d < p - 2) tasks[blit->index].mark_for_saving();
        continue;
      }
      std::optional<RenderTask> blit_task =
          RenderTask::new_blit(tasks[child.index].location.size(), child);
      // The child passed the same size check when it was made.
      if (!blit_task) fatal("bug: blit of a render task refused");
      if (d < p - 2) blit_task->mark_for_saving();
      const geom::DeviceIntSize blit_size = blit_task->location.size();
      const RenderTaskId blit = add(std::move(*blit_task));
      task_passes.push_back(d + 1);
      blits.emplace_back();
      RenderPass& blit_pass = passes[static_cast<size_t>(d + 1)];
      blit_pass.tasks.push_back(blit);
      // The blit's target list must have room for it.
      if (auto* off_screen = std::get_if<RenderPass::OffScreen>(&blit_pass.kind)) {
        grow_to(off_screen->color, blit_size);
      }
      blits[child.index] = blit;
      tasks[index].children[nth] = blit;
    }
  }
}

void RenderTaskGraph::write_task_data() {
  using L = RenderTaskLocation;
  using K = RenderTaskKind;
  task_data.clear();
  task_data.reserve(tasks.size());
  const size_t count = tasks.size();
  for (size_t index = 0; index < count; ++index) {
    if (index + kTaskPrefetchDistance < count)
      prefetch_record(&tasks[index + kTaskPrefetchDistance]);
    const RenderTask& task = tasks[index];
    // The rectangle drawn into and its layer, as `RenderTaskLocation::target_rect` gives them,
    // except that a framebuffer task's primitives are already in framebuffer coordinates.
    geom::DeviceIntRect target;
    int32_t layer = 0;
    if (const auto* dynamic = std::get_if<L::Dynamic>(&task.location.value)) {
      if (dynamic->placement) {
        target = {dynamic->placement->origin, dynamic->size};
        layer = static_cast<int32_t>(dynamic->placement->target_index.value);
      }
    } else if (const auto* fixed = std::get_if<L::Fixed>(&task.location.value)) {
      target = {{0, 0}, fixed->rect.size};
    } else if (const auto* cached = std::get_if<L::TextureCache>(&task.location.value)) {
      target = cached->rect;
      layer = cached->layer;
    } else {
      const auto& tile = std::get<L::PictureCache>(task.location.value);
      target = {{0, 0}, tile.size};
      layer = tile.surface.layer();
    }

    RenderTaskData& data = task_data.emplace_back();
    data.task_rect = {
        {static_cast<float>(target.origin.x), static_cast<float>(target.origin.y)},
        {static_cast<float>(target.size.width), static_cast<float>(target.size.height)}};
    data.texture_layer_index = static_cast<float>(layer);

    const auto& kind = task.kind.value;
    if (const auto* mask = std::get_if<K::ClipMask>(&kind)) {
      data.user_data = {mask->device_pixel_scale, static_cast<float>(mask->actual_rect.origin.x),
                        static_cast<float>(mask->actual_rect.origin.y)};
    } else if (const auto* picture = std::get_if<K::Picture>(&kind)) {
      data.user_data = {picture->device_pixel_scale, static_cast<float>(picture->content_origin.x),
                        static_cast<float>(picture->content_origin.y)};
    } else if (const auto* region = std::get_if<K::ClipRegion>(&kind)) {
      data.user_data = {region->device_pixel_scale, 0, 0};
    } else if (const BlurTask* blur = blur_of(kind)) {
      data.user_data = {blur->blur_std_deviation, static_cast<float>(blur->blur_region.width),
                        static_cast<float>(blur->blur_region.height)};
    } else if (const auto* filter = std::get_if<K::SvgFilter>(&kind)) {
      if (const auto* o = std::get_if<SvgFilterStep::Opacity>(&filter->info->value)) {
        data.user_data = {o->opacity, 0, 0};
      } else if (const auto* v = std::get_if<SvgFilterStep::Offset>(&filter->info->value)) {
        data.user_data = {v->offset.x, v->offset.y, 0};
      }
    }
  }
}

}  // namespace vexil
