/*
 * Draws the picture tiles of a frame into the framebuffer and supplies the draws that open and
 * close pixel local storage around a blended pass. composite_tiles finds the dirty area, clears,
 * and then draws opaque, clear and alpha tiles in that order. Each tile is turned into an instance
 * clipped to the dirty area; TileBatcher gathers neighbours whose textures fit together, and
 * draw_instances uploads and draws them. TileCompositor carries the renderer parts that all these
 * steps share. The pixel local storage init must come before the draws it serves and the resolve
 * after them.
 */
#include "vexil/src/renderer/composite_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/query_gl.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/profiler.h"
#include "vexil/src/renderer/renderer.h"
#include "vexil/src/renderer/texture_resolver.h"

namespace vexil {

namespace {

constexpr GpuProfileTag kCompositeTag{"Composite", {255 / 255.0f, 99 / 255.0f, 71 / 255.0f, 1.0f}};
constexpr GpuProfileTag kOpaquePassTag{"Opaque Pass", {0.0f, 0.0f, 0.0f, 1.0f}};
constexpr GpuProfileTag kTransparentPassTag{"Transparent Pass", {0.0f, 0.0f, 0.0f, 1.0f}};

// Tiles whose texture is the 1×1 placeholder: solid colours and clears.
BatchTextures placeholder_textures() {
  // Plain tiles go through the same composite shader as textured ones, so they too need something
  // bound; their look comes from the instance colour.
  return BatchTextures{{TextureSource{TextureSource::Dummy{}},
                        TextureSource{TextureSource::Dummy{}}, TextureSource{}}};
}

// Streams `count` records into the array's instance buffer and draws one quad per record; with
// batching disabled, one upload and draw per record.
void draw_instances(TileCompositor& r, const VAO& vao, const BatchTextures& textures,
                    std::span<const uint8_t> records, size_t count, CompositeOutput& output) {
  // Besides saving the texture binds, this keeps the division by count below defined.
  if (count == 0) return;
  for (size_t unit = 0; unit < textures.colors.size(); ++unit) {
    r.texture_resolver.bind(textures.colors[unit], unit, r.device);
  }
  r.device.bind_vao(vao);
  gl::GlFunctionTable& gl = r.device.gl();
  // The records must be equally sized and tightly packed: 240 bytes for 3 records gives a stride
  // of 80.
  const size_t stride = records.size() / count;
  if ((r.debug_flags & api::debug_flags::DISABLE_BATCHING) != 0) {
    for (size_t i = 0; i < count; ++i) {
      // Each upload replaces the whole buffer, so the record to draw is always at its start, where
      // a draw without instancing reads it.
      gl.bind_buffer(gl::ARRAY_BUFFER, vao.instance_vbo_id);
      gl.buffer_data(gl::ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(stride),
                     records.data() + i * stride, gl::STREAM_DRAW);
      gl.draw_elements(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0);
      r.profile_counters.draw_calls.add(1);
      output.total_draw_calls += 1;
    }
  } else {
    gl.bind_buffer(gl::ARRAY_BUFFER, vao.instance_vbo_id);
    gl.buffer_data(gl::ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(records.size()), records.data(),
                   gl::STREAM_DRAW);
    gl.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0,
                               static_cast<gl::GLsizei>(count));
    r.profile_counters.draw_calls.add(1);
    output.total_draw_calls += 1;
  }
  // Six indices per quad, whichever way the quads were drawn.
  r.profile_counters.vertices.add(count * 6);
}

// Hands the instances on as raw bytes, so Instance must be laid out exactly as the vertex array
// describes it. The byte count is a multiple of its size, from which draw_instances gets the
// stride back.
template <typename Instance>
void draw_instance_list(TileCompositor& r, const VAO& vao, const BatchTextures& textures,
                        std::span<const Instance> instances, CompositeOutput& output) {
  draw_instances(r, vao, textures,
                 {reinterpret_cast<const uint8_t*>(instances.data()), instances.size_bytes()},
                 instances.size(), output);
}

// Collects instances while consecutive tiles' textures fit together, and draws them when a tile
// needs textures that do not.
class TileBatcher {
 public:
  // Both arguments are held by reference and must outlive the batcher.
  TileBatcher(TileCompositor& r, CompositeOutput& output) : r_(r), output_(output) {}

  // Tiles keep their order, so only consecutive ones share a draw: with textures A, A, B, A the
  // result is three draws, provided A and B do not fit together.
  void add(const CompositeTile& tile, const std::optional<geom::DeviceRect>& partial) {
    std::optional<CompositeInstance> instance = composite_instance(tile, partial);
    // A skipped tile neither ends the batch nor changes its textures.
    if (!instance) return;
    CompositeTileSource source = composite_tile_source(tile);
    // The waiting tiles have to be drawn before textures_ is replaced, or they would be drawn with
    // the new tile's textures.
    if (!textures_.is_compatible_with(source.textures)) flush();
    // Also when they fit: the batch starts with no textures, which fit anything.
    textures_ = source.textures;
    pending_.push_back(*instance);
  }

  // Must be called after the last add, since nothing draws the remaining tiles on destruction. The
  // composite shader has to be bound by then. With nothing waiting it draws nothing.
  void flush() {
    draw_instance_list<CompositeInstance>(r_, r_.composite_vao, textures_, pending_, output_);
    pending_.clear();
  }

 private:
  TileCompositor& r_;
  CompositeOutput& output_;
  BatchTextures textures_;
  std::vector<CompositeInstance> pending_;
};

// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. The limits are compared as
// double because float cannot hold the largest int32_t exactly, and the negated test also stops on
// NaN, which fails every comparison.
int32_t rounded_i32(float value) {
  const double rounded = std::round(static_cast<double>(value));
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max())) {
    fatalf("dirty rectangle corner {} does not fit in 32 bits", value);
  }
  return static_cast<int32_t>(rounded);
}

// Subtracts in 64 bits, since two valid corners can lie too far apart: from -2000000000 to
// 2000000000 is 4000000000, which would overflow int32_t.
int32_t side_i32(int32_t from, int32_t to) {
  const int64_t side = int64_t{to} - int64_t{from};
  if (side < std::numeric_limits<int32_t>::min() || side > std::numeric_limits<int32_t>::max()) {
    fatalf("dirty rectangle side from {} to {} does not fit in 32 bits", from, to);
  }
  return static_cast<int32_t>(side);
}

// Both sides must be zero. A rectangle of 0 by 10 does not count as empty and still stretches a
// union.
bool is_empty_rect(const geom::DeviceRect& rect) {
  return rect.size.width == 0.0f && rect.size.height == 0.0f;
}

// Empty rectangles are left out, or the default one at (0, 0) would pull every union to the
// corner. Joining 20 by 20 at (10, 10) with 10 by 10 at (40, 5) gives 40 by 25 at (10, 5).
geom::DeviceRect union_rect(const geom::DeviceRect& a, const geom::DeviceRect& b) {
  if (is_empty_rect(a)) return b;
  if (is_empty_rect(b)) return a;
  const float x0 = std::min(a.origin.x, b.origin.x);
  const float y0 = std::min(a.origin.y, b.origin.y);
  const float x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const float y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return geom::DeviceRect{{x0, y0}, {x1 - x0, y1 - y0}};
}

}  // namespace

CompositeTileSource composite_tile_source(const CompositeTile& tile) {
  struct Visitor {
    CompositeTileSource operator()(const CompositeTileSurface::Texture& t) const {
      const auto* cached = std::get_if<ResolvedSurfaceTexture::TextureCache>(&t.surface.value);
      // Only textures from the texture cache can be drawn as quads here; a tile backed by any
      // other kind of surface is a fatal error.
      if (!cached) fatal("bug: found native surface in simple composite path");
      return {api::ColorF::WHITE, static_cast<float>(cached->layer),
              BatchTextures::color(
                  TextureSource{TextureSource::TextureCache{cached->texture, cached->swizzle}})};
    }
    CompositeTileSource operator()(const CompositeTileSurface::Color& c) const {
      return {c.color, 0.0f, placeholder_textures()};
    }
    CompositeTileSource operator()(const CompositeTileSurface::Clear&) const {
      // The clear pass multiplies the destination by one minus source alpha, so opaque black wipes
      // it to zero; the black itself is never added.
      return {api::ColorF::BLACK, 0.0f, placeholder_textures()};
    }
  };
  return std::visit(Visitor{}, tile.surface.value);
}

// Gives the instance of a tile, or nothing if none of it would show. The partial area, if given,
// replaces the tile's rectangle in the overlap test, so the resulting clip may reach beyond the
// tile. Clip 200 by 256 at (0, 0) with partial 300 by 100 at (100, 50) leaves 100 by 100 at (100,
// 50).
std::optional<CompositeInstance> composite_instance(
    const CompositeTile& tile, const std::optional<geom::DeviceRect>& partial) {
  const geom::DeviceRect& reference = partial ? *partial : tile.rect;
  const geom::DeviceRect& clip = tile.clip_rect;
  const float rx1 = reference.origin.x + reference.size.width;
  const float ry1 = reference.origin.y + reference.size.height;
  const float cx1 = clip.origin.x + clip.size.width;
  const float cy1 = clip.origin.y + clip.size.height;
  // Strict on every side: rectangles that only share an edge do not overlap.
  if (!(clip.origin.x < rx1 && reference.origin.x < cx1 && clip.origin.y < ry1 &&
        reference.origin.y < cy1)) {
    return std::nullopt;
  }
  const float x0 = std::max(clip.origin.x, reference.origin.x);
  const float y0 = std::max(clip.origin.y, reference.origin.y);
  const float x1 = std::min(cx1, rx1);
  const float y1 = std::min(cy1, ry1);

  const CompositeTileSource source = composite_tile_source(tile);
  CompositeInstance instance;
  // The full rectangle is kept and only the clip shrinks, so a partly redrawn tile keeps its
  // position and scale.
  instance.rect = tile.rect;
  instance.clip_rect = geom::DeviceRect{{x0, y0}, {x1 - x0, y1 - y0}};
  // Matches the alpha pass, whose blend function adds the source without multiplying it by its
  // alpha.
  instance.color = source.color.premultiplied();
  instance.layer = source.layer;
  instance.z_id = static_cast<float>(tile.z_id);
  return instance;
}

// Joins the dirty areas of opaque and alpha tiles; with nothing dirty the result is 0 by 0 at the
// origin.
geom::DeviceIntRect combined_dirty_rect(const CompositeState& state) {
  geom::DeviceRect combined;
  for (const CompositeTile& tile : state.opaque_tiles) {
    combined = union_rect(combined, tile.dirty_rect);
  }
  for (const CompositeTile& tile : state.alpha_tiles) {
    combined = union_rect(combined, tile.dirty_rect);
  }
  // Corners are rounded rather than the size, so both edges land on the nearest pixel: x 10.4 with
  // width 20.3 runs from 10 to 31, a width of 21, where rounding the width alone would give 20.
  const int32_t x0 = rounded_i32(combined.origin.x);
  const int32_t y0 = rounded_i32(combined.origin.y);
  const int32_t x1 = rounded_i32(combined.origin.x + combined.size.width);
  const int32_t y1 = rounded_i32(combined.origin.y + combined.size.height);
  return geom::DeviceIntRect{{x0, y0}, {side_i32(x0, x1), side_i32(y0, y1)}};
}

// Shaders and texture resolver may be absent in a renderer, so they are checked before being
// dereferenced.
TileCompositor TileCompositor::of(Renderer& renderer) {
  if (!renderer.shaders || !renderer.texture_resolver) {
    fatal("bug: tiles composited by a renderer without shaders or texture resolver");
  }
  return TileCompositor{
      renderer.device,           *renderer.shaders,          renderer.vaos.composite_vao,
      renderer.vaos.resolve_vao, *renderer.texture_resolver, renderer.gpu_profiler,
      renderer.profile_counters, renderer.renderer_errors,   renderer.redraw_needed,
      renderer.clear_color,      renderer.debug_flags};
}

// The target must be the framebuffer. The dirty area is settled first because the clear and all
// three tile passes are limited by it.
void composite_tiles(TileCompositor& r, const CompositeState& state, bool clear_framebuffer,
                     const DrawTarget& draw_target, const Projection& projection,
                     CompositeOutput output, uint64_t max_partial_present_rects) {
  const GpuMarker group =
      GpuMarker::new_(r.device.shared_gl(), "framebuffer", r.gpu_profiler.debug_method());
  const GpuMarker timer = r.gpu_profiler.start_timer(kCompositeTag);

  const auto* framebuffer = std::get_if<DrawTarget::Default>(&draw_target.value);
  if (!framebuffer) fatal("bug: tiles composited into a target other than the framebuffer");
  r.device.bind_draw_target(draw_target);
  r.device.enable_depth();
  r.device.enable_depth_write();

  std::optional<geom::DeviceRect> partial;
  // The limit serves only as a switch: above zero, one rectangle at most is reported, whatever its
  // value. At zero, partial stays empty and all tiles are drawn in full.
  if (max_partial_present_rects > 0) {
    if (!state.dirty_rects_are_valid || r.redraw_needed) {
      // Here partial is left unset, so the whole framebuffer is both reported and redrawn.
      output.dirty_rects.push_back(geom::DeviceIntRect{{0, 0}, framebuffer->total_size});
    } else {
      const geom::DeviceIntRect dirty = combined_dirty_rect(state);
      // An empty area is not reported, yet partial is still set, so tiles are clipped to that area
      // instead of being drawn in full.
      if (dirty.size.width != 0 && dirty.size.height != 0) output.dirty_rects.push_back(dirty);
      partial = geom::DeviceRect{
          {static_cast<float>(dirty.origin.x), static_cast<float>(dirty.origin.y)},
          {static_cast<float>(dirty.size.width), static_cast<float>(dirty.size.height)}};
    }
    // The request for a full redraw has now been met. It is cleared only while partial
    // presentation is on.
    r.redraw_needed = false;
  }

  if (clear_framebuffer) {
    std::optional<ClearColor> color;
    if (r.clear_color) color = r.clear_color->to_array();
    std::optional<geom::DeviceIntRect> clear_rect;
    if (partial) {
      geom::DeviceIntRect rect{
          {static_cast<int32_t>(partial->origin.x), static_cast<int32_t>(partial->origin.y)},
          {static_cast<int32_t>(partial->size.width), static_cast<int32_t>(partial->size.height)}};
      // Tile coordinates run down from the top, but this surface counts from the bottom. In a
      // framebuffer rectangle at y 0 and 600 high, an area 50 high at y 100 is cleared at 600 -
      // 100 - 50 = 450.
      if (!framebuffer->surface_origin_is_top_left) {
        rect.origin.x += framebuffer->rect.origin.x;
        rect.origin.y = framebuffer->rect.origin.y + framebuffer->rect.size.height - rect.origin.y -
                        rect.size.height;
      }
      clear_rect = rect;
    }
    // Depth 1.0 is the far end, so the first tile at each pixel passes the depth test. No
    // rectangle means no limit on the clear.
    r.device.clear_target(color, 1.0f, clear_rect);
  }

  r.profile_counters.total_picture_tiles.set(state.opaque_tiles.size() + state.alpha_tiles.size());

  gl::GlFunctionTable& gl = r.device.gl();
  if (!state.opaque_tiles.empty()) {
    r.gpu_profiler.start_sampler(kOpaquePassTag);
    r.device.enable_depth_write();
    if ((r.debug_flags & api::debug_flags::SHOW_OVERDRAW) != 0) {
      gl.enable(gl::BLEND);
    } else {
      gl.disable(gl::BLEND);
    }
    if (r.shaders.composite.bind(r.device, projection, r.errors)) {
      TileBatcher batcher(r, output);
      // Last to first, so that front tiles write depth before the ones they cover are tested.
      for (auto tile = state.opaque_tiles.rbegin(); tile != state.opaque_tiles.rend(); ++tile) {
        batcher.add(*tile, partial);
      }
      batcher.flush();
    }
    r.gpu_profiler.finish_sampler();
  }

  if (!state.clear_tiles.empty()) {
    r.gpu_profiler.start_sampler(kTransparentPassTag);
    // Depth is still tested but no longer written: opaque tiles in front keep hiding later ones,
    // while clear and alpha tiles leave no depth behind.
    gl.depth_mask(0);
    gl.enable(gl::BLEND);
    gl.blend_equation(gl::FUNC_ADD);
    // Scales the destination by one minus source alpha and adds nothing, which cuts holes. This
    // comes before the alpha tiles, so it cannot erase them.
    gl.blend_func(gl::ZERO, gl::ONE_MINUS_SRC_ALPHA);
    draw_tile_list(r, state.clear_tiles, projection, partial, output);
    r.gpu_profiler.finish_sampler();
  }

  if (!state.alpha_tiles.empty()) {
    r.gpu_profiler.start_sampler(kTransparentPassTag);
    gl.depth_mask(0);
    gl.enable(gl::BLEND);
    gl.blend_equation(gl::FUNC_ADD);
    // Tile colours are premultiplied: 0.5 at alpha 0.5 over 0.2 gives 0.5 + 0.1 = 0.6.
    gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
    draw_tile_list(r, state.alpha_tiles, projection, partial, output);
    r.gpu_profiler.finish_sampler();
  }
}

// Draws the tiles in list order with whatever blend and depth state the caller has set. If the
// shader cannot be bound, none are drawn.
void draw_tile_list(TileCompositor& r, std::span<const CompositeTile> tiles,
                    const Projection& projection, const std::optional<geom::DeviceRect>& partial,
                    CompositeOutput output) {
  if (!r.shaders.composite.bind(r.device, projection, r.errors)) return;
  TileBatcher batcher(r, output);
  for (const CompositeTile& tile : tiles) batcher.add(tile, partial);
  batcher.flush();
}

namespace {

ResolveInstance resolve_instance(geom::DeviceIntRect rect) {
  return ResolveInstance{{static_cast<float>(rect.origin.x), static_cast<float>(rect.origin.y),
                          static_cast<float>(rect.size.width),
                          static_cast<float>(rect.size.height)}};
}

}  // namespace

void init_pixel_local_storage(TileCompositor& r, geom::DeviceIntRect task_rect,
                              const Projection& projection, CompositeOutput output) {
  // Turned on before the bind, and left on even if the bind fails; resolve_pixel_local_storage
  // must therefore follow in either case.
  r.device.gl().enable(gl::SHADER_PIXEL_LOCAL_STORAGE_EXT);
  if (!r.shaders.pls_init.bind(r.device, projection, r.errors)) return;
  const ResolveInstance instance = resolve_instance(task_rect);
  draw_instance_list<ResolveInstance>(r, r.resolve_vao, BatchTextures::no_texture(),
                                      std::span(&instance, 1), output);
}

// Ends what init_pixel_local_storage began and should get the same task rectangle. Its draw has to
// run while the storage is still enabled, because disabling it discards the contents.
void resolve_pixel_local_storage(TileCompositor& r, geom::DeviceIntRect task_rect,
                                 const Projection& projection, CompositeOutput output) {
  if (r.shaders.pls_resolve.bind(r.device, projection, r.errors)) {
    const ResolveInstance instance = resolve_instance(task_rect);
    draw_instance_list<ResolveInstance>(r, r.resolve_vao, BatchTextures::no_texture(),
                                        std::span(&instance, 1), output);
  }
  // Disabled even when the resolve could not be drawn, so that later draws do not run with
  // pixel local storage on.
  r.device.gl().disable(gl::SHADER_PIXEL_LOCAL_STORAGE_EXT);
}

}  // namespace vexil
