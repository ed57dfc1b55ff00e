// The GPU-cache scatter program, gpu_cache_update, on the real driver: blocks drawn as points
// through a vertex array of two streams (texel centres as normalised u16, block values as
// floats) land each on its own texel of an RGBA32F cache texture, bit for bit, and nowhere else.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

using test::Texel;

constexpr int32_t kCacheWidth = 1024;

struct Block {
  int32_t u, v;  // column, row
  Texel value;
};

// The point of a block's texel: its centre as a fraction of the texture in unsigned 16-bit
// normalised form, (2 i + 1) * 2^15 / extent in integers.
uint16_t texel_centre(int32_t index, int32_t extent) {
  return static_cast<uint16_t>(((2 * index + 1) * 32768) / extent);
}

// Values that a half-float or medium-precision path would change.
Texel block_value(int32_t u, int32_t v) {
  return {static_cast<float>(u) + 0.1f, static_cast<float>(v) * 1.0000001f + 1e-7f, -3.0e38f,
          1.17549435e-38f * static_cast<float>(u + 1)};
}

class GpuCacheUpdateOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    DeviceOptions options;
    options.panic_on_gl_error = true;
    device_.emplace(Device::create(shared_gl(), std::move(options)));
    device_->begin_frame();
    program_.emplace(device_->create_program("gpu_cache_update", build::shader_feature_text({})));
  }
  void TearDown() override {
    device_->delete_program(*program_);
    device_->end_frame();
    device_.reset();
    GlFlavourTest::TearDown();
  }

  // Scatters `blocks` into a fresh cache texture of `height` rows cleared to `background` and
  // returns all of its texels, row by row.
  std::vector<Texel> scatter(int32_t height, const std::vector<Block>& blocks, Texel background) {
    if (!program_->is_initialized()) {
      std::optional<ShaderError> error =
          device_->link_program(*program_, kGpuCacheScatterVertexDescriptor);
      if (error) {
        ADD_FAILURE() << error->log;
        return {};
      }
    }
    test::ShaderBench cache(*device_, kCacheWidth, height);
    cache.clear(background);

    std::vector<std::array<uint16_t, 2>> positions;
    std::vector<Texel> values;
    for (const Block& b : blocks) {
      positions.push_back({texel_centre(b.u, kCacheWidth), texel_centre(b.v, height)});
      values.push_back(b.value);
    }
    gl::GlFunctionTable& gl = device_->gl();
    const std::vector<gl::GLuint> buffers = gl.gen_buffers(2);
    auto fill = [&](gl::GLuint buffer, const void* data, size_t bytes) {
      gl.bind_buffer(gl::ARRAY_BUFFER, buffer);
      gl.buffer_data(gl::ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(bytes), data, gl::STREAM_DRAW);
    };
    fill(buffers[0], positions.data(), positions.size() * sizeof(positions[0]));
    fill(buffers[1], values.data(), values.size() * sizeof(Texel));
    const std::span<const VertexAttribute> attributes =
        kGpuCacheScatterVertexDescriptor.vertex_attributes;
    const VertexStream streams[] = {{attributes.first(1), buffers[0]},
                                    {attributes.subspan(1), buffers[1]}};
    CustomVAO vao = device_->create_custom_vao(streams);

    gl.disable(gl::DEPTH_TEST);
    gl.disable(gl::BLEND);
    device_->bind_program(*program_);
    device_->bind_custom_vao(vao);
    device_->bind_draw_target(DrawTarget::from_texture(cache.target(), 0, false));
    gl.draw_arrays(gl::POINTS, 0, static_cast<gl::GLsizei>(blocks.size()));

    std::vector<Texel> texels = cache.read(0, 0, kCacheWidth, height);
    device_->delete_custom_vao(vao);
    gl.delete_buffers(buffers);
    return texels;
  }

  std::optional<Device> device_;
  std::optional<Program> program_;
};

TEST_P(GpuCacheUpdateOnDriver, ScatteringNBlocksWritesExactlyThoseNTexelsBitForBit) {
  struct Case {
    std::string what;
    int32_t height;
    std::vector<std::array<int32_t, 2>> addresses;
  };
  const Case cases[] = {
      {"the smallest cache", 2, {{0, 0}, {1023, 0}, {0, 1}, {1023, 1}}},
      // Rows of an odd count do not fall on exact fractions of 2^16.
      {"a run of neighbours and the corners",
       3,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {1023, 0}, {512, 1}, {0, 2}, {1022, 2}, {1023, 2}}},
      // Tall: one row is a small fraction of the normalised range.
      {"a tall cache", 1500, {{7, 0}, {1023, 750}, {0, 1498}, {300, 1499}, {1023, 1499}}},
  };
  const Texel background = {-1, -2, -3, -4};
  for (const Case& c : cases) {
    std::vector<Block> blocks;
    for (const auto& [u, v] : c.addresses) blocks.push_back({u, v, block_value(u, v)});
    const std::vector<Texel> texels = scatter(c.height, blocks, background);
    ASSERT_EQ(texels.size(), static_cast<size_t>(kCacheWidth * c.height)) << c.what;

    size_t written = 0;
    for (const Texel& t : texels) written += std::memcmp(&t, &background, sizeof(Texel)) != 0;
    EXPECT_EQ(written, blocks.size()) << c.what;
    for (const Block& b : blocks) {
      const Texel& t = texels[static_cast<size_t>(b.v * kCacheWidth + b.u)];
      EXPECT_EQ(std::memcmp(&t, &b.value, sizeof(Texel)), 0)
          << c.what << ": block at " << b.u << ", " << b.v << " reads " << t[0] << " " << t[1]
          << " " << t[2] << " " << t[3];
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(GpuCacheUpdateOnDriver);

}  // namespace vexil
