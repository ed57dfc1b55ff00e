// The tile-composite program on the real driver: a picture-cache tile drawn from its layer of a
// texture array, cut to its device clip rect with UVs that still map the tile one to one, and
// multiplied by the instance colour.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"

namespace vexil {
namespace {

using test::Texel;

constexpr int32_t kSize = 64;
constexpr int32_t kTile = 16;

// Texel (x, y) of layer l of the tile texture; layer 0 is a decoy.
std::array<uint8_t, 4> tile_texel(int32_t x, int32_t y, int32_t layer) {
  return {uint8_t(15 * x + 5), uint8_t(15 * y + 5), uint8_t(layer == 0 ? 0 : 200),
          uint8_t(255 - 4 * x - 2 * y)};
}

class CompositeOnDriver : public test::ShaderBenchTest {};

TEST_P(CompositeOnDriver, ATileDrawsItsLayerOnlyInsideItsClipRectWithUnchangedUvs) {
  std::vector<uint8_t> bytes;
  for (int32_t l = 0; l < 2; ++l)
    for (int32_t y = 0; y < kTile; ++y)
      for (int32_t x = 0; x < kTile; ++x)
        for (uint8_t b : tile_texel(x, y, l)) bytes.push_back(b);
  bench().set_texture(test::kColor0Unit,
                      bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                           kTile, kTile, bytes, 2));

  struct Case {
    const char* what;
    geom::DeviceRect clip;
    // Pixels drawn (x0, y0, x1, y1).
    std::array<int32_t, 4> drawn;
  };
  const geom::DeviceRect tile{{8, 12}, {kTile, kTile}};
  const Case cases[] = {
      {"a clip rect larger than the tile", {{0, 0}, {64, 64}}, {8, 12, 24, 28}},
      {"the left half", {{8, 12}, {8, 16}}, {8, 12, 16, 28}},
      {"the bottom half, reaching past the tile", {{0, 20}, {64, 64}}, {8, 20, 24, 28}},
      {"a clip rect beside the tile", {{30, 0}, {10, 64}}, {0, 0, 0, 0}},
  };
  const api::PremultipliedColorF color{0.5f, 0.25f, 1.0f, 0.5f};
  const std::array<float, 4> c = {color.r, color.g, color.b, color.a};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const CompositeInstance instance{
        .rect = tile, .clip_rect = k.clip, .color = color, .layer = 1, .z_id = 0};
    bench().clear();
    bench().draw(program("composite"), vertex_descriptor(VertexArrayKind::Composite), 0,
                 record_bytes(std::span(&instance, 1)), 1);
    const std::vector<Texel> pixels = bench().read(0, 0, kSize, kSize);
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const bool inside = x >= k.drawn[0] && x < k.drawn[2] && y >= k.drawn[1] && y < k.drawn[3];
        const std::array<uint8_t, 4> t = tile_texel(x - 8, y - 12, 1);
        const Texel& p = pixels[size_t(y * kSize + x)];
        for (size_t i = 0; i < 4; ++i) {
          const float want = inside ? c[i] * t[i] / 255.0f : 0.0f;
          ASSERT_NEAR(p[i], want, 1e-4) << "pixel (" << x << ", " << y << ") channel " << i;
        }
      }
    }
  }
}

VX_INSTANTIATE_GL_FLAVOURS(CompositeOnDriver);

}  // namespace
}  // namespace vexil
