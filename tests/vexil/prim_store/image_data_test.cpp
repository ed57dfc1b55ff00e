/*
 * Checks what updating an image or YUV template writes to the GPU cache and which source and
 * opacity it settles on. An image key becomes a template, and ImageFrame runs its update with the
 * caches and render task graph of one frame. The result is either the image resource itself or a
 * copy held in the render task cache, which adds a cacheable task to the graph. YUV templates need
 * the GPU cache alone and write a single block.
 */
#include "vexil/src/prim_store/image_data.h"

#include "base/log.h"
#include "tests/support/task_texture_cache/fake_task_texture_cache.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace vexil {
namespace {

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
const api::ImageKey kKey{api::IdNamespace{1}, 7};

GpuBlockData vec4(float a, float b, float c, float d) {
  return GpuBlockData::from(std::array<float, 4>{a, b, c, d});
}

// Makes an image whose visible rectangle is its full size, so sub-rects and padding in the cases
// can be worked out from the width and height alone.
ImageTemplate image_template(int32_t w, int32_t h, api::ImageFormat format, bool opaque,
                             std::optional<uint16_t> tiling = std::nullopt) {
  ImageTemplate t;
  t.descriptor =
      api::ImageDescriptor::new_(w, h, format, opaque ? api::kImageDescriptorIsOpaque : 0u);
  t.visible_rect = {{0, 0}, {w, h}};
  t.tiling = tiling;
  return t;
}

// One frame's caches, and an image template for the key, updated as preparation does.
struct ImageFrame {
  ImageFrame() : graph(FrameId{1}, {}) {
    gpu_cache.prepare_for_frames();
    gpu_cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  }
  // A null image stands for a key that has no image template, which update accepts.
  void update(ImagePrimTemplate& t, const ImageTemplate* image) {
    t.kind.update(t.common, image, gpu_cache, render_task_cache, textures, graph);
  }
  GpuCache gpu_cache;
  RenderTaskGraph graph;
  RenderTaskCache render_task_cache;
  vx_test::FakeTaskTextureCache textures;
};

// The primitive is 200 by 100 throughout, so a stretch of that size without spacing is drawn once
// and anything smaller repeats. The default colour is opaque white, which leaves the image to
// decide the opacity.
ImagePrimTemplate image_prim(geom::LayoutSize stretch, geom::LayoutSize spacing,
                             api::ColorU color = {255, 255, 255, 255},
                             std::optional<geom::DeviceIntRect> sub_rect = std::nullopt) {
  ImagePrimKey key;
  key.common.prim_size = {200, 100};
  key.kind.key = kKey;
  key.kind.stretch_size = stretch;
  key.kind.tile_spacing = spacing;
  key.kind.color = color;
  key.kind.sub_rect = sub_rect;
  return ImagePrimTemplate::from(key);
}

// The colour is written premultiplied, so red at alpha 128 becomes (a, 0, 0, a). The stride is
// stretch plus spacing: 30 + 5 = 35 across and 40 + 6 = 46 down. The second update in the same
// frame adds no blocks.
TEST(ImageData, UpdateWritesColourAndRepetitionStrideOnce) {
  ImagePrimTemplate t = image_prim({30, 40}, {5, 6}, {255, 0, 0, 128});
  ImageFrame frame;
  const ImageTemplate image = image_template(100, 100, api::ImageFormat::BGRA8, true);
  frame.update(t, &image);
  frame.update(t, &image);
  const float a = 128.0f / 255.0f;
  EXPECT_EQ(frame.gpu_cache.texture.pending_blocks,
            (std::vector<GpuBlockData>{vec4(a, 0, 0, a), vec4(1, 1, 1, 1), vec4(35, 46, 0, 0)}));
}

// A copy is made when a sub-rect is cut out or when spacing would need too many separate draws.
// Padding is spacing scaled from layout units to image pixels, and it makes the result translucent
// even for an opaque image. A zero stretch has no such scale, so it gets no padding and the copy
// keeps 100 by 50 and its opacity. A tiled image is drawn from its resource and its spacing does
// not affect the opacity.
TEST(ImageData, SourceAndOpacityFollowSpacingSubRectAndTheImage) {
  struct Case {
    const char* name;
    ImagePrimTemplate prim;
    std::optional<ImageTemplate> image;
    std::optional<geom::DeviceIntSize> cache_size;  // none: drawn from the resource
    bool opaque;
  } cases[] = {
      {"no image template", image_prim({200, 100}, {0, 0}), std::nullopt, std::nullopt, true},
      {"opaque image", image_prim({200, 100}, {0, 0}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), std::nullopt, true},
      {"opaque image, translucent colour", image_prim({200, 100}, {0, 0}, {255, 255, 255, 254}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), std::nullopt, false},
      {"translucent image", image_prim({200, 100}, {0, 0}),
       image_template(100, 50, api::ImageFormat::BGRA8, false), std::nullopt, false},
      // Drawn repetition by repetition from the image itself; the gaps leave it translucent.
      {"spacing", image_prim({50, 25}, {10, 5}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), std::nullopt, false},
      // 400 × 400 repetitions are too many to draw one by one: a copy padded by
      // 0.25 · 100 / 0.25 to the right.
      {"spacing between too many repetitions", image_prim({0.25f, 0.25f}, {0.25f, 0}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), geom::DeviceIntSize{200, 50}, false},
      // Padding 10 · 30 / 50 = 6 to the right, 5 · 20 / 25 = 4 below.
      {"spacing with a sub-rect",
       image_prim({50, 25}, {10, 5}, {255, 255, 255, 255}, {{{4, 4}, {30, 20}}}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), geom::DeviceIntSize{36, 24}, false},
      {"spacing on a tiled image", image_prim({50, 25}, {10, 5}),
       image_template(100, 50, api::ImageFormat::BGRA8, true, 256), std::nullopt, true},
      {"sub-rect", image_prim({200, 100}, {0, 0}, {255, 255, 255, 255}, {{{4, 4}, {30, 20}}}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), geom::DeviceIntSize{30, 20}, true},
      {"spacing with a zero stretch", image_prim({0, 25}, {10, 0}),
       image_template(100, 50, api::ImageFormat::BGRA8, true), geom::DeviceIntSize{100, 50}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New caches for each case keep the task count below at one and stop a copy from being found
    // again under a key of an earlier case.
    ImageFrame frame;
    frame.update(c.prim, c.image ? &*c.image : nullptr);
    EXPECT_EQ(c.prim.common.opacity.is_opaque, c.opaque);
    const auto* cache = std::get_if<ImageDataSource::Cache>(&c.prim.kind.source.value);
    // Checks both directions: a copy where none is expected fails as much as a missing one. It has
    // to stop the test, because the lines below read the pointer and the expected size.
    ASSERT_EQ(cache != nullptr, c.cache_size.has_value());
    if (!cache) continue;
    EXPECT_EQ(cache->size, *c.cache_size);
    ASSERT_TRUE(cache->handle);
    ASSERT_EQ(frame.graph.cacheable_render_tasks.size(), 1u);
    const RenderTask& blit = frame.graph[frame.graph.cacheable_render_tasks[0]];
    EXPECT_EQ(blit.target_kind(), RenderTargetKind::Color);
  }
}

TEST(ImageData, ASpacedCopyIsKeyedBySizeAndRequestAndReusedNextFrame) {
  // The sub-rect covers the whole image, so it removes nothing, but it is what forces the copy.
  // The same stretch and spacing without it are drawn from the image itself.
  ImagePrimTemplate t = image_prim({50, 25}, {10, 5}, {255, 255, 255, 255}, {{{0, 0}, {100, 50}}});
  const ImageTemplate image = image_template(100, 50, api::ImageFormat::R8, true);
  ImageFrame frame;
  frame.update(t, &image);
  const auto& cache = std::get<ImageDataSource::Cache>(t.kind.source.value);
  ASSERT_TRUE(cache.handle);
  EXPECT_EQ(frame.textures.updates, 1);
  // The image is opaque, yet the entry is not, because the padding for the gaps is part of the
  // copy: 10 · 100 / 50 = 20 to the right and 5 · 50 / 25 = 10 below.
  EXPECT_FALSE(frame.render_task_cache.get_cache_entry(*cache.handle).is_opaque);

  // The copy of a one-byte image is scaled in an alpha target.
  const RenderTask& blit = frame.graph[frame.graph.cacheable_render_tasks[0]];
  ASSERT_EQ(blit.children.size(), 1u);
  EXPECT_EQ(frame.graph[blit.children[0]].target_kind(), RenderTargetKind::Alpha);

  // The same template and image next frame find the entry by its key.
  RenderTaskGraph next(FrameId{2}, {});
  // Calls the template directly, since ImageFrame::update would pass the first graph again. The
  // render task cache is the same and the graph is new, so an empty task list shows that the copy
  // was found and not drawn a second time.
  t.kind.update(t.common, &image, frame.gpu_cache, frame.render_task_cache, frame.textures, next);
  EXPECT_EQ(frame.textures.updates, 1);
  EXPECT_TRUE(next.cacheable_render_tasks.empty());
  EXPECT_EQ(*std::get<ImageDataSource::Cache>(t.kind.source.value).handle, *cache.handle);
}

// The sub-rect is exactly as wide as a task may be, and the spacing adds 10 / 50, a fifth of that
// width, which takes it past the limit. The source is still a cached copy, so code that reads it
// must be ready for a missing handle.
TEST(ImageData, ACopyTooLargeToDrawIsLoggedAndLeftWithoutAHandle) {
  ImagePrimTemplate t =
      image_prim({50, 25}, {10, 0}, {255, 255, 255, 255}, {{{0, 0}, {MAX_RENDER_TASK_SIZE, 50}}});
  const ImageTemplate image =
      image_template(MAX_RENDER_TASK_SIZE, 50, api::ImageFormat::BGRA8, true);
  ImageFrame frame;
  log::CaptureSink sink;
  frame.update(t, &image);
  EXPECT_TRUE(sink.contains("vexil::prim_store::image",
                            "Failed to request a render task from the resource cache!"));
  EXPECT_FALSE(std::get<ImageDataSource::Cache>(t.kind.source.value).handle);
  EXPECT_FALSE(t.common.opacity.is_opaque);
}

// The first component is the factor that brings samples up to 16 bits: 2^(16 - 10) = 64 for ten
// bits and 2^(16 - 12) = 16 for twelve, while eight bits need no scaling. Colour space and format
// follow as codes that end in one half, so truncating to an integer tolerates small errors.
TEST(YuvImageData, WritesRescalingColourSpaceAndFormatAndIsOpaque) {
  struct Case {
    api::ColorDepth depth;
    api::YuvColorSpace space;
    api::YuvFormat format;
    GpuBlockData block;
  } cases[] = {
      {api::ColorDepth::Color8, api::YuvColorSpace::Rec601, api::YuvFormat::NV12,
       vec4(1, 0.5f, 0.5f, 0)},
      {api::ColorDepth::Color10, api::YuvColorSpace::Rec709, api::YuvFormat::Planar,
       vec4(64, 1.5f, 1.5f, 0)},
      {api::ColorDepth::Color12, api::YuvColorSpace::Rec2020, api::YuvFormat::Interleaved,
       vec4(16, 2.5f, 2.5f, 0)},
  };
  for (const Case& c : cases) {
    YuvImageKey key;
    key.kind.color_depth = c.depth;
    key.kind.color_space = c.space;
    key.kind.format = c.format;
    YuvImagePrimTemplate t = YuvImagePrimTemplate::from(key);
    ImageFrame frame;
    t.kind.update(t.common, frame.gpu_cache);
    EXPECT_EQ(frame.gpu_cache.texture.pending_blocks, std::vector<GpuBlockData>{c.block});
    EXPECT_TRUE(t.common.opacity.is_opaque);
  }
}

}  // namespace
}  // namespace vexil
