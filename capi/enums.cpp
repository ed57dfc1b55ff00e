// Exports that write the names of enumerated values into a host string.
#include "capi/value_handles.h"

#include "base/debug_form.h"
#include "hamper/string.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"

#include <array>
#include <cstdint>
#include <string>

namespace vexil::capi {

namespace {

// The C interface's own alpha type: 0 colours not premultiplied, 1 premultiplied.
constexpr std::array<const char*, 2> kAlphaTypeNames = {"Alpha", "PremultipliedAlpha"};

// Writes `names[value]` into the host's string; a value outside the table is refused with one line
// on standard error. A null string pointer means the caller wants no text.
template <size_t N>
void write_name(const char* function, const char* what, const std::array<const char*, N>& names,
                uint32_t value, ::HamperString* out) {
  if (out == nullptr) return;
  if (value >= N) return report_bad_enum(function, value, what);
  hamper::set_string(*host_string(out), names[value]);
}

// The same for an enumeration of the display items, by its own names and largest tag.
template <typename E>
void write_enum_name(const char* function, const char* what, uint32_t value, ::HamperString* out) {
  if (out == nullptr) return;
  if (value > bytewise_enum_info(E{}).max_tag) return report_bad_enum(function, value, what);
  hamper::set_string(*host_string(out), api::enum_name(static_cast<E>(value)));
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

void vexil_enums_alpha_type_to_string(uint8_t alpha_type, HamperString* out) noexcept {
  write_name("vexil_enums_alpha_type_to_string", "an alpha type", kAlphaTypeNames, alpha_type, out);
}

void vexil_enums_box_shadow_clip_mode_to_string(uint8_t clip_mode, HamperString* out) noexcept {
  write_enum_name<vexil::api::BoxShadowClipMode>("vexil_enums_box_shadow_clip_mode_to_string",
                                                 "a box-shadow clip mode", clip_mode, out);
}

void vexil_enums_texture_target_to_string(uint8_t target, HamperString* out) noexcept {
  if (out == nullptr) return;
  if (target > static_cast<uint8_t>(vexil::api::TextureTarget::External)) {
    return report_bad_enum("vexil_enums_texture_target_to_string", target, "a texture target");
  }
  hamper::set_string(*host_string(out), vexil::api::texture_target_name(
                                            static_cast<vexil::api::TextureTarget>(target)));
}

void vexil_enums_image_format_to_string(uint8_t format, HamperString* out) noexcept {
  if (out == nullptr) return;
  if (!vexil::api::is_valid_image_format(format)) {
    return report_bad_enum("vexil_enums_image_format_to_string", format, "an image format");
  }
  hamper::set_string(*host_string(out),
                     vexil::api::image_format_name(static_cast<vexil::api::ImageFormat>(format)));
}

void vexil_enums_image_rendering_to_string(uint8_t rendering, HamperString* out) noexcept {
  write_enum_name<vexil::api::ImageRendering>("vexil_enums_image_rendering_to_string",
                                              "an image rendering", rendering, out);
}

void vexil_border_style_to_string(uint32_t style, HamperString* out) noexcept {
  write_enum_name<vexil::api::BorderStyle>("vexil_border_style_to_string", "a border style", style,
                                           out);
}

void vexil_external_image_type_new_texture_to_string(VexilExternalImageType* type,
                                                     HamperString* out) noexcept {
  // The handle is read (and its misuse reported) even when no text is wanted.
  boxed(type).with_value([&](vexil::api::ExternalImageType t) {
    if (out == nullptr) return;
    hamper::set_string(*host_string(out), vexil::debug_string(t));
  });
}

}  // extern "C"
