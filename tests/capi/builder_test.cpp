// The display-list exports seen from the engine's side: lists built through the C functions are
// finalised and read back with the list iterator, item by item.
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace {

using vexil::api::ClipId;
using vexil::api::ColorF;
using vexil::api::ComplexClipRegion;
using vexil::api::DisplayItem;
using vexil::api::DisplayListBuilder;
using vexil::api::GradientStop;
using vexil::api::PipelineId;
using vexil::api::SpatialId;

// Exact stderr text of a refused handle. The tests compare whole captured output, so wording, the
// newline and the number of lines all matter. This one is expected where the pointer passed in is
// itself null, the next where a handle exists but its cell has already been emptied.
constexpr const char* kNullLine = "Pointer must not be null!\n";
constexpr const char* kEmptyLine = "from_raw(): Pointer must not be null!\n";

// One item as read back, with the arrays that travel with it.
struct ReadItem {
  // All three members are held by value, because finish() returns them after the finalised list
  // they were read from has been destroyed.
  DisplayItem item;
  std::vector<GradientStop> stops;
  // Filled only for Clip items; finish() leaves it empty for other kinds.
  std::vector<ComplexClipRegion> regions;
};

// Reads the first pointer-sized word of an opaque handle: non-null means the cell still owns its
// value, null means the value was taken. The handle itself must not be null, since it is
// dereferenced. A stop vector, for instance, reads full before a gradient is created from it and
// empty afterwards.
template <typename T>
bool cell_is_full(T* handle) {
  return *reinterpret_cast<void**>(handle) != nullptr;
}

// A host-made cell holding `value`, freed by the caller with `free_cell`.
template <typename T>
T** host_cell(T value) {
  // Two allocations: the cell holds one pointer, and that pointer leads to the value. The value is
  // assigned into raw malloc storage with no constructor run, so T has to be a plain C struct.
  auto** cell = static_cast<T**>(std::malloc(sizeof(T*)));
  *cell = static_cast<T*>(std::malloc(sizeof(T)));
  **cell = value;
  return cell;
}

// Counterpart of host_cell() for cells the test allocated itself; handles made by the library go
// back through their own drop functions instead.
template <typename T>
void free_cell(T** cell) {
  // The inner value goes first, because the cell holds the pointer to it and cannot be read once
  // freed.
  std::free(*cell);
  std::free(cell);
}

// Gives each test a fresh builder for a 100 by 80 list, with root clip, root space and default
// item properties. Tests push through the C functions, then call finish() or kinds() at most once
// to read the result; TearDown drops the fixture's handles whether or not the list was finalised.
class BuilderExportTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pipeline comes first because the builder and both root ids are made from it. Expected
    // ids in the tests are built with the same pair, PipelineId{1, 2}.
    pipeline_ = vexil_pipeline_id_new(1, 2);
    builder_ = vexil_display_list_builder_create(pipeline_, 100, 80);
    root_space_ = vexil_spatial_id_root_reference_frame(pipeline_);
    root_clip_ = vexil_clip_id_root(pipeline_);
    // The default properties cover the whole list area and name the root clip and root space, even
    // when a test pushes with them inside an open reference frame.
    props_ = props_in(root_clip_, root_space_, 0, 0, 100, 80);
  }

  void TearDown() override {
    // This also drops props_, which props_in() recorded like the others, so it must not be dropped
    // a second time by name.
    for (VexilCommonItemProperties* p : owned_props_) vexil_common_item_properties_drop(p);
    vexil_clip_id_drop(root_clip_);
    vexil_spatial_id_drop(root_space_);
    // The builder handle still belongs to the fixture after finish() has moved the builder's
    // contents out, so it is dropped here in both cases.
    vexil_display_list_builder_drop(builder_);
    vexil_pipeline_id_drop(pipeline_);
  }

  // Makes item properties with the given clip, space and clip rectangle, and records them for
  // TearDown. Callers use the returned pointer but must not drop it. The clip and space handles
  // stay with the caller, which is why the root ones can be used again and again.
  VexilCommonItemProperties* props_in(VexilClipId* clip, VexilSpatialId* space, float x, float y,
                                      float w, float h) {
    VexilCommonItemProperties* p = vexil_common_item_properties_default();
    vexil_common_item_properties_set_clip_id(p, clip);
    vexil_common_item_properties_set_spatial_id(p, space);
    vexil_common_item_properties_set_clip_rect(p, x, y, w, h);
    owned_props_.push_back(p);
    return p;
  }

  // Finalises the list (the builder handle is empty afterwards) and reads every visible item.
  std::vector<ReadItem> finish() {
    // Steps behind the C interface: the opaque handle is viewed as the engine's own box. The cast
    // is unchecked, so the box type named here must match the one the create function allocates.
    auto* cell = reinterpret_cast<hamper::ValueBox<DisplayListBuilder>*>(builder_);
    // finalize() is called on an rvalue and uses up the builder, so nothing may be pushed and no
    // second finish() may run after this point.
    DisplayListBuilder::Finalized done = std::move(*cell->value).finalize();
    std::vector<ReadItem> out;
    auto iter = done.list.iter();
    // The iterator is advanced until it returns nothing. The item and its arrays are copied out
    // while ref is current, before the next step of the loop.
    while (auto ref = iter.next()) {
      ReadItem read{ref->item(), {}, {}};
      read.stops = bytewise::AuxArrayReader<GradientStop>(ref->gradient_stops()).collect();
      // The clip regions are asked for only when the item is a Clip, whereas the gradient stops
      // above are collected for every item.
      if (std::holds_alternative<DisplayItem::Clip>(read.item.value)) {
        read.regions = bytewise::AuxArrayReader<ComplexClipRegion>(ref->complex_clip()).collect();
      }
      out.push_back(std::move(read));
    }
    return out;
  }

  // Reduces the list to item names for tests that check only order and count. It runs finish(), so
  // it finalises the list too and cannot be combined with another read.
  std::vector<std::string> kinds() {
    std::vector<std::string> names;
    for (const ReadItem& read : finish()) names.emplace_back(read.item.kind_name());
    return names;
  }

  VexilPipelineId* pipeline_ = nullptr;
  VexilDisplayListBuilder* builder_ = nullptr;
  VexilSpatialId* root_space_ = nullptr;
  VexilClipId* root_clip_ = nullptr;
  VexilCommonItemProperties* props_ = nullptr;
  // Every properties object made by props_in(), including props_; TearDown walks this list to drop
  // them.
  std::vector<VexilCommonItemProperties*> owned_props_;
};

// Returns the item's payload as kind T. If the item is of another kind, std::get throws and the
// test fails there. The reference points into read, so the vector of items must outlive it.
template <typename T>
const T& as(const ReadItem& read) {
  return std::get<T>(read.item.value);
}

// Builds one list with each kind of item, checks which handles the calls emptied, then finalises
// and compares item by item. The expected indices follow the order of pushes and clip definitions;
// creating a gradient adds no item, only pushing it does. A call inserted in the middle therefore
// shifts every later index.
TEST_F(BuilderExportTest, EveryExportedKindReadsBackWithWhatTheHostGave) {
  const float origin[2] = {10, 20};
  float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  matrix[12] = 5;  // translation x in the row-vector layout
  matrix[13] = 6;
  VexilSpatialId* frame = vexil_display_list_builder_push_reference_frame_transform_value(
      builder_, origin, root_space_, VEXIL_TRANSFORM_STYLE_PRESERVE_3D, matrix);

  VexilComplexClipRegionVector* regions = vexil_complex_clip_region_vector_empty();
  VexilBorderRadius* four = vexil_border_radius_uniform(4);
  vexil_complex_clip_region_vector_add_region(regions, 1, 2, 30, 40, four,
                                              VEXIL_CLIP_MODE_CLIP_OUT);
  // The first two numbers come back as the image key's namespace, 7, and its id, 8.
  VexilImageMask** mask = host_cell(VexilImageMask{7, 8, 0, 0, 16, 16, true});
  VexilClipId* clip =
      vexil_display_list_define_clip(builder_, root_clip_, frame, 0, 0, 50, 60, regions, mask);
  // These properties name the new clip and the new frame instead of the root ones, so the
  // rectangle pushed with them shows that both ids reach the item.
  VexilCommonItemProperties* inner = props_in(clip, frame, 5, 5, 20, 20);
  vexil_display_list_push_rect(builder_, inner, 0, 1, 0, 1);

  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  // The offsets deliberately stop short of 0 and 1 so that the normalisation checked below has
  // something to change. The radial stops further down already sit at 0 and 1, and that gradient's
  // centre and radius come back as given.
  vexil_gradient_stop_vector_add(stops, 0.25f, 1, 0, 0, 1);
  vexil_gradient_stop_vector_add(stops, 0.75f, 0, 0, 1, 1);
  const float start[2] = {0, 0}, end[2] = {100, 0}, bounds[4] = {0, 0, 100, 10};
  const float tile[2] = {100, 10}, spacing[2] = {0, 0};
  VexilLinearGradient* linear = vexil_display_list_create_linear_gradient(
      builder_, start, end, stops, VEXIL_EXTEND_MODE_REPEAT);
  vexil_display_list_push_linear_gradient(builder_, props_, bounds, linear, tile, spacing);

  VexilGradientStopVector* radial_stops = vexil_gradient_stop_vector_new();
  vexil_gradient_stop_vector_add(radial_stops, 0, 1, 1, 1, 1);
  vexil_gradient_stop_vector_add(radial_stops, 1, 0, 0, 0, 1);
  const float center[2] = {50, 5}, radius[2] = {40, 20};
  VexilRadialGradient* radial = vexil_display_list_create_radial_gradient(
      builder_, center, radius, radial_stops, VEXIL_EXTEND_MODE_CLAMP);
  vexil_display_list_push_radial_gradient(builder_, props_, bounds, radial, tile, spacing);

  VexilIdNamespace* ns = vexil_id_namespace_default();
  VexilImageKey* key = vexil_image_key_new(ns, 9);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  const float image_bounds[4] = {10, 10, 32, 16};
  vexil_display_list_push_image(builder_, props_, image_bounds, VEXIL_IMAGE_RENDERING_PIXELATED,
                                VEXIL_ALPHA_TYPE_ALPHA, key, white);
  // The same key serves both image pushes; it is copied, not consumed, and is still full when
  // checked below.
  vexil_display_list_push_repeating_image(builder_, props_, image_bounds, 8, 4, 2, 1,
                                          VEXIL_IMAGE_RENDERING_CRISP_EDGES,
                                          VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, key, 1, 0, 1, 1);

  VexilNormalBorder* border = vexil_normal_border_uniform(0, 0, 1, 1, VEXIL_BORDER_STYLE_DASHED, 3);
  const float widths[4] = {1, 2, 3, 4};
  vexil_display_list_push_normal_border(builder_, props_, image_bounds, widths, border);

  VexilLayoutVector** offset = host_cell(VexilLayoutVector{2, 3});
  vexil_display_list_push_box_shadow(builder_, props_, 10, 10, 20, 20, offset, white, 5, 1, four,
                                     VEXIL_BOX_SHADOW_CLIP_MODE_INSET);

  // The shadow opens a scope that the rectangle after it falls into and that pop_all_shadows
  // closes. The three calls read back as items 9, 10 and 11.
  VexilShadow* shadow = vexil_shadow_default();
  vexil_shadow_set_offset(shadow, 4, 4);
  vexil_shadow_set_blur_radius(shadow, 2);
  vexil_display_list_push_shadow(builder_, root_clip_, root_space_, shadow, true);
  vexil_display_list_push_rect(builder_, props_, 1, 0, 0, 1);
  vexil_display_list_pop_all_shadows(builder_);
  vexil_display_list_builder_pop_reference_frame(builder_);
  // Null regions and a null mask are valid here and give a clip without either, as item 13 shows.
  VexilClipId* second_clip = vexil_display_list_define_clip(builder_, root_clip_, root_space_, 0, 0,
                                                            1, 1, nullptr, nullptr);

  // What the host still holds: the consumed values are empty, the copied ones full.
  EXPECT_FALSE(cell_is_full(regions));
  EXPECT_FALSE(cell_is_full(stops));
  EXPECT_FALSE(cell_is_full(linear));
  EXPECT_FALSE(cell_is_full(radial));
  EXPECT_TRUE(cell_is_full(key));
  EXPECT_TRUE(cell_is_full(border));
  // Spatial indices and clip ids are counted separately: this first pushed frame has index 2,
  // while the two clips defined in this test get ids 1 and 2.
  EXPECT_EQ(vexil_spatial_id_get_spatial_node_index(frame), 2u);

  const std::vector<ReadItem> items = finish();
  // An assertion rather than an expectation, because the checks below index up to items[13] and
  // must not run on a shorter list.
  ASSERT_EQ(items.size(), 14u);
  const PipelineId pipe{1, 2};

  const auto& rf = as<DisplayItem::PushReferenceFrame>(items[0]);
  EXPECT_EQ(rf.id, SpatialId::new_(2, pipe));
  EXPECT_EQ(rf.origin, (vexil::api::LayoutPoint{10, 20}));
  EXPECT_EQ(rf.transform_style, vexil::api::TransformStyle::Preserve3D);
  EXPECT_FALSE(rf.transform.is_binding());
  // Elements 12 and 13 of the flat array are the first two of the fourth row, hence m41 and m42.
  EXPECT_EQ(rf.transform.value.m41, 5);
  EXPECT_EQ(rf.transform.value.m42, 6);
  // The kind is compared by its position in the variant, so reordering the alternatives there
  // would break this line.
  EXPECT_EQ(rf.kind.value.index(), 0u);

  const auto& c = as<DisplayItem::Clip>(items[1]);
  EXPECT_EQ(c.id, ClipId::clip(1, pipe));
  EXPECT_EQ(c.parent_space_and_clip.spatial_id, SpatialId::new_(2, pipe));
  EXPECT_EQ(c.clip_rect, (vexil::api::LayoutRect{{0, 0}, {50, 60}}));
  ASSERT_TRUE(c.image_mask.has_value());
  EXPECT_EQ(c.image_mask->image.id, 8u);
  EXPECT_EQ(c.image_mask->image.namespace_.value, 7u);
  EXPECT_TRUE(c.image_mask->repeat);
  ASSERT_EQ(items[1].regions.size(), 1u);
  EXPECT_EQ(items[1].regions[0].mode, vexil::api::ClipMode::ClipOut);
  EXPECT_EQ(items[1].regions[0].radii, vexil::api::BorderRadius::uniform(4));

  const auto& rect = as<DisplayItem::Rectangle>(items[2]);
  EXPECT_EQ(rect.common.clip_id, ClipId::clip(1, pipe));
  EXPECT_EQ(rect.common.spatial_id, SpatialId::new_(2, pipe));
  EXPECT_EQ(rect.color, (ColorF{0, 1, 0, 1}));

  // The stops are normalised onto 0 and 1 and the line moved to cover the same colours.
  const auto& lg = as<DisplayItem::Gradient>(items[3]);
  // The line ran from x = 0 to x = 100, so the stop at 0.25 lies at 25 and the one at 0.75 at 75.
  // Those become the new end points, and the stops move to 0 and 1.
  EXPECT_EQ(lg.gradient.start_point, (vexil::api::LayoutPoint{25, 0}));
  EXPECT_EQ(lg.gradient.end_point, (vexil::api::LayoutPoint{75, 0}));
  EXPECT_EQ(lg.gradient.extend_mode, vexil::api::ExtendMode::Repeat);
  ASSERT_EQ(items[3].stops.size(), 2u);
  EXPECT_EQ(items[3].stops[0].offset, 0.0f);
  EXPECT_EQ(items[3].stops[1].offset, 1.0f);
  EXPECT_EQ(items[3].stops[1].color, (ColorF{0, 0, 1, 1}));

  const auto& rg = as<DisplayItem::RadialGradient>(items[4]);
  EXPECT_EQ(rg.gradient.center, (vexil::api::LayoutPoint{50, 5}));
  EXPECT_EQ(rg.gradient.radius, (vexil::api::LayoutSize{40, 20}));
  EXPECT_EQ(items[4].stops.size(), 2u);

  const auto& image = as<DisplayItem::Image>(items[5]);
  EXPECT_EQ(image.bounds, (vexil::api::LayoutRect{{10, 10}, {32, 16}}));
  EXPECT_EQ(image.image_rendering, vexil::api::ImageRendering::Pixelated);
  EXPECT_EQ(image.alpha_type, vexil::api::AlphaType::Alpha);
  EXPECT_EQ(image.image_key.id, 9u);

  const auto& repeating = as<DisplayItem::RepeatingImage>(items[6]);
  EXPECT_EQ(repeating.stretch_size, (vexil::api::LayoutSize{8, 4}));
  EXPECT_EQ(repeating.tile_spacing, (vexil::api::LayoutSize{2, 1}));
  EXPECT_EQ(repeating.alpha_type, vexil::api::AlphaType::PremultipliedAlpha);
  EXPECT_EQ(repeating.color, (ColorF{1, 0, 1, 1}));

  const auto& b = as<DisplayItem::Border>(items[7]);
  EXPECT_EQ(b.widths, (vexil::api::LayoutSideOffsets{1, 2, 3, 4}));
  const auto& normal = std::get<vexil::api::NormalBorder>(b.details);
  EXPECT_EQ(normal.top.style, vexil::api::BorderStyle::Dashed);
  EXPECT_EQ(normal.radius, vexil::api::BorderRadius::uniform(3));
  EXPECT_TRUE(normal.do_aa);

  const auto& bs = as<DisplayItem::BoxShadow>(items[8]);
  EXPECT_EQ(bs.box_bounds, (vexil::api::LayoutRect{{10, 10}, {20, 20}}));
  EXPECT_EQ(bs.offset, (vexil::api::LayoutVector{2, 3}));
  EXPECT_EQ(bs.blur_radius, 5);
  EXPECT_EQ(bs.spread_radius, 1);
  EXPECT_EQ(bs.clip_mode, vexil::api::BoxShadowClipMode::Inset);

  const auto& ps = as<DisplayItem::PushShadow>(items[9]);
  EXPECT_EQ(ps.shadow.offset, (vexil::api::LayoutVector{4, 4}));
  EXPECT_EQ(ps.shadow.blur_radius, 2);
  EXPECT_TRUE(ps.inflate_picture);
  EXPECT_TRUE(std::holds_alternative<DisplayItem::Rectangle>(items[10].item.value));
  EXPECT_TRUE(std::holds_alternative<DisplayItem::PopAllShadows>(items[11].item.value));
  EXPECT_TRUE(std::holds_alternative<DisplayItem::PopReferenceFrame>(items[12].item.value));
  EXPECT_EQ(as<DisplayItem::Clip>(items[13]).id, ClipId::clip(2, pipe));
  EXPECT_TRUE(items[13].regions.empty());
  EXPECT_FALSE(as<DisplayItem::Clip>(items[13]).image_mask.has_value());

  // Consuming a value empties its cell but leaves the cell with the host, so regions, stops,
  // linear and radial are dropped here like the handles that are still full. The two cells from
  // host_cell() go through free_cell() instead.
  vexil_clip_id_drop(second_clip);
  vexil_shadow_drop(shadow);
  free_cell(offset);
  vexil_normal_border_drop(border);
  vexil_color_drop(white);
  vexil_image_key_drop(key);
  vexil_id_namespace_drop(ns);
  vexil_radial_gradient_drop(radial);
  vexil_gradient_stop_vector_drop(radial_stops);
  vexil_linear_gradient_drop(linear);
  vexil_gradient_stop_vector_drop(stops);
  vexil_clip_id_drop(clip);
  free_cell(mask);
  vexil_border_radius_drop(four);
  vexil_complex_clip_region_vector_drop(regions);
  vexil_spatial_id_drop(frame);
}

// Pushes whose common properties are null add nothing and read none of their other handles, so
// null keys, colours and borders there are not misuses.
TEST_F(BuilderExportTest, NullCommonPropertiesPushNothingAndReadNothingElse) {
  const float r4[4] = {0, 0, 10, 10}, s2[2] = {10, 10};
  VexilLinearGradient* gradient = nullptr;
  // The empty capture is the point of the test: the properties must be checked before any other
  // handle is read, or the null keys, colours and border would each be reported.
  testing::internal::CaptureStderr();
  vexil_display_list_push_rect(builder_, nullptr, 1, 1, 1, 1);
  vexil_display_list_push_image(builder_, nullptr, r4, 0, 0, nullptr, nullptr);
  vexil_display_list_push_repeating_image(builder_, nullptr, r4, 1, 1, 0, 0, 0, 0, nullptr, 1, 1, 1,
                                          1);
  vexil_display_list_push_normal_border(builder_, nullptr, r4, r4, nullptr);
  vexil_display_list_push_box_shadow(builder_, nullptr, 0, 0, 1, 1, nullptr, nullptr, 0, 0, nullptr,
                                     0);
  vexil_display_list_push_linear_gradient(builder_, nullptr, r4, gradient, s2, s2);
  vexil_display_list_push_radial_gradient(builder_, nullptr, r4, nullptr, s2, s2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(finish().empty());
}

// A null builder does nothing, returns null, and leaves the host's stops where they were.
TEST_F(BuilderExportTest, NullBuilderReturnsNullAndTakesNothing) {
  const float p2[2] = {0, 0};
  const float m16[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  VexilComplexClipRegionVector* regions = vexil_complex_clip_region_vector_empty();
  testing::internal::CaptureStderr();
  // The builder has to be checked before the stops are taken. The same vector is offered to both
  // create calls and must still be full at the end.
  EXPECT_EQ(vexil_display_list_create_linear_gradient(nullptr, p2, p2, stops, 0), nullptr);
  EXPECT_EQ(vexil_display_list_create_radial_gradient(nullptr, p2, p2, stops, 0), nullptr);
  EXPECT_EQ(vexil_display_list_define_clip(nullptr, root_clip_, root_space_, 0, 0, 1, 1, regions,
                                           nullptr),
            nullptr);
  EXPECT_EQ(vexil_display_list_builder_push_reference_frame_transform_value(nullptr, p2,
                                                                            root_space_, 0, m16),
            nullptr);
  vexil_display_list_push_rect(nullptr, props_, 1, 1, 1, 1);
  vexil_display_list_pop_all_shadows(nullptr);
  vexil_display_list_builder_pop_reference_frame(nullptr);
  vexil_display_list_get_content_size(nullptr, nullptr);
  vexil_display_list_builder_drop(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(cell_is_full(stops));
  EXPECT_TRUE(cell_is_full(regions));
  vexil_complex_clip_region_vector_drop(regions);
  vexil_gradient_stop_vector_drop(stops);
}

TEST_F(BuilderExportTest, ContentSizeIsWrittenIntoTheHostsCell) {
  // The cell starts at 0 by 0, so the 100 by 80 read afterwards can only have been written by the
  // call. Those are the dimensions SetUp gave the builder.
  VexilLayoutSize** size = host_cell(VexilLayoutSize{0, 0});
  vexil_display_list_get_content_size(builder_, size);
  EXPECT_EQ((*size)->width, 100);
  EXPECT_EQ((*size)->height, 80);
  // A null cell with a valid builder is accepted and must not crash.
  vexil_display_list_get_content_size(builder_, nullptr);
  free_cell(size);
}

// Each push with one enumeration byte outside its table is refused with one line, and the items
// around it are pushed as usual. Values are checked before narrowing where they arrive wider.
TEST_F(BuilderExportTest, EnumerationBytesOutsideTheirTablesAreRefused) {
  const float r4[4] = {0, 0, 10, 10}, p2[2] = {0, 0}, s2[2] = {10, 10};
  const float m16[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  VexilIdNamespace* ns = vexil_id_namespace_default();
  VexilImageKey* key = vexil_image_key_new(ns, 1);
  VexilColor* color = vexil_color_new(1, 0, 0, 1);
  VexilBorderRadius* radius = vexil_border_radius_default();
  VexilLayoutVector** offset = host_cell(VexilLayoutVector{1, 1});
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();

  // One refused call and the exact stderr text it must produce. The lambdas capture the handles by
  // reference, so they have to run before the drops at the end of the test.
  struct Case {
    std::function<void()> push;
    std::string line;
  };
  // Every other argument in a case is valid, so the line can only be about the one bad value: the
  // second case, for example, passes rendering 0 and is refused for its alpha type alone.
  const Case cases[] = {
      {[&] { vexil_display_list_push_image(builder_, props_, r4, 3, 0, key, color); },
       "vexil_display_list_push_image: 3 is not an image rendering\n"},
      {[&] { vexil_display_list_push_image(builder_, props_, r4, 0, 2, key, color); },
       "vexil_display_list_push_image: 2 is not an alpha type\n"},
      {[&] {
         vexil_display_list_push_repeating_image(builder_, props_, r4, 1, 1, 0, 0, 255, 0, key, 1,
                                                 1, 1, 1);
       },
       "vexil_display_list_push_repeating_image: 255 is not an image rendering\n"},
      {[&] {
         vexil_display_list_push_box_shadow(builder_, props_, 0, 0, 1, 1, offset, color, 0, 0,
                                            radius, 2);
       },
       "vexil_display_list_push_box_shadow: 2 is not a box-shadow clip mode\n"},
      {[&] {
         EXPECT_EQ(vexil_display_list_create_linear_gradient(builder_, p2, s2, stops, 2), nullptr);
       },
       "vexil_display_list_create_linear_gradient: 2 is not an extend mode\n"},
      {[&] {
         EXPECT_EQ(vexil_display_list_create_radial_gradient(builder_, p2, s2, stops, 9), nullptr);
       },
       "vexil_display_list_create_radial_gradient: 9 is not an extend mode\n"},
      {[&] {
         EXPECT_EQ(vexil_display_list_builder_push_reference_frame_transform_value(
                       builder_, p2, root_space_, 2, m16),
                   nullptr);
         // The refused frame still opened a scope, so it needs its pop. Neither call leaves an
         // item behind, which keeps the expected list to rectangles.
         vexil_display_list_builder_pop_reference_frame(builder_);
       },
       "vexil_display_list_builder_push_reference_frame_transform_value: 2 is not a transform "
       "style\n"},
  };
  for (const Case& c : cases) {
    vexil_display_list_push_rect(builder_, props_, 0, 0, 1, 1);
    // The capture starts after the rectangle push and ends right after the refused call, so each
    // case is compared with its own output only.
    testing::internal::CaptureStderr();
    c.push();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  vexil_display_list_push_rect(builder_, props_, 0, 0, 1, 1);
  // A refused create leaves the stops with the host.
  EXPECT_TRUE(cell_is_full(stops));

  // One rectangle goes before each case and one after the last: seven cases give eight. The
  // parentheses matter, as they select the constructor taking a count and a value.
  const std::vector<std::string> expected(std::size(cases) + 1, "Rectangle");
  EXPECT_EQ(kinds(), expected);

  vexil_gradient_stop_vector_drop(stops);
  free_cell(offset);
  vexil_border_radius_drop(radius);
  vexil_color_drop(color);
  vexil_image_key_drop(key);
  vexil_id_namespace_drop(ns);
}

// A frame or shadow refused for a misused handle still opens its scope: the host's pop closes
// that scope, not the frame around it, and no pop is written for it.
TEST_F(BuilderExportTest, RefusedFramesAndShadowsKeepThePopsBalanced) {
  const float origin[2] = {0, 0};
  const float m16[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // A handle emptied by hand: a cell of one pointer that holds null, the same state a consumed
  // handle is left in.
  VexilSpatialId* empty_space = static_cast<VexilSpatialId*>(std::malloc(sizeof(void*)));
  *reinterpret_cast<void**>(empty_space) = nullptr;
  VexilSpatialId* outer = vexil_display_list_builder_push_reference_frame_transform_value(
      builder_, origin, root_space_, VEXIL_TRANSFORM_STYLE_FLAT, m16);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vexil_display_list_builder_push_reference_frame_transform_value(
                builder_, origin, empty_space, VEXIL_TRANSFORM_STYLE_FLAT, m16),
            nullptr);
  EXPECT_EQ(vexil_display_list_builder_push_reference_frame_transform_value(
                builder_, nullptr, root_space_, VEXIL_TRANSFORM_STYLE_FLAT, m16),
            nullptr);
  vexil_display_list_push_shadow(builder_, root_clip_, root_space_, nullptr, false);
  // Three calls are refused but only two lines appear: one for the empty space handle, and one for
  // the two calls given a null pointer together. The order of the lines follows the order of the
  // calls.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kEmptyLine) + kNullLine);
  vexil_display_list_push_rect(builder_, props_, 0, 0, 1, 1);
  // Closes the scope of the refused shadow, so no PopAllShadows item is written.
  vexil_display_list_pop_all_shadows(builder_);
  // These two pops match the two refused frames and write nothing. The rectangle that follows is
  // therefore still inside the outer frame, and only the third pop, after it, appears as
  // PopReferenceFrame.
  vexil_display_list_builder_pop_reference_frame(builder_);
  vexil_display_list_builder_pop_reference_frame(builder_);
  vexil_display_list_push_rect(builder_, props_, 0, 0, 1, 1);
  vexil_display_list_builder_pop_reference_frame(builder_);

  EXPECT_EQ(kinds(), (std::vector<std::string>{"PushReferenceFrame", "Rectangle", "Rectangle",
                                               "PopReferenceFrame"}));
  vexil_spatial_id_drop(outer);
  vexil_spatial_id_drop(empty_space);
}

// Gradient records and region vectors are consumed: a second use is a misuse that pushes
// nothing, and an already-taken region vector means a clip without regions.
TEST_F(BuilderExportTest, ConsumedValuesCannotBeUsedTwice) {
  const float r4[4] = {0, 0, 10, 10}, p2[2] = {0, 0}, s2[2] = {10, 10};
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  vexil_gradient_stop_vector_add(stops, 0, 1, 0, 0, 1);
  vexil_gradient_stop_vector_add(stops, 1, 0, 1, 0, 1);
  VexilLinearGradient* gradient =
      vexil_display_list_create_linear_gradient(builder_, p2, s2, stops, VEXIL_EXTEND_MODE_CLAMP);
  // The first use of the stops, the gradient and, below, the regions all succeed; they supply
  // items 0 and 1 and leave the three cells empty for the second round.
  vexil_display_list_push_linear_gradient(builder_, props_, r4, gradient, s2, s2);
  VexilComplexClipRegionVector* regions = vexil_complex_clip_region_vector_empty();
  VexilBorderRadius* radius = vexil_border_radius_default();
  vexil_complex_clip_region_vector_add_region(regions, 0, 0, 5, 5, radius, 0);
  VexilClipId* first = vexil_display_list_define_clip(builder_, root_clip_, root_space_, 0, 0, 9, 9,
                                                      regions, nullptr);

  testing::internal::CaptureStderr();
  // The second round gives two lines for three calls. Creating from taken stops and pushing a
  // taken gradient are each reported, while the clip with taken regions is defined silently.
  EXPECT_EQ(vexil_display_list_create_linear_gradient(builder_, p2, s2, stops, 0), nullptr);
  vexil_display_list_push_linear_gradient(builder_, props_, r4, gradient, s2, s2);
  VexilClipId* second = vexil_display_list_define_clip(builder_, root_clip_, root_space_, 0, 0, 9,
                                                       9, regions, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kEmptyLine) + kEmptyLine);

  const std::vector<ReadItem> items = finish();
  // The first gradient, the clip with its region, and the second clip without any. The repeated
  // gradient push added nothing.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].stops.size(), 2u);
  EXPECT_EQ(items[1].regions.size(), 1u);
  EXPECT_TRUE(items[2].regions.empty());
  EXPECT_NE(second, nullptr);

  // The emptied cells are still owned by the test, so they are dropped along with the full ones.
  vexil_clip_id_drop(second);
  vexil_clip_id_drop(first);
  vexil_border_radius_drop(radius);
  vexil_complex_clip_region_vector_drop(regions);
  vexil_linear_gradient_drop(gradient);
  vexil_gradient_stop_vector_drop(stops);
}

}  // namespace
