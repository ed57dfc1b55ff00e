/*
 * Checks how primitives become draw batches: headers, GPU cache blocks, and instances sorted into
 * an opaque and an alpha list. Tests that need a frame build a BatchFrame, put a template or
 * instance state into its stores, create a visibility record in the scratch buffer, and then run a
 * batching function, either directly or through add_prim_to_batch. That order matters, because
 * batching looks up what the earlier steps left in the shared stores, scratch and caches. The
 * results are then read back from the frame and packed instances are unpacked with decode. The
 * remaining tests call the pure text-run helpers with fonts alone.
 */
#include "vexil/src/prim_batch.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/fonts/test_fonts.h"
#include "tests/support/frame/brush_instance.h"
#include "tests/support/frame/data_store_insert.h"
#include "tests/support/frame/resource_cache.h"
#include "tests/support/frame/visible_instance.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/worker_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vexil {
namespace {

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
constexpr api::ColorU kRed{255, 0, 0, 255};
constexpr api::ColorU kBlue{0, 0, 255, 255};
// Handed to each batcher as its picture task, so decoded instances must report 3. The mask tasks
// in these tests use 2, 4, 5 and 6, so a clip address packed into the picture field would show up
// as a mismatch.
constexpr RenderTaskAddress kPictureTask{3};

using test::insert;

using test::make_resource_cache;

using Decoded = test::DecodedBrush;
// Glyph instances are unpacked with this too. For them `segment` holds the glyph's index in its
// run, `edge_flags` the colour mode and `brush_flags` the subpixel direction.
constexpr auto decode = test::decode_brush;

// One frame's batching of primitives at the root scroll frame into one picture task.
struct BatchFrame {
  // Both caches begin the same stamp, and the graph is made for the same frame id, before any test
  // requests blocks or drawings from them.
  BatchFrame() : graph(FrameId{1}, {}), resource_cache(make_resource_cache()) {
    gpu_cache.prepare_for_frames();
    const FrameStamp stamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}};
    gpu_cache.begin_frame(stamp);
    resource_cache->begin_frame(stamp);
    // The tree has to be updated before the palette is built from it, which is why `transforms` is
    // an optional filled here and not a member initialised up front.
    spatial.update();
    transforms.emplace(build_transform_palette(spatial.tree));
    builder.batchers.emplace_back(geom::DeviceIntSize{800, 600}, false, 10, RenderTaskId{0},
                                  kPictureTask, 0xffff);
    // Entry 0 is the "no mask" outcome that visible() points at by default. Masks pushed by a test
    // therefore start at index 1, and a test that wants them passes 1 as `clip_mask_index`.
    scratch.clip_masks.push_back(ClipMaskKind{});
  }

  // A visible instance whose clip outcomes start at `clip_mask_index`.
  PrimitiveInstance visible(PrimitiveKind kind, geom::LayoutRect rect,
                            uint16_t clip_mask_index = 0) {
    // Besides returning the instance, this stores its visibility record in `scratch`. Some tests
    // drop the returned value and point a hand-built BatchedPrim at visibility_records[0] instead.
    return test::visible_instance(scratch, std::move(kind), rect, clip_mask_index);
  }

  // Runs one batching function with the signature (instance, spatial node, context, state). The
  // context and state are rebuilt on each call around the frame's members, so whatever a test
  // changed in the frame beforehand is what the function sees, and its output stays in the frame
  // afterwards. The primitive and the surface share spatial node 1.
  template <typename Fn>
  void batch(Fn add, const PrimitiveInstance& instance) {
    PrimBatchContext ctx{prim_store, data_stores, scratch, *resource_cache, GpuCacheAddress{0, 0}};
    ctx.use_dual_source_blending = use_dual_source_blending;
    PrimBatchState state{builder,    gpu_cache,   graph,        deferred,
                         headers,    *transforms, spatial.tree, SpatialNodeIndex{1},
                         z_generator};
    add(instance, SpatialNodeIndex{1}, ctx, state);
  }

  // The reference points into `builder.batchers`, so it dangles once a test clears that vector.
  // Fetch it again after rebuilding the batchers, as the segmented test does on each pass.
  const AlphaBatchBuilder& batcher() const { return builder.batchers[0]; }

  vx_test::SpatialTreeBuilder spatial = vx_test::SpatialTreeBuilder::with_roots();
  // A test interns at most one item into a given store per frame, which is why a
  // default-constructed data handle is enough to name it throughout.
  DataStores data_stores;
  PrimitiveStore prim_store;
  PrimitiveScratchBuffer scratch;
  GpuCache gpu_cache;
  RenderTaskGraph graph;
  std::unique_ptr<ResourceCache> resource_cache;
  std::vector<DeferredResolve> deferred;
  PrimitiveHeaders headers;
  std::optional<TransformPalette> transforms;
  BatchBuilder builder;
  // The first id taken comes out as z 100, the value the header checks expect. `next_id` still
  // being 0 proves that no id was taken.
  ZBufferIdGenerator z_generator{100, 0};
  // Copied into the context by batch(), so it has to be set before that call.
  bool use_dual_source_blending = false;
};

// An external texture has no UV data of its own at batching time. resolve_image therefore hands
// out a cache address and adds a DeferredResolve naming the same address, image and sampling mode,
// so the blocks can be filled in later without touching the instances that refer to them.
TEST(ResolveImage, AnExternalTextureIsResolvedLateThroughTwoReservedBlocks) {
  BatchFrame frame;
  const api::ImageKey key{api::IdNamespace{1}, 9};
  const api::ExternalImageData external{
      api::ExternalImageId{42}, 0,
      api::ExternalImageType::texture_handle(api::TextureTarget::Rect)};
  frame.resource_cache->add_image_template(
      key, api::ImageDescriptor::new_(64, 32, api::ImageFormat::RGBA8, 0),
      CachedImageData{CachedImageData::External{external}}, {{0, 0}, {64, 32}}, std::nullopt);

  const ResolvedCacheItem item =
      resolve_image(ImageRequest{key, api::ImageRendering::Pixelated, std::nullopt},
                    *frame.resource_cache, frame.gpu_cache, frame.deferred);
  EXPECT_EQ(item.texture_id, TextureSource{TextureSource::External{external}});
  EXPECT_EQ(item.texture_id.image_buffer_kind(), ImageSamplerTarget::TextureRect);
  // With no sub-rect requested, the UV rect is the descriptor's full 64 x 32 size.
  EXPECT_EQ(item.uv_rect, (geom::DeviceIntRect{{0, 0}, {64, 32}}));
  ASSERT_EQ(frame.deferred.size(), 1u);
  // The two addresses must agree: instances read UVs through the item's handle, while the late
  // write goes to the address in the deferred entry.
  EXPECT_EQ(frame.deferred[0].address, frame.gpu_cache.get_address(item.uv_rect_handle));
  EXPECT_EQ(frame.deferred[0].external_image, external);
  EXPECT_EQ(frame.deferred[0].rendering, api::ImageRendering::Pixelated);
  EXPECT_TRUE(frame.gpu_cache.texture.pending_blocks.empty()) << "the renderer writes the blocks";

  // Key 10 was never added. The lookup reports this through an invalid item rather than failing,
  // and callers are expected to check is_valid().
  const ResolvedCacheItem missing =
      resolve_image(ImageRequest{api::ImageKey{api::IdNamespace{1}, 10}, {}, std::nullopt},
                    *frame.resource_cache, frame.gpu_cache, frame.deferred);
  EXPECT_FALSE(missing.is_valid());
}

// Segment i takes the outcome at clip_mask_index + i. With a start of 1, segments 0, 1 and 2 read
// entries 1, 2 and 3, which are pushed in that order below; entry 0 is the one the constructor
// added.
TEST(SegmentedPrim, EachSegmentTakesItsClipOutcomeAndTheOpaqueListOnlyWhenNothingBlends) {
  BatchFrame frame;
  // Outcomes of the three segments: no mask, a mask task, clipped away.
  frame.scratch.clip_masks.push_back(ClipMaskKind{});
  frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{RenderTaskId{5}}});
  frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Clipped{}});
  // Only the visibility record made by this call matters, because it carries the start index 1.
  // The Clear kind is never batched.
  frame.visible(PrimitiveKind{PrimitiveKind::Clear{}}, {{0, 0}, {30, 10}}, 1);
  const BrushSegment segments[] = {
      {{{0, 0}, {10, 10}}, {}, false, EdgeAaSegmentMask::LEFT, BrushFlags::SEGMENT_RELATIVE},
      {{{10, 0}, {10, 10}}, {}, true, 0, 0},
      {{{20, 0}, {10, 10}}, {}, true, EdgeAaSegmentMask::RIGHT, 0},
  };
  const BrushBatchParams params{BrushBatchKind{BrushBatchKind::Solid{}},
                                {},
                                SegmentBatchData{BatchTextures::no_texture(), 77}};

  // Segment 1 is masked and segment 2 clipped away on both passes. The transform changes segment 0
  // alone: it is opaque when axis-aligned, but its LEFT edge needs blending under a complex
  // transform.
  for (bool complex : {false, true}) {
    SCOPED_TRACE(complex ? "complex transform" : "axis-aligned");
    // A fresh batcher per pass keeps the first pass's instances out of the second pass's counts.
    // Its arguments repeat those in the BatchFrame constructor.
    frame.builder.batchers.clear();
    frame.builder.batchers.emplace_back(geom::DeviceIntSize{800, 600}, false, 10, RenderTaskId{0},
                                        kPictureTask, 0xffff);
    BatchedPrim prim;
    prim.transform_id = complex ? TransformId::new_(1, TransformKind::Complex) : TransformId{};
    prim.visibility = &frame.scratch.visibility_records[0];
    // The primitive as a whole has no mask. The 5 decoded for segment 1 below must therefore come
    // from that segment's own outcome and not from this address.
    prim.clip_address = CLIP_TASK_EMPTY;
    PrimBatchContext ctx{frame.prim_store, frame.data_stores, frame.scratch, *frame.resource_cache,
                         GpuCacheAddress{}};
    PrimBatchState state{frame.builder,      frame.gpu_cache,     frame.graph,
                         frame.deferred,     frame.headers,       *frame.transforms,
                         frame.spatial.tree, SpatialNodeIndex{1}, frame.z_generator};
    // The Alpha mode passed here is what the batches in the alpha list must be keyed with. Header
    // index 4 is arbitrary and no header is pushed; it only has to reappear in the instances.
    add_segmented_prim_to_batch(segments, true, true, params, BlendMode{BlendMode::Alpha{}},
                                BlendMode{BlendMode::None{}}, PrimitiveHeaderIndex{4}, prim, ctx,
                                state);

    const AlphaBatchBuilder& b = frame.batcher();
    // Segment 0 (no mask) is opaque unless a complex transform anti-aliases its left edge.
    const auto& opaque = b.opaque_batch_list.batches;
    const auto& alpha = b.alpha_batch_list.batches;
    // Axis-aligned gives one opaque batch and one alpha instance (segment 1). Complex gives no
    // opaque batch and two alpha instances (segments 0 and 1).
    ASSERT_EQ(opaque.size(), complex ? 0u : 1u);
    size_t alpha_instances = 0;
    // Instances are summed over the batches, so the check does not depend on whether both blended
    // segments share one batch.
    for (const DrawBatch& batch : alpha) {
      EXPECT_EQ(batch.key.blend_mode, BlendMode{BlendMode::Alpha{}});
      alpha_instances += batch.instances.size();
    }
    EXPECT_EQ(alpha_instances, complex ? 2u : 1u) << "the clipped segment draws nothing";

    // Segments are added in order and the last one draws nothing, so the final alpha instance is
    // segment 1 on both passes.
    const Decoded masked = decode(alpha.back().instances.back());
    EXPECT_EQ(masked.header, 4);
    EXPECT_EQ(masked.segment, 1);
    EXPECT_EQ(masked.clip, 5);
    EXPECT_EQ(masked.picture_task, kPictureTask.value);
    // Segment 1 was given no brush flags, so this shows the perspective flag being added for it.
    // Segment 0 below keeps its own flag and gains the same one.
    EXPECT_EQ(masked.brush_flags, BrushFlags::PERSPECTIVE_INTERPOLATION);
    // Segment 0 sits first in whichever list took it: the alpha list under the complex transform,
    // the opaque list otherwise.
    const Decoded first =
        decode(complex ? alpha.front().instances.front() : opaque.front().instances.front());
    EXPECT_EQ(first.segment, 0);
    EXPECT_EQ(first.clip, CLIP_TASK_EMPTY.value);
    EXPECT_EQ(first.edge_flags, EdgeAaSegmentMask::LEFT);
    EXPECT_EQ(first.brush_flags,
              BrushFlags::SEGMENT_RELATIVE | BrushFlags::PERSPECTIVE_INTERPOLATION);
  }
}

// 1021 tiles split into chunks of 510, 510 and 1, which gives three headers. One tile beyond two
// full chunks is the smallest count that proves a remainder gets a header of its own.
TEST(ImageBatching, VisibleTilesAreChunkedAt510PerHeader) {
  BatchFrame frame;
  ImagePrimKey key;
  key.common.prim_size = {1021, 1};
  key.kind.key = api::ImageKey{api::IdNamespace{1}, 5};  // never added: every tile is skipped
  key.kind.stretch_size = {1021, 1};
  insert(frame.data_stores.image, key);
  ImageInstanceState state;
  // Narrower than the primitive on purpose: the header check below shows that the clip rect comes
  // from this field of the instance state.
  state.tight_local_clip_rect = {{0, 0}, {500, 1}};
  for (int i = 0; i < 1021; ++i) {
    // Tile i starts at x = 10 + i and the primitive at (10, 20), so its rect relative to the
    // primitive is (i, 0) with size 1 x 1. The block checks below look for exactly that.
    state.visible_tiles.push_back({api::TileOffset{i, 0},
                                   0,
                                   {{10.0f + static_cast<float>(i), 20}, {1, 1}},
                                   {{0, 0}, {1021, 1}}});
  }
  // The store gets a copy, so the local `state` remains usable for the comparison after batching.
  frame.prim_store.images.push_back(state);
  PrimitiveInstance instance =
      frame.visible(PrimitiveKind{PrimitiveKind::Image{ImageDataHandle{}, ImageInstanceIndex{0}}},
                    {{10, 20}, {1021, 1}});
  frame.batch(add_image_to_batch, instance);

  // Headers and their blocks are written even though no tile can be drawn, so the chunking is
  // visible without any image being present.
  ASSERT_EQ(frame.headers.headers_float.size(), 3u);
  for (const PrimitiveHeaderF& header : frame.headers.headers_float) {
    EXPECT_EQ(header.local_clip_rect, state.tight_local_clip_rect);
  }
  // The z id is taken once for the primitive and shared by its chunks. Separate ids would give
  // parts of one image different depths.
  for (const PrimitiveHeaderI& header : frame.headers.headers_int) EXPECT_EQ(header.z, 100);
  // Per chunk: three leading blocks, then each tile's rect relative to the primitive and a zero.
  const std::vector<GpuBlockData>& blocks = frame.gpu_cache.texture.pending_blocks;
  // A full chunk takes 3 + 2 * 510 = 1023 blocks and the last one 3 + 2 = 5, so 2051 in total.
  ASSERT_EQ(blocks.size(), 2 * (3 + 2 * 510) + (3 + 2 * 1));
  // The third leading block starts with -1, not with the stretch width of 1021 set in the key.
  EXPECT_EQ(blocks[2], GpuBlockData::from(std::array<float, 4>{-1, 0, 0, 0}));
  // Tile 1 of the first chunk is at 3 + 2 * 1 = 5.
  EXPECT_EQ(blocks[5], GpuBlockData::from(std::array<float, 4>{1, 0, 1, 1}));
  // The second chunk begins at block 1023. After its three leading blocks comes its first tile,
  // number 510 of the whole image, so the offset continues across chunks and does not restart at
  // 0.
  EXPECT_EQ(blocks[1023 + 3], GpuBlockData::from(std::array<float, 4>{510, 0, 1, 1}));
  EXPECT_TRUE(frame.batcher().alpha_batch_list.batches.empty());
}

// A gradient over (0, 0, 100, 100) with the given spacing, updated for the frame.
RadialGradientKey radial_key() {
  // This builds just the key; a test that draws the gradient has to intern it and call update() on
  // the template. A tile of 40 plus a spacing of 20 makes a step of 60, hence the tiles at x = 0
  // and x = 60 in the tiled test, the second ending exactly at 100.
  RadialGradientKey key;
  key.common.prim_size = {100, 100};
  key.center = {20, 20};
  key.params = {0, 20, 1};
  key.stretch_size = {40, 40};
  key.tile_spacing = {20, 20};
  key.stops = {{0.0f, kRed}, {1.0f, kBlue}};
  return key;
}

// Visible tiles are batched one by one: each gets a header with its own rect and its own GPU data,
// while the z and the colour stops are common to both.
TEST(GradientBatching, RadialTilesGetAHeaderEachAtThePrimitivesZ) {
  BatchFrame frame;
  insert(frame.data_stores.radial_grad, radial_key());
  RadialGradientTemplate& t = frame.data_stores.radial_grad[RadialGradientDataHandle{}];
  // update() must come first, since the address of the stops that the headers are checked against
  // is looked up through a handle of this template.
  t.update(frame.gpu_cache);
  for (float x : {0.0f, 60.0f}) {
    VisibleGradientTile tile{GpuCacheHandle{}, {{x, 0}, {40, 40}}, {{0, 0}, {100, 100}}};
    // The request fills in `tile.handle`, so it has to precede the push_back below. A tile copied
    // earlier would keep an empty handle and the header would have no address to point at.
    frame.gpu_cache.request(tile.handle)->push(std::array<float, 4>{x, 0, 0, 0});
    frame.scratch.gradient_tiles.push_back(tile);
  }
  // The range {0, 2} selects both entries of scratch.gradient_tiles.
  PrimitiveInstance instance = frame.visible(
      PrimitiveKind{PrimitiveKind::RadialGradient{RadialGradientDataHandle{}, {0, 2}}},
      {{0, 0}, {100, 100}});
  frame.batch(add_radial_gradient_to_batch, instance);

  ASSERT_EQ(frame.headers.headers_float.size(), 2u);
  // The rect is the second tile's own, not the 100 x 100 rect of the primitive.
  EXPECT_EQ(frame.headers.headers_float[1].local_rect, (geom::LayoutRect{{60, 0}, {40, 40}}));
  const int32_t stops = static_cast<int32_t>(frame.gpu_cache.get_address(t.stops_handle).as_int());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frame.headers.headers_int[i].z, 100);
    EXPECT_EQ(frame.headers.headers_int[i].user_data[0], stops);
    EXPECT_EQ(frame.headers.headers_int[i].specific_prim_address,
              static_cast<int32_t>(
                  frame.gpu_cache.get_address(frame.scratch.gradient_tiles[i].handle).as_int()));
  }
  const auto& batches = frame.batcher().alpha_batch_list.batches;
  // Both tiles share one key and so one batch. What separates them is the header index: the second
  // instance refers to header 1.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].key.kind, BatchKind::brush(BrushBatchKind::RadialGradient{}));
  EXPECT_EQ(batches[0].key.blend_mode, BlendMode{BlendMode::PremultipliedAlpha{}});
  ASSERT_EQ(batches[0].instances.size(), 2u);
  EXPECT_EQ(decode(batches[0].instances[1]).header, 1);
  EXPECT_EQ(decode(batches[0].instances[1]).segment, INVALID_SEGMENT_INDEX);
}

// The clip outcome alone decides the list here. The gradient covers its whole rect with opaque
// stops, so it needs blending only when a mask applies.
TEST(GradientBatching, AnOpaqueWholeLinearGradientGoesToTheOpaqueListUnlessMasked) {
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    BatchFrame frame;
    LinearGradientKey key;
    key.common.prim_size = {100, 100};
    key.start_point = {0, 0};
    key.end_point = {30, 70};  // diagonal: drawn with its colour table, not cached
    key.stretch_size = {100, 100};
    key.stops = {{0.0f, kRed}, {1.0f, kBlue}};
    insert(frame.data_stores.linear_grad, key);
    LinearGradientTemplate& t = frame.data_stores.linear_grad[LinearGradientDataHandle{}];
    t.update(frame.gpu_cache);
    // A default entry has no visible tiles, which makes the gradient draw as one whole rect.
    // LinearGradientIndex{0} below refers to this entry.
    frame.prim_store.linear_gradients.emplace_back();
    // The mask is pushed on both passes and lands at index 1. The unmasked pass simply points at
    // entry 0.
    frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{RenderTaskId{2}}});
    PrimitiveInstance instance =
        frame.visible(PrimitiveKind{PrimitiveKind::LinearGradient{LinearGradientDataHandle{},
                                                                  LinearGradientIndex{0}}},
                      {{0, 0}, {100, 100}}, masked ? 1 : 0);
    frame.batch(add_linear_gradient_to_batch, instance);

    const AlphaBatchBuilder& b = frame.batcher();
    // Looking in the expected list and requiring one batch there is enough to catch a gradient
    // that went to the other list.
    const std::vector<DrawBatch>& list =
        masked ? b.alpha_batch_list.batches : b.opaque_batch_list.batches;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].key.kind, BatchKind::brush(BrushBatchKind::LinearGradient{}));
    const Decoded d = decode(list[0].instances.at(0));
    // A mask's clip address equals its task id in these frames, so RenderTaskId{2} decodes as 2.
    EXPECT_EQ(d.clip, masked ? 2 : CLIP_TASK_EMPTY.value);
    EXPECT_EQ(d.edge_flags, EdgeAaSegmentMask::ALL);
    EXPECT_EQ(frame.headers.headers_int[0].user_data[0],
              static_cast<int32_t>(frame.gpu_cache.get_address(t.stops_handle).as_int()));
  }
}

// No image is added for any plane, so resolving fails. The primitive must be dropped before its
// header is pushed, or an unused header would remain in the frame.
TEST(YuvImageBatching, AMissingPlaneSkipsThePrimitiveWithAWarning) {
  BatchFrame frame;
  YuvImageKey key;
  key.common.prim_size = {10, 10};
  key.kind.format = api::YuvFormat::Planar;
  insert(frame.data_stores.yuv_image, key);
  PrimitiveInstance instance = frame.visible(
      PrimitiveKind{PrimitiveKind::YuvImage{YuvImageDataHandle{}, SegmentSetIndex::UNSEGMENTED()}},
      {{0, 0}, {10, 10}});
  // The sink must exist before batching starts in order to catch the warning, and the comparison
  // is exact, so an additional message on this channel fails the test too.
  log::CaptureSink sink;
  frame.batch(add_yuv_image_to_batch, instance);
  EXPECT_EQ(sink.messages("vexil::batch"),
            std::vector<std::string>{"Warnings: skip a PrimitiveKind::YuvImage"});
  EXPECT_TRUE(frame.headers.headers_float.empty());
}

// A primitive with no visibility record must leave no trace: no header and no z id used. The
// template is interned but not updated, since batching should return before its GPU data matters.
TEST(PrimBatching, AnInstanceWithoutVisibilityIsSkipped) {
  BatchFrame frame;
  insert(frame.data_stores.radial_grad, radial_key());
  // Built by hand because visible() would give the instance a record.
  PrimitiveInstance instance{PrimitiveKind{PrimitiveKind::RadialGradient{}},
                             {0, 0},
                             kMaxLocalClipRect,
                             PrimitiveVisibilityIndex::none(),
                             ClipChainId::NONE};
  frame.batch(add_radial_gradient_to_batch, instance);
  EXPECT_TRUE(frame.headers.headers_float.empty());
  EXPECT_EQ(frame.z_generator.next_id, 0);
}

// ---- one primitive of each kind through the dispatcher ----

constexpr api::ColorU kHalfRed{255, 0, 0, 128};

// An external texture image of 16 x 16 under `key`.
void add_external_image(BatchFrame& frame, api::ImageKey key) {
  // The external id is taken from the key, so the two YUV planes added with keys 20 and 21 refer
  // to different external images.
  const api::ExternalImageData external{
      api::ExternalImageId{key.id}, 0,
      api::ExternalImageType::texture_handle(api::TextureTarget::Rect)};
  frame.resource_cache->add_image_template(
      key, api::ImageDescriptor::new_(16, 16, api::ImageFormat::RGBA8, 0),
      CachedImageData{CachedImageData::External{external}}, {{0, 0}, {16, 16}}, std::nullopt);
}

// Gives a template's main GPU data one block, as its update would.
void request_block(BatchFrame& frame, PrimTemplateCommonData& common) {
  // Needed by the image and YUV cases, which do not call update() on their templates. The four
  // values are arbitrary and no test reads them back.
  frame.gpu_cache.request(common.gpu_cache_handle)->push(std::array<float, 4>{1, 2, 3, 4});
}

// One row of the dispatcher test. `make` fills the frame's stores and returns the kind that refers
// to them, and the other fields are what batching must produce from it. The rows use lambdas
// without captures, which convert to the plain function pointer.
struct KindCase {
  const char* name;
  PrimitiveKind (*make)(BatchFrame&);
  BatchKind kind;
  BlendMode blend_mode;
  // Whether the first colour texture of the batch key is set.
  bool textured;
  // A negative value means the word is not compared; the YUV and radial gradient rows use -1 for
  // that.
  int32_t user_data0;  // the header's first user-data word
  // External images are resolved late, one entry per image: 1 for the image row and 2 for the
  // two-plane YUV row. Rows that leave this out expect none.
  size_t deferred_resolves = 0;
};

// Sends each row through add_prim_to_batch, so it checks the choice of batching function as well
// as the result. None of the rows is tiled or segmented, which is why one header and one whole
// instance are expected for each.
TEST(PrimBatching, EachKindGivesItsHeaderBatchKeyAndOneWholeInstance) {
  const int32_t image_user_data =
      brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                            ShaderRasterSpace::RASTER_LOCAL, 1.0f)[0];
  const BlendMode premul{BlendMode::PremultipliedAlpha{}};
  const KindCase cases[] = {
      {"rectangle",
       [](BatchFrame& f) {
         // With no opacity binding the opacity counts as 1.0, which is stored as 1.0 * 65535 =
         // 65535.
         insert(f.data_stores.prim,
                PrimitiveKey{{{}, {10, 10}}, {SolidPrimitive::Rectangle{kRed}}});
         f.data_stores.prim[PrimitiveDataHandle{}].update(f.gpu_cache);
         return PrimitiveKind{PrimitiveKind::Rectangle{
             PrimitiveDataHandle{}, OpacityBindingIndex::none(), SegmentSetIndex::UNSEGMENTED()}};
       },
       BatchKind::brush(BrushBatchKind::Solid{}), premul, false, 65535},
      {"clear",
       [](BatchFrame& f) {
         // Clear shares the Solid shader kind with rectangles and is told apart by its
         // destination-out blend mode.
         insert(f.data_stores.prim, PrimitiveKey{{{}, {10, 10}}, {SolidPrimitive::Clear{}}});
         f.data_stores.prim[PrimitiveDataHandle{}].update(f.gpu_cache);
         return PrimitiveKind{PrimitiveKind::Clear{PrimitiveDataHandle{}}};
       },
       BatchKind::brush(BrushBatchKind::Solid{}), BlendMode{BlendMode::PremultipliedDestOut{}},
       false, 65535},
      {"solid line decoration",
       [](BatchFrame& f) {
         // Having no cache key (nullopt) makes this a plain solid decoration. The expected word
         // stays 65535 although the colour's alpha is 128: that word carries the opacity, and the
         // colour's own alpha is not multiplied into it.
         insert(f.data_stores.line_decoration,
                LineDecorationKey{{{}, {10, 10}}, {std::nullopt, kHalfRed}});
         f.data_stores.line_decoration[LineDecorationDataHandle{}].update(f.gpu_cache);
         return PrimitiveKind{PrimitiveKind::LineDecoration{LineDecorationDataHandle{}, {}}};
       },
       BatchKind::brush(BrushBatchKind::Solid{}), premul, false, 65535},
      {"external image",
       [](BatchFrame& f) {
         const api::ImageKey key{api::IdNamespace{1}, 7};
         add_external_image(f, key);
         ImagePrimKey image;
         image.kind.key = key;
         image.kind.stretch_size = {16, 16};
         insert(f.data_stores.image, image);
         request_block(f, f.data_stores.image[ImageDataHandle{}].common);
         ImageInstanceState state;
         // UNSEGMENTED makes the image draw as one whole instance.
         state.segment_set_index = SegmentSetIndex::UNSEGMENTED();
         f.prim_store.images.push_back(state);
         return PrimitiveKind{PrimitiveKind::Image{ImageDataHandle{}, ImageInstanceIndex{0}}};
       },
       BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::TextureRect}), premul, true,
       image_user_data, 1},
      {"external two-plane YUV image",
       [](BatchFrame& f) {
         YuvImageKey yuv;
         yuv.kind.format = api::YuvFormat::NV12;
         // NV12 has two planes, so only the first two keys are set. The primitive still draws and
         // gives exactly two deferred entries, which shows that the remaining key is not resolved.
         for (uint32_t plane : {0u, 1u}) {
           yuv.kind.yuv_key[plane] = api::ImageKey{api::IdNamespace{1}, 20 + plane};
           add_external_image(f, yuv.kind.yuv_key[plane]);
         }
         insert(f.data_stores.yuv_image, yuv);
         request_block(f, f.data_stores.yuv_image[YuvImageDataHandle{}].common);
         return PrimitiveKind{
             PrimitiveKind::YuvImage{YuvImageDataHandle{}, SegmentSetIndex::UNSEGMENTED()}};
       },
       BatchKind::brush(BrushBatchKind::YuvImage{
           ImageSamplerTarget::TextureRect, api::YuvFormat::NV12, api::ColorDepth::Color8,
           api::YuvColorSpace::Rec601, api::ColorRange::Limited}),
       premul, true, -1, 2},
      {"whole radial gradient",
       [](BatchFrame& f) {
         // The empty tile range in the kind below selects the untiled path, unlike the range {0,
         // 2} in the tiled gradient test.
         insert(f.data_stores.radial_grad, radial_key());
         f.data_stores.radial_grad[RadialGradientDataHandle{}].update(f.gpu_cache);
         return PrimitiveKind{PrimitiveKind::RadialGradient{RadialGradientDataHandle{}, {}}};
       },
       BatchKind::brush(BrushBatchKind::RadialGradient{}), premul, false, -1},
  };

  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new frame per row, because the rows rely on index 0 and default handles naming the item
    // they have just added.
    BatchFrame frame;
    // Every case is masked, so even opaque kinds land in the alpha list with the mask's address.
    frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{RenderTaskId{2}}});
    // `make` runs before the body of visible(), so the stores are filled by the time the instance
    // exists. Index 1 selects the mask pushed just above.
    PrimitiveInstance instance = frame.visible(c.make(frame), {{5, 6}, {40, 30}}, 1);
    PrimBatchContext ctx{frame.prim_store, frame.data_stores, frame.scratch, *frame.resource_cache,
                         GpuCacheAddress{0, 0}};
    PrimBatchState state{frame.builder,      frame.gpu_cache,     frame.graph,
                         frame.deferred,     frame.headers,       *frame.transforms,
                         frame.spatial.tree, SpatialNodeIndex{1}, frame.z_generator};
    // The dispatcher is called with a kind from the row and must reach the function for that kind
    // by itself.
    add_prim_to_batch(instance, SpatialNodeIndex{1}, ctx, state);

    ASSERT_EQ(frame.headers.headers_float.size(), 1u);
    EXPECT_EQ(frame.headers.headers_float[0].local_rect.origin, (geom::LayoutPoint{5, 6}));
    EXPECT_EQ(frame.headers.headers_int[0].z, 100);
    if (c.user_data0 >= 0) {
      EXPECT_EQ(frame.headers.headers_int[0].user_data[0], c.user_data0);
    }
    EXPECT_EQ(frame.deferred.size(), c.deferred_resolves);

    const AlphaBatchBuilder& b = frame.batcher();
    EXPECT_TRUE(b.opaque_batch_list.batches.empty());
    ASSERT_EQ(b.alpha_batch_list.batches.size(), 1u);
    const DrawBatch& batch = b.alpha_batch_list.batches[0];
    EXPECT_EQ(batch.key.kind, c.kind);
    EXPECT_EQ(batch.key.blend_mode, c.blend_mode);
    EXPECT_EQ(!batch.key.textures.colors[0].is_invalid(), c.textured);
    ASSERT_EQ(batch.instances.size(), 1u);
    const Decoded d = decode(batch.instances[0]);
    EXPECT_EQ(d.header, 0);
    EXPECT_EQ(d.clip, 2);
    EXPECT_EQ(d.picture_task, kPictureTask.value);
    // INVALID_SEGMENT_INDEX marks an instance that covers the whole primitive; all four edges are
    // then flagged.
    EXPECT_EQ(d.segment, INVALID_SEGMENT_INDEX);
    EXPECT_EQ(d.edge_flags, EdgeAaSegmentMask::ALL);
    EXPECT_EQ(d.brush_flags, BrushFlags::PERSPECTIVE_INTERPOLATION);
  }
}

// The colour is opaque in both cases, so the bound opacity alone picks the list and the blend
// mode. It is stored scaled by 65535: 1.0 gives 65535, and 0.5 gives 32767.5, which is rounded up
// to 32768.
TEST(RectangleBatching, OpacityBindingDecidesBetweenTheOpaqueAndAlphaLists) {
  struct Case {
    float opacity;
    bool opaque_list;
    int32_t user_data0;
  };
  for (const Case& c : {Case{1.0f, true, 65535}, Case{0.5f, false, 32768}}) {
    SCOPED_TRACE(c.opacity);
    BatchFrame frame;
    insert(frame.data_stores.prim, PrimitiveKey{{{}, {10, 10}}, {SolidPrimitive::Rectangle{kRed}}});
    frame.data_stores.prim[PrimitiveDataHandle{}].update(frame.gpu_cache);
    // Becomes entry 0, the one that OpacityBindingIndex{0} below refers to.
    frame.prim_store.opacity_bindings.push_back(OpacityBinding{{}, c.opacity});
    PrimitiveInstance instance = frame.visible(
        PrimitiveKind{PrimitiveKind::Rectangle{PrimitiveDataHandle{}, OpacityBindingIndex{0},
                                               SegmentSetIndex::UNSEGMENTED()}},
        {{0, 0}, {10, 10}});
    frame.batch(add_rectangle_to_batch, instance);

    const AlphaBatchBuilder& b = frame.batcher();
    const auto& list = c.opaque_list ? b.opaque_batch_list.batches : b.alpha_batch_list.batches;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].key.blend_mode, c.opaque_list ? BlendMode{BlendMode::None{}}
                                                    : BlendMode{BlendMode::PremultipliedAlpha{}});
    EXPECT_EQ(frame.headers.headers_int[0].user_data[0], c.user_data0);
  }
}

// INVALID, for segments never built, has to behave like UNSEGMENTED: one whole instance in the
// opaque list. Treating it as an index into segment_sets would read an entry that does not exist,
// as this frame has no sets.
TEST(RectangleBatching, ARectangleWhoseSegmentsWereNeverBuiltDrawsWhole) {
  BatchFrame frame;
  insert(frame.data_stores.prim, PrimitiveKey{{{}, {10, 10}}, {SolidPrimitive::Rectangle{kRed}}});
  frame.data_stores.prim[PrimitiveDataHandle{}].update(frame.gpu_cache);
  PrimitiveInstance instance = frame.visible(
      PrimitiveKind{PrimitiveKind::Rectangle{PrimitiveDataHandle{}, OpacityBindingIndex::none(),
                                             SegmentSetIndex::INVALID()}},
      {{0, 0}, {10, 10}});
  frame.batch(add_rectangle_to_batch, instance);

  const AlphaBatchBuilder& b = frame.batcher();
  ASSERT_EQ(b.opaque_batch_list.batches.size(), 1u);
  ASSERT_EQ(b.opaque_batch_list.batches[0].instances.size(), 1u);
}

// The set's range {0, 2} picks the segments, and their clip outcomes start at index 1. Segment 0
// reads entry 1 (no mask) and stays opaque; segment 1 reads entry 2 (mask task 6) and goes to the
// alpha list.
TEST(RectangleBatching, ASegmentedRectangleDrawsEachSegmentOfItsSetWithItsEdges) {
  BatchFrame frame;
  insert(frame.data_stores.prim, PrimitiveKey{{{}, {10, 10}}, {SolidPrimitive::Rectangle{kRed}}});
  frame.data_stores.prim[PrimitiveDataHandle{}].update(frame.gpu_cache);
  frame.scratch.segments = {
      {{{0, 0}, {10, 10}}, {}, false, EdgeAaSegmentMask::LEFT | EdgeAaSegmentMask::TOP, 0},
      {{{10, 0}, {10, 10}}, {}, true, EdgeAaSegmentMask::RIGHT, 0},
  };
  SegmentSet set{GpuCacheHandle{}, {0, 2}};
  // Request before pushing: the copy stored in scratch must carry the filled handle. The local
  // `set` keeps the same handle, which the address check further down uses.
  frame.gpu_cache.request(set.gpu_cache_handle)->push(std::array<float, 4>{0, 0, 20, 10});
  frame.scratch.segment_sets.push_back(set);
  frame.scratch.clip_masks.push_back(ClipMaskKind{});
  frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{RenderTaskId{6}}});
  PrimitiveInstance instance =
      frame.visible(PrimitiveKind{PrimitiveKind::Rectangle{
                        PrimitiveDataHandle{}, OpacityBindingIndex::none(), SegmentSetIndex{0}}},
                    {{0, 0}, {20, 10}}, 1);
  frame.batch(add_rectangle_to_batch, instance);

  // A segmented rectangle's header points at the GPU data of its segment set, not at that of its
  // template.
  EXPECT_EQ(frame.headers.headers_int[0].specific_prim_address,
            static_cast<int32_t>(frame.gpu_cache.get_address(set.gpu_cache_handle).as_int()));
  const AlphaBatchBuilder& b = frame.batcher();
  ASSERT_EQ(b.opaque_batch_list.batches.size(), 1u);
  ASSERT_EQ(b.alpha_batch_list.batches.size(), 1u);
  const Decoded opaque = decode(b.opaque_batch_list.batches[0].instances.at(0));
  // Each instance keeps its index within the set even though the two end up in different lists,
  // and each carries the edge flags of its own segment.
  EXPECT_EQ(opaque.segment, 0);
  EXPECT_EQ(opaque.edge_flags, EdgeAaSegmentMask::LEFT | EdgeAaSegmentMask::TOP);
  const Decoded masked = decode(b.alpha_batch_list.batches[0].instances.at(0));
  EXPECT_EQ(masked.segment, 1);
  EXPECT_EQ(masked.clip, 6);
  EXPECT_EQ(masked.edge_flags, EdgeAaSegmentMask::RIGHT);
}

// Clip-chain markers draw nothing and must never hold a visibility record, so batching one is
// treated as a programming error and aborts instead of being skipped.
TEST(PrimBatchingDeathTest, AClipChainMarkerWithAVisibilityRecordIsFatal) {
  BatchFrame frame;
  PrimBatchContext ctx{frame.prim_store, frame.data_stores, frame.scratch, *frame.resource_cache,
                       GpuCacheAddress{0, 0}};
  PrimBatchState state{frame.builder,      frame.gpu_cache,     frame.graph,
                       frame.deferred,     frame.headers,       *frame.transforms,
                       frame.spatial.tree, SpatialNodeIndex{1}, frame.z_generator};
  // visible() gives the marker the very record it should not have, which takes it past the check
  // that skips instances without one.
  PrimitiveInstance marker =
      frame.visible(PrimitiveKind{PrimitiveKind::PushClipChain{}}, {{0, 0}, {10, 10}});
  // The context and state are built outside the statement, so only the dispatcher call itself is
  // expected to die.
  EXPECT_DEATH(
      add_prim_to_batch(marker, SpatialNodeIndex{1}, ctx, state),
      vx_test::exact("bug: a clip-chain marker reached batching with a visibility record"));
}

// ---- text runs ----

FontInstance font_with(uint32_t flags, api::ColorU bg_color = {}, FontTransform transform = {}) {
  // The base is filled while still non-const and then handed to the font. The blue text colour set
  // below is what the constant-colour subpixel case expects in its blend mode.
  auto base = std::make_shared<FontInstanceBase>();
  base->bg_color = bg_color;
  FontInstance font;
  font.base = std::move(base);
  font.flags = flags;
  font.color = kBlue;
  font.transform = transform;
  return font;
}

// Without the positioning flag, or in mono mode, there is no subpixel direction. Otherwise the
// transform decides: text along x is horizontal, a matrix with a zero diagonal is vertical, and
// one with all four terms non-zero is mixed. The transpose flag turns the upright result from
// horizontal to vertical.
TEST(TextRunBatching, SubpixelDirectionFollowsTheFontsPositioningAndTransform) {
  constexpr uint32_t kSubpx = api::kFontInstanceSubpixelPosition;
  struct Case {
    const char* name;
    FontInstance font;
    SubpixelDirection expected;
  };
  // Keeps the positioning flag set, so the expected None can only come from the render mode.
  FontInstance mono = font_with(kSubpx);
  mono.render_mode = api::FontRenderMode::Mono;
  const Case cases[] = {
      {"no subpixel positioning", font_with(0), SubpixelDirection::None},
      {"mono", mono, SubpixelDirection::None},
      {"upright", font_with(kSubpx), SubpixelDirection::Horizontal},
      {"rotated a quarter", font_with(kSubpx, {}, {0, 1, -1, 0}), SubpixelDirection::Vertical},
      {"skewed", font_with(kSubpx, {}, {1, 0.2f, 0.3f, 1}), SubpixelDirection::Mixed},
      {"transposed", font_with(kSubpx | api::kFontInstanceTranspose), SubpixelDirection::Vertical},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_run_subpixel_direction(c.font), c.expected) << c.name;
  }
}

// Subpixel text has three blend modes, tried in order: a background colour wins even when
// dual-source blending is available, then dual-source, then a constant text colour. Alpha and
// bitmap formats use premultiplied alpha, and bitmaps ignore subpixel positioning even when the
// font asks for it. In a shadow a colour bitmap is drawn as a plain bitmap, format included.
TEST(TextRunBatching, GlyphFormatPicksTheBlendModeColourModeAndDirection) {
  constexpr uint32_t kSubpx = api::kFontInstanceSubpixelPosition;
  const BlendMode premul{BlendMode::PremultipliedAlpha{}};
  struct Case {
    const char* name;
    GlyphFormat format;
    FontInstance font;
    bool shadow;
    bool dual_source;
    GlyphBatchParams expected;
  };
  const Case cases[] = {
      {"subpixel over a background colour",
       GlyphFormat::Subpixel,
       font_with(kSubpx, {255, 255, 255, 255}),
       false,
       true,
       {GlyphFormat::Subpixel, BlendMode{BlendMode::SubpixelWithBgColor{}}, ColorMode::FROM_PASS,
        SubpixelDirection::Horizontal}},
      {"subpixel with dual-source blending",
       GlyphFormat::TransformedSubpixel,
       font_with(kSubpx),
       false,
       true,
       {GlyphFormat::TransformedSubpixel, BlendMode{BlendMode::SubpixelDualSource{}},
        ColorMode::SUBPX_DUAL_SOURCE, SubpixelDirection::Horizontal}},
      {"subpixel without dual-source blending",
       GlyphFormat::Subpixel,
       font_with(0),
       false,
       false,
       {GlyphFormat::Subpixel,
        BlendMode{BlendMode::SubpixelConstantTextColor{api::ColorF::from(kBlue)}},
        ColorMode::SUBPX_CONST_COLOR, SubpixelDirection::None}},
      {"alpha",
       GlyphFormat::Alpha,
       font_with(kSubpx),
       false,
       false,
       {GlyphFormat::Alpha, premul, ColorMode::ALPHA, SubpixelDirection::Horizontal}},
      {"bitmap",
       GlyphFormat::Bitmap,
       font_with(kSubpx),
       false,
       false,
       {GlyphFormat::Bitmap, premul, ColorMode::BITMAP, SubpixelDirection::None}},
      {"colour bitmap",
       GlyphFormat::ColorBitmap,
       font_with(kSubpx),
       false,
       false,
       {GlyphFormat::ColorBitmap, premul, ColorMode::COLOR_BITMAP, SubpixelDirection::None}},
      {"colour bitmap in a shadow",
       GlyphFormat::ColorBitmap,
       font_with(kSubpx),
       true,
       false,
       {GlyphFormat::Bitmap, premul, ColorMode::BITMAP, SubpixelDirection::None}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned format may differ from the one passed in, as the shadow row shows, so it is
    // compared like the other results.
    const GlyphBatchParams p = glyph_batch_params(c.format, c.font, c.shadow, c.dual_source);
    EXPECT_EQ(p.format, c.expected.format);
    EXPECT_EQ(p.blend_mode, c.expected.blend_mode);
    EXPECT_EQ(p.color_mode, c.expected.color_mode);
    EXPECT_EQ(p.direction, c.expected.direction);
  }
}

// Calls add_glyphs_to_batch directly with made-up glyph addresses, so no font has to be loaded.
// The first call has no glyphs and the second has two.
TEST(TextRunBatching, EachGlyphIsOneInstanceAndAnEmptyRunStillOpensItsBatch) {
  BatchFrame frame;
  frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{RenderTaskId{4}}});
  frame.visible(PrimitiveKind{PrimitiveKind::Clear{}}, {{0, 0}, {50, 20}}, 1);
  BatchedPrim prim;
  // The record comes from the visible() call above, whose returned instance is not needed.
  prim.visibility = &frame.scratch.visibility_records[0];
  prim.clip_address = RenderTaskAddress{4};
  prim.z = 7;
  TextRunPrimitive run;
  run.used_font = font_with(api::kFontInstanceSubpixelPosition);
  PrimBatchContext ctx{frame.prim_store, frame.data_stores, frame.scratch, *frame.resource_cache,
                       GpuCacheAddress{}};
  PrimBatchState state{frame.builder,      frame.gpu_cache,     frame.graph,
                       frame.deferred,     frame.headers,       *frame.transforms,
                       frame.spatial.tree, SpatialNodeIndex{1}, frame.z_generator};
  const TextureSource texture{TextureSource::TextureCache{CacheTextureId{3}, Swizzle{}}};

  add_glyphs_to_batch(texture, GlyphFormat::Alpha, {}, run, PrimitiveHeaderIndex{2}, prim, ctx,
                      state);
  // The builder is left alone between the two calls, so this reference also shows the result of
  // the second one.
  const auto& batches = frame.batcher().alpha_batch_list.batches;
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].instances.empty());
  EXPECT_EQ(batches[0].key.kind, BatchKind::text_run(GlyphFormat::Alpha));
  EXPECT_EQ(batches[0].key.textures.colors[0], texture);
  EXPECT_TRUE(batches[0].key.textures.colors[1].is_invalid());

  // The indices 0 and 5 leave a gap on purpose: the instance must carry the glyph's index in the
  // run, not its position in this array.
  const GlyphFetch glyphs[] = {{0, GpuCacheAddress{10, 0}}, {5, GpuCacheAddress{12, 0}}};
  add_glyphs_to_batch(texture, GlyphFormat::Alpha, glyphs, run, PrimitiveHeaderIndex{2}, prim, ctx,
                      state);
  ASSERT_EQ(batches.size(), 1u) << "the second run joins the first one's batch";
  ASSERT_EQ(batches[0].instances.size(), 2u);
  const Decoded second = decode(batches[0].instances[1]);
  EXPECT_EQ(second.header, 2);
  EXPECT_EQ(second.clip, 4);
  EXPECT_EQ(second.picture_task, kPictureTask.value);
  EXPECT_EQ(second.segment, 5) << "the glyph's index in its run";
  EXPECT_EQ(second.edge_flags, static_cast<uint8_t>(ColorMode::ALPHA));
  EXPECT_EQ(second.brush_flags, static_cast<uint8_t>(SubpixelDirection::Horizontal));
}

// ---- borders ----

// A drawing of `width` x 4 kept in the render-task cache, as a border segment's would be.
RenderTaskCacheEntryHandle cached_drawing(BatchFrame& f, int32_t width) {
  // The width goes into both the size and the gradient, so each width gives a different key. Equal
  // keys would share one cached drawing, and the border test could not tell whether a segment uses
  // its own.
  GradientCacheKey gradient;
  gradient.end_stop_point = static_cast<float>(width);
  const RenderTaskCacheKey key{{width, 4}, {gradient}};
  // The request needs the texture cache for space, the GPU cache for the UV data and the graph for
  // the task that the callback adds. value() throws if no handle came back.
  TextureCacheForRenderTasks textures(f.resource_cache->texture_cache());
  return f.resource_cache->render_task_cache()
      .request_render_task(
          key, textures, f.gpu_cache, f.graph, std::nullopt, false,
          [&](RenderTaskGraph& g) { return add_gradient_task(g, key.size, gradient); })
      .value();
}

// All four sides are alike and dashed. Updating a template made from this key yields the eight
// brush segments that the border test asserts.
NormalBorderKey dashed_border_key() {
  const BorderSideAu side{{0, 0, 255, 255}, api::BorderStyle::Dashed};
  NormalBorderKey key;
  key.common = {api::PrimitiveFlags{}, {100, 50}};
  key.kind.border = NormalBorderAu{side, side, side, side, {}, true};
  key.kind.widths = {240, 240, 240, 240};
  return key;
}

TEST(BorderBatching, ANormalBorderDrawsEachSegmentFromItsOwnCachedDrawing) {
  BatchFrame frame;
  insert(frame.data_stores.normal_border, dashed_border_key());
  NormalBorderTemplate& t = frame.data_stores.normal_border[NormalBorderDataHandle{}];
  // update() builds brush_segments, so the count below can be read only after it.
  t.kind.update(t.common, frame.gpu_cache);
  ASSERT_EQ(t.kind.brush_segments.size(), 8u);
  // One segment short: the segments and their drawings are walked up to the shorter list.
  for (int32_t i = 0; i < 7; ++i)
    frame.scratch.border_task_handles.push_back(cached_drawing(frame, 8 + i));
  // The range {0, 7} covers the seven handles pushed above, one fewer than the segments.
  PrimitiveInstance instance =
      frame.visible(PrimitiveKind{PrimitiveKind::NormalBorder{NormalBorderDataHandle{}, {0, 7}}},
                    {{10, 10}, {100, 50}});
  frame.batch(add_prim_to_batch, instance);

  ASSERT_EQ(frame.headers.headers_float.size(), 1u);
  EXPECT_EQ(frame.headers.headers_int[0].user_data,
            brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                                  ShaderRasterSpace::RASTER_LOCAL, 1.0f));
  const AlphaBatchBuilder& b = frame.batcher();
  EXPECT_TRUE(b.opaque_batch_list.batches.empty()) << "a border is never known to be opaque";
  // The segments may be spread over several batches, so their instances are joined in list order
  // before being matched with segment indices.
  std::vector<PrimitiveInstanceData> instances;
  for (const DrawBatch& batch : b.alpha_batch_list.batches) {
    EXPECT_EQ(batch.key.kind,
              BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray}));
    EXPECT_EQ(batch.key.blend_mode, BlendMode{BlendMode::PremultipliedAlpha{}});
    instances.insert(instances.end(), batch.instances.begin(), batch.instances.end());
  }
  ASSERT_EQ(instances.size(), 7u);
  for (size_t i = 0; i < instances.size(); ++i) {
    SCOPED_TRACE(i);
    const Decoded d = decode(instances[i]);
    EXPECT_EQ(d.segment, i);
    EXPECT_EQ(d.edge_flags, t.kind.brush_segments[i].edge_aa);
    // Follows a segment's handle the way drawing needs it: task-cache entry, then texture-cache
    // item, then the GPU address of its UV rect. The low 24 bits of the instance's fourth word
    // must hold that address, which ties segment i to drawing i.
    const CacheItem item = frame.resource_cache->texture_cache().get(
        frame.resource_cache->render_task_cache()
            .get_cache_entry(frame.scratch.border_task_handles[i])
            .handle);
    EXPECT_EQ(instances[i].data[3] & 0xffffff,
              static_cast<int32_t>(frame.gpu_cache.get_address(item.uv_rect_handle).as_int()));
  }
}

// Unlike a normal border, all segments here share one image, so a single lookup decides whether
// the border is drawn at all.
TEST(BorderBatching, AnImageBorderDrawsItsNinePatchFromOneImageOrNothingWithoutIt) {
  for (bool image_present : {true, false}) {
    SCOPED_TRACE(image_present ? "image present" : "image missing");
    BatchFrame frame;
    const api::ImageKey image_key{api::IdNamespace{1}, 30};
    if (image_present) add_external_image(frame, image_key);
    ImageBorderKey key;
    key.common = {api::PrimitiveFlags{}, {100, 50}};
    key.kind.request = ImageRequest{image_key, api::ImageRendering::Auto, std::nullopt};
    key.kind.nine_patch.width = 16;
    key.kind.nine_patch.height = 16;
    key.kind.nine_patch.slice = {4, 4, 4, 4};
    key.kind.nine_patch.widths = {5, 5, 5, 5};
    key.kind.nine_patch.fill = true;
    insert(frame.data_stores.image_border, key);
    ImageBorderTemplate& t = frame.data_stores.image_border[ImageBorderDataHandle{}];
    // Builds the segments from the nine-patch. The test compares against the resulting list's size
    // instead of a fixed count.
    t.kind.update(t.common, frame.gpu_cache, nullptr);
    PrimitiveInstance instance = frame.visible(
        PrimitiveKind{PrimitiveKind::ImageBorder{ImageBorderDataHandle{}}}, {{0, 0}, {100, 50}});
    frame.batch(add_prim_to_batch, instance);

    // With the image missing, nothing may be pushed, not even a header, and the checks after this
    // have nothing to look at.
    if (!image_present) {
      EXPECT_TRUE(frame.headers.headers_float.empty());
      continue;
    }
    ASSERT_EQ(frame.headers.headers_float.size(), 1u);
    ASSERT_EQ(frame.deferred.size(), 1u);
    // The image is external, so its UV address is the one reserved in the deferred entry. Each
    // segment has to refer to that same address.
    const int32_t uv = static_cast<int32_t>(frame.deferred[0].address.as_int());
    // A missing image counts as opaque, and so does this one: unclipped, it goes to the opaque
    // list, nearest segment last until the builder is built.
    const auto& batches = frame.batcher().opaque_batch_list.batches;
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].key.kind,
              BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::TextureRect}));
    ASSERT_EQ(batches[0].instances.size(), t.kind.brush_segments.size());
    for (size_t i = 0; i < batches[0].instances.size(); ++i) {
      EXPECT_EQ(decode(batches[0].instances[i]).segment, i);
      EXPECT_EQ(batches[0].instances[i].data[3] & 0xffffff, uv);
    }
  }
}

// ---- text runs through the glyph cache ----

TEST(TextRunBatching, ARunIsOneHeaderAndEachCachedGlyphOneInstanceInItsRunsBatch) {
  // Covers the whole path: register a font, rasterise its glyphs into the cache, then batch a run
  // that finds them there.
  BatchFrame frame;
  ResourceCache& cache = *frame.resource_cache;
  const api::FontKey font_key = api::FontKey::new_(api::IdNamespace{1}, 1);
  const api::FontInstanceKey instance_key = api::FontInstanceKey::new_(api::IdNamespace{1}, 2);
  const SharedBytes bytes = vx_test::read_font_file(vx_test::kDejaVuSans);
  std::vector<api::ResourceUpdate> updates = {
      api::ResourceUpdate{api::ResourceUpdate::AddFont{
          font_key,
          api::FontSource{api::FontSource::Raw{{bytes.span().begin(), bytes.span().end()}, 0}}}},
      api::ResourceUpdate{api::ResourceUpdate::AddFontInstance{
          instance_key, font_key, 20 * 60, std::nullopt, std::nullopt, {}}}};
  ResourceProfileCounters counters;
  // The updates go through both steps in this order. The first borrows the list and the second
  // takes it over, so `updates` must not be used after that. The font instance is looked up only
  // once both are done.
  cache.pre_scene_building_update(updates, counters);
  cache.post_scene_building_update(std::move(updates), counters);

  std::shared_ptr<const FontInstanceBase> base = cache.get_font_instance(instance_key);
  const FontInstance font{base, {}, base->render_mode, base->flags, {0, 0, 0, 255}, base->size};
  // The space is blank: it keeps its place in the run but draws nothing.
  for (char c : std::string_view("Hi i")) {
    frame.scratch.glyph_keys.push_back(GlyphKey{cache.get_glyph_index(font_key, c).value()});
  }
  // Glyphs are requested under glyph_cache_font(font) while the run below stores the plain font,
  // so batching has to arrive at the same cached font by itself to find them.
  cache.request_glyphs(glyph_cache_font(font), frame.scratch.glyph_keys, frame.gpu_cache);
  // Waits for the requested glyphs, so that they are in the cache before batching looks them up.
  cache.block_until_all_resources_added(frame.gpu_cache, counters);

  TextRunKey key;
  key.common.prim_size = {50, 20};
  key.font = font;
  insert(frame.data_stores.text_run, key);
  frame.data_stores.text_run[TextRunDataHandle{}].update(frame.gpu_cache);
  TextRunPrimitive run;
  run.used_font = font;
  // Covers the four keys of "Hi i", the blank one included.
  run.glyph_keys_range = {0, 4};
  // The two offsets differ so that the checks can tell them apart: the exact one shifts the
  // header's rect, the snapped one goes into the user data.
  run.reference_frame_relative_offset = {5, 6};
  run.snapped_reference_frame_relative_offset = {5.5f, 6.25f};
  run.raster_space = api::RasterSpace::local(2.0f);
  frame.prim_store.text_runs.push_back(run);
  PrimitiveInstance instance =
      frame.visible(PrimitiveKind{PrimitiveKind::TextRun{TextRunDataHandle{}, TextRunIndex{0}}},
                    {{10, 20}, {50, 20}});
  frame.use_dual_source_blending = true;
  frame.batch(add_prim_to_batch, instance);

  ASSERT_EQ(frame.headers.headers_float.size(), 1u);
  // The rect's origin is the primitive's minus the exact offset: (10 - 5, 20 - 6) = (5, 14).
  EXPECT_EQ(frame.headers.headers_float[0].local_rect, (geom::LayoutRect{{5, 14}, {50, 20}}));
  // The snapped offset is stored in 1/256 steps: 5.5 * 256 = 1408 and 6.25 * 256 = 1600. The
  // raster scale is stored times 65535, so 2.0 gives 131070.
  EXPECT_EQ(frame.headers.headers_int[0].user_data,
            (PrimitiveUserData{5 * 256 + 128, 6 * 256 + 64, 131070, 0}));
  const auto& batches = frame.batcher().alpha_batch_list.batches;
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].key.kind, BatchKind::text_run(GlyphFormat::Subpixel));
  EXPECT_EQ(batches[0].key.blend_mode, BlendMode{BlendMode::SubpixelDualSource{}})
      << "dual-source blending comes from the frame's batching context";
  ASSERT_EQ(batches[0].instances.size(), 3u);
  // The space is glyph 2 and yields no instance, but the last "i" keeps index 3. Renumbering the
  // drawn glyphs would make it look up the wrong position in the run.
  const uint16_t indices[] = {0, 1, 3};
  for (size_t i = 0; i < 3; ++i) {
    const Decoded d = decode(batches[0].instances[i]);
    EXPECT_EQ(d.header, 0);
    EXPECT_EQ(d.segment, indices[i]) << "the glyph's index in its run";
    EXPECT_EQ(d.edge_flags, static_cast<uint8_t>(ColorMode::SUBPX_DUAL_SOURCE));
  }
}

}  // namespace
}  // namespace vexil
