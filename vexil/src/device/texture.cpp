/*
 * Creates, binds, clears, copies and deletes GL textures with their framebuffers, and turns draw
 * and read targets into framebuffer bindings, viewports and scissor rectangles. create_texture
 * allocates storage, makes a framebuffer per layer through init_fbos when a render target is asked
 * for, and adds the size to the GPU byte count; delete_texture undoes these steps. The device
 * remembers which textures and framebuffers are bound so that it can skip repeated binds, so code
 * that deletes an object or binds directly through GL must keep that memory true. Textures of
 * equal size share one reference-counted depth renderbuffer.
 */
#include "vexil/src/device/texture.h"

#include <algorithm>
#include <bit>
#include <string>

#include "base/fatal.h"
#include "base/log.h"

namespace vexil {

namespace {

using api::ImageFormat;

// Subtracts from GPU_BYTES_ALLOCATED; a count going below zero is broken bookkeeping.
void release_gpu_bytes(uint64_t amount) {
  // Relaxed order is enough for a plain total, as no other data is published through it. fetch_sub
  // returns the value before the subtraction: freeing 100 bytes with 60 counted yields 60, which
  // is below 100 and fatal.
  uint64_t previous = GPU_BYTES_ALLOCATED.fetch_sub(amount, std::memory_order_relaxed);
  if (previous < amount) fatalf("Freeing {} bytes but only {} allocated", amount, previous);
}

void claim_gpu_bytes(uint64_t amount) {
  GPU_BYTES_ALLOCATED.fetch_add(amount, std::memory_order_relaxed);
}

// Counts four bytes per texel, so 1024x512 gives 2097152. init_fbos claims and delete_texture
// releases this same figure, so the total balances whatever the driver really allocates. Widening
// before the product keeps it from overflowing 32 bits.
uint64_t depth_bytes(geom::DeviceIntSize size) {
  return static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) * 4;
}

// Magnification has no mipmapped mode in GL, so Trilinear becomes LINEAR here, while gl_min_filter
// maps it to a mipmapped filter.
gl::GLint gl_filter(TextureFilter filter) {
  return static_cast<gl::GLint>(filter == TextureFilter::Nearest ? gl::NEAREST : gl::LINEAR);
}

gl::GLint gl_min_filter(TextureFilter filter) {
  switch (filter) {
    case TextureFilter::Nearest: return gl::NEAREST;
    case TextureFilter::Linear: return gl::LINEAR;
    case TextureFilter::Trilinear: return gl::LINEAR_MIPMAP_LINEAR;
  }
  return gl::LINEAR;
}

// An empty overlap (no positive area) is the zero rectangle.
geom::DeviceIntRect intersect_or_zero(const geom::DeviceIntRect& a, const geom::DeviceIntRect& b) {
  return a.intersection(b).value_or(geom::DeviceIntRect{});
}

}  // namespace

// Counts mip level 0 of each layer and leaves smaller levels out. An empty record of size 0x0
// without layers passes with 0 bytes; a sized one without layers is fatal. The factors are clamped
// at 0 and widened so that the product neither goes negative nor wraps at 32 bits. At 4 bytes per
// pixel, 256x256 with 2 layers gives 524288.
uint64_t gl::Texture::size_in_bytes() const {
  if (!(layer_count > 0 || size.width + size.height == 0)) {
    fatal("assertion failed: self.layer_count > 0 || self.size.width + self.size.height == 0");
  }
  return static_cast<uint64_t>(api::bytes_per_pixel(format)) *
         static_cast<uint64_t>(std::max(size.width, 0)) *
         static_cast<uint64_t>(std::max(size.height, 0)) *
         static_cast<uint64_t>(std::max(layer_count, 0));
}

gl::GLenum gl_texture_target(api::TextureTarget target) {
  switch (target) {
    case api::TextureTarget::Default: return gl::TEXTURE_2D;
    case api::TextureTarget::Array: return gl::TEXTURE_2D_ARRAY;
    case api::TextureTarget::Rect: return gl::TEXTURE_RECTANGLE;
    case api::TextureTarget::External: return gl::TEXTURE_EXTERNAL_OES;
  }
  fatal("BUG: Unexpected texture target!");
}

// Gives, in order, the internal format, the upload format, the component type and the renderbuffer
// format. The BGRA pair is passed in because it depends on the driver. A renderbuffer format of 0
// means there is none, which create_texture checks before it makes a workaround buffer.
GlFormatInfo gl_format_info(ImageFormat format, gl::GLenum bgra_internal,
                            gl::GLenum bgra_external) {
  switch (format) {
    case ImageFormat::R8: return {gl::R8, gl::RED, gl::UNSIGNED_BYTE, gl::R8};
    // A normalised renderbuffer: framebuffer blits cannot convert into an integer one.
    case ImageFormat::R16: return {gl::R16, gl::RED, gl::UNSIGNED_SHORT, gl::R16};
    case ImageFormat::BGRA8: return {bgra_internal, bgra_external, gl::UNSIGNED_BYTE, 0};
    case ImageFormat::RGBAF32: return {gl::RGBA32F, gl::RGBA, gl::FLOAT, gl::RGBA32F};
    case ImageFormat::RG8: return {gl::RG8, gl::RG, gl::UNSIGNED_BYTE, gl::RG8};
    case ImageFormat::RG16: return {gl::RG16, gl::RG, gl::UNSIGNED_SHORT, gl::RG16};
    // GL takes data for an integer texture through the integer upload formats alone; plain RGBA
    // would be an error.
    case ImageFormat::RGBAI32: return {gl::RGBA32I, gl::RGBA_INTEGER, gl::INT, gl::RGBA32I};
    case ImageFormat::RGBA8: return {gl::RGBA8, gl::RGBA, gl::UNSIGNED_BYTE, gl::RGBA8};
  }
  fatalf("unknown image format {}", static_cast<unsigned>(format));
}

// --- draw and read targets ---

DrawTarget DrawTarget::from_texture(const gl::Texture& texture, uint32_t layer, bool with_depth) {
  // The list is empty if the texture was made without that kind of render target, and then any
  // layer is fatal. The target holds GL ids copied from the texture, so it must not be used after
  // the texture is deleted.
  const std::vector<FBOId>& fbos = with_depth ? texture.fbos_with_depth : texture.fbos;
  if (layer >= fbos.size()) {
    fatalf("layer {} of a texture with {} render-target layers{}", layer, fbos.size(),
           with_depth ? " with depth" : "");
  }
  return DrawTarget{Texture{texture.size, layer, with_depth, texture.blit_workaround_buffer,
                            fbos[layer], texture.id, texture.target}};
}

geom::DeviceIntSize DrawTarget::dimensions() const {
  struct Visitor {
    geom::DeviceIntSize operator()(const Default& t) const { return t.total_size; }
    geom::DeviceIntSize operator()(const Texture& t) const { return t.dimensions; }
    geom::DeviceIntSize operator()(const External& t) const { return t.size; }
    geom::DeviceIntSize operator()(const NativeSurface& t) const { return t.dimensions; }
  };
  return std::visit(Visitor{}, value);
}

geom::DeviceIntRect DrawTarget::build_scissor_rect(std::optional<geom::DeviceIntRect> rect,
                                                   geom::DeviceIntPoint content_origin) const {
  if (!rect) return geom::DeviceIntRect{{0, 0}, dimensions()};
  geom::DeviceIntRect r = *rect;
  if (const auto* surface = std::get_if<NativeSurface>(&value)) {
    r.origin.x += surface->offset.x;
    r.origin.y += surface->offset.y;
    return r;
  }
  const auto* target = std::get_if<Default>(&value);
  // Texture and external targets take the rectangle unchanged; content_origin affects the default
  // target alone.
  if (!target) return r;
  r.origin.x -= content_origin.x;
  r.origin.y -= content_origin.y;
  if (!target->surface_origin_is_top_left) {
    r.origin.x += target->rect.origin.x;
    // GL counts y upwards from the bottom, so the distance from the top edge is turned round. In a
    // target rectangle at y 0 with height 600, a scissor at y 50 with height 100 moves to 0 + 600
    // - 50 - 100 = 450.
    r.origin.y = target->rect.origin.y + target->rect.size.height - r.origin.y - r.size.height;
  }
  // A rectangle wholly outside the target becomes an empty scissor, which lets nothing be drawn.
  return intersect_or_zero(r, target->rect);
}

ReadTarget ReadTarget::from_texture(const gl::Texture& texture, uint32_t layer) {
  if (layer >= texture.fbos.size()) {
    fatalf("layer {} of a texture with {} render-target layers", layer, texture.fbos.size());
  }
  return ReadTarget{Texture{texture.fbos[layer]}};
}

// A texture target hands over the framebuffer it was drawn through, with or without depth; both
// kinds show the same layer as their colour attachment.
ReadTarget ReadTarget::from_draw_target(const DrawTarget& target) {
  struct Visitor {
    ReadTarget operator()(const DrawTarget::Default&) const { return {Default{}}; }
    ReadTarget operator()(const DrawTarget::Texture& t) const { return {Texture{t.fbo_id}}; }
    ReadTarget operator()(const DrawTarget::External& t) const { return {External{t.fbo}}; }
    ReadTarget operator()(const DrawTarget::NativeSurface&) const {
      fatal("bug: native surfaces cannot be read targets");
    }
  };
  return std::visit(Visitor{}, target.value);
}

// --- creation and deletion ---

std::optional<std::string> Device::texture_request_problem(api::TextureTarget target,
                                                           ImageFormat format, int32_t width,
                                                           int32_t height, TextureFilter filter,
                                                           int32_t layer_count) const {
  using api::TextureTarget;
  // The checks run in order and the first to fail gives the reason. They see the size as
  // requested, before create_texture trims it, so a texture that is merely too wide or too high is
  // not refused here.
  if (target == TextureTarget::External) {
    // GL gives external textures storage only from an image of the host (an EGL image).
    return "external textures take their storage from the host";
  }
  if (target == TextureTarget::Rect && context_kind() == gl::ContextKind::Gles) {
    return "GL ES has no rectangle textures";
  }
  if (width <= 0 || height <= 0) return "it has no texels";
  if (layer_count < 1) return "it has no layers";
  // Width and height above the limit are trimmed by create_texture, but too many layers refuse the
  // texture.
  if (target == TextureTarget::Array && layer_count > max_texture_layers_) {
    return fmt::format("the driver allows at most {} layers", max_texture_layers_);
  }
  const bool es = context_kind() == gl::ContextKind::Gles;
  // Desktop GL has these formats in its core; GL ES offers them through the extension.
  if (es && (format == ImageFormat::R16 || format == ImageFormat::RG16) &&
      !supports_extension("GL_EXT_texture_norm16")) {
    return "this GL ES driver has no 16-bit normalised formats";
  }
  // Trilinear needs mipmaps and a linear filter, so targets, formats and drivers that lack either
  // are refused.
  if (filter == TextureFilter::Trilinear) {
    if (target == TextureTarget::Rect) return "rectangle textures have no mipmaps";
    if (format == ImageFormat::RGBAI32) return "integer textures cannot be mipmapped";
    if (es && format == ImageFormat::RGBAF32 &&
        !supports_extension("GL_OES_texture_float_linear")) {
      return "this GL ES driver cannot filter float textures";
    }
  }
  return std::nullopt;
}

Result<gl::Texture, TextureError> Device::create_texture(
    api::TextureTarget target, ImageFormat format, int32_t width, int32_t height,
    TextureFilter filter, std::optional<RenderTargetInfo> render_target, int32_t layer_count) {
  // A wrong layer count for a target that is not an array is a caller's mistake and fatal, while
  // the problems checked next come back as an error the caller can handle.
  if (!(target == api::TextureTarget::Array || layer_count == 1)) {
    fatal("assertion failed: is_array || texture.layer_count == 1");
  }
  if (std::optional<std::string> problem =
          texture_request_problem(target, format, width, height, filter, layer_count)) {
    TextureError error{
        fmt::format("Refusing to create a texture ({}, {}, {}x{}, layers {}, filter {}): {}",
                    dbg(target), dbg(format), width, height, layer_count, dbg(filter), *problem)};
    VX_ERROR(kDeviceLogTarget, "{}", error.message);
    return Result<gl::Texture, TextureError>::err(std::move(error));
  }

  if (width > max_texture_size_ || height > max_texture_size_) {
    VX_ERROR(kDeviceLogTarget,
             "Attempting to allocate a texture of size {}x{} above the limit, trimming", width,
             height);
    // With a limit of 16384, a request 20000 wide yields a texture 16384 wide. texture.size holds
    // the trimmed size, so callers must read it there instead of trusting what they passed.
    width = std::min(width, max_texture_size_);
    height = std::min(height, max_texture_size_);
  }

  gl::GlFunctionTable& gl = *gl_;
  gl::Texture texture;
  texture.id = first_id(gl.gen_textures(1), "texture");
  textures_created_ += 1;
  texture.target = gl_texture_target(target);
  texture.size = {width, height};
  texture.layer_count = layer_count;
  texture.filter = filter;
  texture.format = format;
  texture.last_frame_used = frame_id_;

  // The parameter and storage calls below act on the texture bound to the active unit, so this has
  // to come first. bind_texture_impl leaves unit 0 active.
  bind_texture(0, texture, Swizzle::Rgba);

  gl.tex_parameter_i(texture.target, gl::TEXTURE_MAG_FILTER, gl_filter(filter));
  gl.tex_parameter_i(texture.target, gl::TEXTURE_MIN_FILTER, gl_min_filter(filter));
  // GL's default for ordinary textures is to repeat, which would mix texels of the opposite edge
  // into a linear filter at the border.
  gl.tex_parameter_i(texture.target, gl::TEXTURE_WRAP_S, gl::CLAMP_TO_EDGE);
  gl.tex_parameter_i(texture.target, gl::TEXTURE_WRAP_T, gl::CLAMP_TO_EDGE);

  const bool is_array = texture.target == gl::TEXTURE_2D_ARRAY;

  gl::GLsizei levels = 1;
  if (filter == TextureFilter::Trilinear) {
    uint32_t largest = static_cast<uint32_t>(std::max({width, height, 1}));
    // A full chain goes down to a single texel: 1024 gives 11 levels, 1000 gives 10.
    levels = static_cast<gl::GLsizei>(std::bit_width(largest));  // floor(log2) + 1
  }

  GlFormatInfo info = gl_format_info(format, bgra_formats_.internal, bgra_formats_.external);
  bool use_storage =
      !(texture_storage_usage_ == TexStorageUsage::Never ||
        (texture_storage_usage_ == TexStorageUsage::NonBGRA8 && format == ImageFormat::BGRA8));
  // Storage calls allocate the whole chain at once and fix its size and format. The image calls
  // specify level 0 alone, and the null pointer leaves its texels undefined until they are
  // written.
  if (use_storage) {
    if (is_array) {
      gl.tex_storage_3d(texture.target, levels, info.internal, width, height, layer_count);
    } else {
      gl.tex_storage_2d(texture.target, levels, info.internal, width, height);
    }
  } else if (is_array) {
    gl.tex_image_3d(texture.target, 0, static_cast<gl::GLint>(info.internal), width, height,
                    layer_count, 0, info.external, info.pixel_type, nullptr);
  } else {
    gl.tex_image_2d(texture.target, 0, static_cast<gl::GLint>(info.internal), width, height, 0,
                    info.external, info.pixel_type, nullptr);
  }

  if (render_target) {
    // With depth requested both lists are filled, so a draw can choose either kind of framebuffer
    // for a layer.
    init_fbos(texture, false);
    if (render_target->has_depth) init_fbos(texture, true);
  }

  // Without blits into array layers, blit_render_target goes through this renderbuffer and copies
  // from there to the layer. It has the size of one layer and serves all layers of the texture. A
  // single-layer texture needs none, because layer 0 is blitted to directly.
  if (texture.layer_count >= 2 && !caps_.supports_blit_to_texture_array) {
    if (info.renderbuffer == 0) fatal("Unable to render to BGRA format!");
    gl::BlitWorkaroundBuffer workaround;
    workaround.renderbuffer = first_id(gl.gen_renderbuffers(1), "renderbuffer");
    workaround.fbo = FBOId{first_id(gl.gen_framebuffers(1), "framebuffer")};
    gl.bind_renderbuffer(gl::RENDERBUFFER, workaround.renderbuffer);
    gl.renderbuffer_storage(gl::RENDERBUFFER, info.renderbuffer, width, height);
    bind_draw_framebuffer(workaround.fbo);
    gl.framebuffer_renderbuffer(gl::DRAW_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::RENDERBUFFER,
                                workaround.renderbuffer);
    texture.blit_workaround_buffer = workaround;
  }

  // delete_texture subtracts size_in_bytes() again, so size, format and layer_count must not
  // change while the texture lives, or the total goes wrong.
  claim_gpu_bytes(texture.size_in_bytes());
  return Result<gl::Texture, TextureError>::ok(std::move(texture));
}

void Device::init_fbos(gl::Texture& texture, bool with_depth) {
  gl::GlFunctionTable& gl = *gl_;
  gl::GLuint depth_rb = 0;
  if (with_depth) {
    // A size not seen before gets a fresh record whose renderbuffer id is 0, and storage is made
    // for it once. Later textures of that size attach the same renderbuffer, so they also share
    // its depth contents.
    SharedDepthTarget& shared = depth_targets_[texture.size];
    if (shared.renderbuffer == 0) {
      shared.renderbuffer = first_id(gl.gen_renderbuffers(1), "renderbuffer");
      gl.bind_renderbuffer(gl::RENDERBUFFER, shared.renderbuffer);
      gl.renderbuffer_storage(gl::RENDERBUFFER, gl::DEPTH_COMPONENT24, texture.size.width,
                              texture.size.height);
    }
    // Bytes are claimed on the step from 0 to 1 user and released on the step back to 0, so three
    // textures of one size count their depth buffer once.
    if (shared.ref_count == 0) claim_gpu_bytes(depth_bytes(texture.size));
    shared.ref_count += 1;
    depth_rb = shared.renderbuffer;
  }

  std::vector<FBOId>& fbos = with_depth ? texture.fbos_with_depth : texture.fbos;
  // Running twice for the same list would append a second set of framebuffers and break the match
  // between index and layer.
  if (!fbos.empty()) fatal("assertion failed: fbos.is_empty()");
  for (gl::GLuint id : gl.gen_framebuffers(texture.layer_count)) fbos.push_back(FBOId{id});
  if (fbos.size() != static_cast<size_t>(std::max(texture.layer_count, 0))) {
    fatalf("GL generated {} of {} framebuffer ids", fbos.size(), texture.layer_count);
  }

  // Attachments go to the bound framebuffer, so the caller's binding is saved here and restored
  // after the loop.
  FBOId original = bound_draw_fbo_;
  for (size_t i = 0; i < fbos.size(); ++i) {
    bind_draw_framebuffer(fbos[i]);
    if (texture.target == gl::TEXTURE_2D_ARRAY) {
      // Framebuffer i shows layer i, the index by which the from_texture functions look it up.
      gl.framebuffer_texture_layer(gl::DRAW_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, texture.id, 0,
                                   static_cast<gl::GLint>(i));
    } else {
      VX_ASSERT_EQ(i, size_t{0});
      gl.framebuffer_texture_2d(gl::DRAW_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, texture.target,
                                texture.id, 0);
    }
    if (with_depth) {
      gl.framebuffer_renderbuffer(gl::DRAW_FRAMEBUFFER, gl::DEPTH_ATTACHMENT, gl::RENDERBUFFER,
                                  depth_rb);
    }
  }
  bind_draw_framebuffer(original);
}

void Device::delete_texture(gl::Texture texture) {
  release_gpu_bytes(texture.size_in_bytes());

  gl::GlFunctionTable& gl = *gl_;
  // Must be read before the loop empties the list, which is the sign that this texture holds a
  // reference to the shared depth target.
  bool had_depth = !texture.fbos_with_depth.empty();
  for (std::vector<FBOId>* list : {&texture.fbos, &texture.fbos_with_depth}) {
    if (list->empty()) continue;
    std::vector<gl::GLuint> ids;
    ids.reserve(list->size());
    for (FBOId fbo : *list) {
      ids.push_back(fbo.value);
      // GL unbinds a deleted framebuffer; the cache must agree, or a new framebuffer that
      // reuses the id would look bound already.
      if (bound_draw_fbo_ == fbo) bound_draw_fbo_ = FBOId{0};
      if (bound_read_fbo_ == fbo) bound_read_fbo_ = FBOId{0};
    }
    gl.delete_framebuffers(ids);
    list->clear();
  }

  if (had_depth) {
    auto it = depth_targets_.find(texture.size);
    if (it == depth_targets_.end()) fatal("Releasing unknown depth target");
    it->second.ref_count -= 1;
    if (it->second.ref_count == 0) {
      // Copied out because erase destroys the record that holds the id, and GL still needs it for
      // the deletion.
      gl::GLuint renderbuffer = it->second.renderbuffer;
      depth_targets_.erase(it);
      gl.delete_renderbuffers(std::span<const gl::GLuint>(&renderbuffer, 1));
      release_gpu_bytes(depth_bytes(texture.size));
    }
  }

  if (texture.blit_workaround_buffer) {
    gl::BlitWorkaroundBuffer workaround = *texture.blit_workaround_buffer;
    if (bound_draw_fbo_ == workaround.fbo) bound_draw_fbo_ = FBOId{0};
    if (bound_read_fbo_ == workaround.fbo) bound_read_fbo_ = FBOId{0};
    gl.delete_framebuffers(std::span<const gl::GLuint>(&workaround.fbo.value, 1));
    gl.delete_renderbuffers(std::span<const gl::GLuint>(&workaround.renderbuffer, 1));
    texture.blit_workaround_buffer.reset();
  }

  gl.delete_textures(std::span<const gl::GLuint>(&texture.id, 1));
  textures_deleted_ += 1;
  // GL may give the freed id to a new texture. A stale entry would make bind_texture_impl take
  // that texture for bound already and skip the bind.
  for (gl::GLuint& bound : bound_textures_) {
    if (bound == texture.id) bound = 0;
  }
  texture.id = 0;
}

uint32_t Device::depth_target_ref_count(geom::DeviceIntSize size) const {
  auto it = depth_targets_.find(size);
  return it == depth_targets_.end() ? 0 : it->second.ref_count;
}

// --- binding ---

void Device::bind_texture_impl(size_t unit, gl::GLuint id, gl::GLenum target,
                               std::optional<Swizzle> swizzle) {
  if (unit >= kTextureUnits) {
    fatalf("index out of bounds: the len is {} but the index is {}", kTextureUnits, unit);
  }
  // A repeated bind is skipped, but not when a swizzle is to be set: that call acts on the active
  // unit, which has to be selected first.
  if (!swizzle && bound_textures_[unit] == id) return;

  gl::GlFunctionTable& gl = *gl_;
  gl.active_texture(gl::TEXTURE0 + static_cast<gl::GLenum>(unit));
  gl.bind_texture(target, id);
  if (swizzle && caps_.supports_texture_swizzle) {
    bool bgra = *swizzle == Swizzle::Bgra;
    gl.tex_parameter_i(target, gl::TEXTURE_SWIZZLE_R, bgra ? gl::BLUE : gl::RED);
    gl.tex_parameter_i(target, gl::TEXTURE_SWIZZLE_G, gl::GREEN);
    gl.tex_parameter_i(target, gl::TEXTURE_SWIZZLE_B, bgra ? gl::RED : gl::BLUE);
    gl.tex_parameter_i(target, gl::TEXTURE_SWIZZLE_A, gl::ALPHA);
  }
  // Unit 0 is left active so that parameter calls after a bind to unit 0 reach the right texture,
  // as create_texture relies on.
  gl.active_texture(gl::TEXTURE0);
  bound_textures_[unit] = id;
}

void Device::bind_texture(size_t unit, gl::Texture& texture, Swizzle swizzle) {
  std::optional<Swizzle> changed;
  // GL keeps the swizzle with the texture object, not with the unit, so the last value set is
  // remembered in the texture and sent again when it changes.
  if (texture.active_swizzle != swizzle) {
    texture.active_swizzle = swizzle;
    changed = swizzle;
  }
  bind_texture_impl(unit, texture.id, texture.target, changed);
}

void Device::bind_draw_target(const DrawTarget& target) {
  struct Choice {
    FBOId fbo;
    bool depth;
    geom::DeviceIntRect viewport;
  };
  struct Visitor {
    // Handed in because a local struct has no access to the device's members.
    FBOId default_fbo;
    Choice operator()(const DrawTarget::Default& t) const { return {default_fbo, true, t.rect}; }
    Choice operator()(const DrawTarget::Texture& t) const {
      return {t.fbo_id, t.with_depth, {{0, 0}, t.dimensions}};
    }
    Choice operator()(const DrawTarget::External& t) const {
      return {t.fbo, false, {{0, 0}, t.size}};
    }
    Choice operator()(const DrawTarget::NativeSurface& t) const {
      // The viewport starts at the surface's offset, by which build_scissor_rect also shifts a
      // scissor rectangle for this kind of target.
      return {t.fbo_id, true, {t.offset, t.dimensions}};
    }
  };
  Choice choice = std::visit(Visitor{default_draw_fbo_}, target.value);
  // True for default and native-surface targets, false for external ones; for a texture it follows
  // the framebuffer chosen.
  depth_available_ = choice.depth;
  bind_draw_framebuffer(choice.fbo);
  gl_->viewport(choice.viewport.origin.x, choice.viewport.origin.y, choice.viewport.size.width,
                choice.viewport.size.height);
}

void Device::bind_read_target(const ReadTarget& target) {
  struct Visitor {
    FBOId default_fbo;
    FBOId operator()(const ReadTarget::Default&) const { return default_fbo; }
    FBOId operator()(const ReadTarget::Texture& t) const { return t.fbo_id; }
    FBOId operator()(const ReadTarget::External& t) const { return t.fbo; }
  };
  bind_read_framebuffer(std::visit(Visitor{default_read_fbo_}, target.value));
}

// --- clears, external framebuffers and blits ---

void Device::clear_target(std::optional<std::array<float, 4>> color, std::optional<float> depth,
                          std::optional<geom::DeviceIntRect> rect) {
  gl::GlFunctionTable& gl = *gl_;
  gl::GLbitfield bits = 0;
  if (color) {
    gl.clear_color((*color)[0], (*color)[1], (*color)[2], (*color)[3]);
    bits |= gl::COLOR_BUFFER_BIT;
  }
  if (depth) {
    // GL honours the depth mask here, so depth writes must be on for this clear to have an effect.
    gl.clear_depth(*depth);
    bits |= gl::DEPTH_BUFFER_BIT;
  }
  if (bits == 0) return;
  // A GL clear ignores the viewport, so the scissor test confines it to the rectangle. The test is
  // off afterwards, even if the caller had it on. Without a rectangle, a scissor test left on by
  // the caller still limits the clear.
  if (rect) {
    gl.enable(gl::SCISSOR_TEST);
    gl.scissor(rect->origin.x, rect->origin.y, rect->size.width, rect->size.height);
    gl.clear(bits);
    gl.disable(gl::SCISSOR_TEST);
  } else {
    gl.clear(bits);
  }
}

FBOId Device::create_fbo_for_external_texture(gl::GLuint texture_id) {
  gl::GlFunctionTable& gl = *gl_;
  FBOId fbo{first_id(gl.gen_framebuffers(1), "framebuffer")};
  // Binds directly through GL, leaving bound_draw_fbo_ on the caller's framebuffer so that the
  // last bind can restore it. The new framebuffer is recorded nowhere here, so the caller has to
  // delete it.
  gl.bind_framebuffer(gl::DRAW_FRAMEBUFFER, fbo.value);
  gl.framebuffer_texture_2d(gl::DRAW_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_2D, texture_id,
                            0);
  gl.bind_framebuffer(gl::DRAW_FRAMEBUFFER, bound_draw_fbo_.value);
  return fbo;
}

void Device::blit_render_target(const ReadTarget& src, geom::DeviceIntRect src_rect,
                                const DrawTarget& dst, geom::DeviceIntRect dst_rect,
                                TextureFilter filter) {
  gl::GlFunctionTable& gl = *gl_;
  gl::GLenum gl_blit_filter = filter == TextureFilter::Nearest ? gl::NEAREST : gl::LINEAR;
  // Works on whichever framebuffers are bound when it runs, so both binds must come before the
  // call.
  auto blit = [&] {
    gl.blit_framebuffer(src_rect.min_x(), src_rect.min_y(), src_rect.max_x(), src_rect.max_y(),
                        dst_rect.min_x(), dst_rect.min_y(), dst_rect.max_x(), dst_rect.max_y(),
                        gl::COLOR_BUFFER_BIT, gl_blit_filter);
  };

  bind_read_target(src);

  const auto* layer = std::get_if<DrawTarget::Texture>(&dst.value);
  if (layer && layer->layer != 0 && !caps_.supports_blit_to_texture_array) {
    if (!layer->blit_workaround_buffer) fatal("Blit workaround buffer has not been initialized.");
    FBOId workaround = layer->blit_workaround_buffer->fbo;
    bind_draw_framebuffer(workaround);
    blit();

    // The blit wrote to dst_rect within the workaround buffer, so the copy uses the same
    // coordinates on both sides. GL rejects a copy that reaches outside the texture, hence the
    // clipping: x 900 with width 200 in a layer 1024 wide copies 124 columns.
    geom::DeviceIntRect copy = intersect_or_zero(dst_rect, {{0, 0}, layer->dimensions});
    // The copy reads from the read framebuffer and writes to the texture bound on the active unit,
    // so the workaround buffer changes from draw to read side. It stays bound on both sides
    // afterwards.
    bind_read_framebuffer(workaround);
    bind_texture_impl(0, layer->id, layer->target, std::nullopt);
    gl.copy_tex_sub_image_3d(layer->target, 0, copy.origin.x, copy.origin.y,
                             static_cast<gl::GLint>(layer->layer), copy.origin.x, copy.origin.y,
                             copy.size.width, copy.size.height);
    return;
  }

  bind_draw_target(dst);
  blit();
}

void Device::blit_renderable_texture(gl::Texture& dst, gl::Texture& src) {
  if (caps_.supports_copy_image) {
    if (src.id == dst.id) {
      fatalf(
          "assertion failed: `(left != right)`\n  left: `{}`,\n right: `{}`: glCopyImageSubData's "
          "behaviour is undefined if src and dst images are identical and the rectangles "
          "overlap.",
          src.id, dst.id);
    }
    // Needs no framebuffers and leaves the bindings alone. It copies level 0 at the full size of
    // src with src.layer_count layers, so dst must be at least that large and have a compatible
    // format.
    gl_->copy_image_sub_data(src.id, src.target, 0, 0, 0, 0, dst.id, dst.target, 0, 0, 0, 0,
                             src.size.width, src.size.height, src.layer_count);
    return;
  }

  VX_ASSERT(src.is_render_target());
  VX_ASSERT(dst.is_render_target());
  // Copies the layers both textures have: with 4 and 6 layers, those from 0 to 3.
  int32_t layers = std::min(src.layer_count, dst.layer_count);
  geom::DeviceIntRect rect{{0, 0}, src.size};
  for (int32_t i = 0; i < layers; ++i) {
    uint32_t layer = static_cast<uint32_t>(i);
    // A copy at the same size needs no filtering, and integer formats refuse a linear one.
    blit_render_target(ReadTarget::from_texture(src, layer), rect,
                       DrawTarget::from_texture(dst, layer, false), rect, TextureFilter::Nearest);
  }
  // The blits leave framebuffers of the last copied layer bound, and later draws or reads would
  // otherwise go there.
  reset_draw_target();
  reset_read_target();
}

}  // namespace vexil
