// The shared GLSL library (base, shared, shared_other, rect, render_task, gpu_cache, transform,
// ellipse) on the real driver: a probe program that includes every library source builds in
// both flavours with each optional feature the driver offers, and its helpers, run on data
// textures of hand-made records, agree with values computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gl/distance_reference.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

using test::ref_distance_aa;
using test::Texel;
using K = VertexAttributeKind;

// The probe stands in for a built-in main source of the table: a device reads it from the
// override directory under this name.
constexpr std::string_view kProbeName = "debug_color";

// Each instance draws its rectangle of the target with one helper chosen by the mode; vertex
// helpers run in the vertex stage and reach the fragment stage in vResult.
constexpr std::string_view kProbeSource =
    R"(#include shared,rect,render_task,gpu_cache,transform,ellipse,shared_other

#define MODE_FETCH_UV 1
#define MODE_RENDER_TASK 2
#define MODE_PICTURE_TASK 3
#define MODE_CLIP_AREA 4
#define MODE_TRANSFORM 5
#define MODE_GPU_CACHE 6
#define MODE_IMAGE_RESOURCE 7
#define MODE_NODE_POS 8
#define MODE_GPU_CACHE_FS 9
#define MODE_DISTANCE_AA 20
#define MODE_ELLIPSE 21
#define MODE_ROUNDED_RECT 22
#define MODE_RECT_HELPERS 23
#define MODE_TRANSFORM_AA 24
#define MODE_FEATURES 30

flat varying int vMode;
flat varying vec4 vResult;
flat varying vec4 vArgs0;
flat varying vec4 vArgs1;
flat varying vec4 vArgs2;
flat varying vec4 vArgs3;
flat varying vec4 vArgs4;
flat varying HIGHP_FS_ADDRESS ivec4 vInts;
varying vec2 vLocalPos;

#ifdef VX_VERTEX_SHADER
in vec4 aTarget;
in vec4 aArgs0;
in vec4 aArgs1;
in vec4 aArgs2;
in vec4 aArgs3;
in vec4 aArgs4;
in ivec4 aInts;

vec4 picked(vec4 blocks[8], int index) {
  return blocks[index];
}

vec4 gpu_cache_block(int address, int block, int form, int row) {
  vec4 blocks[8];
  for (int i = 0; i < 8; ++i) blocks[i] = vec4(-1.0);
  if (form == 1) {
    blocks[0] = fetch_from_gpu_cache_1(address);
  } else if (form == 2) {
    vec4 b[2] = fetch_from_gpu_cache_2(address);
    blocks[0] = b[0]; blocks[1] = b[1];
  } else if (form == 3) {
    vec4 b[3] = fetch_from_gpu_cache_3(address);
    blocks[0] = b[0]; blocks[1] = b[1]; blocks[2] = b[2];
  } else if (form == 4) {
    vec4 b[4] = fetch_from_gpu_cache_4(address);
    for (int i = 0; i < 4; ++i) blocks[i] = b[i];
  } else if (form == 8) {
    blocks = fetch_from_gpu_cache_8(address);
  } else if (form == 11) {
    blocks[0] = fetch_from_gpu_cache_1_direct(ivec2(address, row));
  } else if (form == 12) {
    vec4 b[2] = fetch_from_gpu_cache_2_direct(ivec2(address, row));
    blocks[0] = b[0]; blocks[1] = b[1];
  } else if (form == 13) {
    vec4 b[3] = fetch_from_gpu_cache_3_direct(ivec2(address, row));
    blocks[0] = b[0]; blocks[1] = b[1]; blocks[2] = b[2];
  } else if (form == 14) {
    vec4 b[4] = fetch_from_gpu_cache_4_direct(ivec2(address, row));
    for (int i = 0; i < 4; ++i) blocks[i] = b[i];
  }
  return picked(blocks, block);
}

vec4 render_task_part(RenderTaskCommonData common_data, vec3 rest, int part) {
  if (part == 0) return vec4(common_data.task_rect.p0, common_data.task_rect.size);
  return vec4(common_data.texture_layer_index, rest);
}

void main() {
  vMode = uMode;
  vArgs0 = aArgs0;
  vArgs1 = aArgs1;
  vArgs2 = aArgs2;
  vArgs3 = aArgs3;
  vArgs4 = aArgs4;
  vInts = aInts;
  vResult = vec4(0.0);
  vec2 corner = aTarget.xy + aTarget.zw * aPosition.xy;
  vLocalPos = (corner - aTarget.xy) * aArgs0.x;
  init_transform_vs(vec4(0.0));
  gl_Position = uTransform * vec4(corner, 0.0, 1.0);

  switch (uMode) {
    case MODE_FETCH_UV:
      vResult = vec4(vec2(get_fetch_uv(aInts.x, aInts.y)), 0.0, 0.0);
      break;
    case MODE_RENDER_TASK: {
      RenderTaskData task = fetch_render_task_data(aInts.x);
      vResult = render_task_part(task.common_data, task.user_data, aInts.y);
      break;
    }
    case MODE_PICTURE_TASK: {
      PictureTask task = fetch_picture_task(aInts.x);
      vResult = render_task_part(task.common_data,
                                 vec3(task.device_pixel_scale, task.content_origin), aInts.y);
      break;
    }
    case MODE_CLIP_AREA: {
      ClipArea area = fetch_clip_area(aInts.x);
      vResult = render_task_part(area.common_data,
                                 vec3(area.device_pixel_scale, area.screen_origin), aInts.y);
      break;
    }
    case MODE_TRANSFORM: {
      Transform transform = fetch_transform(aInts.x);
      if (aInts.y < 4) vResult = transform.m[aInts.y];
      else if (aInts.y < 8) vResult = transform.inv_m[aInts.y - 4];
      else vResult = vec4(transform.is_axis_aligned ? 1.0 : 0.0);
      break;
    }
    case MODE_GPU_CACHE:
      vResult = gpu_cache_block(aInts.x, aInts.y, aInts.z, aInts.w);
      break;
    case MODE_IMAGE_RESOURCE: {
      ImageResource image = aInts.z == 0 ? fetch_image_resource(aInts.x)
                                            : fetch_image_resource_direct(ivec2(aInts.x, aInts.w));
      ImageResourceExtra extra = fetch_image_resource_extra(aInts.x);
      vec4 parts[6] = vec4[6](vec4(image.uv_rect.p0, image.uv_rect.p1),
                              vec4(image.layer, image.user_data), extra.st_tl, extra.st_tr,
                              extra.st_bl, extra.st_br);
      vResult = parts[aInts.y];
      break;
    }
    case MODE_NODE_POS:
      vResult = get_node_pos(aArgs0.xy, fetch_transform(aInts.x));
      break;
    case MODE_TRANSFORM_AA:
      init_transform_vs(aArgs1);
      break;
    default:
      break;
  }
}
#endif

#ifdef VX_FRAGMENT_SHADER
vec4 feature_probe() {
  vec4 color = vArgs0;
#ifdef VX_FEATURE_DITHERING
  color += 0.0 * texelFetch(sDither, ivec2(0, 0), 0);
#endif
  color += 0.0 * TEX_SAMPLE(sColor0, vec3(0.5, 0.5, 0.0));
  color += 0.0 * TEX_SAMPLE(sColor1, vec3(0.5, 0.5, 0.0));
  color += 0.0 * TEX_SAMPLE(sColor2, vec3(0.5, 0.5, 0.0));
  return color;
}

void main() {
  vec4 result = vResult;
  switch (vMode) {
    case MODE_GPU_CACHE_FS:
      if (vInts.z == 1) {
        result = fetch_from_gpu_cache_1(vInts.x);
      } else if (vInts.z == 11) {
        result = fetch_from_gpu_cache_1_direct(ivec2(vInts.x, vInts.w));
      } else if (vInts.z == 12) {
        result = fetch_from_gpu_cache_2_direct(ivec2(vInts.x, vInts.w))[vInts.y];
      } else {
        result = fetch_from_gpu_cache_2(vInts.x)[vInts.y];
      }
      break;
    case MODE_DISTANCE_AA:
      result = vec4(distance_aa(vArgs0.x, vArgs0.y));
      break;
    case MODE_ELLIPSE:
      result = vec4(distance_to_ellipse(vArgs0.xy, vArgs0.zw, vArgs1.x));
      break;
    case MODE_ROUNDED_RECT:
      result = vec4(rounded_rect(vArgs0.xy, vArgs1, vArgs2, vArgs3, vArgs4, vArgs0.z));
      break;
    case MODE_RECT_HELPERS:
      result = vec4(point_inside_rect(vArgs0.xy, vArgs1.xy, vArgs1.zw),
                    signed_distance_rect(vArgs0.xy, vArgs1.xy, vArgs1.zw),
                    distance_to_line(vArgs2.xy, vArgs2.zw, vArgs0.xy),
                    if_then_else(vArgs0.z, vArgs3.x, vArgs3.y));
      break;
    case MODE_TRANSFORM_AA:
      result = vec4(init_transform_fs(vLocalPos), init_transform_rough_fs(vLocalPos),
                    compute_aa_range(vLocalPos), 0.0);
      break;
    case MODE_FEATURES:
      result = feature_probe();
      break;
    default:
      break;
  }
  write_output(result);
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  oFragBlend = vArgs1;
#endif
}
#endif
)";

// The bytes of this struct go to the driver as they are: run() and the single-quad tests cast it
// to uint8_t. The fields must therefore keep the order, width and type given in kProbeAttributes,
// with no padding between them.
struct ProbeInstance {
  std::array<float, 4> target{};  // pixel rect: origin, size
  std::array<float, 4> args0{};
  std::array<float, 4> args1{};
  std::array<float, 4> args2{};
  std::array<float, 4> args3{};
  std::array<float, 4> args4{};
  std::array<int32_t, 4> ints{};
};
// Six groups of four floats and one of four 32-bit integers make 28 values of 4 bytes, 112 in all.
// A new field changes this sum and needs an entry in kProbeAttributes and an input in the probe's
// vertex stage as well.
static_assert(sizeof(ProbeInstance) == 112);

// The per-vertex part of the layout. The probe scales aPosition by the target's size and adds its
// origin, so positions from 0 to 1 span the instance's rectangle.
constexpr VertexAttribute kQuad[] = {{"aPosition", 2, K::F32}};
// Names and component types must match the inputs of the probe's vertex stage. The integers are
// declared as I32 because aInts is an ivec4 used for indices and addresses.
constexpr VertexAttribute kProbeAttributes[] = {
    {"aTarget", 4, K::F32}, {"aArgs0", 4, K::F32}, {"aArgs1", 4, K::F32}, {"aArgs2", 4, K::F32},
    {"aArgs3", 4, K::F32},  {"aArgs4", 4, K::F32}, {"aInts", 4, K::I32}};
constexpr VertexDescriptor kProbeLayout{kQuad, kProbeAttributes};

// These values repeat the MODE_ defines in the probe source by hand, so the two lists must change
// together. A value that neither stage's switch knows would draw vResult, which is then zero. The
// enum is unscoped so that it converts to the plain integer draw() is given.
enum Mode : int32_t {
  kFetchUv = 1,
  kRenderTask = 2,
  kPictureTask = 3,
  kClipArea = 4,
  kTransform = 5,
  kGpuCache = 6,
  kImageResource = 7,
  kNodePos = 8,
  kGpuCacheFs = 9,
  kDistanceAa = 20,
  kEllipse = 21,
  kRoundedRect = 22,
  kRectHelpers = 23,
  kTransformAa = 24,
  kFeatures = 30,
};

// run() gives each instance one pixel, so one call can check at most 64 * 32 = 2048 instances.
constexpr int32_t kTargetWidth = 64;
constexpr int32_t kTargetHeight = 32;

// What the helpers compute, written from their definitions, in double precision.
double ref_distance_to_ellipse(double px, double py, double rx, double ry, double aa_range) {
  double d;
  // A radius of zero or less has no ellipse to measure against and would divide by zero below, so
  // the distance from the centre is used instead.
  if (rx <= 0 || ry <= 0) {
    d = std::hypot(px, py);
  } else {
    // The implicit function is 0 on the ellipse, negative inside and positive outside; dividing it
    // by the length of its gradient gives a first-order distance. At the very centre the gradient
    // is 0 and the quotient is minus infinity, which the clamp turns into -aa_range.
    const double g = px * px / (rx * rx) + py * py / (ry * ry) - 1;
    d = g / std::hypot(2 * px / (rx * rx), 2 * py / (ry * ry));
  }
  return std::clamp(d, -aa_range, aa_range);
}

// A 4x4 matrix stored as four columns, as the transform palette holds it.
using Mat4 = std::array<std::array<double, 4>, 4>;

// Sums the columns of the matrix weighted by the components of the vector. The first index of m is
// the column, so swapping the indices would apply the transpose, which for a rotation is its
// inverse.
std::array<double, 4> mul(const Mat4& m, std::array<double, 4> v) {
  std::array<double, 4> r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) r[row] += m[c][row] * v[c];
  return r;
}

// Rotation about the y axis by `degrees`, then a translation.
Mat4 rotate_y_translate(double degrees, double tx, double ty, double tz) {
  const double a = degrees * M_PI / 180.0;
  // Each inner brace is a column, not a row: the first is where the x axis goes, (cos, 0, -sin).
  // At 90 degrees local x therefore points along -z.
  return {{{std::cos(a), 0, -std::sin(a), 0},
           {0, 1, 0, 0},
           {std::sin(a), 0, std::cos(a), 0},
           {tx, ty, tz, 1}}};
}

// The inverse of a rotation about y followed by a translation.
Mat4 inverse_rotate_y_translate(double degrees, double tx, double ty, double tz) {
  // Undoing "rotate, then move" means moving back first and then turning back. The linear part is
  // thus the rotation by the negated angle, and the translation column is that rotation applied to
  // (-tx, -ty, -tz). Passing w = 1 keeps the last component of the column at 1.
  const Mat4 r = rotate_y_translate(-degrees, 0, 0, 0);
  const std::array<double, 4> t = mul(r, {-tx, -ty, -tz, 1});
  Mat4 inv = r;
  inv[3] = t;
  return inv;
}

// Fixture for tests that feed hand-made data textures to the probe and read helper results back as
// pixels. Each test runs once per GL flavour, and is_es() tells which one is current.
class SharedLibraryOnDriver : public test::ShaderBenchTest {
 protected:
  SharedLibraryOnDriver() : ShaderBenchTest(kTargetWidth, kTargetHeight) {}
  void SetUp() override {
    // The probe's source and the override directory are set before the base class's SetUp runs, so
    // that the options already name the directory when it does its work.
    sources_.write(kProbeName, kProbeSource);
    device_options().shader_override_directory = sources_.path();
    ShaderBenchTest::SetUp();
  }

  // Gives the program for one set of features. The default, an empty set, is the variant that
  // run() uses for the numeric checks.
  Program& probe(std::vector<std::string_view> features = {}) {
    return program(kProbeName, std::move(features));
  }

  // Links the probe with `features`; the driver's log on failure.
  std::optional<ShaderError> link_probe(std::vector<std::string_view> features) {
    // An empty optional means that the probe was built and linked with kProbeLayout; otherwise the
    // error carries the log that the caller prints.
    return device().link_program(probe(std::move(features)), kProbeLayout);
  }

  // Draws each instance on its own pixel of row 0 onwards and returns those pixels in order.
  std::vector<Texel> run(Mode mode, std::vector<ProbeInstance> instances) {
    // Fills the rows from left to right: instance 70 gets the pixel at (6, 1). Any target set by
    // the caller is overwritten, so a test that needs a larger quad has to call draw() itself.
    for (size_t i = 0; i < instances.size(); ++i) {
      instances[i].target = {static_cast<float>(i % kTargetWidth),
                             static_cast<float>(i / kTargetWidth), 1, 1};
    }
    // The plain program is looked up once and reused by later calls within the test. Clearing
    // comes next so that no pixel of an earlier run can be taken for a result of this one.
    if (!default_probe_) default_probe_ = &probe();
    bench().clear();
    bench().draw(*default_probe_, kProbeLayout, mode,
                 {reinterpret_cast<const uint8_t*>(instances.data()),
                  instances.size() * sizeof(ProbeInstance)},
                 instances.size());
    // Pixels come back row by row, in the order in which the instances were placed, so cutting the
    // tail leaves result i at index i. With more than 2048 instances resize() would add zero
    // texels instead of reporting an error.
    std::vector<Texel> all = bench().read(0, 0, kTargetWidth, kTargetHeight);
    all.resize(instances.size());
    return all;
  }

  test::ShaderSourceDir sources_;
  // Null until the first draw. GoogleTest builds a new fixture for each test, so the pointer does
  // not outlive the test whose device made the program.
  Program* default_probe_ = nullptr;
};

// A tolerance of 0 asks for exact equality. The fetch tests use it because small whole numbers,
// and fractions such as 0.25, are exact in a float.
void expect_texel_near(const Texel& actual, const std::array<double, 4>& expected, double tolerance,
                       const std::string& what) {
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_NEAR(actual[c], expected[c], tolerance) << what << ", component " << c;
  }
}

TEST_P(SharedLibraryOnDriver, TheProbeBuildsWithEachOptionalFeatureThisDriverOffers) {
  // The extension for a second fragment output has a different name in each flavour, so the check
  // has to pick the name by context kind.
  const bool dual_source = device().supports_extension(is_es() ? "GL_EXT_blend_func_extended"
                                                               : "GL_ARB_blend_func_extended");
  const bool advanced_blend = device().capabilities().supports_advanced_blend_equation;
  const bool external = is_es() && device().supports_extension("GL_OES_EGL_image_external_essl3");
  struct Variant {
    std::vector<std::string_view> features;
    bool available;
  };
  // Most entries switch on one feature or a pair that belongs together; the last one stacks
  // several, so that declarations which clash only in combination show up.
  const Variant variants[] = {
      {{}, true},
      {{"TEXTURE_2D"}, true},
      {{"TEXTURE_RECT"}, !is_es()},
      {{"TEXTURE_EXTERNAL"}, external},
      {{"DITHERING"}, true},
      {{"ALPHA_PASS", "DUAL_SOURCE_BLENDING"}, dual_source},
      {{"ALPHA_PASS", "ADVANCED_BLEND"}, advanced_blend},
      {{"TEXTURE_2D", "REPETITION", "ANTIALIASING", "DITHERING", "ALPHA_PASS",
        "DUAL_SOURCE_BLENDING"},
       dual_source},
  };
  for (const Variant& v : variants) {
    std::string name;
    for (std::string_view f : v.features) name += std::string(f) + " ";
    // A variant that is not offered is skipped with a message, not failed. The expectations after
    // the loop catch the case where an extension goes missing and the skip would otherwise pass
    // quietly.
    if (!v.available) {
      std::cout << "not offered by this driver: " << name << "\n";
      continue;
    }
    std::optional<ShaderError> error = link_probe(v.features);
    EXPECT_EQ(error, std::nullopt) << "features: " << name << "\n" << (error ? error->log : "");
  }
  // On this driver every feature that can exist in the flavour is offered.
  EXPECT_TRUE(dual_source);
  EXPECT_TRUE(advanced_blend);
  EXPECT_EQ(external, is_es());
}

// Texel (x, y) of data texture `k` holds (x, y, k, 1), so a fetched texel names where it was.
std::vector<Texel> coordinate_texels(float k, int32_t rows) {
  // Texels are stored row after row, kDataTextureWidth to a row. A wrong column, row or texture
  // thus shows up in its own component of the fetched value.
  std::vector<Texel> texels;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = 0; x < test::kDataTextureWidth; ++x)
      texels.push_back({static_cast<float>(x), static_cast<float>(y), k, 1});
  return texels;
}

// The texel of the first texel of record `index` when each record takes `vpi` texels.
std::array<double, 2> record_texel(uint32_t index, uint32_t vpi) {
  // The integer division keeps a record from straddling two rows. With 3 texels per record a row
  // holds 341 of them, so record 700 is number 18 of row 2 and starts at column 54; the last texel
  // of each row stays unused.
  const uint32_t per_row = 1024 / vpi;
  return {static_cast<double>(vpi * (index % per_row)), static_cast<double>(index / per_row)};
}

TEST_P(SharedLibraryOnDriver, RenderTasksAndTransformsAreFetchedFromTheirRecordsTexels) {
  // The third component differs between the two textures, 7 and 6, so a helper that samples the
  // wrong one fails even when its coordinates are right.
  bench().set_data_texture(test::kRenderTasksUnit, coordinate_texels(7, 4));
  bench().set_data_texture(test::kTransformPaletteUnit, coordinate_texels(6, 4));

  struct UvCase {
    int32_t index, vpi;
  };
  // The pairs sit on both sides of a row's end: record 511 of 2 texels starts at (1022, 0) and 512
  // at (0, 1), as 127 and 128 do for 8 texels. The 3-texel case covers a size that does not divide
  // 1024.
  const UvCase uv_cases[] = {{0, 2},   {511, 2}, {512, 2},  {1500, 2}, {127, 8},
                             {128, 8}, {300, 8}, {1023, 1}, {1024, 1}, {700, 3}};
  std::vector<ProbeInstance> uv_instances;
  for (const UvCase& c : uv_cases) uv_instances.push_back({.ints = {c.index, c.vpi, 0, 0}});
  std::vector<Texel> uvs = run(kFetchUv, uv_instances);
  for (size_t i = 0; i < std::size(uv_cases); ++i) {
    const auto [u, v] = record_texel(uv_cases[i].index, uv_cases[i].vpi);
    expect_texel_near(uvs[i], {u, v, 0, 0}, 0,
                      "fetch uv of " + std::to_string(uv_cases[i].index) + " by " +
                          std::to_string(uv_cases[i].vpi));
  }

  // Texel 0 is the rect; texel 1 the layer and the three user values.
  for (Mode mode : {kRenderTask, kPictureTask, kClipArea}) {
    // The three indices fall in different rows: 513 starts at (2, 1) and 1500 at (952, 2). The
    // four rows uploaded above hold 2048 records of two texels.
    for (int32_t index : {0, 513, 1500}) {
      const auto [u, v] = record_texel(index, 2);
      // The second integer selects what render_task_part returns: 0 the rect, anything else the
      // layer with the three other values.
      std::vector<Texel> parts =
          run(mode, {{.ints = {index, 0, 0, 0}}, {.ints = {index, 1, 0, 0}}});
      const std::string what = "mode " + std::to_string(mode) + ", task " + std::to_string(index);
      expect_texel_near(parts[0], {u, v, 7, 1}, 0, what + ", rect");
      expect_texel_near(parts[1], {u + 1, v, 7, 1}, 0, what + ", layer and user data");
    }
  }
  // No clip-mask task: a rect with equal corners, layer, scale and origin 0.
  for (int32_t index : {0x7FFF, 0x8000, 0xFFFF}) {
    // An index of 0x7FFF would lie in row 63, far beyond the four rows uploaded, so the expected
    // zeros describe the helper's empty result and not a stored record.
    std::vector<Texel> parts =
        run(kClipArea, {{.ints = {index, 0, 0, 0}}, {.ints = {index, 1, 0, 0}}});
    expect_texel_near(parts[0], {0, 0, 0, 0}, 0, "empty clip area rect");
    expect_texel_near(parts[1], {0, 0, 0, 0}, 0, "empty clip area data");
  }

  // A transform id is index | kind << 24; the eight texels are m's columns, then inv_m's.
  struct TransformCase {
    int32_t index, kind;
  };
  // Record 130 starts at (16, 1), and 383 is the last record of row 2, starting at column 1016.
  // Kinds 1 and 0x80 check the lowest and the highest bit of the kind byte.
  for (const TransformCase c : {TransformCase{0, 0}, {130, 1}, {383, 0}, {200, 0x80}}) {
    // The shift is done on unsigned values because kind 0x80 reaches the sign bit. That id is
    // negative as an int32_t, and the helper still has to recover index 200 from it.
    const int32_t id =
        static_cast<int32_t>(static_cast<uint32_t>(c.index) | static_cast<uint32_t>(c.kind) << 24);
    std::vector<ProbeInstance> instances;
    // Parts 0 to 7 return the matrix columns and part 8 the axis-aligned flag, so one transform
    // takes nine instances.
    for (int32_t part = 0; part <= 8; ++part) instances.push_back({.ints = {id, part, 0, 0}});
    std::vector<Texel> parts = run(kTransform, instances);
    const auto [u, v] = record_texel(c.index, 8);
    const std::string what =
        "transform " + std::to_string(c.index) + " kind " + std::to_string(c.kind) + ", texel ";
    for (int32_t part = 0; part < 8; ++part)
      expect_texel_near(parts[part], {u + part, v, 6, 1}, 0, what + std::to_string(part));
    // Kind 0 alone counts as axis-aligned. The shader widens the flag to a vec4, hence the same
    // value in all four components.
    const double aligned = c.kind == 0 ? 1 : 0;
    expect_texel_near(parts[8], {aligned, aligned, aligned, aligned}, 0, what + "axis aligned");
  }
}

TEST_P(SharedLibraryOnDriver, GpuCacheBlocksAndImageResourcesAreReadInBothStages) {
  bench().set_data_texture(test::kGpuCacheUnit, coordinate_texels(5, 4));

  // (address or column, block, form, row): forms 1..8 fetch from an address, 11..14 from a
  // (column, row) pair.
  struct BlockCase {
    int32_t address, block, form, row;
  };
  // Addresses 1023 and 1024 are the last block of row 0 and the first of row 1. The eight blocks
  // from 2040 fill columns 1016 to 1023, ending exactly at the row's end, and blocks 0 and 7 check
  // both ends of that run.
  const BlockCase cases[] = {{1023, 0, 1, 0}, {1024, 0, 1, 0}, {5, 1, 2, 0},    {1030, 1, 2, 0},
                             {2047, 0, 1, 0}, {3000, 2, 3, 0}, {1100, 3, 4, 0}, {2040, 0, 8, 0},
                             {2040, 7, 8, 0}, {3072, 5, 8, 0}, {17, 0, 11, 2},  {17, 1, 12, 3},
                             {900, 2, 13, 1}, {1020, 3, 14, 0}};
  // An address splits into column and row by 1024: 3000 is column 952 of row 2, and its block 2 is
  // expected at (954, 2). The block is added without wrapping, so a case must keep all its blocks
  // within one row.
  auto expected = [](const BlockCase& c) -> std::array<double, 4> {
    const double column = c.form > 10 ? c.address : c.address % 1024;
    const double row = c.form > 10 ? c.row : c.address / 1024;
    return {column + c.block, row, 5, 1};
  };
  std::vector<ProbeInstance> instances;
  for (const BlockCase& c : cases)
    instances.push_back({.ints = {c.address, c.block, c.form, c.row}});
  std::vector<Texel> blocks = run(kGpuCache, instances);
  for (size_t i = 0; i < std::size(cases); ++i) {
    expect_texel_near(blocks[i], expected(cases[i]), 0,
                      "vertex fetch of block " + std::to_string(cases[i].block) + " at " +
                          std::to_string(cases[i].address) + " form " +
                          std::to_string(cases[i].form));
  }

  // The fragment stage has the one- and two-block forms, with full-precision addresses.
  const BlockCase fragment_cases[] = {
      {1023, 0, 1, 0}, {3 * 1024 + 1000, 0, 1, 0}, {2049, 1, 2, 0}, {40, 0, 11, 3}, {40, 1, 12, 2}};
  // The same lambda gives the expected texels, since the stage does not change where a block lies.
  // Here the integers travel to the fragment stage in vInts; address 3 * 1024 + 1000 = 4072 is the
  // largest one tried.
  instances.clear();
  for (const BlockCase& c : fragment_cases)
    instances.push_back({.ints = {c.address, c.block, c.form, c.row}});
  blocks = run(kGpuCacheFs, instances);
  for (size_t i = 0; i < std::size(fragment_cases); ++i) {
    expect_texel_near(blocks[i], expected(fragment_cases[i]), 0,
                      "fragment fetch at " + std::to_string(fragment_cases[i].address));
  }

  // An image resource is two blocks (UV corners; layer and user data) and its screen-space
  // corners the four blocks after them.
  std::vector<Texel> cache(4 * 1024, Texel{});
  // Address 1030 is column 6 of row 1. The rest of the cache is zero, so a helper that dropped the
  // row would read zeros.
  const int32_t address = 1030;
  cache[address] = {10, 20, 4, 8};  // flipped horizontally: p1.x < p0.x
  cache[address + 1] = {3, 0.25f, 0.5f, 0.75f};
  // The first and last components change with k, so two corners returned in each other's place are
  // noticed. The order follows the shader's list: top-left, top-right, bottom-left, bottom-right.
  for (int32_t k = 0; k < 4; ++k)
    cache[address + 2 + k] = {static_cast<float>(k), 1, 2, static_cast<float>(k) + 0.5f};
  bench().set_data_texture(test::kGpuCacheUnit, cache);
  instances.clear();
  // The first six instances fetch by address; the two added after them set the third integer to 1
  // and pass column 6 and row 1 for the direct form. Those two cover the UV rect and the layer, as
  // the corners are fetched by address in either case. They come back as parts[6] and parts[7].
  for (int32_t part = 0; part < 6; ++part) instances.push_back({.ints = {address, part, 0, 0}});
  for (int32_t part = 0; part < 2; ++part)
    instances.push_back({.ints = {address % 1024, part, 1, address / 1024}});
  std::vector<Texel> parts = run(kImageResource, instances);
  expect_texel_near(parts[0], {10, 20, 4, 8}, 0, "uv rect");
  expect_texel_near(parts[1], {3, 0.25, 0.5, 0.75}, 0, "layer and user data");
  for (int32_t k = 0; k < 4; ++k)
    expect_texel_near(parts[2 + k], {double(k), 1, 2, k + 0.5}, 0, "corner " + std::to_string(k));
  expect_texel_near(parts[6], {10, 20, 4, 8}, 0, "uv rect, direct");
  expect_texel_near(parts[7], {3, 0.25, 0.5, 0.75}, 0, "layer and user data, direct");
}

TEST_P(SharedLibraryOnDriver, DistanceAaIsACubicFitThatSaturatesJustShortOfHalfAPixel) {
  struct Case {
    float aa_range, distance;
  };
  const float r = 0.5f;
  // The distance at which coverage reaches exactly 0 or 1. The cases step just past it with a
  // factor of 1.0001 and stay just short of it with 0.999.
  const float edge = r * (1 - 2 * test::kAaEpsilon);
  const Case cases[] = {{r, 0},
                        {r, -edge * 1.0001f},
                        {r, -10},
                        {r, edge * 1.0001f},
                        {r, 10},
                        {r, -edge * 0.999f},
                        {r, edge * 0.999f},
                        {r, -0.2f},
                        {r, 0.1f},
                        {2, 0.7f},
                        {2, -1.5f},
                        {0.01f, 0.004f}};
  std::vector<ProbeInstance> instances;
  for (const Case& c : cases) instances.push_back({.args0 = {c.aa_range, c.distance, 0, 0}});
  std::vector<Texel> coverage = run(kDistanceAa, instances);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NEAR(coverage[i][0], ref_distance_aa(cases[i].aa_range, cases[i].distance), 1e-5)
        << "aa range " << cases[i].aa_range << ", distance " << cases[i].distance;
  }
  // These checks do not depend on the reference function, so an error shared by it and the shader
  // would still show. They pick results by position, so inserting a case before the ones used here
  // means renumbering them. Negative distances are inside and reach coverage 1.
  EXPECT_EQ(coverage[0][0], 0.5f);
  EXPECT_EQ(coverage[1][0], 1.0f);
  EXPECT_EQ(coverage[3][0], 0.0f);
  // Just inside the saturation the fit is not yet 1 or 0.
  EXPECT_LT(coverage[5][0], 0.97f);
  EXPECT_GT(coverage[6][0], 0.03f);
}

TEST_P(SharedLibraryOnDriver, EllipseDistancesAreOneNewtonStepClampedToTheAaRange) {
  struct Case {
    std::array<float, 2> p, radii;
    float aa_range;
  };
  // The later expectations address these cases by index, so new ones belong at the end of the
  // list.
  const Case cases[] = {
      {{5, 0}, {5, 3}, 1},           // on the ellipse
      {{0, -3}, {5, 3}, 1},          // on the ellipse
      {{3.1f, 2.4f}, {5, 3}, 1},     // just outside
      {{2.5f, 1.0f}, {5, 3}, 2},     // inside
      {{10.5f, 0}, {10, 10}, 1},     // half a unit outside a circle
      {{30, 30}, {5, 3}, 0.5f},      // far outside: clamped
      {{0.2f, 0.1f}, {5, 3}, 0.5f},  // near the centre: clamped
      {{0.3f, 0.4f}, {0, 4}, 1},     // a zero radius: the distance from the centre
      {{0.3f, 0.4f}, {4, -1}, 1},    // a negative radius likewise
      {{3, 4}, {0, 0}, 1},           // clamped as well
  };
  std::vector<ProbeInstance> instances;
  for (const Case& c : cases)
    instances.push_back(
        {.args0 = {c.p[0], c.p[1], c.radii[0], c.radii[1]}, .args1 = {c.aa_range, 0, 0, 0}});
  std::vector<Texel> distances = run(kEllipse, instances);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_NEAR(distances[i][0],
                ref_distance_to_ellipse(c.p[0], c.p[1], c.radii[0], c.radii[1], c.aa_range), 1e-5)
        << "case " << i;
  }
  EXPECT_NEAR(distances[0][0], 0, 1e-6);
  // For a circle the step reduces to (p * p - r * r) / (2 * p): (110.25 - 100) / 21 is about
  // 0.488. The true distance is 0.5, so this value tells the one-step estimate from an exact
  // solution.
  EXPECT_NEAR(distances[4][0], 0.5 * (10.5 * 10.5 - 100) / 10.5, 1e-5);
  // The clamped results can be compared exactly because the limits 0.5 and 1 are exact floats and
  // the clamp returns them unchanged.
  EXPECT_EQ(distances[5][0], 0.5f);
  EXPECT_EQ(distances[6][0], -0.5f);
  // With one radius at 0 the result is the length of (0.3, 0.4), which is 0.5. In the last case
  // (3, 4) has length 5 and is cut to its range of 1.
  EXPECT_NEAR(distances[7][0], 0.5, 1e-6);
  EXPECT_EQ(distances[9][0], 1.0f);
}

TEST_P(SharedLibraryOnDriver, RoundedRectCornersOnlyRaiseTheDistanceInTheirOwnRegion) {
  // A 40 x 30 rect at the origin whose corners differ, so that a corner tested with another's
  // orientation shows: top-left radii (4, 4), top-right (8, 6), bottom-right (10, 10),
  // bottom-left (2, 5); each corner is its ellipse centre and radii.
  const std::array<float, 4> tl{4, 4, 4, 4}, tr{32, 6, 8, 6}, br{30, 20, 10, 10}, bl{2, 25, 2, 5};
  const std::array<std::array<float, 4>, 4> corners{tl, tr, br, bl};
  // Multiplying both sides by a corner's signs lets one "less than" test serve all four corners.
  // For the top-right corner -x < -32 means x > 32, while y < 6 keeps its direction.
  const std::array<std::array<float, 2>, 4> signs{{{1, 1}, {-1, 1}, {-1, -1}, {1, -1}}};
  const float aa = 0.5f;
  // Starts fully inside at -aa and takes the largest distance among the corners whose region holds
  // the point. For (0.5, 0.5) the offset from the top-left centre is (-3.5, -3.5), the estimate
  // about 0.86, clamped to 0.5, so the coverage is 0.
  auto expected = [&](float x, float y) {
    double d = -aa;
    for (size_t k = 0; k < 4; ++k) {
      const auto& c = corners[k];
      if (signs[k][0] * x < signs[k][0] * c[0] && signs[k][1] * y < signs[k][1] * c[1])
        d = std::max(d, ref_distance_to_ellipse(x - c[0], y - c[1], c[2], c[3], aa));
    }
    return ref_distance_aa(aa, d);
  };
  // Points on an arc are rounded to a few decimals, so their coverage is merely close to a half;
  // the checks at the end allow 0.02 for that.
  const std::array<float, 2> points[] = {
      {20, 15},                // the middle: no corner region
      {-5, 15},                // outside the rect but in no corner region: still covered
      {0.5f, 0.5f},            // top-left corner, outside the arc
      {4 - 2.83f, 4 - 2.83f},  // top-left, on the arc
      {4 - 2.6f, 4 - 2.6f},    // top-left, just inside
      {39.5f, 0.5f},           // top-right, outside
      {32 + 8 * 0.7071f, 6 - 6 * 0.7071f},  // top-right, on the arc
      {39.6f, 29.6f},                       // bottom-right, outside
      {30 + 7.07f, 20 + 7.07f},             // bottom-right, on the arc
      {25, 29.9f},                          // bottom-right region, inside the arc
      {0.3f, 29.5f},                        // bottom-left, outside
      {2 - 1.414f, 25 + 3.535f},            // bottom-left, on the arc
      {1, 15},                              // left edge between the corner regions
  };
  std::vector<ProbeInstance> instances;
  for (const auto& p : points)
    instances.push_back(
        {.args0 = {p[0], p[1], aa, 0}, .args1 = tl, .args2 = tr, .args3 = br, .args4 = bl});
  std::vector<Texel> coverage = run(kRoundedRect, instances);
  for (size_t i = 0; i < std::size(points); ++i) {
    EXPECT_NEAR(coverage[i][0], expected(points[i][0], points[i][1]), 1e-5)
        << "at " << points[i][0] << ", " << points[i][1];
  }
  EXPECT_EQ(coverage[0][0], 1.0f);
  // (-5, 15) lies left of the rect, yet its y is in neither the top-left nor the bottom-left
  // region, so no corner raises the distance. The helper shapes corners and leaves the straight
  // edges uncut.
  EXPECT_EQ(coverage[1][0], 1.0f);
  EXPECT_EQ(coverage[2][0], 0.0f);
  EXPECT_NEAR(coverage[3][0], 0.5f, 0.02f);
  EXPECT_EQ(coverage[5][0], 0.0f);
  EXPECT_NEAR(coverage[6][0], 0.5f, 0.02f);
  EXPECT_EQ(coverage[7][0], 0.0f);
  EXPECT_EQ(coverage[10][0], 0.0f);
  EXPECT_NEAR(coverage[11][0], 0.5f, 0.02f);
  EXPECT_EQ(coverage[12][0], 1.0f);
}

TEST_P(SharedLibraryOnDriver, RectTestsIncludeTheNearEdgesOnlyAndDistancesAreSigned) {
  struct Case {
    std::array<float, 2> p;
    std::array<float, 4> rect;  // p0, p1
    float inside, distance;
  };
  // The distance combines how far the point is past the edges on each axis: (9, 12) is 3 and 4
  // beyond, giving 5. With swapped corners (4, 5) counts as 2 and 3 beyond at once, giving the
  // square root of 13.
  const Case cases[] = {
      {{2, 3}, {2, 3, 6, 8}, 1, 0},  // the near corner is inside
      {{6, 5}, {2, 3, 6, 8}, 0, 0},  // the far edge is outside
      {{5.99f, 7.99f}, {2, 3, 6, 8}, 1, -0.01f},
      {{4, 5}, {2, 3, 6, 8}, 1, -2},  // inside: minus the distance to the nearest edge
      {{9, 12}, {2, 3, 6, 8}, 0, 5},  // beyond a corner: the distance to the corner
      {{4, 1}, {2, 3, 6, 8}, 0, 2},
      {{4, 5}, {6, 8, 2, 3}, 0, 3.6055513f},  // a rect with its corners swapped contains nothing
  };
  // The same inputs serve four helpers in one draw. The third value of args0 is the condition for
  // if_then_else, args2 holds a point on the line and its normal, and args3 the two values to
  // choose from.
  std::vector<ProbeInstance> instances;
  for (const Case& c : cases)
    instances.push_back({.args0 = {c.p[0], c.p[1], 1, 0},
                         .args1 = c.rect,
                         .args2 = {0, 0, 0, 1},
                         .args3 = {7, 9, 0, 0}});
  std::vector<Texel> results = run(kRectHelpers, instances);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i][0], cases[i].inside) << "case " << i;
    EXPECT_NEAR(results[i][1], cases[i].distance, 1e-5) << "case " << i;
    // The line through the origin with normal +y: positive above it (smaller y).
    EXPECT_NEAR(results[i][2], -cases[i].p[1], 1e-5) << "case " << i;
    // The condition is 1 in every case, so the first of the two values, 7, must come back and not
    // 9.
    EXPECT_EQ(results[i][3], 7.0f) << "case " << i;
  }
}

TEST_P(SharedLibraryOnDriver, TransformAntiAliasingSoftensAboutOneDevicePixelAroundTheBounds) {
  // 16 x 16 pixels, two local units per pixel: the aa range is half a pixel, one local unit.
  const float scale = 2;
  // Pixel centres lie at odd local coordinates, so the top bound of 7 passes exactly through the
  // centres of pixel row 3. That row must count as inside, since the near edge is included.
  const std::array<float, 4> bounds{5.2f, 7.0f, 20.5f, 25.3f};
  ProbeInstance quad{.target = {0, 0, 16, 16}, .args0 = {scale, 0, 0, 0}, .args1 = bounds};
  // run() would shrink the quad to a single pixel. This test needs a real 16 x 16 area, over which
  // the local position varies and its change per pixel sets the aa range.
  if (!default_probe_) default_probe_ = &probe();
  bench().clear();
  bench().draw(*default_probe_, kProbeLayout, kTransformAa,
               {reinterpret_cast<const uint8_t*>(&quad), sizeof(quad)}, 1);
  std::vector<Texel> pixels = bench().read(0, 0, 16, 16);
  // Each axis advances by 2 local units per pixel, so the change has length 2 * sqrt(2), and
  // 0.35355 times that is 1 to within rounding.
  const double aa_range = 0.35355 * std::sqrt(2.0) * scale;
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      const double lx = (x + 0.5) * scale, ly = (y + 0.5) * scale;
      const double dx = std::max(bounds[0] - lx, lx - bounds[2]);
      const double dy = std::max(bounds[1] - ly, ly - bounds[3]);
      // Outside, the first term is the distance to the nearest edge or corner and the second is 0;
      // inside, the first is 0 and the second is minus the distance to the nearest edge. Pixel (0,
      // 0) has local position (1, 1), so dx = 4.2, dy = 6 and d is about 7.3.
      const double d =
          std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(0.0, std::max(dx, dy));
      // The rough test has no soft edge and must match exactly: a pixel is in or out by its
      // centre, with the near edges included and the far ones not.
      const bool inside = lx >= bounds[0] && lx < bounds[2] && ly >= bounds[1] && ly < bounds[3];
      const Texel& p = pixels[static_cast<size_t>(y * 16 + x)];
      EXPECT_NEAR(p[0], ref_distance_aa(aa_range, d), 1e-4) << "soft at " << x << ", " << y;
      EXPECT_EQ(p[1], inside ? 1.0f : 0.0f) << "rough at " << x << ", " << y;
      EXPECT_NEAR(p[2], aa_range, 1e-4) << "aa range at " << x << ", " << y;
    }
  }
}

TEST_P(SharedLibraryOnDriver, NodePositionsLandOnTheTransformedPlane) {
  // Palette record 3: a plane turned 40 degrees about y and moved; record 4: turned 90 degrees,
  // so that the view ray runs along the plane.
  std::vector<Texel> palette(1024, Texel{});
  // Writes one record of eight texels: the matrix columns first, then those of the inverse. Record
  // 3 starts at texel 24. The palette is a single row of 1024 texels, so indices up to 127 fit.
  auto put = [&](int32_t index, const Mat4& m, const Mat4& inv) {
    for (size_t c = 0; c < 4; ++c) {
      for (size_t r = 0; r < 4; ++r) {
        palette[index * 8 + c][r] = static_cast<float>(m[c][r]);
        palette[index * 8 + 4 + c][r] = static_cast<float>(inv[c][r]);
      }
    }
  };
  const Mat4 turned = rotate_y_translate(40, 30, 10, 5);
  const Mat4 turned_inv = inverse_rotate_y_translate(40, 30, 10, 5);
  // After a 90-degree turn the local plane z = 0 stands at world x = 12 and contains the z
  // direction. The computed cosine is tiny but not exactly 0, so the helper has to treat a nearly
  // parallel ray as parallel.
  const Mat4 edge_on = rotate_y_translate(90, 12, 0, 0);
  const Mat4 edge_on_inv = inverse_rotate_y_translate(90, 12, 0, 0);
  put(3, turned, turned_inv);
  put(4, edge_on, edge_on_inv);
  bench().set_data_texture(test::kTransformPaletteUnit, palette);

  const std::array<double, 2> locals[] = {{0, 0}, {7, -3}, {-12, 20}};
  std::vector<ProbeInstance> instances;
  for (const auto& l : locals) {
    // A known local point is carried to world space and only its x and y are handed on; the helper
    // must find the depth from the plane. Local (7, -3) becomes about (35.36, 7, 0.50), and the
    // 0.50 is withheld.
    const std::array<double, 4> world = mul(turned, {l[0], l[1], 0, 1});
    instances.push_back(
        {.args0 = {static_cast<float>(world[0]), static_cast<float>(world[1]), 0, 0},
         .ints = {int32_t(3 | 1 << 24), 0, 0, 0}});
  }
  // The point has x = 15 while the plane stands at x = 12, so a ray along z misses it altogether
  // and the fallback depth has to be used.
  instances.push_back({.args0 = {15, 6, 0, 0}, .ints = {int32_t(4 | 1 << 24), 0, 0, 0}});
  std::vector<Texel> positions = run(kNodePos, instances);
  for (size_t i = 0; i < std::size(locals); ++i) {
    const Texel& p = positions[i];
    // The result is homogeneous, so it is compared after division by w. A local z near 0 shows
    // that the point found really lies on the plane.
    EXPECT_NEAR(p[0] / p[3], locals[i][0], 1e-2) << "local " << i;
    EXPECT_NEAR(p[1] / p[3], locals[i][1], 1e-2) << "local " << i;
    EXPECT_NEAR(p[2] / p[3], 0, 1e-2) << "local " << i;
  }
  // Parallel to the ray: unprojected at z = -10000.
  const std::array<double, 4> expected = mul(edge_on_inv, {15, 6, -10000, 1});
  // The expected value is about (10000, 6, 3, 1). Floats near 10000 are spaced roughly 0.001
  // apart, which the tolerance of 0.01 leaves room for.
  expect_texel_near(positions[3], expected, 1e-2, "edge-on plane");
}

TEST_P(SharedLibraryOnDriver, DualSourceAndAdvancedBlendOutputsReachTheBlender) {
  if (!device().supports_extension(is_es() ? "GL_EXT_blend_func_extended"
                                           : "GL_ARB_blend_func_extended") ||
      !device().capabilities().supports_advanced_blend_equation) {
    // Skipping does not hide a missing extension, because the build test above expects both
    // features to be present.
    GTEST_SKIP() << "the driver lacks dual-source or advanced blending";
  }
  // A separate small 8-bit target, whose name hides the fixture's bench() within this test.
  // Results are rounded to steps of 1/255, hence the tolerance of 1.5 steps below.
  test::ShaderBench bench(device(), 4, 4, api::ImageFormat::RGBA8);
  gl::GlFunctionTable& g = device().gl();
  // In the dual-source program args0 is the colour and args1 goes to the second output, where each
  // channel sets how much of the destination is removed.
  const ProbeInstance quad{
      .target = {0, 0, 4, 4}, .args0 = {0.2f, 0.1f, 0, 0.3f}, .args1 = {1, 0.5f, 0, 0.25f}};
  const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(&quad), sizeof(quad)};

  // Dual source: result = colour + destination * (1 - blend).
  Program& dual = probe({"ALPHA_PASS", "DUAL_SOURCE_BLENDING"});
  bench.clear({0.5f, 0.5f, 0.5f, 0.5f});
  g.enable(gl::BLEND);
  // The destination factor comes from the second output, per channel, so both outputs must reach
  // the blender for the result to be right.
  g.blend_func(gl::ONE, gl::ONE_MINUS_SRC1_COLOR);
  bench.draw(dual, kProbeLayout, kFeatures, bytes, 1);
  g.disable(gl::BLEND);
  // Red: 0.2 + 0.5 * (1 - 1) = 0.2. Green: 0.1 + 0.5 * 0.5 = 0.35. Blue: 0 + 0.5 * 1 = 0.5. Alpha:
  // 0.3 + 0.5 * 0.75 = 0.675.
  expect_texel_near(bench.read(1, 1, 1, 1)[0], {0.2, 0.35, 0.5, 0.675}, 1.5 / 255, "dual source");

  // Multiply of opaque colours is their product.
  Program& advanced = probe({"ALPHA_PASS", "ADVANCED_BLEND"});
  // Both this colour and the clear colour have alpha 1, which removes the terms for uncovered
  // parts from the multiply equation and leaves 0.5 * 0.5, 0.25 * 0.8 and 1 * 0.4.
  const ProbeInstance opaque{.target = {0, 0, 4, 4}, .args0 = {0.5f, 0.25f, 1, 1}};
  bench.clear({0.5f, 0.8f, 0.4f, 1});
  g.enable(gl::BLEND);
  g.blend_equation(gl::MULTIPLY_KHR);
  bench.draw(advanced, kProbeLayout, kFeatures,
             {reinterpret_cast<const uint8_t*>(&opaque), sizeof(opaque)}, 1);
  // The blend equation is context state, so it is put back to plain addition; a later blended draw
  // on this device would otherwise still multiply.
  g.blend_equation(gl::FUNC_ADD);
  g.disable(gl::BLEND);
  expect_texel_near(bench.read(2, 2, 1, 1)[0], {0.25, 0.2, 0.4, 1}, 1.5 / 255, "multiply");
}

}  // namespace

// Runs every test of the fixture once on desktop GL and once on GLES, with the flavour as part of
// the test's name.
INSTANTIATE_TEST_SUITE_P(Flavours, SharedLibraryOnDriver,
                         ::testing::Values(gl::ContextKind::Gl, gl::ContextKind::Gles),
                         test::gl_flavour_name);

}  // namespace vexil
