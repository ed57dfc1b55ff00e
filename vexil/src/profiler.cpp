/*
 * Gathers counts, sizes and times, and turns them into display text and checks against expected
 * ranges. Averaged counters work in two stages: add collects a running total in the window's
 * current_value, and ProfileAverageWindow::set takes a total as one sample and clears it. The
 * average and maximum that value() and is_expected() read change only when a window closes, so
 * they leave out the samples taken since. The group constructors fix labels and ranges, and
 * RendererProfileCounters::reset turns its averaged counters' totals into samples.
 */
#include "vexil/src/profiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace vexil {

namespace {

// Counters and sums stop at the largest value instead of wrapping to a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than both operands, so one comparison
  // detects overflow: the largest value plus 2 wraps to 1, which is below a.
  const uint64_t r = a + b;
  return r < a ? std::numeric_limits<uint64_t>::max() : r;
}

// A missing range accepts every value, so a counter without expectations is never reported as
// unexpected.
bool in_range(const std::optional<ExpectedRange<uint64_t>>& range, uint64_t v) {
  return !range || range->contains(v);
}

// Frames per second for an interval of `ns` nanoseconds; 0 gives an infinite rate.
std::string fps_text(uint64_t ns) {
  return fmt::format("{:.2f} fps", 1e9 / static_cast<double>(ns));
}

// Keeps two decimals and leaves the unit to the caller: 1234567 ns gives "1.23".
std::string ms_text(uint64_t ns) { return fmt::format("{:.2f}", static_cast<double>(ns) / 1e6); }

}  // namespace

std::string IntProfileCounter::value() const { return fmt::format("{}", value_); }

bool IntProfileCounter::is_expected() const { return in_range(expected, value_); }

void IntProfileCounter::add(uint64_t n) { value_ = saturating_add(value_, n); }

// Adds one sample. No timer closes a window; that happens only when a sample arrives after it has
// run out, so a counter that gets no samples keeps its old figures. The late sample belongs to the
// next window: after 10, 20 and 30, a late 100 publishes average 20 and maximum 30, then leaves
// sum and current_max at 100 and the count at 1.
void ProfileAverageWindow::set(uint64_t sample) {
  const uint64_t now = monotonic_ns();
  // A window start in the future (a clock set back in a test) counts as no time elapsed.
  const uint64_t elapsed = now > start_ns ? now - start_ns : 0;
  if (elapsed > kProfileAverageWindowNs) {
    // Prevents a division by zero and keeps the published figures when there is nothing to
    // average.
    if (num_samples != 0) {
      // Integer division drops the fraction, so samples 3 and 4 average to 3.
      avg_value = sum / num_samples;
      max_value = current_max;
      start_ns = now;
      sum = 0;
      current_max = 0;
    }
    // Restarts at 1 rather than 0 because the current sample is added to the sum below.
    num_samples = 1;
  } else {
    num_samples += 1;
  }
  current_max = std::max(current_max, sample);
  sum = saturating_add(sum, sample);
  // The collected total is spent once it has become a sample; left in place, it would be counted
  // again in the next one.
  current_value = 0;
}

bool ProfileAverageWindow::is_expected() const {
  return in_range(expected_avg, avg_value) && in_range(expected_max, max_value);
}

AverageIntProfileCounter::AverageIntProfileCounter(
    std::string_view label, std::optional<ExpectedRange<uint64_t>> expected_avg,
    std::optional<ExpectedRange<uint64_t>> expected_max)
    : label(label) {
  window.start_ns = monotonic_ns();
  window.expected_avg = expected_avg;
  window.expected_max = expected_max;
}

std::string AverageIntProfileCounter::value() const {
  return fmt::format("{} (max {})", window.avg_value, window.max_value);
}

// Grows the running total only; the displayed average and maximum do not move until that total has
// become a sample and its window has closed.
void AverageIntProfileCounter::add(uint64_t n) {
  window.current_value = saturating_add(window.current_value, n);
}

AverageTimeProfileCounter::AverageTimeProfileCounter(
    std::string_view label, std::optional<ExpectedRange<uint64_t>> expected_avg,
    std::optional<ExpectedRange<uint64_t>> expected_max, bool display_fps)
    : label(label), display_fps(display_fps) {
  window.start_ns = monotonic_ns();
  window.expected_avg = expected_avg;
  window.expected_max = expected_max;
}

std::string AverageTimeProfileCounter::value() const {
  // The rate comes from the averaged interval, so 20000000 ns gives "50.00 fps"; the maximum is
  // not shown in this mode.
  if (display_fps) return fps_text(window.avg_value);
  return fmt::format("{} ms (max {} ms)", ms_text(window.avg_value), ms_text(window.max_value));
}

// A megabyte here is 2^20, so a size of 1572864 gives 1.5.
float ResourceProfileCounter::size_mb() const {
  return static_cast<float>(size) * (1.0f / static_cast<float>(1 << 20));
}

std::string ResourceProfileCounter::value() const {
  return fmt::format("{} ({:.2f} MB)", count, size_mb());
}

bool ResourceProfileCounter::is_expected() const {
  // Count and size must both pass, and the size is compared after conversion, so its range is in
  // megabytes.
  return in_range(expected_count, count) &&
         (!expected_size_mb || expected_size_mb->contains(size_mb()));
}

std::string PercentageProfileCounter::value() const {
  // The stored value is a fraction of one: 0.256 is shown as "25.60%".
  return fmt::format("{:.2f}%", fraction * 100.0f);
}

std::string TimeProfileCounter::value() const {
  if (display_fps) return fps_text(nanoseconds);
  return fmt::format("{} ms", ms_text(nanoseconds));
}

bool TimeProfileCounter::is_expected() const {
  // The range is in milliseconds while the counter holds nanoseconds: 2500000 is checked as 2.5.
  return !expected_ms || expected_ms->contains(static_cast<double>(nanoseconds) / 1e6);
}

void TimeProfileCounter::add_elapsed_since(uint64_t start_ns) {
  const uint64_t now = monotonic_ns();
  // Adds to the time already held, so several intervals can share one counter. A start later than
  // now adds 0, where the unsigned subtraction would wrap to a huge interval.
  nanoseconds = saturating_add(nanoseconds, now > start_ns ? now - start_ns : 0);
}

namespace {

constexpr ExpectedRange<uint64_t> max_range(uint64_t start, uint64_t end) { return {start, end}; }

constexpr std::optional<ExpectedRange<double>> ms_range(double start, double end) {
  return ExpectedRange<double>{start, end};
}

// Bounds the window's maximum and leaves the average without a range. With 1 to 5000, a window
// that peaks at 6000 is unexpected however low its average is.
AverageIntProfileCounter with_expected_max(std::string_view label, uint64_t start, uint64_t end) {
  return AverageIntProfileCounter(label, std::nullopt, max_range(start, end));
}

}  // namespace

FrameProfileCounters::FrameProfileCounters()
    : total_primitives(with_expected_max("Total Primitives", 1, 5000)),
      visible_primitives(with_expected_max("Visible Primitives", 1, 5000)),
      targets_used(with_expected_max("Used targets", 1, 4)),
      targets_changed(with_expected_max("Changed targets", 0, 3)),
      targets_created(with_expected_max("Created targets", 0, 3)) {}

InternProfileCounters::InternProfileCounters()
    : prim("Interned primitives"),
      clip("Interned clips"),
      image("Interned images"),
      image_border("Interned image borders"),
      line_decoration("Interned line decorations"),
      linear_grad("Interned linear gradients"),
      normal_border("Interned normal borders"),
      picture("Interned pictures"),
      radial_grad("Interned radial gradients"),
      text_run("Interned text runs"),
      yuv_image("Interned YUV images"),
      filter_data("Interned filter data"),
      backdrop("Interned backdrops") {}

TextureCacheProfileCounters::TextureCacheProfileCounters()
    : pages_alpha8_linear("Texture A8 cached pages"),
      pages_alpha16_linear("Texture A16 cached pages"),
      pages_color8_linear("Texture RGBA8 cached pages (L)"),
      pages_color8_nearest("Texture RGBA8 cached pages (N)"),
      pages_picture("Picture cached pages") {}

GpuCacheProfileCounters::GpuCacheProfileCounters()
    : allocated_rows(with_expected_max("GPU cache rows: total", 1, 50)),
      updated_rows(with_expected_max("GPU cache rows: updated", 0, 25)),
      allocated_blocks(with_expected_max("GPU cache blocks: total", 1, 65000)),
      updated_blocks(with_expected_max("GPU cache blocks: updated", 0, 1000)),
      saved_blocks(with_expected_max("GPU cache blocks: saved", 0, 50000)) {}

ResourceProfileCounters::ResourceProfileCounters()
    : font_templates("Font Templates", ExpectedRange<uint64_t>{0, 50},
                     ExpectedRange<float>{0.0f, 40.0f}),
      image_templates("Image Templates", ExpectedRange<uint64_t>{0, 20},
                      ExpectedRange<float>{0.0f, 10.0f}),
      rasterized_blob_pixels("Rasterized Blob Pixels", ExpectedRange<uint64_t>{0, 25},
                             ExpectedRange<float>{0.0f, 4.0f}),
      content_slices("Content Slices") {}

// The time ranges are in milliseconds; display_lists limits only the size, to 0.2 MB, and accepts
// any count.
IpcProfileCounters::IpcProfileCounters()
    : build_time("Display List Build Time", ms_range(0.0, 3.0)),
      consume_time("Display List Consume Time", ms_range(0.0, 2.0)),
      send_time("Display List Send Time", ms_range(0.0, 1.0)),
      total_time("Total Display List Time", ms_range(0.0, 4.0)),
      display_lists("Display Lists Sent", std::nullopt, ExpectedRange<float>{0.0f, 0.2f}) {}

BackendProfileCounters::BackendProfileCounters()
    : total_time("Backend CPU Time", ms_range(0.0, 6.0)),
      scene_build_time("Scene build time", ms_range(0.0, 3.0)) {}

// frame_time holds nanoseconds but is displayed as a rate, and having no ranges it always counts
// as expected.
RendererProfileCounters::RendererProfileCounters()
    : frame_counter("Frame"),
      frame_time("FPS", std::nullopt, std::nullopt, /*display_fps=*/true),
      draw_calls(with_expected_max("Draw Calls", 1, 100)),
      vertices(with_expected_max("Vertices", 10, 25000)),
      vao("VAO"),
      color_targets(with_expected_max("Color passes", 1, 4)),
      alpha_targets(with_expected_max("Alpha passes", 0, 3)),
      texture_data_uploaded(with_expected_max("Texture data, kb", 0, 10)),
      rendered_picture_tiles(with_expected_max("Rendered tiles", 0, 5)),
      total_picture_tiles(with_expected_max("Total tiles", 0, 15)),
      textures_created("Textures created", ExpectedRange<uint64_t>{0, 1}),
      textures_deleted("Textures deleted", ExpectedRange<uint64_t>{0, 1}) {}

void RendererProfileCounters::reset() {
  for (AverageIntProfileCounter* c :
       {&draw_calls, &vertices, &color_targets, &alpha_targets, &texture_data_uploaded,
        &rendered_picture_tiles, &total_picture_tiles}) {
    // A total of zero makes no sample, so the averages cover only the non-zero totals: 10, 0 and
    // 20 average to 15, not 10.
    if (c->window.current_value != 0) c->set(c->window.current_value);
  }
}

}  // namespace vexil
