// Carrying out the texture cache's decisions on the render thread: each queued
// `TextureUpdateList` creates, grows, resets and frees the cache textures (kept in the texture
// resolver's map) and uploads pixel data into them, from the backend's shared bytes or from host
// images locked through the external image handler. Afterwards the notification requests that
// wait for the frame's textures fire.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil/src/device/gl.h"
#include "vexil/src/device/upload.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/profiler.h"
#include "vexil/src/renderer/texture_resolver.h"
#include "vexil_api/src/debug_flags.h"
#include "vexil_api/src/host_interfaces.h"

namespace vexil {

// What a debug clear of the texture cache paints, and what new shared textures start as under
// TEXTURE_CACHE_DBG.
inline constexpr ClearColor kTextureCacheDebugClearColor = {0.0f, 0.0f, 0.8f, 1.0f};

// The renderer's state that applying the lists reads and writes.
struct TextureCacheUpdateContext {
  TextureResolver& texture_resolver;
  // Stages every texture's uploads, one mapping per texture and list.
  const PBO& texture_upload_pbo;
  api::ExternalImageHandler* external_image_handler = nullptr;
  api::DebugFlags debug_flags = 0;
  // "Texture data, kb" grows by the kilobytes staged.
  RendererProfileCounters& profile_counters;
  // Requests waiting for checkpoint 2 are taken out and fired.
  std::vector<api::NotificationRequest>& notifications;
  // Set when a list cleared the shared cache.
  bool& texture_cache_cleared;
  // Grows by the nanoseconds spent applying the lists.
  uint64_t& texture_cache_update_time;
  GpuDebugMethod debug_method = GpuDebugMethod::None;
};

// Applies and empties `pending_texture_updates`, in arrival order, inside a device frame. Every
// disagreement with the backend's bookkeeping is fatal; a host image that turns out missing is
// uploaded as 0xFF bytes.
void update_texture_cache(Device& device, std::vector<TextureUpdateList>& pending_texture_updates,
                          const TextureCacheUpdateContext& context);

}  // namespace vexil
