// The frame benchmark's scene drawn by the engine: a renderer on the current context, one document
// with the scene's image, font and font instance, and the three frames the benchmark times (a new
// display list, an unchanged frame, a scroll by 10 px), each ending with every pixel read back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "bench/frame/frame_scene.h"
#include "gl/gl_function_table.h"

namespace vexil {
class Renderer;
}

namespace vexil::frame_bench {

// DejaVu Sans, from Debian's fonts-dejavu-core.
inline constexpr std::string_view kSceneFontPath =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The CPU time of one frame by stage, in nanoseconds: the host's building of the display list
// (its thread's CPU time in the client API's builder), scene building ("Scene build time" of the
// engine's profile counters), frame building and batching (the frame builder's "BuildFrame"
// profiler scope without its "Batching" scope, and that scope), and the renderer's own part of
// `render`.
//
// Most of the render thread's time in `render` is the driver's, spent inside GL calls on that
// thread (validating state, binning, running vertex shaders at draw time, allocating and copying
// buffers), and inside some calls it also waits for its own drawing threads to finish a target
// before the target is sampled. The engine's table is wrapped in a `TimedGlTable`, which sums the
// wall time inside every GL call made on the render thread during `render`. The renderer's own
// part is then the render's wall time outside GL calls, and never more than the thread's CPU time
// in `render` (the driver's waits would make CPU time less GL time meaningless, since the two are
// on different clocks). The texture-cache and GPU-cache uploads are mostly GL calls too
// (glTexSubImage, buffer writes): their GL time counts as the driver's, the rest as the
// renderer's own, so uploads and draw submission make one stage. The upload time is kept beside
// it as the renderer reports it, GL time included.
struct StageTimes {
  uint64_t display_list_ns = 0;
  uint64_t scene_build_ns = 0;
  uint64_t frame_build_ns = 0;
  uint64_t batching_ns = 0;
  uint64_t render_own_ns = 0;
  // Not stages of the engine's CPU: the wall time inside GL calls during `render` (the driver's
  // work on the render thread and its waits there), the number of those calls, the uploads as
  // the renderer times them, the render thread's CPU time in `render` (the driver's work there
  // included), and the renderer's own CPU profile of the render, on the clock, so with the waits
  // for the driver.
  uint64_t driver_thread_ns = 0;
  uint64_t gl_calls = 0;
  uint64_t uploads_ns = 0;
  uint64_t render_cpu_ns = 0;
  uint64_t renderer_wall_ns = 0;

  // The engine's and the host's own CPU time of the frame: every stage above.
  uint64_t cpu_ns() const {
    return display_list_ns + scene_build_ns + frame_build_ns + batching_ns + render_own_ns;
  }
  StageTimes& operator+=(const StageTimes& o);
};

class EngineFrames {
 public:
  // Starts a renderer on the current context, whose bound framebuffer is `width` × `height`,
  // with picture caching on or off, and adds the scene's resources; the error says which step
  // failed. The renderer draws through `gl` wrapped in a `TimedGlTable` (or through `gl` itself
  // when `time_gl_calls` is off, to measure what the timing costs); the read-back of each frame
  // goes to `gl` directly.
  static Result<std::unique_ptr<EngineFrames>, std::string> create(const gl::SharedGl& gl,
                                                                   int32_t width, int32_t height,
                                                                   bool picture_caching = true,
                                                                   bool time_gl_calls = true);
  ~EngineFrames();
  EngineFrames(const EngineFrames&) = delete;
  EngineFrames& operator=(const EngineFrames&) = delete;

  // Each draws one frame into the bound framebuffer and reads it back into `pixels` (width ×
  // height × 4 bytes, bottom row first); false when the engine published no frame in time or
  // reported render errors (the reason is in `error()`).
  //
  // A new display list of `scene` (built through the client API), scrolled to the top.
  bool full_frame(const FrameScene& scene, std::span<uint8_t> pixels);
  // Nothing changed since the last frame; rendered only when the backend asks for compositing,
  // or always when `forced` (the renderer draws the frame it holds again and composites it).
  bool unchanged_frame(std::span<uint8_t> pixels, bool forced = false);
  // The scene's scroll frame moved by 10 px, down and back up on alternate calls.
  bool scrolled_frame(std::span<uint8_t> pixels);

  // The stages of the last frame, and the draw calls it made (none when it was not rendered).
  const StageTimes& last_stages() const { return last_stages_; }
  uint64_t last_draw_calls() const { return last_draw_calls_; }
  // GL calls other threads made while the render thread was inside `render`, since the start;
  // the driver work they did is in no stage.
  uint64_t other_thread_gl_calls() const { return other_thread_gl_calls_; }
  const std::string& error() const { return error_; }
  // The engine's renderer, for its counters and textures between frames.
  Renderer& renderer();

  struct State;
  explicit EngineFrames(std::unique_ptr<State> state);

 private:
  // Sends the transaction `fill` made, waits for its frame, renders and reads back.
  template <typename Fill>
  bool frame(Fill&& fill, std::span<uint8_t> pixels, bool force_render = false);

  std::unique_ptr<State> state_;
  StageTimes last_stages_;
  uint64_t last_draw_calls_ = 0;
  uint64_t other_thread_gl_calls_ = 0;
  std::string error_;
};

}  // namespace vexil::frame_bench
