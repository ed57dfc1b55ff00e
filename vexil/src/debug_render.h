// The debug renderer: draws the overlays (profiler, frame debug items, cache views, epochs) over
// the finished frame. During a frame its users queue text in the built-in bitmap font, gradient
// quads and outline rectangles, in device pixels with the origin at the top left and y growing
// downwards; `render` at the end of the frame draws them, quads first, then lines, then text, in
// at most three draw calls, and empties the queues (which keep their capacity).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "geom/units.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil_api/src/color.h"

namespace vexil {

// The vertex of the `debug_font` layout: 20 bytes.
struct DebugFontVertex {
  float x = 0, y = 0;
  api::ColorU color;
  float u = 0, v = 0;

  bool operator==(const DebugFontVertex&) const = default;
};
static_assert(sizeof(DebugFontVertex) == 20);

// The vertex of the `debug_color` layout: 12 bytes.
struct DebugColorVertex {
  float x = 0, y = 0;
  api::ColorU color;

  bool operator==(const DebugColorVertex&) const = default;
};
static_assert(sizeof(DebugColorVertex) == 12);

// Owns GL objects: create it with `new_` and free it with `deinit`, both on the render thread with
// the context current; dropping it frees nothing.
class DebugRenderer {
 public:
  // Builds both programs, the three vertex arrays and the font texture (uploaded at once). On a
  // program error nothing is left allocated.
  static Result<DebugRenderer, ShaderError> new_(Device& device);

  DebugRenderer(DebugRenderer&&) = default;
  DebugRenderer& operator=(DebugRenderer&&) = default;
  DebugRenderer(const DebugRenderer&) = delete;
  DebugRenderer& operator=(const DebugRenderer&) = delete;
  ~DebugRenderer() = default;

  // Queues the text's glyphs with the pen starting at (x, y) on the baseline; characters outside
  // 32..127 are skipped without moving the pen. With `bounds`, a glyph whose box the bounds do not
  // contain is dropped and does not move the pen either. Returns the bounding rectangle of the
  // queued boxes: with none, the origin is at the largest float and the size is −infinity.
  geom::DeviceRect add_text(float x, float y, std::string_view text, api::ColorU color,
                            std::optional<geom::DeviceRect> bounds = std::nullopt);
  // A quad whose top edge (y0) has `top` and bottom edge (y1) `bottom`, blended between.
  void add_quad(float x0, float y0, float x1, float y1, api::ColorU top, api::ColorU bottom);
  // The rectangle's outline as four lines.
  void add_rect(const geom::DeviceIntRect& rect, api::ColorU color);

  // Draws and empties the queues into the bound draw target, blending premultiplied colours over
  // it. Without a viewport size only the queues are emptied. A scale above 1 shrinks the overlay;
  // y = 0 is the top of the viewport whichever the surface's origin.
  void render(Device& device, std::optional<geom::DeviceIntSize> viewport_size, float scale,
              bool surface_origin_is_top_left);

  // Deletes the font texture, both programs and the three vertex arrays.
  void deinit(Device& device);

  const std::vector<DebugFontVertex>& font_vertices() const { return font_vertices_; }
  const std::vector<uint32_t>& font_indices() const { return font_indices_; }
  const std::vector<DebugColorVertex>& line_vertices() const { return line_vertices_; }
  const std::vector<DebugColorVertex>& quad_vertices() const { return quad_vertices_; }
  const std::vector<uint32_t>& quad_indices() const { return quad_indices_; }
  const gl::Texture& font_texture() const { return font_texture_; }

 private:
  DebugRenderer() = default;

  std::vector<DebugFontVertex> font_vertices_;
  std::vector<uint32_t> font_indices_;
  Program font_program_;
  VAO font_vao_;
  gl::Texture font_texture_;

  std::vector<DebugColorVertex> line_vertices_;
  VAO line_vao_;

  std::vector<DebugColorVertex> quad_vertices_;
  std::vector<uint32_t> quad_indices_;
  VAO quad_vao_;

  Program color_program_;
};

// The orthographic projection of the overlays (depth from −4194304 to 4194303), entries in the
// order `Device::set_uniforms` uploads them.
std::array<float, 16> debug_projection(geom::DeviceIntSize viewport_size, float scale,
                                       bool surface_origin_is_top_left);

}  // namespace vexil
