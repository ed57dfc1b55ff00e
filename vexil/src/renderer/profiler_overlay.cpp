/*
 * Turns one frame's counters into text and quads queued on a DebugRenderer. draw_profile is the
 * entry: it resets the cursors of the two columns, records the frame's times in the graphs, the
 * averaged counters and the GPU-frame history, then runs one of three styles. The styles pass
 * lists of counters to draw_counters, which writes at its column's cursor and moves that cursor
 * below the block, so the order of the calls is the layout. The full style adds bars, graphs and a
 * GPU timeline; the smart style keeps a cool-down per counter from frame to frame.
 */
#include "vexil/src/renderer/profiler_overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "vexil/src/debug_render.h"

namespace vexil {

namespace {

using api::ColorF;
using api::ColorU;

constexpr ColorU kWhite{255, 255, 255, 255};
constexpr ColorU kYellow{255, 255, 0, 255};
constexpr ColorU kOrange{255, 80, 0, 255};
constexpr ColorU kRed{255, 0, 0, 255};
constexpr ColorU kGreen{0, 255, 0, 255};
constexpr ColorU kBlue{0, 0, 255, 255};
constexpr ColorU kBlack{0, 0, 0, 255};
constexpr ColorU kDarkPanelTop{25, 25, 25, 200};
constexpr ColorU kDarkPanelBottom{51, 51, 51, 200};

// Nanoseconds in a millisecond; the time counters are fed nanoseconds, so their expected ranges
// are written as multiples of this.
constexpr uint64_t kMs = 1'000'000;

// Height of a bar of the GPU-cache and frame charts.
constexpr float kBarHeight = kProfileLineHeight;

void add_backdrop(DebugRenderer& r, const geom::DeviceRect& rect) {
  r.add_quad(rect.min_x(), rect.min_y(), rect.max_x(), rect.max_y(),
             ColorU::from(ColorF{0.1f, 0.1f, 0.1f, 0.8f}),
             ColorU::from(ColorF{0.2f, 0.2f, 0.2f, 0.8f}));
}

void add_dark_panel(DebugRenderer& r, float x0, float y0, float x1, float y1) {
  r.add_quad(x0, y0, x1, y1, kDarkPanelTop, kDarkPanelBottom);
}

// The three helpers below use one generic lambda for both pointer types of the variant, so an
// alternative added to ProfileCounterRef must offer the same three methods.
std::string_view description_of(const ProfileCounterRef& c) {
  return std::visit([](const auto* counter) { return counter->description(); }, c);
}
std::string value_of(const ProfileCounterRef& c) {
  return std::visit([](const auto* counter) { return counter->value(); }, c);
}
bool is_expected(const ProfileCounterRef& c) {
  return std::visit([](const auto* counter) { return counter->is_expected(); }, c);
}

// One line of a bar chart: the caption and the segments that follow it, left to right.
struct BarSegment {
  // Measured from the start of the bar, not from the previous segment: ends of 100 and 400 give
  // one piece from 0 to 100 and one from 100 to 400.
  double end;  // in the chart's units
  ColorU color;
};

// Draws the caption at the left column and the segments after it; `per` converts the chart's
// units to pixels (0 when the chart's reference reading is 0, which collapses the bars). Returns
// the line's rectangle: the caption widened by 10 + the bar width.
geom::DeviceRect draw_bar_line(DebugRenderer& r, float x, float y, float right_column_x,
                               const std::string& caption, ColorU caption_color, double reference,
                               std::initializer_list<BarSegment> segments) {
  const geom::DeviceRect text = r.add_text(x, y, caption, caption_color);
  const float x0 = text.max_x() + 10.0f;
  // The bar stops 30 pixels short of the right column. With that column at 450 and a caption
  // ending at 150, the bar starts at 160 and is 260 wide. A caption that reaches too far leaves a
  // width of 0, not a negative one.
  const float w = std::max(0.0f, right_column_x - 30.0f - x0);
  // With a width of 260 and a reference of 1000, a reading of 250 ends 65 pixels into the bar.
  const double per = reference > 0 ? static_cast<double>(w) / reference : 0.0;
  // Readings past the reference would run beyond the bar; they stop at its end.
  auto at = [&](double v) { return x0 + static_cast<float>(std::clamp(v * per, 0.0, double{w})); };
  float start = x0;
  for (const BarSegment& s : segments) {
    const float end = at(s.end);
    r.add_quad(start, text.min_y(), end, text.min_y() + kBarHeight, s.color, s.color);
    // Each segment begins where the last one ended, so callers list the ends in the order in which
    // the colours should follow each other.
    start = end;
  }
  geom::DeviceRect line = text;
  line.size.width += 10.0f + w;
  return line;
}

}  // namespace

void ProfileGraph::push(double raw) {
  // Making room before the insertion keeps the deque at kMaxSamples or below, which is what lets
  // draw_graph fit the samples into 600 pixels.
  if (values.size() == kMaxSamples) values.pop_back();
  // The scale is applied on entry, so the stored samples are already in the graph's unit:
  // 3,500,000 ns at 1e-6 is kept as 3.5 ms.
  values.push_front(static_cast<float>(raw * scale));
}

geom::DeviceRect ProfileGraph::draw_graph(float x, float y, std::string_view title,
                                          DebugRenderer& r) const {
  float min_value = std::numeric_limits<float>::max();
  // The lowest finite float, so that the first sample replaces it even when that sample is 0 or
  // negative.
  float max_value = -std::numeric_limits<float>::max();
  float mean = 0.0f;
  // Without samples the mean stays 0 and the division by the sample count is not reached.
  if (!values.empty()) {
    double sum = 0;
    for (float v : values) {
      min_value = std::min(min_value, v);
      max_value = std::max(max_value, v);
      sum += v;
    }
    mean = static_cast<float>(sum / static_cast<double>(values.size()));
  }

  r.add_text(x + 610.0f, y + 10.0f, title, kGreen);
  r.add_text(x + 610.0f, y + 30.9f, fmt::format("Min: {:.2f} {}", min_value, unit), kYellow);
  r.add_text(x + 610.0f, y + 51.8f, fmt::format("Mean: {:.2f} {}", mean, unit), kYellow);
  r.add_text(x + 610.0f, y + 72.7f, fmt::format("Max: {:.2f} {}", max_value, unit), kYellow);

  add_dark_panel(r, x - 10.0f, y - 10.0f, x + 760.0f, y + 110.0f);

  // The width of one sample follows from the capacity, not from how many samples are stored, so a
  // young history fills only the right part of the panel. At 600 samples it is 1 pixel.
  const float width = 600.0f / static_cast<float>(kMaxSamples);
  float j = 0.0f;
  // The newest sample is at the front and is drawn at the right edge, from x + 599 to x + 600;
  // older ones extend to the left. Heights are relative to the largest stored sample: with a
  // maximum of 20, a sample of 5 is 25 pixels high, so the whole curve rescales when a peak enters
  // or leaves the history.
  for (float v : values) {
    // A graph whose largest sample is not above 0 has nothing to scale against: flat bars.
    const float height = max_value > 0 ? v / max_value * 100.0f : 0.0f;
    // Compared with the scaled sample, so for the time graphs the limit is in milliseconds.
    const bool fast = v < 33.333332f;
    const ColorU top = fast ? ColorU{0, 255, 0, 255} : ColorU{255, 0, 0, 255};
    const ColorU bottom = fast ? ColorU{0, 180, 0, 255} : ColorU{180, 0, 0, 255};
    r.add_quad(x + 600.0f - (j + 1.0f) * width, y + 100.0f - height, x + 600.0f - j * width,
               y + 100.0f, top, bottom);
    j += 1.0f;
  }
  // The panel drawn above.
  return geom::DeviceRect{{x - 10.0f, y - 10.0f}, {770.0f, 120.0f}};
}

// Time graphs take nanoseconds and scale by 1e-6 to milliseconds; the blob graph keeps its pixel
// count as it is. The averaged counters are not scaled here, so their ranges are in nanoseconds.
Profiler::Profiler()
    : backend_graph_("Backend:", "ms", 1e-6),
      renderer_graph_("Renderer:", "ms", 1e-6),
      gpu_graph_("GPU:", "ms", 1e-6),
      ipc_graph_("IPC:", "ms", 1e-6),
      scene_build_graph_("Scene build:", "ms", 1e-6),
      blob_raster_graph_("Rasterized blob pixels:", "px", 1.0),
      backend_time_("Backend:", ExpectedRange<uint64_t>{0, 3 * kMs},
                    ExpectedRange<uint64_t>{0, 6 * kMs}),
      renderer_time_("Renderer:", ExpectedRange<uint64_t>{0, 5 * kMs},
                     ExpectedRange<uint64_t>{0, 10 * kMs}),
      gpu_time_("GPU:", ExpectedRange<uint64_t>{0, 8 * kMs}, ExpectedRange<uint64_t>{0, 15 * kMs}),
      ipc_time_("IPC:", ExpectedRange<uint64_t>{0, 2 * kMs}, ExpectedRange<uint64_t>{0, 4 * kMs}) {}

// Works in two passes because the values line up in a column whose position depends on the widest
// label. The first pass refreshes the cool-downs and writes the labels, the second writes the
// values and counts the cool-downs down. Both passes must pick the same counters in the same
// order, or values would land beside the wrong labels.
void Profiler::draw_counters(std::span<const ProfileCounterRef> counters,
                             std::optional<std::span<int32_t>> cooldowns, DebugRenderer& r,
                             bool left_column) {
  const float x = left_column ? x_left_ : x_right_;
  // A reference to the member, so the assignment at the end moves the real cursor; the passes step
  // through a separate y and can both start from the top of the block.
  float& column_y = left_column ? y_left_ : y_right_;
  if (cooldowns) VX_ASSERT_EQ(cooldowns->size(), counters.size());

  geom::DeviceRect label_rect;
  float y = column_y;
  size_t drawn = 0;
  for (size_t i = 0; i < counters.size(); ++i) {
    if (cooldowns) {
      int32_t& cooldown = (*cooldowns)[i];
      // An out-of-range reading restarts the full count. A single such frame shows the counter for
      // 40 frames, that one included: it is drawn with 40 left and lowered to 39, and is last
      // drawn with 1 left.
      if (!is_expected(counters[i])) cooldown = kCooldownFrames;
      if (cooldown == 0) continue;
    }
    // Colours alternate by drawn row, not by index, so skipped counters do not put two rows of the
    // same colour together.
    const ColorU color = drawn % 2 == 0 ? kWhite : kYellow;
    label_rect = label_rect.union_rect(r.add_text(x, y, description_of(counters[i]), color));
    ++drawn;
    y += kProfileLineHeight;
  }
  // A block whose every counter is resting draws nothing and takes no room.
  if (drawn == 0) return;

  const float value_x = label_rect.max_x() + 60.0f;
  geom::DeviceRect value_rect;
  y = column_y;
  size_t row = 0;
  for (size_t i = 0; i < counters.size(); ++i) {
    ColorU color;
    if (cooldowns) {
      int32_t& cooldown = (*cooldowns)[i];
      if (cooldown <= 0) continue;
      // Lowered only here, after the label pass has tested it. Lowering it in the first pass would
      // make a counter with 1 left show a label without a value.
      cooldown -= 1;
      color = row % 2 == 0 ? kWhite : kYellow;
    } else if (is_expected(counters[i])) {
      color = row % 2 == 0 ? kWhite : kYellow;
    } else {
      // Orange and red mark readings out of range, and only in blocks without cool-downs; with
      // cool-downs, being on screen is itself the sign, and the row colours stay white and yellow.
      color = row % 2 == 0 ? kOrange : kRed;
    }
    value_rect = value_rect.union_rect(r.add_text(value_x, y, value_of(counters[i]), color));
    ++row;
    y += kProfileLineHeight;
  }

  // The backdrop is sized from the rectangles that add_text returned, so it can be queued only
  // after both passes.
  const geom::DeviceRect block = label_rect.union_rect(value_rect).inflate(10.0f, 10.0f);
  add_backdrop(r, block);
  column_y = block.max_y() + 30.0f;
}

// Records first and draws second: whichever style is chosen, the frame is already part of the
// graphs, averages and GPU history. All three are updated for every style, so switching to the
// full style shows history gathered under another one.
void Profiler::draw_profile(std::span<const FrameProfileCounters> frame_profiles,
                            const BackendProfileCounters& backend,
                            const RendererProfileCounters& renderer,
                            RendererProfileTimers& renderer_timers,
                            std::span<const GpuSampler> samplers, float screen_fraction,
                            DebugRenderer& r, OverlayStyle style) {
  // The cursors are members and still hold the end of the last frame's layout; without this reset
  // each frame would be drawn further down.
  x_left_ = 20.0f;
  y_left_ = 40.0f;
  x_right_ = 450.0f;
  y_right_ = 40.0f;

  std::vector<GpuTimer> timers = std::move(renderer_timers.gpu_samples);
  // A moved-from vector is valid but has no guaranteed content, so it is cleared to leave the
  // caller with an empty list.
  renderer_timers.gpu_samples.clear();
  uint64_t gpu_time_ns = 0;
  for (const GpuTimer& t : timers) gpu_time_ns += t.time_ns;
  // Set before the styles run, because the full style shows this counter.
  renderer_timers.gpu_time.nanoseconds = gpu_time_ns;

  backend_graph_.push(static_cast<double>(backend.total_time.nanoseconds));
  backend_time_.set(backend.total_time.nanoseconds);
  renderer_graph_.push(static_cast<double>(renderer_timers.cpu_time.nanoseconds));
  renderer_time_.set(renderer_timers.cpu_time.nanoseconds);
  ipc_graph_.push(static_cast<double>(backend.ipc.total_time.nanoseconds));
  scene_build_graph_.push(static_cast<double>(backend.scene_build_time.nanoseconds));
  blob_raster_graph_.push(static_cast<double>(backend.resources.rasterized_blob_pixels.size));
  ipc_time_.set(backend.ipc.total_time.nanoseconds);
  gpu_graph_.push(static_cast<double>(gpu_time_ns));
  gpu_time_.set(gpu_time_ns);

  if (gpu_frames_.size() == kMaxGpuFrames) gpu_frames_.pop_back();
  // Comes after the sum, since the timers are moved into the history here. The newest frame is at
  // the front and at most kMaxGpuFrames are kept.
  gpu_frames_.push_front(GpuFrame{gpu_time_ns, std::move(timers)});

  switch (style) {
    case OverlayStyle::Full:
      draw_full_style(frame_profiles, backend, renderer, renderer_timers, samplers, screen_fraction,
                      r);
      break;
    case OverlayStyle::Compact: draw_compact_style(backend, renderer, r); break;
    case OverlayStyle::Smart: draw_smart_style(backend, renderer, r); break;
  }
}

void Profiler::draw_compact_style(const BackendProfileCounters& backend,
                                  const RendererProfileCounters& renderer, DebugRenderer& r) {
  const ProfileCounterRef counters[] = {
      &renderer.frame_time,
      &renderer.color_targets,
      &renderer.alpha_targets,
      &renderer.draw_calls,
      &renderer.vertices,
      &renderer.rendered_picture_tiles,
      &renderer.texture_data_uploaded,
      &backend.resources.content_slices,
      &ipc_time_,
      &backend_time_,
      &renderer_time_,
      &gpu_time_,
  };
  draw_counters(counters, std::nullopt, r, true);
}

void Profiler::draw_smart_style(const BackendProfileCounters& backend,
                                const RendererProfileCounters& renderer, DebugRenderer& r) {
  // Grows the list on first use and leaves it alone afterwards, since the remaining counts must
  // survive from one frame to the next.
  if (cooldowns_.size() < kSmartCooldowns) cooldowns_.resize(kSmartCooldowns, 0);
  const std::span<int32_t> cooldowns(cooldowns_);

  const ProfileCounterRef fps[] = {&renderer.frame_time};
  draw_counters(fps, std::nullopt, r, true);

  const ProfileCounterRef times[] = {&backend_time_, &renderer_time_, &gpu_time_};
  // Each block owns a fixed slice of the cool-downs: 0 to 2 here, then 3 to 8, 9 to 13 and 14 to
  // 17, which makes kSmartCooldowns. Adding a counter means widening its slice, shifting the later
  // ones and raising the constant; draw_counters asserts that slice and block have the same size.
  draw_counters(times, cooldowns.subspan(0, 3), r, true);

  const ProfileCounterRef drawing[] = {
      &renderer.color_targets, &renderer.alpha_targets,          &renderer.draw_calls,
      &renderer.vertices,      &renderer.rendered_picture_tiles, &renderer.total_picture_tiles};
  draw_counters(drawing, cooldowns.subspan(3, 6), r, true);

  const GpuCacheProfileCounters& gpu_cache = backend.resources.gpu_cache;
  const ProfileCounterRef cache[] = {&gpu_cache.allocated_rows, &gpu_cache.updated_rows,
                                     &gpu_cache.allocated_blocks, &gpu_cache.updated_blocks,
                                     &gpu_cache.saved_blocks};
  draw_counters(cache, cooldowns.subspan(9, 5), r, true);

  const ProfileCounterRef resources[] = {
      &backend.resources.image_templates, &backend.resources.font_templates,
      &backend.resources.rasterized_blob_pixels, &backend.ipc.display_lists};
  draw_counters(resources, cooldowns.subspan(14, 4), r, true);
}

void Profiler::draw_full_style(std::span<const FrameProfileCounters> frame_profiles,
                               const BackendProfileCounters& backend,
                               const RendererProfileCounters& renderer,
                               const RendererProfileTimers& renderer_timers,
                               std::span<const GpuSampler> samplers, float screen_fraction,
                               DebugRenderer& r) {
  const ResourceProfileCounters& resources = backend.resources;
  {
    const ProfileCounterRef counters[] = {&renderer.frame_time,
                                          &renderer.frame_counter,
                                          &renderer.color_targets,
                                          &renderer.alpha_targets,
                                          &renderer.rendered_picture_tiles,
                                          &renderer.total_picture_tiles,
                                          &renderer.texture_data_uploaded,
                                          &resources.content_slices};
    draw_counters(counters, std::nullopt, r, true);
  }
  // The bars share the left cursor with the counter blocks, so they fall between the blocks queued
  // before and after them.
  draw_gpu_cache_bars(resources.gpu_cache, r);
  {
    const ProfileCounterRef counters[] = {&resources.font_templates, &resources.image_templates};
    draw_counters(counters, std::nullopt, r, true);
  }
  {
    const InternProfileCounters& i = backend.intern;
    const ProfileCounterRef counters[] = {
        &i.clip,        &i.prim,      &i.normal_border,   &i.image_border,
        &i.image,       &i.yuv_image, &i.line_decoration, &i.linear_grad,
        &i.radial_grad, &i.picture,   &i.text_run,        &i.filter_data,
        &i.backdrop};
    draw_counters(counters, std::nullopt, r, false);
  }
  {
    const TextureCacheProfileCounters& t = resources.texture_cache;
    const ProfileCounterRef counters[] = {&t.pages_alpha8_linear, &t.pages_color8_linear,
                                          &t.pages_color8_nearest, &backend.ipc.display_lists};
    draw_counters(counters, std::nullopt, r, true);
  }
  {
    const IpcProfileCounters& ipc = backend.ipc;
    const ProfileCounterRef counters[] = {&ipc.build_time, &ipc.send_time, &ipc.consume_time,
                                          &ipc.total_time};
    draw_counters(counters, std::nullopt, r, true);
  }
  for (const FrameProfileCounters& frame : frame_profiles) draw_frame_bars(frame, r);
  {
    const ProfileCounterRef counters[] = {&renderer.draw_calls, &renderer.vertices};
    draw_counters(counters, std::nullopt, r, true);
  }
  {
    const ProfileCounterRef counters[] = {&backend.total_time, &renderer_timers.cpu_time,
                                          &renderer_timers.gpu_time};
    draw_counters(counters, std::nullopt, r, false);
  }
  if (!samplers.empty()) {
    // One reading per tag label, in order of first appearance, then the total.
    std::vector<PercentageProfileCounter> percentages;
    float total = 0.0f;
    for (const GpuSampler& s : samplers) {
      // The sample count as a share of the framebuffer: with 1920 × 1080 pixels, 1,036,800 samples
      // give 0.5. Samplers with the same label are added up, and the total is not limited to 1.
      const float fraction = static_cast<float>(s.count) * screen_fraction;
      total += fraction;
      auto it =
          std::find_if(percentages.begin(), percentages.end(),
                       [&](const PercentageProfileCounter& p) { return p.label == s.tag.label; });
      if (it == percentages.end()) {
        percentages.emplace_back(s.tag.label, fraction);
      } else {
        it->fraction += fraction;
      }
    }
    percentages.emplace_back("Total", total);
    std::vector<ProfileCounterRef> counters;
    counters.reserve(percentages.size());
    // Pointers to the elements are taken only once the list is complete; a later emplace_back
    // could reallocate it and leave them dangling.
    for (const PercentageProfileCounter& p : percentages) counters.emplace_back(&p);
    draw_counters(counters, std::nullopt, r, false);
  }
  for (auto [graph, title] :
       {std::pair<const ProfileGraph*, std::string_view>{&backend_graph_, "CPU (backend)"},
        {&renderer_graph_, "CPU (renderer)"},
        {&ipc_graph_, "DisplayList IPC"},
        {&scene_build_graph_, "Scene build"},
        {&gpu_graph_, "GPU"},
        {&blob_raster_graph_, "Blob pixels"}}) {
    const geom::DeviceRect rect = graph->draw_graph(x_right_, y_right_, title, r);
    // The panel is 120 high and starts 10 above the cursor, so a step of 128 leaves 8 pixels
    // between two graphs.
    y_right_ += rect.height() + 8.0f;
  }
  draw_gpu_timeline(r);
  // The timeline method is const and moves no cursor, so its room is added here: 336 for the panel
  // and 8 for the gap.
  y_right_ += 344.0f;
}

void Profiler::draw_gpu_cache_bars(const GpuCacheProfileCounters& counters, DebugRenderer& r) {
  const double total_rows = static_cast<double>(counters.allocated_rows.get());
  const double updated_rows = static_cast<double>(counters.updated_rows.get());
  const geom::DeviceRect rows_line =
      draw_bar_line(r, x_left_, y_left_, x_right_,
                    fmt::format("GPU cache rows ({}):", counters.allocated_rows.get()), kWhite,
                    total_rows, {{updated_rows, kRed}, {total_rows, kBlue}});
  y_left_ += kProfileLineHeight;

  // Turns rows into blocks at 1024 a row, so the second bar is measured against all the blocks the
  // rows can hold.
  const double capacity = total_rows * 1024.0;
  const double updated = static_cast<double>(counters.updated_blocks.get());
  const double saved = static_cast<double>(counters.saved_blocks.get());
  const double allocated = static_cast<double>(counters.allocated_blocks.get());
  const geom::DeviceRect blocks_line = draw_bar_line(
      r, x_left_, y_left_, x_right_, "GPU cache blocks", kYellow, capacity,
      {{updated, kRed}, {updated + saved, kGreen}, {allocated, kBlue}, {capacity, kBlack}});
  y_left_ += kProfileLineHeight;

  const geom::DeviceRect block = rows_line.union_rect(blocks_line).inflate(10.0f, 10.0f);
  add_backdrop(r, block);
  y_left_ = block.max_y() + 30.0f;
}

// Called once per document frame; each call puts its own pair of bars in the left column and moves
// the cursor below them. With 1000 primitives of which 250 are visible, the first quarter of the
// bar is blue and the rest black.
void Profiler::draw_frame_bars(const FrameProfileCounters& counters, DebugRenderer& r) {
  const double total = static_cast<double>(counters.total_primitives.get());
  const double visible = static_cast<double>(counters.visible_primitives.get());
  const geom::DeviceRect primitives_line =
      draw_bar_line(r, x_left_, y_left_, x_right_,
                    fmt::format("primitives ({}):", counters.total_primitives.get()), kWhite, total,
                    {{visible, kBlue}, {total, kBlack}});
  y_left_ += kProfileLineHeight;

  const double used = static_cast<double>(counters.targets_used.get());
  const double created = static_cast<double>(counters.targets_created.get());
  const double changed = static_cast<double>(counters.targets_changed.get());
  const geom::DeviceRect targets_line = draw_bar_line(
      r, x_left_, y_left_, x_right_, fmt::format("GPU targets ({}):", counters.targets_used.get()),
      kYellow, used, {{created, kBlue}, {changed, kRed}, {used, kGreen}});
  y_left_ += kProfileLineHeight;

  const geom::DeviceRect block = primitives_line.union_rect(targets_line).inflate(10.0f, 10.0f);
  add_backdrop(r, block);
  y_left_ = block.max_y() + 30.0f;
}

void Profiler::draw_gpu_timeline(DebugRenderer& r) const {
  const float x = x_left_;
  // The panel is 1040 pixels wide from the left column and so passes under the right one too; it
  // has to start below whichever column is longer.
  const float top = std::max(y_left_, y_right_);
  add_dark_panel(r, x - 8.0f, top - 8.0f, x + 1032.0f, top + 328.0f);

  uint64_t reference = 0;
  // One scale for all rows, set by the longest frame, so that rows can be compared: if that frame
  // took 16 ms, a frame of 8 ms fills 512 of the 1024 pixels.
  for (const GpuFrame& frame : gpu_frames_) reference = std::max(reference, frame.total_time_ns);
  // A history that took no GPU time has nothing to scale: its rows stay empty.
  const double per_ns = reference > 0 ? 1024.0 / static_cast<double>(reference) : 0.0;

  // Tag labels with their colours, in order of first appearance.
  std::vector<std::pair<std::string_view, ColorF>> legend;
  float row_top = top;
  for (const GpuFrame& frame : gpu_frames_) {
    // Timers are laid end to end from the left edge. They carry durations here, not start times,
    // so idle time between them does not show.
    uint64_t t0 = 0;
    for (const GpuTimer& timer : frame.timers) {
      const uint64_t t1 = t0 + timer.time_ns;
      if (per_ns > 0) {
        r.add_quad(x + static_cast<float>(static_cast<double>(t0) * per_ns), row_top,
                   x + static_cast<float>(static_cast<double>(t1) * per_ns), row_top + 16.0f,
                   ColorU::from(timer.tag.color), ColorU::from(timer.tag.color.scale_alpha(0.5f)));
      }
      // Runs even when nothing is scaled, so tags whose timers all read 0 still get a legend
      // entry. The first colour seen for a label is the one shown.
      if (std::none_of(legend.begin(), legend.end(),
                       [&](const auto& e) { return e.first == timer.tag.label; })) {
        legend.emplace_back(timer.tag.label, timer.tag.color);
      }
      t0 = t1;
    }
    // Rows of 16 pixels for at most 20 frames make 320, which is the panel's height without its
    // two margins of 8.
    row_top += 16.0f;
  }

  if (legend.empty()) return;
  // The right edge of the timeline panel; the legend starts 8 pixels further on and grows by 25
  // for each label.
  const float lx = x + 1032.0f;
  add_dark_panel(r, lx + 8.0f, top - 8.0f, lx + 208.0f,
                 top - 8.0f + 25.0f * static_cast<float>(legend.size()) + 8.0f);
  float k = 0.0f;
  for (const auto& [label, color] : legend) {
    r.add_quad(lx + 16.0f, top + 25.0f * k, lx + 36.0f, top + 25.0f * k + 20.0f,
               ColorU::from(color), ColorU::from(color));
    r.add_text(lx + 41.0f, top + 25.0f * k + 15.0f, label, kYellow);
    k += 1.0f;
  }
}

}  // namespace vexil
