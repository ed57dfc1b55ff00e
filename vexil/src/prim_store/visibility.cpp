/*
 * Decides which primitives of a picture tree are visible and records how they are clipped.
 * `update_visibility` walks a picture's clusters and recurses into a child picture before testing
 * it, since the child's rect is settled by its own walk. A primitive goes from cheap rect tests to
 * its clip chain, then to the active picture cache and the culling rect; a survivor gets a record
 * in the scratch buffer and has its images requested. The clip stack and `state.tile_cache` are
 * shared by all levels of the recursion, so each level must restore them before it returns.
 */
#include "vexil/src/prim_store/visibility.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "base/fatal.h"
#include "vexil/src/clip_node.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/image.h"
#include "vexil/src/space.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

namespace {

using LocalToSurface = SpaceMapper<geom::LayoutPixel, geom::PicturePixel>;
using SurfaceToWorld = SpaceMapper<geom::PicturePixel, geom::WorldPixel>;

// An image wider and taller than this (device pixels) is covered when images are obscured.
constexpr float kObscureImageMinSize = 70.0f;

// How many primitives ahead the walk asks for the clip nodes and templates it is about to read.
constexpr size_t kPrefetchAhead = 4;

// The colour of a kind's debug rectangle; none for the kinds that draw none.
std::optional<api::ColorF> debug_color(PrimitiveKind::Tag tag) {
  using Tag = PrimitiveKind::Tag;
  // There is no default case, so that a compiler that checks enum switches can point here when a
  // kind is added.
  switch (tag) {
    case Tag::Picture:
    case Tag::PushClipChain:
    case Tag::PopClipChain: return std::nullopt;
    case Tag::TextRun: return api::ColorF{1.0f, 0.0f, 0.0f, 1.0f};
    case Tag::LineDecoration: return api::ColorF{0.5019608f, 0.0f, 0.5019608f, 1.0f};
    case Tag::NormalBorder:
    case Tag::ImageBorder: return api::ColorF{1.0f, 0.64705884f, 0.0f, 1.0f};
    case Tag::Rectangle: return api::ColorF{0.8f, 0.8f, 0.8f, 0.5f};
    case Tag::YuvImage:
    case Tag::Image: return api::ColorF{0.0f, 0.0f, 1.0f, 1.0f};
    case Tag::LinearGradient:
    case Tag::RadialGradient: return api::ColorF{1.0f, 0.7529412f, 0.79607844f, 1.0f};
    case Tag::Clear: return api::ColorF{0.0f, 1.0f, 1.0f, 1.0f};
    case Tag::Backdrop: return api::ColorF{0.4f, 0.8039216f, 0.6666667f, 1.0f};
  }
  return std::nullopt;
}

template <typename Template>
geom::LayoutSize template_prim_size(const Template& t) {
  return t.common.prim_size;
}

// Calls `f(store, handle)` with the data store and handle of a primitive's template and returns
// true; pictures and clip markers have none, and give false without a call.
template <typename F>
bool with_template_store(const PrimitiveKind& kind, const DataStores& ds, F&& f) {
  using K = PrimitiveKind;
  // The stores differ in type, so `f` must be generic: it is instantiated once for each store.
  // Rectangles and clears share the `prim` store.
  return std::visit(
      [&](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, K::TextRun>)
          f(ds.text_run, p.data_handle);
        else if constexpr (std::is_same_v<P, K::LineDecoration>)
          f(ds.line_decoration, p.data_handle);
        else if constexpr (std::is_same_v<P, K::NormalBorder>)
          f(ds.normal_border, p.data_handle);
        else if constexpr (std::is_same_v<P, K::ImageBorder>)
          f(ds.image_border, p.data_handle);
        else if constexpr (std::is_same_v<P, K::Rectangle> || std::is_same_v<P, K::Clear>)
          f(ds.prim, p.data_handle);
        else if constexpr (std::is_same_v<P, K::YuvImage>)
          f(ds.yuv_image, p.data_handle);
        else if constexpr (std::is_same_v<P, K::Image>)
          f(ds.image, p.data_handle);
        else if constexpr (std::is_same_v<P, K::LinearGradient>)
          f(ds.linear_grad, p.data_handle);
        else if constexpr (std::is_same_v<P, K::RadialGradient>)
          f(ds.radial_grad, p.data_handle);
        else if constexpr (std::is_same_v<P, K::Backdrop>)
          f(ds.backdrop, p.data_handle);
        else
          return false;
        return true;
      },
      kind.value);
}

// The interned size of a primitive that is not a picture or a marker.
geom::LayoutSize interned_prim_size(const PrimitiveKind& kind, const DataStores& ds) {
  geom::LayoutSize size;
  // The lambda is instantiated for each store, so every template type reached here needs a
  // `common.prim_size`.
  const bool found = with_template_store(
      kind, ds, [&](const auto& store, auto handle) { size = template_prim_size(store[handle]); });
  if (!found) fatal("bug: a picture or clip marker has no interned size");
  return size;
}

// Asks for the first cache lines of a template's slot (its size and the fields preparation
// reads next), where `index` is one of the store's slots.
template <typename Store>
void prefetch_slot(const Store& store, uint32_t index) {
  // This is only a hint, so an index out of range is ignored here and not fatal.
  const auto& items = store.items();
  if (index >= items.size()) return;
  const char* p = reinterpret_cast<const char*>(&items[index]);
  // Rounds the template's size up to whole 64-byte lines and stops at four: 100 bytes take two
  // lines, 1000 bytes take four.
  constexpr size_t kLines = std::min<size_t>(4, (sizeof(items[index]) + 63) / 64);
  for (size_t line = 0; line < kLines; ++line) __builtin_prefetch(p + line * 64);
}

// The uid of the primitive's interned data.
InternUid prim_uid(const PrimitiveKind& kind) {
  // Works for any kind that has a `data_handle`, pictures included, although `with_template_store`
  // gives those no store.
  return std::visit(
      [](const auto& p) -> InternUid {
        if constexpr (requires { p.data_handle; }) {
          return p.data_handle.uid;
        } else {
          fatal("bug: a clip marker reached the picture cache");
        }
      },
      kind.value);
}

// A bound opacity is recorded by the id of its binding and not by a value, a constant one by the
// value itself.
OpacityDependency opacity_dependency(const api::PropertyBinding<float>& binding) {
  return binding.is_binding() ? OpacityDependency::binding(binding.id)
                              : OpacityDependency::constant(binding.value);
}

// A none index is normal and gives null; an index past the end is fatal, because it no longer
// belongs to this store. The pointer goes into `opacity_bindings` and holds only until that vector
// grows.
template <typename Index>
const OpacityBinding* opacity_binding_of(const PrimitiveStore& store, Index index) {
  if (index.is_none()) return nullptr;
  if (index.value >= store.opacity_bindings.size())
    fatal_index_out_of_bounds(store.opacity_bindings.size(), index.value);
  return &store.opacity_bindings[index.value];
}

ImageInstanceState& image_instance(PrimitiveStore& store, ImageInstanceIndex index) {
  if (index.value >= store.images.size())
    fatal_index_out_of_bounds(store.images.size(), index.value);
  return store.images[index.value];
}

// The current generation of an image's template; all ones when it has none.
uint32_t image_generation(const VisibilityResources& resources, const api::ImageKey& key) {
  const std::optional<VisibilityImageState> image = resources.image_state(key);
  // With this marker, an image that is added later gets a different dependency, as long as its
  // generation is not itself all ones.
  return image ? image->generation : UINT32_MAX;
}

ImageDependency image_dependency(const VisibilityResources& resources, const api::ImageKey& key) {
  return {key, image_generation(resources, key)};
}

// Fills `out` with the bindings of an opacity-binding entry; false without one.
bool collect_opacity_bindings(const OpacityBinding* binding, std::vector<OpacityDependency>& out) {
  // Cleared before the null test, so that a primitive without a binding does not pick up the list
  // of the one before it.
  out.clear();
  if (!binding) return false;
  for (const api::PropertyBinding<float>& b : binding->bindings)
    out.push_back(opacity_dependency(b));
  return true;
}

// What a primitive of the picture cache depends on besides its clips and spatial node.
PrimDependencyKind dependency_kind(const PrimitiveStore& store, const PrimitiveInstance& instance,
                                   const DataStores& ds, const VisibilityResources& resources,
                                   std::vector<OpacityDependency>& opacity_scratch) {
  using K = PrimitiveKind;
  using D = PrimDependencyKind;
  // Each kind reports what can change its pixels while its interned data stays the same, such as
  // an image's generation or a bound opacity. Kinds without such inputs fall to `Other`.
  return std::visit(
      [&](const auto& p) -> PrimDependencyKind {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, K::Picture>) {
          D::Picture out;
          const PicturePrimitive& pic = store.picture(p.pic_index);
          // Reads the requested composite mode, not the raster configuration. Of the filters only
          // opacity is recorded here; with any other mode `opacity_filter` keeps its default.
          if (pic.composite_mode_request) {
            if (const auto* filter =
                    std::get_if<PictureCompositeMode::Filter>(&pic.composite_mode_request->value)) {
              if (const auto* opacity = std::get_if<Filter::Opacity>(&filter->filter.value))
                out.opacity_filter = opacity_dependency(opacity->binding);
            }
          }
          return {out};
        } else if constexpr (std::is_same_v<P, K::Rectangle>) {
          D::Rectangle out;
          if (const auto* rect =
                  std::get_if<PrimitiveTemplateKind::Rectangle>(&ds.prim[p.data_handle].kind.value))
            out.color = rect->color;
          // The scratch list is refilled for each primitive, so the result has to be used before
          // the next call to this function.
          out.has_opacity_binding = collect_opacity_bindings(
              opacity_binding_of(store, p.opacity_binding_index), opacity_scratch);
          out.opacity_bindings = opacity_scratch;
          return {out};
        } else if constexpr (std::is_same_v<P, K::Image>) {
          D::Image out;
          const api::ImageKey key = ds.image[p.data_handle].kind.key;
          out.image = image_dependency(resources, key);
          const std::optional<VisibilityImageState> image = resources.image_state(key);
          // An image without a template counts as not opaque, so nothing behind it is taken to be
          // hidden.
          out.is_opaque = image && image->is_opaque;
          const ImageInstanceIndex index = p.image_instance_index;
          if (index.value >= store.images.size())
            fatal_index_out_of_bounds(store.images.size(), index.value);
          out.has_opacity_binding = collect_opacity_bindings(
              opacity_binding_of(store, store.images[index.value].opacity_binding_index),
              opacity_scratch);
          out.opacity_bindings = opacity_scratch;
          return {out};
        } else if constexpr (std::is_same_v<P, K::ImageBorder>) {
          return {D::ImageBorder{
              image_dependency(resources, ds.image_border[p.data_handle].kind.request.key)}};
        } else if constexpr (std::is_same_v<P, K::YuvImage>) {
          D::YuvImage out;
          const auto& keys = ds.yuv_image[p.data_handle].kind.yuv_key;
          // Covers all the key slots, whatever number of planes the format uses.
          for (size_t i = 0; i < keys.size(); ++i)
            out.planes[i] = image_dependency(resources, keys[i]);
          return {out};
        } else if constexpr (std::is_same_v<P, K::TextRun>) {
          // Uses the render mode of the template's font, as the display list gave it, not the mode
          // later chosen for the frame.
          return {D::TextRun{ds.text_run[p.data_handle].font.render_mode ==
                             api::FontRenderMode::Subpixel}};
        } else if constexpr (std::is_same_v<P, K::Clear>) {
          return {D::Clear{}};
        } else {
          return {D::Other{}};
        }
      },
      instance.kind.value);
}

// The clips of a picture-cache slice's shared chain, cut against the slice's rect: the picture
// clip rect, a zero rect when they clip it out, none without a shared chain.
std::optional<geom::PictureRect> shared_clip_rect(
    const TileCacheInstance& cache, const geom::PictureRect& pic_rect, const SurfaceInfo& surface,
    const SurfaceToWorld& surface_to_world, const geom::WorldRect& world_culling_rect,
    const FrameVisibilityContext& ctx, FrameVisibilityState& state) {
  if (cache.shared_clip_chain == ClipChainId::NONE ||
      cache.shared_clip_chain == ClipChainId::INVALID)
    return std::nullopt;
  // Collects the chain from the slice's own link up through its parents. Either sentinel ends the
  // walk.
  std::vector<ClipChainId> chain;
  for (ClipChainId id = cache.shared_clip_chain;
       id != ClipChainId::NONE && id != ClipChainId::INVALID;
       id = state.clip_store.get_chain_link(id).parent_clip_chain_id) {
    chain.push_back(id);
  }
  // Must come before `build_clip_chain_instance`, which works on the clips made active here.
  state.clip_store.set_active_clips(kMaxLocalClipRect, cache.spatial_node_index, chain,
                                    ctx.spatial_tree, state.data_stores.clip);
  // Works on a copy, so that retargeting the mapper leaves the surface's own one alone.
  LocalToSurface local_to_surface = surface.local_to_surface;
  local_to_surface.set_target_spatial_node(cache.spatial_node_index, ctx.spatial_tree);
  const std::optional<ClipChainInstance> instance = state.clip_store.build_clip_chain_instance(
      pic_rect.cast_unit<geom::LayoutPixel>(), local_to_surface, surface_to_world, ctx.spatial_tree,
      state.gpu_cache, state.resources, surface.device_pixel_scale, world_culling_rect,
      state.data_stores.clip, true);
  // Zero and none are different answers: zero says that the shared clips leave nothing, none that
  // there is nothing to clip by.
  return instance ? instance->picture_clip_rect : geom::PictureRect::zero();
}

const SurfaceInfo& surface_at(const FrameVisibilityContext& ctx, SurfaceIndex index) {
  if (index.value >= ctx.surfaces.size())
    fatal_index_out_of_bounds(ctx.surfaces.size(), index.value);
  return ctx.surfaces[index.value];
}

// Asks for the images a visible primitive draws with. For a tiled image, also works out its
// visible tiles; false when it shows none (the primitive is then not visible).
bool request_resources(PrimitiveStore& store, const PrimitiveInstance& instance,
                       SpatialNodeIndex cluster_node, const geom::LayoutRect& prim_local_rect,
                       const PrimitiveVisibility& vis, const FrameVisibilityContext& ctx,
                       FrameVisibilityState& state) {
  DataStores& ds = state.data_stores;
  VisibilityResources& resources = state.resources;
  // The kinds are tried one after another. Those that draw no image here return true and keep the
  // visibility they already have.
  if (const auto* border = instance.kind.get<PrimitiveKind::ImageBorder>()) {
    resources.request_image(ds.image_border[border->data_handle].kind.request);
    return true;
  }
  if (const auto* yuv = instance.kind.get<PrimitiveKind::YuvImage>()) {
    const YuvImageData& data = ds.yuv_image[yuv->data_handle].kind;
    const int planes = api::get_plane_num(data.format);
    // Checked before the loop, because `planes` indexes the key array and the format comes from
    // the template.
    if (planes < 0 || planes > 3) fatal("bug: a YUV format with more than three planes");
    for (int i = 0; i < planes; ++i) {
      resources.request_image(
          ImageRequest{data.yuv_key[static_cast<size_t>(i)], data.image_rendering, std::nullopt});
    }
    return true;
  }
  const auto* image_prim = instance.kind.get<PrimitiveKind::Image>();
  if (!image_prim) return true;

  ImagePrimTemplate& image_template = ds.image[image_prim->data_handle];
  const ImageData& data = image_template.kind;
  ImageInstanceState& image_state = image_instance(store, image_prim->image_instance_index);
  // Listed afresh each frame: the image's tiling may have changed since the last one.
  image_state.visible_tiles.clear();
  const std::optional<ClipMaskImage> image = resources.image_template(data.key);
  if (!image) {
    // A key that was never added (or was deleted): the request draws nothing but says so.
    resources.request_image(ImageRequest{data.key, data.image_rendering, std::nullopt});
    return true;
  }
  // The question depends on whether the image is tiled, so it can be put only once the image's
  // template is known.
  const bool each_repetition =
      data.draws_each_repetition(image_template.common.prim_size, image->tile_size.has_value());
  // An untiled image is asked for once, here, however often it repeats. When it need not be drawn
  // repetition by repetition, the tile list stays empty and the result is still true.
  if (!image->tile_size) {
    resources.request_image(ImageRequest{data.key, data.image_rendering, std::nullopt});
    if (!each_repetition) return true;
  }

  const std::optional<geom::LayoutRect> tight_clip_rect =
      prim_local_rect.intersection(vis.draw_clip_rect);
  // Stored even when nothing is left, so that no rect from an earlier frame remains in the state.
  image_state.tight_local_clip_rect = tight_clip_rect.value_or(geom::LayoutRect::zero());
  if (!tight_clip_rect) return false;

  const auto local_to_world = SpaceMapper<geom::LayoutPixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, cluster_node, ctx.global_screen_world_rect, ctx.spatial_tree);
  // Limits the repetitions and tiles walked below to what can show on screen. It is an estimate on
  // the large side, so a tile at the border may be listed without being seen.
  const geom::LayoutRect visible_rect =
      compute_conservative_visible_rect(*tight_clip_rect, vis.world_rect, local_to_world);

  // With spacing along an axis, each repetition stands apart and both its edges on that axis are
  // exposed. Without it neighbours touch, and only the edges the iterator reports for the
  // repetition count.
  uint8_t base_edge_flags = 0;
  if (data.tile_spacing.width > 0.0f)
    base_edge_flags |= EdgeAaSegmentMask::LEFT | EdgeAaSegmentMask::RIGHT;
  if (data.tile_spacing.height > 0.0f)
    base_edge_flags |= EdgeAaSegmentMask::TOP | EdgeAaSegmentMask::BOTTOM;
  // Each repetition becomes an entry of its own below, so the repeating path is not needed. The
  // flag sits in the interned template and so applies to every instance that shares it.
  image_template.common.may_need_repetition = false;

  // The distance from one repetition's origin to the next: a stretch width of 100 with a spacing
  // of 10 puts them 110 apart.
  const geom::LayoutSize stride{data.stretch_size.width + data.tile_spacing.width,
                                data.stretch_size.height + data.tile_spacing.height};
  image::RepetitionIterator reps = image::repetitions(prim_local_rect, visible_rect, stride);
  while (std::optional<image::Repetition> rep = reps.next()) {
    const geom::LayoutRect image_rect{rep->origin, data.stretch_size};
    // The image was already requested above, so only the entry is added. Having no tile offset
    // marks it as the whole image.
    if (!image->tile_size) {
      // The whole image once per repetition, its edges the repetition's.
      image_state.visible_tiles.push_back(VisibleImageTile{
          std::nullopt,
          static_cast<uint8_t>(EdgeAaSegmentMask::ALL & (base_edge_flags | rep->edge_flags.bits)),
          image_rect, *tight_clip_rect});
      continue;
    }
    image::TileIterator tiles =
        image::tiles(image_rect, visible_rect, image->valid_rect, *image->tile_size);
    while (std::optional<image::ImageTile> tile = tiles.next()) {
      resources.request_image(ImageRequest{data.key, data.image_rendering, tile->offset});
      // A tile edge is kept only where the tile lies on the image's edge and that edge is exposed.
      // With horizontal spacing and a repetition at the top, LEFT, RIGHT and TOP are allowed, so a
      // tile with LEFT and BOTTOM keeps LEFT.
      const uint8_t edge_flags = tile->edge_flags.bits & (base_edge_flags | rep->edge_flags.bits);
      image_state.visible_tiles.push_back(
          VisibleImageTile{tile->offset, edge_flags, tile->rect, *tight_clip_rect});
    }
  }
  // An empty list means that nothing of the image shows, and the caller then takes the primitive's
  // visibility back.
  return !image_state.visible_tiles.empty();
}

void push_debug_rect(PrimitiveScratchBuffer& scratch, const geom::DeviceRect& rect,
                     const api::ColorF& outer, const api::ColorF& inner) {
  scratch.debug_shapes.push_back(DebugShape{DebugShape::Rect{outer, inner, rect}});
}

void draw_debug_rect(PrimitiveKind::Tag tag, const geom::WorldRect& world_rect,
                     const FrameVisibilityContext& ctx, PrimitiveScratchBuffer& scratch) {
  const float scale = ctx.global_device_pixel_scale;
  const geom::DeviceRect device_rect =
      world_rect.scale(scale, scale).cast_unit<geom::DevicePixel>();
  // The primitive display wins when both flags are set.
  if (ctx.debug_flags & api::debug_flags::PRIMITIVE_DBG) {
    if (const std::optional<api::ColorF> color = debug_color(tag)) {
      api::ColorF inner = *color;
      // The fill gets half the outline's alpha, so a rectangle's 0.5 becomes 0.25.
      inner.a *= 0.5f;
      push_debug_rect(scratch, device_rect, *color, inner);
    }
  } else if (ctx.debug_flags & api::debug_flags::OBSCURE_IMAGES) {
    const bool is_image = tag == PrimitiveKind::Tag::Image || tag == PrimitiveKind::Tag::YuvImage;
    if (is_image && device_rect.width() > kObscureImageMinSize &&
        device_rect.height() > kObscureImageMinSize) {
      const api::ColorF purple{0.5019608f, 0.0f, 0.5019608f, 1.0f};
      push_debug_rect(scratch, device_rect, purple, purple);
    }
  }
}

}  // namespace

// Does nothing for pictures and clip markers, which have no template store; callers need not test
// the kind first.
void prefetch_prim_template(const PrimitiveKind& kind, const DataStores& ds) {
  with_template_store(kind, ds,
                      [](const auto& store, auto handle) { prefetch_slot(store, handle.index); });
}

std::optional<geom::PictureRect> update_visibility(PrimitiveStore& store, PictureIndex pic_index,
                                                   SurfaceIndex parent_surface_index,
                                                   const geom::WorldRect& world_culling_rect_in,
                                                   const FrameVisibilityContext& ctx,
                                                   FrameVisibilityState& state) {
  // Returns the drawn rect, in the parent surface's space, only for a picture without a surface of
  // its own. One with a surface returns none and leaves its result in `exact_local_rect`, where
  // the parent's walk reads it.
  const ClipScrollTree& tree = ctx.spatial_tree;
  ClipChainStack& clip_stack = state.clip_chain_stack;
  geom::WorldRect world_culling_rect = world_culling_rect_in;

  PicturePrimitive& entry_pic = store.picture(pic_index);
  // Content that the picture update pass did not walk this frame may carry an earlier frame's
  // raster configuration and cluster flags: leave it alone.
  if (!entry_pic.walked_this_frame) return std::nullopt;

  // The list is moved out so that it can be changed while the store is handed to the recursion and
  // the helpers. It goes back after the loop, so a return in between would lose the picture's
  // primitives.
  PrimitiveList prim_list = std::exchange(entry_pic.prim_list, {});
  const bool has_surface = entry_pic.raster_config.has_value();
  const bool is_tile_cache = has_surface && std::holds_alternative<PictureCompositeMode::TileCache>(
                                                entry_pic.raster_config->composite_mode.value);
  // A picture without its own surface draws straight into its parent's.
  const SurfaceIndex surface_index =
      has_surface ? entry_pic.raster_config->surface_index : parent_surface_index;
  const SurfaceInfo& surface = surface_at(ctx, surface_index);
  const bool uses_local_clip_rect = entry_pic.uses_local_clip_rect;
  // The outermost walk of a frame opens the level that the root's primitives gather clips from
  // when the root has no surface of its own.
  const bool opens_root_level = !has_surface && clip_stack.levels.empty();

  // A copy, because it is retargeted for each cluster while other walks read the surface's own
  // mapper.
  LocalToSurface map_local_to_surface = surface.local_to_surface;
  const SurfaceToWorld map_surface_to_world = SurfaceToWorld::new_with_target(
      kRootSpatialNodeIndex, surface.surface_node, ctx.global_screen_world_rect, tree);
  // Grows with each visible primitive, in the space of `surface`, and finally becomes the
  // picture's rect.
  geom::PictureRect surface_rect = geom::PictureRect::zero();

  // A slice nested in another keeps the outer slice's cache aside until it is done.
  std::unique_ptr<TileCacheInstance> outer_tile_cache;
  if (opens_root_level) {
    clip_stack.push_surface({});
  } else if (is_tile_cache) {
    if (!entry_pic.tile_cache) fatal("bug: a picture-cache slice without its tile cache");
    // Ownership moves from the picture to `state.tile_cache` for the length of the walk, so that
    // primitives of nested pictures find the cache too. It moves back at the end.
    std::unique_ptr<TileCacheInstance> cache = std::move(entry_pic.tile_cache);
    const geom::PictureRect pic_rect = entry_pic.rough_local_rect.cast_unit<geom::PicturePixel>();
    const std::optional<geom::PictureRect> shared_rect = shared_clip_rect(
        *cache, pic_rect, surface, map_surface_to_world, world_culling_rect, ctx, state);
    // Replaces the culling rect for everything below this slice, child pictures included.
    world_culling_rect = cache->pre_update(pic_rect, surface_index, shared_rect,
                                           ctx.tile_cache_context, state.tile_cache_state);
    std::vector<SharedClip> shared;
    shared.reserve(cache->shared_clips.size());
    for (const ClipDataHandle& handle : cache->shared_clips)
      shared.push_back({handle, state.data_stores.clip[handle].item.spatial_node_index});
    clip_stack.push_surface(shared);
    outer_tile_cache = std::exchange(state.tile_cache, std::move(cache));
  } else if (has_surface) {
    clip_stack.push_surface({});
  }

  for (PrimitiveCluster& cluster : prim_list.clusters) {
    // The indices are reset here as well, since one left from an earlier walk would point at a
    // record that is not this primitive's.
    if (!(cluster.flags & PrimitiveCluster::SHOWN_THIS_FRAME)) {
      for (PrimitiveInstance& instance : cluster.prim_instances)
        instance.visibility_index = PrimitiveVisibilityIndex::none();
      continue;
    }
    const SpatialNodeIndex cluster_node = cluster.spatial_node_index;
    map_local_to_surface.set_target_spatial_node(cluster_node, tree);

    std::vector<PrimitiveInstance>& instances = cluster.prim_instances;
    for (PrimitiveInstance& instance : instances) {
      // The clip nodes and templates are read in the order primitives name them, scattered over
      // their stores: ask for those of a primitive a few places ahead while this one is worked on.
      if (const size_t ahead = static_cast<size_t>(&instance - instances.data()) + kPrefetchAhead;
          ahead < instances.size()) {
        state.clip_store.prefetch_chain_nodes(instances[ahead].clip_chain_id,
                                              state.data_stores.clip, 2);
        prefetch_prim_template(instances[ahead].kind, state.data_stores);
      }
      // Not visible until proven otherwise: each `continue` below relies on this and leaves the
      // index at none.
      instance.visibility_index = PrimitiveVisibilityIndex::none();
      const PrimitiveKind::Tag tag = instance.kind.tag();
      // A marker draws nothing. Its chain applies to the primitives that follow it in the list,
      // until the matching pop.
      if (tag == PrimitiveKind::Tag::PushClipChain) {
        clip_stack.push_clip(instance.clip_chain_id, state.clip_store);
        continue;
      }
      if (tag == PrimitiveKind::Tag::PopClipChain) {
        clip_stack.pop_clip();
        continue;
      }

      geom::LayoutRect local_rect;
      geom::LayoutRect shadowed_rect;
      if (const auto* p = instance.kind.get<PrimitiveKind::Picture>()) {
        const PictureIndex child_index = p->pic_index;
        {
          const PicturePrimitive& child = store.picture(child_index);
          // Either test leaves the child without a record; a child that was not walked this frame
          // may still hold an old rect.
          if (!child.is_visible() || !child.walked_this_frame) continue;
        }
        // On the stack during the recursion, so that the child's primitives gather this clip too.
        // It is popped straight after and pushed again further down, when the picture itself is
        // clipped.
        clip_stack.push_clip(instance.clip_chain_id, state.clip_store);
        const std::optional<geom::PictureRect> child_rect =
            update_visibility(store, child_index, surface_index, world_culling_rect, ctx, state);
        clip_stack.pop_clip();

        // Looked up after the recursion, which is what updates `exact_local_rect` and so the
        // origin and size used from here on.
        const PicturePrimitive& child = store.picture(child_index);
        instance.prim_origin = child.exact_local_rect.origin;
        local_rect = child.exact_local_rect;
        shadowed_rect = local_rect;
        // Such a child has no surface to clip or cull as a unit, since its primitives were tested
        // one by one. Its rect joins this surface's, and the pass-through record marks it as
        // walked.
        if (!child.raster_config) {
          if (child_rect) surface_rect = surface_rect.union_rect(*child_rect);
          instance.visibility_index = PrimitiveVisibilityIndex{
              static_cast<uint32_t>(state.scratch.visibility_records.size())};
          state.scratch.visibility_records.push_back(PrimitiveVisibility::pass_through());
          continue;
        }
        if (const auto* filter = std::get_if<PictureCompositeMode::Filter>(
                &child.raster_config->composite_mode.value)) {
          // The shadows can be in view while the content is not. A 100 by 50 rect at the origin
          // with a shadow offset of (10, 5) is tested as 110 by 55, while `local_rect` keeps the
          // size of the content.
          if (const auto* drop = std::get_if<Filter::DropShadows>(&filter->filter.value)) {
            for (const api::Shadow& shadow : drop->shadows)
              shadowed_rect = shadowed_rect.union_rect(local_rect.translate(shadow.offset));
          }
        }
      } else {
        local_rect = {instance.prim_origin, interned_prim_size(instance.kind, state.data_stores)};
        shadowed_rect = local_rect;
      }

      // Cheap rect tests first.
      if (local_rect.height() <= 0.0f || local_rect.width() <= 0.0f) continue;
      // Widens the rect on each side before clipping: with a factor of 4, an x range of 0 to 100
      // is tested as -4 to 104. The primitive's own clip rect is not widened.
      const float f = surface.inflation_factor;
      const std::optional<geom::LayoutRect> clipping_rect =
          shadowed_rect.inflate(f, f).intersection(instance.local_clip_rect);
      if (!clipping_rect) continue;

      // From here to the pop the primitive's chain is on the stack, so each way out in between has
      // to pop it. The active clips must be set before the instance is built from them.
      clip_stack.push_clip(instance.clip_chain_id, state.clip_store);
      state.clip_store.set_active_clips(instance.local_clip_rect, cluster_node,
                                        clip_stack.current_clips(), tree, state.data_stores.clip);
      const std::optional<ClipChainInstance> clip_chain =
          state.clip_store.build_clip_chain_instance(
              *clipping_rect, map_local_to_surface, map_surface_to_world, tree, state.gpu_cache,
              state.resources, surface.device_pixel_scale, world_culling_rect,
              state.data_stores.clip, true);

      // Runs before the test for a missing clip chain, so that the cache hears of clipped-out
      // primitives too; these come with a null clip info. Primitives of nested pictures are
      // reported as well, since `state.tile_cache` stays set during the recursion.
      if (state.tile_cache) {
        std::optional<PrimClipInfo> clip_info;
        if (clip_chain) {
          // A shared buffer, reused to save allocations. It is overwritten for the next primitive,
          // so the input built from it is good only for the call below.
          std::vector<ClipDependency>& deps = state.clip_dependency_scratch;
          deps.clear();
          for (const ClipNodeEntry& entry : state.clip_store.entries_of(*clip_chain))
            deps.push_back({entry.handle.uid, entry.spatial_node_index});
          clip_info = PrimClipInfo{clip_chain->picture_clip_rect, clip_chain->mask_needed, deps};
        }
        const PrimDependencyInput input{
            prim_uid(instance.kind),
            cluster_node,
            local_rect,
            clip_info ? &*clip_info : nullptr,
            dependency_kind(store, instance, state.data_stores, state.resources,
                            state.opacity_dependency_scratch),
            surface_index,
            surface.surface_node};
        // False drops the primitive from this frame's walk, although its clips may have left
        // something to draw.
        if (!state.tile_cache->update_prim_dependencies(input, tree)) {
          clip_stack.pop_clip();
          continue;
        }
      }
      clip_stack.pop_clip();
      if (!clip_chain) continue;

      // A rect that cannot be mapped to the world, or that misses the culling rect, leaves the
      // primitive without a record and out of `surface_rect`.
      const std::optional<geom::WorldRect> mapped =
          map_surface_to_world.map(clip_chain->picture_clip_rect);
      if (!mapped) continue;
      const std::optional<geom::WorldRect> world_rect = mapped->intersection(world_culling_rect);
      if (!world_rect) continue;

      // Either the clip rect that the chain worked out in local space, or just the primitive's own
      // one; the picture's flag decides for all its primitives.
      const geom::LayoutRect draw_clip_rect =
          uses_local_clip_rect ? clip_chain->local_clip_rect : instance.local_clip_rect;
      if (draw_clip_rect.height() <= 0.0f || draw_clip_rect.width() <= 0.0f) continue;
      const std::optional<geom::LayoutRect> visible_local =
          draw_clip_rect.intersection(*clipping_rect);
      if (!visible_local) continue;
      // The rect added is the widened and clipped one. When it cannot be mapped the surface does
      // not grow, but the primitive stays visible.
      if (const std::optional<geom::PictureRect> r = map_local_to_surface.map(*visible_local))
        surface_rect = surface_rect.union_rect(*r);

      draw_debug_rect(tag, *world_rect, ctx, state.scratch);

      // Taken before the push, so that it is the position the new record will have.
      const PrimitiveVisibilityIndex index{
          static_cast<uint32_t>(state.scratch.visibility_records.size())};
      state.scratch.visibility_records.push_back(
          PrimitiveVisibility{*clip_chain, *world_rect, draw_clip_rect, ClipMaskIndex{}, 0});
      instance.visibility_index = index;

      // The record is passed by reference into `visibility_records`, so `request_resources` must
      // not append to that list.
      if (!request_resources(store, instance, cluster_node, local_rect,
                             state.scratch.visibility_records[index.value], ctx, state)) {
        // The record stays in the list without an owner, so the number of records can exceed that
        // of visible primitives.
        instance.visibility_index = PrimitiveVisibilityIndex::none();
      }
    }
  }

  // Looked up again after the loop, during which the store was open to change by the recursion.
  PicturePrimitive& pic = store.picture(pic_index);
  pic.prim_list = std::move(prim_list);

  if (!has_surface) {
    if (opens_root_level) clip_stack.pop_surface();
    // Without its own surface the picture has `surface_index` equal to `parent_surface_index`, so
    // this maps between equal nodes and the caller can join the rect to its own directly.
    const SurfaceInfo& parent = surface_at(ctx, parent_surface_index);
    const auto to_parent = SpaceMapper<geom::PicturePixel, geom::PicturePixel>::new_with_target(
        parent.surface_node, surface.surface_node, kMaxRect<geom::PicturePixel>, tree);
    return to_parent.map(surface_rect);
  }

  // Matches the one `push_surface` made above for a picture with a surface, whether or not it is a
  // picture-cache slice.
  clip_stack.pop_surface();
  const RasterConfig& config = *pic.raster_config;
  // Inflating comes first and snapping last, so that the final edges are the snapped ones.
  if (pic.options.allow_inflation) {
    const SpaceSnapper snapper = SpaceSnapper::new_with_target(
        surface.raster_node, pic.spatial_node_index, surface.device_pixel_scale, tree);
    surface_rect =
        config.composite_mode.inflate_picture_rect(surface_rect, surface.inflation_factor);
    surface_rect = snapper.snap_rect(surface_rect.cast_unit<geom::LayoutPixel>())
                       .cast_unit<geom::PicturePixel>();
  }
  const geom::LayoutRect new_rect = surface_rect.cast_unit<geom::LayoutPixel>();
  // An unchanged rect keeps the segments and the GPU blocks, so a still picture costs nothing
  // here.
  if (!(new_rect == pic.exact_local_rect)) {
    // A drop shadow's extra blocks hold its rect: they are written afresh for the new one.
    if (const auto* filter =
            std::get_if<PictureCompositeMode::Filter>(&config.composite_mode.value);
        filter && std::holds_alternative<Filter::DropShadows>(filter->filter.value)) {
      for (const GpuCacheHandle& handle : pic.extra_block_handles)
        state.gpu_cache.invalidate(handle);
    }
    // The segments were built for the old rect and have to be made again before they are used.
    pic.segments_current = false;
    pic.exact_local_rect = new_rect;
  }

  if (is_tile_cache) {
    // Each nested slice puts back the cache it found, so at this point the state must hold this
    // picture's own.
    if (!state.tile_cache) fatal("bug: the picture-cache slice's tile cache is missing");
    const VisibilityResources& resources = state.resources;
    // Comes after the whole walk, when all primitives below the slice have reported their
    // dependencies. The callback gives current image generations, with `UINT32_MAX` for a missing
    // image, as the dependencies themselves do.
    state.tile_cache->post_update(
        ctx.tile_cache_context, state.tile_cache_state,
        [&resources](const api::ImageKey& key) { return image_generation(resources, key); });
    // Gives this cache back to its picture and makes the outer slice's current again, or none when
    // there was no outer slice.
    pic.tile_cache = std::exchange(state.tile_cache, std::move(outer_tile_cache));
  }
  return std::nullopt;
}

}  // namespace vexil
