// The process-wide registry of GL textures that hosts draw into themselves, and the image handler
// that answers the renderer's locks from it. Textures are registered under an external image id
// within a group; the renderer sees each as a native texture with its size in texels.
//
// Replacing a registered texture deletes the old one, but never on the registering thread: the
// renderer may still draw with it, and the GL context may be current elsewhere. Replaced textures
// wait in the registry until the render thread deletes them after a frame (`unlock`, or
// `delete_replaced_textures`).
#pragma once

#include <cstdint>

#include "gl/gl_function_table.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/ids.h"

namespace vexil::capi {

struct ExternalTexture {
  // The table of the context that owns the texture.
  gl::SharedGl gl;
  gl::GLuint texture = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// A handle to the one registry; every instance stands for the same one.
struct ExternalImages {
  // Registers `texture` under `id` in the group, replacing the group's entry for `id`. A replaced
  // texture is queued for deletion on the render thread, unless it is registered again (the same
  // name through the same table) before then.
  void add_gl_texture(api::ExternalImageId id, ExternalTexture texture, uint32_t group_key) const;

  // Deletes every queued texture through its own table, except those registered again. Runs on the
  // render thread, where no frame still draws with them.
  static void delete_replaced_textures();
};

// The renderer's external-image handler over the registry.
class ExternalHandler final : public api::ExternalImageHandler {
 public:
  // The registered texture with the rectangle (0, 0, width, height) in texels, or the missing
  // source with (0, 0, 0, 0). When several groups hold the id, one of them answers.
  api::LockedImage lock(api::ExternalImageId id, uint8_t channel_index,
                        api::ImageRendering rendering) override;
  // The frame that locked the image is drawn: deletes the replaced textures.
  void unlock(api::ExternalImageId id, uint8_t channel_index) override;
};

}  // namespace vexil::capi
