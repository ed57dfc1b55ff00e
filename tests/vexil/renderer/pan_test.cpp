// The document's pan on the driver: a panned document draws what the same display list draws
// inside a reference frame placed at the pan, for every kind of item, with the picture cache off
// and on, also where the pan brings content on screen from beyond the unpanned view.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/display_list/display_list_writer.h"
#include "tests/vexil/renderer/support/end_to_end.h"
#include "vexil_api/src/filter.h"

namespace vexil {
namespace {

using api::DisplayItem;
using geom::LayoutPoint;
using geom::LayoutRect;
using Pixels = std::vector<std::array<double, 4>>;

// Where a row's items go: the space and clip they are placed in, the images the document holds,
// and the writer of the list.
struct Place {
  test::DisplayListWriter& w;
  api::SpaceAndClip space;
  api::ImageKey quad;  // 2 × 2 opaque texels: red, green / blue, white
  api::ImageKey mask;  // 4 × 4 texels whose alpha falls from the top left corner

  api::CommonItemProperties props(const LayoutRect& clip_rect) const {
    api::CommonItemProperties c;
    c.clip_rect = clip_rect;
    c.clip_id = space.clip_id;
    c.spatial_id = space.spatial_id;
    return c;
  }
};

// One kind of item, drawn with its top left corner at `at` in the place's space.
using Draw = void (*)(const Place&, LayoutPoint at);

LayoutRect rect_at(LayoutPoint at, float x, float y, float w, float h) {
  return {{at.x + x, at.y + y}, {w, h}};
}

void draw_rectangle(const Place& p, LayoutPoint at) {
  p.w.push_rect(p.props(rect_at(at, 0, 0, 30, 20)), {1, 0, 0, 1});
  p.w.push_rect(p.props(rect_at(at, 10.5f, 12.25f, 24, 20)), {0, 0.5f, 0, 0.5f});
}

void draw_scaled_image(const Place& p, LayoutPoint at) {
  const LayoutRect r = rect_at(at, 0, 0, 36, 28);
  p.w.push({DisplayItem::Image{p.props(r), r, p.quad, api::ImageRendering::Auto,
                               api::AlphaType::PremultipliedAlpha, api::ColorF{1, 1, 1, 1}}});
}

void draw_repeated_image(const Place& p, LayoutPoint at) {
  const LayoutRect r = rect_at(at, 0, 0, 40, 30);
  p.w.push({DisplayItem::RepeatingImage{p.props(r),
                                        r,
                                        {10, 10},
                                        {0, 0},
                                        p.quad,
                                        api::ImageRendering::Auto,
                                        api::AlphaType::PremultipliedAlpha,
                                        {1, 1, 1, 1}}});
}

void draw_gradients(const Place& p, LayoutPoint at) {
  const LayoutRect linear = rect_at(at, 0, 0, 40, 14);
  p.w.push_stops({{0, {1, 0, 0, 1}}, {1, {0, 0, 1, 1}}});
  p.w.push({DisplayItem::Gradient{p.props(linear),
                                  linear,
                                  linear.size,
                                  {0, 0},
                                  api::LinearGradient{{0, 0}, {40, 0}, api::ExtendMode::Clamp}}});
  const LayoutRect radial = rect_at(at, 4, 16, 30, 24);
  p.w.push_stops({{0, {1, 1, 0, 1}}, {1, {0, 0.5f, 1, 1}}});
  p.w.push({DisplayItem::RadialGradient{
      p.props(radial),
      radial,
      api::RadialGradient{{15, 12}, {15, 12}, 0, 1, api::ExtendMode::Clamp},
      radial.size,
      {0, 0}}});
}

void draw_border(const Place& p, LayoutPoint at) {
  const LayoutRect r = rect_at(at, 0, 0, 40, 30);
  const api::BorderSide solid{{0, 0.5f, 1, 1}, api::BorderStyle::Solid};
  const api::BorderSide dotted{{1, 0, 0, 1}, api::BorderStyle::Dotted};
  p.w.push({DisplayItem::Border{
      p.props(r), r, api::LayoutSideOffsets{4, 6, 4, 5},
      api::BorderDetails{
          api::NormalBorder{solid, dotted, solid, solid, api::BorderRadius::uniform(8), true}}}});
}

// A clip in the place's space around (x, y, w, h) from `at`, with `regions` and `mask` moved
// there too; returns the clip.
api::ClipId define_clip(const Place& p, LayoutPoint at, const LayoutRect& rect,
                        std::vector<api::ComplexClipRegion> regions,
                        std::optional<api::ClipImageMask> mask) {
  const api::ClipId id = p.w.next_clip_id();
  for (api::ComplexClipRegion& region : regions) {
    region.rect = region.rect.translate({at.x, at.y});
  }
  if (mask) mask->rect = mask->rect.translate({at.x, at.y});
  p.w.push_clip({id, p.space, rect.translate({at.x, at.y}), mask}, regions);
  return id;
}

void draw_rounded_clip(const Place& p, LayoutPoint at) {
  const api::ClipId clip =
      define_clip(p, at, {{0, 0}, {44, 36}},
                  {api::ComplexClipRegion::new_({{2, 2}, {40, 32}}, api::BorderRadius::uniform(12),
                                                api::ClipMode::Clip)},
                  std::nullopt);
  api::CommonItemProperties c = p.props(rect_at(at, 0, 0, 44, 36));
  c.clip_id = clip;
  p.w.push_rect(c, {0, 0.6f, 0.2f, 1});
}

void draw_image_clip(const Place& p, LayoutPoint at) {
  const api::ClipId clip = define_clip(p, at, {{0, 0}, {40, 32}}, {},
                                       api::ClipImageMask{p.mask, {{2, 2}, {36, 28}}, false});
  api::CommonItemProperties c = p.props(rect_at(at, 0, 0, 40, 32));
  c.clip_id = clip;
  p.w.push_rect(c, {0.8f, 0, 0.8f, 1});
}

void draw_box_shadow(const Place& p, LayoutPoint at, api::BoxShadowClipMode mode) {
  const LayoutRect box = rect_at(at, 8, 8, 28, 20);
  p.w.push({DisplayItem::BoxShadow{p.props(rect_at(at, 0, 0, 46, 40)),
                                   box,
                                   {3, 2},
                                   api::ColorF{0, 0, 0.4f, 1},
                                   6,
                                   1,
                                   api::BorderRadius::uniform(5),
                                   mode}});
}
void draw_outset_box_shadow(const Place& p, LayoutPoint at) {
  draw_box_shadow(p, at, api::BoxShadowClipMode::Outset);
}
void draw_inset_box_shadow(const Place& p, LayoutPoint at) {
  draw_box_shadow(p, at, api::BoxShadowClipMode::Inset);
}

void draw_shadow(const Place& p, LayoutPoint at) {
  p.w.push({DisplayItem::PushShadow{p.space, api::Shadow{{4, 3}, {0, 0, 0, 0.8f}, 5}, true}});
  p.w.push_rect(p.props(rect_at(at, 6, 6, 28, 18)), {1, 0.5f, 0, 1});
  p.w.push({DisplayItem::PopAllShadows{}});
}

// A stacking context in the place's space at `at` around one rectangle.
void stacking_context(const Place& p, LayoutPoint at, api::MixBlendMode blend,
                      std::vector<api::FilterOp> filters) {
  if (!filters.empty()) p.w.push_filter_ops(filters);
  DisplayItem::PushStackingContext sc;
  sc.origin = at;
  sc.spatial_id = p.space.spatial_id;
  sc.mix_blend_mode = blend;
  sc.raster_space = api::RasterSpace::screen();
  p.w.push_stacking_context(sc);
  p.w.push_rect(p.props({{4, 4}, {30, 22}}), {0.2f, 0.4f, 1, 1});
  p.w.pop_stacking_context();
}

void draw_filter(const Place& p, LayoutPoint at) {
  stacking_context(p, at, api::MixBlendMode::Normal, {api::FilterOp{api::FilterOp::Blur{3}}});
}

// Short enough that the row's slice gets tiles 16 pixels tall, so that the context's picture
// spans several dirty tiles.
void draw_mix_blend(const Place& p, LayoutPoint at) {
  p.w.push_rect(p.props(rect_at(at, 10, 4, 30, 16)), {1, 0.8f, 0, 1});
  stacking_context(p, at, api::MixBlendMode::Multiply, {});
}

void draw_3d_picture(const Place& p, LayoutPoint at) {
  const api::SpatialId frame = p.w.next_spatial_id();
  const geom::LayoutTransform transform =
      geom::LayoutTransform::rotation(0, 1, 0, geom::Angle<float>::from_degrees(35))
          .then(geom::LayoutTransform::perspective(120))
          .pre_translate(geom::Vector2D<float, geom::LayoutPixel>{-20, -15})
          .post_translate(geom::Vector2D<float, geom::LayoutPixel>{20, 15});
  p.w.push({DisplayItem::PushReferenceFrame{
      {at.x + 2, at.y + 2},
      p.space.spatial_id,
      api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}},
      api::TransformStyle::Preserve3D,
      api::PropertyBinding<geom::LayoutTransform>::plain(transform),
      frame}});
  DisplayItem::PushStackingContext sc;
  sc.spatial_id = frame;
  sc.transform_style = api::TransformStyle::Preserve3D;
  sc.raster_space = api::RasterSpace::screen();
  p.w.push_stacking_context(sc);
  api::CommonItemProperties c = p.props({{0, 0}, {40, 30}});
  c.spatial_id = frame;
  p.w.push_rect(c, {0, 0.7f, 0.7f, 1});
  c.clip_rect = {{6, 6}, {12, 12}};
  p.w.push_rect(c, {1, 1, 0, 1});
  p.w.pop_stacking_context();
  p.w.pop_reference_frame();
}

void draw_scroll_frame(const Place& p, LayoutPoint at) {
  const api::ClipId clip = p.w.next_clip_id();
  const api::SpatialId scroll = p.w.next_spatial_id();
  p.w.push_scroll_frame({clip,
                         scroll,
                         rect_at(at, 0, 0, 40, 120),
                         rect_at(at, 0, 0, 40, 30),
                         p.space,
                         api::ExternalScrollId{7, p.space.spatial_id.pipeline},
                         std::nullopt,
                         api::ScrollSensitivity::ScriptAndInputEvents,
                         {0, 9}});
  api::CommonItemProperties c = p.props(rect_at(at, 0, 0, 40, 120));
  c.spatial_id = scroll;
  c.clip_id = clip;
  for (int i = 0; i < 6; ++i) {
    c.clip_rect = rect_at(at, 0, 8.0f * i, 40, 8);
    p.w.push_rect(c, {i % 2 ? 1.0f : 0.0f, 0.3f, i % 2 ? 0.0f : 1.0f, 1});
  }
}

struct Row {
  const char* what;
  Draw draw;
};

constexpr Row kRows[] = {
    {"rectangles", draw_rectangle},
    {"a scaled image", draw_scaled_image},
    {"a repeated image", draw_repeated_image},
    {"gradients", draw_gradients},
    {"a border", draw_border},
    {"a rounded clip", draw_rounded_clip},
    {"an image clip", draw_image_clip},
    {"an outset box shadow", draw_outset_box_shadow},
    {"an inset box shadow", draw_inset_box_shadow},
    {"a shadow", draw_shadow},
    {"a filter", draw_filter},
    {"a mix-blend stacking context", draw_mix_blend},
    {"a 3D-transformed picture", draw_3d_picture},
    {"a scroll frame", draw_scroll_frame},
};

// In device pixels. (−300, 0) shows only what lies beyond the unpanned view.
constexpr geom::DeviceIntPoint kPans[] = {{0, -10}, {13, 7}, {-300, 0}};

// Each row draws its items twice: once in the unpanned view and once beyond it, to the right.
constexpr LayoutPoint kNear{6, 20};
constexpr LayoutPoint kFar{310, 14};

class PanEndToEnd : public test::EngineOnDriver {
 protected:
  void start(bool picture_caching) {
    RendererOptions options;
    options.global_enable_picture_caching = picture_caching;
    start_engine(std::move(options));
    document_ = api().add_document({kWidth, kHeight}, 0);
    quad_ = api().generate_image_key();
    mask_ = api().generate_image_key();
  }

  // The row's list: its items in the root scroll frame, or inside a reference frame at `rebase`
  // under it.
  api::BuiltDisplayList list(Draw draw, std::optional<geom::DeviceIntPoint> rebase) {
    test::DisplayListWriter w(kPipeline);
    api::SpaceAndClip space{api::SpatialId::root_scroll_node(kPipeline),
                            api::ClipId::root(kPipeline)};
    if (rebase) {
      const api::SpatialId frame = w.next_spatial_id();
      w.push({DisplayItem::PushReferenceFrame{
          {static_cast<float>(rebase->x), static_cast<float>(rebase->y)},
          space.spatial_id,
          api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}},
          api::TransformStyle::Flat,
          api::PropertyBinding<geom::LayoutTransform>::plain(geom::LayoutTransform::identity()),
          frame}});
      space.spatial_id = frame;
    }
    const Place place{w, space, quad_, mask_};
    draw(place, kNear);
    draw(place, kFar);
    if (rebase) w.pop_reference_frame();
    return std::move(w).finish();
  }

  void add_images(api::Transaction& txn) {
    const std::vector<uint8_t> quad = {255, 0, 0,   255, 0,   255, 0,   255,
                                       0,   0, 255, 255, 255, 255, 255, 255};
    txn.add_image(quad_, api::ImageDescriptor::new_(2, 2, api::ImageFormat::RGBA8, 0),
                  api::ImageContent::new_raw(ByteBuf::copy_of(quad)), std::nullopt);
    std::vector<uint8_t> mask;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const uint8_t a = static_cast<uint8_t>(255 - 30 * (x + y));
        mask.insert(mask.end(), {a, a, a, a});
      }
    }
    txn.add_image(mask_, api::ImageDescriptor::new_(4, 4, api::ImageFormat::RGBA8, 0),
                  api::ImageContent::new_raw(ByteBuf::copy_of(mask)), std::nullopt);
  }

  // Sends a transaction with `display_list` (when given) and `pan`, asking for a frame, waits
  // for it and renders and reads it back, bottom row first.
  Pixels draw(std::optional<api::BuiltDisplayList> display_list, geom::DeviceIntPoint pan) {
    api::Transaction txn;
    if (!images_added_) add_images(txn);
    images_added_ = true;
    txn.set_pan(pan);
    if (display_list) {
      txn.set_display_list(api::Epoch{++epoch_}, api::ColorF{1, 1, 1, 1}, {kWidth, kHeight},
                           {kPipeline, {kWidth, kHeight}, std::move(*display_list)}, false);
      txn.set_root_pipeline(kPipeline);
    }
    txn.generate_frame();
    return send_and_render(std::move(txn));
  }

  // The picture-cache tiles that the frame the renderer holds draws.
  size_t tiles_drawn() {
    size_t n = 0;
    for (const RenderPass& pass : r().active_documents.at(0).second.frame.passes) {
      if (const auto* off = std::get_if<RenderPass::OffScreen>(&pass.kind)) {
        n += off->picture_cache.size();
      }
    }
    return n;
  }

  void expect_panned_frames_equal_rebased_ones(bool picture_caching);

  api::ImageKey quad_, mask_;
  uint32_t epoch_ = 0;
  bool images_added_ = false;
};

// Pixels further apart than 1/255 in any channel, with the largest difference.
struct Difference {
  size_t pixels = 0;
  double largest = 0;
  size_t first = 0;
};

Difference compare(const Pixels& a, const Pixels& b) {
  Difference d;
  for (size_t i = 0; i < a.size(); ++i) {
    double off = 0;
    for (size_t c = 0; c < 4; ++c) off = std::max(off, std::abs(a[i][c] - b[i][c]));
    if (off > 1) {
      if (d.pixels == 0) d.first = i;
      ++d.pixels;
    }
    d.largest = std::max(d.largest, off);
  }
  return d;
}

// Pixels other than the white clear colour.
size_t drawn(const Pixels& pixels) {
  return static_cast<size_t>(std::count_if(pixels.begin(), pixels.end(), [](const auto& p) {
    return p != std::array<double, 4>{255, 255, 255, 255};
  }));
}

void PanEndToEnd::expect_panned_frames_equal_rebased_ones(bool picture_caching) {
  start(picture_caching);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // The panned frames come from frame-only transactions over one list, the pan moving over
    // tiles the cache already holds; the list is sent unpanned first.
    ASSERT_FALSE(draw(list(row.draw, std::nullopt), {0, 0}).empty());
    std::vector<Pixels> panned;
    for (const geom::DeviceIntPoint pan : kPans) {
      panned.push_back(draw(std::nullopt, pan));
      // While the tiles drawn unpanned stay on screen, they are composited from the cache; a
      // slice of its own beyond the view (a scroll frame's) is drawn when it first shows.
      if (picture_caching && pan.x > -kWidth) {
        EXPECT_EQ(tiles_drawn(), 0u) << "pan " << pan.x << ", " << pan.y;
      }
    }
    for (size_t i = 0; i < std::size(kPans); ++i) {
      const geom::DeviceIntPoint pan = kPans[i];
      SCOPED_TRACE(testing::Message() << "pan " << pan.x << ", " << pan.y);
      const Pixels rebased = draw(list(row.draw, pan), {0, 0});
      ASSERT_EQ(panned[i].size(), rebased.size());
      EXPECT_GT(drawn(rebased), 200u) << "the row's items are on screen";
      const Difference d = compare(panned[i], rebased);
      const size_t x = d.first % kWidth, y = kHeight - 1 - d.first / kWidth;
      EXPECT_EQ(d.pixels, 0u) << "largest difference " << d.largest << ", first at (" << x << ", "
                              << y << ")";
    }
  }
}

TEST_P(PanEndToEnd, APannedDocumentDrawsWhatAReferenceFrameAtThePanDraws) {
  expect_panned_frames_equal_rebased_ones(false);
}

TEST_P(PanEndToEnd, APannedDocumentDrawsWhatAReferenceFrameAtThePanDrawsWithThePictureCache) {
  expect_panned_frames_equal_rebased_ones(true);
}

// A slice at most 32 pixels tall gets tiles 16 pixels tall: each mix-blend context below lies
// over two dirty tiles, and each tile reads the backdrop from its own texture. The same list with
// a white square far below (invisible on the white clear colour) makes a taller slice of one
// tile, the frame to match.
TEST_P(PanEndToEnd, AMixBlendContextOverSeveralDirtyTilesDrawsAsOverOne) {
  const auto blended = [this](api::MixBlendMode mode, bool one_tile) {
    test::DisplayListWriter w(kPipeline);
    const Place p{w,
                  {api::SpatialId::root_scroll_node(kPipeline), api::ClipId::root(kPipeline)},
                  quad_,
                  mask_};
    p.w.push_rect(p.props({{0, 2}, {60, 26}}), {0.9f, 0.5f, 0.2f, 1});
    p.w.push_rect(p.props({{20, 10}, {30, 14}}), {0.1f, 0.7f, 0.6f, 0.8f});
    stacking_context(p, {2, 0}, mode, {});
    stacking_context(p, {26, 3}, mode, {});
    if (one_tile) p.w.push_rect(p.props({{0, 56}, {2, 2}}), {1, 1, 1, 1});
    return std::move(w).finish();
  };
  start(true);
  for (const api::MixBlendMode mode :
       {api::MixBlendMode::Multiply, api::MixBlendMode::Difference, api::MixBlendMode::Screen}) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode));
    const Pixels several = draw(blended(mode, false), {0, 0});
    EXPECT_EQ(tiles_drawn(), 2u);
    const Pixels one = draw(blended(mode, true), {0, 0});
    EXPECT_EQ(tiles_drawn(), 1u);
    ASSERT_EQ(several.size(), one.size());
    ASSERT_FALSE(one.empty());
    EXPECT_GT(drawn(one), 1000u);
    const Difference d = compare(several, one);
    const size_t x = d.first % kWidth, y = kHeight - 1 - d.first / kWidth;
    EXPECT_EQ(d.pixels, 0u) << "largest difference " << d.largest << ", first at (" << x << ", "
                            << y << ")";
    if (mode != api::MixBlendMode::Multiply) continue;
    // (0.2, 0.4, 1) times the orange backdrop, in the upper tile and in the lower one.
    for (const auto& [px, py] : {std::pair{30, 5}, std::pair{8, 20}}) {
      const std::array<double, 4> expected{46, 51, 51, 255};
      const std::array<double, 4>& got =
          several.at(static_cast<size_t>((kHeight - 1 - py) * kWidth + px));
      for (size_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(got[c], expected[c], 1.0) << "at " << px << ", " << py << " channel " << c;
      }
    }
  }
}

// A blend straight under the root, with and without picture caching: the root draws into the
// framebuffer itself, and the blend reads the orange backdrop and its own blue source.
TEST_P(PanEndToEnd, AMixBlendContextUnderTheRootDrawsTheSameWithAndWithoutPictureCaching) {
  struct Case {
    api::MixBlendMode mode;
    std::array<double, 4> expected;  // (0.2, 0.4, 1) over (0.9, 0.5, 0.2)
  };
  const Case cases[] = {
      {api::MixBlendMode::Multiply, {0.18 * 255, 0.2 * 255, 0.2 * 255, 255}},
      {api::MixBlendMode::Difference, {0.7 * 255, 0.1 * 255, 0.8 * 255, 255}},
      {api::MixBlendMode::Screen, {0.92 * 255, 0.7 * 255, 255, 255}},
  };
  const auto blended = [this](api::MixBlendMode mode) {
    test::DisplayListWriter w(kPipeline);
    const Place p{w,
                  {api::SpatialId::root_scroll_node(kPipeline), api::ClipId::root(kPipeline)},
                  quad_,
                  mask_};
    p.w.push_rect(p.props({{0, 2}, {60, 26}}), {0.9f, 0.5f, 0.2f, 1});
    stacking_context(p, {2, 0}, mode, {});
    return std::move(w).finish();
  };
  std::vector<Pixels> frames[2];
  for (const bool picture_caching : {false, true}) {
    start(picture_caching);
    images_added_ = false;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << ", picture caching "
                                      << picture_caching);
      Pixels pixels = draw(blended(c.mode), {0, 0});
      ASSERT_FALSE(pixels.empty());
      for (const auto& [px, py] : {std::pair{10, 8}, std::pair{30, 20}}) {
        const std::array<double, 4>& got =
            pixels.at(static_cast<size_t>((kHeight - 1 - py) * kWidth + px));
        for (size_t ch = 0; ch < 4; ++ch) {
          EXPECT_NEAR(got[ch], c.expected[ch], 1.0)
              << "at " << px << ", " << py << " channel " << ch;
        }
      }
      frames[picture_caching ? 1 : 0].push_back(std::move(pixels));
    }
    stop_engine();
  }
  ASSERT_EQ(frames[0].size(), frames[1].size());
  for (size_t i = 0; i < frames[0].size(); ++i) {
    ASSERT_EQ(frames[0][i].size(), frames[1][i].size());
    const Difference d = compare(frames[0][i], frames[1][i]);
    EXPECT_EQ(d.pixels, 0u) << "mode " << i << ": largest difference " << d.largest;
  }
}

VX_INSTANTIATE_GL_FLAVOURS(PanEndToEnd);

}  // namespace
}  // namespace vexil
