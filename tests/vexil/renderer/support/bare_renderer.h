// A renderer without engine threads, for tests that draw hand-built frames and targets: the
// device, a lazily built shader set, the vertex arrays, the texture resolver, the data textures
// and the GPU-cache texture, made over any GL table (the driver, a recording layer over it, or a
// scripted fake) the way renderer creation makes them. `release` deletes them again.
#pragma once

#include <array>
#include <memory>
#include <utility>

#include "vexil/src/device/vertex_layouts.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil::test {

inline std::unique_ptr<Renderer> make_bare_renderer(gl::SharedGl gl, DeviceOptions options = {},
                                                    ShaderOptions shader_options = {}) {
  Device device = Device::create(gl, std::move(options));
  device.begin_frame();
  auto shaders = std::make_shared<Shaders>(Shaders::create(device, shader_options).value());

  RendererVaos vaos = RendererVaos::create(device);

  PBO upload_pbo = device.create_pbo();
  TextureResolver resolver = TextureResolver::new_(device);
  VertexDataTextures data_textures = VertexDataTextures::new_(device);
  GpuCacheTexture gpu_cache = GpuCacheTexture::new_(device, false).value();
  device.end_frame();

  const GpuDebugMethod method = choose_gpu_debug_method(device, true);
  const bool sample_queries = device.capabilities().supports_sample_queries;
  GpuProfiler profiler(gl, method, sample_queries);
  auto [sender, receiver] = api::channel<BackendResultMsg>();
  auto renderer =
      std::make_unique<Renderer>(std::move(device), std::move(profiler), std::move(receiver));
  renderer->shaders = std::move(shaders);
  renderer->vaos = vaos;
  renderer->texture_upload_pbo = upload_pbo;
  renderer->texture_resolver = std::move(resolver);
  renderer->vertex_data_textures = std::move(data_textures);
  renderer->gpu_cache_texture = std::move(gpu_cache);
  return renderer;
}

}  // namespace vexil::test
