/*
 * Builds small display lists through a SceneBuilder and checks the tree of pictures that results:
 * picture-cache slices, the pictures wrapped around filtered stacking contexts, and the filtered
 * copies made for backdrop filters. Typically a test fills a DisplayListWriter, hands it to
 * build(), which makes a builder if there is none, and then reads the builder's own state. Slice
 * tests pop the root stacking context first, because that step cuts its list into slices; filter
 * and backdrop tests read the root's list while it is still open. Table-driven tests drop the
 * builder and put back a known spatial tree for each case, so that one case cannot affect the
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/scene_builder/scene_builder_fixture.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/scene_building.h"

namespace vexil {
namespace {

using api::DisplayItem;
using geom::LayoutRect;
using Mode = PictureCompositeMode;
using Tag = PrimitiveKind::Tag;

// Log target that the captured warning must carry in the filter graph test.
constexpr const char* kTarget = "vexil::scene_building";
using vx_test::kPipe;
// Default rectangle of the items: origin, then size. The backdrop test that checks positions
// replaces it, because an origin of zero could not show a lost offset.
const LayoutRect kRect{{0, 0}, {10, 10}};

api::SpatialId space(SpatialNodeIndex node) { return api::SpatialId::new_(node.value, kPipe); }

api::CommonItemProperties props(SpatialNodeIndex node = kRootScrollNodeIndex,
                                std::optional<api::ClipId> clip = std::nullopt) {
  // Without a `clip` argument the clip id stays as common_props() set it; only the spatial node is
  // replaced in every case.
  api::CommonItemProperties c = test::common_props(kRect, kPipe);
  c.spatial_id = space(node);
  if (clip) c.clip_id = *clip;
  return c;
}

DisplayItem rect_item(const api::CommonItemProperties& common) {
  return {DisplayItem::Rectangle{common, api::ColorF{1, 0, 0, 1}}};
}

DisplayItem::PushStackingContext sc_item() {
  // No clip is set here. A test that needs the context clipped fills in clip_id itself before
  // pushing it.
  DisplayItem::PushStackingContext sc;
  sc.spatial_id = api::SpatialId::root_scroll_node(kPipe);
  sc.raster_space = api::RasterSpace::screen();
  return sc;
}

std::vector<PrimitiveInstance> instances(const PrimitiveList& list) {
  return vx_test::list_instances(list);
}

std::vector<Tag> tags(const PrimitiveList& list) {
  std::vector<Tag> out;
  // Keeps list order, so a comparison with an expected vector checks both the kinds and their
  // sequence.
  for (const PrimitiveInstance& i : instances(list)) out.push_back(i.kind.tag());
  return out;
}

PictureIndex pic_of(const PrimitiveInstance& instance) {
  const auto* pic = instance.kind.get<PrimitiveKind::Picture>();
  // The function returns a value, so gtest's ASSERT macros cannot be used here. The check records
  // the failure and carries on, and the sentinel index is returned in place of a null dereference.
  EXPECT_TRUE(pic) << "not a picture";
  return pic ? pic->pic_index : PictureIndex{UINT32_MAX};
}

Mode filter_mode(Filter::Value filter) { return Mode{Mode::Filter{Filter{std::move(filter)}}}; }

// Picture caching on, with a background colour; the quality flag set unless a test clears it.
class ScenePicturesTest : public vx_test::SceneBuilderTest {
 protected:
  ScenePicturesTest() {
    // Set in the constructor so that the configuration is complete before make() creates the
    // builder.
    config.global_enable_picture_caching = true;
    config.background_color = api::ColorF{0, 0, 1, 1};
  }

  // Call after adding nodes to `tree`.
  SceneBuilder& make(bool quality = true) {
    make_builder();
    // The flag lives on the builder, so it has to be set after make_builder() and before a display
    // list is built.
    builder->quality_force_subpixel_aa = quality;
    return *builder;
  }

  // Finishing moves out of `w`, so a writer serves for one build. The builder is kept between
  // calls: a second build() adds to whatever stacking context is open, which the nested backdrop
  // test relies on. To start afresh, reset `builder` first.
  void build(test::DisplayListWriter& w, bool apply_pipeline_clip = true) {
    if (!builder) make();
    SceneBuilderTest::build(std::move(w).finish(), apply_pipeline_clip);
  }

  const PicturePrimitive& picture(PictureIndex index) const {
    return builder->prim_store.picture(index);
  }
  // The root context is the bottom of the stack, so this works only until the root is popped;
  // after that its content is reached through root_pic_index.
  const PrimitiveList& root_list() const {
    return builder->stacking_context_stack.front().prim_list;
  }

  // Pops the root stacking context; the tile-cache pictures that its list then holds.
  std::vector<const PicturePrimitive*> pop_root_into_slices() {
    builder->pop_stacking_context();
    // The pointers refer into the builder's primitive store, so use them before the builder is
    // reset for the next case.
    std::vector<const PicturePrimitive*> out;
    for (const PrimitiveInstance& i : instances(picture(builder->root_pic_index).prim_list)) {
      const PicturePrimitive& pic = picture(pic_of(i));
      EXPECT_EQ(pic.composite_mode_request, Mode{Mode::TileCache{}});
      EXPECT_TRUE(pic.tile_cache);
      // A picture without a tile cache is left out, since callers dereference tile_cache
      // unchecked. The shorter result then fails their size checks too.
      if (pic.tile_cache) out.push_back(&pic);
    }
    EXPECT_EQ(out.size(), builder->tile_cache_pictures.size());
    return out;
  }

  // A clip of `node`'s space: a rectangle and, optionally, one rounded region.
  api::ClipId define_clip(test::DisplayListWriter& w, SpatialNodeIndex node, float size,
                          bool rounded = false) {
    // The id is reserved first because the clip definition itself contains it. The clip's parent
    // is the pipeline's root clip, so no other test clip ends up in its chain.
    const api::ClipId id = w.next_clip_id();
    std::vector<api::ComplexClipRegion> regions;
    // The rounded region covers the same square as the rectangle, so the clip contributes a plain
    // rectangle and a rounded one, which the shared-clip test tells apart.
    if (rounded)
      regions.push_back(
          {{{0, 0}, {size, size}}, api::BorderRadius::uniform(5), api::ClipMode::Clip});
    w.push_clip({id, {space(node), api::ClipId::root(kPipe)}, {{0, 0}, {size, size}}, std::nullopt},
                regions);
    return id;
  }

  // The pictures from `outer` inwards, while a picture holds a single picture instance; every
  // inner instance must be unclipped.
  std::vector<PictureIndex> picture_chain(const PrimitiveInstance& outer) const {
    // The last entry is the first picture whose list is not exactly one picture. For a blur around
    // a rectangle the result is the blur picture and then the content picture, which holds the
    // rectangle and ends the walk.
    std::vector<PictureIndex> chain{pic_of(outer)};
    for (;;) {
      const std::vector<PrimitiveInstance> inner = instances(picture(chain.back()).prim_list);
      if (inner.size() != 1 || inner[0].kind.tag() != Tag::Picture) return chain;
      // This looks at inner instances only; the clip of `outer` is left to the caller. Chains that
      // carry clips inside need their own walk, as in the nested backdrop test.
      EXPECT_EQ(inner[0].clip_chain_id, ClipChainId::NONE);
      chain.push_back(pic_of(inner[0]));
    }
  }
};

// ---- picture-cache slices ----

TEST_F(ScenePicturesTest, SlicesStartWhereTheScrollRootChanges) {
  // Nine explicit scroll frames side by side, and one nested in the first.
  std::vector<SpatialNodeIndex> frames;
  // The frames are siblings under the root scroll node, so each is a scroll root of its own. Nine
  // are needed to go one past the largest number of slices that the cases below expect to be kept
  // apart.
  for (int i = 0; i < 9; ++i)
    frames.push_back(tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 500}));
  const SpatialNodeIndex nested = tree.scroll_frame(frames[0], {{0, 0}, {50, 50}}, {50, 200});
  constexpr int kFixed = -1;      // the root scroll frame of the pipeline, which never scrolls
  constexpr int kRootFrame = -2;  // the root reference frame

  // One rectangle to draw. The defaults give unscrolled content with ordinary flags, so a case
  // spells out only what differs.
  struct Item {
    int frame = kFixed;  // index into `frames` (9: the nested one), kFixed or kRootFrame
    uint8_t prim_flags = 1;
    bool clipped_in_frame_0 = false;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool quality;
    std::vector<int> slice_roots;  // a frame index, or kFixed for the root reference frame
  };
  // These two lists differ by a single frame and bracket the limit: eight scroll roots give eight
  // slices, while nine give a single slice rooted at the root reference frame.
  std::vector<Item> eight, nine;
  for (int i = 0; i < 8; ++i) eight.push_back({i});
  for (int i = 0; i < 9; ++i) nine.push_back({i});
  const Case cases[] = {
      {"nothing scrolled", {{kFixed}, {kRootFrame}}, true, {kFixed}},
      {"unscrolled, scrolled, unscrolled", {{kFixed}, {0}, {kFixed}}, true, {kFixed, 0, kFixed}},
      {"without the quality flag fixed content joins the scrolled slice",
       {{kFixed}, {0}, {kFixed}},
       false,
       {kFixed, 0}},
      {"fixed content clipped by a scrolled clip stays in the scrolled slice",
       {{kFixed}, {0}, {kFixed, 1, true}},
       true,
       {kFixed, 0}},
      {"another scroll frame", {{0}, {1}}, true, {0, 1}},
      {"a nested scroll frame belongs to the outermost one", {{0}, {9}, {0}}, true, {0}},
      {"an own-slice cluster starts a slice; the next joins it",
       {{kFixed}, {kFixed, 3}, {kFixed}},
       true,
       {kFixed, kFixed}},
      {"eight scroll frames", eight, true, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"nine scroll frames make one slice", nine, true, {kFixed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    // The tree with its scroll frames is copied before the builder is made and put back
    // afterwards. The indices in `frames` and `nested` therefore stay valid in every case, which a
    // tree rebuilt from the roots would not allow.
    vx_test::SpatialTreeBuilder saved = tree;
    make(c.quality);
    tree = std::move(saved);

    test::DisplayListWriter w(kPipe);
    // Defined in every case but used only by items with clipped_in_frame_0. It lives in the space
    // of the first frame, so it scrolls with that frame's content.
    const api::ClipId scrolled_clip = define_clip(w, frames[0], 50);
    for (const Item& item : c.items) {
      // The special values are tested before `frames` is indexed: the negative ones and 9 lie
      // outside its range of 0 to 8.
      const SpatialNodeIndex node = item.frame == kFixed       ? kRootScrollNodeIndex
                                    : item.frame == kRootFrame ? kRootSpatialNodeIndex
                                    : item.frame == 9          ? nested
                                                               : frames[item.frame];
      api::CommonItemProperties p = props(node);
      p.flags.bits = item.prim_flags;
      // The item keeps its unscrolled spatial node and only its clip scrolls. For fixed, frame 0,
      // clipped fixed, the expected roots are the fixed one and frame 0, where without the clip a
      // third slice would follow.
      if (item.clipped_in_frame_0) p.clip_id = scrolled_clip;
      w.push(rect_item(p));
    }
    build(w);

    const std::vector<const PicturePrimitive*> slices = pop_root_into_slices();
    // The number found while marking slices and the number of pictures really cut are checked
    // separately. They agree here, but a clear makes them differ, as the next test shows.
    EXPECT_EQ(builder->picture_cache_slice_count, c.slice_roots.size());
    ASSERT_EQ(slices.size(), c.slice_roots.size());
    for (size_t i = 0; i < slices.size(); ++i) {
      SCOPED_TRACE(i);
      // Slices of unscrolled content are rooted at the root reference frame, even when their items
      // sit in the root scroll node.
      const SpatialNodeIndex root =
          c.slice_roots[i] == kFixed ? kRootSpatialNodeIndex : frames[c.slice_roots[i]];
      EXPECT_EQ(slices[i]->tile_cache->spatial_node_index, root);
      EXPECT_EQ(slices[i]->spatial_node_index, root);
      // The slice number equals the position in the root picture's list, so it follows drawing
      // order.
      EXPECT_EQ(slices[i]->tile_cache->slice, i);
      EXPECT_TRUE(builder->picture_cache_spatial_nodes.contains(root));
    }
  }
}

// Three items in one unscrolled space: a rectangle, a clear and a rectangle. The clear alone
// forces two cuts, giving three slices, and the configured background colour must reach the first
// of them only.
TEST_F(ScenePicturesTest, AClearSitsInASliceOfItsOwnAndOnlySliceZeroHasTheBackground) {
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(props())).push({DisplayItem::ClearRect{props()}}).push(rect_item(props()));
  build(w);

  const std::vector<const PicturePrimitive*> slices = pop_root_into_slices();
  // Marking sees one scroll root; cutting still isolates the clear.
  EXPECT_EQ(builder->picture_cache_slice_count, 1u);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(tags(slices[1]->prim_list), std::vector{Tag::Clear});
  EXPECT_EQ(slices[0]->tile_cache->background_color, (api::ColorF{0, 0, 1, 1}));
  EXPECT_EQ(slices[1]->tile_cache->background_color, std::nullopt);
  EXPECT_EQ(slices[2]->tile_cache->background_color, std::nullopt);
}

// The root list is push marker, fixed rectangle, scrolled rectangle, pop marker. Each slice needs
// balanced markers of its own, so a cut inside the bracket closes it in the slice that ends and
// opens it again in the one that starts. The pop marker falls after the second cut, which leaves a
// third slice with a pair of markers and no rectangle.
TEST_F(ScenePicturesTest, AClipChainBracketAcrossSliceBoundariesIsClosedAndReopenedInEachSlice) {
  const SpatialNodeIndex frame =
      tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 500});
  make();
  test::DisplayListWriter w(kPipe);
  DisplayItem::PushStackingContext sc = sc_item();
  sc.clip_id = define_clip(w, kRootScrollNodeIndex, 50);
  // A flattened stacking context: its content is bracketed by the clip's markers.
  w.push_stacking_context(sc)
      .push(rect_item(props()))
      .push(rect_item(props(frame)))
      .pop_stacking_context();
  build(w);
  // The mapping from clip id to chain exists only once the list that defines the clip has been
  // built.
  const ClipChainId clip = builder->id_to_index_mapper.get_clip_chain(*sc.clip_id)->id;

  const std::vector<const PicturePrimitive*> slices = pop_root_into_slices();
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(tags(slices[0]->prim_list),
            (std::vector{Tag::PushClipChain, Tag::Rectangle, Tag::PopClipChain}));
  EXPECT_EQ(tags(slices[1]->prim_list),
            (std::vector{Tag::PushClipChain, Tag::Rectangle, Tag::PopClipChain}));
  EXPECT_EQ(tags(slices[2]->prim_list), (std::vector{Tag::PushClipChain, Tag::PopClipChain}));
  for (const PicturePrimitive* slice : slices) {
    for (const PrimitiveInstance& i : instances(slice->prim_list)) {
      if (i.kind.tag() != Tag::Rectangle) {
        // Markers added by the cutting must name the same chain as the original ones, or a slice
        // would apply a different clip.
        EXPECT_EQ(i.clip_chain_id, clip);
      }
    }
  }
}

// Both primitives carry a rectangle clip, and only the first also has a rounded region. At 50
// against 50 the rectangles have the same uid and one clip is shared; at 50 against 60 none is.
// The rounded region is not shared in either case.
TEST_F(ScenePicturesTest, SharedClipsArePlainRectangleClipsOfEveryPrimitiveByUid) {
  struct Case {
    const char* name;
    float second_clip_size;  // the first primitive's rectangle is 50 wide, with a rounded region
    size_t shared;
  };
  const Case cases[] = {
      {"the same rectangle", 50, 1},
      {"another rectangle", 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    make();
    test::DisplayListWriter w(kPipe);
    const api::ClipId rounded = define_clip(w, kRootScrollNodeIndex, 50, true);
    const api::ClipId plain = define_clip(w, kRootScrollNodeIndex, c.second_clip_size);
    w.push(rect_item(props(kRootScrollNodeIndex, rounded)))
        .push(rect_item(props(kRootScrollNodeIndex, plain)));
    build(w);
    // Held by value and taken before the root is popped, because popping adds a new link to the
    // clip store.
    const ClipChainLink plain_link =
        builder->clip_store.get_chain_link(builder->id_to_index_mapper.get_clip_chain(plain)->id);

    const std::vector<const PicturePrimitive*> slices = pop_root_into_slices();
    ASSERT_EQ(slices.size(), 1u);
    const TileCacheInstance& cache = *slices[0]->tile_cache;
    ASSERT_EQ(cache.shared_clips.size(), c.shared);
    const PrimitiveInstance slice_instance =
        instances(picture(builder->root_pic_index).prim_list)[0];
    // The shared chain is applied once, on the instance that draws the slice. With nothing shared
    // this is NONE.
    EXPECT_EQ(slice_instance.clip_chain_id, cache.shared_clip_chain);
    if (c.shared == 0) {
      EXPECT_EQ(cache.shared_clip_chain, ClipChainId::NONE);
      continue;
    }
    EXPECT_EQ(cache.shared_clips[0].uid, plain_link.handle.uid);
    // The shared chain is a fresh link of the clip, and its space is recorded.
    const ClipChainLink& shared = builder->clip_store.get_chain_link(cache.shared_clip_chain);
    EXPECT_EQ(shared.handle, cache.shared_clips[0]);
    EXPECT_EQ(shared.parent_clip_chain_id, ClipChainId::NONE);
    EXPECT_TRUE(builder->picture_cache_spatial_nodes.contains(kRootScrollNodeIndex));
  }
}

using ScenePicturesDeathTest = ScenePicturesTest;

// gtest runs the statement of a death check in a child process, so the builder here survives the
// first check and can be used for the second. Each check breaks one thing: a missing parent on the
// way up to the scroll root, then a closing marker that nothing opened.
TEST_F(ScenePicturesDeathTest, BrokenTreesAndUnbalancedMarkersAreFatal) {
  const SpatialNodeIndex frame =
      tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 500});
  make();
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(props(frame)));
  build(w);
  FlattenedStackingContext& root = builder->stacking_context_stack.front();
  // The parent is removed after the build, so the rectangle's cluster already refers to `frame`
  // when the search for its scroll root begins.
  builder->spatial_tree.node(frame).parent = std::nullopt;
  EXPECT_DEATH(
      root.init_picture_caching(builder->spatial_tree, builder->clip_store, interners.clip, true),
      vx_test::exact("unable to find parent node"));

  root.prim_list.push({PrimitiveKind{PrimitiveKind::PopClipChain{}}, {0, 0}, kMaxLocalClipRect},
                      {0, 0}, kRootSpatialNodeIndex, api::PrimitiveFlags{});
  EXPECT_DEATH(builder->cut_root_into_picture_cache_slices(root),
               vx_test::exact("bug: a PopClipChain marker without a matching PushClipChain"));
}

// ---- filters on stacking contexts ----

TEST_F(ScenePicturesTest, EachFilterWrapsThePictureBeforeItWithRadiiCapped) {
  const api::FilterData identity{};
  api::FilterData too_few_values;  // Linear needs a slope and an intercept
  too_few_values.func_g_type = api::ComponentTransferFuncType::Linear;
  too_few_values.g_values = {0.5f};
  // NaN has to end up at the cap as well. Comparisons with NaN are false, so std::min returns its
  // first argument: with the radius first NaN would survive, with the cap first the result is 300.
  const float nan = std::nanf("");

  struct Case {
    const char* name;
    std::vector<api::FilterOp> ops;
    std::vector<api::FilterData> datas;
    std::vector<Mode> modes;  // outermost first, without the content's own picture
  };
  const Case cases[] = {
      {"blur 500", {{api::FilterOp::Blur{500}}}, {}, {filter_mode(Filter::Blur{300})}},
      {"blur NaN", {{api::FilterOp::Blur{nan}}}, {}, {filter_mode(Filter::Blur{300})}},
      {"blur 20 is kept", {{api::FilterOp::Blur{20}}}, {}, {filter_mode(Filter::Blur{20})}},
      {"blur then grayscale: the first filter is innermost",
       {{api::FilterOp::Blur{2}}, {api::FilterOp::Grayscale{0.5f}}},
       {},
       {filter_mode(Filter::Grayscale{0.5f}), filter_mode(Filter::Blur{2})}},
      {"an identity component transfer makes no picture",
       {{api::FilterOp::ComponentTransfer{}}, {api::FilterOp::Grayscale{0.5f}}},
       {identity},
       {filter_mode(Filter::Grayscale{0.5f})}},
      {"data that sanitizes to identity makes no picture",
       {{api::FilterOp::ComponentTransfer{}}},
       {too_few_values},
       {}},
      {"a component transfer without its record makes no picture",
       {{api::FilterOp::ComponentTransfer{}}, {api::FilterOp::Sepia{1}}},
       {},
       {filter_mode(Filter::Sepia{1})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    // Filter ops and filter data are written ahead of the stacking context that they belong to.
    w.push_filter_ops(c.ops);
    for (const api::FilterData& d : c.datas) w.push_filter_data(d);
    w.push_stacking_context(sc_item()).push(rect_item(props())).pop_stacking_context();
    build(w);

    const std::vector<PrimitiveInstance> top = instances(root_list());
    ASSERT_EQ(top.size(), 1u);
    // The stacking context has no clip, so its outermost picture must not carry one either.
    EXPECT_EQ(top[0].clip_chain_id, ClipChainId::NONE);
    const std::vector<PictureIndex> chain = picture_chain(top[0]);
    // One picture for each expected mode plus the content's own. Blur then grayscale gives three:
    // grayscale, blur, content.
    ASSERT_EQ(chain.size(), c.modes.size() + 1);
    for (size_t i = 0; i < c.modes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(picture(chain[i]).composite_mode_request, c.modes[i]);
    }
    const PicturePrimitive& content = picture(chain.back());
    EXPECT_EQ(content.composite_mode_request, std::nullopt);
    EXPECT_EQ(tags(content.prim_list), std::vector{Tag::Rectangle});
  }
}

// Calls the wrapping step directly with one filter holding two shadows. The radius of 10 must stay
// and the radius of 1000 must drop to 300, so the cap is applied to each shadow and not to the
// filter as a whole.
TEST_F(ScenePicturesTest, DropShadowRadiiAreCappedOneByOne) {
  make();
  const api::Shadow small{{1, 1}, {0, 0, 0, 1}, 10};
  api::Shadow large = small;
  large.blur_radius = 1000;
  const PictureIndex content{7};  // not looked at
  auto [pic, instance] = builder->wrap_prim_with_filters(
      create_prim_instance(content, {}, {}, ClipChainId::NONE, interners), content,
      {Filter{Filter::DropShadows{{small, large}}}}, {}, {}, {}, api::RasterSpace::screen(),
      kRootSpatialNodeIndex, true);
  api::Shadow capped = large;
  capped.blur_radius = 300;
  // Comparing the whole mode also checks that offsets, colours and the order of the shadows are
  // unchanged.
  EXPECT_EQ(picture(pic).composite_mode_request, filter_mode(Filter::DropShadows{{small, capped}}));
  EXPECT_EQ(pic_of(instance), pic);
}

// The two records touch different channels, red in the first and alpha in the second, so a swap or
// a record used twice shows up in the channel checks.
TEST_F(ScenePicturesTest, ComponentTransfersTakeTheFilterDataRecordsInOrder) {
  api::FilterData first;
  first.func_r_type = api::ComponentTransferFuncType::Table;
  first.r_values = {0, 1};
  api::FilterData second;
  second.func_a_type = api::ComponentTransferFuncType::Linear;
  second.a_values = {2, 0.5f};

  test::DisplayListWriter w(kPipe);
  w.push_filter_ops({{api::FilterOp::ComponentTransfer{}}, {api::FilterOp::ComponentTransfer{}}})
      .push_filter_data(first)
      .push_filter_data(second)
      .push_stacking_context(sc_item())
      .push(rect_item(props()))
      .pop_stacking_context();
  build(w);

  const std::vector<PictureIndex> chain = picture_chain(instances(root_list())[0]);
  ASSERT_EQ(chain.size(), 3u);
  // The mode stores only an interner handle, so the data is found by searching the interner's map
  // for the key with that handle. A failed search is recorded and yields default data.
  auto data_of = [&](PictureIndex index) -> SFilterData {
    const auto* mode = std::get_if<Mode::ComponentTransferFilter>(
        &picture(index).composite_mode_request.value().value);
    EXPECT_TRUE(mode);
    for (const auto& [key, handle] : interners.filter_data.map())
      if (mode && handle == mode->handle) return key.data;
    ADD_FAILURE() << "the handle is not interned";
    return {};
  };
  // The outer picture is the second filter's.
  const SFilterData outer = data_of(chain[0]);
  const SFilterData inner = data_of(chain[1]);
  EXPECT_EQ(outer.a_func, (SFilterDataComponent{SFilterDataComponent::Linear{2, 0.5f}}));
  // A channel that the record left unset must equal a default component.
  EXPECT_EQ(outer.r_func, SFilterDataComponent{});
  EXPECT_EQ(inner.r_func, (SFilterDataComponent{SFilterDataComponent::Table{{0, 1}}}));
  EXPECT_EQ(inner.a_func, SFilterDataComponent{});
}

TEST_F(ScenePicturesTest, OpacityOverASingleRectangleMovesIntoTheRectangle) {
  const auto opacity = api::PropertyBinding<float>::plain(0.25f);
  test::DisplayListWriter w(kPipe);
  w.push_filter_ops({{api::FilterOp::Opacity{opacity, 0.25f}}})
      .push_stacking_context(sc_item())
      .push(rect_item(props()))
      .pop_stacking_context();
  build(w);

  const std::vector<PictureIndex> chain = picture_chain(instances(root_list())[0]);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(picture(chain[0]).composite_mode_request, std::nullopt);
  const std::vector<PrimitiveInstance> content = instances(picture(chain[1]).prim_list);
  ASSERT_EQ(content.size(), 1u);
  const auto* rect = content[0].kind.get<PrimitiveKind::Rectangle>();
  ASSERT_TRUE(rect);
  // Must hold before the next line uses the index to look up the binding list.
  ASSERT_FALSE(rect->opacity_binding_index.is_none());
  EXPECT_EQ(builder->prim_store.opacity_bindings.at(rect->opacity_binding_index.value).bindings,
            std::vector{opacity});
}

// A graph becomes a single picture however many nodes it has. Its blur of 900 is capped at 300,
// and the node that names itself as input reads the source graphic in its place. When filter ops
// are present as well, the ops win and the graph is dropped with a warning.
TEST_F(ScenePicturesTest, AFilterGraphIsOnePictureWithItsDataAndSanitizedNodes) {
  using Kind = api::FilterPrimitiveKind;
  using Input = api::FilterPrimitiveInput;
  api::FilterData table;
  table.func_b_type = api::ComponentTransferFuncType::Table;
  table.b_values = {1, 0};
  const std::vector<api::FilterPrimitive> graph = {
      {{Kind::Blur{Input::source(), 900}}},
      {{Kind::ComponentTransfer{Input::previous()}}},
      // Reads itself: no output to read yet.
      {{Kind::ComponentTransfer{Input::primitive_index(2)}}},
  };

  for (const bool with_ops : {false, true}) {
    SCOPED_TRACE(with_ops ? "with filter ops too" : "graph alone");
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    if (with_ops) w.push_filter_ops({{api::FilterOp::Invert{1}}});
    // Two records for the two component transfer nodes. The second is a default one, to see how
    // the graph treats identity data.
    w.push_filter_data(table).push_filter_data({}).push_filter_primitives(graph);
    w.push_stacking_context(sc_item()).push(rect_item(props())).pop_stacking_context();
    // Has to exist before the build, which is when the warning is logged.
    log::CaptureSink sink(log::Level::Warn);
    build(w);

    const std::vector<PictureIndex> chain = picture_chain(instances(root_list())[0]);
    ASSERT_EQ(chain.size(), 2u);
    const Mode& mode = picture(chain[0]).composite_mode_request.value();
    if (with_ops) {
      EXPECT_EQ(mode, filter_mode(Filter::Invert{1}));
      EXPECT_TRUE(
          sink.contains(kTarget,
                        "Filter ops and filter primitives are not allowed on the same stacking "
                        "context."));
      continue;
    }
    const auto* svg = std::get_if<Mode::SvgFilter>(&mode.value);
    ASSERT_TRUE(svg);
    ASSERT_EQ(svg->primitives.size(), 3u);
    EXPECT_EQ(svg->primitives[0].kind, (Kind{Kind::Blur{Input::source(), 300}}));
    EXPECT_EQ(svg->primitives[2].kind, (Kind{Kind::ComponentTransfer{Input::source()}}));
    ASSERT_EQ(svg->filter_datas.size(), 2u);
    EXPECT_EQ(svg->filter_datas[0].b_func,
              (SFilterDataComponent{SFilterDataComponent::Table{{1, 0}}}));
    // Identity data keeps its place in a graph, unlike in a list of filter ops, where such a
    // transfer makes no picture.
    EXPECT_TRUE(svg->filter_datas[1].is_identity());
  }
}

// ---- backdrop filters ----

DisplayItem backdrop_item(const api::CommonItemProperties& common) {
  // The item carries no filters itself. They come from the filter ops that a test pushes just
  // before it.
  return {DisplayItem::BackdropFilter{common}};
}

// With an empty root there is nothing to copy, so the item is dropped along with its blur. The
// store has no pictures at all, as the root's own picture has not been made while the root is
// still open.
TEST_F(ScenePicturesTest, BackdropFilterWithNothingBehindItAddsNothing) {
  test::DisplayListWriter w(kPipe);
  w.push_filter_ops({{api::FilterOp::Blur{4}}}).push(backdrop_item(props()));
  build(w);
  EXPECT_TRUE(root_list().is_empty());
  EXPECT_TRUE(builder->prim_store.pictures.empty());
}

// The rectangle drawn before the item is moved into a picture of its own, which the Backdrop
// primitive then refers to by index. With filters the primitive sits inside the filter picture;
// without them it is placed directly in the root's list.
TEST_F(ScenePicturesTest, BackdropFilterInTheRootCutsTheContentBeforeItAndDrawsAFilteredCopy) {
  struct Case {
    const char* name;
    std::vector<api::FilterOp> ops;
    std::optional<Mode> filter;  // the picture around the Backdrop primitive
  };
  const Case cases[] = {
      {"no filter", {}, std::nullopt},
      {"blur 400", {{api::FilterOp::Blur{400}}}, filter_mode(Filter::Blur{300})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    api::CommonItemProperties item = props();
    // The origin is not zero and the sides differ, so a dropped offset or swapped sizes would be
    // noticed.
    item.clip_rect = {{2, 3}, {20, 30}};
    w.push(rect_item(props()));
    if (!c.ops.empty()) w.push_filter_ops(c.ops);
    w.push(backdrop_item(item));
    build(w);

    const std::vector<PrimitiveInstance> top = instances(root_list());
    const std::vector<Tag> expected{Tag::Picture, c.filter ? Tag::Picture : Tag::Backdrop};
    ASSERT_EQ(tags(root_list()), expected);
    const PictureIndex behind = pic_of(top[0]);
    EXPECT_EQ(picture(behind).composite_mode_request,
              (Mode{Mode::Blit{BlitReason{BlitReason::BACKDROP}}}));
    EXPECT_EQ(tags(picture(behind).prim_list), std::vector{Tag::Rectangle});

    PrimitiveInstance backdrop = top[1];
    if (c.filter) {
      EXPECT_EQ(picture(pic_of(top[1])).composite_mode_request, c.filter);
      // The filter picture around a backdrop copy must not grow beyond the item's area, even with
      // a blur.
      EXPECT_EQ(picture(pic_of(top[1])).options.allow_inflation, false);
      backdrop = instances(picture(pic_of(top[1])).prim_list).at(0);
    }
    const auto* kind = backdrop.kind.get<PrimitiveKind::Backdrop>();
    ASSERT_TRUE(kind);
    EXPECT_EQ(backdrop.prim_origin, (geom::LayoutPoint{2, 3}));
    // Rebuilds the key the builder should have interned: the size without the origin, and the
    // picture behind with the item's space and full rectangle. The lookup with at() throws if no
    // such key exists, which fails the test.
    const BackdropKey key{{api::PrimitiveFlags{}, {20, 30}},
                          Backdrop{behind, kRootScrollNodeIndex, {{2, 3}, {20, 30}}}};
    EXPECT_EQ(interners.backdrop.map().at(key), kind->data_handle);
  }
}

// Both items have a filter, so the outermost instance is the filter picture and the chain must be
// on it. A root clip without the pipeline clip resolves to NONE, while a clip id that names
// nothing gives INVALID and the item is still added.
TEST_F(ScenePicturesTest, BackdropFilterKeepsTheItemsClipChainOnItsOutermostInstance) {
  struct Case {
    const char* name;
    api::ClipId clip;
    bool apply_pipeline_clip;
    ClipChainId expected;
  };
  const Case cases[] = {
      {"root clip", api::ClipId::root(kPipe), false, ClipChainId::NONE},
      {"no valid clip", api::ClipId{}, true, ClipChainId::INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    w.push(rect_item(props()))
        .push_filter_ops({{api::FilterOp::Grayscale{1}}})
        .push(backdrop_item(props(kRootScrollNodeIndex, c.clip)));
    build(w, c.apply_pipeline_clip);
    const std::vector<PrimitiveInstance> top = instances(root_list());
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[1].clip_chain_id, c.expected);
  }
}

// Opens context A (sepia, clip 80) inside the root and context B (invert, clip 60) inside A, with
// a rectangle drawn at each level and the backdrop item last in B. Reaching the backdrop root
// means cutting through both contexts, so the copy has to receive their filters and clips again.
TEST_F(ScenePicturesTest, BackdropInsideNestedStackingContextsIsWrappedInTheirClipsThenFilters) {
  make();
  // This list only defines the clips. It is built first because the contexts below are pushed with
  // chain ids, which exist only after a build.
  test::DisplayListWriter defs(kPipe);
  const api::ClipId clip_a = define_clip(defs, kRootScrollNodeIndex, 80);
  const api::ClipId clip_b = define_clip(defs, kRootScrollNodeIndex, 60);
  build(defs);
  const ClipChainId chain_a = builder->id_to_index_mapper.get_clip_chain(clip_a)->id;
  const ClipChainId chain_b = builder->id_to_index_mapper.get_clip_chain(clip_b)->id;

  // Pushes on the builder directly and does not pop, so the context stays open and the next draw()
  // lands in it.
  auto push_sc = [&](ClipChainId chain, Filter filter) {
    StackingContextEffects effects;
    effects.filters.push_back(std::move(filter));
    builder->push_stacking_context(kPipe, std::move(effects), api::TransformStyle::Flat, {},
                                   kRootScrollNodeIndex, chain, api::RasterSpace::screen(), false,
                                   1.0f);
  };
  // Each call builds a separate small list into the innermost open context.
  auto draw = [&](bool with_backdrop) {
    test::DisplayListWriter w(kPipe);
    w.push(rect_item(props()));
    if (with_backdrop) w.push_filter_ops({{api::FilterOp::Blur{1}}}).push(backdrop_item(props()));
    build(w);
  };
  draw(false);
  push_sc(chain_a, Filter{Filter::Sepia{1}});
  draw(false);
  push_sc(chain_b, Filter{Filter::Invert{1}});
  draw(true);

  // Everything up to the backdrop root moved into it; the stacking contexts are left empty.
  ASSERT_EQ(builder->stacking_context_stack.size(), 3u);
  EXPECT_TRUE(builder->stacking_context_stack[1].prim_list.is_empty());
  EXPECT_TRUE(builder->stacking_context_stack[2].prim_list.is_empty());
  const std::vector<PrimitiveInstance> top = instances(root_list());
  ASSERT_EQ(top.size(), 2u);

  // Behind: root content, then A's content and cut, then B's content.
  const PicturePrimitive& behind = picture(pic_of(top[0]));
  ASSERT_EQ(tags(behind.prim_list), (std::vector{Tag::Rectangle, Tag::Picture}));
  // The cut-off part of a context is a picture in its parent's list, and the context's clip sits
  // on the instance of that picture.
  const PrimitiveInstance a_cut = instances(behind.prim_list)[1];
  EXPECT_EQ(a_cut.clip_chain_id, chain_a);
  ASSERT_EQ(tags(picture(pic_of(a_cut)).prim_list), (std::vector{Tag::Rectangle, Tag::Picture}));
  const PrimitiveInstance b_cut = instances(picture(pic_of(a_cut)).prim_list)[1];
  EXPECT_EQ(b_cut.clip_chain_id, chain_b);
  EXPECT_EQ(tags(picture(pic_of(b_cut)).prim_list), std::vector{Tag::Rectangle});

  // The copy, outermost first: A's filter, B's filter, the item's own, A's clip, B's clip.
  EXPECT_EQ(top[1].clip_chain_id, ClipChainId::NONE);
  std::vector<PictureIndex> chain{pic_of(top[1])};
  std::vector<ClipChainId> clips;
  // picture_chain() does not fit here, because it expects unclipped inner instances. clips[i] is
  // the clip of the single instance inside chain[i], so the two vectors are offset by one:
  // clips[2], which is A's, belongs to the instance of chain[3]. The walk ends at the Backdrop
  // primitive, whose clip is still recorded, giving five entries in each.
  for (;;) {
    const std::vector<PrimitiveInstance> inner = instances(picture(chain.back()).prim_list);
    ASSERT_EQ(inner.size(), 1u);
    clips.push_back(inner[0].clip_chain_id);
    if (inner[0].kind.tag() != Tag::Picture) break;
    chain.push_back(pic_of(inner[0]));
  }
  ASSERT_EQ(chain.size(), 5u);
  EXPECT_EQ(picture(chain[0]).composite_mode_request, filter_mode(Filter::Sepia{1}));
  EXPECT_EQ(picture(chain[1]).composite_mode_request, filter_mode(Filter::Invert{1}));
  EXPECT_EQ(picture(chain[2]).composite_mode_request, filter_mode(Filter::Blur{1}));
  EXPECT_EQ(picture(chain[3]).composite_mode_request, std::nullopt);
  EXPECT_EQ(picture(chain[4]).composite_mode_request, std::nullopt);
  EXPECT_EQ(clips, (std::vector{ClipChainId::NONE, ClipChainId::NONE, chain_a, chain_b,
                                ClipChainId::NONE}));
  // The wrapping pictures are placed in the root reference frame, although the item and both
  // contexts use the root scroll node.
  for (PictureIndex p : chain) EXPECT_EQ(picture(p).spatial_node_index, kRootSpatialNodeIndex);
}

TEST_F(ScenePicturesDeathTest, BackdropFilterWithoutABackdropRootIsFatal) {
  make();
  // The root context normally serves as the backdrop root, so clearing its flag leaves the search
  // up the stack with no match. The rectangle gives the item some content behind it.
  builder->stacking_context_stack.front().backdrop_root = false;
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(props())).push(backdrop_item(props()));
  EXPECT_DEATH(build(w), vx_test::exact("no backdrop root found"));
}

}  // namespace
}  // namespace vexil
