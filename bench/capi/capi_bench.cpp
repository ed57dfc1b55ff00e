// The C interface's costs that a host sees, on the headless host in both GL flavours:
// - read-back: `vexil_renderer_read_all_pixels_rgba8` of a 1920 × 1080 frame, into an array kept
//   from call to call and into a new array each time, against the host's own `glReadPixels` of
//   the same framebuffer into a buffer it keeps;
// - image tiling: a frame that adds a 1024 × 1024 image and draws it at 64 × 64, with host tile
//   sizes 0 (untiled), 1 and 64.
// The table at the end holds only ratios within this run.
#include <benchmark/benchmark.h>

#include <vexil.h>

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

#include "bench/support/time_reporter.h"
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
  const bool drawn = h->frame(txn, rects_list(*h));
  vexil_transaction_drop(txn);
  if (!drawn) {
    state.SkipWithError("no frame within ten seconds");
    return nullptr;
  }
  return h;
}

// The host's own read of the framebuffer, bottom row first, into a buffer it keeps.
void BM_HostReadPixels(benchmark::State& state, gl::ContextKind kind) {
  Host* h = drawn_host(state, kind);
  if (h == nullptr) return;
  gl::GlFunctionTable& gl = *h->context->gl();
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  gl.pixel_store_i(gl::PACK_ALIGNMENT, 4);
  for (auto _ : state) {
    gl.read_pixels_into_buffer(0, 0, kWidth, kHeight, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// The engine's read-back, top row first, into an array kept from call to call (`kept`) or into a
// new array each time, freed after the call.
void BM_ReadBack(benchmark::State& state, gl::ContextKind kind, bool kept) {
  Host* h = drawn_host(state, kind);
  if (h == nullptr) return;
  using ArrayBox = hamper::ValueBox<hamper::ByteArray>;
  auto new_array = [] {
    return reinterpret_cast<HamperArray**>(
        ArrayBox::into_raw(hamper::ByteArray{nullptr, 0, 0, /*owned=*/1}));
  };
  auto drop_array = [](HamperArray** array) {
    auto* box = reinterpret_cast<ArrayBox*>(array);
    hamper::release(*box->value);
    hamper::ValueBoxPointer(box).drop();
  };
  HamperArray** pixels = new_array();
  vexil_renderer_read_all_pixels_rgba8(h->renderer, pixels, nullptr);
  if ((*pixels)->length != static_cast<size_t>(kWidth) * kHeight * 4) {
    state.SkipWithError("the frame did not read back");
    drop_array(pixels);
    return;
  }
  for (auto _ : state) {
    if (!kept) {
      drop_array(pixels);
      pixels = new_array();
    }
    vexil_renderer_read_all_pixels_rgba8(h->renderer, pixels, nullptr);
    benchmark::DoNotOptimize((*pixels)->data);
  }
  drop_array(pixels);
}

// A frame that adds a 1024 × 1024 image with the host tile size `tiling` and draws it at
// 64 × 64; the image is deleted in the next frame's transaction.
void BM_TiledImage(benchmark::State& state, gl::ContextKind kind) {
  Host* h = host_of(kind);
  if (h->renderer == nullptr) {
    state.SkipWithError(h->error.c_str());
    return;
  }
  h->context->make_current();
  h->context->bind_host_framebuffer();
  const auto tiling = static_cast<uint16_t>(state.range(0));
  constexpr int32_t kSide = 1024;
  std::vector<uint8_t> texels(static_cast<size_t>(kSide) * kSide * 4);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  VexilImageDescriptor* descriptor = vexil_image_descriptor_default();
  vexil_image_descriptor_set_format(descriptor, VEXIL_IMAGE_FORMAT_RGBA8);
  vexil_image_descriptor_set_size(descriptor, kSide, kSide);
  VexilSpatialId* spatial = vexil_spatial_id_root_scroll_node(h->pipeline);
  VexilClipId* clip = vexil_clip_id_root(h->pipeline);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  VexilImageKey* previous = nullptr;
  bool ok = true;
  auto one_frame = [&] {
    VexilTransaction* txn = vexil_transaction_create();
    if (previous != nullptr) {
      vexil_transaction_delete_image(txn, previous);
      vexil_image_key_drop(previous);
    }
    VexilImageKey* key = vexil_api_generate_image_key(h->api);
    using ArrayBox = hamper::ValueBox<hamper::ByteArray>;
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
    vexil_transaction_drop(txn);
    previous = key;
  };
  one_frame();  // shaders and texture arrays are made outside the time
  for (auto _ : state) {
    if (!ok) break;
    one_frame();
  }
  {
    VexilTransaction* txn = vexil_transaction_create();
    vexil_transaction_delete_image(txn, previous);
    vexil_image_key_drop(previous);
    ok = h->frame(txn, rects_list(*h)) && ok;
    vexil_transaction_drop(txn);
  }
  vexil_color_drop(white);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(spatial);
  vexil_image_descriptor_drop(descriptor);
  if (!ok) state.SkipWithError("no frame within ten seconds");
}

void register_benchmarks() {
  for (const Flavour& f : kFlavours) {
    const std::string suffix = std::string("/") + f.name;
    benchmark::RegisterBenchmark(("BM_HostReadPixels" + suffix).c_str(), BM_HostReadPixels, f.kind)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_ReadBackKept" + suffix).c_str(), BM_ReadBack, f.kind, true)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_ReadBackNew" + suffix).c_str(), BM_ReadBack, f.kind, false)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_TiledImage" + suffix).c_str(), BM_TiledImage, f.kind)
        ->Arg(0)
        ->Arg(1)
        ->Arg(64)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1)
        ->UseRealTime();
  }
}

std::string cell(std::optional<double> v) {
  if (!v) return "n/m";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *v);
  return buf;
}

void print_table(const bench::TimeReporter& reporter) {
  auto ratio = [&](const std::string& a, const std::string& b) -> std::optional<double> {
    const auto x = reporter.seconds_of(a);
    const auto y = reporter.seconds_of(b);
    if (!x || !y || *y <= 0) return std::nullopt;
    return *x / *y;
  };
  std::printf("\nC interface costs, %d x %d frame, %u cores\n", kWidth, kHeight,
              std::thread::hardware_concurrency());
  std::printf("%-5s %12s %12s | %10s %10s\n", "", "read-back/", "read-back/", "tile 1/",
              "tile 64/");
  std::printf("%-5s %12s %12s | %10s %10s\n", "", "glReadPixels", "glReadPixels", "tile 0",
              "tile 0");
  std::printf("%-5s %12s %12s | %10s %10s\n", "", "(kept array)", "(new array)", "", "");
  for (const Flavour& f : kFlavours) {
    const std::string s = std::string("/") + f.name;
    std::printf("%-5s %12s %12s | %10s %10s\n", f.name,
                cell(ratio("BM_ReadBackKept" + s, "BM_HostReadPixels" + s)).c_str(),
                cell(ratio("BM_ReadBackNew" + s, "BM_HostReadPixels" + s)).c_str(),
                cell(ratio("BM_TiledImage" + s + "/1", "BM_TiledImage" + s + "/0")).c_str(),
                cell(ratio("BM_TiledImage" + s + "/64", "BM_TiledImage" + s + "/0")).c_str());
  }
  std::printf(
      "Goals: read-back/glReadPixels <= 1.3 (the host's read is bottom row first into a buffer it "
      "keeps; the engine's is top row first), tile 1/tile 0 <= 4; n/m: not measured\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_table(reporter);
  return 0;
}
