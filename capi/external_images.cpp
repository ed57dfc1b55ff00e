// Exports of the registry of host GL textures and of the renderer's handler over it.
#include "capi/engine_handles.h"
#include "capi/value_handles.h"

#include <cstdint>
#include <cstdio>
#include <limits>

using namespace vexil::capi;

extern "C" {

VexilExternalImages* vexil_external_images_default(void) noexcept {
  return new_handle<VexilExternalImages>(ExternalImages{});
}

void vexil_external_images_drop(VexilExternalImages* images) noexcept { drop_handle(images); }

// The nesting fixes the order of the checks: registry, id, size, group key, GL table. A step that
// fails keeps the later ones from being read, so nothing reaches the registry unless all of them
// succeed.
void vexil_external_images_add_gl_texture(VexilExternalImages* images, VexilExternalImageId* id,
                                          uint32_t texture, uint32_t width, uint32_t height,
                                          uint32_t** group_key, VexilGl* gl) noexcept {
  boxed(images).with_not_null([&](ExternalImages& registry) {
    boxed(id).with_value([&](vexil::api::ExternalImageId image_id) {
      constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
      // This must come before the casts to int32_t below. 2147483647 passes, while 2147483648
      // would turn into a negative width or height.
      if (width > kMax || height > kMax) {
        std::fprintf(stderr,
                     "vexil_external_images_add_gl_texture: size %u x %u exceeds %u; the texture "
                     "is not registered\n",
                     width, height, kMax);
        std::fflush(stderr);
        return;
      }
      boxed(group_key).with_value([&](uint32_t group) {
        boxed(gl).with_value([&](vexil::gl::SharedGl table) {
          // The table is this lambda's own object, so moving it into the entry saves another copy
          // of the reference and leaves the host's GL handle full.
          registry.add_gl_texture(
              image_id,
              ExternalTexture{std::move(table), texture, static_cast<int32_t>(width),
                              static_cast<int32_t>(height)},
              group);
        });
      });
    });
  });
}

void vexil_external_image_handler_drop(VexilExternalHandler* handler) noexcept {
  drop_handle(handler);
}

}  // extern "C"
