// The texture resolver: turns the texture names of batches (`TextureSource`) into GL textures and
// binds them, and owns the textures behind those names: the texture-cache textures, the host
// textures locked for the current frame, the 1×1 placeholder, the outputs of the last off-screen
// pass, the targets saved for later passes, and a pool of render targets that off-screen passes
// reuse from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/internal_types.h"
#include "vexil_api/src/ids.h"

namespace vexil {

// A texture of the host, locked for the current frame.
struct ExternalTexture {
  gl::GLuint id = 0;
  gl::GLenum target = 0;
  Swizzle swizzle = Swizzle::Rgba;

  bool operator==(const ExternalTexture&) const = default;
};

// An external image and one of its channels.
struct ExternalImageKey {
  api::ExternalImageId id;
  uint8_t channel_index = 0;

  bool operator==(const ExternalImageKey&) const = default;
  VX_HASH_FIELDS(id, channel_index)
};

// The texture an off-screen pass rendered into; the index is present when a later pass reads the
// texture as a saved target.
struct PassOutput {
  gl::Texture texture;
  std::optional<SavedTargetIndex> saved_index;
};

// A texture to read or blit from, with the channel order to read it with.
struct ResolvedTexture {
  gl::Texture* texture = nullptr;
  Swizzle swizzle = Swizzle::Rgba;
};

// Pool textures unused for longer than this many device frames are deleted.
inline constexpr uint64_t kRenderTargetPoolMaxIdleFrames = 30;
// Pool textures that the last frame did not use are kept only up to this many bytes in all,
// so that the large targets of a first frame (every cached drawing made at once) do not stay
// for thirty frames. Textures the frame used are kept whatever their size.
inline constexpr uint64_t kRenderTargetPoolMaxIdleBytes = 16 * 1024 * 1024;

struct TextureResolver {
  // Written only by the texture-cache updates.
  HashMap<CacheTextureId, gl::Texture> texture_cache_map;
  // Filled while the GPU cache is prepared; emptied when the frame's external images are
  // unlocked.
  HashMap<ExternalImageKey, ExternalTexture> external_images;
  // 1×1 opaque white, a one-layer RGBA8 array texture with linear filtering.
  gl::Texture dummy_cache_texture;
  std::optional<PassOutput> prev_pass_color;
  std::optional<PassOutput> prev_pass_alpha;
  // Indexed by `SavedTargetIndex`.
  std::vector<gl::Texture> saved_targets;
  // Unused render targets, in the order they were returned.
  std::vector<gl::Texture> render_target_pool;

  // Creates the placeholder texture.
  static TextureResolver new_(Device& device);

  // Binds the texture `source` names on `unit`; an invalid source, or a saved target that is
  // neither saved nor the previous pass's output, binds nothing.
  void bind(const TextureSource& source, size_t unit, Device& device);
  // The texture `source` names, for reading or blitting; nothing for an invalid source.
  std::optional<ResolvedTexture> resolve(const TextureSource& source);

  // After an off-screen pass: retires the outputs of the pass before it (saved ones to the saved
  // targets, the others to the pool) and makes the given outputs the previous pass's.
  void end_pass(Device& device, std::optional<PassOutput> pass_alpha,
                std::optional<PassOutput> pass_color);
  // After every document was drawn: returns every pass output and saved target to the pool, then
  // deletes the pool textures last used as render targets more than 30 frames before
  // `frame_id`, and, of those not used in `frame_id`, the largest (the least recently used first
  // among equals) while they hold more than 16 MiB.
  void end_frame(Device& device, uint64_t frame_id);
  // Discards the texture's contents on the GPU and appends it to the pool.
  void return_to_pool(Device& device, gl::Texture texture);

  // Deletes the placeholder, the cache textures and the pool.
  void deinit(Device& device);
};

}  // namespace vexil
