// Gradient stops on their way into a display list: normalised so that the first stop lies at
// offset 0 and the last at offset 1, with the gradient's geometry moved to cover the same colours.
// Degenerate gradients (all stops at one offset, an empty radial radius) and stop lists that
// cannot be normalised become equivalent well-formed ones.
#pragma once

#include <utility>
#include <vector>

#include "vexil_api/src/display_item.h"

namespace vexil::api {

class GradientBuilder {
 public:
  GradientBuilder() = default;
  explicit GradientBuilder(std::vector<GradientStop> stops) : stops_(std::move(stops)) {}

  void push(GradientStop stop) { stops_.push_back(stop); }
  const std::vector<GradientStop>& stops() const { return stops_; }
  std::vector<GradientStop> into_stops() && { return std::move(stops_); }

  // Rewrites the stops so that the first lies at 0 and the last at 1 and returns the offsets the
  // first and the last stop had before. Only the first and last stops are read: the list is
  // neither sorted nor checked for order, and middle stops outside them map outside [0, 1].
  //
  // When the span is 1e-6 or less the gradient is a hard edge: Repeat becomes two stops of the
  // last colour with (0, 1); Clamp four stops (0 first, 0.5 first, 0.5 last, 1 last) with
  // (last - 0.5, last + 0.5).
  //
  // Lists that cannot be normalised are replaced, with a warning: a single stop is taken twice,
  // no stop at all becomes two transparent-black stops, and a list whose first offset is after
  // the last or not finite, whose span is not a finite float, or with a stop that would map to
  // an offset that is not, becomes the last colour at 0 and 1 with (0, 1). No offset of the result
  // is NaN or infinite when the input offsets are finite.
  std::pair<float, float> normalize(ExtendMode extend_mode);

  // A linear gradient over the stops: normalises them and moves the line from start to end onto
  // the offsets `normalize` returned (start + (end - start) * offset, in double). When a moved end
  // point is not a finite float the gradient cannot be normalised either: the last colour alone,
  // over the line as given, with a warning.
  LinearGradient linear_gradient(LayoutPoint start_point, LayoutPoint end_point,
                                 ExtendMode extend_mode);

  // A radial gradient over the stops. An empty radius (a side <= 0) draws the last colour alone:
  // stops (0, last) and (1, last), radius (1, 1), offsets 0 and 1. Otherwise the stops are
  // normalised and the offsets are the ones `normalize` returned.
  RadialGradient radial_gradient(LayoutPoint center, LayoutSize radius, ExtendMode extend_mode);

 private:
  // The outcome for stops that cannot be normalised: the last colour at 0 and at 1.
  void draw_as_last_colour();

  std::vector<GradientStop> stops_;
};

}  // namespace vexil::api
