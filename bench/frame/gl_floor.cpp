/*
 * Draws the benchmark scene with plain instanced GL, for comparison with the engine. Setup links
 * one program per shader kind and sorts the scene once into passes of ready-made instances: pass 0
 * holds opaque rectangles, and pass 1 + k holds the rest of primitive kind k. Each frame then
 * walks the passes in that order, uploads their instances and draws one shared unit quad many
 * times. A primitive's place in the painting order survives only as its depth, which the opaque
 * pass writes and the blended passes just test. The GL context has to be current for setup,
 * drawing and destruction.
 */
#include "bench/frame/gl_floor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "bench/frame/floor_gl.h"

namespace vexil::frame_bench {

using namespace gl::types;

namespace {

// One instance: where it lands, two premultiplied colours, four floats the kind reads, its depth.
struct Instance {
  std::array<float, 4> rect;  // x, y, width, height in pixels, y down from the top
  std::array<float, 4> color;
  std::array<float, 4> color2;
  std::array<float, 4> param;
  float z;
};
// Seventeen floats, so 68 bytes from one instance to the next in the buffer.
constexpr GLsizei kStride = sizeof(Instance);

// The corner takes location 0 and the names below take 1 to 5 in list order. Every program is
// bound to these same locations, so a vertex array does not depend on which program draws it.
constexpr GLuint kCornerAttr = 0;
constexpr std::array<std::string_view, 5> kInstanceAttrs{"aRect", "aColor", "aColor2", "aParam",
                                                         "aZ"};

// The enumerator's value indexes both kFragmentBodies and programs_, so the three must keep the
// same order.
enum class Shader : uint8_t { Solid, RoundedClip, Linear, Radial, Shadow, Image, Glyph };
constexpr size_t kShaderCount = 7;

// Places the unit quad over the instance's rectangle and turns pixels with y down into clip space
// with y up. In a 1920 × 1080 view, pixel (960, 270) becomes (0, 0.5). The per-instance values are
// flat, since all four corners carry the same ones; only vLocal is interpolated.
constexpr std::string_view kVertexShader = R"(
in vec2 aCorner;
in vec4 aRect;
in vec4 aColor;
in vec4 aColor2;
in vec4 aParam;
in float aZ;
uniform vec4 uView;  // width, height
out vec2 vLocal;
flat out vec2 vSize;
flat out vec4 vColor;
flat out vec4 vColor2;
flat out vec4 vParam;
void main() {
  vLocal = aCorner * aRect.zw;
  vSize = aRect.zw;
  vColor = aColor;
  vColor2 = aColor2;
  vParam = aParam;
  vec2 p = aRect.xy + vLocal;
  gl_Position = vec4(p.x / uView.x * 2.0 - 1.0, 1.0 - p.y / uView.y * 2.0, aZ, 1.0);
}
)";

// Declarations put in front of each body below. The rounded body takes the signed distance d to
// the outline and uses 0.5 - d as coverage, so an edge passing through a pixel's centre gives one
// half. The gradient bodies clamp their position t to the range 0 to 1 before mixing the two
// premultiplied colours.
constexpr std::string_view kFragmentHead = R"(
in vec2 vLocal;
flat in vec2 vSize;
flat in vec4 vColor;
flat in vec4 vColor2;
flat in vec4 vParam;
uniform sampler2D uTexture;
out vec4 oColor;
)";

// The body of each kind's fragment shader, by `Shader`.
constexpr std::array<std::string_view, kShaderCount> kFragmentBodies{
    R"(void main() { oColor = vColor; })",
    R"(void main() {
  vec2 h = vSize * 0.5;
  float r = vParam.x;
  vec2 q = abs(vLocal - h) - (h - vec2(r));
  float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
  oColor = vColor * clamp(0.5 - d, 0.0, 1.0);
})",
    R"(void main() {
  float t = clamp(dot(vLocal, vSize) / dot(vSize, vSize), 0.0, 1.0);
  oColor = mix(vColor, vColor2, t);
})",
    R"(void main() {
  float t = clamp(length((vLocal - vSize * 0.5) / (vSize * 0.5)), 0.0, 1.0);
  oColor = mix(vColor, vColor2, t);
})",
    // A box blurred by a Gaussian of sigma vParam.z, its edges vParam.xy inside the quad.
    R"(vec2 erf2(vec2 x) {
  vec2 s = sign(x), a = abs(x);
  x = 1.0 + (0.278393 + (0.230389 + 0.078108 * (a * a)) * a) * a;
  x *= x;
  return s - s / (x * x);
}
void main() {
  float k = 0.70710678 / max(vParam.z, 0.5);
  vec2 lo = erf2((vLocal - vParam.xy) * k);
  vec2 hi = erf2((vLocal - (vSize - vParam.xy)) * k);
  vec2 c = 0.5 * (lo - hi);
  oColor = vColor * (c.x * c.y);
})",
    R"(void main() {
  vec2 uv = mix(vParam.xy, vParam.zw, vLocal / vSize);
  oColor = texture(uTexture, uv) * vColor;
})",
    R"(void main() {
  vec2 uv = mix(vParam.xy, vParam.zw, vLocal / vSize);
  oColor = vColor * texture(uTexture, uv).r;
})",
};

}  // namespace

// The instances of one draw and the program that draws them.
struct GlFloor::Pass {
  Shader shader = Shader::Solid;
  bool opaque = false;
  // Zero means that the shader samples nothing and no texture is bound for the pass.
  GLuint texture = 0;
  // Filled once during setup and uploaded again unchanged for each frame.
  std::vector<Instance> instances;
  GLuint vao = 0;
  GLuint buffer = 0;
};

GlFloor::GlFloor(gl::SharedGl gl, int32_t width, int32_t height)
    : gl_(std::move(gl)), width_(width), height_(height) {}

// Also runs when setup fails halfway. Names not yet generated are still 0, which GL's delete calls
// ignore, so no record of how far setup got is needed.
GlFloor::~GlFloor() {
  gl::GlFunctionTable& gl = *gl_;
  for (const Pass& pass : passes_) {
    gl.delete_vertex_arrays(std::span(&pass.vao, 1));
    gl.delete_buffers(std::span(&pass.buffer, 1));
  }
  for (GLuint program : programs_) gl.delete_program(program);
  const std::array<GLuint, 2> buffers{quad_vertices_, quad_indices_};
  gl.delete_buffers(buffers);
  const std::array<GLuint, 2> textures{image_texture_, glyph_texture_};
  gl.delete_textures(textures);
}

Result<std::unique_ptr<GlFloor>, std::string> GlFloor::create(const gl::SharedGl& gl,
                                                              const FrameScene& scene,
                                                              int32_t width, int32_t height) {
  using R = Result<std::unique_ptr<GlFloor>, std::string>;
  auto floor = std::make_unique<GlFloor>(gl, width, height);
  // On an error the half-built object is destroyed on return, which frees the programs made so
  // far.
  if (auto r = floor->init(scene); !r) return R::err(r.error());
  return R::ok(std::move(floor));
}

size_t GlFloor::instance_count() const {
  size_t n = 0;
  for (const Pass& pass : passes_) n += pass.instances.size();
  return n;
}

Result<void, std::string> GlFloor::init(const FrameScene& scene) {
  using R = Result<void, std::string>;
  gl::GlFunctionTable& gl = *gl_;

  // One vertex shader serves all the programs, so it is deleted after the loop and on each early
  // return from inside it.
  auto vs = compile(gl, gl::VERTEX_SHADER, kVertexShader);
  if (!vs) return R::err(vs.error());
  for (size_t s = 0; s < kShaderCount; ++s) {
    auto fs = compile(gl, gl::FRAGMENT_SHADER,
                      std::string(kFragmentHead) + std::string(kFragmentBodies[s]));
    if (!fs) {
      gl.delete_shader(vs.value());
      return R::err(fs.error());
    }
    const GLuint program = gl.create_program();
    gl.attach_shader(program, vs.value());
    gl.attach_shader(program, fs.value());
    // Attribute locations take effect at the next link, so they have to be bound before
    // link_program.
    gl.bind_attrib_location(program, kCornerAttr, "aCorner");
    for (size_t a = 0; a < kInstanceAttrs.size(); ++a)
      gl.bind_attrib_location(program, static_cast<GLuint>(a + 1), kInstanceAttrs[a]);
    gl.link_program(program);
    // The program keeps an attached shader alive; this only drops our own reference to it.
    gl.delete_shader(fs.value());
    // Stored before the link status is checked, so that the destructor also deletes a program that
    // failed to link.
    programs_.push_back(program);
    if (gl.get_program_iv(program, gl::LINK_STATUS) == 0) {
      gl.delete_shader(vs.value());
      return R::err("linking a floor program: " + gl.get_program_info_log(program));
    }
    // Uniforms are set on the program in use and stay with it, so setting them here once is enough
    // for all frames. A body that does not sample uTexture may yield location -1, which GL
    // ignores.
    gl.use_program(program);
    gl.uniform_1i(gl.get_uniform_location(program, "uTexture"), 0);
    gl.uniform_4f(gl.get_uniform_location(program, "uView"), static_cast<float>(width_),
                  static_cast<float>(height_), 0, 0);
  }
  gl.delete_shader(vs.value());

  // The unit quad every instance stretches.
  const std::array<float, 8> corners{0, 0, 1, 0, 0, 1, 1, 1};
  // Two triangles that share the diagonal from the top right to the bottom left corner.
  const std::array<uint16_t, 6> indices{0, 1, 2, 2, 1, 3};
  quad_vertices_ = gl.gen_buffers(1)[0];
  gl.bind_buffer(gl::ARRAY_BUFFER, quad_vertices_);
  gl.buffer_data(gl::ARRAY_BUFFER, sizeof(corners), corners.data(), gl::STATIC_DRAW);
  quad_indices_ = gl.gen_buffers(1)[0];

  // Textures: the scene's image (linear filtering, drawn scaled) and the glyph atlas.
  gl.pixel_store_i(gl::UNPACK_ALIGNMENT, 1);
  image_texture_ =
      make_texture(gl, gl::RGBA8, gl::RGBA, kImageSize, kImageSize, frame_image_pixels());
  glyph_texture_ = make_texture(gl, gl::R8, gl::RED, kGlyphCell * kGlyphsPerRun, kGlyphCell,
                                glyph_atlas_pixels());

  // Sorting the scene into passes: opaque rectangles, then one pass per kind.
  passes_.resize(1 + kPrimKindCount);
  passes_[0] = {Shader::Solid, true, 0, {}, 0, 0};
  // Indexed by PrimKind. Borders use the solid shader because they are split into four plain
  // strips below.
  const std::array<Shader, kPrimKindCount> shader_of_kind{
      Shader::Solid, Shader::RoundedClip, Shader::Linear, Shader::Radial,
      Shader::Solid, Shader::Shadow,      Shader::Image,  Shader::Glyph,
  };
  for (size_t k = 0; k < kPrimKindCount; ++k) {
    const PrimKind kind = static_cast<PrimKind>(k);
    const GLuint texture = kind == PrimKind::Image  ? image_texture_
                           : kind == PrimKind::Text ? glyph_texture_
                                                    : 0;
    passes_[1 + k] = {shader_of_kind[k], false, texture, {}, 0, 0};
  }
  // Dividing by n + 2 keeps every depth strictly between -1 and 1, so even the first primitive
  // passes the LESS test against the cleared depth. Two primitives get 0.5 and 0.
  const float n = static_cast<float>(scene.prims.size());
  for (size_t i = 0; i < scene.prims.size(); ++i) {
    const ScenePrim& p = scene.prims[i];
    // Later primitives are nearer: depth falls from 1 towards -1 in painting order.
    const float z = 1.0f - 2.0f * (static_cast<float>(i) + 1.0f) / (n + 2.0f);
    const std::array<float, 4> rect{p.rect.origin.x, p.rect.origin.y, p.rect.size.width,
                                    p.rect.size.height};
    // The blend function and the gradient shaders both expect premultiplied colours.
    const auto c = premultiplied(p.color);
    const auto c2 = premultiplied(p.color2);
    const size_t k = static_cast<size_t>(p.kind);
    std::vector<Instance>& out = passes_[1 + k].instances;
    switch (p.kind) {
      // Only a rectangle with full alpha may skip blending and hide what lies beneath it; a
      // translucent one goes to the blended pass of its kind.
      case PrimKind::Rect:
        (p.color.a >= 1 ? passes_[0].instances : out).push_back({rect, c, c2, {}, z});
        break;
      // Blended even when its colour is opaque, because the pixels along the rounded corners are
      // only partly covered.
      case PrimKind::ClippedRect: out.push_back({rect, c, c2, {p.param, 0, 0, 0}, z}); break;
      case PrimKind::LinearGradient:
      case PrimKind::RadialGradient: out.push_back({rect, c, c2, {}, z}); break;
      // The side strips stop short of the top and bottom ones, so a translucent border does not
      // blend twice at its corners. A 100 × 50 border of width 4 gives two strips of 100 × 4 and
      // two of 4 × 42.
      case PrimKind::Border: {
        const float w = p.param;
        const auto [x, y, bw, bh] = rect;
        out.push_back({{x, y, bw, w}, c, c2, {}, z});
        out.push_back({{x, y + bh - w, bw, w}, c, c2, {}, z});
        out.push_back({{x, y + w, w, bh - 2 * w}, c, c2, {}, z});
        out.push_back({{x + bw - w, y + w, w, bh - 2 * w}, c, c2, {}, z});
        break;
      }
      // The quad grows by twice the blur radius on each side, which is four sigmas, so the shadow
      // has faded out at its edge. A blur of 10 adds 20 pixels per side with a sigma of 5; the
      // shader uses the same reach to find the box inside the quad.
      case PrimKind::BoxShadow: {
        const float reach = 2 * p.param;
        out.push_back({{rect[0] - reach, rect[1] - reach, rect[2] + 2 * reach, rect[3] + 2 * reach},
                       c,
                       c2,
                       {reach, reach, p.param / 2, 0},
                       z});
        break;
      }
      // The texels are premultiplied, so fading the image means scaling all four channels by
      // alpha. The primitive's red, green and blue are not used.
      case PrimKind::Image: {
        const float a = p.color.a;
        out.push_back({rect, {a, a, a, a}, c2, {0, 0, 1, 1}, z});
        break;
      }
      // The atlas holds the run's glyphs side by side, so glyph 2 of 8 samples u from 0.25 to
      // 0.375. A glyph's origin is on the baseline, hence the quad starts one glyph size above it.
      case PrimKind::Text: {
        const auto glyphs = run_glyphs(p.rect);
        for (size_t g = 0; g < glyphs.size(); ++g) {
          const float u0 = static_cast<float>(g) / kGlyphsPerRun;
          const float u1 = static_cast<float>(g + 1) / kGlyphsPerRun;
          out.push_back(
              {{glyphs[g].point.x, glyphs[g].point.y - kGlyphSize, kGlyphSize, kGlyphSize},
               c,
               c2,
               {u0, 0, u1, 1},
               z});
        }
        break;
      }
    }
  }
  // Opaque instances front to back, so that the depth test rejects what later ones cover.
  std::reverse(passes_[0].instances.begin(), passes_[0].instances.end());

  for (Pass& pass : passes_) {
    pass.vao = gl.gen_vertex_arrays(1)[0];
    pass.buffer = gl.gen_buffers(1)[0];
    gl.bind_vertex_array(pass.vao);
    // A vertex array records the element buffer binding, so this has to follow bind_vertex_array.
    gl.bind_buffer(gl::ELEMENT_ARRAY_BUFFER, quad_indices_);
    gl.bind_buffer(gl::ARRAY_BUFFER, quad_vertices_);
    gl.enable_vertex_attrib_array(kCornerAttr);
    gl.vertex_attrib_pointer(kCornerAttr, 2, gl::FLOAT, 0, 2 * sizeof(float), 0);
    // An attribute pointer captures the array buffer bound when it is set. The corner above
    // therefore reads the quad, and the fields below read this pass's instances.
    gl.bind_buffer(gl::ARRAY_BUFFER, pass.buffer);
    // Component counts and offsets in the order of kInstanceAttrs; a field added to Instance needs
    // an entry in both lists.
    const std::array<std::pair<GLint, uint32_t>, 5> fields{{
        {4, offsetof(Instance, rect)},
        {4, offsetof(Instance, color)},
        {4, offsetof(Instance, color2)},
        {4, offsetof(Instance, param)},
        {1, offsetof(Instance, z)},
    }};
    set_instance_attributes(gl, kStride, fields);
  }
  gl.bind_vertex_array(0);
  // The element buffer's contents, once a vertex array holds it.
  gl.bind_vertex_array(passes_[0].vao);
  // All the vertex arrays refer to this same buffer object, so filling it through one of them
  // serves them all.
  gl.buffer_data(gl::ELEMENT_ARRAY_BUFFER, sizeof(indices), indices.data(), gl::STATIC_DRAW);
  gl.bind_vertex_array(0);

  gl.use_program(0);
  return R::ok();
}

void GlFloor::draw_frame(std::span<uint8_t> pixels) {
  gl::GlFunctionTable& gl = *gl_;
  gl.viewport(0, 0, width_, height_);
  gl.clear_color(1, 1, 1, 1);
  gl.clear_depth(1);
  // Clearing depth obeys the depth mask, so writes must be on before the clear.
  gl.depth_mask(1);
  gl.clear(gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT);
  gl.enable(gl::DEPTH_TEST);
  gl.depth_func(gl::LESS);
  gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
  gl.active_texture(gl::TEXTURE0);
  for (const Pass& pass : passes_) {
    if (pass.instances.empty()) continue;
    // Blended passes test depth without writing it: a later opaque rectangle still hides them, but
    // they do not reject one another.
    if (pass.opaque) {
      gl.disable(gl::BLEND);
      gl.depth_mask(1);
    } else {
      gl.enable(gl::BLEND);
      gl.depth_mask(0);
    }
    gl.use_program(programs_[static_cast<size_t>(pass.shader)]);
    if (pass.texture != 0) gl.bind_texture(gl::TEXTURE_2D, pass.texture);
    gl.bind_vertex_array(pass.vao);
    // Streamed anew every frame, as a renderer's instance data is.
    gl.bind_buffer(gl::ARRAY_BUFFER, pass.buffer);
    // Replaces the buffer's storage under the same name, so the attribute pointers in the vertex
    // array stay valid.
    gl.buffer_data(gl::ARRAY_BUFFER, static_cast<GLsizeiptr>(pass.instances.size() * kStride),
                   pass.instances.data(), gl::STREAM_DRAW);
    gl.draw_elements_instanced(gl::TRIANGLES, 6, gl::UNSIGNED_SHORT, 0,
                               static_cast<GLsizei>(pass.instances.size()));
  }
  // Puts back the state changed above, so that other drawing on this context does not inherit the
  // blending or depth test.
  gl.bind_vertex_array(0);
  gl.disable(gl::BLEND);
  gl.disable(gl::DEPTH_TEST);
  gl.depth_mask(1);
  gl.read_pixels_into_buffer(0, 0, width_, height_, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
}

}  // namespace vexil::frame_bench
