// Whole frames of the mixed scene at 1920 × 1080 on the headless host, desktop GL and GL ES, at
// 1,000 and 10,000 primitives, with picture caching on and off. Each timed frame ends with every
// pixel read back, so the driver's drawing is inside the time. There are two floors, the scene
// drawn by hand-written GL: one instanced draw per kind (fastest, but its picture is wrong where
// translucent kinds overlap), and one instanced draw of one program in painting order (right
// everywhere). The engine's frames (full, unchanged, unchanged but drawn again, scrolled) are
// quoted as ratios to both floors and to each other, and the table at the end holds only ratios,
// since the machine's absolute speed moves between runs.
// The CPU stages of a full frame are the host's display-list building and the engine's scene
// building, frame building, batching and its own part of the render; the driver's work on the
// render thread, inside GL calls, is timed apart by a layer over the engine's GL table and counts
// as the driver's, not the engine's (engine_frame.h says how the render is split).
// `--gl_timing=off` hands the engine the host's table as it is, to measure what that layer costs.
// The memory rows follow (memory_row.h): each size, with picture caching off and on, in a process
// of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/frame/engine_frame.h"
#include "bench/frame/frame_scene.h"
#include "bench/frame/gl_floor.h"
#include "bench/frame/memory_row.h"
#include "bench/frame/paint_order_floor.h"
#include "bench/frame/timed_gl.h"
#include "bench/support/time_reporter.h"
#include "hostgl/headless_context.h"
#include "tests/support/gl/fake_gl.h"

namespace {

using namespace vexil;
using frame_bench::FrameScene;
using frame_bench::GlFloor;
using frame_bench::kViewHeight;
using frame_bench::kViewWidth;
using frame_bench::PaintOrderFloor;

constexpr api::PipelineId kPipe{1, 1};
constexpr std::array<int64_t, 2> kSizes{1'000, 10'000};

struct Flavour {
  gl::ContextKind kind;
  const char* name;
};
constexpr std::array<Flavour, 2> kFlavours{
    {{gl::ContextKind::Gl, "gl"}, {gl::ContextKind::Gles, "gles"}}};

// One headless context per flavour for the whole run, made on first use (null when the driver
// offers none: its rows are skipped with the reason).
hostgl::HeadlessContext* host_context(gl::ContextKind kind, std::string* error) {
  static std::map<gl::ContextKind, std::unique_ptr<hostgl::HeadlessContext>> contexts;
  static std::map<gl::ContextKind, std::string> errors;
  if (auto it = contexts.find(kind); it != contexts.end()) {
    *error = errors[kind];
    return it->second.get();
  }
  hostgl::ContextOptions options;
  options.kind = kind;
  options.width = kViewWidth;
  options.height = kViewHeight;
  auto made = hostgl::HeadlessContext::create(options);
  if (!made) errors[kind] = made.error().message;
  auto& slot = contexts[kind];
  if (made) slot = std::move(made).value();
  *error = errors[kind];
  return slot.get();
}

// The scene of `count` primitives; `variant` 1 is another scene of the same mix from the next
// seed, which the engine's full frames alternate with so that no cached tile stays valid.
const FrameScene& scene_of(int64_t count, int variant = 0) {
  static std::map<std::pair<int64_t, int>, FrameScene> scenes;
  auto it = scenes.find({count, variant});
  if (it == scenes.end()) {
    it = scenes
             .emplace(std::pair{count, variant},
                      frame_bench::make_frame_scene(static_cast<size_t>(count),
                                                    frame_bench::kSceneSeed + variant))
             .first;
  }
  return it->second;
}

template <typename Floor>
void BM_Floor(benchmark::State& state, gl::ContextKind kind) {
  std::string error;
  hostgl::HeadlessContext* host = host_context(kind, &error);
  if (host == nullptr) {
    state.SkipWithError(("no headless context: " + error).c_str());
    return;
  }
  host->make_current();
  host->bind_host_framebuffer();
  auto floor = Floor::create(host->gl(), scene_of(state.range(0)), kViewWidth, kViewHeight);
  if (!floor) {
    state.SkipWithError(floor.error().c_str());
    return;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  floor.value()->draw_frame(pixels);  // the first frame compiles the driver's shader variants
  for (auto _ : state) {
    floor.value()->draw_frame(pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["instances"] = static_cast<double>(floor.value()->instance_count());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The engine of one flavour and size, kept from the full frame's run to the scrolled frame's
// (registered one after the other); another flavour or size starts a new one.
struct EngineSlot {
  gl::ContextKind kind{};
  int64_t count = 0;
  bool caching = true;
  bool gl_timing = true;
  std::unique_ptr<frame_bench::EngineFrames> frames;
};

// Whether the engine's GL calls are timed (`--gl_timing`).
bool& gl_timing() {
  static bool on = true;
  return on;
}

// GL calls made off the render thread while it rendered, over every engine of the run.
uint64_t& other_thread_gl_calls() {
  static uint64_t calls = 0;
  return calls;
}

frame_bench::EngineFrames* engine_of(hostgl::HeadlessContext& host, gl::ContextKind kind,
                                     int64_t count, bool caching, std::string* error) {
  static EngineSlot slot;
  if (slot.frames && slot.kind == kind && slot.count == count && slot.caching == caching &&
      slot.gl_timing == gl_timing()) {
    return slot.frames.get();
  }
  slot.frames.reset();
  host.make_current();
  host.bind_host_framebuffer();
  auto made =
      frame_bench::EngineFrames::create(host.gl(), kViewWidth, kViewHeight, caching, gl_timing());
  if (!made) {
    *error = made.error();
    return nullptr;
  }
  slot = {kind, count, caching, gl_timing(), std::move(made).value()};
  return slot.frames.get();
}

// Per flavour, caching and size ("gl/1000" with caching on, "gl/nocache/1000" off): the mean CPU
// time of each stage of a full frame (and the means of what is kept beside the stages).
std::map<std::string, frame_bench::StageTimes>& stage_means() {
  static std::map<std::string, frame_bench::StageTimes> means;
  return means;
}

enum class EngineFrame : uint8_t { Full, Unchanged, Redrawn, Scrolled };

// The engine's frames: a full frame (the list built through the client API, sent in a
// transaction, built into a scene and a frame on the engine's threads, drawn by the renderer),
// an unchanged frame (drawn only when the backend asks), an unchanged frame drawn and composited
// again whatever the backend says, and a frame scrolled by 10 px, each read back. `config` names
// the flavour and caching as the stage means are keyed ("gl", "gl/nocache").
void BM_EngineFrame(benchmark::State& state, gl::ContextKind kind, const char* config, bool caching,
                    EngineFrame which) {
  std::string error;
  hostgl::HeadlessContext* host = host_context(kind, &error);
  if (host == nullptr) {
    state.SkipWithError(("no headless context: " + error).c_str());
    return;
  }
  frame_bench::EngineFrames* engine = engine_of(*host, kind, state.range(0), caching, &error);
  if (engine == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  host->make_current();
  host->bind_host_framebuffer();
  const std::array<const FrameScene*, 2> scenes{&scene_of(state.range(0), 0),
                                                &scene_of(state.range(0), 1)};
  std::vector<uint8_t> pixels(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  // Full frames outside the time first: shaders, caches and textures are made there.
  const uint64_t other_calls_before = engine->other_thread_gl_calls();
  bool ok = engine->full_frame(*scenes[1], pixels) && engine->full_frame(*scenes[0], pixels);
  frame_bench::StageTimes stages;
  uint64_t draw_calls = 0;
  size_t next_scene = 1;
  for (auto _ : state) {
    if (!ok) break;
    switch (which) {
      case EngineFrame::Full:
        ok = engine->full_frame(*scenes[next_scene], pixels);
        next_scene ^= 1;
        break;
      case EngineFrame::Unchanged: ok = engine->unchanged_frame(pixels); break;
      case EngineFrame::Redrawn: ok = engine->unchanged_frame(pixels, true); break;
      case EngineFrame::Scrolled: ok = engine->scrolled_frame(pixels); break;
    }
    stages += engine->last_stages();
    draw_calls += engine->last_draw_calls();
    benchmark::DoNotOptimize(pixels.data());
  }
  other_thread_gl_calls() += engine->other_thread_gl_calls() - other_calls_before;
  if (!ok) {
    state.SkipWithError(engine->error().c_str());
    return;
  }
  const double frames = std::max<double>(1, static_cast<double>(state.iterations()));
  auto ms = [&](uint64_t ns) { return static_cast<double>(ns) / 1e6 / frames; };
  state.counters["dlist_ms"] = ms(stages.display_list_ns);
  state.counters["scene_ms"] = ms(stages.scene_build_ns);
  state.counters["frame_ms"] = ms(stages.frame_build_ns);
  state.counters["batch_ms"] = ms(stages.batching_ns);
  state.counters["own_ms"] = ms(stages.render_own_ns);
  state.counters["gl_ms"] = ms(stages.driver_thread_ns);
  state.counters["upload_ms"] = ms(stages.uploads_ns);
  state.counters["render_cpu_ms"] = ms(stages.render_cpu_ns);
  state.counters["render_ms"] = ms(stages.renderer_wall_ns);
  state.counters["gl_calls"] = static_cast<double>(stages.gl_calls) / frames;
  state.counters["draws"] = static_cast<double>(draw_calls) / frames;
  if (which == EngineFrame::Full) {
    const uint64_t n = static_cast<uint64_t>(frames);
    stage_means()[std::string(config) + "/" + std::to_string(state.range(0))] = {
        .display_list_ns = stages.display_list_ns / n,
        .scene_build_ns = stages.scene_build_ns / n,
        .frame_build_ns = stages.frame_build_ns / n,
        .batching_ns = stages.batching_ns / n,
        .render_own_ns = stages.render_own_ns / n,
        .driver_thread_ns = stages.driver_thread_ns / n,
        .gl_calls = stages.gl_calls / n,
        .uploads_ns = stages.uploads_ns / n,
        .render_cpu_ns = stages.render_cpu_ns / n,
        .renderer_wall_ns = stages.renderer_wall_ns / n};
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr int kLayerCalls = 1000;

// kLayerCalls GL calls on a table that does nothing, directly (0) or through the timing layer
// inside a render (1): the difference is the layer's cost per call, quoted under the table.
void BM_GlTimingLayer(benchmark::State& state) {
  auto null_gl = std::make_shared<test::NullGlTable>();
  auto timed = std::make_shared<frame_bench::TimedGlTable>(null_gl);
  const gl::SharedGl table = state.range(0) != 0 ? gl::SharedGl(timed) : gl::SharedGl(null_gl);
  timed->begin_render();
  for (auto _ : state) {
    for (int i = 0; i < kLayerCalls; ++i) table->flush();
    benchmark::ClobberMemory();
  }
  timed->end_render();
  state.SetItemsProcessed(state.iterations() * kLayerCalls);
}

// Building the scene's display list through the client API, on the host's side of a frame.
void BM_BuildDisplayList(benchmark::State& state) {
  const FrameScene& scene = scene_of(state.range(0));
  const frame_bench::SceneResources resources{api::ImageKey::new_(api::IdNamespace{1}, 1),
                                              api::FontInstanceKey::new_(api::IdNamespace{1}, 2)};
  for (auto _ : state) {
    auto finalized = frame_bench::build_frame_list(scene, kPipe, resources);
    benchmark::DoNotOptimize(finalized.list.data().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// With picture caching on a configuration is named by its flavour ("gl"); with it off, by the
// flavour and "nocache" ("gl/nocache").
std::string config_name(const Flavour& f, bool caching) {
  return caching ? std::string(f.name) : std::string(f.name) + "/nocache";
}

void register_benchmarks() {
  // Grouped by flavour, size and caching, so that each engine serves its frames and then goes.
  constexpr std::array<std::pair<EngineFrame, const char*>, 4> kEngineFrames{{
      {EngineFrame::Full, "BM_FullFrame/"},
      {EngineFrame::Unchanged, "BM_UnchangedFrame/"},
      {EngineFrame::Redrawn, "BM_RedrawnFrame/"},
      {EngineFrame::Scrolled, "BM_ScrolledFrame/"},
  }};
  // The names live as long as the benchmarks, which keep a pointer to the configuration's.
  static std::vector<std::string> configs;
  configs.reserve(kFlavours.size() * 2);
  for (const Flavour& f : kFlavours) {
    for (int64_t n : kSizes) {
      // Longer runs for the slow frames, so that the larger scenes time several of them.
      benchmark::RegisterBenchmark((std::string("BM_Floor/") + f.name).c_str(), BM_Floor<GlFloor>,
                                   f.kind)
          ->Arg(n)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2)
          ->UseRealTime();
      benchmark::RegisterBenchmark((std::string("BM_PaintOrderFloor/") + f.name).c_str(),
                                   BM_Floor<PaintOrderFloor>, f.kind)
          ->Arg(n)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2)
          ->UseRealTime();
      for (bool caching : {false, true}) {
        const std::string config = config_name(f, caching);
        auto it = std::find(configs.begin(), configs.end(), config);
        if (it == configs.end()) it = configs.insert(configs.end(), config);
        const char* config_c = it->c_str();
        for (const auto& [which, name] : kEngineFrames) {
          benchmark::RegisterBenchmark((std::string(name) + config).c_str(), BM_EngineFrame, f.kind,
                                       config_c, caching, which)
              ->Arg(n)
              ->Unit(benchmark::kMillisecond)
              ->MinTime(which == EngineFrame::Full ? 3 : 1)
              ->UseRealTime();
        }
      }
    }
  }
  auto* b = benchmark::RegisterBenchmark("BM_BuildDisplayList", BM_BuildDisplayList);
  for (int64_t n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_GlTimingLayer", BM_GlTimingLayer)->Arg(0)->Arg(1)->UseRealTime();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  if (!(in >> one)) return "?";
  return one;
}

std::string cell(std::optional<double> v, const char* format = "%.2f") {
  if (!v) return "n/m";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, *v);
  return buf;
}

// "/1000": how a benchmark's name ends for a scene of `n` primitives.
std::string size_suffix(int64_t n) {
  std::string suffix(1, '/');
  suffix += std::to_string(n);
  return suffix;
}

void print_table(const std::map<std::string, double>& s, const std::string& load_at_start) {
  auto get = [&](const std::string& name) -> std::optional<double> {
    auto it = s.find(name);
    return it == s.end() ? std::nullopt : std::optional<double>(it->second);
  };
  auto ratio = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  };
  auto ms = [](std::optional<double> seconds) {
    return seconds ? std::optional(*seconds * 1e3) : std::nullopt;
  };
  // The CPU stages, then the driver's time on the render thread.
  constexpr size_t kStages = 5;
  constexpr size_t kTimes = kStages + 1;
  auto stage_ns = [](const frame_bench::StageTimes& t) {
    return std::array<uint64_t, kTimes>{t.display_list_ns, t.scene_build_ns, t.frame_build_ns,
                                        t.batching_ns,     t.render_own_ns,  t.driver_thread_ns};
  };
  std::printf("\nFrame benchmark, %d x %d, %u cores, load average %s at start, %s at end\n",
              kViewWidth, kViewHeight, std::thread::hardware_concurrency(), load_at_start.c_str(),
              load_average().c_str());
  std::printf("%-12s %6s %7s %7s %7s %7s %7s %7s %7s %7s %7s | %5s %5s %5s %5s %5s | %5s %6s\n", "",
              "N", "floor", "pfloor", "full/", "full/", "unchg/", "redrw/", "redrw/", "scrol/",
              "CPU/", "dlist", "scene", "frame", "batch", "rendr", "drvth", "GL");
  std::printf("%-12s %6s %7s %7s %7s %7s %7s %7s %7s %7s %7s | %-29s | %-12s\n", "", "", "ms", "ms",
              "floor", "pfloor", "full", "full", "pfloor", "full", "driver",
              "CPU stages, share of full", "share  calls");
  for (const Flavour& f : kFlavours) {
    for (bool caching : {false, true}) {
      const std::string config = config_name(f, caching);
      for (int64_t n : kSizes) {
        const std::string size = size_suffix(n);
        const auto floor = get(std::string("BM_Floor/") + f.name + size);
        const auto pfloor = get(std::string("BM_PaintOrderFloor/") + f.name + size);
        const auto full = get("BM_FullFrame/" + config + size);
        const auto unchanged = get("BM_UnchangedFrame/" + config + size);
        const auto redrawn = get("BM_RedrawnFrame/" + config + size);
        const auto scrolled = get("BM_ScrolledFrame/" + config + size);
        std::array<std::optional<double>, kTimes> shares{};
        std::optional<double> cpu_over_driver;
        std::optional<double> gl_calls;
        if (auto it = stage_means().find(config + size); it != stage_means().end() && full) {
          const auto ns = stage_ns(it->second);
          // Without the timing layer the driver's time on the render thread is not known.
          const size_t known = gl_timing() ? kTimes : kStages;
          for (size_t i = 0; i < known; ++i) {
            shares[i] = static_cast<double>(ns[i]) / 1e9 / *full;
          }
          if (gl_timing()) gl_calls = static_cast<double>(it->second.gl_calls);
          // The driver's work: what of the full frame the CPU stages do not take.
          const double cpu = static_cast<double>(it->second.cpu_ns()) / 1e9;
          cpu_over_driver = ratio(cpu, *full - cpu);
        }
        std::printf(
            "%-12s %6lld %7s %7s %7s %7s %7s %7s %7s %7s %7s | %5s %5s %5s %5s %5s | %5s %6s\n",
            config.c_str(), static_cast<long long>(n), cell(ms(floor), "%.1f").c_str(),
            cell(ms(pfloor), "%.1f").c_str(), cell(ratio(full, floor)).c_str(),
            cell(ratio(full, pfloor)).c_str(), cell(ratio(unchanged, full), "%.3f").c_str(),
            cell(ratio(redrawn, full), "%.3f").c_str(), cell(ratio(redrawn, pfloor)).c_str(),
            cell(ratio(scrolled, full), "%.3f").c_str(), cell(cpu_over_driver).c_str(),
            cell(shares[0]).c_str(), cell(shares[1]).c_str(), cell(shares[2]).c_str(),
            cell(shares[3]).c_str(), cell(shares[4]).c_str(), cell(shares[5]).c_str(),
            cell(gl_calls, "%.0f").c_str());
      }
    }
  }
  const std::string big = size_suffix(kSizes[1]);
  const std::string small = size_suffix(kSizes[0]);
  std::printf("N = %lld over N = %lld, frames:", static_cast<long long>(kSizes[1]),
              static_cast<long long>(kSizes[0]));
  for (const Flavour& f : kFlavours) {
    for (const char* row : {"BM_Floor/", "BM_PaintOrderFloor/"}) {
      const std::string base = std::string(row) + f.name;
      std::printf(" %s%s %s", row + 3, f.name,
                  cell(ratio(get(base + big), get(base + small))).c_str());
    }
  }
  std::printf("\n");
  const std::array<const char*, kTimes> stage_names{"dlist", "scene", "frame",
                                                    "batch", "rendr", "drvth"};
  for (const Flavour& f : kFlavours) {
    for (bool caching : {false, true}) {
      const std::string config = config_name(f, caching);
      std::printf("  %-12s", config.c_str());
      for (const char* row : {"BM_FullFrame/", "BM_RedrawnFrame/", "BM_ScrolledFrame/"}) {
        const std::string base = row + config;
        std::printf(" %s %s", row + 3, cell(ratio(get(base + big), get(base + small))).c_str());
      }
      const auto a = stage_means().find(config + big);
      const auto b = stage_means().find(config + small);
      if (a != stage_means().end() && b != stage_means().end()) {
        const auto na = stage_ns(a->second), nb = stage_ns(b->second);
        for (size_t i = 0; i < kTimes; ++i) {
          if (i == kStages && !gl_timing()) break;
          std::printf(" %s %s", stage_names[i],
                      cell(ratio(static_cast<double>(na[i]), static_cast<double>(nb[i]))).c_str());
        }
      }
      std::printf("\n");
    }
  }
  std::printf(
      "Goals: full/pfloor <= 1.0 with caching off (nocache) and <= 1.3 with it on, "
      "unchanged/full <= 0.05, scrolled/full <= 0.15, CPU/driver <= 0.25, every CPU stage "
      "N = 10000 over N = 1000 <= 11\n"
      "floor: one instanced draw per kind (wrong where translucent kinds overlap); pfloor: one "
      "draw in painting order; redrw: unchanged, drawn and composited again; n/m: not measured "
      "(the run failed or was filtered out)\n"
      "CPU stages: dlist the host building the display list; scene, frame and batch the engine's "
      "scene building, frame building and batching; rendr the renderer's own part of render "
      "(uploads and draw submission), its time outside GL calls and at most its CPU time\n"
      "CPU/driver: the CPU stages over the rest of the full frame, the driver's work on the "
      "render thread and on its own threads, and the read-back\n"
      "drvth: the time inside the engine's GL calls during render, the driver's work on the "
      "render thread and its waits there, not a CPU stage; GL calls: the engine's GL calls in "
      "render per full frame\n");
  // What the timing layer adds to the engine's calls in a full frame, at most.
  const auto layer_ns = [&]() -> std::optional<double> {
    const auto timed = get("BM_GlTimingLayer/1"), bare = get("BM_GlTimingLayer/0");
    if (!timed || !bare) return std::nullopt;
    return std::max(0.0, (*timed - *bare) * 1e9 / kLayerCalls);
  }();
  if (layer_ns && gl_timing()) {
    std::optional<double> worst;
    std::string worst_at;
    for (const auto& [config_size, means] : stage_means()) {
      const auto full = get("BM_FullFrame/" + config_size);
      if (!full || *full <= 0) continue;
      const double share = static_cast<double>(means.gl_calls) * *layer_ns / 1e9 / *full;
      if (!worst || share > *worst) {
        worst = share;
        worst_at = config_size;
      }
    }
    if (worst) {
      std::printf("GL timing layer: %.0f ns a call, at most %.2f %% of a full frame (%s)\n",
                  *layer_ns, *worst * 100, worst_at.c_str());
    }
  }
  if (!gl_timing()) {
    std::printf(
        "GL calls not timed (--gl_timing=off): rendr is the render thread's CPU time in "
        "render, the driver's work on that thread included\n");
  }
  if (other_thread_gl_calls() > 0) {
    std::printf(
        "%llu GL calls came from other threads during render: their driver work is in "
        "no column\n",
        static_cast<unsigned long long>(other_thread_gl_calls()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> code = frame_bench::run_memory_child(argc, argv)) return *code;
  // --memory_rows=off leaves the memory rows out; --memory_rows=only runs nothing else.
  // --gl_timing=off hands the engine the host's GL table unwrapped.
  std::string memory_rows = "on";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--memory_rows=")) {
      memory_rows = std::string(arg.substr(std::string_view("--memory_rows=").size()));
    } else if (arg == "--gl_timing=off" || arg == "--gl_timing=on") {
      gl_timing() = arg.ends_with("=on");
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (memory_rows == "only") {
    frame_bench::print_memory_table();
    return 0;
  }
  const std::string load_at_start = load_average();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_table(reporter.seconds, load_at_start);
  if (memory_rows != "off") frame_bench::print_memory_table();
  return 0;
}
