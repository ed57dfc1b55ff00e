/*
 * Checks the preparation of single primitives, the step that turns an instance and its interned
 * template into GPU blocks, cached render tasks and visibility for one frame. PrepareFrame owns
 * the stores, caches, graph and spatial tree, and lends them to the functions under test through a
 * context. A test inserts a template, adds per-instance state to the primitive store or scratch
 * buffer, runs one prepare function and then reads what changed in the frame and the instance. The
 * inserted template and state sit at index 0, which default handles refer to. A task that cannot
 * be made, or a repeated gradient without visible tiles, shows up as an instance without a
 * visibility index.
 */
#include "vexil/src/prim_store/prepare_kind.h"

#include "base/log.h"
#include "tests/support/frame/data_store_insert.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "tests/support/task_texture_cache/fake_task_texture_cache.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/scene.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using vx_test::SpatialTreeBuilder;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
constexpr api::ColorU kRed{255, 0, 0, 255};
constexpr api::ColorU kBlue{0, 0, 255, 255};

GpuBlockData vec4(float a, float b, float c, float d) {
  return GpuBlockData::from(std::array<float, 4>{a, b, c, d});
}

using test::insert;

// The state of one frame of preparation over a spatial tree of the two root frames.
struct PrepareFrame {
  // Opens a GPU cache frame and resolves the spatial tree, so a test can prepare at the root nodes
  // at once. A test that adds its own node has to call spatial.update() again before it prepares,
  // or the new node has no computed transform to read.
  PrepareFrame() : graph(FrameId{1}, {}) {
    gpu_cache.prepare_for_frames();
    gpu_cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
    spatial.update();
  }

  // The context refers to the frame's members, so what a prepare function does through it can be
  // read from the frame afterwards. It must not outlive the frame. The world bounds are 800 by 600
  // and the device pixel scale is 1; a test that needs another scale changes its own copy.
  KindPrepareContext context() {
    return {data_stores,
            prim_store,
            scratch,
            gpu_cache,
            render_task_cache,
            textures,
            graph,
            images,
            spatial.properties,
            spatial.tree,
            {{0, 0}, {800, 600}},
            1.0f};
  }

  // Runs `prepare` on `instance` at the root scroll frame with `vis`.
  template <typename Fn>
  void prepare(Fn prepare, PrimitiveInstance& instance, const PrimitiveVisibility& vis) {
    // The context is built for this one call, so state a test has put into the frame beforehand is
    // seen. Tests that need another spatial node or pixel scale build the item and context
    // themselves.
    KindPrepareContext ctx = context();
    prepare(KindPrepareItem{instance, SpatialNodeIndex{1}, vis}, ctx);
  }

  // The blocks come in write order: the template's first, then those of the segment set or of the
  // tiles. The index arithmetic in the tests depends on this.
  const std::vector<GpuBlockData>& blocks() const { return gpu_cache.texture.pending_blocks; }

  // Provides node 0, the root, and node 1, the root scroll frame at which prepare() places its
  // instance.
  SpatialTreeBuilder spatial = SpatialTreeBuilder::with_roots();
  DataStores data_stores;
  PrimitiveStore prim_store;
  PrimitiveScratchBuffer scratch;
  GpuCache gpu_cache;
  RenderTaskCache render_task_cache;
  vx_test::FakeTaskTextureCache textures;
  RenderTaskGraph graph;
  ImageTemplates images;
};

// The clip is in the primitive's layout space, origin included, and the world rectangle is in
// world space. The gradient tests vary them separately, because tiles are dropped by both.
PrimitiveVisibility visible(geom::LayoutRect clip, geom::WorldRect world) {
  PrimitiveVisibility vis;
  vis.draw_clip_rect = clip;
  vis.world_rect = world;
  return vis;
}

// The instance starts with visibility index 0, which counts as visible, so a later is_none() can
// only come from the prepare function. The local clip is the largest one and there is no clip
// chain, so neither limits the result.
PrimitiveInstance instance_of(PrimitiveKind kind, geom::LayoutPoint origin = {0, 0}) {
  PrimitiveInstance instance{std::move(kind), origin, kMaxLocalClipRect,
                             PrimitiveVisibilityIndex{0}, ClipChainId::NONE};
  return instance;
}

// ---- border raster scale ----

TEST(BorderRasterScale, FactorsRoundToPowersOfTwo) {
  // A factor rounds up to the next power of two, by magnitude, so -3 gives 4 just as 3 does. Exact
  // powers stay as they are, and fractions round within their own range: 0.3 becomes 0.5, not 1.
  // Nearby zoom levels thus share the same cached segments.
  const std::pair<float, float> cases[] = {
      {0.3f, 0.5f}, {1.5f, 2.0f},  {2.0f, 2.0f}, {0.25f, 0.25f},
      {3.0f, 4.0f}, {-3.0f, 4.0f}, {1.0f, 1.0f}, {0.7f, 1.0f},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(round_border_scale_to_pow2(v), want) << v;
}

// In the first case the larger factor 1.5 rounds to 2 and is multiplied by the device scale 2,
// giving 4. In the second, 1024 · 4 would be 4096 pixels, so the scale is lowered to 2048 / 1024 =
// 2. An empty list of sizes sets no limit.
TEST(BorderRasterScale, LargestFactorTimesDeviceScaleLimitedTo2048PixelTasks) {
  const geom::LayoutSize small[] = {{10, 20}, {30, 5}};
  EXPECT_EQ(border_raster_scale(2.0f, {1.5f, 0.3f}, small), 4.0f);
  const geom::LayoutSize large[] = {{1024, 10}, {20, 30}};
  EXPECT_EQ(border_raster_scale(1.0f, {4.0f, 4.0f}, large), 2.0f);
  EXPECT_EQ(border_raster_scale(1.0f, {1.0f, 1.0f}, {}), 1.0f);

  // 10.4 · 2 = 20.8 becomes 21, and 0.1 · 2 = 0.2 still becomes 1, because a task must not have an
  // empty side.
  EXPECT_EQ(border_segment_task_size({10.4f, 0.1f}, 2.0f), (geom::DeviceIntSize{21, 1}));
  EXPECT_EQ(border_segment_task_size({1024, 1024}, 2.0f), (geom::DeviceIntSize{2048, 2048}));
}

// The factors are the lengths of the node's transformed axes, so they hold under rotation as well,
// where reading the diagonal of the matrix would give about zero.
TEST(BorderRasterScale, ScaleFactorsOfSpatialNodes) {
  SpatialTreeBuilder spatial = SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex scaled =
      spatial.reference_frame(SpatialNodeIndex{1}, geom::LayoutTransform::scale(2, 3, 1));
  const SpatialNodeIndex rotated = spatial.reference_frame(
      scaled, geom::LayoutTransform::rotation(
                  0, 0, 1, geom::Angle<float>::from_radians(std::numbers::pi_v<float> / 2)));
  spatial.update();
  EXPECT_EQ(border_scale_factors(spatial.tree, kRootSpatialNodeIndex),
            (geom::Vector2D<float>{1, 1}));
  EXPECT_EQ(border_scale_factors(spatial.tree, scaled), (geom::Vector2D<float>{2, 3}));
  // Rotated by a quarter turn after the (2, 3) scale: the x axis now has length 3.
  const geom::Vector2D<float> r = border_scale_factors(spatial.tree, rotated);
  // The cosine of a quarter turn is not exactly zero in floating point, hence the tolerance.
  EXPECT_NEAR(r.x, 3.0f, 1e-5f);
  EXPECT_NEAR(r.y, 2.0f, 1e-5f);
}

TEST(BorderSegments, HandlesAreAppendedAndATooLargeSegmentAppendsNothing) {
  PrepareFrame frame;
  KindPrepareContext ctx = frame.context();
  // Stands in for the code that builds a segment's border instances. The test looks at task sizes
  // and handles, which do not depend on them.
  auto no_instances = [](const BorderSegmentKey&, geom::DeviceIntSize, float) {
    return std::vector<BorderInstance>{};
  };
  BorderSegmentKey top;
  top.segment = BorderSegmentKind::SEGMENT_TOP;
  BorderSegmentKey left;
  left.segment = BorderSegmentKind::SEGMENT_LEFT;
  const BorderSegmentRequest segments[] = {{{10, 2}, top}, {{2, 10}, left}};

  // The range is half open and counts positions in the scratch buffer's handle list: two segments
  // appended to an empty list give 0 to 2. At scale 2 the 10 by 2 segment becomes a 20 by 4 task.
  std::optional<StorageRange> range = request_border_segments(segments, 2.0f, no_instances, ctx);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (StorageRange{0, 2}));
  ASSERT_EQ(frame.graph.cacheable_render_tasks.size(), 2u);
  EXPECT_EQ(frame.graph[frame.graph.cacheable_render_tasks[0]].location.size(),
            (geom::DeviceIntSize{20, 4}));

  // The first segment would fit and the second is far too long. The call is all or nothing: the
  // count below stays at the 2 handles of the earlier call, so a border is not left with part of
  // its segments.
  const BorderSegmentRequest huge[] = {{{10, 2}, top}, {{2, 100000}, left}};
  log::CaptureSink sink;
  EXPECT_FALSE(request_border_segments(huge, 1.0f, no_instances, ctx));
  EXPECT_EQ(frame.scratch.border_task_handles.size(), 2u);
  EXPECT_TRUE(sink.contains("vexil::prim_store",
                            "Failed to request a render task from the resource cache!"));
}

// ---- line decorations ----

TEST(LineDecoration, PatternTaskIsTheLayoutSizeTimesTheScaleRoundedUp) {
  LineDecorationCacheKey key;
  key.style = api::LineStyle::Dotted;
  // Au counts sixtieths of a pixel, so 10.5 and 3 are stored exactly and the products below can be
  // worked out by hand.
  key.size = api::AuHelpers::to_au(geom::LayoutSize{10.5f, 3.0f});
  EXPECT_EQ(line_decoration_task_size(key, 2.0f), (geom::DeviceIntSize{21, 6}));
  // 10.5 · 1.5 = 15.75 and 3 · 1.5 = 4.5 both round up, so the pattern is not cut off at its edge.
  EXPECT_EQ(line_decoration_task_size(key, 1.5f), (geom::DeviceIntSize{16, 5}));

  PrepareFrame frame;
  KindPrepareContext ctx = frame.context();
  std::optional<RenderTaskCacheEntryHandle> first = request_line_decoration(key, 2.0f, ctx);
  ASSERT_TRUE(first);
  // A dotted pattern has gaps, so its cached texture must not be treated as opaque.
  EXPECT_FALSE(frame.render_task_cache.get_cache_entry(*first).is_opaque);
  // Asking again with the same key and scale returns the same handle, and the graph still holds
  // the one task.
  EXPECT_EQ(request_line_decoration(key, 2.0f, ctx), first);
  EXPECT_EQ(frame.graph.cacheable_render_tasks.size(), 1u);
}

// ---- opacity bindings and segment sets ----

TEST(OpacityBinding, CurrentOpacityIsTheProductOfItsResolvedValues) {
  SceneProperties properties;
  // A plain value and a binding without a current value, which resolves to its fallback.
  OpacityBinding two{{api::PropertyBinding<float>::plain(0.5f),
                      api::PropertyBinding<float>::binding(api::PropertyBindingId{}, 0.5f)},
                     1.0f};
  // The result replaces the stored 1.0: 0.5 · 0.5 = 0.25.
  update_opacity_binding(two, properties);
  EXPECT_EQ(two.current, 0.25f);
  // With no bindings the product is empty and equals 1, so the old 0.3 must not survive the
  // update.
  OpacityBinding none{{}, 0.3f};
  update_opacity_binding(none, properties);
  EXPECT_EQ(none.current, 1.0f);
}

TEST(SegmentSet, WritesHeaderThenRectAndZeroBlockPerSegmentOnlyForRealSets) {
  PrepareFrame frame;
  SegmentSetIndex index = SegmentSetIndex::INVALID();
  const BrushSegment segments[] = {BrushSegment{{{0, 0}, {10, 20}}},
                                   BrushSegment{{{10, 0}, {5, 20}}}};
  // The scratch buffer's function records the segments and replaces the invalid index with a real
  // one. The free function of the same name, used below, is what sends a recorded set to the GPU
  // cache.
  frame.scratch.write_segment_set(index, segments);
  // Repeating 9 makes the header easy to tell from the segment rectangles and the zero blocks in
  // the expected list.
  auto header = [](GpuDataRequest& request) { request.push(vec4(9, 9, 9, 9)); };

  // Both special indices mean that there is no set to write, so the header callback must leave no
  // block behind either.
  write_segment_set(SegmentSetIndex::UNSEGMENTED(), frame.scratch, frame.gpu_cache, header);
  write_segment_set(SegmentSetIndex::INVALID(), frame.scratch, frame.gpu_cache, header);
  EXPECT_TRUE(frame.blocks().empty());

  write_segment_set(index, frame.scratch, frame.gpu_cache, header);
  // The second call in the frame finds the set's blocks present, so the total stays at one header
  // plus two blocks for each of the two segments.
  write_segment_set(index, frame.scratch, frame.gpu_cache, header);
  EXPECT_EQ(frame.blocks(),
            (std::vector<GpuBlockData>{vec4(9, 9, 9, 9), vec4(0, 0, 10, 20), GpuBlockData::empty(),
                                       vec4(10, 0, 5, 20), GpuBlockData::empty()}));
}

// ---- rectangles, line decorations, borders and text runs ----

TEST(PrepareRectangle, TemplateAndSegmentSetCarryThePremultipliedColourOrTheClearBlock) {
  // The same colour block is expected twice, once for the template and once as the header of the
  // segment set, since each is a separate entry in the GPU cache. Alpha 51 / 255 = 0.2 also scales
  // the red channel to 0.2. A clear writes (0, 0, 0, 1) and yet is not opaque, although its alpha
  // is 1.
  struct Case {
    const char* name;
    SolidPrimitive kind;
    GpuBlockData block;
    bool opaque;
  } cases[] = {
      {"opaque rectangle", SolidPrimitive::rectangle({255, 0, 0, 255}), vec4(1, 0, 0, 1), true},
      {"translucent rectangle", SolidPrimitive::rectangle({255, 0, 0, 51}), vec4(0.2f, 0, 0, 0.2f),
       false},
      {"clear", SolidPrimitive::clear(), vec4(0, 0, 0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareFrame frame;
    insert(frame.data_stores.prim, PrimitiveKey{{api::PrimitiveFlags{}, {10, 10}}, c.kind});
    frame.prim_store.opacity_bindings.push_back(OpacityBinding{
        {api::PropertyBinding<float>::plain(0.5f), api::PropertyBinding<float>::plain(0.5f)},
        1.0f});
    // The index has to be filled in before the instance below copies it; an invalid one would
    // leave the segment set unwritten.
    SegmentSetIndex set = SegmentSetIndex::INVALID();
    const BrushSegment segments[] = {BrushSegment{{{0, 0}, {10, 10}}}};
    frame.scratch.write_segment_set(set, segments);
    PrimitiveInstance instance =
        instance_of({PrimitiveKind::Rectangle{PrimitiveDataHandle{}, OpacityBindingIndex{0}, set}});
    frame.prepare(prepare_rectangle, instance, visible({{0, 0}, {10, 10}}, {{0, 0}, {10, 10}}));

    const PrimitiveTemplate& t = frame.data_stores.prim.items()[0].value();
    EXPECT_EQ(t.common.opacity.is_opaque, c.opaque);
    EXPECT_FALSE(t.common.may_need_repetition);
    EXPECT_EQ(frame.prim_store.opacity_bindings[0].current, 0.25f);
    EXPECT_EQ(frame.blocks(), (std::vector<GpuBlockData>{c.block, c.block, vec4(0, 0, 10, 10),
                                                         GpuBlockData::empty()}));
  }
}

// A solid line writes one block and asks for no task. A styled line writes three and is drawn from
// a cached pattern. If the pattern is too large, the blocks are still written, but there is no
// handle and the instance loses its visibility, so later stages do not look for a missing pattern.
TEST(PrepareLineDecoration, AStyledLineIsDrawnFromItsPatternAndASolidOneDirectly) {
  LineDecorationCacheKey dotted;
  dotted.style = api::LineStyle::Dotted;
  dotted.size = api::AuHelpers::to_au(geom::LayoutSize{10.5f, 3.0f});
  LineDecorationCacheKey huge = dotted;
  huge.size = api::AuHelpers::to_au(geom::LayoutSize{100000.0f, 3.0f});
  struct Case {
    const char* name;
    std::optional<LineDecorationCacheKey> cache_key;
    size_t blocks;
    std::optional<geom::DeviceIntSize> task;  // none: no pattern task
    bool visible;
  } cases[] = {
      {"solid", std::nullopt, 1, std::nullopt, true},
      {"dotted", dotted, 3, geom::DeviceIntSize{21, 6}, true},
      {"pattern too large to draw", huge, 3, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareFrame frame;
    insert(frame.data_stores.line_decoration,
           LineDecorationKey{{api::PrimitiveFlags{}, {100, 3}}, {c.cache_key, kRed}});
    PrimitiveInstance instance = instance_of({PrimitiveKind::LineDecoration{}});
    const PrimitiveVisibility vis = visible({{0, 0}, {100, 3}}, {{0, 0}, {100, 3}});
    // Built here and not through frame.prepare, because the pixel scale has to be 2: a pattern of
    // 10.5 by 3 then needs 21 by 6 pixels.
    KindPrepareContext ctx = frame.context();
    ctx.device_pixel_scale = 2.0f;
    // Catches what the case with the oversized pattern logs; its text is not checked here.
    log::CaptureSink sink;
    prepare_line_decoration(KindPrepareItem{instance, SpatialNodeIndex{1}, vis}, ctx);

    const auto& kind = std::get<PrimitiveKind::LineDecoration>(instance.kind.value);
    EXPECT_EQ(frame.blocks().size(), c.blocks);
    EXPECT_EQ(kind.cache_handle.has_value(), c.task.has_value());
    EXPECT_EQ(frame.graph.cacheable_render_tasks.size(), c.task ? 1u : 0u);
    if (c.task) {
      EXPECT_EQ(frame.graph[frame.graph.cacheable_render_tasks[0]].location.size(), *c.task);
    }
    EXPECT_EQ(instance.visibility_index.is_none(), !c.visible);
  }
}

// Builds a red border 10 wide on a 100 by 50 primitive. The sides are listed left, right, top,
// bottom, so the first and third entries take the styles passed in, while the other two stay
// solid.
NormalBorderKey border_key(api::BorderStyle top, api::BorderStyle left) {
  const BorderSideAu solid{kRed, api::BorderStyle::Solid};
  NormalBorderKey key;
  key.common = {api::PrimitiveFlags{}, {100, 50}};
  key.kind.border = NormalBorderAu{{kRed, left}, solid, {kRed, top}, solid, {}, true};
  key.kind.widths = api::AuHelpers::to_au(api::LayoutSideOffsets{10, 10, 10, 10});
  return key;
}

TEST(PrepareNormalBorder, DottedOrDashedSidesNeedRepetition) {
  using api::BorderStyle;
  struct Case {
    BorderStyle top, left;
    bool repeats;
  } cases[] = {
      {BorderStyle::Solid, BorderStyle::Solid, false},
      {BorderStyle::Dotted, BorderStyle::Solid, true},
      {BorderStyle::Solid, BorderStyle::Dashed, true},
  };
  for (const Case& c : cases) {
    PrepareFrame frame;
    insert(frame.data_stores.normal_border, border_key(c.top, c.left));
    // Starts from the opposite of the expected value, so the check passes only if preparation
    // really sets the flag.
    frame.data_stores.normal_border[NormalBorderDataHandle{}].common.may_need_repetition =
        !c.repeats;
    PrimitiveInstance instance = instance_of({PrimitiveKind::NormalBorder{}});
    frame.prepare(prepare_normal_border, instance,
                  visible({{0, 0}, {100, 50}}, {{0, 0}, {100, 50}}));
    EXPECT_EQ(frame.data_stores.normal_border.items()[0]->common.may_need_repetition, c.repeats)
        << static_cast<int>(c.top) << " " << static_cast<int>(c.left);
  }
}

// The node is scaled by 1.5 in x and 1 in y. The larger factor counts and rounds up to 2, so the
// segments are drawn at twice their layout size in both directions.
TEST(PrepareNormalBorder, SegmentsAreDrawnAtThePowerOfTwoAboveTheNodesScale) {
  PrepareFrame frame;
  const SpatialNodeIndex scaled =
      frame.spatial.reference_frame(SpatialNodeIndex{1}, geom::LayoutTransform::scale(1.5f, 1, 1));
  frame.spatial.update();
  insert(frame.data_stores.normal_border,
         border_key(api::BorderStyle::Solid, api::BorderStyle::Solid));
  // With one handle already in the buffer, the border's range has to start at 1, which shows that
  // it is appended and does not overwrite another border's handles.
  frame.scratch.border_task_handles.resize(1);  // a handle of another border
  PrimitiveInstance instance = instance_of({PrimitiveKind::NormalBorder{}});
  const PrimitiveVisibility vis = visible({{0, 0}, {100, 50}}, {{0, 0}, {150, 50}});
  KindPrepareContext ctx = frame.context();
  prepare_normal_border(KindPrepareItem{instance, scaled, vis}, ctx);

  const NormalBorderTemplate& t = *frame.data_stores.normal_border.items()[0];
  const size_t count = t.kind.border_segments.size();
  // Guards against a border without segments, for which the loop below would check nothing.
  ASSERT_GT(count, 0u);
  const auto& kind = std::get<PrimitiveKind::NormalBorder>(instance.kind.value);
  EXPECT_EQ(kind.cache_handles, (StorageRange{1, static_cast<uint32_t>(1 + count)}));
  // Each segment is new, so each is one task of twice its layout size (1.5 rounds up to 2).
  ASSERT_EQ(frame.graph.cacheable_render_tasks.size(), count);
  for (size_t i = 0; i < count; ++i) {
    const geom::LayoutSize local = t.kind.border_segments[i].local_task_size;
    EXPECT_EQ(frame.graph[frame.graph.cacheable_render_tasks[i]].location.size(),
              (geom::DeviceIntSize{static_cast<int32_t>(std::lround(local.width * 2)),
                                   static_cast<int32_t>(std::lround(local.height * 2))}))
        << i;
  }
  // The template's blocks: two white blocks, the size, two per segment.
  EXPECT_EQ(frame.blocks().size(), 3 + 2 * count);
  // All segments got their tasks, so the border stays visible.
  EXPECT_FALSE(instance.visibility_index.is_none());
}

TEST(PrepareImageBorder, OpacityFollowsTheImageOfItsRequest) {
  PrepareFrame frame;
  ImageBorderKey key;
  key.common = {api::PrimitiveFlags{}, {100, 50}};
  // The image is looked up by the key inside this request, so the template below has to be stored
  // under the same key.
  key.kind.request = {api::ImageKey{api::IdNamespace{1}, 4}, api::ImageRendering::Auto, {}};
  insert(frame.data_stores.image_border, key);
  ImageTemplate image;
  // The flags are 0, so the image does not claim to be opaque, and the border must follow it.
  image.descriptor = api::ImageDescriptor::new_(30, 30, api::ImageFormat::BGRA8, 0);
  frame.images.insert(key.kind.request.key, image);
  PrimitiveInstance instance = instance_of({PrimitiveKind::ImageBorder{}});
  frame.prepare(prepare_image_border, instance, visible({{0, 0}, {100, 50}}, {{0, 0}, {100, 50}}));
  EXPECT_FALSE(frame.data_stores.image_border.items()[0]->common.opacity.is_opaque);
  EXPECT_EQ(frame.blocks().size(), 3u);
}

// Records what the text run asks for without rasterising. Fonts accumulate, so their number tells
// how often glyphs were requested, while the glyph keys are those of the latest call.
struct RecordingGlyphRequests final : TextRunGlyphRequests {
  void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) override {
    fonts.push_back(font);
    // The span refers to memory of the caller, so the keys are copied before the call returns.
    glyph_keys.assign(keys.begin(), keys.end());
  }
  std::vector<FontInstance> fonts;
  std::vector<GlyphKey> glyph_keys;
};

// The run's offset and the glyph's own offset cancel out: 10 - 0.25 + 0.25 = 10 in layout units.
// With the raster root above the scaled node, the scale of 2 goes into the font transform and the
// glyph lands at 20. With the raster root at the node itself, the scale is applied later, the font
// transform is the identity and the glyph stays at 10.
TEST(PrepareTextRun, GlyphsAreKeyedInTheSurfacesRasterSpaceFromThePrimitivesOffset) {
  struct Case {
    const char* name;
    bool raster_at_scaled_node;
    FontTransform transform;
    float glyph_x;  // device x of the glyph's key
  } cases[] = {
      // The primitive's scale to the raster root is rasterised into the glyphs.
      {"raster root above the scale", false, FontTransform{2, 0, 0, 2}, 20.0f},
      {"raster root at the primitive's node", true, FontTransform::identity(), 10.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareFrame frame;
    const SpatialNodeIndex scaled =
        frame.spatial.reference_frame(SpatialNodeIndex{1}, geom::LayoutTransform::scale(2, 2, 1));
    frame.spatial.update();
    auto base = std::make_shared<FontInstanceBase>();
    base->instance_key = api::FontInstanceKey{api::IdNamespace{1}, 7};
    auto glyphs = std::make_shared<std::vector<api::GlyphInstance>>(
        std::vector<api::GlyphInstance>{{3, {0.25f, 0.0f}}});
    insert(frame.data_stores.text_run, TextRunKey{{api::PrimitiveFlags{}, {50, 20}},
                                                  FontInstance{base,
                                                               {},
                                                               api::FontRenderMode::Alpha,
                                                               api::kFontInstanceSubpixelPosition,
                                                               kRed,
                                                               api::px_to_px60(12)},
                                                  glyphs,
                                                  false});
    TextRunPrimitive run;
    // Equal to the glyph's offset on purpose, so the final positions are whole numbers and a
    // forgotten offset would show.
    run.reference_frame_relative_offset = {0.25f, 0.0f};
    frame.prim_store.text_runs.push_back(run);
    // Set beforehand so that the check at the end proves that preparation clears it.
    frame.data_stores.text_run[TextRunDataHandle{}].common.may_need_repetition = true;

    // Offset of the glyphs: the origin less the run's offset, 9.75.
    PrimitiveInstance instance =
        instance_of({PrimitiveKind::TextRun{TextRunDataHandle{}, TextRunIndex{0}}}, {10, 0});
    const PrimitiveVisibility vis = visible({{0, 0}, {50, 20}}, {{0, 0}, {100, 40}});
    KindPrepareContext ctx = frame.context();
    RecordingGlyphRequests requests;
    // The surface's raster node is what separates the two cases; the primitive sits at the scaled
    // node in both.
    const TextRunSurface surface{1.0f, c.raster_at_scaled_node ? scaled : kRootSpatialNodeIndex,
                                 false};
    prepare_text_run(KindPrepareItem{instance, scaled, vis}, ctx, surface,
                     api::RasterSpace::screen(), requests);

    // One font means one request. It also has to hold before the first element is read below.
    ASSERT_EQ(requests.fonts.size(), 1u);
    EXPECT_EQ(requests.fonts[0].transform, c.transform);
    EXPECT_EQ(
        requests.glyph_keys,
        (std::vector<GlyphKey>{GlyphKey::new_(3, c.glyph_x, 0, SubpixelDirection::Horizontal)}));
    EXPECT_FALSE(frame.data_stores.text_run.items()[0]->common.may_need_repetition);
    // The colours and the one glyph position.
    EXPECT_EQ(frame.blocks().size(), 3u);
  }
}

// ---- images ----

TEST(PrepareImage, SpacedSubRectIsDrawnFromACopyAndWritesItsSegments) {
  PrepareFrame frame;
  ImagePrimKey key;
  key.common.prim_size = {200, 100};
  key.kind.key = api::ImageKey{api::IdNamespace{1}, 3};
  // Each repetition is 50 wide with a gap of 10, and the sub-rect covers the full image. The
  // sub-rect forces a copy, and the gap becomes transparent padding inside it.
  key.kind.stretch_size = {50, 50};
  key.kind.tile_spacing = {10, 0};
  key.kind.sub_rect = geom::DeviceIntRect{{0, 0}, {100, 100}};
  key.kind.color = {255, 255, 255, 255};
  insert(frame.data_stores.image, key);
  ImageTemplate image;
  image.descriptor =
      api::ImageDescriptor::new_(100, 100, api::ImageFormat::BGRA8, api::kImageDescriptorIsOpaque);
  image.visible_rect = {{0, 0}, {100, 100}};
  frame.images.insert(key.kind.key, image);

  ImageInstanceState state;
  state.opacity_binding_index = OpacityBindingIndex{0};
  const BrushSegment segments[] = {BrushSegment{{{0, 0}, {200, 100}}}};
  // Writes the set's index into state, so it has to run before state is copied into the primitive
  // store on the next line.
  frame.scratch.write_segment_set(state.segment_set_index, segments);
  frame.prim_store.images.push_back(state);
  frame.prim_store.opacity_bindings.push_back(OpacityBinding{
      {api::PropertyBinding<float>::plain(0.5f), api::PropertyBinding<float>::plain(0.5f)}, 1.0f});

  PrimitiveInstance instance =
      instance_of({PrimitiveKind::Image{ImageDataHandle{}, ImageInstanceIndex{0}}});
  frame.prepare(prepare_image, instance, visible({{0, 0}, {200, 100}}, {{0, 0}, {200, 100}}));

  const ImagePrimTemplate& t = frame.data_stores.image.items()[0].value();
  const auto* cache = std::get_if<ImageDataSource::Cache>(&t.kind.source.value);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size, (geom::DeviceIntSize{120, 100}));  // 10 · 100 / 50 to the right
  EXPECT_TRUE(cache->handle);
  // The image is declared opaque; it is the padding that makes the result translucent.
  EXPECT_FALSE(t.common.opacity.is_opaque);
  // The stride of 60 is smaller than the width of 200, so the copy is repeated across the
  // primitive.
  EXPECT_TRUE(t.common.may_need_repetition);
  EXPECT_EQ(frame.prim_store.opacity_bindings[0].current, 0.25f);
  EXPECT_FALSE(instance.visibility_index.is_none());
  // The template's three blocks, then the segment set's: the same three and one segment.
  ASSERT_EQ(frame.blocks().size(), 3u + 5u);
  // The third block of the segment set's header holds the stride, 50 + 10 = 60 across and 50 + 0 =
  // 50 down. Block 6 is then the first segment's rectangle.
  EXPECT_EQ(frame.blocks()[5], vec4(60, 50, 0, 0));
  EXPECT_EQ(frame.blocks()[6], vec4(0, 0, 200, 100));
}

// The YUV block appears twice, for the template and as the segment set's header, followed by the
// segment's rectangle and an empty block. Ten-bit samples give the factor 64; colour space and
// format keep their defaults.
TEST(PrepareYuvImage, WritesItsBlockIntoTheSegmentSetAndNeedsNoRepetition) {
  PrepareFrame frame;
  YuvImageKey key;
  key.common.prim_size = {10, 10};
  key.kind.color_depth = api::ColorDepth::Color10;
  insert(frame.data_stores.yuv_image, key);
  SegmentSetIndex set = SegmentSetIndex::INVALID();
  const BrushSegment segments[] = {BrushSegment{{{0, 0}, {10, 10}}}};
  frame.scratch.write_segment_set(set, segments);
  PrimitiveInstance instance = instance_of({PrimitiveKind::YuvImage{YuvImageDataHandle{}, set}});
  frame.prepare(prepare_yuv_image, instance, visible({{0, 0}, {10, 10}}, {{0, 0}, {10, 10}}));
  const YuvImagePrimTemplate& t = frame.data_stores.yuv_image.items()[0].value();
  EXPECT_FALSE(t.common.may_need_repetition);
  EXPECT_EQ(frame.blocks(),
            (std::vector<GpuBlockData>{vec4(64, 0.5f, 0.5f, 0), vec4(64, 0.5f, 0.5f, 0),
                                       vec4(0, 0, 10, 10), GpuBlockData::empty()}));
}

// ---- gradients ----

LinearGradientKey vertical_gradient() {
  LinearGradientKey key;
  // One stretch fills the primitive and the line runs straight down with three distinct offsets,
  // so this key can be cached. Tests change it from there.
  key.common.prim_size = {100, 200};
  key.start_point = {0, 0};
  key.end_point = {0, 100};
  key.stretch_size = {100, 200};
  key.stops = {{0.0f, kRed}, {0.25f, api::ColorU{0, 255, 0, 255}}, {1.0f, kBlue}};
  return key;
}

TEST(CachedGradient, TaskSizeStopPointsAndStopKeys) {
  LinearGradientTemplate vertical = LinearGradientTemplate::from(vertical_gradient());
  GradientCacheRequest v = gradient_cache_request(vertical);
  // The task is 512 pixels long in the gradient's direction and 16 across, whatever the size of
  // the primitive, since the colour does not vary across.
  EXPECT_EQ(v.size, (geom::DeviceIntSize{16, 512}));
  EXPECT_EQ(v.key.orientation, api::LineOrientation::Vertical);
  EXPECT_EQ(v.key.start_stop_point, 0.0f);
  // The stop points say where the primitive's edges lie on the gradient line, with 0 at its start
  // and 1 at its end. The line is 100 long and the primitive 200 high, so the bottom edge is at
  // 200 / 100 = 2.
  EXPECT_EQ(v.key.end_stop_point, 2.0f);
  EXPECT_EQ(v.key.stops[1], (GradientStopKey{0.25f, api::ColorU{0, 255, 0, 255}}));
  // Unused stop slots are filled with offset 0 and transparent black, so two gradients with the
  // same stops have equal keys.
  EXPECT_EQ(v.key.stops[3], (GradientStopKey{0.0f, api::ColorU{0, 0, 0, 0}}));

  LinearGradientKey key = vertical_gradient();
  key.start_point = {20, 0};
  key.end_point = {70, 0};
  key.reverse_stops = true;
  GradientCacheRequest h = gradient_cache_request(LinearGradientTemplate::from(key));
  EXPECT_EQ(h.size, (geom::DeviceIntSize{512, 16}));
  EXPECT_EQ(h.key.orientation, api::LineOrientation::Horizontal);
  // The line runs from 20 to 70, a length of 50, so the left edge is at (0 - 20) / 50 = -0.4 and
  // the right edge at (100 - 20) / 50 = 1.6. Reversal affects the stops, not these points.
  EXPECT_EQ(h.key.start_stop_point, -0.4f);
  EXPECT_EQ(h.key.end_stop_point, 1.6f);
  // Reversed: from the last stop backwards, offsets mirrored.
  EXPECT_EQ(h.key.stops[0], (GradientStopKey{0.0f, kBlue}));
  EXPECT_EQ(h.key.stops[1], (GradientStopKey{0.75f, api::ColorU{0, 255, 0, 255}}));
  EXPECT_EQ(h.key.stops[2], (GradientStopKey{1.0f, kRed}));
}

// The gradient is drawn once into a cached task and then stretched over the primitive, so there
// are no tiles and the tile range stays empty. The entry is opaque because the three stops are.
TEST(PrepareLinearGradient, ACacheableGradientIsDrawnOnceIntoTheRenderTaskCache) {
  PrepareFrame frame;
  insert(frame.data_stores.linear_grad, vertical_gradient());
  // Creates the per-instance state at index 0, which the instance below refers to and into which
  // preparation writes the cached handle.
  frame.prim_store.linear_gradients.emplace_back();
  PrimitiveInstance instance = instance_of(
      {PrimitiveKind::LinearGradient{LinearGradientDataHandle{}, LinearGradientIndex{0}}});
  frame.prepare(prepare_linear_gradient, instance,
                visible({{0, 0}, {100, 200}}, {{0, 0}, {100, 200}}));

  const LinearGradientInstance& g = frame.prim_store.linear_gradients[0];
  ASSERT_TRUE(g.cached_gradient);
  EXPECT_TRUE(frame.render_task_cache.get_cache_entry(*g.cached_gradient).is_opaque);
  ASSERT_EQ(frame.graph.cacheable_render_tasks.size(), 1u);
  EXPECT_EQ(frame.graph[frame.graph.cacheable_render_tasks[0]].location.size(),
            (geom::DeviceIntSize{16, 512}));
  EXPECT_FALSE(frame.data_stores.linear_grad.items()[0]->common.may_need_repetition);
  EXPECT_EQ(g.visible_tiles_range, (StorageRange{}));
}

TEST(PrepareLinearGradient, SpacedTilesWithinTheVisibleRectEachGetTheirBlocks) {
  PrepareFrame frame;
  LinearGradientKey key = vertical_gradient();
  key.common.prim_size = {100, 100};
  // Repeating rules out the cached path, so the gradient is split into tiles here. A stretch of 20
  // plus spacing of 10 puts a tile every 30 units.
  key.extend_mode = api::ExtendMode::Repeat;
  key.stretch_size = {20, 100};
  key.tile_spacing = {10, 0};
  insert(frame.data_stores.linear_grad, key);
  frame.prim_store.linear_gradients.emplace_back();
  // Occupies position 0, so the range of this primitive has to be 1 to 4 and not start from zero.
  frame.scratch.gradient_tiles.push_back({});  // a tile of another primitive
  PrimitiveInstance instance = instance_of(
      {PrimitiveKind::LinearGradient{LinearGradientDataHandle{}, LinearGradientIndex{0}}},
      {100, 0});
  // Clipped to x in [145, 200): tiles at 130, 160 and 190 meet it.
  frame.prepare(prepare_linear_gradient, instance,
                visible({{145, 0}, {100, 100}}, {{0, 0}, {800, 600}}));

  const LinearGradientInstance& g = frame.prim_store.linear_gradients[0];
  EXPECT_FALSE(g.cached_gradient);
  ASSERT_EQ(g.visible_tiles_range, (StorageRange{1, 4}));
  const VisibleGradientTile& tile = frame.scratch.gradient_tiles[1];
  EXPECT_EQ(tile.local_rect, (geom::LayoutRect{{130, 0}, {20, 100}}));
  // A tile keeps its full rectangle, while its clip is the visible part of the primitive: from 145
  // to the right edge at 200, which is 55 wide.
  EXPECT_EQ(tile.local_clip_rect, (geom::LayoutRect{{145, 0}, {55, 100}}));
  EXPECT_EQ(frame.scratch.gradient_tiles[3].local_rect.origin.x, 190.0f);
  // Each tile: the two blocks that open the header, after the template's header and table.
  EXPECT_EQ(frame.blocks().size(), 2u + 260u + 3u * 2u);
  // The gradient points are stored relative to the tile, so the first tile, at 130, still has (0,
  // 0) to (0, 100).
  EXPECT_EQ(frame.blocks()[262], vec4(0, 0, 0, 100));
  EXPECT_EQ(frame.blocks()[263], vec4(1.5f, 20, 100, 0));
  EXPECT_FALSE(instance.visibility_index.is_none());
}

// Tiles of 40 with spacing of 20 start at 0 and 60 on each axis, which makes four in a primitive
// of 100 by 100. A clip or a world rectangle that misses them leaves an empty range, and the
// instance then becomes invisible, so nothing later has to handle a gradient without tiles.
TEST(PrepareRadialGradient, RepeatedGradientWithNoVisibleTileBecomesInvisible) {
  struct Case {
    const char* name;
    geom::LayoutRect clip;
    geom::WorldRect world;
    StorageRange range;
  } cases[] = {
      {"all tiles visible", {{0, 0}, {100, 100}}, {{0, 0}, {800, 600}}, {0, 4}},
      {"clip outside the primitive", {{300, 300}, {10, 10}}, {{0, 0}, {800, 600}}, {0, 0}},
      {"world rect misses every tile", {{0, 0}, {100, 100}}, {{500, 500}, {10, 10}}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareFrame frame;
    RadialGradientKey key;
    key.common.prim_size = {100, 100};
    key.center = {20, 20};
    key.params = {0, 20, 1};
    key.stretch_size = {40, 40};
    key.tile_spacing = {20, 20};
    key.stops = {{0.0f, kRed}, {1.0f, kBlue}};
    insert(frame.data_stores.radial_grad, key);
    PrimitiveInstance instance = instance_of({PrimitiveKind::RadialGradient{}});
    frame.prepare(prepare_radial_gradient, instance, visible(c.clip, c.world));
    const auto& kind = std::get<PrimitiveKind::RadialGradient>(instance.kind.value);
    EXPECT_EQ(kind.tile_range, c.range);
    // Visibility and range have to agree: the index is gone exactly when the range is empty.
    EXPECT_EQ(instance.visibility_index.is_none(), c.range.start == c.range.end);
    EXPECT_FALSE(frame.data_stores.radial_grad.items()[0]->common.may_need_repetition);
  }
}

}  // namespace
}  // namespace vexil
