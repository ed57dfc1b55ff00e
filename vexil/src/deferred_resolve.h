// A host image whose uv rect only the host knows at render time: batching reserves two GPU-cache
// blocks for it and the renderer writes them after locking the image.
#pragma once

#include <optional>

#include "vexil/src/gpu_cache_address.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"

namespace vexil {

struct DeferredResolve {
  // The first of the two reserved blocks: the uv rect (u0, v0, u1, v1), then zeros.
  GpuCacheAddress address;
  // The image as the resource cache knows it; only external images are resolved late.
  std::optional<api::ExternalImageData> external_image;
  api::ImageDescriptor descriptor;
  api::ImageRendering rendering = api::ImageRendering::Auto;
};

}  // namespace vexil
