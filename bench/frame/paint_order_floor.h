// The painting-order floor of the frame benchmark: the scene drawn by hand-written GL as one
// instanced draw of one program that branches on each instance's kind, in painting order, every
// instance blended (premultiplied source over) into the same target the engine draws to. Unlike
// the per-kind floor its picture is right where translucent kinds overlap, so it is the floor a
// renderer that keeps painting order is measured against.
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

class PaintOrderFloor {
 public:
  // Compiles the program and makes the buffers and textures of `scene` on the current context,
  // whose framebuffer is `width` × `height`; the error is the driver's log.
  static Result<std::unique_ptr<PaintOrderFloor>, std::string> create(const gl::SharedGl& gl,
                                                                      const FrameScene& scene,
                                                                      int32_t width,
                                                                      int32_t height);
  // Use `create`; the constructor only records the context and the target's size.
  PaintOrderFloor(gl::SharedGl gl, int32_t width, int32_t height);
  ~PaintOrderFloor();
  PaintOrderFloor(const PaintOrderFloor&) = delete;
  PaintOrderFloor& operator=(const PaintOrderFloor&) = delete;

  // Into the bound framebuffer: clears it to white, uploads the instances as a frame would, draws
  // them and reads every pixel back into `pixels` (width × height × 4 bytes, bottom row first).
  void draw_frame(std::span<uint8_t> pixels);

  // Instances drawn per frame (a border is four, a text run a glyph each).
  size_t instance_count() const { return instance_count_; }

  struct Instance;

 private:
  Result<void, std::string> init(const FrameScene& scene);

  gl::SharedGl gl_;
  int32_t width_;
  int32_t height_;
  std::vector<uint8_t> instance_bytes_;
  size_t instance_count_ = 0;
  gl::GLuint program_ = 0;
  gl::GLuint vao_ = 0;
  gl::GLuint instance_buffer_ = 0;
  gl::GLuint quad_vertices_ = 0;
  gl::GLuint quad_indices_ = 0;
  gl::GLuint image_texture_ = 0;
  gl::GLuint glyph_texture_ = 0;
};

}  // namespace vexil::frame_bench
