/*
 * Draws a whole scene with one program and one instanced draw call. init turns the primitives into
 * a flat list of instances in scene order, each with a rectangle, colours and a kind number, and
 * keeps it as raw bytes. The vertex shader stretches a unit quad over the rectangle and the
 * fragment shader picks its formula by the kind. draw_frame relies on the program, textures and
 * vertex array that create sets up through init, and the GL context must be current throughout,
 * destruction included.
 */
#include "bench/frame/paint_order_floor.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "bench/frame/floor_gl.h"

namespace vexil::frame_bench {

using namespace gl::types;

namespace {

// What the fragment shader does with an instance, by the value of its `kind` field.
enum class Paint : uint8_t { Solid, RoundedClip, Linear, Radial, Shadow, Image, Glyph };

constexpr GLuint kCornerAttr = 0;
// Entry i gets attribute location i + 1, after the corner at 0, so the order must match the field
// list that init passes to set_instance_attributes.
constexpr std::array<std::string_view, 5> kInstanceAttrs{"aRect", "aColor", "aColor2", "aParam",
                                                         "aKind"};

// Pixels map to clip space with y flipped, because scene rectangles count down from the top: in a
// target 800 pixels wide, x = 200 gives 200 / 800 * 2 - 1 = -0.5, and y = 0 gives 1, the top edge.
constexpr std::string_view kVertexShader = R"(
in vec2 aCorner;
in vec4 aRect;
in vec4 aColor;
in vec4 aColor2;
in vec4 aParam;
in float aKind;
uniform vec4 uView;  // width, height
out vec2 vLocal;
flat out vec2 vSize;
flat out vec4 vColor;
flat out vec4 vColor2;
flat out vec4 vParam;
flat out int vKind;
void main() {
  vLocal = aCorner * aRect.zw;
  vSize = aRect.zw;
  vColor = aColor;
  vColor2 = aColor2;
  vParam = aParam;
  vKind = int(aKind);
  vec2 p = aRect.xy + vLocal;
  gl_Position = vec4(p.x / uView.x * 2.0 - 1.0, 1.0 - p.y / uView.y * 2.0, 0.0, 1.0);
}
)";

// One branch per kind, the same arithmetic as the per-kind floor's shaders, except that the
// shadow leaves its box unpainted, as an outset shadow does.
constexpr std::string_view kFragmentShader = R"(
in vec2 vLocal;
flat in vec2 vSize;
flat in vec4 vColor;
flat in vec4 vColor2;
flat in vec4 vParam;
flat in int vKind;
uniform sampler2D uImage;
uniform sampler2D uGlyphs;
out vec4 oColor;
vec2 erf2(vec2 x) {
  vec2 s = sign(x), a = abs(x);
  x = 1.0 + (0.278393 + (0.230389 + 0.078108 * (a * a)) * a) * a;
  x *= x;
  return s - s / (x * x);
}
void main() {
  if (vKind == 0) {
    oColor = vColor;
  } else if (vKind == 1) {
    vec2 h = vSize * 0.5;
    float r = vParam.x;
    vec2 q = abs(vLocal - h) - (h - vec2(r));
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
    oColor = vColor * clamp(0.5 - d, 0.0, 1.0);
  } else if (vKind == 2) {
    float t = clamp(dot(vLocal, vSize) / dot(vSize, vSize), 0.0, 1.0);
    oColor = mix(vColor, vColor2, t);
  } else if (vKind == 3) {
    float t = clamp(length((vLocal - vSize * 0.5) / (vSize * 0.5)), 0.0, 1.0);
    oColor = mix(vColor, vColor2, t);
  } else if (vKind == 4) {
    float k = 0.70710678 / max(vParam.z, 0.5);
    vec2 lo = erf2((vLocal - vParam.xy) * k);
    vec2 hi = erf2((vLocal - (vSize - vParam.xy)) * k);
    vec2 c = 0.5 * (lo - hi);
    // An outset shadow shows only outside its box.
    vec2 inside = step(vParam.xy, vLocal) * step(vLocal, vSize - vParam.xy);
    oColor = vColor * (c.x * c.y * (1.0 - inside.x * inside.y));
  } else if (vKind == 5) {
    vec2 uv = mix(vParam.xy, vParam.zw, vLocal / vSize);
    oColor = texture(uImage, uv) * vColor;
  } else {
    vec2 uv = mix(vParam.xy, vParam.zw, vLocal / vSize);
    oColor = vColor * texture(uGlyphs, uv).r;
  }
}
)";

}  // namespace

// One instance: where it lands, two premultiplied colours, four floats the kind reads, the kind.
struct PaintOrderFloor::Instance {
  std::array<float, 4> rect;  // x, y, width, height in pixels, y down from the top
  std::array<float, 4> color;
  std::array<float, 4> color2;
  // Rounded clip: radius in x. Shadow: margin in x and y, sigma in z. Image and glyph: u0, v0, u1,
  // v1. The other kinds leave it zero.
  std::array<float, 4> param;
  float kind;
};

PaintOrderFloor::PaintOrderFloor(gl::SharedGl gl, int32_t width, int32_t height)
    : gl_(std::move(gl)), width_(width), height_(height) {}

// Also runs on a floor whose init failed halfway, when some names are still 0; GL ignores zero in
// these delete calls.
PaintOrderFloor::~PaintOrderFloor() {
  gl::GlFunctionTable& gl = *gl_;
  gl.delete_vertex_arrays(std::span(&vao_, 1));
  if (program_ != 0) gl.delete_program(program_);
  const std::array<GLuint, 3> buffers{instance_buffer_, quad_vertices_, quad_indices_};
  gl.delete_buffers(buffers);
  const std::array<GLuint, 2> textures{image_texture_, glyph_texture_};
  gl.delete_textures(textures);
}

Result<std::unique_ptr<PaintOrderFloor>, std::string> PaintOrderFloor::create(
    const gl::SharedGl& gl, const FrameScene& scene, int32_t width, int32_t height) {
  using R = Result<std::unique_ptr<PaintOrderFloor>, std::string>;
  auto floor = std::make_unique<PaintOrderFloor>(gl, width, height);
  if (auto r = floor->init(scene); !r) return R::err(r.error());
  return R::ok(std::move(floor));
}

Result<void, std::string> PaintOrderFloor::init(const FrameScene& scene) {
  using R = Result<void, std::string>;
  gl::GlFunctionTable& gl = *gl_;

  auto vs = compile(gl, gl::VERTEX_SHADER, kVertexShader);
  if (!vs) return R::err(vs.error());
  auto fs = compile(gl, gl::FRAGMENT_SHADER, kFragmentShader);
  if (!fs) {
    gl.delete_shader(vs.value());
    return R::err(fs.error());
  }
  program_ = gl.create_program();
  gl.attach_shader(program_, vs.value());
  gl.attach_shader(program_, fs.value());
  gl.bind_attrib_location(program_, kCornerAttr, "aCorner");
  // Locations take effect at the next link, so they are bound before link_program.
  for (size_t a = 0; a < kInstanceAttrs.size(); ++a)
    gl.bind_attrib_location(program_, static_cast<GLuint>(a + 1), kInstanceAttrs[a]);
  gl.link_program(program_);
  gl.delete_shader(vs.value());
  gl.delete_shader(fs.value());
  if (gl.get_program_iv(program_, gl::LINK_STATUS) == 0) {
    return R::err("linking the painting-order floor: " + gl.get_program_info_log(program_));
  }
  gl.use_program(program_);
  // Uniforms go to the program in use and stay with it, so draw_frame sets none; units 0 and 1
  // must match the ones it binds the image and glyph textures to.
  gl.uniform_1i(gl.get_uniform_location(program_, "uImage"), 0);
  gl.uniform_1i(gl.get_uniform_location(program_, "uGlyphs"), 1);
  gl.uniform_4f(gl.get_uniform_location(program_, "uView"), static_cast<float>(width_),
                static_cast<float>(height_), 0, 0);
  gl.use_program(0);

  // The glyph atlas has one byte per pixel; under the default alignment of 4, GL would expect
  // padding after rows whose length is not divisible by 4.
  gl.pixel_store_i(gl::UNPACK_ALIGNMENT, 1);
  image_texture_ =
      make_texture(gl, gl::RGBA8, gl::RGBA, kImageSize, kImageSize, frame_image_pixels());
  glyph_texture_ = make_texture(gl, gl::R8, gl::RED, kGlyphCell * kGlyphsPerRun, kGlyphCell,
                                glyph_atlas_pixels());

  // Every primitive's instances, in painting order.
  std::vector<Instance> instances;
  instances.reserve(scene.prims.size() * 2);
  auto kind = [](Paint p) { return static_cast<float>(p); };
  for (const ScenePrim& p : scene.prims) {
    const std::array<float, 4> rect{p.rect.origin.x, p.rect.origin.y, p.rect.size.width,
                                    p.rect.size.height};
    const auto c = premultiplied(p.color);
    const auto c2 = premultiplied(p.color2);
    switch (p.kind) {
      case PrimKind::Rect: instances.push_back({rect, c, c2, {}, kind(Paint::Solid)}); break;
      // The shader fades the edge over one pixel: a signed distance of -0.5 from the rounded
      // outline gives full coverage, 0 gives half and 0.5 none.
      case PrimKind::ClippedRect:
        instances.push_back({rect, c, c2, {p.param, 0, 0, 0}, kind(Paint::RoundedClip)});
        break;
      // The shader projects the position on the diagonal: in a 200 × 100 box the centre gives (100
      // * 200 + 50 * 100) / (200² + 100²) = 0.5, the top left 0 and the bottom right 1.
      case PrimKind::LinearGradient:
        instances.push_back({rect, c, c2, {}, kind(Paint::Linear)});
        break;
      case PrimKind::RadialGradient:
        instances.push_back({rect, c, c2, {}, kind(Paint::Radial)});
        break;
      // Four strips that do not overlap, since a translucent colour would otherwise blend twice at
      // the corners: a 100 × 50 box with w = 2 gets two 100 × 2 strips and two 2 × 46 ones between
      // them.
      case PrimKind::Border: {
        const float w = p.param;
        const auto [x, y, bw, bh] = rect;
        const float solid = kind(Paint::Solid);
        instances.push_back({{x, y, bw, w}, c, c2, {}, solid});
        instances.push_back({{x, y + bh - w, bw, w}, c, c2, {}, solid});
        instances.push_back({{x, y + w, w, bh - 2 * w}, c, c2, {}, solid});
        instances.push_back({{x + bw - w, y + w, w, bh - 2 * w}, c, c2, {}, solid});
        break;
      }
      // The quad grows by four sigmas on each side to hold the blur's tail: with p.param = 10,
      // sigma is 5 and reach 20, so a 100 × 50 box becomes 140 × 90. The shader uses reach to find
      // the original box again and takes the blurred coverage from differences of erf in x and y.
      case PrimKind::BoxShadow: {
        const float reach = 2 * p.param;
        instances.push_back(
            {{rect[0] - reach, rect[1] - reach, rect[2] + 2 * reach, rect[3] + 2 * reach},
             c,
             c2,
             {reach, reach, p.param / 2, 0},
             kind(Paint::Shadow)});
        break;
      }
      case PrimKind::Image: {
        // Alpha in all four channels scales a premultiplied texel evenly; the primitive's own red,
        // green and blue are not used.
        const float a = p.color.a;
        instances.push_back({rect, {a, a, a, a}, c2, {0, 0, 1, 1}, kind(Paint::Image)});
        break;
      }
      case PrimKind::Text: {
        const auto glyphs = run_glyphs(p.rect);
        for (size_t g = 0; g < glyphs.size(); ++g) {
          const float u0 = static_cast<float>(g) / kGlyphsPerRun;
          const float u1 = static_cast<float>(g + 1) / kGlyphsPerRun;
          // The quad's bottom edge sits at the glyph's point.y, and glyph g samples column g of
          // the atlas, which is kGlyphsPerRun cells wide.
          instances.push_back(
              {{glyphs[g].point.x, glyphs[g].point.y - kGlyphSize, kGlyphSize, kGlyphSize},
               c,
               c2,
               {u0, 0, u1, 1},
               kind(Paint::Glyph)});
        }
        break;
      }
    }
  }
  instance_count_ = instances.size();
  instance_bytes_.resize(instances.size() * sizeof(Instance));
  std::memcpy(instance_bytes_.data(), instances.data(), instance_bytes_.size());

  // The unit quad every instance stretches.
  const std::array<float, 8> corners{0, 0, 1, 0, 0, 1, 1, 1};
  const std::array<uint16_t, 6> indices{0, 1, 2, 2, 1, 3};
  vao_ = gl.gen_vertex_arrays(1)[0];
  // The vertex array records the element buffer and, for each attribute pointer, the array buffer
  // bound at that call, so it stays bound until the setup ends and draw_frame can restore
  // everything with one bind.
  gl.bind_vertex_array(vao_);
  quad_vertices_ = gl.gen_buffers(1)[0];
  gl.bind_buffer(gl::ARRAY_BUFFER, quad_vertices_);
  gl.buffer_data(gl::ARRAY_BUFFER, sizeof(corners), corners.data(), gl::STATIC_DRAW);
  gl.enable_vertex_attrib_array(kCornerAttr);
  gl.vertex_attrib_pointer(kCornerAttr, 2, gl::FLOAT, 0, 2 * sizeof(float), 0);
  quad_indices_ = gl.gen_buffers(1)[0];
  gl.bind_buffer(gl::ELEMENT_ARRAY_BUFFER, quad_indices_);
  gl.buffer_data(gl::ELEMENT_ARRAY_BUFFER, sizeof(indices), indices.data(), gl::STATIC_DRAW);
  instance_buffer_ = gl.gen_buffers(1)[0];
  gl.bind_buffer(gl::ARRAY_BUFFER, instance_buffer_);
  constexpr GLsizei kStride = sizeof(Instance);
  const std::array<std::pair<GLint, uint32_t>, 5> fields{{
      {4, offsetof(Instance, rect)},
      {4, offsetof(Instance, color)},
      {4, offsetof(Instance, color2)},
      {4, offsetof(Instance, param)},
      {1, offsetof(Instance, kind)},
  }};
  set_instance_attributes(gl, kStride, fields);
  gl.bind_vertex_array(0);
  return R::ok();
}

void PaintOrderFloor::draw_frame(std::span<uint8_t> pixels) {
  gl::GlFunctionTable& gl = *gl_;
  gl.viewport(0, 0, width_, height_);
  gl.clear_color(1, 1, 1, 1);
  gl.clear(gl::COLOR_BUFFER_BIT);
  gl.disable(gl::DEPTH_TEST);
  gl.enable(gl::BLEND);
  // Premultiplied source over: half-transparent red (0.5, 0, 0, 0.5) on white leaves (1, 0.5,
  // 0.5).
  gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
  gl.use_program(program_);
  gl.active_texture(gl::TEXTURE0 + 1);
  gl.bind_texture(gl::TEXTURE_2D, glyph_texture_);
  gl.active_texture(gl::TEXTURE0);
  gl.bind_texture(gl::TEXTURE_2D, image_texture_);
  gl.bind_vertex_array(vao_);
  // Streamed anew every frame, as a renderer's instance data is.
  gl.bind_buffer(gl::ARRAY_BUFFER, instance_buffer_);
  gl.buffer_data(gl::ARRAY_BUFFER, static_cast<GLsizeiptr>(instance_bytes_.size()),
                 instance_bytes_.data(), gl::STREAM_DRAW);
  // GL blends the instances of one draw in their buffer order, which keeps the painting order
  // without sorting or depth.
  gl.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0,
                             static_cast<GLsizei>(instance_count_));
  gl.bind_vertex_array(0);
  gl.disable(gl::BLEND);
  gl.read_pixels_into_buffer(0, 0, width_, height_, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
}

}  // namespace vexil::frame_bench
