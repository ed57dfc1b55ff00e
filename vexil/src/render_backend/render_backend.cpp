/*
 * Takes API messages and finished scene builds on one thread, keeps the documents up to date and
 * sends frames to the renderer. Each turn of `run` first handles the queued scene results, then
 * blocks for one API message. A returned scene goes through `process_scene_outputs`, `swap_scene`
 * and `update_document`, which ends in `build_frame` if a frame is due. The flags `frame_valid`,
 * `rendered_frame_valid` and `hit_tester_valid` on each document link these steps: changes clear
 * them, and later steps rebuild what they mark. Frame work on a batch must sit between
 * `prepare_for_frames` and `after_frames`, because both caches keep state for the batch.
 */
#include "vexil/src/render_backend/render_backend.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/texture_cache.h"

namespace vexil {

// Atomic because other threads take values from it too; it is the one piece of state here that is
// shared between threads.
std::atomic<uint64_t> NEXT_NAMESPACE_ID{1};

namespace {

// The log target of this file's messages; `build_frame` also tests it before it formats its debug
// line.
constexpr std::string_view kTarget = "vexil::render_backend";

// Merges several lambdas into one overload set, so that `std::visit` picks the handler by the
// alternative's type. The handlers name their types, so an alternative added to a message without
// a handler here stops the build instead of being skipped at run time.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Unsigned subtraction that stops at 0. For example (9, 5) gives 4, while (5, 9) gives 0 and not
// the wrapped value 2^64 - 4, which would show up as an absurd duration.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The readings that describe one frame start again from zero for the next one.
void reset_frame_counters(BackendProfileCounters& counters) {
  // Only the times and the display-list tally are cleared. Other readings, such as `resources` and
  // `intern`, keep their values from frame to frame.
  counters.total_time.nanoseconds = 0;
  counters.scene_build_time.nanoseconds = 0;
  counters.ipc.build_time.nanoseconds = 0;
  counters.ipc.consume_time.nanoseconds = 0;
  counters.ipc.send_time.nanoseconds = 0;
  counters.ipc.total_time.nanoseconds = 0;
  counters.ipc.display_lists.reset();
}

}  // namespace

RenderBackend::RenderBackend(RenderBackendChannels channels, float initial_device_pixel_ratio_,
                             std::unique_ptr<ResourceCache> resource_cache_,
                             std::unique_ptr<api::RenderNotifier> notifier_,
                             FrameBuilderConfig frame_builder_config_,
                             std::unique_ptr<ApiRecordingReceiver> api_recorder_,
                             std::unique_ptr<AsyncPropertySampler> property_sampler_,
                             std::optional<MallocSizeOfOps> memory_ops_,
                             api::DebugFlags debug_flags_, bool namespace_alloc_by_client_,
                             std::unique_ptr<FrameBuilderService> frame_builder_)
    : api_receiver(std::move(channels.api_receiver)),
      payload_receiver(std::move(channels.payload_receiver)),
      result_sender(std::move(channels.result_sender)),
      scene_request_sender(std::move(channels.scene_request_sender)),
      low_priority_request_sender(std::move(channels.low_priority_request_sender)),
      scene_result_receiver(std::move(channels.scene_result_receiver)),
      initial_device_pixel_ratio(initial_device_pixel_ratio_),
      resource_cache(std::move(resource_cache_)),
      frame_builder_config(std::move(frame_builder_config_)),
      notifier(std::move(notifier_)),
      api_recorder(std::move(api_recorder_)),
      property_sampler(std::move(property_sampler_)),
      memory_ops(memory_ops_),
      debug_flags(debug_flags_),
      namespace_alloc_by_client(namespace_alloc_by_client_),
      frame_builder(std::move(frame_builder_)) {
  // These three are used without null checks from here on. The recorder and the property sampler
  // may be null, and each use tests them.
  if (!resource_cache || !notifier || !frame_builder) {
    fatal("bug: the render backend needs a resource cache, a notifier and a frame builder");
  }
}

void RenderBackend::send_result(BackendResultMsg msg) const {
  // The host may deinitialise the renderer while its API handles still send: the results then
  // have no reader and go, and the backend serves the handles until they are freed.
  if (!result_sender.send(std::move(msg)) && !renderer_gone_) {
    // The flag limits the log line to one. Later sends are still tried and their failure is
    // ignored. It is mutable because this method is const.
    renderer_gone_ = true;
    VX_INFO(kTarget, "the renderer is gone; its results are dropped from now on");
  }
}

// ---------------------------------------------------------------------------------------------
// The loop.

void RenderBackend::run(BackendProfileCounters& profile_counters) {
  // Goes up by one for each frame built, over all documents. It is passed by reference down to
  // `build_frame`, and the recorders store it beside each message to tell between which frames the
  // message came.
  uint32_t frame_counter = 0;
  if (property_sampler) property_sampler->attach();
  std::optional<api::MsgSender<api::EmptyReply>> reply;
  while (true) {
    // Scene results go first, so the API message is handled against the newest scenes. A result
    // that comes in while `recv` blocks is not looked at until an API message ends the wait.
    drain_scene_results(profile_counters, frame_counter);
    auto received = api_receiver.recv();
    // A closed API channel also ends the loop, but then `reply` stays empty and nobody is told at
    // the end of the exit sequence.
    if (!received) break;
    api::ApiMsg msg = std::move(received).value();
    // Both recorders must see the message before the next step moves it away.
    if (log_file_recorder) log_file_recorder->write_msg(frame_counter, msg);
    if (api_recorder) api_recorder->write_msg(frame_counter, msg);
    ApiMsgStatus status = process_api_msg(std::move(msg), profile_counters, frame_counter);
    if (auto* shut_down = std::get_if<ApiMsgStatus::ShutDown>(&status.value)) {
      reply = std::move(shut_down->reply);
      break;
    }
  }
  exit_sequence(std::move(reply));
}

void RenderBackend::drain_scene_results(BackendProfileCounters& profile_counters,
                                        uint32_t& frame_counter) {
  while (true) {
    auto result = scene_result_receiver.try_recv();
    // An empty queue and a closed channel look the same here and both end the drain; it is the API
    // channel that decides when the loop stops.
    if (!result) return;
    handle_scene_result(std::move(result).value(), profile_counters, frame_counter);
  }
}

void RenderBackend::handle_scene_result(SceneResult result,
                                        BackendProfileCounters& profile_counters,
                                        uint32_t& frame_counter) {
  std::visit(Overloaded{
                 [&](SceneResult::Transactions& r) {
                   process_scene_outputs(std::move(r.outputs), std::move(r.swap), profile_counters,
                                         frame_counter);
                 },
                 [&](SceneResult::ExternalEvent& r) { notifier->external_event(r.event); },
                 [&](SceneResult::FlushComplete& r) { (void)r.reply.send(api::EmptyReply{}); },
                 [&](SceneResult::NamespaceCleared& r) {
                   resource_cache->clear_namespace(r.namespace_id);
                   // The ids are gathered first because `remove_document` erases from `documents`,
                   // which must not happen while the loop walks that map.
                   std::vector<api::DocumentId> doomed;
                   for (const auto& entry : documents) {
                     if (entry.first.namespace_id == r.namespace_id) doomed.push_back(entry.first);
                   }
                   for (const api::DocumentId& id : doomed) remove_document(id);
                 },
                 [&](SceneResult::Stopped&) {
                   // `Stop` is sent only by `exit_sequence`, which reads the answer in its own
                   // loop. A `Stopped` that turns up here means that the scene builder ended while
                   // the backend still depends on it.
                   fatal("We haven't sent a Stop yet, how did we get a Stopped back?");
                 },
                 [&](SceneResult::DebugReply& r) {
                   send_result(BackendResultMsg{BackendResultMsg::DebugOutput{
                       DebugOutputKind::SceneBuilder, std::move(r.text)}});
                   // No `new_frame_ready` call goes with this result, so the host is woken
                   // separately to have it picked up.
                   notifier->wake_up();
                 },
             },
             result.value);
}

void RenderBackend::exit_sequence(std::optional<api::MsgSender<api::EmptyReply>> reply) {
  // The low-priority thread passes the stop on to the scene builder behind its queued work.
  (void)low_priority_request_sender.send(SceneRequest{SceneRequest::Stop{}});
  // Waits until the scene builder confirms the stop or its channel closes. Flush requests are
  // still answered, since someone may be blocked on them. Other results are dropped, including
  // finished scenes, because no frame will be built any more.
  while (true) {
    auto result = scene_result_receiver.recv();
    if (!result) break;
    SceneResult r = std::move(result).value();
    if (auto* flush = std::get_if<SceneResult::FlushComplete>(&r.value)) {
      (void)flush->reply.send(api::EmptyReply{});
    } else if (std::holds_alternative<SceneResult::Stopped>(r.value)) {
      break;
    }
  }
  // The order matters to whoever asked for the shutdown: the documents go first, then the notifier
  // and the sampler are told, and the reply is sent last. When the reply arrives, these steps are
  // done.
  documents.clear();
  notifier->shut_down();
  if (property_sampler) property_sampler->detach();
  if (reply) (void)reply->send(api::EmptyReply{});
}

void RenderBackend::remove_document(api::DocumentId id) {
  // An unknown id is ignored, so removing a document twice does no harm.
  if (documents.erase(id) == 0) return;
  // Blocks of other documents that the removed document's last frame read may be evicted again.
  gpu_cache.texture.release_foreign_reads(id);
}

// ---------------------------------------------------------------------------------------------
// Batches of frame updates.

void RenderBackend::prepare_for_frames() {
  // Called once per batch and not once per document, so all frames of a batch share one clock
  // reading in the texture cache. `after_frames` closes what this opens.
  resource_cache->texture_cache().prepare_for_frames(wall_now());
  gpu_cache.prepare_for_frames();
}

void RenderBackend::update_noop_documents(const HashSet<api::DocumentId>& updated,
                                          BackendProfileCounters& profile_counters,
                                          uint32_t& frame_counter) {
  // Normally neither cache demands a build and the documents outside the batch are left alone.
  if (!resource_cache->texture_cache().requires_frame_build() && !gpu_cache.requires_frame_build)
    return;
  // Copies the ids, so that the updates below do not run inside a walk over `documents`.
  std::vector<api::DocumentId> ids;
  for (const auto& entry : documents) {
    if (!updated.contains(entry.first)) ids.push_back(entry.first);
  }
  for (const api::DocumentId& id : ids) {
    // Asks for no render and passes no work. `update_document` then builds only because of the
    // cache demand, and only if the document's scene has a root pipeline; `new_frame_ready` is not
    // called for it.
    update_document(id, {}, std::nullopt, {}, {}, false, false, frame_counter, profile_counters,
                    false);
  }
}

void RenderBackend::after_frames() {
  // The demand is cleared only after the whole batch. Clearing it after the first document would
  // let the remaining ones skip the rebuild that the cache asked for.
  resource_cache->texture_cache().clear_requires_frame_build();
  gpu_cache.after_frames();
}

void RenderBackend::process_scene_outputs(std::vector<SceneBuildOutput> outputs,
                                          std::optional<api::Sender<SwapReply>> swap,
                                          BackendProfileCounters& profile_counters,
                                          uint32_t& frame_counter) {
  prepare_for_frames();
  HashSet<api::DocumentId> in_batch;
  // Collected before any output is handled, so documents with an output of their own are not built
  // once here and again below.
  for (const SceneBuildOutput& output : outputs) in_batch.insert(output.document_id);
  update_noop_documents(in_batch, profile_counters, frame_counter);

  // The scene builder waits for one answer per batch, given once the last output's scene is in
  // place; the answer says whether any scene of the batch was swapped in.
  bool swapped_any = false;
  // Sends at most one answer: it does nothing without a `swap` sender and drops the sender after
  // use, which makes the call after the loop harmless for a batch that was already answered.
  auto answer_swap = [&] {
    if (!swap) return;
    if (swapped_any) {
      // After a swap the scene builder gets a sender to resume this thread with. The `recv` below
      // blocks the backend until the builder uses or drops it, so no message or frame is handled
      // in between.
      auto [resume_sender, resume_receiver] = api::channel<api::EmptyReply>();
      if (!swap->send(SwapReply{SwapReply::Swapped{std::move(resume_sender)}})) {
        fatalf("Failed to send the swap answer: {}", api::kSendOnClosedChannel);
      }
      (void)resume_receiver.recv();
    } else if (!swap->send(SwapReply{SwapReply::NotSwapped{}})) {
      fatalf("Failed to send the swap answer: {}", api::kSendOnClosedChannel);
    }
    swap.reset();
  };

  for (size_t i = 0; i < outputs.size(); ++i) {
    SceneBuildOutput& output = outputs[i];
    const bool last = i + 1 == outputs.size();
    if (output.built_scene) {
      // Assigned and not added up: each built scene replaces the reading of the one before it
      // unless a frame was published in between.
      profile_counters.scene_build_time.nanoseconds =
          saturating_sub(output.scene_build_end_time, output.scene_build_start_time);
    }
    auto it = documents.find(output.document_id);
    if (it == documents.end()) {
      // Keys belong to the namespace, not to the document: its images and fonts still change.
      VX_DEBUG(kTarget, "dropping a scene build of the removed document {}",
               debug_string(output.document_id));
      resource_cache->add_rasterized_blob_images(std::move(output.rasterized_blobs),
                                                 profile_counters.resources);
      if (output.blob_rasterizer) {
        resource_cache->set_blob_rasterizer(std::move(output.blob_rasterizer->rasterizer),
                                            output.blob_rasterizer->sequence);
      }
      resource_cache->post_scene_building_update(std::move(output.resource_updates),
                                                 profile_counters.resources);
      // The last output may belong to a removed document. The answer is still due then, or the
      // scene builder would go on waiting.
      if (last) answer_swap();
      continue;
    }
    Document& doc = it->second;
    // Collected until the next pipeline state is sent, which empties the list. Removals from
    // several builds can therefore reach the renderer together.
    for (auto& removed : output.removed_pipelines) doc.removed_pipelines.push_back(removed);
    // Remembered as a bool because the scene itself is moved out before `update_document` needs to
    // know whether there was one.
    const bool has_built_scene = output.built_scene.has_value();
    if (has_built_scene) {
      swap_scene(doc, std::move(*output.built_scene));
      swapped_any = true;
    }
    // Answered before the resource work and the frame build below, so the scene builder does not
    // wait for this last document's frame.
    if (last) answer_swap();
    // Blob images and the rasterizer go in before `update_document`, which may build a frame that
    // needs them.
    resource_cache->add_rasterized_blob_images(std::move(output.rasterized_blobs),
                                               profile_counters.resources);
    if (output.blob_rasterizer) {
      resource_cache->set_blob_rasterizer(std::move(output.blob_rasterizer->rasterizer),
                                          output.blob_rasterizer->sequence);
    }
    update_document(
        output.document_id, std::move(output.resource_updates), std::move(output.interner_updates),
        std::move(output.frame_ops), std::move(output.notifications), output.render_frame,
        output.invalidate_rendered_frame, frame_counter, profile_counters, has_built_scene);
  }
  answer_swap();  // an empty batch
  after_frames();
}

void RenderBackend::swap_scene(Document& doc, BuiltScene scene) {
  // Both flags fall with the old scene: the next requested render must build again, and
  // `update_document` renews the hit tester before it returns.
  doc.frame_valid = false;
  doc.hit_tester_valid = false;
  // This and the drain below read the old scene, so both must come before `doc.scene` is
  // overwritten; afterwards the picture-cache state and the scroll positions would be lost.
  frame_builder->retain_tiles(doc.scene, doc.frame_builder);
  CarriedScrollStates old_states = doc.scene.clip_scroll_tree.drain();
  doc.scene = std::move(scene);
  doc.scratch_buffer.recycle(recycler);
  // Gives the new tree the scroll states drained from the old one, so that replacing a scene does
  // not send the content back to its start.
  doc.scene.clip_scroll_tree.finalize_and_apply_pending_scroll_offsets(std::move(old_states));
}

// ---------------------------------------------------------------------------------------------
// Scene messages.

namespace {

// Zoom factors and pixel ratios scale everything; only finite positive values are taken.
bool usable_scale(float value) { return std::isfinite(value) && value > 0.0f; }

// A view's corners lie within 2^24 device pixels of the origin: beyond that f32 positions are no
// longer exact and the renderer's framebuffer arithmetic overflows i32.
bool usable_view_rect(const geom::DeviceIntRect& rect) {
  // The sums use 64 bits because origin plus size can overflow int32. The limit is 16777216 and
  // itself allowed: an origin of 16777000 with a width of 200 ends at 16777200 and passes, with a
  // width of 300 it ends at 16777300 and the rectangle is refused.
  constexpr int64_t kLimit = int64_t{1} << 24;
  const int64_t x0 = rect.origin.x;
  const int64_t y0 = rect.origin.y;
  const int64_t x1 = x0 + rect.size.width;
  const int64_t y1 = y0 + rect.size.height;
  for (int64_t v : {x0, y0, x1, y1}) {
    if (v < -kLimit || v > kLimit) return false;
  }
  return true;
}

}  // namespace

void RenderBackend::process_scene_msg(api::DocumentId document_id, api::SceneMsg msg,
                                      uint32_t frame_counter,
                                      scene_builder_thread::Transaction& txn,
                                      IpcProfileCounters& ipc) {
  auto it = documents.find(document_id);
  if (it == documents.end()) {
    // Callers must have checked that the document exists. `update_document` differs: a document
    // may vanish while its scene is being built, so there an unknown id is only logged.
    fatal("bug: a scene message for a document that does not exist");
  }
  Document& doc = it->second;
  using M = api::SceneMsg;
  // Epochs, the root pipeline, removals and display lists are stored in `txn` and take effect
  // through the scene build. View settings and frame-output pipelines change the document at once.
  std::visit(
      Overloaded{
          [&](M::UpdateEpoch& m) { txn.epoch_updates.emplace_back(m.pipeline_id, m.epoch); },
          [&](M::SetPageZoom& m) {
            if (!usable_scale(m.zoom.get())) {
              VX_WARN(kTarget, "ignoring the page zoom {} of document {}", m.zoom.get(),
                      debug_string(document_id));
              // Leaves the previous zoom in force; a zero or NaN factor would spoil each position
              // computed from it.
              return;
            }
            doc.view.page_zoom_factor = m.zoom.get();
          },
          [&](M::SetRootPipeline& m) { txn.set_root_pipeline = m.pipeline_id; },
          [&](M::RemovePipeline& m) {
            txn.removed_pipelines.emplace_back(m.pipeline_id, document_id);
          },
          [&](M::EnableFrameOutput& m) {
            if (m.enable) {
              doc.frame_output_pipelines.insert(m.pipeline_id);
            } else {
              doc.frame_output_pipelines.erase(m.pipeline_id);
            }
          },
          [&](M::SetDisplayList& m) {
            // The message carries only the descriptor; the bytes come over a channel of their own.
            // Epoch and pipeline id together pick the right payload, and payloads meant for later
            // messages wait in `early_payloads`.
            std::optional<api::Payload> payload = api::take_matching_payload(
                early_payloads, payload_receiver, m.epoch, m.pipeline_id);
            if (!payload) fatal("Failed to receive a display-list payload: the channel is closed");
            // Recorded now because building the list below moves the payload's data away.
            if (api_recorder) {
              api_recorder->record_payload(frame_counter, api::Payload::to_data(*payload));
            }
            api::BuiltDisplayList list = api::BuiltDisplayList::from_data(
                std::move(payload->display_list_data), m.list_descriptor);
            // Dropping the state from the current tree is enough: `swap_scene` later carries over
            // only what it finds there, so the pipeline starts unscrolled in the new scene.
            if (!m.preserve_frame_state) {
              doc.scene.clip_scroll_tree.discard_pipeline_scroll_state(m.pipeline_id);
            }
            const auto [builder_start, builder_finish, send_start] = list.times();
            const uint64_t received = monotonic_ns();
            // Must be read before the list is moved into the transaction.
            const size_t bytes = list.size_in_bytes();
            txn.display_list_changes.push_back(DisplayListChange{m.pipeline_id, m.epoch,
                                                                 m.background, m.viewport_size,
                                                                 m.content_size, std::move(list)});
            const uint64_t consumed = monotonic_ns();
            // Host-supplied times may be missing or out of order: differences stop at 0.
            const uint64_t build = saturating_sub(builder_finish, builder_start);
            // The readings add up over all display lists until a frame is published. Example:
            // built from 100 to 130, sent at 140, received at 150, consumed at 155. Build gains
            // 30, consume 5, send 10 and total 30 + 15 = 45; the pause from 130 to 140 counts
            // nowhere.
            ipc.build_time.nanoseconds += build;
            ipc.consume_time.nanoseconds += saturating_sub(consumed, received);
            ipc.send_time.nanoseconds += saturating_sub(received, send_start);
            ipc.total_time.nanoseconds += build + saturating_sub(consumed, send_start);
            ipc.display_lists.set(ipc.display_lists.count + 1, ipc.display_lists.size + bytes);
          },
          [&](M::SetDocumentView& m) {
            // The rectangle and the pixel ratio are judged separately, so one bad value does not
            // discard the other.
            if (usable_view_rect(m.device_rect)) {
              doc.view.device_rect = m.device_rect;
            } else {
              VX_WARN(kTarget, "ignoring the device rectangle {} of document {}",
                      debug_string(m.device_rect), debug_string(document_id));
            }
            if (!usable_scale(m.device_pixel_ratio)) {
              VX_WARN(kTarget, "ignoring the device pixel ratio {} of document {}",
                      m.device_pixel_ratio, debug_string(document_id));
              return;
            }
            doc.view.device_pixel_ratio = m.device_pixel_ratio;
          },
          [&](M::SetQualitySettings& m) {
            doc.view.allow_sacrificing_subpixel_aa = m.settings.allow_sacrificing_subpixel_aa;
          },
      },
      msg.value);
}

// ---------------------------------------------------------------------------------------------
// Document updates.

bool RenderBackend::apply_frame_op(Document& doc, api::FrameMsg msg) {
  using M = api::FrameMsg;
  ClipScrollTree& tree = doc.scene.clip_scroll_tree;
  bool scrolled = false;
  std::visit(Overloaded{
                 [&](M::UpdateEpoch& m) { doc.scene.pipeline_epochs[m.pipeline_id] = m.epoch; },
                 [&](M::HitTest& m) {
                   // Earlier operations of the same transaction may have moved things, so the hit
                   // tester is renewed here and the answer matches the state at this point in the
                   // list.
                   if (!doc.hit_tester_valid) doc.rebuild_hit_tester();
                   api::HitTestResult result;
                   if (doc.hit_tester) {
                     result = doc.hit_tester->hit_test(HitTest(m.pipeline_id, m.point, m.flags));
                   }
                   if (!m.reply.send(std::move(result))) {
                     fatalf("Failed to send a hit-test result: {}", api::kSendOnClosedChannel);
                   }
                 },
                 [&](M::SetPan& m) {
                   // Hosts may repeat the same value; returning early keeps the current frame
                   // valid and saves a build.
                   if (m.pan == doc.view.pan) return;
                   doc.view.pan = m.pan;
                   doc.hit_tester_valid = false;
                   doc.frame_valid = false;
                 },
                 [&](M::Scroll& m) {
                   // Set even if the tree is empty or nothing moves. The result says that a scroll
                   // was asked for, and `new_frame_ready` passes that on to the host.
                   scrolled = true;
                   if (tree.empty()) return;
                   // Stays empty when there is no hit tester or no node lies under the cursor;
                   // `scroll_from_node` is called either way.
                   std::optional<SpatialNodeIndex> node;
                   if (doc.hit_tester) {
                     node =
                         doc.hit_tester->find_node_under_point(HitTest(std::nullopt, m.cursor, 0));
                   }
                   if (tree.scroll_from_node(m.location, node)) {
                     doc.hit_tester_valid = false;
                     doc.frame_valid = false;
                   }
                 },
                 [&](M::ScrollNodeWithId& m) {
                   scrolled = true;
                   if (tree.scroll_node_with_id(m.origin, m.id, m.clamping)) {
                     doc.hit_tester_valid = false;
                     doc.frame_valid = false;
                   }
                 },
                 [&](M::GetScrollNodeState& m) {
                   if (!m.reply.send(tree.get_scroll_node_state())) {
                     fatalf("Failed to send the scroll node state: {}", api::kSendOnClosedChannel);
                   }
                 },
                 [&](M::UpdateDynamicProperties& m) {
                   // Only stored for now. `update_document` flushes the pending properties once
                   // after the last operation, so several messages cost at most one invalidation.
                   doc.properties.replace_pending(std::move(m.properties));
                 },
                 [&](M::AppendDynamicProperties& m) {
                   doc.properties.add_properties(std::move(m.properties));
                 },
                 [&](M::SetPinchZoom& m) {
                   if (!usable_scale(m.zoom.get())) {
                     VX_WARN(kTarget, "ignoring the pinch zoom {} of document {}", m.zoom.get(),
                             debug_string(doc.id));
                     return;
                   }
                   if (m.zoom.get() == doc.view.pinch_zoom_factor) return;
                   doc.view.pinch_zoom_factor = m.zoom.get();
                   doc.frame_valid = false;
                 },
                 [&](M::SetIsTransformAsyncZooming& m) {
                   if (tree.set_async_zooming(m.binding, m.zooming)) doc.frame_valid = false;
                 },
             },
             msg.value);
  // Tells whether the message was a scroll request; the need for a new frame is reported through
  // the document's flags instead.
  return scrolled;
}

void RenderBackend::update_document(
    api::DocumentId document_id, std::vector<api::ResourceUpdate> resource_updates,
    std::optional<InternerUpdates> interner_updates, std::vector<api::FrameMsg> frame_ops,
    std::vector<api::NotificationRequest> notifications, bool render_frame,
    bool invalidate_rendered_frame, uint32_t& frame_counter,
    BackendProfileCounters& profile_counters, bool has_built_scene) {
  // The sampler's operations are appended, so they run after the transaction's own and win where
  // both set the same value. Updates that neither render nor bring a scene do not ask the sampler.
  if ((render_frame || has_built_scene) && property_sampler) {
    for (api::FrameMsg& op : property_sampler->collect_frame_ops(document_id)) {
      frame_ops.push_back(std::move(op));
    }
  }
  // Read once at the start, so the decision below rests on what the caches demanded before this
  // update touched them.
  const bool cache_demands_build =
      gpu_cache.requires_frame_build || resource_cache->texture_cache().requires_frame_build();

  auto it = documents.find(document_id);
  if (it == documents.end()) {
    VX_WARN(kTarget, "dropping an update of document {}, which does not exist",
            debug_string(document_id));
    // Resources belong to the namespace, so they are applied even though the document is gone.
    resource_cache->post_scene_building_update(std::move(resource_updates),
                                               profile_counters.resources);
    return;  // the notifications fire Dropped as they go
  }
  Document& doc = it->second;
  // Or-ed in, so the mark survives updates that build nothing. If a scene arrives without a render
  // request and a later update renders, that later frame is still published as the first of a new
  // scene.
  doc.new_scene_pending |= has_built_scene;

  // Applied before any build, since the new scene refers to entries that these updates add.
  if (interner_updates)
    doc.data_stores.apply_updates(std::move(*interner_updates), profile_counters.intern);

  bool scrolled = false;
  for (api::FrameMsg& op : frame_ops) {
    profile_counters.total_time.profile([&] { scrolled |= apply_frame_op(doc, std::move(op)); });
  }

  // The scene may already show the image, so new pixels make the frame stale although the scene is
  // unchanged. This must look at the list before the next call moves it.
  for (const api::ResourceUpdate& update : resource_updates) {
    if (std::holds_alternative<api::ResourceUpdate::UpdateImage>(update.value)) {
      doc.frame_valid = false;
      break;
    }
  }
  resource_cache->post_scene_building_update(std::move(resource_updates),
                                             profile_counters.resources);

  // Changed properties can move content, so both the frame and the hit tester are out of date.
  if (doc.properties.flush_pending_updates()) {
    doc.frame_valid = false;
    doc.hit_tester_valid = false;
  }

  const bool renderable = doc.scene.has_root_pipeline;
  const bool render = render_frame && renderable;
  // Two separate reasons to build. A requested render needs a stale frame and a view with pixels.
  // A cache demand needs only a root pipeline: it builds even if the frame is valid, the view is
  // empty or no render was asked for.
  const bool build =
      (render && !doc.frame_valid && doc.has_pixels()) || (cache_demands_build && renderable);

  if (invalidate_rendered_frame) {
    // Makes a render request composite again even when no new frame has to be built.
    doc.rendered_frame_valid = false;
    // Null for other compositor kinds. With partial present the renderer may redraw only the
    // changed rectangles, so it is told to redraw when the whole picture has been invalidated.
    const auto* draw =
        std::get_if<CompositorKind::Draw>(&frame_builder_config.compositor_kind.value);
    if (draw && draw->max_partial_present_rects > 0) {
      send_result(BackendResultMsg{BackendResultMsg::Redraw{}});
    }
  }

  std::optional<uint64_t> build_time;
  if (build) {
    uint64_t ns = 0;
    build_frame(doc, frame_counter, profile_counters, ns);
    build_time = ns;
  } else if (render_frame) {
    // `build_frame` publishes this state itself. Without a build it is sent here, so epochs and
    // removed pipelines still reach the renderer for each render request.
    send_result(BackendResultMsg{BackendResultMsg::PublishPipelineState{
        doc.pipeline_epochs(), VecHelper::take_and_preallocate(doc.removed_pipelines)}});
  }

  api::fire_checkpoint(notifications, api::Checkpoint::AfterFrameBuild);
  // What is left after the checkpoint waits for a later stage, so it travels to the renderer.
  if (!notifications.empty()) {
    send_result(BackendResultMsg{BackendResultMsg::Notifications{std::move(notifications)}});
  }

  if (render_frame) {
    // Asks for compositing only if the current frame has not been handed over for it yet. The flag
    // is set at once, so a second render request without changes reports false. `new_frame_ready`
    // is called in either case, so the host gets an answer to each render request.
    bool composite = false;
    if (!doc.rendered_frame_valid && render) {
      doc.rendered_frame_valid = true;
      composite = true;
    }
    notifier->new_frame_ready(document_id, scrolled, composite, build_time);
  }

  // Leaves the hit tester up to date for the next transaction, whose `Scroll` uses it as it
  // stands.
  if (!doc.hit_tester_valid) doc.rebuild_hit_tester();
}

// Builds the document's frame and publishes it. The caller decides whether a build is due; this
// method does not look at `frame_valid` and sets it when done. `build_time_ns` covers the build
// and the GPU-cache hand-over, not the publishing.
void RenderBackend::build_frame(Document& doc, uint32_t& frame_counter,
                                BackendProfileCounters& profile_counters, uint64_t& build_time_ns) {
  frame_counter += 1;
  // Assume the new frame must be shown; the comparison after the build may take this back.
  doc.rendered_frame_valid = false;
  const uint64_t start = monotonic_ns();

  doc.stamp.advance();
  // Id 0 stands for "no frame yet", so a stamp still at 0 after the advance would make this frame
  // look like none.
  if (doc.stamp.frame_id == FrameId{0}) {
    fatal("First frame increment must happen before build_frame()");
  }
  const float scale = doc.view.accumulated_scale_factor();
  // Mostly references into the document, the caches and the counters, so the build updates them in
  // place; the document must stay where it is in the map until `build` returns.
  FrameBuildArgs args{doc.frame_builder,
                      doc.scene,
                      *resource_cache,
                      gpu_cache,
                      doc.stamp,
                      scale,
                      doc.view.device_rect.origin,
                      doc.world_pan(),
                      doc.view.layer,
                      profile_counters,
                      doc.properties,
                      doc.data_stores,
                      doc.scratch_buffer,
                      doc.task_counts,
                      debug_flags,
                      frame_builder_config};
  Frame frame = frame_builder->build(args);

  doc.make_hit_tester();
  doc.frame_valid = true;
  // Reads and clears the mark in one step, so exactly one frame per pending mark is published as a
  // new scene.
  const bool is_new_scene = std::exchange(doc.new_scene_pending, false);
  // Checked first so that the id is not turned into text when debug logging is off.
  if (log::enabled(log::Level::Debug, kTarget)) {
    VX_DEBUG(kTarget, "generated frame for document {} with {} passes", debug_string(doc.id),
             frame.passes.size());
  }

  // Sent ahead of the frame, so the renderer receives the GPU-cache data before the frame that
  // reads it.
  send_result(BackendResultMsg{BackendResultMsg::UpdateGpuCache{gpu_cache.extract_updates()}});

  build_time_ns = monotonic_ns() - start;
  ResourceUpdateList pending{resource_cache->texture_cache().take_pending_updates(),
                             frame_builder->take_native_surface_updates()};
  // Added before the counters are published below, so the frame's own build time is part of its
  // readings.
  profile_counters.total_time.nanoseconds += build_time_ns;

  // The screen is already right if all of this holds: no texture or surface work is pending,
  // picture caching is on, at most one pass was drawn and the composite descriptors equal those of
  // the last frame. `update_document` then reports the frame without asking for compositing.
  if (pending.is_nop() && frame.composite_state.picture_caching_is_enabled &&
      frame.passes.size() <= 1 &&
      frame.composite_state.descriptors == doc.last_composite_descriptor) {
    doc.rendered_frame_valid = true;  // nothing new on screen
  }
  // Stored only after the comparison above; done earlier, each frame would equal itself and count
  // as unchanged.
  doc.last_composite_descriptor = frame.composite_state.descriptors;

  send_result(BackendResultMsg{BackendResultMsg::PublishPipelineState{
      doc.pipeline_epochs(), VecHelper::take_and_preallocate(doc.removed_pipelines)}});
  send_result(BackendResultMsg{
      BackendResultMsg::PublishFrame{doc.id, PublishedDocument{std::move(frame), is_new_scene},
                                     std::move(pending), profile_counters}});
  // Must follow the publishing, which takes the readings along with the frame.
  reset_frame_counters(profile_counters);
}

// ---------------------------------------------------------------------------------------------
// The thread.

std::string render_backend_thread_name(uint64_t renderer_id) {
  return fmt::format("VXRenderBackend#{}", renderer_id);
}

void render_backend_thread_main(RenderBackendThreadParams params) {
  if (params.thread_listener) params.thread_listener->on_thread_start(params.thread_name);

  // A reference into `params`. It may be used only until the configuration is moved into the
  // backend below.
  const FrameBuilderConfig& config = params.frame_builder_config;
  // Built here and not by the spawning thread, so the caches are created on the thread that uses
  // them. The resource cache then takes ownership.
  TextureCache texture_cache(
      params.max_texture_size, params.max_texture_layers,
      picture_tile_sizes(config.global_enable_picture_caching, config.testing), params.initial_size,
      params.color_formats, params.swizzle);
  auto resource_cache = std::make_unique<ResourceCache>(
      std::move(texture_cache), std::move(params.glyph_rasterizer),
      GlyphCache(params.glyph_cache_bytes), std::move(params.blob_handler));

  // Stays empty if the host gave no size function, so the backend can tell that heap sizes cannot
  // be measured.
  std::optional<MallocSizeOfOps> memory_ops;
  if (params.size_of_op) memory_ops.emplace(params.size_of_op, params.enclosing_size_of_op);

  {
    RenderBackend backend(std::move(params.channels), params.initial_device_pixel_ratio,
                          std::move(resource_cache), std::move(params.notifier),
                          std::move(params.frame_builder_config), std::move(params.api_recorder),
                          std::move(params.property_sampler), memory_ops, params.debug_flags,
                          params.namespace_alloc_by_client, std::move(params.frame_builder));
    backend.run(params.profile_counters);
    if (params.thread_listener) params.thread_listener->on_thread_stop(params.thread_name);
  }
}

std::thread spawn_render_backend_thread(RenderBackendThreadParams params) {
  // Copied first because `params` is moved into the lambda in the same call, and the order in
  // which arguments are evaluated is not fixed.
  std::string name = params.thread_name;
  // `params` holds unique pointers and can only be moved. The lambda is `mutable` so that it can
  // move them on into the thread body, and it can therefore run only once.
  return spawn_named_thread(std::move(name), [params = std::move(params)]() mutable {
    render_backend_thread_main(std::move(params));
  });
}

}  // namespace vexil
