// Which value lives in the cells of the display-list, transaction and API handles of the C
// interface, and the host-made cells they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "capi/handles.h"
#include "vexil_api/src/api.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/transaction.h"

namespace vexil::capi {

VEXIL_HANDLE(VexilCommonItemProperties, api::CommonItemProperties);
VEXIL_HANDLE(VexilBorderRadius, api::BorderRadius);
VEXIL_HANDLE(VexilBorderSide, api::BorderSide);
VEXIL_HANDLE(VexilNormalBorder, api::NormalBorder);
VEXIL_HANDLE(VexilComplexClipRegion, api::ComplexClipRegion);
VEXIL_HANDLE(VexilComplexClipRegionVector, std::vector<api::ComplexClipRegion>);
VEXIL_HANDLE(VexilGradientStop, api::GradientStop);
VEXIL_HANDLE(VexilGradientStopVector, std::vector<api::GradientStop>);
VEXIL_HANDLE(VexilShadow, api::Shadow);
VEXIL_HANDLE(VexilLinearGradient, api::LinearGradient);
VEXIL_HANDLE(VexilRadialGradient, api::RadialGradient);
VEXIL_HANDLE(VexilDisplayListBuilder, api::DisplayListBuilder);
VEXIL_HANDLE(VexilTransaction, api::Transaction);
VEXIL_HANDLE(VexilRenderApiSender, api::RenderApiSender);
VEXIL_HANDLE(VexilRenderApi, api::RenderApi);

// The image mask as the host lays it out; its flag is read as a byte, any value but 0 being true.
struct HostImageMask {
  uint32_t image_namespace;
  uint32_t image_id;
  float x, y, width, height;
  uint8_t repeat;
};
static_assert(sizeof(HostImageMask) == sizeof(::VexilImageMask));
static_assert(offsetof(HostImageMask, image_id) == offsetof(::VexilImageMask, image_id));
static_assert(offsetof(HostImageMask, x) == offsetof(::VexilImageMask, x));
static_assert(offsetof(HostImageMask, height) == offsetof(::VexilImageMask, height));
static_assert(offsetof(HostImageMask, repeat) == offsetof(::VexilImageMask, repeat));

// Host-made cells.
VEXIL_HANDLE(VexilLayoutVector*, ::VexilLayoutVector);
VEXIL_HANDLE(VexilLayoutSize*, ::VexilLayoutSize);
VEXIL_HANDLE(VexilImageMask*, HostImageMask);

// A copy of a strictly read handle's value; nothing (after the misuse line) for a null or empty
// handle.
template <typename Handle>
std::optional<ValueOf<Handle>> copy_of(Handle* handle) {
  return boxed(handle).with_value(
      [](ValueOf<Handle> value) { return std::optional<ValueOf<Handle>>(std::move(value)); });
}

// The value moved out of a strictly consumed handle; nothing for a null or empty one.
template <typename Handle>
std::optional<ValueOf<Handle>> take(Handle* handle) {
  return boxed(handle).with_value_consumed(
      [](ValueOf<Handle>&& value) { return std::optional<ValueOf<Handle>>(std::move(value)); });
}

// Geometry read from the host's plain pointers (already checked for null).
inline api::LayoutRect rect_at(const float* f) { return {{f[0], f[1]}, {f[2], f[3]}}; }
inline api::LayoutPoint point_at(const float* f) { return {f[0], f[1]}; }
inline api::LayoutSize size_at(const float* f) { return {f[0], f[1]}; }

// An enumeration value checked against the display items' table of its type before narrowing;
// nothing, with the refusal line, for a value outside it.
template <typename E>
std::optional<E> checked_enum(const char* function, uint32_t value, const char* what) {
  if (value > bytewise_enum_info(E{}).max_tag) {
    report_bad_enum(function, value, what);
    return std::nullopt;
  }
  return static_cast<E>(value);
}

}  // namespace vexil::capi
