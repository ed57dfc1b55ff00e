// Whole frames of the mixed scene at 1920 × 1080 on the headless host, desktop GL and GL ES, at
// 1,000 and 10,000 primitives. Each timed frame ends with every pixel read back, so the driver's
// drawing is inside the time. The floor is the scene drawn by hand-written GL; the engine's
// frames (full, unchanged, scrolled) are quoted as ratios to it and to each other, and the table
// at the end holds only ratios, since the machine's absolute speed moves between runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/frame/frame_scene.h"
#include "bench/frame/gl_floor.h"
#include "bench/support/time_reporter.h"
#include "hostgl/headless_context.h"
#include "vexil/src/renderer/renderer.h"
#include "vexil_api/src/transaction.h"

namespace {

using namespace vexil;
using frame_bench::FrameScene;
using frame_bench::GlFloor;
using frame_bench::kViewHeight;
using frame_bench::kViewWidth;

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

const FrameScene& scene_of(int64_t count) {
  static std::map<int64_t, FrameScene> scenes;
  auto it = scenes.find(count);
  if (it == scenes.end())
    it = scenes.emplace(count, frame_bench::make_frame_scene(static_cast<size_t>(count))).first;
  return it->second;
}

void BM_Floor(benchmark::State& state, gl::ContextKind kind) {
  std::string error;
  hostgl::HeadlessContext* host = host_context(kind, &error);
  if (host == nullptr) {
    state.SkipWithError(("no headless context: " + error).c_str());
    return;
  }
  host->make_current();
  host->bind_host_framebuffer();
  auto floor = GlFloor::create(host->gl(), scene_of(state.range(0)), kViewWidth, kViewHeight);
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

// Counts the frames the backend publishes, for a host thread waiting on them.
struct FrameSignal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t frames = 0;
};

class SignalNotifier : public api::RenderNotifier {
 public:
  explicit SignalNotifier(std::shared_ptr<FrameSignal> signal) : signal_(std::move(signal)) {}
  std::unique_ptr<api::RenderNotifier> clone() const override {
    return std::make_unique<SignalNotifier>(signal_);
  }
  void wake_up() override {}
  void new_frame_ready(api::DocumentId, bool, bool, std::optional<uint64_t>) override {
    {
      std::lock_guard lock(signal_->mutex);
      ++signal_->frames;
    }
    signal_->changed.notify_all();
  }

 private:
  std::shared_ptr<FrameSignal> signal_;
};

// The engine's CPU road of a whole frame: the list built through the client API, sent in a
// transaction, built into a scene and a frame on the engine's threads, and taken by the renderer.
// The renderer cannot draw yet, so the driver's work is not in this time.
void BM_EngineCpuFrame(benchmark::State& state, gl::ContextKind kind) {
  std::string error;
  hostgl::HeadlessContext* host = host_context(kind, &error);
  if (host == nullptr) {
    state.SkipWithError(("no headless context: " + error).c_str());
    return;
  }
  host->make_current();
  host->bind_host_framebuffer();
  auto signal = std::make_shared<FrameSignal>();
  auto created = Renderer::new_(host->gl(), std::make_unique<SignalNotifier>(signal),
                                RendererOptions{}, nullptr, {kViewWidth, kViewHeight}, nullptr);
  if (!created) {
    state.SkipWithError(("the renderer cannot start: " + debug_string(created.error())).c_str());
    return;
  }
  RendererCreated engine = std::move(created).value();
  api::RenderApi api = engine.sender.create_api();
  const api::DocumentId doc = api.add_document({kViewWidth, kViewHeight}, 0);
  const frame_bench::SceneResources resources{api.generate_image_key(),
                                              api.generate_font_instance_key()};
  {
    api::Transaction txn;
    std::vector<uint8_t> pixels = frame_bench::frame_image_pixels();
    txn.add_image(resources.image,
                  api::ImageDescriptor::new_(frame_bench::kImageSize, frame_bench::kImageSize,
                                             api::ImageFormat::RGBA8, 0),
                  api::ImageContent::new_raw(ByteBuf::copy_of(pixels)), std::nullopt);
    api.send_transaction(doc, std::move(txn));
  }
  const FrameScene& scene = scene_of(state.range(0));
  uint32_t epoch = 0;
  uint64_t scene_build_ns = 0, backend_ns = 0;
  auto one_frame = [&]() -> bool {
    api::Transaction txn;
    txn.set_root_pipeline(kPipe);
    txn.set_display_list(api::Epoch{++epoch}, api::ColorF::WHITE,
                         {static_cast<float>(kViewWidth), static_cast<float>(kViewHeight)},
                         frame_bench::build_frame_list(scene, kPipe, resources), false);
    txn.generate_frame();
    uint64_t before;
    {
      std::lock_guard lock(signal->mutex);
      before = signal->frames;
    }
    api.send_transaction(doc, std::move(txn));
    std::unique_lock lock(signal->mutex);
    if (!signal->changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return signal->frames > before; }))
      return false;
    lock.unlock();
    engine.renderer->update();
    scene_build_ns += engine.renderer->backend_profile_counters.scene_build_time.nanoseconds;
    backend_ns += engine.renderer->backend_profile_counters.total_time.nanoseconds;
    return true;
  };
  bool ok = one_frame();
  scene_build_ns = backend_ns = 0;
  for (auto _ : state) {
    if (!ok || !(ok = one_frame())) break;
  }
  if (!ok) state.SkipWithError("no frame was published within 20 s");
  const double frames = std::max(1.0, static_cast<double>(state.iterations()));
  state.counters["scene_build_ms"] = static_cast<double>(scene_build_ns) / 1e6 / frames;
  state.counters["backend_ms"] = static_cast<double>(backend_ns) / 1e6 / frames;
  api.shut_down(true);
  Renderer::deinit(std::move(engine.renderer));
  state.SetItemsProcessed(state.iterations() * state.range(0));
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

void register_benchmarks() {
  for (const Flavour& f : kFlavours) {
    auto* b =
        benchmark::RegisterBenchmark((std::string("BM_Floor/") + f.name).c_str(), BM_Floor, f.kind);
    for (int64_t n : kSizes) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  // Opt-in until the engine draws this scene whole: a fatal error on its threads would end the
  // program before the table.
  const char* engine = std::getenv("VEXIL_FRAME_BENCH_ENGINE");
  for (const Flavour& f : kFlavours) {
    if (engine == nullptr || std::string_view(engine) != "1") break;
    auto* b = benchmark::RegisterBenchmark((std::string("BM_EngineCpuFrame/") + f.name).c_str(),
                                           BM_EngineCpuFrame, f.kind);
    for (int64_t n : kSizes) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  auto* b = benchmark::RegisterBenchmark("BM_BuildDisplayList", BM_BuildDisplayList);
  for (int64_t n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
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

void print_table(const std::map<std::string, double>& s, const std::string& load_at_start) {
  auto get = [&](const std::string& name) -> std::optional<double> {
    auto it = s.find(name);
    return it == s.end() ? std::nullopt : std::optional<double>(it->second);
  };
  auto ratio = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  };
  std::printf("\nFrame benchmark, %d x %d, %u cores, load average %s at start, %s at end\n",
              kViewWidth, kViewHeight, std::thread::hardware_concurrency(), load_at_start.c_str(),
              load_average().c_str());
  std::printf("%-7s %7s %9s %11s %15s %14s %18s\n", "flavour", "N", "floor ms", "full/floor",
              "unchanged/full", "scrolled/full", "CPU stages/driver");
  for (const Flavour& f : kFlavours) {
    for (int64_t n : kSizes) {
      const std::string suffix = std::string(f.name) + "/" + std::to_string(n);
      const auto floor = get("BM_Floor/" + suffix);
      const auto full = get("BM_FullFrame/" + suffix);
      const auto unchanged = get("BM_UnchangedFrame/" + suffix);
      const auto scrolled = get("BM_ScrolledFrame/" + suffix);
      const auto stages = get("BM_CpuStages/" + suffix);
      std::printf("%-7s %7lld %9s %11s %15s %14s %18s\n", f.name, static_cast<long long>(n),
                  cell(floor ? std::optional(*floor * 1e3) : std::nullopt).c_str(),
                  cell(ratio(full, floor)).c_str(), cell(ratio(unchanged, full), "%.3f").c_str(),
                  cell(ratio(scrolled, full), "%.3f").c_str(), cell(ratio(stages, floor)).c_str());
    }
  }
  std::printf("N = %lld over N = %lld:", static_cast<long long>(kSizes[1]),
              static_cast<long long>(kSizes[0]));
  for (const char* row : {"BM_Floor", "BM_FullFrame", "BM_UnchangedFrame", "BM_ScrolledFrame"}) {
    for (const Flavour& f : kFlavours) {
      const std::string base = std::string(row) + "/" + f.name + "/";
      const auto growth =
          ratio(get(base + std::to_string(kSizes[1])), get(base + std::to_string(kSizes[0])));
      std::printf(" %s/%s %s", row + 3, f.name, cell(growth).c_str());
    }
  }
  std::printf(
      "\nGoals: full/floor <= 1.3, unchanged/full <= 0.05, scrolled/full <= 0.15, "
      "CPU stages/driver <= 0.25, N = 10000 over N = 1000 <= 11\n");
  std::printf("n/m: not yet measurable: the renderer does not draw frames yet\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string load_at_start = load_average();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_table(reporter.seconds, load_at_start);
  return 0;
}
