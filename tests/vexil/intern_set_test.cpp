#include "vexil/src/intern_set.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "vexil/src/intern_stores.h"

namespace vexil {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A common part with a NaN in it, so that every kind also shows that such a key interns once.
PrimKeyCommonData common() { return {api::PrimitiveFlags{}, {kNaN, 20}}; }

NinePatchDescriptor nine_patch(bool fill) {
  return {4,
          4,
          {1, 1, 1, 1},
          fill,
          api::RepeatMode::Round,
          api::RepeatMode::Stretch,
          {kNaN, 0, -0.0f, 0},
          {1, 2, 3, 4}};
}

std::shared_ptr<const FontInstanceBase> font_base() {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = {api::IdNamespace{1}, 5};
  base->font_key = {api::IdNamespace{1}, 4};
  base->size = 960;
  base->variations = {{0x77676874, kNaN}};
  return base;
}

// Each maker builds, from scratch, one key of its kind; `v` picks one of two distinct keys.
ClipItemKey clip_key(int v) {
  return {ClipItemKeyKind::box_shadow({kNaN, 0.5f}, {10, 10}, api::BorderRadius::uniform(2),
                                      {{0, 0}, {20, 20}}, 3, api::BoxShadowClipMode::Inset),
          SpatialNodeIndex{static_cast<uint32_t>(v)}};
}
PrimitiveKey prim_key(int v) {
  return {common(), SolidPrimitive::rectangle({255, 0, static_cast<uint8_t>(v), 255})};
}
NormalBorderKey normal_border_key(int v) {
  api::NormalBorder border;
  border.top = {{1, 0, 0, 1}, api::BorderStyle::Dashed};
  border.radius = api::BorderRadius::uniform(4);
  border.do_aa = v == 0;
  return {
      common(),
      {NormalBorderAu::from(border), api::AuHelpers::to_au(api::LayoutSideOffsets{1, 2, 3, 4})}};
}
ImageBorderKey image_border_key(int v) {
  return {
      common(),
      {{{api::IdNamespace{1}, 3}, api::ImageRendering::Auto, std::nullopt}, nine_patch(v == 0)}};
}
ImagePrimKey image_key(int v) {
  return {common(),
          {{api::IdNamespace{1}, 2},
           {kNaN, 10},
           {0, -0.0f},
           {255, 255, 255, 255},
           geom::DeviceIntRect{{0, 0}, {5, 5}},
           static_cast<api::ImageRendering>(v),
           api::AlphaType::Alpha}};
}
YuvImageKey yuv_image_key(int v) {
  YuvImage yuv;
  yuv.yuv_key = {api::ImageKey{api::IdNamespace{1}, 7}, {}, {}};
  yuv.format = static_cast<api::YuvFormat>(v);
  return {common(), yuv};
}
LineDecorationKey line_decoration_key(int v) {
  return {common(),
          {LineDecorationCacheKey{
               api::LineStyle::Wavy, api::LineOrientation::Horizontal, 60 + v, {600, 120}},
           {0, 0, 0, 255}}};
}
LinearGradientKey linear_grad_key(int v) {
  LinearGradientKey key;
  key.common = common();
  key.start_point = {0, kNaN};
  key.end_point = {100, 0};
  key.stretch_size = {100, 20};
  key.stops = {{0, {255, 0, 0, 255}}, {kNaN, {0, 0, 255, 255}}};
  key.reverse_stops = v == 1;
  key.nine_patch = nine_patch(true);
  return key;
}
RadialGradientKey radial_grad_key(int v) {
  RadialGradientKey key;
  key.common = common();
  key.center = {kNaN, 5};
  key.params = {0, 10, v == 0 ? 1.0f : 2.0f};
  key.stops = {{0, {255, 0, 0, 255}}, {1, {0, 0, 255, 255}}};
  return key;
}
PictureKey picture_key(int v) {
  const api::Shadow shadow{{kNaN, 1}, {0, 0, 0, 1}, static_cast<float>(v)};
  return {common(),
          {PictureCompositeKey::from(PictureCompositeMode{
              PictureCompositeMode::Filter{Filter{Filter::DropShadows{{shadow}}}}})}};
}
TextRunKey text_run_key(int v) {
  auto glyphs = std::make_shared<std::vector<api::GlyphInstance>>(
      std::vector<api::GlyphInstance>{{3, {kNaN, 0}}, {4, {10, -0.0f}}});
  FontInstance font{
      font_base(), FontTransform::identity(), api::FontRenderMode::Alpha, 0x80, {0, 0, 0, 255},
      960};
  return {common(), font, std::move(glyphs), v == 1};
}
SFilterDataKey filter_data_key(int v) {
  using C = SFilterDataComponent;
  return {{{C::Table{{kNaN, static_cast<float>(v)}}}, {}, {C::Gamma{1, 2, 0}}, {}}};
}
BackdropKey backdrop_key(int v) {
  return {common(),
          {PictureIndex{static_cast<size_t>(v)}, SpatialNodeIndex{3}, {{kNaN, 0}, {8, 8}}}};
}

template <typename Kind, typename Make>
void expect_equal_keys_share_a_slot(Interner<Kind>& interner, Make make, const char* kind) {
  SCOPED_TRACE(kind);
  using LocalData = typename Kind::LocalData;
  const auto a = make(0);
  const auto b = make(0);
  const auto c = make(1);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(hash_of(a), hash_of(b));
  EXPECT_FALSE(a == c);

  const auto ha = interner.intern(a, [] { return LocalData{}; });
  const auto hb = interner.intern(b, [] { return LocalData{}; });
  const auto hc = interner.intern(c, [] { return LocalData{}; });
  EXPECT_EQ(ha, hb);
  EXPECT_NE(hc.index, ha.index);
  EXPECT_NE(hc.uid, ha.uid);
}

TEST(InternerSetTest, EqualKeysOfEveryKindShareASlotAndTheStoresCountThemByKind) {
  InternerSet interners;
  expect_equal_keys_share_a_slot(interners.clip, clip_key, "clip");
  expect_equal_keys_share_a_slot(interners.prim, prim_key, "prim");
  expect_equal_keys_share_a_slot(interners.normal_border, normal_border_key, "normal border");
  expect_equal_keys_share_a_slot(interners.image_border, image_border_key, "image border");
  expect_equal_keys_share_a_slot(interners.image, image_key, "image");
  expect_equal_keys_share_a_slot(interners.yuv_image, yuv_image_key, "yuv image");
  expect_equal_keys_share_a_slot(interners.line_decoration, line_decoration_key, "line");
  expect_equal_keys_share_a_slot(interners.linear_grad, linear_grad_key, "linear gradient");
  expect_equal_keys_share_a_slot(interners.radial_grad, radial_grad_key, "radial gradient");
  expect_equal_keys_share_a_slot(interners.picture, picture_key, "picture");
  expect_equal_keys_share_a_slot(interners.text_run, text_run_key, "text run");
  expect_equal_keys_share_a_slot(interners.filter_data, filter_data_key, "filter data");
  expect_equal_keys_share_a_slot(interners.backdrop, backdrop_key, "backdrop");

  // The same keys interned again in the next build make no update at all.
  InternerUpdates first = interners.end_frame_and_get_pending_updates();
  EXPECT_EQ(interners.clip.current_epoch(), 2u);
  EXPECT_EQ(interners.backdrop.current_epoch(), 2u);
  EXPECT_EQ(first.text_run.keys.size(), 2u);
  expect_equal_keys_share_a_slot(interners.text_run, text_run_key, "text run again");
  EXPECT_TRUE(interners.end_frame_and_get_pending_updates().text_run.updates.empty());

  DataStores stores;
  InternProfileCounters counters;
  stores.apply_updates(std::move(first), counters);
  // Clips are kept as clip nodes made from their keys.
  EXPECT_EQ(stores.clip.items()[0]->item.spatial_node_index, SpatialNodeIndex{0});
  EXPECT_TRUE(
      std::holds_alternative<ClipItemKind::BoxShadow>(stores.clip.items()[0]->item.kind.value));
  // Text runs as their templates, made from the keys.
  const TextRunTemplate& run = *stores.text_run.items()[1];
  EXPECT_TRUE(run.font == text_run_key(1).font);
  ASSERT_EQ(run.glyph_list().size(), 2u);
  EXPECT_EQ(run.glyph_list()[1].index, 4u);

  // Interning order, with each kind's counter label.
  const std::pair<const ResourceProfileCounter*, std::string_view> expected[] = {
      {&counters.clip, "Interned clips"},
      {&counters.prim, "Interned primitives"},
      {&counters.normal_border, "Interned normal borders"},
      {&counters.image_border, "Interned image borders"},
      {&counters.image, "Interned images"},
      {&counters.yuv_image, "Interned YUV images"},
      {&counters.line_decoration, "Interned line decorations"},
      {&counters.linear_grad, "Interned linear gradients"},
      {&counters.radial_grad, "Interned radial gradients"},
      {&counters.picture, "Interned pictures"},
      {&counters.text_run, "Interned text runs"},
      {&counters.filter_data, "Interned filter data"},
      {&counters.backdrop, "Interned backdrops"},
  };
  std::vector<std::string_view> order;
#define VX_KIND_NAME(name, Kind) order.push_back(counters.name.label);
  VX_FOR_EACH_INTERN_KIND(VX_KIND_NAME)
#undef VX_KIND_NAME
  ASSERT_EQ(order.size(), std::size(expected));
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], expected[i].second);
    EXPECT_EQ(expected[i].first->label, expected[i].second);
    EXPECT_EQ(expected[i].first->count, 2u) << expected[i].second;
  }
}

// A size-of operation that gives every block it is asked about 1 byte, and an enclosing one
// that gives 1000, so that a measurement counts the blocks each key owns.
size_t one_byte_blocks(const void*) { return 1; }
size_t enclosing_blocks(const void*) { return 1000; }

PictureKey svg_filter_picture_key() {
  using C = SFilterDataComponent;
  SFilterData data{{C::Table{{0, 1}}}, {}, {}, {C::Discrete{{1, 0}}}};
  FilterPrimitiveKey transfer{FilterPrimitiveKey::ComponentTransfer{{}, {data}}};
  FilterPrimitiveKey flood{FilterPrimitiveKey::Flood{{255, 0, 0, 255}}};
  PictureCompositeKey mode;
  mode.tag = PictureCompositeKey::Tag::SvgFilter;
  mode.data = std::vector<FilterPrimitiveKey>{transfer, flood};
  return {common(), {mode}};
}

TEST(InternerSetTest, MemorySizeCountsBuffersAndTheHeapBlocksEachKeyOwns) {
  struct Case {
    const char* name;
    void (*intern)(InternerSet&);
    size_t InternerSubReport::*counter;
    // Blocks one key owns, measured from their start and from inside.
    size_t blocks;
    size_t enclosing_blocks;
  };
#define VX_INTERN_ONE(member, make) \
  [](InternerSet& s) { s.member.intern(make, [] { return decltype(s.member)::LocalData{}; }); }
  const Case cases[] = {
      {"clip", VX_INTERN_ONE(clip, clip_key(0)), &InternerSubReport::clips, 0, 0},
      {"rectangle", VX_INTERN_ONE(prim, prim_key(0)), &InternerSubReport::prims, 0, 0},
      {"image border", VX_INTERN_ONE(image_border, image_border_key(0)),
       &InternerSubReport::image_borders, 0, 0},
      // The stops; the nine-patch descriptor sits inside the key.
      {"linear gradient", VX_INTERN_ONE(linear_grad, linear_grad_key(0)),
       &InternerSubReport::linear_gradients, 1, 0},
      {"radial gradient", VX_INTERN_ONE(radial_grad, radial_grad_key(0)),
       &InternerSubReport::radial_gradients, 1, 0},
      {"drop shadows", VX_INTERN_ONE(picture, picture_key(0)), &InternerSubReport::pictures, 1, 0},
      // The primitive list, the component transfer's filter-data list and its two tables.
      {"svg filter", VX_INTERN_ONE(picture, svg_filter_picture_key()), &InternerSubReport::pictures,
       4, 0},
      // The glyph buffer, and the shared block that holds the glyph list.
      {"text run", VX_INTERN_ONE(text_run, text_run_key(0)), &InternerSubReport::text_runs, 1, 1},
      // The table of the red function; the gamma function has none.
      {"filter data", VX_INTERN_ONE(filter_data, filter_data_key(0)),
       &InternerSubReport::filter_data, 1, 0},
  };
#undef VX_INTERN_ONE
  const MallocSizeOfOps ops(one_byte_blocks, enclosing_blocks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternerSet interners;
    EXPECT_EQ(interners.size_of(ops).*c.counter, 0u);
    c.intern(interners);
    // The key sits in the slot list and in the pending list; the index, the slot list, the
    // pending updates and keys, the local data and the build's intern order are one block each;
    // the free list and the last build's order are empty.
    const size_t owned = c.blocks + 1000 * c.enclosing_blocks;
    const InternerSubReport report = interners.size_of(ops);
    EXPECT_EQ(report.*c.counter, 6 + 2 * owned);
    // Other kinds stay at 0.
    InterningMemoryReport whole{report, {}};
    size_t total = 0;
    for (size_t* counter : whole.counters()) total += *counter;
    EXPECT_EQ(total, report.*c.counter);
  }
}

// The interner's own blocks are measured from their start, so a report without an enclosing
// operation counts the same blocks.
TEST(InternerSetTest, MemorySizeWithoutEnclosingOperationCountsTheSameBlocks) {
  InternerSet interners;
  interners.prim.intern(prim_key(0), [] { return PrimLocalData{}; });
  EXPECT_EQ(interners.size_of(MallocSizeOfOps(one_byte_blocks)).prims, 6u);
}

}  // namespace
}  // namespace vexil
