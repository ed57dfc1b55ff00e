/*
 * Turns a seed into a list of primitives, and that list into a display list for the engine. Random
 * numbers are drawn only while the scene is made, so one scene can be drawn by the hand-written
 * floors and rebuilt for each engine frame without changing. Primitives are pushed in the order
 * they were generated, which is their painting order. Glyph positions and image texels come from
 * fixed formulas, independent of the seed.
 */
#include "bench/frame/frame_scene.h"

#include <algorithm>
#include <cmath>

namespace vexil::frame_bench {

namespace {

// splitmix64: a fixed sequence on every platform, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e37'79b9'7f4a'7c15);
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi), on a grid of 1/256 so that every value is exact in a float.
  float range(float lo, float hi) {
    // The top eight bits give 0 to 255, so hi is not reached: range(2, 8) ends at about 7.98, and
    // its floor at 7.
    const float unit = static_cast<float>(next() >> 56) / 256.0f;
    return lo + (hi - lo) * unit;
  }
  // n must not be zero, since the remainder would be undefined.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

 private:
  uint64_t state_;
};

// Out of every ten primitives: three plain rectangles and one of each other kind.
constexpr std::array<PrimKind, 10> kKindMix{
    PrimKind::Rect,           PrimKind::Rect,           PrimKind::Rect,   PrimKind::ClippedRect,
    PrimKind::LinearGradient, PrimKind::RadialGradient, PrimKind::Border, PrimKind::BoxShadow,
    PrimKind::Image,          PrimKind::Text,
};

api::ColorF random_color(Rng& rng, float alpha) {
  // Braces evaluate left to right, so the three channels take their draws in a fixed order; plain
  // function arguments would not promise that.
  return {rng.range(0.1f, 1), rng.range(0.1f, 1), rng.range(0.1f, 1), alpha};
}

// The order of draws is part of the scene: adding, removing or moving one changes what the same
// seed gives from there on.
ScenePrim random_prim(Rng& rng) {
  ScenePrim p;
  p.kind = kKindMix[rng.below(kKindMix.size())];
  float w = std::floor(rng.range(24, 200));
  float h = std::floor(rng.range(24, 160));
  if (p.kind == PrimKind::Text) {
    // A run's size follows from its glyphs, but the two draws above are still spent. The extra
    // quarter of height leaves room below the glyph points that run_glyphs sets.
    w = kGlyphSize * kGlyphsPerRun;
    h = std::ceil(kGlyphSize * 1.25f);
  }
  const float x = std::floor(rng.range(0, static_cast<float>(kViewWidth) - w));
  const float y = std::floor(rng.range(0, static_cast<float>(kViewHeight) - h));
  p.rect = {{x, y}, {w, h}};
  // Half the plain rectangles are opaque, so that an opaque pass has work to do.
  const bool opaque = p.kind == PrimKind::Rect ? rng.below(2) == 0 : rng.below(4) == 0;
  // Alpha is drawn before the channels, and only for a translucent primitive, so an opaque one
  // uses fewer numbers.
  p.color = random_color(rng, opaque ? 1.0f : rng.range(0.4f, 0.9f));
  p.color2 = random_color(rng, opaque ? 1.0f : rng.range(0.4f, 0.9f));
  switch (p.kind) {
    // Sides are at least 24, so the radius stays below half the shorter one: a 24 x 60 box gets 4
    // to 11.
    case PrimKind::ClippedRect: p.param = std::floor(rng.range(4, std::min(w, h) / 2)); break;
    case PrimKind::Border: p.param = std::floor(rng.range(2, 8)); break;
    case PrimKind::BoxShadow: p.param = std::floor(rng.range(2, 12)); break;
    case PrimKind::Rect:
    case PrimKind::LinearGradient:
    case PrimKind::RadialGradient:
    case PrimKind::Image:
    case PrimKind::Text: break;
  }
  return p;
}

}  // namespace

std::string_view prim_kind_name(PrimKind kind) {
  switch (kind) {
    case PrimKind::Rect: return "rectangle";
    case PrimKind::ClippedRect: return "clipped rectangle";
    case PrimKind::LinearGradient: return "linear gradient";
    case PrimKind::RadialGradient: return "radial gradient";
    case PrimKind::Border: return "border";
    case PrimKind::BoxShadow: return "box shadow";
    case PrimKind::Image: return "image";
    case PrimKind::Text: return "text run";
  }
  return "?";
}

// A smaller count gives the first primitives of a larger scene from the same seed. Kinds are drawn
// independently, so the mix holds only on average and count_of_kind keeps the real tally.
FrameScene make_frame_scene(size_t count, uint64_t seed) {
  FrameScene scene;
  scene.prims.reserve(count);
  Rng rng(seed);
  for (size_t i = 0; i < count; ++i) {
    scene.prims.push_back(random_prim(rng));
    ++scene.count_of_kind[static_cast<size_t>(scene.prims.back().kind)];
  }
  return scene;
}

std::array<api::GlyphInstance, kGlyphsPerRun> run_glyphs(const geom::LayoutRect& rect) {
  std::array<api::GlyphInstance, kGlyphsPerRun> glyphs;
  for (int32_t i = 0; i < kGlyphsPerRun; ++i) {
    glyphs[i].index = kRunGlyphs[i];
    glyphs[i].point = {rect.origin.x + kGlyphSize * static_cast<float>(i),
                       rect.origin.y + kGlyphSize};
  }
  return glyphs;
}

api::DisplayListBuilder::Finalized build_frame_list(const FrameScene& scene,
                                                    api::PipelineId pipeline,
                                                    const SceneResources& resources) {
  api::DisplayListBuilder builder(
      pipeline, {static_cast<float>(kViewWidth), static_cast<float>(kViewHeight)});
  const api::LayoutRect view{{0, 0},
                             {static_cast<float>(kViewWidth), static_cast<float>(kViewHeight)}};
  // The content is kScrollStep taller than the view, which is the room the frame has to scroll.
  // Items take their spatial id from it, so they move together.
  const api::SpaceAndClip root = builder.define_scroll_frame(
      {api::SpatialId::root_scroll_node(pipeline), api::ClipId::root(pipeline)},
      api::ExternalScrollId{kScrollFrameId, pipeline},
      {{0, 0}, {view.size.width, view.size.height + kScrollStep}}, view,
      api::ScrollSensitivity::ScriptAndInputEvents, {0, 0});
  for (const ScenePrim& p : scene.prims) {
    api::CommonItemProperties common;
    common.clip_rect = p.rect;
    common.clip_id = root.clip_id;
    common.spatial_id = root.spatial_id;
    const geom::LayoutSize size = p.rect.size;
    switch (p.kind) {
      case PrimKind::Rect: builder.push_rect(common, p.color); break;
      case PrimKind::ClippedRect:
        // The rounded clip must exist before the rectangle that names it. It replaces the clip id
        // for this item alone, since common is made anew for each primitive.
        common.clip_id = builder.define_clip(
            root, p.rect,
            {api::ComplexClipRegion::new_(p.rect, api::BorderRadius::uniform(p.param),
                                          api::ClipMode::Clip)},
            std::nullopt);
        builder.push_rect(common, p.color);
        break;
      case PrimKind::LinearGradient: {
        const api::LinearGradient g =
            builder.create_gradient({0, 0}, {size.width, size.height},
                                    {{0, p.color}, {1, p.color2}}, api::ExtendMode::Clamp);
        builder.push_gradient(common, p.rect, g, size, {0, 0});
        break;
      }
      case PrimKind::RadialGradient: {
        // Centre and radii of half the size make an ellipse that touches the four edges; the
        // corners lie past the last stop, where Clamp holds color2.
        const api::RadialGradient g = builder.create_radial_gradient(
            {size.width / 2, size.height / 2}, {size.width / 2, size.height / 2},
            {{0, p.color}, {1, p.color2}}, api::ExtendMode::Clamp);
        builder.push_radial_gradient(common, p.rect, g, size, {0, 0});
        break;
      }
      case PrimKind::Border: {
        const api::BorderSide side{p.color, api::BorderStyle::Solid};
        api::NormalBorder border;
        border.left = border.right = border.top = border.bottom = side;
        builder.push_border(common, p.rect, {p.param, p.param, p.param, p.param}, border);
        break;
      }
      case PrimKind::BoxShadow: {
        // The shadow reaches two blur radii past its box.
        const float reach = 2 * p.param;
        // The clip set above is the box itself and would cut off an outset shadow. With a blur of
        // 5 the reach is 10, so a box 50 wide at x = 100 is clipped to 90 to 160.
        common.clip_rect = {{p.rect.origin.x - reach, p.rect.origin.y - reach},
                            {size.width + 2 * reach, size.height + 2 * reach}};
        builder.push_box_shadow(common, p.rect, {0, 0}, p.color, p.param, 0,
                                api::BorderRadius::uniform(0), api::BoxShadowClipMode::Outset);
        break;
      }
      case PrimKind::Image:
        // Only the alpha of the primitive's colour is used; white leaves the texels' own colours
        // as they are.
        builder.push_image(common, p.rect, api::ImageRendering::Auto,
                           api::AlphaType::PremultipliedAlpha, resources.image,
                           api::ColorF{1, 1, 1, p.color.a});
        break;
      case PrimKind::Text: {
        const auto glyphs = run_glyphs(p.rect);
        builder.push_text(common, p.rect, glyphs, resources.font_instance, p.color, std::nullopt);
        break;
      }
    }
  }
  return std::move(builder).finalize();
}

std::vector<uint8_t> frame_image_pixels() {
  std::vector<uint8_t> pixels(static_cast<size_t>(kImageSize) * kImageSize * 4);
  constexpr int32_t kCell = kImageSize / 4;
  for (int32_t y = 0; y < kImageSize; ++y) {
    for (int32_t x = 0; x < kImageSize; ++x) {
      const bool dark = ((x / kCell) + (y / kCell)) % 2 == 1;
      uint8_t* px = &pixels[(static_cast<size_t>(y) * kImageSize + x) * 4];
      px[0] = dark ? 32 : 240;
      px[1] = dark ? 64 : 200;
      px[2] = dark ? 160 : 40;
      // At full alpha, premultiplied and plain colours are equal, which fits the
      // PremultipliedAlpha given in build_frame_list.
      px[3] = 255;
    }
  }
  return pixels;
}

}  // namespace vexil::frame_bench
