/*
 * Turns picture and backdrop instances into primitive headers and draw instances in the alpha
 * batch builders. The preamble first decides whether an instance is drawn. The root of a
 * preserve-3D group then emits its sorted planes; after that, a picture without a raster
 * configuration passes its primitives on to the same builders, while one with a configuration is
 * drawn from its surface's render task in the way its composite mode asks for. Tile-cache pictures
 * go to the composite state instead. Surfaces, their render tasks and the GPU cache handles used
 * here have to be in place beforehand, as their absence is fatal.
 */
#include "vexil/src/picture_batch.h"

#include <cmath>
#include <variant>

#include "base/fatal.h"
#include "vexil/src/composite.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/picture.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/space.h"
#include "vexil/src/texture_cache.h"

namespace vexil {
namespace {

// Joins several lambdas into one callable for std::visit. Overload resolution prefers a lambda
// that names the alternative over a generic one, so a generic lambda acts as the fallback.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas, whose types cannot be written
// out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Indices here come from other passes, so an index outside the list ends in a fatal error instead
// of an out-of-range read. The result refers into the list's storage and lives no longer than
// that.
template <typename T>
const T& at(std::span<const T> list, size_t index) {
  if (index >= list.size()) fatal_index_out_of_bounds(list.size(), index);
  return list[index];
}

// Header user data and the resource field of an instance are plain integers, so an address travels
// in its integer form.
int32_t address_int(GpuCacheAddress address) { return static_cast<int32_t>(address.as_int()); }

// A handle without a location has no address to give. Stopping here keeps a meaningless address
// from reaching the shaders through a header.
GpuCacheAddress handle_address(const GpuCache& gpu_cache, const GpuCacheHandle& handle) {
  if (!handle.location) fatal("handle not requested or allocated!");
  return gpu_cache.get_address(handle);
}

// The address of a filter's extra GPU data (its first extra handle).
GpuCacheAddress extra_data_address(const PicturePrimitive& pic, const GpuCache& gpu_cache) {
  // The list is tested before its first element is read, since a picture whose filter needs no
  // extra data may have none.
  if (pic.extra_block_handles.empty()) fatal("handle not requested or allocated!");
  return handle_address(gpu_cache, pic.extra_block_handles[0]);
}

// Shared by the blur, SVG filter and blit paths, the content of a drop shadow and backdrops. Each
// samples an already rendered surface as a premultiplied image in screen raster space.
PrimitiveUserData screen_image_user_data() {
  return brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                               ShaderRasterSpace::RASTER_SCREEN, 1.0f);
}

const BatchKind kImageKind =
    BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray});
// Batch keys here use this mode except where a mix-blend picture is drawn with advanced blending,
// which puts the mix mode itself into the key.
const BlendMode kPremultiplied{BlendMode::PremultipliedAlpha{}};

// The surface a picture with a raster configuration draws into, and its root task.
RenderTaskId surface_task(const PicturePrimitive& pic, const PrimBatchContext& ctx,
                          const char* missing_message) {
  // The raster configuration is dereferenced without a test, so callers must have made sure that
  // it is there.
  const SurfaceInfo& surface = at(ctx.surfaces, pic.raster_config->surface_index.value);
  if (!surface.render_tasks) fatal(missing_message);
  return surface.render_tasks->root;
}

// One ordered plane of a preserve-3D group: the plane picture's surface drawn through the
// plane's projected corners.
void add_split_composite(const PicturePrimitive& root, const SortedPlaneChild& child,
                         const PrimBatchContext& ctx, PrimBatchState& state) {
  // The anchor's indices refer to the root's own primitive list: first the cluster, then the
  // instance within it. That list must therefore be unchanged since the planes were split.
  const std::span<const PrimitiveCluster> clusters = root.prim_list.clusters;
  const PrimitiveCluster& cluster = at(clusters, child.anchor.cluster_index);
  const PrimitiveInstance& instance =
      at(std::span<const PrimitiveInstance>(cluster.prim_instances), child.anchor.instance_index);
  const auto* kind = instance.kind.get<PrimitiveKind::Picture>();
  if (!kind) fatal("bug: a split plane of a preserve-3D group is not a picture");
  const PicturePrimitive& plane = ctx.prim_store.picture(kind->pic_index);
  if (!plane.raster_config) fatal("BUG: 3d primitive was not assigned a surface");
  const RenderTaskId task = surface_task(plane, ctx, "BUG: no surface");
  const GpuCacheAddress uv = resolve_surface(state.graph, task, state.gpu_cache).uv_rect_address;

  // Visibility is that of the plane's own instance, not of the group's root, so each plane keeps
  // its own clip, draw rectangle and dirty mask.
  const PrimitiveVisibility& vis =
      at(std::span<const PrimitiveVisibility>(ctx.scratch.visibility_records),
         instance.visibility_index.value);
  const ClipMaskKind& clip_mask =
      at(std::span<const ClipMaskKind>(ctx.scratch.clip_masks), vis.clip_mask_index.value);
  const std::optional<RenderTaskAddress> clip = clip_mask_address(clip_mask);
  if (!clip) {
    // A mask task past what the records address refuses the plane; any other way here is a bug.
    if (!std::holds_alternative<ClipMaskKind::Mask>(clip_mask.value))
      fatal("bug: a clipped primitive reached batching");
    state.graph.refuse_instances();
    return;
  }
  // Planes take their z values in list order, which carries the back-to-front sorting over into
  // the batches. A plane refused above takes none.
  const int32_t z = state.z_generator.next();
  const TransformId transform_id = state.transforms.get_id(
      child.spatial_node_index, state.raster_spatial_node, state.spatial_tree);
  // The specific address is invalid because the plane's shape does not come from the header: the
  // projected corners are reached through the child's own GPU address, which goes into the
  // instance below.
  const PrimitiveHeaderIndex header = state.prim_headers.push(
      PrimitiveHeader{plane.exact_local_rect, vis.draw_clip_rect, GpuCacheAddress::invalid(),
                      transform_id},
      z, split_composite_user_data(uv, plane.raster_config->is_raster_root, *clip));

  const BatchKey key{BatchTextures::no_texture(), BatchKind::split_composite(), kPremultiplied};
  for (AlphaBatchBuilder& builder : state.builder.batchers) {
    // A builder gets the plane when the two masks share a bit. With a dirty mask of 6, a builder
    // with mask 4 gives 6 & 4 = 4 and draws it, while one with mask 1 gives 0 and is passed over.
    if ((builder.visibility_mask & vis.dirty_mask) == 0) continue;
    // Without an address for its target the instance cannot say where it draws. The refusal is
    // recorded and the remaining builders still get their turn.
    if (!builder.render_task_address) {
      state.graph.refuse_instances();
      continue;
    }
    const SplitCompositeInstance split{header, child.gpu_address, z, *builder.render_task_address};
    builder.push_single_instance(key, BatchFeatures{}, vis.clip_chain.picture_clip_rect, z,
                                 split.to_instance());
  }
}

// A picture-cache slice: its visible tiles go to the composite state, clipped to what the
// picture's clip leaves of the slice.
void add_tile_cache(const PicturePrimitive& pic, const BatchedPrim& prim,
                    const PrimBatchContext& ctx, PrimBatchState& state) {
  if (!pic.tile_cache) fatal("bug: a tile-cache picture without its tile cache");
  // Both pointers are dereferenced further down, so a tile-cache picture can be batched only by a
  // caller that supplies the composite state together with its z generator.
  if (!state.composite_state || !state.composite_z_generator) {
    fatal("bug: a tile-cache picture batched without the composite state");
  }
  const TileCacheInstance& tile_cache = *pic.tile_cache;
  // Maps from the slice's spatial node to world space, with the root node as the target.
  const auto mapper = SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, tile_cache.spatial_node_index, ctx.screen_world_rect,
      state.spatial_tree);
  const std::optional<geom::PictureRect> clip_rect =
      prim.visibility->draw_clip_rect.cast_unit<geom::PicturePixel>().intersection(
          tile_cache.local_rect);
  // When the clip leaves nothing of the slice, no surface is pushed and no composite z is used up.
  if (!clip_rect) return;
  const std::optional<geom::WorldRect> world = mapper.map(*clip_rect);
  if (!world) fatal("bug: unable to map clip rect");
  const float s = ctx.global_device_pixel_scale;
  // Both edges are rounded and the size is taken from their difference, so rectangles that share
  // an edge still meet on the same pixel. At scale 1, x = 10.4 and width 20.2 give edges 10 and 31
  // and a width of 21; rounding the width alone would give 20.
  const float x0 = std::round(world->origin.x * s);
  const float y0 = std::round(world->origin.y * s);
  const float x1 = std::round(world->origin.x * s + world->size.width * s);
  const float y1 = std::round(world->origin.y * s + world->size.height * s);
  const geom::DeviceRect device_clip_rect{{x0, y0}, {x1 - x0, y1 - y0}};
  // Slices are ordered by the composite generator, apart from the z values that batched primitives
  // take from the state's other generator.
  const int32_t z = state.composite_z_generator->next();
  TextureCache& texture_cache = ctx.resource_cache.texture_cache();
  // The composite state receives a lookup instead of resolved textures: given a texture handle, it
  // answers with the texture, swizzle and layer that the texture cache holds for it.
  state.composite_state->push_surface(tile_cache, device_clip_rect, z, s,
                                      [&texture_cache](const TextureCacheHandle& handle) {
                                        const CacheItem item = texture_cache.get(handle);
                                        return ResolvedSurfaceTexture::TextureCache{
                                            item.texture_id, item.swizzle, item.texture_layer};
                                      });
}

// The brush_blend operation and amount of a filter drawn by that shader; none for the filters
// drawn by other shaders.
struct BlendFilter {
  BrushBlendFilter op;
  // What this holds depends on `op`: an encoded filter amount, the GPU cache address of a colour
  // matrix or flood, or 0 for the sRGB conversions, which take no parameter.
  int32_t amount;
};

std::optional<BlendFilter> blend_filter(const Filter& filter, const PicturePrimitive& pic,
                                        const GpuCache& gpu_cache) {
  using F = Filter;
  // The generic lambda at the end answers for filters without a case of their own, such as blur,
  // opacity and drop shadows, which the caller draws before it asks here. A newly added filter
  // type would compile without a case and end in the caller's fatal error.
  return std::visit(
      Overloaded{
          [](const F::Identity&) -> std::optional<BlendFilter> {
            // A contrast of 1 leaves colours as they are, so identity needs no operation of its
            // own.
            return BlendFilter{BrushBlendFilter::CONTRAST, filter_amount_user_data(1.0f)};
          },
          [](const F::Brightness& f) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::BRIGHTNESS, filter_amount_user_data(f.amount)};
          },
          [](const F::Contrast& f) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::CONTRAST, filter_amount_user_data(f.amount)};
          },
          [](const F::Grayscale& f) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::GRAYSCALE, filter_amount_user_data(f.amount)};
          },
          [](const F::HueRotate& f) -> std::optional<BlendFilter> {
            // Degrees to radians in f32.
            return BlendFilter{BrushBlendFilter::HUE_ROTATE,
                               filter_amount_user_data(f.angle * 0.017453292f)};
          },
          [](const F::Invert& f) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::INVERT, filter_amount_user_data(f.amount)};
          },
          [](const F::Saturate& f) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::SATURATE, filter_amount_user_data(f.amount)};
          },
          [](const F::Sepia& f) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::SEPIA, filter_amount_user_data(f.amount)};
          },
          [&](const F::ColorMatrix&) -> std::optional<BlendFilter> {
            // The matrix is too large for the one integer of `amount`, so its GPU cache address is
            // passed instead.
            return BlendFilter{BrushBlendFilter::COLOR_MATRIX,
                               address_int(extra_data_address(pic, gpu_cache))};
          },
          [](const F::SrgbToLinear&) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::SRGB_TO_LINEAR, 0};
          },
          [](const F::LinearToSrgb&) -> std::optional<BlendFilter> {
            return BlendFilter{BrushBlendFilter::LINEAR_TO_SRGB, 0};
          },
          [&](const F::Flood& f) -> std::optional<BlendFilter> {
            // This is the threshold that PicturePrimitive::is_visible uses, negated so that NaN
            // fails as well. An invisible flood should have been dropped before batching.
            if (!(f.color.a > 0.001f)) fatal("assertion failed: filter.is_visible()");
            return BlendFilter{BrushBlendFilter::FLOOD,
                               address_int(extra_data_address(pic, gpu_cache))};
          },
          [](const F::ComponentTransfer&) -> std::optional<BlendFilter> {
            // Component transfers are drawn from the ComponentTransferFilter composite mode, which
            // carries the handle of the filter data. Reaching this case means the mode was not set
            // up that way.
            fatal("bug: a component transfer is batched through its filter data");
          },
          [](const auto&) -> std::optional<BlendFilter> { return std::nullopt; },
      },
      filter.value);
}

// The cast relies on the component's alternatives and the codes being numbered alike. Reordering
// one side alone would pick a wrong function without any compile error.
TransferFunctionCode transfer_code(const SFilterDataComponent& component) {
  // The alternatives are in the shader's order: identity, table, discrete, linear, gamma.
  return static_cast<TransferFunctionCode>(component.tag());
}

// A picture drawn through the composite mode of its raster configuration.
void add_composited_picture(const PrimitiveKind::Picture& kind, const PicturePrimitive& pic,
                            const BatchedPrim& prim, const PrimBatchContext& ctx,
                            PrimBatchState& state) {
  const RasterConfig& config = *pic.raster_config;
  const PictureCompositeMode& mode = config.composite_mode;
  // A slice is put together from cached tiles, so it branches off before the lookup of a surface's
  // root task, which the other modes draw from.
  if (std::holds_alternative<PictureCompositeMode::TileCache>(mode.value)) {
    add_tile_cache(pic, prim, ctx, state);
    return;
  }
  const RenderTaskId task = surface_task(pic, ctx, "bug: surface must be allocated by now");
  // A raster root is rendered in its own plane and transformed when it is drawn, so its texture
  // coordinates need perspective interpolation.
  const uint8_t brush_flags = config.is_raster_root ? BrushFlags::PERSPECTIVE_INTERPOLATION : 0;

  // A header over the picture at `drawn`'s z, and one instance of it per matching builder.
  auto header = [&](const BatchedPrim& drawn, const PrimitiveUserData& user_data,
                    const geom::LayoutRect& local_rect, GpuCacheAddress specific_address) {
    // The draw clip belongs to the picture and stays put even when `local_rect` has been moved, as
    // it is for a drop shadow.
    return push_prim_header(drawn, local_rect, drawn.visibility->draw_clip_rect, specific_address,
                            user_data, state);
  };
  auto push = [&](const BatchedPrim& drawn, const BatchKey& key, PrimitiveHeaderIndex header_index,
                  uint32_t resource, BrushKind brush_kind) {
    // The task address of the target is not filled in here. The mix-blend path, which walks the
    // builders itself, has to set it for each of them.
    BrushInstance instance;
    instance.prim_header_address = header_index;
    instance.clip_address = drawn.required_clip_address();
    instance.segment_index = INVALID_SEGMENT_INDEX;
    instance.brush_flags = {brush_flags};
    instance.resource_address = resource;
    instance.brush_kind = brush_kind;
    push_brush_instance(key, drawn.features, drawn, instance, state);
  };
  auto push_default = [&](const BatchKey& key, const PrimitiveUserData& user_data,
                          uint32_t resource, BrushKind brush_kind) {
    push(prim, key, header(prim, user_data, pic.exact_local_rect, ctx.default_image_address),
         resource, brush_kind);
  };
  // The cast to unsigned keeps the bits of the address; the resource field is merely declared with
  // the other signedness.
  auto uv_resource = [](const ResolvedSurface& s) {
    return static_cast<uint32_t>(address_int(s.uv_rect_address));
  };

  using M = PictureCompositeMode;
  std::visit(
      Overloaded{
          [&](const M::MixBlend& mix) {
            // With advanced blending the GPU mixes the source with what is already in the target,
            // so this path needs no readback task. The mix mode is part of the key, which keeps
            // pictures with different modes in different batches.
            if (ctx.use_advanced_blending) {
              const ResolvedSurface surface = resolve_surface(state.graph, task, state.gpu_cache);
              push_default(
                  BatchKey{surface.textures, kImageKind, BlendMode{BlendMode::Advanced{mix.mode}}},
                  brush_image_user_data(ColorMode::IMAGE, ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA,
                                        ShaderRasterSpace::RASTER_LOCAL, 1.0f),
                  uv_resource(surface), BrushKind::Image);
              return;
            }
            // The shader does the mixing on this path and has to read the content behind the
            // picture, which the readback task provides.
            if (!pic.second_task_id) fatal("no backdrop!?");
            const RenderTaskId backdrop = *pic.second_task_id;
            const std::optional<RenderTaskAddress> backdrop_address =
                RenderTaskGraph::address_of(backdrop);
            const std::optional<RenderTaskAddress> source_address =
                RenderTaskGraph::address_of(task);
            // The header stores both task addresses, so if either is missing the picture is
            // refused before a header is pushed.
            if (!backdrop_address || !source_address) {
              state.graph.refuse_instances();
              return;
            }
            // One header serves all builders, as nothing in it depends on the target being drawn.
            const PrimitiveHeaderIndex header_index =
                header(prim,
                       brush_mix_blend_user_data(static_cast<uint8_t>(mix.mode), *backdrop_address,
                                                 *source_address),
                       pic.exact_local_rect, ctx.default_image_address);
            // Each batch names the task it draws into: before drawing it, the renderer copies the
            // backdrop from that task's target. A picture-cache picture has one builder per dirty
            // tile, so a picture over several tiles reads its backdrop afresh in each; only the
            // part inside the tile being drawn is sampled.
            BrushInstance instance;
            instance.prim_header_address = header_index;
            instance.clip_address = prim.required_clip_address();
            instance.segment_index = INVALID_SEGMENT_INDEX;
            instance.brush_flags = {brush_flags};
            instance.resource_address = 0;
            instance.brush_kind = BrushKind::MixBlend;
            for (AlphaBatchBuilder& builder : state.builder.batchers) {
              if ((builder.visibility_mask & prim.visibility->dirty_mask) == 0) continue;
              if (!builder.render_task_address) {
                state.graph.refuse_instances();
                continue;
              }
              const BatchKey key{BatchTextures::no_texture(),
                                 BatchKind::brush(BrushBatchKind::MixBlend{builder.render_task_id,
                                                                           task, backdrop}),
                                 kPremultiplied};
              // The instance is reused from builder to builder and this is the field that changes,
              // so it must be set before to_instance is called below.
              instance.picture_task_address = *builder.render_task_address;
              builder.push_single_instance(key, prim.features, prim.bounding_rect, prim.z,
                                           instance.to_instance());
            }
          },
          [&](const M::Filter& f) {
            const ResolvedSurface surface = resolve_surface(state.graph, task, state.gpu_cache);
            // The blur was already applied by the surface's render tasks, which leaves a plain
            // image draw.
            if (std::holds_alternative<Filter::Blur>(f.filter.value)) {
              push_default(BatchKey{surface.textures, kImageKind, kPremultiplied},
                           screen_image_user_data(), uv_resource(surface), BrushKind::Image);
              return;
            }
            if (const auto* opacity = std::get_if<Filter::Opacity>(&f.filter.value)) {
              if (!(opacity->value > 0.001f)) fatal("assertion failed: filter.is_visible()");
              // The surface's address travels in the user data for this shader, so the resource
              // argument is 0. The blend brushes below work the same way.
              push_default(BatchKey{surface.textures, BatchKind::brush(BrushBatchKind::Opacity{}),
                                    kPremultiplied},
                           brush_opacity_user_data(surface.uv_rect_address, opacity->value), 0,
                           BrushKind::Opacity);
              return;
            }
            // Two textures take part: the surface's root task gives the blurred shadow, and the
            // second task gives the unblurred content that goes on top.
            if (const auto* drop = std::get_if<Filter::DropShadows>(&f.filter.value)) {
              if (!pic.second_task_id) fatal("no secondary!?");
              const RenderTask& content_task = state.graph[*pic.second_task_id];
              // The content's batch key names its texture by the saved index, so the task must
              // have been saved.
              if (!content_task.saved_index) fatal("no saved index!?");
              const GpuCacheAddress shadow_uv =
                  state.graph[task].get_texture_address(state.gpu_cache);
              const GpuCacheAddress content_uv = content_task.get_texture_address(state.gpu_cache);
              const BatchKey shadow_key{BatchTextures::render_target_cache(), kImageKind,
                                        kPremultiplied};
              const BatchKey content_key{
                  BatchTextures{{TextureSource{TextureSource::RenderTaskCache{
                                     *content_task.saved_index, Swizzle::Rgba}},
                                 TextureSource{}, TextureSource{}}},
                  kImageKind, kPremultiplied};
              // Shadow i takes its data from handle i, and the loop ends with the shorter of the
              // two lists.
              const size_t count = std::min(drop->shadows.size(), pic.extra_block_handles.size());
              for (size_t i = 0; i < count; ++i) {
                const api::Shadow& shadow = drop->shadows[i];
                // The first integer packs two values: the colour mode in the low 16 bits and the
                // alpha type above them. A mode of 1 with a type of 2 would give 1 + 2 * 65536 =
                // 131073.
                const PrimitiveUserData user_data{
                    static_cast<int32_t>(ColorMode::ALPHA) |
                        (static_cast<int32_t>(ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA) << 16),
                    static_cast<int32_t>(ShaderRasterSpace::RASTER_SCREEN), 65535, 0};
                // All shadows sample the same blurred texture and differ in position and GPU data.
                // A picture at (10, 10) with an offset of (4, 6) has its shadow drawn at (14, 16)
                // in the same size.
                const PrimitiveHeaderIndex h =
                    header(prim, user_data, pic.exact_local_rect.translate(shadow.offset),
                           handle_address(state.gpu_cache, pic.extra_block_handles[i]));
                push(prim, shadow_key, h, static_cast<uint32_t>(address_int(shadow_uv)),
                     BrushKind::Image);
              }
              // The content draws over its shadows.
              BatchedPrim content = prim;
              // The shadows share the picture's z, and the content takes a fresh one so that it is
              // ordered apart from them. Working on a copy leaves the picture's own record
              // unchanged.
              content.z = state.z_generator.next();
              push(content, content_key,
                   header(content, screen_image_user_data(), pic.exact_local_rect,
                          ctx.default_image_address),
                   static_cast<uint32_t>(address_int(content_uv)), BrushKind::Image);
              return;
            }
            // Blur, opacity and drop shadows have returned by now, so an empty result means a
            // filter that no branch can draw.
            const std::optional<BlendFilter> blend = blend_filter(f.filter, pic, state.gpu_cache);
            if (!blend) fatal("bug: a filter without a way to be drawn");
            push_default(
                BatchKey{surface.textures, BatchKind::brush(BrushBatchKind::Blend{}),
                         kPremultiplied},
                brush_blend_user_data(surface.uv_rect_address, blend->op, {}, blend->amount), 0,
                BrushKind::Blend);
          },
          [&](const M::ComponentTransferFilter& f) {
            const ResolvedSurface surface = resolve_surface(state.graph, task, state.gpu_cache);
            // The functions and their GPU data come from the interned filter data that the mode's
            // handle names, not from the picture's extra handles.
            const SFilterDataTemplate& data = ctx.data_stores.filter_data[f.handle];
            // The order is red, green, blue, alpha, and the blend user data takes the array as it
            // stands.
            const std::array<TransferFunctionCode, 4> functions{
                transfer_code(data.data.r_func), transfer_code(data.data.g_func),
                transfer_code(data.data.b_func), transfer_code(data.data.a_func)};
            push_default(
                BatchKey{surface.textures, BatchKind::brush(BrushBatchKind::Blend{}),
                         kPremultiplied},
                brush_blend_user_data(
                    surface.uv_rect_address, BrushBlendFilter::COMPONENT_TRANSFER, functions,
                    address_int(handle_address(state.gpu_cache, data.gpu_cache_handle))),
                0, BrushKind::Blend);
          },
          [&](const M::Blit&) {
            const RenderTask& surface_task = state.graph[task];
            const GpuCacheAddress uv = surface_task.get_texture_address(state.gpu_cache);
            // A saved task is read by its index; otherwise the colour comes from the previous
            // pass, so the surface must have been drawn in the pass just before this one.
            const TextureSource color = surface_task.saved_index
                                            ? TextureSource{TextureSource::RenderTaskCache{
                                                  *surface_task.saved_index, Swizzle::Rgba}}
                                            : TextureSource{TextureSource::PrevPassColor{}};
            const BatchTextures textures{
                {color, TextureSource{TextureSource::PrevPassAlpha{}}, TextureSource{}}};
            GpuCacheAddress specific_address = ctx.default_image_address;
            std::span<const BrushSegment> segments;
            // Both special indices stand for having no segments. They are ruled out before the
            // value is used as an index into the segment sets.
            const bool has_segments = kind.segment_set_index != SegmentSetIndex::INVALID() &&
                                      kind.segment_set_index != SegmentSetIndex::UNSEGMENTED();
            if (has_segments) {
              const SegmentSet& set = at(std::span<const SegmentSet>(ctx.scratch.segment_sets),
                                         kind.segment_set_index.value);
              // With segments the header points at the set's own GPU data in place of the default
              // image block.
              specific_address = handle_address(state.gpu_cache, set.gpu_cache_handle);
              segments = ctx.scratch.segments_in(set);
            }
            const PrimitiveUserData user_data = screen_image_user_data();
            const PrimitiveHeaderIndex h =
                header(prim, user_data, pic.exact_local_rect, specific_address);
            // The user data given here is the same as in the header, and the surface's address
            // goes along as the resource shared by the segments.
            const BrushBatchParams params{
                BrushBatchKind{BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray}},
                user_data, SegmentBatchData{textures, address_int(uv)}};
            add_segmented_prim_to_batch(segments, has_segments, false, params, kPremultiplied,
                                        kPremultiplied, h, prim, ctx, state);
          },
          [&](const M::TileCache&) {},
          [&](const M::SvgFilter&) {
            // The root task already holds the result of the filter chain, so it is drawn as a
            // plain image.
            const ResolvedSurface surface = resolve_surface(state.graph, task, state.gpu_cache);
            push_default(BatchKey{surface.textures, kImageKind, kPremultiplied},
                         screen_image_user_data(), uv_resource(surface), BrushKind::Image);
          },
      },
      mode.value);
}

}  // namespace

// Pairs the address of the task's texture rectangle with the render target cache textures. The
// textures are the same for every task; the address is what tells one surface from another.
ResolvedSurface resolve_surface(const RenderTaskGraph& graph, RenderTaskId task_id,
                                const GpuCache& gpu_cache) {
  return {graph[task_id].get_texture_address(gpu_cache), BatchTextures::render_target_cache()};
}

void add_picture_prim_to_batch(const PrimitiveInstance& instance,
                               SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                               PrimBatchState& state) {
  // The instance must be a picture: std::get throws for another kind.
  const auto& kind = std::get<PrimitiveKind::Picture>(instance.kind.value);
  const PicturePrimitive& pic = ctx.prim_store.picture(kind.pic_index);
  // A picture never repeats: its size is its own rect's.
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, pic.exact_local_rect.size, false, ctx, state);
  // No result from the preamble means the picture is not drawn, and its planes and child
  // primitives are skipped with it.
  if (!prim) return;

  // A picture outside any group passes straight on. A group member without root data stops here,
  // while a root emits its planes and then carries on below, so its own content or surface is
  // still handled.
  if (const auto* in = pic.three_d_context.as_in()) {
    // The members of a preserve-3D group are drawn by its root, plane by plane.
    if (!in->root_data) return;
    for (const SortedPlaneChild& child : *in->root_data) {
      add_split_composite(pic, child, ctx, state);
    }
  }
  if (!pic.raster_config) {
    // Drawn straight into the surface being drawn: its primitives join the same builders.
    for (const PrimitiveCluster& cluster : pic.prim_list.clusters) {
      // The node passed on is the cluster's own, not the one this picture was placed with, because
      // the primitives are positioned relative to it.
      add_prims_to_batch(cluster.prim_instances, cluster.spatial_node_index, ctx, state);
    }
    return;
  }
  add_composited_picture(kind, pic, *prim, ctx, state);
}

void add_backdrop_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                           const PrimBatchContext& ctx, PrimBatchState& state) {
  const auto& kind = std::get<PrimitiveKind::Backdrop>(instance.kind.value);
  // The template is shared data: it supplies the size for the preamble and the index of the
  // picture whose surface is shown.
  const BackdropTemplate& key = ctx.data_stores.backdrop[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, key.common.prim_size, false, ctx, state);
  if (!prim) return;

  const PicturePrimitive& pic = ctx.prim_store.picture(key.kind.pic);
  // The backdrop picture is read through its surface, so it must have been given one this frame
  // even though it is drawn here by another instance.
  if (!pic.raster_config) fatal("backdrop surface should be alloc by now");
  const RenderTaskId task = surface_task(pic, ctx, "backdrop task not available");
  const GpuCacheAddress uv = state.graph[task].get_texture_address(state.gpu_cache);
  // The rectangle comes from the backdrop picture, while z, transform and draw clip belong to the
  // backdrop instance. The surface therefore keeps its full extent and is cut to where the
  // instance is visible.
  const PrimitiveHeaderIndex header =
      push_prim_header(*prim, pic.exact_local_rect, prim->visibility->draw_clip_rect,
                       ctx.default_image_address, screen_image_user_data(), state);
  BrushInstance brush;
  brush.prim_header_address = header;
  // The backdrop is the content behind it: its own clip does not cut it.
  brush.clip_address = CLIP_TASK_EMPTY;
  // The backdrop is drawn in one piece, without segments.
  brush.segment_index = INVALID_SEGMENT_INDEX;
  brush.resource_address = static_cast<uint32_t>(address_int(uv));
  brush.brush_kind = BrushKind::Image;
  push_brush_instance(BatchKey{BatchTextures::render_target_cache(), kImageKind, kPremultiplied},
                      prim->features, *prim, brush, state);
}

}  // namespace vexil
