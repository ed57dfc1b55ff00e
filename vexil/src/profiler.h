// Profile counters: named readings of the engine's own work (primitive counts, CPU times, draw
// calls, cache fill), each with its label, a text form of its reading and an optional healthy
// range, and the three counter sets that own them.
//
// The sets are plain values: the frame and backend sets are filled on the render-backend thread
// and travel to the render thread by copy inside result messages; the renderer set lives on the
// render thread. Nothing here is shared or locked. Every time is read from the process-wide
// monotonic clock (base/clock.h) in nanoseconds.
#pragma once

#include "base/clock.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vexil {

// Length of the averaging window of the average counters.
inline constexpr uint64_t kProfileAverageWindowNs = 500'000'000;

// A half-open range [start, end) of healthy readings.
template <typename T>
struct ExpectedRange {
  T start{};
  T end{};

  constexpr bool contains(T v) const { return start <= v && v < end; }
};

// The common face of the counters that the overlay lists.
class ProfileCounter {
 public:
  virtual ~ProfileCounter() = default;

  // The counter's label.
  virtual std::string_view description() const = 0;
  // The reading as text.
  virtual std::string value() const = 0;
  // Whether the reading lies inside the counter's expected ranges; a counter without a range is
  // always expected.
  virtual bool is_expected() const = 0;

 protected:
  ProfileCounter() = default;
  ProfileCounter(const ProfileCounter&) = default;
  ProfileCounter& operator=(const ProfileCounter&) = default;
  ProfileCounter(ProfileCounter&&) = default;
  ProfileCounter& operator=(ProfileCounter&&) = default;
};

class IntProfileCounter final : public ProfileCounter {
 public:
  explicit IntProfileCounter(std::string_view label,
                             std::optional<ExpectedRange<uint64_t>> expected = std::nullopt)
      : label(label), expected(expected) {}

  std::string_view description() const override { return label; }
  std::string value() const override;
  bool is_expected() const override;

  void set(uint64_t v) { value_ = v; }
  void add(uint64_t n);
  uint64_t get() const { return value_; }

  std::string_view label;
  std::optional<ExpectedRange<uint64_t>> expected;

 private:
  uint64_t value_ = 0;
};

// The averaging window shared by the two average kinds: samples collect for 500 ms and, when the
// first sample after that arrives, the window's mean and largest sample are published. The
// readings shown are those of the last closed window.
struct ProfileAverageWindow {
  // Window start, ns on the monotonic clock.
  uint64_t start_ns = 0;
  uint64_t sum = 0;
  uint64_t num_samples = 0;
  // Largest sample of the open window.
  uint64_t current_max = 0;
  // Published by the last closed window.
  uint64_t max_value = 0;
  uint64_t avg_value = 0;
  // Accumulated during the current frame; cleared by every sample.
  uint64_t current_value = 0;
  std::optional<ExpectedRange<uint64_t>> expected_avg;
  std::optional<ExpectedRange<uint64_t>> expected_max;

  void set(uint64_t sample);
  uint64_t get() const { return current_value != 0 ? current_value : avg_value; }
  bool is_expected() const;
};

class AverageIntProfileCounter final : public ProfileCounter {
 public:
  explicit AverageIntProfileCounter(
      std::string_view label, std::optional<ExpectedRange<uint64_t>> expected_avg = std::nullopt,
      std::optional<ExpectedRange<uint64_t>> expected_max = std::nullopt);

  std::string_view description() const override { return label; }
  // "<average> (max <maximum>)".
  std::string value() const override;
  bool is_expected() const override { return window.is_expected(); }

  // Adds one sample to the window and clears the frame's value.
  void set(uint64_t sample) { window.set(sample); }
  // Adds n to the frame's value.
  void add(uint64_t n);
  // The frame's value when it is not zero, else the published average.
  uint64_t get() const { return window.get(); }

  std::string_view label;
  ProfileAverageWindow window;
};

// Samples and both expected ranges in nanoseconds.
class AverageTimeProfileCounter final : public ProfileCounter {
 public:
  explicit AverageTimeProfileCounter(
      std::string_view label, std::optional<ExpectedRange<uint64_t>> expected_avg = std::nullopt,
      std::optional<ExpectedRange<uint64_t>> expected_max = std::nullopt, bool display_fps = false);

  std::string_view description() const override { return label; }
  // "<average> ms (max <maximum> ms)", or "<rate> fps" when shown as frames per second.
  std::string value() const override;
  bool is_expected() const override { return window.is_expected(); }

  void set(uint64_t sample_ns) { window.set(sample_ns); }
  uint64_t get() const { return window.get(); }

  std::string_view label;
  ProfileAverageWindow window;
  bool display_fps = false;
};

class ResourceProfileCounter final : public ProfileCounter {
 public:
  // The size range is in megabytes of 2^20 bytes.
  explicit ResourceProfileCounter(
      std::string_view label, std::optional<ExpectedRange<uint64_t>> expected_count = std::nullopt,
      std::optional<ExpectedRange<float>> expected_size_mb = std::nullopt)
      : label(label), expected_count(expected_count), expected_size_mb(expected_size_mb) {}

  std::string_view description() const override { return label; }
  // "<count> (<megabytes> MB)".
  std::string value() const override;
  bool is_expected() const override;

  void set(uint64_t count, uint64_t size_bytes) {
    this->count = count;
    size = size_bytes;
  }
  void reset() { set(0, 0); }
  float size_mb() const;

  std::string_view label;
  uint64_t count = 0;
  // Bytes.
  uint64_t size = 0;
  std::optional<ExpectedRange<uint64_t>> expected_count;
  std::optional<ExpectedRange<float>> expected_size_mb;
};

class PercentageProfileCounter final : public ProfileCounter {
 public:
  explicit PercentageProfileCounter(std::string_view label, float fraction = 0.0f)
      : label(label), fraction(fraction) {}

  std::string_view description() const override { return label; }
  // "<fraction × 100>%".
  std::string value() const override;
  bool is_expected() const override { return true; }

  std::string_view label;
  // 1.0 is 100 %.
  float fraction = 0.0f;
};

// A single time reading. It offers the three counter operations as plain functions; the overlay
// lists these through their own type.
struct TimeProfileCounter {
  explicit TimeProfileCounter(std::string_view label,
                              std::optional<ExpectedRange<double>> expected_ms = std::nullopt,
                              bool display_fps = false)
      : label(label), expected_ms(expected_ms), display_fps(display_fps) {}

  std::string_view description() const { return label; }
  // "<milliseconds> ms", or "<rate> fps" when shown as frames per second.
  std::string value() const;
  bool is_expected() const;

  // Runs `op`, adds the nanoseconds it took to the reading and returns its result.
  template <typename F>
  std::invoke_result_t<F> profile(F&& op) {
    using R = std::invoke_result_t<F>;
    const uint64_t start = monotonic_ns();
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<F>(op));
      add_elapsed_since(start);
    } else {
      R result = std::invoke(std::forward<F>(op));
      add_elapsed_since(start);
      return std::forward<R>(result);
    }
  }

  std::string_view label;
  uint64_t nanoseconds = 0;
  std::optional<ExpectedRange<double>> expected_ms;
  bool display_fps = false;

 private:
  void add_elapsed_since(uint64_t start_ns);
};

// Filled by frame building for one frame; every expectation is on the published maximum.
struct FrameProfileCounters {
  FrameProfileCounters();

  AverageIntProfileCounter total_primitives;
  AverageIntProfileCounter visible_primitives;
  AverageIntProfileCounter targets_used;
  AverageIntProfileCounter targets_changed;
  AverageIntProfileCounter targets_created;
};

// Item count and bytes of each interned kind's data store.
struct InternProfileCounters {
  InternProfileCounters();

  ResourceProfileCounter prim;
  ResourceProfileCounter clip;
  ResourceProfileCounter image;
  ResourceProfileCounter image_border;
  ResourceProfileCounter line_decoration;
  ResourceProfileCounter linear_grad;
  ResourceProfileCounter normal_border;
  ResourceProfileCounter picture;
  ResourceProfileCounter radial_grad;
  ResourceProfileCounter text_run;
  ResourceProfileCounter yuv_image;
  ResourceProfileCounter filter_data;
  ResourceProfileCounter backdrop;
};

struct TextureCacheProfileCounters {
  TextureCacheProfileCounters();

  ResourceProfileCounter pages_alpha8_linear;
  ResourceProfileCounter pages_alpha16_linear;
  ResourceProfileCounter pages_color8_linear;
  ResourceProfileCounter pages_color8_nearest;
  ResourceProfileCounter pages_picture;
};

struct GpuCacheProfileCounters {
  GpuCacheProfileCounters();

  AverageIntProfileCounter allocated_rows;
  AverageIntProfileCounter updated_rows;
  AverageIntProfileCounter allocated_blocks;
  AverageIntProfileCounter updated_blocks;
  AverageIntProfileCounter saved_blocks;
};

struct ResourceProfileCounters {
  ResourceProfileCounters();

  ResourceProfileCounter font_templates;
  ResourceProfileCounter image_templates;
  TextureCacheProfileCounters texture_cache;
  // The size field holds the number of rasterised blob pixels, not bytes.
  ResourceProfileCounter rasterized_blob_pixels;
  GpuCacheProfileCounters gpu_cache;
  IntProfileCounter content_slices;
};

// Display-list building, consumption and transport.
struct IpcProfileCounters {
  IpcProfileCounters();

  TimeProfileCounter build_time;
  TimeProfileCounter consume_time;
  TimeProfileCounter send_time;
  TimeProfileCounter total_time;
  ResourceProfileCounter display_lists;
};

// Filled on the render-backend thread; the renderer draws the copy it received last.
struct BackendProfileCounters {
  BackendProfileCounters();

  TimeProfileCounter total_time;
  TimeProfileCounter scene_build_time;
  ResourceProfileCounters resources;
  IpcProfileCounters ipc;
  InternProfileCounters intern;
};

// Filled on the render thread while drawing.
struct RendererProfileCounters {
  RendererProfileCounters();

  // Feeds every nonzero frame value of the average integer counters to its window; a counter
  // whose frame value stayed 0 gets no sample.
  void reset();

  IntProfileCounter frame_counter;
  // Interval between rendered frames, shown as frames per second.
  AverageTimeProfileCounter frame_time;
  AverageIntProfileCounter draw_calls;
  AverageIntProfileCounter vertices;
  ResourceProfileCounter vao;
  AverageIntProfileCounter color_targets;
  AverageIntProfileCounter alpha_targets;
  AverageIntProfileCounter texture_data_uploaded;
  AverageIntProfileCounter rendered_picture_tiles;
  AverageIntProfileCounter total_picture_tiles;
  // GPU textures made and deleted by the last render; once a scene that changes in kind no more
  // has warmed up, both stay at 0.
  IntProfileCounter textures_created;
  IntProfileCounter textures_deleted;
};

}  // namespace vexil
