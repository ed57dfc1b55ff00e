/*
 * Runs frame preparation over small handmade scenes and checks what it leaves behind: segment
 * sets, clip masks, render task children and GPU blocks. The fixture plays the visibility pass by
 * pushing a record for each instance it makes; prepare() then walks a primitive list, with faked
 * services answering for the passes around it. Masks become tasks in the graph below one port
 * task, the surface being drawn. Within a test the state carries over from one prepare() to the
 * next, so records, masks and GPU blocks add up unless the test begins a new frame.
 */
#include "vexil/src/prepare.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/frame/data_store_insert.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "tests/support/task_texture_cache/fake_task_texture_cache.h"
#include "vexil/src/clip_node.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/resource_cache.h"

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::WorldRect;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
// Rects are written as origin and size. Scale is 1 and everything hangs on the root spatial node,
// so the same numbers hold in layout, picture, world and device space.
const WorldRect kScreen{{0, 0}, {1000, 1000}};

// Glyph requests as they were made: each run's used font and keys.
struct RecordingGlyphRequests final : TextRunGlyphRequests {
  // The span is only borrowed for the call, so the keys are copied into a vector of their own.
  void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) override {
    requests.push_back({font, {keys.begin(), keys.end()}});
  }
  std::vector<std::pair<FontInstance, std::vector<GlyphKey>>> requests;
};

// Stands in for the passes around preparation: child pictures hand their lists out and back,
// masks are recorded as readback tasks, and the clip store's answers are set by each test.
struct FakeServices final : PrepareServices {
  explicit FakeServices(PrimitiveStore& store, RenderTaskGraph& graph)
      : store(store), graph(graph) {}

  // Moves the picture's list out of the store, so the child can be prepared while the store itself
  // is passed down too. Until restore_context runs, the stored list is empty. child_drawn is
  // checked first: a picture that is not drawn keeps its list and needs no restore.
  std::optional<ChildPicture> take_context(PictureIndex pic, const WorldRect&,
                                           const PictureContext& parent) override {
    taken.push_back(pic);
    if (!child_drawn) return std::nullopt;
    PictureContext context = parent;
    context.pic_index = pic;
    context.is_passthrough = child_passthrough;
    // The child gets copies of the mappers and no splitter, so its content does not add planes to
    // the parent's group.
    return ChildPicture{context,
                        PictureState{std::nullopt, state.local_to_picture, state.picture_to_world,
                                     state.picture_to_raster, state.raster_to_world},
                        std::move(store.picture(pic).prim_list)};
  }
  // Puts the list back where take_context found it. Without this call the picture would have lost
  // its content for the next frame.
  void restore_context(PictureIndex pic, SurfaceIndex, ChildPicture child) override {
    restored.push_back(pic);
    store.picture(pic).prim_list = std::move(child.prim_list);
  }
  // Notes the call and answers as the test says. A false answer hides the picture, but the
  // primitive still counts as prepared.
  bool prepare_picture_for_render(PictureIndex pic, DataStores&) override {
    pictures_prepared.push_back(pic);
    return picture_drawn;
  }
  float surface_device_pixel_scale(SurfaceIndex) const override { return device_pixel_scale; }
  std::optional<RenderTaskId> surface_port_task(SurfaceIndex) const override { return port; }
  // A surface without an entry has no tasks. A backdrop that reads from such a surface must then
  // be left out.
  std::optional<RenderTaskId> surface_root_task(SurfaceIndex surface) const override {
    const auto it = root_tasks.find(surface.value);
    if (it == root_tasks.end()) return std::nullopt;
    return it->second;
  }
  bool picture_is_clip_blit(PictureIndex) const override { return clip_blit; }
  bool image_is_tiled(const PrimitiveKind::Image&) const override { return tiled; }
  // Adds to `out` without clearing it. The call count tells a test whether segments were built
  // anew or an existing set was used again; it is mutable because the interface makes this method
  // const.
  void segment_clips(const ClipChainInstance&, std::vector<SegmentClipSource>& out) const override {
    ++segment_clip_calls;
    out.insert(out.end(), clips.begin(), clips.end());
  }
  // Gives the primitive's own chain back for each segment, so mask_needed is the same for all of
  // them. Which segments get a mask is then decided by the segments themselves. The rects are kept
  // in the order of the calls.
  std::optional<ClipChainInstance> build_segment_clip_chain(const ClipChainInstance& prim_chain,
                                                            SpatialNodeIndex,
                                                            const LayoutRect& segment_rect,
                                                            const PictureState&, float,
                                                            const WorldRect&) override {
    segment_chain_rects.push_back(segment_rect);
    return prim_chain;
  }
  // The rect is noted even when no mask can be made. A readback task serves as the mask and is
  // only added to the graph here; making it a child of the port task is up to the code being
  // tested.
  std::optional<RenderTaskId> new_mask(const geom::DeviceIntRect& rect, const ClipChainInstance&,
                                       SpatialNodeIndex, float) override {
    mask_rects.push_back(rect);
    if (!masks_possible) return std::nullopt;
    return graph.add(*RenderTask::new_readback(rect));
  }
  RenderTaskCache& render_task_cache() override { return task_cache; }
  RenderTaskTextureCache& render_task_texture_cache() override { return textures; }
  const ImageTemplates& image_templates() const override { return images; }
  TextRunGlyphRequests& glyph_requests() override { return glyphs; }

  PrimitiveStore& store;
  RenderTaskGraph& graph;
  PictureState state;
  std::optional<RenderTaskId> port;
  bool child_drawn = true;
  bool child_passthrough = false;
  bool clip_blit = false;
  bool tiled = false;
  bool masks_possible = true;
  std::vector<SegmentClipSource> clips;
  mutable int segment_clip_calls = 0;
  std::vector<PictureIndex> taken;
  std::vector<PictureIndex> restored;
  std::vector<LayoutRect> segment_chain_rects;
  std::vector<geom::DeviceIntRect> mask_rects;
  float device_pixel_scale = 1.0f;
  bool picture_drawn = true;
  std::vector<PictureIndex> pictures_prepared;
  HashMap<size_t, RenderTaskId> root_tasks;  // by surface index
  RenderTaskCache task_cache;
  vx_test::FakeTaskTextureCache textures;
  ImageTemplates images;
  RecordingGlyphRequests glyphs;
};

struct Prepare : ::testing::Test {
  Prepare() {
    tree.update();
    gpu_cache.prepare_for_frames();
    gpu_cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
    // From here on the scratch buffer holds one clip mask entry, the None at index 0. That is why
    // the expected tags below start with kNone and the first real mask has index 1.
    scratch.begin_frame({});
    // An origin of -1e9 and a size of 2e9 reach to +1e9, so picture and raster space are as good
    // as unbounded here, while world space is bounded by the screen.
    const LayoutRect big{{-1e9f, -1e9f}, {2e9f, 2e9f}};
    services.state = PictureState{
        std::nullopt,
        SpaceMapper<geom::LayoutPixel, geom::PicturePixel>::new_(
            kRootSpatialNodeIndex, big.cast_unit<geom::PicturePixel>()),
        SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_(kRootSpatialNodeIndex, kScreen),
        SpaceMapper<geom::PicturePixel, geom::RasterPixel>::new_(
            kRootSpatialNodeIndex, big.cast_unit<geom::RasterPixel>()),
        SpaceMapper<geom::RasterPixel, geom::WorldPixel>::new_(kRootSpatialNodeIndex, kScreen)};
    // The task of the surface being drawn. Masks and the sources of backdrops become its children,
    // since they have to be rendered before it.
    services.port = graph.add(*RenderTask::new_readback({{0, 0}, {1000, 1000}}));
    dirty_regions.push_back(DirtyRegion::covering(kScreen));
    // The interned data of the pictures below, all in slot 0.
    test::insert(data_stores.picture,
                 PictureKey{{api::PrimitiveFlags{}, {0, 0}}, {PictureCompositeKey::from({})}});
  }

  // Interns a black rectangle and applies the interner's updates at once. Preparation reads
  // templates from data_stores, so a handle without this step would point at nothing there.
  PrimitiveDataHandle rect_handle(geom::LayoutSize size) {
    const PrimitiveDataHandle handle = interner.intern(
        PrimitiveKey{{api::PrimitiveFlags{}, size}, SolidPrimitive::rectangle({0, 0, 0, 255})},
        [] { return PrimLocalData{}; });
    ResourceProfileCounter counter("prims");
    data_stores.prim.apply_updates(interner.end_frame_and_get_pending_updates(), counter);
    return handle;
  }

  // An instance at `rect`'s origin that the visibility pass found visible over `rect` with
  // `chain` (whose picture clip rect becomes `rect`).
  PrimitiveInstance visible(PrimitiveKind kind, const LayoutRect& rect, ClipChainInstance chain) {
    chain.picture_clip_rect = rect.cast_unit<geom::PicturePixel>();
    PrimitiveInstance instance{std::move(kind), rect.origin, kMaxLocalClipRect};
    // The index is the number of records before the push, so nothing may be pushed in between. The
    // record gets the rect as world rect and as draw clip rect, and starts with a dirty mask of 0
    // that preparation fills in.
    instance.visibility_index =
        PrimitiveVisibilityIndex{static_cast<uint32_t>(scratch.visibility_records.size())};
    scratch.visibility_records.push_back(
        PrimitiveVisibility{chain, rect.cast_unit<geom::WorldPixel>(), rect, {}, 0});
    return instance;
  }
  // A text run without glyphs, drawn by the root picture (made on first use).
  PrimitiveInstance text_run(const LayoutRect& rect, ClipChainInstance chain) {
    // The default handle used below means slot 0, so one template is enough for the runs of a
    // test, and it keeps the size of the first. The runs themselves are separate entries in
    // store.text_runs.
    if (data_stores.text_run.items().empty()) {
      test::insert(data_stores.text_run, TextRunKey{{api::PrimitiveFlags{}, rect.size}, {}, {}});
    }
    if (store.pictures.empty()) store.pictures.resize(1);
    store.text_runs.emplace_back();
    const TextRunIndex run{static_cast<uint32_t>(store.text_runs.size() - 1)};
    return visible(PrimitiveKind{PrimitiveKind::TextRun{TextRunDataHandle{}, run}}, rect, chain);
  }
  PrimitiveInstance rectangle(const LayoutRect& rect, ClipChainInstance chain) {
    return visible(PrimitiveKind{PrimitiveKind::Rectangle{rect_handle(rect.size)}}, rect, chain);
  }

  // Puts the instances into a single cluster on the root spatial node, in the given order, so
  // tests reach them as clusters[0].prim_instances[i].
  PrimitiveList list_of(std::vector<PrimitiveInstance> instances) {
    PrimitiveCluster cluster;
    cluster.spatial_node_index = kRootSpatialNodeIndex;
    cluster.prim_instances = std::move(instances);
    PrimitiveList list;
    list.clusters.push_back(std::move(cluster));
    return list;
  }

  // A default PictureContext stands for the root picture. Child pictures are entered through
  // take_context instead. The list is changed in place: a dropped primitive loses its visibility
  // index.
  void prepare(PrimitiveList& list) {
    PictureContext root;
    prepare_primitives(store, list, root, services.state, frame_context, frame_state, data_stores,
                       scratch);
  }

  // at() throws for an index beyond the records, where plain indexing would read past them.
  const PrimitiveVisibility& vis(const PrimitiveInstance& instance) const {
    return scratch.visibility_records.at(instance.visibility_index.value);
  }
  std::vector<uint32_t> mask_tags() const {
    std::vector<uint32_t> tags;
    for (const ClipMaskKind& m : scratch.clip_masks) tags.push_back(m.tag());
    return tags;
  }
  // Needs services.port to be set, as it dereferences it. The order of the children is the order
  // in which they were added.
  const SmallVec<RenderTaskId, 2>& port_children() { return graph[*services.port].children; }

  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  Interner<PrimitiveIntern> interner;
  DataStores data_stores;
  PrimitiveStore store;
  PrimitiveScratchBuffer scratch;
  GpuCache gpu_cache;
  RenderTaskGraph graph{FrameId{1}, {}};
  ClipStore clip_store;
  std::vector<DirtyRegion> dirty_regions;
  SegmentBuilder segment_builder;
  FrameProfileCounters counters;
  FrameBuilderConfig config;
  // Keeps references to store and graph, and the two members after it refer to members above in
  // the same way, so this order of declaration matters. dirty_regions is still empty when
  // frame_state is made; the constructor fills it later, which preparation sees through the
  // reference.
  FakeServices services{store, graph};
  FrameBuildingContext frame_context{tree.tree, kScreen, tree.properties, config};
  FrameBuildingState frame_state{clip_store,      gpu_cache, graph,    dirty_regions,
                                 segment_builder, counters,  services, {}};
};

// Tags of ClipMaskKind: a task holds the mask, no mask is needed, or the area is clipped away and
// not drawn.
constexpr uint32_t kMask = 0, kNone = 1, kClipped = 2;

// One clip and an unlimited local clip rect. picture_clip_rect is left for visible() to fill in; a
// test that does without visible() has to set it itself.
ClipChainInstance chain(bool mask_needed, bool other_spaces = false) {
  ClipChainInstance c;
  c.clip_count = 1;
  c.local_clip_rect = kMaxLocalClipRect;
  c.mask_needed = mask_needed;
  c.clips_in_other_spaces = other_spaces;
  return c;
}

TEST_F(Prepare, DirtyMasksCollectTheRectsTouchedAndPrimitivesOutsideThemAreDropped) {
  // The rects have bits 1 and 2, and the last rect bounds them both. The first primitive covers x
  // 50 to 250 and y 50 to 70, so it touches both and gets 1 | 2 = 3. The second starts at y 150,
  // below the bounds that end at 100.
  dirty_regions.back() =
      DirtyRegion{{{{{0, 0}, {100, 100}}, 1}, {{{200, 0}, {100, 100}}, 2}}, {{0, 0}, {300, 100}}};
  const ClipItemKind clip{ClipItemKind::RoundedRectangle{
      {{0, 0}, {400, 400}}, api::BorderRadius::uniform(10), api::ClipMode::Clip}};
  // The list holds a pointer to the local clip, so the clip has to live until prepare() is done.
  services.clips = {{&clip, true}};
  PrimitiveList list = list_of({rectangle({{50, 50}, {200, 20}}, chain(true)),
                                rectangle({{0, 150}, {400, 400}}, chain(true))});
  prepare(list);
  const auto& prims = list.clusters[0].prim_instances;
  EXPECT_EQ(vis(prims[0]).dirty_mask, 3);
  // Dropped before any clip work: no segments, no mask.
  EXPECT_TRUE(prims[1].visibility_index.is_none());
  EXPECT_EQ(services.segment_clip_calls, 1);
  EXPECT_EQ(std::get<PrimitiveKind::Rectangle>(prims[1].kind.value).segment_set_index,
            SegmentSetIndex::INVALID());
  // Only the first primitive is counted; the dropped one adds nothing.
  EXPECT_EQ(counters.visible_primitives.window.current_value, 1u);
}

TEST_F(Prepare, ASingleSegmentTakesTheSegmentPathWithThePrimitivesOwnClipChain) {
  // Corner radii that overlap: one masked segment over the whole rect.
  const ClipItemKind clip{ClipItemKind::RoundedRectangle{
      {{10, 10}, {100, 100}}, api::BorderRadius::uniform(60), api::ClipMode::Clip}};
  services.clips = {{&clip, true}};
  // Radii of 60 and 60 add up to more than the side of 100, so no strip free of corners remains
  // between them and the rect cannot be split.
  PrimitiveList list = list_of({rectangle({{10, 10}, {100, 100}}, chain(true))});
  prepare(list);
  const PrimitiveInstance& prim = list.clusters[0].prim_instances[0];
  const SegmentSetIndex set = std::get<PrimitiveKind::Rectangle>(prim.kind.value).segment_set_index;
  ASSERT_EQ(set.value, 0u);
  EXPECT_EQ(scratch.segments_in(scratch.segment_sets[0]).size(), 1u);
  // One segment over the whole rect needs no chain of its own. The primitive's chain is used, and
  // build_segment_clip_chain is not called.
  EXPECT_TRUE(services.segment_chain_rects.empty());
  EXPECT_EQ(mask_tags(), (std::vector<uint32_t>{kNone, kMask}));
  // Index 1 follows the None at 0. The entry there holds the same task that became the port's
  // child, so the mask is drawn before the surface that uses it.
  EXPECT_EQ(vis(prim).clip_mask_index, ClipMaskIndex{1});
  EXPECT_EQ(services.mask_rects, (std::vector<geom::DeviceIntRect>{{{10, 10}, {100, 100}}}));
  ASSERT_EQ(port_children().size(), 1u);
  EXPECT_EQ(scratch.clip_masks[1], (ClipMaskKind{ClipMaskKind::Mask{port_children()[0]}}));
}

TEST_F(Prepare, SegmentsGetTheirOwnClipChainsAndOnlyMaskedOnesGetMasks) {
  const ClipItemKind clip{ClipItemKind::RoundedRectangle{
      {{0, 0}, {300, 300}}, api::BorderRadius::uniform(10), api::ClipMode::Clip}};
  services.clips = {{&clip, true}};
  PrimitiveList list = list_of({rectangle({{0, 0}, {300, 300}}, chain(true))});
  list.clusters[0].prim_instances[0].prim_origin = {0, 0};
  prepare(list);
  // A radius of 10 on a side of 300 gives columns of 10, 280 and 10 and rows likewise, so nine
  // segments, listed row by row. After the leading None the corners are entries 1, 3, 7 and 9.
  // Only they get a mask, hence four children, although each segment's chain says that a mask is
  // needed.
  EXPECT_EQ(services.segment_chain_rects.size(), 9u);
  EXPECT_EQ(services.segment_chain_rects[0], (LayoutRect{{0, 0}, {10, 10}}));
  EXPECT_EQ(mask_tags(), (std::vector<uint32_t>{kNone, kMask, kNone, kMask, kNone, kNone, kNone,
                                                kMask, kNone, kMask}));
  EXPECT_EQ(port_children().size(), 4u);
  // Built once: a second frame reuses the set.
  services.segment_clip_calls = 0;
  // A new frame needs a new visibility record, pushed here by hand as number 0 with the instance
  // pointed at it, which visible() does elsewhere. The segment set outlives the frame, and the
  // instance still holds its index.
  scratch.begin_frame({});
  list.clusters[0].prim_instances[0].visibility_index = PrimitiveVisibilityIndex{0};
  scratch.visibility_records.push_back(
      PrimitiveVisibility{chain(true), {{0, 0}, {300, 300}}, {{0, 0}, {300, 300}}, {}, 0});
  scratch.visibility_records[0].clip_chain.picture_clip_rect = {{0, 0}, {300, 300}};
  prepare(list);
  EXPECT_EQ(services.segment_clip_calls, 0);
  EXPECT_EQ(scratch.segment_sets.size(), 1u);
}

TEST_F(Prepare, ATextRunTakesTheWholePrimitivePath) {
  // Both runs go through the same fixture, so the second pass adds to the first. The run without a
  // mask leaves the lone None; the next one adds entry 1 and the only port child, with a mask over
  // its whole rect. Neither asks for segment clips.
  for (bool mask_needed : {false, true}) {
    PrimitiveList list = list_of({text_run({{20, 30}, {40, 10}}, chain(mask_needed))});
    prepare(list);
    EXPECT_EQ(services.segment_clip_calls, 0);
    EXPECT_EQ(scratch.clip_masks.size(), mask_needed ? 2u : 1u);
  }
  EXPECT_EQ(services.mask_rects, (std::vector<geom::DeviceIntRect>{{{20, 30}, {40, 10}}}));
  EXPECT_EQ(scratch.visibility_records[1].clip_mask_index, ClipMaskIndex{1});
  EXPECT_EQ(port_children().size(), 1u);
}

TEST_F(Prepare, AMaskThatCannotBeMadeHidesThePrimitive) {
  // new_mask now returns nothing, and the entry becomes Clipped and not None: without its mask the
  // run would show parts that the clip hides.
  services.masks_possible = false;
  PrimitiveList list = list_of({text_run({{0, 0}, {10, 10}}, chain(true))});
  prepare(list);
  EXPECT_EQ(mask_tags(), (std::vector<uint32_t>{kNone, kClipped}));
  EXPECT_TRUE(port_children().empty());
}

TEST_F(Prepare, SegmentationDecisionsByKind) {
  const ClipItemKind clip{ClipItemKind::RoundedRectangle{
      {{0, 0}, {300, 300}}, api::BorderRadius::uniform(10), api::ClipMode::Clip}};
  services.clips = {{&clip, true}};
  // A tiled image draws unsegmented without looking at its clips.
  services.tiled = true;
  // The image below uses the default handle, so this template has to be the first in its store.
  ImagePrimKey image;
  image.common.prim_size = {300, 300};
  test::insert(data_stores.image, image);
  store.images.push_back(ImageInstanceState{});
  PrimitiveList images =
      list_of({visible(PrimitiveKind{PrimitiveKind::Image{{}, ImageInstanceIndex{0}}},
                       {{0, 0}, {300, 300}}, chain(false))});
  prepare(images);
  // UNSEGMENTED records that the question is settled. INVALID, found on the picture below, is the
  // value a primitive keeps when no decision was made for it.
  EXPECT_EQ(store.images[0].segment_set_index, SegmentSetIndex::UNSEGMENTED());
  EXPECT_EQ(services.segment_clip_calls, 0);
  // A picture is segmented only as a clip blit.
  store.pictures.resize(1);
  store.pictures[0].exact_local_rect = {{0, 0}, {300, 300}};
  PrimitiveList pics = list_of({visible(PrimitiveKind{PrimitiveKind::Picture{{}, PictureIndex{0}}},
                                        {{0, 0}, {300, 300}}, chain(false))});
  prepare(pics);
  EXPECT_EQ(std::get<PrimitiveKind::Picture>(pics.clusters[0].prim_instances[0].kind.value)
                .segment_set_index,
            SegmentSetIndex::INVALID());
}

TEST_F(Prepare, AClipBlitPictureWhoseRectChangedRewritesItsSegmentSet) {
  const ClipItemKind clip{ClipItemKind::RoundedRectangle{
      {{0, 0}, {300, 300}}, api::BorderRadius::uniform(10), api::ClipMode::Clip}};
  services.clips = {{&clip, true}};
  // As a clip blit the picture is segmented even though its chain needs no mask.
  services.clip_blit = true;
  store.pictures.resize(1);
  store.pictures[0].exact_local_rect = {{0, 0}, {300, 300}};
  PrimitiveList list = list_of({visible(PrimitiveKind{PrimitiveKind::Picture{{}, PictureIndex{0}}},
                                        {{0, 0}, {300, 300}}, chain(false))});
  prepare(list);
  // Reads the index from the instance on each call, as prepare() changes the kind in place.
  auto set_index = [&] {
    return std::get<PrimitiveKind::Picture>(list.clusters[0].prim_instances[0].kind.value)
        .segment_set_index;
  };
  ASSERT_EQ(set_index().value, 0u);
  EXPECT_TRUE(store.pictures[0].segments_current);
  EXPECT_EQ(services.taken.size(), 1u);
  EXPECT_EQ(services.restored.size(), 1u);
  // The set's GPU data: the clip blit's three header blocks, then a rect and a zero block for
  // each of the nine segments.
  const std::vector<GpuBlockData>& blocks = gpu_cache.texture.pending_blocks;
  ASSERT_EQ(blocks.size(), 3u + 9u * 2u);
  EXPECT_EQ(blocks[2], GpuBlockData::from(std::array<float, 4>{-1, 0, 0, 0}));
  EXPECT_EQ(blocks[3], GpuBlockData::from(LayoutRect{{0, 0}, {10, 10}}));
  // The flag says that the set fits the picture's rect. Clearing it along with the new rect makes
  // preparation build the segments again; with the flag left set, the old nine would stay in use.
  store.pictures[0].segments_current = false;
  store.pictures[0].exact_local_rect = {{0, 0}, {300, 200}};
  prepare(list);
  // The set is rewritten in place: the index stays 0 and no second set is added, so a picture that
  // keeps changing does not pile up sets.
  EXPECT_EQ(set_index().value, 0u);
  EXPECT_EQ(scratch.segment_sets.size(), 1u);
  // The clip's lower corners now lie outside: two rows of three.
  EXPECT_EQ(scratch.segments_in(scratch.segment_sets[0]).size(), 6u);
  // Columns start at 0, 10 and 290, rows at 0 and 10. The clip's lower corners begin at y 290,
  // past the end of the rect, so the second row runs on to 200 and is 190 high.
  EXPECT_EQ(scratch.segments_in(scratch.segment_sets[0]).back().rect,
            (LayoutRect{{290, 10}, {10, 190}}));
  // Its old GPU data no longer stand for it: written again for the six segments.
  EXPECT_EQ(blocks.size(), 2u * 3u + 9u * 2u + 6u * 2u);
}

TEST_F(Prepare, APictureNotDrawnThisFrameIsNotVisible) {
  store.pictures.resize(1);
  services.child_drawn = false;
  PictureContext root;
  PrimitiveInstance instance = visible(PrimitiveKind{PrimitiveKind::Picture{{}, PictureIndex{0}}},
                                       {{0, 0}, {10, 10}}, chain(true));
  // False says that the picture was not prepared at all, because take_context returned nothing.
  // Its list was never taken, so nothing may be restored either.
  EXPECT_FALSE(prepare_prim_for_render(store, instance, kRootSpatialNodeIndex, {}, root,
                                       services.state, frame_context, frame_state, data_stores,
                                       scratch));
  EXPECT_TRUE(instance.visibility_index.is_none());
  EXPECT_TRUE(services.restored.empty());
}

TEST_F(Prepare, AChildPictureIsPreparedBetweenItsContextsAndAPassThroughOneGetsNoMask) {
  store.pictures.resize(1);
  // The run's record is pushed before the picture's, so they are records 0 and 1 of the one
  // scratch buffer that parent and child share.
  store.pictures[0].prim_list = list_of({text_run({{0, 0}, {10, 10}}, chain(true))});
  services.child_passthrough = true;
  PrimitiveList list = list_of({visible(PrimitiveKind{PrimitiveKind::Picture{{}, PictureIndex{0}}},
                                        {{0, 0}, {10, 10}}, chain(true))});
  prepare(list);
  EXPECT_EQ(services.restored, (std::vector<PictureIndex>{PictureIndex{0}}));
  // The child's text run got its mask; the pass-through picture itself none.
  EXPECT_EQ(mask_tags(), (std::vector<uint32_t>{kNone, kMask}));
  // The list is back in the store with its cluster. The count of 2 is the text run inside plus the
  // picture itself.
  EXPECT_EQ(store.pictures[0].prim_list.clusters.size(), 1u);
  EXPECT_EQ(counters.visible_primitives.window.current_value, 2u);
}

TEST_F(Prepare, APictureIsFinishedAfterItsContentAndAddsItsPlaneToTheGroupBeingSplit) {
  store.pictures.resize(1);
  store.pictures[0].exact_local_rect = {{0, 0}, {100, 100}};
  // With a splitter in the state, a picture belongs to a group of planes to be sorted and cut
  // against each other, so preparing it has to add its plane.
  services.state.splitter.emplace();
  PrimitiveList list = list_of({visible(PrimitiveKind{PrimitiveKind::Picture{{}, PictureIndex{0}}},
                                        {{20, 0}, {100, 100}}, chain(false))});
  prepare(list);
  EXPECT_EQ(services.pictures_prepared, (std::vector<PictureIndex>{PictureIndex{0}}));
  // The plane is the picture's rect cut to the primitive's draw clip rect, at z = 0.
  const auto& planes = services.state.splitter->tree.values;
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(planes[0].anchor, (PlaneSplitAnchor{0, 0}));
  // The picture spans x 0 to 100 and the draw clip rect 20 to 120, so the plane runs from 20 to
  // 100. Points 0 and 2 are opposite corners.
  EXPECT_EQ(planes[0].points[0].x, 20.0);
  EXPECT_EQ(planes[0].points[2].x, 100.0);

  // A picture its own preparation refuses is not drawn, yet counts as prepared.
  services.picture_drawn = false;
  services.state.splitter.reset();
  PrimitiveInstance instance = visible(PrimitiveKind{PrimitiveKind::Picture{{}, PictureIndex{0}}},
                                       {{0, 0}, {10, 10}}, chain(false));
  PictureContext root;
  // The result and the visibility say different things: true means the primitive was dealt with,
  // and the cleared index keeps it from being drawn. A picture that take_context refuses gives
  // false instead.
  EXPECT_TRUE(prepare_prim_for_render(store, instance, kRootSpatialNodeIndex, {}, root,
                                      services.state, frame_context, frame_state, data_stores,
                                      scratch));
  EXPECT_TRUE(instance.visibility_index.is_none());
}

TEST_F(Prepare, ABackdropWaitsForItsSourceSurfaceOrIsNotDrawn) {
  struct Case {
    const char* name;
    // Says whether the source picture has a surface at all; source_tasks says whether that surface
    // has a root task. The backdrop is drawn only when both hold.
    bool raster_config;
    bool source_tasks;
  } cases[] = {
      {"source drawn into a surface", true, true},
      {"source surface without tasks", true, false},
      {"source not drawn into a surface", false, false},
  };
  store.pictures.resize(2);
  test::insert(data_stores.backdrop,
               BackdropKey{{api::PrimitiveFlags{}, {50, 50}},
                           Backdrop{PictureIndex{1}, kRootSpatialNodeIndex, {{0, 0}, {50, 50}}}});
  const RenderTaskId source_root = graph.add(*RenderTask::new_readback({{0, 0}, {50, 50}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.pictures[1].raster_config.reset();
    if (c.raster_config) {
      store.pictures[1].raster_config =
          RasterConfig{{PictureCompositeMode::MixBlend{}}, SurfaceIndex{3}};
    }
    services.root_tasks.clear();
    // Surface 3 is the link between the two halves: the source's raster_config names it, and this
    // entry gives it a root task.
    if (c.source_tasks) services.root_tasks[3] = source_root;
    PrimitiveList list = list_of(
        {visible(PrimitiveKind{PrimitiveKind::Backdrop{}}, {{0, 0}, {50, 50}}, chain(false))});
    prepare(list);
    EXPECT_EQ(list.clusters[0].prim_instances[0].visibility_index.is_none(), !c.source_tasks);
    // The fixture is not reset between cases, so this is a running total. The first case adds the
    // source's root task, and the other two must add nothing.
    EXPECT_EQ(port_children().size(), 1u);
  }
  EXPECT_EQ(port_children()[0], source_root);
}

TEST_F(Prepare, EachKindIsPreparedByItsOwnRow) {
  // A rectangle resolves its opacity binding and writes its colour.
  store.opacity_bindings.push_back(OpacityBinding{
      {api::PropertyBinding<float>::plain(0.5f), api::PropertyBinding<float>::plain(0.5f)}, 1.0f});
  PrimitiveInstance rect = rectangle({{0, 0}, {10, 10}}, chain(false));
  std::get<PrimitiveKind::Rectangle>(rect.kind.value).opacity_binding_index =
      OpacityBindingIndex{0};
  PrimitiveList list = list_of({std::move(rect)});
  prepare(list);
  // The bindings multiply, 0.5 × 0.5 = 0.25, and the product replaces the initial 1.0.
  EXPECT_EQ(store.opacity_bindings[0].current, 0.25f);
  // The default handle is slot 0, the rectangle interned a few lines up. Its template is updated
  // in the course of preparing the instance.
  EXPECT_FALSE(data_stores.prim[PrimitiveDataHandle{}].common.may_need_repetition);
  // The template's colour (opaque black), then its one segment's: the colour, rect, zero block.
  const GpuBlockData black = GpuBlockData::from(std::array<float, 4>{0, 0, 0, 1});
  EXPECT_EQ(
      gpu_cache.texture.pending_blocks,
      (std::vector<GpuBlockData>{black, black, GpuBlockData::from(LayoutRect{{0, 0}, {10, 10}}),
                                 GpuBlockData::empty()}));

  // A repeated radial gradient with no tile in view is not drawn, yet counts as prepared.
  RadialGradientKey key;
  key.common.prim_size = {100, 100};
  key.params = {0, 20, 1};
  // Tiles of 40 with gaps of 20 repeat every 60, so within a side of 100 they start at 0 and 60.
  // The draw clip rect set below starts at 500 and meets none of them.
  key.stretch_size = {40, 40};
  key.tile_spacing = {20, 20};
  key.stops = {{0.0f, {255, 0, 0, 255}}, {1.0f, {0, 0, 255, 255}}};
  test::insert(data_stores.radial_grad, key);
  PrimitiveInstance radial =
      visible(PrimitiveKind{PrimitiveKind::RadialGradient{}}, {{0, 0}, {100, 100}}, chain(false));
  scratch.visibility_records[radial.visibility_index.value].draw_clip_rect = {{500, 500}, {10, 10}};
  PictureContext root;
  EXPECT_TRUE(prepare_prim_for_render(store, radial, kRootSpatialNodeIndex, {}, root,
                                      services.state, frame_context, frame_state, data_stores,
                                      scratch));
  EXPECT_TRUE(radial.visibility_index.is_none());
}

// One row of the decision for a single segment: whether there is a chain, what the chain says,
// what the segment says, where the primitive lies, and the tag that must come out.
struct ClipTaskCase {
  const char* name;
  bool has_chain;
  bool mask_needed;
  // A clip from another space overrules may_need_mask: the segment gets a mask even though it is
  // marked as not needing one. It has no such effect when the chain as a whole needs no mask.
  bool other_spaces;
  bool may_need_mask;
  WorldRect prim_world_rect;
  uint32_t tag;
};

TEST_F(Prepare, SegmentClipTaskOutcomes) {
  const WorldRect on{{0, 0}, {50, 50}};
  const ClipTaskCase cases[] = {
      {"no clip chain", false, true, false, true, on, kClipped},
      {"no mask needed", true, false, true, true, on, kNone},
      {"unmasked segment in its own space", true, true, false, false, on, kNone},
      {"unmasked segment under a clip of another space", true, true, true, false, on, kMask},
      {"clip rect away from the primitive", true, true, false, true, {{60, 60}, {5, 5}}, kClipped},
      {"masked segment", true, true, false, true, on, kMask},
  };
  for (const ClipTaskCase& c : cases) {
    ClipChainInstance clip_chain = chain(c.mask_needed, c.other_spaces);
    // The clip covers 0 to 50 on both axes. The row with a primitive at 60, 60 has no overlap with
    // it, so nothing is left to mask and the result is Clipped.
    clip_chain.picture_clip_rect = {{0, 0}, {50, 50}};
    const BrushSegment segment{{{0, 0}, {50, 50}}, {}, c.may_need_mask, 0, 1};
    // Called on the segment directly, so each input can be set by itself. A null pointer stands
    // for a missing chain, which means that the segment is clipped away.
    const ClipMaskKind outcome = segment.update_clip_task(
        c.has_chain ? &clip_chain : nullptr, c.prim_world_rect, kRootSpatialNodeIndex,
        kRootSurfaceIndex, services.state, frame_state, {{0, 0}, {50, 50}}, 1.0f);
    EXPECT_EQ(outcome.tag(), c.tag) << c.name;
  }
  // Two rows expect a mask, and each adds one task below the port. The other rows must leave the
  // graph as it is.
  EXPECT_EQ(port_children().size(), 2u);
}

TEST_F(Prepare, AMaskForASurfaceWithoutTasksIsFatal) {
  // The run needs a mask, and its task needs a parent to be drawn before. A surface without one is
  // treated as a bug and ends the process. EXPECT_DEATH runs the call in a child process, so the
  // test itself goes on.
  services.port.reset();
  PrimitiveList list = list_of({text_run({{0, 0}, {10, 10}}, chain(true))});
  EXPECT_DEATH(prepare(list), vx_test::exact("bug: no task for surface SurfaceIndex(0)"));
}

}  // namespace
}  // namespace vexil
