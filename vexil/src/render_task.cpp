/*
 * Builds the render tasks of a frame and writes the GPU cache blocks that their shaders read. The
 * factories check the size of the target, then hand back a task or add it to the graph and return
 * its id; an empty optional means that the task, or one it depends on, could not be made, and
 * callers pass that upwards. Blurs and SVG filters are chains of tasks in which a later one names
 * earlier ones as children. A dynamic location has a size but no place at first, and
 * write_gpu_blocks writes whatever rectangle it finds, so placement has to come before it. Clip
 * masks and blurs can reuse work through caches that the caller passes in.
 */
#include "vexil/src/render_task.h"

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/box_shadow.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"

namespace vexil {

namespace {

constexpr std::string_view kLogTarget = "vexil::render_task";

// Blurs stronger than this (standard deviation) of sources at least this large are drawn at a
// lower resolution.
constexpr float kMinDownscalingStdDev = 4.0f;
constexpr int32_t kMinDownscalingSize = 8;

// Joins several lambdas into one visitor for std::visit. Where a set ends in a generic lambda,
// that one takes just the alternatives for which no lambda with the exact type exists.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The placement stays empty here, and until it is filled in target_rect answers with an empty
// rectangle on layer 0.
RenderTaskLocation dynamic(geom::DeviceIntSize size) {
  return {RenderTaskLocation::Dynamic{size, std::nullopt}};
}

// The size is read before the location is moved into the task. The order of the children is kept,
// which matters to tasks that tell a first input from a second.
std::optional<RenderTask> make_task(RenderTaskLocation location, RenderTaskKind kind,
                                    std::initializer_list<RenderTaskId> children,
                                    TargetClearMode clear_mode) {
  if (!render_task_size_ok(location.size())) return std::nullopt;
  return RenderTask{std::move(location), SmallVec<RenderTaskId, 2>(children), std::move(kind),
                    std::nullopt, clear_mode};
}

// Passes a failed make_task through, so the two calls can be nested without a check in between.
std::optional<RenderTaskId> add_task(RenderTaskGraph& graph, std::optional<RenderTask> task) {
  if (!task) return std::nullopt;
  return graph.add(std::move(*task));
}

// Rounds towards zero: a 200x100 size with factor 8 gives 25x12, since 12.5 loses its fraction.
geom::DeviceIntSize scaled_down(geom::DeviceIntSize size, float factor) {
  auto div = [factor](int32_t v) {
    float q = static_cast<float>(v) / factor;
    // Casting a float outside the int32_t range is undefined, so the range is tested first. The
    // largest int32_t becomes 2^31 as a float, which is why the upper test is strict. The negated
    // form also catches NaN, for which both comparisons are false.
    if (!(q >= static_cast<float>(std::numeric_limits<int32_t>::min()) &&
          q < static_cast<float>(std::numeric_limits<int32_t>::max()))) {
      fatalf("down-scaled blur size {} out of range", q);
    }
    return static_cast<int32_t>(q);
  };
  return {div(size.width), div(size.height)};
}

// GCC 12 at -O2 and above takes the inactive nested variants of a moved filter step (the
// component-transfer functions) for uninitialised reads; every step is fully built.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The step covers the full content size, and its inputs become the children in the order given.
// The handle for extra parameters starts empty; write_gpu_blocks creates it for the steps that
// need one.
std::optional<RenderTaskId> add_svg_step(RenderTaskGraph& graph, geom::DeviceIntSize content_size,
                                         const UvLayout& uv_rect_kind, SvgFilterStep step,
                                         std::initializer_list<RenderTaskId> inputs) {
  RenderTaskKind kind{RenderTaskKind::SvgFilter{std::move(step), std::nullopt, {}, uv_rect_kind}};
  return add_task(graph, make_task(dynamic(content_size), std::move(kind), inputs,
                                   TargetClearMode::Transparent));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// One channel of a component transfer.
void push_component_transfer_data(const SFilterDataComponent& component, GpuDataRequest& request) {
  // Samples a table at 256 evenly spaced inputs and sends it as 64 blocks of four floats. A linear
  // or gamma channel takes one block and an identity channel none.
  auto push_table = [&request](const std::vector<float>& values, bool discrete) {
    // With no values, n - 1 below would wrap around to a huge index.
    if (!(values.size() > 0)) fatal("assertion failed: values.len() > 0");
    const size_t n = values.size();
    std::array<float, 256> table{};
    for (size_t e = 0; e < 256; ++e) {
      // The last entry has c equal to 1, where the discrete formula would give index n and the
      // interpolation would need a value past the end. A table with a single value is constant and
      // has no neighbour to interpolate with.
      if (n == 1 || e == 255) {
        table[e] = values[n - 1];
        continue;
      }
      const float c = static_cast<float>(e) / 255.0f;
      if (discrete) {
        // Splits the input range into n equal steps. With four values, entry 63 gives 4 * 0.247 =
        // 0.99 and picks value 0, while entry 64 gives 1.004 and picks value 1.
        const size_t k = static_cast<size_t>(std::floor(static_cast<float>(n) * c));
        if (!(k < n)) fatal("assertion failed: k < values.len()");
        table[e] = values[k];
      } else {
        const float m = static_cast<float>(n - 1);
        // Interpolates between neighbours over n - 1 intervals. For the values 0, 1, 0 at entry
        // 191, c * m is about 1.498, so k is 1 and the result is 1 + 0.498 * (0 - 1), about 0.502.
        const size_t k = static_cast<size_t>(std::floor(m * c));
        // Keeps values[k + 1] inside the vector.
        if (!(k < n - 1)) fatal("assertion failed: ku < values.len() - 1");
        table[e] = values[k] + (c * m - static_cast<float>(k)) * (values[k + 1] - values[k]);
      }
    }
    for (size_t b = 0; b < 64; ++b) {
      request.push(
          std::array<float, 4>{table[4 * b], table[4 * b + 1], table[4 * b + 2], table[4 * b + 3]});
    }
  };
  // The number of blocks depends on the kind of function, so where the next channel's data starts
  // depends on the kinds of the channels before it.
  std::visit(Overloaded{
                 [](const SFilterDataComponent::Identity&) {},
                 [&](const SFilterDataComponent::Linear& f) {
                   request.push(std::array<float, 4>{f.slope, f.intercept, 0, 0});
                 },
                 [&](const SFilterDataComponent::Gamma& f) {
                   request.push(std::array<float, 4>{f.amplitude, f.exponent, f.offset, 0});
                 },
                 [&](const SFilterDataComponent::Table& f) { push_table(f.values, false); },
                 [&](const SFilterDataComponent::Discrete& f) { push_table(f.values, true); },
             },
             component.value);
}

// Whether a step has parameters that the filter shader reads from the GPU cache.
bool has_extra_data(const SvgFilterStep& step) {
  // Has to agree with write_extra_data: a kind that answers true here must push something there,
  // and a kind that pushes must answer true, or its data is not requested.
  return std::visit(
      Overloaded{
          [](const SvgFilterStep::Flood&) { return true; },
          [](const SvgFilterStep::DropShadow&) { return true; },
          [](const SvgFilterStep::ColorMatrix&) { return true; },
          [](const SvgFilterStep::ComponentTransfer&) { return true; },
          [](const SvgFilterStep::Composite& c) {
            // Of the composite operators, the arithmetic one alone carries coefficients.
            return std::holds_alternative<api::CompositeOperator::Arithmetic>(c.op.value);
          },
          [](const auto&) { return false; },
      },
      step.value);
}

// Call this after has_extra_data has returned true. For a composite step with another operator,
// the std::get below would throw.
void write_extra_data(const SvgFilterStep& step, GpuDataRequest& request) {
  std::visit(
      Overloaded{
          [&](const SvgFilterStep::Flood& s) { request.push(s.color); },
          [&](const SvgFilterStep::DropShadow& s) { request.push(s.color); },
          [&](const SvgFilterStep::ColorMatrix& s) {
            // The 20 matrix values go out as five blocks, starting at indices 0, 4, 8, 12 and 16.
            for (size_t i = 0; i < 20; i += 4) {
              request.push(std::array<float, 4>{s.matrix[i], s.matrix[i + 1], s.matrix[i + 2],
                                                s.matrix[i + 3]});
            }
          },
          [&](const SvgFilterStep::ComponentTransfer& s) { push_filter_data(s.data, request); },
          [&](const SvgFilterStep::Composite& s) {
            const auto& k = std::get<api::CompositeOperator::Arithmetic>(s.op.value).k;
            request.push(std::array<float, 4>{k[0], k[1], k[2], k[3]});
          },
          [](const auto&) {},
      },
      step.value);
}

}  // namespace

// Checks the upper limit of both sides; a side equal to the limit passes, and so does a zero or
// negative one. A refusal is logged and returned instead of being fatal, which lets the factories
// answer with an empty optional.
bool render_task_size_ok(geom::DeviceIntSize size) {
  if (size.width > MAX_RENDER_TASK_SIZE || size.height > MAX_RENDER_TASK_SIZE) {
    VX_ERROR(kLogTarget, "Attempting to create a render task of size {}x{}", size.width,
             size.height);
    return false;
  }
  return true;
}

// ---- compact UV layouts ----

TaskUvLayout::TaskUvLayout(const UvLayout& layout) {
  // A null quad_ stands for the plain rectangle layout, so storage is allocated just for a quad.
  if (const auto* quad = std::get_if<UvLayout::Quad>(&layout.value)) {
    quad_ = std::make_unique<UvLayout::Quad>(*quad);
  }
}

// Copies the quad itself, so two layouts do not share one allocation.
TaskUvLayout::TaskUvLayout(const TaskUvLayout& other)
    : quad_(other.quad_ ? std::make_unique<UvLayout::Quad>(*other.quad_) : nullptr) {}

TaskUvLayout& TaskUvLayout::operator=(const TaskUvLayout& other) {
  if (this != &other) {
    quad_ = other.quad_ ? std::make_unique<UvLayout::Quad>(*other.quad_) : nullptr;
  }
  return *this;
}

// Rebuilds the full layout by value, so the result stays valid after the task is moved or
// destroyed.
UvLayout TaskUvLayout::get() const {
  if (quad_) return UvLayout{*quad_};
  return UvLayout{UvLayout::Rect{}};
}

bool operator==(const TaskUvLayout& a, const TaskUvLayout& b) {
  // With a null on either side the two are equal just when both are null. This also guards the
  // dereferences below.
  if (!a.quad_ || !b.quad_) return !a.quad_ && !b.quad_;
  return *a.quad_ == *b.quad_;
}

// ---- locations ----

geom::DeviceIntSize RenderTaskLocation::size() const {
  // The size of a dynamic location is known before it is placed, which is what allows make_task to
  // check it at creation.
  return std::visit(Overloaded{
                        [](const Fixed& l) { return l.rect.size; },
                        [](const Dynamic& l) { return l.size; },
                        [](const TextureCache& l) { return l.rect.size; },
                        [](const PictureCache& l) { return l.size; },
                    },
                    value);
}

// A fixed location counts as zero here, unlike in size(). new_blur takes the size of its passes
// from this value.
geom::DeviceIntSize RenderTaskLocation::dynamic_size() const {
  if (std::holds_alternative<Fixed>(value)) return {0, 0};
  return size();
}

std::pair<geom::DeviceIntRect, int32_t> RenderTaskLocation::target_rect() const {
  using Out = std::pair<geom::DeviceIntRect, int32_t>;
  // The second value is the layer. A dynamic location of 100x50 placed at (16, 32) in target 3
  // gives that rectangle and layer 3.
  return std::visit(Overloaded{
                        [](const Fixed& l) {
                          return Out{l.rect, 0};
                        },
                        [](const Dynamic& l) {
                          if (!l.placement) return Out{geom::DeviceIntRect{}, 0};
                          return Out{geom::DeviceIntRect{l.placement->origin, l.size},
                                     static_cast<int32_t>(l.placement->target_index.value)};
                        },
                        [](const TextureCache& l) {
                          return Out{l.rect, l.layer};
                        },
                        [](const PictureCache& l) {
                          // The rectangle starts at the origin of the surface, and the layer comes
                          // from the surface itself.
                          return Out{geom::DeviceIntRect{{0, 0}, l.size}, l.surface.layer()};
                        },
                    },
                    value);
}

// ---- constructors ----

std::optional<RenderTask> RenderTask::new_picture(
    RenderTaskLocation location, geom::DeviceSize content_size, PictureIndex pic_index,
    geom::DeviceIntPoint content_origin, UvLayout uv_rect_kind,
    SpatialNodeIndex surface_spatial_node_index, float device_pixel_scale, uint16_t vis_mask,
    std::optional<geom::DeviceIntRect> scissor_rect) {
  // Read now because the location is moved away in the return statement.
  const geom::DeviceIntSize size = location.size();
  // Both directions have to fit: content 300.5 wide in a target 300 wide cannot be merged.
  const bool can_merge = content_size.width <= static_cast<float>(size.width) &&
                         content_size.height <= static_cast<float>(size.height);
  RenderTaskKind kind{RenderTaskKind::Picture{
      pic_index, content_origin, GpuCacheHandle{}, surface_spatial_node_index,
      std::move(uv_rect_kind), device_pixel_scale, scissor_rect, vis_mask, can_merge}};
  return make_task(std::move(location), std::move(kind), {}, TargetClearMode::Transparent);
}

// The target takes its size from the rectangle, while the kind keeps the rectangle with its
// position.
std::optional<RenderTask> RenderTask::new_readback(geom::DeviceIntRect rect) {
  return make_task(dynamic(rect.size), RenderTaskKind{RenderTaskKind::Readback{rect}}, {},
                   TargetClearMode::Transparent);
}

std::optional<RenderTask> RenderTask::new_blit(geom::DeviceIntSize size,
                                               std::variant<ImageCacheKey, RenderTaskId> source) {
  // Points into the parameter, so source must be copied into the kind below, not moved, for the
  // pointer to stay good.
  const RenderTaskId* task = std::get_if<RenderTaskId>(&source);
  std::optional<RenderTask> blit =
      make_task(dynamic(size),
                RenderTaskKind{RenderTaskKind::Blit{source, geom::DeviceIntSideOffsets::zero()}},
                {}, TargetClearMode::Transparent);
  // A source task is named twice: in the kind, and as a child so that the graph knows of the
  // dependency. An image key adds no child.
  if (blit && task) blit->children.push_back(*task);
  return blit;
}

// The first stamp is 1, which leaves 0 free to mean no stamp in new_mask. Relaxed ordering is
// enough because the stamps need to be distinct and do not publish other memory.
uint64_t new_mask_request_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// One pass over the clips settles whether the target must be cleared and makes sure that each box
// shadow has an entry in the render task cache; the mask task comes last. If a shadow's request
// fails the whole mask fails, though requests made for earlier clips stand.
std::optional<RenderTaskId> RenderTask::new_mask(geom::DeviceIntRect outer_rect,
                                                 ClipNodeRange range,
                                                 SpatialNodeIndex root_spatial_node_index,
                                                 std::span<MaskClip> clips, MaskCaches caches,
                                                 RenderTaskGraph& graph, float device_pixel_scale,
                                                 const FrameBuilderConfig& config) {
  // Where clears are fast the mask is cleared in any case; elsewhere one of the clips below has to
  // call for it. The loop can turn this on but not off.
  bool needs_clear = config.gpu_supports_fast_clears;
  for (MaskClip& clip : clips) {
    if (const auto* rect = std::get_if<MaskClip::Rectangle>(&clip.kind)) {
      // A rectangle in clip-out mode, or one in the same coordinate system, leaves the decision as
      // it was.
      if (rect->mode == api::ClipMode::Clip && !rect->same_coord_system) needs_clear = true;
    } else if (std::holds_alternative<MaskClip::Image>(clip.kind)) {
      // An image whose pixels fail to arrive draws nothing: the mask must then read as if the
      // clip were absent, not as whatever the target held.
      needs_clear = true;
    } else if (const auto* shadow = std::get_if<MaskClip::BoxShadow>(&clip.kind)) {
      BoxShadowClipSource& source = *shadow->source;
      // The key has to be set on the source before the mask is requested.
      if (!source.cache_key) fatal("bug: no cache key set");
      // Masks built under one stamp that share a shadow source ask the cache once: the first
      // stores its stamp, and the rest skip the request. Stamp 0 turns this off. The key is
      // compared too, since the source may have been given another one since.
      if (caches.request_stamp != 0 && source.cache_request_stamp == caches.request_stamp &&
          source.cache_handle && source.cache_handle_key == source.cache_key) {
        continue;
      }
      const GpuCacheAddress clip_data_address =
          caches.gpu_cache.get_address(source.clip_data_handle);
      const auto& [cache_size, cache_key] = *source.cache_key;
      const geom::LayoutPoint local_pos = source.minimal_shadow_rect.origin;
      const bool fast_clears = config.gpu_supports_fast_clears;
      // The entry of the last frame's request is this frame's too while the key is the same.
      RenderTaskCacheHint hint;
      // A handle stored under a different key belongs to a different shadow and must not serve as
      // a hint.
      if (source.cache_handle && source.cache_handle_key == source.cache_key) {
        hint = RenderTaskCacheHint{cache_size, *source.cache_handle};
      }
      std::optional<RenderTaskCacheEntryHandle> handle =
          caches.render_task_cache.request_render_task(
              RenderTaskCacheKey{cache_size, {cache_key}}, caches.texture_cache, caches.gpu_cache,
              graph, std::nullopt, false,
              [&](RenderTaskGraph& g) {
                return add_box_shadow_tasks(g, cache_size, cache_key, local_pos, device_pixel_scale,
                                            clip_data_address, fast_clears);
              },
              &hint);
      if (!handle) return std::nullopt;
      // Handle, key and stamp change together, because the shortcut and the hint above trust the
      // handle just as far as the stored key matches. A failed request leaves all three untouched.
      source.cache_handle = *handle;
      source.cache_handle_key = source.cache_key;
      source.cache_request_stamp = caches.request_stamp;
    }
  }
  // This path calls the graph directly and bypasses make_task, so it needs its own size check.
  if (!render_task_size_ok(outer_rect.size)) return std::nullopt;
  return graph.add_dynamic(
      outer_rect.size,
      RenderTaskKind::ClipMask{outer_rect, root_spatial_node_index, range, device_pixel_scale},
      needs_clear ? TargetClearMode::One : TargetClearMode::DontCare);
}

// Halves the source while the blur is strong and the source large enough, then blurs with the
// reduced deviation. A 200x100 source with deviation 20 goes through 100x50 at 10 and 50x25 at 5
// to 25x12 at 2.5, where the loop stops. The returned task keeps that reduced size; nothing here
// scales it back up.
std::optional<RenderTaskId> RenderTask::new_blur(geom::DeviceSize blur_std_deviation,
                                                 RenderTaskId src, RenderTaskGraph& graph,
                                                 RenderTargetKind target_kind,
                                                 TargetClearMode clear_mode,
                                                 BlurTaskCache* blur_cache,
                                                 geom::DeviceIntSize blur_region) {
  // Both values are copies, so adding tasks to the graph later cannot invalidate them. A clip mask
  // or readback as the source is fatal here.
  const UvLayout uv_rect_kind = graph[src].uv_rect_kind();
  const geom::DeviceIntSize initial_size = graph[src].location.dynamic_size();

  geom::DeviceSize std_dev = blur_std_deviation;
  float scale_factor = 1.0f;
  uint32_t level = 0;
  RenderTaskId source = src;
  geom::DeviceIntSize size = initial_size;

  // Both directions must qualify, so a blur of 20 by 2 stays at full resolution.
  auto worth_downscaling = [](geom::DeviceSize sd, geom::DeviceIntSize sz) {
    return sd.width > kMinDownscalingStdDev && sd.height > kMinDownscalingStdDev &&
           sz.width >= kMinDownscalingSize && sz.height >= kMinDownscalingSize;
  };
  if (worth_downscaling(std_dev, initial_size)) {
    do {
      scale_factor *= 2.0f;
      size = scaled_down(initial_size, scale_factor);
      std_dev = {std_dev.width * 0.5f, std_dev.height * 0.5f};
      level += 1;
      const RenderTaskId previous = source;
      // The key holds the level and not the source, so one cache must serve blurs of a single
      // source, with the same target kind. A blur with deviation 40 can then reuse the three
      // halvings made for one with 20 and add a fourth.
      const BlurCacheKey key{BlurCacheKey::DownScale{level}};
      const RenderTaskId* cached = nullptr;
      if (blur_cache) {
        auto it = blur_cache->find(key);
        if (it != blur_cache->end()) cached = &it->second;
      }
      if (cached) {
        source = *cached;
      } else {
        // Each level reads the one before it, so the halvings form a chain.
        std::optional<RenderTaskId> scaling = new_scaling_with_padding(
            previous, graph, target_kind, size, geom::DeviceIntSideOffsets::zero());
        if (!scaling) return std::nullopt;
        source = *scaling;
        if (blur_cache) blur_cache->insert_or_assign(key, source);
      }
    } while (worth_downscaling(std_dev, size));
  }

  // The deviations are stored in steps of 1/1024, so 2.5 becomes 2560 and deviations that fall in
  // the same step share a result. Clear mode and region are not part of the key, so callers
  // sharing a cache have to agree on them.
  const BlurCacheKey blur_key{BlurCacheKey::Blur{level,
                                                 static_cast<int32_t>(std_dev.width * 1024.0f),
                                                 static_cast<int32_t>(std_dev.height * 1024.0f)}};
  if (blur_cache) {
    auto it = blur_cache->find(blur_key);
    if (it != blur_cache->end()) return it->second;
  }

  // The factor is a power of two and at least 1, so the cast is exact and the divisions cannot be
  // by zero. The region shrinks along with the target: 200x100 at factor 8 becomes 25x12.
  const auto f = static_cast<int32_t>(scale_factor);
  const geom::DeviceIntSize region{blur_region.width / f, blur_region.height / f};
  auto blur = [&](float sd) {
    return BlurTask{sd, target_kind, GpuCacheHandle{}, region, uv_rect_kind};
  };
  // The height deviation belongs to this pass and the width deviation to the next one, which reads
  // this pass as its child.
  std::optional<RenderTaskId> vertical =
      add_task(graph, make_task(dynamic(size),
                                RenderTaskKind{RenderTaskKind::VerticalBlur{blur(std_dev.height)}},
                                {source}, clear_mode));
  if (!vertical) return std::nullopt;
  std::optional<RenderTaskId> horizontal =
      add_task(graph, make_task(dynamic(size),
                                RenderTaskKind{RenderTaskKind::HorizontalBlur{blur(std_dev.width)}},
                                {*vertical}, clear_mode));
  if (!horizontal) return std::nullopt;
  // The horizontal pass holds the finished blur, so its id is the one to keep.
  if (blur_cache) blur_cache->insert_or_assign(blur_key, *horizontal);
  return horizontal;
}

std::optional<RenderTaskId> RenderTask::new_scaling_with_padding(
    std::variant<ImageCacheKey, RenderTaskId> source, RenderTaskGraph& graph,
    RenderTargetKind target_kind, geom::DeviceIntSize size, geom::DeviceIntSideOffsets padding) {
  const RenderTaskId* task = std::get_if<RenderTaskId>(&source);
  std::optional<ImageCacheKey> image;
  UvLayout uv_rect_kind{UvLayout::Rect{}};
  if (task) {
    // Carrying the layout over from the source lets it survive a chain of halvings.
    uv_rect_kind = graph[*task].uv_rect_kind();
  } else {
    image = std::get<ImageCacheKey>(source);
  }
  RenderTaskKind kind{
      RenderTaskKind::Scaling{target_kind, std::move(image), std::move(uv_rect_kind), padding}};
  std::optional<RenderTask> scaling =
      make_task(dynamic(size), std::move(kind), {}, TargetClearMode::DontCare);
  // Done after creation because a refused size leaves no task to add the child to.
  if (scaling && task) scaling->children.push_back(*task);
  return add_task(graph, std::move(scaling));
}

// Handles the primitives in order, keeping one output per node so that later nodes can refer to
// earlier ones. Without primitives the source itself is the result. On failure the tasks added so
// far stay in the graph.
std::optional<RenderTaskId> RenderTask::new_svg_filter(
    std::span<const api::FilterPrimitive> filter_primitives,
    std::span<const SFilterData> filter_datas, RenderTaskGraph& graph,
    geom::DeviceIntSize content_size, const UvLayout& uv_rect_kind, RenderTaskId src,
    float device_pixel_scale) {
  if (filter_primitives.empty()) return src;

  // Each node's output, in the node's colour space.
  std::vector<RenderTaskId> outputs;
  outputs.reserve(filter_primitives.size());
  // Counts component-transfer nodes, not primitives: the second such node reads entry 1 wherever
  // it stands in the list.
  size_t next_filter_data = 0;

  auto step = [&](SvgFilterStep s, std::initializer_list<RenderTaskId> inputs) {
    return add_svg_step(graph, content_size, uv_rect_kind, std::move(s), inputs);
  };
  auto blur_of = [&](RenderTaskId input, float radius) {
    // The radius serves as the standard deviation once scaled to device pixels: 3 at scale 2 gives
    // 6, which new_blur halves to 3 if the content is at least 8 pixels on both sides. No cache is
    // passed, because its keys could not tell the inputs of different nodes apart.
    const float sd = radius * device_pixel_scale;
    return new_blur({sd, sd}, input, graph, RenderTargetKind::Color, TargetClearMode::Transparent,
                    nullptr, content_size);
  };

  for (size_t i = 0; i < filter_primitives.size(); ++i) {
    const api::FilterPrimitive& primitive = filter_primitives[i];
    const bool linear = primitive.color_space == api::ColorSpace::LinearRgb;

    // The task an input reads, converted into this node's colour space. An input that names no
    // earlier node reads the source content, which is sRGB.
    auto resolve = [&](const api::FilterPrimitiveInput& input) -> std::optional<RenderTaskId> {
      std::optional<uint64_t> index = input.to_index(i);
      RenderTaskId task = src;
      api::ColorSpace space = api::ColorSpace::Srgb;
      // Here outputs holds exactly i entries, so a reference to the node itself or to a later one
      // falls back to the source.
      if (index && *index < outputs.size()) {
        task = outputs[*index];
        space = filter_primitives[*index].color_space;
      }
      if (space == primitive.color_space) return task;
      // The spaces differ at this point, so a linear node means an sRGB input. A conversion is
      // made per use; two nodes that read the same input in another space get a task each.
      if (linear) return step({SvgFilterStep::SrgbToLinear{}}, {task});
      return step({SvgFilterStep::LinearToSrgb{}}, {task});
    };

    std::optional<RenderTaskId> output;
    auto one_input = [&](const api::FilterPrimitiveInput& in, SvgFilterStep s) {
      std::optional<RenderTaskId> input = resolve(in);
      if (!input) return std::optional<RenderTaskId>{};
      return step(std::move(s), {*input});
    };
    // The first input is resolved before the second and stays first among the children. Both may
    // name the same node.
    auto two_inputs = [&](const api::FilterPrimitiveInput& a, const api::FilterPrimitiveInput& b,
                          SvgFilterStep s) {
      std::optional<RenderTaskId> first = resolve(a);
      if (!first) return std::optional<RenderTaskId>{};
      std::optional<RenderTaskId> second = resolve(b);
      if (!second) return std::optional<RenderTaskId>{};
      return step(std::move(s), {*first, *second});
    };
    using K = api::FilterPrimitiveKind;
    std::visit(
        Overloaded{
            [&](const K::Identity& p) { output = resolve(p.input); },
            [&](const K::Blend& p) {
              output = two_inputs(p.input1, p.input2, {SvgFilterStep::Blend{p.mode}});
            },
            [&](const K::Flood& p) { output = step({SvgFilterStep::Flood{p.color}}, {}); },
            [&](const K::Blur& p) {
              // new_blur takes size and layout from its source, so this step first copies the
              // input, whatever its location, into a target with the content size and the filter's
              // own layout.
              std::optional<RenderTaskId> identity =
                  one_input(p.input, {SvgFilterStep::Identity{}});
              if (identity) output = blur_of(*identity, p.radius);
            },
            [&](const K::Opacity& p) {
              output = one_input(p.input, {SvgFilterStep::Opacity{p.opacity}});
            },
            [&](const K::ColorMatrix& p) {
              output = one_input(p.input, {SvgFilterStep::ColorMatrix{p.matrix}});
            },
            [&](const K::DropShadow& p) {
              // Resolved once and used twice, for the shifted copy to be blurred and for the final
              // step, so a colour conversion is not repeated.
              std::optional<RenderTaskId> input = resolve(p.input);
              // Returning with output still empty makes the check after the visit fail the whole
              // filter.
              if (!input) return;
              const geom::DeviceVector offset{p.shadow.offset.x * device_pixel_scale,
                                              p.shadow.offset.y * device_pixel_scale};
              std::optional<RenderTaskId> moved = step({SvgFilterStep::Offset{offset}}, {*input});
              if (!moved) return;
              std::optional<RenderTaskId> blurred = blur_of(*moved, p.shadow.blur_radius);
              if (!blurred) return;
              output = step({SvgFilterStep::DropShadow{p.shadow.color}}, {*input, *blurred});
            },
            [&](const K::ComponentTransfer& p) {
              // A node without filter data of its own, or with functions that are all
              // identity, passes its input through unchanged.
              if (next_filter_data >= filter_datas.size() ||
                  filter_datas[next_filter_data].is_identity()) {
                // An identity entry is still used up, or the next component-transfer node would
                // read this node's data. Skipping the step also keeps identity data away from
                // push_filter_data, which refuses it.
                if (next_filter_data < filter_datas.size()) next_filter_data += 1;
                output = resolve(p.input);
                return;
              }
              output = one_input(
                  p.input, {SvgFilterStep::ComponentTransfer{filter_datas[next_filter_data]}});
              next_filter_data += 1;
            },
            [&](const K::Offset& p) {
              const geom::DeviceVector offset{p.offset.x * device_pixel_scale,
                                              p.offset.y * device_pixel_scale};
              output = one_input(p.input, {SvgFilterStep::Offset{offset}});
            },
            [&](const K::Composite& p) {
              output = two_inputs(p.input1, p.input2, {SvgFilterStep::Composite{p.op}});
            },
        },
        primitive.kind.value);
    if (!output) return std::nullopt;
    // Exactly one id is added per node, even when it is just the id of an input, so positions in
    // outputs match positions in the primitive list. resolve depends on this.
    outputs.push_back(*output);
  }

  // The result is handed back in sRGB, as the source came in, so a last node in linear space needs
  // one more step.
  if (filter_primitives.back().color_space == api::ColorSpace::LinearRgb) {
    return step({SvgFilterStep::LinearToSrgb{}}, {outputs.back()});
  }
  return outputs.back();
}

// ---- queries and updates ----

void RenderTask::mark_for_saving() {
  // The index set here is a placeholder that marks the task as waiting for a real saved target.
  // Locations in a texture or picture cache are fatal.
  if (std::holds_alternative<RenderTaskLocation::Fixed>(location.value) ||
      std::holds_alternative<RenderTaskLocation::Dynamic>(location.value)) {
    saved_index = kPendingSavedTargetIndex;
    return;
  }
  fatal("Unable to mark a permanently cached task for saving!");
}

RenderTargetKind RenderTask::target_kind() const {
  return std::visit([](const auto& k) { return target_kind_of(k); }, kind.value);
}

UvLayout RenderTask::uv_rect_kind() const {
  using K = RenderTaskKind;
  // The two fatal cases spell out their return type because std::visit needs the same type from
  // each alternative. Kinds not named here report a plain rectangle.
  return std::visit(
      Overloaded{
          [](const K::Picture& t) { return t.uv_rect_kind.get(); },
          [](const K::VerticalBlur& t) { return t.uv_rect_kind.get(); },
          [](const K::HorizontalBlur& t) { return t.uv_rect_kind.get(); },
          [](const K::Scaling& t) { return t.uv_rect_kind.get(); },
          [](const K::SvgFilter& t) { return t.uv_rect_kind.get(); },
          [](const K::ClipMask&) -> UvLayout { fatal("bug: unexpected render task"); },
          [](const K::Readback&) -> UvLayout { fatal("bug: unexpected render task"); },
          [](const auto&) { return UvLayout{UvLayout::Rect{}}; },
      },
      kind.value);
}

// Works for the four kinds that write_gpu_blocks gives an address to; a scaling task has a layout
// but is fatal here. The data is requested under the handle in write_gpu_blocks, so that call
// comes first.
GpuCacheAddress RenderTask::get_texture_address(const GpuCache& gpu_cache) const {
  using K = RenderTaskKind;
  const GpuCacheHandle* handle =
      std::visit(Overloaded{
                     [](const K::Picture& t) { return &t.uv_rect_handle; },
                     [](const K::VerticalBlur& t) { return &t.uv_rect_handle; },
                     [](const K::HorizontalBlur& t) { return &t.uv_rect_handle; },
                     [](const K::SvgFilter& t) { return &t.uv_rect_handle; },
                     [](const auto&) -> const GpuCacheHandle* {
                       fatal("texture handle not supported for this task kind");
                     },
                 },
                 kind.value);
  return gpu_cache.get_address(*handle);
}

void RenderTask::write_gpu_blocks(GpuCache& gpu_cache) {
  using K = RenderTaskKind;
  GpuCacheHandle* uv_rect_handle = nullptr;
  const TaskUvLayout* uv_rect_kind = nullptr;
  K::SvgFilter* filter = nullptr;
  // Gathers pointers into the task's own kind, so the writing below is shared by the four kinds.
  // Other kinds leave the pointers null and have nothing to write.
  std::visit(Overloaded{
                 [&](K::Picture& t) {
                   uv_rect_handle = &t.uv_rect_handle;
                   uv_rect_kind = &t.uv_rect_kind;
                 },
                 [&](K::VerticalBlur& t) {
                   uv_rect_handle = &t.uv_rect_handle;
                   uv_rect_kind = &t.uv_rect_kind;
                 },
                 [&](K::HorizontalBlur& t) {
                   uv_rect_handle = &t.uv_rect_handle;
                   uv_rect_kind = &t.uv_rect_kind;
                 },
                 [&](K::SvgFilter& t) {
                   uv_rect_handle = &t.uv_rect_handle;
                   uv_rect_kind = &t.uv_rect_kind;
                   filter = &t;
                 },
                 [](auto&) {},
             },
             kind.value);
  if (!uv_rect_handle) return;

  const auto [rect, layer] = location.target_rect();
  // An empty request means there is nothing to write for this handle now.
  if (std::optional<GpuDataRequest> request = gpu_cache.request(*uv_rect_handle)) {
    // The corners are in target pixels, not normalised: origin (16, 32) with size 100x50 gives
    // (16, 32) and (116, 82).
    const geom::DevicePoint p0{static_cast<float>(rect.origin.x),
                               static_cast<float>(rect.origin.y)};
    const geom::DevicePoint p1{static_cast<float>(rect.origin.x + rect.size.width),
                               static_cast<float>(rect.origin.y + rect.size.height)};
    ImageSource{p0, p1, static_cast<float>(layer), {0, 0, 0}, uv_rect_kind->get()}.write_gpu_blocks(
        *request);
  }

  // Requested apart from the rectangle, under its own handle, so either can be written without the
  // other.
  if (filter && has_extra_data(*filter->info)) {
    // Created on first use and then kept, so later calls ask for the same cache entry.
    if (!filter->extra_gpu_cache_handle) filter->extra_gpu_cache_handle = GpuCacheHandle{};
    if (std::optional<GpuDataRequest> request =
            gpu_cache.request(*filter->extra_gpu_cache_handle)) {
      write_extra_data(*filter->info, *request);
    }
  }
}

// The channel order is fixed, and the total length varies: a linear red, identity green, table
// blue and identity alpha push 1 + 0 + 64 + 0 = 65 blocks.
void push_filter_data(const SFilterData& data, GpuDataRequest& request) {
  push_component_transfer_data(data.r_func, request);
  push_component_transfer_data(data.g_func, request);
  push_component_transfer_data(data.b_func, request);
  push_component_transfer_data(data.a_func, request);
  // With four identity channels no block would have been pushed, leaving the request empty.
  // new_svg_filter passes such nodes through without a step.
  if (data.is_identity()) fatal("assertion failed: !self.is_identity()");
}

}  // namespace vexil
