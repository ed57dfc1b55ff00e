/*
 * Checks three things: how a scene keeps its pipelines and their epochs, what an empty built scene
 * contains, and how animated property values become visible. The property tests follow one path:
 * values enter a pending set through add_properties or replace_pending, flush_pending_updates
 * makes that set current and reports whether anything differed, and the resolve calls read the
 * current set alone. The pending set outlives a flush, so a later flush compares the same values
 * again. Each test builds its own objects, and no state passes from one test to the next.
 */
#include "vexil/src/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vexil {
namespace {

using api::DynamicProperties;
using api::LayoutTransform;
using api::PropertyBinding;
using api::PropertyBindingId;
using api::PropertyValue;

// The two pipeline ids share their first number and differ in the second, so an entry stored under
// one must not be found under the other.
constexpr api::PipelineId kRoot{1, 0};
constexpr api::PipelineId kChild{1, 1};

// The namespace is fixed, so the uid alone tells two ids apart, and calling id(1) twice names the
// same property.
PropertyBindingId id(uint32_t uid) { return {api::IdNamespace{1}, uid}; }

// The first member of DynamicProperties holds the transforms and stays empty here; the second
// takes the floats.
DynamicProperties floats(std::vector<PropertyValue<float>> values) {
  return DynamicProperties{{}, std::move(values)};
}

// A display list whose bytes identify it.
api::BuiltDisplayList list_of(uint8_t marker) {
  return api::BuiltDisplayList::from_data(bytewise::Bytes{marker}, {});
}

TEST(SceneTest, SettingADisplayListAgainReplacesTheEntryAndRecordsTheNewEpoch) {
  Scene scene;
  scene.set_display_list(kRoot, api::Epoch{1}, list_of(7), std::nullopt, {100, 50}, {100, 50});
  // Every argument except the pipeline differs from the first call, so a field left over from that
  // call shows up in one of the checks below.
  scene.set_display_list(kRoot, api::Epoch{2}, list_of(9), api::ColorF::WHITE, {200, 80},
                         {300, 90});

  // A second entry, or none, ends the test here, before the reference to the entry is taken.
  ASSERT_EQ(scene.pipelines.size(), 1u);
  const ScenePipelineEntry& entry = scene.pipelines.at(kRoot);
  EXPECT_EQ(entry.display_list.data()[0], 9);
  EXPECT_EQ(entry.background, api::ColorF::WHITE);
  EXPECT_EQ(entry.viewport_size, (api::LayoutSize{200, 80}));
  EXPECT_EQ(entry.content_size, (api::LayoutSize{300, 90}));
  EXPECT_EQ(scene.pipeline_epochs.at(kRoot), api::Epoch{2});
}

TEST(SceneTest, DroppingTheRootLeavesNoRootDisplayListEvenWithOtherEntries) {
  Scene scene;
  scene.set_display_list(kRoot, api::Epoch{1}, list_of(1), std::nullopt, {}, {});
  scene.set_display_list(kChild, api::Epoch{1}, list_of(2), std::nullopt, {}, {});
  scene.set_root_pipeline(kRoot);
  EXPECT_TRUE(scene.has_root_display_list());

  // Dropping the root has to clear three records: the root id, the entry with its display list,
  // and the epoch. The child's entry must survive.
  scene.drop_pipeline(kRoot);
  EXPECT_FALSE(scene.root_pipeline.has_value());
  EXPECT_FALSE(scene.has_root_display_list());
  EXPECT_TRUE(scene.pipelines.contains(kChild));
  EXPECT_FALSE(scene.pipeline_epochs.contains(kRoot));

  // A root without an entry is not enough either.
  scene.set_root_pipeline(kRoot);
  // The drop removed the entry, and naming the root again does not bring it back. A root display
  // list needs both a root id and an entry under that id.
  EXPECT_FALSE(scene.has_root_display_list());
}

TEST(SceneTest, DroppingAPipelineWithOnlyAnEpochRemovesTheEpoch) {
  Scene scene;
  scene.set_root_pipeline(kRoot);
  // Records an epoch without creating an entry, so the drop cannot depend on finding an entry
  // before it erases the epoch.
  scene.set_pipeline_epoch(kChild, api::Epoch{4});
  scene.drop_pipeline(kChild);
  EXPECT_TRUE(scene.pipeline_epochs.empty());
  // Dropping a pipeline other than the root leaves the root id as it was, even though the root has
  // no entry here.
  EXPECT_EQ(scene.root_pipeline, kRoot);
}

TEST(BuiltSceneTest, TheEmptySceneHoldsNothingAndTheDefaultConfiguration) {
  const BuiltScene scene = BuiltScene::empty();
  EXPECT_TRUE(scene.pipeline_epochs.empty());
  EXPECT_EQ(scene.root_pic, PictureIndex{0});
  EXPECT_TRUE(scene.clip_scroll_tree.empty());
  // Even an empty scene carries a hit-testing scene object; the pointer is not left null.
  ASSERT_NE(scene.hit_testing_scene, nullptr);
  EXPECT_EQ(scene.picture_cache_slice_count, 0u);
  EXPECT_TRUE(scene.picture_cache_spatial_nodes.empty());
  EXPECT_TRUE(scene.tile_cache_pictures.empty());
  EXPECT_EQ(scene.output_rect, geom::DeviceIntRect{});
  EXPECT_FALSE(scene.background_color.has_value());
  EXPECT_FALSE(scene.has_root_pipeline);

  const FrameBuilderConfig& c = scene.config;
  EXPECT_EQ(c.chase_primitive, ChasePrimitive{});
  EXPECT_EQ(c.batch_lookback_count, 0u);
  EXPECT_EQ(c.compositor_kind, CompositorKind::draw(0));
  EXPECT_FALSE(c.background_color.has_value());
  EXPECT_FALSE(c.tile_size_override.has_value());
  EXPECT_EQ(static_cast<int>(c.default_font_render_mode), 0);
  EXPECT_FALSE(c.dual_source_blending_is_supported);
  // The one flag among those checked here that starts out true. Support starts out false, so the
  // default pair reads "enabled but not supported".
  EXPECT_TRUE(c.dual_source_blending_is_enabled);
  EXPECT_FALSE(c.global_enable_picture_caching);
  EXPECT_FALSE(c.testing);
  EXPECT_FALSE(c.gpu_supports_fast_clears);
  EXPECT_FALSE(c.gpu_supports_advanced_blend);
  EXPECT_FALSE(c.advanced_blend_is_coherent);
}

TEST(ScenePropertiesTest, AFlushWithoutNewValuesAfterAChangingFlushReturnsFalse) {
  SceneProperties props;
  EXPECT_FALSE(props.flush_pending_updates());  // nothing pending yet

  props.add_properties(floats({{id(1), 0.5f}}));
  EXPECT_TRUE(props.flush_pending_updates());
  // The pending values are still there after the first flush, but they now equal the current ones,
  // so the comparison finds no difference.
  EXPECT_FALSE(props.flush_pending_updates());

  // The same values again do not count as a change either.
  props.replace_pending(floats({{id(1), 0.5f}}));
  EXPECT_FALSE(props.flush_pending_updates());
}

// NaN compares unequal to itself. The pending set stays in place after a flush, so each flush
// compares NaN with NaN, sees a difference and returns true.
TEST(ScenePropertiesTest, ANaNValueMakesEveryFlushRebuild) {
  SceneProperties props;
  props.add_properties(floats({{id(1), std::numeric_limits<float>::quiet_NaN()}}));
  // The first flush would return true for any new value; the second and third are the ones that
  // show the effect of NaN.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(props.flush_pending_updates()) << i;
  EXPECT_TRUE(std::isnan(props.float_properties.at(id(1))));

  SceneProperties transforms;
  LayoutTransform nan_matrix;
  // One NaN element is enough to make the whole matrix unequal to its own copy.
  nan_matrix.m41 = std::numeric_limits<float>::quiet_NaN();
  transforms.add_properties(DynamicProperties{{{id(2), nan_matrix}}, {}});
  EXPECT_TRUE(transforms.flush_pending_updates());
  EXPECT_TRUE(transforms.flush_pending_updates());
}

TEST(ScenePropertiesTest, ResolvesPlainValuesBindingsAndDefaults) {
  SceneProperties props;
  // The second argument is the value to use while the current set has nothing for the id, so 0.25
  // comes back until a flush supplies 0.5.
  const auto opacity = PropertyBinding<float>::binding(id(1), 0.25f);
  EXPECT_EQ(props.resolve_float(opacity), 0.25f);
  EXPECT_EQ(props.resolve_float(PropertyBinding<float>::plain(0.75f)), 0.75f);

  const LayoutTransform moved = LayoutTransform::translation(10, 20, 0);
  const auto transform = PropertyBinding<LayoutTransform>::binding(id(2), LayoutTransform{});
  EXPECT_EQ(props.resolve_layout_transform(transform), LayoutTransform{});

  props.add_properties(DynamicProperties{{{id(2), moved}}, {{id(1), 0.5f}}});
  // Nothing resolves to the pending values before the flush.
  EXPECT_EQ(props.resolve_float(opacity), 0.25f);
  ASSERT_TRUE(props.flush_pending_updates());
  EXPECT_EQ(props.resolve_float(opacity), 0.5f);
  EXPECT_EQ(props.resolve_layout_transform(transform), moved);
  EXPECT_EQ(props.resolve_layout_transform(PropertyBinding<LayoutTransform>::plain(moved)), moved);
  // A plain value is never looked up, even when its (meaningless) id has a value.
  PropertyBinding<float> plain = PropertyBinding<float>::plain(0.75f);
  // Id 1 resolves to 0.5 by now, so a lookup made by mistake would return 0.5 instead of 0.75.
  plain.id = id(1);
  EXPECT_EQ(props.resolve_float(plain), 0.75f);
}

TEST(ScenePropertiesTest, TheLaterOfTwoValuesForOneIdWins) {
  SceneProperties props;
  props.add_properties(floats({{id(1), 0.1f}, {id(2), 0.2f}}));
  // Adding merges into the pending set by id: the value for id 1 goes from 0.1 to 0.9, while id 2,
  // absent from this call, keeps 0.2.
  props.add_properties(floats({{id(1), 0.9f}}));
  ASSERT_TRUE(props.flush_pending_updates());
  EXPECT_EQ(props.float_properties.at(id(1)), 0.9f);
  EXPECT_EQ(props.float_properties.at(id(2)), 0.2f);
}

TEST(ScenePropertiesTest, ReplacingThePendingSetDropsEveryAppendedValue) {
  SceneProperties props;
  props.add_properties(floats({{id(1), 0.1f}}));
  props.add_properties(floats({{id(2), 0.2f}}));
  ASSERT_TRUE(props.flush_pending_updates());
  props.add_properties(floats({{id(3), 0.3f}}));
  // Ids 1 and 2 are pending from before the first flush and id 3 was just appended. All three go,
  // and id 4 is the only pending value left.
  props.replace_pending(floats({{id(4), 0.4f}}));
  ASSERT_TRUE(props.flush_pending_updates());
  // Ids 1 and 2 were current after the first flush. A size of 1 shows that a flush replaces the
  // current set and does not merge into it.
  ASSERT_EQ(props.float_properties.size(), 1u);
  EXPECT_EQ(props.float_properties.at(id(4)), 0.4f);
}

TEST(ScenePropertiesTest, AppendingEveryFrameKeepsOneEntryPerIdAndResolvesTheLatest) {
  SceneProperties props;
  for (int frame = 0; frame < 100; ++frame) {
    const float value = static_cast<float>(frame) / 100.0f;
    props.add_properties(floats({{id(1), value}, {id(2), 1.0f - value}}));
    props.add_properties(DynamicProperties{
        {{id(3), LayoutTransform::translation(static_cast<float>(frame), 0, 0)}}, {}});
    // The first frame starts from the empty current set; later ones change both values.
    EXPECT_TRUE(props.flush_pending_updates()) << frame;
    // Exact float comparison works because the value is stored and read back without arithmetic;
    // the next check repeats the same subtraction that produced its input.
    EXPECT_EQ(props.float_properties.at(id(1)), value);
    EXPECT_EQ(props.float_properties.at(id(2)), 1.0f - value);
    EXPECT_EQ(props.transform_properties.at(id(3)).m41, static_cast<float>(frame));
  }
  ASSERT_TRUE(props.pending_properties.has_value());
  // The loop appended 200 floats, two in each of 100 frames, yet two entries remain. Without
  // merging by id the pending set would grow with every frame.
  ASSERT_EQ(props.pending_properties->floats.size(), 2u);
  EXPECT_EQ(props.pending_properties->floats[0].key, id(1));  // first-seen order
  EXPECT_EQ(props.pending_properties->floats[1].key, id(2));
  EXPECT_EQ(props.pending_properties->transforms.size(), 1u);
  // Nothing new since the last flush.
  EXPECT_FALSE(props.flush_pending_updates());
}

}  // namespace
}  // namespace vexil
