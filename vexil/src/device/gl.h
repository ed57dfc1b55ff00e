// The GL device: the one object that talks to OpenGL. It probes the host's context once (limits,
// renderer name, extensions), decides how textures are stored and uploaded on this driver, keeps
// the GL bindings it made so that redundant binds cost nothing, and brackets GL work in frames.
//
// Textures and framebuffers, programs, vertex arrays and uploads add their operations to
// `Device` in files of their own (texture.cpp, program.cpp, vertex_array.cpp, upload.cpp); the
// sections below mark where their members go.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug_form.h"
#include "base/hash.h"
#include "base/result.h"
#include "geom/units.h"
#include "gl/gl_function_table.h"
#include "vexil/src/texture_sampling.h"
#include "vexil_api/src/image.h"

namespace vexil {

class ProgramCache;
namespace gl {
struct Texture;
}
struct RenderTargetInfo;
struct DrawTarget;
struct ReadTarget;
struct PBO;
class TextureUploader;
struct VertexDescriptor;
struct Program;
struct ShaderError;
struct ShaderSampler;
enum class TextureSampler : int32_t;
namespace build {
enum class GlslVersion : uint8_t;
}
struct VAO;
struct CustomVAO;
struct VertexStream;

inline constexpr std::string_view kDeviceLogTarget = "vexil::device::gl";

// A texture request that the device refused; the message names the request and the reason.
struct TextureError {
  std::string message;

  bool operator==(const TextureError&) const = default;
};

// Texture units whose bindings the device tracks.
inline constexpr size_t kTextureUnits = 16;

// A GL framebuffer id; 0 names the context's own framebuffer.
struct FBOId {
  uint32_t value = 0;

  constexpr bool operator==(const FBOId&) const = default;
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "FBOId").field(value).finish(); }
};

// When immutable texture storage (glTexStorage*) is used.
enum class TexStorageUsage : uint8_t {
  Never = 0,
  NonBGRA8 = 1,  // for every format but BGRA8
  Always = 2,
};
void debug_fmt(DebugOut& out, TexStorageUsage usage);

enum class BufferUsageHint : uint8_t { Static, Dynamic, Stream };
// GL_STATIC_DRAW, GL_DYNAMIC_DRAW or GL_STREAM_DRAW.
gl::GLenum gl_usage(BufferUsageHint hint);
void debug_fmt(DebugOut& out, BufferUsageHint hint);

// How texture data reaches the GPU: straight from memory, or staged in a pixel buffer.
struct UploadMethod {
  enum class Kind : uint8_t { Immediate, PixelBuffer };
  Kind kind = Kind::PixelBuffer;
  BufferUsageHint hint = BufferUsageHint::Stream;  // PixelBuffer only

  static constexpr UploadMethod immediate() { return {Kind::Immediate, BufferUsageHint::Stream}; }
  static constexpr UploadMethod pixel_buffer(BufferUsageHint hint) {
    return {Kind::PixelBuffer, hint};
  }
  bool operator==(const UploadMethod&) const = default;
  void debug_fmt(DebugOut& out) const;
};

// How debug groups and markers reach GL.
enum class GpuDebugMethod : uint8_t { None, MarkerEXT, KHR };
void debug_fmt(DebugOut& out, GpuDebugMethod method);

// An outside profiler that the call-timing layer reports slow GL calls to.
class ProfilerHooks {
 public:
  virtual ~ProfilerHooks() = default;
  virtual void begin_marker(std::string_view label) = 0;
  virtual void end_marker(std::string_view label) = 0;
  virtual void add_text_marker(std::string_view label, std::string_view text,
                               std::chrono::nanoseconds duration) = 0;
  virtual bool thread_is_being_profiled() = 0;
};

// Process-wide profiler hooks; nothing in the library installs any, the device only reads them.
inline std::atomic<ProfilerHooks*> PROFILER_HOOKS{nullptr};

// A depth renderbuffer shared by every render target of one size.
struct SharedDepthTarget {
  uint32_t ref_count = 0;
  gl::GLuint renderbuffer = 0;
};

// What `Device::create` takes besides the function table, in the renderer options' terms.
struct DeviceOptions {
  std::optional<std::filesystem::path> shader_override_directory;
  UploadMethod upload_method = UploadMethod::pixel_buffer(BufferUsageHint::Stream);
  std::shared_ptr<ProgramCache> program_cache;
  bool allow_pixel_local_storage = false;
  bool allow_texture_storage = true;
  bool allow_texture_swizzling = true;
  std::optional<std::string> dump_shader_source;
  bool surface_origin_is_top_left = false;
  bool panic_on_gl_error = false;
};

// Everything `Device::create` decides from the probe; kept together so that one record states
// what this driver can do.
struct DeviceCapabilities {
  bool supports_copy_image = false;
  bool supports_blit_to_texture_array = false;
  bool supports_pixel_local_storage = false;
  bool supports_advanced_blend_equation = false;
  bool supports_khr_debug = false;
  bool supports_texture_swizzle = false;
  bool supports_nonzero_pbo_offsets = false;
  // GL ES has no GL_SAMPLES_PASSED query, so sample queries run on desktop GL only.
  bool supports_sample_queries = false;
  bool requires_null_terminated_shader_source = false;
};

class Device {
 public:
  // Probes the current context and decides formats and capabilities. Never fails.
  static Device create(gl::SharedGl gl, DeviceOptions options);

  Device(Device&&) = default;
  Device& operator=(Device&&) = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() = default;

  // The table every GL call goes through (possibly a checking or timing layer).
  gl::GlFunctionTable& gl() const { return *gl_; }
  const gl::SharedGl& shared_gl() const { return gl_; }
  // The unwrapped table while the call-timing layer is installed.
  const gl::SharedGl& base_gl() const { return base_gl_; }

  // --- frames ---
  uint64_t begin_frame();
  void end_frame();
  bool inside_frame() const { return inside_frame_; }
  // Completed device frames.
  uint64_t frame_id() const { return frame_id_; }

  // --- probe results ---
  gl::ContextKind context_kind() const { return gl_->kind(); }
  int32_t max_texture_size() const { return max_texture_size_; }
  int32_t max_texture_layers() const { return max_texture_layers_; }
  const std::string& renderer_name() const { return renderer_name_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  // Exact, case-sensitive match against one entry of the extension list.
  bool supports_extension(std::string_view name) const;
  const DeviceCapabilities& capabilities() const { return caps_; }
  TextureFormatPair<api::ImageFormat> color_formats() const { return color_formats_; }
  TextureFormatPair<gl::GLenum> bgra_formats() const { return bgra_formats_; }
  Swizzle bgra_swizzle() const { return bgra_swizzle_; }
  TexStorageUsage texture_storage_usage() const { return texture_storage_usage_; }
  UploadMethod upload_method() const { return upload_method_; }
  uint64_t optimal_pbo_stride() const { return optimal_pbo_stride_; }
  bool surface_origin_is_top_left() const { return surface_origin_is_top_left_; }
  const std::optional<std::filesystem::path>& shader_override_directory() const {
    return shader_override_directory_;
  }
  const std::shared_ptr<ProgramCache>& program_cache() const { return program_cache_; }
  const std::optional<std::string>& dump_shader_source() const { return dump_shader_source_; }
  // GL_PROGRAM_BINARY_FORMATS, probed only when a program cache is given (empty otherwise).
  const std::vector<gl::GLenum>& program_binary_formats() const { return program_binary_formats_; }

  // Drains the driver's debug-message log into the log, one line per message.
  static void log_driver_messages(gl::GlFunctionTable& gl);

  // --- cached bindings ---
  // Each skips the GL call when the cache already holds the value.
  void bind_program_id(gl::GLuint program, gl::GLint mode_location);
  void bind_vertex_array_id(gl::GLuint vao);
  void bind_read_framebuffer(FBOId fbo);
  void bind_draw_framebuffer(FBOId fbo);
  // The host's framebuffers, with depth available.
  void reset_draw_target();
  void reset_read_target();
  // Fatal unless the bound draw target has depth.
  void enable_depth();
  void enable_depth_write();
  // After foreign code may have changed GL state: forget textures, vertex array and
  // framebuffers without any GL call. The next vertex-array and framebuffer binds reach GL even
  // for id 0, which the foreign code may have replaced.
  void forget_bindings();

  gl::GLuint bound_program() const { return bound_program_; }
  gl::GLint current_mode_location() const { return program_mode_id_; }
  gl::GLuint bound_vertex_array() const { return bound_vao_; }
  gl::GLuint bound_texture(size_t unit) const { return bound_textures_[unit]; }
  FBOId bound_read_framebuffer() const { return bound_read_fbo_; }
  FBOId bound_draw_framebuffer() const { return bound_draw_fbo_; }
  FBOId default_read_framebuffer() const { return default_read_fbo_; }
  FBOId default_draw_framebuffer() const { return default_draw_fbo_; }
  bool depth_available() const { return depth_available_; }

  // The first id of an id-generating call; fatal when GL handed out none.
  static gl::GLuint first_id(const std::vector<gl::GLuint>& ids, std::string_view what);

  // --- textures and framebuffers (texture.cpp) ---
  // Trims a size above the limit (with an error line), allocates storage, and makes per-layer
  // framebuffers for a render target; counts the bytes in GPU_BYTES_ALLOCATED. A request that GL
  // would reject is refused before any GL call, with an error line that names it (see
  // `texture_request_problem`). More than one layer on a target other than an array is fatal.
  Result<gl::Texture, TextureError> create_texture(api::TextureTarget target,
                                                   api::ImageFormat format, int32_t width,
                                                   int32_t height, TextureFilter filter,
                                                   std::optional<RenderTargetInfo> render_target,
                                                   int32_t layer_count);
  // Why this driver cannot make such a texture: an external target (its storage comes from the
  // host), a rectangle target on GL ES, no texels, no layers or more layers than the driver
  // allows, 16-bit normalised formats on GL ES without GL_EXT_texture_norm16, or mipmaps
  // (trilinear filtering) on a rectangle target, an integer format, or a float format on GL ES
  // without GL_OES_texture_float_linear.
  std::optional<std::string> texture_request_problem(api::TextureTarget target,
                                                     api::ImageFormat format, int32_t width,
                                                     int32_t height, TextureFilter filter,
                                                     int32_t layer_count) const;
  void delete_texture(gl::Texture texture);
  // Textures made and deleted through this device since it was created.
  uint64_t textures_created() const { return textures_created_; }
  uint64_t textures_deleted() const { return textures_deleted_; }
  // Fills the texture's plain or depth framebuffer list, one framebuffer per layer.
  void init_fbos(gl::Texture& texture, bool with_depth);
  // Binds on a unit; without a swizzle the call is skipped when the unit holds the id already.
  void bind_texture_impl(size_t unit, gl::GLuint id, gl::GLenum target,
                         std::optional<Swizzle> swizzle);
  // Passes the swizzle only when it differs from the texture's active one.
  void bind_texture(size_t unit, gl::Texture& texture, Swizzle swizzle);
  void bind_draw_target(const DrawTarget& target);
  void bind_read_target(const ReadTarget& target);
  void clear_target(std::optional<std::array<float, 4>> color, std::optional<float> depth,
                    std::optional<geom::DeviceIntRect> rect);
  FBOId create_fbo_for_external_texture(gl::GLuint texture_id);
  void blit_render_target(const ReadTarget& src, geom::DeviceIntRect src_rect,
                          const DrawTarget& dst, geom::DeviceIntRect dst_rect,
                          TextureFilter filter);
  // Copies every layer of `src` into `dst`, for growing a texture.
  void blit_renderable_texture(gl::Texture& dst, gl::Texture& src);
  // Textures of this size holding the shared depth buffer; 0 when there is none.
  uint32_t depth_target_ref_count(geom::DeviceIntSize size) const;

  // --- programs (program.cpp) ---
  // A new program object for the built-in source `base_name` with the feature text `features`;
  // loads the program cache's binary for its digest when there is one. Nothing is compiled. An
  // unknown name is fatal.
  Program create_program(std::string_view base_name, std::string features);
  // Accepts the loaded (or observer-provided) binary when the driver links it, else compiles both
  // stages, binds the descriptor's attributes to locations 0.. (per-vertex ones first) and links.
  // Then looks up "uTransform" and "uMode". Linking an initialised program is fatal.
  std::optional<ShaderError> link_program(Program& program, const VertexDescriptor& descriptor);
  // Compiles one stage; `name` is the program's name in log lines and errors. A failed shader
  // object is deleted.
  static std::variant<gl::GLuint, ShaderError> compile_shader(gl::GlFunctionTable& gl,
                                                              std::string_view name,
                                                              gl::GLenum shader_type,
                                                              std::string_view source,
                                                              bool requires_null_terminated);
  // Makes `program` current (skipped when it already is) with its "uMode" as the mode location.
  void bind_program(const Program& program);
  // `program` must be the bound program. Sets each sampler the program declares to its unit and
  // skips the others.
  void bind_shader_samplers(const Program& program, std::span<const ShaderSampler> samplers);
  // The same with the fixed samplers of the shader set, each on the unit it names.
  void bind_shader_samplers(const Program& program, std::span<const TextureSampler> samplers);
  // -1 for a name the program does not declare.
  gl::GLint get_uniform_location(const Program& program, std::string_view name);
  // Uploads the projection to "uTransform" of the bound `program`: 16 floats, row-major as
  // stored, transposition off.
  void set_uniforms(const Program& program, std::span<const float, 16> transform);
  // Sets "uMode" of the bound program; nothing while no bound program declares it.
  void switch_mode(int32_t mode);
  // Frees the program object (nothing for one a failed link has deleted already).
  void delete_program(Program& program);
  // GLSL 150 on desktop GL, GLSL ES 3.00 on GL ES.
  build::GlslVersion glsl_version() const;

  // --- vertex arrays (vertex_array.cpp) ---
  // Over three new buffers (index, main vertex, instance) that the array owns.
  VAO create_vao(const VertexDescriptor& descriptor);
  // Per-vertex attributes read `main_vbo_id`, per-instance ones `instance_vbo_id` once per
  // instance; `ibo_id` becomes the array's index buffer. The new array stays bound.
  VAO create_vao_with_vbos(const VertexDescriptor& descriptor, gl::GLuint main_vbo_id,
                           gl::GLuint instance_vbo_id, gl::GLuint ibo_id,
                           bool owns_vertices_and_indices);
  // Locations count up from 0 across the streams in order; nothing is instanced.
  CustomVAO create_custom_vao(std::span<const VertexStream> streams);
  void bind_vao(const VAO& vao);
  void bind_custom_vao(const CustomVAO& vao);
  // Each binds the array, then replaces the whole contents of one of its buffers.
  void update_vao_indices(const VAO& vao, std::span<const uint8_t> indices, BufferUsageHint hint);
  void update_vao_main_vertices(const VAO& vao, std::span<const uint8_t> vertices,
                                BufferUsageHint hint);
  // `instances` holds whole records of the array's instance stride.
  void update_vao_instances(const VAO& vao, std::span<const uint8_t> instances,
                            BufferUsageHint hint);
  // The array, its instance buffer and, when it owns them, its index and main vertex buffers.
  void delete_vao(VAO vao);
  // Only the array: the streams' buffers belong to the caller.
  void delete_custom_vao(CustomVAO vao);

  // --- uploads and pixel buffers (upload.cpp) ---
  // Starts an upload of `upload_size` staged bytes in all (the sum of the rectangles'
  // destination sizes); fatal for 0.
  TextureUploader upload_texture(gl::Texture& texture, const PBO& pbo, size_t upload_size);
  // Replaces level 0 of every layer from memory.
  void upload_texture_immediate(gl::Texture& texture, std::span<const uint8_t> pixels);
  // One generated buffer, for uploads (sized per upload).
  PBO create_pbo();
  // A pixel-pack buffer of `size` bytes, for read-back.
  PBO create_pbo_with_size(size_t size);
  void delete_pbo(PBO pbo);
  // Starts an asynchronous read of `rect` into the buffer at offset 0.
  void read_pixels_into_pbo(const ReadTarget& target, geom::DeviceIntRect rect,
                            api::ImageFormat format, const PBO& pbo);

 private:
  Device() = default;

  gl::SharedGl gl_;
  gl::SharedGl base_gl_;

  int32_t max_texture_size_ = 0;
  int32_t max_texture_layers_ = 0;
  std::string renderer_name_;
  std::vector<std::string> extensions_;

  DeviceCapabilities caps_;
  TextureFormatPair<api::ImageFormat> color_formats_;
  TextureFormatPair<gl::GLenum> bgra_formats_;
  Swizzle bgra_swizzle_ = Swizzle::Rgba;
  TexStorageUsage texture_storage_usage_ = TexStorageUsage::Never;

  UploadMethod upload_method_;
  uint64_t optimal_pbo_stride_ = 4;

  std::optional<std::filesystem::path> shader_override_directory_;
  std::shared_ptr<ProgramCache> program_cache_;
  std::vector<gl::GLenum> program_binary_formats_;
  std::optional<std::string> dump_shader_source_;
  bool surface_origin_is_top_left_ = false;

  std::array<gl::GLuint, kTextureUnits> bound_textures_{};
  gl::GLuint bound_program_ = 0;
  gl::GLint program_mode_id_ = -1;
  gl::GLuint bound_vao_ = 0;
  FBOId bound_read_fbo_;
  FBOId bound_draw_fbo_;
  FBOId default_read_fbo_;
  FBOId default_draw_fbo_;
  bool depth_available_ = true;
  // Set by forget_bindings until the next bind (or begin_frame): GL may hold anything there.
  bool vao_unknown_ = false;
  bool read_fbo_unknown_ = false;
  bool draw_fbo_unknown_ = false;

  bool inside_frame_ = false;
  uint64_t frame_id_ = 0;
  uint64_t textures_created_ = 0;
  uint64_t textures_deleted_ = 0;

  // Keyed by (width, height).
  HashMap<geom::DeviceIntSize, SharedDepthTarget> depth_targets_;
};

// The marker method for the renderer's GPU-marker option: KHR when "GL_KHR_debug" is listed,
// else MarkerEXT with "GL_EXT_debug_marker", else None; logs "using {:?}" when the option is on.
GpuDebugMethod choose_gpu_debug_method(const Device& device, bool gpu_markers);

}  // namespace vexil
