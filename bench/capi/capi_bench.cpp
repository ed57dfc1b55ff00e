// The C interface's costs that a host sees, on the headless host in both GL flavours:
// - read-back: `vexil_renderer_read_all_pixels_rgba8` of a 1920 × 1080 frame, into an array kept
//   from call to call and into a new array each time, against the host's own `glReadPixels` of
//   the same framebuffer into a buffer it keeps;
// - image tiling: a frame that adds a 1024 × 1024 image and draws it at 64 × 64, with host tile
//   sizes 0 (untiled), 1 and 64.
// The cases compared run interleaved, and the table at the end holds the ratios of their medians
// within this run.
#include <benchmark/benchmark.h>

#include <vexil.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hamper/array.h"
#include "hamper/boxes.h"
#include "hostgl/headless_context.h"

namespace {

using namespace vexil;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

struct Flavour {
  gl::ContextKind kind;
  const char* name;
};
constexpr std::array<Flavour, 2> kFlavours{
    {{gl::ContextKind::Gl, "gl"}, {gl::ContextKind::Gles, "gles"}}};

// A host of one flavour: the headless context and an engine started on it through the C
// interface, with one document covering the framebuffer.
struct Host {
  std::unique_ptr<hostgl::HeadlessContext> context;
  VexilRenderer* renderer = nullptr;
  VexilRenderApiSender* sender = nullptr;
  VexilRenderApi* api = nullptr;
  VexilDocumentId* document = nullptr;
  VexilNotifier* notifier = nullptr;
  VexilPipelineId* pipeline = nullptr;
  std::string error;

  ~Host() {
    if (renderer == nullptr) return;
    context->make_current();
    vexil_pipeline_id_drop(pipeline);
    vexil_document_id_drop(document);
    vexil_render_api_drop(api);
    vexil_renderer_deinit(renderer);
    vexil_render_api_sender_drop(sender);
    vexil_notifier_simple_drop(notifier);
  }

  // Sends the builder's list (consumed) with the transaction's other contents, waits for the
  // frame and renders it; false when no frame came within ten seconds.
  bool frame(VexilTransaction* txn, VexilDisplayListBuilder* builder) {
    VexilEpoch* epoch = vexil_epoch_new(1);
    vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kWidth, kHeight, builder, false);
    vexil_epoch_drop(epoch);
    vexil_transaction_set_root_pipeline(txn, pipeline);
    vexil_transaction_generate_frame(txn);
    vexil_notifier_simple_set_ready(notifier, false);
    vexil_api_send_transaction(api, document, txn);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!vexil_notifier_simple_is_ready(notifier)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    vexil_renderer_update(renderer);
    vexil_renderer_render(renderer, kWidth, kHeight);
    return true;
  }
};

Host* host_of(gl::ContextKind kind) {
  static std::map<gl::ContextKind, std::unique_ptr<Host>> hosts;
  auto& slot = hosts[kind];
  if (slot) return slot.get();
  slot = std::make_unique<Host>();
  Host& h = *slot;
  hostgl::ContextOptions options;
  options.kind = kind;
  options.width = kWidth;
  options.height = kHeight;
  auto made = hostgl::HeadlessContext::create(options);
  if (!made) {
    h.error = "no headless context: " + made.error().message;
    return slot.get();
  }
  h.context = std::move(made).value();
  h.context->make_current();
  h.context->bind_host_framebuffer();
  auto* gl = reinterpret_cast<VexilGl*>(hamper::ValueBox<gl::SharedGl>::into_raw(h.context->gl()));
  VexilRendererOptions* renderer_options = vexil_renderer_options_default();
  h.notifier = vexil_notifier_simple_create();
  h.renderer = vexil_renderer_null();
  h.sender = vexil_render_api_sender_null();
  vexil_init(gl, h.notifier, renderer_options, kWidth, kHeight, h.renderer, h.sender);
  vexil_renderer_options_drop(renderer_options);
  hamper::ValueBoxPointer(reinterpret_cast<hamper::ValueBox<gl::SharedGl>*>(gl)).drop();
  if (!vexil_renderer_is_ready(h.renderer)) {
    h.error = "the engine did not start";
    vexil_renderer_deinit(h.renderer);
    h.renderer = nullptr;
    return slot.get();
  }
  h.api = vexil_render_api_sender_create_api(h.sender);
  h.document = vexil_api_add_document(h.api, kWidth, kHeight, 0);
  vexil_api_set_document_view(h.api, h.document, 0, 0, kWidth, kHeight, 1.0f);
  h.pipeline = vexil_pipeline_id_new(0, 1);
  return slot.get();
}

// A list of a few hundred coloured rectangles over the whole view.
VexilDisplayListBuilder* rects_list(Host& h) {
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(h.pipeline, kWidth, kHeight);
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  VexilSpatialId* spatial = vexil_spatial_id_root_scroll_node(h.pipeline);
  VexilClipId* clip = vexil_clip_id_root(h.pipeline);
  vexil_common_item_properties_set_spatial_id(props, spatial);
  vexil_common_item_properties_set_clip_id(props, clip);
  for (int i = 0; i < 300; ++i) {
    vexil_common_item_properties_set_clip_rect(props, static_cast<float>((i * 97) % kWidth),
                                               static_cast<float>((i * 61) % kHeight), 180, 120);
    vexil_display_list_push_rect(builder, props, static_cast<float>(i % 7) / 7.0f,
                                 static_cast<float>(i % 5) / 5.0f, 0.5f, 1.0f);
  }
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(spatial);
  vexil_common_item_properties_drop(props);
  return builder;
}

// The engine's host for the run, with a frame drawn; null (and the run skipped) without one.
Host* drawn_host(benchmark::State& state, gl::ContextKind kind) {
  Host* h = host_of(kind);
  if (h->renderer == nullptr) {
    state.SkipWithError(h->error.c_str());
    return nullptr;
  }
  h->context->make_current();
  h->context->bind_host_framebuffer();
  VexilTransaction* txn = vexil_transaction_create();
  VexilDisplayListBuilder* builder = rects_list(*h);
  const bool drawn = h->frame(txn, builder);
  vexil_display_list_builder_drop(builder);
  vexil_transaction_drop(txn);
  if (!drawn) {
    state.SkipWithError("no frame within ten seconds");
    return nullptr;
  }
  return h;
}

// The ratios of this run, by name ("readback kept/gl"), for the table.
std::map<std::string, double>& ratios() {
  static std::map<std::string, double> r;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using ArrayBox = hamper::ValueBox<hamper::ByteArray>;

HamperArray** new_array() {
  return reinterpret_cast<HamperArray**>(
      ArrayBox::into_raw(hamper::ByteArray{nullptr, 0, 0, /*owned=*/1}));
}

void drop_array(HamperArray** array) {
  auto* box = reinterpret_cast<ArrayBox*>(array);
  hamper::release(*box->value);
  hamper::ValueBoxPointer(box).drop();
}

// Each iteration times, one after the other so that the machine's load weighs on all alike:
// the host's own glReadPixels of the framebuffer (bottom row first, into a buffer it keeps), the
// engine's read-back into an array kept from call to call, and into a new array freed after
// the call. The medians' ratios go to the table; the iteration's time is the three together.
void BM_ReadBack(benchmark::State& state, gl::ContextKind kind, const char* flavour) {
  Host* h = drawn_host(state, kind);
  if (h == nullptr) return;
  gl::GlFunctionTable& gl = *h->context->gl();
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
  std::vector<uint8_t> host_pixels(bytes);
  HamperArray** kept = new_array();
  vexil_renderer_read_all_pixels_rgba8(h->renderer, kept, nullptr);
  if ((*kept)->length != bytes) {
    state.SkipWithError("the frame did not read back");
    drop_array(kept);
    return;
  }
  std::vector<double> host_s, kept_s, new_s;
  for (auto _ : state) {
    host_s.push_back(seconds_of([&] {
      gl.bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
      gl.pixel_store_i(gl::PACK_ALIGNMENT, 4);
      gl.read_pixels_into_buffer(0, 0, kWidth, kHeight, gl::RGBA, gl::UNSIGNED_BYTE, host_pixels);
    }));
    benchmark::DoNotOptimize(host_pixels.data());
    kept_s.push_back(
        seconds_of([&] { vexil_renderer_read_all_pixels_rgba8(h->renderer, kept, nullptr); }));
    benchmark::DoNotOptimize((*kept)->data);
    HamperArray** fresh = new_array();
    new_s.push_back(
        seconds_of([&] { vexil_renderer_read_all_pixels_rgba8(h->renderer, fresh, nullptr); }));
    benchmark::DoNotOptimize((*fresh)->data);
    drop_array(fresh);
  }
  drop_array(kept);
  const double host = median(host_s);
  state.counters["host_ms"] = host * 1e3;
  state.counters["kept_ms"] = median(kept_s) * 1e3;
  state.counters["new_ms"] = median(new_s) * 1e3;
  if (host > 0) {
    ratios()[std::string("readback kept/") + flavour] = median(kept_s) / host;
    ratios()[std::string("readback new/") + flavour] = median(new_s) / host;
  }
}

// Frames that each add a new 1024 × 1024 image and draw it at 64 × 64 (the images are deleted
// together after the run); each iteration draws one frame with each host tile size, 0 (untiled),
// 1 and 64, so that the machine's load weighs on all alike. The medians' ratios to the untiled
// frame go to the table.
void BM_TiledImage(benchmark::State& state, gl::ContextKind kind, const char* flavour) {
  Host* h = host_of(kind);
  if (h->renderer == nullptr) {
    state.SkipWithError(h->error.c_str());
    return;
  }
  h->context->make_current();
  h->context->bind_host_framebuffer();
  constexpr int32_t kSide = 1024;
  constexpr std::array<uint16_t, 3> kTilings{0, 1, 64};
  std::vector<uint8_t> texels(static_cast<size_t>(kSide) * kSide * 4);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  VexilImageDescriptor* descriptor = vexil_image_descriptor_default();
  vexil_image_descriptor_set_format(descriptor, VEXIL_IMAGE_FORMAT_RGBA8);
  vexil_image_descriptor_set_size(descriptor, kSide, kSide);
  VexilSpatialId* spatial = vexil_spatial_id_root_scroll_node(h->pipeline);
  VexilClipId* clip = vexil_clip_id_root(h->pipeline);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  std::vector<VexilImageKey*> added;
  bool ok = true;
  auto one_frame = [&](uint16_t tiling) {
    VexilTransaction* txn = vexil_transaction_create();
    VexilImageKey* key = vexil_api_generate_image_key(h->api);
    auto* bytes = static_cast<uint8_t*>(std::malloc(texels.size()));
    std::memcpy(bytes, texels.data(), texels.size());
    auto** array = reinterpret_cast<HamperArray**>(
        ArrayBox::into_raw(hamper::ByteArray{bytes, texels.size(), texels.size(), 1}));
    VexilImageData* data = vexil_image_data_new_raw(array);
    vexil_transaction_add_image(txn, key, descriptor, data, tiling);
    vexil_image_data_drop(data);
    hamper::ValueBoxPointer(reinterpret_cast<ArrayBox*>(array)).drop();
    VexilDisplayListBuilder* builder =
        vexil_display_list_builder_create(h->pipeline, kWidth, kHeight);
    VexilCommonItemProperties* props = vexil_common_item_properties_default();
    vexil_common_item_properties_set_spatial_id(props, spatial);
    vexil_common_item_properties_set_clip_id(props, clip);
    const float bounds[4] = {100, 100, 64, 64};
    vexil_common_item_properties_set_clip_rect(props, bounds[0], bounds[1], bounds[2], bounds[3]);
    vexil_display_list_push_image(builder, props, bounds, VEXIL_IMAGE_RENDERING_AUTO,
                                  VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, key, white);
    vexil_common_item_properties_drop(props);
    ok = ok && h->frame(txn, builder);
    vexil_display_list_builder_drop(builder);
    vexil_transaction_drop(txn);
    added.push_back(key);
  };
  for (uint16_t tiling : kTilings) one_frame(tiling);  // shaders and textures made untimed
  std::array<std::vector<double>, kTilings.size()> times;
  for (auto _ : state) {
    for (size_t i = 0; i < kTilings.size() && ok; ++i) {
      times[i].push_back(seconds_of([&] { one_frame(kTilings[i]); }));
    }
    if (!ok) break;
  }
  {
    VexilTransaction* txn = vexil_transaction_create();
    for (VexilImageKey* key : added) {
      vexil_transaction_delete_image(txn, key);
      vexil_image_key_drop(key);
    }
    VexilDisplayListBuilder* builder = rects_list(*h);
    ok = h->frame(txn, builder) && ok;
    vexil_display_list_builder_drop(builder);
    vexil_transaction_drop(txn);
  }
  vexil_color_drop(white);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(spatial);
  vexil_image_descriptor_drop(descriptor);
  if (!ok) {
    state.SkipWithError("no frame within ten seconds");
    return;
  }
  const double untiled = median(times[0]);
  for (size_t i = 0; i < kTilings.size(); ++i) {
    state.counters["tile" + std::to_string(kTilings[i]) + "_ms"] = median(times[i]) * 1e3;
  }
  if (untiled > 0) {
    ratios()[std::string("tile 1/") + flavour] = median(times[1]) / untiled;
    ratios()[std::string("tile 64/") + flavour] = median(times[2]) / untiled;
  }
}

void register_benchmarks() {
  for (const Flavour& f : kFlavours) {
    const std::string suffix = std::string("/") + f.name;
    benchmark::RegisterBenchmark(("BM_ReadBack" + suffix).c_str(), BM_ReadBack, f.kind, f.name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(300)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_TiledImage" + suffix).c_str(), BM_TiledImage, f.kind, f.name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(15)
        ->UseRealTime();
  }
}

std::string cell(std::optional<double> v) {
  if (!v) return "n/m";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *v);
  return buf;
}

void print_table() {
  auto get = [](const std::string& name) -> std::optional<double> {
    auto it = ratios().find(name);
    return it == ratios().end() ? std::nullopt : std::optional<double>(it->second);
  };
  std::printf("\nC interface costs, %d x %d frame, %u cores (medians of interleaved runs)\n",
              kWidth, kHeight, std::thread::hardware_concurrency());
  std::printf("%-5s %12s %12s | %10s %10s\n", "", "read-back/", "read-back/", "tile 1/",
              "tile 64/");
  std::printf("%-5s %12s %12s | %10s %10s\n", "", "glReadPixels", "glReadPixels", "tile 0",
              "tile 0");
  std::printf("%-5s %12s %12s | %10s %10s\n", "", "(kept array)", "(new array)", "", "");
  for (const Flavour& f : kFlavours) {
    const std::string s = std::string("/") + f.name;
    std::printf("%-5s %12s %12s | %10s %10s\n", f.name, cell(get("readback kept" + s)).c_str(),
                cell(get("readback new" + s)).c_str(), cell(get("tile 1" + s)).c_str(),
                cell(get("tile 64" + s)).c_str());
  }
  std::printf(
      "Goals: read-back/glReadPixels <= 1.3 (the host's read is bottom row first into a buffer it "
      "keeps; the engine's is top row first), tile 1/tile 0 <= 4; n/m: not measured\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The tile sizes raised with a warning each frame would flood the output.
  setenv("VEXIL_LOG", "error", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
