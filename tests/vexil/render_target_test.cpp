/*
 * Checks how render tasks are sorted into the draw lists of colour, alpha and texture-cache
 * targets, and how target layers are allocated. The target tests put tasks into a render task
 * graph first, because targets receive only task ids and look the rest up there, then call
 * add_task and compare the resulting instance lists. For pictures that is only half the path: they
 * wait in the target until build turns them into batches. A fake service object answers image and
 * picture queries and records what it was asked, so results can be read from the target and from
 * the fake. Broken preconditions are checked as process deaths with an exact message.
 */
#include "vexil/src/render_target.h"

#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/render_task_graph.h"

#include <optional>
#include <vector>

namespace vexil {
namespace {

using geom::DeviceIntRect;
using geom::DeviceIntSize;
using K = RenderTaskKind;
using L = RenderTaskLocation;

DeviceIntRect rect(int32_t x, int32_t y, int32_t w, int32_t h) { return {{x, y}, {w, h}}; }
geom::DeviceRect frect(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

// Sets both the size and the placement of a dynamic location, as if allocation had already
// happened. The target index is the layer a scaling reads from, so it matters only when the task
// serves as a source.
L placed(DeviceIntRect r, uint64_t target = 0) {
  return {L::Dynamic{r.size, L::DynamicPlacement{r.origin, RenderTargetIndex{target}}}};
}
L fixed(DeviceIntRect r) { return {L::Fixed{r}}; }

// Children are plain graph indices, so they depend on the order in which a test adds its tasks:
// the first task added is 0. The default Transparent clear mode suits colour targets, while alpha
// targets refuse it, so tests that expect an alpha task to be accepted pass a mode themselves.
RenderTask task(L location, RenderTaskKind kind, std::vector<uint32_t> children = {},
                TargetClearMode clear_mode = TargetClearMode::Transparent) {
  RenderTask t{std::move(location), {}, std::move(kind), std::nullopt, clear_mode};
  for (uint32_t c : children) t.children.push_back(RenderTaskId{c});
  return t;
}

// The surface node is fixed at 7 and the fake's raster nodes start at 100, so swapping the two on
// the way to the services would show up in the recorded calls.
K::Picture picture(uint64_t pic, bool can_merge = false) {
  K::Picture p;
  p.pic_index = PictureIndex{pic};
  p.surface_spatial_node_index = SpatialNodeIndex{7};
  p.can_merge = can_merge;
  return p;
}

// Without a texel rect the request covers the whole image. With one, the rect is relative to the
// image's own origin inside the cache texture.
ImageCacheKey image(uint32_t id, std::optional<DeviceIntRect> texel_rect = std::nullopt) {
  return ImageCacheKey{ImageRequest{api::ImageKey{{1}, id}, api::ImageRendering::Auto, {}},
                       texel_rect};
}

TextureSource cache_texture(uint64_t id) {
  return {TextureSource::TextureCache{CacheTextureId{id}, Swizzle::Rgba}};
}
const TextureSource kPrevColor{TextureSource::PrevPassColor{}};
const TextureSource kPrevAlpha{TextureSource::PrevPassAlpha{}};

// Images with ids below 100 resolve to cache texture 5, layer 2, at (10, 20, 64, 32); others fail.
// Each picture draws one opaque and one alpha instance numbered by its index.
struct FakeServices final : RenderTargetServices {
  // The default-constructed item for ids from 100 up stands for an image that could not be
  // resolved. Blits and scalings are expected to drop such a request without failing.
  ResolvedCacheItem resolve_image(const ImageRequest& request, GpuCache&) override {
    if (request.key.id >= 100) return {};
    return ResolvedCacheItem{cache_texture(5), {}, rect(10, 20, 64, 32), 2};
  }
  // A single picture index has a pipeline, so a test can mix pictures with and without an output
  // and see that just the one is listed.
  std::optional<api::PipelineId> output_pipeline(PictureIndex pic) override {
    if (pic.value == 3) return api::PipelineId{1, 9};
    return std::nullopt;
  }
  SpatialNodeIndex raster_spatial_node(PictureIndex pic) override {
    return SpatialNodeIndex{static_cast<uint32_t>(100 + pic.value)};
  }
  // Stands in for real picture drawing: it records the call, then gives each batcher one instance
  // per key. The first data value is the picture index, which lets tests read back the order of
  // instances after batching. The second is 0 for the opaque instance and 1 for the alpha one.
  void add_picture_to_batch(BatchBuilder& builder, PictureIndex pic, SpatialNodeIndex raster,
                            SpatialNodeIndex surface) override {
    pictures.push_back({pic, raster, surface});
    for (AlphaBatchBuilder& b : builder.batchers) {
      EXPECT_EQ(b.visibility_mask, 0xffff);
      // An optional must be filled before it is dereferenced on the next line, hence ASSERT rather
      // than EXPECT. It returns from this function only, and the calling test goes on.
      ASSERT_TRUE(b.render_task_address);
      // The fixture's graph gives each task an address equal to its index. The address checks in
      // the tests below, such as a blur source of 3, rest on the same rule.
      EXPECT_EQ(b.render_task_address->value, b.render_task_id.index);
      const auto n = static_cast<int32_t>(pic.value);
      b.push_single_instance(opaque_key, {}, {{0, 0}, {1, 1}}, 1, {{n, 0, 0, 0}});
      b.push_single_instance(alpha_key, {}, {{0, 0}, {1, 1}}, 2, {{n, 1, 0, 0}});
    }
  }
  // Records the origins and leaves the batcher untouched, so whatever a test finds in a clip
  // batcher was put there by the target itself.
  void add_clip_mask(ClipBatcher&, const K::ClipMask& mask, geom::DevicePoint task_origin,
                     geom::DevicePoint screen_origin) override {
    masks.push_back({mask.actual_rect, task_origin, screen_origin});
  }

  struct PictureCall {
    PictureIndex pic;
    SpatialNodeIndex raster;
    SpatialNodeIndex surface;
  };
  struct MaskCall {
    DeviceIntRect actual_rect;
    geom::DevicePoint task_origin;
    geom::DevicePoint screen_origin;
  };
  std::vector<PictureCall> pictures;
  std::vector<MaskCall> masks;
  // The two keys differ only in blend mode. That alone decides whether an instance ends up among
  // the opaque or the alpha batches, and instances of different pictures can share a batch because
  // their keys are equal.
  const BatchKey opaque_key{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                            BlendMode{BlendMode::None{}}};
  const BatchKey alpha_key{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                           BlendMode{BlendMode::PremultipliedAlpha{}}};
};

// Member order matters: ctx is built from services, so services has to be declared before it. The
// context refers to this very object, which is why calls made through ctx can be read from
// f.services afterwards.
struct TargetFixture {
  RenderTaskId add(RenderTask t) { return graph.add(std::move(t)); }

  FakeServices services;
  RenderTargetContext ctx{false, 4, services};
  GpuCache gpu_cache;
  RenderTaskGraph graph{FrameId{1}, {}};
};

// ---- allocation ----

TEST(RenderTargetListTest, LayerSidesCoverTheLargestTaskInStepsOf256) {
  // A side is at least 2048 and otherwise rounded up to a multiple of 256. So 2049 becomes 9 × 256
  // = 2304, 2304 stays as it is, and 5000 becomes 20 × 256 = 5120.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 2048}, {300, 2048}, {2048, 2048}, {2049, 2304}, {2100, 2304}, {2304, 2304}, {5000, 5120}};
  for (auto [max_side, side] : cases) EXPECT_EQ(target_layer_side(max_side), side) << max_side;

  ColorRenderTargetList list;
  // Width and height are rounded separately: 2100 gives 2304, while 300 falls under the minimum
  // and gives 2048. Allocating 2100 × 300 then leaves a strip 2304 - 2100 = 204 wide on the right
  // and one 2048 - 300 = 1748 high below.
  list.max_dynamic_size = {2100, 300};
  EXPECT_EQ(list.allocate({2100, 300}), (std::pair<size_t, geom::DeviceIntPoint>{0, {0, 0}}));
  // The rest of a 2304 × 2048 layer.
  EXPECT_EQ(list.allocator.bins()[2], (std::vector<FreeRectSlice>{{0, rect(2100, 0, 204, 300)},
                                                                  {0, rect(0, 300, 2304, 1748)}}));
}

TEST(RenderTargetListTest, FirstAllocationOpensALayer) {
  ColorRenderTargetList list;
  // Has to be set before the first allocation, since the list hands the size to a target at the
  // moment it opens one.
  list.screen_size = {800, 600};
  EXPECT_EQ(list.allocate({100, 100}), (std::pair<size_t, geom::DeviceIntPoint>{0, {0, 0}}));
  ASSERT_EQ(list.targets.size(), 1u);
  EXPECT_EQ(list.targets[0].screen_size, (DeviceIntSize{800, 600}));
  EXPECT_EQ(list.targets[0].used_rect, rect(0, 0, 100, 100));
  // The cut leaves a strip to the right that is only as high as the request, and a full-width
  // strip below it. The right strip is where the 50 × 20 request goes next, at x = 100.
  EXPECT_EQ(list.allocator.bins()[2], (std::vector<FreeRectSlice>{{0, rect(100, 0, 1948, 100)},
                                                                  {0, rect(0, 100, 2048, 1948)}}));

  // The next fits beside it; the used rect grows to cover both.
  EXPECT_EQ(list.allocate({50, 20}), (std::pair<size_t, geom::DeviceIntPoint>{0, {100, 0}}));
  // The used rect is the bounding box of the allocations: the width grows to 100 + 50 = 150, and
  // the height stays 100 because the second rect is only 20 high.
  EXPECT_EQ(list.targets[0].used_rect, rect(0, 0, 150, 100));
}

// An empty request still needs a valid target index, so the first one opens a target. It takes no
// space: the used rect stays empty and the allocator gets no free slice. One zero side is enough
// to count as empty, as the later 0 × 10 request shows.
TEST(RenderTargetListTest, EmptyRectLandsInTargetZero) {
  AlphaRenderTargetList list;
  list.gpu_supports_fast_clears = true;
  EXPECT_EQ(list.allocate({0, 0}), (std::pair<size_t, geom::DeviceIntPoint>{0, {0, 0}}));
  ASSERT_EQ(list.targets.size(), 1u);
  EXPECT_TRUE(list.targets[0].clip_batcher.gpu_supports_fast_clears);
  EXPECT_EQ(list.targets[0].used_rect, DeviceIntRect{});
  EXPECT_TRUE(list.allocator.bins()[2].empty());
  // A second one adds nothing.
  list.allocate({0, 10});
  EXPECT_EQ(list.targets.size(), 1u);
}

// Earlier layers stay open for requests that still fit. The first request leaves a 2048 × 48 strip
// in layer 0, too low for 100 × 100, which opens layer 1. The 2048 × 48 request then fills that
// strip exactly at y = 2000. By the time 2000 × 2000 arrives, layer 0 is full and layer 1 has no
// free strip more than 1948 wide and high at once, so layer 2 opens.
TEST(RenderTargetListTest, RequestWithoutRoomOpensTheNextLayer) {
  AlphaRenderTargetList list;
  EXPECT_EQ(list.allocate({2048, 2000}).first, 0u);
  EXPECT_EQ(list.allocate({100, 100}).first, 1u);
  EXPECT_EQ(list.allocate({2048, 48}), (std::pair<size_t, geom::DeviceIntPoint>{0, {0, 2000}}));
  EXPECT_EQ(list.allocate({2000, 2000}), (std::pair<size_t, geom::DeviceIntPoint>{2, {0, 0}}));
  EXPECT_EQ(list.targets.size(), 3u);
  EXPECT_EQ(list.targets[0].used_rect, rect(0, 0, 2048, 2048));
}

TEST(RenderTargetListTest, RequestLargerThanALayerIsFatal) {
  ColorRenderTargetList list;
  // A maximum of 100 gives the smallest layer, 2048 on each side, so a width of 2049 could not fit
  // even in a fresh layer. Callers must keep max_dynamic_size at least as large as their largest
  // request.
  list.max_dynamic_size = {100, 100};
  EXPECT_DEATH(list.allocate({2049, 10}),
               vx_test::exact("assertion failed: alloc_size.width <= allocator_dimensions.width "
                              "&&\n    alloc_size.height <= allocator_dimensions.height"));
}

// ---- colour targets ----

TEST(ColorRenderTargetTest, FilesTasksByKind) {
  TargetFixture f;
  const RenderTaskId src = f.add(task(placed(rect(0, 0, 10, 10)), {K::Readback{rect(1, 2, 3, 4)}}));
  const RenderTaskId pic = f.add(task(placed(rect(0, 0, 10, 10)), {picture(0)}));
  const RenderTaskId out = f.add(task(placed(rect(0, 0, 10, 10)), {picture(3)}));
  const RenderTaskId vblur = f.add(task(placed(rect(0, 0, 10, 10)), {K::VerticalBlur{}}, {0}));
  const RenderTaskId hblur = f.add(task(placed(rect(0, 0, 10, 10)), {K::HorizontalBlur{}}, {3}));

  ColorRenderTarget target({800, 600});
  for (RenderTaskId id : {src, pic, out, vblur, hblur}) {
    target.add_task(id, f.ctx, f.gpu_cache, f.graph);
  }
  // The rect comes from the readback kind itself, not from where the task is placed in the target.
  EXPECT_EQ(target.readbacks, (std::vector<DeviceIntRect>{rect(1, 2, 3, 4)}));
  // Pictures are only queued here, and nothing is batched before build. A picture with an output
  // pipeline is listed in outputs as well as here, not instead.
  EXPECT_EQ(target.alpha_tasks, (std::vector<RenderTaskId>{pic, out}));
  EXPECT_EQ(target.outputs,
            (std::vector<std::pair<RenderTaskId, api::PipelineId>>{{out, api::PipelineId{1, 9}}}));
  ASSERT_EQ(target.vertical_blurs.size(), 1u);
  EXPECT_EQ(target.vertical_blurs[0].task_address.value, 3);
  EXPECT_EQ(target.vertical_blurs[0].src_task_address.value, 0);
  EXPECT_EQ(target.vertical_blurs[0].blur_direction, BlurDirection::DIR_VERTICAL);
  ASSERT_EQ(target.horizontal_blurs.size(), 1u);
  EXPECT_EQ(target.horizontal_blurs[0].src_task_address.value, 3);
  EXPECT_EQ(target.horizontal_blurs[0].blur_direction, BlurDirection::DIR_HORIZONTAL);
}

// Most cases die because a colour target does not take their kind. The blur at the end is a kind
// it does take, and it dies because the task has no child to read from.
TEST(ColorRenderTargetTest, BadTasksAreFatal) {
  const char* kColor = "Should not be added to color target!";
  struct Case {
    RenderTaskKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{K::ClipMask{}}, kColor},
      {{K::ClipRegion{}}, kColor},
      {{K::BorderSegment{}}, kColor},
      {{K::LineDecoration{}}, kColor},
      {{K::Gradient{}}, kColor},
      {{K::HorizontalBlur{}}, "bug: a blur task needs a source task"},
  };
  for (const Case& c : cases) {
    TargetFixture f;
    const RenderTaskId id = f.add(task(placed(rect(0, 0, 8, 8)), c.kind));
    ColorRenderTarget target({800, 600});
    EXPECT_DEATH(target.add_task(id, f.ctx, f.gpu_cache, f.graph), vx_test::exact(c.message));
  }
}

// Padding shrinks the target rect, never the source. For the first blit that gives x = 100 + 4, y
// = 200 + 1, width 50 - 4 - 2 = 44 and height 40 - 1 - 3 = 36. A texel rect is shifted by the
// image's position in the cache texture: (3, 4) inside the image at (10, 20) becomes (13, 24),
// with its own 5 × 6 size kept.
TEST(ColorRenderTargetTest, BlitsFromImagesAndTasksIntoThePaddedRect) {
  TargetFixture f;
  const geom::DeviceIntSideOffsets padding{1, 2, 3, 4};  // top, right, bottom, left
  const RenderTaskId source = f.add(task(placed(rect(0, 0, 8, 8)), {K::Readback{}}));
  const RenderTaskId whole =
      f.add(task(placed(rect(100, 200, 50, 40)), {K::Blit{image(1), padding}}));
  const RenderTaskId part =
      f.add(task(placed(rect(0, 0, 50, 40)), {K::Blit{image(2, rect(3, 4, 5, 6)), {}}}));
  const RenderTaskId from_task =
      f.add(task(placed(rect(0, 0, 50, 40)), {K::Blit{source, {}}}, {0}));
  const RenderTaskId failed = f.add(task(placed(rect(0, 0, 50, 40)), {K::Blit{image(100), {}}}));

  ColorRenderTarget target({800, 600});
  for (RenderTaskId id : {whole, part, from_task, failed}) {
    target.add_task(id, f.ctx, f.gpu_cache, f.graph);
  }
  using T = BlitRequest::Texture;
  // Four tasks give three requests, because the image with id 100 does not resolve. A blit from a
  // task keeps the task id as its source instead of a texture and rect.
  EXPECT_EQ(target.blits,
            (std::vector<BlitRequest>{
                {T{cache_texture(5), 2, rect(10, 20, 64, 32)}, rect(104, 201, 44, 36)},
                {T{cache_texture(5), 2, rect(13, 24, 5, 6)}, rect(0, 0, 50, 40)},
                {source, rect(0, 0, 50, 40)},
            }));
}

TEST(ColorRenderTargetTest, SvgFilterKindsInputsAndValues) {
  using S = SvgFilterStep;
  // Each channel function has a four-bit code, noted beside it, and the codes are packed with red
  // in the highest position. Red 1, green 0, blue 4 and alpha 3 give 0x1043 in the table below.
  SFilterData transfer;
  transfer.r_func = {SFilterDataComponent::Table{{0, 1}}};   // 1
  transfer.g_func = {SFilterDataComponent::Identity{}};      // 0
  transfer.b_func = {SFilterDataComponent::Gamma{1, 2, 3}};  // 4
  transfer.a_func = {SFilterDataComponent::Linear{1, 0}};    // 3
  struct Case {
    SvgFilterStep step;
    SvgFilterKind kind;
    uint16_t inputs;
    // Expected generic_int: the blend mode, the packed transfer codes or the composite operator's
    // code. The other steps leave it at 0.
    uint16_t generic;
  };
  const Case cases[] = {
      {{S::Blend{api::MixBlendMode::Screen}},
       SvgFilterKind::BLEND,
       2,
       static_cast<uint16_t>(api::MixBlendMode::Screen)},
      {{S::Flood{}}, SvgFilterKind::FLOOD, 0, 0},
      {{S::LinearToSrgb{}}, SvgFilterKind::LINEAR_TO_SRGB, 1, 0},
      {{S::SrgbToLinear{}}, SvgFilterKind::SRGB_TO_LINEAR, 1, 0},
      {{S::Opacity{0.5f}}, SvgFilterKind::OPACITY, 1, 0},
      {{S::ColorMatrix{}}, SvgFilterKind::COLOR_MATRIX, 1, 0},
      {{S::DropShadow{}}, SvgFilterKind::DROP_SHADOW, 2, 0},
      {{S::Offset{}}, SvgFilterKind::OFFSET, 1, 0},
      {{S::ComponentTransfer{transfer}}, SvgFilterKind::COMPONENT_TRANSFER, 1, 0x1043},
      // Atop is tag 2, code 3.
      {{S::Composite{{api::CompositeOperator::Atop{}}}}, SvgFilterKind::COMPOSITE, 2, 3},
      {{S::Identity{}}, SvgFilterKind::IDENTITY, 1, 0},
  };
  for (const Case& c : cases) {
    TargetFixture f;
    // Two tasks to serve as inputs, at indices 0 and 1. The filter lists them as 1, 0, so an
    // address taken from task order rather than child order would fail the checks below.
    f.add(task(placed(rect(0, 0, 8, 8)), {K::Readback{}}));
    f.add(task(placed(rect(0, 0, 8, 8)), {K::Readback{}}));
    K::SvgFilter filter{c.step, {}, {}, {}};
    const RenderTaskId id = f.add(task(placed(rect(0, 0, 8, 8)), {filter}, {1, 0}));
    ColorRenderTarget target({800, 600});
    target.add_task(id, f.ctx, f.gpu_cache, f.graph);
    ASSERT_EQ(target.svg_filters.size(), 1u);
    ASSERT_EQ(target.svg_filters[0].instances.size(), 1u);
    const SvgFilterInstance& i = target.svg_filters[0].instances[0];
    EXPECT_EQ(i.kind, c.kind);
    // The count follows from the kind of step and not from the number of children. Each case has
    // two children, yet Flood reports 0 and Offset reports 1, while both input addresses are
    // filled in regardless.
    EXPECT_EQ(i.input_count, c.inputs);
    EXPECT_EQ(i.generic_int, c.generic);
    EXPECT_EQ(i.task_address.value, 2);
    EXPECT_EQ(i.input_1_task_address.value, 1);
    EXPECT_EQ(i.input_2_task_address.value, 0);
    EXPECT_EQ(i.extra_data_address, GpuCacheAddress::invalid());
  }
}

// Filters can share a batch when, slot by slot, their textures are equal or one side has none. The
// order of adding therefore decides which batch an input-less filter ends up in.
TEST(ColorRenderTargetTest, SvgFiltersGroupByCombinableInputTextures) {
  TargetFixture f;
  RenderTask saved1 = task(placed(rect(0, 0, 8, 8)), {K::Readback{}});
  // A saved index makes readers sample the saved texture. A task without one, such as index 2, is
  // read from the previous pass's colour texture. The copy for saved2 has to be made before saved1
  // is moved into the graph.
  saved1.saved_index = SavedTargetIndex{1};
  RenderTask saved2 = saved1;
  saved2.saved_index = SavedTargetIndex{2};
  f.add(std::move(saved1));                                // 0
  f.add(std::move(saved2));                                // 1
  f.add(task(placed(rect(0, 0, 8, 8)), {K::Readback{}}));  // 2: previous pass
  auto filter = [&](std::vector<uint32_t> inputs) {
    const K::SvgFilter k{{SvgFilterStep::Identity{}}, {}, {}, {}};
    return f.add(task(placed(rect(0, 0, 8, 8)), {k}, std::move(inputs)));
  };
  // All four are Identity steps, this one included. What sets it apart is the empty child list,
  // which leaves its texture slots unset and lets the next filter join it.
  const RenderTaskId flood = filter({});  // no inputs
  const RenderTaskId a = filter({0});     // saved 1
  const RenderTaskId b = filter({1});     // saved 2: cannot share with a
  const RenderTaskId c = filter({2, 0});  // previous pass, saved 1
  ColorRenderTarget target({800, 600});
  // The first filter opens a batch with no textures and a joins it, setting slot 0 to saved 1.
  // Then b needs saved 2 in slot 0 and opens a second batch. Last, c needs the previous pass in
  // slot 0, which clashes with both, so a third batch opens even though c also reads saved 1.
  for (RenderTaskId id : {flood, a, b, c}) target.add_task(id, f.ctx, f.gpu_cache, f.graph);

  const TextureSource saved_1{TextureSource::RenderTaskCache{SavedTargetIndex{1}, Swizzle::Rgba}};
  const TextureSource saved_2{TextureSource::RenderTaskCache{SavedTargetIndex{2}, Swizzle::Rgba}};
  ASSERT_EQ(target.svg_filters.size(), 3u);
  // The input-less flood takes on the textures of the first instance that joins it.
  EXPECT_EQ(target.svg_filters[0].textures, (BatchTextures{{saved_1, {}, {}}}));
  EXPECT_EQ(target.svg_filters[0].instances.size(), 2u);
  EXPECT_EQ(target.svg_filters[1].textures, (BatchTextures{{saved_2, {}, {}}}));
  EXPECT_EQ(target.svg_filters[2].textures, (BatchTextures{{kPrevColor, saved_1, {}}}));
}

TEST(ColorRenderTargetTest, SvgFilterExtraDataAddress) {
  TargetFixture f;
  // The cache has to be prepared and inside a frame before data can be requested from it.
  f.gpu_cache.prepare_for_frames();
  f.gpu_cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, api::DocumentId{}, GlobalFrameId{1}});
  K::SvgFilter filter{{SvgFilterStep::Flood{}}, {}, {}, {}};
  filter.extra_gpu_cache_handle = GpuCacheHandle{};
  {
    std::optional<GpuDataRequest> request = f.gpu_cache.request(*filter.extra_gpu_cache_handle);
    // A request is empty when there is nothing to write. A new handle has no data yet, so one is
    // expected here, and the check guards the push below.
    ASSERT_TRUE(request);
    request->push(std::array<float, 4>{1, 0, 0, 1});
  }
  // The task takes a copy of the filter, so the handle must have been requested by now for the
  // copy in the graph to lead to the written data.
  const RenderTaskId written = f.add(task(placed(rect(0, 0, 8, 8)), {filter}));
  // A fresh handle that is never requested. It differs from having no handle at all: a missing
  // handle gives an invalid address, while this one is fatal when the address is looked up.
  filter.extra_gpu_cache_handle = GpuCacheHandle{};
  const RenderTaskId unwritten = f.add(task(placed(rect(0, 0, 8, 8)), {filter}));

  ColorRenderTarget target({800, 600});
  target.add_task(written, f.ctx, f.gpu_cache, f.graph);
  EXPECT_EQ(target.svg_filters.at(0).instances.at(0).extra_data_address,
            f.gpu_cache.get_address(
                *std::get<K::SvgFilter>(f.graph[written].kind.value).extra_gpu_cache_handle));
  EXPECT_DEATH(target.add_task(unwritten, f.ctx, f.gpu_cache, f.graph),
               vx_test::exact("handle not requested or allocated!"));
}

// A picture that cannot merge gets its own container, scissored to its task rect. Mergeable ones
// share a container without a scissor, which comes after the others although merge_a was added
// first.
TEST(ColorRenderTargetTest, BuildGivesScissoredTasksContainersAndMergesTheRest) {
  TargetFixture f;
  const RenderTaskId own = f.add(task(placed(rect(0, 0, 100, 100)), {picture(1)}));
  const RenderTaskId merge_a = f.add(task(placed(rect(100, 0, 50, 50)), {picture(2, true)}));
  const RenderTaskId merge_b =
      f.add(task(placed(rect(0, 100, 20, 20)), {picture(4, true)}, {}, TargetClearMode::DontCare));
  ColorRenderTarget target({800, 600});
  for (RenderTaskId id : {merge_a, own, merge_b}) target.add_task(id, f.ctx, f.gpu_cache, f.graph);
  target.build(f.ctx, f.graph);

  // The services are called once per picture in the order the tasks were added, so entry 1 is
  // picture 1 with raster node 100 + 1.
  ASSERT_EQ(f.services.pictures.size(), 3u);
  EXPECT_EQ(f.services.pictures[1].pic, PictureIndex{1});
  EXPECT_EQ(f.services.pictures[1].raster, SpatialNodeIndex{101});
  EXPECT_EQ(f.services.pictures[1].surface, SpatialNodeIndex{7});

  ASSERT_EQ(target.alpha_batch_containers.size(), 2u);
  const AlphaBatchContainer& scissored = target.alpha_batch_containers[0];
  EXPECT_EQ(scissored.task_scissor_rect, rect(0, 0, 100, 100));
  EXPECT_EQ(scissored.task_rect, rect(0, 0, 100, 100));
  const AlphaBatchContainer& merged = target.alpha_batch_containers[1];
  EXPECT_EQ(merged.task_scissor_rect, std::nullopt);
  // The union of both merged tasks: (100, 0, 50, 50) reaches x = 150 and (0, 100, 20, 20) reaches
  // y = 120.
  EXPECT_EQ(merged.task_rect, rect(0, 0, 150, 120));
  ASSERT_EQ(merged.alpha_batches.size(), 1u);
  EXPECT_EQ(merged.alpha_batches[0].instances.size(), 2u);
  ASSERT_EQ(merged.opaque_batches.size(), 1u);
  // Instances in a shared batch keep the order of adding, read here from the picture index the
  // fake stored in the first data value.
  EXPECT_EQ(merged.opaque_batches[0].instances[0].data[0], 2);
  EXPECT_EQ(merged.opaque_batches[0].instances[1].data[0], 4);
}

// The clear mode of a picture is checked in build and not when it is added, so add_task stands
// outside the death check and has to succeed.
TEST(ColorRenderTargetTest, BuildRefusesMaskClearModes) {
  for (TargetClearMode mode : {TargetClearMode::Zero, TargetClearMode::One}) {
    TargetFixture f;
    const RenderTaskId id = f.add(task(placed(rect(0, 0, 10, 10)), {picture(0)}, {}, mode));
    ColorRenderTarget target({800, 600});
    target.add_task(id, f.ctx, f.gpu_cache, f.graph);
    EXPECT_DEATH(target.build(f.ctx, f.graph),
                 vx_test::exact("bug: invalid clear mode for color task"));
  }
}

// ---- scalings ----

TEST(ScalingTest, SourceRectAndLayerFromTheSourceLocation) {
  struct Case {
    const char* name;
    L source;
    RenderTargetKind kind;
    DeviceIntRect source_rect;
    int32_t layer;
    TextureSource texture;
  };
  const Case cases[] = {
      {"placed", placed(rect(5, 6, 70, 80), 3), RenderTargetKind::Color, rect(5, 6, 70, 80), 3,
       kPrevColor},
      {"fixed", fixed(rect(1, 2, 30, 40)), RenderTargetKind::Alpha, rect(1, 2, 30, 40), 0,
       kPrevAlpha},
      {"texture cache",
       {L::TextureCache{CacheTextureId{4}, 6, rect(8, 9, 10, 11)}},
       RenderTargetKind::Color,
       rect(8, 9, 10, 11),
       6,
       kPrevColor},
  };
  for (const Case& c : cases) {
    TargetFixture f;
    const RenderTask source = task(c.source, {K::Readback{}});
    K::Scaling scaling;
    scaling.target_kind = c.kind;
    scaling.padding = {1, 2, 3, 4};
    const RenderTask scale = task(placed(rect(100, 100, 40, 30)), {scaling});
    ScalingInstances instances;
    add_scaling_instances(scaling, instances, scale, &source, f.services, f.gpu_cache);
    ASSERT_EQ(instances.size(), 1u) << c.name;
    const std::vector<ScalingInstance>& list = instances[c.texture];
    ASSERT_EQ(list.size(), 1u) << c.name;
    // The padding is taken off the 40 × 30 task rect at (100, 100): x + 4, y + 1, width 40 - 2 - 4
    // = 34 and height 30 - 1 - 3 = 26.
    EXPECT_EQ(list[0].target_rect, frect(104, 101, 34, 26)) << c.name;
    EXPECT_EQ(list[0].source_rect, c.source_rect) << c.name;
    EXPECT_EQ(list[0].source_layer, c.layer) << c.name;
  }
}

// With an image set, the source task is null and the rect, layer and texture come from the
// resolved image. A texel rect at (2, 2) lands at (10 + 2, 20 + 2) = (12, 22). The unresolved
// image adds no instance, so three scalings leave two.
TEST(ScalingTest, ImageSourcesReadTheImagesTexture) {
  TargetFixture f;
  K::Scaling whole;
  whole.image = image(1);
  K::Scaling part;
  part.image = image(1, rect(2, 2, 8, 8));
  K::Scaling failed;
  failed.image = image(100);
  ScalingInstances instances;
  for (const K::Scaling& s : {whole, part, failed}) {
    add_scaling_instances(s, instances, task(placed(rect(0, 0, 16, 16)), {s}), nullptr, f.services,
                          f.gpu_cache);
  }
  ASSERT_EQ(instances.size(), 1u);
  const std::vector<ScalingInstance>& list = instances[cache_texture(5)];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source_rect, rect(10, 20, 64, 32));
  EXPECT_EQ(list[1].source_rect, rect(12, 22, 8, 8));
  EXPECT_EQ(list[1].source_layer, 2);
}

// A scaling reads either an image or a task, never both, which is why passing a source along with
// an image is fatal. Death checks run the statement in a child process, so one scaling list can
// serve all three.
TEST(ScalingTest, BadSourcesAreFatal) {
  TargetFixture f;
  K::Scaling from_task;
  K::Scaling from_image;
  from_image.image = image(1);
  const RenderTask scale = task(placed(rect(0, 0, 16, 16)), {from_task});
  // Has a size but no position, like a dynamic task before allocation. Its rect in the source
  // texture is unknown, so it cannot be read from.
  const RenderTask unplaced = task({L::Dynamic{{8, 8}, std::nullopt}}, {K::Readback{}});
  const RenderTask tile =
      task({L::PictureCache{{8, 8}, {ResolvedSurfaceTexture::TextureCache{}}}}, {K::Readback{}});
  ScalingInstances out;
  EXPECT_DEATH(add_scaling_instances(from_task, out, scale, &unplaced, f.services, f.gpu_cache),
               vx_test::exact("Expected position to be set for the task!"));
  EXPECT_DEATH(add_scaling_instances(from_task, out, scale, &tile, f.services, f.gpu_cache),
               vx_test::exact("bug: picture cache tasks should never be a source!"));
  EXPECT_DEATH(add_scaling_instances(from_image, out, scale, &tile, f.services, f.gpu_cache),
               vx_test::exact("assertion failed: source_task.is_none()"));
}

// ---- alpha targets ----

TEST(AlphaRenderTargetTest, ClearsFollowTheClearMode) {
  TargetFixture f;
  const RenderTaskId zero =
      f.add(task(placed(rect(0, 0, 8, 8)), {K::ClipMask{}}, {}, TargetClearMode::Zero));
  const RenderTaskId one =
      f.add(task(placed(rect(0, 0, 8, 8)), {K::ClipMask{}}, {}, TargetClearMode::One));
  const RenderTaskId dont_care =
      f.add(task(placed(rect(0, 0, 8, 8)), {K::ClipMask{}}, {}, TargetClearMode::DontCare));
  const RenderTaskId transparent = f.add(task(placed(rect(0, 0, 8, 8)), {K::ClipMask{}}));
  AlphaRenderTarget target(false);
  for (RenderTaskId id : {zero, one, dont_care}) target.add_task(id, f.ctx, f.gpu_cache, f.graph);
  EXPECT_EQ(target.clears_to_zero, (std::vector<RenderTaskId>{zero}));
  EXPECT_EQ(target.clears_to_one, (std::vector<RenderTaskId>{one}));
  EXPECT_DEATH(target.add_task(transparent, f.ctx, f.gpu_cache, f.graph),
               vx_test::exact("bug: invalid clear mode for alpha task"));
}

// The origins are chosen to differ so that a mix-up shows. A mask's task origin is its place in
// the target, (30, 40), and its screen origin comes from actual_rect, (300, 400).
TEST(AlphaRenderTargetTest, MasksRegionsAndBlurs) {
  TargetFixture f;
  K::ClipMask mask;
  mask.actual_rect = rect(300, 400, 20, 10);
  const RenderTaskId mask_id =
      f.add(task(placed(rect(30, 40, 20, 10)), {mask}, {}, TargetClearMode::One));
  K::ClipRegion region;
  region.local_pos = {5, 6};
  region.device_pixel_scale = 2;
  region.clip_data_address = GpuCacheAddress{3, 4};
  const RenderTaskId region_id =
      f.add(task(placed(rect(64, 0, 16, 12)), {region}, {}, TargetClearMode::Zero));
  const RenderTaskId blur_id =
      f.add(task(placed(rect(0, 0, 8, 8)), {K::HorizontalBlur{}}, {0}, TargetClearMode::DontCare));

  AlphaRenderTarget target(false);
  for (RenderTaskId id : {mask_id, region_id, blur_id}) {
    target.add_task(id, f.ctx, f.gpu_cache, f.graph);
  }
  ASSERT_EQ(f.services.masks.size(), 1u);
  EXPECT_EQ(f.services.masks[0].actual_rect, mask.actual_rect);
  EXPECT_EQ(f.services.masks[0].task_origin, (geom::DevicePoint{30, 40}));
  EXPECT_EQ(f.services.masks[0].screen_origin, (geom::DevicePoint{300, 400}));

  // The region is the one entry because the target writes it directly, while the mask went to the
  // fake, which adds nothing to the batcher.
  ASSERT_EQ(target.clip_batcher.first_clips.slow_rectangles.size(), 1u);
  const ClipMaskInstance& i = target.clip_batcher.first_clips.slow_rectangles[0];
  EXPECT_EQ(i.clip_transform_id, TransformId{0});
  EXPECT_EQ(i.prim_transform_id, TransformId{0});
  EXPECT_EQ(i.clip_data_address, (GpuCacheAddress{3, 4}));
  EXPECT_EQ(i.resource_address, GpuCacheAddress::invalid());
  EXPECT_EQ(i.local_pos, (geom::LayoutPoint{5, 6}));
  EXPECT_EQ(i.tile_rect, geom::LayoutRect{});
  // The sub rect is relative to the task, so it starts at 0 and has the task's size. The position
  // in the target is carried separately by task_origin.
  EXPECT_EQ(i.sub_rect, frect(0, 0, 16, 12));
  EXPECT_EQ(i.task_origin, (geom::DevicePoint{64, 0}));
  EXPECT_EQ(i.screen_origin, (geom::DevicePoint{0, 0}));
  EXPECT_EQ(i.device_pixel_scale, 2.0f);
  EXPECT_TRUE(target.clip_batcher.later_clips.slow_rectangles.empty());

  ASSERT_EQ(target.horizontal_blurs.size(), 1u);
  EXPECT_EQ(target.horizontal_blurs[0].task_address.value, 2);
}

// DontCare is a mode alpha targets accept, so the death can only come from the task's kind.
TEST(AlphaRenderTargetTest, ColourTasksAreFatal) {
  for (RenderTaskKind kind : {RenderTaskKind{picture(0)}, RenderTaskKind{K::Readback{}},
                              RenderTaskKind{K::Blit{RenderTaskId{0}, {}}}}) {
    TargetFixture f;
    const RenderTaskId id =
        f.add(task(placed(rect(0, 0, 8, 8)), kind, {}, TargetClearMode::DontCare));
    AlphaRenderTarget target(false);
    EXPECT_DEATH(target.add_task(id, f.ctx, f.gpu_cache, f.graph),
                 vx_test::exact("BUG: should not be added to alpha target!"));
  }
}

// ---- texture-cache targets ----

BorderInstance border(int32_t style0, int32_t style1) {
  BorderInstance b;
  b.flags = 3 | style0 << 8 | style1 << 16;
  return b;
}

// A segment counts as solid only if both of its styles are. One dotted side, first or second,
// sends it to the complex list, which is why two of the three land there.
TEST(TextureCacheRenderTargetTest, BorderSegmentsSplitBySolidStyles) {
  constexpr int32_t kSolid = 1;
  constexpr int32_t kDotted = 3;
  TargetFixture f;
  K::BorderSegment segment;
  segment.instances = {border(kSolid, kSolid), border(kDotted, kSolid), border(kSolid, kDotted)};
  const RenderTaskId id =
      f.add(task({L::TextureCache{CacheTextureId{1}, 0, rect(40, 50, 16, 16)}}, {segment}));
  TextureCacheRenderTarget target(RenderTargetKind::Color);
  target.add_task(id, f.graph);

  EXPECT_EQ(target.clears, (std::vector<DeviceIntRect>{rect(40, 50, 16, 16)}));
  ASSERT_EQ(target.solid_border_segments.size(), 1u);
  // The instances are built without an origin, and add_task fills it in from the position of the
  // task's texture-cache rect.
  EXPECT_EQ(target.solid_border_segments[0].task_origin, (geom::DevicePoint{40, 50}));
  ASSERT_EQ(target.complex_border_segments.size(), 2u);
  EXPECT_EQ(target.complex_border_segments[1].flags, border(kSolid, kDotted).flags);
  EXPECT_EQ(target.complex_border_segments[1].task_origin, (geom::DevicePoint{40, 50}));
  // Adding the task moves the instances out of the graph, so the graph is changed and a border
  // task can be added usefully only once.
  EXPECT_TRUE(std::get<K::BorderSegment>(f.graph[id].kind.value).instances.empty());
}

// All four tasks share one location, so a swapped or missing rect shows in any of them. The line
// is at index 0 and serves as the source of the blur and the blit.
TEST(TextureCacheRenderTargetTest, LinesGradientsBlursAndBlits) {
  TargetFixture f;
  const L location{L::TextureCache{CacheTextureId{1}, 2, rect(10, 20, 30, 40)}};
  K::LineDecoration line;
  line.wavy_line_thickness = 1.5f;
  line.local_size = {30, 4};
  line.style = api::LineStyle::Wavy;
  line.orientation = api::LineOrientation::Horizontal;
  K::Gradient gradient;
  for (int i = 0; i < 4; ++i) {
    gradient.stops[i] = {0.25f * static_cast<float>(i), api::ColorU{255, 0, 0, 51}};
  }
  gradient.start_point = 3;
  gradient.end_point = 7;
  gradient.orientation = api::LineOrientation::Vertical;

  const RenderTaskId line_id = f.add(task(location, {line}));
  const RenderTaskId gradient_id = f.add(task(location, {gradient}));
  const RenderTaskId blur_id = f.add(task(location, {K::HorizontalBlur{}}, {0}));
  const RenderTaskId blit_id = f.add(task(location, {K::Blit{RenderTaskId{0}, {1, 1, 1, 1}}}, {0}));
  TextureCacheRenderTarget target(RenderTargetKind::Color);
  for (RenderTaskId id : {line_id, gradient_id, blur_id, blit_id}) target.add_task(id, f.graph);

  // One clear is expected for four tasks on the same rect, so the kinds do not all ask for one.
  EXPECT_EQ(target.clears, (std::vector<DeviceIntRect>{rect(10, 20, 30, 40)}));
  ASSERT_EQ(target.line_decorations.size(), 1u);
  const LineDecorationInstance& l = target.line_decorations[0];
  EXPECT_EQ(l.task_rect, frect(10, 20, 30, 40));
  EXPECT_EQ(l.local_size, (geom::LayoutSize{30, 4}));
  EXPECT_EQ(l.wavy_line_thickness, 1.5f);
  EXPECT_EQ(l.style, 3);
  // A line is 1 when horizontal, whereas the gradient's axis_select below is 1 when vertical. The
  // two fields do not share a coding, so one conversion cannot serve both.
  EXPECT_EQ(l.orientation, 1);

  ASSERT_EQ(target.gradients.size(), 1u);
  const GradientInstance& g = target.gradients[0];
  // Stops and colours are split from the task's four pairs into separate arrays, and the colours
  // are premultiplied by alpha on the way.
  EXPECT_EQ(g.stops, (std::array<float, 4>{0, 0.25f, 0.5f, 0.75f}));
  EXPECT_FLOAT_EQ(g.colors[2].r, 0.2f);  // 1.0 × 51/255
  EXPECT_FLOAT_EQ(g.colors[2].a, 0.2f);
  EXPECT_EQ(g.colors[2].g, 0.0f);
  EXPECT_EQ(g.axis_select, 1.0f);
  EXPECT_EQ(g.start_stop, (std::array<float, 2>{3, 7}));

  ASSERT_EQ(target.horizontal_blurs.size(), 1u);
  EXPECT_EQ(target.horizontal_blurs[0].src_task_address.value, 0);
  // A padding of 1 on each side moves the origin by 1 and takes 2 off both dimensions, so 30 × 40
  // becomes 28 × 38.
  EXPECT_EQ(target.blits, (std::vector<BlitRequest>{{RenderTaskId{0}, rect(11, 21, 28, 38)}}));
}

// A blit into the texture cache has to come from a task, so one from an image is refused with its
// own message. Of the blurs only the horizontal one is accepted here, and the vertical one falls
// under the general refusal along with pictures and clip masks.
TEST(TextureCacheRenderTargetTest, BadTasksAreFatal) {
  const L location{L::TextureCache{CacheTextureId{1}, 0, rect(0, 0, 8, 8)}};
  struct Case {
    RenderTaskKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{K::Blit{image(1), {}}}, "bug: a single blit cannot be to/from texture cache"},
      {{K::VerticalBlur{}}, "BUG: unexpected task kind for texture cache target"},
      {{picture(0)}, "BUG: unexpected task kind for texture cache target"},
      {{K::ClipMask{}}, "BUG: unexpected task kind for texture cache target"},
  };
  for (const Case& c : cases) {
    TargetFixture f;
    const RenderTaskId id = f.add(task(location, c.kind));
    TextureCacheRenderTarget target(RenderTargetKind::Alpha);
    EXPECT_DEATH(target.add_task(id, f.graph), vx_test::exact(c.message));
  }
}

}  // namespace
}  // namespace vexil
