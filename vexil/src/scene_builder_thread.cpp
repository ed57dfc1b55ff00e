/*
 * Turns queued transactions into built scenes on a dedicated thread and posts the results to the
 * render backend. A low-priority loop can sit in front: it rasterises blobs early, then forwards
 * requests in arrival order. The main loop applies a batch to its per-document state, builds a
 * scene where a root display list and build parameters exist, and posts the whole batch as one
 * result. With an observer and at least one built scene, it then waits for the backend's swap
 * answers and resumes it. Per-document state, such as interners and capacity hints, lasts from one
 * build to the next.
 */
#include "vexil/src/scene_builder_thread.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/scene_building.h"
#include "vexil/src/space.h"

namespace vexil {

namespace scene_builder_thread {

// The requests stay in the transaction afterwards, so a caller that does not want them rasterised
// again must clear them. Without a rasterizer nothing happens.
void Transaction::rasterize_blobs(bool low_priority) {
  if (!blob_rasterizer || !blob_rasterizer->rasterizer) return;
  std::vector<api::RasterizedBlob> results =
      blob_rasterizer->rasterizer->rasterize(blob_requests, low_priority);
  // Takes over the whole vector when there is nothing to keep; otherwise new results go behind the
  // ones an earlier pass left.
  if (rasterized_blobs.empty()) {
    rasterized_blobs = std::move(results);
    return;
  }
  for (api::RasterizedBlob& result : results) rasterized_blobs.push_back(std::move(result));
}

}  // namespace scene_builder_thread

namespace {

// The root pipeline's scene, built from the document's kept display lists.
struct BuildResult {
  BuiltScene scene;
  InternerUpdates interner_updates;
};

// The scene must have a root pipeline with an entry: the optional is dereferenced and the map read
// with at(), neither with a fallback. process_transaction checks has_root_display_list first.
BuildResult build_scene(SceneDocument& doc, const SceneBuildParams& params,
                        const FrameBuilderConfig& config) {
  const Scene& scene = doc.scene;
  const api::PipelineId root_pipeline = *scene.root_pipeline;
  const ScenePipelineEntry& root = scene.pipelines.at(root_pipeline);

  // A NaN alpha is not above 0.
  std::optional<api::ColorF> background_color;
  if (root.background && root.background->a > 0.0f) background_color = root.background;

  // A pixel ratio of 2 with a page zoom of 1.5 gives a scale of 3.
  const float device_pixel_scale = params.view.device_pixel_ratio * params.view.page_zoom_factor;

  // The interners belong to the document, not to the builder, so they carry over between builds.
  // The capacity hints come from the stats of the document's previous build.
  SceneBuilder builder(scene, params.font_instances, params.output_pipelines, config, doc.interners,
                       PrimitiveStore(doc.capacity_hints.prim_store),
                       HitTestingScene(doc.capacity_hints.hit_testing_scene),
                       params.view.allow_sacrificing_subpixel_aa);

  if (const auto* chase = std::get_if<ChasePrimitive::Id>(&config.chase_primitive.value)) {
    const std::string line =
        "Chasing PrimitiveDebugId(" + std::to_string(chase->id.value) + ") by index\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

  // The root's clip and spatial ids are entered in the mapper before build_items walks the display
  // list, so they are already known when its items are read.
  builder.id_to_index_mapper.add_clip_chain(api::ClipId::root(root_pipeline), ClipChainId::NONE, 0);
  const SpatialNodeIndex root_reference_frame =
      builder.spatial_tree.add_spatial_node(SpatialNode::new_reference_frame(
          std::nullopt, api::TransformStyle::Flat,
          api::PropertyBinding<geom::LayoutTransform>::plain(geom::LayoutTransform::identity()),
          api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}}, geom::LayoutVector{0, 0},
          root_pipeline));
  builder.id_to_index_mapper.map_spatial_node(api::SpatialId::root_reference_frame(root_pipeline),
                                              root_reference_frame);

  // The root viewport and content size snap to device pixels.
  const SpaceSnapper snapper = SpaceSnapper::new_with_target(
      root_reference_frame, root_reference_frame, device_pixel_scale, builder.spatial_tree);
  const geom::LayoutRect viewport = snapper.snap_rect(geom::LayoutRect{{0, 0}, root.viewport_size});
  // The rectangle serves only to snap the size; its origin is dropped because the scroll frame
  // takes a size alone.
  const geom::LayoutSize content_size =
      snapper.snap_rect(geom::LayoutRect{{0, 0}, root.content_size}).size;

  // A child of the root reference frame, so it has to be added after that node's index is known.
  const SpatialNodeIndex root_scroll_frame =
      builder.spatial_tree.add_spatial_node(SpatialNode::new_scroll_frame(
          root_pipeline, root_reference_frame, api::ExternalScrollId{0, root_pipeline}, viewport,
          content_size, api::ScrollSensitivity::ScriptAndInputEvents, ScrollFrameKind::PipelineRoot,
          geom::LayoutVector{0, 0}));
  builder.id_to_index_mapper.map_spatial_node(api::SpatialId::root_scroll_node(root_pipeline),
                                              root_scroll_frame);

  // The root stays in the path for exactly as long as its own content is being built; it is taken
  // out again after the pop.
  builder.pipeline_path.insert(root_pipeline);
  builder.push_stacking_context(root_pipeline, StackingContextEffects{}, api::TransformStyle::Flat,
                                api::PrimitiveFlags{}, root_reference_frame, ClipChainId::NONE,
                                api::RasterSpace::screen(), true, device_pixel_scale);
  api::BuiltDisplayListIter iter = root.display_list.iter();
  builder.build_items(iter, root_pipeline, true);
  // Closes the root stacking context opened above. root_pic_index is read only after this, because
  // the pop is what produces that picture.
  builder.pop_stacking_context();
  builder.pipeline_path.erase(root_pipeline);
  if (builder.stacking_contexts_flattened > 0) {
    VX_WARN("vexil::scene_building",
            "{} stacking contexts nest pictures deeper than {}; they are drawn as part of their "
            "parents, without their effects",
            builder.stacking_contexts_flattened, SceneBuilder::kMaxPictureDepth);
  }

  // From here the builder is taken apart: its stores are moved out, so it must not build anything
  // more.
  BuiltScene built;
  built.pipeline_epochs = scene.pipeline_epochs;
  built.root_pic = builder.root_pic_index;
  built.prim_store = std::move(builder.prim_store);
  built.clip_store = std::move(builder.clip_store);
  // The scene carries its own copy, so a later SetConfig request does not alter a scene that is
  // already built.
  built.config = builder.config;
  built.clip_scroll_tree = std::move(builder.spatial_tree);
  built.picture_cache_slice_count = builder.picture_cache_slice_count;
  built.picture_cache_spatial_nodes = std::move(builder.picture_cache_spatial_nodes);
  built.tile_cache_pictures = std::move(builder.tile_cache_pictures);
  built.output_rect = geom::DeviceIntRect{{0, 0}, params.view.device_rect.size};
  built.background_color = background_color;
  built.has_root_pipeline = scene.has_root_display_list();
  built.hit_testing_scene =
      std::make_shared<const HitTestingScene>(std::move(builder.hit_testing_scene));

  // Read from `built`, since the builder's stores have been moved from by now. The next build of
  // this document is sized by these stats.
  doc.capacity_hints = {built.prim_store.get_stats(), built.hit_testing_scene->get_stats()};
  // Ends the interners' frame only once the builder has finished, so the updates returned beside
  // the scene cover everything it interned.
  return {std::move(built), doc.interners.end_frame_and_get_pending_updates()};
}

}  // namespace

// Applies one transaction to its document, builds when possible, and moves the remaining payload
// into the output. Resource updates, frame operations and notifications travel on even when no
// scene is built.
SceneBuildOutput SceneBuilderThread::process_transaction(scene_builder_thread::Transaction& txn) {
  if (observer) observer->before_scene_build();
  const uint64_t build_start = monotonic_ns();

  // The first transaction for an id creates its document state; later ones find the same scene and
  // interners.
  SceneDocument& doc = documents.try_emplace(txn.document_id).first->second;

  for (DisplayListChange& change : std::exchange(txn.display_list_changes, {})) {
    doc.scene.set_display_list(change.pipeline, change.epoch, std::move(change.display_list),
                               change.background, change.viewport_size, change.content_size);
  }
  // Runs after the display lists, so an explicit epoch wins: a list set with epoch 5 and an update
  // to 6 in the same transaction leave 6.
  for (const auto& [pipeline, epoch] : txn.epoch_updates)
    doc.scene.set_pipeline_epoch(pipeline, epoch);
  if (txn.set_root_pipeline) doc.scene.set_root_pipeline(*txn.set_root_pipeline);
  // Removals come last, so a pipeline that is both set and removed here ends up removed. If it was
  // the root, the root becomes unset and no scene is built below.
  for (const auto& removed : txn.removed_pipelines) doc.scene.drop_pipeline(removed.first);

  std::optional<BuiltScene> built_scene;
  std::optional<InternerUpdates> interner_updates;
  if (doc.scene.has_root_display_list() && txn.build_params) {
    // Moved into a local because build_scene reads the parameters throughout; the transaction's
    // optional is then reset, as moving from it leaves it engaged.
    const SceneBuildParams params = std::move(*txn.build_params);
    txn.build_params.reset();
    BuildResult result = build_scene(doc, params, config);
    built_scene = std::move(result.scene);
    interner_updates = std::move(result.interner_updates);
  }

  // Taken before blob rasterisation and the simulated delay, so neither counts towards the build
  // time given to the observer.
  const uint64_t build_end = monotonic_ns();
  txn.rasterize_blobs(false);
  // Fires after the blobs are rasterised and before the notifications move into the output.
  api::fire_checkpoint(txn.notifications, api::Checkpoint::AfterSceneBuild);
  if (slow_build_delay_ms != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_build_delay_ms));

  // The initialisers follow the field order of SceneBuildOutput. Exchanging with an empty value
  // leaves the transaction's containers and blob rasterizer in a known empty state, not merely
  // moved from.
  return SceneBuildOutput{
      std::move(built_scene),
      std::exchange(txn.resource_updates, {}),
      std::exchange(txn.rasterized_blobs, {}),
      std::exchange(txn.blob_rasterizer, std::nullopt),
      std::exchange(txn.frame_ops, {}),
      std::exchange(txn.removed_pipelines, {}),
      std::exchange(txn.notifications, {}),
      std::move(interner_updates),
      build_start,
      build_end,
      txn.document_id,
      txn.render_frame,
      txn.invalidate_rendered_frame,
  };
}

namespace {

// Sleeps a simulated build delay; 0 is no sleep.
void sleep_ms(uint32_t delay_ms) {
  if (delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

bool carries_resource_work(const SceneBuildOutput& output) {
  return !output.resource_updates.empty() || output.invalidate_rendered_frame;
}

// The epochs of every built scene, keyed by its pipelines and the output's document, and the
// removed pipelines of all outputs in output order.
PipelineInfo make_pipeline_info(const std::vector<SceneBuildOutput>& outputs) {
  // When two outputs built the same document, the later epoch replaces the earlier one: 3 then 4
  // reports 4. Outputs without a scene add no epochs but still add their removed pipelines.
  PipelineInfo info;
  for (const SceneBuildOutput& output : outputs) {
    if (output.built_scene) {
      for (const auto& [pipeline, epoch] : output.built_scene->pipeline_epochs)
        info.epochs.insert_or_assign(std::pair{pipeline, output.document_id}, epoch);
    }
    info.removed_pipelines.insert(info.removed_pipelines.end(), output.removed_pipelines.begin(),
                                  output.removed_pipelines.end());
  }
  return info;
}

}  // namespace

// Splits two channels between the threads: the scene builder keeps the request receiver and result
// sender, and the caller gets the opposite ends.
SceneBuilderThreadChannels::Created SceneBuilderThreadChannels::new_(
    api::MsgSender<api::ApiMsg> api_sender) {
  auto [request_sender, request_receiver] = api::channel<SceneRequest>();
  auto [result_sender, result_receiver] = api::channel<SceneResult>();
  return Created{SceneBuilderThreadChannels{std::move(request_receiver), std::move(result_sender),
                                            std::move(api_sender)},
                 std::move(request_sender), std::move(result_receiver)};
}

SceneBuilderThread::SceneBuilderThread(SceneBuilderThreadChannels channels_,
                                       FrameBuilderConfig config_,
                                       std::optional<MallocSizeOfOps> size_of_ops_,
                                       std::unique_ptr<SceneBuildObserver> observer_)
    : channels(std::move(channels_)),
      config(std::move(config_)),
      size_of_ops(size_of_ops_),
      observer(std::move(observer_)) {}

// The result is queued before the wake-up, so a backend that reacts to the wake-up finds it
// waiting. A closed result channel is fatal, whereas a closed API channel is ignored.
void SceneBuilderThread::post(SceneResult result) const {
  if (!channels->result_sender.send(std::move(result)))
    fatalf("Failed to send a scene-builder result: {}", api::kSendOnClosedChannel);
  // The backend may be gone while it drains its last results.
  (void)channels->api_sender.send(api::ApiMsg{api::ApiMsg::WakeUp{}});
}

void SceneBuilderThread::run() {
  if (!channels) fatal("bug: the scene-builder loop runs without its channels");
  if (observer) observer->on_thread_start();
  // Ends when receiving fails or when handle returns false for Stop. Both ways out reach
  // on_thread_stop, but the Stop request itself gets no after_request call.
  while (true) {
    auto request = channels->request_receiver.recv();
    if (!request) break;
    if (!handle(std::move(request).value())) break;
    if (observer) observer->after_request();
  }
  if (observer) observer->on_thread_stop();
}

bool SceneBuilderThread::handle(SceneRequest request) {
  using R = SceneRequest;
  return std::visit(
      [this](auto&& req) -> bool {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, R::Transactions>) {
          process_batch(std::move(req.transactions));
        } else if constexpr (std::is_same_v<T, R::ExternalEvent>) {
          post(SceneResult{SceneResult::ExternalEvent{req.event}});
        } else if constexpr (std::is_same_v<T, R::DeleteDocument>) {
          // Drops the kept display lists, interners and capacity hints together. No result is
          // posted, and a later transaction with this id would start from empty state.
          documents.erase(req.document_id);
        } else if constexpr (std::is_same_v<T, R::WakeUp>) {
        } else if constexpr (std::is_same_v<T, R::Flush>) {
          // Requests are handled one at a time in queue order, so this answer follows the results
          // of everything received before the flush.
          post(SceneResult{SceneResult::FlushComplete{std::move(req.reply)}});
        } else if constexpr (std::is_same_v<T, R::ClearNamespace>) {
          // Removes the documents before the confirmation is posted, so that their state is gone
          // by the time the backend hears of it.
          absl::erase_if(documents, [&](const auto& entry) {
            return entry.first.namespace_id == req.namespace_id;
          });
          post(SceneResult{SceneResult::NamespaceCleared{req.namespace_id}});
        } else if constexpr (std::is_same_v<T, R::SetConfig>) {
          // Takes effect from the next build this thread runs.
          config = std::move(req.config);
        } else if constexpr (std::is_same_v<T, R::SetSlowBuildDelay>) {
          slow_build_delay_ms = req.delay_ms;
        } else if constexpr (std::is_same_v<T, R::SetLowPrioritySlowBuildDelay>) {
          // Only the low-priority thread acts on it.
        } else if constexpr (std::is_same_v<T, R::Stop>) {
          // Sent directly rather than through post, so Stopped comes without a wake-up message.
          if (!channels->result_sender.send(SceneResult{SceneResult::Stopped{}}))
            fatalf("Failed to send a scene-builder result: {}", api::kSendOnClosedChannel);
          return false;
        } else if constexpr (std::is_same_v<T, R::ReportMemory>) {
          // A requester may pass a partly filled report to extend; without one, an empty report is
          // made so there is a value to send back.
          if (!req.report) req.report = std::make_unique<MemoryReport>();
          if (size_of_ops) report_memory(*size_of_ops, *req.report);
          if (!req.reply.send(std::move(*req.report)))
            fatalf("Failed to send the memory report: {}", api::kSendOnClosedChannel);
        } else if constexpr (std::is_same_v<T, R::DebugQuery>) {
          post(SceneResult{SceneResult::DebugReply{std::string()}});
        } else {
          // The condition depends on T, so it is checked only if this branch is instantiated: a
          // new request type without a branch above stops compilation.
          static_assert(sizeof(T) == 0, "every request is handled");
        }
        return true;
      },
      std::move(request.value));
}

// Processes the whole batch before posting, so the backend receives the outputs together. What
// follows depends on whether an observer is present and a scene was built.
void SceneBuilderThread::process_batch(
    std::vector<scene_builder_thread::Transaction> transactions) {
  std::vector<SceneBuildOutput> outputs;
  outputs.reserve(transactions.size());
  for (scene_builder_thread::Transaction& txn : transactions)
    outputs.push_back(process_transaction(txn));

  // Only an observer makes the scene builder wait for the backend's swap.
  const SceneBuildOutput* first_built = nullptr;
  for (const SceneBuildOutput& output : outputs) {
    if (output.built_scene) {
      first_built = &output;
      break;
    }
  }
  std::optional<PipelineInfo> pipeline_info;
  std::optional<api::Sender<SwapReply>> swap_sender;
  std::optional<api::Receiver<SwapReply>> swap_receiver;
  if (observer && first_built) {
    // Doubles as the flag for the swap handshake below. It is made now because the outputs move
    // away with the post.
    pipeline_info = make_pipeline_info(outputs);
    auto [tx, rx] = api::channel<SwapReply>();
    swap_sender.emplace(std::move(tx));
    swap_receiver.emplace(std::move(rx));
    // Reports the build time of the first output that has a scene, not the sum over the batch.
    observer->before_scene_swap(first_built->scene_build_end_time -
                                first_built->scene_build_start_time);
  }

  // The clock starts after the before_scene_swap hook, so time spent in that hook is not counted
  // as swap time.
  const uint64_t swap_start = monotonic_ns();
  std::vector<api::DocumentId> document_ids;
  std::vector<api::DocumentId> documents_with_resource_updates;
  for (const SceneBuildOutput& output : outputs) {
    document_ids.push_back(output.document_id);
    // Left empty during a swap, where the resource hook is not called.
    if (!pipeline_info && carries_resource_work(output))
      documents_with_resource_updates.push_back(output.document_id);
  }
  // Saved before the outputs are moved, as the number of swap answers to expect.
  const size_t output_count = outputs.size();

  post(SceneResult{SceneResult::Transactions{std::move(outputs), std::move(swap_sender)}});

  if (pipeline_info) {
    // The backend answers once per output and waits for a resume after each Swapped answer, so
    // every answer is taken: the observer runs after the first, while the backend waits.
    auto reply = swap_receiver->recv();
    const uint64_t swap_time = monotonic_ns() - swap_start;
    // Runs even if the receive failed, so a before_scene_swap call is still matched by this one;
    // the loop below then does nothing.
    observer->after_scene_swap(document_ids, std::move(*pipeline_info), swap_time);
    // With two outputs, pass 1 resumes the first answer and receives the second; pass 2 resumes
    // that one and stops. A closed channel ends the loop early.
    for (size_t taken = 1; reply; ++taken) {
      if (auto* swapped = std::get_if<SwapReply::Swapped>(&reply.value().value))
        (void)swapped->resume.send(api::EmptyReply{});
      // Checked before receiving again, since waiting for one answer too many could block this
      // thread.
      if (taken == output_count) break;
      reply = swap_receiver->recv();
    }
  } else if (observer) {
    // Reached only when no output has a scene; one of the two hooks then closes the
    // before_scene_build calls.
    if (!documents_with_resource_updates.empty())
      observer->after_resource_update(documents_with_resource_updates);
    else
      observer->after_empty_scene_build();
  }
}

// Sums the interners of all documents first, then adds the total to the report, keeping the
// figures already in it.
void SceneBuilderThread::report_memory(const MallocSizeOfOps& ops, MemoryReport& report) const {
  InterningMemoryReport interning;
  for (const auto& entry : documents)
    interning.interners.add_assign(entry.second.interners.size_of(ops));
  report.interning.add_assign(interning);
}

// Forwards requests one by one after any blob work, which keeps their order for the scene builder.
// The exception is this thread's own delay setting, which is consumed here.
void LowPrioritySceneBuilderThread::run() {
  while (true) {
    auto received = request_receiver.recv();
    if (!received) return;
    SceneRequest request = std::move(received).value();
    bool stop = false;
    if (auto* batch = std::get_if<SceneRequest::Transactions>(&request.value)) {
      for (scene_builder_thread::Transaction& txn : batch->transactions) {
        // The results stay inside the transaction and travel with it when the batch is forwarded.
        txn.rasterize_blobs(true);
        // The scene builder's own pass must find nothing left to rasterise.
        txn.blob_requests.clear();
        sleep_ms(slow_build_delay_ms);
      }
    } else if (auto* delay =
                   std::get_if<SceneRequest::SetLowPrioritySlowBuildDelay>(&request.value)) {
      slow_build_delay_ms = delay->delay_ms;
      continue;
    } else if (std::holds_alternative<SceneRequest::Stop>(request.value)) {
      // Only noted here, because the request must still be forwarded for the scene builder to stop
      // as well.
      stop = true;
    }
    if (!scene_builder_sender.send(std::move(request)))
      fatalf("Failed to forward a request to the scene builder: {}", api::kSendOnClosedChannel);
    if (stop) return;
  }
}

std::string scene_builder_thread_name(uint64_t renderer_id) {
  return "VXSceneBuilder#" + std::to_string(renderer_id);
}

std::string low_priority_scene_builder_thread_name(uint64_t renderer_id) {
  return "VXSceneBuilderLP#" + std::to_string(renderer_id);
}

namespace {

// Shared by both threads: runs the loop object on a named thread, with the listener's start and
// stop calls around it. A null listener is skipped.
template <typename ThreadState>
std::thread spawn_loop(std::string name, std::shared_ptr<ThreadListener> listener,
                       ThreadState state) {
  return spawn_named_thread(
      name, [name, listener = std::move(listener), state = std::move(state)]() mutable {
        // Moving the state out of the closure makes it a local of the new thread, destroyed there
        // after on_thread_stop has run.
        ThreadState running = std::move(state);
        if (listener) listener->on_thread_start(name);
        running.run();
        if (listener) listener->on_thread_stop(name);
      });
}

}  // namespace

std::thread spawn_scene_builder_thread(uint64_t renderer_id,
                                       std::shared_ptr<ThreadListener> listener,
                                       SceneBuilderThread thread) {
  return spawn_loop(scene_builder_thread_name(renderer_id), std::move(listener), std::move(thread));
}

std::thread spawn_low_priority_scene_builder_thread(uint64_t renderer_id,
                                                    std::shared_ptr<ThreadListener> listener,
                                                    LowPrioritySceneBuilderThread thread) {
  return spawn_loop(low_priority_scene_builder_thread_name(renderer_id), std::move(listener),
                    std::move(thread));
}

}  // namespace vexil
