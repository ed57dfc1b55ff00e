/*
 * Builds GL programs, from a cached driver binary when the driver accepts it and from source
 * otherwise, and sets their uniforms. Creating a program computes its source digest and hands the
 * new object any cached binary for it; linking then judges that binary, or compiles and links the
 * source and offers the result to the cache. Uniform locations are known only after a successful
 * link, so a program must be linked before it is bound, and bound before its samplers and
 * transform are set.
 */
#include "vexil/src/device/program.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/device/program_cache.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/shade.h"

namespace vexil {

namespace {

// Binary mode writes the text byte for byte, and an earlier dump of the same name is replaced. A
// path that cannot be opened is fatal.
void write_dump_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file.is_open()) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file.is_open() || !file.good()) {
    fatalf("Unable to write shader source to {}", debug_string(path.string()));
  }
}

}  // namespace

build::GlslVersion Device::glsl_version() const {
  return context_kind() == gl::ContextKind::Gles ? build::GlslVersion::GlslEs300
                                                 : build::GlslVersion::Glsl150;
}

namespace {

// Hands the cache's binary for the program's digest to its (fresh) program object, unless the
// driver does not list its format (a binary written by another driver): GL would refuse that
// with an error, so the program is only marked to be built from source.
void load_cached_binary(gl::GlFunctionTable& gl, const ProgramCache& cache,
                        std::span<const gl::GLenum> formats, Program& program) {
  // Holding the shared pointer keeps the bytes alive until program_binary has read them.
  std::shared_ptr<const ProgramBinary> binary = cache.binary(program.source_info.digest);
  if (!binary) return;
  if (std::find(formats.begin(), formats.end(), binary->format) == formats.end()) {
    program.binary_refused = true;
    return;
  }
  gl.program_binary(program.id, binary->format, binary->bytes);
  // Means only that the driver was given the binary. Whether it accepted it shows in LINK_STATUS,
  // which link_program reads.
  program.binary_loaded = true;
}

}  // namespace

Program Device::create_program(std::string_view base_name, std::string features) {
  Program program{build::ProgramSourceInfo::create(
      renderer_name_, glsl_version(), shader_override_directory_, base_name, std::move(features))};
  // The digest in source_info has to exist before the lookup below, which uses it as the key.
  program.id = gl_->create_program();
  if (program_cache_) {
    load_cached_binary(*gl_, *program_cache_, program_binary_formats_, program);
  }
  return program;
}

// Returns nullopt on success. After a compile error the program keeps its object, after a link
// error its id is 0; either way it stays uninitialised, so the call can be repeated.
std::optional<ShaderError> Device::link_program(Program& program,
                                                const VertexDescriptor& descriptor) {
  VX_ASSERT(!program.is_initialized());
  gl::GlFunctionTable& gl = *gl_;
  const build::ProgramSourceDigest& digest = program.source_info.digest;
  const std::string_view base_name = program.source_info.base_name;

  // A failed link deleted the previous object: start again on a fresh one.
  if (program.id == 0) {
    program.id = gl.create_program();
    // Both flags describe the deleted object, so they are cleared before the new one is offered a
    // binary.
    program.binary_loaded = false;
    program.binary_refused = false;
    if (program_cache_) load_cached_binary(gl, *program_cache_, program_binary_formats_, program);
  }

  bool linked_from_binary = false;
  if (ProgramCache* cache = program_cache_.get()) {
    // Only an object that has been handed no binary may take one now; a binary that arrived in
    // the cache after creation is loaded here rather than judged by an object that never saw it.
    if (!program.binary_loaded && !program.binary_refused) {
      // The observer is asked only for a digest the cache lacks. If the cache is still without one
      // afterwards, both flags stay false, no failure is logged and the program is built from
      // source.
      if (!cache->contains(digest)) {
        if (ProgramCacheObserver* observer = cache->observer())
          observer->load_binary(digest, *cache);
      }
      load_cached_binary(gl, *cache, program_binary_formats_, program);
    }
    std::optional<std::string> failure;
    if (program.binary_loaded) {
      if (gl.get_program_iv(program.id, gl::LINK_STATUS) != 0) {
        cache->set_linked(digest);
        linked_from_binary = true;
      } else {
        failure = gl.get_program_info_log(program.id);
      }
    } else if (program.binary_refused) {
      std::shared_ptr<const ProgramBinary> binary = cache->binary(digest);
      failure = fmt::format("binary format {:#x} is not one of the driver's program binary formats",
                            binary ? binary->format : 0u);
    }
    // A bad binary is not an error for the caller: it is logged, reported to the observer if the
    // cache still holds it, and the source build below goes on with the same program object.
    if (failure) {
      VX_ERROR(kDeviceLogTarget,
               "Failed to load a program object with a program binary: {} renderer {}\n{}",
               base_name, renderer_name_, *failure);
      if (ProgramCacheObserver* observer = cache->observer()) {
        if (std::shared_ptr<const ProgramBinary> binary = cache->binary(digest)) {
          observer->binary_failed(*binary);
        }
      }
    }
  }

  if (!linked_from_binary) {
    const build::GlslVersion version = glsl_version();
    const bool terminated = caps_.requires_null_terminated_shader_source;
    std::string vertex_text = program.source_info.compute_source(
        version, shader_override_directory_, build::ShaderStage::Vertex);
    auto vertex = compile_shader(gl, base_name, gl::VERTEX_SHADER, vertex_text, terminated);
    if (auto* error = std::get_if<ShaderError>(&vertex)) return std::move(*error);
    const gl::GLuint vertex_id = std::get<gl::GLuint>(vertex);

    std::string fragment_text = program.source_info.compute_source(
        version, shader_override_directory_, build::ShaderStage::Fragment);
    auto fragment = compile_shader(gl, base_name, gl::FRAGMENT_SHADER, fragment_text, terminated);
    if (auto* error = std::get_if<ShaderError>(&fragment)) {
      // The vertex shader is not attached to anything yet, so it would leak if it were not deleted
      // here.
      gl.delete_shader(vertex_id);
      return std::move(*error);
    }
    const gl::GLuint fragment_id = std::get<gl::GLuint>(fragment);

    // Written after both stages compile but before linking, so a program that fails to link still
    // leaves its sources behind. A base name "a" gives "a.vert" and "a.frag" in the working
    // directory.
    if (dump_shader_source_ && *dump_shader_source_ == base_name) {
      std::filesystem::path path(base_name);
      write_dump_file(std::filesystem::path(path).replace_extension("vert"), vertex_text);
      write_dump_file(std::filesystem::path(path).replace_extension("frag"), fragment_text);
    }

    gl.attach_shader(program.id, vertex_id);
    gl.attach_shader(program.id, fragment_id);

    // Attribute bindings take effect at the next link, so they must come before link_program. With
    // two vertex and three instance attributes, the vertex ones get 0 and 1 and the instance ones
    // 2 to 4.
    gl::GLuint location = 0;
    for (auto attributes : {descriptor.vertex_attributes, descriptor.instance_attributes}) {
      for (const VertexAttribute& attribute : attributes) {
        gl.bind_attrib_location(program.id, location++, attribute.name);
      }
    }

    // This hint also counts only from the next link on; it tells the driver that the binary will
    // be read back below.
    if (program_cache_) gl.program_parameter_i(program.id, gl::PROGRAM_BINARY_RETRIEVABLE_HINT, 1);

    gl.link_program(program.id);
    // GL keeps a deleted shader alive while it is attached, so detaching first lets both be freed
    // now, whether or not the link worked.
    gl.detach_shader(program.id, vertex_id);
    gl.detach_shader(program.id, fragment_id);
    gl.delete_shader(vertex_id);
    gl.delete_shader(fragment_id);

    if (gl.get_program_iv(program.id, gl::LINK_STATUS) == 0) {
      // The log belongs to the program object and must be read before that is deleted.
      std::string log = gl.get_program_info_log(program.id);
      VX_ERROR(kDeviceLogTarget, "Failed to link shader program: {}\n{}", base_name, log);
      gl.delete_program(program.id);
      program.id = 0;
      program.binary_loaded = false;
      return ShaderError::link(std::string(base_name), std::move(log));
    }

    // A failed binary keeps its entry, so the source build does not replace it.
    if (program_cache_ && !program_cache_->contains(digest)) {
      gl::ProgramBinary binary = gl.get_program_binary(program.id);
      // A driver may return no binary; nothing is cached then, and the program works all the same.
      if (!binary.bytes.empty()) {
        program_cache_->insert(digest,
                               std::make_shared<const ProgramBinary>(
                                   ProgramBinary{std::move(binary.bytes), binary.format, digest}),
                               true);
      }
    }
  }

  program.initialized = true;
  // Looked up for both paths, since linking is what assigns locations. A uniform the program does
  // not use gives -1.
  program.u_transform = gl.get_uniform_location(program.id, kTransformUniform);
  program.u_mode = gl.get_uniform_location(program.id, kModeUniform);
  return std::nullopt;
}

std::variant<gl::GLuint, ShaderError> Device::compile_shader(gl::GlFunctionTable& gl,
                                                             std::string_view name,
                                                             gl::GLenum shader_type,
                                                             std::string_view source,
                                                             bool requires_null_terminated) {
  VX_DEBUG(kDeviceLogTarget, "compile {}", name);
  const gl::GLuint id = gl.create_shader(shader_type);
  if (requires_null_terminated) {
    // A driver that reads up to the terminator would silently cut the source at an inner NUL, so
    // one is fatal here.
    if (source.find('\0') != std::string_view::npos) {
      fatalf("Shader source of {} contains a NUL byte", name);
    }
    std::string terminated(source);
    terminated.push_back('\0');
    gl.shader_source(id, terminated);
  } else {
    gl.shader_source(id, source);
  }
  gl.compile_shader(id);
  // Fetched before the status check because both outcomes need it: as the error text, or as
  // warnings from a shader that compiled. On success the caller owns the returned shader and must
  // delete it.
  std::string log = gl.get_shader_info_log(id);
  if (gl.get_shader_iv(id, gl::COMPILE_STATUS) == 0) {
    VX_ERROR(kDeviceLogTarget, "Failed to compile shader: {}\n{}", name, log);
    gl.delete_shader(id);
    return ShaderError::compilation(std::string(name), std::move(log));
  }
  if (!log.empty()) VX_WARN(kDeviceLogTarget, "Warnings detected on shader: {}\n{}", name, log);
  return id;
}

void Device::bind_program(const Program& program) {
  VX_ASSERT(program.is_initialized());
  bind_program_id(program.id, program.u_mode);
}

void Device::bind_shader_samplers(const Program& program, std::span<const ShaderSampler> samplers) {
  // uniform_1i writes to the current program, so setting samplers for another one would change the
  // wrong program.
  VX_ASSERT_EQ(program.id, bound_program_);
  for (const ShaderSampler& sampler : samplers) {
    const gl::GLint location = gl_->get_uniform_location(program.id, sampler.name);
    if (location == -1) continue;
    bind_program(program);
    gl_->uniform_1i(location, sampler.unit);
  }
}

void Device::bind_shader_samplers(const Program& program,
                                  std::span<const TextureSampler> samplers) {
  std::array<ShaderSampler, 16> named;
  VX_ASSERT(samplers.size() <= named.size());
  for (size_t i = 0; i < samplers.size(); ++i) {
    // The enum's value is the texture unit. The array limits a call to 16 samplers.
    named[i] = {texture_sampler_uniform(samplers[i]), static_cast<int32_t>(samplers[i])};
  }
  bind_shader_samplers(program, std::span<const ShaderSampler>(named.data(), samplers.size()));
}

gl::GLint Device::get_uniform_location(const Program& program, std::string_view name) {
  return gl_->get_uniform_location(program.id, name);
}

void Device::set_uniforms(const Program& program, std::span<const float, 16> transform) {
  VX_ASSERT(program.is_initialized());
  VX_ASSERT_EQ(program.id, bound_program_);
  gl_->uniform_matrix_4fv(program.u_transform, 0, transform);
}

void Device::switch_mode(int32_t mode) {
  // With no mode uniform there is nothing to set, so callers need not check whether the program
  // has one.
  if (program_mode_id_ == -1) return;
  gl_->uniform_1i(program_mode_id_, mode);
}

void Device::delete_program(Program& program) {
  if (program.id == 0) return;
  gl_->delete_program(program.id);
  // Id 0 makes a second delete do nothing, and makes link_program start on a new object.
  program.id = 0;
  program.initialized = false;
}

}  // namespace vexil
