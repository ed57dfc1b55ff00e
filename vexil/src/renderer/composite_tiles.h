// Putting a frame's picture-cache tiles on screen when the renderer composites them itself:
// opaque tiles front to back with depth writes, then clear and alpha tiles blended behind the
// depth test, limited to the changed area when the host presents partially. Also the two
// one-quad passes that set up and resolve pixel local storage around an alpha batch container.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geom/units.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/composite.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/shade.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/debug_flags.h"

namespace vexil {

class Device;
class GpuProfiler;
class Renderer;
struct RendererError;
struct RendererProfileCounters;
struct TextureResolver;
struct VAO;

// The rectangle the pixel-local-storage programs and cs_clear cover; 16 bytes.
struct ResolveInstance {
  std::array<float, 4> rect{};

  bool operator==(const ResolveInstance&) const = default;
};
static_assert(sizeof(ResolveInstance) == 16);

// What a tile draws with, from its surface.
struct CompositeTileSource {
  api::ColorF color;  // straight alpha
  float layer = 0.0f;
  BatchTextures textures;

  bool operator==(const CompositeTileSource&) const = default;
};

// Colour, layer and textures of a tile. A native-surface tile is fatal: it has no texture here.
CompositeTileSource composite_tile_source(const CompositeTile& tile);

// The tile's instance against `partial` (the dirty rectangle when presenting partially, else the
// tile's own rectangle), or none when the tile's clip rectangle does not overlap it with a
// positive area.
std::optional<CompositeInstance> composite_instance(const CompositeTile& tile,
                                                    const std::optional<geom::DeviceRect>& partial);

// The union of the dirty rectangles of the opaque and then the alpha tiles, its corners rounded
// half away from zero. Fatal when a corner or a side does not fit in an i32.
geom::DeviceIntRect combined_dirty_rect(const CompositeState& state);

// What composition uses of the renderer. Built from a renderer by `of`, or field by field.
struct TileCompositor {
  Device& device;
  Shaders& shaders;
  const VAO& composite_vao;
  const VAO& resolve_vao;
  TextureResolver& texture_resolver;
  GpuProfiler& gpu_profiler;
  // "Draw Calls", "Vertices" and "Total tiles".
  RendererProfileCounters& profile_counters;
  // Where a program that fails to build reports; its draws are skipped.
  std::vector<RendererError>& errors;
  // Set when the backend asks for a full redraw; consumed by a partial-present composition.
  bool& redraw_needed;
  std::optional<api::ColorF> clear_color;
  api::DebugFlags debug_flags = 0;

  // Over the renderer's own fields; fatal when it has no shader set or texture resolver.
  static TileCompositor of(Renderer& renderer);
};

// What a composition adds to the render output.
struct CompositeOutput {
  uint64_t& total_draw_calls;
  std::vector<geom::DeviceIntRect>& dirty_rects;
};

// Composites every tile of `state` into the main framebuffer `draw_target` (a default-framebuffer
// target whose total size is the device size), drawn with `projection`. With
// `max_partial_present_rects` above 0 the area drawn (and cleared, with `clear_framebuffer`) is
// the tiles' combined dirty rectangle, which is appended to the output; a full redraw appends the
// whole device rectangle instead.
void composite_tiles(TileCompositor& r, const CompositeState& state, bool clear_framebuffer,
                     const DrawTarget& draw_target, const Projection& projection,
                     CompositeOutput output, uint64_t max_partial_present_rects);

// Draws `tiles` in list order with the "composite" program, batching tiles whose textures fit.
void draw_tile_list(TileCompositor& r, std::span<const CompositeTile> tiles,
                    const Projection& projection, const std::optional<geom::DeviceRect>& partial,
                    CompositeOutput output);

// Around an alpha batch container's batches when the device supports pixel local storage.
void init_pixel_local_storage(TileCompositor& r, geom::DeviceIntRect task_rect,
                              const Projection& projection, CompositeOutput output);
void resolve_pixel_local_storage(TileCompositor& r, geom::DeviceIntRect task_rect,
                                 const Projection& projection, CompositeOutput output);

}  // namespace vexil
