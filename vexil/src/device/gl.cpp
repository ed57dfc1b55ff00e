/*
 * Creates the GL device from what the driver reports and keeps a record of current bindings, so
 * that repeated binds cost no driver call. `Device::create` reads limits and extensions, may wrap
 * the function table in an error checker, then picks texture formats and capabilities.
 * `begin_frame` brings GL and the record to a known state, the bind functions compare against the
 * record, and `end_frame` returns to the default targets. Code that changes framebuffer or vertex
 * array bindings directly must call `forget_bindings`, or a later bind may be skipped.
 */
#include "vexil/src/device/gl.h"

#include <algorithm>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/device/gl_checks.h"
#include "vexil/src/device/program_cache.h"

namespace vexil {

namespace {

// Compares whole names, so a longer extension name that merely begins with `name` does not count.
bool has_extension(const std::vector<std::string>& extensions, std::string_view name) {
  return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

// In the GL pair the storage format comes first and the format of the uploaded data second.
struct FormatChoice {
  TextureFormatPair<api::ImageFormat> color;
  TextureFormatPair<gl::GLenum> bgra;
  Swizzle swizzle;
  TexStorageUsage storage;
};

// Tries the choices in order of preference and returns the first whose conditions hold. The
// swizzle and the storage rule belong to the formats returned with them and must not be mixed
// between branches.
FormatChoice choose_formats(gl::ContextKind kind, const std::vector<std::string>& extensions,
                            bool allow_storage, bool allow_swizzling, bool emulator) {
  using api::ImageFormat;
  if (kind == gl::ContextKind::Gl) {
    // Immutable storage needs a sized format, and desktop GL has none for BGRA. The bytes are
    // therefore stored as if they were RGBA and the swizzle swaps red and blue when sampling,
    // which is why swizzling must be allowed as well.
    if (allow_storage && allow_swizzling && has_extension(extensions, "GL_ARB_texture_storage")) {
      return {{ImageFormat::RGBA8, ImageFormat::RGBA8},
              {gl::RGBA8, gl::RGBA},
              Swizzle::Bgra,
              TexStorageUsage::Always};
    }
    // Desktop GL accepts BGRA data for RGBA storage and reorders it during the upload, so no
    // swizzle is needed.
    return {{ImageFormat::RGBA8, ImageFormat::BGRA8},
            {gl::RGBA, gl::BGRA},
            Swizzle::Rgba,
            TexStorageUsage::Never};
  }
  bool bgra = has_extension(extensions, "GL_EXT_texture_format_BGRA8888");
  if (bgra && allow_storage && has_extension(extensions, "GL_EXT_texture_storage")) {
    return {{ImageFormat::BGRA8, ImageFormat::BGRA8},
            {gl::BGRA8_EXT, gl::BGRA_EXT},
            Swizzle::Rgba,
            TexStorageUsage::Always};
  }
  // Here GL_BGRA_EXT is an unsized storage format, which immutable storage does not accept, so
  // BGRA8 textures are the exception to its use. The emulator goes on to the choices below.
  if (bgra && !emulator) {
    return {{ImageFormat::RGBA8, ImageFormat::RGBA8},
            {gl::BGRA_EXT, gl::BGRA_EXT},
            Swizzle::Rgba,
            TexStorageUsage::NonBGRA8};
  }
  // Swizzling is core in GL ES 3, so the option alone decides, without an extension check.
  if (allow_swizzling) {
    return {{ImageFormat::RGBA8, ImageFormat::RGBA8},
            {gl::RGBA8, gl::RGBA},
            Swizzle::Bgra,
            TexStorageUsage::Always};
  }
  // GL ES takes GL_BGRA data only into GL_BGRA_EXT storage, and only with
  // GL_EXT_texture_format_BGRA8888: BGRA8 uploads into this GL_RGBA8 storage are rejected.
  VX_WARN(kDeviceLogTarget,
          "GL ES context with texture swizzling disallowed and no usable BGRA storage: BGRA8 "
          "uploads will fail");
  return {{ImageFormat::RGBA8, ImageFormat::RGBA8},
          {gl::RGBA8, gl::BGRA},
          Swizzle::Rgba,
          TexStorageUsage::Always};
}

std::string_view debug_type_word(gl::GLenum type) {
  switch (type) {
    case gl::DEBUG_TYPE_ERROR: return "error";
    case gl::DEBUG_TYPE_DEPRECATED_BEHAVIOR: return "deprecated";
    case gl::DEBUG_TYPE_UNDEFINED_BEHAVIOR: return "undefined";
    case gl::DEBUG_TYPE_PORTABILITY: return "portability";
    case gl::DEBUG_TYPE_PERFORMANCE: return "perf";
    case gl::DEBUG_TYPE_OTHER: return "other";
    case gl::DEBUG_TYPE_MARKER: return "marker";
    case gl::DEBUG_TYPE_PUSH_GROUP: return "group push";
    case gl::DEBUG_TYPE_POP_GROUP: return "group pop";
    default: return "?";
  }
}

// An unknown severity gets the lowest level, so the message is still passed to the log.
log::Level debug_severity_level(gl::GLenum severity) {
  switch (severity) {
    case gl::DEBUG_SEVERITY_HIGH: return log::Level::Error;
    case gl::DEBUG_SEVERITY_MEDIUM: return log::Level::Warn;
    case gl::DEBUG_SEVERITY_LOW: return log::Level::Info;
    case gl::DEBUG_SEVERITY_NOTIFICATION: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

}  // namespace

void debug_fmt(DebugOut& out, TexStorageUsage usage) {
  switch (usage) {
    case TexStorageUsage::Never: out.write("Never"); return;
    case TexStorageUsage::NonBGRA8: out.write("NonBGRA8"); return;
    case TexStorageUsage::Always: out.write("Always"); return;
  }
  // Reached just for a value outside the enumerators, which prints as a number, such as
  // TexStorageUsage(7).
  out.write(fmt::format("TexStorageUsage({})", static_cast<unsigned>(usage)));
}

gl::GLenum gl_usage(BufferUsageHint hint) {
  switch (hint) {
    case BufferUsageHint::Static: return gl::STATIC_DRAW;
    case BufferUsageHint::Dynamic: return gl::DYNAMIC_DRAW;
    case BufferUsageHint::Stream: return gl::STREAM_DRAW;
  }
  // A value outside the enumerators is treated as Stream.
  return gl::STREAM_DRAW;
}

void debug_fmt(DebugOut& out, BufferUsageHint hint) {
  switch (hint) {
    case BufferUsageHint::Static: out.write("Static"); return;
    case BufferUsageHint::Dynamic: out.write("Dynamic"); return;
    case BufferUsageHint::Stream: out.write("Stream"); return;
  }
  out.write(fmt::format("BufferUsageHint({})", static_cast<unsigned>(hint)));
}

void UploadMethod::debug_fmt(DebugOut& out) const {
  if (kind == Kind::Immediate) {
    out.write("Immediate");
    return;
  }
  DebugTuple(out, "PixelBuffer").field(hint).finish();
}

void debug_fmt(DebugOut& out, GpuDebugMethod method) {
  switch (method) {
    case GpuDebugMethod::None: out.write("None"); return;
    case GpuDebugMethod::MarkerEXT: out.write("MarkerEXT"); return;
    case GpuDebugMethod::KHR: out.write("KHR"); return;
  }
  out.write(fmt::format("GpuDebugMethod({})", static_cast<unsigned>(method)));
}

// Needs a current context, as it queries the driver straight away. Extensions are read first
// because nearly every later decision depends on them.
Device Device::create(gl::SharedGl gl, DeviceOptions options) {
  if (!gl) fatal("Device::create needs a GL function table");
  Device device;

  device.max_texture_size_ = gl::get_integer(*gl, gl::MAX_TEXTURE_SIZE);
  device.max_texture_layers_ = gl::get_integer(*gl, gl::MAX_ARRAY_TEXTURE_LAYERS);
  device.renderer_name_ = gl->get_string(gl::RENDERER);
  device.extensions_ = gl::get_extensions(*gl);
  const auto& extensions = device.extensions_;
  auto has = [&](std::string_view name) { return has_extension(extensions, name); };

  DeviceCapabilities& caps = device.caps_;
  caps.supports_khr_debug = has("GL_KHR_debug");

  if (options.panic_on_gl_error) {
    // The checker is told whether GL_KHR_debug exists, so that has to be known before wrapping.
    // `gl` is moved from here or just below, and later calls go through `device.gl_`.
    gl = std::make_shared<ErrorCheckingGlTable>(std::move(gl), caps.supports_khr_debug);
  }
  device.gl_ = std::move(gl);

  if (has("GL_ANGLE_provoking_vertex")) {
    // Flat-shaded values now come from a primitive's first vertex instead of GL's default, the
    // last.
    device.gl_->provoking_vertex_angle(gl::FIRST_VERTEX_CONVENTION);
  }

  const std::string& name = device.renderer_name_;
  bool is_es = device.gl_->kind() == gl::ContextKind::Gles;
  bool emulator = name.starts_with("Android Emulator");

  FormatChoice formats =
      choose_formats(device.gl_->kind(), extensions, options.allow_texture_storage,
                     options.allow_texture_swizzling, emulator);
  device.color_formats_ = formats.color;
  device.bgra_formats_ = formats.bgra;
  device.bgra_swizzle_ = formats.swizzle;
  device.texture_storage_usage_ = formats.storage;
  VX_INFO(kDeviceLogTarget, "GL texture cache {}, bgra {} swizzle {}, texture storage {}",
          dbg(formats.color), dbg(formats.bgra), dbg(formats.swizzle), dbg(formats.storage));

  caps.supports_copy_image = has("GL_EXT_copy_image") || has("GL_ARB_copy_image");
  // Prefixes of the renderer name switch features off for particular drivers, whatever extensions
  // they list.
  bool adreno = name.starts_with("Adreno");
  caps.supports_blit_to_texture_array = !adreno;
  caps.supports_pixel_local_storage = options.allow_pixel_local_storage &&
                                      has("GL_EXT_shader_pixel_local_storage") &&
                                      has("GL_ARM_shader_framebuffer_fetch");
  caps.supports_advanced_blend_equation = has("GL_KHR_blend_equation_advanced") && !adreno;
  // Agrees with `choose_formats`: wherever that returns the Bgra swizzle, this condition holds
  // too.
  caps.supports_texture_swizzle =
      options.allow_texture_swizzling && (is_es || has("GL_ARB_texture_storage"));
  bool amd = name.starts_with("AMD");
  caps.supports_nonzero_pbo_offsets = !amd;
  device.optimal_pbo_stride_ = (adreno || amd) ? 256 : 4;
  caps.requires_null_terminated_shader_source = emulator;
  caps.supports_sample_queries = !is_es;

  device.upload_method_ = options.upload_method;
  device.shader_override_directory_ = std::move(options.shader_override_directory);
  device.program_cache_ = std::move(options.program_cache);
  if (device.program_cache_) {
    // A binary of a format the driver does not list must not reach glProgramBinary.
    const gl::GLint count = gl::get_integer(*device.gl_, gl::NUM_PROGRAM_BINARY_FORMATS);
    // A driver may report no binary formats; the list then stays empty. The check also keeps a
    // negative count from turning into a huge size.
    if (count > 0) {
      std::vector<gl::GLint> formats(static_cast<size_t>(count));
      device.gl_->get_integer_v(gl::PROGRAM_BINARY_FORMATS, formats);
      for (gl::GLint format : formats) {
        device.program_binary_formats_.push_back(static_cast<gl::GLenum>(format));
      }
    }
  }
  device.dump_shader_source_ = std::move(options.dump_shader_source);
  device.surface_origin_is_top_left_ = options.surface_origin_is_top_left;
  return device;
}

bool Device::supports_extension(std::string_view name) const {
  return has_extension(extensions_, name);
}

uint64_t Device::begin_frame() {
  inside_frame_ = true;

  ProfilerHooks* hooks = PROFILER_HOOKS.load(std::memory_order_acquire);
  bool profiled = hooks && hooks->thread_is_being_profiled();
  // A set `base_gl_` means the timing wrapper is installed. Testing it keeps a run of profiled
  // frames from nesting wrappers, and the first frame without profiling restores the plain table.
  if (profiled && !base_gl_) {
    base_gl_ = gl_;
    gl_ = std::make_shared<CallTimingGlTable>(base_gl_);
  } else if (!profiled && base_gl_) {
    gl_ = std::move(base_gl_);
    base_gl_.reset();
  }

  // Taken after the swap above, so that this frame's calls go through the table just chosen.
  gl::GlFunctionTable& gl = *gl_;
  // Whatever framebuffers are bound on entry become the default targets for this frame, so the
  // caller must bind its own before calling.
  default_read_fbo_ =
      FBOId{static_cast<uint32_t>(gl::get_integer(gl, gl::READ_FRAMEBUFFER_BINDING))};
  default_draw_fbo_ =
      FBOId{static_cast<uint32_t>(gl::get_integer(gl, gl::DRAW_FRAMEBUFFER_BINDING))};

  // The loop leaves the last unit active, which is why unit 0 is selected again at the end.
  for (size_t i = 0; i < kTextureUnits; ++i) {
    bound_textures_[i] = 0;
    gl.active_texture(gl::TEXTURE0 + static_cast<gl::GLenum>(i));
    gl.bind_texture(gl::TEXTURE_2D, 0);
  }

  bound_program_ = 0;
  // GL ignores uniform writes to location -1, so this value stands for no mode uniform.
  program_mode_id_ = -1;
  gl.use_program(0);
  bound_vao_ = 0;
  vao_unknown_ = false;
  gl.bind_vertex_array(0);

  bound_read_fbo_ = default_read_fbo_;
  bound_draw_fbo_ = default_draw_fbo_;
  read_fbo_unknown_ = false;
  draw_fbo_unknown_ = false;

  // Rows are read tightly packed. With GL's default alignment of 4, a one-byte image 3 pixels wide
  // would be read at 4 bytes per row. With no unpack buffer bound, upload pointers mean client
  // memory rather than buffer offsets.
  gl.pixel_store_i(gl::UNPACK_ALIGNMENT, 1);
  gl.bind_buffer(gl::PIXEL_UNPACK_BUFFER, 0);
  gl.active_texture(gl::TEXTURE0);
  return frame_id_;
}

// Unbinds textures and the program in GL but leaves their records as they are; `begin_frame`
// resets those, so it must run before the next bind.
void Device::end_frame() {
  reset_draw_target();
  reset_read_target();

  inside_frame_ = false;
  gl::GlFunctionTable& gl = *gl_;
  gl.bind_texture(gl::TEXTURE_2D, 0);
  gl.use_program(0);
  for (size_t i = 0; i < kTextureUnits; ++i) {
    gl.active_texture(gl::TEXTURE0 + static_cast<gl::GLenum>(i));
    gl.bind_texture(gl::TEXTURE_2D, 0);
  }
  gl.active_texture(gl::TEXTURE0);

  frame_id_ += 1;
  // The equality test makes this happen once, at the end of the frame that takes the counter from
  // 9 to 10.
  if (frame_id_ == 10 && program_cache_) program_cache_->startup_complete();
}

void Device::log_driver_messages(gl::GlFunctionTable& gl) {
  for (const gl::DebugMessage& message : gl.get_debug_messages()) {
    log::logf(debug_severity_level(message.severity), kDeviceLogTarget, "({}) {}",
              debug_type_word(message.type), message.message);
  }
}

// The mode location is recorded together with the program. A repeated bind returns early and keeps
// the old location, so a program must come with the same one each time.
void Device::bind_program_id(gl::GLuint program, gl::GLint mode_location) {
  if (bound_program_ == program) return;
  gl_->use_program(program);
  bound_program_ = program;
  program_mode_id_ = mode_location;
}

void Device::bind_vertex_array_id(gl::GLuint vao) {
  // The flag is needed because 0 is a valid id: after `forget_bindings` the record says 0, and a
  // request for 0 would otherwise be skipped while another array is bound.
  if (bound_vao_ == vao && !vao_unknown_) return;
  gl_->bind_vertex_array(vao);
  bound_vao_ = vao;
  vao_unknown_ = false;
}

void Device::bind_read_framebuffer(FBOId fbo) {
  if (bound_read_fbo_ == fbo && !read_fbo_unknown_) return;
  gl_->bind_framebuffer(gl::READ_FRAMEBUFFER, fbo.value);
  bound_read_fbo_ = fbo;
  read_fbo_unknown_ = false;
}

// Read and draw framebuffers are separate GL bindings and are recorded apart. This leaves
// `depth_available_` alone, so whoever changes the target must set it.
void Device::bind_draw_framebuffer(FBOId fbo) {
  if (bound_draw_fbo_ == fbo && !draw_fbo_unknown_) return;
  gl_->bind_framebuffer(gl::DRAW_FRAMEBUFFER, fbo.value);
  bound_draw_fbo_ = fbo;
  draw_fbo_unknown_ = false;
}

void Device::reset_draw_target() {
  bind_draw_framebuffer(default_draw_fbo_);
  // The default target is taken to have a depth buffer.
  depth_available_ = true;
}

void Device::reset_read_target() { bind_read_framebuffer(default_read_fbo_); }

void Device::enable_depth() {
  // Without a depth buffer GL lets every fragment pass the depth test, so the mistake would show
  // up as wrong draw order instead of an error.
  if (!depth_available_) fatal("Enabling depth test without depth target");
  gl_->enable(gl::DEPTH_TEST);
}

void Device::enable_depth_write() {
  if (!depth_available_) fatal("Enabling depth write without depth target");
  gl_->depth_mask(1);
}

// Makes the next vertex array and framebuffer binds reach GL even for id 0. The program record is
// not reset.
void Device::forget_bindings() {
  bound_textures_.fill(0);
  bound_vao_ = 0;
  bound_read_fbo_ = FBOId{};
  bound_draw_fbo_ = FBOId{};
  vao_unknown_ = true;
  read_fbo_unknown_ = true;
  draw_fbo_unknown_ = true;
}

// Stops on an empty list, so that id 0, which GL reserves, is not taken for a new object.
gl::GLuint Device::first_id(const std::vector<gl::GLuint>& ids, std::string_view what) {
  if (ids.empty()) fatalf("GL generated no {} id", what);
  return ids.front();
}

GpuDebugMethod choose_gpu_debug_method(const Device& device, bool gpu_markers) {
  if (!gpu_markers) return GpuDebugMethod::None;
  GpuDebugMethod method = GpuDebugMethod::None;
  // GL_KHR_debug wins when both extensions exist. With neither, the method stays None and is still
  // logged.
  if (device.supports_extension("GL_KHR_debug")) {
    method = GpuDebugMethod::KHR;
  } else if (device.supports_extension("GL_EXT_debug_marker")) {
    method = GpuDebugMethod::MarkerEXT;
  }
  VX_INFO("vexil::renderer", "using {}", dbg(method));
  return method;
}

}  // namespace vexil
