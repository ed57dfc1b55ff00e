// Draws a frame with the profiler overlay on: a gradient backdrop under the full-style HUD, fed
// with made-up counters and GPU timers for seventy frames so that its graphs and timeline have a
// history and its averages a reading, and writes the last frame to profiler_overlay.png in the
// working directory. `--es` uses a GL ES 3 context; `--compact` and `--smart` pick the other
// styles.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "gl/gl_function_table.h"
#include "hostgl/headless_context.h"
#include "hostgl/image.h"
#include "vexil/src/debug_render.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/renderer/profiler_overlay.h"

namespace {

using namespace vexil;

constexpr int32_t kWidth = 1320;
constexpr int32_t kHeight = 1720;

void fill_counters(uint64_t frame, BackendProfileCounters& backend,
                   RendererProfileCounters& renderer, FrameProfileCounters& frame_counters,
                   RendererProfileTimers& timers) {
  const double wave = std::sin(static_cast<double>(frame) * 0.3);
  backend.total_time.nanoseconds = static_cast<uint64_t>((2.0 + wave) * 1e6);
  backend.scene_build_time.nanoseconds = static_cast<uint64_t>((1.0 + 0.5 * wave) * 1e6);
  backend.ipc.total_time.nanoseconds = 400'000 + frame * 5'000;
  backend.ipc.build_time.nanoseconds = 250'000;
  backend.ipc.send_time.nanoseconds = 50'000;
  backend.ipc.consume_time.nanoseconds = 100'000;
  backend.ipc.display_lists.set(1, 24'000);
  backend.resources.font_templates.set(3, 900'000);
  backend.resources.image_templates.set(12, 4'000'000);
  backend.resources.rasterized_blob_pixels.set(0, frame % 7 * 1000);
  backend.resources.content_slices.set(2);
  backend.resources.texture_cache.pages_alpha8_linear.set(1, 4 << 20);
  backend.resources.texture_cache.pages_color8_linear.set(3, 12 << 20);
  GpuCacheProfileCounters& gpu_cache = backend.resources.gpu_cache;
  gpu_cache.allocated_rows.set(12);
  gpu_cache.updated_rows.set(3);
  gpu_cache.allocated_blocks.set(9000);
  gpu_cache.updated_blocks.set(800);
  gpu_cache.saved_blocks.set(6000);
  backend.intern.prim.set(140, 36'000);
  backend.intern.clip.set(20, 4'000);
  backend.intern.text_run.set(8, 2'000);
  backend.intern.picture.set(4, 1'000);

  renderer.frame_counter.set(frame);
  renderer.frame_time.set(16'600'000 + frame % 3 * 300'000);
  renderer.draw_calls.add(24 + frame % 5);
  renderer.vertices.add(3600);
  renderer.color_targets.add(1);
  renderer.alpha_targets.add(1);
  renderer.texture_data_uploaded.add(frame % 10 == 0 ? 64 : 0);
  renderer.total_picture_tiles.add(6);
  renderer.rendered_picture_tiles.add(frame % 4);

  frame_counters.total_primitives.set(180);
  frame_counters.visible_primitives.set(120);
  frame_counters.targets_used.set(3);
  frame_counters.targets_changed.set(2);
  frame_counters.targets_created.set(1);

  timers.cpu_time.nanoseconds = static_cast<uint64_t>((3.0 + wave) * 1e6);
  static const GpuProfileTag kTags[] = {{"target", api::ColorF{0.3f, 0.6f, 1.0f, 1.0f}},
                                        {"blur", api::ColorF{1.0f, 0.6f, 0.1f, 1.0f}},
                                        {"composite", api::ColorF{0.5f, 1.0f, 0.4f, 1.0f}}};
  timers.gpu_samples = {{kTags[0], 1'500'000 + frame * 20'000},
                        {kTags[1], 600'000},
                        {kTags[2], static_cast<uint64_t>((1.0 + wave) * 800'000)}};
}

}  // namespace

int main(int argc, char** argv) {
  hostgl::ContextOptions options;
  options.width = kWidth;
  options.height = kHeight;
  OverlayStyle style = OverlayStyle::Full;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--es") == 0) options.kind = gl::ContextKind::Gles;
    if (std::strcmp(argv[i], "--compact") == 0) style = OverlayStyle::Compact;
    if (std::strcmp(argv[i], "--smart") == 0) style = OverlayStyle::Smart;
  }
  auto created = hostgl::HeadlessContext::create(options);
  if (!created) {
    std::fprintf(stderr, "profiler_overlay: %s\n", created.error().message.c_str());
    return 1;
  }
  hostgl::HeadlessContext& context = *created.value();

  Device device = Device::create(context.gl(), DeviceOptions{});
  device.begin_frame();
  Result<DebugRenderer, ShaderError> debug = DebugRenderer::new_(device);
  if (!debug) {
    std::fprintf(stderr, "profiler_overlay: %s\n", debug_string(debug.error()).c_str());
    return 1;
  }
  DebugRenderer debug_renderer = std::move(debug).value();
  device.end_frame();

  Profiler profiler;
  BackendProfileCounters backend;
  RendererProfileCounters renderer;
  std::vector<FrameProfileCounters> frames(1);
  RendererProfileTimers timers;
  const geom::DeviceIntSize size{kWidth, kHeight};
  const std::vector<GpuSampler> samplers = {
      {{"opaque", {}}, static_cast<uint64_t>(kWidth) * kHeight},
      {{"alpha", {}}, static_cast<uint64_t>(kWidth) * kHeight / 3}};

  // Frames 10 ms apart: the averaged readings publish their first window after 500 ms.
  const uint64_t kFrames = 70;
  for (uint64_t frame = 1; frame <= kFrames; ++frame) {
    device.begin_frame();
    device.bind_draw_target(DrawTarget{DrawTarget::Default{{{0, 0}, size}, size, false}});
    device.clear_target(ClearColor{0.18f, 0.22f, 0.3f, 1.0f}, 1.0f, std::nullopt);
    // A backdrop under the HUD, drawn with the same debug geometry.
    debug_renderer.add_quad(0, 0, kWidth, kHeight, api::ColorU{40, 70, 120, 255},
                            api::ColorU{10, 20, 40, 255});

    fill_counters(frame, backend, renderer, frames[0], timers);
    profiler.draw_profile(frames, backend, renderer, timers, samplers,
                          1.0f / (static_cast<float>(kWidth) * kHeight), debug_renderer, style);
    debug_renderer.render(device, size, 1.0f, false);
    renderer.reset();
    renderer.frame_counter.add(1);
    device.end_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  hostgl::Rgba8Image image = context.read_pixels();
  device.begin_frame();
  debug_renderer.deinit(device);
  device.end_frame();
  if (auto written = hostgl::write_png("profiler_overlay.png", image); !written) {
    std::fprintf(stderr, "profiler_overlay: %s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("drew %llu frames of the profiler overlay at %dx%d; wrote profiler_overlay.png\n",
              static_cast<unsigned long long>(kFrames), kWidth, kHeight);
  return 0;
}
