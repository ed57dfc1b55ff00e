// Exports of the renderer options and the names of the debug flags.
#include "capi/engine_handles.h"
#include "capi/value_handles.h"

#include <cstdint>
#include <cstdio>

#include "hamper/string.h"
#include "vexil_api/src/debug_flags.h"

namespace vexil::capi {

namespace {

void report_bad_flag(const char* function, int32_t flag) {
  std::fprintf(stderr, "%s: %d is not a debug flag\n", function, flag);
  std::fflush(stderr);
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;
namespace debug_flags = vexil::api::debug_flags;

extern "C" {

VexilRendererOptions* vexil_renderer_options_default(void) noexcept {
  // The options carry no worker pool yet: renderer creation then builds its own.
  return new_handle<VexilRendererOptions>(vexil::RendererOptions{});
}

void vexil_renderer_options_debug_flags_insert(VexilRendererOptions* options,
                                               int32_t flag) noexcept {
  boxed(options).with_not_null([&](vexil::RendererOptions& o) {
    const auto mask = debug_flags::mask_of(flag);
    if (!mask) return report_bad_flag("vexil_renderer_options_debug_flags_insert", flag);
    o.debug_flags |= *mask;
  });
}

void vexil_renderer_options_drop(VexilRendererOptions* options) noexcept { drop_handle(options); }

void vexil_debug_flags_to_string(int32_t flag, HamperString* out) noexcept {
  if (out == nullptr) return;
  const auto name = debug_flags::name_of(flag);
  if (!name) return report_bad_flag("vexil_debug_flags_to_string", flag);
  hamper::set_string(*host_string(out), *name);
}

}  // extern "C"
