// Writing and reading display lists of 100,000 mixed items (rectangles, images, gradients with
// their stops, borders, box shadows, clips, reference frames), beside a plain copy of the same
// bytes as the ceiling.
#include "vexil_api/src/display_list.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace vexil::api;

constexpr int64_t kItems = 100'000;
constexpr PipelineId kPipe{1, 2};

// Appends about `count` items (stops counted as items of their own) and returns how many.
int64_t build_mixed(DisplayListBuilder& b, int64_t count) {
  CommonItemProperties common;
  common.clip_id = ClipId::root(kPipe);
  common.spatial_id = SpatialId::root_scroll_node(kPipe);
  const SpaceAndClip root{common.spatial_id, common.clip_id};
  NormalBorder border;
  border.left = border.right = border.top =
      border.bottom = {ColorF{0, 0, 0, 1}, BorderStyle::Solid};
  int64_t written = 0;
  for (int64_t i = 0; written < count; ++i) {
    float f = static_cast<float>(i % 997);
    common.clip_rect = LayoutRect{{f, f}, {64, 32}};
    switch (i % 8) {
      case 0:
      case 1:
        b.push_rect(common, ColorF{f / 997, 0.5f, 0.25f, 1});
        written += 1;
        break;
      case 2:
        b.push_image(common, common.clip_rect, ImageRendering::Auto, AlphaType::PremultipliedAlpha,
                     ImageKey{vexil::api::IdNamespace{1}, static_cast<uint32_t>(i)},
                     ColorF{1, 1, 1, 1});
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
        b.push_border(common, common.clip_rect, {1, 1, 1, 1}, BorderDetails{border});
        written += 1;
        break;
      case 5:
        b.push_box_shadow(common, common.clip_rect, {2, 2}, ColorF{0, 0, 0, 0.5f}, 4, 0,
                          BorderRadius::uniform(3), BoxShadowClipMode::Outset);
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
        b.push_reference_frame({f, 0}, SpatialId::root_reference_frame(kPipe), TransformStyle::Flat,
                               PropertyBinding<LayoutTransform>::plain(LayoutTransform::identity()),
                               {ReferenceFrameKind::Transform{}});
        b.push_rect(common, ColorF{0, 0, 1, 1});
        b.pop_reference_frame();
        written += 3;
        break;
    }
  }
  return written;
}

BuiltDisplayList make_list(int64_t* items) {
  DisplayListBuilder b(kPipe, {1024, 1024});
  *items = build_mixed(b, kItems);
  return std::move(b).finalize().list;
}

void BM_Build(benchmark::State& state) {
  int64_t items = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    DisplayListBuilder b(kPipe, {1024, 1024});
    items = build_mixed(b, kItems);
    auto done = std::move(b).finalize();
    bytes = done.list.size_in_bytes();
    benchmark::DoNotOptimize(done.list.data().data());
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_IterateRaw(benchmark::State& state) {
  int64_t items = 0;
  BuiltDisplayList list = make_list(&items);
  for (auto _ : state) {
    BuiltDisplayListIter it = list.iter();
    uint64_t sum = 0;
    while (auto ref = it.next_raw()) sum += ref->item().tag();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(list.size_in_bytes()));
}
BENCHMARK(BM_IterateRaw)->Unit(benchmark::kMillisecond);

// Visible items, with the gradients' stops decoded as a consumer would.
void BM_IterateAndReadStops(benchmark::State& state) {
  int64_t items = 0;
  BuiltDisplayList list = make_list(&items);
  for (auto _ : state) {
    BuiltDisplayListIter it = list.iter();
    float sum = 0;
    while (auto ref = it.next()) {
      bytewise::AuxArrayReader<GradientStop> stops(ref->gradient_stops());
      while (auto s = stops.next()) sum += s->offset;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(list.size_in_bytes()));
}
BENCHMARK(BM_IterateAndReadStops)->Unit(benchmark::kMillisecond);

// The ceiling: one copy of the list's bytes.
void BM_MemcpyCeiling(benchmark::State& state) {
  int64_t items = 0;
  BuiltDisplayList list = make_list(&items);
  std::vector<uint8_t> dst(list.size_in_bytes());
  for (auto _ : state) {
    std::memcpy(dst.data(), list.data().data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(BM_MemcpyCeiling)->Unit(benchmark::kMillisecond);

}  // namespace
