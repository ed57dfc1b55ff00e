/*
 * Keeps host textures in one mutex-guarded registry shared by registration, lookup and deletion.
 * Registering overwrites an entry and queues the texture it displaced. A lock searches the groups
 * for the id and returns the texture's name and size by value, and an unlock empties the queue on
 * the calling thread.
 */
#include "capi/bindings/external_textures.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexil::capi {

namespace {

// GL names are unique only within a context, so the function table is compared too. Size is
// ignored: a resized texture is still the same one.
bool same_texture(const ExternalTexture& a, const ExternalTexture& b) {
  return a.gl == b.gl && a.texture == b.texture;
}

struct Registry {
  std::mutex mutex;
  // Group key → image id → texture.
  std::unordered_map<uint32_t, std::unordered_map<uint64_t, ExternalTexture>> groups;
  // Replaced textures, deleted on the render thread.
  std::vector<ExternalTexture> replaced;

  bool is_registered(const ExternalTexture& texture) const {
    for (const auto& [key, group] : groups) {
      for (const auto& [id, entry] : group) {
        if (same_texture(entry, texture)) return true;
      }
    }
    return false;
  }
};

Registry& registry() {
  // Built on first use and never destroyed: hosts may register from threads that outlive `main`.
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* instance = ::new (storage) Registry();
  return *instance;
}

}  // namespace

void ExternalImages::add_gl_texture(api::ExternalImageId id, ExternalTexture texture,
                                    uint32_t group_key) const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A texture that comes back into use leaves the queue. Otherwise, replacing A with B, B with A
  // and A with B again would queue A twice and delete its name twice.
  std::erase_if(r.replaced, [&](const ExternalTexture& old) { return same_texture(old, texture); });
  auto& group = r.groups[group_key];
  auto [slot, inserted] = group.try_emplace(id.value, texture);
  if (inserted) return;
  ExternalTexture old = std::exchange(slot->second, std::move(texture));
  // Registering the same texture with a new size only updates the entry; queuing it would mark a
  // live texture for deletion.
  if (!same_texture(old, slot->second)) r.replaced.push_back(std::move(old));
}

void ExternalImages::delete_replaced_textures() {
  Registry& r = registry();
  std::vector<ExternalTexture> doomed;
  {
    std::lock_guard lock(r.mutex);
    if (r.replaced.empty()) return;
    // The queue is emptied under the mutex, but the GL calls run after its release, so registering
    // threads do not wait for them.
    doomed.swap(r.replaced);
    // A texture still registered under another id or group stays.
    std::erase_if(doomed, [&](const ExternalTexture& t) { return r.is_registered(t); });
  }
  for (const ExternalTexture& t : doomed) {
    const gl::GLuint name = t.texture;
    t.gl->delete_textures(std::span<const gl::GLuint>(&name, 1));
  }
}

api::LockedImage ExternalHandler::lock(api::ExternalImageId id, uint8_t, api::ImageRendering) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [key, group] : r.groups) {
    auto found = group.find(id.value);
    if (found == group.end()) continue;
    const ExternalTexture& t = found->second;
    return api::LockedImage{
        api::TexelRect::new_(0, 0, static_cast<float>(t.width), static_cast<float>(t.height)),
        api::LockedImageSource{api::LockedImageSource::GlTexture{t.texture}}};
  }
  return api::LockedImage{api::TexelRect::new_(0, 0, 0, 0),
                          api::LockedImageSource{api::LockedImageSource::Missing{}}};
}

void ExternalHandler::unlock(api::ExternalImageId, uint8_t) {
  ExternalImages::delete_replaced_textures();
}

}  // namespace vexil::capi
