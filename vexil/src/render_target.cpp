/*
 * Files the render tasks of a pass into the instance lists of their targets, and finds room in a
 * layer for tasks of dynamic size. `allocate` yields a target index and origin; the `add_task` of
 * a target then reads the task's location to know where its instances draw. A colour target only
 * notes the ids of picture tasks, and its `build` turns them into batches, so `build` has to
 * follow the adding of tasks. Blurs and SVG filters refer to other tasks by address, and one with
 * a missing address is dropped and reported through `refuse_instances`. An image that fails to
 * resolve costs a warning and that one scaling or blit, while a task kind with no place in a
 * target is fatal.
 */
#include "vexil/src/render_target.h"

#include <algorithm>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/render_task_graph.h"

namespace vexil {

namespace {

constexpr const char* kLogTarget = "vexil::batch";

// Joins several lambdas into one visitor for `std::visit`, which picks the handler by the type of
// the alternative held. A visit without a generic `const auto&` handler stops compiling when an
// alternative has no handler.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base classes from the lambdas in the braces, since their types cannot be written
// out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

geom::DeviceIntRect target_rect_of(const RenderTask& task) {
  // The location gives a pair; only the rect is wanted here, so the second member is dropped.
  return task.location.target_rect().first;
}

geom::DevicePoint to_f32(geom::DeviceIntPoint p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y)};
}

// `rect` with the padding taken off each side.
geom::DeviceIntRect shrink(const geom::DeviceIntRect& rect, const geom::DeviceIntSideOffsets& p) {
  // The origin moves by the left and top padding, and the size loses the padding of both sides. A
  // 100x50 rect at (10, 20) with a padding of 2 on each side becomes 96x46 at (12, 22).
  return {{rect.origin.x + p.left, rect.origin.y + p.top},
          {rect.width() - p.left - p.right, rect.height() - p.top - p.bottom}};
}

// The texel rect of an image within its texture: the item's UV rect, or the sub-rect of it.
geom::DeviceIntRect image_source_rect(const ResolvedCacheItem& item,
                                      const std::optional<geom::DeviceIntRect>& sub_rect) {
  if (!sub_rect) return item.uv_rect;
  // The sub-rect is relative to the item, not to the texture, so it is moved by the item's origin
  // and keeps its size. An item at (512, 256) with a sub-rect at (16, 8) is read from (528, 264).
  return {{item.uv_rect.origin.x + sub_rect->origin.x, item.uv_rect.origin.y + sub_rect->origin.y},
          sub_rect->size};
}

// The source of a blur is its first child; a blur without children cannot be drawn and stops the
// program.
RenderTaskId first_child(const RenderTask& task) {
  if (task.children.empty()) fatal("bug: a blur task needs a source task");
  return task.children[0];
}

// Appends the blur's instance; one whose task or source has no address is refused instead.
void add_blur(std::vector<BlurInstance>& blurs, RenderTaskId task_id, const RenderTask& task,
              BlurDirection direction, const RenderTaskGraph& graph) {
  // Both addresses are fetched before anything is appended, so a refused blur leaves the list as
  // it was.
  const std::optional<RenderTaskAddress> target = RenderTaskGraph::address_of(task_id);
  const std::optional<RenderTaskAddress> source = RenderTaskGraph::address_of(first_child(task));
  if (!target || !source) {
    graph.refuse_instances();
    return;
  }
  blurs.push_back(BlurInstance{*target, *source, direction});
}

// The input texture of an SVG filter step reading `input`: its saved target when it has one,
// else the previous pass's colour target.
TextureSource svg_input_texture(const RenderTask& input) {
  if (input.saved_index) {
    return TextureSource{TextureSource::RenderTaskCache{*input.saved_index, Swizzle::Rgba}};
  }
  return TextureSource{TextureSource::PrevPassColor{}};
}

// The part of an SVG filter instance that follows from the step alone. `add_svg_filter` adds the
// addresses, which depend on the task.
struct SvgFilterParams {
  SvgFilterKind kind;
  // Fixed by the kind of step, not counted from the task's children.
  uint16_t input_count;
  // Its meaning changes with the kind: the blend mode, the composite operator or the packed
  // transfer function types. The other kinds leave it 0.
  uint16_t generic_int;
};

// There is no catch-all handler, so a new kind of step has to be given its parameters here before
// the code compiles.
SvgFilterParams svg_filter_params(const SvgFilterStep& step) {
  using S = SvgFilterStep;
  return std::visit(
      Overloaded{
          [](const S::Blend& s) {
            return SvgFilterParams{SvgFilterKind::BLEND, 2, static_cast<uint16_t>(s.mode)};
          },
          [](const S::Flood&) {
            // A flood reads no input, so its count is 0.
            return SvgFilterParams{SvgFilterKind::FLOOD, 0, 0};
          },
          [](const S::LinearToSrgb&) {
            return SvgFilterParams{SvgFilterKind::LINEAR_TO_SRGB, 1, 0};
          },
          [](const S::SrgbToLinear&) {
            return SvgFilterParams{SvgFilterKind::SRGB_TO_LINEAR, 1, 0};
          },
          [](const S::Opacity&) {
            return SvgFilterParams{SvgFilterKind::OPACITY, 1, 0};
          },
          [](const S::ColorMatrix&) {
            return SvgFilterParams{SvgFilterKind::COLOR_MATRIX, 1, 0};
          },
          [](const S::DropShadow&) {
            return SvgFilterParams{SvgFilterKind::DROP_SHADOW, 2, 0};
          },
          [](const S::Offset&) {
            return SvgFilterParams{SvgFilterKind::OFFSET, 1, 0};
          },
          [](const S::ComponentTransfer& s) {
            // The four function types, one nibble each, red highest.
            const uint32_t types = s.data.r_func.tag() << 12 | s.data.g_func.tag() << 8 |
                                   s.data.b_func.tag() << 4 | s.data.a_func.tag();
            // Tags 1, 2, 3 and 4 for red, green, blue and alpha pack to 0x1234. The four nibbles
            // fill the 16 bits exactly, so the cast loses nothing as long as each tag is below 16;
            // a larger one would run into its neighbour's nibble.
            return SvgFilterParams{SvgFilterKind::COMPONENT_TRANSFER, 1,
                                   static_cast<uint16_t>(types)};
          },
          [](const S::Composite& s) {
            return SvgFilterParams{SvgFilterKind::COMPOSITE, 2,
                                   static_cast<uint16_t>(s.op.as_int())};
          },
          [](const S::Identity&) {
            return SvgFilterParams{SvgFilterKind::IDENTITY, 1, 0};
          },
      },
      step.value);
}

// Builds one filter step's instance and puts it into a group with fitting textures. The groups are
// touched only after all addresses were found.
void add_svg_filter(std::vector<SvgFilterGroup>& groups, RenderTaskId task_id,
                    const RenderTask& task, const RenderTaskKind::SvgFilter& filter,
                    const GpuCache& gpu_cache, const RenderTaskGraph& graph) {
  std::optional<RenderTaskId> input_1;
  std::optional<RenderTaskId> input_2;
  // The order of the children decides which is the first and which the second input; further
  // children are not read.
  if (!task.children.empty()) input_1 = task.children[0];
  if (task.children.size() >= 2) input_2 = task.children[1];

  // Slot 0 belongs to the first input and slot 1 to the second. A slot without an input stays as
  // `no_texture` made it.
  BatchTextures textures = BatchTextures::no_texture();
  if (input_1) textures.colors[0] = svg_input_texture(graph[*input_1]);
  if (input_2) textures.colors[1] = svg_input_texture(graph[*input_2]);

  // A step without extra data still fills the field, with the invalid address.
  const GpuCacheAddress extra_data_address =
      filter.extra_gpu_cache_handle ? gpu_cache.get_address(*filter.extra_gpu_cache_handle)
                                    : GpuCacheAddress::invalid();
  const std::optional<RenderTaskAddress> target = RenderTaskGraph::address_of(task_id);
  // Keeps two cases apart: an input that does not exist gets address 0, which is normal, while an
  // input that exists but has no address gives nothing and makes the check below refuse the
  // instance.
  const std::optional<RenderTaskAddress> input_1_address =
      input_1 ? RenderTaskGraph::address_of(*input_1) : RenderTaskAddress{0};
  const std::optional<RenderTaskAddress> input_2_address =
      input_2 ? RenderTaskGraph::address_of(*input_2) : RenderTaskAddress{0};
  if (!target || !input_1_address || !input_2_address) {
    graph.refuse_instances();
    return;
  }
  const SvgFilterParams params = svg_filter_params(*filter.info);
  const SvgFilterInstance instance{
      *target,
      *input_1_address,
      *input_2_address,
      params.kind,
      params.input_count,
      params.generic_int,
      extra_data_address,
  };

  // The first group whose textures combine with these takes the instance. The group then stores
  // the combined set, so its textures can change as it grows, and later steps are compared with
  // the new set. Within a group, instances keep the order in which they were added.
  for (SvgFilterGroup& group : groups) {
    if (std::optional<BatchTextures> combined = group.textures.combine_textures(textures)) {
      group.textures = *combined;
      group.instances.push_back(instance);
      return;
    }
  }
  groups.push_back(SvgFilterGroup{textures, {instance}});
}

// Turns an image into the texture, layer and texel rect to copy from. A failed image gives
// nothing, and the caller decides what to do about it.
std::optional<BlitRequest::Texture> image_blit_source(const ImageCacheKey& image,
                                                      RenderTargetServices& services,
                                                      GpuCache& gpu_cache) {
  const ResolvedCacheItem item = services.resolve_image(image.request, gpu_cache);
  if (!item.is_valid()) return std::nullopt;
  return BlitRequest::Texture{item.texture_id, item.texture_layer,
                              image_source_rect(item, image.texel_rect)};
}

}  // namespace

// Integer division rounds up to a multiple of 256, then the minimum applies. 2049 gives (2049 +
// 255) / 256 = 9 steps, so 2304; 300 gives 512, which is raised to 2048. An exact multiple such as
// 2560 stays as it is.
int32_t target_layer_side(int32_t max_side) {
  const int32_t rounded = (max_side + kTargetLayerStep - 1) / kTargetLayerStep * kTargetLayerStep;
  return std::max(kMinTargetLayerSize, rounded);
}

template <typename Target>
std::pair<size_t, geom::DeviceIntPoint> RenderTargetList<Target>::allocate(
    geom::DeviceIntSize size) {
  auto make_target = [this] {
    // The two target types are constructed from different arguments, so the choice must be made at
    // compile time; each instantiation compiles only its own branch.
    if constexpr (std::is_same_v<Target, ColorRenderTarget>) {
      return ColorRenderTarget(screen_size);
    } else {
      return AlphaRenderTarget(gpu_supports_fast_clears);
    }
  };

  size_t index = 0;
  geom::DeviceIntPoint origin;
  // The allocator's layer number is used directly as an index into `targets`, so the two must grow
  // together. Adding a target without telling the allocator, or the reverse, would break that
  // match.
  if (std::optional<ArrayAllocation> found = allocator.allocate(size)) {
    index = found->layer;
    origin = found->origin;
  } else {
    // Taken before the push, so it is the index that the new target will have.
    index = targets.size();
    const geom::DeviceIntSize dims{target_layer_side(max_dynamic_size.width),
                                   target_layer_side(max_dynamic_size.height)};
    // The layer's size comes from `max_dynamic_size`, not from this request, so the maximum has to
    // cover every task before it is allocated. With a maximum width of 1000 the layer is 2048
    // wide, and a task 3000 wide stops here.
    if (!(size.width <= dims.width && size.height <= dims.height)) {
      fatal(
          "assertion failed: alloc_size.width <= allocator_dimensions.width &&\n"
          "    alloc_size.height <= allocator_dimensions.height");
    }
    targets.push_back(make_target());
    // Hands the whole layer to the allocator under the new index and cuts the request out of it at
    // once. The request sits in the layer's corner, so `origin` keeps its initial value, and what
    // is left serves later calls.
    allocator.split_guillotine({static_cast<uint32_t>(index), {{0, 0}, dims}}, size);
  }
  // A rect without area comes back as (0, 0) of target 0, which must exist.
  if (targets.empty()) targets.push_back(make_target());

  Target& target = targets[index];
  target.used_rect = target.used_rect.union_rect(geom::DeviceIntRect{origin, size});
  return {index, origin};
}

// The template's body is in this source file, so both kinds are instantiated here for other
// sources to link against. Another target type would need a line of its own.
template struct RenderTargetList<ColorRenderTarget>;
template struct RenderTargetList<AlphaRenderTarget>;

// The source is either the task's image or a child task, never both and never neither; each of
// those mix-ups is fatal.
void add_scaling_instances(const RenderTaskKind::Scaling& scaling, ScalingInstances& instances,
                           const RenderTask& task, const RenderTask* source_task,
                           RenderTargetServices& services, GpuCache& gpu_cache) {
  // Padding narrows only the area drawn to; the source rect is read in full.
  const geom::DeviceIntRect target_rect = shrink(target_rect_of(task), scaling.padding);

  TextureSource texture;
  geom::DeviceIntRect source_rect;
  int32_t source_layer = 0;
  if (scaling.image) {
    if (source_task != nullptr) fatal("assertion failed: source_task.is_none()");
    const ResolvedCacheItem item = services.resolve_image(scaling.image->request, gpu_cache);
    if (!item.is_valid()) {
      VX_WARN(kLogTarget, "Warnings: skip a scaling of an image that failed");
      return;
    }
    texture = item.texture_id;
    source_rect = image_source_rect(item, scaling.image->texel_rect);
    source_layer = item.texture_layer;
  } else {
    if (source_task == nullptr) fatal("bug: a scaling task needs a source task");
    using L = RenderTaskLocation;
    // The rect and layer to read depend on where the source task was drawn. A dynamic task's
    // target index serves as the layer, because the targets of a list are the layers of one array:
    // a 64x64 task placed at (128, 0) of target 2 is read from that rect in layer 2. A fixed
    // location is read from layer 0.
    std::tie(source_rect, source_layer) =
        std::visit(Overloaded{
                       [](const L::Dynamic& l) -> std::pair<geom::DeviceIntRect, int32_t> {
                         if (!l.placement) fatal("Expected position to be set for the task!");
                         return {{l.placement->origin, l.size},
                                 static_cast<int32_t>(l.placement->target_index.value)};
                       },
                       [](const L::TextureCache& l) -> std::pair<geom::DeviceIntRect, int32_t> {
                         return {l.rect, l.layer};
                       },
                       [](const L::Fixed& l) -> std::pair<geom::DeviceIntRect, int32_t> {
                         return {l.rect, 0};
                       },
                       [](const L::PictureCache&) -> std::pair<geom::DeviceIntRect, int32_t> {
                         fatal("bug: picture cache tasks should never be a source!");
                       },
                   },
                   source_task->location.value);
    texture = scaling.target_kind == RenderTargetKind::Alpha
                  ? TextureSource{TextureSource::PrevPassAlpha{}}
                  : TextureSource{TextureSource::PrevPassColor{}};
  }
  // Scalings that read the same texture share one list, in the order they were added.
  instances[texture].push_back(ScalingInstance{target_rect.to_f32(), source_rect, source_layer});
}

void ColorRenderTarget::add_task(RenderTaskId task_id, RenderTargetContext& ctx,
                                 GpuCache& gpu_cache, RenderTaskGraph& graph) {
  const RenderTask& task = graph[task_id];
  using K = RenderTaskKind;
  std::visit(
      Overloaded{
          [&](const K::Picture& pic) {
            // Only the id is kept, because `build` gathers batches across all picture tasks of the
            // target.
            alpha_tasks.push_back(task_id);
            if (std::optional<api::PipelineId> pipeline =
                    ctx.services.output_pipeline(pic.pic_index)) {
              // Comes in addition to the entry in `alpha_tasks`: the picture is still drawn as
              // usual.
              outputs.emplace_back(task_id, *pipeline);
            }
          },
          [&](const K::VerticalBlur&) {
            add_blur(vertical_blurs, task_id, task, BlurDirection::DIR_VERTICAL, graph);
          },
          [&](const K::HorizontalBlur&) {
            add_blur(horizontal_blurs, task_id, task, BlurDirection::DIR_HORIZONTAL, graph);
          },
          [&](const K::Readback& readback) { readbacks.push_back(readback.rect); },
          [&](const K::Scaling& scaling) {
            // No child means a null source, which `add_scaling_instances` requires for a scaling
            // that reads an image.
            const RenderTask* source = task.children.empty() ? nullptr : &graph[task.children[0]];
            add_scaling_instances(scaling, scalings, task, source, ctx.services, gpu_cache);
          },
          [&](const K::Blit& blit) {
            const geom::DeviceIntRect target_rect = shrink(target_rect_of(task), blit.padding);
            if (const auto* image = std::get_if<ImageCacheKey>(&blit.source)) {
              std::optional<BlitRequest::Texture> source =
                  image_blit_source(*image, ctx.services, gpu_cache);
              if (!source) {
                VX_WARN(kLogTarget, "Warnings: skip a blit of an image that failed");
                // Leaves only this handler, so the blit is missing from the list and the other
                // tasks are unaffected.
                return;
              }
              blits.push_back(BlitRequest{*source, target_rect});
            } else {
              // A task source stays an id; its rect is not looked up here, unlike that of an
              // image.
              blits.push_back(BlitRequest{std::get<RenderTaskId>(blit.source), target_rect});
            }
          },
          [&](const K::SvgFilter& filter) {
            add_svg_filter(svg_filters, task_id, task, filter, gpu_cache, graph);
          },
          [](const K::ClipMask&) { fatal("Should not be added to color target!"); },
          [](const K::ClipRegion&) { fatal("Should not be added to color target!"); },
          [](const K::BorderSegment&) { fatal("Should not be added to color target!"); },
          [](const K::LineDecoration&) { fatal("Should not be added to color target!"); },
          [](const K::Gradient&) { fatal("Should not be added to color target!"); },
      },
      task.kind.value);
}

void ColorRenderTarget::build(RenderTargetContext& ctx, const RenderTaskGraph& graph) {
  // Outlives the loop so that mergeable pictures from different tasks can share its batches.
  AlphaBatchContainer merged;
  for (RenderTaskId task_id : alpha_tasks) {
    const RenderTask& task = graph[task_id];
    // Clearing to zero or one belongs to alpha targets, which in turn reject a transparent clear
    // in their `add_task`.
    if (task.clear_mode == TargetClearMode::Zero || task.clear_mode == TargetClearMode::One) {
      fatal("bug: invalid clear mode for color task");
    }
    const auto* pic = std::get_if<RenderTaskKind::Picture>(&task.kind.value);
    if (pic == nullptr) fatal("bug: unexpected render task");

    const SpatialNodeIndex raster_node = ctx.services.raster_spatial_node(pic->pic_index);
    const geom::DeviceIntRect target_rect = target_rect_of(task);
    std::optional<geom::DeviceIntRect> scissor;
    // A picture that cannot merge is confined to its own target rect; one that can merge gets no
    // scissor and goes to `merged`.
    if (!pic->can_merge) scissor = target_rect;

    BatchBuilder builder;
    // The builder is new for each task and gets exactly one batcher, so `batchers[0]` below is the
    // one that `add_picture_to_batch` filled.
    builder.batchers.emplace_back(screen_size, ctx.break_advanced_blend_batches,
                                  ctx.batch_lookback_count, task_id,
                                  RenderTaskGraph::address_of(task_id), uint16_t{0xffff});
    ctx.services.add_picture_to_batch(builder, pic->pic_index, raster_node,
                                      pic->surface_spatial_node_index);
    // Called on an rvalue, so the batcher must not be used after this; the builder goes away with
    // this turn of the loop.
    std::move(builder.batchers[0]).build(alpha_batch_containers, merged, target_rect, scissor);
  }
  // Appended after the loop, so the shared container follows the scissored ones whatever the order
  // of the tasks. If no picture merged, none is added.
  if (!merged.is_empty()) alpha_batch_containers.push_back(std::move(merged));
}

void AlphaRenderTarget::add_task(RenderTaskId task_id, RenderTargetContext& ctx,
                                 GpuCache& gpu_cache, RenderTaskGraph& graph) {
  const RenderTask& task = graph[task_id];
  // The clear is filed apart from the drawing, whatever the kind of task. `DontCare` files
  // nothing.
  switch (task.clear_mode) {
    case TargetClearMode::Zero: clears_to_zero.push_back(task_id); break;
    case TargetClearMode::One: clears_to_one.push_back(task_id); break;
    case TargetClearMode::DontCare: break;
    case TargetClearMode::Transparent: fatal("bug: invalid clear mode for alpha task");
  }

  const geom::DeviceIntRect target_rect = target_rect_of(task);
  using K = RenderTaskKind;
  std::visit(Overloaded{
                 [&](const K::ClipMask& mask) {
                   ctx.services.add_clip_mask(clip_batcher, mask, to_f32(target_rect.origin),
                                              to_f32(mask.actual_rect.origin));
                 },
                 [&](const K::ClipRegion& region) {
                   // The region's rect starts at (0, 0) and has only the task's size, while its
                   // place in the target is given separately. A 64x32 task at (100, 200) yields
                   // the rect (0, 0) with size 64x32 and the origin (100, 200).
                   clip_batcher.first_clips.slow_rectangles.push_back(ClipMaskInstance{
                       TransformId{0},
                       TransformId{0},
                       region.clip_data_address,
                       GpuCacheAddress::invalid(),
                       region.local_pos,
                       geom::LayoutRect{},
                       geom::DeviceRect{{0, 0},
                                        {static_cast<float>(target_rect.width()),
                                         static_cast<float>(target_rect.height())}},
                       to_f32(target_rect.origin),
                       geom::DevicePoint{0, 0},
                       region.device_pixel_scale,
                   });
                 },
                 [&](const K::VerticalBlur&) {
                   add_blur(vertical_blurs, task_id, task, BlurDirection::DIR_VERTICAL, graph);
                 },
                 [&](const K::HorizontalBlur&) {
                   add_blur(horizontal_blurs, task_id, task, BlurDirection::DIR_HORIZONTAL, graph);
                 },
                 [&](const K::Scaling& scaling) {
                   const RenderTask* source =
                       task.children.empty() ? nullptr : &graph[task.children[0]];
                   add_scaling_instances(scaling, scalings, task, source, ctx.services, gpu_cache);
                 },
                 [](const auto&) { fatal("BUG: should not be added to alpha target!"); },
             },
             task.kind.value);
}

void TextureCacheRenderTarget::add_task(RenderTaskId task_id, RenderTaskGraph& graph) {
  // Not const, because the border handler takes the instances out of the task held by the graph.
  RenderTask& task = graph[task_id];
  const geom::DeviceIntRect target_rect = target_rect_of(task);
  using K = RenderTaskKind;
  std::visit(Overloaded{
                 [&](const K::HorizontalBlur&) {
                   add_blur(horizontal_blurs, task_id, task, BlurDirection::DIR_HORIZONTAL, graph);
                 },
                 [&](const K::Blit& blit) {
                   // Only another render task can be the source here; an image source is fatal.
                   const auto* source = std::get_if<RenderTaskId>(&blit.source);
                   if (source == nullptr)
                     fatal("bug: a single blit cannot be to/from texture cache");
                   blits.push_back(BlitRequest{*source, shrink(target_rect, blit.padding)});
                 },
                 [&](K::BorderSegment& border) {
                   // Border segments and line decorations ask for their rect to be cleared first;
                   // blurs, blits and gradients file no clear.
                   clears.push_back(target_rect);
                   const geom::DevicePoint origin = to_f32(target_rect.origin);
                   // The exchange leaves the task with an empty list, so adding the same task
                   // again would file its clear but no segments. Each instance is a copy that can
                   // be changed before it is stored.
                   for (BorderInstance instance : std::exchange(border.instances, {})) {
                     instance.task_origin = origin;
                     // The two styles sit in the second and third lowest bytes of the flags:
                     // 0x00020100 gives 1 for `style0` and 2 for `style1`. The lowest and the
                     // highest byte play no part in the choice.
                     const int32_t style0 = (instance.flags >> 8) & 0xff;
                     const int32_t style1 = (instance.flags >> 16) & 0xff;
                     // Both styles must be solid; a single other style sends the segment to the
                     // complex list.
                     const bool solid = style0 == static_cast<int32_t>(api::BorderStyle::Solid) &&
                                        style1 == static_cast<int32_t>(api::BorderStyle::Solid);
                     (solid ? solid_border_segments : complex_border_segments).push_back(instance);
                   }
                 },
                 [&](const K::LineDecoration& line) {
                   clears.push_back(target_rect);
                   line_decorations.push_back(LineDecorationInstance{
                       target_rect.to_f32(),
                       line.local_size,
                       line.wavy_line_thickness,
                       static_cast<int32_t>(line.style),
                       static_cast<int32_t>(line.orientation),
                   });
                 },
                 [&](const K::Gradient& gradient) {
                   GradientInstance instance;
                   instance.task_rect = target_rect.to_f32();
                   // A stop's offset and colour share one index, so the two arrays stay in step.
                   // Colours are stored premultiplied: a red of 1.0 with an alpha of 0.5 becomes
                   // 0.5.
                   for (size_t i = 0; i < gradient.stops.size(); ++i) {
                     instance.stops[i] = gradient.stops[i].offset;
                     instance.colors[i] =
                         api::ColorF::from(gradient.stops[i].color).premultiplied();
                   }
                   // The orientation reaches the instance as a number, 0 for horizontal and 1 for
                   // anything else.
                   instance.axis_select =
                       gradient.orientation == api::LineOrientation::Horizontal ? 0.0f : 1.0f;
                   instance.start_stop = {gradient.start_point, gradient.end_point};
                   gradients.push_back(instance);
                 },
                 [](const auto&) { fatal("BUG: unexpected task kind for texture cache target"); },
             },
             task.kind.value);
}

}  // namespace vexil
