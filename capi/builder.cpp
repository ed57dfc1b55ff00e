// Exports of the display-list builder: rectangles, images, borders, box shadows, shadows,
// gradients, clips and reference frames. Every export takes the builder leniently; a push whose
// common properties are null pushes nothing and reads nothing else.
#include "capi/builder_handles.h"
#include "capi/value_handles.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace vexil::capi {

using api::AlphaType;
using api::BorderRadius;
using api::BoxShadowClipMode;
using api::ClipId;
using api::ColorF;
using api::CommonItemProperties;
using api::ComplexClipRegion;
using api::DisplayListBuilder;
using api::ExtendMode;
using api::GradientStop;
using api::ImageKey;
using api::ImageRendering;
using api::LayoutSize;
using api::SpatialId;
using api::TransformStyle;

namespace {

// Borrows the builder, then the common properties, and runs the push with both; nothing when
// either is null.
template <typename Push>
void push_item(VexilDisplayListBuilder* builder, VexilCommonItemProperties* props, Push&& push) {
  // The builder is borrowed first, so with a null builder the properties are never looked at. The
  // order matters to callers too: `push` runs last, and a handle it would consume stays with the
  // host when either of these is null.
  boxed(builder).with_not_null([&](DisplayListBuilder& b) {
    // `push` gets its own copy of the properties, so the host's handle keeps its value and can
    // serve for the next item.
    boxed(props).with_not_null([&](CommonItemProperties& p) { push(b, CommonItemProperties(p)); });
  });
}

// `function` is the C name of the calling export; it goes into the refusal line, so each caller
// passes its own. The byte is compared with the enumeration's largest tag before the cast: a value
// equal to that tag passes, one above it gives nothing.
std::optional<ImageRendering> image_rendering(const char* function, uint8_t value) {
  return checked_enum<ImageRendering>(function, value, "an image rendering");
}

// Same check as `image_rendering`, against the largest tag of `AlphaType`. Callers must test the
// result before using it, since a refused byte yields an empty optional and not a default mode.
std::optional<AlphaType> alpha_type(const char* function, uint8_t value) {
  return checked_enum<AlphaType>(function, value, "an alpha type");
}

// Used by `create_gradient`, which calls it before taking the stops; an empty result there ends
// the call with the stops still in the host's handle.
std::optional<ExtendMode> extend_mode(const char* function, uint8_t value) {
  return checked_enum<ExtendMode>(function, value, "an extend mode");
}

// A pop with nothing of its kind open writes nothing: the scene walk would end the list there and
// drop every item after it. One line names the export and what is open.
void report_surplus_pop(const char* function, const char* what, const DisplayListBuilder& list) {
  // The result of `describe_open()` lives until the end of this whole statement, so the pointer
  // from `c_str()` is still good while `fprintf` reads it.
  std::fprintf(stderr, "%s: %s (open: %s); nothing is written\n", function, what,
               list.describe_open().c_str());
  // Pushes the line out at once, even where the host has given standard error a buffer.
  std::fflush(stderr);
}

// The pair a non-drawing item lives in, both copied; nothing after a misuse.
std::optional<api::SpaceAndClip> space_and_clip(VexilClipId* clip, VexilSpatialId* spatial) {
  // The clip is read first and a failure returns at once, so a call with both handles bad reports
  // one misuse and not two.
  const std::optional<ClipId> c = copy_of(clip);
  if (!c) return std::nullopt;
  const std::optional<SpatialId> s = copy_of(spatial);
  if (!s) return std::nullopt;
  // The spatial id comes first in the pair although the clip is the first parameter; swapping them
  // here would mix up the two ids.
  return api::SpaceAndClip{*s, *c};
}

// The gradient create functions: the builder, the geometry pointers and the enumeration are
// checked before the stops are taken, so that a refused call leaves the host its stops.
template <typename Handle, typename Create>
Handle* create_gradient(VexilDisplayListBuilder* builder, const char* function, const float* a,
                        const float* b, VexilGradientStopVector* stops, uint8_t mode,
                        Create&& create) {
  // The cast gives the fallback the type `Handle*`, the same as the lambda returns; a bare
  // `nullptr` would have the type `std::nullptr_t`. A null builder returns this fallback and
  // leaves the stops untouched.
  return boxed(builder).with_not_null_return(
      static_cast<Handle*>(nullptr), [&](DisplayListBuilder& list) -> Handle* {
        // What `a` and `b` point at depends on the caller: two points for a linear gradient, a
        // centre and a pair of radii for a radial one. Both are two floats long. A null one is
        // refused without a message.
        if (a == nullptr || b == nullptr) return nullptr;
        const std::optional<ExtendMode> extend = extend_mode(function, mode);
        if (!extend) return nullptr;
        // From here on the stops belong to this call: the host's handle has been emptied, and
        // using it for a second gradient returns null.
        std::optional<std::vector<GradientStop>> taken = take(stops);
        if (!taken) return nullptr;
        // The span views `taken`, which dies when this lambda returns, so `create` has to finish
        // with the stops before then and must not hand back anything that still points at them.
        return new_handle<Handle>(
            create(list, a, b, std::span<const GradientStop>(*taken), *extend));
      });
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

// The pipeline handle is read strictly, as in `copy_of`, and its id is passed by value, so the
// host keeps that handle. The content size is taken as given, with no range check here.
VexilDisplayListBuilder* vexil_display_list_builder_create(VexilPipelineId* pipeline,
                                                           float content_width,
                                                           float content_height) noexcept {
  return boxed(pipeline).with_value([&](vexil::api::PipelineId p) {
    return new_handle<VexilDisplayListBuilder>(
        DisplayListBuilder::new_(p, LayoutSize{content_width, content_height}));
  });
}

// Ends the builder handle alone. Clip ids, spatial ids and gradients returned by the other exports
// live in handles of their own and need their own drop.
void vexil_display_list_builder_drop(VexilDisplayListBuilder* builder) noexcept {
  drop_handle(builder);
}

// `size` is a host-made cell: the host owns both the cell and the struct it points at, and the
// result is written into that struct in place. Nothing is allocated, and if the builder or the
// cell is null the struct keeps its former contents, so the host should not read it as a fresh
// result.
void vexil_display_list_get_content_size(VexilDisplayListBuilder* builder,
                                         VexilLayoutSize** size) noexcept {
  boxed(builder).with_not_null([&](DisplayListBuilder& b) {
    boxed(size).with_not_null([&](::VexilLayoutSize& s) {
      s.width = b.content_size().width;
      s.height = b.content_size().height;
    });
  });
}

// The colour comes as four plain floats and not as a handle, so nothing beyond the builder and the
// properties can be refused. The components are passed on without clamping.
void vexil_display_list_push_rect(VexilDisplayListBuilder* builder,
                                  VexilCommonItemProperties* props, float r, float g, float b,
                                  float a) noexcept {
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    list.push_rect(common, ColorF{r, g, b, a});
  });
}

// The arguments are all checked before the list is touched, so a refused call leaves no partial
// item. Key and colour are copied, and the host can use both handles again.
void vexil_display_list_push_image(VexilDisplayListBuilder* builder,
                                   VexilCommonItemProperties* props, const float* bounds,
                                   uint8_t rendering, uint8_t alpha, VexilImageKey* key,
                                   VexilColor* color) noexcept {
  constexpr const char* kFunction = "vexil_display_list_push_image";
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    const std::optional<ImageKey> k = copy_of(key);
    if (!k) return;
    const std::optional<ColorF> c = copy_of(color);
    // A bad colour handle has already been reported by `copy_of`; null bounds are refused
    // silently.
    if (!c || bounds == nullptr) return;
    const std::optional<ImageRendering> rendering_mode = image_rendering(kFunction, rendering);
    if (!rendering_mode) return;
    const std::optional<AlphaType> alpha_mode = alpha_type(kFunction, alpha);
    if (!alpha_mode) return;
    // `bounds` must hold four floats, origin then size: {10, 20, 100, 50} is a rectangle at (10,
    // 20), 100 wide and 50 high.
    list.push_image(common, rect_at(bounds), *rendering_mode, *alpha_mode, *k, *c);
  });
}

// Differs from the plain image push in taking the colour as floats and in two extra sizes: the
// stretch size and the spacing. Neither is checked here, so zero or negative values reach the list
// as they are.
void vexil_display_list_push_repeating_image(VexilDisplayListBuilder* builder,
                                             VexilCommonItemProperties* props, const float* bounds,
                                             float stretch_width, float stretch_height,
                                             float spacing_width, float spacing_height,
                                             uint8_t rendering, uint8_t alpha, VexilImageKey* key,
                                             float r, float g, float b, float a) noexcept {
  constexpr const char* kFunction = "vexil_display_list_push_repeating_image";
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    const std::optional<ImageKey> k = copy_of(key);
    // The key is read before the bounds are tested, so a bad key is reported even when the bounds
    // are null as well.
    if (!k || bounds == nullptr) return;
    const std::optional<ImageRendering> rendering_mode = image_rendering(kFunction, rendering);
    if (!rendering_mode) return;
    const std::optional<AlphaType> alpha_mode = alpha_type(kFunction, alpha);
    if (!alpha_mode) return;
    list.push_repeating_image(common, rect_at(bounds), LayoutSize{stretch_width, stretch_height},
                              LayoutSize{spacing_width, spacing_height}, *rendering_mode,
                              *alpha_mode, *k, ColorF{r, g, b, a});
  });
}

// `bounds` and `widths` must each point at four readable floats. The border is copied, so one
// border handle can be pushed many times.
void vexil_display_list_push_normal_border(VexilDisplayListBuilder* builder,
                                           VexilCommonItemProperties* props, const float* bounds,
                                           const float* widths,
                                           VexilNormalBorder* border) noexcept {
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    // Tested before the border handle is read: with a null pointer here, a bad border handle goes
    // unreported.
    if (bounds == nullptr || widths == nullptr) return;
    const std::optional<vexil::api::NormalBorder> details = copy_of(border);
    if (!details) return;
    // The widths are taken in the field order of `LayoutSideOffsets`, `widths[0]` first, and are
    // not reordered.
    list.push_border(common, rect_at(bounds),
                     vexil::api::LayoutSideOffsets{widths[0], widths[1], widths[2], widths[3]},
                     vexil::api::BorderDetails{*details});
  });
}

// Three handles are read here, in the order offset, colour, radius, and then the clip mode is
// checked. The first failure ends the call, so at most one of them is reported and no item is
// written.
void vexil_display_list_push_box_shadow(VexilDisplayListBuilder* builder,
                                        VexilCommonItemProperties* props, float x, float y,
                                        float width, float height, VexilLayoutVector** offset,
                                        VexilColor* color, float blur_radius, float spread_radius,
                                        VexilBorderRadius* radius, uint8_t clip_mode) noexcept {
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    // The offset is a host-made cell holding the C struct, so what is copied is a
    // `::VexilLayoutVector`; it is turned into the engine's vector type at the push below.
    const std::optional<::VexilLayoutVector> o = copy_of(offset);
    if (!o) return;
    const std::optional<ColorF> c = copy_of(color);
    if (!c) return;
    const std::optional<BorderRadius> r = copy_of(radius);
    if (!r) return;
    const std::optional<BoxShadowClipMode> mode = checked_enum<BoxShadowClipMode>(
        "vexil_display_list_push_box_shadow", clip_mode, "a box-shadow clip mode");
    if (!mode) return;
    list.push_box_shadow(common, {{x, y}, {width, height}}, vexil::api::LayoutVector{o->x, o->y},
                         *c, blur_radius, spread_radius, *r, *mode);
  });
}

// A shadow has no common properties, so this export does not go through `push_item`: it takes its
// clip and spatial node directly. It opens a scope that `vexil_display_list_pop_all_shadows` later
// closes. Any nonzero `inflate` counts as true.
void vexil_display_list_push_shadow(VexilDisplayListBuilder* builder, VexilClipId* parent_clip,
                                    VexilSpatialId* parent_spatial, VexilShadow* shadow,
                                    uint8_t inflate) noexcept {
  boxed(builder).with_not_null([&](DisplayListBuilder& list) {
    const std::optional<vexil::api::SpaceAndClip> parent =
        space_and_clip(parent_clip, parent_spatial);
    // The shadow is read only when the parent pair was good, so one bad call does not report a
    // second misuse.
    const std::optional<vexil::api::Shadow> s = parent ? copy_of(shadow) : std::nullopt;
    // The refusal is noted on the list and not simply dropped, because the host will still send
    // the pop that belongs to this push. With a null builder there is no list to note it on.
    if (!s) return list.note_refused_shadow();
    list.push_shadow(*parent, *s, inflate != 0);
  });
}

void vexil_display_list_pop_all_shadows(VexilDisplayListBuilder* builder) noexcept {
  boxed(builder).with_not_null([](DisplayListBuilder& list) {
    // The count is tested before anything is written. At zero the list stays as it is and the host
    // gets a line on standard error instead.
    if (list.open_shadows() == 0)
      return report_surplus_pop("vexil_display_list_pop_all_shadows", "no shadow is open", list);
    list.pop_all_shadows();
  });
}

// `start` and `end` each point at two floats, x then y. The stops are consumed on success; the
// gradient comes back in a new handle, to be spent by `vexil_display_list_push_linear_gradient`.
// The builder is needed to make the gradient, but no item is pushed by this call.
VexilLinearGradient* vexil_display_list_create_linear_gradient(VexilDisplayListBuilder* builder,
                                                               const float* start, const float* end,
                                                               VexilGradientStopVector* stops,
                                                               uint8_t extend) noexcept {
  return create_gradient<VexilLinearGradient>(
      builder, "vexil_display_list_create_linear_gradient", start, end, stops, extend,
      [](DisplayListBuilder& list, const float* a, const float* b, std::span<const GradientStop> s,
         ExtendMode mode) { return list.create_gradient(point_at(a), point_at(b), s, mode); });
}

VexilRadialGradient* vexil_display_list_create_radial_gradient(VexilDisplayListBuilder* builder,
                                                               const float* center,
                                                               const float* radius,
                                                               VexilGradientStopVector* stops,
                                                               uint8_t extend) noexcept {
  return create_gradient<VexilRadialGradient>(
      builder, "vexil_display_list_create_radial_gradient", center, radius, stops, extend,
      [](DisplayListBuilder& list, const float* a, const float* b, std::span<const GradientStop> s,
         ExtendMode mode) {
        // The radius is read as a size, so it needs two floats, one for each axis: {40, 20} gives
        // different horizontal and vertical radii, and a circle needs the same number twice.
        return list.create_radial_gradient(point_at(a), size_at(b), s, mode);
      });
}

// Consumes the gradient: one created gradient serves one push, and a second push with the same
// handle adds no item.
void vexil_display_list_push_linear_gradient(VexilDisplayListBuilder* builder,
                                             VexilCommonItemProperties* props, const float* bounds,
                                             VexilLinearGradient* gradient, const float* tile_size,
                                             const float* tile_spacing) noexcept {
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    // Tested before `take`, so that a call refused for a null pointer leaves the gradient with the
    // host. The same holds for a null builder or null properties, where this lambda never runs.
    if (bounds == nullptr || tile_size == nullptr || tile_spacing == nullptr) return;
    const std::optional<vexil::api::LinearGradient> g = take(gradient);
    if (!g) return;
    list.push_gradient(common, rect_at(bounds), *g, size_at(tile_size), size_at(tile_spacing));
  });
}

// Follows the same order as the linear push: pointers first, then the gradient is taken, then the
// item is written. `bounds` needs four floats, `tile_size` and `tile_spacing` two each.
void vexil_display_list_push_radial_gradient(VexilDisplayListBuilder* builder,
                                             VexilCommonItemProperties* props, const float* bounds,
                                             VexilRadialGradient* gradient, const float* tile_size,
                                             const float* tile_spacing) noexcept {
  push_item(builder, props, [&](DisplayListBuilder& list, const CommonItemProperties& common) {
    if (bounds == nullptr || tile_size == nullptr || tile_spacing == nullptr) return;
    const std::optional<vexil::api::RadialGradient> g = take(gradient);
    if (!g) return;
    list.push_radial_gradient(common, rect_at(bounds), *g, size_at(tile_size),
                              size_at(tile_spacing));
  });
}

// Returns the new clip's id in a handle of its own, or null when the builder or either parent
// handle is refused.
VexilClipId* vexil_display_list_define_clip(VexilDisplayListBuilder* builder,
                                            VexilClipId* parent_clip,
                                            VexilSpatialId* parent_spatial, float x, float y,
                                            float width, float height,
                                            VexilComplexClipRegionVector* regions,
                                            VexilImageMask** mask) noexcept {
  return boxed(builder).with_not_null_return(
      static_cast<VexilClipId*>(nullptr), [&](DisplayListBuilder& list) -> VexilClipId* {
        const std::optional<vexil::api::SpaceAndClip> parent =
            space_and_clip(parent_clip, parent_spatial);
        // Returns before the regions are consumed, so after a bad parent the host still holds
        // them.
        if (!parent) return nullptr;
        // Null or already taken: a clip without regions, and likewise without a mask.
        std::vector<ComplexClipRegion> complex = boxed(regions).with_not_null_value_consumed(
            [](std::vector<ComplexClipRegion>&& v) { return std::move(v); });
        std::optional<vexil::api::ClipImageMask> image_mask;
        // The mask is a host-made cell, so there are two pointers to test: the cell itself and the
        // struct it points at. Either being null means no mask, with no report.
        if (mask != nullptr && *mask != nullptr) {
          // The cast relies on `HostImageMask` having the same size and field offsets as the C
          // struct, which the static assertions in builder_handles.h check. Reading `repeat` as a
          // byte lets a host value such as 2 count as true, where loading it as a `bool` would be
          // undefined.
          const HostImageMask& m = *reinterpret_cast<const HostImageMask*>(*mask);
          image_mask = vexil::api::ClipImageMask{
              ImageKey{vexil::api::IdNamespace{m.image_namespace}, m.image_id},
              {{m.x, m.y}, {m.width, m.height}},
              m.repeat != 0};
        }
        // `complex` and `image_mask` are locals, and the span points into the first, so the list
        // has to copy what it keeps before this call returns.
        const ClipId id = list.define_clip(*parent, {{x, y}, {width, height}},
                                           std::span<const ComplexClipRegion>(complex), image_mask);
        return new_handle<VexilClipId>(ClipId(id));
      });
}

// A call with a valid builder must be matched by one
// `vexil_display_list_builder_pop_reference_frame`, even when it returned null. A null builder
// also returns null, but opens nothing.
VexilSpatialId* vexil_display_list_builder_push_reference_frame_transform_value(
    VexilDisplayListBuilder* builder, const float* origin, VexilSpatialId* parent_spatial,
    uint8_t transform_style, const float* transform) noexcept {
  return boxed(builder).with_not_null_return(
      static_cast<VexilSpatialId*>(nullptr), [&](DisplayListBuilder& list) -> VexilSpatialId* {
        // A refused frame still opens a scope, so that the host's pop closes it and not the
        // frame around it.
        const auto refuse = [&list]() -> VexilSpatialId* {
          // Every refusal below goes through here; a plain `return nullptr` in a new check would
          // leave the host's pops one ahead of the scopes.
          list.note_refused_reference_frame();
          return nullptr;
        };
        if (origin == nullptr) return refuse();
        const std::optional<SpatialId> parent = copy_of(parent_spatial);
        if (!parent || transform == nullptr) return refuse();
        const std::optional<TransformStyle> style = checked_enum<TransformStyle>(
            "vexil_display_list_builder_push_reference_frame_transform_value", transform_style,
            "a transform style");
        if (!style) return refuse();
        std::array<float, 16> m{};
        // `transform` must point at 16 readable floats. They are copied in the host's order,
        // element i to element i, with no transposition.
        for (size_t i = 0; i < m.size(); ++i) m[i] = transform[i];
        const SpatialId id = list.push_reference_frame(
            point_at(origin), *parent, *style,
            vexil::api::PropertyBinding<vexil::api::LayoutTransform>::plain(
                vexil::api::LayoutTransform::from_array(m)),
            vexil::api::ReferenceFrameKind{vexil::api::ReferenceFrameKind::Transform{}});
        // The host gets a copy of the id in a new handle, which it can pass as the parent of later
        // frames and clips.
        return new_handle<VexilSpatialId>(SpatialId(id));
      });
}

void vexil_display_list_builder_pop_reference_frame(VexilDisplayListBuilder* builder) noexcept {
  boxed(builder).with_not_null([](DisplayListBuilder& list) {
    // Guards against a pop with no frame open: the list is left unchanged and the export's name
    // and the open scopes are reported.
    if (list.open_reference_frames() == 0)
      return report_surplus_pop("vexil_display_list_builder_pop_reference_frame",
                                "no reference frame is open", list);
    list.pop_reference_frame();
  });
}

}  // extern "C"
