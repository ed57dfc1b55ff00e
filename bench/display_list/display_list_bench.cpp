// Writing and reading display lists, against a copy of the same bytes as the ceiling, on two
// lists: a frame of 10,000 items (rectangles, text runs of 16 glyphs, images; about 1.5 MB) and
// 100,000 mixed items (rectangles, images, gradients with their stops, borders, box shadows, clips,
// reference frames). Every benchmark runs several times, interleaved with the others; the table
// at the end gives each one's median speed as a fraction of the median copy of the same list.
#include "vexil_api/src/display_list.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vexil::api;

constexpr PipelineId kPipe{1, 2};
// Many short runs rather than a few long ones: a burst of load from elsewhere then spoils a few
// of them, which the median leaves out.
constexpr int kRepetitions = 21;
constexpr double kMinSecondsPerRun = 0.1;

enum class ListKind { Frame10k, Mixed100k };

CommonItemProperties root_common() {
  CommonItemProperties common;
  common.clip_id = ClipId::root(kPipe);
  common.spatial_id = SpatialId::root_scroll_node(kPipe);
  return common;
}

// What a host has at hand before it builds a list (layout boxes, colours, shaped text), made once
// so that the benchmarks time the builder rather than the making of its arguments.
struct HostValues {
  static constexpr size_t kDistinct = 997;
  std::vector<LayoutRect> rects;
  std::vector<ColorF> colors;
  std::vector<std::array<GlyphInstance, 16>> glyph_runs;

  HostValues() {
    for (size_t i = 0; i < kDistinct; ++i) {
      float f = static_cast<float>(i);
      rects.push_back(LayoutRect{{f, f}, {64, 32}});
      colors.push_back(ColorF{f / kDistinct, 0.5f, 0.25f, 1});
      std::array<GlyphInstance, 16> run;
      for (size_t g = 0; g < run.size(); ++g)
        run[g] = GlyphInstance{static_cast<uint32_t>(i + g), {f + 7 * g, f}};
      glyph_runs.push_back(run);
    }
  }
};

const HostValues& host_values() {
  static const HostValues values;
  return values;
}

// A frame: rectangles, text runs and images in turn.
void build_frame(DisplayListBuilder& b, int64_t count) {
  const HostValues& v = host_values();
  CommonItemProperties common = root_common();
  const ColorF black{0, 0, 0, 1};
  const ColorF white{1, 1, 1, 1};
  size_t k = 0;
  for (int64_t i = 0; i < count; ++i) {
    common.clip_rect = v.rects[k];
    switch (i % 3) {
      case 0: b.push_rect(common, v.colors[k]); break;
      case 1:
        b.push_text(common, common.clip_rect, v.glyph_runs[k], FontInstanceKey{IdNamespace{1}, 3},
                    black, std::nullopt);
        break;
      default:
        b.push_image(common, common.clip_rect, ImageRendering::Auto, AlphaType::PremultipliedAlpha,
                     ImageKey{IdNamespace{1}, static_cast<uint32_t>(i)}, white);
        break;
    }
    if (++k == HostValues::kDistinct) k = 0;
  }
}

// About `count` mixed items (stops counted as items of their own).
void build_mixed(DisplayListBuilder& b, int64_t count) {
  const HostValues& v = host_values();
  CommonItemProperties common = root_common();
  const SpaceAndClip root{common.spatial_id, common.clip_id};
  NormalBorder border;
  border.left = border.right = border.top =
      border.bottom = {ColorF{0, 0, 0, 1}, BorderStyle::Solid};
  const BorderDetails details{border};
  const ColorF white{1, 1, 1, 1};
  const ColorF shadow{0, 0, 0, 0.5f};
  const ColorF blue{0, 0, 1, 1};
  int64_t written = 0;
  size_t k = 0;
  for (int64_t i = 0; written < count; ++i) {
    common.clip_rect = v.rects[k];
    switch (i % 8) {
      case 0:
      case 1:
        b.push_rect(common, v.colors[k]);
        written += 1;
        break;
      case 2:
        b.push_image(common, common.clip_rect, ImageRendering::Auto, AlphaType::PremultipliedAlpha,
                     ImageKey{IdNamespace{1}, static_cast<uint32_t>(i)}, white);
        written += 1;
        break;
      case 3: {
        LinearGradient g = b.create_gradient(
            {0, 0}, {64, 0},
            {{0, ColorF{1, 0, 0, 1}}, {0.5f, ColorF{0, 1, 0, 1}}, {1, ColorF{0, 0, 1, 1}}},
            ExtendMode::Clamp);
        b.push_gradient(common, common.clip_rect, g, {64, 32}, {});
        written += 2;
        break;
      }
      case 4:
        b.push_border(common, common.clip_rect, {1, 1, 1, 1}, details);
        written += 1;
        break;
      case 5:
        b.push_box_shadow(common, common.clip_rect, {2, 2}, shadow, 4, 0, BorderRadius::uniform(3),
                          BoxShadowClipMode::Outset);
        written += 1;
        break;
      case 6:
        b.define_clip(
            root, common.clip_rect,
            {ComplexClipRegion::new_(common.clip_rect, BorderRadius::uniform(4), ClipMode::Clip)},
            std::nullopt);
        written += 1;
        break;
      case 7:
        b.push_reference_frame({common.clip_rect.origin.x, 0},
                               SpatialId::root_reference_frame(kPipe), TransformStyle::Flat,
                               PropertyBinding<LayoutTransform>::plain(LayoutTransform::identity()),
                               {ReferenceFrameKind::Transform{}});
        b.push_rect(common, blue);
        b.pop_reference_frame();
        written += 3;
        break;
    }
    if (++k == HostValues::kDistinct) k = 0;
  }
}

int64_t item_count(ListKind kind) { return kind == ListKind::Frame10k ? 10'000 : 100'000; }

void build(DisplayListBuilder& b, ListKind kind) {
  if (kind == ListKind::Frame10k)
    build_frame(b, item_count(kind));
  else
    build_mixed(b, item_count(kind));
}

const BuiltDisplayList& list_of(ListKind kind) {
  static std::map<ListKind, BuiltDisplayList> lists;
  auto it = lists.find(kind);
  if (it == lists.end()) {
    DisplayListBuilder b(kPipe, {1024, 1024});
    build(b, kind);
    it = lists.emplace(kind, std::move(b).finalize().list).first;
  }
  return it->second;
}

void count_bytes(benchmark::State& state, ListKind kind) {
  state.SetItemsProcessed(state.iterations() * item_count(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(list_of(kind).size_in_bytes()));
}

// A new builder for every list, as a host that makes one per frame does.
void BM_BuildFresh(benchmark::State& state, ListKind kind) {
  for (auto _ : state) {
    DisplayListBuilder b(kPipe, {1024, 1024});
    build(b, kind);
    auto done = std::move(b).finalize();
    benchmark::DoNotOptimize(done.list.data().data());
  }
  count_bytes(state, kind);
}

// One builder for every list, each started with the room the last one took.
void BM_BuildReused(benchmark::State& state, ListKind kind) {
  DisplayListBuilder b(kPipe, {1024, 1024});
  for (auto _ : state) {
    build(b, kind);
    auto done = b.finalize_and_reset();
    benchmark::DoNotOptimize(done.list.data().data());
  }
  count_bytes(state, kind);
}

// Every item, state items included.
void BM_IterateRaw(benchmark::State& state, ListKind kind) {
  const BuiltDisplayList& list = list_of(kind);
  for (auto _ : state) {
    BuiltDisplayListIter it = list.iter();
    uint64_t sum = 0;
    while (auto ref = it.next_raw()) sum += ref->item().tag();
    benchmark::DoNotOptimize(sum);
  }
  count_bytes(state, kind);
}

// The visible items, with the state items folded in, as scene building walks a list.
void BM_Iterate(benchmark::State& state, ListKind kind) {
  const BuiltDisplayList& list = list_of(kind);
  for (auto _ : state) {
    BuiltDisplayListIter it = list.iter();
    uint64_t sum = 0;
    while (auto ref = it.next()) sum += ref->item().tag();
    benchmark::DoNotOptimize(sum);
  }
  count_bytes(state, kind);
}

// The visible items with their stops and glyphs decoded, as a consumer of them would.
void BM_IterateAndReadArrays(benchmark::State& state, ListKind kind) {
  const BuiltDisplayList& list = list_of(kind);
  for (auto _ : state) {
    BuiltDisplayListIter it = list.iter();
    float sum = 0;
    while (auto ref = it.next()) {
      bytewise::AuxArrayReader<GradientStop> stops(ref->gradient_stops());
      while (auto s = stops.next()) sum += s->offset;
      if (ref->item().tag() == 3) {
        bytewise::AuxArrayReader<GlyphInstance> glyphs(ref->glyphs());
        while (auto g = glyphs.next()) sum += g->point.x;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  count_bytes(state, kind);
}

// The ceiling: one copy of the list's bytes into a buffer that stays alive and is looked at.
void BM_Memcpy(benchmark::State& state, ListKind kind) {
  const BuiltDisplayList& list = list_of(kind);
  std::vector<uint8_t> dst(list.size_in_bytes());
  for (auto _ : state) {
    std::memcpy(dst.data(), list.data().data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  count_bytes(state, kind);
}

#define VX_LIST_BENCH(fn)                               \
  BENCHMARK_CAPTURE(fn, frame10k, ListKind::Frame10k)   \
      ->Unit(benchmark::kMicrosecond)                   \
      ->Repetitions(kRepetitions)                       \
      ->MinTime(kMinSecondsPerRun)                      \
      ->ReportAggregatesOnly(true);                     \
  BENCHMARK_CAPTURE(fn, mixed100k, ListKind::Mixed100k) \
      ->Unit(benchmark::kMicrosecond)                   \
      ->Repetitions(kRepetitions)                       \
      ->MinTime(kMinSecondsPerRun)                      \
      ->ReportAggregatesOnly(true)

VX_LIST_BENCH(BM_Memcpy);
VX_LIST_BENCH(BM_BuildFresh);
VX_LIST_BENCH(BM_BuildReused);
VX_LIST_BENCH(BM_IterateRaw);
VX_LIST_BENCH(BM_Iterate);
VX_LIST_BENCH(BM_IterateAndReadArrays);

// The console report, keeping each benchmark's median time for the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const char* columns[] = {"BM_BuildFresh", "BM_BuildReused", "BM_IterateRaw", "BM_Iterate",
                             "BM_IterateAndReadArrays"};
    std::printf("\nMedian speed as a fraction of memcpy of the same list (1.0 = memcpy speed):\n");
    std::printf("%-10s %14s %14s %14s %14s %14s\n", "list", "build fresh", "build reused",
                "next_raw", "next", "next + arrays");
    for (const char* list : {"frame10k", "mixed100k"}) {
      auto copy = medians_.find(std::string("BM_Memcpy/") + list);
      if (copy == medians_.end()) continue;
      std::printf("%-10s", list);
      for (const char* column : columns) {
        auto it = medians_.find(std::string(column) + "/" + list);
        if (it == medians_.end() || it->second <= 0)
          std::printf(" %14s", "-");
        else
          std::printf(" %14.3f", copy->second / it->second);
      }
      std::printf("   (memcpy %.1f us)\n", copy->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions run interleaved, so that a change in the machine's load touches every benchmark
  // alike; a flag on the command line still decides.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
