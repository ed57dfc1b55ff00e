// Normalisation of gradient stops and the replacements for degenerate gradients.
#include "vexil_api/src/gradient_builder.h"

#include <cmath>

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

}  // namespace

std::pair<float, float> GradientBuilder::normalize(ExtendMode extend_mode) {
  ensure_two_stops(stops_);
  float first = stops_.front().offset;
  float last = stops_.back().offset;

  if (!(std::isfinite(first) && std::isfinite(last) && first <= last)) {
    VX_WARN(kLogTarget,
            "gradient stops from offset {} to {} cannot be normalised; drawn as its last colour",
            first, last);
    ColorF color = stops_.back().color;
    stops_ = {GradientStop{0, color}, GradientStop{1, color}};
    return {0.0f, 1.0f};
  }

  if (last - first > kMinSpan) {
    float span = last - first;
    for (GradientStop& stop : stops_) stop.offset = (stop.offset - first) / span;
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

RadialGradient GradientBuilder::radial_gradient(LayoutPoint center, LayoutSize radius,
                                                ExtendMode extend_mode) {
  if (radius.width <= 0 || radius.height <= 0) {
    if (stops_.empty()) ensure_two_stops(stops_);
    ColorF color = stops_.back().color;
    stops_ = {GradientStop{0, color}, GradientStop{1, color}};
    return RadialGradient{center, LayoutSize{1, 1}, 0, 1, extend_mode};
  }
  auto [first, last] = normalize(extend_mode);
  return RadialGradient{center, radius, first, last, extend_mode};
}

}  // namespace vexil::api
