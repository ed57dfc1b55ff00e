// A texture cache for render-task cache tests. Each placed entry gets texture id = its slot + 1,
// layer 0 and the rect (10 × slot, 0, size); the test evicts entries itself.
#pragma once

#include <array>
#include <vector>

#include "vexil/src/freelist.h"
#include "vexil/src/render_task_cache.h"

namespace vx_test {

class FakeTaskTextureCache : public vexil::RenderTaskTextureCache {
 public:
  struct Entry {
    vexil::api::ImageDescriptor descriptor;
    std::array<float, 3> user_data{};
    vexil::UvLayout uv_rect_kind;
  };

  bool is_allocated(const vexil::TextureCacheHandle& handle) const override;
  void request(const vexil::TextureCacheHandle& handle, vexil::GpuCache& gpu_cache) override;
  void update_render_task(vexil::TextureCacheHandle& handle,
                          const vexil::api::ImageDescriptor& descriptor,
                          std::array<float, 3> user_data, vexil::GpuCache& gpu_cache,
                          const vexil::UvLayout& uv_rect_kind) override;
  Placement placement(const vexil::TextureCacheHandle& handle) const override;
  vexil::api::ImageFormat alpha_task_format() const override { return vexil::api::ImageFormat::R8; }
  vexil::api::ImageFormat color_task_format() const override {
    return vexil::api::ImageFormat::RGBA8;
  }

  // Drops every entry not requested or placed since the last call, as Eager eviction does at a
  // frame's end.
  void evict_unused();
  const Entry* entry(const vexil::TextureCacheHandle& handle) const {
    const Slot* slot = entries_.get(handle);
    return slot ? &slot->entry : nullptr;
  }

  int updates = 0;
  int requests = 0;

 private:
  struct Slot {
    Entry entry;
    bool used = false;
  };
  using Marker = vexil::texture_cache::CacheEntryMarker;
  vexil::FreeList<Slot, Marker> entries_;
  std::vector<vexil::OwnedHandle<Marker>> owned_;
};

}  // namespace vx_test
