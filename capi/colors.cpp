// Exports of the colour and epoch handles.
#include "capi/value_handles.h"

#include "vexil_api/src/color.h"
#include "vexil_api/src/ids.h"

namespace vexil::capi {

using api::ColorF;
using api::Epoch;

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

VexilColor* vexil_color_default(void) noexcept {
  // Allocates a new handle at each call, so each result needs its own `vexil_color_drop`.
  return new_handle<VexilColor>(ColorF::TRANSPARENT);
}

VexilColor* vexil_color_new(float r, float g, float b, float a) noexcept {
  // Components are stored as given, without clamping to 0 to 1.
  return new_handle<VexilColor>(ColorF{r, g, b, a});
}

// Reads leniently: a null handle gives 0, which the caller cannot tell from a colour without red.
// The other three getters work the same way.
float vexil_color_get_red(VexilColor* color) noexcept {
  return boxed(color).with_not_null_return(0.0f, [](ColorF& c) { return c.r; });
}

float vexil_color_get_green(VexilColor* color) noexcept {
  return boxed(color).with_not_null_return(0.0f, [](ColorF& c) { return c.g; });
}

float vexil_color_get_blue(VexilColor* color) noexcept {
  return boxed(color).with_not_null_return(0.0f, [](ColorF& c) { return c.b; });
}

float vexil_color_get_alpha(VexilColor* color) noexcept {
  return boxed(color).with_not_null_return(0.0f, [](ColorF& c) { return c.a; });
}

void vexil_color_drop(VexilColor* color) noexcept { drop_handle(color); }

// Holds the same value as `vexil_epoch_new(0)`.
VexilEpoch* vexil_epoch_default(void) noexcept { return new_handle<VexilEpoch>(Epoch{0}); }

VexilEpoch* vexil_epoch_new(uint32_t epoch) noexcept {
  return new_handle<VexilEpoch>(Epoch{epoch});
}

uint32_t vexil_epoch_get_id(VexilEpoch* epoch) noexcept {
  // A null handle also gives 0, the value of the default epoch, so 0 does not prove that the
  // handle was good.
  return boxed(epoch).with_not_null_return(0u, [](Epoch& e) { return e.value; });
}

void vexil_epoch_drop(VexilEpoch* epoch) noexcept { drop_handle(epoch); }

}  // extern "C"
