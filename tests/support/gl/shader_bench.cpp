#include "tests/support/gl/shader_bench.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "vexil/src/device/vertex_array.h"
#include "vexil_build/src/shader_source.h"

namespace vexil::test {

namespace fs = std::filesystem;

ShaderSourceDir::ShaderSourceDir() {
  std::string pattern = (fs::temp_directory_path() / "vexil_sources_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory";
  path_ = pattern;
  for (const shader_source::ShaderSourceEntry& entry : shader_source::builtin_entries())
    write(entry.name, entry.source);
}

ShaderSourceDir::~ShaderSourceDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ShaderSourceDir::write(std::string_view name, std::string_view text) const {
  std::ofstream out(path_ / (std::string(name) + ".glsl"), std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) ADD_FAILURE() << "cannot write " << name;
}

namespace {

// The bench asks only for textures every driver can make.
gl::Texture accepted(Result<gl::Texture, TextureError> result) {
  if (result.is_err()) {
    ADD_FAILURE() << result.error().message;
    std::abort();
  }
  return std::move(result).value();
}

}  // namespace

ShaderBench::ShaderBench(Device& device, int32_t width, int32_t height, api::ImageFormat format)
    : device_(device) {
  target_ = accepted(device_.create_texture(api::TextureTarget::Default, format, width, height,
                                            TextureFilter::Nearest, RenderTargetInfo{false}, 1));
  clear();
}

ShaderBench::~ShaderBench() {
  for (auto& [unit, texture] : data_textures_) device_.delete_texture(std::move(texture));
  device_.delete_texture(std::move(target_));
  device_.reset_draw_target();
  device_.reset_read_target();
}

void ShaderBench::set_texture(int32_t unit, api::ImageFormat format, std::span<const uint8_t> bytes,
                              size_t texel_count) {
  const int32_t rows = static_cast<int32_t>(
      std::max<size_t>(1, (texel_count + kDataTextureWidth - 1) / kDataTextureWidth));
  gl::Texture texture =
      accepted(device_.create_texture(api::TextureTarget::Default, format, kDataTextureWidth, rows,
                                      TextureFilter::Nearest, std::nullopt, 1));
  std::vector<uint8_t> padded(texture.size_in_bytes(), 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  device_.upload_texture_immediate(texture, padded);
  auto it = std::find_if(data_textures_.begin(), data_textures_.end(),
                         [unit](const auto& entry) { return entry.first == unit; });
  if (it != data_textures_.end()) {
    device_.delete_texture(std::move(it->second));
    it->second = std::move(texture);
  } else {
    data_textures_.emplace_back(unit, std::move(texture));
  }
}

void ShaderBench::set_data_texture(int32_t unit, std::span<const Texel> texels) {
  set_texture(unit, api::ImageFormat::RGBAF32,
              {reinterpret_cast<const uint8_t*>(texels.data()), texels.size_bytes()},
              texels.size());
}

void ShaderBench::set_int_data_texture(int32_t unit, std::span<const IntTexel> texels) {
  set_texture(unit, api::ImageFormat::RGBAI32,
              {reinterpret_cast<const uint8_t*>(texels.data()), texels.size_bytes()},
              texels.size());
}

void ShaderBench::clear(Texel color) {
  device_.bind_draw_target(DrawTarget::from_texture(target_, 0, false));
  device_.clear_target(color, std::nullopt, std::nullopt);
}

void ShaderBench::draw(Program& program, const VertexDescriptor& layout, int32_t mode,
                       std::span<const uint8_t> instances, size_t count) {
  if (!program.is_initialized()) {
    std::optional<ShaderError> error = device_.link_program(program, layout);
    if (error) {
      ADD_FAILURE() << error->name << ": " << error->log;
      return;
    }
  }
  gl::GlFunctionTable& gl = device_.gl();
  device_.bind_draw_target(DrawTarget::from_texture(target_, 0, false));
  device_.bind_program(program);
  device_.bind_shader_samplers(program, kBenchSamplers);
  const float w = static_cast<float>(target_.width());
  const float h = static_cast<float>(target_.height());
  // Target pixels to clip space, column by column; row 0 is the first row read back.
  const std::array<float, 16> projection = {2.0f / w, 0, 0, 0, 0,  2.0f / h, 0, 0,
                                            0,        0, 1, 0, -1, -1,       0, 1};
  device_.set_uniforms(program, projection);
  device_.switch_mode(mode);
  for (auto& [unit, texture] : data_textures_)
    device_.bind_texture(static_cast<size_t>(unit), texture, Swizzle::Rgba);

  VAO vao = device_.create_vao(layout);
  device_.update_vao_indices(vao, record_bytes(std::span(kQuadIndices)), BufferUsageHint::Static);
  device_.update_vao_main_vertices(vao, record_bytes(std::span(kQuadVertices)),
                                   BufferUsageHint::Static);
  device_.update_vao_instances(vao, instances, BufferUsageHint::Stream);
  gl.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0,
                             static_cast<gl::GLsizei>(count));
  device_.delete_vao(std::move(vao));
}

std::vector<Texel> ShaderBench::read(int32_t x, int32_t y, int32_t width, int32_t height) {
  device_.bind_read_target(ReadTarget::from_texture(target_, 0));
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<Texel> pixels(count);
  if (target_.format == api::ImageFormat::RGBAF32) {
    device_.gl().read_pixels_into_buffer(
        x, y, width, height, gl::RGBA, gl::FLOAT,
        {reinterpret_cast<uint8_t*>(pixels.data()), pixels.size() * sizeof(Texel)});
    return pixels;
  }
  std::vector<uint8_t> bytes(count * 4);
  device_.gl().read_pixels_into_buffer(x, y, width, height, gl::RGBA, gl::UNSIGNED_BYTE, bytes);
  for (size_t i = 0; i < bytes.size(); ++i) pixels[i / 4][i % 4] = bytes[i] / 255.0f;
  return pixels;
}

}  // namespace vexil::test
