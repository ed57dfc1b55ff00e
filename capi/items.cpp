// Exports of the item parameter values: common item properties, border radii, border sides and
// normal borders, complex clip regions and their vectors, gradient stops and their vectors,
// shadows, and the drops of the gradient records.
#include "capi/builder_handles.h"
#include "capi/value_handles.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace vexil::capi {

using api::BorderRadius;
using api::BorderSide;
using api::BorderStyle;
using api::ClipId;
using api::ClipMode;
using api::ColorF;
using api::CommonItemProperties;
using api::ComplexClipRegion;
using api::GradientStop;
using api::LayoutSize;
using api::NormalBorder;
using api::Shadow;
using api::SpatialId;

namespace {

using RegionVector = std::vector<ComplexClipRegion>;

// Turns a raw number from the C side into a BorderStyle before it is used as one. The result is
// empty when checked_enum refuses the number, so a caller has to test it before dereferencing. The
// function argument is the name of the export that was called.
std::optional<BorderStyle> border_style(const char* function, uint32_t style) {
  return checked_enum<BorderStyle>(function, style, "a border style");
}

// The same check for clip modes, used by vexil_complex_clip_region_set_mode and
// vexil_complex_clip_region_vector_add_region. Both leave their target unchanged when the result
// is empty.
std::optional<ClipMode> clip_mode(const char* function, uint32_t mode) {
  return checked_enum<ClipMode>(function, mode, "a clip mode");
}

// The common part of vexil_normal_border_uniform and vexil_normal_border_uniform_size, which
// differ only in how they build the radius. One side value is copied into all four sides, so a
// later change to one side leaves the other three alone.
VexilNormalBorder* uniform_border(const char* function, ColorF color, uint32_t style,
                                  BorderRadius radius) {
  const std::optional<BorderStyle> s = border_style(function, style);
  // A refused style ends here, before a handle exists, so the host gets null and has nothing to
  // drop.
  if (!s) return nullptr;
  const BorderSide side{color, *s};
  // The last value is do_aa: uniform borders start with anti-aliasing on, while
  // vexil_normal_border_default starts with it off.
  return new_handle<VexilNormalBorder>(NormalBorder{side, side, side, side, radius, true});
}

// The component of one corner, 0.0 for a null handle.
template <LayoutSize BorderRadius::*Corner, float LayoutSize::*Component>
float corner_get(VexilBorderRadius* radius) {
  // Both member pointers are template arguments, so the choice is fixed at compile time: with
  // top_left and width this reads r.top_left.width. A result of 0.0 can also be a real zero
  // component.
  return boxed(radius).with_not_null_return(0.0f,
                                            [](BorderRadius& r) { return (r.*Corner).*Component; });
}

// Replaces the width and height of one corner together and leaves the other three corners as they
// are. The numbers are stored as given, without a range check.
template <LayoutSize BorderRadius::*Corner>
void corner_set(VexilBorderRadius* radius, float width, float height) {
  boxed(radius).with_not_null([&](BorderRadius& r) { r.*Corner = LayoutSize{width, height}; });
}

// Hands out a copy of one side in a new handle, which the host has to drop. To change a side, the
// host passes a side handle to the matching setter, because the copy has no link back to the
// border.
template <BorderSide NormalBorder::*Side>
VexilBorderSide* side_get(VexilNormalBorder* border) {
  // The cast gives the fallback the same pointer type as the lambda's result; a bare nullptr would
  // have the type std::nullptr_t.
  return boxed(border).with_not_null_return(
      static_cast<VexilBorderSide*>(nullptr),
      [](NormalBorder& b) { return new_handle<VexilBorderSide>(BorderSide(b.*Side)); });
}

// Stores a copy of the side's value, so the side handle stays with the host, which can use it for
// several sides or borders and still has to drop it.
template <BorderSide NormalBorder::*Side>
void side_set(VexilNormalBorder* border, VexilBorderSide* side) {
  boxed(border).with_not_null([&](NormalBorder& b) {
    // An empty copy means there is no side to take, and the border keeps the one it had.
    if (auto s = copy_of(side)) b.*Side = *s;
  });
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

// Common item properties.

VexilCommonItemProperties* vexil_common_item_properties_default(void) noexcept {
  // The values are matched to the fields by position, so this list depends on the declaration
  // order in CommonItemProperties. The item starts with an empty clip rectangle, no valid clip,
  // spatial id 0 of pipeline (0, 0) and no flags.
  return new_handle<VexilCommonItemProperties>(CommonItemProperties{
      {}, ClipId::invalid(), SpatialId::new_(0, vexil::api::PipelineId{0, 0}), std::nullopt, {}});
}

void vexil_common_item_properties_set_clip_rect(VexilCommonItemProperties* props, float x, float y,
                                                float width, float height) noexcept {
  boxed(props).with_not_null([&](CommonItemProperties& p) {
    // The rectangle is kept as origin and size, not as two corners: x 10 with width 100 puts the
    // right edge at 110, and the width getter returns 100.
    p.clip_rect = {{x, y}, {width, height}};
  });
}

// Left is the x of the origin, as passed to the setter. This getter and the three after it return
// 0.0 when there are no properties to read, which looks the same as a stored zero.
float vexil_common_item_properties_get_clip_rect_left(VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return(
      0.0f, [](CommonItemProperties& p) { return p.clip_rect.origin.x; });
}

float vexil_common_item_properties_get_clip_rect_top(VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return(
      0.0f, [](CommonItemProperties& p) { return p.clip_rect.origin.y; });
}

float vexil_common_item_properties_get_clip_rect_width(VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return(
      0.0f, [](CommonItemProperties& p) { return p.clip_rect.size.width; });
}

float vexil_common_item_properties_get_clip_rect_height(VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return(
      0.0f, [](CommonItemProperties& p) { return p.clip_rect.size.height; });
}

// Copies the id out of the clip handle, which remains the host's to drop.
void vexil_common_item_properties_set_clip_id(VexilCommonItemProperties* props,
                                              VexilClipId* clip) noexcept {
  boxed(props).with_not_null([&](CommonItemProperties& p) {
    // Without a value in the clip handle the previous clip id stays; it is not reset to the
    // invalid id.
    if (auto c = copy_of(clip)) p.clip_id = *c;
  });
}

// The fallback is a function rather than a value, so the handle with the invalid id is created
// only when it is needed. The host owns the returned handle in either case and has to drop it.
VexilClipId* vexil_common_item_properties_get_clip_id(VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return_block(
      [] { return new_handle<VexilClipId>(ClipId::invalid()); },
      [](CommonItemProperties& p) { return new_handle<VexilClipId>(ClipId(p.clip_id)); });
}

// Works like the clip id setter: the id is copied, the handle stays with the host, and a handle
// without a value leaves the old id in place.
void vexil_common_item_properties_set_spatial_id(VexilCommonItemProperties* props,
                                                 VexilSpatialId* spatial) noexcept {
  boxed(props).with_not_null([&](CommonItemProperties& p) {
    if (auto s = copy_of(spatial)) p.spatial_id = *s;
  });
}

// When there are no properties to read, the result is a new handle with the same id that
// vexil_common_item_properties_default uses, spatial id 0 of pipeline (0, 0). It has to be dropped
// like one that holds a real id.
VexilSpatialId* vexil_common_item_properties_get_spatial_id(
    VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return_block(
      [] {
        return new_handle<VexilSpatialId>(SpatialId::new_(0, vexil::api::PipelineId{0, 0}));
      },
      [](CommonItemProperties& p) { return new_handle<VexilSpatialId>(SpatialId(p.spatial_id)); });
}

// Returns the raw bit set. A 0 means either that no flag is set or that there were no properties
// to read.
uint8_t vexil_common_item_properties_get_flags(VexilCommonItemProperties* props) noexcept {
  return boxed(props).with_not_null_return(uint8_t{0},
                                           [](CommonItemProperties& p) { return p.flags.bits; });
}

void vexil_common_item_properties_drop(VexilCommonItemProperties* props) noexcept {
  drop_handle(props);
}

// Border radii.

VexilBorderRadius* vexil_border_radius_default(void) noexcept {
  return new_handle<VexilBorderRadius>(BorderRadius::zero());
}

VexilBorderRadius* vexil_border_radius_uniform(float radius) noexcept {
  return new_handle<VexilBorderRadius>(BorderRadius::uniform(radius));
}

// Takes both radii, so a corner can be an ellipse, for example 8 wide and 4 high.
VexilBorderRadius* vexil_border_radius_uniform_size(float width, float height) noexcept {
  return new_handle<VexilBorderRadius>(BorderRadius::uniform_size(LayoutSize{width, height}));
}

// The four corner setters each bind corner_set to one member. A radius with different corners can
// therefore be built from any starting radius by calling them in any order.
void vexil_border_radius_set_top_left(VexilBorderRadius* radius, float width,
                                      float height) noexcept {
  corner_set<&BorderRadius::top_left>(radius, width, height);
}

void vexil_border_radius_set_top_right(VexilBorderRadius* radius, float width,
                                       float height) noexcept {
  corner_set<&BorderRadius::top_right>(radius, width, height);
}

void vexil_border_radius_set_bottom_right(VexilBorderRadius* radius, float width,
                                          float height) noexcept {
  corner_set<&BorderRadius::bottom_right>(radius, width, height);
}

void vexil_border_radius_set_bottom_left(VexilBorderRadius* radius, float width,
                                         float height) noexcept {
  corner_set<&BorderRadius::bottom_left>(radius, width, height);
}

// Width and height are read by separate calls because a C float result carries one number; the
// eight getters are corner_get with each pairing of corner and component.
float vexil_border_radius_get_top_left_width(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::top_left, &LayoutSize::width>(radius);
}

float vexil_border_radius_get_top_left_height(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::top_left, &LayoutSize::height>(radius);
}

float vexil_border_radius_get_top_right_width(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::top_right, &LayoutSize::width>(radius);
}

float vexil_border_radius_get_top_right_height(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::top_right, &LayoutSize::height>(radius);
}

float vexil_border_radius_get_bottom_right_width(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::bottom_right, &LayoutSize::width>(radius);
}

float vexil_border_radius_get_bottom_right_height(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::bottom_right, &LayoutSize::height>(radius);
}

float vexil_border_radius_get_bottom_left_width(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::bottom_left, &LayoutSize::width>(radius);
}

float vexil_border_radius_get_bottom_left_height(VexilBorderRadius* radius) noexcept {
  return corner_get<&BorderRadius::bottom_left, &LayoutSize::height>(radius);
}

void vexil_border_radius_drop(VexilBorderRadius* radius) noexcept { drop_handle(radius); }

// Border sides and normal borders.

VexilBorderSide* vexil_border_side_default(void) noexcept {
  // The same transparent, style None side that vexil_normal_border_default puts on all four edges.
  return new_handle<VexilBorderSide>(BorderSide{ColorF::TRANSPARENT, BorderStyle::None});
}

// The style is checked before the handle is made, and a refused one gives null. The colour
// components are stored as given, without clamping.
VexilBorderSide* vexil_border_side_new(float r, float g, float b, float a,
                                       uint32_t style) noexcept {
  const std::optional<BorderStyle> s = border_style("vexil_border_side_new", style);
  if (!s) return nullptr;
  return new_handle<VexilBorderSide>(BorderSide{ColorF{r, g, b, a}, *s});
}

// Writes into a colour the host supplies instead of allocating one. The two calls are nested
// because both the side and the colour must be there before anything is written.
void vexil_border_side_get_color(VexilBorderSide* side, VexilColor* color) noexcept {
  boxed(side).with_not_null(
      [&](BorderSide& s) { boxed(color).with_not_null([&](ColorF& c) { c = s.color; }); });
}

// The number is the enumerator's own value, so it can be passed back to vexil_border_side_new as
// the style. A 0 is also returned when there is no side to read.
uint32_t vexil_border_side_get_style(VexilBorderSide* side) noexcept {
  return boxed(side).with_not_null_return(
      uint32_t{0}, [](BorderSide& s) { return static_cast<uint32_t>(s.style); });
}

void vexil_border_side_drop(VexilBorderSide* side) noexcept { drop_handle(side); }

// Starts with transparent sides of style None, a zero radius and do_aa off, so a host that builds
// a border from here has to turn anti-aliasing on itself.
VexilNormalBorder* vexil_normal_border_default(void) noexcept {
  const BorderSide side{ColorF::TRANSPARENT, BorderStyle::None};
  return new_handle<VexilNormalBorder>(
      NormalBorder{side, side, side, side, BorderRadius::zero(), false});
}

// Passes its own name down so that a refused style is reported under the export the host called,
// not under the shared helper. The result is null in that case.
VexilNormalBorder* vexil_normal_border_uniform(float r, float g, float b, float a, uint32_t style,
                                               float radius) noexcept {
  return uniform_border("vexil_normal_border_uniform", ColorF{r, g, b, a}, style,
                        BorderRadius::uniform(radius));
}

// The elliptical variant of the function above: the two radii travel as one LayoutSize, and the
// style check and null result are the same.
VexilNormalBorder* vexil_normal_border_uniform_size(float r, float g, float b, float a,
                                                    uint32_t style, float radius_width,
                                                    float radius_height) noexcept {
  return uniform_border("vexil_normal_border_uniform_size", ColorF{r, g, b, a}, style,
                        BorderRadius::uniform_size(LayoutSize{radius_width, radius_height}));
}

// The four side getters differ only in the member bound to side_get. Each call makes another
// handle, so two calls on the same border need two drops.
VexilBorderSide* vexil_normal_border_get_left(VexilNormalBorder* border) noexcept {
  return side_get<&NormalBorder::left>(border);
}

VexilBorderSide* vexil_normal_border_get_top(VexilNormalBorder* border) noexcept {
  return side_get<&NormalBorder::top>(border);
}

VexilBorderSide* vexil_normal_border_get_right(VexilNormalBorder* border) noexcept {
  return side_get<&NormalBorder::right>(border);
}

VexilBorderSide* vexil_normal_border_get_bottom(VexilNormalBorder* border) noexcept {
  return side_get<&NormalBorder::bottom>(border);
}

// The four side setters differ only in the member bound to side_set. The border does not take over
// the side handle.
void vexil_normal_border_set_left(VexilNormalBorder* border, VexilBorderSide* side) noexcept {
  side_set<&NormalBorder::left>(border, side);
}

void vexil_normal_border_set_top(VexilNormalBorder* border, VexilBorderSide* side) noexcept {
  side_set<&NormalBorder::top>(border, side);
}

void vexil_normal_border_set_right(VexilNormalBorder* border, VexilBorderSide* side) noexcept {
  side_set<&NormalBorder::right>(border, side);
}

void vexil_normal_border_set_bottom(VexilNormalBorder* border, VexilBorderSide* side) noexcept {
  side_set<&NormalBorder::bottom>(border, side);
}

// Returns a copy in a new handle, or null without a border. Changing the corners of the copy
// affects the border only after vexil_normal_border_set_radius.
VexilBorderRadius* vexil_normal_border_get_radius(VexilNormalBorder* border) noexcept {
  return boxed(border).with_not_null_return(
      static_cast<VexilBorderRadius*>(nullptr),
      [](NormalBorder& b) { return new_handle<VexilBorderRadius>(BorderRadius(b.radius)); });
}

void vexil_normal_border_set_radius(VexilNormalBorder* border, VexilBorderRadius* radius) noexcept {
  boxed(border).with_not_null([&](NormalBorder& b) {
    // The four corners are replaced together; with no radius to copy, the border keeps its present
    // ones.
    if (auto r = copy_of(radius)) b.radius = *r;
  });
}

// False means either that anti-aliasing is off or that there is no border to read.
bool vexil_normal_border_get_anti_alias(VexilNormalBorder* border) noexcept {
  return boxed(border).with_not_null_return(false, [](NormalBorder& b) { return b.do_aa; });
}

// The flag arrives as a byte and is compared with zero, so any nonzero value, such as 2, counts as
// on and reads back as true.
void vexil_normal_border_set_anti_alias(VexilNormalBorder* border, uint8_t anti_alias) noexcept {
  boxed(border).with_not_null([&](NormalBorder& b) { b.do_aa = anti_alias != 0; });
}

void vexil_normal_border_drop(VexilNormalBorder* border) noexcept { drop_handle(border); }

// Complex clip regions.

VexilComplexClipRegion* vexil_complex_clip_region_default(void) noexcept {
  return new_handle<VexilComplexClipRegion>(ComplexClipRegion{});
}

// The host's buffer must have room for four floats, which are written in the order x, y, width,
// height. The last two are sizes, not the right and bottom edges.
void vexil_complex_clip_region_get_bounds(VexilComplexClipRegion* region, float* rect) noexcept {
  boxed(region).with_not_null([&](ComplexClipRegion& r) {
    // A null buffer leaves the host without a result but does no harm to the region.
    if (rect == nullptr) return;
    rect[0] = r.rect.origin.x;
    rect[1] = r.rect.origin.y;
    rect[2] = r.rect.size.width;
    rect[3] = r.rect.size.height;
  });
}

void vexil_complex_clip_region_set_bounds(VexilComplexClipRegion* region,
                                          const float* rect) noexcept {
  boxed(region).with_not_null([&](ComplexClipRegion& r) {
    // The pointer is tested first because rect_at reads through it. With a null pointer the old
    // bounds stay.
    if (rect != nullptr) r.rect = rect_at(rect);
  });
}

// Fills a radius handle the host already has, unlike vexil_normal_border_get_radius, which creates
// a new one. There is nothing extra to drop afterwards.
void vexil_complex_clip_region_get_radii(VexilComplexClipRegion* region,
                                         VexilBorderRadius* radius) noexcept {
  boxed(region).with_not_null([&](ComplexClipRegion& r) {
    boxed(radius).with_not_null([&](BorderRadius& out) { out = r.radii; });
  });
}

// Copies the radii, so the same radius handle can be used for many regions and still belongs to
// the host.
void vexil_complex_clip_region_set_radii(VexilComplexClipRegion* region,
                                         VexilBorderRadius* radius) noexcept {
  boxed(region).with_not_null([&](ComplexClipRegion& r) {
    if (auto radii = copy_of(radius)) r.radii = *radii;
  });
}

// Returns the enumerator's value, which vexil_complex_clip_region_set_mode takes back. It is also
// 0 when there is no region.
uint32_t vexil_complex_clip_region_get_mode(VexilComplexClipRegion* region) noexcept {
  return boxed(region).with_not_null_return(
      uint32_t{0}, [](ComplexClipRegion& r) { return static_cast<uint32_t>(r.mode); });
}

void vexil_complex_clip_region_set_mode(VexilComplexClipRegion* region, uint32_t mode) noexcept {
  boxed(region).with_not_null([&](ComplexClipRegion& r) {
    // A refused number leaves the region with the mode it had before.
    if (auto m = clip_mode("vexil_complex_clip_region_set_mode", mode)) r.mode = *m;
  });
}

void vexil_complex_clip_region_drop(VexilComplexClipRegion* region) noexcept {
  drop_handle(region);
}

VexilComplexClipRegionVector* vexil_complex_clip_region_vector_empty(void) noexcept {
  return new_handle<VexilComplexClipRegionVector>(RegionVector{});
}

// Appends a copy, so the host can change the region and add it again to get a second, independent
// entry. Order of calls is order in the vector, and duplicates are kept.
void vexil_complex_clip_region_vector_add(VexilComplexClipRegionVector* vector,
                                          VexilComplexClipRegion* region) noexcept {
  boxed(vector).with_not_null([&](RegionVector& v) {
    if (auto r = copy_of(region)) v.push_back(*r);
  });
}

// Builds the region from plain values and appends it, which saves the host from creating and
// dropping a region handle. Radius and mode are both checked before the push, so a failed call
// leaves the vector as it was.
void vexil_complex_clip_region_vector_add_region(VexilComplexClipRegionVector* vector, float x,
                                                 float y, float width, float height,
                                                 VexilBorderRadius* radius,
                                                 uint32_t mode) noexcept {
  boxed(vector).with_not_null([&](RegionVector& v) {
    const std::optional<BorderRadius> radii = copy_of(radius);
    // There is no default radius: without one to copy, no region is added at all. A host that
    // wants square corners passes a zero radius.
    if (!radii) return;
    const std::optional<ClipMode> m =
        clip_mode("vexil_complex_clip_region_vector_add_region", mode);
    if (!m) return;
    v.push_back(ComplexClipRegion::new_({{x, y}, {width, height}}, *radii, *m));
  });
}

// Valid indices for vexil_complex_clip_region_vector_at run from 0 to this value minus 1. A
// missing vector counts as empty.
uint64_t vexil_complex_clip_region_vector_get_size(VexilComplexClipRegionVector* vector) noexcept {
  return boxed(vector).with_not_null_return(uint64_t{0},
                                            [](RegionVector& v) { return uint64_t{v.size()}; });
}

// Returns a copy in a new handle, which stays usable after the vector grows or is dropped.
// Changing it does not change the entry in the vector.
VexilComplexClipRegion* vexil_complex_clip_region_vector_at(VexilComplexClipRegionVector* vector,
                                                            uint64_t index) noexcept {
  return boxed(vector).with_not_null_return(
      static_cast<VexilComplexClipRegion*>(nullptr),
      [&](RegionVector& v) -> VexilComplexClipRegion* {
        // With 3 regions, index 2 is the last one accepted and 3 is refused. The index is
        // unsigned, so a host's -1 arrives as a huge number and is refused here too.
        if (index >= v.size()) {
          std::fprintf(stderr,
                       "vexil_complex_clip_region_vector_at: index %" PRIu64
                       " is past the %zu regions\n",
                       index, v.size());
          std::fflush(stderr);
          return nullptr;
        }
        // The explicit copy leaves the entry in the vector intact and gives new_handle a value of
        // its own to store.
        return new_handle<VexilComplexClipRegion>(ComplexClipRegion(v[index]));
      });
}

void vexil_complex_clip_region_vector_drop(VexilComplexClipRegionVector* vector) noexcept {
  drop_handle(vector);
}

// Gradient stops.

VexilGradientStop* vexil_gradient_stop_default(void) noexcept {
  // A transparent stop at offset 0.
  return new_handle<VexilGradientStop>(GradientStop{0.0f, ColorF::TRANSPARENT});
}

void vexil_gradient_stop_drop(VexilGradientStop* stop) noexcept { drop_handle(stop); }

VexilGradientStopVector* vexil_gradient_stop_vector_new(void) noexcept {
  return new_handle<VexilGradientStopVector>(std::vector<GradientStop>{});
}

// Stops are kept in the order they are added. Offsets are neither sorted nor checked here, so the
// order and range are up to the host.
void vexil_gradient_stop_vector_add(VexilGradientStopVector* vector, float offset, float r, float g,
                                    float b, float a) noexcept {
  boxed(vector).with_not_null([&](std::vector<GradientStop>& v) {
    v.push_back(GradientStop{offset, ColorF{r, g, b, a}});
  });
}

void vexil_gradient_stop_vector_drop(VexilGradientStopVector* vector) noexcept {
  drop_handle(vector);
}

// Shadows.

VexilShadow* vexil_shadow_default(void) noexcept {
  // No offset, transparent and without blur; the three setters below each replace one of these
  // fields and can be called in any order.
  return new_handle<VexilShadow>(Shadow{{0.0f, 0.0f}, ColorF::TRANSPARENT, 0.0f});
}

void vexil_shadow_set_offset(VexilShadow* shadow, float x, float y) noexcept {
  boxed(shadow).with_not_null([&](Shadow& s) { s.offset = {x, y}; });
}

void vexil_shadow_set_color(VexilShadow* shadow, float r, float g, float b, float a) noexcept {
  boxed(shadow).with_not_null([&](Shadow& s) { s.color = ColorF{r, g, b, a}; });
}

// The radius is stored as given, negative values included, and the offset and colour stay as they
// are.
void vexil_shadow_set_blur_radius(VexilShadow* shadow, float radius) noexcept {
  boxed(shadow).with_not_null([&](Shadow& s) { s.blur_radius = radius; });
}

void vexil_shadow_drop(VexilShadow* shadow) noexcept { drop_handle(shadow); }

// Gradient records.

void vexil_linear_gradient_drop(VexilLinearGradient* gradient) noexcept { drop_handle(gradient); }

void vexil_radial_gradient_drop(VexilRadialGradient* gradient) noexcept { drop_handle(gradient); }

}  // extern "C"
