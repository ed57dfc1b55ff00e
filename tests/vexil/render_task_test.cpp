/*
 * Builds render tasks through the factory functions of `RenderTask` and checks the task graphs,
 * clear modes, caches and GPU blocks that come out. A typical test makes a `RenderTaskGraph`, adds
 * a picture as the source, calls a factory that appends further tasks, and then walks from the
 * returned id down through the children. Task ids count up in the order of adding, so many
 * expectations name tasks by position. Clip mask tests also share a GPU cache, a render task cache
 * and a fake texture cache between calls, and the GPU cache must have a frame open before blocks
 * are requested or written. The death tests pin the exact texts of broken invariants.
 */
#include "vexil/src/render_task.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/task_texture_cache/fake_task_texture_cache.h"
#include "vexil/src/box_shadow.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntRect;
using geom::DeviceIntSize;
using K = RenderTaskKind;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

// The placement is left empty, so the task has a size but no position. A test that checks the
// written rectangle has to fill the placement in itself.
RenderTaskLocation dynamic(DeviceIntSize size) {
  return {RenderTaskLocation::Dynamic{size, std::nullopt}};
}

// A picture task of `size` drawn anywhere, as blur sources usually are.
RenderTaskId add_picture(RenderTaskGraph& graph, DeviceIntSize size,
                         UvLayout uv = UvLayout{UvLayout::Rect{}}) {
  // The content size equals the task size. Callers must keep both sides at 16000 or less, since a
  // larger size yields an empty optional and there would be no task to add.
  std::optional<RenderTask> task = RenderTask::new_picture(
      dynamic(size), {static_cast<float>(size.width), static_cast<float>(size.height)},
      PictureIndex{0}, {0, 0}, uv, kRootSpatialNodeIndex, 1.0f, 0xffff, std::nullopt);
  EXPECT_TRUE(task);
  return graph.add(std::move(*task));
}

// Returns a reference into the graph, so the graph must outlive it. A mismatch prints the tag the
// task really has, which shows at once which task stands at that position.
template <typename Kind>
const Kind& kind_of(const RenderTaskGraph& graph, RenderTaskId id) {
  const Kind* kind = std::get_if<Kind>(&graph[id].kind.value);
  EXPECT_NE(kind, nullptr) << "task " << id.index << " has kind tag " << graph[id].kind.tag();
  return *kind;
}

// Copied into a vector so that tests can compare against a literal list and index with the
// bounds-checked `at`.
std::vector<RenderTaskId> children_of(const RenderTaskGraph& graph, RenderTaskId id) {
  return {graph[id].children.begin(), graph[id].children.end()};
}

// A GPU cache with a frame already open: it is prepared first, then frame 1 begins. Tests that
// request or write blocks take their cache from here.
struct GpuCacheInFrame {
  GpuCacheInFrame() {
    cache.prepare_for_frames();
    cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  }
  GpuCache cache;
};

// The limit is inclusive and holds for each side by itself: 16000x16000 is made, while 16001x1 is
// refused in spite of its tiny area.
TEST(RenderTaskSize, TasksUpTo16000PerSideAreMadeAndLargerOnesAreRefusedWithTheirSize) {
  struct Case {
    DeviceIntSize size;
    bool made;
    const char* log;
  };
  const Case cases[] = {
      {{16000, 16000}, true, nullptr},
      {{16001, 1}, false, "Attempting to create a render task of size 16001x1"},
      {{1, 16001}, false, "Attempting to create a render task of size 1x16001"},
  };
  for (const Case& c : cases) {
    // A new sink for each case keeps the records of one case out of the count of the next.
    log::CaptureSink sink;
    const bool readback = RenderTask::new_readback({{0, 0}, c.size}).has_value();
    // The content is 1x1 in every case, so a refusal here comes from the size of the location and
    // not from the content.
    const bool fixed_picture =
        RenderTask::new_picture({RenderTaskLocation::Fixed{{{5, 5}, c.size}}}, {1, 1},
                                PictureIndex{0}, {0, 0}, {UvLayout::Rect{}}, kRootSpatialNodeIndex,
                                1, 0xffff, std::nullopt)
            .has_value();
    EXPECT_EQ(readback, c.made);
    EXPECT_EQ(fixed_picture, c.made);
    const std::vector<log::Record> records = sink.records();
    if (c.log) {
      // Two records because both factories refuse the size and each logs once. The assertion stops
      // the test here so that `records[0]` is not read from an empty list.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].level, log::Level::Error);
      EXPECT_EQ(records[0].target, "vexil::render_task");
      EXPECT_EQ(records[0].message, c.log);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(RenderTaskPicture, CanMergeOnlyWhenTheContentFitsTheLocation) {
  auto can_merge = [](geom::DeviceSize content) {
    std::optional<RenderTask> task =
        RenderTask::new_picture(dynamic({100, 50}), content, PictureIndex{3}, {1, 2},
                                {UvLayout::Rect{}}, kRootSpatialNodeIndex, 2, 7, std::nullopt);
    EXPECT_EQ(task->clear_mode, TargetClearMode::Transparent);
    EXPECT_TRUE(task->children.empty());
    return std::get<K::Picture>(task->kind.value).can_merge;
  };
  EXPECT_TRUE(can_merge({100, 50}));
  EXPECT_FALSE(can_merge({100.5f, 50}));
  EXPECT_FALSE(can_merge({10, 50.01f}));
}

// ---- blurs ----

struct BlurShape {
  // Runs from the scaling next to the source to the one the vertical pass reads; empty when the
  // blur reads the source directly.
  std::vector<DeviceIntSize> scalings;  // in order
  DeviceIntSize blur_size;
  // Taken from the vertical pass. The horizontal deviation is checked separately, because it
  // differs when x and y were given different values.
  float std_dev;
  DeviceIntSize region;
};

// Follows first children from the horizontal pass to the vertical pass and on through the
// scalings. `src` must lie on that chain, otherwise the walk ends at a task without children and
// `at(0)` throws.
BlurShape blur_shape(const RenderTaskGraph& graph, RenderTaskId src, RenderTaskId horizontal) {
  BlurShape shape;
  const RenderTaskId vertical = children_of(graph, horizontal).at(0);
  const auto& h = kind_of<K::HorizontalBlur>(graph, horizontal);
  const auto& v = kind_of<K::VerticalBlur>(graph, vertical);
  EXPECT_EQ(h.blur_region, v.blur_region);
  shape.blur_size = graph[horizontal].location.size();
  // Both passes run at the same resolution, so one size describes the pair.
  EXPECT_EQ(graph[vertical].location.size(), shape.blur_size);
  shape.std_dev = v.blur_std_deviation;
  shape.region = v.blur_region;
  // Walk the down-scalings back to the source.
  RenderTaskId at = children_of(graph, vertical).at(0);
  while (at != src) {
    // Called for its check alone: whatever stands between the source and the vertical pass has to
    // be a scaling.
    kind_of<K::Scaling>(graph, at);
    // The walk meets the smallest scaling first, so each size goes in at the front. For a 64x64
    // source it meets 16x16, then 32x32, and leaves {32x32, 16x16}.
    shape.scalings.insert(shape.scalings.begin(), graph[at].location.size());
    at = children_of(graph, at).at(0);
  }
  return shape;
}

// A down-scaling step halves the size, the deviation and the blur region together. It needs both
// deviations above 4 and a source that is large enough.
TEST(RenderTaskBlur, DownScalesStrongBlursOfLargeSourcesWhileBothDeviationsExceedFour) {
  struct Case {
    const char* name;
    DeviceIntSize source;
    geom::DeviceSize std_dev;
    BlurShape expected;
  };
  // With deviation 10 the 100x40 region is halved twice to 25x10 as 10 goes to 5 and then 2.5.
  // Deviation 6 stops after one step at 3, with region 50x20. Exactly 4 in x takes no step, though
  // y is 10, and neither does the 8x7 source.
  const Case cases[] = {
      // The loop condition is tested after halving: 5 > 4 takes a second step to 2.5.
      {"sigma 10 on 64", {64, 64}, {10, 10}, {{{32, 32}, {16, 16}}, {16, 16}, 2.5f, {25, 10}}},
      {"sigma x not above 4", {64, 64}, {4, 10}, {{}, {64, 64}, 10, {100, 40}}},
      {"source 8 x 7", {8, 7}, {10, 10}, {{}, {8, 7}, 10, {100, 40}}},
      {"sigma 6 on 64", {64, 64}, {6, 6}, {{{32, 32}}, {32, 32}, 3, {50, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderTaskGraph graph(FrameId{1}, {});
    const RenderTaskId src = add_picture(graph, c.source);
    // The id returned is that of the horizontal pass, which is the end of the chain. The null
    // pointer means that no blur cache is used, so every task is made anew.
    std::optional<RenderTaskId> blur = RenderTask::new_blur(
        c.std_dev, src, graph, RenderTargetKind::Color, TargetClearMode::Zero, nullptr, {100, 40});
    ASSERT_TRUE(blur);
    const BlurShape shape = blur_shape(graph, src, *blur);
    EXPECT_EQ(shape.scalings, c.expected.scalings);
    EXPECT_EQ(shape.blur_size, c.expected.blur_size);
    EXPECT_EQ(shape.std_dev, c.expected.std_dev);
    EXPECT_EQ(shape.region, c.expected.region);
    // The vertical pass blurs by the deviation in y, the horizontal one by that in x.
    EXPECT_EQ(kind_of<K::HorizontalBlur>(graph, *blur).blur_std_deviation,
              c.std_dev.width == c.std_dev.height ? c.expected.std_dev : c.std_dev.width);
    // The source, the scalings and the two passes: for deviation 10 that makes 1 + 2 + 2 = 5
    // tasks.
    EXPECT_EQ(graph.tasks.size(), 1 + c.expected.scalings.size() + 2);
    EXPECT_EQ(graph[*blur].clear_mode, TargetClearMode::Zero);
  }
}

// Two levels of sharing are checked: an identical blur gives back its old id, and a different blur
// of the same source reuses the scaled images.
TEST(RenderTaskBlur, TheBlurCacheSharesDownScalingsAndIdenticalBlurs) {
  RenderTaskGraph graph(FrameId{1}, {});
  const RenderTaskId src = add_picture(graph, {64, 64});
  // The cache hands back ids of tasks in `graph`, so it has to be used together with that graph.
  BlurTaskCache cache;
  auto blur = [&](float sd) {
    return *RenderTask::new_blur({sd, sd}, src, graph, RenderTargetKind::Alpha,
                                 TargetClearMode::Zero, &cache, {64, 64});
  };
  const RenderTaskId first = blur(10);
  const size_t after_first = graph.tasks.size();
  // The repeated request returns the same horizontal pass and leaves the graph untouched.
  EXPECT_EQ(blur(10), first);
  EXPECT_EQ(graph.tasks.size(), after_first);
  // σ 12 also down-scales twice (to 3): the scalings are shared, only the two blurs are new.
  const RenderTaskId second = blur(12);
  EXPECT_NE(second, first);
  EXPECT_EQ(graph.tasks.size(), after_first + 2);
  // The first child of a horizontal pass is its vertical pass, whose own first child is the last
  // scaling. Two steps down therefore reach the 16x16 image.
  const RenderTaskId scaled_first = children_of(graph, children_of(graph, first)[0])[0];
  const RenderTaskId scaled_second = children_of(graph, children_of(graph, second)[0])[0];
  EXPECT_EQ(scaled_first, scaled_second);
}

TEST(RenderTaskScaling, KeepsTheSourceUvLayoutOrTakesRectForAnImage) {
  RenderTaskGraph graph(FrameId{1}, {});
  // The last corner has 2 in its fourth component where the others have 1, so this layout cannot
  // be mistaken for the plain rectangle.
  const UvLayout quad{UvLayout::Quad{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 2}}};
  const RenderTaskId src = add_picture(graph, {10, 10}, quad);
  const RenderTaskId from_task = *RenderTask::new_scaling_with_padding(
      src, graph, RenderTargetKind::Color, {5, 5}, geom::DeviceIntSideOffsets::zero());
  // A scaled task is sampled in place of its source, so it has to carry the same UV layout.
  EXPECT_EQ(graph[from_task].uv_rect_kind(), quad);
  EXPECT_EQ(children_of(graph, from_task), std::vector<RenderTaskId>{src});
  EXPECT_EQ(graph[from_task].clear_mode, TargetClearMode::DontCare);

  const ImageCacheKey image{{api::ImageKey{}, api::ImageRendering::Pixelated, std::nullopt},
                            DeviceIntRect{{1, 2}, {3, 4}}};
  // An image is not a task in the graph. There is no child to depend on and no layout to inherit,
  // hence the rectangle and the empty child list below.
  const RenderTaskId from_image = *RenderTask::new_scaling_with_padding(
      image, graph, RenderTargetKind::Alpha, {8, 9}, {0, 2, 3, 0});
  const auto& scaling = kind_of<K::Scaling>(graph, from_image);
  EXPECT_EQ(scaling.image, image);
  EXPECT_EQ(scaling.padding, (geom::DeviceIntSideOffsets{0, 2, 3, 0}));
  EXPECT_EQ(graph[from_image].uv_rect_kind(), UvLayout{UvLayout::Rect{}});
  EXPECT_EQ(graph[from_image].target_kind(), RenderTargetKind::Alpha);
  EXPECT_TRUE(graph[from_image].children.empty());
}

// Copies of a task own their own quad layout and filter step, a move hands them over, and a
// moved-from layout reads as a rectangle (ASan catches a shared or lost heap part).
TEST(RenderTaskRecord, CopiesAndMovesKeepQuadLayoutsAndFilterStepsApart) {
  const UvLayout quad{UvLayout::Quad{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 2}}};
  const UvLayout rect{UvLayout::Rect{}};
  std::optional<RenderTask> picture =
      RenderTask::new_picture(dynamic({4, 4}), {4, 4}, PictureIndex{0}, {0, 0}, quad,
                              kRootSpatialNodeIndex, 1.0f, 0xffff, std::nullopt);
  ASSERT_TRUE(picture);
  // Taken before the move, so it must still hold the quad after `picture` has given its own away.
  RenderTask copy = *picture;
  EXPECT_EQ(copy.uv_rect_kind(), quad);
  RenderTask moved = std::move(*picture);
  EXPECT_EQ(moved.uv_rect_kind(), quad);
  // Moving out of `*picture` leaves the optional engaged, so reading through it is valid; just the
  // task inside has been moved from.
  EXPECT_EQ(picture->uv_rect_kind(), rect);
  *picture = copy;
  // Assigning to a moved-from task must make it whole again, not merely leave it destructible.
  EXPECT_EQ(picture->uv_rect_kind(), quad);
  copy = *picture;  // over a held quad
  // One side went through a copy and an assignment, the other through a move. Comparing the whole
  // picture kind shows that the remaining fields came along with the layout.
  EXPECT_EQ(std::get<K::Picture>(copy.kind.value), std::get<K::Picture>(moved.kind.value));

  K::SvgFilter filter{SvgFilterStep{SvgFilterStep::Opacity{0.5f}}, std::nullopt, {}, quad};
  K::SvgFilter other = filter;
  // Changing the copy's opacity to 0.25 must leave the original at 0.5, which fails if the two
  // share one filter step.
  std::get<SvgFilterStep::Opacity>(other.info->value).opacity = 0.25f;
  EXPECT_EQ(std::get<SvgFilterStep::Opacity>(filter.info->value).opacity, 0.5f);
  EXPECT_FALSE(other == filter);
  other = filter;
  EXPECT_TRUE(other == filter);
  // The steps are equal again at this point, so the inequality that follows can come from the
  // layout alone.
  other.uv_rect_kind = rect;
  EXPECT_FALSE(other == filter);

  // No capacity is reserved, so growth relocates the records already stored. `filter` is copied
  // into each task and stays intact for the comparison afterwards.
  std::vector<RenderTask> tasks;
  for (int i = 0; i < 40; ++i) {  // grows the vector through several moves of every record
    tasks.push_back(RenderTask{
        dynamic({4, 4}), {}, RenderTaskKind{filter}, std::nullopt, TargetClearMode::Transparent});
  }
  for (const RenderTask& task : tasks) {
    EXPECT_EQ(std::get<K::SvgFilter>(task.kind.value), filter);
    EXPECT_EQ(task.uv_rect_kind(), quad);
  }
}

// ---- clip masks ----

TEST(RenderTaskMask, ClearsToOneWhenFastClearsAnImageOrARectangleClipLeavingTheCoordinateSystem) {
  using R = MaskClip::Rectangle;
  struct Case {
    bool fast_clears;
    std::vector<MaskClip> clips;
    TargetClearMode expected;
  };
  // With fast clears off, a `Clip` rectangle whose flag is false or an image forces a clear to
  // one. A `ClipOut` rectangle with the same flag does not, nor does a rounded rectangle. In the
  // mixed cases the deciding clip comes second, so looking at the first clip alone would give the
  // wrong mode. Fast clears choose one even for a clip that needs no clear.
  std::vector<Case> cases = {
      {false,
       {{R{api::ClipMode::Clip, true}}, {MaskClip::RoundedRectangle{}}},
       TargetClearMode::DontCare},
      {true, {{R{api::ClipMode::Clip, true}}}, TargetClearMode::One},
      {false,
       {{R{api::ClipMode::Clip, true}}, {R{api::ClipMode::Clip, false}}},
       TargetClearMode::One},
      {false, {{R{api::ClipMode::ClipOut, false}}}, TargetClearMode::DontCare},
      // An image that fails leaves its clip out rather than the target's old contents in.
      {false, {{R{api::ClipMode::ClipOut, false}}, {MaskClip::Image{}}}, TargetClearMode::One},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Caches and graph are new for every case, so no earlier mask can influence the result.
    GpuCacheInFrame gpu;
    RenderTaskCache cache;
    vx_test::FakeTaskTextureCache textures;
    RenderTaskGraph graph(FrameId{1}, {});
    FrameBuilderConfig config;
    config.gpu_supports_fast_clears = cases[i].fast_clears;
    std::optional<RenderTaskId> mask =
        RenderTask::new_mask({{3, 4}, {20, 10}}, {5, 2}, SpatialNodeIndex{2}, cases[i].clips,
                             {gpu.cache, cache, textures}, graph, 1.5f, config);
    ASSERT_TRUE(mask);
    EXPECT_EQ(graph[*mask].clear_mode, cases[i].expected);
    EXPECT_EQ(graph[*mask].location.size(), (DeviceIntSize{20, 10}));
    const auto& kind = kind_of<K::ClipMask>(graph, *mask);
    EXPECT_EQ(kind.clip_node_range, (ClipNodeRange{5, 2}));
    // The location carries just the 20x10 size, so the mask's origin of {3, 4} has to survive in
    // the kind.
    EXPECT_EQ(kind.actual_rect, (DeviceIntRect{{3, 4}, {20, 10}}));
    EXPECT_EQ(graph[*mask].target_kind(), RenderTargetKind::Alpha);
  }
}

// Makes a source that is ready for `new_mask`: it has a cache key and clip data already pushed to
// the GPU cache. `cache_handle` stays empty until a mask is built. The cache passed in must have a
// frame open.
BoxShadowClipSource shadow_source(GpuCache& gpu_cache) {
  BoxShadowClipSource source;
  source.minimal_shadow_rect = {{2, 3}, {30, 30}};
  BoxShadowCacheKey key;
  key.blur_radius_dp = 3;
  key.original_alloc_size = {40, 40};
  source.cache_key = std::make_pair(DeviceIntSize{40, 40}, key);
  // The handle is new and has no data yet, so the cache grants a request to fill it. One block is
  // enough to give the handle an address.
  std::optional<GpuDataRequest> request = gpu_cache.request(source.clip_data_handle);
  request->push(std::array<float, 4>{1, 2, 3, 4});
  return source;
}

// The first mask with a shadow adds the tasks that draw the blurred shadow into the texture cache;
// a later one with the same key adds just itself.
TEST(RenderTaskMask, ABoxShadowClipDrawsItsBlurredMaskIntoTheCacheOnce) {
  GpuCacheInFrame gpu;
  RenderTaskCache cache;
  vx_test::FakeTaskTextureCache textures;
  RenderTaskGraph graph(FrameId{1}, {});
  BoxShadowClipSource source = shadow_source(gpu.cache);
  // The clip points at `source`, and building the mask stores the cache handle there. The source
  // must therefore stay alive and in place while the clips are in use.
  std::vector<MaskClip> clips = {{MaskClip::BoxShadow{&source}}};
  const FrameBuilderConfig config;

  const RenderTaskId mask =
      *RenderTask::new_mask({{0, 0}, {50, 50}}, {0, 1}, kRootSpatialNodeIndex, clips,
                            {gpu.cache, cache, textures}, graph, 2, config);
  // Region, vertical blur, horizontal blur, then the mask.
  ASSERT_EQ(graph.tasks.size(), 4u);
  EXPECT_EQ(mask, RenderTaskId{3});
  // Only the horizontal pass is listed as cacheable, because it is the one whose output is kept.
  // The region and the vertical pass are steps on the way to it.
  ASSERT_EQ(graph.cacheable_render_tasks, std::vector<RenderTaskId>{RenderTaskId{2}});
  const auto& region = kind_of<K::ClipRegion>(graph, RenderTaskId{0});
  EXPECT_EQ(region.local_pos, (geom::LayoutPoint{2, 3}));
  EXPECT_EQ(region.clip_data_address, gpu.cache.get_address(source.clip_data_handle));
  EXPECT_EQ(graph[RenderTaskId{0}].clear_mode, TargetClearMode::DontCare);
  const auto& blur = kind_of<K::HorizontalBlur>(graph, RenderTaskId{2});
  // The deviation is the key's blur radius of 3. That is not above 4, so no down-scaling is added
  // and the count of four tasks holds.
  EXPECT_EQ(blur.blur_std_deviation, 3.0f);
  EXPECT_EQ(blur.target_kind, RenderTargetKind::Alpha);
  EXPECT_EQ(graph[RenderTaskId{2}].clear_mode, TargetClearMode::Zero);
  EXPECT_TRUE(std::holds_alternative<RenderTaskLocation::TextureCache>(
      graph[RenderTaskId{2}].location.value));
  ASSERT_TRUE(source.cache_handle);
  const TextureCacheHandle texture = cache.get_cache_entry(*source.cache_handle).handle;
  EXPECT_EQ(textures.entry(texture)->descriptor.format, api::ImageFormat::R8);

  // A second mask with the same shadow finds the cached drawing.
  RenderTask::new_mask({{0, 0}, {50, 50}}, {0, 1}, kRootSpatialNodeIndex, clips,
                       {gpu.cache, cache, textures}, graph, 2, config);
  // Four tasks from before plus the second mask. The update count of 1 below confirms that the
  // shadow was not drawn again.
  EXPECT_EQ(graph.tasks.size(), 5u);
  EXPECT_EQ(textures.updates, 1);
}

// Masks of one frame build under a request stamp skip the box-shadow requests an earlier mask of
// the build made under the same key; the graph, the cache entries and the texture updates are
// those of masks that request every time, over random frames of masks, key changes and
// evictions.
TEST(RenderTaskMask, AStampedBuildRequestsEachShadowOnceWithThePlainResults) {
  // Everything one side changes is kept here, including the sources, since building a mask writes
  // to them. The two worlds share no state and differ just in whether a stamp is passed.
  struct World {
    GpuCacheInFrame gpu;
    RenderTaskCache cache;
    vx_test::FakeTaskTextureCache textures;
    std::vector<BoxShadowClipSource> sources;
  };
  World plain;
  World stamped;
  for (World* w : {&plain, &stamped}) {
    // The four sources start with equal keys, so different clips can lead to one cache entry. The
    // vectors are not resized afterwards, which keeps the pointers held by the clips valid.
    for (int i = 0; i < 4; ++i) w->sources.push_back(shadow_source(w->gpu.cache));
  }
  const FrameBuilderConfig config;
  // A fixed seed makes the same sequence of frames on every run, so a failing frame number can be
  // reproduced.
  uint64_t rng = 0x9e3779b97f4a7c15u;
  const auto below = [&rng](uint64_t n) {
    // A linear congruential step; unsigned overflow wraps by definition. The result is drawn from
    // the upper bits because the low bits of such a generator repeat quickly. `n` must not be
    // zero.
    rng = rng * 6364136223846793005u + 1442695040888963407u;
    return (rng >> 33) % n;
  };
  const auto set_key = [](BoxShadowClipSource& source, int32_t blur) {
    BoxShadowCacheKey key;
    key.blur_radius_dp = blur;
    key.original_alloc_size = {40, 40};
    // The size changes along with the blur, for example 42x40 for a blur of 2, so a changed key
    // also asks for a texture of another size.
    source.cache_key = std::make_pair(DeviceIntSize{40 + blur, 40}, key);
  };

  int skipped_requests = 0;
  // The GPU caches stay in their first frame throughout, so the clip data pushed at the start need
  // not be requested again. Just the graphs, the stamps and the task caches move on.
  for (uint32_t frame = 1; frame <= 300; ++frame) {
    RenderTaskGraph plain_graph(FrameId{frame}, {});
    RenderTaskGraph stamped_graph(FrameId{frame}, {});
    // One stamp covers all masks of this frame. The next frame needs a new one, because the
    // eviction at the end of a frame may drop entries that a reused stamp would still count as
    // requested.
    const uint64_t stamp = new_mask_request_stamp();
    const uint64_t masks = below(12);
    for (uint64_t m = 0; m < masks; ++m) {
      // Between masks the clip's key may change, as a new scale gives it.
      if (below(8) == 0) {
        // The choice is drawn once and applied to both worlds. Drawing it separately for each
        // would let their inputs drift apart.
        const size_t s = below(4);
        const auto blur = static_cast<int32_t>(below(3));
        set_key(plain.sources[s], blur);
        set_key(stamped.sources[s], blur);
      }
      std::vector<MaskClip> plain_clips;
      std::vector<MaskClip> stamped_clips;
      // One to three clips, and the same source may turn up twice within a mask, so skipping is
      // exercised inside a mask as well as between masks.
      for (uint64_t c = 0, n = 1 + below(3); c < n; ++c) {
        const size_t s = below(4);
        plain_clips.push_back({MaskClip::BoxShadow{&plain.sources[s]}});
        stamped_clips.push_back({MaskClip::BoxShadow{&stamped.sources[s]}});
      }
      const int plain_before = plain.textures.requests;
      const int stamped_before = stamped.textures.requests;
      const std::optional<RenderTaskId> a = RenderTask::new_mask(
          {{0, 0}, {50, 50}}, {0, 1}, kRootSpatialNodeIndex, plain_clips,
          {plain.gpu.cache, plain.cache, plain.textures}, plain_graph, 2, config);
      const std::optional<RenderTaskId> b = RenderTask::new_mask(
          {{0, 0}, {50, 50}}, {0, 1}, kRootSpatialNodeIndex, stamped_clips,
          {stamped.gpu.cache, stamped.cache, stamped.textures, stamp}, stamped_graph, 2, config);
      // The requests the plain mask made beyond those of the stamped one. If plain makes 3 and
      // stamped 1, this adds 2.
      skipped_requests +=
          (plain.textures.requests - plain_before) - (stamped.textures.requests - stamped_before);
      // Both graphs are built from the same input, so ids must agree. Stopping at the first
      // difference names the mask where it arose, before later masks pile up further ones.
      ASSERT_EQ(a, b) << "frame " << frame << " mask " << m;
    }
    // Must hold before the loop, which indexes both graphs with one counter.
    ASSERT_EQ(plain_graph.tasks.size(), stamped_graph.tasks.size()) << "frame " << frame;
    for (size_t t = 0; t < plain_graph.tasks.size(); ++t) {
      EXPECT_EQ(plain_graph.tasks[t].kind.tag(), stamped_graph.tasks[t].kind.tag());
      EXPECT_EQ(plain_graph.tasks[t].location.size(), stamped_graph.tasks[t].location.size());
    }
    ASSERT_EQ(plain_graph.cacheable_render_tasks, stamped_graph.cacheable_render_tasks);
    ASSERT_EQ(plain.textures.updates, stamped.textures.updates) << "frame " << frame;
    for (size_t s = 0; s < 4; ++s) {
      // Handles can be compared across the worlds because both caches see the same order of
      // insertions and evictions.
      ASSERT_EQ(plain.sources[s].cache_handle, stamped.sources[s].cache_handle);
    }
    // Now and then a frame's end drops what it did not use.
    if (below(3) == 0) {
      // Textures are evicted before `begin_frame` receives the texture cache, so the task cache
      // sees which textures are gone. Both worlds do this in the same frame, or their update
      // counts would part.
      for (World* w : {&plain, &stamped}) {
        w->textures.evict_unused();
        w->cache.begin_frame(w->textures);
      }
    }
  }
  // The stamp saved requests, so the comparison covered the path that skips them.
  EXPECT_GT(skipped_requests, 100);
}

// A shadow clip must have its key and its clip data in place before the mask is built; `new_mask`
// does not fill in either.
TEST(RenderTaskMaskDeathTest, ABoxShadowWithoutItsKeyOrClipDataIsABug) {
  GpuCacheInFrame gpu;
  RenderTaskCache cache;
  vx_test::FakeTaskTextureCache textures;
  RenderTaskGraph graph(FrameId{1}, {});
  const FrameBuilderConfig config;
  // Neither the key nor the clip data is set. The text expected below therefore also shows that
  // the key is checked first.
  BoxShadowClipSource no_key;
  std::vector<MaskClip> clips = {{MaskClip::BoxShadow{&no_key}}};
  EXPECT_DEATH(RenderTask::new_mask({{0, 0}, {5, 5}}, {}, kRootSpatialNodeIndex, clips,
                                    {gpu.cache, cache, textures}, graph, 1, config),
               vx_test::exact("bug: no cache key set"));
  // Starts from a complete source and takes away the clip data alone, so the key check passes and
  // the address lookup is what stops. The earlier death ran in a child process, so the graph and
  // caches here are unchanged by it.
  BoxShadowClipSource no_data = shadow_source(gpu.cache);
  no_data.clip_data_handle = GpuCacheHandle{};
  clips = {{MaskClip::BoxShadow{&no_data}}};
  EXPECT_DEATH(RenderTask::new_mask({{0, 0}, {5, 5}}, {}, kRootSpatialNodeIndex, clips,
                                    {gpu.cache, cache, textures}, graph, 1, config),
               vx_test::exact("handle not requested or allocated!"));
}

// ---- SVG filter graphs ----

// The filter step of each task added after the source, in order: the step's tag, or 100 + the
// kind's tag for a task that is not a filter step (the blurs).
std::vector<int> added_steps(const RenderTaskGraph& graph) {
  std::vector<int> out;
  // Starts at 1 because the source picture has to be task 0.
  for (size_t i = 1; i < graph.tasks.size(); ++i) {
    const auto* step = std::get_if<K::SvgFilter>(&graph.tasks[i].kind.value);
    // The tag is the position of the step among the variant's alternatives, so reordering those
    // alternatives changes the numbers the tests expect.
    out.push_back(step ? static_cast<int>(step->info->value.index())
                       : 100 + static_cast<int>(graph.tasks[i].kind.tag()));
  }
  return out;
}

// Inputs are converted to the colour space of the node that reads them, and a linear result is
// converted back to sRGB at the end of the chain.
TEST(RenderTaskSvgFilter, EachNodeMakesItsTasksWithColourSpaceConversionsBetweenThem) {
  using FK = api::FilterPrimitiveKind;
  using api::ColorSpace;
  const auto source = api::FilterPrimitiveInput::source();
  const auto previous = api::FilterPrimitiveInput::previous();
  // The small numbers are positions in the step variant. 103 and 104 are 100 plus the kind tags 3
  // and 4 of the vertical and horizontal blur.
  constexpr int kBlend = 0, kFlood = 1, kToSrgb = 2, kToLinear = 3, kOpacity = 4, kShadow = 6,
                kOffset = 7, kTransfer = 8, kIdentity = 10, kVBlur = 103, kHBlur = 104;
  struct Case {
    const char* name;
    std::vector<api::FilterPrimitive> primitives;
    std::vector<int> steps;
  };
  // A linear flood has no input and so gets just the closing conversion. The linear blend reads
  // two sRGB inputs and gets a conversion for each. The blurs have deviation 2 at scale 2, which
  // is 4 and not above it, so no down-scaling shows up in the lists.
  const std::vector<Case> cases = {
      {"linear flood", {{{FK::Flood{{1, 0, 0, 1}}}, ColorSpace::LinearRgb}}, {kFlood, kToSrgb}},
      {"srgb opacity", {{{FK::Opacity{source, 0.5f}}, ColorSpace::Srgb}}, {kOpacity}},
      {"linear opacity of the source",
       {{{FK::Opacity{source, 0.5f}}, ColorSpace::LinearRgb}},
       {kToLinear, kOpacity, kToSrgb}},
      {"identity passes through", {{{FK::Identity{source}}, ColorSpace::Srgb}}, {}},
      {"blur", {{{FK::Blur{source, 2}}, ColorSpace::Srgb}}, {kIdentity, kVBlur, kHBlur}},
      {"drop shadow",
       {{{FK::DropShadow{source, {{1, 2}, {0, 0, 0, 1}, 2}}}, ColorSpace::Srgb}},
       {kOffset, kVBlur, kHBlur, kShadow}},
      {"linear node reading an srgb node",
       {{{FK::Offset{source, {1, 1}}}, ColorSpace::Srgb},
        {{FK::Blend{previous, source, api::MixBlendMode::Multiply}}, ColorSpace::LinearRgb}},
       {kOffset, kToLinear, kToLinear, kBlend, kToSrgb}},
      {"an input naming a later node reads the source",
       {{{FK::Opacity{api::FilterPrimitiveInput::primitive_index(5), 1}}, ColorSpace::Srgb}},
       {kOpacity}},
      {"component transfers take the filter data in turn",
       {{{FK::ComponentTransfer{source}}, ColorSpace::Srgb},
        {{FK::ComponentTransfer{previous}}, ColorSpace::Srgb}},
       {kTransfer, kTransfer}},
  };
  SFilterData gamma;
  gamma.g_func = {SFilterDataComponent::Gamma{1, 2, 3}};
  SFilterData linear;
  linear.a_func = {SFilterDataComponent::Linear{4, 5}};
  // One entry for each of the two component transfers in the last case. The other cases have no
  // such node and leave the list unused.
  const std::vector<SFilterData> filter_datas = {gamma, linear};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderTaskGraph graph(FrameId{1}, {});
    const RenderTaskId src = add_picture(graph, {40, 30});
    std::optional<RenderTaskId> result = RenderTask::new_svg_filter(
        c.primitives, filter_datas, graph, {40, 30}, {UvLayout::Rect{}}, src, 2.0f);
    ASSERT_TRUE(result);
    EXPECT_EQ(added_steps(graph), c.steps);
    // A chain that merely passes its input through adds nothing and returns the source's id.
    // Otherwise the result is the task added last.
    if (c.steps.empty()) {
      EXPECT_EQ(*result, src);
    } else {
      EXPECT_EQ(result->index, graph.tasks.size() - 1);
    }
  }
}

TEST(RenderTaskSvgFilter, NodeParametersAreScaledAndWired) {
  using FK = api::FilterPrimitiveKind;
  const auto source = api::FilterPrimitiveInput::source();
  RenderTaskGraph graph(FrameId{1}, {});
  const RenderTaskId src = add_picture(graph, {40, 30});
  const std::vector<api::FilterPrimitive> primitives = {
      {{FK::DropShadow{source, {{1, 2}, {0.5f, 0, 0, 1}, 2}}}, api::ColorSpace::Srgb}};
  // The scale of 2 applies to lengths: the offset {1, 2} becomes {2, 4} and the deviation 2
  // becomes 4. The filter data can be empty because no component transfer is present.
  const RenderTaskId result =
      *RenderTask::new_svg_filter(primitives, {}, graph, {40, 30}, {UvLayout::Rect{}}, src, 2.0f);
  // Offset, vertical and horizontal blur, drop shadow.
  const auto& offset =
      std::get<SvgFilterStep::Offset>(kind_of<K::SvgFilter>(graph, RenderTaskId{1}).info->value);
  EXPECT_EQ(offset.offset, (geom::DeviceVector{2, 4}));
  EXPECT_EQ(kind_of<K::VerticalBlur>(graph, RenderTaskId{2}).blur_std_deviation, 4.0f);
  // The region is still the full content size, since a deviation of exactly 4 causes no halving.
  EXPECT_EQ(kind_of<K::VerticalBlur>(graph, RenderTaskId{2}).blur_region, (DeviceIntSize{40, 30}));
  // Order matters here: the unshadowed content comes first, then the blurred shadow, which is the
  // horizontal pass with id 3.
  EXPECT_EQ(children_of(graph, result), (std::vector<RenderTaskId>{src, RenderTaskId{3}}));
  EXPECT_EQ(graph[result].location.size(), (DeviceIntSize{40, 30}));
  EXPECT_EQ(graph[result].clear_mode, TargetClearMode::Transparent);
}

TEST(RenderTaskSvgFilter, NoNodesIsTheSourceItself) {
  RenderTaskGraph graph(FrameId{1}, {});
  const RenderTaskId src = add_picture(graph, {4, 4});
  EXPECT_EQ(RenderTask::new_svg_filter({}, {}, graph, {4, 4}, {UvLayout::Rect{}}, src, 1), src);
  EXPECT_EQ(graph.tasks.size(), 1u);
}

// ---- GPU blocks ----

std::vector<GpuBlockData> blocks_written(GpuCache& cache, RenderTask& task) {
  // Blocks are appended to the pending list, so whatever lies past the old length was written by
  // this call. An empty result means that the task wrote nothing.
  const size_t before = cache.texture.pending_blocks.size();
  task.write_gpu_blocks(cache);
  return {cache.texture.pending_blocks.begin() + static_cast<ptrdiff_t>(before),
          cache.texture.pending_blocks.end()};
}

GpuBlockData b(float x, float y, float z, float w) {
  return GpuBlockData::from(std::array<float, 4>{x, y, z, w});
}

TEST(RenderTaskGpuBlocks, PicturesWriteTheirPlacedRectLayerAndUvLayoutOnce) {
  GpuCacheInFrame gpu;
  const UvLayout quad{UvLayout::Quad{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 2}}};
  RenderTask task = *RenderTask::new_picture(dynamic({30, 40}), {30, 40}, PictureIndex{0}, {0, 0},
                                             quad, kRootSpatialNodeIndex, 1, 0, std::nullopt);
  // Placed by hand, as the allocator of render targets is not part of this test. Origin {10, 20}
  // with size 30x40 gives the corners 10, 20, 40, 60 in the first block.
  std::get<RenderTaskLocation::Dynamic>(task.location.value).placement =
      RenderTaskLocation::DynamicPlacement{{10, 20}, RenderTargetIndex{2}};
  // The rectangle, then the target index 2 as the layer, then the four corners of the quad in
  // their own order.
  const std::vector<GpuBlockData> expected = {b(10, 20, 40, 60), b(2, 0, 0, 0), b(0, 0, 0, 1),
                                              b(1, 0, 0, 1),     b(0, 1, 0, 1), b(1, 1, 0, 2)};
  EXPECT_EQ(blocks_written(gpu.cache, task), expected);
  // Valid blocks are only marked used.
  EXPECT_TRUE(blocks_written(gpu.cache, task).empty());

  RenderTask fixed = *RenderTask::new_picture({RenderTaskLocation::Fixed{{{5, 6}, {7, 8}}}}, {7, 8},
                                              PictureIndex{0}, {0, 0}, {UvLayout::Rect{}},
                                              kRootSpatialNodeIndex, 1, 0, std::nullopt);
  // A fixed location supplies its own origin: {5, 6} plus 7x8 ends at 12, 14, on layer 0. The
  // rectangle layout adds no corner blocks, so two blocks remain instead of six.
  EXPECT_EQ(blocks_written(gpu.cache, fixed),
            (std::vector<GpuBlockData>{b(5, 6, 12, 14), b(0, 0, 0, 0)}));
}

TEST(RenderTaskGpuBlocks, FilterStepsWriteTheirParametersAndOtherKindsNothing) {
  struct Case {
    const char* name;
    SvgFilterStep step;
    std::vector<GpuBlockData> extra;
  };
  // Ascending values make any change in the order of the coefficients visible in the five blocks.
  std::array<float, 20> matrix{};
  for (size_t i = 0; i < 20; ++i) matrix[i] = static_cast<float>(i);
  // Red and blue stay identity and write nothing, so the green block is followed directly by the
  // alpha block. Unused components are filled with zero.
  SFilterData transfer;
  transfer.g_func = {SFilterDataComponent::Linear{2, 3}};
  transfer.a_func = {SFilterDataComponent::Gamma{4, 5, 6}};
  const std::vector<Case> cases = {
      {"flood, not premultiplied",
       {SvgFilterStep::Flood{{1, 0.5f, 0.25f, 0.5f}}},
       {b(1, 0.5f, 0.25f, 0.5f)}},
      {"drop shadow", {SvgFilterStep::DropShadow{{0, 0, 1, 0.5f}}}, {b(0, 0, 1, 0.5f)}},
      {"colour matrix",
       {SvgFilterStep::ColorMatrix{matrix}},
       {b(0, 1, 2, 3), b(4, 5, 6, 7), b(8, 9, 10, 11), b(12, 13, 14, 15), b(16, 17, 18, 19)}},
      {"component transfer",
       {SvgFilterStep::ComponentTransfer{transfer}},
       {b(2, 3, 0, 0), b(4, 5, 6, 0)}},
      {"arithmetic composite",
       {SvgFilterStep::Composite{{api::CompositeOperator::Arithmetic{{1, 2, 3, 4}}}}},
       {b(1, 2, 3, 4)}},
      {"other composite", {SvgFilterStep::Composite{{api::CompositeOperator::Xor{}}}}, {}},
      {"opacity", {SvgFilterStep::Opacity{0.5f}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuCacheInFrame gpu;
    RenderTask task{dynamic({4, 4}),
                    {},
                    {K::SvgFilter{c.step, std::nullopt, {}, UvLayout{UvLayout::Rect{}}}},
                    std::nullopt,
                    TargetClearMode::Transparent};
    std::vector<GpuBlockData> written = blocks_written(gpu.cache, task);
    // The erase below needs two elements to remove, so the test stops here if fewer were written.
    ASSERT_GE(written.size(), 2u);
    written.erase(written.begin(), written.begin() + 2);  // the UV blocks
    EXPECT_EQ(written, c.extra);
    EXPECT_TRUE(blocks_written(gpu.cache, task).empty());
  }

  GpuCacheInFrame gpu;
  // A clip mask has no blocks of its own, not even the UV rectangle that pictures and filter steps
  // write.
  RenderTask mask{dynamic({4, 4}), {}, {K::ClipMask{}}, std::nullopt, TargetClearMode::One};
  EXPECT_TRUE(blocks_written(gpu.cache, mask).empty());
}

// A table or discrete channel expands to 256 entries packed four to a block, which is 64 blocks.
// Two such channels make 128, and the identity channels green and alpha leave no gap.
TEST(RenderTaskFilterData, TablesHold256EntriesAndIdentityChannelsNothing) {
  GpuCacheInFrame gpu;
  SFilterData data;
  data.r_func = {SFilterDataComponent::Table{{0, 1}}};
  data.b_func = {SFilterDataComponent::Discrete{{0, 1}}};
  GpuCacheHandle handle;
  {
    std::optional<GpuDataRequest> request = gpu.cache.request(handle);
    push_filter_data(data, *request);
    EXPECT_EQ(request->block_count(), 128u);
  }
  const std::vector<GpuBlockData>& blocks = gpu.cache.texture.pending_blocks;
  // Finds an entry by its table, block and component. Entry 51 of table 0 is block 12, component
  // 3; entry 128 of table 1 is block 64 + 32 = 96, component 0. Table 1 is blue, since green wrote
  // nothing.
  auto entry = [&](size_t table, size_t e) { return blocks[64 * table + e / 4].data[e % 4]; };
  EXPECT_FLOAT_EQ(entry(0, 51), 0.2f);  // the ramp e / 255
  EXPECT_EQ(entry(0, 255), 1.0f);
  EXPECT_EQ(entry(1, 127), 0.0f);  // floor(2e / 255) steps at 128
  EXPECT_EQ(entry(1, 128), 1.0f);
}

// ---- the rest of the task interface ----

TEST(RenderTaskDeathTest, BrokenInvariantsStopWithTheirTexts) {
  // The location lies in the texture cache, where the content is kept already, so marking such a
  // task for saving is a misuse.
  RenderTask cached{{RenderTaskLocation::TextureCache{CacheTextureId{1}, 0, {}}},
                    {},
                    {K::Gradient{}},
                    std::nullopt,
                    TargetClearMode::DontCare};
  EXPECT_DEATH(cached.mark_for_saving(),
               vx_test::exact("Unable to mark a permanently cached task for saving!"));
  // A readback has neither a UV layout nor a texture handle, so both queries stop, each with its
  // own text.
  RenderTask readback = *RenderTask::new_readback({{0, 0}, {4, 4}});
  EXPECT_DEATH(readback.uv_rect_kind(), vx_test::exact("bug: unexpected render task"));
  GpuCache gpu_cache;
  EXPECT_DEATH(readback.get_texture_address(gpu_cache),
               vx_test::exact("texture handle not supported for this task kind"));
  // A picture does support a texture address, but its blocks have not been written. It gets past
  // the check on the kind and stops at the unallocated handle instead.
  RenderTask picture =
      *RenderTask::new_picture(dynamic({4, 4}), {4, 4}, PictureIndex{0}, {0, 0}, {UvLayout::Rect{}},
                               kRootSpatialNodeIndex, 1, 0, std::nullopt);
  EXPECT_DEATH(picture.get_texture_address(gpu_cache),
               vx_test::exact("handle not requested or allocated!"));
}

// Marking stores a placeholder in `saved_index` rather than a real target index.
TEST(RenderTaskMarkForSaving, FramebufferAndDynamicTasksGetThePendingIndex) {
  RenderTask readback = *RenderTask::new_readback({{0, 0}, {4, 4}});
  readback.mark_for_saving();
  EXPECT_EQ(readback.saved_index, kPendingSavedTargetIndex);
}

}  // namespace
}  // namespace vexil
