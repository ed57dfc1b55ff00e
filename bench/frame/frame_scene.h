// The frame benchmark's scene: a deterministic mix of the drawable kinds over a 1920 × 1080 view,
// held as plain records so that the engine (through the client API's display-list builder) and
// the hand-written GL floor draw exactly the same primitives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vexil_api/src/display_list.h"

namespace vexil::frame_bench {

enum class PrimKind : uint8_t {
  Rect,
  ClippedRect,  // a rectangle inside a rounded-rectangle clip of the same bounds
  LinearGradient,
  RadialGradient,
  Border,
  BoxShadow,
  Image,
  Text,
};
inline constexpr size_t kPrimKindCount = 8;
std::string_view prim_kind_name(PrimKind kind);

inline constexpr int32_t kViewWidth = 1920;
inline constexpr int32_t kViewHeight = 1080;
inline constexpr uint64_t kSceneSeed = 0x5eed'f8a3'1b0c'7d29;

// The image every image primitive draws, scaled to its bounds: RGBA8, premultiplied, opaque.
inline constexpr int32_t kImageSize = 64;
// Each text run: this many glyphs in a row, each a cell of the glyph size in layout pixels.
inline constexpr int32_t kGlyphsPerRun = 8;
inline constexpr float kGlyphSize = 14;
// The glyph indices of a run, in order (ASCII capitals of common fonts).
inline constexpr std::array<uint32_t, kGlyphsPerRun> kRunGlyphs{36, 37, 38, 39, 40, 41, 42, 43};

struct ScenePrim {
  PrimKind kind = PrimKind::Rect;
  // Layout pixels; the view's layout and device pixels are the same.
  geom::LayoutRect rect;
  // Straight alpha, as the client API takes colours. Gradients run from `color` to `color2`.
  api::ColorF color;
  api::ColorF color2;
  // Clip corner radius, border width or shadow blur radius, by kind.
  float param = 0;
};

struct FrameScene {
  std::vector<ScenePrim> prims;  // in painting order
  std::array<size_t, kPrimKindCount> count_of_kind{};
};

// `count` primitives from `seed`; the same arguments always give the same scene.
FrameScene make_frame_scene(size_t count, uint64_t seed = kSceneSeed);

// Every item lies in one scroll frame that fills the view; its content reaches one scroll step
// below the view, so that it scrolls by that much.
inline constexpr float kScrollStep = 10;
inline constexpr uint64_t kScrollFrameId = 1;

// The keys the display list refers to; the host adds the image and the font instance.
struct SceneResources {
  api::ImageKey image;
  api::FontInstanceKey font_instance;
};

// The scene as one display list of `pipeline`, every item in the scroll frame with external id
// `kScrollFrameId`.
api::DisplayListBuilder::Finalized build_frame_list(const FrameScene& scene,
                                                    api::PipelineId pipeline,
                                                    const SceneResources& resources);

// The pixels of the scene's image: a 4 × 4 checker of two opaque colours, top row first.
std::vector<uint8_t> frame_image_pixels();

// Where each glyph of a run in `rect` sits, as the text item's glyph origins (baseline left).
std::array<api::GlyphInstance, kGlyphsPerRun> run_glyphs(const geom::LayoutRect& rect);

}  // namespace vexil::frame_bench
