// Which value lives in the cells of each engine handle of the C interface.
#pragma once

#include <cstdint>
#include <memory>

#include "capi/bindings/event_loop.h"
#include "capi/bindings/external_textures.h"
#include "capi/bindings/notifiers.h"
#include "capi/handles.h"
#include "gl/gl_function_table.h"
#include "vexil/src/renderer/options.h"

namespace vexil {
class Renderer;
struct PipelineInfo;
}  // namespace vexil

namespace vexil::capi {

VEXIL_HANDLE(VexilRendererOptions, RendererOptions);
VEXIL_HANDLE(VexilNotifier, BoxedNotifier);
VEXIL_HANDLE(VexilGl, gl::SharedGl);
VEXIL_HANDLE(VexilEventLoop, EventLoop);
VEXIL_HANDLE(VexilEventLoopProxy, EventLoopProxy);
VEXIL_HANDLE(VexilExternalImages, ExternalImages);
VEXIL_HANDLE(VexilExternalHandler, ExternalHandler);
// The renderer is neither copied nor moved: its cell holds the owning pointer.
VEXIL_HANDLE(VexilRenderer, std::unique_ptr<Renderer>);
VEXIL_HANDLE(VexilPipelineInfo, PipelineInfo);
// Size handles: the host builds the cell and the value.
VEXIL_HANDLE(VexilDeviceSize*, ::VexilDeviceSize);
// The group key of external textures: a host-made cell pointing at a u32.
VEXIL_HANDLE(uint32_t*, uint32_t);

}  // namespace vexil::capi
