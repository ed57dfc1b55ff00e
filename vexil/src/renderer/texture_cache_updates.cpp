/*
 * Applies the queued texture-cache lists to GL textures, one list at a time, and then fires the
 * notifications waiting on that work. Within a list the allocations run first and change the
 * resolver's id-to-texture map; the pixel updates follow, because they look their texture up in
 * that map. Each texture's updates are measured in one pass and staged in a second through a
 * shared pixel buffer, with host images locked only around their own staging. An id that is absent
 * from the map when it is needed, or present when it should be new, is fatal.
 */
#include "vexil/src/renderer/texture_cache_updates.h"

#include <utility>
#include <variant>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "vexil/src/device/query_gl.h"

namespace vexil {

namespace {

// `bytes` from `offset` on; an offset outside them is fatal.
std::span<const uint8_t> from_offset(std::span<const uint8_t> bytes, int32_t offset) {
  // The cast is reached only for a non-negative offset, so a negative one cannot wrap to a huge
  // index. An offset equal to the length passes and gives an empty span: with 16 bytes, 16 is
  // accepted and 17 is fatal.
  if (offset < 0 || static_cast<size_t>(offset) > bytes.size()) {
    fatalf("range start index {} out of range for slice of length {}", offset, bytes.size());
  }
  return bytes.subspan(static_cast<size_t>(offset));
}

gl::Texture create_cache_texture(Device& device, const TextureAllocInfo& info,
                                 api::DebugFlags debug_flags) {
  Result<gl::Texture, TextureError> created =
      device.create_texture(api::TextureTarget::Array, info.format, info.width, info.height,
                            info.filter, RenderTargetInfo{info.depth}, info.layer_count);
  if (created.is_err()) fatal(created.error().message);
  gl::Texture texture = std::move(created).value();
  if (info.shared_cache) {
    texture.flags |= gl::Texture::kIsSharedTextureCache;
    if (debug_flags & api::debug_flags::TEXTURE_CACHE_DBG) {
      // A draw target addresses a single layer, so filling the whole array takes one bind and
      // clear per layer.
      for (int32_t layer = 0; layer < texture.layer_count; ++layer) {
        device.bind_draw_target(
            DrawTarget::from_texture(texture, static_cast<uint32_t>(layer), false));
        device.clear_target(kTextureCacheDebugClearColor, std::nullopt, std::nullopt);
      }
    }
  }
  return texture;
}

void apply_allocation(Device& device, HashMap<CacheTextureId, gl::Texture>& textures,
                      const TextureAllocation& allocation, api::DebugFlags debug_flags) {
  auto it = textures.find(allocation.id);
  // The old texture leaves the map before anything else happens, which frees the id for its
  // replacement, while `old` keeps the texture available as the source of a blit.
  std::optional<gl::Texture> old;
  if (it != textures.end()) {
    old.emplace(std::move(it->second));
    textures.erase(it);
  }
  // Alloc needs an unused id; every other kind, Free included, needs an existing texture. A second
  // Alloc of id 7 with no Free in between is therefore fatal.
  const bool expects_old = allocation.kind != TextureAllocationKind::Alloc;
  if (old.has_value() != expects_old) fatal("Renderer and backend disagree!");

  if (allocation.kind != TextureAllocationKind::Free) {
    gl::Texture texture = create_cache_texture(device, allocation.info, debug_flags);
    // Only Realloc carries the old pixels over. The blit reads the old texture, so its deletion
    // has to stay at the end of the function.
    if (allocation.kind == TextureAllocationKind::Realloc) {
      device.blit_renderable_texture(texture, *old);
    }
    textures.emplace(allocation.id, std::move(texture));
  }
  if (old) device.delete_texture(std::move(*old));
}

// Stages one texture's updates in a single upload; debug clears are done first, before the
// upload keeps the texture busy.
void upload_to_texture(Device& device, gl::Texture& texture,
                       const std::vector<TextureCacheUpdate>& updates,
                       const TextureCacheUpdateContext& context) {
  size_t upload_size = 0;
  for (const TextureCacheUpdate& update : updates) {
    if (std::holds_alternative<UploadSource::DebugClear>(update.source.value)) {
      device.bind_draw_target(
          DrawTarget::from_texture(texture, static_cast<uint32_t>(update.layer_index), false));
      device.clear_target(kTextureCacheDebugClearColor, std::nullopt, update.rect);
      continue;
    }
    // Sizes follow the destination's row layout, not the source stride, because the total sizes
    // the upload that the second loop fills. Both loops must agree on which updates count.
    upload_size +=
        destination_layout(update.rect.size, texture.format, device.optimal_pbo_stride()).size;
  }
  // Holds when there are no updates or only debug clears, so no uploader is made for them.
  if (upload_size == 0) return;

  const size_t bytes_per_pixel = static_cast<size_t>(api::bytes_per_pixel(texture.format));
  TextureUploader uploader =
      device.upload_texture(texture, context.texture_upload_pbo, upload_size);
  for (const TextureCacheUpdate& update : updates) {
    // Stays 0 for a debug clear, which matches neither branch below because the first loop has
    // already painted it.
    size_t staged = 0;
    auto stage = [&](std::span<const uint8_t> data) {
      staged = uploader.upload_bytes(update.rect, update.layer_index, update.stride,
                                     update.format_override, data);
    };
    if (const auto* bytes = std::get_if<UploadSource::Bytes>(&update.source.value)) {
      stage(from_offset(bytes->data.span(), update.offset));
    } else if (const auto* external = std::get_if<UploadSource::External>(&update.source.value)) {
      api::ExternalImageHandler* handler = context.external_image_handler;
      if (!handler) fatal("Found external image, but no handler set!");
      // The raw bytes belong to the host, so the lock is held across the staging call. Raw and
      // missing images both reach the unlock below, which keeps locks and unlocks paired.
      api::LockedImage locked =
          handler->lock(external->id, external->channel_index, api::ImageRendering::Auto);
      if (const auto* raw = std::get_if<api::LockedImageSource::RawBytes>(&locked.source.value)) {
        stage(from_offset(raw->bytes, update.offset));
      } else if (std::holds_alternative<api::LockedImageSource::Missing>(locked.source.value)) {
        // The host has no such image: its rectangle turns opaque white.
        const size_t row = update.stride
                               ? static_cast<size_t>(*update.stride)
                               : static_cast<size_t>(update.rect.size.width) * bytes_per_pixel;
        // Without a stride the rows are packed: 10×4 pixels of 4 bytes give 40-byte rows and 160
        // bytes in all. The update's offset is not applied, since the filler has no leading bytes
        // to skip.
        stage(std::vector<uint8_t>(row * static_cast<size_t>(update.rect.size.height), 0xff));
      } else {
        fatalf("Unexpected external texture {} for the texture cache update of {}",
               std::get<api::LockedImageSource::GlTexture>(locked.source.value).texture,
               dbg(external->id));
      }
      handler->unlock(external->id, external->channel_index);
    }
    // The division drops the remainder of each update separately: 1536 staged bytes add 1.
    context.profile_counters.texture_data_uploaded.add(staged / 1024);
  }
}

}  // namespace

void update_texture_cache(Device& device, std::vector<TextureUpdateList>& pending_texture_updates,
                          const TextureCacheUpdateContext& context) {
  {
    // Lives in the inner block so that it is destroyed before the checkpoint fires.
    GpuMarker marker =
        GpuMarker::new_(device.shared_gl(), "texture cache update", context.debug_method);
    std::vector<TextureUpdateList> lists = std::move(pending_texture_updates);
    pending_texture_updates.clear();

    TimeProfileCounter update_time("Resource upload time", ExpectedRange<double>{0.0, 2.0});
    update_time.profile([&] {
      HashMap<CacheTextureId, gl::Texture>& textures = context.texture_resolver.texture_cache_map;
      for (TextureUpdateList& list : lists) {
        // Frees first, so that textures the cache let go of (all the shared arrays, when they are
        // reclaimed) are gone before new ones take their place. A free of a texture that the
        // list also names otherwise keeps its place.
        HashSet<CacheTextureId> named;
        // Collects the ids that the list also allocates. In [Alloc 5, Free 3, Free 5] only Free 3
        // moves to the front; running Free 5 first would find no texture 5 and be fatal.
        for (const TextureAllocation& allocation : list.allocations) {
          if (allocation.kind != TextureAllocationKind::Free) named.insert(allocation.id);
        }
        const auto early_free = [&](const TextureAllocation& allocation) {
          return allocation.kind == TextureAllocationKind::Free && !named.contains(allocation.id);
        };
        for (const TextureAllocation& allocation : list.allocations) {
          if (early_free(allocation)) {
            apply_allocation(device, textures, allocation, context.debug_flags);
          }
        }
        // The remaining allocations keep their relative order, so a Free followed by an Alloc of
        // the same id still replaces the texture.
        for (const TextureAllocation& allocation : list.allocations) {
          if (!early_free(allocation)) {
            apply_allocation(device, textures, allocation, context.debug_flags);
          }
        }
        for (auto& [id, updates] : list.updates) {
          // The lookup comes after all of the list's allocations, so an update can fill a texture
          // created by the same list, while one whose last allocation was a Free is fatal.
          auto it = textures.find(id);
          if (it == textures.end()) fatal("no entry found for key");
          upload_to_texture(device, it->second, updates, context);
          // Lets go of the shared bytes now rather than with the list.
          updates.clear();
        }
        // Raised but not lowered here, so one clearing list among several is enough.
        if (list.clears_shared_cache) context.texture_cache_cleared = true;
      }
    });
    context.texture_cache_update_time += update_time.nanoseconds;
  }
  // Fires even when no list was pending.
  api::fire_checkpoint(context.notifications, api::Checkpoint::AfterTextureUpdates);
}

}  // namespace vexil
