// A scene as the frame side sees it, for tests of the frame passes: a spatial tree, a primitive
// store with its pictures and clusters, a clip store with interned clips, the data stores, and the
// per-frame state that the passes write (surfaces, GPU cache, scratch buffer, clip-chain stack,
// picture-cache state) with a stand-in for the resource cache. Builders add pictures, primitives
// of every kind and clips; `begin_frame` runs the spatial-tree update and the picture update pass,
// after which a test runs the pass it is about.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "geom/units.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/clip.h"
#include "vexil/src/clip_chain.h"
#include "vexil/src/composite.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/picture.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/prim_store/visibility.h"
#include "vexil/src/tile_cache.h"

namespace vexil::test {

// The resource cache's image templates as a map the test fills, and the requests made of it.
class FakeVisibilityResources final : public VisibilityResources {
 public:
  struct Image {
    api::ImageKey key;
    ClipMaskImage mask;
    VisibilityImageState state;
  };

  // An untiled (or, with `tile_size`, tiled) image of `size` image pixels.
  void add_image(const api::ImageKey& key, geom::DeviceIntSize size,
                 std::optional<uint16_t> tile_size = std::nullopt, bool is_opaque = false,
                 uint32_t generation = 0) {
    images.push_back({key, {tile_size, {{0, 0}, size}}, {generation, is_opaque}});
  }

  std::optional<ClipMaskImage> image_template(const api::ImageKey& key) const override {
    const Image* image = find(key);
    return image ? std::optional(image->mask) : std::nullopt;
  }
  void request_image(const ImageRequest& request) override { requests.push_back(request); }
  std::optional<VisibilityImageState> image_state(const api::ImageKey& key) const override {
    const Image* image = find(key);
    return image ? std::optional(image->state) : std::nullopt;
  }

  std::vector<Image> images;
  std::vector<ImageRequest> requests;

 private:
  const Image* find(const api::ImageKey& key) const {
    for (const Image& image : images)
      if (image.key == key) return &image;
    return nullptr;
  }
};

struct SceneFixture {
  static constexpr geom::WorldRect kScreen{{0, 0}, {800, 600}};

  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  PrimitiveStore store;
  DataStores data_stores;
  ClipStore clip_store;
  FrameBuilderConfig config;
  bool picture_caching = true;
  float device_pixel_scale = 1.0f;
  geom::WorldRect screen = kScreen;

  // Per-frame state.
  std::vector<SurfaceInfo> surfaces;
  GpuCache gpu_cache;
  PrimitiveScratchBuffer scratch;
  ClipChainStack clip_chain_stack;
  RetainedTiles retained_tiles;
  CompositeState composite_state;
  std::vector<NativeSurfaceOperation> native_surface_updates;
  FakeVisibilityResources resources;
  uint64_t frame_id = 0;

  SceneFixture();
  ~SceneFixture();
  SceneFixture(const SceneFixture&) = delete;
  SceneFixture& operator=(const SceneFixture&) = delete;

  // ---- interning ----

  // Puts `key` into the next slot of `store`, with a fresh uid.
  template <typename Kind>
  InternHandle<Kind> intern(DataStoreOf<Kind>& data_store, typename Kind::Key key) {
    const uint32_t index = static_cast<uint32_t>(data_store.items().size());
    InternUpdateList<typename Kind::Key> list;
    list.updates.push_back({index, InternUpdateKind::Insert});
    list.keys.push_back(std::move(key));
    ResourceProfileCounter counter("test");
    data_store.apply_updates(std::move(list), counter);
    return InternHandle<Kind>{index, 1, InternUid::next()};
  }

  // ---- clips ----

  // A clip chain link holding one interned clip defined in `node`, below `parent`.
  ClipChainId add_clip(ClipItemKeyKind kind, SpatialNodeIndex node,
                       ClipChainId parent = ClipChainId::NONE);
  ClipChainId add_clip_rect(const geom::LayoutRect& rect,
                            SpatialNodeIndex node = kRootSpatialNodeIndex,
                            ClipChainId parent = ClipChainId::NONE,
                            api::ClipMode mode = api::ClipMode::Clip) {
    return add_clip(ClipItemKeyKind::rectangle(rect, mode), node, parent);
  }
  ClipChainId add_rounded_clip(const geom::LayoutRect& rect, float radius,
                               SpatialNodeIndex node = kRootSpatialNodeIndex,
                               ClipChainId parent = ClipChainId::NONE);

  // ---- primitives ----

  // A solid rectangle; `clip_rect` is its local clip rectangle.
  PrimitiveInstance rectangle(const geom::LayoutRect& rect,
                              api::ColorU color = {255, 255, 255, 255},
                              ClipChainId clip_chain = ClipChainId::NONE,
                              const geom::LayoutRect& clip_rect = kMaxLocalClipRect);
  // An image of `key` stretched over `stretch_size` (the whole rect when absent) and repeated
  // every `stretch_size + tile_spacing`.
  PrimitiveInstance image(const geom::LayoutRect& rect, const api::ImageKey& key,
                          std::optional<geom::LayoutSize> stretch_size = std::nullopt,
                          geom::LayoutSize tile_spacing = {},
                          ClipChainId clip_chain = ClipChainId::NONE,
                          const geom::LayoutRect& clip_rect = kMaxLocalClipRect);
  // A primitive of any kind but Picture, with a default key of the rect's size (image keys, YUV
  // plane keys and the image-border request are the key (1, n) for plane or key n).
  PrimitiveInstance primitive(PrimitiveKind::Tag tag, const geom::LayoutRect& rect,
                              ClipChainId clip_chain = ClipChainId::NONE,
                              const geom::LayoutRect& clip_rect = kMaxLocalClipRect);
  // The instance of picture `pic` in its parent's list.
  PrimitiveInstance picture_instance(PictureIndex pic, ClipChainId clip_chain = ClipChainId::NONE);
  static PrimitiveInstance push_clip_chain(ClipChainId clip_chain);
  static PrimitiveInstance pop_clip_chain();

  // ---- pictures ----

  // Appends `instance` to `list` in the cluster of `node` with its interned size (zero for
  // pictures and markers).
  void push(PrimitiveList& list, PrimitiveInstance instance,
            SpatialNodeIndex node = kRootSpatialNodeIndex);
  PictureIndex add_picture(std::optional<PictureCompositeMode> mode, PrimitiveList list,
                           SpatialNodeIndex node = kRootSpatialNodeIndex,
                           PictureSettings options = {});
  // A picture-cache slice over `list`, scrolled by `node`.
  PictureIndex add_slice(PrimitiveList list, SpatialNodeIndex node = kRootSpatialNodeIndex,
                         uint64_t slice = 0);
  PicturePrimitive& picture(PictureIndex index) { return store.picture(index); }

  static PictureCompositeMode opacity(float amount);
  static PictureCompositeMode drop_shadow(geom::LayoutVector offset, float blur_radius = 0);
  static PictureCompositeMode blur(float radius);

  // ---- frames ----

  // Starts a frame: the spatial-tree update, the caches' frame start and the picture update pass
  // from `root`, which leaves the frame's surfaces.
  void begin_frame(PictureIndex root);

  TileCacheFrameContext tile_cache_context() const {
    return {tree.tree, screen, device_pixel_scale, tree.properties, config};
  }
  TileCacheFrameState tile_cache_state() {
    return {retained_tiles, composite_state, native_surface_updates, nullptr};
  }

  // Runs the visibility pass from `root` over the frame begun last, culling to the screen.
  std::optional<geom::PictureRect> update_visibility(PictureIndex root, api::DebugFlags flags = 0);

  // The visibility record of a visible instance; none for an invisible one.
  const PrimitiveVisibility* visibility(const PrimitiveInstance& instance) const;
  // The `n`-th instance of picture `pic` in list order.
  PrimitiveInstance& instance(PictureIndex pic, size_t n);
};

}  // namespace vexil::test
