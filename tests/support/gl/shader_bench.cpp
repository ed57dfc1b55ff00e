/*
 * Runs shader programs on hand-built records and reads the resulting pixels back. Free functions
 * and GpuCacheBlocks lay the records out, ShaderBench uploads them as textures keyed by sampler
 * unit, and draw binds whatever textures are set at that moment, so data must be set before
 * drawing. Textures and target persist across draws until they are replaced or cleared.
 * ShaderBenchTest owns the device, the bench and the programs of one test; the bench refers to the
 * device and must be destroyed before it.
 */
#include "tests/support/gl/shader_bench.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "vexil/src/device/vertex_array.h"
#include "vexil_build/src/shader_source.h"

namespace vexil::test {

namespace fs = std::filesystem;

RenderTaskRecord picture_task(std::array<float, 4> rect, float device_pixel_scale,
                              std::array<float, 2> content_origin) {
  // set_render_tasks writes a record as two texels: the rectangle, then the layer followed by
  // these three values. A picture task uses layer 0.
  return {rect, 0, {device_pixel_scale, content_origin[0], content_origin[1]}};
}

RenderTaskRecord clip_task(std::array<float, 4> rect, float layer, float device_pixel_scale,
                           std::array<float, 2> screen_origin) {
  return {rect, layer, {device_pixel_scale, screen_origin[0], screen_origin[1]}};
}

// Appends a group of blocks without letting it cross the end of a row, and returns its address. If
// it doesn't fit, it moves to the next row: with rows of 1024 and 1022 blocks stored, a group of
// three starts at column 0 of row 1, leaving two filler blocks behind. A group must not be longer
// than a row.
GpuCacheAddress GpuCacheBlocks::push(std::span<const GpuBlockData> blocks) {
  size_t start = blocks_.size();
  const size_t column = start % MAX_VERTEX_TEXTURE_WIDTH;
  if (column + blocks.size() > MAX_VERTEX_TEXTURE_WIDTH) start += MAX_VERTEX_TEXTURE_WIDTH - column;
  const GpuCacheAddress address{static_cast<uint16_t>(start % MAX_VERTEX_TEXTURE_WIDTH),
                                static_cast<uint16_t>(start / MAX_VERTEX_TEXTURE_WIDTH)};
  put(address, blocks);
  return address;
}

// Writes at a chosen address, overwriting what is there and growing the store if needed. A later
// push continues after the end of the store, so a put far ahead moves the following groups there
// too.
void GpuCacheBlocks::put(GpuCacheAddress address, std::span<const GpuBlockData> blocks) {
  const size_t start = address.as_int();
  if (blocks_.size() < start + blocks.size()) blocks_.resize(start + blocks.size());
  std::copy(blocks.begin(), blocks.end(), blocks_.begin() + static_cast<ptrdiff_t>(start));
}

std::array<GpuBlockData, 2> image_resource_blocks(std::array<float, 2> uv0,
                                                  std::array<float, 2> uv1, float layer,
                                                  std::array<float, 3> user_data) {
  return {GpuBlockData{{uv0[0], uv0[1], uv1[0], uv1[1]}},
          GpuBlockData{{layer, user_data[0], user_data[1], user_data[2]}}};
}

// Builds 260 blocks: a pair for below, 128 pairs for the ramp and a pair for above. Each ramp pair
// holds the colours at the start and end of its step, so step 0 runs from ramp(0) to ramp(1/128)
// and the last one ends exactly at ramp(1). Neighbouring steps evaluate their common edge at the
// same position.
std::vector<GpuBlockData> gradient_table_blocks(api::ColorF below,
                                                const std::function<api::ColorF(float)>& ramp,
                                                api::ColorF above) {
  constexpr int32_t kSteps = 128;
  std::vector<GpuBlockData> blocks = {GpuBlockData::from(below), GpuBlockData::from(below)};
  for (int32_t i = 0; i < kSteps; ++i) {
    blocks.push_back(GpuBlockData::from(ramp(static_cast<float>(i) / kSteps)));
    blocks.push_back(GpuBlockData::from(ramp(static_cast<float>(i + 1) / kSteps)));
  }
  blocks.push_back(GpuBlockData::from(above));
  blocks.push_back(GpuBlockData::from(above));
  return blocks;
}

std::array<GpuBlockData, 2> segment_blocks(geom::LayoutRect rect, std::array<float, 4> data) {
  return {GpuBlockData::from(rect), GpuBlockData::from(data)};
}

ShaderSourceDir::ShaderSourceDir() {
  std::string pattern = (fs::temp_directory_path() / "vexil_sources_XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer it is given, so the real path is read from
  // pattern afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory";
  path_ = pattern;
  // Starts from a full set of built-in sources; a later write under the same name replaces one of
  // them.
  for (const shader_source::ShaderSourceEntry& entry : shader_source::builtin_entries())
    write(entry.name, entry.source);
}

ShaderSourceDir::~ShaderSourceDir() {
  // With an error code, a failed removal is reported there and not thrown out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ShaderSourceDir::write(std::string_view name, std::string_view text) const {
  std::ofstream out(path_ / (std::string(name) + ".glsl"), std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open shows up here too, because the stream stays in its failed state through the
  // write.
  if (!out) ADD_FAILURE() << "cannot write " << name;
}

namespace {

// The bench asks only for textures every driver can make.
gl::Texture accepted(Result<gl::Texture, TextureError> result) {
  if (result.is_err()) {
    ADD_FAILURE() << result.error().message;
    // There is no texture to return, and callers use the result without a check.
    std::abort();
  }
  return std::move(result).value();
}

}  // namespace

ShaderBench::ShaderBench(Device& device, int32_t width, int32_t height, api::ImageFormat format)
    : device_(device) {
  target_ = accepted(device_.create_texture(api::TextureTarget::Default, format, width, height,
                                            TextureFilter::Nearest, RenderTargetInfo{false}, 1));
  // Storage created without data has undefined contents in GL, so the target gets a known colour
  // before the first draw.
  clear();
}

ShaderBench::~ShaderBench() {
  for (auto& [unit, texture] : data_textures_) device_.delete_texture(std::move(texture));
  device_.delete_texture(std::move(target_));
  // Makes the device let go of the target as its draw and read binding once the texture is gone.
  device_.reset_draw_target();
  device_.reset_read_target();
}

// Uploads the bytes as a texture of fixed width and binds it to the unit for later draws. Rows are
// rounded up, so at a width of 1024, 1025 texels take 2 rows, and empty data still gets one row.
// The bytes must not exceed texel_count texels of the format, since the padded buffer is sized
// from that count.
void ShaderBench::set_data(int32_t unit, api::ImageFormat format, std::span<const uint8_t> bytes,
                           size_t texel_count) {
  const int32_t rows = static_cast<int32_t>(
      std::max<size_t>(1, (texel_count + kDataTextureWidth - 1) / kDataTextureWidth));
  gl::Texture texture =
      accepted(device_.create_texture(api::TextureTarget::Default, format, kDataTextureWidth, rows,
                                      TextureFilter::Nearest, std::nullopt, 1));
  // The upload covers the whole texture, so the rest of the last row is filled with zeros.
  std::vector<uint8_t> padded(texture.size_in_bytes(), 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  device_.upload_texture_immediate(texture, padded);
  set_texture(unit, std::move(texture));
}

// Takes ownership of the texture. A unit has at most one entry: setting it again deletes the
// previous texture through the device.
void ShaderBench::set_texture(int32_t unit, gl::Texture texture) {
  auto it = std::find_if(data_textures_.begin(), data_textures_.end(),
                         [unit](const auto& entry) { return entry.first == unit; });
  if (it != data_textures_.end()) {
    device_.delete_texture(std::move(it->second));
    it->second = std::move(texture);
  } else {
    data_textures_.emplace_back(unit, std::move(texture));
  }
}

void ShaderBench::set_records(const GpuCacheBlocks& blocks, const PrimitiveHeaders& headers,
                              std::span<const RenderTaskRecord> tasks,
                              std::span<const geom::Transform3D<float>> transforms) {
  set_gpu_cache(blocks);
  set_primitive_headers(headers);
  set_render_tasks(tasks);
  set_transforms(transforms);
}

// Supplies one task covering the whole target and one identity transform, so headers and instances
// used with this overload must refer to index 0 for both.
void ShaderBench::set_records(const GpuCacheBlocks& blocks, const PrimitiveHeaders& headers) {
  const RenderTaskRecord task = picture_task(
      {0, 0, static_cast<float>(target_.width()), static_cast<float>(target_.height())});
  const geom::Transform3D<float> identity = geom::Transform3D<float>::identity();
  set_records(blocks, headers, {&task, 1}, {&identity, 1});
}

// The caller owns the result until it passes it to set_texture or deletes it through the device.
// Short input is padded with zeros; input that is too long fails the test and is cut to the
// texture's size.
gl::Texture ShaderBench::make_texture(api::TextureTarget target, api::ImageFormat format,
                                      int32_t width, int32_t height, std::span<const uint8_t> bytes,
                                      int32_t layers, TextureFilter filter) {
  gl::Texture texture =
      accepted(device_.create_texture(target, format, width, height, filter, std::nullopt, layers));
  std::vector<uint8_t> padded(texture.size_in_bytes(), 0);
  if (bytes.size() > padded.size()) ADD_FAILURE() << "more texture bytes than texels";
  std::copy_n(bytes.begin(), std::min(bytes.size(), padded.size()), padded.begin());
  device_.upload_texture_immediate(texture, padded);
  return texture;
}

void ShaderBench::set_data_texture(int32_t unit, std::span<const Texel> texels) {
  set_data(unit, api::ImageFormat::RGBAF32,
           {reinterpret_cast<const uint8_t*>(texels.data()), texels.size_bytes()}, texels.size());
}

void ShaderBench::set_int_data_texture(int32_t unit, std::span<const IntTexel> texels) {
  set_data(unit, api::ImageFormat::RGBAI32,
           {reinterpret_cast<const uint8_t*>(texels.data()), texels.size_bytes()}, texels.size());
}

// Records of `n` texels are stored consecutively: with 1024 / n of them per row, record i starts
// at column n × (i mod (1024 / n)) of row i / (1024 / n), where the shaders fetch it.
void ShaderBench::set_gpu_cache(const GpuCacheBlocks& blocks) {
  std::vector<Texel> texels;
  texels.reserve(blocks.blocks().size());
  for (const GpuBlockData& block : blocks.blocks()) texels.push_back(block.data);
  set_data_texture(kGpuCacheUnit, texels);
}

void ShaderBench::set_primitive_headers(const PrimitiveHeaders& headers) {
  // The float and integer halves of a header go to separate textures under the same record index.
  // The last argument counts texels, hence the number of headers times the texels in each.
  set_data(kPrimitiveHeadersFUnit, api::ImageFormat::RGBAF32,
           {reinterpret_cast<const uint8_t*>(headers.headers_float.data()),
            headers.headers_float.size() * sizeof(PrimitiveHeaderF)},
           headers.headers_float.size() * VECS_PER_PRIM_HEADER_F);
  set_data(kPrimitiveHeadersIUnit, api::ImageFormat::RGBAI32,
           {reinterpret_cast<const uint8_t*>(headers.headers_int.data()),
            headers.headers_int.size() * sizeof(PrimitiveHeaderI)},
           headers.headers_int.size() * VECS_PER_PRIM_HEADER_I);
}

void ShaderBench::set_render_tasks(std::span<const RenderTaskRecord> tasks) {
  std::vector<Texel> texels;
  for (const RenderTaskRecord& task : tasks) {
    texels.push_back(task.rect);
    texels.push_back({task.layer, task.user_data[0], task.user_data[1], task.user_data[2]});
  }
  set_data_texture(kRenderTasksUnit, texels);
}

void ShaderBench::set_transforms(std::span<const geom::Transform3D<float>> transforms) {
  std::vector<Texel> texels;
  for (const geom::Transform3D<float>& m : transforms) {
    // A singular matrix has no inverse, so a default transform takes its place. That keeps eight
    // texels per transform, four for the matrix and four for the inverse, and transform i starts
    // at texel 8 × i.
    const geom::Transform3D<float> inv = m.inverse().value_or(geom::Transform3D<float>{});
    // Row by row (m11, m12, m13, m14, ...): each row of the row-vector matrix is a column of the
    // shaders' column-vector one.
    for (const geom::Transform3D<float>* t : {&m, &inv}) {
      const std::array<float, 16> a = t->to_array();
      for (size_t row = 0; row < 4; ++row)
        texels.push_back({a[row * 4], a[row * 4 + 1], a[row * 4 + 2], a[row * 4 + 3]});
    }
  }
  set_data_texture(kTransformPaletteUnit, texels);
}

void ShaderBench::clear(Texel color) {
  // The clear acts on the bound draw target, which may be another one by now.
  device_.bind_draw_target(DrawTarget::from_texture(target_, 0, false));
  device_.clear_target(color, std::nullopt, std::nullopt);
}

// Draws one quad per instance into the target on top of its present contents. The instance bytes
// must hold count records in the given layout.
void ShaderBench::draw(Program& program, const VertexDescriptor& layout, int32_t mode,
                       std::span<const uint8_t> instances, size_t count) {
  // Links on first use only, so the layout of that first draw is the one the program is linked
  // with. After a failed link nothing is drawn and the target is unchanged.
  if (!program.is_initialized()) {
    std::optional<ShaderError> error = device_.link_program(program, layout);
    if (error) {
      ADD_FAILURE() << error->name << ": " << error->log;
      return;
    }
  }
  gl::GlFunctionTable& gl = device_.gl();
  device_.bind_draw_target(DrawTarget::from_texture(target_, 0, false));
  // GL sets uniforms on the program in use, so binding comes before the samplers and the
  // projection.
  device_.bind_program(program);
  device_.bind_shader_samplers(program, kBenchSamplers);
  const float w = static_cast<float>(target_.width());
  const float h = static_cast<float>(target_.height());
  // Target pixels to clip space, column by column; row 0 is the first row read back. Depth runs
  // from the near plane -4194304 to the far plane 4194303, as on the renderer's targets.
  const float near = -4194304.0f, far = 4194303.0f;
  // The negative scale makes a larger z nearer: z = 4194304 maps to -1 and z = -4194303 to 1.
  const float depth_scale = -2.0f / (far - near), depth_offset = -(far + near) / (far - near);
  // On a target 64 pixels wide, x = 0 maps to -1 and x = 64 to 2 / 64 × 64 - 1 = 1.
  const std::array<float, 16> projection = {2.0f / w, 0,        0,
                                            0,  //
                                            0,        2.0f / h, 0,
                                            0,  //
                                            0,        0,        depth_scale,
                                            0,  //
                                            -1,       -1,       depth_offset,
                                            1};
  device_.set_uniforms(program, projection);
  device_.switch_mode(mode);
  for (auto& [unit, texture] : data_textures_)
    device_.bind_texture(static_cast<size_t>(unit), texture, Swizzle::Rgba);

  // The vertex array lives for this draw only, as the layout can differ from one call to the next.
  VAO vao = device_.create_vao(layout);
  device_.update_vao_indices(vao, record_bytes(std::span(kQuadIndices)), BufferUsageHint::Static);
  device_.update_vao_main_vertices(vao, record_bytes(std::span(kQuadVertices)),
                                   BufferUsageHint::Static);
  device_.update_vao_instances(vao, instances, BufferUsageHint::Stream);
  // Six indices make the two triangles of the quad, which is repeated count times.
  gl.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0,
                             static_cast<gl::GLsizei>(count));
  device_.delete_vao(std::move(vao));
}

void ShaderBench::draw(Program& program, std::span<const PrimitiveInstanceData> instances,
                       int32_t mode) {
  draw(program, vertex_descriptor(VertexArrayKind::Primitive), mode,
       {reinterpret_cast<const uint8_t*>(instances.data()), instances.size_bytes()},
       instances.size());
}

// Returns the pixels row by row as floats. A float target is read unchanged, so values outside
// 0..1 survive; other formats are read as bytes and divided by 255.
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
  // Byte i belongs to pixel i / 4 and channel i % 4, so byte 5 is the green of pixel 1.
  for (size_t i = 0; i < bytes.size(); ++i) pixels[i / 4][i % 4] = bytes[i] / 255.0f;
  return pixels;
}

// The base class goes first because the device needs a current context. The options, size and
// format are consumed here, so a derived test has to change them before calling this.
void ShaderBenchTest::SetUp() {
  GlFlavourTest::SetUp();
  options_.panic_on_gl_error = true;
  device_.emplace(Device::create(shared_gl(), std::move(options_)));
  device_->begin_frame();
  bench_.emplace(*device_, width_, height_, format_);
}

// Undoes SetUp in reverse: the bench returns its textures to the device, then the programs are
// deleted, then the frame ends and the device goes. The base class comes last, since it may still
// read the framebuffer through the context.
void ShaderBenchTest::TearDown() {
  bench_.reset();
  if (device_) {
    for (Program& p : programs_) device_->delete_program(p);
    device_->end_frame();
    device_.reset();
  }
  GlFlavourTest::TearDown();
}

// The fixture keeps the program and deletes it in TearDown, so tests must not. It is not linked
// yet; link, linked or the first draw does that.
Program& ShaderBenchTest::program(std::string_view name, std::vector<std::string_view> features) {
  programs_.push_back(device_->create_program(name, build::shader_feature_text(features)));
  return programs_.back();
}

// Hands a link error back without failing the test, unlike linked.
std::optional<ShaderError> ShaderBenchTest::link(std::string_view name,
                                                 std::vector<std::string_view> features) {
  return device_->link_program(program(name, std::move(features)),
                               vertex_descriptor(VertexArrayKind::Primitive));
}

// Returns null after recording a failure. The program stays in programs_ even then, so TearDown
// still deletes it.
Program* ShaderBenchTest::linked(std::string_view name, const VertexDescriptor& layout) {
  Program& made = program(name);
  if (std::optional<ShaderError> error = device_->link_program(made, layout)) {
    ADD_FAILURE() << name << ": " << error->log;
    return nullptr;
  }
  return &made;
}

}  // namespace vexil::test
