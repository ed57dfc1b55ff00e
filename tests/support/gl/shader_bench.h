// A bench for running built-in GLSL on the real driver without the renderer: data textures filled
// from hand-made texels or records (primitive headers, render tasks, transforms, GPU-cache
// blocks) on the units the programs read them from, colour and mask textures, an RGBA32F target
// whose pixels come back as floats, instanced draws of the unit quad, and a directory of sources
// that starts as a copy of the built-in table, so that a test program can stand in for one of
// them. `ShaderBenchTest` runs a device and a bench over both flavours of context.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geom/transform.h"
#include "geom/units.h"
#include "tests/support/gl/gl_fixture.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"

namespace vexil::test {

using Texel = std::array<float, 4>;
using IntTexel = std::array<int32_t, 4>;

// The sampler uniforms and the units the renderer binds them to.
inline constexpr ShaderSampler kBenchSamplers[] = {{"sColor0", 0},
                                                   {"sColor1", 1},
                                                   {"sColor2", 2},
                                                   {"sPrevPassAlpha", 3},
                                                   {"sPrevPassColor", 4},
                                                   {"sGpuCache", 5},
                                                   {"sTransformPalette", 6},
                                                   {"sRenderTasks", 7},
                                                   {"sDither", 8},
                                                   {"sPrimitiveHeadersF", 9},
                                                   {"sPrimitiveHeadersI", 10}};

inline constexpr int32_t kColor0Unit = 0;
inline constexpr int32_t kColor1Unit = 1;
inline constexpr int32_t kColor2Unit = 2;
inline constexpr int32_t kPrevPassAlphaUnit = 3;
inline constexpr int32_t kPrevPassColorUnit = 4;
inline constexpr int32_t kGpuCacheUnit = 5;
inline constexpr int32_t kTransformPaletteUnit = 6;
inline constexpr int32_t kRenderTasksUnit = 7;
inline constexpr int32_t kDitherUnit = 8;
inline constexpr int32_t kPrimitiveHeadersFUnit = 9;
inline constexpr int32_t kPrimitiveHeadersIUnit = 10;

// Width of every data texture, in texels.
inline constexpr int32_t kDataTextureWidth = 1024;

// One render task's two texels: its rect in the target (origin, size, device pixels), the
// target's layer and three values of the task's kind.
struct RenderTaskRecord {
  std::array<float, 4> rect{};
  float layer = 0;
  std::array<float, 3> user_data{};
};

// A picture task: device pixels per world unit, and the raster-space position that lands on the
// rect's origin.
RenderTaskRecord picture_task(std::array<float, 4> rect, float device_pixel_scale = 1,
                              std::array<float, 2> content_origin = {0, 0});
// A clip-mask task in `layer` of its target: device pixels per world unit, and the screen
// position of the mask's origin.
RenderTaskRecord clip_task(std::array<float, 4> rect, float layer, float device_pixel_scale = 1,
                           std::array<float, 2> screen_origin = {0, 0});

// GPU-cache contents made by hand: records are laid out one after another, a record that would
// straddle two rows starting the next row, as the cache's own rows never hold one across.
class GpuCacheBlocks {
 public:
  GpuCacheAddress push(std::span<const GpuBlockData> blocks);
  GpuCacheAddress push(std::initializer_list<GpuBlockData> blocks) {
    return push(std::span(blocks.begin(), blocks.size()));
  }
  // Writes at a chosen address (growing the contents as needed); later pushes go after it.
  void put(GpuCacheAddress address, std::span<const GpuBlockData> blocks);

  const std::vector<GpuBlockData>& blocks() const { return blocks_; }

 private:
  std::vector<GpuBlockData> blocks_;
};

// The block layouts that the shaders read and that several primitives share.
// An image resource: the UV rect in texels as two corners (p1 below p0 on a flipped axis), the
// layer and three user-data values.
std::array<GpuBlockData, 2> image_resource_blocks(std::array<float, 2> uv0,
                                                  std::array<float, 2> uv1, float layer = 0,
                                                  std::array<float, 3> user_data = {});
// A brush segment: its rect relative to the primitive's local rect origin, then four floats of
// segment data.
std::array<GpuBlockData, 2> segment_blocks(geom::LayoutRect rect, std::array<float, 4> data = {});

// A gradient table of 130 entries of two blocks (start and end colour): entry 0 for offsets below
// 0 holds `below`, entries 1 to 128 the colours of `ramp` at the start and end of their steps of
// [0, 1), entry 129 for offsets of 1 and more holds `above`.
std::vector<GpuBlockData> gradient_table_blocks(api::ColorF below,
                                                const std::function<api::ColorF(float)>& ramp,
                                                api::ColorF above);

// A temporary directory holding every built-in source as "<name>.glsl"; removed with the object.
// A device created with it as the override directory reads its sources from here.
class ShaderSourceDir {
 public:
  ShaderSourceDir();
  ~ShaderSourceDir();
  ShaderSourceDir(const ShaderSourceDir&) = delete;
  ShaderSourceDir& operator=(const ShaderSourceDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Replaces (or adds) the source of `name`.
  void write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// Everything here runs inside a device frame of the caller's.
class ShaderBench {
 public:
  // A render target of the given size and format (RGBAF32 or RGBA8), cleared to zero.
  ShaderBench(Device& device, int32_t width, int32_t height,
              api::ImageFormat format = api::ImageFormat::RGBAF32);
  ~ShaderBench();
  ShaderBench(const ShaderBench&) = delete;
  ShaderBench& operator=(const ShaderBench&) = delete;

  // A data texture of `kDataTextureWidth` texels per row, as many rows as `texels` needs (the
  // last row padded with zeros), on `unit`. Replaces the unit's earlier one.
  void set_data_texture(int32_t unit, std::span<const Texel> texels);
  void set_int_data_texture(int32_t unit, std::span<const IntTexel> texels);

  // The records' data textures, each record at its place for the shaders' fetches.
  void set_gpu_cache(const GpuCacheBlocks& blocks);
  void set_primitive_headers(const PrimitiveHeaders& headers);
  void set_render_tasks(std::span<const RenderTaskRecord> tasks);
  // Each matrix with its inverse (the identity when it has none); the kind of a transform is in
  // the transform id, not here.
  void set_transforms(std::span<const geom::Transform3D<float>> transforms);
  // All four that a primitive draw reads, at once.
  void set_records(const GpuCacheBlocks& blocks, const PrimitiveHeaders& headers,
                   std::span<const RenderTaskRecord> tasks,
                   std::span<const geom::Transform3D<float>> transforms);
  // The same with one picture task over the whole target and the identity transform.
  void set_records(const GpuCacheBlocks& blocks, const PrimitiveHeaders& headers);

  // A texture holding `bytes` (level 0 of every layer, rows from the first texel row up); the
  // bench does not keep it.
  gl::Texture make_texture(api::TextureTarget target, api::ImageFormat format, int32_t width,
                           int32_t height, std::span<const uint8_t> bytes, int32_t layers = 1,
                           TextureFilter filter = TextureFilter::Nearest);
  // Takes `texture` for `unit`, replacing (and deleting) the unit's earlier one.
  void set_texture(int32_t unit, gl::Texture texture);

  // Builds the program with `layout` (linking it when needed), binds it with its samplers, a
  // projection of target pixels (origin at the first pixel of the read-back, y growing with the
  // rows read back) and `mode`, then draws `count` instances of the unit quad. Blending and
  // depth are left as the caller set them.
  // The projection is the renderer's orthographic one (depth from -4194304 to 4194303), so that
  // z ids of primitive headers stay in the view volume.
  void draw(Program& program, const VertexDescriptor& layout, int32_t mode,
            std::span<const uint8_t> instances, size_t count);
  // Primitive instances, with the primitive layout.
  void draw(Program& program, std::span<const PrimitiveInstanceData> instances, int32_t mode = 0);
  void clear(Texel color = {0, 0, 0, 0});
  // Rows from the bottom of the target, as GL reads them; RGBA8 channels as fractions of 255.
  std::vector<Texel> read(int32_t x, int32_t y, int32_t width, int32_t height);

  gl::Texture& target() { return target_; }

 private:
  void set_data(int32_t unit, api::ImageFormat format, std::span<const uint8_t> bytes,
                size_t texel_count);

  Device& device_;
  gl::Texture target_;
  std::vector<std::pair<int32_t, gl::Texture>> data_textures_;
};

// A device over the flavour's context (built-in sources unless the options say otherwise, GL
// errors fatal) inside one device frame per test, with a bench whose target is `kBenchWidth` ×
// `kBenchHeight` RGBA32F unless the fixture asks for another.
class ShaderBenchTest : public GlFlavourTest {
 protected:
  static constexpr int32_t kBenchWidth = 64;
  static constexpr int32_t kBenchHeight = 64;

  ShaderBenchTest() = default;
  ShaderBenchTest(int32_t width, int32_t height,
                  api::ImageFormat format = api::ImageFormat::RGBAF32)
      : width_(width), height_(height), format_(format) {}

  void SetUp() override;
  // Deletes the bench and the programs, then ends the frame; a fixture releases its own GL
  // objects first.
  void TearDown() override;

  // The options `SetUp` creates the device with; a fixture may change them before that.
  DeviceOptions& device_options() { return options_; }
  Device& device() { return *device_; }
  ShaderBench& bench() { return *bench_; }
  // A program of the built-in source `name` with `features`, deleted at the end of the test;
  // linked on its first draw, or by `link`.
  Program& program(std::string_view name, std::vector<std::string_view> features = {});
  // Links a new program of `name` with `features` and the primitive layout; the driver's error.
  std::optional<ShaderError> link(std::string_view name, std::vector<std::string_view> features);
  // A new program of `name` without features linked with `layout`; null (and a test failure with
  // the driver's log) when it does not link.
  Program* linked(std::string_view name, const VertexDescriptor& layout);

 private:
  int32_t width_ = kBenchWidth;
  int32_t height_ = kBenchHeight;
  api::ImageFormat format_ = api::ImageFormat::RGBAF32;
  DeviceOptions options_;
  std::optional<Device> device_;
  std::optional<ShaderBench> bench_;
  std::deque<Program> programs_;
};

}  // namespace vexil::test
