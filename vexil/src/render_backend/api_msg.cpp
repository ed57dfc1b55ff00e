// The render backend's handling of each API message.
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/render_backend/render_backend.h"

namespace vexil {

namespace {

constexpr std::string_view kTarget = "vexil::render_backend";

// The handler set for std::visit: it inherits the call operator of every lambda given to it, and
// overload resolution picks one by the held type. An alternative that no handler accepts fails to
// compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Bit 12 of the debug flags.
constexpr api::DebugFlags kGpuCacheDbg = 1u << 12;
// Bit 25 of the debug flags.
constexpr api::DebugFlags kGlyphFlashing = 1u << 25;

// The Unicode scalar values of UTF-8 text; a malformed sequence gives U+FFFD and resumes at the
// next byte that can start a sequence.
std::vector<uint32_t> utf8_scalars(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    // The smallest value that needs this length; anything below it is an overlong form. C0 80
    // decodes to 0, which is under 0x80, and is rejected.
    uint32_t min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xe0) == 0xc0) {
      len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A lead byte that fits no pattern leaves len at 0, and a sequence cut off by the end of the
    // text fails the length test, so the loop below never reads past the text.
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xc0) != 0x80) ok = false;
      // Each continuation byte adds six low bits: C3 A9 starts with cp = 3 and ends as (3 << 6) |
      // 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3f);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push_back(0xfffd);
      // Only the lead byte is skipped, so continuation bytes left behind are rejected in turn: E2
      // 82 at the end of the text gives two U+FFFD.
      i += 1;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

template <typename T>
size_t block_size(const std::vector<T>& v, const MallocSizeOfOps& ops) {
  return ops.malloc_size_of(v.data());
}

// Heap blocks that one frame-side template owns beyond its slot. Templates that own none (clips,
// rectangles, images, YUV images, line decorations, pictures, backdrops) count 0.
template <typename Template>
size_t template_heap_size(const Template&, const MallocSizeOfOps&) {
  // Chosen only when no overload below fits, since a non-template function wins an equal match. A
  // template type that gains a heap member needs its own overload, declared before
  // data_store_size, or that memory counts as 0.
  return 0;
}
size_t template_heap_size(const NormalBorderTemplate& t, const MallocSizeOfOps& ops) {
  return block_size(t.kind.brush_segments, ops) + block_size(t.kind.border_segments, ops);
}
size_t template_heap_size(const ImageBorderTemplate& t, const MallocSizeOfOps& ops) {
  return block_size(t.kind.brush_segments, ops);
}
size_t template_heap_size(const LinearGradientTemplate& t, const MallocSizeOfOps& ops) {
  return block_size(t.stops, ops) + block_size(t.brush_segments, ops);
}
size_t template_heap_size(const RadialGradientTemplate& t, const MallocSizeOfOps& ops) {
  return block_size(t.stops, ops) + block_size(t.brush_segments, ops);
}
// The glyph list is shared with the key the scene side keeps; the template counts its buffer too.
size_t template_heap_size(const TextRunTemplate& t, const MallocSizeOfOps& ops) {
  return t.glyphs ? block_size(*t.glyphs, ops) : 0;
}
size_t template_heap_size(const SFilterDataTemplate& t, const MallocSizeOfOps& ops) {
  size_t n = 0;
  for (const SFilterDataComponent* func :
       {&t.data.r_func, &t.data.g_func, &t.data.b_func, &t.data.a_func}) {
    if (const auto* table = std::get_if<SFilterDataComponent::Table>(&func->value))
      n += block_size(table->values, ops);
    else if (const auto* discrete = std::get_if<SFilterDataComponent::Discrete>(&func->value))
      n += block_size(discrete->values, ops);
  }
  return n;
}

// A data store: its slot vector and what the templates in it own.
template <typename Kind, typename Template>
size_t data_store_size(const DataStore<Kind, Template>& store, const MallocSizeOfOps& ops) {
  // The block covers filled and empty slots alike. With four slots of which three are filled, the
  // vector counts once and three templates are asked for what they own.
  size_t n = block_size(store.items(), ops);
  for (const std::optional<Template>& slot : store.items()) {
    if (slot) n += template_heap_size(*slot, ops);
  }
  return n;
}

size_t clip_store_size(const ClipStore& store, const MallocSizeOfOps& ops) {
  return block_size(store.chain_links, ops) + block_size(store.clip_entries, ops) +
         block_size(store.mask_tiles, ops) + block_size(store.active_clips, ops);
}

// A free file name for a recording started at `now`: the second's name, or that name with
// "-<n>" before ".log" when a recording of the same second exists already.
std::optional<std::filesystem::path> free_recording_path(WallTime now) {
  std::optional<std::string> name = api_recording_file_name(now);
  if (!name) return std::nullopt;
  std::filesystem::path path(*name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return path;
  const std::string stem = path.stem().string();
  // For a stem S this tries S-1.log, then S-2.log, until a name is unused. The name is not
  // reserved; it is taken only once the caller opens the file.
  for (uint32_t n = 1;; ++n) {
    std::filesystem::path candidate(fmt::format("{}-{}.log", stem, n));
    if (!std::filesystem::exists(candidate, ec)) return candidate;
  }
}

}  // namespace

// Keeps the order of the updates and any duplicates: a blob added and then updated in one list
// appears twice. Updates of other kinds are skipped.
std::vector<api::BlobImageKey> get_blob_image_updates(
    const std::vector<api::ResourceUpdate>& updates) {
  std::vector<api::BlobImageKey> keys;
  for (const api::ResourceUpdate& update : updates) {
    if (const auto* add = std::get_if<api::ResourceUpdate::AddBlobImage>(&update.value)) {
      keys.push_back(add->key);
    } else if (const auto* upd = std::get_if<api::ResourceUpdate::UpdateBlobImage>(&update.value)) {
      keys.push_back(upd->key);
    } else if (const auto* area =
                   std::get_if<api::ResourceUpdate::SetBlobImageVisibleArea>(&update.value)) {
      keys.push_back(area->key);
    }
  }
  return keys;
}

// Dispatches on the message's variant. The message is taken by value so that handlers can move
// payloads and reply senders out of it. The returned status is Continue for every message except
// ShutDown.
ApiMsgStatus RenderBackend::process_api_msg(api::ApiMsg msg,
                                            BackendProfileCounters& profile_counters,
                                            uint32_t& frame_counter) {
  using M = api::ApiMsg;
  auto send_request = [](const api::Sender<SceneRequest>& sender, SceneRequest request) {
    if (!sender.send(std::move(request))) {
      fatalf("Failed to send a scene-builder request: {}", api::kSendOnClosedChannel);
    }
  };
  ApiMsgStatus status{ApiMsgStatus::Continue{}};
  std::visit(
      Overloaded{
          [&](M::UpdateResources& m) {
            // Both halves run back to back because no scene build lies between them here. The
            // second takes the updates by move, so the first must read them before.
            resource_cache->pre_scene_building_update(m.updates, profile_counters.resources);
            resource_cache->post_scene_building_update(std::move(m.updates),
                                                       profile_counters.resources);
          },
          [&](M::GetGlyphDimensions& m) {
            std::vector<std::optional<api::GlyphDimensions>> result;
            result.reserve(m.glyph_indices.size());
            // A font the cache does not know gives an empty reply; a known one gives one entry per
            // requested index, left empty where the glyph has no dimensions.
            if (auto base = resource_cache->get_font_instance(m.font)) {
              FontInstance font{base,        FontTransform::identity(), base->render_mode,
                                base->flags, api::ColorU{0, 0, 0, 255}, base->size};
              for (uint32_t index : m.glyph_indices) {
                std::optional<GlyphDimensions> dim =
                    resource_cache->get_glyph_dimensions(font, index);
                if (!dim) {
                  result.emplace_back();
                } else {
                  result.push_back(api::GlyphDimensions{dim->left, dim->top, dim->width,
                                                        dim->height, dim->advance});
                }
              }
            }
            if (!m.reply.send(std::move(result))) {
              fatalf("Failed to send the glyph dimensions: {}", api::kSendOnClosedChannel);
            }
          },
          [&](M::GetGlyphIndices& m) {
            std::vector<std::optional<uint32_t>> result;
            // The reply has one entry per decoded scalar value, not per byte: a two-byte sequence
            // gives one entry. A malformed byte is looked up as U+FFFD, so it still takes a place
            // in the list.
            for (uint32_t ch : utf8_scalars(m.text)) {
              result.push_back(resource_cache->get_glyph_index(m.font, ch));
            }
            if (!m.reply.send(std::move(result))) {
              fatalf("Failed to send the glyph indices: {}", api::kSendOnClosedChannel);
            }
          },
          [&](M::CloneApi& m) {
            // The two clone messages exclude each other: this one hands out a namespace and
            // requires that the client does not allocate them, while CloneApiByClient requires
            // that it does and sends no reply.
            if (namespace_alloc_by_client)
              fatal("assertion failed: !self.namespace_alloc_by_client");
            const auto ns = static_cast<uint32_t>(NEXT_NAMESPACE_ID.fetch_add(1));
            if (!m.reply.send(api::IdNamespace{ns})) {
              fatalf("Failed to send the namespace: {}", api::kSendOnClosedChannel);
            }
          },
          [&](M::CloneApiByClient&) {
            if (!namespace_alloc_by_client)
              fatal("assertion failed: self.namespace_alloc_by_client");
          },
          [&](M::AddDocument& m) {
            // emplace leaves an existing entry untouched, so a document under the same id has to
            // go first for the new one to take its place.
            remove_document(m.document_id);
            documents.emplace(m.document_id, Document::new_(m.document_id, m.initial_size, m.layer,
                                                            initial_device_pixel_ratio));
          },
          [&](M::UpdateDocuments& m) {
            update_documents(std::move(m), profile_counters, frame_counter);
          },
          [&](M::DeleteDocument& m) {
            // Once the document is gone, a later transaction for it fails the contains check in
            // update_documents and is dropped there with a warning. The scene builder learns of
            // the deletion through its own request.
            remove_document(m.document_id);
            send_request(low_priority_request_sender,
                         SceneRequest{SceneRequest::DeleteDocument{m.document_id}});
          },
          [&](M::ExternalEvent& m) {
            send_request(low_priority_request_sender,
                         SceneRequest{SceneRequest::ExternalEvent{m.event}});
          },
          [&](M::ClearNamespace& m) {
            send_request(low_priority_request_sender,
                         SceneRequest{SceneRequest::ClearNamespace{m.namespace_id}});
          },
          [&](M::MemoryPressure&) {
            // Clearing comes before take_pending_updates so that texture updates it leaves pending
            // go out in this message, and the message is queued before wake_up so that the woken
            // side can find it.
            resource_cache->clear(kClearAllCaches);
            reset_gpu_cache();
            send_result(BackendResultMsg{BackendResultMsg::UpdateTextures{
                ResourceUpdateList{resource_cache->texture_cache().take_pending_updates(), {}},
                true}});
            notifier->wake_up();
          },
          [&](M::ReportMemory& m) { report_memory(std::move(m.reply)); },
          [&](M::DebugCommand& m) { handle_debug_command(std::move(m.command)); },
          [&](M::WakeUp&) {},
          [&](M::WakeSceneBuilder&) {
            send_request(scene_request_sender, SceneRequest{SceneRequest::WakeUp{}});
          },
          [&](M::FlushSceneBuilder& m) {
            send_request(low_priority_request_sender,
                         SceneRequest{SceneRequest::Flush{std::move(m.reply)}});
          },
          [&](M::ShutDown& m) {
            if (log::enabled(log::Level::Info, kTarget)) {
              VX_INFO(kTarget, "Recycling stats: {}", debug_string(recycler));
            }
            // The reply is not answered here; it is handed to the caller inside the status.
            status = ApiMsgStatus{ApiMsgStatus::ShutDown{std::move(m.reply)}};
          },
      },
      msg.value);
  return status;
}

void RenderBackend::reset_gpu_cache() {
  // The cache keeps its own debug flags; the reset texture takes the current ones.
  gpu_cache.set_debug_flags(debug_flags);
  gpu_cache.clear();
}

// Works in two stages. First each transaction has its scene ops processed and its blob requests
// made; then the batch goes one way as a whole, either to update_document on this thread or to the
// scene builder in a single request. It is never split between the two.
void RenderBackend::update_documents(api::ApiMsg::UpdateDocuments msg,
                                     BackendProfileCounters& profile_counters,
                                     uint32_t& frame_counter) {
  // Ids and transactions pair by index up to the shorter list: two ids with three transactions
  // give two pairs and one dropped transaction. Surplus ids are ignored without a warning.
  const size_t pairs = std::min(msg.document_ids.size(), msg.transactions.size());
  if (msg.transactions.size() > pairs) {
    VX_WARN(kTarget, "UpdateDocuments carries {} transactions for {} documents; {} are dropped",
            msg.transactions.size(), msg.document_ids.size(), msg.transactions.size() - pairs);
  }
  bool wants_scene_builder = false;
  bool any_high_priority = false;
  for (size_t i = 0; i < pairs; ++i) {
    // One transaction decides for all: a single one that wants the scene builder sends the batch
    // there, and a single one not marked low priority moves it to the regular sender.
    wants_scene_builder |= msg.transactions[i].use_scene_builder_thread;
    any_high_priority |= !msg.transactions[i].low_priority;
  }

  std::vector<scene_builder_thread::Transaction> txns;
  txns.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    const api::DocumentId id = msg.document_ids[i];
    api::TransactionMsg& m = msg.transactions[i];
    if (!documents.contains(id)) {
      // Keys belong to the namespace, so the resource updates still apply; the display lists'
      // payloads are taken so that later lists pair with theirs; the notification requests fire
      // Dropped as the message goes.
      VX_WARN(kTarget, "dropping a transaction for document {}, which does not exist",
              debug_string(id));
      resource_cache->pre_scene_building_update(m.resource_updates, profile_counters.resources);
      for (const api::SceneMsg& op : m.scene_ops) {
        if (const auto* dl = std::get_if<api::SceneMsg::SetDisplayList>(&op.value)) {
          (void)api::take_matching_payload(early_payloads, payload_receiver, dl->epoch,
                                           dl->pipeline_id);
        }
      }
      resource_cache->post_scene_building_update(std::move(m.resource_updates),
                                                 profile_counters.resources);
      continue;
    }
    scene_builder_thread::Transaction txn;
    txn.document_id = id;
    txn.resource_updates = std::move(m.resource_updates);
    txn.frame_ops = std::move(m.frame_ops);
    txn.notifications = std::move(m.notifications);
    txn.render_frame = m.generate_frame;
    txn.invalidate_rendered_frame = m.invalidate_rendered_frame;
    // Only the first half runs now; the updates stay in txn and travel on with it. They are read
    // from txn because m.resource_updates has been moved from.
    resource_cache->pre_scene_building_update(txn.resource_updates, profile_counters.resources);
    for (api::SceneMsg& op : m.scene_ops) {
      profile_counters.total_time.profile(
          [&] { process_scene_msg(id, std::move(op), frame_counter, txn, profile_counters.ipc); });
    }
    std::vector<api::BlobImageKey> blob_keys = get_blob_image_updates(txn.resource_updates);
    if (!blob_keys.empty()) {
      BlobSceneBuilderRequests requests =
          resource_cache->create_blob_scene_builder_requests(blob_keys);
      txn.blob_requests = std::move(requests.requests);
      txn.blob_rasterizer.reset();
      if (requests.rasterizer) {
        txn.blob_rasterizer = SequencedBlobRasterizer{std::move(requests.rasterizer->rasterizer),
                                                      requests.rasterizer->epoch};
      }
    }
    txns.push_back(std::move(txn));
  }

  const auto can_skip_scene_builder = [](const scene_builder_thread::Transaction& t) {
    // Work for the scene builder rules out the short way: display lists, epochs, removed
    // pipelines, a root pipeline or blobs. What remains, such as resource updates, frame ops and
    // notifications, goes to update_document directly.
    return !t.build_params && t.display_list_changes.empty() && t.epoch_updates.empty() &&
           t.removed_pipelines.empty() && t.blob_requests.empty() && !t.set_root_pipeline &&
           !t.blob_rasterizer;
  };
  // The short way needs both that no transaction asked for the scene builder and that none has
  // work for it. An empty batch also qualifies.
  bool direct = !wants_scene_builder;
  for (const auto& t : txns) direct = direct && can_skip_scene_builder(t);
  if (direct) {
    prepare_for_frames();
    // As a set it names a document once even when two transactions address it, while the loop
    // below still calls update_document for each of them, in message order.
    HashSet<api::DocumentId> in_batch;
    for (const auto& t : txns) in_batch.insert(t.document_id);
    update_noop_documents(in_batch, profile_counters, frame_counter);
    for (auto& t : txns) {
      update_document(t.document_id, std::move(t.resource_updates), std::nullopt,
                      std::move(t.frame_ops), std::move(t.notifications), t.render_frame,
                      t.invalidate_rendered_frame, frame_counter, profile_counters, false);
    }
    after_frames();
    return;
  }
  // Empty here means that the scene builder was asked for but every document was unknown, so there
  // is nothing to send.
  if (txns.empty()) return;

  for (auto& t : txns) {
    if (t.display_list_changes.empty() && !t.set_root_pipeline) continue;
    // at() finds the document because only ids that passed the contains check reached txns. The
    // parameters are gathered after the first loop, when the scene ops of the whole batch have
    // been processed.
    const Document& doc = documents.at(t.document_id);
    t.build_params = SceneBuildParams{resource_cache->resources().font_instances,
                                      doc.frame_output_pipelines, doc.view};
  }
  const api::Sender<SceneRequest>& sender =
      any_high_priority ? scene_request_sender : low_priority_request_sender;
  if (!sender.send(SceneRequest{SceneRequest::Transactions{std::move(txns)}})) {
    fatalf("Failed to send a scene-builder request: {}", api::kSendOnClosedChannel);
  }
}

// Settles a command here, passes it to the scene builder or forwards it as a result message.
// SetFlags is both applied and forwarded; commands without a handler of their own are only
// forwarded.
void RenderBackend::handle_debug_command(api::DebugCommand command) {
  using C = api::DebugCommand;
  // The handlers hold references into the command, so they only set this flag; moving the command
  // during the visit would pull the value away under them.
  bool forward = false;
  auto send_request = [](const api::Sender<SceneRequest>& sender, SceneRequest request) {
    if (!sender.send(std::move(request))) {
      fatalf("Failed to send a scene-builder request: {}", api::kSendOnClosedChannel);
    }
  };
  std::visit(
      Overloaded{
          [&](C::SetFlags& c) {
            GLYPH_FLASHING.store((c.flags & kGlyphFlashing) != 0);
            resource_cache->texture_cache().set_debug_flags(c.flags);
            gpu_cache.set_debug_flags(c.flags);
            // The comparison needs the old flags, so it precedes the assignment, and the reset
            // follows it because reset_gpu_cache reads debug_flags. Going from 0x1000 to 0 gives
            // 0x1000 and a reset; a change of bit 25 alone gives 0 and no reset.
            const bool gpu_cache_dbg_changed = ((debug_flags ^ c.flags) & kGpuCacheDbg) != 0;
            debug_flags = c.flags;
            if (gpu_cache_dbg_changed) reset_gpu_cache();
            forward = true;
          },
          [&](C::SetDualSourceBlending& c) {
            frame_builder_config.dual_source_blending_is_enabled = c.enabled;
            send_request(low_priority_request_sender,
                         SceneRequest{SceneRequest::SetConfig{frame_builder_config}});
          },
          [&](C::SceneBuilderProbe&) {
            send_request(scene_request_sender, SceneRequest{SceneRequest::DebugQuery{}});
          },
          [&](C::BackendQuery&) {
            send_result(BackendResultMsg{
                BackendResultMsg::DebugOutput{DebugOutputKind::Backend, std::string()}});
            notifier->wake_up();
          },
          [&](C::ClearCaches& c) { resource_cache->clear(c.bits); },
          [&](C::SetSceneBuildDelay& c) {
            send_request(scene_request_sender, SceneRequest{SceneRequest::SetSlowBuildDelay{c.ms}});
          },
          [&](C::SetLowPrioritySceneBuildDelay& c) {
            send_request(low_priority_request_sender,
                         SceneRequest{SceneRequest::SetLowPrioritySlowBuildDelay{c.ms}});
          },
          [&](C::SetApiRecording& c) {
            // Dropping the recorder closes its file. The return leaves only this handler, and as
            // forward stays false the command ends here.
            if (!c.enabled) {
              log_file_recorder.reset();
              return;
            }
            if (log_file_recorder) return;
            std::optional<std::filesystem::path> path = free_recording_path(wall_now());
            if (!path) fatal("Failed to format the API recording file name");
            // new_ gives null when the file cannot be opened, which leaves recording off, so a
            // later enable command tries again.
            log_file_recorder = LogRecorder::new_(*path);
            if (!log_file_recorder) {
              VX_WARN(kTarget, "cannot open the API recording file {}", path->string());
            }
          },
          [&](C::SetTileSizeOverride& c) { frame_builder_config.tile_size_override = c.size; },
          [&](auto&) { forward = true; },
      },
      command.value);
  if (forward) {
    send_result(BackendResultMsg{BackendResultMsg::ForwardedDebugCommand{std::move(command)}});
    notifier->wake_up();
  }
}

// Measures what the backend holds, then hands the report and the reply sender to the scene builder
// in one request; the reply is never answered from here.
void RenderBackend::report_memory(api::MsgSender<MemoryReport> reply) {
  auto report = std::make_unique<MemoryReport>();
  // Without measuring operations the report goes on unmeasured (zero) from here.
  if (memory_ops) {
    const MallocSizeOfOps& ops = *memory_ops;
    gpu_cache.report_memory(ops, *report);
    for (const auto& [id, doc] : documents) {
      // Figures are added with += because all documents share one report; plain assignment would
      // keep only the last document's.
      report->clip_stores += clip_store_size(doc.scene.clip_store, ops);
      if (doc.hit_tester) {
        report->hit_testers += block_size(doc.hit_tester->spatial_nodes, ops) +
                               block_size(doc.hit_tester->clip_chains, ops) +
                               size_of(doc.hit_tester->pipeline_root_nodes, ops);
      }
      InternerSubReport& stores = report->interning.data_stores;
      stores.clips += data_store_size(doc.data_stores.clip, ops);
      stores.prims += data_store_size(doc.data_stores.prim, ops);
      stores.normal_borders += data_store_size(doc.data_stores.normal_border, ops);
      stores.image_borders += data_store_size(doc.data_stores.image_border, ops);
      stores.images += data_store_size(doc.data_stores.image, ops);
      stores.yuv_images += data_store_size(doc.data_stores.yuv_image, ops);
      stores.line_decorations += data_store_size(doc.data_stores.line_decoration, ops);
      stores.linear_gradients += data_store_size(doc.data_stores.linear_grad, ops);
      stores.radial_gradients += data_store_size(doc.data_stores.radial_grad, ops);
      stores.pictures += data_store_size(doc.data_stores.picture, ops);
      stores.text_runs += data_store_size(doc.data_stores.text_run, ops);
      stores.filter_data += data_store_size(doc.data_stores.filter_data, ops);
      stores.backdrops += data_store_size(doc.data_stores.backdrop, ops);
    }
    report->add_assign(resource_cache->report_memory(ops));
  }
  // Sent whether or not anything was measured, because the requester's reply sender travels in
  // this request.
  if (!scene_request_sender.send(
          SceneRequest{SceneRequest::ReportMemory{std::move(report), std::move(reply)}})) {
    fatalf("Failed to send a scene-builder request: {}", api::kSendOnClosedChannel);
  }
}

}  // namespace vexil
