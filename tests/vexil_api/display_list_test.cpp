// The display-list builder (ids, gradients, clips, finalising, skipping items with out-of-range
// enumeration values) and the iterator (folding of state items, peeking, skipping stacking
// contexts, nested walks, statistics).
#include "vexil_api/src/display_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/display_list/random_list.h"

namespace vexil::api {
namespace {

using bytewise::AuxArrayReader;
using bytewise::Bytes;
using DI = DisplayItem;
using vexil::test::common_props;
using vexil::test::DisplayListWriter;
using vexil::test::random_value;
using vexil::test::random_vector;
using vexil::test::SeededRandom;

constexpr PipelineId kPipe{3, 4};
constexpr ColorF kRed{1, 0, 0, 1};
constexpr ColorF kGreen{0, 1, 0, 1};
constexpr ColorF kBlue{0, 0, 1, 1};
constexpr ImageKey kImage{IdNamespace{9}, 11};
const LayoutRect kRect{{1, 2}, {30, 40}};
constexpr std::string_view kTarget = "vexil_api::display_list";

CommonItemProperties common() { return common_props(kRect, kPipe); }

SpaceAndClip root_space_and_clip() {
  return {SpatialId::root_scroll_node(kPipe), ClipId::root(kPipe)};
}

PropertyBinding<LayoutTransform> identity_transform() {
  return PropertyBinding<LayoutTransform>::plain(LayoutTransform::identity());
}

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::vector<DisplayItem> visible_items(const BuiltDisplayList& list) {
  std::vector<DisplayItem> out;
  BuiltDisplayListIter it = list.iter();
  while (auto ref = it.next()) out.push_back(ref->item());
  return out;
}

std::vector<uint8_t> tags_of(const BuiltDisplayList& list) {
  std::vector<uint8_t> out;
  BuiltDisplayListIter it = list.iter();
  while (auto ref = it.next_raw()) out.push_back(ref->item().tag());
  return out;
}

template <typename T>
std::vector<T> read_all(bytewise::AuxArrayRange range) {
  return AuxArrayReader<T>(range).collect();
}

DI::PushStackingContext stacking_context() {
  DI::PushStackingContext sc;
  sc.spatial_id = SpatialId::root_scroll_node(kPipe);
  sc.raster_space = RasterSpace::screen();
  return sc;
}

// ---- builder ----

TEST(DisplayListBuilder, EmptyBuilderFinalizesToRedZoneWithRootCountsAndTimes) {
  ManualClock clock(100);
  ScopedClock scoped(clock);
  DisplayListBuilder builder(kPipe, LayoutSize{640, 480});
  clock.set_monotonic_ns(250);
  auto [pipeline, size, list] = std::move(builder).finalize();

  EXPECT_EQ(pipeline, kPipe);
  EXPECT_EQ(size, (LayoutSize{640, 480}));
  EXPECT_EQ(list.data().size(), 196u);
  for (uint8_t b : list.data()) ASSERT_EQ(b, 0);
  EXPECT_EQ(list.descriptor(), (DisplayListDescriptor{100, 250, 0, 1, 2}));
  EXPECT_FALSE(list.iter().next().has_value());
}

TEST(DisplayListBuilder, ClipAndSpatialIndicesCountUpFromTheRootsAndReachTheDescriptor) {
  DisplayListBuilder builder(kPipe, {});
  EXPECT_EQ(builder.generate_clip_index(), ClipId::clip(1, kPipe));
  EXPECT_EQ(builder.define_clip(root_space_and_clip(), kRect, {}, std::nullopt),
            ClipId::clip(2, kPipe));
  EXPECT_EQ(
      builder.push_reference_frame({}, SpatialId::root_reference_frame(kPipe), TransformStyle::Flat,
                                   identity_transform(), {ReferenceFrameKind::Transform{}}),
      SpatialId::new_(2, kPipe));
  EXPECT_EQ(builder.generate_clip_index(), ClipId::clip(3, kPipe));
  EXPECT_EQ(builder.push_reference_frame({}, SpatialId::new_(2, kPipe), TransformStyle::Flat,
                                         identity_transform(), {ReferenceFrameKind::Transform{}}),
            SpatialId::new_(3, kPipe));
  auto done = std::move(builder).finalize();
  EXPECT_EQ(done.list.descriptor().total_clip_nodes, 4u);
  EXPECT_EQ(done.list.descriptor().total_spatial_nodes, 4u);
}

// A reused builder hands each list over complete and starts the next one as a new builder would,
// with no state of the last list carried over, in the room the last list took.
TEST(DisplayListBuilder, AReusedBuilderStartsEachListAfreshInTheRoomTheLastOneTook) {
  ManualClock clock(100);
  ScopedClock scoped(clock);
  log::CaptureSink sink;
  DisplayListBuilder builder(kPipe, LayoutSize{640, 480});
  // Writes a list and returns where its bytes were after the first item.
  auto write = [&](DisplayListBuilder& b) {
    b.push_rect(common(), kRed);
    const uint8_t* at_first_item = b.data().data();
    b.define_clip(root_space_and_clip(), kRect, {}, std::nullopt);
    b.push_reference_frame({}, SpatialId::root_reference_frame(kPipe), TransformStyle::Flat,
                           identity_transform(), {ReferenceFrameKind::Transform{}});
    b.pop_reference_frame();
    return at_first_item;
  };
  write(builder);
  // Left open: a skipped reference frame and a skipped shadow, whose pops never came.
  builder.push_reference_frame({}, SpatialId::root_reference_frame(kPipe),
                               static_cast<TransformStyle>(9), identity_transform(),
                               {ReferenceFrameKind::Transform{}});
  SpaceAndClip bad = root_space_and_clip();
  bad.clip_id.kind = static_cast<ClipId::Kind>(3);
  builder.push_shadow(bad, {}, false);
  clock.set_monotonic_ns(200);
  auto first = builder.finalize_and_reset();
  EXPECT_EQ(first.pipeline_id, kPipe);
  EXPECT_EQ(first.content_size, (LayoutSize{640, 480}));
  EXPECT_EQ(first.list.descriptor(), (DisplayListDescriptor{100, 200, 0, 2, 4}));
  EXPECT_TRUE(builder.data().empty());

  // As long as the last list, and written in its room: the bytes never moved.
  const uint8_t* at_first_item = write(builder);
  EXPECT_EQ(builder.data().data(), at_first_item);
  // Nothing of the last list is open any more: pops for its skipped pushes are refused, as on a
  // new builder.
  builder.pop_reference_frame();
  builder.pop_all_shadows();
  clock.set_monotonic_ns(300);
  auto second = builder.finalize_and_reset();
  EXPECT_EQ(second.list.descriptor(), (DisplayListDescriptor{200, 300, 0, 2, 3}));

  DisplayListBuilder fresh(kPipe, LayoutSize{640, 480});
  write(fresh);
  fresh.pop_reference_frame();
  fresh.pop_all_shadows();
  auto expected = std::move(fresh).finalize();
  EXPECT_TRUE(std::ranges::equal(second.list.data(), expected.list.data()));
  EXPECT_EQ(tags_of(second.list), (std::vector<uint8_t>{0, 14, 19, 25}));
}

TEST(DisplayListBuilder, ACapacityHintIsRoomForThatManyBytesUpFront) {
  DisplayListBuilder builder(kPipe, {}, 8192);
  builder.push_rect(common(), kRed);
  const uint8_t* buffer = builder.data().data();
  // Every push makes room for a largest item first.
  while (builder.data().size() + 78 + 196 <= 8192) builder.push_rect(common(), kRed);
  EXPECT_EQ(builder.data().data(), buffer);
  EXPECT_GT(builder.data().size(), 8192u - 2 * 196);
}

TEST(DisplayListBuilder, DefineClipAlwaysWritesItsRegionArray) {
  DisplayListBuilder builder(kPipe, {});
  builder.define_clip(root_space_and_clip(), kRect, {}, std::nullopt);
  Bytes bytes(builder.data().begin(), builder.data().end());
  // The clip item: tag, id 17, parent 33, rectangle 16, absent mask 1.
  constexpr size_t kClipItem = 1 + 17 + 33 + 16 + 1;
  ASSERT_EQ(bytes.size(), kClipItem + 8 + 57);
  EXPECT_EQ(bytes[0], 14);
  EXPECT_EQ(read_u64(&bytes[kClipItem]), 57u);
  EXPECT_EQ(read_u64(&bytes[kClipItem + 8]), 0u);
  for (size_t i = kClipItem + 16; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;

  // With regions, the reader hands them to the clip item.
  std::vector<ComplexClipRegion> regions = {
      ComplexClipRegion::new_(kRect, BorderRadius::uniform(4), ClipMode::Clip),
      ComplexClipRegion::new_({{0, 0}, {5, 5}}, {}, ClipMode::ClipOut)};
  DisplayListBuilder with_regions(kPipe, {});
  with_regions.define_clip(root_space_and_clip(), kRect, regions, std::nullopt);
  auto done = std::move(with_regions).finalize();
  BuiltDisplayListIter it = done.list.iter();
  auto clip = it.next();
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(read_all<ComplexClipRegion>(clip->complex_clip()), regions);
}

TEST(DisplayListBuilder, PushStopsWithNoStopsWritesNothing) {
  DisplayListBuilder builder(kPipe, {});
  builder.push_stops({});
  EXPECT_TRUE(builder.data().empty());
}

TEST(DisplayListBuilder, CreateGradientNormalisesStopsAndMovesTheLine) {
  DisplayListBuilder builder(kPipe, {});
  LinearGradient g = builder.create_gradient({0, 0}, {100, 0}, {{0.25f, kRed}, {0.75f, kBlue}},
                                             ExtendMode::Repeat);
  EXPECT_EQ(g, (LinearGradient{{25, 0}, {75, 0}, ExtendMode::Repeat}));
  builder.push_gradient(common(), kRect, g, {10, 10}, {});
  auto done = std::move(builder).finalize();
  BuiltDisplayListIter it = done.list.iter();
  auto item = it.next();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<DI::Gradient>(item->item().value));
  EXPECT_EQ(read_all<GradientStop>(item->gradient_stops()),
            (std::vector<GradientStop>{{0, kRed}, {1, kBlue}}));
}

TEST(DisplayListBuilder, GradientsWithFewerThanTwoStopsGetTwoAndAWarning) {
  struct Case {
    const char* name;
    std::vector<GradientStop> stops;
    std::vector<GradientStop> written;
  };
  const Case cases[] = {
      {"none", {}, {{0, ColorF::TRANSPARENT}, {1, ColorF::TRANSPARENT}}},
      // One stop taken twice is a hard edge of one colour; Repeat keeps two stops.
      {"one", {{0.3f, kRed}}, {{0, kRed}, {1, kRed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    DisplayListBuilder builder(kPipe, {});
    builder.create_gradient({0, 0}, {10, 0}, c.stops, ExtendMode::Repeat);
    builder.create_radial_gradient({5, 5}, {0, 0}, c.stops, ExtendMode::Repeat);
    auto done = std::move(builder).finalize();
    BuiltDisplayListIter it = done.list.iter();
    for (int i = 0; i < 2; ++i) {
      auto item = it.next_raw();
      ASSERT_TRUE(item.has_value());
      ASSERT_TRUE(std::holds_alternative<DI::SetGradientStops>(item->item().value));
      EXPECT_EQ(read_all<GradientStop>(item->gradient_stops()), c.written);
    }
    EXPECT_FALSE(sink.messages("vexil_api::gradient_builder").empty());
  }
}

// Every public operation writes the item it names, with its arguments in the item's fields.
TEST(DisplayListBuilder, EveryOperationReadsBackAsItsItem) {
  DisplayListBuilder builder(kPipe, {100, 100});
  CommonItemProperties c = common();
  c.hit_test_tag = HitTestTag{7, 8};
  NormalBorder normal;
  normal.top = BorderSide{kRed, BorderStyle::Dashed};
  BorderDetails border{normal};
  LayoutSideOffsets widths{1, 2, 3, 4};
  Shadow shadow{{2, 3}, kBlue, 4};
  SpaceAndClip sac = root_space_and_clip();
  ReferenceFrameKind scroll_relative{ReferenceFrameKind::ScrollRelative{std::nullopt}};
  auto binding = PropertyBinding<LayoutTransform>::binding(PropertyBindingId{IdNamespace{1}, 2},
                                                           LayoutTransform::identity());

  builder.push_rect(c, kRed);
  builder.push_border(c, kRect, widths, border);
  builder.push_box_shadow(c, kRect, {1, 1}, kGreen, 5, 6, BorderRadius::uniform(2),
                          BoxShadowClipMode::Inset);
  LinearGradient lg =
      builder.create_gradient({0, 0}, {0, 50}, {{0, kRed}, {1, kBlue}}, ExtendMode::Clamp);
  builder.push_gradient(c, kRect, lg, {5, 6}, {7, 8});
  RadialGradient rg =
      builder.create_radial_gradient({5, 5}, {10, 20}, {{0, kRed}, {1, kBlue}}, ExtendMode::Repeat);
  builder.push_radial_gradient(c, kRect, rg, {5, 6}, {7, 8});
  builder.push_image(c, kRect, ImageRendering::Pixelated, AlphaType::Alpha, kImage, kGreen);
  builder.push_repeating_image(c, kRect, {3, 4}, {5, 6}, ImageRendering::CrispEdges,
                               AlphaType::PremultipliedAlpha, kImage, kBlue);
  SpatialId frame =
      builder.push_reference_frame({9, 9}, SpatialId::root_reference_frame(kPipe),
                                   TransformStyle::Preserve3D, binding, scroll_relative);
  ClipId clip = builder.define_clip(sac, kRect, {}, ClipImageMask{kImage, kRect, true});
  const ExternalScrollId scroll_id{42, kPipe};
  const LayoutRect content{{0, 0}, {30, 400}};
  SpaceAndClip scroll = builder.define_scroll_frame(sac, scroll_id, content, kRect,
                                                    ScrollSensitivity::Script, {0, 12});
  builder.push_shadow(sac, shadow, true);
  builder.pop_all_shadows();
  builder.pop_reference_frame();
  auto done = std::move(builder).finalize();
  // The scroll frame takes the next clip and spatial ids, as clips and reference frames do.
  EXPECT_EQ(scroll.clip_id, ClipId::clip(2, kPipe));
  EXPECT_EQ(scroll.spatial_id, SpatialId::new_(3, kPipe));
  EXPECT_EQ(done.list.descriptor().total_spatial_nodes, 4u);

  const std::vector<DisplayItem> expected = {
      {DI::Rectangle{c, kRed}},
      {DI::Border{c, kRect, widths, border}},
      {DI::BoxShadow{
          c, kRect, {1, 1}, kGreen, 5, 6, BorderRadius::uniform(2), BoxShadowClipMode::Inset}},
      {DI::Gradient{c, kRect, {5, 6}, {7, 8}, lg}},
      {DI::RadialGradient{c, kRect, rg, {5, 6}, {7, 8}}},
      {DI::Image{c, kRect, kImage, ImageRendering::Pixelated, AlphaType::Alpha, kGreen}},
      {DI::RepeatingImage{c,
                          kRect,
                          {3, 4},
                          {5, 6},
                          kImage,
                          ImageRendering::CrispEdges,
                          AlphaType::PremultipliedAlpha,
                          kBlue}},
      {DI::PushReferenceFrame{{9, 9},
                              SpatialId::root_reference_frame(kPipe),
                              scroll_relative,
                              TransformStyle::Preserve3D,
                              binding,
                              frame}},
      {DI::Clip{clip, sac, kRect, ClipImageMask{kImage, kRect, true}}},
      {DI::ScrollFrame{scroll.clip_id,
                       scroll.spatial_id,
                       content,
                       kRect,
                       sac,
                       scroll_id,
                       std::nullopt,
                       ScrollSensitivity::Script,
                       {0, 12}}},
      {DI::PushShadow{sac, shadow, true}},
      {DI::PopAllShadows{}},
      {DI::PopReferenceFrame{}},
  };
  EXPECT_EQ(visible_items(done.list), expected);
  EXPECT_EQ(rg, (RadialGradient{{5, 5}, {10, 20}, 0, 1, ExtendMode::Repeat}));
}

// Debug forms of the fixtures, for the warning texts below.
const std::string kRectForm = "Rect(Point2D(1.0, 2.0), Size2D(30.0, 40.0))";
const std::string kRedForm = "ColorF { r: 1.0, g: 0.0, b: 0.0, a: 1.0 }";
const std::string kClearForm = "ColorF { r: 0.0, g: 0.0, b: 0.0, a: 0.0 }";
const std::string kZeroSize = "Size2D(0.0, 0.0)";
const std::string kZeroRadius =
    "BorderRadius { top_left: Size2D(0.0, 0.0), top_right: Size2D(0.0, 0.0), bottom_left: "
    "Size2D(0.0, 0.0), bottom_right: Size2D(0.0, 0.0) }";
const std::string kZeroWidths = "SideOffsets2D { top: 0.0, right: 0.0, bottom: 0.0, left: 0.0 }";
const std::string kIdentityForm =
    "Transform3D([1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], "
    "[0.0, 0.0, 0.0, 1.0])";
const std::string kSkipped = " not written: an enumeration value is out of range: ";

std::string common_form(const std::string& clip_id = "Clip(0, PipelineId(3, 4))") {
  return "CommonItemProperties { clip_rect: " + kRectForm + ", clip_id: " + clip_id +
         ", spatial_id: SpatialId(1, PipelineId(3, 4)), hit_test_tag: None, flags: "
         "PrimitiveFlags(1) }";
}

CommonItemProperties common_with_clip_kind(uint8_t kind) {
  CommonItemProperties c = common();
  c.clip_id.kind = static_cast<ClipId::Kind>(kind);
  return c;
}

// A host's out-of-range enumeration value never reaches the list: the item is skipped with a
// warning that shows the item as it was given, and the list stays readable.
TEST(DisplayListBuilder, ItemsWithOutOfRangeEnumValuesAreSkippedWithAWarning) {
  struct Case {
    const char* name;
    std::function<void(DisplayListBuilder&)> push;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"image rendering",
       [](DisplayListBuilder& b) {
         b.push_image(common(), kRect, static_cast<ImageRendering>(3), AlphaType::Alpha, kImage,
                      kRed);
       },
       {"Image" + kSkipped + "Image { common: " + common_form() + ", bounds: " + kRectForm +
        ", image_key: ImageKey(IdNamespace(9), 11), image_rendering: ?, alpha_type: Alpha, "
        "color: " +
        kRedForm + " }"}},
      {"alpha type",
       [](DisplayListBuilder& b) {
         b.push_repeating_image(common(), kRect, {}, {}, ImageRendering::Auto,
                                static_cast<AlphaType>(2), kImage, kRed);
       },
       {"RepeatingImage" + kSkipped + "RepeatingImage { common: " + common_form() +
        ", bounds: " + kRectForm + ", stretch_size: " + kZeroSize + ", tile_spacing: " + kZeroSize +
        ", image_key: ImageKey(IdNamespace(9), 11), image_rendering: Auto, alpha_type: ?, "
        "color: " +
        kRedForm + " }"}},
      {"box-shadow clip mode",
       [](DisplayListBuilder& b) {
         b.push_box_shadow(common(), kRect, {}, kRed, 0, 0, {}, static_cast<BoxShadowClipMode>(2));
       },
       {"BoxShadow" + kSkipped + "BoxShadow { common: " + common_form() +
        ", box_bounds: " + kRectForm + ", offset: Vector2D(0.0, 0.0), color: " + kRedForm +
        ", blur_radius: 0.0, spread_radius: 0.0, border_radius: " + kZeroRadius +
        ", clip_mode: ? }"}},
      {"border style inside a nested record",
       [](DisplayListBuilder& b) {
         NormalBorder n;
         n.left.style = static_cast<BorderStyle>(10);
         b.push_border(common(), kRect, {}, BorderDetails{n});
       },
       {"Border" + kSkipped + "Border { common: " + common_form() + ", bounds: " + kRectForm +
        ", widths: " + kZeroWidths + ", details: NormalBorder { left: BorderSide { color: " +
        kClearForm + ", style: ? }, right: BorderSide { color: " + kClearForm +
        ", style: None }, top: BorderSide { color: " + kClearForm +
        ", style: None }, bottom: BorderSide { color: " + kClearForm +
        ", style: None }, radius: " + kZeroRadius + ", do_aa: true } }"}},
      {"repeat mode of a nine-patch",
       [](DisplayListBuilder& b) {
         NinePatchBorder p;
         p.repeat_vertical = static_cast<RepeatMode>(4);
         b.push_border(common(), kRect, {}, BorderDetails{p});
       },
       {"Border" + kSkipped + "Border { common: " + common_form() + ", bounds: " + kRectForm +
        ", widths: " + kZeroWidths +
        ", details: NinePatchBorder { source: ImageKey(IdNamespace(0), 0), width: 0, height: 0, "
        "slice: SideOffsets2D { top: 0, right: 0, bottom: 0, left: 0 }, fill: false, "
        "repeat_horizontal: Stretch, repeat_vertical: ?, outset: " +
        kZeroWidths + " } }"}},
      {"clip id kind: shown as the raw id, not as a clip",
       [](DisplayListBuilder& b) { b.push_rect(common_with_clip_kind(2), kRed); },
       {"Rectangle" + kSkipped + "Rectangle { common: " +
        common_form("ClipId { kind: 2, index: 0, pipeline: PipelineId(3, 4) }") +
        ", color: " + kRedForm + " }"}},
      {"extend mode: no stops and no gradient",
       [](DisplayListBuilder& b) {
         LinearGradient g =
             b.create_gradient({0, 0}, {1, 0}, {{0, kRed}, {1, kBlue}}, static_cast<ExtendMode>(2));
         b.push_gradient(common(), kRect, g, {}, {});
         RadialGradient r = b.create_radial_gradient({0, 0}, {1, 1}, {{0, kRed}, {1, kBlue}},
                                                     static_cast<ExtendMode>(9));
         b.push_radial_gradient(common(), kRect, r, {}, {});
       },
       {"gradient stops not written: extend mode 2 is out of range",
        "Gradient" + kSkipped + "Gradient { common: " + common_form() + ", bounds: " + kRectForm +
            ", tile_size: " + kZeroSize + ", tile_spacing: " + kZeroSize +
            ", gradient: LinearGradient { start_point: Point2D(0.0, 0.0), end_point: "
            "Point2D(1.0, 0.0), extend_mode: ? } }",
        "gradient stops not written: extend mode 9 is out of range",
        "RadialGradient" + kSkipped + "RadialGradient { common: " + common_form() +
            ", bounds: " + kRectForm +
            ", gradient: RadialGradient { center: Point2D(0.0, 0.0), radius: Size2D(1.0, 1.0), "
            "start_offset: 0.0, end_offset: 1.0, extend_mode: ? }, tile_size: " +
            kZeroSize + ", tile_spacing: " + kZeroSize + " }"}},
      {"gradient skipped for its common properties: its stops go too",
       [](DisplayListBuilder& b) {
         LinearGradient g =
             b.create_gradient({0, 0}, {1, 0}, {{0, kRed}, {1, kBlue}}, ExtendMode::Clamp);
         b.push_gradient(common_with_clip_kind(3), kRect, g, {}, {});
         RadialGradient r =
             b.create_radial_gradient({0, 0}, {1, 1}, {{0, kRed}, {1, kBlue}}, ExtendMode::Clamp);
         b.push_radial_gradient(common_with_clip_kind(3), kRect, r, {}, {});
       },
       {"Gradient" + kSkipped + "Gradient { common: " +
            common_form("ClipId { kind: 3, index: 0, pipeline: PipelineId(3, 4) }") + ", bounds: " +
            kRectForm + ", tile_size: " + kZeroSize + ", tile_spacing: " + kZeroSize +
            ", gradient: LinearGradient { start_point: Point2D(0.0, 0.0), end_point: "
            "Point2D(1.0, 0.0), extend_mode: Clamp } }",
        "RadialGradient" + kSkipped + "RadialGradient { common: " +
            common_form("ClipId { kind: 3, index: 0, pipeline: PipelineId(3, 4) }") +
            ", bounds: " + kRectForm +
            ", gradient: RadialGradient { center: Point2D(0.0, 0.0), radius: Size2D(1.0, 1.0), "
            "start_offset: 0.0, end_offset: 1.0, extend_mode: Clamp }, tile_size: " +
            kZeroSize + ", tile_spacing: " + kZeroSize + " }"}},
      {"clip region mode: no clip and no array",
       [](DisplayListBuilder& b) {
         b.define_clip(root_space_and_clip(), kRect,
                       {ComplexClipRegion::new_(kRect, {}, static_cast<ClipMode>(5))},
                       std::nullopt);
       },
       {"Clip not written: a clip region's mode is out of range: ComplexClipRegion { rect: " +
        kRectForm + ", radii: " + kZeroRadius + ", mode: ? }"}},
      {"reference frame: its pop goes too",
       [](DisplayListBuilder& b) {
         b.push_reference_frame({}, SpatialId::root_reference_frame(kPipe),
                                static_cast<TransformStyle>(2), identity_transform(),
                                {ReferenceFrameKind::Transform{}});
         b.pop_reference_frame();
       },
       {"PushReferenceFrame" + kSkipped +
        "PushReferenceFrame { origin: Point2D(0.0, 0.0), parent_spatial_id: SpatialId(0, "
        "PipelineId(3, 4)), kind: Transform, transform_style: ?, transform: Value(" +
        kIdentityForm + "), id: SpatialId(2, PipelineId(3, 4)) }"}},
      {"transform binding kind: shown as the raw binding, not as a value",
       [](DisplayListBuilder& b) {
         auto t = identity_transform();
         t.kind = static_cast<PropertyBinding<LayoutTransform>::Kind>(2);
         b.push_reference_frame({}, SpatialId::root_reference_frame(kPipe), TransformStyle::Flat, t,
                                {ReferenceFrameKind::Transform{}});
         b.pop_reference_frame();
       },
       {"PushReferenceFrame" + kSkipped +
        "PushReferenceFrame { origin: Point2D(0.0, 0.0), parent_spatial_id: SpatialId(0, "
        "PipelineId(3, 4)), kind: Transform, transform_style: Flat, transform: PropertyBinding "
        "{ kind: 2, id: PropertyBindingId { namespace: IdNamespace(0), uid: 0 }, value: " +
        kIdentityForm + " }, id: SpatialId(2, PipelineId(3, 4)) }"}},
      {"text render mode: no text and no glyphs",
       [](DisplayListBuilder& b) {
         const GlyphInstance glyphs[] = {{1, {2, 3}}, {4, {5, 6}}};
         b.push_text(common(), kRect, glyphs, FontInstanceKey{IdNamespace{2}, 8}, kRed,
                     GlyphRenderOptions{static_cast<FontRenderMode>(3), 0});
       },
       {"Text" + kSkipped + "Text { common: " + common_form() + ", bounds: " + kRectForm +
        ", color: " + kRedForm +
        ", font_key: FontInstanceKey(IdNamespace(2), 8), glyph_options: "
        "Some(GlyphRenderOptions { render_mode: ?, flags: 0 }) }"}},
      {"shadow: the pop that closes only it goes too",
       [](DisplayListBuilder& b) {
         SpaceAndClip sac = root_space_and_clip();
         sac.clip_id.kind = static_cast<ClipId::Kind>(7);
         b.push_shadow(sac, {}, false);
         b.pop_all_shadows();
       },
       {"PushShadow" + kSkipped +
        "PushShadow { space_and_clip: SpaceAndClip { spatial_id: SpatialId(1, PipelineId(3, 4)), "
        "clip_id: ClipId { kind: 7, index: 0, pipeline: PipelineId(3, 4) } }, shadow: Shadow { "
        "offset: Vector2D(0.0, 0.0), color: " +
        kClearForm + ", blur_radius: 0.0 }, inflate_picture: false }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    DisplayListBuilder builder(kPipe, {});
    builder.push_rect(common(), kGreen);
    c.push(builder);
    builder.push_rect(common(), kBlue);
    auto done = std::move(builder).finalize();
    EXPECT_EQ(tags_of(done.list), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(sink.messages(kTarget), c.warnings);
  }
}

// Stops written for a skipped gradient would otherwise reach the next gradient item that has
// none of its own.
TEST(DisplayListBuilder, StopsOfASkippedGradientDoNotReachTheNextGradient) {
  log::CaptureSink sink;
  DisplayListBuilder builder(kPipe, {});
  LinearGradient g =
      builder.create_gradient({0, 0}, {1, 0}, {{0, kRed}, {1, kBlue}}, ExtendMode::Clamp);
  builder.push_gradient(common_with_clip_kind(2), kRect, g, {}, {});
  builder.push_gradient(common(), kRect, g, {}, {});  // no stops of its own
  // Stops followed by another item belong to that item and stay.
  builder.create_gradient({0, 0}, {1, 0}, {{0, kGreen}, {1, kGreen}}, ExtendMode::Clamp);
  builder.push_rect(common(), kRed);
  builder.push_gradient(common_with_clip_kind(2), kRect, g, {}, {});
  auto done = std::move(builder).finalize();

  EXPECT_EQ(tags_of(done.list), (std::vector<uint8_t>{8, 21, 0}));
  BuiltDisplayListIter it = done.list.iter();
  auto gradient = it.next();
  ASSERT_TRUE(gradient.has_value());
  EXPECT_TRUE(gradient->gradient_stops().empty());
}

TEST(DisplayListBuilder, SkippedReferenceFrameInsideAWrittenOneKeepsTheOuterPop) {
  log::CaptureSink sink;
  DisplayListBuilder builder(kPipe, {});
  auto root = SpatialId::root_reference_frame(kPipe);
  SpatialId outer = builder.push_reference_frame(
      {}, root, TransformStyle::Flat, identity_transform(), {ReferenceFrameKind::Transform{}});
  SpatialId inner =
      builder.push_reference_frame({}, outer, static_cast<TransformStyle>(5), identity_transform(),
                                   {ReferenceFrameKind::Transform{}});
  builder.pop_reference_frame();
  builder.pop_reference_frame();
  EXPECT_EQ(inner.index, 3u);  // the skipped frame still used its index
  auto done = std::move(builder).finalize();
  EXPECT_EQ(tags_of(done.list), (std::vector<uint8_t>{19, 25}));
  EXPECT_EQ(done.list.descriptor().total_spatial_nodes, 4u);
}

// A pop with nothing of its kind open is not written (the scene walk would end the list there and
// drop every item after it): one warning names the caller and what is open. Whatever is still
// open at the end is closed then, with one warning, and an item inside it is not lost.
TEST(DisplayListBuilder, SurplusPopsAreRefusedAndWhatIsLeftOpenIsClosedAtTheEnd) {
  log::CaptureSink sink(log::Level::Warn);
  DisplayListBuilder builder(kPipe, {});
  auto root = SpatialId::root_reference_frame(kPipe);
  builder.pop_reference_frame();
  builder.pop_all_shadows("host_pop");
  builder.push_shadow(root_space_and_clip(), {}, false);
  builder.pop_reference_frame("host_frame_pop");
  builder.push_rect(common(), kRed);
  builder.pop_all_shadows();
  builder.push_reference_frame({}, root, TransformStyle::Flat, identity_transform(),
                               {ReferenceFrameKind::Transform{}});
  builder.push_reference_frame({}, root, TransformStyle::Flat, identity_transform(),
                               {ReferenceFrameKind::Transform{}});
  builder.push_shadow(root_space_and_clip(), {}, false);
  builder.push_rect(common(), kRed);
  EXPECT_EQ(builder.describe_open(), "2 reference frames and 1 shadow");
  auto done = std::move(builder).finalize();
  // Shadow, rectangle, pop of the shadows, two frames, shadow, rectangle, then the pops written at
  // the end: the shadows first, then both frames.
  EXPECT_EQ(tags_of(done.list), (std::vector<uint8_t>{7, 0, 27, 19, 19, 7, 0, 27, 25, 25}));
  EXPECT_EQ(sink.messages("vexil_api::display_list"),
            (std::vector<std::string>{
                "DisplayListBuilder::pop_reference_frame: no reference frame is open (open: "
                "nothing); nothing is written",
                "host_pop: no shadow is open (open: nothing); nothing is written",
                "host_frame_pop: no reference frame is open (open: 1 shadow); nothing is written",
                "finalize: 2 reference frames and 1 shadow left open; closed at the end of the "
                "list"}));
}

// ---- iterator ----

TEST(BuiltDisplayListIter, RedZoneAndShortSlicesYieldNoItem) {
  auto list = BuiltDisplayList::from_data(Bytes(196, 0), {});
  BuiltDisplayListIter it = list.iter();
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_raw().has_value());
  EXPECT_TRUE(it.current_stacking_context_empty());
  it.skip_current_stacking_context();
  EXPECT_FALSE(BuiltDisplayList{}.iter().next().has_value());

  // A rectangle and the red zone: a slice that leaves out the rectangle's first byte is too
  // short to read anything.
  DisplayListWriter w(kPipe);
  w.push_rect(common(), kRed);
  auto rect_list = std::move(w).finish();
  auto tail = BuiltDisplayListIter::new_with_list_and_data(rect_list, rect_list.data().last(196));
  EXPECT_FALSE(tail.next().has_value());
  EXPECT_TRUE(rect_list.iter().next().has_value());
}

TEST(BuiltDisplayListIter, StateItemsReachOnlyTheNextVisibleItem) {
  const std::vector<GradientStop> stops = {{0, kRed}, {1, kBlue}};
  const std::vector<GradientStop> later_stops = {{0, kGreen}, {1, kGreen}};
  const std::vector<FilterOp> ops = {{FilterOp::Blur{3}}, {FilterOp::Invert{1}}};
  const std::vector<FilterPrimitive> prims = {
      {{FilterPrimitiveKind::Flood{kRed}}, ColorSpace::LinearRgb}};
  DisplayListWriter w(kPipe);
  w.push_stops(stops)
      .push_stops(later_stops)  // a second set replaces the first
      .push({DI::Gradient{common(), kRect, {}, {}, {}}})
      .push_rect(common(), kRed)
      .push_filter_ops(ops)
      .push_filter_primitives(prims)
      .push_stacking_context(stacking_context())
      .push_rect(common(), kRed)
      .pop_stacking_context();
  auto list = std::move(w).finish();

  BuiltDisplayListIter it = list.iter();
  auto gradient = it.next();
  ASSERT_TRUE(gradient && std::holds_alternative<DI::Gradient>(gradient->item().value));
  EXPECT_EQ(read_all<GradientStop>(gradient->gradient_stops()), later_stops);

  auto rect = it.next();
  ASSERT_TRUE(rect && std::holds_alternative<DI::Rectangle>(rect->item().value));
  EXPECT_TRUE(rect->gradient_stops().empty());

  auto sc = it.next();
  ASSERT_TRUE(sc && std::holds_alternative<DI::PushStackingContext>(sc->item().value));
  EXPECT_EQ(read_all<FilterOp>(sc->filters()), ops);
  EXPECT_EQ(read_all<FilterPrimitive>(sc->filter_primitives()), prims);

  auto inner = it.next();
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(inner->filters().empty());
  EXPECT_TRUE(inner->filter_primitives().empty());
  EXPECT_TRUE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());

  // next_raw hands out the state items themselves.
  EXPECT_EQ(tags_of(list), (std::vector<uint8_t>{21, 21, 8, 0, 22, 24, 20, 0, 26}));
}

TEST(BuiltDisplayListIter, EachFilterDataItemGivesOneRecordAndShortTypeArraysMeanIdentity) {
  FilterData full;
  full.func_r_type = ComponentTransferFuncType::Table;
  full.r_values = {0, 0.5f, 1};
  full.func_g_type = ComponentTransferFuncType::Linear;
  full.g_values = {2, 0.25f};
  full.func_a_type = ComponentTransferFuncType::Gamma;
  full.a_values = {1, 2, 3};
  DisplayListWriter w(kPipe);
  w.push_filter_data(full)
      .push_filter_data_raw({ComponentTransferFuncType::Discrete}, {0.5f}, {9}, {}, {})
      .push_stacking_context(stacking_context())
      .push_rect(common(), kRed);
  auto list = std::move(w).finish();

  BuiltDisplayListIter it = list.iter();
  auto sc = it.next();
  ASSERT_TRUE(sc.has_value());
  ASSERT_EQ(sc->filter_datas().size(), 2u);
  EXPECT_EQ(sc->filter_datas()[0].decode(), full);
  FilterData short_types;
  short_types.func_r_type = ComponentTransferFuncType::Discrete;
  short_types.r_values = {0.5f};
  short_types.g_values = {9};  // kept, though its channel is Identity
  EXPECT_EQ(sc->filter_datas()[1].decode(), short_types);
  auto rect = it.next();
  ASSERT_TRUE(rect.has_value());
  EXPECT_TRUE(rect->filter_datas().empty());
}

TEST(BuiltDisplayListIter, DefinitionItemsCarryTheirOwnArrays) {
  const std::vector<GlyphInstance> glyphs = {{5, {1, 2}}, {6, {3, 4}}};
  const std::vector<ClipId> chain_clips = {ClipId::clip(1, kPipe), ClipId::clip(2, kPipe)};
  const std::vector<ComplexClipRegion> regions = {
      ComplexClipRegion::new_(kRect, BorderRadius::uniform(1), ClipMode::ClipOut)};
  DI::Text text{common(), kRect, kRed, FontInstanceKey{}, std::nullopt};
  DI::ScrollFrame scroll;
  scroll.clip_id = ClipId::clip(3, kPipe);
  scroll.scroll_frame_id = SpatialId::new_(2, kPipe);
  DisplayListWriter w(kPipe);
  w.push_text(text, glyphs)
      .push_clip_chain({ApiClipChainId{0, kPipe}, std::nullopt}, chain_clips)
      .push_scroll_frame(scroll, regions)
      .push_rect(common(), kRed);
  auto list = std::move(w).finish();

  BuiltDisplayListIter it = list.iter();
  auto t = it.next();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(read_all<GlyphInstance>(t->glyphs()), glyphs);
  auto chain = it.next();
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(read_all<ClipId>(chain->clip_chain_items()), chain_clips);
  auto sf = it.next();
  ASSERT_TRUE(sf.has_value());
  EXPECT_TRUE(sf->clip_chain_items().empty());
  EXPECT_EQ(read_all<ComplexClipRegion>(sf->complex_clip()), regions);
  auto rect = it.next();
  ASSERT_TRUE(rect.has_value());
  EXPECT_TRUE(rect->complex_clip().empty());
}

TEST(BuiltDisplayListIter, PeekReadsOneItemAheadAndNextHandsItOut) {
  const std::vector<GradientStop> stops = {{0, kRed}, {1, kBlue}};
  DisplayListWriter w(kPipe);
  w.push_stacking_context(stacking_context())
      .pop_stacking_context()
      .push_stacking_context(stacking_context())
      .push_stops(stops)
      .push({DI::Gradient{common(), kRect, {}, {}, {}}})
      .pop_stacking_context();
  auto list = std::move(w).finish();
  BuiltDisplayListIter it = list.iter();

  ASSERT_TRUE(it.next().has_value());
  EXPECT_TRUE(it.current_stacking_context_empty());
  size_t left = it.remaining_data().size();
  EXPECT_TRUE(it.current_stacking_context_empty());
  EXPECT_EQ(it.remaining_data().size(), left);  // asked twice, read once
  auto pop = it.next();
  ASSERT_TRUE(pop && std::holds_alternative<DI::PopStackingContext>(pop->item().value));

  ASSERT_TRUE(it.next().has_value());
  EXPECT_FALSE(it.current_stacking_context_empty());
  auto gradient = it.next();
  ASSERT_TRUE(gradient && std::holds_alternative<DI::Gradient>(gradient->item().value));
  EXPECT_EQ(read_all<GradientStop>(gradient->gradient_stops()), stops);
  EXPECT_TRUE(it.current_stacking_context_empty());
  ASSERT_TRUE(it.next().has_value());
  EXPECT_TRUE(it.current_stacking_context_empty());  // at the end
  EXPECT_FALSE(it.next().has_value());
}

TEST(BuiltDisplayListIter, SkipCurrentStackingContextStepsOverNestedOnes) {
  DisplayListWriter w(kPipe);
  w.push_stacking_context(stacking_context())
      .push_stacking_context(stacking_context())
      .pop_stacking_context()
      .push_rect(common(), kRed)
      .pop_stacking_context()
      .push_rect(common(), kBlue);
  auto list = std::move(w).finish();

  BuiltDisplayListIter it = list.iter();
  ASSERT_TRUE(it.next().has_value());
  it.skip_current_stacking_context();
  auto last = it.next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->item(), (DisplayItem{DI::Rectangle{common(), kBlue}}));
  EXPECT_FALSE(it.next().has_value());

  // A peeked item counts as the first one taken.
  BuiltDisplayListIter peeking = list.iter();
  ASSERT_TRUE(peeking.next().has_value());
  EXPECT_FALSE(peeking.current_stacking_context_empty());
  peeking.skip_current_stacking_context();
  auto after = peeking.next();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->item(), (DisplayItem{DI::Rectangle{common(), kBlue}}));

  // Unclosed: the skip stops at the end of the list.
  BuiltDisplayListIter unclosed = list.iter();
  ASSERT_TRUE(unclosed.next().has_value());
  ASSERT_TRUE(unclosed.next().has_value());
  ASSERT_TRUE(unclosed.next().has_value());
  unclosed.skip_current_stacking_context();
  unclosed.skip_current_stacking_context();
  EXPECT_FALSE(unclosed.next().has_value());
}

TEST(BuiltDisplayListIter, SubIterStartsAfterTheCurrentItemAndRunsToTheEnd) {
  DI::PushReferenceFrame frame;
  frame.id = SpatialId::new_(2, kPipe);
  DisplayListWriter w(kPipe);
  w.push_stops({{0, kRed}, {1, kRed}})
      .push({frame})
      .push_rect(common(), kRed)
      .pop_reference_frame()
      .push_rect(common(), kBlue);
  auto list = std::move(w).finish();

  BuiltDisplayListIter outer = list.iter();
  outer.add_debug_stats("Rectangle", 1, 68);
  auto push = outer.next();
  ASSERT_TRUE(push.has_value());
  BuiltDisplayListIter nested = push->sub_iter();
  EXPECT_TRUE(nested.debug_stats().empty());
  auto first = nested.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->item(), (DisplayItem{DI::Rectangle{common(), kRed}}));
  EXPECT_TRUE(first->gradient_stops().empty());  // the outer item's state does not carry over
  nested.add_debug_stats("Rectangle", 2, 136);
  nested.add_debug_stats("PopReferenceFrame", 1, 1);
  ASSERT_TRUE(nested.next().has_value());
  ASSERT_TRUE(nested.next().has_value());
  EXPECT_FALSE(nested.next().has_value());

  // Closing the nested level: the nested walk takes the outer statistics and carries on.
  nested.merge_debug_stats_from(outer);
  EXPECT_EQ(nested.debug_stats().at("Rectangle"), (DisplayItemStats{3, 204}));
  EXPECT_EQ(nested.debug_stats().at("PopReferenceFrame"), (DisplayItemStats{1, 1}));
  // The outer iterator did not move.
  auto still = outer.next();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->item(), (DisplayItem{DI::Rectangle{common(), kRed}}));
}

// ---- the bytes ----

// The engine hash over a run of bytes, eight at a time, then its length.
uint64_t hash_bytes(bytewise::ByteSlice bytes) {
  Hasher h;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, std::min<size_t>(8, bytes.size() - i));
    h.write_u64(word);
  }
  h.write_u64(bytes.size());
  return h.finish();
}

// Random lists of every item kind with every auxiliary array keep the bytes they had when the
// format was first written down. A change to a field's encoding shows as the kind whose bytes
// changed; each kind's bytes include its arrays.
TEST(DisplayListBytes, EveryKindWithItsArraysKeepsItsBytes) {
  struct KindBytes {
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t hash = 0;
    bool operator==(const KindBytes&) const = default;
  };
  // Per kind: items, bytes and the hash of each item's bytes in list order.
  const KindBytes kExpected[28] = {
      {6, 468, 0xd086cfffd765ece0},   // Rectangle
      {6, 352, 0x3e2c8321609540f5},   // ClearRect
      {6, 342, 0xae30112a052e7c38},   // HitTestArea
      {6, 936, 0x2a58b271b28bf8db},   // Text
      {6, 570, 0x9a0e8da78195d36d},   // LineDecoration
      {6, 1084, 0xe47d185bd93f1f6c},  // Border
      {6, 808, 0x2c2b2237fa1d23e5},   // BoxShadow
      {6, 378, 0x9a77c62010aa88eb},   // PushShadow
      {6, 646, 0xef5dac6a8b62b92d},   // Gradient
      {6, 684, 0x0f9077959f1c6e5b},   // RadialGradient
      {6, 584, 0x98e6253a20919855},   // Image
      {6, 690, 0xe4e9c3f0e1354dd3},   // RepeatingImage
      {6, 560, 0x63a058ba13533f90},   // YuvImage
      {6, 362, 0x9333c85097b5ecbe},   // BackdropFilter
      {6, 1731, 0x4a76f6c649391906},  // Clip
      {6, 727, 0xab04084080855371},   // ClipChain
      {6, 1859, 0x3fb242ba4abb4c6c},  // ScrollFrame
      {6, 506, 0x8cf967d8e301ccd9},   // StickyFrame
      {6, 450, 0xb0263bd761a429b9},   // NestedPipeline
      {6, 682, 0x31f6caebbfbc2b84},   // PushReferenceFrame
      {6, 259, 0x097a15b4ea96a3de},   // PushStackingContext
      {6, 482, 0x2435ddd8c32ed920},   // SetGradientStops
      {6, 777, 0xf95a2c9bad6c9023},   // SetFilterOps
      {6, 805, 0x9b92c871ef7a27d8},   // SetFilterData
      {6, 897, 0x0dd10692e47ea058},   // SetFilterPrimitives
      {6, 6, 0xa9b6e2f60357dfd0},     // PopReferenceFrame
      {6, 6, 0xaf1ada73140c9fe5},     // PopStackingContext
      {6, 6, 0xdd9b6bc236e400be},     // PopAllShadows
  };
  constexpr uint64_t kExpectedListSize = 17853;
  constexpr uint64_t kExpectedListHash = 0xe905fc297b68b4d2;

  BuiltDisplayList list = vexil::test::random_every_kind_list(0x5eed, 6, 5);
  KindBytes seen[28];
  const char* names[28] = {};
  std::vector<Hasher> hashers(28);
  BuiltDisplayListIter it = list.iter();
  const uint8_t* start = it.remaining_data().data();
  while (auto ref = it.next_raw()) {
    const uint8_t* end = it.remaining_data().data();
    size_t tag = ref->item().tag();
    names[tag] = ref->item().kind_name();
    seen[tag].count += 1;
    seen[tag].bytes += static_cast<uint64_t>(end - start);
    hashers[tag].write_u64(hash_bytes({start, end}));
    start = end;
  }
  std::string table;
  for (size_t tag = 0; tag < 28; ++tag) {
    seen[tag].hash = hashers[tag].finish();
    table += fmt::format("      {{{}, {}, 0x{:016x}}},  // {}\n", seen[tag].count, seen[tag].bytes,
                         seen[tag].hash, names[tag] ? names[tag] : "?");
  }
  for (size_t tag = 0; tag < 28; ++tag) EXPECT_EQ(seen[tag], kExpected[tag]) << "tag " << tag;
  EXPECT_EQ(list.size_in_bytes(), kExpectedListSize);
  EXPECT_EQ(hash_bytes(list.data()), kExpectedListHash);
  if (HasFailure())
    ADD_FAILURE() << "now:\n"
                  << table
                  << fmt::format("size {} hash 0x{:016x}", list.size_in_bytes(),
                                 hash_bytes(list.data()));
}

// What the iterator reads back, written again by the generic encoder, is the very same list:
// decoding loses nothing and keeps no stale field from the item before.
TEST(DisplayListBytes, ReadingAndWritingAgainGivesTheSameBytes) {
  for (uint64_t seed : {1, 2, 3}) {
    BuiltDisplayList list = vexil::test::random_every_kind_list(seed, 12, 20);
    Bytes original(list.data().begin(), list.data().end());
    EXPECT_EQ(vexil::test::rewrite_from_reading(list), original) << "seed " << seed;
  }
}

// Every builder operation writes exactly the bytes that the generic encoder writes for the item
// (and arrays) it stands for, over random values of every field.
TEST(DisplayListBytes, TheBuilderWritesWhatTheGenericEncoderWrites) {
  SeededRandom rng(77);
  DisplayListBuilder b(kPipe, {100, 100});
  DisplayListWriter w(kPipe);
  int open_frames = 0;
  int open_shadows = 0;
  for (int op = 0; op < 600; ++op) {
    switch (rng.below(14)) {
      case 0: {
        auto r = random_value<DI::Rectangle>(rng);
        b.push_rect(r.common, r.color);
        w.push({r});
        break;
      }
      case 1: {
        auto r = random_value<DI::Border>(rng);
        b.push_border(r.common, r.bounds, r.widths, r.details);
        w.push({r});
        break;
      }
      case 2: {
        auto r = random_value<DI::BoxShadow>(rng);
        b.push_box_shadow(r.common, r.box_bounds, r.offset, r.color, r.blur_radius, r.spread_radius,
                          r.border_radius, r.clip_mode);
        w.push({r});
        break;
      }
      case 3: {
        auto stops = random_vector<GradientStop>(rng, 6);
        b.push_stops(stops);
        if (!stops.empty()) w.push_stops(stops);
        auto r = random_value<DI::Gradient>(rng);
        b.push_gradient(r.common, r.bounds, r.gradient, r.tile_size, r.tile_spacing);
        w.push({r});
        break;
      }
      case 4: {
        auto r = random_value<DI::RadialGradient>(rng);
        b.push_radial_gradient(r.common, r.bounds, r.gradient, r.tile_size, r.tile_spacing);
        w.push({r});
        break;
      }
      case 5: {
        auto r = random_value<DI::Image>(rng);
        b.push_image(r.common, r.bounds, r.image_rendering, r.alpha_type, r.image_key, r.color);
        w.push({r});
        break;
      }
      case 6: {
        auto r = random_value<DI::RepeatingImage>(rng);
        b.push_repeating_image(r.common, r.bounds, r.stretch_size, r.tile_spacing,
                               r.image_rendering, r.alpha_type, r.image_key, r.color);
        w.push({r});
        break;
      }
      case 7: {
        auto r = random_value<DI::Text>(rng);
        auto glyphs = random_vector<GlyphInstance>(rng, 24);
        b.push_text(r.common, r.bounds, glyphs, r.font_key, r.color, r.glyph_options);
        w.push_text(r, glyphs);
        break;
      }
      case 8: {
        auto r = random_value<DI::Clip>(rng);
        auto regions = random_vector<ComplexClipRegion>(rng, 4);
        r.id = b.define_clip(r.parent_space_and_clip, r.clip_rect, regions, r.image_mask);
        w.push_clip(r, regions);
        break;
      }
      case 9: {
        auto r = random_value<DI::PushReferenceFrame>(rng);
        r.id = b.push_reference_frame(r.origin, r.parent_spatial_id, r.transform_style, r.transform,
                                      r.kind);
        w.push({r});
        ++open_frames;
        break;
      }
      case 10:
        if (open_frames == 0) break;
        b.pop_reference_frame();
        w.pop_reference_frame();
        --open_frames;
        break;
      case 11: {
        auto r = random_value<DI::PushShadow>(rng);
        b.push_shadow(r.space_and_clip, r.shadow, r.inflate_picture);
        w.push({r});
        ++open_shadows;
        break;
      }
      case 12:
        // A pop with nothing open is refused by the builder (another test covers it).
        if (open_shadows == 0) break;
        b.pop_all_shadows();
        w.push({DI::PopAllShadows{}});
        open_shadows = 0;
        break;
      default: {
        auto stops = random_vector<GradientStop>(rng, 3);
        b.push_stops(stops);
        if (!stops.empty()) w.push_stops(stops);
        break;
      }
    }
  }
  // Closed by the host, as the builder would otherwise close them at its end.
  if (open_shadows > 0) {
    b.pop_all_shadows();
    w.push({DI::PopAllShadows{}});
  }
  for (; open_frames > 0; --open_frames) {
    b.pop_reference_frame();
    w.pop_reference_frame();
  }
  BuiltDisplayList built = std::move(b).finalize().list;
  BuiltDisplayList written = std::move(w).finish();
  ASSERT_EQ(built.size_in_bytes(), written.size_in_bytes());
  EXPECT_TRUE(std::ranges::equal(built.data(), written.data()));
}

}  // namespace
}  // namespace vexil::api
