/*
 * Tests how `add_prim_to_batch` turns picture and backdrop instances into primitive headers, alpha
 * batches and brush instances. Each test builds a `PictureFrame`, adds pictures to its store,
 * adjusts their tasks or the scratch buffers, and then calls `batch`, which hands the frame's
 * state to the batcher. Results are read back from `headers`, a builder's batch list or the
 * composite z generator. Setup has to be finished before `batch` runs, because transforms, saved
 * targets and dirty masks are used there. Surface UV addresses are looked up through `uv_of`, not
 * written out as numbers.
 */
#include "vexil/src/picture_batch.h"

#include "tests/support/death/exact_text.h"
#include "tests/support/frame/brush_instance.h"
#include "tests/support/frame/data_store_insert.h"
#include "tests/support/frame/resource_cache.h"
#include "tests/support/frame/visible_instance.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/composite.h"
#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/picture.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/profiler.h"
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
// The address differs from the builder's task id, 7, so a test can tell an instance that carries
// the address from a batch key that carries the id.
constexpr RenderTaskAddress kPictureTask{9};
// The size equals that of the 64 x 32 surface tasks. The origin is off zero, so a lost origin or
// shadow offset shows up in a header's rectangle.
constexpr geom::LayoutRect kPicRect{{4, 8}, {64, 32}};

using test::make_resource_cache;

using Decoded = test::DecodedBrush;
constexpr auto decode = test::decode_brush;

int32_t as_int(GpuCacheAddress a) { return static_cast<int32_t>(a.as_int()); }

// One frame's batching of pictures into one picture task, each composited picture with a surface
// of its own whose root task is a 64 x 32 picture task.
struct PictureFrame {
  PictureFrame() : graph(FrameId{1}, {}), resource_cache(make_resource_cache()) {
    const FrameStamp stamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}};
    // Blocks are requested from the cache only after its frame has begun, and the tests look up
    // their addresses within this same frame.
    gpu_cache.prepare_for_frames();
    gpu_cache.begin_frame(stamp);
    resource_cache->begin_frame(stamp);
    // The palette is built from the tree's updated transforms, so the update comes first. A test
    // that adds a spatial node later has to repeat both steps.
    spatial.update();
    transforms.emplace(build_transform_palette(spatial.tree));
    // The mask 0xffff overlaps a dirty mask with any of its 16 bits set, so this one builder
    // receives the picture without a test having to choose a tile.
    builder.batchers.emplace_back(geom::DeviceIntSize{800, 600}, false, 10, RenderTaskId{7},
                                  kPictureTask, 0xffff);
    // Entry 0 is the default outcome that `visible` refers to unless told otherwise; a test that
    // needs another mask appends it and passes its index.
    scratch.clip_masks.push_back(ClipMaskKind{});
    // Surface 0 belongs to no picture added by a test, so the surfaces made by `add_picture` start
    // at index 1.
    surfaces.push_back(new_surface());
  }

  SurfaceInfo new_surface() {
    return SurfaceInfo::new_(kRootScrollNodeIndex, kRootScrollNodeIndex, 0,
                             geom::WorldRect{{0, 0}, {800, 600}}, spatial.tree, 1.0f);
  }

  // A picture task of the picture with its UV blocks written.
  RenderTaskId picture_task(PictureIndex pic) {
    RenderTask task =
        RenderTask::new_picture(
            RenderTaskLocation{RenderTaskLocation::Dynamic{{64, 32}, std::nullopt}}, {64, 32}, pic,
            {0, 0}, UvLayout{}, kRootScrollNodeIndex, 1.0f, 0xffff, std::nullopt)
            .value();
    // The task is moved into the graph, so its blocks are written through the graph's entry, which
    // is also the one `uv_of` asks for its address.
    const RenderTaskId id = graph.add(std::move(task));
    graph[id].write_gpu_blocks(gpu_cache);
    return id;
  }
  GpuCacheAddress uv_of(RenderTaskId task) { return graph[task].get_texture_address(gpu_cache); }

  // A picture over `kPicRect`; with a mode, a surface of its own drawn by a new picture task.
  PictureIndex add_picture(std::optional<PictureCompositeMode> mode, bool raster_root = false) {
    PicturePrimitive pic;
    pic.exact_local_rect = kPicRect;
    // The picture is stored before its task is made, because the task is created with the
    // picture's index.
    const PictureIndex index = prim_store.add_picture(std::move(pic));
    if (mode) {
      SurfaceInfo surface = new_surface();
      const RenderTaskId task = picture_task(index);
      surface.render_tasks = SurfaceRenderTasks{task, task};
      surfaces.push_back(std::move(surface));
      // The surface has already been pushed, so `surfaces.size() - 1` is its own index: 1 for the
      // first composited picture.
      prim_store.picture(index).raster_config =
          RasterConfig{std::move(*mode), SurfaceIndex{surfaces.size() - 1}, raster_root};
    }
    return index;
  }
  // Requires a picture that was added with a mode and whose surface still has its tasks; otherwise
  // an empty optional is dereferenced.
  RenderTaskId surface_task_of(PictureIndex pic) {
    return surfaces[prim_store.picture(pic).raster_config->surface_index.value].render_tasks->root;
  }

  // A visible instance whose clip outcome is at `clip_mask_index`.
  PrimitiveInstance visible(PrimitiveKind kind, geom::LayoutRect rect,
                            uint16_t clip_mask_index = 0) {
    // The call also leaves a visibility record in `scratch`, which the returned instance names by
    // its `visibility_index`.
    return test::visible_instance(scratch, std::move(kind), rect, clip_mask_index);
  }
  PrimitiveInstance picture_instance(PictureIndex pic) {
    return visible(PrimitiveKind{PrimitiveKind::Picture{PictureDataHandle{}, pic}}, kPicRect);
  }

  // Context and state are built anew for each call, while headers and batches collect in the
  // frame. Changes a test makes to surfaces or flags beforehand are therefore picked up.
  void batch(const PrimitiveInstance& instance) {
    PrimBatchContext ctx{prim_store, data_stores, scratch, *resource_cache, kDefaultImage};
    ctx.surfaces = surfaces;
    ctx.screen_world_rect = {{0, 0}, {800, 600}};
    ctx.use_advanced_blending = use_advanced_blending;
    PrimBatchState state{builder,    gpu_cache,   graph,        deferred,
                         headers,    *transforms, spatial.tree, kRootScrollNodeIndex,
                         z_generator};
    state.surface_spatial_node = kRootScrollNodeIndex;
    state.composite_state = &composite_state;
    state.composite_z_generator = &composite_z;
    add_prim_to_batch(instance, kRootScrollNodeIndex, ctx, state);
  }

  const AlphaBatchBuilder& batcher() const { return builder.batchers[0]; }
  // The instances of every alpha batch, in order, with their batch keys.
  std::vector<std::pair<BatchKey, PrimitiveInstanceData>> alpha_instances() const {
    // The key is repeated for each instance, so the index into the result counts instances, not
    // batches: one batch of two segments gives two entries.
    std::vector<std::pair<BatchKey, PrimitiveInstanceData>> out;
    for (const DrawBatch& b : batcher().alpha_batch_list.batches) {
      for (const PrimitiveInstanceData& i : b.instances) out.emplace_back(b.key, i);
    }
    return out;
  }

  // Expected as a header's specific primitive address for plain composites, where no shadow block
  // or segment set supplies another one.
  static constexpr GpuCacheAddress kDefaultImage{40, 2};
  vx_test::SpatialTreeBuilder spatial = vx_test::SpatialTreeBuilder::with_roots();
  DataStores data_stores;
  PrimitiveStore prim_store;
  PrimitiveScratchBuffer scratch;
  std::vector<SurfaceInfo> surfaces;
  GpuCache gpu_cache;
  RenderTaskGraph graph;
  std::unique_ptr<ResourceCache> resource_cache;
  std::vector<DeferredResolve> deferred;
  PrimitiveHeaders headers;
  std::optional<TransformPalette> transforms;
  BatchBuilder builder;
  // Ids count up from 100, so a header with z 100 used the frame's first id and one with 101 the
  // second.
  ZBufferIdGenerator z_generator{100, 0};
  CompositeState composite_state = CompositeState::new_(CompositorKind::draw(0), true, 1.0f);
  // Starts at 0, so a `next_id` of 1 means that one id has been handed out.
  ZBufferIdGenerator composite_z{0, 0};
  bool use_advanced_blending = false;
};

PictureCompositeMode filter_mode(Filter::Value value) {
  return {PictureCompositeMode::Filter{Filter{std::move(value)}}};
}

// Gives the picture one extra block of filter data, as preparation would.
GpuCacheAddress give_extra_block(PictureFrame& f, PictureIndex pic) {
  // The handles belong to the stored picture, and their order is the order of the calls. The
  // address is returned by value, so it stays usable when a later call makes the vector grow.
  std::vector<GpuCacheHandle>& handles = f.prim_store.picture(pic).extra_block_handles;
  handles.emplace_back();
  f.gpu_cache.request(handles.back())->push(std::array<float, 4>{1, 0, 0, 1});
  return f.gpu_cache.get_address(handles.back());
}

// Blur, SVG filter and advanced mix-blend are drawn as images and carry the UV address as the
// instance's resource. Opacity and the blend filters carry it in the first user data slot instead
// and leave the resource at 0.
TEST(PictureBatching, EachCompositeModeDrawsItsSurfaceWithItsShaderAndUserData) {
  using M = PictureCompositeMode;
  const PrimitiveUserData screen_image =
      brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                            ShaderRasterSpace::RASTER_SCREEN, 1.0f);
  const BatchKind image =
      BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray});
  const BatchKind blend = BatchKind::brush(BrushBatchKind::Blend{});
  const BlendMode premul{BlendMode::PremultipliedAlpha{}};
  // What a case expects; `uv` and `extra` stand for the surface's UV address and the picture's
  // extra data address in the user data.
  constexpr int32_t uv = -1;
  // Both markers are negative while the numbers written out in the table are not, so replacing a
  // marker cannot touch an amount or a filter number.
  constexpr int32_t extra = -2;
  struct Case {
    const char* name;
    M mode;
    bool advanced_blending;
    BatchKind kind;
    BlendMode blend_mode;
    PrimitiveUserData user_data;
    bool resource_is_uv;
    BrushKind brush_kind;
  };
  // Amounts are fixed point with 16 fraction bits: opacity 0.5 gives 0.5 x 65536 = 32768,
  // brightness 2 gives 131072. A hue rotation is turned into radians first, so 180 degrees gives
  // 3.14159 x 65536 = 205887. For the blend brush the second slot is the filter's number and the
  // third its amount; colour matrix and flood have the address of their extra block there.
  const Case cases[] = {
      {"blur", filter_mode(Filter::Blur{3}), false, image, premul, screen_image, true,
       BrushKind::Image},
      {"svg filter", M{M::SvgFilter{}}, false, image, premul, screen_image, true, BrushKind::Image},
      {"opacity 0.5",
       filter_mode(Filter::Opacity{{}, 0.5f}),
       false,
       BatchKind::brush(BrushBatchKind::Opacity{}),
       premul,
       {uv, 32768, 0, 0},
       false,
       BrushKind::Opacity},
      {"hue rotation of 180 degrees",
       filter_mode(Filter::HueRotate{180}),
       false,
       blend,
       premul,
       {uv, 2, 205887, 0},
       false,
       BrushKind::Blend},
      {"identity",
       filter_mode(Filter::Identity{}),
       false,
       blend,
       premul,
       {uv, 0, 65536, 0},
       false,
       BrushKind::Blend},
      {"brightness",
       filter_mode(Filter::Brightness{2}),
       false,
       blend,
       premul,
       {uv, 6, 131072, 0},
       false,
       BrushKind::Blend},
      {"grayscale",
       filter_mode(Filter::Grayscale{0.25f}),
       false,
       blend,
       premul,
       {uv, 1, 16384, 0},
       false,
       BrushKind::Blend},
      {"sepia",
       filter_mode(Filter::Sepia{1}),
       false,
       blend,
       premul,
       {uv, 5, 65536, 0},
       false,
       BrushKind::Blend},
      {"sRGB to linear",
       filter_mode(Filter::SrgbToLinear{}),
       false,
       blend,
       premul,
       {uv, 8, 0, 0},
       false,
       BrushKind::Blend},
      {"colour matrix",
       filter_mode(Filter::ColorMatrix{std::array<float, 20>{}}),
       false,
       blend,
       premul,
       {uv, 7, extra, 0},
       false,
       BrushKind::Blend},
      {"flood",
       filter_mode(Filter::Flood{{1, 0, 0, 0.5f}}),
       false,
       blend,
       premul,
       {uv, 10, extra, 0},
       false,
       BrushKind::Blend},
      {"mix blend with advanced blending", M{M::MixBlend{api::MixBlendMode::Multiply}}, true, image,
       BlendMode{BlendMode::Advanced{api::MixBlendMode::Multiply}},
       brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                             ShaderRasterSpace::RASTER_LOCAL, 1.0f),
       true, BrushKind::Image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new frame per case restarts z ids, headers and batches, so each case can expect exactly
    // one header, at index 0.
    PictureFrame frame;
    frame.use_advanced_blending = c.advanced_blending;
    const PictureIndex pic = frame.add_picture(c.mode, true);
    // The block is added for each case, but only colour matrix and flood expect its address in the
    // user data.
    const GpuCacheAddress extra_address = give_extra_block(frame, pic);
    frame.batch(frame.picture_instance(pic));

    const int32_t uv_address = as_int(frame.uv_of(frame.surface_task_of(pic)));
    PrimitiveUserData expected = c.user_data;
    // The addresses are known only once the frame has been filled, so the markers are replaced
    // here, on a copy of the table's entry.
    for (int32_t& v : expected) {
      if (v == uv) v = uv_address;
      if (v == extra) v = as_int(extra_address);
    }
    ASSERT_EQ(frame.headers.headers_float.size(), 1u);
    EXPECT_EQ(frame.headers.headers_float[0].local_rect, kPicRect);
    EXPECT_EQ(frame.headers.headers_int[0].specific_prim_address,
              as_int(PictureFrame::kDefaultImage));
    EXPECT_EQ(frame.headers.headers_int[0].user_data, expected);
    const auto instances = frame.alpha_instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].first.kind, c.kind);
    EXPECT_EQ(instances[0].first.blend_mode, c.blend_mode);
    EXPECT_EQ(instances[0].first.textures, BatchTextures::render_target_cache());
    const Decoded d = decode(instances[0].second);
    EXPECT_EQ(d.clip, CLIP_TASK_EMPTY.value);
    EXPECT_EQ(d.picture_task, kPictureTask.value);
    EXPECT_EQ(d.segment, INVALID_SEGMENT_INDEX);
    EXPECT_EQ(d.edge_flags, 0);
    EXPECT_EQ(d.brush_flags, BrushFlags::PERSPECTIVE_INTERPOLATION) << "a raster root";
    EXPECT_EQ(d.resource, c.resource_is_uv ? uv_address : 0);
    EXPECT_EQ(d.brush_kind, static_cast<uint8_t>(c.brush_kind));
  }
}

// The blend needs the backdrop as a second input, so the batch key names three tasks: the one
// drawn into (7), the source and the backdrop. The key binds no texture, and the user data holds
// the mode, the backdrop's index and the source's index, in that order.
TEST(PictureBatching, MixBlendWithoutAdvancedBlendingReadsTheBackdropTask) {
  PictureFrame frame;
  const PictureIndex pic = frame.add_picture(
      PictureCompositeMode{PictureCompositeMode::MixBlend{api::MixBlendMode::Screen}});
  // A second task for the same picture. The surface keeps the one made by `add_picture`, so source
  // and backdrop have different ids and swapping them would fail the test.
  const RenderTaskId backdrop = frame.picture_task(pic);
  frame.prim_store.picture(pic).second_task_id = backdrop;
  frame.batch(frame.picture_instance(pic));

  const RenderTaskId source = frame.surface_task_of(pic);
  const auto instances = frame.alpha_instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].first.kind,
            BatchKind::brush(BrushBatchKind::MixBlend{RenderTaskId{7}, source, backdrop}));
  EXPECT_EQ(instances[0].first.textures, BatchTextures::no_texture());
  EXPECT_EQ(frame.headers.headers_int[0].user_data,
            (PrimitiveUserData{static_cast<int32_t>(api::MixBlendMode::Screen),
                               static_cast<int32_t>(backdrop.index),
                               static_cast<int32_t>(source.index), 0}));
  EXPECT_EQ(decode(instances[0].second).brush_flags, 0) << "not a raster root";
  EXPECT_EQ(decode(instances[0].second).brush_kind, static_cast<uint8_t>(BrushKind::MixBlend));
}

// A picture-cache picture batches with one builder per dirty tile: the mix-blend picture goes
// to each builder whose tile it meets, under a key naming that builder's task.
TEST(PictureBatching, MixBlendOverSeveralTilesNamesEachTilesTaskInItsKey) {
  PictureFrame frame;
  // The fixture's own builder is dropped, since its mask 0xffff would accept the picture too and
  // shift the tiles' positions in the list.
  frame.builder.batchers.clear();
  // Each tile owns one bit. Its task address has the same number as its task id, so the decoded
  // `picture_task` can be compared with this table directly.
  const std::pair<uint32_t, uint16_t> tiles[] = {{7, 0x1}, {8, 0x2}, {9, 0x4}};
  for (const auto& [task, mask] : tiles) {
    frame.builder.batchers.emplace_back(geom::DeviceIntSize{800, 600}, false, 10,
                                        RenderTaskId{task},
                                        RenderTaskAddress{static_cast<uint16_t>(task)}, mask);
  }
  const PictureIndex pic = frame.add_picture(
      PictureCompositeMode{PictureCompositeMode::MixBlend{api::MixBlendMode::Difference}});
  const RenderTaskId backdrop = frame.picture_task(pic);
  frame.prim_store.picture(pic).second_task_id = backdrop;
  const PrimitiveInstance instance = frame.picture_instance(pic);
  // 0x5 is binary 101: it overlaps the masks 0x1 and 0x4 but not 0x2, so the first and last tile
  // receive the picture. The record exists only once `picture_instance` has made it, and the mask
  // must be set before batching.
  frame.scratch.visibility_records.at(instance.visibility_index.value).dirty_mask = 0x5;
  frame.batch(instance);

  const RenderTaskId source = frame.surface_task_of(pic);
  ASSERT_EQ(frame.headers.headers_int.size(), 1u) << "one header shared by the tiles";
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& batches = frame.builder.batchers[i].alpha_batch_list.batches;
    if (i == 1) {
      EXPECT_TRUE(batches.empty()) << "a tile the picture does not meet";
      continue;
    }
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].instances.size(), 1u);
    // Source and backdrop are the same for both tiles; only the target task changes, 7 for the
    // first and 9 for the last.
    EXPECT_EQ(batches[0].key.kind, BatchKind::brush(BrushBatchKind::MixBlend{
                                       RenderTaskId{tiles[i].first}, source, backdrop}));
    const Decoded d = decode(batches[0].instances[0]);
    EXPECT_EQ(d.picture_task, tiles[i].first);
    EXPECT_EQ(d.brush_kind, static_cast<uint8_t>(BrushKind::MixBlend));
  }
}

TEST(PictureBatching, AComponentTransferPacksTheChannelsFunctionTypesAndItsDataAddress) {
  PictureFrame frame;
  SFilterDataKey key;
  // Two channels get functions of different types and the others keep their defaults, so the
  // packed word should hold two different type codes.
  key.data.r_func = {SFilterDataComponent::Linear{1, 0}};
  key.data.a_func = {SFilterDataComponent::Gamma{1, 2, 0}};
  test::insert(frame.data_stores.filter_data, key);
  SFilterDataTemplate& data = frame.data_stores.filter_data[FilterDataHandle{}];
  // Writes the function data to the GPU cache, so that `gpu_cache_handle` has the address the
  // header is expected to carry.
  data.update(frame.gpu_cache);
  const PictureIndex pic = frame.add_picture(
      PictureCompositeMode{PictureCompositeMode::ComponentTransferFilter{FilterDataHandle{}}});
  frame.batch(frame.picture_instance(pic));

  const PrimitiveUserData& user_data = frame.headers.headers_int.at(0).user_data;
  // The filter number 11 fills the low bits and the channel types sit above it in shifted fields.
  // Together they make 0x3004000b; channels left at their defaults add nothing.
  EXPECT_EQ(static_cast<uint32_t>(user_data[1]), 11u | (4u << 16) | (3u << 28));
  EXPECT_EQ(user_data[2], as_int(frame.gpu_cache.get_address(data.gpu_cache_handle)));
  EXPECT_EQ(frame.alpha_instances().at(0).first.kind, BatchKind::brush(BrushBatchKind::Blend{}));
}

TEST(PictureBatching, DropShadowsShareThePicturesZAndTheContentDrawsAtTheNext) {
  PictureFrame frame;
  // The offsets move the picture's origin from (4, 8) to (7, 12) for the first shadow and to (3,
  // 8) for the second.
  const std::vector<api::Shadow> shadows = {{{3, 4}, {0, 0, 0, 1}, 2}, {{-1, 0}, {1, 0, 0, 1}, 0}};
  const PictureIndex pic = frame.add_picture(filter_mode(Filter::DropShadows{shadows}));
  // A braced list is evaluated left to right, so block 0 belongs to the first shadow and block 1
  // to the second.
  const GpuCacheAddress shadow_blocks[] = {give_extra_block(frame, pic),
                                           give_extra_block(frame, pic)};
  // The content is read from this second task, while the shadows read the surface's own task. The
  // saved index makes the content's texture come from saved target 3.
  const RenderTaskId content = frame.picture_task(pic);
  frame.graph[content].saved_index = SavedTargetIndex{3};
  frame.prim_store.picture(pic).second_task_id = content;
  frame.batch(frame.picture_instance(pic));

  ASSERT_EQ(frame.headers.headers_float.size(), 3u);
  const int32_t shadow_uv = as_int(frame.uv_of(frame.surface_task_of(pic)));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frame.headers.headers_float[i].local_rect, kPicRect.translate(shadows[i].offset));
    EXPECT_EQ(frame.headers.headers_int[i].z, 100);
    EXPECT_EQ(frame.headers.headers_int[i].specific_prim_address, as_int(shadow_blocks[i]));
    EXPECT_EQ(frame.headers.headers_int[i].user_data,
              (PrimitiveUserData{1 | 1 << 16, 1, 65535, 0}));
  }
  // The two shadows use a single id between them, so the content takes the frame's second id, not
  // its third.
  EXPECT_EQ(frame.headers.headers_int[2].z, 101);
  EXPECT_EQ(frame.headers.headers_float[2].local_rect, kPicRect);

  const auto instances = frame.alpha_instances();
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0].first.textures, BatchTextures::render_target_cache());
  EXPECT_EQ(decode(instances[1].second).resource, shadow_uv);
  const TextureSource saved{TextureSource::RenderTaskCache{SavedTargetIndex{3}, Swizzle::Rgba}};
  EXPECT_EQ(instances[2].first.textures,
            (BatchTextures{{saved, TextureSource{}, TextureSource{}}}));
  EXPECT_EQ(decode(instances[2].second).resource, as_int(frame.uv_of(content)));
  EXPECT_EQ(decode(instances[2].second).header, 2);
}

// The two runs differ only in `saved_index`, which decides where the colour texture comes from.
// The alpha texture is the previous pass's in both.
TEST(PictureBatching, ABlitReadsASavedTargetWhenItHasOneAndDrawsItsSegments) {
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved target" : "previous pass");
    PictureFrame frame;
    const PictureIndex pic = frame.add_picture(PictureCompositeMode{PictureCompositeMode::Blit{}});
    if (saved) frame.graph[frame.surface_task_of(pic)].saved_index = SavedTargetIndex{1};
    // The segments split the 64 x 32 picture into a left and a right half. Their coordinates start
    // at 0, not at the picture's origin (4, 8).
    frame.scratch.segments = {{{{0, 0}, {32, 32}}, {}, true, EdgeAaSegmentMask::LEFT, 0},
                              {{{32, 0}, {32, 32}}, {}, true, EdgeAaSegmentMask::RIGHT, 0}};
    SegmentSet set{GpuCacheHandle{}, {0, 2}};
    // The block is requested before the set is copied into scratch, so the copy and the local
    // `set` hold the same handle and the local one can give the expected address.
    frame.gpu_cache.request(set.gpu_cache_handle)->push(std::array<float, 4>{0, 0, 64, 32});
    frame.scratch.segment_sets.push_back(set);
    // Unlike `picture_instance`, this names segment set 0, whose range {0, 2} covers both
    // segments, hence two instances instead of one.
    PrimitiveInstance instance = frame.visible(
        PrimitiveKind{PrimitiveKind::Picture{PictureDataHandle{}, pic, SegmentSetIndex{0}}},
        kPicRect);
    frame.batch(instance);

    EXPECT_EQ(frame.headers.headers_int.at(0).specific_prim_address,
              as_int(frame.gpu_cache.get_address(set.gpu_cache_handle)));
    const auto instances = frame.alpha_instances();
    ASSERT_EQ(instances.size(), 2u);
    const TextureSource color =
        saved ? TextureSource{TextureSource::RenderTaskCache{SavedTargetIndex{1}, Swizzle::Rgba}}
              : TextureSource{TextureSource::PrevPassColor{}};
    EXPECT_EQ(
        instances[0].first.textures,
        (BatchTextures{{color, TextureSource{TextureSource::PrevPassAlpha{}}, TextureSource{}}}));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(decode(instances[i].second).segment, i);
      EXPECT_EQ(decode(instances[i].second).resource,
                as_int(frame.uv_of(frame.surface_task_of(pic))));
    }
  }
}

// Without a composite mode the picture has no surface and only its children are drawn. They are
// identical apart from their cluster's node, so a difference in their transforms has to come from
// the cluster.
TEST(PictureBatching, APassThroughPictureAddsItsChildrenAtTheirClustersNodesAndNoHeader) {
  PictureFrame frame;
  test::insert(frame.data_stores.prim,
               PrimitiveKey{{{}, {10, 10}}, {SolidPrimitive::Rectangle{{255, 0, 0, 128}}}});
  frame.data_stores.prim[PrimitiveDataHandle{}].update(frame.gpu_cache);
  // Half a radian about z tilts the axes, so a child at this node is not axis aligned, unlike one
  // at the root.
  const SpatialNodeIndex rotated = frame.spatial.reference_frame(
      kRootScrollNodeIndex, geom::LayoutTransform::rotation(0, 0, 1, geom::Angle{0.5f}));
  // The constructor's palette was built before this node existed, so the tree is updated and the
  // palette rebuilt before batching.
  frame.spatial.update();
  frame.transforms.emplace(build_transform_palette(frame.spatial.tree));
  const PictureIndex pic = frame.add_picture(std::nullopt);
  for (SpatialNodeIndex node : {kRootScrollNodeIndex, rotated}) {
    PrimitiveCluster cluster;
    cluster.spatial_node_index = node;
    cluster.prim_instances.push_back(frame.visible(
        PrimitiveKind{PrimitiveKind::Rectangle{PrimitiveDataHandle{}, OpacityBindingIndex::none(),
                                               SegmentSetIndex::UNSEGMENTED()}},
        {{0, 0}, {10, 10}}));
    frame.prim_store.picture(pic).prim_list.clusters.push_back(std::move(cluster));
  }
  frame.batch(frame.picture_instance(pic));

  ASSERT_EQ(frame.headers.headers_int.size(), 2u) << "one per child, none for the picture";
  EXPECT_TRUE(TransformId{static_cast<uint32_t>(frame.headers.headers_int[0].transform_id)}
                  .is_axis_aligned());
  EXPECT_FALSE(TransformId{static_cast<uint32_t>(frame.headers.headers_int[1].transform_id)}
                   .is_axis_aligned());
  EXPECT_EQ(frame.headers.headers_int[0].z, 101) << "the picture took the z before them";
  EXPECT_EQ(frame.headers.headers_int[1].z, 102);
}

// The root takes z 100 before its planes take 101 to 103, yet its own blur is emitted last.
// Headers 0 to 2 therefore belong to the planes and header 3 to the root.
TEST(PictureBatching, APreserve3DRootDrawsItsPlanesAsSplitCompositesThenItsOwnMode) {
  PictureFrame frame;
  const PictureIndex root = frame.add_picture(filter_mode(Filter::Blur{1}));
  PrimitiveCluster cluster;
  cluster.spatial_node_index = kRootScrollNodeIndex;
  std::vector<SortedPlaneChild> planes;
  std::vector<PictureIndex> plane_pics;
  for (uint64_t i = 0; i < 3; ++i) {
    // Only the middle plane is a raster root, so one split composite out of three should have 1 in
    // its second user data slot.
    const PictureIndex plane = frame.add_picture(PictureCompositeMode{PictureCompositeMode::Blit{}},
                                                 /*raster_root=*/i == 1);
    // A plane's context has no sorted list; the list of planes is held by the root's context
    // below.
    frame.prim_store.picture(plane).three_d_context = {
        Picture3DContext<SortedPlaneChild>::In{std::nullopt, kRootScrollNodeIndex}};
    plane_pics.push_back(plane);
    cluster.prim_instances.push_back(frame.picture_instance(plane));
    // Entry i names instance 2 - i of cluster 0, so the drawing order is the reverse of the
    // cluster's. The addresses 10, 11 and 12 follow the list, not the cluster.
    planes.push_back(SortedPlaneChild{
        {0, 2 - i}, kRootScrollNodeIndex, GpuCacheAddress{static_cast<uint16_t>(10 + i), 0}});
  }
  // Taken after the last `add_picture`, so the reference does not depend on whether adding moves
  // stored pictures.
  PicturePrimitive& root_pic = frame.prim_store.picture(root);
  root_pic.prim_list.clusters.push_back(std::move(cluster));
  root_pic.three_d_context = {Picture3DContext<SortedPlaneChild>::In{planes, kRootScrollNodeIndex}};
  frame.batch(frame.picture_instance(root));

  // Three split composites back to front, then the root's own blur.
  ASSERT_EQ(frame.headers.headers_int.size(), 4u);
  const auto instances = frame.alpha_instances();
  ASSERT_EQ(instances.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Undoes the reversal in the sorted list: instance 0 shows plane 2 and instance 2 shows plane
    // 0.
    const PictureIndex plane = plane_pics[2 - i];
    EXPECT_EQ(instances[i].first.kind, BatchKind::split_composite());
    EXPECT_EQ(frame.headers.headers_int[i].z, 101 + static_cast<int32_t>(i));
    EXPECT_EQ(frame.headers.headers_int[i].specific_prim_address,
              as_int(GpuCacheAddress::invalid()));
    EXPECT_EQ(frame.headers.headers_int[i].user_data,
              (PrimitiveUserData{as_int(frame.uv_of(frame.surface_task_of(plane))),
                                 plane.value == plane_pics[1].value ? 1 : 0, 0, 0x7fff}));
    // The four words are header index, plane address, z and picture task address. For i = 1 they
    // are 1, 11, 102 and 9.
    const PrimitiveInstanceData& d = instances[i].second;
    EXPECT_EQ(d.data[0], static_cast<int32_t>(i));
    EXPECT_EQ(d.data[1], 10 + static_cast<int32_t>(i));
    EXPECT_EQ(d.data[2], 101 + static_cast<int32_t>(i));
    EXPECT_EQ(d.data[3], kPictureTask.value);
  }
  EXPECT_EQ(instances[3].first.kind,
            BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray}));
  EXPECT_EQ(frame.headers.headers_int[3].z, 100);
}

// Neither run makes a header or an alpha instance, so the composite z generator is what tells them
// apart: it hands out an id only when the picture is accepted.
TEST(PictureBatching, ATileCachePictureGoesToTheCompositeStateOnlyWhenItsClipMeetsTheSlice) {
  for (bool meets : {true, false}) {
    SCOPED_TRACE(meets ? "clip meets the slice" : "clip misses the slice");
    PictureFrame frame;
    const PictureIndex pic =
        frame.add_picture(PictureCompositeMode{PictureCompositeMode::TileCache{}});
    auto cache = std::make_unique<TileCacheInstance>(
        TileCacheInstance::new_(0, kRootScrollNodeIndex, std::nullopt, {}, ClipChainId::NONE));
    // `kPicRect` spans (4, 8) to (68, 40), which lies inside the first rectangle and well clear of
    // the second.
    cache->local_rect =
        meets ? geom::PictureRect{{0, 0}, {100, 100}} : geom::PictureRect{{200, 200}, {100, 100}};
    frame.prim_store.picture(pic).tile_cache = std::move(cache);
    frame.batch(frame.picture_instance(pic));

    EXPECT_TRUE(frame.headers.headers_int.empty());
    EXPECT_TRUE(frame.alpha_instances().empty());
    EXPECT_EQ(frame.composite_z.next_id, meets ? 1 : 0);
  }
}

// The instance holds only a data handle; the batcher gets from there to the picture, and so to its
// surface, through the interned key.
TEST(PictureBatching, ABackdropDrawsItsPictureUnclippedWhateverItsClipMask) {
  PictureFrame frame;
  const PictureIndex pic = frame.add_picture(PictureCompositeMode{PictureCompositeMode::Blit{}});
  BackdropKey key;
  key.common.prim_size = {64, 32};
  key.kind.pic = pic;
  test::insert(frame.data_stores.backdrop, key);
  // Becomes entry 1, behind the constructor's default, and is selected by the last argument of
  // `visible` below. The instance must still carry the empty clip address.
  frame.scratch.clip_masks.push_back(ClipMaskKind{ClipMaskKind::Mask{RenderTaskId{4}}});
  frame.batch(
      frame.visible(PrimitiveKind{PrimitiveKind::Backdrop{BackdropDataHandle{}}}, kPicRect, 1));

  ASSERT_EQ(frame.headers.headers_float.size(), 1u);
  EXPECT_EQ(frame.headers.headers_float[0].local_rect, kPicRect);
  const auto instances = frame.alpha_instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].first.textures, BatchTextures::render_target_cache());
  const Decoded d = decode(instances[0].second);
  EXPECT_EQ(d.clip, CLIP_TASK_EMPTY.value);
  EXPECT_EQ(d.resource, as_int(frame.uv_of(frame.surface_task_of(pic))));
  EXPECT_EQ(d.brush_flags, 0);
}

// `EXPECT_DEATH` runs its statement in a child process, so the fatal call leaves this process's
// `frame` usable for the second check. Googletest runs suites whose names end in DeathTest before
// the others.
TEST(PictureBatchingDeathTest, APictureWhoseSurfaceHasNoTasksOrABackdropWithoutSurfaceIsFatal) {
  PictureFrame frame;
  const PictureIndex pic = frame.add_picture(filter_mode(Filter::Blur{1}));
  // The picture keeps its `raster_config` and its surface; only the tasks are missing.
  frame.surfaces.back().render_tasks.reset();
  EXPECT_DEATH(frame.batch(frame.picture_instance(pic)),
               vx_test::exact("bug: surface must be allocated by now"));

  BackdropKey key;
  // Added without a mode, so the picture has no `raster_config` and the backdrop has no surface to
  // read.
  key.kind.pic = frame.add_picture(std::nullopt);
  test::insert(frame.data_stores.backdrop, key);
  EXPECT_DEATH(frame.batch(frame.visible(
                   PrimitiveKind{PrimitiveKind::Backdrop{BackdropDataHandle{}}}, kPicRect)),
               vx_test::exact("backdrop surface should be alloc by now"));
}

}  // namespace
}  // namespace vexil
