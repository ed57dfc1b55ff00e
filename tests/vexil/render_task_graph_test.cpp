/*
 * Builds small render task graphs and checks what generate_passes and write_task_data make of
 * them. Dependencies say which task reads which, and generate_passes turns them into a list of
 * passes in which children are drawn before their readers. The call also changes the graph: where
 * a reader comes more than one pass after its child, it may save the child's target, or append a
 * blit task and point the reader at that. Later tests cover the storage passed from one graph to
 * the next and the bookkeeping the pass walk relies on.
 */
#include "vexil/src/render_task_graph.h"

#include "tests/support/death/exact_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntSize;
using K = RenderTaskKind;

constexpr DeviceIntSize kScreen{800, 600};

RenderTaskLocation dynamic(DeviceIntSize size) {
  return {RenderTaskLocation::Dynamic{size, std::nullopt}};
}

RenderTask task_of(RenderTaskLocation location, RenderTaskKind kind) {
  return RenderTask{
      std::move(location), {}, std::move(kind), std::nullopt, TargetClearMode::Transparent};
}

RenderTask picture(RenderTaskLocation location) {
  return *RenderTask::new_picture(std::move(location), {1, 1}, PictureIndex{0}, {0, 0},
                                  {UvLayout::Rect{}}, kRootSpatialNodeIndex, 1, 0, std::nullopt);
}

// The Fixed location is what makes its pass the framebuffer pass; the other pictures here are
// Dynamic and go off screen.
RenderTask main_picture() { return picture({RenderTaskLocation::Fixed{{{0, 0}, kScreen}}}); }

RenderTask blur(DeviceIntSize size) { return task_of(dynamic(size), {K::HorizontalBlur{}}); }

// Builds a graph by hand: each call adds a task whose children are given by id, tasks that may
// be added later.
struct GraphBuilder {
  RenderTaskGraph graph{FrameId{1}, {}};

  RenderTaskId add(RenderTask task, std::vector<uint32_t> children = {}) {
    // Children are attached before the task enters the graph, so an id may name a task added
    // later; add_dependency would abort on such an id.
    for (uint32_t c : children) task.children.push_back(RenderTaskId{c});
    return graph.add(std::move(task));
  }
  // A chain `first` → `first + 1` → … of `count` blurs; returns the first.
  RenderTaskId chain(size_t count) {
    // Ids follow the order of adding, so the next id is the current task count. With one task in
    // the graph, chain(3) adds 1 → 2 → 3 and returns 1; the last blur gets no child.
    const auto first = static_cast<uint32_t>(graph.tasks.size());
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint32_t> children;
      if (i + 1 < count) children.push_back(first + static_cast<uint32_t>(i) + 1);
      add(blur({10, 10}), children);
    }
    return RenderTaskId{first};
  }
};

std::vector<std::vector<uint32_t>> pass_tasks(const std::vector<RenderPass>& passes) {
  std::vector<std::vector<uint32_t>> out;
  for (const RenderPass& pass : passes) {
    out.emplace_back();
    for (RenderTaskId id : pass.tasks) out.back().push_back(id.index);
  }
  return out;
}

TEST(RenderTaskGraphPasses, AMainTaskAloneIsOneFramebufferPass) {
  GraphBuilder b;
  const RenderTaskId main = b.add(main_picture());
  std::vector<RenderPass> passes = b.graph.generate_passes(main, kScreen, false);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_TRUE(passes[0].is_main_framebuffer());
  EXPECT_EQ(pass_tasks(passes), (std::vector<std::vector<uint32_t>>{{0}}));
  EXPECT_EQ(passes[0].screen_size, kScreen);
}

TEST(RenderTaskGraphPasses, TasksGoDeepestFirstAndTheLongerPathDecides) {
  // picture 0 → blur 1 → blur 2 → picture 3, and 0 reads 3 directly as well.
  GraphBuilder b;
  b.add(main_picture(), {1, 3});
  b.add(blur({300, 200}), {2});
  b.add(task_of(dynamic({100, 400}), {K::VerticalBlur{}}), {3});
  b.add(picture(dynamic({50, 50})));
  // Task 3 is one step from the root by the direct read and three by way of the blurs. The longer
  // path has to win: one pass before the root, task 3 would be drawn after task 2, which reads it.
  // The last argument says whether the GPU supports fast clears and reaches the target lists, as
  // checked below.
  std::vector<RenderPass> passes = b.graph.generate_passes(RenderTaskId{0}, kScreen, true);
  EXPECT_EQ(pass_tasks(passes), (std::vector<std::vector<uint32_t>>{{3}, {2}, {1}, {0}}));
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(passes[i].is_main_framebuffer());
  EXPECT_TRUE(passes[3].is_main_framebuffer());
  const auto& deepest = std::get<RenderPass::OffScreen>(passes[0].kind);
  EXPECT_EQ(deepest.color.max_dynamic_size, (DeviceIntSize{50, 50}));
  EXPECT_EQ(deepest.alpha.max_dynamic_size, (DeviceIntSize{0, 0}));
  EXPECT_TRUE(deepest.color.gpu_supports_fast_clears);
  // Task 0 reads 3 from three passes back: 0 is a picture, so 3 is saved instead of copied.
  EXPECT_EQ(b.graph[RenderTaskId{3}].saved_index, kPendingSavedTargetIndex);
  EXPECT_EQ(b.graph.tasks.size(), 4u);
}

TEST(RenderTaskGraphPasses, AlphaTasksSizeTheAlphaListOfTheirPass) {
  GraphBuilder b;
  b.add(main_picture(), {1, 2});
  b.add(task_of(dynamic({30, 70}), {K::ClipMask{}}));
  b.add(task_of(dynamic({90, 20}), {K::ClipMask{}}));
  std::vector<RenderPass> passes = b.graph.generate_passes(RenderTaskId{0}, kScreen, false);
  ASSERT_EQ(passes.size(), 2u);
  const auto& pass = std::get<RenderPass::OffScreen>(passes[0].kind);
  // Each axis takes its own maximum: 30 × 70 and 90 × 20 give 90 × 70, a size neither task has.
  EXPECT_EQ(pass.alpha.max_dynamic_size, (DeviceIntSize{90, 70}));
  EXPECT_EQ(pass.color.max_dynamic_size, (DeviceIntSize{0, 0}));
}

// main picture 0 → blur 1 (pass 4) → blurs 2, 3, 4, 5 (passes 3, 2, 1, 0): task 1 also reads
// the chain's tasks further back.
struct CrossPassGraph {
  GraphBuilder b;
  std::vector<RenderPass> passes;

  // The constructor runs generate_passes, so tests look at the finished graph. Task 0 is the main
  // picture, 1 to 5 are the chain and 6 is the second reader if there is one; the first blit is
  // therefore task 6, or 7 with a second reader.
  explicit CrossPassGraph(std::vector<uint32_t> extra_reads_of_1,
                          std::optional<RenderTask> second_reader = std::nullopt,
                          std::vector<uint32_t> reads_of_second = {}) {
    std::vector<uint32_t> main_children = {1};
    if (second_reader) main_children.push_back(6);
    b.add(main_picture(), main_children);
    b.chain(5);
    // The chain must be in the graph by now, since add_dependency aborts on an id outside it. An
    // extra read lands behind the child from the chain, at children[1].
    for (uint32_t c : extra_reads_of_1) b.graph.add_dependency(RenderTaskId{1}, RenderTaskId{c});
    if (second_reader) b.add(std::move(*second_reader), std::move(reads_of_second));
    passes = b.graph.generate_passes(RenderTaskId{0}, kScreen, false);
  }
  const RenderTask& task(uint32_t id) { return b.graph[RenderTaskId{id}]; }
};

TEST(RenderTaskGraphPasses, ReadsFromFurtherBackAreSavedOrCopiedByParity) {
  {
    SCOPED_TRACE("same parity, two passes back: a blit in between, not saved");
    // Task 1 is in pass 4 and task 3 in pass 2. The blit goes to pass 3, right after its source
    // and right before its reader, so neither target has to outlive the next pass.
    CrossPassGraph g({3});
    ASSERT_EQ(g.b.graph.tasks.size(), 7u);
    const RenderTask& blit = g.task(6);
    ASSERT_TRUE(std::holds_alternative<K::Blit>(blit.kind.value));
    EXPECT_EQ(blit.children[0], RenderTaskId{3});
    EXPECT_EQ(blit.location.size(), (DeviceIntSize{10, 10}));
    EXPECT_FALSE(blit.saved_index);
    EXPECT_EQ(g.task(1).children[1], RenderTaskId{6});
    EXPECT_EQ(g.passes[3].tasks.back(), RenderTaskId{6});
    EXPECT_FALSE(g.task(3).saved_index);
  }
  {
    SCOPED_TRACE("same parity, four passes back: the blit is saved");
    // Task 5 is in pass 0 and its blit in pass 1, but the reader is in pass 4: the blit's target
    // has to last three passes, so it is saved.
    CrossPassGraph g({5});
    const RenderTask& blit = g.task(6);
    ASSERT_TRUE(std::holds_alternative<K::Blit>(blit.kind.value));
    EXPECT_EQ(blit.saved_index, kPendingSavedTargetIndex);
    EXPECT_EQ(g.passes[1].tasks.back(), RenderTaskId{6});
  }
  {
    SCOPED_TRACE("other parity: the child is saved, nothing is copied");
    // Task 4 is in pass 1 and its reader in pass 4, an odd distance of three, so the reader goes
    // on naming the child itself.
    CrossPassGraph g({4});
    EXPECT_EQ(g.b.graph.tasks.size(), 6u);
    EXPECT_EQ(g.task(4).saved_index, kPendingSavedTargetIndex);
    EXPECT_EQ(g.task(1).children[1], RenderTaskId{4});
  }
  {
    SCOPED_TRACE("a picture reading two passes back saves the child");
    GraphBuilder b;
    b.add(main_picture(), {1});
    // Picture 1 lands in pass 3 and task 3 in pass 1, the same distance that brought a blit for a
    // blur. For a picture the task count stays at 5.
    b.add(picture(dynamic({10, 10})), {2, 3});
    b.chain(3);  // 2 → 3 → 4
    b.graph.generate_passes(RenderTaskId{0}, kScreen, false);
    EXPECT_EQ(b.graph.tasks.size(), 5u);
    EXPECT_EQ(b.graph[RenderTaskId{3}].saved_index, kPendingSavedTargetIndex);
  }
}

TEST(RenderTaskGraphPasses, TwoReadersOfTheSameChildShareOneBlit) {
  // Task 6 is a second blur in pass 4, reading task 3 of pass 2 as task 1 does.
  CrossPassGraph g({3}, blur({10, 10}), {2, 3});
  // Seven tasks are built by hand and one blit is added; a separate copy for each reader would
  // make nine.
  ASSERT_EQ(g.b.graph.tasks.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<K::Blit>(g.task(7).kind.value));
  EXPECT_EQ(g.task(1).children[1], RenderTaskId{7});
  EXPECT_EQ(g.task(6).children[1], RenderTaskId{7});
  EXPECT_EQ(g.passes[3].tasks.back(), RenderTaskId{7});
}

TEST(RenderTaskGraphPasses, ABlitLargerThanItsPassTasksWidensThePassColourList) {
  // Task 1 (pass 3) reads task 3 (pass 1): a blit of 500 × 300 goes to pass 2, whose own task is
  // 10 × 10.
  GraphBuilder b;
  b.add(main_picture(), {1});
  b.add(blur({10, 10}), {2, 3});
  b.add(blur({10, 10}), {3});
  b.add(task_of(dynamic({500, 300}), {K::HorizontalBlur{}}), {4});
  b.add(task_of(dynamic({5, 5}), {K::VerticalBlur{}}));
  std::vector<RenderPass> passes = b.graph.generate_passes(RenderTaskId{0}, kScreen, false);
  ASSERT_EQ(b.graph.tasks.size(), 6u);
  EXPECT_EQ(passes[2].tasks.back(), RenderTaskId{5});
  // Task 2 alone gives this list 10 × 10; it has to grow with the blit, or the copy would not fit
  // its target.
  EXPECT_EQ(std::get<RenderPass::OffScreen>(passes[2].kind).color.max_dynamic_size,
            (DeviceIntSize{500, 300}));
}

TEST(RenderTaskGraphPasses, CachedTasksGetTheirOwnPassesFirst) {
  GraphBuilder b;
  b.add(main_picture(), {1});
  b.add(blur({10, 10}));
  const RenderTaskId cached = b.add(task_of(dynamic({8, 8}), {K::Gradient{}}), {3});
  b.add(task_of(dynamic({8, 8}), {K::ClipRegion{}}));
  // Being in this list is what gives a task passes of its own ahead of the main ones. Tasks 3 and
  // 1 are both leaves, yet they do not share a pass: the cached tree takes passes 0 and 1, the
  // main tree 2 and 3.
  b.graph.cacheable_render_tasks.push_back(cached);
  std::vector<RenderPass> passes = b.graph.generate_passes(RenderTaskId{0}, kScreen, false);
  EXPECT_EQ(pass_tasks(passes), (std::vector<std::vector<uint32_t>>{{3}, {2}, {1}, {0}}));
  EXPECT_FALSE(passes[1].is_main_framebuffer());
  EXPECT_TRUE(passes[3].is_main_framebuffer());

  // Without a main task only the cached tasks' off-screen passes remain.
  passes = b.graph.generate_passes(std::nullopt, kScreen, false);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_FALSE(passes[0].is_main_framebuffer());
  EXPECT_FALSE(passes[1].is_main_framebuffer());
}

TEST(RenderTaskGraphPasses, ResultsKeptInTheTextureCacheAreReadFromAnyLaterPass) {
  // The main chain reads a cached task from four passes back; its result outlives every pass.
  GraphBuilder b;
  b.add(main_picture(), {1});
  b.chain(2);  // 1 → 2
  const RenderTaskId cached = b.add(task_of(
      {RenderTaskLocation::TextureCache{CacheTextureId{1}, 0, {{0, 0}, {8, 8}}}}, {K::Gradient{}}));
  b.graph.cacheable_render_tasks.push_back(cached);
  // Tasks 1 and 2 are in different passes, so the cached result is read from more than one. The
  // count staying at 4 shows that no blit was added, and the empty saved_index that no target was
  // saved.
  b.graph.add_dependency(RenderTaskId{1}, cached);
  b.graph.add_dependency(RenderTaskId{2}, cached);
  b.graph.generate_passes(RenderTaskId{0}, kScreen, false);
  EXPECT_EQ(b.graph.tasks.size(), 4u);
  EXPECT_FALSE(b.graph[cached].saved_index);
}

TEST(RenderTaskGraphData, EachTaskWritesItsTargetRectLayerAndKindData) {
  RenderTaskGraph graph(FrameId{1}, {});
  // Fills in the placement that `dynamic` leaves empty, so that write_task_data has an origin and
  // a layer to write.
  auto placed = [](DeviceIntSize size, geom::DeviceIntPoint origin, uint64_t layer) {
    return RenderTaskLocation{RenderTaskLocation::Dynamic{
        size, RenderTaskLocation::DynamicPlacement{origin, RenderTargetIndex{layer}}}};
  };
  K::Picture pic;
  pic.device_pixel_scale = 2;
  pic.content_origin = {-3, 4};
  K::ClipMask mask;
  mask.device_pixel_scale = 1.5f;
  mask.actual_rect = {{7, 8}, {1, 1}};
  K::VerticalBlur vblur;
  vblur.blur_std_deviation = 2.5f;
  vblur.blur_region = {30, 40};
  graph.add(task_of({RenderTaskLocation::Fixed{{{10, 20}, {300, 200}}}}, {pic}));
  graph.add(task_of(placed({16, 8}, {32, 64}, 3), {mask}));
  graph.add(task_of(placed({5, 6}, {1, 2}, 1), {vblur}));
  graph.add(
      task_of(dynamic({9, 9}), {K::SvgFilter{{SvgFilterStep::Offset{{1.5f, -2}}}, {}, {}, {}}}));
  graph.add(task_of({RenderTaskLocation::TextureCache{CacheTextureId{4}, 6, {{100, 200}, {3, 4}}}},
                    {K::SvgFilter{{SvgFilterStep::Opacity{0.25f}}, {}, {}, {}}}));
  graph.add(task_of(
      {RenderTaskLocation::PictureCache{
          {256, 256}, {ResolvedSurfaceTexture::TextureCache{CacheTextureId{2}, Swizzle::Rgba, 9}}}},
      {K::ClipRegion{{}, 3, {}}}));
  graph.write_task_data();
  // A row is the target rect, the layer and three floats from the kind. The picture gives its
  // scale and content origin, the mask its scale and only the origin of its rect, and Opacity
  // fills one float and leaves the others 0. The picture cache target starts at (0, 0) with its
  // full size, on layer 9. The unplaced filter gets an empty rect but still writes its offset.
  const std::vector<RenderTaskData> expected = {
      {{{0, 0}, {300, 200}}, 0, {2, -3, 4}},  // framebuffer tasks start at (0, 0)
      {{{32, 64}, {16, 8}}, 3, {1.5f, 7, 8}},   {{{1, 2}, {5, 6}}, 1, {2.5f, 30, 40}},
      {{{0, 0}, {0, 0}}, 0, {1.5f, -2, 0}},  // never placed
      {{{100, 200}, {3, 4}}, 6, {0.25f, 0, 0}}, {{{0, 0}, {256, 256}}, 9, {3, 0, 0}},
  };
  EXPECT_EQ(graph.task_data, expected);
  EXPECT_EQ(graph.counts(), (TaskGraphCounts{6, 6, 0}));
}

TEST(RenderTaskGraph, SavedTargetIndicesCountUpFromZero) {
  RenderTaskGraph graph(FrameId{1}, {});
  EXPECT_EQ(graph.save_target(), SavedTargetIndex{0});
  EXPECT_EQ(graph.save_target(), SavedTargetIndex{1});
}

// The next graph takes the storage of the last one's tasks but none of its tasks or kinds: the
// same passes come out of it as out of a graph with fresh storage.
TEST(RenderTaskGraph, TheNextGraphReusesGivenBackStorageAndStartsEmpty) {
  const auto storage = std::make_shared<RenderTaskStorage>();
  const auto build = [&storage](RenderTaskGraph& graph, bool alpha) {
    graph.add(main_picture());
    for (uint32_t i = 1; i <= 20; ++i) {
      // The first graph gets alpha tasks and the second colour tasks under the same ids, so a kind
      // left over in the storage would show up in the wrong target list.
      graph.add(alpha ? task_of(dynamic({30, 70}), {K::ClipMask{}}) : blur({40, 10}));
      graph.add_dependency(RenderTaskId{0}, RenderTaskId{i});
    }
    return graph.generate_passes(RenderTaskId{0}, kScreen, false);
  };

  RenderTaskGraph first(FrameId{1}, {}, storage);
  build(first, true);
  const RenderTask* const first_storage = first.tasks.data();
  first.give_back_storage();
  EXPECT_TRUE(first.tasks.empty());

  RenderTaskGraph second(FrameId{2}, {}, storage);
  EXPECT_TRUE(second.tasks.empty());
  // The same address shows that the buffer was handed over and not allocated anew.
  EXPECT_EQ(second.tasks.data(), first_storage);
  const std::vector<RenderPass> passes = build(second, false);
  RenderTaskGraph fresh(FrameId{2}, {});
  const std::vector<RenderPass> fresh_passes = build(fresh, false);
  EXPECT_EQ(pass_tasks(passes), pass_tasks(fresh_passes));
  // The 30 × 70 of the first graph's masks must not leak in: twenty blurs of 40 × 10 give just
  // that colour size and an empty alpha list.
  const auto& pass = std::get<RenderPass::OffScreen>(passes[0].kind);
  EXPECT_EQ(pass.color.max_dynamic_size, (DeviceIntSize{40, 10}));
  EXPECT_EQ(pass.alpha.max_dynamic_size, (DeviceIntSize{0, 0}));
  EXPECT_EQ(second.target_kind(RenderTaskId{20}), RenderTargetKind::Color);
  // Without a storage, giving back keeps the tasks.
  fresh.give_back_storage();
  EXPECT_EQ(fresh.tasks.size(), 21u);
}

// The walk that cuts passes knows each task's location and whether it has children from what the
// graph keeps beside the records: tasks added whole or built in place, dependencies, a cached
// drawing moved to the texture cache and a graph started from given-back storage all keep it in
// step, so the passes and their list sizes are those the records give.
TEST(RenderTaskGraphPasses, TheWalkFollowsEveryChangeTheGraphMakesToATask) {
  const auto storage = std::make_shared<RenderTaskStorage>();
  // The second round starts from the storage the first gave back and must give the same results.
  for (int frame = 0; frame < 2; ++frame) {
    RenderTaskGraph graph(FrameId{static_cast<uint64_t>(frame) + 1}, {}, storage);
    graph.add(main_picture());
    const RenderTaskId mask =
        graph.add_dynamic(DeviceIntSize{90, 70}, K::ClipMask{}, TargetClearMode::One);
    // Far larger than anything else: had it kept its dynamic size it would size its pass.
    const RenderTaskId cached =
        graph.add_dynamic(DeviceIntSize{500, 400}, K::Gradient{}, TargetClearMode::DontCare);
    // Going through the graph changes the record and what the walk reads together. The task is not
    // in cacheable_render_tasks, so it takes its pass from its reader like the others.
    graph.place_in_texture_cache(
        cached, RenderTaskLocation::TextureCache{CacheTextureId{1}, 2, {{8, 16}, {500, 400}}});
    const RenderTaskId reader = graph.add(blur({30, 20}));
    const RenderTaskId leaf =
        graph.add_dynamic(DeviceIntSize{12, 6}, K::HorizontalBlur{}, TargetClearMode::Transparent);
    // A task added with its children already in place.
    const RenderTaskId parent = graph.add(RenderTask{
        dynamic({4, 4}), {leaf}, {K::VerticalBlur{}}, std::nullopt, TargetClearMode::Transparent});
    graph.add_dependency(RenderTaskId{0}, mask);
    graph.add_dependency(RenderTaskId{0}, reader);
    graph.add_dependency(reader, cached);
    graph.add_dependency(RenderTaskId{0}, parent);

    std::vector<RenderPass> passes = graph.generate_passes(RenderTaskId{0}, kScreen, false);
    // Tasks 2 and 4 are leaves read by 3 and 5; mask 1 sits beside those two because the main
    // picture reads all three. In pass 0 only task 4 counts for the size, as task 2 already has
    // its place in the texture cache.
    EXPECT_EQ(pass_tasks(passes), (std::vector<std::vector<uint32_t>>{{2, 4}, {1, 3, 5}, {0}}));
    const auto& deepest = std::get<RenderPass::OffScreen>(passes[0].kind);
    EXPECT_EQ(deepest.color.max_dynamic_size, (DeviceIntSize{12, 6}));
    const auto& middle = std::get<RenderPass::OffScreen>(passes[1].kind);
    EXPECT_EQ(middle.alpha.max_dynamic_size, (DeviceIntSize{90, 70}));
    EXPECT_EQ(middle.color.max_dynamic_size, (DeviceIntSize{30, 20}));
    EXPECT_TRUE(
        std::holds_alternative<RenderTaskLocation::TextureCache>(graph[cached].location.value));
    graph.give_back_storage();
  }
}

#ifndef NDEBUG
// Checked builds catch a location changed behind the graph's back, which the walk would miss.
TEST(RenderTaskGraphDeathTest, ALocationChangedBehindTheGraphIsCaughtByTheWalk) {
  RenderTaskGraph graph(FrameId{1}, {});
  graph.add(main_picture());
  graph.add(blur({10, 10}));
  graph.add_dependency(RenderTaskId{0}, RenderTaskId{1});
  // Writing through operator[] changes the record but not what the graph keeps beside it;
  // place_in_texture_cache is the call that updates both.
  graph[RenderTaskId{1}].location = {
      RenderTaskLocation::TextureCache{CacheTextureId{1}, 0, {{0, 0}, {10, 10}}}};
  EXPECT_DEATH(
      graph.generate_passes(RenderTaskId{0}, kScreen, false),
      vx_test::exact("bug: render task 1 changed its location or children behind the graph"));
}
#endif

TEST(RenderTaskGraphDeathTest, IdsOutsideTheGraphAreABug) {
  RenderTaskGraph graph(FrameId{1}, {});
  // With one task, 0 is the only valid id, so 1 is the first id past the end.
  graph.add(blur({1, 1}));
  EXPECT_DEATH(graph.add_dependency(RenderTaskId{0}, RenderTaskId{1}),
               vx_test::exact("render task 1 is outside the graph of 1 tasks"));
}

}  // namespace
}  // namespace vexil
