/*
 * Maps the texture names used by batches to GL textures and moves render targets through their
 * life cycle. `bind` and `resolve` look a name up in the cache map, the locked host images, the
 * previous pass's outputs or the saved targets, depending on its kind. An output enters through
 * `end_pass`, is readable as the previous output until the next `end_pass`, and then goes to the
 * saved targets or to the pool. `end_frame` sends whatever is left to the pool and then trims the
 * pool by age and by size.
 */
#include "vexil/src/renderer/texture_resolver.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "base/fatal.h"
#include "vexil/src/device/upload.h"

namespace vexil {

namespace {

// Uses a find rather than an indexing lookup, so an unknown id is fatal instead of adding an empty
// texture to the map.
gl::Texture& cache_texture(HashMap<CacheTextureId, gl::Texture>& map, CacheTextureId id) {
  auto it = map.find(id);
  if (it == map.end()) fatal("no entry found for key");
  return it->second;
}

// The fallback covers a pass whose predecessor left no output of this kind, so the texture unit
// still gets something to sample.
gl::Texture& output_or(std::optional<PassOutput>& output, gl::Texture& fallback) {
  return output ? output->texture : fallback;
}

}  // namespace

TextureResolver TextureResolver::new_(Device& device) {
  Result<gl::Texture, TextureError> created =
      device.create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, 1, 1,
                            TextureFilter::Linear, std::nullopt, 1);
  if (created.is_err()) fatal(created.error().message);
  TextureResolver out;
  out.dummy_cache_texture = std::move(created).value();
  const std::array<uint8_t, 4> white = {0xff, 0xff, 0xff, 0xff};
  // One RGBA8 pixel takes 4 bytes, so this fills the whole texture. White with full alpha leaves
  // any colour multiplied by it unchanged.
  device.upload_texture_immediate(out.dummy_cache_texture, white);
  return out;
}

// More lenient than `resolve`: it accepts host images, which exist here only as a GL name and
// target, and saved targets that have not been retired yet.
void TextureResolver::bind(const TextureSource& source, size_t unit, Device& device) {
  struct Visitor {
    TextureResolver& self;
    size_t unit;
    Device& device;

    void operator()(const TextureSource::Invalid&) const {}
    void operator()(const TextureSource::TextureCache& s) const {
      device.bind_texture(unit, cache_texture(self.texture_cache_map, s.id), s.swizzle);
    }
    void operator()(const TextureSource::External& s) const {
      auto it = self.external_images.find({s.data.id, s.data.channel_index});
      if (it == self.external_images.end()) fatal("BUG: External image should be resolved by now");
      // No swizzle: the host's texture is sampled as it is.
      device.bind_texture_impl(unit, it->second.id, it->second.target, std::nullopt);
    }
    void operator()(const TextureSource::PrevPassAlpha&) const {
      device.bind_texture(unit, output_or(self.prev_pass_alpha, self.dummy_cache_texture),
                          Swizzle::Rgba);
    }
    void operator()(const TextureSource::PrevPassColor&) const {
      device.bind_texture(unit, output_or(self.prev_pass_color, self.dummy_cache_texture),
                          Swizzle::Rgba);
    }
    void operator()(const TextureSource::RenderTaskCache& s) const {
      if (s.index.value < self.saved_targets.size()) {
        device.bind_texture(unit, self.saved_targets[s.index.value], s.swizzle);
        return;
      }
      // The target is saved only when this pass ends; until then it is the previous output.
      for (std::optional<PassOutput>* output : {&self.prev_pass_color, &self.prev_pass_alpha}) {
        // With two targets saved, index 2 is not in the vector yet but matches a previous output
        // whose saved index is 2. An output without a saved index matches nothing. If neither
        // output matches, the unit keeps its earlier binding.
        if (*output && (*output)->saved_index == s.index) {
          device.bind_texture(unit, (*output)->texture, s.swizzle);
          return;
        }
      }
    }
    void operator()(const TextureSource::Dummy&) const {
      device.bind_texture(unit, self.dummy_cache_texture, Swizzle::Rgba);
    }
  };
  std::visit(Visitor{*this, unit, device}, source.value);
}

// The result points into the resolver's own storage. `end_pass` can reset an output or make
// `saved_targets` reallocate, so the pointer must not be kept across that call.
std::optional<ResolvedTexture> TextureResolver::resolve(const TextureSource& source) {
  struct Visitor {
    TextureResolver& self;

    std::optional<ResolvedTexture> operator()(const TextureSource::Invalid&) const {
      return std::nullopt;
    }
    std::optional<ResolvedTexture> operator()(const TextureSource::TextureCache& s) const {
      return ResolvedTexture{&cache_texture(self.texture_cache_map, s.id), s.swizzle};
    }
    std::optional<ResolvedTexture> operator()(const TextureSource::External&) const {
      fatal("BUG: External textures cannot be resolved, they can only be bound.");
    }
    std::optional<ResolvedTexture> operator()(const TextureSource::PrevPassAlpha&) const {
      return ResolvedTexture{&output_or(self.prev_pass_alpha, self.dummy_cache_texture),
                             Swizzle::Rgba};
    }
    std::optional<ResolvedTexture> operator()(const TextureSource::PrevPassColor&) const {
      return ResolvedTexture{&output_or(self.prev_pass_color, self.dummy_cache_texture),
                             Swizzle::Rgba};
    }
    std::optional<ResolvedTexture> operator()(const TextureSource::RenderTaskCache& s) const {
      // Previous outputs are not searched here, so the target must already have been retired into
      // the vector: with two targets saved, index 2 is fatal, although `bind` could find it.
      if (s.index.value >= self.saved_targets.size()) {
        fatalf("index out of bounds: the len is {} but the index is {}", self.saved_targets.size(),
               s.index.value);
      }
      return ResolvedTexture{&self.saved_targets[s.index.value], s.swizzle};
    }
    std::optional<ResolvedTexture> operator()(const TextureSource::Dummy&) const {
      return ResolvedTexture{&self.dummy_cache_texture, Swizzle::Rgba};
    }
  };
  return std::visit(Visitor{*this}, source.value);
}

void TextureResolver::end_pass(Device& device, std::optional<PassOutput> pass_alpha,
                               std::optional<PassOutput> pass_color) {
  // Colour first, then alpha: frame building numbers the saved targets in that order.
  for (std::optional<PassOutput>* output : {&prev_pass_color, &prev_pass_alpha}) {
    if (!*output) continue;
    PassOutput retired = std::move(**output);
    output->reset();
    if (retired.saved_index) {
      // A saved index is simply the position the texture is about to take. With three targets
      // saved, a colour output must carry index 3, and an alpha output saved in the same call
      // index 4. Reversing the loop would swap them and make later lookups read the wrong texture.
      VX_ASSERT_EQ(retired.saved_index->value, static_cast<uint64_t>(saved_targets.size()));
      saved_targets.push_back(std::move(retired.texture));
    } else {
      return_to_pool(device, std::move(retired.texture));
    }
  }
  // Assigned only after the loop, which has emptied both slots; assigning earlier would destroy
  // outputs that still had to be retired.
  prev_pass_color = std::move(pass_color);
  prev_pass_alpha = std::move(pass_alpha);
}

void TextureResolver::end_frame(Device& device, uint64_t frame_id) {
  // Retires the last pass's outputs with nothing to succeed them. It must come before the loop
  // below, because it can still append to `saved_targets`.
  end_pass(device, std::nullopt, std::nullopt);

  while (!saved_targets.empty()) {
    gl::Texture texture = std::move(saved_targets.back());
    saved_targets.pop_back();
    return_to_pool(device, std::move(texture));
  }

  // Idle textures to let go of beyond the byte limit, the largest (then the least recently used)
  // first.
  std::vector<size_t> idle;
  uint64_t idle_bytes = 0;
  for (size_t i = 0; i < render_target_pool.size(); ++i) {
    const gl::Texture& texture = render_target_pool[i];
    // Textures used in this frame are exempt from the byte limit and do not count towards it.
    if (texture.last_frame_used >= frame_id) continue;
    // Expired textures are deleted below anyway, so counting their bytes would push out younger
    // ones needlessly. Adding to the old frame number, rather than subtracting from `frame_id`,
    // avoids unsigned wraparound during the first 30 frames.
    if (texture.last_frame_used + kRenderTargetPoolMaxIdleFrames < frame_id) continue;
    idle.push_back(i);
    idle_bytes += texture.size_in_bytes();
  }
  // Indexed by pool position, which stays valid because the pool is not reordered until the marks
  // have been used.
  std::vector<bool> over_limit(render_target_pool.size(), false);
  if (idle_bytes > kRenderTargetPoolMaxIdleBytes) {
    std::stable_sort(idle.begin(), idle.end(), [&](size_t a, size_t b) {
      const gl::Texture& ta = render_target_pool[a];
      const gl::Texture& tb = render_target_pool[b];
      if (ta.size_in_bytes() != tb.size_in_bytes()) return ta.size_in_bytes() > tb.size_in_bytes();
      return ta.last_frame_used < tb.last_frame_used;
    });
    // Stops as soon as the rest fits. Idle textures of 10, 8 and 4 MiB total 22 MiB; marking the
    // 10 MiB one leaves 12 MiB, under the 16 MiB limit, so the other two stay.
    for (size_t i : idle) {
      if (idle_bytes <= kRenderTargetPoolMaxIdleBytes) break;
      over_limit[i] = true;
      idle_bytes -= render_target_pool[i].size_in_bytes();
    }
  }

  std::vector<gl::Texture> kept;
  kept.reserve(render_target_pool.size());
  for (size_t i = 0; i < render_target_pool.size(); ++i) {
    gl::Texture& texture = render_target_pool[i];
    // At frame 100 a texture last used in frame 69 is deleted (99 < 100), while one last used in
    // frame 70 is kept for one more frame.
    if (over_limit[i] || texture.last_frame_used + kRenderTargetPoolMaxIdleFrames < frame_id) {
      device.delete_texture(std::move(texture));
    } else {
      kept.push_back(std::move(texture));
    }
  }
  render_target_pool = std::move(kept);
}

// Invalidating tells the driver that the old contents need not be preserved, so whoever reuses a
// pooled texture must not expect its earlier pixels.
void TextureResolver::return_to_pool(Device& device, gl::Texture texture) {
  const bool with_depth = texture.supports_depth();
  const std::vector<FBOId>& fbos = with_depth ? texture.fbos_with_depth : texture.fbos;
  static constexpr std::array<gl::GLenum, 2> kColorAndDepth = {gl::COLOR_ATTACHMENT0,
                                                               gl::DEPTH_ATTACHMENT};
  // Depth is listed only when the framebuffers have a depth attachment; otherwise the span is cut
  // to the colour entry.
  const std::span<const gl::GLenum> attachments =
      with_depth ? std::span<const gl::GLenum>(kColorAndDepth)
                 : std::span<const gl::GLenum>(kColorAndDepth).first(1);
  // Invalidation acts on the bound draw framebuffer, so each one is bound in turn and the caller's
  // binding is put back afterwards.
  const FBOId original = device.bound_draw_framebuffer();
  for (FBOId fbo : fbos) {
    device.bind_draw_framebuffer(fbo);
    device.gl().invalidate_framebuffer(gl::FRAMEBUFFER, attachments);
  }
  if (device.bound_draw_framebuffer() != original) device.bind_draw_framebuffer(original);
  // The move must follow the loop, since `fbos` refers to a vector inside the texture.
  render_target_pool.push_back(std::move(texture));
}

// Textures are moved out for deletion, the placeholder included, so the resolver cannot be used
// for binding afterwards.
void TextureResolver::deinit(Device& device) {
  for (std::optional<PassOutput>* output : {&prev_pass_color, &prev_pass_alpha}) {
    if (*output) device.delete_texture(std::move((*output)->texture));
    output->reset();
  }
  for (gl::Texture& texture : saved_targets) device.delete_texture(std::move(texture));
  saved_targets.clear();
  device.delete_texture(std::move(dummy_cache_texture));
  for (auto& [id, texture] : texture_cache_map) device.delete_texture(std::move(texture));
  texture_cache_map.clear();
  for (gl::Texture& texture : render_target_pool) device.delete_texture(std::move(texture));
  render_target_pool.clear();
  // Only the entries are dropped: these GL textures belong to the host and are not deleted here.
  external_images.clear();
}

}  // namespace vexil
