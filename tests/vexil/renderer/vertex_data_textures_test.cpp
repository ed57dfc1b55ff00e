// The frame data textures on the driver in both context kinds: records land row by row at the
// addresses the shaders compute, the last row is padded with zeroed records, heights follow the
// data with a slack of 10 rows and a floor of 2, an empty list keeps what was uploaded, and each
// texture ends up bound on its sampler unit.
#include "vexil/src/renderer/vertex_data_textures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/vexil/renderer/support/texture_readback.h"

namespace vexil {
namespace {

class FrameDataTextureOnDriver : public test::GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    DeviceOptions options;
    options.panic_on_gl_error = true;
    device_.emplace(Device::create(shared_gl(), std::move(options)));
    device_->begin_frame();
  }
  void TearDown() override {
    device_->end_frame();
    device_.reset();
    GlFlavourTest::TearDown();
  }

  std::optional<Device> device_;
};

// Component k of record i: distinct and exact in both f32 and i32.
template <typename T>
std::vector<T> records(size_t count) {
  constexpr size_t kWords = sizeof(T) / 4;
  std::vector<T> out(count);
  for (size_t i = 0; i < count; ++i) {
    std::array<int32_t, kWords> words{};
    for (size_t k = 0; k < kWords; ++k) words[k] = static_cast<int32_t>(i * 64 + k + 1);
    if constexpr (std::is_same_v<T, PrimitiveHeaderI>) {
      std::memcpy(static_cast<void*>(&out[i]), words.data(), sizeof(T));
    } else {
      std::array<float, kWords> floats{};
      for (size_t k = 0; k < kWords; ++k) floats[k] = static_cast<float>(words[k]);
      std::memcpy(static_cast<void*>(&out[i]), floats.data(), sizeof(T));
    }
  }
  return out;
}

struct UploadCase {
  std::string what;
  api::ImageFormat format;
  size_t count;
  uint32_t texels_per_item;
  int32_t height;
};

template <typename T>
void upload(Device& device, FrameDataTexture& texture, size_t count) {
  const std::vector<T> items = records<T>(count);
  texture.update(device, std::span<const T>(items), TextureSampler::RenderTasks);
}

TEST_P(FrameDataTextureOnDriver, RecordsLandRowByRowAndTheLastRowIsZeroPadded) {
  const UploadCase cases[] = {
      {"one float header", api::ImageFormat::RGBAF32, 1, 2, 2},
      {"600 float headers in two rows", api::ImageFormat::RGBAF32, 600, 2, 2},
      {"600 integer headers in two rows", api::ImageFormat::RGBAI32, 600, 2, 2},
      {"129 transforms in two rows", api::ImageFormat::RGBAF32, 129, 8, 2},
      {"three full rows of tasks", api::ImageFormat::RGBAF32, 3 * 512, 2, 3},
      {"an empty list before any texture", api::ImageFormat::RGBAF32, 0, 2, 2},
  };
  for (const UploadCase& c : cases) {
    FrameDataTexture texture = FrameDataTexture::new_(*device_, c.format);
    if (c.format == api::ImageFormat::RGBAI32) {
      upload<PrimitiveHeaderI>(*device_, texture, c.count);
    } else if (c.texels_per_item == 8) {
      upload<TransformData>(*device_, texture, c.count);
    } else {
      upload<PrimitiveHeaderF>(*device_, texture, c.count);
    }
    ASSERT_TRUE(texture.texture) << c.what;
    EXPECT_EQ(texture.texture->width(), 1024) << c.what;
    EXPECT_EQ(texture.height(), c.height) << c.what;

    // Item i sits at row i / n, column (i mod n) × t; a texel holds four consecutive words.
    const size_t per_row = 1024 / c.texels_per_item;
    const size_t rows_uploaded = c.count == 0 ? 1 : (c.count + per_row - 1) / per_row;
    const auto texels = test::read_texture(*device_, *texture.texture);
    size_t mismatches = 0;
    for (size_t row = 0; row < rows_uploaded; ++row) {
      for (size_t column = 0; column < 1024; ++column) {
        const size_t item = row * per_row + column / c.texels_per_item;
        for (size_t ch = 0; ch < 4; ++ch) {
          const size_t word = (column % c.texels_per_item) * 4 + ch;
          const double expected = item < c.count ? static_cast<double>(item * 64 + word + 1) : 0;
          if (texels[row * 1024 + column][ch] != expected && mismatches++ < 5) {
            ADD_FAILURE() << c.what << ": texel (" << column << ", " << row << ") channel " << ch
                          << " reads " << texels[row * 1024 + column][ch] << ", not " << expected;
          }
        }
      }
    }
    texture.deinit(*device_);
  }
}

TEST_P(FrameDataTextureOnDriver, HeightFollowsTheDataWithTenRowsOrHalfTheTextureOfSlack) {
  FrameDataTexture texture = FrameDataTexture::new_(*device_, api::ImageFormat::RGBAF32);
  const uint64_t created = device_->textures_created();
  upload<RenderTaskData>(*device_, texture, 12 * 512);
  ASSERT_EQ(texture.height(), 12);
  const gl::GLuint first = texture.texture->id;

  // 5 + 10 >= 12: kept.
  upload<RenderTaskData>(*device_, texture, 5 * 512);
  EXPECT_EQ(texture.height(), 12);
  EXPECT_EQ(texture.texture->id, first);

  // 1 + 10 < 12 and 2 x 1 < 12: replaced by the smallest texture.
  upload<RenderTaskData>(*device_, texture, 1);
  EXPECT_EQ(texture.height(), 2);
  EXPECT_EQ(device_->textures_created() - created, 2u);

  // Frames of 35 rows with one of 53 among them (every cached drawing made again): the texture
  // grows once and stays, since 35 rows use more than half of it.
  for (const int rows : {35, 53, 35, 35, 53, 35}) {
    upload<RenderTaskData>(*device_, texture, static_cast<size_t>(rows) * 512);
  }
  EXPECT_EQ(texture.height(), 53);
  EXPECT_EQ(device_->textures_created() - created, 4u);
  // Less than half of it in use, and by more than ten rows: smaller again.
  upload<RenderTaskData>(*device_, texture, 26 * 512);
  EXPECT_EQ(texture.height(), 26);
  texture.deinit(*device_);
}

TEST_P(FrameDataTextureOnDriver, AnEmptyListKeepsTheLastUpload) {
  FrameDataTexture texture = FrameDataTexture::new_(*device_, api::ImageFormat::RGBAF32);
  upload<RenderTaskData>(*device_, texture, 3);
  const gl::GLuint id = texture.texture->id;
  upload<RenderTaskData>(*device_, texture, 0);
  EXPECT_EQ(texture.texture->id, id);
  const auto texels = test::read_texture(*device_, *texture.texture);
  EXPECT_EQ(texels[5][3], 2 * 64 + 8);  // record 2, last word
  texture.deinit(*device_);
}

TEST_P(FrameDataTextureOnDriver, EachTextureIsBoundOnItsSamplerUnit) {
  VertexDataTextures textures = VertexDataTextures::new_(*device_);
  const auto headers_f = records<PrimitiveHeaderF>(4);
  const auto headers_i = records<PrimitiveHeaderI>(4);
  const auto transforms = records<TransformData>(2);
  const auto tasks = records<RenderTaskData>(7);
  textures.update(*device_, headers_f, headers_i, transforms, tasks);

  const struct {
    const FrameDataTexture& texture;
    size_t unit;
  } expected[] = {{textures.prim_header_f_texture, 9},
                  {textures.prim_header_i_texture, 10},
                  {textures.transforms_texture, 6},
                  {textures.render_task_texture, 7}};
  for (const auto& e : expected) {
    EXPECT_EQ(test::bound_on_unit(gl(), e.unit, gl::TEXTURE_BINDING_2D), e.texture.texture->id)
        << "unit " << e.unit;
  }
  EXPECT_EQ(textures.prim_header_i_texture.texture->format, api::ImageFormat::RGBAI32);
  textures.deinit(*device_);
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(FrameDataTextureOnDriver);

}  // namespace vexil
