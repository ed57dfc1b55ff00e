// Normalisation of gradient stops and the replacements for degenerate gradients.
#include "vexil_api/src/gradient_builder.h"

#include <cmath>
#include <limits>
#include <optional>

#include "base/log.h"

namespace vexil::api {
namespace {

constexpr std::string_view kLogTarget = "vexil_api::gradient_builder";
// Spans at or below this are a hard edge.
constexpr float kMinSpan = 0.000001f;

// Gives a list of fewer than two stops two: a single stop twice, none as two transparent-black
// stops at 0 and 1.
void ensure_two_stops(std::vector<GradientStop>& stops) {
  if (stops.size() >= 2) return;
  if (stops.empty()) {
    VX_WARN(kLogTarget, "gradient without stops drawn as transparent black");
    stops = {GradientStop{0, ColorF::TRANSPARENT}, GradientStop{1, ColorF::TRANSPARENT}};
  } else {
    VX_WARN(kLogTarget, "gradient with a single stop drawn with that stop twice");
    stops.push_back(stops.front());
  }
}

// `v` as a float when it lies within the float range; absent otherwise (NaN, infinities, and
// finite values too large for a float, whose plain conversion would be undefined).
std::optional<float> float_if_in_range(double v) {
  if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(v);
}

}  // namespace

std::pair<float, float> GradientBuilder::normalize(ExtendMode extend_mode) {
  ensure_two_stops(stops_);
  float first = stops_.front().offset;
  float last = stops_.back().offset;
  float span = last - first;

  // Finite ends can still be too far apart for their span to be a float (-3e38 to 3e38).
  if (!(std::isfinite(first) && std::isfinite(last) && first <= last && std::isfinite(span))) {
    VX_WARN(kLogTarget,
            "gradient stops from offset {} to {} cannot be normalised; drawn as its last colour",
            first, last);
    draw_as_last_colour();
    return {0.0f, 1.0f};
  }

  if (span > kMinSpan) {
    // Mapped in double so that a stop outside [first, last] does not overflow on the way to an
    // offset that is a float; one that is not a float afterwards cannot be normalised.
    const double first_d = first;
    const double span_d = static_cast<double>(last) - first_d;
    auto mapped = [&](float offset) {
      return float_if_in_range((static_cast<double>(offset) - first_d) / span_d);
    };
    for (const GradientStop& stop : stops_) {
      if (!mapped(stop.offset)) {
        VX_WARN(kLogTarget,
                "gradient stop at offset {} lies too far outside offsets {} to {} to be "
                "normalised; drawn as its last colour",
                stop.offset, first, last);
        draw_as_last_colour();
        return {0.0f, 1.0f};
      }
    }
    for (GradientStop& stop : stops_) stop.offset = *mapped(stop.offset);
    return {first, last};
  }

  ColorF first_color = stops_.front().color;
  ColorF last_color = stops_.back().color;
  switch (extend_mode) {
    case ExtendMode::Repeat:
      stops_ = {GradientStop{0, last_color}, GradientStop{1, last_color}};
      return {0.0f, 1.0f};
    case ExtendMode::Clamp: break;
  }
  // A hard edge from the first colour to the last at the common offset.
  stops_ = {GradientStop{0, first_color}, GradientStop{0.5f, first_color},
            GradientStop{0.5f, last_color}, GradientStop{1, last_color}};
  return {last - 0.5f, last + 0.5f};
}

void GradientBuilder::draw_as_last_colour() {
  ColorF color = stops_.back().color;
  stops_ = {GradientStop{0, color}, GradientStop{1, color}};
}

LinearGradient GradientBuilder::linear_gradient(LayoutPoint start_point, LayoutPoint end_point,
                                                ExtendMode extend_mode) {
  auto [first, last] = normalize(extend_mode);
  // In double: the line between two finite points can be longer than the largest float.
  auto along = [&](double from, double to, float t) {
    return float_if_in_range(from + (to - from) * t);
  };
  std::optional<float> start_x = along(start_point.x, end_point.x, first);
  std::optional<float> start_y = along(start_point.y, end_point.y, first);
  std::optional<float> end_x = along(start_point.x, end_point.x, last);
  std::optional<float> end_y = along(start_point.y, end_point.y, last);
  if (!(start_x && start_y && end_x && end_y)) {
    VX_WARN(kLogTarget,
            "gradient from ({}, {}) to ({}, {}) with stops from offset {} to {} cannot be "
            "normalised; drawn as its last colour",
            start_point.x, start_point.y, end_point.x, end_point.y, first, last);
    draw_as_last_colour();
    return LinearGradient{start_point, end_point, extend_mode};
  }
  return LinearGradient{{*start_x, *start_y}, {*end_x, *end_y}, extend_mode};
}

RadialGradient GradientBuilder::radial_gradient(LayoutPoint center, LayoutSize radius,
                                                ExtendMode extend_mode) {
  if (radius.width <= 0 || radius.height <= 0) {
    if (stops_.empty()) ensure_two_stops(stops_);
    draw_as_last_colour();
    return RadialGradient{center, LayoutSize{1, 1}, 0, 1, extend_mode};
  }
  auto [first, last] = normalize(extend_mode);
  return RadialGradient{center, radius, first, last, extend_mode};
}

}  // namespace vexil::api
