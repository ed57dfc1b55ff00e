// Which value lives in the cells of each engine handle of the C interface.
#pragma once

#include <cstdint>

#include "capi/bindings/event_loop.h"
#include "capi/bindings/external_textures.h"
#include "capi/bindings/notifiers.h"
#include "capi/handles.h"
#include "gl/gl_function_table.h"
#include "vexil/src/renderer/options.h"

namespace vexil::capi {

VEXIL_HANDLE(VexilRendererOptions, RendererOptions);
VEXIL_HANDLE(VexilNotifier, BoxedNotifier);
VEXIL_HANDLE(VexilGl, gl::SharedGl);
VEXIL_HANDLE(VexilEventLoop, EventLoop);
VEXIL_HANDLE(VexilEventLoopProxy, EventLoopProxy);
VEXIL_HANDLE(VexilExternalImages, ExternalImages);
VEXIL_HANDLE(VexilExternalHandler, ExternalHandler);
// The group key of external textures: a host-made cell pointing at a u32.
VEXIL_HANDLE(uint32_t*, uint32_t);

}  // namespace vexil::capi
