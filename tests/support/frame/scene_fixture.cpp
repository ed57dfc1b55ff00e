/*
 * Builds small scenes by hand and runs the frame passes over them. Primitives are made by
 * interning a key into the data stores and wrapping the handle in an instance, then pushed into a
 * list that becomes a picture or a tile-cache slice. `begin_frame` then updates the spatial tree,
 * resets the per-frame state and runs the picture update pass, and `update_visibility` works on
 * the surfaces this leaves. The stores, caches and scratch buffers are shared by all these steps,
 * so handles and indices make sense only within the fixture that gave them.
 */
#include "tests/support/frame/scene_fixture.h"

#include "base/fatal.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/picture_update.h"
#include "vexil/src/profiler.h"

namespace vexil::test {

namespace {

api::ImageKey test_image_key(uint32_t n) { return api::ImageKey::new_(api::IdNamespace{1}, n); }

// Everything but the size keeps its default, so two calls with the same key type and size give
// equal keys. Callers set further fields before interning.
template <typename Key>
Key sized_key(geom::LayoutSize size) {
  Key key{};
  key.common.prim_size = size;
  return key;
}

// The visibility index starts as none, which `visibility` reports as a null pointer until a
// visibility pass assigns a record.
PrimitiveInstance instance_of(PrimitiveKind kind, geom::LayoutPoint origin, ClipChainId clip_chain,
                              const geom::LayoutRect& clip_rect) {
  return PrimitiveInstance{std::move(kind), origin, clip_rect, PrimitiveVisibilityIndex::none(),
                           clip_chain};
}

}  // namespace

// Done once, ahead of the first `begin_frame` on the cache.
SceneFixture::SceneFixture() { gpu_cache.prepare_for_frames(); }

SceneFixture::~SceneFixture() = default;

// The clip is interned first because the chain link refers to it by handle. The new link sits on
// top of `parent`, so nested clips are built from the outermost inwards, each call taking the id
// that the last one returned.
ClipChainId SceneFixture::add_clip(ClipItemKeyKind kind, SpatialNodeIndex node,
                                   ClipChainId parent) {
  const ClipDataHandle handle = intern<ClipIntern>(data_stores.clip, ClipItemKey{kind, node});
  return clip_store.add_clip_chain_link(handle, node, parent);
}

ClipChainId SceneFixture::add_rounded_clip(const geom::LayoutRect& rect, float radius,
                                           SpatialNodeIndex node, ClipChainId parent) {
  return add_clip(
      ClipItemKeyKind::rounded_rect(rect, api::BorderRadius::uniform(radius), api::ClipMode::Clip),
      node, parent);
}

PrimitiveInstance SceneFixture::rectangle(const geom::LayoutRect& rect, api::ColorU color,
                                          ClipChainId clip_chain,
                                          const geom::LayoutRect& clip_rect) {
  // The key holds the size and colour but not the position, which goes into the instance. Two
  // rectangles of the same size and colour at different places therefore have equal keys.
  PrimitiveKey key{{api::PrimitiveFlags{}, rect.size}, SolidPrimitive::rectangle(color)};
  const PrimitiveDataHandle handle = intern<PrimitiveIntern>(data_stores.prim, std::move(key));
  return instance_of({PrimitiveKind::Rectangle{handle}}, rect.origin, clip_chain, clip_rect);
}

PrimitiveInstance SceneFixture::image(const geom::LayoutRect& rect, const api::ImageKey& key,
                                      std::optional<geom::LayoutSize> stretch_size,
                                      geom::LayoutSize tile_spacing, ClipChainId clip_chain,
                                      const geom::LayoutRect& clip_rect) {
  ImagePrimKey prim_key = sized_key<ImagePrimKey>(rect.size);
  prim_key.kind.key = key;
  // Without a stretch size one copy of the image fills the rectangle; a smaller size makes it
  // repeat, with `tile_spacing` between the copies.
  prim_key.kind.stretch_size = stretch_size.value_or(rect.size);
  prim_key.kind.tile_spacing = tile_spacing;
  prim_key.kind.color = {255, 255, 255, 255};
  const ImageDataHandle handle = intern<ImageIntern>(data_stores.image, std::move(prim_key));
  store.images.emplace_back();
  // The index is taken after the append: with two images already stored, the new one gets index 2.
  const ImageInstanceIndex index{static_cast<uint32_t>(store.images.size() - 1)};
  return instance_of({PrimitiveKind::Image{handle, index}}, rect.origin, clip_chain, clip_rect);
}

// Makes an instance of the asked kind with as little content as it needs: a default key of the
// right size, plus image keys or a per-instance record where the kind uses them. Tests that care
// about the content use `rectangle` or `image` instead.
PrimitiveInstance SceneFixture::primitive(PrimitiveKind::Tag tag, const geom::LayoutRect& rect,
                                          ClipChainId clip_chain,
                                          const geom::LayoutRect& clip_rect) {
  using Tag = PrimitiveKind::Tag;
  const geom::LayoutSize size = rect.size;
  // Only a starting value, since the kind must hold something. Each case that leaves the switch
  // with `break` has replaced it.
  PrimitiveKind kind{PrimitiveKind::PushClipChain{}};
  switch (tag) {
    case Tag::Picture:
    case Tag::PushClipChain:
    // These kinds have no rectangle-sized key to build: a picture needs its index and the markers
    // have methods of their own.
    case Tag::PopClipChain: fatal("test fixture: use picture_instance or the clip-chain markers");
    // This case and the next return a finished instance directly and skip the shared ending.
    case Tag::Rectangle: return rectangle(rect, {255, 255, 255, 255}, clip_chain, clip_rect);
    case Tag::Image: return image(rect, test_image_key(1), std::nullopt, {}, clip_chain, clip_rect);
    case Tag::Clear: {
      PrimitiveKey key{{api::PrimitiveFlags{}, size}, SolidPrimitive::clear()};
      kind.value = PrimitiveKind::Clear{intern<PrimitiveIntern>(data_stores.prim, std::move(key))};
      break;
    }
    case Tag::TextRun: {
      // The record must be appended before its index is computed below; with an empty store the
      // append makes the size 1 and the index 0. Linear gradients follow the same order.
      store.text_runs.emplace_back();
      kind.value = PrimitiveKind::TextRun{
          intern<TextRunIntern>(data_stores.text_run, sized_key<TextRunKey>(size)),
          TextRunIndex{static_cast<uint32_t>(store.text_runs.size() - 1)}};
      break;
    }
    case Tag::LineDecoration:
      kind.value = PrimitiveKind::LineDecoration{
          intern<LineDecorationIntern>(data_stores.line_decoration,
                                       sized_key<LineDecorationKey>(size)),
          std::nullopt};
      break;
    case Tag::NormalBorder:
      kind.value = PrimitiveKind::NormalBorder{
          intern<NormalBorderIntern>(data_stores.normal_border, sized_key<NormalBorderKey>(size)),
          StorageRange{}};
      break;
    case Tag::ImageBorder: {
      ImageBorderKey key = sized_key<ImageBorderKey>(size);
      key.kind.request.key = test_image_key(1);
      kind.value = PrimitiveKind::ImageBorder{
          intern<ImageBorderIntern>(data_stores.image_border, std::move(key))};
      break;
    }
    case Tag::YuvImage: {
      YuvImageKey key = sized_key<YuvImageKey>(size);
      // The planes get image keys 1, 2 and 3, so the first has the same key as the default image
      // and image border.
      for (uint32_t i = 0; i < 3; ++i) key.kind.yuv_key[i] = test_image_key(i + 1);
      kind.value =
          PrimitiveKind::YuvImage{intern<YuvImageIntern>(data_stores.yuv_image, std::move(key))};
      break;
    }
    case Tag::LinearGradient:
      store.linear_gradients.emplace_back();
      kind.value = PrimitiveKind::LinearGradient{
          intern<LinearGradientIntern>(data_stores.linear_grad, sized_key<LinearGradientKey>(size)),
          LinearGradientIndex{static_cast<uint32_t>(store.linear_gradients.size() - 1)}};
      break;
    case Tag::RadialGradient:
      kind.value = PrimitiveKind::RadialGradient{
          intern<RadialGradientIntern>(data_stores.radial_grad, sized_key<RadialGradientKey>(size)),
          StorageRange{}};
      break;
    case Tag::Backdrop: {
      // Placed over `rect` in the root node by the picture update pass.
      BackdropKey key = sized_key<BackdropKey>(size);
      // Unlike the other keys this one also holds a position, so backdrops of equal size at
      // different places get different keys.
      key.kind.spatial_node_index = kRootSpatialNodeIndex;
      key.kind.border_rect = rect;
      kind.value =
          PrimitiveKind::Backdrop{intern<BackdropIntern>(data_stores.backdrop, std::move(key))};
      break;
    }
  }
  return instance_of(std::move(kind), rect.origin, clip_chain, clip_rect);
}

// The key is the same for every picture: zero size and no composite mode, whatever mode the
// picture itself has. What tells instances apart is `pic`, which must come from `add_picture` or
// `add_slice` on this fixture.
PrimitiveInstance SceneFixture::picture_instance(PictureIndex pic, ClipChainId clip_chain) {
  const PictureDataHandle handle = intern<PictureIntern>(
      data_stores.picture,
      PictureKey{{api::PrimitiveFlags{}, {0, 0}}, {PictureCompositeKey::from(std::nullopt)}});
  return instance_of({PrimitiveKind::Picture{handle, pic}}, {0, 0}, clip_chain, kMaxLocalClipRect);
}

// The marker carries the chain in the instance's ordinary clip-chain field. It has no size, and
// the largest clip rectangle keeps it from adding a local clip of its own.
PrimitiveInstance SceneFixture::push_clip_chain(ClipChainId clip_chain) {
  return instance_of({PrimitiveKind::PushClipChain{}}, {0, 0}, clip_chain, kMaxLocalClipRect);
}

PrimitiveInstance SceneFixture::pop_clip_chain() {
  return instance_of({PrimitiveKind::PopClipChain{}}, {0, 0}, ClipChainId::NONE, kMaxLocalClipRect);
}

// Reads the size back from the data store through the instance's handle, so a test gives it only
// once, when it makes the primitive. The instance must have been made by this same fixture, or its
// handle would point into other stores.
void SceneFixture::push(PrimitiveList& list, PrimitiveInstance instance, SpatialNodeIndex node) {
  const geom::LayoutSize size = std::visit(
      [&](const auto& p) -> geom::LayoutSize {
        using P = std::decay_t<decltype(p)>;
        using K = PrimitiveKind;
        const DataStores& ds = data_stores;
        // Rectangles and clears share one store, since both are interned as plain primitives.
        if constexpr (std::is_same_v<P, K::Rectangle> || std::is_same_v<P, K::Clear>)
          return ds.prim[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::Image>)
          return ds.image[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::YuvImage>)
          return ds.yuv_image[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::TextRun>)
          return ds.text_run[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::LineDecoration>)
          return ds.line_decoration[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::NormalBorder>)
          return ds.normal_border[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::ImageBorder>)
          return ds.image_border[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::LinearGradient>)
          return ds.linear_grad[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::RadialGradient>)
          return ds.radial_grad[p.data_handle].common.prim_size;
        else if constexpr (std::is_same_v<P, K::Backdrop>)
          return ds.backdrop[p.data_handle].common.prim_size;
        else
          return {0, 0};  // pictures and markers: their rects come from the picture update pass
      },
      instance.kind.value);
  // The size is worked out before this line because the instance is moved from here. The test's
  // own object is spent afterwards; use `instance` to reach the one in the list.
  list.push(std::move(instance), size, node, api::PrimitiveFlags{});
}

// Adds a picture without a tile cache, hence the null pointer. Child pictures have to be added
// before their parents, because the parent's list needs the child's index to make its
// `picture_instance`.
PictureIndex SceneFixture::add_picture(std::optional<PictureCompositeMode> mode, PrimitiveList list,
                                       SpatialNodeIndex node, PictureSettings options) {
  return store.add_picture(PicturePrimitive::new_image(
      std::move(mode), PictureContext3D::out(), std::nullopt, true, api::PrimitiveFlags{},
      api::RasterSpace::screen(), std::move(list), node, nullptr, options));
}

// The TileCache mode and the tile cache instance go together: the mode marks the picture as a
// slice and the instance, which the picture then owns, holds its tiles. The slice starts with no
// background colour and no shared clips.
PictureIndex SceneFixture::add_slice(PrimitiveList list, SpatialNodeIndex node, uint64_t slice) {
  auto cache = std::make_unique<TileCacheInstance>(
      TileCacheInstance::new_(slice, node, std::nullopt, {}, ClipChainId::NONE));
  return store.add_picture(PicturePrimitive::new_image(
      PictureCompositeMode{PictureCompositeMode::TileCache{}}, PictureContext3D::out(),
      std::nullopt, true, api::PrimitiveFlags{}, api::RasterSpace::screen(), std::move(list), node,
      std::move(cache), PictureSettings{}));
}

PictureCompositeMode SceneFixture::opacity(float amount) {
  // The amount is given twice, as a plain unanimated binding and as the value it resolves to; the
  // two must agree.
  return {PictureCompositeMode::Filter{
      Filter{Filter::Opacity{api::PropertyBinding<float>::plain(amount), amount}}}};
}

PictureCompositeMode SceneFixture::drop_shadow(geom::LayoutVector offset, float blur_radius) {
  Filter::DropShadows shadows;
  // A single opaque black shadow, so that only the offset and blur radius vary between tests.
  shadows.shadows.push_back(api::Shadow{offset, api::ColorF{0, 0, 0, 1}, blur_radius});
  return {PictureCompositeMode::Filter{Filter{std::move(shadows)}}};
}

PictureCompositeMode SceneFixture::blur(float radius) {
  return {PictureCompositeMode::Filter{Filter{Filter::Blur{radius}}}};
}

// Call this after the scene is built and before `update_visibility`. It can be called again for
// further frames of the same scene, which keeps the stores and the GPU cache but rebuilds the
// surfaces.
void SceneFixture::begin_frame(PictureIndex root) {
  // First, because the root surface and the picture update below read the tree's transforms.
  tree.update({}, device_pixel_scale);
  // Ends the frame begun by the previous call; on the first call none is open. The updates are
  // extracted and dropped, as no renderer takes them.
  if (frame_id > 0) {
    GpuCacheProfileCounters counters;
    gpu_cache.end_frame(counters);
    gpu_cache.extract_updates();
  }
  // Raised before use, so the first call begins frame 1 and `frame_id` names the open frame from
  // then on.
  ++frame_id;
  gpu_cache.begin_frame(FrameStamp{FrameId{frame_id}, WallTime{},
                                   api::DocumentId::new_(api::IdNamespace{1}, 1),
                                   GlobalFrameId{frame_id}});
  clip_store.begin_frame();
  scratch.debug_items.clear();
  scratch.begin_frame(store.text_runs);
  resources.requests.clear();
  composite_state.picture_caching_is_enabled = picture_caching;
  composite_state.global_device_pixel_scale = device_pixel_scale;

  // The root surface is put in first, at the index that `update_visibility` passes as
  // `kRootSurfaceIndex`. Surfaces left from the last frame would shift it.
  surfaces.clear();
  surfaces.push_back(SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, 0, screen,
                                       tree.tree, device_pixel_scale));
  const PictureUpdateContext ctx{tree.tree, tree.properties, device_pixel_scale, screen};
  // Runs last, as it is given the root surface and the updated tree from above.
  PictureUpdateState::update_all(surfaces, root, store.pictures, ctx, data_stores, picture_caching);
}

// Needs a `begin_frame` with the same root just before it, since it uses the surfaces, clip state
// and open GPU cache frame set up there.
std::optional<geom::PictureRect> SceneFixture::update_visibility(PictureIndex root,
                                                                 api::DebugFlags flags) {
  const TileCacheFrameContext tc_context = tile_cache_context();
  TileCacheFrameState tc_state = tile_cache_state();
  const FrameVisibilityContext ctx{tree.tree,          surfaces, screen,
                                   device_pixel_scale, flags,    tc_context};
  FrameVisibilityState state{clip_store, resources,   gpu_cache,        scratch,
                             nullptr,    data_stores, clip_chain_stack, tc_state};
  // The qualified name picks the free function; unqualified, it would find this method.
  return vexil::update_visibility(store, root, kRootSurfaceIndex, screen, ctx, state);
}

// Pass an instance from the list, as returned by `instance`, not a copy made earlier, which would
// still have no index. The pointer leads into the scratch records, so read it before the next
// frame begins.
const PrimitiveVisibility* SceneFixture::visibility(const PrimitiveInstance& instance) const {
  if (instance.visibility_index.is_none()) return nullptr;
  return &scratch.visibility_records.at(instance.visibility_index.value);
}

// Counts across clusters as if they were one list: with clusters of 3 and 2 instances, n = 4
// passes the first, becomes 1 and picks the second instance of the next. A number past the end is
// fatal.
PrimitiveInstance& SceneFixture::instance(PictureIndex pic, size_t n) {
  for (PrimitiveCluster& cluster : store.picture(pic).prim_list.clusters) {
    if (n < cluster.prim_instances.size()) return cluster.prim_instances[n];
    n -= cluster.prim_instances.size();
  }
  fatal("test fixture: no such instance");
}

}  // namespace vexil::test
