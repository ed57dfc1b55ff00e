// Tile composition on the driver in both context kinds, read back by pixel: opaque tiles from
// texture layers and solid colours, blended tiles behind the depth test, clear tiles, batching
// by texture, and partial present with its dirty rectangle and limited clear. The
// pixel-local-storage quads, which this driver cannot run, on a scripted table.
#include "vexil/src/renderer/composite_tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/device/query_gl.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/profiler.h"
#include "vexil/src/renderer/error.h"
#include "vexil/src/renderer/texture_resolver.h"

namespace vexil {
namespace {

using Pixel = std::array<uint8_t, 4>;

// These bytes are compared exactly with what is read back, so they fit pixels that one opaque draw
// or a clear leaves; blended pixels are checked with a tolerance instead.
constexpr Pixel kRed = {255, 0, 0, 255};
constexpr Pixel kGreen = {0, 255, 0, 255};
constexpr Pixel kBlue = {0, 0, 255, 255};
constexpr Pixel kTransparent = {0, 0, 0, 0};

// SetUp fills A with two layers, red then green, and B with a single blue layer. Tests without a
// driver use the ids as plain values only.
constexpr CacheTextureId kTextureA{1};
constexpr CacheTextureId kTextureB{2};

// Takes an origin and a size, not two corners: rect(30, 10, 5, 5) ends at (35, 15).
geom::DeviceRect rect(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

// The one rectangle serves as both the tile's area and its clip, and the dirty rectangle stays
// empty. A tile made here therefore counts as unchanged under partial present until a test sets
// its dirty_rect.
CompositeTile tile_of(CompositeTileSurface surface, geom::DeviceRect r, int32_t z) {
  return CompositeTile{std::move(surface), TileId{}, r, r, geom::DeviceRect{}, z};
}

// The layer belongs to the tile, not to the texture id, so two tiles can show different layers and
// still share one texture binding.
CompositeTile texture_tile(CacheTextureId texture, int32_t layer, geom::DeviceRect r,
                           int32_t z = 0) {
  return tile_of({CompositeTileSurface::Texture{ResolvedSurfaceTexture{
                     ResolvedSurfaceTexture::TextureCache{texture, Swizzle::Rgba, layer}}}},
                 r, z);
}

CompositeTile color_tile(api::ColorF color, geom::DeviceRect r, int32_t z = 0) {
  return tile_of({CompositeTileSurface::Color{color}}, r, z);
}

CompositeTile clear_tile(geom::DeviceRect r, int32_t z = 0) {
  return tile_of({CompositeTileSurface::Clear{}}, r, z);
}

// The two corners are rounded, not the origin and the size. In the first case x runs from 10.4 to
// 30.6, which round to 10 and 31 and give a width of 21, where rounding the width of 20.2 by
// itself would give 20.
TEST(CombinedDirtyRect, RoundsTheUnionOfOpaqueAndAlphaTileCornersHalfAwayFromZero) {
  struct Case {
    std::vector<geom::DeviceRect> opaque;
    std::vector<geom::DeviceRect> alpha;
    // In the third case the opaque tile spans (4, 4) to (6, 6) and the alpha tile (10, 1) to (15,
    // 2), so the union spans (4, 1) to (15, 6) and its size is 11 by 5.
    geom::DeviceIntRect expected;
  };
  const Case cases[] = {
      // Corners (10.4, 10.6) and (30.6, 15.6).
      {{rect(10.4f, 10.6f, 20.2f, 5.0f)}, {}, {{10, 11}, {21, 5}}},
      // Empty rectangles drop out of the union, whichever list they are in.
      {{rect(0, 0, 0, 0), rect(4, 4, 2, 2)}, {rect(0, 0, 0, 0)}, {{4, 4}, {2, 2}}},
      {{rect(4, 4, 2, 2)}, {rect(10, 1, 5, 1)}, {{4, 1}, {11, 5}}},
      // x: round(-2.5) = -3 to round(-1.5) = -2; y: round(-0.5) = -1 to round(0.5) = 1.
      {{}, {rect(-2.5f, -0.5f, 1.0f, 1.0f)}, {{-3, -1}, {1, 2}}},
      {{rect(0, 0, 0, 0)}, {}, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    CompositeState state;
    for (const geom::DeviceRect& r : c.opaque) {
      state.opaque_tiles.push_back(color_tile(api::ColorF::WHITE, r));
      // color_tile leaves this empty, and only the dirty rectangle counts towards the union.
      state.opaque_tiles.back().dirty_rect = r;
    }
    for (const geom::DeviceRect& r : c.alpha) {
      state.alpha_tiles.push_back(color_tile(api::ColorF::WHITE, r));
      state.alpha_tiles.back().dirty_rect = r;
    }
    EXPECT_EQ(combined_dirty_rect(state), c.expected);
  }
}

// The largest 32-bit signed integer is 2147483647. 3e9 lies above it and is exactly representable
// as a float, so the message can be matched digit for digit.
TEST(CombinedDirtyRectDeathTest, ACornerBeyondThirtyTwoBitsIsFatal) {
  CompositeState state;
  state.opaque_tiles.push_back(color_tile(api::ColorF::WHITE, rect(0, 0, 1, 1)));
  state.opaque_tiles.back().dirty_rect = rect(0, 0, 3e9f, 1);
  EXPECT_DEATH(combined_dirty_rect(state),
               vx_test::exact("dirty rectangle corner 3000000000 does not fit in 32 bits"));
}

// Only clip_rect is narrowed; the instance keeps the tile's full rectangle even where part of it
// is cut away. In the third case x runs from 25 to min(30, 125) and y from 10 to min(30, 12),
// which leaves a clip of 5 by 2.
TEST(CompositeInstance, ClipsToTheReferenceAndSkipsTilesThatOnlyTouchIt) {
  struct Case {
    geom::DeviceRect clip;
    // Without a value, the clip is cut to the tile's own rectangle, as the second case shows: a
    // clip of 15 by 40 from the origin leaves (10, 10) to (15, 30).
    std::optional<geom::DeviceRect> partial;
    std::optional<geom::DeviceRect> expected_clip;
  };
  const geom::DeviceRect tile_rect = rect(10, 10, 20, 20);
  const Case cases[] = {
      {tile_rect, std::nullopt, tile_rect},
      {rect(0, 0, 15, 40), std::nullopt, rect(10, 10, 5, 20)},
      {tile_rect, rect(25, 0, 100, 12), rect(25, 10, 5, 2)},
      // Sharing only an edge with the reference is no overlap, on either axis and side.
      {tile_rect, rect(30, 10, 5, 5), std::nullopt},
      {tile_rect, rect(10, 0, 5, 10), std::nullopt},
      {rect(30, 10, 4, 4), std::nullopt, std::nullopt},
      // An empty partial rectangle (nothing changed) skips every tile.
      {tile_rect, rect(0, 0, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    CompositeTile tile = color_tile(api::ColorF{1.0f, 0.5f, 0.0f, 0.5f}, tile_rect, 7);
    tile.clip_rect = c.clip;
    const std::optional<CompositeInstance> instance = composite_instance(tile, c.partial);
    // Fatal, because the lines below dereference expected_clip as soon as there is an instance.
    ASSERT_EQ(instance.has_value(), c.expected_clip.has_value());
    if (!instance) continue;
    EXPECT_EQ(instance->rect, tile_rect);
    EXPECT_EQ(instance->clip_rect, *c.expected_clip);
    // The tile's colour has straight alpha and the instance's is premultiplied: 1 × 0.5, 0.5 × 0.5
    // and 0 × 0.5, with the alpha kept at 0.5.
    EXPECT_EQ(instance->color, (api::PremultipliedColorF{0.5f, 0.25f, 0.0f, 0.5f}));
    EXPECT_EQ(instance->layer, 0.0f);
    EXPECT_EQ(instance->z_id, 7.0f);
  }
}

// The textures returned here decide whether neighbouring tiles can share a draw. Solid and clear
// tiles name the same placeholder, so they fit each other but not a tile that has a real texture.
TEST(CompositeTileSource, TexturesDrawWhiteFromTheirLayerColoursAndClearsFromThePlaceholder) {
  const TextureSource dummy{TextureSource::Dummy{}};
  const CompositeTileSource textured =
      composite_tile_source(texture_tile(kTextureA, 3, rect(0, 0, 1, 1)));
  EXPECT_EQ(textured.color, api::ColorF::WHITE);
  EXPECT_EQ(textured.layer, 3.0f);
  const TextureSource a{TextureSource::TextureCache{kTextureA, Swizzle::Rgba}};
  // The tile's texture takes the first two slots and the third stays at its default; the
  // placeholder below is laid out the same way.
  EXPECT_EQ(textured.textures, (BatchTextures{{a, a, TextureSource{}}}));

  const CompositeTileSource cleared = composite_tile_source(clear_tile(rect(0, 0, 1, 1)));
  EXPECT_EQ(cleared.color, api::ColorF::BLACK);
  EXPECT_EQ(cleared.textures, (BatchTextures{{dummy, dummy, TextureSource{}}}));
  // The colour comes back with its alpha not yet multiplied in; composite_instance does that step.
  const api::ColorF blue{0, 0, 1, 0.5f};
  EXPECT_EQ(composite_tile_source(color_tile(blue, rect(0, 0, 1, 1))).color, blue);
}

// This path draws from the texture cache, from solid colours and from clears. A native surface has
// no cache texture to bind, so reaching this point with one ends the process.
TEST(CompositeTileSourceDeathTest, ANativeSurfaceTileIsFatal) {
  const CompositeTile tile =
      tile_of({CompositeTileSurface::Texture{ResolvedSurfaceTexture{
                  ResolvedSurfaceTexture::Native{NativeTileId{}, geom::DeviceIntSize{256, 256}}}}},
              rect(0, 0, 1, 1), 0);
  EXPECT_DEATH(composite_tile_source(tile),
               vx_test::exact("bug: found native surface in simple composite path"));
}

// Makes an array texture with one solid 4×4 layer for each given colour. With a single colour per
// layer and nearest filtering, a tile of any size shows exactly that colour, so tests can compare
// pixels without regard to scaling.
gl::Texture filled_texture(Device& device, std::initializer_list<Pixel> layers) {
  constexpr int32_t kSize = 4;
  Result<gl::Texture, TextureError> created = device.create_texture(
      api::TextureTarget::Array, api::ImageFormat::RGBA8, kSize, kSize, TextureFilter::Nearest,
      std::nullopt, static_cast<int32_t>(layers.size()));
  if (created.is_err()) {
    ADD_FAILURE() << created.error().message;
    // The function must return a texture and has none to give, so it reports the failure and then
    // ends the process.
    std::abort();
  }
  gl::Texture texture = std::move(created).value();
  // Layers follow one another in one buffer, 4 × 4 texels of 4 bytes each: 64 bytes a layer, so
  // 128 bytes for the two layers of A.
  std::vector<uint8_t> texels;
  for (const Pixel& p : layers) {
    for (int32_t i = 0; i < kSize * kSize; ++i) texels.insert(texels.end(), p.begin(), p.end());
  }
  device.upload_texture_immediate(texture, texels);
  return texture;
}

// Holds what a TileCompositor needs, with one device frame open from SetUp to TearDown. The draw
// count, dirty rectangles, counters and errors are kept across calls, so a test that composites
// twice must reset those it checks again.
class CompositeTilesOnDriver : public test::GlFlavourTest {
 protected:
  // The base class goes first because the device is made from its GL context. Shaders, vertex
  // arrays and textures then come from the device, after its frame has begun.
  void SetUp() override {
    GlFlavourTest::SetUp();
    DeviceOptions options;
    options.panic_on_gl_error = true;
    device_.emplace(Device::create(shared_gl(), std::move(options)));
    device_->begin_frame();
    Result<Shaders, ShaderError> shaders = Shaders::create(*device_, ShaderOptions{});
    ASSERT_TRUE(shaders.is_ok());
    shaders_.emplace(std::move(shaders).value());
    composite_vao_ = quad_vao(VertexArrayKind::Composite);
    resolve_vao_ = quad_vao(VertexArrayKind::Resolve);
    resolver_.emplace(TextureResolver::new_(*device_));
    resolver_->texture_cache_map.emplace(kTextureA, filled_texture(*device_, {kRed, kGreen}));
    resolver_->texture_cache_map.emplace(kTextureB, filled_texture(*device_, {kBlue}));
    profiler_.emplace(shared_gl(), GpuDebugMethod::None, false);
  }
  // The GL objects are released through the device while its frame is still open, and the device
  // goes before the base class's own teardown.
  void TearDown() override {
    if (device_) {
      resolver_->deinit(*device_);
      shaders_->deinit(*device_);
      device_->delete_vao(composite_vao_);
      device_->delete_vao(resolve_vao_);
      device_->end_frame();
    }
    device_.reset();
    GlFlavourTest::TearDown();
  }

  // Both kinds share the same static quad and differ only in their vertex layout. The per-instance
  // data is not set here; it is uploaded when tiles are drawn.
  VAO quad_vao(VertexArrayKind kind) {
    VAO vao = device_->create_vao(vertex_descriptor(kind));
    device_->update_vao_indices(
        vao, {reinterpret_cast<const uint8_t*>(kQuadIndices.data()), sizeof(kQuadIndices)},
        BufferUsageHint::Static);
    device_->update_vao_main_vertices(
        vao, {reinterpret_cast<const uint8_t*>(kQuadVertices.data()), sizeof(kQuadVertices)},
        BufferUsageHint::Static);
    return vao;
  }

  // Made anew for each use, so it takes up the clear colour and debug flags a test has just set.
  // Counts and the redraw request are written back to the fixture's members, where the tests read
  // them.
  TileCompositor compositor() {
    return TileCompositor{*device_,       *shaders_,    composite_vao_, resolve_vao_,
                          *resolver_,     *profiler_,   counters_,      errors_,
                          redraw_needed_, clear_color_, debug_flags_};
  }

  // The whole 64×64 framebuffer, origin at the bottom left, y = 0 at the top of the image.
  DrawTarget framebuffer() const {
    return DrawTarget{DrawTarget::Default{{{0, 0}, {kWidth, kHeight}}, {kWidth, kHeight}, false}};
  }

  // With max_partial_present_rects at 0, partial present is off and dirty rectangles are ignored,
  // so tiles with an empty one are still drawn.
  void composite(const CompositeState& state, uint64_t max_partial_present_rects = 0,
                 bool clear = true) {
    TileCompositor r = compositor();
    const Projection projection =
        Projection::from_array(debug_projection({kWidth, kHeight}, 1.0f, false));
    composite_tiles(r, state, clear, framebuffer(), projection, {draw_calls_, dirty_rects_},
                    max_partial_present_rects);
    // A fatal assertion leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(errors_.empty());
  }

  // Takes the coordinates the tiles are placed in, y counted from the top. Each call reads the
  // framebuffer back again, so it shows whatever has been drawn up to then.
  Pixel at(int32_t x, int32_t y) { return host().read_pixels().pixel(x, y); }

  std::optional<Device> device_;
  std::optional<Shaders> shaders_;
  VAO composite_vao_;
  VAO resolve_vao_;
  std::optional<TextureResolver> resolver_;
  std::optional<GpuProfiler> profiler_;
  RendererProfileCounters counters_;
  std::vector<RendererError> errors_;
  bool redraw_needed_ = false;
  // Transparent by default. Tests that must tell a cleared pixel from a hole or from an untouched
  // one set white.
  std::optional<api::ColorF> clear_color_ = api::ColorF::TRANSPARENT;
  api::DebugFlags debug_flags_ = 0;
  uint64_t draw_calls_ = 0;
  std::vector<geom::DeviceIntRect> dirty_rects_;
};

TEST_P(CompositeTilesOnDriver, OpaqueTilesDrawTheirTextureLayersAndSolidColours) {
  CompositeState state;
  state.opaque_tiles = {texture_tile(kTextureA, 0, rect(0, 0, 32, 32)),
                        texture_tile(kTextureA, 1, rect(32, 0, 32, 32)),
                        color_tile(api::ColorF{1, 1, 0, 1}, rect(0, 32, 32, 32)),
                        texture_tile(kTextureB, 0, rect(32, 32, 32, 32))};
  composite(state);
  EXPECT_EQ(at(5, 5), kRed);
  EXPECT_EQ(at(40, 5), kGreen);
  EXPECT_EQ(at(5, 40), (Pixel{255, 255, 0, 255}));
  EXPECT_EQ(at(40, 40), kBlue);
  // Walked from the last: B, then the colour, then both layers of A in one draw.
  EXPECT_EQ(draw_calls_, 3u);
  // Tiles are counted one by one, whatever the batching: four here, from three draws.
  EXPECT_EQ(counters_.total_picture_tiles.window.sum, 4u);
}

// In the first case both layers of A share a draw, since the layer travels with each instance, and
// B starts a second one. In the third, solid and clear tiles use the same placeholder, so one draw
// holds all three.
TEST_P(CompositeTilesOnDriver, OnlyAnIncompatibleTextureChangeBreaksABatch) {
  struct Case {
    std::vector<CompositeTile> tiles;
    uint64_t draws;
  };
  // The tiles may all cover the same spot because only the number of draws is checked, not the
  // pixels.
  const geom::DeviceRect r = rect(0, 0, 8, 8);
  const Case cases[] = {
      {{texture_tile(kTextureA, 0, r), texture_tile(kTextureA, 1, r),
        texture_tile(kTextureB, 0, r)},
       2},
      // The placeholder of a solid tile does not fit a tile texture.
      {{texture_tile(kTextureA, 0, r), color_tile(api::ColorF::WHITE, r),
        texture_tile(kTextureA, 0, r)},
       3},
      {{color_tile(api::ColorF::WHITE, r), clear_tile(r), color_tile(api::ColorF::BLACK, r)}, 1},
      // A skipped tile between two of one texture keeps their batch whole.
      {{texture_tile(kTextureA, 0, r), texture_tile(kTextureB, 0, rect(100, 100, 8, 8)),
        texture_tile(kTextureA, 0, r)},
       1},
  };
  for (const Case& c : cases) {
    draw_calls_ = 0;
    // draw_tile_list is called directly so that the tiles are taken in the order written;
    // composite_tiles would walk opaque ones from the last.
    TileCompositor compositor = this->compositor();
    const Projection projection =
        Projection::from_array(debug_projection({kWidth, kHeight}, 1.0f, false));
    // The tile at (100, 100) lies wholly outside this clip and yields no instance, so its texture
    // never gets to end the batch.
    draw_tile_list(compositor, c.tiles, projection, rect(0, 0, kWidth, kHeight),
                   {draw_calls_, dirty_rects_});
    EXPECT_EQ(draw_calls_, c.draws);
  }
  // With batching disabled every instance is a draw call of its own.
  debug_flags_ = api::debug_flags::DISABLE_BATCHING;
  draw_calls_ = 0;
  CompositeState state;
  // The same three tiles took two draws above, so the third one comes from the flag alone.
  state.opaque_tiles = cases[0].tiles;
  composite(state);
  EXPECT_EQ(draw_calls_, 3u);
}

// A higher z is nearer. The opaque tile is drawn first and leaves its depth, which then rejects
// the green tile over the left half, while the blue one at z 3 passes and blends.
TEST_P(CompositeTilesOnDriver, BlendedTilesBehindAnOpaqueTileAreRejectedByDepth) {
  CompositeState state;
  // Opaque red in the left half at z 2.
  state.opaque_tiles = {texture_tile(kTextureA, 0, rect(0, 0, 32, 64), 2)};
  // Half-transparent green over everything, behind the red tile.
  state.alpha_tiles = {color_tile(api::ColorF{0, 1, 0, 0.5f}, rect(0, 0, 64, 64), 1),
                       // Half-transparent blue over the top-left corner, in front of the red.
                       color_tile(api::ColorF{0, 0, 1, 0.5f}, rect(0, 0, 16, 16), 3)};
  composite(state);
  EXPECT_EQ(at(20, 40), kRed);
  // Premultiplied halves, within the driver's rounding of 127.5.
  const Pixel green = at(48, 40);
  EXPECT_NEAR(green[1], 128, 1);
  EXPECT_NEAR(green[3], 128, 1);
  EXPECT_EQ(green[0], 0);
  // Red keeps 255 × (1 - 0.5) = 127.5, blue adds 127.5, and alpha is 0.5 + 1 × 0.5 = 1. Had the
  // green tile passed the depth test, it would have left about 64 in the green channel.
  const Pixel over_red = at(4, 4);
  EXPECT_NEAR(over_red[0], 128, 1);
  EXPECT_EQ(over_red[1], 0);
  EXPECT_NEAR(over_red[2], 128, 1);
  EXPECT_EQ(over_red[3], 255);
}

TEST_P(CompositeTilesOnDriver, ClearTilesPunchTransparentHolesWhereTheyAre) {
  // With the fixture's transparent clear, the hole would read the same even if no tile had been
  // drawn.
  clear_color_ = api::ColorF::WHITE;
  CompositeState state;
  state.clear_tiles = {clear_tile(rect(0, 0, 32, 32))};
  composite(state);
  EXPECT_EQ(at(10, 10), kTransparent);
  EXPECT_EQ(at(50, 50), (Pixel{255, 255, 255, 255}));
}

TEST_P(CompositeTilesOnDriver, PartialPresentDrawsAndClearsOnlyTheDirtyRectangle) {
  // What was on screen before: blue everywhere.
  CompositeState before;
  before.opaque_tiles = {texture_tile(kTextureB, 0, rect(0, 0, 64, 64))};
  composite(before);
  // Compositing without partial present reports no dirty rectangle, so the list is still empty for
  // the check after the next call.
  ASSERT_TRUE(dirty_rects_.empty());

  // Two red tiles; only the top-left one changed, in (10.4, 10.6, 20.2, 5.0).
  clear_color_ = api::ColorF::WHITE;
  CompositeState state;
  state.opaque_tiles = {texture_tile(kTextureA, 0, rect(0, 0, 32, 32)),
                        texture_tile(kTextureA, 0, rect(32, 32, 32, 32))};
  // Rounded, this spans (10, 11) up to but not including (31, 16). The points probed below are its
  // first and last pixels and their neighbours just outside. The second tile keeps an empty dirty
  // rectangle and lies outside this one, hence the single draw.
  state.opaque_tiles[0].dirty_rect = rect(10.4f, 10.6f, 20.2f, 5.0f);
  draw_calls_ = 0;
  composite(state, 1);
  EXPECT_EQ(dirty_rects_, (std::vector<geom::DeviceIntRect>{{{10, 11}, {21, 5}}}));
  EXPECT_EQ(draw_calls_, 1u);
  EXPECT_EQ(at(10, 11), kRed);
  EXPECT_EQ(at(30, 15), kRed);
  // Outside the dirty rectangle nothing was cleared or drawn, not even the unchanged tile.
  EXPECT_EQ(at(31, 15), kBlue);
  EXPECT_EQ(at(10, 10), kBlue);
  EXPECT_EQ(at(10, 16), kBlue);
  EXPECT_EQ(at(40, 40), kBlue);

  // Nothing changed: nothing is reported, cleared or drawn.
  dirty_rects_.clear();
  draw_calls_ = 0;
  // Both tiles are now unchanged, so the union is empty and every tile is skipped, though the
  // tiles themselves are still in the list.
  state.opaque_tiles[0].dirty_rect = {};
  composite(state, 1);
  EXPECT_TRUE(dirty_rects_.empty());
  EXPECT_EQ(draw_calls_, 0u);
  EXPECT_EQ(at(40, 40), kBlue);
}

// The whole device rectangle is reported when a redraw was requested or the tiles' dirty
// rectangles are not valid; otherwise their union is. The request is dropped only once a report
// has been made.
TEST_P(CompositeTilesOnDriver, AFullRedrawReportsTheDeviceRectangleOnceAndClearsTheRequest) {
  struct Step {
    uint64_t max_rects;
    bool redraw_needed;
    bool dirty_rects_are_valid;
    std::vector<geom::DeviceIntRect> reported;
    bool redraw_needed_after;
  };
  const geom::DeviceIntRect full{{0, 0}, {kWidth, kHeight}};
  const geom::DeviceIntRect dirty{{1, 2}, {3, 4}};
  const Step steps[] = {
      // Without partial present nothing is reported and the request waits.
      {0, true, true, {}, true},
      {2, true, true, {full}, false},
      {2, false, true, {dirty}, false},
      {2, false, false, {full}, false},
  };
  for (const Step& s : steps) {
    // Set from the step each time, so no step depends on what the one before left behind.
    redraw_needed_ = s.redraw_needed;
    dirty_rects_.clear();
    CompositeState state;
    state.dirty_rects_are_valid = s.dirty_rects_are_valid;
    state.alpha_tiles = {color_tile(api::ColorF::WHITE, rect(0, 0, 8, 8))};
    // Its corners (1, 2) and (4, 6) are whole numbers, so rounding leaves the rectangle as the
    // third step expects it.
    state.alpha_tiles[0].dirty_rect = rect(1, 2, 3, 4);
    composite(state, s.max_rects);
    EXPECT_EQ(dirty_rects_, s.reported);
    EXPECT_EQ(redraw_needed_, s.redraw_needed_after);
  }
}

VX_INSTANTIATE_GL_FLAVOURS(CompositeTilesOnDriver);

// The pixel-local-storage quads, on a scripted driver that offers the extensions.
TEST(PixelLocalStorage, InitAndResolveEachDrawOneQuadInsideTheEnabledStorage) {
  test::RecordingFake gl = test::make_recording_fake(gl::ContextKind::Gles);
  gl.fake->extensions = {"GL_EXT_shader_pixel_local_storage", "GL_ARM_shader_framebuffer_fetch"};
  gl.fake->uniform_locations = {{"uTransform", 1}};
  DeviceOptions options;
  options.allow_pixel_local_storage = true;
  Device device = Device::create(gl.recorder, std::move(options));
  ASSERT_TRUE(device.capabilities().supports_pixel_local_storage);
  device.begin_frame();
  Result<Shaders, ShaderError> created = Shaders::create(device, ShaderOptions{});
  ASSERT_TRUE(created.is_ok());
  Shaders shaders = std::move(created).value();
  VAO vao = device.create_vao(vertex_descriptor(VertexArrayKind::Resolve));
  std::optional<TextureResolver> resolver(TextureResolver::new_(device));
  GpuProfiler profiler(gl.recorder, GpuDebugMethod::None, false);
  RendererProfileCounters counters;
  std::vector<RendererError> errors;
  bool redraw = false;
  uint64_t draw_calls = 0;
  std::vector<geom::DeviceIntRect> dirty_rects;
  // One vertex array with the resolve layout fills both places, as no composite tiles are drawn
  // here. There is no clear colour and no debug flag.
  TileCompositor r{device,   shaders, vao,    vao,          *resolver, profiler,
                   counters, errors,  redraw, std::nullopt, 0};
  const Projection projection = Projection::identity();

  // Drops the calls made during set-up, so the first recorded call is the first one init makes.
  gl.recorder->clear();
  init_pixel_local_storage(r, {{1, 2}, {30, 40}}, projection, {draw_calls, dirty_rects});
  const std::vector<std::string> init = gl.recorder->texts();
  resolve_pixel_local_storage(r, {{1, 2}, {30, 40}}, projection, {draw_calls, dirty_rects});
  const std::vector<std::string> all = gl.recorder->texts();
  // The recorder is not cleared between the two calls, so the second snapshot starts with init's
  // calls; skipping that many leaves those of resolve.
  const std::vector<std::string> resolve(all.begin() + static_cast<ptrdiff_t>(init.size()),
                                         all.end());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(draw_calls, 2u);

  // Gives the index of the first call with the prefix, or the list's size if there is none. A
  // missing link thus fails the order check, while a missing draw is caught by the exact
  // comparison of the draw call.
  auto position = [](const std::vector<std::string>& calls, std::string_view prefix) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const std::string& c) { return c.starts_with(prefix); }) -
           calls.begin();
  };
  const std::string storage = std::to_string(gl::SHADER_PIXEL_LOCAL_STORAGE_EXT);
  // Init: the storage is on before the first program is linked and drawn with.
  ASSERT_EQ(init.front(), "enable(" + storage + ")");
  EXPECT_LT(position(init, "link_program"), position(init, "draw_elements_instanced"));
  // In GL's terms: triangles, 6 indices of unsigned short from offset 0, one instance.
  EXPECT_EQ(init.back(), "draw_elements_instanced(4, 6, 5123, 0, 1)");
  // The single instance is 16 bytes, uploaded to the array buffer with the stream-draw hint.
  EXPECT_NE(std::find(init.begin(), init.end(), "buffer_data(34962, 16, data, 35040)"), init.end());
  // Resolve: its own program, one quad, then the storage is off.
  EXPECT_LT(position(resolve, "link_program"), position(resolve, "draw_elements_instanced"));
  EXPECT_EQ(resolve.back(), "disable(" + storage + ")");
  EXPECT_EQ(resolve[resolve.size() - 2], "draw_elements_instanced(4, 6, 5123, 0, 1)");
  // Programs are linked on first use: both links were recorded after the set-up calls had been
  // dropped. The differing ids show that the two steps do not share one program.
  EXPECT_NE(shaders.pls_init.program(), nullptr);
  EXPECT_NE(shaders.pls_resolve.program(), nullptr);
  EXPECT_NE(shaders.pls_init.program()->id, shaders.pls_resolve.program()->id);

  // As in the fixture, everything made from the device is released before its frame ends.
  resolver->deinit(device);
  shaders.deinit(device);
  device.delete_vao(vao);
  device.end_frame();
}

}  // namespace
}  // namespace vexil
