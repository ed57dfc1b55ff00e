/*
 * Builds small picture trees in a PrimitiveStore and checks when a picture's opacity can be moved
 * onto the one primitive beneath it. Trees are built from the bottom up, because a picture
 * primitive holds the index of a child already in the store. The tests then call
 * optimize_picture_if_possible: a collapse clears the picture's composite mode request and records
 * the value in opacity_bindings, while a refusal leaves both as they were.
 */
#include "vexil/src/prim_store/prim_store.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

PrimitiveInstance instance_of(PrimitiveKind kind) {
  return PrimitiveInstance{std::move(kind), {}, {}};
}

class OpacityCollapseTest : public ::testing::Test {
 protected:
  PrimitiveStore store;

  // All the instances go into one cluster, so a picture given two rectangles has two primitives in
  // the same cluster, not two clusters.
  PictureIndex picture_holding(std::vector<PrimitiveInstance> instances,
                               std::optional<PictureCompositeMode> mode = std::nullopt) {
    PicturePrimitive pic;
    pic.composite_mode_request = std::move(mode);
    PrimitiveCluster cluster;
    cluster.prim_instances = std::move(instances);
    pic.prim_list.clusters.push_back(std::move(cluster));
    return store.add_picture(std::move(pic));
  }
  static PictureCompositeMode opacity(float value) {
    return {PictureCompositeMode::Filter{
        Filter{Filter::Opacity{api::PropertyBinding<float>::plain(value), value}}}};
  }
  static PrimitiveInstance picture_prim(PictureIndex child) {
    return instance_of({PrimitiveKind::Picture{{}, child}});
  }
  static PrimitiveInstance rectangle() { return instance_of({PrimitiveKind::Rectangle{}}); }
  // The instance finds its data by position in store.images, so the entry is appended first and
  // its index is the new size minus one. The first image gets index 0.
  PrimitiveInstance image() {
    store.images.emplace_back();
    return instance_of({PrimitiveKind::Image{
        {}, ImageInstanceIndex{static_cast<uint32_t>(store.images.size() - 1)}}});
  }
  // Indexes without a check, so the picture must have at least one cluster with an instance in it.
  const PrimitiveInstance& only_instance(PictureIndex pic) {
    return store.picture(pic).prim_list.clusters[0].prim_instances[0];
  }
};

TEST_F(OpacityCollapseTest, TwoPicturesCollapsingIntoOneRectangleShareItsBinding) {
  const PictureIndex inner = picture_holding({rectangle()});
  const PictureIndex a = picture_holding({picture_prim(inner)}, opacity(0.5f));
  store.optimize_picture_if_possible(a);
  EXPECT_FALSE(store.picture(a).composite_mode_request);
  const OpacityBindingIndex index =
      only_instance(inner).kind.get<PrimitiveKind::Rectangle>()->opacity_binding_index;
  ASSERT_EQ(index.value, 0u);

  // The same rectangle reached again (through a second opacity picture over the first).
  store.picture(inner).composite_mode_request = opacity(0.25f);
  store.optimize_picture_if_possible(inner);
  EXPECT_FALSE(store.picture(inner).composite_mode_request);
  // The rectangle already has binding list 0, so the second collapse appends to that list instead
  // of making another: 0.5 and then 0.25, in the order of the calls.
  ASSERT_EQ(store.opacity_bindings.size(), 1u);
  ASSERT_EQ(store.opacity_bindings[0].bindings.size(), 2u);
  EXPECT_EQ(store.opacity_bindings[0].bindings[0].value, 0.5f);
  EXPECT_EQ(store.opacity_bindings[0].bindings[1].value, 0.25f);
}

TEST_F(OpacityCollapseTest, AnImageUnderAPassThroughPictureCarriesTheOpacity) {
  const PictureIndex leaf = picture_holding({image()});
  const PictureIndex mid = picture_holding({picture_prim(leaf)});
  const PictureIndex top = picture_holding({picture_prim(mid)}, opacity(0.5f));
  // The search passes through mid, which has no composite mode, and answers with the picture that
  // holds the image, not with the image itself.
  EXPECT_EQ(store.get_opacity_collapse_prim(top), leaf);
  store.optimize_picture_if_possible(top);
  EXPECT_FALSE(store.picture(top).composite_mode_request);
  EXPECT_EQ(store.images[0].opacity_binding_index.value, 0u);
  EXPECT_EQ(store.opacity_bindings[0].bindings.size(), 1u);
}

TEST_F(OpacityCollapseTest, PicturesThatCannotCollapseAreLeftAlone) {
  const PictureIndex blurred = picture_holding(
      {rectangle()}, PictureCompositeMode{PictureCompositeMode::Filter{Filter{Filter::Blur{2}}}});
  const std::vector<PictureIndex> candidates = {
      picture_holding({rectangle(), rectangle()}, opacity(0.5f)),
      picture_holding({instance_of({PrimitiveKind::TextRun{}})}, opacity(0.5f)),
      picture_holding({picture_prim(blurred)}, opacity(0.5f)),
      blurred,  // not an opacity filter
  };
  for (PictureIndex pic : candidates) {
    // A copy, not a reference, because the call below may clear the request in place.
    const auto before = store.picture(pic).composite_mode_request;
    store.optimize_picture_if_possible(pic);
    EXPECT_EQ(store.picture(pic).composite_mode_request, before) << pic.value;
  }
  // A refused picture must not leave a binding list behind, which comparing the requests alone
  // would not show.
  EXPECT_TRUE(store.opacity_bindings.empty());
}

}  // namespace
}  // namespace vexil
