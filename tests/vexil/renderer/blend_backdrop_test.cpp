// Blends and filters drawn end to end on the driver. A mix-blend context reads its backdrop from
// the target its parent draws into: the framebuffer (drawn upside down relative to off-screen
// targets unless its origin is at the top left, and holding the document's view wherever the
// view is placed), a picture-cache tile or an off-screen picture; each must give the blend of
// the backdrop pixel that lies under each source pixel. And a filter or a blend on a stacking
// context straight under the root is drawn and composited with and without picture caching.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/display_list/display_list_writer.h"
#include "tests/vexil/renderer/support/end_to_end.h"
#include "vexil_api/src/filter.h"

namespace vexil {
namespace {

using api::DisplayItem;
using geom::LayoutRect;
using Rgb = std::array<double, 3>;

// The framebuffer's size in layout units.
constexpr float kW = 64, kH = 64;

api::ColorF opaque(const Rgb& c) {
  return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), 1};
}

api::FilterOp opacity(float value) {
  return {api::FilterOp::Opacity{api::PropertyBinding<float>::plain(value), value}};
}

class BlendEndToEnd : public test::EngineOnDriver {
 protected:
  // How the engine draws: with the picture cache or straight into the framebuffer, and with
  // the framebuffer's first row at the bottom (as GL has it, the frame drawn upside down) or at
  // the top.
  struct Setup {
    bool picture_caching = false;
    bool top_left = false;
    friend std::ostream& operator<<(std::ostream& os, const Setup& s) {
      return os << "picture caching " << s.picture_caching << ", top-left origin " << s.top_left;
    }
  };
  static constexpr Setup kSetups[] = {{false, false}, {true, false}, {false, true}, {true, true}};

  void start(const Setup& setup) {
    RendererOptions options;
    options.global_enable_picture_caching = setup.picture_caching;
    options.surface_origin_is_top_left = setup.top_left;
    top_left_ = setup.top_left;
    start_engine(std::move(options));
    document_ = api().add_document({kWidth, kHeight}, 0);
  }

  // Sends `display_list` as the document's root pipeline, waits for its frame, renders it and
  // reads the framebuffer back, first row first; empty (with the failure reported) when a step
  // fails.
  Pixels draw(api::BuiltDisplayList display_list) {
    api::Transaction txn;
    txn.set_display_list(api::Epoch{++epoch_}, api::ColorF{1, 1, 1, 1}, {kWidth, kHeight},
                         {kPipeline, {kWidth, kHeight}, std::move(display_list)}, false);
    txn.set_root_pipeline(kPipeline);
    txn.generate_frame();
    return send_and_render(std::move(txn));
  }

  // The pixel at (x, y), y counted from the view's top, in 0–255 per channel.
  std::array<double, 4> at(const Pixels& pixels, int x, int y) const {
    const int row = top_left_ ? y : kHeight - 1 - y;
    return pixels.at(static_cast<size_t>(row * kWidth + x));
  }

  void expect_pixel(const Pixels& pixels, int x, int y, const Rgb& expected) const {
    const std::array<double, 4> got = at(pixels, x, y);
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[c], expected[c] * 255, 1.5) << "at " << x << ", " << y << " channel " << c;
    }
    EXPECT_NEAR(got[3], 255, 1.5) << "at " << x << ", " << y << " alpha";
  }

  static api::CommonItemProperties props(const LayoutRect& rect) {
    api::CommonItemProperties c;
    c.clip_rect = rect;
    c.clip_id = api::ClipId::root(kPipeline);
    c.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    return c;
  }

  static DisplayItem::PushStackingContext context(api::MixBlendMode blend,
                                                  std::optional<api::ClipId> clip = std::nullopt) {
    DisplayItem::PushStackingContext sc;
    sc.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    sc.mix_blend_mode = blend;
    sc.clip_id = clip;
    sc.raster_space = api::RasterSpace::screen();
    return sc;
  }

  uint32_t epoch_ = 0;
  bool top_left_ = false;
};

// ---- the backdrop copy ----

// The backdrop: its top 20 rows one colour, the rows below another. The blend context's source:
// rows 4 to 27 one colour, rows 28 to 47 another, over columns 8 to 55. The regions where source
// and backdrop meet lie at different heights in the context, and the context lies off the
// framebuffer's middle row, so a backdrop copy that reads the framebuffer rows upside down, or
// writes its texture upside down, blends a source pixel with the backdrop colour of the wrong
// half.
constexpr Rgb kBackdropTop{0.9, 0.5, 0.2};
constexpr Rgb kBackdropBottom{0.1, 0.7, 0.6};
constexpr Rgb kSourceTop{0.2, 0.4, 1.0};
constexpr Rgb kSourceBottom{1.0, 0.6, 0.5};

struct Probe {
  int x, y;
  Rgb backdrop;
  std::optional<Rgb> source;  // none outside the blend context
};
constexpr Probe kProbes[] = {
    {20, 8, kBackdropTop, kSourceTop},        {44, 16, kBackdropTop, kSourceTop},
    {40, 24, kBackdropBottom, kSourceTop},    {12, 26, kBackdropBottom, kSourceTop},
    {20, 40, kBackdropBottom, kSourceBottom}, {50, 34, kBackdropBottom, kSourceBottom},
    {3, 2, kBackdropTop, std::nullopt},       {60, 60, kBackdropBottom, std::nullopt},
};

Rgb blend(api::MixBlendMode mode, const Rgb& s, const Rgb& b) {
  Rgb r{};
  for (size_t c = 0; c < 3; ++c) {
    switch (mode) {
      case api::MixBlendMode::Multiply: r[c] = s[c] * b[c]; break;
      case api::MixBlendMode::Screen: r[c] = s[c] + b[c] - s[c] * b[c]; break;
      case api::MixBlendMode::Difference: r[c] = std::abs(s[c] - b[c]); break;
      default: ADD_FAILURE() << "no formula for mode " << static_cast<int>(mode);
    }
  }
  return r;
}

// What holds the backdrop and the blend context under the root.
enum class Parent {
  Root,  // nothing: the root's own target
  // A rounded clip over the rows from 12 down, which draws the parent into an off-screen
  // picture of its own whose content starts below the view's top.
  Clipped,
  Faded,  // an opacity of 0.5 over the white clear colour
};

constexpr LayoutRect kClippedParent{{0, 12}, {kW, kH - 12}};

TEST_P(BlendEndToEnd, AMixBlendReadsTheBackdropUnderEachSourcePixelInEveryKindOfTarget) {
  const auto list = [this](api::MixBlendMode mode, Parent parent) {
    test::DisplayListWriter w(kPipeline);
    std::optional<api::ClipId> parent_clip;
    if (parent == Parent::Clipped) {
      parent_clip = w.next_clip_id();
      w.push_clip({*parent_clip,
                   {api::SpatialId::root_scroll_node(kPipeline), api::ClipId::root(kPipeline)},
                   kClippedParent,
                   std::nullopt},
                  {api::ComplexClipRegion::new_(kClippedParent, api::BorderRadius::uniform(2),
                                                api::ClipMode::Clip)});
    }
    if (parent == Parent::Faded) {
      w.push_filter_ops({opacity(0.5f)});
    }
    if (parent != Parent::Root)
      w.push_stacking_context(context(api::MixBlendMode::Normal, parent_clip));
    // Under the clip, the items are cut to it too, so that the parent's content starts there.
    const auto cut = [&](const LayoutRect& r) {
      return props(parent == Parent::Clipped ? r.intersection(kClippedParent).value() : r);
    };
    w.push_rect(cut({{0, 0}, {kW, 20}}), opaque(kBackdropTop));
    w.push_rect(cut({{0, 20}, {kW, kH - 20}}), opaque(kBackdropBottom));
    w.push_stacking_context(context(mode));
    w.push_rect(cut({{8, 4}, {48, 24}}), opaque(kSourceTop));
    w.push_rect(cut({{8, 28}, {48, 20}}), opaque(kSourceBottom));
    w.pop_stacking_context();
    if (parent != Parent::Root) w.pop_stacking_context();
    return std::move(w).finish();
  };
  // The document's view at the framebuffer's corner, and away from it.
  constexpr std::array<int, 2> kViewOrigins[] = {{0, 0}, {6, 10}};
  for (const Setup& setup : kSetups) {
    for (const auto [ox, oy] : kViewOrigins) {
      start(setup);
      if (ox != 0 || oy != 0) {
        api().set_document_view(document_, {{ox, oy}, {kWidth - ox, kHeight - oy}}, 1.0f);
      }
      for (const Parent parent : {Parent::Root, Parent::Clipped, Parent::Faded}) {
        for (const api::MixBlendMode mode :
             {api::MixBlendMode::Multiply, api::MixBlendMode::Difference,
              api::MixBlendMode::Screen}) {
          SCOPED_TRACE(testing::Message()
                       << setup << ", view at " << ox << ", " << oy << ", parent "
                       << static_cast<int>(parent) << ", mode " << static_cast<int>(mode));
          const Pixels pixels = draw(list(mode, parent));
          ASSERT_FALSE(pixels.empty());
          if (ox != 0) expect_pixel(pixels, ox - 1, oy + 20, {1, 1, 1});  // beside the view
          for (const Probe& p : kProbes) {
            if (p.x + ox >= kWidth || p.y + oy >= kHeight) continue;
            Rgb expected = p.source ? blend(mode, *p.source, p.backdrop) : p.backdrop;
            if (parent == Parent::Faded) {
              for (double& c : expected) c = 0.5 * c + 0.5;
            }
            if (parent == Parent::Clipped &&
                !kClippedParent.contains({static_cast<float>(p.x), static_cast<float>(p.y)})) {
              expected = {1, 1, 1};
            }
            expect_pixel(pixels, p.x + ox, p.y + oy, expected);
          }
        }
      }
      stop_engine();
    }
  }
}

// ---- effects on a context straight under the root ----

// The white the framebuffer and the tiles are cleared to, and the content of each context: a
// square of kBlue at (16, 16), 32 wide, or the whole view.
constexpr Rgb kClear{1, 1, 1};
constexpr Rgb kBlue{0.2, 0.4, 1.0};
constexpr Rgb kOrange{0.9, 0.5, 0.2};

Rgb mix(const Rgb& top, double alpha, const Rgb& under) {
  Rgb r{};
  for (size_t c = 0; c < 3; ++c) r[c] = top[c] * alpha + under[c] * (1 - alpha);
  return r;
}

// A matrix that swaps red and blue (its columns, then the offset).
constexpr std::array<float, 20> kSwapRedBlue{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};

struct RootEffect {
  const char* what;
  std::vector<api::FilterOp> filters{};
  std::vector<api::FilterPrimitive> graph{};
  api::MixBlendMode blend = api::MixBlendMode::Normal;
  bool whole_view = false;  // the content covers the whole view
  // An orange rectangle over the view's top half is drawn first, inside the filtered context
  // when there is one.
  bool orange_under = false;
  // In place of the context: a backdrop filter with `filters` over the square, after the orange.
  bool backdrop_filter = false;
  std::vector<std::pair<std::array<int, 2>, Rgb>> expected{};
};

std::vector<RootEffect> root_effects() {
  using api::MixBlendMode;
  const Rgb half_blue = mix(kBlue, 0.5, kClear);
  const Rgb swapped{kBlue[2], kBlue[1], kBlue[0]};
  const std::array<int, 2> centre{32, 40}, outside{4, 60}, corner{6, 6}, upper{32, 20};
  const api::FilterOp swap{api::FilterOp::ColorMatrix{kSwapRedBlue}};
  const api::FilterPrimitive swap_node{
      api::FilterPrimitiveKind{
          api::FilterPrimitiveKind::ColorMatrix{api::FilterPrimitiveInput::source(), kSwapRedBlue}},
      api::ColorSpace::Srgb};
  return {
      {.what = "an opacity",
       .filters = {opacity(0.5f)},
       .expected = {{centre, half_blue}, {outside, kClear}}},
      {.what = "an opacity over the whole view",
       .filters = {opacity(0.5f)},
       .whole_view = true,
       .expected = {{centre, half_blue}, {corner, half_blue}}},
      {.what = "an opacity of 1, which changes nothing",
       .filters = {opacity(1)},
       .expected = {{centre, kBlue}, {outside, kClear}}},
      {.what = "a blur",
       .filters = {api::FilterOp{api::FilterOp::Blur{2}}},
       .expected = {{centre, kBlue}, {outside, kClear}}},
      {.what = "a drop shadow",
       .filters = {api::FilterOp{
           api::FilterOp::DropShadow{api::Shadow{{6, 6}, {0, 0, 0, 0.5f}, 0}}}},
       .expected = {{centre, kBlue}, {{52, 52}, mix({0, 0, 0}, 0.5, kClear)}, {{18, 52}, kClear}}},
      {.what = "a colour matrix",
       .filters = {swap},
       .expected = {{centre, swapped}, {outside, kClear}}},
      {.what = "two filters",
       .filters = {opacity(0.5f), swap},
       .expected = {{centre, mix(swapped, 0.5, kClear)}, {outside, kClear}}},
      {.what = "a filter graph over the whole view",
       .graph = {swap_node},
       .whole_view = true,
       .expected = {{centre, swapped}, {corner, swapped}}},
      // With nothing drawn under it, the blend is drawn in the normal mode.
      {.what = "a blend first under the root",
       .blend = MixBlendMode::Difference,
       .expected = {{centre, kBlue}, {outside, kClear}}},
      {.what = "a blend over content",
       .blend = MixBlendMode::Difference,
       .orange_under = true,
       .expected = {{upper, blend(MixBlendMode::Difference, kBlue, kOrange)},
                    {centre, blend(MixBlendMode::Difference, kBlue, kClear)},
                    {corner, kOrange},
                    {outside, kClear}}},
      {.what = "a backdrop filter",
       .filters = {swap},
       .orange_under = true,
       .backdrop_filter = true,
       .expected = {{upper, {kOrange[2], kOrange[1], kOrange[0]}},
                    {centre, kClear},
                    {corner, kOrange},
                    {outside, kClear}}},
      // The opacity isolates the blend: under the orange it blends, below it the source shows.
      {.what = "a blend under an opacity",
       .filters = {opacity(0.5f)},
       .blend = MixBlendMode::Difference,
       .orange_under = true,
       .expected = {{upper, mix(blend(MixBlendMode::Difference, kBlue, kOrange), 0.5, kClear)},
                    {centre, half_blue},
                    {corner, mix(kOrange, 0.5, kClear)},
                    {outside, kClear}}},
  };
}

// A filter or a blend on a stacking context straight under the root: the root takes no surface
// of its own in either mode, and the context's own surface is drawn and composited into the
// framebuffer or into the picture-cache tiles.
TEST_P(BlendEndToEnd, AFilterOrABlendStraightUnderTheRootIsDrawnWithAndWithoutPictureCaching) {
  const auto list = [this](const RootEffect& e) {
    test::DisplayListWriter w(kPipeline);
    if (e.backdrop_filter) {
      w.push_rect(props({{0, 0}, {kW, 32}}), opaque(kOrange));
      w.push_filter_ops(e.filters);
      w.push({DisplayItem::BackdropFilter{props({{16, 16}, {32, 32}})}});
      return std::move(w).finish();
    }
    const bool blend_inside = e.orange_under && !e.filters.empty();
    if (!blend_inside && e.orange_under) w.push_rect(props({{0, 0}, {kW, 32}}), opaque(kOrange));
    if (!e.filters.empty()) w.push_filter_ops(e.filters);
    if (!e.graph.empty()) w.push_filter_primitives(e.graph);
    w.push_stacking_context(context(blend_inside ? api::MixBlendMode::Normal : e.blend));
    if (blend_inside) {
      // The opacity's content is the orange rectangle and the blend over it.
      w.push_rect(props({{0, 0}, {kW, 32}}), opaque(kOrange));
      w.push_stacking_context(context(e.blend));
    }
    w.push_rect(props(e.whole_view ? LayoutRect{{0, 0}, {kW, kH}} : LayoutRect{{16, 16}, {32, 32}}),
                opaque(kBlue));
    if (blend_inside) w.pop_stacking_context();
    w.pop_stacking_context();
    return std::move(w).finish();
  };
  for (const Setup& setup : kSetups) {
    start(setup);
    for (const RootEffect& e : root_effects()) {
      SCOPED_TRACE(testing::Message() << e.what << ", " << setup);
      const Pixels pixels = draw(list(e));
      ASSERT_FALSE(pixels.empty());
      for (const auto& [point, colour] : e.expected)
        expect_pixel(pixels, point[0], point[1], colour);
    }
    stop_engine();
  }
}

VX_INSTANTIATE_GL_FLAVOURS(BlendEndToEnd);

}  // namespace
}  // namespace vexil
