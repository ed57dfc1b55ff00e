// Exports of the renderer options and the names of the debug flags.
#include "capi/engine_handles.h"
#include "capi/value_handles.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/fatal.h"
#include "vexil/src/worker_pool.h"

#include "hamper/string.h"
#include "vexil_api/src/debug_flags.h"

namespace vexil::capi {

namespace {

constexpr size_t kWorkerThreads = 22;

void report_bad_flag(const char* function, int32_t flag) {
  std::fprintf(stderr, "%s: %d is not a debug flag\n", function, flag);
  std::fflush(stderr);
}

// The pool that options made here carry, so that a renderer started through the C interface
// never builds one of its own: 22 threads without names or hooks.
std::shared_ptr<WorkerPool> build_worker_pool() {
  WorkerPoolOptions options;
  options.num_threads = kWorkerThreads;
  auto pool = WorkerPool::build(std::move(options));
  if (!pool.is_ok())
    fatalf("vexil_renderer_options_default: the worker pool failed: {}", pool.error());
  return std::move(pool).value();
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;
namespace debug_flags = vexil::api::debug_flags;

extern "C" {

VexilRendererOptions* vexil_renderer_options_default(void) noexcept {
  vexil::RendererOptions options;
  options.worker_pool = build_worker_pool();
  return new_handle<VexilRendererOptions>(std::move(options));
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
