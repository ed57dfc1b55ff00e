// Device textures and the framebuffers around them: the texture record, draw and read targets,
// scissor arithmetic, and the GL format tables for allocation. The `Device` operations that
// create, bind, clear and blit them are declared in gl.h and defined in texture.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/debug_form.h"
#include "geom/units.h"
#include "gl/gl_types.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/texture_sampling.h"
#include "vexil_api/src/image.h"

namespace vexil {

namespace gl {

// A texture's workaround pair for drivers that cannot blit into a texture-array layer: blits
// land in the renderbuffer first and are copied into the layer from its framebuffer.
struct BlitWorkaroundBuffer {
  GLuint renderbuffer = 0;
  FBOId fbo;

  bool operator==(const BlitWorkaroundBuffer&) const = default;
};

// A device texture. Made only by `Device::create_texture` and freed only by
// `Device::delete_texture`; dropping the record frees nothing, so it cannot be copied.
struct Texture {
  GLuint id = 0;  // 0 once deleted
  GLenum target = 0;
  int32_t layer_count = 0;
  geom::DeviceIntSize size;
  TextureFilter filter = TextureFilter::Nearest;
  api::ImageFormat format = api::ImageFormat::RGBA8;
  // One framebuffer per layer when the texture is a render target; the second list also has the
  // shared depth buffer of the texture's size attached.
  std::vector<FBOId> fbos;
  std::vector<FBOId> fbos_with_depth;
  uint64_t last_frame_used = 0;
  uint32_t flags = 0;
  std::optional<BlitWorkaroundBuffer> blit_workaround_buffer;
  Swizzle active_swizzle = Swizzle::Rgba;

  // Bit of `flags`: the texture belongs to the shared texture cache.
  static constexpr uint32_t kIsSharedTextureCache = 1u << 0;

  Texture() = default;
  Texture(Texture&&) = default;
  Texture& operator=(Texture&&) = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  int32_t width() const { return size.width; }
  int32_t height() const { return size.height; }
  bool is_render_target() const { return !fbos.empty(); }
  bool supports_depth() const { return !fbos_with_depth.empty(); }
  // Bytes per pixel × width × height × layers; mipmaps are not counted.
  uint64_t size_in_bytes() const;
};

}  // namespace gl

// The GL target of a texture target: GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_RECTANGLE or
// GL_TEXTURE_EXTERNAL_OES.
gl::GLenum gl_texture_target(api::TextureTarget target);

// How an image format is allocated and handed to GL.
struct GlFormatInfo {
  gl::GLenum internal = 0;      // for glTexImage / glTexStorage
  gl::GLenum external = 0;      // pixel data format
  gl::GLenum pixel_type = 0;    // pixel data type
  gl::GLenum renderbuffer = 0;  // colour renderbuffer of the blit workaround; 0 when none
};
// BGRA8 uses the device's BGRA formats, passed in.
GlFormatInfo gl_format_info(api::ImageFormat format, gl::GLenum bgra_internal,
                            gl::GLenum bgra_external);

// A render-target request of `Device::create_texture`.
struct RenderTargetInfo {
  bool has_depth = false;
};

// Where drawing goes.
struct DrawTarget {
  // A rectangle of the host's draw framebuffer.
  struct Default {
    geom::DeviceIntRect rect;
    geom::DeviceIntSize total_size;
    bool surface_origin_is_top_left = false;
  };
  // One layer of a render-target texture.
  struct Texture {
    geom::DeviceIntSize dimensions;
    uint32_t layer = 0;
    bool with_depth = false;
    std::optional<gl::BlitWorkaroundBuffer> blit_workaround_buffer;
    FBOId fbo_id;
    gl::GLuint id = 0;
    gl::GLenum target = 0;
  };
  // A framebuffer over a host texture.
  struct External {
    FBOId fbo;
    geom::DeviceIntSize size;
  };
  // A surface of the host's native compositor.
  struct NativeSurface {
    geom::DeviceIntPoint offset;
    FBOId fbo_id;
    geom::DeviceIntSize dimensions;
  };

  std::variant<Default, Texture, External, NativeSurface> value;

  // Layer `layer` of a render-target texture, through its depth framebuffers when asked.
  static DrawTarget from_texture(const gl::Texture& texture, uint32_t layer, bool with_depth);

  geom::DeviceIntSize dimensions() const;
  // The framebuffer rectangle of a scissor: all of the target without a rectangle; on the
  // default framebuffer the rectangle is moved by minus the content origin, flipped when the
  // surface's origin is at the bottom left, and clipped to the target rectangle.
  geom::DeviceIntRect build_scissor_rect(std::optional<geom::DeviceIntRect> rect,
                                         geom::DeviceIntPoint content_origin) const;
};

// What blits and read-back read.
struct ReadTarget {
  struct Default {};
  struct Texture {
    FBOId fbo_id;
  };
  struct External {
    FBOId fbo;
  };

  std::variant<Default, Texture, External> value;

  // Layer `layer` of a render-target texture.
  static ReadTarget from_texture(const gl::Texture& texture, uint32_t layer);
  // Fatal for a native surface.
  static ReadTarget from_draw_target(const DrawTarget& target);
};

// A clear colour, RGBA.
using ClearColor = std::array<float, 4>;

}  // namespace vexil
