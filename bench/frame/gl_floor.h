// The floor of the frame benchmark: the scene drawn by hand-written GL, one instanced draw per
// primitive kind with a minimal shader each, opaque rectangles first (front to back, depth
// written, no blending), then every other kind blended (premultiplied source over) against that
// depth. It is what a renderer of this design can reach on a driver, with none of its generality.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "bench/frame/frame_scene.h"
#include "gl/gl_function_table.h"

namespace vexil::frame_bench {

class GlFloor {
 public:
  // Compiles the programs and makes the buffers and textures of `scene` on the current context,
  // whose framebuffer is `width` × `height` with a depth buffer; the error is the driver's log.
  static Result<std::unique_ptr<GlFloor>, std::string> create(const gl::SharedGl& gl,
                                                              const FrameScene& scene,
                                                              int32_t width, int32_t height);
  // Use `create`; the constructor only records the context and the target's size.
  GlFloor(gl::SharedGl gl, int32_t width, int32_t height);
  ~GlFloor();
  GlFloor(const GlFloor&) = delete;
  GlFloor& operator=(const GlFloor&) = delete;

  // Into the bound framebuffer: clears it, uploads the instances as a frame would, draws the
  // scene and reads every pixel back into `pixels` (width × height × 4 bytes, bottom row first),
  // so that the GPU work is done when this returns.
  void draw_frame(std::span<uint8_t> pixels);

  // Instances drawn per frame, every kind together (a border is four, a text run a glyph each).
  size_t instance_count() const;

  struct Pass;

 private:
  Result<void, std::string> init(const FrameScene& scene);

  gl::SharedGl gl_;
  int32_t width_;
  int32_t height_;
  std::vector<Pass> passes_;
  std::vector<gl::GLuint> programs_;
  gl::GLuint quad_vertices_ = 0;
  gl::GLuint quad_indices_ = 0;
  gl::GLuint image_texture_ = 0;
  gl::GLuint glyph_texture_ = 0;
};

}  // namespace vexil::frame_bench
